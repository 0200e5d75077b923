// Formats the device implements, how each is stored in OpenGL, and the
// texel conversions used by read-back and ColorFill.
#include "platform/d3d9/device_internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace tvd3d9 {

namespace {

// Debug builds say what the device refused or noticed; release builds stay quiet.
void Print(const char* prefix, const char* fmt, va_list args) {
#ifndef NDEBUG
    // Printing is compiled in only without NDEBUG; the refusal counter below counts in every
    // build.
    std::fputs(prefix, stderr);
    std::vfprintf(stderr, fmt, args);
    std::fputc('\n', stderr);
#else
    (void)prefix;
    (void)fmt;
    (void)args;
#endif
}

} // namespace

namespace {
// Counts every Refuse call.
uint64_t g_refusals = 0;
}

// Both accessors return the same counter.
uint64_t RefusalCount() {
    return g_refusals;
}

uint64_t GetRefusalCount() {
    return g_refusals;
}

// Counts the refusal, prints it in debug builds, and returns D3DERR_INVALIDCALL so callers can
// return the result directly.
HRESULT Refuse(const char* fmt, ...) {
    ++g_refusals;
    va_list args;
    va_start(args, fmt);
    Print("d3d9: refused: ", fmt, args);
    va_end(args);
    return D3DERR_INVALIDCALL;
}

// Same output path as Refuse, but it neither counts nor returns an error.
void DebugNote(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    Print("d3d9: ", fmt, args);
    va_end(args);
}

namespace {

// Each entry gives bytes per texel, or per 4x4 block when compressed, then the GL internal format,
// upload format and type (0 for compressed and depth formats), and four channel sources. X formats
// read alpha as ONE, L8 repeats red into rgb, and A8L8 takes alpha from green.
const FormatInfo kFormats[] = {
    {D3DFMT_A8R8G8B8,
     4,
     false,
     false,
     false,
     true,
     GL_RGBA8,
     GL_BGRA,
     GL_UNSIGNED_BYTE,
     {GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA}},
    {D3DFMT_X8R8G8B8,
     4,
     false,
     false,
     false,
     false,
     GL_RGBA8,
     GL_BGRA,
     GL_UNSIGNED_BYTE,
     {GL_RED, GL_GREEN, GL_BLUE, GL_ONE}},
    {D3DFMT_R5G6B5,
     2,
     false,
     false,
     false,
     false,
     GL_RGB8,
     GL_RGB,
     GL_UNSIGNED_SHORT_5_6_5,
     {GL_RED, GL_GREEN, GL_BLUE, GL_ONE}},
    {D3DFMT_X1R5G5B5,
     2,
     false,
     false,
     false,
     false,
     GL_RGB5_A1,
     GL_BGRA,
     GL_UNSIGNED_SHORT_1_5_5_5_REV,
     {GL_RED, GL_GREEN, GL_BLUE, GL_ONE}},
    {D3DFMT_A1R5G5B5,
     2,
     false,
     false,
     false,
     true,
     GL_RGB5_A1,
     GL_BGRA,
     GL_UNSIGNED_SHORT_1_5_5_5_REV,
     {GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA}},
    {D3DFMT_A4R4G4B4,
     2,
     false,
     false,
     false,
     true,
     GL_RGBA4,
     GL_BGRA,
     GL_UNSIGNED_SHORT_4_4_4_4_REV,
     {GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA}},
    {D3DFMT_L8,
     1,
     false,
     false,
     false,
     false,
     GL_R8,
     GL_RED,
     GL_UNSIGNED_BYTE,
     {GL_RED, GL_RED, GL_RED, GL_ONE}},
    {D3DFMT_A8L8,
     2,
     false,
     false,
     false,
     true,
     GL_RG8,
     GL_RG,
     GL_UNSIGNED_BYTE,
     {GL_RED, GL_RED, GL_RED, GL_GREEN}},
    {D3DFMT_DXT1,
     8,
     true,
     false,
     false,
     true,
     GL_COMPRESSED_RGBA_S3TC_DXT1_EXT,
     0,
     0,
     {GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA}},
    {D3DFMT_DXT3,
     16,
     true,
     false,
     false,
     true,
     GL_COMPRESSED_RGBA_S3TC_DXT3_EXT,
     0,
     0,
     {GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA}},
    {D3DFMT_DXT5,
     16,
     true,
     false,
     false,
     true,
     GL_COMPRESSED_RGBA_S3TC_DXT5_EXT,
     0,
     0,
     {GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA}},
    {D3DFMT_D24S8,
     4,
     false,
     true,
     true,
     false,
     GL_DEPTH24_STENCIL8,
     0,
     0,
     {GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA}},
    {D3DFMT_D24X8,
     4,
     false,
     true,
     false,
     false,
     GL_DEPTH24_STENCIL8,
     0,
     0,
     {GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA}},
    {D3DFMT_D16,
     2,
     false,
     true,
     false,
     false,
     GL_DEPTH_COMPONENT16,
     0,
     0,
     {GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA}},
};

// Scales an n-bit channel to 8 bits with rounding. For 5 bits, 31 gives 255 and 16 gives
// (4080+15)/31 = 132.
BYTE Expand(unsigned v, unsigned bits) {
    unsigned max = (1u << bits) - 1;
    return (BYTE)((v * 255 + max / 2) / max);
}
// The rounding inverse of Expand. For 5 bits, 255 gives 31 and 132 gives back 16.
unsigned Reduce(BYTE v, unsigned bits) {
    unsigned max = (1u << bits) - 1;
    return (v * max + 127) / 255;
}

} // namespace

// Returns null for formats not in the table, and for compressed formats when the adapter lacks
// S3TC support.
const FormatInfo* FindFormat(D3DFORMAT format) {
    for (const FormatInfo& f : kFormats) {
        if (f.format == format) {
            if (f.compressed && !CompressedFormatsAvailable()) return nullptr;
            return &f;
        }
    }
    return nullptr;
}

bool CompressedFormatsAvailable() {
    return ProbeAdapter().s3tc;
}

UINT RowPitch(const FormatInfo& f, UINT width) {
    // Compressed rows count 4x4 block columns. For example, a DXT1 width of 10 gives 3 blocks × 8
    // = 24 bytes.
    if (f.compressed) return ((width + 3) / 4) * f.blockBytes;
    return width * f.blockBytes;
}

UINT RowCount(const FormatInfo& f, UINT height) {
    // Height 10 in a compressed format gives 3 block rows.
    return f.compressed ? (height + 3) / 4 : height;
}

void DecodeTexel(const FormatInfo& f, const BYTE* s, BYTE rgba[4]) {
    // Little-endian 16-bit value, used by the packed formats.
    unsigned v16 = (unsigned)s[0] | ((unsigned)s[1] << 8);
    switch (f.format) {
    case D3DFMT_A8R8G8B8:
    case D3DFMT_X8R8G8B8:
        // A8R8G8B8 is stored in memory as B, G, R, A, and the output is always R, G, B, A.
        rgba[0] = s[2];
        rgba[1] = s[1];
        rgba[2] = s[0];
        rgba[3] = f.format == D3DFMT_A8R8G8B8 ? s[3] : 255;
        return;
    case D3DFMT_R5G6B5:
        rgba[0] = Expand((v16 >> 11) & 31, 5);
        rgba[1] = Expand((v16 >> 5) & 63, 6);
        rgba[2] = Expand(v16 & 31, 5);
        rgba[3] = 255;
        return;
    case D3DFMT_X1R5G5B5:
    case D3DFMT_A1R5G5B5:
        rgba[0] = Expand((v16 >> 10) & 31, 5);
        rgba[1] = Expand((v16 >> 5) & 31, 5);
        rgba[2] = Expand(v16 & 31, 5);
        rgba[3] = f.format == D3DFMT_A1R5G5B5 ? ((v16 >> 15) ? 255 : 0) : 255;
        return;
    case D3DFMT_A4R4G4B4:
        rgba[0] = Expand((v16 >> 8) & 15, 4);
        rgba[1] = Expand((v16 >> 4) & 15, 4);
        rgba[2] = Expand(v16 & 15, 4);
        rgba[3] = Expand(v16 >> 12, 4);
        return;
    case D3DFMT_L8:
        rgba[0] = rgba[1] = rgba[2] = s[0];
        rgba[3] = 255;
        return;
    case D3DFMT_A8L8:
        rgba[0] = rgba[1] = rgba[2] = s[0];
        rgba[3] = s[1];
        return;
    default:
        // Compressed, depth and unknown formats decode to all zeros.
        std::memset(rgba, 0, 4);
        return;
    }
}

void EncodeTexel(const FormatInfo& f, const BYTE c[4], BYTE* d) {
    unsigned v = 0;
    switch (f.format) {
    case D3DFMT_A8R8G8B8:
    case D3DFMT_X8R8G8B8:
        d[0] = c[2];
        d[1] = c[1];
        d[2] = c[0];
        d[3] = f.format == D3DFMT_A8R8G8B8 ? c[3] : 255;
        return;
    case D3DFMT_R5G6B5:
        v = (Reduce(c[0], 5) << 11) | (Reduce(c[1], 6) << 5) | Reduce(c[2], 5);
        break;
    case D3DFMT_X1R5G5B5:
    case D3DFMT_A1R5G5B5:
        v = (Reduce(c[0], 5) << 10) | (Reduce(c[1], 5) << 5) | Reduce(c[2], 5);
        // X1R5G5B5 always sets the top bit; A1R5G5B5 sets it when alpha is at least 128.
        if (f.format == D3DFMT_X1R5G5B5 || c[3] >= 128) v |= 0x8000;
        break;
    case D3DFMT_A4R4G4B4:
        v = (Reduce(c[3], 4) << 12) | (Reduce(c[0], 4) << 8) | (Reduce(c[1], 4) << 4) |
            Reduce(c[2], 4);
        break;
    case D3DFMT_L8:
        // Luminance from RGB with the weights Direct3D's own conversions use.
        d[0] = (BYTE)((c[0] * 299 + c[1] * 587 + c[2] * 114 + 500) / 1000);
        return;
    case D3DFMT_A8L8:
        d[0] = (BYTE)((c[0] * 299 + c[1] * 587 + c[2] * 114 + 500) / 1000);
        d[1] = c[3];
        return;
    default:
        // Formats without an encoding leave the destination untouched.
        return;
    }
    // Packed formats are written little-endian, matching DecodeTexel.
    d[0] = (BYTE)(v & 0xff);
    d[1] = (BYTE)(v >> 8);
}

} // namespace tvd3d9
