// Geometry with a skin: read, then skinned as the game skins it, against a
// hierarchy whose node count (from the input's last byte) may be smaller or
// larger than the skin's bone count, with and without matrices.
#include "fuzz/fuzz_engine.h"

#include <vector>

#include "engine/anim/anim.h"
#include "engine/world/world.h"

TV_FUZZ_TARGET(skin) {
    TvStream* stream = tvfuzz::OpenMemory(data, size);
    if (!stream) return 0;
    TvUInt32 length = 0;
    TvGeometry* g = TvStreamFindChunk(stream, tvCHUNKGEOMETRY, &length, nullptr)
                        ? TvGeometryStreamRead(stream)
                        : nullptr;
    TvStreamClose(stream, nullptr);
    if (!g) return 0;
    const TvSkin* skin = TvGeometryGetSkin(g);
    TvAtomic* atomic = TvAtomicCreate();
    TvFrame* frame = TvFrameCreate();
    if (skin && atomic && frame) {
        TvAtomicSetFrame(atomic, frame);
        TvAtomicSetGeometry(atomic, g, 0);
        const TvInt32 nodes = size ? TvInt32(data[size - 1]) + 1 : 1;
        for (TvInt32 flags : {0, TvInt32(tvHIERNOMATRICES)}) {
            TvHierarchy* h =
                TvHierarchyCreate(nodes, nullptr, nullptr, flags, sizeof(TvStdInterpFrame));
            if (!h) continue;
            TvSkinAtomicSetHierarchy(atomic, h);
            ++TvEngineInstance->renderFrame;
            const TvMatrix* m = TvSkinComputeMatrices(atomic, skin, h);
            if (m && g->numVertices > 0 && g->morphTargets[0].verts) {
                std::vector<TvVec3> out(size_t(g->numVertices));
                TvSkinBlendVertices(g->numVertices, TvSkinGetWeights(skin), TvSkinGetIndices(skin),
                                    m, out.data(), g->morphTargets[0].verts, nullptr, nullptr,
                                    TvInt32(sizeof(TvVec3)));
            }
            TvSkinAtomicSetHierarchy(atomic, nullptr);
            TvHierarchyDestroy(h);
        }
    }
    if (atomic) TvAtomicDestroy(atomic);
    if (frame) TvFrameDestroy(frame);
    TvGeometryDestroy(g);
    return 0;
}
