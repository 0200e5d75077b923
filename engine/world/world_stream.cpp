// The world chunk (11, with plane sectors 10 and world sectors 9): reading a
// world into one block sized from its header, and writing it back.
#include "engine/world/world_internal.h"

#include <algorithm>

using namespace tvworld;

namespace {

// Body sizes in bytes. The world body must match WorldBody, a plane body is six 4-byte fields, and
// a sector head is three counts and a 24-byte box, followed by 8 bytes that are ignored on read
// and written as zeros.
constexpr TvUInt32 kWorldBody = 64;
constexpr TvUInt32 kPlaneBody = 24;
constexpr TvUInt32 kSectorHead = 44;
// Sector triangles are stored as v0, v1, v2, material from this version on.
constexpr TvUInt32 kNewTriangleVersion = 0x36002;
// Refused beyond this: the world's single block is sized from its header
// before any sector is read, so the header must not be able to ask for more
// than a level could use.
constexpr TvUInt64 kMaxWorldBlock = TvUInt64(256) << 20;

// Read as one plain-data chunk straight into a zeroed record and written back the same way, so
// field order is file order.
struct WorldBody {
    TvInt32 rootIsLeaf;
    TvVec3 origin;
    TvInt32 numTriangles, numVertices, numPlanes, numSectors;
    TvInt32 reserved; // must not be positive
    TvUInt32 flags;
    TvBBox box;
};
static_assert(sizeof(WorldBody) == kWorldBody, "world body layout");

} // namespace

// ---- Reading
// ---------------------------------------------------------------------------------------

namespace {

// Shared by the whole tree read. The counters start at the header's totals and are decremented as
// nodes arrive, so the stream cannot place more in the block than it was sized for.
struct ReadState {
    TvWorld* world;
    Carver carver;
    TvInt32 planesLeft;
    TvInt32 sectorsLeft;
    TvInt32 sets;
    TvInt64 verticesLeft; // the header's totals bound what the sectors hold
    TvInt64 trianglesLeft;
};

TvSector* ReadPlane(TvStream* stream, ReadState* st, bool* leftLeaf, bool* rightLeaf) {
    TvUInt8 body[kPlaneBody];
    // The count is used up before the body is read, so even a call that then fails counts one
    // plane.
    if (st->planesLeft-- <= 0) {
        Raise(TvErrorCode(tvERRREADFAILED, "more planes than the header counts"));
        return nullptr;
    }
    if (!ReadStruct(stream, body, kPlaneBody)) return nullptr;
    const TvInt32 axis = GetI32(body);
    // Accepts only the axis values that TvPlaneSectorCreate also accepts.
    if (axis != 0 && axis != 4 && axis != 8) {
        Raise(TvErrorCode(tvERRREADFAILED, "plane axis is not x, y or z"));
        return nullptr;
    }
    auto* plane = static_cast<TvPlaneSector*>(st->carver.take(sizeof(TvPlaneSector)));
    if (!plane) return nullptr;
    plane->type = axis;
    plane->value = GetF32(body + 4);
    *leftLeaf = GetI32(body + 8) != 0;
    *rightLeaf = GetI32(body + 12) != 0;
    // Without the extents flag, the stored extents are ignored and both take the plane's value.
    const bool extents = (st->world->flags & tvFORMATPLANEEXTENTS) != 0;
    plane->leftValue = extents ? GetF32(body + 16) : plane->value;
    plane->rightValue = extents ? GetF32(body + 20) : plane->value;
    return reinterpret_cast<TvSector*>(plane);
}

bool ReadSectorArrays(TvStream* stream, ReadState* st, TvWorldSector* sector, TvUInt32 version,
                      TvUInt32 available) {
    const TvUInt32 flags = st->world->flags;
    // Sizes are computed in 64 bits and checked against what the chunk still holds before anything
    // is carved. For example, 3 vertices with normals, one set and 1 triangle need 36 + 12 + 24 +
    // 8 = 80 bytes.
    const size_t v = sector->numVertices, t = sector->numTriangles;
    TvUInt64 needed = 0;
    if (v > 0) {
        needed += 12 * v + ((flags & tvFORMATNORMALS) ? 4 * v : 0) +
                  ((flags & tvFORMATPRELIT) ? 4 * v : 0) + 8 * v * size_t(st->sets);
    }
    needed += 8 * t;
    if (needed > available) {
        Raise(TvErrorCode(tvERRREADFAILED, "sector arrays do not fit their chunk"));
        return false;
    }
    // Carves an array and fills it from the stream; fails when the carver runs out or the read is
    // short.
    auto carveRead = [&]<typename T>(size_t bytes, T** array) {
        *array = static_cast<T*>(st->carver.take(bytes));
        return *array && ReadBytes(stream, *array, bytes);
    };
    if (v > 0) {
        if (!carveRead(12 * v, &sector->vertices)) return false;
        if ((flags & tvFORMATNORMALS) && !carveRead(4 * v, &sector->normals)) return false;
        if ((flags & tvFORMATPRELIT) && !carveRead(4 * v, &sector->preLitLum)) return false;
        for (TvInt32 i = 0; i < st->sets; ++i) {
            if (!carveRead(8 * v, &sector->texCoords[i])) return false;
        }
    }
    if (t > 0) {
        if (!carveRead(8 * t, &sector->triangles)) return false;
        // Older files pack each triangle differently, so the 8 bytes are converted in place. For
        // example, words 0x00050002 and 0x00070006 give vertices 5, 6, 7 and material 2.
        if (version < kNewTriangleVersion) {
            // Two words: v0 high and material low, then v2 high and v1 low.
            for (size_t i = 0; i < t; ++i) {
                TvUInt32 w[2];
                // The entry is copied out first because the same 8 bytes are then overwritten.
                std::memcpy(w, sector->triangles + i, 8);
                sector->triangles[i] = TvTriangle{
                    {TvUInt16(w[0] >> 16), TvUInt16(w[1]), TvUInt16(w[1] >> 16)}, TvUInt16(w[0])};
            }
        }
    }
    // Body bytes beyond the arrays are skipped so that the stream stands at the sector's
    // extensions.
    return available == needed || TvStreamSkip(stream, TvUInt32(available - needed)) != nullptr;
}

// *at receives the sector as soon as it is carved, so that teardown finds it
// whatever happens next; it stays marked -2 until its extensions exist.
bool ReadSector(TvStream* stream, ReadState* st, TvSector** at) {
    // As with planes, the count is used up before the chunk is read.
    if (st->sectorsLeft-- <= 0) {
        Raise(TvErrorCode(tvERRREADFAILED, "more sectors than the header counts"));
        return false;
    }
    TvUInt32 length = 0, version = 0;
    TvUInt8 head[kSectorHead];
    if (!FindStruct(stream, &length, &version)) return false;
    // The body must hold the whole head; length - kSectorHead is what the arrays may use.
    if (length < kSectorHead || !ReadBytes(stream, head, kSectorHead)) {
        Raise(tvERRREADFAILED);
        return false;
    }
    // The first count becomes matListWindowBase, the sector's base into the world's material list.
    const TvInt32 base = GetI32(head), triangles = GetI32(head + 4), vertices = GetI32(head + 8);
    if (base < 0 || base > 0xffff || triangles < 0 || triangles > 0xffff || vertices < 0 ||
        vertices > 0xffff) {
        Raise(TvErrorCode(tvERRREADFAILED, "sector counts beyond 16 bits"));
        return false;
    }
    // The totals are 64-bit, so subtracting counts of up to 0xffff cannot wrap. Going below zero
    // means the sectors hold more than the block was sized for.
    st->verticesLeft -= vertices;
    st->trianglesLeft -= triangles;
    if (st->verticesLeft < 0 || st->trianglesLeft < 0) {
        Raise(TvErrorCode(tvERRREADFAILED, "sectors hold more than the header's totals"));
        return false;
    }
    // Carved at the registry's full size, so the sector's extension data lies in the block too.
    auto* sector = static_cast<TvWorldSector*>(st->carver.take(size_t(sectorRegistry.size)));
    if (!sector) return false;
    sector->type = -2;
    *at = reinterpret_cast<TvSector*>(sector);
    TvLinkListInit(&sector->atomicTies);
    TvLinkListInit(&sector->lightTies);
    sector->matListWindowBase = TvUInt16(base);
    sector->numTriangles = TvUInt16(triangles);
    sector->numVertices = TvUInt16(vertices);
    sector->tightBoundingBox.inf = {GetF32(head + 12), GetF32(head + 16), GetF32(head + 20)};
    sector->tightBoundingBox.sup = {GetF32(head + 24), GetF32(head + 28), GetF32(head + 32)};
    if (st->world->flags & tvFORMATNATIVE) {
        // Native sectors keep their vertex data in an extension.
        if (length > kSectorHead && !TvStreamSkip(stream, length - kSectorHead)) return false;
    } else if (!ReadSectorArrays(stream, st, sector, version, length - kSectorHead)) {
        return false;
    }
    // Constructed now: from here on teardown runs the sector's destructors.
    if (!TvPluginRegistryConstruct(&sectorRegistry, sector)) {
        return false;
    }
    // The type leaves -2 only once construction has succeeded.
    sector->type = tvSECTORATOMIC;
    // The pipeline values are cleared before this sector's extension chunk is read and checked
    // after it.
    PipelineIdBegin();
    if (!TvPluginRegistryReadExtension(&sectorRegistry, stream, sector) ||
        !PipelineIdFinish(&sectorRegistry, sector)) {
        return false;
    }
    return true;
}

// Reads the tree without recursion: each pending slot remembers where its
// node goes and whether it is a leaf.
bool ReadTree(TvStream* stream, ReadState* st, bool rootIsLeaf) {
    struct Slot {
        TvSector** at;
        bool leaf;
    };
    // Each plane pops one slot and pushes two, so with P planes at most P + 1 slots are ever
    // pending. The push check below needs room for two after a pop.
    const size_t capacity = size_t(WorldPrivate(st->world)->numPlanes) + 2;
    TempArray<Slot> stack(capacity, tvCHUNKWORLD);
    if (!stack.ok(capacity)) return false;
    size_t size = 0;
    // The root slot writes straight into world->rootSector, and the header says whether it is a
    // leaf.
    stack[size++] = Slot{&st->world->rootSector, rootIsLeaf};
    while (size > 0) {
        const Slot slot = stack[--size];
        TvUInt32 length = 0;
        // Each slot expects the chunk type its parent announced: a world sector for a leaf, a
        // plane sector otherwise.
        if (!TvStreamFindChunk(stream, slot.leaf ? tvCHUNKWORLDSECTOR : tvCHUNKPLANESECTOR, &length,
                               nullptr)) {
            return false;
        }
        if (slot.leaf) {
            if (!ReadSector(stream, st, slot.at)) return false;
            continue;
        }
        bool leftLeaf = false, rightLeaf = false;
        TvSector* node = ReadPlane(stream, st, &leftLeaf, &rightLeaf);
        if (!node) return false;
        *slot.at = node;
        auto* plane = reinterpret_cast<TvPlaneSector*>(node);
        // Every plane read took one from planesLeft, so the stack never
        // holds more than numPlanes + 1 slots.
        if (size + 2 > capacity) {
            Raise(tvERRREADFAILED);
            return false;
        }
        // Right is pushed first so that the left child is popped next, giving the pre-order in
        // which the writer lists nodes.
        stack[size++] = Slot{&plane->rightSubTree, rightLeaf};
        stack[size++] = Slot{&plane->leftSubTree, leftLeaf};
    }
    return true;
}

} // namespace

TvWorld* TvWorldStreamRead(TvStream* stream) {
    WorldBody body{};
    if (!ReadStruct(stream, &body, kWorldBody)) {
        return nullptr;
    }
    // A positive reserved value is refused as a bad version.
    if (body.reserved > 0) {
        Raise(tvERRBADVERSION);
        return nullptr;
    }
    const TvInt32 sets = TvFormatTexCoordSets(body.flags);
    const bool rootIsLeaf = body.rootIsLeaf != 0;
    // A tree of P planes has P + 1 leaves.
    if (body.numPlanes < 0 || TvInt64(body.numSectors) != TvInt64(body.numPlanes) + 1 ||
        (rootIsLeaf && body.numPlanes != 0) || body.numTriangles < 0 || body.numVertices < 0 ||
        sets > tvMAXTEXCOORDSETS) {
        Raise(TvErrorCode(tvERRREADFAILED, "world header counts"));
        return nullptr;
    }
    const TvUInt64 v = TvUInt64(body.numVertices), t = TvUInt64(body.numTriangles);
    const TvUInt64 planes = TvUInt64(body.numPlanes), sectors = TvUInt64(body.numSectors);
    // The block is sized for the worst case before any node is read. Each plane gets kAlign and
    // each sector kAlign * (4 + tvMAXTEXCOORDSETS) of slack for carve rounding. Vertices take 16
    // bytes with normals (12 position + 4 normal), 12 without.
    TvUInt64 bytes = TvUInt64(worldRegistry.size) + planes * (sizeof(TvPlaneSector) + kAlign) +
                     sectors * (TvUInt64(sectorRegistry.size) + kAlign * (4 + tvMAXTEXCOORDSETS));
    if (!(body.flags & tvFORMATNATIVE)) {
        bytes += v * ((body.flags & tvFORMATNORMALS) ? 16 : 12) +
                 ((body.flags & tvFORMATPRELIT) ? 4 * v : 0) + 8 * v * TvUInt64(sets) + 8 * t;
    }
    // Besides the cap, the totals cannot exceed 0xffff per sector. For example, 2 sectors allow at
    // most 131070 vertices.
    if (bytes > kMaxWorldBlock || v > sectors * 0xffff || t > sectors * 0xffff) {
        Raise(TvErrorCode(tvERRREADFAILED, "world too large"));
        return nullptr;
    }
    // The tree that holds these totals follows in the stream: every plane
    // and sector is a chunk of at least its headers and body, and every
    // vertex position and triangle is stored in a sector.
    TvUInt64 stored = planes * (2 * tvCHUNKHEADERSIZE + kPlaneBody) +
                      sectors * (2 * tvCHUNKHEADERSIZE + kSectorHead);
    if (!(body.flags & tvFORMATNATIVE)) stored += 12 * v + 8 * t;
    if (!TvStreamCanRead(stream, stored)) {
        Raise(TvErrorCode(tvERRREADFAILED, "world totals past the end of the data"));
        return nullptr;
    }
    auto* block = static_cast<TvUInt8*>(TvCalloc(1, size_t(bytes), kWorldHint));
    WorldNode* node = static_cast<WorldNode*>(
        TvFreeListTake(Worlds()->nodes, TvHint(tvHINTOBJECT, tvID_WORLDMODULE)));
    if (!block || !node) {
        if (block) TvFree(block);
        if (node) TvFreeListGiveBack(Worlds()->nodes, node);
        Raise(tvERROUTOFMEMORY);
        return nullptr;
    }
    // The world record sits at the start of the block; planes, sectors and arrays are carved after
    // it and its extensions.
    auto* world = reinterpret_cast<TvWorld*>(block);
    world->header.type = tvOBJECTTYPEWORLD;
    // Bit 0 of privateFlags marks a world read as one block; TvWorldSetRoot refuses such a world.
    world->header.privateFlags = 1;
    world->renderOrder = tvWORLDORDERBACKTOFRONT;
    world->numTexCoordSets = sets;
    world->flags = body.flags;
    // The header stores the origin negated; the writer subtracts worldOrigin from zero to restore
    // it.
    world->worldOrigin = TvVec3Scale(body.origin, -1.0f);
    TvLinkListInit(&world->clumpList);
    TvLinkListInit(&world->localLights);
    TvLinkListInit(&world->globalLights);
    world->currentClumpLink = &world->clumpList.link;
    world->boundingBox = body.box;
    world->renderCallBack = TvWorldSectorRenderDefault;
    TvMaterialListInitialize(&world->matList);
    node->world = world;
    node->blockSize = size_t(bytes);
    // The node is listed before construction, so the construction failure path removes it again.
    TvLinkListAddBack(&Worlds()->worlds, &node->link);
    // Extensions are constructed first so that any failure below can tear
    // the world down the one way.
    if (!TvPluginRegistryConstruct(&worldRegistry, world)) {
        TvLinkRemove(&node->link);
        TvFreeListGiveBack(Worlds()->nodes, node);
        TvFree(block);
        return nullptr;
    }
    // Set before ReadTree, which sizes its slot stack from this count.
    WorldPrivate(world)->numPlanes = body.numPlanes;
    ReadState state{world,
                    Carver{block + worldRegistry.size, block + bytes},
                    body.numPlanes,
                    body.numSectors,
                    sets,
                    body.numVertices,
                    body.numTriangles};
    // Set only around the material list and tree reads, and cleared whatever their outcome.
    sectorOwnerWorld = world;
    bool ok =
        TvMaterialListStreamRead(stream, &world->matList) && ReadTree(stream, &state, rootIsLeaf);
    sectorOwnerWorld = nullptr;
    // Every counted plane and sector must have appeared, so a tree that ends early fails here.
    if (ok && (state.planesLeft != 0 || state.sectorsLeft != 0)) {
        Raise(TvErrorCode(tvERRREADFAILED, "fewer sectors than the header counts"));
        ok = false;
    }
    if (ok) {
        // Partition boxes need the complete tree, and world extensions are read only after it.
        ComputePartitionBoxes(world);
        PipelineIdBegin();
        ok = TvPluginRegistryReadExtension(&worldRegistry, stream, world) &&
             PipelineIdFinish(&worldRegistry, world) && BuildSectorMeshes(world);
    }
    if (!ok) {
        // After construction, every failure takes this one teardown path.
        TvWorldDestroy(world);
        return nullptr;
    }
    return world;
}

// ---- Writing
// ----------------------------------------------------------------------------------------

namespace {

// One node in file order. parent is the index of its parent entry (-1 for the root), and size
// accumulates the chunks of its subtree.
struct NodeEntry {
    const TvSector* sector;
    TvInt32 parent;
    TvUInt32 size; // whole chunk, header included
};

// Must match the layout the reader checks: the 44-byte head, then, for non-native worlds, the
// vertex arrays and 8 bytes per triangle.
TvUInt32 SectorStructBytes(const TvWorld* world, const TvWorldSector* s) {
    TvUInt32 bytes = kSectorHead;
    if (world->flags & tvFORMATNATIVE) return bytes;
    const TvUInt32 v = s->numVertices;
    if (v > 0) {
        bytes += 12 * v + ((world->flags & tvFORMATNORMALS) ? 4 * v : 0) +
                 ((world->flags & tvFORMATPRELIT) ? 4 * v : 0) +
                 8 * v * TvUInt32(world->numTexCoordSets);
    }
    return bytes + 8 * TvUInt32(s->numTriangles);
}

// The world-sector chunk body: a plain-data chunk with the head and arrays, then the sector's
// extensions.
TvUInt32 SectorBodyBytes(const TvWorld* world, const TvWorldSector* s) {
    return ChunkSize(SectorStructBytes(world, s)) +
           TvUInt32(TvPluginRegistryGetExtensionSize(&sectorRegistry, s));
}

// The tree in pre-order (the order of the file) with every node's chunk size.
bool ListNodes(const TvWorld* world, NodeEntry* nodes, TvInt32 count) {
    TvInt32 n = 0;
    bool overflow = false;
    // Each node hands its own index to both children as their parent. With kWalkBoth the left
    // child comes first, so indices follow pre-order.
    const bool walked =
        WalkSectors(world->rootSector, TvInt32(-1),
                    [&](TvSector* s, const TvInt32& parent, TvInt32* left, TvInt32* right) {
                        // Finding more nodes than counted stops the walk rather than writing past
                        // the array.
                        if (n == count) {
                            overflow = true;
                            return unsigned(kWalkStop);
                        }
                        nodes[n] = NodeEntry{s, parent, 0};
                        *left = *right = n++;
                        return unsigned(kWalkBoth);
                    });
    if (!walked) Raise(tvERROUTOFMEMORY);
    if (!walked || overflow) return false;
    if (n != count) return false;
    // In pre-order, children come after their parent, so walking backwards completes each subtree
    // before it is added to the parent. For example, a plane over leaves of 100 and 80 bytes gets
    // 180 plus two chunk headers and 24.
    for (TvInt32 i = count - 1; i >= 0; --i) {
        NodeEntry& e = nodes[i];
        if (IsLeaf(e.sector)) {
            e.size =
                ChunkSize(SectorBodyBytes(world, reinterpret_cast<const TvWorldSector*>(e.sector)));
        } else {
            e.size += ChunkSize(ChunkSize(kPlaneBody)); // children already added
        }
        if (e.parent >= 0) nodes[e.parent].size += e.size;
    }
    return true;
}

bool WriteSector(TvStream* stream, const TvWorld* world, const TvWorldSector* s) {
    // Zero-initialised, so the 8 bytes after the box are written as zeros.
    TvUInt8 head[kSectorHead] = {};
    PutU32(head, s->matListWindowBase);
    PutU32(head + 4, s->numTriangles);
    PutU32(head + 8, s->numVertices);
    const TvBBox& b = s->tightBoundingBox;
    const float corners[6] = {b.inf.x, b.inf.y, b.inf.z, b.sup.x, b.sup.y, b.sup.z};
    std::memcpy(head + 12, corners, sizeof(corners));
    // Lengths come from the same functions ListNodes summed, so they agree with the sizes written
    // in the parent chunks.
    if (!WriteHeader(stream, tvCHUNKWORLDSECTOR, SectorBodyBytes(world, s)) ||
        !WriteHeader(stream, tvCHUNKPLAINDATA, SectorStructBytes(world, s)) ||
        !WriteBytes(stream, head, kSectorHead)) {
        return false;
    }
    if (!(world->flags & tvFORMATNATIVE)) {
        const size_t v = s->numVertices;
        if (v > 0) {
            if (!WriteBytes(stream, s->vertices, 12 * v)) return false;
            if ((world->flags & tvFORMATNORMALS) && !WriteBytes(stream, s->normals, 4 * v))
                return false;
            if ((world->flags & tvFORMATPRELIT) && !WriteBytes(stream, s->preLitLum, 4 * v))
                return false;
            for (TvInt32 i = 0; i < world->numTexCoordSets; ++i) {
                if (!WriteBytes(stream, s->texCoords[i], 8 * v)) return false;
            }
        }
        if (!WriteBytes(stream, s->triangles, 8 * size_t(s->numTriangles))) return false;
    }
    return TvPluginRegistryWriteExtension(&sectorRegistry, stream, s) != nullptr;
}

bool WritePlane(TvStream* stream, const TvPlaneSector* p, TvUInt32 chunkSize) {
    TvUInt8 body[kPlaneBody];
    PutU32(body, TvUInt32(p->type));
    PutF32(body + 4, p->value);
    // The leaf flags tell the reader which chunk type to expect for each child.
    PutU32(body + 8, IsLeaf(p->leftSubTree) ? 1 : 0);
    PutU32(body + 12, IsLeaf(p->rightSubTree) ? 1 : 0);
    PutF32(body + 16, p->leftValue);
    PutF32(body + 20, p->rightValue);
    // chunkSize covers this chunk's header and its whole subtree, so the header is given the rest.
    return WriteHeader(stream, tvCHUNKPLANESECTOR, chunkSize - tvCHUNKHEADERSIZE) &&
           WriteHeader(stream, tvCHUNKPLAINDATA, kPlaneBody) &&
           WriteBytes(stream, body, kPlaneBody);
}

struct WorldTotals {
    TvInt32 triangles = 0, vertices = 0, planes = 0, sectors = 0;
};

WorldTotals CountWorld(const TvWorld* world) {
    WorldTotals totals;
    // An incomplete count fails the listing that follows it.
    ForEachSector(world, [&](TvWorldSector* s) {
        totals.triangles += s->numTriangles;
        totals.vertices += s->numVertices;
        ++totals.sectors;
    });
    // A tree of S world sectors has S - 1 planes.
    totals.planes = totals.sectors - 1;
    return totals;
}

} // namespace

// Returns the length the writer puts in the world chunk's header, not counting that header; 0 when
// the node list cannot be built.
TvUInt32 TvWorldStreamGetSize(const TvWorld* world) {
    const WorldTotals totals = CountWorld(world);
    const TvInt32 count = totals.planes + totals.sectors;
    TempArray<NodeEntry> nodes(size_t(count), tvCHUNKWORLD);
    if (!nodes.ok(size_t(count)) || !ListNodes(world, nodes.data(), count)) return 0;
    return ChunkSize(kWorldBody) + ChunkSize(TvMaterialListStreamGetSize(&world->matList)) +
           nodes[0].size + TvUInt32(TvPluginRegistryGetExtensionSize(&worldRegistry, world));
}

const TvWorld* TvWorldStreamWrite(const TvWorld* world, TvStream* stream) {
    const WorldTotals totals = CountWorld(world);
    const TvInt32 count = totals.planes + totals.sectors;
    TempArray<NodeEntry> nodes(size_t(count), tvCHUNKWORLD);
    if (!nodes.ok(size_t(count)) || !ListNodes(world, nodes.data(), count)) {
        Raise(tvERRBADVALUE);
        return nullptr;
    }
    WorldBody body{};
    // Tells the reader whether the first node chunk is a sector or a plane.
    body.rootIsLeaf = IsLeaf(world->rootSector) ? 1 : 0;
    // Subtracted from zero, so an origin of zero is written as +0 whichever
    // zero the offset holds.
    body.origin = TvVec3Sub(TvVec3{0, 0, 0}, world->worldOrigin);
    body.numTriangles = totals.triangles;
    body.numVertices = totals.vertices;
    body.numPlanes = totals.planes;
    body.numSectors = totals.sectors;
    body.flags = world->flags;
    body.box = world->boundingBox;
    // The same sum that TvWorldStreamGetSize returns.
    const TvUInt32 size = ChunkSize(kWorldBody) +
                          ChunkSize(TvMaterialListStreamGetSize(&world->matList)) + nodes[0].size +
                          TvUInt32(TvPluginRegistryGetExtensionSize(&worldRegistry, world));
    if (!WriteHeader(stream, tvCHUNKWORLD, size) ||
        !WriteHeader(stream, tvCHUNKPLAINDATA, kWorldBody) ||
        !WriteBytes(stream, &body, kWorldBody) ||
        !TvMaterialListStreamWrite(&world->matList, stream)) {
        return nullptr;
    }
    // Nodes are written in pre-order, the order in which ReadTree pops its slots.
    for (TvInt32 i = 0; i < count; ++i) {
        const TvSector* s = nodes[size_t(i)].sector;
        const bool ok = IsLeaf(s)
                            ? WriteSector(stream, world, reinterpret_cast<const TvWorldSector*>(s))
                            : WritePlane(stream, reinterpret_cast<const TvPlaneSector*>(s),
                                         nodes[size_t(i)].size);
        if (!ok) return nullptr;
    }
    // World extensions follow the whole tree, where the reader expects them.
    return TvPluginRegistryWriteExtension(&worldRegistry, stream, world) ? world : nullptr;
}
