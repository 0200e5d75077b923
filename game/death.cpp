// The enemy's death: the dead clump put into the world where the enemy
// fell, its death animation, and the reduced variants of that animation,
// built and written when they cannot be read.
#include "game/game.h"
#include "game/game_internal.h"

#include "engine/core/stream.h"

#include <initializer_list>
#include <vector>

DeathRecord death;

const char* const kDeathVariantPaths[DEATH_VARIANTS] = {
    "models/uncompressed.anm",       "models/compressed.anm", "models/duplicates.anm",
    "models/duplicatesthencomp.anm", "models/optimised.anm",  "models/optimisedthencomp.anm"};

namespace {

const TvVec3 kYAxis = {0, 1, 0};

TvAnimation* LoadAnimation(const char* path) {
    char* native = ShellMakeNativePath(path);
    if (!native) return nullptr;
    TvAnimation* animation = TvAnimationLoad(native);
    ShellFreeString(native);
    return animation;
}

const char* const kWritten[DEATH_VARIANTS] = {
    "", "", "written models/duplicates.anm", "", "written models/optimised.anm", ""};

void SaveAnimation(const TvAnimation* animation, int32_t slot) {
    const char* path = kDeathVariantPaths[slot];
    char* native = ShellMakeNativePath(path);
    if (!native) return;
    TvStream* stream = TvStreamOpen(tvSTREAMTYPEPATH, tvSTREAMACCESSWRITE, native);
    ShellFreeString(native);
    if (!stream) return;
    const TvBool saved = TvAnimationSave(animation, stream);
    TvStreamClose(stream, nullptr);
    if (saved) GameNoteEvent(kWritten[slot]);
}

// Frames below the root, depth first; a frame that carries a hierarchy is
// remembered and neither its children nor its later siblings are visited.
// The last one found wins.
TvHierarchy* FindDeadHierarchy(TvClump* clump) {
    TvFrame* root = TvClumpGetFrame(clump);
    if (!root) return nullptr;
    TvHierarchy* found = nullptr;
    TvFrame* frame = root->child;
    while (frame) {
        if (TvHierarchy* h = TvHierarchyFromFrame(frame)) {
            found = h;
        } else if (frame->child) {
            frame = frame->child;
            continue;
        } else if (frame->next) {
            frame = frame->next;
            continue;
        }
        // Back up to the nearest ancestor with a later sibling.
        frame = TvFrameGetParent(frame);
        while (frame && frame != root && !frame->next)
            frame = TvFrameGetParent(frame);
        if (!frame || frame == root) break;
        frame = frame->next;
    }
    return found;
}

TvAtomic* GiveHierarchy(TvAtomic* atomic, void* data) {
    TvSkinAtomicSetHierarchy(atomic, static_cast<TvHierarchy*>(data));
    return atomic;
}

TvAtomic* FirstHierarchy(TvAtomic* atomic, void* data) {
    *static_cast<TvHierarchy**>(data) = TvSkinAtomicGetHierarchy(atomic);
    return nullptr;
}

TvClump* LoadDeadClump(TvWorld* world, float x, float y, float z, float heading) {
    GameSetImagePath("textures/");
    auto* clump = static_cast<TvClump*>(
        GameReadChunk("models/deadclump.dff", tvCHUNKCLUMP,
                      [](TvStream* s) -> void* { return TvClumpStreamRead(s); }));
    if (!clump) return nullptr;
    TvFrame* frame = TvClumpGetFrame(clump);
    TvFrameRotate(frame, &kYAxis, heading, tvMATRIXOP_REPLACE);
    const TvVec3 at = {x, y, z};
    TvFrameTranslate(frame, &at, tvMATRIXOP_AFTER);
    if (world) TvWorldAddClump(world, clump);
    return clump;
}

} // namespace

TvClump* DeadClumpCreate(TvWorld* world, float x, float y, float z, float heading) {
    TvClump* clump = LoadDeadClump(world, x, y, z, heading);
    if (!clump) return nullptr;
    TvHierarchy* hierarchy = FindDeadHierarchy(clump);
    // Without a hierarchy or its uncompressed animation the body stands in
    // the world unanimated; it is still returned so that it can be removed.
    if (!hierarchy || !hierarchy->interpolator) return clump;
    TvClumpForAllAtomics(clump, GiveHierarchy, hierarchy);
    death.hierarchy = hierarchy;
    death.variants[0] = LoadAnimation(kDeathVariantPaths[0]);
    if (!death.variants[0]) return clump;

    for (int32_t slot : {2, 4}) {
        death.variants[slot] = LoadAnimation(kDeathVariantPaths[slot]);
        if (death.variants[slot]) continue;
        const int32_t n = hierarchy->nodeCount;
        if (slot == 2) {
            death.variants[slot] = TvAnimationRemoveDuplicates(death.variants[0], n, 0.01f, 4.0f);
        } else {
            // The push and pop flags of every node, however many there are.
            std::vector<TvInt32> flags(size_t(n > 0 ? n : 0));
            for (int32_t i = 0; i < n; ++i)
                flags[size_t(i)] = hierarchy->nodes[i].flags;
            death.variants[slot] =
                TvAnimationOptimise(death.variants[0], flags.data(), n, 0.1f, 0.25f, 1);
        }
        if (death.variants[slot]) SaveAnimation(death.variants[slot], slot);
    }
    for (int32_t slot : {1, 3, 5})
        death.variants[slot] = LoadAnimation(kDeathVariantPaths[slot]);

    if (TvInterpolatorStart(hierarchy->interpolator, death.variants[0]))
        death.current = death.variants[0];
    return clump;
}

void DeadClumpAdvance(TvClump* clump, float delta) {
    if (!clump) return;
    TvHierarchy* hierarchy = nullptr;
    TvClumpForAllAtomics(clump, FirstHierarchy, &hierarchy);
    if (!hierarchy || !hierarchy->interpolator) return;
    TvInterpolatorAdvance(hierarchy->interpolator, delta);
    TvHierarchyComputeMatrices(hierarchy);
}

void DeadClumpDestroy(TvClump* clump, TvWorld* world) {
    if (clump) {
        if (world && TvClumpGetWorld(clump)) TvWorldRemoveClump(world, clump);
        TvClumpDestroy(clump);
    }
    for (TvAnimation*& slot : death.variants) {
        if (slot) TvAnimationDestroy(slot);
        slot = nullptr;
    }
    death.current = nullptr;
    death.hierarchy = nullptr;
}

void DeathClockStep(float t) {
    if (game.deathClock >= kDeathClockLimit) return;
    game.deathClock += t;
    if (!death.clump || !death.current) return;
    const float delta =
        game.deathClock >= kDeathAnimationEnd ? kDeathAnimationEnd - (game.deathClock - t) : t;
    if (delta > 0.0f) DeadClumpAdvance(death.clump, delta);
}
