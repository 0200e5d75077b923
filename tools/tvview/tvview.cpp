// tvview: looks at a world or clump file the way an author checks a model.
//
//   tvview [--anim FILE.anm] [--shot OUT.png] [--size WxH] FILE
//
// Opens FILE (a world or a clump; paths relative or absolute), finds its
// textures beside it, frames it with a camera and draws it through the
// engine's pipelines. Mouse: drag with the left button to orbit, the wheel
// to come closer. Keys: W/S fly forward and back, A/D sideways, R/F up and
// down, Escape quits. A clump with a skin plays --anim on its bones.
// --shot draws a couple of frames, writes the last as a PNG and exits (runs
// headless with SDL_VIDEODRIVER=offscreen). Exit code 1 when the file cannot
// be read or the engine cannot start, 2 for usage.
#include "engine/anim/anim.h"
#include "engine/core/camera.h"
#include "engine/core/frame.h"
#include "engine/core/image.h"
#include "engine/core/stream.h"
#include "engine/d3d9/d3d9device.h"
#include "engine/pipelines/pipelines.h"
#include "engine/world/world.h"
#include "platform/win32/win32.h"
#include "shell/filesystem.h"
#include "shell/imagereaders.h"
#include "tools/pngout/png_out.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Options {
    std::string file, anim, shot;
    int width = 640, height = 480;
};

// Each of --anim, --shot and --size consumes the next argument, so a flag given as the last
// argument fails. The first bare word becomes the file, and a second bare word or an unknown flag
// fails. For example "--size 800x600 car.dff" sets 800 by 600, while "--size 800" fails the
// sscanf.
bool ParseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--anim" || a == "--shot" || a == "--size") && i + 1 < argc) {
            const std::string v = argv[++i];
            if (a == "--anim") o->anim = v;
            if (a == "--shot") o->shot = v;
            if (a == "--size" && std::sscanf(v.c_str(), "%dx%d", &o->width, &o->height) != 2)
                return false;
        } else if (!a.empty() && a[0] != '-' && o->file.empty()) {
            o->file = a;
        } else {
            return false;
        }
    }
    // The file is required, and both sizes must lie in 1..4096 whether or not --size was given.
    return !o->file.empty() && o->width > 0 && o->height > 0 && o->width <= 4096 &&
           o->height <= 4096;
}

// Keeps everything up to and including the last '/', so "models/car.dff" gives "models/", and a
// bare "car.dff" gives "./". Only forward slashes are looked for.
std::string Directory(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

// The type of the file's first chunk, or 0.
TvUInt32 FirstChunk(const std::string& path) {
    // Reads just the first chunk header so Run can pick the reader; ReadChunk then opens the file
    // a second time.
    TvStream* s = TvStreamOpen(tvSTREAMTYPEPATH, tvSTREAMACCESSREAD, path.c_str());
    if (!s) return 0;
    TvUInt32 type = 0, length = 0, version = 0, build = 0;
    if (!TvStreamReadChunkHeader(s, &type, &length, &version, &build)) type = 0;
    TvStreamClose(s, nullptr);
    return type;
}

// Opens the file, seeks to the first chunk of the given type and hands the stream to read only
// when that chunk is found. It returns null when the file won't open or the chunk is absent, and
// closes the stream in every case.
template <typename Read> void* ReadChunk(const std::string& path, TvUInt32 type, Read read) {
    TvStream* s = TvStreamOpen(tvSTREAMTYPEPATH, tvSTREAMACCESSREAD, path.c_str());
    if (!s) return nullptr;
    void* object = TvStreamFindChunk(s, type, nullptr, nullptr) ? read(s) : nullptr;
    TvStreamClose(s, nullptr);
    return object;
}

// Searches depth first, the frame itself before its children in list order, and returns the first
// hierarchy found.
TvHierarchy* FindHierarchy(TvFrame* frame) {
    if (!frame) return nullptr;
    if (TvHierarchy* h = TvHierarchyFromFrame(frame)) return h;
    for (TvFrame* child = frame->child; child; child = child->next)
        if (TvHierarchy* h = FindHierarchy(child)) return h;
    return nullptr;
}

// Orbit state shared by WindowProc, which edits it from input, and PlaceCamera, which turns it
// into a camera matrix each frame; yaw and pitch are in degrees.
struct View {
    TvVec3 centre{0, 0, 0};
    float radius = 1, distance = 3, yaw = 30, pitch = 20;
    TvVec3 offset{0, 0, 0}; // flown by the keys, in world space
};

// Converts yaw and pitch to radians and builds back, the unit vector from the orbit centre out to
// the camera. For yaw 30 and pitch 20, back is about (0.47, 0.34, -0.81), and the camera sits
// distance units along it, looking the opposite way.
void PlaceCamera(TvCamera* camera, const View& v) {
    const float y = v.yaw * 3.14159265f / 180, p = v.pitch * 3.14159265f / 180;
    const TvVec3 back{std::cos(p) * std::sin(y), std::sin(p), -std::cos(p) * std::cos(y)};
    TvVec3 at = TvVec3Scale(back, -1);
    TvVec3 worldUp{0, 1, 0};
    // Pitch is clamped to ±89 in WindowProc, so at never lines up with worldUp and this cross
    // product never collapses to zero before normalizing.
    TvVec3 right = TvVec3Cross(worldUp, at);
    TvVec3Normalize(&right, &right);
    const TvVec3 up = TvVec3Cross(at, right);
    TvFrame* frame = TvCameraGetFrame(camera);
    TvMatrix* m = TvFrameGetMatrix(frame);
    m->right = right;
    m->up = up;
    m->at = at;
    m->pos = TvVec3Add(TvVec3Add(v.centre, v.offset), TvVec3Scale(back, v.distance));
    m->flags = 0;
    TvFrameMarkDirty(frame);
    // The clip planes scale with the model. A radius of 50 gives near 0.5, and 0.01 is the floor
    // for tiny models; far is 20 radii plus the orbit distance.
    TvCameraSetNearClipPlane(camera, std::max(0.01f, v.radius * 0.01f));
    TvCameraSetFarClipPlane(camera, v.radius * 20 + v.distance);
}

// Each light gets a frame of its own whose at axis is the normalized direction, with right and up
// built the same way as the camera's. The caller owns the light and its frame and frees both in
// Run.
TvLight* AddLight(TvWorld* world, TvInt32 type, TvRGBAReal colour, const TvVec3& at) {
    TvLight* light = TvLightCreate(type);
    if (!light) return nullptr;
    TvLightSetColor(light, &colour);
    TvFrame* frame = TvFrameCreate();
    TvMatrix* m = TvFrameGetMatrix(frame);
    TvVec3Normalize(&m->at, &at);
    TvVec3 up{0, 1, 0};
    m->right = TvVec3Cross(up, m->at);
    TvVec3Normalize(&m->right, &m->right);
    m->up = TvVec3Cross(m->at, m->right);
    m->flags = 0;
    TvFrameMarkDirty(frame);
    TvLightSetFrame(light, frame);
    TvWorldAddLight(world, light);
    return light;
}

// theView is reached by WindowProc through viewForInput, and quit is set by WindowProc and read by
// the frame loop in Run.
View theView;
View* viewForInput = &theView;
bool quit = false;

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
    // Holds the cursor position of the previous drag step; button-down resets it so a new drag
    // starts without a jump.
    static int lastX = 0, lastY = 0;
    View& v = *viewForInput;
    switch (message) {
    case WM_CLOSE:
        quit = true;
        return 0;
    case WM_KEYDOWN: {
        // Each key press moves the offset by a tenth of the radius. forward is the horizontal part
        // of the camera's at vector, and side equals the right vector PlaceCamera builds for the
        // same yaw.
        const float step = v.radius * 0.1f;
        const float y = v.yaw * 3.14159265f / 180;
        const TvVec3 forward{-std::sin(y), 0, std::cos(y)}, side{std::cos(y), 0, std::sin(y)};
        switch (w) {
        case 0x1B: // Escape
            quit = true;
            break;
        case 'W':
            v.offset = TvVec3Add(v.offset, TvVec3Scale(forward, step));
            break;
        case 'S':
            v.offset = TvVec3Add(v.offset, TvVec3Scale(forward, -step));
            break;
        case 'A':
            v.offset = TvVec3Add(v.offset, TvVec3Scale(side, step));
            break;
        case 'D':
            v.offset = TvVec3Add(v.offset, TvVec3Scale(side, -step));
            break;
        case 'R':
            v.offset.y += step;
            break;
        case 'F':
            v.offset.y -= step;
            break;
        }
        return 0;
    }
    case WM_LBUTTONDOWN:
        // Casting to short keeps negative client coordinates negative.
        lastX = short(LOWORD(l));
        lastY = short(HIWORD(l));
        return 0;
    case WM_MOUSEMOVE:
        if (w & MK_LBUTTON) {
            const int x = short(LOWORD(l)), y = short(HIWORD(l));
            // Half a degree per pixel dragged, with pitch held inside ±89 degrees.
            v.yaw += float(x - lastX) * 0.5f;
            v.pitch = std::clamp(v.pitch + float(y - lastY) * 0.5f, -89.0f, 89.0f);
            lastX = x;
            lastY = y;
        }
        return 0;
    case WM_MOUSEWHEEL: {
        const short delta = short(HIWORD(w));
        // Each wheel notch forward scales the distance by 0.9 and back by 1.1, never below 5% of
        // the radius.
        v.distance = std::max(v.radius * 0.05f, v.distance * (delta > 0 ? 0.9f : 1.1f));
        return 0;
    }
    }
    return DefWindowProcA(window, message, w, l);
}

int Run(const Options& o) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = WindowProc;
    wc.lpszClassName = "TvView";
    RegisterClassA(&wc);
    const std::string title = "tvview " + o.file;
    HWND window =
        CreateWindowExA(0, "TvView", title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                        CW_USEDEFAULT, o.width, o.height, nullptr, nullptr, nullptr, nullptr);
    if (!window) {
        std::fprintf(stderr, "tvview: no window\n");
        return 1;
    }
    // The calls run in order and stop at the first failure: device system, then init, the plugins,
    // open on the window and start. Teardown at the end of Run reverses the last three.
    if (!TvEngineSetDeviceSystem(TvD3D9DeviceSystem()) || !TvEngineInit(nullptr, 0, 32u << 20) ||
        !TvWorldPluginAttach() || !TvPipelinePluginAttach() || !TvCollisionPluginAttach() ||
        !TvAnimPluginAttach() || !TvHierarchyPluginAttach() || !TvSkinPluginAttach() ||
        !TvEngineOpen(&window) || !TvEngineStart()) {
        std::fprintf(stderr, "tvview: the engine did not start\n");
        return 1;
    }
    TvImageRegisterFormat("bmp", TvBmpRead, nullptr);
    TvImageRegisterFormat("png", TvPngRead, nullptr);
    TvFsManagerOpen(-1);
    TvFsMount();
    const std::string folder = Directory(o.file);
    // Textures are looked for beside the file and in its textures folder, e.g.
    // "models/;models/textures/".
    const std::string images = folder + ";" + folder + "textures/";
    TvImageSetPath(images.c_str());

    int status = 0;
    TvWorld* world = nullptr;
    TvClump* clump = nullptr;
    TvHierarchy* hierarchy = nullptr;
    TvAnimation* animation = nullptr;
    View& view = theView;
    const TvUInt32 type = FirstChunk(o.file);
    // Any other first chunk, or a failed read, leaves both world and clump null and ends with
    // status 1.
    if (type == tvCHUNKWORLD) {
        world = static_cast<TvWorld*>(ReadChunk(o.file, tvCHUNKWORLD, TvWorldStreamRead));
    } else if (type == tvCHUNKCLUMP) {
        clump = static_cast<TvClump*>(ReadChunk(o.file, tvCHUNKCLUMP, TvClumpStreamRead));
    }
    if (!world && !clump) {
        std::fprintf(stderr, "tvview: %s is not a world or clump file the engine can read\n",
                     o.file.c_str());
        status = 1;
    }
    TvLight* lights[2] = {};
    TvCamera* camera = nullptr;
    if (status == 0) {
        if (clump) {
            // A small world of its own gives the clump lights.
            const TvBBox box{{1e6f, 1e6f, 1e6f}, {-1e6f, -1e6f, -1e6f}};
            world = TvWorldCreate(tvFORMATPOSITIONS | tvFORMATLIGHTING, &box);
            TvWorldSector* sector = world ? TvWorldSectorCreate(world, 0, 0) : nullptr;
            if (!sector || !TvWorldSetRoot(world, reinterpret_cast<TvSector*>(sector))) status = 1;
            // The clump frame's world matrix is requested before the atomics' world bounding
            // spheres are read.
            TvFrameGetWorldMatrix(TvClumpGetFrame(clump));
            TvBBox bounds{{-1e30f, -1e30f, -1e30f}, {1e30f, 1e30f, 1e30f}};
            // Grows bounds to enclose every atomic's world bounding sphere; the lambda captures
            // nothing, so it can serve as a plain callback with bounds passed through data.
            TvClumpForAllAtomics(
                clump,
                [](TvAtomic* a, void* data) {
                    auto* b = static_cast<TvBBox*>(data);
                    const TvSphere* s = TvAtomicGetWorldBoundingSphere(a);
                    b->sup.x = std::max(b->sup.x, s->center.x + s->radius);
                    b->sup.y = std::max(b->sup.y, s->center.y + s->radius);
                    b->sup.z = std::max(b->sup.z, s->center.z + s->radius);
                    b->inf.x = std::min(b->inf.x, s->center.x - s->radius);
                    b->inf.y = std::min(b->inf.y, s->center.y - s->radius);
                    b->inf.z = std::min(b->inf.z, s->center.z - s->radius);
                    return a;
                },
                &bounds);
            // Centre and radius come from the box only when this test passes; otherwise View's
            // defaults stay.
            if (bounds.sup.x >= bounds.inf.x) {
                view.centre = TvVec3Scale(TvVec3Add(bounds.sup, bounds.inf), 0.5f);
                const TvVec3 half = TvVec3Scale(TvVec3Sub(bounds.sup, bounds.inf), 0.5f);
                view.radius = std::max(0.001f, TvVec3Length(&half));
            }
            hierarchy = FindHierarchy(TvClumpGetFrame(clump));
            if (hierarchy) {
                // Only atomics whose geometry has a skin are tied to the hierarchy, before its
                // frames are bound and its matrices computed.
                TvClumpForAllAtomics(
                    clump,
                    [](TvAtomic* a, void* data) {
                        if (TvGeometryGetSkin(a->geometry))
                            TvSkinAtomicSetHierarchy(a, static_cast<TvHierarchy*>(data));
                        return a;
                    },
                    hierarchy);
                TvHierarchyBindFrames(hierarchy);
                if (!o.anim.empty()) {
                    animation = TvAnimationLoad(o.anim.c_str());
                    if (!animation || !hierarchy->interpolator ||
                        !TvInterpolatorStart(hierarchy->interpolator, animation)) {
                        std::fprintf(stderr, "tvview: cannot play %s\n", o.anim.c_str());
                        status = 1;
                    } else {
                        // Starts the pose half a second into the animation; in --shot mode the
                        // loop never advances it further, so the shot shows this pose.
                        TvInterpolatorAdvance(hierarchy->interpolator, 0.5f);
                    }
                } else {
                    hierarchy->flags |= tvHIERNOMATRICES; // the pose the file holds
                }
                TvHierarchyComputeMatrices(hierarchy);
            }
        } else {
            view.centre =
                TvVec3Scale(TvVec3Add(world->boundingBox.sup, world->boundingBox.inf), 0.5f);
            const TvVec3 half =
                TvVec3Scale(TvVec3Sub(world->boundingBox.sup, world->boundingBox.inf), 0.5f);
            view.radius = std::max(0.001f, TvVec3Length(&half));
        }
        // A world is framed from 1.2 radii and a clump from 2.5, so radius 10 gives 12 and 25
        // respectively.
        view.distance = view.radius * (world && !clump ? 1.2f : 2.5f);
        if (world) {
            lights[0] = AddLight(world, tvLIGHTAMBIENT, {0.35f, 0.35f, 0.35f, 1}, {0, 0, 1});
            lights[1] =
                AddLight(world, tvLIGHTDIRECTIONAL, {0.75f, 0.75f, 0.7f, 1}, {-0.4f, -0.8f, 0.45f});
            camera = TvCameraCreate();
            TvFrame* frame = TvFrameCreate();
            TvCameraSetFrame(camera, frame);
            // The view window's height follows the window's aspect, so 640x480 gives (0.5, 0.375).
            const TvVec2 windowSize{0.5f, 0.5f * float(o.height) / float(o.width)};
            TvCameraSetViewWindow(camera, &windowSize);
            TvWorldAddCamera(world, camera);
        }
    }
    // The window stays hidden when only a PNG is wanted.
    ShowWindow(window, o.shot.empty() ? SW_SHOW : SW_HIDE);
    std::vector<BYTE> pixels;
    UINT readWidth = 0, readHeight = 0;
    // Unsigned millisecond subtraction below stays correct when the counter wraps.
    DWORD last = timeGetTime();
    // In --shot mode frame 0 is drawn and shown, frame 1 is read back after EndUpdate and before
    // ShowRaster, written out, and the loop breaks, so exactly two frames are drawn. If
    // BeginUpdate fails on frame 1, pixels stays empty and the write is reported as failed.
    for (int frameNumber = 0; status == 0 && !quit; ++frameNumber) {
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
        const DWORD now = timeGetTime();
        const float delta = float(now - last) / 1000.0f;
        last = now;
        if (animation && hierarchy && o.shot.empty()) {
            TvInterpolatorAdvance(hierarchy->interpolator, delta);
            TvHierarchyComputeMatrices(hierarchy);
        }
        PlaceCamera(camera, view);
        TvRGBA background{40, 44, 52, 255};
        TvCameraClear(camera, &background, 3);
        if (TvCameraBeginUpdate(camera)) {
            TvWorldRender(world);
            if (clump) TvClumpRender(clump);
            TvCameraEndUpdate(camera);
            if (!o.shot.empty() && frameNumber >= 1)
                tvd3d9::ReadBackBufferRGBA(TvD3D9GetDevice(), &readWidth, &readHeight, &pixels);
        }
        TvCameraShowRaster(camera, nullptr, 0);
        if (!o.shot.empty() && frameNumber >= 1) {
            if (pixels.empty() ||
                !tvtools::WriteRgbaPng(o.shot, int(readWidth), int(readHeight), pixels)) {
                std::fprintf(stderr, "tvview: cannot write %s\n", o.shot.c_str());
                status = 1;
            }
            break;
        }
    }
    // The camera's frame is fetched before the camera is destroyed and freed after it, and the
    // camera leaves the world first; the lights below follow the same order.
    if (camera) {
        TvWorldRemoveCamera(world, camera);
        TvFrame* frame = TvCameraGetFrame(camera);
        TvCameraDestroy(camera);
        TvFrameDestroy(frame);
    }
    for (TvLight* light : lights)
        if (light) {
            TvWorldRemoveLight(world, light);
            TvFrame* frame = TvLightGetFrame(light);
            TvLightDestroy(light);
            TvFrameDestroy(frame);
        }
    // The clump and its private world go before the animation, and the engine is stopped, closed
    // and terminated in reverse of how it was set up.
    if (clump) TvClumpDestroy(clump);
    if (world) TvWorldDestroy(world);
    if (animation) TvAnimationDestroy(animation);
    TvFsManagerClose();
    TvEngineStop();
    TvEngineClose();
    TvEngineTerm();
    DestroyWindow(window);
    return status;
}

} // namespace

// Bad arguments print usage and exit with 2; otherwise the exit code is Run's status, 0 or 1.
int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: tvview [--anim FILE.anm] [--shot OUT.png] [--size WxH] FILE\n");
        return 2;
    }
    return Run(options);
}
