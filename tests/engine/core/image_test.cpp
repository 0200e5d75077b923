// Images: memory and sizes, depth conversion, masks, gamma, the format
// registry and search path, reading with masks and fitting to a raster.
#include <cmath>
#include <string>
#include <vector>

#include "engine/core/image.h"
#include "tests/support/image_fixture.h"

namespace {

using tvtest::ImageCensus;
using tvtest::StoredError;
using tvtest::TextImage;
using tvtest::WriteFile;

// Every path handed to a registered reader is appended here in call order, and SetUp clears it, so
// each test sees only its own reader calls.
std::vector<std::string> readerCalls;

// Logs the path, then reads the file with the fixture's text-image reader, so a test can check
// both which files were opened and what came back.
TvImage* RecordingReader(const char* path) {
    readerCalls.push_back(path);
    return tvtest::TextImageRead(path);
}
// Logs the path with a "refused:" prefix and returns no image; the search-path test uses it to
// show that a null result moves the search on to the next directory.
TvImage* RefusingReader(const char* path) {
    readerCalls.push_back(std::string("refused:") + path);
    return nullptr;
}

class ImageTest : public ::testing::Test {
  protected:
    tvtest::ScratchDir dir;
    // Each test gets its own engine session with the image census registered and file access on;
    // TearDown then checks the census, so any test that leaves an image alive fails.
    tvtest::EngineSession files{{ImageCensus::Register}, {.files = true}};

    void SetUp() override {
        ASSERT_TRUE(files.ok());
        readerCalls.clear();
    }
    void TearDown() override { EXPECT_EQ(ImageCensus::Live(), 0) << "images left alive"; }

    // Creation and allocation failures are recorded with EXPECT rather than ASSERT, so the helper
    // can still return a null or pixel-less image and the test goes on.
    static TvImage* Make(TvInt32 w, TvInt32 h, TvInt32 depth) {
        TvImage* image = TvImageCreate(w, h, depth);
        EXPECT_NE(image, nullptr);
        EXPECT_NE(TvImageAllocatePixels(image), nullptr);
        return image;
    }
    // The row is found by stride, then the column by 4 bytes per pixel at depth 32 and 1 byte at
    // any other depth; this fits the strides below, where a 4-bit image still takes one byte per
    // pixel.
    static TvUInt8* At(TvImage* image, int x, int y) {
        return image->pixels + y * image->stride + x * (image->depth == 32 ? 4 : 1);
    }
    static std::vector<int> Rgba(const TvUInt8* p) { return {p[0], p[1], p[2], p[3]}; }
};

// Each row is one byte per pixel (four at depth 32), rounded up to a multiple of 4: width 5 at
// depth 8 gives 8, width 3 at depth 32 gives 12, width 7 at depth 4 gives 8. Depth 4 has 16
// palette entries, depth 8 has 256 and depth 32 has none.
TEST_F(ImageTest, StrideAndPaletteLayout) {
    struct Case {
        TvInt32 width, depth, stride, paletteEntries;
    } cases[] = {{1, 4, 4, 16}, {5, 8, 8, 256}, {3, 32, 12, 0}, {7, 4, 8, 16}, {8, 8, 8, 256}};
    for (const Case& c : cases) {
        TvImage* image = Make(c.width, 3, c.depth);
        EXPECT_EQ(image->stride, c.stride) << c.width << "x" << c.depth;
        EXPECT_TRUE(image->flags & tvIMAGEALLOCATED);
        if (c.paletteEntries) {
            // The palette sits in the same block right after the last row, height * stride bytes
            // from the start.
            EXPECT_EQ(image->palette, image->pixels + 3 * c.stride);
        } else {
            EXPECT_EQ(image->palette, nullptr);
        }
        // Pixels and palette start cleared.
        const int bytes = 3 * c.stride + 4 * c.paletteEntries;
        // The scan covers the rows and the 4-byte palette entries after them: width 5 at depth 8
        // checks 3 * 8 + 4 * 256 = 1048 bytes.
        int nonZero = 0;
        for (int i = 0; i < bytes; ++i)
            nonZero += image->pixels[i] != 0;
        EXPECT_EQ(nonZero, 0);
        // Freeing the pixels clears the pointer and the allocated flag but keeps the image, which
        // still needs TvImageDestroy.
        TvImageFreePixels(image);
        EXPECT_EQ(image->pixels, nullptr);
        EXPECT_FALSE(image->flags & tvIMAGEALLOCATED);
        TvImageDestroy(image);
    }
}

// Zero or negative sizes and the depths 0 and 64 are refused by TvImageCreate itself, so there is
// no image to destroy.
TEST_F(ImageTest, BadSizesAreRefusedBeforeAllocation) {
    struct Case {
        TvInt32 width, height, depth;
    } refused[] = {{0, 1, 32}, {1, 0, 8}, {-4, 4, 32}, {4, -4, 32}, {1, 1, 0}, {1, 1, 64}};
    for (const Case& c : refused)
        EXPECT_EQ(TvImageCreate(c.width, c.height, c.depth), nullptr);
    // Only the stored error left after the last refusal is checked.
    EXPECT_EQ(StoredError().code, tvERRBADVALUE);

    // Products that overflow 32 bits fail as out of memory, with no pixels.
    tvtest::EngineSession* engine = &files;
    // These sizes pass TvImageCreate, and only the pixel allocation fails: 0x40000000 * 4 bytes
    // and 0x10000 * 0x10000 * 4 bytes both exceed 32 bits, the first reaching exactly 2^32.
    for (auto [w, h] : {std::pair{0x40000000, 1}, {0x10000, 0x10000}, {0x7fffffff, 0x7fffffff}}) {
        // The error is cleared for each size, so the out-of-memory code checked below comes from
        // this allocation.
        engine->ClearError();
        TvImage* image = TvImageCreate(w, h, 32);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(TvImageAllocatePixels(image), nullptr) << w << "x" << h;
        EXPECT_EQ(image->pixels, nullptr);
        EXPECT_EQ(StoredError().code, tvERROUTOFMEMORY);
        TvImageDestroy(image);
    }
}

TEST_F(ImageTest, CopyConvertsThroughThePalette) {
    TvImage* eight = Make(2, 2, 8);
    const TvUInt8 entry7[4] = {10, 20, 30, 40};
    // Palette entries are 4 bytes each, so entry 7 starts at byte 28.
    std::memcpy(eight->palette + 4 * 7, entry7, 4);
    *At(eight, 1, 1) = 7;
    eight->flags |= tvIMAGEGAMMACORRECTED;

    TvImage* wide = Make(2, 2, 32);
    // An 8-bit to 32-bit copy replaces each index with the four bytes of its palette entry and
    // carries the gamma-corrected flag over.
    ASSERT_EQ(TvImageCopy(wide, eight), wide);
    EXPECT_EQ(Rgba(At(wide, 1, 1)), (std::vector<int>{10, 20, 30, 40}));
    // Pixel (0, 0) still holds index 0, and entry 0 is still cleared.
    EXPECT_EQ(Rgba(At(wide, 0, 0)), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_TRUE(wide->flags & tvIMAGEGAMMACORRECTED);

    TvImage* four = Make(2, 2, 4);
    *At(four, 0, 1) = 9;
    TvImage* eight2 = Make(2, 2, 8);
    // A 4-bit to 8-bit copy keeps the index values; the source had no gamma flag, so the copy has
    // none.
    ASSERT_EQ(TvImageCopy(eight2, four), eight2);
    EXPECT_EQ(*At(eight2, 0, 1), 9);
    EXPECT_FALSE(eight2->flags & tvIMAGEGAMMACORRECTED);

    // Equal depths copy the palette too.
    TvImage* copy = Make(2, 2, 8);
    ASSERT_EQ(TvImageCopy(copy, eight), copy);
    EXPECT_EQ(std::memcmp(copy->palette, eight->palette, 1024), 0);

    // Copying 32-bit into 8-bit is a conversion the copy refuses.
    EXPECT_EQ(TvImageCopy(eight2, wide), nullptr);
    EXPECT_EQ(StoredError().code, tvERRIMAGECONVERT);
    TvImage* other = Make(3, 2, 32);
    // Equal depths with widths 3 and 2 fail as well; the error code is not checked here.
    EXPECT_EQ(TvImageCopy(other, wide), nullptr);
    for (TvImage* image : {eight, wide, four, eight2, copy, other})
        TvImageDestroy(image);
}

TEST_F(ImageTest, MaskAlphaComesFromTheBrightestChannel) {
    TvImage* image = Make(2, 1, 8);
    // Only the red byte of entry 0 is set, so pixel 0 (index 0) is (200, 0, 0, 0) and pixel 1
    // (index 1) is all zero.
    image->palette[0] = 200; // entry 0: (200, 0, 0, 0), entry 1: (0, 0, 0, 0)
    *At(image, 1, 0) = 1;
    image->flags |= tvIMAGEGAMMACORRECTED;

    TvImage* mask = Make(2, 1, 32);
    const TvUInt8 left[4] = {10, 90, 30, 0}, right[4] = {0, 0, 250, 7};
    std::memcpy(At(mask, 0, 0), left, 4);
    std::memcpy(At(mask, 1, 0), right, 4);
    // TvImageMakeMask sets each alpha to the largest of the three colour bytes, whatever the old
    // alpha was: max(10, 90, 30) = 90 and max(0, 0, 250) = 250, replacing 0 and 7.
    ASSERT_EQ(TvImageMakeMask(mask), mask);
    EXPECT_EQ(At(mask, 0, 0)[3], 90);
    EXPECT_EQ(At(mask, 1, 0)[3], 250);

    // Applying a mask to an 8-bit image turns it into a 32-bit image through its palette. The
    // palette goes, the gamma flag stays, and each alpha comes from the mask pixel at the same
    // place.
    ASSERT_EQ(TvImageApplyMask(image, mask), image);
    EXPECT_EQ(image->depth, 32);
    EXPECT_EQ(image->palette, nullptr);
    EXPECT_TRUE(image->flags & tvIMAGEGAMMACORRECTED);
    EXPECT_EQ(Rgba(At(image, 0, 0)), (std::vector<int>{200, 0, 0, 90}));
    EXPECT_EQ(Rgba(At(image, 1, 0)), (std::vector<int>{0, 0, 0, 250}));

    // A palettised mask gives the alpha of each pixel's entry.
    TvImage* paletteMask = Make(2, 1, 4);
    // Entry 3 gets green 66, so after TvImageMakeMask that entry's alpha is 66. Pixel 0 (index 3)
    // then takes 66, and pixel 1 (index 0, all zero) takes 0.
    paletteMask->palette[4 * 3 + 1] = 66;
    *At(paletteMask, 0, 0) = 3;
    // The result is not checked; the alphas asserted below show what it did.
    TvImageMakeMask(paletteMask);
    ASSERT_EQ(TvImageApplyMask(image, paletteMask), image);
    EXPECT_EQ(At(image, 0, 0)[3], 66);
    EXPECT_EQ(At(image, 1, 0)[3], 0);

    // The mask must be the image's size, so a 1x1 mask against a 2x1 image fails with the size
    // error.
    TvImage* small = Make(1, 1, 32);
    EXPECT_EQ(TvImageApplyMask(image, small), nullptr);
    EXPECT_EQ(StoredError().code, tvERRIMAGESIZE);
    for (TvImage* i : {image, mask, paletteMask, small})
        TvImageDestroy(i);
}

TEST_F(ImageTest, GammaTables) {
    // Gamma 1.0 (set at start) is the identity both ways.
    const TvUInt8* forward = TvImageGetGammaTable();
    // These pointers are kept across TvImageSetGamma below, so the checks need the tables
    // rewritten in place at the same address.
    const TvUInt8* inverse = TvImageGetInverseGammaTable();
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(forward[i], i);
        ASSERT_EQ(inverse[i], i);
    }
    // Hand-computed for gamma 2: forward 255 * sqrt(i / 255) + 0.5, inverse
    // 255 * (i / 255)^2 + 0.5, integer parts.
    ASSERT_TRUE(TvImageSetGamma(2.0f));
    // For example, forward 16 is 255 * sqrt(16 / 255) + 0.5 = 64.37, giving 64. Inverse 200 is 255
    // * (200 / 255)^2 + 0.5 = 157.36, giving 157, and inverse 1 is 0.004 + 0.5, giving 0.
    struct Entry {
        int i, forward, inverse;
    } entries[] = {{0, 0, 0},      {1, 16, 0},      {16, 64, 1},    {64, 128, 16},
                   {128, 181, 64}, {200, 226, 157}, {255, 255, 255}};
    for (const Entry& e : entries) {
        EXPECT_EQ(forward[e.i], e.forward) << e.i;
        EXPECT_EQ(inverse[e.i], e.inverse) << e.i;
    }
    // A gamma of 0 or below saturates rather than overflowing.
    ASSERT_TRUE(TvImageSetGamma(-1.0f));
    // Only the return values are checked; the tables these gammas produce are not.
    ASSERT_TRUE(TvImageSetGamma(0.0f));
}

TEST_F(ImageTest, GammaCorrectionTouchesColoursNotIndicesOrAlpha) {
    ASSERT_TRUE(TvImageSetGamma(2.0f));
    TvImage* eight = Make(2, 1, 8);
    const TvUInt8 entry[4] = {64, 128, 16, 64};
    std::memcpy(eight->palette + 4 * 5, entry, 4);
    *At(eight, 0, 0) = 5;
    // On an 8-bit image only the palette colour bytes go through the forward table: (64, 128, 16)
    // becomes (128, 181, 64), while the index 5 and the alpha 64 stay as they were.
    ASSERT_EQ(TvImageGammaCorrect(eight), eight);
    EXPECT_EQ(*At(eight, 0, 0), 5);
    // Entry 5 begins at byte 5 * 4 = 20.
    EXPECT_EQ(Rgba(eight->palette + 20), (std::vector<int>{128, 181, 64, 64}));
    EXPECT_TRUE(eight->flags & tvIMAGEGAMMACORRECTED);

    TvImage* wide = Make(1, 1, 32);
    std::memcpy(wide->pixels, entry, 4);
    // At depth 32 the first three bytes of each pixel are mapped the same way, and the fourth is
    // kept.
    ASSERT_EQ(TvImageGammaCorrect(wide), wide);
    EXPECT_EQ(Rgba(wide->pixels), (std::vector<int>{128, 181, 64, 64}));

    // Depth 16 is accepted by TvImageCreate but refused by gamma correction; its pixels are never
    // allocated.
    TvImage* odd = TvImageCreate(1, 1, 16);
    EXPECT_EQ(TvImageGammaCorrect(odd), nullptr);
    EXPECT_EQ(StoredError().code, tvERRIMAGEDEPTH);
    for (TvImage* i : {eight, wide, odd})
        TvImageDestroy(i);

    files.ClearError(); // restarts the engine: no image may live across it
    // Depth is checked before pixels: the 16-bit image above had no pixels either but failed on
    // depth, while this 8-bit image without pixels fails as a null argument.
    TvImage* bare = TvImageCreate(1, 1, 8);
    EXPECT_EQ(TvImageGammaCorrect(bare), nullptr);
    EXPECT_EQ(StoredError().code, tvERRNULLARGUMENT);
    TvImageDestroy(bare);
}

TEST_F(ImageTest, ResampleAveragesBlocksAndResizeConverts) {
    TvImage* source = Make(4, 4, 32);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            TvUInt8* p = At(source, x, y);
            p[0] = TvUInt8(100 * ((x & 1) + (y & 1))); // 0/100/100/200 in each block
            p[1] = TvUInt8(x < 2 ? 10 : 250);
            p[2] = TvUInt8(y < 2 ? 0 : 255);
            p[3] = 255;
        }
    source->flags |= tvIMAGEGAMMACORRECTED;
    // Halving averages each 2x2 block: red (0 + 100 + 100 + 200) / 4 = 100, and green and blue are
    // constant within each block. The gamma flag carries over to the new image.
    TvImage* half = TvImageResize(source, 2, 2);
    ASSERT_NE(half, nullptr);
    EXPECT_TRUE(half->flags & tvIMAGEGAMMACORRECTED);
    EXPECT_EQ(Rgba(At(half, 0, 0)), (std::vector<int>{100, 10, 0, 255}));
    EXPECT_EQ(Rgba(At(half, 1, 1)), (std::vector<int>{100, 250, 255, 255}));

    // Growing repeats pixels; a palettised source goes through its palette.
    TvImage* eight = Make(1, 1, 8);
    eight->palette[0] = 77;
    eight->palette[3] = 255;
    // Growing a 1x1 8-bit image to 3x2 gives a 32-bit image with every pixel a copy of palette
    // entry 0.
    TvImage* grown = TvImageResize(eight, 3, 2);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown->depth, 32);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(Rgba(At(grown, x, y)), (std::vector<int>{77, 0, 0, 255}));
    for (TvImage* i : {source, half, eight, grown})
        TvImageDestroy(i);
}

TEST_F(ImageTest, RegistryMatchesExactLowerOrUpperCaseExtensions) {
    ASSERT_TRUE(TvImageRegisterFormat("tst", RefusingReader, nullptr));
    // The name differs only in case, so the entry stays the same and its reader is replaced;
    // RefusingReader is never called afterwards.
    ASSERT_TRUE(TvImageRegisterFormat("TsT", RecordingReader, nullptr)); // same entry, new reader
    WriteFile("lower.tst", TextImage(1, 1, 1, 2, 3));
    WriteFile("upper.TST", TextImage(1, 1, 1, 2, 3));
    WriteFile("mixed.Tst", TextImage(1, 1, 1, 2, 3));
    WriteFile("plain", TextImage(1, 1, 1, 2, 3));

    for (const char* name : {"lower.tst", "upper.TST"}) {
        TvImage* image = TvImageRead(name);
        EXPECT_NE(image, nullptr) << name;
        TvImageDestroy(image);
    }
    // An extension matches only in all-lower or all-upper case, so "Tst" finds no reader. A name
    // without a dot has no extension at all.
    EXPECT_EQ(TvImageRead("mixed.Tst"), nullptr);
    EXPECT_EQ(TvImageRead("plain"), nullptr);
    EXPECT_EQ(TvImageRead("dir.tst/plain"), nullptr); // the dot is not in the file name
    // Only the two matching names reached a reader.
    EXPECT_EQ(readerCalls, (std::vector<std::string>{"lower.tst", "upper.TST"}));

    // A long extension keeps its first 18 characters in both forms.
    ASSERT_TRUE(TvImageRegisterFormat("abcdefghijklmnopqrstuvwxyz", RecordingReader, nullptr));
    // The file's extension is the first 18 letters in upper case, so it is found through the
    // shortened upper form.
    WriteFile("long.ABCDEFGHIJKLMNOPQR", TextImage(1, 1, 0, 0, 0));
    TvImage* image = TvImageRead("long.ABCDEFGHIJKLMNOPQR");
    EXPECT_NE(image, nullptr);
    TvImageDestroy(image);
}

TEST_F(ImageTest, SearchPathTriesEachDirectoryInOrder) {
    ASSERT_TRUE(TvImageRegisterFormat("tst", RecordingReader, nullptr));
    WriteFile("second/x.tst", TextImage(2, 1, 9, 9, 9));
    WriteFile("x.tst", TextImage(1, 1, 0, 0, 0));
    // Entries are split at ';' and put in front of the name as they are, so each one carries its
    // own trailing slash.
    ASSERT_TRUE(TvImageSetPath("first/;second/"));

    // "first/x.tst" does not exist yet, and the reader is called only for "second/x.tst". The
    // width 2 shows that the path copy wins over the 1-wide x.tst in the working directory.
    TvImage* image = TvImageRead("x.tst");
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, 2);
    EXPECT_EQ(readerCalls, (std::vector<std::string>{"second/x.tst"}));
    TvImageDestroy(image);

    // A drive name or a leading backslash ignores the path; "/" does not.
    readerCalls.clear();
    image = TvImageRead("C:/x.tst");
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, 1);
    TvImageDestroy(image);
    image = TvImageRead("/x.tst");
    ASSERT_NE(image, nullptr);
    TvImageDestroy(image);
    // "C:/x.tst" is read as it is given, while "/x.tst" still goes through the path and becomes
    // "second//x.tst".
    EXPECT_EQ(readerCalls, (std::vector<std::string>{"C:/x.tst", "second//x.tst"}));

    // A reader that gives nothing lets the search go on.
    ASSERT_TRUE(TvImageRegisterFormat("tst", RefusingReader, nullptr));
    // Now both directories hold x.tst. The null result from the first directory moves the search
    // on to the second, and once both refuse, the read fails without reading the working-directory
    // copy.
    WriteFile("first/x.tst", TextImage(1, 1, 0, 0, 0));
    readerCalls.clear();
    EXPECT_EQ(TvImageRead("x.tst"), nullptr);
    EXPECT_EQ(readerCalls,
              (std::vector<std::string>{"refused:first/x.tst", "refused:second/x.tst"}));

    // A path longer than the first buffer is kept whole.
    std::string longPath(300, 'd');
    // 300 'd's plus "/;second/" makes a 309-character path, which the getter must return
    // unchanged.
    longPath += "/;second/";
    ASSERT_TRUE(TvImageSetPath(longPath.c_str()));
    EXPECT_EQ(std::string(TvImageGetPath()), longPath);
}

TEST_F(ImageTest, FileExtensionLookupFollowsPathThenFormats) {
    ASSERT_TRUE(TvImageRegisterFormat("bmp", RecordingReader, nullptr));
    ASSERT_TRUE(TvImageRegisterFormat("png", RecordingReader, nullptr)); // tried first
    ASSERT_TRUE(TvImageSetPath("one/;two/"));
    WriteFile("two/wall.png", "");
    WriteFile("one/wall.bmp", "");
    WriteFile("two/floor.bmp", "");
    WriteFile("two/floor.png", "");

    // Directories form the outer loop and formats the inner one, newest format first, and the
    // lookup only tests whether files exist, so no reader is called. For "wall", one/ has only
    // wall.bmp, so ".bmp" wins even though png is tried first.
    const char* found = TvImageFindFileExtension("wall");
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found, ".bmp"); // the first directory wins over the format order
    // For "floor", one/ has nothing and two/ has both files, so the newest format, png, decides.
    found = TvImageFindFileExtension("floor");
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found, ".png"); // the newest format first
    EXPECT_EQ(TvImageFindFileExtension("ceiling"), nullptr);
    EXPECT_TRUE(readerCalls.empty());
}

TEST_F(ImageTest, MaskedReadsDestroyEverythingOnFailure) {
    ASSERT_TRUE(TvImageRegisterFormat("tst", RecordingReader, nullptr));
    WriteFile("body.tst", TextImage(2, 2, 10, 20, 30));
    WriteFile("mask.tst", TextImage(2, 2, 0, 99, 5));
    WriteFile("small.tst", TextImage(1, 2, 0, 99, 5));

    TvImage* image = TvImageReadMasked("body.tst", "mask.tst");
    ASSERT_NE(image, nullptr);
    // The colour comes from the body and the alpha from the mask. The mask's brightest channel is
    // 99, the same rule TvImageMakeMask uses.
    EXPECT_EQ(Rgba(At(image, 1, 1)), (std::vector<int>{10, 20, 30, 99}));
    TvImageDestroy(image);
    // The mask is gone once the call returns, and only the returned image is alive until it is
    // destroyed.
    EXPECT_EQ(ImageCensus::Live(), 0);

    // An empty mask name reads the image alone, and its alpha stays 255.
    image = TvImageReadMasked("body.tst", "");
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(At(image, 0, 0)[3], 255);
    TvImageDestroy(image);

    // A mask of another size, a missing mask, a missing image with a mask.
    for (auto [name, mask] : {std::pair{"body.tst", "small.tst"},
                              {"body.tst", "absent.tst"},
                              {"absent.tst", "mask.tst"}}) {
        readerCalls.clear();
        EXPECT_EQ(TvImageReadMasked(name, mask), nullptr) << name << " " << mask;
        // Every failure must also destroy whatever was already read, the body image and a mask of
        // the wrong size alike.
        EXPECT_EQ(ImageCensus::Live(), 0) << name << " " << mask;
    }
    // readerCalls is cleared for each case, so this checks the last one: with the image missing,
    // the mask is never read, and the missing file itself never reaches a reader.
    EXPECT_TRUE(readerCalls.empty()); // no mask is read without its image
}

TEST_F(ImageTest, ReadForRasterCompletesNamesAndFitsTheDevice) {
    tvtest::SoftRasterDevice device;
    device.Install();
    // The device limits this read to size 2, so the 4x4 sources must shrink.
    device.maxSize = 2;
    ASSERT_TRUE(TvImageRegisterFormat("tst", RecordingReader, nullptr));
    ASSERT_TRUE(TvImageSetPath("tex/"));
    WriteFile("tex/big.tst", TextImage(4, 4, 40, 50, 60));
    WriteFile("tex/pal.tst", TextImage(4, 4, 200, 100, 0, 255, true));
    WriteFile("tex/fits.tst", TextImage(2, 1, 1, 2, 3));

    TvInt32 w = 0, h = 0, depth = 0, format = 0;
    TvImage* image =
        TvImageReadForRaster("big", nullptr, tvRASTERTYPETEXTURE, &w, &h, &depth, &format);
    // "big" has no extension. ".tst" is found through the path and the registry, so the reader
    // gets "tex/big.tst". With w and h zero the device picks a 2x2 32-bit 8888 texture, and the
    // image is resized to fit it.
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(readerCalls, (std::vector<std::string>{"tex/big.tst"}));
    EXPECT_EQ((std::vector<int>{w, h, depth, format}),
              (std::vector<int>{2, 2, 32, tvRASTERFORMAT8888 | tvRASTERTYPETEXTURE}));
    EXPECT_EQ(image->width, 2);
    EXPECT_EQ(Rgba(At(image, 1, 1)), (std::vector<int>{40, 50, 60, 255}));
    TvImageDestroy(image);

    // A palettised source comes back palettised after resizing; its two
    // colours, (200, 100, 0) and half of it, average into one.
    w = h = 0;
    image = TvImageReadForRaster("pal", "", tvRASTERTYPETEXTURE, &w, &h, &depth, &format);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->depth, 8);
    EXPECT_EQ(image->width, 2);
    // The two colours average into a single palette entry, so every index is 0.
    EXPECT_EQ(*At(image, 1, 1), 0);
    EXPECT_EQ(Rgba(image->palette), (std::vector<int>{150, 75, 0, 255}));
    TvImageDestroy(image);

    // A given size is used as it is and the device is not asked.
    w = 2, h = 1;
    // "fits" is already 2x1, the size passed in.
    image = TvImageReadForRaster("fits", nullptr, tvRASTERTYPETEXTURE, &w, &h, &depth, &format);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, 2);
    TvImageDestroy(image);

    // Names longer than their 255-character buffers are cut, with an error.
    std::string longName(300, 'c');
    w = h = 0;
    // The 300-character name and mask exceed their buffers; the read fails with the name-too-long
    // error.
    EXPECT_EQ(TvImageReadForRaster(longName.c_str(), longName.c_str(), 4, &w, &h, &depth, &format),
              nullptr);
    EXPECT_EQ(StoredError().code, tvERRNAMETOOLONG);

    // No raster format: the image goes and 0x80000009 is recorded. (The
    // restart that empties the stored error also empties the registry.)
    TvEngineInstance->standardFuncs[tvDEV_RASTER_FORMAT_FOR_IMAGE] = TvStandardFnNone;
    files.ClearError();
    // The restart emptied the registry and the path, so both are set again before the read.
    ASSERT_TRUE(TvImageRegisterFormat("tst", RecordingReader, nullptr));
    ASSERT_TRUE(TvImageSetPath("tex/"));
    w = h = 0;
    // With no format function the read fails, and the image already loaded must be destroyed,
    // which TearDown's census check confirms.
    EXPECT_EQ(TvImageReadForRaster("big", nullptr, 4, &w, &h, &depth, &format), nullptr);
    EXPECT_EQ(StoredError().code, tvERRIMAGECONVERT);
}

} // namespace
