// Conversion between images and rasters: the raster format an image asks
// for, image to raster in every depth and Direct3D format with a packing,
// and raster to image.
#include "engine/d3d9/d3d9raster_internal.h"

#include "engine/core/image.h"

#include <algorithm>
#include <cstring>

namespace tvd3d9raster {

namespace {

// Only 4- and 8-bit images carry a palette; every other depth the code below accepts is read as
// 32-bit RGBA.
bool Palettised(TvInt32 depth) {
    return depth == 4 || depth == 8;
}

// Weighted luminance in 0 to 255. For example, pure red (255,0,0) gives 30*255/100 = 76, and white
// gives 255.
TvUInt32 Grey(TvUInt32 r, TvUInt32 g, TvUInt32 b) {
    return (30 * r + 59 * g + 11 * b) / 100;
}

// Packs a colour for a Direct3D format; false when the format has none.
bool Pack(D3DFORMAT format, const TvUInt8* c, TvUInt32* pixel) {
    const TvUInt32 r = c[0], g = c[1], b = c[2], a = c[3];
    switch (format) {
    case D3DFMT_A8R8G8B8:
        *pixel = a << 24 | r << 16 | g << 8 | b;
        return true;
    case D3DFMT_X8R8G8B8:
        *pixel = 0xffu << 24 | r << 16 | g << 8 | b;
        return true;
    case D3DFMT_R5G6B5:
        *pixel = (r >> 3) << 11 | (g >> 2) << 5 | b >> 3;
        return true;
    case D3DFMT_X1R5G5B5:
        *pixel = (r >> 3) << 10 | (g >> 3) << 5 | b >> 3;
        return true;
    case D3DFMT_A1R5G5B5:
        *pixel = (a >= 128 ? 0x8000u : 0u) | (r >> 3) << 10 | (g >> 3) << 5 | b >> 3;
        return true;
    case D3DFMT_A4R4G4B4:
        *pixel = (a >> 4) << 12 | (r >> 4) << 8 | (g >> 4) << 4 | b >> 4;
        return true;
    case D3DFMT_A8R3G3B2:
        *pixel = a << 8 | (r & 0xe0) | ((g & 0xe0) >> 3) | (b >> 6);
        return true;
    case D3DFMT_X4R4G4B4:
        *pixel = 0xf000u | (r >> 4) << 8 | (g & 0xf0) | (b >> 4);
        return true;
    case D3DFMT_A8B8G8R8:
    case D3DFMT_Q8W8V8U8:
        *pixel = a << 24 | b << 16 | g << 8 | r;
        return true;
    case D3DFMT_X8B8G8R8:
    case D3DFMT_X8L8V8U8:
        *pixel = 0xffu << 24 | b << 16 | g << 8 | r;
        return true;
    case D3DFMT_L8:
        *pixel = Grey(r, g, b) * a / 255;
        return true;
    case D3DFMT_A8L8:
        *pixel = a << 8 | Grey(r, g, b);
        return true;
    case D3DFMT_V8U8:
    case D3DFMT_CxV8U8:
        *pixel = g << 8 | r;
        return true;
    case D3DFMT_L6V5U5:
        *pixel = (b >> 2) << 10 | (g >> 3) << 5 | r >> 3;
        return true;
    case D3DFMT_L16:
        *pixel = ((30 * r + 59 * g + 11 * b) * a / 25500) * 255;
        return true;
    case D3DFMT_R3G3B2:
        *pixel = (r & 0xe0) | ((g & 0xe0) >> 3) | (b >> 6);
        return true;
    case D3DFMT_A4L4:
        *pixel = (a & 0xf0) | (30 * r + 59 * g + 11 * b) / 1600;
        return true;
    case D3DFMT_A8:
        *pixel = a;
        return true;
    default:
        return false;
    }
}

// Writes the low `bytes` bytes of pixel, least significant first. For example, 0xFC08 with 2 bytes
// stores 0x08, then 0xFC.
void Store(TvUInt8* at, TvUInt32 pixel, TvInt32 bytes) {
    for (TvInt32 i = 0; i < bytes; ++i)
        at[i] = TvUInt8(pixel >> (8 * i));
}
// Inverse of Store: reassembles 1 to 4 bytes stored least significant first, and higher bytes stay
// zero.
TvUInt32 Load(const TvUInt8* at, TvInt32 bytes) {
    TvUInt32 v = 0;
    for (TvInt32 i = 0; i < bytes; ++i)
        v |= TvUInt32(at[i]) << (8 * i);
    return v;
}

// The colour of one image pixel, red, green, blue, alpha.
const TvUInt8* ImageColour(const TvImage* image, const TvUInt8* row, TvInt32 x) {
    // 32-bit rows hold RGBA in place. Otherwise the byte is a palette index, masked to the image
    // depth (15 for 4-bit), so it stays within the palette's 1 << depth entries.
    if (image->depth == 32) return row + 4 * x;
    return image->palette + 4 * (row[x] & ((1 << image->depth) - 1));
}

// Raster format for an image's pixels (before the device's validation).
TvInt32 FormatForPixels(const TvImage* image) {
    // A display deeper than 16 bits allows 32-bit formats when the device supports them as
    // textures; otherwise the choice falls back to 16-bit formats.
    const bool wide = DisplayDepth() > 16;
    auto texture = [](D3DFORMAT f) { return Supported(0, D3DRTYPE_TEXTURE, f); };
    // Palettised images keep their palette depth and only choose between 888 and 8888 entries. An
    // all-opaque palette settles it at once; otherwise the pixels are scanned, so alpha is
    // requested only when a translucent entry is actually used.
    if (Palettised(image->depth)) {
        const TvInt32 entries = 1 << image->depth;
        const TvInt32 palette = image->depth == 4 ? tvRASTERFORMATPAL4 : tvRASTERFORMATPAL8;
        bool opaque = true;
        for (TvInt32 i = 0; i < entries && opaque; ++i)
            opaque = image->palette[4 * i + 3] == 255;
        if (opaque) return palette | tvRASTERFORMAT888;
        for (TvInt32 y = 0; y < image->height; ++y) {
            const TvUInt8* row = image->pixels + TvInt64(y) * image->stride;
            for (TvInt32 x = 0; x < image->width; ++x)
                if (ImageColour(image, row, x)[3] != 255) return palette | tvRASTERFORMAT8888;
        }
        return palette | tvRASTERFORMAT888;
    }
    // Alpha from 16 to 254 counts as blended and ends the scan; alpha from 0 to 15 only marks the
    // image keyed. For example, alphas {255, 0} give keyed, and {255, 128} give blended.
    bool blended = false, keyed = false;
    for (TvInt32 y = 0; y < image->height && !blended; ++y) {
        const TvUInt8* row = image->pixels + TvInt64(y) * image->stride;
        for (TvInt32 x = 0; x < image->width; ++x) {
            const TvUInt8 a = row[4 * x + 3];
            if (a > 15 && a < 255) {
                blended = true;
                break;
            }
            if (a != 255) keyed = true;
        }
    }
    // Blended images prefer 8888, then 4444, and get 1555 only when neither texture format is
    // supported; keyed images never take 4444.
    if (blended) {
        if (wide && texture(D3DFMT_A8R8G8B8)) return tvRASTERFORMAT8888;
        return texture(D3DFMT_A4R4G4B4) ? tvRASTERFORMAT4444 : tvRASTERFORMAT1555;
    }
    if (keyed) return wide && texture(D3DFMT_A8R8G8B8) ? tvRASTERFORMAT8888 : tvRASTERFORMAT1555;
    return wide && texture(D3DFMT_X8R8G8B8) ? tvRASTERFORMAT888 : tvRASTERFORMAT565;
}

// Refuses null images, empty sizes, depths other than 4, 8 and 32, and palettised images without a
// palette; both FormatForImage and RasterFromImage check this first.
bool ImageUsable(const TvImage* image) {
    return image && image->pixels && image->width > 0 && image->height > 0 &&
           (image->depth == 32 || (Palettised(image->depth) && image->palette));
}

} // namespace

// Fills the raster description in `out` with size, type and format for image `in`, without
// creating a raster. Returns 0 with an error raised for bad input or an unknown type, and also
// returns 0 when ChooseFormat gives 0.
TvBool FormatForImage(void* out, void* in, TvInt32 flags) {
    auto* description = static_cast<TvRaster*>(out);
    auto* image = static_cast<TvImage*>(in);
    if (!description || !ImageUsable(image)) {
        TvErrorRaise(0, TvErrorCode(tvERRIMAGECONVERT, "format for image"));
        return 0;
    }
    TvInt32 width = image->width, height = image->height;
    const TvInt32 type = flags & tvRASTERTYPEMASK;
    TvInt32 chosen = 0;
    switch (type) {
    case tvRASTERTYPENORMAL:
        AdjustSize(&width, &height, type, flags);
        // For a normal raster, only bits 0x6000 of flags (0xf000 with 0x9000 cleared) are combined
        // with the pixel-derived format.
        chosen = ChooseFormat(type, FormatForPixels(image) | (flags & 0xf000 & ~0x9000));
        break;
    case tvRASTERTYPEZBUFFER:
    case tvRASTERTYPECAMERA:
        // Depth and camera rasters ignore the image's pixels and take only the format bits 0xff00
        // of flags.
        chosen = ChooseFormat(type, flags & 0xff00);
        break;
    case tvRASTERTYPETEXTURE:
    case tvRASTERTYPECAMERATEXTURE:
        AdjustSize(&width, &height, type, flags);
        // Validated like every request, so that a palette the device lacks
        // is dropped here rather than refused at creation.
        chosen = ChooseFormat(type, FormatForPixels(image) | (flags & 0x9000));
        break;
    default:
        TvErrorRaise(0, TvErrorCode(tvERRRASTERFORMAT, type));
        return 0;
    }
    if (!chosen) return 0;
    description->width = width;
    description->height = height;
    description->depth = 0;
    description->type = TvUInt8(type);
    // The description keeps bits 8 to 15 of the chosen code; the two converters below restore the
    // code with << 8.
    description->format = TvUInt8(chosen >> 8);
    return 1;
}

// Reads a raster into an image whose pixels are already allocated. Only 32-bit images, or 8-bit
// images from palettised rasters, are accepted. The copy covers the smaller width and height of
// the two.
TvBool ImageFromRaster(void* out, void* in, TvInt32) {
    auto* image = static_cast<TvImage*>(out);
    auto* r = static_cast<TvRaster*>(in);
    if (!image || !r || !image->pixels) {
        TvErrorRaise(0, TvErrorCode(tvERRNULLARGUMENT, "image from raster"));
        return 0;
    }
    TvD3D9RasterExt* top = Ext(r->parent);
    // The high nibble of the top-level raster's automaticMipmap marks a compressed format, which
    // has no per-pixel path here.
    if (top->automaticMipmap & 0xf0) {
        Message("Conversion from compressed rasters is not supported.");
        return 0;
    }
    const TvInt32 formatFlags = TvInt32(r->format) << 8;
    const bool palettised = (formatFlags & (tvRASTERFORMATPAL8 | tvRASTERFORMATPAL4)) != 0;
    if (image->depth == 4) {
        Message("Conversion from rasters to 4bit images is not supported");
        return 0;
    }
    if (image->depth == 8 && !palettised) {
        Message("Conversion from non palettised rasters to 8bit images is not supported");
        return 0;
    }
    if (image->depth != 8 && image->depth != 32) {
        TvErrorRaise(0, TvErrorCode(tvERRIMAGEDEPTH, image->depth));
        return 0;
    }
    bool lockedHere = false, paletteHere = false;
    // If the caller already holds a read lock, it is used as is, and a write lock is refused.
    // Otherwise the raster is locked here and unlocked at the end, so the caller's lock state is
    // unchanged.
    if (!(r->privateFlags & kLockedRead)) {
        if (r->privateFlags & kLockedWrite) {
            TvErrorRaise(0, TvErrorCode(tvERRRASTERLOCK, "locked for writing"));
            return 0;
        }
        if (!TvRasterLock(r, 0, tvRASTERLOCKREAD)) return 0;
        lockedHere = true;
    }
    const TvUInt8* palette = nullptr;
    if (palettised) {
        // The palette is locked only when it is not already locked, and paletteHere records
        // whether to unlock it. If the palette lock fails, palette stays null and indices read
        // through the grey fallback below.
        if (!(r->privateFlags & tvRASTERPALETTELOCKED)) {
            palette = TvRasterLockPalette(r, tvRASTERLOCKREAD);
            paletteHere = palette != nullptr;
        } else {
            palette = r->lockedPalette;
        }
    }
    const TvInt32 width = std::min(image->width, r->width);
    const TvInt32 height = std::min(image->height, r->height);
    // Bytes per raster pixel, at least 1.
    const TvInt32 bytes = std::max(1, r->depth / 8);
    TvUInt8 grey[4];
    // Returns the palette entry for an index. Without a palette it returns an opaque grey of that
    // value, so index 200 gives (200,200,200,255).
    auto entryOf = [&](TvUInt8 index) -> const TvUInt8* {
        if (palette) return palette + 4 * index;
        grey[0] = grey[1] = grey[2] = index;
        grey[3] = 255;
        return grey;
    };
    bool ok = true;
    if (image->depth == 32) {
        // True-colour rasters are decoded pixel by pixel from the raster's format code. The first
        // pixel that cannot be decoded stops the copy and fails the call, but rows already written
        // stay in the image.
        const TvInt32 code = formatFlags & tvRASTERFORMATPIXELFORMATMASK;
        for (TvInt32 y = 0; y < height && ok; ++y) {
            const TvUInt8* src = r->lockedPixels + TvInt64(y) * r->stride;
            TvUInt8* dst = image->pixels + TvInt64(y) * image->stride;
            for (TvInt32 x = 0; x < width; ++x) {
                if (palettised) {
                    std::memcpy(dst + 4 * x, entryOf(src[x]), 4);
                    continue;
                }
                TvRGBA c{};
                if (!TvD3D9PixelToColour(&c, Load(src + bytes * x, bytes), code)) {
                    ok = false;
                    break;
                }
                dst[4 * x] = c.red;
                dst[4 * x + 1] = c.green;
                dst[4 * x + 2] = c.blue;
                dst[4 * x + 3] = c.alpha;
            }
        }
    } else {
        // 8-bit images take the raster's indices byte for byte, then all 256 palette entries.
        for (TvInt32 y = 0; y < height; ++y)
            std::memcpy(image->pixels + TvInt64(y) * image->stride,
                        r->lockedPixels + TvInt64(y) * r->stride, size_t(width));
        for (TvInt32 i = 0; i < 256; ++i)
            std::memcpy(image->palette + 4 * i, entryOf(TvUInt8(i)), 4);
    }
    // Unlocks only what this call locked, palette before pixels.
    if (paletteHere) TvRasterUnlockPalette(r);
    if (lockedHere) TvRasterUnlock(r);
    return ok ? 1 : 0;
}

// Writes image `in` into raster `out`, resizing a copy first when the sizes differ. Records in
// this level's and the parent's extension whether the result has alpha. Every temporary image and
// lock made here is released on each exit after the resize.
TvBool RasterFromImage(void* out, void* in, TvInt32) {
    auto* r = static_cast<TvRaster*>(out);
    auto* image = static_cast<TvImage*>(in);
    if (!r || !ImageUsable(image)) {
        TvErrorRaise(0, TvErrorCode(tvERRNULLARGUMENT, "raster from image"));
        return 0;
    }
    TvD3D9RasterExt* ext = Ext(r);
    TvD3D9RasterExt* topExt = Ext(r->parent);
    if (topExt->automaticMipmap & 0xf0) {
        Message("Conversion to compressed rasters is not supported.");
        return 0;
    }
    const D3DFORMAT d3dFormat = D3DFORMAT(topExt->format);
    TvInt32 formatFlags = TvInt32(r->format) << 8;
    const bool palettised = (formatFlags & (tvRASTERFORMATPAL8 | tvRASTERFORMATPAL4)) != 0;
    bool alpha;
    // With a P8 format, alpha follows the raster's palette format. A normal raster judges the
    // image's pixels the way FormatForImage does. Any other raster takes alpha from its Direct3D
    // format.
    if (d3dFormat == D3DFMT_P8)
        alpha = (formatFlags & tvRASTERFORMATPIXELFORMATMASK) == tvRASTERFORMAT8888;
    else if (r->type == tvRASTERTYPENORMAL)
        alpha = HasAlpha(D3DFormatOf(FormatForPixels(image)));
    else
        alpha = HasAlpha(d3dFormat);
    ext->alpha = alpha ? 1 : 0;
    // Only this call's level clears its flag; the parent's flag is set here and never cleared.
    if (alpha) topExt->alpha = 1;

    // Work on a copy at the raster's size when the sizes differ.
    TvImage* resized = nullptr;
    const TvImage* source = image;
    if (image->width != r->width || image->height != r->height) {
        resized = TvImageResize(image, r->width, r->height);
        if (!resized) return 0;
        source = resized;
    }
    bool lockedHere = false, paletteHere = false;
    // Mirrors the read path: an existing write lock is reused and a read lock is refused.
    // Otherwise the raster is locked with REWRITE and unlocked below, and the resized copy is
    // destroyed on both early returns.
    if (!(r->privateFlags & kLockedWrite)) {
        if (r->privateFlags & kLockedRead) {
            TvImageDestroy(resized);
            TvErrorRaise(0, TvErrorCode(tvERRRASTERLOCK, "locked for reading"));
            return 0;
        }
        if (!TvRasterLock(r, 0, tvRASTERLOCKREWRITE)) {
            TvImageDestroy(resized);
            return 0;
        }
        lockedHere = true;
    }
    TvUInt8* palette = nullptr;
    if (palettised) {
        // The palette is locked here unless the raster is already locked for writing with its
        // palette locked too.
        if (!(r->privateFlags & tvRASTERLOCKEDWRITE) ||
            !(r->privateFlags & tvRASTERPALETTELOCKED)) {
            palette = TvRasterLockPalette(r, tvRASTERLOCKWRITE);
            paletteHere = palette != nullptr;
        } else {
            palette = r->lockedPalette;
        }
    }
    const TvInt32 width = std::min(source->width, r->width);
    const TvInt32 height = std::min(source->height, r->height);
    bool ok = true;
    TvImage* quantised = nullptr;
    switch (r->depth) {
    case 8:
        if (palettised) {
            // A 32-bit source first becomes an 8-bit palettised copy. Any failure in creating,
            // copying or palettising sets ok to false and writes no pixels.
            if (source->depth == 32) {
                // Quantised to the raster's palette size.
                quantised = TvImageCreate(source->width, source->height, 32);
                if (!quantised || !TvImageAllocatePixels(quantised) ||
                    !TvImageCopy(quantised, source) || !TvD3D9PalettiseImages(&quantised, 1, 8)) {
                    ok = false;
                    break;
                }
                bool paletteAlpha = false;
                for (TvInt32 i = 0; i < 256; ++i)
                    if (quantised->palette[4 * i + 3] != 255) paletteAlpha = true;
                // Alpha was expected, but all 256 entries are opaque, so the raster's pixel format
                // is rewritten to 888 and this level's alpha flag is cleared.
                if (alpha && !paletteAlpha) {
                    // Opaque after all: the raster's format says so.
                    r->format = TvUInt8(
                        ((formatFlags & ~tvRASTERFORMATPIXELFORMATMASK) | tvRASTERFORMAT888) >> 8);
                    formatFlags = TvInt32(r->format) << 8;
                    ext->alpha = 0;
                }
                source = quantised;
            }
            for (TvInt32 y = 0; y < height; ++y) {
                const TvUInt8* src = source->pixels + TvInt64(y) * source->stride;
                TvUInt8* dst = r->lockedPixels + TvInt64(y) * r->stride;
                for (TvInt32 x = 0; x < width; ++x)
                    dst[x] = TvUInt8(src[x] & ((1 << source->depth) - 1));
            }
            // Only the top level writes the palette: 4 << depth bytes, which is 1024 for 8-bit
            // (all 256 entries) or 64 for 4-bit (16 entries, with the rest zeroed).
            if (palette && ext->lockedLevel == 0) {
                std::memset(palette, 0, 256 * 4);
                std::memcpy(palette, source->palette, size_t(4 << source->depth));
            }
        } else {
            for (TvInt32 y = 0; y < height; ++y) {
                const TvUInt8* src = source->pixels + TvInt64(y) * source->stride;
                TvUInt8* dst = r->lockedPixels + TvInt64(y) * r->stride;
                for (TvInt32 x = 0; x < width; ++x) {
                    TvUInt32 p = 0;
                    // An 8-bit raster without a palette keeps the low byte of the packed colour. A
                    // format that Pack rejects fails the call at the first pixel.
                    if (!Pack(d3dFormat, ImageColour(source, src, x), &p)) {
                        TvErrorRaise(0, TvErrorCode(tvERRRASTERFORMAT, d3dFormat));
                        ok = false;
                        break;
                    }
                    dst[x] = TvUInt8(p);
                }
            }
        }
        break;
    case 16:
    case 24:
    case 32: {
        const TvInt32 bytes = r->depth / 8;
        TvUInt8 probe[4] = {0, 0, 0, 0};
        TvUInt32 unused = 0;
        // The all-zero probe only tests whether Pack knows the format, so an unsupported format
        // fails before any pixel is written.
        if (!Pack(d3dFormat, probe, &unused)) {
            TvErrorRaise(0, TvErrorCode(tvERRRASTERFORMAT, d3dFormat));
            ok = false;
            break;
        }
        // Palette sources are packed once per entry, and each pixel then stores its entry's value;
        // masking the index keeps 4-bit lookups within the 16 filled entries.
        TvUInt32 table[256];
        if (Palettised(source->depth)) {
            for (TvInt32 i = 0; i < (1 << source->depth); ++i)
                Pack(d3dFormat, source->palette + 4 * i, &table[i]);
        }
        for (TvInt32 y = 0; y < height; ++y) {
            const TvUInt8* src = source->pixels + TvInt64(y) * source->stride;
            TvUInt8* dst = r->lockedPixels + TvInt64(y) * r->stride;
            if (source->depth == 32) {
                for (TvInt32 x = 0; x < width; ++x) {
                    TvUInt32 p = 0;
                    Pack(d3dFormat, src + 4 * x, &p);
                    // For 24-bit rasters, Store writes 3 bytes and drops the high byte of the
                    // packed value.
                    Store(dst + bytes * x, p, bytes);
                }
            } else {
                const TvInt32 mask = (1 << source->depth) - 1;
                for (TvInt32 x = 0; x < width; ++x)
                    Store(dst + bytes * x, table[src[x] & mask], bytes);
            }
        }
        break;
    }
    // 64- and 128-bit rasters write nothing, and the call still succeeds.
    case 64:
    case 128:
        break;
    default:
        TvErrorRaise(0, TvErrorCode(tvERRRASTERDEPTH, r->depth));
        ok = false;
    }
    if (paletteHere) TvRasterUnlockPalette(r);
    if (lockedHere) TvRasterUnlock(r);
    // Both temporary images are destroyed only after the unlocks, since source may point at
    // either.
    TvImageDestroy(quantised);
    TvImageDestroy(resized);
    return ok ? 1 : 0;
}

} // namespace tvd3d9raster
