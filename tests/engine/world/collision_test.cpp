// Collision: line, sphere, box and atomic queries against a small world
// with trees in its sectors, the tree extension written and read back, and
// malformed trees refused without leaks.
#include <algorithm>
#include <cmath>
#include <functional>

#include "tests/support/world_fixture.h"

namespace {

using tvtest::ReadFrom;
using tvtest::StoredError;
using tvtest::WriteWith;

// Ground at y = slope * x facing up, as a grid of n x n cells (two
// triangles each) over [x0, x1] x [z0, z1].
TvWorldSector* GroundSector(TvWorld* world, float x0, float x1, float z0, float z1, int n,
                            float slope = 0) {
    // The sector needs (n + 1)^2 vertices and 2n^2 triangles; with n = 6 that is 49 and 72. Vertex
    // indices are stored as TvUInt16, so (n + 1)^2 must stay at or below 65536.
    TvWorldSector* s = TvWorldSectorCreate(world, (n + 1) * (n + 1), 2 * n * n);
    if (!s) return nullptr;
    // Vertex (i, j) sits at index i * (n + 1) + j, with i stepping along x and j along z. For x0 =
    // -10, x1 = 0, n = 6 and i = 3, x is -10 + 10 * 3 / 6 = -5.
    for (int i = 0; i <= n; ++i) {
        for (int j = 0; j <= n; ++j) {
            const float x = x0 + (x1 - x0) * float(i) / float(n);
            // Setting y to slope * x puts every vertex on the ground plane. With slope 0 the whole
            // grid lies at y = 0, which is where the line and sphere cases below place their hits.
            s->vertices[i * (n + 1) + j] = {x, slope * x, z0 + (z1 - z0) * float(j) / float(n)};
            s->texCoords[0][i * (n + 1) + j] = {0, 0};
        }
    }
    int t = 0;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            // a is corner (i, j), b is one step along x, c is one step along z, and d is diagonal
            // to a. For n = 6 and cell (0, 0), these are 0, 7, 1 and 8.
            const auto a = TvUInt16(i * (n + 1) + j), b = TvUInt16(a + n + 1), c = TvUInt16(a + 1),
                       d = TvUInt16(b + 1);
            // With this winding, cross(c - a, b - a) = (0, dz * dx, 0) points up. Collect relies
            // on that when it checks normal.y > 0. Cell (i, j) gets triangles 2(i * n + j) and the
            // one after, so triangle 0 starts at vertex 0.
            s->triangles[t++] = {{a, c, b}, 0};
            s->triangles[t++] = {{b, c, d}, 0};
        }
    }
    // TvBBox stores the upper corner first and the lower corner second. Taking max and min of the
    // two end heights keeps the box right for a negative slope as well.
    s->tightBoundingBox = {{x1, std::max(slope * x0, slope * x1), z1},
                           {x0, std::min(slope * x0, slope * x1), z0}};
    return s;
}

constexpr int kCells = 6; // 72 triangles a sector: a tree of 7 splits
// This is 72 triangles per sector. Both sectors use the same count, so a full query reports 144.
constexpr int kSectorTriangles = 2 * kCells * kCells;

// Two sectors split on x at 0 inside a box of +-10: ground over the whole
// left half, and over the right half only where z <= 0 (a hole beyond).
TvWorld* MakeWorld() {
    // The world box, like every TvBBox here, is written upper corner first.
    const TvBBox box{{10, 10, 10}, {-10, -10, -10}};
    TvWorld* world =
        TvWorldCreate(tvFORMATPOSITIONS | tvFORMATTEXCOORDS1 | tvFORMATPLANEEXTENTS, &box);
    if (!world) return nullptr;
    // Every triangle built by GroundSector uses material index 0, and this single list entry is
    // what that index refers to.
    TvMaterial* m = TvMaterialCreate();
    TvMaterialListAppend(&world->matList, m);
    TvMaterialDestroy(m);
    // The left ground spans x in [-10, 0] and z in [-10, 10]. The right ground spans x in [0, 10]
    // but only z in [-10, 0], which leaves z > 0 on the right with no triangles.
    TvWorldSector* left = GroundSector(world, -10, 0, -10, 10, kCells);
    TvWorldSector* right = GroundSector(world, 0, 10, -10, 0, kCells);
    TvPlaneSector* plane = TvPlaneSectorCreate(0, 0, reinterpret_cast<TvSector*>(left),
                                               reinterpret_cast<TvSector*>(right), 0, 0);
    // Trees are built only after the root is set. If any of the three steps fails, the half-built
    // world is destroyed and null is returned, so SetUp fails instead of testing a partial world.
    if (!TvWorldSetRoot(world, reinterpret_cast<TvSector*>(plane)) ||
        !TvWorldSectorBuildCollision(left) || !TvWorldSectorBuildCollision(right)) {
        TvWorldDestroy(world);
        return nullptr;
    }
    return world;
}

TvWorldSector* Side(TvWorld* w, bool right) {
    // This assumes the root is the plane sector made by MakeWorld, or one read back from such a
    // world. The slope world has a bare sector as its root and must not be passed here.
    auto* plane = reinterpret_cast<TvPlaneSector*>(w->rootSector);
    return reinterpret_cast<TvWorldSector*>(right ? plane->rightSubTree : plane->leftSubTree);
}

struct Hits {
    int count = 0;
    // The starting value of 2 lies above every value the tests compare it with: line parameters in
    // [0, 1] and sphere distances over the radius in [-1, 1]. It stays at 2 when nothing is hit.
    float smallest = 2;
    std::vector<float> distances;
    std::vector<TvInt32> indices;
    int stopAfter = 0; // the callback returns null at this hit (0: never)
};

// Collect records each report and checks it against the sector it names. It returns tri to
// continue the query or null to end it.
TvCollisionTriangle* Collect(TvIntersection*, TvWorldSector* sector, TvCollisionTriangle* tri,
                             TvReal distance, void* data) {
    auto* hits = static_cast<Hits*>(data);
    ++hits->count;
    hits->smallest = std::min(hits->smallest, distance);
    hits->distances.push_back(distance);
    hits->indices.push_back(tri->index);
    // The report must agree with the sector it names.
    EXPECT_LT(tri->index, sector->numTriangles);
    const TvTriangle& t = sector->triangles[tri->index];
    // The reported vertex pointer must address the sector's own vertex array, not a copy of it.
    EXPECT_EQ(tri->vertices[0], &sector->vertices[t.vertIndex[0]]);
    // The normal must be of unit length and perpendicular to an edge of the triangle. Together
    // with the y check, this pins it to the upward face normal.
    const TvVec3 edge = TvVec3Sub(*tri->vertices[1], *tri->vertices[0]);
    EXPECT_NEAR(TvVec3Dot(tri->normal, tri->normal), 1, 1e-5);
    EXPECT_NEAR(TvVec3Dot(tri->normal, edge), 0, 1e-5);
    EXPECT_GT(tri->normal.y, 0);
    EXPECT_FLOAT_EQ(tri->point.x, sector->vertices[t.vertIndex[0]].x);
    // Example: with stopAfter = 1, the first call makes count 1 >= 1 and returns null, so exactly
    // one hit is recorded.
    return hits->stopAfter && hits->count >= hits->stopAfter ? nullptr : tri;
}

// A successful query returns the world itself. BadPrimitivesAreRefused shows that a refused one
// returns null instead.
Hits Query(TvWorld* world, TvIntersection is, int stopAfter = 0) {
    Hits hits;
    hits.stopAfter = stopAfter;
    EXPECT_EQ(TvWorldForAllIntersections(world, &is, Collect, &hits), world);
    return hits;
}

// The reported line distance is the fraction of the way from a to b. The "ending on the ground"
// case gets 1 and "starting on the ground" gets 0.
TvIntersection Line(TvVec3 a, TvVec3 b) {
    TvIntersection is{};
    is.type = tvINTERSECTLINE;
    is.t.line = {a, b};
    return is;
}
TvIntersection Sphere(TvVec3 c, float r) {
    TvIntersection is{};
    is.type = tvINTERSECTSPHERE;
    is.t.sphere = {c, r};
    return is;
}
// The arguments are taken lower corner first, but they are stored upper corner first to match the
// TvBBox layout.
TvIntersection Box(TvVec3 inf, TvVec3 sup) {
    TvIntersection is{};
    is.type = tvINTERSECTBOX;
    is.t.box = {sup, inf};
    return is;
}

class CollisionTest : public ::testing::Test {
  protected:
    // The engine is declared before the world, so it exists before SetUp builds the world.
    // TearDown destroys the world while the engine member is still alive.
    tvtest::EngineSession engine{{TvWorldPluginAttach, TvCollisionPluginAttach},
                                 tvtest::WorldOptions()};
    TvWorld* world = nullptr;

    void SetUp() override {
        ASSERT_TRUE(engine.ok());
        world = MakeWorld();
        ASSERT_NE(world, nullptr);
        // The left tree must have more than two splits, so the queries walk real inner nodes
        // rather than a single leaf.
        ASSERT_GT(TvWorldSectorGetCollisionTree(Side(world, false))->numSplits, 2);
    }
    void TearDown() override {
        // The world is null here if SetUp failed or if DropWorldAndClearError already released it.
        if (world) TvWorldDestroy(world);
    }
    // Clearing the stored error restarts the engine, which takes every
    // object with it: only for tests that have let go of the world.
    void DropWorldAndClearError() {
        if (world) TvWorldDestroy(world);
        world = nullptr;
        engine.ClearError();
    }
};

TEST_F(CollisionTest, LineProbes) {
    // Each vertical probe runs from y = 10 to y = -10, so crossing the ground at y = 0 gives t =
    // 10 / 20 = 0.5. The slanted probe from (8, 3) to (-4, -1) reaches y = 0 at t = 3 / 4, at x =
    // -1. The hole's edge sits between the hit at z = 1e-5 and the miss at z = 1e-3. A probe from
    // below reports nothing.
    struct Case {
        const char* what;
        TvVec3 start, end;
        bool hit;
        float t; // smallest parameter when hit
    } cases[] = {
        {"down onto open ground", {-5, 10, 3}, {-5, -10, 3}, true, 0.5f},
        {"down onto the right half", {5, 10, -5}, {5, -10, -5}, true, 0.5f},
        {"down over the hole", {5, 10, 5}, {5, -10, 5}, false, 0},
        {"through a grid vertex", {-5, 10, 0}, {-5, -10, 0}, true, 0.5f},
        {"along a shared edge", {-5, 10, 1.6666666f}, {-5, -10, 1.6666666f}, true, 0.5f},
        {"on the splitting plane", {0, 10, -5}, {0, -10, -5}, true, 0.5f},
        {"on the hole's edge", {5, 10, 0}, {5, -10, 0}, true, 0.5f},
        {"grazing the hole's edge from outside", {5, 10, 1e-5f}, {5, -10, 1e-5f}, true, 0.5f},
        {"just past the hole's edge", {5, 10, 1e-3f}, {5, -10, 1e-3f}, false, 0},
        {"on the world's outer corner", {-10, 10, -10}, {-10, -10, -10}, true, 0.5f},
        {"up from below (back face)", {-5, -10, 3}, {-5, 10, 3}, false, 0},
        {"zero length on the ground", {-5, 0, 3}, {-5, 0, 3}, false, 0},
        {"parallel, in the ground's plane", {-9, 0, 3}, {-1, 0, 3}, false, 0},
        {"parallel, above the ground", {-9, 1, 3}, {9, 1, -3}, false, 0},
        {"stopping short of the ground", {-5, 10, 3}, {-5, 1e-3f, 3}, false, 0},
        {"ending on the ground", {-5, 10, 3}, {-5, 0, 3}, true, 1},
        {"starting on the ground", {-5, 0, 3}, {-5, -10, 3}, true, 0},
        {"slanted across the splitting plane", {8, 3, -5}, {-4, -1, -5}, true, 0.75f},
        {"slanted from the left into the hole side", {-4, 1, 5}, {4, -1, 5}, true, 0.5f},
    };
    for (const Case& c : cases) {
        const Hits hits = Query(world, Line(c.start, c.end));
        EXPECT_EQ(hits.count > 0, c.hit) << c.what;
        // If an expected hit is missing, the line above already fails. Skipping the comparison
        // here avoids also comparing the untouched starting value of 2.
        if (c.hit && hits.count) {
            EXPECT_NEAR(hits.smallest, c.t, 1e-5) << c.what;
        }
        // Every reported parameter must stay within the segment, allowing 1e-5 for rounding.
        for (float t : hits.distances) {
            EXPECT_GE(t, -1e-5f) << c.what;
            EXPECT_LE(t, 1 + 1e-5f) << c.what;
        }
    }
}

TEST_F(CollisionTest, LineHitsEachTriangleOnceAwayFromEdges) {
    // A probe through the inside of one cell reports exactly that triangle.
    const Hits hits = Query(world, Line({-9.5f, 5, -9.9f}, {-9.5f, -5, -9.9f}));
    ASSERT_EQ(hits.count, 1);
    // The probe at x = -9.5, z = -9.9 lies in cell (0, 0). Relative to that cell it is 0.5 / 1.667
    // = 0.3 along x and 0.1 / 3.333 = 0.03 along z. The sum 0.33 is at most 1, so it falls in the
    // cell's first triangle, whose first vertex is 0.
    const TvTriangle& t = Side(world, false)->triangles[hits.indices[0]];
    EXPECT_EQ(t.vertIndex[0], 0); // the first cell's first triangle
}

TEST_F(CollisionTest, SphereQueries) {
    // The distance is the centre's height above the ground divided by the radius: 0.5 / 1 = 0.5,
    // and it is negative below the ground. For the corners, (-10.5, -10.5) is 0.5 * sqrt(2), about
    // 0.71, from (-10, -10), which exceeds 0.6 even though each axis gap is 0.5. (-10.3, -10.3) is
    // about 0.42 away, so it hits.
    struct Case {
        const char* what;
        TvVec3 centre;
        float radius;
        bool hit;
        float distance; // every reported distance (over the radius)
    } cases[] = {
        {"centre on the plane", {-5, 0, 3}, 0.5f, true, 0},
        {"half a radius above", {-5, 0.5f, 3}, 1, true, 0.5f},
        {"half a radius below", {-5, -0.5f, 3}, 1, true, -0.5f},
        {"touching from above", {-5, 1, 3}, 1, true, 1},
        {"just clear above", {-5, 1.01f, 3}, 1, false, 0},
        {"over the hole", {5, 0, 5}, 1, false, 0},
        {"overlapping the hole's edge", {5, 0, 0.5f}, 1, true, 0},
        {"beside the outer edge", {-10.5f, 0, 3}, 0.4f, false, 0},
        {"reaching past the outer edge", {-10.5f, 0, 3}, 0.6f, true, 0},
        {"beyond a corner, inside the box", {-10.5f, 0, -10.5f}, 0.6f, false, 0},
        {"reaching a corner", {-10.3f, 0, -10.3f}, 0.6f, true, 0},
    };
    for (const Case& c : cases) {
        const Hits hits = Query(world, Sphere(c.centre, c.radius));
        EXPECT_EQ(hits.count > 0, c.hit) << c.what;
        for (float d : hits.distances)
            EXPECT_NEAR(d, c.distance, 1e-5) << c.what;
    }
}

// Box reports always carry distance 0. A box has to cross y = 0 over some triangle: one that ends
// at x = -10.1 stays 0.1 short of the world's edge.
TEST_F(CollisionTest, BoxQueries) {
    struct Case {
        const char* what;
        TvVec3 inf, sup;
        bool hit;
    } cases[] = {
        {"cut by a grid edge", {-5.2f, -0.5f, 2.2f}, {-4.8f, 0.5f, 2.4f}, true},
        {"inside one triangle, no edge near", {-9.6f, -0.5f, -9.8f}, {-9.4f, 0.5f, -9.6f}, true},
        {"around a grid vertex", {-5.1f, -0.1f, -0.1f}, {-4.9f, 0.1f, 0.1f}, true},
        {"above the ground", {-6, 0.1f, 2}, {-4, 1, 4}, false},
        {"below the ground", {-6, -1, 2}, {-4, -0.1f, 4}, false},
        {"over the hole", {4, -1, 1}, {6, 1, 3}, false},
        {"straddling the hole's edge", {4, -1, -0.5f}, {6, 1, 0.5f}, true},
        {"beside the outer edge", {-11, -1, 0}, {-10.1f, 1, 1}, false},
        {"thin, across the ground", {-7, -0.01f, -7}, {-6.9f, 0.01f, 7}, true},
    };
    for (const Case& c : cases) {
        const Hits hits = Query(world, Box(c.inf, c.sup));
        EXPECT_EQ(hits.count > 0, c.hit) << c.what;
        for (float d : hits.distances)
            EXPECT_EQ(d, 0) << c.what;
    }
}

TEST_F(CollisionTest, EnclosingPrimitivesReportEveryTriangleOnce) {
    for (const TvIntersection& is : {Box({-20, -20, -20}, {20, 20, 20}), Sphere({0, 0, 0}, 30)}) {
        Hits hits = Query(world, is);
        // The query type is printed so a failure shows which primitive went wrong.
        EXPECT_EQ(hits.count, 2 * kSectorTriangles) << is.type;
        std::sort(hits.indices.begin(), hits.indices.end());
        // Collect already checks that every index is below 72. So 72 distinct values mean each
        // index 0 to 71 appears, and the total of 144 matches two sectors' worth of triangles.
        EXPECT_EQ(std::unique(hits.indices.begin(), hits.indices.end()) - hits.indices.begin(),
                  kSectorTriangles)
            << "each sector's indices once";
    }
}

// On a slope the query boxes overlap the tree's box without touching the
// ground, so only the per-triangle tests can tell.
TEST_F(CollisionTest, QueriesOnASlopeTestEachTriangle) {
    // The ground here is y = x over [0, 10] squared, in a single sector with no plane sector above
    // it.
    const TvBBox box{{10, 10, 10}, {0, 0, 0}};
    TvWorld* slope = TvWorldCreate(tvFORMATPOSITIONS | tvFORMATTEXCOORDS1, &box);
    ASSERT_NE(slope, nullptr);
    TvWorldSector* s = GroundSector(slope, 0, 10, 0, 10, kCells, 1);
    ASSERT_TRUE(TvWorldSetRoot(slope, reinterpret_cast<TvSector*>(s)));
    ASSERT_TRUE(TvWorldSectorBuildCollision(s));
    const float root2 = std::sqrt(2.0f);
    struct Case {
        const char* what;
        TvIntersection is;
        bool hit;
        float distance;
    } cases[] = {
        {"line down onto the slope", Line({3.1f, 10, 5.1f}, {3.1f, -10, 5.1f}), true,
         (10 - 3.1f) / 20},
        {"box above the slope", Box({1, 5, 1}, {2, 6, 2}), false, 0},
        {"box below the slope", Box({5, 1, 1}, {6, 2, 2}), false, 0},
        {"box across the slope", Box({4, 4.5f, 4}, {5, 5.5f, 5}), true, 0},
        {"sphere above the slope", Sphere({2, 6, 5}, 1), false, 0},
        {"sphere resting on the slope", Sphere({4, 6, 5}, root2), true, 1},
        {"sphere sunk into the slope", Sphere({5, 6, 5}, root2), true, 0.5f},
    };
    for (const Case& c : cases) {
        const Hits hits = Query(slope, c.is);
        EXPECT_EQ(hits.count > 0, c.hit) << c.what;
        if (c.hit && hits.count) {
            EXPECT_NEAR(hits.smallest, c.distance, 1e-4) << c.what;
        }
    }
    TvWorldDestroy(slope);
}

TEST_F(CollisionTest, ANullCallbackResultEndsTheQuery) {
    // Unstopped, the box reports all 144 triangles, and the line through the grid vertex (-5, 0)
    // reports several triangles that share that vertex. A count of 1 shows the query ended at the
    // first null.
    EXPECT_EQ(Query(world, Box({-20, -20, -20}, {20, 20, 20}), 1).count, 1);
    EXPECT_EQ(Query(world, Line({-5, 10, 0}, {-5, -10, 0}), 1).count, 1);
}

TEST_F(CollisionTest, AnAtomicQueriesWithItsWorldBoundingSphere) {
    TvAtomic* atomic = TvAtomicCreate();
    TvFrame* frame = TvFrameCreate();
    ASSERT_TRUE(atomic && frame);
    TvAtomicSetFrame(atomic, frame);
    // The sphere is in the atomic's local space. Translating the frame to (-5, 0, 3) puts its
    // centre at (-5, 0.5, 3), so the distance is 0.5 / 1 = 0.5.
    atomic->boundingSphere = {{0, 0.5f, 0}, 1};
    TvIntersection is{};
    is.type = tvINTERSECTATOMIC;
    is.t.object = atomic;
    const TvVec3 overGround{-5, 0, 3}, overHole{5, 0, 5};
    TvFrameTranslate(frame, &overGround, tvMATRIXOP_REPLACE);
    Hits hits = Query(world, is);
    EXPECT_GT(hits.count, 0);
    for (float d : hits.distances)
        EXPECT_NEAR(d, 0.5f, 1e-5);
    // tvMATRIXOP_REPLACE sets the position rather than adding to the previous one. The centre
    // lands at (5, 0.5, 5), over the hole, where the nearest ground edge (z = 0) is 5 away, beyond
    // the radius of 1.
    TvFrameTranslate(frame, &overHole, tvMATRIXOP_REPLACE);
    EXPECT_EQ(Query(world, is).count, 0);
    TvAtomicDestroy(atomic);
    TvFrameDestroy(frame);
}

TEST_F(CollisionTest, BadPrimitivesAreRefused) {
    Hits hits;
    TvIntersection unknown{};
    // Type 2 is refused, and the stored error shows it as a bad value. Only the first refusal's
    // error code is checked.
    unknown.type = 2;
    EXPECT_EQ(TvWorldForAllIntersections(world, &unknown, Collect, &hits), nullptr);
    EXPECT_EQ(StoredError().code, tvERRBADVALUE);
    TvIntersection negative = Sphere({0, 0, 0}, -1);
    EXPECT_EQ(TvWorldForAllIntersections(world, &negative, Collect, &hits), nullptr);
    TvIntersection noAtomic{};
    noAtomic.type = tvINTERSECTATOMIC;
    EXPECT_EQ(TvWorldForAllIntersections(world, &noAtomic, Collect, &hits), nullptr);
    // None of the three refused queries ever reached the callback.
    EXPECT_EQ(hits.count, 0);
}

TEST_F(CollisionTest, SectorsWithoutTreesAreSkipped) {
    TvWorldSectorSetCollisionTree(Side(world, false), nullptr);
    // Without its tree, the left sector reports nothing, while the right sector, which still has a
    // tree, reports its one triangle.
    EXPECT_EQ(Query(world, Line({-5.4f, 10, 3.1f}, {-5.4f, -10, 3.1f})).count, 0);
    EXPECT_EQ(Query(world, Line({5.4f, 10, -5.6f}, {5.4f, -10, -5.6f})).count, 1);
}

// ---- Stream ------------------------------------------------------------------------------

TvWorld* ReadWorld(TvStream* s) {
    // The read is attempted only once a world chunk header has been found. Otherwise the result is
    // null.
    return TvStreamFindChunk(s, tvCHUNKWORLD, nullptr, nullptr) ? TvWorldStreamRead(s) : nullptr;
}
std::vector<TvUInt8> Write(const TvWorld* w) {
    return WriteWith([&](TvStream* s) { return TvWorldStreamWrite(w, s) != nullptr; });
}

// Offset of the body of the first collision extension in a written world.
size_t CollisionBody(const std::vector<TvUInt8>& bytes) {
    // The scan tries every byte offset. i + 16 <= size keeps the second 4-byte read, at i + 12,
    // within the buffer. memcpy allows unaligned reads in host byte order. A match always returns
    // at least 12, so 0 can safely mean "not found".
    for (size_t i = 0; i + 16 <= bytes.size(); ++i) {
        TvUInt32 type, word;
        std::memcpy(&type, &bytes[i], 4);
        std::memcpy(&word, &bytes[i + 12], 4);
        if (type == tvID_COLLISION && word == 0x37002) return i + 12;
    }
    return 0;
}

TEST_F(CollisionTest, TreesGoThroughTheWorldChunkAndBack) {
    const std::vector<TvUInt8> bytes = Write(world);
    const TvCollisionTree* tree = TvWorldSectorGetCollisionTree(Side(world, false));
    const size_t body = CollisionBody(bytes);
    ASSERT_NE(body, 0u);
    TvUInt32 length;
    std::memcpy(&length, &bytes[body - 8], 4);
    // The chunk length sits 8 bytes before the body. With 7 splits and 72 triangles it would be 64
    // + 112 + 144 = 320.
    EXPECT_EQ(length, 64u + 16u * tree->numSplits + 2u * tree->numTriangles);

    TvWorld* back = ReadFrom(bytes, ReadWorld);
    ASSERT_NE(back, nullptr);
    // Writing the world that was read back must give the same bytes, so the tree extension reads
    // and writes without loss.
    EXPECT_EQ(Write(back), bytes);
    const TvCollisionTree* read = TvWorldSectorGetCollisionTree(Side(back, false));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->numSplits, tree->numSplits);
    // Each split takes 16 bytes, matching the 16u factor in the length check.
    EXPECT_EQ(0, std::memcmp(read->splits, tree->splits, 16u * tree->numSplits));
    EXPECT_EQ(Query(back, Line({-5.4f, 10, 3.1f}, {-5.4f, -10, 3.1f})).count, 1);
    EXPECT_EQ(Query(back, Sphere({0, 0, 0}, 30)).count, 2 * kSectorTriangles);
    TvWorldDestroy(back);
}

TEST_F(CollisionTest, TreesWithoutAMapAndWithoutSplitsRead) {
    // One leaf over the sector's triangles in their own order.
    TvWorldSector* left = Side(world, false);
    TvCollisionTree* flat = TvCollisionTreeCreate(left->numTriangles, 0, 0);
    ASSERT_NE(flat, nullptr);
    // The tree created here has no box of its own filled in, so it takes the built tree's box to
    // cover the same ground.
    flat->box = TvWorldSectorGetCollisionTree(left)->box;
    ASSERT_EQ(TvWorldSectorSetCollisionTree(left, flat), left);
    TvWorld* back = ReadFrom(Write(world), ReadWorld);
    ASSERT_NE(back, nullptr);
    const TvCollisionTree* read = TvWorldSectorGetCollisionTree(Side(back, false));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->triangleMap, nullptr);
    EXPECT_EQ(Query(back, Line({-5.4f, 10, 3.1f}, {-5.4f, -10, 3.1f})).count, 1);
    // Even as a single leaf with no map, the tree still lets every triangle of both sectors be
    // found.
    EXPECT_EQ(Query(back, Box({-20, -20, -20}, {20, 20, 20})).count, 2 * kSectorTriangles);
    TvWorldDestroy(back);
}

TEST_F(CollisionTest, GeometryTreesGoThroughTheGeometryChunk) {
    TvGeometry* g = TvGeometryCreate(3, 1, tvFORMATPOSITIONS);
    ASSERT_NE(g, nullptr);
    // The triangle and vertex arrays are written between lock and unlock.
    TvGeometryLock(g, tvGEOMETRYLOCKALL);
    g->morphTargets[0].verts[0] = {0, 0, 0};
    g->morphTargets[0].verts[1] = {0, 0, 1};
    g->morphTargets[0].verts[2] = {1, 0, 0};
    g->triangles[0] = {{0, 1, 2}, 0xffff};
    TvGeometryUnlock(g);
    // The built tree is passed straight in. On success the setter returns the geometry itself.
    ASSERT_EQ(TvGeometrySetCollisionTree(
                  g, TvCollisionTreeBuild(g->morphTargets[0].verts, 3, g->triangles, 1)),
              g);
    const auto bytes =
        WriteWith([&](TvStream* s) { return TvGeometryStreamWrite(g, s) != nullptr; });
    TvGeometry* back = ReadFrom(bytes, [](TvStream* s) {
        return TvStreamFindChunk(s, tvCHUNKGEOMETRY, nullptr, nullptr) ? TvGeometryStreamRead(s)
                                                                       : nullptr;
    });
    ASSERT_NE(back, nullptr);
    ASSERT_NE(TvGeometryGetCollisionTree(back), nullptr);
    // With only one triangle, the map's single entry must be 0.
    EXPECT_EQ(TvGeometryGetCollisionTree(back)->triangleMap[0], 0);
    TvGeometryDestroy(back);
    TvGeometryDestroy(g);
}

// Each change to the left sector's tree in the written file must make the
// whole world read fail with the collision module's error, and leak nothing.
TEST_F(CollisionTest, MalformedTreesAreRefused) {
    const std::vector<TvUInt8> good = Write(world);
    const size_t body = CollisionBody(good);
    ASSERT_NE(body, 0u);
    const TvCollisionTree* tree = TvWorldSectorGetCollisionTree(Side(world, false));
    // These offsets locate, within the left sector's extension, the fields that the cases below
    // overwrite. map follows the splits at 16 bytes each.
    const size_t head = body + 28, splits = head + 36, map = splits + 16u * tree->numSplits;
    // The cases rely on this shape: the root's first child is a split, so splits + 2 holds a split
    // index, and the last split has a leaf on its left.
    ASSERT_EQ(tree->splits[0].leftNode.kind, tvCOLLSPLITCHILD);
    ASSERT_NE(tree->splits[tree->numSplits - 1].leftNode.kind, tvCOLLSPLITCHILD);
    const size_t lastLeaf = splits + 16u * (tree->numSplits - 1u);
    // The counts are copied now because the tree goes away with the world on the next line.
    const TvUInt16 numSplits = tree->numSplits, numTriangles = tree->numTriangles;
    DropWorldAndClearError();
    auto put8 = [](std::vector<TvUInt8>& b, size_t at, TvUInt8 v) { b[at] = v; };
    auto put16 = [](std::vector<TvUInt8>& b, size_t at, TvUInt16 v) { std::memcpy(&b[at], &v, 2); };
    auto put32 = [](std::vector<TvUInt8>& b, size_t at, TvUInt32 v) { std::memcpy(&b[at], &v, 4); };
    struct Case {
        const char* what;
        std::function<void(std::vector<TvUInt8>&)> change;
        TvUInt32 code;
    } cases[] = {
        {"axis 12", [&](auto& b) { put8(b, splits, 12); }, tvERRCOLLISIONDATA},
        {"child pointing back to the root", [&](auto& b) { put16(b, splits + 2, 0); },
         tvERRCOLLISIONDATA},
        {"child past the splits", [&](auto& b) { put16(b, splits + 2, numSplits); },
         tvERRCOLLISIONDATA},
        {"two parents, one split unreached",
         [&](auto& b) { put16(b, splits + 10, b[splits + 2] | (b[splits + 3] << 8)); },
         tvERRCOLLISIONDATA},
        {"leaf past the map", [&](auto& b) { put16(b, lastLeaf + 2, TvUInt16(numTriangles - 1)); },
         tvERRCOLLISIONDATA},
        {"map entry past the sector's triangles",
         [&](auto& b) { put16(b, map + 4, kSectorTriangles); }, tvERRCOLLISIONDATA},
        {"negative triangle count", [&](auto& b) { put32(b, head + 28, 0xffffffffu); },
         tvERRCOLLISIONDATA},
        {"more triangles than the sector without a map",
         [&](auto& b) {
             put32(b, head, 0);
             put32(b, head + 28, kSectorTriangles + 1);
             put32(b, head + 32, 0);
         },
         tvERRCOLLISIONDATA},
        {"splits past the chunk", [&](auto& b) { put32(b, head + 32, 0xffff); },
         tvERRCOLLISIONDATA},
        {"older layout", [&](auto& b) { put32(b, body, 0x36000); }, tvERRCOLLISIONDATA},
        {"inner chunk not plain data", [&](auto& b) { put32(b, body + 16, 2); },
         tvERRCOLLISIONDATA},
        {"collision chunk longer than the extension",
         [&](auto& b) { put32(b, body + 8, 0x7fffffff); }, tvERRCOLLISIONDATA},
    };
    for (const Case& c : cases) {
        std::vector<TvUInt8> bad = good;
        c.change(bad);
        // Clearing before each read ensures the stored error checked below comes from this read
        // alone.
        DropWorldAndClearError();
        EXPECT_EQ(ReadFrom(bad, ReadWorld), nullptr) << c.what;
        const TvError e = StoredError();
        EXPECT_EQ(e.moduleId, tvID_COLLISION) << c.what;
        EXPECT_EQ(e.code, c.code) << c.what;
    }
    // Cut short anywhere inside the extension: a clean failure every time.
    TvUInt32 length;
    std::memcpy(&length, &good[body - 8], 4);
    // The cuts start at the extension's own header, 12 bytes before the body, and run to the
    // body's end, trying every third offset. With a length of 320, that is about 111 truncated
    // files.
    for (size_t cut = body - 12; cut < body + length; cut += 3) {
        std::vector<TvUInt8> shortFile(good.begin(), good.begin() + long(cut));
        EXPECT_EQ(ReadFrom(shortFile, ReadWorld), nullptr) << cut;
    }
}

TEST_F(CollisionTest, BuiltAndSetTreesAreChecked) {
    TvWorldSector* left = Side(world, false);
    TvCollisionTree* tree = TvCollisionTreeCreate(4, 1, 1);
    ASSERT_NE(tree, nullptr);
    tree->splits[0].leftNode = {0, 2, 0, 0};
    tree->splits[0].rightNode = {0, 2, 2, 0};
    for (TvUInt16 i = 0; i < 4; ++i)
        tree->triangleMap[i] = i;
    EXPECT_TRUE(TvCollisionTreeIsValid(tree, 4));
    EXPECT_FALSE(TvCollisionTreeIsValid(tree, 3)) << "map entry 3 names no triangle";
    tree->splits[0].rightNode = {0, tvCOLLSPLITCHILD, 0, 0};
    EXPECT_FALSE(TvCollisionTreeIsValid(tree, 4)) << "the root as its own child";
    EXPECT_EQ(TvWorldSectorSetCollisionTree(left, tree), nullptr);
    EXPECT_NE(TvWorldSectorGetCollisionTree(left), tree) << "a refused tree stays the caller's";
    TvCollisionTreeDestroy(tree);
}

// Every allocation of a world read with trees is failed in turn; nothing
// leaks and running out of memory is what gets reported.
TEST(CollisionAllocationTest, EveryFailedAllocationUnwindsTheRead) {
    // Allocation counters are reset before the engine starts, so the session's own allocations are
    // counted through the test functions.
    tvtest::TestMemory::Reset();
    tvtest::EngineSession engine{{TvWorldPluginAttach, TvCollisionPluginAttach},
                                 tvtest::WorldOptions(&tvtest::TestMemory::funcs)};
    ASSERT_TRUE(engine.ok());
    TvWorld* world = MakeWorld();
    ASSERT_NE(world, nullptr);
    const std::vector<TvUInt8> file = Write(world);
    TvWorldDestroy(world);
    // A first full read is made and its world destroyed. Then every later read runs against the
    // same engine state.
    TvWorldDestroy(ReadFrom(file, ReadWorld));
    long failures = 0;
    bool treeFailureSeen = false;
    for (long n = 1; n < 400; ++n) {
        // A restart clears the stored error; a read after it lets the
        // free lists settle before counting.
        engine.ClearError();
        TvWorldDestroy(ReadFrom(file, ReadWorld));
        // Live allocations are counted before the failing read. An unwound read must return to
        // exactly this number.
        const long live = tvtest::TestMemory::live;
        tvtest::TestMemory::FailAt(n);
        TvWorld* read = ReadFrom(file, ReadWorld);
        tvtest::TestMemory::FailAt(0);
        // A read that succeeds means n is past the number of allocations the read makes, so no
        // allocation is left to fail.
        if (read) {
            TvWorldDestroy(read);
            break;
        }
        ++failures;
        const TvError e = StoredError();
        treeFailureSeen |= e.code == tvERROUTOFMEMORY;
        EXPECT_EQ(tvtest::TestMemory::live, live) << "allocation " << n;
    }
    // More than three failures show the read makes several allocations. At least one of them must
    // be reported as running out of memory.
    EXPECT_GT(failures, 3);
    EXPECT_TRUE(treeFailureSeen);
}

} // namespace
