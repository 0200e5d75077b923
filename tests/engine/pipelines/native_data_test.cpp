// The native-data extension: a geometry whose instance data travels in the
// stream is written and read back into device buffers that draw the same
// picture; every field taken from the file is checked, and a bad or short
// file fails the read cleanly.
#include "engine/core/frame.h"
#include "engine/d3d9/d3d9device.h"
#include "engine/pipelines/pipelines.h"
#include "tests/support/scene_fixture.h"
#include "tests/support/world_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

// Serializes the geometry through tvtest::WriteWith; the lambda reports success only when
// TvGeometryStreamWrite returns non-null, and SetUp treats an empty result as a failed write.
std::vector<TvUInt8> Write(const TvGeometry* g) {
    return tvtest::WriteWith([&](TvStream* s) { return TvGeometryStreamWrite(g, s) != nullptr; });
}

// Seeks the geometry chunk before reading; if TvStreamFindChunk fails the lambda returns null
// without calling TvGeometryStreamRead, so a file cut before the chunk header also reads as null.
TvGeometry* Read(const std::vector<TvUInt8>& bytes) {
    return tvtest::ReadFrom(bytes, [](TvStream* s) {
        return TvStreamFindChunk(s, tvCHUNKGEOMETRY, nullptr, nullptr) ? TvGeometryStreamRead(s)
                                                                       : nullptr;
    });
}

// Reads four bytes at `at` in host byte order through memcpy, so no alignment is needed; the
// caller must keep at + 4 within the vector, which the scan loops do with their i + 8 <= size
// bound.
TvUInt32 U32(const std::vector<TvUInt8>& b, size_t at) {
    TvUInt32 v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
void SetU32(std::vector<TvUInt8>& b, size_t at, TvUInt32 v) {
    std::memcpy(b.data() + at, &v, 4);
}

// Each test starts from one quad that has been drawn once (so it carries instance data), the
// picture of that draw, its native-format file, and the offset of the extension body inside that
// file.
class NativeData : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(engine.ok());
        camera = engine.MakeCamera({0, 0, 0});
        // A prelit quad of two colours, instanced by drawing it once.
        g = TvGeometryCreate(4, 2, tvFORMATPOSITIONS | tvFORMATPRELIT);
        // The two lower corners are red and the two upper blue, so the picture has a gradient that
        // a wrong vertex order or colour stream after reading back would change.
        const TvVec3 p[4] = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
        for (int i = 0; i < 4; ++i) {
            g->morphTargets[0].verts[i] = p[i];
            g->preLitLum[i] = i < 2 ? TvRGBA{255, 0, 0, 255} : TvRGBA{0, 0, 255, 255};
        }
        g->morphTargets[0].boundingSphere = {{0, 0, 0}, 2};
        g->triangles[0] = {{0, 1, 2}, 0};
        g->triangles[1] = {{0, 2, 3}, 0};
        TvMaterial* m = TvMaterialCreate();
        TvGeometrySetTriangleMaterial(g, 0, m);
        TvGeometrySetTriangleMaterial(g, 1, m);
        TvMaterialDestroy(m);
        TvGeometryUnlock(g);
        ASSERT_TRUE(Draw(g));
        picture = engine.Pixels();
        ASSERT_NE(g->instanceData, nullptr);
        // Written as a native geometry is: its vertex arrays live on the
        // device only.
        g->flags |= tvFORMATNATIVE;
        // Vertices are taken away only for the write so that the writer has only the device data
        // to put in the file; putting the pointer back before any assert lets TvGeometryDestroy in
        // TearDown see the geometry's own array.
        TvVec3* verts = g->morphTargets[0].verts;
        g->morphTargets[0].verts = nullptr;
        file = Write(g);
        g->morphTargets[0].verts = verts;
        ASSERT_FALSE(file.empty());
        // The body starts with the platform and the header size.
        const TvUInt32 h = 64 + 36;
        for (size_t i = 0; i + 8 <= file.size(); ++i)
            if (U32(file, i) == tvNATIVEPLATFORM && U32(file, i + 4) == h) {
                body = i;
                break;
            }
        ASSERT_GT(body, 0u);
    }
    void TearDown() override {
        TvGeometryDestroy(g);
        TvFrame* frame = TvCameraGetFrame(camera);
        TvCameraDestroy(camera);
        TvFrameDestroy(frame);
        EXPECT_EQ(engine.Refusals(), 0u);
    }
    // Renders the geometry alone on an atomic placed at z = 4, with culling off so winding cannot
    // hide a triangle; the atomic and its frame are destroyed afterwards, while the geometry stays
    // with the caller.
    bool Draw(TvGeometry* geometry) {
        TvAtomic* atomic = TvAtomicCreate();
        TvFrame* frame = TvFrameCreate();
        const TvVec3 where{0, 0, 4};
        TvFrameTranslate(frame, &where, tvMATRIXOP_REPLACE);
        TvAtomicSetFrame(atomic, frame);
        TvAtomicSetGeometry(atomic, geometry, 0);
        const bool ok = engine.Frame(camera, [&] {
            TvD3D9SetRenderStateDeferred(D3DRS_CULLMODE, D3DCULL_NONE);
            TvAtomicRender(atomic);
        });
        TvAtomicDestroy(atomic);
        TvFrameDestroy(frame);
        return ok;
    }
    tvtest::SceneEngine engine;
    TvCamera* camera = nullptr;
    TvGeometry* g = nullptr;
    std::vector<TvUInt8> picture, file;
    size_t body = 0; // offset of the extension's plain-data body
};

// Read-back data must not be in the arena, must keep the six indices, and must point its mesh at
// the read geometry's own material before it draws within 1 per channel of the original picture.
TEST_F(NativeData, WrittenDataReadsBackAndDrawsTheSamePicture) {
    TvGeometry* back = Read(file);
    TvError e{};
    TvErrorGet(&e);
    // On failure the kept error's module and code are printed in hex.
    ASSERT_NE(back, nullptr) << std::hex << e.moduleId << " " << e.code;
    ASSERT_NE(back->instanceData, nullptr);
    const TvInstanceData* d = TvInstanceDataFromSlot(back->instanceData);
    EXPECT_EQ(d->inArena, 0);
    EXPECT_EQ(d->totalIndices, 6u);
    EXPECT_EQ(d->meshes[0].material, back->matList.materials[0]);
    ASSERT_TRUE(Draw(back));
    EXPECT_LE(tvtest::MaxDifference(picture, engine.Pixels()), 1);
    // Written again it has the same shape (serials and pool offsets are the
    // new instance's own).
    EXPECT_EQ(Write(back).size(), file.size());
    TvGeometryDestroy(back);
}

TEST_F(NativeData, EveryCheckedFieldFailsTheRead) {
    // Offsets inside the body: platform 0, h 4, header 8 (mesh record at
    // 72), element count 108, elements from 112.
    const size_t elements = body + 108;
    // The element count comes from the file itself; each element takes 8 bytes after the 4-byte
    // count, then six 16-bit indices follow, so with a count of 3 the indices start at elements +
    // 28 and stream 0 at elements + 40.
    const TvUInt32 count = U32(file, elements);
    const size_t indices = elements + 4 + 8 * count;
    const size_t stream0 = indices + 2 * 6;
    struct Case {
        const char* what;
        std::function<void(std::vector<TvUInt8>&)> spoil;
    };
    const Case cases[] = {
        {"platform", [&](auto& b) { SetU32(b, body, 8); }},
        {"header size", [&](auto& b) { SetU32(b, body + 4, 64 + 72); }},
        {"mesh count", [&](auto& b) { SetU32(b, body + 8 + 4, 2); }},
        {"primitive type", [&](auto& b) { SetU32(b, body + 8 + 12, 9); }},
        {"material index", [&](auto& b) { SetU32(b, body + 72 + 8, 1); }},
        {"vertex range", [&](auto& b) { SetU32(b, body + 72 + 24, 5); }},
        {"index range", [&](auto& b) { SetU32(b, body + 72 + 28, 4); }},
        {"primitive count", [&](auto& b) { SetU32(b, body + 72 + 32, 3); }},
        {"element count", [&](auto& b) { SetU32(b, elements, 1000); }},
        {"end marker", [&](auto& b) { b[elements + 4 + 8 * (count - 1)] = 0; }},
        {"element offset", [&](auto& b) { b[elements + 4 + 2] = 200; }},
        {"index value", [&](auto& b) { b[indices] = 7; }},
        {"stride 0", [&](auto& b) { SetU32(b, stream0 + 8, 0); }},
        {"stride past the data", [&](auto& b) { SetU32(b, stream0 + 8, 4000); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case spoils a fresh copy of the file, so exactly one field is wrong per read and an
        // earlier case cannot make a later one fail.
        std::vector<TvUInt8> spoiled = file;
        c.spoil(spoiled);
        TvGeometry* back = Read(spoiled);
        EXPECT_EQ(back, nullptr);
        if (back) TvGeometryDestroy(back);
    }
    // Cut anywhere inside the extension: a clean failure every time.
    for (size_t length = body - 12; length < file.size(); length += 3) {
        std::vector<TvUInt8> cut(file.begin(), file.begin() + long(length));
        TvGeometry* back = Read(cut);
        EXPECT_EQ(back, nullptr) << length;
        if (back) TvGeometryDestroy(back);
    }
}

// A world of one prelit sector: a quad at z = 5, red below and blue above.
TvWorld* OneSectorWorld() {
    // Unlike the two-sector world, the single sector is itself the root, with no plane sector
    // above it; the world file therefore carries one native extension.
    const TvBBox box{{10, 10, 10}, {-10, -10, -10}};
    TvWorld* world = TvWorldCreate(tvFORMATPOSITIONS | tvFORMATPRELIT, &box);
    TvMaterial* m = TvMaterialCreate();
    TvMaterialListAppend(&world->matList, m);
    TvMaterialDestroy(m);
    TvWorldSector* s = TvWorldSectorCreate(world, 4, 2);
    const TvVec3 p[4] = {{-2, -2, 5}, {2, -2, 5}, {2, 2, 5}, {-2, 2, 5}};
    for (int i = 0; i < 4; ++i) {
        s->vertices[i] = p[i];
        // Lower corners red, upper blue, as in the fixture's quad.
        s->preLitLum[i] = i < 2 ? TvRGBA{255, 0, 0, 255} : TvRGBA{0, 0, 255, 255};
    }
    s->triangles[0] = {{0, 1, 2}, 0};
    s->triangles[1] = {{0, 2, 3}, 0};
    s->tightBoundingBox = {{2, 2, 5}, {-2, -2, 5}};
    return TvWorldSetRoot(world, reinterpret_cast<TvSector*>(s));
}

std::vector<TvUInt8> WriteWorld(const TvWorld* world) {
    return tvtest::WriteWith([&](TvStream* s) { return TvWorldStreamWrite(world, s) != nullptr; });
}

TvWorld* ReadWorld(const std::vector<TvUInt8>& bytes) {
    return tvtest::ReadFrom(bytes, [](TvStream* s) {
        return TvStreamFindChunk(s, tvCHUNKWORLD, nullptr, nullptr) ? TvWorldStreamRead(s)
                                                                    : nullptr;
    });
}

TEST_F(NativeData, NativeSectorsReadBackIntoTheirBuffersAndDrawTheSamePicture) {
    // The camera is added for one frame and removed afterwards, so either world can be destroyed
    // while the fixture still owns the camera.
    auto draw = [&](TvWorld* world) {
        TvWorldAddCamera(world, camera);
        const bool ok = engine.Frame(camera, [&] {
            TvD3D9SetRenderStateDeferred(D3DRS_CULLMODE, D3DCULL_NONE);
            TvPipelinesForgetDeviceState();
            TvWorldRender(world);
        });
        TvWorldRemoveCamera(world, camera);
        return ok;
    };
    TvWorld* world = OneSectorWorld();
    ASSERT_NE(world, nullptr);
    ASSERT_TRUE(draw(world)); // instances the sector
    const std::vector<TvUInt8> sectorPicture = engine.Pixels();
    // Red below fading into blue above.
    EXPECT_GT(engine.Pixel(32, 50)[0], 200);
    EXPECT_LT(engine.Pixel(32, 50)[2], 60);
    EXPECT_GT(engine.Pixel(32, 14)[2], 200);
    EXPECT_LT(engine.Pixel(32, 14)[0], 60);
    // Written as a native world: the sectors' vertex data lives on the
    // device and travels in the extension.
    world->flags |= tvFORMATNATIVE;
    const std::vector<TvUInt8> worldFile = WriteWorld(world);
    // The world is destroyed right after writing, so everything the read-back world draws comes
    // from the file.
    TvWorldDestroy(world);
    ASSERT_FALSE(worldFile.empty());
    size_t sectorBody = 0;
    // Same scan as in SetUp; the sector's extension uses the same header size as the geometry's.
    for (size_t i = 0; i + 8 <= worldFile.size(); ++i)
        if (U32(worldFile, i) == tvNATIVEPLATFORM && U32(worldFile, i + 4) == 64 + 36) {
            sectorBody = i;
            break;
        }
    ASSERT_GT(sectorBody, 0u) << "no native data in the sector";

    TvWorld* back = ReadWorld(worldFile);
    ASSERT_NE(back, nullptr);
    ASSERT_TRUE(back->flags & tvFORMATNATIVE);
    // The root can be cast straight to a world sector because OneSectorWorld set the sector itself
    // as the root.
    auto* sector = reinterpret_cast<TvWorldSector*>(back->rootSector);
    ASSERT_NE(sector->instanceData, nullptr);
    const TvInstanceData* d = TvInstanceDataFromSlot(sector->instanceData);
    EXPECT_EQ(d->kind, tvINSTANCESECTOR);
    EXPECT_EQ(d->meshes[0].material, back->matList.materials[0]);
    ASSERT_TRUE(draw(back));
    EXPECT_LE(tvtest::MaxDifference(sectorPicture, engine.Pixels()), 1);
    // Written again it has the same size.
    EXPECT_EQ(WriteWorld(back).size(), worldFile.size());
    TvWorldDestroy(back);

    // A spoiled extension fails the whole world cleanly.
    const struct {
        const char* what;
        size_t at;
        TvUInt32 value;
    } spoils[] = {{"platform", sectorBody, 8},
                  {"header size", sectorBody + 4, 64 + 72},
                  {"material index", sectorBody + 72 + 8, 1}};
    // Each spoil changes one word in a fresh copy of the file; a bad sector extension must make
    // the whole world read return null.
    for (const auto& spoil : spoils) {
        SCOPED_TRACE(spoil.what);
        std::vector<TvUInt8> spoiled = worldFile;
        SetU32(spoiled, spoil.at, spoil.value);
        TvWorld* bad = ReadWorld(spoiled);
        EXPECT_EQ(bad, nullptr);
        if (bad) TvWorldDestroy(bad);
    }
}

} // namespace
