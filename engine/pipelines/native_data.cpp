// The native-data extension (0x510) of geometries and world sectors:
// instance data carried in the stream and read straight back into device
// buffers. Everything taken from the file is checked against the geometry
// or sector it belongs to before it sizes an allocation or reaches the
// device.
//
// Body: one plain-data chunk holding platform 9, the header size h, the
// 64-byte instance header and 36 bytes per mesh, the declaration elements,
// the indices and the two stream records, each followed by its vertices.
#include "engine/core/stream.h"
#include "engine/pipelines/pipelines_internal.h"

#include <cstring>
#include <vector>

using namespace tvpipe;

namespace {

constexpr TvUInt32 kHeaderBytes = 64;
constexpr TvUInt32 kMeshBytes = 36;
constexpr TvUInt32 kStreamBytes = 16;
constexpr TvUInt32 kMaxElements = tvINSTANCEMAXELEMENTS + 1; // end marker included

// The reason text is not used: every read failure raises the same read-failed error in the world
// module, whatever check failed.
void Fail(const char* why) {
    (void)why;
    TvErrorRaise(tvMODULEWORLD, tvERRREADFAILED);
}

// Writes v as four bytes, least significant first, so the body has the same byte order on any
// host; Get reads it back the same way.
void Put(std::vector<TvUInt8>& out, TvUInt32 v) {
    const TvUInt8 b[4] = {TvUInt8(v), TvUInt8(v >> 8), TvUInt8(v >> 16), TvUInt8(v >> 24)};
    out.insert(out.end(), b, b + 4);
}
TvUInt32 Get(const TvUInt8* p) {
    return TvUInt32(p[0]) | TvUInt32(p[1]) << 8 | TvUInt32(p[2]) << 16 | TvUInt32(p[3]) << 24;
}

// What the extension needs of the object that carries it.
struct Owner {
    // When this is false, NativeData reports no data, so the extension is neither sized nor
    // written for the owner.
    bool native;              // the geometry's or the sector's world's flags
    void** slot;              // its instance-data slot
    const TvMeshHeader* mesh; // null when it has none
    const TvMaterialList* matList;
    TvUInt32 numVertices;
    TvInt32 kind; // tvINSTANCEATOMIC or tvINSTANCESECTOR
    // For geometry this is true only with fewer than two morph targets; sectors always ask for
    // pool buffers.
    bool pooled;  // static pool buffers (else dynamic ones)
};

Owner OwnerOfGeometry(void* object) {
    auto* g = static_cast<TvGeometry*>(object);
    return {(g->flags & tvFORMATNATIVE) != 0,
            &g->instanceData,
            g->mesh,
            &g->matList,
            TvUInt32(g->numVertices),
            tvINSTANCEATOMIC,
            g->numMorphTargets < 2};
}

Owner OwnerOfSector(void* object) {
    auto* s = static_cast<TvWorldSector*>(object);
    // The world is known while it is read too: its sectors live in its block.
    const TvWorld* world = TvWorldFromSector(s);
    // Gives a sector without a world an empty list, so matList is never null and every mesh's
    // material index fails the count check on read.
    static const TvMaterialList none{};
    return {world && (world->flags & tvFORMATNATIVE) != 0,
            &s->instanceData,
            s->mesh,
            world ? &world->matList : &none,
            s->numVertices,
            tvINSTANCESECTOR,
            true};
}

// Returns null for a non-native owner or an empty slot; NativeSize then reports 0 and NativeWrite
// writes nothing.
const TvInstanceData* NativeData(const Owner& owner) {
    if (!owner.native || !*owner.slot) return nullptr;
    return TvInstanceDataFromSlot(*owner.slot);
}

// Byte size of one declaration element type. Unknown types give 0, which NativeRead rejects as an
// element outside its stream.
TvUInt32 ElementSize(BYTE type) {
    switch (type) {
    case D3DDECLTYPE_FLOAT1:
    case D3DDECLTYPE_D3DCOLOR:
    case D3DDECLTYPE_UBYTE4:
    case D3DDECLTYPE_SHORT2:
    case D3DDECLTYPE_UBYTE4N:
    case D3DDECLTYPE_SHORT2N:
    case D3DDECLTYPE_USHORT2N:
    case D3DDECLTYPE_UDEC3:
    case D3DDECLTYPE_DEC3N:
    case D3DDECLTYPE_FLOAT16_2:
        return 4;
    case D3DDECLTYPE_FLOAT2:
    case D3DDECLTYPE_SHORT4:
    case D3DDECLTYPE_SHORT4N:
    case D3DDECLTYPE_USHORT4N:
    case D3DDECLTYPE_FLOAT16_4:
        return 8;
    case D3DDECLTYPE_FLOAT3:
        return 12;
    case D3DDECLTYPE_FLOAT4:
        return 16;
    default:
        return 0;
    }
}

// Largest primitive count that n vertices or indices can form. The reader checks stored counts
// against it. For example, a triangle list of 9 gives 3, a line strip of 5 gives 4, and the
// default case covers strips and fans, where 5 gives 3.
TvUInt32 PrimitivesFor(D3DPRIMITIVETYPE type, TvUInt32 n) {
    switch (type) {
    case D3DPT_POINTLIST:
        return n;
    case D3DPT_LINELIST:
        return n / 2;
    case D3DPT_LINESTRIP:
        return n > 0 ? n - 1 : 0;
    case D3DPT_TRIANGLELIST:
        return n / 3;
    default:
        return n >= 2 ? n - 2 : 0;
    }
}

// The whole body, built in memory (the writer and the sizer share it).
bool Serialise(const Owner& owner, const TvInstanceData* d, std::vector<TvUInt8>* out) {
    // Builds the exact bytes NativeSize counts: platform, h, the 64-byte header, 36 bytes per
    // mesh, the element count and elements including the end marker, the indices, then each stream
    // record with its vertices.
    out->clear();
    Put(*out, tvNATIVEPLATFORM);
    // h counts the instance header and the mesh records. NativeRead requires it to equal 64 + 36 ×
    // the owner's mesh count.
    Put(*out, kHeaderBytes + kMeshBytes * d->numMeshes);
    Put(*out, d->serial);
    Put(*out, d->numMeshes);
    Put(*out, d->indexBuffer ? 1 : 0);
    Put(*out, TvUInt32(d->primType));
    // Header bytes 16 to 47 repeat the two stream records. The reader skips these and uses only
    // the copies in front of the vertex data.
    for (const TvInstanceStream& s : d->streams) {
        Put(*out, s.buffer ? 1 : 0);
        Put(*out, s.offset);
        Put(*out, s.stride);
        Put(*out, TvUInt32(s.attributes) | TvUInt32(s.pooled) << 16 | TvUInt32(s.separate) << 24);
    }
    Put(*out, d->separateBuffers);
    Put(*out, 0); // declaration
    Put(*out, d->totalIndices);
    Put(*out, 0); // reserved
    for (TvUInt32 i = 0; i < d->numMeshes; ++i) {
        const TvInstanceMesh& m = d->meshes[i];
        Put(*out, m.numIndices);
        Put(*out, m.minVertex);
        // Materials are stored as their index in the owner's list. The reader maps the index back
        // and rejects it unless it is below the list's count.
        Put(*out, TvUInt32(TvMaterialListFind(owner.matList, m.material)));
        Put(*out, m.translucent);
        Put(*out, 0); // vertex shader
        Put(*out, m.baseVertex);
        Put(*out, m.numVertices);
        Put(*out, m.startIndex);
        Put(*out, m.numPrimitives);
    }
    // The count includes the end marker, so the loop runs to numElements inclusive, and the reader
    // requires that last element to be the end marker.
    Put(*out, TvUInt32(d->numElements + 1));
    for (TvInt32 i = 0; i <= d->numElements; ++i) {
        const D3DVERTEXELEMENT9& e = d->elements[i];
        const TvUInt8 b[8] = {TvUInt8(e.Stream),
                              TvUInt8(e.Stream >> 8),
                              TvUInt8(e.Offset),
                              TvUInt8(e.Offset >> 8),
                              e.Type,
                              e.Method,
                              e.Usage,
                              e.UsageIndex};
        out->insert(out->end(), b, b + 8);
    }
    // A non-zero index count with no index buffer, or a failed lock, abandons the whole body, and
    // NativeWrite then writes nothing.
    if (d->totalIndices > 0) {
        void* p = nullptr;
        if (!d->indexBuffer || FAILED(d->indexBuffer->Lock(0, 0, &p, D3DLOCK_READONLY)))
            return false;
        const auto* bytes = static_cast<const TvUInt8*>(p);
        out->insert(out->end(), bytes, bytes + 2 * size_t(d->totalIndices));
        d->indexBuffer->Unlock();
    }
    for (const TvInstanceStream& s : d->streams) {
        Put(*out, s.buffer ? 1 : 0);
        Put(*out, s.offset);
        Put(*out, s.stride);
        Put(*out, TvUInt32(s.attributes) | TvUInt32(s.pooled) << 16 | TvUInt32(s.separate) << 24);
        if (!s.buffer) continue;
        void* p = nullptr;
        // Each present stream contributes numVertices × stride bytes read from its offset.
        // NativeSize uses the same product.
        const UINT bytes = d->numVertices * s.stride;
        if (FAILED(s.buffer->Lock(s.offset, bytes, &p, D3DLOCK_READONLY))) return false;
        out->insert(out->end(), static_cast<TvUInt8*>(p), static_cast<TvUInt8*>(p) + bytes);
        s.buffer->Unlock();
    }
    return true;
}

// Must match the length of Serialise's output byte for byte, or the chunk size that was announced
// would differ from what is written. Example: one mesh, 3 elements plus the end marker, 6 indices,
// and stream 0 of 4 vertices at stride 24 gives 4+4+64+36+4+32+12+16+96+16 = 284, plus the chunk
// header.
TvInt32 NativeSize(const Owner& owner) {
    const TvInstanceData* d = NativeData(owner);
    if (!d) return 0;
    TvUInt32 body = 4 + 4 + kHeaderBytes + kMeshBytes * d->numMeshes + 4 +
                    8 * TvUInt32(d->numElements + 1) + 2 * d->totalIndices;
    for (const TvInstanceStream& s : d->streams)
        body += kStreamBytes + (s.buffer ? d->numVertices * s.stride : 0);
    return TvInt32(tvCHUNKHEADERSIZE + body);
}

TvStream* NativeWrite(TvStream* stream, const Owner& owner) {
    const TvInstanceData* d = NativeData(owner);
    std::vector<TvUInt8> body;
    // The body is built in memory first, so the chunk header carries its exact size. Any lock
    // failure during the build writes neither the header nor the body.
    if (!d || !Serialise(owner, d, &body)) return nullptr;
    if (!TvStreamWriteChunkHeader(stream, tvCHUNKPLAINDATA, TvUInt32(body.size()), tvLIBRARYVERSION,
                                  tvLIBRARYBUILD) ||
        !TvStreamWrite(stream, body.data(), TvUInt32(body.size())))
        return nullptr;
    return stream;
}

// Reads n bytes of the chunk, keeping count of what is left.
struct Reader {
    TvStream* stream;
    TvUInt32 left;
    // Never reads past the chunk: a request longer than what is left fails before touching the
    // stream, and left only shrinks after a full read.
    bool Bytes(void* out, TvUInt32 n) {
        if (n > left || TvStreamRead(stream, out, n) != n) return false;
        left -= n;
        return true;
    }
    bool Word(TvUInt32* v) {
        TvUInt8 b[4];
        if (!Bytes(b, 4)) return false;
        *v = Get(b);
        return true;
    }
};

struct StreamRecord {
    TvUInt32 present, offset, stride, bits;
};

TvStream* NativeRead(TvStream* stream, TvInt32 length, void* object, const Owner& owner) {
    TvUInt32 chunk = 0, version = 0;
    if (!TvStreamFindChunk(stream, tvCHUNKPLAINDATA, &chunk, &version)) return nullptr;
    if (!TvStreamVersionSupported(version)) {
        TvErrorRaise(0, tvERRBADVERSION);
        return nullptr;
    }
    // The plain-data chunk, with its header, must fit inside the extension's length. Testing
    // length first keeps the unsigned subtraction from wrapping.
    if (length < TvInt32(tvCHUNKHEADERSIZE) || chunk > TvUInt32(length) - tvCHUNKHEADERSIZE) {
        Fail("chunk longer than the extension");
        return nullptr;
    }
    Reader r{stream, chunk};
    TvUInt32 platform = 0, h = 0;
    if (!r.Word(&platform) || platform != tvNATIVEPLATFORM || !r.Word(&h)) {
        Fail("platform");
        return nullptr;
    }
    const TvUInt32 meshes = owner.mesh ? owner.mesh->numMeshes : 0;
    // An owner without a mesh header or without meshes is rejected. h must match the owner's own
    // mesh count, so the header buffer is never sized by the file alone.
    if (meshes == 0 || h != kHeaderBytes + kMeshBytes * meshes) {
        Fail("instance header size");
        return nullptr;
    }
    std::vector<TvUInt8> header(h);
    if (!r.Bytes(header.data(), h)) {
        Fail("short header");
        return nullptr;
    }
    const TvUInt8* p = header.data();
    const TvUInt32 numMeshes = Get(p + 4);
    const auto primType = D3DPRIMITIVETYPE(Get(p + 12));
    const TvUInt32 totalIndices = Get(p + 56);
    const TvUInt32 vertices = owner.numVertices;
    if (numMeshes != meshes || primType < D3DPT_POINTLIST || primType > D3DPT_TRIANGLEFAN) {
        Fail("mesh count or primitive type");
        return nullptr;
    }
    TvUInt32 numElements = 0;
    // At least one real element plus the end marker, and never more than the elements array holds.
    if (!r.Word(&numElements) || numElements < 2 || numElements > kMaxElements) {
        Fail("element count");
        return nullptr;
    }
    D3DVERTEXELEMENT9 elements[kMaxElements];
    for (TvUInt32 i = 0; i < numElements; ++i) {
        TvUInt8 b[8];
        if (!r.Bytes(b, 8)) {
            Fail("short elements");
            return nullptr;
        }
        elements[i] = D3DVERTEXELEMENT9{
            WORD(b[0] | b[1] << 8), WORD(b[2] | b[3] << 8), b[4], b[5], b[6], b[7]};
    }
    const D3DVERTEXELEMENT9& end = elements[numElements - 1];
    if (end.Stream != 0xff || end.Type != D3DDECLTYPE_UNUSED) {
        Fail("declaration without its end marker");
        return nullptr;
    }
    // Comparing against left / 2 keeps 2 × totalIndices from wrapping before it sizes the index
    // vector.
    if (totalIndices > r.left / 2) {
        Fail("indices past the chunk");
        return nullptr;
    }
    std::vector<TvUInt16> indices(totalIndices);
    if (!r.Bytes(indices.data(), 2 * totalIndices)) {
        Fail("short indices");
        return nullptr;
    }
    StreamRecord streams[2] = {};
    std::vector<TvUInt8> vertexData[2];
    for (int s = 0; s < 2; ++s) {
        if (!r.Word(&streams[s].present) || !r.Word(&streams[s].offset) ||
            !r.Word(&streams[s].stride) || !r.Word(&streams[s].bits)) {
            Fail("short stream record");
            return nullptr;
        }
        if (!streams[s].present) continue;
        // The vertex data size is computed in 64 bits against what is left of the chunk, so a
        // large vertex count or stride cannot wrap. The stride must be between 1 and 255.
        if (streams[s].stride == 0 || streams[s].stride > 255 ||
            TvUInt64(vertices) * streams[s].stride > r.left) {
            Fail("stride or vertex data");
            return nullptr;
        }
        vertexData[s].resize(size_t(vertices) * streams[s].stride);
        if (!r.Bytes(vertexData[s].data(), TvUInt32(vertexData[s].size()))) {
            Fail("short vertices");
            return nullptr;
        }
    }
    // Stream 0 is required and the owner must have vertices. Stream 1 is optional.
    if (!streams[0].present || vertices == 0) {
        Fail("no vertices");
        return nullptr;
    }
    // Skips the end marker. Every real element must name stream 0 or 1, that stream must be
    // present, its type must have a known size, and it must end within the stride. Example: a
    // FLOAT3 at offset 12 needs a stride of at least 24.
    for (TvUInt32 i = 0; i + 1 < numElements; ++i) {
        const D3DVERTEXELEMENT9& e = elements[i];
        const TvUInt32 size = ElementSize(e.Type);
        if (e.Stream > 1 || !streams[e.Stream].present || size == 0 ||
            TvUInt32(e.Offset) + size > streams[e.Stream].stride) {
            Fail("element outside its stream");
            return nullptr;
        }
    }
    // Per-mesh records: materials in the list, ranges inside the data.
    for (TvUInt32 i = 0; i < numMeshes; ++i) {
        const TvUInt8* m = p + kHeaderBytes + kMeshBytes * i;
        const TvUInt32 count = Get(m), minVertex = Get(m + 4), material = Get(m + 8);
        const TvUInt32 spanned = Get(m + 24), start = Get(m + 28), prims = Get(m + 32);
        // minVertex is checked first, so vertices − minVertex cannot wrap. Example: 100 vertices
        // and minVertex 90 allow a span of at most 10.
        if (material >= TvUInt32(owner.matList->count) || minVertex > vertices ||
            spanned > vertices - minVertex) {
            Fail("mesh material or vertex range");
            return nullptr;
        }
        if (totalIndices > 0) {
            // Same pattern as above: start is bounded first, so the count test cannot wrap. The
            // primitive count may not exceed what the count of indices can form.
            if (start > totalIndices || count > totalIndices - start ||
                prims > PrimitivesFor(primType, count)) {
                Fail("mesh index range");
                return nullptr;
            }
            // Indices are relative to the mesh's own span, so each one must be below spanned.
            // Example: a span of 20 allows indices 0 to 19.
            for (TvUInt32 k = start; k < start + count; ++k)
                if (indices[k] >= spanned) {
                    Fail("index outside the mesh's vertices");
                    return nullptr;
                }
        } else if (prims > PrimitivesFor(primType, spanned)) {
            Fail("mesh primitive count");
            return nullptr;
        }
    }
    // Without a device, the data is still fully checked and consumed, but the slot is left as it
    // was and the read succeeds.
    if (!Device()) return stream; // checked; nothing to build without a device
    // Any instance data already in the slot is destroyed before the new data is allocated into the
    // same slot.
    if (*owner.slot) TvInstanceDataDestroy(TvInstanceDataFromSlot(*owner.slot));
    TvInstanceData* d = AllocateInstance(object, owner.slot, numMeshes, true);
    if (!d) return nullptr;
    d->kind = owner.kind;
    d->serial = owner.mesh->serialNum;
    d->primType = primType;
    d->totalIndices = totalIndices;
    d->numVertices = vertices;
    for (TvUInt32 i = 0; i < numMeshes; ++i) {
        const TvUInt8* m = p + kHeaderBytes + kMeshBytes * i;
        TvInstanceMesh& mesh = d->meshes[i];
        mesh.numIndices = Get(m);
        mesh.minVertex = Get(m + 4);
        // Safe to index the list here because of the material check above.
        mesh.material = owner.matList->materials[Get(m + 8)];
        mesh.translucent = Get(m + 12) ? 1 : 0;
        mesh.numVertices = Get(m + 24);
        mesh.startIndex = Get(m + 28);
        mesh.numPrimitives = Get(m + 32);
        // This is provisional. It is recomputed from the stream offset once the buffers exist.
        mesh.baseVertex = mesh.minVertex;
    }
    // The stored count leaves out the end marker, and only the real elements are copied.
    d->numElements = TvInt32(numElements - 1);
    std::memcpy(d->elements, elements, sizeof(D3DVERTEXELEMENT9) * (numElements - 1));
    bool ok = CreateDeclaration(d);
    if (ok && totalIndices > 0) {
        void* locked = nullptr;
        ok = SUCCEEDED(Device()->CreateIndexBuffer(totalIndices * 2, D3DUSAGE_WRITEONLY,
                                                   D3DFMT_INDEX16, D3DPOOL_MANAGED, &d->indexBuffer,
                                                   nullptr)) &&
             SUCCEEDED(d->indexBuffer->Lock(0, totalIndices * 2, &locked, 0));
        if (ok) {
            std::memcpy(locked, indices.data(), totalIndices * 2);
            d->indexBuffer->Unlock();
        }
    }
    // Stops at the first failure. The cleanup below then handles every partial state in one place.
    for (int s = 0; s < 2 && ok; ++s) {
        if (!streams[s].present) continue;
        TvInstanceStream& st = d->streams[s];
        st.stride = streams[s].stride;
        st.attributes = TvUInt16(streams[s].bits);
        void* locked = nullptr;
        ok = AllocateStream(d, s, owner.pooled) &&
             SUCCEEDED(st.buffer->Lock(st.offset, TvUInt32(vertexData[s].size()), &locked, 0));
        if (ok) {
            std::memcpy(locked, vertexData[s].data(), vertexData[s].size());
            st.buffer->Unlock();
        }
    }
    d->separateBuffers = streams[1].present ? 1 : 0;
    // With only stream 0, meshes are offset by the stream's position in its buffer, counted in
    // vertices. Example: offset 960 at stride 32 makes first 30, so a mesh with minVertex 4 gets
    // baseVertex 34. With separate buffers, first is 0.
    const TvUInt32 first = streams[1].present ? 0 : d->streams[0].offset / d->streams[0].stride;
    for (TvUInt32 i = 0; i < numMeshes; ++i)
        d->meshes[i].baseVertex = first + d->meshes[i].minVertex;
    // A failure in the declaration, index buffer or any stream destroys the partly built data and
    // is reported as out of memory.
    if (!ok) {
        TvInstanceDataDestroy(d);
        TvErrorRaise(0, tvERROUTOFMEMORY);
        return nullptr;
    }
    return stream;
}

// The stream callbacks of each kind of owner.
TvStream* GeometryRead(TvStream* stream, TvInt32 length, void* object, TvInt32, TvInt32) {
    return NativeRead(stream, length, object, OwnerOfGeometry(object));
}
TvStream* GeometryWrite(TvStream* stream, TvInt32, const void* object, TvInt32, TvInt32) {
    return NativeWrite(stream, OwnerOfGeometry(const_cast<void*>(object)));
}
TvInt32 GeometrySize(const void* object, TvInt32, TvInt32) {
    return NativeSize(OwnerOfGeometry(const_cast<void*>(object)));
}
TvStream* SectorRead(TvStream* stream, TvInt32 length, void* object, TvInt32, TvInt32) {
    return NativeRead(stream, length, object, OwnerOfSector(object));
}
TvStream* SectorWrite(TvStream* stream, TvInt32, const void* object, TvInt32, TvInt32) {
    return NativeWrite(stream, OwnerOfSector(const_cast<void*>(object)));
}
TvInt32 SectorSize(const void* object, TvInt32, TvInt32) {
    return NativeSize(OwnerOfSector(const_cast<void*>(object)));
}

} // namespace

namespace tvpipe {

// Attaches the extension to geometries and world sectors with no per-object data of their own,
// only stream callbacks. Each step runs only if the previous one succeeded, and any failure
// returns false.
bool RegisterNativeData() {
    return TvGeometryRegisterPlugin(0, tvID_NATIVEDATA, nullptr, nullptr, nullptr) >= 0 &&
           TvGeometrySetPluginStream(tvID_NATIVEDATA, GeometryRead, GeometryWrite, GeometrySize) >=
               0 &&
           TvWorldSectorRegisterPlugin(0, tvID_NATIVEDATA, nullptr, nullptr, nullptr) >= 0 &&
           TvWorldSectorSetPluginStream(tvID_NATIVEDATA, SectorRead, SectorWrite, SectorSize) >= 0;
}

} // namespace tvpipe
