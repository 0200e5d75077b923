// Clears, the pixel-centre convention, depth and culling.
#include "tests/support/device_fixture.h"

#include <algorithm>
#include <cmath>

TEST_F(DeviceTest, ClearFillsTheViewportOnly) {
    CreateDevice();
    // The ARGB clear colour reads back in RGBA order: 0x80102030 becomes 0x10, 0x20, 0x30, 0x80.
    ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0x80102030, 1.0f, 0),
              D3D_OK);
    // X 4, Y 8, width 10, height 6: the viewport covers x 4..13 and y 8..13.
    D3DVIEWPORT9 vp{4, 8, 10, 6, 0, 1};
    ASSERT_EQ(device->SetViewport(&vp), D3D_OK);
    // The rect's right and bottom are exclusive, so 6 and 10 stop at x 5 and y 9 before the
    // viewport intersection.
    D3DRECT r{0, 0, 6, 10}; // clipped to the viewport: x 4..5, y 8..9
    ASSERT_EQ(device->Clear(1, &r, D3DCLEAR_TARGET, 0xFFFF0000, 1.0f, 0), D3D_OK);
    Read();
    EXPECT_RGBA_NEAR(Pixel(0, 0), (Rgba{0x10, 0x20, 0x30, 0x80}), 0);
    EXPECT_RGBA_NEAR(Pixel(4, 8), (Rgba{255, 0, 0, 255}), 0);
    EXPECT_RGBA_NEAR(Pixel(5, 9), (Rgba{255, 0, 0, 255}), 0);
    // Each probe sits just outside the red block on one side: right of it, below it, and left of
    // the viewport.
    EXPECT_RGBA_NEAR(Pixel(6, 9), (Rgba{0x10, 0x20, 0x30, 0x80}), 0);
    EXPECT_RGBA_NEAR(Pixel(5, 10), (Rgba{0x10, 0x20, 0x30, 0x80}), 0);
    EXPECT_RGBA_NEAR(Pixel(3, 8), (Rgba{0x10, 0x20, 0x30, 0x80}), 0);
}

// Direct3D 9 puts pixel centres on integer coordinates: a one-pixel quad
// from (x - 0.5, y - 0.5) to (x + 0.5, y + 0.5) covers exactly pixel (x, y),
// whether it arrives pre-transformed or through the transforms.
TEST_F(DeviceTest, OnePixelQuadLandsOnItsPixel) {
    CreateDevice();
    const int px = 7, py = 11;
    for (bool transformed : {false, true}) {
        SCOPED_TRACE(transformed ? "transformed" : "pre-transformed");
        ASSERT_EQ(
            device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF000000, 1.0f, 0),
            D3D_OK);
        if (!transformed) {
            DrawRect(px, py, px + 1, py + 1, 0xFFFFFFFF);
        } else {
            // Identity transforms: screen x = (clip x + 1) * W / 2, so the
            // clip edges of pixel px are 2 * (px -+ 0.5) / W - 1.
            struct V {
                float x, y, z;
                D3DCOLOR c;
            };
            // Maps a screen coordinate to clip space through the identity transforms: for pixel 7,
            // the left edge 6.5 maps to 13 / kSize - 1.
            auto cx = [](float sx) { return sx * 2.0f / kSize - 1.0f; };
            auto cy = [](float sy) { return 1.0f - sy * 2.0f / kSize; };
            V v[4] = {{cx(px - 0.5f), cy(py - 0.5f), 0.5f, 0xFFFFFFFF},
                      {cx(px + 0.5f), cy(py - 0.5f), 0.5f, 0xFFFFFFFF},
                      {cx(px - 0.5f), cy(py + 0.5f), 0.5f, 0xFFFFFFFF},
                      {cx(px + 0.5f), cy(py + 0.5f), 0.5f, 0xFFFFFFFF}};
            // Lighting off lets the vertex colour through, and no culling keeps the strip from
            // being dropped for its winding.
            ASSERT_EQ(device->SetRenderState(D3DRS_LIGHTING, FALSE), D3D_OK);
            ASSERT_EQ(device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE), D3D_OK);
            ASSERT_EQ(device->SetFVF(D3DFVF_XYZ | D3DFVF_DIFFUSE), D3D_OK);
            ASSERT_EQ(device->BeginScene(), D3D_OK);
            ASSERT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, v, sizeof(V)), D3D_OK);
            ASSERT_EQ(device->EndScene(), D3D_OK);
        }
        Read();
        int lit = 0;
        // Counting every pixel with red above 128 and requiring exactly one catches a half-pixel
        // shift, which would spread the quad over neighbours or lose it.
        for (int y = 0; y < (int)kSize; ++y)
            for (int x = 0; x < (int)kSize; ++x)
                lit += Pixel(x, y)[0] > 128;
        EXPECT_EQ(lit, 1);
        EXPECT_EQ(Pixel(px, py)[0], 255);
    }
}

// Depth functions against a cleared depth of 0.5, and culling on the
// winding seen on screen (y down): CW culls clockwise triangles.
TEST_F(DeviceTest, DepthFunctionsAndCulling) {
    CreateDevice();
    struct DepthCase {
        DWORD func;
        float z;
        bool drawn;
    } depth[] = {
        {D3DCMP_NEVER, 0.25f, false},   {D3DCMP_LESS, 0.25f, true},
        {D3DCMP_LESS, 0.5f, false},     {D3DCMP_EQUAL, 0.5f, true},
        {D3DCMP_EQUAL, 0.25f, false},   {D3DCMP_LESSEQUAL, 0.5f, true},
        {D3DCMP_GREATER, 0.75f, true},  {D3DCMP_GREATER, 0.5f, false},
        {D3DCMP_NOTEQUAL, 0.5f, false}, {D3DCMP_GREATEREQUAL, 0.5f, true},
        {D3DCMP_ALWAYS, 0.9f, true},
    };
    ASSERT_EQ(device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE), D3D_OK);
    for (const auto& c : depth) {
        SCOPED_TRACE(testing::Message() << "ZFUNC " << c.func << " z " << c.z);
        // Depth is cleared to 0.5 each case so no earlier draw changes what the next comparison
        // sees.
        ASSERT_EQ(
            device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF000000, 0.5f, 0),
            D3D_OK);
        ASSERT_EQ(device->SetRenderState(D3DRS_ZFUNC, c.func), D3D_OK);
        DrawRect(0, 0, kSize, kSize, 0xFFFFFFFF, c.z);
        // For example, LESS draws at z 0.25 (0.25 < 0.5) but not at 0.5, and NOTEQUAL at 0.5
        // fails.
        EXPECT_EQ(ReadPixel(5, 5)[0], c.drawn ? 255 : 0);
    }
    // Depth writes: with ZWRITEENABLE off the second quad still passes LESS.
    ASSERT_EQ(device->SetRenderState(D3DRS_ZFUNC, D3DCMP_LESS), D3D_OK);
    ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF000000, 1.0f, 0),
              D3D_OK);
    // Depth is cleared to 1.0: blue at 0.25 passes LESS but writes no depth, so green at 0.5 still
    // passes against 1.0 and covers it; with writes on, green would fail against 0.25.
    ASSERT_EQ(device->SetRenderState(D3DRS_ZWRITEENABLE, FALSE), D3D_OK);
    DrawRect(0, 0, kSize, kSize, 0xFF0000FF, 0.25f);
    DrawRect(0, 0, kSize, kSize, 0xFF00FF00, 0.5f);
    EXPECT_RGBA_NEAR(ReadPixel(5, 5), (Rgba{0, 255, 0, 255}), 0);

    // Depth testing is turned off so depth left by the last draw cannot hide the culling
    // triangles.
    ASSERT_EQ(device->SetRenderState(D3DRS_ZENABLE, FALSE), D3D_OK);
    // Clockwise on screen: (0,0) -> (W,0) -> (0,H) with y pointing down.
    TlVertex cw[3] = {{-0.5f, -0.5f, 0.5f, 1, 0xFFFFFFFF, 0, 0},
                      {kSize - 0.5f, -0.5f, 0.5f, 1, 0xFFFFFFFF, 0, 0},
                      {-0.5f, kSize - 0.5f, 0.5f, 1, 0xFFFFFFFF, 0, 0}};
    // Swapping two vertices reverses the winding.
    TlVertex ccw[3] = {cw[0], cw[2], cw[1]};
    struct CullCase {
        DWORD mode;
        bool clockwise;
        bool drawn;
    } cull[] = {{D3DCULL_NONE, true, true}, {D3DCULL_NONE, false, true},
                {D3DCULL_CW, true, false},  {D3DCULL_CW, false, true},
                {D3DCULL_CCW, true, true},  {D3DCULL_CCW, false, false}};
    for (const auto& c : cull) {
        SCOPED_TRACE(testing::Message() << "CULLMODE " << c.mode
                                        << (c.clockwise ? " clockwise" : " counter-clockwise"));
        ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0), D3D_OK);
        ASSERT_EQ(device->SetRenderState(D3DRS_CULLMODE, c.mode), D3D_OK);
        DrawTl(c.clockwise ? cw : ccw, 3, D3DPT_TRIANGLELIST);
        // Pixel (3, 3) lies inside the triangle near its top-left corner.
        EXPECT_EQ(ReadPixel(3, 3)[0], c.drawn ? 255 : 0);
    }
}

// Blend factors and the alpha test, each case computed from Direct3D's
// formula: result = src * SRCBLEND + dest * DESTBLEND; the alpha test keeps
// a pixel when (alpha * 255) FUNC ALPHAREF holds.
TEST_F(DeviceTest, AlphaTestAndBlendFactors) {
    CreateDevice();
    // The same colour as dstColor, in RGBA order, for computing expected results.
    const Rgba dst = {40, 80, 200, 100};
    const D3DCOLOR dstColor = D3DCOLOR_ARGB(100, 40, 80, 200);
    struct Case {
        DWORD src, dest; // 0 = blending off
        D3DCOLOR color;
        DWORD func, ref; // func 0 = alpha test off
    } cases[] = {
        {0, 0, 0x80FF4020, 0, 0},
        {D3DBLEND_SRCALPHA, D3DBLEND_INVSRCALPHA, 0x80FF4020, 0, 0},
        {D3DBLEND_ONE, D3DBLEND_ONE, 0x80FF4020, 0, 0},
        {D3DBLEND_SRCALPHA, D3DBLEND_ONE, 0x40FF4020, 0, 0},
        {D3DBLEND_ZERO, D3DBLEND_SRCCOLOR, 0x80FF8040, 0, 0},
        {D3DBLEND_DESTCOLOR, D3DBLEND_ZERO, 0xFF808080, 0, 0},
        {D3DBLEND_INVDESTCOLOR, D3DBLEND_INVSRCCOLOR, 0xFF2080C0, 0, 0},
        {D3DBLEND_DESTALPHA, D3DBLEND_INVDESTALPHA, 0xFFFFFFFF, 0, 0},
        {D3DBLEND_SRCALPHASAT, D3DBLEND_ONE, 0x60FFFFFF, 0, 0},
        {D3DBLEND_BOTHSRCALPHA, D3DBLEND_ZERO, 0x40FF0000, 0, 0},
        {0, 0, 0x00FF0000, D3DCMP_GREATER, 0}, // fully transparent: dropped
        {0, 0, 0x01FF0000, D3DCMP_GREATER, 0}, // kept
        {0, 0, 0x80FF0000, D3DCMP_LESS, 0x80}, // 128 < 128 fails
        {0, 0, 0x80FF0000, D3DCMP_GREATEREQUAL, 0x80},
        {0, 0, 0x7FFF0000, D3DCMP_EQUAL, 0x80},
    };
    // Returns one blend factor for channel `c` (0 to 3 is r, g, b, a) from source `s` and
    // destination `d`.
    auto factor = [&](DWORD f, const Rgba& s, const Rgba& d, int c, DWORD other) -> double {
        double sa = s[3] / 255.0, da = d[3] / 255.0;
        switch (f) {
        case D3DBLEND_ZERO:
            return 0;
        case D3DBLEND_ONE:
            return 1;
        case D3DBLEND_SRCCOLOR:
            return s[c] / 255.0;
        case D3DBLEND_INVSRCCOLOR:
            return 1 - s[c] / 255.0;
        case D3DBLEND_SRCALPHA:
            return sa;
        case D3DBLEND_INVSRCALPHA:
            return 1 - sa;
        case D3DBLEND_DESTALPHA:
            return da;
        case D3DBLEND_INVDESTALPHA:
            return 1 - da;
        case D3DBLEND_DESTCOLOR:
            return d[c] / 255.0;
        case D3DBLEND_INVDESTCOLOR:
            return 1 - d[c] / 255.0;
        case D3DBLEND_SRCALPHASAT:
            // For SRCALPHASAT with source 0x60FFFFFF, sa = 96/255 ≈ 0.376 and 1 - da = 155/255 ≈
            // 0.608, so colour channels use 0.376 while alpha uses 1.
            return c == 3 ? 1 : std::min(sa, 1 - da);
        default:
            (void)other;
            return 0;
        }
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message()
                     << "blend " << k.src << "/" << k.dest << " color " << std::hex << k.color
                     << " alpha test " << k.func << " ref " << k.ref);
        ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, dstColor, 1.0f, 0),
                  D3D_OK);
        // Blend and alpha-test enables are set on every case so one case's state never carries
        // into the next.
        ASSERT_EQ(device->SetRenderState(D3DRS_ALPHABLENDENABLE, k.src != 0), D3D_OK);
        if (k.src) {
            ASSERT_EQ(device->SetRenderState(D3DRS_SRCBLEND, k.src), D3D_OK);
            ASSERT_EQ(device->SetRenderState(D3DRS_DESTBLEND, k.dest), D3D_OK);
        }
        ASSERT_EQ(device->SetRenderState(D3DRS_ALPHATESTENABLE, k.func != 0), D3D_OK);
        if (k.func) {
            ASSERT_EQ(device->SetRenderState(D3DRS_ALPHAFUNC, k.func), D3D_OK);
            ASSERT_EQ(device->SetRenderState(D3DRS_ALPHAREF, k.ref), D3D_OK);
        }
        ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1), D3D_OK);
        ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_DIFFUSE), D3D_OK);
        ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_DIFFUSE), D3D_OK);
        DrawRect(0, 0, kSize, kSize, k.color);
        // Unpacks the ARGB vertex colour into RGBA order to match the readback.
        Rgba s = {(int)((k.color >> 16) & 0xff), (int)((k.color >> 8) & 0xff),
                  (int)(k.color & 0xff), (int)(k.color >> 24)};
        Rgba expected;
        bool kept = true;
        if (k.func) {
            // Alpha is compared as a 0..255 integer with ALPHAREF: 0x7F EQUAL 0x80 fails, so the
            // pixel keeps the cleared colour.
            int a = s[3], r = (int)k.ref;
            switch (k.func) {
            case D3DCMP_GREATER:
                kept = a > r;
                break;
            case D3DCMP_LESS:
                kept = a < r;
                break;
            case D3DCMP_GREATEREQUAL:
                kept = a >= r;
                break;
            case D3DCMP_EQUAL:
                kept = a == r;
                break;
            }
        }
        DWORD sf = k.src, df = k.dest;
        // BOTHSRCALPHA uses sa for the source and 1 - sa for the destination, overriding the dest
        // setting: for 0x40FF0000, red ≈ 255 × 0.251 + 40 × 0.749 ≈ 94.
        if (sf == D3DBLEND_BOTHSRCALPHA) {
            sf = D3DBLEND_SRCALPHA;
            df = D3DBLEND_INVSRCALPHA;
        }
        for (int c = 0; c < 4; ++c) {
            // A pixel dropped by the alpha test leaves the destination as it was cleared.
            if (!kept)
                expected[c] = dst[c];
            else if (!k.src)
                expected[c] = s[c];
            else
                expected[c] = (int)std::lround(std::min(
                    255.0, s[c] * factor(sf, s, dst, c, df) + dst[c] * factor(df, s, dst, c, sf)));
        }
        // A tolerance of 1 covers rounding differences between the device and lround.
        EXPECT_RGBA_NEAR(ReadPixel(4, 4), expected, 1);
    }
}
