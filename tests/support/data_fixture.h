// The engine session and the byte builder the data-layer tests share.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/core/engine.h"
#include "tests/support/engine_session.h"

namespace tvtest {

// Little-endian byte builder for hand-made stream files.
struct Bytes {
    std::vector<TvUInt8> data;
    Bytes& u32(TvUInt32 v) {
        for (int i = 0; i < 4; ++i)
            data.push_back(TvUInt8(v >> (8 * i)));
        return *this;
    }
    Bytes& f32(float f) {
        TvUInt32 v;
        std::memcpy(&v, &f, 4);
        return u32(v);
    }
    Bytes& raw(const void* p, size_t n) {
        auto* b = static_cast<const TvUInt8*>(p);
        data.insert(data.end(), b, b + n);
        return *this;
    }
    Bytes& header(TvUInt32 type, TvUInt32 length, TvUInt32 stamp = 0x1c02002d) {
        return u32(type).u32(length).u32(stamp);
    }
};

} // namespace tvtest
