// Worlds: the BSP of plane and world sectors, the world chunk (11, 10, 9),
// visible sectors of cameras, sector ties of atomics and lights, and world
// rendering.
#include "engine/world/world_internal.h"

#include <algorithm>

using namespace tvworld;

namespace tvworld {
TvPluginRegistry worldRegistry = TV_PLUGIN_REGISTRY_INIT(sizeof(TvWorld));
TvPluginRegistry sectorRegistry = TV_PLUGIN_REGISTRY_INIT(sizeof(TvWorldSector));
TvInt32 worldModuleOffset = -1, tieModuleOffset = -1;
TvInt32 worldPrivateOffset = -1, atomicWorldOffset = -1, lightWorldOffset = -1,
        clumpWorldOffset = -1, cameraWorldOffset = -1;
const TvWorld* sectorOwnerWorld = nullptr;

void* WorldModuleOpen(void* engine, TvInt32 offset, TvInt32) {
    worldModuleOffset = offset;
    TvLinkListInit(&Worlds()->worlds);
    Worlds()->nodes = TvFreeListCreate(sizeof(WorldNode), 8, 0, 0x40507);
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
    Ties()->atomicTies = TvFreeListCreate(sizeof(TvSectorTie), 256, 0, 0x40507);
    Ties()->lightTies = TvFreeListCreate(sizeof(TvSectorTie), 32, 0, 0x40507);
    TvEngineInstance->renderFrame = 1;
    return Ties()->atomicTies && Ties()->lightTies ? engine : nullptr;
}

void* TieModuleClose(void* engine, TvInt32, TvInt32) {
    for (TvFreeList** list : {&Ties()->atomicTies, &Ties()->lightTies}) {
        if (*list) TvFreeListDestroy(*list);
        *list = nullptr;
    }
    return engine;
}
} // namespace tvworld

namespace {

constexpr TvUInt32 kWorldHint = 0x3000b;
constexpr TvUInt32 kWorldBody = 64;
constexpr TvUInt32 kPlaneBody = 24;
constexpr TvUInt32 kSectorHead = 44;
// Sector triangles are stored as v0, v1, v2, material from this version on.
constexpr TvUInt32 kNewTriangleVersion = 0x36002;
// Refused beyond this: the world's single block is sized from its header
// before any sector is read, so the header must not be able to ask for more
// than a level could use.
constexpr TvUInt64 kMaxWorldBlock = TvUInt64(256) << 20;
// Records carved from the block hold pointers.
constexpr size_t kAlign = 8;

bool IsLeaf(const TvSector* s) {
    return s->type < 0;
}
float Axis(const TvVec3& v, TvInt32 axis) {
    return (&v.x)[axis >> 2];
}
float& Axis(TvVec3& v, TvInt32 axis) {
    return (&v.x)[axis >> 2];
}

// A stack for BSP walks: deep enough for the world's plane count, on the
// machine stack for the usual shallow trees.
template <typename T> class WalkStack {
  public:
    explicit WalkStack(const TvWorld* world) {
        size_t need = size_t(WorldPrivate(world)->numPlanes) + 2;
        if (need > 64) {
            heap_ = static_cast<T*>(TvMalloc(need * sizeof(T), 0x10507));
            if (!heap_) Raise(tvERROUTOFMEMORY);
        }
        items_ = heap_ ? heap_ : local_;
        capacity_ = heap_ ? need : 64;
    }
    ~WalkStack() {
        if (heap_) TvFree(heap_);
    }
    bool ok() const { return heap_ || capacity_ == 64; }
    void push(const T& t) {
        if (size_ < capacity_) items_[size_++] = t;
    }
    bool pop(T* t) {
        if (size_ == 0) return false;
        *t = items_[--size_];
        return true;
    }

  private:
    T local_[64];
    T* heap_ = nullptr;
    T* items_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
};

// Visits every world sector, left to right.
template <typename Fn> void ForEachSector(const TvWorld* world, Fn fn) {
    if (!world->rootSector) return;
    WalkStack<TvSector*> stack(world);
    TvSector* s = world->rootSector;
    for (;;) {
        if (IsLeaf(s)) {
            fn(reinterpret_cast<TvWorldSector*>(s));
            if (!stack.pop(&s)) return;
        } else {
            auto* p = reinterpret_cast<TvPlaneSector*>(s);
            stack.push(p->rightSubTree);
            s = p->leftSubTree;
        }
    }
}

// Visits the sectors a box reaches: the left child when the box starts
// below the left extent, the right one when it ends above the right extent.
template <typename Fn> void ForEachSectorInBox(const TvWorld* world, const TvBBox& box, Fn fn) {
    WalkStack<TvSector*> stack(world);
    TvSector* s = world->rootSector;
    while (s) {
        if (IsLeaf(s)) {
            fn(reinterpret_cast<TvWorldSector*>(s));
            if (!stack.pop(&s)) return;
            continue;
        }
        auto* p = reinterpret_cast<TvPlaneSector*>(s);
        const bool left = Axis(box.inf, p->type) < p->leftValue;
        const bool right = Axis(box.sup, p->type) > p->rightValue;
        if (left && right) {
            stack.push(p->rightSubTree);
            s = p->leftSubTree;
        } else if (left) {
            s = p->leftSubTree;
        } else if (right) {
            s = p->rightSubTree;
        } else if (!stack.pop(&s)) {
            return;
        }
    }
}

// ---- Ties ---------------------------------------------------------------------------------

void TiesFree(TvLinkList* ties, TvFreeList* list) {
    TvLink* end = TvLinkListTerminator(ties);
    for (TvLink* link = TvLinkListFirst(ties); link != end;) {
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

void TieTo(const TvWorld* world, const TvBBox& box, void* object, TvLinkList* objectTies,
           bool light) {
    TvFreeList* list = light ? Ties()->lightTies : Ties()->atomicTies;
    ForEachSectorInBox(world, box, [&](TvWorldSector* sector) {
        auto* tie = static_cast<TvSectorTie*>(TvFreeListTake(list, 0x30507));
        if (!tie) {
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
    if (!world || !frame || !(TvLightGetType(light) & tvLIGHTPOSITIONINGSTART)) return;
    TieTo(world, BoxAround(TvFrameGetWorldMatrix(frame)->pos, light->radius), light, &light->ties,
          true);
}

// ---- Extensions of atomics, lights, clumps and cameras ---------------------------------------

TvFramedObject* AtomicWorldSync(TvFramedObject* object) {
    auto* atomic = reinterpret_cast<TvAtomic*>(object);
    TvFramedObject* result = AtomicExt(atomic)->savedSync(object);
    if (AtomicExt(atomic)->world) TieAtomic(atomic);
    return result;
}

void* AtomicExtConstruct(void* object, TvInt32, TvInt32) {
    auto* atomic = static_cast<TvAtomic*>(object);
    AtomicExt(atomic)->world = nullptr;
    AtomicExt(atomic)->savedSync = atomic->object.sync;
    atomic->object.sync = AtomicWorldSync;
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
    if (CameraExt(camera)->world) VisibleSectors(camera);
    return result;
}

TvCamera* CameraWorldBegin(TvCamera* camera) {
    TvEngineInstance->currentWorld = CameraExt(camera)->world;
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

TvWorldSector** TvCameraGetVisibleSectors(const TvCamera* camera, TvInt32* count) {
    *count = CameraExt(camera)->count;
    return CameraExt(camera)->sectors;
}

// ---- Visible sectors ----------------------------------------------------------------------------

namespace {

bool SectorOutside(const TvCamera* camera, const TvBBox& box) {
    for (const TvFrustumPlane& plane : camera->frustumPlanes) {
        // The corner furthest against the normal: if even it is outside,
        // the whole box is.
        const TvVec3 corner = {plane.closestX ? box.inf.x : box.sup.x,
                               plane.closestY ? box.inf.y : box.sup.y,
                               plane.closestZ ? box.inf.z : box.sup.z};
        if (TvVec3Dot(plane.normal, corner) - plane.distance > 0) return true;
    }
    return false;
}

bool AppendVisible(CameraWorldExt* ext, TvWorldSector* sector) {
    if (ext->count == ext->capacity) {
        const TvInt32 capacity = ext->capacity + 50;
        auto* grown = static_cast<TvWorldSector**>(
            ext->sectors ? TvRealloc(ext->sectors, sizeof(void*) * size_t(capacity), 0x1030507)
                         : TvMalloc(sizeof(void*) * size_t(capacity), 0x1030507));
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
    ext->count = 0;
    TvFrame* frame = TvCameraGetFrame(camera);
    if (!world->rootSector) return;
    const TvVec3 eye = frame ? TvFrameGetWorldMatrix(frame)->pos : TvVec3{0, 0, 0};
    const TvBBox& box = camera->frustumBoundBox;
    WalkStack<TvSector*> stack(world);
    TvSector* s = world->rootSector;
    while (s) {
        if (IsLeaf(s)) {
            auto* sector = reinterpret_cast<TvWorldSector*>(s);
            if (!SectorOutside(camera, sector->boundingBox) && !AppendVisible(ext, sector)) break;
            if (!stack.pop(&s)) break;
            continue;
        }
        auto* p = reinterpret_cast<TvPlaneSector*>(s);
        const float d1 = Axis(box.inf, p->type) - p->leftValue;
        const float d2 = p->rightValue - Axis(box.sup, p->type);
        if (d1 < 0 && d2 < 0) {
            const bool rightIsNear = Axis(eye, p->type) > p->value;
            const bool farFirst = world->renderOrder == tvWORLDORDERBACKTOFRONT;
            TvSector* near = rightIsNear ? p->rightSubTree : p->leftSubTree;
            TvSector* far = rightIsNear ? p->leftSubTree : p->rightSubTree;
            stack.push(farFirst ? near : far);
            s = farFirst ? far : near;
        } else if (d1 < 0) {
            s = p->leftSubTree;
        } else {
            s = p->rightSubTree;
        }
    }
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
    if (CameraExt(camera)->world) CameraLeave(camera);
    CameraJoin(world, camera);
    return world;
}

TvWorld* TvWorldRemoveCamera(TvWorld* world, TvCamera* camera) {
    if (!CameraExt(camera)->world) {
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
    if (LightExt(light)->world) LightLeave(light);
    return world;
}

TvWorld* TvWorldAddClump(TvWorld* world, TvClump* clump) {
    if (ClumpExt(clump)->world) TvWorldRemoveClump(ClumpExt(clump)->world, clump);
    TvLinkListAddFront(&world->clumpList, &clump->inWorldLink);
    ++world->numClumpsInWorld;
    ClumpExt(clump)->world = world;
    TvClumpForAllAtomics(
        clump,
        [](TvAtomic* atomic, void* data) {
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
    if (!ClumpExt(clump)->world) {
        Raise(tvERRNOTINWORLD);
        return nullptr;
    }
    world = ClumpExt(clump)->world;
    --world->numClumpsInWorld;
    if (world->currentClumpLink == &clump->inWorldLink) {
        world->currentClumpLink = clump->inWorldLink.next;
    }
    TvLinkRemove(&clump->inWorldLink);
    TvClumpForAllAtomics(
        clump,
        [](TvAtomic* atomic, void*) {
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
    if (sector->numTriangles == 0) {
        return sector;
    }
    const TvWorld* world = TvEngineInstance->currentWorld;
    TvPipeline* pipeline = sector->pipeline ? sector->pipeline : world ? world->pipeline : nullptr;
    return PipelineExecute(pipeline, sector, tvPIPELINEWORLDSECTOR) ? sector : nullptr;
}

TvWorld* TvWorldSetSectorRenderCallBack(TvWorld* world, TvWorldSectorCallBackRender callback) {
    world->renderCallBack = callback ? callback : TvWorldSectorRenderDefault;
    return world;
}

TvWorld* TvWorldRender(TvWorld* world) {
    const TvCamera* camera = TvEngineInstance->currentCamera;
    if (!camera || CameraExt(camera)->world != world) {
        return world; // a camera outside this world sees none of it
    }
    const TvWorld* current =
        TvEngineInstance->currentWorld ? TvEngineInstance->currentWorld : world;
    const TvUInt16 frame = TvEngineInstance->renderFrame;
    const CameraWorldExt* ext = CameraExt(camera);
    for (TvInt32 i = 0; i < ext->count; ++i) {
        TvWorldSector* sector = ext->sectors[i];
        if (!current->renderCallBack(sector)) continue;
        TvLink* end = TvLinkListTerminator(&sector->atomicTies);
        for (TvLink* link = TvLinkListFirst(&sector->atomicTies); link != end;) {
            TvLink* next = link->next;
            auto* atomic =
                static_cast<TvAtomic*>(TV_LINK_RECORD(link, TvSectorTie, inSector)->object);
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

// ---- Reading
// ---------------------------------------------------------------------------------------

namespace {

struct WorldBody {
    TvInt32 rootIsLeaf;
    TvVec3 origin;
    TvInt32 numTriangles, numVertices, numPlanes, numSectors;
    TvInt32 reserved; // must not be positive
    TvUInt32 flags;
    TvBBox box;
};
static_assert(sizeof(WorldBody) == kWorldBody, "world body layout");

// Carves records and arrays out of the world's block, never past its end.
struct Carver {
    TvUInt8* cursor;
    TvUInt8* end;
    void* take(size_t bytes) {
        auto at = reinterpret_cast<uintptr_t>(cursor);
        at = (at + kAlign - 1) & ~uintptr_t(kAlign - 1);
        if (at > reinterpret_cast<uintptr_t>(end) ||
            bytes > size_t(end - reinterpret_cast<TvUInt8*>(at))) {
            Raise(TvErrorCode(tvERRREADFAILED, "world data exceeds its header's totals"));
            return nullptr;
        }
        cursor = reinterpret_cast<TvUInt8*>(at) + bytes;
        return reinterpret_cast<void*>(at);
    }
};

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
    if (st->planesLeft-- <= 0) {
        Raise(TvErrorCode(tvERRREADFAILED, "more planes than the header counts"));
        return nullptr;
    }
    if (!ReadStruct(stream, body, kPlaneBody)) return nullptr;
    const TvInt32 axis = GetI32(body);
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
    const bool extents = (st->world->flags & tvFORMATPLANEEXTENTS) != 0;
    plane->leftValue = extents ? GetF32(body + 16) : plane->value;
    plane->rightValue = extents ? GetF32(body + 20) : plane->value;
    return reinterpret_cast<TvSector*>(plane);
}

bool ReadSectorArrays(TvStream* stream, ReadState* st, TvWorldSector* sector, TvUInt32 version,
                      TvUInt32 available) {
    const TvUInt32 flags = st->world->flags;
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
        if (version < kNewTriangleVersion) {
            // Two words: v0 high and material low, then v2 high and v1 low.
            for (size_t i = 0; i < t; ++i) {
                TvUInt32 w[2];
                std::memcpy(w, sector->triangles + i, 8);
                sector->triangles[i] = TvTriangle{
                    {TvUInt16(w[0] >> 16), TvUInt16(w[1]), TvUInt16(w[1] >> 16)}, TvUInt16(w[0])};
            }
        }
    }
    return available == needed || TvStreamSkip(stream, TvUInt32(available - needed)) != nullptr;
}

// *at receives the sector as soon as it is carved, so that teardown finds it
// whatever happens next; it stays marked -2 until its extensions exist.
bool ReadSector(TvStream* stream, ReadState* st, TvSector** at) {
    if (st->sectorsLeft-- <= 0) {
        Raise(TvErrorCode(tvERRREADFAILED, "more sectors than the header counts"));
        return false;
    }
    TvUInt32 length = 0, version = 0;
    TvUInt8 head[kSectorHead];
    if (!FindStruct(stream, &length, &version)) return false;
    if (length < kSectorHead || !ReadBytes(stream, head, kSectorHead)) {
        Raise(tvERRREADFAILED);
        return false;
    }
    const TvInt32 base = GetI32(head), triangles = GetI32(head + 4), vertices = GetI32(head + 8);
    if (base < 0 || base > 0xffff || triangles < 0 || triangles > 0xffff || vertices < 0 ||
        vertices > 0xffff) {
        Raise(TvErrorCode(tvERRREADFAILED, "sector counts beyond 16 bits"));
        return false;
    }
    st->verticesLeft -= vertices;
    st->trianglesLeft -= triangles;
    if (st->verticesLeft < 0 || st->trianglesLeft < 0) {
        Raise(TvErrorCode(tvERRREADFAILED, "sectors hold more than the header's totals"));
        return false;
    }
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
    sector->type = tvSECTORATOMIC;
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
    const size_t capacity = size_t(WorldPrivate(st->world)->numPlanes) + 2;
    TempArray<Slot> stack(capacity, tvCHUNKWORLD);
    if (!stack.ok(capacity)) return false;
    size_t size = 0;
    stack[size++] = Slot{&st->world->rootSector, rootIsLeaf};
    while (size > 0) {
        const Slot slot = stack[--size];
        TvUInt32 length = 0;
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
        stack[size++] = Slot{&plane->rightSubTree, rightLeaf};
        stack[size++] = Slot{&plane->leftSubTree, leftLeaf};
    }
    return true;
}

void ComputePartitionBoxes(TvWorld* world) {
    struct Pending {
        TvSector* sector;
        TvBBox box;
    };
    WalkStack<Pending> stack(world);
    TvSector* s = world->rootSector;
    TvBBox box = world->boundingBox;
    while (s) {
        if (IsLeaf(s)) {
            reinterpret_cast<TvWorldSector*>(s)->boundingBox = box;
            Pending next;
            if (!stack.pop(&next)) return;
            s = next.sector;
            box = next.box;
            continue;
        }
        auto* p = reinterpret_cast<TvPlaneSector*>(s);
        TvBBox right = box;
        Axis(right.inf, p->type) = p->rightValue;
        stack.push(Pending{p->rightSubTree, right});
        Axis(box.sup, p->type) = p->leftValue;
        s = p->leftSubTree;
    }
}

bool BuildSectorMeshes(TvWorld* world) {
    bool ok = true;
    const bool strips = (world->flags & tvFORMATSTRIPS) != 0;
    ForEachSector(world, [&](TvWorldSector* sector) {
        if (!ok || sector->mesh) return;
        if (sector->numTriangles == 0 || sector->numVertices == 0 || !sector->triangles) {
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
            const TvUInt32 index = TvUInt32(sector->matListWindowBase) + t.matIndex;
            const bool valid =
                t.vertIndex[0] < sector->numVertices && t.vertIndex[1] < sector->numVertices &&
                t.vertIndex[2] < sector->numVertices && index < TvUInt32(world->matList.count);
            e.material = valid ? world->matList.materials[index] : nullptr;
            if (e.material) AssignSlots(&e, &slots);
        }
        sector->mesh = MeshBuild(entries.data(), TvInt32(n), strips);
        ok = sector->mesh != nullptr;
    });
    return ok;
}

WorldNode* NodeOf(const TvWorld* world) {
    TvLinkList* list = &Worlds()->worlds;
    for (TvLink* l = TvLinkListFirst(list); l != TvLinkListTerminator(list); l = l->next) {
        WorldNode* node = TV_LINK_RECORD(l, WorldNode, link);
        if (node->world == world) return node;
    }
    return nullptr;
}

} // namespace

TvWorld* TvWorldStreamRead(TvStream* stream) {
    WorldBody body{};
    if (!ReadStruct(stream, &body, kWorldBody)) {
        return nullptr;
    }
    if (body.reserved > 0) {
        Raise(tvERRBADVERSION);
        return nullptr;
    }
    const TvInt32 sets = TvFormatTexCoordSets(body.flags);
    const bool rootIsLeaf = body.rootIsLeaf != 0;
    // A tree of P planes has P + 1 leaves.
    if (body.numPlanes < 0 || body.numSectors != body.numPlanes + 1 ||
        (rootIsLeaf && body.numPlanes != 0) || body.numTriangles < 0 || body.numVertices < 0 ||
        sets > tvMAXTEXCOORDSETS) {
        Raise(TvErrorCode(tvERRREADFAILED, "world header counts"));
        return nullptr;
    }
    const TvUInt64 v = TvUInt64(body.numVertices), t = TvUInt64(body.numTriangles);
    const TvUInt64 planes = TvUInt64(body.numPlanes), sectors = TvUInt64(body.numSectors);
    TvUInt64 bytes = TvUInt64(worldRegistry.size) + planes * (sizeof(TvPlaneSector) + kAlign) +
                     sectors * (TvUInt64(sectorRegistry.size) + kAlign * (4 + tvMAXTEXCOORDSETS));
    if (!(body.flags & tvFORMATNATIVE)) {
        bytes += v * ((body.flags & tvFORMATNORMALS) ? 16 : 12) +
                 ((body.flags & tvFORMATPRELIT) ? 4 * v : 0) + 8 * v * TvUInt64(sets) + 8 * t;
    }
    if (bytes > kMaxWorldBlock || v > sectors * 0xffff || t > sectors * 0xffff) {
        Raise(TvErrorCode(tvERRREADFAILED, "world too large"));
        return nullptr;
    }
    auto* block = static_cast<TvUInt8*>(TvCalloc(1, size_t(bytes), kWorldHint));
    WorldNode* node = static_cast<WorldNode*>(TvFreeListTake(Worlds()->nodes, 0x30507));
    if (!block || !node) {
        if (block) TvFree(block);
        if (node) TvFreeListGiveBack(Worlds()->nodes, node);
        Raise(tvERROUTOFMEMORY);
        return nullptr;
    }
    auto* world = reinterpret_cast<TvWorld*>(block);
    world->header.type = tvOBJECTTYPEWORLD;
    world->header.privateFlags = 1;
    world->renderOrder = tvWORLDORDERBACKTOFRONT;
    world->numTexCoordSets = sets;
    world->flags = body.flags;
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
    TvLinkListAddBack(&Worlds()->worlds, &node->link);
    // Extensions are constructed first so that any failure below can tear
    // the world down the one way.
    if (!TvPluginRegistryConstruct(&worldRegistry, world)) {
        TvLinkRemove(&node->link);
        TvFreeListGiveBack(Worlds()->nodes, node);
        TvFree(block);
        return nullptr;
    }
    WorldPrivate(world)->numPlanes = body.numPlanes;
    ReadState state{world,
                    Carver{block + worldRegistry.size, block + bytes},
                    body.numPlanes,
                    body.numSectors,
                    sets,
                    body.numVertices,
                    body.numTriangles};
    sectorOwnerWorld = world;
    bool ok =
        TvMaterialListStreamRead(stream, &world->matList) && ReadTree(stream, &state, rootIsLeaf);
    sectorOwnerWorld = nullptr;
    if (ok && (state.planesLeft != 0 || state.sectorsLeft != 0)) {
        Raise(TvErrorCode(tvERRREADFAILED, "fewer sectors than the header counts"));
        ok = false;
    }
    if (ok) {
        ComputePartitionBoxes(world);
        PipelineIdBegin();
        ok = TvPluginRegistryReadExtension(&worldRegistry, stream, world) &&
             PipelineIdFinish(&worldRegistry, world) && BuildSectorMeshes(world);
    }
    if (!ok) {
        TvWorldDestroy(world);
        return nullptr;
    }
    return world;
}

// ---- Teardown and lookup ------------------------------------------------------------------------

TvBool TvWorldDestroy(TvWorld* world) {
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
    WorldNode* node = NodeOf(world);
    if (node) {
        TvLinkRemove(&node->link);
        TvFreeListGiveBack(Worlds()->nodes, node);
    }
    // Walked by hand: a partly read tree may hold null children and
    // sectors whose extensions were never constructed (marked -2).
    WalkStack<TvSector*> stack(world);
    auto forEach = [&](auto fn) {
        TvSector* s = world->rootSector;
        while (s || stack.pop(&s)) {
            if (!s) continue;
            if (IsLeaf(s)) {
                fn(reinterpret_cast<TvWorldSector*>(s));
                s = nullptr;
            } else {
                auto* p = reinterpret_cast<TvPlaneSector*>(s);
                stack.push(p->rightSubTree);
                s = p->leftSubTree;
            }
        }
    };
    forEach([](TvWorldSector* sector) {
        MeshHeaderFree(sector->mesh);
        sector->mesh = nullptr;
    });
    TvMaterialListDestroy(&world->matList);
    forEach([](TvWorldSector* sector) {
        InstanceFree(&sector->instanceData);
        SectorTiesFree(&sector->atomicTies, Ties()->atomicTies);
        SectorTiesFree(&sector->lightTies, Ties()->lightTies);
        if (sector->type == tvSECTORATOMIC) TvPluginRegistryDestruct(&sectorRegistry, sector);
    });
    if (!(world->header.privateFlags & 1)) {
        // A built world: every node is a block of its own, each sector's
        // arrays inside its sector's block.
        TvSector* s = world->rootSector;
        while (s || stack.pop(&s)) {
            if (!s) continue;
            TvSector* next = nullptr;
            if (!IsLeaf(s)) {
                auto* p = reinterpret_cast<TvPlaneSector*>(s);
                stack.push(p->rightSubTree);
                next = p->leftSubTree;
            }
            TvFree(s);
            s = next;
        }
    }
    TvPluginRegistryDestruct(&worldRegistry, world);
    TvFree(world);
    return 1;
}

TvWorld* TvWorldFromSector(const TvWorldSector* sector) {
    TvLinkList* list = &Worlds()->worlds;
    const auto* at = reinterpret_cast<const TvUInt8*>(sector);
    for (TvLink* l = TvLinkListFirst(list); l != TvLinkListTerminator(list); l = l->next) {
        WorldNode* node = TV_LINK_RECORD(l, WorldNode, link);
        const auto* start = reinterpret_cast<const TvUInt8*>(node->world);
        if (node->world->header.privateFlags & 1) {
            if (at >= start && at < start + node->blockSize) return node->world;
            continue;
        }
        bool found = false;
        ForEachSector(node->world, [&](TvWorldSector* s) { found = found || s == sector; });
        if (found) return node->world;
    }
    return nullptr;
}

// ---- Building
// ----------------------------------------------------------------------------------------

TvWorld* TvWorldCreate(TvUInt32 formatFlags, const TvBBox* box) {
    const TvInt32 sets = TvFormatTexCoordSets(formatFlags);
    if (sets > tvMAXTEXCOORDSETS) {
        Raise(TvErrorCode(tvERRBADVALUE, "at most 8 texture-coordinate sets"));
        return nullptr;
    }
    auto* world = static_cast<TvWorld*>(TvCalloc(1, size_t(worldRegistry.size), kWorldHint));
    auto* node = static_cast<WorldNode*>(TvFreeListTake(Worlds()->nodes, 0x30507));
    if (!world || !node) {
        if (world) TvFree(world);
        if (node) TvFreeListGiveBack(Worlds()->nodes, node);
        Raise(tvERROUTOFMEMORY);
        return nullptr;
    }
    world->header.type = tvOBJECTTYPEWORLD;
    world->renderOrder = tvWORLDORDERBACKTOFRONT;
    world->numTexCoordSets = sets;
    world->flags = formatFlags;
    TvLinkListInit(&world->clumpList);
    TvLinkListInit(&world->localLights);
    TvLinkListInit(&world->globalLights);
    world->currentClumpLink = &world->clumpList.link;
    world->boundingBox = *box;
    world->renderCallBack = TvWorldSectorRenderDefault;
    TvMaterialListInitialize(&world->matList);
    if (!TvPluginRegistryConstruct(&worldRegistry, world)) {
        TvFreeListGiveBack(Worlds()->nodes, node);
        TvFree(world);
        return nullptr;
    }
    node->world = world;
    node->blockSize = 0;
    TvLinkListAddBack(&Worlds()->worlds, &node->link);
    return world;
}

TvWorldSector* TvWorldSectorCreate(const TvWorld* world, TvInt32 numVertices,
                                   TvInt32 numTriangles) {
    if (numVertices < 0 || numVertices > 0xffff || numTriangles < 0 || numTriangles > 0xffff) {
        Raise(TvErrorCode(tvERRBADVALUE, "sector counts are 16 bits"));
        return nullptr;
    }
    const size_t v = size_t(numVertices), t = size_t(numTriangles);
    const bool arrays = !(world->flags & tvFORMATNATIVE);
    size_t bytes = size_t(sectorRegistry.size);
    if (arrays) {
        bytes += 12 * v + ((world->flags & tvFORMATNORMALS) ? 4 * v : 0) +
                 ((world->flags & tvFORMATPRELIT) ? 4 * v : 0) +
                 8 * v * size_t(world->numTexCoordSets) + 8 * t + 4 * kAlign;
    }
    auto* block = static_cast<TvUInt8*>(TvCalloc(1, bytes, kWorldHint));
    if (!block) {
        Raise(tvERROUTOFMEMORY);
        return nullptr;
    }
    auto* sector = reinterpret_cast<TvWorldSector*>(block);
    sector->type = tvSECTORATOMIC;
    TvLinkListInit(&sector->atomicTies);
    TvLinkListInit(&sector->lightTies);
    sector->numVertices = TvUInt16(numVertices);
    sector->numTriangles = TvUInt16(numTriangles);
    if (arrays) {
        Carver carver{block + sectorRegistry.size, block + bytes};
        if (v > 0) {
            sector->vertices = static_cast<TvVec3*>(carver.take(12 * v));
            if (world->flags & tvFORMATNORMALS) {
                sector->normals = static_cast<TvVertexNormal*>(carver.take(4 * v));
            }
            if (world->flags & tvFORMATPRELIT)
                sector->preLitLum = static_cast<TvRGBA*>(carver.take(4 * v));
            for (TvInt32 i = 0; i < world->numTexCoordSets; ++i) {
                sector->texCoords[i] = static_cast<TvVec2*>(carver.take(8 * v));
            }
        }
        if (t > 0) sector->triangles = static_cast<TvTriangle*>(carver.take(8 * t));
    }
    if (!TvPluginRegistryConstruct(&sectorRegistry, sector)) {
        TvFree(block);
        return nullptr;
    }
    return sector;
}

TvPlaneSector* TvPlaneSectorCreate(TvInt32 axis, TvReal value, TvSector* left, TvSector* right,
                                   TvReal leftExtent, TvReal rightExtent) {
    if ((axis != 0 && axis != 4 && axis != 8) || !left || !right) {
        Raise(tvERRBADVALUE);
        return nullptr;
    }
    auto* plane = static_cast<TvPlaneSector*>(TvCalloc(1, sizeof(TvPlaneSector), kWorldHint));
    if (!plane) {
        Raise(tvERROUTOFMEMORY);
        return nullptr;
    }
    *plane = TvPlaneSector{axis, value, left, right, leftExtent, rightExtent};
    return plane;
}

TvWorld* TvWorldSetRoot(TvWorld* world, TvSector* root) {
    if (world->rootSector || (world->header.privateFlags & 1) || !root) {
        Raise(tvERRBADSTATE);
        return nullptr;
    }
    // Counted with a stack that grows, since the walk stacks are sized
    // from this count.
    TvInt32 planes = 0;
    size_t capacity = 64, size = 0;
    auto* stack = static_cast<TvSector**>(TvMalloc(capacity * sizeof(TvSector*), 0x10507));
    for (TvSector* s = root; stack;) {
        if (!IsLeaf(s)) {
            ++planes;
            auto* p = reinterpret_cast<TvPlaneSector*>(s);
            if (size == capacity) {
                auto* grown = static_cast<TvSector**>(
                    TvRealloc(stack, 2 * capacity * sizeof(TvSector*), 0x1010507));
                if (!grown) break;
                stack = grown;
                capacity *= 2;
            }
            stack[size++] = p->rightSubTree;
            s = p->leftSubTree;
        } else if (size > 0) {
            s = stack[--size];
        } else {
            TvFree(stack);
            stack = nullptr;
            world->rootSector = root;
        }
    }
    if (stack) TvFree(stack);
    if (!world->rootSector) {
        Raise(tvERROUTOFMEMORY);
        return nullptr;
    }
    WorldPrivate(world)->numPlanes = planes;
    ComputePartitionBoxes(world);
    return BuildSectorMeshes(world) ? world : nullptr;
}

// ---- Writing
// ----------------------------------------------------------------------------------------

namespace {

struct NodeEntry {
    const TvSector* sector;
    TvInt32 parent;
    TvUInt32 size; // whole chunk, header included
};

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

TvUInt32 SectorBodyBytes(const TvWorld* world, const TvWorldSector* s) {
    return ChunkSize(SectorStructBytes(world, s)) +
           TvUInt32(TvPluginRegistryGetExtensionSize(&sectorRegistry, s));
}

// The tree in pre-order (the order of the file) with every node's chunk size.
bool ListNodes(const TvWorld* world, NodeEntry* nodes, TvInt32 count) {
    struct Pending {
        const TvSector* sector;
        TvInt32 parent;
    };
    WalkStack<Pending> stack(world);
    TvInt32 n = 0;
    Pending p{world->rootSector, -1};
    for (;;) {
        if (n == count) return false;
        nodes[n] = NodeEntry{p.sector, p.parent, 0};
        const TvInt32 self = n++;
        if (!IsLeaf(p.sector)) {
            auto* plane = reinterpret_cast<const TvPlaneSector*>(p.sector);
            stack.push(Pending{plane->rightSubTree, self});
            p = Pending{plane->leftSubTree, self};
            continue;
        }
        if (!stack.pop(&p)) break;
    }
    if (n != count) return false;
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
    TvUInt8 head[kSectorHead] = {};
    PutU32(head, s->matListWindowBase);
    PutU32(head + 4, s->numTriangles);
    PutU32(head + 8, s->numVertices);
    const TvBBox& b = s->tightBoundingBox;
    const float corners[6] = {b.inf.x, b.inf.y, b.inf.z, b.sup.x, b.sup.y, b.sup.z};
    std::memcpy(head + 12, corners, sizeof(corners));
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
    PutU32(body + 8, IsLeaf(p->leftSubTree) ? 1 : 0);
    PutU32(body + 12, IsLeaf(p->rightSubTree) ? 1 : 0);
    PutF32(body + 16, p->leftValue);
    PutF32(body + 20, p->rightValue);
    return WriteHeader(stream, tvCHUNKPLANESECTOR, chunkSize - tvCHUNKHEADERSIZE) &&
           WriteHeader(stream, tvCHUNKPLAINDATA, kPlaneBody) &&
           WriteBytes(stream, body, kPlaneBody);
}

struct WorldTotals {
    TvInt32 triangles = 0, vertices = 0, planes = 0, sectors = 0;
};

WorldTotals CountWorld(const TvWorld* world) {
    WorldTotals totals;
    ForEachSector(world, [&](TvWorldSector* s) {
        totals.triangles += s->numTriangles;
        totals.vertices += s->numVertices;
        ++totals.sectors;
    });
    totals.planes = totals.sectors - 1;
    return totals;
}

} // namespace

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
    const TvUInt32 size = ChunkSize(kWorldBody) +
                          ChunkSize(TvMaterialListStreamGetSize(&world->matList)) + nodes[0].size +
                          TvUInt32(TvPluginRegistryGetExtensionSize(&worldRegistry, world));
    if (!WriteHeader(stream, tvCHUNKWORLD, size) ||
        !WriteHeader(stream, tvCHUNKPLAINDATA, kWorldBody) ||
        !WriteBytes(stream, &body, kWorldBody) ||
        !TvMaterialListStreamWrite(&world->matList, stream)) {
        return nullptr;
    }
    for (TvInt32 i = 0; i < count; ++i) {
        const TvSector* s = nodes[size_t(i)].sector;
        const bool ok = IsLeaf(s)
                            ? WriteSector(stream, world, reinterpret_cast<const TvWorldSector*>(s))
                            : WritePlane(stream, reinterpret_cast<const TvPlaneSector*>(s),
                                         nodes[size_t(i)].size);
        if (!ok) return nullptr;
    }
    return TvPluginRegistryWriteExtension(&worldRegistry, stream, world) ? world : nullptr;
}
