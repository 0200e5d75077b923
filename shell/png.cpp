// PNG reader through libpng, with the engine's memory and the path stream
// underneath.
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "engine/core/image.h"
#include "engine/core/stream.h"
#include "shell/imagereaders.h"

namespace {

constexpr TvUInt32 kPngHint = TvHint(tvHINTOBJECT, tvMODULEPNGREADER);
// Deflate gives at most 1032 bytes for one compressed byte.
constexpr TvUInt64 kMaxInflation = 1032;

void Fail(TvUInt32 code) {
    TvErrorRaise(tvMODULEPNGREADER, code);
}

png_voidp Allocate(png_structp, png_alloc_size_t size) {
    return TvMalloc(size, kPngHint);
}
void FreeBlock(png_structp, png_voidp block) {
    TvFree(block);
}

// libpng's own handlers print to the standard error stream; the engine
// reports through its error record instead, so these only unwind.
[[noreturn]] void OnError(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}
void OnWarning(png_structp, png_const_charp) {}

// Every byte libpng asks for must arrive; a short file is an error rather
// than a read of whatever the buffer held.
void ReadBytes(png_structp png, png_bytep destination, size_t length) {
    auto* stream = static_cast<TvStream*>(png_get_io_ptr(png));
    if (!stream) png_error(png, "no stream");
    if (length > 0xffffffffu || TvStreamRead(stream, destination, TvUInt32(length)) != length)
        png_error(png, "file ends early");
}

// Objects that the error path releases; members written after setjmp are
// volatile so their values survive the jump.
struct Decoding {
    png_structp png = nullptr;
    png_infop info = nullptr;
    TvImage* volatile image = nullptr;
    png_bytep* volatile rows = nullptr;
};

void Release(Decoding& d) {
    if (d.rows) TvFree(d.rows);
    TvImageDestroy(d.image);
    png_destroy_read_struct(&d.png, d.info ? &d.info : nullptr, nullptr);
    d.rows = nullptr;
    d.image = nullptr;
}

// Sets the transforms for the colour type; answers the image depth.
TvInt32 ChooseTransforms(png_structp png, int colourType, int bitDepth) {
    png_set_strip_16(png);
    switch (colourType) {
    case PNG_COLOR_TYPE_GRAY:
        if (bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
        return 8;
    case PNG_COLOR_TYPE_PALETTE:
        if (bitDepth < 8) {
            png_set_packing(png);
            return 4;
        }
        return 8;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        png_set_gray_to_rgb(png);
        return 32;
    case PNG_COLOR_TYPE_RGB:
        png_set_filler(png, 0xff, PNG_FILLER_AFTER);
        return 32;
    case PNG_COLOR_TYPE_RGB_ALPHA:
        return 32;
    default:
        return 0;
    }
}

void FillPalette(png_structp png, png_infop info, int colourType, TvImage* image) {
    const int entries = 1 << image->depth;
    for (int j = 0; j < entries; ++j) {
        TvUInt8* p = image->palette + 4 * j;
        p[0] = p[1] = p[2] = TvUInt8(j);
        p[3] = 255;
    }
    png_colorp palette = nullptr;
    int paletteSize = 0;
    if (png_get_PLTE(png, info, &palette, &paletteSize) & PNG_INFO_PLTE) {
        const int n = paletteSize < entries ? paletteSize : entries;
        for (int j = 0; j < n; ++j) {
            image->palette[4 * j] = palette[j].red;
            image->palette[4 * j + 1] = palette[j].green;
            image->palette[4 * j + 2] = palette[j].blue;
        }
    }
    png_bytep alphas = nullptr;
    int alphaCount = 0;
    if (colourType == PNG_COLOR_TYPE_PALETTE &&
        (png_get_tRNS(png, info, &alphas, &alphaCount, nullptr) & PNG_INFO_tRNS) && alphas) {
        const int n = alphaCount < entries ? alphaCount : entries;
        for (int j = 0; j < n; ++j)
            image->palette[4 * j + 3] = alphas[j];
    }
}

// Everything that may raise a libpng error; the caller holds the jump point.
TvImage* DecodeInto(Decoding& d) {
    png_read_info(d.png, d.info);
    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colourType = 0;
    png_get_IHDR(d.png, d.info, &width, &height, &bitDepth, &colourType, nullptr, nullptr, nullptr);
    // The stored rows (a filter byte each) come out of the compressed data
    // that is still to be read: a size that data cannot inflate to is
    // refused before the image is allocated.
    const TvUInt64 storedBytes = TvUInt64(height) * (TvUInt64(png_get_rowbytes(d.png, d.info)) + 1);
    const TvInt32 depth = ChooseTransforms(d.png, colourType, bitDepth);
    if (depth == 0 || width == 0 || height == 0 || width > 0x7fffffff || height > 0x7fffffff) {
        Fail(TvErrorCode(tvERRIMAGECONVERT, colourType));
        return nullptr;
    }
    if (!TvStreamCanRead(static_cast<TvStream*>(png_get_io_ptr(d.png)),
                         storedBytes / kMaxInflation)) {
        Fail(TvErrorCode(tvERRREADFAILED, "pixels declared past the end of the file"));
        return nullptr;
    }
    png_set_interlace_handling(d.png);
    png_read_update_info(d.png, d.info);

    d.image = TvImageCreate(TvInt32(width), TvInt32(height), depth);
    if (!d.image || !TvImageAllocatePixels(d.image)) return nullptr;
    TvImage* image = d.image;
    // The transforms must give exactly the rows the image holds.
    if (png_get_rowbytes(d.png, d.info) > size_t(image->stride)) {
        Fail(TvErrorCode(tvERRIMAGECONVERT, "row size"));
        return nullptr;
    }
    d.rows = static_cast<png_bytep*>(TvMalloc(sizeof(png_bytep) * height, kPngHint));
    if (!d.rows) {
        Fail(TvErrorCode(tvERROUTOFMEMORY, height));
        return nullptr;
    }
    for (png_uint_32 y = 0; y < height; ++y)
        d.rows[y] = image->pixels + TvInt64(y) * image->stride;
    if (image->palette) FillPalette(d.png, d.info, colourType, image);
    png_read_image(d.png, d.rows);
    png_read_end(d.png, nullptr);
    return image;
}

} // namespace

TvImage* TvPngRead(const char* path) {
    if (!path) {
        Fail(TvErrorCode(tvERRNULLARGUMENT, "path"));
        return nullptr;
    }
    TvStream* stream = TvStreamOpen(tvSTREAMTYPEPATH, tvSTREAMACCESSREAD, path);
    if (!stream) return nullptr;
    Decoding d;
    // The version of the libpng this program is linked with: the structures
    // are shared with it.
    d.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning, nullptr,
                                     Allocate, FreeBlock);
    if (d.png) d.info = png_create_info_struct(d.png);
    if (!d.png || !d.info) {
        Release(d);
        TvStreamClose(stream, nullptr);
        Fail(TvErrorCode(tvERROUTOFMEMORY, "png structures"));
        return nullptr;
    }
    if (setjmp(png_jmpbuf(d.png))) {
        Fail(TvErrorCode(tvERRREADFAILED, path));
        Release(d);
        TvStreamClose(stream, nullptr);
        return nullptr;
    }
    png_set_read_fn(d.png, stream, ReadBytes);
    TvImage* image = DecodeInto(d);
    if (!image) {
        Release(d);
        TvStreamClose(stream, nullptr);
        return nullptr;
    }
    d.image = nullptr; // the caller's now
    Release(d);
    TvStreamClose(stream, nullptr);
    return image;
}
