// Frame list carrying a hierarchy: read, bound to its frames, posed by an
// animation made for its node count, and every subset posed after it.
#include "fuzz/fuzz_engine.h"

#include <vector>

#include "engine/anim/anim.h"
#include "engine/core/frame.h"

namespace {

// Two keys per node (time 0 and 1), every rotation the identity.
TvAnimation* Pose(TvInt32 nodes) {
    // Builds 2 × nodes keys over a duration of 1.0.
    TvAnimation* a = TvAnimationCreate(tvSTDKEYSCHEME, 2 * nodes, 0, 1.0f);
    if (!a) return nullptr;
    auto* keys = static_cast<TvStdKey*>(a->keys);
    // Keys below nodes sit at time 0 with no previous key, and key k + nodes sits at time 1
    // pointing back to key k. The last field's first component is k % 3, so with 2 nodes the x
    // values are 0, 1 at time 0 and 2, 0 at time 1.
    for (TvInt32 k = 0; k < 2 * nodes; ++k)
        keys[k] = {k < nodes ? nullptr : &keys[k - nodes],
                   k < nodes ? 0.0f : 1.0f,
                   {0, 0, 0, 1},
                   {float(k % 3), 0, 0}};
    return a;
}

} // namespace

TV_FUZZ_TARGET(hierarchy) {
    TvStream* stream = tvfuzz::OpenMemory(data, size);
    if (!stream) return 0;
    TvFrameList list{};
    TvUInt32 length = 0;
    const bool ok = TvStreamFindChunk(stream, tvCHUNKFRAMELIST, &length, nullptr) &&
                    TvFrameListRead(stream, &list);
    TvStreamClose(stream, nullptr);
    if (!ok) return 0;
    for (TvInt32 i = 0; i < list.count; ++i) {
        TvHierarchy* h = TvHierarchyFromFrame(list.frames[i]);
        // Only frames that are roots of their own hierarchy are posed, and hierarchies over 512
        // nodes are skipped to bound the work.
        if (!h || h->rootFrame != list.frames[i] || h->nodeCount > 512) continue;
        TvHierarchyBindFrames(h);
        TvAnimation* pose = Pose(h->nodeCount);
        if (pose && h->interpolator && TvInterpolatorStart(h->interpolator, pose)) {
            // Advancing 0.5 lands halfway between each node's two keys.
            TvInterpolatorAdvance(h->interpolator, 0.5f);
            TvHierarchyComputeMatrices(h);
            // A subset is made from each starting node, with at most 64 starts; a subset that
            // cannot be made is skipped.
            for (TvInt32 first = 0; first < h->nodeCount && first < 64; ++first) {
                TvHierarchy* subset = TvHierarchyCreateSubset(h, first, h->flags, -1);
                if (!subset) continue;
                TvHierarchyComputeMatrices(subset);
                TvHierarchyDestroy(subset);
            }
        }
        // The pose is destroyed whether or not the interpolator started.
        if (pose) TvAnimationDestroy(pose);
    }
    // Frames are destroyed only from the roots, after every hierarchy has been used.
    std::vector<TvFrame*> roots;
    for (TvInt32 i = 0; i < list.count; ++i)
        if (!TvFrameGetParent(list.frames[i])) roots.push_back(list.frames[i]);
    for (TvFrame* root : roots)
        TvFrameDestroyHierarchy(root);
    TvFrameListRelease(&list);
    return 0;
}
