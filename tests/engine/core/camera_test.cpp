// Cameras: depth range, setters, frustum corners and planes, culling tests
// at their boundaries, the device calls of an update, and the camera chunk.
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/core/camera.h"
#include "engine/core/stream.h"
#include "tests/support/data_fixture.h"

namespace {

using tvtest::Bytes;
using tvtest::StoredError;

// Every test gets a running engine, a new camera and a new frame. The camera is destroyed before
// the frame hierarchy.
class CameraTest : public ::testing::Test {
  protected:
    tvtest::EngineSession engine;
    TvCamera* camera = nullptr;
    TvFrame* frame = nullptr;

    void SetUp() override {
        camera = TvCameraCreate();
        frame = TvFrameCreate();
        ASSERT_NE(camera, nullptr);
    }
    void TearDown() override {
        TvCameraDestroy(camera);
        TvFrameDestroyHierarchy(frame);
    }
    // The camera at the origin looking down +z, up +y, right +x.
    void AttachAndSync() {
        // Frustum corners, planes and bounds are read after this sync, so they follow the frame's
        // current matrix.
        TvCameraSetFrame(camera, frame);
        TvFrameSyncDirty();
    }
};

// In perspective the depth is linear in 1/z. With near 0.05 and far 10, 1/z runs from 20 to 0.1,
// which gives zScale ≈ -0.9998 / 19.9 ≈ -0.0502 and zShift ≈ 1.0049.
TEST_F(CameraTest, NewCameraDefaultsAndDepthRange) {
    EXPECT_EQ(camera->projection, tvPERSPECTIVE);
    EXPECT_FLOAT_EQ(camera->nearPlane, 0.05f);
    EXPECT_FLOAT_EQ(camera->farPlane, 10.0f);
    EXPECT_FLOAT_EQ(camera->fogPlane, 5.0f);
    // 1/z from 1/0.05 to 1/10 maps onto 0.0001 .. 0.9999.
    EXPECT_NEAR(camera->zScale * (1 / 0.05f) + camera->zShift, 0.0001f, 1e-6f);
    EXPECT_NEAR(camera->zScale * (1 / 10.0f) + camera->zShift, 0.9999f, 1e-6f);

    // Projection value 3 is refused. The call returns null, keeps the old projection and stores
    // tvERRBADVALUE.
    EXPECT_EQ(TvCameraSetProjection(camera, 3), nullptr);
    EXPECT_EQ(camera->projection, tvPERSPECTIVE);
    EXPECT_EQ(StoredError().code, tvERRBADVALUE);
    ASSERT_TRUE(TvCameraSetProjection(camera, tvPARALLEL));
    // In parallel the depth is linear in z itself: zScale ≈ 0.9998 / 9.95 ≈ 0.1005 and zShift ≈
    // 0.0001 - 0.05 × 0.1005 ≈ -0.0049.
    EXPECT_NEAR(camera->zScale * 0.05f + camera->zShift, 0.0001f, 1e-6f);
    EXPECT_NEAR(camera->zScale * 10.0f + camera->zShift, 0.9999f, 1e-6f);

    // Without a frame a setter leaves the dirty list alone.
    TvCameraSetNearClipPlane(camera, 0.5f);
    EXPECT_TRUE(TvLinkListEmpty(&TvEngineInstance->dirtyFrames));
    TvCameraSetFrame(camera, frame);
    TvFrameSyncDirty();
    TvCameraSetFarClipPlane(camera, 20.0f);
    // Once the camera has a frame, a setter marks that frame dirty again after the sync had
    // cleared it.
    EXPECT_EQ(TvFrameIsDirty(frame), 3);
}

TEST_F(CameraTest, PerspectiveCornersAndPlanes) {
    const TvReal n = 1.0f, f = 10.0f;
    TvCameraSetNearClipPlane(camera, n);
    TvCameraSetFarClipPlane(camera, f);
    AttachAndSync();
    const TvVec3* c = camera->frustumCorners;
    // Corners 0 to 3 lie on the near plane and 4 to 7 on the far plane, each in the sign order
    // (+,+), (-,+), (-,-), (+,-). With the default window a corner at depth d sits at (±d, ±d, d).
    const float sx[4] = {1, -1, -1, 1}, sy[4] = {1, 1, -1, -1};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(c[i].x, sx[i] * n, 1e-5f);
        EXPECT_NEAR(c[i].y, sy[i] * n, 1e-5f);
        EXPECT_NEAR(c[i].z, n, 1e-5f);
        EXPECT_NEAR(c[i + 4].x, sx[i] * f, 1e-4f);
        EXPECT_NEAR(c[i + 4].z, f, 1e-4f);
    }
    // The bound box encloses the corners, so its largest x is a far corner's x and its smallest z
    // is the near distance.
    EXPECT_NEAR(camera->frustumBoundBox.sup.x, f, 1e-4f);
    EXPECT_NEAR(camera->frustumBoundBox.inf.z, n, 1e-5f);
    // Every corner lies on or inside every plane.
    for (const TvFrustumPlane& p : camera->frustumPlanes)
        for (int i = 0; i < 8; ++i)
            EXPECT_LE(TvVec3Dot(p.normal, c[i]) - p.distance, 1e-3f * f);
}

// Spheres and boxes at and around every kind of plane.
TEST_F(CameraTest, FrustumTestsAtTheirBoundaries) {
    TvCameraSetNearClipPlane(camera, 1.0f);
    TvCameraSetFarClipPlane(camera, 10.0f);
    AttachAndSync();
    // The right plane passes through (5, 0, 5) with unit normal (1, 0, -1)/√2. A step of k·√2
    // along (1, 0, -1) moves the centre 2k from the plane: 2.02 lies beyond radius 2, so outside,
    // and 1.98 inward is within it, so boundary.
    const float s = std::sqrt(2.0f);
    struct Case {
        TvVec3 centre;
        float radius;
        TvInt32 test;
        TvBool inside;
    } cases[] = {
        {{0, 0, 5}, 1, tvSPHEREINSIDE, 1},
        {{0, 0, 9.5f}, 1, tvSPHEREBOUNDARY, 0}, // touching the far plane from inside
        {{0, 0, 10.99f}, 1, tvSPHEREBOUNDARY, 0},
        {{0, 0, 11.01f}, 1, tvSPHEREOUTSIDE, 0},
        {{0, 0, 1.5f}, 0.4f, tvSPHEREINSIDE, 1},
        {{0, 0, 0.5f}, 0.4f, tvSPHEREOUTSIDE, 0}, // before the near plane
        {{5, 0, 5}, 0.5f, tvSPHEREBOUNDARY, 0},   // centre on the right plane
        {{5 + 1.01f * s, 0, 5 - 1.01f * s}, 2, tvSPHEREOUTSIDE, 0},
        {{5 - 0.99f * s, 0, 5 + 0.99f * s}, 2, tvSPHEREBOUNDARY, 0},
        {{0, -5, 5}, 0.1f, tvSPHEREBOUNDARY, 0}, // bottom plane
        {{0, 6, 5}, 0.1f, tvSPHEREOUTSIDE, 0},
    };
    // The sphere cases cover both ends of the depth range. Centre 9.5 with radius 1 reaches 10.5,
    // past far 10; 11.01 is wholly beyond far. At 0.5 the sphere ends at 0.9, before near 1. At
    // the bottom plane, y = -5 at z = 5 is on the plane, and y = 6 is 1 above the top plane. Only
    // a fully inside sphere counts as inside.
    for (const Case& c : cases) {
        TvSphere sphere{c.centre, c.radius};
        EXPECT_EQ(TvCameraFrustumTestSphere(camera, &sphere), c.test)
            << c.centre.x << "," << c.centre.y << "," << c.centre.z;
        EXPECT_EQ(TvCameraSphereInside(camera, &sphere), c.inside)
            << c.centre.x << "," << c.centre.y << "," << c.centre.z;
    }
    struct BoxCase {
        TvBBox box;
        TvBool inside;
    } boxes[] = {
        {{{1, 1, 6}, {-1, -1, 4}}, 1},
        {{{1, 1, 10.5f}, {-1, -1, 9}}, 0}, // through the far plane
        {{{5.5f, 1, 5}, {4, -1, 4}}, 0},   // through the right plane
        {{{0.5f, 0.5f, 1.5f}, {-0.5f, -0.5f, 1.01f}}, 1},
    };
    // A box counts as inside only when all of it lies within. The last box's near face at z 1.01
    // is just past the near plane, and its x of ±0.5 is within the ±1.01 width there.
    for (const BoxCase& b : boxes)
        EXPECT_EQ(TvCameraBoxInside(camera, &b.box), b.inside);
}

// A parallel frustum does not widen with depth. The 2 × 1 window around x = 10 puts corners at x
// 12 and 8 and at y ±1, both near and far. The sphere at 13.1 with radius 1 ends 0.1 beyond x =
// 12.
TEST_F(CameraTest, ParallelCornersFollowTheFrame) {
    TvCameraSetProjection(camera, tvPARALLEL);
    const TvVec2 window{2, 1};
    TvCameraSetViewWindow(camera, &window);
    TvCameraSetNearClipPlane(camera, 1.0f);
    TvCameraSetFarClipPlane(camera, 5.0f);
    const TvVec3 t{10, 0, 0};
    TvFrameTranslate(frame, &t, tvMATRIXOP_REPLACE);
    AttachAndSync();
    const TvVec3* c = camera->frustumCorners;
    EXPECT_NEAR(c[0].x, 12, 1e-5f);
    EXPECT_NEAR(c[2].x, 8, 1e-5f);
    EXPECT_NEAR(c[6].y, -1, 1e-5f);
    EXPECT_NEAR(c[6].z, 5, 1e-5f);
    TvSphere inside{{10, 0, 3}, 0.5f}, beside{{13.1f, 0, 3}, 1};
    EXPECT_EQ(TvCameraFrustumTestSphere(camera, &inside), tvSPHEREINSIDE);
    EXPECT_EQ(TvCameraFrustumTestSphere(camera, &beside), tvSPHEREOUTSIDE);
}

// The lambdas capture nothing, so they convert to the table's function pointers. Their state must
// therefore be static. Clear records 21 + 100 × mode, so mode 3 logs 321.
TEST_F(CameraTest, UpdateGoesThroughTheStandardFunctions) {
    static std::vector<int> calls;
    static bool endSucceeds;
    calls.clear();
    endSucceeds = false;
    TvStandardFn* fns = TvEngineInstance->standardFuncs;
    fns[tvDEV_CAMERA_BEGIN] = [](void*, void*, TvInt32) -> TvBool {
        calls.push_back(1);
        return 1;
    };
    fns[tvDEV_CAMERA_END] = [](void*, void*, TvInt32) -> TvBool {
        calls.push_back(10);
        return endSucceeds;
    };
    fns[tvDEV_CAMERA_CLEAR] = [](void*, void*, TvInt32 mode) -> TvBool {
        calls.push_back(21 + 100 * mode);
        return 1;
    };
    TvCameraSetFrame(camera, frame);
    TvRGBA black{0, 0, 0, 255};
    EXPECT_EQ(TvCameraClear(camera, &black, 3), camera);
    EXPECT_EQ(TvCameraBeginUpdate(camera), camera);
    EXPECT_EQ(TvEngineInstance->currentCamera, camera);
    EXPECT_EQ(TvFrameIsDirty(frame), 0); // synchronised by the begin-update
    // The first end fails, so it returns null, and both end attempts appear in the log as 10.
    EXPECT_EQ(TvCameraEndUpdate(camera), nullptr);
    EXPECT_EQ(TvEngineInstance->currentCamera, camera); // a failed end keeps it
    endSucceeds = true;
    EXPECT_EQ(TvCameraEndUpdate(camera), camera);
    EXPECT_EQ(TvEngineInstance->currentCamera, nullptr);
    EXPECT_EQ(calls, (std::vector<int>{321, 1, 10, 10}));
}

TEST_F(CameraTest, ChunkWriteReadWriteIsByteIdentical) {
    const TvVec2 window{0.75f, 0.5f}, offset{0.1f, -0.2f};
    TvCameraSetViewWindow(camera, &window);
    TvCameraSetViewOffset(camera, &offset);
    TvCameraSetNearClipPlane(camera, 0.25f);
    TvCameraSetFarClipPlane(camera, 400.0f);
    TvCameraSetFogDistance(camera, 123.0f);
    TvCameraSetProjection(camera, tvPARALLEL);
    auto write = [](const TvCamera* cam) {
        TvStream* out = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSWRITE, nullptr);
        EXPECT_TRUE(TvCameraStreamWrite(cam, out));
        TvMemoryStream result{};
        TvStreamClose(out, &result);
        auto* b = static_cast<TvUInt8*>(result.buffer);
        std::vector<TvUInt8> bytes(b, b + result.length);
        // Closing a write stream hands its buffer to the caller, who frees it.
        TvFree(result.buffer);
        return bytes;
    };
    std::vector<TvUInt8> first = write(camera);
    // The written bytes are the body that TvCameraStreamGetSize reports plus 12 bytes around it.
    ASSERT_EQ(first.size(), 12 + TvCameraStreamGetSize(camera));
    TvMemoryStream source{first.data(), TvUInt32(first.size())};
    TvStream* in = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSREAD, &source);
    // The reader is moved to the camera chunk before reading, and the second write must match the
    // first byte for byte.
    ASSERT_TRUE(TvStreamFindChunk(in, tvCHUNKCAMERA, nullptr, nullptr));
    TvCamera* back = TvCameraStreamRead(in);
    TvStreamClose(in, nullptr);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->projection, tvPARALLEL);
    EXPECT_FLOAT_EQ(back->recipViewWindow.x, 1 / 0.75f);
    EXPECT_FLOAT_EQ(back->fogPlane, 123.0f);
    EXPECT_EQ(write(back), first);
    TvCameraDestroy(back);
}

TEST_F(CameraTest, ShortAndLongBodies) {
    // 12 bytes: window and first offset only; the rest stays zero, so the
    // projection stays at its default.
    Bytes shortBody;
    shortBody.header(1, 12).f32(2).f32(3).f32(0.5f).header(3, 0);
    // 40 bytes: the tail after the 32 the camera knows is skipped.
    Bytes longBody;
    // The eight 4-byte words are the 32 known bytes: window, offset, near, far 50, fog 20, and a
    // final 2, which the read turns into tvPARALLEL.
    longBody.header(1, 40).f32(1).f32(1).f32(0).f32(0).f32(1).f32(50).f32(20).u32(2);
    longBody.u32(0xdeadbeef).u32(0xdeadbeef).header(3, 0);
    for (Bytes* b : {&shortBody, &longBody}) {
        TvMemoryStream source{b->data.data(), TvUInt32(b->data.size())};
        TvStream* in = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSREAD, &source);
        TvCamera* read = TvCameraStreamRead(in);
        ASSERT_NE(read, nullptr);
        // In both cases reading ends at the end of the data.
        EXPECT_EQ(in->source.memory.position, in->source.memory.size);
        if (b == &shortBody) {
            EXPECT_FLOAT_EQ(read->viewWindow.y, 3);
            EXPECT_FLOAT_EQ(read->viewOffset.x, 0.5f);
            EXPECT_FLOAT_EQ(read->farPlane, 0);
            EXPECT_EQ(read->projection, tvPERSPECTIVE);
        } else {
            EXPECT_FLOAT_EQ(read->farPlane, 50);
            EXPECT_EQ(read->projection, tvPARALLEL);
        }
        TvCameraDestroy(read);
        TvStreamClose(in, nullptr);
    }
}

} // namespace
