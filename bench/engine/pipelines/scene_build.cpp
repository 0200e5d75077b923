/*
 * Builds the benchmark scene's geometry on the processor: terrain sectors sampled from one smooth
 * height field, a tube-shaped character with a bone weight per vertex, a colour per material and
 * each flame's position at a given time. Sector and Character first fill a Mesh's vertex array,
 * then one index list per material. Sector uses Height both for the positions and, through
 * differences, for the normals. No state is kept between calls.
 */
#include "bench/engine/pipelines/scene_build.h"

#include <cmath>

namespace benchscene {

std::uint32_t MaterialColour(int material) {
    // For material ≥ 0 each channel lies in 96..255, because the remainder is 0..159; material 1
    // gives r = 149, g = 193, b = 125.
    const std::uint32_t r = 96 + (material * 53) % 160, g = 96 + (material * 97) % 160,
                        b = 96 + (material * 29) % 160;
    // Packs the channels as 0xAARRGGBB with full alpha, so material 1 becomes 0xff95c17d.
    return 0xff000000u | r << 16 | g << 8 | b;
}

float Height(float x, float z) {
    // Two waves whose amplitudes add to at most 4.5, so every height lies within ±4.5.
    return 3.0f * std::sin(x * 0.07f) * std::cos(z * 0.05f) + 1.5f * std::sin((x + z) * 0.13f);
}

Mesh Sector(int i, int j, int materials) {
    Mesh m;
    m.byMaterial.resize(size_t(materials));
    // Each quad is 20 / 12 ≈ 1.667 units across.
    const float step = kSectorSize / kQuadsPerSide;
    // Centres the 6 x 6 sectors on the origin: i = 0 starts at x = -60 and i = 5 ends at 60.
    const float x0 = (float(i) - kSectorsPerSide / 2.0f) * kSectorSize;
    const float z0 = (float(j) - kSectorsPerSide / 2.0f) * kSectorSize;
    // The bounds are inclusive, giving 13 x 13 = 169 vertices in rows of b with a varying fastest.
    // A sector's last row and column sit at the same positions as the next sector's first.
    for (int b = 0; b <= kQuadsPerSide; ++b)
        for (int a = 0; a <= kQuadsPerSide; ++a) {
            const float x = x0 + float(a) * step, z = z0 + float(b) * step;
            // Central differences over one unit; (-dx, 1, -dz) / len is the unit normal of the
            // surface there.
            const float dx = Height(x + 0.5f, z) - Height(x - 0.5f, z);
            const float dz = Height(x, z + 0.5f) - Height(x, z - 0.5f);
            const float len = std::sqrt(dx * dx + 1 + dz * dz);
            // Every vertex is white; the materials exist only as separate index lists.
            m.vertices.push_back({x, Height(x, z), z, -dx / len, 1 / len, -dz / len, 0xffffffffu});
        }
    int triangle = 0;
    for (int b = 0; b < kQuadsPerSide; ++b)
        for (int a = 0; a < kQuadsPerSide; ++a) {
            // v is the quad's corner in row b and w is the corner below it in row b + 1. With 169
            // vertices every index fits in 16 bits.
            const auto v = std::uint16_t(b * (kQuadsPerSide + 1) + a);
            const auto w = std::uint16_t(v + kQuadsPerSide + 1);
            const std::uint16_t tris[2][3] = {{v, w, std::uint16_t(v + 1)},
                                              {std::uint16_t(v + 1), w, std::uint16_t(w + 1)}};
            for (const auto& t : tris) {
                // Triangles go to materials in runs of 8: triangles 0–7 to material 0, 8–15 to
                // material 1, and so on, wrapping at materials. materials must be at least 1, and
                // a sector holds 288 triangles.
                auto& list = m.byMaterial[size_t((triangle++ / 8) % materials)];
                list.insert(list.end(), t, t + 3);
            }
        }
    return m;
}

void FlamePosition(int k, float t, float* out) {
    const float phase = float(k) * 0.618034f;
    // life grows from 0 toward 1 and wraps every 1.25 s, since t is scaled by 0.8. For k = 1 at t
    // = 0 it is 0.618, so the height is 3 - 2 + 5 × 0.618 ≈ 4.09.
    const float life = std::fmod(t * 0.8f + phase, 1.0f);
    const float angle = float(k) * 2.39996f;
    // The ring's radius varies per flame between 0.5 and 0.9.
    const float r = 0.7f + 0.2f * std::sin(phase * 7);
    out[0] = kCharacterAt[0] + r * std::cos(angle);
    // Each flame rises 5 units from 2 below the character's point, which is y = 1 to 6.
    out[1] = kCharacterAt[1] - 2 + 5 * life;
    out[2] = kCharacterAt[2] + r * std::sin(angle);
}

Mesh Character(std::vector<float>* upperWeight) {
    Mesh m;
    m.byMaterial.resize(1);
    // 33 x 33 = 1 089 vertices and 32 x 32 x 2 = 2 048 triangles.
    constexpr int kAround = 32, kUp = 32;
    for (int b = 0; b <= kUp; ++b)
        for (int a = 0; a <= kAround; ++a) {
            // t goes once around the circle, and y goes from -2 at b = 0 to 2 at b = 32.
            const float t = float(a) / kAround * 6.2831853f, y = float(b) / kUp * 4.0f - 2.0f;
            m.vertices.push_back({0.6f * std::cos(t), y, 0.6f * std::sin(t), std::cos(t), 0,
                                  std::sin(t), 0xffd08040u});
            // The weight is 0 below y = -0.5, 1 above y = 0.5 and linear in between, so y = 0
            // gives 0.5. One weight is appended per vertex in vertex order, and upperWeight must
            // not be null.
            const float w = std::fmin(1.0f, std::fmax(0.0f, (y + 0.5f) / 1.0f));
            upperWeight->push_back(w);
        }
    for (int b = 0; b < kUp; ++b)
        for (int a = 0; a < kAround; ++a) {
            // The column a = kAround repeats the position of a = 0, which closes the tube without
            // wrapping the indices.
            const auto v = std::uint16_t(b * (kAround + 1) + a);
            const auto w = std::uint16_t(v + kAround + 1);
            const std::uint16_t q[6] = {
                v, w, std::uint16_t(v + 1), std::uint16_t(v + 1), w, std::uint16_t(w + 1)};
            m.byMaterial[0].insert(m.byMaterial[0].end(), q, q + 6);
        }
    return m;
}

} // namespace benchscene
