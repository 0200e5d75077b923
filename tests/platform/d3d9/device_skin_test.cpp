// The generator's two-weight skinning shader, assembled here and drawn by
// the device: each vertex blends two bones picked through v2 and relative
// addressing, and the triangle must land where the blended bones put it.
#include "platform/d3d9/d3d9.h"
#include "platform/d3d9/d3dx9.h"
#include "platform/win32/sdl_bridge.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

struct SkinVertex {
    float x, y, z;
    float weight[2];
    BYTE index[4]; // register offset of each bone: slot * 3
};

const char kShader[] = "vs_2_0\n"
                       "dcl_position0 v0\n"
                       "dcl_blendweight0 v1\n"
                       "dcl_blendindices0 v2\n"
                       "mova a0.xy, v2\n"
                       "m4x3 r5.xyz, v0, c[a0.x + 5]\n"
                       "mul r3.xyz, v1.x, r5.xyz\n"
                       "m4x3 r5.xyz, v0, c[a0.y + 5]\n"
                       "mad r3.xyz, v1.y, r5.xyz, r3.xyz\n"
                       "mov r3.w, v0.w\n"
                       "m4x4 oPos.xyzw, r3, c[0]\n"
                       "mov oD0, c[4]\n";

TEST(DeviceSkinning, TwoWeightTriangleLandsWhereItsBonesPutIt) {
    constexpr int kSize = 32;
    // Video stays up and one GL window stays open until the process ends, so
    // the driver is never unloaded under the leak checker.
    static bool videoUp =
        SDL_Init(SDL_INIT_VIDEO) == 0 &&
        SDL_CreateWindow("keep", 0, 0, 1, 1, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    ASSERT_TRUE(videoUp) << SDL_GetError();
    SDL_Window* window =
        SDL_CreateWindow("skin", 0, 0, kSize, kSize, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr);
    HWND hwnd = tvwin32::HwndFromSdlWindow(window);
    IDirect3D9* d3d = Direct3DCreate9(31);
    ASSERT_NE(d3d, nullptr);
    D3DPRESENT_PARAMETERS pp{};
    pp.Windowed = TRUE;
    pp.BackBufferFormat = D3DFMT_A8R8G8B8;
    pp.BackBufferCount = 1;
    pp.SwapEffect = D3DSWAPEFFECT_COPY;
    pp.EnableAutoDepthStencil = TRUE;
    pp.AutoDepthStencilFormat = D3DFMT_D24S8;
    pp.hDeviceWindow = hwnd;
    pp.PresentationInterval = D3DPRESENT_INTERVAL_IMMEDIATE;
    IDirect3DDevice9* device = nullptr;
    ASSERT_EQ(d3d->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, hwnd,
                                D3DCREATE_HARDWARE_VERTEXPROCESSING, &pp, &device),
              D3D_OK);

    LPD3DXBUFFER tokens = nullptr;
    ASSERT_EQ(
        D3DXAssembleShader(kShader, sizeof kShader - 1, nullptr, nullptr, 4, &tokens, nullptr),
        D3D_OK);
    IDirect3DVertexShader9* shader = nullptr;
    ASSERT_EQ(
        device->CreateVertexShader(static_cast<const DWORD*>(tokens->GetBufferPointer()), &shader),
        D3D_OK);
    tokens->Release();
    const D3DVERTEXELEMENT9 elements[] = {
        {0, 0, D3DDECLTYPE_FLOAT3, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_POSITION, 0},
        {0, 12, D3DDECLTYPE_FLOAT2, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_BLENDWEIGHT, 0},
        {0, 20, D3DDECLTYPE_UBYTE4, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_BLENDINDICES, 0},
        D3DDECL_END()};
    IDirect3DVertexDeclaration9* declaration = nullptr;
    ASSERT_EQ(device->CreateVertexDeclaration(elements, &declaration), D3D_OK);

    // c0-c3: the transposed view-projection, identity here; c4: the colour;
    // bones from c5, three rows each. Every slot not named below moves far
    // off screen, so picking a wrong bone shows.
    std::vector<float> c(256 * 4, 0.0f);
    for (int i = 0; i < 4; ++i)
        c[i * 4 + i] = 1;
    c[16] = 0.25f, c[17] = 0.5f, c[18] = 0.75f, c[19] = 1;
    auto bone = [&](int slot, float tx, float ty) {
        float* row = &c[(5 + 3 * slot) * 4];
        const float rows[12] = {1, 0, 0, tx, 0, 1, 0, ty, 0, 0, 1, 0};
        std::copy(rows, rows + 12, row);
    };
    for (int slot = 0; slot < 80; ++slot)
        bone(slot, 50, 50);
    bone(0, -0.25f, 0);    // vertex 0: all weight here
    bone(4, 0.5f, 0.5f);   // vertex 1: half of each ...
    bone(6, 0, 0);         //           ... so (0.25, 0.25)
    bone(7, 0.4f, 0);      // vertex 2: a quarter ...
    bone(2, -0.4f / 3, 0); //           ... three quarters: 0 in all
    const SkinVertex vertices[3] = {
        {-0.5f, -0.5f, 0, {1, 0}, {0, 30, 0, 0}},
        {0.5f, -0.5f, 0, {0.5f, 0.5f}, {12, 18, 0, 0}},
        {-0.5f, 0.5f, 0, {0.25f, 0.75f}, {21, 6, 0, 0}},
    };
    // Their places in normalised device coordinates (y up).
    const float corners[3][2] = {{-0.75f, -0.5f}, {0.75f, -0.25f}, {-0.5f, 0.5f}};

    ASSERT_EQ(device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE), D3D_OK);
    ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1), D3D_OK);
    ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_DIFFUSE), D3D_OK);
    ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1), D3D_OK);
    ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_DIFFUSE), D3D_OK);
    ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0, 1.0f, 0), D3D_OK);
    ASSERT_EQ(device->BeginScene(), D3D_OK);
    ASSERT_EQ(device->SetVertexDeclaration(declaration), D3D_OK);
    ASSERT_EQ(device->SetVertexShader(shader), D3D_OK);
    ASSERT_EQ(device->SetVertexShaderConstantF(0, c.data(), 256), D3D_OK);
    EXPECT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, vertices, sizeof(SkinVertex)), D3D_OK);
    ASSERT_EQ(device->EndScene(), D3D_OK);

    UINT width = 0, height = 0;
    std::vector<BYTE> rgba;
    ASSERT_TRUE(tvd3d9::ReadBackBufferRGBA(device, &width, &height, &rgba));
    ASSERT_EQ(width, UINT(kSize));
    ASSERT_EQ(height, UINT(kSize));

    // Pixel centres sit at integer screen coordinates, rows top down.
    auto edge = [&](int i, float x, float y) {
        const float* a = corners[i];
        const float* b = corners[(i + 1) % 3];
        const float ex = b[0] - a[0], ey = b[1] - a[1];
        return (ex * (y - a[1]) - ey * (x - a[0])) / std::sqrt(ex * ex + ey * ey);
    };
    int inside = 0, outside = 0;
    for (int py = 0; py < kSize; ++py) {
        for (int px = 0; px < kSize; ++px) {
            const float x = 2.0f * px / kSize - 1, y = 1 - 2.0f * py / kSize;
            const float d = std::min({edge(0, x, y), edge(1, x, y), edge(2, x, y)});
            const BYTE* p = &rgba[(size_t(py) * kSize + px) * 4];
            const float pixel = 2.0f / kSize;
            if (d > pixel) {
                ++inside;
                EXPECT_NEAR(p[0], 64, 1) << px << "," << py;
                EXPECT_NEAR(p[1], 128, 1) << px << "," << py;
                EXPECT_NEAR(p[2], 191, 1) << px << "," << py;
            } else if (d < -pixel) {
                ++outside;
                EXPECT_EQ(p[0] | p[1] | p[2], 0) << px << "," << py;
            }
        }
    }
    EXPECT_GT(inside, 60);
    EXPECT_GT(outside, 300);

    declaration->Release();
    shader->Release();
    EXPECT_EQ(device->Release(), 0u);
    EXPECT_EQ(d3d->Release(), 0u);
    tvwin32::ReleaseSdlWindowHandle(hwnd);
    SDL_DestroyWindow(window);
}

} // namespace
