// The engine started on the Direct3D 9 device system with a real window,
// for tests of the device layer: a camera with a frame buffer, frame
// read-back and the device's frame counters.
#pragma once

#include "engine/core/camera.h"
#include "engine/core/raster.h"
#include "engine/d3d9/d3d9device.h"
#include "tests/support/engine_session.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <vector>

using Rgba8 = std::array<int, 4>;

class EngineDeviceTest : public ::testing::Test {
  protected:
    static constexpr int kWidth = 64, kHeight = 48;

    void SetUp() override;
    void TearDown() override;
    // Opens a window whose client area is `width` by `height` and starts the
    // engine on it (with the file systems when `files`).
    void BringUp(int width, int height, bool files);

    // A camera on a frame at the origin looking down +z, rendering into a
    // camera raster of the window's size.
    TvCamera* MakeCamera(int width = kWidth, int height = kHeight);
    // A raster record the device layer can read: one made by the raster
    // layer when it can, else a bare record with room for the device
    // extension (freed by TearDown).
    TvRaster* MakeRaster(int width, int height, int type);

    // The back buffer as RGBA rows.
    void Read();
    Rgba8 Pixel(int x, int y) const;
    // Compares the back buffer's colour with tests/data/<name>.png, each
    // channel within `tolerance`, and returns the number of pixels outside
    // it. With TV_WRITE_REFERENCE=1 in the environment the reference is
    // written instead (to be checked by eye before it is kept).
    int CompareWithReference(const char* name, int tolerance);

    IDirect3DDevice9* device() const { return TvD3D9GetDevice(); }
    uint64_t StateChanges() const;
    uint64_t DrawCalls() const;
    uint64_t Refused() const;

    HWND window = nullptr;
    std::optional<tvtest::EngineSession> session;
    TvCamera* camera = nullptr;
    std::vector<TvRaster*> bareRasters;
    std::vector<TvRaster*> madeRasters;
    std::vector<unsigned char> pixels;
    unsigned readWidth = 0, readHeight = 0;
    bool started = false;
};

#define EXPECT_RGBA8_NEAR(actual, expected, tolerance)                                             \
    do {                                                                                           \
        Rgba8 a_ = (actual), e_ = (expected);                                                      \
        for (int c_ = 0; c_ < 4; ++c_)                                                             \
            EXPECT_NEAR(a_[c_], e_[c_], tolerance)                                                 \
                << "channel " << c_ << " of (" << a_[0] << ", " << a_[1] << ", " << a_[2] << ", "  \
                << a_[3] << ") vs (" << e_[0] << ", " << e_[1] << ", " << e_[2] << ", " << e_[3]   \
                << ")";                                                                            \
    } while (0)
