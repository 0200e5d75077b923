// Texture formats, mip levels, address modes, cube faces and the stage
// operations, each checked on the pixels a textured quad produces.
#include "tests/support/device_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

namespace {

// Expands an n-bit channel value to 0..255 as v * 255 / (2^bits - 1), rounded to nearest. For
// example, Scale(16, 5) = 4080 / 31 ≈ 131.6, which gives 132, and Scale(8, 4) = 2040 / 15 = 136.
int Scale(unsigned v, unsigned bits) {
    return (int)std::lround(v * 255.0 / ((1u << bits) - 1));
}

// Fixture in which every test starts with a created device, depth testing off, and stage 0 passing
// the texture's colour and alpha through unchanged. A drawn pixel then shows the sampled texel,
// whatever the vertex colour is.
class TextureTest : public DeviceTest {
  protected:
    // A fatal ASSERT here only returns from SetUp, but gtest then skips the test body, so no test
    // runs against a device that is half set up.
    void SetUp() override {
        DeviceTest::SetUp();
        CreateDevice();
        ASSERT_EQ(device->SetRenderState(D3DRS_ZENABLE, FALSE), D3D_OK);
        for (auto [state, value] : {std::pair{D3DTSS_COLOROP, (DWORD)D3DTOP_SELECTARG1},
                                    std::pair{D3DTSS_COLORARG1, (DWORD)D3DTA_TEXTURE},
                                    std::pair{D3DTSS_ALPHAOP, (DWORD)D3DTOP_SELECTARG1},
                                    std::pair{D3DTSS_ALPHAARG1, (DWORD)D3DTA_TEXTURE}})
            ASSERT_EQ(device->SetTextureStageState(0, state, value), D3D_OK);
    }

    // Levels of 0 request the full mip chain, as the mip test relies on. EXPECT_EQ does not stop
    // the test on failure, so every caller checks the returned pointer with ASSERT_NE.
    IDirect3DTexture9* Make(UINT w, UINT h, UINT levels, D3DFORMAT format) {
        IDirect3DTexture9* t = nullptr;
        EXPECT_EQ(device->CreateTexture(w, h, levels, 0, format, D3DPOOL_MANAGED, &t, nullptr),
                  D3D_OK);
        return t;
    }

    // Fills a level row by row; texel(x, y, dst) writes one texel.
    void Fill(IDirect3DTexture9* t, UINT level, UINT rows,
              const std::function<void(UINT, BYTE*)>& row) {
        // The callback receives the row index and a pointer to that row's first byte. Rows are
        // stepped by lr.Pitch, not width times bytes per texel, because the locked pitch may be
        // wider. For block-compressed formats one row is a row of 4x4 blocks, so a 4x4 DXT level
        // is filled with rows = 1.
        D3DLOCKED_RECT lr;
        ASSERT_EQ(t->LockRect(level, &lr, nullptr, 0), D3D_OK);
        for (UINT y = 0; y < rows; ++y)
            row(y, static_cast<BYTE*>(lr.pBits) + y * lr.Pitch);
        ASSERT_EQ(t->UnlockRect(level), D3D_OK);
    }
};

} // namespace

// Each case fills a 4x4 texture with one layout, draws it onto 4x4 pixels and checks the top-left
// 2x2 pixels against the four expected colours, in RGBA order.
TEST_F(TextureTest, EachFormatSamplesItsTexels) {
    struct Case {
        D3DFORMAT format;
        UINT bytes;             // per texel; 0 for a compressed 4x4 block
        std::vector<BYTE> data; // uncompressed: 4 texels, (0,0) (1,0) (0,1) (1,1); else one block
        Rgba expected[4];
    };
    // Splits a DWORD into its little-endian bytes. dw(0x80FF0000) gives 00 00 FF 80, which is the
    // in-memory order of an A8R8G8B8 texel.
    auto dw = [](DWORD v) {
        return std::vector<BYTE>{(BYTE)v, (BYTE)(v >> 8), (BYTE)(v >> 16), (BYTE)(v >> 24)};
    };
    auto cat = [](std::initializer_list<std::vector<BYTE>> parts) {
        std::vector<BYTE> out;
        for (auto& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // Writes each value as two bytes, low byte first, so 0xF800 becomes 00 F8.
    auto w16 = [](std::initializer_list<unsigned> v) {
        std::vector<BYTE> out;
        for (unsigned x : v) {
            out.push_back((BYTE)x);
            out.push_back((BYTE)(x >> 8));
        }
        return out;
    };
    // A colour block: red (0xF800) and blue (0x001F) endpoints, indices
    // 0, 1 in the first row and 2, 3 in the second (two-thirds mixes).
    std::vector<BYTE> colorBlock = {0x00, 0xF8, 0x1F, 0x00, 0x04, 0x0E, 0x00, 0x00};
    // The mixes are the thirds of 255 (170 and 85) that the colour block's comment describes.
    Rgba red = {255, 0, 0, 255}, blue = {0, 0, 255, 255}, mix1 = {170, 0, 85, 255},
         mix2 = {85, 0, 170, 255};
    // c is taken by value, so only the copy gets the new alpha.
    auto withAlpha = [](Rgba c, int a) {
        c[3] = a;
        return c;
    };
    // Worked decodes: in X8R8G8B8 the 0x12 in 0x1200FF00 is ignored and alpha reads 255. In
    // A1R5G5B5, 0xFC00 has its alpha bit set and red 0x1F, which gives 255. In A4R4G4B4, 0xF800 is
    // alpha F (255) and red 8, which gives Scale(8, 4) = 136. In A8L8, 0x4080 is alpha 0x40 and
    // luminance 0x80.
    std::vector<Case> cases = {
        {D3DFMT_A8R8G8B8,
         4,
         cat({dw(0x80FF0000), dw(0xFF00FF00), dw(0x400000FF), dw(0x00123456)}),
         {{255, 0, 0, 128}, {0, 255, 0, 255}, {0, 0, 255, 64}, {0x12, 0x34, 0x56, 0}}},
        {D3DFMT_X8R8G8B8,
         4,
         cat({dw(0x00FF0000), dw(0x1200FF00), dw(0x000000FF), dw(0x00123456)}),
         {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {0x12, 0x34, 0x56, 255}}},
        {D3DFMT_R5G6B5,
         2,
         w16({0xF800, 0x07E0, 0x001F, 0x8410}),
         {{255, 0, 0, 255},
          {0, 255, 0, 255},
          {0, 0, 255, 255},
          {Scale(16, 5), Scale(32, 6), Scale(16, 5), 255}}},
        {D3DFMT_X1R5G5B5,
         2,
         w16({0x7C00, 0x03E0, 0x001F, 0x4210}),
         {{255, 0, 0, 255},
          {0, 255, 0, 255},
          {0, 0, 255, 255},
          {Scale(16, 5), Scale(16, 5), Scale(16, 5), 255}}},
        {D3DFMT_A1R5G5B5,
         2,
         w16({0xFC00, 0x03E0, 0x801F, 0x4210}),
         {{255, 0, 0, 255},
          {0, 255, 0, 0},
          {0, 0, 255, 255},
          {Scale(16, 5), Scale(16, 5), Scale(16, 5), 0}}},
        {D3DFMT_A4R4G4B4,
         2,
         w16({0xF800, 0x0F0F, 0x80F0, 0x1234}),
         {{Scale(8, 4), 0, 0, 255},
          {255, 0, 255, 0},
          {0, 255, 0, Scale(8, 4)},
          {Scale(2, 4), Scale(3, 4), Scale(4, 4), Scale(1, 4)}}},
        {D3DFMT_L8,
         1,
         {0x00, 0x80, 0xFF, 0x40},
         {{0, 0, 0, 255}, {128, 128, 128, 255}, {255, 255, 255, 255}, {64, 64, 64, 255}}},
        {D3DFMT_A8L8,
         2,
         w16({0x4080, 0xFF00, 0x00FF, 0x8020}),
         {{128, 128, 128, 64}, {0, 0, 0, 255}, {255, 255, 255, 0}, {32, 32, 32, 128}}},
        {D3DFMT_DXT1, 0, colorBlock, {red, blue, mix1, mix2}},
        // Explicit 4-bit alpha: 0xF, 0x8 in the first row, 0x0, 0x4 in the second.
        {D3DFMT_DXT3,
         0,
         cat({{0x8F, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00}, colorBlock}),
         {red, withAlpha(blue, Scale(8, 4)), withAlpha(mix1, 0), withAlpha(mix2, Scale(4, 4))}},
        // Interpolated alpha 255 / 0 with codes 0, 1 / 1, 0.
        {D3DFMT_DXT5,
         0,
         cat({{0xFF, 0x00, 0x08, 0x10, 0x00, 0x00, 0x00, 0x00}, colorBlock}),
         {red, withAlpha(blue, 0), withAlpha(mix1, 0), mix2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << (DWORD)c.format);
        // Confirms the format is supported as a texture with an X8R8G8B8 adapter format before
        // creating it. The failure then names an unsupported format rather than a failed
        // CreateTexture.
        ASSERT_EQ(d3d->CheckDeviceFormat(0, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, 0, D3DRTYPE_TEXTURE,
                                         c.format),
                  D3D_OK);
        IDirect3DTexture9* t = Make(4, 4, 1, c.format);
        ASSERT_NE(t, nullptr);
        // Uncompressed data is tiled across the 4x4 texture by the index (y % 2) * 2 + x % 2. For
        // example, x = 3, y = 2 gives index 1, the (1,0) texel. Compressed data is a single block
        // covering the whole texture.
        if (c.bytes) {
            Fill(t, 0, 4, [&](UINT y, BYTE* row) {
                for (UINT x = 0; x < 4; ++x)
                    std::memcpy(row + x * c.bytes, c.data.data() + ((y % 2) * 2 + x % 2) * c.bytes,
                                c.bytes);
            });
        } else {
            Fill(t, 0, 1, [&](UINT, BYTE* row) { std::memcpy(row, c.data.data(), c.data.size()); });
        }
        ASSERT_EQ(device->SetTexture(0, t), D3D_OK);
        // Clearing to opaque black before every draw stops one format's pixels from surviving into
        // the next case.
        ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0), D3D_OK);
        DrawRect(0, 0, 4, 4, 0xFFFFFFFF);
        Read();
        // Compressed cases allow 2 steps instead of 1 because their expected two-thirds mixes are
        // rounded values (170, 85).
        int tolerance = c.bytes ? 1 : 2;
        EXPECT_RGBA_NEAR(Pixel(0, 0), c.expected[0], tolerance);
        EXPECT_RGBA_NEAR(Pixel(1, 0), c.expected[1], tolerance);
        EXPECT_RGBA_NEAR(Pixel(0, 1), c.expected[2], tolerance);
        EXPECT_RGBA_NEAR(Pixel(1, 1), c.expected[3], tolerance);
        // The texture is unbound before Release, so the count of 0 shows the device holds no
        // reference that outlives SetTexture(0, nullptr).
        ASSERT_EQ(device->SetTexture(0, nullptr), D3D_OK);
        EXPECT_EQ(t->Release(), 0u);
    }
}

// A full chain has 1 + floor(log2(max side)) levels; each level is its own
// image, and point mip filtering picks the level matching the footprint.
TEST_F(TextureTest, MipLevelsAreSeparateImages) {
    IDirect3DTexture9* t = Make(4, 4, 0, D3DFMT_X8R8G8B8);
    ASSERT_NE(t, nullptr);
    // 4x4 with a full chain gives levels of width 4, 2 and 1.
    ASSERT_EQ(t->GetLevelCount(), 3u);
    const DWORD colors[3] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF};
    for (UINT l = 0; l < 3; ++l) {
        D3DSURFACE_DESC desc;
        ASSERT_EQ(t->GetLevelDesc(l, &desc), D3D_OK);
        EXPECT_EQ(desc.Width, 4u >> l);
        // The height is taken from each level's description, so each level is filled only over its
        // own rows.
        Fill(t, l, desc.Height, [&](UINT, BYTE* row) {
            for (UINT x = 0; x < desc.Width; ++x)
                std::memcpy(row + 4 * x, &colors[l], 4);
        });
    }
    D3DLOCKED_RECT lr;
    // Level 3 does not exist in a three-level chain, so locking it is refused.
    EXPECT_EQ(t->LockRect(3, &lr, nullptr, 0), D3DERR_INVALIDCALL);
    ASSERT_EQ(device->SetTexture(0, t), D3D_OK);
    ASSERT_EQ(device->SetSamplerState(0, D3DSAMP_MIPFILTER, D3DTEXF_POINT), D3D_OK);
    ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0), D3D_OK);
    // Each rectangle maps the whole texture, onto 4x4, 2x2 and 1x1 pixels. The texel-to-pixel
    // ratios of 1, 2 and 4 then select levels 0, 1 and 2, which are red, green and blue.
    DrawRect(0, 0, 4, 4, 0xFFFFFFFF);
    DrawRect(8, 0, 10, 2, 0xFFFFFFFF);
    DrawRect(12, 0, 13, 1, 0xFFFFFFFF);
    Read();
    EXPECT_RGBA_NEAR(Pixel(1, 1), (Rgba{255, 0, 0, 255}), 0);
    EXPECT_RGBA_NEAR(Pixel(8, 0), (Rgba{0, 255, 0, 255}), 0);
    EXPECT_RGBA_NEAR(Pixel(12, 0), (Rgba{0, 0, 255, 255}), 0);
    ASSERT_EQ(device->SetTexture(0, nullptr), D3D_OK);
    EXPECT_EQ(t->Release(), 0u);

    // Automatic mipmaps report one level.
    IDirect3DTexture9* a = nullptr;
    // With D3DUSAGE_AUTOGENMIPMAP, levels of 0 still leave only the top level visible through
    // GetLevelCount.
    ASSERT_EQ(device->CreateTexture(8, 8, 0, D3DUSAGE_AUTOGENMIPMAP, D3DFMT_A8R8G8B8,
                                    D3DPOOL_MANAGED, &a, nullptr),
              D3D_OK);
    EXPECT_EQ(a->GetLevelCount(), 1u);
    a->Release();
}

TEST_F(TextureTest, AddressModes) {
    // Two texels, black and white, drawn across four pixels with u from 0 to 2.
    IDirect3DTexture9* t = Make(2, 1, 1, D3DFMT_X8R8G8B8);
    ASSERT_NE(t, nullptr);
    Fill(t, 0, 1, [](UINT, BYTE* row) {
        DWORD texels[2] = {0xFF000000, 0xFFFFFFFF};
        std::memcpy(row, texels, 8);
    });
    ASSERT_EQ(device->SetTexture(0, t), D3D_OK);
    // The border colour is red, so it can be told apart from both texels.
    ASSERT_EQ(device->SetSamplerState(0, D3DSAMP_BORDERCOLOR, 0xFFFF0000), D3D_OK);
    struct Case {
        DWORD mode;
        // The expected red channel at pixels 0 to 3.
        int red[4];
    } cases[] = {{D3DTADDRESS_WRAP, {0, 255, 0, 255}},
                 {D3DTADDRESS_MIRROR, {0, 255, 255, 0}},
                 {D3DTADDRESS_CLAMP, {0, 255, 255, 255}},
                 {D3DTADDRESS_BORDER, {0, 255, 255, 255}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "address mode " << c.mode);
        ASSERT_EQ(device->SetSamplerState(0, D3DSAMP_ADDRESSU, c.mode), D3D_OK);
        // The quad spans x from -0.5 to 3.5 with u from 0 to 2, so pixel centres 0 to 3 sample u =
        // 0.25, 0.75, 1.25 and 1.75. Under wrap these read texels 0, 1, 0, 1 (black, white, black,
        // white). Under mirror the last two fold back to 0.75 and 0.25 (white, black). Clamp
        // repeats the white edge texel.
        TlVertex v[4] = {{-0.5f, -0.5f, 0.5f, 1, 0xFFFFFFFF, 0, 0},
                         {3.5f, -0.5f, 0.5f, 1, 0xFFFFFFFF, 2, 0},
                         {-0.5f, 0.5f, 0.5f, 1, 0xFFFFFFFF, 0, 1},
                         {3.5f, 0.5f, 0.5f, 1, 0xFFFFFFFF, 2, 1}};
        DrawTl(v, 4);
        Read();
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(Pixel(x, 0)[0], c.red[x]) << "pixel " << x;
        // Red is 255 for both the white edge texel and the red border, so only green (0) shows
        // that the border colour was used.
        if (c.mode == D3DTADDRESS_BORDER) {
            EXPECT_EQ(Pixel(2, 0)[1], 0); // the border colour, not the edge texel
            EXPECT_EQ(Pixel(3, 0)[1], 0);
        }
    }
    ASSERT_EQ(device->SetTexture(0, nullptr), D3D_OK);
    t->Release();
}

TEST_F(TextureTest, CubeFacesFollowTheDirection) {
    IDirect3DCubeTexture9* cube = nullptr;
    ASSERT_EQ(device->CreateCubeTexture(1, 1, 0, D3DFMT_X8R8G8B8, D3DPOOL_MANAGED, &cube, nullptr),
              D3D_OK);
    const DWORD colors[6] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF,
                             0xFFFFFF00, 0xFF00FFFF, 0xFFFF00FF};
    for (int f = 0; f < 6; ++f) {
        IDirect3DSurface9* s = nullptr;
        ASSERT_EQ(cube->GetCubeMapSurface((D3DCUBEMAP_FACES)f, 0, &s), D3D_OK);
        D3DLOCKED_RECT lr;
        ASSERT_EQ(s->LockRect(&lr, nullptr, 0), D3D_OK);
        std::memcpy(lr.pBits, &colors[f], 4);
        ASSERT_EQ(s->UnlockRect(), D3D_OK);
        s->Release();
    }
    ASSERT_EQ(device->SetTexture(0, cube), D3D_OK);
    struct V {
        float x, y, z, rhw;
        float s, t, r;
    };
    const float dirs[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    // D3DFVF_TEXCOORDSIZE3(0) makes texture set 0 three floats, the lookup direction stored in V's
    // s, t and r.
    ASSERT_EQ(device->SetFVF(D3DFVF_XYZRHW | D3DFVF_TEX1 | D3DFVF_TEXCOORDSIZE3(0)), D3D_OK);
    ASSERT_EQ(device->BeginScene(), D3D_OK);
    // Face f is a one-pixel quad centred on x = 2f. The samples at pixels 0, 2, ..., 10 are
    // therefore each covered by exactly one face's quad.
    for (int f = 0; f < 6; ++f) {
        float x = 2.0f * f;
        V v[4];
        float corners[4][2] = {
            {x - 0.5f, -0.5f}, {x + 0.5f, -0.5f}, {x - 0.5f, 0.5f}, {x + 0.5f, 0.5f}};
        for (int i = 0; i < 4; ++i)
            v[i] = {corners[i][0], corners[i][1], 0.5f, 1, dirs[f][0], dirs[f][1], dirs[f][2]};
        ASSERT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, v, sizeof(V)), D3D_OK);
    }
    ASSERT_EQ(device->EndScene(), D3D_OK);
    Read();
    for (int f = 0; f < 6; ++f) {
        Rgba e = {(int)((colors[f] >> 16) & 0xff), (int)((colors[f] >> 8) & 0xff),
                  (int)(colors[f] & 0xff), 255};
        SCOPED_TRACE(testing::Message() << "face " << f);
        EXPECT_RGBA_NEAR(Pixel(2 * f, 0), e, 0);
    }
    ASSERT_EQ(device->SetTexture(0, nullptr), D3D_OK);
    EXPECT_EQ(cube->Release(), 0u);
}

// Stage operations on texture T, diffuse D and texture factor F, against
// the documented formulas (results clamped to [0, 1] at every stage).
TEST_F(TextureTest, StageOperations) {
    // Channels are in RGBA order, with index 3 as alpha.
    const double T[4] = {0.8, 0.4, 0.2, 0.6}, D[4] = {0.5, 0.25, 1.0, 0.5},
                 F[4] = {0.2, 0.6, 0.4, 0.8};
    // Converts 0..1 channels to rounded bytes packed as ARGB. T becomes A = 153, R = 204, G = 102,
    // B = 51.
    auto toColor = [](const double c[4]) {
        auto b = [](double v) { return (DWORD)std::lround(v * 255); };
        return D3DCOLOR_ARGB(b(c[3]), b(c[0]), b(c[1]), b(c[2]));
    };
    // A 1x1 texture makes every sample equal T, whatever the filter or coordinates.
    IDirect3DTexture9* t = Make(1, 1, 1, D3DFMT_A8R8G8B8);
    ASSERT_NE(t, nullptr);
    D3DCOLOR tc = toColor(T);
    Fill(t, 0, 1, [&](UINT, BYTE* row) { std::memcpy(row, &tc, 4); });
    ASSERT_EQ(device->SetTexture(0, t), D3D_OK);
    ASSERT_EQ(device->SetRenderState(D3DRS_TEXTUREFACTOR, toColor(F)), D3D_OK);
    using Fn = std::function<double(int)>; // expected channel value
    auto clamp = [](double v) { return std::clamp(v, 0.0, 1.0); };
    struct Case {
        const char* name;
        // arg0 is used only by the three-argument operations (lerp, multiply add). A value of 0 in
        // arg2 or arg0 is replaced by D3DTA_CURRENT in the loop below.
        DWORD op, arg1, arg2, arg0;
        DWORD stage1Op, stage1Arg1, stage1Arg2; // stage 1 colour and alpha, 0 = disabled
        Fn expected;
    } cases[] = {
        {"modulate", D3DTOP_MODULATE, D3DTA_TEXTURE, D3DTA_DIFFUSE, 0, 0, 0, 0,
         [&](int c) { return T[c] * D[c]; }},
        {"select arg2", D3DTOP_SELECTARG2, D3DTA_TEXTURE, D3DTA_TFACTOR, 0, 0, 0, 0,
         [&](int c) { return F[c]; }},
        {"modulate 2x", D3DTOP_MODULATE2X, D3DTA_TEXTURE, D3DTA_DIFFUSE, 0, 0, 0, 0,
         [&](int c) { return clamp(2 * T[c] * D[c]); }},
        {"add", D3DTOP_ADD, D3DTA_TEXTURE, D3DTA_DIFFUSE, 0, 0, 0, 0,
         [&](int c) { return clamp(T[c] + D[c]); }},
        {"add signed", D3DTOP_ADDSIGNED, D3DTA_TEXTURE, D3DTA_DIFFUSE, 0, 0, 0, 0,
         [&](int c) { return clamp(T[c] + D[c] - 0.5); }},
        {"subtract", D3DTOP_SUBTRACT, D3DTA_TEXTURE, D3DTA_DIFFUSE, 0, 0, 0, 0,
         [&](int c) { return clamp(T[c] - D[c]); }},
        {"blend texture alpha", D3DTOP_BLENDTEXTUREALPHA, D3DTA_TFACTOR, D3DTA_DIFFUSE, 0, 0, 0, 0,
         [&](int c) { return F[c] * T[3] + D[c] * (1 - T[3]); }},
        {"complement", D3DTOP_SELECTARG1, D3DTA_TEXTURE | D3DTA_COMPLEMENT, 0, 0, 0, 0, 0,
         [&](int c) { return 1 - T[c]; }},
        {"alpha replicate", D3DTOP_MODULATE, D3DTA_TEXTURE | D3DTA_ALPHAREPLICATE, D3DTA_DIFFUSE, 0,
         0, 0, 0, [&](int c) { return c == 3 ? T[3] * D[3] : T[3] * D[c]; }},
        {"lerp", D3DTOP_LERP, D3DTA_TEXTURE, D3DTA_DIFFUSE, D3DTA_TFACTOR, 0, 0, 0,
         [&](int c) { return F[c] * T[c] + (1 - F[c]) * D[c]; }},
        {"multiply add", D3DTOP_MULTIPLYADD, D3DTA_TEXTURE, D3DTA_DIFFUSE, D3DTA_TFACTOR, 0, 0, 0,
         [&](int c) { return clamp(F[c] + T[c] * D[c]); }},
        {"dot3", D3DTOP_DOTPRODUCT3, D3DTA_TEXTURE, D3DTA_DIFFUSE, 0, 0, 0, 0,
         [&](int) {
             // For the values here this is 4 * (0.3 * 0 + (-0.1) * (-0.25) + (-0.3) * 0.5) = 4 *
             // -0.125 = -0.5, which clamps to 0. The lambda ignores c, so all four channels, alpha
             // included, are expected to be 0.
             return clamp(4 * ((T[0] - .5) * (D[0] - .5) + (T[1] - .5) * (D[1] - .5) +
                               (T[2] - .5) * (D[2] - .5)));
         }},
        {"two stages", D3DTOP_MODULATE, D3DTA_TEXTURE, D3DTA_DIFFUSE, 0, D3DTOP_MODULATE,
         D3DTA_CURRENT, D3DTA_TFACTOR, [&](int c) { return T[c] * D[c] * F[c]; }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The alpha stage repeats the colour operation and arguments, except that for dot3 alpha
        // uses SELECTARG1.
        for (auto [state, value] :
             {std::pair{D3DTSS_COLOROP, k.op}, std::pair{D3DTSS_COLORARG1, k.arg1},
              std::pair{D3DTSS_COLORARG2, k.arg2}, std::pair{D3DTSS_COLORARG0, k.arg0},
              std::pair{D3DTSS_ALPHAOP,
                        k.op == (DWORD)D3DTOP_DOTPRODUCT3 ? (DWORD)D3DTOP_SELECTARG1 : k.op},
              std::pair{D3DTSS_ALPHAARG1, k.arg1}, std::pair{D3DTSS_ALPHAARG2, k.arg2},
              std::pair{D3DTSS_ALPHAARG0, k.arg0}}) {
            if (state == D3DTSS_COLORARG2 || state == D3DTSS_ALPHAARG2 ||
                state == D3DTSS_COLORARG0 || state == D3DTSS_ALPHAARG0)
                value = value ? value : D3DTA_CURRENT;
            ASSERT_EQ(device->SetTextureStageState(0, state, value), D3D_OK);
        }
        // Stage 1 is set on every case and disabled unless the case uses it. Its state from one
        // case therefore never carries into the next, and for single-stage cases the cascade ends
        // at stage 0.
        DWORD op1 = k.stage1Op ? k.stage1Op : (DWORD)D3DTOP_DISABLE;
        ASSERT_EQ(device->SetTextureStageState(1, D3DTSS_COLOROP, op1), D3D_OK);
        ASSERT_EQ(device->SetTextureStageState(1, D3DTSS_ALPHAOP, op1), D3D_OK);
        if (k.stage1Op) {
            for (auto s : {D3DTSS_COLORARG1, D3DTSS_ALPHAARG1})
                ASSERT_EQ(device->SetTextureStageState(1, s, k.stage1Arg1), D3D_OK);
            for (auto s : {D3DTSS_COLORARG2, D3DTSS_ALPHAARG2})
                ASSERT_EQ(device->SetTextureStageState(1, s, k.stage1Arg2), D3D_OK);
        }
        // The rectangle's vertex colour is what D3DTA_DIFFUSE reads, so D reaches the stage
        // through DrawRect.
        DrawRect(0, 0, 2, 2, toColor(D));
        Rgba e;
        for (int c = 0; c < 4; ++c)
            e[c] = (int)std::lround(k.expected(c) * 255);
        EXPECT_RGBA_NEAR(ReadPixel(0, 0), e, 3);
    }
    // Operations this device does not offer are refused.
    EXPECT_EQ(device->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_BUMPENVMAP),
              D3DERR_INVALIDCALL);
    // An argument selector the device does not accept is refused in the same way as an unsupported
    // operation.
    EXPECT_EQ(device->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_CONSTANT),
              D3DERR_INVALIDCALL);
    ASSERT_EQ(device->SetTexture(0, nullptr), D3D_OK);
    t->Release();
}
