// The enemy: loading the characters (and what a missing piece leaves out),
// the turn machine on the plugin's random sequence, the attack and catch
// distances, the walk restart, the ground lift and the world's walls.
#include "tests/game/game_fixture.h"

#include "shell/random.h"

#include <filesystem>

namespace {

using gametest::GameScene;

// The random sequence, computed here from its definition: 31 words from
// 0x9a319039 by x * 1103515245 + 12345, 310 draws thrown away, each draw
// adds the word three behind and answers the sum shifted right by one.
std::vector<uint32_t> ReferenceRandom(int count) {
    uint32_t table[31];
    table[0] = 0x9a319039u;
    for (int i = 1; i < 31; ++i)
        table[i] = table[i - 1] * 1103515245u + 12345u;
    int front = 3, rear = 0;
    std::vector<uint32_t> out;
    for (int i = 0; i < 310 + count; ++i) {
        table[front] += table[rear];
        const uint32_t r = table[front] >> 1;
        front = (front + 1) % 31;
        rear = (rear + 1) % 31;
        if (i >= 310) out.push_back(r);
    }
    return out;
}

class EnemyTest : public GameScene {
  protected:
    void SetUp() override {
        GameScene::SetUp();
        gametest::WriteGameFiles(false);
        LoadLevel(0);
    }
    void Load() { ASSERT_EQ(EnemyLoadCharacters(), 1); }
};

TEST_F(EnemyTest, TurnMachine) {
    struct Case {
        float state;
        uint32_t r;
        float next;
        float rate;
    } cases[] = {
        {3, 0, 0, 100},                   // u = 0
        {3, 644245094, 1.5f, -100},       // u just below 1.5
        {3, 1073741824, -1, 0},           // u = 2.5: no turn, state -1
        {3, 2147483647, -1, 0},           // u = 5: the state 3 is kept, so no turn
        {0.5f, 2147483647, 0.5f, 100},    // u = 5 keeps a small state
        {-1, 1073741824, 1.5f, -100},     // from -1 the draw is over [0, 3)
        {-1, 2147483647, -1, 100},        // rounds to u = 3: -1 kept, turning at +100
        {-1, 300000000, 0.41909516f, 100} // 6 x 300000000 / 2^32
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.state << " " << c.r);
        float s = c.state;
        EXPECT_EQ(EnemyTurnWith(&s, c.r), c.rate);
        EXPECT_NEAR(s, c.next, 1e-6f);
    }
}

TEST_F(EnemyTest, TurnsFollowTheRandomSequence) {
    // The engine was started by the fixture: the plugin's first draw is the
    // 311th value of the sequence.
    const std::vector<uint32_t> sequence = ReferenceRandom(40);
    float played = 3, expected = 3;
    for (uint32_t r : sequence) {
        const float rate = EnemyTurn(&played);
        EXPECT_EQ(rate, EnemyTurnWith(&expected, r));
        EXPECT_EQ(played, expected);
    }
}

TEST_F(EnemyTest, LoadingPlacesTheCharactersAndBindsTheHierarchy) {
    Load();
    EXPECT_NE(enemy.atomic, nullptr);
    ASSERT_NE(enemy.hierarchy, nullptr);
    EXPECT_EQ(enemy.hierarchy->flags & 0x7000, 0x7000);
    EXPECT_EQ(enemy.hierarchy->interpolator->animation, enemy.walk);
    ASSERT_NE(enemy.upperBody, nullptr);
    EXPECT_EQ(enemy.upperBody->nodeCount, 1);
    EXPECT_EQ(TvSkinAtomicGetHierarchy(enemy.atomic), enemy.hierarchy);
    const TvVec3 e = EnemyPosition();
    EXPECT_EQ(e.x, -100.0f);
    EXPECT_EQ(e.y, -100.0f);
    const TvVec3 g = TvFrameGetMatrix(TvClumpGetFrame(game.gun))->pos;
    EXPECT_EQ(g.x, -8.0f);
    EXPECT_EQ(g.y, 16.0f);
    ASSERT_NE(weapon.pool, nullptr);
    EXPECT_NE(weapon.muzzle, nullptr);
}

TEST_F(EnemyTest, MissingPiecesLeaveOutWhatTheyFeed) {
    struct Case {
        const char* what;
        const char* remove;
        bool enemyClump, gun, weaponPool;
    } cases[] = {
        {"gun", "models/pgun.dff", true, false, false},
        {"skybox", "models/dice.dff", true, true, false},
        {"attack animation", "models/tophalf.anm", true, true, false},
        {"enemy", "models/tophalf.dff", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gametest::WriteGameFiles(false);
        std::filesystem::remove(c.remove);
        EXPECT_EQ(EnemyLoadCharacters(), 0);
        EXPECT_EQ(enemy.clump != nullptr, c.enemyClump);
        EXPECT_EQ(game.gun != nullptr, c.gun);
        EXPECT_EQ(weapon.pool != nullptr, c.weaponPool);
        // The run goes on: a few frames with fire held and the enemy
        // catching, then the tear-down of whatever exists.
        player.fireHeld = 1;
        for (int i = 0; i < 5; ++i)
            GameUpdate(0.02f);
        GameRender();
        GameTearDown();
        GameResetRecords();
        LoadLevel(0);
    }
}

TEST_F(EnemyTest, AClumpWithoutAHierarchyFailsTheLoad) {
    ASSERT_TRUE(gametest::WriteClump("models/tophalf.dff", gametest::BoxClump(20, false)));
    EXPECT_EQ(EnemyLoadCharacters(), 0);
    EXPECT_EQ(enemy.hierarchy, nullptr);
    for (int i = 0; i < 3; ++i)
        GameUpdate(0.02f);
}

TEST_F(EnemyTest, AttackAndCatchDistances) {
    Load();
    // Enemy and eye at the same height; a frame time of 0 keeps the enemy
    // where it is put.
    struct Case {
        const char* what;
        float first, second; // distance on the first and second frame
        int32_t attacking, caught;
    } cases[] = {
        {"inside the near distance", 77.4f, 77.4f, 1, 0},
        {"outside the near distance", 77.6f, 77.6f, 0, 0},
        {"inside the catch distance from the first frame", 29.9f, 29.9f, 1, 1},
        {"catch distance only on the first frame", 29.9f, 31, 1, 0},
        {"just outside the catch distance", 30.1f, 30.1f, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        enemy.attacking = 0;
        player.caught = 0;
        player.fireHeld = 1;
        TvInterpolatorStart(enemy.hierarchy->interpolator, enemy.walk);
        PlaceCamera(0, 35, 0);
        PlaceEnemy(c.first, 35, 0);
        EnemyStep(0, game.world);
        EXPECT_EQ(player.caught, 0) << "never on the first near frame";
        PlaceEnemy(c.second, 35, 0);
        EnemyStep(0, game.world);
        EXPECT_EQ(enemy.attacking, c.attacking);
        EXPECT_EQ(player.caught, c.caught);
        EXPECT_EQ(player.fireHeld, c.caught ? 0 : 1);
        EXPECT_EQ(enemy.hierarchy->interpolator->animation,
                  c.attacking ? enemy.attack : enemy.walk);
    }
    // A crouched player is caught from closer: 17.5 + 6.25.
    player.caught = 0;
    player.eyeHeight = 12.5f;
    PlaceEnemy(24, 35, 0);
    EnemyStep(0, game.world);
    EnemyStep(0, game.world);
    EXPECT_EQ(player.caught, 0);
    PlaceEnemy(23.5f, 35, 0);
    EnemyStep(0, game.world);
    EXPECT_EQ(player.caught, 1);
}

TEST_F(EnemyTest, WalkingAwayRestartsTheWalkFromTimeZero) {
    Load();
    PlaceCamera(0, 35, 0);
    PlaceEnemy(50, 35, 0);
    EnemyStep(0.001f, game.world);
    ASSERT_EQ(enemy.attacking, 1);
    PlaceEnemy(200, 35, 0);
    EnemyStep(0.001f, game.world);
    EXPECT_EQ(enemy.attacking, 0);
    EXPECT_EQ(enemy.hierarchy->interpolator->animation, enemy.walk);
    EXPECT_EQ(enemy.hierarchy->interpolator->currentTime, 0.0f);
}

TEST_F(EnemyTest, WalksLiftedOntoTheGroundAndKeepsItsHeading) {
    Load();
    PlaceCamera(300, 25, 300);
    // From the start position below the ground it is lifted to 35 above it.
    EnemyStep(0.02f, game.world);
    EXPECT_NEAR(EnemyPosition().y, 35.0f, 1e-4f);
    EXPECT_EQ(enemy.verticalSpeed, 0.0f);
    // Walking at 200 units a second, whatever the turns.
    for (int i = 0; i < 25; ++i) {
        const TvVec3 before = EnemyPosition();
        EnemyStep(0.02f, game.world);
        const TvVec3 after = EnemyPosition();
        EXPECT_NEAR(std::hypot(after.x - before.x, after.z - before.z), 4.0f, 1e-3f);
        EXPECT_NEAR(after.y, 35.0f, 1e-3f);
    }
    // Looping the walk: the interpolator wraps rather than running out.
    for (int i = 0; i < 100; ++i)
        EnemyStep(0.02f, game.world);
    EXPECT_LT(enemy.hierarchy->interpolator->currentTime, 1.0f);
}

TEST_F(EnemyTest, AWallBendsTheHeadingAway) {
    Load();
    PlaceCamera(-300, 25, -300);
    TvFrame* frame = TvClumpGetFrame(enemy.clump);
    const TvVec3 y = {0, 1, 0};
    TvFrameRotate(frame, &y, 90, tvMATRIXOP_REPLACE); // at = +x
    const TvVec3 at = {390, 35, 0};
    TvFrameTranslate(frame, &at, tvMATRIXOP_AFTER);
    EnemyStep(0, game.world);
    // S.x = 400 - 390 - 25: the at vector now points back into the level.
    EXPECT_NEAR(TvFrameGetMatrix(frame)->at.x, -15.0f, 1e-3f);
}

TEST_F(EnemyTest, FallsOffAWorldWithoutGroundThere) {
    Load();
    TvWorld* small = gametest::FlatWorld(50, 0);
    small->boundingBox.sup.x = small->boundingBox.sup.z = 400;
    small->boundingBox.inf.x = small->boundingBox.inf.z = -400;
    PlaceCamera(0, 25, 0);
    PlaceEnemy(300, 35, 300);
    EnemyStep(0.02f, small);
    EnemyStep(0.02f, small);
    EXPECT_LT(EnemyPosition().y, 35.0f);
    EXPECT_LT(enemy.verticalSpeed, 0.0f);
    TvWorldDestroy(small);
}

} // namespace
