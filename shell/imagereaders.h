// The image file readers the shell registers with the image module: BMP,
// decoded here, and PNG, decoded through libpng.
//
// Each reader opens its path as a stream, answers a new TvImage (4- or 8-bit
// palettised, or 32-bit red, green, blue, alpha) and closes the stream. The
// image module calls them after TvEngineStart (register them with
// TvImageRegisterFormat("bmp", TvBmpRead, nullptr) and the same for "png").
//
// Both are safe on untrusted files: every size, offset and run comes from the
// file and is checked before it sizes an allocation or moves a write
// pointer; a truncated or malformed file is refused with an error recorded
// under the reader's module (BMP 0x19d, PNG 0x10d) and nothing left behind.
// What BMP accepts: 1-, 4-, 8-, 15-, 16-, 24- and 32-bit files with OS/2 or
// Windows headers, bottom-up rows, uncompressed or 8-bit run-length coded;
// 16-bit pixels are taken as 5-6-5 and 32-bit alpha is ignored.
#pragma once

#include "engine/core/engine.h"

struct TvImage;

constexpr TvUInt32 tvMODULEBMPREADER = 0x19d;
constexpr TvUInt32 tvMODULEPNGREADER = 0x10d;

TvImage* TvBmpRead(const char* path);
TvImage* TvPngRead(const char* path);
