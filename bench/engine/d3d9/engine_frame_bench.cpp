// Frame640x480 through the engine: the same 20,000 textured, lit triangles
// in 10 batches as the device benchmark's scene, with the camera's clear,
// begin, end and show, the geometry in the buffer pool's static ranges and
// every state set through the device layer's caches. Reports frames per
// second and device calls per frame. Run with SDL_VIDEODRIVER=offscreen.
#include "bench/support/grid_scene.h"
#include "engine/core/camera.h"
#include "engine/core/frame.h"
#include "engine/core/raster.h"
#include "engine/d3d9/d3d9device.h"

#include <benchmark/benchmark.h>

namespace {

using benchscene::LitVertex;

// Opens the engine on the D3D9 device system with a real window; started is set only after start
// succeeds, so the destructor stops and closes only then, while it always terminates the engine
// and clears the device system.
struct Engine {
    HWND window = nullptr;
    bool started = false;
    bool Open(int width, int height) {
        if (!TvEngineSetDeviceSystem(TvD3D9DeviceSystem()) || !TvEngineInit(nullptr, 0, 1 << 20))
            return false;
        WNDCLASSA wc{};
        wc.lpfnWndProc = DefWindowProcA;
        wc.lpszClassName = "EngineFrameBench";
        RegisterClassA(&wc);
        // AdjustWindowRectEx enlarges the rectangle so that the client area, not the outer window,
        // is width × height.
        RECT r = {0, 0, width, height};
        AdjustWindowRectEx(&r, WS_OVERLAPPEDWINDOW, FALSE, 0);
        window =
            CreateWindowExA(0, "EngineFrameBench", "bench", WS_OVERLAPPEDWINDOW, 0, 0,
                            r.right - r.left, r.bottom - r.top, nullptr, nullptr, nullptr, nullptr);
        // Open, set mode and start run in this order; any failure leaves started false.
        if (!window || !TvEngineOpen(&window) ||
            !TvD3D9DeviceRequest(tvDEVREQ_SETMODE, nullptr, nullptr, 0) || !TvEngineStart())
            return false;
        started = true;
        return true;
    }
    ~Engine() {
        if (started) {
            TvEngineStop();
            TvEngineClose();
        }
        TvEngineTerm();
        TvEngineSetDeviceSystem(nullptr);
        if (window) DestroyWindow(window);
    }
};

void Frame640x480Engine(benchmark::State& state) {
    Engine engine;
    if (!engine.Open(640, 480)) {
        state.SkipWithError("no engine");
        return;
    }
    // The raw device, used here for buffer locks, the texture and the draw calls, which bypass the
    // engine's caches.
    IDirect3DDevice9* d = TvD3D9GetDevice();
    const int n = benchscene::kGrid, verts = benchscene::kGridVertices;
    IDirect3DVertexBuffer9* vb = nullptr;
    TvUInt32 offset = 0;
    IDirect3DIndexBuffer9* ib = nullptr;
    // The vertex range comes from the shared static pool at a byte offset; the index buffer holds
    // six indices, two triangles, per grid cell.
    if (!TvD3D9StaticVertexAlloc(sizeof(LitVertex), verts * sizeof(LitVertex), &vb, &offset) ||
        !TvD3D9CreateIndexBuffer(n * n * 6, &ib)) {
        state.SkipWithError("no buffers");
        return;
    }
    void* p;
    // Only this mesh's range of the pool buffer is locked, starting at its offset.
    vb->Lock(offset, verts * sizeof(LitVertex), &p, 0);
    benchscene::FillGridVertices(static_cast<LitVertex*>(p));
    vb->Unlock();
    // A size of 0 locks the whole index buffer.
    ib->Lock(0, 0, &p, 0);
    benchscene::FillGridIndices(static_cast<std::uint16_t*>(p));
    ib->Unlock();
    IDirect3DTexture9* tex = nullptr;
    // Zero levels asks for the full mipmap chain of the 64 × 64 texture.
    d->CreateTexture(64, 64, 0, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &tex, nullptr);
    benchscene::FillCheckedTexture(tex);
    // Matches LitVertex: position at byte 0, normal at 12, texture coordinates at 24.
    const D3DVERTEXELEMENT9 elements[] = {{0, 0, D3DDECLTYPE_FLOAT3, 0, D3DDECLUSAGE_POSITION, 0},
                                          {0, 12, D3DDECLTYPE_FLOAT3, 0, D3DDECLUSAGE_NORMAL, 0},
                                          {0, 24, D3DDECLTYPE_FLOAT2, 0, D3DDECLUSAGE_TEXCOORD, 0},
                                          D3DDECL_END()};
    IDirect3DVertexDeclaration9* decl = nullptr;
    TvD3D9FindVertexDeclaration(elements, &decl);

    // The camera: at the origin looking down +z, a 640 x 480 window.
    TvCamera* camera = TvCameraCreate();
    TvFrame* frame = TvFrameCreate();
    TvCameraSetFrame(camera, frame);
    // A 1 × 0.75 view window keeps the 4:3 shape of 640 × 480.
    TvVec2 window = {1.0f, 0.75f};
    TvCameraSetViewWindow(camera, &window);
    TvCameraSetNearClipPlane(camera, 0.1f);
    TvCameraSetFarClipPlane(camera, 10.0f);
    D3DLIGHT9 light{};
    light.Type = D3DLIGHT_DIRECTIONAL;
    light.Diffuse = {1, 1, 1, 1};
    light.Direction = {0.3f, -0.4f, 1};
    const TvReal coefficients[3] = {1.0f, 0.0f, 1.0f};
    const TvRGBA white = {255, 255, 255, 255};
    TvD3D9SetAmbientColour(0.125f, 0.125f, 0.125f);
    const TvRGBA clear = {0x10, 0x20, 0x30, 255};
    // Triangles per batch: the header's 20,000 triangles over 10 batches give 2,000 each.
    const int kBatches = 10, per = n * n * 2 / kBatches;
    // The stream source starts at byte 0 of the pool buffer, so this base vertex shifts every
    // index into the mesh's own range.
    TvUInt32 firstVertex = offset / sizeof(LitVertex);
    // The texture is bound once, outside the loop, directly on the device.
    d->SetTexture(0, tex);
    for (auto _ : state) {
        TvCameraClear(camera, const_cast<TvRGBA*>(&clear), 3);
        TvCameraBeginUpdate(camera);
        // What a pipeline sets for each batch; the caches send each once.
        for (int b = 0; b < kBatches; ++b) {
            TvD3D9SetWorldMatrix(nullptr);
            TvD3D9SetLight(0, &light);
            TvD3D9EnableLight(0, 1);
            TvD3D9SetSurfaceProperties(coefficients, &white, 0);
            TvD3D9SetRenderStateDeferred(D3DRS_LIGHTING, 1);
            TvD3D9SetRenderState(tvRS_CULL, reinterpret_cast<void*>(1));
            TvD3D9SetRenderState(tvRS_FILTER, reinterpret_cast<void*>(6));
            TvD3D9SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_LINEAR);
            TvD3D9SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE);
            TvD3D9SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
            TvD3D9SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_DIFFUSE);
            TvD3D9SetVertexDeclaration(decl);
            TvD3D9SetVertexShader(nullptr);
            TvD3D9SetStreamSource(0, vb, 0, sizeof(LitVertex));
            TvD3D9SetIndices(ib);
            // Lighting was set as a deferred state, so it reaches the device only at this flush,
            // which must come before the draw.
            TvD3D9FlushRenderStates();
            // Batch b starts at index b × per × 3, three indices per triangle; e.g. batch 1 starts
            // at index 6,000.
            d->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, INT(firstVertex), 0, verts, b * per * 3,
                                    per);
        }
        TvCameraEndUpdate(camera);
        TvCameraShowRaster(camera, nullptr, 0);
    }
    // These counters describe the last frame drawn, not an average over the run.
    tvd3d9::FrameCounters c = tvd3d9::GetLastFrameCounters(d);
    state.counters["fps"] =
        benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    state.counters["device calls/frame"] = (double)(c.stateChanges + c.drawCalls);
    state.counters["draws/frame"] = (double)c.drawCalls;
    state.counters["refused/frame"] = (double)c.refusedCalls;
    // Bindings are cleared before the declaration, texture and index buffer are released.
    d->SetTexture(0, nullptr);
    TvD3D9SetStreamSource(0, nullptr, 0, 0);
    TvD3D9SetIndices(nullptr);
    TvD3D9SetVertexDeclaration(nullptr);
    TvD3D9ReleaseVertexDeclaration(decl);
    // The frame is detached from the camera before either is destroyed.
    TvCameraSetFrame(camera, nullptr);
    TvCameraDestroy(camera);
    TvFrameDestroy(frame);
    tex->Release();
    ib->Release();
}

} // namespace

// Real time is used, so the figure includes time spent waiting on the device, not only this
// thread's CPU time.
BENCHMARK(Frame640x480Engine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
