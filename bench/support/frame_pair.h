// Frame times of two renderers measured side by side on a shared, busy
// machine. The two draw alternate blocks of frames, so load from other
// processes falls on both alike; the fastest block of each side is its
// frame time (other processes only ever add time), and the median of the
// per-round ratios is reported beside it. Processor time of the whole
// process (the rasteriser's threads included) is summed per side as a
// second, load-independent measure of the work each frame costs.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

namespace benchpair {

struct Side {
    double bestMs = 0;  // fastest block's mean frame time
    double cpuMs = 0;   // processor time of the process per frame, all threads
    double totalMs = 0; // wall time per frame over every block
};

struct Result {
    Side a, b;
    double bestRatio = 0;   // a.bestMs / b.bestMs
    double medianRatio = 0; // median over rounds of (a's block / b's block)
    double cpuRatio = 0;    // a.cpuMs / b.cpuMs
};

inline double ProcessCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
}

inline double NowMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Runs one round per benchmark iteration: `perBlock` frames of `a`, then
// `perBlock` frames of `b` (the order swaps every round so neither side
// always follows the other). `finish` runs at the end of each block, inside
// its time, and must wait until the block's frames are drawn, so that no
// side's queued work is paid by the other.
template <class A, class B, class F>
Result Alternate(benchmark::State& state, int perBlock, A&& a, B&& b, F&& finish) {
    struct Acc {
        double best = 1e300, wall = 0, cpu = 0;
        long frames = 0;
    } accA, accB;
    std::vector<double> ratios;
    auto block = [&](auto& draw, Acc& acc) {
        const double w0 = NowMs(), c0 = ProcessCpuMs();
        for (int i = 0; i < perBlock; ++i)
            draw();
        finish();
        const double wall = NowMs() - w0, cpu = ProcessCpuMs() - c0;
        acc.best = std::min(acc.best, wall / perBlock);
        acc.wall += wall;
        acc.cpu += cpu;
        acc.frames += perBlock;
        return wall;
    };
    bool aFirst = true;
    for (auto _ : state) {
        double wa, wb;
        if (aFirst) {
            wa = block(a, accA);
            wb = block(b, accB);
        } else {
            wb = block(b, accB);
            wa = block(a, accA);
        }
        aFirst = !aFirst;
        ratios.push_back(wa / wb);
    }
    Result r;
    if (ratios.empty()) return r;
    auto side = [](const Acc& acc) {
        Side s;
        s.bestMs = acc.best;
        s.cpuMs = acc.cpu / double(acc.frames);
        s.totalMs = acc.wall / double(acc.frames);
        return s;
    };
    r.a = side(accA);
    r.b = side(accB);
    std::nth_element(ratios.begin(), ratios.begin() + long(ratios.size() / 2), ratios.end());
    r.medianRatio = ratios[ratios.size() / 2];
    r.bestRatio = r.a.bestMs / r.b.bestMs;
    r.cpuRatio = r.a.cpuMs / r.b.cpuMs;
    return r;
}

// Puts a result on the benchmark's counters, `a` and `b` naming the sides.
inline void Report(benchmark::State& state, const Result& r, const char* a, const char* b) {
    const std::string an(a), bn(b);
    state.counters[an + " ms"] = r.a.bestMs;
    state.counters[bn + " ms"] = r.b.bestMs;
    state.counters[an + "/" + bn] = r.bestRatio;
    state.counters[an + "/" + bn + " median"] = r.medianRatio;
    state.counters[an + " cpu ms"] = r.a.cpuMs;
    state.counters[bn + " cpu ms"] = r.b.cpuMs;
    state.counters[an + "/" + bn + " cpu"] = r.cpuRatio;
}

} // namespace benchpair
