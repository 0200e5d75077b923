// An engine brought up on the table-driven test device, with a hook for
// plugin registrations (which must happen between Init and Open), and the
// helpers the data-layer tests share.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "engine/core/engine.h"
#include "tests/support/table_device.h"

namespace tvtest {

class DataEngine {
  public:
    explicit DataEngine(const std::function<void()>& registerPlugins = {}) {
        device_.Install();
        static int window = 1;
        ok_ = TvEngineInit(nullptr, 0, 0) != 0;
        if (ok_ && registerPlugins) registerPlugins();
        ok_ = ok_ && TvEngineOpen(&window) && TvEngineStart();
    }
    ~DataEngine() {
        TvEngineStop();
        TvEngineClose();
        TvEngineTerm();
    }
    bool ok() const { return ok_; }
    // Stopping and starting again empties the stored error, which otherwise
    // keeps the first one recorded.
    void ClearError() {
        TvEngineStop();
        TvEngineStart();
    }
    TableDevice& device() { return device_; }

  private:
    TableDevice device_;
    bool ok_ = false;
};

inline TvError StoredError() {
    TvError error;
    TvErrorGet(&error);
    return error;
}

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
