// The skinned pipeline: the same skinned strip drawn through a generated
// vertex shader (default device) and blended on the processor with fixed
// function (device without vertex shaders) gives the same picture; and the
// order in which a shader's lights and fog give way to the bone palette.
//
// The strip spans x = -1 to 1, y = -0.5 to 0.5 at z = 4 (16 pixels a unit
// on a 64 x 64 frame). Bone 1 lifts its vertices (x = 1) by one unit; the
// middle ones (x = 0) are shared half and half:
//
//   screen:  x > 0 (left)            x < 0 (right)
//            /=====|  lifted, sloping |=====|  in place
#include "engine/anim/anim.h"
#include "engine/core/frame.h"
#include "engine/d3d9/d3d9device.h"
#include "engine/pipelines/pipelines.h"
#include "tests/support/data_fixture.h"
#include "tests/support/scene_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using tvtest::Bytes;

// The skinned geometry, written by the world layer and read back with a
// skin extension in place of its empty one.
TvGeometry* SkinnedStrip() {
    TvGeometry* g = TvGeometryCreate(6, 4, tvFORMATPOSITIONS | tvFORMATPRELIT);
    const TvVec3 p[6] = {{-1, -0.5f, 0}, {0, -0.5f, 0}, {1, -0.5f, 0},
                         {-1, 0.5f, 0},  {0, 0.5f, 0},  {1, 0.5f, 0}};
    for (int i = 0; i < 6; ++i) {
        g->morphTargets[0].verts[i] = p[i];
        g->preLitLum[i] = {255, 128, 0, 255};
    }
    g->morphTargets[0].boundingSphere = {{0, 0, 0}, 2};
    const TvUInt16 t[4][3] = {{0, 1, 4}, {0, 4, 3}, {1, 2, 5}, {1, 5, 4}};
    TvMaterial* m = TvMaterialCreate();
    for (int i = 0; i < 4; ++i) {
        g->triangles[i] = {{t[i][0], t[i][1], t[i][2]}, 0};
        TvGeometrySetTriangleMaterial(g, i, m);
    }
    TvMaterialDestroy(m);
    std::vector<TvUInt8> bytes;
    {
        TvStream* out = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSWRITE, nullptr);
        TvGeometryStreamWrite(g, out);
        TvMemoryStream result{};
        TvStreamClose(out, &result);
        bytes.assign(static_cast<TvUInt8*>(result.buffer),
                     static_cast<TvUInt8*>(result.buffer) + result.length);
        TvFree(result.buffer);
    }
    TvGeometryDestroy(g);
    // Skin: two bones, both used, up to two weights a vertex.
    Bytes skin;
    skin.u32(2 | 2 << 8 | 2 << 16);
    const TvUInt8 used[2] = {0, 1};
    skin.raw(used, 2);
    const TvUInt32 indices[6] = {0, 0x0100, 1, 0, 0x0100, 1};
    for (TvUInt32 i : indices)
        skin.u32(i);
    const float weights[6][4] = {{1, 0, 0, 0}, {0.5f, 0.5f, 0, 0}, {1, 0, 0, 0},
                                 {1, 0, 0, 0}, {0.5f, 0.5f, 0, 0}, {1, 0, 0, 0}};
    skin.raw(weights, sizeof(weights));
    TvMatrix identity;
    TvMatrixSetIdentity(&identity);
    skin.raw(&identity, sizeof identity).raw(&identity, sizeof identity);
    skin.u32(0).u32(0).u32(0);
    Bytes extension;
    extension.header(tvID_SKINPLUGIN, TvUInt32(skin.data.size()));
    extension.raw(skin.data.data(), skin.data.size());
    bytes.erase(bytes.end() - 12, bytes.end()); // the empty extension chunk
    Bytes ext;
    ext.header(tvCHUNKEXTENSION, TvUInt32(extension.data.size()));
    bytes.insert(bytes.end(), ext.data.begin(), ext.data.end());
    bytes.insert(bytes.end(), extension.data.begin(), extension.data.end());
    const TvUInt32 outer = TvUInt32(bytes.size() - 12);
    std::memcpy(bytes.data() + 4, &outer, 4);
    TvMemoryStream source{bytes.data(), TvUInt32(bytes.size())};
    TvStream* in = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSREAD, &source);
    TvGeometry* read = TvStreamFindChunk(in, tvCHUNKGEOMETRY, nullptr, nullptr)
                           ? TvGeometryStreamRead(in)
                           : nullptr;
    TvStreamClose(in, nullptr);
    return read;
}

struct Result {
    std::vector<std::uint8_t> pixels;
    bool shader = false;
    std::uint64_t refusals = 0;
    int offReference = -1; // pixels off the kept picture, -1 without one
};

Result DrawSkinned(tvd3d9::CapsProfile profile) {
    tvd3d9::SetCapsProfile(profile);
    Result result;
    auto engine = std::make_unique<tvtest::SceneEngine>();
    tvd3d9::SetCapsProfile(tvd3d9::CapsProfile::Default);
    EXPECT_TRUE(engine->ok());
    if (!engine->ok()) return result;
    TvCamera* camera = engine->MakeCamera({0, 0, 0});
    TvGeometry* g = SkinnedStrip();
    EXPECT_NE(g, nullptr);
    EXPECT_NE(TvGeometryGetSkin(g), nullptr);
    TvAtomic* atomic = TvAtomicCreate();
    TvFrame* frame = TvFrameCreate();
    const TvVec3 where{0, 0, 4};
    TvFrameTranslate(frame, &where, tvMATRIXOP_REPLACE);
    TvAtomicSetFrame(atomic, frame);
    TvAtomicSetGeometry(atomic, g, 0);
    atomic->pipeline = TvSkinGetPipeline();
    TvHierarchy* h =
        TvHierarchyCreate(2, nullptr, nullptr, tvHIERLOCALSPACE, sizeof(TvStdInterpFrame));
    TvMatrixSetIdentity(&h->matrices[0]);
    TvMatrixSetIdentity(&h->matrices[1]);
    h->matrices[1].pos = {0, 1, 0};
    TvSkinAtomicSetHierarchy(atomic, h);
    for (int frameNumber = 0; frameNumber < 2; ++frameNumber) // the second reuses the instance
        EXPECT_TRUE(engine->Frame(camera, [&] {
            TvD3D9SetRenderStateDeferred(D3DRS_CULLMODE, D3DCULL_NONE);
            EXPECT_NE(TvAtomicRender(atomic), nullptr);
        }));
    result.pixels = engine->Pixels();
    result.shader = TvGeometryGetSkin(g)->usesVertexShader != 0;
    result.refusals = engine->Refusals();
    // Both profiles are held against one kept picture (within 3 a channel).
    result.offReference = engine->CompareWithReference("pipelines_skinned_atomic", 3);
    EXPECT_EQ(tvd3d9::GetLastFrameCounters(TvD3D9GetDevice()).primitives, 4u);
    // The lifted half and the half in place.
    auto pixel = [&](int x, int y) { return engine->Pixel(x, y); };
    EXPECT_EQ(pixel(40, 32)[0], 255) << "x = -0.5, y = 0: in place";
    EXPECT_EQ(pixel(18, 16)[0], 255) << "x = 0.9, y = 1: lifted";
    EXPECT_EQ(pixel(18, 29)[0], 0) << "x = 0.9, y = 0.2: below the lifted end";
    TvSkinAtomicSetHierarchy(atomic, nullptr);
    TvHierarchyDestroy(h);
    TvAtomicDestroy(atomic);
    TvGeometryDestroy(g);
    TvFrameDestroy(frame);
    TvFrame* cameraFrame = TvCameraGetFrame(camera);
    TvCameraDestroy(camera);
    TvFrameDestroy(cameraFrame);
    return result;
}

TEST(SkinnedPipeline, ShaderAndProcessorSkinningDrawTheSamePicture) {
    const Result shader = DrawSkinned(tvd3d9::CapsProfile::Default);
    const Result processor = DrawSkinned(tvd3d9::CapsProfile::NoVertexShaders);
    EXPECT_TRUE(shader.shader);
    EXPECT_FALSE(processor.shader);
    EXPECT_EQ(shader.refusals, 0u);
    EXPECT_EQ(processor.refusals, 0u);
    ASSERT_EQ(shader.pixels.size(), processor.pixels.size());
    int differing = 0;
    for (size_t i = 0; i < shader.pixels.size(); i += 4)
        for (int c = 0; c < 3; ++c)
            if (std::abs(int(shader.pixels[i + c]) - int(processor.pixels[i + c])) > 8) {
                ++differing;
                break;
            }
    EXPECT_LE(differing, 4) << "pixels differing by more than 8 in a channel";
    for (const Result* r : {&shader, &processor}) {
        EXPECT_GE(r->offReference, 0) << "no usable reference";
        EXPECT_LE(r->offReference, 16) << (r->shader ? "shader" : "processor") << " skinning";
    }
}

TEST(SkinnedPipeline, LightsAndFogGiveWayToThePaletteInOrder) {
    // Base registers: 5 + 2D + (P ? ceil(P/4) + 2P) + (S ? ceil(S/4) + 4S) + fog + modulate.
    struct Row {
        TvUInt32 in;
        TvInt32 palette, constants;
        TvUInt32 out;
    };
    const TvUInt32 fog = 1u << 24;
    const Row rows[] = {
        // Fits as it is.
        {TvVsDescriptor(2, 1, 1, 1, 2, 0), 10, 256, TvVsDescriptor(2, 1, 1, 1, 2, 0)},
        // Spot lights go first, one at a time.
        {TvVsDescriptor(1, 1, 2, 0, 2, 0), 80, 5 + 2 + 3 + 6 + 240,
         TvVsDescriptor(1, 1, 1, 0, 2, 0)},
        // Then point lights, then directional ones.
        {TvVsDescriptor(2, 1, 1, 0, 2, 0), 81, 5 + 4 + 243, TvVsDescriptor(2, 0, 0, 0, 2, 0)},
        {TvVsDescriptor(3, 1, 0, 0, 2, 0), 81, 5 + 2 + 243, TvVsDescriptor(1, 0, 0, 0, 2, 0)},
        // Fog last.
        {TvVsDescriptor(1, 0, 0, 0, 2, 0) | fog, 82, 5 + 246, TvVsDescriptor(0, 0, 0, 0, 2, 0)},
        // Nothing left to remove: returned as far as it went.
        {TvVsDescriptor(1, 0, 0, 0, 2, 0), 90, 256, TvVsDescriptor(0, 0, 0, 0, 2, 0)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(TvSkinFitDescriptor(row.in, row.palette, row.constants), row.out);
    }
}

} // namespace
