// Flames on the enemy's skin: particles born at random vertices of the
// deformed mesh, flying out along the normals, rising, slowing and fading
// to black, simulated in fixed steps.
#include "game/game.h"
#include "game/game_internal.h"

#include "engine/core/texture.h"

#include <cmath>
#include <initializer_list>

namespace {

// Runs a fixed-step particle system whose particles start on the enemy's skinned mesh. FlameCreate
// takes the system header, its particles, a spawn buffer and the per-particle position and colour
// arrays from one allocation. FlameSetupForGame then sets the game's values and turns emission on.
// Each FlameStep that reaches the interval first fills the spawn buffer through Spawn, then ages,
// moves and recolours live particles and hands spawns to free slots. FlameRender uploads the
// arrays to the particle atomic and draws it.
constexpr int32_t kMaxSpawnWork = 2500;

// Rounds each channel to the nearest integer and clamps it to 0..255. The negated test also sends
// NaN to 0, so 21.2 becomes 21, -3 becomes 0 and 300 becomes 255.
TvRGBA PackColour(const float channels[4]) {
    uint8_t out[4];
    for (int c = 0; c < 4; ++c) {
        float v = std::nearbyint(channels[c]);
        if (!(v >= 0.0f)) v = 0.0f;
        if (v > 255.0f) v = 255.0f;
        out[c] = uint8_t(v);
    }
    return TvRGBA{out[0], out[1], out[2], out[3]};
}

// Callback for TvClumpForAllAtomics: writes the atomic it is given into the TvAtomic* behind data
// and returns null.
TvAtomic* TakeFirst(TvAtomic* atomic, void* data) {
    *static_cast<TvAtomic**>(data) = atomic;
    return nullptr;
}

// Fills spawns[0..count-1] from random vertices of the first morph target. It does nothing when
// count exceeds kMaxSpawnWork, when there is no source, or when the geometry lacks vertices.
// Positions and normals are skinned when a skin and hierarchy exist, then taken through the
// frame's world matrix, so spawns are in world space.
void Spawn(FlameSystem* system, int32_t count) {
    if (count > kMaxSpawnWork || !system->source) return;
    TvGeometry* g = system->source->geometry;
    if (!g || g->numVertices <= 0 || g->numMorphTargets <= 0 || !g->morphTargets[0].verts) return;
    if (g->numMorphTargets > 1)
        ShellDebugMessage("ERROR: Atomic with more than 1 morph target found!");
    const TvMorphTarget& target = g->morphTargets[0];
    TvSkin* skin = TvGeometryGetSkin(g);
    TvHierarchy* hierarchy = skin ? TvSkinAtomicGetHierarchy(system->source) : nullptr;
    const TvMatrix* bones =
        hierarchy ? TvSkinComputeMatrices(system->source, skin, hierarchy) : nullptr;
    TvFrame* frame = TvAtomicGetFrame(system->source);
    const TvMatrix* world = frame ? TvFrameGetWorldMatrix(frame) : nullptr;
    for (int32_t i = 0; i < count; ++i) {
        // The draw can round up to 1.0 in single precision: the index then
        // stays on the last vertex.
        int32_t k = int32_t(FlameRandom(&system->randomState) * float(g->numVertices));
        if (k >= g->numVertices) k = g->numVertices - 1;
        TvVec3 position = target.verts[k];
        TvVec3 normal = target.normals ? target.normals[k] : TvVec3{0, 0, 0};
        if (bones) {
            const TvVec3 inPosition = position, inNormal = normal;
            TvSkinBlendVertices(1, skin->vertexWeights + 4 * k, skin->vertexIndices + k, bones,
                                &position, &inPosition, &normal, &inNormal, sizeof(TvVec3));
        }
        if (world) {
            TvVec3 p = position, n = normal;
            TvVec3TransformPoint(&position, &p, world);
            TvVec3TransformVector(&normal, &n, world);
        }
        FlameSpawn& spawn = system->spawns[i];
        spawn.position = TvVec3Add(position, TvVec3Scale(normal, system->surfaceOffset));
        const float u = FlameRandom(&system->randomState);
        // 2u-1 spans -1 to 1, so the speed spans baseSpeed plus or minus speedVariation. With the
        // game's 0.25 and 0.1 that is 0.15 to 0.35, scaling the transformed normal without
        // renormalising it.
        const float speed = system->baseSpeed + system->speedVariation * (2.0f * u - 1.0f);
        spawn.velocity = TvVec3Scale(normal, speed);
        spawn.age = 0.0f;
        spawn.active = 1;
    }
}

} // namespace

float FlameRandom(uint32_t* state) {
    *state = *state * 196314165u + 907633515u;
    return float(*state) / 4294967296.0f;
}

FlameSystem* FlameCreate(int32_t maxCount, float lifetime, float interval, TvAtomic* source,
                         TvTexture* texture) {
    if (maxCount <= 0 || !(lifetime > 0.0f) || !(interval > 0.0f)) return nullptr;
    // Spawns per step are sized so one lifetime of steps fills the pool. For 5000, 0.5 and 1/70
    // this gives 142.857, truncated to 142. Thirty-five steps of 142 make 4970, within the pool.
    const float spawnCount = float(maxCount) / lifetime * interval;
    const int32_t c = spawnCount > 0.0f ? int32_t(spawnCount) : 0;
    const size_t bytes = sizeof(FlameSystem) + sizeof(FlameParticle) * size_t(maxCount) +
                         sizeof(FlameSpawn) * size_t(c) + sizeof(TvVec3) * size_t(maxCount) +
                         sizeof(TvRGBA) * size_t(maxCount);
    auto* system = static_cast<FlameSystem*>(TvCalloc(1, bytes, 0));
    if (!system) return nullptr;
    // The arrays follow the header in this order; the offsets here must match the byte sum above,
    // and one TvFree in FlameDestroy releases all of it.
    system->particles = reinterpret_cast<FlameParticle*>(system + 1);
    system->spawns = reinterpret_cast<FlameSpawn*>(system->particles + maxCount);
    system->positions = reinterpret_cast<TvVec3*>(system->spawns + c);
    system->colours = reinterpret_cast<TvRGBA*>(system->positions + maxCount);
    system->colour[0] = 128, system->colour[1] = 0, system->colour[2] = 128,
    system->colour[3] = 128;
    system->randomState = 1;
    system->maxCount = maxCount;
    system->lifetime = lifetime;
    system->interval = interval;
    system->spawnCount = c;
    system->source = source;
    for (int32_t j = 0; j < maxCount; ++j)
        system->particles[j].age = 1.0f;
    system->atomic =
        GameCreateFlameAtomic(maxCount, texture, source ? TvAtomicGetFrame(source) : nullptr);
    if (!system->atomic) {
        TvFree(system);
        return nullptr;
    }
    return system;
}

void FlameSetIntensity(FlameSystem* system, float start, float end) {
    system->startIntensity = start;
    // The rate is per second of age, so intensity runs from start at age 0 to end at age lifetime.
    // With 0.2, 0.0 and 0.5 the rate is -0.4.
    system->intensityRate = (end - start) / system->lifetime;
}

// Runs at most one step of length interval per call, and drops the remainder instead of carrying
// it. With interval 1/70 (about 0.0143) and t = 0.02, one step runs and 0.0057 is lost.
void FlameStep(FlameSystem* system, float t) {
    if (!system) return;
    system->timeSinceStep += t;
    if (system->timeSinceStep < system->interval) return;
    system->simulatedTime += system->interval;
    system->timeSinceStep = 0.0f;
    const float b = system->interval;
    // Adding b*drag*wind beside the drag on velocity pulls the velocity toward the wind, while
    // acceleration adds on top.
    const TvVec3 dv = TvVec3Add(TvVec3Scale(system->acceleration, b),
                                TvVec3Scale(system->wind, b * system->drag));
    if (system->emitting) Spawn(system, system->spawnCount);

    float birth[4], rate[4];
    for (int c = 0; c < 4; ++c) {
        // A channel at age a is birth + a*rate. For colour 212, that gives a birth of 42.4. At age
        // 0.25 it is 42.4 - 21.2 = 21.2, packed as 21.
        birth[c] = system->startIntensity * system->colour[c];
        rate[c] = system->intensityRate * system->colour[c];
    }
    const TvRGBA birthColour = PackColour(birth);
    int32_t used = 0;
    for (int32_t j = 0; j < system->maxCount; ++j) {
        FlameParticle& p = system->particles[j];
        if (p.active) {
            p.age += b;
            // A retired particle is clamped to lifetime and still recoloured at the end intensity.
            // Its slot can take a spawn in this same pass.
            if (p.age >= system->lifetime) {
                p.age = system->lifetime;
                p.active = 0;
                system->liveCount -= 1;
            } else {
                p.velocity = TvVec3Sub(p.velocity, TvVec3Scale(p.velocity, b * system->drag));
                p.velocity = TvVec3Add(p.velocity, dv);
                system->positions[j] = TvVec3Add(system->positions[j], TvVec3Scale(p.velocity, b));
            }
            float now[4];
            for (int c = 0; c < 4; ++c)
                now[c] = birth[c] + p.age * rate[c];
            system->colours[j] = PackColour(now);
        }
        // Free slots take spawns in index order until spawnCount are used. Spawns left over when
        // the pool is full are lost, because the next Spawn overwrites the buffer.
        if (!p.active && used < system->spawnCount && system->emitting) {
            const FlameSpawn& s = system->spawns[used++];
            p.age = s.age;
            p.velocity = s.velocity;
            p.active = s.active;
            system->positions[j] = s.position;
            system->colours[j] = birthColour;
            system->liveCount += 1;
        }
    }
}

void FlameRender(FlameSystem* system) {
    if (!system) return;
    GameUploadFlames(system);
    // Particles are depth-tested but write no depth, so they do not hide one another; depth
    // writing is restored after the draw.
    GameSetRenderState(tvRS_DEPTH_TEST, 1);
    GameSetRenderState(tvRS_DEPTH_WRITE, 0);
    if (system->liveCount > 0) TvAtomicRender(system->atomic);
    GameSetRenderState(tvRS_DEPTH_TEST, 1);
    GameSetRenderState(tvRS_DEPTH_WRITE, 1);
}

void FlameDestroy(FlameSystem* system) {
    if (!system) return;
    GameDestroyParticleAtomic(system->atomic, 0);
    TvFree(system);
}

int32_t FlameSetupForGame(void) {
    TvTextureSetMipmapping(1);
    TvTextureSetAutoMipmapping(1);
    TvTexture* texture = GameReadParticleTexture(0);
    TvAtomic* source = nullptr;
    if (enemy.clump) TvClumpForAllAtomics(enemy.clump, TakeFirst, &source);
    if (!source) {
        if (texture) TvTextureDestroy(texture);
        return 0;
    }
    game.flames = FlameCreate(5000, 0.5f, 1.0f / 70.0f, source, texture);
    if (texture) TvTextureDestroy(texture);
    if (!game.flames) return 0;
    FlameSystem* f = game.flames;
    f->colour[0] = 212, f->colour[1] = 112, f->colour[2] = 48, f->colour[3] = 255;
    f->acceleration = TvVec3{0, 98.1f, 0};
    f->wind = TvVec3{0, 0, 0};
    f->drag = 0.25f;
    f->baseSpeed = 0.25f;
    f->speedVariation = 0.1f;
    f->surfaceOffset = 0.0f;
    FlameSetIntensity(f, 0.2f, 0.0f);
    // The particles are written in world space: the atomic ends up on the
    // skybox's frame, which carries no rotation.
    if (f->atomic) {
        // Each existing clump's frame is set in turn, so the last one present wins: the skybox,
        // else the gun, else the enemy.
        for (TvClump* clump : {enemy.clump, game.gun, game.skybox})
            if (clump) TvAtomicSetFrame(f->atomic, TvClumpGetFrame(clump));
    }
    f->emitting = 1;
    return 1;
}
