// The 640 x 480 frame's scene, the same wherever it is drawn: a 100 x 100
// grid of quads (20,000 triangles) on a gently curved surface in front of
// a camera at the origin looking down +z, and a 64 x 64 checked texture.
#pragma once

#include "platform/d3d9/d3d9.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace benchscene {

constexpr int kGrid = 100;
constexpr int kGridVertices = (kGrid + 1) * (kGrid + 1);
constexpr int kGridIndices = kGrid * kGrid * 6;

struct LitVertex {
    float x, y, z;
    float nx, ny, nz;
    float u, v;
};

// kGridVertices vertices, row after row.
inline void FillGridVertices(LitVertex* v) {
    const int n = kGrid;
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) {
            float x = i / (float)n * 2 - 1, y = j / (float)n * 2 - 1;
            float z = 2.0f + 0.2f * std::sin(x * 3) * std::cos(y * 3);
            v[j * (n + 1) + i] = {x, y, z, 0, 0, -1, i / 10.0f, j / 10.0f};
        }
}

// kGridIndices 16-bit indices: two triangles a quad.
inline void FillGridIndices(std::uint16_t* idx) {
    const int n = kGrid;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            std::uint16_t a = std::uint16_t(j * (n + 1) + i), b = std::uint16_t(a + 1),
                          c = std::uint16_t(a + n + 1), e = std::uint16_t(c + 1);
            std::uint16_t q[6] = {a, c, b, b, c, e};
            std::memcpy(idx + (j * n + i) * 6, q, sizeof(q));
        }
}

// Every level of an A8R8G8B8 texture: checks of 8 texels in two colours.
inline void FillCheckedTexture(IDirect3DTexture9* tex) {
    for (UINT l = 0; l < tex->GetLevelCount(); ++l) {
        D3DLOCKED_RECT lr;
        D3DSURFACE_DESC desc;
        tex->GetLevelDesc(l, &desc);
        tex->LockRect(l, &lr, nullptr, 0);
        for (UINT y = 0; y < desc.Height; ++y)
            for (UINT x = 0; x < desc.Width; ++x)
                static_cast<DWORD*>(lr.pBits)[y * lr.Pitch / 4 + x] =
                    ((x ^ y) & 8) ? 0xFFC08040 : 0xFF4080C0;
        tex->UnlockRect(l);
    }
}

} // namespace benchscene
