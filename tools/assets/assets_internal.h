// Shared pieces of the asset generator: small vector maths, the seeded
// random source, image writers, engine stream helpers and the generators of
// each part of the data set.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/matrix.h"
#include "engine/core/stream.h"
#include "engine/core/texture.h"
#include "engine/world/world.h"

namespace tvassets {

// ---- Vectors ------------------------------------------------------------------------------
inline TvVec3 V(float x, float y, float z) {
    return TvVec3{x, y, z};
}
inline TvVec3 operator+(TvVec3 a, TvVec3 b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
inline TvVec3 operator-(TvVec3 a, TvVec3 b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline TvVec3 operator*(TvVec3 a, float s) {
    return {a.x * s, a.y * s, a.z * s};
}
inline float Dot(TvVec3 a, TvVec3 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline TvVec3 Cross(TvVec3 a, TvVec3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float Length(TvVec3 a) {
    return std::sqrt(Dot(a, a));
}
inline TvVec3 Normalize(TvVec3 a) {
    const float l = Length(a);
    return l > 0 ? a * (1.0f / l) : TvVec3{0, 1, 0};
}

constexpr float kPi = 3.14159265358979f;

// Deterministic random numbers (SplitMix64), the same on every run.
class Rng {
  public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint32_t Next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return uint32_t((z ^ (z >> 31)) >> 32);
    }
    float Unit() { return float(Next() >> 8) / 16777216.0f; } // [0, 1)

  private:
    uint64_t state_;
};

// Smooth value noise in [0, 1] over a lattice of `period` cells, tiling.
float TileNoise(uint32_t seed, float x, float y, int period);
// Sum of octaves of TileNoise, in [0, 1].
float Fractal(uint32_t seed, float x, float y, int period, int octaves);

// ---- Images -------------------------------------------------------------------------------
struct Rgba {
    uint8_t r, g, b, a;
};
struct Picture {
    int width = 0, height = 0;
    std::vector<Rgba> pixels;
    Picture() = default;
    Picture(int w, int h)
        : width(w), height(h), pixels(size_t(w) * size_t(h), Rgba{0, 0, 0, 255}) {}
    Rgba& at(int x, int y) { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
    const Rgba& at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};
// Halves a picture (box filter), for file mip levels.
Picture Halve(const Picture& p);

enum class PngKind {
    Rgb,        // 8-bit RGB
    Rgb16,      // 16-bit RGB
    Rgba,       // 8-bit RGBA
    Grey,       // 8-bit grey (from the red channel)
    GreyAlpha,  // 8-bit grey and alpha
    Palette,    // 8-bit palette built from the picture's colours (at most 256)
    Palette4,   // 4-bit palette (at most 16 colours)
    PaletteTrns // the same with palette alpha
};
struct PngOptions {
    PngKind kind = PngKind::Rgb;
    bool interlaced = false;
};
// Encodes the picture; false (with the reason) when the picture does not fit
// the kind (more than 256 colours for a palette).
bool EncodePng(const Picture& p, PngOptions options, std::vector<uint8_t>* out, std::string* error);

enum class BmpKind {
    Bits1,  // 2-colour palette from black and white (red channel threshold)
    Bits4,  // 16-colour palette
    Bits8,  // 256-colour palette
    Rle8,   // 256-colour palette, run-length encoded
    Bits24, // BGR
    Bits32  // BGRA (the readers drop the alpha)
};
bool EncodeBmp(const Picture& p, BmpKind kind, std::vector<uint8_t>* out, std::string* error);

// ---- Output --------------------------------------------------------------------------------
struct Output {
    std::string root; // ends with '/'
    std::string error;
    std::vector<std::string> written; // relative paths, in the order written
    // Writes bytes to root + relative; false with the error recorded.
    bool Save(const std::string& relative, const std::vector<uint8_t>& bytes);
    bool Fail(const std::string& why) {
        if (error.empty()) error = why;
        return false;
    }
};

// Runs `write` on a memory stream and answers what it wrote; empty when the
// stream or the write failed.
std::vector<uint8_t> StreamBytes(const std::function<bool(TvStream*)>& write);

// A material with a colour and, when `texture` is not empty, a texture of
// that name and mask with the sampling word. The caller owns one reference.
struct MaterialLook {
    TvRGBA color{255, 255, 255, 255};
    const char* texture = "";
    const char* mask = "";
    TvUInt32 sampling = 0x1106;
    bool fileMips = false; // the texture's levels come from files
    float ambient = 1.0f, specular = 0.0f, diffuse = 1.0f;
};
TvMaterial* MakeMaterial(const MaterialLook& look);
// Textures whose levels come from files are written through a stand-in
// raster that carries only that format bit; it must be taken off before the
// texture is destroyed. Both work on every material of a list.
void DetachStandIns(const TvMaterialList* list);
TvRaster* FileMipStandIn();

// ---- Generators ----------------------------------------------------------------------------
bool WriteTextures(Output& out);
bool WriteLevels(Output& out);
bool WriteCreature(Output& out);
bool WriteProps(Output& out);
bool WriteHelp(Output& out);

} // namespace tvassets
