// World-space immediate mode's pipelines on the real device: the per-type
// render pipeline slots with their error for types outside 1 to 6, and
// vertices submitted through the transform and render pipelines landing
// where their world matrix puts them.
//
// The scene is 64 x 64, the camera at the origin looking along +z with a
// view window of 0.5 (at z = 5 the view spans x and y from -2.5 to 2.5,
// 12.8 pixels a unit); world +x shows on the left half.
#include "engine/core/camera.h"
#include "engine/core/frame.h"
#include "engine/d3d9/d3d9device.h"
#include "engine/pipelines/pipelines.h"
#include "tests/support/scene_fixture.h"

#include <gtest/gtest.h>

namespace {

using tvtest::SceneEngine;

TEST(Im3DPipelines, EachPrimitiveTypeHasARenderSlotAndOthersAreRefused) {
    SceneEngine engine;
    ASSERT_TRUE(engine.ok());
    TvPipeline* transform = TvIm3DGetTransformPipeline();
    ASSERT_NE(transform, nullptr);
    ASSERT_EQ(transform->numNodes, 1);
    EXPECT_STREQ(transform->nodes[0].definition->name, "ImmInstance.qfd");
    TvPipeline* render = TvIm3DGetRenderPipeline(tvPRIMTYPETRILIST);
    ASSERT_NE(render, nullptr);
    EXPECT_STREQ(render->nodes[0].definition->name, "nodeD3D9SubmitNoLight.qfd");

    struct Case {
        TvInt32 type;
        bool refused;
        bool filled; // has the shared render pipeline after start
    };
    const Case cases[] = {{-1, true, false}, {0, true, false},  {1, false, true},
                          {2, false, true},  {3, false, true},  {4, false, true},
                          {5, false, true},  {6, false, false}, {7, true, false}};
    TvError e{};
    TvErrorGet(&e);
    ASSERT_EQ(e.code, tvERRNOERROR);
    TvPipeline* mine = TvPipelineCreate();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(TvIm3DGetRenderPipeline(c.type), c.filled ? render : nullptr);
        EXPECT_EQ(TvIm3DSetRenderPipeline(mine, c.type), c.refused ? nullptr : mine);
        if (c.refused) continue;
        EXPECT_EQ(TvIm3DGetRenderPipeline(c.type), mine);
        // Null puts the default back (none for type 6).
        TvIm3DSetRenderPipeline(nullptr, c.type);
        EXPECT_EQ(TvIm3DGetRenderPipeline(c.type), c.filled ? render : nullptr);
    }
    // The first refusal (type -1) is the error kept.
    TvErrorGet(&e);
    EXPECT_EQ(e.moduleId, TvUInt32(tvMODULECORE));
    EXPECT_EQ(e.code, 37u);
    EXPECT_EQ(TvIm3DSetTransformPipeline(mine), mine);
    EXPECT_EQ(TvIm3DSetTransformPipeline(nullptr), transform);
    TvPipelineDestroy(mine);
}

TEST(Im3DPipelines, SubmittedVerticesDrawWhereTheirMatrixPutsThem) {
    SceneEngine engine;
    ASSERT_TRUE(engine.ok());
    TvCamera* camera = engine.MakeCamera({0, 0, 0});
    ASSERT_NE(camera, nullptr);
    // A red triangle around the origin moved to (1, 0, 5) by its matrix, and
    // an indexed green quad at (-1.5, 0, 5) drawn as two triangles.
    const TvUInt32 red = 0xFFFF0000, green = 0xFF00FF00;
    const TvIm3DVertex triangle[3] = {{{-0.8f, -0.8f, 0}, {0, 0, -1}, red, 0, 0},
                                      {{0.8f, -0.8f, 0}, {0, 0, -1}, red, 0, 0},
                                      {{0, 0.8f, 0}, {0, 0, -1}, red, 0, 0}};
    const TvIm3DVertex quad[4] = {{{-2.3f, -0.5f, 5}, {0, 0, -1}, green, 0, 0},
                                  {{-0.7f, -0.5f, 5}, {0, 0, -1}, green, 0, 0},
                                  {{-0.7f, 0.5f, 5}, {0, 0, -1}, green, 0, 0},
                                  {{-2.3f, 0.5f, 5}, {0, 0, -1}, green, 0, 0}};
    const TvUInt16 quadIndices[6] = {0, 1, 2, 0, 2, 3};
    TvMatrix at;
    TvMatrixSetIdentity(&at);
    const TvVec3 where{1, 0, 5};
    TvMatrixTranslate(&at, &where, tvMATRIXOP_REPLACE);
    const TvIm3DTransformed draws[] = {
        {triangle, 3, nullptr, 0, &at, tvPRIMTYPETRILIST, 0x2 | 0x4},
        {quad, 4, quadIndices, 6, nullptr, tvPRIMTYPETRILIST, 0x2},
    };
    bool submitted = true;
    ASSERT_TRUE(engine.Frame(camera, [&] {
        TvD3D9GetDevice()->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
        for (const TvIm3DTransformed& d : draws)
            submitted = TvIm3DSubmit(&d) && submitted;
    }));
    EXPECT_TRUE(submitted);
    // Centres: the triangle at x = 1 (pixel column 32 - 12.8 = 19.2), the
    // quad at x = -1.5 (column 51.2); both on the middle row.
    const struct {
        int x, y, r, g, b;
    } probes[] = {{19, 32, 255, 0, 0}, {51, 32, 0, 255, 0}, {32, 4, 0, 0, 0}, {4, 60, 0, 0, 0}};
    for (const auto& p : probes) {
        SCOPED_TRACE(testing::Message() << p.x << "," << p.y);
        const auto px = engine.Pixel(p.x, p.y);
        EXPECT_NEAR(px[0], p.r, 2);
        EXPECT_NEAR(px[1], p.g, 2);
        EXPECT_NEAR(px[2], p.b, 2);
    }
    // A type without a render pipeline submits nothing.
    const TvIm3DTransformed points{triangle, 3, nullptr, 0, nullptr, tvPRIMTYPEPOINTLIST, 0};
    EXPECT_FALSE(TvIm3DSubmit(&points));
    EXPECT_EQ(engine.Refusals(), 0u);
    TvFrame* frame = TvCameraGetFrame(camera);
    TvCameraDestroy(camera);
    TvFrameDestroy(frame);
}

} // namespace
