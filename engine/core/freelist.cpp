// Free lists: pools of fixed-size entries carved out of blocks.
//
// Block layout: header (list link, link among the blocks with room, count
// of entries in use, two index nodes), bitmap, padding up to the alignment,
// entries. The first entry sits at the first multiple of the alignment at
// or after the end of the bitmap, so the block is allocated with
// alignment - 1 spare bytes.
//
// Taking and giving back never walk the blocks. Blocks with a free entry
// sit on the list's open list; a give-back finds its block through an
// index of address regions: each list divides the address space into
// regions at least as large as a block's entry area, so a block's entries
// touch at most two regions, and each block files itself under those
// (list, region) keys in one hash table shared by every list. The nodes
// live in the block headers; the table starts in static storage and grows
// through the engine's memory functions only when many blocks are alive.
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

struct Block;

struct IndexNode {
    IndexNode* next;
    IndexNode** prevNext; // the pointer that points at this node
    const TvFreeList* list;
    uintptr_t region;
    Block* block;
};

struct Block {
    TvLink link; // in the list's blocks
    TvLink open; // in the list's blocks with room; points at itself when full
    TvUInt8* entries;
    uint64_t fullGroups; // bit g: entries 64g to 64g + 63 are all in use (or do not exist)
    TvUInt32 used;
    IndexNode nodes[2];
};

// Entries 64g to 64g + 63 as one word, entry 64g in bit 63; entries past
// the end of the block read as in use.
uint64_t LoadGroup(const TvFreeList* list, const TvUInt8* bitmap, TvUInt32 group) {
    const TvUInt32 first = group * 8;
    const TvUInt32 bytes = list->bitmapBytes - first;
    uint64_t word;
    if (bytes >= 8) {
        std::memcpy(&word, bitmap + first, 8);
        word = __builtin_bswap64(word);
    } else {
        word = ~uint64_t{0} >> (8 * bytes);
        for (TvUInt32 i = 0; i < bytes; ++i)
            word |= (uint64_t)bitmap[first + i] << (56 - 8 * i);
    }
    const TvUInt32 valid = list->entriesPerBlock - group * 64;
    if (valid < 64) word |= ~uint64_t{0} >> valid;
    return word;
}

// ---- Address index ------------------------------------------------------------

constexpr unsigned kStaticBucketBits = 12;
IndexNode* staticBuckets[size_t{1} << kStaticBucketBits];
IndexNode** buckets = staticBuckets;
unsigned bucketBits = kStaticBucketBits;
size_t indexedNodes = 0;

size_t Bucket(const TvFreeList* list, uintptr_t region, unsigned bits) {
    const uint64_t key = ((uint64_t) reinterpret_cast<uintptr_t>(list) >> 3) + region;
    return (size_t)((key * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

void Link(IndexNode** head, IndexNode* node) {
    node->next = *head;
    node->prevNext = head;
    if (*head) (*head)->prevNext = &node->next;
    *head = node;
}

void Unlink(IndexNode* node) {
    *node->prevNext = node->next;
    if (node->next) node->next->prevNext = node->prevNext;
}

// Moves every node into a table of 2^bits buckets (which must be cleared).
void Rehash(IndexNode** table, unsigned bits) {
    const size_t count = size_t{1} << bucketBits;
    for (size_t i = 0; i < count; ++i) {
        while (IndexNode* node = buckets[i]) {
            Unlink(node);
            Link(&table[Bucket(node->list, node->region, bits)], node);
        }
    }
    if (buckets != staticBuckets) TvFree(buckets);
    buckets = table;
    bucketBits = bits;
}

// Keeps chains short: grows at two nodes a bucket, shrinks below one in
// eight and returns to the static table when that is large enough. A table
// that cannot be resized stays as it is; lookups are only slower.
void Resize() {
    const size_t count = size_t{1} << bucketBits;
    unsigned bits = bucketBits;
    if (indexedNodes > 2 * count && bucketBits < 28)
        bits = bucketBits + 2;
    else if (indexedNodes < count / 8 && buckets != staticBuckets)
        bits = bucketBits - 2 < kStaticBucketBits ? kStaticBucketBits : bucketBits - 2;
    if (bits == bucketBits) return;
    IndexNode** table = staticBuckets;
    if (bits != kStaticBucketBits) {
        const size_t bytes = (size_t{1} << bits) * sizeof(IndexNode*);
        table = static_cast<IndexNode**>(TvMalloc(bytes, tvHINTENGINE));
        if (!table) return;
        std::memset(table, 0, bytes);
    }
    Rehash(table, bits);
}

TvUInt8* Bitmap(Block* block) {
    return reinterpret_cast<TvUInt8*>(block + 1);
}

// Alignments are powers of two (Setup makes them so).
TvUInt8* Entries(const TvFreeList* list, Block* block) {
    uintptr_t start = reinterpret_cast<uintptr_t>(Bitmap(block)) + list->bitmapBytes;
    uintptr_t mask = list->alignment - 1;
    return reinterpret_cast<TvUInt8*>((start + mask) & ~mask);
}

size_t AreaBytes(const TvFreeList* list) {
    return (size_t)list->entriesPerBlock * list->entrySize;
}

void IndexBlock(const TvFreeList* list, Block* block) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(Entries(list, block));
    const uintptr_t first = start >> list->regionShift;
    const uintptr_t last = (start + AreaBytes(list) - 1) >> list->regionShift;
    for (int i = 0; i < 2; ++i) {
        IndexNode* node = &block->nodes[i];
        node->list = list;
        node->region = i == 0 ? first : last;
        node->block = block;
        node->next = nullptr;
        node->prevNext = nullptr;
        if (i == 1 && last == first) break;
        Link(&buckets[Bucket(list, node->region, bucketBits)], node);
        ++indexedNodes;
    }
    Resize();
}

void UnindexBlock(Block* block) {
    for (IndexNode& node : block->nodes)
        if (node.prevNext) {
            Unlink(&node);
            node.prevNext = nullptr;
            --indexedNodes;
        }
    Resize();
}

Block* BlockOf(TvLink* link) {
    return TV_LINK_RECORD(link, Block, link);
}
Block* OpenBlockOf(TvLink* link) {
    return TV_LINK_RECORD(link, Block, open);
}

size_t BlockBytes(const TvFreeList* list) {
    return sizeof(Block) + list->bitmapBytes + (list->alignment - 1) + AreaBytes(list);
}

Block* NewBlock(TvFreeList* list, TvUInt32 hint) {
    size_t bytes = BlockBytes(list);
    auto* block = static_cast<Block*>(TvMalloc(bytes, hint));
    if (!block) {
        TvErrorRaise(0, TvErrorCode(tvERROUTOFMEMORY, bytes));
        return nullptr;
    }
    std::memset(Bitmap(block), 0, list->bitmapBytes);
    block->entries = Entries(list, block);
    const TvUInt32 groups = (list->entriesPerBlock + 63) / 64;
    block->fullGroups = groups >= 64 ? 0 : ~uint64_t{0} << groups;
    block->used = 0;
    block->link.next = block->link.prev = &block->link;
    block->open.next = block->open.prev = &block->open;
    IndexBlock(list, block);
    return block;
}

void ReleaseBlock(Block* block) {
    TvLinkRemove(&block->link);
    TvLinkRemove(&block->open);
    UnindexBlock(block);
    TvFree(block);
    ++blocksReleased;
}

Block* FindBlock(TvFreeList* list, const void* entry, TvUInt32* index) {
    const auto address = reinterpret_cast<uintptr_t>(entry);
    const uintptr_t region = address >> list->regionShift;
    for (IndexNode* n = buckets[Bucket(list, region, bucketBits)]; n; n = n->next) {
        if (n->list != list || n->region != region) continue;
        const auto start = reinterpret_cast<uintptr_t>(n->block->entries);
        if (address >= start && address - start < AreaBytes(list)) {
            const uint64_t offset = address - start;
            // Exact for every offset below 2^32 (Lemire); larger areas divide.
            *index = offset >> 32
                         ? (TvUInt32)(offset / list->entrySize)
                         : (TvUInt32)(((unsigned __int128)list->entryDivisor * offset) >> 64);
            return n->block;
        }
    }
    return nullptr;
}

bool BlockLinked(TvFreeList* list, const Block* block) {
    for (TvLink* b = list->blocks.link.next; b != &list->blocks.link; b = b->next)
        if (BlockOf(b) == block) return true;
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
    list->entryDivisor = ~uint64_t{0} / list->entrySize + 1;
    list->regionShift = 0;
    while ((size_t{1} << list->regionShift) < AreaBytes(list))
        ++list->regionShift;
    TvLinkListInit(&list->blocks);
    TvLinkListInit(&list->open);
    list->chain.next = list->chain.prev = &list->chain;
    if (freeListPreallocate) {
        for (TvInt32 i = 0; i < blocks; ++i) {
            Block* block = NewBlock(list, hint);
            if (!block) {
                while (!TvLinkListEmpty(&list->blocks))
                    ReleaseBlock(BlockOf(list->blocks.link.next));
                return false;
            }
            TvLinkListAddFront(&list->blocks, &block->link);
            TvLinkListAddFront(&list->open, &block->open);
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
    Block* b;
    if (!TvLinkListEmpty(&list->open)) {
        b = OpenBlockOf(list->open.link.next);
    } else {
        b = NewBlock(list, hint);
        if (!b) return nullptr;
        TvLinkListAddBack(&list->blocks, &b->link);
        TvLinkListAddBack(&list->open, &b->open);
    }
    // The lowest clear bit: the first group with room (the block's summary
    // covers the first 64 groups; larger blocks look on from there), then
    // its first clear bit.
    TvUInt8* bitmap = Bitmap(b);
    TvUInt32 group;
    uint64_t word;
    if (b->fullGroups != ~uint64_t{0}) {
        group = (TvUInt32)__builtin_ctzll(~b->fullGroups);
        word = LoadGroup(list, bitmap, group);
    } else {
        group = 64;
        while ((word = LoadGroup(list, bitmap, group)) == ~uint64_t{0})
            ++group;
    }
    const TvUInt32 bit = (TvUInt32)__builtin_clzll(~word);
    const TvUInt32 index = group * 64 + bit;
    bitmap[index / 8] |= (TvUInt8)(0x80u >> (index % 8));
    if (group < 64 && (word | (uint64_t{1} << (63 - bit))) == ~uint64_t{0})
        b->fullGroups |= uint64_t{1} << group;
    if (++b->used == list->entriesPerBlock) TvLinkRemove(&b->open);
    return b->entries + (size_t)index * list->entrySize;
}

TvFreeList* FreeListGiveBack(TvFreeList* list, void* entry) {
    TvUInt32 index = 0;
    Block* block = FindBlock(list, entry, &index);
    if (!block) return nullptr;
    TvUInt8& byte = Bitmap(block)[index / 8];
    const auto mask = (TvUInt8)(0x80u >> (index % 8));
    if (!(byte & mask)) return list; // not in use: nothing to give back
    byte &= (TvUInt8)~mask;
    if (index / 64 < 64) block->fullGroups &= ~(uint64_t{1} << (index / 64));
    if (block->used-- == list->entriesPerBlock) TvLinkListAddFront(&list->open, &block->open);
    if ((list->flags & tvFREELISTRELEASEEMPTY) && block->used == 0) ReleaseBlock(block);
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
    for (TvLink* l = list->blocks.link.next; l != &list->blocks.link; l = l->next) {
        Block* b = BlockOf(l);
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
    while (!TvLinkListEmpty(&list->blocks))
        ReleaseBlock(BlockOf(list->blocks.link.next));
    GiveBackRecord(list);
    return 1;
}

TvInt32 TvFreeListPurge(TvFreeList* list) {
    TvInt32 released = 0;
    TvLinkList kept;
    TvLinkListInit(&kept);
    while (!TvLinkListEmpty(&list->blocks)) {
        TvLink* block = list->blocks.link.next;
        if (BlockOf(block)->used == 0) {
            ReleaseBlock(BlockOf(block));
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
    size_t stride = sizeof(Block*) + list->bitmapBytes;
    auto* copy = static_cast<TvUInt8*>(TvMalloc(blocks * stride, tvHINTTEMPORARY));
    if (!copy) {
        TvErrorRaise(0, TvErrorCode(tvERROUTOFMEMORY, blocks * stride));
        return nullptr;
    }
    size_t i = 0;
    for (TvLink* l = list->blocks.link.next; l != &list->blocks.link; l = l->next, ++i) {
        Block* b = BlockOf(l);
        std::memcpy(copy + i * stride, &b, sizeof(Block*));
        std::memcpy(copy + i * stride + sizeof(Block*), Bitmap(b), list->bitmapBytes);
    }
    const uint64_t snapshot = blocksReleased;
    for (i = 0; i < blocks; ++i) {
        Block* block;
        std::memcpy(&block, copy + i * stride, sizeof(Block*));
        const TvUInt8* bits = copy + i * stride + sizeof(Block*);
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
