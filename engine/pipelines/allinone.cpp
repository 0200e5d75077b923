// The atomic and world-sector all-in-one nodes: instancing of geometry and
// sectors into device buffers, fixed-function lighting, the draw of every
// mesh, the device-light extension of lights and the module's attachment.
//
//   TvAtomicAllInOneNode -> instance slot -> TvInstanceDataCreate / reinstance
//                        -> lighting callback -> world matrix -> render callback
//   TvSectorAllInOneNode -> the same with identity and no reinstance
#include "engine/core/camera.h"
#include "engine/core/frame.h"
#include "engine/d3d9/d3d9device.h"
#include "engine/pipelines/pipelines_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

using namespace tvpipe;

namespace {

// ---- Pipeline extension (0x50f) on geometries and sectors ---------------------------
TvInt32 geometryExtOffset = -1, sectorExtOffset = -1, lightExtOffset = -1;
// Each extension offset stays -1 until its registration succeeds. The flag accessors below check
// for a negative offset and then act as if no flags were set. moduleOffset is only tested, in
// RegisterPipelineExtensions, to decide whether attachment succeeded.
TvInt32 moduleOffset = -1;

// Per-light extension data. It holds the device light slot the light occupies and three
// attenuation coefficients, which SetLight divides by the light's radius and radius squared.
struct LightExt {
    TvInt32 index; // -1: none yet
    TvReal constant, linear, quadratic;
};

// The const_cast is needed because SetLight assigns the slot index lazily, even when it only has a
// const light. lightExtOffset must already be registered.
LightExt* LightData(const TvLight* light) {
    return TvPluginData<LightExt>(const_cast<TvLight*>(light), lightExtOffset);
}

// ---- Device light indices -----------------------------------------------------------
struct LightIndices {
    // next is the first index never yet handed out, and freed holds returned indices. previous
    // lists the slots enabled on the device by the last EnableLights; current lists the slots set
    // during the pass in progress.
    TvInt32 next = 0;
    std::vector<TvInt32> freed;
    std::vector<TvInt32> previous, current;
} lights;

// The most recently freed index is reused first; otherwise the range grows. Example: next=3,
// freed={1} returns 1 and leaves next at 3.
TvInt32 TakeLightIndex() {
    if (!lights.freed.empty()) {
        const TvInt32 i = lights.freed.back();
        lights.freed.pop_back();
        return i;
    }
    return lights.next++;
}

// Once every index handed out has come back (freed.size() == next), the pool collapses and
// numbering restarts at 0. Example: next=2, freed={0}, then giving back 1 makes the size 2, so
// freed is cleared and next becomes 0.
void GiveLightIndex(TvInt32 index) {
    lights.freed.push_back(index);
    if (TvInt32(lights.freed.size()) == lights.next) {
        lights.freed.clear();
        lights.next = 0;
    }
}

// A new light has no device slot. Its attenuation defaults to constant 1, linear 0 and quadratic
// 5.
void* LightConstruct(void* object, TvInt32 offset, TvInt32) {
    *TvPluginData<LightExt>(object, offset) = LightExt{-1, 1.0f, 0.0f, 5.0f};
    return object;
}
// Disables the light's slot on the device, if a device exists. It then removes the slot from
// previous, so EnableLights never touches a slot that may be reissued, and returns the index to
// the pool. Resetting index to -1 makes a second call do nothing.
void* LightDestruct(void* object, TvInt32 offset, TvInt32) {
    LightExt* ext = TvPluginData<LightExt>(object, offset);
    if (ext->index >= 0) {
        if (Device()) TvD3D9EnableLight(TvUInt32(ext->index), 0);
        lights.previous.erase(
            std::remove(lights.previous.begin(), lights.previous.end(), ext->index),
            lights.previous.end());
        GiveLightIndex(ext->index);
    }
    ext->index = -1;
    return object;
}

// Sets one light on the device and records its index for this pass.
bool SetLight(const TvLight* light) {
    const TvInt32 type = TvLightGetType(light);
    const bool local = type >= tvLIGHTPOSITIONINGSTART;
    // A local light with zero radius is skipped. This also keeps the radius divisions below away
    // from zero.
    if (local && light->radius == 0) return false;
    LightExt* ext = LightData(light);
    // The slot is taken on first use and kept until the light is destructed.
    if (ext->index < 0) ext->index = TakeLightIndex();
    TvFrame* frame = TvLightGetFrame(light);
    // A light without a frame keeps the zero position from the value-initialised D3DLIGHT9 and
    // points along +z.
    const TvMatrix* m = frame ? TvFrameGetWorldMatrix(frame) : nullptr;
    D3DLIGHT9 l{};
    l.Diffuse = {light->color.red, light->color.green, light->color.blue, light->color.alpha};
    if (m) {
        l.Direction = {m->at.x, m->at.y, m->at.z};
        l.Position = {m->pos.x, m->pos.y, m->pos.z};
    } else {
        l.Direction = {0, 0, 1};
    }
    if (!local) {
        l.Type = D3DLIGHT_DIRECTIONAL;
    } else {
        l.Type = type == tvLIGHTPOINT ? D3DLIGHT_POINT : D3DLIGHT_SPOT;
        l.Range = light->radius;
        l.Attenuation0 = ext->constant;
        // The coefficients are scaled so that distance is measured in units of the radius.
        // Example: radius 10 with the defaults gives Attenuation2 = 0.05, so at distance 10 the
        // factor is 1/(1+0+5) = 1/6.
        l.Attenuation1 = ext->linear / light->radius;
        l.Attenuation2 = ext->quadratic / (light->radius * light->radius);
        if (type != tvLIGHTPOINT) {
            // The negated minusCosAngle is the cosine of the half-angle, and doubling its
            // arccosine gives the full cone. Example: minusCosAngle = -0.7071 gives acos(0.7071) =
            // π/4, so phi = π/2.
            const float phi = 2.0f * TvArcCos(-light->minusCosAngle);
            l.Phi = phi;
            // A tvLIGHTSPOT uses an inner cone equal to the outer one, which gives a hard edge. At
            // a full π cone it is nudged below phi. Other spot types use Theta 0, so light falls
            // off across the whole cone.
            l.Theta = type == tvLIGHTSPOT ? (phi >= 3.14159265f ? phi - 0.001f : phi) : 0.0f;
            l.Falloff = 1.0f;
        }
    }
    TvD3D9SetLight(TvUInt32(ext->index), &l);
    // Recording the slot in current lets EnableLights enable it and disable stale slots
    // afterwards.
    lights.current.push_back(ext->index);
    return true;
}

// With no lights, lighting is switched off and the pending list is dropped, while previous is
// kept. Otherwise current is truncated to MaxActiveLights (8 when the caps report none), so the
// lights set last are the ones dropped. Slots enabled last time but absent now are disabled, the
// current slots are enabled, and the two lists are swapped so current becomes previous.
void EnableLights(bool any) {
    if (!any) {
        SetRenderState(D3DRS_LIGHTING, FALSE);
        lights.current.clear();
        return;
    }
    const size_t limit = Caps().MaxActiveLights > 0 ? size_t(Caps().MaxActiveLights) : 8;
    if (lights.current.size() > limit) lights.current.resize(limit);
    for (TvInt32 i : lights.previous)
        if (std::find(lights.current.begin(), lights.current.end(), i) == lights.current.end())
            TvD3D9EnableLight(TvUInt32(i), 0);
    for (TvInt32 i : lights.current)
        TvD3D9EnableLight(TvUInt32(i), 1);
    std::swap(lights.previous, lights.current);
    lights.current.clear();
    SetRenderState(D3DRS_LIGHTING, TRUE);
}

// The global pass shared by atomics (bit 0x1) and sectors (0x2).
bool GlobalLights(TvWorld* world, TvUInt8 bit, bool normals, bool* anyGlobal) {
    TvRGBAReal* ambient = AmbientSum();
    *ambient = TvRGBAReal{0, 0, 0, 1};
    bool applied = false;
    *anyGlobal = false;
    for (TvLink* l = TvLinkListFirst(&world->globalLights);
         l != TvLinkListTerminator(&world->globalLights); l = l->next) {
        const TvLight* light = TV_LINK_RECORD(l, TvLight, inWorld);
        // The bit is tvLIGHTLIGHTATOMICS or tvLIGHTLIGHTWORLD, tested against the light's object
        // header flags.
        if (!(light->object.header.flags & bit)) continue;
        if (TvLightGetType(light) == tvLIGHTAMBIENT) {
            ambient->red += light->color.red;
            ambient->green += light->color.green;
            ambient->blue += light->color.blue;
            applied = *anyGlobal = true;
        } else if (TvLightGetType(light) == tvLIGHTDIRECTIONAL && normals) {
            if (SetLight(light)) applied = *anyGlobal = true;
        }
    }
    return applied;
}

// ---- Reset list -----------------------------------------------------------------------
std::vector<TvGeometry*> resetList;

TvD3D9ResetCallback previousRestore = nullptr;
// This is chained onto the device's after-reset callback, and the earlier callback runs first.
// Every listed geometry is then marked as fully locked, so its next render reinstances it. Cached
// device state is forgotten, and previous is emptied because a reset device no longer has those
// lights enabled.
void DeviceRestored() {
    if (previousRestore) previousRestore();
    ResetListMarkAll();
    TvPipelinesForgetDeviceState();
    lights.previous.clear();
}

} // namespace

namespace tvpipe {

void ResetListAdd(TvGeometry* g) {
    // A linear search keeps the list free of duplicates.
    if (std::find(resetList.begin(), resetList.end(), g) == resetList.end()) resetList.push_back(g);
}
void ResetListRemove(TvGeometry* g) {
    // Removes every occurrence of g.
    resetList.erase(std::remove(resetList.begin(), resetList.end(), g), resetList.end());
}
void ResetListClear() {
    resetList.clear();
}
void ResetListMarkAll() {
    // A nonzero lock state makes TvAtomicAllInOneNode reinstance the geometry. TvAtomicInstance
    // then rewrites whichever attribute bits the state carries.
    for (TvGeometry* g : resetList)
        g->lockedSinceLastInst = tvGEOMETRYLOCKALL;
}

void LightIndicesReset() {
    // Returns the counter, the free list and both pass lists to empty.
    lights = LightIndices{};
}

TvUInt32 GeometryPipelineFlags(const TvGeometry* geometry) {
    // Both getters return 0 while the matching extension is unregistered.
    return geometryExtOffset >= 0 ? *TvPluginData<TvUInt32>(geometry, geometryExtOffset) : 0;
}
TvUInt32 SectorPipelineFlags(const TvWorldSector* sector) {
    return sectorExtOffset >= 0 ? *TvPluginData<TvUInt32>(sector, sectorExtOffset) : 0;
}

} // namespace tvpipe

void TvGeometrySetPipelineFlags(TvGeometry* geometry, TvUInt32 flags) {
    // Both setters do nothing while the matching extension is unregistered.
    if (geometryExtOffset >= 0) *TvPluginData<TvUInt32>(geometry, geometryExtOffset) = flags;
}
void TvWorldSectorSetPipelineFlags(TvWorldSector* sector, TvUInt32 flags) {
    if (sectorExtOffset >= 0) *TvPluginData<TvUInt32>(sector, sectorExtOffset) = flags;
}
TvUInt32 TvGeometryGetPipelineFlags(const TvGeometry* geometry) {
    return GeometryPipelineFlags(geometry);
}
TvUInt32 TvWorldSectorGetPipelineFlags(const TvWorldSector* sector) {
    return SectorPipelineFlags(sector);
}

// ---- Lighting callbacks ----------------------------------------------------------------

void TvAtomicLighting(void* object) {
    // Lighting is switched off when the geometry lacks the lighting format flag or there is no
    // current world. Otherwise the global lights are applied first. With normals, the local lights
    // tied to each sector the atomic touches are applied next.
    auto* atomic = static_cast<TvAtomic*>(object);
    const TvGeometry* geometry = atomic->geometry;
    TvWorld* world = TvEngineInstance->currentWorld;
    if (!(geometry->flags & tvFORMATLIGHTING) || !world) {
        EnableLights(false);
        return;
    }
    const bool normals = (geometry->flags & tvFORMATNORMALS) != 0;
    bool anyGlobal = false;
    bool applied = GlobalLights(world, tvLIGHTLIGHTATOMICS, normals, &anyGlobal);
    if (normals) {
        // The increment gives a fresh stamp. An atomic spanning several sectors can meet the same
        // light more than once, and the stamp makes each light count only once per call.
        const TvUInt16 pass = ++TvEngineInstance->lightFrame;
        const TvSphere* sphere = TvAtomicGetWorldBoundingSphere(atomic);
        for (TvLink* t = TvLinkListFirst(&atomic->ties); t != TvLinkListTerminator(&atomic->ties);
             t = t->next) {
            const TvSectorTie* tie = TV_LINK_RECORD(t, TvSectorTie, inObject);
            TvLinkList* lightTies = &tie->sector->lightTies;
            for (TvLink* lt = TvLinkListFirst(lightTies); lt != TvLinkListTerminator(lightTies);
                 lt = lt->next) {
                auto* light =
                    static_cast<TvLight*>(TV_LINK_RECORD(lt, TvSectorTie, inSector)->object);
                if (!(light->object.header.flags & tvLIGHTLIGHTATOMICS) ||
                    light->lightFrame == pass)
                    continue;
                light->lightFrame = pass;
                TvFrame* frame = TvLightGetFrame(light);
                if (!frame) continue;
                const TvVec3 d = TvVec3Sub(TvFrameGetWorldMatrix(frame)->pos, sphere->center);
                // The light's sphere of influence must overlap the atomic's bounding sphere.
                // Example: light radius 5, bounding radius 2 and centre distance 6 give 7 > 6, so
                // the light is set.
                if (light->radius + sphere->radius > TvVec3Length(&d) && SetLight(light))
                    applied = true;
            }
        }
    }
    // Ambient is zeroed only when no global light applied. Otherwise the render state is left as
    // it is here.
    if (!anyGlobal) SetRenderState(D3DRS_AMBIENT, 0);
    EnableLights(applied);
}

void TvSectorLighting(void* object) {
    // The current world's flags are used, not the sector's. Lights tied to the sector are applied
    // without a distance test or frame stamp, and without regard to normals. Only the global
    // directional lights depend on tvFORMATNORMALS.
    auto* sector = static_cast<TvWorldSector*>(object);
    TvWorld* world = TvEngineInstance->currentWorld;
    if (!world || !(world->flags & tvFORMATLIGHTING)) {
        EnableLights(false);
        return;
    }
    bool anyGlobal = false;
    bool applied =
        GlobalLights(world, tvLIGHTLIGHTWORLD, (world->flags & tvFORMATNORMALS) != 0, &anyGlobal);
    for (TvLink* lt = TvLinkListFirst(&sector->lightTies);
         lt != TvLinkListTerminator(&sector->lightTies); lt = lt->next) {
        auto* light = static_cast<TvLight*>(TV_LINK_RECORD(lt, TvSectorTie, inSector)->object);
        if ((light->object.header.flags & tvLIGHTLIGHTWORLD) && SetLight(light)) applied = true;
    }
    if (!anyGlobal) SetRenderState(D3DRS_AMBIENT, 0);
    EnableLights(applied);
}

// ---- Instance callbacks ------------------------------------------------------------------

namespace {

struct Layout {
    BYTE normalType;
    bool tangents;
    TvInt32 sets;
};

// Appends an element to stream s at its current stride.
void AddElement(TvInstanceData* data, WORD stream, BYTE type, BYTE usage, BYTE index, TvUInt32 size,
                TvUInt16 attribute) {
    TvInstanceStream& s = data->streams[stream];
    data->elements[data->numElements++] =
        D3DVERTEXELEMENT9{stream, WORD(s.stride), type, D3DDECLMETHOD_DEFAULT, usage, index};
    s.stride += size;
    s.attributes |= attribute;
}

// A linear search that returns the first element matching both usage and usage index, or null.
const D3DVERTEXELEMENT9* FindElement(const TvInstanceData* data, BYTE usage, BYTE index) {
    for (TvInt32 i = 0; i < data->numElements; ++i)
        if (data->elements[i].Usage == usage && data->elements[i].UsageIndex == index)
            return &data->elements[i];
    return nullptr;
}

// A null base means that stream was not locked.
struct Locked {
    TvUInt8* base[2] = {nullptr, nullptr};
};

// Only a stream that has a buffer and holds at least one changed attribute is locked. The lock
// covers numVertices * stride bytes starting at the stream's offset.
bool LockStreams(TvInstanceData* data, TvUInt16 changed, Locked* locked) {
    for (int s = 0; s < 2; ++s) {
        TvInstanceStream& st = data->streams[s];
        if (!st.buffer || !(st.attributes & changed)) continue;
        void* p = nullptr;
        if (FAILED(
                st.buffer->Lock(st.offset, data->numVertices * st.stride, &p, D3DLOCK_NOSYSLOCK)))
            return false;
        locked->base[s] = static_cast<TvUInt8*>(p);
    }
    return true;
}

void UnlockStreams(TvInstanceData* data, Locked* locked) {
    // Only streams that LockStreams actually locked are unlocked.
    for (int s = 0; s < 2; ++s)
        if (locked->base[s]) data->streams[s].buffer->Unlock();
}

// Writes every attribute in `changed` whose element exists.
struct Sources {
    // positions2 and normals2 are set only when blending. When normals is null, packedNormals
    // supplies the normals instead. texCoords holds one array per set, and sets says how many of
    // them to write.
    const TvVec3* positions;
    const TvVec3* positions2; // blend target or null
    const TvVec3* normals;
    const TvVec3* normals2;
    const TvVertexNormal* packedNormals;
    float blend;
    const TvRGBA* colors;
    const TvVec2* const* texCoords;
    TvInt32 sets;
};

void WriteAttributes(TvInstanceData* data, const Locked& locked, const Sources& src,
                     TvUInt16 changed) {
    const TvUInt32 n = data->numVertices;
    // This yields null when the element is absent or its stream was not locked, and those
    // attributes are then skipped.
    auto target = [&](const D3DVERTEXELEMENT9* e) -> TvUInt8* {
        return e && locked.base[e->Stream] ? locked.base[e->Stream] + e->Offset : nullptr;
    };
    const TvUInt32 stride[2] = {data->streams[0].stride, data->streams[1].stride};
    if (changed & tvINSTANCEPOSITIONS) {
        const D3DVERTEXELEMENT9* e = FindElement(data, D3DDECLUSAGE_POSITION, 0);
        if (TvUInt8* out = target(e)) {
            for (TvUInt32 i = 0; i < n; ++i) {
                TvVec3 p = src.positions[i];
                // A linear blend between the two targets. Example: blend 0.25, p=(0,0,0) and
                // p2=(4,0,0) give (1,0,0).
                if (src.positions2)
                    p = TvVec3Add(TvVec3Scale(p, 1 - src.blend),
                                  TvVec3Scale(src.positions2[i], src.blend));
                WriteFloat3(out + i * stride[e->Stream], p);
            }
        }
    }
    if (changed & tvINSTANCENORMALS) {
        const D3DVERTEXELEMENT9* e = FindElement(data, D3DDECLUSAGE_NORMAL, 0);
        if (TvUInt8* out = target(e)) {
            for (TvUInt32 i = 0; i < n; ++i) {
                TvVec3 v;
                if (src.normals) {
                    v = src.normals[i];
                    if (src.normals2)
                        v = TvVec3Add(TvVec3Scale(v, 1 - src.blend),
                                      TvVec3Scale(src.normals2[i], src.blend));
                } else {
                    const TvVertexNormal& p = src.packedNormals[i];
                    // Packed components are divided by 128. For example, 127 becomes about 0.992.
                    v = {p.x / 128.0f, p.y / 128.0f, p.z / 128.0f};
                }
                WriteNormal(out + i * stride[e->Stream], v, e->Type);
            }
        }
    }
    if (changed & tvINSTANCECOLORS) {
        const D3DVERTEXELEMENT9* e = FindElement(data, D3DDECLUSAGE_COLOR, 0);
        if (TvUInt8* out = target(e)) {
            for (TvUInt32 i = 0; i < n; ++i) {
                const D3DCOLOR c = ToD3DColor(src.colors[i]);
                std::memcpy(out + i * stride[e->Stream], &c, 4);
            }
        }
        // The per-mesh translucent flags are recomputed whenever colours change, even when no
        // colour element exists (then they are all 0). A mesh is translucent if any vertex in its
        // range has alpha below 255, and the index is bounded by n. TvInstanceRender uses the flag
        // to turn on alpha blending.
        for (TvUInt32 k = 0; k < data->numMeshes; ++k) {
            TvInstanceMesh& m = data->meshes[k];
            m.translucent = 0;
            if (!e) continue;
            for (TvUInt32 i = m.minVertex; i < m.minVertex + m.numVertices && i < n; ++i)
                if (src.colors[i].alpha < 255) m.translucent = 1;
        }
    }
    for (TvInt32 k = 0; k < src.sets; ++k) {
        // Each set has its own bit, shifted from tvINSTANCETEXCOORDS. Every vertex gets 8 bytes,
        // which is two floats.
        if (!(changed & (tvINSTANCETEXCOORDS << k))) continue;
        const D3DVERTEXELEMENT9* e = FindElement(data, D3DDECLUSAGE_TEXCOORD, BYTE(k));
        if (TvUInt8* out = target(e))
            for (TvUInt32 i = 0; i < n; ++i)
                std::memcpy(out + i * stride[e->Stream], &src.texCoords[k][i], 8);
    }
    // Tangents carry no attribute bit of their own. They are rebuilt only when positions or
    // normals changed and a texture set exists, and the last set is used. Their stream must be
    // locked through another attribute it holds.
    if (const D3DVERTEXELEMENT9* e = FindElement(data, D3DDECLUSAGE_TANGENT, 0)) {
        TvUInt8* out = target(e);
        if (out && src.sets > 0 && (changed & (tvINSTANCEPOSITIONS | tvINSTANCENORMALS)))
            ComputeTangents(data, src.positions, src.normals, src.packedNormals,
                            src.texCoords[src.sets - 1], out, stride[e->Stream], e->Type);
    }
}

// Every bit is set, so LockStreams locks each stream that holds any attribute at all.
TvUInt16 AllAttributes() {
    return 0xffff;
}

} // namespace

// On a first instance, every element goes into stream 0, chosen from the world's flags and which
// sector arrays exist. The declaration and stream are then created, and each mesh's baseVertex is
// set. Every call, first or not, rewrites all attributes.
TvBool TvSectorInstance(void* object, TvInstanceData* data, TvBool reinstance) {
    auto* sector = static_cast<TvWorldSector*>(object);
    const TvWorld* world = TvWorldFromSector(sector);
    const TvUInt32 flags = world ? world->flags : 0;
    if (!reinstance) {
        const BYTE normalType = HasDec3n() ? D3DDECLTYPE_DEC3N : D3DDECLTYPE_FLOAT3;
        AddElement(data, 0, D3DDECLTYPE_FLOAT3, D3DDECLUSAGE_POSITION, 0, 12, tvINSTANCEPOSITIONS);
        if ((flags & tvFORMATNORMALS) && sector->normals)
            AddElement(data, 0, normalType, D3DDECLUSAGE_NORMAL, 0,
                       normalType == D3DDECLTYPE_DEC3N ? 4 : 12, tvINSTANCENORMALS);
        if ((flags & tvFORMATPRELIT) && sector->preLitLum)
            AddElement(data, 0, D3DDECLTYPE_D3DCOLOR, D3DDECLUSAGE_COLOR, 0, 4, tvINSTANCECOLORS);
        // The count stops at the first missing texture array, so it never covers a null set.
        TvInt32 sets = (flags & tvFORMATTEXCOORDS2) ? 2 : (flags & tvFORMATTEXCOORDS1) ? 1 : 0;
        for (TvInt32 k = 0; k < sets; ++k) {
            if (!sector->texCoords[k]) {
                sets = k;
                break;
            }
            AddElement(data, 0, D3DDECLTYPE_FLOAT2, D3DDECLUSAGE_TEXCOORD, BYTE(k), 8,
                       TvUInt16(tvINSTANCETEXCOORDS << k));
        }
        // Tangents need both normals and at least one texture set.
        if ((SectorPipelineFlags(sector) & tvPIPELINETANGENTS) && sector->normals && sets > 0)
            AddElement(data, 0, normalType, D3DDECLUSAGE_TANGENT, 0,
                       normalType == D3DDECLTYPE_DEC3N ? 4 : 12, 0);
        if (!CreateDeclaration(data)) return 0;
        if (!AllocateStream(data, 0, true)) return 0;
        for (TvUInt32 k = 0; k < data->numMeshes; ++k)
            data->meshes[k].baseVertex =
                data->streams[0].offset / data->streams[0].stride + data->meshes[k].minVertex;
    }
    Locked locked;
    if (!LockStreams(data, AllAttributes(), &locked)) return 0;
    Sources src{sector->vertices,  nullptr,           nullptr, nullptr, sector->normals, 0,
                sector->preLitLum, sector->texCoords, 0};
    // The set count is read back from the declaration, so only sets that have an element are
    // written.
    for (TvInt32 k = 0; k < 2; ++k)
        if (FindElement(data, D3DDECLUSAGE_TEXCOORD, BYTE(k))) src.sets = k + 1;
    WriteAttributes(data, locked, src, AllAttributes());
    UnlockStreams(data, &locked);
    return 1;
}

TvBool TvAtomicInstance(void* object, TvInstanceData* data, TvBool reinstance) {
    auto* atomic = static_cast<TvAtomic*>(object);
    TvGeometry* geometry = atomic->geometry;
    const TvUInt32 flags = geometry->flags;
    const TvInt32 sets = std::min(geometry->numTexCoordSets, tvMAXTEXCOORDSETS);
    TvUInt16 changed = AllAttributes();
    if (!reinstance) {
        // A fresh instance first releases any buffers and declaration left from a previous one and
        // clears the streams.
        for (TvInstanceStream& s : data->streams) {
            if (s.buffer) s.buffer->Release();
            s = TvInstanceStream{};
        }
        if (data->declaration) data->declaration->Release();
        data->declaration = nullptr;
        data->numElements = 0;
        const TvPipeline* pipeline = TvAtomicGetPipeline(atomic);
        const bool hwtl = (Caps().DevCaps & D3DDEVCAPS_HWTRANSFORMANDLIGHT) != 0;
        // One stream is used for static geometry (one morph target and no locks since the last
        // instance), when the device lacks hardware transform and lighting, or under the
        // one-stream pipeline. Otherwise dynamic attributes go to stream 0 and static ones to
        // stream 1.
        const bool oneStream =
            (geometry->numMorphTargets <= 1 && geometry->lockedSinceLastInst == 0) || !hwtl ||
            (pipeline && pipeline->pluginId == tvID_ONESTREAMPIPELINE);
        // The low 12 lock bits mark which attributes were locked. Morphing always makes positions
        // and normals dynamic.
        TvUInt16 dynamic = TvUInt16(geometry->lockedSinceLastInst & 0xfff);
        if (geometry->numMorphTargets > 1) dynamic |= tvINSTANCEPOSITIONS | tvINSTANCENORMALS;
        auto streamOf = [&](TvUInt16 attribute) -> WORD {
            return oneStream ? 0 : ((dynamic & attribute) ? 0 : 1);
        };
        const BYTE normalType = HasDec3n() ? D3DDECLTYPE_DEC3N : D3DDECLTYPE_FLOAT3;
        const TvUInt32 normalSize = normalType == D3DDECLTYPE_DEC3N ? 4 : 12;
        AddElement(data, streamOf(tvINSTANCEPOSITIONS), D3DDECLTYPE_FLOAT3, D3DDECLUSAGE_POSITION,
                   0, 12, tvINSTANCEPOSITIONS);
        if ((flags & tvFORMATNORMALS) && geometry->morphTargets[0].normals)
            AddElement(data, streamOf(tvINSTANCENORMALS), normalType, D3DDECLUSAGE_NORMAL, 0,
                       normalSize, tvINSTANCENORMALS);
        if ((flags & tvFORMATPRELIT) && geometry->preLitLum)
            AddElement(data, streamOf(tvINSTANCECOLORS), D3DDECLTYPE_D3DCOLOR, D3DDECLUSAGE_COLOR,
                       0, 4, tvINSTANCECOLORS);
        TvInt32 present = 0;
        for (TvInt32 k = 0; k < sets && geometry->texCoords[k]; ++k, ++present) {
            const TvUInt16 bit = TvUInt16(tvINSTANCETEXCOORDS << k);
            AddElement(data, streamOf(bit), D3DDECLTYPE_FLOAT2, D3DDECLUSAGE_TEXCOORD, BYTE(k), 8,
                       bit);
        }
        // Tangents go into the positions' stream. Since their element adds no bit, that stream is
        // locked, and the tangents rewritten, whenever positions change.
        if ((GeometryPipelineFlags(geometry) & tvPIPELINETANGENTS) && present > 0 &&
            geometry->morphTargets[0].normals)
            AddElement(data, streamOf(tvINSTANCEPOSITIONS), normalType, D3DDECLUSAGE_TANGENT, 0,
                       normalSize, 0);
        if (!CreateDeclaration(data)) return 0;
        for (int s = 0; s < 2; ++s) {
            // A stream with no elements gets no buffer.
            if (data->streams[s].stride == 0) continue;
            if (!AllocateStream(data, s, oneStream || s == 1)) return 0;
        }
        if (!oneStream) {
            // With separateBuffers set, SetBuffers passes each stream's offset to the device. The
            // geometry also joins the reset list so that a device reset reinstances it.
            data->separateBuffers = 1;
            ResetListAdd(geometry);
        }
        // With one stream, the buffer offset is folded into baseVertex. With separate buffers the
        // offset is applied at SetStream instead, so counting starts at 0.
        const TvUInt32 first = oneStream ? data->streams[0].offset / data->streams[0].stride : 0;
        for (TvUInt32 k = 0; k < data->numMeshes; ++k)
            data->meshes[k].baseVertex = first + data->meshes[k].minVertex;
    } else {
        // When all 12 lock bits are set, every attribute is rewritten; otherwise only the locked
        // ones are.
        changed = (geometry->lockedSinceLastInst & 0xfff) == 0xfff
                      ? AllAttributes()
                      : TvUInt16(geometry->lockedSinceLastInst & 0xfff);
        if (changed & (tvINSTANCEPOSITIONS | tvINSTANCENORMALS))
            changed |= tvINSTANCEPOSITIONS | tvINSTANCENORMALS; // tangents follow both
    }
    Locked locked;
    if (!LockStreams(data, changed, &locked)) return 0;
    TvInt32 start = atomic->startMorphTarget, end = atomic->endMorphTarget;
    // A morph target index out of range falls back to target 0.
    if (start >= geometry->numMorphTargets) start = 0;
    if (end >= geometry->numMorphTargets) end = 0;
    // f is the interpolation fraction. Blending happens only with several targets, distinct start
    // and end, and nonzero f. Example: position 0.5 and recipTime 2 give f = 1, which is entirely
    // the end target.
    const float f = atomic->position * atomic->recipTime;
    const bool blend = geometry->numMorphTargets > 1 && start != end && f != 0;
    const TvMorphTarget& a = geometry->morphTargets[start];
    const TvMorphTarget& b = geometry->morphTargets[end];
    Sources src{a.verts,
                blend ? b.verts : nullptr,
                a.normals,
                blend && a.normals ? b.normals : nullptr,
                nullptr,
                f,
                geometry->preLitLum,
                geometry->texCoords,
                0};
    // sets was already capped at tvMAXTEXCOORDSETS. Only sets with a declared element count.
    for (TvInt32 k = 0; k < sets; ++k)
        if (FindElement(data, D3DDECLUSAGE_TEXCOORD, BYTE(k))) src.sets = k + 1;
    WriteAttributes(data, locked, src, changed);
    UnlockStreams(data, &locked);
    return 1;
}

TvBool TvAtomicReinstance(void* object, TvInstanceData* data, TvInstanceCallBack instance) {
    auto* atomic = static_cast<TvAtomic*>(object);
    TvGeometry* geometry = atomic->geometry;
    // A geometry with at most one morph target is passed straight to the instance callback with
    // reinstance set.
    if (geometry->numMorphTargets <= 1) return instance(object, data, 1);
    // A morphing atomic whose interpolator is clean and whose geometry is unlocked needs no
    // rewrite.
    if (!(atomic->interpolationFlags & tvINTERPOLATORDIRTYINSTANCE) &&
        geometry->lockedSinceLastInst == 0)
        return 1;
    const TvUInt16 saved = geometry->lockedSinceLastInst;
    // The vertex and normal lock bits are added to the state the instance callback reads as its
    // changed set. The saved state is restored afterwards, and TvAtomicAllInOneNode clears it on
    // success.
    geometry->lockedSinceLastInst |= tvGEOMETRYLOCKVERTICES | tvGEOMETRYLOCKNORMALS;
    const TvBool ok = instance(object, data, 1);
    geometry->lockedSinceLastInst = saved;
    return ok;
}

// ---- Render callback ------------------------------------------------------------------

namespace {

void DrawMesh(const TvInstanceData* data, const TvInstanceMesh& m) {
    // A mesh with no primitives is skipped. Pending render states are flushed before every draw.
    if (m.numPrimitives == 0) return;
    TvD3D9FlushRenderStates();
    // For indexed draws, baseVertex is the base vertex index and numVertices the vertex range. For
    // plain draws, baseVertex is the start vertex.
    if (data->indexBuffer)
        Device()->DrawIndexedPrimitive(data->primType, INT(m.baseVertex), 0, m.numVertices,
                                       m.startIndex, m.numPrimitives);
    else
        Device()->DrawPrimitive(data->primType, m.baseVertex, m.numPrimitives);
}

// The stream offset is passed only with separateBuffers. Otherwise it is already part of each
// mesh's baseVertex.
void SetBuffers(const TvInstanceData* data) {
    if (data->indexBuffer) SetIndices(data->indexBuffer);
    for (UINT s = 0; s < 2; ++s)
        if (data->streams[s].buffer)
            SetStream(s, data->streams[s].buffer,
                      data->separateBuffers ? data->streams[s].offset : 0, data->streams[s].stride);
    SetDeclaration(data->declaration);
}

// A material colour of opaque white would leave modulation unchanged, so it needs no tint.
bool OpaqueWhite(const TvRGBA& c) {
    return c.red == 255 && c.green == 255 && c.blue == 255 && c.alpha == 255;
}

} // namespace

// Clipping is turned off when the atomic's bounding sphere, or the sector's tight box, lies wholly
// inside the camera. With no camera it stays on. Then one of two paths draws every mesh.
void TvInstanceRender(TvInstanceData* data, void* object, TvInt32 kind, TvUInt32 flags) {
    TvD3D9SetPixelShader(nullptr);
    const TvCamera* camera = TvEngineInstance->currentCamera;
    bool inside = false;
    if (camera) {
        if (kind == tvINSTANCEATOMIC)
            inside = TvCameraSphereInside(
                camera, TvAtomicGetWorldBoundingSphere(static_cast<TvAtomic*>(object)));
        else
            inside =
                TvCameraBoxInside(camera, &static_cast<TvWorldSector*>(object)->tightBoundingBox);
    }
    SetRenderState(D3DRS_CLIPPING, inside ? FALSE : TRUE);
    SetBuffers(data);
    // Any texture-coordinate format bit counts as textured.
    const bool textured =
        (flags & (tvFORMATTEXCOORDS1 | tvFORMATTEXCOORDS2 | tvFORMATTEXCOORDSMASK)) != 0;
    const bool lighting = GetRenderState(D3DRS_LIGHTING) != 0;
    // Dither and shade mode are restored at the end. The alpha blend, texture factor and stage
    // state changes made here are left in place. Unlike the lit path, this path also draws meshes
    // that have no material.
    if (!lighting && !(flags & tvFORMATPRELIT)) {
        // Unlit and without colours: black, keeping only texture alpha.
        const DWORD dither = GetRenderState(D3DRS_DITHERENABLE);
        const DWORD shade = GetRenderState(D3DRS_SHADEMODE);
        SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
        SetRenderState(D3DRS_TEXTUREFACTOR, 0xff000000);
        SetRenderState(D3DRS_DITHERENABLE, FALSE);
        SetRenderState(D3DRS_SHADEMODE, D3DSHADE_FLAT);
        SetStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG2);
        SetStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
        SetStageState(0, D3DTSS_COLORARG2, D3DTA_TFACTOR);
        SetStageState(0, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
        SetStageState(0, D3DTSS_ALPHAARG2, D3DTA_TFACTOR);
        SetTexture(0, nullptr);
        for (TvUInt32 i = 0; i < data->numMeshes; ++i) {
            const TvInstanceMesh& m = data->meshes[i];
            const TvTexture* texture = m.material ? m.material->texture : nullptr;
            // Only textured meshes whose texture has alpha bind the texture. Its alpha is
            // modulated with the factor's 0xff, so the texture alpha survives.
            if (textured && texture && TextureHasAlpha(texture)) {
                SetTexture(0, texture);
                SetStageState(0, D3DTSS_ALPHAOP, D3DTOP_MODULATE);
            } else {
                SetTexture(0, nullptr);
                SetStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG2);
            }
            SetVertexShader(m.vertexShader);
            DrawMesh(data, m);
        }
        SetRenderState(D3DRS_DITHERENABLE, dither);
        SetRenderState(D3DRS_SHADEMODE, shade);
        return;
    }
    // Stage setup is reissued only when the (textured, tinted) pair changes from the previous
    // mesh. Starting at -1 forces setup for the first drawn mesh. Example: textured and tinted
    // gives 3.
    int previous = -1; // (textured, tinted) of the previous mesh
    bool stage1Used = false;
    for (TvUInt32 i = 0; i < data->numMeshes; ++i) {
        const TvInstanceMesh& m = data->meshes[i];
        if (m.numPrimitives == 0 || !m.material) continue;
        const TvMaterial* material = m.material;
        // Blending is enabled per mesh when the material alpha or any vertex colour is
        // translucent.
        SetRenderState(D3DRS_ALPHABLENDENABLE,
                       (material->color.alpha != 255 || m.translucent) ? TRUE : FALSE);
        bool tinted = false;
        // Lit meshes take the material surface through SetSurfaceProperties. Unlit prelit meshes
        // are tinted through the texture factor only when tvFORMATMODULATE is set and the colour
        // is not opaque white.
        if (lighting) {
            SetSurfaceProperties(&material->surfaceProps, &material->color, flags);
        } else if ((flags & tvFORMATMODULATE) && !OpaqueWhite(material->color)) {
            SetRenderState(D3DRS_TEXTUREFACTOR, ToD3DColor(material->color));
            tinted = true;
        }
        const bool hasTexture = material->texture && textured;
        SetTexture(0, hasTexture ? material->texture : nullptr);
        const int combination = (hasTexture ? 1 : 0) | (tinted ? 2 : 0);
        if (combination != previous) {
            if (hasTexture) {
                SetStageCombiner(0, D3DTOP_MODULATE, D3DTA_TEXTURE, D3DTA_DIFFUSE);
                if (tinted) {
                    SetStageCombiner(1, D3DTOP_MODULATE, D3DTA_CURRENT, D3DTA_TFACTOR);
                    stage1Used = true;
                } else if (stage1Used) {
                    SetStageState(1, D3DTSS_COLOROP, D3DTOP_DISABLE);
                    SetStageState(1, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
                }
            } else if (tinted) {
                SetStageCombiner(0, D3DTOP_MODULATE, D3DTA_DIFFUSE, D3DTA_TFACTOR);
            } else {
                SetStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG2);
                SetStageState(0, D3DTSS_COLORARG2, D3DTA_DIFFUSE);
                SetStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG2);
                SetStageState(0, D3DTSS_ALPHAARG2, D3DTA_DIFFUSE);
            }
            previous = combination;
        }
        SetVertexShader(m.vertexShader);
        DrawMesh(data, m);
    }
    // Stage 1 is disabled once at the end if any mesh used it, so later draws see a single stage.
    if (stage1Used) {
        SetStageState(1, D3DTSS_COLOROP, D3DTOP_DISABLE);
        SetStageState(1, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
    }
}

// Draws one mesh on the shader path. It sets only the texture, the stage 0 combiner and the vertex
// shader. No lighting or blend state is touched.
void TvInstanceMeshDrawShader(TvInstanceData* data, TvInstanceMesh* mesh, TvUInt32 flags) {
    TvD3D9SetPixelShader(nullptr);
    const TvMaterial* material = mesh->material;
    const bool textured =
        material && material->texture &&
        (flags & (tvFORMATTEXCOORDS1 | tvFORMATTEXCOORDS2 | tvFORMATTEXCOORDSMASK));
    if (textured) {
        SetTexture(0, material->texture);
        SetStageCombiner(0, D3DTOP_MODULATE, D3DTA_TEXTURE, D3DTA_DIFFUSE);
    } else {
        SetTexture(0, nullptr);
        SetStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG2);
        SetStageState(0, D3DTSS_COLORARG2, D3DTA_DIFFUSE);
        SetStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG2);
        SetStageState(0, D3DTSS_ALPHAARG2, D3DTA_DIFFUSE);
    }
    SetVertexShader(mesh->vertexShader);
    DrawMesh(data, *mesh);
}

// ---- Node bodies -----------------------------------------------------------------------

namespace {

bool NeedsNormalise(const TvMatrix* m) {
    // An identity matrix, or one flagged as having unit rows, is never normalised.
    if (m->flags & (tvMATFLAG_IDENTITY | tvMATFLAG_UNITROWS)) return false;
    for (const TvVec3* v : {&m->right, &m->up, &m->at}) {
        const float s = TvVec3Dot(*v, *v);
        // Any axis whose squared length falls outside (0.9, 1.1] needs normalised normals.
        // Example: a scale of 1.2 gives 1.44, so it returns true, while 0.96 gives about 0.92, so
        // it returns false.
        if (s <= 0.9f || s > 1.1f) return true;
    }
    return false;
}

} // namespace

TvBool TvAtomicAllInOneNode(TvPipelineNode* node, const TvPipelineNodeParam* params) {
    auto* atomic = static_cast<TvAtomic*>(params->object);
    auto* callbacks = static_cast<TvAllInOneCallBacks*>(node->privateData);
    TvGeometry* geometry = atomic->geometry;
    // Empty geometry, or having no device, counts as success with nothing drawn.
    if (!geometry || geometry->numVertices == 0 || !geometry->mesh ||
        geometry->mesh->numMeshes == 0)
        return 1;
    if (!Device()) return 1;
    BeginObject();
    const bool native = (geometry->flags & tvFORMATNATIVE) != 0;
    // Native geometry and single-target geometry share one instance on the geometry. A morphing
    // atomic keeps its own instance, since its interpolated vertices are its own.
    void** slot = (native || geometry->numMorphTargets == 1) ? &geometry->instanceData
                                                             : &atomic->instanceData;
    TvInstanceData* data = TvInstanceDataFromSlot(*slot);
    if (native) {
        // Native geometry is never instanced here. It is drawn only if instance data already
        // exists.
        if (!data) return 1;
    } else if (data && data->serial == geometry->mesh->serialNum) {
        if (geometry->lockedSinceLastInst || geometry->numMorphTargets > 1) {
            if (callbacks->reinstance &&
                !callbacks->reinstance(atomic, data, callbacks->instance)) {
                TvInstanceDataDestroy(data);
                return 0;
            }
            atomic->interpolationFlags &= ~tvINTERPOLATORDIRTYINSTANCE;
            geometry->lockedSinceLastInst = 0;
        }
        // Data held in the resource arena is marked as used.
        if (data->inArena) TvResourceUse(data->entry);
    } else {
        // Missing or stale data is replaced, owned by the geometry or the atomic to match the
        // slot. The new data counts as current, so the lock state is cleared.
        if (data) TvInstanceDataDestroy(data);
        void* owner = slot == &geometry->instanceData ? static_cast<void*>(geometry) : atomic;
        data = TvInstanceDataCreate(atomic, owner, tvINSTANCEATOMIC, slot, geometry->mesh,
                                    callbacks->instance,
                                    (geometry->flags & tvFORMATINSTANCEONLY) != 0);
        if (!data) return 0;
        data->kind = tvINSTANCEATOMIC;
        geometry->lockedSinceLastInst = 0;
    }
    // An instance-only geometry stops once its data is ready.
    if (geometry->flags & tvFORMATINSTANCEONLY) return 1;
    if (callbacks->lighting) callbacks->lighting(atomic);
    TvFrame* frame = TvAtomicGetFrame(atomic);
    const TvMatrix* world = frame ? TvFrameGetWorldMatrix(frame) : nullptr;
    SetWorldMatrix(world);
    // The lighting callback has already set D3DRS_LIGHTING through EnableLights, so it must run
    // before this read.
    const bool lighting = GetRenderState(D3DRS_LIGHTING) != 0;
    SetRenderState(D3DRS_NORMALIZENORMALS,
                   (lighting && world && NeedsNormalise(world)) ? TRUE : FALSE);
    if (callbacks->render) callbacks->render(data, atomic, tvINSTANCEATOMIC, geometry->flags);
    return 1;
}

TvBool TvSectorAllInOneNode(TvPipelineNode* node, const TvPipelineNodeParam* params) {
    auto* sector = static_cast<TvWorldSector*>(params->object);
    auto* callbacks = static_cast<TvAllInOneCallBacks*>(node->privateData);
    // The same flow as the atomic node, but with the current world's flags. Sector data is never
    // reinstanced in place; only a serial mismatch rebuilds it.
    if (sector->numVertices == 0 || !sector->mesh || sector->mesh->numMeshes == 0) return 1;
    if (!Device()) return 1;
    BeginObject();
    const TvWorld* world = TvEngineInstance->currentWorld;
    const TvUInt32 flags = world ? world->flags : 0;
    TvInstanceData* data = TvInstanceDataFromSlot(sector->instanceData);
    if (flags & tvFORMATNATIVE) {
        if (!data) return 1;
    } else if (data && data->serial == sector->mesh->serialNum) {
        if (data->inArena) TvResourceUse(data->entry);
    } else {
        if (data) TvInstanceDataDestroy(data);
        data = TvInstanceDataCreate(sector, sector, tvINSTANCESECTOR, &sector->instanceData,
                                    sector->mesh, callbacks->instance,
                                    (flags & tvFORMATINSTANCEONLY) != 0);
        if (!data) return 0;
    }
    if (flags & tvFORMATINSTANCEONLY) return 1;
    if (callbacks->lighting) callbacks->lighting(sector);
    // Sectors are drawn with a null world matrix and without normal renormalisation.
    SetWorldMatrix(nullptr);
    SetRenderState(D3DRS_NORMALIZENORMALS, FALSE);
    if (callbacks->render) callbacks->render(data, sector, tvINSTANCESECTOR, flags);
    return 1;
}

// ---- Node definitions and attachment -------------------------------------------------------

namespace {

// Fills the node's private data, sized by the node definition, with the instance, reinstance,
// lighting and render callbacks in that order.
TvBool AtomicNodeInit(TvPipelineNode* node) {
    *static_cast<TvAllInOneCallBacks*>(node->privateData) = TvAllInOneCallBacks{
        TvAtomicInstance, TvAtomicReinstance, TvAtomicLighting, TvInstanceRender};
    return 1;
}
TvBool SectorNodeInit(TvPipelineNode* node) {
    *static_cast<TvAllInOneCallBacks*>(node->privateData) =
        TvAllInOneCallBacks{TvSectorInstance, nullptr, TvSectorLighting, TvInstanceRender};
    return 1;
}

// Only the name, the node body, the init function and the private data size are set. Every other
// field is null or 0.
TvNodeDefinition atomicDefinition{"nodeD3D9AtomicAllInOne.qfd",
                                  TvAtomicAllInOneNode,
                                  nullptr,
                                  nullptr,
                                  AtomicNodeInit,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  0,
                                  nullptr,
                                  nullptr,
                                  0,
                                  nullptr,
                                  TvInt32(sizeof(TvAllInOneCallBacks)),
                                  nullptr,
                                  0,
                                  nullptr};
TvNodeDefinition sectorDefinition{"nodeD3D9WorldSectorAllInOne.qfd",
                                  TvSectorAllInOneNode,
                                  nullptr,
                                  nullptr,
                                  SectorNodeInit,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  0,
                                  nullptr,
                                  nullptr,
                                  0,
                                  nullptr,
                                  TvInt32(sizeof(TvAllInOneCallBacks)),
                                  nullptr,
                                  0,
                                  nullptr};

// The shader cache is opened before the module. The engine pointer is returned on success and null
// on failure.
void* ModuleOpen(void* engine, TvInt32, TvInt32) {
    TvShaderCacheOpen(Device());
    return PipelineModuleOpen() ? engine : nullptr;
}
void* ModuleClose(void* engine, TvInt32, TvInt32) {
    PipelineModuleClose();
    return engine;
}

TvBool Execute(TvPipeline* pipeline, void* object, TvInt32 objectType) {
    // When no pipeline is given, the object's own pipeline is looked up by object type. An object
    // with none counts as success.
    if (!pipeline) {
        pipeline = objectType == tvPIPELINEATOMIC
                       ? TvAtomicGetPipeline(static_cast<TvAtomic*>(object))
                       : TvSectorGetPipeline(static_cast<TvWorldSector*>(object));
    }
    if (!pipeline) return 1;
    return TvPipelineExecute(pipeline, object, 0) != nullptr;
}

void FreeInstance(void* instance) {
    // Destroys the instance data held in the given slot value.
    TvInstanceDataDestroy(TvInstanceDataFromSlot(instance));
}

TvUInt32 Identify(const TvPipeline* pipeline, TvUInt32* data) {
    // A null pipeline returns 0 and leaves *data unwritten.
    if (!pipeline) return 0;
    *data = pipeline->pluginData;
    return pipeline->pluginId;
}

const TvPipelineExecutor executor{Execute, FreeInstance, Identify};

} // namespace

namespace tvpipe {

TvNodeDefinition* AtomicAllInOneDefinition() {
    return &atomicDefinition;
}
TvNodeDefinition* SectorAllInOneDefinition() {
    return &sectorDefinition;
}

// The light extension uses an id 0x100 above the device pipeline id. A negative offset means
// registration failed.
bool RegisterLightExtension() {
    lightExtOffset = TvLightRegisterPlugin(sizeof(LightExt), tvID_DEVICEPIPELINE + 0x100,
                                           LightConstruct, LightDestruct, nullptr);
    return lightExtOffset >= 0;
}

// Constructor and copier for the 32-bit pipeline flags on geometries and sectors. New objects
// start with 0, and copies keep the source's flags.
void* ZeroFlags(void* object, TvInt32 offset, TvInt32) {
    *TvPluginData<TvUInt32>(object, offset) = 0;
    return object;
}
void* CopyFlags(void* dst, const void* src, TvInt32 offset, TvInt32) {
    *TvPluginData<TvUInt32>(dst, offset) = *TvPluginData<TvUInt32>(src, offset);
    return dst;
}

// The engine plugin gets the module open and close hooks. Geometry and sector flags get a
// constructor and a copier but no destructor. All three offsets must be valid.
bool RegisterPipelineExtensions() {
    moduleOffset =
        TvEngineRegisterPlugin(sizeof(TvUInt32), tvID_DEVICEPIPELINE, ModuleOpen, ModuleClose);
    geometryExtOffset = TvGeometryRegisterPlugin(sizeof(TvUInt32), tvID_DEVICEPIPELINE, ZeroFlags,
                                                 nullptr, CopyFlags);
    sectorExtOffset = TvWorldSectorRegisterPlugin(sizeof(TvUInt32), tvID_DEVICEPIPELINE, ZeroFlags,
                                                  nullptr, CopyFlags);
    return moduleOffset >= 0 && geometryExtOffset >= 0 && sectorExtOffset >= 0;
}

} // namespace tvpipe

TvBool TvPipelinePluginAttach(void) {
    // Any failed registration returns 0 before the executor or the reset callback is installed.
    if (!RegisterLightExtension() || !RegisterPipelineExtensions() || !RegisterNativeData())
        return 0;
    TvWorldSetPipelineExecutor(&executor);
    // DeviceRestored is chained only if it is not already installed. Otherwise previousRestore
    // would point to itself and recurse on every reset.
    if (TvD3D9GetAfterResetCallback() != DeviceRestored) {
        previousRestore = TvD3D9GetAfterResetCallback();
        TvD3D9SetAfterResetCallback(DeviceRestored);
    }
    return 1;
}
