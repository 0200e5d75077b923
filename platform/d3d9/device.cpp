// The device: context, targets, frames, resources, state and the lost-device
// protocol. Drawing and the generated programs are in pipeline.cpp.
#include "platform/d3d9/device_internal.h"
#include "platform/win32/sdl_bridge.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tvd3d9 {

namespace {
// Implements the Direct3D 9 device over an SDL-created OpenGL 3.3 core context: creation and
// teardown, swap chains, render targets, resource creation, state setters, the lost-device
// protocol and read-back hooks. Setters check their arguments, store values in rs, tss, samp or
// the transform and light fields, then raise dirty flags or bump the ffGen_, constGen_, vpGen_ and
// psGen_ counters so drawing rebuilds only what changed. Live default-pool children that block
// reset make Reset fail until released. g_current records whose context is current, letting
// MakeCurrent skip redundant SDL calls.
const Device* g_current = nullptr;

// Float-valued render states are kept as their raw bit pattern in a DWORD. memcpy copies the bits
// without breaking aliasing rules, so 1.0f is stored as its IEEE pattern, not as the integer 1.
DWORD FloatBits(float f) {
    DWORD v;
    std::memcpy(&v, &f, 4);
    return v;
}

D3DMATRIX Identity() {
    D3DMATRIX m{};
    m._11 = m._22 = m._33 = m._44 = 1.0f;
    return m;
}

// Inclusive at both ends. It is used for enum values that run contiguously from lo to hi.
bool InRange(DWORD v, DWORD lo, DWORD hi) {
    return v >= lo && v <= hi;
}
} // namespace

// The static cast assumes the interface pointer was created by this back end.
Device* AsDevice(IDirect3DDevice9* device) {
    return static_cast<Device*>(device);
}

// Holds a reference on the Direct3D object for the device's whole life, dropped in the destructor.
// It copies the caps once, so later limit checks read caps_.
Device::Device(Direct3D* d3d, HWND hwnd, SDL_Window* sdl, DWORD behavior)
    : d3d_(d3d), hwnd_(hwnd), sdl_(sdl), behavior_(behavior) {
    d3d_->AddRef();
    d3d_->FillCaps(&caps_);
}

// The order matters. The context is created and made current before any GL object. The window mode
// is applied before the swap chain reads the drawable size. The chain and the auto depth surface
// exist before SetDefaultState points renderTarget_ and depthStencil_ at them. Failures return
// early without undoing earlier steps, and the destructor null-checks each piece it releases.
HRESULT Device::Init(D3DPRESENT_PARAMETERS* pp) {
    // Only one back buffer and no multisampling are offered. A count of 0 is allowed and becomes 1
    // in SwapChain::Build.
    if (pp->BackBufferCount > 1)
        return Refuse("CreateDevice: %u back buffers", pp->BackBufferCount);
    if (pp->MultiSampleType != D3DMULTISAMPLE_NONE) return Refuse("CreateDevice: multisampling");
    HRESULT hr = D3D_OK;
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    ctx_ = SDL_GL_CreateContext(sdl_);
    if (!ctx_) {
        DebugNote("CreateDevice: %s", SDL_GetError());
        return D3DERR_NOTAVAILABLE;
    }
    // Clearing g_current forces MakeCurrent to bind the new context rather than trusting a match
    // left by an earlier device.
    g_current = nullptr;
    MakeCurrent();
    glGenVertexArrays(1, &vao_);
    glBindVertexArray(vao_);
    glGenFramebuffers(1, &fbo_);
    glGenFramebuffers(2, scratchFbo_);
    glGenSamplers(8, samplers_);
    glGenBuffers(1, &upVbo_);
    glGenBuffers(1, &upIbo_);
    // Byte alignment lets texel rows of any width upload and read back without row padding.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // Flat shading takes the first vertex's colour, as Direct3D does.
    glProvokingVertex(GL_FIRST_VERTEX_CONVENTION);
    hr = ApplyWindowMode(*pp);
    if (FAILED(hr)) return hr;
    chain_ = new SwapChain(this, true);
    hr = chain_->Build(*pp, sdl_);
    if (FAILED(hr)) return hr;
    *pp = chain_->pp;
    if (pp->EnableAutoDepthStencil) {
        const FormatInfo* f = FindFormat(pp->AutoDepthStencilFormat);
        if (!f || !f->depth)
            return Refuse("CreateDevice: depth format %d", (int)pp->AutoDepthStencilFormat);
        autoDepth_ =
            new Surface(this, pp->BackBufferWidth, pp->BackBufferHeight, pp->AutoDepthStencilFormat,
                        D3DUSAGE_DEPTHSTENCIL, D3DPOOL_DEFAULT, false);
        if (!autoDepth_->CreateGl()) return D3DERR_OUTOFVIDEOMEMORY;
    }
    // Only D3DPRESENT_INTERVAL_ONE turns vsync on. Every other interval presents without waiting.
    SDL_GL_SetSwapInterval(pp->PresentationInterval == D3DPRESENT_INTERVAL_ONE ? 1 : 0);
    SetDefaultState();
    return D3D_OK;
}

// The context is made current first so the GL deletions below reach it. The chain and depth
// surface are released before children are detached, and the context itself is deleted last.
Device::~Device() {
    if (ctx_) MakeCurrent();
    if (autoDepth_) autoDepth_->Release();
    autoDepth_ = nullptr;
    if (chain_) chain_->Release();
    chain_ = nullptr;
    for (auto& [fvfCode, d] : fvfDecls_)
        d->Release();
    fvfDecls_.clear();
    // Objects the application still holds keep their CPU copies only.
    std::set<DeviceChild*> survivors;
    // Swapping into a local first means any Unregister call made while detaching works on the
    // emptied member, not on the set being walked.
    survivors.swap(children_);
    for (DeviceChild* c : survivors) {
        c->DetachFromDevice();
        // With device_ cleared, a surviving child's device() is null. SwapChain::Present,
        // SwapChain::GetDevice and ReadSurfaceRGBA all check for that.
        c->device_ = nullptr;
    }
    if (ctx_) {
        for (auto& [key, p] : programs_)
            glDeleteProgram(p->program);
        for (auto& [key, s] : vertexShaders_)
            glDeleteShader(s);
        for (auto& [key, s] : fragmentShaders_)
            glDeleteShader(s);
        glDeleteVertexArrays(1, &vao_);
        glDeleteFramebuffers(1, &fbo_);
        glDeleteFramebuffers(2, scratchFbo_);
        glDeleteSamplers(8, samplers_);
        glDeleteBuffers(1, &upVbo_);
        glDeleteBuffers(1, &upIbo_);
        // The context is unbound only if it is this device's, so the record of another device's
        // current context stays intact.
        if (g_current == this) {
            SDL_GL_MakeCurrent(sdl_, nullptr);
            g_current = nullptr;
        }
        SDL_GL_DeleteContext(ctx_);
    }
    d3d_->Release();
}

// Anything that binds a context directly, as SwapChain::Present does for an override window, must
// bind this device's context back afterwards, or g_current no longer matches what is bound.
void Device::MakeCurrent() const {
    if (g_current == this) return;
    SDL_GL_MakeCurrent(sdl_, ctx_);
    g_current = this;
}

void Device::Unregister(DeviceChild* child) {
    children_.erase(child);
}

// No interfaces are offered through QueryInterface. The out pointer is nulled so a caller never
// reads a stale value.
HRESULT Device::QueryInterface(REFIID, void** out) {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
}

// The device deletes itself when the last reference goes. The returned count lets the caller see
// that.
ULONG Device::Release() {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
}

Surface* Device::ToSurface(IDirect3DSurface9* s) const {
    return static_cast<Surface*>(s);
}

// ---- Default state ---------------------------------------------------------------
void Device::SetDefaultState() {
    // Every render state is zeroed first and then only the defaults that are not zero are written,
    // so any state not listed here starts at 0 or FALSE.
    std::memset(rs, 0, sizeof(rs));
    // Depth testing starts on only when the device made an automatic depth surface.
    rs[D3DRS_ZENABLE] = autoDepth_ ? D3DZB_TRUE : D3DZB_FALSE;
    rs[D3DRS_FILLMODE] = D3DFILL_SOLID;
    rs[D3DRS_SHADEMODE] = D3DSHADE_GOURAUD;
    rs[D3DRS_ZWRITEENABLE] = TRUE;
    rs[D3DRS_LASTPIXEL] = TRUE;
    rs[D3DRS_SRCBLEND] = D3DBLEND_ONE;
    rs[D3DRS_DESTBLEND] = D3DBLEND_ZERO;
    rs[D3DRS_CULLMODE] = D3DCULL_CCW;
    rs[D3DRS_ZFUNC] = D3DCMP_LESSEQUAL;
    rs[D3DRS_ALPHAFUNC] = D3DCMP_ALWAYS;
    rs[D3DRS_FOGEND] = FloatBits(1.0f);
    rs[D3DRS_FOGDENSITY] = FloatBits(1.0f);
    rs[D3DRS_STENCILFAIL] = rs[D3DRS_STENCILZFAIL] = rs[D3DRS_STENCILPASS] = D3DSTENCILOP_KEEP;
    rs[D3DRS_STENCILFUNC] = D3DCMP_ALWAYS;
    rs[D3DRS_STENCILMASK] = rs[D3DRS_STENCILWRITEMASK] = 0xFFFFFFFF;
    rs[D3DRS_TEXTUREFACTOR] = 0xFFFFFFFF;
    rs[D3DRS_CLIPPING] = TRUE;
    rs[D3DRS_LIGHTING] = TRUE;
    rs[D3DRS_COLORVERTEX] = TRUE;
    rs[D3DRS_LOCALVIEWER] = TRUE;
    rs[D3DRS_DIFFUSEMATERIALSOURCE] = D3DMCS_COLOR1;
    rs[D3DRS_SPECULARMATERIALSOURCE] = D3DMCS_COLOR2;
    rs[D3DRS_AMBIENTMATERIALSOURCE] = D3DMCS_MATERIAL;
    rs[D3DRS_EMISSIVEMATERIALSOURCE] = D3DMCS_MATERIAL;
    rs[D3DRS_POINTSIZE] = FloatBits(1.0f);
    rs[D3DRS_POINTSIZE_MIN] = FloatBits(1.0f);
    rs[D3DRS_POINTSCALE_A] = FloatBits(1.0f);
    rs[D3DRS_MULTISAMPLEANTIALIAS] = TRUE;
    rs[D3DRS_MULTISAMPLEMASK] = 0xFFFFFFFF;
    rs[D3DRS_POINTSIZE_MAX] = FloatBits(1.0f);
    rs[D3DRS_COLORWRITEENABLE] = rs[D3DRS_COLORWRITEENABLE1] = rs[D3DRS_COLORWRITEENABLE2] =
        rs[D3DRS_COLORWRITEENABLE3] = 0xF;
    rs[D3DRS_TWEENFACTOR] = 0;
    rs[D3DRS_BLENDOP] = D3DBLENDOP_ADD;
    rs[D3DRS_POSITIONDEGREE] = 3; // cubic
    rs[D3DRS_NORMALDEGREE] = 1;   // linear
    rs[D3DRS_MINTESSELLATIONLEVEL] = FloatBits(1.0f);
    rs[D3DRS_MAXTESSELLATIONLEVEL] = FloatBits(1.0f);
    rs[D3DRS_ADAPTIVETESS_W] = FloatBits(1.0f);
    rs[D3DRS_CCW_STENCILFAIL] = rs[D3DRS_CCW_STENCILZFAIL] = rs[D3DRS_CCW_STENCILPASS] =
        D3DSTENCILOP_KEEP;
    rs[D3DRS_CCW_STENCILFUNC] = D3DCMP_ALWAYS;
    rs[D3DRS_BLENDFACTOR] = 0xFFFFFFFF;
    rs[D3DRS_SRCBLENDALPHA] = D3DBLEND_ONE;
    rs[D3DRS_DESTBLENDALPHA] = D3DBLEND_ZERO;
    rs[D3DRS_BLENDOPALPHA] = D3DBLENDOP_ADD;
    rs[D3DRS_DEBUGMONITORTOKEN] = 0;

    std::memset(tss, 0, sizeof(tss));
    std::memset(samp, 0, sizeof(samp));
    for (int s = 0; s < 8; ++s) {
        // Only stage 0 is enabled by default, modulating the texture with the incoming colour and
        // taking texture alpha. Every later stage starts disabled, which ends the stage cascade
        // after stage 0.
        tss[s][D3DTSS_COLOROP] = s == 0 ? D3DTOP_MODULATE : D3DTOP_DISABLE;
        tss[s][D3DTSS_COLORARG1] = D3DTA_TEXTURE;
        tss[s][D3DTSS_COLORARG2] = D3DTA_CURRENT;
        tss[s][D3DTSS_ALPHAOP] = s == 0 ? D3DTOP_SELECTARG1 : D3DTOP_DISABLE;
        tss[s][D3DTSS_ALPHAARG1] = D3DTA_TEXTURE;
        tss[s][D3DTSS_ALPHAARG2] = D3DTA_CURRENT;
        tss[s][D3DTSS_TEXCOORDINDEX] = s;
        tss[s][D3DTSS_COLORARG0] = tss[s][D3DTSS_ALPHAARG0] = tss[s][D3DTSS_RESULTARG] =
            D3DTA_CURRENT;
        samp[s][D3DSAMP_ADDRESSU] = samp[s][D3DSAMP_ADDRESSV] = samp[s][D3DSAMP_ADDRESSW] =
            D3DTADDRESS_WRAP;
        samp[s][D3DSAMP_MAGFILTER] = samp[s][D3DSAMP_MINFILTER] = D3DTEXF_POINT;
        samp[s][D3DSAMP_MIPFILTER] = D3DTEXF_NONE;
        samp[s][D3DSAMP_MAXANISOTROPY] = 1;
        textures[s] = nullptr;
        texTransform[s] = Identity();
    }
    world = view = proj = Identity();
    material = {};
    lights.clear();
    activeLights.clear();
    decl = nullptr;
    fvf = 0;
    shader = nullptr;
    std::memset(constants, 0, sizeof(constants));
    for (auto& s : streams_)
        s = {};
    indices_ = nullptr;
    // Needs chain_ already built. Init and Reset call this only after SwapChain::Build has
    // succeeded.
    renderTarget_ = chain_->backBuffer;
    depthStencil_ = autoDepth_;
    // The viewport covers the whole back buffer with depth range 0 to 1. For example, a 640x480
    // chain gives {0, 0, 640, 480, 0, 1}.
    viewport = {0, 0, renderTarget_->desc.Width, renderTarget_->desc.Height, 0.0f, 1.0f};
    // Every flag is raised and every generation bumped, so the next draw rebuilds programs,
    // samplers, fixed GL state and uniforms from these values.
    fboDirty_ = samplersDirty_ = fixedDirty_ = programDirty_ = attribsDirty_ = true;
    ++ffGen_;
    ++constGen_;
    ++vpGen_;
    ++psGen_;
}

// ---- Life ------------------------------------------------------------------------
// Full-screen presentation: the window takes the display mode of the back
// buffer; windowed presentation leaves full screen.
HRESULT Device::ApplyWindowMode(const D3DPRESENT_PARAMETERS& pp) {
    // Windowed mode only leaves full screen if the window currently has it. The window's size is
    // not changed here.
    if (pp.Windowed) {
        if (SDL_GetWindowFlags(sdl_) & SDL_WINDOW_FULLSCREEN) SDL_SetWindowFullscreen(sdl_, 0);
        return D3D_OK;
    }
    bool found = false;
    // A full-screen size must match one of the adapter's X8R8G8B8 modes exactly in width and
    // height. The refresh rate is not part of the match.
    for (const auto& m : d3d_->Modes(D3DFMT_X8R8G8B8))
        found |= m.Width == pp.BackBufferWidth && m.Height == pp.BackBufferHeight;
    if (!found)
        return Refuse("full screen: %ux%u is not a display mode", pp.BackBufferWidth,
                      pp.BackBufferHeight);
    SDL_DisplayMode mode{};
    // Starting from the desktop mode keeps its other fields. The rate is replaced only when
    // FullScreen_RefreshRateInHz is nonzero.
    SDL_GetDesktopDisplayMode(0, &mode);
    mode.w = (int)pp.BackBufferWidth;
    mode.h = (int)pp.BackBufferHeight;
    if (pp.FullScreen_RefreshRateInHz) mode.refresh_rate = (int)pp.FullScreen_RefreshRateInHz;
    if (SDL_SetWindowDisplayMode(sdl_, &mode) != 0 ||
        SDL_SetWindowFullscreen(sdl_, SDL_WINDOW_FULLSCREEN) != 0) {
        DebugNote("full screen failed: %s", SDL_GetError());
        return D3DERR_NOTAVAILABLE;
    }
    return D3D_OK;
}

// A full-screen device is lost while its window is minimised, and needs a
// reset once the window is back.
void Device::CheckWindowLoss() {
    // lostState_ runs 0 (working), 1 (lost, TestCooperativeLevel reports DEVICELOST) and 2 (needs
    // Reset, DEVICENOTRESET). Windowed chains never become lost here.
    if (!chain_ || chain_->pp.Windowed) return;
    if (SDL_GetWindowFlags(sdl_) & SDL_WINDOW_MINIMIZED) {
        // Entering loss from minimising sets lostPolls_ to 0, so no poll countdown ends it; only
        // restoring the window moves it to state 2. A loss already in state 1 keeps its count.
        if (lostState_ != 1) {
            lostState_ = 1;
            lostPolls_ = 0;
        }
        lostByWindow_ = true;
    } else if (lostByWindow_) {
        lostByWindow_ = false;
        if (lostState_ == 1) lostState_ = 2;
    }
}

HRESULT Device::TestCooperativeLevel() {
    CheckWindowLoss();
    // Each poll in state 1 counts down a forced loss. For example, after ForceLoss(3) three calls
    // return DEVICELOST, the third also moves to state 2, and the fourth returns DEVICENOTRESET.
    if (lostState_ == 1) {
        if (lostPolls_ > 0 && --lostPolls_ == 0) lostState_ = 2;
        return D3DERR_DEVICELOST;
    }
    if (lostState_ == 2) return D3DERR_DEVICENOTRESET;
    return D3D_OK;
}

void Device::ForceLoss(UINT polls) {
    lostState_ = 1;
    // At least one poll, so ForceLoss(0) still reports DEVICELOST once before needing a reset.
    lostPolls_ = std::max(1u, polls);
}

UINT Device::GetAvailableTextureMem() {
    // llvmpipe draws from system memory; report a fixed, generous budget.
    return 512u * 1024u * 1024u;
}

HRESULT Device::EvictManagedResources() {
    return D3D_OK;
}

// The returned pointer carries its own reference, which the caller must release.
HRESULT Device::GetDirect3D(IDirect3D9** out) {
    if (!out) return Refuse("GetDirect3D: null argument");
    *out = d3d_;
    d3d_->AddRef();
    return D3D_OK;
}

HRESULT Device::GetDeviceCaps(D3DCAPS9* out) {
    if (!out) return Refuse("GetDeviceCaps: null argument");
    *out = caps_;
    return D3D_OK;
}

HRESULT Device::GetDisplayMode(UINT chain, D3DDISPLAYMODE* mode) {
    if (chain != 0 || !mode) return Refuse("GetDisplayMode(%u)", chain);
    return d3d_->GetAdapterDisplayMode(0, mode);
}

// Reset is refused while the device is still in state 1, while any default-pool child that blocks
// reset is alive, or for settings Init also refuses. On success the chain and auto depth surface
// are rebuilt, all state returns to defaults and the device leaves the lost state.
HRESULT Device::Reset(D3DPRESENT_PARAMETERS* pp) {
    if (!pp) return Refuse("Reset: null argument");
    CheckWindowLoss();
    if (lostState_ == 1) return D3DERR_DEVICELOST;
    if (pp->BackBufferCount > 1 || pp->MultiSampleType != D3DMULTISAMPLE_NONE)
        return Refuse("Reset: %u back buffers, multisample %d", pp->BackBufferCount,
                      (int)pp->MultiSampleType);
    // Direct3D refuses a reset while default-pool objects are alive; the
    // caller must release and re-create them.
    std::string alive;
    // Only children with blocksReset set count; the implicit swap chain clears it in its
    // constructor. The refusal lists the kinds found, separated by commas.
    for (DeviceChild* c : children_) {
        if (c->pool() != D3DPOOL_DEFAULT || !c->blocksReset) continue;
        if (!alive.empty()) alive += ", ";
        alive += c->kind();
    }
    if (!alive.empty()) {
        // A refused reset leaves a lost device in state 2 and a working one in state 0, so the
        // caller can release the listed objects and call Reset again.
        lostState_ = lostState_ ? 2 : 0;
        return Refuse("Reset: default-pool objects still alive: %s", alive.c_str());
    }
    const FormatInfo* depth =
        pp->EnableAutoDepthStencil ? FindFormat(pp->AutoDepthStencilFormat) : nullptr;
    if (pp->EnableAutoDepthStencil && (!depth || !depth->depth))
        return Refuse("Reset: depth format %d", (int)pp->AutoDepthStencilFormat);
    MakeCurrent();
    // A reset ends any open scene, so the next BeginScene is accepted.
    if (inScene_) inScene_ = false;
    HRESULT hr = ApplyWindowMode(*pp);
    if (FAILED(hr)) return hr;
    hr = chain_->Build(*pp, sdl_);
    if (FAILED(hr)) return hr;
    *pp = chain_->pp;
    // The old depth surface is released only after the chain rebuild succeeds, so a failed rebuild
    // leaves the previous one in place.
    if (autoDepth_) autoDepth_->Release();
    autoDepth_ = nullptr;
    if (pp->EnableAutoDepthStencil) {
        autoDepth_ =
            new Surface(this, pp->BackBufferWidth, pp->BackBufferHeight, pp->AutoDepthStencilFormat,
                        D3DUSAGE_DEPTHSTENCIL, D3DPOOL_DEFAULT, false);
        if (!autoDepth_->CreateGl()) return D3DERR_OUTOFVIDEOMEMORY;
    }
    SDL_GL_SetSwapInterval(pp->PresentationInterval == D3DPRESENT_INTERVAL_ONE ? 1 : 0);
    SetDefaultState();
    lostState_ = 0;
    return D3D_OK;
}

HRESULT Device::SetDialogBoxMode(BOOL enable) {
    if (enable) return Refuse("SetDialogBoxMode(TRUE): dialog-box mode is not offered");
    return D3D_OK;
}

// ---- Swap chains ----------------------------------------------------------------
SwapChain::SwapChain(Device* d, bool implicit)
    : DeviceChild(d, D3DPOOL_DEFAULT, "swap chain"), implicitChain(implicit) {
    // Reset rebuilds the implicit chain itself, so only additional chains keep Reset from running
    // while they are alive.
    blocksReset = !implicit;
}

SwapChain::~SwapChain() {
    if (backBuffer) backBuffer->Release();
}

HRESULT SwapChain::QueryInterface(REFIID, void** out) {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
}
ULONG SwapChain::AddRef() {
    return ++refs;
}
// When the last reference goes, the device first drops the back buffer as its render target or
// depth surface, so it holds no pointer to freed memory.
ULONG SwapChain::Release() {
    ULONG left = --refs;
    if (left == 0) {
        if (device() && backBuffer) device()->ForgetSurface(backBuffer);
        delete this;
    }
    return left;
}

void SwapChain::DetachFromDevice() {}

HRESULT SwapChain::Build(const D3DPRESENT_PARAMETERS& in, SDL_Window* w) {
    D3DPRESENT_PARAMETERS p = in;
    // A windowed chain with an UNKNOWN format takes X8R8G8B8. Full-screen chains must name
    // A8R8G8B8 or X8R8G8B8 themselves.
    if (p.BackBufferFormat == D3DFMT_UNKNOWN && p.Windowed) p.BackBufferFormat = D3DFMT_X8R8G8B8;
    if (p.BackBufferFormat != D3DFMT_A8R8G8B8 && p.BackBufferFormat != D3DFMT_X8R8G8B8)
        return Refuse("back buffer format %d", (int)p.BackBufferFormat);
    if (p.SwapEffect < D3DSWAPEFFECT_DISCARD || p.SwapEffect > D3DSWAPEFFECT_COPY)
        return Refuse("swap effect %d", (int)p.SwapEffect);
    if (p.BackBufferCount == 0) p.BackBufferCount = 1;
    // A zero width or height is taken from the window's drawable size, at least 1. For example,
    // 0x0 on an 800x600 drawable builds an 800x600 back buffer.
    if (p.BackBufferWidth == 0 || p.BackBufferHeight == 0) {
        int cw = 0, ch = 0;
        SDL_GL_GetDrawableSize(w, &cw, &ch);
        if (p.BackBufferWidth == 0) p.BackBufferWidth = (UINT)std::max(1, cw);
        if (p.BackBufferHeight == 0) p.BackBufferHeight = (UINT)std::max(1, ch);
    }
    // The back buffer is held to MaxTextureWidth in both directions.
    UINT maxSize = device()->caps().MaxTextureWidth;
    if (p.BackBufferWidth > maxSize || p.BackBufferHeight > maxSize)
        return Refuse("back buffer %ux%u", p.BackBufferWidth, p.BackBufferHeight);
    auto* bb = new Surface(device(), p.BackBufferWidth, p.BackBufferHeight, p.BackBufferFormat,
                           D3DUSAGE_RENDERTARGET, D3DPOOL_DEFAULT,
                           (p.Flags & D3DPRESENTFLAG_LOCKABLE_BACKBUFFER) != 0);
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
    // Detaching the texture leaves the scratch framebuffer empty. The dirty flags make the next
    // draw restore the device's own framebuffer, scissor and colour mask.
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    device()->fboDirty_ = device()->fixedDirty_ = true;
    // The old back buffer is dropped from the device's targets before release, so renderTarget_
    // never points at a freed surface. SetDefaultState later points it at the new buffer.
    if (backBuffer) {
        device()->ForgetSurface(backBuffer);
        backBuffer->Release();
    }
    backBuffer = bb;
    pp = p;
    window = w;
    return D3D_OK;
}

// Copies the back buffer, or the source rectangle, to the target window's default framebuffer and
// swaps. Lost devices and dirty regions are refused before any GL work.
HRESULT SwapChain::Present(const RECT* src, const RECT* dst, HWND over, const RGNDATA* dirty,
                           DWORD) {
    Device* d = device();
    if (!d) return Refuse("Present: the device is gone");
    if (d->Lost()) return D3DERR_DEVICELOST;
    if (dirty) return Refuse("Present: dirty regions are not supported");
    SDL_Window* target = window;
    // An override window is drawn with this device's context. The context is bound to it only for
    // the copy and swap, then bound back to the device window.
    if (over) {
        target = tvwin32::SdlWindowFromHwnd(over);
        if (!target) return Refuse("Present: no window behind the override handle");
    }
    RECT s{0, 0, (LONG)pp.BackBufferWidth, (LONG)pp.BackBufferHeight};
    if (src) {
        if (src->left < 0 || src->top < 0 || src->right > s.right || src->bottom > s.bottom ||
            src->left >= src->right || src->top >= src->bottom)
            return Refuse("Present: source rectangle outside the back buffer");
        s = *src;
    }
    d->MakeCurrent();
    if (target != d->sdl_) SDL_GL_MakeCurrent(target, d->ctx_);
    int ww = 0, wh = 0;
    SDL_GL_GetDrawableSize(target, &ww, &wh);
    // With no destination rectangle, the copy fills the whole drawable. For example, a 640x480
    // back buffer on a 1280x960 window is scaled by 2.
    RECT t{0, 0, ww, wh};
    if (dst) t = *dst;
    glBindFramebuffer(GL_READ_FRAMEBUFFER, d->scratchFbo_[0]);
    backBuffer->Attach(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    // Nearest filtering gives an exact copy when source and destination sizes match; otherwise the
    // blit uses linear filtering. For the flip, destination y is mirrored against wh: with wh =
    // 480 and t = {0, 0, 640, 480}, source row 0 maps to window y 480 and the bottom row to 0.
    bool sameSize =
        (s.right - s.left) == (t.right - t.left) && (s.bottom - s.top) == (t.bottom - t.top);
    // The back buffer keeps row 0 at the top; the window's origin is at the
    // bottom, so the copy flips.
    glBlitFramebuffer(s.left, s.top, s.right, s.bottom, t.left, wh - t.top, t.right, wh - t.bottom,
                      GL_COLOR_BUFFER_BIT, sameSize ? GL_NEAREST : GL_LINEAR);
    SDL_GL_SwapWindow(target);
    if (target != d->sdl_) SDL_GL_MakeCurrent(d->sdl_, d->ctx_);
    d->fboDirty_ = d->fixedDirty_ = true;
    // Presenting ends a frame: its counters move to last and current starts again from zero.
    d->RollCounters();
    return D3D_OK;
}

// Only back buffer 0 of a mono chain exists. The returned surface carries a reference for the
// caller.
HRESULT SwapChain::GetBackBuffer(UINT index, D3DBACKBUFFER_TYPE type, IDirect3DSurface9** out) {
    if (!out) return Refuse("GetBackBuffer: null argument");
    *out = nullptr;
    if (index != 0 || type != D3DBACKBUFFER_TYPE_MONO) return Refuse("GetBackBuffer(%u)", index);
    *out = backBuffer;
    backBuffer->AddRef();
    return D3D_OK;
}

HRESULT SwapChain::GetPresentParameters(D3DPRESENT_PARAMETERS* out) {
    if (!out) return Refuse("GetPresentParameters: null argument");
    *out = pp;
    return D3D_OK;
}

// A chain whose device has been destroyed reports failure, with *out already null.
HRESULT SwapChain::GetDevice(IDirect3DDevice9** out) {
    if (!out) return Refuse("GetDevice: null argument");
    *out = device();
    if (!device()) return Refuse("GetDevice: the device is gone");
    device()->AddRef();
    return D3D_OK;
}

// Additional chains must be windowed and need an SDL window created with OpenGL, so this device's
// context can draw into it at Present. A null hDeviceWindow falls back to the device's own window.
HRESULT Device::CreateAdditionalSwapChain(D3DPRESENT_PARAMETERS* pp, IDirect3DSwapChain9** out) {
    if (!out || !pp) return Refuse("CreateAdditionalSwapChain: null argument");
    *out = nullptr;
    if (!pp->Windowed) return Refuse("CreateAdditionalSwapChain: only windowed chains");
    SDL_Window* w = tvwin32::SdlWindowFromHwnd(pp->hDeviceWindow ? pp->hDeviceWindow : hwnd_);
    if (!w || !(SDL_GetWindowFlags(w) & SDL_WINDOW_OPENGL))
        return Refuse("CreateAdditionalSwapChain: no OpenGL window behind the handle");
    MakeCurrent();
    auto* chain = new SwapChain(this, false);
    HRESULT hr = chain->Build(*pp, w);
    // On a failed build the new chain is released and *out stays null.
    if (FAILED(hr)) {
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
    if (index != 0) return Refuse("GetSwapChain(%u)", index);
    *out = chain_;
    chain_->AddRef();
    return D3D_OK;
}

HRESULT Device::Present(const RECT* src, const RECT* dst, HWND over, const RGNDATA* dirty) {
    // Presenting inside a scene is refused. Window loss is checked first, so a full-screen device
    // just minimised is reported lost by SwapChain::Present.
    if (inScene_) return Refuse("Present inside BeginScene/EndScene");
    CheckWindowLoss();
    return chain_->Present(src, dst, over, dirty, 0);
}

void Device::RollCounters() {
    last = current;
    current = {};
}

HRESULT Device::GetBackBuffer(UINT chain, UINT index, D3DBACKBUFFER_TYPE type,
                              IDirect3DSurface9** out) {
    // Only the implicit chain, index 0, exists.
    if (chain != 0) {
        if (out) *out = nullptr;
        return Refuse("GetBackBuffer: swap chain %u", chain);
    }
    return chain_->GetBackBuffer(index, type, out);
}

// ---- Targets and frames ------------------------------------------------------------
HRESULT Device::SetRenderTarget(DWORD index, IDirect3DSurface9* surface) {
    // Slots past the device's render-target count accept only null, and only for indices 1 to 3,
    // so clearing extra targets still succeeds. Slot 0 can never be null. Setting a target resets
    // the viewport to cover it fully.
    StateChanged();
    if (index >= caps_.NumSimultaneousRTs) {
        if (!surface && index < 4) return D3D_OK;
        return Refuse("SetRenderTarget: slot %u", index);
    }
    if (!surface) return Refuse("SetRenderTarget(0, NULL)");
    Surface* s = ToSurface(surface);
    if (!(s->desc.Usage & D3DUSAGE_RENDERTARGET) || !s->glTex)
        return Refuse("SetRenderTarget: the surface is not a render target");
    renderTarget_ = s;
    viewport = {0, 0, s->desc.Width, s->desc.Height, 0.0f, 1.0f};
    fboDirty_ = fixedDirty_ = true;
    ++vpGen_;
    return D3D_OK;
}

HRESULT Device::GetRenderTarget(DWORD index, IDirect3DSurface9** out) {
    if (!out) return Refuse("GetRenderTarget: null argument");
    *out = nullptr;
    // Only slot 0 is ever set, so any other index reports not found.
    if (index != 0) return D3DERR_NOTFOUND;
    *out = renderTarget_;
    renderTarget_->AddRef();
    return D3D_OK;
}

HRESULT Device::SetDepthStencilSurface(IDirect3DSurface9* surface) {
    StateChanged();
    // Null unbinds depth. A colour surface is refused.
    Surface* s = ToSurface(surface);
    if (s && !s->isDepth()) return Refuse("SetDepthStencilSurface: not a depth surface");
    depthStencil_ = s;
    fboDirty_ = fixedDirty_ = true;
    return D3D_OK;
}

HRESULT Device::GetDepthStencilSurface(IDirect3DSurface9** out) {
    if (!out) return Refuse("GetDepthStencilSurface: null argument");
    *out = depthStencil_;
    if (!depthStencil_) return D3DERR_NOTFOUND;
    depthStencil_->AddRef();
    return D3D_OK;
}

// Called before a surface goes away. A dropped render target falls back to the implicit back
// buffer, or to null if the surface is that back buffer, with the viewport reset to match. A
// dropped depth surface leaves none bound.
void Device::ForgetSurface(Surface* s) {
    if (renderTarget_ == s) {
        renderTarget_ = chain_ && chain_->backBuffer != s ? chain_->backBuffer : nullptr;
        if (renderTarget_)
            viewport = {0, 0, renderTarget_->desc.Width, renderTarget_->desc.Height, 0, 1};
        fboDirty_ = fixedDirty_ = true;
        ++vpGen_;
    }
    if (depthStencil_ == s) {
        depthStencil_ = nullptr;
        fboDirty_ = fixedDirty_ = true;
    }
}

// Any level of the texture may be bound as a target, so each one is forgotten. Any stage still
// pointing at the texture is cleared and forces a program rebuild.
void Device::ForgetTexture(TextureBase* t) {
    for (auto& s : t->surfaces)
        ForgetSurface(s.get());
    for (auto& bound : textures)
        if (bound == t) {
            bound = nullptr;
            programDirty_ = true;
        }
}

// Clears every stream slot that holds the buffer, as well as the index binding.
void Device::ForgetBuffer(Buffer* b) {
    for (auto& s : streams_)
        if (s.vb && static_cast<Buffer*>(s.vb) == b) {
            s = {};
            attribsDirty_ = true;
        }
    if (indices_ && static_cast<Buffer*>(indices_) == b) indices_ = nullptr;
}

void Device::ForgetDeclaration(VertexDeclaration* d) {
    if (decl == d) {
        decl = nullptr;
        programDirty_ = attribsDirty_ = true;
    }
}

// Linked programs built with this shader are also released, looked up by its id.
void Device::ForgetShader(VertexShader* s) {
    if (shader == s) {
        shader = nullptr;
        programDirty_ = attribsDirty_ = true;
    }
    ReleaseProgramsOf(s->id);
}

// Scenes do not nest, and Present is refused inside one.
HRESULT Device::BeginScene() {
    if (inScene_) return Refuse("BeginScene: already inside a scene");
    inScene_ = true;
    return D3D_OK;
}

HRESULT Device::EndScene() {
    if (!inScene_) return Refuse("EndScene without BeginScene");
    inScene_ = false;
    // Ending a scene flushes queued GL commands without waiting for them to finish.
    glFlush();
    return D3D_OK;
}

HRESULT Device::Clear(DWORD count, const D3DRECT* rects, DWORD flags, D3DCOLOR color, float z,
                      DWORD stencil) {
    // count and rects must agree: both zero, or both set.
    if ((count && !rects) || (!count && rects))
        return Refuse("Clear: %u rectangles at %p", count, (const void*)rects);
    if (flags & ~(D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER | D3DCLEAR_STENCIL))
        return Refuse("Clear: flags 0x%x", flags);
    // Depth and stencil clears need a bound depth surface, and a stencil clear also needs a format
    // with stencil bits.
    if ((flags & (D3DCLEAR_ZBUFFER | D3DCLEAR_STENCIL)) && !depthStencil_)
        return Refuse("Clear: no depth surface to clear");
    if ((flags & D3DCLEAR_STENCIL) && !depthStencil_->info().stencil)
        return Refuse("Clear: the depth format has no stencil");
    if (z < 0.0f || z > 1.0f) return Refuse("Clear: depth %f outside [0, 1]", z);
    // A lost device accepts the call but clears nothing. The argument checks above still run, so
    // bad arguments are reported either way.
    if (Lost()) return D3D_OK;
    MakeCurrent();
    ApplyFramebuffer();
    GLbitfield mask = 0;
    if (flags & D3DCLEAR_TARGET) {
        mask |= GL_COLOR_BUFFER_BIT;
        // D3DCOLOR is ARGB, so red comes from bits 16-23. A target without alpha is cleared to
        // alpha 1. For example, 0x80FF0000 clears an A8R8G8B8 target to red with alpha 128/255,
        // and an X8R8G8B8 target to opaque red.
        bool alpha = renderTarget_->info().alpha;
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        glClearColor(((color >> 16) & 0xff) / 255.0f, ((color >> 8) & 0xff) / 255.0f,
                     (color & 0xff) / 255.0f, alpha ? (color >> 24) / 255.0f : 1.0f);
    }
    if (flags & D3DCLEAR_ZBUFFER) {
        mask |= GL_DEPTH_BUFFER_BIT;
        glDepthMask(GL_TRUE);
        glClearDepth(z);
    }
    if (flags & D3DCLEAR_STENCIL) {
        mask |= GL_STENCIL_BUFFER_BIT;
        glStencilMask(0xFF);
        glClearStencil((GLint)(stencil & 0xFF));
    }
    glEnable(GL_SCISSOR_TEST);
    LONG vx0 = (LONG)viewport.X, vy0 = (LONG)viewport.Y;
    LONG vx1 = vx0 + (LONG)viewport.Width, vy1 = vy0 + (LONG)viewport.Height;
    // Each rectangle is clipped to the viewport before clearing, and an empty intersection clears
    // nothing. For example, viewport x 0..640 and rect x 600..700 clears x 600..640.
    auto clearRect = [&](LONG x0, LONG y0, LONG x1, LONG y1) {
        x0 = std::max(x0, vx0);
        y0 = std::max(y0, vy0);
        x1 = std::min(x1, vx1);
        y1 = std::min(y1, vy1);
        if (x0 >= x1 || y0 >= y1) return;
        glScissor(x0, y0, x1 - x0, y1 - y0);
        glClear(mask);
    };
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
    // The viewport must be non-empty, lie wholly inside the render target, and have both depths in
    // [0, 1]. Writing the extent test as Width > w - X avoids overflow in X + Width. The negated
    // depth comparisons also refuse NaN.
    if (vp->Width == 0 || vp->Height == 0 || vp->X >= w || vp->Y >= h || vp->Width > w - vp->X ||
        vp->Height > h - vp->Y || !(vp->MinZ >= 0.0f && vp->MinZ <= 1.0f) ||
        !(vp->MaxZ >= 0.0f && vp->MaxZ <= 1.0f))
        return Refuse("SetViewport: {%u, %u, %u, %u, %g, %g} on a %ux%u target", vp->X, vp->Y,
                      vp->Width, vp->Height, vp->MinZ, vp->MaxZ, w, h);
    viewport = *vp;
    fixedDirty_ = true;
    ++vpGen_;
    return D3D_OK;
}

HRESULT Device::GetViewport(D3DVIEWPORT9* vp) {
    if (!vp) return Refuse("GetViewport: null argument");
    *vp = viewport;
    return D3D_OK;
}

// ---- Resources ---------------------------------------------------------------------
namespace {
// Counts mip levels from the larger side down to 1. For example, 256x64 gives 9 (256, 128, ...,
// 1), and 1x1 gives 1.
UINT FullChain(UINT w, UINT h) {
    UINT n = 1;
    for (UINT m = std::max(w, h); m > 1; m >>= 1)
        ++n;
    return n;
}
} // namespace

HRESULT Device::CreateTexture(UINT w, UINT h, UINT levels, DWORD usage, D3DFORMAT format,
                              D3DPOOL pool, IDirect3DTexture9** out, HANDLE* shared) {
    if (!out) return Refuse("CreateTexture: null argument");
    *out = nullptr;
    if (shared) return Refuse("CreateTexture: shared handles");
    const FormatInfo* f = FindFormat(format);
    if (!f || f->depth) return Refuse("CreateTexture: format %d", (int)format);
    if (w == 0 || h == 0 || w > caps_.MaxTextureWidth || h > caps_.MaxTextureHeight)
        return Refuse("CreateTexture: %ux%u", w, h);
    if (usage & ~(D3DUSAGE_RENDERTARGET | D3DUSAGE_DYNAMIC | D3DUSAGE_AUTOGENMIPMAP))
        return Refuse("CreateTexture: usage 0x%x", usage);
    // Pools after SYSTEMMEM, such as SCRATCH, are refused for textures.
    if (pool > D3DPOOL_SYSTEMMEM) return Refuse("CreateTexture: pool %d", (int)pool);
    if ((usage & D3DUSAGE_RENDERTARGET) &&
        (pool != D3DPOOL_DEFAULT || (format != D3DFMT_A8R8G8B8 && format != D3DFMT_X8R8G8B8)))
        return Refuse("CreateTexture: render target in pool %d, format %d", (int)pool, (int)format);
    if ((usage & D3DUSAGE_DYNAMIC) && pool == D3DPOOL_MANAGED)
        return Refuse("CreateTexture: dynamic textures cannot be managed");
    // Automatic mipmaps store one level. They are refused for compressed formats, system memory,
    // and any requested level count above 1.
    if (usage & D3DUSAGE_AUTOGENMIPMAP) {
        if (f->compressed || pool == D3DPOOL_SYSTEMMEM || levels > 1)
            return Refuse("CreateTexture: automatic mipmaps for format %d, pool %d, %u levels",
                          (int)format, (int)pool, levels);
        levels = 1;
    }
    UINT full = FullChain(w, h);
    // A level count of 0 asks for the full chain. For example, a 512x512 texture gets 10 levels.
    if (levels == 0 && !(usage & D3DUSAGE_AUTOGENMIPMAP)) levels = full;
    if (levels > full) return Refuse("CreateTexture: %u levels for %ux%u", levels, w, h);
    MakeCurrent();
    auto* t = new Texture(this, D3DRTYPE_TEXTURE, w, h, levels, 1, usage, format, pool);
    // Default-pool textures block Reset until they are released.
    t->blocksReset = pool == D3DPOOL_DEFAULT;
    if (!t->CreateGl()) {
        t->Release();
        return D3DERR_OUTOFVIDEOMEMORY;
    }
    *out = t;
    return D3D_OK;
}

HRESULT Device::CreateCubeTexture(UINT edge, UINT levels, DWORD usage, D3DFORMAT format,
                                  D3DPOOL pool, IDirect3DCubeTexture9** out, HANDLE* shared) {
    if (!out) return Refuse("CreateCubeTexture: null argument");
    *out = nullptr;
    if (shared) return Refuse("CreateCubeTexture: shared handles");
    const FormatInfo* f = FindFormat(format);
    if (!f || f->depth) return Refuse("CreateCubeTexture: format %d", (int)format);
    // Each of the 6 faces is edge by edge, so only the width limit is checked.
    if (edge == 0 || edge > caps_.MaxTextureWidth)
        return Refuse("CreateCubeTexture: edge %u", edge);
    if (usage & ~(D3DUSAGE_RENDERTARGET | D3DUSAGE_DYNAMIC | D3DUSAGE_AUTOGENMIPMAP))
        return Refuse("CreateCubeTexture: usage 0x%x", usage);
    if (pool > D3DPOOL_SYSTEMMEM) return Refuse("CreateCubeTexture: pool %d", (int)pool);
    if ((usage & D3DUSAGE_RENDERTARGET) &&
        (pool != D3DPOOL_DEFAULT || (format != D3DFMT_A8R8G8B8 && format != D3DFMT_X8R8G8B8)))
        return Refuse("CreateCubeTexture: render target in pool %d, format %d", (int)pool,
                      (int)format);
    if (usage & D3DUSAGE_AUTOGENMIPMAP) {
        if (f->compressed || levels > 1) return Refuse("CreateCubeTexture: automatic mipmaps");
        levels = 1;
    }
    UINT full = FullChain(edge, edge);
    if (levels == 0 && !(usage & D3DUSAGE_AUTOGENMIPMAP)) levels = full;
    if (levels > full) return Refuse("CreateCubeTexture: %u levels for %u", levels, edge);
    MakeCurrent();
    auto* t =
        new CubeTexture(this, D3DRTYPE_CUBETEXTURE, edge, edge, levels, 6, usage, format, pool);
    t->blocksReset = pool == D3DPOOL_DEFAULT;
    if (!t->CreateGl()) {
        t->Release();
        return D3DERR_OUTOFVIDEOMEMORY;
    }
    *out = t;
    return D3D_OK;
}

HRESULT Device::CreateVertexBuffer(UINT length, DWORD usage, DWORD fvfCode, D3DPOOL pool,
                                   IDirect3DVertexBuffer9** out, HANDLE* shared) {
    if (!out) return Refuse("CreateVertexBuffer: null argument");
    *out = nullptr;
    if (shared) return Refuse("CreateVertexBuffer: shared handles");
    // Sizes from 1 byte up to 256 MiB are accepted.
    if (length == 0 || length > (256u << 20)) return Refuse("CreateVertexBuffer: %u bytes", length);
    if (usage & ~(D3DUSAGE_WRITEONLY | D3DUSAGE_DYNAMIC | D3DUSAGE_DONOTCLIP | D3DUSAGE_POINTS |
                  D3DUSAGE_SOFTWAREPROCESSING))
        return Refuse("CreateVertexBuffer: usage 0x%x", usage);
    if (pool > D3DPOOL_SYSTEMMEM) return Refuse("CreateVertexBuffer: pool %d", (int)pool);
    if ((usage & D3DUSAGE_DYNAMIC) && pool == D3DPOOL_MANAGED)
        return Refuse("CreateVertexBuffer: dynamic buffers cannot be managed");
    MakeCurrent();
    auto* b = new VertexBuffer(this, length, usage, fvfCode, pool);
    b->blocksReset = pool == D3DPOOL_DEFAULT;
    if (!b->CreateGl()) {
        b->Release();
        return D3DERR_OUTOFVIDEOMEMORY;
    }
    *out = b;
    return D3D_OK;
}

HRESULT Device::CreateIndexBuffer(UINT length, DWORD usage, D3DFORMAT format, D3DPOOL pool,
                                  IDirect3DIndexBuffer9** out, HANDLE* shared) {
    if (!out) return Refuse("CreateIndexBuffer: null argument");
    *out = nullptr;
    if (shared) return Refuse("CreateIndexBuffer: shared handles");
    // Indices are 16 or 32 bits; no other index format is offered.
    if (format != D3DFMT_INDEX16 && format != D3DFMT_INDEX32)
        return Refuse("CreateIndexBuffer: format %d", (int)format);
    if (length == 0 || length > (256u << 20)) return Refuse("CreateIndexBuffer: %u bytes", length);
    if (usage & ~(D3DUSAGE_WRITEONLY | D3DUSAGE_DYNAMIC | D3DUSAGE_DONOTCLIP | D3DUSAGE_POINTS |
                  D3DUSAGE_SOFTWAREPROCESSING))
        return Refuse("CreateIndexBuffer: usage 0x%x", usage);
    if (pool > D3DPOOL_SYSTEMMEM) return Refuse("CreateIndexBuffer: pool %d", (int)pool);
    if ((usage & D3DUSAGE_DYNAMIC) && pool == D3DPOOL_MANAGED)
        return Refuse("CreateIndexBuffer: dynamic buffers cannot be managed");
    MakeCurrent();
    auto* b = new IndexBuffer(this, length, usage, format, pool);
    b->blocksReset = pool == D3DPOOL_DEFAULT;
    if (!b->CreateGl()) {
        b->Release();
        return D3DERR_OUTOFVIDEOMEMORY;
    }
    *out = b;
    return D3D_OK;
}

HRESULT Device::CreateRenderTarget(UINT w, UINT h, D3DFORMAT format, D3DMULTISAMPLE_TYPE ms, DWORD,
                                   BOOL lockable, IDirect3DSurface9** out, HANDLE* shared) {
    if (!out) return Refuse("CreateRenderTarget: null argument");
    *out = nullptr;
    if (shared || ms != D3DMULTISAMPLE_NONE)
        return Refuse("CreateRenderTarget: shared or multisampled");
    // Standalone render targets use the same two 32-bit formats as the back buffer.
    if (format != D3DFMT_A8R8G8B8 && format != D3DFMT_X8R8G8B8)
        return Refuse("CreateRenderTarget: format %d", (int)format);
    if (w == 0 || h == 0 || w > caps_.MaxTextureWidth || h > caps_.MaxTextureHeight)
        return Refuse("CreateRenderTarget: %ux%u", w, h);
    MakeCurrent();
    auto* s =
        new Surface(this, w, h, format, D3DUSAGE_RENDERTARGET, D3DPOOL_DEFAULT, lockable != 0);
    // Standalone render targets always live in the default pool, so they always block Reset while
    // alive.
    s->own->blocksReset = true;
    if (!s->CreateGl()) {
        s->Release();
        return D3DERR_OUTOFVIDEOMEMORY;
    }
    *out = s;
    return D3D_OK;
}

HRESULT Device::CreateDepthStencilSurface(UINT w, UINT h, D3DFORMAT format, D3DMULTISAMPLE_TYPE ms,
                                          DWORD, BOOL, IDirect3DSurface9** out, HANDLE* shared) {
    if (!out) return Refuse("CreateDepthStencilSurface: null argument");
    *out = nullptr;
    if (shared || ms != D3DMULTISAMPLE_NONE)
        return Refuse("CreateDepthStencilSurface: shared or multisampled");
    const FormatInfo* f = FindFormat(format);
    if (!f || !f->depth) return Refuse("CreateDepthStencilSurface: format %d", (int)format);
    if (w == 0 || h == 0 || w > caps_.MaxTextureWidth || h > caps_.MaxTextureHeight)
        return Refuse("CreateDepthStencilSurface: %ux%u", w, h);
    MakeCurrent();
    auto* s = new Surface(this, w, h, format, D3DUSAGE_DEPTHSTENCIL, D3DPOOL_DEFAULT, false);
    s->own->blocksReset = true;
    if (!s->CreateGl()) {
        s->Release();
        return D3DERR_OUTOFVIDEOMEMORY;
    }
    *out = s;
    return D3D_OK;
}

HRESULT Device::CreateOffscreenPlainSurface(UINT w, UINT h, D3DFORMAT format, D3DPOOL pool,
                                            IDirect3DSurface9** out, HANDLE* shared) {
    if (!out) return Refuse("CreateOffscreenPlainSurface: null argument");
    *out = nullptr;
    if (shared) return Refuse("CreateOffscreenPlainSurface: shared handles");
    const FormatInfo* f = FindFormat(format);
    if (!f || f->depth) return Refuse("CreateOffscreenPlainSurface: format %d", (int)format);
    if (pool == D3DPOOL_MANAGED || pool > D3DPOOL_SCRATCH)
        return Refuse("CreateOffscreenPlainSurface: pool %d", (int)pool);
    // Plain surfaces use a fixed 16384 limit rather than the caps checked for the other resources.
    if (w == 0 || h == 0 || w > 16384 || h > 16384)
        return Refuse("CreateOffscreenPlainSurface: %ux%u", w, h);
    MakeCurrent();
    auto* s = new Surface(this, w, h, format, 0, pool, true);
    s->own->blocksReset = pool == D3DPOOL_DEFAULT;
    // Default-pool plain surfaces can be StretchRect sources, so they get a
    // GL image too; system-memory ones are CPU only.
    if (pool == D3DPOOL_DEFAULT && !s->CreateGl()) {
        s->Release();
        return D3DERR_OUTOFVIDEOMEMORY;
    }
    *out = s;
    return D3D_OK;
}

// Copies a rectangle from a system-memory surface's CPU bytes into a default-pool surface's CPU
// copy, then uploads that region to GL. The two formats must match exactly.
HRESULT Device::UpdateSurface(IDirect3DSurface9* srcI, const RECT* srcRect, IDirect3DSurface9* dstI,
                              const POINT* dstPoint) {
    if (!srcI || !dstI) return Refuse("UpdateSurface: null surface");
    Surface *src = ToSurface(srcI), *dst = ToSurface(dstI);
    if (src->desc.Pool != D3DPOOL_SYSTEMMEM || dst->desc.Pool != D3DPOOL_DEFAULT)
        return Refuse("UpdateSurface: needs a system-memory source and a default-pool destination");
    if (src->desc.Format != dst->desc.Format) return Refuse("UpdateSurface: formats differ");
    if (src->isDepth() || src->locked || dst->locked)
        return Refuse("UpdateSurface: depth or locked surface");
    RECT s = srcRect ? *srcRect : RECT{0, 0, (LONG)src->desc.Width, (LONG)src->desc.Height};
    if (s.left < 0 || s.top < 0 || s.left >= s.right || s.top >= s.bottom ||
        (UINT)s.right > src->desc.Width || (UINT)s.bottom > src->desc.Height)
        return Refuse("UpdateSurface: source rectangle");
    POINT p = dstPoint ? *dstPoint : POINT{0, 0};
    LONG w = s.right - s.left, h = s.bottom - s.top;
    if (p.x < 0 || p.y < 0 || (UINT)(p.x + w) > dst->desc.Width ||
        (UINT)(p.y + h) > dst->desc.Height)
        return Refuse("UpdateSurface: destination outside the surface");
    const FormatInfo& f = src->info();
    // Compressed copies work in 4x4 blocks. Offsets must be multiples of 4, and a size that is not
    // must end at the source surface's edge. For example, a 6-wide rectangle from x 0 passes on a
    // 6-wide source but is refused on a 16-wide one.
    if (f.compressed &&
        ((s.left | s.top | p.x | p.y) % 4 || (w % 4 && (UINT)s.right != src->desc.Width) ||
         (h % 4 && (UINT)s.bottom != src->desc.Height)))
        return Refuse("UpdateSurface: compressed rectangles must lie on 4x4 blocks");
    // A destination with no CPU copy gets a zeroed one. A render target destination first reads
    // back its GL image through ReadGl.
    if (dst->cpu.empty())
        dst->cpu.assign((size_t)RowPitch(f, dst->desc.Width) * RowCount(f, dst->desc.Height), 0);
    if (dst->desc.Usage & D3DUSAGE_RENDERTARGET) dst->ReadGl();
    UINT sp = RowPitch(f, src->desc.Width), dp = RowPitch(f, dst->desc.Width);
    // For compressed formats the copy runs over block rows: h rounds up to whole blocks and
    // offsets are divided by 4. For example, h = 6 copies 2 block rows. For other formats div is 1
    // and each row is a pixel row.
    UINT div = f.compressed ? 4 : 1;
    UINT rows = (UINT)(h + div - 1) / div, rowBytes = RowPitch(f, (UINT)w);
    for (UINT r = 0; r < rows; ++r)
        std::memcpy(dst->cpu.data() + (size_t)(p.y / div + r) * dp +
                        (size_t)(p.x / div) * f.blockBytes,
                    src->cpu.data() + (size_t)(s.top / div + r) * sp +
                        (size_t)(s.left / div) * f.blockBytes,
                    rowBytes);
    RECT d{p.x, p.y, p.x + w, p.y + h};
    dst->Upload(&d);
    // A render target that is not lockable keeps no CPU copy after the upload.
    if ((dst->desc.Usage & D3DUSAGE_RENDERTARGET) && !dst->lockable) dst->cpu.clear();
    return D3D_OK;
}

// Reads the whole render target into the system-memory surface in BGRA byte order, the in-memory
// order of A8R8G8B8 and X8R8G8B8. For a target without alpha, every fourth byte is then set to
// 0xFF.
HRESULT Device::GetRenderTargetData(IDirect3DSurface9* rtI, IDirect3DSurface9* dstI) {
    if (!rtI || !dstI) return Refuse("GetRenderTargetData: null surface");
    Surface *rt = ToSurface(rtI), *dst = ToSurface(dstI);
    if (!(rt->desc.Usage & D3DUSAGE_RENDERTARGET) || dst->desc.Pool != D3DPOOL_SYSTEMMEM)
        return Refuse("GetRenderTargetData: needs a render target and a system-memory surface");
    if (rt->desc.Format != dst->desc.Format || rt->desc.Width != dst->desc.Width ||
        rt->desc.Height != dst->desc.Height)
        return Refuse("GetRenderTargetData: sizes or formats differ");
    if (dst->locked) return Refuse("GetRenderTargetData: destination locked");
    MakeCurrent();
    glBindFramebuffer(GL_READ_FRAMEBUFFER, scratchFbo_[0]);
    rt->Attach(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, rt->desc.Width, rt->desc.Height, GL_BGRA, GL_UNSIGNED_BYTE, dst->cpu.data());
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    if (!rt->info().alpha)
        for (size_t i = 3; i < dst->cpu.size(); i += 4)
            dst->cpu[i] = 0xFF;
    return D3D_OK;
}

// Blits between two default-pool GL surfaces through the two scratch framebuffers. Colour may be
// scaled with point or linear filtering. Depth copies must be whole, the same size and format, and
// outside a scene, and always use nearest filtering.
HRESULT Device::StretchRect(IDirect3DSurface9* srcI, const RECT* srcRect, IDirect3DSurface9* dstI,
                            const RECT* dstRect, D3DTEXTUREFILTERTYPE filter) {
    if (!srcI || !dstI) return Refuse("StretchRect: null surface");
    Surface *src = ToSurface(srcI), *dst = ToSurface(dstI);
    if (filter != D3DTEXF_NONE && filter != D3DTEXF_POINT && filter != D3DTEXF_LINEAR)
        return Refuse("StretchRect: filter %d", (int)filter);
    if (src->desc.Pool != D3DPOOL_DEFAULT || dst->desc.Pool != D3DPOOL_DEFAULT || !src->hasGl() ||
        !dst->hasGl())
        return Refuse("StretchRect: both surfaces must be in the default pool");
    if (src == dst) return Refuse("StretchRect: source and destination are the same surface");
    if (src->isDepth() != dst->isDepth()) return Refuse("StretchRect: colour and depth mixed");
    if (src->info().compressed || dst->info().compressed)
        return Refuse("StretchRect: compressed surface");
    if (!dst->isDepth() && !(dst->desc.Usage & D3DUSAGE_RENDERTARGET))
        return Refuse("StretchRect: the destination must be a render target");
    RECT s = srcRect ? *srcRect : RECT{0, 0, (LONG)src->desc.Width, (LONG)src->desc.Height};
    RECT d = dstRect ? *dstRect : RECT{0, 0, (LONG)dst->desc.Width, (LONG)dst->desc.Height};
    auto bad = [](const RECT& r, const Surface* x) {
        return r.left < 0 || r.top < 0 || r.left >= r.right || r.top >= r.bottom ||
               (UINT)r.right > x->desc.Width || (UINT)r.bottom > x->desc.Height;
    };
    if (bad(s, src) || bad(d, dst)) return Refuse("StretchRect: rectangle outside its surface");
    if (src->isDepth() &&
        (srcRect || dstRect || inScene_ || src->desc.Width != dst->desc.Width ||
         src->desc.Height != dst->desc.Height || src->desc.Format != dst->desc.Format))
        return Refuse("StretchRect: depth copies are whole, same-size, outside a scene");
    MakeCurrent();
    GLenum att = src->isDepth()
                     ? (src->info().stencil ? GL_DEPTH_STENCIL_ATTACHMENT : GL_DEPTH_ATTACHMENT)
                     : GL_COLOR_ATTACHMENT0;
    GLenum datt = dst->isDepth()
                      ? (dst->info().stencil ? GL_DEPTH_STENCIL_ATTACHMENT : GL_DEPTH_ATTACHMENT)
                      : GL_COLOR_ATTACHMENT0;
    glBindFramebuffer(GL_READ_FRAMEBUFFER, scratchFbo_[0]);
    src->Attach(GL_READ_FRAMEBUFFER, att);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, scratchFbo_[1]);
    dst->Attach(GL_DRAW_FRAMEBUFFER, datt);
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glDepthMask(GL_TRUE);
    glStencilMask(0xFF);
    GLbitfield bits = src->isDepth()
                          ? GL_DEPTH_BUFFER_BIT | (src->info().stencil ? GL_STENCIL_BUFFER_BIT : 0)
                          : GL_COLOR_BUFFER_BIT;
    glBlitFramebuffer(s.left, s.top, s.right, s.bottom, d.left, d.top, d.right, d.bottom, bits,
                      filter == D3DTEXF_LINEAR && !src->isDepth() ? GL_LINEAR : GL_NEAREST);
    // Both attachments are cleared, so the scratch framebuffers hold no surface between calls.
    glFramebufferRenderbuffer(GL_READ_FRAMEBUFFER, att, GL_RENDERBUFFER, 0);
    glFramebufferRenderbuffer(GL_DRAW_FRAMEBUFFER, datt, GL_RENDERBUFFER, 0);
    if (!dst->isDepth() && !dst->info().alpha) {
        // An X8 destination reads alpha as one.
    }
    // A texture level written by the blit tells its containing texture, through AfterUpload, that
    // the level changed.
    if (dst->container) dst->container->AfterUpload();
    fboDirty_ = fixedDirty_ = true;
    return D3D_OK;
}

// A surface with a CPU copy that is not a render target is filled in memory and the rectangle
// uploaded; any other is cleared in GL under a scissor. A plain texture level is refused unless it
// is a render target.
HRESULT Device::ColorFill(IDirect3DSurface9* surface, const RECT* rect, D3DCOLOR color) {
    if (!surface) return Refuse("ColorFill: null surface");
    Surface* s = ToSurface(surface);
    if (s->desc.Pool != D3DPOOL_DEFAULT || s->isDepth() || s->info().compressed)
        return Refuse("ColorFill: needs a default-pool colour surface");
    if (!(s->desc.Usage & D3DUSAGE_RENDERTARGET) && s->container)
        return Refuse("ColorFill: texture levels must be render targets");
    RECT r = rect ? *rect : RECT{0, 0, (LONG)s->desc.Width, (LONG)s->desc.Height};
    if (r.left < 0 || r.top < 0 || r.left >= r.right || r.top >= r.bottom ||
        (UINT)r.right > s->desc.Width || (UINT)r.bottom > s->desc.Height)
        return Refuse("ColorFill: rectangle outside the surface");
    MakeCurrent();
    if (!s->cpu.empty() && !(s->desc.Usage & D3DUSAGE_RENDERTARGET)) {
        // D3DCOLOR is ARGB, so red is bits 16-23 and alpha bits 24-31. For example, 0xFF00FF00
        // gives rgba {0, 255, 0, 255}. The colour is encoded once into the surface's texel format,
        // then copied to every texel.
        BYTE rgba[4] = {(BYTE)(color >> 16), (BYTE)(color >> 8), (BYTE)color, (BYTE)(color >> 24)};
        BYTE texel[4];
        EncodeTexel(s->info(), rgba, texel);
        UINT pitch = RowPitch(s->info(), s->desc.Width), bpp = s->info().blockBytes;
        for (LONG y = r.top; y < r.bottom; ++y)
            for (LONG x = r.left; x < r.right; ++x)
                std::memcpy(s->cpu.data() + (size_t)y * pitch + (size_t)x * bpp, texel, bpp);
        s->Upload(&r);
        return D3D_OK;
    }
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, scratchFbo_[1]);
    s->Attach(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0);
    glEnable(GL_SCISSOR_TEST);
    glScissor(r.left, r.top, r.right - r.left, r.bottom - r.top);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glClearColor(((color >> 16) & 0xff) / 255.0f, ((color >> 8) & 0xff) / 255.0f,
                 (color & 0xff) / 255.0f, s->info().alpha ? (color >> 24) / 255.0f : 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    fboDirty_ = fixedDirty_ = true;
    return D3D_OK;
}

// ---- State ------------------------------------------------------------------------
HRESULT Device::SetTransform(D3DTRANSFORMSTATETYPE state, const D3DMATRIX* m) {
    StateChanged();
    if (!m) return Refuse("SetTransform: null matrix");
    // Type 256 stores the world matrix. View, projection and world changes bump ffGen_, while
    // texture transforms are stored without it.
    switch ((DWORD)state) {
    case D3DTS_VIEW:
        view = *m;
        break;
    case D3DTS_PROJECTION:
        proj = *m;
        break;
    case 256:
        world = *m;
        break;
    default:
        if (state >= D3DTS_TEXTURE0 && state <= D3DTS_TEXTURE7) {
            texTransform[state - D3DTS_TEXTURE0] = *m;
            return D3D_OK;
        }
        return Refuse("SetTransform: state %d", (int)state);
    }
    ++ffGen_;
    return D3D_OK;
}

HRESULT Device::GetTransform(D3DTRANSFORMSTATETYPE state, D3DMATRIX* m) {
    if (!m) return Refuse("GetTransform: null matrix");
    switch ((DWORD)state) {
    case D3DTS_VIEW:
        *m = view;
        return D3D_OK;
    case D3DTS_PROJECTION:
        *m = proj;
        return D3D_OK;
    case 256:
        *m = world;
        return D3D_OK;
    default:
        if (state >= D3DTS_TEXTURE0 && state <= D3DTS_TEXTURE7) {
            *m = texTransform[state - D3DTS_TEXTURE0];
            return D3D_OK;
        }
        return Refuse("GetTransform: state %d", (int)state);
    }
}

HRESULT Device::SetMaterial(const D3DMATERIAL9* m) {
    StateChanged();
    if (!m) return Refuse("SetMaterial: null material");
    material = *m;
    ++ffGen_;
    return D3D_OK;
}

HRESULT Device::GetMaterial(D3DMATERIAL9* m) {
    if (!m) return Refuse("GetMaterial: null material");
    *m = material;
    return D3D_OK;
}

HRESULT Device::SetLight(DWORD index, const D3DLIGHT9* l) {
    StateChanged();
    if (!l) return Refuse("SetLight: null light");
    if (l->Type < D3DLIGHT_POINT || l->Type > D3DLIGHT_DIRECTIONAL)
        return Refuse("SetLight(%u): type %d", index, (int)l->Type);
    // Point and spot lights need a range that is not NaN, not negative, and not above the bound
    // shown. They also need non-negative attenuation with at least one attenuation term nonzero.
    // Directional lights skip these checks.
    if (l->Type != D3DLIGHT_DIRECTIONAL &&
        (!(l->Range >= 0.0f) || l->Range > 1.8446743e19f || l->Attenuation0 < 0 ||
         l->Attenuation1 < 0 || l->Attenuation2 < 0 ||
         (l->Attenuation0 == 0 && l->Attenuation1 == 0 && l->Attenuation2 == 0)))
        return Refuse("SetLight(%u): range %g, attenuation %g %g %g", index, l->Range,
                      l->Attenuation0, l->Attenuation1, l->Attenuation2);
    // Spot and directional lights need a nonzero direction, and spot cones need 0 <= Theta <= Phi.
    if (l->Type != D3DLIGHT_POINT && l->Direction.x == 0 && l->Direction.y == 0 &&
        l->Direction.z == 0)
        return Refuse("SetLight(%u): zero direction", index);
    if (l->Type == D3DLIGHT_SPOT && (l->Theta < 0 || l->Phi < 0 || l->Theta > l->Phi))
        return Refuse("SetLight(%u): spot cone theta %g phi %g", index, l->Theta, l->Phi);
    // lights[index] creates a slot on first use, so a light can be set before it is enabled. For
    // an enabled light, a type change forces a new program, and any change bumps ffGen_.
    D3DLIGHT9 before = lights[index].light;
    lights[index].light = *l;
    if (lights[index].enabled) {
        if (before.Type != l->Type) programDirty_ = true;
        ++ffGen_;
    }
    return D3D_OK;
}

HRESULT Device::GetLight(DWORD index, D3DLIGHT9* l) {
    auto it = lights.find(index);
    if (!l || it == lights.end()) return Refuse("GetLight(%u)", index);
    *l = it->second.light;
    return D3D_OK;
}

HRESULT Device::LightEnable(DWORD index, BOOL enable) {
    StateChanged();
    auto it = lights.find(index);
    if (it == lights.end()) {
        // Enabling a light never set gives Direct3D's default: a white
        // directional light shining along +z.
        LightSlot slot;
        slot.light.Type = D3DLIGHT_DIRECTIONAL;
        slot.light.Diffuse = {1, 1, 1, 0};
        slot.light.Direction = {0, 0, 1};
        it = lights.emplace(index, slot).first;
    }
    bool on = enable != 0;
    // Setting a light to its current state does nothing, so activeLights never holds an index
    // twice.
    if (it->second.enabled == on) return D3D_OK;
    if (on) {
        // activeLights keeps lights in enabling order and is capped at MaxActiveLights.
        if (activeLights.size() >= caps_.MaxActiveLights)
            return Refuse("LightEnable(%u): %u lights already enabled", index,
                          caps_.MaxActiveLights);
        activeLights.push_back(index);
    } else {
        // In this file a light is marked enabled only after its index is pushed, so the find here
        // always succeeds.
        activeLights.erase(std::find(activeLights.begin(), activeLights.end(), index));
    }
    it->second.enabled = on;
    programDirty_ = true;
    ++ffGen_;
    return D3D_OK;
}

namespace {
// Which render states shape the generated programs, and which only feed
// uniforms or fixed GL state.
bool ShapesProgram(DWORD s) {
    switch (s) {
    case D3DRS_SHADEMODE:
    case D3DRS_ALPHATESTENABLE:
    case D3DRS_ALPHAFUNC:
    case D3DRS_FOGENABLE:
    case D3DRS_SPECULARENABLE:
    case D3DRS_FOGTABLEMODE:
    case D3DRS_RANGEFOGENABLE:
    case D3DRS_LIGHTING:
    case D3DRS_FOGVERTEXMODE:
    case D3DRS_COLORVERTEX:
    case D3DRS_LOCALVIEWER:
    case D3DRS_NORMALIZENORMALS:
    case D3DRS_DIFFUSEMATERIALSOURCE:
    case D3DRS_SPECULARMATERIALSOURCE:
    case D3DRS_AMBIENTMATERIALSOURCE:
    case D3DRS_EMISSIVEMATERIALSOURCE:
        return true;
    default:
        return false;
    }
}
} // namespace

// Each known state has its value checked, unknown states are refused, and only a changed value is
// stored. After storing, program-shaping states mark the program dirty. Ambient and fog parameters
// bump ffGen_; texture factor, alpha reference and fog colour bump psGen_. Any other change marks
// fixed GL state dirty.
HRESULT Device::SetRenderState(D3DRENDERSTATETYPE state, DWORD v) {
    StateChanged();
    DWORD s = (DWORD)state;
    bool ok = true;
    switch (s) {
    case D3DRS_ZENABLE:
        ok = v <= D3DZB_TRUE;
        break; // w-buffering is not offered
    case D3DRS_FILLMODE:
        ok = InRange(v, D3DFILL_POINT, D3DFILL_SOLID);
        break;
    case D3DRS_SHADEMODE:
        ok = v == D3DSHADE_FLAT || v == D3DSHADE_GOURAUD;
        break;
    case D3DRS_SRCBLEND:
    case D3DRS_DESTBLEND:
    case D3DRS_SRCBLENDALPHA:
    case D3DRS_DESTBLENDALPHA:
        ok = InRange(v, D3DBLEND_ZERO, D3DBLEND_INVBLENDFACTOR);
        break;
    case D3DRS_CULLMODE:
        ok = InRange(v, D3DCULL_NONE, D3DCULL_CCW);
        break;
    case D3DRS_ZFUNC:
    case D3DRS_ALPHAFUNC:
    case D3DRS_STENCILFUNC:
    case D3DRS_CCW_STENCILFUNC:
        ok = InRange(v, D3DCMP_NEVER, D3DCMP_ALWAYS);
        break;
    case D3DRS_ALPHAREF:
        ok = v <= 0xFF;
        break;
    case D3DRS_STENCILFAIL:
    case D3DRS_STENCILZFAIL:
    case D3DRS_STENCILPASS:
    case D3DRS_CCW_STENCILFAIL:
    case D3DRS_CCW_STENCILZFAIL:
    case D3DRS_CCW_STENCILPASS:
        ok = InRange(v, D3DSTENCILOP_KEEP, D3DSTENCILOP_DECR);
        break;
    case D3DRS_FOGTABLEMODE:
    case D3DRS_FOGVERTEXMODE:
        ok = v <= D3DFOG_LINEAR;
        break;
    case D3DRS_DIFFUSEMATERIALSOURCE:
    case D3DRS_SPECULARMATERIALSOURCE:
    case D3DRS_AMBIENTMATERIALSOURCE:
    case D3DRS_EMISSIVEMATERIALSOURCE:
        ok = v <= D3DMCS_COLOR2;
        break;
    case D3DRS_BLENDOP:
    case D3DRS_BLENDOPALPHA:
        ok = InRange(v, D3DBLENDOP_ADD, D3DBLENDOP_MAX);
        break;
    case D3DRS_ZWRITEENABLE:
    case D3DRS_ALPHATESTENABLE:
    case D3DRS_LASTPIXEL:
    case D3DRS_DITHERENABLE:
    case D3DRS_ALPHABLENDENABLE:
    case D3DRS_FOGENABLE:
    case D3DRS_SPECULARENABLE:
    case D3DRS_RANGEFOGENABLE:
    case D3DRS_STENCILENABLE:
    case D3DRS_CLIPPING:
    case D3DRS_LIGHTING:
    case D3DRS_COLORVERTEX:
    case D3DRS_LOCALVIEWER:
    case D3DRS_NORMALIZENORMALS:
    case D3DRS_MULTISAMPLEANTIALIAS:
    case D3DRS_SCISSORTESTENABLE:
    case D3DRS_SEPARATEALPHABLENDENABLE:
        ok = v <= 1;
        break;
    case D3DRS_FOGCOLOR:
    case D3DRS_FOGSTART:
    case D3DRS_FOGEND:
    case D3DRS_FOGDENSITY:
    case D3DRS_STENCILREF:
    case D3DRS_STENCILMASK:
    case D3DRS_STENCILWRITEMASK:
    case D3DRS_TEXTUREFACTOR:
    case D3DRS_AMBIENT:
    case D3DRS_POINTSIZE:
    case D3DRS_POINTSIZE_MIN:
    case D3DRS_POINTSIZE_MAX:
    case D3DRS_POINTSCALE_A:
    case D3DRS_POINTSCALE_B:
    case D3DRS_POINTSCALE_C:
    case D3DRS_MULTISAMPLEMASK:
    case D3DRS_COLORWRITEENABLE:
    case D3DRS_COLORWRITEENABLE1:
    case D3DRS_COLORWRITEENABLE2:
    case D3DRS_COLORWRITEENABLE3:
    case D3DRS_BLENDFACTOR:
    case D3DRS_DEPTHBIAS:
    case D3DRS_SLOPESCALEDEPTHBIAS:
    case D3DRS_TWEENFACTOR:
    case D3DRS_DEBUGMONITORTOKEN:
    case D3DRS_MINTESSELLATIONLEVEL:
    case D3DRS_MAXTESSELLATIONLEVEL:
    case D3DRS_ADAPTIVETESS_X:
    case D3DRS_ADAPTIVETESS_Y:
    case D3DRS_ADAPTIVETESS_Z:
    case D3DRS_ADAPTIVETESS_W:
    case D3DRS_POSITIONDEGREE:
    case D3DRS_NORMALDEGREE:
        // These take any DWORD, including float bit patterns such as the fog and point-size
        // values.
        break;
    // Features this device does not offer: only their "off" value is taken.
    case D3DRS_WRAP0:
    case D3DRS_WRAP1:
    case D3DRS_WRAP2:
    case D3DRS_WRAP3:
    case D3DRS_WRAP4:
    case D3DRS_WRAP5:
    case D3DRS_WRAP6:
    case D3DRS_WRAP7:
    case D3DRS_WRAP8:
    case D3DRS_WRAP9:
    case D3DRS_WRAP10:
    case D3DRS_WRAP11:
    case D3DRS_WRAP12:
    case D3DRS_WRAP13:
    case D3DRS_WRAP14:
    case D3DRS_WRAP15:
    case D3DRS_CLIPPLANEENABLE:
    case D3DRS_VERTEXBLEND:
    case D3DRS_POINTSPRITEENABLE:
    case D3DRS_POINTSCALEENABLE:
    case D3DRS_PATCHEDGESTYLE:
    case D3DRS_INDEXEDVERTEXBLENDENABLE:
    case D3DRS_ANTIALIASEDLINEENABLE:
    case D3DRS_ENABLEADAPTIVETESSELLATION:
    case D3DRS_TWOSIDEDSTENCILMODE:
    case D3DRS_SRGBWRITEENABLE:
        ok = v == 0;
        break;
    default:
        return Refuse("SetRenderState: unknown state %u", s);
    }
    if (!ok) return Refuse("SetRenderState(%u, 0x%x): value not supported", s, v);
    // An unchanged value returns before any dirty flag is raised, so repeating the same set costs
    // nothing at draw time.
    if (rs[s] == v) return D3D_OK;
    rs[s] = v;
    if (ShapesProgram(s)) programDirty_ = true;
    switch (s) {
    case D3DRS_AMBIENT:
    case D3DRS_FOGSTART:
    case D3DRS_FOGEND:
    case D3DRS_FOGDENSITY:
        ++ffGen_;
        break;
    case D3DRS_TEXTUREFACTOR:
    case D3DRS_ALPHAREF:
    case D3DRS_FOGCOLOR:
        ++psGen_;
        break;
    default:
        fixedDirty_ = true;
    }
    return D3D_OK;
}

HRESULT Device::GetRenderState(D3DRENDERSTATETYPE state, DWORD* v) {
    // States above 255 are refused.
    if (!v || (DWORD)state > 255) return Refuse("GetRenderState(%u)", (DWORD)state);
    *v = rs[state];
    return D3D_OK;
}

// System-memory textures cannot be sampled and are refused. A program rebuild is needed when a
// stage goes from empty to bound or back, or when the texture type changes. Swapping between
// textures of the same type only rebinds.
HRESULT Device::SetTexture(DWORD stage, IDirect3DBaseTexture9* texture) {
    StateChanged();
    if (stage >= 8) return Refuse("SetTexture: stage %u", stage);
    TextureBase* t = AsTextureBase(texture);
    if (texture && !t) return Refuse("SetTexture: not a texture");
    if (t && t->pool() == D3DPOOL_SYSTEMMEM) return Refuse("SetTexture: system-memory texture");
    TextureBase* before = textures[stage];
    textures[stage] = t;
    if (!before || !t || before->type != t->type) programDirty_ = true;
    MakeCurrent();
    glActiveTexture(GL_TEXTURE0 + stage);
    // If the old texture used another GL target, that binding is cleared so the unit no longer
    // holds a kind of texture the stage does not sample.
    if (before && before->glTarget != (t ? t->glTarget : 0)) glBindTexture(before->glTarget, 0);
    if (t) glBindTexture(t->glTarget, t->glTex);
    return D3D_OK;
}

HRESULT Device::SetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD v) {
    StateChanged();
    if (stage >= 8) return Refuse("SetTextureStageState: stage %u", stage);
    bool ok = true, shapes = true;
    // An argument is a source selector up to D3DTA_TEMP, with only the complement and
    // alpha-replicate modifiers allowed on top.
    auto argOk = [](DWORD a) {
        DWORD sel = a & D3DTA_SELECTMASK;
        return sel <= D3DTA_TEMP &&
               !(a & ~(D3DTA_SELECTMASK | D3DTA_COMPLEMENT | D3DTA_ALPHAREPLICATE));
    };
    switch (type) {
    case D3DTSS_COLOROP:
    case D3DTSS_ALPHAOP:
        // Any op from DISABLE to LERP is accepted except premodulate and the two bump-map ops.
        ok = InRange(v, D3DTOP_DISABLE, D3DTOP_LERP) && v != D3DTOP_PREMODULATE &&
             v != D3DTOP_BUMPENVMAP && v != D3DTOP_BUMPENVMAPLUMINANCE;
        break;
    case D3DTSS_COLORARG1:
    case D3DTSS_COLORARG2:
    case D3DTSS_ALPHAARG1:
    case D3DTSS_ALPHAARG2:
    case D3DTSS_COLORARG0:
    case D3DTSS_ALPHAARG0:
        ok = argOk(v);
        break;
    case D3DTSS_RESULTARG:
        ok = v == D3DTA_CURRENT || v == D3DTA_TEMP;
        break;
    case D3DTSS_TEXCOORDINDEX:
        ok = v < 8;
        break; // no coordinate generation
    case D3DTSS_TEXTURETRANSFORMFLAGS:
        ok = v == D3DTTFF_DISABLE;
        break;
    case D3DTSS_BUMPENVMAT00:
    case D3DTSS_BUMPENVMAT01:
    case D3DTSS_BUMPENVMAT10:
    case D3DTSS_BUMPENVMAT11:
    case D3DTSS_BUMPENVLSCALE:
    case D3DTSS_BUMPENVLOFFSET:
    case D3DTSS_CONSTANT:
        // Bump-map matrix and luminance values and the stage constant are stored without forcing a
        // program rebuild.
        shapes = false;
        break;
    default:
        return Refuse("SetTextureStageState: stage %u, unknown state %d", stage, (int)type);
    }
    if (!ok)
        return Refuse("SetTextureStageState(%u, %d, 0x%x): value not supported", stage, (int)type,
                      v);
    if (tss[stage][type] == v) return D3D_OK;
    tss[stage][type] = v;
    if (shapes) programDirty_ = true;
    return D3D_OK;
}

HRESULT Device::GetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD* v) {
    if (stage >= 8 || !v || (DWORD)type > 32)
        return Refuse("GetTextureStageState(%u, %d)", stage, (int)type);
    *v = tss[stage][type];
    return D3D_OK;
}

// A change only marks the sampler objects dirty; programs are not affected.
HRESULT Device::SetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD v) {
    StateChanged();
    if (sampler >= 8) return Refuse("SetSamplerState: sampler %u", sampler);
    bool ok = true;
    switch (type) {
    case D3DSAMP_ADDRESSU:
    case D3DSAMP_ADDRESSV:
    case D3DSAMP_ADDRESSW:
        ok = InRange(v, D3DTADDRESS_WRAP, D3DTADDRESS_BORDER);
        break;
    case D3DSAMP_MAGFILTER:
    case D3DSAMP_MINFILTER:
        // Magnification and minification take only point or linear filtering. Mip filtering may be
        // NONE, POINT or LINEAR.
        ok = v == D3DTEXF_POINT || v == D3DTEXF_LINEAR;
        break;
    case D3DSAMP_MIPFILTER:
        ok = v <= D3DTEXF_LINEAR;
        break;
    case D3DSAMP_MAXANISOTROPY:
        ok = v >= 1;
        break;
    case D3DSAMP_SRGBTEXTURE:
        ok = v == 0;
        break;
    case D3DSAMP_BORDERCOLOR:
    case D3DSAMP_MIPMAPLODBIAS:
    case D3DSAMP_MAXMIPLEVEL:
    case D3DSAMP_ELEMENTINDEX:
    case D3DSAMP_DMAPOFFSET:
        break;
    default:
        return Refuse("SetSamplerState: sampler %u, unknown state %d", sampler, (int)type);
    }
    if (!ok)
        return Refuse("SetSamplerState(%u, %d, %u): value not supported", sampler, (int)type, v);
    if (samp[sampler][type] == v) return D3D_OK;
    samp[sampler][type] = v;
    samplersDirty_ = true;
    return D3D_OK;
}

HRESULT Device::GetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD* v) {
    if (sampler >= 8 || !v || (DWORD)type > 13)
        return Refuse("GetSamplerState(%u, %d)", sampler, (int)type);
    *v = samp[sampler][type];
    return D3D_OK;
}

// Palettised formats are not offered (CheckDeviceFormat refuses P8), so
// palettes are stored for completeness only and never sampled.
HRESULT Device::SetPaletteEntries(UINT number, const PALETTEENTRY* entries) {
    StateChanged();
    if (!entries || number > 0xFFFF) return Refuse("SetPaletteEntries(%u)", number);
    return D3D_OK;
}

HRESULT Device::SetCurrentTexturePalette(UINT number) {
    StateChanged();
    if (number > 0xFFFF) return Refuse("SetCurrentTexturePalette(%u)", number);
    return D3D_OK;
}

// ---- Read-back, loss and counters (tvd3d9 hooks) ----------------------------------------
bool Device::ReadColorSurface(Surface* s, UINT* w, UINT* h, std::vector<BYTE>* rgba) {
    if (!s || s->isDepth() || s->info().compressed || !rgba) return false;
    UINT W = s->desc.Width, H = s->desc.Height;
    // The output is sized and zeroed first, so a false return after this point still leaves it
    // W*H*4 bytes long.
    rgba->assign((size_t)W * H * 4, 0);
    if (s->desc.Usage & D3DUSAGE_RENDERTARGET) {
        if (!s->glTex) return false;
        MakeCurrent();
        glBindFramebuffer(GL_READ_FRAMEBUFFER, scratchFbo_[0]);
        s->Attach(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, rgba->data());
        glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
        if (!s->info().alpha)
            for (size_t i = 3; i < rgba->size(); i += 4)
                (*rgba)[i] = 0xFF;
    } else {
        if (s->cpu.empty()) return false;
        UINT pitch = RowPitch(s->info(), W);
        for (UINT y = 0; y < H; ++y)
            for (UINT x = 0; x < W; ++x)
                DecodeTexel(s->info(),
                            s->cpu.data() + (size_t)y * pitch + (size_t)x * s->info().blockBytes,
                            rgba->data() + ((size_t)y * W + x) * 4);
    }
    if (w) *w = W;
    if (h) *h = H;
    return true;
}

// Makes TestCooperativeLevel report DEVICELOST for lostPolls polls (at least one), then
// DEVICENOTRESET until Reset succeeds.
void ForceDeviceLoss(IDirect3DDevice9* device, UINT lostPolls) {
    if (device) AsDevice(device)->ForceLoss(lostPolls);
}

bool ReadSurfaceRGBA(IDirect3DSurface9* surface, UINT* width, UINT* height,
                     std::vector<BYTE>* rgba) {
    if (!surface) return false;
    Surface* s = static_cast<Surface*>(surface);
    // A surface whose device has gone has a null device() and reads back nothing.
    Device* d = s->device();
    return d && d->ReadColorSurface(s, width, height, rgba);
}

bool ReadBackBufferRGBA(IDirect3DDevice9* device, UINT* width, UINT* height,
                        std::vector<BYTE>* rgba) {
    if (!device) return false;
    Device* d = AsDevice(device);
    // Always reads the implicit chain's back buffer, whatever render target is bound.
    return d->ReadColorSurface(d->implicitChain()->backBuffer, width, height, rgba);
}

// current collects the frame in progress, and last holds the frame ended by the most recent
// Present. A null device gives zeroed counters.
FrameCounters GetCurrentFrameCounters(IDirect3DDevice9* device) {
    return device ? AsDevice(device)->current : FrameCounters{};
}

FrameCounters GetLastFrameCounters(IDirect3DDevice9* device) {
    return device ? AsDevice(device)->last : FrameCounters{};
}

} // namespace tvd3d9
