// Instance data of the all-in-one nodes: creation and destruction, index
// buffers from mesh headers (with strip conversion), vertex declarations,
// the attribute converters and tangent generation.
#include "engine/d3d9/d3d9device.h"
#include "engine/pipelines/pipelines_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace tvpipe {

// Copies the three floats raw into 12 bytes of output.
void WriteFloat3(TvUInt8* out, const TvVec3& v) {
    std::memcpy(out, &v, 12);
}

// Packs into DEC3N: each component is clamped to [-1,1], scaled by 511, rounded, and kept as a
// 10-bit two's-complement field at bits 0, 10 and 20. The top two bits stay zero. For example, x =
// 1 gives 0x1ff and x = -1 gives -511, which masks to 0x201.
void WriteDec3n(TvUInt8* out, const TvVec3& v) {
    auto field = [](float x) {
        const float c = std::min(1.0f, std::max(-1.0f, x));
        return TvUInt32(TvInt32(std::lround(c * 511.0f))) & 0x3ffu;
    };
    const TvUInt32 packed = field(v.x) | field(v.y) << 10 | field(v.z) << 20;
    std::memcpy(out, &packed, 4);
}

void WriteNormal(TvUInt8* out, const TvVec3& v, BYTE type) {
    // Any type other than DEC3N is written as three floats, so the element must be one of those
    // two.
    if (type == D3DDECLTYPE_DEC3N)
        WriteDec3n(out, v);
    else
        WriteFloat3(out, v);
}

IDirect3DVertexBuffer9* CreateVertexBuffer(UINT bytes) {
    IDirect3DVertexBuffer9* buffer = nullptr;
    // Returns null for zero bytes or a failed creation. A non-null result is owned by the caller
    // and released with Release.
    if (bytes == 0) return nullptr;
    HRESULT hr = Device()->CreateVertexBuffer(bytes, D3DUSAGE_WRITEONLY, 0, D3DPOOL_MANAGED,
                                              &buffer, nullptr);
    if (FAILED(hr)) return nullptr;
    return buffer;
}

bool CreateDeclaration(TvInstanceData* data) {
    // Sorts the elements by stream and then offset, with ties keeping their order. It then writes
    // the end marker after them, so the array needs room for numElements + 1 entries. The
    // declaration comes from the device layer's lookup and goes back through
    // TvD3D9ReleaseVertexDeclaration.
    std::stable_sort(data->elements, data->elements + data->numElements,
                     [](const D3DVERTEXELEMENT9& a, const D3DVERTEXELEMENT9& b) {
                         return a.Stream != b.Stream ? a.Stream < b.Stream : a.Offset < b.Offset;
                     });
    data->elements[data->numElements] = D3DVERTEXELEMENT9{0xff, 0, D3DDECLTYPE_UNUSED, 0, 0, 0};
    return TvD3D9FindVertexDeclaration(data->elements, &data->declaration) != 0;
}

bool AllocateStream(TvInstanceData* data, int stream, bool pooled) {
    TvInstanceStream& st = data->streams[stream];
    // Pooled streams take a slice of a shared static buffer at st.offset. Other streams get their
    // own buffer and are marked separate, even if creation fails.
    const TvUInt32 bytes = st.stride * data->numVertices;
    st.offset = 0;
    if (pooled) {
        if (!TvD3D9StaticVertexAlloc(st.stride, bytes, &st.buffer, &st.offset)) return false;
        st.pooled = 1;
        return true;
    }
    st.buffer = CreateVertexBuffer(bytes);
    st.separate = 1;
    return st.buffer != nullptr;
}

void ReleaseInstanceObjects(TvInstanceData* data) {
    // For atomic instances with a separate stream, the geometry is first removed from the reset
    // list. The owner is either a geometry or an atomic, told apart by its object header type.
    // Pooled slices are returned with the same stride and size they were allocated with, so stride
    // and numVertices must not change in between.
    if (data->kind == tvINSTANCEATOMIC &&
        (data->streams[0].separate || data->streams[1].separate)) {
        auto* owner = static_cast<TvObjectHeader*>(data->owner);
        TvGeometry* geometry = owner->type == tvOBJECTTYPEGEOMETRY
                                   ? static_cast<TvGeometry*>(data->owner)
                                   : static_cast<TvAtomic*>(data->owner)->geometry;
        if (geometry) ResetListRemove(geometry);
    }
    if (data->indexBuffer) data->indexBuffer->Release();
    if (data->declaration) TvD3D9ReleaseVertexDeclaration(data->declaration);
    for (TvInstanceStream& s : data->streams) {
        if (!s.buffer) continue;
        if (s.pooled)
            TvD3D9StaticVertexFree(s.stride, s.stride * data->numVertices, s.buffer, s.offset);
        else
            s.buffer->Release();
    }
    // The pointers are cleared so a repeated call releases nothing twice. The pooled and separate
    // flags and the offsets are left as they are.
    data->indexBuffer = nullptr;
    data->declaration = nullptr;
    data->streams[0].buffer = data->streams[1].buffer = nullptr;
}

namespace {

D3DPRIMITIVETYPE PrimitiveFromFlags(TvUInt32 flags) {
    // Only the single bits 1, 2, 4, 8 and 16 in the low five flag bits pick a type. Zero or any
    // combination falls back to a triangle list.
    switch (flags & 0x1f) {
    case 1:
        return D3DPT_TRIANGLESTRIP;
    case 2:
        return D3DPT_TRIANGLEFAN;
    case 4:
        return D3DPT_LINELIST;
    case 8:
        return D3DPT_LINESTRIP;
    case 16:
        return D3DPT_POINTLIST;
    default:
        return D3DPT_TRIANGLELIST;
    }
}

// Counts whole primitives and drops leftovers. For example, 7 indices give 2 for a list, 6 for a
// line strip, and 5 for a strip or fan.
TvUInt32 PrimitiveCount(D3DPRIMITIVETYPE type, TvUInt32 n) {
    switch (type) {
    case D3DPT_LINELIST:
        return n / 2;
    case D3DPT_LINESTRIP:
        return n > 0 ? n - 1 : 0;
    case D3DPT_TRIANGLELIST:
        return n / 3;
    case D3DPT_POINTLIST:
        return n;
    default:
        return n >= 2 ? n - 2 : 0;
    }
}

// Triangles of a strip: one per window of three pairwise different indices,
// the first and third swapped on odd windows.
template <typename Fn> void ForStripTriangles(const TvUInt16* s, TvUInt32 n, Fn fn) {
    // A degenerate window is skipped but still counts toward the odd/even parity. For example,
    // strip 0 1 2 3 yields (0,1,2) and then (3,2,1).
    for (TvUInt32 i = 0; i + 2 < n; ++i) {
        TvUInt16 a = s[i], b = s[i + 1], c = s[i + 2];
        if (a == b || b == c || a == c) continue;
        if (i & 1) std::swap(a, c);
        fn(a, b, c);
    }
}

// Destroy hook given to the resource arena. It releases only the device objects.
void DestroyEntry(TvResourceEntry* entry) {
    ReleaseInstanceObjects(static_cast<TvInstanceData*>(TvResourceData(entry)));
}

} // namespace

TvInstanceData* AllocateInstance(void* owner, void** slot, TvUInt32 numMeshes, bool outsideArena) {
    // TvInstanceData already holds one TvInstanceMesh, so only numMeshes - 1 more are added. The
    // arena is tried first unless outsideArena is set or the arena size is 0. The calloc fallback
    // fills in size, owner and reference itself. Out of memory is raised only when that fallback
    // fails.
    const size_t bytes =
        sizeof(TvInstanceData) + sizeof(TvInstanceMesh) * (numMeshes > 0 ? numMeshes - 1 : 0);
    TvResourceEntry* entry = nullptr;
    bool inArena = false;
    if (!outsideArena && TvEngineInstance->resourceArenaSize > 0) {
        entry = TvResourceAlloc(owner, reinterpret_cast<TvResourceEntry**>(slot), TvUInt32(bytes),
                                DestroyEntry);
        inArena = entry != nullptr;
    }
    if (!entry) {
        entry = static_cast<TvResourceEntry*>(
            TvCalloc(1, sizeof(TvResourceEntry) + bytes, kInstanceHint));
        if (!entry) {
            TvErrorRaise(0, tvERROUTOFMEMORY);
            return nullptr;
        }
        entry->size = TvUInt32(bytes);
        entry->owner = owner;
        entry->reference = reinterpret_cast<TvResourceEntry**>(slot);
    }
    auto* data = static_cast<TvInstanceData*>(TvResourceData(entry));
    // Zeroes the whole block, including the mesh array, so every pointer, count and flag starts at
    // null or zero.
    std::memset(data, 0, bytes);
    data->entry = entry;
    data->inArena = inArena ? 1 : 0;
    data->owner = owner;
    data->numMeshes = numMeshes;
    // The slot receives the entry, not the data; TvInstanceDataFromSlot maps it back.
    if (slot) *slot = entry;
    return data;
}

bool BuildIndices(TvInstanceData* data, TvMeshHeader* header, TvInt32 ownerTriangles,
                  const TvMaterialList* materials) {
    // Fills the meshes and one shared 16-bit index buffer. A mesh whose material is null or not in
    // the list keeps its slot but gets zero indices or primitives. The function returns false only
    // when creating or locking the index buffer fails.
    const TvUInt32 vertices = data->numVertices;
    const TvMesh* meshes = TvMeshHeaderGetMeshes(header);
    auto materialOk = [&](const TvMaterial* m) {
        return m != nullptr && materials && TvMaterialListFind(materials, m) >= 0;
    };
    if (header->flags & 0x100) {
        // Unindexed: each mesh draws its index count of vertices in sequence.
        data->primType = PrimitiveFromFlags(header->flags);
        TvUInt32 first = 0;
        for (TvUInt32 i = 0; i < data->numMeshes; ++i) {
            TvInstanceMesh& m = data->meshes[i];
            m.material = meshes[i].material;
            m.numIndices = meshes[i].numIndices;
            m.minVertex = first;
            m.numVertices = meshes[i].numIndices;
            const bool ok = first + m.numIndices <= vertices && materialOk(m.material);
            m.numPrimitives = ok ? PrimitiveCount(data->primType, m.numIndices) : 0;
            first += m.numIndices;
        }
        return true;
    }
    const bool strips = (header->flags & 0x1f) == tvMESHHEADERTRISTRIP;
    // Index bounds are checked across all meshes, so a single bad index converts every mesh.
    TvUInt32 sum = 0;
    bool anyBad = false;
    for (TvUInt32 i = 0; i < data->numMeshes; ++i) {
        sum += meshes[i].numIndices;
        for (TvUInt32 k = 0; k < meshes[i].numIndices; ++k)
            if (meshes[i].indices[k] >= vertices) anyBad = true;
    }
    // Strips longer than three indices per triangle, or with indices outside
    // the vertices, become a triangle list of their valid windows.
    const bool convert = strips && (sum > 3u * TvUInt32(std::max(ownerTriangles, 0)) || anyBad);
    // For example, 10 owner triangles allow 30 strip indices: a sum of 34 converts. A negative
    // triangle count counts as 0.
    data->primType = convert ? D3DPT_TRIANGLELIST : PrimitiveFromFlags(header->flags);
    const bool list = data->primType == D3DPT_TRIANGLELIST;

    std::vector<std::vector<TvUInt16>> out(data->numMeshes);
    TvUInt32 total = 0;
    for (TvUInt32 i = 0; i < data->numMeshes; ++i) {
        const TvMesh& mesh = meshes[i];
        TvInstanceMesh& m = data->meshes[i];
        m.material = mesh.material;
        std::vector<TvUInt16>& idx = out[i];
        if (materialOk(mesh.material)) {
            // A list drops each triangle with any out-of-range index, plus any trailing partial
            // triangle. Other types keep or drop a whole mesh.
            if (convert) {
                ForStripTriangles(mesh.indices, mesh.numIndices,
                                  [&](TvUInt16 a, TvUInt16 b, TvUInt16 c) {
                                      if (a < vertices && b < vertices && c < vertices)
                                          idx.insert(idx.end(), {a, b, c});
                                  });
            } else if (list) {
                for (TvUInt32 k = 0; k + 2 < mesh.numIndices; k += 3) {
                    const TvUInt16* t = mesh.indices + k;
                    if (t[0] < vertices && t[1] < vertices && t[2] < vertices)
                        idx.insert(idx.end(), {t[0], t[1], t[2]});
                }
            } else {
                bool ok = true;
                for (TvUInt32 k = 0; k < mesh.numIndices; ++k)
                    ok = ok && mesh.indices[k] < vertices;
                if (ok) idx.assign(mesh.indices, mesh.indices + mesh.numIndices);
            }
        }
        if (list) {
            // Sorted by the ascending triple of each triangle, for locality.
            struct Tri {
                TvUInt16 v[3];
                TvUInt16 key[3];
            };
            // The key is a sorted copy while v keeps the winding, so facing is unchanged. For
            // example, (5,1,3) sorts under the key (1,3,5). The stable sort keeps the original
            // order among triangles with equal keys.
            std::vector<Tri> tris(idx.size() / 3);
            for (size_t t = 0; t < tris.size(); ++t) {
                std::memcpy(tris[t].v, &idx[3 * t], 6);
                std::memcpy(tris[t].key, &idx[3 * t], 6);
                std::sort(tris[t].key, tris[t].key + 3);
            }
            std::stable_sort(tris.begin(), tris.end(), [](const Tri& a, const Tri& b) {
                return std::lexicographical_compare(a.key, a.key + 3, b.key, b.key + 3);
            });
            for (size_t t = 0; t < tris.size(); ++t)
                std::memcpy(&idx[3 * t], tris[t].v, 6);
        }
        // Indices are rebased so they are relative to minVertex; ComputeTangents adds it back. For
        // example, indices 10, 12, 11 give minVertex 10, numVertices 3 and stored indices 0, 2, 1.
        TvUInt16 lo = 0xffff, hi = 0;
        for (TvUInt16 v : idx) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        if (idx.empty()) lo = hi = 0;
        m.numIndices = TvUInt32(idx.size());
        m.minVertex = lo;
        m.numVertices = idx.empty() ? 0 : TvUInt32(hi - lo + 1);
        // Running offset of this mesh within the shared buffer.
        m.startIndex = total;
        m.numPrimitives = PrimitiveCount(data->primType, m.numIndices);
        for (TvUInt16& v : idx)
            v = TvUInt16(v - lo);
        total += m.numIndices;
    }
    data->totalIndices = total;
    // With no indices, no buffer is made and indexBuffer stays null.
    if (total == 0) return true;
    // If creation or locking fails, the caller's cleanup releases any buffer already made.
    if (FAILED(Device()->CreateIndexBuffer(total * 2, D3DUSAGE_WRITEONLY, D3DFMT_INDEX16,
                                           D3DPOOL_MANAGED, &data->indexBuffer, nullptr)))
        return false;
    void* locked = nullptr;
    if (FAILED(data->indexBuffer->Lock(0, total * 2, &locked, D3DLOCK_NOSYSLOCK))) return false;
    auto* dst = static_cast<TvUInt16*>(locked);
    for (TvUInt32 i = 0; i < data->numMeshes; ++i) {
        // Each mesh lands at its startIndex. Sizes are doubled because indices are 16-bit.
        std::memcpy(dst + data->meshes[i].startIndex, out[i].data(), out[i].size() * 2);
    }
    data->indexBuffer->Unlock();
    return true;
}

void ComputeTangents(TvInstanceData* data, const TvVec3* positions, const TvVec3* normals,
                     const TvVertexNormal* packed, const TvVec2* uv, TvUInt8* out, TvUInt32 stride,
                     BYTE type) {
    // Writes one unit tangent per vertex at out + i * stride in the given encoding. Either normals
    // or packed must be non-null. Only list and strip primitive types contribute triangles; other
    // types leave the tangents at zero.
    const TvUInt32 n = data->numVertices;
    std::vector<TvVec3> tangent(n, TvVec3{0, 0, 0});
    std::vector<TvUInt16> indices(data->totalIndices);
    if (data->indexBuffer && data->totalIndices > 0) {
        void* p = nullptr;
        // If the lock fails, the indices stay all zero. Such triangles have zero UV area and are
        // skipped.
        if (SUCCEEDED(data->indexBuffer->Lock(0, 0, &p, D3DLOCK_READONLY))) {
            std::memcpy(indices.data(), p, indices.size() * 2);
            data->indexBuffer->Unlock();
        }
    }
    // Solves for the direction of increasing u: t = (e1*dv2 - e2*dv1)/det. Triangles with an
    // out-of-range index or near-zero UV area are skipped. All three vertices receive the same
    // unnormalised t.
    auto add = [&](TvUInt32 i0, TvUInt32 i1, TvUInt32 i2) {
        if (i0 >= n || i1 >= n || i2 >= n) return;
        const TvVec3 e1 = TvVec3Sub(positions[i1], positions[i0]);
        const TvVec3 e2 = TvVec3Sub(positions[i2], positions[i0]);
        const float du1 = uv[i1].x - uv[i0].x, dv1 = uv[i1].y - uv[i0].y;
        const float du2 = uv[i2].x - uv[i0].x, dv2 = uv[i2].y - uv[i0].y;
        const float det = du1 * dv2 - dv1 * du2;
        if (std::fabs(det) <= 1e-12f) return;
        const TvVec3 t =
            TvVec3Scale(TvVec3Sub(TvVec3Scale(e1, dv2), TvVec3Scale(e2, dv1)), 1 / det);
        for (TvUInt32 i : {i0, i1, i2})
            tangent[i] = TvVec3Add(tangent[i], t);
    };
    for (TvUInt32 k = 0; k < data->numMeshes; ++k) {
        const TvInstanceMesh& m = data->meshes[k];
        const TvUInt16* s = indices.data() + m.startIndex;
        // A mesh whose range runs past the read-back indices is skipped.
        if (m.startIndex + m.numIndices > indices.size()) continue;
        if (data->primType == D3DPT_TRIANGLELIST) {
            for (TvUInt32 i = 0; i + 2 < m.numIndices; i += 3)
                add(s[i] + m.minVertex, s[i + 1] + m.minVertex, s[i + 2] + m.minVertex);
        } else if (data->primType == D3DPT_TRIANGLESTRIP) {
            ForStripTriangles(s, m.numIndices, [&](TvUInt16 a, TvUInt16 b, TvUInt16 c) {
                add(a + m.minVertex, b + m.minVertex, c + m.minVertex);
            });
        }
    }
    auto normal = [&](TvUInt32 i) {
        if (normals) return normals[i];
        // Packed components are scaled by 1/128.
        return TvVec3{packed[i].x / 128.0f, packed[i].y / 128.0f, packed[i].z / 128.0f};
    };
    // Seams: vertices at one place with one normal share a tangent when
    // their tangents roughly agree.
    std::vector<TvInt32> leader(n, -1);
    // Pairwise search: j follows i when the positions agree within 1e-6 per axis, the normals' dot
    // product is at least 0.9999, and the tangents' cosine exceeds 0.7. The leader's tangent grows
    // with each follower, so later tests compare against that sum. A zero tangent never merges.
    for (TvUInt32 i = 0; i < n; ++i) {
        if (leader[i] >= 0) continue;
        for (TvUInt32 j = i + 1; j < n; ++j) {
            if (leader[j] >= 0) continue;
            const TvVec3 &a = positions[i], &b = positions[j];
            if (std::fabs(a.x - b.x) > 1e-6f || std::fabs(a.y - b.y) > 1e-6f ||
                std::fabs(a.z - b.z) > 1e-6f)
                continue;
            if (TvVec3Dot(normal(i), normal(j)) < 0.9999f) continue;
            const float li = TvVec3Length(&tangent[i]), lj = TvVec3Length(&tangent[j]);
            if (li <= 0 || lj <= 0 || TvVec3Dot(tangent[i], tangent[j]) / (li * lj) <= 0.7f)
                continue;
            tangent[i] = TvVec3Add(tangent[i], tangent[j]);
            leader[j] = TvInt32(i);
        }
    }
    for (TvUInt32 i = 0; i < n; ++i) {
        // Followers take their leader's final sum. A zero-length result is written as a zero
        // vector.
        TvVec3 t = leader[i] >= 0 ? tangent[leader[i]] : tangent[i];
        TvVec3 unit{0, 0, 0};
        if (TvVec3Length(&t) > 0) TvVec3Normalize(&unit, &t);
        WriteNormal(out + size_t(i) * stride, unit, type);
    }
}

} // namespace tvpipe

using namespace tvpipe;

TvInstanceData* TvInstanceDataFromSlot(void* slot) {
    // A null slot gives null.
    return slot ? static_cast<TvInstanceData*>(TvResourceData(static_cast<TvResourceEntry*>(slot)))
                : nullptr;
}

TvInstanceData* TvInstanceDataCreate(void* object, void* owner, TvInt32 kind, void** slot,
                                     TvMeshHeader* mesh, TvInstanceCallBack instance,
                                     TvBool outsideArena) {
    // For a sector, the counts come from the sector and the materials from its world (none if
    // there is no world). Any other kind is read as an atomic's geometry. The callback runs after
    // BuildIndices with 0 as its third argument. On failure, the slot is cleared, the data
    // destroyed, and null returned.
    TvInstanceData* data = AllocateInstance(owner, slot, mesh->numMeshes, outsideArena != 0);
    if (!data) return nullptr;
    data->kind = kind;
    data->serial = mesh->serialNum;
    TvInt32 triangles = 0;
    const TvMaterialList* materials = nullptr;
    if (kind == tvINSTANCESECTOR) {
        auto* sector = static_cast<TvWorldSector*>(object);
        data->numVertices = sector->numVertices;
        triangles = sector->numTriangles;
        const TvWorld* world = TvWorldFromSector(sector);
        materials = world ? &world->matList : nullptr;
    } else {
        const TvGeometry* geometry = static_cast<TvAtomic*>(object)->geometry;
        data->numVertices = TvUInt32(geometry->numVertices);
        triangles = geometry->numTriangles;
        materials = &geometry->matList;
    }
    if (!BuildIndices(data, mesh, triangles, materials) || !instance(object, data, 0)) {
        if (slot) *slot = nullptr;
        TvInstanceDataDestroy(data);
        return nullptr;
    }
    return data;
}

void TvInstanceDataDestroy(TvInstanceData* data) {
    // Entries outside the arena have their device objects released here, the owner's reference
    // cleared, and their memory freed.
    if (!data) return;
    TvResourceEntry* entry = data->entry;
    if (data->inArena) {
        TvResourceFree(entry); // the destroy hook releases the device objects
    } else {
        ReleaseInstanceObjects(data);
        if (entry->reference) *entry->reference = nullptr;
        TvFree(entry);
    }
}
