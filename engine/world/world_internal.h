// State shared by the world layer's source files: registries, module data,
// extension offsets and the chunk helpers every reader uses.
#pragma once

#include "engine/world/world.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace tvworld {

// ---- Registries (sizes fixed once an engine is open) ----------------------------------
extern TvPluginRegistry materialRegistry;
extern TvPluginRegistry geometryRegistry;
extern TvPluginRegistry atomicRegistry;
extern TvPluginRegistry clumpRegistry;
extern TvPluginRegistry lightRegistry;
extern TvPluginRegistry worldRegistry;
extern TvPluginRegistry sectorRegistry;

// ---- Module data -----------------------------------------------------------------------
struct MaterialModule {
    TvFreeList* materials;
};
struct MeshModule {
    TvUInt16 serial; // next serial number handed to a mesh header
};
struct CounterModule {
    TvInt32 counter;
};
struct ClumpModule {
    TvFreeList* atomics;
    TvFreeList* clumps;
};
struct LightModule {
    TvFreeList* lights;
};
struct WorldModule {
    TvFreeList* nodes;
    TvLinkList worlds;
};
struct TieModule {
    TvFreeList* atomicTies;
    TvFreeList* lightTies;
};

// Node of the list of worlds.
struct WorldNode {
    TvLink link;
    TvWorld* world;
    size_t blockSize;
};

extern TvInt32 materialModuleOffset, meshModuleOffset, clumpModuleOffset, lightModuleOffset,
    worldModuleOffset, tieModuleOffset;

inline MaterialModule* Materials() {
    return TvEngineModule<MaterialModule>(materialModuleOffset);
}
inline MeshModule* Meshes() {
    return TvEngineModule<MeshModule>(meshModuleOffset);
}
inline ClumpModule* Clumps() {
    return TvEngineModule<ClumpModule>(clumpModuleOffset);
}
inline LightModule* Lights() {
    return TvEngineModule<LightModule>(lightModuleOffset);
}
inline WorldModule* Worlds() {
    return TvEngineModule<WorldModule>(worldModuleOffset);
}
inline TieModule* Ties() {
    return TvEngineModule<TieModule>(tieModuleOffset);
}

// ---- Extensions ------------------------------------------------------------------------
struct AtomicWorldExt {
    TvWorld* world;
    TvFramedObjectSyncFn savedSync;
};
struct LightWorldExt {
    TvWorld* world;
    TvFramedObjectSyncFn savedSync;
};
struct ClumpWorldExt {
    TvWorld* world;
};
struct CameraWorldExt {
    TvWorldSector** sectors;
    TvInt32 capacity;
    TvInt32 count;
    TvWorld* world;
    TvCameraCallBack savedBegin;
    TvCameraCallBack savedEnd;
    TvFramedObjectSyncFn savedSync;
    TvLink inWorld; // in the world's camera list
};
// What the world layer keeps on every world besides its record.
struct WorldPrivateExt {
    TvInt32 numPlanes;  // bounds every walk's stack
    TvLinkList cameras; // cameras added to the world
};
struct ClumpLinkExt {
    TvClump* clump;
    TvLink link;
};

// Offsets, -1 while the world layer is not attached.
extern TvInt32 worldPrivateOffset;
inline WorldPrivateExt* WorldPrivate(const TvWorld* w) {
    return TvPluginData<WorldPrivateExt>(const_cast<TvWorld*>(w), worldPrivateOffset);
}
extern TvInt32 atomicWorldOffset, lightWorldOffset, clumpWorldOffset, cameraWorldOffset,
    lightClumpOffset, cameraClumpOffset;

inline AtomicWorldExt* AtomicExt(const TvAtomic* a) {
    return TvPluginData<AtomicWorldExt>(const_cast<TvAtomic*>(a), atomicWorldOffset);
}
inline LightWorldExt* LightExt(const TvLight* l) {
    return TvPluginData<LightWorldExt>(const_cast<TvLight*>(l), lightWorldOffset);
}
inline ClumpWorldExt* ClumpExt(const TvClump* c) {
    return TvPluginData<ClumpWorldExt>(const_cast<TvClump*>(c), clumpWorldOffset);
}
inline CameraWorldExt* CameraExt(const TvCamera* c) {
    return TvPluginData<CameraWorldExt>(const_cast<TvCamera*>(c), cameraWorldOffset);
}
inline ClumpLinkExt* LightLink(const TvLight* l) {
    return TvPluginData<ClumpLinkExt>(const_cast<TvLight*>(l), lightClumpOffset);
}
inline ClumpLinkExt* CameraLink(const TvCamera* c) {
    return TvPluginData<ClumpLinkExt>(const_cast<TvCamera*>(c), cameraClumpOffset);
}

// Module hooks and extension registrations, called by TvWorldPluginAttach.
void* MaterialModuleOpen(void* engine, TvInt32 offset, TvInt32 size);
void* MaterialModuleClose(void* engine, TvInt32 offset, TvInt32 size);
void* MeshModuleOpen(void* engine, TvInt32 offset, TvInt32 size);
void* ClumpModuleOpen(void* engine, TvInt32 offset, TvInt32 size);
void* ClumpModuleClose(void* engine, TvInt32 offset, TvInt32 size);
void* LightModuleOpen(void* engine, TvInt32 offset, TvInt32 size);
void* LightModuleClose(void* engine, TvInt32 offset, TvInt32 size);
void* WorldModuleOpen(void* engine, TvInt32 offset, TvInt32 size);
void* WorldModuleClose(void* engine, TvInt32 offset, TvInt32 size);
void* TieModuleOpen(void* engine, TvInt32 offset, TvInt32 size);
void* TieModuleClose(void* engine, TvInt32 offset, TvInt32 size);
bool RegisterWorldExtensions();      // camera, atomic, clump, light
bool RegisterMeshExtensions();       // 0x50e on geometries and sectors
bool RegisterPipelineIdExtensions(); // 0x1f on atomics, worlds, sectors, materials
bool RegisterClumpLinks();           // 0x10 on cameras and lights

// ---- Pipelines -------------------------------------------------------------------------
TvBool PipelineExecute(TvPipeline* pipeline, void* object, TvInt32 objectType);
void InstanceFree(void** instanceData);

// Pipeline-identifier extension: the values read inside the extension chunk
// now being read; Begin clears them, Finish runs the rights callback.
void PipelineIdBegin();
bool PipelineIdFinish(TvPluginRegistry* registry, void* object);

// ---- Mesh headers --------------------------------------------------------------------------
// The shared header of geometries and sectors without triangles; never freed.
extern TvMeshHeader emptyMeshHeader;
void MeshHeaderFree(TvMeshHeader* header);
TvUInt16 NextMeshSerial();

// One triangle to group into meshes.
struct SortEntry {
    TvUInt16 v[3];
    TvMaterial* material;
    TvUInt16 matIndex;
    TvUInt16 textureSlot;
    TvUInt16 rasterSlot;
    TvUInt16 pipelineSlot;
};
// Groups triangles by material; entries with a null material are left out.
// Null (0x80000013) when memory runs out.
TvMeshHeader* MeshBuild(SortEntry* entries, TvInt32 count, bool strips);
// One strip per run of equal materials in sorted entries.
TvMeshHeader* StripBuild(const SortEntry* entries, TvInt32 count, TvUInt32 meshes);
// Computes the slots of `entries[i]` from its material, among those seen so
// far (the tables are per geometry or sector).
struct SlotTables {
    const void* textures[256];
    const void* rasters[256];
    const void* pipelines[256];
    TvInt32 numTextures = 0, numRasters = 0, numPipelines = 0;
};
void AssignSlots(SortEntry* entry, SlotTables* tables);

// ---- Materials' textures (the only place that knows the texture module) --------------
void TextureAddRef(TvTexture* texture);
void TextureRelease(TvTexture* texture);
const void* TextureRaster(const TvTexture* texture);
// Reads the texture chunk that follows a textured material (the stream just
// past its header). A texture whose image cannot be read leaves *texture
// null and succeeds; a malformed chunk fails.
bool TextureStreamRead(TvStream* stream, TvTexture** texture);
bool TextureStreamWrite(const TvTexture* texture, TvStream* stream);
TvUInt32 TextureStreamSize(const TvTexture* texture); // whole chunk, header included
bool TextureIsTranslucent(const TvTexture* texture);

// ---- Chunk helpers ---------------------------------------------------------------------------
inline void Raise(TvUInt32 code) {
    TvErrorRaise(tvMODULEWORLD, code);
}

// Finds the next plain-data chunk and checks its version. *length and
// *version receive the header's values.
bool FindStruct(TvStream* stream, TvUInt32* length, TvUInt32* version);
// Finds a plain-data chunk whose body must fit `record` (capacity bytes) and
// reads it into the zeroed record; a longer body is refused.
bool ReadStruct(TvStream* stream, void* record, TvUInt32 capacity, TvUInt32* version = nullptr);
// Reads exactly n bytes; a short read records 0x8000001a.
bool ReadBytes(TvStream* stream, void* destination, size_t n);
bool WriteHeader(TvStream* stream, TvUInt32 type, TvUInt32 length);
bool WriteBytes(TvStream* stream, const void* source, size_t n);
inline TvUInt32 ChunkSize(TvUInt32 body) {
    return tvCHUNKHEADERSIZE + body;
}

// Little-endian words into a byte buffer.
inline void PutU32(TvUInt8* p, TvUInt32 v) {
    std::memcpy(p, &v, 4);
}
inline void PutF32(TvUInt8* p, float v) {
    std::memcpy(p, &v, 4);
}
inline TvUInt32 GetU32(const TvUInt8* p) {
    TvUInt32 v;
    std::memcpy(&v, p, 4);
    return v;
}
inline TvInt32 GetI32(const TvUInt8* p) {
    return TvInt32(GetU32(p));
}
inline float GetF32(const TvUInt8* p) {
    float v;
    std::memcpy(&v, p, 4);
    return v;
}

// A temporary block from the engine's allocator, freed when it goes out of
// scope. ok() is false (and 0x80000013 recorded) when the allocation failed.
template <typename T> class TempArray {
  public:
    TempArray(size_t count, TvUInt32 owner) {
        if (count > 0) {
            data_ = static_cast<T*>(TvCalloc(count, sizeof(T), TvHint(tvHINTTEMPORARY, owner)));
            if (!data_) Raise(tvERROUTOFMEMORY);
        }
    }
    ~TempArray() {
        if (data_) TvFree(data_);
    }
    TempArray(const TempArray&) = delete;
    TempArray& operator=(const TempArray&) = delete;
    bool ok(size_t count) const { return count == 0 || data_ != nullptr; }
    T* data() { return data_; }
    T& operator[](size_t i) { return data_[i]; }

  private:
    T* data_ = nullptr;
};

// Sector ties.
void AtomicTiesFree(TvAtomic* atomic);
void LightTiesFree(TvLight* light);

// ---- World blocks -----------------------------------------------------------------------
constexpr TvUInt32 kWorldHint = TvHint(tvHINTOBJECT, tvCHUNKWORLD);
// Records carved from a world's block hold pointers.
constexpr size_t kAlign = 8;

// Carves records and arrays out of a world's block, never past its end.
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

// Set by the world reader while it reads sectors, whose mesh materials
// index the world's list.
extern const TvWorld* sectorOwnerWorld;

// The world's bookkeeping node, or null.
WorldNode* NodeOf(const TvWorld* world);
// Every world sector's bounding box from the planes above it.
void ComputePartitionBoxes(TvWorld* world);
// Mesh headers for every sector that has none yet; false on failure.
bool BuildSectorMeshes(TvWorld* world);

// ---- The sector walk ----------------------------------------------------------------------
// Every traversal of a BSP goes through WalkSectors: depth first, each node
// reached once, from `root`. `visit(node, state, left, right)` sees each node
// with the state its parent gave it. For a plane it answers which children
// to enter (kWalkLeft, kWalkRight; kWalkRightFirst takes the right one
// first), after filling in their states, which start as copies of its own;
// for a world sector only kWalkStop counts. kWalkStop ends the walk. A
// plane's children are read before it is visited, so a visit may free the
// node; null children are skipped. The stack starts on the machine stack
// and grows on the heap: false when that growth failed and the walk stopped
// early (the caller records the error of its own module).
enum : unsigned {
    kWalkLeft = 1,
    kWalkRight = 2,
    kWalkBoth = 3,
    kWalkRightFirst = 4,
    kWalkStop = 8,
};

inline bool IsLeaf(const TvSector* s) {
    return s->type < 0;
}

template <typename State, typename Visit>
bool WalkSectors(TvSector* root, const State& start, Visit visit) {
    struct Item {
        TvSector* sector;
        State state;
    };
    Item local[32];
    Item* items = local;
    size_t size = 0, capacity = 32;
    bool ok = true;
    Item item{root, start};
    for (;;) {
        if (item.sector) {
            TvSector* left = nullptr;
            TvSector* right = nullptr;
            if (!IsLeaf(item.sector)) {
                auto* plane = reinterpret_cast<TvPlaneSector*>(item.sector);
                left = plane->leftSubTree;
                right = plane->rightSubTree;
            }
            Item first{left, item.state}, second{right, item.state};
            const unsigned answer = visit(item.sector, item.state, &first.state, &second.state);
            if (answer & kWalkStop) break;
            if (left || right) {
                bool takeFirst = (answer & kWalkLeft) != 0, takeSecond = (answer & kWalkRight) != 0;
                if (answer & kWalkRightFirst) {
                    std::swap(first, second);
                    std::swap(takeFirst, takeSecond);
                }
                if (takeFirst && takeSecond) {
                    if (size == capacity) {
                        const size_t grown = capacity * 2;
                        auto* bigger = static_cast<Item*>(TvMalloc(
                            grown * sizeof(Item), TvHint(tvHINTTEMPORARY, tvID_WORLDMODULE)));
                        if (!bigger) {
                            ok = false;
                            break;
                        }
                        for (size_t i = 0; i < size; ++i)
                            bigger[i] = items[i];
                        if (items != local) TvFree(items);
                        items = bigger;
                        capacity = grown;
                    }
                    items[size++] = second;
                    item = first;
                    continue;
                }
                if (takeFirst || takeSecond) {
                    item = takeFirst ? first : second;
                    continue;
                }
            }
        }
        if (size == 0) break;
        item = items[--size];
    }
    if (items != local) TvFree(items);
    return ok;
}

// Visits every world sector, left to right; false when memory ran out.
template <typename Fn> bool ForEachSector(const TvWorld* world, Fn fn) {
    struct None {};
    return WalkSectors(world->rootSector, None{}, [&](TvSector* s, const None&, None*, None*) {
        if (IsLeaf(s)) fn(reinterpret_cast<TvWorldSector*>(s));
        return unsigned(kWalkBoth);
    });
}

} // namespace tvworld
