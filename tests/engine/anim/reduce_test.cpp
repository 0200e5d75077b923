// Key reduction: which keys go, that the result keeps the key order and
// plays close to the original, that it survives a save and load, and that
// the input is never touched.
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/core/stream.h"
#include "shell/filesystem.h"
#include "tests/engine/anim/anim_fixture.h"

namespace {

using animtest::AboutZ;
using animtest::BuildAnimation;
using animtest::Identity;
using animtest::Key;

class ReduceTest : public animtest::AnimTest {
  protected:
    void SetUp() override {
        AnimTest::SetUp();
        ASSERT_TRUE(TvFsManagerOpen(-1));
        ASSERT_TRUE(TvFsMount());
    }
    void TearDown() override {
        for (TvAnimation* a : owned_)
            TvAnimationDestroy(a);
        TvFsManagerClose();
    }
    TvAnimation* Own(TvAnimation* a) {
        if (a) owned_.push_back(a);
        return a;
    }

  private:
    std::vector<TvAnimation*> owned_;
};

// Per node, the keys of an animation in chain order, found by following
// predecessors, after checking the key order every played animation keeps.
std::vector<std::vector<TvStdKey>> NodeKeys(const TvAnimation* a, int n) {
    const auto* keys = static_cast<const TvStdKey*>(a->keys);
    std::vector<int> nodeOf(a->keyCount, -1);
    std::vector<std::vector<TvStdKey>> out(n);
    float lastPredecessorTime = 0;
    for (int i = 0; i < a->keyCount; ++i) {
        const TvStdKey& k = keys[i];
        if (i < n) {
            EXPECT_EQ(k.predecessor, nullptr) << i;
            nodeOf[i] = i;
        } else {
            const int p = int(k.predecessor - keys);
            EXPECT_TRUE(k.predecessor && p >= 0 && p < i) << i;
            if (!(k.predecessor && p >= 0 && p < i)) return {};
            if (i < 2 * n) {
                EXPECT_EQ(p, i - n);
            }
            EXPECT_GE(k.predecessor->time, lastPredecessorTime) << "key order at " << i;
            lastPredecessorTime = k.predecessor->time;
            nodeOf[i] = nodeOf[p];
            // The predecessor must be the node's latest key so far.
            EXPECT_EQ(std::memcmp(&out[nodeOf[i]].back().time, &k.predecessor->time, 32), 0) << i;
        }
        out[nodeOf[i]].push_back(k);
    }
    return out;
}

std::vector<float> TimesOf(const std::vector<TvStdKey>& keys) {
    std::vector<float> t;
    for (const auto& k : keys)
        t.push_back(k.time);
    return t;
}

std::vector<TvUInt8> Snapshot(const TvAnimation* a) {
    const auto* p = static_cast<const TvUInt8*>(a->keys);
    return std::vector<TvUInt8>(p, p + size_t(a->keyCount) * sizeof(TvStdKey));
}

// Plays both animations side by side and answers the largest translation
// difference of any node's local frame.
float LargestPlaybackGap(TvAnimation* a, TvAnimation* b, int n) {
    TvInterpolator* ia = TvInterpolatorCreate(n, sizeof(TvStdInterpFrame));
    TvInterpolator* ib = TvInterpolatorCreate(n, sizeof(TvStdInterpFrame));
    EXPECT_TRUE(TvInterpolatorStart(ia, a) && TvInterpolatorStart(ib, b));
    float gap = 0;
    for (int step = 0; step < 97; ++step) {
        for (int i = 0; i < n; ++i) {
            const TvVec3 d = TvVec3Sub(animtest::StdFrame(ia, i)->translation,
                                       animtest::StdFrame(ib, i)->translation);
            gap = std::max(gap, std::sqrt(TvVec3Dot(d, d)));
        }
        TvInterpolatorAdvance(ia, a->duration / 96.5f);
        TvInterpolatorAdvance(ib, a->duration / 96.5f);
    }
    TvInterpolatorDestroy(ia);
    TvInterpolatorDestroy(ib);
    return gap;
}

Key At(float t, float x, TvQuat q = Identity()) {
    return Key{t, q, {x, 0, 0}};
}

TEST_F(ReduceTest, DuplicateRemovalTable) {
    struct Case {
        const char* what;
        std::vector<std::vector<Key>> nodes;
        float tolerance, weight;
        std::vector<std::vector<float>> keptTimes;
    };
    const TvQuat q = AboutZ(30);
    const std::vector<Case> cases = {
        {"still keys keep only their ends",
         {{At(0, 1, q), At(1, 1, q), At(2, 1, q), At(3, 1, q)}, {At(0, 5), At(0.5f, 5), At(3, 5)}},
         1e-6f,
         4,
         {{0, 3}, {0, 3}}},
        {"tolerance 0 removes nothing (comparisons are strict)",
         {{At(0, 1, q), At(1, 1, q), At(2, 1, q), At(3, 1, q)}, {At(0, 5), At(0.5f, 5), At(3, 5)}},
         0,
         4,
         {{0, 1, 2, 3}, {0, 0.5f, 3}}},
        {"only the key close to both neighbours goes",
         {{At(0, 0), At(1, 0.001f), At(2, 0.002f), At(3, 1), At(4, 1.001f)}, {At(0, 0), At(4, 0)}},
         0.01f,
         4,
         {{0, 2, 3, 4}, {0, 4}}},
        {"the outer neighbours must be close too",
         {{At(0, 0), At(1, 0.006f), At(2, 0.012f)}, {At(0, 0), At(2, 0)}},
         0.01f,
         4,
         {{0, 1, 2}, {0, 2}}},
        {"rotation counts with its weight",
         {{At(0, 0), At(1, 0, AboutZ(2)), At(2, 0, AboutZ(4))}, {At(0, 0), At(2, 0)}},
         0.1f,
         4,
         {{0, 1, 2}, {0, 2}}},
        {"negative weight ignores rotation",
         {{At(0, 0), At(1, 0, AboutZ(20)), At(2, 0, AboutZ(40))}, {At(0, 0), At(2, 0)}},
         0.01f,
         -1,
         {{0, 2}, {0, 2}}},
        {"opposite signs of the same rotation are the same rotation",
         {{At(0, 0, q), At(1, 0, TvQuat{-q.x, -q.y, -q.z, -q.w}), At(2, 0, q)},
          {At(0, 0), At(2, 0)}},
         0.01f,
         4,
         {{0, 2}, {0, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TvAnimation* in = Own(BuildAnimation(c.nodes));
        in->flags = 0x1234;
        const std::vector<TvUInt8> before = Snapshot(in);
        TvAnimation* out = Own(TvAnimationRemoveDuplicates(in, 2, c.tolerance, c.weight));
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(Snapshot(in), before) << "input untouched";
        EXPECT_EQ(out->flags, 0x1234);
        EXPECT_EQ(out->duration, in->duration);
        const auto lists = NodeKeys(out, 2);
        ASSERT_EQ(lists.size(), 2u);
        for (int n = 0; n < 2; ++n)
            EXPECT_EQ(TimesOf(lists[n]), c.keptTimes[n]) << "node " << n;
        // Kept keys carry their own values, normalised onto one hemisphere.
        for (int n = 0; n < 2; ++n) {
            for (size_t k = 0; k + 1 < lists[n].size(); ++k) {
                const TvQuat& a = lists[n][k].rotation;
                const TvQuat& b = lists[n][k + 1].rotation;
                EXPECT_GE(a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w, 0.0f);
            }
        }
    }
}

// Three nodes of a body-like chain with noisy, uneven keys: the reduced
// animation keeps the order, plays within the tolerance of the original and
// survives a save and load bit for bit.
TEST_F(ReduceTest, ReducedAnimationsPlayCloseAndRoundTrip) {
    std::vector<std::vector<Key>> nodes(3);
    for (int i = 0; i <= 40; ++i) {
        const float t = i * 0.05f;
        const float wobble = (i % 3 == 0) ? 0.002f : 0.0f;
        // Turns and walks for a second, then stands with a little jitter.
        const float moving = std::min(t, 1.0f);
        nodes[0].push_back(Key{t, AboutZ(moving * 40.0f), {moving + wobble, 0, 0}});
        if (i % 2 == 0) nodes[1].push_back(Key{t, AboutZ(std::sin(t) * 30), {0, 1, 0}});
        if (i % 5 == 0) nodes[2].push_back(Key{t, Identity(), {0, std::floor(t) * 0.5f, 0}});
    }
    TvAnimation* in = Own(BuildAnimation(nodes));
    const TvInt32 flags[3] = {tvNODEPUSH, 0, tvNODEPOP};
    const std::vector<TvUInt8> before = Snapshot(in);

    TvAnimation* dup = Own(TvAnimationRemoveDuplicates(in, 3, 0.01f, 4.0f));
    TvAnimation* opt = Own(TvAnimationOptimise(in, flags, 3, 0.1f, 0.25f, 1));
    ASSERT_NE(dup, nullptr);
    ASSERT_NE(opt, nullptr);
    EXPECT_EQ(Snapshot(in), before);
    EXPECT_LT(dup->keyCount, in->keyCount);
    EXPECT_LT(opt->keyCount, dup->keyCount);
    EXPECT_EQ(NodeKeys(dup, 3).size(), 3u);
    EXPECT_EQ(NodeKeys(opt, 3).size(), 3u);
    EXPECT_LT(LargestPlaybackGap(in, dup, 3), 0.02f);

    const struct {
        TvAnimation* animation;
        const char* path;
    } files[] = {{dup, "duplicates.anm"}, {opt, "optimised.anm"}};
    for (const auto& f : files) {
        TvStream* s = TvStreamOpen(tvSTREAMTYPEPATH, tvSTREAMACCESSWRITE, f.path);
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(TvAnimationSave(f.animation, s));
        TvStreamClose(s, nullptr);
        TvAnimation* back = Own(TvAnimationLoad(f.path));
        ASSERT_NE(back, nullptr) << f.path;
        ASSERT_EQ(back->keyCount, f.animation->keyCount);
        EXPECT_EQ(LargestPlaybackGap(f.animation, back, 3), 0.0f) << f.path;
    }
}

// Root turning about z with a child bone of length L along x: the root's
// middle key sits half a degree off the even turn, which moves the child's
// end by about L x 0.0087.
TEST_F(ReduceTest, OptimiserJudgesKeysByWhatTheyMoveAtTheEnds) {
    const TvInt32 flags[2] = {0, tvNODEPOP};
    struct Case {
        float boneLength, tolerance;
        int rootKeysKept;
    };
    const Case cases[] = {
        {1, 0.1f, 2},   // the end moves 0.009: the key goes
        {100, 0.1f, 3}, // the end moves 0.87: the key stays
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.boneLength);
        TvAnimation* in = Own(BuildAnimation({
            {{0, AboutZ(0), {0, 0, 0}}, {1, AboutZ(10.5f), {0, 0, 0}}, {2, AboutZ(20), {0, 0, 0}}},
            {{0, Identity(), {c.boneLength, 0, 0}}, {2, Identity(), {c.boneLength, 0, 0}}},
        }));
        TvAnimation* out = Own(TvAnimationOptimise(in, flags, 2, c.tolerance, 0.25f, 0));
        ASSERT_NE(out, nullptr);
        const auto lists = NodeKeys(out, 2);
        ASSERT_EQ(lists.size(), 2u);
        EXPECT_EQ(int(lists[0].size()), c.rootKeysKept);
        EXPECT_EQ(lists[1].size(), 2u);
    }
}

TEST_F(ReduceTest, OptimiserRemovesWhatInterpolationReproduces) {
    // Steady motion: every inner key is exactly the blend of its neighbours,
    // so even tolerance 0 lets them go; a bump stays. Without node flags each
    // node is judged by its own pose.
    const TvInt32 flags[2] = {0, tvNODEPOP};
    TvAnimation* in = Own(BuildAnimation({
        {At(0, 0), At(1, 1), At(2, 2), At(3, 3), At(4, 4)},
        {At(0, 1), At(1, 1), At(2, 1.5f), At(3, 1), At(4, 1)},
    }));
    for (const TvInt32* f : {flags, static_cast<const TvInt32*>(nullptr)}) {
        SCOPED_TRACE(f ? "with flags" : "without flags");
        TvAnimation* out = Own(TvAnimationOptimise(in, f, 2, 0.0f, 0.25f, 0));
        ASSERT_NE(out, nullptr);
        const auto lists = NodeKeys(out, 2);
        ASSERT_EQ(lists.size(), 2u);
        EXPECT_EQ(TimesOf(lists[0]), (std::vector<float>{0, 4}));
        EXPECT_EQ(TimesOf(lists[1]), (std::vector<float>{0, 1, 2, 3, 4}));
        TvAnimation* loose = Own(TvAnimationOptimise(in, f, 2, 0.6f, 0.25f, 0));
        EXPECT_EQ(TimesOf(NodeKeys(loose, 2)[1]), (std::vector<float>{0, 4}));
    }
}

TEST_F(ReduceTest, RefusalsAndDegenerateKeys) {
    TvAnimation* in = Own(BuildAnimation({{At(0, 0), At(1, 0), At(2, 0)}, {At(0, 0), At(2, 0)}}));
    // Fewer than two keys for every node, no nodes, another scheme.
    for (TvInt32 nodes : {3, 0, -1}) {
        EXPECT_EQ(TvAnimationRemoveDuplicates(in, nodes, 0.1f, 1), nullptr) << nodes;
        EXPECT_EQ(TvAnimationOptimise(in, nullptr, nodes, 0.1f, 1, 1), nullptr) << nodes;
    }
    TvKeyScheme other = *TvStdKeySchemeGet();
    other.typeId = 9;
    ASSERT_TRUE(TvKeySchemeRegister(&other));
    TvAnimation* foreign = Own(TvAnimationCreate(9, 4, 0, 1));
    std::memcpy(foreign->keys, in->keys, 4 * sizeof(TvStdKey));
    EXPECT_EQ(TvAnimationRemoveDuplicates(foreign, 2, 0.1f, 1), nullptr);
    EXPECT_EQ(TvAnimationOptimise(foreign, nullptr, 2, 0.1f, 1, 1), nullptr);

    // A zero rotation stays zero instead of becoming NaN, and is never
    // mistaken for a duplicate.
    TvAnimation* zero = Own(BuildAnimation({{At(0, 0), At(1, 0, TvQuat{0, 0, 0, 0}), At(2, 0)}}));
    for (TvAnimation* out : {Own(TvAnimationRemoveDuplicates(zero, 1, 1.0f, 1)),
                             Own(TvAnimationOptimise(zero, nullptr, 1, 1.0f, 1, 1))}) {
        ASSERT_NE(out, nullptr);
        const auto lists = NodeKeys(out, 1);
        ASSERT_EQ(lists.size(), 1u);
        ASSERT_EQ(lists[0].size(), 3u);
        for (const TvStdKey& k : lists[0])
            EXPECT_FALSE(std::isnan(k.rotation.w));
        EXPECT_EQ(lists[0][1].rotation.w, 0.0f);
    }
}

} // namespace
