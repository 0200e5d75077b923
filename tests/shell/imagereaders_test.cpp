// BMP and PNG readers on small files written by the tests: the depths and
// palettes each format gives, run-length rows, and malformed or truncated
// files, which must fail cleanly.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/core/image.h"
#include "shell/filesystem.h"
#include "shell/imagereaders.h"
#include "tests/support/data_fixture.h"
#include "tests/support/image_fixture.h"

namespace {

using Data = std::vector<TvUInt8>;
using tvtest::StoredError;

// Writes only the first `length` bytes of `bytes`, so a caller can store a truncated copy of a
// file. The temporary stream is closed, and the file flushed, at the end of this statement, before
// any reader opens it.
void WriteBytes(const char* path, const Data& bytes, size_t length) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(length));
}

// Each test gets a scratch directory and an engine session. SetUp opens and mounts the file-system
// manager so the readers can open names relative to that directory, and TearDown closes it again.
class ReaderTest : public ::testing::Test {
  protected:
    tvtest::ScratchDir dir;
    tvtest::EngineSession engine;
    void SetUp() override {
        ASSERT_TRUE(engine.ok());
        ASSERT_TRUE(TvFsManagerOpen(-1));
        ASSERT_TRUE(TvFsMount());
    }
    void TearDown() override { TvFsManagerClose(); }

    // Reads `bytes` (its first `length` bytes) through `reader`.
    static TvImage* ReadAs(TvImage* (*reader)(const char*), const Data& bytes, size_t length) {
        // Every call rewrites the same file name, so each read sees only the bytes from its own
        // call.
        WriteBytes("image.bin", bytes, length);
        return reader("image.bin");
    }
    // Reads pixel (x, y) of a 32-bit image as four bytes. Rows are `stride` bytes apart and pixels
    // 4 bytes wide, and the checks below compare the bytes as red, green, blue, alpha.
    static std::vector<int> Pixel(const TvImage* image, int x, int y) {
        const TvUInt8* p = image->pixels + y * image->stride + 4 * x;
        return {p[0], p[1], p[2], p[3]};
    }
    // Palette entries are four bytes each, compared below as red, green, blue, alpha.
    static std::vector<int> Entry(const TvImage* image, int i) {
        const TvUInt8* p = image->palette + 4 * i;
        return {p[0], p[1], p[2], p[3]};
    }
    // Indexes one byte per pixel on both depth-8 and depth-4 images, so the depth-4 images the
    // readers return are expected to hold each index in its own byte.
    static int Index(const TvImage* image, int x, int y) {
        return image->pixels[y * image->stride + x];
    }
};

// ---- BMP -----------------------------------------------------------------------------------

struct Bmp {
    // The defaults build a 2 x 2, 24-bit, uncompressed file with a 40-byte info header, and each
    // test changes only the fields its case needs.
    TvInt32 width = 2, height = 2;
    TvUInt32 bits = 24, compression = 0, coloursUsed = 0;
    TvUInt32 headerSize = 40;
    std::vector<std::vector<TvUInt8>> palette; // blue, green, red[, unused]
    Data pixels;                               // exactly as stored
    TvInt64 pixelOffset = -1;                  // -1: right after the palette

    // Builds, in order and little-endian, the 14-byte file header, the info header, the palette
    // and the pixels. The size field is 14 plus everything after the file header, so it stays
    // consistent when a case clears the pixels.
    Data Bytes() const {
        Data info;
        auto u16 = [&info](TvUInt32 v) {
            info.push_back(TvUInt8(v));
            info.push_back(TvUInt8(v >> 8));
        };
        auto u32 = [&](TvUInt32 v) {
            u16(v & 0xffff);
            u16(v >> 16);
        };
        u32(headerSize);
        // A 12-byte header stores width, height, planes and bit count as 16-bit fields. Any other
        // size gets the 40-byte layout, whose fields after the bit count are compression, image
        // size (0), two resolutions, colours used and colours important.
        if (headerSize == 12) {
            u16(TvUInt32(width));
            u16(TvUInt32(height));
            u16(1);
            u16(bits);
        } else {
            u32(TvUInt32(width));
            u32(TvUInt32(height));
            u16(1);
            u16(bits);
            u32(compression);
            u32(0);
            u32(2835);
            u32(2835);
            u32(coloursUsed);
            u32(0);
            // Pads with zeros up to the declared header size but stops at 4096 bytes, so a
            // declared size of 0x7ffffff0 still gives a small file. A size under 40, such as 3,
            // still writes all 40 bytes.
            while (info.size() < headerSize && info.size() < 4096)
                info.push_back(0);
        }
        for (const auto& entry : palette)
            info.insert(info.end(), entry.begin(), entry.end());
        // Example: a 40-byte header followed by three 4-byte palette entries puts the pixels at 14
        // + 40 + 12 = 66.
        const TvUInt32 offset =
            pixelOffset >= 0 ? TvUInt32(pixelOffset) : TvUInt32(14 + info.size());
        Data file = {'B', 'M'};
        const TvUInt32 size = TvUInt32(14 + info.size() + pixels.size());
        // After "BM" come the file size, the two reserved 16-bit words written as one zero, and
        // the pixel offset.
        for (TvUInt32 v : {size, 0u, offset})
            for (int i = 0; i < 4; ++i)
                file.push_back(TvUInt8(v >> (8 * i)));
        file.insert(file.end(), info.begin(), info.end());
        file.insert(file.end(), pixels.begin(), pixels.end());
        return file;
    }
};

// 3 x 2, 24-bit: bottom row first, rows padded to 12 bytes.
Bmp TrueColour() {
    Bmp bmp;
    bmp.width = 3;
    // The top-left pixel comes from bytes 10, 20, 30 of the top row. They are stored blue first,
    // so the pixel reads as red 30, green 20, blue 10.
    bmp.pixels = {1,  2,  3,  4,  5,  6,  7,  8,  9,  0, 0, 0,  // bottom row (image row 1)
                  10, 20, 30, 40, 50, 60, 70, 80, 90, 0, 0, 0}; // top row
    return bmp;
}

// 4 x 2, 8-bit run-length coded, three palette entries; the last row ends
// with end-of-bitmap.
Bmp RunLength() {
    Bmp bmp;
    bmp.width = 4;
    bmp.bits = 8;
    bmp.compression = 1;
    bmp.coloursUsed = 3;
    // Entries are stored blue, green, red, unused, so entry 0 is red, entry 1 green and entry 2
    // blue.
    bmp.palette = {{0, 0, 255, 0}, {0, 255, 0, 0}, {255, 0, 0, 0}};
    bmp.pixels = {3, 1, 0, 3, 2, 1,
                  2, 0, 0, 0,        // bottom: run of three 1s, literal 2 1 2 (pad), end of row
                  2, 2, 2, 0, 0, 1}; // top: runs of 2s and 0s, end of bitmap
    return bmp;
}

TEST_F(ReaderTest, BmpTrueColourDepths) {
    Bmp bmp = TrueColour();
    // Bytes() runs twice, once for the data and once for the length, and both runs give the same
    // bytes.
    TvImage* image = ReadAs(TvBmpRead, bmp.Bytes(), bmp.Bytes().size());
    ASSERT_NE(image, nullptr);
    // A 24-bit file comes back as a 32-bit image with opaque alpha.
    EXPECT_EQ(image->depth, 32);
    EXPECT_EQ(Pixel(image, 0, 0), (std::vector<int>{30, 20, 10, 255}));
    EXPECT_EQ(Pixel(image, 2, 0), (std::vector<int>{90, 80, 70, 255}));
    // Pixel (1, 1) lies in the bottom row, which is stored first. Its bytes 4, 5, 6 become red 6,
    // green 5, blue 4.
    EXPECT_EQ(Pixel(image, 1, 1), (std::vector<int>{6, 5, 4, 255}));
    TvImageDestroy(image);

    // 32-bit: the fourth byte is ignored. A 124-byte header reads as well,
    // and so does any compression value.
    Bmp wide;
    wide.bits = 32;
    wide.headerSize = 124;
    wide.compression = 3;
    wide.pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    image = ReadAs(TvBmpRead, wide.Bytes(), wide.Bytes().size());
    ASSERT_NE(image, nullptr);
    // The top row is stored second, so its second pixel is bytes 13 to 16. Byte 16 is dropped and
    // alpha comes out 255.
    EXPECT_EQ(Pixel(image, 1, 0), (std::vector<int>{15, 14, 13, 255}));
    TvImageDestroy(image);

    // 16-bit words are 5-6-5, 15-bit words 5-5-5.
    struct Case {
        TvUInt32 bits, word;
        std::vector<int> colour;
    } cases[] = {{16, 0xf81f, {0xf8, 0x00, 0xf8, 255}},
                 {16, 0x07e0, {0x00, 0xfc, 0x00, 255}},
                 {15, 0x7c00, {0xf8, 0x00, 0x00, 255}},
                 {15, 0x03e0, {0x00, 0xf8, 0x00, 255}},
                 {15, 0x001f, {0x00, 0x00, 0xf8, 255}}};
    // Worked example: 0xf81f is red 31, green 0, blue 31 in 5-6-5. Each field is shifted up to 8
    // bits with the low bits left clear: 31 << 3 = 0xf8, and the 6-bit green 63 << 2 = 0xfc.
    for (const Case& c : cases) {
        Bmp small;
        small.width = small.height = 1;
        small.bits = c.bits;
        // The 2-byte word is stored low byte first, and the 1-pixel row is padded to 4 bytes.
        small.pixels = {TvUInt8(c.word), TvUInt8(c.word >> 8), 0, 0};
        image = ReadAs(TvBmpRead, small.Bytes(), small.Bytes().size());
        ASSERT_NE(image, nullptr) << c.bits << " " << c.word;
        EXPECT_EQ(Pixel(image, 0, 0), c.colour) << c.bits << " " << c.word;
        TvImageDestroy(image);
    }
}

TEST_F(ReaderTest, BmpPalettes) {
    // 1-bit: 2 entries whatever the colours-used field says above 2; the
    // image is 4-bit with 16 entries, the rest cleared.
    for (TvUInt32 used : {0u, 2u, 5u}) {
        Bmp bmp;
        bmp.width = 10;
        bmp.height = 1;
        bmp.bits = 1;
        bmp.coloursUsed = used;
        bmp.palette = {{1, 2, 3, 0}, {4, 5, 6, 0}};
        // With colours used 5, three entries are written. The pixel offset still points past all
        // three of them.
        if (used > 2) bmp.palette.push_back({7, 8, 9, 0});
        // Worked example: 0xa5 is 1010 0101 and 0xc0 is 1100 0000. Read most significant bit
        // first, the first ten bits are the expected indices. The last two bytes pad the 2-byte
        // row to 4.
        bmp.pixels = {0xa5, 0xc0, 0, 0};
        TvImage* image = ReadAs(TvBmpRead, bmp.Bytes(), bmp.Bytes().size());
        ASSERT_NE(image, nullptr) << used;
        EXPECT_EQ(image->depth, 4);
        EXPECT_EQ(Entry(image, 0), (std::vector<int>{3, 2, 1, 255}));
        EXPECT_EQ(Entry(image, 1), (std::vector<int>{6, 5, 4, 255}));
        // Entry 2 is expected cleared even when the file holds a third entry.
        EXPECT_EQ(Entry(image, 2), (std::vector<int>{0, 0, 0, 0})) << used;
        const int expected[10] = {1, 0, 1, 0, 0, 1, 0, 1, 1, 1};
        for (int x = 0; x < 10; ++x)
            EXPECT_EQ(Index(image, x, 0), expected[x]) << x;
        TvImageDestroy(image);
    }

    // 4-bit: high nibble first; 8-bit with an OS/2 header (3-byte entries).
    Bmp four;
    four.width = 3;
    four.height = 1;
    four.bits = 4;
    four.coloursUsed = 16;
    four.palette.assign(16, {0, 0, 0, 0});
    four.palette[15] = {9, 9, 9, 0};
    // 0xf1, 0x20 give the nibbles f, 1, 2 for the three pixels. The fourth nibble and the two
    // padding bytes are unused.
    four.pixels = {0xf1, 0x20, 0, 0};
    TvImage* image = ReadAs(TvBmpRead, four.Bytes(), four.Bytes().size());
    ASSERT_NE(image, nullptr);
    EXPECT_EQ((std::vector<int>{Index(image, 0, 0), Index(image, 1, 0), Index(image, 2, 0)}),
              (std::vector<int>{15, 1, 2}));
    EXPECT_EQ(Entry(image, 15), (std::vector<int>{9, 9, 9, 255}));
    TvImageDestroy(image);

    Bmp os2;
    os2.headerSize = 12;
    os2.width = 2;
    os2.height = 2;
    os2.bits = 8;
    // OS/2 palette entries are 3 bytes each, blue, green, red, with 256 of them for 8 bits.
    os2.palette.assign(256, {0, 0, 0});
    os2.palette[200] = {30, 20, 10};
    // Rows of 2 bytes are padded to 4, and the bottom row is stored first. So index 200 lands at
    // (0, 1) in the first row and at (1, 0) in the second.
    os2.pixels = {200, 0, 0, 0, 0, 200, 0, 0};
    image = ReadAs(TvBmpRead, os2.Bytes(), os2.Bytes().size());
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->depth, 8);
    EXPECT_EQ(Index(image, 0, 1), 200);
    EXPECT_EQ(Index(image, 1, 0), 200);
    EXPECT_EQ(Entry(image, 200), (std::vector<int>{10, 20, 30, 255}));
    TvImageDestroy(image);
}

TEST_F(ReaderTest, BmpRunLengthRows) {
    Bmp bmp = RunLength();
    TvImage* image = ReadAs(TvBmpRead, bmp.Bytes(), bmp.Bytes().size());
    ASSERT_NE(image, nullptr);
    // Rows are listed top first, the reverse of their order in the file.
    const int expected[2][4] = {{2, 2, 0, 0}, {1, 1, 1, 2}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(Index(image, x, y), expected[y][x]) << x << "," << y;
    EXPECT_EQ(Entry(image, 2), (std::vector<int>{0, 0, 255, 255}));
    TvImageDestroy(image);

    // Rows that stop early keep zeros; after the last row nothing more is read.
    bmp.pixels = {1, 2, 0, 0, 4, 1, 0, 0};
    image = ReadAs(TvBmpRead, bmp.Bytes(), bmp.Bytes().size());
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(Index(image, 0, 1), 2);
    EXPECT_EQ(Index(image, 1, 1), 0);
    EXPECT_EQ(Index(image, 3, 0), 1);
    TvImageDestroy(image);
}

TEST_F(ReaderTest, BmpMalformedFilesFailCleanly) {
    // Each malformed file is paired with the module and code the stored error must carry after the
    // read fails.
    struct Case {
        const char* what;
        Bmp bmp;
        TvUInt32 module, code;
    };
    // Takes the base by value, applies the change to that copy and returns it, so every case
    // starts from an untouched file.
    auto with = [](Bmp bmp, auto change) {
        change(bmp);
        return bmp;
    };
    const Bmp base = TrueColour(), rle = RunLength();
    const Case cases[] = {
        {"header size 3", with(base, [](Bmp& b) { b.headerSize = 3; }), 0, tvERRBADVALUE},
        {"header size past the file", with(base, [](Bmp& b) { b.headerSize = 0x7ffffff0; }), 0,
         tvERRBADVALUE},
        {"zero width", with(base, [](Bmp& b) { b.width = 0; }), 0, tvERRBADVALUE},
        {"negative height", with(base, [](Bmp& b) { b.height = -2; }), 0, tvERRBADVALUE},
        // Sizes the file cannot hold are refused before anything is allocated.
        {"huge size", with(base, [](Bmp& b) { b.width = b.height = 0x7fffffff; }), 0,
         tvERRREADFAILED},
        {"wide rows",
         with(base,
              [](Bmp& b) {
                  // One row of 0x40000000 pixels at 3 bytes each, declared by a file that holds 24
                  // bytes of pixels.
                  b.width = 0x40000000;
                  b.height = 1;
              }),
         0, tvERRREADFAILED},
        {"20000 x 20000 in 54 bytes",
         with(base,
              [](Bmp& b) {
                  b.width = b.height = 20000;
                  // With no pixel bytes at all, the file is just the 14-byte file header and the
                  // 40-byte info header.
                  b.pixels.clear();
              }),
         0, tvERRREADFAILED},
        {"one row short", with(base, [](Bmp& b) { b.height = 3; }), 0, tvERRREADFAILED},
        {"run-length codes missing", with(rle, [](Bmp& b) { b.pixels = {0}; }), 0, tvERRREADFAILED},
        // Two codes can give at most 510 pixels, not a 20000 x 20000 image.
        {"run-length image its codes cannot cover",
         with(rle,
              [](Bmp& b) {
                  b.width = b.height = 20000;
                  b.pixels = {255, 1, 0, 1};
              }),
         0, tvERRREADFAILED},
        {"bit count 7", with(base, [](Bmp& b) { b.bits = 7; }), 0, tvERRIMAGEDEPTH},
        {"4-bit run length",
         with(rle,
              [](Bmp& b) {
                  b.bits = 4;
                  // Compression 2 on a 4-bit file is refused as a conversion error, not as a depth
                  // error.
                  b.compression = 2;
              }),
         0, tvERRIMAGECONVERT},
        {"4-bit run length on 24 bits", with(base, [](Bmp& b) { b.compression = 2; }), 0,
         tvERRIMAGECONVERT},
        {"bit fields on 8 bits", with(rle, [](Bmp& b) { b.compression = 3; }), 0,
         tvERRIMAGECONVERT},
        {"palette after a 64-byte header", with(rle, [](Bmp& b) { b.headerSize = 64; }), 0,
         tvERRIMAGECONVERT},
        {"pixels inside the header", with(base, [](Bmp& b) { b.pixelOffset = 20; }), 0,
         tvERRBADVALUE},
        {"pixels past the end", with(base, [](Bmp& b) { b.pixelOffset = 0x7fffffff; }), 0,
         tvERRREADFAILED},
        {"run past the row",
         with(rle,
              [](Bmp& b) {
                  // A single run of 200 pixels in a row 4 pixels wide.
                  b.pixels = {200, 1, 0, 1};
              }),
         0, tvERRIMAGECONVERT},
        {"runs adding up past the row", with(rle, [](Bmp& b) { b.pixels = {6, 1, 6, 1, 0, 1}; }), 0,
         tvERRIMAGECONVERT},
        {"literal past the row",
         with(rle,
              [](Bmp& b) {
                  b.pixels = {0, 250};
                  // Resizing to 260 bytes gives the 250-pixel literal all its data, so the failure
                  // comes from the row width and not from the file ending.
                  b.pixels.resize(260, 1);
              }),
         0, tvERRIMAGECONVERT},
        {"delta", with(rle, [](Bmp& b) { b.pixels = {0, 2, 1, 1, 0, 1}; }), 0, tvERRIMAGECONVERT},
        {"codes end early",
         with(rle,
              [](Bmp& b) {
                  // A run and an end-of-row code, then the file ends with one row still to read.
                  b.pixels = {2, 1, 0, 0};
              }),
         tvMODULECORE, tvERRSTREAMEND},
    };
    // Common codes are stored with module 0; a read past the end is the
    // stream's own error.
    for (const Case& c : cases) {
        // Clears the stored error so each case checks only the error its own read sets.
        engine.ClearError();
        const Data bytes = c.bmp.Bytes();
        EXPECT_EQ(ReadAs(TvBmpRead, bytes, bytes.size()), nullptr) << c.what;
        EXPECT_EQ(StoredError().moduleId, c.module) << c.what;
        EXPECT_EQ(StoredError().code, c.code) << c.what;
    }
    // Starts with 'P', 'K' where a bitmap has 'B', 'M'.
    Data notBitmap = {'P', 'K', 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(ReadAs(TvBmpRead, notBitmap, notBitmap.size()), nullptr);
    // No file of this name exists in the scratch directory. A null name must also give null.
    EXPECT_EQ(TvBmpRead("missing.bmp"), nullptr);
    EXPECT_EQ(TvBmpRead(nullptr), nullptr);
}

TEST_F(ReaderTest, BmpTruncatedAtEveryLength) {
    Bmp os2;
    os2.headerSize = 12;
    os2.bits = 4;
    os2.palette.assign(16, {1, 2, 3});
    // Width 2 at 4 bits is one byte per row, padded to 4.
    os2.pixels = {0x12, 0, 0, 0, 0x34, 0, 0, 0};
    for (const Bmp& bmp : {TrueColour(), RunLength(), os2}) {
        const Data bytes = bmp.Bytes();
        // Every prefix, from the empty file up to one byte short, must fail, and only the full
        // length reads.
        for (size_t length = 0; length < bytes.size(); ++length)
            EXPECT_EQ(ReadAs(TvBmpRead, bytes, length), nullptr)
                << length << " of " << bytes.size();
        TvImage* whole = ReadAs(TvBmpRead, bytes, bytes.size());
        EXPECT_NE(whole, nullptr);
        TvImageDestroy(whole);
    }
}

// ---- PNG -----------------------------------------------------------------------------------

struct Png {
    // The defaults give a 2 x 2, 8-bit RGB image without interlacing.
    png_uint_32 width = 2, height = 2;
    int colourType = PNG_COLOR_TYPE_RGB, bitDepth = 8;
    bool interlaced = false;
    std::vector<png_color> palette;
    Data alphas;            // tRNS for palette images
    std::vector<Data> rows; // packed rows as libpng writes them

    // libpng's writer into memory.
    Data Bytes() const {
        Data out;
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        // libpng reports a write error by a long jump back to here. The structures are then
        // destroyed, a test failure is recorded and an empty vector returned.
        if (setjmp(png_jmpbuf(png))) {
            png_destroy_write_struct(&png, &info);
            ADD_FAILURE() << "png write failed";
            return {};
        }
        // The write callback appends each block libpng emits to `out`, reached through the io
        // pointer. No flush function is given.
        png_set_write_fn(
            png, &out,
            [](png_structp p, png_bytep data, size_t length) {
                auto* o = static_cast<Data*>(png_get_io_ptr(p));
                o->insert(o->end(), data, data + length);
            },
            nullptr);
        png_set_IHDR(png, info, width, height, bitDepth, colourType,
                     interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        if (!palette.empty()) png_set_PLTE(png, info, palette.data(), int(palette.size()));
        if (!alphas.empty()) png_set_tRNS(png, info, alphas.data(), int(alphas.size()), nullptr);
        png_write_info(png, info);
        // Without rows, only the signature and the header chunks are written, with no image data
        // and no end chunk. The huge headers below are made this way from a few dozen bytes.
        if (!rows.empty()) {
            std::vector<png_bytep> pointers;
            for (const Data& row : rows)
                pointers.push_back(const_cast<png_bytep>(row.data()));
            png_write_image(png, pointers.data());
            png_write_end(png, nullptr);
        }
        png_destroy_write_struct(&png, &info);
        return out;
    }
};

TEST_F(ReaderTest, PngColourTypesAndDepths) {
    struct Case {
        const char* what;
        Png png;
        int depth;
        std::vector<int> pixel11; // pixel (1, 1) for depth 32, else {index, entry r, g, b, a}
    };
    auto png = [](int type, int bits, std::vector<Data> rows, bool interlaced = false) {
        Png p;
        p.colourType = type;
        p.bitDepth = bits;
        p.rows = std::move(rows);
        p.interlaced = interlaced;
        return p;
    };
    // Worked example: "rgb 16" stores (1, 1) as 0xabcd, 0x1234, 0xffff, and the image keeps the
    // high byte of each. Grey gives an 8-bit image whose index is the grey level over a grey
    // palette, so a 1-bit grey 1 (bit 6 of 0x40 in row 1) reads as index 255.
    const Case cases[] = {
        {"rgb",
         png(PNG_COLOR_TYPE_RGB, 8, {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}}),
         32,
         {10, 11, 12, 255}},
        {"rgb interlaced",
         png(PNG_COLOR_TYPE_RGB, 8, {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}}, true),
         32,
         {10, 11, 12, 255}},
        {"rgb 16",
         png(PNG_COLOR_TYPE_RGB, 16,
             {Data(12, 0), {0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0x12, 0x34, 0xff, 0xff}}),
         32,
         {0xab, 0x12, 0xff, 255}},
        {"rgba",
         png(PNG_COLOR_TYPE_RGB_ALPHA, 8, {Data(8, 0), {0, 0, 0, 0, 5, 6, 7, 8}}),
         32,
         {5, 6, 7, 8}},
        {"grey alpha",
         png(PNG_COLOR_TYPE_GRAY_ALPHA, 8, {Data(4, 0), {0, 0, 90, 30}}),
         32,
         {90, 90, 90, 30}},
        {"grey", png(PNG_COLOR_TYPE_GRAY, 8, {Data(2, 0), {0, 77}}), 8, {77, 77, 77, 77, 255}},
        {"grey 1-bit", png(PNG_COLOR_TYPE_GRAY, 1, {{0x00}, {0x40}}), 8, {255, 255, 255, 255, 255}},
        {"grey 16",
         png(PNG_COLOR_TYPE_GRAY, 16, {Data(4, 0), {0, 0, 0x80, 0x01}}),
         8,
         {0x80, 0x80, 0x80, 0x80, 255}},
    };
    for (const Case& c : cases) {
        const Data bytes = c.png.Bytes();
        TvImage* image = ReadAs(TvPngRead, bytes, bytes.size());
        ASSERT_NE(image, nullptr) << c.what;
        EXPECT_EQ(image->depth, c.depth) << c.what;
        // A depth-32 image is checked by its pixel. Any other depth is checked by its index and by
        // the palette entry that index points to.
        if (c.depth == 32) {
            EXPECT_EQ(Pixel(image, 1, 1), c.pixel11) << c.what;
        } else {
            const int index = Index(image, 1, 1);
            std::vector<int> got = {index};
            for (int v : Entry(image, index))
                got.push_back(v);
            EXPECT_EQ(got, c.pixel11) << c.what;
        }
        TvImageDestroy(image);
    }
}

TEST_F(ReaderTest, PngPalettesAndTransparency) {
    // Bit depth 2: a depth-4 image, 16 entries, the first 4 from the file and
    // the rest a grey ramp.
    Png two;
    two.colourType = PNG_COLOR_TYPE_PALETTE;
    two.bitDepth = 2;
    two.palette = {{10, 11, 12}, {20, 21, 22}, {30, 31, 32}, {40, 41, 42}};
    two.rows = {{0x1b}, {0xe4}}; // indices 0 1 2 3 / 3 2 1 0
    two.width = 4;
    TvImage* image = ReadAs(TvPngRead, two.Bytes(), two.Bytes().size());
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->depth, 4);
    EXPECT_EQ((std::vector<int>{Index(image, 0, 0), Index(image, 3, 0), Index(image, 0, 1)}),
              (std::vector<int>{0, 3, 3}));
    EXPECT_EQ(Entry(image, 3), (std::vector<int>{40, 41, 42, 255}));
    // Past the file's four entries, entry i is grey i, so entry 4 is 4, 4, 4 and entry 15 is 15,
    // 15, 15.
    EXPECT_EQ(Entry(image, 4), (std::vector<int>{4, 4, 4, 255}));
    EXPECT_EQ(Entry(image, 15), (std::vector<int>{15, 15, 15, 255}));
    TvImageDestroy(image);

    // Eight bits with three transparency values.
    Png eight;
    eight.colourType = PNG_COLOR_TYPE_PALETTE;
    eight.palette.assign(6, {50, 60, 70});
    // Only the first three entries take alpha from tRNS, and entries 3 to 5 stay opaque. Entries
    // past the file's six follow the grey ramp, so entry 200 is 200, 200, 200.
    eight.alphas = {0, 128, 7};
    eight.rows = {{0, 1}, {4, 5}};
    image = ReadAs(TvPngRead, eight.Bytes(), eight.Bytes().size());
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->depth, 8);
    EXPECT_EQ(Entry(image, 0), (std::vector<int>{50, 60, 70, 0}));
    EXPECT_EQ(Entry(image, 1)[3], 128);
    EXPECT_EQ(Entry(image, 2)[3], 7);
    EXPECT_EQ(Entry(image, 3)[3], 255);
    EXPECT_EQ(Entry(image, 200), (std::vector<int>{200, 200, 200, 255}));
    EXPECT_EQ(Index(image, 1, 1), 5);
    TvImageDestroy(image);
}

TEST_F(ReaderTest, PngMalformedAndTruncatedFilesFailCleanly) {
    Png base;
    base.colourType = PNG_COLOR_TYPE_RGB_ALPHA;
    base.width = base.height = 5;
    // Five RGBA pixels make a 20-byte row.
    base.rows.assign(5, Data(20, 0x5a));
    const Data bytes = base.Bytes();
    for (size_t length = 0; length < bytes.size(); ++length) {
        // The end chunk is read too, so only the whole file succeeds.
        TvImage* image = ReadAs(TvPngRead, bytes, length);
        EXPECT_EQ(image, nullptr) << length << " of " << bytes.size();
        TvImageDestroy(image);
    }
    TvImage* whole = ReadAs(TvPngRead, bytes, bytes.size());
    ASSERT_NE(whole, nullptr);
    TvImageDestroy(whole);

    // A damaged byte inside the compressed data fails the checksum.
    Data damaged = bytes;
    // Counting back from the end, the 12-byte end chunk and the 4-byte checksum before it are
    // skipped, so size - 20 lands in the image data.
    damaged[damaged.size() - 20] ^= 0xff;
    EXPECT_EQ(ReadAs(TvPngRead, damaged, damaged.size()), nullptr);

    // Dimensions whose pixels would not fit in memory are refused before
    // anything of that size is allocated.
    Png huge;
    huge.colourType = PNG_COLOR_TYPE_RGB_ALPHA;
    // 900000 x 900000 pixels at 4 bytes each comes to about 3.2 million million bytes, declared by
    // a header-only file.
    huge.width = huge.height = 900000;
    const Data header = huge.Bytes();
    engine.ClearError();
    EXPECT_EQ(ReadAs(TvPngRead, header, header.size()), nullptr);
    // Only that some error is stored is checked, not which one.
    EXPECT_NE(StoredError().code, tvERRNOERROR);

    EXPECT_EQ(TvPngRead("missing.png"), nullptr);
    engine.ClearError();
    EXPECT_EQ(TvPngRead(nullptr), nullptr);
    // A null name is expected to store the null-argument code, unlike the missing file above,
    // whose code is not checked.
    EXPECT_EQ(StoredError().code, tvERRNULLARGUMENT);
}

// ---- Sizes the file cannot back ------------------------------------------------------------

// Memory functions that pass every call to the C library and remember the
// largest block asked for.
struct LargestBlock {
    // Static so the free functions can reach it. Each case resets it to 0 right before its read.
    static inline size_t largest = 0;
    static void* Allocate(size_t size, TvUInt32) {
        largest = std::max(largest, size);
        return std::malloc(size);
    }
    static void Free(void* block) { std::free(block); }
    static void* Reallocate(void* block, size_t size, TvUInt32) {
        largest = std::max(largest, size);
        return std::realloc(block, size);
    }
    static void* AllocateCleared(size_t count, size_t size, TvUInt32) {
        // Records count * size as the size of the request.
        largest = std::max(largest, count * size);
        return std::calloc(count, size);
    }
    // Aggregate initialisation fills TvMemoryFuncs' fields in declaration order with these four
    // functions.
    static constexpr TvMemoryFuncs funcs{Allocate, Free, Reallocate, AllocateCleared};
};

class ReaderMemoryTest : public ::testing::Test {
  protected:
    tvtest::ScratchDir dir;
    // The engine session is given LargestBlock's functions, so the engine's allocations through
    // them are recorded.
    tvtest::EngineSession engine{{}, {.memory = &LargestBlock::funcs}};
    void SetUp() override {
        ASSERT_TRUE(engine.ok());
        ASSERT_TRUE(TvFsManagerOpen(-1));
        ASSERT_TRUE(TvFsMount());
    }
    void TearDown() override { TvFsManagerClose(); }
};

// A small file declaring a huge image is refused without a block of the
// declared size ever being asked for.
TEST_F(ReaderMemoryTest, DeclaredSizesTheDataCannotHoldAllocateNothingLarge) {
    Bmp rle = RunLength();
    rle.width = rle.height = 20000;
    // One run of 255 pixels and an end-of-bitmap code for a declared 20000 x 20000 image.
    rle.pixels = {255, 1, 0, 1};
    Png png;
    png.colourType = PNG_COLOR_TYPE_RGB_ALPHA;
    png.width = png.height = 16000; // 1 GB of pixels from a few dozen bytes
    struct Case {
        const char* what;
        TvImage* (*reader)(const char*);
        Data bytes;
    } cases[] = {{"run-length BMP", TvBmpRead, rle.Bytes()}, {"PNG", TvPngRead, png.Bytes()}};
    for (const Case& c : cases) {
        WriteBytes("image.bin", c.bytes, c.bytes.size());
        // The reset comes after the file is written and just before the read, so only the reader's
        // own requests are measured.
        LargestBlock::largest = 0;
        EXPECT_EQ(c.reader("image.bin"), nullptr) << c.what;
        // 1 << 20 is 1 MiB, far below the 400 million pixels or 1 GB the headers declare.
        EXPECT_LT(LargestBlock::largest, size_t(1) << 20) << c.what;
    }
}

} // namespace
