// Device throughput on the machine's GL (llvmpipe when headless):
//  - DrawCalls: many small indexed batches (2 triangles each) with no state
//    change between them, the cost the render-state cache exists to keep low;
//  - Frame640x480: about 20,000 textured, lit triangles per 640x480 frame.
// Run with SDL_VIDEODRIVER=offscreen.
#include "platform/d3d9/d3d9.h"
#include "platform/win32/sdl_bridge.h"

#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

struct Context {
    SDL_Window* window = nullptr;
    HWND hwnd = nullptr;
    IDirect3D9* d3d = nullptr;
    IDirect3DDevice9* device = nullptr;

    bool Open(UINT w, UINT h) {
        if (SDL_Init(SDL_INIT_VIDEO) != 0) return false;
        window = SDL_CreateWindow("bench", 0, 0, w, h, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
        if (!window) return false;
        hwnd = tvwin32::HwndFromSdlWindow(window);
        d3d = Direct3DCreate9(D3D_SDK_VERSION);
        if (!d3d) return false;
        D3DPRESENT_PARAMETERS pp{};
        pp.Windowed = TRUE;
        pp.BackBufferFormat = D3DFMT_A8R8G8B8;
        pp.BackBufferCount = 1;
        pp.SwapEffect = D3DSWAPEFFECT_COPY;
        pp.EnableAutoDepthStencil = TRUE;
        pp.AutoDepthStencilFormat = D3DFMT_D24S8;
        pp.hDeviceWindow = hwnd;
        pp.PresentationInterval = D3DPRESENT_INTERVAL_IMMEDIATE;
        return SUCCEEDED(d3d->CreateDevice(0, D3DDEVTYPE_HAL, hwnd,
                                           D3DCREATE_HARDWARE_VERTEXPROCESSING, &pp, &device));
    }
    ~Context() {
        if (device) device->Release();
        if (d3d) d3d->Release();
        if (hwnd) tvwin32::ReleaseSdlWindowHandle(hwnd);
        if (window) SDL_DestroyWindow(window);
    }
};

struct LitVertex {
    float x, y, z;
    float nx, ny, nz;
    float u, v;
};
constexpr DWORD kLitFvf = D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_TEX1;

void ReportCounters(benchmark::State& state, IDirect3DDevice9* device) {
    tvd3d9::FrameCounters c = tvd3d9::GetLastFrameCounters(device);
    state.counters["draws/frame"] = (double)c.drawCalls;
    state.counters["prims/frame"] = (double)c.primitives;
    state.counters["states/frame"] = (double)c.stateChanges;
    state.counters["builds/frame"] = (double)c.programBuilds;
}

void DrawCalls(benchmark::State& state) {
    Context ctx;
    if (!ctx.Open(256, 256)) {
        state.SkipWithError("no device");
        return;
    }
    IDirect3DDevice9* d = ctx.device;
    const int kBatches = 1000;
    struct V {
        float x, y, z, rhw;
        D3DCOLOR c;
    };
    IDirect3DVertexBuffer9* vb = nullptr;
    IDirect3DIndexBuffer9* ib = nullptr;
    d->CreateVertexBuffer(4 * kBatches * sizeof(V), D3DUSAGE_WRITEONLY, 0, D3DPOOL_MANAGED, &vb,
                          nullptr);
    d->CreateIndexBuffer(6 * 2, D3DUSAGE_WRITEONLY, D3DFMT_INDEX16, D3DPOOL_MANAGED, &ib, nullptr);
    void* p;
    vb->Lock(0, 0, &p, 0);
    V* v = static_cast<V*>(p);
    for (int b = 0; b < kBatches; ++b) {
        float x = (float)(b % 32) * 8, y = (float)(b / 32) * 8;
        v[4 * b + 0] = {x, y, 0.5f, 1, 0xFFFF0000};
        v[4 * b + 1] = {x + 6, y, 0.5f, 1, 0xFF00FF00};
        v[4 * b + 2] = {x, y + 6, 0.5f, 1, 0xFF0000FF};
        v[4 * b + 3] = {x + 6, y + 6, 0.5f, 1, 0xFFFFFFFF};
    }
    vb->Unlock();
    ib->Lock(0, 0, &p, 0);
    const WORD idx[6] = {0, 1, 2, 2, 1, 3};
    std::memcpy(p, idx, sizeof(idx));
    ib->Unlock();
    d->SetFVF(D3DFVF_XYZRHW | D3DFVF_DIFFUSE);
    d->SetStreamSource(0, vb, 0, sizeof(V));
    d->SetIndices(ib);
    d->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
    int64_t calls = 0;
    for (auto _ : state) {
        d->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF000000, 1.0f, 0);
        d->BeginScene();
        for (int b = 0; b < kBatches; ++b)
            d->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 4 * b, 0, 4, 0, 2);
        d->EndScene();
        d->Present(nullptr, nullptr, nullptr, nullptr);
        calls += kBatches;
    }
    state.counters["calls/s"] = benchmark::Counter((double)calls, benchmark::Counter::kIsRate);
    ReportCounters(state, d);
    d->SetStreamSource(0, nullptr, 0, 0);
    d->SetIndices(nullptr);
    vb->Release();
    ib->Release();
}

void Frame640x480(benchmark::State& state) {
    Context ctx;
    if (!ctx.Open(640, 480)) {
        state.SkipWithError("no device");
        return;
    }
    IDirect3DDevice9* d = ctx.device;
    // A 100 x 100 grid of quads (20,000 triangles) on a gently curved
    // surface, drawn in 10 batches of 2,000 triangles.
    const int n = 100, verts = (n + 1) * (n + 1);
    IDirect3DVertexBuffer9* vb = nullptr;
    IDirect3DIndexBuffer9* ib = nullptr;
    d->CreateVertexBuffer(verts * sizeof(LitVertex), D3DUSAGE_WRITEONLY, 0, D3DPOOL_MANAGED, &vb,
                          nullptr);
    d->CreateIndexBuffer(n * n * 6 * 2, D3DUSAGE_WRITEONLY, D3DFMT_INDEX16, D3DPOOL_MANAGED, &ib,
                         nullptr);
    void* p;
    vb->Lock(0, 0, &p, 0);
    LitVertex* v = static_cast<LitVertex*>(p);
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) {
            float x = i / (float)n * 2 - 1, y = j / (float)n * 2 - 1;
            float z = 2.0f + 0.2f * std::sin(x * 3) * std::cos(y * 3);
            v[j * (n + 1) + i] = {x, y, z, 0, 0, -1, i / 10.0f, j / 10.0f};
        }
    vb->Unlock();
    ib->Lock(0, 0, &p, 0);
    WORD* idx = static_cast<WORD*>(p);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            WORD a = (WORD)(j * (n + 1) + i), b = (WORD)(a + 1), c = (WORD)(a + n + 1),
                 e = (WORD)(c + 1);
            WORD q[6] = {a, c, b, b, c, e};
            std::memcpy(idx + (j * n + i) * 6, q, sizeof(q));
        }
    ib->Unlock();
    IDirect3DTexture9* tex = nullptr;
    d->CreateTexture(64, 64, 0, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &tex, nullptr);
    for (UINT l = 0; l < tex->GetLevelCount(); ++l) {
        D3DLOCKED_RECT lr;
        D3DSURFACE_DESC desc;
        tex->GetLevelDesc(l, &desc);
        tex->LockRect(l, &lr, nullptr, 0);
        for (UINT y = 0; y < desc.Height; ++y)
            for (UINT x = 0; x < desc.Width; ++x)
                static_cast<DWORD*>(lr.pBits)[y * lr.Pitch / 4 + x] =
                    ((x ^ y) & 8) ? 0xFFC08040 : 0xFF4080C0;
        tex->UnlockRect(l);
    }
    D3DMATRIX world{}, view{}, proj{};
    world._11 = world._22 = world._33 = world._44 = 1;
    view = world;
    float f = 10.0f, nearZ = 0.1f;
    proj._11 = 1.0f;
    proj._22 = 4.0f / 3.0f;
    proj._33 = f / (f - nearZ);
    proj._34 = 1;
    proj._43 = -proj._33 * nearZ;
    d->SetTransform(D3DTS_WORLD, &world);
    d->SetTransform(D3DTS_VIEW, &view);
    d->SetTransform(D3DTS_PROJECTION, &proj);
    D3DLIGHT9 light{};
    light.Type = D3DLIGHT_DIRECTIONAL;
    light.Diffuse = {1, 1, 1, 1};
    light.Direction = {0.3f, -0.4f, 1};
    d->SetLight(0, &light);
    d->LightEnable(0, TRUE);
    D3DMATERIAL9 m{};
    m.Diffuse = m.Ambient = {1, 1, 1, 1};
    d->SetMaterial(&m);
    d->SetRenderState(D3DRS_AMBIENT, 0xFF202020);
    d->SetTexture(0, tex);
    d->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_LINEAR);
    d->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_LINEAR);
    d->SetSamplerState(0, D3DSAMP_MIPFILTER, D3DTEXF_LINEAR);
    d->SetFVF(kLitFvf);
    d->SetStreamSource(0, vb, 0, sizeof(LitVertex));
    d->SetIndices(ib);
    d->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
    const int kBatches = 10, per = n * n * 2 / kBatches;
    for (auto _ : state) {
        d->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF102030, 1.0f, 0);
        d->BeginScene();
        for (int b = 0; b < kBatches; ++b)
            d->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, verts, b * per * 3, per);
        d->EndScene();
        d->Present(nullptr, nullptr, nullptr, nullptr);
    }
    state.counters["fps"] =
        benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    ReportCounters(state, d);
    d->SetTexture(0, nullptr);
    d->SetStreamSource(0, nullptr, 0, 0);
    d->SetIndices(nullptr);
    tex->Release();
    vb->Release();
    ib->Release();
}

} // namespace

BENCHMARK(DrawCalls)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Frame640x480)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
