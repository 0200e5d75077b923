// Geometry, materials, atomics, clumps and lights: building, sharing,
// spheres, rendering order, and their chunks read, written and refused.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "shell/filesystem.h"
#include "tests/support/world_fixture.h"

namespace {

using tvtest::Bytes;
using tvtest::Cat;
using tvtest::Chunk;
using tvtest::ReadFrom;
using tvtest::StoredError;
using tvtest::WriteWith;

// Each test gets a fresh engine session with the world plugin attached; SetUp fails the test
// before its body if the session did not start.
class ClumpTest : public ::testing::Test {
  protected:
    tvtest::EngineSession engine{{TvWorldPluginAttach}, tvtest::WorldOptions()};

    void SetUp() override { ASSERT_TRUE(engine.ok()); }

    // Four vertices, two triangles on two materials, normals, prelight, one
    // texture set and two morph targets.
    TvGeometry* MakeGeometry() {
        // Two morph targets after AddMorphTargets(g, 1): target t has its sphere centred at (0, t,
        // 0) with radius 2 + t and vertex i at (i, t, 0.5), so target 1 vertex 3 has x = 3 and
        // prelight 2 has red 20, as the round-trip test reads back.
        TvGeometry* g = TvGeometryCreate(
            4, 2, tvFORMATPOSITIONS | tvFORMATNORMALS | tvFORMATPRELIT | tvFORMATTEXCOORDS1);
        TvGeometryAddMorphTargets(g, 1);
        for (int t = 0; t < 2; ++t) {
            TvMorphTarget* m = g->morphTargets + t;
            m->boundingSphere = {{0, float(t), 0}, 2.0f + float(t)};
            for (int i = 0; i < 4; ++i) {
                m->verts[i] = {float(i), float(t), 0.5f};
                m->normals[i] = {0, 0, 1};
            }
        }
        for (int i = 0; i < 4; ++i) {
            g->preLitLum[i] = {TvUInt8(10 * i), 20, 30, 255};
            g->texCoords[0][i] = {0.25f * float(i), 1.0f};
        }
        g->triangles[0] = {{0, 1, 2}, 0};
        g->triangles[1] = {{2, 1, 3}, 0};
        TvMaterial* red = TvMaterialCreate();
        red->color = {255, 0, 0, 255};
        TvMaterial* glass = TvMaterialCreate();
        glass->color = {0, 0, 255, 128};
        // Triangle 0 gets the translucent glass and triangle 1 the red, so the mesh builder has to
        // reorder to put glass last.
        TvGeometrySetTriangleMaterial(g, 0, glass);
        TvGeometrySetTriangleMaterial(g, 1, red);
        // The geometry's material list keeps its own references (refCount reaches 2 on assignment,
        // see ReferenceCountsFollowSharingAndDestruction), so these destroys only drop the
        // creator's.
        TvMaterialDestroy(red);
        TvMaterialDestroy(glass);
        // Unlocking builds the mesh header from the triangles and returns the geometry.
        EXPECT_EQ(TvGeometryUnlock(g), g);
        return g;
    }

    // Root and child frames; two atomics sharing one geometry, a point light
    // on the child, a camera on the root.
    TvClump* MakeClump() {
        TvClump* clump = TvClumpCreate();
        TvFrame* root = TvFrameCreate();
        TvFrame* child = TvFrameCreate();
        const TvVec3 offset{3, 0, 0};
        TvFrameTranslate(child, &offset, tvMATRIXOP_REPLACE);
        TvFrameAddChild(root, child);
        TvClumpSetFrame(clump, root);
        TvGeometry* g = MakeGeometry();
        // Root first, then child; the same geometry goes to both atomics, each taking a reference.
        for (TvFrame* f : {root, child}) {
            TvAtomic* a = TvAtomicCreate();
            TvAtomicSetFrame(a, f);
            TvAtomicSetGeometry(a, g, 0);
            TvClumpAddAtomic(clump, a);
        }
        // Drops the creator's reference, leaving the geometry owned by the two atomics alone.
        TvGeometryDestroy(g);
        TvLight* light = TvLightCreate(tvLIGHTPOINT);
        light->radius = 7;
        TvLightSetFrame(light, child);
        TvClumpAddLight(clump, light);
        TvCamera* camera = TvCameraCreate();
        TvCameraSetFrame(camera, root);
        TvClumpAddCamera(clump, camera);
        return clump;
    }

    // Positions the stream at the clump chunk's body before reading; returns null when no clump
    // chunk is found, which the truncation test relies on for short files.
    static TvClump* ReadClump(TvStream* s) {
        return TvStreamFindChunk(s, tvCHUNKCLUMP, nullptr, nullptr) ? TvClumpStreamRead(s)
                                                                    : nullptr;
    }
};

TEST_F(ClumpTest, ClumpWrittenToDiskReadsBackAndWritesTheSameBytes) {
    // Path streams need the file-system manager open and mounted; it is closed at the end.
    ASSERT_TRUE(TvFsManagerOpen(-1));
    ASSERT_TRUE(TvFsMount());
    TvClump* clump = MakeClump();
    TvStream* out = TvStreamOpen(tvSTREAMTYPEPATH, tvSTREAMACCESSWRITE, "thing.dff");
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(TvClumpStreamWrite(clump, out));
    TvStreamClose(out, nullptr);
    // A second write to memory gives the reference bytes; the clump's stream size excludes the
    // 12-byte chunk header written before it.
    const std::vector<TvUInt8> first =
        WriteWith([&](TvStream* s) { return TvClumpStreamWrite(clump, s); });
    ASSERT_EQ(first.size(), 12 + TvClumpStreamGetSize(clump));

    TvStream* in = TvStreamOpen(tvSTREAMTYPEPATH, tvSTREAMACCESSREAD, "thing.dff");
    ASSERT_NE(in, nullptr);
    TvClump* back = ReadClump(in);
    TvStreamClose(in, nullptr);
    ASSERT_NE(back, nullptr);
    // Writing the read clump must reproduce the same bytes, so the round trip loses and reorders
    // nothing.
    EXPECT_EQ(WriteWith([&](TvStream* s) { return TvClumpStreamWrite(back, s); }), first);

    // The shared geometry came back shared: one reference per atomic.
    ASSERT_EQ(TvClumpGetNumAtomics(back), 2);
    TvAtomic* a = TV_LINK_RECORD(TvLinkListFirst(&back->atomics), TvAtomic, inClumpLink);
    TvAtomic* b = TV_LINK_RECORD(a->inClumpLink.next, TvAtomic, inClumpLink);
    EXPECT_EQ(a->geometry, b->geometry);
    // Exactly two references, one per atomic, with none left over from the read.
    EXPECT_EQ(a->geometry->refCount, 2);
    // Lists keep their order: the head is still the atomic on the child.
    EXPECT_EQ(TvFrameGetParent(TvAtomicGetFrame(a)), TvClumpGetFrame(back));
    const TvGeometry* g = a->geometry;
    EXPECT_EQ(g->numMorphTargets, 2);
    EXPECT_FLOAT_EQ(g->morphTargets[1].verts[3].x, 3.0f);
    EXPECT_EQ(g->preLitLum[2].red, 20);
    EXPECT_EQ(g->triangles[1].vertIndex[0], 2);
    EXPECT_EQ(g->matList.count, 2);
    // The translucent material's mesh comes last.
    ASSERT_EQ(g->mesh->numMeshes, 2);
    // Mesh 1 is glass, the alpha 128 material, although glass was on triangle 0.
    EXPECT_EQ(TvMeshHeaderGetMeshes(g->mesh)[1].material->color.alpha, 128);
    EXPECT_FLOAT_EQ(a->boundingSphere.radius, 2.0f); // from morph target 0

    TvClumpDestroy(back);
    TvClumpDestroy(clump);
    TvFsManagerClose();
}

// Offsets: 12 for the geometry chunk header, 12 for its plain-data header and 16 for the four
// counts, then the first triangle's four 16-bit words.
TEST_F(ClumpTest, GeometryTrianglesAreStoredAsSecondFirstMaterialThird) {
    TvGeometry* g = TvGeometryCreate(6, 1, tvFORMATPOSITIONS);
    TvMaterial* m = TvMaterialCreate();
    g->triangles[0] = {{3, 4, 5}, 0};
    TvGeometrySetTriangleMaterial(g, 0, m);
    TvMaterialDestroy(m);
    const std::vector<TvUInt8> bytes =
        WriteWith([&](TvStream* s) { return TvGeometryStreamWrite(g, s); });
    TvUInt16 stored[4];
    ASSERT_GT(bytes.size(), 12u + 12u + 16u + 8u);
    std::memcpy(stored, bytes.data() + 12 + 12 + 16, 8);
    // Stored as second vertex, first vertex, material index, third vertex: 4, 3, 0, 5 for triangle
    // {3, 4, 5} on material 0.
    EXPECT_EQ(stored[0], 4);
    EXPECT_EQ(stored[1], 3);
    EXPECT_EQ(stored[2], 0);
    EXPECT_EQ(stored[3], 5);
    TvGeometryDestroy(g);
}

TEST_F(ClumpTest, ReferenceCountsFollowSharingAndDestruction) {
    TvMaterial* m = TvMaterialCreate();
    TvGeometry* g = TvGeometryCreate(3, 1, tvFORMATPOSITIONS);
    TvGeometrySetTriangleMaterial(g, 0, m);
    // The creator's reference plus the geometry's.
    EXPECT_EQ(m->refCount, 2);
    TvAtomic* a = TvAtomicCreate();
    TvAtomicSetGeometry(a, g, 0);
    EXPECT_EQ(g->refCount, 2);
    TvGeometryDestroy(g); // the atomic's reference keeps it
    EXPECT_EQ(g->refCount, 1);
    EXPECT_EQ(g->matList.materials[0], m);
    TvAtomicDestroy(a); // last reference: the geometry goes and releases m
    EXPECT_EQ(m->refCount, 1);
    TvMaterialDestroy(m);

    // A material list shares an earlier entry by position.
    Bytes material =
        Chunk(tvCHUNKMATERIAL,
              Cat({Chunk(tvCHUNKPLAINDATA,
                         Bytes{}.u32(0).u32(0xff00ff00).u32(0).u32(0).f32(1).f32(0).f32(1)),
                   tvtest::EmptyExtension()}));
    // Entries are -1, 0, -1: -1 reads the next material chunk and 0 reuses entry 0, so the two
    // chunks fill entries 0 and 2 and entry 0 ends with two references.
    Bytes list = Chunk(tvCHUNKMATERIALLIST,
                       Cat({Chunk(tvCHUNKPLAINDATA, Bytes{}.u32(3).u32(~0u).u32(0).u32(~0u)),
                            material, material}));
    TvMaterialList read{};
    ASSERT_TRUE(
        ReadFrom(list.data, [&](TvStream* s) { return TvMaterialListStreamRead(s, &read); }));
    ASSERT_EQ(read.count, 3);
    EXPECT_EQ(read.materials[0], read.materials[1]);
    EXPECT_NE(read.materials[0], read.materials[2]);
    EXPECT_EQ(read.materials[0]->refCount, 2);
    EXPECT_EQ(read.materials[0]->color.green, 0xff);
    TvMaterialListDestroy(&read);
}

TEST_F(ClumpTest, ListBuilderSpreadsSharedVerticesAndPutsTranslucencyLast) {
    TvGeometry* g = TvGeometryCreate(8, 4, tvFORMATPOSITIONS);
    TvMaterial* glass = TvMaterialCreate();
    glass->color.alpha = 10;
    TvMaterial* stone = TvMaterialCreate();
    // Triangle 1 shares vertex 2 with triangle 0; triangle 3 is the glass one.
    const TvTriangle tris[4] = {{{0, 1, 2}, 0}, {{2, 3, 4}, 0}, {{5, 6, 7}, 0}, {{0, 5, 7}, 0}};
    for (int i = 0; i < 4; ++i) {
        g->triangles[i] = tris[i];
        TvGeometrySetTriangleMaterial(g, i, i == 3 ? glass : stone);
    }
    TvMaterialDestroy(glass);
    TvMaterialDestroy(stone);
    ASSERT_TRUE(TvGeometryUnlock(g));
    ASSERT_EQ(g->mesh->numMeshes, 2);
    const TvMesh* meshes = TvMeshHeaderGetMeshes(g->mesh);
    EXPECT_EQ(meshes[0].material, stone);
    const std::vector<TvUInt16> first(meshes[0].indices, meshes[0].indices + meshes[0].numIndices);
    // Stone's indices place triangle 2 (5 6 7) between triangles 0 and 1, so the two triangles
    // sharing vertex 2 are not drawn back to back.
    EXPECT_EQ(first, (std::vector<TvUInt16>{0, 1, 2, 5, 6, 7, 2, 3, 4}));
    EXPECT_EQ(meshes[1].material, glass);
    // 9 stone indices plus 3 glass ones.
    EXPECT_EQ(g->mesh->totalIndicesInMesh, 12u);

    // Relocking the triangles drops the header; unlocking builds a new one.
    const TvUInt16 serial = g->mesh->serialNum;
    TvGeometryLock(g, tvGEOMETRYLOCKPOLYGONS);
    EXPECT_EQ(g->mesh, nullptr);
    ASSERT_TRUE(TvGeometryUnlock(g));
    // A different serial number marks the rebuilt header.
    EXPECT_NE(g->mesh->serialNum, serial);
    TvGeometryDestroy(g);
}

// The triangles a strip draws, each rotated to start at its smallest
// vertex so that windings compare; degenerate ones are left out.
std::vector<std::array<int, 3>> StripTriangles(const TvMesh& mesh) {
    std::vector<std::array<int, 3>> out;
    // Triangle i of a strip uses indices i, i+1, i+2 while i + 2 is below the count.
    for (TvUInt32 i = 0; i + 2 < mesh.numIndices; ++i) {
        int a = mesh.indices[i], b = mesh.indices[i + 1], c = mesh.indices[i + 2];
        // Every odd triangle of a strip has its winding flipped, so swapping the first two
        // restores it: strip 0 1 2 3 gives (0 1 2) and, at i = 1, (1 2 3) swapped to (2 1 3).
        if (i % 2) std::swap(a, b);
        // Triangles with a repeated index are the joins between strips and draw nothing.
        if (a == b || b == c || a == c) continue;
        std::array<int, 3> t{a, b, c};
        // Rotation keeps the winding: (2 1 3) becomes (1 3 2).
        std::rotate(t.begin(), std::min_element(t.begin(), t.end()), t.end());
        out.push_back(t);
    }
    // Sorted so that the order in which strips visit triangles does not matter.
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(ClumpTest, StripBuilderKeepsEveryTriangleAndItsWinding) {
    struct Case {
        const char* name;
        std::vector<std::array<int, 3>> triangles;
        size_t indices; // 0: not checked
    };
    // "Same winding across an edge" fits one strip of four indices; "opposite windings" cannot,
    // and must come out as two strips joined by degenerate triangles.
    std::vector<Case> cases = {
        {"one triangle", {{0, 1, 2}}, 3},
        {"same winding across an edge", {{0, 1, 2}, {2, 1, 3}}, 4},
        {"opposite windings", {{0, 1, 2}, {1, 2, 3}}, 0},
        {"fan", {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 5}}, 0},
    };
    Case grid{"grid", {}, 0};
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 5; ++x) {
            // A 5 × 5 grid of quads over a 6 × 6 vertex lattice, which fits the 36 vertices the
            // geometry is created with; each quad is split into (a c b) and (b c d), both with the
            // same winding.
            const int a = y * 6 + x, b = a + 1, c = a + 6, d = c + 1;
            grid.triangles.push_back({a, c, b});
            grid.triangles.push_back({b, c, d});
        }
    }
    cases.push_back(grid);
    for (const Case& c : cases) {
        // tvFORMATSTRIPS asks the unlock for a tri-strip header, checked below, instead of a list.
        TvGeometry* g =
            TvGeometryCreate(36, TvInt32(c.triangles.size()), tvFORMATPOSITIONS | tvFORMATSTRIPS);
        TvMaterial* m = TvMaterialCreate();
        std::vector<std::array<int, 3>> expected;
        for (size_t i = 0; i < c.triangles.size(); ++i) {
            const auto& t = c.triangles[i];
            g->triangles[i] = {{TvUInt16(t[0]), TvUInt16(t[1]), TvUInt16(t[2])}, 0};
            TvGeometrySetTriangleMaterial(g, TvInt32(i), m);
            std::array<int, 3> r = t;
            // Expected triangles are normalised the same way StripTriangles normalises those it
            // reads back.
            std::rotate(r.begin(), std::min_element(r.begin(), r.end()), r.end());
            expected.push_back(r);
        }
        std::sort(expected.begin(), expected.end());
        TvMaterialDestroy(m);
        ASSERT_TRUE(TvGeometryUnlock(g)) << c.name;
        EXPECT_EQ(g->mesh->flags, tvMESHHEADERTRISTRIP) << c.name;
        ASSERT_EQ(g->mesh->numMeshes, 1) << c.name;
        const TvMesh& mesh = TvMeshHeaderGetMeshes(g->mesh)[0];
        // Every input triangle appears once with its winding and nothing else does, the degenerate
        // joins being filtered out by StripTriangles.
        EXPECT_EQ(StripTriangles(mesh), expected) << c.name;
        if (c.indices) {
            EXPECT_EQ(mesh.numIndices, c.indices) << c.name;
        } else if (c.triangles.size() == 2) {
            EXPECT_GT(mesh.numIndices, 4u) << c.name; // two strips joined
        }
        TvGeometryDestroy(g);
    }
}

// One strip mesh per material from a geometry whose triangles name the
// materials in `materialOf`; each run must come out as it does alone.
std::vector<std::vector<TvUInt16>> StripRuns(const std::vector<std::array<int, 3>>& triangles,
                                             const std::vector<int>& materialOf, int materials) {
    // 64 vertices covers the 4 × 4 lattice used below; each material is created once and its
    // creator's reference dropped after assignment. A failed unlock yields no runs.
    TvGeometry* g =
        TvGeometryCreate(64, TvInt32(triangles.size()), tvFORMATPOSITIONS | tvFORMATSTRIPS);
    std::vector<TvMaterial*> made;
    for (int m = 0; m < materials; ++m)
        made.push_back(TvMaterialCreate());
    for (size_t i = 0; i < triangles.size(); ++i) {
        const auto& t = triangles[i];
        g->triangles[i] = {{TvUInt16(t[0]), TvUInt16(t[1]), TvUInt16(t[2])}, 0};
        TvGeometrySetTriangleMaterial(g, TvInt32(i), made[size_t(materialOf[i])]);
    }
    for (TvMaterial* m : made)
        TvMaterialDestroy(m);
    std::vector<std::vector<TvUInt16>> runs;
    if (TvGeometryUnlock(g)) {
        for (int m = 0; m < g->mesh->numMeshes; ++m) {
            const TvMesh& mesh = TvMeshHeaderGetMeshes(g->mesh)[m];
            runs.emplace_back(mesh.indices, mesh.indices + mesh.numIndices);
        }
    }
    TvGeometryDestroy(g);
    return runs;
}

TEST_F(ClumpTest, StripRunsDoNotDependOnEachOther) {
    // Two 3 x 3 grids of quads over the same vertices, one per material; the
    // second run's strips must be those of the same grid built alone.
    std::vector<std::array<int, 3>> grid;
    // 3 × 3 quads over a 4 × 4 lattice, split as in StripBuilderKeepsEveryTriangleAndItsWinding.
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 3; ++x) {
            const int a = y * 4 + x, b = a + 1, c = a + 4, d = c + 1;
            grid.push_back({a, c, b});
            grid.push_back({b, c, d});
        }
    }
    // The reference: the grid's strip with a single material.
    const auto alone = StripRuns(grid, std::vector<int>(grid.size(), 0), 1);
    ASSERT_EQ(alone.size(), 1u);
    std::vector<std::array<int, 3>> both = grid;
    both.insert(both.end(), grid.begin(), grid.end());
    std::vector<int> materialOf(both.size(), 0);
    // The second copy of the grid goes to material 1, so both runs use the same vertices.
    for (size_t i = grid.size(); i < both.size(); ++i)
        materialOf[i] = 1;
    // Interleaved in the input as well, so the sort decides the runs.
    std::vector<std::array<int, 3>> mixed;
    std::vector<int> mixedOf;
    for (size_t i = 0; i < grid.size(); ++i) {
        mixed.push_back(grid[i]);
        mixedOf.push_back(0);
        mixed.push_back(grid[i]);
        mixedOf.push_back(1);
    }
    // Both the grouped and the interleaved input must give two runs identical to the grid alone,
    // so strip building for one material cannot be steered by what another material did.
    for (const auto& [triangles, of] : {std::pair{both, materialOf}, std::pair{mixed, mixedOf}}) {
        const auto runs = StripRuns(triangles, of, 2);
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_EQ(runs[0], alone[0]);
        EXPECT_EQ(runs[1], alone[0]);
    }
}

TEST_F(ClumpTest, DegenerateTrianglesStayOutOfStrips) {
    // Real triangles (0 1 2) and (2 1 3) share an edge; the degenerate ones
    // carry that edge or its reverse and must neither join them nor appear.
    struct Case {
        const char* name;
        std::vector<std::array<int, 3>> triangles;
    } cases[] = {
        {"edge reversed", {{1, 2, 2}, {0, 1, 2}, {2, 1, 3}}},
        {"edge repeated", {{2, 1, 1}, {0, 1, 2}, {2, 2, 1}, {2, 1, 3}}},
        {"all one vertex", {{4, 4, 4}, {0, 1, 2}, {2, 1, 3}, {1, 1, 1}}},
        {"only degenerate", {{1, 1, 2}, {3, 3, 3}}},
    };
    for (const Case& c : cases) {
        // Still one run even when every triangle is degenerate, then holding no indices.
        const auto runs = StripRuns(c.triangles, std::vector<int>(c.triangles.size(), 0), 1);
        ASSERT_EQ(runs.size(), 1u) << c.name;
        TvMesh mesh{};
        // StripTriangles only reads through the pointer, so a mesh over the run's own storage is
        // enough.
        mesh.indices = const_cast<TvUInt16*>(runs[0].data());
        mesh.numIndices = TvUInt32(runs[0].size());
        std::vector<std::array<int, 3>> expected;
        // Only the cases with more than two triangles contain the real pair; (2 1 3) normalises to
        // (1 3 2).
        if (c.triangles.size() > 2) expected = {{0, 1, 2}, {1, 3, 2}};
        EXPECT_EQ(StripTriangles(mesh), expected) << c.name;
        // The real pair must take exactly four indices, the length of the one shared-edge strip,
        // so no degenerate triangle was spliced in.
        EXPECT_EQ(runs[0].size(), expected.empty() ? 0u : 4u) << c.name;
    }
}

TEST_F(ClumpTest, TextureSetCountsComeFromTheFlags) {
    // The set count in the bits from 16 up overrides the flag bits and is cleared from the stored
    // flags, which carry TEXCOORDS1 for one set and TEXCOORDS2 in the three-set case, even though
    // that case was created with TEXCOORDS1.
    struct Case {
        TvUInt32 flags;
        TvInt32 sets;
        TvUInt32 kept;
    } cases[] = {
        {tvFORMATPOSITIONS, 0, tvFORMATPOSITIONS},
        {tvFORMATTEXCOORDS1, 1, tvFORMATTEXCOORDS1},
        {tvFORMATTEXCOORDS2, 2, tvFORMATTEXCOORDS2},
        {tvFORMATTEXCOORDS1 | (3u << 16), 3, tvFORMATTEXCOORDS2},
        {0x00010000 | tvFORMATNATIVE, 1, tvFORMATTEXCOORDS1 | tvFORMATNATIVE},
    };
    for (const Case& c : cases) {
        TvGeometry* g = TvGeometryCreate(2, 0, c.flags);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->numTexCoordSets, c.sets) << std::hex << c.flags;
        EXPECT_EQ(g->flags, c.kept) << std::hex << c.flags;
        TvGeometryDestroy(g);
    }
    // Nine sets are refused with a null geometry.
    EXPECT_EQ(TvGeometryCreate(2, 0, 9u << 16), nullptr);
    // Clears the error the refusal above stored, so the code checked next comes from the vertex
    // count.
    engine.ClearError();
    // Triangle vertex indices are 16-bit, so 0x10000 vertices is one too many.
    EXPECT_EQ(TvGeometryCreate(0x10000, 0, 0), nullptr);
    EXPECT_EQ(StoredError().code, tvERRTOOMANYVERTICES);
}

// A geometry chunk built field by field.
struct GeometryFile {
    // Each field is written as given, so a test can set one bad value and keep the rest of a valid
    // one-triangle, three-vertex chunk.
    TvUInt32 flags = tvFORMATPOSITIONS;
    TvInt32 triangles = 1, vertices = 3, targets = 1;
    TvInt32 hasNormals = 0, hasPositions = 1;
    // -1 makes the single material-list entry read the material chunk that follows; any other
    // value names an earlier entry and no chunk is written.
    TvInt32 listEntry = -1;
    bool meshExtension = false;
    // Total index count written into the mesh extension header, whose one mesh lists three
    // indices.
    TvUInt32 meshTotal = 3;

    Bytes Make() const {
        Bytes s;
        s.u32(flags).u32(TvUInt32(triangles)).u32(TvUInt32(vertices)).u32(TvUInt32(targets));
        // Triangles are written only when there are vertices, matching a reader that reads no
        // arrays for zero vertices.
        if (vertices > 0) {
            for (int i = 0; i < triangles; ++i)
                s.u32(0x00000001).u32(0x00020000); // v1 1, v0 0, m 0, v2 2
        }
        // At most four targets are written and none for a negative count, so a huge claimed count
        // leaves the chunk short of data rather than huge.
        for (int t = 0; t < std::max(targets, 0) && t < 4; ++t) {
            // Each target: a sphere centred at the origin with radius 1, then its presence words
            // and 3 floats per vertex for each array present.
            s.f32(0).f32(0).f32(0).f32(1).u32(TvUInt32(hasPositions)).u32(TvUInt32(hasNormals));
            const int arrays = hasPositions + hasNormals;
            for (int i = 0; i < 3 * std::max(vertices, 0) * arrays; ++i)
                s.f32(float(i));
        }
        Bytes ext;
        if (meshExtension) {
            Bytes m;
            m.u32(0).u32(1).u32(meshTotal).u32(3).u32(0).u32(0).u32(1).u32(2);
            // The extension payload is a mesh-extension chunk with its own header.
            ext = Cat({Bytes{}.header(tvID_MESHEXT, TvUInt32(m.data.size())), m});
        }
        Bytes material = Chunk(
            tvCHUNKMATERIAL,
            Cat({Chunk(tvCHUNKPLAINDATA, Bytes{}.u32(0).u32(~0u)), tvtest::EmptyExtension()}));
        // An entry naming an earlier one (listEntry >= 0) gets no material body.
        Bytes list = Chunk(tvCHUNKMATERIALLIST,
                           Cat({Chunk(tvCHUNKPLAINDATA, Bytes{}.u32(1).u32(TvUInt32(listEntry))),
                                listEntry < 0 ? material : Bytes{}}));
        return Chunk(tvCHUNKGEOMETRY,
                     Cat({Chunk(tvCHUNKPLAINDATA, s), list, Chunk(tvCHUNKEXTENSION, ext)}));
    }
};

TvGeometry* ReadGeometry(const Bytes& file) {
    // Null unless the stream holds a geometry chunk that reads.
    return ReadFrom(file.data, [](TvStream* s) {
        return TvStreamFindChunk(s, tvCHUNKGEOMETRY, nullptr, nullptr) ? TvGeometryStreamRead(s)
                                                                       : nullptr;
    });
}

TEST_F(ClumpTest, GeometryChunksLoadTheirEdgeCases) {
    GeometryFile plain;
    TvGeometry* g = ReadGeometry(plain.Make());
    ASSERT_NE(g, nullptr);
    // Make wrote v1 = 1, v0 = 0, material 0, v2 = 2, which the reader puts back in order as 0 1 2.
    EXPECT_EQ(g->triangles[0].vertIndex[0], 0);
    EXPECT_EQ(g->triangles[0].vertIndex[1], 1);
    EXPECT_EQ(g->triangles[0].vertIndex[2], 2);
    TvGeometryDestroy(g);

    // Zero vertices: no arrays are read, the triangle count stays, and
    // unlocking gives the empty header instead of indexing material 0xffff.
    GeometryFile empty;
    empty.vertices = 0;
    empty.triangles = 5;
    g = ReadGeometry(empty.Make());
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->numTriangles, 5);
    EXPECT_EQ(g->mesh->numMeshes, 0);
    TvGeometryDestroy(g);

    // A stream mesh header is kept as it stands.
    GeometryFile meshed;
    meshed.meshExtension = true;
    g = ReadGeometry(meshed.Make());
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->mesh->numMeshes, 1);
    EXPECT_EQ(TvMeshHeaderGetMeshes(g->mesh)[0].indices[1], 1);
    TvGeometryDestroy(g);
}

TEST_F(ClumpTest, MalformedGeometryChunksAreRefused) {
    struct Case {
        const char* name;
        GeometryFile file;
    };
    std::vector<Case> cases;
    // Each case starts from a valid file and applies one edit.
    auto add = [&](const char* name, auto edit) {
        GeometryFile f;
        edit(f);
        cases.push_back({name, f});
    };
    add("negative vertices", [](GeometryFile& f) { f.vertices = -1; });
    add("too many vertices", [](GeometryFile& f) { f.vertices = 0x10000; });
    add("negative triangles", [](GeometryFile& f) { f.triangles = -4; });
    add("no morph target", [](GeometryFile& f) { f.targets = 0; });
    // Only four targets' data are written, so 1000 targets run past the chunk.
    add("more targets than data", [](GeometryFile& f) { f.targets = 1000; });
    // Every target owns arrays for all vertices: a chunk that cannot hold
    // the positions of each must not size them.
    add("targets without their positions", [](GeometryFile& f) {
        // 65535 vertices with neither positions nor normals leave nothing in the chunk for the
        // targets.
        f.vertices = 0xffff;
        f.triangles = 0;
        f.hasPositions = 0;
    });
    // Nine sets, refused here as TvGeometryCreate refuses them.
    add("nine texture sets", [](GeometryFile& f) { f.flags |= 9u << 16; });
    // The target says it has normals but the flags lack tvFORMATNORMALS.
    add("normals the format lacks", [](GeometryFile& f) { f.hasNormals = 1; });
    // Entry 0 pointing at entry 0 names a material not yet read.
    add("list entry naming itself", [](GeometryFile& f) { f.listEntry = 0; });
    add("mesh indices beyond the total", [](GeometryFile& f) {
        f.meshExtension = true;
        // The mesh lists three indices against a total of two.
        f.meshTotal = 2;
    });
    for (const Case& c : cases) {
        EXPECT_EQ(ReadGeometry(c.file.Make()), nullptr) << c.name;
    }
}

TEST_F(ClumpTest, TruncatedClumpFilesFailCleanly) {
    TvClump* clump = MakeClump();
    const std::vector<TvUInt8> file =
        WriteWith([&](TvStream* s) { return TvClumpStreamWrite(clump, s); });
    TvClumpDestroy(clump);
    ASSERT_FALSE(file.empty());
    // Every prefix, from empty to one byte short, must fail; the full file must read.
    for (size_t length = 0; length < file.size(); ++length) {
        std::vector<TvUInt8> cut(file.begin(), file.begin() + TvInt64(length));
        EXPECT_EQ(ReadFrom(cut, ReadClump), nullptr) << length;
    }
    TvClump* whole = ReadFrom(file, ReadClump);
    EXPECT_NE(whole, nullptr);
    TvClumpDestroy(whole);
}

TEST_F(ClumpTest, ClumpsWithBadIndicesAreRefused) {
    // frame list: one root frame; geometry list empty; one atomic.
    auto make = [](TvInt32 atomicFrame, TvInt32 lightFrame, TvInt32 frames) {
        Bytes frameRecords;
        frameRecords.u32(TvUInt32(frames));
        // Frame i has parent i - 1, so frame 0 is the only root and the rest form a chain; each
        // record is an identity rotation, zero position, the parent and a zero word, with one
        // extension per frame.
        for (int i = 0; i < frames; ++i) {
            const float m[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
            frameRecords.raw(m, sizeof m).u32(TvUInt32(i - 1)).u32(0);
        }
        Bytes fl;
        {
            Bytes body = Chunk(tvCHUNKPLAINDATA, frameRecords);
            for (int i = 0; i < frames; ++i)
                body = Cat({body, tvtest::EmptyExtension()});
            fl = Chunk(tvCHUNKFRAMELIST, body);
        }
        GeometryFile gf;
        Bytes atomic = Chunk(
            tvCHUNKATOMIC,
            Cat({Chunk(tvCHUNKPLAINDATA, Bytes{}.u32(TvUInt32(atomicFrame)).u32(0).u32(5).u32(0)),
                 gf.Make(), tvtest::EmptyExtension()}));
        Bytes light =
            Cat({Chunk(tvCHUNKPLAINDATA, Bytes{}.u32(TvUInt32(lightFrame))),
                 Chunk(tvCHUNKLIGHT,
                       Cat({Chunk(tvCHUNKPLAINDATA,
                                  Bytes{}.f32(1).f32(1).f32(1).f32(1).f32(0).u32(0x00800003)),
                            tvtest::EmptyExtension()}))});
        return Chunk(tvCHUNKCLUMP,
                     Cat({Chunk(tvCHUNKPLAINDATA, Bytes{}.u32(1).u32(1).u32(0)), fl,
                          Chunk(tvCHUNKGEOMETRYLIST, Chunk(tvCHUNKPLAINDATA, Bytes{}.u32(0))),
                          atomic, light, tvtest::EmptyExtension()}));
    };
    // Two frames with the atomic on frame 1 and the light on frame 0 read back.
    TvClump* good = ReadFrom(make(1, 0, 2).data, ReadClump);
    ASSERT_NE(good, nullptr);
    EXPECT_EQ(TvClumpGetNumAtomics(good), 1);
    TvClumpDestroy(good);
    // Frame index 2 is one past the two frames.
    EXPECT_EQ(ReadFrom(make(2, 0, 2).data, ReadClump), nullptr) << "atomic frame past the list";
    EXPECT_EQ(ReadFrom(make(0, -1, 2).data, ReadClump), nullptr) << "negative light frame";
    EXPECT_EQ(ReadFrom(make(0, 0, 0).data, ReadClump), nullptr) << "no frames";
}

// Frames are plain allocations here, so one read after it was freed is caught.
TEST(ClumpReadTest, FrameListWithSeveralRootsIsRefusedCleanly) {
    tvtest::SessionOptions options = tvtest::WorldOptions();
    options.flags |= tvENGINEINITPLAINALLOC;
    tvtest::EngineSession engine{{TvWorldPluginAttach}, options};
    ASSERT_TRUE(engine.ok());
    struct Case {
        const char* name;
        std::vector<TvInt32> parents;
    } cases[] = {
        {"two roots with children", {-1, 0, -1, 2}},
        {"child listed after a later root", {-1, -1, 0, 1, 2}},
        {"one root", {-1, 0, 1}},
    };
    for (const Case& c : cases) {
        Bytes records;
        records.u32(TvUInt32(c.parents.size()));
        for (TvInt32 parent : c.parents) {
            const float m[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
            records.raw(m, sizeof m).u32(TvUInt32(parent)).u32(0);
        }
        Bytes body = Chunk(tvCHUNKPLAINDATA, records);
        for (size_t i = 0; i < c.parents.size(); ++i)
            body = Cat({body, tvtest::EmptyExtension()});
        const Bytes file = Chunk(
            tvCHUNKCLUMP, Cat({Chunk(tvCHUNKPLAINDATA, Bytes{}.u32(0).u32(0).u32(0)),
                               Chunk(tvCHUNKFRAMELIST, body),
                               Chunk(tvCHUNKGEOMETRYLIST, Chunk(tvCHUNKPLAINDATA, Bytes{}.u32(0))),
                               tvtest::EmptyExtension()}));
        TvClump* clump = ReadFrom(file.data, [](TvStream* s) {
            return TvStreamFindChunk(s, tvCHUNKCLUMP, nullptr, nullptr) ? TvClumpStreamRead(s)
                                                                        : nullptr;
        });
        // Only the three-frame case has a single root, so only it may read.
        EXPECT_EQ(clump != nullptr, c.parents.size() == 3) << c.name;
        if (clump) TvClumpDestroy(clump);
    }
}

// A pipeline identifier names the plugin that chose the object's pipeline.
// One that no attached plugin answers leaves the default pipeline; a plugin
// that answers may still refuse the object.
TEST(PipelineIdTest, UnansweredIdentifiersAreSkippedRefusalsFail) {
    constexpr TvUInt32 kPlugin = 0x7e57;
    tvtest::EngineSession engine{
        {TvWorldPluginAttach,
         [] {
             // Registers the test plugin with no other callbacks, then a rights callback that
             // accepts only extra data 1; both must succeed for the session to start.
             return TvMaterialRegisterPlugin(0, kPlugin, nullptr, nullptr, nullptr) >= 0 &&
                    TvMaterialSetStreamRightsCallBack(kPlugin,
                                                      [](void*, TvInt32, TvInt32, TvUInt32 extra) {
                                                          return TvBool(extra == 1);
                                                      }) >= 0;
         }},
        tvtest::WorldOptions()};
    ASSERT_TRUE(engine.ok());
    // plugin and data are the two words of the pipeline-identifier extension; read says whether
    // the material must load. Only kPlugin reaches the callback, which refuses data 0.
    struct Case {
        TvUInt32 plugin, data;
        bool read;
    } cases[] = {
        {kPlugin + 1, 0, true}, // nobody answers: skipped
        {0, 0, true},
        {kPlugin, 1, true},  // answered and accepted
        {kPlugin, 0, false}, // answered and refused
    };
    for (const Case& c : cases) {
        // A minimal material whose extension holds only the pipeline-identifier chunk.
        const Bytes file =
            Chunk(tvCHUNKMATERIAL,
                  Cat({Chunk(tvCHUNKPLAINDATA,
                             Bytes{}.u32(0).u32(0xffffffff).u32(0).u32(0).f32(1).f32(1).f32(1)),
                       Chunk(tvCHUNKEXTENSION,
                             Chunk(tvID_PIPELINEID, Bytes{}.u32(c.plugin).u32(c.data)))}));
        TvMaterial* m = ReadFrom(file.data, [](TvStream* s) {
            return TvStreamFindChunk(s, tvCHUNKMATERIAL, nullptr, nullptr) ? TvMaterialStreamRead(s)
                                                                           : nullptr;
        });
        EXPECT_EQ(m != nullptr, c.read) << std::hex << c.plugin << " " << c.data;
        if (m) TvMaterialDestroy(m);
    }
}

TEST_F(ClumpTest, RenderWalksAtomicsInReverseFileOrderAndSkipsUnrendered) {
    // Static because the render callbacks are captureless lambdas converted to function pointers.
    static std::vector<int> order;
    order.clear();
    TvClump* clump = TvClumpCreate();
    // Atomics are added as 0, 1, 2; the expected order 2, 0 shows the walk starts at the last
    // added and skips 1.
    for (int i = 0; i < 3; ++i) {
        TvAtomic* a = TvAtomicCreate();
        a->startMorphTarget = TvUInt16(i); // a tag the callback can read
        a->renderCallBack = [](TvAtomic* atomic) {
            order.push_back(atomic->startMorphTarget);
            // Atomic 2 reports failure by returning null.
            return atomic->startMorphTarget == 2 ? nullptr : atomic;
        };
        // Clearing the render flag makes the clump skip atomic 1 without calling it.
        if (i == 1) a->object.header.flags &= TvUInt8(~tvATOMICRENDER);
        TvClumpAddAtomic(clump, a);
    }
    EXPECT_EQ(TvClumpRender(clump), nullptr);   // one callback failed
    EXPECT_EQ(order, (std::vector<int>{2, 0})); // the walk still went on
    TvClumpDestroy(clump);
}

TEST_F(ClumpTest, WorldSpheresFollowFrameScaleAndMorphInterpolation) {
    TvGeometry* g = TvGeometryCreate(1, 0, tvFORMATPOSITIONS);
    TvGeometryAddMorphTargets(g, 1);
    // Target 0: radius 1 at the origin; target 1: radius 3 at x = 4.
    g->morphTargets[0].boundingSphere = {{0, 0, 0}, 1};
    g->morphTargets[1].boundingSphere = {{4, 0, 0}, 3};
    TvAtomic* a = TvAtomicCreate();
    TvFrame* f = TvFrameCreate();
    TvAtomicSetFrame(a, f);
    TvAtomicSetGeometry(a, g, 0);

    // Halfway between them centre and radius both interpolate: x = (0 + 4) / 2 = 2 and radius (1 +
    // 3) / 2 = 2.
    struct Case {
        TvUInt16 start, end;
        float position;
        float x, radius;
    } cases[] = {
        {0, 1, 0.5f, 2, 2}, // halfway
        {1, 1, 0.5f, 4, 3}, // equal targets: the start's sphere
        {1, 7, 0.5f, 0, 1}, // an index past the targets: target 0
    };
    for (const Case& c : cases) {
        a->startMorphTarget = c.start;
        a->endMorphTarget = c.end;
        a->position = c.position;
        // Marks the cached sphere stale so the next query recomputes it.
        a->interpolationFlags |= tvINTERPOLATORDIRTYSPHERE;
        const TvSphere* s = TvAtomicGetWorldBoundingSphere(a);
        EXPECT_FLOAT_EQ(s->center.x, c.x) << c.start << "," << c.end;
        EXPECT_FLOAT_EQ(s->radius, c.radius) << c.start << "," << c.end;
    }

    // A scaled frame scales the radius by its longest axis.
    const TvVec3 scale{1, 2, 0.5f}, move{0, 0, 10};
    // Scale by (1, 2, 0.5) then translate by 10 in z: target 0's radius 1 becomes 1 × 2 = 2 and
    // the centre moves to z = 10.
    TvFrameScale(f, &scale, tvMATRIXOP_REPLACE);
    TvFrameTranslate(f, &move, tvMATRIXOP_AFTER);
    a->startMorphTarget = a->endMorphTarget = 0;
    a->interpolationFlags |= tvINTERPOLATORDIRTYSPHERE;
    const TvSphere* s = TvAtomicGetWorldBoundingSphere(a);
    EXPECT_NEAR(s->radius, 2.0f, 1e-3f);
    EXPECT_FLOAT_EQ(s->center.z, 10.0f);

    // The geometry it already has changes nothing, not even the sphere.
    a->boundingSphere.radius = 9;
    TvAtomicSetGeometry(a, g, 0);
    EXPECT_FLOAT_EQ(a->boundingSphere.radius, 9.0f);

    TvGeometryDestroy(g);
    TvAtomicDestroy(a);
    TvFrameDestroy(f);
}

TEST_F(ClumpTest, LightsReadWriteAndTrackTheirGreyness) {
    TvLight* light = TvLightCreate(tvLIGHTSPOT);
    const TvRGBAReal grey{0.4f, 0.4f, 0.4f, 1.0f}, pink{1, 0.5f, 0.5f, 1};
    TvLightSetColor(light, &grey);
    // privateFlags reads 1 after a colour whose red, green and blue are equal and 0 after one that
    // is not, updated on each SetColor here.
    EXPECT_EQ(light->object.header.privateFlags, 1);
    TvLightSetColor(light, &pink);
    EXPECT_EQ(light->object.header.privateFlags, 0);
    light->radius = 12;
    // minusCosAngle -0.5 stands for a cone whose cosine is 0.5, as the TvArcCos check below reads
    // it back.
    light->minusCosAngle = -0.5f;
    const std::vector<TvUInt8> bytes =
        WriteWith([&](TvStream* s) { return TvLightStreamWrite(light, s); });
    TvLightDestroy(light);
    TvLight* back = ReadFrom(bytes, [](TvStream* s) {
        return TvStreamFindChunk(s, tvCHUNKLIGHT, nullptr, nullptr) ? TvLightStreamRead(s)
                                                                    : nullptr;
    });
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(TvLightGetType(back), tvLIGHTSPOT);
    EXPECT_FLOAT_EQ(back->radius, 12);
    EXPECT_FLOAT_EQ(back->color.green, 0.5f);
    EXPECT_FLOAT_EQ(back->minusCosAngle, -0.5f);
    // A read light carries both lighting flags.
    EXPECT_EQ(back->object.header.flags, tvLIGHTLIGHTATOMICS | tvLIGHTLIGHTWORLD);
    EXPECT_NEAR(TvArcCos(-back->minusCosAngle), std::acos(0.5f), 1e-6f);
    // TvArcCos clamps its input: -2 gives acos(-1) and 2 gives 0.
    EXPECT_FLOAT_EQ(TvArcCos(-2), std::acos(-1.0f));
    EXPECT_FLOAT_EQ(TvArcCos(2), 0.0f);
    TvLightDestroy(back);
}

// Every allocation a clump read makes is failed in turn: each read fails
// cleanly and leaves nothing behind (the leak checker sees the rest).
TEST(ClumpAllocationTest, EveryFailedAllocationUnwindsTheRead) {
    // Resets the counting allocator so the live count starts from this test.
    tvtest::TestMemory::Reset();
    tvtest::EngineSession engine{{TvWorldPluginAttach},
                                 tvtest::WorldOptions(&tvtest::TestMemory::funcs)};
    ASSERT_TRUE(engine.ok());
    std::vector<TvUInt8> file;
    {
        TvClump* clump = TvClumpCreate();
        TvFrame* root = TvFrameCreate();
        TvClumpSetFrame(clump, root);
        TvGeometry* g = TvGeometryCreate(3, 1, tvFORMATPOSITIONS | tvFORMATNORMALS);
        TvMaterial* m = TvMaterialCreate();
        TvGeometrySetTriangleMaterial(g, 0, m);
        TvMaterialDestroy(m);
        TvGeometryUnlock(g);
        TvAtomic* a = TvAtomicCreate();
        TvAtomicSetFrame(a, root);
        TvAtomicSetGeometry(a, g, 0);
        TvGeometryDestroy(g);
        TvClumpAddAtomic(clump, a);
        TvLight* light = TvLightCreate(tvLIGHTAMBIENT);
        TvLightSetFrame(light, root);
        TvClumpAddLight(clump, light);
        file = WriteWith([&](TvStream* s) { return TvClumpStreamWrite(clump, s); });
        TvClumpDestroy(clump);
    }
    ASSERT_FALSE(file.empty());
    auto read = [](TvStream* s) {
        return TvStreamFindChunk(s, tvCHUNKCLUMP, nullptr, nullptr) ? TvClumpStreamRead(s)
                                                                    : nullptr;
    };
    // One untouched read and destroy first, so blocks kept by free lists are already counted in
    // live before the comparisons.
    TvClumpDestroy(ReadFrom(file, read)); // free-list blocks settle first
    long failures = 0;
    // Allocation n of the read is made to fail; 0 turns failing off again before anything is
    // destroyed.
    for (long n = 1; n < 200; ++n) {
        const long live = tvtest::TestMemory::live;
        tvtest::TestMemory::FailAt(n);
        TvClump* clump = ReadFrom(file, read);
        tvtest::TestMemory::FailAt(0);
        // A read that succeeds with allocation n failing made fewer than n allocations, so every
        // earlier n was tried.
        if (clump) {
            TvClumpDestroy(clump);
            break; // n is past the read's last allocation
        }
        ++failures;
        // A failed read must free all it allocated, leaving the live count where it was.
        EXPECT_EQ(tvtest::TestMemory::live, live) << "allocation " << n;
    }
    // More than five failing points shows the loop did reach into the read.
    EXPECT_GT(failures, 5);
    TvClump* clump = ReadFrom(file, read);
    EXPECT_NE(clump, nullptr);
    TvClumpDestroy(clump);
}

} // namespace
