// Images into rasters and back on the real device, for every image depth
// and raster format, checked against packings worked out here; resampling
// on the way; the colour quantiser on exact and photo-like input; and a
// palettised texture with more colours than its palette.
#include "tests/engine/d3d9/raster_engine_fixture.h"

#include "engine/core/texture.h"
#include "shell/filesystem.h"
#include "tests/support/image_fixture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace {

using ConvertTest = D3D9EngineTest;

// Eight colours, the last ones translucent.
const TvUInt8 kColours[8][4] = {{255, 0, 0, 255},     {0, 255, 0, 255},   {0, 0, 255, 255},
                                {255, 255, 255, 255}, {13, 77, 201, 255}, {128, 64, 32, 0},
                                {250, 5, 130, 200},   {7, 9, 250, 100}};

// A 4 x 2 image holding the eight colours: directly at depth 32, through a
// palette (entries reversed, so that index and colour differ) at 4 and 8.
TvImage* ColourImage(int depth) {
    TvImage* image = D3D9EngineTest::NewImage(4, 2, depth);
    if (!image) return nullptr;
    for (int i = 0; i < 8; ++i) {
        TvUInt8* row = image->pixels + (i / 4) * image->stride;
        if (depth == 32) {
            std::memcpy(row + 4 * (i % 4), kColours[i], 4);
        } else {
            row[i % 4] = TvUInt8(7 - i);
            std::memcpy(image->palette + 4 * (7 - i), kColours[i], 4);
        }
    }
    return image;
}

// Packings written from each format's bit layout.
TvUInt32 Expected(TvInt32 format, const TvUInt8* c) {
    const TvUInt32 r = c[0], g = c[1], b = c[2], a = c[3];
    switch (format) {
    case tvRASTERFORMAT1555:
        return (a > 127 ? 32768 : 0) + (r / 8) * 1024 + (g / 8) * 32 + b / 8;
    case tvRASTERFORMAT565:
        return (r / 8) * 2048 + (g / 4) * 32 + b / 8;
    case tvRASTERFORMAT4444:
        return (a / 16) * 4096 + (r / 16) * 256 + (g / 16) * 16 + b / 16;
    case tvRASTERFORMAT8888:
        return a * 16777216u + r * 65536 + g * 256 + b;
    case tvRASTERFORMAT888:
        return 0xff000000u + r * 65536 + g * 256 + b;
    case tvRASTERFORMAT555:
        return (r / 8) * 1024 + (g / 8) * 32 + b / 8;
    case tvRASTERFORMATL8:
        return ((30 * r + 59 * g + 11 * b) / 100) * a / 255;
    }
    return 0;
}

// The colour a packed pixel reads back as.
std::vector<int> Unpacked(TvInt32 format, TvUInt32 p) {
    switch (format) {
    case tvRASTERFORMAT1555:
        return {int(p >> 10 & 31) * 8, int(p >> 5 & 31) * 8, int(p & 31) * 8, p & 32768 ? 255 : 0};
    case tvRASTERFORMAT565:
        return {int(p >> 11) * 8, int(p >> 5 & 63) * 4, int(p & 31) * 8, 255};
    case tvRASTERFORMAT4444: {
        int a = int(p >> 12) * 16;
        return {int(p >> 8 & 15) * 16, int(p >> 4 & 15) * 16, int(p & 15) * 16, a == 240 ? 255 : a};
    }
    case tvRASTERFORMAT8888:
        return {int(p >> 16 & 255), int(p >> 8 & 255), int(p & 255), int(p >> 24)};
    case tvRASTERFORMAT888:
        return {int(p >> 16 & 255), int(p >> 8 & 255), int(p & 255), 255};
    case tvRASTERFORMAT555:
        return {int(p >> 10 & 31) * 8, int(p >> 5 & 31) * 8, int(p & 31) * 8, 255};
    case tvRASTERFORMATL8:
        return {int(p), int(p), int(p), 255};
    }
    return {};
}

TEST_F(ConvertTest, EveryImageDepthToEveryRasterFormatAndBack) {
    const TvInt32 formats[] = {tvRASTERFORMAT1555, tvRASTERFORMAT565, tvRASTERFORMAT4444,
                               tvRASTERFORMAT8888, tvRASTERFORMAT888, tvRASTERFORMAT555,
                               tvRASTERFORMATL8};
    for (int depth : {4, 8, 32}) {
        for (TvInt32 format : formats) {
            SCOPED_TRACE("image depth " + std::to_string(depth) + ", format " +
                         std::to_string(format));
            TvImage* image = ColourImage(depth);
            TvRaster* r = TvRasterCreate(4, 2, 0, tvRASTERTYPETEXTURE | format);
            ASSERT_TRUE(image && r);
            ASSERT_TRUE(TvRasterSetFromImage(r, image));
            const int bytes = r->depth / 8;
            TvUInt8* p = TvRasterLock(r, 0, tvRASTERLOCKREAD);
            ASSERT_NE(p, nullptr);
            std::vector<TvUInt32> stored;
            for (int i = 0; i < 8; ++i) {
                TvUInt32 v = 0;
                std::memcpy(&v, p + (i / 4) * r->stride + bytes * (i % 4), size_t(bytes));
                stored.push_back(v);
                EXPECT_EQ(v, Expected(format, kColours[i])) << "pixel " << i;
            }
            TvRasterUnlock(r);
            TvImage* back = NewImage(4, 2, 32);
            ASSERT_TRUE(TvImageSetFromRaster(back, r));
            for (int i = 0; i < 8; ++i) {
                const TvUInt8* q = back->pixels + (i / 4) * back->stride + 4 * (i % 4);
                EXPECT_EQ((std::vector<int>{q[0], q[1], q[2], q[3]}), Unpacked(format, stored[i]))
                    << "pixel " << i;
            }
            TvImageDestroy(back);
            TvImageDestroy(image);
            TvRasterDestroy(r);
        }
    }
}

TEST_F(ConvertTest, RasterToPalettisedImagesIsRefusedAndLeavesTheRasterUnlocked) {
    TvRaster* r = TvRasterCreate(4, 2, 0, tvRASTERTYPETEXTURE | tvRASTERFORMAT888);
    TvImage* four = NewImage(4, 2, 4);
    TvImage* eight = NewImage(4, 2, 8);
    ASSERT_TRUE(r && four && eight);
    EXPECT_EQ(TvImageSetFromRaster(four, r), nullptr);
    EXPECT_EQ(FirstError().code, 2u); // the device layer's message
    EXPECT_EQ(TvImageSetFromRaster(eight, r), nullptr);
    // Neither attempt left a lock behind.
    EXPECT_NE(TvRasterLock(r, 0, tvRASTERLOCKREAD), nullptr);
    TvRasterUnlock(r);
    TvImageDestroy(four);
    TvImageDestroy(eight);
    TvRasterDestroy(r);
}

TEST_F(ConvertTest, AnImageOfAnotherSizeIsResampledToTheRaster) {
    // 8 x 8 into 4 x 4: each pixel the average of its 2 x 2 block.
    TvImage* image = NewImage(8, 8, 32);
    ASSERT_NE(image, nullptr);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            TvUInt8* q = image->pixels + y * image->stride + 4 * x;
            q[0] = TvUInt8(x * 30), q[1] = TvUInt8(y * 30), q[2] = TvUInt8((x + y) % 2 * 200);
            q[3] = 255;
        }
    TvRaster* r = TvRasterCreate(4, 4, 0, tvRASTERTYPETEXTURE | tvRASTERFORMAT888);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(TvRasterSetFromImage(r, image));
    TvUInt8* p = TvRasterLock(r, 0, tvRASTERLOCKREAD);
    ASSERT_NE(p, nullptr);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            const TvUInt8* q = p + y * r->stride + 4 * x; // B, G, R, X
            EXPECT_NEAR(q[2], (x * 2 * 30 + (x * 2 + 1) * 30) / 2.0, 1.0);
            EXPECT_NEAR(q[1], (y * 2 * 30 + (y * 2 + 1) * 30) / 2.0, 1.0);
            EXPECT_NEAR(q[0], 100, 1.0);
        }
    TvRasterUnlock(r);
    TvRasterDestroy(r);
    TvImageDestroy(image);
}

// ---- The quantiser -------------------------------------------------------------------

TEST_F(ConvertTest, QuantiserKeepsAPaletteThatFits) {
    // 40 colours that differ in the top six bits of some channel.
    TvImage* image = NewImage(40, 3, 32);
    ASSERT_NE(image, nullptr);
    std::vector<std::array<int, 4>> colours;
    for (int i = 0; i < 40; ++i)
        colours.push_back({(i * 37) % 64 * 4, (i * 11) % 64 * 4, i * 6, i % 2 ? 255 : 128});
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 40; ++x)
            for (int c = 0; c < 4; ++c)
                image->pixels[y * image->stride + 4 * x + c] = TvUInt8(colours[x][c]);
    TvImage* indexed = image;
    ASSERT_TRUE(TvImagePalettise(&indexed, 1, 8)); // the device's quantiser is installed
    ASSERT_EQ(image->depth, 8);
    std::vector<int> used(256, 0);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 40; ++x) {
            const int index = image->pixels[y * image->stride + x];
            ++used[index];
            const TvUInt8* e = image->palette + 4 * index;
            for (int c = 0; c < 4; ++c)
                EXPECT_NEAR(e[c], colours[x][c], 1) << "colour " << x << " channel " << c;
        }
    int entries = 0;
    for (int n : used)
        if (n) ++entries;
    EXPECT_EQ(entries, 40); // one entry per colour
    TvImageDestroy(image);
}

// A smooth picture with grain, like a photograph, and its quantisation
// error through a palette of `entries`: the root mean square over pixels of
// the colour distance the quantiser works with (red, green and blue weighted
// 0.509, 1 and 0.194, so that blue may stray furthest), in 0-255 units;
// `green` gets the plain error of the heaviest channel.
double PhotoError(int entries, double* green) {
    TvImage* image = D3D9EngineTest::NewImage(64, 64, 32);
    TvImage* reference = D3D9EngineTest::NewImage(64, 64, 32);
    if (!image || !reference) return 1e9;
    TvUInt32 seed = 12345;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int grain = int(seed >> 28) - 8;
            TvUInt8* q = image->pixels + y * image->stride + 4 * x;
            q[0] = TvUInt8(std::clamp(x * 4 + grain, 0, 255));
            q[1] = TvUInt8(std::clamp(y * 3 + 40 + grain, 0, 255));
            q[2] = TvUInt8(std::clamp(int(128 + 100 * std::sin((x + y) / 10.0)) + grain, 0, 255));
            q[3] = 255;
        }
    TvImageCopy(reference, image);
    TvImage* list = image;
    const double weight[4] = {0.5093697, 1.0, 0.19420783, 1.0};
    double sum = 1e12, greenSum = 1e12;
    if (TvD3D9PalettiseImages(&list, 1, entries == 16 ? 4 : 8)) {
        sum = greenSum = 0;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) {
                const TvUInt8* e = image->palette + 4 * image->pixels[y * image->stride + x];
                const TvUInt8* q = reference->pixels + y * reference->stride + 4 * x;
                for (int c = 0; c < 4; ++c) {
                    const double d = (double(e[c]) - double(q[c])) * weight[c];
                    sum += d * d;
                }
                greenSum += (double(e[1]) - double(q[1])) * (double(e[1]) - double(q[1]));
            }
    }
    TvImageDestroy(image);
    TvImageDestroy(reference);
    *green = std::sqrt(greenSum / 4096.0);
    return std::sqrt(sum / 4096.0);
}

TEST_F(ConvertTest, QuantiserStaysWithinItsErrorOnAPhotoLikeImage) {
    // The grain alone (uniform over 16 values) is worth about 4.6 per channel.
    double green256 = 0, green16 = 0;
    const double error256 = PhotoError(256, &green256);
    const double error16 = PhotoError(16, &green16);
    EXPECT_LT(error256, 7.0);
    EXPECT_LT(green256, 5.0);
    EXPECT_LT(error16, 24.0);
    EXPECT_GT(error16, 1.5 * error256);
    RecordProperty("error256", std::to_string(error256));
    RecordProperty("error16", std::to_string(error16));
    RecordProperty("green256", std::to_string(green256));
}

// ---- A palettised texture with more colours than its palette ----------------------------

// "*.many" files: an 8-bit image of 300 x 200 whose palette holds 256
// different colours (the file's content is not read).
TvImage* ManyColourRead(const char*) {
    TvImage* image = D3D9EngineTest::NewImage(300, 200, 8);
    if (!image) return nullptr;
    for (int i = 0; i < 256; ++i) {
        image->palette[4 * i] = TvUInt8(i);
        image->palette[4 * i + 1] = TvUInt8(255 - i);
        image->palette[4 * i + 2] = TvUInt8(i * 7);
        image->palette[4 * i + 3] = 255;
    }
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 300; ++x)
            image->pixels[y * image->stride + x] = TvUInt8((x + y * 3) % 256);
    return image;
}

class NarrowedConvertTest : public D3D9EngineTest {
  protected:
    NarrowedConvertTest() { beginInSetUp = false; }
};

TEST_F(NarrowedConvertTest, PalettisedImageResizedBeyondItsPaletteLoadsQuantised) {
    tvtest::ScratchDir scratch;
    tvd3d9::CapsNarrowing n;
    n.pow2 = n.squareOnly = true;
    Begin(&n);
    ASSERT_TRUE(TvFsManagerOpen(-1) && TvFsMount());
    tvtest::WriteFile("wall.many", "x");
    ASSERT_TRUE(TvImageRegisterFormat("many", ManyColourRead, nullptr));
    // 300 x 200 becomes 128 x 128: the resampled colours exceed 256, and
    // the quantiser brings them back to one palette.
    TvInt32 w = 0, h = 0, depth = 0, format = 0;
    TvImage* image =
        TvImageReadForRaster("wall", nullptr, tvRASTERTYPETEXTURE, &w, &h, &depth, &format);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(w, 128);
    EXPECT_EQ(h, 128);
    EXPECT_EQ(image->depth, 8);
    EXPECT_EQ(image->width, 128);
    TvImageDestroy(image);
    // And the texture reads.
    TvTexture* texture = TvTextureRead("wall", nullptr);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->raster->width, 128);
    EXPECT_EQ(TvInt32(texture->raster->format) << 8 & tvRASTERFORMATPIXELFORMATMASK,
              tvRASTERFORMAT888);
    TvTextureDestroy(texture);
    TvFsManagerClose();
}

} // namespace
