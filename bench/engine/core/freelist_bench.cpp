// Free-list take/give back against malloc/free of the same entry size, in the
// pattern objects see: a working set of live entries with churn at random
// positions, 64-byte entries, 128 per block. Items per second = take +
// give-back pairs.
#include "engine/core/engine.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

namespace {

constexpr int kEntrySize = 64;
constexpr int kPerBlock = 128;

// A fixed pseudo-random order of slots to recycle, the same for both sides.
std::vector<int> Order(int live) {
    std::vector<int> o(4096);
    unsigned x = 12345;
    for (int& v : o) {
        x = x * 1664525u + 1013904223u;
        v = (int)((x >> 8) % (unsigned)live);
    }
    return o;
}

void FreeListTakeGive(benchmark::State& state) {
    TvEngineInit(nullptr, 0, 0);
    TvFreeList* list = TvFreeListCreate(kEntrySize, kPerBlock, 0, tvHINTOBJECT);
    std::vector<void*> live(state.range(0));
    for (void*& p : live)
        p = TvFreeListTake(list, tvHINTOBJECT);
    const std::vector<int> order = Order((int)live.size());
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
    std::vector<void*> live(state.range(0));
    for (void*& p : live)
        p = std::malloc(kEntrySize);
    const std::vector<int> order = Order((int)live.size());
    size_t i = 0;
    for (auto _ : state) {
        int slot = order[i++ & 4095];
        std::free(live[slot]);
        live[slot] = std::malloc(kEntrySize);
        benchmark::DoNotOptimize(live[slot]);
    }
    state.SetItemsProcessed(state.iterations());
    for (void* p : live)
        std::free(p);
}

// Live entries: one block's worth, and eight blocks (taking and giving back
// must cost the same however many blocks the list has).
BENCHMARK(FreeListTakeGive)->Arg(kPerBlock)->Arg(8 * kPerBlock);
BENCHMARK(MallocFree)->Arg(kPerBlock)->Arg(8 * kPerBlock);

} // namespace

BENCHMARK_MAIN();
