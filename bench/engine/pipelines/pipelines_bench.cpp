// Frames of a generated scene through the engine's pipelines, and the same
// triangles drawn straight on OpenGL in the same program.
//
// Workload (640 x 480, this machine's GL): a terrain world of 36 sectors
// (10 368 triangles) whose triangles cycle through 1, 4 or 16 materials, and
// a skinned character of 2 048 triangles on two bones, lit by an ambient and
// a directional light, and 5 000 flame particles (additive quads rising
// around the character, rewritten every frame). Counters per frame: draw calls, state changes,
// materials on screen, and shader builds after the first frame (GL program
// builds). The straight OpenGL frame draws the same picture as a
// hand-written renderer would (one draw per sector and material, the same
// lights, the character skinned on the GPU from the same bone palette, the
// flames in their own colours and blend); differing_px is the share of
// pixels of one frame at the same clock that differ by more than 8 of 255
// between the two. The ratio of the two frame times is the engine's overhead; each side's time is
// its fastest block of five frames, and the ratio is reported by the straight OpenGL runs that
// follow the engine's in one process.
#include "bench/engine/pipelines/gl_baseline.h"
#include "bench/support/frame_pair.h"
#include "bench/engine/pipelines/scene_build.h"
#include "engine/anim/anim.h"
#include "engine/core/camera.h"
#include "engine/core/frame.h"
#include "engine/d3d9/d3d9device.h"
#include "engine/pipelines/pipelines.h"
#include "engine/world/world.h"
#include "platform/win32/win32.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

namespace {

using namespace benchscene;

struct Bytes {
    std::vector<TvUInt8> data;
    void u32(TvUInt32 v) {
        for (int i = 0; i < 4; ++i)
            data.push_back(TvUInt8(v >> (8 * i)));
    }
    void raw(const void* p, size_t n) {
        data.insert(data.end(), static_cast<const TvUInt8*>(p), static_cast<const TvUInt8*>(p) + n);
    }
};

TvSector* BuildTree(TvWorld* world, int materials, int i0, int i1, int j0, int j1) {
    if (i1 - i0 == 1 && j1 - j0 == 1) {
        const Mesh mesh = Sector(i0, j0, materials);
        TvInt32 triangles = 0;
        for (const auto& list : mesh.byMaterial)
            triangles += TvInt32(list.size() / 3);
        TvWorldSector* s = TvWorldSectorCreate(world, TvInt32(mesh.vertices.size()), triangles);
        TvBBox tight{{-1e30f, -1e30f, -1e30f}, {1e30f, 1e30f, 1e30f}};
        for (size_t v = 0; v < mesh.vertices.size(); ++v) {
            const Vertex& p = mesh.vertices[v];
            s->vertices[v] = {p.x, p.y, p.z};
            s->normals[v] = {TvInt8(p.nx * 127), TvInt8(p.ny * 127), TvInt8(p.nz * 127), 0};
            tight.sup = {std::fmax(tight.sup.x, p.x), std::fmax(tight.sup.y, p.y),
                         std::fmax(tight.sup.z, p.z)};
            tight.inf = {std::fmin(tight.inf.x, p.x), std::fmin(tight.inf.y, p.y),
                         std::fmin(tight.inf.z, p.z)};
        }
        s->tightBoundingBox = tight;
        int t = 0;
        for (int m = 0; m < materials; ++m)
            for (size_t k = 0; k < mesh.byMaterial[size_t(m)].size(); k += 3, ++t) {
                const auto* idx = &mesh.byMaterial[size_t(m)][k];
                s->triangles[t] = {{idx[0], idx[1], idx[2]}, TvUInt16(m)};
            }
        return reinterpret_cast<TvSector*>(s);
    }
    const bool alongX = i1 - i0 >= j1 - j0;
    if (alongX) {
        const int mid = (i0 + i1) / 2;
        const float x = (float(mid) - kSectorsPerSide / 2.0f) * kSectorSize;
        return reinterpret_cast<TvSector*>(
            TvPlaneSectorCreate(0, x, BuildTree(world, materials, i0, mid, j0, j1),
                                BuildTree(world, materials, mid, i1, j0, j1), x, x));
    }
    const int mid = (j0 + j1) / 2;
    const float z = (float(mid) - kSectorsPerSide / 2.0f) * kSectorSize;
    return reinterpret_cast<TvSector*>(
        TvPlaneSectorCreate(8, z, BuildTree(world, materials, i0, i1, j0, mid),
                            BuildTree(world, materials, i0, i1, mid, j1), z, z));
}

TvWorld* BuildWorld(int materials) {
    const float half = kSectorsPerSide * kSectorSize / 2;
    const TvBBox box{{half, 50, half}, {-half, -50, -half}};
    TvWorld* world = TvWorldCreate(
        tvFORMATPOSITIONS | tvFORMATNORMALS | tvFORMATLIGHTING | tvFORMATMODULATE, &box);
    for (int m = 0; m < materials; ++m) {
        TvMaterial* material = TvMaterialCreate();
        const TvUInt32 c = MaterialColour(m);
        material->color = {TvUInt8(c >> 16), TvUInt8(c >> 8), TvUInt8(c), 255};
        material->surfaceProps = {1, 0, 1};
        TvMaterialListAppend(&world->matList, material);
        TvMaterialDestroy(material);
    }
    return TvWorldSetRoot(world,
                          BuildTree(world, materials, 0, kSectorsPerSide, 0, kSectorsPerSide));
}

// The character as a skinned geometry read from a stream with its skin.
TvGeometry* BuildCharacter() {
    std::vector<float> upper;
    const Mesh mesh = Character(&upper);
    const TvInt32 triangles = TvInt32(mesh.byMaterial[0].size() / 3);
    TvGeometry* g =
        TvGeometryCreate(TvInt32(mesh.vertices.size()), triangles,
                         tvFORMATPOSITIONS | tvFORMATNORMALS | tvFORMATLIGHTING | tvFORMATMODULATE);
    for (size_t v = 0; v < mesh.vertices.size(); ++v) {
        const Vertex& p = mesh.vertices[v];
        g->morphTargets[0].verts[v] = {p.x, p.y, p.z};
        g->morphTargets[0].normals[v] = {p.nx, p.ny, p.nz};
    }
    g->morphTargets[0].boundingSphere = {{0, 0, 0}, 2.2f};
    TvMaterial* m = TvMaterialCreate();
    m->color = {208, 128, 64, 255};
    m->surfaceProps = {1, 0, 1};
    for (TvInt32 t = 0; t < triangles; ++t) {
        const auto* idx = &mesh.byMaterial[0][size_t(3 * t)];
        g->triangles[t] = {{idx[0], idx[1], idx[2]}, 0};
        TvGeometrySetTriangleMaterial(g, t, m);
    }
    TvMaterialDestroy(m);
    TvStream* out = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSWRITE, nullptr);
    TvGeometryStreamWrite(g, out);
    TvMemoryStream written{};
    TvStreamClose(out, &written);
    std::vector<TvUInt8> bytes(static_cast<TvUInt8*>(written.buffer),
                               static_cast<TvUInt8*>(written.buffer) + written.length);
    TvFree(written.buffer);
    TvGeometryDestroy(g);
    Bytes skin;
    skin.u32(2 | 2 << 8 | 2 << 16);
    const TvUInt8 used[2] = {0, 1};
    skin.raw(used, 2);
    for (size_t v = 0; v < upper.size(); ++v)
        skin.u32(upper[v] >= 0.5f ? 0x0001u : 0x0100u);
    for (float w : upper) {
        const float big = w >= 0.5f ? w : 1 - w;
        const float weights[4] = {big, 1 - big, 0, 0};
        skin.raw(weights, sizeof weights);
    }
    TvMatrix identity;
    TvMatrixSetIdentity(&identity);
    skin.raw(&identity, sizeof identity);
    skin.raw(&identity, sizeof identity);
    skin.u32(0);
    skin.u32(0);
    skin.u32(0);
    Bytes extension;
    extension.u32(tvID_SKINPLUGIN);
    extension.u32(TvUInt32(skin.data.size()));
    extension.u32(0x1c02002d);
    extension.raw(skin.data.data(), skin.data.size());
    bytes.erase(bytes.end() - 12, bytes.end());
    Bytes head;
    head.u32(tvCHUNKEXTENSION);
    head.u32(TvUInt32(extension.data.size()));
    head.u32(0x1c02002d);
    bytes.insert(bytes.end(), head.data.begin(), head.data.end());
    bytes.insert(bytes.end(), extension.data.begin(), extension.data.end());
    const TvUInt32 outer = TvUInt32(bytes.size() - 12);
    std::memcpy(bytes.data() + 4, &outer, 4);
    TvMemoryStream source{bytes.data(), TvUInt32(bytes.size())};
    TvStream* in = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSREAD, &source);
    TvGeometry* read = TvStreamFindChunk(in, tvCHUNKGEOMETRY, nullptr, nullptr)
                           ? TvGeometryStreamRead(in)
                           : nullptr;
    TvStreamClose(in, nullptr);
    return read;
}

void LookAt(TvFrame* frame, const TvVec3& eye, const TvVec3& target) {
    TvMatrix* m = TvFrameGetMatrix(frame);
    TvVec3 at = TvVec3Sub(target, eye);
    TvVec3Normalize(&at, &at);
    TvVec3 up{0, 1, 0};
    TvVec3 right = TvVec3Cross(up, at);
    TvVec3Normalize(&right, &right);
    m->right = right;
    m->up = TvVec3Cross(at, right);
    m->at = at;
    m->pos = eye;
    m->flags = 0;
    TvFrameMarkDirty(frame);
}

TvLight* Light(TvWorld* world, TvInt32 type, TvRGBAReal colour, const TvVec3& direction) {
    TvLight* light = TvLightCreate(type);
    TvLightSetColor(light, &colour);
    TvFrame* frame = TvFrameCreate();
    LookAt(frame, {0, 0, 0}, direction);
    TvLightSetFrame(light, frame);
    TvWorldAddLight(world, light);
    return light;
}

// EngineFrame's fastest block of frames per material count, for the ratios
// StraightGlFrame reports when run after it in one process.
std::map<int, double> g_engineMs;

// Mean frame time of the fastest of the blocks of `perBlock` frames the
// benchmark loop runs: load from other processes only ever adds time.
template <class F> double BestBlockMs(benchmark::State& state, int perBlock, F&& frame) {
    double best = 1e300;
    int inBlock = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        frame();
        if (++inBlock == perBlock) {
            auto now = std::chrono::steady_clock::now();
            best = std::min(best, std::chrono::duration<double, std::milli>(now - start).count() /
                                      perBlock);
            inBlock = 0;
            start = now;
        }
    }
    return best;
}

void EngineFrame(benchmark::State& state) {
    const int materials = int(state.range(0));
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "PipelinesBench";
    RegisterClassA(&wc);
    HWND window = CreateWindowExA(0, "PipelinesBench", "bench", WS_OVERLAPPEDWINDOW, 0, 0,
                                  kBenchWidth, kBenchHeight, nullptr, nullptr, nullptr, nullptr);
    if (!window || !TvEngineSetDeviceSystem(TvD3D9DeviceSystem()) ||
        !TvEngineInit(nullptr, 0, 32u << 20) || !TvWorldPluginAttach() ||
        !TvPipelinePluginAttach() || !TvAnimPluginAttach() || !TvHierarchyPluginAttach() ||
        !TvSkinPluginAttach() || !TvParticlesPluginAttach() || !TvEngineOpen(&window) ||
        !TvEngineStart()) {
        state.SkipWithError("the engine did not start");
        return;
    }
    TvWorld* world = BuildWorld(materials);
    TvLight* lights[2] = {
        Light(world, tvLIGHTAMBIENT, {0.3f, 0.3f, 0.3f, 1}, {0, 0, 1}),
        Light(world, tvLIGHTDIRECTIONAL, {0.7f, 0.7f, 0.7f, 1}, {0.3f, -1, 0.4f})};
    TvCamera* camera = TvCameraCreate();
    TvFrame* cameraFrame = TvFrameCreate();
    TvCameraSetFrame(camera, cameraFrame);
    const TvVec2 view{kViewWindow[0], kViewWindow[1]};
    TvCameraSetViewWindow(camera, &view);
    TvCameraSetNearClipPlane(camera, kNear);
    TvCameraSetFarClipPlane(camera, kFar);
    LookAt(cameraFrame, {kEye[0], kEye[1], kEye[2]}, {kTarget[0], kTarget[1], kTarget[2]});
    TvWorldAddCamera(world, camera);

    TvGeometry* body = BuildCharacter();
    TvAtomic* character = TvAtomicCreate();
    TvFrame* characterFrame = TvFrameCreate();
    const TvVec3 at{kCharacterAt[0], kCharacterAt[1], kCharacterAt[2]};
    TvFrameTranslate(characterFrame, &at, tvMATRIXOP_REPLACE);
    TvAtomicSetFrame(character, characterFrame);
    TvAtomicSetGeometry(character, body, 0);
    character->pipeline = TvSkinGetPipeline();
    TvHierarchy* bones =
        TvHierarchyCreate(2, nullptr, nullptr, tvHIERLOCALSPACE, sizeof(TvStdInterpFrame));
    TvMatrixSetIdentity(&bones->matrices[0]);
    TvMatrixSetIdentity(&bones->matrices[1]);
    TvSkinAtomicSetHierarchy(character, bones);

    TvAtomic* flames = TvParticlesCreate(kFlames, tvPARTICLEPOSITION | tvPARTICLECOLOR, 0);
    TvParticles* flameRecord = TvParticlesGet(flames);
    flameRecord->size = {0.25f, 0.35f};
    flameRecord->vertexAlpha = 1;
    flameRecord->srcBlend = D3DBLEND_SRCALPHA;
    flameRecord->destBlend = D3DBLEND_ONE;
    TvParticleArray flamePositions{}, flameColours{};
    TvParticlesLock(flames, &flamePositions, tvPARTICLEPOSITION, tvPARTICLELOCKWRITE);
    TvParticlesLock(flames, &flameColours, tvPARTICLECOLOR, tvPARTICLELOCKWRITE);
    for (int k = 0; k < kFlames; ++k)
        static_cast<TvRGBA*>(flameColours.data)[k] = {255, TvUInt8(80 + k % 120), 20, 160};
    TvParticlesUnlock(flames);
    flameRecord->liveParticles = kFlames;

    IDirect3DDevice9* device = TvD3D9GetDevice();
    TvRGBA background{30, 30, 40, 255};
    float angle = 0;
    // The scene at clock t, drawn but not yet shown.
    auto render = [&](float t) {
        // Bend the upper bone a little each frame so the palette changes.
        TvMatrix& upper = bones->matrices[1];
        upper.right = {std::cos(t * 0.3f), std::sin(t * 0.3f) * 0.3f, 0};
        upper.up = {-std::sin(t * 0.3f) * 0.3f, std::cos(t * 0.3f), 0};
        for (int k = 0; k < kFlames; ++k)
            FlamePosition(k, t, &static_cast<TvVec3*>(flamePositions.data)[k].x);
        TvCameraClear(camera, &background, 3);
        if (TvCameraBeginUpdate(camera)) {
            TvWorldRender(world);
            TvAtomicRender(character);
            TvD3D9SetRenderStateDeferred(D3DRS_ZWRITEENABLE, FALSE);
            TvAtomicRender(flames);
            TvD3D9SetRenderStateDeferred(D3DRS_ZWRITEENABLE, TRUE);
            TvCameraEndUpdate(camera);
        }
    };
    auto frame = [&] {
        angle += 0.05f;
        render(angle);
        TvCameraShowRaster(camera, nullptr, 0);
    };
    frame(); // instancing and shader generation happen here
    frame();
    const TvInt32 shadersAfterFirst = TvVertexShaderCacheCount();
    std::uint64_t builds = 0;
    const int versus = int(state.range(1)); // 0 alone, 1 and 2 against straight OpenGL
    if (versus == 0) {
        const double best = BestBlockMs(state, 5, [&] {
            frame();
            builds += tvd3d9::GetLastFrameCounters(device).programBuilds;
        });
        g_engineMs[materials] = best;
        state.counters["best ms"] = best;
    } else {
        // Alternate blocks with the same triangles straight on OpenGL (into
        // the window, 1, or a target of its own, 2) so both see one load.
        GlBaseline gl;
        if (gl.Open(materials, versus == 2)) {
            // Both sides draw one frame at the same clock and are read back:
            // the share of pixels whose colour differs by more than 8 of 255
            // in any channel.
            std::vector<BYTE> engineRgba;
            std::vector<std::uint8_t> glRgba;
            UINT w = 0, h = 0;
            render(1.5f);
            const bool read = tvd3d9::ReadBackBufferRGBA(device, &w, &h, &engineRgba);
            TvCameraShowRaster(camera, nullptr, 0);
            if (read && gl.Snapshot(1.5f, &glRgba) && engineRgba.size() == glRgba.size()) {
                size_t differing = 0;
                for (size_t i = 0; i < glRgba.size(); i += 4)
                    for (size_t c = 0; c < 3; ++c)
                        if (std::abs(int(engineRgba[i + c]) - int(glRgba[i + c])) > 8) {
                            ++differing;
                            break;
                        }
                state.counters["differing_px"] = double(differing) / double(glRgba.size() / 4);
            } else {
                state.counters["differing_px"] = 1;
            }
            gl.Frame();
            const benchpair::Result r = benchpair::Alternate(
                state, 4,
                [&] {
                    frame();
                    builds += tvd3d9::GetLastFrameCounters(device).programBuilds;
                },
                [&] { gl.Frame(); }, [&] { gl.Finish(); });
            benchpair::Report(state, r, "engine", "gl");
        } else {
            state.SkipWithError("no OpenGL context");
        }
    }
    const tvd3d9::FrameCounters counters = tvd3d9::GetLastFrameCounters(device);
    if (versus == 0) // a round of the alternating runs is eight frames
        state.counters["fps"] =
            benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["draws"] = double(counters.drawCalls);
    state.counters["states"] = double(counters.stateChanges);
    state.counters["triangles"] = double(counters.primitives);
    state.counters["materials"] = materials;
    state.counters["gl_builds_after_1st"] = double(builds);
    state.counters["shaders_after_1st"] = double(TvVertexShaderCacheCount() - shadersAfterFirst);
    state.counters["refused"] = double(counters.refusedCalls);
    state.counters["shader_skinning"] = TvGeometryGetSkin(body)->usesVertexShader;

    TvParticlesDestroy(flames);
    TvSkinAtomicSetHierarchy(character, nullptr);
    TvHierarchyDestroy(bones);
    TvAtomicDestroy(character);
    TvFrameDestroy(characterFrame);
    TvGeometryDestroy(body);
    TvWorldRemoveCamera(world, camera);
    TvCameraDestroy(camera);
    TvFrameDestroy(cameraFrame);
    for (TvLight* light : lights) {
        TvWorldRemoveLight(world, light);
        TvFrame* f = TvLightGetFrame(light);
        TvLightDestroy(light);
        TvFrameDestroy(f);
    }
    TvWorldDestroy(world);
    TvEngineStop();
    TvEngineClose();
    TvEngineTerm();
    TvEngineSetDeviceSystem(nullptr);
    DestroyWindow(window);
}
// Arguments: materials, then 0 alone, 1 alternating with straight OpenGL
// into the window, 2 alternating with straight OpenGL into its own target.
BENCHMARK(EngineFrame)
    ->ArgsProduct({{1, 4, 16}, {0}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)
    ->UseRealTime();

// Arguments: materials, then 0 to draw into the window or 1 into a target of
// its own blitted to the window (the stronger baseline on llvmpipe behind
// SDL's offscreen driver, where the window's framebuffer is slow).
void StraightGlFrame(benchmark::State& state) {
    GlBaseline gl;
    if (!gl.Open(int(state.range(0)), state.range(1) != 0)) {
        state.SkipWithError("no OpenGL context");
        return;
    }
    gl.Frame();
    const double best = BestBlockMs(state, 5, [&] { gl.Frame(); });
    state.counters["best ms"] = best;
    auto engine = g_engineMs.find(int(state.range(0)));
    if (engine != g_engineMs.end()) state.counters["engine/gl"] = engine->second / best;
    state.counters["fps"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["draws"] = double(gl.draws());
    state.counters["materials"] = double(state.range(0));
}
BENCHMARK(StraightGlFrame)
    ->ArgsProduct({{1, 4, 16}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)
    ->UseRealTime();

} // namespace

BENCHMARK(EngineFrame)
    ->ArgsProduct({{1, 4, 16}, {1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(4.0)
    ->UseRealTime();

BENCHMARK_MAIN();
