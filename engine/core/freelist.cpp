// Free lists: pools of fixed-size entries carved out of blocks.
//
// Block layout: list link (next, previous), bitmap, padding up to the
// alignment, entries. The first entry sits at the first multiple of the
// alignment at or after the end of the bitmap, so the block is allocated
// with alignment - 1 spare bytes.
#include "engine/core/engine_internal.h"

#include <cstring>

namespace tvcore {

bool freeListPreallocate = true;
TvFreeList* freeListRecords = nullptr;

namespace {

// Private record flag: the record was taken from the record list (through the
// engine's pair) rather than allocated directly.
constexpr TvUInt32 kRecordFromList = 0x4;

TvLinkList chain = {{&chain.link, &chain.link}};

// Counts every block release, so a walk that calls out can tell cheaply
// whether a block it holds might have gone in the meantime.
uint64_t blocksReleased = 0;

TvUInt8* Bitmap(TvLink* block) {
    return reinterpret_cast<TvUInt8*>(block + 1);
}

// Alignments are powers of two (Setup makes them so).
TvUInt8* Entries(const TvFreeList* list, TvLink* block) {
    uintptr_t start = reinterpret_cast<uintptr_t>(Bitmap(block)) + list->bitmapBytes;
    uintptr_t mask = list->alignment - 1;
    return reinterpret_cast<TvUInt8*>((start + mask) & ~mask);
}

size_t BlockBytes(const TvFreeList* list) {
    return sizeof(TvLink) + list->bitmapBytes + (list->alignment - 1) +
           (size_t)list->entriesPerBlock * list->entrySize;
}

TvLink* NewBlock(TvFreeList* list, TvUInt32 hint) {
    size_t bytes = BlockBytes(list);
    auto* block = static_cast<TvLink*>(TvMalloc(bytes, hint));
    if (!block) {
        TvErrorRaise(0, TvErrorCode(tvERROUTOFMEMORY, bytes));
        return nullptr;
    }
    std::memset(Bitmap(block), 0, list->bitmapBytes);
    return block;
}

void ReleaseBlock(TvLink* block) {
    TvLinkRemove(block);
    TvFree(block);
    ++blocksReleased;
}

bool BlockEmpty(const TvFreeList* list, TvLink* block) {
    const TvUInt8* bitmap = Bitmap(block);
    TvUInt32 i = 0;
    for (; i + 8 <= list->bitmapBytes; i += 8) {
        uint64_t word;
        std::memcpy(&word, bitmap + i, 8);
        if (word) return false;
    }
    for (; i < list->bitmapBytes; ++i)
        if (bitmap[i]) return false;
    return true;
}

TvLink* FindBlock(TvFreeList* list, const void* entry, TvUInt32* index) {
    auto address = reinterpret_cast<uintptr_t>(entry);
    for (TvLink* b = list->blocks.link.next; b != &list->blocks.link; b = b->next) {
        auto start = reinterpret_cast<uintptr_t>(Entries(list, b));
        if (address >= start &&
            address - start < (uintptr_t)list->entriesPerBlock * list->entrySize) {
            *index = (TvUInt32)(address - start) / list->entrySize;
            return b;
        }
    }
    return nullptr;
}

bool BlockLinked(TvFreeList* list, const TvLink* block) {
    for (TvLink* b = list->blocks.link.next; b != &list->blocks.link; b = b->next)
        if (b == block) return true;
    return false;
}

// Fills the record and makes the first blocks; on failure frees the blocks
// made so far and leaves the record to the caller.
bool Setup(TvFreeList* list, TvInt32 entrySize, TvInt32 entriesPerBlock, TvInt32 alignment,
           TvInt32 blocks, TvUInt32 flags, TvUInt32 hint) {
    // Entries hold pointers: every alignment is at least the pointer boundary,
    // and a power of two so that placing entries is a mask.
    TvUInt32 align = tvPLUGINALIGN;
    while (align < (TvUInt32)alignment)
        align *= 2;
    list->alignment = align;
    list->entrySize = ((TvUInt32)entrySize + align - 1) / align * align;
    list->entriesPerBlock = (TvUInt32)entriesPerBlock;
    list->bitmapBytes = ((TvUInt32)entriesPerBlock + 7) / 8;
    list->flags = flags;
    TvLinkListInit(&list->blocks);
    list->chain.next = list->chain.prev = &list->chain;
    if (freeListPreallocate) {
        for (TvInt32 i = 0; i < blocks; ++i) {
            TvLink* block = NewBlock(list, hint);
            if (!block) {
                while (!TvLinkListEmpty(&list->blocks))
                    ReleaseBlock(list->blocks.link.next);
                return false;
            }
            TvLinkListAddFront(&list->blocks, block);
        }
    }
    TvLinkListAddFront(&chain, &list->chain);
    return true;
}

bool ValidShape(TvInt32 entrySize, TvInt32 entriesPerBlock, TvInt32 alignment) {
    // Zero-sized entries or blocks would hand out memory that does not exist;
    // the upper bounds keep the block size arithmetic far from overflow.
    if (entrySize <= 0 || entriesPerBlock <= 0 || alignment < 0 || entrySize > (1 << 28) ||
        entriesPerBlock > (1 << 24) || alignment > 4096) {
        TvErrorRaise(0, TvErrorCode(tvERRBADVALUE, "free list shape"));
        return false;
    }
    return true;
}

void GiveBackRecord(TvFreeList* list) {
    if (list->flags & tvFREELISTSTATIC) return;
    if ((list->flags & kRecordFromList) && freeListRecords)
        TvFreeListGiveBack(freeListRecords, list);
    else
        TvFree(list);
}

} // namespace

void* FreeListTake(TvFreeList* list, TvUInt32 hint) {
    for (TvLink* b = list->blocks.link.next; b != &list->blocks.link; b = b->next) {
        TvUInt8* bitmap = Bitmap(b);
        for (TvUInt32 byte = 0; byte < list->bitmapBytes; ++byte) {
            // Full groups of 64 entries are skipped a word at a time, full
            // groups of 8 a byte at a time.
            if ((byte & 7) == 0 && byte + 8 <= list->bitmapBytes) {
                uint64_t word;
                std::memcpy(&word, bitmap + byte, 8);
                if (word == ~uint64_t{0}) {
                    byte += 7;
                    continue;
                }
            }
            if (bitmap[byte] == 0xff) continue;
            // First clear bit from the most significant end.
            TvUInt32 bit = (TvUInt32)__builtin_clz(~(TvUInt32)bitmap[byte] << 24);
            TvUInt32 index = byte * 8 + bit;
            if (index >= list->entriesPerBlock) break; // only unused tail bits left
            bitmap[byte] |= (TvUInt8)(0x80u >> bit);
            return Entries(list, b) + (size_t)index * list->entrySize;
        }
    }
    TvLink* block = NewBlock(list, hint);
    if (!block) return nullptr;
    TvLinkListAddBack(&list->blocks, block);
    Bitmap(block)[0] = 0x80;
    return Entries(list, block);
}

TvFreeList* FreeListGiveBack(TvFreeList* list, void* entry) {
    TvUInt32 index = 0;
    TvLink* block = FindBlock(list, entry, &index);
    if (!block) return nullptr;
    Bitmap(block)[index / 8] &= (TvUInt8) ~(0x80u >> (index % 8));
    if ((list->flags & tvFREELISTRELEASEEMPTY) && BlockEmpty(list, block)) ReleaseBlock(block);
    return list;
}

void* PlainTake(TvFreeList* list, TvUInt32 hint) {
    return TvMalloc(list->entrySize, hint);
}

TvFreeList* PlainGiveBack(TvFreeList* list, void* entry) {
    TvFree(entry);
    return list;
}

TvFreeList* FreeListCreateWithBlocks(TvInt32 entrySize, TvInt32 entriesPerBlock, TvInt32 alignment,
                                     TvInt32 blocks, TvUInt32 hint) {
    if (!ValidShape(entrySize, entriesPerBlock, alignment)) return nullptr;
    TvFreeList* list;
    TvUInt32 flags = tvFREELISTRELEASEEMPTY;
    TvUInt32 recordHint = hint & tvHINTLIFETIMEMASK;
    if (freeListRecords) {
        list = static_cast<TvFreeList*>(TvFreeListTake(freeListRecords, recordHint));
        flags |= kRecordFromList;
    } else {
        list = static_cast<TvFreeList*>(TvMalloc(sizeof(TvFreeList), recordHint));
    }
    if (!list) {
        TvErrorRaise(0, TvErrorCode(tvERROUTOFMEMORY, sizeof(TvFreeList)));
        return nullptr;
    }
    if (!Setup(list, entrySize, entriesPerBlock, alignment, blocks, flags, hint)) {
        GiveBackRecord(list);
        return nullptr;
    }
    return list;
}

void FreeListForEachUsed(TvFreeList* list, TvFreeListCallBack fn, void* userData) {
    for (TvLink* b = list->blocks.link.next; b != &list->blocks.link; b = b->next) {
        const TvUInt8* bits = Bitmap(b);
        for (TvUInt32 index = 0; index < list->entriesPerBlock; ++index)
            if (bits[index / 8] & (0x80u >> (index % 8)))
                fn(Entries(list, b) + (size_t)index * list->entrySize, userData);
    }
}

void FreeListDestroyAll() {
    TvLink* link = chain.link.next;
    while (link != &chain.link) {
        TvLink* next = link->next;
        TvFreeList* list = TV_LINK_RECORD(link, TvFreeList, chain);
        if (list != freeListRecords) {
            // Destroying a list may release a block of the record list, never
            // another list's record, so `next` stays valid unless it is the
            // record list's own link, which is skipped here.
            TvFreeListDestroy(list);
        }
        link = next;
    }
    if (freeListRecords) {
        TvFreeList* records = freeListRecords;
        freeListRecords = nullptr;
        TvFreeListDestroy(records);
    }
}

} // namespace tvcore

using namespace tvcore;

TvFreeList* TvFreeListCreate(TvInt32 entrySize, TvInt32 entriesPerBlock, TvInt32 alignment,
                             TvUInt32 hint) {
    return FreeListCreateWithBlocks(entrySize, entriesPerBlock, alignment, 1, hint);
}

TvFreeList* TvFreeListCreateStatic(TvInt32 entrySize, TvInt32 entriesPerBlock, TvInt32 alignment,
                                   TvInt32 blocksToPreallocate, TvFreeList* staticRecord,
                                   TvUInt32 hint) {
    if (!staticRecord) {
        TvErrorRaise(0, TvErrorCode(tvERRNULLARGUMENT, "free list record"));
        return nullptr;
    }
    if (!ValidShape(entrySize, entriesPerBlock, alignment)) return nullptr;
    if (!Setup(staticRecord, entrySize, entriesPerBlock, alignment, blocksToPreallocate,
               tvFREELISTSTATIC | tvFREELISTRELEASEEMPTY, hint))
        return nullptr;
    return staticRecord;
}

TvBool TvFreeListDestroy(TvFreeList* list) {
    if (!list) return 0;
    TvLinkRemove(&list->chain);
    while (!TvLinkListEmpty(&list->blocks)) {
        TvLink* block = list->blocks.link.next;
        TvLinkRemove(block);
        TvFree(block);
        ++blocksReleased;
    }
    GiveBackRecord(list);
    return 1;
}

TvInt32 TvFreeListPurge(TvFreeList* list) {
    TvInt32 released = 0;
    TvLinkList kept;
    TvLinkListInit(&kept);
    while (!TvLinkListEmpty(&list->blocks)) {
        TvLink* block = list->blocks.link.next;
        if (BlockEmpty(list, block)) {
            ReleaseBlock(block);
            ++released;
        } else {
            TvLinkRemove(block);
            TvLinkListAddBack(&kept, block);
        }
    }
    while (!TvLinkListEmpty(&kept)) {
        TvLink* block = kept.link.next;
        TvLinkRemove(block);
        TvLinkListAddBack(&list->blocks, block);
    }
    return released;
}

TvInt32 TvFreeListPurgeAll(void) {
    TvInt32 released = 0;
    for (TvLink* l = chain.link.next; l != &chain.link; l = l->next)
        released += TvFreeListPurge(TV_LINK_RECORD(l, TvFreeList, chain));
    return released;
}

TvFreeList* TvFreeListForAllUsed(TvFreeList* list, TvFreeListCallBack fn, void* userData) {
    // Snapshot every block and its bitmap first: the callback may give back
    // entries, and giving back a block's last entry releases the block, so
    // neither the block list nor a live bitmap can be walked across a call.
    size_t blocks = 0;
    for (TvLink* b = list->blocks.link.next; b != &list->blocks.link; b = b->next)
        ++blocks;
    if (blocks == 0) return list;
    size_t stride = sizeof(TvLink*) + list->bitmapBytes;
    auto* copy = static_cast<TvUInt8*>(TvMalloc(blocks * stride, tvHINTTEMPORARY));
    if (!copy) {
        TvErrorRaise(0, TvErrorCode(tvERROUTOFMEMORY, blocks * stride));
        return nullptr;
    }
    size_t i = 0;
    for (TvLink* b = list->blocks.link.next; b != &list->blocks.link; b = b->next, ++i) {
        std::memcpy(copy + i * stride, &b, sizeof(TvLink*));
        std::memcpy(copy + i * stride + sizeof(TvLink*), Bitmap(b), list->bitmapBytes);
    }
    const uint64_t snapshot = blocksReleased;
    for (i = 0; i < blocks; ++i) {
        TvLink* block;
        std::memcpy(&block, copy + i * stride, sizeof(TvLink*));
        const TvUInt8* bits = copy + i * stride + sizeof(TvLink*);
        uint64_t seen = snapshot;
        bool linked = true;
        for (TvUInt32 index = 0; index < list->entriesPerBlock; ++index) {
            TvUInt8 mask = (TvUInt8)(0x80u >> (index % 8));
            if (!(bits[index / 8] & mask)) continue;
            if (seen != blocksReleased) {
                seen = blocksReleased;
                linked = BlockLinked(list, block);
            }
            if (!linked) break;
            if (!(Bitmap(block)[index / 8] & mask)) continue; // given back meanwhile
            fn(Entries(list, block) + (size_t)index * list->entrySize, userData);
        }
    }
    TvFree(copy);
    return list;
}
