// Rendering pipelines: the vertex-shader generator and its cache.
//
// What it owns:
//   - a cache of up to 256 vertex shaders keyed by a 4-byte descriptor, each
//     with the record of constant registers its program reads;
//   - the text generator that turns a descriptor into vs_1_1 / vs_2_0 /
//     vs_2_x assembly (one static 4096-byte buffer, no allocation per shader);
//   - the constant-register layout and the uploads of the transform, light,
//     material-colour and fog constants.
//
// Call order: TvShaderCacheOpen(device) once the device exists (it reads the
// caps and empties the cache); TvVertexShaderGet per drawn object;
// TvShaderCacheClose() before the device goes away (releases every shader).
// The device layer calls TvShaderSetCameraMatrices at each camera
// begin-update; TvShaderSetObjectMatrix before each object's uploads.
//
// Promises about bad input: a descriptor the generator cannot serve (more
// than four weights, texture sets or registers the shader model lacks, text
// longer than the buffer) gives a null shader, which is cached like any
// other result and never retried. Without an open cache, or on a device
// without vertex shaders, every lookup answers null. Uploads do nothing
// without an open device.
#pragma once

#include "engine/core/engine.h"
#include "engine/core/matrix.h"
#include "engine/world/world.h"
#include "platform/d3d9/d3d9.h"

#include <cstddef>

// ---- Descriptor --------------------------------------------------------------
// Byte 0: directional (bits 0-3) and point (4-7) light counts; byte 1: spot
// lights (0-3) and texture-coordinate sets (4-7); byte 2: morph (bit 0),
// weights per vertex (1-3), prelit (4), normals (5), normalise (6), modulate
// by material colour (7); byte 3: fog mode (0-1), texture generation (2-7).
enum TvVertexShaderFlag : TvUInt32 {
    tvVSMORPH = 0x00010000,
    tvVSPRELIT = 0x00100000,
    tvVSNORMALS = 0x00200000,
    tvVSNORMALISE = 0x00400000,
    tvVSMODULATE = 0x00800000,
};

constexpr TvUInt32 TvVsDirectional(TvUInt32 d) {
    return d & 0xf;
}
constexpr TvUInt32 TvVsPoint(TvUInt32 d) {
    return (d >> 4) & 0xf;
}
constexpr TvUInt32 TvVsSpot(TvUInt32 d) {
    return (d >> 8) & 0xf;
}
constexpr TvUInt32 TvVsTexSets(TvUInt32 d) {
    return (d >> 12) & 0xf;
}
constexpr TvUInt32 TvVsWeights(TvUInt32 d) {
    return (d >> 17) & 0x7;
}
constexpr TvUInt32 TvVsFog(TvUInt32 d) {
    return (d >> 24) & 0x3;
}
constexpr TvUInt32 TvVsTexGen(TvUInt32 d) {
    return (d >> 26) & 0x3f;
}

// Builds a descriptor from its fields (flags are the tvVS* bits above).
constexpr TvUInt32 TvVsDescriptor(TvUInt32 directional, TvUInt32 point, TvUInt32 spot,
                                  TvUInt32 texSets, TvUInt32 weights, TvUInt32 flags,
                                  TvUInt32 fog = 0, TvUInt32 texGen = 0) {
    return (directional & 0xf) | (point & 0xf) << 4 | (spot & 0xf) << 8 | (texSets & 0xf) << 12 |
           (weights & 0x7) << 17 | flags | (fog & 0x3) << 24 | (texGen & 0x3f) << 26;
}

// Constant registers a shader reads beyond the fixed ones; 0xff when unused.
struct TvVertexShaderRegisters {
    TvUInt8 materialColor;
    TvUInt8 fog;
    TvUInt8 texGen;
    TvUInt8 morph;
    TvUInt8 bones;
};

// Shader model codes.
enum TvVertexShaderModel : TvInt32 {
    tvVSMODELNONE = 0,
    tvVSMODEL11 = 10, // "vs_1_1"
    tvVSMODEL20 = 20, // "vs_2_0"
    tvVSMODEL2X = 25, // "vs_2_x"
};

// What the text depends on besides the descriptor.
struct TvVertexShaderTarget {
    TvInt32 model;      // TvVertexShaderModel
    TvUInt32 constants; // size of the constant file (at most 256)
    TvBool wFog;        // the device fogs on w: oFog straight from c[3]
};

// ---- Text --------------------------------------------------------------------
// Writes the program for `descriptor` into buffer[0 .. size) with a closing
// NUL and fills *registers. Returns the text length, or 0 when the model is
// none, the descriptor asks for more than four weights or the text does not
// fit.
size_t TvVertexShaderWriteText(TvUInt32 descriptor, const TvVertexShaderTarget* target,
                               TvVertexShaderRegisters* registers, char* buffer, size_t size);

// The first bone register the descriptor implies (counts a fog register
// whenever fog is on, even where the device fogs on w).
TvInt32 TvVertexShaderConstantsBase(TvUInt32 descriptor);

// ---- Cache -------------------------------------------------------------------
// Chooses the shader model and constant count from the device's caps and
// empties the cache. Returns 0 for a null device or failed caps query.
TvBool TvShaderCacheOpen(IDirect3DDevice9* device);
// The same from caps the caller supplies (the device still creates shaders).
TvBool TvShaderCacheOpenWithCaps(IDirect3DDevice9* device, const D3DCAPS9* caps);
// Releases every cached shader and forgets the device.
void TvShaderCacheClose(void);

// The target chosen at open; the declaration types usable for blend weights
// and normals (narrowed to UBYTE4, UDEC3 and DEC3N on vs_1_1 devices).
const TvVertexShaderTarget* TvShaderCacheTarget(void);
TvUInt32 TvShaderCacheDeclTypes(void);

// Cached lookup: generates on a miss, refreshes the entry's render-frame
// stamp and copies its register record out. Null when generation failed.
IDirect3DVertexShader9* TvVertexShaderGet(TvUInt32 descriptor, TvVertexShaderRegisters* registers);
// Uncached generation; the caller owns the shader it returns.
IDirect3DVertexShader9* TvVertexShaderGenerate(TvUInt32 descriptor,
                                               TvVertexShaderRegisters* registers);
// Whether `descriptor` has an entry (without touching it), and how many do.
TvBool TvVertexShaderCached(TvUInt32 descriptor);
TvInt32 TvVertexShaderCacheCount(void);

// ---- Constants ---------------------------------------------------------------
// The view and projection matrices of the camera being drawn; forgets the
// cached view-projection product. The device layer calls it at begin-update.
void TvShaderSetCameraMatrices(const D3DMATRIX* view, const D3DMATRIX* projection);
// The current object's world matrix (null: none); forgets the cached inverse.
void TvShaderSetObjectMatrix(const TvMatrix* matrix);
// Writes c0-c3 (16 floats) into destination and uploads them.
void TvShaderTransformUpload(float* destination);

// Object-space forms of world points, directions and distances through the
// inverse of the current object matrix.
void TvShaderPointToObject(TvVec3* out, const TvVec3* in);
void TvShaderDirectionToObject(TvVec3* out, const TvVec3* in);
TvReal TvShaderDistanceToObject(TvReal distance);

// Collects the lights that reach `object` (kind 1: a TvAtomic, otherwise a
// TvWorldSector of the current world) into constants (room for 256
// registers of four floats) from c4 on, in the object's space (set the
// object matrix first), and sets the descriptor's light counts. Returns the
// end of what it wrote; at most 15 lights of each kind are kept.
float* TvShaderLightsBuild(void* object, TvInt32 kind, float* constants, TvUInt32* descriptor);
// Scales c4's colour by ambientScale and every light colour by colourScale,
// then uploads everything from c4 up to the descriptor's light registers.
void TvShaderLightsUpload(float* constants, TvUInt32 descriptor, TvReal ambientScale,
                          TvReal colourScale);
void TvShaderMaterialColorUpload(const TvRGBA* color, const TvVertexShaderRegisters* registers);
// Fog constants from the current camera; density is the fog-density state.
void TvShaderFogUpload(TvUInt32 descriptor, const TvVertexShaderRegisters* registers,
                       TvReal density);

// ---- Pipelines and nodes -----------------------------------------------------
// A pipeline is an ordered list of nodes; running it calls its first node's
// body with the object. Every pipeline built here has one node.
//
// Call order: TvPipelinePluginAttach right after TvWorldPluginAttach (it adds
// the device-light extension of lights, the pipeline module with its sector
// extension, the native-data extension and the executor the world layer
// calls). The built-in atomic and world-sector pipelines exist from engine
// start to engine stop. Build a pipeline with Create, Lock, AddNodes,
// Unlock; only an unlocked pipeline executes.
struct TvPipeline;
struct TvPipelineNode;
struct TvAtomic;
struct TvWorldSector;

// What a node body receives: the object first.
struct TvPipelineNodeParam {
    void* object;
    void* data;
};
typedef TvBool (*TvNodeBodyFn)(TvPipelineNode* node, const TvPipelineNodeParam* params);
typedef TvBool (*TvPipelineNodeInitFn)(TvPipelineNode* node);
typedef TvBool (*TvPipelineNodeHookFn)(TvPipelineNode* node);

// A static record, one per node kind.
struct TvNodeDefinition {
    const char* name;
    TvNodeBodyFn body;
    void* nodeInit;
    void* nodeTerm;
    TvPipelineNodeInitFn pipelineNodeInit;
    TvPipelineNodeHookFn pipelineNodeTerm;
    void* pipelineNodeConfig;
    void* outputConfig;
    TvInt32 numClusters; // at most 32
    void* clusters;
    void* inputRequirements;
    TvInt32 numOutputs; // at most 32, below the node limit
    void* outputs;
    TvInt32 privateDataSize;
    TvPipelineNodeHookFn relock;        // called when a built pipeline is locked again
    TvInt32 useCount;                   // pipelines using the definition
    void (*lastUse)(TvNodeDefinition*); // when the use count drops to zero
};

struct TvPipelineNode {
    TvNodeDefinition* definition;
    TvInt32 numOutputs;
    TvInt32* outputs; // node indices, -1 for none
    void* clusterData;
    void* privateData;
    TvInt32 privateDataSize;
};

struct TvPipeline {
    TvInt32 locked;
    TvInt32 numNodes;
    TvPipelineNode* nodes;
    void* editArrays; // output tables and cluster records while locked
    TvInt32 counter;  // reset at every execution
    TvUInt32 pluginId;
    TvUInt32 pluginData;
};

constexpr TvInt32 tvPIPELINEMAXNODES = 64;
// Pipeline error codes (module tvMODULEWORLD).
enum : TvUInt32 {
    tvERRPIPELINECLUSTERS = 40,
    tvERRPIPELINEOUTPUTS = 41,
    tvERRPIPELINENODELIMIT = 42,
    tvERRPIPELINENOTLOCKED = 43,
};

TvPipeline* TvPipelineCreate(void);
void TvPipelineDestroy(TvPipeline* pipeline);
TvPipeline* TvPipelineLock(TvPipeline* pipeline);
// Appends one node per definition (the list ends with null). Returns the
// number added and, when firstNode is set, the first of them; 0 on failure.
TvInt32 TvPipelineAddNodes(TvPipeline* pipeline, TvPipelineNode** firstNode, ...);
TvPipeline* TvPipelineUnlock(TvPipeline* pipeline);
TvPipeline* TvPipelineExecute(TvPipeline* pipeline, void* object, TvBool flush);

TvPipeline* TvAtomicSetDefaultPipeline(TvPipeline* pipeline); // null: the built-in one
TvPipeline* TvSectorSetDefaultPipeline(TvPipeline* pipeline);
TvPipeline* TvAtomicGetDefaultPipeline(void);
TvPipeline* TvSectorGetDefaultPipeline(void);
// The pipeline an object draws with (its own, else the defaults).
TvPipeline* TvAtomicGetPipeline(const TvAtomic* atomic);
TvPipeline* TvSectorGetPipeline(const TvWorldSector* sector);

TvBool TvPipelinePluginAttach(void);

// ---- World-space immediate mode ------------------------------------------------
// Vertices already in world space (with `matrix` as their world transform,
// null for identity), as the transform pipeline records them for the
// render pipeline. Flags: 0x1 textured, 0x2 opaque, 0x4 no clipping.
struct TvIm3DVertex; // the device layer's world-space vertex
struct TvIm3DTransformed {
    const TvIm3DVertex* vertices;
    TvInt32 numVertices;
    const TvUInt16* indices; // null: drawn in vertex order
    TvInt32 numIndices;
    const TvMatrix* matrix;
    TvInt32 type; // TvPrimitiveType
    TvUInt32 flags;
};
// The transform pipeline ("ImmInstance.qfd") and the render pipeline of
// each primitive type 1 to 6 ("nodeD3D9SubmitNoLight.qfd", made with the
// pipeline module; types 1 to 5 share it, type 6 has none until set). Null
// restores the default. A primitive type outside 1 to 6 records error 37
// (module tvMODULECORE) and answers null.
TvPipeline* TvIm3DGetTransformPipeline(void);
TvPipeline* TvIm3DSetTransformPipeline(TvPipeline* pipeline);
TvPipeline* TvIm3DGetRenderPipeline(TvInt32 primitiveType);
TvPipeline* TvIm3DSetRenderPipeline(TvPipeline* pipeline, TvInt32 primitiveType);
// Runs the transform pipeline and then the render pipeline of the data's
// primitive type on it. 1 when both succeed.
TvBool TvIm3DSubmit(const TvIm3DTransformed* data);

// ---- All-in-one nodes and instance data ---------------------------------------
// The atomic and world-sector nodes keep device-side instance data for each
// geometry (or morphing atomic) and sector: an index buffer, up to two
// vertex streams, a declaration and one draw record per mesh. The data is
// rebuilt when the mesh header's serial changes, partly rewritten when the
// geometry was locked, and lives in the resource arena when there is one.
//
// Bad input: meshes whose indices fall outside the owner's vertices, or
// whose material is not in the owner's list, are left out of the draw (the
// rest draws); strips are converted within the index budget they were
// given, never past it.
enum : TvInt32 {
    tvINSTANCEATOMIC = 1,
    tvINSTANCESECTOR = 255,
};
// Attribute bits of a stream.
enum : TvUInt16 {
    tvINSTANCEPOSITIONS = 0x2,
    tvINSTANCENORMALS = 0x4,
    tvINSTANCECOLORS = 0x8,
    tvINSTANCETEXCOORDS = 0x10, // << set index
};
// Pipeline flags of geometries and sectors (extension 0x50f).
enum : TvUInt32 {
    tvPIPELINETANGENTS = 0x10000,
};
constexpr TvInt32 tvINSTANCEMAXELEMENTS = 16;

struct TvInstanceStream {
    IDirect3DVertexBuffer9* buffer;
    TvUInt32 offset;
    TvUInt32 stride;
    TvUInt16 attributes;
    TvUInt8 pooled;   // a static buffer
    TvUInt8 separate; // a buffer rewritten when its attributes change
};

struct TvInstanceMesh {
    TvUInt32 numIndices;
    TvUInt32 minVertex;
    TvMaterial* material;
    TvUInt32 translucent; // prelit colours with alpha below 255
    IDirect3DVertexShader9* vertexShader;
    TvUInt32 baseVertex;
    TvUInt32 numVertices;
    TvUInt32 startIndex;
    TvUInt32 numPrimitives; // 0: left out (bad indices or material)
};

struct TvInstanceData {
    TvUInt32 serial;
    TvUInt32 numMeshes;
    IDirect3DIndexBuffer9* indexBuffer;
    D3DPRIMITIVETYPE primType;
    TvInstanceStream streams[2];
    TvUInt32 separateBuffers;
    IDirect3DVertexDeclaration9* declaration;
    TvUInt32 totalIndices;
    // Bookkeeping of this build.
    void* owner; // geometry, atomic or sector
    TvInt32 kind;
    TvUInt32 numVertices;
    TvResourceEntry* entry;
    TvUInt8 inArena;
    TvInt32 numElements; // end marker excluded
    D3DVERTEXELEMENT9 elements[tvINSTANCEMAXELEMENTS + 1];
    TvInstanceMesh meshes[1]; // numMeshes records
};

typedef TvBool (*TvInstanceCallBack)(void* object, TvInstanceData* data, TvBool reinstance);
typedef TvBool (*TvReinstanceCallBack)(void* object, TvInstanceData* data,
                                       TvInstanceCallBack instance);
typedef void (*TvLightingCallBack)(void* object);
typedef void (*TvRenderCallBack)(TvInstanceData* data, void* object, TvInt32 kind, TvUInt32 flags);

// Private data of the all-in-one nodes.
struct TvAllInOneCallBacks {
    TvInstanceCallBack instance;
    TvReinstanceCallBack reinstance;
    TvLightingCallBack lighting;
    TvRenderCallBack render;
};

TvBool TvAtomicAllInOneNode(TvPipelineNode* node, const TvPipelineNodeParam* params);
TvBool TvSectorAllInOneNode(TvPipelineNode* node, const TvPipelineNodeParam* params);

// The slot holds the arena entry (or plain block) of the data.
TvInstanceData* TvInstanceDataCreate(void* object, void* owner, TvInt32 kind, void** slot,
                                     TvMeshHeader* mesh, TvInstanceCallBack instance,
                                     TvBool outsideArena);
void TvInstanceDataDestroy(TvInstanceData* data);
// The data an instance slot holds, or null.
TvInstanceData* TvInstanceDataFromSlot(void* slot);

// Default callbacks.
TvBool TvAtomicInstance(void* atomic, TvInstanceData* data, TvBool reinstance);
TvBool TvAtomicReinstance(void* atomic, TvInstanceData* data, TvInstanceCallBack instance);
TvBool TvSectorInstance(void* sector, TvInstanceData* data, TvBool reinstance);
void TvAtomicLighting(void* atomic);
void TvSectorLighting(void* sector);
void TvInstanceRender(TvInstanceData* data, void* object, TvInt32 kind, TvUInt32 flags);
// Shader path: draws one mesh whose vertexShader slot is filled.
void TvInstanceMeshDrawShader(TvInstanceData* data, TvInstanceMesh* mesh, TvUInt32 flags);

// Pipeline flags of a geometry or sector (tvPIPELINETANGENTS).
void TvGeometrySetPipelineFlags(TvGeometry* geometry, TvUInt32 flags);
void TvWorldSectorSetPipelineFlags(TvWorldSector* sector, TvUInt32 flags);
TvUInt32 TvGeometryGetPipelineFlags(const TvGeometry* geometry);
TvUInt32 TvWorldSectorGetPipelineFlags(const TvWorldSector* sector);

// The state cache of the nodes (index buffer, streams, declaration, shader,
// render and stage states) is trusted within a render frame; code that sets
// these states directly in between calls this.
void TvPipelinesForgetDeviceState(void);

// ---- Skinned atomics -----------------------------------------------------------
// The skinned pipeline (plugin id 0x116) draws atomics whose geometry has a
// skin: in a generated vertex shader when the device can hold the palette,
// else blending positions and normals on the processor each frame.
TvPipeline* TvSkinGetPipeline(void);
// What the device decided at start.
struct TvSkinDeviceInfo {
    TvBool hardwareTransform;
    TvBool shaderSkinning;
    TvInt32 constantRegisters;
    TvInt32 paletteBones;
};
const TvSkinDeviceInfo* TvSkinGetDeviceInfo(void);

// ---- Native data -----------------------------------------------------------------
// Extension 0x510 of geometries and sectors whose format is native: the
// instance data itself, read back into device buffers after checks.
constexpr TvUInt32 tvNATIVEPLATFORM = 9;

// Lowers the light and fog counts of a skinned shader's descriptor until its
// constants and a palette of paletteSize bones fit `constants` registers:
// spot lights first, then point, then directional lights, then fog.
TvUInt32 TvSkinFitDescriptor(TvUInt32 descriptor, TvInt32 paletteSize, TvInt32 constants);

// ---- Particle atomics ------------------------------------------------------------
// Plugin 0x12F: an atomic that holds up to N particles, drawn as camera-facing
// (or oriented) quads written into the dynamic vertex ring each frame and
// drawn in batches of at most 65 532 vertices. The caller writes attributes
// through TvParticlesLock and sets the live count in the record; only the
// first live-count particles (never more than N) are drawn.
constexpr TvUInt32 tvID_PARTICLES = 0x12F;
enum : TvUInt32 {
    tvPARTICLEPOSITION = 0x1,
    tvPARTICLECOLOR = 0x2,
    tvPARTICLESIZE = 0x4,
    tvPARTICLEMATRIX = 0x8,
    tvPARTICLENORMAL = 0x10,
    tvPARTICLEROTATE = 0x20,
    tvPARTICLEVTXCOLOR = 0x40,
    tvPARTICLE2DTEX = 0x80,
    tvPARTICLEVTX2DTEX = 0x100,
    tvPARTICLECONSTMATRIX = 0x8000,
    tvPARTICLECONSTROTATE = 0x20000,
    tvPARTICLECONSTVTXCOLOR = 0x40000,
    tvPARTICLECONST2DTEX = 0x80000,
    tvPARTICLECONSTVTX2DTEX = 0x100000,
    tvPARTICLEPIVOT = 0x1000000,
    tvPARTICLESEPARATE = 0x10000000,
    tvPARTICLEINTERLEAVED = 0x20000000,
    tvPARTICLELOCKWRITE = 0x40000000,
};

struct TvParticleArray {
    void* data;
    TvInt32 stride;
};

struct TvParticles {
    TvInt32 maxParticles;
    TvInt32 liveParticles;
    void* block;
    TvAtomicCallBackRender previousRender;
    TvInt32 lockedTypes;
    TvInt32 changedTypes;
    TvInt32 pointSprites;
    // position, orientation, normal, size, colour, corner colours, angle,
    // texture rectangle, corner texture coordinates
    TvParticleArray arrays[9];
    TvInt32 numAttributes;
    TvInt32 interleavedStride;
    TvUInt32 flags;
    TvUInt32 srcBlend, destBlend;
    TvInt32 vertexAlpha;
    TvVec2 pivot;
    TvVec2 size;
    TvReal angle;
    TvRGBA color;
    TvRGBA cornerColors[4];
    TvReal texCoords[8];
    TvMatrix matrix;
};

TvBool TvParticlesPluginAttach(void);
TvAtomic* TvParticlesCreate(TvInt32 maxParticles, TvUInt32 flags, TvInt32 pointSprites);
TvBool TvParticlesDestroy(TvAtomic* atomic);
TvParticles* TvParticlesGet(const TvAtomic* atomic); // null for ordinary atomics
TvBool TvParticlesLock(TvAtomic* atomic, TvParticleArray* out, TvUInt32 attribute,
                       TvUInt32 lockFlags);
void TvParticlesUnlock(TvAtomic* atomic);
