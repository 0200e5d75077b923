// Animation figures: one interpolator step plus the node matrices of a
// 30-bone hierarchy, as the game does per frame per character.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/anim/anim.h"
#include "engine/core/engine.h"
#include "tools/headless/headless_engine.h"

namespace {

constexpr int kBones = 30;
constexpr int kKeysPerNode = 31; // 30 keys a second over one second

// Every node samples the same clock, so key k of all nodes comes before key
// k + 1 of any: the array order is round by round.
TvAnimation* MakeWalk() {
    TvAnimation* animation = TvAnimationCreate(tvSTDKEYSCHEME, kBones * kKeysPerNode, 0, 1.0f);
    auto* keys = static_cast<TvStdKey*>(animation->keys);
    for (int k = 0; k < kKeysPerNode; ++k) {
        const float t = float(k) / float(kKeysPerNode - 1);
        for (int n = 0; n < kBones; ++n) {
            const float angle = 0.5f * std::sin(6.2831853f * t + float(n));
            TvStdKey& key = keys[k * kBones + n];
            key.predecessor = k ? &keys[(k - 1) * kBones + n] : nullptr;
            key.time = t;
            key.rotation = {std::sin(angle / 2), 0, 0, std::cos(angle / 2)};
            key.translation = {0, 1, 0};
        }
    }
    return animation;
}

// Pelvis 0 with a spine 1..9, two arms 10..14 and 15..19 hanging from
// node 9, and two legs 20..24 and 25..29 hanging from the pelvis.
std::vector<TvInt32> SkeletonFlags() {
    std::vector<TvInt32> flags(kBones, 0);
    flags[1] = tvNODEPUSH;  // the legs come back to the pelvis
    flags[10] = tvNODEPUSH; // the second arm comes back to node 9
    flags[14] = tvNODEPOP;
    flags[19] = tvNODEPOP;
    flags[20] = tvNODEPUSH;
    flags[24] = tvNODEPOP;
    flags[29] = tvNODEPOP;
    return flags;
}

void BM_HierarchyUpdate(benchmark::State& state) {
    tvtools::HeadlessEngine engine{TvAnimPluginAttach, TvHierarchyPluginAttach};
    TvAnimation* walk = MakeWalk();
    const std::vector<TvInt32> flags = SkeletonFlags();
    TvHierarchy* h = TvHierarchyCreate(kBones, flags.data(), nullptr, 0, sizeof(TvStdInterpFrame));
    TvInterpolatorStart(h->interpolator, walk);
    for (auto _ : state) {
        TvInterpolatorAdvance(h->interpolator, 1.0f / 60.0f);
        TvHierarchyComputeMatrices(h);
        benchmark::DoNotOptimize(h->matrices[kBones - 1].pos.x);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["updates/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    TvHierarchyDestroy(h);
    TvAnimationDestroy(walk);
}
BENCHMARK(BM_HierarchyUpdate);

void BM_InterpolatorAdvanceOnly(benchmark::State& state) {
    tvtools::HeadlessEngine engine{TvAnimPluginAttach, TvHierarchyPluginAttach};
    TvAnimation* walk = MakeWalk();
    TvInterpolator* interpolator = TvInterpolatorCreate(kBones, sizeof(TvStdInterpFrame));
    TvInterpolatorStart(interpolator, walk);
    for (auto _ : state) {
        TvInterpolatorAdvance(interpolator, 1.0f / 60.0f);
        benchmark::DoNotOptimize(interpolator->currentTime);
    }
    state.counters["updates/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    TvInterpolatorDestroy(interpolator);
    TvAnimationDestroy(walk);
}
BENCHMARK(BM_InterpolatorAdvanceOnly);

} // namespace

BENCHMARK_MAIN();
