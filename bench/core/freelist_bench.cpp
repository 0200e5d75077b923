// Free-list take/give back against malloc/free of the same entry size, in the
// pattern objects see: a working set of live entries with churn at random
// positions. Items per second = take + give-back pairs.
#include "engine/core/engine.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

namespace {

constexpr int kLive = 1024;
constexpr int kEntrySize = 64;

// A fixed pseudo-random order of slots to recycle, the same for both sides.
const std::vector<int>& Order() {
    static std::vector<int> order = [] {
        std::vector<int> o(4096);
        unsigned x = 12345;
        for (int& v : o) {
            x = x * 1664525u + 1013904223u;
            v = (int)((x >> 8) % kLive);
        }
        return o;
    }();
    return order;
}

void FreeListTakeGive(benchmark::State& state) {
    TvEngineInit(nullptr, 0, 0);
    TvFreeList* list = TvFreeListCreate(kEntrySize, 128, 0, tvHINTOBJECT);
    std::vector<void*> live(kLive);
    for (void*& p : live) p = TvFreeListTake(list, tvHINTOBJECT);
    const std::vector<int>& order = Order();
    size_t i = 0;
    for (auto _ : state) {
        int slot = order[i++ & 4095];
        TvFreeListGiveBack(list, live[slot]);
        live[slot] = TvFreeListTake(list, tvHINTOBJECT);
        benchmark::DoNotOptimize(live[slot]);
    }
    state.SetItemsProcessed(state.iterations());
    TvFreeListDestroy(list);
    TvEngineTerm();
}

void MallocFree(benchmark::State& state) {
    std::vector<void*> live(kLive);
    for (void*& p : live) p = std::malloc(kEntrySize);
    const std::vector<int>& order = Order();
    size_t i = 0;
    for (auto _ : state) {
        int slot = order[i++ & 4095];
        std::free(live[slot]);
        live[slot] = std::malloc(kEntrySize);
        benchmark::DoNotOptimize(live[slot]);
    }
    state.SetItemsProcessed(state.iterations());
    for (void* p : live) std::free(p);
}

BENCHMARK(FreeListTakeGive);
BENCHMARK(MallocFree);

} // namespace

BENCHMARK_MAIN();
