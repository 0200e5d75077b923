// Collision figures: vertical line probes (the game's ground test) and
// sphere queries against a world of about 10 000 triangles of uneven
// ground in two sectors, each with a built tree.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include "engine/world/world.h"
#include "tools/headless/headless_engine.h"

namespace {

constexpr int kCells = 50; // per sector side: 2 x 2 x 50 x 50 = 10 000 triangles
constexpr float kHalf = 100;

float Height(float x, float z) {
    return 2 * std::sin(x * 0.1f) * std::cos(z * 0.13f);
}

// Builds one sector with 51 x 51 vertices spanning x0..x1 and the full z range, and two triangles
// per cell. It tracks the lowest and highest heights for the sector's box.
TvWorldSector* Ground(TvWorld* world, float x0, float x1) {
    const int side = kCells + 1;
    TvWorldSector* s = TvWorldSectorCreate(world, side * side, 2 * kCells * kCells);
    float low = 1e9f, high = -1e9f;
    for (int i = 0; i < side; ++i) {
        for (int j = 0; j < side; ++j) {
            const float x = x0 + (x1 - x0) * float(i) / kCells;
            const float z = -kHalf + 2 * kHalf * float(j) / kCells;
            const float y = Height(x, z);
            low = std::fmin(low, y);
            high = std::fmax(high, y);
            // The vertex index is i * side + j, with i stepping along x and j along z.
            s->vertices[i * side + j] = {x, y, z};
        }
    }
    int t = 0;
    for (int i = 0; i < kCells; ++i) {
        for (int j = 0; j < kCells; ++j) {
            // a is the cell's corner, b the next vertex in x, c the next in z and d the diagonal.
            // 2 601 vertices fit the 16-bit indices.
            const auto a = TvUInt16(i * side + j), b = TvUInt16(a + side), c = TvUInt16(a + 1),
                       d = TvUInt16(b + 1);
            s->triangles[t++] = {{a, c, b}, 0};
            s->triangles[t++] = {{b, c, d}, 0};
        }
    }
    // The box is given as maximum corner first, then minimum, in the same order as the world box
    // in Scene.
    s->tightBoundingBox = {{x1, high, kHalf}, {x0, low, -kHalf}};
    return s;
}

// Keeps the smallest d seen in the float that data points to. BM_GroundProbe starts that float at
// 2 and counts a hit when it ends at 1 or less.
TvCollisionTriangle* Nearest(TvIntersection*, TvWorldSector*, TvCollisionTriangle* t, TvReal d,
                             void* data) {
    float* nearest = static_cast<float*>(data);
    if (d < *nearest) *nearest = d;
    return t;
}

struct Scene {
    tvtools::HeadlessEngine engine{TvWorldPluginAttach, TvCollisionPluginAttach};
    TvWorld* world = nullptr;
    Scene() {
        // The world spans ±100 in x and z and ±10 in y, which covers ground heights of at most ±2.
        const TvBBox box{{kHalf, 10, kHalf}, {-kHalf, -10, -kHalf}};
        world = TvWorldCreate(tvFORMATPOSITIONS, &box);
        TvMaterial* m = TvMaterialCreate();
        TvMaterialListAppend(&world->matList, m);
        TvMaterialDestroy(m);
        TvWorldSector* left = Ground(world, -kHalf, 0);
        TvWorldSector* right = Ground(world, 0, kHalf);
        // The root is a plane sector whose two children are the left and right halves.
        TvWorldSetRoot(world, reinterpret_cast<TvSector*>(
                                  TvPlaneSectorCreate(0, 0, reinterpret_cast<TvSector*>(left),
                                                      reinterpret_cast<TvSector*>(right), 0, 0)));
        TvWorldSectorBuildCollision(left);
        TvWorldSectorBuildCollision(right);
    }
    ~Scene() { TvWorldDestroy(world); }
};

// Positions on a fixed walk over the ground.
TvVec3 Probe(int i) {
    // Taking fmod over 199 keeps each coordinate in [-99.5, 99.5), inside the ground. i = 1 gives
    // x = -61.8 and z = -46.2.
    return {std::fmod(i * 37.7f, 2 * kHalf - 1) - kHalf + 0.5f, 0,
            std::fmod(i * 53.3f, 2 * kHalf - 1) - kHalf + 0.5f};
}

void BM_GroundProbe(benchmark::State& state) {
    Scene scene;
    int i = 0, hits = 0;
    for (auto _ : state) {
        const TvVec3 p = Probe(i++);
        TvIntersection is{};
        is.type = tvINTERSECTLINE;
        // The segment runs from y = 10 to -10 and so crosses the ground's ±2 heights at every
        // probe position.
        is.t.line = {{p.x, 10, p.z}, {p.x, -10, p.z}};
        float nearest = 2;
        TvWorldForAllIntersections(scene.world, &is, Nearest, &nearest);
        hits += nearest <= 1;
        benchmark::DoNotOptimize(nearest);
    }
    state.SetItemsProcessed(state.iterations());
    // The share of probes that reported an intersection within the line.
    state.counters["hit_ratio"] = double(hits) / double(state.iterations());
}
BENCHMARK(BM_GroundProbe);

void BM_SphereQuery(benchmark::State& state) {
    Scene scene;
    int i = 0;
    for (auto _ : state) {
        const TvVec3 p = Probe(i++);
        TvIntersection is{};
        is.type = tvINTERSECTSPHERE;
        // The sphere sits on the ground surface at the probe, so it always touches it. Its radius
        // is the argument, 1 or 8, and 8 reaches many more triangles.
        is.t.sphere = {{p.x, Height(p.x, p.z), p.z}, float(state.range(0))};
        float nearest = 2;
        TvWorldForAllIntersections(scene.world, &is, Nearest, &nearest);
        benchmark::DoNotOptimize(nearest);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SphereQuery)->Arg(1)->Arg(8);

} // namespace

BENCHMARK_MAIN();
