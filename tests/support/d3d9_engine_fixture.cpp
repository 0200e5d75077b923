/*
 * Starts the engine on the Direct3D 9 device system in a window sized so its client area matches
 * the request, and keeps what tests make so TearDown can release it in order. Rasters come from
 * the raster layer when it can create them, otherwise as zeroed records freed after the session
 * ends. Read copies the back buffer into pixels, which Pixel and CompareWithReference then index.
 * The counter getters read the device's current frame counters. The STB image and image-write
 * implementations are compiled here as static, for the reference images.
 */
#include "tests/support/d3d9_engine_fixture.h"

#include "engine/core/frame.h"

#include <cstdlib>
#include <cstring>
#include <string>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#include <stb_image.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb_image_write.h>

namespace {
HWND MakeWindow(int width, int height) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "EngineDeviceTest";
    RegisterClassA(&wc);
    // The client area is what the device follows: size the frame around it.
    RECT r = {0, 0, width, height};
    // Grows the rectangle by the frame and caption, so the window's client area comes out at
    // exactly width by height.
    AdjustWindowRectEx(&r, WS_OVERLAPPEDWINDOW, FALSE, 0);
    return CreateWindowExA(0, "EngineDeviceTest", "engine device test", WS_OVERLAPPEDWINDOW,
                           CW_USEDEFAULT, CW_USEDEFAULT, r.right - r.left, r.bottom - r.top,
                           nullptr, nullptr, nullptr, nullptr);
}
} // namespace

void EngineDeviceTest::SetUp() {
    BringUp(kWidth, kHeight, false);
}

void EngineDeviceTest::BringUp(int width, int height, bool files) {
    window = MakeWindow(width, height);
    ASSERT_NE(window, nullptr);
    // Uses a 1 << 20 byte arena; beforeStart asks the device for mode 0 before the engine starts.
    session.emplace(std::initializer_list<tvtest::EngineSession::Attach>{},
                    tvtest::SessionOptions{.arenaSize = 1 << 20,
                                           .files = files,
                                           .system = TvD3D9DeviceSystem(),
                                           .openParam = &window,
                                           .beforeStart = [] {
                                               return TvD3D9DeviceRequest(tvDEVREQ_SETMODE, nullptr,
                                                                          nullptr, 0);
                                           }});
    // started records whether the session came up even when this assertion ends BringUp early.
    ASSERT_TRUE(started = session->ok());
    ASSERT_NE(device(), nullptr);
    RECT client{};
    GetClientRect(window, &client);
    // Confirms the window still has the requested client size after the engine has started on it.
    ASSERT_EQ(client.right, width);
    ASSERT_EQ(client.bottom, height);
}

void EngineDeviceTest::TearDown() {
    // Detaches the frame before destroying it and then the camera. Engine-made rasters are
    // destroyed while the session is still up; bare rasters, allocated with calloc, are freed with
    // free after it ends.
    if (camera) {
        TvFrame* frame = TvCameraGetFrame(camera);
        TvCameraSetFrame(camera, nullptr);
        if (frame) TvFrameDestroy(frame);
        TvCameraDestroy(camera);
    }
    for (TvRaster* r : madeRasters)
        TvRasterDestroy(r);
    session.reset();
    for (TvRaster* r : bareRasters)
        std::free(r);
    if (window) DestroyWindow(window);
}

TvRaster* EngineDeviceTest::MakeRaster(int width, int height, int type) {
    if (TvRaster* r = TvRasterCreate(width, height, 0, type)) {
        madeRasters.push_back(r);
        return r;
    }
    // The fallback when TvRasterCreate fails reserves room for the device extension at its offset,
    // and never less than a whole TvRaster; the record is its own parent and zero everywhere else.
    size_t bytes = size_t(TvD3D9RasterExtOffset()) + sizeof(TvD3D9RasterExt);
    if (bytes < sizeof(TvRaster)) bytes = sizeof(TvRaster);
    auto* r = static_cast<TvRaster*>(std::calloc(1, bytes));
    r->parent = r;
    r->width = width;
    r->height = height;
    r->depth = 32;
    r->type = TvUInt8(type);
    bareRasters.push_back(r);
    return r;
}

TvCamera* EngineDeviceTest::MakeCamera(int width, int height) {
    camera = TvCameraCreate();
    if (!camera) return nullptr;
    TvFrame* frame = TvFrameCreate();
    TvCameraSetFrame(camera, frame);
    camera->frameBuffer = MakeRaster(width, height, tvRASTERTYPECAMERA);
    return camera;
}

void EngineDeviceTest::Read() {
    ASSERT_TRUE(tvd3d9::ReadBackBufferRGBA(device(), &readWidth, &readHeight, &pixels));
}

Rgba8 EngineDeviceTest::Pixel(int x, int y) const {
    // Four bytes per pixel in rows readWidth pixels long: (2, 1) on a 64-wide read starts at byte
    // (64 + 2) * 4 = 264.
    const unsigned char* p = pixels.data() + (size_t(y) * readWidth + size_t(x)) * 4;
    return {p[0], p[1], p[2], p[3]};
}

uint64_t EngineDeviceTest::StateChanges() const {
    return tvd3d9::GetCurrentFrameCounters(device()).stateChanges;
}
uint64_t EngineDeviceTest::DrawCalls() const {
    return tvd3d9::GetCurrentFrameCounters(device()).drawCalls;
}
uint64_t EngineDeviceTest::Refused() const {
    return tvd3d9::GetCurrentFrameCounters(device()).refusedCalls;
}

int EngineDeviceTest::CompareWithReference(const char* name, int tolerance) {
    Read();
    std::string path = std::string(TV_TEST_DATA_DIR) + "/" + name + ".png";
    const char* write = std::getenv("TV_WRITE_REFERENCE");
    // In writing mode the back buffer is stored with alpha forced to 255, and 0 differences are
    // reported.
    if (write && std::strcmp(write, "1") == 0) {
        std::vector<unsigned char> opaque = pixels;
        for (size_t i = 3; i < opaque.size(); i += 4)
            opaque[i] = 255;
        EXPECT_TRUE(stbi_write_png(path.c_str(), int(readWidth), int(readHeight), 4, opaque.data(),
                                   int(readWidth) * 4));
        return 0;
    }
    int w = 0, h = 0, n = 0;
    unsigned char* ref = stbi_load(path.c_str(), &w, &h, &n, 4);
    if (!ref) {
        ADD_FAILURE() << "no reference image " << path;
        return -1;
    }
    int bad = 0;
    // A missing reference or a size mismatch adds a failure and returns -1. Otherwise a pixel
    // counts once when any of its red, green or blue channels differs by more than tolerance;
    // alpha is ignored.
    if (unsigned(w) != readWidth || unsigned(h) != readHeight) {
        ADD_FAILURE() << "reference is " << w << "x" << h;
        bad = -1;
    } else {
        for (size_t i = 0; i < size_t(w) * size_t(h); ++i)
            for (int c = 0; c < 3; ++c)
                if (std::abs(int(pixels[i * 4 + c]) - int(ref[i * 4 + c])) > tolerance) {
                    ++bad;
                    break;
                }
    }
    stbi_image_free(ref);
    return bad;
}
