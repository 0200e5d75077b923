// Flames: the fixed-step cadence, birth on the source's vertices in world
// space, slot reuse in the same pass, emitting off, and the last draw of the
// random sequence that rounds up to 1.
#include "tests/game/game_fixture.h"

#include "engine/pipelines/pipelines.h"

#include <set>

namespace {

using gametest::GameScene;

// Multiplicative inverse modulo 2^32 of an odd number (Newton's iteration).
uint32_t InverseOdd(uint32_t a) {
    uint32_t x = a;
    for (int i = 0; i < 5; ++i)
        x *= 2 - a * x;
    return x;
}

class FlameTest : public GameScene {
  protected:
    void SetUp() override {
        GameScene::SetUp();
        gametest::WriteGameFiles(false);
        LoadLevel(0);
        ASSERT_EQ(EnemyLoadCharacters(), 1);
        PlaceEnemy(10, 40, 20);
    }
    void TearDown() override { FlameDestroy(system_); }
    FlameSystem* Make(int32_t count, float lifetime, float interval) {
        system_ = FlameCreate(count, lifetime, interval, enemy.atomic, nullptr);
        if (system_) {
            for (int c = 0; c < 4; ++c)
                system_->colour[c] = float(c == 0 ? 212 : c == 1 ? 112 : c == 2 ? 48 : 255);
            system_->baseSpeed = 0.25f;
            system_->speedVariation = 0.1f;
            system_->acceleration = {0, 98.1f, 0};
            system_->drag = 0.25f;
            FlameSetIntensity(system_, 0.2f, 0);
            system_->emitting = 1;
        }
        return system_;
    }
    // The source's corners in world space.
    std::set<std::tuple<float, float, float>> Corners() {
        std::set<std::tuple<float, float, float>> out;
        const TvMatrix* w = TvFrameGetWorldMatrix(TvAtomicGetFrame(enemy.atomic));
        const TvMorphTarget& t = enemy.atomic->geometry->morphTargets[0];
        for (int i = 0; i < enemy.atomic->geometry->numVertices; ++i) {
            TvVec3 p;
            TvVec3TransformPoint(&p, &t.verts[i], w);
            out.insert({p.x, p.y, p.z});
        }
        return out;
    }
    FlameSystem* system_ = nullptr;
};

TEST_F(FlameTest, TheGamesSystemBornsAHundredAndFortyTwoAStep) {
    ASSERT_EQ(FlameSetupForGame(), 1);
    system_ = game.flames;
    game.flames = nullptr;
    EXPECT_EQ(system_->spawnCount, 142);
    EXPECT_EQ(system_->maxCount, 5000);
    FlameStep(system_, 1.0f / 70);
    EXPECT_EQ(system_->liveCount, 142);
    // Birth colour: 0.2 x (212, 112, 48, 255), rounded.
    EXPECT_EQ(system_->colours[0].red, 42);
    EXPECT_EQ(system_->colours[0].green, 22);
    EXPECT_EQ(system_->colours[0].blue, 10);
    EXPECT_EQ(system_->colours[0].alpha, 51);
}

TEST_F(FlameTest, AtOneHundredAndFortyFramesASecondEverySecondFrameSteps) {
    Make(5000, 0.5f, 1.0f / 70);
    for (int frame = 1; frame <= 10; ++frame) {
        FlameStep(system_, 1.0f / 140);
        EXPECT_NEAR(system_->simulatedTime, float(frame / 2) / 70, 1e-6f) << frame;
    }
    // A long frame still makes only one step.
    FlameStep(system_, 1.0f);
    EXPECT_NEAR(system_->simulatedTime, 6.0f / 70, 1e-6f);
}

TEST_F(FlameTest, NewbornsSitOnTheSurfaceUntilTheNextStep) {
    Make(5000, 0.5f, 1.0f / 70);
    const auto corners = Corners();
    FlameStep(system_, 1.0f / 70);
    const int32_t born = system_->liveCount;
    ASSERT_GT(born, 0);
    std::vector<TvVec3> first(system_->positions, system_->positions + born);
    for (const TvVec3& p : first)
        EXPECT_TRUE(corners.count({p.x, p.y, p.z})) << p.x << " " << p.y << " " << p.z;
    FlameStep(system_, 1.0f / 70);
    EXPECT_EQ(system_->liveCount, 2 * born);
    // Moved out along the normal (speed 0.15 to 0.35) and up by the rise.
    for (int32_t j = 0; j < born; ++j) {
        const TvVec3 d = TvVec3Sub(system_->positions[j], first[size_t(j)]);
        EXPECT_GT(TvVec3Length(&d), 0.0f);
        EXPECT_LT(TvVec3Length(&d), 0.1f);
    }
    // Faded by the age of one step.
    EXPECT_LT(system_->colours[0].red, 42);
}

TEST_F(FlameTest, ADeadParticlesSlotIsReusedInTheSamePass) {
    // Four born a step (12 / 0.025 x 0.01); a newborn ages a step at a time
    // and dies in the third step after its birth.
    Make(12, 0.025f, 0.01f);
    ASSERT_EQ(system_->spawnCount, 4);
    for (int step = 1; step <= 3; ++step) {
        FlameStep(system_, 0.01f);
        EXPECT_EQ(system_->liveCount, 4 * step);
    }
    FlameStep(system_, 0.01f);
    EXPECT_EQ(system_->liveCount, 12);
    EXPECT_EQ(system_->particles[0].active, 1);
    EXPECT_EQ(system_->particles[0].age, 0.0f);
    EXPECT_NEAR(system_->particles[4].age, 0.02f, 1e-6f);
}

TEST_F(FlameTest, WithEmittingOffTheLivingFinishAndNoneAreBorn) {
    Make(12, 0.025f, 0.01f);
    FlameStep(system_, 0.01f);
    system_->emitting = 0;
    FlameStep(system_, 0.01f);
    FlameStep(system_, 0.01f);
    EXPECT_EQ(system_->liveCount, 4);
    FlameStep(system_, 0.01f);
    EXPECT_EQ(system_->liveCount, 0);
    EXPECT_EQ(system_->particles[0].active, 0);
    EXPECT_EQ(system_->colours[0].red, 0);
    FlameStep(system_, 0.01f);
    EXPECT_EQ(system_->liveCount, 0);
}

TEST_F(FlameTest, ADrawThatRoundsUpToOneTakesTheLastVertex) {
    Make(5000, 0.5f, 1.0f / 70);
    // The state whose next value is 2^32 - 1: as a float it is 1.0.
    system_->randomState = (0xffffffffu - 907633515u) * InverseOdd(196314165u);
    uint32_t probe = system_->randomState;
    ASSERT_EQ(FlameRandom(&probe), 1.0f);
    FlameStep(system_, 1.0f / 70);
    const TvMatrix* w = TvFrameGetWorldMatrix(TvAtomicGetFrame(enemy.atomic));
    TvVec3 last;
    TvVec3TransformPoint(&last, &enemy.atomic->geometry->morphTargets[0].verts[7], w);
    EXPECT_EQ(system_->positions[0].x, last.x);
    EXPECT_EQ(system_->positions[0].y, last.y);
    EXPECT_EQ(system_->positions[0].z, last.z);
}

} // namespace

namespace {

// What a draw hands the particle plugin: the live particles' positions and
// colours, the live count, 6 x 6 additive quads textured from (0, 0) to
// (1, 1), on the skybox's frame.
TEST_F(FlameTest, RenderHandsTheLiveParticlesToTheParticleAtomic) {
    ASSERT_EQ(FlameSetupForGame(), 1);
    FlameSystem* f = game.flames;
    ASSERT_NE(f->atomic, nullptr);
    EXPECT_EQ(TvAtomicGetFrame(f->atomic), TvClumpGetFrame(game.skybox));
    for (int i = 0; i < 3; ++i)
        FlameStep(f, 1.0f / 70);
    FlameRender(f);
    const TvParticles* r = TvParticlesGet(f->atomic);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->liveParticles, f->liveCount);
    EXPECT_EQ(r->liveParticles, 3 * 142);
    EXPECT_EQ(r->size.x, 6.0f);
    EXPECT_EQ(r->size.y, 6.0f);
    EXPECT_EQ(r->srcBlend, 2u);
    EXPECT_EQ(r->destBlend, 2u);
    EXPECT_EQ(r->vertexAlpha, 1);
    EXPECT_EQ(r->texCoords[2], 1.0f);
    EXPECT_EQ(r->texCoords[3], 1.0f);
    TvParticleArray positions, colours;
    ASSERT_TRUE(TvParticlesLock(f->atomic, &positions, tvPARTICLEPOSITION, 0));
    ASSERT_TRUE(TvParticlesLock(f->atomic, &colours, tvPARTICLECOLOR, 0));
    for (int32_t j : {0, 141, 3 * 142 - 1}) {
        const auto* p = reinterpret_cast<const TvVec3*>(
            static_cast<const TvUInt8*>(positions.data) + size_t(j) * size_t(positions.stride));
        const auto* c = reinterpret_cast<const TvRGBA*>(static_cast<const TvUInt8*>(colours.data) +
                                                        size_t(j) * size_t(colours.stride));
        EXPECT_EQ(p->x, f->positions[j].x) << j;
        EXPECT_EQ(p->y, f->positions[j].y) << j;
        EXPECT_EQ(c->red, f->colours[j].red) << j;
        EXPECT_EQ(c->alpha, f->colours[j].alpha) << j;
    }
}

} // namespace
