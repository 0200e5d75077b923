// Geometry: shared vertex data, morph targets, triangles and their meshes,
// and the geometry chunk (15).
#include "engine/world/world_internal.h"

#include <algorithm>

using namespace tvworld;

namespace {

// Builds a geometry as one allocation holding the object, its prelit colours, texture-coordinate
// sets and triangles, and keeps morph targets in a second block of records followed by their
// vertex arrays. TvGeometryCreate sizes both blocks, and TvGeometryAddMorphTargets regrows the
// second. TvGeometryLock drops the built mesh when polygons change, and TvGeometryUnlock rebuilds
// it from the triangles whose vertices and material exist. The chunk reader checks every count
// against the chunk length, then creates the geometry and reads the body, material list and plugin
// extensions before it unlocks. The writer emits the same layout, with triangle fields in a
// swapped stored order.
constexpr TvUInt32 kHint = TvHint(tvHINTOBJECT, tvCHUNKGEOMETRY);
// Creation keeps only these format bits. The texture-coordinate bits are then rebuilt from the set
// count: one set gives TEXCOORDS1, and two or more give TEXCOORDS2.
constexpr TvUInt32 kKeptFlags = 0x7b | 0xf000000;
// Triangle counts beyond this are refused: vertex indices are 16 bits, so a
// larger list could only repeat triangles, and a count that no data backs
// (zero vertices, native data) must not size a huge allocation.
constexpr TvInt32 kMaxTriangles = 1 << 22;

bool Native(const TvGeometry* g) {
    return (g->flags & tvFORMATNATIVE) != 0;
}

// Bytes of one morph target's vertex arrays.
size_t TargetArrayBytes(const TvGeometry* g) {
    if (Native(g) || g->numVertices == 0) return 0;
    size_t per = sizeof(TvVec3) * size_t(g->numVertices);
    return (g->flags & tvFORMATNORMALS) ? 2 * per : per;
}

// Points every target's arrays into the block behind the records.
void PointTargets(TvGeometry* g, TvMorphTarget* targets, TvInt32 count) {
    const size_t arrays = TargetArrayBytes(g);
    auto* base = reinterpret_cast<TvUInt8*>(targets + count);
    for (TvInt32 i = 0; i < count; ++i) {
        TvMorphTarget* t = targets + i;
        t->parentGeom = g;
        t->verts = nullptr;
        t->normals = nullptr;
        if (arrays == 0) continue;
        t->verts = reinterpret_cast<TvVec3*>(base + arrays * size_t(i));
        if (g->flags & tvFORMATNORMALS) t->normals = t->verts + g->numVertices;
    }
}

} // namespace

namespace tvworld {
// Its size is the TvGeometry plus whatever plugins register, and the arrays TvGeometryCreate
// places begin right after that size.
TvPluginRegistry geometryRegistry = TV_PLUGIN_REGISTRY_INIT(sizeof(TvGeometry));
} // namespace tvworld

TvGeometry* TvGeometryCreate(TvInt32 numVertices, TvInt32 numTriangles, TvUInt32 formatFlags) {
    // The triangle cap keeps the byte sum below bounded. With at most 65535 vertices and eight
    // sets, no term can overflow.
    if (numVertices < 0 || numTriangles < 0 || numTriangles > kMaxTriangles) {
        Raise(tvERRBADVALUE);
        return nullptr;
    }
    if (numVertices > 0xffff) {
        Raise(TvErrorCode(tvERRTOOMANYVERTICES, "at most 65535 vertices"));
        return nullptr;
    }
    const TvInt32 sets = TvFormatTexCoordSets(formatFlags);
    if (sets > tvMAXTEXCOORDSETS) {
        Raise(TvErrorCode(tvERRBADVALUE, "at most 8 texture-coordinate sets"));
        return nullptr;
    }
    const bool native = (formatFlags & tvFORMATNATIVE) != 0;
    const size_t v = size_t(numVertices);
    // Layout is object and plugin data, then prelit colours, then each texture-coordinate set,
    // then triangles. Native geometry gets none of these, and its array pointers stay null from
    // the zeroed allocation.
    size_t bytes = size_t(geometryRegistry.size);
    if (!native) {
        if (formatFlags & tvFORMATPRELIT) bytes += sizeof(TvRGBA) * v;
        bytes += sizeof(TvVec2) * v * size_t(sets) + sizeof(TvTriangle) * size_t(numTriangles);
    }
    auto* geometry = static_cast<TvGeometry*>(TvCalloc(1, bytes, kHint));
    if (!geometry) {
        Raise(tvERROUTOFMEMORY);
        return nullptr;
    }
    geometry->header.type = tvOBJECTTYPEGEOMETRY;
    geometry->flags = (formatFlags & kKeptFlags) | (sets == 1 ? TvUInt32(tvFORMATTEXCOORDS1) : 0u) |
                      (sets >= 2 ? TvUInt32(tvFORMATTEXCOORDS2) : 0u);
    geometry->refCount = 1;
    geometry->numTriangles = numTriangles;
    geometry->numVertices = numVertices;
    geometry->numTexCoordSets = sets;
    TvMaterialListInitialize(&geometry->matList);
    if (!native) {
        auto* next = reinterpret_cast<TvUInt8*>(geometry) + geometryRegistry.size;
        if (formatFlags & tvFORMATPRELIT) {
            geometry->preLitLum = reinterpret_cast<TvRGBA*>(next);
            next += sizeof(TvRGBA) * v;
        }
        for (TvInt32 i = 0; i < sets; ++i) {
            geometry->texCoords[i] = reinterpret_cast<TvVec2*>(next);
            next += sizeof(TvVec2) * v;
        }
        geometry->triangles = reinterpret_cast<TvTriangle*>(next);
        // 0xffff marks a triangle with no material. TvGeometryUnlock treats it like any index past
        // the material list and gives that triangle no material.
        for (TvInt32 i = 0; i < numTriangles; ++i)
            geometry->triangles[i].matIndex = 0xffff;
    }
    // Every geometry starts with exactly one morph target. If adding it fails, the target block
    // was never assigned, so only the geometry is freed.
    if (TvGeometryAddMorphTargets(geometry, 1) < 0) {
        TvFree(geometry);
        return nullptr;
    }
    // Plugins are constructed after the target block exists, so a failed constructor must free
    // both blocks.
    if (!TvPluginRegistryConstruct(&geometryRegistry, geometry)) {
        TvFree(geometry->morphTargets);
        TvFree(geometry);
        return nullptr;
    }
    return geometry;
}

TvInt32 TvGeometryAddMorphTargets(TvGeometry* geometry, TvInt32 count) {
    const TvInt32 old = geometry->numMorphTargets;
    // The total is limited to 65535 targets, and zero or negative counts are refused. The return
    // value is the index of the first new target; for example, growing from one target returns 1.
    if (count <= 0 || count > 0xffff - old) {
        Raise(tvERRBADVALUE);
        return -1;
    }
    const TvInt32 total = old + count;
    const size_t arrays = TargetArrayBytes(geometry);
    // One block holds total records followed by total array slices. Calloc zeroes the new targets'
    // bounding spheres and arrays.
    auto* targets = static_cast<TvMorphTarget*>(
        TvCalloc(1, (sizeof(TvMorphTarget) + arrays) * size_t(total), kHint));
    if (!targets) {
        Raise(tvERROUTOFMEMORY);
        return -1;
    }
    if (old > 0) {
        // Records and array slices are copied separately because the array area moves: it began
        // after old records and now begins after total records.
        std::memcpy(targets, geometry->morphTargets, sizeof(TvMorphTarget) * size_t(old));
        std::memcpy(reinterpret_cast<TvUInt8*>(targets + total),
                    reinterpret_cast<TvUInt8*>(geometry->morphTargets + old), arrays * size_t(old));
        TvFree(geometry->morphTargets);
    }
    PointTargets(geometry, targets, total);
    geometry->morphTargets = targets;
    geometry->numMorphTargets = total;
    return old;
}

// A null material sets the triangle to 0xffff. Otherwise the material is found in the list or
// appended, and a failed append returns null with the triangle unchanged. Native geometry has no
// triangle array and is refused.
TvGeometry* TvGeometrySetTriangleMaterial(TvGeometry* geometry, TvInt32 triangle,
                                          TvMaterial* material) {
    if (triangle < 0 || triangle >= geometry->numTriangles || !geometry->triangles) {
        Raise(tvERRBADVALUE);
        return nullptr;
    }
    TvUInt16 index = 0xffff;
    if (material) {
        TvInt32 found = TvMaterialListFind(&geometry->matList, material);
        if (found < 0) found = TvMaterialListAppend(&geometry->matList, material);
        if (found < 0) return nullptr;
        index = TvUInt16(found);
    }
    geometry->triangles[triangle].matIndex = index;
    return geometry;
}

TvGeometry* TvGeometryLock(TvGeometry* geometry, TvUInt32 lockFlags) {
    // Lock bits accumulate here. A polygon lock discards the built mesh so that the next unlock
    // rebuilds it.
    geometry->lockedSinceLastInst |= TvUInt16(lockFlags & tvGEOMETRYLOCKALL);
    if (lockFlags & tvGEOMETRYLOCKPOLYGONS) {
        MeshHeaderFree(geometry->mesh);
        geometry->mesh = nullptr;
    }
    return geometry;
}

TvGeometry* TvGeometryUnlock(TvGeometry* geometry) {
    // An existing mesh is kept, so unlocking after a lock without polygons does no rebuild.
    if (geometry->mesh) {
        return geometry;
    }
    if (geometry->numVertices == 0 || geometry->numTriangles == 0 || !geometry->triangles) {
        // Geometry with no vertices, no triangles or no triangle array shares the static empty
        // mesh header instead of building one.
        geometry->mesh = &emptyMeshHeader;
        return geometry;
    }
    const TvInt32 n = geometry->numTriangles;
    // There is one sort entry per triangle, undrawable ones included. A failed temporary
    // allocation fails the unlock and leaves the mesh null.
    TempArray<SortEntry> entries(size_t(n), 0x502);
    if (!entries.ok(size_t(n))) {
        return nullptr;
    }
    SlotTables slots;
    const TvUInt32 vertices = TvUInt32(geometry->numVertices);
    for (TvInt32 i = 0; i < n; ++i) {
        const TvTriangle& t = geometry->triangles[i];
        SortEntry& e = entries[size_t(i)];
        std::memcpy(e.v, t.vertIndex, sizeof(e.v));
        e.matIndex = t.matIndex;
        // Triangles that name a missing vertex or material cannot be drawn.
        bool valid = t.vertIndex[0] < vertices && t.vertIndex[1] < vertices &&
                     t.vertIndex[2] < vertices && t.matIndex < geometry->matList.count;
        e.material = valid ? geometry->matList.materials[t.matIndex] : nullptr;
        // Only triangles with a material get slots; the rest reach MeshBuild with a null material.
        if (e.material) AssignSlots(&e, &slots);
    }
    // The STRIPS format bit selects strip building. A failed build leaves the mesh null and
    // returns null.
    geometry->mesh = MeshBuild(entries.data(), n, (geometry->flags & tvFORMATSTRIPS) != 0);
    return geometry->mesh ? geometry : nullptr;
}

TvGeometry* TvGeometryAddRef(TvGeometry* geometry) {
    // The count stops at 0xffff instead of wrapping.
    if (geometry->refCount == 0xffff) {
        Raise(tvERRBADVALUE);
        return nullptr;
    }
    ++geometry->refCount;
    return geometry;
}

TvBool TvGeometryDestroy(TvGeometry* geometry) {
    if (!geometry) {
        return 1;
    }
    // Only the last reference frees anything, and every path returns 1, null included.
    if (geometry->refCount > 1) {
        --geometry->refCount;
        return 1;
    }
    // Teardown frees the instance data and the mesh and marks everything locked before plugins
    // destruct. It then frees the target block and the material list, and last the single
    // allocation that holds the shared arrays.
    InstanceFree(&geometry->instanceData);
    geometry->lockedSinceLastInst = tvGEOMETRYLOCKALL;
    MeshHeaderFree(geometry->mesh);
    geometry->mesh = nullptr;
    TvPluginRegistryDestruct(&geometryRegistry, geometry);
    TvFree(geometry->morphTargets);
    TvMaterialListDestroy(&geometry->matList);
    TvFree(geometry);
    return 1;
}

// ---- Geometry chunk ----------------------------------------------------------------------------

namespace {

// Leads the plain-data chunk and is read and written as raw bytes. Its flags may carry an explicit
// texture-coordinate count above two.
struct GeometryHead {
    TvUInt32 flags;
    TvInt32 numTriangles;
    TvInt32 numVertices;
    TvInt32 numMorphTargets;
};

// Bytes of the shared arrays in the chunk.
TvUInt64 SharedBytes(TvUInt32 flags, TvInt32 vertices, TvInt32 triangles, TvInt32 sets) {
    if ((flags & tvFORMATNATIVE) || vertices == 0) return 0;
    TvUInt64 v = TvUInt64(vertices);
    return ((flags & tvFORMATPRELIT) ? 4 * v : 0) + 8 * v * TvUInt64(sets) +
           8 * TvUInt64(triangles);
}

// Each target is a 24-byte record holding the bounding-sphere centre, the radius and two flags.
// The flags say whether positions and normals follow, each 12 bytes per vertex. Every read is
// charged against remaining, so a target cannot run past the chunk, and with no vertices the flags
// are ignored.
bool ReadTarget(TvStream* stream, TvGeometry* g, TvMorphTarget* target, TvUInt64* remaining) {
    TvUInt8 record[24];
    if (*remaining < 24 || !ReadBytes(stream, record, 24)) {
        Raise(tvERRREADFAILED);
        return false;
    }
    *remaining -= 24;
    target->boundingSphere = {{GetF32(record), GetF32(record + 4), GetF32(record + 8)},
                              GetF32(record + 12)};
    const bool positions = GetI32(record + 16) != 0, normals = GetI32(record + 20) != 0;
    const TvUInt64 bytes = 12 * TvUInt64(g->numVertices);
    if (bytes == 0) {
        return true;
    }
    // Only arrays the format allocated can be read.
    if ((positions && !target->verts) || (normals && !target->normals)) {
        Raise(TvErrorCode(tvERRREADFAILED, "morph-target array the format does not have"));
        return false;
    }
    for (int k = 0; k < 2; ++k) {
        if (!(k == 0 ? positions : normals)) continue;
        if (*remaining < bytes ||
            !ReadBytes(stream, k == 0 ? target->verts : target->normals, size_t(bytes))) {
            Raise(tvERRREADFAILED);
            return false;
        }
        *remaining -= bytes;
    }
    return true;
}

bool ReadBody(TvStream* stream, TvGeometry* g, TvUInt64 remaining) {
    const TvInt32 v = g->numVertices;
    if (!Native(g) && v > 0) {
        // The shared arrays are read without charging remaining, because the caller has already
        // subtracted their size.
        if (g->preLitLum && !ReadBytes(stream, g->preLitLum, 4 * size_t(v))) return false;
        for (TvInt32 i = 0; i < g->numTexCoordSets; ++i) {
            if (!ReadBytes(stream, g->texCoords[i], 8 * size_t(v))) return false;
        }
        if (!ReadBytes(stream, g->triangles, 8 * size_t(g->numTriangles))) return false;
        // Stored as vertex 1, vertex 0, material, vertex 2.
        for (TvInt32 i = 0; i < g->numTriangles; ++i) {
            TvTriangle& t = g->triangles[i];
            const TvUInt16 s[4] = {t.vertIndex[0], t.vertIndex[1], t.vertIndex[2], t.matIndex};
            // s holds the stored order, so s[1], s[0] and s[3] become vertices 0, 1 and 2, and
            // s[2] becomes the material. TvGeometryStreamWrite applies the inverse.
            t = TvTriangle{{s[1], s[0], s[3]}, s[2]};
        }
    }
    for (TvInt32 i = 0; i < g->numMorphTargets; ++i) {
        if (!ReadTarget(stream, g, g->morphTargets + i, &remaining)) return false;
    }
    // Bytes left after the targets are skipped, so a chunk longer than its contents still reads.
    return remaining == 0 || TvStreamSkip(stream, TvUInt32(remaining)) != nullptr;
}

} // namespace

TvGeometry* TvGeometryStreamRead(TvStream* stream) {
    TvUInt32 length = 0;
    if (!FindStruct(stream, &length, nullptr)) {
        return nullptr;
    }
    GeometryHead head{};
    if (length < sizeof(head) || !ReadBytes(stream, &head, sizeof(head))) {
        Raise(tvERRREADFAILED);
        return nullptr;
    }
    // remaining is what the plain-data chunk holds past the head. The length check above keeps
    // this from underflowing.
    TvUInt64 remaining = length - sizeof(head);
    const TvInt32 sets = TvFormatTexCoordSets(head.flags);
    const TvUInt64 shared = head.numVertices >= 0 && head.numTriangles >= 0
                                ? SharedBytes(head.flags, head.numVertices, head.numTriangles, sets)
                                : 0;
    // Every count is checked against the data the chunk holds before it
    // sizes anything. Each morph target owns arrays for every vertex, so it
    // must at least carry its positions: a target no data backs would
    // otherwise cost megabytes for 24 bytes of file.
    const TvUInt64 perTarget = 24 + ((head.flags & tvFORMATNATIVE) || head.numVertices <= 0
                                         ? 0
                                         : 12 * TvUInt64(head.numVertices));
    // Dividing remaining by perTarget bounds the target count before it is multiplied, so the
    // final sum cannot overflow. For example, 1000 vertices give a perTarget of 12024, and a chunk
    // with 50000 bytes left admits at most four targets.
    if (head.numVertices < 0 || head.numTriangles < 0 || head.numMorphTargets < 1 ||
        TvUInt64(head.numMorphTargets) > remaining / perTarget || sets > tvMAXTEXCOORDSETS ||
        shared + perTarget * TvUInt64(head.numMorphTargets) > remaining) {
        Raise(TvErrorCode(tvERRREADFAILED, "geometry counts do not fit the chunk"));
        return nullptr;
    }
    TvGeometry* geometry = TvGeometryCreate(head.numVertices, head.numTriangles, head.flags);
    if (!geometry) {
        return nullptr;
    }
    // ReadBody receives only the bytes left for the targets, since it reads the shared arrays
    // uncharged.
    remaining -= shared;
    // The created geometry has one target, so the rest are added before the body is read. The mesh
    // is built last because it needs the material list, and any failure destroys the half-read
    // geometry.
    if ((head.numMorphTargets > 1 &&
         TvGeometryAddMorphTargets(geometry, head.numMorphTargets - 1) < 0) ||
        !ReadBody(stream, geometry, remaining) ||
        !TvMaterialListStreamRead(stream, &geometry->matList) ||
        !TvPluginRegistryReadExtension(&geometryRegistry, stream, geometry) ||
        !TvGeometryUnlock(geometry)) {
        TvGeometryDestroy(geometry);
        return nullptr;
    }
    return geometry;
}

namespace {

// Mirrors what TvGeometryStreamWrite emits: a target's arrays count only where its pointers are
// set and vertices exist, which matches the flags the writer stores. The total is truncated to 32
// bits.
TvUInt32 StructBytes(const TvGeometry* g) {
    TvUInt64 bytes = sizeof(GeometryHead) +
                     SharedBytes(g->flags, g->numVertices, g->numTriangles, g->numTexCoordSets);
    for (TvInt32 i = 0; i < g->numMorphTargets; ++i) {
        const TvMorphTarget& t = g->morphTargets[i];
        bytes += 24;
        if (g->numVertices > 0) {
            if (t.verts) bytes += 12 * TvUInt64(g->numVertices);
            if (t.normals) bytes += 12 * TvUInt64(g->numVertices);
        }
    }
    return TvUInt32(bytes);
}

TvUInt32 WrittenFlags(const TvGeometry* g) {
    // Counts above two only survive as the explicit count.
    return g->numTexCoordSets > 2 ? g->flags | (TvUInt32(g->numTexCoordSets) << 16) : g->flags;
}

} // namespace

TvUInt32 TvGeometryStreamGetSize(const TvGeometry* geometry) {
    // Sums the plain-data chunk and the material-list chunk, each passed through ChunkSize, plus
    // the plugin extension size. The writer puts this value in the outer geometry header.
    return ChunkSize(StructBytes(geometry)) +
           ChunkSize(TvMaterialListStreamGetSize(&geometry->matList)) +
           TvUInt32(TvPluginRegistryGetExtensionSize(&geometryRegistry, geometry));
}

const TvGeometry* TvGeometryStreamWrite(const TvGeometry* g, TvStream* stream) {
    const GeometryHead head{WrittenFlags(g), g->numTriangles, g->numVertices, g->numMorphTargets};
    if (!WriteHeader(stream, tvCHUNKGEOMETRY, TvGeometryStreamGetSize(g)) ||
        !WriteHeader(stream, tvCHUNKPLAINDATA, StructBytes(g)) ||
        !WriteBytes(stream, &head, sizeof(head))) {
        return nullptr;
    }
    const size_t v = size_t(g->numVertices);
    if (!Native(g) && v > 0) {
        if (g->preLitLum && !WriteBytes(stream, g->preLitLum, 4 * v)) return nullptr;
        for (TvInt32 i = 0; i < g->numTexCoordSets; ++i) {
            if (!WriteBytes(stream, g->texCoords[i], 8 * v)) return nullptr;
        }
        // Triangles are reordered into stored order 64 at a time through a fixed stack buffer.
        TvUInt16 batch[4 * 64];
        for (TvInt32 done = 0; done < g->numTriangles;) {
            TvInt32 n = std::min(64, g->numTriangles - done);
            for (TvInt32 i = 0; i < n; ++i) {
                const TvTriangle& t = g->triangles[done + i];
                TvUInt16* s = batch + 4 * i;
                s[0] = t.vertIndex[1];
                s[1] = t.vertIndex[0];
                s[2] = t.matIndex;
                s[3] = t.vertIndex[2];
            }
            if (!WriteBytes(stream, batch, 8 * size_t(n))) return nullptr;
            done += n;
        }
    }
    for (TvInt32 i = 0; i < g->numMorphTargets; ++i) {
        const TvMorphTarget& t = g->morphTargets[i];
        // A target's flags are set only for arrays that exist and only when there are vertices,
        // since ReadTarget ignores them when there are none.
        const bool positions = v > 0 && t.verts, normals = v > 0 && t.normals;
        TvUInt8 record[24];
        PutF32(record, t.boundingSphere.center.x);
        PutF32(record + 4, t.boundingSphere.center.y);
        PutF32(record + 8, t.boundingSphere.center.z);
        PutF32(record + 12, t.boundingSphere.radius);
        PutU32(record + 16, positions ? 1 : 0);
        PutU32(record + 20, normals ? 1 : 0);
        if (!WriteBytes(stream, record, 24) ||
            (positions && !WriteBytes(stream, t.verts, 12 * v)) ||
            (normals && !WriteBytes(stream, t.normals, 12 * v))) {
            return nullptr;
        }
    }
    // The material list and the extensions follow the plain-data chunk in the order
    // TvGeometryStreamRead consumes them.
    if (!TvMaterialListStreamWrite(&g->matList, stream) ||
        !TvPluginRegistryWriteExtension(&geometryRegistry, stream, g)) {
        return nullptr;
    }
    return g;
}
