// Particle atomics: flag normalisation and attribute arrays, locks, and
// frames of quads read back: colours, live counts past the maximum, no draw
// at zero, and batches of 65 532 vertices.
#include "engine/core/frame.h"
#include "engine/d3d9/d3d9device.h"
#include "engine/pipelines/pipelines.h"
#include "tests/support/scene_fixture.h"

#include <gtest/gtest.h>

namespace {

class Particles : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(engine.ok());
        camera = engine.MakeCamera({0, 0, 0});
    }
    void TearDown() override {
        TvFrame* frame = TvCameraGetFrame(camera);
        TvCameraDestroy(camera);
        TvFrameDestroy(frame);
        EXPECT_EQ(engine.Refusals(), 0u);
    }
    bool Draw(TvAtomic* atomic) {
        return engine.Frame(camera, [&] {
            TvD3D9SetRenderStateDeferred(D3DRS_CULLMODE, D3DCULL_NONE);
            TvAtomicRender(atomic);
        });
    }
    tvtest::SceneEngine engine;
    TvCamera* camera = nullptr;
};

TEST_F(Particles, FlagsGiveTheArraysAndLocksAnswerForThemOnly) {
    struct Row {
        TvUInt32 flags;
        TvUInt32 present, absent;
        TvInt32 strides[2];
    };
    const Row rows[] = {
        // Positions and colours in arrays of their own; constant texture rectangle.
        {0x80003, tvPARTICLEPOSITION | tvPARTICLECOLOR, tvPARTICLESIZE, {12, 4}},
        // Orientation replaces position, size and angle.
        {0x8000A, tvPARTICLECOLOR | tvPARTICLEMATRIX, tvPARTICLEPOSITION, {4, 64}},
        // Interleaved: one stride for all.
        {tvPARTICLEPOSITION | tvPARTICLECOLOR | tvPARTICLEINTERLEAVED,
         tvPARTICLEPOSITION | tvPARTICLECOLOR,
         tvPARTICLESIZE,
         {16, 16}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.flags);
        TvAtomic* a = TvParticlesCreate(10, row.flags, 0);
        ASSERT_NE(a, nullptr);
        TvParticleArray array{};
        int k = 0;
        for (TvUInt32 bit = 1; bit <= 0x100; bit <<= 1) {
            if (!(row.present & bit)) continue;
            ASSERT_TRUE(TvParticlesLock(a, &array, bit, tvPARTICLELOCKWRITE));
            EXPECT_NE(array.data, nullptr);
            EXPECT_EQ(array.stride, row.strides[k++]);
        }
        TvParticlesUnlock(a);
        const TvInt32 changed = TvParticlesGet(a)->changedTypes;
        EXPECT_FALSE(TvParticlesLock(a, &array, row.absent, tvPARTICLELOCKWRITE));
        EXPECT_EQ(array.data, nullptr);
        EXPECT_EQ(array.stride, 0);
        TvParticlesUnlock(a);
        EXPECT_EQ(TvParticlesGet(a)->changedTypes, changed);
        TvParticlesDestroy(a);
    }
    // A per-particle attribute with its constant counterpart keeps the
    // particle's own and every other request.
    TvAtomic* both =
        TvParticlesCreate(4, tvPARTICLEVTXCOLOR | tvPARTICLECONSTVTXCOLOR | tvPARTICLESIZE, 0);
    ASSERT_NE(both, nullptr);
    EXPECT_EQ(TvParticlesGet(both)->flags &
                  (tvPARTICLEVTXCOLOR | tvPARTICLECONSTVTXCOLOR | tvPARTICLESIZE),
              TvUInt32(tvPARTICLEVTXCOLOR | tvPARTICLESIZE));
    TvParticlesDestroy(both);
}

TEST_F(Particles, QuadsFaceTheCameraInTheirColours) {
    TvAtomic* a = TvParticlesCreate(3, tvPARTICLEPOSITION | tvPARTICLECOLOR, 0);
    ASSERT_NE(a, nullptr);
    TvParticleArray positions{}, colours{};
    ASSERT_TRUE(TvParticlesLock(a, &positions, tvPARTICLEPOSITION, tvPARTICLELOCKWRITE));
    ASSERT_TRUE(TvParticlesLock(a, &colours, tvPARTICLECOLOR, tvPARTICLELOCKWRITE));
    const TvVec3 at[3] = {{1, 0, 4}, {0, 0, 4}, {-1, 0, 4}}; // screen left, middle, right
    const TvRGBA c[3] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}};
    for (int i = 0; i < 3; ++i) {
        static_cast<TvVec3*>(positions.data)[i] = at[i];
        static_cast<TvRGBA*>(colours.data)[i] = c[i];
    }
    TvParticlesUnlock(a);
    TvParticles* r = TvParticlesGet(a);
    r->size = {0.5f, 0.5f};
    r->vertexAlpha = 0;

    r->liveParticles = 0; // nothing to draw
    ASSERT_TRUE(Draw(a));
    EXPECT_EQ(tvd3d9::GetLastFrameCounters(TvD3D9GetDevice()).drawCalls, 0u);

    r->liveParticles = 7; // more than exist: the three there are
    ASSERT_TRUE(Draw(a));
    EXPECT_EQ(tvd3d9::GetLastFrameCounters(TvD3D9GetDevice()).primitives, 6u);
    // 16 pixels a unit at z = 4: centres at columns 16, 32 and 48.
    const int expect[3][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    for (int i = 0; i < 3; ++i) {
        const auto px = engine.Pixel(16 + 16 * i, 32);
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_NEAR(px[ch], expect[i][ch], 2) << "particle " << i;
    }
    EXPECT_EQ(engine.Pixel(24, 32)[0] + engine.Pixel(24, 32)[1], 0); // between the quads
    // The kept picture, within 3 a channel (a few edge pixels may differ).
    const int off = engine.CompareWithReference("pipelines_particles", 3);
    EXPECT_GE(off, 0) << "no usable reference";
    EXPECT_LE(off, 16);
    TvParticlesDestroy(a);
}

TEST_F(Particles, LargeSystemsDrawInBatches) {
    TvAtomic* a = TvParticlesCreate(20000, tvPARTICLEPOSITION, 0);
    ASSERT_NE(a, nullptr);
    TvParticleArray positions{};
    ASSERT_TRUE(TvParticlesLock(a, &positions, tvPARTICLEPOSITION, tvPARTICLELOCKWRITE));
    for (int i = 0; i < 20000; ++i)
        static_cast<TvVec3*>(positions.data)[i] = {float(i % 100) * 0.02f - 1,
                                                   float(i / 100) * 0.01f - 1, 4};
    TvParticlesUnlock(a);
    TvParticles* r = TvParticlesGet(a);
    r->size = {0.02f, 0.02f};
    r->color = {255, 255, 255, 255};
    r->liveParticles = 20000;
    ASSERT_TRUE(Draw(a));
    const tvd3d9::FrameCounters counters = tvd3d9::GetLastFrameCounters(TvD3D9GetDevice());
    EXPECT_EQ(counters.drawCalls, 2u); // 65 532 vertices, then 14 468
    EXPECT_EQ(counters.primitives, 40000u);
    TvParticlesDestroy(a);
}

} // namespace
