// Cameras: a view into the world from a frame, and its frustum.
//
// Owns: the camera free list and plugin registry (engine data 0x405). A
// camera hangs on a frame (TvFramedObjectSetFrame) and renders into its frame
// buffer and optional depth buffer. Its view matrix, frustum corners, planes
// and bounding box are derived whenever its frame's hierarchy is synchronised
// (setters mark the frame dirty so the next begin-update refreshes them).
//
// Call order: create, set the view window, clip planes and rasters, attach
// to a frame; then every frame TvCameraClear, TvCameraBeginUpdate (which
// synchronises dirty frames), rendering, TvCameraEndUpdate,
// TvCameraShowRaster. The device work goes through the engine's standard
// functions 21, 1, 10 and 20.
//
// Bad input: an invalid projection records 0x80000003 and changes nothing. A
// camera chunk's plain-data body is read up to its 32 bytes (a shorter body
// leaves the rest zero, a longer one has its tail skipped); a version
// outside the window fails with 0x80000004.
#pragma once

#include "engine/core/engine.h"
#include "engine/core/frame.h"
#include "engine/core/matrix.h"

struct TvRaster;
struct TvStream;

enum TvCameraProjection : TvInt32 {
    tvPERSPECTIVE = 1,
    tvPARALLEL = 2,
};

constexpr TvUInt8 tvOBJECTTYPECAMERA = 4;

// A point p is outside when normal . p - distance > 0.
struct TvFrustumPlane {
    TvVec3 normal; // points out of the frustum
    TvReal distance;
    // 1 where the normal's component has its sign bit clear: which box
    // corner lies furthest along the normal.
    TvUInt8 closestX, closestY, closestZ;
    TvUInt8 pad;
};

struct TvCamera;
typedef TvCamera* (*TvCameraCallBack)(TvCamera* camera);

struct TvCamera {
    TvFramedObject object; // header type 4; parent = the frame
    TvInt32 projection;
    TvCameraCallBack beginUpdate;
    TvCameraCallBack endUpdate;
    TvMatrix viewMatrix; // world to view
    TvRaster* frameBuffer;
    TvRaster* depthBuffer;
    TvVec2 viewWindow; // half-size of the window at distance 1
    TvVec2 recipViewWindow;
    TvVec2 viewOffset;
    TvReal nearPlane;
    TvReal farPlane;
    TvReal fogPlane;
    TvReal zScale;
    TvReal zShift;
    TvFrustumPlane frustumPlanes[6]; // far, near, then the four sides
    TvBBox frustumBoundBox;
    TvVec3 frustumCorners[8]; // 0-3 near, 4-7 far
};

// Sphere and box test results.
enum TvFrustumTestResult : TvInt32 {
    tvSPHEREOUTSIDE = 0,
    tvSPHEREBOUNDARY = 1,
    tvSPHEREINSIDE = 2,
};

TvCamera* TvCameraCreate();
TvBool TvCameraDestroy(TvCamera* camera);

TvCamera* TvCameraSetViewWindow(TvCamera* camera, const TvVec2* window);
TvCamera* TvCameraSetViewOffset(TvCamera* camera, const TvVec2* offset);
TvCamera* TvCameraSetNearClipPlane(TvCamera* camera, TvReal nearPlane);
TvCamera* TvCameraSetFarClipPlane(TvCamera* camera, TvReal farPlane);
TvCamera* TvCameraSetFogDistance(TvCamera* camera, TvReal fogDistance);
TvCamera* TvCameraSetProjection(TvCamera* camera, TvInt32 projection);
inline TvFrame* TvCameraGetFrame(const TvCamera* camera) {
    return TvFramedObjectGetFrame(&camera->object);
}
inline void TvCameraSetFrame(TvCamera* camera, TvFrame* frame) {
    TvFramedObjectSetFrame(&camera->object, frame);
}

TvCamera* TvCameraBeginUpdate(TvCamera* camera);
TvCamera* TvCameraEndUpdate(TvCamera* camera);
TvCamera* TvCameraClear(TvCamera* camera, TvRGBA* colour, TvInt32 clearMode);
TvCamera* TvCameraShowRaster(TvCamera* camera, void* deviceParameter, TvUInt32 flags);

TvInt32 TvCameraFrustumTestSphere(const TvCamera* camera, const TvSphere* sphere);
TvBool TvCameraSphereInside(const TvCamera* camera, const TvSphere* sphere);
TvBool TvCameraBoxInside(const TvCamera* camera, const TvBBox* box);

// Reads a camera chunk's body (the stream just past the type-5 header).
TvCamera* TvCameraStreamRead(TvStream* stream);
// Writes the whole chunk, header included.
const TvCamera* TvCameraStreamWrite(const TvCamera* camera, TvStream* stream);
// Length of the chunk's body (the header's length field).
TvUInt32 TvCameraStreamGetSize(const TvCamera* camera);

TvInt32 TvCameraRegisterPlugin(TvInt32 size, TvUInt32 pluginId, TvPluginConstructor constructor,
                               TvPluginDestructor destructor, TvPluginCopier copier);
TvInt32 TvCameraSetPluginStream(TvUInt32 pluginId, TvPluginStreamReader reader,
                                TvPluginStreamWriter writer, TvPluginStreamSizer sizer);
TvInt32 TvCameraGetPluginOffset(TvUInt32 pluginId);
