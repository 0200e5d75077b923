// Particle atomics: the record and its attribute arrays, the shared quad
// index buffer, the vertex fill into the dynamic ring and the draw.
//
//   TvParticlesCreate -> flags -> atomic + record -> layout -> geometry set-up
//   render callback   -> update (lock ring, corners, texture coordinates,
//                        colours, normals) -> draw (lighting, stages, batches)
#include "engine/core/camera.h"
#include "engine/core/frame.h"
#include "engine/d3d9/d3d9device.h"
#include "engine/pipelines/pipelines_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace tvpipe;

namespace {

// Memory hint used for the record and for blocks laid out as separate arrays.
constexpr TvUInt32 kHint = TvHint(tvHINTOBJECT, tvID_PARTICLES);
// Attribute order of the arrays and their bits and sizes.
constexpr TvUInt32 kBits[9] = {tvPARTICLEPOSITION, tvPARTICLEMATRIX, tvPARTICLENORMAL,
                               tvPARTICLESIZE,     tvPARTICLECOLOR,  tvPARTICLEVTXCOLOR,
                               tvPARTICLEROTATE,   tvPARTICLE2DTEX,  tvPARTICLEVTX2DTEX};
// Bytes per particle for each attribute, in kBits order. The enum below indexes arrays in that
// same order.
constexpr TvInt32 kSizes[9] = {12, 64, 12, 8, 4, 16, 4, 16, 32};
enum { kPosition, kMatrix, kNormal, kSize, kColor, kCornerColors, kAngle, kTexRect, kCornerTex };

// Both offsets stay −1 until attach. TvParticlesGet and TvParticlesCreate refuse to work while
// atomicOffset is negative.
TvInt32 atomicOffset = -1;
TvInt32 engineOffset = -1;

// One quad index buffer shared by all particle atomics. It only grows, and it is released when the
// engine stops.
struct Shared {
    IDirect3DIndexBuffer9* quads = nullptr;
    TvInt32 quadCapacity = 0;
    float maxPointSize = 1.0f;
} shared;

// Returns a reference to the atomic's plugin slot, so callers can both read and store the record
// pointer.
TvParticles*& RecordOf(const TvAtomic* atomic) {
    return *TvPluginData<TvParticles*>(const_cast<TvAtomic*>(atomic), atomicOffset);
}

void* AtomicConstruct(void* object, TvInt32 offset, TvInt32) {
    *TvPluginData<TvParticles*>(object, offset) = nullptr;
    return object;
}

// Clears material 0's texture, then frees the attribute block and the record. The slot is nulled,
// so a second call does nothing.
void FreeRecord(TvAtomic* atomic) {
    TvParticles*& record = RecordOf(atomic);
    if (!record) return;
    if (atomic->geometry && atomic->geometry->matList.count > 0)
        TvMaterialSetTexture(atomic->geometry->matList.materials[0], nullptr);
    if (record->block) TvFree(record->block);
    TvFree(record);
    record = nullptr;
}

void* AtomicDestruct(void* object, TvInt32, TvInt32) {
    FreeRecord(static_cast<TvAtomic*>(object));
    return object;
}

void* EngineStart(void* engine, TvInt32, TvInt32) {
    const D3DCAPS9& caps = Caps();
    shared.maxPointSize = Device() ? caps.MaxPointSize : 1.0f;
    return engine;
}
void* EngineStop(void* engine, TvInt32, TvInt32) {
    if (shared.quads) shared.quads->Release();
    // Resets every shared value, so the next start and draw rebuild the buffer and read the
    // capabilities again.
    shared = Shared{};
    return engine;
}

// Keeps the current buffer if it already covers the request. Otherwise it builds one with quads ×
// 6 indices, where quad i uses vertices 4i to 4i+3 as triangles (0,1,2) and (0,2,3). Example: 10
// particles give 60 indices.
bool EnsureQuads(TvInt32 particles) {
    if (shared.quads && shared.quadCapacity >= particles) return true;
    if (shared.quads) shared.quads->Release();
    shared.quads = nullptr;
    shared.quadCapacity = 0;
    // Indices address at most 65 532 vertices per batch: 16 383 quads.
    const TvInt32 quads = std::min(particles, 16383);
    if (quads <= 0 || !TvD3D9CreateIndexBuffer(TvUInt32(quads) * 6, &shared.quads)) return false;
    void* p = nullptr;
    // On a failed lock the buffer stays with a capacity of 0, so the next call releases it and
    // builds it again.
    if (FAILED(shared.quads->Lock(0, 0, &p, 0))) return false;
    auto* idx = static_cast<TvUInt16*>(p);
    for (TvInt32 i = 0; i < quads; ++i) {
        const TvUInt16 v = TvUInt16(4 * i);
        const TvUInt16 q[6] = {v, TvUInt16(v + 1), TvUInt16(v + 2),
                               v, TvUInt16(v + 2), TvUInt16(v + 3)};
        std::memcpy(idx + 6 * i, q, sizeof q);
    }
    shared.quads->Unlock();
    // At 16 383 quads or more, the capacity is marked unlimited, because the draw splits larger
    // counts into batches that reuse the same first 16 383 quads.
    shared.quadCapacity = particles >= 16383 ? 0x7fffffff : quads;
    return true;
}

// Example: MATRIX|POSITION|SIZE becomes MATRIX, because the matrix supplies both the position and
// the extent. A request with neither matrix nor position gets POSITION. A request with neither
// layout gets SEPARATE.
TvUInt32 NormaliseFlags(TvUInt32 f) {
    TvUInt32 g = f;
    if (f & tvPARTICLEMATRIX)
        g &= ~TvUInt32(tvPARTICLEPOSITION | tvPARTICLESIZE | tvPARTICLEROTATE);
    if (!(f & (tvPARTICLEMATRIX | tvPARTICLEPOSITION))) g |= tvPARTICLEPOSITION;
    // A per-particle attribute and its constant counterpart: the particle's
    // own values win and every other request is kept.
    const TvUInt32 pairs[5][2] = {{tvPARTICLEMATRIX, tvPARTICLECONSTMATRIX},
                                  {tvPARTICLEROTATE, tvPARTICLECONSTROTATE},
                                  {tvPARTICLEVTXCOLOR, tvPARTICLECONSTVTXCOLOR},
                                  {tvPARTICLE2DTEX, tvPARTICLECONST2DTEX},
                                  {tvPARTICLEVTX2DTEX, tvPARTICLECONSTVTX2DTEX}};
    for (const auto& p : pairs)
        if ((g & p[0]) && (g & p[1])) g &= ~p[1];
    if (!(g & (tvPARTICLESEPARATE | tvPARTICLEINTERLEAVED))) g |= tvPARTICLESEPARATE;
    return g;
}

// Sizes one block for maxParticles. Interleaved arrays share one record per particle, with each
// attribute at its running offset. Separate arrays lie one after another. Example: position and
// colour, interleaved, give a stride of 16 with colour at byte 12. Separate, they give colour at
// 12 × n with a stride of 4.
bool Layout(TvParticles* r) {
    const size_t n = size_t(r->maxParticles);
    size_t perParticle = 0;
    for (int a = 0; a < 9; ++a)
        if (r->flags & kBits[a]) perParticle += size_t(kSizes[a]);
    if ((r->flags & tvPARTICLEINTERLEAVED) && (r->flags & tvPARTICLEMATRIX))
        perParticle = (perParticle + 3) & ~size_t(3);
    // Refuses blocks of 2^31 bytes or more before multiplying. The extra 16 bytes allocated below
    // leave room to align the base to 16.
    if (perParticle > 0 && n > (size_t(1) << 31) / perParticle) return false;
    r->block = TvCalloc(1, n * perParticle + 16,
                        (r->flags & tvPARTICLEINTERLEAVED) ? TvUInt32(tvHINTOBJECT) : kHint);
    if (!r->block) return false;
    auto* base =
        reinterpret_cast<TvUInt8*>((reinterpret_cast<uintptr_t>(r->block) + 15) & ~uintptr_t(15));
    const bool interleaved = (r->flags & tvPARTICLEINTERLEAVED) != 0;
    r->interleavedStride = interleaved ? TvInt32(perParticle) : 0;
    size_t offset = 0;
    r->numAttributes = 0;
    for (int a = 0; a < 9; ++a) {
        if (!(r->flags & kBits[a])) continue;
        ++r->numAttributes;
        r->arrays[a].data = base + offset;
        r->arrays[a].stride = interleaved ? TvInt32(perParticle) : kSizes[a];
        offset += interleaved ? size_t(kSizes[a]) : size_t(kSizes[a]) * n;
    }
    return true;
}

// Reads element i of an attribute array through its stride, so the same code serves both layouts.
template <typename T> const T& At(const TvParticleArray& a, TvInt32 i) {
    return *reinterpret_cast<const T*>(static_cast<const TvUInt8*>(a.data) +
                                       size_t(i) * size_t(a.stride));
}

struct QuadVertex {
    TvUInt32 stride;
    // Byte offsets inside one vertex. Position always sits at 0, so 0 can mean absent.
    TvUInt32 normalAt, colorAt, texAt; // 0: absent
};

// Installed as the atomic's render callback. It rewrites all live particles into the dynamic ring,
// then draws them as indexed quads.
TvAtomic* Render(TvAtomic* atomic) {
    TvParticles* r = RecordOf(atomic);
    if (!r || r->liveParticles <= 0 || !Device()) return atomic;
    const TvInt32 live = std::min(r->liveParticles, r->maxParticles);
    TvGeometry* g = atomic->geometry;
    TvMaterial* material = g->matList.count > 0 ? g->matList.materials[0] : nullptr;
    // The geometry's texture-coordinate flag follows whether material 0 currently has a texture,
    // so the vertex format tracks texture changes.
    if (material && material->texture)
        g->flags |= tvFORMATTEXCOORDS1;
    else
        g->flags &= ~TvUInt32(tvFORMATTEXCOORDS1);
    const bool normals = (g->flags & tvFORMATNORMALS) != 0;
    const bool prelit = (g->flags & tvFORMATPRELIT) != 0;
    const bool textured = (g->flags & tvFORMATTEXCOORDS1) != 0;
    // Example: normals, prelit and textured give a stride of 36, with the normal at 12, the colour
    // at 24 and the texture coordinates at 28.
    QuadVertex layout{12, 0, 0, 0};
    if (normals) layout.normalAt = layout.stride, layout.stride += 12;
    if (prelit) layout.colorAt = layout.stride, layout.stride += 4;
    if (textured) layout.texAt = layout.stride, layout.stride += 8;
    // Vertex update: every live particle, whatever changed.
    IDirect3DVertexBuffer9* buffer = nullptr;
    void* p = nullptr;
    TvUInt32 first = 0;
    // first is where the locked vertices begin in the ring. It becomes the base vertex of the
    // first draw.
    if (!TvD3D9DynamicVertexLock(layout.stride, TvUInt32(live) * 4, &buffer, &p, &first)) {
        r->changedTypes = 0;
        return atomic; // nothing written: nothing drawn
    }
    auto* out = static_cast<TvUInt8*>(p);
    // Quad axes come from the constant matrix, otherwise from the camera (right negated, up as
    // is), otherwise from the unit axes.
    TvVec3 R0{1, 0, 0}, U0{0, 1, 0};
    if (r->flags & tvPARTICLECONSTMATRIX) {
        R0 = r->matrix.right;
        U0 = r->matrix.up;
    } else if (const TvCamera* camera = TvEngineInstance->currentCamera) {
        const TvMatrix* m = TvFrameGetWorldMatrix(TvCameraGetFrame(camera));
        R0 = TvVec3Scale(m->right, -1);
        U0 = m->up;
    }
    if (r->flags & tvPARTICLECONSTROTATE) {
        const float c = std::cos(r->angle), s = std::sin(r->angle);
        const TvVec3 R = TvVec3Sub(TvVec3Scale(R0, c), TvVec3Scale(U0, s));
        U0 = TvVec3Add(TvVec3Scale(R0, s), TvVec3Scale(U0, c));
        R0 = R;
    }
    const TvParticleArray* a = r->arrays;
    for (TvInt32 i = 0; i < live; ++i) {
        TvVec3 corner[4];
        TvVec3 A = R0, B = U0;
        // Matrix particles take their corners from right and up. Example: right (1,0,0), up
        // (0,1,0) and pos 0 give (0.5,−0.5), (−0.5,−0.5), (−0.5,0.5) and (0.5,0.5).
        if (r->flags & tvPARTICLEMATRIX) {
            const TvMatrix& m = At<TvMatrix>(a[kMatrix], i);
            A = m.right;
            B = m.up;
            const TvVec3 d = TvVec3Scale(TvVec3Sub(m.right, m.up), 0.5f);
            const TvVec3 s = TvVec3Scale(TvVec3Add(m.right, m.up), 0.5f);
            corner[0] = TvVec3Add(m.pos, d);
            corner[1] = TvVec3Sub(m.pos, s);
            corner[2] = TvVec3Sub(m.pos, d);
            corner[3] = TvVec3Add(m.pos, s);
        } else {
            const TvVec3& P = At<TvVec3>(a[kPosition], i);
            TvVec2 size = r->size;
            if (r->flags & tvPARTICLESIZE) size = At<TvVec2>(a[kSize], i);
            if (r->flags & tvPARTICLEROTATE) {
                const float t = At<float>(a[kAngle], i), c = std::cos(t), s = std::sin(t);
                A = TvVec3Sub(TvVec3Scale(R0, c), TvVec3Scale(U0, s));
                B = TvVec3Add(TvVec3Scale(R0, s), TvVec3Scale(U0, c));
            }
            // Example: size (2,4) with the unit axes and P at 0 gives the corners (−1,−2), (1,−2),
            // (1,2) and (−1,2).
            const TvVec3 x = TvVec3Scale(A, size.x / 2), y = TvVec3Scale(B, size.y / 2);
            corner[0] = TvVec3Sub(TvVec3Sub(P, x), y);
            corner[1] = TvVec3Sub(TvVec3Add(P, x), y);
            corner[2] = TvVec3Add(TvVec3Add(P, x), y);
            corner[3] = TvVec3Add(TvVec3Sub(P, x), y);
        }
        // The pivot moves all four corners along the particle's own axes, after any rotation.
        if (r->flags & tvPARTICLEPIVOT) {
            const TvVec3 shift = TvVec3Add(TvVec3Scale(A, r->pivot.x), TvVec3Scale(B, r->pivot.y));
            for (TvVec3& c : corner)
                c = TvVec3Add(c, shift);
        }
        float uv[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        if (r->flags & (tvPARTICLE2DTEX | tvPARTICLECONST2DTEX)) {
            const float* t =
                (r->flags & tvPARTICLE2DTEX) ? &At<float>(a[kTexRect], i) : r->texCoords;
            // Expands a four-float rectangle to the corners: corner 0 gets (t0,t3), corner 1
            // (t2,t3), corner 2 (t2,t1) and corner 3 (t0,t1). Without texture attributes, every
            // corner keeps (0,0).
            const float rect[8] = {t[0], t[3], t[2], t[3], t[2], t[1], t[0], t[1]};
            std::memcpy(uv, rect, sizeof uv);
        } else if (r->flags & (tvPARTICLEVTX2DTEX | tvPARTICLECONSTVTX2DTEX)) {
            std::memcpy(
                uv, (r->flags & tvPARTICLEVTX2DTEX) ? &At<float>(a[kCornerTex], i) : r->texCoords,
                sizeof uv);
        }
        for (int k = 0; k < 4; ++k) {
            TvUInt8* v = out + (size_t(i) * 4 + size_t(k)) * layout.stride;
            std::memcpy(v, &corner[k], 12);
            if (layout.normalAt) std::memcpy(v + layout.normalAt, &At<TvVec3>(a[kNormal], i), 12);
            if (layout.colorAt) {
                // Later sources override earlier ones: the record colour, then the particle
                // colour, then the particle's corner colours, then the constant corner colours.
                TvRGBA c = r->color;
                if (r->flags & tvPARTICLECOLOR) c = At<TvRGBA>(a[kColor], i);
                if (r->flags & tvPARTICLEVTXCOLOR) c = (&At<TvRGBA>(a[kCornerColors], i))[k];
                if (r->flags & tvPARTICLECONSTVTXCOLOR) c = r->cornerColors[k];
                const D3DCOLOR d = ToD3DColor(c);
                std::memcpy(v + layout.colorAt, &d, 4);
            }
            if (layout.texAt) std::memcpy(v + layout.texAt, uv + 2 * k, 8);
        }
    }
    TvD3D9DynamicVertexUnlock(buffer);
    // Cleared after every update, because every live particle is rewritten whether or not its
    // attributes changed.
    r->changedTypes = 0;

    // Draw.
    TvAtomicLighting(atomic);
    TvD3D9SetWorldMatrix(nullptr);
    const bool lighting = GetRenderState(D3DRS_LIGHTING) != 0;
    const DWORD shade = GetRenderState(D3DRS_SHADEMODE);
    SetRenderState(D3DRS_NORMALIZENORMALS, FALSE);
    // Unlit, non-prelit particles take the record colour through the texture factor, which is set
    // below. Otherwise the diffuse colour is used.
    const DWORD arg = (lighting || prelit) ? D3DTA_DIFFUSE : D3DTA_TFACTOR;
    const DWORD op = (material && material->texture) ? D3DTOP_MODULATE : D3DTOP_SELECTARG2;
    SetStageCombiner(0, op, D3DTA_TEXTURE, arg);
    // With one colour per particle, all four corners match, so flat shading gives the same result.
    if (!lighting && prelit && !(r->flags & (tvPARTICLEVTXCOLOR | tvPARTICLECONSTVTXCOLOR)))
        SetRenderState(D3DRS_SHADEMODE, D3DSHADE_FLAT);
    if (!lighting && !prelit) {
        SetRenderState(D3DRS_TEXTUREFACTOR, ToD3DColor(r->color));
        SetRenderState(D3DRS_SHADEMODE, D3DSHADE_FLAT);
    }
    SetRenderState(D3DRS_CLIPPING, TRUE);
    TvD3D9SetPixelShader(nullptr);
    SetVertexShader(nullptr);
    SetFvf(D3DFVF_XYZ | (normals ? D3DFVF_NORMAL : 0) | (prelit ? D3DFVF_DIFFUSE : 0) |
           (textured ? D3DFVF_TEX1 : 0));
    SetTexture(0, material ? material->texture : nullptr);
    TvUInt32 savedSrc = 0, savedDest = 0;
    // The blend states are saved only when they are overridden, and the same condition restores
    // them after the draw.
    if (r->vertexAlpha) {
        savedSrc = GetRenderState(D3DRS_SRCBLEND);
        savedDest = GetRenderState(D3DRS_DESTBLEND);
        SetRenderState(D3DRS_SRCBLEND, r->srcBlend);
        SetRenderState(D3DRS_DESTBLEND, r->destBlend);
        SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
    } else {
        SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
    }
    if (lighting && material)
        SetSurfaceProperties(&material->surfaceProps, &material->color, g->flags);
    SetStream(0, buffer, 0, layout.stride);
    // Draws in batches of at most 65 532 vertices, each from its own base vertex and reusing
    // indices from 0. Example: 20 000 particles are 80 000 vertices, drawn as 65 532 (32 766
    // triangles), then 14 468. If the buffer cannot be built, the written vertices are not drawn.
    if (EnsureQuads(live)) {
        SetIndices(shared.quads);
        TvUInt32 remaining = TvUInt32(live) * 4, base = first;
        while (remaining > 0) {
            const TvUInt32 vertices = std::min<TvUInt32>(remaining, 65532);
            TvD3D9FlushRenderStates();
            Device()->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, INT(base), 0, vertices, 0,
                                           vertices / 2);
            remaining -= vertices;
            base += vertices;
        }
    }
    SetRenderState(D3DRS_SHADEMODE, shade);
    if (r->vertexAlpha) {
        SetRenderState(D3DRS_SRCBLEND, savedSrc);
        SetRenderState(D3DRS_DESTBLEND, savedDest);
    }
    TvD3D9FlushRenderStates();
    return atomic;
}

} // namespace

TvBool TvParticlesPluginAttach(void) {
    // The atomic slot holds only the record pointer. The record itself is allocated by
    // TvParticlesCreate.
    engineOffset = TvEngineRegisterPlugin(4, tvID_PARTICLES, EngineStart, EngineStop);
    atomicOffset = TvAtomicRegisterPlugin(sizeof(TvParticles*), tvID_PARTICLES, AtomicConstruct,
                                          AtomicDestruct, nullptr);
    return engineOffset >= 0 && atomicOffset >= 0;
}

TvParticles* TvParticlesGet(const TvAtomic* atomic) {
    return atomicOffset >= 0 && atomic ? RecordOf(atomic) : nullptr;
}

// The record is attached to the atomic before Layout, so on a Layout failure, destroying the
// atomic frees the record through AtomicDestruct.
TvAtomic* TvParticlesCreate(TvInt32 maxParticles, TvUInt32 flags, TvInt32 pointSprites) {
    if (atomicOffset < 0 || maxParticles <= 0) {
        TvErrorRaise(0, tvERRBADVALUE);
        return nullptr;
    }
    TvAtomic* atomic = TvAtomicCreate();
    if (!atomic) return nullptr;
    auto* r = static_cast<TvParticles*>(TvCalloc(1, sizeof(TvParticles), kHint));
    if (!r) {
        TvErrorRaise(0, tvERROUTOFMEMORY);
        TvAtomicDestroy(atomic);
        return nullptr;
    }
    RecordOf(atomic) = r;
    r->previousRender = atomic->renderCallBack;
    atomic->renderCallBack = Render;
    r->maxParticles = maxParticles;
    r->flags = NormaliseFlags(flags);
    r->pointSprites = pointSprites;
    // −1 marks every attribute as changed for the first update.
    r->changedTypes = -1;
    if (!Layout(r)) {
        TvErrorRaise(0, tvERROUTOFMEMORY);
        TvAtomicDestroy(atomic);
        return nullptr;
    }
    // Geometry: empty, a unit sphere, one material. Point sprites are not
    // drawn on this device (its largest point is one pixel), so always quads.
    TvUInt32 format = tvFORMATPOSITIONS;
    if (r->flags & tvPARTICLENORMAL)
        format |= tvFORMATNORMALS | tvFORMATLIGHTING | tvFORMATMODULATE;
    if (r->flags & (tvPARTICLECOLOR | tvPARTICLEVTXCOLOR | tvPARTICLECONSTVTXCOLOR))
        format |= tvFORMATPRELIT;
    // Set unconditionally. Render sets or clears it at each draw according to material 0's
    // texture.
    format |= tvFORMATTEXCOORDS1;
    TvGeometry* g = TvGeometryCreate(0, 0, format);
    TvMaterial* m = TvMaterialCreate();
    if (!g || !m || TvMaterialListAppend(&g->matList, m) < 0) {
        if (g) TvGeometryDestroy(g);
        if (m) TvMaterialDestroy(m);
        TvAtomicDestroy(atomic);
        return nullptr;
    }
    m->surfaceProps = {0.3f, 1.0f, 1.0f};
    g->morphTargets[0].boundingSphere = {{0, 0, 0}, 1.0f};
    TvGeometryUnlock(g);
    TvAtomicSetGeometry(atomic, g, 0);
    TvGeometryDestroy(g);
    TvMaterialDestroy(m);
    EnsureQuads(maxParticles); // a failure here is retried at the next draw
    r->size = {1, 1};
    r->color = {0, 0, 0, 255};
    for (TvRGBA& c : r->cornerColors)
        c = {0, 0, 0, 255};
    const float tex[8] = {0, 0, 0, 1, 1, 1, 1, 0};
    std::memcpy(r->texCoords, tex, sizeof tex);
    TvMatrixSetIdentity(&r->matrix);
    // Captures the device's current blend setup as the defaults. Without a device they stay zero
    // from the calloc.
    if (Device()) {
        r->srcBlend = GetRenderState(D3DRS_SRCBLEND);
        r->destBlend = GetRenderState(D3DRS_DESTBLEND);
        r->vertexAlpha = GetRenderState(D3DRS_ALPHABLENDENABLE) ? 1 : 0;
    }
    return atomic;
}

TvBool TvParticlesDestroy(TvAtomic* atomic) {
    return TvAtomicDestroy(atomic);
}

// Hands out the array of exactly one attribute bit, or returns 0 if that attribute was not
// allocated. Interleaved arrays report the shared record stride. Only write locks are recorded,
// with the lock flags ORed into the same mask.
TvBool TvParticlesLock(TvAtomic* atomic, TvParticleArray* out, TvUInt32 attribute,
                       TvUInt32 lockFlags) {
    out->data = nullptr;
    out->stride = 0;
    TvParticles* r = TvParticlesGet(atomic);
    if (!r) return 0;
    for (int a = 0; a < 9; ++a) {
        if (kBits[a] != attribute || !r->arrays[a].data) continue;
        *out = r->arrays[a];
        if (r->interleavedStride) out->stride = r->interleavedStride;
        if (lockFlags & tvPARTICLELOCKWRITE) r->lockedTypes |= TvInt32(attribute | lockFlags);
        return 1;
    }
    return 0;
}

// Moves the write-locked attributes into changedTypes and clears the lock mask.
void TvParticlesUnlock(TvAtomic* atomic) {
    if (TvParticles* r = TvParticlesGet(atomic)) {
        r->changedTypes |= r->lockedTypes;
        r->lockedTypes = 0;
    }
}
