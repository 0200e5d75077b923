// Textures: reading from images (masks, gamma, file and automatic mip
// levels), sharing through dictionaries, and the texture chunk.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/core/stream.h"
#include "engine/core/texture.h"
#include "tests/support/image_fixture.h"

namespace {

using tvtest::Bytes;
using tvtest::ImageCensus;
using tvtest::StoredError;
using tvtest::TextImage;
using tvtest::WriteFile;

// Paths handed to the image reader, in call order. SetUp clears it because, as a global, it
// outlives each test.
std::vector<std::string> readerCalls;
// When set, the texture plugin's stream callback returns null, so the extension read inside a
// chunk fails.
bool failExtension = false;

// Reader registered for the "tst" extension: it records the full path it was given, then reads the
// text image stored there.
TvImage* RecordingReader(const char* path) {
    readerCalls.push_back(path);
    return tvtest::TextImageRead(path);
}

constexpr TvUInt32 kTexturePlugin = 0xfe03;

// Registration hook run by the engine session: the image census first, then the texture plugin and
// its stream callback. It returns 0 as soon as either registration fails.
TvBool RegisterPlugins() {
    if (!ImageCensus::Register()) return 0;
    if (TvTextureRegisterPlugin(4, kTexturePlugin, nullptr, nullptr, nullptr) < 0) return 0;
    TvTextureSetStreamCallBacks(
        kTexturePlugin,
        [](TvStream* stream, TvInt32 length, void*, TvInt32, TvInt32) -> TvStream* {
            if (failExtension) return nullptr;
            // On success the callback skips the extension's length bytes and hands the same stream
            // back, so the chunk reader carries on after it.
            return TvStreamSkip(stream, TvUInt32(length));
        },
        nullptr, nullptr);
    return 1;
}

class TextureTest : public ::testing::Test {
  protected:
    tvtest::ScratchDir dir;
    tvtest::EngineSession files{{RegisterPlugins}, {.files = true}};
    tvtest::SoftRasterDevice device;

    // The reader and image path are set per test, so the name "Stone" is looked up as
    // "textures/Stone.tst".
    void SetUp() override {
        ASSERT_TRUE(files.ok());
        device.Install();
        readerCalls.clear();
        failExtension = false;
        ASSERT_TRUE(TvImageRegisterFormat("tst", RecordingReader, nullptr));
        ASSERT_TRUE(TvImageSetPath("textures/"));
    }
    // Every texture read must destroy the images it used, mask and mip-level images included, or
    // this count stays above zero.
    void TearDown() override { EXPECT_EQ(ImageCensus::Live(), 0) << "images left alive"; }
    // Textures still alive (their rasters are alive in the device).
    size_t LiveRasters() const { return device.rasters.size(); }
};

TEST_F(TextureTest, ReadsFromImagesAndSharesByName) {
    WriteFile("textures/Stone.tst", TextImage(2, 2, 64, 128, 16, 200));
    ASSERT_TRUE(TvImageSetGamma(2.0f));

    TvTexture* stone = TvTextureRead("Stone", nullptr);
    ASSERT_NE(stone, nullptr);
    EXPECT_EQ(readerCalls, (std::vector<std::string>{"textures/Stone.tst"}));
    EXPECT_STREQ(stone->name, "Stone");
    EXPECT_STREQ(stone->mask, "");
    EXPECT_EQ(stone->sampling, 0x1101u);
    EXPECT_EQ(stone->refCount, 1);
    EXPECT_EQ(stone->dictionary, TvTexDictionaryGetCurrent());
    ASSERT_NE(stone->raster, nullptr);
    EXPECT_EQ(stone->raster->type, tvRASTERTYPETEXTURE);
    // Gamma-corrected on the way in; alpha kept.
    EXPECT_EQ(device.Pixel(stone->raster, 0, 1, 1), (std::vector<int>{128, 181, 64, 200}));
    EXPECT_TRUE(stone->raster->privateFlags & tvRASTERGAMMACORRECTED);

    // Another letter case finds the same texture and adds a reference.
    EXPECT_EQ(TvTextureRead("sTONE", nullptr), stone);
    EXPECT_EQ(stone->refCount, 2);
    EXPECT_EQ(readerCalls.size(), 1u);
    // "Ston" is only a prefix of the stored name and has no file of its own, so the read fails and
    // stores tvERRTEXTURENOTFOUND.
    EXPECT_EQ(TvTextureRead("Ston", nullptr), nullptr); // whole names only
    EXPECT_EQ(StoredError().moduleId, tvMODULECORE);
    EXPECT_EQ(StoredError().code, tvERRTEXTURENOTFOUND);

    // The first destroy only drops the count from 2 to 1, so the raster stays. After the second,
    // the raster is gone and the dictionary no longer finds the name.
    TvTextureDestroy(stone);
    EXPECT_EQ(LiveRasters(), 1u);
    TvTextureDestroy(stone);
    EXPECT_EQ(LiveRasters(), 0u);
    EXPECT_EQ(TvTexDictionaryFindNamedTexture(TvTexDictionaryGetCurrent(), "stone"), nullptr);
}

TEST_F(TextureTest, MaskSuppliesAlpha) {
    WriteFile("textures/fence.tst", TextImage(2, 2, 10, 20, 30));
    WriteFile("textures/fencemask.tst", TextImage(2, 2, 5, 77, 6));
    WriteFile("textures/tiny.tst", TextImage(1, 1, 5, 77, 6));
    TvTexture* fence = TvTextureRead("fence", "fencemask");
    ASSERT_NE(fence, nullptr);
    EXPECT_STREQ(fence->mask, "fencemask");
    // Colour comes from the named image and alpha from the mask image named second.
    EXPECT_EQ(device.Pixel(fence->raster, 0, 0, 1), (std::vector<int>{10, 20, 30, 77}));
    TvTextureDestroy(fence);

    // A mask of another size fails the texture; a missing image with a
    // mask fails without touching the mask.
    EXPECT_EQ(TvTextureRead("fence", "tiny"), nullptr);
    readerCalls.clear();
    EXPECT_EQ(TvTextureRead("absent", "fencemask"), nullptr);
    EXPECT_TRUE(readerCalls.empty());
    EXPECT_EQ(LiveRasters(), 0u);
}

TEST_F(TextureTest, NamesAreCutTo31Characters) {
    std::string name(40, 'n');
    WriteFile("textures/" + name + ".tst", TextImage(1, 1, 1, 1, 1));
    TvTexture* texture = TvTextureRead(name.c_str(), nullptr);
    ASSERT_NE(texture, nullptr);
    // The stored name is cut to 31 characters, yet the file was found under its full 40-character
    // name. The read succeeds but still stores tvERRNAMETOOLONG.
    EXPECT_EQ(std::string(texture->name), std::string(31, 'n'));
    EXPECT_EQ(StoredError().code, tvERRNAMETOOLONG);
    TvTextureSetMaskName(texture, "short");
    EXPECT_STREQ(texture->mask, "short");
    TvTextureDestroy(texture);
}

TEST_F(TextureTest, DictionariesFindAddRemoveAndDestroy) {
    WriteFile("textures/a.tst", TextImage(1, 1, 1, 1, 1));
    WriteFile("textures/b.tst", TextImage(1, 1, 2, 2, 2));
    TvTexDictionary* first = TvTexDictionaryGetCurrent();
    TvTexture* a = TvTextureRead("a", nullptr);
    TvTexDictionary* second = TvTexDictionaryCreate();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->object.type, 6);
    TvTexDictionarySetCurrent(second);
    TvTexture* b = TvTextureRead("b", nullptr);
    EXPECT_EQ(b->dictionary, second);
    EXPECT_EQ(TvTexDictionaryFindNamedTexture(second, "B"), b);
    EXPECT_EQ(TvTexDictionaryFindNamedTexture(second, "a"), nullptr);

    // Move b into the first dictionary, then take it out again.
    TvTexDictionaryAddTexture(first, b);
    EXPECT_EQ(TvTexDictionaryFindNamedTexture(first, "b"), b);
    EXPECT_EQ(TvTexDictionaryFindNamedTexture(second, "b"), nullptr);
    TvTexDictionaryRemoveTexture(b);
    EXPECT_EQ(b->dictionary, nullptr);
    TvTexDictionaryAddTexture(second, b);

    // Destroying the current dictionary leaves none current; reads then
    // search every dictionary.
    TvTextureRead("b", nullptr); // a second reference, held elsewhere
    ASSERT_EQ(b->refCount, 2);
    // Destroying second drops its reference to b (2 → 1) and clears b's dictionary pointer, so the
    // other holder keeps a usable texture.
    TvTexDictionaryDestroy(second);
    EXPECT_EQ(TvTexDictionaryGetCurrent(), nullptr);
    EXPECT_EQ(b->refCount, 1);
    EXPECT_EQ(b->dictionary, nullptr); // detached, not left pointing at freed memory
    // With no current dictionary the read searches all of them and finds a, still in first.
    EXPECT_EQ(TvTextureRead("a", nullptr), a);
    EXPECT_EQ(a->refCount, 2);
    TvTextureDestroy(a);
    TvTextureDestroy(b);
    // a is down to the one reference first holds, and b reached zero, so only a's raster is left.
    EXPECT_EQ(LiveRasters(), 1u);

    // Every dictionary goes through ForAll, as the shell does at shut-down.
    int seen = 0;
    // The callback destroys each dictionary it is handed. Only first remains, so it runs once and
    // takes a's last raster with it.
    TvTexDictionaryForAll(
        [](TvTexDictionary* d, void* count) -> TvTexDictionary* {
            ++*static_cast<int*>(count);
            TvTexDictionaryDestroy(d);
            return d;
        },
        &seen);
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(LiveRasters(), 0u);
}

TEST_F(TextureTest, FileMipLevelsUseHexSuffixes) {
    // With 17 levels on the device, level 0 (4x4) and 16 more levels are each read from files,
    // each as an image and its mask.
    device.levelCount = 17;
    TvTextureSetMipmapping(1);
    WriteFile("textures/t.tst", TextImage(4, 4, 0, 0, 0));
    WriteFile("textures/k.tst", TextImage(4, 4, 0, 0, 0));
    // Level n uses hex digit n as its suffix, "tm1" to "tmf", with i = n − 1. Level 1 is 2x2 and
    // every later level is 1x1.
    const char* digits = "123456789abcdef";
    for (int i = 0; i < 15; ++i) {
        const int size = i == 0 ? 2 : 1;
        WriteFile(std::string("textures/tm") + digits[i] + ".tst",
                  TextImage(size, size, 16 * (i + 1), 0, 0));
        WriteFile(std::string("textures/km") + digits[i] + ".tst",
                  TextImage(size, size, 10 * i, 0, 0));
    }
    ASSERT_TRUE(TvImageSetGamma(2.0f));
    TvTexture* texture = TvTextureRead("t", "k");
    ASSERT_NE(texture, nullptr);
    // Each level reads its image and then its mask, so level n sits at indices 2n and 2n+1. Level
    // 1 is at 2, level 10 ('a') at 20, level 15 ('f') at 30, and level 16, which reuses the base
    // names, at 32.
    ASSERT_EQ(readerCalls.size(), 34u); // image and mask for each of 17 levels
    EXPECT_EQ(readerCalls[2], "textures/tm1.tst");
    EXPECT_EQ(readerCalls[3], "textures/km1.tst");
    EXPECT_EQ(readerCalls[20], "textures/tma.tst");
    EXPECT_EQ(readerCalls[30], "textures/tmf.tst");
    EXPECT_EQ(readerCalls[32], "textures/t.tst"); // level 16 has no suffix
    // Each level has its own image, mask and gamma correction.
    EXPECT_EQ(device.Pixel(texture->raster, 1, 1, 1), (std::vector<int>{64, 0, 0, 0}));
    EXPECT_EQ(device.Pixel(texture->raster, 10, 0, 0), (std::vector<int>{202, 0, 0, 90}));
    // Level 1 is locked to learn its size, and later rewritten whole.
    EXPECT_NE(std::find(device.locks.begin(), device.locks.end(), 0x102), device.locks.end());
    EXPECT_NE(std::find(device.locks.begin(), device.locks.end(), 0x105), device.locks.end());
    TvTextureDestroy(texture);

    // A missing level fails the texture and leaves nothing behind.
    std::remove("textures/tm3.tst");
    EXPECT_EQ(TvTextureRead("t", "k"), nullptr);
    EXPECT_EQ(LiveRasters(), 0u);
}

TEST_F(TextureTest, AutomaticMipmapsCopyLevelZeroAsItIs) {
    TvTextureSetMipmapping(1);
    TvTextureSetAutoMipmapping(1);
    WriteFile("textures/auto.tst", TextImage(2, 2, 64, 64, 64));
    ASSERT_TRUE(TvImageSetGamma(2.0f));
    TvTexture* texture = TvTextureRead("auto", nullptr);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->raster->format & 0x90, 0x90);
    // Here the colour stays 64 despite gamma 2.0, alpha (absent from the image) is 255, and no
    // level files are read, only the base image.
    EXPECT_EQ(device.Pixel(texture->raster, 0, 0, 0), (std::vector<int>{64, 64, 64, 255}));
    EXPECT_EQ(readerCalls.size(), 1u);
    TvTextureDestroy(texture);
}

TEST_F(TextureTest, BuildMipmapsResizesEachLevel) {
    TvRaster* raster = TvRasterCreate(4, 4, 32, 0x9504); // mipmapped, automatic
    TvImage* image = TvImageCreate(4, 4, 32);
    TvImageAllocatePixels(image);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            image->pixels[y * image->stride + 4 * x] = TvUInt8(x < 2 ? 40 : 200);
    ASSERT_EQ(TvTextureBuildMipmaps(raster, image), raster);
    EXPECT_EQ(raster->format, 0x95); // the automatic flag is back
    // Level 1 averages pairs of columns: (40+40)/2 = 40 at x 0 and (200+200)/2 = 200 at x 1. Level
    // 2 averages those two: (40+200)/2 = 120.
    EXPECT_EQ(device.Pixel(raster, 1, 0, 0)[0], 40);
    EXPECT_EQ(device.Pixel(raster, 1, 1, 0)[0], 200);
    EXPECT_EQ(device.Pixel(raster, 2, 0, 0)[0], 120);
    TvImageDestroy(image); // still the caller's

    // Without an image, level 0 comes from the raster itself.
    ASSERT_EQ(TvTextureBuildMipmaps(raster, nullptr), raster);
    EXPECT_EQ(device.Pixel(raster, 2, 0, 0)[0], 120);
    TvRasterDestroy(raster);
}

// A texture chunk's children, as a material holds them.
Bytes TextureChunk(TvUInt32 word, const std::string& name, const std::string& mask,
                   bool extension = false) {
    // Layout: a 4-byte struct chunk (type 1) holding the word, two string chunks (type 2) for name
    // and mask, then the extension chunk (type 3), which may be empty.
    Bytes b;
    b.header(1, 4).u32(word);
    for (const std::string* text : {&name, &mask}) {
        // Each string is padded to a multiple of 4 with at least one zero byte: "wall" (4
        // characters) → 8, "" → 4, 200 characters → 204.
        TvUInt32 length = TvUInt32(text->size() + 4) & ~3u;
        b.header(2, length);
        std::vector<TvUInt8> body(length, 0);
        std::memcpy(body.data(), text->data(), text->size());
        b.raw(body.data(), body.size());
    }
    // The extension body is 16 bytes: one 12-byte plugin chunk header plus its 4-byte value, which
    // the callback skips.
    if (extension)
        b.header(3, 16).header(kTexturePlugin, 4).u32(0);
    else
        b.header(3, 0);
    return b;
}

// The bytes start at the struct chunk, with no texture chunk header in front; ChunkRoundTrip lets
// TvStreamFindChunk consume that header before reading.
TvTexture* ReadChunk(Bytes& bytes) {
    TvMemoryStream memory{bytes.data.data(), TvUInt32(bytes.data.size())};
    TvStream* stream = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSREAD, &memory);
    TvTexture* texture = TvTextureStreamRead(stream);
    TvStreamClose(stream, nullptr);
    return texture;
}

TEST_F(TextureTest, ChunkSamplingAndMipmapSwitches) {
    WriteFile("textures/wall.tst", TextImage(2, 2, 1, 2, 3));
    WriteFile("textures/roof.tst", TextImage(2, 2, 1, 2, 3));
    struct Case {
        const char* name;
        TvUInt32 word, sampling;
        TvUInt8 rasterFormatBits; // mip flags of the raster the read made
    } cases[] = {
        {"wall", 0x0102, 0x1102, 0x00}, // V addressing copies U
        {"roof", 0x3304, 0x3304, 0x90}, // filter 4, bit 16 clear: automatic mips
    };
    // After each chunk read, both mipmapping switches are off again, as they were before, even for
    // the chunk that asked for automatic mips.
    for (const Case& c : cases) {
        Bytes bytes = TextureChunk(c.word, c.name, "", true);
        TvTexture* texture = ReadChunk(bytes);
        ASSERT_NE(texture, nullptr) << c.name;
        EXPECT_EQ(texture->sampling, c.sampling) << c.name;
        EXPECT_EQ(texture->raster->format & 0x90, c.rasterFormatBits) << c.name;
        EXPECT_FALSE(TvTextureGetMipmapping());
        EXPECT_FALSE(TvTextureGetAutoMipmapping());
        TvTextureDestroy(texture);
    }
    // The switches come back to what they were, on for once.
    TvTextureSetMipmapping(1);
    Bytes bytes = TextureChunk(0x0101, "wall", "");
    TvTexture* texture = ReadChunk(bytes);
    ASSERT_NE(texture, nullptr);
    EXPECT_TRUE(TvTextureGetMipmapping());
    EXPECT_FALSE(TvTextureGetAutoMipmapping());
    // A second read finds it and keeps its sampling.
    Bytes again = TextureChunk(0x0202, "WALL", "");
    EXPECT_EQ(ReadChunk(again), texture);
    EXPECT_EQ(texture->refCount, 2);
    EXPECT_EQ(texture->sampling, 0x1101u);
    TvTextureDestroy(texture);
    TvTextureDestroy(texture);
}

TEST_F(TextureTest, ChunkFailuresLeaveNothingBehind) {
    WriteFile("textures/wall.tst", TextImage(2, 2, 1, 2, 3));
    // A failing extension read releases the new texture.
    failExtension = true;
    Bytes bytes = TextureChunk(0x1101, "wall", "", true);
    EXPECT_EQ(ReadChunk(bytes), nullptr);
    EXPECT_EQ(LiveRasters(), 0u);
    failExtension = false;

    // A name longer than its 128-byte buffer, a missing texture, a body
    // longer than 4 bytes (read, rest skipped), a version outside the window.
    Bytes longName = TextureChunk(0x1101, std::string(200, 'w'), "");
    EXPECT_EQ(ReadChunk(longName), nullptr);
    Bytes missing = TextureChunk(0x1101, "nothing", "");
    EXPECT_EQ(ReadChunk(missing), nullptr);
    // Only the missing texture's chunk counts as sound.
    for (Bytes* chunk : {&missing, &longName}) {
        TvMemoryStream memory{chunk->data.data(), TvUInt32(chunk->data.size())};
        TvStream* stream = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSREAD, &memory);
        TvTexture* texture = nullptr;
        EXPECT_EQ(TvTextureStreamReadChecked(stream, &texture), chunk == &missing ? 1 : 0);
        EXPECT_EQ(texture, nullptr);
        TvStreamClose(stream, nullptr);
    }
    Bytes longBody;
    // An 8-byte struct chunk: the word 0x0202, then 4 extra bytes the reader has to skip before
    // the name chunk.
    longBody.header(1, 8).u32(0x0202).u32(0xdeadbeef);
    Bytes rest = TextureChunk(0, "wall", "");
    // The first 16 bytes of the built chunk (its 12-byte struct header and 4-byte word) are
    // dropped, keeping only the name, mask and extension.
    longBody.raw(rest.data.data() + 16, rest.data.size() - 16);
    TvTexture* texture = ReadChunk(longBody);
    ASSERT_NE(texture, nullptr);
    // 0x0202 becomes 0x2202, with V addressing copying U as in the wall case.
    EXPECT_EQ(texture->sampling, 0x2202u);
    TvTextureDestroy(texture);
    Bytes oldVersion;
    oldVersion.header(1, 4, TvStreamEncodeStamp(0x34000, 0x2d)).u32(0x1101);
    EXPECT_EQ(ReadChunk(oldVersion), nullptr);
    // The failed read still puts the mipmapping switch back off.
    EXPECT_FALSE(TvTextureGetMipmapping());
    EXPECT_EQ(LiveRasters(), 0u);
}

TEST_F(TextureTest, ChunkRoundTrip) {
    WriteFile("textures/grass.tst", TextImage(2, 2, 1, 2, 3));
    WriteFile("textures/grassmask.tst", TextImage(2, 2, 1, 2, 3));
    TvTexture* texture = TvTextureRead("grass", "grassmask");
    ASSERT_NE(texture, nullptr);
    texture->sampling = 0x2306;

    TvStream* out = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSWRITE, nullptr);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(TvTextureStreamWrite(texture, out), texture);
    TvMemoryStream written{};
    // Closing the write stream hands its buffer and length to written; the test frees that buffer
    // later with TvFree.
    TvStreamClose(out, &written);
    EXPECT_EQ(written.length, TvTextureStreamGetSize(texture));
    TvTextureDestroy(texture);
    ASSERT_EQ(LiveRasters(), 0u);

    TvStream* in = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSREAD, &written);
    TvUInt32 length = 0, version = 0;
    ASSERT_TRUE(TvStreamFindChunk(in, tvCHUNKTEXTURE, &length, &version));
    // The 12 extra bytes are the texture chunk header that TvStreamFindChunk already read past.
    EXPECT_EQ(length + 12, written.length);
    texture = TvTextureStreamRead(in);
    TvStreamClose(in, nullptr);
    TvFree(written.buffer);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->sampling, 0x2306u);
    EXPECT_STREQ(texture->mask, "grassmask");
    // Filter 6 with automatic mips: the raster was made with them.
    EXPECT_EQ(texture->raster->format & 0x90, 0x90);
    TvTextureDestroy(texture);
}

} // namespace
