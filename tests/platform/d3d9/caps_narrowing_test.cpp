// Narrowed capabilities: each narrowing shows in the caps and the format
// checks, and the device refuses what it no longer offers while the rest
// still works.
#include "tests/support/device_fixture.h"

#include "platform/d3d9/d3dx9.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace {

class NarrowingTest : public DeviceTest {
  public:
    // A Direct3D object and device made under `n`.
    void Narrow(const tvd3d9::CapsNarrowing& n) {
        // The old object is released and the narrowing set before Direct3DCreate9 runs, so the new
        // object and the device made from it are the ones the checks expect to report the narrowed
        // caps.
        d3d->Release();
        tvd3d9::SetCapsNarrowing(n);
        d3d = Direct3DCreate9(31);
        ASSERT_NE(d3d, nullptr);
        CreateDevice();
        // The caps come from the new device and are stored in the fixture, so each case's check
        // can read them through the pointer it gets.
        ASSERT_EQ(device->GetDeviceCaps(&caps), D3D_OK);
    }
    // The narrowing is set through free functions rather than held by the fixture, so it is reset
    // after the base teardown to keep it from reaching later tests.
    void TearDown() override {
        DeviceTest::TearDown();
        tvd3d9::ResetCapsNarrowing();
    }
    HRESULT Texture(UINT w, UINT h, D3DFORMAT format) {
        IDirect3DTexture9* t = nullptr;
        // One level, usage 0, managed pool; only the HRESULT matters, and any texture made is
        // released at once so repeated cases do not pile up objects.
        HRESULT hr = device->CreateTexture(w, h, 1, 0, format, D3DPOOL_MANAGED, &t, nullptr);
        if (t) t->Release();
        return hr;
    }
    HRESULT Check(D3DFORMAT format) {
        // Asks adapter 0 (HAL, X8R8G8B8 display) whether `format` can be a texture; the narrowed
        // cases expect D3DERR_NOTAVAILABLE for a removed format.
        return d3d->CheckDeviceFormat(0, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, 0, D3DRTYPE_TEXTURE,
                                      format);
    }
    HRESULT Shader(const char* text) {
        ID3DXBuffer* code = nullptr;
        // An assembly failure returns E_FAIL rather than the device's D3DERR_INVALIDCALL, so a
        // case expecting INVALIDCALL proves the assembler took the shader and the device refused
        // it.
        if (FAILED(D3DXAssembleShader(text, UINT(std::strlen(text)), nullptr, nullptr, 0, &code,
                                      nullptr)))
            return E_FAIL;
        IDirect3DVertexShader9* vs = nullptr;
        HRESULT hr =
            device->CreateVertexShader(static_cast<const DWORD*>(code->GetBufferPointer()), &vs);
        code->Release();
        if (vs) vs->Release();
        return hr;
    }
    HRESULT Declaration(BYTE type) {
        // Position is three floats (12 bytes), so the element under test starts at offset 12 as a
        // normal; only its type changes between calls.
        const D3DVERTEXELEMENT9 elements[] = {
            {0, 0, D3DDECLTYPE_FLOAT3, 0, D3DDECLUSAGE_POSITION, 0},
            {0, 12, type, 0, D3DDECLUSAGE_NORMAL, 0},
            D3DDECL_END()};
        IDirect3DVertexDeclaration9* decl = nullptr;
        HRESULT hr = device->CreateVertexDeclaration(elements, &decl);
        if (decl) decl->Release();
        return hr;
    }
    HRESULT Fog(BOOL on) { return device->SetRenderState(D3DRS_FOGENABLE, on); }
    D3DCAPS9 caps{};
};

// The two shaders differ only in their version line, so a refusal of one and not the other can
// only come from the version.
constexpr const char* kShader11 = "vs_1_1\ndcl_position0 v0\nmov oPos, v0\n";
constexpr const char* kShader20 = "vs_2_0\ndcl_position0 v0\nmov oPos, v0\n";

TEST_F(NarrowingTest, EachNarrowingTakesAwayWhatItNames) {
    struct Case {
        const char* name;
        std::function<void(tvd3d9::CapsNarrowing*)> set;
        std::function<void(NarrowingTest*)> check;
    };
    const Case cases[] = {
        {"nothing narrowed", [](tvd3d9::CapsNarrowing*) {},
         [](NarrowingTest* t) {
             // 12 by 5 is neither a power of two nor square, so the baseline shows both limits
             // absent when nothing is narrowed.
             EXPECT_EQ(t->Texture(12, 5, D3DFMT_X8R8G8B8), D3D_OK);
             EXPECT_EQ(t->Texture(4, 4, D3DFMT_L8), D3D_OK);
             EXPECT_EQ(t->Shader(kShader20), D3D_OK);
             EXPECT_EQ(t->Declaration(D3DDECLTYPE_DEC3N), D3D_OK);
             EXPECT_EQ(t->Fog(TRUE), D3D_OK);
         }},
        {"powers of two", [](tvd3d9::CapsNarrowing* n) { n->pow2 = true; },
         [](NarrowingTest* t) {
             EXPECT_TRUE(t->caps.TextureCaps & D3DPTEXTURECAPS_POW2);
             // 12 is not a power of two, while 16 and 4 both are; the texture need not be square.
             EXPECT_EQ(t->Texture(12, 4, D3DFMT_X8R8G8B8), D3DERR_INVALIDCALL);
             EXPECT_EQ(t->Texture(16, 4, D3DFMT_X8R8G8B8), D3D_OK);
         }},
        {"square only", [](tvd3d9::CapsNarrowing* n) { n->squareOnly = true; },
         [](NarrowingTest* t) {
             EXPECT_TRUE(t->caps.TextureCaps & D3DPTEXTURECAPS_SQUAREONLY);
             // 16 by 4 is not square; 12 by 12 is square but not a power of two, which this case
             // still allows.
             EXPECT_EQ(t->Texture(16, 4, D3DFMT_X8R8G8B8), D3DERR_INVALIDCALL);
             EXPECT_EQ(t->Texture(12, 12, D3DFMT_X8R8G8B8), D3D_OK);
         }},
        {"no L8", [](tvd3d9::CapsNarrowing* n) { n->noL8 = true; },
         [](NarrowingTest* t) {
             EXPECT_EQ(t->Check(D3DFMT_L8), D3DERR_NOTAVAILABLE);
             // Removing L8 must leave A8L8 available.
             EXPECT_EQ(t->Check(D3DFMT_A8L8), D3D_OK);
             EXPECT_EQ(t->Texture(4, 4, D3DFMT_L8), D3DERR_INVALIDCALL);
         }},
        {"no A8L8", [](tvd3d9::CapsNarrowing* n) { n->noA8L8 = true; },
         [](NarrowingTest* t) {
             EXPECT_EQ(t->Check(D3DFMT_A8L8), D3DERR_NOTAVAILABLE);
             EXPECT_EQ(t->Texture(4, 4, D3DFMT_A8L8), D3DERR_INVALIDCALL);
             EXPECT_EQ(t->Texture(4, 4, D3DFMT_L8), D3D_OK);
         }},
        {"vertex shader 1.1", [](tvd3d9::CapsNarrowing* n) { n->vertexShader11 = true; },
         [](NarrowingTest* t) {
             // The low 16 bits hold major and minor version as 0x0MNN, so 0x0101 is 1.1; the top
             // bits are not compared.
             EXPECT_EQ(t->caps.VertexShaderVersion & 0xffff, 0x0101u);
             EXPECT_EQ(t->Shader(kShader20), D3DERR_INVALIDCALL);
             EXPECT_EQ(t->Shader(kShader11), D3D_OK);
         }},
        {"no fog", [](tvd3d9::CapsNarrowing* n) { n->noFog = true; },
         [](NarrowingTest* t) {
             // Both fog caps bits must be gone, so setting fog on is refused while turning it off
             // still succeeds.
             EXPECT_EQ(t->caps.RasterCaps & (D3DPRASTERCAPS_FOGVERTEX | D3DPRASTERCAPS_FOGTABLE),
                       0u);
             EXPECT_EQ(t->Fog(TRUE), D3DERR_INVALIDCALL);
             EXPECT_EQ(t->Fog(FALSE), D3D_OK);
         }},
        {"declaration types", [](tvd3d9::CapsNarrowing* n) { n->declTypes = D3DDTCAPS_UBYTE4; },
         [](NarrowingTest* t) {
             // DeclTypes must hold exactly the UBYTE4 bit; FLOAT3 has no bit of its own, so it
             // stays accepted.
             EXPECT_EQ(t->caps.DeclTypes, DWORD(D3DDTCAPS_UBYTE4));
             EXPECT_EQ(t->Declaration(D3DDECLTYPE_DEC3N), D3DERR_INVALIDCALL);
             EXPECT_EQ(t->Declaration(D3DDECLTYPE_SHORT4N), D3DERR_INVALIDCALL);
             EXPECT_EQ(t->Declaration(D3DDECLTYPE_UBYTE4), D3D_OK);
             EXPECT_EQ(t->Declaration(D3DDECLTYPE_FLOAT3), D3D_OK);
         }},
    };
    // Each case releases the previous device and nulls the pointer before Narrow makes a new one
    // from a fresh default narrowing, so only the field the case sets is narrowed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (device) device->Release();
        device = nullptr;
        tvd3d9::CapsNarrowing n;
        c.set(&n);
        Narrow(n);
        c.check(this);
    }
}

TEST_F(NarrowingTest, EnvironmentWordsNarrowWhenNothingIsSetExplicitly) {
    // Clears any explicit narrowing first, so the result can only come from the TV_D3D9_CAPS
    // words.
    tvd3d9::ResetCapsNarrowing();
    setenv("TV_D3D9_CAPS", "pow2,nol8,decl=0x3,nofog", 1);
    tvd3d9::CapsNarrowing n = tvd3d9::GetCapsNarrowing();
    // The narrowing is already copied into `n`, so the variable is removed at once to keep it out
    // of later tests.
    unsetenv("TV_D3D9_CAPS");
    EXPECT_TRUE(n.pow2);
    EXPECT_TRUE(n.noL8);
    EXPECT_TRUE(n.noFog);
    EXPECT_FALSE(n.squareOnly);
    EXPECT_FALSE(n.vertexShader11);
    // The value after decl= is read as hexadecimal.
    EXPECT_EQ(n.declTypes, 0x3u);
}

} // namespace
