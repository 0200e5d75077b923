/*
 * Brings an engine up on the Direct3D 9 device system over a Win32 window, with world, pipeline,
 * animation, hierarchy, skin and particle plugins attached, then fills any empty camera begin,
 * end, clear and show slots with local functions. Those work on the device the D3D9 layer exposes:
 * begin sets view, projection and viewport from the camera and opens a scene, show closes the
 * scene and presents. Read copies the back buffer as RGBA bytes, and Pixel, WritePng and
 * CompareWithReference all report that last read frame.
 */
#include "tests/support/scene_fixture.h"

#include "engine/anim/anim.h"
#include "engine/core/camera.h"
#include "engine/core/frame.h"
#include "engine/d3d9/d3d9device.h"
#include "tools/pngout/png_out.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#include <stb_image.h>

namespace tvtest {

namespace {

// Plain camera functions for a device layer that has none yet.
TvBool CameraBegin(void*, void* in, TvInt32) {
    auto* camera = static_cast<TvCamera*>(in);
    IDirect3DDevice9* device = TvD3D9GetDevice();
    if (!device) return 0;
    TvMatrix inverse;
    TvMatrixInvert(&inverse, TvFrameGetWorldMatrix(TvCameraGetFrame(camera)));
    // The rows are the inverse world matrix's right, up, at and pos with each x component negated,
    // which negates the view-space x of every point.
    D3DMATRIX view{-inverse.right.x, inverse.right.y, inverse.right.z, 0,
                   -inverse.up.x,    inverse.up.y,    inverse.up.z,    0,
                   -inverse.at.x,    inverse.at.y,    inverse.at.z,    0,
                   -inverse.pos.x,   inverse.pos.y,   inverse.pos.z,   1};
    device->SetTransform(D3DTS_VIEW, &view);
    const float rx = camera->recipViewWindow.x, ry = camera->recipViewWindow.y;
    const float ox = camera->viewOffset.x, oy = camera->viewOffset.y;
    const float n = camera->nearPlane, f = camera->farPlane;
    D3DMATRIX projection{};
    // Reciprocal view window scales x and y; the offset terms shift them by the view offset. _34 =
    // 1 puts view z into w, and _33, _43 map z = n to depth 0 and z = f to 1: with n = 0.1, f =
    // 100, depth = _33·(z − n)/z gives 0 at 0.1 and 1 at 100.
    projection._11 = rx;
    projection._22 = ry;
    projection._31 = ox * rx;
    projection._32 = oy * ry;
    projection._41 = -ox * rx;
    projection._42 = -oy * ry;
    projection._34 = 1;
    projection._33 = f / (f - n);
    projection._43 = -projection._33 * n;
    device->SetTransform(D3DTS_PROJECTION, &projection);
    const D3DPRESENT_PARAMETERS* pp = TvD3D9GetPresentParameters();
    // The viewport covers the whole back buffer with the full 0..1 depth range.
    D3DVIEWPORT9 viewport{0, 0, pp->BackBufferWidth, pp->BackBufferHeight, 0, 1};
    device->SetViewport(&viewport);
    // The scene stays open through CameraEnd; Show ends it before presenting.
    return TvD3D9BeginScene();
}

TvBool CameraEnd(void*, void*, TvInt32) {
    return 1;
}

TvBool CameraClear(void*, void* in, TvInt32 mode) {
    IDirect3DDevice9* device = TvD3D9GetDevice();
    if (!device) return 0;
    const auto* c = static_cast<const TvRGBA*>(in);
    DWORD flags = 0;
    // Mode bit 1 clears the colour target and bit 2 the depth buffer; Frame passes 3 for both.
    // Depth clears to 1.0, the far end of the viewport range.
    if (mode & 1) flags |= D3DCLEAR_TARGET;
    if (mode & 2) flags |= D3DCLEAR_ZBUFFER;
    return SUCCEEDED(device->Clear(0, nullptr, flags,
                                   D3DCOLOR_ARGB(c->alpha, c->red, c->green, c->blue), 1.0f, 0));
}

TvBool Show(void*, void*, TvInt32) {
    IDirect3DDevice9* device = TvD3D9GetDevice();
    if (!device) return 0;
    // The scene is ended only when one is open, so Show also works without a preceding begin.
    if (TvD3D9InScene()) {
        device->EndScene();
        TvD3D9ClearInScene();
    }
    return SUCCEEDED(device->Present(nullptr, nullptr, nullptr, nullptr));
}

HWND MakeWindow(int width, int height) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "SceneTest";
    // The result is not checked, so a second fixture in one process goes on with the class already
    // registered.
    RegisterClassA(&wc);
    return CreateWindowExA(0, "SceneTest", "scene test", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                           CW_USEDEFAULT, width, height, nullptr, nullptr, nullptr, nullptr);
}

} // namespace

SceneEngine::SceneEngine(int width, int height, TvUInt32 arenaBytes)
    : width_(width), height_(height) {
    window_ = MakeWindow(width, height);
    // Without a window, ok_ stays false and no engine is started.
    if (!window_) return;
    session_.emplace(
        std::initializer_list<tvtest::EngineSession::Attach>{
            TvWorldPluginAttach, TvPipelinePluginAttach, TvAnimPluginAttach,
            TvHierarchyPluginAttach, TvSkinPluginAttach, TvParticlesPluginAttach},
        tvtest::SessionOptions{
            .arenaSize = arenaBytes, .system = TvD3D9DeviceSystem(), .openParam = &window_});
    ok_ = session_->ok();
    if (!ok_) return;
    // Only empty slots are filled, so a device layer's own camera and show functions are kept.
    TvStandardFn* fns = TvEngineInstance->standardFuncs;
    if (fns[tvDEV_CAMERA_BEGIN] == TvStandardFnNone) fns[tvDEV_CAMERA_BEGIN] = CameraBegin;
    if (fns[tvDEV_CAMERA_END] == TvStandardFnNone) fns[tvDEV_CAMERA_END] = CameraEnd;
    if (fns[tvDEV_CAMERA_CLEAR] == TvStandardFnNone) fns[tvDEV_CAMERA_CLEAR] = CameraClear;
    if (fns[tvDEV_SHOW_RASTER] == TvStandardFnNone) fns[tvDEV_SHOW_RASTER] = Show;
    // Taken after start-up, so Refusals counts only refusals made during the test.
    refusalsAtStart_ = tvd3d9::GetRefusalCount();
}

SceneEngine::~SceneEngine() {
    session_.reset();
    if (window_) DestroyWindow(window_);
}

TvCamera* SceneEngine::MakeCamera(const TvVec3& eye, TvReal nearPlane, TvReal farPlane) {
    TvCamera* camera = TvCameraCreate();
    TvFrame* frame = TvFrameCreate();
    if (!camera || !frame) return nullptr;
    TvFrameTranslate(frame, &eye, tvMATRIXOP_REPLACE);
    TvCameraSetFrame(camera, frame);
    TvVec2 window{0.5f, 0.5f};
    TvCameraSetViewWindow(camera, &window);
    TvCameraSetNearClipPlane(camera, nearPlane);
    TvCameraSetFarClipPlane(camera, farPlane);
    return camera;
}

bool SceneEngine::Read() {
    UINT w = 0, h = 0;
    std::vector<BYTE> rgba;
    if (!tvd3d9::ReadBackBufferRGBA(TvD3D9GetDevice(), &w, &h, &rgba)) return false;
    // Width and height come from the read back buffer, replacing the size asked for at
    // construction.
    width_ = int(w);
    height_ = int(h);
    pixels_.assign(rgba.begin(), rgba.end());
    return true;
}

std::array<int, 4> SceneEngine::Pixel(int x, int y) const {
    const size_t i = (size_t(y) * size_t(width_) + size_t(x)) * 4;
    // Coordinates past the last read, including negative ones that wrap to huge indices, give -1
    // in every channel.
    if (i + 3 >= pixels_.size()) return {-1, -1, -1, -1};
    return {pixels_[i], pixels_[i + 1], pixels_[i + 2], pixels_[i + 3]};
}

std::uint64_t SceneEngine::Refusals() const {
    return tvd3d9::GetRefusalCount() - refusalsAtStart_;
}

bool SceneEngine::WritePng(const std::string& path) const {
    return tvtools::WriteRgbaPng(path, width_, height_, pixels_);
}

int SceneEngine::CompareWithReference(const std::string& name, int tolerance) const {
    const std::string path = std::string(TV_TEST_DATA_DIR) + "/" + name + ".png";
    const char* write = std::getenv("TV_WRITE_REFERENCE");
    if (write && std::strcmp(write, "1") == 0) {
        // Alpha is written as 255; the comparison below checks only channels 0 to 2 anyway.
        std::vector<std::uint8_t> opaque = pixels_;
        for (size_t i = 3; i < opaque.size(); i += 4)
            opaque[i] = 255;
        return tvtools::WriteRgbaPng(path, width_, height_, opaque) ? 0 : -1;
    }
    int w = 0, h = 0, n = 0;
    // Asking stbi_load for 4 channels yields RGBA whatever the file holds; n receives the file's
    // own count.
    unsigned char* ref = stbi_load(path.c_str(), &w, &h, &n, 4);
    if (!ref) return -1;
    int bad = -1;
    // A size mismatch leaves bad at -1.
    if (w == width_ && h == height_ && pixels_.size() == size_t(w) * size_t(h) * 4) {
        bad = 0;
        for (size_t i = 0; i < size_t(w) * size_t(h); ++i)
            for (int c = 0; c < 3; ++c)
                if (std::abs(int(pixels_[i * 4 + c]) - int(ref[i * 4 + c])) > tolerance) {
                    // The break counts a pixel once however many of its channels differ.
                    ++bad;
                    break;
                }
    }
    stbi_image_free(ref);
    return bad;
}

int MaxDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    // 256 exceeds any byte difference, so it marks pictures of different sizes.
    if (a.size() != b.size()) return 256;
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

} // namespace tvtest
