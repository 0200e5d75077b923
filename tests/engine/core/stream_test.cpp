// Streams and the chunk layer: stamps, search, strings, memory growth, file
// streams, and malformed or truncated input.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/core/camera.h"
#include "engine/core/frame.h"
#include "engine/core/stream.h"
#include "shell/filesystem.h"
#include "tests/support/data_fixture.h"

namespace {

using tvtest::Bytes;
using tvtest::StoredError;

class StreamTest : public ::testing::Test {
  protected:
    tvtest::EngineSession engine;

    // Opens a read stream over the vector's bytes; callers keep the vector alive for as long as
    // they use the stream.
    TvStream* OpenRead(const std::vector<TvUInt8>& data) {
        TvMemoryStream source{const_cast<TvUInt8*>(data.data()), TvUInt32(data.size())};
        return TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSREAD, &source);
    }
};

TEST_F(StreamTest, LibraryStampsEncodeAndDecode) {
    struct Case {
        TvUInt32 stamp, version, build;
    } cases[] = {
        {0x1c02002d, 0x37002, 0x2d}, // what this library writes
        {0x00000310, 0x31000, 0},    // old form: upper half zero
        {0x00000350, 0x35000, 0},
        {0x1c030001, 0x37003, 1},
    };
    // For the old form, the version is the stamp shifted up eight bits, so 0x310 gives 0x31000 and
    // build comes back 0. Build starts at 99 so that reset shows.
    for (const Case& c : cases) {
        TvUInt32 version = 0, build = 99;
        TvStreamDecodeStamp(c.stamp, &version, &build);
        EXPECT_EQ(version, c.version) << std::hex << c.stamp;
        EXPECT_EQ(build, c.build) << std::hex << c.stamp;
    }
    // Encoding the library's own version and build gives the stamp of the first case.
    EXPECT_EQ(TvStreamEncodeStamp(tvLIBRARYVERSION, tvLIBRARYBUILD), 0x1c02002du);
    TvUInt32 version = 0, build = 0;
    // A round trip through encode and decode keeps both a different version and a larger build.
    TvStreamDecodeStamp(TvStreamEncodeStamp(0x36003, 0x1234), &version, &build);
    EXPECT_EQ(version, 0x36003u);
    EXPECT_EQ(build, 0x1234u);
}

// Small in-memory files for chunk search: each ends in the expected result
// and error, and none may hang.
TEST_F(StreamTest, ChunkSearchTable) {
    struct Case {
        const char* name;
        Bytes file;
        bool found;
        TvUInt32 error; // 0: none expected
        TvUInt32 foundLength;
    };
    const TvUInt32 none = 0;
    std::vector<Case> cases;
    cases.push_back({"direct", Bytes().header(14, 4).u32(7), true, none, 4});
    cases.push_back({"after a skipped chunk", Bytes().header(2, 4).u32(0x00616263).header(14, 0),
                     true, none, 0});
    cases.push_back({"not present", Bytes().header(2, 4).u32(0), false, tvERRSTREAMEND, 0});
    // The 12-byte header is already consumed, so the position is 12. Adding 0xFFFFFFF4 in 32 bits
    // gives 0x100000000, which wraps to 0; the search must refuse this rather than treat it as a
    // tiny skip.
    cases.push_back({"skip length that would wrap", Bytes().header(2, 0xFFFFFFF4).header(14, 0),
                     false, tvERRSTREAMEND, 0});
    // The skipped chunk claims 100 bytes, but only 4 follow.
    cases.push_back({"body past the end", Bytes().header(2, 100).u32(1), false, tvERRSTREAMEND, 0});
    // The wanted chunk's body is longer than what remains, so it is not reported as found.
    cases.push_back({"found body past the end", Bytes().header(14, 0x7fffffff).u32(1), false,
                     tvERRSTREAMEND, 0});
    cases.push_back({"found body exactly to the end", Bytes().header(14, 4).u32(1), true, none, 4});
    // Eight bytes are fewer than a 12-byte header.
    cases.push_back({"short header", Bytes().u32(14).u32(0), false, tvERRSTREAMEND, 0});
    cases.push_back({"empty", Bytes(), false, tvERRSTREAMEND, 0});
    // 0x310 decodes to 0x31000, which is older than 0x35000, the oldest version accepted below.
    cases.push_back({"old stamp", Bytes().header(14, 0, 0x310), false, tvERRBADVERSION, 0});
    // This library writes 0x37002, so 0x37003 is refused.
    cases.push_back({"one past the newest version",
                     Bytes().header(14, 0, TvStreamEncodeStamp(0x37003, 0)), false, tvERRBADVERSION,
                     0});
    cases.push_back(
        {"oldest version", Bytes().header(14, 0, TvStreamEncodeStamp(0x35000, 0)), true, none, 0});
    for (Case& c : cases) {
        // Each case starts with no stored error, so the code checked afterwards is its own.
        engine.ClearError();
        TvStream* stream = OpenRead(c.file.data);
        ASSERT_NE(stream, nullptr) << c.name;
        // Length starts at 12345, so a found chunk visibly overwrites it.
        TvUInt32 length = 12345, version = 0;
        ASSERT_EQ(StoredError().code, tvERRNOERROR) << c.name;
        EXPECT_EQ(TvStreamFindChunk(stream, 14, &length, &version) != 0, c.found) << c.name;
        TvError error = StoredError();
        if (c.error) {
            EXPECT_EQ(error.code, c.error) << c.name;
        } else {
            EXPECT_EQ(error.code, tvERRNOERROR) << c.name;
            EXPECT_EQ(length, c.foundLength) << c.name;
        }
        TvStreamClose(stream, nullptr);
    }
}

TEST_F(StreamTest, MemoryReadAndSkipStopAtTheEnd) {
    std::vector<TvUInt8> data = {1, 2, 3, 4, 5};
    TvStream* stream = OpenRead(data);
    // Zero-byte skips succeed here and again at the end below.
    EXPECT_EQ(TvStreamSkip(stream, 0), stream);
    EXPECT_EQ(TvStreamSkip(stream, 2), stream);
    TvUInt8 out[8] = {};
    EXPECT_EQ(TvStreamRead(stream, out, 8), 3u); // what was left
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[2], 5);
    EXPECT_EQ(StoredError().code, tvERRSTREAMEND);
    EXPECT_EQ(TvStreamSkip(stream, 0), stream);
    // Skipping past the end fails, and the position stays at 5, the data's size.
    EXPECT_EQ(TvStreamSkip(stream, 1), nullptr);
    EXPECT_EQ(stream->source.memory.position, 5u);
    TvStreamClose(stream, nullptr);
}

TEST_F(StreamTest, MemoryWriteGrowsAndHandsOverItsBuffer) {
    TvStream* stream = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSWRITE, nullptr);
    ASSERT_NE(stream, nullptr);
    std::vector<TvUInt8> block(600);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = TvUInt8(i * 7);
    ASSERT_EQ(TvStreamWrite(stream, block.data(), 600), stream);
    EXPECT_EQ(stream->source.memory.size, 512u + 600u);
    // The 12 header bytes bring the length to 612.
    ASSERT_EQ(TvStreamWriteChunkHeader(stream, 9, 4, tvLIBRARYVERSION, tvLIBRARYBUILD), stream);
    TvMemoryStream result{};
    // Closing with a result hands the buffer to the caller, who releases it with TvFree at the
    // end.
    ASSERT_TRUE(TvStreamClose(stream, &result));
    ASSERT_EQ(result.length, 612u);
    EXPECT_EQ(std::memcmp(result.buffer, block.data(), 600), 0);
    // Type 9 and length 4 as little-endian words, then the stamp 0x1c02002d with its least
    // significant byte first.
    const TvUInt8 header[12] = {9, 0, 0, 0, 4, 0, 0, 0, 0x2d, 0x00, 0x02, 0x1c};
    EXPECT_EQ(std::memcmp(static_cast<TvUInt8*>(result.buffer) + 600, header, 12), 0);

    // Appending continues after the data and reallocates the same block.
    TvStream* append = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSAPPEND, &result);
    ASSERT_NE(append, nullptr);
    const TvUInt32 more = 0xdeadbeef;
    ASSERT_EQ(TvStreamWrite(append, &more, 4), append);
    ASSERT_TRUE(TvStreamClose(append, &result));
    // 612 bytes plus the 4 appended ones.
    ASSERT_EQ(result.length, 616u);
    EXPECT_EQ(std::memcmp(static_cast<TvUInt8*>(result.buffer) + 612, &more, 4), 0);
    TvFree(result.buffer);
}

TEST_F(StreamTest, InvalidTypeAndAccessAreRefused) {
    // 9 is not a stream type.
    EXPECT_EQ(TvStreamOpen(9, tvSTREAMACCESSREAD, nullptr), nullptr);
    EXPECT_EQ(StoredError().code, TvUInt32(tvERRSTREAMTYPE));
    // The error is cleared so the second refusal's code is its own.
    engine.ClearError();
    TvMemoryStream source{nullptr, 0};
    // 7 is not an access mode.
    EXPECT_EQ(TvStreamOpen(tvSTREAMTYPEMEMORY, 7, &source), nullptr);
    EXPECT_EQ(StoredError().code, TvUInt32(tvERRSTREAMACCESS));
}

TEST_F(StreamTest, TextChunks) {
    // 16-bit text keeps the low bytes: 10 bytes give 5 characters.
    const TvUInt8 wideText[10] = {'a', 0x41, 'b', 0, 'c', 0, 'd', 0, 0, 0};
    Bytes wide;
    // Type 19 marks 16-bit text; type 2 further down is plain text.
    wide.header(19, 10).raw(wideText, 10);
    char buffer[128];
    TvStream* stream = OpenRead(wide.data);
    // The first pair's high byte, 0x41, is dropped, and the fifth pair, zero, ends the string.
    EXPECT_STREQ(TvStreamReadString(buffer, stream, sizeof buffer), "abcd");
    TvStreamClose(stream, nullptr);

    // A chunk of another type before the text is skipped; the allocated form
    // terminates a body that carries no terminator of its own.
    Bytes plain;
    plain.header(1, 4).u32(0).header(2, 3).raw("xyz", 3);
    stream = OpenRead(plain.data);
    // A null buffer with size 0 asks for an allocated copy, which the caller frees with TvFree.
    char* allocated = TvStreamReadString(nullptr, stream, 0);
    ASSERT_NE(allocated, nullptr);
    EXPECT_STREQ(allocated, "xyz");
    TvFree(allocated);
    TvStreamClose(stream, nullptr);

    // A 200-byte name does not fit a 128-byte buffer: refused, the bytes
    // after the buffer untouched.
    Bytes longName;
    std::string name(199, 'n');
    // 199 characters plus c_str's terminator make the 200-byte body.
    longName.header(2, 200).raw(name.c_str(), 200);
    char guarded[129];
    // A guard byte just past the 128 bytes the call may use.
    guarded[128] = 0x5a;
    engine.ClearError();
    stream = OpenRead(longName.data);
    EXPECT_EQ(TvStreamReadString(guarded, stream, 128), nullptr);
    EXPECT_EQ(guarded[128], 0x5a);
    EXPECT_EQ(StoredError().code, tvERRNAMETOOLONG);
    TvStreamClose(stream, nullptr);

    // A body that fills the buffer exactly without a terminator has no room
    // for one.
    Bytes exact;
    exact.header(2, 4).raw("abcd", 4);
    stream = OpenRead(exact.data);
    char four[4];
    // "abcd" would need a fifth byte for the terminator, so the read is refused.
    EXPECT_EQ(TvStreamReadString(four, stream, sizeof four), nullptr);
    TvStreamClose(stream, nullptr);
}

TEST_F(StreamTest, WordReadsFailOnAnyShortRead) {
    // One full little-endian word holding 1, then only two bytes of the second word.
    std::vector<TvUInt8> data = {1, 0, 0, 0, 2, 0};
    TvStream* stream = OpenRead(data);
    TvUInt32 words[2] = {};
    EXPECT_EQ(TvStreamReadWords(stream, words, 8), nullptr);
    // The first word was already stored before the short read failed the call.
    EXPECT_EQ(words[0], 1u);
    TvStreamClose(stream, nullptr);
}

TEST_F(StreamTest, CallbackStreamsUseTheCallerFunctions) {
    struct Sink {
        std::vector<TvUInt8> bytes;
        size_t read = 0;
        bool closed = false;
    } sink;
    // Field order: close, read, write, skip, then the user pointer handed to each callback.
    TvStreamCallbacks callbacks{
        [](void* u) { static_cast<Sink*>(u)->closed = true; },
        [](void* u, void* dst, TvUInt32 n) -> TvUInt32 {
            auto* s = static_cast<Sink*>(u);
            // Near the end this returns fewer bytes than asked, so the stream sees short reads.
            TvUInt32 take = TvUInt32(std::min<size_t>(n, s->bytes.size() - s->read));
            std::memcpy(dst, s->bytes.data() + s->read, take);
            s->read += take;
            return take;
        },
        [](void* u, const void* src, TvUInt32 n) -> TvBool {
            auto* b = static_cast<const TvUInt8*>(src);
            static_cast<Sink*>(u)->bytes.insert(static_cast<Sink*>(u)->bytes.end(), b, b + n);
            return 1;
        },
        [](void* u, TvUInt32 n) -> TvBool {
            auto* s = static_cast<Sink*>(u);
            // Refuses a skip past the recorded bytes instead of moving beyond them.
            if (n > s->bytes.size() - s->read) return 0;
            s->read += n;
            return 1;
        },
        &sink};
    TvStream* stream = TvStreamOpen(tvSTREAMTYPECALLBACK, tvSTREAMACCESSWRITE, &callbacks);
    ASSERT_NE(stream, nullptr);
    TvStreamWriteChunkHeader(stream, 2, 4, tvLIBRARYVERSION, tvLIBRARYBUILD);
    // The four bytes include the terminator of "abc".
    TvStreamWrite(stream, "abc", 4);
    TvStreamWriteChunkHeader(stream, 14, 0, tvLIBRARYVERSION, tvLIBRARYBUILD);
    TvStreamClose(stream, nullptr);
    EXPECT_TRUE(sink.closed);
    // 12 + 4 + 12 = 28 bytes.
    ASSERT_EQ(sink.bytes.size(), 28u);
    stream = TvStreamOpen(tvSTREAMTYPECALLBACK, tvSTREAMACCESSREAD, &callbacks);
    // Finding chunk 14 skips chunk 2 through the skip callback and then reads the empty chunk's
    // header, which uses up all 28 bytes.
    EXPECT_TRUE(TvStreamFindChunk(stream, 14, nullptr, nullptr));
    EXPECT_EQ(sink.read, 28u);
    TvStreamClose(stream, nullptr);

    // A sink that refuses: staged and word writes report the failure.
    callbacks.write = [](void*, const void*, TvUInt32) -> TvBool { return 0; };
    stream = TvStreamOpen(tvSTREAMTYPECALLBACK, tvSTREAMACCESSWRITE, &callbacks);
    const TvUInt32 words[100] = {};
    // sizeof words is 400 bytes, and every write to the sink is refused.
    EXPECT_EQ(TvStreamWriteStaged(stream, words, sizeof words), nullptr);
    EXPECT_EQ(TvStreamWriteWords(stream, words, sizeof words), nullptr);
    TvStreamClose(stream, nullptr);
}

TEST_F(StreamTest, PathAndHandleStreamsGoThroughTheFileLayer) {
    // The file layer is opened and mounted before any path stream opens a file.
    ASSERT_TRUE(TvFsManagerOpen(-1));
    ASSERT_TRUE(TvFsMount());
    TvStream* stream = TvStreamOpen(tvSTREAMTYPEPATH, tvSTREAMACCESSWRITE, "chunks.tvs");
    ASSERT_NE(stream, nullptr);
    std::string text(300, 't');
    ASSERT_TRUE(TvStreamWriteChunkHeader(stream, 5, 8, tvLIBRARYVERSION, tvLIBRARYBUILD));
    ASSERT_TRUE(TvStreamWrite(stream, "12345678", 8));
    // 300 characters plus the terminator make a 301-byte body.
    ASSERT_TRUE(TvStreamWriteString(stream, text.c_str()));
    ASSERT_TRUE(TvStreamClose(stream, nullptr));

    stream = TvStreamOpen(tvSTREAMTYPEPATH, tvSTREAMACCESSAPPEND, "chunks.tvs");
    ASSERT_TRUE(TvStreamWriteChunkHeader(stream, 14, 0, tvLIBRARYVERSION, tvLIBRARYBUILD));
    ASSERT_TRUE(TvStreamClose(stream, nullptr));

    TvFsFile* file = TvFsOpen("chunks.tvs", "rb");
    ASSERT_NE(file, nullptr);
    stream = TvStreamOpen(tvSTREAMTYPEHANDLE, tvSTREAMACCESSREAD, file);
    ASSERT_NE(stream, nullptr);
    // Reading the string skips chunk 5 and its 8 bytes, then reads the text chunk.
    char* read = TvStreamReadString(nullptr, stream, 0);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(std::string(read), text);
    TvFree(read);
    EXPECT_TRUE(TvStreamFindChunk(stream, 14, nullptr, nullptr));
    ASSERT_EQ(StoredError().code, tvERRNOERROR);
    // A second search from the end fails and stores the stream-end error.
    EXPECT_FALSE(TvStreamFindChunk(stream, 14, nullptr, nullptr));
    EXPECT_EQ(StoredError().code, tvERRSTREAMEND);
    ASSERT_TRUE(TvStreamClose(stream, nullptr));
    // The handle stream left the caller's file open.
    EXPECT_EQ(TvFsTell(file), TvInt32(12 + 8 + 12 + 301 + 12));
    TvFsClose(file);

    // A chunk whose body runs past the end of the file is refused when found;
    // measuring the file leaves the position where it was.
    stream = TvStreamOpen(tvSTREAMTYPEPATH, tvSTREAMACCESSWRITE, "short.tvs");
    ASSERT_TRUE(TvStreamWriteChunkHeader(stream, 14, 1000, tvLIBRARYVERSION, tvLIBRARYBUILD));
    ASSERT_TRUE(TvStreamWrite(stream, "abcd", 4));
    ASSERT_TRUE(TvStreamClose(stream, nullptr));
    engine.ClearError();
    stream = TvStreamOpen(tvSTREAMTYPEPATH, tvSTREAMACCESSREAD, "short.tvs");
    ASSERT_NE(stream, nullptr);
    EXPECT_FALSE(TvStreamFindChunk(stream, 14, nullptr, nullptr));
    EXPECT_EQ(StoredError().code, tvERRSTREAMEND);
    // After the refused find the stream sits just past the header, so only the 4 body bytes
    // remain.
    EXPECT_TRUE(TvStreamCanRead(stream, 4));
    EXPECT_FALSE(TvStreamCanRead(stream, 5));
    char body[4] = {};
    EXPECT_EQ(TvStreamRead(stream, body, 4), 4u);
    EXPECT_EQ(std::string(body, 4), "abcd");
    ASSERT_TRUE(TvStreamClose(stream, nullptr));

    engine.ClearError();
    // A missing file is refused at open with the file-open error.
    EXPECT_EQ(TvStreamOpen(tvSTREAMTYPEPATH, tvSTREAMACCESSREAD, "missing.tvs"), nullptr);
    EXPECT_EQ(StoredError().code, tvERRFILEOPEN);
    TvFsManagerClose();
}

// One valid file with a frame list, a camera and a text chunk, cut at every
// shorter length: each cut must fail cleanly (the sanitizers catch any read
// past the copy, which is allocated to the exact length, and any leak).
TEST_F(StreamTest, TruncationSweep) {
    // A three-level hierarchy with one translated frame gives the frame list real content to
    // write.
    TvFrame* root = TvFrameCreate();
    TvFrame* child = TvFrameCreate();
    TvFrame* grandchild = TvFrameCreate();
    TvVec3 move{1, 2, 3};
    TvFrameTranslate(child, &move, tvMATRIXOP_REPLACE);
    TvFrameAddChild(root, child);
    TvFrameAddChild(child, grandchild);
    TvFrameList list{};
    ASSERT_TRUE(TvFrameListMake(&list, root));
    TvCamera* camera = TvCameraCreate();

    TvStream* out = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSWRITE, nullptr);
    ASSERT_TRUE(TvFrameListStreamWrite(&list, out));
    ASSERT_TRUE(TvCameraStreamWrite(camera, out));
    ASSERT_TRUE(TvStreamWriteString(out, "end"));
    TvMemoryStream file{};
    // The written bytes move into file, and the originals are destroyed, so only the stream copy
    // is left.
    TvStreamClose(out, &file);
    TvFrameListRelease(&list);
    TvFrameDestroyHierarchy(root);
    TvCameraDestroy(camera);

    // Returns true only if the frame list, the camera and the "end" text all read back. It frees
    // whatever was read even when a later part fails.
    auto readAll = [](const TvUInt8* data, TvUInt32 length) {
        TvMemoryStream source{const_cast<TvUInt8*>(data), length};
        TvStream* in = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSREAD, &source);
        bool ok = false;
        TvFrameList frames{};
        TvCamera* cam = nullptr;
        char text[16];
        if (TvStreamFindChunk(in, tvCHUNKFRAMELIST, nullptr, nullptr) &&
            TvFrameListRead(in, &frames)) {
            if (TvStreamFindChunk(in, tvCHUNKCAMERA, nullptr, nullptr) &&
                (cam = TvCameraStreamRead(in)) != nullptr) {
                ok = TvStreamReadString(text, in, sizeof text) != nullptr &&
                     std::strcmp(text, "end") == 0;
                TvCameraDestroy(cam);
            }
            // The read list's first entry is taken as the root of the new hierarchy. The hierarchy
            // is destroyed before the list that points at it is released.
            TvFrameDestroyHierarchy(frames.frames[0]);
            TvFrameListRelease(&frames);
        }
        TvStreamClose(in, nullptr);
        return ok;
    };
    auto* bytes = static_cast<TvUInt8*>(file.buffer);
    // The whole file must read back, so every failure in the loop comes from the cut.
    EXPECT_TRUE(readAll(bytes, file.length));
    for (TvUInt32 cut = 0; cut < file.length; ++cut) {
        // At least one byte is allocated, so cut 0 still has a real pointer while the length
        // passed stays 0.
        auto* copy = static_cast<TvUInt8*>(std::malloc(cut ? cut : 1));
        std::memcpy(copy, bytes, cut);
        EXPECT_FALSE(readAll(copy, cut)) << "cut at " << cut;
        std::free(copy);
    }
    TvFree(file.buffer);
}

} // namespace
