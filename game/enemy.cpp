// The enemy: loading the characters, the random walk, walking and attacking
// animations, gravity and ground lift, and catching the player.
#include "game/game.h"
#include "game/game_internal.h"

#include "shell/random.h"

#include <cstdio>

// The shared enemy record; GameResetRecords sets its health to 100.
EnemyRecord enemy;

namespace {

const TvVec3 kYAxis = {0, 1, 0};
// This is the node id where the upper-body subset of the hierarchy begins.
constexpr int32_t kUpperBodyId = 1023;
constexpr int32_t kHierarchyFlagsAdded = tvHIERWRITEMODELLING | tvHIERWRITEWORLD | tvHIERLOCALSPACE;

// Writes the atomic into data; enemy.atomic stays null when the clump has no atomics, and
// EnemyLoadCharacters treats that as failure.
TvAtomic* TakeFirst(TvAtomic* atomic, void* data) {
    *static_cast<TvAtomic**>(data) = atomic;
    return nullptr;
}

void PlaceAt(TvClump* clump, const TvVec3& position) {
    // REPLACE puts the clump at the given position with no rotation.
    TvFrameTranslate(TvClumpGetFrame(clump), &position, tvMATRIXOP_REPLACE);
}

void Animate(TvHierarchy* hierarchy, float t) {
    TvInterpolator* interpolator = hierarchy->interpolator;
    // With no next key, the interpolator is restarted on its own animation and moved to its old
    // time plus t; otherwise it simply advances by t. The matrices are recomputed in both cases.
    if (!interpolator->nextKey) {
        const float old = interpolator->currentTime;
        TvInterpolatorStart(interpolator, interpolator->animation);
        TvInterpolatorSeek(interpolator, old + t);
    } else {
        TvInterpolatorAdvance(interpolator, t);
    }
    TvHierarchyComputeMatrices(hierarchy);
}

} // namespace

TvClump* GameLoadClump(const char* path) {
    GameSetImagePath("models/textures/");
    return static_cast<TvClump*>(GameReadChunk(
        path, tvCHUNKCLUMP, [](TvStream* s) -> void* { return TvClumpStreamRead(s); }));
}

TvHierarchy* GameFindHierarchy(TvClump* clump) {
    TvFrame* root = TvClumpGetFrame(clump);
    if (!root) return nullptr;
    // The root is checked first and the first hierarchy found wins, unlike FindDeadHierarchy,
    // which keeps the last.
    if (TvHierarchy* h = TvHierarchyFromFrame(root)) return h;
    // Depth first below the root, without recursion.
    TvFrame* frame = root->child;
    while (frame) {
        if (TvHierarchy* h = TvHierarchyFromFrame(frame)) return h;
        if (frame->child) {
            frame = frame->child;
            continue;
        }
        // Climbs to the nearest ancestor that has a later sibling; reaching the root ends the
        // search.
        while (frame && frame != root && !frame->next)
            frame = TvFrameGetParent(frame);
        if (!frame || frame == root) break;
        frame = frame->next;
    }
    return nullptr;
}

int32_t GameFindNodeIndex(const TvHierarchy* hierarchy, int32_t id) {
    int32_t found = -1;
    // The loop does not stop at a match, so the last matching node wins; -1 means no match and is
    // reported.
    for (int32_t i = 0; i < hierarchy->nodeCount; ++i)
        if (hierarchy->nodes[i].nodeId == id) found = i;
    if (found < 0) {
        char text[128];
        std::snprintf(text, sizeof text,
                      "Could not find frame ID for boneID: %d, checkexported number matches boneID",
                      int(id));
        ShellDebugMessage(text);
    }
    return found;
}

int32_t EnemyLoadCharacters(void) {
    enemy.clump = GameLoadClump("models/tophalf.dff");
    // Returns 0 at the first failure and leaves what was already loaded for GameTearDown.
    if (!enemy.clump) return 0;
    game.gun = GameLoadClump("models/pgun.dff");
    if (!game.gun) return 0;
    game.skybox = GameLoadClump("models/dice.dff");
    if (!game.skybox) return 0;

    TvClumpForAllAtomics(enemy.clump, TakeFirst, &enemy.atomic);
    if (!enemy.atomic) return 0;
    PlaceAt(enemy.clump, TvVec3{-100, -100, 0});
    PlaceAt(game.gun, TvVec3{-8, 16, 0});
    PlaceAt(game.skybox, TvVec3{-8, 16, 0});

    char* walkPath = ShellMakeNativePath("models/bothalf.anm");
    char* attackPath = ShellMakeNativePath("models/tophalf.anm");
    enemy.walk = walkPath ? TvAnimationLoad(walkPath) : nullptr;
    enemy.attack = attackPath ? TvAnimationLoad(attackPath) : nullptr;
    ShellFreeString(walkPath);
    ShellFreeString(attackPath);
    if (!enemy.walk || !enemy.attack) return 0;

    TvHierarchy* hierarchy = GameFindHierarchy(enemy.clump);
    if (!hierarchy || !hierarchy->interpolator) return 0;
    if (!TvInterpolatorStart(hierarchy->interpolator, enemy.walk)) return 0;
    enemy.hierarchy = hierarchy;
    TvHierarchyComputeMatrices(hierarchy);
    TvSkinAtomicSetHierarchy(enemy.atomic, hierarchy);
    TvHierarchyBindFrames(hierarchy);
    hierarchy->flags |= kHierarchyFlagsAdded;

    const int32_t upper = GameFindNodeIndex(hierarchy, kUpperBodyId);
    // Without the upper-body node, or if the subset cannot be made, the enemy goes on without a
    // subset and loading still succeeds.
    if (upper >= 0) {
        enemy.upperBody = TvHierarchyCreateSubset(hierarchy, upper, hierarchy->flags, -1);
        if (enemy.upperBody) {
            TvHierarchyBindFrames(enemy.upperBody);
            TvInterpolatorStart(enemy.upperBody->interpolator, enemy.attack);
            TvHierarchyComputeMatrices(enemy.upperBody);
            enemy.upperBody->flags |= kHierarchyFlagsAdded;
        }
    }
    // The result is whatever WeaponSetup returns.
    return WeaponSetup();
}

float EnemyTurn(float* state) {
    return EnemyTurnWith(state, TvRandomNext());
}

float EnemyTurnWith(float* state, uint32_t random) {
    const float r = float(random);
    const float s = *state;
    // r divided by 2^32 lies in [0, 1), so u lies in [0, 10) when the state is above -1 and in [0,
    // 6) when it is -1; a draw of 3 or more keeps the old state.
    const float u = s > -1.0f ? r * 10.0f / 4294967296.0f : r * 6.0f / 4294967296.0f;
    const float g = u >= 3.0f ? s : u;
    *state = g < 2.0f ? g : -1.0f;
    if (g < 1.0f) return 100.0f;
    if (g < 2.0f) return -100.0f;
    return 0.0f;
}

void EnemyStep(float t, TvWorld* world) {
    // The falling speed grows by 314 per second on every step, before the health check below.
    enemy.verticalSpeed -= 314.0f * t;
    if (enemy.health <= 0 || !enemy.clump || !enemy.hierarchy) return;
    TvFrame* frame = TvClumpGetFrame(enemy.clump);
    TvMatrix* m = TvFrameGetMatrix(frame);
    // The facing is flattened to the horizontal and normalised again.
    m->at.y = 0.0f;
    TvVec3 at = m->at;
    TvVec3Normalize(&m->at, &at);
    m->flags = 0;
    TvFrameMarkDirty(frame);

    Animate(enemy.hierarchy, t);

    // The enemy moves to the origin, turns there about y, and then moves back to p plus 200 t
    // along its facing plus the vertical drop; with t = 0.02 that is 4 units forward.
    const TvVec3 p = m->pos;
    const TvVec3 back = TvVec3Scale(p, -1.0f);
    TvFrameTranslate(frame, &back, tvMATRIXOP_AFTER);
    const float rate = EnemyTurn(&enemy.turnState);
    TvFrameRotate(frame, &kYAxis, rate * t, tvMATRIXOP_AFTER);
    enemy.heading += rate * t;
    TvVec3 move = TvVec3Add(p, TvVec3Scale(m->at, 200.0f * t));
    move.y += enemy.verticalSpeed * 0.3f * t;
    TvFrameTranslate(frame, &move, tvMATRIXOP_AFTER);

    const float h = player.eyeHeight;
    if (game.camera) {
        const TvVec3 eye = TvFrameGetMatrix(TvCameraGetFrame(game.camera))->pos;
        const TvVec3 gap = TvVec3Sub(m->pos, eye);
        const float d = TvVec3Length(&gap);
        // With an eye height of 25, an attack starts within 77.5 and a catch happens within 30;
        // the catch only happens on a later step while the enemy is already attacking.
        if (d < 52.5f + h) {
            if (!enemy.attacking) {
                TvInterpolatorStart(enemy.hierarchy->interpolator, enemy.attack);
                enemy.attacking = 1;
            } else if (d < 17.5f + h * 0.5f) {
                if (!player.caught) GameNoteEvent("catch");
                player.caught = 1;
                player.fireHeld = 0;
            }
        } else if (enemy.attacking) {
            TvInterpolatorStart(enemy.hierarchy->interpolator, enemy.walk);
            enemy.attacking = 0;
        }
    }
    if (!world) return;

    const TvVec3 q = m->pos;
    TvVec3 s = m->at;
    // GameKeepInside may change the facing, which is written back into the matrix.
    GameKeepInside(world, q, h, &s);
    m->at = s;
    m->flags = 0;
    TvFrameMarkDirty(frame);

    float groundY;
    // The ground is probed at the position offset by the facing.
    if (!GameProbeGround(world, q.x + s.x, q.z + s.z, &groundY)) {
        ShellDebugMessage("Fallen off world!");
        return;
    }
    // The enemy is kept 35 units above the ground; for example, with the ground at 10 and y at 40,
    // lift is 5 and y rises to 45. It is only ever lifted, never pushed down.
    const float lift = groundY + 35.0f - q.y;
    if (lift > 0.0f) {
        enemy.verticalSpeed = 0.0f;
        m->pos.y += lift;
        TvFrameMarkDirty(frame);
    }
}
