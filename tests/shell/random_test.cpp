// The random-number plugin against the same sequence written as a plain
// recurrence over a flat array.
#include <vector>

#include "shell/random.h"
#include "tests/support/data_fixture.h"

namespace {

// Seed words in the order the generator overwrites them (from the fourth
// word round to the third), after which every value is the sum of the ones
// 31 and 3 places before it.
std::vector<uint32_t> Expected(int draws) {
    uint32_t table[31];
    table[0] = 0x9a319039u;
    for (int i = 1; i < 31; ++i)
        table[i] = table[i - 1] * 1103515245u + 12345u;
    std::vector<uint32_t> u;
    for (int i = 0; i < 31; ++i)
        u.push_back(table[(3 + i) % 31]);
    while (int(u.size()) < 31 + 310 + draws) {
        size_t n = u.size();
        u.push_back(u[n - 31] + u[n - 3]);
    }
    std::vector<uint32_t> out;
    for (int k = 0; k < draws; ++k)
        out.push_back(u[31 + 310 + k] >> 1);
    return out;
}

TEST(RandomTest, FirstDrawsFollowTheSequence) {
    std::vector<uint32_t> expected = Expected(100);
    for (int run = 0; run < 2; ++run) { // every engine start reseeds
        tvtest::EngineSession engine{{TvRandomPluginAttach}};
        ASSERT_TRUE(engine.ok());
        for (int k = 0; k < 100; ++k) {
            uint32_t r = TvRandomNext();
            EXPECT_LE(r, 2147483647u);
            ASSERT_EQ(r, expected[k]) << "draw " << k << ", run " << run;
        }
    }
}

// A later engine run without the plugin: draws answer 0 and leave alone the
// plugin data that now sits where the generator's was.
TEST(RandomTest, RunWithoutThePluginDrawsNothing) {
    {
        tvtest::EngineSession engine{{TvRandomPluginAttach}};
        ASSERT_TRUE(engine.ok());
        EXPECT_NE(TvRandomNext(), 0u);
    }
    static TvInt32 offset = -1;
    constexpr size_t kWords = 8;
    tvtest::EngineSession engine{{[] {
        offset = TvEngineRegisterPlugin(
            TvInt32(kWords * sizeof(uint32_t)), 0x7e58,
            [](void* e, TvInt32 at, TvInt32) -> void* {
                for (size_t i = 0; i < kWords; ++i)
                    TvPluginData<uint32_t>(e, at)[i] = 0x5a5a5a5au;
                return e;
            },
            nullptr);
        return TvBool(offset >= 0);
    }}};
    ASSERT_TRUE(engine.ok());
    for (int k = 0; k < 40; ++k)
        EXPECT_EQ(TvRandomNext(), 0u);
    for (size_t i = 0; i < kWords; ++i)
        EXPECT_EQ(TvPluginData<uint32_t>(TvEngineInstance, offset)[i], 0x5a5a5a5au) << i;
}

} // namespace
