// A camera's frame on the device: view and projection, clear, begin and
// end, show, window size changes and minimising.
#include "tests/support/d3d9_engine_fixture.h"

#include "engine/core/frame.h"

namespace {

using CameraFrameTest = EngineDeviceTest;

// Counts after-reset callbacks, so a test can tell how many device resets a run of frames caused.
int g_resets = 0;
void CountReset() {
    ++g_resets;
}

// Walks the 16 contiguous floats of D3DMATRIX from _11 row by row, allowing a difference of 1e-5.
void ExpectMatrix(const D3DMATRIX& got, const float (&want)[16]) {
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR((&got._11)[i], want[i], 1e-5f) << "element " << i / 4 << "," << i % 4;
}

// Turns a client size into the outer window size using the window's current style, so the client
// area ends up exactly width × height.
void ResizeClient(HWND window, int width, int height) {
    RECT r = {0, 0, width, height};
    AdjustWindowRectEx(&r, DWORD(GetWindowLongA(window, GWL_STYLE)), FALSE, 0);
    SetWindowPos(window, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                 SWP_NOMOVE | SWP_NOZORDER);
}

TEST_F(CameraFrameTest, ViewAndProjectionMatrices) {
    ASSERT_NE(MakeCamera(), nullptr);
    // A frame turned so that its at vector is +x, at (1, 2, 3).
    TvMatrix m{};
    m.right = {0, 0, -1};
    m.up = {0, 1, 0};
    m.at = {1, 0, 0};
    m.pos = {1, 2, 3};
    TvFrameTransform(TvCameraGetFrame(camera), &m);
    // Traced: view x = z − 3 = −right·(p − pos), view y = y − 2 = up·(p − pos), view z = x − 1 =
    // at·(p − pos). The frame's right vector enters the view negated.
    const float view[16] = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0, -3, -2, -1, 1};

    struct Case {
        TvInt32 projection;
        TvVec2 window, offset;
        TvReal nearClip, farClip;
        float want[16];
    };
    // Perspective: m11 = 1/window.x, m22 = 1/window.y, m33 = far/(far − near) = 11/10 = 1.1, m43 =
    // −1.1. With window (2, 0.5) and offset (0.5, 0.25): m31 = 0.5/2 = 0.25, m32 = 0.25/0.5 = 0.5,
    // and row 4 holds their negatives. Parallel, with near 2 and far 12: m33 = 1/10 = 0.1, m43 =
    // −2/10 = −0.2, m34 = 0, m44 = 1.
    const Case cases[] = {
        {tvPERSPECTIVE,
         {1, 1},
         {0, 0},
         1,
         11,
         {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1.1f, 1, 0, 0, -1.1f, 0}},
        {tvPERSPECTIVE,
         {2, 0.5f},
         {0.5f, 0.25f},
         1,
         11,
         {0.5f, 0, 0, 0, 0, 2, 0, 0, 0.25f, 0.5f, 1.1f, 1, -0.25f, -0.5f, -1.1f, 0}},
        {tvPARALLEL,
         {2, 0.5f},
         {0.5f, 0.25f},
         2,
         12,
         {0.5f, 0, 0, 0, 0, 2, 0, 0, 0.25f, 0.5f, 0.1f, 0, -0.25f, -0.5f, -0.2f, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.projection);
        TvCameraSetProjection(camera, c.projection);
        TvCameraSetViewWindow(camera, &c.window);
        TvCameraSetViewOffset(camera, &c.offset);
        TvCameraSetNearClipPlane(camera, c.nearClip);
        TvCameraSetFarClipPlane(camera, c.farClip);
        // Begin sets the transforms and viewport that are read back next, so they are checked
        // between Begin and End.
        ASSERT_EQ(TvCameraBeginUpdate(camera), camera);
        D3DMATRIX got{};
        device()->GetTransform(D3DTS_VIEW, &got);
        ExpectMatrix(got, view);
        device()->GetTransform(D3DTS_PROJECTION, &got);
        ExpectMatrix(got, c.want);
        D3DVIEWPORT9 vp{};
        device()->GetViewport(&vp);
        EXPECT_EQ(vp.Width, DWORD(kWidth));
        EXPECT_EQ(vp.Height, DWORD(kHeight));
        ASSERT_EQ(TvCameraEndUpdate(camera), camera);
        // Each case completes a whole frame, up to Show, before the next case begins.
        ASSERT_EQ(TvCameraShowRaster(camera, nullptr, 0), camera);
    }
    EXPECT_EQ(tvd3d9::GetLastFrameCounters(device()).refusedCalls, 0u);
}

TEST_F(CameraFrameTest, ClearFillsTheFrameBuffer) {
    ASSERT_NE(MakeCamera(), nullptr);
    TvRGBA colour{200, 100, 50, 255};
    // Mode 3 fills every pixel of the frame buffer, corner to corner, with the given colour.
    ASSERT_EQ(TvCameraClear(camera, &colour, 3), camera);
    Read();
    EXPECT_RGBA8_NEAR(Pixel(0, 0), (Rgba8{200, 100, 50, 255}), 0);
    EXPECT_RGBA8_NEAR(Pixel(kWidth - 1, kHeight - 1), (Rgba8{200, 100, 50, 255}), 0);
    // Mode 2 leaves the colour alone.
    TvRGBA other{0, 0, 0, 255};
    // Mode 2 leaves the earlier fill in place; later tests clear the colour with mode 1 alone.
    ASSERT_EQ(TvCameraClear(camera, &other, 2), camera);
    Read();
    EXPECT_RGBA8_NEAR(Pixel(5, 5), (Rgba8{200, 100, 50, 255}), 0);
    EXPECT_EQ(Refused(), 0u);
}

TEST_F(CameraFrameTest, MinimisedWindowBeginsNothing) {
    ASSERT_NE(MakeCamera(), nullptr);
    ASSERT_EQ(TvCameraBeginUpdate(camera), camera);
    ASSERT_EQ(TvCameraEndUpdate(camera), camera);
    ASSERT_EQ(TvCameraShowRaster(camera, nullptr, 0), camera);
    ShowWindow(window, SW_MINIMIZE);
    ASSERT_TRUE(IsIconic(window));
    uint64_t before = StateChanges();
    TvRGBA colour{1, 2, 3, 255};
    // While the window is minimised, Begin and Clear both return null without changing device
    // state, drawing or opening a scene.
    EXPECT_EQ(TvCameraBeginUpdate(camera), nullptr);
    EXPECT_EQ(TvCameraClear(camera, &colour, 1), nullptr);
    EXPECT_EQ(StateChanges(), before);
    EXPECT_EQ(DrawCalls(), 0u);
    EXPECT_FALSE(TvD3D9InScene());
    // The current camera is cleared before the next Begin, as is also done after the failed resize
    // below.
    TvEngineInstance->currentCamera = nullptr;
    ShowWindow(window, SW_RESTORE);
    ASSERT_FALSE(IsIconic(window));
    EXPECT_EQ(TvCameraBeginUpdate(camera), camera);
    EXPECT_EQ(TvCameraEndUpdate(camera), camera);
}

TEST_F(CameraFrameTest, ResizeResetsOnceAndAFailedResizeRestoresTheOldSize) {
    ASSERT_NE(MakeCamera(), nullptr);
    g_resets = 0;
    TvD3D9SetAfterResetCallback(CountReset);
    const auto refusedBefore = tvd3d9::GetRefusalCount();
    ResizeClient(window, 80, 60);
    for (int frame = 0; frame < 3; ++frame) {
        ASSERT_EQ(TvCameraBeginUpdate(camera), camera);
        TvCameraEndUpdate(camera);
        TvCameraShowRaster(camera, nullptr, 0);
    }
    // Three frames at the new size cause one reset, not one per frame.
    EXPECT_EQ(g_resets, 1);
    // The reset scaled the camera raster with the back buffer.
    EXPECT_EQ(camera->frameBuffer->width, 80);
    EXPECT_EQ(camera->frameBuffer->height, 60);
    EXPECT_EQ(tvd3d9::GetRefusalCount(), refusedBefore);
    EXPECT_EQ(TvD3D9GetPresentParameters()->BackBufferWidth, 80u);
    EXPECT_EQ(TvD3D9GetSelectedMode()->height, 60u);
    TvRGBA colour{9, 8, 7, 255};
    ASSERT_EQ(TvCameraClear(camera, &colour, 1), camera);
    Read();
    // The read-back width and the corner pixel (79, 59) show that the back buffer itself is now
    // 80×60.
    EXPECT_EQ(readWidth, 80u);
    EXPECT_RGBA8_NEAR(Pixel(79, 59), (Rgba8{9, 8, 7, 255}), 0);

    // Wider than the device allows: the reset fails, the old size stays and
    // the window is put back.
    ResizeClient(window, 5000, 60);
    EXPECT_EQ(TvCameraBeginUpdate(camera), nullptr);
    TvEngineInstance->currentCamera = nullptr;
    RECT client{};
    GetClientRect(window, &client);
    // The client area is put back to 80×60 and the selected mode keeps its width, so the next
    // Begin succeeds at the old size.
    EXPECT_EQ(client.right, 80);
    EXPECT_EQ(client.bottom, 60);
    EXPECT_EQ(TvD3D9GetSelectedMode()->width, 80u);
    ASSERT_EQ(TvCameraBeginUpdate(camera), camera);
    ASSERT_EQ(TvCameraClear(camera, &colour, 1), camera);
    TvCameraEndUpdate(camera);
    ASSERT_EQ(TvCameraShowRaster(camera, nullptr, 0), camera);
    TvD3D9SetAfterResetCallback(nullptr);
}

// A frame buffer larger than the back buffer (one that follows a window
// whose reset is still to come) draws what fits: the device refuses a
// viewport past its render target.
TEST_F(CameraFrameTest, ViewportStaysInsideTheRenderTarget) {
    const struct {
        int width, height;
    } frames[] = {{kWidth + 16, kHeight + 12}, {kWidth + 1, kHeight}, {kWidth, kHeight}};
    ASSERT_NE(MakeCamera(), nullptr);
    const auto refusedBefore = tvd3d9::GetRefusalCount();
    for (const auto& f : frames) {
        SCOPED_TRACE(testing::Message() << f.width << "x" << f.height);
        camera->frameBuffer = MakeRaster(f.width, f.height, tvRASTERTYPECAMERA);
        ASSERT_NE(camera->frameBuffer, nullptr);
        // Two frames per size, with red 20 and then 120, so the corner check cannot pass on a
        // pixel left over from the frame before.
        for (int frame = 0; frame < 2; ++frame) {
            ASSERT_EQ(TvCameraBeginUpdate(camera), camera);
            D3DVIEWPORT9 vp{};
            device()->GetViewport(&vp);
            EXPECT_EQ(vp.X, 0u);
            EXPECT_EQ(vp.Y, 0u);
            EXPECT_EQ(vp.Width, DWORD(kWidth));
            EXPECT_EQ(vp.Height, DWORD(kHeight));
            TvRGBA colour{TvUInt8(20 + 100 * frame), 60, 90, 255};
            ASSERT_EQ(TvCameraClear(camera, &colour, 3), camera);
            TvCameraEndUpdate(camera);
            Read();
            // The bottom-right pixel of the back buffer shows the clear reached the edge of the
            // render target.
            EXPECT_RGBA8_NEAR(Pixel(kWidth - 1, kHeight - 1),
                              (Rgba8{colour.red, colour.green, colour.blue, 255}), 0);
            ASSERT_EQ(TvCameraShowRaster(camera, nullptr, 0), camera);
        }
    }
    // An unchanged refusal count shows the viewport never went past the render target.
    EXPECT_EQ(tvd3d9::GetRefusalCount(), refusedBefore);
}

TEST_F(CameraFrameTest, VerticalSyncChangeResetsOnce) {
    ASSERT_NE(MakeCamera(), nullptr);
    g_resets = 0;
    TvD3D9SetAfterResetCallback(CountReset);
    // Presenting with 1 instead of 0 changes the presentation interval; three such frames cause a
    // single reset.
    for (int frame = 0; frame < 3; ++frame) {
        ASSERT_EQ(TvCameraBeginUpdate(camera), camera);
        TvCameraEndUpdate(camera);
        ASSERT_EQ(TvCameraShowRaster(camera, nullptr, 1), camera);
    }
    EXPECT_EQ(g_resets, 1);
    EXPECT_EQ(TvD3D9GetPresentParameters()->PresentationInterval, UINT(D3DPRESENT_INTERVAL_ONE));
    // Returning to 0 causes a second reset.
    ASSERT_EQ(TvCameraShowRaster(camera, nullptr, 0), camera);
    EXPECT_EQ(g_resets, 2);
    TvD3D9SetAfterResetCallback(nullptr);
}

// A second window of the fixture's class with the given client size.
HWND SecondWindow(int width, int height) {
    // Uses the fixture's window class; the outer rectangle is sized from the requested client
    // size.
    RECT r = {0, 0, width, height};
    AdjustWindowRectEx(&r, WS_OVERLAPPEDWINDOW, FALSE, 0);
    return CreateWindowExA(0, "EngineDeviceTest", "second", WS_OVERLAPPEDWINDOW, 0, 0,
                           r.right - r.left, r.bottom - r.top, nullptr, nullptr, nullptr, nullptr);
}

// Size and two corner colours (0xAARRGGBB) of a swap chain's back buffer.
struct ChainPicture {
    UINT width = 0, height = 0;
    DWORD topLeft = 0, bottomRight = 0;
};
// A render-target surface is read by copying it into a system-memory surface of the same size and
// format with GetRenderTargetData, then locking that copy. If any step fails, width and height
// stay 0, which fails the size checks.
ChainPicture ReadChain(IDirect3DDevice9* device, IDirect3DSwapChain9* chain) {
    ChainPicture p;
    IDirect3DSurface9* back = nullptr;
    IDirect3DSurface9* copy = nullptr;
    D3DSURFACE_DESC desc{};
    if (FAILED(chain->GetBackBuffer(0, D3DBACKBUFFER_TYPE_MONO, &back))) return p;
    back->GetDesc(&desc);
    if (SUCCEEDED(device->CreateOffscreenPlainSurface(desc.Width, desc.Height, desc.Format,
                                                      D3DPOOL_SYSTEMMEM, &copy, nullptr)) &&
        SUCCEEDED(device->GetRenderTargetData(back, copy))) {
        D3DLOCKED_RECT lr{};
        if (SUCCEEDED(copy->LockRect(&lr, nullptr, D3DLOCK_READONLY))) {
            const auto* bits = static_cast<const BYTE*>(lr.pBits);
            p.width = desc.Width;
            p.height = desc.Height;
            p.topLeft = *reinterpret_cast<const DWORD*>(bits);
            // The last row starts Height − 1 pitches in, and its last pixel is Width − 1 DWORDs
            // along, which assumes 4 bytes a pixel.
            p.bottomRight = reinterpret_cast<const DWORD*>(
                bits + size_t(desc.Height - 1) * size_t(lr.Pitch))[desc.Width - 1];
            copy->UnlockRect();
        }
    }
    if (copy) copy->Release();
    back->Release();
    return p;
}

TEST_F(CameraFrameTest, WindowRastersDrawIntoTheirOwnWindowAndFollowItsSize) {
    HWND second = SecondWindow(40, 30);
    ASSERT_NE(second, nullptr);
    camera = TvCameraCreate();
    ASSERT_NE(camera, nullptr);
    TvCameraSetFrame(camera, TvFrameCreate());
    // The device's own window and a null window are both refused; only another window gets its own
    // rasters.
    EXPECT_FALSE(TvD3D9CreateWindowRasters(camera, window)) << "the device's own window";
    EXPECT_FALSE(TvD3D9CreateWindowRasters(camera, nullptr));
    ASSERT_TRUE(TvD3D9CreateWindowRasters(camera, second));
    ASSERT_NE(camera->frameBuffer, nullptr);
    ASSERT_NE(camera->depthBuffer, nullptr);
    EXPECT_EQ(camera->frameBuffer->type, tvRASTERTYPECAMERA);
    EXPECT_EQ(camera->depthBuffer->type, tvRASTERTYPEZBUFFER);

    // The main back buffer keeps its own picture.
    ASSERT_NE(MakeRaster(kWidth, kHeight, tvRASTERTYPECAMERA), nullptr);
    TvCamera* mainCamera = TvCameraCreate();
    mainCamera->frameBuffer = madeRasters.back();
    TvRGBA grey{90, 90, 90, 255};
    ASSERT_EQ(TvCameraClear(mainCamera, &grey, 3), mainCamera);

    struct Step {
        int width, height;
        bool resetFirst;
        TvRGBA colour;
    };
    const Step steps[] = {
        {40, 30, false, {200, 40, 10, 255}},
        {50, 20, false, {10, 200, 40, 255}}, // the window grew: new swap chain and depth
        {50, 20, true, {40, 10, 200, 255}},  // a device reset makes the swap chain again
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << step.width << "x" << step.height);
        ResizeClient(second, step.width, step.height);
        if (step.resetFirst) {
            ASSERT_TRUE(TvD3D9ResetDevice());
        }
        ASSERT_EQ(TvCameraBeginUpdate(camera), camera);
        ASSERT_EQ(TvCameraClear(camera, const_cast<TvRGBA*>(&step.colour), 3), camera);
        TvCameraEndUpdate(camera);
        ASSERT_EQ(TvCameraShowRaster(camera, nullptr, 0), camera);
        EXPECT_EQ(camera->frameBuffer->width, step.width);
        EXPECT_EQ(camera->frameBuffer->height, step.height);
        EXPECT_EQ(camera->depthBuffer->width, step.width);
        EXPECT_EQ(camera->depthBuffer->height, step.height);
        // The D3D9 extension sits at a fixed offset inside the raster and holds the swap chain
        // made for the second window.
        TvD3D9RasterExt* ext = reinterpret_cast<TvD3D9RasterExt*>(
            reinterpret_cast<TvUInt8*>(camera->frameBuffer) + TvD3D9RasterExtOffset());
        ASSERT_NE(ext->swapChain, nullptr);
        EXPECT_EQ(ext->swapChainWindow, second);
        const ChainPicture p = ReadChain(device(), ext->swapChain);
        EXPECT_EQ(p.width, UINT(step.width));
        EXPECT_EQ(p.height, UINT(step.height));
        const DWORD want = D3DCOLOR_ARGB(255, step.colour.red, step.colour.green, step.colour.blue);
        // Only the red, green and blue bytes are compared; the back buffer's alpha byte is left
        // out.
        EXPECT_EQ(p.topLeft & 0xFFFFFF, want & 0xFFFFFF);
        EXPECT_EQ(p.bottomRight & 0xFFFFFF, want & 0xFFFFFF);
        // On the first step only, the main back buffer is read to confirm it still holds the grey.
        if (&step == &steps[0]) {
            Read();
            EXPECT_EQ(readWidth, unsigned(kWidth));
            EXPECT_RGBA8_NEAR(Pixel(kWidth - 1, kHeight - 1), (Rgba8{90, 90, 90, 255}), 0);
        }
    }
    // Resizing the second window leaves the main back buffer's width as it was.
    EXPECT_EQ(TvD3D9GetPresentParameters()->BackBufferWidth, UINT(kWidth));
    EXPECT_EQ(Refused(), 0u);

    TvCameraDestroy(mainCamera);
    // The window rasters are destroyed and the camera's pointers cleared, so the camera is left
    // pointing at neither.
    TvRasterDestroy(camera->frameBuffer);
    TvRasterDestroy(camera->depthBuffer);
    camera->frameBuffer = camera->depthBuffer = nullptr;
    DestroyWindow(second);
}

} // namespace
