// Device throughput on the machine's GL (llvmpipe when headless):
//  - DrawCalls: many small indexed batches (2 triangles each) with no state
//    change between them, the cost the render-state cache exists to keep low;
//  - Frame640x480: about 20,000 textured, lit triangles per 640x480 frame;
//  - Frame640x480Gl/0 and /1: the same scene straight on OpenGL, as a
//    hand-written renderer would draw it (static buffers, one program), into
//    the window (0) or into a target of its own blitted to the window (1),
//    and the ratio of the device's frame time to it (run after Frame640x480
//    in one process);
//  - Frame640x480VsGl: the two in alternate blocks of frames, so both see the
//    same load from the rest of the machine: the fastest block of each, the
//    median ratio and the processor time per frame of each.
// Run with SDL_VIDEODRIVER=offscreen.
#include "platform/d3d9/d3d9.h"
#include "bench/support/frame_pair.h"
#include "bench/support/grid_scene.h"
#include "platform/win32/sdl_bridge.h"

#include <SDL2/SDL.h>
#include <epoxy/gl.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Frame640x480 sets this and Frame640x480Gl reads it. It stays 0, and the ratio is left out,
// unless Frame640x480 ran first in the same process.
double g_deviceFrameMs = 0; // Frame640x480's mean frame time, for the ratio

using benchscene::kGrid;
using benchscene::LitVertex;

// Owns a hidden SDL window, its handle, the Direct3D object and the device. The destructor
// releases whichever were made, in reverse order.
struct Context {
    SDL_Window* window = nullptr;
    HWND hwnd = nullptr;
    IDirect3D9* d3d = nullptr;
    IDirect3DDevice9* device = nullptr;

    // Returns false at the first step that fails. Members made before that point are released by
    // the destructor.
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
        // One back buffer presented by copy, with immediate presentation so Present does not wait
        // for the display.
        pp.SwapEffect = D3DSWAPEFFECT_COPY;
        pp.EnableAutoDepthStencil = TRUE;
        pp.AutoDepthStencilFormat = D3DFMT_D24S8;
        pp.hDeviceWindow = hwnd;
        pp.PresentationInterval = D3DPRESENT_INTERVAL_IMMEDIATE;
        return SUCCEEDED(d3d->CreateDevice(0, D3DDEVTYPE_HAL, hwnd,
                                           D3DCREATE_HARDWARE_VERTEXPROCESSING, &pp, &device));
    }
    // The device is released before the Direct3D object, and both before the window handle and the
    // window.
    ~Context() {
        if (device) device->Release();
        if (d3d) d3d->Release();
        if (hwnd) tvwin32::ReleaseSdlWindowHandle(hwnd);
        if (window) SDL_DestroyWindow(window);
    }
};

// Position, normal and one texture coordinate set. GlScene reads the same vertices at byte offsets
// 0, 12 and 24.
constexpr DWORD kLitFvf = D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_TEX1;

// The counters describe the last frame drawn, so they are per-frame figures.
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
    // The vertices are pre-transformed (XYZRHW), given in pixels, so no transform or lighting
    // runs.
    struct V {
        float x, y, z, rhw;
        D3DCOLOR c;
    };
    IDirect3DVertexBuffer9* vb = nullptr;
    IDirect3DIndexBuffer9* ib = nullptr;
    // 4 000 vertices, four per batch. The index buffer holds only one quad's six indices (12
    // bytes), and every batch reuses it.
    d->CreateVertexBuffer(4 * kBatches * sizeof(V), D3DUSAGE_WRITEONLY, 0, D3DPOOL_MANAGED, &vb,
                          nullptr);
    d->CreateIndexBuffer(6 * 2, D3DUSAGE_WRITEONLY, D3DFMT_INDEX16, D3DPOOL_MANAGED, &ib, nullptr);
    void* p;
    vb->Lock(0, 0, &p, 0);
    V* v = static_cast<V*>(p);
    for (int b = 0; b < kBatches; ++b) {
        // 32 quads per row on an 8-pixel pitch, each 6 pixels wide. Batch 999 sits at x = 56, y =
        // 248 and ends at 254, inside the 256 x 256 window.
        float x = (float)(b % 32) * 8, y = (float)(b / 32) * 8;
        v[4 * b + 0] = {x, y, 0.5f, 1, 0xFFFF0000};
        v[4 * b + 1] = {x + 6, y, 0.5f, 1, 0xFF00FF00};
        v[4 * b + 2] = {x, y + 6, 0.5f, 1, 0xFF0000FF};
        v[4 * b + 3] = {x + 6, y + 6, 0.5f, 1, 0xFFFFFFFF};
    }
    vb->Unlock();
    ib->Lock(0, 0, &p, 0);
    // Two triangles, 0-1-2 and 2-1-3, make the quad.
    const WORD idx[6] = {0, 1, 2, 2, 1, 3};
    std::memcpy(p, idx, sizeof(idx));
    ib->Unlock();
    d->SetFVF(D3DFVF_XYZRHW | D3DFVF_DIFFUSE);
    d->SetStreamSource(0, vb, 0, sizeof(V));
    d->SetIndices(ib);
    // Culling is off, so neither winding is dropped.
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
    // A rate counter, so the batches drawn are divided by the elapsed time.
    state.counters["calls/s"] = benchmark::Counter((double)calls, benchmark::Counter::kIsRate);
    ReportCounters(state, d);
    // Unbinds the buffers before releasing them.
    d->SetStreamSource(0, nullptr, 0, 0);
    d->SetIndices(nullptr);
    vb->Release();
    ib->Release();
}

// The scene on the device: a 100 x 100 grid of quads (20,000 triangles)
// on a gently curved surface, drawn in 10 batches of 2,000 triangles,
// textured and lit by one directional light.
class DeviceScene {
  public:
    // Creates the buffers and the texture, fills them from the shared grid, and sets all
    // fixed-function state once, so Frame only clears, draws and presents. Returns false if any
    // creation fails, and the destructor frees what was made.
    bool Open() {
        if (!ctx_.Open(640, 480)) return false;
        IDirect3DDevice9* d = ctx_.device;
        const int n = kGrid, verts = (n + 1) * (n + 1);
        // The index buffer size is six 2-byte indices per quad.
        if (FAILED(d->CreateVertexBuffer(verts * sizeof(LitVertex), D3DUSAGE_WRITEONLY, 0,
                                         D3DPOOL_MANAGED, &vb_, nullptr)) ||
            FAILED(d->CreateIndexBuffer(n * n * 6 * 2, D3DUSAGE_WRITEONLY, D3DFMT_INDEX16,
                                        D3DPOOL_MANAGED, &ib_, nullptr)) ||
            FAILED(
                d->CreateTexture(64, 64, 0, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &tex_, nullptr)))
            return false;
        void* p;
        vb_->Lock(0, 0, &p, 0);
        benchscene::FillGridVertices(static_cast<LitVertex*>(p));
        vb_->Unlock();
        ib_->Lock(0, 0, &p, 0);
        benchscene::FillGridIndices(static_cast<std::uint16_t*>(p));
        ib_->Unlock();
        benchscene::FillCheckedTexture(tex_);
        // World and view are identity. The projection keeps x, scales y by 4/3 and maps z from 0.1
        // to depth 0 and z = 10 to depth 1, with w = z.
        D3DMATRIX world{}, view{}, proj{};
        world._11 = world._22 = world._33 = world._44 = 1;
        view = world;
        float f = 10.0f, nearZ = 0.1f;
        proj._11 = 1.0f;
        // Scaling y by 4/3 on a 640 x 480 target makes one unit cover the same number of pixels
        // across and down.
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
        // GlScene normalises the same vector before passing it to its shader.
        light.Direction = {0.3f, -0.4f, 1};
        d->SetLight(0, &light);
        d->LightEnable(0, TRUE);
        D3DMATERIAL9 m{};
        m.Diffuse = m.Ambient = {1, 1, 1, 1};
        d->SetMaterial(&m);
        // 0x20 / 255 ≈ 0.125, the same ambient the GL shader adds.
        d->SetRenderState(D3DRS_AMBIENT, 0xFF202020);
        d->SetTexture(0, tex_);
        // Trilinear filtering, matching GL_LINEAR_MIPMAP_LINEAR on the GL side.
        d->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_LINEAR);
        d->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_LINEAR);
        d->SetSamplerState(0, D3DSAMP_MIPFILTER, D3DTEXF_LINEAR);
        d->SetFVF(kLitFvf);
        d->SetStreamSource(0, vb_, 0, sizeof(LitVertex));
        d->SetIndices(ib_);
        d->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
        return true;
    }
    void Frame() {
        IDirect3DDevice9* d = ctx_.device;
        const int n = kGrid, verts = (n + 1) * (n + 1);
        // For the 100 x 100 grid, per = 20 000 / 10 = 2 000 triangles per draw. The split is even
        // only because 20 000 is a multiple of 10.
        const int kBatches = 10, per = n * n * 2 / kBatches;
        d->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF102030, 1.0f, 0);
        d->BeginScene();
        for (int b = 0; b < kBatches; ++b)
            d->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, verts, b * per * 3, per);
        d->EndScene();
        d->Present(nullptr, nullptr, nullptr, nullptr);
    }
    IDirect3DDevice9* device() const { return ctx_.device; }
    // Unbinds the texture and buffers before releasing them. ctx_ is declared first, so it is
    // destroyed last and the device outlives the releases.
    ~DeviceScene() {
        if (ctx_.device) {
            ctx_.device->SetTexture(0, nullptr);
            ctx_.device->SetStreamSource(0, nullptr, 0, 0);
            ctx_.device->SetIndices(nullptr);
        }
        if (tex_) tex_->Release();
        if (vb_) vb_->Release();
        if (ib_) ib_->Release();
    }

  private:
    Context ctx_;
    IDirect3DVertexBuffer9* vb_ = nullptr;
    IDirect3DIndexBuffer9* ib_ = nullptr;
    IDirect3DTexture9* tex_ = nullptr;
};

void Frame640x480(benchmark::State& state) {
    DeviceScene scene;
    if (!scene.Open()) {
        state.SkipWithError("no device");
        return;
    }
    // Measured on the wall clock over the whole loop, so the mean includes presents. For example,
    // 500 frames in 2 s gives 4 ms.
    uint64_t start = SDL_GetPerformanceCounter();
    for (auto _ : state)
        scene.Frame();
    g_deviceFrameMs = double(SDL_GetPerformanceCounter() - start) * 1000.0 /
                      double(SDL_GetPerformanceFrequency()) / double(state.iterations());
    state.counters["fps"] =
        benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    ReportCounters(state, scene.device());
}

// Returns the shader name. Open attaches and links it, then deletes it.
GLuint Compile(GLenum type, const char* text) {
    GLuint s = glCreateShader(type);
    glShaderSource(s, 1, &text, nullptr);
    glCompileShader(s);
    return s;
}

// Where the straight OpenGL frame draws: into the window's own framebuffer,
// or into a colour texture and depth buffer of its own that a blit copies
// to the window before the swap (what the device does with its back
// buffer). On llvmpipe behind SDL's offscreen driver the window's
// framebuffer is the slower of the two by far, so the second is the
// stronger baseline.
enum GlTarget { kGlWindow = 0, kGlOffscreen = 1 };

// The same frame without the device, as a hand-written renderer draws it:
// one program, static buffers, the same texture, light, clear and present.
class GlScene {
  public:
    bool Open(GlTarget target) {
        // Asks for a 3.3 core context with a 24-bit depth buffer. SDL applies these attributes to
        // the context made next.
        if (SDL_Init(SDL_INIT_VIDEO) != 0) return false;
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
        SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
        window_ =
            SDL_CreateWindow("bench gl", 0, 0, 640, 480, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
        ctx_ = window_ ? SDL_GL_CreateContext(window_) : nullptr;
        if (!ctx_) return false;
        // Swap interval 0 keeps the swap from waiting for the display, matching the device's
        // immediate presentation.
        SDL_GL_SetSwapInterval(0);
        std::vector<LitVertex> v(benchscene::kGridVertices);
        benchscene::FillGridVertices(v.data());
        std::vector<GLushort> idx(benchscene::kGridIndices);
        benchscene::FillGridIndices(idx.data());
        glGenVertexArrays(1, &vao_);
        glBindVertexArray(vao_);
        glGenBuffers(2, buffers_);
        glBindBuffer(GL_ARRAY_BUFFER, buffers_[0]);
        glBufferData(GL_ARRAY_BUFFER, v.size() * sizeof(LitVertex), v.data(), GL_STATIC_DRAW);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers_[1]);
        // Two bytes per index.
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, idx.size() * 2, idx.data(), GL_STATIC_DRAW);
        glEnableVertexAttribArray(0);
        glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, sizeof(LitVertex), nullptr);
        glEnableVertexAttribArray(1);
        // The normal follows the three position floats (12 bytes), and the texture coordinates
        // follow the normal (24 bytes).
        glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, sizeof(LitVertex), (void*)12);
        glEnableVertexAttribArray(2);
        glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, sizeof(LitVertex), (void*)24);
        std::vector<uint32_t> texels(64 * 64);
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
                texels[y * 64 + x] = ((x ^ y) & 8) ? 0xFF4080C0u : 0xFFC08040u; // RGBA bytes
        glGenTextures(1, &tex_);
        glBindTexture(GL_TEXTURE_2D, tex_);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 64, 64, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     texels.data());
        // Mipmaps match the device texture's full chain and trilinear filter.
        glGenerateMipmap(GL_TEXTURE_2D);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        // Lighting is 0.125 ambient plus the clamped diffuse term, capped at 1, as in the
        // fixed-function setup.
        const char* vs = "#version 330 core\n"
                         "layout(location = 0) in vec3 aPos;\n"
                         "layout(location = 1) in vec3 aNormal;\n"
                         "layout(location = 2) in vec2 aTex;\n"
                         "uniform mat4 uProj;\n"
                         "uniform vec3 uLightDir;\n"
                         "out vec4 vColor;\n"
                         "out vec2 vTex;\n"
                         "void main() {\n"
                         "    float d = max(dot(aNormal, -uLightDir), 0.0);\n"
                         "    vColor = vec4(min(vec3(0.125) + vec3(d), vec3(1.0)), 1.0);\n"
                         "    vTex = aTex;\n"
                         "    gl_Position = uProj * vec4(aPos, 1.0);\n"
                         "}\n";
        const char* fs = "#version 330 core\n"
                         "in vec4 vColor;\n"
                         "in vec2 vTex;\n"
                         "uniform sampler2D uTex;\n"
                         "out vec4 oColor;\n"
                         "void main() { oColor = texture(uTex, vTex) * vColor; }\n";
        program_ = glCreateProgram();
        GLuint shaders[2] = {Compile(GL_VERTEX_SHADER, vs), Compile(GL_FRAGMENT_SHADER, fs)};
        glAttachShader(program_, shaders[0]);
        glAttachShader(program_, shaders[1]);
        glLinkProgram(program_);
        glDeleteShader(shaders[0]);
        glDeleteShader(shaders[1]);
        glUseProgram(program_);
        float f = 10.0f, nearZ = 0.1f, q = f / (f - nearZ);
        // Column-major: x' = x, y' = 4/3 y, z' = q z - q n, w' = z (depth -1..1).
        const float proj[16] = {1, 0,         0, 0, 0, -4.0f / 3.0f,   0, 0, 0,
                                0, 2 * q - 1, 1, 0, 0, -2 * q * nearZ, 0};
        // Depth runs from -1 at the near plane to 1 at the far plane. With q ≈ 1.0101 and z = 0.1,
        // the depth row gives (2q - 1)(0.1) - 2q(0.1) = -0.1, and dividing by w = 0.1 gives -1.
        glUniformMatrix4fv(glGetUniformLocation(program_, "uProj"), 1, GL_FALSE, proj);
        // The vector's length is about 1.118; it is normalised so the shader's dot product is a
        // cosine.
        float l[3] = {0.3f, -0.4f, 1.0f}, len = std::sqrt(l[0] * l[0] + l[1] * l[1] + l[2] * l[2]);
        glUniform3f(glGetUniformLocation(program_, "uLightDir"), l[0] / len, l[1] / len,
                    l[2] / len);
        // The sampler reads texture unit 0, where tex_ is bound.
        glUniform1i(glGetUniformLocation(program_, "uTex"), 0);
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(GL_LEQUAL);
        glViewport(0, 0, 640, 480);
        // The device's clear colour 0xFF102030, split into its channels.
        glClearColor(0x10 / 255.0f, 0x20 / 255.0f, 0x30 / 255.0f, 1.0f);
        // The offscreen target is a colour texture plus a depth-stencil renderbuffer. Its
        // framebuffer stays bound for drawing every frame.
        if (target == kGlOffscreen) {
            glGenFramebuffers(1, &fbo_);
            glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
            glGenTextures(1, &colour_);
            glBindTexture(GL_TEXTURE_2D, colour_);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 640, 480, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                         nullptr);
            glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour_, 0);
            glGenRenderbuffers(1, &depth_);
            glBindRenderbuffer(GL_RENDERBUFFER, depth_);
            glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, 640, 480);
            glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER,
                                      depth_);
            // Binding colour_ replaced the scene texture on unit 0, so tex_ is bound again before
            // drawing.
            glBindTexture(GL_TEXTURE_2D, tex_);
            // Open returns false on an incomplete framebuffer, and the destructor deletes what was
            // already made.
            if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) return false;
        }
        return true;
    }
    void Frame() {
        // Another context may have been made current between frames.
        SDL_GL_MakeCurrent(window_, ctx_);
        // The same 10 draws of 2 000 triangles as DeviceScene::Frame.
        const int n = kGrid, kBatches = 10, per = n * n * 2 / kBatches;
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        for (int b = 0; b < kBatches; ++b)
            glDrawElements(GL_TRIANGLES, per * 3, GL_UNSIGNED_SHORT,
                           (void*)(uintptr_t)(b * per * 3 * 2));
        // fbo_ is nonzero only for the offscreen target.
        if (fbo_) {
            // fbo_ stays the read framebuffer for the blit to the window. Binding it again for
            // both reading and drawing sends the next frame offscreen.
            glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
            glBlitFramebuffer(0, 0, 640, 480, 0, 0, 640, 480, GL_COLOR_BUFFER_BIT, GL_NEAREST);
            glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
        }
        SDL_GL_SwapWindow(window_);
    }
    // Makes the context current so the deletes reach its objects. GL ignores names of 0, which
    // covers the offscreen objects when drawing to the window.
    ~GlScene() {
        if (ctx_) {
            SDL_GL_MakeCurrent(window_, ctx_);
            glDeleteProgram(program_);
            glDeleteTextures(1, &tex_);
            glDeleteBuffers(2, buffers_);
            glDeleteVertexArrays(1, &vao_);
            glDeleteFramebuffers(1, &fbo_);
            glDeleteTextures(1, &colour_);
            glDeleteRenderbuffers(1, &depth_);
            SDL_GL_MakeCurrent(window_, nullptr);
            SDL_GL_DeleteContext(ctx_);
        }
        if (window_) SDL_DestroyWindow(window_);
    }

  private:
    SDL_Window* window_ = nullptr;
    SDL_GLContext ctx_ = nullptr;
    GLuint vao_ = 0, buffers_[2] = {}, tex_ = 0, program_ = 0;
    GLuint fbo_ = 0, colour_ = 0, depth_ = 0; // kGlOffscreen only
};

// The argument picks the GlTarget.
void Frame640x480Gl(benchmark::State& state) {
    GlScene scene;
    if (!scene.Open(GlTarget(state.range(0)))) {
        state.SkipWithError("no GL context");
        return;
    }
    uint64_t start = SDL_GetPerformanceCounter();
    for (auto _ : state)
        scene.Frame();
    double glMs = double(SDL_GetPerformanceCounter() - start) * 1000.0 /
                  double(SDL_GetPerformanceFrequency()) / double(state.iterations());
    state.counters["fps"] =
        benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    state.counters["gl ms/frame"] = glMs;
    // The ratio appears only after Frame640x480 has run; for example, 8 ms on the device against 4
    // ms on GL gives 2.
    if (g_deviceFrameMs > 0) {
        state.counters["device ms/frame"] = g_deviceFrameMs;
        state.counters["device/gl"] = g_deviceFrameMs / glMs;
    }
}

// The device and the straight OpenGL frame in alternate blocks of four
// frames, so both see the same load from the rest of the machine.
void Frame640x480VsGl(benchmark::State& state) {
    // Each side has its own window and context. GlScene::Frame makes its own context current every
    // frame.
    DeviceScene device;
    GlScene gl;
    if (!device.Open() || !gl.Open(GlTarget(state.range(0)))) {
        state.SkipWithError("no device or GL context");
        return;
    }
    for (int i = 0; i < 3; ++i) { // programs built and caches warm on both sides
        device.Frame();
        gl.Frame();
    }
    // 4 is the number of frames per block. The last lambda waits with glFinish on whichever
    // context is current.
    benchpair::Result r = benchpair::Alternate(
        state, 4, [&] { device.Frame(); }, [&] { gl.Frame(); },
        [] { glFinish(); }); // on the context the block drew with
    benchpair::Report(state, r, "device", "gl");
    // The counters come from the device's last frame.
    ReportCounters(state, device.device());
}

} // namespace

// Reports real time rather than processor time, so time spent waiting on the driver is counted.
BENCHMARK(DrawCalls)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Frame640x480)->Unit(benchmark::kMillisecond)->UseRealTime();
// Argument: 0 draws into the window, 1 into a target of its own (GlTarget).
BENCHMARK(Frame640x480Gl)
    ->Arg(kGlWindow)
    ->Arg(kGlOffscreen)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// A four-second minimum gives more alternating blocks to take the fastest block and the median
// ratio from.
BENCHMARK(Frame640x480VsGl)
    ->Arg(kGlWindow)
    ->Arg(kGlOffscreen)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(4.0)
    ->UseRealTime();
BENCHMARK_MAIN();
