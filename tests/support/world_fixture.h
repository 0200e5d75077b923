// An engine with the world layer attached, on the table-driven test device
// whose camera begin and end answer success, and helpers that build stream
// files by hand and move bytes through memory streams.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/world/world.h"
#include "tests/support/data_fixture.h"
#include "tests/support/table_device.h"
#include "tests/support/test_memory.h"

namespace tvtest {

class WorldEngine {
  public:
    // `attach`, when given, runs after the world layer's own attach (e.g.
    // collision).
    explicit WorldEngine(const TvMemoryFuncs* memory = nullptr, TvBool (*attach)() = nullptr) {
        device_.Set(tvDEVREQ_STANDARDS, [](void* out, void*, TvInt32) -> TvBool {
            auto* fns = static_cast<TvStandardFn*>(out);
            fns[tvDEV_CAMERA_BEGIN] = [](void*, void*, TvInt32) -> TvBool { return 1; };
            fns[tvDEV_CAMERA_END] = [](void*, void*, TvInt32) -> TvBool { return 1; };
            return 1;
        });
        device_.Install();
        static int window = 1;
        ok_ = TvEngineInit(memory, 0, 0) && TvWorldPluginAttach() && (!attach || attach()) &&
              TvEngineOpen(&window) && TvEngineStart();
    }
    ~WorldEngine() {
        TvEngineStop();
        TvEngineClose();
        TvEngineTerm();
    }
    bool ok() const { return ok_; }
    void ClearError() {
        TvEngineStop();
        TvEngineStart();
    }

  private:
    TableDevice device_;
    bool ok_ = false;
};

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
