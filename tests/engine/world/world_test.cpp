// Worlds: the world chunk read, written and refused; partition boxes,
// visible sectors and their order; ties of atomics and lights; rendering
// each atomic once per frame; membership of clumps, lights and cameras.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/wait.h>

#include "shell/filesystem.h"
#include "tests/support/world_fixture.h"

namespace {

using tvtest::Bytes;
using tvtest::Cat;
using tvtest::Chunk;
using tvtest::ReadFrom;
using tvtest::StoredError;
using tvtest::WriteWith;

// Two sectors split on x at 0: a triangle around x = -5 on the left and one
// around x = +5 on the right, in a box of ±10.
struct WorldFile {
    // Default flags: positions, one texture-coordinate set, and plane extents stored in the plane
    // chunk.
    TvUInt32 flags = tvFORMATPOSITIONS | tvFORMATTEXCOORDS1 | tvFORMATPLANEEXTENTS;
    TvInt32 axis = 0;
    TvInt32 reserved = 0;
    // Must cover both sectors' vertices: 3 on the left and 3 on the right make 6.
    TvInt32 totalVertices = 6;
    // One split plane with two leaf sectors. A valid tree here has one more sector than planes.
    TvInt32 planes = 1, sectors = 2;
    TvInt32 leftVertices = 3;
    // The left box reaches x = 1 and the right box starts at x = -1, so the two halves overlap
    // across the split at 0.
    float leftExtent = 1, rightExtent = -1;
    TvUInt32 sectorStamp = 0x1c02002d;
    // When set, Sector writes its triangle in the older word layout, and the stamp must be changed
    // to match.
    bool oldTriangles = false;

    // Writes one sector's plain data: a header carrying the vertex count, a tight box spanning
    // x-1..x+1 and y -1..1, positions, texture coordinates and one triangle. The chunk is closed
    // with an empty extension.
    Bytes Sector(float x, TvInt32 vertices) const {
        Bytes s;
        s.u32(0).u32(1).u32(TvUInt32(vertices));
        s.f32(x - 1).f32(-1).f32(0).f32(x + 1).f32(1).f32(0).u32(0).u32(0);
        const float p[9] = {x - 1, -1, 0, x + 1, -1, 0, x, 1, 0};
        // Positions cycle through the three corners of p, so counts above 3 still produce data,
        // and a count of 0 writes no positions or coordinates at all.
        for (int i = 0; i < vertices; ++i)
            s.f32(p[(3 * i) % 9]).f32(p[(3 * i + 1) % 9]).f32(p[(3 * i + 2) % 9]);
        for (int i = 0; i < vertices; ++i)
            s.f32(float(i)).f32(0.5f);
        // Both layouts describe vertices 0, 1, 2 with material 0; SectorVariantsLoad checks that
        // the old one is reordered to match.
        if (oldTriangles) {
            s.u32(0x00000000).u32(0x00020001); // v0 0 | material 0, v2 2 | v1 1
        } else {
            s.u32(0x00010000).u32(0x00000002); // 0, 1, 2, material 0
        }
        // The sector's plain data carries sectorStamp, so tests can push it outside the range the
        // reader accepts.
        return Chunk(tvCHUNKWORLDSECTOR,
                     Cat({Chunk(tvCHUNKPLAINDATA, s, sectorStamp), tvtest::EmptyExtension()}));
    }

    Bytes Make() const {
        Bytes head;
        head.u32(0)
            .f32(0)
            .f32(0)
            .f32(0)
            .u32(2)
            .u32(TvUInt32(totalVertices))
            .u32(TvUInt32(planes))
            .u32(TvUInt32(sectors))
            .u32(TvUInt32(reserved))
            .u32(flags);
        // World bounding box written as the +10 corner first, then the -10 corner.
        head.f32(10).f32(10).f32(10).f32(-10).f32(-10).f32(-10);
        // A single material with a short body and no texture; the list declares one entry.
        Bytes material = Chunk(
            tvCHUNKMATERIAL,
            Cat({Chunk(tvCHUNKPLAINDATA, Bytes{}.u32(0).u32(~0u)), tvtest::EmptyExtension()}));
        Bytes list = Chunk(tvCHUNKMATERIALLIST,
                           Cat({Chunk(tvCHUNKPLAINDATA, Bytes{}.u32(1).u32(~0u)), material}));
        Bytes plane;
        // Plane data: axis, split value 0, two words of 1, then the left and right extents.
        plane.u32(TvUInt32(axis)).f32(0).u32(1).u32(1).f32(leftExtent).f32(rightExtent);
        Bytes root =
            Chunk(tvCHUNKPLANESECTOR,
                  Cat({Chunk(tvCHUNKPLAINDATA, plane), Sector(-5, leftVertices), Sector(5, 3)}));
        return Chunk(tvCHUNKWORLD,
                     Cat({Chunk(tvCHUNKPLAINDATA, head), list, root, tvtest::EmptyExtension()}));
    }
};

TvWorld* ReadWorld(TvStream* s) {
    // Returns nullptr both when the world chunk header is missing and when the read fails.
    return TvStreamFindChunk(s, tvCHUNKWORLD, nullptr, nullptr) ? TvWorldStreamRead(s) : nullptr;
}

// Left and Right assume the root is a plane sector whose two children are world sectors, as in
// WorldFile's layout.
TvWorldSector* Left(TvWorld* w) {
    return reinterpret_cast<TvWorldSector*>(
        reinterpret_cast<TvPlaneSector*>(w->rootSector)->leftSubTree);
}
TvWorldSector* Right(TvWorld* w) {
    return reinterpret_cast<TvWorldSector*>(
        reinterpret_cast<TvPlaneSector*>(w->rootSector)->rightSubTree);
}

class WorldTest : public ::testing::Test {
  protected:
    tvtest::EngineSession engine{{TvWorldPluginAttach}, tvtest::WorldOptions()};
    TvWorld* world = nullptr;

    void SetUp() override {
        ASSERT_TRUE(engine.ok());
        // Every test starts from the default two-sector world. Tests that destroy it themselves
        // set `world` to nullptr before TearDown runs.
        world = ReadFrom(WorldFile{}.Make().data, ReadWorld);
        ASSERT_NE(world, nullptr);
    }
    void TearDown() override { TvWorldDestroy(world); }

    // A camera at (x, 0, 0) looking along -x (lookNegative) or +x.
    TvCamera* MakeCamera(float x, bool lookNegative, float farPlane = 100) {
        TvCamera* camera = TvCameraCreate();
        TvFrame* frame = TvFrameCreate();
        const TvVec3 up{0, 1, 0}, at{x, 0, 0};
        TvFrameRotate(frame, &up, 90, tvMATRIXOP_REPLACE);
        TvFrameSyncDirty();
        const bool negative = TvFrameGetWorldMatrix(frame)->at.x < 0;
        if (negative != lookNegative) TvFrameRotate(frame, &up, -90, tvMATRIXOP_REPLACE);
        TvFrameTranslate(frame, &at, tvMATRIXOP_AFTER);
        TvCameraSetFrame(camera, frame);
        TvCameraSetNearClipPlane(camera, 0.1f);
        TvCameraSetFarClipPlane(camera, farPlane);
        return camera;
    }
    void DestroyCamera(TvCamera* camera) {
        // The frame is fetched before the camera goes, then destroyed separately, since MakeCamera
        // created it on its own.
        TvFrame* frame = TvCameraGetFrame(camera);
        TvCameraDestroy(camera);
        TvFrameDestroy(frame);
    }
    std::vector<TvWorldSector*> Visible(TvCamera* camera) {
        // The visible-sector list is read only after the begin/end update pair. It is copied out
        // into the vector that is returned.
        TvCameraBeginUpdate(camera);
        TvCameraEndUpdate(camera);
        TvInt32 count = 0;
        TvWorldSector** sectors = TvCameraGetVisibleSectors(camera, &count);
        return std::vector<TvWorldSector*>(sectors, sectors + count);
    }
};

TEST_F(WorldTest, WorldReadsWithBoxesAndMeshesAndWritesStableBytesOnDisk) {
    EXPECT_EQ(world->renderOrder, tvWORLDORDERBACKTOFRONT);
    EXPECT_EQ(world->numTexCoordSets, 1);
    ASSERT_EQ(world->rootSector->type, 0);
    TvWorldSector* left = Left(world);
    TvWorldSector* right = Right(world);
    // Partition boxes: the world box cut at each side's extent.
    EXPECT_FLOAT_EQ(left->boundingBox.sup.x, 1);
    EXPECT_FLOAT_EQ(left->boundingBox.inf.x, -10);
    EXPECT_FLOAT_EQ(right->boundingBox.inf.x, -1);
    EXPECT_FLOAT_EQ(right->boundingBox.sup.x, 10);
    EXPECT_FLOAT_EQ(right->tightBoundingBox.inf.x, 4);
    EXPECT_FLOAT_EQ(right->vertices[2].x, 5);
    EXPECT_EQ(right->triangles[0].vertIndex[2], 2);
    ASSERT_EQ(right->mesh->numMeshes, 1);
    // The sector's mesh uses the world's own material-list entry, not a copy.
    EXPECT_EQ(TvMeshHeaderGetMeshes(right->mesh)[0].material, world->matList.materials[0]);
    EXPECT_EQ(TvWorldFromSector(right), world);

    // Writes to and reads from a real file through the filesystem layer, then closes the manager
    // before comparing.
    ASSERT_TRUE(TvFsManagerOpen(-1));
    ASSERT_TRUE(TvFsMount());
    TvStream* out = TvStreamOpen(tvSTREAMTYPEPATH, tvSTREAMACCESSWRITE, "level.tvs");
    ASSERT_TRUE(TvWorldStreamWrite(world, out));
    TvStreamClose(out, nullptr);
    TvStream* in = TvStreamOpen(tvSTREAMTYPEPATH, tvSTREAMACCESSREAD, "level.tvs");
    TvWorld* back = ReadWorld(in);
    TvStreamClose(in, nullptr);
    TvFsManagerClose();
    ASSERT_NE(back, nullptr);
    const auto first = WriteWith([&](TvStream* s) { return TvWorldStreamWrite(world, s); });
    // The written stream is the reported body size plus 12 bytes.
    EXPECT_EQ(first.size(), 12 + TvWorldStreamGetSize(world));
    EXPECT_EQ(WriteWith([&](TvStream* s) { return TvWorldStreamWrite(back, s); }), first);
    EXPECT_FLOAT_EQ(Right(back)->boundingBox.inf.x, -1);
    TvWorldDestroy(back);
}

TEST_F(WorldTest, AWorldBuiltInMemoryWritesWhatTheReaderTakes) {
    // Box given as the +10 corner first, then the -10 corner, in the same order as Make writes it.
    const TvBBox box{{10, 10, 10}, {-10, -10, -10}};
    TvWorld* built =
        TvWorldCreate(tvFORMATPOSITIONS | tvFORMATTEXCOORDS1 | tvFORMATPLANEEXTENTS, &box);
    ASSERT_NE(built, nullptr);
    TvMaterial* m = TvMaterialCreate();
    m->surfaceProps = {0, 0, 0}; // as the file's short material body leaves them
    TvMaterialListAppend(&built->matList, m);
    // The local handle is released once the material is appended; the writes below still find it
    // in the list.
    TvMaterialDestroy(m);
    TvWorldSector* halves[2];
    for (int i = 0; i < 2; ++i) {
        const float x = i ? 5.0f : -5.0f;
        // Each sector is created with room for 3 vertices and 1 triangle, filled below exactly as
        // WorldFile's Sector fills them.
        TvWorldSector* s = halves[i] = TvWorldSectorCreate(built, 3, 1);
        ASSERT_NE(s, nullptr);
        s->vertices[0] = {x - 1, -1, 0};
        s->vertices[1] = {x + 1, -1, 0};
        s->vertices[2] = {x, 1, 0};
        for (int v = 0; v < 3; ++v)
            s->texCoords[0][v] = {float(v), 0.5f};
        s->triangles[0] = {{0, 1, 2}, 0};
        s->tightBoundingBox = {{x + 1, 1, 0}, {x - 1, -1, 0}};
    }
    // Split on axis 0 at 0 with extents 1 and -1, the same as WorldFile's defaults.
    TvPlaneSector* plane = TvPlaneSectorCreate(0, 0, reinterpret_cast<TvSector*>(halves[0]),
                                               reinterpret_cast<TvSector*>(halves[1]), 1, -1);
    // Setting the root fills in the partition boxes, meshes and owning world, as the three checks
    // below show.
    ASSERT_EQ(TvWorldSetRoot(built, reinterpret_cast<TvSector*>(plane)), built);
    EXPECT_FLOAT_EQ(halves[1]->boundingBox.inf.x, -1);
    EXPECT_EQ(halves[1]->mesh->numMeshes, 1);
    EXPECT_EQ(TvWorldFromSector(halves[1]), built);

    // The same bytes as the file-made world once both are written.
    const auto fromBuilt = WriteWith([&](TvStream* s) { return TvWorldStreamWrite(built, s); });
    const auto fromFile = WriteWith([&](TvStream* s) { return TvWorldStreamWrite(world, s); });
    ASSERT_EQ(fromBuilt.size(), fromFile.size());
    // Reports the offset of the first differing byte, so a failure points at where the two writes
    // part ways.
    const auto differ = std::mismatch(fromBuilt.begin(), fromBuilt.end(), fromFile.begin());
    EXPECT_EQ(differ.first - fromBuilt.begin(), fromBuilt.end() - fromBuilt.begin())
        << "first difference";
    TvWorld* back = ReadFrom(fromBuilt, ReadWorld);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(WriteWith([&](TvStream* s) { return TvWorldStreamWrite(back, s); }), fromBuilt);
    TvWorldDestroy(back);
    TvWorldDestroy(built);
}

TEST_F(WorldTest, SectorVariantsLoad) {
    // Without plane extents the extents are the split value.
    WorldFile noExtents;
    // With the flag cleared, no extents are stored and both extents take the split value 0, so the
    // left box ends at x = 0 instead of 1.
    noExtents.flags &= ~TvUInt32(tvFORMATPLANEEXTENTS);
    TvWorld* w = ReadFrom(noExtents.Make().data, ReadWorld);
    ASSERT_NE(w, nullptr);
    EXPECT_FLOAT_EQ(reinterpret_cast<TvPlaneSector*>(w->rootSector)->leftValue, 0);
    EXPECT_FLOAT_EQ(Left(w)->boundingBox.sup.x, 0);
    TvWorldDestroy(w);

    // Triangles of the old layout are rewritten into the new order.
    WorldFile old;
    old.oldTriangles = true;
    // The old triangle layout is read only under a stamp in the older range, so the stamp changes
    // with it.
    old.sectorStamp = TvStreamEncodeStamp(0x35000, 0x2d);
    w = ReadFrom(old.Make().data, ReadWorld);
    ASSERT_NE(w, nullptr);
    const TvTriangle& t = Left(w)->triangles[0];
    EXPECT_EQ(t.vertIndex[0], 0);
    EXPECT_EQ(t.vertIndex[1], 1);
    EXPECT_EQ(t.vertIndex[2], 2);
    EXPECT_EQ(t.matIndex, 0);
    TvWorldDestroy(w);

    // A sector without vertices still lists its triangle; it draws nothing.
    WorldFile bare;
    bare.leftVertices = 0;
    // The total drops to 3 so it still matches the right sector's 3 vertices.
    bare.totalVertices = 3;
    w = ReadFrom(bare.Make().data, ReadWorld);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(Left(w)->numTriangles, 1);
    EXPECT_EQ(Left(w)->vertices, nullptr);
    EXPECT_EQ(Left(w)->mesh->numMeshes, 0);
    TvWorldDestroy(w);
}

TEST_F(WorldTest, MalformedWorldsAreRefused) {
    struct Case {
        const char* name;
        WorldFile file;
        TvUInt32 code;
    };
    std::vector<Case> cases;
    // Each case starts from a valid file and changes one thing. The read must return nullptr and
    // leave the given error code.
    auto add = [&](const char* name, TvUInt32 code, auto edit) {
        WorldFile f;
        edit(f);
        cases.push_back({name, f, code});
    };
    add("axis 12", tvERRREADFAILED, [](WorldFile& f) { f.axis = 12; });
    add("axis -1", tvERRREADFAILED, [](WorldFile& f) { f.axis = -1; });
    add("positive reserved word", tvERRBADVERSION, [](WorldFile& f) { f.reserved = 1; });
    add("nine texture sets", tvERRREADFAILED, [](WorldFile& f) { f.flags |= 9u << 16; });
    // A total of 1 is fewer than the 6 vertices the two sectors declare.
    add("vertex total below the sectors'", tvERRREADFAILED,
        [](WorldFile& f) { f.totalVertices = 1; });
    // Totals size one block up front: a file too short to hold them is
    // refused before it is allocated.
    add("vertex total the file cannot hold", tvERRREADFAILED,
        [](WorldFile& f) { f.totalVertices = 100000; });
    add("sector count the file cannot hold", tvERRREADFAILED, [](WorldFile& f) {
        // The counts agree with each other (one more sector than planes), but the file is far too
        // short to hold them.
        f.planes = 500000;
        f.sectors = 500001;
    });
    add("plane count at the top of its range", tvERRREADFAILED, [](WorldFile& f) {
        f.planes = 0x7fffffff;
        // Here sectors holds the value 0x7fffffff + 1 takes when it wraps in 32 bits.
        f.sectors = -0x7fffffff - 1;
    });
    // With one plane a tree has two sectors, not five.
    add("sector count that is no tree", tvERRREADFAILED, [](WorldFile& f) { f.sectors = 5; });
    // Counts that agree with each other but exceed the one plane and two sectors actually present.
    add("more planes than sectors hold", tvERRREADFAILED, [](WorldFile& f) {
        f.planes = 3;
        f.sectors = 4;
    });
    // 0x10000 is one past the largest 16-bit count, 0xffff.
    add("sector vertices beyond 16 bits", tvERRREADFAILED,
        [](WorldFile& f) { f.leftVertices = 0x10000; });
    add("sector stamp outside the window", tvERRBADVERSION,
        [](WorldFile& f) { f.sectorStamp = TvStreamEncodeStamp(0x37003, 0); });
    // Restarting the engine clears the stored error but ends every object.
    const std::vector<TvUInt8> file =
        WriteWith([&](TvStream* s) { return TvWorldStreamWrite(world, s); });
    TvWorldDestroy(world);
    world = nullptr;
    for (Case& c : cases) {
        engine.ClearError();
        EXPECT_EQ(ReadFrom(c.file.Make().data, ReadWorld), nullptr) << c.name;
        EXPECT_EQ(StoredError().code, c.code) << c.name;
    }
    ASSERT_FALSE(file.empty());
    // Every proper prefix, from zero bytes up to one byte short of the full file, must be refused.
    for (size_t length = 0; length < file.size(); ++length) {
        std::vector<TvUInt8> cut(file.begin(), file.begin() + TvInt64(length));
        EXPECT_EQ(ReadFrom(cut, ReadWorld), nullptr) << length;
    }
}

TEST_F(WorldTest, VisibleSectorsFollowTheFrustumAndRunFarSideFirst) {
    TvCamera* back = MakeCamera(5, true);
    TvWorldAddCamera(world, back);
    // From x = 5 looking toward -x, both boxes are in view. Back-to-front order lists the far,
    // left sector first.
    EXPECT_EQ(Visible(back), (std::vector<TvWorldSector*>{Left(world), Right(world)}));
    world->renderOrder = tvWORLDORDERFRONTTOBACK;
    // The frame is marked dirty before the next update, so the list is rebuilt under the new
    // order.
    TvFrameMarkDirty(TvCameraGetFrame(back));
    EXPECT_EQ(Visible(back), (std::vector<TvWorldSector*>{Right(world), Left(world)}));

    TvCamera* ahead = MakeCamera(5, false);
    TvWorldAddCamera(world, ahead);
    // Looking toward +x from x = 5, the left box (ending at x = 1) lies behind the camera.
    EXPECT_EQ(Visible(ahead), (std::vector<TvWorldSector*>{Right(world)}));
    // A short far plane looking back keeps the view inside the right half.
    TvCamera* shortSight = MakeCamera(5, true, 2);
    TvWorldAddCamera(world, shortSight);
    EXPECT_EQ(Visible(shortSight), (std::vector<TvWorldSector*>{Right(world)}));

    EXPECT_EQ(TvWorldRemoveCamera(world, ahead), world);
    // The second removal of the same camera fails and returns nullptr.
    EXPECT_EQ(TvWorldRemoveCamera(world, ahead), nullptr);
    for (TvCamera* c : {back, ahead, shortSight})
        DestroyCamera(c);
}

TEST_F(WorldTest, AtomicsAreTiedToTheSectorsTheyReachAndDrawnOncePerFrame) {
    // Static so that the capture-less lambdas, converted to callbacks, can reach them.
    static int atomicDraws, sectorDraws;
    atomicDraws = sectorDraws = 0;
    TvWorldSetSectorRenderCallBack(world, [](TvWorldSector* s) {
        ++sectorDraws;
        return s;
    });
    TvClump* clump = TvClumpCreate();
    TvFrame* frame = TvFrameCreate();
    TvClumpSetFrame(clump, frame);
    TvGeometry* g = TvGeometryCreate(0, 0, tvFORMATPOSITIONS);
    // A sphere of radius 2 at the frame origin spans x -2..2. It reaches into the left box (up to
    // 1) and the right box (from -1), so the atomic is tied to both sectors.
    g->morphTargets[0].boundingSphere = {{0, 0, 0}, 2};
    TvAtomic* spanning = TvAtomicCreate();
    TvAtomicSetFrame(spanning, frame);
    TvAtomicSetGeometry(spanning, g, 0);
    spanning->renderCallBack = [](TvAtomic* a) {
        ++atomicDraws;
        return a;
    };
    TvClumpAddAtomic(clump, spanning);
    TvGeometryDestroy(g);
    TvWorldAddClump(world, clump);

    // From x = 8 looking toward -x, both sectors are visible and both get drawn.
    TvCamera* camera = MakeCamera(8, true);
    TvWorldAddCamera(world, camera);
    TvCameraBeginUpdate(camera);
    EXPECT_EQ(TvEngineInstance->currentWorld, world);
    // The frame counter is taken between begin-update and render. The atomic ends up stamped with
    // it, and it is drawn once even though two sectors list it.
    const TvUInt16 frameStamp = TvEngineInstance->renderFrame;
    EXPECT_EQ(TvWorldRender(world), world);
    TvCameraEndUpdate(camera);
    EXPECT_EQ(TvEngineInstance->currentWorld, nullptr);
    EXPECT_EQ(sectorDraws, 2);
    EXPECT_EQ(atomicDraws, 1);
    EXPECT_EQ(spanning->renderFrame, frameStamp);
    EXPECT_EQ(Left(world)->atomicTies.link.next != &Left(world)->atomicTies.link, true);
    EXPECT_EQ(Right(world)->atomicTies.link.next != &Right(world)->atomicTies.link, true);

    // Moved into the left half only: one tie, and the right sector's list empties.
    const TvVec3 move{-6, 0, 0};
    // The sphere now spans x -8..-4, inside the left box only, since the right box starts at -1.
    TvFrameTranslate(frame, &move, tvMATRIXOP_REPLACE);
    TvCameraBeginUpdate(camera);
    TvWorldRender(world);
    TvCameraEndUpdate(camera);
    EXPECT_EQ(atomicDraws, 2);
    EXPECT_TRUE(TvLinkListEmpty(&Right(world)->atomicTies));
    EXPECT_FALSE(TvLinkListEmpty(&Left(world)->atomicTies));

    // Removing the clump frees the ties; an unknown clump fails with code 4.
    EXPECT_EQ(TvWorldRemoveClump(world, clump), world);
    EXPECT_TRUE(TvLinkListEmpty(&Left(world)->atomicTies));
    EXPECT_TRUE(TvLinkListEmpty(&spanning->ties));
    EXPECT_EQ(TvWorldRemoveClump(world, clump), nullptr);
    EXPECT_EQ(StoredError().code, tvERRNOTINWORLD);
    TvClumpDestroy(clump);
    DestroyCamera(camera);
}

TEST_F(WorldTest, OnlyLocalLightsAreTiedToSectors) {
    // The point light sits at x = 5 with radius 1, reaching only the right box. The directional
    // light, despite its radius of 100, gets no sector ties.
    TvFrame* frame = TvFrameCreate();
    const TvVec3 at{5, 0, 0};
    TvFrameTranslate(frame, &at, tvMATRIXOP_REPLACE);
    TvLight* point = TvLightCreate(tvLIGHTPOINT);
    point->radius = 1;
    TvLight* sun = TvLightCreate(tvLIGHTDIRECTIONAL);
    sun->radius = 100;
    for (TvLight* l : {point, sun}) {
        TvLightSetFrame(l, frame);
        TvWorldAddLight(world, l);
    }
    // Ties are checked only after the dirty frame has been synced.
    TvFrameSyncDirty();
    EXPECT_TRUE(TvLinkListEmpty(&Left(world)->lightTies));
    ASSERT_FALSE(TvLinkListEmpty(&Right(world)->lightTies));
    EXPECT_EQ(
        TV_LINK_RECORD(TvLinkListFirst(&Right(world)->lightTies), TvSectorTie, inSector)->object,
        point);
    EXPECT_TRUE(TvLinkListEmpty(&sun->ties));
    // Point lights go on the world's local list; directional ones go on the global list.
    EXPECT_EQ(TvLinkListFirst(&world->localLights), &point->inWorld);
    EXPECT_EQ(TvLinkListFirst(&world->globalLights), &sun->inWorld);
    // Destroying a light takes it out of the world and its sectors.
    TvLightDestroy(point);
    EXPECT_TRUE(TvLinkListEmpty(&Right(world)->lightTies));
    EXPECT_TRUE(TvLinkListEmpty(&world->localLights));
    TvLightDestroy(sun);
    TvFrameDestroy(frame);
}

TEST_F(WorldTest, RemovingTheIteratorsClumpMovesTheIteratorOn) {
    TvClump* a = TvClumpCreate();
    TvClump* b = TvClumpCreate();
    TvWorldAddClump(world, a);
    TvWorldAddClump(world, b); // list: b, a
    EXPECT_EQ(world->numClumpsInWorld, 2);
    // The iterator points at b. Removing b advances it to the next link, a.
    world->currentClumpLink = &b->inWorldLink;
    TvWorldRemoveClump(world, b);
    EXPECT_EQ(world->currentClumpLink, &a->inWorldLink);
    EXPECT_EQ(world->numClumpsInWorld, 1);
    // Destroying a clump still in a world takes it out first.
    TvClumpDestroy(a);
    EXPECT_TRUE(TvLinkListEmpty(&world->clumpList));
    TvClumpDestroy(b);
}

TEST_F(WorldTest, DestroyingAWorldLetsItsMembersGo) {
    TvCamera* camera = MakeCamera(5, true);
    TvClump* clump = TvClumpCreate();
    TvWorldAddCamera(world, camera);
    TvWorldAddClump(world, clump);
    // Destroying the world detaches the camera and the clump but leaves both alive, so they are
    // destroyed separately below.
    TvWorldDestroy(world);
    world = nullptr;
    EXPECT_EQ(TvCameraGetWorld(camera), nullptr);
    EXPECT_EQ(TvClumpGetWorld(clump), nullptr);
    TvCameraBeginUpdate(camera); // no world to walk any more
    TvCameraEndUpdate(camera);
    TvClumpDestroy(clump);
    DestroyCamera(camera);
}

std::string Dump(const std::string& path) {
    // Runs the dump tool on `path` with stderr merged into stdout, and collects everything it
    // prints.
    FILE* pipe = popen((std::string(TVDUMP_PATH) + " " + path + " 2>&1").c_str(), "r");
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    pclose(pipe);
    return output;
}

TEST_F(WorldTest, TvdumpDecodesWorldChunksAndNamesWhatTheReadersRefuse) {
    // The good world's dump must include the chunk names, counts, axis, extents and the right
    // sector's tight minimum.
    const auto bytes = WriteWith([&](TvStream* s) { return TvWorldStreamWrite(world, s); });
    std::ofstream("dump.tvs", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    const std::string text = Dump("dump.tvs");
    for (const char* expected :
         {"world (type 0xb)", "sectors: 2", "axis: \"x\"", "extents: [1, -1]",
          "world sector (type 0x9)", "tightMin: [4, -1, 0]", "materials: 1"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
    WorldFile bad;
    // An axis of 12 makes the read fail; the dump must still report the error and name the axis as
    // invalid.
    bad.axis = 12;
    const Bytes badFile = bad.Make();
    std::ofstream("bad.tvs", std::ios::binary)
        .write(reinterpret_cast<const char*>(badFile.data.data()),
               std::streamsize(badFile.data.size()));
    const std::string refused = Dump("bad.tvs");
    EXPECT_NE(refused.find("readError: \"engine error 0x8000001a\""), std::string::npos) << refused;
    EXPECT_NE(refused.find("axis: \"invalid\""), std::string::npos) << refused;
}

// Every allocation a world read makes is failed in turn; partly built
// trees are torn down without leaks or stray accesses.
TEST(WorldAllocationTest, EveryFailedAllocationUnwindsTheRead) {
    // Runs with the test allocator so that allocation n can be made to fail and the live block
    // count compared before and after.
    tvtest::TestMemory::Reset();
    tvtest::EngineSession engine{{TvWorldPluginAttach},
                                 tvtest::WorldOptions(&tvtest::TestMemory::funcs)};
    ASSERT_TRUE(engine.ok());
    const std::vector<TvUInt8> file = WorldFile{}.Make().data;
    // One read first, so that free-list blocks made and released on the way
    // do not count.
    TvWorldDestroy(ReadFrom(file, ReadWorld));
    long failures = 0;
    // Fails allocation n for n = 1, 2, … until a read first succeeds. Each failed read must return
    // nullptr and leave the live count where it was.
    for (long n = 1; n < 200; ++n) {
        const long live = tvtest::TestMemory::live;
        tvtest::TestMemory::FailAt(n);
        TvWorld* world = ReadFrom(file, ReadWorld);
        tvtest::TestMemory::FailAt(0);
        if (world) {
            TvWorldDestroy(world);
            break;
        }
        ++failures;
        EXPECT_EQ(tvtest::TestMemory::live, live) << "allocation " << n;
    }
    // More than three allocation points were failed before the read could complete.
    EXPECT_GT(failures, 3);
}

} // namespace
