// The weapon: a ring pool of glowing projectiles fired from the gun's
// muzzle, their flight and fading, and the hit test against the enemy.
#include "game/game.h"
#include "game/game_internal.h"

#include <cmath>

// Keeps the game's projectiles in a fixed pool of 50 records, which ProjectileSpawn fills
// round-robin, overwriting the oldest slot once all are used. WeaponSetup creates the pool and
// finds the muzzle frame. WeaponFire spawns one shot from the muzzle's current world matrix.
// WeaponShotStep ages the shots, builds two crossed quads per live shot and takes one point of
// enemy health when a shot comes within the hit radius. WeaponRenderEffects draws the trail and
// those quads. The weapon record and g_muzzleFrame carry state between these calls, so no shot can
// exist before WeaponSetup succeeds.
WeaponRecord weapon;

namespace {

constexpr int32_t kPoolCapacity = 50;
// A hit is a distance, in world units, between a shot's position and the enemy frame's position
// that is below this value.
constexpr float kHitRadius = 35.0f;

TvFrame* g_muzzleFrame = nullptr;

// Stores each child it is handed into *data, so after the walk data holds the last child visited.
TvFrame* TakeFirstChild(TvFrame* child, void* data) {
    *static_cast<TvFrame**>(data) = child;
    return nullptr;
}

// Descends one child per level from the gun's root frame and returns the deepest frame reached,
// which is used as the muzzle. A gun with no children yields its own root frame.
TvFrame* FindMuzzle(TvClump* gun) {
    TvFrame* frame = TvClumpGetFrame(gun);
    while (frame) {
        TvFrame* child = nullptr;
        TvFrameForAllChildren(frame, TakeFirstChild, &child);
        if (!child) break;
        frame = child;
    }
    return frame;
}

} // namespace

ProjectilePool* ProjectilePoolCreate(int32_t capacity) {
    if (capacity <= 0) return nullptr;
    // One allocation holds the header followed, in order, by 2*capacity quad matrices, capacity
    // projectile records and 2*capacity colours. For example, capacity 50 gives 100 matrices, 50
    // records and 100 colours after the header. The pointer setup below must follow the same
    // order.
    const size_t bytes = sizeof(ProjectilePool) + sizeof(Projectile) * size_t(capacity) +
                         sizeof(TvMatrix) * size_t(2 * capacity) +
                         sizeof(TvRGBA) * size_t(2 * capacity);
    auto* pool = static_cast<ProjectilePool*>(TvCalloc(1, bytes, 0));
    if (!pool) return nullptr;
    pool->capacity = capacity;
    pool->next = 0;
    pool->quads = reinterpret_cast<TvMatrix*>(pool + 1);
    pool->records = reinterpret_cast<Projectile*>(pool->quads + 2 * capacity);
    pool->colours = reinterpret_cast<TvRGBA*>(pool->records + capacity);
    pool->quadCount = 0;
    // Each projectile draws as two quads, so the atomic is sized for 2*capacity. If it cannot be
    // made, the block is freed and creation fails as a whole.
    pool->atomic = GameCreateProjectileAtomic(2 * capacity);
    if (!pool->atomic) {
        TvFree(pool);
        return nullptr;
    }
    return pool;
}

void ProjectilePoolDestroy(ProjectilePool* pool) {
    if (!pool) return;
    GameDestroyParticleAtomic(pool->atomic, 1);
    TvFree(pool);
}

Projectile* ProjectileSpawn(ProjectilePool* pool, const TvMatrix* m, float size, float speed) {
    // The slot is taken whether or not it is still active, so with all 50 in flight the next shot
    // replaces the oldest one.
    Projectile* p = &pool->records[pool->next];
    pool->next = pool->next + 1 >= pool->capacity ? 0 : pool->next + 1;
    p->speed = speed;
    p->size = size;
    p->velocity = TvVec3Scale(m->at, speed);
    // The shot starts half its speed ahead along the muzzle's at axis. For example, speed 50 puts
    // it 25 units in front of the muzzle.
    p->start = TvVec3Add(m->pos, TvVec3Scale(m->at, speed * 0.5f));
    // The right and up axes scaled by size set the widths of the two crossed quads that
    // ProjectileStep builds.
    p->rightSize = TvVec3Scale(m->right, size);
    p->upSize = TvVec3Scale(m->up, size);
    p->age = 0.0f;
    p->active = 1;
    return p;
}

// Returns 1 as soon as a live shot lies within kHitRadius of e while the enemy still has health,
// and 0 otherwise.
int32_t ProjectileStep(ProjectilePool* pool, float t, const TvVec3& e) {
    int32_t written = 0;
    for (int32_t i = 0; i < pool->capacity; ++i) {
        Projectile* p = &pool->records[i];
        if (!p->active) continue;
        p->age += t;
        // A shot expires once its age passes its lifetime, and writes no quads from then on.
        if (p->age > p->lifetime) {
            p->active = 0;
            continue;
        }
        TvRGBA colour;
        uint8_t* channel = &colour.red;
        const uint8_t* base = &p->colour.red;
        for (int c = 0; c < 4; ++c)
            channel[c] = uint8_t((int32_t(base[c]) + int32_t(p->age * p->colourChange[c])) & 0xff);
        // Position is start plus velocity times speedScale times age. With speed 50 and speedScale
        // 10, a shot moves 500 units per unit of age.
        const TvVec3 x = TvVec3Add(p->start, TvVec3Scale(p->velocity, p->speedScale * p->age));
        // Quads are packed by how many live shots have been written, not by slot index, so live
        // shots fill the arrays from the front without gaps.
        TvMatrix* first = &pool->quads[2 * written];
        TvMatrix* second = first + 1;
        *first = TvMatrix{};
        // The two quads share the position and the velocity axis but differ in their other axis
        // (right versus up), so they cross along the flight line.
        first->right = p->rightSize;
        first->up = p->velocity;
        first->pos = x;
        *second = TvMatrix{};
        second->right = p->upSize;
        second->up = p->velocity;
        second->pos = x;
        pool->colours[2 * written] = colour;
        pool->colours[2 * written + 1] = colour;
        ++written;
        const TvVec3 gap = TvVec3Sub(x, e);
        if (enemy.health > 0 && TvVec3Length(&gap) < kHitRadius) return 1;
    }
    pool->quadCount = 2 * written;
    return 0;
}

int32_t WeaponSetup(void) {
    if (!GameCreateTrail()) return 0;
    weapon.pool = ProjectilePoolCreate(kPoolCapacity);
    if (!weapon.pool) return 0;
    g_muzzleFrame = game.gun ? FindMuzzle(game.gun) : nullptr;
    weapon.muzzle = g_muzzleFrame ? TvFrameGetWorldMatrix(g_muzzleFrame) : nullptr;
    weapon.shotState = 0;
    weapon.fireRequest = 0;
    weapon.hasFired = 0;
    weapon.shotTimer = 0.0f;
    weapon.shotPhase = 0.0f;
    return 1;
}

void WeaponFire(void) {
    if (!weapon.pool || !weapon.muzzle) return;
    // The muzzle's world matrix is brought up to date, so the shot leaves
    // from where the gun is this frame.
    const TvMatrix* m = TvFrameGetWorldMatrix(g_muzzleFrame);
    Projectile* p = ProjectileSpawn(weapon.pool, m, 5.0f, 50.0f);
    p->colour = TvRGBA{32, 32, 255, 255};
    p->colourChange[0] = p->colourChange[1] = p->colourChange[2] = 0.0f;
    p->colourChange[3] = -255.0f;
    p->lifetime = 1.0f;
    p->speedScale = 10.0f;
    GameNoteEvent("shot");
    weapon.shotState = 1;
    weapon.shotTimer = 0.0f;
    weapon.shotPhase = 0.0f;
    weapon.fireRequest = 0;
    if (!weapon.hasFired) weapon.fireRequest = 1;
}

void WeaponShotStep(float t) {
    if (weapon.pool) {
        TvVec3 e = {0, 0, 0};
        if (enemy.clump) e = TvFrameGetMatrix(TvClumpGetFrame(enemy.clump))->pos;
        if (ProjectileStep(weapon.pool, t, e)) {
            // Each step scores at most one hit, since ProjectileStep stops at the first shot in
            // range.
            enemy.health -= 1;
            GameNoteEvent("hit");
            if (enemy.health <= 0) GameNoteEvent("death");
        }
    }
    weapon.shotTimer += t;
    // When WeaponFire left both shotState and fireRequest at 1, the next step returns the weapon
    // to state 0 and clears the flags. shotTimer then counts again from zero.
    if (weapon.shotState == 1 && weapon.fireRequest == 1) {
        weapon.shotState = 0;
        weapon.shotTimer = 0.0f;
        weapon.fireRequest = 0;
        weapon.hasFired = 0;
    }
}

void WeaponRenderEffects(void) {
    // Depth is tested but not written while the trail and projectiles draw, so solid geometry
    // hides them but they do not hide each other.
    GameSetRenderState(tvRS_DEPTH_TEST, 1);
    GameSetRenderState(tvRS_DEPTH_WRITE, 0);
    GameRenderTrail();
    ProjectilePool* pool = weapon.pool;
    if (pool && pool->atomic && pool->quadCount > 0) {
        GameUploadProjectiles(pool);
        // Both faces are drawn so each quad shows from either side. Cull and depth writes are
        // restored straight after the draw.
        GameSetRenderState(tvRS_CULL, kCullNone);
        GameSetRenderState(tvRS_DEPTH_WRITE, 0);
        TvAtomicRender(pool->atomic);
        GameSetRenderState(tvRS_CULL, kCullBack);
        GameSetRenderState(tvRS_DEPTH_WRITE, 1);
    }
    GameSetRenderState(tvRS_DEPTH_TEST, 1);
    GameSetRenderState(tvRS_DEPTH_WRITE, 1);
}
