// One window and device per test, and small drawing helpers that speak the
// Direct3D 9 interface only.
#pragma once

#include "platform/d3d9/d3d9.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

struct SDL_Window;

using Rgba = std::array<int, 4>;

// A pre-transformed, coloured, textured vertex (FVF XYZRHW | DIFFUSE | TEX1).
struct TlVertex {
    float x, y, z, rhw;
    D3DCOLOR color;
    float u, v;
};
constexpr DWORD kTlFvf = D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1;

class DeviceTest : public ::testing::Test {
  protected:
    static constexpr UINT kSize = 32;

    void SetUp() override;
    void TearDown() override;

    // Creates the device (after SetUp, for tests that choose a profile).
    void CreateDevice(D3DFORMAT backBuffer = D3DFMT_A8R8G8B8,
                      DWORD flags = D3DCREATE_HARDWARE_VERTEXPROCESSING);

    // The back buffer, read back; Pixel reads one entry of the last read.
    void Read();
    Rgba Pixel(int x, int y) const;
    Rgba ReadPixel(int x, int y) {
        Read();
        return Pixel(x, y);
    }

    // Draws the pixel rectangle [x0, x1) x [y0, y1) with one colour (and
    // texture coordinates 0..1) as a pre-transformed quad, inside a scene.
    void DrawRect(float x0, float y0, float x1, float y1, D3DCOLOR color, float z = 0.5f);
    void DrawTl(const TlVertex* v, UINT count, D3DPRIMITIVETYPE type = D3DPT_TRIANGLESTRIP);

    SDL_Window* window = nullptr;
    HWND hwnd = nullptr;
    IDirect3D9* d3d = nullptr;
    IDirect3DDevice9* device = nullptr;
    D3DPRESENT_PARAMETERS pp{};
    std::vector<BYTE> pixels;
    UINT readWidth = 0, readHeight = 0;
};

// True when the shader tools supply the token translation.

#define EXPECT_RGBA_NEAR(actual, expected, tolerance)                                              \
    do {                                                                                           \
        Rgba a_ = (actual), e_ = (expected);                                                       \
        for (int c_ = 0; c_ < 4; ++c_)                                                             \
            EXPECT_NEAR(a_[c_], e_[c_], tolerance)                                                 \
                << "channel " << c_ << " of (" << a_[0] << ", " << a_[1] << ", " << a_[2] << ", "  \
                << a_[3] << ") vs (" << e_[0] << ", " << e_[1] << ", " << e_[2] << ", " << e_[3]   \
                << ")";                                                                            \
    } while (0)
