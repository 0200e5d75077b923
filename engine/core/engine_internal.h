// State shared by the engine's own source files (lifecycle, free lists,
// plugin registries, errors). Not for other modules.
#pragma once

#include "engine/core/engine.h"

namespace tvcore {

// Free lists -------------------------------------------------------------------
// Whether creating a free list allocates its first blocks at once (off in
// plain-allocation mode).
extern bool freeListPreallocate;
// The free list that supplies TvFreeList records; null until TvEngineInit.
extern TvFreeList* freeListRecords;

void* FreeListTake(TvFreeList* list, TvUInt32 hint);
TvFreeList* FreeListGiveBack(TvFreeList* list, void* entry);
void* PlainTake(TvFreeList* list, TvUInt32 hint);
TvFreeList* PlainGiveBack(TvFreeList* list, void* entry);
// Creates a free list whose record comes from the record list (or from the
// memory functions while that list does not exist yet).
TvFreeList* FreeListCreateWithBlocks(TvInt32 entrySize, TvInt32 entriesPerBlock, TvInt32 alignment,
                                     TvInt32 blocks, TvUInt32 hint);
// Destroys every free list on the chain, the record list last.
void FreeListDestroyAll();
// Visits every used entry without copying anything: `fn` must not give
// entries back. For teardown paths that must not allocate.
void FreeListForEachUsed(TvFreeList* list, TvFreeListCallBack fn, void* userData);

// Plugin registries ----------------------------------------------------------------
// The free list of plugin entries; null outside Init..Term.
extern TvFreeList* pluginEntries;
bool PluginEntriesCreate();
// Resets every registry that has entries and gives the entries back, then
// destroys the plugin-entry free list.
void PluginRegistriesRelease();

// Lifecycle -------------------------------------------------------------------
extern TvInt32 openCount;
extern TvEngine staticEngine;
extern TvPluginRegistry engineRegistry;

// Errors ------------------------------------------------------------------------
void* ErrorModuleOpen(void* engine, TvInt32 offset, TvInt32 size);
void* ErrorModuleClose(void* engine, TvInt32 offset, TvInt32 size);

// String functions -----------------------------------------------------------------
extern const TvStringFuncs defaultStringFuncs;

} // namespace tvcore
