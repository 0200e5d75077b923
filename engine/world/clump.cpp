// Atomics and clumps, and the clump chunk with its frame list, geometry
// list and atomic chunks (16, 14, 26, 20).
#include "engine/world/world_internal.h"

#include <algorithm>
#include <cmath>

using namespace tvworld;

namespace tvworld {
// Atomic blocks come from a free list whose block size is read from this registry when the module
// opens, so the size covers the base atomic plus every plugin registered by then.
TvPluginRegistry atomicRegistry = TV_PLUGIN_REGISTRY_INIT(sizeof(TvAtomic));
TvPluginRegistry clumpRegistry = TV_PLUGIN_REGISTRY_INIT(sizeof(TvClump));
// Offset of this module's global state inside the engine; stays -1 until ClumpModuleOpen stores
// it.
TvInt32 clumpModuleOffset = -1;
// Byte offsets of the ClumpLinkExt extension inside a light and inside a camera; stay -1 until
// RegisterClumpLinks succeeds, and LightOfLink and CameraOfLink subtract them to get from a link
// back to its owner.
TvInt32 lightClumpOffset = -1, cameraClumpOffset = -1;

// Creates the two free lists with blocks of the current registry sizes and 128 blocks per growth
// step, so plugins registered after this call would not fit in the blocks.
void* ClumpModuleOpen(void* engine, TvInt32 offset, TvInt32) {
    clumpModuleOffset = offset;
    Clumps()->atomics =
        TvFreeListCreate(atomicRegistry.size, 128, 0, TvHint(tvHINTENGINE, tvCHUNKATOMIC));
    Clumps()->clumps =
        TvFreeListCreate(clumpRegistry.size, 128, 0, TvHint(tvHINTENGINE, tvCHUNKCLUMP));
    // Success needs both lists; if only one was created it stays in place, and ClumpModuleClose
    // destroys whichever list exists.
    return Clumps()->atomics && Clumps()->clumps ? engine : nullptr;
}

void* ClumpModuleClose(void* engine, TvInt32, TvInt32) {
    // Each slot is destroyed only when set and then nulled, so closing after a half-failed open,
    // or closing twice, touches no freed list.
    for (TvFreeList** list : {&Clumps()->atomics, &Clumps()->clumps}) {
        if (*list) TvFreeListDestroy(*list);
        *list = nullptr;
    }
    return engine;
}

} // namespace tvworld

// ---- Clump links of lights and cameras --------------------------------------------------

namespace {

// A fresh extension belongs to no clump and its node points at itself, which is the empty state
// the add and remove functions test through the clump field.
void* LinkConstruct(void* object, TvInt32 offset, TvInt32) {
    auto* link = TvPluginData<ClumpLinkExt>(object, offset);
    link->clump = nullptr;
    link->link.next = link->link.prev = &link->link;
    return object;
}

// Unlinks only when the object is still in a clump, so destroying a light or camera that is in a
// clump does not leave its node in that clump's list.
void* LinkDestruct(void* object, TvInt32 offset, TvInt32) {
    auto* link = TvPluginData<ClumpLinkExt>(object, offset);
    if (link->clump) {
        TvLinkRemove(&link->link);
        link->clump = nullptr;
    }
    return object;
}

// A copy never inherits membership: sharing the source's list node would splice one node into a
// list twice, so the destination starts out of any clump.
void* LinkCopy(void* dst, const void*, TvInt32 offset, TvInt32 size) {
    return LinkConstruct(dst, offset, size);
}

} // namespace

namespace tvworld {

// Adds the clump-link extension to cameras and lights; false when either registration returned a
// negative offset.
bool RegisterClumpLinks() {
    cameraClumpOffset = TvCameraRegisterPlugin(sizeof(ClumpLinkExt), tvID_CLUMPLINK, LinkConstruct,
                                               LinkDestruct, LinkCopy);
    lightClumpOffset = TvLightRegisterPlugin(sizeof(ClumpLinkExt), tvID_CLUMPLINK, LinkConstruct,
                                             LinkDestruct, LinkCopy);
    return cameraClumpOffset >= 0 && lightClumpOffset >= 0;
}

} // namespace tvworld

// Null when the light is in no clump.
TvClump* TvLightGetClump(const TvLight* light) {
    return LightLink(light)->clump;
}
TvClump* TvCameraGetClump(const TvCamera* camera) {
    return CameraLink(camera)->clump;
}

// ---- Atomics ---------------------------------------------------------------------------------

namespace {

// Installed as the sync callback of every atomic: it rebuilds the local bounding sphere when the
// morph state marked it dirty, then sets bit 1 of the private flags, which
// TvAtomicGetWorldBoundingSphere reads as "world sphere stale".
TvFramedObject* AtomicSyncDefault(TvFramedObject* object) {
    auto* atomic = reinterpret_cast<TvAtomic*>(object);
    if (atomic->interpolationFlags & tvINTERPOLATORDIRTYSPHERE) {
        TvAtomicInterpolate(atomic);
    }
    atomic->object.header.privateFlags |= 1;
    return object;
}

// Marks the frame dirty only when the atomic has a frame and belongs to a world; an atomic outside
// a world changes nothing there.
void MarkIfInWorld(TvAtomic* atomic) {
    TvFrame* frame = TvAtomicGetFrame(atomic);
    if (frame && TvAtomicGetWorld(atomic)) {
        TvFrameMarkDirty(frame);
    }
}

} // namespace

// Returns null and raises out-of-memory when the free list is empty; on success the block is
// cleared and given defaults before plugin constructors run.
TvAtomic* TvAtomicCreate(void) {
    auto* atomic = static_cast<TvAtomic*>(
        TvFreeListTake(Clumps()->atomics, TvHint(tvHINTOBJECT, tvCHUNKATOMIC)));
    if (!atomic) {
        Raise(tvERROUTOFMEMORY);
        return nullptr;
    }
    std::memset(atomic, 0, sizeof(TvAtomic));
    atomic->object.header.type = tvOBJECTTYPEATOMIC;
    // New atomics take part in both collision tests and rendering until the flags are changed.
    atomic->object.header.flags = tvATOMICCOLLISIONTEST | tvATOMICRENDER;
    // Bit 1 set means the world bounding sphere must be computed on first request.
    atomic->object.header.privateFlags = 1;
    atomic->object.frameLink.next = atomic->object.frameLink.prev = &atomic->object.frameLink;
    atomic->object.sync = AtomicSyncDefault;
    atomic->inClumpLink.next = atomic->inClumpLink.prev = &atomic->inClumpLink;
    atomic->renderCallBack = TvAtomicRenderDefault;
    // Both dirty flags start set, so the local sphere and the instance data are rebuilt on first
    // use.
    atomic->interpolationFlags = tvINTERPOLATORDIRTYINSTANCE | tvINTERPOLATORDIRTYSPHERE;
    // With time and recipTime at 1 and position cleared to 0, the morph factor position *
    // recipTime is 0, which selects the start target.
    atomic->time = 1.0f;
    atomic->recipTime = 1.0f;
    TvLinkListInit(&atomic->ties);
    // A failing plugin constructor hands the block back and yields null without raising here.
    if (!TvPluginRegistryConstruct(&atomicRegistry, atomic)) {
        TvFreeListGiveBack(Clumps()->atomics, atomic);
        return nullptr;
    }
    return atomic;
}

// Null is accepted and counts as success; the function always returns 1.
TvBool TvAtomicDestroy(TvAtomic* atomic) {
    if (!atomic) {
        return 1;
    }
    // Runs first, while the frame is still attached, so the world learns the atomic is going away.
    MarkIfInWorld(atomic);
    // Plugin destructors run while the geometry, clump and frame are still in place.
    TvPluginRegistryDestruct(&atomicRegistry, atomic);
    InstanceFree(&atomic->instanceData);
    // Drops the reference this atomic took in TvAtomicSetGeometry.
    TvGeometryDestroy(atomic->geometry);
    atomic->geometry = nullptr;
    // Unlinks only when in a clump, so a detached atomic's self-linked node is left alone.
    if (atomic->clump) {
        TvLinkRemove(&atomic->inClumpLink);
        atomic->clump = nullptr;
    }
    TvFramedObjectSetFrame(&atomic->object, nullptr);
    TvFreeListGiveBack(Clumps()->atomics, atomic);
    return 1;
}

// Setting the current geometry again is a no-op and takes no extra reference.
TvAtomic* TvAtomicSetGeometry(TvAtomic* atomic, TvGeometry* geometry, TvUInt32 flags) {
    if (geometry == atomic->geometry) {
        return atomic;
    }
    // The new geometry is referenced before the old one is released; if the reference fails, null
    // is returned and the atomic keeps its old geometry.
    if (geometry && !TvGeometryAddRef(geometry)) {
        return nullptr;
    }
    TvGeometryDestroy(atomic->geometry);
    atomic->geometry = geometry;
    // Passing null detaches the geometry but keeps the last bounding sphere; otherwise the sphere
    // is copied from morph target 0 unless the caller asks to keep the present one.
    if (geometry && !(flags & tvATOMICSAMEBOUNDINGSPHERE)) {
        atomic->boundingSphere = geometry->morphTargets[0].boundingSphere;
    }
    MarkIfInWorld(atomic);
    return atomic;
}

// Setting bit 1 forces the world sphere to be recomputed against the new frame's matrix.
TvAtomic* TvAtomicSetFrame(TvAtomic* atomic, TvFrame* frame) {
    TvFramedObjectSetFrame(&atomic->object, frame);
    atomic->object.header.privateFlags |= 1;
    return atomic;
}

// Returns a pointer into the atomic itself; the sphere it points to is rewritten by later calls on
// the same atomic.
const TvSphere* TvAtomicGetWorldBoundingSphere(TvAtomic* atomic) {
    if (atomic->interpolationFlags & tvINTERPOLATORDIRTYSPHERE) {
        TvAtomicInterpolate(atomic);
    }
    TvFrame* frame = TvAtomicGetFrame(atomic);
    // Without a frame the world sphere is the local sphere unchanged.
    if (!frame) {
        atomic->worldBoundingSphere = atomic->boundingSphere;
        return &atomic->worldBoundingSphere;
    }
    // Recomputes only when the frame moved or bit 1 is set; otherwise the cached sphere is
    // returned.
    if (TvFrameIsDirty(frame) || (atomic->object.header.privateFlags & 1)) {
        const TvMatrix* m = TvFrameGetWorldMatrix(frame);
        TvVec3TransformPoint(&atomic->worldBoundingSphere.center, &atomic->boundingSphere.center,
                             m);
        // Every bit of the orthonormal mask must be set; a matrix with only some of them falls to
        // the scaled branch.
        if ((m->flags & tvMATFLAG_ORTHONORMAL) == tvMATFLAG_ORTHONORMAL) {
            atomic->worldBoundingSphere.radius = atomic->boundingSphere.radius;
        } else {
            // The radius grows by the longest axis length, found as the square root of the largest
            // squared axis length: axes of length 1, 2 and 3 give dots 1, 4 and 9, so a radius of
            // 0.5 becomes 0.5 * sqrt(9) = 1.5.
            float largest = std::max(
                {TvVec3Dot(m->right, m->right), TvVec3Dot(m->up, m->up), TvVec3Dot(m->at, m->at)});
            atomic->worldBoundingSphere.radius = atomic->boundingSphere.radius * TvSqrt(largest);
        }
        // Clearing bit 1 lets later calls reuse the cached sphere until the frame or morph state
        // changes.
        atomic->object.header.privateFlags &= TvUInt8(~1);
    }
    return &atomic->worldBoundingSphere;
}

// Without a geometry nothing changes and the dirty-sphere flag stays set.
TvAtomic* TvAtomicInterpolate(TvAtomic* atomic) {
    const TvGeometry* geometry = atomic->geometry;
    if (!geometry) {
        return atomic;
    }
    const TvInt32 s = atomic->startMorphTarget, e = atomic->endMorphTarget;
    const TvInt32 n = geometry->numMorphTargets;
    // Blends only between two different targets that are both below the target count; equal
    // targets, or any index at or above the count, take the other branch.
    if (s != e && s < n && e < n) {
        const TvSphere& a = geometry->morphTargets[s].boundingSphere;
        const TvSphere& b = geometry->morphTargets[e].boundingSphere;
        // The factor is position scaled by recipTime: position 0.25 with recipTime 2 gives f =
        // 0.5, so radii 1 and 3 blend to 1 + 0.5 * (3 - 1) = 2.
        const float f = atomic->position * atomic->recipTime;
        atomic->boundingSphere.radius = a.radius + f * (b.radius - a.radius);
        atomic->boundingSphere.center =
            TvVec3Add(a.center, TvVec3Scale(TvVec3Sub(b.center, a.center), f));
    } else {
        // Equal in-range targets use the start target; an index at or above the count falls back
        // to target 0.
        atomic->boundingSphere = geometry->morphTargets[s < n && e < n ? s : 0].boundingSphere;
    }
    atomic->interpolationFlags &= ~TvUInt32(tvINTERPOLATORDIRTYSPHERE);
    // A new local sphere makes the cached world sphere stale.
    atomic->object.header.privateFlags |= 1;
    return atomic;
}

// Runs the atomic pipeline; null when the pipeline reports failure.
TvAtomic* TvAtomicRenderDefault(TvAtomic* atomic) {
    return PipelineExecute(atomic->pipeline, atomic, tvPIPELINEATOMIC) ? atomic : nullptr;
}

TvAtomic* TvAtomicStreamRead(TvStream* stream, const TvFrameList* frameList,
                             const TvGeometry* const* geometries, TvInt32 numGeometries) {
    // The struct holds the frame index at byte 0, the geometry index at byte 4 and the flags at
    // byte 8; bytes 12 to 15 are not read.
    TvUInt8 body[16];
    if (!ReadStruct(stream, body, sizeof(body))) {
        return nullptr;
    }
    const TvInt32 frameIndex = GetI32(body), geometryIndex = GetI32(body + 4);
    const TvInt32 numFrames = frameList ? frameList->count : 0;
    // Indices are checked only against non-empty lists: without a frame list the frame index is
    // ignored, and without a geometry list the index is not used.
    if ((numFrames > 0 && (frameIndex < 0 || frameIndex >= numFrames)) ||
        (numGeometries > 0 && (geometryIndex < 0 || geometryIndex >= numGeometries))) {
        Raise(TvErrorCode(tvERRREADFAILED, "atomic names a frame or geometry outside its lists"));
        return nullptr;
    }
    TvGeometry* own = nullptr;
    // With no geometry list the atomic carries its own geometry chunk right after the struct.
    if (numGeometries == 0) {
        TvUInt32 length = 0;
        if (!TvStreamFindChunk(stream, tvCHUNKGEOMETRY, &length, nullptr) ||
            !(own = TvGeometryStreamRead(stream))) {
            return nullptr;
        }
    }
    TvAtomic* atomic = TvAtomicCreate();
    // Either the embedded geometry or a list entry, whose index was checked above.
    TvGeometry* geometry = own ? own : const_cast<TvGeometry*>(geometries[geometryIndex]);
    bool ok = atomic != nullptr;
    if (ok) {
        // Only the low 8 bits of the stored flags are kept, matching the 8-bit header field.
        atomic->object.header.flags = TvUInt8(GetU32(body + 8) & 0xff);
        if (numFrames > 0) TvAtomicSetFrame(atomic, frameList->frames[frameIndex]);
        ok = TvAtomicSetGeometry(atomic, geometry, 0) != nullptr;
    }
    // Releases the reference the read gave; after a successful TvAtomicSetGeometry the atomic's
    // own reference keeps the geometry alive, and if creation failed this frees it.
    TvGeometryDestroy(own); // the atomic holds its own reference
    if (ok) {
        // Plugin extensions are read between PipelineIdBegin and PipelineIdFinish, and both the
        // read and the finish must succeed.
        PipelineIdBegin();
        ok = TvPluginRegistryReadExtension(&atomicRegistry, stream, atomic) &&
             PipelineIdFinish(&atomicRegistry, atomic);
    }
    if (!ok) {
        // TvAtomicDestroy accepts null, so this path also covers a failed TvAtomicCreate.
        TvAtomicDestroy(atomic);
        Raise(tvERRREADFAILED);
        return nullptr;
    }
    return atomic;
}

// Length of the atomic chunk's body, without its own header: the 16-byte struct chunk, the
// geometry chunk when embedded, and the plugin extensions, in the order TvAtomicStreamWrite emits
// them.
TvUInt32 TvAtomicStreamGetSize(const TvAtomic* atomic, bool withGeometry) {
    TvUInt32 size = ChunkSize(16);
    if (withGeometry && atomic->geometry) {
        size += ChunkSize(TvGeometryStreamGetSize(atomic->geometry));
    }
    return size + TvUInt32(TvPluginRegistryGetExtensionSize(&atomicRegistry, atomic));
}

const TvAtomic* TvAtomicStreamWrite(const TvAtomic* atomic, TvStream* stream, TvInt32 frameIndex,
                                    TvInt32 geometryIndex) {
    // A negative geometry index asks for the geometry to be embedded, and then the atomic must
    // have one.
    const bool withGeometry = geometryIndex < 0;
    if (withGeometry && !atomic->geometry) {
        Raise(tvERRBADVALUE);
        return nullptr;
    }
    // Zeroed so the bytes the reader skips are written as zero.
    TvUInt8 body[16] = {};
    PutU32(body, TvUInt32(frameIndex));
    // Embedding stores 0 in the index slot; the reader ignores it because it finds no geometry
    // list.
    PutU32(body + 4, TvUInt32(withGeometry ? 0 : geometryIndex));
    PutU32(body + 8, atomic->object.header.flags);
    // Writes the atomic header with the body length, the struct chunk, the optional geometry chunk
    // and the extensions; the sequence matches TvAtomicStreamRead.
    if (!WriteHeader(stream, tvCHUNKATOMIC, TvAtomicStreamGetSize(atomic, withGeometry)) ||
        !WriteHeader(stream, tvCHUNKPLAINDATA, 16) || !WriteBytes(stream, body, 16) ||
        (withGeometry && !TvGeometryStreamWrite(atomic->geometry, stream)) ||
        !TvPluginRegistryWriteExtension(&atomicRegistry, stream, atomic)) {
        return nullptr;
    }
    return atomic;
}

// ---- Clumps ----------------------------------------------------------------------------------

namespace {

// The default clump callback hands the clump back unchanged.
TvClump* ClumpCallBackDefault(TvClump* clump, void*) {
    return clump;
}

// Walks a list from first to terminator and stops as soon as fn returns false.
template <typename Fn> void ForEachLink(TvLinkList* list, Fn fn) {
    TvLink* end = TvLinkListTerminator(list);
    for (TvLink* link = TvLinkListFirst(list); link != end;) {
        // Because the next node is saved first, fn may unlink or destroy the node it receives, but
        // not the one after it.
        TvLink* next = link->next; // the callee may unlink the current one
        if (!fn(link)) return;
        link = next;
    }
}

// Only valid after RegisterClumpLinks succeeded, since it subtracts the registered extension
// offset from the extension's address.
TvLight* LightOfLink(TvLink* link) {
    // The link sits inside the light's clump-link extension.
    auto* ext = TV_LINK_RECORD(link, ClumpLinkExt, link);
    return reinterpret_cast<TvLight*>(reinterpret_cast<TvUInt8*>(ext) - lightClumpOffset);
}

TvCamera* CameraOfLink(TvLink* link) {
    auto* ext = TV_LINK_RECORD(link, ClumpLinkExt, link);
    return reinterpret_cast<TvCamera*>(reinterpret_cast<TvUInt8*>(ext) - cameraClumpOffset);
}

} // namespace

// Same pattern as TvAtomicCreate: out-of-memory is raised when the free list is empty, and a
// failed plugin constructor returns the block and yields null.
TvClump* TvClumpCreate(void) {
    auto* clump =
        static_cast<TvClump*>(TvFreeListTake(Clumps()->clumps, TvHint(tvHINTOBJECT, tvCHUNKCLUMP)));
    if (!clump) {
        Raise(tvERROUTOFMEMORY);
        return nullptr;
    }
    std::memset(clump, 0, sizeof(TvClump));
    clump->header.type = tvOBJECTTYPECLUMP;
    TvLinkListInit(&clump->atomics);
    TvLinkListInit(&clump->lights);
    TvLinkListInit(&clump->cameras);
    clump->inWorldLink.next = clump->inWorldLink.prev = &clump->inWorldLink;
    clump->callback = ClumpCallBackDefault;
    if (!TvPluginRegistryConstruct(&clumpRegistry, clump)) {
        TvFreeListGiveBack(Clumps()->clumps, clump);
        return nullptr;
    }
    return clump;
}

// Null is accepted and counts as success; the clump's frame hierarchy, atomics, lights and cameras
// are all destroyed with it.
TvBool TvClumpDestroy(TvClump* clump) {
    if (!clump) {
        return 1;
    }
    // Plugin destructors run while the clump still has its members.
    TvPluginRegistryDestruct(&clumpRegistry, clump);
    // Each atomic unlinks itself inside TvAtomicDestroy, which ForEachLink allows.
    ForEachLink(&clump->atomics, [](TvLink* link) {
        TvAtomicDestroy(TV_LINK_RECORD(link, TvAtomic, inClumpLink));
        return true;
    });
    ForEachLink(&clump->lights, [](TvLink* link) {
        TvLight* light = LightOfLink(link);
        // The light is unlinked and its clump cleared first, so LinkDestruct finds no clump and
        // does not unlink the node again.
        TvLinkRemove(link);
        LightLink(light)->clump = nullptr;
        TvLightDestroy(light);
        return true;
    });
    ForEachLink(&clump->cameras, [](TvLink* link) {
        TvCamera* camera = CameraOfLink(link);
        TvLinkRemove(link);
        CameraLink(camera)->clump = nullptr;
        TvCameraDestroy(camera);
        return true;
    });
    // Frames go last, after the atomics have detached from theirs.
    if (TvClumpGetFrame(clump)) {
        TvFrameDestroyHierarchy(TvClumpGetFrame(clump));
    }
    TvFreeListGiveBack(Clumps()->clumps, clump);
    return 1;
}

// The clump keeps the frame as its parent; TvClumpDestroy later frees the whole hierarchy under
// it.
TvClump* TvClumpSetFrame(TvClump* clump, TvFrame* frame) {
    clump->header.parent = frame;
    return clump;
}

TvClump* TvClumpAddAtomic(TvClump* clump, TvAtomic* atomic) {
    // An atomic is in at most one clump: adding it moves it out of any earlier one.
    if (atomic->clump) TvLinkRemove(&atomic->inClumpLink);
    atomic->clump = clump;
    // New members go to the front, so list order is the reverse of insertion order; the writer
    // reverses it again.
    TvLinkListAddFront(&clump->atomics, &atomic->inClumpLink);
    return clump;
}

TvClump* TvClumpRemoveAtomic(TvClump* clump, TvAtomic* atomic) {
    // Removing from a clump the atomic is not in does nothing.
    if (atomic->clump == clump) {
        TvLinkRemove(&atomic->inClumpLink);
        atomic->clump = nullptr;
    }
    return clump;
}

TvClump* TvClumpAddLight(TvClump* clump, TvLight* light) {
    ClumpLinkExt* link = LightLink(light);
    // As with atomics, a light already in a clump is moved, never linked twice.
    if (link->clump) TvLinkRemove(&link->link);
    link->clump = clump;
    TvLinkListAddFront(&clump->lights, &link->link);
    return clump;
}

TvClump* TvClumpRemoveLight(TvClump* clump, TvLight* light) {
    ClumpLinkExt* link = LightLink(light);
    // No-op unless the light is in this clump.
    if (link->clump == clump) {
        TvLinkRemove(&link->link);
        link->clump = nullptr;
    }
    return clump;
}

TvClump* TvClumpAddCamera(TvClump* clump, TvCamera* camera) {
    ClumpLinkExt* link = CameraLink(camera);
    // A camera already in a clump is moved out of it first.
    if (link->clump) TvLinkRemove(&link->link);
    link->clump = clump;
    TvLinkListAddFront(&clump->cameras, &link->link);
    return clump;
}

TvClump* TvClumpRemoveCamera(TvClump* clump, TvCamera* camera) {
    ClumpLinkExt* link = CameraLink(camera);
    // No-op unless the camera is in this clump.
    if (link->clump == clump) {
        TvLinkRemove(&link->link);
        link->clump = nullptr;
    }
    return clump;
}

// Renders every atomic with the render flag; a failing callback does not stop the walk but makes
// the result null.
TvClump* TvClumpRender(TvClump* clump) {
    TvClump* result = clump;
    ForEachLink(&clump->atomics, [&](TvLink* link) {
        TvAtomic* atomic = TV_LINK_RECORD(link, TvAtomic, inClumpLink);
        if (atomic->object.header.flags & tvATOMICRENDER) {
            // The world matrix is requested only to bring it up to date before the render callback
            // uses the frame.
            if (TvAtomicGetFrame(atomic)) TvFrameGetWorldMatrix(TvAtomicGetFrame(atomic));
            if (!atomic->renderCallBack(atomic)) result = nullptr;
        }
        return true;
    });
    return result;
}

// Visits atomics from the front of the list and stops at the first callback that returns null; the
// clump is returned in both cases.
TvClump* TvClumpForAllAtomics(TvClump* clump, TvAtomicCallBack fn, void* data) {
    ForEachLink(&clump->atomics, [&](TvLink* link) {
        return fn(TV_LINK_RECORD(link, TvAtomic, inClumpLink), data) != nullptr;
    });
    return clump;
}

// Stops at the first light callback returning null.
TvClump* TvClumpForAllLights(TvClump* clump, TvLightCallBack fn, void* data) {
    ForEachLink(&clump->lights,
                [&](TvLink* link) { return fn(LightOfLink(link), data) != nullptr; });
    return clump;
}

// Stops at the first camera callback returning null.
TvClump* TvClumpForAllCameras(TvClump* clump, TvCameraCallBackData fn, void* data) {
    ForEachLink(&clump->cameras,
                [&](TvLink* link) { return fn(CameraOfLink(link), data) != nullptr; });
    return clump;
}

TvInt32 TvClumpGetNumAtomics(TvClump* clump) {
    TvInt32 n = 0;
    // The lambda returns true for each node, so every node is counted.
    ForEachLink(&clump->atomics, [&](TvLink*) { return ++n > 0; });
    return n;
}

// ---- Clump chunk -------------------------------------------------------------------------------

namespace {

// Owns one reference per read geometry; count grows only after each successful read, so the
// destructor releases exactly those.
struct GeometryList {
    TvGeometry** items = nullptr;
    TvInt32 count = 0;
    ~GeometryList() {
        for (TvInt32 i = 0; i < count; ++i)
            TvGeometryDestroy(items[i]);
        if (items) TvFree(items);
    }
};

// Reads the geometry list chunk: a 4-byte count, then that many geometry chunks.
bool ReadGeometryList(TvStream* stream, GeometryList* list) {
    TvUInt32 chunkLength = 0;
    TvInt32 count = 0;
    if (!TvStreamFindChunk(stream, tvCHUNKGEOMETRYLIST, &chunkLength, nullptr) ||
        !ReadStruct(stream, &count, 4)) {
        return false;
    }
    // Every geometry is a chunk of at least a header inside this one.
    if (count < 0 || TvUInt64(count) * tvCHUNKHEADERSIZE > chunkLength) {
        Raise(TvErrorCode(tvERRREADFAILED, "geometry count does not fit the list"));
        return false;
    }
    // An empty list leaves items null and allocates nothing.
    if (count == 0) {
        return true;
    }
    list->items = static_cast<TvGeometry**>(
        TvCalloc(size_t(count), sizeof(TvGeometry*), TvHint(tvHINTOBJECT, tvCHUNKGEOMETRY)));
    if (!list->items) {
        Raise(tvERROUTOFMEMORY);
        return false;
    }
    for (TvInt32 i = 0; i < count; ++i) {
        TvUInt32 length = 0;
        if (!TvStreamFindChunk(stream, tvCHUNKGEOMETRY, &length, nullptr) ||
            !(list->items[i] = TvGeometryStreamRead(stream))) {
            // Geometries read before the failure are released by the destructor.
            return false;
        }
        list->count = i + 1;
    }
    return true;
}

// Reads a 4-byte struct and rejects any index outside the frame list.
bool ReadFrameIndex(TvStream* stream, const TvFrameList* frames, TvInt32* index) {
    if (!ReadStruct(stream, index, 4)) return false;
    if (*index < 0 || *index >= frames->count) {
        Raise(TvErrorCode(tvERRREADFAILED, "frame index outside the frame list"));
        return false;
    }
    return true;
}

// True when frame 0 has no parent and every other frame has frame 0 as its root; the caller
// ensures the list is not empty.
bool SingleRoot(const TvFrameList* frames) {
    for (TvInt32 i = 1; i < frames->count; ++i) {
        if (TvFrameGetRoot(frames->frames[i]) != frames->frames[0]) return false;
    }
    return TvFrameGetParent(frames->frames[0]) == nullptr;
}

// Takes over the frame hierarchy: it is destroyed here when the clump cannot be created, and
// afterwards it belongs to the clump.
TvClump* ReadClumpBody(TvStream* stream, const TvInt32 counts[3], TvFrameList* frames,
                       GeometryList* geometries) {
    TvClump* clump = TvClumpCreate();
    if (!clump) {
        TvFrameDestroyHierarchy(frames->frames[0]);
        return nullptr;
    }
    TvClumpSetFrame(clump, frames->frames[0]);
    bool ok = true;
    // Atomics share the list's geometries by reference, so the list releasing its own references
    // later leaves them alive.
    for (TvInt32 i = 0; ok && i < counts[0]; ++i) {
        TvUInt32 length = 0;
        TvAtomic* atomic = nullptr;
        ok = TvStreamFindChunk(stream, tvCHUNKATOMIC, &length, nullptr) &&
             (atomic = TvAtomicStreamRead(stream, frames, geometries->items, geometries->count));
        if (ok) TvClumpAddAtomic(clump, atomic);
    }
    // Each light is a 4-byte frame index followed by a light chunk; a bad index stops before any
    // light is read.
    for (TvInt32 i = 0; ok && i < counts[1]; ++i) {
        TvInt32 index = 0;
        TvUInt32 length = 0;
        TvLight* light = nullptr;
        ok = ReadFrameIndex(stream, frames, &index) &&
             TvStreamFindChunk(stream, tvCHUNKLIGHT, &length, nullptr) &&
             (light = TvLightStreamRead(stream));
        if (ok) {
            TvLightSetFrame(light, frames->frames[index]);
            TvClumpAddLight(clump, light);
        }
    }
    // Cameras use the same layout as lights.
    for (TvInt32 i = 0; ok && i < counts[2]; ++i) {
        TvInt32 index = 0;
        TvUInt32 length = 0;
        TvCamera* camera = nullptr;
        ok = ReadFrameIndex(stream, frames, &index) &&
             TvStreamFindChunk(stream, tvCHUNKCAMERA, &length, nullptr) &&
             (camera = TvCameraStreamRead(stream));
        if (ok) {
            TvCameraSetFrame(camera, frames->frames[index]);
            TvClumpAddCamera(clump, camera);
        }
    }
    // Clump extensions come last; each loop stops at the first failure and skips the steps after
    // it.
    ok = ok && TvPluginRegistryReadExtension(&clumpRegistry, stream, clump);
    if (!ok) {
        // Destroys the clump along with every member added so far and the frame hierarchy.
        TvClumpDestroy(clump);
        return nullptr;
    }
    return clump;
}

} // namespace

// Expects the stream just past the clump header: a struct of three counts (atomics, lights,
// cameras), the frame list, the geometry list, the atomics, the lights, the cameras and the
// extensions, in the order TvClumpStreamWrite emits them.
TvClump* TvClumpStreamRead(TvStream* stream) {
    TvInt32 counts[3] = {0, 0, 0};
    if (!ReadStruct(stream, counts, sizeof(counts))) {
        return nullptr;
    }
    if (counts[0] < 0 || counts[1] < 0 || counts[2] < 0) {
        Raise(TvErrorCode(tvERRREADFAILED, "negative clump counts"));
        return nullptr;
    }
    TvFrameList frames{};
    TvUInt32 length = 0;
    if (!TvStreamFindChunk(stream, tvCHUNKFRAMELIST, &length, nullptr) ||
        !TvFrameListRead(stream, &frames)) {
        return nullptr;
    }
    // The clump owns its frames through the first one: a list without
    // frames, or with frames outside that hierarchy, cannot be owned.
    if (frames.count == 0 || !SingleRoot(&frames)) {
        // Roots are gathered (at the front of the array, which is ours)
        // before any is destroyed: destroying one frees the frames under it,
        // whose parents could not be asked afterwards.
        TvInt32 roots = 0;
        // Parentless frames are moved to the front of the array, overwriting entries already
        // visited, so only roots are destroyed and each subtree is freed once.
        for (TvInt32 i = 0; i < frames.count; ++i) {
            if (!TvFrameGetParent(frames.frames[i])) frames.frames[roots++] = frames.frames[i];
        }
        for (TvInt32 i = 0; i < roots; ++i)
            TvFrameDestroyHierarchy(frames.frames[i]);
        TvFrameListRelease(&frames);
        Raise(TvErrorCode(tvERRREADFAILED, "clump frame list needs exactly one root"));
        return nullptr;
    }
    TvClump* clump = nullptr;
    {
        // Scoped so the list drops its geometry references before the frame array is released.
        GeometryList geometries;
        if (ReadGeometryList(stream, &geometries)) {
            clump = ReadClumpBody(stream, counts, &frames, &geometries);
        } else {
            // No clump owns the frames yet, so they are freed here.
            TvFrameDestroyHierarchy(frames.frames[0]);
        }
    }
    // Releases only the array; the frames now belong to the clump or are already destroyed.
    TvFrameListRelease(&frames);
    // Any failure above ends here as a generic read error.
    if (!clump) Raise(tvERRREADFAILED);
    return clump;
}

namespace {

// What writing a clump needs: its frames in list order and its distinct
// geometries in the order the atomics are written.
struct ClumpLayout {
    // Frames of the clump's hierarchy in the order the frame list is written.
    TvFrameList frames{};
    TvGeometry** geometries = nullptr;
    TvInt32 numGeometries = 0;
    // Atomics in file order, the reverse of list order.
    TvAtomic** atomics = nullptr; // in file order
    TvInt32 numAtomics = 0;
    // False until the constructor completes; callers check it before using the layout.
    bool ok = false;

    explicit ClumpLayout(TvClump* clump) {
        // A clump without a frame, or one whose frame list cannot be built, leaves ok false.
        if (!TvClumpGetFrame(clump) || !TvFrameListMake(&frames, TvClumpGetFrame(clump))) return;
        numAtomics = TvClumpGetNumAtomics(clump);
        if (numAtomics > 0) {
            atomics = static_cast<TvAtomic**>(
                TvCalloc(size_t(numAtomics), sizeof(void*), TvHint(tvHINTTEMPORARY, tvCHUNKCLUMP)));
            geometries = static_cast<TvGeometry**>(
                TvCalloc(size_t(numAtomics), sizeof(void*), TvHint(tvHINTTEMPORARY, tvCHUNKCLUMP)));
            if (!atomics || !geometries) {
                Raise(tvERROUTOFMEMORY);
                return;
            }
        }
        // The reader puts each atomic at the head of the list, so the file
        // holds them from the tail to the head.
        TvInt32 i = numAtomics;
        ForEachLink(&clump->atomics, [&](TvLink* link) {
            atomics[--i] = TV_LINK_RECORD(link, TvAtomic, inClumpLink);
            return true;
        });
        // Keeps each distinct non-null geometry once, in the order of its first atomic: atomics
        // sharing one geometry write it once.
        for (TvInt32 a = 0; a < numAtomics; ++a) {
            if (GeometryIndex(atomics[a]->geometry) < 0 && atomics[a]->geometry) {
                geometries[numGeometries++] = atomics[a]->geometry;
            }
        }
        ok = true;
    }
    ~ClumpLayout() {
        if (frames.frames) TvFrameListRelease(&frames);
        if (atomics) TvFree(atomics);
        if (geometries) TvFree(geometries);
    }
    // Linear search; -1 for a geometry not in the list, including null.
    TvInt32 GeometryIndex(const TvGeometry* g) const {
        for (TvInt32 i = 0; i < numGeometries; ++i) {
            if (geometries[i] == g) return i;
        }
        return -1;
    }
    // A frame not in the list, or null, maps to 0, the root, so such an object is reattached to
    // the root when read back.
    TvInt32 FrameIndex(const TvFrame* f) const {
        for (TvInt32 i = 0; i < frames.count; ++i) {
            if (frames.frames[i] == f) return i;
        }
        return 0;
    }
};

// Counts the nodes, and when out is given fills it from the tail backwards, so reading, which adds
// each object to the front, restores the present order.
template <typename T, typename Of> TvInt32 ReversedLinks(TvLinkList* list, T** out, Of of) {
    TvInt32 n = 0;
    ForEachLink(list, [&](TvLink*) { return ++n > 0; });
    if (out) {
        TvInt32 i = n;
        ForEachLink(list, [&](TvLink* link) {
            out[--i] = of(link);
            return true;
        });
    }
    return n;
}

// Body of the geometry list: the 4-byte count struct plus one chunk per distinct geometry.
TvUInt32 GeometryListSize(const ClumpLayout& layout) {
    TvUInt32 size = ChunkSize(4);
    for (TvInt32 i = 0; i < layout.numGeometries; ++i) {
        size += ChunkSize(TvGeometryStreamGetSize(layout.geometries[i]));
    }
    return size;
}

// Must equal what TvClumpStreamWrite emits after the clump header, chunk for chunk, or the stored
// length would not match the body.
TvUInt32 ClumpBodySize(TvClump* clump, const ClumpLayout& layout) {
    TvUInt32 size = ChunkSize(12) + ChunkSize(TvFrameListStreamGetSize(&layout.frames)) +
                    ChunkSize(GeometryListSize(layout));
    for (TvInt32 i = 0; i < layout.numAtomics; ++i) {
        // Atomics never embed geometry inside a clump, so their sizes exclude it.
        size += ChunkSize(TvAtomicStreamGetSize(layout.atomics[i], false));
    }
    ForEachLink(&clump->lights, [&](TvLink* link) {
        // Each light adds its 4-byte frame index struct and its own chunk.
        size += ChunkSize(4) + ChunkSize(TvLightStreamGetSize(LightOfLink(link)));
        return true;
    });
    ForEachLink(&clump->cameras, [&](TvLink* link) {
        size += ChunkSize(4) + ChunkSize(TvCameraStreamGetSize(CameraOfLink(link)));
        return true;
    });
    return size + TvUInt32(TvPluginRegistryGetExtensionSize(&clumpRegistry, clump));
}

} // namespace

// Zero when the layout cannot be built.
TvUInt32 TvClumpStreamGetSize(TvClump* clump) {
    ClumpLayout layout(clump);
    return layout.ok ? ClumpBodySize(clump, layout) : 0;
}

const TvClump* TvClumpStreamWrite(TvClump* clump, TvStream* stream) {
    ClumpLayout layout(clump);
    if (!layout.ok) {
        Raise(tvERRBADVALUE);
        return nullptr;
    }
    // Called with null first to count, then again below to fill arrays of that size.
    const TvInt32 numLights = ReversedLinks<TvLight>(&clump->lights, nullptr, LightOfLink);
    const TvInt32 numCameras = ReversedLinks<TvCamera>(&clump->cameras, nullptr, CameraOfLink);
    TempArray<TvLight*> lights(size_t(numLights), tvCHUNKCLUMP);
    TempArray<TvCamera*> cameras(size_t(numCameras), tvCHUNKCLUMP);
    if (!lights.ok(size_t(numLights)) || !cameras.ok(size_t(numCameras))) {
        return nullptr;
    }
    ReversedLinks<TvLight>(&clump->lights, lights.data(), LightOfLink);
    ReversedLinks<TvCamera>(&clump->cameras, cameras.data(), CameraOfLink);
    const TvInt32 counts[3] = {layout.numAtomics, numLights, numCameras};
    const TvInt32 numGeometries = layout.numGeometries;
    // Header with the body length, then the counts struct, the frame list, and the geometry list
    // header with its count.
    if (!WriteHeader(stream, tvCHUNKCLUMP, ClumpBodySize(clump, layout)) ||
        !WriteHeader(stream, tvCHUNKPLAINDATA, 12) || !WriteBytes(stream, counts, 12) ||
        !TvFrameListStreamWrite(&layout.frames, stream) ||
        !WriteHeader(stream, tvCHUNKGEOMETRYLIST, GeometryListSize(layout)) ||
        !WriteHeader(stream, tvCHUNKPLAINDATA, 4) || !WriteBytes(stream, &numGeometries, 4)) {
        return nullptr;
    }
    for (TvInt32 i = 0; i < layout.numGeometries; ++i) {
        if (!TvGeometryStreamWrite(layout.geometries[i], stream)) return nullptr;
    }
    // Each atomic is written with its frame's list index and its geometry's list index.
    for (TvInt32 i = 0; i < layout.numAtomics; ++i) {
        const TvAtomic* atomic = layout.atomics[i];
        if (!TvAtomicStreamWrite(atomic, stream, layout.FrameIndex(TvAtomicGetFrame(atomic)),
                                 layout.GeometryIndex(atomic->geometry))) {
            return nullptr;
        }
    }
    // Each light is preceded by a 4-byte struct with its frame index, which ReadFrameIndex reads
    // back.
    for (TvInt32 i = 0; i < numLights; ++i) {
        const TvInt32 index = layout.FrameIndex(TvLightGetFrame(lights[size_t(i)]));
        if (!WriteHeader(stream, tvCHUNKPLAINDATA, 4) || !WriteBytes(stream, &index, 4) ||
            !TvLightStreamWrite(lights[size_t(i)], stream)) {
            return nullptr;
        }
    }
    for (TvInt32 i = 0; i < numCameras; ++i) {
        const TvInt32 index = layout.FrameIndex(TvCameraGetFrame(cameras[size_t(i)]));
        if (!WriteHeader(stream, tvCHUNKPLAINDATA, 4) || !WriteBytes(stream, &index, 4) ||
            !TvCameraStreamWrite(cameras[size_t(i)], stream)) {
            return nullptr;
        }
    }
    // Extensions close the body, as the reader expects.
    return TvPluginRegistryWriteExtension(&clumpRegistry, stream, clump) ? clump : nullptr;
}
