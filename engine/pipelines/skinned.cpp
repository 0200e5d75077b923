// The skinned-atomic pipeline: one all-in-one node that instances a skinned
// geometry with bone weights and indices and draws it either through a
// generated vertex shader with the bone palette in constants, or with its
// positions and normals blended on the processor every frame and drawn by
// fixed function.
//
//   node -> instance (palette size, shader or processor, streams)
//        -> processor: skinning matrices -> blend into stream 0 -> fixed draw
//        -> shader: descriptor -> transform and light constants -> palette
//                   -> per mesh: fit descriptor, shader, material colour, draw
#include "engine/anim/anim.h"
#include "engine/core/frame.h"
#include "engine/d3d9/d3d9device.h"
#include "engine/pipelines/pipelines_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

using namespace tvpipe;

namespace {

// Device limits for skinning, reset and filled by BuildSkinPipeline and read by instancing,
// palette upload and descriptor fitting. When shader skinning is unavailable, constantRegisters
// and paletteBones stay 0, so no skin passes the shader test in SkinInstance.
TvSkinDeviceInfo info{};

// Per-atomic choice made when instancing, kept on the skin.
bool UsesShader(const TvSkin* skin) {
    // The flag is decided once, on the first (non-reinstance) call of SkinInstance, and every
    // later frame follows it.
    return skin->usesVertexShader != 0;
}

// Maps a bone to its palette slot. For split skins the bone is looked up in splitBlock, and 0xff
// or an out-of-range bone gives slot 0. When the hierarchy has more nodes than the palette holds,
// the slot is the bone's position in usedBones, or 0 if it is absent. For example, with usedBones
// {4, 9, 12}, bone 9 gets slot 1. Otherwise the bone index is the slot.
TvInt32 PaletteSlot(const TvSkin* skin, const TvHierarchy* hierarchy, TvInt32 bone) {
    if (skin->splitMeshCount > 0 && skin->splitBlock) {
        const TvUInt8 slot = bone < skin->boneCount ? skin->splitBlock[bone] : 0xff;
        return slot == 0xff ? 0 : slot;
    }
    if (hierarchy && hierarchy->nodeCount > info.paletteBones) {
        for (TvInt32 i = 0; i < skin->usedBoneCount; ++i)
            if (skin->usedBones[i] == bone) return i;
        return 0;
    }
    return bone;
}

// Picks the first weight format the device declares. Two weights prefer two-component normalised
// types, three prefer DEC3N, and the rest prefer four-component types. D3DCOLOR is the last choice
// and needs no capability bit.
BYTE WeightType(TvInt32 weights) {
    const DWORD t = Caps().DeclTypes;
    if (weights == 2) {
        if (t & D3DDTCAPS_USHORT2N) return D3DDECLTYPE_USHORT2N;
        if (t & D3DDTCAPS_SHORT2N) return D3DDECLTYPE_SHORT2N;
        if (t & D3DDTCAPS_DEC3N) return D3DDECLTYPE_DEC3N;
        if (t & D3DDTCAPS_UBYTE4N) return D3DDECLTYPE_UBYTE4N;
        return D3DDECLTYPE_D3DCOLOR;
    }
    if (weights == 3 && (t & D3DDTCAPS_DEC3N)) return D3DDECLTYPE_DEC3N;
    if (t & D3DDTCAPS_USHORT4N) return D3DDECLTYPE_USHORT4N;
    if (t & D3DDTCAPS_SHORT4N) return D3DDECLTYPE_SHORT4N;
    if (t & D3DDTCAPS_UBYTE4N) return D3DDECLTYPE_UBYTE4N;
    return D3DDECLTYPE_D3DCOLOR;
}

// Byte sizes of the types this file emits. D3DCOLOR, UBYTE4, UBYTE4N, DEC3N, SHORT2, SHORT2N and
// USHORT2N all fall to the 4-byte default.
TvUInt32 TypeSize(BYTE type) {
    switch (type) {
    case D3DDECLTYPE_USHORT4N:
    case D3DDECLTYPE_SHORT4N:
    case D3DDECLTYPE_SHORT4:
    case D3DDECLTYPE_FLOAT2:
        return 8;
    case D3DDECLTYPE_FLOAT3:
        return 12;
    default:
        return 4;
    }
}

// Each weight is clamped to [0, 1], scaled to the type's maximum and rounded. For example, 0.5 as
// USHORT4N gives lround(32767.5) = 32768. Four floats are always read from w, even when a
// two-component type copies out only the first two.
void WriteWeights(TvUInt8* out, BYTE type, const float* w) {
    auto q = [](float x, float scale) {
        return std::lround(std::min(1.0f, std::max(0.0f, x)) * scale);
    };
    switch (type) {
    case D3DDECLTYPE_USHORT2N:
    case D3DDECLTYPE_USHORT4N: {
        TvUInt16 v[4];
        for (int i = 0; i < 4; ++i)
            v[i] = TvUInt16(q(w[i], 65535.0f));
        std::memcpy(out, v, type == D3DDECLTYPE_USHORT2N ? 4 : 8);
        break;
    }
    case D3DDECLTYPE_SHORT2N:
    case D3DDECLTYPE_SHORT4N: {
        TvInt16 v[4];
        for (int i = 0; i < 4; ++i)
            v[i] = TvInt16(q(w[i], 32767.0f));
        std::memcpy(out, v, type == D3DDECLTYPE_SHORT2N ? 4 : 8);
        break;
    }
    case D3DDECLTYPE_DEC3N:
        WriteDec3n(out, TvVec3{w[0], w[1], w[2]});
        break;
    case D3DDECLTYPE_UBYTE4N:
        for (int i = 0; i < 4; ++i)
            out[i] = TvUInt8(q(w[i], 255.0f));
        break;
    default: { // D3DCOLOR reads back as (byte 2, byte 1, byte 0, byte 3)
        const TvUInt32 c = TvUInt32(q(w[0], 255.0f)) << 16 | TvUInt32(q(w[1], 255.0f)) << 8 |
                           TvUInt32(q(w[2], 255.0f)) | TvUInt32(q(w[3], 255.0f)) << 24;
        std::memcpy(out, &c, 4);
    }
    }
}

// The values are register offsets, already three times the slot. UBYTE4 stores one byte each;
// other types store 16-bit shorts, two for SHORT2 (4 bytes) and four otherwise.
void WriteIndices(TvUInt8* out, BYTE type, const TvInt32* v) {
    if (type == D3DDECLTYPE_UBYTE4) {
        for (int i = 0; i < 4; ++i)
            out[i] = TvUInt8(v[i]);
    } else {
        TvInt16 s[4];
        for (int i = 0; i < 4; ++i)
            s[i] = TvInt16(v[i]);
        std::memcpy(out, s, type == D3DDECLTYPE_SHORT2 ? 4 : 8);
    }
}

// One declaration entry before its offset is known. Its size is added to the stream's stride once
// the offset has been taken from that stride.
struct Element {
    WORD stream;
    BYTE type, usage, index;
    TvUInt32 size;
};

// Instance callback. The first call chooses palette size and shader use, builds the declaration,
// allocates streams, sets mesh base vertices and clamps weights. Every call then locks the streams
// and refills every element from the geometry. It returns 0 if the declaration, allocation or a
// lock fails.
TvBool SkinInstance(void* object, TvInstanceData* data, TvBool reinstance) {
    auto* atomic = static_cast<TvAtomic*>(object);
    TvGeometry* geometry = atomic->geometry;
    TvSkin* skin = TvGeometryGetSkin(geometry);
    TvHierarchy* hierarchy = TvSkinAtomicGetHierarchy(atomic);
    const TvUInt32 flags = geometry->flags;
    const TvUInt32 n = data->numVertices;
    if (!reinstance) {
        // With 256 registers, paletteBones is 81, so an unsplit skin using 90 bones fails the size
        // test and is skinned on the processor.
        skin->paletteSize = skin->splitMeshCount > 0 ? skin->splitBoneLimit : skin->usedBoneCount;
        skin->usesVertexShader =
            hierarchy && info.shaderSkinning && skin->paletteSize <= info.paletteBones ? 1 : 0;
        const bool shader = UsesShader(skin);
        // Processor skinning rewrites stream 0 (positions and normals) every
        // frame; the rest stays in stream 1.
        const bool twoStreams = hierarchy && !shader;
        const TvInt32 sets = std::min(geometry->numTexCoordSets, tvMAXTEXCOORDSETS);
        // Packed normals are only used by the shader path, because the processor blend writes
        // normals as TvVec3 in place.
        const BYTE normalType = (shader && HasDec3n()) ? D3DDECLTYPE_DEC3N : D3DDECLTYPE_FLOAT3;
        std::vector<Element> elements;
        elements.push_back({0, D3DDECLTYPE_FLOAT3, D3DDECLUSAGE_POSITION, 0, 12});
        const bool normals = (flags & tvFORMATNORMALS) && geometry->morphTargets[0].normals;
        if (normals)
            elements.push_back({0, normalType, D3DDECLUSAGE_NORMAL, 0, TypeSize(normalType)});
        // Prelit colour and texture coordinates move to stream 1 only when processor skinning
        // splits the data into two streams.
        const WORD rest = twoStreams ? 1 : 0;
        if ((flags & tvFORMATPRELIT) && geometry->preLitLum)
            elements.push_back({rest, D3DDECLTYPE_D3DCOLOR, D3DDECLUSAGE_COLOR, 0, 4});
        // Texture sets stop at the first missing set, so later sets are dropped even if they are
        // present.
        for (TvInt32 k = 0; k < sets && geometry->texCoords[k]; ++k)
            elements.push_back({rest, D3DDECLTYPE_FLOAT2, D3DDECLUSAGE_TEXCOORD, BYTE(k), 8});
        // Blend weights are only added for more than one weight, since with a single weight the
        // first index alone picks the bone.
        if (shader) {
            if (skin->maxWeights > 1) {
                const BYTE w = WeightType(skin->maxWeights);
                elements.push_back({0, w, D3DDECLUSAGE_BLENDWEIGHT, 0, TypeSize(w)});
            }
            const BYTE i = skin->maxWeights < 3                    ? D3DDECLTYPE_SHORT2
                           : (Caps().DeclTypes & D3DDTCAPS_UBYTE4) ? D3DDECLTYPE_UBYTE4
                                                                   : D3DDECLTYPE_SHORT4;
            elements.push_back({0, i, D3DDECLUSAGE_BLENDINDICES, 0, TypeSize(i)});
        }
        // Offsets come from each stream's running stride, which is expected to start at zero. For
        // example, shader path with DEC3N normals, one texture set, USHORT2N weights and SHORT2
        // indices gives offsets 0, 12, 16, 24 and 28, with a stride of 32.
        data->numElements = 0;
        for (const Element& e : elements) {
            TvInstanceStream& s = data->streams[e.stream];
            data->elements[data->numElements++] =
                D3DVERTEXELEMENT9{e.stream, WORD(s.stride), e.type, 0, e.usage, e.index};
            s.stride += e.size;
        }
        if (!CreateDeclaration(data)) return 0;
        // A stream with zero stride (stream 1 in the one-stream layout) gets no buffer. Stream 1
        // is always pooled. A processor-skinned stream 0 gets its own buffer because it is
        // rewritten every frame.
        for (int s = 0; s < 2; ++s) {
            if (data->streams[s].stride == 0) continue;
            if (!AllocateStream(data, s, s == 1 || !twoStreams)) return 0;
        }
        data->separateBuffers = twoStreams ? 1 : 0;
        // In the pooled one-stream layout the stream is bound at offset 0, so the range start must
        // be folded into baseVertex. For example, offset 6400 at stride 32 gives first 200, and a
        // mesh with minVertex 10 then gets baseVertex 210.
        const TvUInt32 first = twoStreams ? 0 : data->streams[0].offset / data->streams[0].stride;
        for (TvUInt32 k = 0; k < data->numMeshes; ++k)
            data->meshes[k].baseVertex = first + data->meshes[k].minVertex;
        // Changes the skin's own weight array. A vertex whose first weight exceeds 1 becomes (1,
        // 0, 0, 0) before the weights are quantised.
        if (shader) {
            TvReal* w = TvSkinGetWeights(skin);
            for (TvUInt32 v = 0; v < n; ++v)
                if (w[4 * v] > 1.0f) {
                    w[4 * v] = 1;
                    w[4 * v + 1] = w[4 * v + 2] = w[4 * v + 3] = 0;
                }
        }
    }
    // Fill every element.
    TvUInt8* base[2] = {nullptr, nullptr};
    // Locks n vertices of each allocated stream, starting at its offset. A buffer that fails to
    // lock ends the call with 0.
    for (int s = 0; s < 2; ++s) {
        TvInstanceStream& st = data->streams[s];
        void* p = nullptr;
        if (st.buffer &&
            SUCCEEDED(st.buffer->Lock(st.offset, n * st.stride, &p, D3DLOCK_NOSYSLOCK)))
            base[s] = static_cast<TvUInt8*>(p);
        else if (st.buffer)
            return 0;
    }
    const TvMorphTarget& target = geometry->morphTargets[0];
    for (TvInt32 i = 0; i < data->numElements; ++i) {
        const D3DVERTEXELEMENT9& e = data->elements[i];
        const TvUInt32 stride = data->streams[e.Stream].stride;
        TvUInt8* out = base[e.Stream] + e.Offset;
        for (TvUInt32 v = 0; v < n; ++v, out += stride) {
            switch (e.Usage) {
            case D3DDECLUSAGE_POSITION:
                WriteFloat3(out, target.verts[v]);
                break;
            case D3DDECLUSAGE_NORMAL:
                WriteNormal(out, target.normals[v], e.Type);
                break;
            case D3DDECLUSAGE_COLOR: {
                const D3DCOLOR c = ToD3DColor(geometry->preLitLum[v]);
                std::memcpy(out, &c, 4);
                break;
            }
            case D3DDECLUSAGE_TEXCOORD:
                std::memcpy(out, &geometry->texCoords[e.UsageIndex][v], 8);
                break;
            case D3DDECLUSAGE_BLENDWEIGHT:
                WriteWeights(out, e.Type, TvSkinGetWeights(skin) + 4 * v);
                break;
            case D3DDECLUSAGE_BLENDINDICES: {
                // Four 8-bit bone indices are packed low byte first. Each becomes three times its
                // palette slot, because a bone takes three constant registers. For example, 0x0905
                // with bones as slots gives {15, 27, 0, 0}.
                const TvUInt32 packed = TvSkinGetIndices(skin)[v];
                TvInt32 idx[4];
                for (int k = 0; k < 4; ++k)
                    idx[k] = 3 * PaletteSlot(skin, hierarchy, TvInt32((packed >> (8 * k)) & 0xff));
                WriteIndices(out, e.Type, idx);
                break;
            }
            default:
                break;
            }
        }
        // After the colours are written, a mesh is marked translucent if any of its vertices has
        // prelit alpha below 255. DrawWithShader turns on blending for such meshes.
        if (e.Usage == D3DDECLUSAGE_COLOR) {
            for (TvUInt32 k = 0; k < data->numMeshes; ++k) {
                TvInstanceMesh& m = data->meshes[k];
                m.translucent = 0;
                for (TvUInt32 v = m.minVertex; v < m.minVertex + m.numVertices && v < n; ++v)
                    if (geometry->preLitLum[v].alpha < 255) m.translucent = 1;
            }
        }
    }
    // Only streams that were actually locked are unlocked.
    for (int s = 0; s < 2; ++s)
        if (base[s]) data->streams[s].buffer->Unlock();
    return 1;
}

// Blends positions and normals on the processor into stream 0.
bool SkinOnProcessor(TvAtomic* atomic, TvInstanceData* data, TvSkin* skin, TvHierarchy* hierarchy) {
    // Stream 0 is locked from 0 because in the two-stream layout it is the atomic's own buffer.
    // Positions are blended at offset 0, and normals only when a stream 0 normal element exists.
    // Without matrices or a buffer nothing is written and false is returned.
    TvGeometry* geometry = atomic->geometry;
    TvInstanceStream& st = data->streams[0];
    const TvMatrix* matrices = TvSkinComputeMatrices(atomic, skin, hierarchy);
    if (!matrices || !st.buffer) return false;
    void* p = nullptr;
    if (FAILED(st.buffer->Lock(0, data->numVertices * st.stride, &p, D3DLOCK_NOSYSLOCK)))
        return false;
    auto* out = static_cast<TvUInt8*>(p);
    const TvMorphTarget& target = geometry->morphTargets[0];
    TvVec3* normalsOut = nullptr;
    for (TvInt32 i = 0; i < data->numElements; ++i)
        if (data->elements[i].Usage == D3DDECLUSAGE_NORMAL && data->elements[i].Stream == 0)
            normalsOut = reinterpret_cast<TvVec3*>(out + data->elements[i].Offset);
    TvSkinBlendVertices(TvInt32(data->numVertices), TvSkinGetWeights(skin), TvSkinGetIndices(skin),
                        matrices, reinterpret_cast<TvVec3*>(out), target.verts, normalsOut,
                        normalsOut ? target.normals : nullptr, TvInt32(st.stride));
    st.buffer->Unlock();
    // Positions and normals were just rewritten, so those lock bits are dropped. This keeps them
    // from forcing a full refill in SkinNode.
    geometry->lockedSinceLastInst &= TvUInt16(~(tvGEOMETRYLOCKVERTICES | tvGEOMETRYLOCKNORMALS));
    return true;
}

// Each bone occupies three registers holding the x, y and z rows of its matrix. For example, the
// first row is (right.x, up.x, at.x, pos.x), so its dot product with (x, y, z, 1) gives the
// skinned x. Split skins and large hierarchies upload used bones one at a time at their slots.
// Otherwise bones 0 to count-1 go up in one call. Any upload that would pass constantRegisters is
// skipped.
void UploadPalette(TvSkin* skin, TvHierarchy* hierarchy, const TvMatrix* matrices, TvInt32 base) {
    const TvInt32 count = std::min({hierarchy->nodeCount, skin->boneCount, tvSKINMATRIXBUFFER});
    auto rows = [&](TvInt32 bone, float* out) {
        const TvMatrix& m = matrices[bone];
        const float r[12] = {m.right.x, m.up.x,  m.at.x,    m.pos.x, m.right.y, m.up.y,
                             m.at.y,    m.pos.y, m.right.z, m.up.z,  m.at.z,    m.pos.z};
        std::memcpy(out, r, sizeof(r));
    };
    std::vector<float> block;
    auto upload = [&](TvInt32 firstRegister, const std::vector<TvInt32>& bones) {
        if (bones.empty()) return;
        block.assign(bones.size() * 12, 0.0f);
        for (size_t i = 0; i < bones.size(); ++i)
            rows(bones[i], &block[12 * i]);
        if (firstRegister + TvInt32(bones.size()) * 3 <= info.constantRegisters)
            Device()->SetVertexShaderConstantF(UINT(firstRegister), block.data(),
                                               UINT(bones.size() * 3));
    };
    std::vector<TvInt32> run;
    if (skin->splitMeshCount > 0 || hierarchy->nodeCount > info.paletteBones) {
        // Each used bone at its slot.
        for (TvInt32 i = 0; i < skin->usedBoneCount; ++i) {
            const TvInt32 bone = skin->usedBones[i];
            // Bones at or beyond count have no matrix to send and are skipped.
            if (bone >= count) continue;
            upload(base + 3 * PaletteSlot(skin, hierarchy, bone), {bone});
        }
        return;
    }
    for (TvInt32 b = 0; b < count; ++b)
        run.push_back(b);
    upload(base, run);
}

// Texture sets are capped at 15 and stored in bits 12 to 15, and maxWeights & 7 goes in bits 17 to
// 19. For example, 2 sets and 3 weights give 0x2000 | 0x60000 before the format flags are added.
TvUInt32 Descriptor(const TvGeometry* geometry, const TvSkin* skin) {
    TvUInt32 d = 0;
    d |= TvUInt32(std::min(geometry->numTexCoordSets, 15)) << 12;
    if (geometry->flags & tvFORMATPRELIT) d |= tvVSPRELIT;
    if (geometry->flags & tvFORMATNORMALS) d |= tvVSNORMALS | tvVSNORMALISE;
    if (geometry->flags & tvFORMATMODULATE) d |= tvVSMODULATE;
    d |= TvUInt32(skin->maxWeights & 7) << 17;
    return d;
}

// Builds object, transform and light constants; light building may change the descriptor through
// its pointer. Indices, streams and declaration are then bound once, and each mesh is fitted,
// shaded and drawn. The vertex shader is cleared at the end so later fixed-function draws are
// unaffected.
void DrawWithShader(TvAtomic* atomic, TvInstanceData* data, TvSkin* skin, TvHierarchy* hierarchy) {
    TvGeometry* geometry = atomic->geometry;
    TvUInt32 descriptor = Descriptor(geometry, skin);
    SetRenderState(D3DRS_CLIPPING, TRUE);
    TvFrame* frame = TvAtomicGetFrame(atomic);
    const TvMatrix* world = frame ? TvFrameGetWorldMatrix(frame) : nullptr;
    TvShaderSetObjectMatrix(world);
    // 256 registers of four floats each, shared by every call.
    static float constants[256 * 4];
    TvShaderTransformUpload(constants);
    TvShaderLightsBuild(atomic, 1, constants, &descriptor);
    TvShaderLightsUpload(constants, descriptor, 1.0f, 1.0f);
    const TvMatrix* matrices = TvSkinComputeMatrices(atomic, skin, hierarchy);

    if (data->indexBuffer) SetIndices(data->indexBuffer);
    for (UINT s = 0; s < 2; ++s)
        if (data->streams[s].buffer)
            SetStream(s, data->streams[s].buffer,
                      data->separateBuffers ? data->streams[s].offset : 0, data->streams[s].stride);
    SetDeclaration(data->declaration);
    // The palette is uploaded again only when the shader's bone register base changes. For split
    // skins it is uploaded before every mesh.
    TvInt32 lastBase = -1;
    for (TvUInt32 i = 0; i < data->numMeshes; ++i) {
        TvInstanceMesh& mesh = data->meshes[i];
        if (mesh.numPrimitives == 0 || !mesh.material) continue;
        SetRenderState(D3DRS_ALPHABLENDENABLE,
                       (mesh.material->color.alpha != 255 || mesh.translucent) ? TRUE : FALSE);
        // Shrinks the descriptor until its constants plus three registers per palette bone fit the
        // device.
        const TvUInt32 fitted =
            TvSkinFitDescriptor(descriptor, skin->paletteSize, info.constantRegisters);
        TvVertexShaderRegisters registers{};
        mesh.vertexShader = TvVertexShaderGet(fitted, &registers);
        // A shader with no bone registers (0xff) cannot skin, so the mesh is not drawn.
        if (!mesh.vertexShader || registers.bones == 0xff) continue;
        if (fitted & tvVSMODULATE) TvShaderMaterialColorUpload(&mesh.material->color, &registers);
        if (matrices && (skin->splitMeshCount > 0 || registers.bones != lastBase)) {
            UploadPalette(skin, hierarchy, matrices, registers.bones);
            lastBase = registers.bones;
        }
        TvInstanceMeshDrawShader(data, &mesh, geometry->flags);
    }
    SetVertexShader(nullptr);
}

// Always true without hardware transform and lighting. Otherwise it is true when an axis's squared
// length lies outside [0.9, 1.1]. For example, a uniform scale of 1.2 gives 1.44, so normals are
// renormalised.
bool NeedsNormalise(const TvMatrix* m) {
    if (!(Caps().DevCaps & D3DDEVCAPS_HWTRANSFORMANDLIGHT)) return true;
    if (m->flags & (tvMATFLAG_IDENTITY | tvMATFLAG_UNITROWS)) return false;
    for (const TvVec3* v : {&m->right, &m->up, &m->at}) {
        const float s = TvVec3Dot(*v, *v);
        if (s < 0.9f || s > 1.1f) return true;
    }
    return false;
}

// Node body. Empty geometry or a missing device returns 1 without drawing; the only 0 comes from
// failing to create instance data. Instance data lives on the geometry for a single morph target,
// otherwise on the atomic, and is rebuilt when the mesh serial changes.
TvBool SkinNode(TvPipelineNode*, const TvPipelineNodeParam* params) {
    auto* atomic = static_cast<TvAtomic*>(params->object);
    TvGeometry* geometry = atomic->geometry;
    if (!geometry || geometry->numVertices == 0 || !geometry->mesh ||
        geometry->mesh->numMeshes == 0)
        return 1;
    if (!Device()) return 1;
    BeginObject();
    TvSkin* skin = TvGeometryGetSkin(geometry);
    TvHierarchy* hierarchy = TvSkinAtomicGetHierarchy(atomic);
    void** slot = geometry->numMorphTargets == 1 ? &geometry->instanceData : &atomic->instanceData;
    TvInstanceData* data = TvInstanceDataFromSlot(*slot);
    if (data && data->serial != geometry->mesh->serialNum) {
        TvInstanceDataDestroy(data);
        data = nullptr;
    }
    if (!data) {
        void* owner = slot == &geometry->instanceData ? static_cast<void*>(geometry) : atomic;
        data = TvInstanceDataCreate(atomic, owner, tvINSTANCEATOMIC, slot, geometry->mesh,
                                    skin ? SkinInstance : TvAtomicInstance, 0);
        if (!data) return 0;
        // Freshly built data already matches the geometry, so pending lock bits are cleared.
        geometry->lockedSinceLastInst = 0;
    } else if (data->inArena) {
        TvResourceUse(data->entry);
    }
    if (skin && hierarchy && !UsesShader(skin)) SkinOnProcessor(atomic, data, skin, hierarchy);
    if (geometry->lockedSinceLastInst & 0xfff) {
        // Other elements changed: refill them all.
        (skin ? SkinInstance : TvAtomicInstance)(atomic, data, 1);
        // The refill has just overwritten stream 0 with bind-pose positions and normals, so the
        // processor blend must run again.
        if (skin && hierarchy && !UsesShader(skin)) SkinOnProcessor(atomic, data, skin, hierarchy);
        geometry->lockedSinceLastInst = 0;
    }
    atomic->interpolationFlags &= ~tvINTERPOLATORDIRTYINSTANCE;
    if (skin && hierarchy && UsesShader(skin)) {
        DrawWithShader(atomic, data, skin, hierarchy);
        return 1;
    }
    // Fixed-function path: normals are renormalised only when lighting is on, a world matrix
    // exists and NeedsNormalise reports scaling.
    TvAtomicLighting(atomic);
    TvFrame* frame = TvAtomicGetFrame(atomic);
    const TvMatrix* world = frame ? TvFrameGetWorldMatrix(frame) : nullptr;
    SetWorldMatrix(world);
    const bool lighting = GetRenderState(D3DRS_LIGHTING) != 0;
    SetRenderState(D3DRS_NORMALIZENORMALS,
                   lighting && world && NeedsNormalise(world) ? TRUE : FALSE);
    TvInstanceRender(data, atomic, tvINSTANCEATOMIC, geometry->flags);
    return 1;
}

TvNodeDefinition skinDefinition{"nodeD3D9SkinAtomicAllInOne.qfd",
                                SkinNode,
                                nullptr,
                                nullptr,
                                nullptr,
                                nullptr,
                                nullptr,
                                nullptr,
                                0,
                                nullptr,
                                nullptr,
                                0,
                                nullptr,
                                TvInt32(7 * sizeof(void*)),
                                nullptr,
                                0,
                                nullptr};

} // namespace

// Until the constant base plus three registers per palette bone fits, it first lowers bits 8 to
// 11, then 4 to 7, then 0 to 3, and finally clears bits 24 and 25. When none of these bits remain,
// the loop stops even if the palette still does not fit. For example, a palette of 80 in 256
// registers needs a base of 16 or less.
TvUInt32 TvSkinFitDescriptor(TvUInt32 d, TvInt32 paletteSize, TvInt32 constants) {
    while (TvVertexShaderConstantsBase(d) + 3 * paletteSize > constants) {
        if (d & 0xf00)
            d -= 0x100;
        else if (d & 0xf0)
            d -= 0x10;
        else if (d & 0xf)
            d -= 0x1;
        else if (d & 0x03000000)
            d &= ~0x03000000u;
        else
            break;
    }
    return d;
}

TvPipeline* TvSkinGetPipeline(void) {
    // Reads the module's default skinned slot rather than a value kept in this file.
    return Defaults()->skinned;
}

const TvSkinDeviceInfo* TvSkinGetDeviceInfo(void) {
    return &info;
}

namespace tvpipe {

// Shader skinning needs hardware transform and lighting plus vertex and pixel shader versions
// above 1.0 in the low 16 bits. Registers are capped at 256 to match the constants buffer, and 12
// are kept aside before dividing by three. For example, 256 registers give 81 palette bones.
TvPipeline* BuildSkinPipeline() {
    const D3DCAPS9& caps = Caps();
    info = TvSkinDeviceInfo{};
    info.hardwareTransform = (caps.DevCaps & D3DDEVCAPS_HWTRANSFORMANDLIGHT) ? 1 : 0;
    info.shaderSkinning = info.hardwareTransform && (caps.VertexShaderVersion & 0xffff) > 0x100 &&
                          (caps.PixelShaderVersion & 0xffff) > 0x100;
    if (info.shaderSkinning) {
        info.constantRegisters = TvInt32(std::min<DWORD>(caps.MaxVertexShaderConst, 256));
        info.paletteBones = TvInt32(TvUInt32(info.constantRegisters - 12) / 3);
    }
    TvPipeline* pipeline = SingleNodePipeline(&skinDefinition, tvID_SKINPIPELINE, 1);
    if (!pipeline) return nullptr;
    TvSkinSetPipeline(pipeline);
    return pipeline;
}

void SkinPipelineRelease() {
    // Clears the skin module's pipeline registration made by BuildSkinPipeline.
    TvSkinSetPipeline(nullptr);
}

} // namespace tvpipe
