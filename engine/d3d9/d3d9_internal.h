// What the device layer's modules share inside engine/d3d9: their start,
// stop and reset hooks, and small helpers.
#pragma once

#include "engine/d3d9/d3d9device.h"

struct TvRaster;

namespace tvd3d9engine {

// Installs every module's hooks and standard functions; run by the engine
// initialisation hook of the device system.
void InstallModules();

// Render states.
TvBool StatesStart();
void StatesStop();
TvBool StatesRestore();
// A raster is going away: unbind it from every stage that holds it.
void StatesForgetRaster(TvRaster* raster);

// Object, transform, light and declaration caches.
void CachesInstall();
// Camera functions.
void CameraInstall();
// Immediate mode; the next free index of its screen-space index ring.
void ImmediateInstall();
TvUInt32 ImmediateNextIndex();
// Vertex buffer pool, and what tests read of it.
void BufferPoolInstall();
struct RingView {
    TvUInt32 slotCount, current;
    TvUInt32 size[4], used[4];
};
RingView InspectRing();
// Free ranges of a stride; the first one's offset and size when any.
TvUInt32 StaticFreeRanges(TvUInt32 stride, TvUInt32* firstOffset, TvUInt32* firstSize);
// True when a texture is bound on the stage.
bool StageHasTexture(TvUInt32 stage);

// The Direct3D texture or surface behind a raster, or null.
TvD3D9RasterExt* RasterExt(TvRaster* raster);

} // namespace tvd3d9engine
