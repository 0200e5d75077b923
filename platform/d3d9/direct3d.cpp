// The Direct3D object: one adapter (the GL renderer), its display modes, the
// format checks and the capability profiles.
#include "platform/d3d9/device_internal.h"
#include "platform/win32/sdl_bridge.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tvd3d9 {

namespace {
// GetCapsProfile reads the environment only while no explicit profile has been set.
CapsProfile g_profile = CapsProfile::Default;
// True once SetCapsProfile has run, and from then on TV_D3D9_CAPS no longer affects the profile.
bool g_profileFromEnv = false;
// Used only while g_narrowingSet is true; otherwise GetCapsNarrowing builds its value from
// TV_D3D9_CAPS.
CapsNarrowing g_narrowing;
bool g_narrowingSet = false;
// Filled once by ProbeAdapter and shared by every later caller.
AdapterInfo g_adapter;

// X8R8G8B8 is the only adapter display format accepted.
bool IsDisplayFormat(D3DFORMAT f) {
    return f == D3DFMT_X8R8G8B8;
}
// Back buffers may be 32-bit, with or without alpha.
bool IsBackBufferFormat(D3DFORMAT f) {
    return f == D3DFMT_A8R8G8B8 || f == D3DFMT_X8R8G8B8;
}
} // namespace

void SetCapsProfile(CapsProfile profile) {
    g_profile = profile;
    g_profileFromEnv = true; // an explicit choice wins over the environment
}

// The words of TV_D3D9_CAPS, one at a time.
template <typename Fn> void ForEachCapsWord(Fn fn) {
    // Every call reads the environment again, so a change is seen by the next Direct3D object.
    const char* env = std::getenv("TV_D3D9_CAPS");
    if (!env) return;
    const char* p = env;
    // Splits on commas. "vs11,,nofog" yields "vs11", "", "nofog", while "a," yields only "a". An
    // empty word reaches GetCapsNarrowing as an unknown word.
    while (*p) {
        const char* end = std::strchr(p, ',');
        size_t n = end ? size_t(end - p) : std::strlen(p);
        fn(std::string(p, n));
        p += n;
        if (*p == ',') ++p;
    }
}

CapsProfile GetCapsProfile() {
    // "novs" anywhere in the list selects NoVertexShaders; this function ignores every other word.
    if (!g_profileFromEnv) {
        CapsProfile profile = g_profile;
        ForEachCapsWord([&](const std::string& word) {
            if (word == "novs") profile = CapsProfile::NoVertexShaders;
        });
        return profile;
    }
    return g_profile;
}

void SetCapsNarrowing(const CapsNarrowing& narrowing) {
    g_narrowing = narrowing;
    g_narrowingSet = true;
}

void ResetCapsNarrowing() {
    // After a reset, GetCapsNarrowing reads the environment again.
    g_narrowing = CapsNarrowing{};
    g_narrowingSet = false;
}

CapsNarrowing GetCapsNarrowing() {
    // An explicit narrowing set in code wins over the environment.
    if (g_narrowingSet) return g_narrowing;
    CapsNarrowing n;
    ForEachCapsWord([&](const std::string& word) {
        if (word == "vs11")
            n.vertexShader11 = true;
        else if (word == "nofog")
            n.noFog = true;
        else if (word == "pow2")
            n.pow2 = true;
        else if (word == "square")
            n.squareOnly = true;
        else if (word == "nol8")
            n.noL8 = true;
        else if (word == "noa8l8")
            n.noA8L8 = true;
        else if (word.rfind("decl=", 0) == 0)
            n.declTypes = DWORD(std::strtoul(word.c_str() + 5, nullptr, 0));
        else if (word != "novs")
            DebugNote("TV_D3D9_CAPS: unknown word \"%s\"", word.c_str());
    });
    return n;
}

bool Direct3D::OffersTextureFormat(D3DFORMAT format) const {
    // A format must pass the narrowing and also appear in the format table.
    if (format == D3DFMT_L8 && narrowing.noL8) return false;
    if (format == D3DFMT_A8L8 && narrowing.noA8L8) return false;
    return FindFormat(format) != nullptr;
}

// The adapter's name and limits come from a GL context; a hidden 1x1 window
// answers them once per process, before any device exists.
const AdapterInfo& ProbeAdapter() {
    if (g_adapter.probed) return g_adapter;
    // Marked as probed before any work, so a failed probe is not retried and the renderer keeps
    // the fallback name.
    g_adapter.probed = true;
    g_adapter.renderer = "OpenGL";
    // Saves the caller's context so it can be made current again at the end.
    SDL_GLContext previous = SDL_GL_GetCurrentContext();
    SDL_Window* previousWindow = SDL_GL_GetCurrentWindow();
    // SDL applies these attributes to contexts created after this point, not only to the probe
    // context.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_Window* w = SDL_CreateWindow("", 0, 0, 1, 1, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (!w) return g_adapter;
    SDL_GLContext ctx = SDL_GL_CreateContext(w);
    if (ctx) {
        const char* r = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        if (r) g_adapter.renderer = r;
        glGetIntegerv(GL_MAX_TEXTURE_SIZE, &g_adapter.maxTextureSize);
        g_adapter.s3tc = epoxy_has_gl_extension("GL_EXT_texture_compression_s3tc");
        SDL_GL_DeleteContext(ctx);
    }
    SDL_DestroyWindow(w);
    // Restores the caller's context. If none was current, none is current afterwards, because the
    // probe context has been deleted.
    if (previous) SDL_GL_MakeCurrent(previousWindow, previous);
    return g_adapter;
}

// Profile and narrowing are fixed when the object is built; later changes affect only new Direct3D
// objects.
Direct3D::Direct3D() : profile(GetCapsProfile()), narrowing(GetCapsNarrowing()) {}
Direct3D::~Direct3D() {
    // Pairs with the SDL_InitSubSystem call in Direct3DCreate9.
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

HRESULT Direct3D::QueryInterface(REFIID, void** out) {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
}

ULONG Direct3D::Release() {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
}

HRESULT Direct3D::GetAdapterIdentifier(UINT adapter, DWORD, D3DADAPTER_IDENTIFIER9* id) {
    if (adapter != 0 || !id) return Refuse("GetAdapterIdentifier(%u)", adapter);
    // Zeroing first makes every field that is not set, and the tail of each string, zero.
    std::memset(id, 0, sizeof(*id));
    const AdapterInfo& a = ProbeAdapter();
    std::snprintf(id->Driver, sizeof(id->Driver), "OpenGL 3.3 core");
    std::snprintf(id->Description, sizeof(id->Description), "%s", a.renderer.c_str());
    std::snprintf(id->DeviceName, sizeof(id->DeviceName), "\\\\.\\DISPLAY1");
    id->VendorId = 0;
    id->DeviceId = 0;
    id->WHQLLevel = 0;
    return D3D_OK;
}

std::vector<D3DDISPLAYMODE> Direct3D::Modes(D3DFORMAT format) const {
    std::vector<D3DDISPLAYMODE> modes;
    // X8R8G8B8 lists 32-bit modes and R5G6B5 lists 16-bit modes; any other format lists none.
    int want = format == D3DFMT_X8R8G8B8 ? 32 : format == D3DFMT_R5G6B5 ? 16 : 0;
    if (!want) return modes;
    int n = SDL_GetNumDisplayModes(0);
    for (int i = 0; i < n; ++i) {
        SDL_DisplayMode m;
        if (SDL_GetDisplayMode(0, i, &m) != 0) continue;
        int bpp = SDL_BITSPERPIXEL(m.format);
        // 24 bits per pixel counts as 32 and 15 counts as 16.
        int depth = bpp >= 24 ? 32 : bpp >= 15 ? 16 : 0;
        if (depth != want || m.w <= 0 || m.h <= 0) continue;
        // A negative refresh rate becomes 0.
        D3DDISPLAYMODE d{(UINT)m.w, (UINT)m.h, (UINT)std::max(0, m.refresh_rate), format};
        // SDL may list the same size and rate in several pixel formats. Those collapse into one
        // entry, so 1920x1080 at 60 in both 24 and 32 bits appears once.
        bool dup = false;
        for (const auto& e : modes)
            dup |= e.Width == d.Width && e.Height == d.Height && e.RefreshRate == d.RefreshRate;
        if (!dup) modes.push_back(d);
    }
    return modes;
}

UINT Direct3D::GetAdapterModeCount(UINT adapter, D3DFORMAT format) {
    if (adapter != 0) return 0;
    // The list is rebuilt on every call, so this count matches EnumAdapterModes only while the
    // display's mode list stays the same.
    return (UINT)Modes(format).size();
}

HRESULT Direct3D::EnumAdapterModes(UINT adapter, D3DFORMAT format, UINT mode, D3DDISPLAYMODE* out) {
    if (adapter != 0 || !out) return Refuse("EnumAdapterModes(%u)", adapter);
    auto modes = Modes(format);
    if (mode >= modes.size()) return Refuse("EnumAdapterModes: mode %u of %zu", mode, modes.size());
    *out = modes[mode];
    return D3D_OK;
}

HRESULT Direct3D::GetAdapterDisplayMode(UINT adapter, D3DDISPLAYMODE* mode) {
    if (adapter != 0 || !mode) return Refuse("GetAdapterDisplayMode(%u)", adapter);
    SDL_DisplayMode m{};
    if (SDL_GetDesktopDisplayMode(0, &m) != 0) {
        // If SDL cannot report the desktop mode, 640x480 at 60 is used instead.
        m.w = 640;
        m.h = 480;
        m.refresh_rate = 60;
    }
    *mode = {(UINT)m.w, (UINT)m.h, (UINT)std::max(0, m.refresh_rate), D3DFMT_X8R8G8B8};
    return D3D_OK;
}

HRESULT Direct3D::CheckDeviceType(UINT adapter, D3DDEVTYPE type, D3DFORMAT adapterFormat,
                                  D3DFORMAT backBufferFormat, BOOL) {
    if (adapter != 0) return Refuse("CheckDeviceType: adapter %u", adapter);
    if (type != D3DDEVTYPE_HAL) return D3DERR_NOTAVAILABLE;
    if (!IsDisplayFormat(adapterFormat) || !IsBackBufferFormat(backBufferFormat))
        return D3DERR_NOTAVAILABLE;
    return D3D_OK;
}

HRESULT Direct3D::CheckDeviceFormat(UINT adapter, D3DDEVTYPE type, D3DFORMAT adapterFormat,
                                    DWORD usage, D3DRESOURCETYPE rtype, D3DFORMAT format) {
    if (adapter != 0) return Refuse("CheckDeviceFormat: adapter %u", adapter);
    if (type != D3DDEVTYPE_HAL || !IsDisplayFormat(adapterFormat)) return D3DERR_NOTAVAILABLE;
    const DWORD known =
        D3DUSAGE_RENDERTARGET | D3DUSAGE_DEPTHSTENCIL | D3DUSAGE_AUTOGENMIPMAP | D3DUSAGE_DYNAMIC;
    // Any usage bit outside the four known ones makes the format unavailable.
    if (usage & ~known) return D3DERR_NOTAVAILABLE;
    const FormatInfo* f = FindFormat(format);
    if (!f || !OffersTextureFormat(format)) return D3DERR_NOTAVAILABLE;
    bool rt = usage & D3DUSAGE_RENDERTARGET, ds = usage & D3DUSAGE_DEPTHSTENCIL;
    // A resource cannot be both a render target and a depth-stencil.
    if (rt && ds) return D3DERR_NOTAVAILABLE;
    switch (rtype) {
    case D3DRTYPE_SURFACE:
        // A depth-stencil surface needs a depth format, a plain surface must not use one, and a
        // render-target surface must use a back-buffer format.
        if (ds) return f->depth ? D3D_OK : D3DERR_NOTAVAILABLE;
        if (f->depth) return D3DERR_NOTAVAILABLE;
        if (rt && !IsBackBufferFormat(format)) return D3DERR_NOTAVAILABLE;
        return D3D_OK;
    case D3DRTYPE_TEXTURE:
    case D3DRTYPE_CUBETEXTURE:
        // Textures and cube textures can never use depth formats.
        if (ds || f->depth) return D3DERR_NOTAVAILABLE;
        if (rt && !IsBackBufferFormat(format)) return D3DERR_NOTAVAILABLE;
        // Automatic mipmaps work (on unlock), but the capability is not
        // claimed, so the check answers the documented "no".
        if (usage & D3DUSAGE_AUTOGENMIPMAP)
            return f->compressed ? D3DERR_NOTAVAILABLE : D3DOK_NOAUTOGEN;
        return D3D_OK;
    default:
        return D3DERR_NOTAVAILABLE;
    }
}

HRESULT Direct3D::CheckDeviceMultiSampleType(UINT adapter, D3DDEVTYPE type, D3DFORMAT format, BOOL,
                                             D3DMULTISAMPLE_TYPE ms, DWORD* quality) {
    if (adapter != 0) return Refuse("CheckDeviceMultiSampleType: adapter %u", adapter);
    if (type != D3DDEVTYPE_HAL || !FindFormat(format)) return D3DERR_NOTAVAILABLE;
    if (ms != D3DMULTISAMPLE_NONE) {
        if (quality) *quality = 0;
        return D3DERR_NOTAVAILABLE;
    }
    // Without multisampling, one quality level is reported.
    if (quality) *quality = 1;
    return D3D_OK;
}

HRESULT Direct3D::CheckDepthStencilMatch(UINT adapter, D3DDEVTYPE type, D3DFORMAT adapterFormat,
                                         D3DFORMAT rtFormat, D3DFORMAT dsFormat) {
    if (adapter != 0) return Refuse("CheckDepthStencilMatch: adapter %u", adapter);
    if (type != D3DDEVTYPE_HAL || !IsDisplayFormat(adapterFormat)) return D3DERR_NOTAVAILABLE;
    const FormatInfo* ds = FindFormat(dsFormat);
    // Any depth format in the table matches either back-buffer format.
    if (!IsBackBufferFormat(rtFormat) || !ds || !ds->depth) return D3DERR_NOTAVAILABLE;
    return D3D_OK;
}

void Direct3D::FillCaps(D3DCAPS9* c) const {
    // Zeroed first, so every capability not set below reads as absent or zero.
    std::memset(c, 0, sizeof(*c));
    const AdapterInfo& a = ProbeAdapter();
    // Only the Default profile claims hardware transform and lighting and the shader versions;
    // NoVertexShaders leaves those at zero.
    bool vs = profile == CapsProfile::Default;
    c->DeviceType = D3DDEVTYPE_HAL;
    c->AdapterOrdinal = 0;
    c->Caps2 = D3DCAPS2_DYNAMICTEXTURES | D3DCAPS2_CANMANAGERESOURCE;
    c->Caps3 = D3DCAPS3_COPY_TO_VIDMEM | D3DCAPS3_COPY_TO_SYSTEMMEM;
    c->PresentationIntervals = D3DPRESENT_INTERVAL_IMMEDIATE | D3DPRESENT_INTERVAL_ONE;
    c->DevCaps = D3DDEVCAPS_EXECUTESYSTEMMEMORY | D3DDEVCAPS_EXECUTEVIDEOMEMORY |
                 D3DDEVCAPS_TLVERTEXSYSTEMMEMORY | D3DDEVCAPS_TLVERTEXVIDEOMEMORY |
                 D3DDEVCAPS_TEXTURESYSTEMMEMORY | D3DDEVCAPS_TEXTUREVIDEOMEMORY |
                 D3DDEVCAPS_DRAWPRIMTLVERTEX | D3DDEVCAPS_CANRENDERAFTERFLIP |
                 D3DDEVCAPS_DRAWPRIMITIVES2 | D3DDEVCAPS_DRAWPRIMITIVES2EX |
                 D3DDEVCAPS_HWRASTERIZATION;
    if (vs) c->DevCaps |= D3DDEVCAPS_HWTRANSFORMANDLIGHT;
    c->PrimitiveMiscCaps =
        D3DPMISCCAPS_MASKZ | D3DPMISCCAPS_CULLNONE | D3DPMISCCAPS_CULLCW | D3DPMISCCAPS_CULLCCW |
        D3DPMISCCAPS_COLORWRITEENABLE | D3DPMISCCAPS_CLIPTLVERTS | D3DPMISCCAPS_TSSARGTEMP |
        D3DPMISCCAPS_BLENDOP | D3DPMISCCAPS_SEPARATEALPHABLEND | D3DPMISCCAPS_FOGVERTEXCLAMPED;
    c->RasterCaps = D3DPRASTERCAPS_DITHER | D3DPRASTERCAPS_ZTEST | D3DPRASTERCAPS_FOGVERTEX |
                    D3DPRASTERCAPS_FOGRANGE | D3DPRASTERCAPS_MIPMAPLODBIAS |
                    D3DPRASTERCAPS_COLORPERSPECTIVE;
    c->ZCmpCaps = c->AlphaCmpCaps = 0xFF;
    c->SrcBlendCaps = c->DestBlendCaps = 0x3FFF;
    c->ShadeCaps = D3DPSHADECAPS_COLORGOURAUDRGB | D3DPSHADECAPS_SPECULARGOURAUDRGB |
                   D3DPSHADECAPS_ALPHAGOURAUDBLEND | D3DPSHADECAPS_FOGGOURAUD;
    c->TextureCaps = D3DPTEXTURECAPS_PERSPECTIVE | D3DPTEXTURECAPS_ALPHA | D3DPTEXTURECAPS_MIPMAP;
    c->TextureFilterCaps = c->CubeTextureFilterCaps =
        D3DPTFILTERCAPS_MINFPOINT | D3DPTFILTERCAPS_MINFLINEAR | D3DPTFILTERCAPS_MIPFPOINT |
        D3DPTFILTERCAPS_MIPFLINEAR | D3DPTFILTERCAPS_MAGFPOINT | D3DPTFILTERCAPS_MAGFLINEAR;
    c->TextureAddressCaps = D3DPTADDRESSCAPS_WRAP | D3DPTADDRESSCAPS_MIRROR |
                            D3DPTADDRESSCAPS_CLAMP | D3DPTADDRESSCAPS_BORDER |
                            D3DPTADDRESSCAPS_INDEPENDENTUV;
    c->LineCaps = D3DLINECAPS_TEXTURE | D3DLINECAPS_ZTEST | D3DLINECAPS_BLEND |
                  D3DLINECAPS_ALPHACMP | D3DLINECAPS_FOG;
    // The GL limit is capped at 4096: a GL limit of 16384 reports 4096, and 2048 reports 2048.
    DWORD maxTex = (DWORD)std::min<GLint>(a.maxTextureSize, 4096);
    c->MaxTextureWidth = c->MaxTextureHeight = maxTex;
    c->MaxTextureRepeat = 8192;
    // The aspect-ratio limit equals the size limit, so any shape within the size limit is allowed.
    c->MaxTextureAspectRatio = maxTex;
    c->MaxAnisotropy = 1;
    c->MaxVertexW = 1e10f;
    c->GuardBandLeft = c->GuardBandTop = -8192.0f;
    c->GuardBandRight = c->GuardBandBottom = 8192.0f;
    c->StencilCaps = 0xFF;
    c->FVFCaps = 8; // eight texture coordinate sets, no point size
    c->TextureOpCaps =
        D3DTEXOPCAPS_DISABLE | D3DTEXOPCAPS_SELECTARG1 | D3DTEXOPCAPS_SELECTARG2 |
        D3DTEXOPCAPS_MODULATE | D3DTEXOPCAPS_MODULATE2X | D3DTEXOPCAPS_MODULATE4X |
        D3DTEXOPCAPS_ADD | D3DTEXOPCAPS_ADDSIGNED | D3DTEXOPCAPS_ADDSIGNED2X |
        D3DTEXOPCAPS_SUBTRACT | D3DTEXOPCAPS_ADDSMOOTH | D3DTEXOPCAPS_BLENDDIFFUSEALPHA |
        D3DTEXOPCAPS_BLENDTEXTUREALPHA | D3DTEXOPCAPS_BLENDFACTORALPHA |
        D3DTEXOPCAPS_BLENDTEXTUREALPHAPM | D3DTEXOPCAPS_BLENDCURRENTALPHA |
        D3DTEXOPCAPS_MODULATEALPHA_ADDCOLOR | D3DTEXOPCAPS_MODULATECOLOR_ADDALPHA |
        D3DTEXOPCAPS_MODULATEINVALPHA_ADDCOLOR | D3DTEXOPCAPS_MODULATEINVCOLOR_ADDALPHA |
        D3DTEXOPCAPS_DOTPRODUCT3 | D3DTEXOPCAPS_MULTIPLYADD | D3DTEXOPCAPS_LERP;
    c->MaxTextureBlendStages = 8;
    c->MaxSimultaneousTextures = 8;
    c->VertexProcessingCaps = D3DVTXPCAPS_MATERIALSOURCE7 | D3DVTXPCAPS_DIRECTIONALLIGHTS |
                              D3DVTXPCAPS_POSITIONALLIGHTS | D3DVTXPCAPS_LOCALVIEWER;
    c->MaxActiveLights = 8;
    c->MaxUserClipPlanes = 0;
    c->MaxVertexBlendMatrices = 0;
    c->MaxVertexBlendMatrixIndex = 0;
    c->MaxPointSize = 1.0f;
    c->MaxPrimitiveCount = 0xFFFFF;
    c->MaxVertexIndex = 0xFFFFFF;
    c->MaxStreams = 2;
    c->MaxStreamStride = 255;
    c->DevCaps2 = D3DDEVCAPS2_STREAMOFFSET;
    c->DeclTypes = D3DDTCAPS_UBYTE4 | D3DDTCAPS_UBYTE4N | D3DDTCAPS_SHORT2N | D3DDTCAPS_SHORT4N |
                   D3DDTCAPS_USHORT2N | D3DDTCAPS_USHORT4N | D3DDTCAPS_UDEC3 | D3DDTCAPS_DEC3N;
    // One render target; SetRenderTarget accepts only null on slots 1 to 3.
    c->NumSimultaneousRTs = 1;
    c->StretchRectFilterCaps = D3DPTFILTERCAPS_MINFPOINT | D3DPTFILTERCAPS_MINFLINEAR |
                               D3DPTFILTERCAPS_MAGFPOINT | D3DPTFILTERCAPS_MAGFLINEAR;
    c->MasterAdapterOrdinal = 0;
    c->AdapterOrdinalInGroup = 0;
    c->NumberOfAdaptersInGroup = 1;
    if (vs) {
        c->VertexShaderVersion = D3DVS_VERSION(2, 0);
        c->MaxVertexShaderConst = 256;
        c->PixelShaderVersion = D3DPS_VERSION(2, 0);
        c->PixelShader1xMaxValue = 8.0f;
        c->VS20Caps.DynamicFlowControlDepth = 0;
        c->VS20Caps.NumTemps = 12;
        c->VS20Caps.StaticFlowControlDepth = 1;
        c->PS20Caps.NumTemps = 12;
        c->PS20Caps.NumInstructionSlots = 96;
        c->MaxVShaderInstructionsExecuted = 65535;
    }
    // Narrowing only ever takes away.
    if (vs && narrowing.vertexShader11) {
        c->VertexShaderVersion = D3DVS_VERSION(1, 1);
        c->VS20Caps = {};
    }
    if (narrowing.noFog)
        c->RasterCaps &= ~DWORD(D3DPRASTERCAPS_FOGVERTEX | D3DPRASTERCAPS_FOGTABLE |
                                D3DPRASTERCAPS_FOGRANGE | D3DPRASTERCAPS_WFOG);
    if (narrowing.pow2) c->TextureCaps |= D3DPTEXTURECAPS_POW2;
    if (narrowing.squareOnly) c->TextureCaps |= D3DPTEXTURECAPS_SQUAREONLY;
    // Keeps only the declaration types whose bits are also set in the narrowing mask.
    c->DeclTypes &= narrowing.declTypes;
}

HRESULT Direct3D::GetDeviceCaps(UINT adapter, D3DDEVTYPE type, D3DCAPS9* caps) {
    if (adapter != 0 || !caps) return Refuse("GetDeviceCaps(%u)", adapter);
    if (type != D3DDEVTYPE_HAL) return D3DERR_NOTAVAILABLE;
    FillCaps(caps);
    return D3D_OK;
}

HRESULT Direct3D::CreateDevice(UINT adapter, D3DDEVTYPE type, HWND focus, DWORD flags,
                               D3DPRESENT_PARAMETERS* pp, IDirect3DDevice9** out) {
    if (out) *out = nullptr;
    // *out is cleared before anything else, so it is null on every failure.
    if (!out || !pp) return Refuse("CreateDevice: null argument");
    if (adapter != 0) return Refuse("CreateDevice: adapter %u", adapter);
    if (type != D3DDEVTYPE_HAL) return D3DERR_NOTAVAILABLE;
    // Exactly one mode must be set. For example, SOFTWARE | HARDWARE matches none of the three
    // single values and is refused.
    DWORD vp = flags & (D3DCREATE_SOFTWARE_VERTEXPROCESSING | D3DCREATE_HARDWARE_VERTEXPROCESSING |
                        D3DCREATE_MIXED_VERTEXPROCESSING);
    if (vp != D3DCREATE_SOFTWARE_VERTEXPROCESSING && vp != D3DCREATE_HARDWARE_VERTEXPROCESSING &&
        vp != D3DCREATE_MIXED_VERTEXPROCESSING)
        return Refuse("CreateDevice: behaviour flags 0x%x need exactly one vertex-processing mode",
                      flags);
    // The NoVertexShaders profile allows only software vertex processing.
    if (profile == CapsProfile::NoVertexShaders && vp != D3DCREATE_SOFTWARE_VERTEXPROCESSING)
        return Refuse("CreateDevice: hardware vertex processing is not offered by this profile");
    if ((flags & D3DCREATE_PUREDEVICE) && vp != D3DCREATE_HARDWARE_VERTEXPROCESSING)
        return Refuse("CreateDevice: a pure device needs hardware vertex processing");
    // The device window from the parameters wins over the focus window.
    HWND hwnd = pp->hDeviceWindow ? pp->hDeviceWindow : focus;
    SDL_Window* sdl = tvwin32::SdlWindowFromHwnd(hwnd);
    if (!sdl) return Refuse("CreateDevice: no window behind the handle");
    if (!(SDL_GetWindowFlags(sdl) & SDL_WINDOW_OPENGL))
        return Refuse("CreateDevice: the window was not created for OpenGL");
    auto* device = new Device(this, hwnd, sdl, flags);
    HRESULT hr = device->Init(pp);
    if (FAILED(hr)) {
        // Init failed, so the partly built device is released and nothing is returned.
        device->Release();
        return hr;
    }
    *out = device;
    return D3D_OK;
}

} // namespace tvd3d9

IDirect3D9* WINAPI Direct3DCreate9(UINT sdkVersion) {
    if (sdkVersion != 31 && sdkVersion != 32) {
        tvd3d9::DebugNote("Direct3DCreate9: SDK version %u is not supported", sdkVersion);
        return nullptr;
    }
    // Each Direct3D object holds one init of the video subsystem, which its destructor gives back.
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        tvd3d9::DebugNote("Direct3DCreate9: %s", SDL_GetError());
        return nullptr;
    }
    // A failed probe does not stop creation; the adapter keeps its fallback name.
    tvd3d9::ProbeAdapter();
    return new tvd3d9::Direct3D();
}
