#include "tests/support/device_fixture.h"

#include "platform/win32/sdl_bridge.h"

#include <SDL2/SDL.h>

void DeviceTest::SetUp() {
    // Video stays up for the whole process: shutting it down unloads the GL
    // driver, whose own allocations would then be reported without names.
    // A hidden GL window kept open keeps the driver loaded between tests.
    static bool videoUp =
        SDL_Init(SDL_INIT_VIDEO) == 0 &&
        SDL_CreateWindow("keep", 0, 0, 1, 1, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    ASSERT_TRUE(videoUp) << SDL_GetError();
    window =
        SDL_CreateWindow("d3d9 test", 0, 0, kSize, kSize, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    hwnd = tvwin32::HwndFromSdlWindow(window);
    d3d = Direct3DCreate9(31);
    ASSERT_NE(d3d, nullptr);
}

void DeviceTest::CreateDevice(D3DFORMAT backBuffer, DWORD flags) {
    pp = {};
    pp.Windowed = TRUE;
    pp.BackBufferWidth = 0;
    pp.BackBufferHeight = 0;
    pp.BackBufferFormat = backBuffer;
    pp.BackBufferCount = 1;
    pp.SwapEffect = D3DSWAPEFFECT_COPY;
    pp.EnableAutoDepthStencil = TRUE;
    pp.AutoDepthStencilFormat = D3DFMT_D24S8;
    pp.hDeviceWindow = hwnd;
    pp.PresentationInterval = D3DPRESENT_INTERVAL_IMMEDIATE;
    ASSERT_EQ(d3d->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, hwnd, flags, &pp, &device),
              D3D_OK);
    ASSERT_EQ(pp.BackBufferWidth, kSize);
    ASSERT_EQ(pp.BackBufferHeight, kSize);
}

void DeviceTest::TearDown() {
    if (device) {
        EXPECT_EQ(device->Release(), 0u);
    }
    if (d3d) {
        EXPECT_EQ(d3d->Release(), 0u);
    }
    if (hwnd) tvwin32::ReleaseSdlWindowHandle(hwnd);
    if (window) SDL_DestroyWindow(window);
}

void DeviceTest::Read() {
    ASSERT_TRUE(tvd3d9::ReadBackBufferRGBA(device, &readWidth, &readHeight, &pixels));
}

Rgba DeviceTest::Pixel(int x, int y) const {
    const BYTE* p = pixels.data() + ((size_t)y * readWidth + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

void DeviceTest::DrawTl(const TlVertex* v, UINT count, D3DPRIMITIVETYPE type) {
    UINT prims = type == D3DPT_TRIANGLELIST ? count / 3 : count - 2;
    ASSERT_EQ(device->SetFVF(kTlFvf), D3D_OK);
    ASSERT_EQ(device->BeginScene(), D3D_OK);
    EXPECT_EQ(device->DrawPrimitiveUP(type, prims, v, sizeof(TlVertex)), D3D_OK);
    ASSERT_EQ(device->EndScene(), D3D_OK);
}

void DeviceTest::DrawRect(float x0, float y0, float x1, float y1, D3DCOLOR color, float z) {
    // Direct3D samples pixel centres at integer coordinates, so the edges of
    // pixel i lie at i - 0.5 and i + 0.5.
    TlVertex v[4] = {{x0 - 0.5f, y0 - 0.5f, z, 1, color, 0, 0},
                     {x1 - 0.5f, y0 - 0.5f, z, 1, color, 1, 0},
                     {x0 - 0.5f, y1 - 0.5f, z, 1, color, 0, 1},
                     {x1 - 0.5f, y1 - 0.5f, z, 1, color, 1, 1}};
    DrawTl(v, 4);
}
