// Generic rasters: what reaches the device's standard functions, and what
// comes back.
#include <vector>

#include "engine/core/image.h"
#include "engine/core/raster.h"
#include "tests/support/image_fixture.h"

namespace {

// One log entry per device call. It keeps the slot index and the raw arguments so tests can check
// what the raster layer passed.
struct Call {
    TvInt32 index;
    void* out;
    void* in;
    TvInt32 number;
};
std::vector<Call> calls;
// One-shot: the next device call fails and clears the flag, so only that call sees a refusal.
bool failNext = false;
// The lock stubs hand back this buffer, so tests can check that the pointer reaches the caller
// unchanged.
TvUInt8 lockedBytes[16];
TvInt32 pluginConstructed = 0;

// Index is the table slot the stub is installed in, so each log entry tells which standard
// function ran.
template <TvInt32 Index> TvBool Record(void* out, void* in, TvInt32 number) {
    calls.push_back({Index, out, in, number});
    if (failNext) {
        failNext = false;
        return 0;
    }
    // On create, the stub fills the raster from the flags. For 0x0604, type is 0x0604 & 7 = 4 and
    // format is 0x0604 >> 8 = 6.
    if (Index == tvDEV_RASTER_CREATE) {
        auto* raster = static_cast<TvRaster*>(in);
        raster->type = TvUInt8(number & 7);
        raster->format = TvUInt8(number >> 8);
        raster->depth = 32;
    } else if (Index == tvDEV_RASTER_LOCK || Index == tvDEV_PALETTE_LOCK) {
        *static_cast<TvUInt8**>(out) = lockedBytes;
    } else if (Index == tvDEV_MIP_LEVELS) {
        *static_cast<TvInt32*>(out) = 7;
    } else if (Index == tvDEV_RASTER_FORMAT_FOR_IMAGE) {
        // The description the device answers for an image; the gamma test expects these values
        // folded into the caller's outputs.
        auto* description = static_cast<TvRaster*>(out);
        description->width = 64;
        description->height = 32;
        description->depth = 16;
        description->type = 4;
        description->format = 0x82; // mipmapped 565
    }
    return 1;
}

class RasterTest : public ::testing::Test {
  protected:
    // The session's callback registers an 8-byte raster plugin whose constructor only counts
    // calls. A negative offset from registration makes the callback report failure.
    tvtest::EngineSession engine{{[]() -> TvBool {
        return TvRasterRegisterPlugin(
                   8, 0xfe02,
                   [](void* o, TvInt32, TvInt32) -> void* {
                       ++pluginConstructed;
                       return o;
                   },
                   nullptr, nullptr) >= 0;
    }}};

    void SetUp() override {
        ASSERT_TRUE(engine.ok());
        calls.clear();
        failNext = false;
        pluginConstructed = 0;
        // The member session is built before SetUp runs, so the engine's table exists. Overwriting
        // these slots routes the raster functions under test to the recording stubs.
        TvStandardFn* table = TvEngineInstance->standardFuncs;
        table[4] = Record<4>;
        table[5] = Record<5>;
        table[6] = Record<6>;
        table[7] = Record<7>;
        table[9] = Record<9>;
        table[15] = Record<15>;
        table[16] = Record<16>;
        table[20] = Record<20>;
        table[23] = Record<23>;
        table[24] = Record<24>;
        table[28] = Record<28>;
    }
    // Slot indices only, for comparing call order.
    std::vector<TvInt32> Indices() const {
        std::vector<TvInt32> out;
        for (const Call& c : calls)
            out.push_back(c.index);
        return out;
    }
};

TEST_F(RasterTest, CreateHandsTheFlagsToTheDeviceAndDestroyReleases) {
    TvRaster* raster = TvRasterCreate(16, 8, 0, 0x0604);
    ASSERT_NE(raster, nullptr);
    ASSERT_EQ(calls.size(), 1u);
    // Create passes the new raster as in, no out, and the flags unchanged as the number.
    EXPECT_EQ(calls[0].in, raster);
    EXPECT_EQ(calls[0].out, nullptr);
    EXPECT_EQ(calls[0].number, 0x0604);
    // A freshly created raster is its own parent.
    EXPECT_EQ(raster->parent, raster);
    EXPECT_EQ(raster->width, 16);
    EXPECT_EQ(raster->height, 8);
    EXPECT_EQ(raster->type, 4);
    EXPECT_EQ(raster->format, 6);
    EXPECT_EQ(pluginConstructed, 1);
    ASSERT_TRUE(TvRasterDestroy(raster));
    EXPECT_EQ(Indices(), (std::vector<TvInt32>{4, 5}));

    // A refusal by the device gives nothing back and builds no plugins.
    failNext = true;
    EXPECT_EQ(TvRasterCreate(16, 8, 0, 4), nullptr);
    EXPECT_EQ(pluginConstructed, 1);
}

TEST_F(RasterTest, LevelsLocksAndPalettes) {
    // The two rasters differ only in the 0x8000 bit of their flags, and the test treats the second
    // as mipmapped.
    TvRaster* plain = TvRasterCreate(4, 4, 0, 0x0504);
    TvRaster* mipmapped = TvRasterCreate(4, 4, 0, 0x8504);
    calls.clear();
    EXPECT_EQ(TvRasterGetNumLevels(plain), 1);
    EXPECT_TRUE(calls.empty()); // the device is not asked
    EXPECT_EQ(TvRasterGetNumLevels(mipmapped), 7);
    failNext = true;
    // When the device fails the level query, the answer is -1 rather than a level count.
    EXPECT_EQ(TvRasterGetNumLevels(mipmapped), -1);

    calls.clear();
    EXPECT_EQ(TvRasterLock(mipmapped, 3, tvRASTERLOCKREAD), lockedBytes);
    // The level, 3, reaches the device inside the number argument together with the lock mode.
    EXPECT_EQ(calls.back().number, 0x302);
    EXPECT_EQ(TvRasterUnlock(mipmapped), mipmapped);
    failNext = true;
    // A device refusal makes the lock return nullptr.
    EXPECT_EQ(TvRasterLock(mipmapped, 0, tvRASTERLOCKREWRITE), nullptr);

    EXPECT_EQ(TvRasterLockPalette(plain, 1), lockedBytes);
    // Sets both lock marks and the gamma mark by hand, so the unlock's effect on each bit shows.
    plain->privateFlags |= tvRASTERPALETTELOCKED | tvRASTERLOCKEDWRITE | tvRASTERGAMMACORRECTED;
    TvRasterUnlockPalette(plain);
    // Unlock clears both lock marks but keeps the gamma mark.
    EXPECT_EQ(plain->privateFlags, tvRASTERGAMMACORRECTED);
    EXPECT_EQ(calls.back().index, tvDEV_PALETTE_UNLOCK);
    TvRasterDestroy(plain);
    TvRasterDestroy(mipmapped);
}

TEST_F(RasterTest, GammaMarkTravelsBetweenImagesAndRasters) {
    TvRaster* raster = TvRasterCreate(2, 2, 0, 0x0504);
    TvImage* image = TvImageCreate(2, 2, 32);
    image->flags |= tvIMAGEGAMMACORRECTED;
    // The raster is the destination (out) and the image the source (in). On success the image's
    // gamma mark is copied onto the raster.
    ASSERT_EQ(TvRasterSetFromImage(raster, image), raster);
    EXPECT_EQ(calls.back().out, raster);
    EXPECT_EQ(calls.back().in, image);
    EXPECT_TRUE(raster->privateFlags & tvRASTERGAMMACORRECTED);

    TvImage* back = TvImageCreate(2, 2, 32);
    // Reverse direction: the image is out, the raster is in, and the mark is carried back onto the
    // image.
    ASSERT_EQ(TvImageSetFromRaster(back, raster), back);
    EXPECT_EQ(calls.back().out, back);
    EXPECT_TRUE(back->flags & tvIMAGEGAMMACORRECTED);

    // Failures leave the marks alone.
    TvRaster* fresh = TvRasterCreate(2, 2, 0, 0x0504);
    failNext = true;
    EXPECT_EQ(TvRasterSetFromImage(fresh, image), nullptr);
    EXPECT_FALSE(fresh->privateFlags & tvRASTERGAMMACORRECTED);

    TvInt32 w = 0, h = 0, depth = 0, format = 0;
    // The stub's description yields 64 by 32 at depth 16. The format becomes 0x8204: the described
    // 0x82 shifted up eight bits, with type 4 in the low byte.
    ASSERT_EQ(TvImageFindRasterFormat(image, 0x8004, &w, &h, &depth, &format), image);
    EXPECT_EQ(calls.back().number, 0x8004);
    EXPECT_EQ((std::vector<TvInt32>{w, h, depth, format}),
              (std::vector<TvInt32>{64, 32, 16, 0x8204}));
    failNext = true;
    // A device failure answers nullptr.
    EXPECT_EQ(TvImageFindRasterFormat(image, 4, &w, &h, &depth, &format), nullptr);

    TvImageDestroy(image);
    TvImageDestroy(back);
    TvRasterDestroy(raster);
    TvRasterDestroy(fresh);
}

TEST_F(RasterTest, ShowRasterAndContext) {
    TvRaster* bottom = TvRasterGetCurrentContext();
    ASSERT_NE(bottom, nullptr);
    EXPECT_EQ(bottom->flags, 0x80);
    TvRaster* raster = TvRasterCreate(2, 2, 0, 2);
    int parameter = 0;
    EXPECT_EQ(TvRasterShowRaster(raster, &parameter, 1), raster);
    EXPECT_EQ(calls.back().index, tvDEV_SHOW_RASTER);
    EXPECT_EQ(calls.back().out, raster);
    EXPECT_EQ(calls.back().in, &parameter);
    failNext = true;
    EXPECT_EQ(TvRasterShowRaster(raster, &parameter, 1), nullptr);
    // Both outputs are preset to -1 so the check proves the call wrote them; a top-level raster
    // sits at offset 0,0.
    TvInt16 x = -1, y = -1;
    TvRasterGetOffset(raster, &x, &y);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    TvRasterDestroy(raster);
}

} // namespace
