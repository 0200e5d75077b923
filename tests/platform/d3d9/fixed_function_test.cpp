// Fixed-function vertex processing against Direct3D 9's lighting equations:
//   colour = Emissive + Ambient_m * (AMBIENT + sum Atten * Spot * La)
//          + sum Atten * Spot * Diffuse_m * Ld * max(0, N . L)
// with Atten = 1 / (a0 + a1 d + a2 d^2) inside the range (0 outside, 1 for
// directional lights) and Spot = 1 inside theta / 2, 0 outside phi / 2 and
// ((rho - cos(phi / 2)) / (cos(theta / 2) - cos(phi / 2)))^Falloff between.
#include "tests/support/device_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace {

struct Vec {
    double x, y, z;
};
Vec Sub(Vec a, Vec b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
double Dot(Vec a, Vec b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
Vec Norm(Vec a) {
    double l = std::sqrt(Dot(a, a));
    return {a.x / l, a.y / l, a.z / l};
}

// Lit colour of one vertex, straight from the formula.
Rgba Lit(const D3DLIGHT9& light, const D3DMATERIAL9& m, D3DCOLOR ambient, Vec p, Vec n) {
    Vec L;
    double atten = 1, spot = 1;
    if (light.Type == D3DLIGHT_DIRECTIONAL) {
        L = Norm({-light.Direction.x, -light.Direction.y, -light.Direction.z});
    } else {
        Vec toL = Sub({light.Position.x, light.Position.y, light.Position.z}, p);
        double d = std::sqrt(Dot(toL, toL));
        L = Norm(toL);
        atten =
            d <= light.Range
                ? 1.0 / (light.Attenuation0 + light.Attenuation1 * d + light.Attenuation2 * d * d)
                : 0;
        if (light.Type == D3DLIGHT_SPOT) {
            double rho = Dot(Norm({light.Direction.x, light.Direction.y, light.Direction.z}),
                             {-L.x, -L.y, -L.z});
            double ct = std::cos(light.Theta / 2), cp = std::cos(light.Phi / 2);
            spot = rho > ct ? 1 : rho <= cp ? 0 : std::pow((rho - cp) / (ct - cp), light.Falloff);
        }
    }
    // Normals are not renormalised unless NORMALIZENORMALS is set.
    double nl = std::max(0.0, Dot(n, L));
    double ga[3] = {((ambient >> 16) & 0xff) / 255.0, ((ambient >> 8) & 0xff) / 255.0,
                    (ambient & 0xff) / 255.0};
    const float* md = &m.Diffuse.r;
    const float* ma = &m.Ambient.r;
    const float* me = &m.Emissive.r;
    const float* ld = &light.Diffuse.r;
    const float* la = &light.Ambient.r;
    Rgba out;
    for (int c = 0; c < 3; ++c) {
        double v =
            me[c] + ma[c] * (ga[c] + atten * spot * la[c]) + atten * spot * md[c] * ld[c] * nl;
        out[c] = (int)std::lround(std::clamp(v, 0.0, 1.0) * 255);
    }
    out[3] = (int)std::lround(std::clamp((double)md[3], 0.0, 1.0) * 255);
    return out;
}

struct LitVertex {
    float x, y, z;
    float nx, ny, nz;
};

class FixedFunctionTest : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        CreateDevice();
        ASSERT_EQ(device->SetRenderState(D3DRS_ZENABLE, FALSE), D3D_OK);
        ASSERT_EQ(device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE), D3D_OK);
        // Flat shading gives the whole triangle the first vertex's colour,
        // so one vertex's lighting can be read anywhere inside it.
        ASSERT_EQ(device->SetRenderState(D3DRS_SHADEMODE, D3DSHADE_FLAT), D3D_OK);
        ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1), D3D_OK);
        ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_DIFFUSE), D3D_OK);
        ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1), D3D_OK);
        ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_DIFFUSE), D3D_OK);
    }

    // One triangle covering the target; with identity transforms its first
    // vertex sits at p0 in view space.
    void DrawTriangle(Vec p0, Vec n) {
        LitVertex v[3] = {
            {(float)p0.x, (float)p0.y, (float)p0.z, (float)n.x, (float)n.y, (float)n.z},
            {3, -1, 0.5f, (float)n.x, (float)n.y, (float)n.z},
            {-1, 3, 0.5f, (float)n.x, (float)n.y, (float)n.z}};
        ASSERT_EQ(device->SetFVF(D3DFVF_XYZ | D3DFVF_NORMAL), D3D_OK);
        ASSERT_EQ(device->BeginScene(), D3D_OK);
        ASSERT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, v, sizeof(LitVertex)), D3D_OK);
        ASSERT_EQ(device->EndScene(), D3D_OK);
    }
};

D3DLIGHT9 Light(D3DLIGHTTYPE type) {
    D3DLIGHT9 l{};
    l.Type = type;
    l.Diffuse = {0.9f, 0.7f, 0.5f, 1};
    l.Ambient = {0.1f, 0.05f, 0.0f, 0};
    l.Position = {0.2f, -0.1f, -0.5f};
    l.Direction = {0.3f, -0.2f, 1.0f};
    l.Range = 10;
    l.Attenuation0 = 0.5f;
    l.Attenuation1 = 0.4f;
    l.Attenuation2 = 0.3f;
    return l;
}

} // namespace

TEST_F(FixedFunctionTest, EachLightTypeFollowsTheLightingFormula) {
    D3DMATERIAL9 m{};
    m.Diffuse = {0.8f, 0.6f, 1.0f, 0.75f};
    m.Ambient = {0.5f, 0.5f, 0.25f, 1};
    m.Emissive = {0.05f, 0.0f, 0.1f, 0};
    ASSERT_EQ(device->SetMaterial(&m), D3D_OK);
    const D3DCOLOR ambient = 0xFF202040;
    ASSERT_EQ(device->SetRenderState(D3DRS_AMBIENT, ambient), D3D_OK);
    const Vec p0 = {-1, -1, 0.5}, n = {0.2, 0.1, -1};

    D3DLIGHT9 directional = Light(D3DLIGHT_DIRECTIONAL);
    D3DLIGHT9 point = Light(D3DLIGHT_POINT);
    D3DLIGHT9 outOfRange = point;
    outOfRange.Range = 0.5f;
    D3DLIGHT9 spotFalloff = Light(D3DLIGHT_SPOT);
    // Aim so the vertex sits between the inner and outer cones.
    Vec toVertex =
        Norm(Sub(p0, {spotFalloff.Position.x, spotFalloff.Position.y, spotFalloff.Position.z}));
    spotFalloff.Direction = {(float)toVertex.x + 0.15f, (float)toVertex.y, (float)toVertex.z};
    spotFalloff.Theta = 0.1f;
    spotFalloff.Phi = 0.8f;
    spotFalloff.Falloff = 2.0f;
    D3DLIGHT9 spotInside = spotFalloff;
    spotInside.Direction = {(float)toVertex.x, (float)toVertex.y, (float)toVertex.z};
    D3DLIGHT9 spotOutside = spotFalloff;
    spotOutside.Direction = {(float)-toVertex.x, (float)toVertex.y, (float)toVertex.z};
    struct Case {
        const char* name;
        D3DLIGHT9 light;
    } cases[] = {{"directional", directional},       {"point", point},
                 {"point out of range", outOfRange}, {"spot falloff", spotFalloff},
                 {"spot inside", spotInside},        {"spot outside", spotOutside}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(device->SetLight(0, &c.light), D3D_OK);
        ASSERT_EQ(device->LightEnable(0, TRUE), D3D_OK);
        DrawTriangle(p0, n);
        EXPECT_RGBA_NEAR(ReadPixel(16, 16), Lit(c.light, m, ambient, p0, n), 2);
    }
    // The spot case really sits in the falloff band.
    Rgba inside = Lit(spotInside, m, ambient, p0, n), band = Lit(spotFalloff, m, ambient, p0, n),
         outside = Lit(spotOutside, m, ambient, p0, n);
    EXPECT_GT(inside[0], band[0] + 5);
    EXPECT_GT(band[0], outside[0] + 5);
}

// Without setting DIFFUSEMATERIALSOURCE, a vertex colour is the diffuse
// material (the default source is COLOR1); AMBIENTMATERIALSOURCE COLOR1 takes
// it for ambient too. Unlit vertices pass their colour, or white without one.
TEST_F(FixedFunctionTest, MaterialSourcesAndUnlitColours) {
    struct V {
        float x, y, z;
        float nx, ny, nz;
        D3DCOLOR color;
    };
    const D3DCOLOR vc = 0x80C06020;
    V v[3] = {
        {-1, -1, 0.5f, 0, 0, -1, vc}, {3, -1, 0.5f, 0, 0, -1, vc}, {-1, 3, 0.5f, 0, 0, -1, vc}};
    D3DMATERIAL9 m{};
    m.Diffuse = {0.1f, 0.1f, 0.1f, 1};
    m.Ambient = {0.2f, 0.2f, 0.2f, 1};
    ASSERT_EQ(device->SetMaterial(&m), D3D_OK);
    D3DLIGHT9 l = Light(D3DLIGHT_DIRECTIONAL);
    l.Direction = {0, 0, 1};
    l.Ambient = {0, 0, 0, 0};
    ASSERT_EQ(device->SetLight(0, &l), D3D_OK);
    ASSERT_EQ(device->LightEnable(0, TRUE), D3D_OK);
    ASSERT_EQ(device->SetRenderState(D3DRS_AMBIENT, 0xFF404040), D3D_OK);
    const double c[4] = {0xC0 / 255.0, 0x60 / 255.0, 0x20 / 255.0, 0x80 / 255.0};
    const double ld[3] = {0.9, 0.7, 0.5}, amb = 0x40 / 255.0;
    struct Case {
        const char* name;
        DWORD lighting, colorVertex, ambientSource;
        double expected[4];
    } cases[] = {
        {"diffuse from the vertex",
         TRUE,
         TRUE,
         D3DMCS_MATERIAL,
         {0.2 * amb + c[0] * ld[0], 0.2 * amb + c[1] * ld[1], 0.2 * amb + c[2] * ld[2], c[3]}},
        {"ambient from the vertex too",
         TRUE,
         TRUE,
         D3DMCS_COLOR1,
         {c[0] * amb + c[0] * ld[0], c[1] * amb + c[1] * ld[1], c[2] * amb + c[2] * ld[2], c[3]}},
        {"COLORVERTEX off uses the material",
         TRUE,
         FALSE,
         D3DMCS_COLOR1,
         {0.2 * amb + 0.1 * ld[0], 0.2 * amb + 0.1 * ld[1], 0.2 * amb + 0.1 * ld[2], 1}},
        {"unlit", FALSE, TRUE, D3DMCS_MATERIAL, {c[0], c[1], c[2], c[3]}},
    };
    ASSERT_EQ(device->SetFVF(D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_DIFFUSE), D3D_OK);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(device->SetRenderState(D3DRS_LIGHTING, k.lighting), D3D_OK);
        ASSERT_EQ(device->SetRenderState(D3DRS_COLORVERTEX, k.colorVertex), D3D_OK);
        ASSERT_EQ(device->SetRenderState(D3DRS_AMBIENTMATERIALSOURCE, k.ambientSource), D3D_OK);
        ASSERT_EQ(device->BeginScene(), D3D_OK);
        ASSERT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, v, sizeof(V)), D3D_OK);
        ASSERT_EQ(device->EndScene(), D3D_OK);
        Rgba e;
        for (int i = 0; i < 4; ++i)
            e[i] = (int)std::lround(std::min(1.0, k.expected[i]) * 255);
        EXPECT_RGBA_NEAR(ReadPixel(16, 16), e, 2);
    }
    // SPECULARENABLE adds Specular_m * Ls * (N.H)^Power; Power 0 makes the
    // highlight term 1 wherever N.L > 0.
    m.Specular = {0.25f, 0.25f, 0.25f, 1};
    m.Power = 0;
    ASSERT_EQ(device->SetMaterial(&m), D3D_OK);
    l.Specular = {1, 1, 1, 1};
    ASSERT_EQ(device->SetLight(0, &l), D3D_OK);
    ASSERT_EQ(device->SetRenderState(D3DRS_LIGHTING, TRUE), D3D_OK);
    ASSERT_EQ(device->SetRenderState(D3DRS_COLORVERTEX, FALSE), D3D_OK);
    ASSERT_EQ(device->SetRenderState(D3DRS_SPECULARENABLE, TRUE), D3D_OK);
    ASSERT_EQ(device->BeginScene(), D3D_OK);
    ASSERT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, v, sizeof(V)), D3D_OK);
    ASSERT_EQ(device->EndScene(), D3D_OK);
    Rgba lit;
    for (int i = 0; i < 3; ++i)
        lit[i] = (int)std::lround((0.2 * amb + 0.1 * ld[i] + 0.25) * 255);
    lit[3] = 255;
    EXPECT_RGBA_NEAR(ReadPixel(16, 16), lit, 2);
    ASSERT_EQ(device->SetRenderState(D3DRS_SPECULARENABLE, FALSE), D3D_OK);

    // Unlit without a vertex colour: opaque white.
    ASSERT_EQ(device->SetRenderState(D3DRS_LIGHTING, FALSE), D3D_OK);
    DrawTriangle({-1, -1, 0.5}, {0, 0, -1});
    EXPECT_RGBA_NEAR(ReadPixel(16, 16), (Rgba{255, 255, 255, 255}), 0);
}

// World, view and projection compose as row vectors (v * W * V * P), and
// normals follow the inverse transpose; NORMALIZENORMALS rescales them.
TEST_F(FixedFunctionTest, TransformsAndNormalisation) {
    D3DMATRIX world{}, view{}, proj{};
    // World scales by 2 and moves x by +0.25; view moves y by -0.25; the
    // projection halves x.
    world._11 = world._22 = world._33 = 2;
    world._44 = 1;
    world._41 = 0.25f;
    view._11 = view._22 = view._33 = view._44 = 1;
    view._42 = -0.25f;
    proj._11 = 0.5f;
    proj._22 = proj._33 = proj._44 = 1;
    ASSERT_EQ(device->SetTransform(D3DTS_WORLD, &world), D3D_OK);
    ASSERT_EQ(device->SetTransform(D3DTS_VIEW, &view), D3D_OK);
    ASSERT_EQ(device->SetTransform(D3DTS_PROJECTION, &proj), D3D_OK);
    ASSERT_EQ(device->SetRenderState(D3DRS_LIGHTING, FALSE), D3D_OK);
    ASSERT_EQ(device->SetRenderState(D3DRS_SHADEMODE, D3DSHADE_GOURAUD), D3D_OK);
    // A square from (0, 0) to (0.25, 0.25) in object space lands on clip x
    // 0.125..0.375 and y -0.25..0.25, i.e. screen x 18..22 and y 12..20
    // (screen = (clip + 1) * 16 with y flipped): pixel centres 18..21, 12..19.
    struct V {
        float x, y, z;
    } v[4] = {{0, 0, 0.2f}, {0.25f, 0, 0.2f}, {0, 0.25f, 0.2f}, {0.25f, 0.25f, 0.2f}};
    ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0), D3D_OK);
    ASSERT_EQ(device->SetFVF(D3DFVF_XYZ), D3D_OK);
    ASSERT_EQ(device->BeginScene(), D3D_OK);
    ASSERT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, v, sizeof(V)), D3D_OK);
    ASSERT_EQ(device->EndScene(), D3D_OK);
    Read();
    for (int x = 16; x < 24; ++x)
        for (int y = 10; y < 22; ++y) {
            bool inside = x >= 18 && x <= 21 && y >= 12 && y <= 19;
            EXPECT_EQ(Pixel(x, y)[0], inside ? 255 : 0) << "pixel " << x << ", " << y;
        }

    // Lighting through a scaling world: the normal grows with it unless
    // normalised (a directional light straight on, white material).
    D3DMATRIX id{};
    id._11 = id._22 = id._33 = id._44 = 1;
    ASSERT_EQ(device->SetTransform(D3DTS_VIEW, &id), D3D_OK);
    ASSERT_EQ(device->SetTransform(D3DTS_PROJECTION, &id), D3D_OK);
    D3DMATRIX half{};
    half._11 = half._22 = half._33 = 0.5f;
    half._44 = 1;
    ASSERT_EQ(device->SetTransform(D3DTS_WORLD, &half), D3D_OK);
    ASSERT_EQ(device->SetRenderState(D3DRS_LIGHTING, TRUE), D3D_OK);
    ASSERT_EQ(device->SetRenderState(D3DRS_SHADEMODE, D3DSHADE_FLAT), D3D_OK);
    D3DMATERIAL9 m{};
    m.Diffuse = {0.5f, 0.5f, 0.5f, 1};
    ASSERT_EQ(device->SetMaterial(&m), D3D_OK);
    D3DLIGHT9 l{};
    l.Type = D3DLIGHT_DIRECTIONAL;
    l.Diffuse = {1, 1, 1, 1};
    l.Direction = {0, 0, 1};
    ASSERT_EQ(device->SetLight(0, &l), D3D_OK);
    ASSERT_EQ(device->LightEnable(0, TRUE), D3D_OK);
    // Positions scaled by 0.5: use a triangle big enough to cover the centre.
    for (DWORD normalize : {FALSE, TRUE}) {
        ASSERT_EQ(device->SetRenderState(D3DRS_NORMALIZENORMALS, normalize), D3D_OK);
        LitVertex t[3] = {{-2, -2, 1, 0, 0, -1}, {6, -2, 1, 0, 0, -1}, {-2, 6, 1, 0, 0, -1}};
        ASSERT_EQ(device->SetFVF(D3DFVF_XYZ | D3DFVF_NORMAL), D3D_OK);
        ASSERT_EQ(device->BeginScene(), D3D_OK);
        ASSERT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, t, sizeof(LitVertex)), D3D_OK);
        ASSERT_EQ(device->EndScene(), D3D_OK);
        // The inverse transpose of a 0.5 scale doubles the normal: N.L = 2.
        int expected = normalize ? 128 : 255;
        EXPECT_NEAR(ReadPixel(16, 16)[0], expected, 1) << "NORMALIZENORMALS " << normalize;
    }
}

// Vertex fog, linear in view-space depth: f = (end - z) / (end - start),
// colour = f * colour + (1 - f) * FOGCOLOR.
TEST_F(FixedFunctionTest, LinearVertexFog) {
    ASSERT_EQ(device->SetRenderState(D3DRS_LIGHTING, FALSE), D3D_OK);
    ASSERT_EQ(device->SetRenderState(D3DRS_FOGENABLE, TRUE), D3D_OK);
    ASSERT_EQ(device->SetRenderState(D3DRS_FOGVERTEXMODE, D3DFOG_LINEAR), D3D_OK);
    ASSERT_EQ(device->SetRenderState(D3DRS_FOGCOLOR, 0xFF0000FF), D3D_OK);
    float start = 0.2f, end = 1.0f;
    DWORD s, e;
    std::memcpy(&s, &start, 4);
    std::memcpy(&e, &end, 4);
    ASSERT_EQ(device->SetRenderState(D3DRS_FOGSTART, s), D3D_OK);
    ASSERT_EQ(device->SetRenderState(D3DRS_FOGEND, e), D3D_OK);
    struct V {
        float x, y, z;
        D3DCOLOR c;
    } v[3] = {{-1, -1, 0.6f, 0xFFFFFFFF}, {3, -1, 0.6f, 0xFFFFFFFF}, {-1, 3, 0.6f, 0xFFFFFFFF}};
    ASSERT_EQ(device->SetFVF(D3DFVF_XYZ | D3DFVF_DIFFUSE), D3D_OK);
    ASSERT_EQ(device->BeginScene(), D3D_OK);
    ASSERT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, v, sizeof(V)), D3D_OK);
    ASSERT_EQ(device->EndScene(), D3D_OK);
    double f = (end - 0.6) / (end - start);
    int lit = (int)std::lround(f * 255);
    EXPECT_RGBA_NEAR(ReadPixel(16, 16), (Rgba{lit, lit, 255, 255}), 2);
}
