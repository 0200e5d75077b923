// Session options for an engine with the world layer, and helpers that
// build stream files by hand and move bytes through memory streams.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/world/world.h"
#include "tests/support/data_fixture.h"
#include "tests/support/test_memory.h"

namespace tvtest {

// Options for an engine that renders worlds on the table device.
inline SessionOptions WorldOptions(const TvMemoryFuncs* memory = nullptr) {
    SessionOptions options;
    options.memory = memory;
    options.cameraStandards = true;
    return options;
}

// A chunk around `body`, with the length filled in.
inline Bytes Chunk(TvUInt32 type, const Bytes& body, TvUInt32 stamp = 0x1c02002d) {
    Bytes b;
    b.header(type, TvUInt32(body.data.size()), stamp);
    b.data.insert(b.data.end(), body.data.begin(), body.data.end());
    return b;
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts)
        b.data.insert(b.data.end(), p.data.begin(), p.data.end());
    return b;
}
inline Bytes EmptyExtension() {
    return Chunk(tvCHUNKEXTENSION, Bytes{});
}

// Runs `read` on a fresh heap copy of `data`, so that the sanitizers see any
// read past its end.
template <typename Fn> auto ReadFrom(const std::vector<TvUInt8>& data, Fn read) {
    std::vector<TvUInt8> copy(data);
    TvMemoryStream source{copy.data(), TvUInt32(copy.size())};
    TvStream* stream = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSREAD, &source);
    if (!stream) return decltype(read(stream))(nullptr);
    auto result = read(stream);
    TvStreamClose(stream, nullptr);
    return result;
}

template <typename Fn> std::vector<TvUInt8> WriteWith(Fn write) {
    TvStream* out = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSWRITE, nullptr);
    const bool ok = write(out);
    TvMemoryStream result{};
    TvStreamClose(out, &result);
    std::vector<TvUInt8> bytes;
    if (ok && result.buffer) {
        bytes.assign(static_cast<TvUInt8*>(result.buffer),
                     static_cast<TvUInt8*>(result.buffer) + result.length);
    }
    if (result.buffer) TvFree(result.buffer);
    return bytes;
}

} // namespace tvtest
