// Bound objects outlive their last release until unbound; GL buffer names
// that come back after a delete are bound again; refusals are counted per
// frame; a refused Reset leaves the device drawing.
#include "tests/support/device_fixture.h"

#include <cstring>
#include <functional>

namespace {
struct ColorVertex {
    float x, y, z, rhw;
    D3DCOLOR color;
};
constexpr DWORD kColorFvf = D3DFVF_XYZRHW | D3DFVF_DIFFUSE;

// A quad covering the whole 32 x 32 target, as two indexed triangles.
void FillQuad(IDirect3DVertexBuffer9* vb, D3DCOLOR c) {
    void* p = nullptr;
    ASSERT_EQ(vb->Lock(0, 0, &p, 0), D3D_OK);
    ColorVertex v[4] = {{-0.5f, -0.5f, 0.5f, 1, c},
                        {31.5f, -0.5f, 0.5f, 1, c},
                        {-0.5f, 31.5f, 0.5f, 1, c},
                        {31.5f, 31.5f, 0.5f, 1, c}};
    std::memcpy(p, v, sizeof v);
    ASSERT_EQ(vb->Unlock(), D3D_OK);
}

void FillIndices(IDirect3DIndexBuffer9* ib) {
    void* p = nullptr;
    ASSERT_EQ(ib->Lock(0, 0, &p, 0), D3D_OK);
    const WORD idx[6] = {0, 1, 2, 2, 1, 3};
    std::memcpy(p, idx, sizeof idx);
    ASSERT_EQ(ib->Unlock(), D3D_OK);
}
} // namespace

// Released while bound: the object lives on (Release still answers 0), so
// a new object never takes its address and a cache comparing pointers
// cannot mistake one for the other.
TEST_F(DeviceTest, ReleasedWhileBoundStaysAliveUntilUnbound) {
    CreateDevice();
    ASSERT_EQ(device->SetRenderState(D3DRS_ZENABLE, FALSE), D3D_OK);
    ASSERT_EQ(device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE), D3D_OK);
    ASSERT_EQ(device->SetFVF(kColorFvf), D3D_OK);
    IDirect3DVertexBuffer9* vb = nullptr;
    ASSERT_EQ(
        device->CreateVertexBuffer(4 * sizeof(ColorVertex), 0, 0, D3DPOOL_MANAGED, &vb, nullptr),
        D3D_OK);
    FillQuad(vb, D3DCOLOR_XRGB(0, 255, 0));
    ASSERT_EQ(device->SetStreamSource(0, vb, 0, sizeof(ColorVertex)), D3D_OK);

    // Each kind of bound object, released and then replaced by a fresh one
    // of the same size.
    struct Kind {
        const char* name;
        std::function<IUnknown*()> make;
        std::function<void(IUnknown*)> bind;
    };
    const Kind kinds[] = {
        {"index buffer",
         [&]() -> IUnknown* {
             IDirect3DIndexBuffer9* ib = nullptr;
             device->CreateIndexBuffer(12, 0, D3DFMT_INDEX16, D3DPOOL_MANAGED, &ib, nullptr);
             FillIndices(ib);
             return ib;
         },
         [&](IUnknown* o) { device->SetIndices(static_cast<IDirect3DIndexBuffer9*>(o)); }},
        {"vertex buffer",
         [&]() -> IUnknown* {
             IDirect3DVertexBuffer9* b = nullptr;
             device->CreateVertexBuffer(4 * sizeof(ColorVertex), 0, 0, D3DPOOL_MANAGED, &b,
                                        nullptr);
             FillQuad(b, D3DCOLOR_XRGB(0, 255, 0));
             return b;
         },
         [&](IUnknown* o) {
             device->SetStreamSource(0, static_cast<IDirect3DVertexBuffer9*>(o), 0,
                                     sizeof(ColorVertex));
         }},
        {"texture",
         [&]() -> IUnknown* {
             IDirect3DTexture9* t = nullptr;
             device->CreateTexture(4, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &t, nullptr);
             return t;
         },
         [&](IUnknown* o) { device->SetTexture(1, static_cast<IDirect3DTexture9*>(o)); }},
    };
    IDirect3DIndexBuffer9* keep = nullptr;
    ASSERT_EQ(device->CreateIndexBuffer(12, 0, D3DFMT_INDEX16, D3DPOOL_MANAGED, &keep, nullptr),
              D3D_OK);
    FillIndices(keep);
    ASSERT_EQ(device->SetIndices(keep), D3D_OK);
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        IUnknown* first = k.make();
        ASSERT_NE(first, nullptr);
        k.bind(first);
        EXPECT_EQ(first->Release(), 0u);
        IUnknown* second = k.make();
        EXPECT_NE(second, first); // the first is still alive, bound
        k.bind(second);           // unbinding the first frees it
        ASSERT_EQ(device->BeginScene(), D3D_OK);
        EXPECT_EQ(device->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, 4, 0, 2), D3D_OK);
        ASSERT_EQ(device->EndScene(), D3D_OK);
        EXPECT_RGBA_NEAR(ReadPixel(16, 16), (Rgba{0, 255, 0, 255}), 0);
        k.bind(nullptr);
        EXPECT_EQ(second->Release(), 0u);
        k.bind(k.name[0] == 'i' ? keep : nullptr);
        if (k.name[0] == 'v') k.bind(vb);
    }
    device->SetIndices(nullptr);
    device->SetStreamSource(0, nullptr, 0, 0);
    EXPECT_EQ(keep->Release(), 0u);
    EXPECT_EQ(vb->Release(), 0u);
    // A declaration released while bound also stays until replaced.
    const D3DVERTEXELEMENT9 elements[] = {{0, 0, D3DDECLTYPE_FLOAT4, 0, D3DDECLUSAGE_POSITIONT, 0},
                                          D3DDECL_END()};
    IDirect3DVertexDeclaration9* decl = nullptr;
    ASSERT_EQ(device->CreateVertexDeclaration(elements, &decl), D3D_OK);
    ASSERT_EQ(device->SetVertexDeclaration(decl), D3D_OK);
    EXPECT_EQ(decl->Release(), 0u);
    IDirect3DVertexDeclaration9* got = nullptr;
    ASSERT_EQ(device->CreateVertexDeclaration(elements, &got), D3D_OK);
    EXPECT_NE(got, decl);
    ASSERT_EQ(device->SetVertexDeclaration(nullptr), D3D_OK);
    EXPECT_EQ(got->Release(), 0u);
    EXPECT_EQ(tvd3d9::GetCurrentFrameCounters(device).refusedCalls, 0u);
}

// A deleted buffer's GL name is handed out again; the device must bind the
// new buffer rather than believe it is bound already.
TEST_F(DeviceTest, ReusedGlBufferNamesAreBoundAgain) {
    CreateDevice();
    ASSERT_EQ(device->SetRenderState(D3DRS_ZENABLE, FALSE), D3D_OK);
    ASSERT_EQ(device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE), D3D_OK);
    ASSERT_EQ(device->SetFVF(kColorFvf), D3D_OK);
    const D3DCOLOR colours[2] = {D3DCOLOR_XRGB(255, 0, 0), D3DCOLOR_XRGB(0, 0, 255)};
    for (D3DCOLOR c : colours) {
        IDirect3DVertexBuffer9* vb = nullptr;
        ASSERT_EQ(device->CreateVertexBuffer(4 * sizeof(ColorVertex), 0, 0, D3DPOOL_MANAGED, &vb,
                                             nullptr),
                  D3D_OK);
        FillQuad(vb, c);
        ASSERT_EQ(device->SetStreamSource(0, vb, 0, sizeof(ColorVertex)), D3D_OK);
        ASSERT_EQ(device->BeginScene(), D3D_OK);
        ASSERT_EQ(device->DrawPrimitive(D3DPT_TRIANGLESTRIP, 0, 2), D3D_OK);
        ASSERT_EQ(device->EndScene(), D3D_OK);
        Rgba want{int((c >> 16) & 255), int((c >> 8) & 255), int(c & 255), 255};
        EXPECT_RGBA_NEAR(ReadPixel(16, 16), want, 0);
        ASSERT_EQ(device->SetStreamSource(0, nullptr, 0, 0), D3D_OK);
        EXPECT_EQ(vb->Release(), 0u);
    }
}

TEST_F(DeviceTest, RefusalsAreCountedPerFrame) {
    CreateDevice();
    EXPECT_EQ(tvd3d9::GetCurrentFrameCounters(device).refusedCalls, 0u);
    EXPECT_EQ(device->SetTexture(9, nullptr), D3DERR_INVALIDCALL);
    EXPECT_EQ(device->SetStreamSource(0, nullptr, 3, 0), D3DERR_INVALIDCALL);
    EXPECT_EQ(tvd3d9::GetCurrentFrameCounters(device).refusedCalls, 2u);
    ASSERT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK);
    EXPECT_EQ(tvd3d9::GetLastFrameCounters(device).refusedCalls, 2u);
    EXPECT_EQ(tvd3d9::GetCurrentFrameCounters(device).refusedCalls, 0u);
}

// A Reset the device cannot honour leaves the old surfaces bound and usable.
TEST_F(DeviceTest, RefusedResetKeepsDrawing) {
    CreateDevice();
    D3DPRESENT_PARAMETERS wide = pp;
    wide.BackBufferWidth = 5000;
    wide.BackBufferHeight = 32;
    EXPECT_EQ(device->Reset(&wide), D3DERR_INVALIDCALL);
    EXPECT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER,
                            D3DCOLOR_XRGB(10, 20, 30), 1.0f, 0),
              D3D_OK);
    EXPECT_RGBA_NEAR(ReadPixel(31, 31), (Rgba{10, 20, 30, 255}), 0);
    D3DPRESENT_PARAMETERS same = pp;
    ASSERT_EQ(device->Reset(&same), D3D_OK);
    EXPECT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, D3DCOLOR_XRGB(1, 2, 3), 1.0f, 0), D3D_OK);
    EXPECT_RGBA_NEAR(ReadPixel(0, 0), (Rgba{1, 2, 3, 255}), 0);
}
