// The resource arena: one fixed block in which pipelines cache per-object
// data, with least-recently-used eviction that spares this frame's entries
// for as long as older ones remain.
#include <cstring>

#include "engine/core/core_modules.h"
#include "engine/core/engine.h"

namespace {

constexpr TvUInt32 kHeapHint = TvHint(tvHINTENGINE, tvID_ARENAMODULE);
constexpr size_t kPieceAlign = 32;
// Leftover room smaller than this stays with the piece instead of becoming
// a free piece of its own.
constexpr size_t kSplitThreshold = 64;

// Every piece of the arena heap, used or free, starts with this header; the
// pieces lie in address order on one list.
struct Piece {
    struct Heap* heap;
    Piece* next;
    Piece* prev;
    TvUInt32 size; // data bytes after the header
    TvUInt32 used;
};
static_assert(sizeof(Piece) <= kPieceAlign, "a piece header fits its alignment step");

// Kept at the start of the arena block.
struct Heap {
    Piece* first;
    Piece* firstFree; // lowest free piece, or null
};

struct ArenaData {
    TvUInt32 size;
    TvUInt32 bytesInUse;
    TvUInt32 evictedThisFrame;
    void* block; // the allocation; the heap record sits at its start
    Heap* heap;  // null without an arena
    TvLinkList lists[2];
    TvLinkList* older;   // entries not used since the frame began
    TvLinkList* current; // entries used in this frame, most recent first
};
static_assert(sizeof(ArenaData) <= tvmodule::kArenaSize);

TvInt32 arenaOffset = -1;

ArenaData* Data() {
    return TvEngineModule<ArenaData>(arenaOffset);
}

size_t RoundUp(size_t n, size_t step) {
    return (n + step - 1) / step * step;
}

TvUInt8* PieceData(Piece* p) {
    return reinterpret_cast<TvUInt8*>(p) + kPieceAlign;
}

// Lays the heap out over the block: the heap record, then one free piece
// covering the rest. Fails when fewer than 64 bytes would be usable.
Heap* HeapSetUp(void* block, size_t bytes) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(block);
    const uintptr_t end = start + bytes;
    const uintptr_t firstPiece = RoundUp(start + sizeof(Heap), kPieceAlign);
    if (firstPiece >= end || end - firstPiece < kPieceAlign + 64) {
        return nullptr;
    }
    const size_t dataBytes = (end - firstPiece - kPieceAlign) / kPieceAlign * kPieceAlign;
    if (dataBytes < 64 || dataBytes > 0xffffffffu) {
        return nullptr;
    }
    auto* heap = static_cast<Heap*>(block);
    auto* piece = reinterpret_cast<Piece*>(firstPiece);
    *piece = Piece{heap, nullptr, nullptr, TvUInt32(dataBytes), 0};
    heap->first = piece;
    heap->firstFree = piece;
    return heap;
}

Piece* NextFree(Piece* p) {
    while (p && p->used)
        p = p->next;
    return p;
}

void* HeapAlloc(Heap* heap, size_t bytes) {
    if (!heap || bytes > 0xffffffffu - kPieceAlign) return nullptr;
    const size_t size = RoundUp(bytes == 0 ? 1 : bytes, kPieceAlign);
    for (Piece* p = heap->firstFree; p; p = p->next) {
        if (p->used || p->size < size) continue;
        if (p->size - size > kSplitThreshold) {
            auto* rest = reinterpret_cast<Piece*>(PieceData(p) + size);
            *rest = Piece{heap, p->next, p, TvUInt32(p->size - size - kPieceAlign), 0};
            if (p->next) p->next->prev = rest;
            p->next = rest;
            p->size = TvUInt32(size);
        }
        p->used = 1;
        if (p == heap->firstFree) heap->firstFree = NextFree(p->next);
        return PieceData(p);
    }
    return nullptr;
}

void HeapFree(void* data) {
    auto* p = reinterpret_cast<Piece*>(static_cast<TvUInt8*>(data) - kPieceAlign);
    Heap* heap = p->heap;
    p->used = 0;
    // Swallow a free successor, then let a free predecessor swallow this one.
    if (p->next && !p->next->used) {
        Piece* n = p->next;
        p->size += TvUInt32(kPieceAlign) + n->size;
        p->next = n->next;
        if (n->next) n->next->prev = p;
    }
    if (p->prev && !p->prev->used) {
        Piece* q = p->prev;
        q->size += TvUInt32(kPieceAlign) + p->size;
        q->next = p->next;
        if (p->next) p->next->prev = q;
        p = q;
    }
    if (!heap->firstFree ||
        reinterpret_cast<uintptr_t>(p) < reinterpret_cast<uintptr_t>(heap->firstFree)) {
        heap->firstFree = p;
    }
}

TvLink* EntryLink(TvResourceEntry* entry) {
    return reinterpret_cast<TvLink*>(entry);
}
TvResourceEntry* LinkEntry(TvLink* link) {
    return reinterpret_cast<TvResourceEntry*>(link);
}

// Gives an entry back: its callback first, then the owner's pointer.
void Release(ArenaData* arena, TvResourceEntry* entry) {
    if (entry->destroy) entry->destroy(entry);
    if (entry->reference) *entry->reference = nullptr;
    TvLinkRemove(EntryLink(entry));
    arena->bytesInUse -= entry->size;
    HeapFree(entry);
}

// The least recently used entry: from the older list while it has any.
bool EvictOne(ArenaData* arena) {
    TvLinkList* from = arena->older;
    if (TvLinkListEmpty(from)) {
        from = arena->current;
        if (TvLinkListEmpty(from)) return false;
    }
    TvResourceEntry* victim = LinkEntry(from->link.prev);
    if (from == arena->current) arena->evictedThisFrame += victim->size;
    Release(arena, victim);
    return true;
}

// In eviction order: least recently used first.
void EmptyAll(ArenaData* arena) {
    while (EvictOne(arena)) {
    }
}

} // namespace

namespace tvmodule {

void* ArenaOpen(void* engine, TvInt32 offset, TvInt32) {
    arenaOffset = offset;
    ArenaData* arena = Data();
    *arena = ArenaData{};
    TvLinkListInit(&arena->lists[0]);
    TvLinkListInit(&arena->lists[1]);
    arena->older = &arena->lists[0];
    arena->current = &arena->lists[1];
    arena->size = static_cast<TvEngine*>(engine)->resourceArenaSize;
    if (arena->size != 0) {
        arena->block = TvMalloc(arena->size, kHeapHint);
        if (!arena->block) {
            TvErrorRaise(0, TvErrorCode(tvERROUTOFMEMORY, arena->size));
            return nullptr;
        }
        arena->heap = HeapSetUp(arena->block, arena->size);
        if (!arena->heap) {
            TvFree(arena->block);
            arena->block = nullptr;
            TvErrorRaise(tvMODULECORE, TvErrorCode(tvERRARENAEXHAUSTED, "arena too small"));
            return nullptr;
        }
    }
    return engine;
}

void* ArenaClose(void* engine, TvInt32, TvInt32) {
    ArenaData* arena = Data();
    EmptyAll(arena);
    if (arena->block) TvFree(arena->block);
    arena->block = nullptr;
    arena->heap = nullptr;
    return engine;
}

} // namespace tvmodule

TvResourceEntry* TvResourceAlloc(void* owner, TvResourceEntry** reference, TvUInt32 size,
                                 TvResourceDestroyFn destroy) {
    ArenaData* arena = Data();
    void* memory = HeapAlloc(arena->heap, size_t(size) + sizeof(TvResourceEntry));
    while (!memory) {
        if (!EvictOne(arena)) {
            if (reference) *reference = nullptr;
            TvErrorRaise(tvMODULECORE, TvErrorCode(tvERRARENAEXHAUSTED, size));
            return nullptr;
        }
        memory = HeapAlloc(arena->heap, size_t(size) + sizeof(TvResourceEntry));
    }
    auto* entry = static_cast<TvResourceEntry*>(memory);
    TvLinkListAddFront(arena->current, EntryLink(entry));
    entry->size = size;
    entry->owner = owner;
    entry->reference = reference;
    entry->destroy = destroy;
    arena->bytesInUse += size;
    if (reference) *reference = entry;
    return entry;
}

TvBool TvResourceFree(TvResourceEntry* entry) {
    Release(Data(), entry);
    return 1;
}

void TvResourceUse(TvResourceEntry* entry) {
    TvLink* link = EntryLink(entry);
    TvLinkRemove(link);
    TvLinkListAddFront(Data()->current, link);
}

void TvResourceNextFrame() {
    ArenaData* arena = Data();
    // This frame's entries go first, then the older ones; the joined list
    // becomes the older list and the emptied one takes this frame's uses.
    TvLinkList* older = arena->older;
    TvLinkList* current = arena->current;
    if (!TvLinkListEmpty(older)) {
        TvLink* first = older->link.next;
        TvLink* last = older->link.prev;
        TvLinkListInit(older);
        first->prev = current->link.prev;
        current->link.prev->next = first;
        last->next = &current->link;
        current->link.prev = last;
    }
    arena->older = current;
    arena->current = older;
    arena->evictedThisFrame = 0;
}

TvBool TvResourceEmpty() {
    EmptyAll(Data());
    return 1;
}

TvUInt32 TvResourceBytesInUse() {
    return Data()->bytesInUse;
}
