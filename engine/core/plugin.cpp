// Plugin registries: extension data appended to every object of a type, with
// the callbacks that construct, destruct, copy and stream it.
#include "engine/core/engine_internal.h"

#include <cstring>

namespace tvcore {

// Shared pool for the entries of every registry. It is null before PluginEntriesCreate and after
// PluginRegistriesRelease, and TvPluginRegistryAdd returns -1 while it is null.
TvFreeList* pluginEntries = nullptr;

namespace {

// In plain-allocation mode entries have no block to be found in at
// termination, so the registries that received entries are remembered.
TvPluginRegistry** plainRegistries = nullptr;
// Number of used slots in plainRegistries. The array grows by exactly one slot for each new
// registry.
TvInt32 plainRegistryCount = 0;

// Plain mode is detected by comparing the engine's free-list take function with PlainTake. In that
// mode entries are separate allocations rather than members of the free list's blocks.
bool PlainMode() {
    return TvEngineInstance->freeListFuncs.take == PlainTake;
}

// Default constructor and destructor. It returns the object, which is non-null, so construction
// counts as a success.
void* Identity(void* object, TvInt32, TvInt32) {
    return object;
}
// Default copier. It leaves dst untouched.
void* IdentityCopy(void* dst, const void*, TvInt32, TvInt32) {
    return dst;
}

// Walks the registry from first to last and returns the first match. TvPluginRegistryAdd never
// adds a second entry with the same id.
TvPluginEntry* Find(const TvPluginRegistry* registry, TvUInt32 pluginId) {
    for (TvPluginEntry* e = registry->first; e; e = e->next)
        if (e->pluginId == pluginId) return e;
    return nullptr;
}

// A registry that is already listed returns true without growing the array. On a failed realloc
// the old array and count stay valid, and out-of-memory is recorded with the requested byte count.
bool RememberRegistry(TvPluginRegistry* registry) {
    for (TvInt32 i = 0; i < plainRegistryCount; ++i)
        if (plainRegistries[i] == registry) return true;
    size_t bytes = sizeof(TvPluginRegistry*) * (size_t)(plainRegistryCount + 1);
    auto* grown = static_cast<TvPluginRegistry**>(
        TvRealloc(plainRegistries, bytes, tvHINTGROWABLE | tvHINTENGINE));
    if (!grown) {
        TvErrorRaise(0, TvErrorCode(tvERROUTOFMEMORY, bytes));
        return false;
    }
    plainRegistries = grown;
    plainRegistries[plainRegistryCount++] = registry;
    return true;
}

// Frees nothing. Callers give the entries back first, or destroy the whole list.
void ResetRegistry(TvPluginRegistry* registry) {
    registry->size = registry->baseSize;
    registry->first = registry->last = nullptr;
}

// Runs once per used entry, so a registry with several entries is reset several times. This is
// harmless because the reset always writes the same values.
void ResetOwner(void* entry, void*) {
    ResetRegistry(static_cast<TvPluginEntry*>(entry)->owner);
}

// Rounds up to a multiple of tvPLUGINALIGN. With an alignment of 8, 13 becomes 16 and 16 stays 16.
TvInt64 AlignUp(TvInt64 value) {
    return (value + tvPLUGINALIGN - 1) / tvPLUGINALIGN * tvPLUGINALIGN;
}

} // namespace

// Entries come in blocks of 64.
bool PluginEntriesCreate() {
    pluginEntries = FreeListCreateWithBlocks(sizeof(TvPluginEntry), 64, 4, 1, tvHINTENGINE);
    return pluginEntries != nullptr;
}

// Plain-mode entries are walked and given back one at a time, since destroying the list would not
// reach them. Block entries are then dropped together.
void PluginRegistriesRelease() {
    if (plainRegistries) {
        for (TvInt32 i = 0; i < plainRegistryCount; ++i) {
            TvPluginEntry* e = plainRegistries[i]->first;
            while (e) {
                TvPluginEntry* next = e->next;
                TvFreeListGiveBack(pluginEntries, e);
                e = next;
            }
            ResetRegistry(plainRegistries[i]);
        }
        TvFree(plainRegistries);
        plainRegistries = nullptr;
        plainRegistryCount = 0;
    }
    if (pluginEntries) {
        // Destroying the list gives every entry back at once; nothing here
        // may allocate, since it also runs when memory has run out.
        FreeListForEachUsed(pluginEntries, ResetOwner, nullptr);
        // Owners are reset first, so no registry is left pointing into destroyed entries.
        TvFreeListDestroy(pluginEntries);
        pluginEntries = nullptr;
    }
}

} // namespace tvcore

using namespace tvcore;

// Returns the byte offset of the plugin's data inside each object, or -1.
TvInt32 TvPluginRegistryAdd(TvPluginRegistry* registry, TvInt32 size, TvUInt32 pluginId,
                            TvPluginConstructor constructor, TvPluginDestructor destructor,
                            TvPluginCopier copier) {
    if (!pluginEntries) return -1;
    // Registration closes while the engine is open, because free lists size their objects from
    // registry->size at open time.
    if (openCount != 0) {
        TvErrorRaise(0, TvErrorCode(tvERRPLUGINCLOSED, "engine open"));
        return -1;
    }
    if (!registry) {
        TvErrorRaise(0, TvErrorCode(tvERRNULLARGUMENT, "registry"));
        return -1;
    }
    if (size < 0) {
        // A negative size would make later plugins overlap this one's data.
        TvErrorRaise(0, TvErrorCode(tvERRBADVALUE, "plugin size"));
        return -1;
    }
    // In plain mode the registry is remembered before an entry exists, so a failure here adds
    // nothing and the release path can still find every entry.
    if (PlainMode() && !RememberRegistry(registry)) return -1;
    // A duplicate id records an error but still returns the existing offset. Its callbacks are
    // left unchanged.
    if (TvPluginEntry* existing = Find(registry, pluginId)) {
        TvErrorRaise(0, TvErrorCode(tvERRPLUGINCLOSED, "plugin id registered twice"));
        return existing->offset;
    }
    // Offsets stay on the pointer boundary even when the object's own fields
    // end between two.
    TvInt64 offset = AlignUp(registry->size);
    // The sum is computed in 64 bits so the overflow check works. With an alignment of 8, a size
    // of 20 and a plugin size of 5, offset is 24 and newSize is 32.
    TvInt64 newSize = offset + AlignUp(size);
    if (newSize > INT32_MAX) {
        TvErrorRaise(0, TvErrorCode(tvERRBADVALUE, "plugin size"));
        return -1;
    }
    // A sizeLimit of 0 means no limit. Exceeding the limit returns -1 without recording an error.
    if (registry->sizeLimit != 0 && newSize > registry->sizeLimit) return -1;
    // The entry is taken only after every check has passed, so a failed check leaves nothing to
    // give back.
    auto* entry = static_cast<TvPluginEntry*>(TvFreeListTake(pluginEntries, tvHINTENGINE));
    if (!entry) return -1;
    entry->offset = (TvInt32)offset;
    entry->size = size;
    entry->pluginId = pluginId;
    entry->reader = nullptr;
    entry->writer = nullptr;
    entry->sizer = nullptr;
    entry->always = nullptr;
    entry->rights = nullptr;
    // Null callbacks become identity defaults, so Construct, Destruct and Copy call every entry
    // without null checks.
    entry->constructor = constructor ? constructor : Identity;
    entry->destructor = destructor ? destructor : Identity;
    entry->copier = copier ? copier : IdentityCopy;
    entry->reserved = nullptr;
    entry->owner = registry;
    entry->next = nullptr;
    // Entries are appended at the tail, so registration order is construction order.
    entry->prev = registry->last;
    if (registry->last)
        registry->last->next = entry;
    else
        registry->first = entry;
    registry->last = entry;
    // The size grows only once the entry is linked in.
    registry->size = (TvInt32)newSize;
    return entry->offset;
}

TvInt32 TvPluginRegistryGetOffset(const TvPluginRegistry* registry, TvUInt32 pluginId) {
    const TvPluginEntry* e = Find(registry, pluginId);
    return e ? e->offset : -1;
}

// Null arguments clear the stored callbacks. Returns the offset, or -1 for an unknown id.
TvInt32 TvPluginRegistrySetStream(TvPluginRegistry* registry, TvUInt32 pluginId,
                                  TvPluginStreamReader reader, TvPluginStreamWriter writer,
                                  TvPluginStreamSizer sizer) {
    TvPluginEntry* e = Find(registry, pluginId);
    if (!e) return -1;
    e->reader = reader;
    e->writer = writer;
    e->sizer = sizer;
    return e->offset;
}

TvInt32 TvPluginRegistrySetAlways(TvPluginRegistry* registry, TvUInt32 pluginId,
                                  TvPluginAlwaysFn fn) {
    TvPluginEntry* e = Find(registry, pluginId);
    if (!e) return -1;
    e->always = fn;
    return e->offset;
}

TvInt32 TvPluginRegistrySetRights(TvPluginRegistry* registry, TvUInt32 pluginId,
                                  TvPluginRightsFn fn) {
    TvPluginEntry* e = Find(registry, pluginId);
    if (!e) return -1;
    e->rights = fn;
    return e->offset;
}

// Constructors run in registration order. On the first failure, the entries before it are
// destructed in reverse order and null is returned. The failing entry itself is not destructed.
TvPluginRegistry* TvPluginRegistryConstruct(TvPluginRegistry* registry, void* object) {
    for (TvPluginEntry* e = registry->first; e; e = e->next) {
        if (!e->constructor(object, e->offset, e->size)) {
            for (TvPluginEntry* u = e->prev; u; u = u->prev)
                u->destructor(object, u->offset, u->size);
            return nullptr;
        }
    }
    return registry;
}

// Runs in reverse registration order, mirroring construction.
TvPluginRegistry* TvPluginRegistryDestruct(TvPluginRegistry* registry, void* object) {
    for (TvPluginEntry* e = registry->last; e; e = e->prev)
        e->destructor(object, e->offset, e->size);
    return registry;
}

// Copiers run in registration order, and their results are ignored.
TvPluginRegistry* TvPluginRegistryCopy(TvPluginRegistry* registry, void* dst, const void* src) {
    for (TvPluginEntry* e = registry->first; e; e = e->next)
        e->copier(dst, src, e->offset, e->size);
    return registry;
}

// Returns null for an unknown id, for a missing rights function, or when that function returns
// false.
TvPluginRegistry* TvPluginRegistryInvokeRights(TvPluginRegistry* registry, TvUInt32 pluginId,
                                               void* object, TvUInt32 extra) {
    TvPluginEntry* e = Find(registry, pluginId);
    if (!e || !e->rights) return nullptr;
    return e->rights(object, e->offset, e->size, extra) ? registry : nullptr;
}
