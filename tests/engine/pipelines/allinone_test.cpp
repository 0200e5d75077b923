// The all-in-one atomic and sector pipelines on the real device: lit and
// prelit sectors, instancing layouts, re-instancing after a lock, atomics
// spanning sectors, bad meshes, instance-only worlds and a lost device.
//
// Scenes are 64 x 64, the camera at the origin looking along +z with a view
// window of 0.5 (at z = 5 the view spans x and y from -2.5 to 2.5). The
// device's view negates x, so world +x shows on the left half:
//
//   +--------+--------+
//   | x > 0  | x < 0  |
//   +--------+--------+
#include "engine/core/camera.h"
#include "engine/core/frame.h"
#include "engine/core/raster.h"
#include "engine/core/texture.h"
#include "engine/d3d9/d3d9device.h"
#include "engine/pipelines/pipelines.h"
#include "tests/support/scene_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using tvtest::SceneEngine;

constexpr int kTolerance = 3;
// Kept pictures (tests/data, checked by eye once) are matched within
// kTolerance per channel; a few pixels along triangle edges may differ.
constexpr int kEdgePixels = 16;

void ExpectLikeReference(const SceneEngine& engine, const char* name) {
    const int off = engine.CompareWithReference(name, kTolerance);
    EXPECT_GE(off, 0) << "no usable reference " << name;
    EXPECT_LE(off, kEdgePixels) << name;
}

#define EXPECT_PIXEL(p, r, g, b)                                                                   \
    do {                                                                                           \
        auto px_ = (p);                                                                            \
        EXPECT_NEAR(px_[0], r, kTolerance);                                                        \
        EXPECT_NEAR(px_[1], g, kTolerance);                                                        \
        EXPECT_NEAR(px_[2], b, kTolerance);                                                        \
    } while (0)

// A world of two sectors split at x = 0, each a quad facing the camera at
// z = 5, left (x < 0) red and right (x > 0) green where prelit.
TvWorld* TwoSectorWorld(TvUInt32 flags) {
    const TvBBox box{{10, 10, 10}, {-10, -10, -10}};
    TvWorld* world = TvWorldCreate(flags, &box);
    TvMaterial* m = TvMaterialCreate();
    m->surfaceProps = {1, 0, 1};
    TvMaterialListAppend(&world->matList, m);
    TvMaterialDestroy(m);
    TvWorldSector* halves[2];
    for (int i = 0; i < 2; ++i) {
        const float x0 = i ? 0.0f : -3.0f, x1 = i ? 3.0f : 0.0f;
        TvWorldSector* s = halves[i] = TvWorldSectorCreate(world, 4, 2);
        s->vertices[0] = {x0, -2, 5};
        s->vertices[1] = {x1, -2, 5};
        s->vertices[2] = {x1, 2, 5};
        s->vertices[3] = {x0, 2, 5};
        for (int v = 0; v < 4; ++v) {
            if (s->normals) s->normals[v] = {0, 0, -128, 0};
            if (s->preLitLum) s->preLitLum[v] = i ? TvRGBA{0, 255, 0, 255} : TvRGBA{255, 0, 0, 255};
        }
        s->triangles[0] = {{0, 1, 2}, 0};
        s->triangles[1] = {{0, 2, 3}, 0};
        s->tightBoundingBox = {{x1, 2, 5}, {x0, -2, 5}};
    }
    TvPlaneSector* plane = TvPlaneSectorCreate(0, 0, reinterpret_cast<TvSector*>(halves[0]),
                                               reinterpret_cast<TvSector*>(halves[1]), 0, 0);
    return TvWorldSetRoot(world, reinterpret_cast<TvSector*>(plane));
}

// A quad geometry of `size` centred on the origin in the z = 0 plane, facing -z.
TvGeometry* Quad(TvUInt32 flags, float size, TvRGBA color = {255, 255, 255, 255}) {
    TvGeometry* g = TvGeometryCreate(4, 2, flags);
    const float h = size / 2;
    const TvVec3 p[4] = {{-h, -h, 0}, {h, -h, 0}, {h, h, 0}, {-h, h, 0}};
    for (int i = 0; i < 4; ++i) {
        g->morphTargets[0].verts[i] = p[i];
        if (g->morphTargets[0].normals) g->morphTargets[0].normals[i] = {0, 0, -1};
        if (g->preLitLum) g->preLitLum[i] = color;
        for (int k = 0; k < g->numTexCoordSets; ++k)
            g->texCoords[k][i] = {float(i & 1), float(i >> 1)};
    }
    g->morphTargets[0].boundingSphere = {{0, 0, 0}, size};
    g->triangles[0] = {{0, 1, 2}, 0};
    g->triangles[1] = {{0, 2, 3}, 0};
    TvMaterial* m = TvMaterialCreate();
    m->surfaceProps = {1, 0, 1};
    TvGeometrySetTriangleMaterial(g, 0, m);
    TvGeometrySetTriangleMaterial(g, 1, m);
    TvMaterialDestroy(m);
    TvGeometryUnlock(g);
    return g;
}

TvClump* ClumpAt(TvGeometry* g, const TvVec3& where) {
    TvClump* clump = TvClumpCreate();
    TvFrame* root = TvFrameCreate();
    TvClumpSetFrame(clump, root);
    TvFrame* frame = TvFrameCreate();
    TvFrameTranslate(frame, &where, tvMATRIXOP_REPLACE);
    TvFrameAddChild(root, frame);
    TvAtomic* atomic = TvAtomicCreate();
    TvAtomicSetFrame(atomic, frame);
    TvAtomicSetGeometry(atomic, g, 0);
    TvClumpAddAtomic(clump, atomic);
    return clump;
}

TvLight* AddLight(TvWorld* world, TvInt32 type, TvRGBAReal color, const TvVec3& at = {0, 0, 1}) {
    TvLight* light = TvLightCreate(type);
    TvLightSetColor(light, &color);
    TvFrame* frame = TvFrameCreate();
    TvMatrix* m = TvFrameGetMatrix(frame);
    // Rotate +z onto `at` (only the axes this test uses).
    m->at = at;
    m->up = {0, 1, 0};
    m->right = TvVec3Cross(m->up, m->at);
    m->flags = 0;
    TvFrameMarkDirty(frame);
    TvLightSetFrame(light, frame);
    TvWorldAddLight(world, light);
    return light;
}

void DestroyLight(TvWorld* world, TvLight* light) {
    TvWorldRemoveLight(world, light);
    TvFrame* frame = TvLightGetFrame(light);
    TvLightDestroy(light);
    TvFrameDestroy(frame);
}

class AllInOne : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(engine.ok());
        camera = engine.MakeCamera({0, 0, 0});
        ASSERT_NE(camera, nullptr);
    }
    void TearDown() override {
        if (world) {
            TvWorldRemoveCamera(world, camera);
            TvWorldDestroy(world);
        }
        TvFrame* frame = TvCameraGetFrame(camera);
        TvCameraDestroy(camera);
        TvFrameDestroy(frame);
        EXPECT_EQ(engine.Refusals(), 0u);
    }
    void Use(TvWorld* w) {
        world = w;
        ASSERT_NE(world, nullptr);
        TvWorldAddCamera(world, camera);
    }
    bool Draw() {
        return engine.Frame(camera, [&] {
            TvD3D9GetDevice()->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
            TvPipelinesForgetDeviceState();
            TvWorldRender(world);
        });
    }
    SceneEngine engine;
    TvCamera* camera = nullptr;
    TvWorld* world = nullptr;
};

TEST_F(AllInOne, PrelitSectorsDrawTheirVertexColours) {
    Use(TwoSectorWorld(tvFORMATPOSITIONS | tvFORMATPRELIT));
    ASSERT_TRUE(Draw());
    EXPECT_PIXEL(engine.Pixel(16, 32), 0, 255, 0); // x > 0
    EXPECT_PIXEL(engine.Pixel(48, 32), 255, 0, 0);
    EXPECT_PIXEL(engine.Pixel(32, 2), 0, 0, 0); // above the quads (y = 2 at z = 5 is row 6.4)
    ExpectLikeReference(engine, "pipelines_prelit_sectors");
}

TEST_F(AllInOne, LitSectorTakesAmbientAndDirectionalLight) {
    Use(TwoSectorWorld(tvFORMATPOSITIONS | tvFORMATNORMALS | tvFORMATLIGHTING));
    TvLight* ambient = AddLight(world, tvLIGHTAMBIENT, {0.2f, 0.2f, 0.2f, 1});
    TvLight* sun = AddLight(world, tvLIGHTDIRECTIONAL, {0.6f, 0.4f, 0.2f, 1});
    ASSERT_TRUE(Draw());
    // Ambient 0.2 plus the full directional colour (the light meets the quads head on).
    EXPECT_PIXEL(engine.Pixel(16, 32), 204, 153, 102);
    EXPECT_PIXEL(engine.Pixel(48, 32), 204, 153, 102);
    ExpectLikeReference(engine, "pipelines_lit_sectors");
    // Turned away, only the ambient part stays.
    TvFrame* frame = TvLightGetFrame(sun);
    TvFrameGetMatrix(frame)->at = {0, 0, -1};
    TvFrameMarkDirty(frame);
    ASSERT_TRUE(Draw());
    EXPECT_PIXEL(engine.Pixel(16, 32), 51, 51, 51);
    DestroyLight(world, sun);
    DestroyLight(world, ambient);
}

TEST_F(AllInOne, TexturedAtomicShowsItsTexelsInTheirCorners) {
    Use(TwoSectorWorld(tvFORMATPOSITIONS | tvFORMATPRELIT));
    // A 2 x 2 texture, point sampled and clamped: row 0 yellow, magenta;
    // row 1 blue, white (none of them the sectors' red or green).
    TvRaster* raster = TvRasterCreate(2, 2, 0, tvRASTERTYPETEXTURE | tvRASTERFORMAT8888);
    ASSERT_NE(raster, nullptr);
    TvUInt8* texels = TvRasterLock(raster, 0, tvRASTERLOCKWRITE);
    ASSERT_NE(texels, nullptr);
    const TvUInt32 colours[4] = {0xFFFFFF00, 0xFFFF00FF, 0xFF0000FF, 0xFFFFFFFF}; // A8R8G8B8
    for (int i = 0; i < 4; ++i)
        std::memcpy(texels + (i / 2) * raster->stride + (i % 2) * 4, &colours[i], 4);
    TvRasterUnlock(raster);
    TvTexture* texture = TvTextureCreate(raster);
    ASSERT_NE(texture, nullptr);
    texture->sampling = tvFILTERNEAREST | 3u << 8 | 3u << 12; // clamp, clamp
    TvGeometry* g = Quad(tvFORMATPOSITIONS | tvFORMATPRELIT | tvFORMATTEXCOORDS1, 2);
    // u along x and v along y at every corner (set before the first draw
    // builds the instance).
    const TvVec2 uv[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (int i = 0; i < 4; ++i)
        g->texCoords[0][i] = uv[i];
    TvMaterialSetTexture(g->matList.materials[0], texture);
    TvTextureDestroy(texture); // the material holds it
    TvClump* clump = ClumpAt(g, {0, 0, 4});
    TvWorldAddClump(world, clump);
    ASSERT_TRUE(Draw());
    // The quad spans pixels 16 to 48 at z = 4; u grows with world x (to the
    // left on screen) and v with world y (up).
    EXPECT_PIXEL(engine.Pixel(40, 40), 255, 255, 0); // u < 0.5, v < 0.5
    EXPECT_PIXEL(engine.Pixel(24, 40), 255, 0, 255); // u > 0.5, v < 0.5
    EXPECT_PIXEL(engine.Pixel(40, 24), 0, 0, 255);   // u < 0.5, v > 0.5
    EXPECT_PIXEL(engine.Pixel(24, 24), 255, 255, 255);
    EXPECT_PIXEL(engine.Pixel(4, 32), 0, 255, 0); // the prelit sector beside it
    ExpectLikeReference(engine, "pipelines_textured_atomic");
    TvWorldRemoveClump(world, clump);
    TvClumpDestroy(clump);
    TvGeometryDestroy(g);
}

TEST_F(AllInOne, UnlitUnprelitGeometryDrawsBlack) {
    Use(TwoSectorWorld(tvFORMATPOSITIONS | tvFORMATPRELIT));
    TvGeometry* g = Quad(tvFORMATPOSITIONS, 2);
    TvClump* clump = ClumpAt(g, {0, 0, 4});
    TvWorldAddClump(world, clump);
    ASSERT_TRUE(Draw());
    EXPECT_PIXEL(engine.Pixel(32, 32), 0, 0, 0);
    EXPECT_PIXEL(engine.Pixel(4, 32), 0, 255, 0);
    TvWorldRemoveClump(world, clump);
    TvClumpDestroy(clump);
    TvGeometryDestroy(g);
}

TEST_F(AllInOne, AnAtomicAcrossSectorsIsDrawnOnce) {
    Use(TwoSectorWorld(tvFORMATPOSITIONS | tvFORMATPRELIT));
    TvGeometry* g = Quad(tvFORMATPOSITIONS | tvFORMATPRELIT, 2, {0, 0, 255, 255});
    TvClump* clump = ClumpAt(g, {0, 0, 4}); // straddles the plane x = 0
    TvWorldAddClump(world, clump);
    ASSERT_TRUE(Draw());
    EXPECT_PIXEL(engine.Pixel(32, 32), 0, 0, 255);
    const tvd3d9::FrameCounters counters = tvd3d9::GetLastFrameCounters(TvD3D9GetDevice());
    EXPECT_EQ(counters.drawCalls, 3u); // two sectors and the atomic
    EXPECT_EQ(counters.primitives, 6u);
    TvWorldRemoveClump(world, clump);
    TvClumpDestroy(clump);
    TvGeometryDestroy(g);
}

TEST_F(AllInOne, InstancingLayoutFollowsTheFormatFlags) {
    Use(TwoSectorWorld(tvFORMATPOSITIONS | tvFORMATPRELIT));
    struct Row {
        TvUInt32 flags;
        TvUInt32 pipelineFlags;
        TvUInt32 stride;
        std::vector<BYTE> usages; // in declaration order
    };
    const bool dec3n = (TvD3D9GetCaps()->DeclTypes & D3DDTCAPS_DEC3N) != 0;
    const TvUInt32 n = dec3n ? 4 : 12;
    const Row rows[] = {
        {tvFORMATPOSITIONS, 0, 12, {D3DDECLUSAGE_POSITION}},
        {tvFORMATPOSITIONS | tvFORMATNORMALS,
         0,
         12 + n,
         {D3DDECLUSAGE_POSITION, D3DDECLUSAGE_NORMAL}},
        {tvFORMATPOSITIONS | tvFORMATPRELIT, 0, 16, {D3DDECLUSAGE_POSITION, D3DDECLUSAGE_COLOR}},
        {tvFORMATPOSITIONS | tvFORMATTEXCOORDS1,
         0,
         20,
         {D3DDECLUSAGE_POSITION, D3DDECLUSAGE_TEXCOORD}},
        {tvFORMATPOSITIONS | tvFORMATNORMALS | tvFORMATPRELIT | tvFORMATTEXCOORDS2,
         0,
         12 + n + 4 + 16,
         {D3DDECLUSAGE_POSITION, D3DDECLUSAGE_NORMAL, D3DDECLUSAGE_COLOR, D3DDECLUSAGE_TEXCOORD,
          D3DDECLUSAGE_TEXCOORD}},
        {tvFORMATPOSITIONS | tvFORMATNORMALS | tvFORMATTEXCOORDS1,
         tvPIPELINETANGENTS,
         12 + n + 8 + n,
         {D3DDECLUSAGE_POSITION, D3DDECLUSAGE_NORMAL, D3DDECLUSAGE_TEXCOORD, D3DDECLUSAGE_TANGENT}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.flags);
        TvGeometry* g = Quad(row.flags, 2);
        TvGeometrySetPipelineFlags(g, row.pipelineFlags);
        TvClump* clump = ClumpAt(g, {0, 0, 4});
        TvWorldAddClump(world, clump);
        ASSERT_TRUE(Draw());
        const TvInstanceData* d = TvInstanceDataFromSlot(g->instanceData);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->streams[0].stride, row.stride);
        EXPECT_EQ(d->streams[1].buffer, nullptr);
        ASSERT_EQ(size_t(d->numElements), row.usages.size());
        for (size_t i = 0; i < row.usages.size(); ++i)
            EXPECT_EQ(d->elements[i].Usage, row.usages[i]) << "element " << i;
        EXPECT_EQ(d->elements[d->numElements].Stream, 0xff); // end marker
        // Indices: one sorted triangle list, offset by the mesh's first vertex.
        EXPECT_EQ(d->primType, D3DPT_TRIANGLELIST);
        ASSERT_EQ(d->totalIndices, 6u);
        void* p = nullptr;
        ASSERT_EQ(d->indexBuffer->Lock(0, 0, &p, D3DLOCK_READONLY), D3D_OK);
        TvUInt16 idx[6];
        std::memcpy(idx, p, sizeof(idx));
        d->indexBuffer->Unlock();
        EXPECT_EQ(std::vector<TvUInt16>(idx, idx + 6), (std::vector<TvUInt16>{0, 1, 2, 0, 2, 3}));
        // A range of the shared static pool; positions first, as floats.
        EXPECT_EQ(d->streams[0].pooled, 1);
        EXPECT_EQ(d->streams[0].offset % d->streams[0].stride, 0u);
        EXPECT_EQ(d->meshes[0].baseVertex, d->streams[0].offset / d->streams[0].stride);
        ASSERT_EQ(d->streams[0].buffer->Lock(d->streams[0].offset, 12, &p, D3DLOCK_READONLY),
                  D3D_OK);
        TvVec3 first;
        std::memcpy(&first, p, 12);
        d->streams[0].buffer->Unlock();
        EXPECT_FLOAT_EQ(first.x, -1);
        EXPECT_FLOAT_EQ(first.y, -1);
        TvWorldRemoveClump(world, clump);
        TvClumpDestroy(clump);
        TvGeometryDestroy(g);
    }
}

TEST_F(AllInOne, LockedVerticesAreReinstancedInPlace) {
    Use(TwoSectorWorld(tvFORMATPOSITIONS | tvFORMATPRELIT));
    TvGeometry* g = Quad(tvFORMATPOSITIONS | tvFORMATPRELIT, 2, {0, 0, 255, 255});
    TvClump* clump = ClumpAt(g, {0, 0, 4});
    TvWorldAddClump(world, clump);
    ASSERT_TRUE(Draw());
    EXPECT_PIXEL(engine.Pixel(32, 32), 0, 0, 255);
    const void* before = g->instanceData;
    // Shrink the quad to a sliver on the left of the screen (x > 0).
    TvGeometryLock(g, tvGEOMETRYLOCKVERTICES);
    for (int i = 0; i < 4; ++i) {
        TvVec3& v = g->morphTargets[0].verts[i];
        v.x = v.x < 0 ? 0.5f : 1.0f;
    }
    TvGeometryUnlock(g);
    ASSERT_TRUE(Draw());
    EXPECT_EQ(g->instanceData, before);
    EXPECT_EQ(g->lockedSinceLastInst, 0);
    EXPECT_PIXEL(engine.Pixel(36, 32), 255, 0, 0); // the sector behind shows again
    EXPECT_PIXEL(engine.Pixel(20, 32), 0, 0, 255); // x = 0.5 to 1 at z = 4: columns 16 to 24
    // A new mesh (polygons locked) builds new data.
    TvGeometryLock(g, tvGEOMETRYLOCKPOLYGONS);
    TvGeometryUnlock(g);
    ASSERT_TRUE(Draw());
    EXPECT_PIXEL(engine.Pixel(20, 32), 0, 0, 255);
    EXPECT_PIXEL(engine.Pixel(36, 32), 255, 0, 0);
    TvWorldRemoveClump(world, clump);
    TvClumpDestroy(clump);
    TvGeometryDestroy(g);
}

TEST_F(AllInOne, BadIndicesAndMaterialsLeaveOnlyTheirTrianglesOut) {
    Use(TwoSectorWorld(tvFORMATPOSITIONS | tvFORMATPRELIT));
    TvGeometry* g = Quad(tvFORMATPOSITIONS | tvFORMATPRELIT, 2, {0, 0, 255, 255});
    // As a mesh extension from a file could leave it: one triangle's index
    // past the vertices.
    TvMesh* mesh = TvMeshHeaderGetMeshes(g->mesh);
    ASSERT_EQ(mesh->numIndices, 6u);
    mesh->indices[4] = 40;
    TvClump* clump = ClumpAt(g, {0, 0, 4});
    TvWorldAddClump(world, clump);
    ASSERT_TRUE(Draw());
    EXPECT_EQ(tvd3d9::GetLastFrameCounters(TvD3D9GetDevice()).primitives, 4u + 1u);
    // A material that is not the geometry's: the mesh is left out.
    TvMaterial* stranger = TvMaterialCreate();
    TvMaterial* own = mesh->material;
    mesh->material = stranger;
    TvGeometryLock(g, tvGEOMETRYLOCKALL & ~tvGEOMETRYLOCKPOLYGONS);
    TvInstanceDataDestroy(TvInstanceDataFromSlot(g->instanceData));
    ASSERT_TRUE(Draw());
    EXPECT_EQ(tvd3d9::GetLastFrameCounters(TvD3D9GetDevice()).primitives, 4u);
    mesh->material = own;
    TvMaterialDestroy(stranger);
    TvWorldRemoveClump(world, clump);
    TvClumpDestroy(clump);
    TvGeometryDestroy(g);
}

TEST_F(AllInOne, LongStripsBecomeASortedListWithinTheirBudget) {
    Use(TwoSectorWorld(tvFORMATPOSITIONS | tvFORMATPRELIT));
    TvGeometry* g = Quad(tvFORMATPOSITIONS | tvFORMATPRELIT, 2, {0, 0, 255, 255});
    // A strip with a degenerate join, longer than three indices for each of
    // the triangles its owner claims (one): its two good windows still fit.
    TvMeshHeader* header = g->mesh;
    header->flags = tvMESHHEADERTRISTRIP;
    TvMesh* mesh = TvMeshHeaderGetMeshes(header);
    const TvUInt16 strip[6] = {1, 2, 0, 3, 3, 1};
    std::memcpy(mesh->indices, strip, sizeof(strip));
    g->numTriangles = 1;
    TvClump* clump = ClumpAt(g, {0, 0, 4});
    TvWorldAddClump(world, clump);
    ASSERT_TRUE(Draw());
    g->numTriangles = 2;
    const TvInstanceData* d = TvInstanceDataFromSlot(g->instanceData);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->primType, D3DPT_TRIANGLELIST);
    EXPECT_EQ(d->totalIndices, 6u); // windows (1,2,0), (2,0,3) kept; (0,3,3), (3,3,1) dropped
    EXPECT_EQ(d->meshes[0].numPrimitives, 2u);
    EXPECT_PIXEL(engine.Pixel(32, 32), 0, 0, 255);
    TvWorldRemoveClump(world, clump);
    TvClumpDestroy(clump);
    TvGeometryDestroy(g);
}

TEST_F(AllInOne, InstanceOnlyWorldsBuildOutsideTheArenaAndDrawNothing) {
    Use(TwoSectorWorld(tvFORMATPOSITIONS | tvFORMATPRELIT | tvFORMATINSTANCEONLY));
    ASSERT_TRUE(Draw());
    EXPECT_EQ(tvd3d9::GetLastFrameCounters(TvD3D9GetDevice()).drawCalls, 0u);
    TvInt32 count = 0;
    TvWorldSector** sectors = TvCameraGetVisibleSectors(camera, &count);
    ASSERT_EQ(count, 2);
    for (int i = 0; i < count; ++i) {
        const TvInstanceData* d = TvInstanceDataFromSlot(sectors[i]->instanceData);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->inArena, 0);
    }
}

TEST_F(AllInOne, ALostDeviceRecoversWithTheSamePicture) {
    Use(TwoSectorWorld(tvFORMATPOSITIONS | tvFORMATPRELIT));
    TvGeometry* g = Quad(tvFORMATPOSITIONS | tvFORMATPRELIT, 2, {0, 0, 255, 255});
    TvClump* clump = ClumpAt(g, {0, 0, 4});
    TvWorldAddClump(world, clump);
    ASSERT_TRUE(Draw());
    const std::vector<std::uint8_t> before = engine.Pixels();
    tvd3d9::ForceDeviceLoss(TvD3D9GetDevice(), 1);
    for (int frame = 0; frame < 4; ++frame)
        Draw(); // lost frames draw nothing; a later one restores the device
    ASSERT_TRUE(Draw());
    EXPECT_LE(tvtest::MaxDifference(before, engine.Pixels()), 2);
    TvWorldRemoveClump(world, clump);
    TvClumpDestroy(clump);
    TvGeometryDestroy(g);
}

} // namespace
