// Vertex buffers for geometry: static ranges carved from shared managed
// buffers (first fit by stride, coalesced on release), and a ring of
// dynamic buffers for per-frame vertices, appended with no-overwrite and
// recycled with discard so that the CPU never waits for the GPU.
#include "engine/d3d9/d3d9_internal.h"

#include <algorithm>
#include <list>
#include <memory>
#include <vector>

namespace {

// Smallest static buffer made for a stride. It is rounded up to a whole number of vertices, so
// stride 24 gives 131088 bytes, and a single larger request gets a buffer of exactly its own size.
constexpr TvUInt32 kBlockBytes = 0x20000;
// Starting size of each ring slot. A lock larger than this grows only that slot's buffer.
constexpr TvUInt32 kSlotBytes = 0x40000;
constexpr TvUInt32 kMaxSlots = 4;

struct FreeRange {
    TvUInt32 offset;
    TvUInt32 size;
    IDirect3DVertexBuffer9* buffer;
};

// One record per vertex stride. Static blocks stay in `buffers` until PoolStop, even when all of
// their bytes are free again.
struct StrideRecord {
    TvUInt32 stride;
    std::list<FreeRange> free;
    std::vector<IDirect3DVertexBuffer9*> buffers;
};

struct DynamicBuffer {
    TvUInt32 size;
    bool inUse;
    IDirect3DVertexBuffer9* buffer; // null while the device is being reset
    // Set when the buffer is handed to a ring slot and cleared to -1 when it is given back.
    TvInt32 owner;                  // ring slot holding it, -1 for none
};

struct Slot {
    DynamicBuffer* buffer;
    TvUInt32 size;
    // Byte offset where the next lock in this slot may begin. NextFrame sets it back to 0.
    TvUInt32 used;
};

struct Pool {
    std::list<StrideRecord> strides;
    std::list<std::unique_ptr<DynamicBuffer>> dynamic;
    Slot slots[kMaxSlots];
    TvUInt32 slotCount = 1;
    TvUInt32 current = 0;
    bool started = false;
};
Pool pool;

IDirect3DDevice9* Device() {
    return TvD3D9GetDevice();
}

bool HardwareTnL() {
    return (TvD3D9GetCaps()->DevCaps & D3DDEVCAPS_HWTRANSFORMANDLIGHT) != 0;
}

IDirect3DVertexBuffer9* CreateDynamic(TvUInt32 size) {
    IDirect3DVertexBuffer9* vb = nullptr;
    // With hardware vertex processing the buffers live in the default pool. These are lost on a
    // device reset, which is why PoolInvalidate and PoolRestore exist.
    D3DPOOL where = HardwareTnL() ? D3DPOOL_DEFAULT : D3DPOOL_SYSTEMMEM;
    if (!Device() || FAILED(Device()->CreateVertexBuffer(
                         size, D3DUSAGE_DYNAMIC | D3DUSAGE_WRITEONLY, 0, where, &vb, nullptr)))
        return nullptr;
    return vb;
}

// A dynamic buffer of `size` bytes for `slot`: an unused one of exactly that
// size, else the largest unused one re-made, else a new one.
DynamicBuffer* TakeDynamic(TvUInt32 size, TvInt32 slot) {
    DynamicBuffer* largest = nullptr;
    for (auto& d : pool.dynamic) {
        if (d->inUse) continue;
        if (d->size == size && d->buffer) {
            d->inUse = true;
            d->owner = slot;
            return d.get();
        }
        if (!largest || d->size > largest->size) largest = d.get();
    }
    // The new buffer is made before any record is changed, so a failed creation leaves every
    // unused buffer as it was.
    IDirect3DVertexBuffer9* vb = CreateDynamic(size);
    if (!vb) return nullptr;
    DynamicBuffer* d = largest;
    if (d) {
        // The largest unused record is reused with the new size. Its old buffer is released first,
        // and it may already be null after a reset.
        if (d->buffer) d->buffer->Release();
    } else {
        pool.dynamic.push_back(std::make_unique<DynamicBuffer>());
        d = pool.dynamic.back().get();
    }
    *d = DynamicBuffer{size, true, vb, slot};
    return d;
}

void GiveBack(DynamicBuffer* d) {
    if (!d) return;
    d->inUse = false;
    d->owner = -1;
}

void SetUpRing() {
    // Without hardware vertex processing there is a single slot. Every lock then starts at offset
    // 0 and discards.
    pool.slotCount = HardwareTnL() ? kMaxSlots : 1;
    pool.current = 0;
    for (TvUInt32 i = 0; i < kMaxSlots; ++i)
        pool.slots[i] = Slot{nullptr, kSlotBytes, 0};
}

TvUInt32 RoundUp(TvUInt32 value, TvUInt32 stride) {
    return (value + stride - 1) / stride * stride;
}

// ---- Hooks --------------------------------------------------------------------------------
TvBool PoolStart() {
    pool.strides.clear();
    pool.dynamic.clear();
    SetUpRing();
    pool.started = true;
    return 1;
}

void PoolStop() {
    for (auto& s : pool.strides)
        for (IDirect3DVertexBuffer9* vb : s.buffers)
            vb->Release();
    pool.strides.clear();
    for (auto& d : pool.dynamic)
        if (d->buffer) d->buffer->Release();
    pool.dynamic.clear();
    SetUpRing();
    pool.started = false;
}

// Dynamic buffers may live in the default pool: drop them around a reset.
void PoolInvalidate() {
    for (auto& d : pool.dynamic) {
        if (d->buffer) d->buffer->Release();
        d->buffer = nullptr;
    }
    for (Slot& s : pool.slots) {
        // Slots hand their buffers back so the next lock after restore takes a fresh one.
        if (s.buffer) GiveBack(s.buffer);
        s.buffer = nullptr;
        s.used = 0;
    }
}

// Recreates every dynamic buffer at its recorded size and marks it free. It answers 0 at the first
// buffer that cannot be made, and the records after that one keep their null buffers.
TvBool PoolRestore() {
    for (auto& d : pool.dynamic) {
        d->buffer = CreateDynamic(d->size);
        d->inUse = false;
        d->owner = -1;
        if (!d->buffer) return 0;
    }
    SetUpRing();
    return 1;
}

} // namespace

TvBool TvD3D9StaticVertexAlloc(TvUInt32 stride, TvUInt32 bytes, IDirect3DVertexBuffer9** buffer,
                               TvUInt32* offset) {
    if (!buffer || !offset || stride == 0 || bytes == 0 || !Device()) return 0;
    auto rec = std::find_if(pool.strides.begin(), pool.strides.end(),
                            [&](const StrideRecord& r) { return r.stride == stride; });
    if (rec == pool.strides.end()) {
        pool.strides.push_front(StrideRecord{stride, {}, {}});
        rec = pool.strides.begin();
    }
    // First fit from the front of the free list. Allocations are carved from the start of the
    // range, so the range's offset moves up and its size shrinks.
    auto range = std::find_if(rec->free.begin(), rec->free.end(),
                              [&](const FreeRange& r) { return r.size >= bytes; });
    if (range == rec->free.end()) {
        TvUInt32 block = RoundUp(kBlockBytes, stride);
        if (bytes > block) block = bytes;
        IDirect3DVertexBuffer9* vb = nullptr;
        if (FAILED(Device()->CreateVertexBuffer(block, D3DUSAGE_WRITEONLY, 0, D3DPOOL_MANAGED, &vb,
                                                nullptr)))
            return 0;
        rec->buffers.push_back(vb);
        // A new block goes to the front of the list, so the next search for this stride finds it
        // first.
        rec->free.push_front(FreeRange{0, block, vb});
        range = rec->free.begin();
    }
    *buffer = range->buffer;
    *offset = range->offset;
    range->offset += bytes;
    range->size -= bytes;
    // Emptied ranges are removed, so every range left in the list has a nonzero size.
    if (range->size == 0) rec->free.erase(range);
    return 1;
}

void TvD3D9StaticVertexFree(TvUInt32 stride, TvUInt32 bytes, IDirect3DVertexBuffer9* buffer,
                            TvUInt32 offset) {
    auto rec = std::find_if(pool.strides.begin(), pool.strides.end(),
                            [&](const StrideRecord& r) { return r.stride == stride; });
    if (rec == pool.strides.end() || !buffer || bytes == 0) return;
    // The released bytes are merged into a free range in the same buffer that ends where they
    // start or starts where they end. If there is none, they become a range of their own.
    auto grown = std::find_if(rec->free.begin(), rec->free.end(), [&](const FreeRange& r) {
        return r.buffer == buffer && (r.offset + r.size == offset || r.offset == offset + bytes);
    });
    if (grown == rec->free.end()) {
        rec->free.push_front(FreeRange{offset, bytes, buffer});
        return;
    }
    grown->offset = std::min(grown->offset, offset);
    grown->size += bytes;
    // Widening the range can make it touch further ranges. The loop rescans until nothing merges.
    // For example, with [0,64) and [128,192) free, releasing 64 bytes at 64 grows [0,64) to
    // [0,128), and the rescan then absorbs [128,192) to make [0,192).
    for (bool merged = true; merged;) {
        merged = false;
        for (auto r = rec->free.begin(); r != rec->free.end(); ++r) {
            if (r == grown || r->buffer != buffer) continue;
            if (r->offset + r->size == grown->offset || grown->offset + grown->size == r->offset) {
                grown->offset = std::min(grown->offset, r->offset);
                grown->size += r->size;
                rec->free.erase(r);
                merged = true;
                break;
            }
        }
    }
}

TvBool TvD3D9DynamicVertexLock(TvUInt32 stride, TvUInt32 count, IDirect3DVertexBuffer9** buffer,
                               void** pointer, TvUInt32* firstVertex) {
    if (!buffer || !pointer || !firstVertex || stride == 0 || count == 0 || !Device()) return 0;
    // Rejects counts whose byte size would overflow 32 bits. For stride 32, that is any count
    // above 134217727.
    if (count > 0xffffffffu / stride) return 0;
    TvUInt32 bytes = stride * count;
    TvUInt32 start = 0;
    if (pool.slotCount > 1) {
        Slot& cur = pool.slots[pool.current];
        // The start is aligned to the stride so the vertex index is exact. With stride 32 and 100
        // bytes used, the lock starts at 128 and firstVertex is 4.
        start = RoundUp(cur.used, stride);
        if (start + bytes > cur.size) {
            bool found = false;
            // Another slot that still has room after its own used bytes is tried first.
            for (TvUInt32 i = 0; i < pool.slotCount && !found; ++i) {
                if (i == pool.current) continue;
                TvUInt32 s = RoundUp(pool.slots[i].used, stride);
                if (s + bytes <= pool.slots[i].size) {
                    pool.current = i;
                    start = s;
                    found = true;
                }
            }
            if (!found) {
                // When no slot has room, the ring moves to the next slot and restarts it at 0. The
                // discard lock lets the GPU keep reading the old contents.
                pool.current = (pool.current + 1) % pool.slotCount;
                start = 0;
            }
        }
    }
    Slot& slot = pool.slots[pool.current];
    // A request larger than the slot, or a slot with no buffer, takes a buffer of max(slot size,
    // bytes) bytes. The start falls back to 0 when the request no longer fits after the current
    // offset.
    if (slot.size < bytes || !slot.buffer) {
        GiveBack(slot.buffer);
        slot.buffer = nullptr;
        TvUInt32 size = std::max(slot.size, bytes);
        DynamicBuffer* d = TakeDynamic(size, TvInt32(pool.current));
        if (!d) return 0;
        slot.buffer = d;
        slot.size = size;
        if (start + bytes > size) start = 0;
    }
    // Appending uses no-overwrite because earlier bytes may still be in use by the GPU. Starting
    // at 0 discards the buffer instead, so the CPU does not wait.
    DWORD flags =
        start ? D3DLOCK_NOOVERWRITE | D3DLOCK_NOSYSLOCK : D3DLOCK_DISCARD | D3DLOCK_NOSYSLOCK;
    void* data = nullptr;
    if (FAILED(slot.buffer->buffer->Lock(start, bytes, &data, flags))) return 0;
    slot.used = start + bytes;
    *buffer = slot.buffer->buffer;
    *pointer = data;
    *firstVertex = start / stride;
    return 1;
}

void TvD3D9DynamicVertexUnlock(IDirect3DVertexBuffer9* buffer) {
    if (buffer) buffer->Unlock();
}

void TvD3D9DynamicVertexRelease(IDirect3DVertexBuffer9* buffer) {
    // Detaches the buffer from every slot holding it and marks its record unused. The next lock in
    // those slots then takes a buffer again.
    for (auto& d : pool.dynamic)
        if (d->buffer == buffer) {
            for (Slot& s : pool.slots)
                if (s.buffer == d.get()) s.buffer = nullptr;
            GiveBack(d.get());
        }
}

TvBool TvD3D9CreateIndexBuffer(TvUInt32 count, IDirect3DIndexBuffer9** result) {
    if (!result || count == 0 || count > 0x7fffffffu || !Device()) return 0;
    // The size is two bytes per index, since the indices are 16-bit.
    return SUCCEEDED(Device()->CreateIndexBuffer(count * 2, D3DUSAGE_WRITEONLY, D3DFMT_INDEX16,
                                                 D3DPOOL_MANAGED, result, nullptr))
               ? 1
               : 0;
}

void TvD3D9BufferPoolNextFrame(void) {
    for (Slot& s : pool.slots)
        s.used = 0;
    // Each slot restarts at 0 and the ring advances, so the frame's first lock discards. With a
    // single slot, current stays at 0.
    pool.current = (pool.current + 1) % pool.slotCount;
}

namespace tvd3d9engine {
void BufferPoolInstall() {
    static const TvD3D9ModuleHooks kHooks = {PoolStart, PoolStop, PoolInvalidate, PoolRestore};
    TvD3D9SetModuleHooks(tvD3D9MODULE_BUFFERPOOL, &kHooks);
}

RingView InspectRing() {
    RingView view{};
    view.slotCount = pool.slotCount;
    view.current = pool.current;
    for (TvUInt32 i = 0; i < kMaxSlots; ++i) {
        view.size[i] = pool.slots[i].size;
        view.used[i] = pool.slots[i].used;
    }
    return view;
}

// Answers how many free ranges the stride has, and gives the first range in list order. Answers 0
// for a stride that has never been allocated.
TvUInt32 StaticFreeRanges(TvUInt32 stride, TvUInt32* firstOffset, TvUInt32* firstSize) {
    for (auto& s : pool.strides)
        if (s.stride == stride) {
            if (!s.free.empty()) {
                if (firstOffset) *firstOffset = s.free.front().offset;
                if (firstSize) *firstSize = s.free.front().size;
            }
            return TvUInt32(s.free.size());
        }
    return 0;
}
} // namespace tvd3d9engine
