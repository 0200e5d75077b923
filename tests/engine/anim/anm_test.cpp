// The animation chunk: round trips through real files, malformed and
// truncated files, failing writes.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/core/stream.h"
#include "shell/filesystem.h"
#include "tests/engine/anim/anim_fixture.h"

namespace {

using animtest::AboutZ;
using animtest::BuildAnimation;
using animtest::Identity;
using tvtest::Bytes;
using tvtest::StoredError;

// A file that cannot be opened yields an empty vector, because the stream iterator starts at its
// end.
std::vector<TvUInt8> ReadFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<TvUInt8>(std::istreambuf_iterator<char>(in), {});
}

// Truncates, so when a loop reuses a path, a shorter file leaves no tail of the longer one written
// before it.
void WriteFile(const char* path, const std::vector<TvUInt8>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

class AnmTest : public animtest::AnimTest {
  protected:
    // The file system is mounted only after the engine session is up, so path streams in every
    // test resolve; TearDown closes it again.
    void SetUp() override {
        AnimTest::SetUp();
        ASSERT_TRUE(TvFsManagerOpen(-1));
        ASSERT_TRUE(TvFsMount());
    }
    void TearDown() override { TvFsManagerClose(); }

    // The stream is closed whether or not the save succeeds, and a stream that fails to open
    // counts as a failed save.
    static bool Save(const TvAnimation* animation, const char* path) {
        TvStream* stream = TvStreamOpen(tvSTREAMTYPEPATH, tvSTREAMACCESSWRITE, path);
        if (!stream) return false;
        const bool ok = TvAnimationSave(animation, stream);
        TvStreamClose(stream, nullptr);
        return ok;
    }
};

// Three nodes with uneven key counts and real rotations; flags and odd
// float values must survive bit for bit.
TvAnimation* SampleAnimation() {
    // Nine keys in all (4 + 2 + 3), so BuildAnimation sets the duration to 1.25, the latest key
    // time.
    TvAnimation* a = BuildAnimation({
        {{0, Identity(), {0, 0, 0}},
         {0.3f, AboutZ(10), {1, 0, 0}},
         {0.7f, AboutZ(33), {2, 0.1f, 0}},
         {1.25f, AboutZ(-40), {3, 0, -1e-7f}}},
        {{0, AboutZ(5), {0, 1, 0}}, {1.25f, AboutZ(50), {0, 2, 0}}},
        {{0, Identity(), {0, 0, 1}},
         {0.5f, AboutZ(90), {0, 0, 2}},
         {1.25f, AboutZ(180), {0, 0, 3}}},
    });
    // An arbitrary bit pattern, so that a load which dropped or masked any bit of the flags would
    // show.
    a->flags = 0x5a5a1234;
    return a;
}

// Turns a predecessor pointer into an index, -1 for none, so predecessors from two different key
// arrays can be compared.
int KeyIndex(const TvAnimation* a, const TvStdKey* key) {
    return key ? int(key - static_cast<const TvStdKey*>(a->keys)) : -1;
}

TEST_F(AnmTest, SaveLoadSaveIsByteIdentical) {
    TvAnimation* original = SampleAnimation();
    ASSERT_TRUE(Save(original, "walk.anm"));
    const std::vector<TvUInt8> first = ReadFile("walk.anm");
    // 12 bytes of chunk header, a 20-byte body header (version, scheme, key count, flags,
    // duration) and 36 bytes per key: 12 + 20 + 324 = 356.
    ASSERT_EQ(first.size(), 12u + 20u + 36u * 9u);
    TvUInt32 header[3];
    std::memcpy(header, first.data(), 12);
    EXPECT_EQ(header[0], tvCHUNKANIMATION);
    EXPECT_EQ(header[1], 20u + 36u * 9u);
    EXPECT_EQ(TvInt32(header[1]), TvAnimationStreamSize(original));
    EXPECT_EQ(header[2], TvStreamEncodeStamp(0x37002, 0x2d));

    TvAnimation* loaded = TvAnimationLoad("walk.anm");
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->keyCount, 9);
    EXPECT_EQ(loaded->flags, original->flags);
    // Compared as raw bytes rather than as floats, so that the test checks bit-for-bit identity.
    EXPECT_EQ(std::memcmp(&loaded->duration, &original->duration, 4), 0);
    EXPECT_EQ(loaded->scheme, TvKeySchemeFind(tvSTDKEYSCHEME));
    const auto* a = static_cast<const TvStdKey*>(original->keys);
    const auto* b = static_cast<const TvStdKey*>(loaded->keys);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(std::memcmp(&a[i].time, &b[i].time, 4), 0) << i;
        EXPECT_EQ(std::memcmp(&a[i].rotation, &b[i].rotation, 16), 0) << i;
        EXPECT_EQ(std::memcmp(&a[i].translation, &b[i].translation, 12), 0) << i;
        // BuildAnimation puts each node's first key at indices 0 to 2, and those keys have no
        // predecessor to compare; keys 3 to 8 point back into the array.
        if (i >= 3) {
            EXPECT_EQ(KeyIndex(loaded, b[i].predecessor), KeyIndex(original, a[i].predecessor))
                << i;
        }
    }
    ASSERT_TRUE(Save(loaded, "walk2.anm"));
    // A second save of the loaded copy must reproduce the first file exactly.
    EXPECT_EQ(ReadFile("walk2.anm"), first);

    // A loaded animation plays like the original.
    TvInterpolator* i1 = TvInterpolatorCreate(3, sizeof(TvStdInterpFrame));
    TvInterpolator* i2 = TvInterpolatorCreate(3, sizeof(TvStdInterpFrame));
    ASSERT_TRUE(TvInterpolatorStart(i1, original) && TvInterpolatorStart(i2, loaded));
    // Forty steps of 0.07 cover 2.8 seconds, well past the 1.25-second duration, so both
    // animations are also compared after their last key.
    for (int step = 0; step < 40; ++step) {
        TvInterpolatorAdvance(i1, 0.07f);
        TvInterpolatorAdvance(i2, 0.07f);
        for (int n = 0; n < 3; ++n) {
            EXPECT_EQ(std::memcmp(&animtest::StdFrame(i1, n)->rotation,
                                  &animtest::StdFrame(i2, n)->rotation, 28),
                      0);
        }
    }
    TvInterpolatorDestroy(i1);
    TvInterpolatorDestroy(i2);
    TvAnimationDestroy(loaded);
    TvAnimationDestroy(original);
}

TEST_F(AnmTest, EmptyAnimationAndLeadingChunks) {
    // With no keys the file is only the chunk header and the body header: 12 + 20 = 32 bytes, and
    // the length word starting at byte 4 holds 20.
    TvAnimation* empty = TvAnimationCreate(tvSTDKEYSCHEME, 0, 7, 0);
    ASSERT_TRUE(Save(empty, "empty.anm"));
    std::vector<TvUInt8> bytes = ReadFile("empty.anm");
    ASSERT_EQ(bytes.size(), 32u);
    EXPECT_EQ(bytes[4], 20);
    TvAnimationDestroy(empty);
    empty = TvAnimationLoad("empty.anm");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->keyCount, 0);
    EXPECT_EQ(empty->flags, 7);
    TvAnimationDestroy(empty);

    // A chunk of another type in front is skipped.
    Bytes file;
    // The literal "ab" with its terminating zero is 3 bytes, matching the declared length, so the
    // chunk can be skipped whole.
    file.header(tvCHUNKTEXT, 3).raw("ab", 3);
    file.data.insert(file.data.end(), bytes.begin(), bytes.end());
    WriteFile("lead.anm", file.data);
    TvAnimation* loaded = TvAnimationLoad("lead.anm");
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->flags, 7);
    TvAnimationDestroy(loaded);
}

// Body of an animation chunk with two standard keys for one node.
Bytes Body(TvUInt32 version, TvUInt32 scheme, TvUInt32 keyCount, TvUInt32 secondPredecessor = 0) {
    Bytes b;
    b.u32(version).u32(scheme).u32(keyCount).u32(0).f32(1.0f);
    b.f32(0).f32(0).f32(0).f32(0).f32(1).f32(0).f32(0).f32(0).u32(0);
    b.f32(1).f32(0).f32(0).f32(0).f32(1).f32(1).f32(0).f32(0).u32(secondPredecessor);
    return b;
}

// The length is passed separately from the body, so a header can claim more or fewer bytes than
// follow it.
Bytes Chunk(const Bytes& body, TvUInt32 length) {
    Bytes b;
    b.header(tvCHUNKANIMATION, length);
    b.data.insert(b.data.end(), body.data.begin(), body.data.end());
    return b;
}

TEST_F(AnmTest, MalformedFilesFailCleanly) {
    struct Row {
        const char* name;
        Bytes file;
        TvUInt32 module; // expected error record (codes shared by all modules are
        TvUInt32 code;   // stored with module 0); 0 and 0: none
    };
    // The body header plus two keys of 36 bytes: 20 + 72 = 92.
    const TvUInt32 full = 20 + 72;
    // Three keys need 20 + 108 = 128 bytes against the 92 declared; a length of 16 is shorter than
    // the 20-byte body header; 0xffffffff is negative as a signed count.
    const Row rows[] = {
        {"version 0xff", Chunk(Body(0xff, 1, 2), full), 0, 0},
        {"version 0x101", Chunk(Body(0x101, 1, 2), full), 0, 0},
        {"unregistered scheme", Chunk(Body(0x100, 2, 2), full), tvID_ANIMPLUGIN,
         tvERRANIMSCHEMEUNKNOWN},
        {"negative key count", Chunk(Body(0x100, 1, 0xffffffff), full), 0, tvERRREADFAILED},
        {"keys beyond the chunk", Chunk(Body(0x100, 1, 3), full), 0, tvERRREADFAILED},
        // A chunk claiming more bytes than the file holds is refused when found.
        {"huge key count", Chunk(Body(0x100, 1, 0x7ffffff0), 0xfffffff0), tvMODULECORE,
         tvERRSTREAMEND},
        {"predecessor past the last key", Chunk(Body(0x100, 1, 2, 72), full), 0, tvERRREADFAILED},
        {"chunk shorter than its header", Chunk(Body(0x100, 1, 2), 16), 0, tvERRREADFAILED},
        {"no animation chunk", Bytes().header(tvCHUNKTEXT, 2).u32(0x6161), tvMODULECORE,
         tvERRSTREAMEND},
        {"empty file", Bytes(), tvMODULECORE, tvERRSTREAMEND},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared for every row, so that an error stored by an earlier row cannot pass for this
        // row's error.
        engine.ClearError();
        WriteFile("bad.anm", row.file.data);
        EXPECT_EQ(TvAnimationLoad("bad.anm"), nullptr);
        const TvError error = StoredError();
        if (row.module == 0 && row.code == 0) {
            EXPECT_EQ(error.code, tvERRNOERROR);
        } else {
            EXPECT_EQ(error.moduleId, row.module);
            EXPECT_EQ(error.code, row.code);
        }
    }
    engine.ClearError();
    EXPECT_EQ(TvAnimationLoad("missing.anm"), nullptr);
    // Any error code is accepted for a missing file; only its presence is checked.
    EXPECT_NE(StoredError().code, tvERRNOERROR);

    // The same body with a sound predecessor loads, and the first key's
    // meaningless field (0, naming itself) becomes "no predecessor".
    WriteFile("good.anm", Chunk(Body(0x100, 1, 2), full).data);
    TvAnimation* good = TvAnimationLoad("good.anm");
    ASSERT_NE(good, nullptr);
    const auto* keys = static_cast<const TvStdKey*>(good->keys);
    EXPECT_EQ(keys[0].predecessor, nullptr);
    EXPECT_EQ(keys[1].predecessor, &keys[0]);
    TvAnimationDestroy(good);
}

// Every proper prefix of a valid file fails, and leaves nothing behind
// (the leak checker sees any partial animation).
TEST_F(AnmTest, TruncationSweep) {
    TvAnimation* original = SampleAnimation();
    ASSERT_TRUE(Save(original, "whole.anm"));
    TvAnimationDestroy(original);
    const std::vector<TvUInt8> whole = ReadFile("whole.anm");
    // Every size from 0 up to one byte short of the whole file is tried, the empty file included.
    for (size_t size = 0; size < whole.size(); ++size) {
        WriteFile("cut.anm", std::vector<TvUInt8>(whole.begin(), whole.begin() + long(size)));
        TvAnimation* animation = TvAnimationLoad("cut.anm");
        EXPECT_EQ(animation, nullptr) << size;
        if (animation) TvAnimationDestroy(animation);
    }
}

TEST_F(AnmTest, FailedWritesAreReported) {
    TvAnimation* animation = SampleAnimation();
    // The bytes a complete save writes; every budget below is smaller, so some write must be
    // refused.
    const TvInt32 total = 12 + TvAnimationStreamSize(animation);
    // The budgets fail at different points: 0 before anything is written, 11 inside the chunk
    // header, 31 one byte short of the body header, and total - 1 on the very last write.
    for (TvInt32 budget : {0, 11, 12, 31, 32, 100, total - 1}) {
        struct Sink {
            TvInt32 left;
        } sink{budget};
        TvStreamCallbacks callbacks{};
        callbacks.userData = &sink;
        // A write longer than what is left is refused outright, with nothing counted against the
        // budget; a capture-free lambda converts to the plain function pointer the callback needs.
        callbacks.write = [](void* user, const void*, TvUInt32 length) -> TvBool {
            auto* s = static_cast<Sink*>(user);
            if (TvInt32(length) > s->left) return 0;
            s->left -= TvInt32(length);
            return 1;
        };
        TvStream* stream = TvStreamOpen(tvSTREAMTYPECALLBACK, tvSTREAMACCESSWRITE, &callbacks);
        ASSERT_NE(stream, nullptr);
        EXPECT_FALSE(TvAnimationSave(animation, stream)) << budget;
        // The stream is closed even after a failed save, so the loop leaves nothing open.
        TvStreamClose(stream, nullptr);
    }
    TvAnimationDestroy(animation);
}

} // namespace
