// Generic rasters: the device-independent part of a device image.
//
// Owns: the raster free list and plugin registry, and the drawing-context
// stack (engine data 0x407). A raster is a texture, a camera's colour or
// depth buffer or a plain image; every byte of device work (formats, pixel
// storage, locking, level counts, conversion to and from images) belongs to
// the device layer and is reached through the engine's standard functions.
// The device layer registers its own per-raster record on this registry
// while the engine is initialised.
//
// Call order: plugins register between TvEngineInit and TvEngineOpen;
// rasters exist while the engine is started. Lock, work, unlock; a palette
// lock is released with TvRasterUnlockPalette.
//
// The standard functions this module calls, in (out, in, number) form:
//    4 create            -            / raster / creation flags
//    5 destroy           -            / raster / 0
//    6 image from raster image        / raster / 0
//    7 raster from image raster       / image  / 0
//    9 format for image  TvRaster*    / image  / creation flags (the device
//                        fills width, height, depth, type and format of a
//                        bare record; it must not touch plugin data)
//   15 lock              TvUInt8**    / raster / lock mode + 256 * level
//   16 unlock            -            / raster / 0
//   20 show raster       raster       / device parameter / flags
//   23 palette lock      TvUInt8**    / raster / lock mode
//   24 palette unlock    -            / raster / 0
//   28 mip levels        TvInt32*     / raster / 0
//
// Bad input: failures come from the device layer, which records its own
// errors; here they turn into null, or -1 for the level count.
#pragma once

#include "engine/core/engine.h"

struct TvImage;

// Raster types: the low three bits of the creation flags.
constexpr TvInt32 tvRASTERTYPENORMAL = 0;
constexpr TvInt32 tvRASTERTYPEZBUFFER = 1;
constexpr TvInt32 tvRASTERTYPECAMERA = 2;
constexpr TvInt32 tvRASTERTYPETEXTURE = 4;
constexpr TvInt32 tvRASTERTYPECAMERATEXTURE = 5;
constexpr TvInt32 tvRASTERTYPEMASK = 0x7;

// Formats (bits 8-11 of the creation flags) and format flags (bits 12-15).
constexpr TvInt32 tvRASTERFORMATDEFAULT = 0x000;
constexpr TvInt32 tvRASTERFORMAT1555 = 0x100;
constexpr TvInt32 tvRASTERFORMAT565 = 0x200;
constexpr TvInt32 tvRASTERFORMAT4444 = 0x300;
constexpr TvInt32 tvRASTERFORMATL8 = 0x400;
constexpr TvInt32 tvRASTERFORMAT8888 = 0x500;
constexpr TvInt32 tvRASTERFORMAT888 = 0x600;
constexpr TvInt32 tvRASTERFORMATZ16 = 0x700;
constexpr TvInt32 tvRASTERFORMATZ24 = 0x800;
constexpr TvInt32 tvRASTERFORMATZ32 = 0x900;
constexpr TvInt32 tvRASTERFORMAT555 = 0xa00;
constexpr TvInt32 tvRASTERFORMATPIXELFORMATMASK = 0xf00;
constexpr TvInt32 tvRASTERFORMATAUTOMIPMAP = 0x1000;
constexpr TvInt32 tvRASTERFORMATPAL8 = 0x2000;
constexpr TvInt32 tvRASTERFORMATPAL4 = 0x4000;
constexpr TvInt32 tvRASTERFORMATMIPMAP = 0x8000;

// Private flags the core keeps; the other bits are the device layer's.
enum : TvUInt8 {
    tvRASTERGAMMACORRECTED = 0x01,
    tvRASTERPALETTELOCKED = 0x08,
    tvRASTERLOCKEDWRITE = 0x10,
};

// Lock modes the core uses.
enum : TvInt32 {
    tvRASTERLOCKWRITE = 0x1,
    tvRASTERLOCKREAD = 0x2,
    tvRASTERLOCKREWRITE = 0x5, // write a whole level without reading it first
};

struct TvRaster {
    TvRaster* parent;       // itself for a top-level raster
    TvUInt8* lockedPixels;  // valid while locked
    TvUInt8* lockedPalette; // valid while the palette is locked
    TvInt32 width;
    TvInt32 height;
    TvInt32 depth;            // bits per pixel, set by the device
    TvInt32 stride;           // bytes per row while locked, set by the device
    TvInt16 offsetX, offsetY; // position of a sub-raster inside its parent
    TvUInt8 type;             // creation flags & 0x07
    TvUInt8 flags;            // creation flags & 0xf8
    TvUInt8 privateFlags;
    TvUInt8 format;          // creation flags >> 8
    TvUInt32 deviceWords[4]; // the device layer's
};

TvRaster* TvRasterCreate(TvInt32 width, TvInt32 height, TvInt32 depth, TvInt32 flags);
TvBool TvRasterDestroy(TvRaster* raster);

TvUInt8* TvRasterLock(TvRaster* raster, TvUInt8 level, TvInt32 lockMode);
TvRaster* TvRasterUnlock(TvRaster* raster);
TvUInt8* TvRasterLockPalette(TvRaster* raster, TvInt32 lockMode);
TvRaster* TvRasterUnlockPalette(TvRaster* raster);
// 1 for a raster without mip levels (the device is not asked); -1 when the
// device cannot tell.
TvInt32 TvRasterGetNumLevels(TvRaster* raster);
// Ends the resource arena's frame, then presents.
TvRaster* TvRasterShowRaster(TvRaster* raster, void* deviceParameter, TvUInt32 flags);
TvRaster* TvRasterGetCurrentContext(void);
TvRaster* TvRasterGetOffset(TvRaster* raster, TvInt16* x, TvInt16* y);

// Bridges between images and rasters. The gamma-corrected mark travels with
// the pixels in both directions.
TvImage* TvImageSetFromRaster(TvImage* image, TvRaster* raster);
TvRaster* TvRasterSetFromImage(TvRaster* raster, TvImage* image);
// The raster the device would make for `image` under `rasterFlags`: its
// width, height and depth, and format = format byte << 8 | type.
TvImage* TvImageFindRasterFormat(TvImage* image, TvInt32 rasterFlags, TvInt32* width,
                                 TvInt32* height, TvInt32* depth, TvInt32* format);

TvInt32 TvRasterRegisterPlugin(TvInt32 size, TvUInt32 pluginId, TvPluginConstructor constructor,
                               TvPluginDestructor destructor, TvPluginCopier copier);
TvInt32 TvRasterGetPluginOffset(TvUInt32 pluginId);
