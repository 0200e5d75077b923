// The device-native texture form: write, read and write again gives the
// same bytes for every format the device offers (compressed and cube forms
// included), and malformed bodies fail cleanly.
#include "tests/engine/d3d9/raster_engine_fixture.h"

#include "engine/core/stream.h"
#include "engine/core/texture.h"

#include <algorithm>
#include <functional>
#include <string>

namespace {

using Bytes = std::vector<TvUInt8>;

class NativeTest : public D3D9EngineTest {
  protected:
    // Opens a write-only memory stream and hands it to the device's native-write entry in the
    // engine's standard function table. Closing the stream fills `result` with the buffer and its
    // length. The bytes are copied out only when the write reported success, so an empty vector
    // stands for a failed write. The buffer is freed either way.
    static Bytes Write(const TvTexture* texture) {
        TvStream* out = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSWRITE, nullptr);
        EXPECT_NE(out, nullptr);
        // The entry takes a non-const texture pointer, hence the cast; the texture is only written
        // out here.
        const bool ok = TvEngineInstance->standardFuncs[tvDEV_NATIVE_WRITE](
            out, const_cast<TvTexture*>(texture), 0);
        TvMemoryStream result{};
        TvStreamClose(out, &result);
        Bytes bytes;
        if (ok)
            bytes.assign(static_cast<TvUInt8*>(result.buffer),
                         static_cast<TvUInt8*>(result.buffer) + result.length);
        TvFree(result.buffer);
        return bytes;
    }
    // Reads a texture back from `bytes` through a read-only memory stream and the device's
    // native-read entry. It returns null when the stream cannot open or the read reports failure.
    static TvTexture* Read(const Bytes& bytes) {
        TvMemoryStream source{const_cast<TvUInt8*>(bytes.data()), TvUInt32(bytes.size())};
        TvStream* in = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSREAD, &source);
        if (!in) return nullptr;
        TvTexture* texture = nullptr;
        // On a reported failure the result is forced back to null, so a caller never receives
        // whatever the read may have left in `texture`.
        if (!TvEngineInstance->standardFuncs[tvDEV_NATIVE_READ](&texture, in, 0)) texture = nullptr;
        TvStreamClose(in, nullptr);
        return texture;
    }
    // A texture over a new raster whose levels hold a byte pattern.
    static TvTexture* Patterned(TvInt32 flags, int width, int height) {
        // Every level is locked in turn. While a level is locked, `r->height` and `r->stride`
        // describe that level, so the loop fills whole rows of it, including any padding past the
        // last pixel. That makes every stored byte predictable for the byte-for-byte comparisons.
        TvRaster* r = TvRasterCreate(width, height, 0, flags);
        if (!r) return nullptr;
        const int levels = TvRasterGetNumLevels(r);
        for (int level = 0; level < levels; ++level) {
            TvUInt8* p = TvRasterLock(r, TvUInt8(level), tvRASTERLOCKWRITE);
            // A failed lock stops the filling, and the texture is still made over what has been
            // written so far.
            if (!p) break;
            for (int y = 0; y < r->height; ++y)
                for (int i = 0; i < r->stride; ++i)
                    p[y * r->stride + i] = TvUInt8(level * 50 + y * 7 + i);
            TvRasterUnlock(r);
        }
        TvTexture* t = TvTextureCreate(r);
        TvTextureSetName(t, "brick");
        TvTextureSetMaskName(t, "brickmask");
        // A distinctive sampling value that the round-trip test checks after reading back.
        t->sampling = 0x2306;
        return t;
    }
};

// Appends `v` least significant byte first: 0x1102 becomes 02 11 00 00.
void Put32(Bytes* b, TvUInt32 v) {
    for (int i = 0; i < 4; ++i)
        b->push_back(TvUInt8(v >> (8 * i)));
}

// A body written by hand: header blocks, no palette, then `levels` of each
// face with the given sizes.
Bytes Handmade(TvInt32 rasterFormat, TvUInt32 d3dFormat, int width, int height, int depth,
               int levelCount, TvUInt8 flags, int faces, const std::vector<TvUInt32>& sizes) {
    // The body header is 88 bytes: two 32-bit words, a 32-byte name, a 32-byte mask name (all zero
    // here), raster format, Direct3D format, 16-bit width and height, then one byte each for
    // depth, level count, type and flags. With the 12-byte chunk header in front, the first level
    // size lands at offset 100.
    Bytes body;
    Put32(&body, 9);
    Put32(&body, 0x1102);
    std::string name = "stone";
    name.resize(32, '\0');
    body.insert(body.end(), name.begin(), name.end());
    body.insert(body.end(), 32, 0);
    Put32(&body, TvUInt32(rasterFormat));
    Put32(&body, d3dFormat);
    body.push_back(TvUInt8(width)), body.push_back(TvUInt8(width >> 8));
    body.push_back(TvUInt8(height)), body.push_back(TvUInt8(height >> 8));
    body.push_back(TvUInt8(depth)), body.push_back(TvUInt8(levelCount));
    body.push_back(TvUInt8(tvRASTERTYPETEXTURE)), body.push_back(flags);
    // Level bytes start at 14 and step by 13, wrapping past 255. Nonzero, varied content shows
    // whether the reader and writer keep every byte.
    TvUInt8 fill = 1;
    for (int f = 0; f < faces; ++f)
        for (TvUInt32 size : sizes) {
            Put32(&body, size);
            for (TvUInt32 i = 0; i < size; ++i)
                body.push_back(fill += 13);
        }
    // A 12-byte chunk header: chunk id, body length and a stamp encoded from the library's own
    // version, which the reader accepts.
    Bytes chunk;
    Put32(&chunk, tvCHUNKPLAINDATA);
    Put32(&chunk, TvUInt32(body.size()));
    Put32(&chunk, TvStreamEncodeStamp(tvLIBRARYVERSION, tvLIBRARYBUILD));
    chunk.insert(chunk.end(), body.begin(), body.end());
    return chunk;
}

// For each format: write, check that the size entry agrees with the written length, read back,
// check the names and sampling, then write the copy. Comparing the second write with the first
// covers every header field and every level byte.
TEST_F(NativeTest, WriteReadWriteGivesTheSameBytesForEveryFormat) {
    struct Case {
        const char* name;
        TvInt32 flags;
        int width, height;
    };
    const Case cases[] = {
        {"1555", tvRASTERFORMAT1555, 8, 4},
        {"565", tvRASTERFORMAT565, 8, 4},
        {"4444", tvRASTERFORMAT4444, 8, 4},
        {"L8", tvRASTERFORMATL8, 6, 3},
        {"8888", tvRASTERFORMAT8888, 8, 4},
        {"888", tvRASTERFORMAT888, 8, 4},
        {"555", tvRASTERFORMAT555, 8, 4},
        {"888 with mip levels", tvRASTERFORMAT888 | tvRASTERFORMATMIPMAP, 16, 8},
        {"4444 with mip levels", tvRASTERFORMAT4444 | tvRASTERFORMATMIPMAP, 5, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TvTexture* t = Patterned(tvRASTERTYPETEXTURE | c.flags, c.width, c.height);
        ASSERT_NE(t, nullptr);
        const Bytes first = Write(t);
        ASSERT_FALSE(first.empty());
        TvUInt32 size = 0;
        ASSERT_TRUE(TvEngineInstance->standardFuncs[tvDEV_NATIVE_SIZE](&size, t, 0));
        EXPECT_EQ(size, first.size());
        TvTexture* copy = Read(first);
        ASSERT_NE(copy, nullptr);
        EXPECT_STREQ(copy->name, "brick");
        EXPECT_STREQ(copy->mask, "brickmask");
        EXPECT_EQ(copy->sampling, 0x2306u);
        EXPECT_EQ(Write(copy), first);
        TvTextureDestroy(copy);
        TvTextureDestroy(t);
    }
}

// Checks the written layout at fixed offsets for a mipmapped 16 x 4 565 texture, then walks the
// level blocks.
TEST_F(NativeTest, HeaderFieldsAndLevelSizes) {
    TvTexture* t = Patterned(tvRASTERTYPETEXTURE | tvRASTERFORMAT565 | tvRASTERFORMATMIPMAP, 16, 4);
    ASSERT_NE(t, nullptr);
    const Bytes b = Write(t);
    ASSERT_GE(b.size(), 100u);
    // Reads a little-endian 32-bit word at byte `i`.
    auto at32 = [&](size_t i) {
        return TvUInt32(b[i] | b[i + 1] << 8 | b[i + 2] << 16 | TvUInt32(b[i + 3]) << 24);
    };
    EXPECT_EQ(at32(0), tvCHUNKPLAINDATA);
    // The chunk length counts the body only, not the 12-byte chunk header.
    EXPECT_EQ(at32(4), b.size() - 12);
    EXPECT_EQ(at32(12), 9u);           // platform
    EXPECT_EQ(at32(12 + 72), 0x8200u); // mipmapped 565
    EXPECT_EQ(at32(12 + 76), TvUInt32(D3DFMT_R5G6B5));
    EXPECT_EQ(b[12 + 80], 16);
    EXPECT_EQ(b[12 + 82], 4);
    EXPECT_EQ(b[12 + 84], 16); // depth
    EXPECT_EQ(b[12 + 85], 5);  // levels 16x4 .. 1x1
    // Level sizes: pitch x height, pitch at least the row.
    size_t offset = 100;
    // Heights of the 16 x 4 chain. Widths halve to 16, 8, 4, 2, 1 while the height stops at 1.
    // Each size must divide into rows of at least two bytes per pixel (565): level 2, for
    // instance, needs at least 8 bytes per row.
    const int rows[] = {4, 2, 1, 1, 1};
    for (int level = 0; level < 5; ++level) {
        const TvUInt32 bytes = at32(offset);
        EXPECT_EQ(bytes % rows[level], 0u);
        EXPECT_GE(bytes / rows[level], TvUInt32(2 * std::max(1, 16 >> level)));
        offset += 4 + bytes;
    }
    // Nothing follows the last level; a 565 texture stores no palette.
    EXPECT_EQ(offset, b.size());
    TvTextureDestroy(t);
}

TEST_F(NativeTest, CompressedTextureStoresBlockRows) {
    // DXT1 256 x 256 with 9 levels: 8-byte blocks, one block row for the
    // levels of height 2 and 1.
    const std::vector<TvUInt32> sizes = {32768, 8192, 2048, 512, 128, 32, 8, 8, 8};
    // DXT1 packs 4 x 4 pixels into 8 bytes, so 256 x 256 is 64 x 64 blocks, or 32768 bytes. The 4
    // x 4, 2 x 2 and 1 x 1 levels each take a single block of 8.
    const Bytes made = Handmade(tvRASTERFORMAT565 | tvRASTERFORMATMIPMAP, D3DFMT_DXT1, 256, 256, 16,
                                9, 0x8, 1, sizes);
    TvTexture* t = Read(made);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(TvD3D9RasterGetExt(t->raster)->format, TvInt32(D3DFMT_DXT1));
    // The stored block data must come back unchanged, down to the bytes of the header.
    EXPECT_EQ(Write(t), made);
    // Compressed rasters do not convert to images.
    TvImage* image = NewImage(256, 256, 32);
    EXPECT_EQ(TvImageSetFromRaster(image, t->raster), nullptr);
    TvImageDestroy(image);
    TvTextureDestroy(t);
}

TEST_F(NativeTest, CubeTextureStoresSixFacesInOrder) {
    // Six faces of one 4 x 4 level at 4 bytes per pixel, 64 bytes each, written face after face.
    const Bytes made =
        Handmade(tvRASTERFORMAT888, D3DFMT_X8R8G8B8, 4, 4, 32, 1, 0x2, 6, {4 * 4 * 4});
    TvTexture* t = Read(made);
    ASSERT_NE(t, nullptr);
    // After reading, the low four bits of the cube field are 1 for this cube texture.
    EXPECT_EQ(TvD3D9RasterGetExt(t->raster)->cube & 0x0f, 1);
    EXPECT_EQ(Write(t), made);
    TvTextureDestroy(t);
}

TEST_F(NativeTest, MalformedBodiesFail) {
    TvTexture* t = Patterned(tvRASTERTYPETEXTURE | tvRASTERFORMAT888, 4, 2);
    ASSERT_NE(t, nullptr);
    const Bytes good = Write(t);
    TvTextureDestroy(t);
    // 100 header bytes, one 4-byte level size and 4 x 2 pixels at 4 bytes.
    ASSERT_EQ(good.size(), 100u + 4 + 32);
    struct Case {
        const char* name;
        std::function<void(Bytes*)> spoil;
    };
    // Offsets used: 4 chunk length, 8 stamp, 12 platform, 20 name, 52 mask name, 84 raster format
    // (byte 85 holds the format code), 88 Direct3D format, 92 width, 99 flags, 100 first level
    // size. Each change is meant to make the read fail.
    const Case cases[] = {
        {"level size larger than the level", [](Bytes* b) { (*b)[100] = 33; }},
        {"level size smaller than the level", [](Bytes* b) { (*b)[100] = 16; }},
        {"name without terminator",
         [](Bytes* b) { std::fill(b->begin() + 20, b->begin() + 52, TvUInt8('n')); }},
        {"mask name without terminator",
         [](Bytes* b) { std::fill(b->begin() + 52, b->begin() + 84, TvUInt8('m')); }},
        {"unknown Direct3D format", [](Bytes* b) { (*b)[88] = 200; }},
        {"unknown four-character format",
         [](Bytes* b) { (*b)[88] = 'Q', (*b)[89] = 'Q', (*b)[90] = 'Q', (*b)[91] = 'Q'; }},
        {"format code beside the stored format", [](Bytes* b) { (*b)[85] = 0x02; }},
        {"other platform", [](Bytes* b) { (*b)[12] = 8; }},
        {"zero width", [](Bytes* b) { (*b)[92] = 0; }},
        {"automatic mip levels the device cannot make", [](Bytes* b) { (*b)[99] |= 0x4; }},
        {"level bytes cut short", [](Bytes* b) { b->erase(b->end() - 5, b->end()); }},
        {"header cut short", [](Bytes* b) { b->erase(b->begin() + 60, b->end()); }},
        {"chunk shorter than its levels", [](Bytes* b) { (*b)[4] = TvUInt8((*b)[4] - 8); }},
        {"version past the window",
         [](Bytes* b) {
             // A stamp from a version the reader does not accept, written over the chunk's stamp
             // at bytes 8 to 11.
             TvUInt32 stamp = TvStreamEncodeStamp(0x38000, 0);
             std::memcpy(b->data() + 8, &stamp, 4);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case spoils its own copy, so the cases do not add up.
        Bytes bad = good;
        c.spoil(&bad);
        TvTexture* read = Read(bad);
        EXPECT_EQ(read, nullptr);
        // A body that reads despite the spoiling is destroyed so the loop can go on.
        if (read) TvTextureDestroy(read);
    }
    // The good body still reads after all that.
    TvTexture* again = Read(good);
    ASSERT_NE(again, nullptr);
    TvTextureDestroy(again);
}

// Clears `beginInSetUp` so that each test starts the device itself, through Begin with its own
// caps narrowing.
class NarrowedNativeTest : public NativeTest {
  protected:
    NarrowedNativeTest() { beginInSetUp = false; }
};

// With power-of-two sizes required, a stored 12 x 4 texture would have to be rounded, so the read
// refuses it. An 8 x 4 texture is already a power of two on both sides and reads, since squareness
// is not demanded here.
TEST_F(NarrowedNativeTest, StoredSizeThatTheDeviceWouldRoundFails) {
    tvd3d9::CapsNarrowing n;
    n.pow2 = true;
    Begin(&n);
    const Bytes made =
        Handmade(tvRASTERFORMAT888, D3DFMT_X8R8G8B8, 12, 4, 32, 1, 0, 1, {12 * 4 * 4});
    EXPECT_EQ(Read(made), nullptr);
    const Bytes square =
        Handmade(tvRASTERFORMAT888, D3DFMT_X8R8G8B8, 8, 4, 32, 1, 0, 1, {8 * 4 * 4});
    TvTexture* t = Read(square);
    ASSERT_NE(t, nullptr);
    TvTextureDestroy(t);
}

} // namespace
