// The core modules that TvEngineInit registers on the engine instance, in
// registration order, and the hooks through which each module constructs and
// destructs its data block when the engine starts and stops.
//
// How a module plugs in: define its two hooks, with exactly these signatures,
// in namespace tvmodule, in the same source file as the module's operations
// (so the linker takes them whenever the module is used). The engine has
// fallbacks for modules a program does not link: they leave the block zeroed
// and succeed. A module keeps the offset its Open hook receives in a
// module-global variable and reaches its data as TvEngineModule<T>(offset).
//
// Sizes are in bytes of this build: a module's data record must fit in its
// size (static_assert(sizeof(Data) <= tvmodule::kFrameSize) in the module);
// they are the 32-bit layout's sizes scaled for pointer width.
#pragma once

#include "engine/core/engine.h"

namespace tvmodule {

constexpr TvInt32 Scaled(TvInt32 bytesAt32Bits) {
    return bytesAt32Bits * (TvInt32)sizeof(void*) / 4;
}

constexpr TvInt32 kErrorSize = 8; // one TvError
constexpr TvInt32 kVectorSize = Scaled(24);
constexpr TvInt32 kDeviceCounterSize = 0;
constexpr TvInt32 kMatrixSize = Scaled(24);
constexpr TvInt32 kFrameSize = Scaled(4);
constexpr TvInt32 kStreamSize = Scaled(4);
constexpr TvInt32 kCameraSize = Scaled(4);
constexpr TvInt32 kImageSize = Scaled(544);
constexpr TvInt32 kRasterSize = Scaled(100);
constexpr TvInt32 kTextureSize = Scaled(52);
constexpr TvInt32 kPipelineSize = Scaled(96);
constexpr TvInt32 kD3D9FreeListSize = Scaled(4);
constexpr TvInt32 kPipelineDefaultsSize = Scaled(116);
constexpr TvInt32 kArenaSize = Scaled(40);

// X(Name, pluginId, size): the modules with hooks defined outside engine.cpp,
// in registration order. The error module, registered first, is the
// engine's own; the step that always succeeds sits between the device-layer
// free list and the pipeline defaults.
#define TV_CORE_MODULES_BEFORE_STEP(X)                                                             \
    X(Vector, tvID_VECTORMODULE, kVectorSize)                                                      \
    X(DeviceCounter, tvID_DEVICECOUNTER, kDeviceCounterSize)                                       \
    X(Matrix, tvID_MATRIXMODULE, kMatrixSize)                                                      \
    X(Frame, tvID_FRAMEMODULE, kFrameSize)                                                         \
    X(Stream, tvID_STREAMMODULE, kStreamSize)                                                      \
    X(Camera, tvID_CAMERAMODULE, kCameraSize)                                                      \
    X(Image, tvID_IMAGEMODULE, kImageSize)                                                         \
    X(Raster, tvID_RASTERMODULE, kRasterSize)                                                      \
    X(Texture, tvID_TEXTUREMODULE, kTextureSize)                                                   \
    X(Pipeline, tvID_PIPELINEMODULE, kPipelineSize)                                                \
    X(D3D9FreeList, tvID_D3D9FREELIST, kD3D9FreeListSize)
#define TV_CORE_MODULES_AFTER_STEP(X)                                                              \
    X(PipelineDefaults, tvID_PIPELINEDEFAULTS, kPipelineDefaultsSize)                              \
    X(Arena, tvID_ARENAMODULE, kArenaSize)

#define TV_DECLARE_MODULE_HOOKS(Name, id, size)                                                    \
    void* Name##Open(void* engine, TvInt32 offset, TvInt32 bytes);                                 \
    void* Name##Close(void* engine, TvInt32 offset, TvInt32 bytes);
TV_CORE_MODULES_BEFORE_STEP(TV_DECLARE_MODULE_HOOKS)
TV_CORE_MODULES_AFTER_STEP(TV_DECLARE_MODULE_HOOKS)
#undef TV_DECLARE_MODULE_HOOKS

// Called by TvEngineStart with the device's gamma once the modules are
// constructed; the image module builds its gamma tables from it.
void ImageSetGamma(TvReal gamma);

} // namespace tvmodule
