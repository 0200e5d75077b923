// Cameras: projection, frustum and the camera chunk.
#include "engine/core/camera.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/core/core_modules.h"
#include "engine/core/raster.h"
#include "engine/core/texture.h"
#include "engine/core/stream.h"

namespace {

constexpr TvUInt32 kHint = TvHint(tvHINTOBJECT, tvCHUNKCAMERA);
// Size of the plain-data body, checked against CameraBody by the static_assert below and used for
// both reading and writing.
constexpr TvUInt32 kBodyBytes = 32;

struct CameraModuleData {
    TvFreeList* freeList;
};
static_assert(sizeof(CameraModuleData) <= tvmodule::kCameraSize);

TvInt32 cameraOffset = 0;
TvFreeList cameraFreeList;
// The free list takes its entry size from cameraRegistry.size at the moment the module opens.
TvPluginRegistry cameraRegistry = TV_PLUGIN_REGISTRY_INIT(sizeof(TvCamera));

CameraModuleData* Data() {
    return TvEngineModule<CameraModuleData>(cameraOffset);
}

// On-disk plain-data body, in file order.
struct CameraBody {
    TvReal windowX, windowY;
    TvReal offsetX, offsetY;
    TvReal nearPlane, farPlane, fogPlane;
    TvInt32 projection;
};
static_assert(sizeof(CameraBody) == kBodyBytes);

// Maps depth a (near) to n0 + eps and b (far) to f0 - eps by a straight line; perspective maps the
// reciprocals instead. With the defaults, a device range 0..1, near 0.05 and far 10: a = 20, b =
// 0.1, zScale = 0.9998 / -19.9 ≈ -0.05024, zShift ≈ 1.00491, so a maps to 0.0001.
void UpdateDepthRange(TvCamera* camera) {
    const TvReal n0 = TvEngineInstance->device.depthNear;
    const TvReal f0 = TvEngineInstance->device.depthFar;
    const TvReal eps = (f0 - n0) * 0.0001f;
    TvReal a, b;
    if (camera->projection == tvPARALLEL) {
        a = camera->nearPlane;
        b = camera->farPlane;
    } else {
        a = 1.0f / camera->nearPlane;
        b = 1.0f / camera->farPlane;
    }
    camera->zScale = ((f0 - eps) - (n0 + eps)) / (b - a);
    camera->zShift = ((n0 + eps) + (f0 - eps) - camera->zScale * (a + b)) / 2.0f;
}

// A camera with no frame only stores the new value; derived data is rebuilt only when its frame is
// next synchronised.
void MarkFrame(TvCamera* camera) {
    if (TvFrame* frame = TvCameraGetFrame(camera)) {
        TvFrameMarkDirty(frame);
    }
}

TvVec3 Normalised(const TvVec3& v) {
    return TvVec3Scale(v, TvInvSqrt(TvVec3Dot(v, v)));
}

// The plane holds every point whose dot product with normal equals distance. Each closest flag is
// 1 when that normal component's sign bit is clear, so -0 counts as negative.
void SetPlane(TvFrustumPlane& plane, const TvVec3& normal, const TvVec3& through) {
    plane.normal = normal;
    plane.distance = TvVec3Dot(normal, through);
    plane.closestX = std::signbit(normal.x) ? 0 : 1;
    plane.closestY = std::signbit(normal.y) ? 0 : 1;
    plane.closestZ = std::signbit(normal.z) ? 0 : 1;
    plane.pad = 0;
}

// Installed as the object's sync callback. It rebuilds the view matrix, corners, planes and
// bounding box from the frame's world matrix, and leaves them unchanged when the camera has no
// frame.
TvFramedObject* CameraSync(TvFramedObject* object) {
    auto* camera = reinterpret_cast<TvCamera*>(object);
    TvFrame* frame = TvCameraGetFrame(camera);
    if (!frame) {
        return object;
    }
    const TvMatrix* world = TvFrameGetWorldMatrix(frame);
    const TvVec3 R = world->right, U = world->up, A = world->at, P = world->pos;
    const TvReal wx = camera->viewWindow.x, wy = camera->viewWindow.y;
    const TvReal rx = camera->recipViewWindow.x, ry = camera->recipViewWindow.y;
    const TvReal ox = camera->viewOffset.x, oy = camera->viewOffset.y;
    const TvReal n = camera->nearPlane, f = camera->farPlane;
    const bool perspective = camera->projection != tvPARALLEL;

    // View matrix: world to the unit view volume, x and y centred on 0.5.
    const TvReal ex = -0.5f * rx, ey = -0.5f * ry;
    TvReal fx, fy;
    if (perspective) {
        fx = 0.5f - ex * ox;
        fy = 0.5f + ey * oy;
    } else {
        fx = -ex * ox;
        fy = ey * oy;
    }
    const TvVec3 X = TvVec3Add(TvVec3Scale(R, ex), TvVec3Scale(A, fx));
    const TvVec3 Y = TvVec3Add(TvVec3Scale(U, ey), TvVec3Scale(A, fy));
    const TvVec3 Z = A;
    TvMatrix& view = camera->viewMatrix;
    view.right = {X.x, Y.x, Z.x};
    view.up = {X.y, Y.y, Z.y};
    view.at = {X.z, Y.z, Z.z};
    view.pos = {0.5f - (fx + TvVec3Dot(X, P)), 0.5f - (fy + TvVec3Dot(Y, P)), -TvVec3Dot(A, P)};
    view.flags = 0;
    view.pad1 = view.pad2 = view.pad3 = 0;
    TvMatrixOptimize(&view, nullptr);

    // Corners: 0-3 on the near plane, 4-7 on the far plane, in the order
    // (+x +y), (-x +y), (-x -y), (+x -y).
    TvVec3* c = camera->frustumCorners;
    // Each d[i] is a corner ray at distance 1, A ± window along right and up. The offset moves the
    // apex to base = P + e, so a corner at depth z is base + (d - e) * z. With no offset and the
    // defaults, the first near corner is P + 0.05 * (A + R + U).
    if (perspective) {
        const TvVec3 wR = TvVec3Scale(R, wx), wU = TvVec3Scale(U, wy);
        const TvVec3 d[4] = {TvVec3Add(TvVec3Add(A, wR), wU), TvVec3Add(TvVec3Sub(A, wR), wU),
                             TvVec3Sub(TvVec3Sub(A, wR), wU), TvVec3Sub(TvVec3Add(A, wR), wU)};
        const TvVec3 e = TvVec3Add(TvVec3Scale(R, -ox), TvVec3Scale(U, oy));
        const TvVec3 base = TvVec3Add(P, e);
        for (int i = 0; i < 4; ++i) {
            const TvVec3 slope = TvVec3Sub(d[i], e);
            c[i] = TvVec3Add(base, TvVec3Scale(slope, n));
            c[i + 4] = TvVec3Add(base, TvVec3Scale(slope, f));
        }
    } else {
        // Sign tables in corner order. The offset term scales by (1 - z), so the box is sheared
        // and the offset vanishes at z = 1. The local corners are then taken to world space by the
        // frame's matrix.
        static const TvReal sx[8] = {1, -1, -1, 1, 1, -1, -1, 1};
        static const TvReal sy[8] = {1, 1, -1, -1, 1, 1, -1, -1};
        TvVec3 local[8];
        for (int i = 0; i < 8; ++i) {
            const TvReal z = i < 4 ? n : f;
            local[i] = {sx[i] * wx - ox * (1.0f - z), sy[i] * wy + oy * (1.0f - z), z};
        }
        TvVec3TransformPoints(c, local, 8, world);
    }

    // Planes, normals pointing out of the frustum.
    TvFrustumPlane* planes = camera->frustumPlanes;
    // The order matches TvFrustumPlane's use: far through c[4], near through c[0], then four sides
    // whose normals come from cross products of corner edges. The two perspective side pairs share
    // corners c[1] and c[3] of the near face.
    SetPlane(planes[0], A, c[4]);
    SetPlane(planes[1], TvVec3Scale(A, -1.0f), c[0]);
    SetPlane(planes[2], Normalised(TvVec3Cross(TvVec3Sub(c[1], c[5]), TvVec3Sub(c[6], c[5]))),
             c[1]);
    SetPlane(planes[3], Normalised(TvVec3Cross(TvVec3Sub(c[4], c[5]), TvVec3Sub(c[1], c[5]))),
             c[1]);
    if (perspective) {
        SetPlane(planes[4], Normalised(TvVec3Cross(TvVec3Sub(c[3], c[7]), TvVec3Sub(c[4], c[7]))),
                 c[3]);
        SetPlane(planes[5], Normalised(TvVec3Cross(TvVec3Sub(c[6], c[7]), TvVec3Sub(c[3], c[7]))),
                 c[3]);
    } else {
        // Opposite sides of a parallel box are parallel, so these two planes reuse the negated
        // normals of planes 2 and 3.
        SetPlane(planes[4], TvVec3Scale(planes[2].normal, -1.0f), c[3]);
        SetPlane(planes[5], TvVec3Scale(planes[3].normal, -1.0f), c[3]);
    }
    TvBBoxCalculate(&camera->frustumBoundBox, c, 8);
    return object;
}

// The current camera is set before dirty frames are synchronised, so this camera's CameraSync runs
// before the device begin call. If that call fails, null is returned and currentCamera stays set.
TvCamera* DefaultBeginUpdate(TvCamera* camera) {
    TvEngineInstance->currentCamera = camera;
    TvFrameSyncDirty();
    return TvEngineInstance->standardFuncs[tvDEV_CAMERA_BEGIN](nullptr, camera, 0) ? camera
                                                                                   : nullptr;
}

// The logo is drawn only when its placed rectangle has positive position and size, and before the
// device end call. currentCamera is cleared only when that end call succeeds.
TvCamera* DefaultEndUpdate(TvCamera* camera) {
    if (TvRaster* logo = TvTextureGetLogoRaster()) {
        TvLogoRect r = TvLogoPlace(camera, 8);
        if (r.x > 0 && r.y > 0 && r.width > 0 && r.height > 0) TvLogoDraw(camera, logo, &r);
    }
    if (!TvEngineInstance->standardFuncs[tvDEV_CAMERA_END](nullptr, camera, 0)) {
        return nullptr;
    }
    TvEngineInstance->currentCamera = nullptr;
    return camera;
}

} // namespace

namespace tvmodule {

void* CameraOpen(void* engine, TvInt32 offset, TvInt32) {
    cameraOffset = offset;
    Data()->freeList = TvFreeListCreateStatic(cameraRegistry.size, 4, 0, 1, &cameraFreeList,
                                              TvHint(tvHINTENGINE, tvCHUNKCAMERA));
    return Data()->freeList ? engine : nullptr;
}

void* CameraClose(void* engine, TvInt32, TvInt32) {
    if (Data()->freeList) {
        TvFreeListDestroy(Data()->freeList);
        Data()->freeList = nullptr;
    }
    return engine;
}

} // namespace tvmodule

TvCamera* TvCameraCreate() {
    auto* camera = static_cast<TvCamera*>(TvFreeListTake(Data()->freeList, kHint));
    if (!camera) {
        return nullptr;
    }
    // The clear covers only sizeof(TvCamera); plugin data past it is left to the registry's
    // constructors.
    std::memset(camera, 0, sizeof(TvCamera));
    camera->object.header.type = tvOBJECTTYPECAMERA;
    camera->object.frameLink.next = camera->object.frameLink.prev = &camera->object.frameLink;
    camera->object.sync = CameraSync;
    camera->projection = tvPERSPECTIVE;
    camera->beginUpdate = DefaultBeginUpdate;
    camera->endUpdate = DefaultEndUpdate;
    camera->viewWindow = {1.0f, 1.0f};
    camera->recipViewWindow = {1.0f, 1.0f};
    camera->viewOffset = {0.0f, 0.0f};
    camera->nearPlane = 0.05f;
    camera->farPlane = 10.0f;
    camera->fogPlane = 5.0f;
    // No setter runs during creation, so the depth mapping for the defaults is computed here.
    UpdateDepthRange(camera);
    if (!TvPluginRegistryConstruct(&cameraRegistry, camera)) {
        TvFreeListGiveBack(Data()->freeList, camera);
        return nullptr;
    }
    return camera;
}

// Plugins are destructed first, then the camera leaves its frame and stops being current, and
// finally the slot returns to the free list; null is accepted and reports success.
TvBool TvCameraDestroy(TvCamera* camera) {
    if (!camera) {
        return 1;
    }
    TvPluginRegistryDestruct(&cameraRegistry, camera);
    TvFramedObjectSetFrame(&camera->object, nullptr);
    if (TvEngineInstance->currentCamera == camera) {
        TvEngineInstance->currentCamera = nullptr;
    }
    TvFreeListGiveBack(Data()->freeList, camera);
    return 1;
}

TvCamera* TvCameraSetViewWindow(TvCamera* camera, const TvVec2* window) {
    camera->viewWindow = *window;
    camera->recipViewWindow = {1.0f / window->x, 1.0f / window->y};
    MarkFrame(camera);
    return camera;
}

TvCamera* TvCameraSetViewOffset(TvCamera* camera, const TvVec2* offset) {
    camera->viewOffset = *offset;
    MarkFrame(camera);
    return camera;
}

TvCamera* TvCameraSetNearClipPlane(TvCamera* camera, TvReal nearPlane) {
    camera->nearPlane = nearPlane;
    UpdateDepthRange(camera);
    MarkFrame(camera);
    return camera;
}

TvCamera* TvCameraSetFarClipPlane(TvCamera* camera, TvReal farPlane) {
    camera->farPlane = farPlane;
    UpdateDepthRange(camera);
    MarkFrame(camera);
    return camera;
}

// Fog is not used by CameraSync or UpdateDepthRange, so the frame is not marked dirty.
TvCamera* TvCameraSetFogDistance(TvCamera* camera, TvReal fogDistance) {
    camera->fogPlane = fogDistance;
    return camera;
}

TvCamera* TvCameraSetProjection(TvCamera* camera, TvInt32 projection) {
    // Any other value returns null and leaves the projection and depth mapping as they were.
    if (projection != tvPERSPECTIVE && projection != tvPARALLEL) {
        TvErrorRaise(tvMODULECORE, TvErrorCode(tvERRBADVALUE, "Invalid projection type specified"));
        return nullptr;
    }
    camera->projection = projection;
    UpdateDepthRange(camera);
    MarkFrame(camera);
    return camera;
}

// Dispatches through the per-camera callback, which TvCameraCreate sets to DefaultBeginUpdate.
TvCamera* TvCameraBeginUpdate(TvCamera* camera) {
    return camera->beginUpdate(camera);
}

TvCamera* TvCameraEndUpdate(TvCamera* camera) {
    return camera->endUpdate(camera);
}

TvCamera* TvCameraClear(TvCamera* camera, TvRGBA* colour, TvInt32 clearMode) {
    // Unlike begin and end, which pass null, clear passes the camera as the first argument.
    return TvEngineInstance->standardFuncs[tvDEV_CAMERA_CLEAR](camera, colour, clearMode) ? camera
                                                                                          : nullptr;
}

TvCamera* TvCameraShowRaster(TvCamera* camera, void* deviceParameter, TvUInt32 flags) {
    // Through the raster layer, so the resource arena learns that a frame ended.
    return TvRasterShowRaster(camera->frameBuffer, deviceParameter, flags) ? camera : nullptr;
}

// ---- Frustum tests ----------------------------------------------------------------------

TvInt32 TvCameraFrustumTestSphere(const TvCamera* camera, const TvSphere* sphere) {
    TvInt32 result = tvSPHEREINSIDE;
    for (const TvFrustumPlane& plane : camera->frustumPlanes) {
        // d is the signed distance of the centre beyond the plane. With radius 1, d = 2 returns
        // outside at once, d = 0.5 marks the boundary, and d = -2 leaves this plane inside.
        TvReal d = TvVec3Dot(plane.normal, sphere->center) - plane.distance;
        if (d > sphere->radius) {
            return tvSPHEREOUTSIDE;
        }
        if (d > -sphere->radius) {
            result = tvSPHEREBOUNDARY;
        }
    }
    return result;
}

TvBool TvCameraSphereInside(const TvCamera* camera, const TvSphere* sphere) {
    for (const TvFrustumPlane& plane : camera->frustumPlanes) {
        // Returns 1 only when every plane has d <= -radius, so a sphere touching any plane fails.
        if (TvVec3Dot(plane.normal, sphere->center) - plane.distance > -sphere->radius) {
            return 0;
        }
    }
    return 1;
}

TvBool TvCameraBoxInside(const TvCamera* camera, const TvBBox* box) {
    for (const TvFrustumPlane& plane : camera->frustumPlanes) {
        // This is the box corner furthest along the normal. If even it is not beyond the plane,
        // the whole box is inside that plane, so a result of 1 means fully inside all six.
        const TvVec3 corner = {plane.closestX ? box->sup.x : box->inf.x,
                               plane.closestY ? box->sup.y : box->inf.y,
                               plane.closestZ ? box->sup.z : box->inf.z};
        if (TvVec3Dot(plane.normal, corner) > plane.distance) {
            return 0;
        }
    }
    return 1;
}

// ---- Camera chunk -------------------------------------------------------------------------

TvCamera* TvCameraStreamRead(TvStream* stream) {
    TvUInt32 length = 0;
    if (!TvStreamFindChunk(stream, tvCHUNKPLAINDATA, &length, nullptr)) {
        return nullptr;
    }
    CameraBody body{};
    // For example, a 24-byte body fills the window, offset, near and far. fogPlane becomes 0, and
    // projection 0 is rejected below, so the camera keeps tvPERSPECTIVE and an error is recorded.
    TvUInt32 take = std::min(length, kBodyBytes);
    if (TvStreamRead(stream, &body, take) != take) {
        return nullptr;
    }
    if (length > take && !TvStreamSkip(stream, length - take)) {
        return nullptr;
    }
    TvCamera* camera = TvCameraCreate();
    if (!camera) {
        return nullptr;
    }
    // Extensions are read before the body is applied. The setters then recompute the depth
    // mapping; marking the frame does nothing because the camera has no frame yet.
    if (!TvPluginRegistryReadExtension(&cameraRegistry, stream, camera)) {
        TvCameraDestroy(camera);
        return nullptr;
    }
    const TvVec2 window = {body.windowX, body.windowY};
    const TvVec2 offset = {body.offsetX, body.offsetY};
    TvCameraSetViewWindow(camera, &window);
    TvCameraSetViewOffset(camera, &offset);
    TvCameraSetNearClipPlane(camera, body.nearPlane);
    TvCameraSetFarClipPlane(camera, body.farPlane);
    camera->fogPlane = body.fogPlane;
    TvCameraSetProjection(camera, body.projection);
    return camera;
}

TvUInt32 TvCameraStreamGetSize(const TvCamera* camera) {
    // The length covers the plain-data chunk header, the 32-byte body and the plugin extension
    // bytes.
    return tvCHUNKHEADERSIZE + kBodyBytes +
           TvUInt32(TvPluginRegistryGetExtensionSize(&cameraRegistry, camera));
}

const TvCamera* TvCameraStreamWrite(const TvCamera* camera, TvStream* stream) {
    const CameraBody body = {camera->viewWindow.x, camera->viewWindow.y, camera->viewOffset.x,
                             camera->viewOffset.y, camera->nearPlane,    camera->farPlane,
                             camera->fogPlane,     camera->projection};
    // Writes the camera chunk header, the plain-data header, the body and then the extensions; the
    // && chain stops at the first write that fails. The body's field order must match CameraBody
    // as read by TvCameraStreamRead.
    bool ok = TvStreamWriteChunkHeader(stream, tvCHUNKCAMERA, TvCameraStreamGetSize(camera),
                                       tvLIBRARYVERSION, tvLIBRARYBUILD) &&
              TvStreamWriteChunkHeader(stream, tvCHUNKPLAINDATA, kBodyBytes, tvLIBRARYVERSION,
                                       tvLIBRARYBUILD) &&
              TvStreamWrite(stream, &body, kBodyBytes) &&
              TvPluginRegistryWriteExtension(&cameraRegistry, stream, camera);
    return ok ? camera : nullptr;
}

// ---- Plugins --------------------------------------------------------------------------------

TvInt32 TvCameraRegisterPlugin(TvInt32 size, TvUInt32 pluginId, TvPluginConstructor constructor,
                               TvPluginDestructor destructor, TvPluginCopier copier) {
    return TvPluginRegistryAdd(&cameraRegistry, size, pluginId, constructor, destructor, copier);
}

TvInt32 TvCameraSetPluginStream(TvUInt32 pluginId, TvPluginStreamReader reader,
                                TvPluginStreamWriter writer, TvPluginStreamSizer sizer) {
    return TvPluginRegistrySetStream(&cameraRegistry, pluginId, reader, writer, sizer);
}

TvInt32 TvCameraGetPluginOffset(TvUInt32 pluginId) {
    return TvPluginRegistryGetOffset(&cameraRegistry, pluginId);
}
