// Square test pictures written as the files the image readers decode: PNG
// (8-bit RGBA) and BMP (24-bit, bottom-up rows as written). The pixels are
// RGBA, `size` by `size`, row after row.
#pragma once

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace benchimage {

// Returns without writing anything when the file cannot be opened. Each row handed to libpng
// starts at y * size * 4 bytes, top row first.
inline void WritePng(const char* path, const std::vector<std::uint8_t>& rgba, int size) {
    FILE* f = std::fopen(path, "wb");
    if (!f) return;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(size), png_uint_32(size), 8, PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < size; ++y)
        png_write_row(png, &rgba[size_t(y) * size_t(size) * 4]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

// The offset of 54 is a 14-byte file header followed by a 40-byte info header, whose own size is
// the 40 put at byte 14.
inline void WriteBmp(const char* path, const std::vector<std::uint8_t>& rgba, int size) {
    const std::uint32_t row = std::uint32_t(size) * 3, pixels = row * std::uint32_t(size),
                        offset = 54;
    std::vector<std::uint8_t> file(offset + pixels, 0);
    // Writes v little-endian, low byte first: put(28, 24, 2) stores 0x18 then 0x00.
    auto put = [&file](size_t at, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            file[at + size_t(i)] = std::uint8_t(v >> (8 * i));
    };
    file[0] = 'B';
    file[1] = 'M';
    put(2, offset + pixels, 4);
    put(10, offset, 4);
    put(14, 40, 4);
    put(18, std::uint32_t(size), 4);
    put(22, std::uint32_t(size), 4);
    // One plane and 24 bits per pixel; compression and every other header field stay zero from the
    // vector's initial fill.
    put(26, 1, 2);
    put(28, 24, 2);
    // BMP stores each pixel as blue, green, red, so red and blue are swapped and alpha is dropped.
    for (size_t p = 0; p < size_t(size) * size_t(size); ++p) {
        file[offset + 3 * p] = rgba[4 * p + 2];
        file[offset + 3 * p + 1] = rgba[4 * p + 1];
        file[offset + 3 * p + 2] = rgba[4 * p];
    }
    FILE* f = std::fopen(path, "wb");
    if (!f) return;
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
}

} // namespace benchimage
