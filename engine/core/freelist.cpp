// Free lists: pools of fixed-size entries carved out of blocks.
//
// Block layout: header (list link, link among the blocks with room, count
// of free entries, index nodes), bitmap, padding up to the alignment,
// entries. The bitmap is kept in 64-bit words, entry 64g + j in bit j of
// word g, set = in use; bits past the last entry are set for good so that a
// search never lands on them. Taking and giving back read and write whole
// words, so a take that follows a give-back reads the word just written
// straight back. The first entry sits at the first multiple of the
// alignment at or after the end of the bitmap, so the block is allocated
// with alignment - 1 spare bytes.
//
// Taking and giving back never walk the blocks. Blocks with a free entry
// sit on the list's open list, except the one that last regained room: the
// list holds that one apart and takes from it first, so a give-back to a
// full block followed by a take (the common rhythm of objects made and
// destroyed) touches no links; a give-back finds its block through an
// index of address regions: each list divides the address space into
// regions of the largest power of two that does not exceed a block's entry
// area. Entry areas of one list never overlap and are at least a region
// long, so a block's entries touch at most three regions and a region
// holds entries of at most two blocks of the list. Each block files itself
// under its (list, region) keys in one hash table shared by every list;
// when two blocks share a key their two nodes carry the same answer (the
// lower block, the higher one and the address where the higher one
// starts), so whichever node a lookup meets first picks the block with a
// compare, without a second probe. The nodes live in the block headers;
// the table starts in static storage and grows through the engine's memory
// functions only when many blocks are alive.
#include "engine/core/engine_internal.h"

#include <cstring>
#include <utility>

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

constexpr uint64_t kAllUsed = ~uint64_t{0};

struct Block;

struct IndexNode {
    IndexNode* next;
    IndexNode** prevNext; // the pointer that points at this node
    const TvFreeList* list;
    uintptr_t region;
    // The answer for this key, the same in both nodes when two blocks share
    // it: addresses below sides[1].start (where the higher block's entries
    // start) belong to sides[0], the others to sides[1]; a node alone has its
    // own block on both sides. The starts of the entries are copied here so
    // that a lookup reaches the block's bitmap without first reading the
    // block header, and the side is picked by indexing, not by a branch that
    // a mix of addresses would keep mispredicting.
    struct Side {
        uintptr_t start;
        Block* block;
    } sides[2];
    IndexNode* partner; // the other block's node under the same key, or null
};

constexpr int kRegionsPerBlock = 3;

struct Block {
    TvLink link; // in the list's blocks
    TvLink open; // in the list's blocks with room; points at itself when full or held apart
    TvUInt8* entries;
    uint64_t fullGroups; // bit g: word g of the bitmap is all ones
    TvUInt32 free;       // entries not in use
    IndexNode nodes[kRegionsPerBlock];
};

uint64_t* Bits(Block* block) {
    return reinterpret_cast<uint64_t*>(block + 1);
}

TvUInt32 BitmapWords(const TvFreeList* list) {
    return (list->entriesPerBlock + 63) / 64;
}

bool InUse(const uint64_t* bits, TvUInt32 index) {
    return (bits[index / 64] >> (index % 64)) & 1;
}

// ---- Address index ------------------------------------------------------------

constexpr unsigned kStaticBucketBits = 12;
IndexNode* staticBuckets[size_t{1} << kStaticBucketBits];
IndexNode** buckets = staticBuckets;
unsigned bucketBits = kStaticBucketBits;
size_t bucketMask = (size_t{1} << kStaticBucketBits) - 1;
size_t indexedNodes = 0;

// A list's regions are consecutive numbers, so they go to consecutive
// buckets from a starting point scattered by the list's address: the blocks
// of one list never collide with each other, only with other lists'.
size_t Bucket(const TvFreeList* list, uintptr_t region, size_t mask) {
    const uint64_t salt = (uint64_t) reinterpret_cast<uintptr_t>(list) * 0x9E3779B97F4A7C15ull;
    return (size_t)((salt >> 32) + region) & mask;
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

// The first node filed under (list, region), or null.
IndexNode* Lookup(const TvFreeList* list, uintptr_t region) {
    IndexNode* n = buckets[Bucket(list, region, bucketMask)];
    while (n && (n->list != list || n->region != region))
        n = n->next;
    return n;
}

// Moves every node into a table of 2^bits buckets (which must be cleared).
void Rehash(IndexNode** table, unsigned bits) {
    const size_t count = size_t{1} << bucketBits;
    for (size_t i = 0; i < count; ++i) {
        while (IndexNode* node = buckets[i]) {
            Unlink(node);
            Link(&table[Bucket(node->list, node->region, (size_t{1} << bits) - 1)], node);
        }
    }
    if (buckets != staticBuckets) TvFree(buckets);
    buckets = table;
    bucketBits = bits;
    bucketMask = (size_t{1} << bits) - 1;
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

// Alignments are powers of two (Setup makes them so).
TvUInt8* Entries(const TvFreeList* list, Block* block) {
    uintptr_t start = reinterpret_cast<uintptr_t>(Bits(block) + BitmapWords(list));
    uintptr_t mask = list->alignment - 1;
    return reinterpret_cast<TvUInt8*>((start + mask) & ~mask);
}

size_t AreaBytes(const TvFreeList* list) {
    return (size_t)list->entriesPerBlock * list->entrySize;
}

void Answer(IndexNode* node, Block* lower, Block* higher) {
    node->sides[0] = {reinterpret_cast<uintptr_t>(lower->entries), lower};
    node->sides[1] = {reinterpret_cast<uintptr_t>(higher->entries), higher};
}

void IndexBlock(const TvFreeList* list, Block* block) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(block->entries);
    const uintptr_t first = start >> list->regionShift;
    const uintptr_t last = (start + AreaBytes(list) - 1) >> list->regionShift;
    for (int i = 0; i < kRegionsPerBlock; ++i) {
        IndexNode* node = &block->nodes[i];
        node->list = list;
        node->region = first + (uintptr_t)i;
        node->next = nullptr;
        node->prevNext = nullptr;
        node->partner = nullptr;
        Answer(node, block, block);
        if (node->region > last) continue;
        // Areas of one list are disjoint and at least a region long, so at
        // most one other block shares this key.
        if (IndexNode* other = Lookup(list, node->region)) {
            Block* below = other->sides[0].block; // alone until now
            Block* above = block;
            if (reinterpret_cast<uintptr_t>(below->entries) > start) std::swap(below, above);
            Answer(node, below, above);
            Answer(other, below, above);
            node->partner = other;
            other->partner = node;
        }
        Link(&buckets[Bucket(list, node->region, bucketMask)], node);
        ++indexedNodes;
    }
    Resize();
}

void UnindexBlock(Block* block) {
    for (IndexNode& node : block->nodes)
        if (node.prevNext) {
            Unlink(&node);
            node.prevNext = nullptr;
            if (IndexNode* other = node.partner) {
                other->partner = nullptr;
                Block* own = other->sides[other->sides[0].block == block].block;
                Answer(other, own, own);
                node.partner = nullptr;
            }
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
    return sizeof(Block) + BitmapWords(list) * sizeof(uint64_t) + (list->alignment - 1) +
           AreaBytes(list);
}

Block* NewBlock(TvFreeList* list, TvUInt32 hint) {
    size_t bytes = BlockBytes(list);
    auto* block = static_cast<Block*>(TvMalloc(bytes, hint));
    if (!block) {
        TvErrorRaise(0, TvErrorCode(tvERROUTOFMEMORY, bytes));
        return nullptr;
    }
    const TvUInt32 words = BitmapWords(list);
    uint64_t* bits = Bits(block);
    std::memset(bits, 0, words * sizeof(uint64_t));
    if (const TvUInt32 tail = list->entriesPerBlock % 64) bits[words - 1] = kAllUsed << tail;
    block->entries = Entries(list, block);
    block->fullGroups = words >= 64 ? 0 : kAllUsed << words;
    block->free = list->entriesPerBlock;
    block->link.next = block->link.prev = &block->link;
    block->open.next = block->open.prev = &block->open;
    IndexBlock(list, block);
    return block;
}

void ReleaseBlock(TvFreeList* list, Block* block) {
    if (list->regained == block) list->regained = nullptr;
    TvLinkRemove(&block->link);
    TvLinkRemove(&block->open);
    UnindexBlock(block);
    TvFree(block);
    ++blocksReleased;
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
    list->entryDivisor = AreaBytes(list) >> 32 ? 0 : ~uint64_t{0} / list->entrySize + 1;
    // The largest power of two that does not exceed the entry area.
    list->regionShift = 0;
    while ((size_t{2} << list->regionShift) <= AreaBytes(list))
        ++list->regionShift;
    TvLinkListInit(&list->blocks);
    TvLinkListInit(&list->open);
    list->regained = nullptr;
    list->chain.next = list->chain.prev = &list->chain;
    if (freeListPreallocate) {
        for (TvInt32 i = 0; i < blocks; ++i) {
            Block* block = NewBlock(list, hint);
            if (!block) {
                while (!TvLinkListEmpty(&list->blocks))
                    ReleaseBlock(list, BlockOf(list->blocks.link.next));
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

// A new block at the back of the list, for a take that found no room.
[[gnu::noinline]] Block* GrowForTake(TvFreeList* list, TvUInt32 hint) {
    Block* b = NewBlock(list, hint);
    if (!b) return nullptr;
    TvLinkListAddBack(&list->blocks, &b->link);
    TvLinkListAddBack(&list->open, &b->open);
    return b;
}

} // namespace

void* FreeListTake(TvFreeList* list, TvUInt32 hint) {
    auto* b = static_cast<Block*>(list->regained);
    if (!b && !TvLinkListEmpty(&list->open)) b = OpenBlockOf(list->open.link.next);
    if (!b && !(b = GrowForTake(list, hint))) return nullptr;
    // The lowest clear bit: the first word with room (the block's summary
    // covers the first 64 words; larger blocks look on from there), then its
    // lowest clear bit.
    uint64_t* bits = Bits(b);
    TvUInt32 group;
    if (b->fullGroups != kAllUsed) {
        group = (TvUInt32)__builtin_ctzll(~b->fullGroups);
    } else {
        group = 64;
        while (bits[group] == kAllUsed)
            ++group;
    }
    const uint64_t word = bits[group];
    const TvUInt32 bit = (TvUInt32)__builtin_ctzll(~word);
    const uint64_t now = word | (uint64_t{1} << bit);
    bits[group] = now;
    if (now == kAllUsed && group < 64) b->fullGroups |= uint64_t{1} << group;
    if (--b->free == 0) {
        if (b == list->regained)
            list->regained = nullptr;
        else
            TvLinkRemove(&b->open);
    }
    return b->entries + (size_t)(group * 64 + bit) * list->entrySize;
}

TvFreeList* FreeListGiveBack(TvFreeList* list, void* entry) {
    const auto address = reinterpret_cast<uintptr_t>(entry);
    const IndexNode* n = Lookup(list, address >> list->regionShift);
    if (!n) return nullptr;
    const IndexNode::Side& side = n->sides[address >= n->sides[1].start];
    const uint64_t offset = address - side.start; // huge when below the entries
    // The multiply is exact for every offset below 2^32 (Lemire), which
    // covers the entries of any block under 4 GiB; beyond them it never
    // comes out below offset / entrySize, so it stays past the last entry.
    const uint64_t index = list->entryDivisor
                               ? (uint64_t)(((unsigned __int128)list->entryDivisor * offset) >> 64)
                               : offset / list->entrySize;
    if (index >= list->entriesPerBlock) return nullptr; // outside the entries, or a gap
    Block* block = side.block;
    uint64_t& word = Bits(block)[index / 64];
    const uint64_t mask = uint64_t{1} << (index % 64);
    if (!(word & mask)) return list; // not in use: nothing to give back
    word &= ~mask;
    if (index / 64 < 64) block->fullGroups &= ~(uint64_t{1} << (index / 64));
    if (block->free++ == 0) {
        // It goes first; the one that went first before heads the open list.
        if (list->regained)
            TvLinkListAddFront(&list->open, &static_cast<Block*>(list->regained)->open);
        list->regained = block;
    }
    if ((list->flags & tvFREELISTRELEASEEMPTY) && block->free == list->entriesPerBlock)
        ReleaseBlock(list, block);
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
        const uint64_t* bits = Bits(b);
        for (TvUInt32 index = 0; index < list->entriesPerBlock; ++index)
            if (InUse(bits, index)) fn(b->entries + (size_t)index * list->entrySize, userData);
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
        ReleaseBlock(list, BlockOf(list->blocks.link.next));
    GiveBackRecord(list);
    return 1;
}

TvInt32 TvFreeListPurge(TvFreeList* list) {
    TvInt32 released = 0;
    TvLinkList kept;
    TvLinkListInit(&kept);
    while (!TvLinkListEmpty(&list->blocks)) {
        TvLink* block = list->blocks.link.next;
        if (BlockOf(block)->free == list->entriesPerBlock) {
            ReleaseBlock(list, BlockOf(block));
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
    const size_t words = BitmapWords(list);
    const size_t stride = 1 + words; // the block, then its bitmap
    auto* copy =
        static_cast<uint64_t*>(TvMalloc(blocks * stride * sizeof(uint64_t), tvHINTTEMPORARY));
    if (!copy) {
        TvErrorRaise(0, TvErrorCode(tvERROUTOFMEMORY, blocks * stride * sizeof(uint64_t)));
        return nullptr;
    }
    size_t i = 0;
    for (TvLink* l = list->blocks.link.next; l != &list->blocks.link; l = l->next, ++i) {
        Block* b = BlockOf(l);
        copy[i * stride] = (uint64_t) reinterpret_cast<uintptr_t>(b);
        std::memcpy(copy + i * stride + 1, Bits(b), words * sizeof(uint64_t));
    }
    const uint64_t snapshot = blocksReleased;
    for (i = 0; i < blocks; ++i) {
        auto* block = reinterpret_cast<Block*>((uintptr_t)copy[i * stride]);
        const uint64_t* bits = copy + i * stride + 1;
        uint64_t seen = snapshot;
        bool linked = true;
        for (TvUInt32 index = 0; index < list->entriesPerBlock; ++index) {
            if (!InUse(bits, index)) continue;
            if (seen != blocksReleased) {
                seen = blocksReleased;
                linked = BlockLinked(list, block);
            }
            if (!linked) break;
            if (!InUse(Bits(block), index)) continue; // given back meanwhile
            fn(block->entries + (size_t)index * list->entrySize, userData);
        }
    }
    TvFree(copy);
    return list;
}
