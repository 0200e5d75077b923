// The benchmark scene as plain arrays, shared by the engine frame and the
// straight OpenGL frame: a terrain of 36 sectors (6 x 6, 12 x 12 quads each,
// 10 368 triangles) whose triangles cycle through `materials` colours, and a
// character of about 2 000 triangles (a tube of 32 x 32 quads) bent by two
// bones.
#pragma once

#include <cstdint>
#include <vector>

namespace benchscene {

struct Vertex {
    float x, y, z;
    float nx, ny, nz;
    std::uint32_t colour; // 0xAARRGGBB
};

struct Mesh {
    std::vector<Vertex> vertices;
    // One index list per material.
    std::vector<std::vector<std::uint16_t>> byMaterial;
};

constexpr int kSectorsPerSide = 6;
constexpr int kQuadsPerSide = 12;
constexpr float kSectorSize = 20.0f;

std::uint32_t MaterialColour(int material);
float Height(float x, float z);
constexpr int kFlames = 5000;
// Flame particle k at time t (seconds): a point rising around the character.
void FlamePosition(int k, float t, float* out);

// Sector (i, j) of the terrain.
Mesh Sector(int i, int j, int materials);
// The character in its bind pose, centred at the origin, 4 units tall;
// weights per vertex for bones 0 (lower) and 1 (upper).
Mesh Character(std::vector<float>* upperWeight);

} // namespace benchscene

// Shared view: 640 x 480, the camera above the terrain looking at its middle.
namespace benchscene {
constexpr int kBenchWidth = 640, kBenchHeight = 480;
constexpr float kEye[3] = {0, 45, -80}, kTarget[3] = {0, 0, 0}, kCharacterAt[3] = {0, 3, -30};
constexpr float kViewWindow[2] = {0.5f, 0.375f}, kNear = 0.5f, kFar = 400;
} // namespace benchscene
