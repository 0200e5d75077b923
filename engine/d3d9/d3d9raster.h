// Rasters on the Direct3D 9 device: textures, render-target (camera)
// textures, depth buffers and camera colour buffers as Direct3D resources;
// conversion between images and rasters with the box-filter resampler and
// the colour quantiser; and the device-native texture stream form.
//
// What it owns: the Direct3D object of every raster (through the raster's
// TvD3D9RasterExt), the palette records and their palette numbers, the list
// of rasters whose objects live in the default pool (rebuilt after a reset,
// camera-texture contents included), and the drawing context.
//
// Call order: TvD3D9RasterInstall() runs once from the device system's
// engine initialisation: it fills the raster slots of the standard-function
// table, hooks the video-memory list into the device's start, stop and
// reset, and makes the quantiser the image module's palettiser. Rasters are
// then created, locked and destroyed through the core (engine/core/raster.h)
// while the engine is started. Standard functions, in (out, in, number):
//    2 colour to pixel   TvUInt32*     / const TvRGBA* / raster format
//    3 pixel to colour   TvRGBA*       / const TvUInt32* / raster format
//    4 create            -             / raster / creation flags
//    5 destroy           -             / raster / 0
//    6 image from raster image         / raster / 0
//    7 raster from image raster        / image  / 0
//    8 texture raster    TvRaster**    / raster / 0 (the input)
//    9 format for image  TvRaster*     / image  / creation flags
//   11 set context       -             / raster / 0
//   12 sub raster        sub raster    / parent / 0
//   13 clear rectangle   -             / const TvD3D9Rect* / D3DCOLOR
//   14 clear             -             / null   / D3DCOLOR
//   15 lock              TvUInt8**     / raster / lock mode + 256 * level
//   16 unlock            -             / raster / 0
//   17 render            const TvD3D9Rect* (x, y) / source raster / 0
//   18 render scaled     const TvD3D9Rect* / source raster / 0
//   19 render fast       const TvD3D9Rect* (x, y) / source raster / 0
//   23 palette lock      TvUInt8**     / raster / lock mode
//   24 palette unlock    -             / raster / 0
//   25 native size       TvUInt32*     / texture / 0
//   26 native read       TvTexture**   / stream  / 0
//   27 native write      stream        / texture / 0
//   28 mip levels        TvInt32*      / raster / 0
//
// Bad input: unknown types and formats fail with 0x8000000d; locking a
// locked raster or a type that cannot be locked 0x8000000e, unlocking an
// unlocked one 0x80000011; device failures record the module-1 code 2.
// Conversions refuse sizes whose pixel blocks would not fit in 31 bits. A
// native texture whose stored level size differs from the locked level's,
// whose names lack a terminator within their 32 bytes, whose format the
// device does not know, or that ends early, fails and leaves nothing behind.
#pragma once

#include "engine/core/engine.h"
#include "engine/d3d9/d3d9device.h"

struct TvRaster;
struct TvImage;
struct TvTexture;
struct TvStream;

// A rectangle in pixels: position and size.
struct TvD3D9Rect {
    TvInt32 x, y, w, h;
};

void TvD3D9RasterInstall(void);

// The raster's extension, or null before the engine is initialised.
TvD3D9RasterExt* TvD3D9RasterGetExt(TvRaster* raster);

// The surface a camera draws into for `raster` (a camera raster: its own
// swap chain's back buffer or the device's; a camera texture: its level 0),
// with a reference the caller releases; null for other types.
IDirect3DSurface9* TvD3D9RasterGetRenderSurface(TvRaster* raster);
// The depth surface of a depth-buffer raster (no reference), or null.
IDirect3DSurface9* TvD3D9RasterGetDepthSurface(TvRaster* raster);
// The texture to bind for a texture or camera-texture raster, or null.
IDirect3DBaseTexture9* TvD3D9RasterGetTexture(TvRaster* raster);
// The palette number of a palettised raster, -1 for others.
TvInt32 TvD3D9RasterGetPaletteNumber(TvRaster* raster);

// Colour packing of the raster formats (1555, 565, 4444, L8, 8888, 888,
// 555; 0 packs as 8888). 0 for other formats (0x8000000d recorded).
TvBool TvD3D9ColourToPixel(TvUInt32* pixel, const TvRGBA* colour, TvInt32 format);
TvBool TvD3D9PixelToColour(TvRGBA* colour, TvUInt32 pixel, TvInt32 format);

// The colour quantiser: a 16-way tree over red, green, blue and alpha,
// six levels deep, split into boxes of least variance.
struct TvD3D9Quantiser;
TvD3D9Quantiser* TvD3D9QuantiserCreate(void);
// Adds every pixel of a 4-, 8- or 32-bit image with `weight`.
TvBool TvD3D9QuantiserAddImage(TvD3D9Quantiser* q, const TvImage* image, TvReal weight);
// Makes a palette of up to `entries` (16 or 256) colours, red, green, blue,
// alpha bytes each; answers the number of entries used (0 on failure).
TvInt32 TvD3D9QuantiserMakePalette(TvD3D9Quantiser* q, TvInt32 entries, TvUInt8* palette);
// Writes the palette index of each pixel of `source` (4, 8 or 32 bits) into
// the index rows of `destination` (same size, depth 4 or 8).
TvBool TvD3D9QuantiserMapImage(TvD3D9Quantiser* q, TvImage* destination, const TvImage* source);
void TvD3D9QuantiserDestroy(TvD3D9Quantiser* q);
// The image module's palettiser: quantises `count` images together into
// palettised images of `depth` (4 or 8) sharing one palette, in place.
TvBool TvD3D9PalettiseImages(TvImage** images, TvInt32 count, TvInt32 depth);

// The device-native texture stream form (the body of a texture chunk).
TvUInt32 TvD3D9NativeTextureSize(const TvTexture* texture);
TvTexture* TvD3D9NativeTextureRead(TvStream* stream);
TvBool TvD3D9NativeTextureWrite(const TvTexture* texture, TvStream* stream);
