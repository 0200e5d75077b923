// The game on the project's generated data set: both levels, the skinned
// creature with its flames, the gun's muzzle, and the death with its
// reduced animations.
#include "tests/game/game_fixture.h"

#include "tools/assets/assets.h"

namespace {

namespace fs = std::filesystem;

class GeneratedData : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(tvassets::WriteDataSet(".", &error)) << error;
        engine_ = std::make_unique<gametest::GameEngine>();
        ASSERT_TRUE(engine_->ok());
    }
    void TearDown() override { engine_.reset(); }
    // Plays frames as the idle step does, without the clock.
    void Play(int frames, float t) {
        for (int i = 0; i < frames; ++i) {
            game.eventCount = 0;
            GameUpdate(t);
            DeathClockStep(t);
            GameRender();
            for (int e = 0; e < game.eventCount; ++e)
                events_.push_back(game.events[e]);
        }
    }
    void Start(int level) {
        game.level = 0;
        game.world = GameLoadWorld(0);
        ASSERT_NE(game.world, nullptr);
        game.camera = GameCreateCamera(game.world, 640, 480);
        ASSERT_NE(game.camera, nullptr);
        game.level = level;
        game.startRequested = 1;
        GameIdle();
        ASSERT_EQ(game.playing, 1);
        ASSERT_EQ(game.level, level);
    }
    float Ground(float x, float z) {
        float y = -1e30f;
        EXPECT_TRUE(GameProbeGround(game.world, x, z, &y)) << x << " " << z;
        return y;
    }
    TvVec3 EnemyPos() const { return TvFrameGetMatrix(TvClumpGetFrame(enemy.clump))->pos; }

    // The data set is written first, by an engine of its own; the game's
    // engine comes up after it.
    gametest::TempFolder folder_;
    std::unique_ptr<gametest::GameEngine> engine_;
    std::vector<std::string> events_;
};

TEST_F(GeneratedData, BothLevelsPlayWithTheCreatureOnTheGround) {
    for (int level : {0, 1}) {
        SCOPED_TRACE(level);
        Start(level);
        ASSERT_NE(enemy.clump, nullptr);
        ASSERT_NE(enemy.hierarchy, nullptr);
        ASSERT_NE(enemy.upperBody, nullptr);
        ASSERT_NE(game.gun, nullptr);
        ASSERT_NE(game.skybox, nullptr);
        ASSERT_NE(weapon.muzzle, nullptr);
        ASSERT_NE(game.flames, nullptr);
        Play(300, 0.01f);
        const TvVec3 e = EnemyPos();
        // Lifted by the ground a step ahead of it, so on a slope within a
        // few units of 35 above the ground under it.
        EXPECT_NEAR(e.y, Ground(e.x, e.z) + 35, 3.0f);
        const TvVec3 eye = TvFrameGetMatrix(TvCameraGetFrame(game.camera))->pos;
        EXPECT_NEAR(eye.y, Ground(eye.x, eye.z) + player.eyeHeight, 0.5f);
        // Flames are alive, and the newest are born on the creature's
        // deformed skin.
        FlameSystem* f = game.flames;
        EXPECT_GT(f->liveCount, 1000);
        int near = 0, newborn = 0;
        for (int j = 0; j < f->maxCount; ++j) {
            if (!f->particles[j].active || f->particles[j].age > 0.0f) continue;
            ++newborn;
            const TvVec3 d = TvVec3Sub(f->positions[j], e);
            near += TvVec3Length(&d) < 80.0f;
        }
        EXPECT_EQ(newborn, f->spawnCount);
        EXPECT_EQ(near, newborn);
        GameTearDown();
        GameResetRecords();
    }
}

TEST_F(GeneratedData, TheCreaturesDeathWritesTheReducedAnimationsOnce) {
    Start(0);
    Play(100, 0.01f);
    enemy.health = 0;
    Play(1, 0.01f);
    ASSERT_NE(death.clump, nullptr);
    ASSERT_NE(death.current, nullptr);
    EXPECT_EQ(events_, (std::vector<std::string>{"written models/duplicates.anm",
                                                 "written models/optimised.anm"}));
    EXPECT_TRUE(fs::exists("models/duplicates.anm"));
    EXPECT_TRUE(fs::exists("models/optimised.anm"));
    EXPECT_LE(death.variants[2]->keyCount, death.variants[0]->keyCount);
    EXPECT_LT(death.variants[4]->keyCount, death.variants[0]->keyCount);
    Play(200, 0.05f);
    EXPECT_NEAR(death.hierarchy->interpolator->currentTime, kDeathAnimationEnd - 1.01f, 1e-3f);

    // A second run reads them.
    GameTearDown();
    GameResetRecords();
    events_.clear();
    Start(0);
    enemy.health = 0;
    Play(1, 0.01f);
    ASSERT_NE(death.current, nullptr);
    EXPECT_TRUE(events_.empty());
}

} // namespace
