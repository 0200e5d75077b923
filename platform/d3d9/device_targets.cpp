// Swap chains, render targets, depth surfaces, scenes, Clear and the viewport.
#include "platform/d3d9/device_internal.h"
#include "platform/d3d9/gl_tables_internal.h"
#include "platform/win32/sdl_bridge.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace tvd3d9 {

namespace {

// Hooks for runs without a person (demos, soaks), read once from the
// environment: TV_FRAME_LOG=FILE receives one line per Present, the real
// milliseconds since the previous one; TV_D3D9_LOSE_EVERY=N makes every
// Nth Present lose the device, as a full-screen window losing the display
// does.
struct PresentHooks {
    // Opened only when TV_FRAME_LOG names a file. It stays null otherwise, and then Presented does
    // no timing at all. The destructor closes it.
    FILE* log = nullptr;
    // Zero turns forced loss off, whether the variable is unset, empty or a word strtoul cannot
    // read. Presented tests it before taking the modulo, so it never divides by zero.
    unsigned long loseEvery = 0;
    // Counts the Presents that reached the hooks. Presented increments it before the test, so with
    // N = 3 the third, sixth and ninth Presents lose the device.
    unsigned long presents = 0;
    // Time of the previous Present in milliseconds. It stays negative until the first Present, so
    // the first Present writes no line and every later line is a difference.
    double last = -1.0;

    PresentHooks() {
        // The C++17 if-initializer keeps the variable to this test; a variable set to an empty
        // string counts as unset.
        if (const char* path = std::getenv("TV_FRAME_LOG"); path && *path) {
            log = std::fopen(path, "w");
            if (!log) std::fprintf(stderr, "d3d9: cannot write the frame log %s\n", path);
        }
        if (const char* every = std::getenv("TV_D3D9_LOSE_EVERY"); every && *every)
            loseEvery = std::strtoul(every, nullptr, 10);
    }
    ~PresentHooks() {
        if (log) std::fclose(log);
    }
    void Presented(IDirect3DDevice9* device) {
        ++presents;
        if (log) {
            timespec ts{};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            // Monotonic seconds and nanoseconds become milliseconds: tv_sec 2 with tv_nsec 500000
            // gives 2000.5.
            const double now = double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
            if (last >= 0) std::fprintf(log, "%.3f\n", now - last);
            last = now;
        }
        // The loss is forced only after this frame has been shown, so the next Present is the
        // first to see the device lost.
        if (loseEvery && presents % loseEvery == 0) ForceDeviceLoss(device, 1);
    }
};

PresentHooks& Hooks() {
    // A function-local static, so the environment is read on the first call. Device::Present calls
    // this only after a successful Present, and the log closes at program exit.
    static PresentHooks hooks;
    return hooks;
}

} // namespace

// ---- Swap chains ----------------------------------------------------------------
SwapChain::SwapChain(Device* d, bool implicit)
    : DeviceChild(d, D3DPOOL_DEFAULT, "swap chain"), implicitChain(implicit) {
    // Only chains made with implicit false set blocksReset; CreateAdditionalSwapChain makes every
    // such chain, and the device's own chain stays clear of it.
    blocksReset = !implicit;
}

SwapChain::~SwapChain() {
    // Drops the chain's own reference to the back buffer. Release has already asked the device to
    // forget the surface before it deletes the chain.
    if (backBuffer) backBuffer->Release();
}

HRESULT SwapChain::QueryInterface(REFIID, void** out) {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
}
ULONG SwapChain::AddRef() {
    return ++refs;
}
ULONG SwapChain::Release() {
    ULONG left = --refs;
    if (left == 0) {
        // Lets the device drop its links to this back buffer before the destructor releases it.
        // The step is skipped when the device is already gone.
        if (device() && backBuffer) device()->ForgetSurface(backBuffer);
        delete this;
    }
    return left;
}

// Empty: the chain has nothing to unhook from the device.
void SwapChain::DetachFromDevice() {}

HRESULT SwapChain::Build(const D3DPRESENT_PARAMETERS& in, SDL_Window* w) {
    // Works on a copy, so a refused call leaves the caller's parameters as they were.
    // CreateAdditionalSwapChain copies the completed values back only on success.
    D3DPRESENT_PARAMETERS p = in;
    // Only windowed chains may leave the format unknown, and it then becomes X8R8G8B8. A
    // full-screen chain with an unknown format fails the next check.
    if (p.BackBufferFormat == D3DFMT_UNKNOWN && p.Windowed) p.BackBufferFormat = D3DFMT_X8R8G8B8;
    if (p.BackBufferFormat != D3DFMT_A8R8G8B8 && p.BackBufferFormat != D3DFMT_X8R8G8B8)
        return Refuse("back buffer format %d", (int)p.BackBufferFormat);
    // Accepts only the enum values from DISCARD through COPY.
    if (p.SwapEffect < D3DSWAPEFFECT_DISCARD || p.SwapEffect > D3DSWAPEFFECT_COPY)
        return Refuse("swap effect %d", (int)p.SwapEffect);
    // A count of zero means one. Only the single back buffer at index 0 is ever built, whatever
    // the count.
    if (p.BackBufferCount == 0) p.BackBufferCount = 1;
    // A zero width or height takes the window's drawable size in pixels. std::max keeps each side
    // at least 1, so a drawable reported as 0x0 gives a 1x1 buffer.
    if (p.BackBufferWidth == 0 || p.BackBufferHeight == 0) {
        int cw = 0, ch = 0;
        SDL_GL_GetDrawableSize(w, &cw, &ch);
        if (p.BackBufferWidth == 0) p.BackBufferWidth = (UINT)std::max(1, cw);
        if (p.BackBufferHeight == 0) p.BackBufferHeight = (UINT)std::max(1, ch);
    }
    // Back buffers are held to the device's texture size limit, because each one is a GL texture.
    UINT maxSize = device()->caps().MaxTextureWidth;
    if (p.BackBufferWidth > maxSize || p.BackBufferHeight > maxSize)
        return Refuse("back buffer %ux%u", p.BackBufferWidth, p.BackBufferHeight);
    auto* bb = new Surface(device(), p.BackBufferWidth, p.BackBufferHeight, p.BackBufferFormat,
                           D3DUSAGE_RENDERTARGET, D3DPOOL_DEFAULT,
                           (p.Flags & D3DPRESENTFLAG_LOCKABLE_BACKBUFFER) != 0);
    // If GL cannot create the texture, the new surface is released and any older back buffer stays
    // in place, so the chain keeps working.
    if (!bb->CreateGl()) {
        bb->Release();
        return D3DERR_OUTOFVIDEOMEMORY;
    }
    // Start black, as a fresh swap chain does.
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, device()->scratchFramebuffer(1));
    bb->Attach(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0);
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    // Detaches the texture so the scratch framebuffer holds no reference to it.
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    // The framebuffer binding, the scissor and the masks have changed behind the device's cached
    // state. These flags make the next draw apply that state again.
    device()->fboDirty_ = device()->fixedDirty_ = true;
    // On a rebuild, the old back buffer is released only after the new one exists and has been
    // cleared.
    if (backBuffer) {
        device()->ForgetSurface(backBuffer);
        backBuffer->Release();
    }
    backBuffer = bb;
    pp = p;
    window = w;
    return D3D_OK;
}

HRESULT SwapChain::Present(const RECT* src, const RECT* dst, HWND over, const RGNDATA* dirty,
                           DWORD) {
    Device* d = device();
    if (!d) return Refuse("Present: the device is gone");
    // A lost device shows nothing. The hooks do not count this call, since Device::Present calls
    // them only on D3D_OK.
    if (d->Lost()) return D3DERR_DEVICELOST;
    if (dirty) return Refuse("Present: dirty regions are not supported");
    SDL_Window* target = window;
    if (over) {
        target = tvwin32::SdlWindowFromHwnd(over);
        if (!target) return Refuse("Present: no window behind the override handle");
    }
    RECT s{0, 0, (LONG)pp.BackBufferWidth, (LONG)pp.BackBufferHeight};
    if (src) {
        // Right and bottom are exclusive, and the rectangle must not be empty. On a 640x480
        // buffer, {0,0,640,480} passes and {0,0,641,480} is refused.
        if (src->left < 0 || src->top < 0 || src->right > s.right || src->bottom > s.bottom ||
            src->left >= src->right || src->top >= src->bottom)
            return Refuse("Present: source rectangle outside the back buffer");
        s = *src;
    }
    d->MakeCurrent();
    // The device's GL context is bound to the other window for the blit and the swap.
    if (target != d->sdl_) SDL_GL_MakeCurrent(target, d->ctx_);
    int ww = 0, wh = 0;
    SDL_GL_GetDrawableSize(target, &ww, &wh);
    // With no destination rectangle, the image fills the whole drawable; a smaller source is
    // stretched to fit.
    RECT t{0, 0, ww, wh};
    if (dst) t = *dst;
    glBindFramebuffer(GL_READ_FRAMEBUFFER, d->scratchFbo_[0]);
    backBuffer->Attach(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0);
    // Framebuffer 0 is the target window's default framebuffer.
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    // Equal sizes copy pixel for pixel with GL_NEAREST; any stretch filters with GL_LINEAR.
    bool sameSize =
        (s.right - s.left) == (t.right - t.left) && (s.bottom - s.top) == (t.bottom - t.top);
    // The back buffer keeps row 0 at the top; the window's origin is at the
    // bottom, so the copy flips.
    glBlitFramebuffer(s.left, s.top, s.right, s.bottom, t.left, wh - t.top, t.right, wh - t.bottom,
                      GL_COLOR_BUFFER_BIT, sameSize ? GL_NEAREST : GL_LINEAR);
    GlRecordSwap(target);
    SDL_GL_SwapWindow(target);
    if (target != d->sdl_) SDL_GL_MakeCurrent(d->sdl_, d->ctx_);
    // The read and draw bindings, the scissor and the mask were changed here, so the device must
    // apply its state again before it draws.
    d->fboDirty_ = d->fixedDirty_ = true;
    // Closes the frame's statistics; only a successful Present reaches this.
    d->RollCounters();
    return D3D_OK;
}

HRESULT SwapChain::GetBackBuffer(UINT index, D3DBACKBUFFER_TYPE type, IDirect3DSurface9** out) {
    if (!out) return Refuse("GetBackBuffer: null argument");
    *out = nullptr;
    // Only one mono back buffer exists, at index 0.
    if (index != 0 || type != D3DBACKBUFFER_TYPE_MONO) return Refuse("GetBackBuffer(%u)", index);
    *out = backBuffer;
    // The caller receives its own reference and must release it.
    backBuffer->AddRef();
    return D3D_OK;
}

HRESULT SwapChain::GetPresentParameters(D3DPRESENT_PARAMETERS* out) {
    if (!out) return Refuse("GetPresentParameters: null argument");
    *out = pp;
    return D3D_OK;
}

HRESULT SwapChain::GetDevice(IDirect3DDevice9** out) {
    if (!out) return Refuse("GetDevice: null argument");
    *out = device();
    if (!device()) return Refuse("GetDevice: the device is gone");
    device()->AddRef();
    return D3D_OK;
}

HRESULT Device::CreateAdditionalSwapChain(D3DPRESENT_PARAMETERS* pp, IDirect3DSwapChain9** out) {
    if (!out || !pp) return Refuse("CreateAdditionalSwapChain: null argument");
    *out = nullptr;
    if (!pp->Windowed) return Refuse("CreateAdditionalSwapChain: only windowed chains");
    // Falls back to the device's window when the parameters name none.
    SDL_Window* w = tvwin32::SdlWindowFromHwnd(pp->hDeviceWindow ? pp->hDeviceWindow : hwnd_);
    // The chain's GL context can be made current only on a window created for OpenGL.
    if (!w || !(SDL_GetWindowFlags(w) & SDL_WINDOW_OPENGL))
        return Refuse("CreateAdditionalSwapChain: no OpenGL window behind the handle");
    // Build issues GL calls, so the device context must be current first.
    MakeCurrent();
    auto* chain = new SwapChain(this, false);
    HRESULT hr = chain->Build(*pp, w);
    if (FAILED(hr)) {
        // Build has already released its partial back buffer on failure, so only the chain is left
        // to drop.
        chain->Release();
        return hr;
    }
    *pp = chain->pp;
    *out = chain;
    return D3D_OK;
}

HRESULT Device::GetSwapChain(UINT index, IDirect3DSwapChain9** out) {
    if (!out) return Refuse("GetSwapChain: null argument");
    *out = nullptr;
    // Only the implicit chain is reachable by index. Additional chains are reached only through
    // the pointer that CreateAdditionalSwapChain returned.
    if (index != 0) return Refuse("GetSwapChain(%u)", index);
    *out = chain_;
    chain_->AddRef();
    return D3D_OK;
}

HRESULT Device::Present(const RECT* src, const RECT* dst, HWND over, const RGNDATA* dirty) {
    if (inScene_) return Refuse("Present inside BeginScene/EndScene");
    // This may mark the device lost first, and the chain's Present then reports D3DERR_DEVICELOST.
    CheckWindowLoss();
    const HRESULT result = chain_->Present(src, dst, over, dirty, 0);
    if (result == D3D_OK) Hooks().Presented(this);
    return result;
}

void Device::RollCounters() {
    // last keeps the finished frame's counters. Refused calls are the growth of the global refusal
    // count: a count of 10 at the previous roll and 13 now gives 3.
    last = current;
    last.refusedCalls = RefusalCount() - refusalBase;
    refusalBase = RefusalCount();
    current = {};
}

HRESULT Device::GetBackBuffer(UINT chain, UINT index, D3DBACKBUFFER_TYPE type,
                              IDirect3DSurface9** out) {
    if (chain != 0) {
        if (out) *out = nullptr;
        return Refuse("GetBackBuffer: swap chain %u", chain);
    }
    return chain_->GetBackBuffer(index, type, out);
}

// ---- Targets and frames ------------------------------------------------------------
HRESULT Device::SetRenderTarget(DWORD index, IDirect3DSurface9* surface) {
    StateChanged();
    // FillCaps reports one render-target slot. Setting null on slots 1 to 3 succeeds and does
    // nothing; any other call past the caps is refused.
    if (index >= caps_.NumSimultaneousRTs) {
        if (!surface && index < 4) return D3D_OK;
        return Refuse("SetRenderTarget: slot %u", index);
    }
    // Slot 0 can never be left empty.
    if (!surface) return Refuse("SetRenderTarget(0, NULL)");
    Surface* s = ToSurface(surface);
    // The surface must have render-target usage and a GL texture to attach.
    if (!(s->desc.Usage & D3DUSAGE_RENDERTARGET) || !s->glTex)
        return Refuse("SetRenderTarget: the surface is not a render target");
    renderTarget_ = s;
    // A new target resets the viewport to the whole surface, with depth 0..1. vpGen_ advances, so
    // anything that caches the viewport sees the change.
    viewport = {0, 0, s->desc.Width, s->desc.Height, 0.0f, 1.0f};
    fboDirty_ = fixedDirty_ = true;
    ++vpGen_;
    return D3D_OK;
}

HRESULT Device::GetRenderTarget(DWORD index, IDirect3DSurface9** out) {
    if (!out) return Refuse("GetRenderTarget: null argument");
    *out = nullptr;
    // Only slot 0 holds a target; other slots report D3DERR_NOTFOUND.
    if (index != 0) return D3DERR_NOTFOUND;
    *out = renderTarget_;
    renderTarget_->AddRef();
    return D3D_OK;
}

HRESULT Device::SetDepthStencilSurface(IDirect3DSurface9* surface) {
    StateChanged();
    Surface* s = ToSurface(surface);
    // Null is allowed and unbinds the depth surface.
    if (s && !s->isDepth()) return Refuse("SetDepthStencilSurface: not a depth surface");
    depthStencil_ = s;
    fboDirty_ = fixedDirty_ = true;
    return D3D_OK;
}

HRESULT Device::GetDepthStencilSurface(IDirect3DSurface9** out) {
    if (!out) return Refuse("GetDepthStencilSurface: null argument");
    *out = depthStencil_;
    // *out has already been set, so with no depth surface the caller gets null together with
    // D3DERR_NOTFOUND.
    if (!depthStencil_) return D3DERR_NOTFOUND;
    depthStencil_->AddRef();
    return D3D_OK;
}

HRESULT Device::BeginScene() {
    if (inScene_) return Refuse("BeginScene: already inside a scene");
    inScene_ = true;
    return D3D_OK;
}

HRESULT Device::EndScene() {
    if (!inScene_) return Refuse("EndScene without BeginScene");
    inScene_ = false;
    // Hands the queued GL commands to the driver at the end of each scene.
    glFlush();
    return D3D_OK;
}

HRESULT Device::Clear(DWORD count, const D3DRECT* rects, DWORD flags, D3DCOLOR color, float z,
                      DWORD stencil) {
    // The count and the pointer must both be given or both be absent.
    if ((count && !rects) || (!count && rects))
        return Refuse("Clear: %u rectangles at %p", count, (const void*)rects);
    if (flags & ~(D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER | D3DCLEAR_STENCIL))
        return Refuse("Clear: flags 0x%x", flags);
    if ((flags & (D3DCLEAR_ZBUFFER | D3DCLEAR_STENCIL)) && !depthStencil_)
        return Refuse("Clear: no depth surface to clear");
    // The previous check has already refused a missing depth surface, so depthStencil_ is never
    // null here.
    if ((flags & D3DCLEAR_STENCIL) && !depthStencil_->info().stencil)
        return Refuse("Clear: the depth format has no stencil");
    if (z < 0.0f || z > 1.0f) return Refuse("Clear: depth %f outside [0, 1]", z);
    if (!renderTarget_) return Refuse("Clear: no render target");
    // A lost device accepts the clear, draws nothing and reports success.
    if (Lost()) return D3D_OK;
    MakeCurrent();
    // Binds the current target and depth surface before any clear.
    ApplyFramebuffer();
    GLbitfield mask = 0;
    if (flags & D3DCLEAR_TARGET) {
        mask |= GL_COLOR_BUFFER_BIT;
        // D3DCOLOR packs ARGB into a DWORD. For 0x80FF0000, red is 1, green and blue are 0, and
        // alpha is 128/255 ≈ 0.502. Alpha is 1 instead when the target format has no alpha.
        bool alpha = renderTarget_->info().alpha;
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        glClearColor(((color >> 16) & 0xff) / 255.0f, ((color >> 8) & 0xff) / 255.0f,
                     (color & 0xff) / 255.0f, alpha ? (color >> 24) / 255.0f : 1.0f);
    }
    if (flags & D3DCLEAR_ZBUFFER) {
        mask |= GL_DEPTH_BUFFER_BIT;
        // Without this, depth writes that the application turned off would also block the clear.
        glDepthMask(GL_TRUE);
        glClearDepth(z);
    }
    if (flags & D3DCLEAR_STENCIL) {
        mask |= GL_STENCIL_BUFFER_BIT;
        glStencilMask(0xFF);
        // Only the low 8 bits of the stencil value are used.
        glClearStencil((GLint)(stencil & 0xFF));
    }
    // The scissor limits each clear to the part of its rectangle inside the viewport.
    glEnable(GL_SCISSOR_TEST);
    LONG vx0 = (LONG)viewport.X, vy0 = (LONG)viewport.Y;
    LONG vx1 = vx0 + (LONG)viewport.Width, vy1 = vy0 + (LONG)viewport.Height;
    // Clamps to the viewport and skips empty results. With a 0,0,640,480 viewport, the rectangle
    // (600,400,700,500) becomes the scissor (600,400,40,80).
    auto clearRect = [&](LONG x0, LONG y0, LONG x1, LONG y1) {
        x0 = std::max(x0, vx0);
        y0 = std::max(y0, vy0);
        x1 = std::min(x1, vx1);
        y1 = std::min(y1, vy1);
        if (x0 >= x1 || y0 >= y1) return;
        glScissor(x0, y0, x1 - x0, y1 - y0);
        glClear(mask);
    };
    // With no rectangles, the whole viewport is cleared.
    if (count == 0) clearRect(vx0, vy0, vx1, vy1);
    for (DWORD i = 0; i < count; ++i)
        clearRect(rects[i].x1, rects[i].y1, rects[i].x2, rects[i].y2);
    glDisable(GL_SCISSOR_TEST);
    fixedDirty_ = true; // masks changed
    return D3D_OK;
}

HRESULT Device::SetViewport(const D3DVIEWPORT9* vp) {
    StateChanged();
    if (!vp) return Refuse("SetViewport: null argument");
    if (!renderTarget_) return Refuse("SetViewport: no render target");
    UINT w = renderTarget_->desc.Width, h = renderTarget_->desc.Height;
    // The limits use subtraction, so X + Width cannot wrap as UINT. On a 640x480 target, X = 600
    // with Width = 40 passes and Width = 41 is refused. The negated range tests also refuse a NaN
    // depth.
    if (vp->Width == 0 || vp->Height == 0 || vp->X >= w || vp->Y >= h || vp->Width > w - vp->X ||
        vp->Height > h - vp->Y || !(vp->MinZ >= 0.0f && vp->MinZ <= 1.0f) ||
        !(vp->MaxZ >= 0.0f && vp->MaxZ <= 1.0f))
        return Refuse("SetViewport: {%u, %u, %u, %u, %g, %g} on a %ux%u target", vp->X, vp->Y,
                      vp->Width, vp->Height, vp->MinZ, vp->MaxZ, w, h);
    viewport = *vp;
    fixedDirty_ = true;
    // As with SetRenderTarget, vpGen_ advances on every accepted viewport.
    ++vpGen_;
    return D3D_OK;
}

HRESULT Device::GetViewport(D3DVIEWPORT9* vp) {
    if (!vp) return Refuse("GetViewport: null argument");
    *vp = viewport;
    return D3D_OK;
}

} // namespace tvd3d9
