// Rasters on the real device: format choice, creation, locks, colour
// packing, size adjustment on narrowed devices, the video-memory list
// across a lost device, camera textures drawn into and sampled, and
// rasters copied into plain textures.
#include "tests/engine/d3d9/raster_engine_fixture.h"

#include "engine/d3d9/d3d9raster_internal.h"

#include <string>

namespace {

using RasterTest = D3D9EngineTest;

// Pixels of a 32-bit raster, `width` by `height` from its corner, whose
// colour (alpha aside) is not expected(x, y); -1 when it does not lock.
template <typename Expected>
int WrongPixels(TvRaster* r, int width, int height, Expected expected) {
    // Locks level 0 for reading. The -1 for a failed lock keeps a comparison against 0 from
    // passing.
    const TvUInt8* p = TvRasterLock(r, 0, tvRASTERLOCKREAD);
    if (!p) return -1;
    int wrong = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            TvUInt32 v = 0;
            std::memcpy(&v, p + y * r->stride + 4 * x, 4);
            // Only the low 24 bits are compared. With the little-endian copy these are the first
            // three bytes of the pixel, so the fourth byte (alpha or X) is ignored for both 888
            // and 8888.
            if ((v & 0xffffff) != (TvUInt32(expected(x, y)) & 0xffffff)) ++wrong;
        }
    TvRasterUnlock(r);
    return wrong;
}

// One image to feed the format choice, with the format a texture is expected to get from it.
struct ImageCase {
    const char* name;
    int depth;
    std::vector<TvUInt8> alphas; // alpha of each pixel (32-bit) or palette entry
    int usedEntries;             // palettised: pixels use entries 0 .. usedEntries-1
    TvInt32 expected;            // format chosen for a texture, default device
};

// An image of 4 x 1 pixels with the given alphas (32-bit), or with a
// palette whose entries carry them and pixels using the first entries.
TvImage* MakeImage(const ImageCase& c) {
    // Creates a 4 x 1 image and allocates its pixels. For depth 4 or 8 it also fills the palette.
    TvImage* image = TvImageCreate(4, 1, c.depth);
    if (!image || !TvImageAllocatePixels(image)) return image;
    if (c.depth == 32) {
        for (int x = 0; x < 4; ++x) {
            TvUInt8* p = image->pixels + 4 * x;
            // Alphas repeat along the row: {255, 0} gives 255, 0, 255, 0.
            p[0] = TvUInt8(40 * x), p[1] = 10, p[2] = 200, p[3] = c.alphas[x % c.alphas.size()];
        }
    } else {
        // 16 or 256 entries. Red is the entry's index and alpha comes from `alphas`, or 255 past
        // its end.
        const int entries = 1 << c.depth;
        for (int i = 0; i < entries; ++i) {
            image->palette[4 * i] = TvUInt8(i);
            image->palette[4 * i + 1] = image->palette[4 * i + 2] = 0;
            image->palette[4 * i + 3] = i < int(c.alphas.size()) ? c.alphas[i] : 255;
        }
        // With `usedEntries` 2 the pixels are 0, 1, 0, 1. Entry 2, translucent in the "unused"
        // case, is never referenced, so the choice stays 888.
        for (int x = 0; x < 4; ++x)
            image->pixels[x] = TvUInt8(x % c.usedEntries);
    }
    return image;
}

// Each image goes through TvImageFindRasterFormat, and the size, depth and format it answers are
// then used to create a raster.
TEST_F(RasterTest, FormatChosenForEachKindOfImage) {
    // No palettes on this device, so palettised images keep their colours
    // in 888 or 8888; 32-bit images pick by the alphas they hold.
    const ImageCase cases[] = {
        {"32-bit opaque", 32, {255}, 0, tvRASTERFORMAT888},
        {"32-bit keyed", 32, {255, 0}, 0, tvRASTERFORMAT8888},
        {"32-bit alpha 15 keyed", 32, {255, 15}, 0, tvRASTERFORMAT8888},
        {"32-bit blended", 32, {255, 128}, 0, tvRASTERFORMAT8888},
        {"8-bit opaque palette", 8, {}, 2, tvRASTERFORMAT888},
        {"8-bit translucent entry used", 8, {255, 100}, 2, tvRASTERFORMAT8888},
        {"8-bit translucent entry unused", 8, {255, 255, 0}, 2, tvRASTERFORMAT888},
        {"4-bit translucent entry used", 4, {0}, 1, tvRASTERFORMAT8888},
        {"4-bit opaque", 4, {}, 3, tvRASTERFORMAT888},
    };
    for (const ImageCase& c : cases) {
        SCOPED_TRACE(c.name);
        TvImage* image = MakeImage(c);
        ASSERT_NE(image, nullptr);
        TvInt32 w = 0, h = 0, depth = -1, format = 0;
        ASSERT_TRUE(TvImageFindRasterFormat(image, tvRASTERTYPETEXTURE | tvRASTERFORMATMIPMAP, &w,
                                            &h, &depth, &format));
        EXPECT_EQ(w, 4);
        EXPECT_EQ(h, 1);
        // The format answered carries the requested type and mipmap flags along with the chosen
        // pixel format.
        EXPECT_EQ(format, c.expected | tvRASTERFORMATMIPMAP | tvRASTERTYPETEXTURE);
        // The choice creates.
        TvRaster* raster = TvRasterCreate(w, h, depth, format);
        ASSERT_NE(raster, nullptr);
        // The raster's `format` field holds the flag bits shifted down by 8, so shifting it back
        // up gives values comparable with the format constants.
        EXPECT_EQ(TvInt32(raster->format) << 8, c.expected | tvRASTERFORMATMIPMAP);
        TvRasterDestroy(raster);
        TvImageDestroy(image);
    }
}

// Creates 16 x 8 rasters of each type with and without a format. It checks the resulting format,
// depth and type, or a null for refusals.
TEST_F(RasterTest, RequestedFormatsPerType) {
    struct Case {
        const char* name;
        TvInt32 flags;
        TvInt32 format; // expected format byte << 8, or -1 for a refusal
        TvInt32 depth;
    };
    const Case cases[] = {
        {"texture, no format", tvRASTERTYPETEXTURE, tvRASTERFORMAT8888, 32},
        {"texture 565", tvRASTERTYPETEXTURE | tvRASTERFORMAT565, tvRASTERFORMAT565, 16},
        {"texture 555", tvRASTERTYPETEXTURE | tvRASTERFORMAT555, tvRASTERFORMAT555, 16},
        {"texture 1555", tvRASTERTYPETEXTURE | tvRASTERFORMAT1555, tvRASTERFORMAT1555, 16},
        {"texture 4444", tvRASTERTYPETEXTURE | tvRASTERFORMAT4444, tvRASTERFORMAT4444, 16},
        {"texture L8", tvRASTERTYPETEXTURE | tvRASTERFORMATL8, tvRASTERFORMATL8, 8},
        {"normal 888", tvRASTERTYPENORMAL | tvRASTERFORMAT888, tvRASTERFORMAT888, 32},
        {"texture, 4-bit palette", tvRASTERTYPETEXTURE | tvRASTERFORMATPAL4 | tvRASTERFORMAT888, -1,
         0},
        {"texture, no palettes here", tvRASTERTYPETEXTURE | tvRASTERFORMATPAL8 | tvRASTERFORMAT888,
         -1, 0},
        {"depth texture", tvRASTERTYPETEXTURE | tvRASTERFORMATZ16, -1, 0},
        {"depth buffer", tvRASTERTYPEZBUFFER, tvRASTERFORMATZ32, 32},
        {"depth buffer with a format", tvRASTERTYPEZBUFFER | tvRASTERFORMATZ16, -1, 0},
        {"camera", tvRASTERTYPECAMERA, tvRASTERFORMAT888, 32},
        {"camera with another format", tvRASTERTYPECAMERA | tvRASTERFORMAT565, -1, 0},
        {"camera texture", tvRASTERTYPECAMERATEXTURE, tvRASTERFORMAT888, 32},
        {"camera texture 8888", tvRASTERTYPECAMERATEXTURE | tvRASTERFORMAT8888, tvRASTERFORMAT8888,
         32},
        {"camera texture 565", tvRASTERTYPECAMERATEXTURE | tvRASTERFORMAT565, -1, 0},
        {"type 3", 3, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TvRaster* r = TvRasterCreate(16, 8, 0, c.flags);
        if (c.format < 0) {
            EXPECT_EQ(r, nullptr);
            TvRasterDestroy(r);
            continue;
        }
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(TvInt32(r->format) << 8, c.format);
        EXPECT_EQ(r->depth, c.depth);
        // The type stored in the raster is the type part of the requested flags.
        EXPECT_EQ(r->type, c.flags & tvRASTERTYPEMASK);
        TvRasterDestroy(r);
    }
    // The first refusal recorded is the format error.
    EXPECT_EQ(FirstError().code, tvERRRASTERFORMAT);
}

// A zero-width raster is still created, but with no device object, no texture and a stride of 0.
TEST_F(RasterTest, ZeroSizedRasterHasNoDeviceObject) {
    TvRaster* r = TvRasterCreate(0, 16, 0, tvRASTERTYPETEXTURE | tvRASTERFORMAT888);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(TvD3D9RasterGetExt(r)->object, nullptr);
    EXPECT_EQ(TvD3D9RasterGetTexture(r), nullptr);
    EXPECT_EQ(r->stride, 0);
    TvRasterDestroy(r);
}

// For every format, the bytes written through a write lock must read back identically through a
// later read lock.
TEST_F(RasterTest, LockRoundTripsEveryFormat) {
    const TvInt32 formats[] = {tvRASTERFORMAT1555, tvRASTERFORMAT565,  tvRASTERFORMAT4444,
                               tvRASTERFORMATL8,   tvRASTERFORMAT8888, tvRASTERFORMAT888,
                               tvRASTERFORMAT555};
    for (TvInt32 format : formats) {
        SCOPED_TRACE(format);
        TvRaster* r = TvRasterCreate(8, 4, 0, tvRASTERTYPETEXTURE | format);
        ASSERT_NE(r, nullptr);
        const int bytes = r->depth / 8;
        TvUInt8* p = TvRasterLock(r, 0, tvRASTERLOCKWRITE);
        ASSERT_NE(p, nullptr);
        // Rows may be padded, so rows are always addressed by stride, never by width times bytes.
        ASSERT_GE(r->stride, 8 * bytes);
        std::vector<TvUInt8> written;
        for (int y = 0; y < 4; ++y)
            for (int i = 0; i < 8 * bytes; ++i) {
                // X channels read back as written: the device keeps the bytes.
                TvUInt8 v = TvUInt8(y * 37 + i * 11 + 1);
                p[y * r->stride + i] = v;
                written.push_back(v);
            }
        TvRasterUnlock(r);
        p = TvRasterLock(r, 0, tvRASTERLOCKREAD);
        ASSERT_NE(p, nullptr);
        std::vector<TvUInt8> read;
        for (int y = 0; y < 4; ++y)
            for (int i = 0; i < 8 * bytes; ++i)
                read.push_back(p[y * r->stride + i]);
        TvRasterUnlock(r);
        EXPECT_EQ(read, written);
        TvRasterDestroy(r);
    }
}

// A 256 x 64 chain has 9 levels, since widths run 256 down to 1. Locking level 2 makes the raster
// report 64 x 16 and level 8 report 1 x 1; unlocking restores 256 x 64. Level 9 does not exist,
// and a second lock while locked is refused.
TEST_F(RasterTest, LevelLocksReportTheLevelSizeAndLockStateIsChecked) {
    TvRaster* r =
        TvRasterCreate(256, 64, 0, tvRASTERTYPETEXTURE | tvRASTERFORMAT888 | tvRASTERFORMATMIPMAP);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(TvRasterGetNumLevels(r), 9);
    ASSERT_NE(TvRasterLock(r, 2, tvRASTERLOCKREAD), nullptr);
    EXPECT_EQ(r->width, 64);
    EXPECT_EQ(r->height, 16);
    EXPECT_EQ(TvRasterLock(r, 0, tvRASTERLOCKREAD), nullptr); // already locked
    TvRasterUnlock(r);
    EXPECT_EQ(r->width, 256);
    EXPECT_EQ(r->height, 64);
    ASSERT_NE(TvRasterLock(r, 8, tvRASTERLOCKREAD), nullptr);
    EXPECT_EQ(r->width, 1);
    EXPECT_EQ(r->height, 1);
    TvRasterUnlock(r);
    EXPECT_EQ(TvRasterLock(r, 9, tvRASTERLOCKREAD), nullptr); // no such level
    // The first error recorded during the test is the lock error.
    EXPECT_EQ(FirstError().code, tvERRRASTERLOCK);
    TvRasterDestroy(r);
}

// Unlocking a raster that was never locked records the unlock error.
TEST_F(RasterTest, UnlockingAnUnlockedRasterFails) {
    TvRaster* r = TvRasterCreate(4, 4, 0, tvRASTERTYPETEXTURE | tvRASTERFORMAT888);
    ASSERT_NE(r, nullptr);
    TvRasterUnlock(r);
    EXPECT_EQ(FirstError().code, tvERRRASTERUNLOCK);
    TvRasterDestroy(r);
}

// Each colour is packed by the device's colour-to-pixel entry, then unpacked again. For L8 the
// expected value is (30 x 100 + 59 x 200 + 11 x 50) / 100 = 153, and with alpha 128 it is 153 x
// 128 / 255 = 76. For 565, green 130 / 4 = 32 and blue 7 / 8 = 0, which read back as 128 and 0.
TEST_F(RasterTest, ColourPacking) {
    struct Case {
        TvInt32 format;
        TvRGBA colour;
        TvUInt32 pixel;
        TvRGBA back; // the colour the pixel unpacks to
    };
    // In 1555 an alpha of 127 does not set the top bit, while 128 does. In 4444 alpha 0xf8 keeps
    // 0xf, which reads back as 255, while 0x78 reads back as 0x70.
    const Case cases[] = {
        {tvRASTERFORMAT1555, {255, 255, 255, 127}, 0x7fff, {248, 248, 248, 0}},
        {tvRASTERFORMAT1555, {8, 16, 24, 128}, 0x8000 | 1 << 10 | 2 << 5 | 3, {8, 16, 24, 255}},
        {tvRASTERFORMAT565, {255, 130, 7, 0}, 0xf800 | 32 << 5, {248, 128, 0, 255}},
        {tvRASTERFORMAT4444, {0x12, 0x34, 0x56, 0xf8}, 0xf135, {0x10, 0x30, 0x50, 255}},
        {tvRASTERFORMAT4444, {0x12, 0x34, 0x56, 0x78}, 0x7135, {0x10, 0x30, 0x50, 0x70}},
        {tvRASTERFORMATL8, {100, 200, 50, 255}, (3000 + 11800 + 550) / 100, {153, 153, 153, 255}},
        {tvRASTERFORMATL8, {100, 200, 50, 128}, 153 * 128 / 255, {76, 76, 76, 255}},
        {tvRASTERFORMAT8888, {1, 2, 3, 4}, 0x04010203, {1, 2, 3, 4}},
        {tvRASTERFORMAT888, {1, 2, 3, 4}, 0xff010203, {1, 2, 3, 255}},
        {tvRASTERFORMAT555, {255, 0, 255, 0}, 0x7c1f, {248, 0, 248, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        TvUInt32 pixel = 0;
        ASSERT_TRUE(TvEngineInstance->standardFuncs[tvDEV_COLOUR_TO_PIXEL](
            &pixel, const_cast<TvRGBA*>(&c.colour), c.format));
        EXPECT_EQ(pixel, c.pixel);
        TvRGBA back{};
        ASSERT_TRUE(
            TvEngineInstance->standardFuncs[tvDEV_PIXEL_TO_COLOUR](&back, &pixel, c.format));
        EXPECT_EQ(back.red, c.back.red);
        EXPECT_EQ(back.green, c.back.green);
        EXPECT_EQ(back.blue, c.back.blue);
        EXPECT_EQ(back.alpha, c.back.alpha);
    }
    TvUInt32 pixel = 0;
    TvRGBA colour{1, 2, 3, 4};
    EXPECT_EQ(pixel, 0u);
    // Z16 is a depth format, which has no colour packing, so the call fails.
    EXPECT_FALSE(TvD3D9ColourToPixel(&pixel, &colour, tvRASTERFORMATZ16));
}

// Numbers are handed out consecutively. Giving back `a` and then `b` makes the next takes return
// `b`'s number first and then `a`'s.
TEST_F(RasterTest, PaletteNumbersAreReusedLastFreedFirst) {
    using namespace tvd3d9raster;
    PaletteRecord* a = PaletteTake();
    PaletteRecord* b = PaletteTake();
    PaletteRecord* c = PaletteTake();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(b->number, a->number + 1);
    const TvInt32 na = a->number, nb = b->number;
    PaletteGiveBack(a);
    PaletteGiveBack(b);
    PaletteRecord* d = PaletteTake();
    PaletteRecord* e = PaletteTake();
    EXPECT_EQ(d->number, nb);
    EXPECT_EQ(e->number, na);
    // All three records go back, so the list is as it was for later tests.
    PaletteGiveBack(c);
    PaletteGiveBack(d);
    PaletteGiveBack(e);
}

// A 4 x 4 mipmapped texture has 3 levels: 4 x 4, 2 x 2, 1 x 1.
TEST_F(RasterTest, WritingLevelZeroBuildsTheLevelsTheDeviceDoesNotMake) {
    // This device makes no mip levels itself: unlocking a written level 0
    // of an automatically mipmapped texture builds them on the CPU.
    TvRaster* r = TvRasterCreate(4, 4, 0,
                                 tvRASTERTYPETEXTURE | tvRASTERFORMAT888 | tvRASTERFORMATMIPMAP |
                                     tvRASTERFORMATAUTOMIPMAP);
    ASSERT_NE(r, nullptr);
    // The low four bits of `automaticMipmap` are 0: the device makes no levels itself.
    EXPECT_EQ(TvD3D9RasterGetExt(r)->automaticMipmap & 0x0f, 0);
    ASSERT_EQ(TvRasterGetNumLevels(r), 3);
    TvUInt8* p = TvRasterLock(r, 0, tvRASTERLOCKWRITE);
    ASSERT_NE(p, nullptr);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            // Red is x * 60 and blue is y * 40, opaque.
            const TvUInt32 v = 0xff000000u | TvUInt32(x * 60) << 16 | TvUInt32(y * 40);
            std::memcpy(p + y * r->stride + 4 * x, &v, 4);
        }
    TvRasterUnlock(r);
    p = TvRasterLock(r, 1, tvRASTERLOCKREAD);
    ASSERT_NE(p, nullptr);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) {
            TvUInt32 v = 0;
            std::memcpy(&v, p + y * r->stride + 4 * x, 4);
            // Level 1 pixel x averages columns 2x and 2x + 1: for x = 1, red is (120 + 180) / 2 =
            // 150. Blue for y = 1 is (80 + 120) / 2 = 100.
            EXPECT_NEAR(double(v >> 16 & 0xff), (2 * x * 60 + (2 * x + 1) * 60) / 2.0, 1.0);
            EXPECT_NEAR(double(v & 0xff), (2 * y * 40 + (2 * y + 1) * 40) / 2.0, 1.0);
        }
    TvRasterUnlock(r);
    // The flag is back once the levels are written.
    EXPECT_TRUE((TvInt32(r->format) << 8) & tvRASTERFORMATAUTOMIPMAP);
    TvRasterDestroy(r);
}

// ---- Narrowed devices ---------------------------------------------------------------

class NarrowedRasterTest : public D3D9EngineTest {
  protected:
    // Clears `beginInSetUp` so that each test starts the device through Begin with its own caps
    // narrowing.
    NarrowedRasterTest() { beginInSetUp = false; }
};

// With power-of-two and square sizes required, each side is taken down to a power of two and both
// become the smaller. 300 x 200 gives 256 and 128, then 128 x 128; 130 x 512 gives 128 and 512,
// then 128 x 128; 1 x 17 becomes 1 x 1.
TEST_F(NarrowedRasterTest, PowerOfTwoAndSquareDevicesShrinkTextures) {
    tvd3d9::CapsNarrowing n;
    n.pow2 = n.squareOnly = true;
    Begin(&n);
    struct Case {
        TvInt32 width, height, flags, expectW, expectH;
    };
    const Case cases[] = {
        {300, 200, tvRASTERTYPETEXTURE, 128, 128},
        {300, 200, tvRASTERTYPETEXTURE | tvRASTERFORMATMIPMAP, 128, 128},
        {64, 64, tvRASTERTYPETEXTURE, 64, 64},
        {1, 17, tvRASTERTYPENORMAL, 1, 1},
        {130, 512, tvRASTERTYPECAMERATEXTURE, 128, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        TvRaster* r = TvRasterCreate(c.width, c.height, 0, c.flags);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->width, c.expectW);
        EXPECT_EQ(r->height, c.expectH);
        TvRasterDestroy(r);
    }
    // The image's format query answers the adjusted size too.
    TvImage* image = NewImage(300, 200, 32);
    ASSERT_NE(image, nullptr);
    // All bytes 255: an opaque white image.
    std::memset(image->pixels, 255, size_t(image->stride) * 200);
    TvInt32 w = 0, h = 0, depth = 0, format = 0;
    // The format query answers the same 128 x 128 that creation would give.
    ASSERT_TRUE(TvImageFindRasterFormat(image, tvRASTERTYPETEXTURE, &w, &h, &depth, &format));
    EXPECT_EQ(w, 128);
    EXPECT_EQ(h, 128);
    TvImageDestroy(image);
}

// On a device without L8, a request for L8 outright is refused, while ChooseFormat falls back to
// 888.
TEST_F(NarrowedRasterTest, WithoutL8AnL8RequestGets888) {
    tvd3d9::CapsNarrowing n;
    n.noL8 = true;
    Begin(&n);
    TvRaster* r = TvRasterCreate(8, 8, 0, tvRASTERTYPETEXTURE | tvRASTERFORMATL8);
    EXPECT_EQ(r, nullptr); // asked outright, the format is refused
    TvRasterDestroy(r);
    EXPECT_EQ(tvd3d9raster::ChooseFormat(tvRASTERTYPETEXTURE, tvRASTERFORMATL8), tvRASTERFORMAT888);
}

// ---- Video memory across a lost device --------------------------------------------

TEST_F(RasterTest, LostDeviceRebuildsVideoMemoryRastersWithTheirContents) {
    TvRaster* target = TvRasterCreate(16, 8, 0, tvRASTERTYPECAMERATEXTURE);
    TvRaster* depth = TvRasterCreate(20, 10, 0, tvRASTERTYPEZBUFFER);
    // A depth buffer of the device's own size is expected to share the device's depth surface,
    // before and after the reset.
    TvRaster* ownDepth = TvRasterCreate(kWidth, kHeight, 0, tvRASTERTYPEZBUFFER);
    TvRaster* camera = TvRasterCreate(kWidth, kHeight, 0, tvRASTERTYPECAMERA);
    ASSERT_TRUE(target && depth && ownDepth && camera);
    EXPECT_EQ(TvD3D9RasterGetDepthSurface(ownDepth), TvD3D9GetDepthSurface());
    // A pattern written through the camera-texture lock.
    TvUInt8* p = TvRasterLock(target, 0, tvRASTERLOCKWRITE);
    ASSERT_NE(p, nullptr);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) {
            // Red x * 16, green y * 32 and blue 0x40, so that each pixel can be told apart after
            // the rebuild.
            TvUInt32 v = 0xff000000u | TvUInt32(x * 16) << 16 | TvUInt32(y * 32) << 8 | 0x40;
            std::memcpy(p + y * target->stride + 4 * x, &v, 4);
        }
    TvRasterUnlock(target);
    void* before = TvD3D9RasterGetExt(target)->object;

    IDirect3DDevice9* device = TvD3D9GetDevice();
    // After the forced loss the first BeginScene fails. The next one resets the device and
    // rebuilds the video-memory rasters.
    tvd3d9::ForceDeviceLoss(device, 1);
    EXPECT_FALSE(TvD3D9BeginScene());
    ASSERT_TRUE(TvD3D9BeginScene()); // reset, rebuilt
    // Closes the scene the successful BeginScene opened.
    device->EndScene();
    TvD3D9ClearInScene();

    EXPECT_NE(TvD3D9RasterGetExt(target)->object, nullptr);
    EXPECT_NE(TvD3D9RasterGetExt(depth)->object, nullptr);
    EXPECT_EQ(TvD3D9RasterGetDepthSurface(ownDepth), TvD3D9GetDepthSurface());
    (void)before;
    // The contents written before the loss must come back in the rebuilt camera texture.
    EXPECT_EQ(WrongPixels(target, 16, 8,
                          [](int x, int y) {
                              return TvUInt32(x * 16) << 16 | TvUInt32(y * 32) << 8 | 0x40;
                          }),
              0);
    EXPECT_EQ(camera->width, kWidth);
    TvRasterDestroy(camera);
    TvRasterDestroy(ownDepth);
    TvRasterDestroy(depth);
    TvRasterDestroy(target);
}

// ---- Camera textures -------------------------------------------------------------------

TEST_F(RasterTest, CameraTextureIsDrawnIntoAndThenSampled) {
    // Fills a camera texture by clearing it as a render target, then draws it onto the back buffer
    // through a camera context raster and reads the result back.
    IDirect3DDevice9* device = TvD3D9GetDevice();
    TvRaster* texture = TvRasterCreate(16, 16, 0, tvRASTERTYPECAMERATEXTURE);
    TvRaster* camera = TvRasterCreate(kWidth, kHeight, 0, tvRASTERTYPECAMERA);
    ASSERT_TRUE(texture && camera);
    // Draw into the texture: its left half red, right half blue.
    ASSERT_TRUE(TvD3D9SetRasterRenderTarget(0, texture));
    D3DRECT left{0, 0, 8, 16}, right{8, 0, 16, 16};
    device->Clear(1, &left, D3DCLEAR_TARGET, D3DCOLOR_XRGB(255, 0, 0), 1.0f, 0);
    device->Clear(1, &right, D3DCLEAR_TARGET, D3DCOLOR_XRGB(0, 0, 255), 1.0f, 0);
    // The back buffer goes back to being the target and is cleared green, so untouched pixels can
    // be recognised.
    ASSERT_TRUE(TvD3D9SetRenderTarget(0, TvD3D9GetBackBuffer()));
    device->Clear(0, nullptr, D3DCLEAR_TARGET, D3DCOLOR_XRGB(0, 255, 0), 1.0f, 0);
    // Sample it onto the back buffer at (8, 4) through the context raster.
    TvStandardFn* fn = TvEngineInstance->standardFuncs;
    ASSERT_TRUE(fn[tvDEV_SET_CONTEXT](nullptr, camera, 0));
    TvD3D9Rect at{8, 4, 0, 0};
    // A zero size draws the texture at its own 16 x 16 size, covering x 8 to 23 and y 4 to 19. Its
    // red half falls on x 8 to 15 and its blue half on x 16 to 23, which is why (9, 5) is red and
    // (22, 18) is blue.
    ASSERT_TRUE(fn[tvDEV_RENDER_FAST](&at, texture, 0));
    std::vector<BYTE> rgba;
    UINT w = 0, h = 0;
    ASSERT_TRUE(tvd3d9::ReadBackBufferRGBA(device, &w, &h, &rgba));
    auto pixel = [&](int x, int y) {
        const BYTE* q = rgba.data() + (size_t(y) * w + x) * 4;
        return std::vector<int>{q[0], q[1], q[2]};
    };
    EXPECT_EQ(pixel(9, 5), (std::vector<int>{255, 0, 0}));
    EXPECT_EQ(pixel(22, 18), (std::vector<int>{0, 0, 255}));
    EXPECT_EQ(pixel(2, 2), (std::vector<int>{0, 255, 0}));   // outside: untouched
    EXPECT_EQ(pixel(30, 30), (std::vector<int>{0, 255, 0})); // past the 16 x 16 quad
    // A depth buffer can be neither source nor destination.
    TvRaster* depth = TvRasterCreate(8, 8, 0, tvRASTERTYPEZBUFFER);
    ASSERT_NE(depth, nullptr);
    // Drawing a depth buffer as the source is refused.
    EXPECT_FALSE(fn[tvDEV_RENDER](&at, depth, 0));
    // The context is cleared so the destroyed rasters are not left as the context.
    fn[tvDEV_SET_CONTEXT](nullptr, nullptr, 0);
    TvRasterDestroy(depth);
    TvRasterDestroy(camera);
    TvRasterDestroy(texture);
}

// A texture or a camera texture drawn into a plain texture is copied
// pixel for pixel at the given point, and nothing around it changes.
TEST_F(RasterTest, RenderIntoATextureCopiesTheSourceAtThePoint) {
    IDirect3DDevice9* device = TvD3D9GetDevice();
    constexpr TvUInt32 kRed = 0xffff0000u, kBlue = 0xff0000ffu, kGreen = 0xff00ff00u;
    // Fills the raster's left half with `left` and its right half with `right` through a write
    // lock. It returns false when the lock fails.
    auto fill = [](TvRaster* r, TvUInt32 left, TvUInt32 right) {
        TvUInt8* p = TvRasterLock(r, 0, tvRASTERLOCKWRITE);
        if (!p) return false;
        for (int y = 0; y < r->height; ++y)
            for (int x = 0; x < r->width; ++x) {
                const TvUInt32 v = x < r->width / 2 ? left : right;
                std::memcpy(p + y * r->stride + 4 * x, &v, 4);
            }
        TvRasterUnlock(r);
        return true;
    };
    const struct {
        const char* name;
        TvInt32 type;
    } sources[] = {{"texture", tvRASTERTYPETEXTURE}, {"camera texture", tvRASTERTYPECAMERATEXTURE}};
    TvStandardFn* fn = TvEngineInstance->standardFuncs;
    for (const auto& c : sources) {
        SCOPED_TRACE(c.name);
        TvRaster* source = TvRasterCreate(8, 8, 0, c.type | tvRASTERFORMAT8888);
        TvRaster* target = TvRasterCreate(16, 16, 0, tvRASTERTYPETEXTURE | tvRASTERFORMAT8888);
        ASSERT_TRUE(source && target);
        // A camera texture is filled by clearing it as a render target rather than through a lock.
        // The back buffer is restored afterwards.
        if (c.type == tvRASTERTYPECAMERATEXTURE) {
            ASSERT_TRUE(TvD3D9SetRasterRenderTarget(0, source));
            D3DRECT left{0, 0, 4, 8}, right{4, 0, 8, 8};
            device->Clear(1, &left, D3DCLEAR_TARGET, kRed, 1.0f, 0);
            device->Clear(1, &right, D3DCLEAR_TARGET, kBlue, 1.0f, 0);
            ASSERT_TRUE(TvD3D9SetRenderTarget(0, TvD3D9GetBackBuffer()));
        } else {
            ASSERT_TRUE(fill(source, kRed, kBlue));
        }
        ASSERT_TRUE(fill(target, kGreen, kGreen));
        ASSERT_TRUE(fn[tvDEV_SET_CONTEXT](nullptr, target, 0));
        // The 8 x 8 source lands on x 4 to 11 and y 2 to 9 of the target, red on x 4 to 7 and blue
        // on x 8 to 11, with green everywhere else.
        TvD3D9Rect at{4, 2, 0, 0};
        EXPECT_TRUE(fn[tvDEV_RENDER_FAST](&at, source, 0));
        fn[tvDEV_SET_CONTEXT](nullptr, nullptr, 0);
        EXPECT_EQ(WrongPixels(target, 16, 16,
                              [&](int x, int y) {
                                  const bool inside = x >= 4 && x < 12 && y >= 2 && y < 10;
                                  return !inside ? kGreen : x < 8 ? kRed : kBlue;
                              }),
                  0);
        TvRasterDestroy(target);
        TvRasterDestroy(source);
    }
}

// With a 565 raster as context, a full clear to red packs to 0xf800. The box, read as x, y, width
// and height, clears x and y 2 to 4 to blue, 0x001f, so (4, 4) is blue and (5, 5) stays red.
TEST_F(RasterTest, ClearFillsTheContextRaster) {
    TvRaster* r = TvRasterCreate(8, 8, 0, tvRASTERTYPETEXTURE | tvRASTERFORMAT565);
    ASSERT_NE(r, nullptr);
    TvStandardFn* fn = TvEngineInstance->standardFuncs;
    ASSERT_TRUE(fn[tvDEV_SET_CONTEXT](nullptr, r, 0));
    ASSERT_TRUE(fn[tvDEV_CLEAR](nullptr, nullptr, TvInt32(0xffff0000u)));
    TvD3D9Rect box{2, 2, 3, 3};
    ASSERT_TRUE(fn[tvDEV_CLEAR_RECT](nullptr, &box, TvInt32(0xff0000ffu)));
    TvUInt8* p = TvRasterLock(r, 0, tvRASTERLOCKREAD);
    ASSERT_NE(p, nullptr);
    auto at = [&](int x, int y) {
        TvUInt16 v;
        std::memcpy(&v, p + y * r->stride + 2 * x, 2);
        return v;
    };
    EXPECT_EQ(at(0, 0), 0xf800);
    EXPECT_EQ(at(2, 2), 0x001f);
    EXPECT_EQ(at(4, 4), 0x001f);
    EXPECT_EQ(at(5, 5), 0xf800);
    TvRasterUnlock(r);
    fn[tvDEV_SET_CONTEXT](nullptr, nullptr, 0);
    TvRasterDestroy(r);
}

} // namespace
