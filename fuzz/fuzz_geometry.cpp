// Geometry chunk: read (which builds its meshes), then rebuilt as strips and
// as lists, and a collision tree built and checked over its triangles.
#include "fuzz/fuzz_engine.h"

#include "engine/world/world.h"

TV_FUZZ_TARGET(geometry) {
    TvStream* stream = tvfuzz::OpenMemory(data, size);
    if (!stream) return 0;
    TvUInt32 length = 0;
    TvGeometry* g = TvStreamFindChunk(stream, tvCHUNKGEOMETRY, &length, nullptr)
                        ? TvGeometryStreamRead(stream)
                        : nullptr;
    TvStreamClose(stream, nullptr);
    if (!g) return 0;
    for (int pass = 0; pass < 2; ++pass) {
        TvGeometryLock(g, tvGEOMETRYLOCKPOLYGONS);
        g->flags ^= tvFORMATSTRIPS;
        TvGeometryUnlock(g);
    }
    if (g->numTriangles > 0 && g->numVertices > 0 && g->morphTargets[0].verts) {
        if (TvCollisionTree* tree = TvCollisionTreeBuild(g->morphTargets[0].verts, g->numVertices,
                                                         g->triangles, g->numTriangles)) {
            TvCollisionTreeIsValid(tree, g->numTriangles);
            if (!TvGeometrySetCollisionTree(g, tree)) TvCollisionTreeDestroy(tree);
        }
    }
    TvGeometryDestroy(g);
    return 0;
}
