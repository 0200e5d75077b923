// Plugin extension chunks: a write-read round trip, and extensions from
// files that are wrong in the ways that matter (unknown plugins, failing
// readers and always callbacks, sub-chunks running past their extension,
// truncation, versions outside the window).
#include "engine/core/engine.h"
#include "engine/core/stream.h"
#include "tests/support/table_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Only the header lives in Thing itself; each registered plugin adds space after it, at the offset
// TvPluginRegistryAdd returns.
struct Thing {
    TvObjectHeader header;
};

// The registry starts at the size of Thing. The plugins added in SetUp enlarge thingRegistry.size,
// which is why the object buffer is sized from it afterwards.
TvPluginRegistry thingRegistry = TV_PLUGIN_REGISTRY_INIT(sizeof(Thing));
std::vector<std::string> calls;
bool failReader = false, failAlways = false;

// Plugin 0x71: four bytes, written and read. Plugin 0x72: no stream
// callbacks, an always callback. Plugin 0x73: a sizer that says "nothing".
TvStream* Read71(TvStream* s, TvInt32 length, void* object, TvInt32 offset, TvInt32) {
    calls.push_back("read71:" + std::to_string(length));
    if (failReader || length != 4) return nullptr;
    return TvStreamRead(s, TvPluginData<TvUInt32>(object, offset), 4) == 4 ? s : nullptr;
}
TvStream* Write71(TvStream* s, TvInt32, const void* object, TvInt32 offset, TvInt32) {
    return TvStreamWrite(s, TvPluginData<TvUInt32>(object, offset), 4);
}
TvInt32 Size71(const void*, TvInt32, TvInt32) {
    return 4;
}
// Logs each call; returning false while failAlways is set makes the whole extension read fail.
TvBool Always72(void*, TvInt32, TvInt32) {
    calls.push_back("always72");
    return !failAlways;
}
TvStream* Write73(TvStream*, TvInt32, const void*, TvInt32, TvInt32) {
    return nullptr;
}
// A size of 0 means 0x73 writes no sub-chunk. The round trip's expected bytes hold only the 0x71
// sub-chunk.
TvInt32 Size73(const void*, TvInt32, TvInt32) {
    return 0;
}

// Appends v as four little-endian bytes.
void Put(std::vector<TvUInt8>& out, TvUInt32 v) {
    for (int i = 0; i < 4; ++i)
        out.push_back((TvUInt8)(v >> (8 * i)));
}
// Each header is 12 bytes: type, length and the encoded version stamp. This is the 12 counted per
// header in the sizes below.
void Header(std::vector<TvUInt8>& out, TvUInt32 type, TvUInt32 length,
            TvUInt32 version = tvLIBRARYVERSION) {
    Put(out, type);
    Put(out, length);
    Put(out, TvStreamEncodeStamp(version, tvLIBRARYBUILD));
}

class PluginStreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        device.Install();
        calls.clear();
        failReader = failAlways = false;
        ASSERT_TRUE(TvEngineInit(nullptr, 0, 0));
        // Each plugin reserves 4 bytes, but only 0x71's offset is kept, since only 0x71 stores
        // data.
        offset71 = TvPluginRegistryAdd(&thingRegistry, 4, 0x71, nullptr, nullptr, nullptr);
        TvPluginRegistryAdd(&thingRegistry, 4, 0x72, nullptr, nullptr, nullptr);
        TvPluginRegistryAdd(&thingRegistry, 4, 0x73, nullptr, nullptr, nullptr);
        TvPluginRegistrySetStream(&thingRegistry, 0x71, Read71, Write71, Size71);
        TvPluginRegistrySetAlways(&thingRegistry, 0x72, Always72);
        TvPluginRegistrySetStream(&thingRegistry, 0x73, nullptr, Write73, Size73);
        static int window;
        ASSERT_TRUE(TvEngineOpen(&window));
        ASSERT_TRUE(TvEngineStart());
        // The object is sized after all plugins are added and starts zero-filled.
        object.assign(thingRegistry.size, 0);
    }
    void TearDown() override {
        TvEngineStop();
        TvEngineClose();
        TvEngineTerm();
    }
    // Reads one extension chunk from a memory stream over bytes into object. The stream is closed
    // before returning, and the result is the registry on success or null.
    TvPluginRegistry* ReadFrom(std::vector<TvUInt8> bytes) {
        TvMemoryStream source{bytes.data(), (TvUInt32)bytes.size()};
        TvStream* s = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSREAD, &source);
        EXPECT_NE(s, nullptr);
        TvPluginRegistry* r = TvPluginRegistryReadExtension(&thingRegistry, s, object.data());
        TvStreamClose(s, nullptr);
        return r;
    }
    tvtest::TableDevice device;
    TvInt32 offset71 = -1;
    std::vector<TvUInt8> object;
};

TEST_F(PluginStreamTest, WritesOneSubChunkPerPluginWithDataAndReadsItBack) {
    *TvPluginData<TvUInt32>(object.data(), offset71) = 0xCAFEF00D;
    // 28 = extension header 12 + 0x71 sub-chunk header 12 + 4 data bytes; 0x72 has no writer and
    // 0x73 sizes itself to 0.
    EXPECT_EQ(TvPluginRegistryGetExtensionSize(&thingRegistry, object.data()), 12 + 12 + 4);

    TvMemoryStream none{nullptr, 0};
    TvStream* s = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSWRITE, &none);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(TvPluginRegistryWriteExtension(&thingRegistry, s, object.data()), &thingRegistry);
    TvMemoryStream written{};
    // Closing the write stream hands its buffer to written, and the test frees it with TvFree.
    ASSERT_TRUE(TvStreamClose(s, &written));
    std::vector<TvUInt8> bytes(static_cast<TvUInt8*>(written.buffer),
                               static_cast<TvUInt8*>(written.buffer) + written.length);
    TvFree(written.buffer);

    std::vector<TvUInt8> expected;
    // The extension's length, 16, counts its contents only, not its own 12-byte header.
    Header(expected, tvCHUNKEXTENSION, 16);
    Header(expected, 0x71, 4);
    Put(expected, 0xCAFEF00D);
    EXPECT_EQ(bytes, expected);

    std::fill(object.begin(), object.end(), 0);
    EXPECT_EQ(ReadFrom(bytes), &thingRegistry);
    EXPECT_EQ(*TvPluginData<TvUInt32>(object.data(), offset71), 0xCAFEF00Du);
    // read71 gets length 4, and always72 runs after the sub-chunks even though 0x72 stored
    // nothing.
    EXPECT_EQ(calls, (std::vector<std::string>{"read71:4", "always72"}));
}

TEST_F(PluginStreamTest, ExtensionsFromFiles) {
    struct Case {
        const char* what;
        std::vector<TvUInt8> bytes;
        bool ok;
        std::vector<std::string> calls;
    };
    // Builds a byte string by running each part writer in turn on the same vector.
    auto file = [](std::initializer_list<std::function<void(std::vector<TvUInt8>&)>> parts) {
        std::vector<TvUInt8> out;
        for (const auto& p : parts)
            p(out);
        return out;
    };
    auto ext = [](TvUInt32 length, TvUInt32 version = tvLIBRARYVERSION) {
        return [=](std::vector<TvUInt8>& o) { Header(o, tvCHUNKEXTENSION, length, version); };
    };
    auto sub = [](TvUInt32 id, TvUInt32 length) {
        return [=](std::vector<TvUInt8>& o) { Header(o, id, length); };
    };
    auto bytes = [](size_t n) {
        return [=](std::vector<TvUInt8>& o) { o.resize(o.size() + n, 0x11); };
    };

    // In "unknown plugin", 34 = 0x99 header and 6 bytes plus 0x71 header and 4 bytes. 0xFFFFFFF4 +
    // 12 wraps to 0 in 32 bits, so the huge length must be refused, not wrapped. In "file ends",
    // 52 bytes are promised but 22 follow. Failed cases list no calls, since always72 does not
    // run.
    const Case cases[] = {
        {"empty extension", file({ext(0)}), true, {"always72"}},
        {"unknown plugin skipped",
         file({ext(12 + 6 + 16), sub(0x99, 6), bytes(6), sub(0x71, 4), bytes(4)}),
         true,
         {"read71:4", "always72"}},
        {"plugin without a reader skipped",
         file({ext(12 + 3), sub(0x72, 3), bytes(3)}),
         true,
         {"always72"}},
        {"sub-chunk longer than the extension",
         file({ext(12 + 4), sub(0x71, 5), bytes(5)}),
         false,
         {}},
        {"sub-chunk header cut by the extension", file({ext(6), bytes(6)}), false, {}},
        {"huge sub-chunk length", file({ext(12), sub(0x99, 0xFFFFFFF4)}), false, {}},
        {"file ends inside a sub-chunk", file({ext(12 + 40), sub(0x99, 40), bytes(10)}), false, {}},
        {"version below the window", file({ext(0, 0x34000)}), false, {}},
        {"version above the window", file({ext(0, 0x37003)}), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        calls.clear();
        EXPECT_EQ(ReadFrom(c.bytes) != nullptr, c.ok);
        EXPECT_EQ(calls, c.calls);
    }

    // A well-formed extension holding one 0x71 sub-chunk of four 0x11 bytes, used to test the two
    // failing callbacks.
    std::vector<TvUInt8> good = file({ext(16), sub(0x71, 4), bytes(4)});
    failReader = true;
    EXPECT_EQ(ReadFrom(good), nullptr) << "a failing reader fails the read";
    failReader = false;
    failAlways = true;
    EXPECT_EQ(ReadFrom(good), nullptr) << "an always callback answering 0 fails the read";
}

TEST_F(PluginStreamTest, SkipPassesOverEverySubChunkAndRefusesMalformedOnes) {
    std::vector<TvUInt8> bytes;
    // 30 = 0x71 sub-chunk (12 + 4) plus 0x99 sub-chunk (12 + 2).
    Header(bytes, tvCHUNKEXTENSION, 12 + 4 + 12 + 2);
    Header(bytes, 0x71, 4);
    Put(bytes, 1);
    Header(bytes, 0x99, 2);
    bytes.push_back(0);
    bytes.push_back(0);
    Header(bytes, 0x55, 0); // the next chunk
    TvMemoryStream source{bytes.data(), (TvUInt32)bytes.size()};
    TvStream* s = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSREAD, &source);
    EXPECT_EQ(TvPluginRegistrySkipExtension(&thingRegistry, s), &thingRegistry);
    TvUInt32 type = 0;
    // A chunk header read right after the skip must be the 0x55 one that follows the extension.
    EXPECT_TRUE(TvStreamReadChunkHeader(s, &type, nullptr, nullptr, nullptr));
    EXPECT_EQ(type, 0x55u) << "the stream stands on the chunk after the extension";
    TvStreamClose(s, nullptr);
    // Skipping reads past the data without calling any plugin callback.
    EXPECT_TRUE(calls.empty());

    // bytes[4] is the low byte of the extension length. Setting it to 15 ends the extension before
    // the 16 bytes of the first sub-chunk.
    bytes[4] = 12 + 3; // the extension now ends inside the first sub-chunk
    source = {bytes.data(), (TvUInt32)bytes.size()};
    s = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSREAD, &source);
    EXPECT_EQ(TvPluginRegistrySkipExtension(&thingRegistry, s), nullptr);
    TvStreamClose(s, nullptr);
}

} // namespace
