// The world layer: materials and material lists, geometry with morph targets
// and mesh headers, atomics and clumps, lights, and BSP worlds with their
// sectors, visible-sector lists and object ties.
//
// What it owns:
//   - engine modules 0x501 (materials), 0x502 (meshes), 0x503, 0x504 (clumps
//     and atomics), 0x505 (lights), 0x50a, 0x507 (worlds), 0x50b and 0x509
//     (sector ties), all registered by TvWorldPluginAttach in that order;
//   - the plugin registries of materials, geometries, atomics, clumps,
//     lights, worlds and world sectors, and the world extensions it adds to
//     atomics, clumps, lights and cameras;
//   - the stream chunks 7, 8, 9, 10, 11, 15, 16, 18, 20 and 26 (readers and
//     writers; writers emit the same trees the readers take, stamped with the
//     engine's version).
//
// Call order: TvWorldPluginAttach after TvEngineInit and before TvEngineOpen
// (first of the program's plugin attachments); every object exists only
// while the engine is started. Per frame: TvCameraBeginUpdate (counts the
// render frame, finds the camera's visible sectors and rebuilds ties of
// moved objects), TvWorldRender, TvCameraEndUpdate.
//
// Reference counts: materials and geometries are shared and counted; a
// material list, a geometry and an atomic each hold one reference on what
// they name. Destroying a clump destroys its atomics, lights, cameras and
// frame hierarchy; destroying a world releases its material list and ties
// but not the clumps, lights or cameras added to it (remove them first).
//
// Bad input: every reader takes its data from an untrusted file. Counts,
// lengths and indices are checked against the chunk that holds them and
// against the tables they index before anything is allocated or written; a
// plain-data body longer than its record is refused; a world whose sector
// chunks do not fit the totals of its header, whose planes name an axis
// other than x, y or z, or that has more than 8 texture sets is refused. A
// failed read records an error (module 2 or the stream layer's), frees
// everything it built and returns null. Triangles whose vertex indices are
// out of range are kept (files that load must keep loading) but never
// reach a mesh; triangles whose material is outside the list are left out
// of the meshes.
//
// Rendering goes through pipelines. Until a pipeline system is installed
// (TvWorldSetPipelineExecutor), executing a pipeline draws nothing and
// succeeds.
#pragma once

#include "engine/core/camera.h"
#include "engine/core/engine.h"
#include "engine/core/frame.h"
#include "engine/core/matrix.h"
#include "engine/core/stream.h"

struct TvTexture;
struct TvPipeline;

// ---- Identifiers, chunks and errors ------------------------------------------------
enum : TvUInt32 {
    tvCHUNKMATERIAL = 7,
    tvCHUNKMATERIALLIST = 8,
    tvCHUNKWORLDSECTOR = 9,
    tvCHUNKPLANESECTOR = 10,
    tvCHUNKGEOMETRY = 15,
    tvCHUNKCLUMP = 16,
    tvCHUNKLIGHT = 18,
    tvCHUNKATOMIC = 20,
    tvCHUNKGEOMETRYLIST = 26,
};

enum : TvUInt32 {
    tvID_CLUMPLINK = 0x10,  // clump link of lights and cameras
    tvID_PIPELINEID = 0x1f, // pipeline identifier of materials, atomics, worlds, sectors
    tvID_MATERIALMODULE = 0x501,
    tvID_MESHMODULE = 0x502,
    tvID_GEOMETRYMODULE = 0x503,
    tvID_CLUMPMODULE = 0x504,
    tvID_LIGHTMODULE = 0x505,
    tvID_WORLDMODULE = 0x507,
    tvID_TIEMODULE = 0x509,
    tvID_SECTORMODULE = 0x50a,
    tvID_PLANEMODULE = 0x50b,
    tvID_INSTANCEDATA = 0x50d, // instance data kept outside the resource arena
    tvID_MESHEXT = 0x50e,
    tvID_DEVICEPIPELINE = 0x50f,
    tvID_NATIVEDATA = 0x510,
};

// World-layer codes (module id tvMODULEWORLD).
enum : TvUInt32 {
    tvERRNOTINWORLD = 4,
    tvERRTOOMANYVERTICES = 6,
};

// ---- Format flags (geometry and worlds) -----------------------------------------------
enum : TvUInt32 {
    tvFORMATSTRIPS = 0x1,
    tvFORMATPOSITIONS = 0x2,
    tvFORMATTEXCOORDS1 = 0x4,
    tvFORMATPRELIT = 0x8,
    tvFORMATNORMALS = 0x10,
    tvFORMATLIGHTING = 0x20,
    tvFORMATMODULATE = 0x40,
    tvFORMATTEXCOORDS2 = 0x80,
    tvFORMATTEXCOORDSMASK = 0x00ff0000,
    tvFORMATNATIVE = 0x1000000,
    tvFORMATINSTANCEONLY = 0x2000000,
    tvFORMATPLANEEXTENTS = 0x40000000,
};
constexpr TvInt32 tvMAXTEXCOORDSETS = 8;
// Number of texture-coordinate sets the flags name: bits 16-23 when set, else
// 2 for TEXCOORDS2, 1 for TEXCOORDS1, 0 otherwise.
inline TvInt32 TvFormatTexCoordSets(TvUInt32 flags) {
    if (flags & tvFORMATTEXCOORDSMASK) return TvInt32((flags >> 16) & 0xff);
    if (flags & tvFORMATTEXCOORDS2) return 2;
    return (flags & tvFORMATTEXCOORDS1) ? 1 : 0;
}

struct TvRGBAReal {
    TvReal red, green, blue, alpha;
};

// ---- Materials ------------------------------------------------------------------------
struct TvSurfaceProperties {
    TvReal ambient;
    TvReal specular;
    TvReal diffuse;
};

struct TvMaterial {
    TvTexture* texture; // counted reference or null
    TvRGBA color;
    TvPipeline* pipeline;
    TvSurfaceProperties surfaceProps;
    TvInt16 refCount;
};

struct TvMaterialList {
    TvMaterial** materials;
    TvInt32 count;
    TvInt32 capacity;
};

TvMaterial* TvMaterialCreate(void);
TvBool TvMaterialDestroy(TvMaterial* material);
TvMaterial* TvMaterialAddRef(TvMaterial* material); // null when the count would overflow
TvMaterial* TvMaterialSetTexture(TvMaterial* material, TvTexture* texture);
TvMaterial* TvMaterialStreamRead(TvStream* stream); // at the chunk's body
const TvMaterial* TvMaterialStreamWrite(const TvMaterial* material, TvStream* stream);
TvUInt32 TvMaterialStreamGetSize(const TvMaterial* material); // body length

TvMaterialList* TvMaterialListInitialize(TvMaterialList* list);
TvInt32 TvMaterialListAppend(TvMaterialList* list, TvMaterial* material);
TvInt32 TvMaterialListFind(const TvMaterialList* list, const TvMaterial* material);
inline TvMaterial* TvMaterialListGet(const TvMaterialList* list, TvInt32 index) {
    return list->materials[index];
}
TvMaterialList* TvMaterialListDestroy(TvMaterialList* list);
// Reads a material list chunk (finds chunk 8 first) into an empty list.
TvMaterialList* TvMaterialListStreamRead(TvStream* stream, TvMaterialList* list);
// Whole chunk, header included; materials shared within the list are
// written once and named by their first position afterwards.
const TvMaterialList* TvMaterialListStreamWrite(const TvMaterialList* list, TvStream* stream);
TvUInt32 TvMaterialListStreamGetSize(const TvMaterialList* list); // body length

// ---- Meshes ----------------------------------------------------------------------------
struct TvTriangle {
    TvUInt16 vertIndex[3];
    TvUInt16 matIndex; // 0xffff: none
};

struct TvMesh {
    TvUInt16* indices;
    TvUInt32 numIndices;
    TvMaterial* material;
};

enum : TvUInt32 {
    tvMESHHEADERTRILIST = 0,
    tvMESHHEADERTRISTRIP = 1,
};

// One block: the header, numMeshes TvMesh records, then the index arrays.
struct TvMeshHeader {
    TvUInt32 flags;
    TvUInt16 numMeshes;
    TvUInt16 serialNum;
    TvUInt32 totalIndicesInMesh;
    TvUInt32 reserved;
};
inline TvMesh* TvMeshHeaderGetMeshes(TvMeshHeader* header) {
    return reinterpret_cast<TvMesh*>(header + 1);
}
inline const TvMesh* TvMeshHeaderGetMeshes(const TvMeshHeader* header) {
    return reinterpret_cast<const TvMesh*>(header + 1);
}

// ---- Geometry ----------------------------------------------------------------------------
struct TvGeometry;

struct TvMorphTarget {
    TvGeometry* parentGeom;
    TvSphere boundingSphere;
    TvVec3* verts;
    TvVec3* normals;
};

enum : TvUInt32 {
    tvGEOMETRYLOCKPOLYGONS = 0x1,
    tvGEOMETRYLOCKVERTICES = 0x2,
    tvGEOMETRYLOCKNORMALS = 0x4,
    tvGEOMETRYLOCKPRELIGHT = 0x8,
    tvGEOMETRYLOCKTEXCOORDS = 0x10, // << set index
    tvGEOMETRYLOCKALL = 0xfff,
};

constexpr TvUInt8 tvOBJECTTYPEGEOMETRY = 8;

struct TvGeometry {
    TvObjectHeader header; // type 8
    TvUInt32 reserved;
    TvUInt32 flags;
    TvUInt16 lockedSinceLastInst;
    TvUInt16 refCount;
    TvInt32 numTriangles;
    TvInt32 numVertices;
    TvInt32 numMorphTargets;
    TvInt32 numTexCoordSets;
    TvMaterialList matList;
    TvTriangle* triangles;
    TvRGBA* preLitLum;
    TvVec2* texCoords[tvMAXTEXCOORDSETS];
    TvMeshHeader* mesh;
    void* instanceData;
    TvMorphTarget* morphTargets;
};

TvGeometry* TvGeometryCreate(TvInt32 numVertices, TvInt32 numTriangles, TvUInt32 formatFlags);
TvInt32 TvGeometryAddMorphTargets(TvGeometry* geometry, TvInt32 count);
TvGeometry* TvGeometrySetTriangleMaterial(TvGeometry* geometry, TvInt32 triangle,
                                          TvMaterial* material);
TvGeometry* TvGeometryLock(TvGeometry* geometry, TvUInt32 lockFlags);
TvGeometry* TvGeometryUnlock(TvGeometry* geometry);
TvGeometry* TvGeometryAddRef(TvGeometry* geometry); // null when the count would overflow
TvBool TvGeometryDestroy(TvGeometry* geometry);
TvGeometry* TvGeometryStreamRead(TvStream* stream); // at the chunk's body
const TvGeometry* TvGeometryStreamWrite(const TvGeometry* geometry, TvStream* stream);
TvUInt32 TvGeometryStreamGetSize(const TvGeometry* geometry); // body length

// ---- Atomics and clumps ---------------------------------------------------------------------
struct TvAtomic;
struct TvClump;
struct TvLight;

typedef TvAtomic* (*TvAtomicCallBackRender)(TvAtomic* atomic);
typedef TvAtomic* (*TvAtomicCallBack)(TvAtomic* atomic, void* data);
typedef TvLight* (*TvLightCallBack)(TvLight* light, void* data);
typedef TvCamera* (*TvCameraCallBackData)(TvCamera* camera, void* data);
typedef TvClump* (*TvClumpCallBack)(TvClump* clump, void* data);

constexpr TvUInt8 tvOBJECTTYPEATOMIC = 1;
constexpr TvUInt8 tvOBJECTTYPECLUMP = 2;

enum : TvUInt8 {
    tvATOMICCOLLISIONTEST = 0x1,
    tvATOMICRENDER = 0x4,
};
enum : TvUInt32 {
    tvATOMICSAMEBOUNDINGSPHERE = 0x1, // TvAtomicSetGeometry: keep the local sphere
};
enum : TvUInt32 {
    tvINTERPOLATORDIRTYINSTANCE = 0x1,
    tvINTERPOLATORDIRTYSPHERE = 0x2,
};

struct TvAtomic {
    TvFramedObject object; // type 1; parent = the frame
    void* instanceData;
    TvGeometry* geometry;
    TvSphere boundingSphere; // in the frame's space
    TvSphere worldBoundingSphere;
    TvClump* clump;
    TvLink inClumpLink;
    TvAtomicCallBackRender renderCallBack;
    TvUInt32 interpolationFlags;
    TvUInt16 startMorphTarget;
    TvUInt16 endMorphTarget;
    TvReal time;
    TvReal recipTime;
    TvReal position;
    TvUInt16 renderFrame;
    TvLinkList ties;
    TvPipeline* pipeline;
};

struct TvClump {
    TvObjectHeader header; // type 2; parent = the clump's frame
    TvLinkList atomics;
    TvLinkList lights;
    TvLinkList cameras;
    TvLink inWorldLink;
    TvClumpCallBack callback;
};

TvAtomic* TvAtomicCreate(void);
TvBool TvAtomicDestroy(TvAtomic* atomic);
TvAtomic* TvAtomicSetGeometry(TvAtomic* atomic, TvGeometry* geometry, TvUInt32 flags);
TvAtomic* TvAtomicSetFrame(TvAtomic* atomic, TvFrame* frame);
inline TvFrame* TvAtomicGetFrame(const TvAtomic* atomic) {
    return TvFramedObjectGetFrame(&atomic->object);
}
const TvSphere* TvAtomicGetWorldBoundingSphere(TvAtomic* atomic);
TvAtomic* TvAtomicInterpolate(TvAtomic* atomic);
TvAtomic* TvAtomicRenderDefault(TvAtomic* atomic);
inline TvAtomic* TvAtomicRender(TvAtomic* atomic) {
    return atomic->renderCallBack(atomic);
}
TvAtomic* TvAtomicStreamRead(TvStream* stream, const TvFrameList* frameList,
                             const TvGeometry* const* geometries, TvInt32 numGeometries);
// Whole chunk. frameIndex and geometryIndex are what the atomic's record
// holds; with numGeometries 0 the atomic's own geometry chunk follows.
const TvAtomic* TvAtomicStreamWrite(const TvAtomic* atomic, TvStream* stream, TvInt32 frameIndex,
                                    TvInt32 geometryIndex);
TvUInt32 TvAtomicStreamGetSize(const TvAtomic* atomic, bool withGeometry); // body length

TvClump* TvClumpCreate(void);
TvBool TvClumpDestroy(TvClump* clump);
inline TvFrame* TvClumpGetFrame(const TvClump* clump) {
    return static_cast<TvFrame*>(clump->header.parent);
}
TvClump* TvClumpSetFrame(TvClump* clump, TvFrame* frame);
TvClump* TvClumpAddAtomic(TvClump* clump, TvAtomic* atomic);
TvClump* TvClumpRemoveAtomic(TvClump* clump, TvAtomic* atomic);
TvClump* TvClumpAddLight(TvClump* clump, TvLight* light);
TvClump* TvClumpRemoveLight(TvClump* clump, TvLight* light);
TvClump* TvClumpAddCamera(TvClump* clump, TvCamera* camera);
TvClump* TvClumpRemoveCamera(TvClump* clump, TvCamera* camera);
TvClump* TvClumpRender(TvClump* clump);
TvClump* TvClumpForAllAtomics(TvClump* clump, TvAtomicCallBack fn, void* data);
TvClump* TvClumpForAllLights(TvClump* clump, TvLightCallBack fn, void* data);
TvClump* TvClumpForAllCameras(TvClump* clump, TvCameraCallBackData fn, void* data);
TvInt32 TvClumpGetNumAtomics(TvClump* clump);
TvClump* TvClumpStreamRead(TvStream* stream); // at the chunk's body
// Whole chunk. Frames are listed root first; atomics, lights and cameras
// are written in the reverse of list order, so a read rebuilds the lists.
const TvClump* TvClumpStreamWrite(TvClump* clump, TvStream* stream);
TvUInt32 TvClumpStreamGetSize(TvClump* clump); // body length
TvClump* TvLightGetClump(const TvLight* light);
TvClump* TvCameraGetClump(const TvCamera* camera);

// ---- Lights --------------------------------------------------------------------------------
enum TvLightType : TvUInt8 {
    tvLIGHTDIRECTIONAL = 1,
    tvLIGHTAMBIENT = 2,
    tvLIGHTPOINT = 0x80,
    tvLIGHTSPOT = 0x81,
    tvLIGHTSOFTSPOT = 0x82,
    tvLIGHTPOSITIONINGSTART = 0x80, // bit of the local (positioned) types
};
enum : TvUInt8 {
    tvLIGHTLIGHTATOMICS = 0x1,
    tvLIGHTLIGHTWORLD = 0x2,
};
constexpr TvUInt8 tvOBJECTTYPELIGHT = 3;

struct TvLight {
    TvFramedObject object; // type 3, subtype = light type, private = grey flag
    TvReal radius;
    TvRGBAReal color;
    TvReal minusCosAngle;
    TvLinkList ties;
    TvLink inWorld;
    TvUInt16 lightFrame;
};

TvLight* TvLightCreate(TvInt32 type);
TvBool TvLightDestroy(TvLight* light);
TvLight* TvLightSetColor(TvLight* light, const TvRGBAReal* color);
inline TvLight* TvLightSetFrame(TvLight* light, TvFrame* frame) {
    TvFramedObjectSetFrame(&light->object, frame);
    return light;
}
inline TvFrame* TvLightGetFrame(const TvLight* light) {
    return TvFramedObjectGetFrame(&light->object);
}
inline TvInt32 TvLightGetType(const TvLight* light) {
    return light->object.header.subType;
}
TvLight* TvLightStreamRead(TvStream* stream); // at the chunk's body
const TvLight* TvLightStreamWrite(const TvLight* light, TvStream* stream);
TvUInt32 TvLightStreamGetSize(const TvLight* light); // body length
TvReal TvArcCos(TvReal x);

// ---- Worlds and sectors -----------------------------------------------------------------------
struct TvWorld;
struct TvWorldSector;

enum : TvInt32 {
    tvWORLDORDERFRONTTOBACK = 1,
    tvWORLDORDERBACKTOFRONT = 2,
};
constexpr TvUInt8 tvOBJECTTYPEWORLD = 7;
constexpr TvInt32 tvSECTORATOMIC = -1; // a world sector's marker

// Common start of plane and world sectors: the axis of a plane (0, 4 or 8,
// the byte offset into a TvVec3) or a negative marker for a leaf.
struct TvSector {
    TvInt32 type;
};

struct TvPlaneSector {
    TvInt32 type; // 0, 4 or 8
    TvReal value;
    TvSector* leftSubTree; // smaller coordinates
    TvSector* rightSubTree;
    TvReal leftValue;  // largest coordinate of anything on the left
    TvReal rightValue; // smallest coordinate of anything on the right
};

struct TvVertexNormal {
    TvInt8 x, y, z, pad; // value / 128
};

struct TvWorldSector {
    TvInt32 type;          // tvSECTORATOMIC
    TvTriangle* triangles; // material index relative to matListWindowBase
    TvVec3* vertices;
    TvVertexNormal* normals;
    TvVec2* texCoords[tvMAXTEXCOORDSETS];
    TvRGBA* preLitLum;
    void* instanceData;
    TvLinkList atomicTies;
    TvLinkList lightTies;
    TvBBox boundingBox;      // partition box
    TvBBox tightBoundingBox; // of the sector's own vertices
    TvPipeline* pipeline;
    TvMeshHeader* mesh;
    TvUInt16 matListWindowBase;
    TvUInt16 numVertices;
    TvUInt16 numTriangles;
    TvUInt16 pad;
};

// One (sector, object) overlap; linked in the sector's and the object's lists.
struct TvSectorTie {
    TvLink inSector;
    void* object; // TvAtomic or TvLight
    TvLink inObject;
    TvWorldSector* sector;
};

typedef TvWorldSector* (*TvWorldSectorCallBackRender)(TvWorldSector* sector);

struct TvWorld {
    TvObjectHeader header; // type 7; private bit 0: single block
    TvUInt32 flags;
    TvInt32 renderOrder;
    TvMaterialList matList;
    TvSector* rootSector;
    TvInt32 numTexCoordSets;
    TvInt32 numClumpsInWorld;
    TvLink* currentClumpLink;
    TvLinkList clumpList;
    TvLinkList localLights;
    TvLinkList globalLights;
    TvVec3 worldOrigin; // minus the origin stored in the file
    TvBBox boundingBox;
    TvWorldSectorCallBackRender renderCallBack;
    TvPipeline* pipeline;
};

TvWorld* TvWorldStreamRead(TvStream* stream); // at the chunk's body
// Whole chunk, header included. Writes the current content of every sector.
const TvWorld* TvWorldStreamWrite(const TvWorld* world, TvStream* stream);
TvUInt32 TvWorldStreamGetSize(const TvWorld* world); // body length
TvBool TvWorldDestroy(TvWorld* world);

// Building a world in memory (for tools; these five live in the builder
// library tv_builders, which the game does not link): create the world, append its
// materials to world->matList, create and fill the sectors (vertex arrays
// as the world's flags ask, triangles with materials relative to the
// sector's window base, tight boxes), join them under planes (left child =
// smaller coordinates), then hand the root to TvWorldSetRoot, which takes
// the whole tree, computes the partition boxes and builds the meshes. Such
// a world frees each node on its own when destroyed.
TvWorld* TvWorldCreate(TvUInt32 formatFlags, const TvBBox* box);
TvWorldSector* TvWorldSectorCreate(const TvWorld* world, TvInt32 numVertices, TvInt32 numTriangles);
TvPlaneSector* TvPlaneSectorCreate(TvInt32 axis, TvReal value, TvSector* left, TvSector* right,
                                   TvReal leftExtent, TvReal rightExtent);
TvWorld* TvWorldSetRoot(TvWorld* world, TvSector* root);
TvWorld* TvWorldAddCamera(TvWorld* world, TvCamera* camera);
TvWorld* TvWorldRemoveCamera(TvWorld* world, TvCamera* camera);
TvWorld* TvWorldAddClump(TvWorld* world, TvClump* clump);
TvWorld* TvWorldRemoveClump(TvWorld* world, TvClump* clump);
TvWorld* TvWorldAddLight(TvWorld* world, TvLight* light);
TvWorld* TvWorldRemoveLight(TvWorld* world, TvLight* light);
TvWorld* TvWorldRender(TvWorld* world);
TvWorld* TvWorldSetSectorRenderCallBack(TvWorld* world, TvWorldSectorCallBackRender callback);
TvWorldSector* TvWorldSectorRenderDefault(TvWorldSector* sector);
TvWorld* TvWorldFromSector(const TvWorldSector* sector);
TvWorld* TvAtomicGetWorld(const TvAtomic* atomic);
TvWorld* TvLightGetWorld(const TvLight* light);
TvWorld* TvClumpGetWorld(const TvClump* clump);
TvWorld* TvCameraGetWorld(const TvCamera* camera);
// The camera's visible sectors from its last synchronisation, in render order.
TvWorldSector** TvCameraGetVisibleSectors(const TvCamera* camera, TvInt32* count);

TvBool TvWorldPluginAttach(void);

// ---- Pipelines -----------------------------------------------------------------------------
// Installed by the pipeline system: runs `pipeline` (null: the engine's
// default for the object type) on an atomic or a world sector, and frees
// instance data. Until then pipelines draw nothing and succeed.
enum TvPipelineObjectType : TvInt32 {
    tvPIPELINEATOMIC = 1,
    tvPIPELINEWORLDSECTOR = 2,
};
struct TvPipelineExecutor {
    TvBool (*execute)(TvPipeline* pipeline, void* object, TvInt32 objectType);
    void (*freeInstance)(void* instanceData);
    // Plugin identifier and data of a pipeline, for the pipeline-identifier
    // extension; 0 when it has none.
    TvUInt32 (*identify)(const TvPipeline* pipeline, TvUInt32* pluginData);
};
void TvWorldSetPipelineExecutor(const TvPipelineExecutor* executor); // null: none

// ---- Plugins of the world layer's objects -----------------------------------------------------
#define TV_WORLD_PLUGIN_API(Object)                                                                \
    TvInt32 Tv##Object##RegisterPlugin(TvInt32 size, TvUInt32 pluginId,                            \
                                       TvPluginConstructor constructor,                            \
                                       TvPluginDestructor destructor, TvPluginCopier copier);      \
    TvInt32 Tv##Object##SetPluginStream(TvUInt32 pluginId, TvPluginStreamReader reader,            \
                                        TvPluginStreamWriter writer, TvPluginStreamSizer sizer);   \
    TvInt32 Tv##Object##SetStreamAlwaysCallBack(TvUInt32 pluginId, TvPluginAlwaysFn fn);           \
    TvInt32 Tv##Object##SetStreamRightsCallBack(TvUInt32 pluginId, TvPluginRightsFn fn);           \
    TvInt32 Tv##Object##GetPluginOffset(TvUInt32 pluginId);
TV_WORLD_PLUGIN_API(Material)
TV_WORLD_PLUGIN_API(Geometry)
TV_WORLD_PLUGIN_API(Atomic)
TV_WORLD_PLUGIN_API(Clump)
TV_WORLD_PLUGIN_API(Light)
TV_WORLD_PLUGIN_API(World)
TV_WORLD_PLUGIN_API(WorldSector)
#undef TV_WORLD_PLUGIN_API

// ---- Collision and intersection ----------------------------------------------------------
// Collision trees on world sectors (and stored on geometries), their stream
// extension 285, and queries that report the world triangles a line,
// sphere, box or atomic touches.
//
// What it owns: engine module 285 (4 bytes), the per-atomic word and the
// sector and geometry slots of extension 285, each slot owning its tree.
//
// Call order: TvCollisionPluginAttach after TvWorldPluginAttach and before
// TvEngineOpen. Queries run while the engine is started; sectors without a
// tree are skipped.
//
// Bad input: a tree read from a file is checked before it is kept: every
// split names a later split exactly once as its child (so every walk ends
// and visits each split once), axes are x, y or z, leaf ranges lie inside
// the triangle map (or the owner's triangles without one) and every map
// entry names one of the owner's triangles. A tree that fails any check,
// or a short read, fails the owner's extension read with an error under
// module 285; nothing is kept. The queries skip triangles whose vertex
// indices fall outside their sector's vertices.
constexpr TvUInt32 tvID_COLLISION = 0x11d;

// Collision codes (module id tvID_COLLISION).
enum : TvUInt32 {
    tvERRCOLLISIONDATA = 1, // a tree's indices, counts or axes are out of range
};

enum : TvUInt32 {
    tvCOLLTREETRIANGLEMAP = 0x1,
};
constexpr TvUInt8 tvCOLLSPLITCHILD = 255; // kind of a half whose child is a split

struct TvCollisionSplitHalf {
    TvUInt8 axis;   // left half: 0, 4 or 8 (byte offset into a TvVec3); right half: 0
    TvUInt8 kind;   // tvCOLLSPLITCHILD, or the number of triangles of a leaf
    TvUInt16 index; // split index, or first position of a leaf in the map
    TvReal value;   // left: largest coordinate of the left child; right: smallest of the right
};
struct TvCollisionSplit {
    TvCollisionSplitHalf leftNode;
    TvCollisionSplitHalf rightNode;
};

// One allocation: this record, the splits (16-byte aligned), then the map.
struct TvCollisionTree {
    TvUInt32 flags;
    TvBBox box; // of the covered triangles
    TvUInt16 numTriangles;
    TvUInt16 numSplits;
    TvCollisionSplit* splits;
    TvUInt16* triangleMap; // null without tvCOLLTREETRIANGLEMAP
};

enum TvIntersectionType : TvInt32 {
    tvINTERSECTLINE = 1,
    tvINTERSECTSPHERE = 3,
    tvINTERSECTBOX = 4,
    tvINTERSECTATOMIC = 5, // the atomic's world bounding sphere, as a sphere
};
struct TvLine {
    TvVec3 start;
    TvVec3 end;
};
struct TvIntersection {
    TvInt32 type;
    union {
        TvLine line;
        TvSphere sphere;
        TvBBox box;
        TvAtomic* object;
    } t;
};

struct TvCollisionTriangle {
    TvVec3 normal; // unit (P1 - P0) x (P2 - P0); zero for a degenerate triangle
    TvVec3 point;  // vertex 0
    TvInt32 index; // in the sector
    TvVec3* vertices[3];
};

// distance: the line's parameter (0 at the start, 1 at the end); for
// spheres and atomics the signed distance of the centre from the
// triangle's plane over the radius; 0 for boxes. Null stops the query.
typedef TvCollisionTriangle* (*TvIntersectionCallBackWorldTriangle)(TvIntersection* intersection,
                                                                    TvWorldSector* sector,
                                                                    TvCollisionTriangle* triangle,
                                                                    TvReal distance, void* data);

TvBool TvCollisionPluginAttach(void);
// Reports every touched triangle in traversal order (not sorted). Null with
// an error for a bad primitive or when memory runs out.
TvWorld* TvWorldForAllIntersections(TvWorld* world, TvIntersection* intersection,
                                    TvIntersectionCallBackWorldTriangle callback, void* data);

// Trees in memory (for tools and tests). Create returns a zeroed tree with
// room for the splits and (withMap) the map; 0x80000013 under module 285
// when memory runs out.
TvCollisionTree* TvCollisionTreeCreate(TvInt32 numTriangles, TvInt32 numSplits, TvBool withMap);
void TvCollisionTreeDestroy(TvCollisionTree* tree);
// The checks a read applies, against an owner of ownerTriangles triangles.
TvBool TvCollisionTreeIsValid(const TvCollisionTree* tree, TvInt32 ownerTriangles);
// Builds a tree with a map over the triangles (leaves of at most 16).
TvCollisionTree* TvCollisionTreeBuild(const TvVec3* vertices, TvInt32 numVertices,
                                      const TvTriangle* triangles, TvInt32 numTriangles);
TvCollisionTree* TvWorldSectorGetCollisionTree(const TvWorldSector* sector);
TvCollisionTree* TvGeometryGetCollisionTree(const TvGeometry* geometry);
// Take ownership of `tree` (null clears), freeing the previous one. A tree
// that does not fit the owner is refused (tvERRCOLLISIONDATA) and left to
// the caller.
TvWorldSector* TvWorldSectorSetCollisionTree(TvWorldSector* sector, TvCollisionTree* tree);
TvGeometry* TvGeometrySetCollisionTree(TvGeometry* geometry, TvCollisionTree* tree);
// Builds and sets the sector's tree from its own triangles.
TvWorldSector* TvWorldSectorBuildCollision(TvWorldSector* sector);
