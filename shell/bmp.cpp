// BMP reader: OS/2 and Windows headers, palettes, uncompressed and 8-bit
// run-length coded rows.
#include <cstring>

#include "engine/core/image.h"
#include "engine/core/stream.h"
#include "shell/filesystem.h"
#include "shell/imagereaders.h"

namespace {

constexpr TvUInt32 kRowHint = TvHint(tvHINTTEMPORARY, tvMODULEBMPREADER);
constexpr TvUInt32 kOs2HeaderSize = 12;
constexpr TvUInt32 kWindowsHeaderSize = 40;
// Header fields after the size word that this reader uses (Windows layout).
constexpr TvUInt32 kHeaderRecord = 36;

void Fail(TvUInt32 code) {
    TvErrorRaise(tvMODULEBMPREADER, code);
}

TvUInt32 U16(const TvUInt8* p) {
    return TvUInt32(p[0]) | TvUInt32(p[1]) << 8;
}
TvUInt32 U32(const TvUInt8* p) {
    return U16(p) | U16(p + 2) << 16;
}

struct Header {
    TvInt32 width, height;
    TvUInt32 bits, compression, coloursUsed, headerSize, pixelOffset;
};

// Reading state shared by the steps; `consumed` counts bytes from the start.
struct Reader {
    TvStream* stream;
    TvUInt64 consumed;
    TvInt64 fileSize; // -1: not known

    bool Read(void* destination, TvUInt32 bytes) {
        const TvUInt32 got = TvStreamRead(stream, destination, bytes);
        consumed += got;
        if (got != bytes) {
            Fail(TvErrorCode(tvERRREADFAILED, bytes));
            return false;
        }
        return true;
    }
    bool Skip(TvUInt32 bytes) {
        if (bytes && !TvStreamSkip(stream, bytes)) {
            Fail(TvErrorCode(tvERRREADFAILED, bytes));
            return false;
        }
        consumed += bytes;
        return true;
    }
};

bool ReadHeader(Reader& in, Header* header) {
    TvUInt8 file[18];
    if (!in.Read(file, 4)) return false;
    if (file[0] != 'B' || file[1] != 'M') {
        Fail(TvErrorCode(tvERRBADVALUE, "not a bitmap"));
        return false;
    }
    if (!in.Read(file + 4, 14)) return false;
    header->pixelOffset = U32(file + 10);
    header->headerSize = U32(file + 14);
    if (header->headerSize < kOs2HeaderSize) {
        Fail(TvErrorCode(tvERRBADVALUE, header->headerSize));
        return false;
    }
    // Larger headers (108 and 124 bytes) carry colour-space data this
    // reader does not use: read the fields it knows, skip the rest.
    TvUInt8 record[kHeaderRecord] = {};
    const TvUInt32 rest = header->headerSize - 4;
    const TvUInt32 kept = rest < kHeaderRecord ? rest : kHeaderRecord;
    if (!in.Read(record, kept) || !in.Skip(rest - kept)) return false;
    if (header->headerSize == kOs2HeaderSize) {
        header->width = TvInt32(U16(record));
        header->height = TvInt32(U16(record + 2));
        header->bits = U16(record + 6);
        header->compression = 0;
        header->coloursUsed = 0;
    } else {
        header->width = TvInt32(U32(record));
        header->height = TvInt32(U32(record + 4));
        header->bits = U16(record + 10);
        header->compression = U32(record + 12);
        header->coloursUsed = U32(record + 28);
    }
    if (header->width <= 0 || header->height <= 0) {
        Fail(TvErrorCode(tvERRBADVALUE, header->width, header->height));
        return false;
    }
    switch (header->bits) {
    case 1:
    case 4:
    case 8:
    case 15:
    case 16:
    case 24:
    case 32:
        break;
    default:
        Fail(TvErrorCode(tvERRIMAGEDEPTH, header->bits));
        return false;
    }
    // 24- and 32-bit rows are read uncompressed whatever the field says,
    // except for 4-bit run-length coding, which no depth accepts.
    const bool direct = header->bits == 24 || header->bits == 32;
    if (header->compression == 2 ||
        (!direct && header->compression != 0 && header->compression != 1)) {
        Fail(TvErrorCode(tvERRIMAGECONVERT, header->compression));
        return false;
    }
    return true;
}

bool ReadPalette(Reader& in, const Header& header, TvImage* image) {
    const TvUInt32 possible = 1u << header.bits;
    const TvUInt32 count =
        header.coloursUsed > 0 && header.coloursUsed <= possible ? header.coloursUsed : possible;
    TvUInt32 entryBytes;
    if (header.headerSize == kOs2HeaderSize)
        entryBytes = 3;
    else if (header.headerSize == kWindowsHeaderSize)
        entryBytes = 4;
    else {
        Fail(TvErrorCode(tvERRIMAGECONVERT, header.headerSize));
        return false;
    }
    for (TvUInt32 i = 0; i < count; ++i) {
        TvUInt8 entry[4];
        if (!in.Read(entry, entryBytes)) return false;
        TvUInt8* out = image->palette + 4 * i;
        out[0] = entry[2];
        out[1] = entry[1];
        out[2] = entry[0];
        out[3] = 255;
    }
    return true;
}

void ConvertRow(const TvUInt8* in, TvUInt32 bits, TvInt32 width, TvUInt8* out) {
    switch (bits) {
    case 1:
        for (TvInt32 x = 0; x < width; ++x)
            out[x] = (in[x >> 3] >> (7 - (x & 7))) & 1;
        break;
    case 4:
        for (TvInt32 x = 0; x < width; ++x)
            out[x] = (x & 1) ? in[x >> 1] & 0x0f : in[x >> 1] >> 4;
        break;
    case 8:
        std::memcpy(out, in, size_t(width));
        break;
    case 15:
    case 16:
        for (TvInt32 x = 0; x < width; ++x, out += 4) {
            const TvUInt32 d = U16(in + 2 * x);
            if (bits == 15) {
                out[0] = TvUInt8((d >> 7) & 0xf8);
                out[1] = TvUInt8((d >> 2) & 0xf8);
            } else {
                out[0] = TvUInt8((d >> 8) & 0xf8);
                out[1] = TvUInt8((d >> 3) & 0xfc);
            }
            out[2] = TvUInt8((d << 3) & 0xff);
            out[3] = 255;
        }
        break;
    default: { // 24 and 32
        const TvUInt32 step = bits / 8;
        for (TvInt32 x = 0; x < width; ++x, out += 4, in += step) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
            out[3] = 255;
        }
        break;
    }
    }
}

TvUInt8* ImageRow(TvImage* image, TvInt32 row) {
    return image->pixels + TvInt64(row) * image->stride;
}

bool ReadUncompressed(Reader& in, const Header& header, TvImage* image, TvUInt8* buffer,
                      TvUInt32 rowBytes) {
    for (TvInt32 i = 0; i < header.height; ++i) {
        if (!in.Read(buffer, rowBytes)) return false;
        ConvertRow(buffer, header.bits, header.width, ImageRow(image, header.height - 1 - i));
    }
    return true;
}

// 8-bit run-length codes. Every run and literal must fit the row buffer and
// no row may lie beyond the image; rows stop at the image's height, so an
// end-of-bitmap code after a complete last row is never needed.
bool ReadRunLength(Reader& in, const Header& header, TvImage* image, TvUInt8* buffer,
                   TvUInt32 bufferBytes) {
    TvInt32 row = 0;
    TvUInt32 fill = 0;
    std::memset(buffer, 0, bufferBytes);
    while (row < header.height) {
        TvUInt8 code[2];
        if (!in.Read(code, 2)) return false;
        if (code[0] > 0) {
            if (code[0] > bufferBytes - fill) {
                Fail(TvErrorCode(tvERRIMAGECONVERT, "run past the row"));
                return false;
            }
            std::memset(buffer + fill, code[1], code[0]);
            fill += code[0];
            continue;
        }
        switch (code[1]) {
        case 0: // end of row
            ConvertRow(buffer, header.bits, header.width, ImageRow(image, header.height - 1 - row));
            ++row;
            fill = 0;
            std::memset(buffer, 0, bufferBytes);
            break;
        case 1: // end of bitmap: the row in progress is the file's last row
            ConvertRow(buffer, header.bits, header.width, ImageRow(image, 0));
            return true;
        case 2:
            Fail(TvErrorCode(tvERRIMAGECONVERT, "run-length delta"));
            return false;
        default: {
            const TvUInt32 count = code[1];
            if (count > bufferBytes - fill) {
                Fail(TvErrorCode(tvERRIMAGECONVERT, "literal past the row"));
                return false;
            }
            if (!in.Read(buffer + fill, count) || ((count & 1) && !in.Skip(1))) return false;
            fill += count;
            break;
        }
        }
    }
    return true;
}

// Whether the file can hold the pixels the header declares, so that a tiny
// file cannot make the reader allocate a huge image. Uncompressed rows are
// all stored; a run-length code of 2 bytes gives at most 255 pixels, so the
// codes must be able to cover the image (codes that end a row or the bitmap
// early cannot stand in for megabytes of pixels).
bool FileHoldsPixels(const Reader& in, const Header& header) {
    if (in.fileSize < 0) return true;
    const TvInt64 available = in.fileSize - TvInt64(header.pixelOffset);
    const bool direct = header.bits == 24 || header.bits == 32;
    if (!direct && header.compression != 0) {
        return available >= 2 &&
               TvInt64(header.width) * TvInt64(header.height) <= available / 2 * 255;
    }
    const TvInt64 fileRow = ((TvInt64(header.width) * header.bits + 7) / 8 + 3) & ~TvInt64(3);
    return available >= 0 && header.height <= available / fileRow;
}

TvImage* Decode(Reader& in) {
    Header header;
    if (!ReadHeader(in, &header)) return nullptr;
    if (!FileHoldsPixels(in, header)) {
        Fail(TvErrorCode(tvERRREADFAILED, "pixels declared past the end of the file"));
        return nullptr;
    }
    const TvInt32 depth = header.bits <= 4 ? 4 : header.bits == 8 ? 8 : 32;
    TvImage* image = TvImageCreate(header.width, header.height, depth);
    if (!image) return nullptr;
    if (!TvImageAllocatePixels(image) || (header.bits <= 8 && !ReadPalette(in, header, image))) {
        TvImageDestroy(image);
        return nullptr;
    }
    if (header.pixelOffset < in.consumed) {
        Fail(TvErrorCode(tvERRBADVALUE, "pixel offset inside the headers"));
        TvImageDestroy(image);
        return nullptr;
    }
    if (!in.Skip(TvUInt32(header.pixelOffset - in.consumed))) {
        TvImageDestroy(image);
        return nullptr;
    }
    // Row buffer: a whole file row, and at least a rounded row of pixels at
    // the pixel's byte size, so short final runs stay inside.
    const TvInt64 fileRow = ((TvInt64(header.width) * header.bits + 7) / 8 + 3) & ~TvInt64(3);
    const TvInt64 rounded = ((TvInt64(header.width) + 7) & ~TvInt64(7)) * ((header.bits + 7) / 8);
    const TvInt64 bufferBytes = fileRow > rounded ? fileRow : rounded;
    auto* buffer = bufferBytes <= 0x7fffffff
                       ? static_cast<TvUInt8*>(TvMalloc(size_t(bufferBytes), kRowHint))
                       : nullptr;
    if (!buffer) {
        Fail(TvErrorCode(tvERROUTOFMEMORY, bufferBytes));
        TvImageDestroy(image);
        return nullptr;
    }
    const bool direct = header.bits == 24 || header.bits == 32;
    const bool ok = direct || header.compression == 0
                        ? ReadUncompressed(in, header, image, buffer, TvUInt32(fileRow))
                        : ReadRunLength(in, header, image, buffer, TvUInt32(bufferBytes));
    TvFree(buffer);
    if (!ok) {
        TvImageDestroy(image);
        return nullptr;
    }
    return image;
}

} // namespace

TvImage* TvBmpRead(const char* path) {
    if (!path) {
        Fail(TvErrorCode(tvERRNULLARGUMENT, "path"));
        return nullptr;
    }
    TvStream* stream = TvStreamOpen(tvSTREAMTYPEPATH, tvSTREAMACCESSREAD, path);
    if (!stream) return nullptr;
    // The file's size, for checking the header against it.
    TvInt64 size = -1;
    if (TvFsSeek(stream->source.file, 0, 2) == 0) {
        size = TvFsTell(stream->source.file);
        if (TvFsSeek(stream->source.file, 0, 0) != 0) {
            TvStreamClose(stream, nullptr);
            Fail(TvErrorCode(tvERRREADFAILED, "seek"));
            return nullptr;
        }
    }
    Reader in{stream, 0, size};
    TvImage* image = Decode(in);
    TvStreamClose(stream, nullptr);
    return image;
}
