// World-layer figures: reading a clump of about 50 000 triangles from memory,
// with its stored mesh header and with the meshes built at load.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "engine/world/world.h"
#include "tools/headless/headless_engine.h"

namespace {

// A grid of n × n quads (2n² triangles) on four materials, with normals and
// one texture set, in a one-atomic clump.
std::vector<TvUInt8> GridClump(int n, bool storeMeshes, TvUInt32 extraFlags) {
    // For n = 158 that is 159² = 25 281 vertices, within 16-bit indices, and 2 x 158² = 49 928
    // triangles.
    const int side = n + 1;
    TvGeometry* g =
        TvGeometryCreate(side * side, 2 * n * n,
                         tvFORMATPOSITIONS | tvFORMATNORMALS | tvFORMATTEXCOORDS1 | extraFlags);
    TvMorphTarget* t = g->morphTargets;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const int i = y * side + x;
            t->verts[i] = {float(x), 0, float(y)};
            t->normals[i] = {0, 1, 0};
            // Texture coordinates run from 0 to 1 across the grid.
            g->texCoords[0][i] = {float(x) / float(n), float(y) / float(n)};
        }
    }
    // The sphere is centred on the grid. Its radius n exceeds the half-diagonal of about 0.71 n,
    // so it covers every vertex.
    t->boundingSphere = {{n * 0.5f, 0, n * 0.5f}, float(n)};
    TvMaterial* materials[4];
    for (TvMaterial*& m : materials)
        m = TvMaterialCreate();
    int k = 0;
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            const TvUInt16 a = TvUInt16(y * side + x), b = TvUInt16(a + 1), c = TvUInt16(a + side),
                           d = TvUInt16(c + 1);
            g->triangles[k] = {{a, c, b}, 0};
            // Materials change every 8 cells in x and in y and cycle through four. The cell at x =
            // 9, y = 17 gets (1 + 2) % 4 = 3.
            TvGeometrySetTriangleMaterial(g, k++, materials[(x / 8 + y / 8) % 4]);
            g->triangles[k] = {{b, c, d}, 0};
            TvGeometrySetTriangleMaterial(g, k++, materials[(x / 8 + y / 8) % 4]);
        }
    }
    for (TvMaterial* m : materials)
        TvMaterialDestroy(m);
    // Only when storeMeshes is set is the geometry unlocked before writing. This makes the
    // difference between the stored-mesh read and the built-at-load reads.
    if (storeMeshes) TvGeometryUnlock(g);
    TvClump* clump = TvClumpCreate();
    TvFrame* frame = TvFrameCreate();
    TvClumpSetFrame(clump, frame);
    TvAtomic* atomic = TvAtomicCreate();
    TvAtomicSetFrame(atomic, frame);
    TvAtomicSetGeometry(atomic, g, 0);
    TvClumpAddAtomic(clump, atomic);
    TvGeometryDestroy(g);
    TvStream* out = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSWRITE, nullptr);
    TvClumpStreamWrite(clump, out);
    TvMemoryStream result{};
    TvStreamClose(out, &result);
    // The stream's buffer is copied into a vector and then released with TvFree, so the returned
    // bytes own their storage.
    std::vector<TvUInt8> bytes(static_cast<TvUInt8*>(result.buffer),
                               static_cast<TvUInt8*>(result.buffer) + result.length);
    TvFree(result.buffer);
    TvClumpDestroy(clump);
    return bytes;
}

void ReadClump(benchmark::State& state, bool storeMeshes, TvUInt32 extraFlags = 0) {
    tvtools::HeadlessEngine engine{TvWorldPluginAttach};
    // The file is built once, outside the timed loop, so the iterations time only the reading and
    // destroying.
    std::vector<TvUInt8> file = GridClump(158, storeMeshes, extraFlags); // 49 928 triangles
    for (auto _ : state) {
        // Each iteration opens a fresh read stream over the same bytes, starting at the beginning.
        TvMemoryStream source{file.data(), TvUInt32(file.size())};
        TvStream* in = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSREAD, &source);
        // The clump is read only if a clump chunk is found; otherwise the result is null.
        TvClump* clump =
            TvStreamFindChunk(in, tvCHUNKCLUMP, nullptr, nullptr) ? TvClumpStreamRead(in) : nullptr;
        TvStreamClose(in, nullptr);
        // A failed read marks the run as an error and stops the loop.
        if (!clump) {
            state.SkipWithError("clump read failed");
            break;
        }
        TvClumpDestroy(clump);
    }
    // Iterations times the file size, so the report shows read throughput in bytes per second.
    state.SetBytesProcessed(TvInt64(state.iterations()) * TvInt64(file.size()));
    state.counters["file_bytes"] = double(file.size());
}

void BM_ClumpRead50kStoredMeshes(benchmark::State& state) {
    ReadClump(state, true);
}
void BM_ClumpRead50kBuiltMeshes(benchmark::State& state) {
    ReadClump(state, false);
}
void BM_ClumpRead50kBuiltStrips(benchmark::State& state) {
    // The same built-meshes read, with the strips format flag added to the geometry.
    ReadClump(state, false, tvFORMATSTRIPS);
}
BENCHMARK(BM_ClumpRead50kStoredMeshes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClumpRead50kBuiltMeshes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClumpRead50kBuiltStrips)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
