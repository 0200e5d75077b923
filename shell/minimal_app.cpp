// The application until the game exists: the shell's defaults bring the
// engine up and down, and every idle step renders a frame through the
// engine: a camera clears its rasters, immediate mode draws a turning
// triangle in the world and a band across the screen, the camera's end
// draws the logo, and show-raster presents. The on-screen menu (F1 cycles
// it and its help page) sets the clear colour; F12 saves the frame as a PNG
// in the working folder.
#include "shell/shell.h"

#include "engine/core/camera.h"
#include "engine/core/frame.h"
#include "engine/core/raster.h"
#include "engine/d3d9/d3d9device.h"
#include "shell/menu.h"

#include <cmath>
#include <cstdio>

namespace {

TvInt32 g_cycle = 1, g_shade = 4, g_level = 0;
const char* const kLevelNames[] = {"1", "2"};
constexpr int32_t kKeyF12 = 140;

struct Scene {
    TvCamera* camera = nullptr;
    TvFrame* frame = nullptr;
    int width = 0, height = 0; // the rasters' size
    int shots = 0;
} g_scene;

// Camera rasters follow the window's client size.
void MakeRasters(int width, int height) {
    TvCamera* camera = g_scene.camera;
    TvRasterDestroy(camera->frameBuffer);
    TvRasterDestroy(camera->depthBuffer);
    camera->frameBuffer = TvRasterCreate(width, height, 0, tvRASTERTYPECAMERA);
    camera->depthBuffer = TvRasterCreate(width, height, 0, tvRASTERTYPEZBUFFER);
    g_scene.width = width;
    g_scene.height = height;
    // Keep the picture's proportions whatever the window's shape.
    TvVec2 window = {0.5f, 0.5f * float(height) / float(width > 0 ? width : 1)};
    TvCameraSetViewWindow(camera, &window);
}

bool CreateScene() {
    g_scene.camera = TvCameraCreate();
    g_scene.frame = TvFrameCreate();
    if (!g_scene.camera || !g_scene.frame) return false;
    TvCameraSetFrame(g_scene.camera, g_scene.frame);
    TvCameraSetNearClipPlane(g_scene.camera, 0.1f);
    TvCameraSetFarClipPlane(g_scene.camera, 50.0f);
    RECT client{};
    GetClientRect(TvD3D9GetWindow(), &client);
    MakeRasters(client.right, client.bottom);
    return true;
}

void DestroyScene() {
    if (g_scene.camera) {
        TvRasterDestroy(g_scene.camera->frameBuffer);
        TvRasterDestroy(g_scene.camera->depthBuffer);
        TvCameraSetFrame(g_scene.camera, nullptr);
        TvCameraDestroy(g_scene.camera);
    }
    if (g_scene.frame) TvFrameDestroy(g_scene.frame);
    g_scene = Scene{};
}

void DrawWorld(uint32_t ms) {
    // A triangle turning about the view axis, four units ahead.
    float a = float(ms % 6283) / 1000.0f;
    TvIm3DVertex v[3];
    const TvUInt32 colours[3] = {0xffff4020u, 0xff20ff40u, 0xff4060ffu};
    for (int i = 0; i < 3; ++i) {
        float t = a + float(i) * 2.0943951f;
        v[i] = {{std::cos(t), std::sin(t), 4.0f}, {0, 0, -1}, colours[i], 0, 0};
    }
    TvD3D9Im3DRender(tvPRIMTYPETRILIST, v, 3, nullptr, 0, nullptr, 0x2 | 0x4);
}

void DrawBand(int width) {
    // A translucent band across the top of the screen.
    float w = float(width > 0 ? width : 640);
    TvIm2DVertex v[4] = {{0, 8, 0, 1, 0x80ffffffu, 0, 0},
                         {0, 24, 0, 1, 0x80ffffffu, 0, 1},
                         {w, 24, 0, 1, 0x80ff8000u, 1, 1},
                         {w, 8, 0, 1, 0x80ff8000u, 1, 0}};
    TvEngineInstance->device.setRenderState(tvRS_VERTEX_ALPHA, reinterpret_cast<void*>(1));
    TvEngineInstance->device.imRenderPrimitive(tvPRIMTYPETRIFAN, v, 4);
}

void RenderFrame() {
    TvCamera* camera = g_scene.camera;
    if (!camera || !TvD3D9GetDevice()) return;
    RECT client{};
    GetClientRect(TvD3D9GetWindow(), &client);
    if (client.right > 0 && client.bottom > 0 &&
        (client.right != g_scene.width || client.bottom != g_scene.height))
        MakeRasters(client.right, client.bottom);
    // A slow colour cycle shows that frames keep coming.
    uint32_t ms = ShellMilliseconds();
    uint32_t t = g_cycle ? ms / 16 : 0;
    TvUInt8 shade = TvUInt8(g_shade * 16 + (t % 128));
    TvRGBA colour = {TvUInt8(32 * (g_level + 1)), TvUInt8(shade / 2), shade, 255};
    TvCameraClear(camera, &colour, 3);
    if (TvCameraBeginUpdate(camera)) {
        TvEngineInstance->device.setRenderState(tvRS_CULL, reinterpret_cast<void*>(1));
        DrawWorld(g_cycle ? ms : 0);
        DrawBand(client.right);
        MenuRender(camera, nullptr);
        TvCameraEndUpdate(camera);
    }
    TvCameraShowRaster(camera, nullptr, 0);
}

void SaveScreenshot() {
    char name[64];
    std::snprintf(name, sizeof name, "screenshot%03d.png", g_scene.shots++);
    if (TvD3D9SaveScreenshot(name))
        ShellDebugMessage(name);
    else
        ShellDebugMessage("the screenshot could not be saved");
}

ShellResult AppKeys(ShellEvent event, void* record) {
    auto* key = static_cast<KeyRecord*>(record);
    if (event == SHELL_KEY_PRESS && key && key->keyCode == kKeyF12) {
        SaveScreenshot();
        return SHELL_HANDLED;
    }
    return MenuKeyHandler(event, key);
}

void OpenMenu() {
    if (!MenuOpen(1, nullptr, nullptr)) {
        ShellDebugMessage("the menu cannot be opened");
        return;
    }
    MenuAddInteger("Level", &g_level, nullptr, 0, 1, 1, kLevelNames);
    MenuAddInteger("Shade", &g_shade, nullptr, 0, 7, 1, nullptr);
    MenuAddToggle("Cycle colours_C", &g_cycle, nullptr);
}

} // namespace

ShellResult AppEventHandler(ShellEvent event, void* data) {
    switch (event) {
    case SHELL_OPEN_SHELL:
        ShellDefaultEvent(event, data);
        shellGlobals.windowTitle = "Cinder Dash";
        shellGlobals.width = 640;
        shellGlobals.height = 480;
        return SHELL_HANDLED;
    case SHELL_SETUP_INPUT:
        ShellRegisterInputHandler(SHELL_KEYBOARD, AppKeys);
        ShellRegisterInputHandler(SHELL_MOUSE, MenuMouseHandler);
        return SHELL_HANDLED;
    case SHELL_START_ENGINE: {
        ShellResult started = ShellDefaultEvent(event, data);
        if (started != SHELL_FAILED) {
            if (!CreateScene()) ShellDebugMessage("the camera cannot be made");
            OpenMenu();
        }
        return started;
    }
    case SHELL_STOP_ENGINE:
        MenuClose();
        DestroyScene();
        return ShellDefaultEvent(event, data);
    case SHELL_IDLE:
        RenderFrame();
        return SHELL_HANDLED;
    default:
        return SHELL_PASSED;
    }
}
