// Free lists: entry reuse, block growth and release, purge, walking used
// entries while the walk gives them back, and the plain-allocation mode.
#include "engine/core/engine.h"
#include "tests/support/test_memory.h"

#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

using tvtest::TestMemory;

namespace {

class FreeListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TestMemory::Reset();
        ASSERT_TRUE(TvEngineInit(&TestMemory::funcs, flags(), 0));
        baseline = TestMemory::live;
    }
    void TearDown() override {
        EXPECT_TRUE(TvEngineTerm());
        EXPECT_EQ(TestMemory::live, 0) << "blocks left behind";
    }
    virtual TvUInt32 flags() const { return 0; }
    long blocks() const { return TestMemory::live - baseline; }
    long baseline = 0;
};

TEST_F(FreeListTest, EntriesAreAlignedDistinctAndReusedLowestFirst) {
    TvFreeList* list = TvFreeListCreate(13, 4, 0, 0x30077);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->alignment, tvPLUGINALIGN);
    EXPECT_EQ(list->entrySize % tvPLUGINALIGN, 0u);
    EXPECT_GE(list->entrySize, 13u);

    std::vector<TvUInt8*> e;
    for (int i = 0; i < 3; ++i)
        e.push_back(static_cast<TvUInt8*>(TvFreeListTake(list, 0x30077)));
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(e[i], nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(e[i]) % tvPLUGINALIGN, 0u);
        if (i) {
            EXPECT_EQ(e[i] - e[i - 1], (ptrdiff_t)list->entrySize);
        }
    }
    EXPECT_EQ(TvFreeListGiveBack(list, e[1]), list);
    EXPECT_EQ(TvFreeListTake(list, 0x30077), e[1]) << "the first clear bit is taken again";
    EXPECT_TRUE(TvFreeListDestroy(list));
    EXPECT_EQ(blocks(), 0);
}

TEST_F(FreeListTest, GrowsByBlocksAndReleasesABlockWithItsLastEntry) {
    TvFreeList* list = TvFreeListCreate(16, 4, 0, 0x30077);
    ASSERT_NE(list, nullptr);
    const long afterCreate = blocks(); // record block of the record list + first block
    std::vector<void*> e;
    for (int i = 0; i < 4; ++i)
        e.push_back(TvFreeListTake(list, 0x30077));
    EXPECT_EQ(blocks(), afterCreate) << "the preallocated block holds four";
    TestMemory::hints.clear();
    e.push_back(TvFreeListTake(list, 0x3abcd));
    EXPECT_EQ(blocks(), afterCreate + 1);
    ASSERT_EQ(TestMemory::hints.size(), 1u);
    EXPECT_EQ(TestMemory::hints[0], 0x3abcdu) << "a new block takes the hint of the call";

    EXPECT_EQ(TvFreeListGiveBack(list, e[4]), list);
    EXPECT_EQ(blocks(), afterCreate) << "its only entry gone, the second block goes at once";
    for (int i = 0; i < 4; ++i)
        TvFreeListGiveBack(list, e[i]);
    EXPECT_EQ(blocks(), afterCreate - 1) << "the first block goes too";
    EXPECT_NE(TvFreeListTake(list, 0x30077), nullptr) << "and comes back on demand";
    TvFreeListDestroy(list);
}

TEST_F(FreeListTest, GivingBackAForeignAddressChangesNothing) {
    TvFreeList* a = TvFreeListCreate(16, 8, 0, 0x30077);
    TvFreeList* b = TvFreeListCreate(16, 8, 0, 0x30077);
    void* first = TvFreeListTake(a, 0);
    void* second = TvFreeListTake(a, 0);
    void* other = TvFreeListTake(b, 0);
    int onStack = 0;
    for (void* foreign : {other, static_cast<void*>(&onStack), static_cast<void*>(nullptr)})
        EXPECT_EQ(TvFreeListGiveBack(a, foreign), nullptr);
    EXPECT_NE(TvFreeListTake(a, 0), first);
    EXPECT_NE(TvFreeListTake(a, 0), second);
    TvFreeListDestroy(a);
    TvFreeListDestroy(b);
}

TEST_F(FreeListTest, PurgeReleasesOnlyEmptyBlocks) {
    TvFreeList record;
    ASSERT_EQ(TvFreeListCreateStatic(32, 2, 0, 3, &record, 0x30077), &record);
    EXPECT_EQ(blocks(), 3);
    void* used = TvFreeListTake(&record, 0);
    EXPECT_EQ(TvFreeListPurge(&record), 2);
    EXPECT_EQ(blocks(), 1);
    EXPECT_EQ(TvFreeListGiveBack(&record, used), &record) << "the block in use was kept";
    TvFreeListDestroy(&record);
    EXPECT_EQ(blocks(), 0);
}

TEST_F(FreeListTest, PurgeAllVisitsEveryList) {
    TvFreeList a, b;
    TvFreeListCreateStatic(32, 2, 0, 2, &a, 0x30077);
    TvFreeListCreateStatic(32, 2, 0, 3, &b, 0x30077);
    void* kept = TvFreeListTake(&b, 0);
    EXPECT_EQ(TvFreeListPurgeAll(), 4);
    EXPECT_EQ(blocks(), 1);
    TvFreeListGiveBack(&b, kept);
    TvFreeListDestroy(&a);
    TvFreeListDestroy(&b);
}

struct Walk {
    TvFreeList* list;
    std::vector<void*> visited;
    std::set<void*> alsoGiveBack;
};

TEST_F(FreeListTest, WalkSurvivesCallbacksThatGiveEntriesBack) {
    // Three blocks of four; every visit gives back its entry and the next
    // one, so blocks are released under the walk and half the entries are
    // gone before they are reached.
    TvFreeList* list = TvFreeListCreate(24, 4, 0, 0x30077);
    std::vector<void*> e;
    for (int i = 0; i < 10; ++i)
        e.push_back(TvFreeListTake(list, 0x30077));
    Walk walk{list, {}, {}};
    for (int i = 0; i + 1 < 10; i += 2)
        walk.alsoGiveBack.insert(e[i]);
    auto visit = [](void* entry, void* user) {
        auto* w = static_cast<Walk*>(user);
        w->visited.push_back(entry);
        bool pairs = w->alsoGiveBack.count(entry) != 0;
        TvFreeListGiveBack(w->list, entry);
        if (pairs) TvFreeListGiveBack(w->list, static_cast<TvUInt8*>(entry) + w->list->entrySize);
    };
    EXPECT_EQ(TvFreeListForAllUsed(list, visit, &walk), list);
    EXPECT_EQ(walk.visited, (std::vector<void*>{e[0], e[2], e[4], e[6], e[8]}));
    TvFreeListDestroy(list);
    EXPECT_EQ(blocks(), 0);
}

// Thousands of blocks: every give-back finds its own block, an address
// between or beyond the blocks finds none, and each block goes with its
// last entry, down to nothing (TearDown checks that the memory behind the
// blocks' address index went too).
TEST_F(FreeListTest, ManyBlocksGiveBackInAnyOrder) {
    struct Case {
        TvInt32 size, perBlock, entries;
    };
    for (const Case& c : {Case{8, 1, 20000}, Case{40, 3, 3000}, Case{64, 128, 8 * 128}}) {
        SCOPED_TRACE(testing::Message() << c.size << " x " << c.perBlock);
        TvFreeList* list = TvFreeListCreate(c.size, c.perBlock, 0, 0x30077);
        ASSERT_NE(list, nullptr);
        const long afterCreate = blocks();
        std::vector<TvUInt8*> e;
        for (TvInt32 i = 0; i < c.entries; ++i)
            e.push_back(static_cast<TvUInt8*>(TvFreeListTake(list, 0x30077)));
        ASSERT_EQ(std::set<TvUInt8*>(e.begin(), e.end()).size(), e.size());
        // Plus, with many blocks, the grown index.
        const long made = blocks() - afterCreate + 1;
        EXPECT_GE(made, (c.entries + c.perBlock - 1) / c.perBlock);
        EXPECT_LE(made, (c.entries + c.perBlock - 1) / c.perBlock + 1);
        int onStack = 0;
        for (void* foreign : {static_cast<void*>(&onStack), static_cast<void*>(e[0] - 1),
                              static_cast<void*>(e.back() + list->entrySize * c.perBlock)})
            EXPECT_EQ(TvFreeListGiveBack(list, foreign), nullptr);
        // A fixed shuffle.
        unsigned x = 7;
        for (size_t i = e.size() - 1; i > 0; --i) {
            x = x * 1664525u + 1013904223u;
            std::swap(e[i], e[(x >> 8) % (i + 1)]);
        }
        for (TvUInt8* entry : e)
            ASSERT_EQ(TvFreeListGiveBack(list, entry), list);
        EXPECT_EQ(blocks(), afterCreate - 1) << "every block went with its last entry";
        TvFreeListDestroy(list);
    }
}

// Blocks of several lists come and go side by side in memory while entries
// are taken and given back at random: every give-back finds its own block
// (never a neighbour that shares its address region, never one released
// before), no entry is handed out twice, and a list refuses the entries of
// the others.
TEST_F(FreeListTest, ChurnOverNeighbouringBlocksOfSeveralLists) {
    struct Shape {
        TvInt32 size, perBlock;
    };
    // Areas from far below a block's header to far above it, so that the
    // blocks of one list share address regions in some shapes and not in
    // others.
    for (const Shape& s :
         {Shape{8, 1}, Shape{40, 3}, Shape{200, 3}, Shape{48, 10}, Shape{64, 128}}) {
        SCOPED_TRACE(testing::Message() << s.size << " x " << s.perBlock);
        constexpr int kLists = 3;
        TvFreeList* lists[kLists];
        std::vector<TvUInt8*> live[kLists];
        for (TvFreeList*& list : lists)
            ASSERT_NE(list = TvFreeListCreate(s.size, s.perBlock, 0, 0x30077), nullptr);
        const size_t target = 4 * (size_t)s.perBlock + 3; // about four blocks each
        std::set<TvUInt8*> handedOut;
        unsigned x = 99;
        auto next = [&x](size_t n) {
            x = x * 1664525u + 1013904223u;
            return (x >> 8) % n;
        };
        // Each list first grows alone, so that its blocks lie next to each
        // other; then all three churn, so that memory one list released goes
        // to another.
        const int fill = kLists * (int)target;
        for (int step = 0; step < fill + 24000; ++step) {
            const size_t k = step < fill ? (size_t)step / target : next(kLists);
            std::vector<TvUInt8*>& mine = live[k];
            const bool take =
                step < fill || mine.empty() || next(100) < (mine.size() < target ? 60u : 40u);
            if (take) {
                auto* entry = static_cast<TvUInt8*>(TvFreeListTake(lists[k], 0x30077));
                ASSERT_NE(entry, nullptr);
                ASSERT_EQ(reinterpret_cast<uintptr_t>(entry) % tvPLUGINALIGN, 0u);
                ASSERT_TRUE(handedOut.insert(entry).second) << "handed out twice at step " << step;
                mine.push_back(entry);
            } else {
                const size_t i = next(mine.size());
                TvUInt8* entry = mine[i];
                for (size_t other = 1; other < kLists; ++other)
                    ASSERT_EQ(TvFreeListGiveBack(lists[(k + other) % kLists], entry), nullptr);
                ASSERT_EQ(TvFreeListGiveBack(lists[k], entry), lists[k]) << "step " << step;
                handedOut.erase(entry);
                mine[i] = mine.back();
                mine.pop_back();
            }
        }
        for (int k = 0; k < kLists; ++k) {
            for (TvUInt8* entry : live[k])
                ASSERT_EQ(TvFreeListGiveBack(lists[k], entry), lists[k]);
            EXPECT_TRUE(TvLinkListEmpty(&lists[k]->blocks))
                << "each block went with its last entry";
            TvFreeListDestroy(lists[k]);
        }
        EXPECT_EQ(blocks(), 0);
    }
}

// Memory handed out in address order and never twice, poisoned when freed
// (under the address sanitizer), so that blocks made one after the other
// lie side by side and any read of a released block is reported.
struct NeverReused {
    static constexpr size_t kBytes = size_t{4} << 20;
    alignas(64) static inline unsigned char arena[kBytes];
    static inline size_t used = 0;

    static void* Allocate(size_t size, TvUInt32) {
        const size_t bytes = (16 + size + 15) / 16 * 16;
        if (kBytes - used < bytes) return nullptr;
        unsigned char* p = arena + used;
        used += bytes;
        std::memcpy(p, &size, sizeof size);
        return p + 16;
    }
    static void Free(void* block) {
        if (!block) return;
        size_t size;
        std::memcpy(&size, static_cast<unsigned char*>(block) - 16, sizeof size);
        ASAN_POISON_MEMORY_REGION(block, size);
    }
    static void* Reallocate(void* block, size_t size, TvUInt32 hint) {
        void* p = Allocate(size, hint);
        if (p && block) {
            size_t old;
            std::memcpy(&old, static_cast<unsigned char*>(block) - 16, sizeof old);
            std::memcpy(p, block, std::min(old, size));
            Free(block);
        }
        return p;
    }
    static void* AllocateCleared(size_t count, size_t size, TvUInt32 hint) {
        void* p = Allocate(count * size, hint);
        if (p) std::memset(p, 0, count * size);
        return p;
    }
    static constexpr TvMemoryFuncs funcs = {Allocate, Free, Reallocate, AllocateCleared};
};

// Neighbouring blocks of one list share address regions; when one of them
// goes, giving back any address of its old entries finds nothing and never
// reads the released block, while both neighbours still take their own
// entries back.
TEST(FreeListReleaseTest, ARemovedNeighbourIsNeverConsultedAgain) {
    struct Shape {
        TvInt32 size, perBlock;
    };
    for (const Shape& s : {Shape{64, 128}, Shape{200, 3}, Shape{48, 10}, Shape{8, 1}}) {
        SCOPED_TRACE(testing::Message() << s.size << " x " << s.perBlock);
        NeverReused::used = 0;
        ASSERT_TRUE(TvEngineInit(&NeverReused::funcs, 0, 0));
        TvFreeList* list = TvFreeListCreate(s.size, s.perBlock, 0, 0x30077);
        ASSERT_NE(list, nullptr);
        std::vector<TvUInt8*> e;
        for (TvInt32 i = 0; i < 3 * s.perBlock; ++i)
            e.push_back(static_cast<TvUInt8*>(TvFreeListTake(list, 0x30077)));
        const auto first = e.begin(), second = first + s.perBlock, third = second + s.perBlock;
        for (auto it = second; it != third; ++it)
            ASSERT_EQ(TvFreeListGiveBack(list, *it), list);
        // The middle block is gone: each of its old entries, and a byte
        // inside each, belongs to no block of the list now.
        for (auto it = second; it != third; ++it)
            for (TvUInt8* stale : {*it, *it + list->entrySize - 1})
                ASSERT_EQ(TvFreeListGiveBack(list, stale), nullptr);
        for (auto it = first; it != second; ++it)
            ASSERT_EQ(TvFreeListGiveBack(list, *it), list);
        for (auto it = third; it != e.end(); ++it)
            ASSERT_EQ(TvFreeListGiveBack(list, *it), list);
        EXPECT_TRUE(TvLinkListEmpty(&list->blocks));
        TvFreeListDestroy(list);
        EXPECT_TRUE(TvEngineTerm());
        ASAN_UNPOISON_MEMORY_REGION(NeverReused::arena, NeverReused::kBytes);
    }
}

// A block that regains room hands out what came back before a new block
// is made, lowest entry first; an entry given back twice comes back once.
TEST_F(FreeListTest, RoomGivenBackIsUsedBeforeANewBlock) {
    TvFreeList* list = TvFreeListCreate(16, 4, 0, 0x30077);
    std::vector<void*> e;
    for (int i = 0; i < 12; ++i)
        e.push_back(TvFreeListTake(list, 0x30077));
    const long full = blocks();
    EXPECT_EQ(TvFreeListGiveBack(list, e[6]), list);
    EXPECT_EQ(TvFreeListGiveBack(list, e[6]), list);
    EXPECT_EQ(TvFreeListGiveBack(list, e[5]), list);
    EXPECT_EQ(TvFreeListTake(list, 0x30077), e[5]);
    EXPECT_EQ(TvFreeListTake(list, 0x30077), e[6]);
    EXPECT_EQ(blocks(), full);
    EXPECT_NE(TvFreeListTake(list, 0x30077), nullptr);
    EXPECT_EQ(blocks(), full + 1);
    TvFreeListDestroy(list);
}

// Of blocks that regain room, the one that regained it last is used first,
// then the one before it; room returning to a block that already had some
// changes nothing in that order; a block that regains room and empties at
// once is gone and is not used again.
TEST_F(FreeListTest, TheBlockThatLastRegainedRoomIsUsedFirst) {
    TvFreeList* list = TvFreeListCreate(16, 4, 0, 0x30077);
    std::vector<void*> e; // blocks of four: e[0..3], e[4..7], e[8..11]
    for (int i = 0; i < 12; ++i)
        e.push_back(TvFreeListTake(list, 0x30077));
    const long full = blocks();
    for (int i : {1, 9, 2})
        ASSERT_EQ(TvFreeListGiveBack(list, e[i]), list);
    for (int i : {9, 1, 2})
        EXPECT_EQ(TvFreeListTake(list, 0x30077), e[i]);
    for (int i : {4, 5, 6, 7})
        ASSERT_EQ(TvFreeListGiveBack(list, e[i]), list);
    EXPECT_EQ(blocks(), full - 1);
    TestMemory::hints.clear();
    EXPECT_NE(TvFreeListTake(list, 0x30077), nullptr);
    EXPECT_EQ(TestMemory::hints.size(), 1u) << "every block left is full: a new one is made";
    TvFreeListDestroy(list);
}

TEST_F(FreeListTest, CreationFailsCleanly) {
    struct Case {
        const char* what;
        TvInt32 size, count, align;
        long failAt; // 0: none
    };
    const Case cases[] = {
        {"zero entry size", 0, 4, 0, 0},
        {"zero entries per block", 16, 0, 0, 0},
        {"negative alignment", 16, 4, -8, 0},
        {"no memory for the first block", 16, 4, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        long before = TestMemory::live;
        TestMemory::FailAt(c.failAt);
        EXPECT_EQ(TvFreeListCreate(c.size, c.count, c.align, 0x30077), nullptr);
        TestMemory::FailAt(0);
        EXPECT_EQ(TestMemory::live, before);
    }
}

TEST_F(FreeListTest, TakeFailsWhenANewBlockCannotBeMade) {
    TvFreeList* list = TvFreeListCreate(16, 1, 0, 0x30077);
    ASSERT_NE(TvFreeListTake(list, 0), nullptr);
    TestMemory::FailAt(1);
    EXPECT_EQ(TvFreeListTake(list, 0), nullptr);
    TestMemory::FailAt(0);
    EXPECT_NE(TvFreeListTake(list, 0), nullptr);
    TvFreeListDestroy(list);
}

TEST_F(FreeListTest, TermDestroysListsLeftBehind) {
    TvFreeList* list = TvFreeListCreate(16, 4, 0, 0x30077);
    for (int i = 0; i < 9; ++i)
        TvFreeListTake(list, 0);
    // TearDown checks that Term leaves no block behind.
}

class PlainAllocationTest : public FreeListTest {
    TvUInt32 flags() const override { return tvENGINEINITPLAINALLOC; }
};

TEST_F(PlainAllocationTest, EntriesComeStraightFromTheMemoryFunctions) {
    TvFreeList* list = TvFreeListCreate(40, 16, 0, 0x30077);
    ASSERT_NE(list, nullptr);
    const long empty = blocks();
    EXPECT_TRUE(TvLinkListEmpty(&list->blocks)) << "no block is preallocated";
    void* a = TvFreeListTake(list, 0x30077);
    void* b = TvFreeListTake(list, 0x30077);
    EXPECT_EQ(blocks(), empty + 2);
    TvFreeListGiveBack(list, a);
    TvFreeListGiveBack(list, b);
    EXPECT_EQ(blocks(), empty);
    TvFreeListDestroy(list);
}

} // namespace
