// Images: system-memory pictures of 4, 8 or 32 bits per pixel on their way
// from files into rasters, the registry of image file formats, the image
// search path and the gamma tables.
//
// Owns: the image free list and plugin registry, the format registry, the
// search path, a scratch path buffer and the two 256-entry gamma tables
// (engine data 0x406).
//
// Pixel layout: one byte per pixel for depths 4 and 8 (a palette index; 4-bit
// images use 0-15 in whole bytes), four bytes red, green, blue, alpha for
// depth 32. Rows start `stride` bytes apart, row 0 first; for depths 4 and 8
// the 2^depth palette entries (red, green, blue, alpha) follow the last row
// in the same block.
//
// Call order: images exist while the engine is started. Create, allocate
// pixels (or point `pixels` and `palette` at memory of your own), work,
// destroy. File formats are registered after TvEngineStart; the search path
// is a ";"-separated list of prefixes that are joined to names by plain
// concatenation, so each must end with a separator.
//
// Bad input: sizes are checked before anything is allocated; non-positive
// sizes are refused and a pixel block that would not fit in 31 bits fails
// with 0x80000013. Palette indices are taken modulo the palette's size, so
// a stray byte in a 4-bit image never reads past its 16 entries. Every
// failure returns null and records an error; destroy functions accept null.
#pragma once

#include "engine/core/engine.h"

struct TvImage {
    TvUInt32 flags; // tvIMAGEALLOCATED, tvIMAGEGAMMACORRECTED
    TvInt32 width;
    TvInt32 height;
    TvInt32 depth;    // 4, 8 or 32
    TvInt32 stride;   // bytes from one row to the next
    TvUInt8* pixels;  // row 0 first
    TvUInt8* palette; // 2^depth entries for depths 4 and 8, else null
};

enum : TvUInt32 {
    tvIMAGEALLOCATED = 0x1, // the image owns its pixel block
    tvIMAGEGAMMACORRECTED = 0x2,
};

// A file reader answers a new image or null; a writer answers its image.
typedef TvImage* (*TvImageReader)(const char* path);
typedef TvImage* (*TvImageWriter)(TvImage* image, const char* path);

// Image, without pixels.
TvImage* TvImageCreate(TvInt32 width, TvInt32 height, TvInt32 depth);
TvBool TvImageDestroy(TvImage* image);
TvImage* TvImageAllocatePixels(TvImage* image);
TvImage* TvImageFreePixels(TvImage* image);
// Bytes per row for a width and depth (rows padded to 4 bytes); -1 when it
// would not fit.
TvInt32 TvImageStrideOf(TvInt32 width, TvInt32 depth);

// Copies pixels between images of the same size: equal depths, 4 to 8 bits
// (index rows only) and 4 or 8 to 32 bits (through the palette).
TvImage* TvImageCopy(TvImage* destination, const TvImage* source);
// alpha := max(red, green, blue), on the palette for depths 4 and 8.
TvImage* TvImageMakeMask(TvImage* image);
// Every pixel's alpha := the mask's alpha; a palettised image becomes 32-bit.
TvImage* TvImageApplyMask(TvImage* image, const TvImage* mask);

const char* TvImageSetPath(const char* path);
const char* TvImageGetPath(void);
TvBool TvImageRegisterFormat(const char* extension, TvImageReader reader, TvImageWriter writer);

TvImage* TvImageRead(const char* fileName);
TvImage* TvImageReadMasked(const char* fileName, const char* maskFileName);
// The registered extension (".png" or ".PNG" form) under which `name` exists
// somewhere on the search path, or null.
const char* TvImageFindFileExtension(const char* name);
// Reads an image and its mask (names without extension are completed by
// TvImageFindFileExtension) and fits it to the raster the device would
// make. With *width or *height 0 the device chooses the size, depth and
// format (TvImageFindRasterFormat) and they are written back.
TvImage* TvImageReadForRaster(const char* name, const char* maskName, TvInt32 rasterFlags,
                              TvInt32* width, TvInt32* height, TvInt32* depth, TvInt32* format);

TvBool TvImageSetGamma(TvReal gamma);
TvImage* TvImageGammaCorrect(TvImage* image);
// The tables TvImageSetGamma built.
const TvUInt8* TvImageGetGammaTable(void);
const TvUInt8* TvImageGetInverseGammaTable(void);

// A palettised image becomes a 32-bit one in place (gamma mark kept).
TvImage* TvImageConvertTo32(TvImage* image);
// Box-filter resampling between two 32-bit images of any sizes; the gamma
// mark of the source is added to the destination.
TvImage* TvImageResample(TvImage* destination, const TvImage* source);
// A new 32-bit image of width x height resampled from `image`.
TvImage* TvImageResize(const TvImage* image, TvInt32 width, TvInt32 height);

// Turns `count` images into palettised images of `depth` (4 or 8) that share
// one palette, in place. The colour quantiser installs itself here; the
// built-in one makes an exact palette and fails (0x80000009) when the
// images hold more distinct colours than the palette has entries.
typedef TvBool (*TvImagePalettiseFn)(TvImage** images, TvInt32 count, TvInt32 depth);
void TvImageSetPalettiser(TvImagePalettiseFn fn); // null restores the built-in one
TvBool TvImagePalettise(TvImage** images, TvInt32 count, TvInt32 depth);

TvInt32 TvImageRegisterPlugin(TvInt32 size, TvUInt32 pluginId, TvPluginConstructor constructor,
                              TvPluginDestructor destructor, TvPluginCopier copier);
TvInt32 TvImageGetPluginOffset(TvUInt32 pluginId);
