/*
 * Routes the engine's four memory functions to the malloc family while counting calls and live
 * blocks and recording every hint. FailAt and FailFrom plan a failure relative to the count at the
 * time of the call. Reset clears both the counters and the plan.
 */
#include "tests/support/test_memory.h"

#include <cstdlib>

namespace tvtest {
namespace {
long failAt = 0;
bool failAfter = false;

// The call is counted first, then compared. With 5 calls made, FailAt(3) sets failAt to 8: calls 6
// and 7 succeed and call 8 fails. FailFrom(3) also fails every later call.
bool ShouldFail() {
    ++TestMemory::allocations;
    if (failAt == 0) return false;
    return failAfter ? TestMemory::allocations >= failAt : TestMemory::allocations == failAt;
}

void* Allocate(size_t size, TvUInt32 hint) {
    TestMemory::hints.push_back(hint);
    if (ShouldFail()) return nullptr;
    void* p = std::malloc(size ? size : 1);
    if (p) ++TestMemory::live;
    return p;
}

void Free(void* block) {
    if (block) --TestMemory::live;
    std::free(block);
}

void* Reallocate(void* block, size_t size, TvUInt32 hint) {
    TestMemory::hints.push_back(hint);
    if (ShouldFail()) return nullptr;
    void* p = std::realloc(block, size ? size : 1);
    // Resizing an existing block leaves live unchanged; only a realloc from null adds a block.
    if (p && !block) ++TestMemory::live;
    return p;
}

void* AllocateCleared(size_t count, size_t size, TvUInt32 hint) {
    TestMemory::hints.push_back(hint);
    if (ShouldFail()) return nullptr;
    void* p = std::calloc(count ? count : 1, size ? size : 1);
    if (p) ++TestMemory::live;
    return p;
}
} // namespace

const TvMemoryFuncs TestMemory::funcs = {Allocate, Free, Reallocate, AllocateCleared};
long TestMemory::allocations = 0;
long TestMemory::live = 0;
std::vector<TvUInt32> TestMemory::hints;

void TestMemory::Reset() {
    allocations = 0;
    live = 0;
    hints.clear();
    failAt = 0;
    failAfter = false;
}

void TestMemory::FailAt(long n) {
    failAt = n ? allocations + n : 0;
    failAfter = false;
}

void TestMemory::FailFrom(long n) {
    failAt = n ? allocations + n : 0;
    failAfter = true;
}

} // namespace tvtest
