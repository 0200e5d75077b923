// CPU skinning figure: a 5,000-vertex mesh with four weights per vertex over
// 30 bones, positions and normals into an interleaved vertex buffer.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "engine/anim/anim.h"

namespace {

// Output layout for the blend: sizeof(Vertex) is passed as the stride, so positions and normals
// land interleaved in one buffer and the uv pair only pads each vertex out to that stride.
struct Vertex {
    TvVec3 position, normal;
    float uv[2];
};

void BM_SkinBlend4Weights(benchmark::State& state) {
    const int vertices = 5000, bones = 30;
    std::vector<TvMatrix> matrices(256);
    for (int b = 0; b < bones; ++b) {
        const float a = 0.1f * float(b), c = std::cos(a), s = std::sin(a);
        // Bone b turns by 0.1·b radians about z and sits at (b, 0, 1); bone 0, for example, is the
        // identity rotation at (0, 0, 1).
        matrices[b] = TvMatrix{{c, s, 0}, 0, {-s, c, 0}, 0, {0, 0, 1}, 0, {float(b), 0, 1}, 0};
    }
    std::vector<float> weights;
    std::vector<TvUInt32> indices;
    std::vector<TvVec3> positions, normals;
    for (int v = 0; v < vertices; ++v) {
        // Every vertex gets the same four weights, which sum to 1.
        weights.insert(weights.end(), {0.4f, 0.3f, 0.2f, 0.1f});
        TvUInt32 packed = 0;
        // Four bone indices are packed one per byte, lowest byte first, and index k is (v + 7k)
        // mod 30, so each fits in a byte; vertex 0 gets bones 0, 7, 14, 21, packed as 0x150E0700.
        for (int k = 0; k < 4; ++k)
            packed |= TvUInt32((v + 7 * k) % bones) << (8 * k);
        indices.push_back(packed);
        positions.push_back({float(v % 17), float(v % 13), float(v % 11)});
        normals.push_back({0, 0, 1});
    }
    std::vector<Vertex> out(vertices);
    for (auto _ : state) {
        TvSkinBlendVertices(vertices, weights.data(), indices.data(), matrices.data(),
                            &out[0].position, positions.data(), &out[0].normal, normals.data(),
                            sizeof(Vertex));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Items are vertices, so the reported rate is vertices skinned per second.
    state.SetItemsProcessed(state.iterations() * vertices);
}
BENCHMARK(BM_SkinBlend4Weights);

} // namespace

BENCHMARK_MAIN();
