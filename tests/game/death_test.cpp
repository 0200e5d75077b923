// The enemy's death: the dead clump at the enemy's place and heading, the
// reduced animation files written once and read afterwards, the death
// clock, and what missing files leave out.
#include "tests/game/game_fixture.h"

#include <filesystem>

namespace {

using gametest::GameScene;
namespace fs = std::filesystem;

class DeathTest : public GameScene {
  protected:
    void SetUp() override {
        GameScene::SetUp();
        gametest::WriteGameFiles(false);
        LoadLevel(0);
        game.startRequested = 1;
        GameStartRun();
        game.playing = 1;
        ASSERT_NE(enemy.clump, nullptr);
    }
    // Plays frames of t seconds through the update, the death clock and the
    // render, as the idle step does.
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
    std::vector<std::string> events_;
};

TEST_F(DeathTest, TheDeadClumpLiesWhereTheEnemyFellFacingItsWay) {
    Play(20, 0.02f);
    ASSERT_GT(enemy.health, 0);
    EXPECT_EQ(death.clump, nullptr);
    const TvMatrix fell = *TvFrameGetMatrix(TvClumpGetFrame(enemy.clump));
    enemy.health = 0;
    Play(1, 0.0f);
    ASSERT_NE(death.clump, nullptr);
    EXPECT_EQ(game.deadClumpCreated, 1);
    EXPECT_EQ(TvClumpGetWorld(death.clump), game.world);
    const TvMatrix* m = TvFrameGetMatrix(TvClumpGetFrame(death.clump));
    EXPECT_NEAR(m->pos.x, fell.pos.x, 1e-3f);
    EXPECT_NEAR(m->pos.y, fell.pos.y, 1e-3f);
    EXPECT_NEAR(m->pos.z, fell.pos.z, 1e-3f);
    const double h = enemy.heading * M_PI / 180.0;
    EXPECT_NEAR(m->at.x, std::sin(h), 1e-4);
    EXPECT_NEAR(m->at.z, std::cos(h), 1e-4);
    // Created once only.
    TvClump* first = death.clump;
    Play(3, 0.02f);
    EXPECT_EQ(death.clump, first);
}

TEST_F(DeathTest, ReducedFilesAreWrittenOnceAndReadAfterwards) {
    ASSERT_FALSE(fs::exists("models/duplicates.anm"));
    enemy.health = 0;
    Play(1, 0.02f);
    ASSERT_NE(death.clump, nullptr);
    EXPECT_EQ(events_, (std::vector<std::string>{"written models/duplicates.anm",
                                                 "written models/optimised.anm"}));
    ASSERT_TRUE(fs::exists("models/duplicates.anm"));
    ASSERT_TRUE(fs::exists("models/optimised.anm"));
    EXPECT_NE(death.variants[2], nullptr);
    // The reduced forms are expected in slots 2 and 4 only, after the two files named in the
    // events have been written.
    EXPECT_NE(death.variants[4], nullptr);
    // The compressed forms are not made.
    EXPECT_EQ(death.variants[1], nullptr);
    EXPECT_FALSE(fs::exists("models/compressed.anm"));
    // The still node loses its inner keys to both reductions; the evenly
    // turning one keeps them only against duplicate removal.
    EXPECT_EQ(death.variants[0]->keyCount, 60);
    EXPECT_EQ(death.variants[2]->keyCount, 32);
    EXPECT_LT(death.variants[4]->keyCount, 32);
    const int32_t reducedKeys = death.variants[4]->keyCount;
    const auto written = fs::last_write_time("models/optimised.anm");
    // Write time and size are recorded so the second creation below can show that the file was
    // read and not written again.
    const auto size = fs::file_size("models/optimised.anm");

    // A second death (a new run) reads them instead.
    DeadClumpDestroy(death.clump, game.world);
    death.clump = nullptr;
    events_.clear();
    // The dead clump is made directly, with no frame played, so any event collected now could only
    // come from creating it; the empty list shows that nothing is written this time.
    death.clump = DeadClumpCreate(game.world, 0, 35, 0, 0);
    ASSERT_NE(death.clump, nullptr);
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(death.variants[4]->keyCount, reducedKeys);
    EXPECT_EQ(fs::last_write_time("models/optimised.anm"), written);
    EXPECT_EQ(fs::file_size("models/optimised.anm"), size);
}

TEST_F(DeathTest, AnUnreadableReducedFileIsRebuiltAndWrittenBack) {
    {
        // Text that is not an animation takes the place of the file; afterwards the file must be
        // larger than 100 bytes, which shows it was written again.
        std::FILE* f = std::fopen("models/duplicates.anm", "wb");
        std::fputs("not an animation", f);
        std::fclose(f);
    }
    enemy.health = 0;
    Play(1, 0.02f);
    ASSERT_NE(death.variants[2], nullptr);
    EXPECT_GT(fs::file_size("models/duplicates.anm"), 100u);
}

TEST_F(DeathTest, KilledThreeSecondsInPlaysTheRestOfTheClockThenHolds) {
    // 150 frames of 0.02 s put 3.0 s on the death clock while the enemy still lives.
    Play(150, 0.02f);
    EXPECT_NEAR(game.deathClock, 3.0f, 1e-3f);
    enemy.health = 0;
    // A zero-length frame creates the death hierarchy, and its animation starts at time 0 even
    // though the clock already stands at 3.
    Play(1, 0.0f);
    ASSERT_NE(death.hierarchy, nullptr);
    TvInterpolator* interpolator = death.hierarchy->interpolator;
    EXPECT_EQ(interpolator->currentTime, 0.0f);
    // 400 frames add 8 s, which takes the clock to its limit; the animation has then advanced only
    // by the clock's remaining time, kDeathAnimationEnd - 3, and the next 50 frames leave it
    // there.
    Play(400, 0.02f);
    EXPECT_EQ(game.deathClock >= kDeathClockLimit, true);
    EXPECT_NEAR(interpolator->currentTime, kDeathAnimationEnd - 3.0f, 1e-3f);
    const float held = interpolator->currentTime;
    Play(50, 0.02f);
    EXPECT_EQ(interpolator->currentTime, held);
}

TEST_F(DeathTest, MissingDeathFilesLeaveOutWhatTheyFeed) {
    // Each case names a file to remove and whether a dead clump and a running death animation are
    // still expected.
    struct Case {
        const char* what;
        const char* remove;
        bool clump, animated;
    } cases[] = {
        {"no dead clump", "models/deadclump.dff", false, false},
        {"no death animation", "models/uncompressed.anm", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gametest::WriteGameFiles(false);
        fs::remove(c.remove);
        // The reduced files are removed in each round, so the check at the end shows that they are
        // not written when their source is missing.
        fs::remove("models/duplicates.anm");
        fs::remove("models/optimised.anm");
        // The previous round's clump, flag and clock are cleared so that each case dies afresh.
        DeadClumpDestroy(death.clump, game.world);
        death.clump = nullptr;
        game.deadClumpCreated = 0;
        game.deathClock = 0;
        enemy.health = 0;
        Play(3, 0.02f);
        // The flag is set even when no clump could be made, so the attempt is made once and not on
        // every frame.
        EXPECT_EQ(game.deadClumpCreated, 1);
        EXPECT_EQ(death.clump != nullptr, c.clump);
        EXPECT_EQ(death.current != nullptr, c.animated);
        EXPECT_FALSE(fs::exists("models/duplicates.anm"));
    }
}

} // namespace
