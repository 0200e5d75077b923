// The texture images: drawn from noise and simple patterns, each written
// in the file form its name is known by (never both forms under one name).
#include <algorithm>

#include "tools/assets/assets_internal.h"

namespace tvassets {

namespace {

// Clamps to [0, 1] and rounds to the nearest of 256 steps; for example 0.5 becomes 127.5, which
// rounds to 128, and -0.2 becomes 0.
uint8_t Byte(float v) {
    return uint8_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

// One of `levels` colours between a and b, chosen by t in [0, 1].
Rgba Ramp(Rgba a, Rgba b, float t, int levels) {
    // Snaps t to one of `levels` evenly spaced mixes from a (k = 0) to b (k = 1). For example,
    // with levels 4 and t 0.5, floor(0.5 * 4) / 3 gives k = 0.667. The 0.9999 cap keeps t = 1 on
    // the last step, 3 / 3, instead of reaching 4 / 3.
    const float k = std::floor(std::clamp(t, 0.0f, 0.9999f) * float(levels)) / float(levels - 1);
    auto mix = [k](uint8_t x, uint8_t y) { return uint8_t(std::lround(x + (y - x) * k)); };
    return Rgba{mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b), mix(a.a, b.a)};
}

// Passes u = x / w and v = y / h, which lie in [0, 1) and hit the texel's top-left corner, so
// patterns built on TileNoise periods wrap seamlessly at the picture edges.
template <typename Fn> Picture Draw(int w, int h, Fn fn) {
    Picture p(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            p.at(x, y) = fn(float(x) / float(w), float(y) / float(h));
    return p;
}

Picture Grass() {
    return Draw(128, 128, [](float u, float v) {
        const float n = Fractal(1, u * 8, v * 8, 8, 4);
        const float blade = TileNoise(2, u * 64, v * 16, 64);
        const float g = 0.35f + 0.4f * n + 0.15f * blade;
        return Rgba{Byte(g * 0.45f), Byte(g), Byte(g * 0.3f), 255};
    });
}

Picture Dirt() {
    return Draw(128, 128, [](float u, float v) {
        const float n = Fractal(3, u * 8, v * 8, 8, 5);
        // Adds a fixed brightening wherever the finer noise is high, which gives scattered pebble
        // spots.
        const float pebble = TileNoise(4, u * 32, v * 32, 32) > 0.8f ? 0.15f : 0.0f;
        const float g = 0.3f + 0.45f * n + pebble;
        return Rgba{Byte(g * 0.8f), Byte(g * 0.6f), Byte(g * 0.4f), 255};
    });
}

// Courses of blocks with mortar lines, in 64 shades.
Picture Stone() {
    return Draw(128, 128, [](float u, float v) {
        // Four courses down the picture. Odd courses get shift 0.5, so their joints fall halfway
        // along the blocks above and below; for example, v 0.3 gives row 1.2, course 1 and shift
        // 0.5.
        const float row = v * 4, course = std::floor(row);
        const float shift = std::fmod(course, 2.0f) * 0.5f;
        const float col = u * 2 + shift;
        const float fx = col - std::floor(col), fy = row - course;
        // Mortar is a thin strip at the left and top edge of each block, judged from the position
        // inside the block.
        const bool mortar = fx < 0.04f || fy < 0.06f;
        const float n = Fractal(5, u * 8, v * 8, 8, 4);
        const float t = mortar ? 0.15f * n : 0.35f + 0.6f * n;
        return Ramp(Rgba{40, 36, 32, 255}, Rgba{200, 190, 170, 255}, t, 64);
    });
}

// Planks in 16 colours.
Picture Wood() {
    return Draw(128, 128, [](float u, float v) {
        const float plank = std::floor(u * 4);
        // The seed changes with the plank index (7 to 10), so each of the four planks gets its own
        // grain.
        const float grain = TileNoise(7 + uint32_t(plank), u * 64, v * 4, 64);
        const float ring = 0.5f + 0.5f * std::sin((v * 6 + grain * 2 + plank) * 2 * kPi);
        // The first 5% of each plank is the gap, drawn with the darkest ramp colour.
        const bool gap = u * 4 - plank < 0.05f;
        return Ramp(Rgba{60, 35, 15, 255}, Rgba{190, 130, 70, 255}, gap ? 0.0f : 0.3f + 0.7f * ring,
                    16);
    });
}

// A red banner with a gold diamond, fading and fraying towards the bottom.
Picture Banner() {
    return Draw(64, 64, [](float u, float v) {
        // Manhattan distance from (0.5, 0.45), so equal values form a diamond. The emblem is the
        // ring between 0.12 and 0.22.
        const float d = std::fabs(u - 0.5f) + std::fabs(v - 0.45f);
        const bool emblem = d < 0.22f && d > 0.12f;
        // Sampled along u only, so each column gets its own cut-off height, which gives a ragged
        // lower edge.
        const float fray = TileNoise(9, u * 16, 0, 16);
        // Below the frayed line the pixel is fully transparent; above it, alpha falls from 1 at
        // the top to about 0.6.
        const float alpha = v > 0.85f + 0.1f * fray ? 0.0f : 1.0f - 0.4f * v;
        return emblem ? Rgba{230, 190, 60, Byte(alpha)} : Rgba{170, 25, 30, Byte(alpha)};
    });
}

bool FenceBar(float u, float v) {
    // Stripes along both diagonals every 0.25. The + 1 keeps the fmod argument non-negative, so b
    // stays in [0, 0.25). The left, right and top borders are bars too.
    const float a = std::fmod(u + v, 0.25f), b = std::fmod(u - v + 1.0f, 0.25f);
    return a < 0.04f || b < 0.04f || u < 0.06f || u > 0.94f || v < 0.08f;
}
Picture Fence() {
    return Draw(64, 64, [](float u, float v) {
        const float n = TileNoise(10, u * 16, v * 16, 16);
        return FenceBar(u, v) ? Rgba{Byte(0.45f + 0.2f * n), Byte(0.3f + 0.15f * n), 40, 255}
                              : Rgba{20, 20, 20, 255};
    });
}
Picture FenceMask() {
    return Draw(64, 64, [](float u, float v) {
        // Uses the same bar test as Fence, so the white areas of the mask line up with the bars
        // exactly.
        return FenceBar(u, v) ? Rgba{255, 255, 255, 255} : Rgba{0, 0, 0, 255};
    });
}

// Greens in 240 shades, with a few flowers.
Picture Meadow() {
    return Draw(128, 128, [](float u, float v) {
        const float n = Fractal(12, u * 4, v * 4, 4, 5);
        const float f = TileNoise(13, u * 48, v * 48, 48);
        // Very high or very low noise values become yellow or pink flowers. Together with the 240
        // ramp shades that makes at most 242 colours, within the 256 a palette PNG allows.
        if (f > 0.93f) return Rgba{240, 230, 90, 255};
        if (f < 0.04f) return Rgba{220, 120, 200, 255};
        return Ramp(Rgba{30, 70, 20, 255}, Rgba{150, 200, 80, 255}, n, 240);
    });
}

Picture RockGrey() {
    return Draw(128, 128, [](float u, float v) {
        const float n = Fractal(14, u * 8, v * 8, 8, 5);
        // A crack wherever the noise passes close to its midpoint, darkening the grey there by
        // 0.3.
        const float crack = std::fabs(TileNoise(15, u * 8, v * 8, 8) - 0.5f) < 0.02f ? 0.3f : 0.0f;
        const uint8_t g = Byte(0.25f + 0.6f * n - crack);
        return Rgba{g, g, g, 255};
    });
}

// Blues in 32 shades whose palette alpha rises with the brightness.
Picture Water() {
    return Draw(64, 64, [](float u, float v) {
        const float n = Fractal(16, u * 4, v * 4, 4, 3);
        // Ramp mixes alpha as well, from 150 to 230, so the 32 palette entries carry different
        // alpha values, as PaletteTrns needs.
        return Ramp(Rgba{20, 60, 110, 150}, Rgba{150, 200, 240, 230}, n, 32);
    });
}

// Scaly hide with darker bands.
Picture Creature() {
    return Draw(128, 128, [](float u, float v) {
        const float n = Fractal(17, u * 8, v * 8, 8, 3);
        // Offsets from the centre of each of the 16 by 16 scale cells, each in [-0.5, 0.5).
        const float cx = u * 16 - std::floor(u * 16) - 0.5f,
                    cy = v * 16 - std::floor(v * 16) - 0.5f;
        // Darkens towards the cell corners: at a corner cx² + cy² is 0.5, so scale falls to 0.7.
        const float scale = 1.0f - 0.6f * (cx * cx + cy * cy);
        // sin(v * 10π) has five periods down the picture, so there are five darker bands.
        const float band = std::sin(v * 10 * kPi) > 0.6f ? 0.6f : 1.0f;
        const float g = (0.35f + 0.5f * n) * scale * band;
        return Rgba{Byte(g * 0.75f), Byte(g * 0.8f), Byte(g * 0.45f), 255};
    });
}

Picture GunMetal() {
    return Draw(64, 64, [](float u, float v) {
        const float brushed = TileNoise(18, u * 64, v * 2, 64);
        const float g = 0.3f + 0.25f * brushed;
        return Rgba{Byte(g * 0.9f), Byte(g * 0.95f), Byte(g * 1.1f), Byte(0.5f + 0.5f * u)};
    });
}

Picture Grip() {
    return Draw(64, 64, [](float u, float v) {
        const float ridge = 0.5f + 0.5f * std::sin(v * 24 * kPi);
        const uint8_t g = Byte(0.15f + 0.25f * ridge + 0.1f * TileNoise(19, u * 32, v * 32, 32));
        return Rgba{g, g, g, uint8_t(u < 0.05f || u > 0.95f ? 128 : 255)};
    });
}

// The sky: six faces of a cube around the eye. `dir(u, v)` gives the
// direction a texel looks in.
Rgba SkyColour(TvVec3 d) {
    d = Normalize(d);
    if (d.y < 0) {
        // Below the horizon the colour darkens to the full ground shade once d.y reaches -1/3.
        const float t = std::min(1.0f, -d.y * 3);
        return Rgba{Byte(0.55f - 0.25f * t), Byte(0.5f - 0.2f * t), Byte(0.45f - 0.2f * t), 255};
    }
    // The exponent below 1 makes the blend move away from the horizon colour quickly just above
    // the horizon.
    const float t = std::pow(d.y, 0.6f);
    // Dividing by d.y + 0.3 projects the direction onto a flat cloud layer. The divisor stays at
    // least 0.3 above the horizon, so the division never blows up.
    const float cloud = Fractal(20, d.x / (d.y + 0.3f) * 2 + 8, d.z / (d.y + 0.3f) * 2 + 8, 64, 4);
    // Clouds show only where the noise is above 0.55 and are full at about 0.88. They fade out
    // towards the horizon and reach full strength from d.y 0.25 up.
    const float c = std::clamp((cloud - 0.55f) * 3.0f, 0.0f, 1.0f) * std::min(1.0f, d.y * 4);
    const float r = 0.75f - 0.45f * t, g = 0.85f - 0.35f * t, b = 0.95f - 0.1f * t;
    return Rgba{Byte(r + (0.95f - r) * c), Byte(g + (0.95f - g) * c), Byte(b + (0.97f - b) * c),
                255};
}
template <typename Dir> Picture SkyFace(Dir dir, int levels) {
    Picture p = Draw(128, 128, [&](float u, float v) {
        // Maps the texel's centre into [-1, 1]; for example, x 0 gives -1 + 1/128. v is flipped,
        // so the top row gets the largest second coordinate.
        return SkyColour(dir(2 * u - 1 + 1.0f / 128, 1 - 2 * v - 1.0f / 128));
    });
    // A levels value of 0 keeps full colour. Values 1 to 255 all give the same 16-entry palette,
    // and values of 256 or more give the 6-steps-per-channel grid.
    if (levels > 0 && levels < 256) {
        // Sixteen colours: the nearest of a ramp of sky shades and a few
        // ground shades.
        std::vector<Rgba> palette;
        // For i = 5, (5/12 + 0.01) * 12 = 5.12, which floors to 5, so entry i takes mix i/11. The
        // 0.01 keeps float rounding from dropping an entry to i - 1.
        for (int i = 0; i < 12; ++i)
            palette.push_back(Ramp(Rgba{240, 243, 247, 255}, Rgba{80, 130, 225, 255},
                                   float(i) / 12.0f + 0.01f, 12));
        for (int i = 0; i < 4; ++i)
            palette.push_back(
                Ramp(Rgba{150, 135, 115, 255}, Rgba{70, 64, 56, 255}, float(i) / 4.0f + 0.01f, 4));
        for (Rgba& c : p.pixels) {
            // 1 << 30 is above the largest possible squared distance, 3 * 255², so the first
            // palette entry always sets best.
            int best = 0, bestDistance = 1 << 30;
            for (size_t i = 0; i < palette.size(); ++i) {
                const int dr = c.r - palette[i].r, dg = c.g - palette[i].g, db = c.b - palette[i].b;
                const int d = dr * dr + dg * dg + db * db;
                // The strict < means that on a tie the earlier palette entry wins.
                if (d < bestDistance) best = int(i), bestDistance = d;
            }
            c = palette[size_t(best)];
        }
    } else if (levels > 0) {
        // 216 colours for the 8-bit forms: quantise each channel.
        const int steps = 6;
        for (Rgba& c : p.pixels) {
            // Six steps give the channel values 0, 51, ..., 255, or 216 colours, which fits a
            // 256-colour palette. For example, 100 maps to round(1.96) = 2, which becomes 102.
            auto q = [steps](uint8_t x) {
                return uint8_t(std::lround(std::round(x / 255.0f * float(steps - 1)) * 255.0f /
                                           float(steps - 1)));
            };
            c = Rgba{q(c.r), q(c.g), q(c.b), 255};
        }
    }
    return p;
}

Picture Particle() {
    return Draw(64, 64, [](float u, float v) {
        // Offsets the pixel's corner by half a texel (1/128 of the width) to its centre. Scaling
        // by 2 puts r = 1 at the picture's edge.
        const float dx = (u - 0.5f + 1.0f / 128) * 2, dy = (v - 0.5f + 1.0f / 128) * 2;
        const float r = std::sqrt(dx * dx + dy * dy);
        // A quadratic falloff from white at the centre to black at radius 1 and beyond.
        const uint8_t g = Byte(r >= 1 ? 0.0f : (1 - r) * (1 - r));
        return Rgba{g, g, g, 255};
    });
}

// Charred hide with glowing cracks.
Picture Corpse() {
    return Draw(128, 128, [](float u, float v) {
        const float n = Fractal(21, u * 8, v * 8, 8, 4);
        const float crack = std::fabs(TileNoise(22, u * 12, v * 12, 12) - 0.5f);
        // Near the crack's midpoint the colour glows orange, brightest where crack is 0.
        if (crack < 0.03f) return Rgba{Byte(0.9f - crack * 10), Byte(0.35f - crack * 5), 10, 255};
        const float g = 0.08f + 0.2f * n;
        return Rgba{Byte(g * 1.1f), Byte(g * 0.9f), Byte(g * 0.8f), 255};
    });
}

bool Png(Output& out, const std::string& path, const Picture& p, PngKind kind,
         bool interlaced = false) {
    std::vector<uint8_t> bytes;
    std::string error;
    // Encoding errors go through Fail, which keeps only the first error recorded in `out`.
    if (!EncodePng(p, PngOptions{kind, interlaced}, &bytes, &error))
        return out.Fail(path + ": " + error);
    return out.Save(path, bytes);
}

bool Bmp(Output& out, const std::string& path, const Picture& p, BmpKind kind) {
    std::vector<uint8_t> bytes;
    std::string error;
    if (!EncodeBmp(p, kind, &bytes, &error)) return out.Fail(path + ": " + error);
    return out.Save(path, bytes);
}

} // namespace

bool WriteTextures(Output& out) {
    const std::string m = "models/textures/";
    // Grass with its mip levels drawn from the level above, 64 down to 1.
    Picture grass = Grass();
    bool ok = Png(out, m + "grass.png", grass, PngKind::Rgb);
    const char* digits = "0123456789abcdef";
    // Each level halves the one before it, 128 → 64 → ... → 1, which gives grassm1 to grassm7. The
    // digit table would cover levels up to 15. The loop stops at the first write that fails.
    for (int level = 1; ok && grass.width > 1; ++level) {
        grass = Halve(grass);
        ok = Png(out, m + "grassm" + digits[level] + ".png", grass, PngKind::Rgb);
    }
    // The && chain stops at the first failure, so later files are not written and the error from
    // Fail is the first one.
    ok = ok && Bmp(out, m + "dirt.bmp", Dirt(), BmpKind::Bits24) &&
         Bmp(out, m + "stone.bmp", Stone(), BmpKind::Rle8) &&
         Bmp(out, m + "wood.bmp", Wood(), BmpKind::Bits4) &&
         Png(out, m + "banner.png", Banner(), PngKind::Rgba) &&
         Bmp(out, m + "fence.bmp", Fence(), BmpKind::Bits24) &&
         Bmp(out, m + "fencemask.bmp", FenceMask(), BmpKind::Bits1) &&
         Png(out, m + "meadow.png", Meadow(), PngKind::Palette) &&
         Png(out, m + "rockgrey.png", RockGrey(), PngKind::Grey) &&
         Png(out, m + "water.png", Water(), PngKind::PaletteTrns) &&
         Png(out, m + "creature.png", Creature(), PngKind::Rgb, true) &&
         Bmp(out, m + "gunmetal.bmp", GunMetal(), BmpKind::Bits32) &&
         Png(out, m + "grip.png", Grip(), PngKind::GreyAlpha);
    // Sky faces: +x, -x, +y, -y, +z, -z, each in another form.
    auto px = [](float a, float b) { return V(1, b, -a); };
    auto nx = [](float a, float b) { return V(-1, b, a); };
    auto py = [](float a, float b) { return V(a, 1, -b); };
    auto ny = [](float a, float b) { return V(a, -1, b); };
    auto pz = [](float a, float b) { return V(a, b, 1); };
    auto nz = [](float a, float b) { return V(-a, b, -1); };
    // The face functions map the face coordinates (a across, b up) to a view direction. Levels 16
    // give 16 colours for the 4-bit forms, 256 give the 216-colour grid for the 8-bit forms, and 0
    // keeps full colour.
    ok = ok && Png(out, m + "sky_px.png", SkyFace(px, 16), PngKind::Palette4) &&
         Png(out, m + "sky_nx.png", SkyFace(nx, 0), PngKind::Rgb, true) &&
         Png(out, m + "sky_py.png", SkyFace(py, 0), PngKind::Rgb16) &&
         Bmp(out, m + "sky_ny.bmp", SkyFace(ny, 256), BmpKind::Rle8) &&
         Bmp(out, m + "sky_pz.bmp", SkyFace(pz, 16), BmpKind::Bits4) &&
         Bmp(out, m + "sky_nz.bmp", SkyFace(nz, 256), BmpKind::Bits8);
    // Textures the game reads from the other search folder.
    ok = ok && Bmp(out, "textures/particle.bmp", Particle(), BmpKind::Bits24) &&
         Png(out, "textures/corpse.png", Corpse(), PngKind::Rgb);
    // True only when every file above was encoded and saved.
    return ok;
}

} // namespace tvassets
