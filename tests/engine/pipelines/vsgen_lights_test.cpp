// Light constants: which lights reach an object and where they land in the
// register layout, in the object's own space.
#include "engine/core/frame.h"
#include "engine/pipelines/pipelines.h"
#include "tests/support/world_fixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct PlacedLight {
    TvLight* light;
    TvFrame* frame;
};

// Creates the light and a frame of its own at the given point, so each light can be placed and
// freed as one. A radius of 0 is left for lights that have no range.
PlacedLight Make(TvInt32 type, TvVec3 at, TvRGBAReal colour, TvReal radius = 0) {
    PlacedLight p{TvLightCreate(type), TvFrameCreate()};
    TvFrameTranslate(p.frame, &at, tvMATRIXOP_REPLACE);
    TvLightSetFrame(p.light, p.frame);
    TvLightSetColor(p.light, &colour);
    p.light->radius = radius;
    return p;
}

// Detaches the light from its frame first, then destroys the light and then the frame.
void Free(PlacedLight& p) {
    TvLightSetFrame(p.light, nullptr);
    TvLightDestroy(p.light);
    TvFrameDestroy(p.frame);
}

// Register reg is the four floats starting at c[reg * 4], so register 5 is checked against c[20]
// to c[23].
void ExpectRegister(const std::vector<float>& c, int reg, std::vector<float> want) {
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(c[reg * 4 + i], want[i], 1e-4f) << "c" << reg << "[" << i << "]";
}

TEST(ShaderLights, SectorLightsInObjectSpaceAndLayout) {
    tvtest::EngineSession engine{{TvWorldPluginAttach}, tvtest::WorldOptions()};
    ASSERT_TRUE(engine.ok());
    const TvBBox box{{100, 100, 100}, {-100, -100, -100}};
    TvWorld* world = TvWorldCreate(tvFORMATLIGHTING | tvFORMATNORMALS | tvFORMATPRELIT, &box);
    ASSERT_NE(world, nullptr);
    // The build reads the current world: clearing its lighting flag below changes what gets
    // written.
    TvEngineInstance->currentWorld = world;

    PlacedLight ambient = Make(tvLIGHTAMBIENT, {0, 0, 0}, {0.25f, 0.5f, 0.75f, 1});
    PlacedLight sun = Make(tvLIGHTDIRECTIONAL, {0, 0, 0}, {1, 0.5f, 0.25f, 1});
    PlacedLight atomicsOnly = Make(tvLIGHTDIRECTIONAL, {0, 0, 0}, {1, 1, 1, 1});
    // This light is left out of the build. Only one directional light is counted, and c6 holds the
    // sun's colour.
    atomicsOnly.light->object.header.flags = tvLIGHTLIGHTATOMICS;
    ASSERT_NE(TvWorldAddLight(world, ambient.light), nullptr);
    ASSERT_NE(TvWorldAddLight(world, sun.light), nullptr);
    ASSERT_NE(TvWorldAddLight(world, atomicsOnly.light), nullptr);

    // Local lights tied to the sector by hand; the point light twice.
    PlacedLight point = Make(tvLIGHTPOINT, {12, 0, 0}, {0, 1, 0, 1}, 4);
    PlacedLight hard = Make(tvLIGHTSPOT, {10, 2, 0}, {0, 0, 1, 1}, 8);
    PlacedLight soft = Make(tvLIGHTSOFTSPOT, {10, 0, 4}, {1, 0, 1, 1}, 2);
    hard.light->minusCosAngle = -0.5f;
    soft.light->minusCosAngle = -0.5f;
    TvWorldSector sector{};
    TvLinkListInit(&sector.lightTies);
    TvSectorTie ties[4] = {};
    // Tied twice, the point light still counts once. The descriptor shows one point light and
    // gives it only c7 to c9.
    TvLight* tied[4] = {point.light, hard.light, point.light, soft.light};
    for (int i = 0; i < 4; ++i) {
        ties[i].object = tied[i];
        ties[i].sector = &sector;
        TvLinkListAddBack(&sector.lightTies, &ties[i].inSector);
    }

    // The sector's object space: scaled by 2 and moved 10 along x.
    const TvMatrix object{{2, 0, 0}, 0, {0, 2, 0}, 0, {0, 0, 2}, 0, {10, 0, 0}, 0};
    TvShaderSetObjectMatrix(&object);
    // Filling every register with -7 makes unwritten ones stand out. The check on c19 below shows
    // nothing is written past the returned end.
    std::vector<float> c(256 * 4, -7.0f);
    // Bits above the low twelve pass through. 0xfffff comes back as 0xff000 with the light counts,
    // and later 0x3fff comes back as 0x3000.
    TvUInt32 descriptor = 0xfffff;
    float* end = TvShaderLightsBuild(&sector, 0, c.data(), &descriptor);
    EXPECT_EQ(descriptor, 0xff000u | TvVsDescriptor(1, 1, 2, 0, 0, 0));
    // The layout is 5 + 2 directional + (1 + 2) point + (1 + 2 * 4) spot, which makes 19
    // registers.
    EXPECT_EQ(end, c.data() + 19 * 4);
    ExpectRegister(c, 4, {0.25f, 0.5f, 0.75f, 0}); // prelit: w = 0
    ExpectRegister(c, 5, {0, 0, 0.5f, 0});         // the frame's at, scaled back
    ExpectRegister(c, 6, {1, 0.5f, 0.25f, 0});
    ExpectRegister(c, 7, {0.5f, 0, 0, 0}); // radius 4 -> 2 in object space
    ExpectRegister(c, 8, {1, 0, 0, 0});
    ExpectRegister(c, 9, {0, 1, 0, 0});
    // This register holds one value per spot. Radii 8 and 2 halve to 4 and 1 in object space, and
    // are stored as 0.25 and 1, like the point light's 0.5.
    ExpectRegister(c, 10, {0.25f, 1, 0, 0});
    ExpectRegister(c, 11, {0, 1, 0, 0});
    ExpectRegister(c, 13, {999.99994f, -499.99997f, 0.5f, 0});
    ExpectRegister(c, 14, {0, 0, 1, 0});
    ExpectRegister(c, 15, {0, 0, 2, 0});
    ExpectRegister(c, 17, {2, -1, 0.5f, 0});
    ExpectRegister(c, 18, {1, 0, 1, 0});
    EXPECT_EQ(c[19 * 4], -7.0f);

    // Every light counts again on the next build; without the lighting
    // flag only the ambient register is written, with no lights.
    descriptor = 0;
    TvShaderLightsBuild(&sector, 0, c.data(), &descriptor);
    EXPECT_EQ(descriptor, TvVsDescriptor(1, 1, 2, 0, 0, 0));
    world->flags &= ~tvFORMATLIGHTING;
    descriptor = 0x3fff;
    EXPECT_EQ(TvShaderLightsBuild(&sector, 0, c.data(), &descriptor), c.data() + 5 * 4);
    EXPECT_EQ(descriptor, 0x3000u);
    ExpectRegister(c, 4, {0, 0, 0, 0});

    TvShaderSetObjectMatrix(nullptr);
    TvEngineInstance->currentWorld = nullptr;
    // Only the three lights added to the world are removed from it. The tied ones live only in the
    // hand-built sector.
    for (PlacedLight* p : {&ambient, &sun, &atomicsOnly})
        TvWorldRemoveLight(world, p->light);
    for (PlacedLight* p : {&ambient, &sun, &atomicsOnly, &point, &hard, &soft})
        Free(*p);
    TvWorldDestroy(world);
}

} // namespace
