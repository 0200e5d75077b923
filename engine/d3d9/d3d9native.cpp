// The device-native texture stream form: a texture's raster exactly as the
// Direct3D surfaces hold it, level by level and face by face, with the
// texture's names and sampling word, in one plain-data chunk.
#include "engine/d3d9/d3d9raster_internal.h"

#include "engine/core/stream.h"
#include "engine/core/texture.h"

#include <algorithm>
#include <cstring>

namespace tvd3d9raster {

namespace {

// Serialises a texture's raster into one plain-data chunk and rebuilds it from that chunk. The
// chunk holds a fixed header with the platform tag, sampling word, name, mask, format words, size
// and flags; then the palette, if the format has one; then each stored level of each face, with a
// 4-byte little-endian length ahead of its bytes. NativeSize walks the same levels as NativeWrite,
// so the length it reports matches what is written, and NativeWrite calls it first to fill the
// chunk header. NativeRead creates a device raster by one of three paths, checks that it matches
// the header's format, size and level count, then fills its levels in the face-then-level order
// that ForEachLevel gives. The raster extension packs two fields per byte: automaticMipmap keeps
// the auto-mipmap state in its low nibble and a compressed marker in its high nibble, and cube
// keeps the cube state low and the face to lock high.
constexpr TvUInt32 kPlatform = 9;
// Offsets are: 0 platform, 4 sampling, 8 name, 40 mask, 72 raster format flags, 76 Direct3D
// format, 80 and 82 width and height as 16-bit little-endian, 84 depth, 85 level count, 86 raster
// type, 87 the kFlag bits. The reader takes the first 72 bytes, checks the platform, then reads
// the last 16.
constexpr TvUInt32 kHeaderBytes = 88; // the two header blocks
// Both name fields are this wide. At most 31 characters are written, so each field keeps a zero
// byte, which NativeRead requires.
constexpr TvUInt32 kNameField = 32;
// These are the bits of header byte 87. The reader uses kFlagCompressed and kFlagCube to choose
// how the raster is created.
constexpr TvUInt8 kFlagAlpha = 0x1, kFlagCube = 0x2, kFlagAutoMipmap = 0x4, kFlagCompressed = 0x8;
// Level bytes go to the stream in writes of at most this many bytes.
constexpr TvUInt32 kPiece = 1024;

// Takes the format flags in their full form, so callers shift r->format left by 8 first. A format
// with neither palette bit adds no palette bytes to the chunk.
TvUInt32 PaletteBytes(TvInt32 formatFlags) {
    if (formatFlags & tvRASTERFORMATPAL4) return 128;
    if (formatFlags & tvRASTERFORMATPAL8) return 1024;
    return 0;
}

// The high nibble of automaticMipmap is the compressed marker (0x10) set by the create paths.
bool Compressed(TvRaster* r) {
    return (Ext(r)->automaticMipmap & 0xf0) != 0;
}

// Bytes of the level locked now: rows of blocks for compressed formats.
TvUInt32 LockedLevelBytes(TvRaster* r) {
    // Compressed formats lock as rows of 4-pixel-high blocks: height 10 gives (10+3)/4 = 3 rows,
    // and height 1 or 2 gives 1. The max turns a zero height into one row. This is called between
    // lock and unlock, so it measures the level that is locked.
    const TvUInt32 rows =
        Compressed(r) ? TvUInt32(std::max(1, (r->height + 3) / 4)) : TvUInt32(r->height);
    return TvUInt32(r->stride) * rows;
}

TvInt32 Faces(TvRaster* r) {
    // Any nonzero low nibble of cube means six faces. The high nibble holds the face number and is
    // ignored here.
    return (Ext(r)->cube & 0x0f) ? 6 : 1;
}

TvInt32 StoredLevels(TvRaster* r) {
    // With automatic mipmaps only level 0 is stored. The header's level count byte still holds the
    // full count, and NativeRead reconciles the two through kFlagAutoMipmap.
    if (Ext(r)->automaticMipmap & 0x0f) return 1;
    return std::max(1, TvRasterGetNumLevels(r));
}

void SetFace(TvRaster* r, TvInt32 face) {
    TvD3D9RasterExt* ext = Ext(r);
    // Keeps the cube state in the low nibble and puts the face in the high one, so cube 0x01 with
    // face 3 becomes 0x31. The next lock works on that face.
    ext->cube = TvUInt8((ext->cube & 0x0f) | (face << 4));
}

// Calls fn(bytes) for every stored level of every face while it is locked
// with `mode`; false when a lock fails or fn does.
template <typename Fn> bool ForEachLevel(TvRaster* r, TvInt32 mode, Fn fn) {
    // Faces are the outer loop, so a cube is streamed as every level of face 0, then every level
    // of face 1, and so on. Reading and writing both rely on this order.
    const TvInt32 faces = Faces(r), levels = StoredLevels(r);
    bool ok = true;
    for (TvInt32 face = 0; face < faces && ok; ++face) {
        if (faces > 1) SetFace(r, face);
        for (TvInt32 level = 0; level < levels && ok; ++level) {
            // A failed lock ends the walk at once; nothing is unlocked, because nothing was
            // locked.
            TvUInt8* pixels = TvRasterLock(r, TvUInt8(level), mode);
            if (!pixels) {
                ok = false;
                break;
            }
            // The unlock follows fn whatever fn returns, and both loops stop at the first false.
            ok = fn(pixels, LockedLevelBytes(r));
            TvRasterUnlock(r);
        }
    }
    // The face goes back to 0 after the walk, even after a failure, so later locks address the
    // first face.
    if (faces > 1) SetFace(r, 0);
    return ok;
}

// Writes little-endian regardless of host: 0x12345678 becomes the bytes 78 56 34 12.
void Put32(TvUInt8* at, TvUInt32 v) {
    for (int i = 0; i < 4; ++i)
        at[i] = TvUInt8(v >> (8 * i));
}
TvUInt32 Get32(const TvUInt8* at) {
    return TvUInt32(at[0]) | TvUInt32(at[1]) << 8 | TvUInt32(at[2]) << 16 | TvUInt32(at[3]) << 24;
}

// Reads exactly `length` bytes of the chunk body, counting them off.
bool ReadBody(TvStream* stream, void* to, TvUInt32 length, TvUInt32* remaining) {
    // The body length from the chunk header bounds every read, so no palette or level reads past
    // the chunk. This case raises a stream-end error, while a short stream read returns false
    // without raising one. remaining drops only after a full read.
    if (length > *remaining) {
        TvErrorRaise(tvMODULECORE, TvErrorCode(tvERRSTREAMEND, "native texture body"));
        return false;
    }
    if (TvStreamRead(stream, to, length) != length) return false;
    *remaining -= length;
    return true;
}

TvRaster* CreateCompressedOrCube(TvInt32 width, TvInt32 height, TvInt32 depth, TvInt32 type,
                                 TvInt32 rasterFormat, D3DFORMAT format, TvInt32 levels,
                                 TvUInt8 flags) {
    const bool compressed = (flags & kFlagCompressed) != 0;
    const bool cube = (flags & kFlagCube) != 0;
    // Compressed formats are checked against the device before any raster exists; a cube asks
    // about cube-texture support.
    if (compressed && !Supported(0, cube ? D3DRTYPE_CUBETEXTURE : D3DRTYPE_TEXTURE, format)) {
        TvErrorRaise(0, TvErrorCode(tvERRRASTERFORMAT, format));
        return nullptr;
    }
    // kDontAllocate creates the raster record without pixel storage. The Direct3D texture made
    // below becomes its storage, and the flag is cleared once that texture exists.
    TvRaster* r = TvRasterCreate(width, height, depth, type | kDontAllocate | rasterFormat);
    if (!r) return nullptr;
    TvD3D9RasterExt* ext = Ext(r);
    // Without the mipmap flag the stored level count is ignored and one level is made. A count of
    // 0 asks Direct3D for the full chain.
    if (!(rasterFormat & tvRASTERFORMATMIPMAP)) levels = 1;
    if (compressed) ext->format = format;
    IDirect3DDevice9* device = TvD3D9GetDevice();
    HRESULT hr = D3DERR_INVALIDCALL;
    if (cube) {
        // Devices without mipmapped cube support refuse cubes with more than one level, and the
        // half-made raster is destroyed.
        if (!(TvD3D9GetCaps()->TextureCaps & D3DPTEXTURECAPS_MIPCUBEMAP) && levels > 1) {
            TvErrorRaise(0, TvErrorCode(tvERRRASTERFORMAT, "mipmapped cube"));
            TvRasterDestroy(r);
            return nullptr;
        }
        // A cube texture takes one edge length, the raster width, and never uses automatic mipmaps
        // here.
        ext->cube = 1;
        ext->automaticMipmap = 0;
        IDirect3DCubeTexture9* t = nullptr;
        if (device)
            hr = device->CreateCubeTexture(UINT(r->width), UINT(levels), 0, D3DFORMAT(ext->format),
                                           D3DPOOL_MANAGED, &t, nullptr);
        ext->object = t;
    } else {
        // Auto-mipmap is kept only when the format flags ask for it and the device can generate
        // mips for this format. NativeRead fails if the chunk said auto-mipmap but this left it
        // off.
        ext->automaticMipmap = (rasterFormat & tvRASTERFORMATAUTOMIPMAP) &&
                                       CanAutoMipmap(D3DUSAGE_AUTOGENMIPMAP, format)
                                   ? 1
                                   : 0;
        IDirect3DTexture9* t = nullptr;
        if (device)
            hr = device->CreateTexture(UINT(r->width), UINT(r->height), UINT(levels),
                                       (ext->automaticMipmap & 0x0f) ? D3DUSAGE_AUTOGENMIPMAP : 0,
                                       format, D3DPOOL_MANAGED, &t, nullptr);
        ext->object = t;
    }
    // A missing device also ends here, because hr starts as D3DERR_INVALIDCALL.
    if (FAILED(hr) || !ext->object) {
        ext->object = nullptr;
        Message("Failed to create texture.");
        TvRasterDestroy(r);
        return nullptr;
    }
    r->flags &= TvUInt8(~kDontAllocate);
    ext->format = format;
    ext->alpha = (flags & kFlagAlpha) ? 1 : 0;
    // The compressed marker is added after creation, so that LockedLevelBytes counts block rows
    // for this raster.
    if (compressed) ext->automaticMipmap |= 0x10;
    return r;
}

} // namespace

// Builds a raster whose storage is a Direct3D texture of exactly `format`, and derives the engine
// depth and pixel format code from that format. NativeRead uses it when the stored format word
// carries no pixel format code.
TvRaster* CreateFromD3DFormat(TvInt32 width, TvInt32 height, D3DFORMAT format, TvInt32 flags) {
    TvInt32 type = flags & tvRASTERTYPEMASK;
    // Only bits 12 to 15 are kept as format flags. Normal and z-buffer types lose both mipmap
    // flags. The type check below then refuses z-buffer and any other type besides normal, texture
    // and camera texture.
    TvInt32 formatFlags = flags & 0xf000;
    if (type == tvRASTERTYPENORMAL || type == tvRASTERTYPEZBUFFER)
        formatFlags &= ~(tvRASTERFORMATMIPMAP | tvRASTERFORMATAUTOMIPMAP);
    if (type != tvRASTERTYPENORMAL && type != tvRASTERTYPETEXTURE &&
        type != tvRASTERTYPECAMERATEXTURE) {
        TvErrorRaise(0, TvErrorCode(tvERRRASTERFORMAT, type));
        return nullptr;
    }
    const bool renderTarget = type == tvRASTERTYPECAMERATEXTURE;
    const bool depthFormat = IsDepthFormat(TvUInt32(format));
    DWORD usage = 0;
    D3DPOOL pool = D3DPOOL_MANAGED;
    bool ok;
    // Render targets and depth-stencil formats go in the default pool, and everything else in the
    // managed pool. A depth format must also pass DepthMatches.
    if (renderTarget) {
        usage = D3DUSAGE_RENDERTARGET;
        pool = D3DPOOL_DEFAULT;
        ok = Supported(usage, D3DRTYPE_TEXTURE, format);
    } else if (depthFormat) {
        usage = D3DUSAGE_DEPTHSTENCIL;
        pool = D3DPOOL_DEFAULT;
        ok = Supported(usage, D3DRTYPE_TEXTURE, format) && DepthMatches(format);
    } else {
        ok = Supported(0, D3DRTYPE_TEXTURE, format);
    }
    if (!ok) {
        TvErrorRaise(0, TvErrorCode(tvERRRASTERFORMAT, format));
        return nullptr;
    }
    TvRaster* r = TvRasterCreate(width, height, 0, type | kDontAllocate | formatFlags);
    if (!r) return nullptr;
    TvD3D9RasterExt* ext = Ext(r);
    ext->automaticMipmap = 0;
    // Automatic mipmaps need both the mipmap and auto-mipmap flags, and device support for this
    // usage combined with auto generation.
    if ((formatFlags & tvRASTERFORMATMIPMAP) && (formatFlags & tvRASTERFORMATAUTOMIPMAP) &&
        CanAutoMipmap(usage | D3DUSAGE_AUTOGENMIPMAP, format))
        ext->automaticMipmap = 1;
    if (ext->automaticMipmap) usage |= D3DUSAGE_AUTOGENMIPMAP;
    IDirect3DTexture9* t = nullptr;
    IDirect3DDevice9* device = TvD3D9GetDevice();
    // Depth formats get one level. With the mipmap flag, 0 asks Direct3D for the full chain;
    // otherwise one level is made.
    const UINT levels = depthFormat ? 1 : (formatFlags & tvRASTERFORMATMIPMAP) ? 0 : 1;
    HRESULT hr = device ? device->CreateTexture(UINT(r->width), UINT(r->height), levels, usage,
                                                format, pool, &t, nullptr)
                        : D3DERR_INVALIDCALL;
    if (FAILED(hr) || !t) {
        Message("Failed to create texture.");
        TvRasterDestroy(r);
        return nullptr;
    }
    ext->object = t;
    ext->format = format;
    r->flags &= TvUInt8(~kDontAllocate);
    TvInt32 code;
    // Compressed formats report depth 16, with a 565 code for DXT1 and 4444 with alpha for the
    // rest. Other formats take depth, alpha and code from the format table.
    if (IsCompressed(TvUInt32(format))) {
        ext->automaticMipmap |= 0x10;
        r->depth = 16;
        code = format == D3DFMT_DXT1 ? tvRASTERFORMAT565 : tvRASTERFORMAT4444;
        ext->alpha = format == D3DFMT_DXT1 ? 0 : 1;
    } else {
        const TvD3D9FormatInfo info = TvD3D9GetFormatInfo(TvUInt32(format));
        ext->alpha = info.alpha;
        r->depth = info.depth;
        code = info.rasterFormat & tvRASTERFORMATPIXELFORMATMASK;
    }
    // r->format holds bits 8 to 15 of the combined flags and code, which is why readers shift it
    // back left by 8.
    r->format = TvUInt8((formatFlags | code) >> 8);
    // P8 rasters take a palette record and gain the PAL8 flag. If no record is available, the
    // raster is destroyed.
    if (format == D3DFMT_P8) {
        PaletteRecord* palette = PaletteTake();
        if (!palette) {
            TvRasterDestroy(r);
            return nullptr;
        }
        ext->palette = palette;
        r->format |= TvUInt8(tvRASTERFORMATPAL8 >> 8);
    }
    // Default-pool and P8 rasters are entered with ListAdd; if that fails, the raster is destroyed
    // instead of returned.
    if (pool == D3DPOOL_DEFAULT || format == D3DFMT_P8) {
        if (!ListAdd(r)) {
            TvRasterDestroy(r);
            return nullptr;
        }
    }
    return r;
}

// Reports the full chunk size, header included: chunk header + 88 + palette + (4 + level bytes)
// for each stored level of each face. For example, one 64 x 64 level with a stride of 256 and no
// palette gives tvCHUNKHEADERSIZE + 88 + 4 + 16384. Every level is locked for reading just to
// measure it, so a failed lock makes the size call fail.
TvBool NativeSize(void* out, void* in, TvInt32) {
    auto* texture = static_cast<const TvTexture*>(in);
    if (!out || !texture) return 0;
    TvRaster* r = texture->raster;
    if (!r) {
        *static_cast<TvUInt32*>(out) = 84;
        return 1;
    }
    TvUInt32 size = tvCHUNKHEADERSIZE + kHeaderBytes + PaletteBytes(TvInt32(r->format) << 8);
    if (!ForEachLevel(r, tvRASTERLOCKREAD, [&](TvUInt8*, TvUInt32 bytes) {
            size += 4 + bytes;
            return true;
        }))
        return 0;
    *static_cast<TvUInt32*>(out) = size;
    return 1;
}

TvBool NativeWrite(void* out, void* in, TvInt32) {
    auto* stream = static_cast<TvStream*>(out);
    auto* texture = static_cast<const TvTexture*>(in);
    if (!stream || !texture || !texture->raster) {
        TvErrorRaise(0, TvErrorCode(tvERRNULLARGUMENT, "native write"));
        return 0;
    }
    TvRaster* r = texture->raster;
    TvD3D9RasterExt* ext = Ext(r);
    TvUInt32 size = 0;
    // The size is taken first, locking every level once, so the chunk header can carry the body
    // length before anything else is written.
    if (!NativeSize(&size, const_cast<TvTexture*>(texture), 0)) return 0;
    // Zero-filled, so the name fields are padded with zeros and any unwritten byte stays zero.
    TvUInt8 header[kHeaderBytes] = {};
    Put32(header, kPlatform);
    // Only the low 16 bits of sampling are kept; NativeRead masks the same way.
    Put32(header + 4, texture->sampling & 0xffff);
    std::memcpy(header + 8, texture->name, strnlen(texture->name, kNameField - 1));
    std::memcpy(header + 40, texture->mask, strnlen(texture->mask, kNameField - 1));
    const TvInt32 formatFlags = TvInt32(r->format) << 8;
    Put32(header + 72, TvUInt32(formatFlags));
    Put32(header + 76, TvUInt32(ext->format));
    // Width and height are stored as 16 bits each; a value above 65535 loses its high bits.
    header[80] = TvUInt8(r->width);
    header[81] = TvUInt8(r->width >> 8);
    header[82] = TvUInt8(r->height);
    header[83] = TvUInt8(r->height >> 8);
    header[84] = TvUInt8(r->depth);
    // The full level count is written even for auto-mipmap rasters, whose body holds only level 0.
    header[85] = TvUInt8(std::max(1, TvRasterGetNumLevels(r)));
    header[86] = r->type;
    header[87] = TvUInt8(((ext->alpha) ? kFlagAlpha : 0) | ((ext->cube & 0x0f) ? kFlagCube : 0) |
                         ((ext->automaticMipmap & 0x0f) ? kFlagAutoMipmap : 0) |
                         ((ext->automaticMipmap & 0xf0) ? kFlagCompressed : 0));
    if (!TvStreamWriteChunkHeader(stream, tvCHUNKPLAINDATA, size - tvCHUNKHEADERSIZE,
                                  tvLIBRARYVERSION, tvLIBRARYBUILD) ||
        !TvStreamWrite(stream, header, kHeaderBytes))
        return 0;
    // The palette sits between the header and the first level, and is locked only for the copy.
    if (const TvUInt32 paletteBytes = PaletteBytes(formatFlags)) {
        TvUInt8* palette = TvRasterLockPalette(r, tvRASTERLOCKREAD);
        if (!palette) return 0;
        const bool wrote = TvStreamWrite(stream, palette, paletteBytes) != nullptr;
        TvRasterUnlockPalette(r);
        if (!wrote) return 0;
    }
    return ForEachLevel(
               r, tvRASTERLOCKREAD,
               [&](TvUInt8* pixels, TvUInt32 bytes) {
                   // Each level is preceded by its byte count, which NativeRead compares with the
                   // bytes of the level it locks.
                   TvUInt8 word[4];
                   Put32(word, bytes);
                   if (!TvStreamWrite(stream, word, 4)) return false;
                   for (TvUInt32 at = 0; at < bytes; at += kPiece)
                       if (!TvStreamWrite(stream, pixels + at, std::min(kPiece, bytes - at)))
                           return false;
                   return true;
               })
               ? 1
               : 0;
}

// Reads the first plain-data chunk, skipping any other chunks before it, and returns a new texture
// through out. out is set to null first, so every failure leaves it null.
TvBool NativeRead(void* out, void* in, TvInt32) {
    auto* stream = static_cast<TvStream*>(in);
    if (!out || !stream) return 0;
    *static_cast<TvTexture**>(out) = nullptr;
    TvUInt32 type = 0, length = 0, version = 0, build = 0;
    do {
        if (!TvStreamReadChunkHeader(stream, &type, &length, &version, &build)) return 0;
        if (type != tvCHUNKPLAINDATA && !TvStreamSkip(stream, length)) return 0;
    } while (type != tvCHUNKPLAINDATA);
    if (!TvStreamVersionSupported(version)) return 0;
    TvUInt32 remaining = length;
    TvUInt8 header[kHeaderBytes];
    // The platform is checked after the first block, so a chunk from another platform is rejected
    // before the rest of the header is read.
    if (!ReadBody(stream, header, 72, &remaining)) return 0;
    if (Get32(header) != kPlatform) return 0;
    if (!ReadBody(stream, header + 72, 16, &remaining)) return 0;
    // Names must end inside their fields.
    if (!std::memchr(header + 8, 0, kNameField) || !std::memchr(header + 40, 0, kNameField)) {
        TvErrorRaise(0, TvErrorCode(tvERRBADVALUE, "native texture name"));
        return 0;
    }
    const TvUInt32 sampling = Get32(header + 4);
    const TvInt32 rasterFormat = TvInt32(Get32(header + 72));
    const D3DFORMAT format = D3DFORMAT(Get32(header + 76));
    const TvInt32 width = TvInt32(header[80] | header[81] << 8);
    const TvInt32 height = TvInt32(header[82] | header[83] << 8);
    const TvInt32 depth = header[84];
    const TvInt32 levels = header[85];
    const TvInt32 rasterType = header[86];
    const TvUInt8 flags = header[87];
    // Rejects format words with bits outside 8 to 15, non-compressed Direct3D formats of 128 or
    // above or with no depth in the format table, and a compressed flag over a non-compressed
    // format.
    if ((rasterFormat & 0xff) || (rasterFormat & ~0xffff) ||
        (!IsCompressed(TvUInt32(format)) && TvUInt32(format) >= 128) ||
        (!IsCompressed(TvUInt32(format)) && !TvD3D9GetFormatInfo(TvUInt32(format)).depth) ||
        ((flags & kFlagCompressed) && !IsCompressed(TvUInt32(format)))) {
        TvErrorRaise(0, TvErrorCode(tvERRRASTERFORMAT, format));
        return 0;
    }
    TvRaster* r = nullptr;
    // There are three creation paths. Compressed or cube rasters are built directly on the device;
    // a format word with no pixel format code is built from the Direct3D format; anything else
    // goes through the generic create, with the compressed marker cleared.
    if (flags & (kFlagCompressed | kFlagCube)) {
        r = CreateCompressedOrCube(width, height, depth, rasterType, rasterFormat, format, levels,
                                   flags);
    } else if (!(rasterFormat & tvRASTERFORMATPIXELFORMATMASK)) {
        r = CreateFromD3DFormat(width, height, format, rasterType | rasterFormat);
    } else {
        r = TvRasterCreate(width, height, depth, rasterType | rasterFormat);
        if (r) Ext(r)->automaticMipmap &= 0x0f;
    }
    if (!r) return 0;
    TvD3D9RasterExt* ext = Ext(r);
    bool ok = true;
    // The chunk promised auto-mipmaps but the raster has none, so the stored level counts would
    // not line up.
    if ((flags & kFlagAutoMipmap) && !(ext->automaticMipmap & 0x0f)) {
        TvErrorRaise(0, TvErrorCode(tvERRRASTERFORMAT, "automatic mip levels"));
        ok = false;
    }
    // The new raster must agree with the header on format flags, Direct3D format, width and height
    // before any level bytes are read into it.
    if (ok && ((TvInt32(r->format) << 8) != rasterFormat || ext->format != TvInt32(format) ||
               r->width != width || r->height != height)) {
        TvErrorRaise(0, TvErrorCode(tvERRRASTERFORMAT, "stored raster differs"));
        ok = false;
    }
    // The expected number of stored levels is 1 when auto-mipmapped; otherwise it is the header
    // count, with 0 counted as 1.
    if (ok && StoredLevels(r) != ((flags & kFlagAutoMipmap) ? 1 : std::max(1, levels))) {
        TvErrorRaise(0, TvErrorCode(tvERRRASTERFORMAT, "level count"));
        ok = false;
    }
    if (ok) {
        if (const TvUInt32 paletteBytes = PaletteBytes(rasterFormat)) {
            TvUInt8* palette = TvRasterLockPalette(r, tvRASTERLOCKWRITE);
            // A failed palette lock or a short read fails the load. The palette is unlocked
            // whenever the lock succeeded.
            ok = palette && ReadBody(stream, palette, paletteBytes, &remaining);
            if (palette) TvRasterUnlockPalette(r);
        }
    }
    if (ok) {
        // The auto-mipmap format bit is cleared while the levels are rewritten, and put back
        // afterwards whether or not they loaded.
        const TvUInt8 saved = r->format;
        r->format &= TvUInt8(~(tvRASTERFORMATAUTOMIPMAP >> 8));
        ok = ForEachLevel(r, tvRASTERLOCKREWRITE, [&](TvUInt8* pixels, TvUInt32 bytes) {
            TvUInt8 word[4];
            if (!ReadBody(stream, word, 4, &remaining)) return false;
            // The stored count must equal the bytes of the level this raster locks, so a different
            // row pitch or block layout fails the load.
            if (Get32(word) != bytes) {
                TvErrorRaise(0, TvErrorCode(tvERRBADVALUE, "level size"));
                return false;
            }
            return ReadBody(stream, pixels, bytes, &remaining);
        });
        r->format = saved;
    }
    // On any failure, including a failed texture create, the raster is destroyed here.
    TvTexture* texture = ok ? TvTextureCreate(r) : nullptr;
    if (!texture) {
        TvRasterDestroy(r);
        return 0;
    }
    texture->sampling = sampling & 0xffff;
    // Both names were checked above to end inside their fields, so these reads stay within the
    // header.
    TvTextureSetName(texture, reinterpret_cast<const char*>(header + 8));
    TvTextureSetMaskName(texture, reinterpret_cast<const char*>(header + 40));
    // Whatever the body holds past the levels is not ours.
    if (remaining) TvStreamSkip(stream, remaining);
    *static_cast<TvTexture**>(out) = texture;
    return 1;
}

} // namespace tvd3d9raster

// A failed measurement also returns 0.
TvUInt32 TvD3D9NativeTextureSize(const TvTexture* texture) {
    TvUInt32 size = 0;
    return tvd3d9raster::NativeSize(&size, const_cast<TvTexture*>(texture), 0) ? size : 0;
}

// Returns null on any read failure.
TvTexture* TvD3D9NativeTextureRead(TvStream* stream) {
    TvTexture* texture = nullptr;
    return tvd3d9raster::NativeRead(&texture, stream, 0) ? texture : nullptr;
}

TvBool TvD3D9NativeTextureWrite(const TvTexture* texture, TvStream* stream) {
    return tvd3d9raster::NativeWrite(stream, const_cast<TvTexture*>(texture), 0);
}
