// The device: context, default state, the lost-device protocol, Reset,
// object bookkeeping, read-back and the frame counters.
#include "platform/d3d9/device_internal.h"
#include "platform/d3d9/gl_tables_internal.h"
#include "platform/win32/sdl_bridge.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tvd3d9 {

namespace {
const Device* g_current = nullptr;
} // namespace

Device* AsDevice(IDirect3DDevice9* device) {
    return static_cast<Device*>(device);
}

Device::Device(Direct3D* d3d, HWND hwnd, SDL_Window* sdl, DWORD behavior)
    : d3d_(d3d), hwnd_(hwnd), sdl_(sdl), behavior_(behavior) {
    d3d_->AddRef();
    d3d_->FillCaps(&caps_);
    refusalBase = RefusalCount();
}

// Refuses more than one back buffer and any multisampling before touching GL. Then it creates a
// 3.3 core context, the GL objects every draw shares, the window mode, the implicit swap chain and
// the auto depth surface, in that order. SetDefaultState goes last because it reads
// chain_->backBuffer and autoDepth_. An early return leaves whatever was built for the destructor,
// which checks ctx_, chain_ and autoDepth_ before freeing them.
HRESULT Device::Init(D3DPRESENT_PARAMETERS* pp) {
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
    // Clearing the marker makes the following MakeCurrent bind the new context even if this
    // address matches a device recorded earlier.
    g_current = nullptr;
    MakeCurrent();
    // A core profile needs a bound vertex array object for attribute setup, so one is made here
    // and stays bound.
    glGenVertexArrays(1, &vao_);
    glBindVertexArray(vao_);
    glGenFramebuffers(1, &fbo_);
    // Two scratch framebuffers; ReadColorSurface reads through the first.
    glGenFramebuffers(2, scratchFbo_);
    // One sampler object per texture stage, matching the eight stages SetDefaultState fills.
    glGenSamplers(8, samplers_);
    glGenBuffers(1, &upVbo_);
    glGenBuffers(1, &upIbo_);
    // Rows are tightly packed for uploads and read-backs, so row sizes need no padding to four
    // bytes.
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
        // The format must be known and must be a depth format; anything else is refused before a
        // surface is made.
        if (!f || !f->depth)
            return Refuse("CreateDevice: depth format %d", (int)pp->AutoDepthStencilFormat);
        autoDepth_ =
            new Surface(this, pp->BackBufferWidth, pp->BackBufferHeight, pp->AutoDepthStencilFormat,
                        D3DUSAGE_DEPTHSTENCIL, D3DPOOL_DEFAULT, false);
        if (!autoDepth_->CreateGl()) return D3DERR_OUTOFVIDEOMEMORY;
    }
    // Only D3DPRESENT_INTERVAL_ONE gives a swap interval of 1; every other value, the default
    // included, gives 0.
    SDL_GL_SetSwapInterval(pp->PresentationInterval == D3DPRESENT_INTERVAL_ONE ? 1 : 0);
    SetDefaultState();
    return D3D_OK;
}

// Clears every texture, declaration, shader, stream and index binding through Rebind. Each stream
// slot is reset as a whole, so its other fields return to their defaults too.
void Device::UnbindAll() {
    for (auto& t : textures)
        Rebind(t, static_cast<TextureBase*>(nullptr));
    Rebind(decl, static_cast<VertexDeclaration*>(nullptr));
    Rebind(shader, static_cast<VertexShader*>(nullptr));
    for (auto& s : streams_) {
        Rebind(s.vb, static_cast<VertexBuffer*>(nullptr));
        s = {};
    }
    Rebind(indices_, static_cast<IndexBuffer*>(nullptr));
}

// Makes the context current first, so the GL deletions done while unbinding and releasing act on
// this device's context.
Device::~Device() {
    if (ctx_) MakeCurrent();
    // Objects released while bound go now.
    UnbindAll();
    if (autoDepth_) autoDepth_->Release();
    autoDepth_ = nullptr;
    if (chain_) chain_->Release();
    chain_ = nullptr;
    for (auto& [fvfCode, d] : fvfDecls_)
        d->Release();
    fvfDecls_.clear();
    // Objects the application still holds keep their CPU copies only.
    std::set<DeviceChild*> survivors;
    // Swapping into a local set leaves children_ empty during the walk, so an erase from children_
    // during detachment cannot disturb the set being iterated.
    survivors.swap(children_);
    for (DeviceChild* c : survivors) {
        c->DetachFromDevice();
        // Each surviving object loses its back-pointer, so it no longer reaches this device once
        // it is deleted.
        c->device_ = nullptr;
    }
    // GL objects exist only if a context was created; Init can fail before that point.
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
        // Unbinds the context only if this device is the current one, and clears the marker so a
        // later device is not taken for current.
        if (g_current == this) {
            SDL_GL_MakeCurrent(sdl_, nullptr);
            g_current = nullptr;
        }
        SDL_GL_DeleteContext(ctx_);
    }
    d3d_->Release();
}

void Device::MakeCurrent() const {
    // The application may have made a context of its own current since.
    if (g_current == this && SDL_GL_GetCurrentContext() == ctx_) return;
    SDL_GL_MakeCurrent(sdl_, ctx_);
    g_current = this;
}

void Device::Unregister(DeviceChild* child) {
    children_.erase(child);
}

HRESULT Device::QueryInterface(REFIID, void** out) {
    // Every IID is answered with E_NOINTERFACE and a nulled output.
    if (out) *out = nullptr;
    return E_NOINTERFACE;
}

ULONG Device::Release() {
    ULONG left = --refs_;
    if (left == 0) delete this;
    // Returns the local count, since the object may already be deleted.
    return left;
}

Surface* Device::ToSurface(IDirect3DSurface9* s) const {
    return static_cast<Surface*>(s);
}

// ---- Default state ---------------------------------------------------------------
void Device::SetDefaultState() {
    // Zeroing first makes 0 the default for every render state not set below.
    std::memset(rs, 0, sizeof(rs));
    // Depth testing starts enabled only when an automatic depth surface exists.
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
    // Float-valued states are stored as their bit patterns in the DWORD array.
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
    // 0xF enables red, green, blue and alpha writes on all four targets.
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
        // Stage 0 modulates the texture by the current colour and takes the texture's alpha; every
        // later stage is disabled, so blending stops after stage 0.
        tss[s][D3DTSS_COLOROP] = s == 0 ? D3DTOP_MODULATE : D3DTOP_DISABLE;
        tss[s][D3DTSS_COLORARG1] = D3DTA_TEXTURE;
        tss[s][D3DTSS_COLORARG2] = D3DTA_CURRENT;
        tss[s][D3DTSS_ALPHAOP] = s == 0 ? D3DTOP_SELECTARG1 : D3DTOP_DISABLE;
        tss[s][D3DTSS_ALPHAARG1] = D3DTA_TEXTURE;
        tss[s][D3DTSS_ALPHAARG2] = D3DTA_CURRENT;
        // Stage s reads texture coordinate set s by default.
        tss[s][D3DTSS_TEXCOORDINDEX] = s;
        tss[s][D3DTSS_COLORARG0] = tss[s][D3DTSS_ALPHAARG0] = tss[s][D3DTSS_RESULTARG] =
            D3DTA_CURRENT;
        samp[s][D3DSAMP_ADDRESSU] = samp[s][D3DSAMP_ADDRESSV] = samp[s][D3DSAMP_ADDRESSW] =
            D3DTADDRESS_WRAP;
        samp[s][D3DSAMP_MAGFILTER] = samp[s][D3DSAMP_MINFILTER] = D3DTEXF_POINT;
        samp[s][D3DSAMP_MIPFILTER] = D3DTEXF_NONE;
        samp[s][D3DSAMP_MAXANISOTROPY] = 1;
        Rebind(textures[s], static_cast<TextureBase*>(nullptr));
        texTransform[s] = Identity();
    }
    world = view = proj = Identity();
    material = {};
    lights.clear();
    activeLights.clear();
    Rebind(decl, static_cast<VertexDeclaration*>(nullptr));
    fvf = 0;
    Rebind(shader, static_cast<VertexShader*>(nullptr));
    std::memset(constants, 0, sizeof(constants));
    // Besides repeating the texture, declaration and shader clears, this also drops streams and
    // the index buffer.
    UnbindAll();
    // Needs chain_ already built; Init and Reset call this only after a successful Build.
    renderTarget_ = chain_->backBuffer;
    depthStencil_ = autoDepth_;
    // The viewport covers the whole target with depth range 0 to 1, for example {0, 0, 800, 600,
    // 0, 1} for an 800x600 back buffer.
    viewport = {0, 0, renderTarget_->desc.Width, renderTarget_->desc.Height, 0.0f, 1.0f};
    // Marks all cached GL state dirty and advances every generation counter, so the next draw
    // re-sends everything.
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
    if (pp.Windowed) {
        // Windowed mode only leaves full screen; the window size is not changed here.
        if (SDL_GetWindowFlags(sdl_) & SDL_WINDOW_FULLSCREEN) SDL_SetWindowFullscreen(sdl_, 0);
        return D3D_OK;
    }
    bool found = false;
    // The back buffer size must match a listed X8R8G8B8 mode, so 1024x768 passes only if that mode
    // appears. The refresh rate is not checked here.
    for (const auto& m : d3d_->Modes(D3DFMT_X8R8G8B8))
        found |= m.Width == pp.BackBufferWidth && m.Height == pp.BackBufferHeight;
    if (!found)
        return Refuse("full screen: %ux%u is not a display mode", pp.BackBufferWidth,
                      pp.BackBufferHeight);
    SDL_DisplayMode mode{};
    // Starts from the desktop mode of display 0, so a refresh rate of 0 keeps the desktop's rate.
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
    // lostState_ 0 means working, 1 lost and 2 lost but ready for Reset. Minimising moves the
    // device to 1 with no poll countdown, so the loss lasts until the window is restored, which
    // moves 1 to 2.
    if (!chain_ || chain_->pp.Windowed) return;
    if (SDL_GetWindowFlags(sdl_) & SDL_WINDOW_MINIMIZED) {
        // lostPolls_ is zeroed only on entering state 1, so a forced loss already counting down
        // keeps its count.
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
    if (lostState_ == 1) {
        // With lostPolls_ at zero the device stays lost. Otherwise each poll counts down. For
        // ForceLoss(3), polls one to three return DEVICELOST, the third also arms state 2, and
        // poll four returns DEVICENOTRESET.
        if (lostPolls_ > 0 && --lostPolls_ == 0) lostState_ = 2;
        return D3DERR_DEVICELOST;
    }
    if (lostState_ == 2) return D3DERR_DEVICENOTRESET;
    return D3D_OK;
}

void Device::ForceLoss(UINT polls) {
    lostState_ = 1;
    // At least one poll, so a forced loss always ends by polling; ForceLoss(0) behaves like
    // ForceLoss(1).
    lostPolls_ = std::max(1u, polls);
}

UINT Device::GetAvailableTextureMem() {
    // llvmpipe draws from system memory; report a fixed, generous budget.
    return 512u * 1024u * 1024u;
}

HRESULT Device::EvictManagedResources() {
    return D3D_OK;
}

HRESULT Device::GetDirect3D(IDirect3D9** out) {
    if (!out) return Refuse("GetDirect3D: null argument");
    *out = d3d_;
    // The caller receives its own reference and must release it.
    d3d_->AddRef();
    return D3D_OK;
}

HRESULT Device::GetDeviceCaps(D3DCAPS9* out) {
    if (!out) return Refuse("GetDeviceCaps: null argument");
    *out = caps_;
    return D3D_OK;
}

HRESULT Device::GetDisplayMode(UINT chain, D3DDISPLAYMODE* mode) {
    // Only swap chain 0 exists.
    if (chain != 0 || !mode) return Refuse("GetDisplayMode(%u)", chain);
    return d3d_->GetAdapterDisplayMode(0, mode);
}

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
    // Lists each default-pool object marked blocksReset by kind, for example "texture, surface",
    // in the refusal message.
    for (DeviceChild* c : children_) {
        if (c->pool() != D3DPOOL_DEFAULT || !c->blocksReset) continue;
        if (!alive.empty()) alive += ", ";
        alive += c->kind();
    }
    if (!alive.empty()) {
        // State 1 returned earlier, so a device waiting for reset stays in 2 and a working one
        // stays in 0.
        lostState_ = lostState_ ? 2 : 0;
        return Refuse("Reset: default-pool objects still alive: %s", alive.c_str());
    }
    const FormatInfo* depth =
        pp->EnableAutoDepthStencil ? FindFormat(pp->AutoDepthStencilFormat) : nullptr;
    if (pp->EnableAutoDepthStencil && (!depth || !depth->depth))
        return Refuse("Reset: depth format %d", (int)pp->AutoDepthStencilFormat);
    // The swap chain and surface work below needs this device's context.
    MakeCurrent();
    // A scene still open is dropped without being ended.
    if (inScene_) inScene_ = false;
    HRESULT hr = ApplyWindowMode(*pp);
    if (FAILED(hr)) return hr;
    hr = chain_->Build(*pp, sdl_);
    if (FAILED(hr)) return hr; // nothing was replaced
    *pp = chain_->pp;
    // From here the old surfaces are gone: whatever happens, the device
    // draws into the new back buffer.
    if (autoDepth_) autoDepth_->Release();
    autoDepth_ = nullptr;
    if (pp->EnableAutoDepthStencil) {
        autoDepth_ =
            new Surface(this, pp->BackBufferWidth, pp->BackBufferHeight, pp->AutoDepthStencilFormat,
                        D3DUSAGE_DEPTHSTENCIL, D3DPOOL_DEFAULT, false);
        // On failure the device still gets default state on the new back buffer, with no depth
        // surface, and lostState_ is left unchanged.
        if (!autoDepth_->CreateGl()) {
            autoDepth_->Release();
            autoDepth_ = nullptr;
            SetDefaultState();
            return D3DERR_OUTOFVIDEOMEMORY;
        }
    }
    SDL_GL_SetSwapInterval(pp->PresentationInterval == D3DPRESENT_INTERVAL_ONE ? 1 : 0);
    SetDefaultState();
    // Only a full success marks the device as working again.
    lostState_ = 0;
    return D3D_OK;
}

HRESULT Device::SetDialogBoxMode(BOOL enable) {
    // Only FALSE is accepted.
    if (enable) return Refuse("SetDialogBoxMode(TRUE): dialog-box mode is not offered");
    return D3D_OK;
}

void Device::ForgetSurface(Surface* s) {
    // When the dying surface is the render target, drawing falls back to the back buffer with a
    // full-size viewport. If the dying surface is the back buffer itself, there is no target.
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

void Device::ForgetTexture(TextureBase* t) {
    // Every level surface is forgotten first, since any of them may be the render target or the
    // depth surface. Bound stage slots are then nulled directly.
    for (auto& s : t->surfaces)
        ForgetSurface(s.get());
    for (auto& bound : textures)
        if (bound == t) {
            bound = nullptr;
            programDirty_ = true;
        }
}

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

void Device::ForgetShader(VertexShader* s) {
    if (shader == s) {
        shader = nullptr;
        programDirty_ = attribsDirty_ = true;
    }
    // Linked programs built from this shader are dropped by its id, whether or not it was bound.
    ReleaseProgramsOf(s->id);
}

// ---- Read-back, loss and counters (tvd3d9 hooks) ----------------------------------------
bool Device::ReadColorSurface(Surface* s, UINT* w, UINT* h, std::vector<BYTE>* rgba) {
    // Produces tightly packed 8-bit RGBA, W*H*4 bytes, for example 1,228,800 for 640x480. Depth,
    // compressed and null-output cases are refused, and the buffer is zero-filled before any later
    // failure.
    if (!s || s->isDepth() || s->info().compressed || !rgba) return false;
    UINT W = s->desc.Width, H = s->desc.Height;
    rgba->assign((size_t)W * H * 4, 0);
    if (s->desc.Usage & D3DUSAGE_RENDERTARGET) {
        if (!s->glTex) return false;
        MakeCurrent();
        // Render targets are read from GL through a scratch framebuffer; other surfaces are
        // decoded from their CPU copy.
        glBindFramebuffer(GL_READ_FRAMEBUFFER, scratchFbo_[0]);
        s->Attach(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0);
        // Pack alignment is set again in case it changed since Init.
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, rgba->data());
        // Detaching leaves the scratch framebuffer holding no texture.
        glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
        // Formats without alpha report every pixel as opaque.
        if (!s->info().alpha)
            for (size_t i = 3; i < rgba->size(); i += 4)
                (*rgba)[i] = 0xFF;
    } else {
        if (s->cpu.empty()) return false;
        UINT pitch = RowPitch(s->info(), W);
        // Texel (x, y) starts at y*pitch + x*blockBytes in the CPU copy, so texel (2, 1) sits one
        // pitch plus two blocks in.
        for (UINT y = 0; y < H; ++y)
            for (UINT x = 0; x < W; ++x)
                DecodeTexel(s->info(),
                            s->cpu.data() + (size_t)y * pitch + (size_t)x * s->info().blockBytes,
                            rgba->data() + ((size_t)y * W + x) * 4);
    }
    // Width and height outputs are optional.
    if (w) *w = W;
    if (h) *h = H;
    return true;
}

void ForceDeviceLoss(IDirect3DDevice9* device, UINT lostPolls) {
    if (device) AsDevice(device)->ForceLoss(lostPolls);
}

bool ReadSurfaceRGBA(IDirect3DSurface9* surface, UINT* width, UINT* height,
                     std::vector<BYTE>* rgba) {
    if (!surface) return false;
    Surface* s = static_cast<Surface*>(surface);
    Device* d = s->device();
    // Returns false for a surface with no device.
    return d && d->ReadColorSurface(s, width, height, rgba);
}

bool ReadBackBufferRGBA(IDirect3DDevice9* device, UINT* width, UINT* height,
                        std::vector<BYTE>* rgba) {
    if (!device) return false;
    Device* d = AsDevice(device);
    // Reads the implicit swap chain's back buffer.
    return d->ReadColorSurface(d->implicitChain()->backBuffer, width, height, rgba);
}

FrameCounters GetCurrentFrameCounters(IDirect3DDevice9* device) {
    if (!device) return FrameCounters{};
    Device* d = AsDevice(device);
    FrameCounters c = d->current;
    // Refusals are counted globally; subtracting the count taken at construction gives those since
    // then. For example, 12 at creation and 15 now report 3.
    c.refusedCalls = RefusalCount() - d->refusalBase;
    return c;
}

FrameCounters GetLastFrameCounters(IDirect3DDevice9* device) {
    // Returns the stored counters as they are, without the refusal adjustment.
    return device ? AsDevice(device)->last : FrameCounters{};
}

} // namespace tvd3d9
