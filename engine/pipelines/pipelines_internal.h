// State shared by the pipeline module's source files.
#pragma once

#include "engine/pipelines/pipelines.h"

namespace tvpipe {

constexpr TvUInt32 tvID_WORLDPLUGIN = 2;
constexpr TvUInt32 tvID_SKINPIPELINE = 0x116;
// Atomics on a pipeline carrying this identifier keep every attribute in one stream.
constexpr TvUInt32 tvID_ONESTREAMPIPELINE = 302;
constexpr TvUInt32 kInstanceHint = TvHint(tvHINTOBJECT, tvID_INSTANCEDATA);

struct PipelineDefaults {
    TvPipeline* atomic = nullptr;
    TvPipeline* sector = nullptr;
    TvPipeline* builtInAtomic = nullptr;
    TvPipeline* builtInSector = nullptr;
    TvPipeline* skinned = nullptr;
    TvPipeline* slots[8] = {};
    TvInt32 slotCount = 0;
};
PipelineDefaults* Defaults();
bool PipelineModuleOpen();
void PipelineModuleClose();
// World-space immediate mode's pipelines, made and destroyed with the rest.
bool Im3DPipelinesOpen();
void Im3DPipelinesClose();

// A locked and unlocked pipeline of the one node `definition`, carrying
// the plugin identifier and data given; null (and destroyed) on failure.
TvPipeline* SingleNodePipeline(TvNodeDefinition* definition, TvUInt32 pluginId = 0,
                               TvUInt32 pluginData = 0);

TvNodeDefinition* AtomicAllInOneDefinition();
TvNodeDefinition* SectorAllInOneDefinition();
TvPipeline* BuildSkinPipeline();
void SkinPipelineRelease();

// Geometries whose instance data has a separately rewritten stream; they are
// fully relocked after the device is restored.
void ResetListAdd(TvGeometry* geometry);
void ResetListRemove(TvGeometry* geometry);
void ResetListClear();
void ResetListMarkAll();

// Device light indices.
void LightIndicesReset();

// ---- Device access -------------------------------------------------------------
IDirect3DDevice9* Device();
const D3DCAPS9& Caps();
bool HasDec3n();
// Calls that skip what the device already has (within a render frame).
void SetIndices(IDirect3DIndexBuffer9* buffer);
void SetStream(UINT stream, IDirect3DVertexBuffer9* buffer, UINT offset, UINT stride);
void SetDeclaration(IDirect3DVertexDeclaration9* declaration);
void SetVertexShader(IDirect3DVertexShader9* shader);
void SetFvf(DWORD fvf);
void SetRenderState(D3DRENDERSTATETYPE state, DWORD value);
DWORD GetRenderState(D3DRENDERSTATETYPE state);
void SetStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE state, DWORD value);
// One stage's colour and alpha combiners alike: op(arg1, arg2).
void SetStageCombiner(DWORD stage, DWORD op, DWORD arg1, DWORD arg2);
void SetTexture(DWORD stage, const TvTexture* texture);
bool TextureHasAlpha(const TvTexture* texture);
void SetWorldMatrix(const TvMatrix* matrix); // null: identity
// Material from surface properties, colour and format flags, with the
// ambient sum of the current lighting pass.
void SetSurfaceProperties(const TvSurfaceProperties* surface, const TvRGBA* color, TvUInt32 flags);
TvRGBAReal* AmbientSum();
// Called at the start of every node: forgets the cache when the render
// frame changed and hands the camera's matrices to the shader constants.
void Forget();
void BeginObject();
// Counts failed device calls of the nodes (for tests).
void NoteFailure(HRESULT hr);

// ---- Instancing helpers --------------------------------------------------------
// Writes one attribute by its declaration type.
void WriteFloat3(TvUInt8* out, const TvVec3& v);
void WriteDec3n(TvUInt8* out, const TvVec3& v);
void WriteNormal(TvUInt8* out, const TvVec3& v, BYTE type);
D3DCOLOR ToD3DColor(const TvRGBA& c);
IDirect3DVertexBuffer9* CreateVertexBuffer(UINT bytes);
bool CreateDeclaration(TvInstanceData* data);
void ReleaseInstanceObjects(TvInstanceData* data);
// Gives stream `stream` (stride set) its buffer: a range of the shared
// static pool when pooled, else a buffer of its own rewritten when its
// attributes change.
bool AllocateStream(TvInstanceData* data, int stream, bool pooled);
// Fills each mesh's draw record and the index buffer from the mesh header;
// meshes with bad indices or materials are left out.
bool BuildIndices(TvInstanceData* data, TvMeshHeader* mesh, TvInt32 ownerTriangles,
                  const TvMaterialList* materials);
// Tangents into `out` (stride apart) from positions, normals and the last
// texture set, walking the index buffer.
void ComputeTangents(TvInstanceData* data, const TvVec3* positions, const TvVec3* normals,
                     const TvVertexNormal* packedNormals, const TvVec2* uv, TvUInt8* out,
                     TvUInt32 stride, BYTE type);
TvUInt32 GeometryPipelineFlags(const TvGeometry* geometry);
TvUInt32 SectorPipelineFlags(const TvWorldSector* sector);
TvInstanceData* AllocateInstance(void* owner, void** slot, TvUInt32 numMeshes, bool outsideArena);
bool RegisterPipelineExtensions();
bool RegisterNativeData();
bool RegisterLightExtension();

} // namespace tvpipe
