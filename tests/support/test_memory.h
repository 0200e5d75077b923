// Memory functions for tests: count the blocks that are live, remember the
// hints, and fail a chosen allocation so that error paths can be walked.
//
//   tvtest::TestMemory::Reset();
//   tvtest::TestMemory::FailAt(3);        // the third allocation from now fails
//   TvEngineInit(&tvtest::TestMemory::funcs, 0, 0);
#pragma once

#include "engine/core/engine.h"

#include <cstddef>
#include <vector>

namespace tvtest {

struct TestMemory {
    static const TvMemoryFuncs funcs;
    static void Reset();                // counters to zero, no failure planned
    static void FailAt(long n);         // allocation number n (1-based, from now) fails; 0: none
    static void FailFrom(long n);       // allocation n and every later one fail
    static long allocations;            // allocation calls since Reset (failed ones included)
    static long live;                   // blocks allocated and not yet freed
    static std::vector<TvUInt32> hints; // hint of every allocation since Reset
};

} // namespace tvtest
