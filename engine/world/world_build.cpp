// Worlds built in memory by tools: the world, its sectors and planes, and
// the root that completes it. Part of the builder library, which only tools,
// tests and benchmarks link.
#include "engine/world/world_internal.h"

using namespace tvworld;

// ---- Building
// ----------------------------------------------------------------------------------------

TvWorld* TvWorldCreate(TvUInt32 formatFlags, const TvBBox* box) {
    const TvInt32 sets = TvFormatTexCoordSets(formatFlags);
    if (sets > tvMAXTEXCOORDSETS) {
        Raise(TvErrorCode(tvERRBADVALUE, "at most 8 texture-coordinate sets"));
        return nullptr;
    }
    // Sized by the world registry, which leaves room for every extension's data after the record.
    // The world and its list node are both requested before either is checked.
    auto* world = static_cast<TvWorld*>(TvCalloc(1, size_t(worldRegistry.size), kWorldHint));
    auto* node = static_cast<WorldNode*>(
        TvFreeListTake(Worlds()->nodes, TvHint(tvHINTOBJECT, tvID_WORLDMODULE)));
    // Either allocation may have succeeded alone, so each is released separately before the
    // out-of-memory error is recorded.
    if (!world || !node) {
        if (world) TvFree(world);
        if (node) TvFreeListGiveBack(Worlds()->nodes, node);
        Raise(tvERROUTOFMEMORY);
        return nullptr;
    }
    world->header.type = tvOBJECTTYPEWORLD;
    world->renderOrder = tvWORLDORDERBACKTOFRONT;
    world->numTexCoordSets = sets;
    world->flags = formatFlags;
    TvLinkListInit(&world->clumpList);
    TvLinkListInit(&world->localLights);
    TvLinkListInit(&world->globalLights);
    world->currentClumpLink = &world->clumpList.link;
    world->boundingBox = *box;
    world->renderCallBack = TvWorldSectorRenderDefault;
    TvMaterialListInitialize(&world->matList);
    // Extensions are constructed only after the record's fields are set; on failure both the node
    // and the world are released.
    if (!TvPluginRegistryConstruct(&worldRegistry, world)) {
        TvFreeListGiveBack(Worlds()->nodes, node);
        TvFree(world);
        return nullptr;
    }
    node->world = world;
    // A block size of 0 here, whereas the stream reader records the size of the single block it
    // carved the world from.
    node->blockSize = 0;
    TvLinkListAddBack(&Worlds()->worlds, &node->link);
    return world;
}

TvWorldSector* TvWorldSectorCreate(const TvWorld* world, TvInt32 numVertices,
                                   TvInt32 numTriangles) {
    // Counts are stored in 16-bit fields, so only 0 to 0xffff is accepted for each.
    if (numVertices < 0 || numVertices > 0xffff || numTriangles < 0 || numTriangles > 0xffff) {
        Raise(TvErrorCode(tvERRBADVALUE, "sector counts are 16 bits"));
        return nullptr;
    }
    const size_t v = size_t(numVertices), t = size_t(numTriangles);
    const bool arrays = !(world->flags & tvFORMATNATIVE);
    size_t bytes = size_t(sectorRegistry.size);
    if (arrays) {
        // Arrays follow the registry-sized sector in the same block. For 10 vertices with normals,
        // one set and 4 triangles: 120 + 40 + 80 + 32 = 272 bytes, plus 4 * kAlign of room for the
        // rounding to 8 that each take applies.
        bytes += 12 * v + ((world->flags & tvFORMATNORMALS) ? 4 * v : 0) +
                 ((world->flags & tvFORMATPRELIT) ? 4 * v : 0) +
                 8 * v * size_t(world->numTexCoordSets) + 8 * t + 4 * kAlign;
    }
    auto* block = static_cast<TvUInt8*>(TvCalloc(1, bytes, kWorldHint));
    if (!block) {
        Raise(tvERROUTOFMEMORY);
        return nullptr;
    }
    auto* sector = reinterpret_cast<TvWorldSector*>(block);
    sector->type = tvSECTORATOMIC;
    TvLinkListInit(&sector->atomicTies);
    TvLinkListInit(&sector->lightTies);
    sector->numVertices = TvUInt16(numVertices);
    sector->numTriangles = TvUInt16(numTriangles);
    if (arrays) {
        // The carver starts right after the record and its extensions, and arrays are taken in the
        // order the stream reader uses.
        Carver carver{block + sectorRegistry.size, block + bytes};
        if (v > 0) {
            sector->vertices = static_cast<TvVec3*>(carver.take(12 * v));
            if (world->flags & tvFORMATNORMALS) {
                sector->normals = static_cast<TvVertexNormal*>(carver.take(4 * v));
            }
            if (world->flags & tvFORMATPRELIT)
                sector->preLitLum = static_cast<TvRGBA*>(carver.take(4 * v));
            for (TvInt32 i = 0; i < world->numTexCoordSets; ++i) {
                sector->texCoords[i] = static_cast<TvVec2*>(carver.take(8 * v));
            }
        }
        if (t > 0) sector->triangles = static_cast<TvTriangle*>(carver.take(8 * t));
    }
    // On a failed construction the record and its arrays go with the one block.
    if (!TvPluginRegistryConstruct(&sectorRegistry, sector)) {
        TvFree(block);
        return nullptr;
    }
    return sector;
}

TvPlaneSector* TvPlaneSectorCreate(TvInt32 axis, TvReal value, TvSector* left, TvSector* right,
                                   TvReal leftExtent, TvReal rightExtent) {
    // Axis 0, 4 or 8 selects x, y or z, and both children are required.
    if ((axis != 0 && axis != 4 && axis != 8) || !left || !right) {
        Raise(tvERRBADVALUE);
        return nullptr;
    }
    auto* plane = static_cast<TvPlaneSector*>(TvCalloc(1, sizeof(TvPlaneSector), kWorldHint));
    if (!plane) {
        Raise(tvERROUTOFMEMORY);
        return nullptr;
    }
    *plane = TvPlaneSector{axis, value, left, right, leftExtent, rightExtent};
    return plane;
}

TvWorld* TvWorldSetRoot(TvWorld* world, TvSector* root) {
    // Refused when a root is already set, when bit 0 of privateFlags is set (the stream reader
    // sets it), or when no root is given.
    if (world->rootSector || (world->header.privateFlags & 1) || !root) {
        Raise(tvERRBADSTATE);
        return nullptr;
    }
    // Counted with the walk, whose stack grows: walks sized from this count
    // cannot be used yet.
    TvInt32 planes = 0;
    struct None {};
    // Every non-leaf node is a plane; kWalkBoth enters both children, so the whole tree is
    // counted.
    if (!WalkSectors(root, None{}, [&](TvSector* s, const None&, None*, None*) {
            if (!IsLeaf(s)) ++planes;
            return unsigned(kWalkBoth);
        })) {
        Raise(tvERROUTOFMEMORY);
        return nullptr;
    }
    // Walks sized from numPlanes may run from here on, so the count is stored before the partition
    // boxes and sector meshes are computed.
    world->rootSector = root;
    WorldPrivate(world)->numPlanes = planes;
    ComputePartitionBoxes(world);
    return BuildSectorMeshes(world) ? world : nullptr;
}
