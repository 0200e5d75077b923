// Noise, and the PNG and BMP encoders of the asset generator.
#include <png.h>

#include <cstring>
#include <map>

#include "tools/assets/assets_internal.h"

namespace tvassets {

namespace {

// Hashes a seed and an integer lattice point to a value in [0, 1]; equal inputs always give the
// same value, which is what makes the noise repeatable.
float Lattice(uint32_t seed, int x, int y) {
    uint32_t h = seed * 0x9E3779B1u ^ uint32_t(x) * 0x85EBCA77u ^ uint32_t(y) * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    // The top 24 bits of the hash are divided by 2^24 - 1, so the result spans exactly 0 to 1.
    return float(h >> 8) / 16777215.0f;
}

// Smoothstep: 0 at t = 0, 1 at t = 1, zero slope at both ends, so interpolated noise has no
// creases at lattice lines.
float Smooth(float t) {
    return t * t * (3 - 2 * t);
}

} // namespace

// Value noise that repeats every `period` units on both axes: the four lattice corners around (x,
// y) are wrapped into [0, period) before hashing, then blended with smoothed weights. `period`
// must be positive.
float TileNoise(uint32_t seed, float x, float y, int period) {
    const float fx = std::floor(x), fy = std::floor(y);
    const int ix = int(fx), iy = int(fy);
    // Keeps negative coordinates in range, e.g. v = -1, period 8: -1 % 8 is -1, plus 8 is 7, so
    // the left neighbour of cell 0 is cell 7.
    auto wrap = [period](int v) { return ((v % period) + period) % period; };
    const float tx = Smooth(x - fx), ty = Smooth(y - fy);
    const float a = Lattice(seed, wrap(ix), wrap(iy)), b = Lattice(seed, wrap(ix + 1), wrap(iy));
    const float c = Lattice(seed, wrap(ix), wrap(iy + 1)),
                d = Lattice(seed, wrap(ix + 1), wrap(iy + 1));
    // Bilinear blend: first along x on the lower and upper rows, then between those two rows along
    // y.
    return (a + (b - a) * tx) + ((c + (d - c) * tx) - (a + (b - a) * tx)) * ty;
}

// Sums `octaves` layers of TileNoise, each at twice the frequency and half the weight of the one
// before, and divides by the total weight so the result stays in [0, 1]; e.g. three octaves weigh
// 1, 0.5 and 0.25 over a total of 1.75. At least one octave is needed, or the final division is 0
// / 0.
float Fractal(uint32_t seed, float x, float y, int period, int octaves) {
    float sum = 0, weight = 1, total = 0;
    for (int i = 0; i < octaves; ++i) {
        // Each octave gets its own seed so the layers do not line up.
        sum += weight * TileNoise(seed + uint32_t(i) * 101u, x, y, period);
        total += weight;
        weight *= 0.5f;
        x *= 2;
        y *= 2;
        // The period doubles with the frequency, so every octave still tiles over the same stretch
        // of the input space.
        period *= 2;
    }
    return sum / total;
}

// Halves a picture with a 2x2 box filter, as for the next mipmap level; a side of 1 stays 1, and
// integer division drops the last row or column of an odd side, e.g. width 5 becomes 2 from
// columns 0 to 3.
Picture Halve(const Picture& p) {
    const int w = p.width > 1 ? p.width / 2 : 1, h = p.height > 1 ? p.height / 2 : 1;
    Picture q(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int sum[4] = {0, 0, 0, 0}, n = 0;
            for (int dy = 0; dy < 2; ++dy) {
                for (int dx = 0; dx < 2; ++dx) {
                    // The clamp repeats the edge pixel when a side is 1 and the 2x2 block would
                    // step past it.
                    const int sx = std::min(2 * x + dx, p.width - 1),
                              sy = std::min(2 * y + dy, p.height - 1);
                    const Rgba& c = p.at(sx, sy);
                    sum[0] += c.r, sum[1] += c.g, sum[2] += c.b, sum[3] += c.a;
                    ++n;
                }
            }
            // Plain truncating averages of all four channels; n is always 4.
            q.at(x, y) = Rgba{uint8_t(sum[0] / n), uint8_t(sum[1] / n), uint8_t(sum[2] / n),
                              uint8_t(sum[3] / n)};
        }
    }
    return q;
}

namespace {

// Colours in order of first appearance (rows top to bottom).
bool BuildPalette(const Picture& p, size_t limit, bool withAlpha, std::vector<Rgba>* palette,
                  std::vector<uint8_t>* indices) {
    // Maps a packed RGBA key to its palette index; uint8_t is enough because the limits used are
    // 2, 16 and 256.
    std::map<uint32_t, uint8_t> seen;
    indices->resize(p.pixels.size());
    for (size_t i = 0; i < p.pixels.size(); ++i) {
        Rgba c = p.pixels[i];
        // Without alpha, colours that differ only in alpha share one palette entry.
        if (!withAlpha) c.a = 255;
        const uint32_t key =
            uint32_t(c.r) | uint32_t(c.g) << 8 | uint32_t(c.b) << 16 | uint32_t(c.a) << 24;
        auto it = seen.find(key);
        if (it == seen.end()) {
            // Fails as soon as colour limit + 1 appears; palette and indices are then only partly
            // filled and the caller must discard them.
            if (palette->size() >= limit) return false;
            it = seen.emplace(key, uint8_t(palette->size())).first;
            palette->push_back(c);
        }
        (*indices)[i] = it->second;
    }
    return true;
}

// libpng write callback: appends every chunk of encoded bytes to the vector passed as the io
// pointer.
void PngWrite(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}
void PngFlush(png_structp) {}

// Carries the caller's error string into PngFail through libpng's error pointer.
struct PngError {
    std::string* message;
};
// libpng error handler: stores the message, then jumps back to the setjmp in RunPng instead of
// returning.
void PngFail(png_structp png, png_const_charp text) {
    auto* e = static_cast<PngError*>(png_get_error_ptr(png));
    *e->message = std::string("png: ") + text;
    png_longjmp(png, 1);
}
// Warnings are dropped; they do not fail the encode.
void PngWarn(png_structp, png_const_charp) {}

// All inputs of one libpng run; rows point into the caller's pixel buffer, which must stay alive
// until RunPng returns, and trns is written only when withTrns is set.
struct PngJob {
    int width, height, depth, colorType;
    bool interlaced;
    png_bytep* rows;
    std::vector<png_color> plte;
    std::vector<png_byte> trns;
    bool withTrns;
    std::vector<uint8_t>* out;
    std::string* error;
};

// Everything between the error jump target and the end only reads `job`.
bool RunPng(const PngJob& job) {
    // Lives on this frame so PngFail can reach job.error while the jump target is still valid.
    PngError failure{job.error};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, PngFail, PngWarn);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // Creating the info struct needs a write struct; if either fails there is no jump target yet,
    // so the failure is reported directly.
    if (!png || !info) {
        png_destroy_write_struct(&png, nullptr);
        *job.error = "png: cannot create the writer";
        return false;
    }
    // A libpng error lands here; the partly written output is cleared so a failed encode never
    // leaves bytes in *out.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        job.out->clear();
        return false;
    }
    png_set_write_fn(png, job.out, PngWrite, PngFlush);
    // Level 9 is zlib's strongest compression.
    png_set_compression_level(png, 9);
    png_set_IHDR(png, info, png_uint_32(job.width), png_uint_32(job.height), job.depth,
                 job.colorType, job.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Only palette images carry PLTE, and tRNS only when per-entry alpha was asked for.
    if (!job.plte.empty()) {
        png_set_PLTE(png, info, job.plte.data(), int(job.plte.size()));
        if (job.withTrns) png_set_tRNS(png, info, job.trns.data(), int(job.trns.size()), nullptr);
    }
    png_set_rows(png, info, job.rows);
    // Identity transform: the rows are already in the exact bit layout IHDR declares.
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Little-endian, as the BMP header fields below require.
void Put16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
    Put16(b, v & 0xffff);
    Put16(b, v >> 16);
}

} // namespace

// Converts a Picture into the pixel layout of the chosen PngKind, building a palette first for
// palette kinds, then hands the rows to RunPng; error receives the reason on failure.
bool EncodePng(const Picture& p, PngOptions options, std::vector<uint8_t>* out,
               std::string* error) {
    out->clear();
    const bool palette = options.kind == PngKind::Palette || options.kind == PngKind::Palette4 ||
                         options.kind == PngKind::PaletteTrns;
    std::vector<Rgba> colours;
    std::vector<uint8_t> indices;
    // Palette4 stores 4-bit indices, so at most 16 colours fit; the other palette kinds allow 256.
    const size_t limit = options.kind == PngKind::Palette4 ? 16 : 256;
    if (palette &&
        !BuildPalette(p, limit, options.kind == PngKind::PaletteTrns, &colours, &indices)) {
        *error = "png: more than " + std::to_string(limit) + " colours for a palette image";
        return false;
    }
    int colorType = PNG_COLOR_TYPE_RGB, depth = 8, channels = 3;
    switch (options.kind) {
    case PngKind::Rgb:
        break;
    case PngKind::Rgb16:
        depth = 16;
        break;
    case PngKind::Rgba:
        colorType = PNG_COLOR_TYPE_RGB_ALPHA, channels = 4;
        break;
    case PngKind::Grey:
        colorType = PNG_COLOR_TYPE_GRAY, channels = 1;
        break;
    case PngKind::GreyAlpha:
        colorType = PNG_COLOR_TYPE_GRAY_ALPHA, channels = 2;
        break;
    case PngKind::Palette:
    case PngKind::PaletteTrns:
        colorType = PNG_COLOR_TYPE_PALETTE, channels = 1;
        break;
    case PngKind::Palette4:
        colorType = PNG_COLOR_TYPE_PALETTE, channels = 1, depth = 4;
        break;
    }
    // Bits per row rounded up to whole bytes, e.g. Palette4 at width 5: 5 x 1 x 4 = 20 bits, (20 +
    // 7) / 8 = 3 bytes.
    const size_t rowBytes = (size_t(p.width) * size_t(channels) * size_t(depth) + 7) / 8;
    // Zero-filled, which the OR-ing of Palette4 nibbles relies on.
    std::vector<uint8_t> rows(rowBytes * size_t(p.height));
    for (int y = 0; y < p.height; ++y) {
        uint8_t* row = rows.data() + size_t(y) * rowBytes;
        for (int x = 0; x < p.width; ++x) {
            const Rgba& c = p.at(x, y);
            switch (options.kind) {
            case PngKind::Rgb:
                row[3 * x] = c.r, row[3 * x + 1] = c.g, row[3 * x + 2] = c.b;
                break;
            case PngKind::Rgb16: {
                const uint8_t v[3] = {c.r, c.g, c.b};
                for (int k = 0; k < 3; ++k) {
                    row[6 * x + 2 * k] = v[k];
                    row[6 * x + 2 * k + 1] = uint8_t(v[k] ^ (x * 7 + y * 13)); // low bits
                }
                break;
            }
            case PngKind::Rgba:
                row[4 * x] = c.r, row[4 * x + 1] = c.g, row[4 * x + 2] = c.b, row[4 * x + 3] = c.a;
                break;
            case PngKind::Grey:
                // Grey kinds take the red channel as the grey level.
                row[x] = c.r;
                break;
            case PngKind::GreyAlpha:
                row[2 * x] = c.r, row[2 * x + 1] = c.a;
                break;
            case PngKind::Palette:
            case PngKind::PaletteTrns:
                row[x] = indices[size_t(y) * size_t(p.width) + size_t(x)];
                break;
            case PngKind::Palette4:
                // Even x goes into the high nibble, odd x into the low one, as PNG packs 4-bit
                // samples.
                row[x / 2] |=
                    uint8_t(indices[size_t(y) * size_t(p.width) + size_t(x)] << (x % 2 ? 0 : 4));
                break;
            }
        }
    }
    // libpng takes one pointer per row, top row first.
    std::vector<png_bytep> pointers(size_t(p.height));
    for (int y = 0; y < p.height; ++y)
        pointers[size_t(y)] = rows.data() + size_t(y) * rowBytes;
    PngJob job{p.width,
               p.height,
               depth,
               colorType,
               options.interlaced,
               pointers.data(),
               {},
               {},
               options.kind == PngKind::PaletteTrns,
               out,
               error};
    // trns is filled for every palette kind but written only when withTrns is set.
    if (palette) {
        for (const Rgba& c : colours) {
            job.plte.push_back(png_color{c.r, c.g, c.b});
            job.trns.push_back(c.a);
        }
    }
    return RunPng(job);
}

// Writes a bottom-up Windows BMP with a 40-byte info header; the paletted kinds (1, 4, 8 bits and
// RLE8) carry a full palette, 24 and 32 bits store colours directly as B, G, R (and A).
bool EncodeBmp(const Picture& p, BmpKind kind, std::vector<uint8_t>* out, std::string* error) {
    out->clear();
    int bits = 24;
    // A non-zero limit marks a paletted kind; it is used again below for the palette size and
    // colour count.
    size_t limit = 0;
    switch (kind) {
    case BmpKind::Bits1:
        bits = 1, limit = 2;
        break;
    case BmpKind::Bits4:
        bits = 4, limit = 16;
        break;
    case BmpKind::Bits8:
    case BmpKind::Rle8:
        bits = 8, limit = 256;
        break;
    case BmpKind::Bits24:
        bits = 24;
        break;
    case BmpKind::Bits32:
        bits = 32;
        break;
    }
    std::vector<Rgba> colours;
    std::vector<uint8_t> indices;
    if (kind == BmpKind::Bits1) {
        // One bit per pixel uses a fixed black-and-white palette: red at 128 or more is white,
        // anything else is black, whatever the other channels hold.
        colours = {Rgba{0, 0, 0, 255}, Rgba{255, 255, 255, 255}};
        indices.resize(p.pixels.size());
        for (size_t i = 0; i < p.pixels.size(); ++i)
            indices[i] = p.pixels[i].r >= 128 ? 1 : 0;
    } else if (limit > 0 && !BuildPalette(p, limit, false, &colours, &indices)) {
        *error = "bmp: too many colours for " + std::to_string(bits) + " bits";
        return false;
    }
    std::vector<uint8_t> pixels;
    if (kind == BmpKind::Rle8) {
        // Runs of equal bytes, literals for stretches without repeats; each
        // row ends with end-of-row except the last, which ends the bitmap.
        for (int y = p.height - 1; y >= 0; --y) {
            const uint8_t* row = indices.data() + size_t(y) * size_t(p.width);
            int x = 0;
            while (x < p.width) {
                int run = 1;
                // A run is capped at 255 because its count is one byte.
                while (x + run < p.width && run < 255 && row[x + run] == row[x])
                    ++run;
                // Two or more equal bytes become a (count, value) pair, e.g. 5 5 5 gives 3, 5.
                if (run >= 2) {
                    pixels.push_back(uint8_t(run));
                    pixels.push_back(row[x]);
                    x += run;
                    continue;
                }
                // A literal stretch grows until the next two bytes are equal, so that pair can
                // start a run; e.g. in 7 8 9 9 the stretch after 7 stops at 8, since 9 9 follows.
                int lit = 1;
                while (x + lit < p.width && lit < 255 &&
                       !(x + lit + 1 < p.width && row[x + lit] == row[x + lit + 1]))
                    ++lit;
                // Absolute mode needs at least 3 bytes because 0 followed by 0, 1 or 2 are escape
                // codes; shorter stretches go out as runs of one.
                if (lit >= 3) {
                    pixels.push_back(0);
                    pixels.push_back(uint8_t(lit));
                    pixels.insert(pixels.end(), row + x, row + x + lit);
                    // Absolute data must end on a 16-bit boundary, hence the pad byte after an odd
                    // count.
                    if (lit & 1) pixels.push_back(0);
                    x += lit;
                } else {
                    pixels.push_back(1);
                    pixels.push_back(row[x]);
                    x += 1;
                }
            }
            pixels.push_back(0);
            // 0, 0 ends a row and 0, 1 ends the bitmap, which the last row written (y == 0) takes
            // instead.
            pixels.push_back(y == 0 ? 1 : 0);
        }
    } else {
        // Rows are padded to a multiple of 4 bytes, e.g. width 5 at 24 bits: 120 bits, (120 + 31)
        // / 32 = 4 words, 16 bytes.
        const size_t stride = (size_t(p.width) * size_t(bits) + 31) / 32 * 4;
        for (int y = p.height - 1; y >= 0; --y) {
            std::vector<uint8_t> row(stride, 0);
            for (int x = 0; x < p.width; ++x) {
                const size_t i = size_t(y) * size_t(p.width) + size_t(x);
                const Rgba& c = p.pixels[i];
                switch (bits) {
                case 1:
                    // The leftmost pixel takes the highest bit of each byte.
                    row[size_t(x) / 8] |= uint8_t(indices[i] << (7 - x % 8));
                    break;
                case 4:
                    row[size_t(x) / 2] |= uint8_t(indices[i] << (x % 2 ? 0 : 4));
                    break;
                case 8:
                    row[size_t(x)] = indices[i];
                    break;
                case 24:
                    row[3 * size_t(x)] = c.b, row[3 * size_t(x) + 1] = c.g,
                            row[3 * size_t(x) + 2] = c.r;
                    break;
                default:
                    row[4 * size_t(x)] = c.b, row[4 * size_t(x) + 1] = c.g,
                            row[4 * size_t(x) + 2] = c.r, row[4 * size_t(x) + 3] = c.a;
                    break;
                }
            }
            pixels.insert(pixels.end(), row.begin(), row.end());
        }
    }
    // The palette always has 2^bits four-byte entries, even when fewer colours are used.
    const uint32_t paletteBytes = uint32_t(limit > 0 ? 4 * (size_t(1) << bits) : 0);
    // 14-byte file header plus 40-byte info header, then the palette; the pixels start at this
    // offset.
    const uint32_t offset = 14 + 40 + paletteBytes;
    std::vector<uint8_t>& b = *out;
    b.push_back('B');
    b.push_back('M');
    // File header: signature, total file size, two reserved zero words, offset of the pixel data.
    Put32(b, offset + uint32_t(pixels.size()));
    Put32(b, 0);
    Put32(b, offset);
    // Info header: its own size, width, positive height (rows bottom up), one plane, bits per
    // pixel.
    Put32(b, 40);
    Put32(b, uint32_t(p.width));
    Put32(b, uint32_t(p.height));
    Put16(b, 1);
    Put16(b, uint32_t(bits));
    // Compression: 1 is RLE8, 0 is none.
    Put32(b, kind == BmpKind::Rle8 ? 1 : 0);
    Put32(b, uint32_t(pixels.size()));
    // Horizontal and vertical resolution fields.
    Put32(b, 2835);
    Put32(b, 2835);
    // Number of palette entries used, then the number of important colours, where 0 means all.
    Put32(b, limit > 0 ? uint32_t(size_t(1) << bits) : 0);
    Put32(b, 0);
    if (limit > 0) {
        for (size_t i = 0; i < (size_t(1) << bits); ++i) {
            // Entries past the used colours are written as black; each entry is B, G, R and a
            // reserved zero byte.
            const Rgba c = i < colours.size() ? colours[i] : Rgba{0, 0, 0, 0};
            b.push_back(c.b);
            b.push_back(c.g);
            b.push_back(c.r);
            b.push_back(0);
        }
    }
    b.insert(b.end(), pixels.begin(), pixels.end());
    return true;
}

} // namespace tvassets
