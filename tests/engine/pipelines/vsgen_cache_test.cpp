// The shader cache on a real device: one shader per descriptor, failures
// cached as null, least-recently-used eviction by render frame, and a
// generated skinning shader drawing where its bones put the triangle.
#include "engine/pipelines/pipelines.h"
#include "tests/support/device_fixture.h"
#include "tests/support/engine_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace {

class ShaderCacheTest : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        CreateDevice();
        engine = std::make_unique<tvtest::EngineSession>(tvtest::SessionOptions{.device = &table});
        ASSERT_TRUE(engine->ok());
    }
    void TearDown() override {
        TvShaderCacheClose();
        engine.reset();
        DeviceTest::TearDown();
    }
    void SetFrame(TvUInt16 frame) { TvEngineInstance->renderFrame = frame; }

    tvtest::TableDevice table;
    std::unique_ptr<tvtest::EngineSession> engine;
};

TEST_F(ShaderCacheTest, OneShaderPerDescriptorAndFailuresStayNull) {
    ASSERT_TRUE(TvShaderCacheOpen(device));
    ASSERT_NE(TvShaderCacheTarget()->model, tvVSMODELNONE);
    const TvUInt32 skin = TvVsDescriptor(1, 0, 0, 1, 4, tvVSNORMALS | tvVSMODULATE);
    TvVertexShaderRegisters regs{};
    IDirect3DVertexShader9* first = TvVertexShaderGet(skin, &regs);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(regs.materialColor, 7);
    EXPECT_EQ(regs.bones, 8);
    const TvUInt32 other = TvVsDescriptor(0, 0, 0, 2, 0, tvVSPRELIT);
    ASSERT_NE(TvVertexShaderGet(other, nullptr), nullptr);
    // Both the last-hit path and the search give back the stored shader.
    regs = {};
    EXPECT_EQ(TvVertexShaderGet(skin, &regs), first);
    EXPECT_EQ(TvVertexShaderGet(skin, &regs), first);
    EXPECT_EQ(regs.bones, 8);
    EXPECT_EQ(TvVertexShaderCacheCount(), 2);

    // Nine texture sets fail to assemble; the null is kept as the answer.
    const TvUInt32 nine = TvVsDescriptor(0, 0, 0, 9, 0, 0);
    EXPECT_EQ(TvVertexShaderGet(nine, nullptr), nullptr);
    EXPECT_TRUE(TvVertexShaderCached(nine));
    EXPECT_EQ(TvVertexShaderGet(nine, nullptr), nullptr);
    EXPECT_EQ(TvVertexShaderCacheCount(), 3);

    // Closing releases every shader (the fixture checks the device's count
    // reaches zero) and answers null until the cache is opened again.
    TvShaderCacheClose();
    EXPECT_EQ(TvVertexShaderCacheCount(), 0);
    EXPECT_EQ(TvVertexShaderGet(skin, nullptr), nullptr);
}

TEST_F(ShaderCacheTest, DeviceWithoutVertexShadersGetsNull) {
    D3DCAPS9 caps{};
    ASSERT_EQ(device->GetDeviceCaps(&caps), D3D_OK);
    caps.VertexShaderVersion = D3DVS_VERSION(0, 0);
    ASSERT_TRUE(TvShaderCacheOpenWithCaps(device, &caps));
    EXPECT_EQ(TvVertexShaderGet(TvVsDescriptor(0, 0, 0, 1, 1, 0), nullptr), nullptr);

    // A vs_1_x device takes vs_1_1 and narrows the declaration types.
    caps.VertexShaderVersion = D3DVS_VERSION(1, 1);
    caps.DeclTypes = 0x3ff;
    ASSERT_TRUE(TvShaderCacheOpenWithCaps(device, &caps));
    EXPECT_EQ(TvShaderCacheTarget()->model, tvVSMODEL11);
    EXPECT_EQ(TvShaderCacheDeclTypes(),
              TvUInt32(D3DDTCAPS_UBYTE4 | D3DDTCAPS_UDEC3 | D3DDTCAPS_DEC3N));
    caps.VertexShaderVersion = D3DVS_VERSION(2, 0);
    caps.VS20Caps.DynamicFlowControlDepth = 0;
    caps.MaxVertexShaderConst = 1024;
    ASSERT_TRUE(TvShaderCacheOpenWithCaps(device, &caps));
    EXPECT_EQ(TvShaderCacheTarget()->model, tvVSMODEL20);
    EXPECT_EQ(TvShaderCacheTarget()->constants, 256u);
    caps.VS20Caps.DynamicFlowControlDepth = 24;
    ASSERT_TRUE(TvShaderCacheOpenWithCaps(device, &caps));
    EXPECT_EQ(TvShaderCacheTarget()->model, tvVSMODEL2X);
}

TEST_F(ShaderCacheTest, FullCacheEvictsTheLeastRecentlyUsed) {
    ASSERT_TRUE(TvShaderCacheOpen(device));
    // 256 descriptors that fail quickly (nine texture sets), one per frame,
    // inserted in descending key order so every insert shifts the array.
    std::vector<TvUInt32> keys;
    for (TvUInt32 i = 0; i < 256; ++i)
        keys.push_back(TvVsDescriptor(i & 15, i >> 4, 0, 9, 0, 0));
    std::reverse(keys.begin(), keys.end());
    for (size_t i = 0; i < keys.size(); ++i) {
        SetFrame(TvUInt16(10 + i));
        TvVertexShaderGet(keys[i], nullptr);
    }
    ASSERT_EQ(TvVertexShaderCacheCount(), 256);
    // The oldest two are used again, so the third oldest is the victim.
    SetFrame(400);
    TvVertexShaderGet(keys[0], nullptr);
    TvVertexShaderGet(keys[1], nullptr);
    const TvUInt32 fresh = TvVsDescriptor(0, 0, 0, 1, 0, 0);
    SetFrame(401);
    EXPECT_NE(TvVertexShaderGet(fresh, nullptr), nullptr);
    EXPECT_EQ(TvVertexShaderCacheCount(), 256);
    EXPECT_FALSE(TvVertexShaderCached(keys[2]));
    EXPECT_TRUE(TvVertexShaderCached(fresh));
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i == 2) continue;
        EXPECT_TRUE(TvVertexShaderCached(keys[i])) << i;
    }
    // Now the fresh entry is the oldest: its real shader is evicted and
    // released (a leaked shader would keep the device alive at tear-down).
    SetFrame(402);
    for (TvUInt32 key : keys)
        TvVertexShaderGet(key, nullptr);
    TvVertexShaderGet(TvVsDescriptor(0, 0, 1, 9, 0, 0), nullptr);
    EXPECT_FALSE(TvVertexShaderCached(fresh));
    EXPECT_EQ(TvVertexShaderCacheCount(), 256);
}

struct SkinVertex {
    float x, y, z;
    float weight[2];
    BYTE index[4]; // bone register offsets: slot * 3
};

// A two-weight skinned triangle drawn with the generated shader under each
// model: every vertex blends two bones picked through the indices, and the
// pixels must lie where the blended bones put the corners.
TEST_F(ShaderCacheTest, GeneratedSkinningShaderDrawsWhereItsBonesPutIt) {
    for (DWORD version : {D3DVS_VERSION(1, 1), D3DVS_VERSION(2, 0)}) {
        SCOPED_TRACE(version);
        D3DCAPS9 caps{};
        ASSERT_EQ(device->GetDeviceCaps(&caps), D3D_OK);
        caps.VertexShaderVersion = version;
        ASSERT_TRUE(TvShaderCacheOpenWithCaps(device, &caps));
        TvVertexShaderRegisters regs{};
        IDirect3DVertexShader9* shader =
            TvVertexShaderGet(TvVsDescriptor(0, 0, 0, 0, 2, tvVSMODULATE), &regs);
        ASSERT_NE(shader, nullptr);
        ASSERT_EQ(regs.materialColor, 5);
        ASSERT_EQ(regs.bones, 6);

        const D3DVERTEXELEMENT9 elements[] = {
            {0, 0, D3DDECLTYPE_FLOAT3, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_POSITION, 0},
            {0, 12, D3DDECLTYPE_FLOAT2, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_BLENDWEIGHT, 0},
            {0, 20, D3DDECLTYPE_UBYTE4, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_BLENDINDICES, 0},
            D3DDECL_END()};
        IDirect3DVertexDeclaration9* declaration = nullptr;
        ASSERT_EQ(device->CreateVertexDeclaration(elements, &declaration), D3D_OK);

        // Camera: identity view, projection scaling x by 0.5; the object
        // matrix moves everything by +0.25 in x, so NDC x = (x + 0.25) / 2.
        const D3DMATRIX identity{{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}};
        const D3DMATRIX halfX{{{0.5f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}};
        TvShaderSetCameraMatrices(&identity, &halfX);
        TvMatrix object{{1, 0, 0}, 0, {0, 1, 0}, 0, {0, 0, 1}, 0, {0.25f, 0, 0}, 0};
        TvShaderSetObjectMatrix(&object);

        ASSERT_EQ(device->SetVertexShader(shader), D3D_OK);
        std::vector<float> c(256 * 4, 0.0f);
        TvShaderTransformUpload(c.data());
        // Ambient is halved by the scale; the material colour then keeps it.
        c[16] = 0.5f, c[17] = 1, c[18] = 1.5f, c[19] = 1;
        TvShaderLightsUpload(c.data(), 0, 0.5f, 1);
        const TvRGBA material{255, 255, 255, 255};
        TvShaderMaterialColorUpload(&material, &regs);
        auto bone = [&](int slot, float tx, float ty) {
            const float rows[12] = {1, 0, 0, tx, 0, 1, 0, ty, 0, 0, 1, 0};
            ASSERT_EQ(device->SetVertexShaderConstantF(regs.bones + 3 * slot, rows, 3), D3D_OK);
        };
        for (int slot = 0; slot < 80; ++slot)
            bone(slot, 50, 50);
        bone(0, -0.25f, 0);    // vertex 0: all weight here
        bone(4, 0.5f, 0.5f);   // vertex 1: half of each ...
        bone(6, 0, 0);         //           ... so (0.25, 0.25)
        bone(7, 0.4f, 0);      // vertex 2: a quarter ...
        bone(2, -0.4f / 3, 0); //           ... three quarters: 0 in all
        const SkinVertex vertices[3] = {
            {-0.75f, -0.5f, 0, {1, 0}, {0, 30, 0, 0}},
            {0.75f, -0.5f, 0, {0.5f, 0.5f}, {12, 18, 0, 0}},
            {-0.75f, 0.5f, 0, {0.25f, 0.75f}, {21, 6, 0, 0}},
        };
        // Their places in normalised device coordinates (y up).
        const float corners[3][2] = {{-0.375f, -0.5f}, {0.625f, -0.25f}, {-0.25f, 0.5f}};

        ASSERT_EQ(device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE), D3D_OK);
        ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1), D3D_OK);
        ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_DIFFUSE), D3D_OK);
        ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1), D3D_OK);
        ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_DIFFUSE), D3D_OK);
        ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0, 1.0f, 0),
                  D3D_OK);
        ASSERT_EQ(device->BeginScene(), D3D_OK);
        ASSERT_EQ(device->SetVertexDeclaration(declaration), D3D_OK);
        EXPECT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, vertices, sizeof(SkinVertex)),
                  D3D_OK);
        ASSERT_EQ(device->EndScene(), D3D_OK);
        Read();

        auto edge = [&](int i, float x, float y) {
            const float* a = corners[i];
            const float* b = corners[(i + 1) % 3];
            const float ex = b[0] - a[0], ey = b[1] - a[1];
            return (ex * (y - a[1]) - ey * (x - a[0])) / std::sqrt(ex * ex + ey * ey);
        };
        int inside = 0, outside = 0;
        for (int py = 0; py < int(kSize); ++py)
            for (int px = 0; px < int(kSize); ++px) {
                const float x = 2.0f * px / kSize - 1, y = 1 - 2.0f * py / kSize;
                const float d = std::min({edge(0, x, y), edge(1, x, y), edge(2, x, y)});
                const Rgba p = Pixel(px, py);
                if (d > 2.0f / kSize) {
                    ++inside;
                    EXPECT_NEAR(p[0], 64, 1) << px << "," << py;
                    EXPECT_NEAR(p[1], 128, 1) << px << "," << py;
                    EXPECT_NEAR(p[2], 191, 1) << px << "," << py;
                } else if (d < -2.0f / kSize) {
                    ++outside;
                    EXPECT_EQ(p[0] | p[1] | p[2], 0) << px << "," << py;
                }
            }
        EXPECT_GT(inside, 50);
        EXPECT_GT(outside, 300);
        declaration->Release();
        TvShaderSetObjectMatrix(nullptr);
        TvShaderCacheClose();
    }
}

} // namespace
