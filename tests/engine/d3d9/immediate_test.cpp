// Immediate mode drawn through a camera frame: screen-space and world-space
// primitives read back, the sub-raster shift, the index ring, and a lost
// device that comes back drawing the same frame.
#include "engine/d3d9/d3d9_internal.h"
#include "tests/support/d3d9_engine_fixture.h"

#include <cstring>

#include "engine/core/frame.h"

namespace {

using ImmediateTest = EngineDeviceTest;

const TvUInt32 kRed = 0xffff0000u, kGreen = 0xff00ff00u, kBlue = 0xff0000ffu;

// A screen rectangle covering pixels [x0, x1) x [y0, y1) as a fan.
void Rect(TvIm2DVertex (&v)[4], float x0, float y0, float x1, float y1, TvUInt32 colour) {
    // Pixel centres sit on integer coordinates: edges at half pixels.
    x0 -= 0.5f, y0 -= 0.5f, x1 -= 0.5f, y1 -= 0.5f;
    v[0] = {x0, y0, 0.5f, 1, colour, 0, 0};
    v[1] = {x0, y1, 0.5f, 1, colour, 0, 1};
    v[2] = {x1, y1, 0.5f, 1, colour, 1, 1};
    v[3] = {x1, y0, 0.5f, 1, colour, 1, 0};
}

void* V(intptr_t v) {
    return reinterpret_cast<void*>(v);
}

// One frame: clear, a red screen quad, a green world triangle, a blue
// indexed quad, show.
bool DrawScene(TvCamera* camera) {
    TvRGBA black{0, 0, 0, 255};
    if (!TvCameraClear(camera, &black, 3)) return false;
    if (!TvCameraBeginUpdate(camera)) return false;
    TvD3D9SetRenderState(tvRS_CULL, V(1));
    TvD3D9SetRenderState(tvRS_TEXTURE, nullptr);
    TvD3D9SetRenderState(tvRS_VERTEX_ALPHA, V(0));
    TvIm2DVertex quad[4];
    Rect(quad, 4, 4, 20, 12, kRed);
    bool ok = TvD3D9ImRenderPrimitive(tvPRIMTYPETRIFAN, quad, 4);
    // A triangle 5 units in front of the camera, about a third of the view.
    const TvIm3DVertex tri[3] = {{{-1, -1, 5}, {0, 0, -1}, kGreen, 0, 0},
                                 {{1, -1, 5}, {0, 0, -1}, kGreen, 0, 0},
                                 {{0, 1, 5}, {0, 0, -1}, kGreen, 0, 0}};
    ok = TvD3D9Im3DRender(tvPRIMTYPETRILIST, tri, 3, nullptr, 0, nullptr, 2) && ok;
    TvIm2DVertex corners[4];
    Rect(corners, 44, 32, 60, 44, kBlue);
    TvIm2DVertex strip[4] = {corners[0], corners[1], corners[3], corners[2]};
    TvUInt16 indices[6] = {0, 1, 2, 2, 1, 3};
    ok = TvD3D9ImRenderIndexedPrimitive(tvPRIMTYPETRILIST, strip, 4, indices, 6) && ok;
    TvCameraEndUpdate(camera);
    return TvCameraShowRaster(camera, nullptr, 0) && ok;
}

TEST_F(ImmediateTest, ScreenAndWorldPrimitivesLandWhereExpected) {
    ASSERT_NE(MakeCamera(), nullptr);
    TvVec2 window{1.0f, 0.75f};
    TvCameraSetViewWindow(camera, &window);
    ASSERT_TRUE(DrawScene(camera));
    EXPECT_EQ(tvd3d9::GetLastFrameCounters(device()).refusedCalls, 0u);
    EXPECT_EQ(CompareWithReference("immediate_scene", 2), 0);
    Read();
    EXPECT_RGBA8_NEAR(Pixel(4, 4), (Rgba8{255, 0, 0, 255}), 0);
    EXPECT_RGBA8_NEAR(Pixel(19, 11), (Rgba8{255, 0, 0, 255}), 0);
    EXPECT_RGBA8_NEAR(Pixel(20, 11), (Rgba8{0, 0, 0, 255}), 0);
    EXPECT_RGBA8_NEAR(Pixel(32, 24), (Rgba8{0, 255, 0, 255}), 0); // the triangle's middle
    EXPECT_RGBA8_NEAR(Pixel(32, 2), (Rgba8{0, 0, 0, 255}), 0);
    EXPECT_RGBA8_NEAR(Pixel(44, 32), (Rgba8{0, 0, 255, 255}), 0);
    EXPECT_RGBA8_NEAR(Pixel(59, 43), (Rgba8{0, 0, 255, 255}), 0);
}

TEST_F(ImmediateTest, SubRasterOffsetShiftsScreenVertices) {
    ASSERT_NE(MakeCamera(32, 24), nullptr);
    camera->frameBuffer->offsetX = 16;
    camera->frameBuffer->offsetY = 8;
    TvRGBA black{0, 0, 0, 255};
    ASSERT_EQ(TvCameraClear(camera, &black, 3), camera);
    ASSERT_EQ(TvCameraBeginUpdate(camera), camera);
    TvD3D9SetRenderState(tvRS_CULL, V(1));
    TvIm2DVertex quad[4];
    Rect(quad, 0, 0, 4, 4, kRed);
    ASSERT_TRUE(TvD3D9ImRenderPrimitive(tvPRIMTYPETRIFAN, quad, 4));
    TvCameraEndUpdate(camera);
    Read();
    EXPECT_RGBA8_NEAR(Pixel(16, 8), (Rgba8{255, 0, 0, 255}), 0);
    EXPECT_RGBA8_NEAR(Pixel(19, 11), (Rgba8{255, 0, 0, 255}), 0);
    EXPECT_RGBA8_NEAR(Pixel(15, 8), (Rgba8{0, 0, 0, 255}), 0);
    EXPECT_EQ(Refused(), 0u);
}

TEST_F(ImmediateTest, PrimitiveCountsAndTheIndexRing) {
    ASSERT_NE(MakeCamera(), nullptr);
    ASSERT_EQ(TvCameraBeginUpdate(camera), camera);
    TvIm2DVertex v[8];
    for (int i = 0; i < 8; ++i)
        v[i] = {float(i * 4), float((i % 3) * 4), 0.5f, 1, kRed, 0, 0};
    struct Case {
        TvInt32 type, count;
        uint64_t primitives;
    };
    const Case cases[] = {{tvPRIMTYPETRILIST, 7, 2},
                          {tvPRIMTYPETRISTRIP, 5, 3},
                          {tvPRIMTYPETRIFAN, 4, 2},
                          {tvPRIMTYPELINELIST, 5, 2},
                          {tvPRIMTYPEPOLYLINE, 4, 3}};
    for (const Case& c : cases) {
        uint64_t before = tvd3d9::GetCurrentFrameCounters(device()).primitives;
        EXPECT_TRUE(TvD3D9ImRenderPrimitive(c.type, v, c.count)) << c.type;
        EXPECT_EQ(tvd3d9::GetCurrentFrameCounters(device()).primitives - before, c.primitives)
            << c.type;
    }
    EXPECT_FALSE(TvD3D9ImRenderPrimitive(tvPRIMTYPEPOINTLIST, v, 4)); // nothing to draw
    EXPECT_FALSE(TvD3D9ImRenderPrimitive(tvPRIMTYPETRILIST, v, 2));

    // Fewer vertices than indices: the indices go into the ring.
    TvUInt16 quad[6] = {0, 1, 2, 2, 1, 3};
    TvUInt32 ring = tvd3d9engine::ImmediateNextIndex();
    EXPECT_TRUE(TvD3D9ImRenderIndexedPrimitive(tvPRIMTYPETRILIST, v, 4, quad, 6));
    EXPECT_EQ(tvd3d9engine::ImmediateNextIndex(), ring + 6);
    // As many vertices as indices: the referenced vertices are drawn as they are.
    TvUInt16 six[6] = {0, 1, 2, 3, 4, 5};
    EXPECT_TRUE(TvD3D9ImRenderIndexedPrimitive(tvPRIMTYPETRILIST, v, 6, six, 6));
    EXPECT_EQ(tvd3d9engine::ImmediateNextIndex(), ring + 6);
    // An index past the vertices is refused before anything is drawn.
    TvUInt16 bad[3] = {0, 1, 9};
    EXPECT_FALSE(TvD3D9ImRenderIndexedPrimitive(tvPRIMTYPETRILIST, v, 4, bad, 3));
    EXPECT_TRUE(TvD3D9ImRenderLine(v, 8, 0, 7));
    EXPECT_TRUE(TvD3D9ImRenderTriangle(v, 8, 0, 3, 6));
    TvCameraEndUpdate(camera);
    EXPECT_EQ(Refused(), 0u);
}

TEST_F(ImmediateTest, LostDeviceComesBackWithTheSameFrame) {
    ASSERT_NE(MakeCamera(), nullptr);
    ASSERT_TRUE(DrawScene(camera));
    Read();
    std::vector<unsigned char> before = pixels;
    tvd3d9::ForceDeviceLoss(device(), 1);
    EXPECT_FALSE(DrawScene(camera)); // lost: nothing begins
    TvEngineInstance->currentCamera = nullptr;
    ASSERT_TRUE(DrawScene(camera)); // reset, rebuilt, drawn
    EXPECT_EQ(tvd3d9::GetLastFrameCounters(device()).refusedCalls, 0u);
    Read();
    ASSERT_EQ(pixels.size(), before.size());
    size_t differing = 0;
    for (size_t i = 0; i < pixels.size(); i += 4)
        differing += std::memcmp(&pixels[i], &before[i], 3) != 0;
    EXPECT_EQ(differing, 0u);
}

} // namespace
