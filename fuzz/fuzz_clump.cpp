// Clump chunk: read, then what the game does with a character: find the
// hierarchy, tie it to the skinned atomics, pose it and compute the
// skinning matrices.
#include "fuzz/fuzz_engine.h"

#include "engine/anim/anim.h"
#include "engine/world/world.h"

namespace {

// Depth-first search for the first frame that is the root of its own hierarchy; it gives up below
// depth 64.
TvHierarchy* FindHierarchy(TvFrame* frame, int depth = 0) {
    if (!frame || depth > 64) return nullptr;
    // A frame in a hierarchy that is not its root is passed over, and the search goes on into its
    // children.
    if (TvHierarchy* h = TvHierarchyFromFrame(frame); h && h->rootFrame == frame) return h;
    for (TvFrame* child = frame->child; child; child = child->next)
        if (TvHierarchy* h = FindHierarchy(child, depth + 1)) return h;
    return nullptr;
}

} // namespace

TV_FUZZ_TARGET(clump) {
    TvStream* stream = tvfuzz::OpenMemory(data, size);
    if (!stream) return 0;
    TvUInt32 length = 0;
    TvClump* clump = TvStreamFindChunk(stream, tvCHUNKCLUMP, &length, nullptr)
                         ? TvClumpStreamRead(stream)
                         : nullptr;
    TvStreamClose(stream, nullptr);
    if (!clump) return 0;
    // Binding and matrices are computed only when a hierarchy root exists; a null h also switches
    // off skinning in the callback below.
    TvHierarchy* h = FindHierarchy(TvClumpGetFrame(clump));
    if (h) {
        TvHierarchyBindFrames(h);
        TvHierarchyComputeMatrices(h);
    }
    TvClumpForAllAtomics(
        clump,
        [](TvAtomic* a, void* hierarchy) {
            auto* h = static_cast<TvHierarchy*>(hierarchy);
            const TvSkin* skin = a->geometry ? TvGeometryGetSkin(a->geometry) : nullptr;
            if (h && skin) {
                TvSkinAtomicSetHierarchy(a, h);
                // renderFrame is bumped before each skinning computation, so every atomic is
                // computed under a new frame number.
                ++TvEngineInstance->renderFrame;
                TvSkinComputeMatrices(a, skin, h);
            }
            return a;
        },
        h);
    TvClumpDestroy(clump);
    return 0;
}
