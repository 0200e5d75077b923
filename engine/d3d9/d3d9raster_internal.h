// Shared inside the raster module of the device layer: device queries,
// format codes, creation steps and the standard functions of each file.
#pragma once

#include "engine/core/raster.h"
#include "engine/d3d9/d3d9raster.h"

namespace tvd3d9raster {

// Raster flag (creation flags & 0xf8): no pixel storage is allocated.
constexpr TvUInt8 kDontAllocate = 0x80;
// Private flags of the device layer.
constexpr TvUInt8 kLockedRead = 0x02;
constexpr TvUInt8 kLockedWrite = 0x04;

constexpr TvUInt32 kPoolHint = TvHint(tvHINTOBJECT, tvID_D3D9DEVICEDATA);

struct PaletteRecord {
    TvUInt8 entries[256 * 4];
    TvInt32 number;
};

TvD3D9RasterExt* Ext(TvRaster* raster);

// The adapter's display format and its depth in bits.
D3DFORMAT DisplayFormat();
TvInt32 DisplayDepth();
// CheckDeviceFormat against the display format succeeded.
bool Supported(DWORD usage, D3DRESOURCETYPE type, D3DFORMAT format);
// Automatic mipmaps for `format` with `usage` (0x400 or 0x401).
bool CanAutoMipmap(DWORD usage, D3DFORMAT format);
bool DepthMatches(D3DFORMAT depthFormat);
// Depth in bits of the device's own depth buffer.
TvInt32 DeviceDepthBits();

// Format code (0x100 ... 0xa00) to Direct3D format and back (0 for none).
D3DFORMAT D3DFormatOf(TvInt32 code);
TvInt32 CodeOf(D3DFORMAT format);
bool HasAlpha(D3DFORMAT format);
inline bool IsDepthFormat(TvUInt32 format) {
    return format >= 70 && format <= 80;
}
inline bool IsCompressed(TvUInt32 format) {
    return format == D3DFMT_DXT1 || format == D3DFMT_DXT2 || format == D3DFMT_DXT3 ||
           format == D3DFMT_DXT4 || format == D3DFMT_DXT5;
}

// Size adjustment for textures (maximum size, powers of two, square).
void AdjustSize(TvInt32* width, TvInt32* height, TvInt32 type, TvInt32 flags);
// The format choice for a requested type and format; 0 with
// 0x8000000d recorded when there is none. Answers format code and flags.
TvInt32 ChooseFormat(TvInt32 type, TvInt32 flags);

// Palette records and palette numbers.
PaletteRecord* PaletteTake();
void PaletteGiveBack(PaletteRecord* palette);

// Video-memory list.
bool ListAdd(TvRaster* raster);
void ListRemove(TvRaster* raster);

// Raster creation from an explicit Direct3D format (native textures).
TvRaster* CreateFromD3DFormat(TvInt32 width, TvInt32 height, D3DFORMAT format, TvInt32 flags);

// Records the module-1 code 2 with its message.
void Message(const char* text);

// Standard functions of the other files.
TvBool ImageFromRaster(void* out, void* in, TvInt32 number);
TvBool RasterFromImage(void* out, void* in, TvInt32 number);
TvBool FormatForImage(void* out, void* in, TvInt32 number);
TvBool NativeSize(void* out, void* in, TvInt32 number);
TvBool NativeRead(void* out, void* in, TvInt32 number);
TvBool NativeWrite(void* out, void* in, TvInt32 number);

} // namespace tvd3d9raster
