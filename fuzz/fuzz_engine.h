// What every fuzz target shares: one engine for the whole process, brought
// up once with every plugin that reads file data attached, the image
// readers registered and the file systems mounted in a scratch folder of its
// own (removed at exit); and the registry the regression test walks.
//
// A target is one source file with one TV_FUZZ_TARGET(name) { ... } body
// taking (data, size). Built with TV_FUZZ_MAIN the file becomes a libFuzzer
// program; without it the body is registered under its name, so one
// ordinary test program can run every target over its stored inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/stream.h"

namespace tvfuzz {

// Brings the engine up on first use; false if that failed.
bool Ready();
// A read stream over the bytes (valid while they are).
TvStream* OpenMemory(const uint8_t* data, size_t size);
// Writes the bytes to `name` in the scratch folder, for readers that take
// a path; the name as the engine's file layer wants it.
const char* WriteFile(const char* name, const uint8_t* data, size_t size);

using Target = int (*)(const uint8_t* data, size_t size);
struct Registered {
    const char* name;
    Target run;
};
std::vector<Registered>& Targets();
bool Register(const char* name, Target run);

// Little-endian reads from the input, for targets that take a few
// parameters from its first bytes; missing bytes read as 0.
struct Params {
    const uint8_t* data;
    size_t size, at = 0;
    uint32_t U8() { return at < size ? data[at++] : 0u; }
    float Unit() { return float(U8()) / 255.0f; }
};

} // namespace tvfuzz

#ifdef TV_FUZZ_MAIN
#define TV_FUZZ_TARGET(name)                                                                       \
    static int FuzzBody(const uint8_t* data, size_t size);                                         \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {                      \
        return tvfuzz::Ready() ? FuzzBody(data, size) : 0;                                         \
    }                                                                                              \
    static int FuzzBody(const uint8_t* data, size_t size)
#else
#define TV_FUZZ_TARGET(name)                                                                       \
    static int FuzzBody(const uint8_t* data, size_t size);                                         \
    static const bool fuzzRegistered = tvfuzz::Register(#name, FuzzBody);                          \
    static int FuzzBody(const uint8_t* data, size_t size)
#endif
