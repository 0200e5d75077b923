// Render-state translation and the device-object caches: each value goes to
// the device once, a repeat sends nothing, a change sends once.
#include "engine/d3d9/d3d9_internal.h"
#include "tests/support/d3d9_engine_fixture.h"

#include "engine/core/texture.h"

#include <cstring>
#include <functional>

namespace {

using StateCacheTest = EngineDeviceTest;

// Packs an integer state value into the void* argument that TvD3D9SetRenderState takes.
void* V(intptr_t v) {
    return reinterpret_cast<void*>(v);
}

// Reads the device's own value, not the engine's cache. A failed call leaves 0.
DWORD DeviceState(IDirect3DDevice9* d, D3DRENDERSTATETYPE state) {
    DWORD v = 0;
    d->GetRenderState(state, &v);
    return v;
}

// Reads a sampler state of stage 0 straight from the device.
DWORD Sampler(IDirect3DDevice9* d, D3DSAMPLERSTATETYPE type) {
    DWORD v = 0;
    d->GetSamplerState(0, type, &v);
    return v;
}

// Each case sets a value twice and then flushes. `sends` counts the render-state calls at that
// flush, and `expected` is the translated device value, which can differ from the engine value
// (cull 1 becomes D3DCULL_NONE). A second flush must send nothing. The engine-side value must read
// back unchanged.
TEST_F(StateCacheTest, DeferredStatesGoOutOnceAtTheFlush) {
    struct Case {
        TvInt32 state;
        intptr_t value;
        D3DRENDERSTATETYPE d3d;
        DWORD expected;
        uint64_t sends; // render-state calls at the flush
    };
    const Case cases[] = {
        {tvRS_SRC_BLEND, 5, D3DRS_SRCBLEND, 5, 0}, // the device already has it
        {tvRS_SRC_BLEND, 2, D3DRS_SRCBLEND, 2, 1},
        {tvRS_DEST_BLEND, 2, D3DRS_DESTBLEND, 2, 1},
        {tvRS_CULL, 1, D3DRS_CULLMODE, D3DCULL_NONE, 1},
        {tvRS_SHADE, 1, D3DRS_SHADEMODE, D3DSHADE_FLAT, 1},
        {tvRS_ALPHA_REF, 128, D3DRS_ALPHAREF, 128, 1},
        {tvRS_STENCIL_FUNC, 3, D3DRS_STENCILFUNC, 3, 1},
        {tvRS_DEPTH_WRITE, 0, D3DRS_ZWRITEENABLE, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        ASSERT_TRUE(TvD3D9SetRenderState(c.state, V(c.value)));
        ASSERT_TRUE(TvD3D9SetRenderState(c.state, V(c.value))); // a repeat changes nothing
        uint64_t before = StateChanges();
        TvD3D9FlushRenderStates();
        EXPECT_EQ(StateChanges() - before, c.sends);
        EXPECT_EQ(DeviceState(device(), c.d3d), c.expected);
        before = StateChanges();
        TvD3D9FlushRenderStates();
        EXPECT_EQ(StateChanges() - before, 0u);
        TvInt32 got = -1;
        ASSERT_TRUE(TvD3D9GetRenderState(c.state, &got));
        EXPECT_EQ(got, c.value);
    }
    // Changing a state and back before the flush sends nothing.
    TvD3D9SetRenderState(tvRS_SRC_BLEND, V(7));
    TvD3D9SetRenderState(tvRS_SRC_BLEND, V(2));
    uint64_t before = StateChanges();
    TvD3D9FlushRenderStates();
    EXPECT_EQ(StateChanges() - before, 0u);
    EXPECT_EQ(Refused(), 0u);
}

TEST_F(StateCacheTest, BadValuesAndCodesAreRefused) {
    // Codes outside the accepted set are refused. After them come out-of-range values for known
    // states and a state that can be neither set nor read.
    const TvInt32 refusedCodes[] = {0, 18, 19, 31, -1};
    for (TvInt32 code : refusedCodes)
        EXPECT_FALSE(TvD3D9SetRenderState(code, V(1))) << code;
    EXPECT_FALSE(TvD3D9SetRenderState(tvRS_SRC_BLEND, V(12)));
    EXPECT_FALSE(TvD3D9SetRenderState(tvRS_CULL, V(4)));
    EXPECT_FALSE(TvD3D9SetRenderState(tvRS_PERSPECTIVE, V(0)));
    TvInt32 out = 0;
    EXPECT_FALSE(TvD3D9GetRenderState(tvRS_PERSPECTIVE, &out));
    // Different U and V addressing: the combined state cannot be read.
    ASSERT_TRUE(TvD3D9SetRenderState(tvRS_ADDRESS_U, V(1)));
    ASSERT_TRUE(TvD3D9SetRenderState(tvRS_ADDRESS_V, V(3)));
    EXPECT_FALSE(TvD3D9GetRenderState(tvRS_ADDRESS, &out));
    EXPECT_EQ(Sampler(device(), D3DSAMP_ADDRESSU), 1u);
    EXPECT_EQ(Sampler(device(), D3DSAMP_ADDRESSV), 3u);
    // Setting the combined state writes both U and V, after which it can be read again.
    ASSERT_TRUE(TvD3D9SetRenderState(tvRS_ADDRESS, V(2)));
    ASSERT_TRUE(TvD3D9GetRenderState(tvRS_ADDRESS, &out));
    EXPECT_EQ(out, 2);
}

TEST_F(StateCacheTest, FilterModesPickSamplerFilters) {
    // Indexed by filter mode 1..6, so row 0 is unused. Column 0 gives both min and mag filters and
    // column 1 the mip filter; mode 3, for example, gives 1 and 1.
    const DWORD expected[7][2] = {{0, 0}, {1, 0}, {2, 0}, {1, 1}, {2, 1}, {1, 2}, {2, 2}};
    for (intptr_t f = 1; f <= 6; ++f) {
        ASSERT_TRUE(TvD3D9SetRenderState(tvRS_FILTER, V(f)));
        EXPECT_EQ(Sampler(device(), D3DSAMP_MINFILTER), expected[f][0]) << f;
        EXPECT_EQ(Sampler(device(), D3DSAMP_MAGFILTER), expected[f][0]) << f;
        EXPECT_EQ(Sampler(device(), D3DSAMP_MIPFILTER), expected[f][1]) << f;
    }
    // The same filter again sends nothing.
    uint64_t before = StateChanges();
    ASSERT_TRUE(TvD3D9SetRenderState(tvRS_FILTER, V(6)));
    EXPECT_EQ(StateChanges() - before, 0u);
}

TEST_F(StateCacheTest, FogNeedsTheCapability) {
    // The engine's caps copy is changed in place and restored at the end.
    D3DCAPS9* caps = TvD3D9GetCaps();
    DWORD saved = caps->RasterCaps;
    // With these two raster-cap bits cleared, the fog state is accepted but the flush leaves fog
    // off on the device. Setting 0x80 back alone is enough to turn it on.
    caps->RasterCaps &= ~DWORD(0x80 | 0x100);
    EXPECT_TRUE(TvD3D9SetRenderState(tvRS_FOG, V(1)));
    TvD3D9FlushRenderStates();
    EXPECT_EQ(DeviceState(device(), D3DRS_FOGENABLE), 0u);
    caps->RasterCaps = saved | 0x80;
    EXPECT_TRUE(TvD3D9SetRenderState(tvRS_FOG, V(1)));
    TvD3D9FlushRenderStates();
    EXPECT_EQ(DeviceState(device(), D3DRS_FOGENABLE), 1u);
    caps->RasterCaps = saved;
}

TEST_F(StateCacheTest, TextureAlphaOnStageZeroDrivesBlending) {
    IDirect3DTexture9* texture = nullptr;
    ASSERT_EQ(
        device()->CreateTexture(4, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &texture, nullptr),
        D3D_OK);
    TvRaster* raster = MakeRaster(4, 4, tvRASTERTYPETEXTURE);
    TvD3D9RasterExt* ext = tvd3d9engine::RasterExt(raster);
    void* savedObject = ext->object;
    TvUInt8 savedAlpha = ext->alpha;
    ext->object = texture;
    // The raster now wraps the test's texture and reports alpha. Together with vertex alpha off,
    // binding it to stage 0 must turn on blending and alpha testing at the flush.
    ext->alpha = 1;

    ASSERT_TRUE(TvD3D9SetRenderState(tvRS_VERTEX_ALPHA, V(0)));
    ASSERT_TRUE(TvD3D9SetRenderState(tvRS_TEXTURE, raster));
    TvD3D9FlushRenderStates();
    EXPECT_EQ(DeviceState(device(), D3DRS_ALPHABLENDENABLE), 1u);
    EXPECT_EQ(DeviceState(device(), D3DRS_ALPHATESTENABLE), 1u); // GREATER is not ALWAYS
    TvRaster* got = nullptr;
    ASSERT_TRUE(TvD3D9GetRenderState(tvRS_TEXTURE, &got));
    EXPECT_EQ(got, raster);

    uint64_t before = StateChanges();
    ASSERT_TRUE(TvD3D9SetRenderState(tvRS_TEXTURE, raster)); // bound already
    EXPECT_EQ(StateChanges() - before, 0u);

    // Unbinding the texture turns both blending and alpha testing off again.
    ASSERT_TRUE(TvD3D9SetRenderState(tvRS_TEXTURE, nullptr));
    TvD3D9FlushRenderStates();
    EXPECT_EQ(DeviceState(device(), D3DRS_ALPHABLENDENABLE), 0u);
    EXPECT_EQ(DeviceState(device(), D3DRS_ALPHATESTENABLE), 0u);

    // A texture's sampling word sets addressing and filtering of its stage.
    TvTexture tex{};
    tex.raster = raster;
    // The low byte 4 sets the filter, bits 8 up set U addressing to 3, and bits 12 up set V
    // addressing to 1. Filter 4 matches row 4 of the table above: linear min, point mip.
    tex.sampling = 4 | (3u << 8) | (1u << 12);
    TvD3D9SetTexture(&tex, 0);
    EXPECT_EQ(Sampler(device(), D3DSAMP_ADDRESSU), 3u);
    EXPECT_EQ(Sampler(device(), D3DSAMP_ADDRESSV), 1u);
    EXPECT_EQ(Sampler(device(), D3DSAMP_MINFILTER), DWORD(D3DTEXF_LINEAR));
    EXPECT_EQ(Sampler(device(), D3DSAMP_MIPFILTER), DWORD(D3DTEXF_POINT));
    TvD3D9SetTexture(nullptr, 0);
    // The raster's own object and alpha are restored before the release, so the count can reach 0.
    ext->object = savedObject;
    ext->alpha = savedAlpha;
    EXPECT_EQ(texture->Release(), 0u);
}

TEST_F(StateCacheTest, SurfacePropertiesBuildTheMaterial) {
    // Ambient light is 0.5 on each channel.
    TvD3D9SetAmbientColour(0.5f, 0.5f, 0.5f);
    const TvReal k[3] = {0.4f, 0.0f, 0.8f}; // ambient, specular, diffuse
    struct Case {
        TvRGBA colour;
        TvUInt32 flags;
        D3DCOLORVALUE diffuse, ambient, emissive;
        DWORD ambientState, colourVertex;
    };
    // 0.4 ambient coefficient times 0.5 light times 51/255 = 0.04 for red. Green (102) and blue
    // (255) are 2 and 5 times that.
    const TvReal r = 0.4f * 0.5f * 51 / 255.0f; // ambient coefficient, light, red 51
    // Case 1: diffuse 0.8 and ambient 0.4*0.5 = 0.2. Case 2, flag 0x40: diffuse becomes the colour
    // times 0.8, e.g. 51/255*0.8 = 0.16, with the colour's alpha. Case 3 adds 0x08: the ambient
    // term moves to emissive, and D3DRS_AMBIENT takes the colour packed as ARGB, 0x7f3366ff, with
    // COLORVERTEX on.
    const Case cases[] = {
        // No modulation: a grey diffuse and the scaled ambient light.
        {{255, 255, 255, 255},
         0,
         {0.8f, 0.8f, 0.8f, 1},
         {0.2f, 0.2f, 0.2f, 1},
         {0, 0, 0, 0},
         0xffffffffu,
         0},
        // Modulated by a colour, no vertex colours: the colour lights the ambient term.
        {{51, 102, 255, 127},
         0x40,
         {0.16f, 0.32f, 0.8f, 127 / 255.0f},
         {r, 2 * r, 5 * r, 1},
         {0, 0, 0, 0},
         0xffffffffu,
         0},
        // With vertex colours: the ambient colour moves to the emissive term.
        {{51, 102, 255, 127},
         0x48,
         {0.16f, 0.32f, 0.8f, 127 / 255.0f},
         {0, 0, 0, 0},
         {r, 2 * r, 5 * r, 1},
         0x7f3366ffu,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        ASSERT_TRUE(TvD3D9SetSurfaceProperties(k, &c.colour, c.flags));
        TvD3D9FlushRenderStates();
        D3DMATERIAL9 m{};
        device()->GetMaterial(&m);
        // Each D3DCOLORVALUE holds r, g, b, a as consecutive floats, so indexing from &r walks all
        // four channels.
        const float* got[3] = {&m.Diffuse.r, &m.Ambient.r, &m.Emissive.r};
        const D3DCOLORVALUE* want[3] = {&c.diffuse, &c.ambient, &c.emissive};
        for (int i = 0; i < 3; ++i)
            for (int ch = 0; ch < 4; ++ch)
                EXPECT_NEAR(got[i][ch], (&want[i]->r)[ch], 1e-5) << i << " " << ch;
        EXPECT_EQ(DeviceState(device(), D3DRS_AMBIENT), c.ambientState);
        EXPECT_EQ(DeviceState(device(), D3DRS_COLORVERTEX), c.colourVertex);
    }
    // The same inputs again send nothing.
    uint64_t before = StateChanges();
    // No flush is needed here: identical inputs must not reach the device at all.
    ASSERT_TRUE(TvD3D9SetSurfaceProperties(k, &cases[2].colour, cases[2].flags));
    EXPECT_EQ(StateChanges() - before, 0u);
    // Puts the ambient colour back to black.
    TvD3D9SetAmbientColour(0, 0, 0);
}

// ---- Object caches
// -------------------------------------------------------------------------------

TEST_F(StateCacheTest, EachObjectCacheSendsOnChangeOnly) {
    IDirect3DVertexBuffer9* vb[2] = {};
    IDirect3DIndexBuffer9* ib[2] = {};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(device()->CreateVertexBuffer(256, 0, 0, D3DPOOL_MANAGED, &vb[i], nullptr),
                  D3D_OK);
        ASSERT_EQ(
            device()->CreateIndexBuffer(64, 0, D3DFMT_INDEX16, D3DPOOL_MANAGED, &ib[i], nullptr),
            D3D_OK);
    }
    IDirect3DSurface9* target = nullptr;
    ASSERT_EQ(device()->CreateRenderTarget(16, 16, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, 0, FALSE,
                                           &target, nullptr),
              D3D_OK);
    // b differs from a only in _41, so the transform setter sees one changed element.
    D3DMATRIX a = {{{2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 1, 2, 3, 1}}};
    D3DMATRIX b = a;
    b._41 = 5;
    struct Setter {
        const char* name;
        std::function<TvBool(int)> set; // value 0 or 1
    };
    // Each setter takes 0 or 1. The stride entry keeps the same buffer on stream 1 and changes
    // only the stride from 16 to 32, so stride alone must count as a change.
    const Setter setters[] = {
        {"stream", [&](int i) { return TvD3D9SetStreamSource(0, vb[i], 0, 16); }},
        {"stride", [&](int i) { return TvD3D9SetStreamSource(1, vb[0], 0, 16 + 16 * i); }},
        {"indices", [&](int i) { return TvD3D9SetIndices(ib[i]); }},
        {"transform", [&](int i) { return TvD3D9SetTransform(D3DTS_VIEW, i ? &b : &a); }},
        {"fvf", [&](int i) { return TvD3D9SetFVF(i ? D3DFVF_XYZ : D3DFVF_XYZRHW); }},
        {"depth",
         [&](int i) { return TvD3D9SetDepthSurface(i ? nullptr : TvD3D9GetDepthSurface()); }},
        {"target",
         [&](int i) { return TvD3D9SetRenderTarget(0, i ? target : TvD3D9GetBackBuffer()); }},
    };
    for (const Setter& s : setters) {
        SCOPED_TRACE(s.name);
        // The first set(0) only establishes the cached value, so it is not counted. Then a repeat
        // of 0 sends nothing, a switch to 1 sends one, and a repeat of 1 sends nothing more.
        ASSERT_TRUE(s.set(0));
        uint64_t before = StateChanges();
        ASSERT_TRUE(s.set(0));
        EXPECT_EQ(StateChanges() - before, 0u);
        ASSERT_TRUE(s.set(1));
        EXPECT_EQ(StateChanges() - before, 1u);
        ASSERT_TRUE(s.set(1));
        EXPECT_EQ(StateChanges() - before, 1u);
    }
    // The back buffer, streams and indices are rebound or cleared before the releases, so each
    // Release can return 0.
    TvD3D9SetRenderTarget(0, TvD3D9GetBackBuffer());
    EXPECT_EQ(target->Release(), 0u);
    TvD3D9SetStreamSource(0, nullptr, 0, 0);
    TvD3D9SetStreamSource(1, nullptr, 0, 0);
    TvD3D9SetIndices(nullptr);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(vb[i]->Release(), 0u);
        EXPECT_EQ(ib[i]->Release(), 0u);
    }
    EXPECT_EQ(Refused(), 0u);
}

TEST_F(StateCacheTest, WorldMatrixAndIdentity) {
    TvMatrix m;
    TvMatrixSetIdentity(&m);
    m.pos = {1, 2, 3};
    m.flags = 0;
    uint64_t before = StateChanges();
    // The second identical set is absorbed by the cache, leaving one change.
    ASSERT_TRUE(TvD3D9SetWorldMatrix(&m));
    ASSERT_TRUE(TvD3D9SetWorldMatrix(&m));
    EXPECT_EQ(StateChanges() - before, 1u);
    D3DMATRIX got{};
    device()->GetTransform(D3DTS_WORLD, &got);
    // The translation lands in the fourth row, _41 to _43.
    EXPECT_EQ(got._41, 1.0f);
    EXPECT_EQ(got._43, 3.0f);
    EXPECT_EQ(got._44, 1.0f);
    TvMatrix identity;
    TvMatrixSetIdentity(&identity);
    // Identity sends one change, nullptr counts as identity and sends none, and identity again
    // sends none. That gives 2 since `before`.
    ASSERT_TRUE(TvD3D9SetWorldMatrix(&identity));
    ASSERT_TRUE(TvD3D9SetWorldMatrix(nullptr));
    ASSERT_TRUE(TvD3D9SetWorldMatrix(&identity));
    EXPECT_EQ(StateChanges() - before, 2u);
    device()->GetTransform(D3DTS_WORLD, &got);
    EXPECT_EQ(got._41, 0.0f);
}

TEST_F(StateCacheTest, LightsCompareWhatMatters) {
    D3DLIGHT9 light{};
    light.Type = D3DLIGHT_POINT;
    light.Diffuse = {1, 0.5f, 0.25f, 1};
    light.Position = {1, 2, 3};
    light.Range = 10;
    light.Attenuation0 = 1;
    uint64_t before = StateChanges();
    ASSERT_TRUE(TvD3D9SetLight(3, &light));
    // Specular is outside the comparison, so this set sends nothing. Range is compared, so 11
    // sends one.
    light.Specular = {1, 1, 1, 1}; // not compared
    ASSERT_TRUE(TvD3D9SetLight(3, &light));
    EXPECT_EQ(StateChanges() - before, 1u);
    light.Range = 11;
    ASSERT_TRUE(TvD3D9SetLight(3, &light));
    EXPECT_EQ(StateChanges() - before, 2u);
    // Enabling twice sends once. Index 9 is beyond the light array and sends nothing, giving 3 in
    // total.
    ASSERT_TRUE(TvD3D9EnableLight(3, 1));
    ASSERT_TRUE(TvD3D9EnableLight(3, 1));
    ASSERT_TRUE(TvD3D9EnableLight(9, 1)); // beyond the array: ignored
    EXPECT_EQ(StateChanges() - before, 3u);
}

TEST_F(StateCacheTest, DeclarationsAreSharedAndRecreated) {
    const D3DVERTEXELEMENT9 elements[] = {{0, 0, D3DDECLTYPE_FLOAT3, 0, D3DDECLUSAGE_POSITION, 0},
                                          {0, 12, D3DDECLTYPE_D3DCOLOR, 0, D3DDECLUSAGE_COLOR, 0},
                                          D3DDECL_END()};
    D3DVERTEXELEMENT9 copy[3];
    std::memcpy(copy, elements, sizeof copy);
    IDirect3DVertexDeclaration9 *a = nullptr, *b = nullptr, *c = nullptr;
    // Element-wise equal arrays at different addresses yield the same declaration object.
    ASSERT_TRUE(TvD3D9FindVertexDeclaration(elements, &a));
    ASSERT_TRUE(TvD3D9FindVertexDeclaration(copy, &b));
    EXPECT_EQ(a, b);
    uint64_t before = StateChanges();
    ASSERT_TRUE(TvD3D9SetVertexDeclaration(a));
    ASSERT_TRUE(TvD3D9SetVertexDeclaration(b));
    EXPECT_EQ(StateChanges() - before, 1u);
    TvD3D9ReleaseVertexDeclaration(a);
    // Two Find calls need two releases before the declaration is destroyed.
    TvD3D9ReleaseVertexDeclaration(b); // destroyed (the device may keep it while bound)
    ASSERT_TRUE(TvD3D9FindVertexDeclaration(elements, &c));
    ASSERT_NE(c, nullptr);
    // The re-created declaration is sent even if it reuses the address.
    before = StateChanges();
    // The cache is cleared when the declaration is destroyed, so this set reaches the device even
    // if `c` has the old address.
    ASSERT_TRUE(TvD3D9SetVertexDeclaration(c));
    EXPECT_EQ(StateChanges() - before, 1u);
    TvD3D9SetVertexDeclaration(nullptr);
    TvD3D9ReleaseVertexDeclaration(c);
    EXPECT_EQ(Refused(), 0u);
}

} // namespace
