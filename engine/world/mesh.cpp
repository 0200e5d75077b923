// Mesh headers: grouping triangles by material, and the mesh extension
// (0x50e) of geometries and world sectors.
#include "engine/world/world_internal.h"

#include <algorithm>

using namespace tvworld;

namespace {

// Hint for mesh header blocks, which also hold the mesh array and the indices.
constexpr TvUInt32 kHeaderHint = TvHint(tvHINTOBJECT, tvID_MESHMODULE);

// The header is followed by the mesh array and then the 16-bit indices. For example, 2 meshes and
// 6 indices take sizeof(TvMeshHeader) + 2 × sizeof(TvMesh) + 12 bytes.
size_t HeaderBytes(TvUInt32 meshes, TvUInt32 indices) {
    return sizeof(TvMeshHeader) + sizeof(TvMesh) * meshes + sizeof(TvUInt16) * size_t(indices);
}

// Only the header fields are filled; callers fill the meshes and indices. The mesh count is
// narrowed to 16 bits, so callers check it against 0xffff first. Each header takes the next
// serial.
TvMeshHeader* HeaderAllocate(TvUInt32 flags, TvUInt32 meshes, TvUInt32 indices) {
    auto* header = static_cast<TvMeshHeader*>(TvMalloc(HeaderBytes(meshes, indices), kHeaderHint));
    if (!header) {
        Raise(tvERROUTOFMEMORY);
        return nullptr;
    }
    header->flags = flags;
    header->numMeshes = TvUInt16(meshes);
    header->serialNum = NextMeshSerial();
    header->totalIndicesInMesh = indices;
    header->reserved = 0;
    return header;
}

bool Translucent(const TvMaterial* material) {
    // A material counts as translucent when its alpha is not 255 or when its texture's raster has
    // an alpha format.
    return material->color.alpha != 255 ||
           (material->texture && TextureIsTranslucent(material->texture));
}

// Sort key: translucency, raster slot, pipeline slot, texture slot, then
// material index; entries of one material compare equal.
bool Before(const SortEntry& a, const SortEntry& b) {
    // Returning false for the same material lets std::stable_sort keep that material's triangles
    // in their input order.
    if (a.material == b.material) return false;
    bool ta = Translucent(a.material), tb = Translucent(b.material);
    // Opaque materials sort before translucent ones.
    if (ta != tb) return !ta;
    if (a.rasterSlot != b.rasterSlot) return a.rasterSlot < b.rasterSlot;
    if (a.pipelineSlot != b.pipelineSlot) return a.pipelineSlot < b.pipelineSlot;
    if (a.textureSlot != b.textureSlot) return a.textureSlot < b.textureSlot;
    return a.matIndex < b.matIndex;
}

// Reorders one mesh's triangles so that within a pass no two share a vertex.
// Left in sorted order when memory runs out.
void SpreadTriangles(TvUInt16* indices, TvUInt32 numTriangles) {
    if (numTriangles < 2) {
        return;
    }
    TvUInt32 highest = 0;
    // OR-ing all indices gives a value at least as large as the largest index, which bounds the
    // bitmap. For example, indices 5 and 9 give 13, so words = (13 + 32) / 32 = 1.
    for (TvUInt32 i = 0; i < numTriangles * 3; ++i)
        highest |= indices[i];
    const size_t words = (size_t(highest) + 32) / 32;
    auto* marks =
        static_cast<TvUInt32*>(TvMalloc(words * 4, TvHint(tvHINTTEMPORARY, tvID_MESHMODULE)));
    auto* pending = static_cast<TvUInt16*>(
        TvMalloc(numTriangles * 6, TvHint(tvHINTTEMPORARY, tvID_MESHMODULE)));
    if (!marks || !pending) {
        if (marks) TvFree(marks);
        if (pending) TvFree(pending);
        return;
    }
    // `pending` keeps the triangles still to place, and `indices` is rewritten in place from its
    // start.
    std::memcpy(pending, indices, numTriangles * 6);
    TvUInt32 left = numTriangles, out = 0;
    auto marked = [&](TvUInt16 v) { return (marks[v >> 5] >> (v & 31)) & 1; };
    // Each pass clears the marks and takes, in order, every triangle whose vertices are all
    // unmarked. The first pending triangle is always taken, so the loop ends.
    while (left > 0) {
        std::memset(marks, 0, words * 4);
        TvUInt32 kept = 0;
        for (TvUInt32 t = 0; t < left; ++t) {
            const TvUInt16* tri = pending + 3 * t;
            if (!marked(tri[0]) && !marked(tri[1]) && !marked(tri[2])) {
                for (int k = 0; k < 3; ++k) {
                    marks[tri[k] >> 5] |= 1u << (tri[k] & 31);
                    indices[out++] = tri[k];
                }
            } else {
                // Triangles that wait are compacted to the front of `pending`, in order. `kept`
                // never exceeds `t`, hence memmove.
                std::memmove(pending + 3 * kept++, tri, 6);
            }
        }
        left = kept;
    }
    TvFree(pending);
    TvFree(marks);
}

} // namespace

namespace tvworld {

// Shared header returned when there is nothing to draw; MeshHeaderFree never frees it.
TvMeshHeader emptyMeshHeader{};

void* MeshModuleOpen(void* engine, TvInt32 offset, TvInt32) {
    meshModuleOffset = offset;
    // Serials start at 1 and are handed out by NextMeshSerial.
    Meshes()->serial = 1;
    return engine;
}

TvInt32 meshModuleOffset = -1;

TvUInt16 NextMeshSerial() {
    // Post-increment on a 16-bit counter, so serials wrap after 0xffff.
    return Meshes()->serial++;
}

void MeshHeaderFree(TvMeshHeader* header) {
    if (header && header != &emptyMeshHeader) {
        TvFree(header);
    }
}

// Each slot is the item's position in its table, in first-seen order, and a null texture or raster
// gets a slot of its own. Past 256 distinct items, everything shares slot 255.
void AssignSlots(SortEntry* entry, SlotTables* tables) {
    auto slot = [](const void* item, const void** table, TvInt32* count) -> TvUInt16 {
        for (TvInt32 i = 0; i < *count; ++i) {
            if (table[i] == item) return TvUInt16(i);
        }
        if (*count < 256) {
            table[*count] = item;
            return TvUInt16((*count)++);
        }
        return 255; // so many distinct items only loosen the order
    };
    const TvMaterial* material = entry->material;
    entry->textureSlot = slot(material->texture, tables->textures, &tables->numTextures);
    entry->rasterSlot = slot(material->texture ? TextureRaster(material->texture) : nullptr,
                             tables->rasters, &tables->numRasters);
    entry->pipelineSlot = slot(material->pipeline, tables->pipelines, &tables->numPipelines);
}

// Entries without a material are dropped, the rest are sorted, and each change of material starts
// a mesh. For example, materials A, B, A sort to a run of two A's and one B, giving 2 meshes and 9
// indices. `strips` hands the sorted runs to StripBuild instead.
TvMeshHeader* MeshBuild(SortEntry* entries, TvInt32 count, bool strips) {
    // std::remove_if keeps the surviving entries in their order.
    SortEntry* end = std::remove_if(entries, entries + count,
                                    [](const SortEntry& e) { return e.material == nullptr; });
    count = TvInt32(end - entries);
    if (count == 0) {
        return &emptyMeshHeader;
    }
    std::stable_sort(entries, entries + count, Before);
    TvUInt32 meshes = 1;
    for (TvInt32 i = 1; i < count; ++i) {
        if (entries[i].material != entries[i - 1].material) ++meshes;
    }
    // numMeshes is a 16-bit field.
    if (meshes > 0xffff) {
        Raise(tvERRBADVALUE);
        return nullptr;
    }
    if (strips) {
        return StripBuild(entries, count, meshes);
    }
    TvMeshHeader* header = HeaderAllocate(tvMESHHEADERTRILIST, meshes, TvUInt32(count) * 3);
    if (!header) {
        return nullptr;
    }
    // Starting one before the array makes the first run's increment land on mesh 0.
    TvMesh* mesh = TvMeshHeaderGetMeshes(header) - 1;
    auto* index = reinterpret_cast<TvUInt16*>(TvMeshHeaderGetMeshes(header) + meshes);
    for (TvInt32 i = 0; i < count; ++i) {
        if (i == 0 || entries[i].material != entries[i - 1].material) {
            ++mesh;
            mesh->indices = index;
            mesh->numIndices = 0;
            mesh->material = entries[i].material;
        }
        for (int k = 0; k < 3; ++k)
            *index++ = entries[i].v[k];
        mesh->numIndices += 3;
    }
    // Each mesh is spread on its own, after every index is in place.
    for (TvUInt32 m = 0; m < meshes; ++m) {
        TvMesh* each = TvMeshHeaderGetMeshes(header) + m;
        SpreadTriangles(each->indices, each->numIndices / 3);
    }
    return header;
}

} // namespace tvworld

// ---- Mesh extension ------------------------------------------------------------------------

namespace {

// `mesh` points at the owner's header slot so that a read can replace it. When `native` is set,
// the stream carries no indices.
struct MeshOwner {
    TvMeshHeader** mesh;
    const TvMaterialList* matList;
    TvUInt32 numVertices;
    bool native;
};

MeshOwner OwnerOfGeometry(const void* object) {
    auto* g = static_cast<TvGeometry*>(const_cast<void*>(object));
    return {&g->mesh, &g->matList, TvUInt32(g->numVertices), (g->flags & tvFORMATNATIVE) != 0};
}

} // namespace

namespace {

MeshOwner OwnerOfSector(const void* object) {
    auto* s = static_cast<TvWorldSector*>(const_cast<void*>(object));
    // With no world, the material list is empty and `native` is false, so every mesh reads with a
    // null material.
    const TvWorld* world = sectorOwnerWorld ? sectorOwnerWorld : TvWorldFromSector(s);
    static const TvMaterialList none{};
    return {&s->mesh, world ? &world->matList : &none, s->numVertices,
            world && (world->flags & tvFORMATNATIVE) != 0};
}

// The extension holds flags, a mesh count and a total index count, then per mesh an index count
// and a material index followed, unless native, by that many 32-bit indices. For example, 2 meshes
// with 6 indices in all take 12 + 16 + 24 = 52 bytes.
TvStream* MeshRead(TvStream* stream, TvInt32 length, const MeshOwner& owner) {
    TvUInt32 head[3];
    if (length < 12 || !ReadBytes(stream, head, 12)) {
        Raise(tvERRREADFAILED);
        return nullptr;
    }
    const TvUInt32 flags = head[0], meshes = head[1], total = head[2];
    // 64-bit arithmetic keeps 8 × meshes + 4 × total from wrapping before it is compared with
    // `length`.
    const TvUInt64 expected = 12 + 8 * TvUInt64(meshes) + (owner.native ? 0 : 4 * TvUInt64(total));
    if (meshes > 0xffff || flags > tvMESHHEADERTRISTRIP || expected != TvUInt64(length) ||
        (owner.native && total > 0x7fffffff)) {
        Raise(TvErrorCode(tvERRREADFAILED, "mesh extension does not fit its sub-chunk"));
        return nullptr;
    }
    TvMeshHeader* header = HeaderAllocate(flags, meshes, owner.native ? 0 : total);
    if (!header) {
        return nullptr;
    }
    auto* next = reinterpret_cast<TvUInt16*>(TvMeshHeaderGetMeshes(header) + meshes);
    TvUInt64 used = 0;
    // Indices are read 256 words at a time and narrowed to 16 bits.
    TvUInt32 batch[256];
    for (TvUInt32 m = 0; m < meshes; ++m) {
        TvMesh* mesh = TvMeshHeaderGetMeshes(header) + m;
        TvUInt32 pair[2];
        if (!ReadBytes(stream, pair, 8)) {
            TvFree(header);
            return nullptr;
        }
        used += pair[0];
        // The running sum is checked before any index is read, so `next` never passes the `total`
        // slots that were allocated.
        if (used > total) {
            Raise(TvErrorCode(tvERRREADFAILED, "mesh index counts exceed the total"));
            TvFree(header);
            return nullptr;
        }
        mesh->numIndices = pair[0];
        // A material outside the owner's list gives a mesh that is not drawn.
        mesh->material =
            pair[1] < TvUInt32(owner.matList->count) ? owner.matList->materials[pair[1]] : nullptr;
        mesh->indices = owner.native ? nullptr : next;
        if (owner.native) continue;
        for (TvUInt32 done = 0; done < pair[0];) {
            TvUInt32 n = std::min<TvUInt32>(256, pair[0] - done);
            if (!ReadBytes(stream, batch, 4 * size_t(n))) {
                TvFree(header);
                return nullptr;
            }
            for (TvUInt32 i = 0; i < n; ++i) {
                // Each index must be below the owner's vertex count.
                if (batch[i] >= owner.numVertices) {
                    Raise(TvErrorCode(tvERRREADFAILED, "mesh index past the vertices"));
                    TvFree(header);
                    return nullptr;
                }
                *next++ = TvUInt16(batch[i]);
            }
            done += n;
        }
    }
    if (used != total) {
        Raise(TvErrorCode(tvERRREADFAILED, "mesh index counts below the total"));
        TvFree(header);
        return nullptr;
    }
    // The old header is freed and replaced only after a full read; on any failure it stays in
    // place.
    MeshHeaderFree(*owner.mesh);
    *owner.mesh = header;
    return stream;
}

TvInt32 MeshSize(const MeshOwner& owner) {
    const TvMeshHeader* header = *owner.mesh;
    // An absent header or one with no meshes gives size 0. Otherwise the formula matches the
    // length MeshRead expects.
    if (!header || header->numMeshes == 0) {
        return 0;
    }
    return TvInt32(12 + 8 * header->numMeshes +
                   (owner.native ? 0 : 4 * header->totalIndicesInMesh));
}

TvStream* MeshWrite(TvStream* stream, const MeshOwner& owner) {
    const TvMeshHeader* header = *owner.mesh;
    TvUInt32 head[3] = {header->flags, header->numMeshes, header->totalIndicesInMesh};
    if (!WriteBytes(stream, head, 12)) {
        return nullptr;
    }
    TvUInt32 batch[256];
    for (TvUInt32 m = 0; m < header->numMeshes; ++m) {
        const TvMesh* mesh = TvMeshHeaderGetMeshes(header) + m;
        // Materials are stored as positions in the owner's list, found with TvMaterialListFind.
        TvInt32 found = mesh->material ? TvMaterialListFind(owner.matList, mesh->material) : -1;
        // A missing material, or one not in the list, is written as index 0.
        TvUInt32 pair[2] = {mesh->numIndices, found < 0 ? 0u : TvUInt32(found)};
        if (!WriteBytes(stream, pair, 8)) {
            return nullptr;
        }
        if (owner.native) continue;
        for (TvUInt32 done = 0; done < mesh->numIndices;) {
            TvUInt32 n = std::min<TvUInt32>(256, mesh->numIndices - done);
            for (TvUInt32 i = 0; i < n; ++i)
                batch[i] = mesh->indices[done + i];
            if (!WriteBytes(stream, batch, 4 * size_t(n))) {
                return nullptr;
            }
            done += n;
        }
    }
    return stream;
}

TvStream* GeometryMeshRead(TvStream* s, TvInt32 length, void* object, TvInt32, TvInt32) {
    return MeshRead(s, length, OwnerOfGeometry(object));
}
TvStream* GeometryMeshWrite(TvStream* s, TvInt32, const void* object, TvInt32, TvInt32) {
    return MeshWrite(s, OwnerOfGeometry(object));
}
TvInt32 GeometryMeshSize(const void* object, TvInt32, TvInt32) {
    return MeshSize(OwnerOfGeometry(object));
}
TvStream* SectorMeshRead(TvStream* s, TvInt32 length, void* object, TvInt32, TvInt32) {
    return MeshRead(s, length, OwnerOfSector(object));
}
TvStream* SectorMeshWrite(TvStream* s, TvInt32, const void* object, TvInt32, TvInt32) {
    return MeshWrite(s, OwnerOfSector(object));
}
TvInt32 SectorMeshSize(const void* object, TvInt32, TvInt32) {
    return MeshSize(OwnerOfSector(object));
}

} // namespace

namespace tvworld {

// The same extension id is registered on the geometry and sector registries with stream callbacks
// only, and the chain stops at the first call that returns a negative value.
bool RegisterMeshExtensions() {
    return TvPluginRegistryAdd(&geometryRegistry, 0, tvID_MESHEXT, nullptr, nullptr, nullptr) >=
               0 &&
           TvPluginRegistrySetStream(&geometryRegistry, tvID_MESHEXT, GeometryMeshRead,
                                     GeometryMeshWrite, GeometryMeshSize) >= 0 &&
           TvPluginRegistryAdd(&sectorRegistry, 0, tvID_MESHEXT, nullptr, nullptr, nullptr) >= 0 &&
           TvPluginRegistrySetStream(&sectorRegistry, tvID_MESHEXT, SectorMeshRead, SectorMeshWrite,
                                     SectorMeshSize) >= 0;
}

} // namespace tvworld
