// An engine started on the Direct3D 9 device system over a hidden window,
// for tests of the device layer's rasters. Tests that narrow the device's
// capabilities call Begin themselves with the narrowing they want.
#pragma once

#include "engine/core/engine.h"
#include "engine/core/image.h"
#include "engine/core/raster.h"
#include "engine/d3d9/d3d9device.h"
#include "engine/d3d9/d3d9raster.h"
#include "tests/support/engine_session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

class D3D9EngineTest : public ::testing::Test {
  protected:
    static constexpr int kWidth = 64, kHeight = 48;

    void SetUp() override {
        if (beginInSetUp) Begin();
    }

    // The default device unless a narrowing is given (TV_D3D9_CAPS does
    // not reach these tests: each states the device it expects).
    void Begin(const tvd3d9::CapsNarrowing* narrowing = nullptr) {
        tvd3d9::SetCapsNarrowing(narrowing ? *narrowing : tvd3d9::CapsNarrowing{});
        WNDCLASSA wc{};
        wc.lpfnWndProc = DefWindowProcA;
        wc.lpszClassName = "RasterTest";
        RegisterClassA(&wc);
        // The client area is the size asked for less the frame.
        RECT frame{0, 0, kWidth, kHeight};
        AdjustWindowRect(&frame, WS_OVERLAPPEDWINDOW, FALSE);
        window = CreateWindowExA(0, "RasterTest", "raster test", WS_OVERLAPPEDWINDOW, 0, 0,
                                 frame.right - frame.left, frame.bottom - frame.top, nullptr,
                                 nullptr, nullptr, nullptr);
        ASSERT_NE(window, nullptr);
        session.emplace(std::initializer_list<tvtest::EngineSession::Attach>{},
                        tvtest::SessionOptions{.arenaSize = 4194304,
                                               .system = TvD3D9DeviceSystem(),
                                               .openParam = &window});
        ASSERT_TRUE(session->ok());
    }

    void TearDown() override {
        session.reset();
        if (window) DestroyWindow(window);
        tvd3d9::ResetCapsNarrowing();
    }

    // The first error recorded since the engine started (later ones are
    // dropped, so a test checks one failure per engine).
    static TvError FirstError() {
        TvError e{};
        TvErrorGet(&e);
        return e;
    }

  public:
    static TvImage* NewImage(int width, int height, int depth) {
        TvImage* image = TvImageCreate(width, height, depth);
        if (image && !TvImageAllocatePixels(image)) {
            TvImageDestroy(image);
            return nullptr;
        }
        return image;
    }

  protected:
    bool beginInSetUp = true;
    std::optional<tvtest::EngineSession> session;
    HWND window = nullptr;
};
