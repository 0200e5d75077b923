// Worlds at run time: the BSP of plane and world sectors, visible sectors of
// cameras, sector ties of atomics and lights, membership, rendering and
// teardown. The world chunk is read and written in world_stream.cpp; worlds
// are built in memory by tools through world_build.cpp.
#include "engine/world/world_internal.h"

#include <algorithm>

using namespace tvworld;

namespace tvworld {
// Keeps worlds running: module state, the BSP of plane and world sectors, and the extensions that
// hang world state on atomics, lights, clumps and cameras. Each of those extensions wraps its
// object's sync, and cameras also wrap begin and end update, so that a moved atomic or positioned
// light is re-tied to the leaf sectors its bounds reach, and a moved camera gets a fresh list of
// visible sectors. TvWorldRender walks that camera list, using the engine's render frame counter
// so that an atomic tied to many sectors is drawn once per frame. The modules must be open and the
// extensions registered before any world use. TvWorldDestroy detaches every member before it frees
// sectors and the world.
TvPluginRegistry worldRegistry = TV_PLUGIN_REGISTRY_INIT(sizeof(TvWorld));
TvPluginRegistry sectorRegistry = TV_PLUGIN_REGISTRY_INIT(sizeof(TvWorldSector));
// Module and extension offsets stay -1 until their open or registration call sets them.
TvInt32 worldModuleOffset = -1, tieModuleOffset = -1;
TvInt32 worldPrivateOffset = -1, atomicWorldOffset = -1, lightWorldOffset = -1,
        clumpWorldOffset = -1, cameraWorldOffset = -1;
const TvWorld* sectorOwnerWorld = nullptr;

void* WorldModuleOpen(void* engine, TvInt32 offset, TvInt32) {
    worldModuleOffset = offset;
    // Every live world is kept in this list; NodeOf and TvWorldFromSector search it one node at a
    // time.
    TvLinkListInit(&Worlds()->worlds);
    Worlds()->nodes =
        TvFreeListCreate(sizeof(WorldNode), 8, 0, TvHint(tvHINTENGINE, tvID_WORLDMODULE));
    // A null return tells the caller the module failed to open, because the node free list could
    // not be made.
    return Worlds()->nodes ? engine : nullptr;
}

void* WorldModuleClose(void* engine, TvInt32, TvInt32) {
    if (Worlds()->nodes) {
        TvFreeListDestroy(Worlds()->nodes);
        Worlds()->nodes = nullptr;
    }
    return engine;
}

void* TieModuleOpen(void* engine, TvInt32 offset, TvInt32) {
    tieModuleOffset = offset;
    Ties()->atomicTies =
        TvFreeListCreate(sizeof(TvSectorTie), 256, 0, TvHint(tvHINTENGINE, tvID_WORLDMODULE));
    Ties()->lightTies =
        TvFreeListCreate(sizeof(TvSectorTie), 32, 0, TvHint(tvHINTENGINE, tvID_WORLDMODULE));
    // Starting at 1 lets a new atomic take renderFrame - 1, so no atomic matches the frame before
    // its first draw.
    TvEngineInstance->renderFrame = 1;
    return Ties()->atomicTies && Ties()->lightTies ? engine : nullptr;
}

void* TieModuleClose(void* engine, TvInt32, TvInt32) {
    // Each list is destroyed only if it was created, and both pointers are nulled, so a partly
    // failed open closes cleanly.
    for (TvFreeList** list : {&Ties()->atomicTies, &Ties()->lightTies}) {
        if (*list) TvFreeListDestroy(*list);
        *list = nullptr;
    }
    return engine;
}
} // namespace tvworld

namespace {

// A plane's type is a byte offset into the vector, shifted right by two to index the floats from
// x; type 8 gives index 2, the z component.
float Axis(const TvVec3& v, TvInt32 axis) {
    return (&v.x)[axis >> 2];
}
float& Axis(TvVec3& v, TvInt32 axis) {
    return (&v.x)[axis >> 2];
}

// Visits the sectors a box reaches: the left child when the box starts
// below the left extent, the right one when it ends above the right extent.
template <typename Fn> bool ForEachSectorInBox(const TvWorld* world, const TvBBox& box, Fn fn) {
    struct None {};
    return WalkSectors(world->rootSector, None{}, [&](TvSector* s, const None&, None*, None*) {
        if (IsLeaf(s)) {
            fn(reinterpret_cast<TvWorldSector*>(s));
            return 0u;
        }
        auto* p = reinterpret_cast<TvPlaneSector*>(s);
        // Example: a box spanning x 2..5 against leftValue 3 and rightValue 1 goes both ways,
        // since 2 < 3 and 5 > 1; a box spanning 4..5 goes right only.
        return (Axis(box.inf, p->type) < p->leftValue ? unsigned(kWalkLeft) : 0u) |
               (Axis(box.sup, p->type) > p->rightValue ? unsigned(kWalkRight) : 0u);
    });
}

// ---- Ties ---------------------------------------------------------------------------------

void TiesFree(TvLinkList* ties, TvFreeList* list) {
    // Only ties with both an object and a sector are unlinked and given back; any others stay in
    // the object's list.
    TvLink* end = TvLinkListTerminator(ties);
    for (TvLink* link = TvLinkListFirst(ties); link != end;) {
        // The next link is read before the tie is given back, since freeing it ends its links.
        TvLink* next = link->next;
        TvSectorTie* tie = TV_LINK_RECORD(link, TvSectorTie, inObject);
        if (tie->object && tie->sector) {
            TvLinkRemove(&tie->inSector);
            TvLinkRemove(&tie->inObject);
            TvFreeListGiveBack(list, tie);
        }
        link = next;
    }
}

// Makes one tie per leaf sector the box reaches, linked at the back of that sector's list and at
// the front of the object's own list.
void TieTo(const TvWorld* world, const TvBBox& box, void* object, TvLinkList* objectTies,
           bool light) {
    TvFreeList* list = light ? Ties()->lightTies : Ties()->atomicTies;
    ForEachSectorInBox(world, box, [&](TvWorldSector* sector) {
        auto* tie =
            static_cast<TvSectorTie*>(TvFreeListTake(list, TvHint(tvHINTOBJECT, tvID_WORLDMODULE)));
        if (!tie) {
            // The failing sector is skipped and the walk goes on, so the object keeps the ties
            // already made and misses only this sector.
            Raise(tvERROUTOFMEMORY);
            return;
        }
        tie->object = object;
        tie->sector = sector;
        TvLinkListAddBack(light ? &sector->lightTies : &sector->atomicTies, &tie->inSector);
        TvLinkListAddFront(objectTies, &tie->inObject);
    });
}

// Frees the ties in a sector's list, unlinking them from their objects.
void SectorTiesFree(TvLinkList* ties, TvFreeList* list) {
    TvLink* end = TvLinkListTerminator(ties);
    for (TvLink* link = TvLinkListFirst(ties); link != end;) {
        TvLink* next = link->next;
        TvSectorTie* tie = TV_LINK_RECORD(link, TvSectorTie, inSector);
        // Unlinking the object side as well leaves no object holding a tie to a sector that is
        // going away.
        TvLinkRemove(&tie->inObject);
        TvLinkRemove(&tie->inSector);
        TvFreeListGiveBack(list, tie);
        link = next;
    }
}

TvBBox BoxAround(const TvVec3& c, float r) {
    return TvBBox{{c.x + r, c.y + r, c.z + r}, {c.x - r, c.y - r, c.z - r}};
}

void TieAtomic(TvAtomic* atomic) {
    // Old ties go first, so after a move the atomic is tied only to the sectors its current sphere
    // reaches.
    AtomicTiesFree(atomic);
    const TvWorld* world = AtomicExt(atomic)->world;
    if (!world) return;
    const TvSphere* sphere = TvAtomicGetWorldBoundingSphere(atomic);
    TieTo(world, BoxAround(sphere->center, sphere->radius), atomic, &atomic->ties, false);
}

void TieLight(TvLight* light) {
    LightTiesFree(light);
    const TvWorld* world = LightExt(light)->world;
    TvFrame* frame = TvLightGetFrame(light);
    // Only positioned lights with a frame in a world get ties; directional ones stay in the global
    // list and reach no sector.
    if (!world || !frame || !(TvLightGetType(light) & tvLIGHTPOSITIONINGSTART)) return;
    TieTo(world, BoxAround(TvFrameGetWorldMatrix(frame)->pos, light->radius), light, &light->ties,
          true);
}

// ---- Extensions of atomics, lights, clumps and cameras ---------------------------------------

TvFramedObject* AtomicWorldSync(TvFramedObject* object) {
    auto* atomic = reinterpret_cast<TvAtomic*>(object);
    // The saved sync runs first, so the world bounding sphere used for the ties reflects the new
    // frame.
    TvFramedObject* result = AtomicExt(atomic)->savedSync(object);
    if (AtomicExt(atomic)->world) TieAtomic(atomic);
    return result;
}

void* AtomicExtConstruct(void* object, TvInt32, TvInt32) {
    auto* atomic = static_cast<TvAtomic*>(object);
    AtomicExt(atomic)->world = nullptr;
    // The previous sync is kept and called from AtomicWorldSync, which chains this extension ahead
    // of it.
    AtomicExt(atomic)->savedSync = atomic->object.sync;
    atomic->object.sync = AtomicWorldSync;
    // One behind the engine frame, so TvWorldRender sees it as not yet drawn this frame.
    atomic->renderFrame = TvUInt16(TvEngineInstance->renderFrame - 1);
    return object;
}

void* AtomicExtDestruct(void* object, TvInt32, TvInt32) {
    auto* atomic = static_cast<TvAtomic*>(object);
    AtomicTiesFree(atomic);
    AtomicExt(atomic)->world = nullptr;
    return object;
}

TvFramedObject* LightWorldSync(TvFramedObject* object) {
    auto* light = reinterpret_cast<TvLight*>(object);
    TvFramedObject* result = LightExt(light)->savedSync(object);
    // A failed inner sync raises an error and makes no ties.
    if (!result) {
        Raise(tvERRNULLARGUMENT);
        return nullptr;
    }
    if (LightExt(light)->world) TieLight(light);
    return result;
}

void* LightExtConstruct(void* object, TvInt32, TvInt32) {
    auto* light = static_cast<TvLight*>(object);
    LightExt(light)->world = nullptr;
    LightExt(light)->savedSync = light->object.sync;
    light->object.sync = LightWorldSync;
    return object;
}

void* LightExtDestruct(void* object, TvInt32, TvInt32) {
    auto* light = static_cast<TvLight*>(object);
    // Removing the light from its world unlinks it from the world's light list and frees its ties
    // before the light itself goes.
    if (LightExt(light)->world) TvWorldRemoveLight(LightExt(light)->world, light);
    return object;
}

void* ClumpExtConstruct(void* object, TvInt32, TvInt32) {
    ClumpExt(static_cast<TvClump*>(object))->world = nullptr;
    return object;
}

void* ClumpExtDestruct(void* object, TvInt32, TvInt32) {
    auto* clump = static_cast<TvClump*>(object);
    if (ClumpExt(clump)->world) TvWorldRemoveClump(ClumpExt(clump)->world, clump);
    return object;
}

void VisibleSectors(TvCamera* camera);

TvFramedObject* CameraWorldSync(TvFramedObject* object) {
    auto* camera = reinterpret_cast<TvCamera*>(object);
    TvFramedObject* result = CameraExt(camera)->savedSync(object);
    // The visible list is rebuilt only while the camera is in a world; outside one it keeps count
    // 0 from CameraLeave.
    if (CameraExt(camera)->world) VisibleSectors(camera);
    return result;
}

TvCamera* CameraWorldBegin(TvCamera* camera) {
    // TvWorldSectorRenderDefault and TvWorldRender read this world while the update runs.
    TvEngineInstance->currentWorld = CameraExt(camera)->world;
    // Each camera update starts a new render frame, so atomics drawn for the previous update can
    // be drawn again; the 16-bit counter wraps.
    ++TvEngineInstance->renderFrame;
    return CameraExt(camera)->savedBegin(camera);
}

TvCamera* CameraWorldEnd(TvCamera* camera) {
    TvEngineInstance->currentWorld = nullptr;
    return CameraExt(camera)->savedEnd(camera);
}

void* CameraExtConstruct(void* object, TvInt32, TvInt32) {
    auto* camera = static_cast<TvCamera*>(object);
    CameraWorldExt* ext = CameraExt(camera);
    *ext = CameraWorldExt{};
    // The link starts detached, pointing to itself, until CameraJoin puts it in a world's camera
    // list.
    ext->inWorld.next = ext->inWorld.prev = &ext->inWorld;
    ext->savedSync = camera->object.sync;
    ext->savedBegin = camera->beginUpdate;
    ext->savedEnd = camera->endUpdate;
    camera->object.sync = CameraWorldSync;
    camera->beginUpdate = CameraWorldBegin;
    camera->endUpdate = CameraWorldEnd;
    return object;
}

void* CameraExtDestruct(void* object, TvInt32, TvInt32) {
    auto* camera = static_cast<TvCamera*>(object);
    CameraWorldExt* ext = CameraExt(camera);
    if (ext->world) TvWorldRemoveCamera(ext->world, camera);
    // The visible sector array belongs to the extension and outlives leaving a world; it is freed
    // only here.
    if (ext->sectors) TvFree(ext->sectors);
    ext->sectors = nullptr;
    ext->capacity = ext->count = 0;
    return object;
}

void* CameraExtCopy(void* dst, const void*, TvInt32, TvInt32) {
    // A copy keeps what its own construction set: it starts outside any
    // world, with no visible sectors of its own yet.
    return dst;
}

void* WorldPrivateConstruct(void* object, TvInt32, TvInt32) {
    auto* world = static_cast<TvWorld*>(object);
    WorldPrivate(world)->numPlanes = 0;
    TvLinkListInit(&WorldPrivate(world)->cameras);
    return object;
}

} // namespace

namespace tvworld {

void AtomicTiesFree(TvAtomic* atomic) {
    TiesFree(&atomic->ties, Ties()->atomicTies);
}
void LightTiesFree(TvLight* light) {
    TiesFree(&light->ties, Ties()->lightTies);
}

bool RegisterWorldExtensions() {
    worldPrivateOffset =
        TvPluginRegistryAdd(&worldRegistry, sizeof(WorldPrivateExt), tvID_WORLDMODULE,
                            WorldPrivateConstruct, nullptr, nullptr);
    cameraWorldOffset =
        TvCameraRegisterPlugin(sizeof(CameraWorldExt), tvID_WORLDMODULE, CameraExtConstruct,
                               CameraExtDestruct, CameraExtCopy);
    atomicWorldOffset =
        TvPluginRegistryAdd(&atomicRegistry, sizeof(AtomicWorldExt), tvID_WORLDMODULE,
                            AtomicExtConstruct, AtomicExtDestruct, nullptr);
    clumpWorldOffset = TvPluginRegistryAdd(&clumpRegistry, sizeof(ClumpWorldExt), tvID_WORLDMODULE,
                                           ClumpExtConstruct, ClumpExtDestruct, nullptr);
    lightWorldOffset = TvPluginRegistryAdd(&lightRegistry, sizeof(LightWorldExt), tvID_WORLDMODULE,
                                           LightExtConstruct, LightExtDestruct, nullptr);
    // Registration fails as a whole if any one of the five extensions got no offset.
    return worldPrivateOffset >= 0 && cameraWorldOffset >= 0 && atomicWorldOffset >= 0 &&
           clumpWorldOffset >= 0 && lightWorldOffset >= 0;
}

} // namespace tvworld

TvWorld* TvAtomicGetWorld(const TvAtomic* atomic) {
    return AtomicExt(atomic)->world;
}
TvWorld* TvLightGetWorld(const TvLight* light) {
    return LightExt(light)->world;
}
TvWorld* TvClumpGetWorld(const TvClump* clump) {
    return ClumpExt(clump)->world;
}
TvWorld* TvCameraGetWorld(const TvCamera* camera) {
    return CameraExt(camera)->world;
}

// The array stays owned by the camera; it is valid until the camera is next synced, leaves its
// world or is destroyed.
TvWorldSector** TvCameraGetVisibleSectors(const TvCamera* camera, TvInt32* count) {
    *count = CameraExt(camera)->count;
    return CameraExt(camera)->sectors;
}

// ---- Visible sectors ----------------------------------------------------------------------------

namespace {

constexpr TvUInt32 kSectorListHint = TvHint(tvHINTGROWABLE | tvHINTOBJECT, tvID_WORLDMODULE);

// A box is dropped only when one plane alone rejects it, so a box near the frustum's edges may be
// kept though it lies outside.
bool SectorOutside(const TvCamera* camera, const TvBBox& box) {
    for (const TvFrustumPlane& plane : camera->frustumPlanes) {
        // The corner furthest against the normal: if even it is outside,
        // the whole box is.
        const TvVec3 corner = {plane.closestX ? box.inf.x : box.sup.x,
                               plane.closestY ? box.inf.y : box.sup.y,
                               plane.closestZ ? box.inf.z : box.sup.z};
        // A positive distance means even the nearest corner lies on the outer side of this plane.
        if (TvVec3Dot(plane.normal, corner) - plane.distance > 0) return true;
    }
    return false;
}

bool AppendVisible(CameraWorldExt* ext, TvWorldSector* sector) {
    // Grows in steps of 50 entries: the first append allocates 50, the 51st reallocates to 100.
    if (ext->count == ext->capacity) {
        const TvInt32 capacity = ext->capacity + 50;
        auto* grown = static_cast<TvWorldSector**>(
            ext->sectors
                ? TvRealloc(ext->sectors, sizeof(void*) * size_t(capacity), kSectorListHint)
                : TvMalloc(sizeof(void*) * size_t(capacity), kSectorListHint));
        // On failure the old array and count stay as they were and the caller stops the walk.
        if (!grown) {
            Raise(tvERROUTOFMEMORY);
            return false;
        }
        ext->sectors = grown;
        ext->capacity = capacity;
    }
    ext->sectors[ext->count++] = sector;
    return true;
}

void VisibleSectors(TvCamera* camera) {
    CameraWorldExt* ext = CameraExt(camera);
    const TvWorld* world = ext->world;
    // The list is rebuilt from empty on every call; with no root sector it stays empty.
    ext->count = 0;
    TvFrame* frame = TvCameraGetFrame(camera);
    if (!world->rootSector) return;
    // A camera without a frame is treated as being at the origin for ordering.
    const TvVec3 eye = frame ? TvFrameGetWorldMatrix(frame)->pos : TvVec3{0, 0, 0};
    const TvBBox& box = camera->frustumBoundBox;
    struct None {};
    // Where both sides are reached, the one nearer the eye goes first when
    // drawing front to back, the further one first otherwise.
    WalkSectors(world->rootSector, None{}, [&](TvSector* s, const None&, None*, None*) {
        if (IsLeaf(s)) {
            auto* sector = reinterpret_cast<TvWorldSector*>(s);
            const bool stop =
                !SectorOutside(camera, sector->boundingBox) && !AppendVisible(ext, sector);
            return stop ? unsigned(kWalkStop) : 0u;
        }
        auto* p = reinterpret_cast<TvPlaneSector*>(s);
        // A negative d1 means the frustum's box starts below the left extent and reaches the left
        // child; a negative d2 means it ends above the right extent and reaches the right child.
        const float d1 = Axis(box.inf, p->type) - p->leftValue;
        const float d2 = p->rightValue - Axis(box.sup, p->type);
        if (d1 < 0 && d2 < 0) {
            const bool rightIsNear = Axis(eye, p->type) > p->value;
            const bool farFirst = world->renderOrder == tvWORLDORDERBACKTOFRONT;
            // Example: drawing front to back with the eye on the right side gives farFirst false
            // and rightIsNear true, so the right child is walked first; back to front with the
            // same eye, the left one is.
            return unsigned(kWalkBoth) | (farFirst != rightIsNear ? unsigned(kWalkRightFirst) : 0u);
        }
        return d1 < 0 ? unsigned(kWalkLeft) : unsigned(kWalkRight);
    });
    // Passes the device 1 for front-to-back order and 0 otherwise, after the list is built.
    TvEngineInstance->standardFuncs[tvDEV_WORLD_HINT](
        nullptr, nullptr, world->renderOrder == tvWORLDORDERFRONTTOBACK ? 1 : 0);
}

} // namespace

// ---- Membership
// ----------------------------------------------------------------------------------

namespace {

void MarkFrame(TvFrame* frame) {
    if (frame) TvFrameMarkDirty(frame);
}

void LightJoin(TvWorld* world, TvLight* light) {
    LightExt(light)->world = world;
    // Positioned lights go to the local list and have their frame marked so they get tied; the
    // rest go to the global list.
    if (TvLightGetType(light) & tvLIGHTPOSITIONINGSTART) {
        TvLinkListAddFront(&world->localLights, &light->inWorld);
        MarkFrame(TvLightGetFrame(light));
    } else {
        TvLinkListAddFront(&world->globalLights, &light->inWorld);
    }
}

void LightLeave(TvLight* light) {
    LightExt(light)->world = nullptr;
    LightTiesFree(light);
    TvLinkRemove(&light->inWorld);
}

void CameraJoin(TvWorld* world, TvCamera* camera) {
    CameraExt(camera)->world = world;
    TvLinkListAddFront(&WorldPrivate(world)->cameras, &CameraExt(camera)->inWorld);
    MarkFrame(TvCameraGetFrame(camera));
}

void CameraLeave(TvCamera* camera) {
    CameraExt(camera)->world = nullptr;
    CameraExt(camera)->count = 0;
    TvLinkRemove(&CameraExt(camera)->inWorld);
}

} // namespace

TvWorld* TvWorldAddCamera(TvWorld* world, TvCamera* camera) {
    // Leaving first keeps the camera's single world link out of two camera lists at once.
    if (CameraExt(camera)->world) CameraLeave(camera);
    CameraJoin(world, camera);
    return world;
}

TvWorld* TvWorldRemoveCamera(TvWorld* world, TvCamera* camera) {
    if (!CameraExt(camera)->world) {
        // A camera not in a world gives null, with no error raised.
        return nullptr;
    }
    CameraLeave(camera);
    return world;
}

TvWorld* TvWorldAddLight(TvWorld* world, TvLight* light) {
    if (LightExt(light)->world) LightLeave(light);
    LightJoin(world, light);
    return world;
}

TvWorld* TvWorldRemoveLight(TvWorld* world, TvLight* light) {
    // Returns the given world even when the light was in no world.
    if (LightExt(light)->world) LightLeave(light);
    return world;
}

TvWorld* TvWorldAddClump(TvWorld* world, TvClump* clump) {
    // A clump already in a world is removed from it first, so its atomics, lights and cameras move
    // together.
    if (ClumpExt(clump)->world) TvWorldRemoveClump(ClumpExt(clump)->world, clump);
    TvLinkListAddFront(&world->clumpList, &clump->inWorldLink);
    ++world->numClumpsInWorld;
    ClumpExt(clump)->world = world;
    TvClumpForAllAtomics(
        clump,
        [](TvAtomic* atomic, void* data) {
            // Atomics get no ties here; AtomicWorldSync ties them once they sync with a world set,
            // and their frames are marked dirty.
            AtomicExt(atomic)->world = static_cast<TvWorld*>(data);
            MarkFrame(TvAtomicGetFrame(atomic));
            return atomic;
        },
        world);
    TvClumpForAllLights(
        clump,
        [](TvLight* light, void* data) {
            if (LightExt(light)->world) LightLeave(light);
            LightJoin(static_cast<TvWorld*>(data), light);
            return light;
        },
        world);
    TvClumpForAllCameras(
        clump,
        [](TvCamera* camera, void* data) {
            if (CameraExt(camera)->world) CameraLeave(camera);
            CameraJoin(static_cast<TvWorld*>(data), camera);
            return camera;
        },
        world);
    MarkFrame(TvClumpGetFrame(clump));
    return world;
}

TvWorld* TvWorldRemoveClump(TvWorld* world, TvClump* clump) {
    // Unlike removing a camera, this raises an error when the clump is in no world.
    if (!ClumpExt(clump)->world) {
        Raise(tvERRNOTINWORLD);
        return nullptr;
    }
    // The clump's own world is used, whatever world was passed in.
    world = ClumpExt(clump)->world;
    --world->numClumpsInWorld;
    // Moves the world's current clump link past this clump, so a walk of the clump list that is
    // stopped on it can go on after the removal.
    if (world->currentClumpLink == &clump->inWorldLink) {
        world->currentClumpLink = clump->inWorldLink.next;
    }
    TvLinkRemove(&clump->inWorldLink);
    TvClumpForAllAtomics(
        clump,
        [](TvAtomic* atomic, void*) {
            // Instance data is freed along with the ties, since both belong to the world the
            // atomic is leaving.
            InstanceFree(&atomic->instanceData);
            AtomicTiesFree(atomic);
            AtomicExt(atomic)->world = nullptr;
            return atomic;
        },
        nullptr);
    TvClumpForAllLights(
        clump,
        [](TvLight* light, void*) {
            if (LightExt(light)->world) LightLeave(light);
            return light;
        },
        nullptr);
    TvClumpForAllCameras(
        clump,
        [](TvCamera* camera, void*) {
            if (CameraExt(camera)->world) CameraLeave(camera);
            return camera;
        },
        nullptr);
    ClumpExt(clump)->world = nullptr;
    return world;
}

// ---- Rendering ----------------------------------------------------------------------------------

TvWorldSector* TvWorldSectorRenderDefault(TvWorldSector* sector) {
    // An empty sector draws nothing but still counts as rendered, so its atomics are still drawn.
    if (sector->numTriangles == 0) {
        return sector;
    }
    const TvWorld* world = TvEngineInstance->currentWorld;
    // The sector's own pipeline comes first, then the current world's, else null.
    TvPipeline* pipeline = sector->pipeline ? sector->pipeline : world ? world->pipeline : nullptr;
    return PipelineExecute(pipeline, sector, tvPIPELINEWORLDSECTOR) ? sector : nullptr;
}

TvWorld* TvWorldSetSectorRenderCallBack(TvWorld* world, TvWorldSectorCallBackRender callback) {
    // A null callback restores the default sector renderer.
    world->renderCallBack = callback ? callback : TvWorldSectorRenderDefault;
    return world;
}

TvWorld* TvWorldRender(TvWorld* world) {
    const TvCamera* camera = TvEngineInstance->currentCamera;
    if (!camera || CameraExt(camera)->world != world) {
        return world; // a camera outside this world sees none of it
    }
    // Callbacks come from the world of the current camera update, falling back to this world when
    // no update is running.
    const TvWorld* current =
        TvEngineInstance->currentWorld ? TvEngineInstance->currentWorld : world;
    const TvUInt16 frame = TvEngineInstance->renderFrame;
    const CameraWorldExt* ext = CameraExt(camera);
    for (TvInt32 i = 0; i < ext->count; ++i) {
        TvWorldSector* sector = ext->sectors[i];
        // A sector whose callback fails has its atomics skipped.
        if (!current->renderCallBack(sector)) continue;
        TvLink* end = TvLinkListTerminator(&sector->atomicTies);
        for (TvLink* link = TvLinkListFirst(&sector->atomicTies); link != end;) {
            TvLink* next = link->next;
            auto* atomic =
                static_cast<TvAtomic*>(TV_LINK_RECORD(link, TvSectorTie, inSector)->object);
            // Only atomics flagged for rendering and not yet drawn this frame are tested; the
            // frame is set before the test, so an atomic rejected by the frustum is not tested
            // again from another sector.
            if ((atomic->object.header.flags & tvATOMICRENDER) && atomic->renderFrame != frame) {
                atomic->renderFrame = frame;
                if (TvCameraFrustumTestSphere(camera, TvAtomicGetWorldBoundingSphere(atomic)) !=
                    tvSPHEREOUTSIDE) {
                    atomic->renderCallBack(atomic);
                }
            }
            link = next;
        }
    }
    return world;
}
// ---- Partition boxes and sector meshes ----------------------------------------------------

namespace tvworld {

void ComputePartitionBoxes(TvWorld* world) {
    // Each node gets its parent's box; a plane's children are cut at its extents before their
    // visits.
    const bool ok = WalkSectors(world->rootSector, world->boundingBox,
                                [](TvSector* s, const TvBBox& box, TvBBox* left, TvBBox* right) {
                                    if (IsLeaf(s)) {
                                        reinterpret_cast<TvWorldSector*>(s)->boundingBox = box;
                                        return 0u;
                                    }
                                    auto* p = reinterpret_cast<TvPlaneSector*>(s);
                                    // Example: a parent spanning x 0..10 with leftValue 6 and
                                    // rightValue 4 gives a left child of 0..6 and a right child of
                                    // 4..10.
                                    Axis(left->sup, p->type) = p->leftValue;
                                    Axis(right->inf, p->type) = p->rightValue;
                                    return unsigned(kWalkBoth);
                                });
    // A failed walk leaves some sectors without their boxes.
    if (!ok) Raise(tvERROUTOFMEMORY);
}

bool BuildSectorMeshes(TvWorld* world) {
    bool ok = true;
    const bool strips = (world->flags & tvFORMATSTRIPS) != 0;
    const bool walked = ForEachSector(world, [&](TvWorldSector* sector) {
        // Sectors that already have a mesh are kept, and after one failure the remaining sectors
        // are skipped.
        if (!ok || sector->mesh) return;
        if (sector->numTriangles == 0 || sector->numVertices == 0 || !sector->triangles) {
            // Sectors with nothing to draw share the one empty mesh header instead of getting
            // their own.
            sector->mesh = &emptyMeshHeader;
            return;
        }
        const size_t n = sector->numTriangles;
        TempArray<SortEntry> entries(n, 0x502);
        if (!entries.ok(n)) {
            ok = false;
            return;
        }
        SlotTables slots;
        for (size_t i = 0; i < n; ++i) {
            const TvTriangle& t = sector->triangles[i];
            SortEntry& e = entries[i];
            std::memcpy(e.v, t.vertIndex, sizeof(e.v));
            e.matIndex = t.matIndex;
            // A triangle's material is found through the sector's window into the world's list;
            // base 3 and matIndex 2 give index 5, valid only if the list holds more than 5.
            const TvUInt32 index = TvUInt32(sector->matListWindowBase) + t.matIndex;
            const bool valid =
                t.vertIndex[0] < sector->numVertices && t.vertIndex[1] < sector->numVertices &&
                t.vertIndex[2] < sector->numVertices && index < TvUInt32(world->matList.count);
            // A triangle with a vertex index or material index out of range gets a null material
            // and takes no slots.
            e.material = valid ? world->matList.materials[index] : nullptr;
            if (e.material) AssignSlots(&e, &slots);
        }
        sector->mesh = MeshBuild(entries.data(), TvInt32(n), strips);
        // A sector whose mesh fails stops mesh building for all later sectors.
        ok = sector->mesh != nullptr;
    });
    if (!walked) Raise(tvERROUTOFMEMORY);
    return ok && walked;
}

WorldNode* NodeOf(const TvWorld* world) {
    TvLinkList* list = &Worlds()->worlds;
    for (TvLink* l = TvLinkListFirst(list); l != TvLinkListTerminator(list); l = l->next) {
        WorldNode* node = TV_LINK_RECORD(l, WorldNode, link);
        if (node->world == world) return node;
    }
    return nullptr;
}

} // namespace tvworld

// ---- Teardown and lookup ------------------------------------------------------------------------

TvBool TvWorldDestroy(TvWorld* world) {
    // Destroying a null world counts as success.
    if (!world) {
        return 1;
    }
    // Members are let go first, so none keeps a pointer to the freed world.
    while (!TvLinkListEmpty(&world->clumpList)) {
        TvWorldRemoveClump(
            world, TV_LINK_RECORD(TvLinkListFirst(&world->clumpList), TvClump, inWorldLink));
    }
    for (TvLinkList* lights : {&world->localLights, &world->globalLights}) {
        while (!TvLinkListEmpty(lights)) {
            LightLeave(TV_LINK_RECORD(TvLinkListFirst(lights), TvLight, inWorld));
        }
    }
    TvLinkList* cameras = &WorldPrivate(world)->cameras;
    while (!TvLinkListEmpty(cameras)) {
        auto* ext = TV_LINK_RECORD(TvLinkListFirst(cameras), CameraWorldExt, inWorld);
        CameraLeave(
            reinterpret_cast<TvCamera*>(reinterpret_cast<TvUInt8*>(ext) - cameraWorldOffset));
    }
    // The world leaves the module's list before its tree is freed, so searches no longer find it.
    WorldNode* node = NodeOf(world);
    if (node) {
        TvLinkRemove(&node->link);
        TvFreeListGiveBack(Worlds()->nodes, node);
    }
    // A partly read tree may hold null children (skipped by the walk) and
    // sectors whose extensions were never constructed (marked -2).
    ForEachSector(world, [](TvWorldSector* sector) {
        MeshHeaderFree(sector->mesh);
        sector->mesh = nullptr;
    });
    TvMaterialListDestroy(&world->matList);
    ForEachSector(world, [](TvWorldSector* sector) {
        InstanceFree(&sector->instanceData);
        SectorTiesFree(&sector->atomicTies, Ties()->atomicTies);
        SectorTiesFree(&sector->lightTies, Ties()->lightTies);
        // Only atomic sectors had their extensions constructed, so only they are destructed.
        if (sector->type == tvSECTORATOMIC) TvPluginRegistryDestruct(&sectorRegistry, sector);
    });
    // A world with this flag set holds its tree inside its own block, which the final TvFree
    // releases along with the world.
    if (!(world->header.privateFlags & 1)) {
        // A built world: every node is a block of its own, each sector's
        // arrays inside its sector's block. The walk reads a plane's
        // children before the visit frees it.
        struct None {};
        WalkSectors(world->rootSector, None{}, [](TvSector* s, const None&, None*, None*) {
            TvFree(s);
            return unsigned(kWalkBoth);
        });
    }
    TvPluginRegistryDestruct(&worldRegistry, world);
    TvFree(world);
    return 1;
}

// Finds the world a sector belongs to by searching every world in turn; null if none holds it.
TvWorld* TvWorldFromSector(const TvWorldSector* sector) {
    TvLinkList* list = &Worlds()->worlds;
    const auto* at = reinterpret_cast<const TvUInt8*>(sector);
    for (TvLink* l = TvLinkListFirst(list); l != TvLinkListTerminator(list); l = l->next) {
        WorldNode* node = TV_LINK_RECORD(l, WorldNode, link);
        const auto* start = reinterpret_cast<const TvUInt8*>(node->world);
        if (node->world->header.privateFlags & 1) {
            // A single-block world holds the sector when its address falls inside that world's
            // block.
            if (at >= start && at < start + node->blockSize) return node->world;
            continue;
        }
        bool found = false;
        struct None {};
        WalkSectors(node->world->rootSector, None{}, [&](TvSector* s, const None&, None*, None*) {
            // Other worlds are searched by walking their tree and comparing node pointers,
            // stopping at the first match.
            found = s == reinterpret_cast<const TvSector*>(sector);
            return found ? unsigned(kWalkStop) : unsigned(kWalkBoth);
        });
        if (found) return node->world;
    }
    return nullptr;
}
