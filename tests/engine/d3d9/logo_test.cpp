// The logo: its built-in pixels, where it goes on a camera, and that it
// lands in its rectangle with the render states kept.
#include "engine/d3d9/d3d9_internal.h"
#include "tests/support/d3d9_engine_fixture.h"

#include "engine/core/texture.h"

namespace {

using LogoTest = EngineDeviceTest;

// Reads the built-in logo as 128 pixels per row with four bytes each and alpha in the fourth byte.
// Offset 3 is the top-left pixel's alpha, and the second check is the alpha of column 127 on row
// 63. `middle` is row 32, column 64.
TEST(LogoPixels, BuiltFromTheTextGrid) {
    // Corners are outside the badge (clear), the badge itself is drawn.
    EXPECT_EQ(tvLogoPixels[3], 0);
    EXPECT_EQ(tvLogoPixels[(63 * 128 + 127) * 4 + 3], 0);
    const TvUInt8* middle = tvLogoPixels + (32 * 128 + 64) * 4;
    EXPECT_GT(middle[3], 0);
}

// The session starts with no plugins attached, so the logo calls have nothing to answer with.
TEST_F(LogoTest, PluginAnswersNothingWhenNotAttached) {
    ASSERT_NE(MakeCamera(), nullptr);
    EXPECT_EQ(TvLogoGetRect(), nullptr);
    TvInt32 previous = 7;
    // The call fails and leaves `previous` as it was, so the 7 survives.
    EXPECT_FALSE(TvLogoEnableCamera(camera, 1, &previous));
    EXPECT_EQ(previous, 7);
}

// On a 640 by 480 raster the logo is 64 by 32 with a 16-pixel side margin and a 24-pixel top and
// bottom margin. Centred x is (640-64)/2 = 288, right x is 640-64-16 = 560, middle y is (480-32)/2
// = 224, and bottom y is 480-32-24 = 424.
TEST_F(LogoTest, PlacementFollowsTheRasterAndViewWindow) {
    ASSERT_NE(MakeCamera(640, 480), nullptr);
    TvVec2 window{1.0f, 0.75f};
    TvCameraSetViewWindow(camera, &window);
    struct Case {
        TvInt32 placement;
        TvLogoRect want;
    };
    const Case cases[] = {
        {8, {16, 424, 64, 32}},  {1, {288, 24, 64, 32}}, {2, {288, 224, 64, 32}},
        {3, {288, 424, 64, 32}}, {4, {16, 224, 64, 32}}, {5, {560, 224, 64, 32}},
        {6, {16, 24, 64, 32}},   {7, {560, 24, 64, 32}}, {9, {560, 424, 64, 32}},
    };
    for (const Case& c : cases) {
        TvLogoRect r = TvLogoPlace(camera, c.placement);
        EXPECT_EQ(r.x, c.want.x) << c.placement;
        EXPECT_EQ(r.y, c.want.y) << c.placement;
        EXPECT_EQ(r.width, c.want.width) << c.placement;
        EXPECT_EQ(r.height, c.want.height) << c.placement;
    }
    // A raster 100 pixels high holds a logo at most 52 high; the width
    // follows from the proportions.
    camera->frameBuffer->width = 1000;
    camera->frameBuffer->height = 100;
    window = {1.0f, 0.05f};
    TvCameraSetViewWindow(camera, &window);
    TvLogoRect r = TvLogoPlace(camera, 8);
    EXPECT_EQ(r.height, 52);
    EXPECT_EQ(r.width, 52);
    // The same 24-pixel bottom margin as the 480 case: 100-52-24 = 24.
    EXPECT_EQ(r.y, 100 - 52 - 24);
    // An offset raster moves it along.
    camera->frameBuffer->offsetX = 10;
    camera->frameBuffer->offsetY = 20;
    r = TvLogoPlace(camera, 6);
    // Placement 6 sits at (16, 24) on an unshifted raster, so the (10, 20) offset gives (26, 44).
    EXPECT_EQ(r.x, 26);
    EXPECT_EQ(r.y, 44);
}

TEST_F(LogoTest, DrawnInsideItsRectangleWithStatesKept) {
    ASSERT_NE(MakeCamera(), nullptr);
    IDirect3DTexture9* texture = nullptr;
    // A 4 by 4 managed texture filled with 0xffff8000. In A8R8G8B8 that reads back as red 255,
    // green 128, blue 0, alpha 255.
    ASSERT_EQ(
        device()->CreateTexture(4, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &texture, nullptr),
        D3D_OK);
    D3DLOCKED_RECT lr{};
    ASSERT_EQ(texture->LockRect(0, &lr, nullptr, 0), D3D_OK);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            static_cast<DWORD*>(lr.pBits)[y * lr.Pitch / 4 + x] = 0xffff8000u;
    texture->UnlockRect(0);
    TvRaster* logo = MakeRaster(4, 4, tvRASTERTYPETEXTURE);
    TvD3D9RasterExt* ext = tvd3d9engine::RasterExt(logo);
    void* savedObject = ext->object;
    // The raster now samples the test's texture and is flagged as having alpha. The old object is
    // put back before the texture is released.
    ext->object = texture;
    ext->alpha = 1;

    TvRGBA black{0, 0, 0, 255};
    ASSERT_EQ(TvCameraClear(camera, &black, 3), camera);
    ASSERT_EQ(TvCameraBeginUpdate(camera), camera);
    // States set before the draw must read back the same after it.
    ASSERT_TRUE(TvD3D9SetRenderState(tvRS_DEPTH_TEST, reinterpret_cast<void*>(1)));
    ASSERT_TRUE(TvD3D9SetRenderState(tvRS_CULL, reinterpret_cast<void*>(3)));
    TvLogoRect rect{8, 16, 32, 16};
    EXPECT_TRUE(TvLogoDraw(camera, logo, &rect));
    TvInt32 value = 0;
    ASSERT_TRUE(TvD3D9GetRenderState(tvRS_DEPTH_TEST, &value));
    EXPECT_EQ(value, 1);
    ASSERT_TRUE(TvD3D9GetRenderState(tvRS_CULL, &value));
    EXPECT_EQ(value, 3);
    TvRaster* bound = logo;
    // `bound` starts non-null so the check shows that TvLogoDraw leaves no texture bound.
    ASSERT_TRUE(TvD3D9GetRenderState(tvRS_TEXTURE, &bound));
    EXPECT_EQ(bound, nullptr);
    TvCameraEndUpdate(camera);
    Read();
    // The rectangle covers x 8..39 and y 16..31. The two corners are inside, and 7, 40 and row 32
    // fall just outside. A tolerance of 1 allows for rounding in the sampled colour.
    EXPECT_RGBA8_NEAR(Pixel(8, 16), (Rgba8{255, 128, 0, 255}), 1);
    EXPECT_RGBA8_NEAR(Pixel(39, 31), (Rgba8{255, 128, 0, 255}), 1);
    EXPECT_RGBA8_NEAR(Pixel(7, 16), (Rgba8{0, 0, 0, 255}), 0);
    EXPECT_RGBA8_NEAR(Pixel(40, 20), (Rgba8{0, 0, 0, 255}), 0);
    EXPECT_RGBA8_NEAR(Pixel(20, 32), (Rgba8{0, 0, 0, 255}), 0);
    EXPECT_EQ(Refused(), 0u);
    ext->object = savedObject;
    // Returning 0 shows that no reference to the texture is left once the raster's object is
    // restored.
    EXPECT_EQ(texture->Release(), 0u);
}

} // namespace
