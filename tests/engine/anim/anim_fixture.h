// An engine session with the animation and hierarchy plugins attached, and a
// builder that lays out standard-scheme keys in playing order.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/anim/anim.h"
#include "tests/support/data_fixture.h"

namespace animtest {

class AnimTest : public ::testing::Test {
  protected:
    tvtest::EngineSession engine{{TvAnimPluginAttach, TvHierarchyPluginAttach}};
    void SetUp() override { ASSERT_TRUE(engine.ok()); }
};

struct Key {
    float time;
    TvQuat rotation;
    TvVec3 translation;
};

inline TvQuat Identity() {
    return TvQuat{0, 0, 0, 1};
}
// Rotation by `degrees` about the z axis.
inline TvQuat AboutZ(float degrees) {
    const double half = degrees * M_PI / 360.0;
    return TvQuat{0, 0, float(std::sin(half)), float(std::cos(half))};
}

// Lays the keys of every node out in playing order: first keys, second
// keys, then always the next key of the node whose last key laid out is the
// earliest (lowest node on ties). The duration is the latest key time.
inline TvAnimation* BuildAnimation(const std::vector<std::vector<Key>>& nodes) {
    const int n = int(nodes.size());
    int total = 0;
    float duration = 0;
    for (const auto& keys : nodes) {
        total += int(keys.size());
        duration = std::max(duration, keys.back().time);
    }
    TvAnimation* animation = TvAnimationCreate(tvSTDKEYSCHEME, total, 0, duration);
    if (!animation) return nullptr;
    auto* out = static_cast<TvStdKey*>(animation->keys);
    std::vector<int> taken(n, 0);
    std::vector<TvStdKey*> last(n, nullptr);
    int written = 0;
    auto take = [&](int node) {
        const Key& k = nodes[node][taken[node]++];
        out[written] = TvStdKey{last[node], k.time, k.rotation, k.translation};
        last[node] = &out[written++];
    };
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < n; ++i)
            take(i);
    while (written < total) {
        int best = -1;
        for (int i = 0; i < n; ++i) {
            if (taken[i] < int(nodes[i].size()) && (best < 0 || last[i]->time < last[best]->time))
                best = i;
        }
        take(best);
    }
    return animation;
}

inline TvStdInterpFrame* StdFrame(TvInterpolator* interpolator, int node) {
    return static_cast<TvStdInterpFrame*>(TvInterpolatorGetFrame(interpolator, node));
}

inline void ExpectMatrixNear(const TvMatrix& actual, const TvMatrix& expected,
                             float tolerance = 1e-5f) {
    const float* a = &actual.right.x;
    const float* e = &expected.right.x;
    for (int i : {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14})
        EXPECT_NEAR(a[i], e[i], tolerance) << "element " << i;
}

// Row-vector matrix with rows right, up, at, pos.
inline TvMatrix MakeMatrix(TvVec3 right, TvVec3 up, TvVec3 at, TvVec3 pos) {
    TvMatrix m{};
    m.right = right;
    m.up = up;
    m.at = at;
    m.pos = pos;
    return m;
}

} // namespace animtest
