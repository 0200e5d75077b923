// Lock semantics, surface copies, the lost-device protocol and counters.
#include "tests/support/device_fixture.h"

#include "platform/win32/sdl_bridge.h"

#include <SDL2/SDL.h>

#include <cstring>

namespace {
// The vertex holds a pre-transformed position of four floats followed by a packed diffuse colour,
// 20 bytes in all, in the order kColorFvf declares.
struct ColorVertex {
    float x, y, z, rhw;
    D3DCOLOR color;
};
constexpr DWORD kColorFvf = D3DFVF_XYZRHW | D3DFVF_DIFFUSE;

// The four vertices are written in triangle-strip order: top-left, top-right, bottom-left,
// bottom-right. Every corner is shifted by -0.5 to line up with Direct3D 9 pixel centres, so
// Quad(v, 0, 0, 4, 4, c) covers exactly pixels 0 to 3 in each direction.
void Quad(ColorVertex* v, float x0, float y0, float x1, float y1, D3DCOLOR c) {
    v[0] = {x0 - 0.5f, y0 - 0.5f, 0.5f, 1, c};
    v[1] = {x1 - 0.5f, y0 - 0.5f, 0.5f, 1, c};
    v[2] = {x0 - 0.5f, y1 - 0.5f, 0.5f, 1, c};
    v[3] = {x1 - 0.5f, y1 - 0.5f, 0.5f, 1, c};
}
} // namespace

// Buffer locks return the address of the offset asked for; Unlock uploads
// what was written; DISCARD and NOOVERWRITE keep earlier contents (a caller
// may rewrite part of a discarded range); bad ranges and flags are refused.
TEST_F(DeviceTest, BufferLocks) {
    CreateDevice();
    // Depth testing is switched off so that only the vertex colours decide the pixels read back.
    ASSERT_EQ(device->SetRenderState(D3DRS_ZENABLE, FALSE), D3D_OK);
    IDirect3DVertexBuffer9* vb = nullptr;
    // The buffer holds exactly two quads: 8 × 20 = 160 bytes.
    const UINT size = 8 * sizeof(ColorVertex);
    ASSERT_EQ(device->CreateVertexBuffer(size, D3DUSAGE_DYNAMIC | D3DUSAGE_WRITEONLY, 0,
                                         D3DPOOL_DEFAULT, &vb, nullptr),
              D3D_OK);
    void* p = nullptr;
    // A size of 0 locks the whole buffer. p is kept after the unlock only as an address, to
    // compare against the offset lock below.
    ASSERT_EQ(vb->Lock(0, 0, &p, 0), D3D_OK);
    auto* v = static_cast<ColorVertex*>(p);
    Quad(v, 0, 0, 4, 4, 0xFFFF0000);
    Quad(v + 4, 8, 0, 12, 4, 0xFF00FF00);
    ASSERT_EQ(vb->Unlock(), D3D_OK);

    // Rewrite only the colour of the second quad's vertices under DISCARD:
    // the positions written before must survive.
    void* q = nullptr;
    // second = 4 × 20 = 80 bytes, the start of the second quad.
    const UINT second = 4 * sizeof(ColorVertex);
    ASSERT_EQ(vb->Lock(second, 4 * sizeof(ColorVertex), &q, D3DLOCK_DISCARD), D3D_OK);
    // The DISCARD lock must hand back the same storage at the offset asked for, not fresh memory.
    // That is why only the colours are rewritten and the old positions are still in place.
    EXPECT_EQ(static_cast<BYTE*>(q), static_cast<BYTE*>(p) + second);
    for (int i = 0; i < 4; ++i)
        static_cast<ColorVertex*>(q)[i].color = 0xFF0000FF;
    ASSERT_EQ(vb->Unlock(), D3D_OK);

    ASSERT_EQ(device->SetStreamSource(0, vb, 0, sizeof(ColorVertex)), D3D_OK);
    ASSERT_EQ(device->SetFVF(kColorFvf), D3D_OK);
    ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0), D3D_OK);
    ASSERT_EQ(device->BeginScene(), D3D_OK);
    // Both strips start at the vertex index given: 0 for the red quad and 4 for the second quad,
    // which is now blue.
    ASSERT_EQ(device->DrawPrimitive(D3DPT_TRIANGLESTRIP, 0, 2), D3D_OK);
    ASSERT_EQ(device->DrawPrimitive(D3DPT_TRIANGLESTRIP, 4, 2), D3D_OK);
    // Past the end of the buffer: refused, not read.
    EXPECT_EQ(device->DrawPrimitive(D3DPT_TRIANGLESTRIP, 6, 2), D3DERR_INVALIDCALL);
    ASSERT_EQ(device->EndScene(), D3D_OK);
    Read();
    // Pixel (1,1) lies in the first quad. Pixel (9,1) lies in the second quad, which covers x 8 to
    // 11, and it reads blue rather than green, so the discarded lock kept the positions and
    // applied the new colours.
    EXPECT_RGBA_NEAR(Pixel(1, 1), (Rgba{255, 0, 0, 255}), 0);
    EXPECT_RGBA_NEAR(Pixel(9, 1), (Rgba{0, 0, 255, 255}), 0);

    // Offset 156 plus 8 bytes ends at 164, past the 160-byte buffer. Offset 164 is refused even
    // with size 0 meaning "to the end". The flag value 0x1 is refused. Unlock with no lock held is
    // refused.
    EXPECT_EQ(vb->Lock(size - 4, 8, &q, 0), D3DERR_INVALIDCALL);
    EXPECT_EQ(vb->Lock(size + 4, 0, &q, 0), D3DERR_INVALIDCALL);
    EXPECT_EQ(vb->Lock(0, 0, &q, 0x1), D3DERR_INVALIDCALL);
    EXPECT_EQ(vb->Unlock(), D3DERR_INVALIDCALL);
    // The stream slot is cleared first so that the Release below can be checked for dropping the
    // last reference.
    ASSERT_EQ(device->SetStreamSource(0, nullptr, 0, 0), D3D_OK);
    EXPECT_EQ(vb->Release(), 0u);

    // DISCARD needs a dynamic buffer.
    IDirect3DIndexBuffer9* ib = nullptr;
    // The index buffer is managed and not dynamic. DISCARD on it is refused, while a plain lock of
    // the same range is accepted.
    ASSERT_EQ(device->CreateIndexBuffer(64, D3DUSAGE_WRITEONLY, D3DFMT_INDEX16, D3DPOOL_MANAGED,
                                        &ib, nullptr),
              D3D_OK);
    EXPECT_EQ(ib->Lock(0, 0, &q, D3DLOCK_DISCARD), D3DERR_INVALIDCALL);
    ASSERT_EQ(ib->Lock(0, 0, &q, 0), D3D_OK);
    ASSERT_EQ(ib->Unlock(), D3D_OK);
    EXPECT_EQ(ib->Release(), 0u);
}

// Indexed draws fetch BaseVertexIndex + index; indices that would reach
// past the vertex buffer are refused instead of read.
TEST_F(DeviceTest, IndexedDrawsUseTheBaseVertex) {
    CreateDevice();
    ASSERT_EQ(device->SetRenderState(D3DRS_ZENABLE, FALSE), D3D_OK);
    IDirect3DVertexBuffer9* vb = nullptr;
    IDirect3DIndexBuffer9* ib = nullptr;
    // The vertex buffer holds three quads of four vertices. The index buffer holds 12 16-bit
    // indices, 24 bytes.
    ASSERT_EQ(device->CreateVertexBuffer(12 * sizeof(ColorVertex), D3DUSAGE_WRITEONLY, 0,
                                         D3DPOOL_MANAGED, &vb, nullptr),
              D3D_OK);
    ASSERT_EQ(device->CreateIndexBuffer(12 * 2, D3DUSAGE_WRITEONLY, D3DFMT_INDEX16, D3DPOOL_MANAGED,
                                        &ib, nullptr),
              D3D_OK);
    void* p = nullptr;
    ASSERT_EQ(vb->Lock(0, 0, &p, 0), D3D_OK);
    auto* v = static_cast<ColorVertex*>(p);
    Quad(v, 0, 0, 2, 2, 0xFFFF0000);
    Quad(v + 4, 4, 0, 6, 2, 0xFF00FF00);
    Quad(v + 8, 8, 0, 10, 2, 0xFF0000FF);
    ASSERT_EQ(vb->Unlock(), D3D_OK);
    ASSERT_EQ(ib->Lock(0, 0, &p, 0), D3D_OK);
    // The first six indices make one quad's two triangles from vertices 0 to 3. The second six
    // match them except the last, 9, which is there for the out-of-range draw.
    const WORD indices[12] = {0, 1, 2, 2, 1, 3, 0, 1, 2, 2, 1, 9};
    std::memcpy(p, indices, sizeof(indices));
    ASSERT_EQ(ib->Unlock(), D3D_OK);
    ASSERT_EQ(device->SetStreamSource(0, vb, 0, sizeof(ColorVertex)), D3D_OK);
    ASSERT_EQ(device->SetIndices(ib), D3D_OK);
    ASSERT_EQ(device->SetFVF(kColorFvf), D3D_OK);
    ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0), D3D_OK);
    ASSERT_EQ(device->BeginScene(), D3D_OK);
    // The arguments are base vertex, minimum index, vertex count, start index and primitive count.
    // Base 8 turns indices 0 to 3 into vertices 8 to 11, the blue quad at x 8 to 9. Base 4 fetches
    // the green quad. No draw uses base 0, so the red quad at x 0 to 1 is never drawn.
    ASSERT_EQ(device->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 8, 0, 4, 0, 2), D3D_OK);
    ASSERT_EQ(device->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 4, 0, 4, 0, 2), D3D_OK);
    // Index 9 with base 4 would fetch vertex 13 of 12.
    EXPECT_EQ(device->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 4, 0, 10, 6, 2), D3DERR_INVALIDCALL);
    ASSERT_EQ(device->EndScene(), D3D_OK);
    Read();
    // Pixel (0,0) stays at the black clear, which shows the base vertex was added rather than
    // ignored.
    EXPECT_RGBA_NEAR(Pixel(0, 0), (Rgba{0, 0, 0, 255}), 0);
    EXPECT_RGBA_NEAR(Pixel(4, 0), (Rgba{0, 255, 0, 255}), 0);
    EXPECT_RGBA_NEAR(Pixel(8, 0), (Rgba{0, 0, 255, 255}), 0);
    ASSERT_EQ(device->SetStreamSource(0, nullptr, 0, 0), D3D_OK);
    ASSERT_EQ(device->SetIndices(nullptr), D3D_OK);
    vb->Release();
    ib->Release();
}

// Texture locks: sub-rectangles address the right bytes with the level's
// pitch, read locks see the current contents, and the pool and usage rules
// of Direct3D decide what may be locked at all.
TEST_F(DeviceTest, TextureLocks) {
    CreateDevice();
    IDirect3DTexture9* t = nullptr;
    ASSERT_EQ(device->CreateTexture(8, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &t, nullptr),
              D3D_OK);
    D3DLOCKED_RECT all, part;
    ASSERT_EQ(t->LockRect(0, &all, nullptr, 0), D3D_OK);
    // The pitch is 8 texels × 4 bytes = 32 for A8R8G8B8. The memset below clears all 4 rows of
    // that pitch.
    EXPECT_EQ(all.Pitch, 32);
    std::memset(all.pBits, 0, 32 * 4);
    // A level that is already locked cannot be locked a second time.
    EXPECT_EQ(t->LockRect(0, &part, nullptr, 0), D3DERR_INVALIDCALL); // already locked
    ASSERT_EQ(t->UnlockRect(0), D3D_OK);
    // The RECT is left 2, top 1, right 4, bottom 3. Its lock must start one row and two texels in:
    // base + 1 × 32 + 2 × 4 = base + 40 bytes.
    RECT r{2, 1, 4, 3};
    ASSERT_EQ(t->LockRect(0, &part, &r, 0), D3D_OK);
    EXPECT_EQ(static_cast<BYTE*>(part.pBits), static_cast<BYTE*>(all.pBits) + 1 * 32 + 2 * 4);
    *static_cast<DWORD*>(part.pBits) = 0x11223344;
    ASSERT_EQ(t->UnlockRect(0), D3D_OK);
    // Reading back DWORD index 1 × 8 + 2 = 10 through a read-only lock of the whole level must
    // show the value written through the sub-rectangle.
    ASSERT_EQ(t->LockRect(0, &all, nullptr,
                          D3DLOCK_READONLY | D3DLOCK_NOSYSLOCK | D3DLOCK_NO_DIRTY_UPDATE),
              D3D_OK);
    EXPECT_EQ(static_cast<DWORD*>(all.pBits)[1 * 8 + 2], 0x11223344u);
    ASSERT_EQ(t->UnlockRect(0), D3D_OK);
    // A right edge of 9 passes the width of 8, so the lock is refused. The UnlockRect that follows
    // is also refused, which shows the failed lock left the level unlocked.
    RECT outside{6, 0, 9, 1};
    EXPECT_EQ(t->LockRect(0, &part, &outside, 0), D3DERR_INVALIDCALL);
    EXPECT_EQ(t->UnlockRect(0), D3DERR_INVALIDCALL);
    t->Release();

    // Default-pool textures lock only when dynamic; render targets never.
    IDirect3DTexture9* d = nullptr;
    // A default-pool texture without DYNAMIC is created, but it cannot be locked.
    ASSERT_EQ(device->CreateTexture(4, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, &d, nullptr),
              D3D_OK);
    EXPECT_EQ(d->LockRect(0, &all, nullptr, 0), D3DERR_INVALIDCALL);
    d->Release();
    ASSERT_EQ(device->CreateTexture(4, 4, 1, D3DUSAGE_DYNAMIC, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, &d,
                                    nullptr),
              D3D_OK);
    ASSERT_EQ(d->LockRect(0, &all, nullptr, D3DLOCK_DISCARD), D3D_OK);
    ASSERT_EQ(d->UnlockRect(0), D3D_OK);
    d->Release();
    ASSERT_EQ(device->CreateTexture(4, 4, 1, D3DUSAGE_RENDERTARGET, D3DFMT_A8R8G8B8,
                                    D3DPOOL_DEFAULT, &d, nullptr),
              D3D_OK);
    EXPECT_EQ(d->LockRect(0, &all, nullptr, 0), D3DERR_INVALIDCALL);
    d->Release();
    // Formats, sizes and pools outside the subset.
    EXPECT_EQ(device->CreateTexture(4, 4, 1, 0, D3DFMT_P8, D3DPOOL_MANAGED, &d, nullptr),
              D3DERR_INVALIDCALL);
    // A width of 0 is refused. So are 4 levels on a 4×4 texture, whose full chain is only 4, 2 and
    // 1. A render target in the managed pool is refused as well.
    EXPECT_EQ(device->CreateTexture(0, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &d, nullptr),
              D3DERR_INVALIDCALL);
    EXPECT_EQ(device->CreateTexture(4, 4, 4, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &d, nullptr),
              D3DERR_INVALIDCALL);
    EXPECT_EQ(device->CreateTexture(4, 4, 1, D3DUSAGE_RENDERTARGET, D3DFMT_A8R8G8B8,
                                    D3DPOOL_MANAGED, &d, nullptr),
              D3DERR_INVALIDCALL);
    // d was released earlier, so a null here shows that a refused creation writes null to its
    // output.
    EXPECT_EQ(d, nullptr);
}

// Render to a texture, copy between surfaces, and read a render target
// back to system memory.
TEST_F(DeviceTest, RenderTargetsAndSurfaceCopies) {
    CreateDevice();
    ASSERT_EQ(device->SetRenderState(D3DRS_ZENABLE, FALSE), D3D_OK);
    IDirect3DTexture9* rt = nullptr;
    ASSERT_EQ(device->CreateTexture(8, 8, 1, D3DUSAGE_RENDERTARGET, D3DFMT_X8R8G8B8,
                                    D3DPOOL_DEFAULT, &rt, nullptr),
              D3D_OK);
    // The back buffer is fetched now so it can be made the target again after drawing into the
    // texture. Both surfaces carry references that are released at the end.
    IDirect3DSurface9 *rtSurface = nullptr, *backBuffer = nullptr;
    ASSERT_EQ(rt->GetSurfaceLevel(0, &rtSurface), D3D_OK);
    ASSERT_EQ(device->GetRenderTarget(0, &backBuffer), D3D_OK);

    // Draw into the texture: a red left half, then ColorFill a green corner.
    ASSERT_EQ(device->SetRenderTarget(0, rtSurface), D3D_OK);
    D3DVIEWPORT9 vp;
    ASSERT_EQ(device->GetViewport(&vp), D3D_OK);
    EXPECT_EQ(vp.Width, 8u); // SetRenderTarget resets the viewport
    ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0), D3D_OK);
    // Red fills the left half, x 0 to 3, over a black clear. ColorFill then writes the green 2×2
    // corner directly, without drawing.
    DrawRect(0, 0, 4, 8, 0xFFFF0000);
    RECT corner{6, 6, 8, 8};
    ASSERT_EQ(device->ColorFill(rtSurface, &corner, 0xFF00FF00), D3D_OK);

    // Back to the back buffer; sample the texture 1:1 at (0, 0) and stretch
    // it 2x to (16, 0).
    ASSERT_EQ(device->SetRenderTarget(0, backBuffer), D3D_OK);
    ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF0000FF, 1.0f, 0), D3D_OK);
    ASSERT_EQ(device->SetTexture(0, rt), D3D_OK);
    // SELECTARG1 makes the output the texture colour alone, so the white vertex colour has no
    // effect.
    ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1), D3D_OK);
    // An 8×8 quad at the origin samples the 8×8 texture one texel per pixel.
    DrawRect(0, 0, 8, 8, 0xFFFFFFFF);
    ASSERT_EQ(device->SetTexture(0, nullptr), D3D_OK);
    // The 16×16 destination doubles each texel under point filtering. Pixel (19,3) maps to texel
    // (1,1), which is red, and pixel (29,13) maps to texel (6,6), which is green.
    RECT dst{16, 0, 32, 16};
    ASSERT_EQ(device->StretchRect(rtSurface, nullptr, backBuffer, &dst, D3DTEXF_POINT), D3D_OK);
    Read();
    EXPECT_RGBA_NEAR(Pixel(1, 1), (Rgba{255, 0, 0, 255}), 0);
    // Pixel (5,1) lies in the texture's right half, which was only cleared, so it reads black.
    EXPECT_RGBA_NEAR(Pixel(5, 1), (Rgba{0, 0, 0, 255}), 0);
    EXPECT_RGBA_NEAR(Pixel(7, 7), (Rgba{0, 255, 0, 255}), 0);
    EXPECT_RGBA_NEAR(Pixel(16 + 3, 3), (Rgba{255, 0, 0, 255}), 0);
    EXPECT_RGBA_NEAR(Pixel(16 + 13, 13), (Rgba{0, 255, 0, 255}), 0);
    // Pixel (12,20) lies outside both copies and keeps the blue clear.
    EXPECT_RGBA_NEAR(Pixel(12, 20), (Rgba{0, 0, 255, 255}), 0);

    // Render-target data into system memory, then back up into a texture.
    IDirect3DSurface9* sys = nullptr;
    // The system-memory surface has the render target's size and format, as GetRenderTargetData
    // needs.
    ASSERT_EQ(device->CreateOffscreenPlainSurface(8, 8, D3DFMT_X8R8G8B8, D3DPOOL_SYSTEMMEM, &sys,
                                                  nullptr),
              D3D_OK);
    ASSERT_EQ(device->GetRenderTargetData(rtSurface, sys), D3D_OK);
    D3DLOCKED_RECT lr;
    ASSERT_EQ(sys->LockRect(&lr, nullptr, D3DLOCK_READONLY), D3D_OK);
    // The top byte is masked off because the X8 format's fourth byte is not a colour.
    auto texel = [&](int x, int y) {
        return static_cast<DWORD*>(lr.pBits)[y * lr.Pitch / 4 + x] & 0xFFFFFF;
    };
    EXPECT_EQ(texel(0, 0), 0xFF0000u);
    EXPECT_EQ(texel(7, 7), 0x00FF00u);
    EXPECT_EQ(texel(5, 0), 0u);
    ASSERT_EQ(sys->UnlockRect(), D3D_OK);
    IDirect3DTexture9* dt = nullptr;
    IDirect3DSurface9* dtSurface = nullptr;
    ASSERT_EQ(device->CreateTexture(8, 8, 1, 0, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, &dt, nullptr),
              D3D_OK);
    ASSERT_EQ(dt->GetSurfaceLevel(0, &dtSurface), D3D_OK);
    // The green 2×2 corner is copied from system memory to (0,0) of a default-pool texture, the
    // reverse direction of GetRenderTargetData.
    RECT src{6, 6, 8, 8};
    POINT at{0, 0};
    ASSERT_EQ(device->UpdateSurface(sys, &src, dtSurface, &at), D3D_OK);
    std::vector<BYTE> rgba;
    UINT w, h;
    // The bytes come back in R, G, B, A order, so index 1 is the green of pixel (0,0).
    ASSERT_TRUE(tvd3d9::ReadSurfaceRGBA(dtSurface, &w, &h, &rgba));
    EXPECT_EQ(rgba[1], 255); // green at (0, 0)
    // Copies the subset refuses: into system memory, mismatched formats.
    EXPECT_EQ(device->StretchRect(rtSurface, nullptr, sys, nullptr, D3DTEXF_NONE),
              D3DERR_INVALIDCALL);
    // UpdateSurface is also refused when its destination is the system-memory surface.
    EXPECT_EQ(device->UpdateSurface(dtSurface, nullptr, sys, nullptr), D3DERR_INVALIDCALL);

    // Each surface is released before the texture it came from. Each Get call added a reference.
    dtSurface->Release();
    dt->Release();
    sys->Release();
    rtSurface->Release();
    rt->Release();
    backBuffer->Release();
}

// A forced loss: TestCooperativeLevel reports lost, then needs-reset;
// Present fails meanwhile; Reset is refused while default-pool objects are
// alive and, once they are released, restores the device with default state
// while managed objects keep their contents.
TEST_F(DeviceTest, LostDeviceAndReset) {
    CreateDevice();
    IDirect3DVertexBuffer9* dynamicVb = nullptr;
    IDirect3DTexture9* managed = nullptr;
    // The dynamic default-pool buffer is the kind of object that blocks Reset. The 1×1 managed
    // texture is filled with green to show it survives the reset.
    ASSERT_EQ(device->CreateVertexBuffer(256, D3DUSAGE_DYNAMIC | D3DUSAGE_WRITEONLY, 0,
                                         D3DPOOL_DEFAULT, &dynamicVb, nullptr),
              D3D_OK);
    ASSERT_EQ(
        device->CreateTexture(1, 1, 1, 0, D3DFMT_X8R8G8B8, D3DPOOL_MANAGED, &managed, nullptr),
        D3D_OK);
    D3DLOCKED_RECT lr;
    ASSERT_EQ(managed->LockRect(0, &lr, nullptr, 0), D3D_OK);
    *static_cast<DWORD*>(lr.pBits) = 0xFF00FF00;
    ASSERT_EQ(managed->UnlockRect(0), D3D_OK);
    // Lighting is turned off here so the test can see Reset put back its default of TRUE.
    ASSERT_EQ(device->SetRenderState(D3DRS_LIGHTING, FALSE), D3D_OK);

    EXPECT_EQ(device->TestCooperativeLevel(), D3D_OK);
    // The calls below fix the order of states: TestCooperativeLevel, Present and Reset all report
    // DEVICELOST, then later calls report DEVICENOTRESET.
    tvd3d9::ForceDeviceLoss(device, 2);
    EXPECT_EQ(device->TestCooperativeLevel(), D3DERR_DEVICELOST);
    EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3DERR_DEVICELOST);
    EXPECT_EQ(device->Reset(&pp), D3DERR_DEVICELOST);
    EXPECT_EQ(device->TestCooperativeLevel(), D3DERR_DEVICELOST);
    EXPECT_EQ(device->TestCooperativeLevel(), D3DERR_DEVICENOTRESET);
    EXPECT_EQ(device->TestCooperativeLevel(), D3DERR_DEVICENOTRESET);

    // Zero width and height ask for the window's size, as the later successful Reset shows by
    // writing kSize back. This first attempt is refused because dynamicVb is still alive, and the
    // state stays DEVICENOTRESET.
    pp.BackBufferWidth = pp.BackBufferHeight = 0;
    EXPECT_EQ(device->Reset(&pp), D3DERR_INVALIDCALL);
    EXPECT_EQ(device->TestCooperativeLevel(), D3DERR_DEVICENOTRESET);
    // This drops the last default-pool object, which lets the next Reset succeed.
    EXPECT_EQ(dynamicVb->Release(), 0u);
    ASSERT_EQ(device->Reset(&pp), D3D_OK);
    EXPECT_EQ(pp.BackBufferWidth, kSize);
    EXPECT_EQ(device->TestCooperativeLevel(), D3D_OK);
    DWORD lighting = 0;
    ASSERT_EQ(device->GetRenderState(D3DRS_LIGHTING, &lighting), D3D_OK);
    EXPECT_EQ(lighting, (DWORD)TRUE);

    // The white vertex colour lets the texture colour reach the pixel unchanged, so green at (1,1)
    // shows the managed contents outlived the reset.
    ASSERT_EQ(device->SetTexture(0, managed), D3D_OK);
    ASSERT_EQ(device->SetRenderState(D3DRS_ZENABLE, FALSE), D3D_OK);
    DrawRect(0, 0, 4, 4, 0xFFFFFFFF);
    EXPECT_RGBA_NEAR(ReadPixel(1, 1), (Rgba{0, 255, 0, 255}), 0);
    EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK);
    ASSERT_EQ(device->SetTexture(0, nullptr), D3D_OK);
    managed->Release();
}

// Counters: draws and primitives per frame, and one program build per new
// state combination (a repeated state reuses its program).
TEST_F(DeviceTest, FrameCounters) {
    CreateDevice();
    // A Present first starts a fresh frame, so the current counters hold only this test's draws.
    ASSERT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK);
    // Each rectangle is one draw of two triangles: 2 draws and 4 primitives. The second draw
    // repeats the first one's state, so only one program is built.
    DrawRect(0, 0, 2, 2, 0xFFFFFFFF);
    DrawRect(2, 0, 4, 2, 0xFFFFFFFF);
    tvd3d9::FrameCounters c = tvd3d9::GetCurrentFrameCounters(device);
    EXPECT_EQ(c.drawCalls, 2u);
    EXPECT_EQ(c.primitives, 4u);
    EXPECT_EQ(c.programBuilds, 1u);
    EXPECT_GE(c.stateChanges, 2u); // the two SetFVF calls
    // Turning alpha testing on is a new combination and builds a second program. Turning it back
    // off reuses the first program, so the total stays 2.
    ASSERT_EQ(device->SetRenderState(D3DRS_ALPHATESTENABLE, TRUE), D3D_OK);
    DrawRect(0, 0, 2, 2, 0xFFFFFFFF);
    ASSERT_EQ(device->SetRenderState(D3DRS_ALPHATESTENABLE, FALSE), D3D_OK);
    DrawRect(0, 0, 2, 2, 0xFFFFFFFF);
    EXPECT_EQ(tvd3d9::GetCurrentFrameCounters(device).programBuilds, 2u);
    ASSERT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK);
    // After Present, the last-frame counters hold the 4 draws made since the previous Present, and
    // the current counters restart at 0.
    EXPECT_EQ(tvd3d9::GetLastFrameCounters(device).drawCalls, 4u);
    EXPECT_EQ(tvd3d9::GetCurrentFrameCounters(device).drawCalls, 0u);
}

// Calls outside the subset answer D3DERR_INVALIDCALL.
TEST_F(DeviceTest, RefusedCalls) {
    CreateDevice();
    ColorVertex v[4];
    Quad(v, 0, 0, 1, 1, 0xFFFFFFFF);
    ASSERT_EQ(device->SetFVF(kColorFvf), D3D_OK);
    EXPECT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, v, sizeof(ColorVertex)),
              D3DERR_INVALIDCALL); // no scene
    // EndScene without BeginScene is refused, and so is a nested BeginScene.
    EXPECT_EQ(device->EndScene(), D3DERR_INVALIDCALL);
    ASSERT_EQ(device->BeginScene(), D3D_OK);
    EXPECT_EQ(device->BeginScene(), D3DERR_INVALIDCALL);
    EXPECT_EQ(device->DrawPrimitive(D3DPT_TRIANGLELIST, 0, 1), D3DERR_INVALIDCALL); // no stream
    // Primitive type 7 is past the last value of D3DPRIMITIVETYPE.
    EXPECT_EQ(device->DrawPrimitiveUP((D3DPRIMITIVETYPE)7, 1, v, sizeof(ColorVertex)),
              D3DERR_INVALIDCALL);
    ASSERT_EQ(device->EndScene(), D3D_OK);
    // Each pair must be refused. Some are values outside their enum: a compare function of 9, a
    // blend factor of 0, a cull mode of 4, and render state 3. The others are features the device
    // does not accept here: coordinate wrapping, point sprites and W-buffering.
    struct {
        D3DRENDERSTATETYPE state;
        DWORD value;
    } states[] = {{D3DRS_ZFUNC, 9},           {D3DRS_SRCBLEND, 0}, {D3DRS_CULLMODE, 4},
                  {(D3DRENDERSTATETYPE)3, 0}, {D3DRS_WRAP0, 1},    {D3DRS_POINTSPRITEENABLE, TRUE},
                  {D3DRS_ZENABLE, D3DZB_USEW}};
    for (auto s : states)
        EXPECT_EQ(device->SetRenderState(s.state, s.value), D3DERR_INVALIDCALL)
            << "state " << s.state;
    // Anisotropic magnification is refused, and sampler 8 and texture stage 8 are refused as
    // indices.
    EXPECT_EQ(device->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_ANISOTROPIC),
              D3DERR_INVALIDCALL);
    EXPECT_EQ(device->SetSamplerState(8, D3DSAMP_MAGFILTER, D3DTEXF_POINT), D3DERR_INVALIDCALL);
    EXPECT_EQ(device->SetTexture(8, nullptr), D3DERR_INVALIDCALL);
    // A viewport starting at x 30 with width 4 is refused. Clear flag 8 is none of the target,
    // depth or stencil bits, so it is refused too.
    D3DVIEWPORT9 vp{30, 0, 4, 4, 0, 1};
    EXPECT_EQ(device->SetViewport(&vp), D3DERR_INVALIDCALL);
    EXPECT_EQ(device->Clear(0, nullptr, 8, 0, 1.0f, 0), D3DERR_INVALIDCALL);
    // Two POSITION elements with the same usage index make the declaration invalid.
    const D3DVERTEXELEMENT9 twice[] = {{0, 0, D3DDECLTYPE_FLOAT3, 0, D3DDECLUSAGE_POSITION, 0},
                                       {0, 12, D3DDECLTYPE_FLOAT3, 0, D3DDECLUSAGE_POSITION, 0},
                                       D3DDECL_END()};
    IDirect3DVertexDeclaration9* decl = nullptr;
    EXPECT_EQ(device->CreateVertexDeclaration(twice, &decl), D3DERR_INVALIDCALL);
    // The zero-initialised light has every attenuation factor at 0, so this point light is
    // refused.
    D3DLIGHT9 light{};
    light.Type = D3DLIGHT_POINT;
    light.Range = 1;
    EXPECT_EQ(device->SetLight(0, &light), D3DERR_INVALIDCALL); // no attenuation at all
    // Eight lights may be enabled at once, matching MaxActiveLights in the caps.
    for (DWORD i = 0; i < 8; ++i)
        ASSERT_EQ(device->LightEnable(i, TRUE), D3D_OK);
    EXPECT_EQ(device->LightEnable(8, TRUE), D3DERR_INVALIDCALL); // ninth active light
}

// Declarations keep their elements, count references, and feed draws.
TEST_F(DeviceTest, VertexDeclarations) {
    CreateDevice();
    // A float4 POSITIONT at offset 0 and a colour at offset 16 is the same layout as ColorVertex,
    // so Quad data draws through the declaration with no FVF set.
    const D3DVERTEXELEMENT9 elements[] = {{0, 0, D3DDECLTYPE_FLOAT4, 0, D3DDECLUSAGE_POSITIONT, 0},
                                          {0, 16, D3DDECLTYPE_D3DCOLOR, 0, D3DDECLUSAGE_COLOR, 0},
                                          D3DDECL_END()};
    IDirect3DVertexDeclaration9* decl = nullptr;
    ASSERT_EQ(device->CreateVertexDeclaration(elements, &decl), D3D_OK);
    // Creation leaves one reference, so AddRef returns 2 and Release returns 1.
    EXPECT_EQ(decl->AddRef(), 2u);
    EXPECT_EQ(decl->Release(), 1u);
    UINT n = 0;
    // A null element array asks only for the count. The 3 includes the D3DDECL_END terminator.
    ASSERT_EQ(decl->GetDeclaration(nullptr, &n), D3D_OK);
    EXPECT_EQ(n, 3u);
    ASSERT_EQ(device->SetVertexDeclaration(decl), D3D_OK);
    ColorVertex v[4];
    // The quad covers pixels 2 to 3, and its colour 0xFFFF8000 reads back as (255, 128, 0) at
    // pixel (3,3).
    Quad(v, 2, 2, 4, 4, 0xFFFF8000);
    ASSERT_EQ(device->SetRenderState(D3DRS_ZENABLE, FALSE), D3D_OK);
    ASSERT_EQ(device->BeginScene(), D3D_OK);
    ASSERT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, v, sizeof(ColorVertex)), D3D_OK);
    ASSERT_EQ(device->EndScene(), D3D_OK);
    EXPECT_RGBA_NEAR(ReadPixel(3, 3), (Rgba{255, 128, 0, 255}), 0);
    EXPECT_EQ(decl->Release(), 0u);
}

// An additional swap chain renders and presents to a second window; like
// any default-pool object it must be released before Reset.
TEST_F(DeviceTest, AdditionalSwapChain) {
    CreateDevice();
    // The second window is 16×8, and those are the sizes the chain must take when asked for 0.
    SDL_Window* second =
        SDL_CreateWindow("second", 0, 0, 16, 8, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    ASSERT_NE(second, nullptr);
    HWND secondHwnd = tvwin32::HwndFromSdlWindow(second);
    D3DPRESENT_PARAMETERS p = pp;
    p.hDeviceWindow = secondHwnd;
    // Zero sizes are filled in from the window and written back into p, as the checks below show.
    p.BackBufferWidth = p.BackBufferHeight = 0;
    // The chain has no depth buffer, and the device's depth surface is detached before the chain's
    // back buffer is cleared.
    p.EnableAutoDepthStencil = FALSE;
    IDirect3DSwapChain9* chain = nullptr;
    ASSERT_EQ(device->CreateAdditionalSwapChain(&p, &chain), D3D_OK);
    EXPECT_EQ(p.BackBufferWidth, 16u);
    EXPECT_EQ(p.BackBufferHeight, 8u);
    IDirect3DSurface9 *bb = nullptr, *own = nullptr;
    ASSERT_EQ(chain->GetBackBuffer(0, D3DBACKBUFFER_TYPE_MONO, &bb), D3D_OK);
    ASSERT_EQ(device->GetRenderTarget(0, &own), D3D_OK);
    ASSERT_EQ(device->SetRenderTarget(0, bb), D3D_OK);
    ASSERT_EQ(device->SetDepthStencilSurface(nullptr), D3D_OK);
    // 0xFF336699 reads back as R 0x33, G 0x66, B 0x99. Bytes 0 and 2 are checked.
    ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF336699, 1.0f, 0), D3D_OK);
    std::vector<BYTE> rgba;
    UINT w = 0, h = 0;
    ASSERT_TRUE(tvd3d9::ReadSurfaceRGBA(bb, &w, &h, &rgba));
    EXPECT_EQ(w, 16u);
    EXPECT_EQ(rgba[0], 0x33);
    EXPECT_EQ(rgba[2], 0x99);
    EXPECT_EQ(chain->Present(nullptr, nullptr, nullptr, nullptr, 0), D3D_OK);
    // The device's own target is put back before its reference and the chain's back buffer are
    // released.
    ASSERT_EQ(device->SetRenderTarget(0, own), D3D_OK);
    own->Release();
    bb->Release();
    D3DPRESENT_PARAMETERS reset = pp;
    // Reset is refused while the chain is alive and succeeds once its last reference is gone.
    EXPECT_EQ(device->Reset(&reset), D3DERR_INVALIDCALL);
    EXPECT_EQ(chain->Release(), 0u);
    EXPECT_EQ(device->Reset(&reset), D3D_OK);
    // The handle taken from the SDL window is released before the window itself is destroyed.
    tvwin32::ReleaseSdlWindowHandle(secondHwnd);
    SDL_DestroyWindow(second);
}
