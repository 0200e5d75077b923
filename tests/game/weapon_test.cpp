// The weapon: the ring pool, flight and fading of projectiles, the hit test
// and the number of hits that kills.
#include "tests/game/game_fixture.h"

#include "engine/pipelines/pipelines.h"

namespace {

using gametest::GameScene;

class WeaponTest : public GameScene {
  protected:
    void SetUp() override {
        GameScene::SetUp();
        gametest::WriteGameFiles(false);
        LoadLevel(0);
        ASSERT_EQ(EnemyLoadCharacters(), 1);
        // Muzzle at the origin facing +z.
        TvMatrixSetIdentity(&muzzle_);
    }
    int32_t LiveRecords() const {
        int32_t n = 0;
        for (int32_t i = 0; i < weapon.pool->capacity; ++i)
            n += weapon.pool->records[i].active;
        return n;
    }
    TvMatrix muzzle_;
};

TEST_F(WeaponTest, SpawnTakesTheMuzzleFrame) {
    muzzle_.pos = {1, 2, 3};
    Projectile* p = ProjectileSpawn(weapon.pool, &muzzle_, 5, 50);
    EXPECT_EQ(p->start.z, 3 + 25.0f);
    EXPECT_EQ(p->velocity.z, 50.0f);
    EXPECT_EQ(p->rightSize.x, 5.0f);
    EXPECT_EQ(p->upSize.y, 5.0f);
    EXPECT_EQ(p->active, 1);
}

TEST_F(WeaponTest, HoldingFireRecyclesTheOldestAfterFifty) {
    PlaceEnemy(-300, 35, -300);
    player.fireHeld = 1;
    for (int i = 0; i < 60; ++i) {
        GameUpdate(0.01f);
        EXPECT_LE(weapon.pool->quadCount, 100);
    }
    EXPECT_EQ(weapon.pool->next, 10);
    EXPECT_EQ(LiveRecords(), 50);
    EXPECT_EQ(weapon.pool->quadCount, 100);
    // Every frame that fired returns the shot state to rest.
    EXPECT_EQ(weapon.shotState, 0);
    EXPECT_EQ(weapon.fireRequest, 0);
}

TEST_F(WeaponTest, FlightFadeAndLifetime) {
    Projectile* p = ProjectileSpawn(weapon.pool, &muzzle_, 5, 50);
    p->colour = {32, 32, 255, 255};
    p->colourChange[3] = -255;
    p->lifetime = 1;
    p->speedScale = 10;
    const TvVec3 far = {1000, 0, 0};
    ProjectileStep(weapon.pool, 0.5f, far);
    EXPECT_EQ(weapon.pool->quadCount, 2);
    EXPECT_EQ(weapon.pool->colours[0].alpha, 255 - 127);
    EXPECT_EQ(weapon.pool->colours[1].blue, 255);
    // Position: start + velocity x 10 x age, both quads along the flight.
    EXPECT_FLOAT_EQ(weapon.pool->quads[0].pos.z, 25 + 50 * 10 * 0.5f);
    EXPECT_EQ(weapon.pool->quads[0].up.z, 50.0f);
    EXPECT_EQ(weapon.pool->quads[1].right.y, 5.0f);
    // At exactly its lifetime it is still drawn, fully faded.
    ProjectileStep(weapon.pool, 0.5f, far);
    EXPECT_EQ(weapon.pool->quadCount, 2);
    EXPECT_EQ(weapon.pool->colours[0].alpha, 0);
    ProjectileStep(weapon.pool, 0.001f, far);
    EXPECT_EQ(weapon.pool->quadCount, 0);
    EXPECT_EQ(p->active, 0);
}

TEST_F(WeaponTest, OneHitPerFrameAndAHundredKill) {
    // A projectile parked inside the enemy's radius.
    Projectile* p = ProjectileSpawn(weapon.pool, &muzzle_, 5, 0);
    p->lifetime = 1000;
    p->speedScale = 1;
    Projectile* q = ProjectileSpawn(weapon.pool, &muzzle_, 5, 0);
    q->lifetime = 1000;
    q->speedScale = 1;
    PlaceEnemy(0, 0, 34.9f);
    for (int i = 0; i < 99; ++i)
        WeaponShotStep(0.01f);
    EXPECT_EQ(enemy.health, 1);
    WeaponShotStep(0.01f);
    EXPECT_EQ(enemy.health, 0);
    // The dead are not hit again; projectiles go on aging.
    WeaponShotStep(0.01f);
    EXPECT_EQ(enemy.health, 0);
    EXPECT_NEAR(p->age, 1.01f, 1e-4f);
    EXPECT_EQ(weapon.pool->quadCount, 4);
}

TEST_F(WeaponTest, JustOutsideTheRadiusIsNoHit) {
    Projectile* p = ProjectileSpawn(weapon.pool, &muzzle_, 5, 0);
    p->lifetime = 1000;
    PlaceEnemy(0, 0, 35.0f);
    WeaponShotStep(0.01f);
    EXPECT_EQ(enemy.health, 100);
}

TEST_F(WeaponTest, ShotsFlyFromTheGunTowardsTheView) {
    PlaceCamera(0, 25, 0);
    PlaceEnemy(-300, 35, -300);
    PlayerStep(0, game.world); // places the gun by the eye, turned 45 degrees
    player.fireHeld = 1;
    GameUpdate(0.01f);
    const Projectile& p = weapon.pool->records[0];
    ASSERT_EQ(p.active, 1);
    // The camera looks along (1, 0, 1) / sqrt 2; so does the gun.
    EXPECT_NEAR(p.velocity.x, p.velocity.z, 1e-3f);
    EXPECT_GT(p.velocity.z, 30.0f);
    EXPECT_NEAR(p.start.y, 25 - 12, 1.0f);
}

} // namespace

namespace {

// The draw hands the written quads to the particle atomic: two oriented
// quads per live projectile, blended additively by their alpha.
TEST_F(WeaponTest, RenderHandsTheQuadsToTheParticleAtomic) {
    PlaceEnemy(-300, 35, -300);
    player.fireHeld = 1;
    for (int i = 0; i < 3; ++i)
        GameUpdate(0.01f);
    ASSERT_EQ(weapon.pool->quadCount, 6);
    WeaponRenderEffects();
    const TvParticles* r = TvParticlesGet(weapon.pool->atomic);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->liveParticles, 6);
    EXPECT_EQ(r->srcBlend, 5u);
    EXPECT_EQ(r->destBlend, 2u);
    EXPECT_EQ(r->vertexAlpha, 1);
    EXPECT_NE(TvAtomicGetFrame(weapon.pool->atomic), nullptr);
    TvParticleArray matrices, colours;
    ASSERT_TRUE(TvParticlesLock(weapon.pool->atomic, &matrices, tvPARTICLEMATRIX, 0));
    ASSERT_TRUE(TvParticlesLock(weapon.pool->atomic, &colours, tvPARTICLECOLOR, 0));
    for (int32_t j : {0, 5}) {
        const auto* m = reinterpret_cast<const TvMatrix*>(
            static_cast<const TvUInt8*>(matrices.data) + size_t(j) * size_t(matrices.stride));
        const auto* c = reinterpret_cast<const TvRGBA*>(static_cast<const TvUInt8*>(colours.data) +
                                                        size_t(j) * size_t(colours.stride));
        EXPECT_EQ(m->pos.x, weapon.pool->quads[j].pos.x) << j;
        EXPECT_EQ(m->up.z, weapon.pool->quads[j].up.z) << j;
        EXPECT_EQ(m->right.y, weapon.pool->quads[j].right.y) << j;
        EXPECT_EQ(c->blue, 255) << j;
        EXPECT_EQ(c->alpha, weapon.pool->colours[j].alpha) << j;
    }
}

} // namespace
