// Growable arrays: growth by a quarter, removal, and failures that keep the
// array intact.
#include "engine/core/engine.h"
#include "tests/support/test_memory.h"

#include <gtest/gtest.h>

using tvtest::TestMemory;

namespace {

// Each test starts from fresh allocator counters and an initialised engine. TearDown terminates
// the engine and then requires the counting allocator to report no live blocks, so any test that
// leaks fails there.
class ArrayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TestMemory::Reset();
        ASSERT_TRUE(TvEngineInit(&TestMemory::funcs, 0, 0));
    }
    void TearDown() override {
        TvEngineTerm();
        EXPECT_EQ(TestMemory::live, 0);
    }
};

TEST_F(ArrayTest, GrowsByAQuarterAndKeepsItsElements) {
    TvArray* a = TvArrayCreate(sizeof(TvInt32), 0x1b7);
    ASSERT_NE(a, nullptr);
    // A new array starts with room for 20 elements.
    EXPECT_EQ(a->capacity, 20);
    for (TvInt32 i = 0; i < 26; ++i) {
        auto* slot = static_cast<TvInt32*>(TvArrayAppend(a, 0x1b7));
        ASSERT_NE(slot, nullptr);
        *slot = i * 10;
    }
    EXPECT_EQ(TvArrayCount(a), 26);
    // Each growth adds a quarter, rounded down: the 21st append raises 20 to 20 + 5 = 25, and the
    // 26th raises 25 to 25 + 6 = 31.
    EXPECT_EQ(a->capacity, 31) << "20, then 25, then 31";
    for (TvInt32 i = 0; i < 26; ++i)
        EXPECT_EQ(*static_cast<TvInt32*>(TvArrayElement(a, i)), i * 10);

    // Removal shifts the later elements down by one, so index 3 now holds the old fourth value 40,
    // and the last index, 24, holds 250.
    EXPECT_TRUE(TvArrayRemove(a, 3));
    EXPECT_EQ(TvArrayCount(a), 25);
    EXPECT_EQ(*static_cast<TvInt32*>(TvArrayElement(a, 3)), 40);
    EXPECT_EQ(*static_cast<TvInt32*>(TvArrayElement(a, 24)), 250);
    EXPECT_TRUE(TvArrayRemove(a, 24));
    // After two removals 24 elements remain, so 24 is one past the end and is rejected like -1.
    for (TvInt32 bad : {-1, 24, 1000})
        EXPECT_FALSE(TvArrayRemove(a, bad)) << bad;
    EXPECT_EQ(TvArrayCount(a), 24);
    EXPECT_TRUE(TvArrayDestroy(a));
}

TEST_F(ArrayTest, FailedGrowthLeavesTheArrayAsItWas) {
    TvArray* a = TvArrayCreate(8, 0x1b7);
    for (int i = 0; i < 20; ++i)
        *static_cast<double*>(TvArrayAppend(a, 0x1b7)) = i;
    // The array is full at 20, so the next append has to grow it, and that allocation is made to
    // fail.
    TestMemory::FailAt(1);
    EXPECT_EQ(TvArrayAppend(a, 0x1b7), nullptr);
    EXPECT_EQ(TvArrayCount(a), 20);
    EXPECT_EQ(*static_cast<double*>(TvArrayElement(a, 19)), 19.0);
    EXPECT_NE(TvArrayAppend(a, 0x1b7), nullptr);
    TvArrayDestroy(a);

    // Failing either the first or the second allocation of a create returns null, and TearDown's
    // live count shows the first block is not kept.
    for (long k : {1, 2}) {
        TestMemory::FailAt(k);
        EXPECT_EQ(TvArrayCreate(8, 0x1b7), nullptr) << "allocation " << k;
    }
}

} // namespace
