// The Direct3D 9 device system: requests, adapters, modes, presentation
// parameters, device start and stop, and lost-device recovery.
#include "engine/d3d9/d3d9device.h"
#include "engine/d3d9/d3d9_internal.h"
#include "engine/d3d9/d3d9raster.h"

#include "engine/core/matrix.h"
#include "engine/core/raster.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <xmmintrin.h>
#endif

namespace {

constexpr UINT kSdkVersion = 31;
constexpr D3DFORMAT kDisplayFormats[] = {D3DFMT_R5G6B5, D3DFMT_X8R8G8B8, D3DFMT_A2R10G10B10};

struct DeviceLayer {
    HWND window = nullptr;
    IDirect3D9* d3d = nullptr;
    UINT adapter = 0;
    D3DDEVTYPE deviceType = D3DDEVTYPE_HAL;
    IDirect3DDevice9* device = nullptr;
    bool deviceCreated = false;
    IDirect3DSurface9* backBuffer = nullptr;
    IDirect3DSurface9* depthSurface = nullptr;
    D3DCAPS9 caps{};
    D3DPRESENT_PARAMETERS present{};
    TvD3D9Mode* modes = nullptr;
    // Raised by a successful non-maskable multisample query to the quality-level count, so it may
    // exceed the highest maskable sample count found.
    TvInt32 modeCount = 0;
    TvD3D9Mode selected{};
    TvUInt32 selectedDepth = 0;
    TvInt32 selectedIndex = 0;
    D3DDISPLAYMODE desktop{};
    TvUInt32 depthBits = 0;
    bool stencil = false;
    TvUInt32 maxSamples = 1;
    TvUInt32 maxQualityLevels = 1;
    TvUInt32 requestedSamples = 1;
    TvUInt32 requestedQuality = 1;
    // Settings that keep their defaults in this program.
    bool multithreaded = false;
    bool softwareVertexProcessing = false;
    bool dialogBoxMode = false;
    TvUInt32 refreshRateCap = 0; // 0: none
    TvD3D9CpuFeatures cpu{};
    bool inScene = false;
    TvD3D9ResetCallback beforeReset = nullptr;
    TvD3D9ResetCallback afterReset = nullptr;
    const TvMemoryFuncs* memory = nullptr;
};

// Single state record shared by every request, start, stop and reset in this file; the accessors
// at the end hand out pointers into it.
DeviceLayer g;
// Indexed directly by the Direct3D format value, so only formats below 128 have an entry; unlisted
// formats read as all-zero records.
TvD3D9FormatInfo g_formats[128];
TvStandardFn g_standards[tvDEV_NUMSTANDARDS];
TvD3D9ModuleHooks g_modules[tvD3D9MODULE_COUNT];
tvd3d9device::Direct3DFactory g_factory = nullptr;

// The reserved entries are never called; they do nothing rather than hold null.
void ReservedEntry() {}

// Handed to the core by value on the get-device request; the reserved slots hold a no-op function
// so the core never meets a null entry.
TvDevice g_device = {
    .gamma = 1.0f,
    .request = TvD3D9DeviceRequest,
    .depthNear = 0.0f,
    .depthFar = 1.0f,
    .setRenderState = TvD3D9SetRenderState,
    .getRenderState = TvD3D9GetRenderState,
    .imRenderLine = TvD3D9ImRenderLine,
    .imRenderTriangle = TvD3D9ImRenderTriangle,
    .imRenderPrimitive = TvD3D9ImRenderPrimitive,
    .imRenderIndexedPrimitive = TvD3D9ImRenderIndexedPrimitive,
    .reserved = {ReservedEntry, ReservedEntry, ReservedEntry, ReservedEntry},
};

// ---- Memory for the mode list ------------------------------------------------------
void* Allocate(size_t size) {
    // Mode-list blocks use the memory functions passed on the get-device request when they supply
    // the matching entry, and the C library otherwise; Release follows the same choice for free.
    TvUInt32 hint = tvHINTENGINE | tvHINTGROWABLE;
    return g.memory && g.memory->allocate ? g.memory->allocate(size, hint) : malloc(size);
}
void* Reallocate(void* block, size_t size) {
    TvUInt32 hint = tvHINTENGINE | tvHINTGROWABLE;
    return g.memory && g.memory->reallocate ? g.memory->reallocate(block, size, hint)
                                            : realloc(block, size);
}
void Release(void* block) {
    if (!block) return;
    if (g.memory && g.memory->free)
        g.memory->free(block);
    else
        free(block);
}

// The list is freed by both stop and close; clearing it here makes the
// second free harmless.
void FreeModes() {
    // Release ignores null, so calling this with no list is harmless and it can run from
    // enumeration, stop and close alike.
    Release(g.modes);
    g.modes = nullptr;
    g.modeCount = 0;
}

// ---- Formats ------------------------------------------------------------------------
void FillFormatTable() {
    // Zeroing first leaves every format missing from the rows below with alpha 0, depth 0 and
    // raster format 0.
    std::memset(g_formats, 0, sizeof g_formats);
    struct Row {
        TvUInt32 format;
        TvUInt8 alpha, depth;
        TvUInt16 raster;
    };
    static const Row kRows[] = {
        {D3DFMT_R8G8B8, 0, 24, 0},
        {D3DFMT_A8R8G8B8, 1, 32, tvRASTERFORMAT8888},
        {D3DFMT_X8R8G8B8, 0, 32, tvRASTERFORMAT888},
        {D3DFMT_R5G6B5, 0, 16, tvRASTERFORMAT565},
        {D3DFMT_X1R5G5B5, 0, 16, tvRASTERFORMAT555},
        {D3DFMT_A1R5G5B5, 1, 16, tvRASTERFORMAT1555},
        {D3DFMT_A4R4G4B4, 1, 16, tvRASTERFORMAT4444},
        {D3DFMT_R3G3B2, 0, 8, 0},
        {D3DFMT_A8, 1, 8, 0},
        {D3DFMT_A8R3G3B2, 1, 16, 0},
        {D3DFMT_X4R4G4B4, 0, 16, 0},
        {D3DFMT_A2B10G10R10, 1, 32, 0},
        {D3DFMT_A8B8G8R8, 1, 32, 0},
        {D3DFMT_X8B8G8R8, 0, 32, 0},
        {D3DFMT_G16R16, 0, 32, 0},
        {D3DFMT_A2R10G10B10, 1, 32, 0},
        {D3DFMT_A16B16G16R16, 1, 64, 0},
        {D3DFMT_A8P8, 1, 16, 0},
        {D3DFMT_P8, 0, 8, tvRASTERFORMATPAL8},
        {D3DFMT_L8, 0, 8, tvRASTERFORMATL8},
        {D3DFMT_A8L8, 1, 16, 0},
        {D3DFMT_A4L4, 1, 8, 0},
        {D3DFMT_V8U8, 0, 16, 0},
        {D3DFMT_L6V5U5, 0, 16, 0},
        {D3DFMT_X8L8V8U8, 0, 32, 0},
        {D3DFMT_Q8W8V8U8, 0, 32, 0},
        {D3DFMT_V16U16, 0, 32, 0},
        {D3DFMT_A2W10V10U10, 1, 32, 0},
        {D3DFMT_D16_LOCKABLE, 0, 16, tvRASTERFORMATZ16},
        {D3DFMT_D32, 0, 32, tvRASTERFORMATZ32},
        {D3DFMT_D15S1, 0, 16, tvRASTERFORMATZ16},
        {D3DFMT_D24S8, 0, 32, tvRASTERFORMATZ32},
        {D3DFMT_D24X8, 0, 32, tvRASTERFORMATZ32},
        {D3DFMT_D24X4S4, 0, 32, tvRASTERFORMATZ32},
        {D3DFMT_D16, 0, 16, tvRASTERFORMATZ16},
        {D3DFMT_L16, 0, 16, 0},
        {D3DFMT_D32F_LOCKABLE, 0, 32, tvRASTERFORMATZ32},
        {D3DFMT_D24FS8, 0, 32, tvRASTERFORMATZ32},
        {D3DFMT_Q16W16V16U16, 0, 64, 0},
        {D3DFMT_R16F, 0, 16, 0},
        {D3DFMT_G16R16F, 0, 32, 0},
        {D3DFMT_A16B16G16R16F, 1, 64, 0},
        {D3DFMT_R32F, 0, 32, 0},
        {D3DFMT_G32R32F, 0, 64, 0},
        {D3DFMT_A32B32G32R32F, 1, 128, 0},
        {D3DFMT_CxV8U8, 0, 16, 0},
    };
    // Each row is stored at the index equal to its Direct3D format value, the same index
    // TvD3D9GetFormatInfo reads.
    for (const Row& r : kRows)
        g_formats[r.format] = {r.alpha, r.depth, r.raster};
}

// The video-mode queries use their own, narrower mapping.
TvUInt32 ModeDepth(TvUInt32 format) {
    // Only the three display formats enumerated for modes and the two 16-bit variants get a depth;
    // A2R10G10B10 counts as 32 bits and anything else as 0.
    switch (format) {
    case D3DFMT_A8R8G8B8:
    case D3DFMT_X8R8G8B8:
    case D3DFMT_A2R10G10B10:
        return 32;
    case D3DFMT_R5G6B5:
    case D3DFMT_X1R5G5B5:
    case D3DFMT_A1R5G5B5:
        return 16;
    default:
        return 0;
    }
}
// A2R10G10B10 has no raster format of its own and is reported as 8888; a format with no case gives
// 0.
TvInt32 ModeRasterFormat(TvUInt32 format) {
    switch (format) {
    case D3DFMT_A8R8G8B8:
    case D3DFMT_A2R10G10B10:
        return tvRASTERFORMAT8888;
    case D3DFMT_X8R8G8B8:
        return tvRASTERFORMAT888;
    case D3DFMT_R5G6B5:
        return tvRASTERFORMAT565;
    case D3DFMT_X1R5G5B5:
        return tvRASTERFORMAT555;
    case D3DFMT_A1R5G5B5:
        return tvRASTERFORMAT1555;
    default:
        return 0;
    }
}

// ---- Processor ---------------------------------------------------------------------
void ReadProcessorFeatures() {
    // Clearing first leaves every feature false on processors where the cpuid queries are not
    // compiled in or fail.
    g.cpu = {};
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        // Standard leaf 1 reports MMX, SSE and SSE2 in bits 23, 25 and 26 of EDX.
        g.cpu.mmx = (d >> 23) & 1;
        g.cpu.sse = (d >> 25) & 1;
        g.cpu.sse2 = (d >> 26) & 1;
    }
    // The extended leaf reports 3DNow in bit 31 of EDX; on processors without that leaf the flag
    // stays false.
    if (__get_cpuid(0x80000001u, &a, &b, &c, &d)) g.cpu.amd3dnow = (d >> 31) & 1;
#endif
}

// ---- Modes --------------------------------------------------------------------------
void ComputeMultisampleLimits() {
    // The requested values are also reset to 1, so selecting a mode or adapter drops any earlier
    // multisample request.
    g.maxSamples = g.maxQualityLevels = g.requestedSamples = g.requestedQuality = 1;
    if (!g.d3d) return;
    // Bit 0 of the mode flags marks a full-screen mode; the desktop entry has flags 0 and is
    // checked as windowed.
    BOOL windowed = (g.selected.flags & 1) ? FALSE : TRUE;
    // Every sample count from 2 to 16 is tried and the highest the selected format accepts is
    // kept; with none accepted the maximum stays 1.
    for (int samples = 2; samples <= 16; ++samples)
        if (SUCCEEDED(g.d3d->CheckDeviceMultiSampleType(g.adapter, g.deviceType,
                                                        D3DFORMAT(g.selected.format), windowed,
                                                        D3DMULTISAMPLE_TYPE(samples), nullptr)))
            g.maxSamples = TvUInt32(samples);
    DWORD levels = 0;
    if (SUCCEEDED(g.d3d->CheckDeviceMultiSampleType(g.adapter, g.deviceType,
                                                    D3DFORMAT(g.selected.format), windowed,
                                                    D3DMULTISAMPLE_NONMASKABLE, &levels))) {
        // The query answers the number of quality levels, kept plus one; for example 4 levels give
        // 5, and a maximum of 4 samples would then be raised to 5.
        g.maxQualityLevels = levels + 1;
        if (levels + 1 > g.maxSamples) g.maxSamples = levels + 1;
    }
}

bool EnumerateModes() {
    // Any earlier list is dropped first, so a failed enumeration leaves no list and the next mode
    // request enumerates again.
    FreeModes();
    if (!g.d3d) return false;
    // Sized from the adapter being listed now, which may differ from the
    // one selected at open.
    TvUInt32 total = 0;
    for (D3DFORMAT format : kDisplayFormats)
        total += g.d3d->GetAdapterModeCount(g.adapter, format);
    // One slot beyond the counted modes holds the desktop mode, which is placed first.
    TvD3D9Mode* list = static_cast<TvD3D9Mode*>(Allocate(sizeof(TvD3D9Mode) * (total + 1)));
    if (!list) {
        TvErrorRaise(0, tvERROUTOFMEMORY);
        return false;
    }
    TvUInt32 count = 0;
    TvUInt32 desktopFormat = TvUInt32(g.desktop.Format);
    // The desktop mode joins the list, as a windowed mode with flags 0, only when its format is
    // one of A8R8G8B8 to A1R5G5B5 or A2R10G10B10.
    if ((desktopFormat >= TvUInt32(D3DFMT_A8R8G8B8) &&
         desktopFormat <= TvUInt32(D3DFMT_A1R5G5B5)) ||
        desktopFormat == TvUInt32(D3DFMT_A2R10G10B10))
        list[count++] = {g.desktop.Width, g.desktop.Height, g.desktop.RefreshRate, desktopFormat,
                         0};
    for (D3DFORMAT format : kDisplayFormats) {
        UINT n = g.d3d->GetAdapterModeCount(g.adapter, format);
        for (UINT i = 0; i < n; ++i) {
            D3DDISPLAYMODE dm{};
            if (FAILED(g.d3d->EnumAdapterModes(g.adapter, format, i, &dm))) continue;
            // Enumerated modes carry flags 1, marking them as full-screen.
            TvD3D9Mode mode{dm.Width, dm.Height, dm.RefreshRate, TvUInt32(dm.Format), 1};
            // Entries from index 1 on with the same width, height and format are merged, keeping
            // the highest refresh rate; for example 1024x768 X8R8G8B8 at 60 and at 85 Hz become
            // one entry at 85 Hz.
            if (count >= 2) {
                TvUInt32 j = 1;
                while (j < count &&
                       !(list[j].width == mode.width && list[j].height == mode.height &&
                         list[j].format == mode.format))
                    ++j;
                if (j < count) {
                    if (mode.refreshRate > list[j].refreshRate)
                        list[j].refreshRate = mode.refreshRate;
                    continue;
                }
            }
            // The list has total plus one slots, so this stops writes beyond the last one when
            // enumeration yields more modes than the counts promised.
            if (count > total) break; // the adapter reported more modes than it counted
            list[count++] = mode;
        }
    }
    if (count > 0) {
        // The block is shrunk to the modes kept; if the shrink fails the larger block is kept, and
        // with no modes the unshrunk block is stored.
        if (void* shrunk = Reallocate(list, sizeof(TvD3D9Mode) * count))
            list = static_cast<TvD3D9Mode*>(shrunk);
    }
    g.modes = list;
    g.modeCount = TvInt32(count);
    return true;
}

// The mode list is built on the first request that needs it and reused until stop, close, or an
// adapter change drops or rebuilds it.
bool EnsureModes() {
    return g.modes || EnumerateModes();
}

// The current display mode becomes the selected mode as a windowed mode at index 0, so the desktop
// entry of the mode list is selected after open or an adapter change.
bool ReadDesktop() {
    D3DDISPLAYMODE dm{};
    if (FAILED(g.d3d->GetAdapterDisplayMode(g.adapter, &dm))) return false;
    g.desktop = dm;
    g.selected = {dm.Width, dm.Height, dm.RefreshRate, TvUInt32(dm.Format), 0};
    g.selectedDepth = ModeDepth(TvUInt32(dm.Format));
    g.selectedIndex = 0;
    return true;
}

// ---- Requests -----------------------------------------------------------------------
TvBool Open(void* inOut) {
    // The open request passes a pointer to the window handle the device draws into.
    if (!inOut) return 0;
    g.window = *static_cast<HWND*>(inOut);
    // A factory set through SetDirect3DFactory replaces the system creation call.
    g.d3d = g_factory ? g_factory(kSdkVersion) : Direct3DCreate9(kSdkVersion);
    if (!g.d3d) return 0;
    g.deviceType = D3DDEVTYPE_HAL;
    UINT adapters = g.d3d->GetAdapterCount();
    bool found = false;
    // The first adapter whose capabilities query succeeds for the hardware device type is used,
    // and its capabilities stay in the shared record.
    for (UINT a = 0; a < adapters && !found; ++a)
        if (SUCCEEDED(g.d3d->GetDeviceCaps(a, g.deviceType, &g.caps))) {
            g.adapter = a;
            found = true;
        }
    // Without a usable adapter or display mode the Direct3D object is released, leaving the system
    // unopened.
    if (!found || !ReadDesktop()) {
        g.d3d->Release();
        g.d3d = nullptr;
        return 0;
    }
    ComputeMultisampleLimits();
    ReadProcessorFeatures();
    return 1;
}

TvBool Close() {
    // Close also releases a device that is still started, without running the modules' stop hooks.
    FreeModes();
    if (g.device) {
        g.device->Release();
        g.device = nullptr;
        g.deviceCreated = false;
    }
    if (g.d3d) g.d3d->Release();
    g.d3d = nullptr;
    g.window = nullptr;
    return 1;
}

// For 32-bit back buffers the 32-bit depth formats are tried in order D24S8, D24X4S4, D32, D24X8,
// each needing both a supported format and a match with the back buffer; after that D15S1 is
// tried, and D16 is answered without any check.
D3DFORMAT ChooseDepthFormat(D3DFORMAT adapterFormat, D3DFORMAT backBufferFormat) {
    static const D3DFORMAT k32[] = {D3DFMT_D24S8, D3DFMT_D24X4S4, D3DFMT_D32, D3DFMT_D24X8};
    auto passes = [&](D3DFORMAT f) {
        return SUCCEEDED(g.d3d->CheckDeviceFormat(g.adapter, g.deviceType, adapterFormat,
                                                  D3DUSAGE_DEPTHSTENCIL, D3DRTYPE_SURFACE, f)) &&
               SUCCEEDED(g.d3d->CheckDepthStencilMatch(g.adapter, g.deviceType, adapterFormat,
                                                       backBufferFormat, f));
    };
    if (TvD3D9GetFormatInfo(TvUInt32(backBufferFormat)).depth == 32)
        for (D3DFORMAT f : k32)
            if (passes(f)) return f;
    if (passes(D3DFMT_D15S1)) return D3DFMT_D15S1;
    return D3DFMT_D16;
}

void FillPresentParameters(const D3DDISPLAYMODE& display) {
    D3DPRESENT_PARAMETERS& pp = g.present;
    // Full-screen modes use their own size, refresh rate (limited by the cap when one is set) and
    // flip swapping; windowed modes use copy swapping and take their size from the window.
    bool fullScreen = (g.selected.flags & 1) != 0;
    if (fullScreen) {
        pp.Windowed = FALSE;
        pp.BackBufferCount = 1;
        pp.FullScreen_RefreshRateInHz = g.selected.refreshRate;
        if (g.refreshRateCap && pp.FullScreen_RefreshRateInHz > g.refreshRateCap)
            pp.FullScreen_RefreshRateInHz = g.refreshRateCap;
        pp.PresentationInterval = D3DPRESENT_INTERVAL_IMMEDIATE;
        pp.BackBufferWidth = g.selected.width;
        pp.BackBufferHeight = g.selected.height;
        pp.SwapEffect = D3DSWAPEFFECT_FLIP;
    } else {
        pp.Windowed = TRUE;
        pp.BackBufferCount = 1;
        pp.FullScreen_RefreshRateInHz = 0;
        pp.PresentationInterval = D3DPRESENT_INTERVAL_IMMEDIATE;
        pp.SwapEffect = D3DSWAPEFFECT_COPY;
        // 0 takes the window's client size; an empty dimension would fail.
        RECT client{};
        GetClientRect(g.window, &client);
        pp.BackBufferWidth = client.right - client.left > 0 ? 0 : 1;
        pp.BackBufferHeight = client.bottom - client.top > 0 ? 0 : 1;
    }
    // Dialog-box mode needs a lockable back buffer with discard swapping, overriding the swap
    // effect chosen above.
    if (g.dialogBoxMode) {
        pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
        pp.Flags |= D3DPRESENTFLAG_LOCKABLE_BACKBUFFER;
    }
    // Depth formats are checked against the mode's format in full screen and against the current
    // display format in a window.
    D3DFORMAT adapterFormat = fullScreen ? D3DFORMAT(g.selected.format) : display.Format;
    pp.BackBufferFormat = D3DFORMAT(g.selected.format);
    // An X8R8G8B8 back buffer is promoted to A8R8G8B8 when the device accepts that pairing, giving
    // the back buffer an alpha channel; dialog-box mode keeps the requested format.
    if (!g.dialogBoxMode && pp.BackBufferFormat == D3DFMT_X8R8G8B8 &&
        SUCCEEDED(g.d3d->CheckDeviceType(g.adapter, g.deviceType, D3DFMT_X8R8G8B8, D3DFMT_A8R8G8B8,
                                         pp.Windowed)))
        pp.BackBufferFormat = D3DFMT_A8R8G8B8;
    pp.EnableAutoDepthStencil = TRUE;
    pp.AutoDepthStencilFormat = ChooseDepthFormat(adapterFormat, pp.BackBufferFormat);
    // Depth bits come from the format table, so for example D24S8 reports 32 and D15S1 reports 16.
    g.depthBits = TvD3D9GetFormatInfo(TvUInt32(pp.AutoDepthStencilFormat)).depth;
    // Only the three formats with stencil bits among the candidates set the stencil flag; D32,
    // D24X8 and D16 leave it false.
    g.stencil = pp.AutoDepthStencilFormat == D3DFMT_D24S8 ||
                pp.AutoDepthStencilFormat == D3DFMT_D24X4S4 ||
                pp.AutoDepthStencilFormat == D3DFMT_D15S1;
    // A maskable type equal to the requested sample count is tried first with its highest quality;
    // otherwise non-maskable multisampling is used with quality min(samples - 2, levels - 1), not
    // below 0; for example 4 samples and 3 levels give quality 2.
    if (!g.dialogBoxMode && (g.requestedSamples > 1 || g.requestedQuality > 1)) {
        DWORD levels = 0;
        if (SUCCEEDED(g.d3d->CheckDeviceMultiSampleType(
                g.adapter, g.deviceType, pp.BackBufferFormat, pp.Windowed,
                D3DMULTISAMPLE_TYPE(g.requestedSamples), &levels))) {
            pp.MultiSampleType = D3DMULTISAMPLE_TYPE(g.requestedSamples);
            pp.MultiSampleQuality = levels ? levels - 1 : 0;
            pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
        } else if (SUCCEEDED(g.d3d->CheckDeviceMultiSampleType(
                       g.adapter, g.deviceType, pp.BackBufferFormat, pp.Windowed,
                       D3DMULTISAMPLE_NONMASKABLE, &levels))) {
            pp.MultiSampleType = D3DMULTISAMPLE_NONMASKABLE;
            TvInt32 quality =
                std::min<TvInt32>(TvInt32(g.requestedSamples) - 2, TvInt32(levels) - 1);
            pp.MultiSampleQuality = DWORD(std::max<TvInt32>(quality, 0));
            // Multisampled back buffers are only allowed with discard.
            pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
        }
    }
}

void ReadSurfaces() {
    // Cleared first so a failed query leaves null rather than the surface of a released or reset
    // device.
    g.backBuffer = nullptr;
    g.depthSurface = nullptr;
    // Held without a reference: the device keeps them alive.
    if (SUCCEEDED(g.device->GetRenderTarget(0, &g.backBuffer)) && g.backBuffer)
        g.backBuffer->Release();
    if (SUCCEEDED(g.device->GetDepthStencilSurface(&g.depthSurface)) && g.depthSurface)
        g.depthSurface->Release();
}

// Drops every texture, index, stream and shader binding so the device holds no references to
// resources the modules release on stop or before a reset.
void UnbindEverything() {
    for (DWORD stage = 0; stage < 8; ++stage)
        g.device->SetTexture(stage, nullptr);
    g.device->SetIndices(nullptr);
    // Streams 0-3, as far as the device has them.
    UINT streams = std::min<UINT>(4, g.caps.MaxStreams ? g.caps.MaxStreams : 1);
    for (UINT stream = 0; stream < streams; ++stream)
        g.device->SetStreamSource(stream, nullptr, 0, 0);
    g.device->SetPixelShader(nullptr);
    g.device->SetVertexDeclaration(nullptr);
    g.device->SetVertexShader(nullptr);
}

void StopModule(TvD3D9ModuleSlot slot) {
    if (g_modules[slot].stop) g_modules[slot].stop();
}

TvBool Start() {
    // Refused before open and while a device already exists.
    if (!g.d3d || g.device) return 0;
    D3DDISPLAYMODE display{};
    if (FAILED(g.d3d->GetAdapterDisplayMode(g.adapter, &display))) return 0;
    // The parameters are rebuilt from zero on each start, so flags or multisample settings of an
    // earlier start do not carry over.
    std::memset(&g.present, 0, sizeof g.present);
    FillPresentParameters(display);
    g.present.hDeviceWindow = g.window;

    // Capabilities are read again here because the adjustments below change them and the rest of
    // the device layer reads them through TvD3D9GetCaps.
    if (FAILED(g.d3d->GetDeviceCaps(g.adapter, g.deviceType, &g.caps))) return 0;
    D3DADAPTER_IDENTIFIER9 id{};
    if (SUCCEEDED(g.d3d->GetAdapterIdentifier(g.adapter, 0, &id)) && id.VendorId == 0x1002 &&
        id.DeviceId == 0x5157)
        g.caps.DevCaps2 &= ~DWORD(1); // stream offsets are not to be used on this adapter

    DWORD behaviour = 0;
    if (g.multithreaded) behaviour |= D3DCREATE_MULTITHREADED;
    // Forced software vertex processing also clears the hardware transform capability and the
    // declaration types, so later capability checks see a device without them.
    if (g.softwareVertexProcessing) {
        behaviour |= D3DCREATE_SOFTWARE_VERTEXPROCESSING;
        g.caps.DevCaps &= ~DWORD(D3DDEVCAPS_HWTRANSFORMANDLIGHT);
        g.caps.DeclTypes = 0;
    } else if (g.caps.DevCaps & D3DDEVCAPS_HWTRANSFORMANDLIGHT) {
        behaviour |= D3DCREATE_HARDWARE_VERTEXPROCESSING;
        if (g.caps.DevCaps & D3DDEVCAPS_PUREDEVICE) behaviour |= D3DCREATE_PUREDEVICE;
    } else {
        behaviour |= D3DCREATE_SOFTWARE_VERTEXPROCESSING;
    }

    if (FAILED(g.d3d->CreateDevice(g.adapter, g.deviceType, g.window, behaviour, &g.present,
                                   &g.device)) ||
        !g.device) {
        g.device = nullptr;
        g.deviceCreated = false;
        return 0;
    }
    if (g.dialogBoxMode) g.device->SetDialogBoxMode(TRUE);
    // The selected mode's size is replaced by the window's client size, so windowed rendering uses
    // the real drawing area.
    if (g.window) {
        RECT client{};
        if (GetClientRect(g.window, &client)) {
            g.selected.width = TvUInt32(client.right - client.left);
            g.selected.height = TvUInt32(client.bottom - client.top);
        }
    }
    ReadSurfaces();
    g.inScene = false;
    // The device layer's caches and pools, in their start order.
    for (int slot = 0; slot < tvD3D9MODULE_COUNT; ++slot)
        if (g_modules[slot].start && !g_modules[slot].start()) {
            for (int back = slot - 1; back >= 0; --back)
                StopModule(TvD3D9ModuleSlot(back));
            g.device->Release();
            g.device = nullptr;
            return 0;
        }
    g.deviceCreated = true;
    return 1;
}

TvBool Stop() {
    // The mode list is dropped on every stop, even when no device exists, so the next mode request
    // enumerates again.
    FreeModes();
    // No x87 control word was changed on this processor (see AfterStart).
    if (!g.device) return 0;
    // The transform and light caches stop before the bindings are cleared; the declaration cache,
    // video-memory rasters and buffer pool stop after it, once the device no longer references
    // their objects.
    StopModule(tvD3D9MODULE_TRANSFORMCACHE);
    StopModule(tvD3D9MODULE_LIGHTCACHE);
    UnbindEverything();
    StopModule(tvD3D9MODULE_VERTEXDECLCACHE);
    StopModule(tvD3D9MODULE_VIDEOMEMRASTERS);
    StopModule(tvD3D9MODULE_BUFFERPOOL);
    StopModule(tvD3D9MODULE_IMMEDIATE);
    StopModule(tvD3D9MODULE_RENDERSTATES);
    StopModule(tvD3D9MODULE_STATECACHE);
    g.device->Release();
    g.device = nullptr;
    g.deviceCreated = false;
    g.backBuffer = g.depthSurface = nullptr;
    g.inScene = false;
    return 1;
}

// Runs on the after-start request; bit 15 of the SSE control register is the flush-to-zero flag,
// set only when the processor reported SSE.
TvBool AfterStart() {
    // On x86-64 floats are computed with SSE, so there is no x87 precision
    // to lower; flush-to-zero is kept, as it changes denormal results.
#if defined(__x86_64__) || defined(__i386__)
    if (g.cpu.sse) _mm_setcsr(_mm_getcsr() | 0x8000u);
#endif
    // The processor-specific sets all compute the portable results, which
    // this compiler already emits as SSE code: the defaults serve for each.
    TvMatrixSetMultiplyFn(nullptr);
    TvVec3SetTransformFns(nullptr, nullptr, nullptr, nullptr);
    return 1;
}

} // namespace

// ---- Public -----------------------------------------------------------------------------

TvBool TvD3D9DeviceRequest(TvInt32 request, void* out, void* inOut, TvInt32 number) {
    // Answers 1 on success and 0 for failure or an unknown request; out, inOut and number mean
    // something different for each request.
    switch (request) {
    case tvDEVREQ_OPEN:
        return Open(inOut);
    case tvDEVREQ_CLOSE:
        return Close();
    case tvDEVREQ_START:
        return Start();
    case tvDEVREQ_STOP:
        return Stop();
    case tvDEVREQ_GETDEVICE:
        if (!out) return 0;
        *static_cast<TvDevice*>(out) = g_device;
        // The memory functions passed here are used for mode-list blocks from then on; a null
        // pointer returns them to the C library.
        g.memory = static_cast<const TvMemoryFuncs*>(inOut);
        return 1;
    case tvDEVREQ_NUMMODES:
        if (!out || !EnsureModes()) return 0;
        *static_cast<TvInt32*>(out) = g.modeCount;
        return 1;
    case tvDEVREQ_MODEINFO: {
        // Indices outside the mode list fail; the stored Direct3D format is reported as a depth
        // and a raster format through the narrower mode mappings.
        if (!out || !EnsureModes() || number < 0 || number >= g.modeCount) return 0;
        const TvD3D9Mode& m = g.modes[number];
        auto* mode = static_cast<TvVideoMode*>(out);
        mode->width = TvInt32(m.width);
        mode->height = TvInt32(m.height);
        mode->depth = TvInt32(ModeDepth(m.format));
        mode->flags = m.flags;
        mode->refreshRate = TvInt32(m.refreshRate);
        mode->format = ModeRasterFormat(m.format);
        return 1;
    }
    case tvDEVREQ_SETMODE:
        // A mode can only be chosen while no device exists, since the presentation parameters are
        // built from it at start.
        if (g.device || !EnsureModes() || number < 0 || number >= g.modeCount) return 0;
        g.selected = g.modes[number];
        g.selectedDepth = ModeDepth(g.selected.format);
        g.selectedIndex = number;
        ComputeMultisampleLimits();
        return 1;
    case tvDEVREQ_FOCUS:
        if (!g.device) return 0;
        // Only a full-screen mode hides or restores the window on focus changes; windowed modes
        // just succeed.
        if (g.selected.flags & 1) ShowWindow(g.window, number ? SW_RESTORE : SW_HIDE);
        return 1;
    case tvDEVREQ_CURRENTMODE:
        if (!out) return 0;
        *static_cast<TvInt32*>(out) = g.selectedIndex;
        return 1;
    case tvDEVREQ_STANDARDS: {
        if (!out) return 0;
        auto* table = static_cast<TvStandardFn*>(out);
        // At most `number` entries are written, and slots with no function installed receive the
        // core's empty standard function.
        for (TvInt32 i = 0; i < number && i < tvDEV_NUMSTANDARDS; ++i)
            table[i] = g_standards[i] ? g_standards[i] : TvStandardFnNone;
        return 1;
    }
    case tvDEVREQ_TEXMEMORY:
        if (!out || !g.device) return 0;
        *static_cast<TvInt32*>(out) =
            TvInt32(std::min<UINT>(g.device->GetAvailableTextureMem(), 0x7fffffffu));
        return 1;
    case tvDEVREQ_NUMSUBSYSTEMS:
        if (!out || !g.d3d) return 0;
        *static_cast<TvInt32*>(out) = TvInt32(g.d3d->GetAdapterCount());
        return 1;
    case tvDEVREQ_SUBSYSTEMINFO: {
        if (!out || !g.d3d || number < 0 || UINT(number) >= g.d3d->GetAdapterCount()) return 0;
        D3DADAPTER_IDENTIFIER9 id{};
        if (FAILED(g.d3d->GetAdapterIdentifier(UINT(number), 0, &id))) return 0;
        // The description is far longer than the record; it is cut to fit.
        auto* info = static_cast<TvSubSystemInfo*>(out);
        // The copy stops at the first terminator or the end of the description field, and then at
        // one less than the name field so a terminator always fits.
        size_t n = strnlen(id.Description, sizeof id.Description);
        n = std::min(n, sizeof info->name - 1);
        std::memcpy(info->name, id.Description, n);
        info->name[n] = '\0';
        return 1;
    }
    case tvDEVREQ_CURRENTSUBSYSTEM:
        if (!out) return 0;
        *static_cast<TvInt32*>(out) = TvInt32(g.adapter);
        return 1;
    case tvDEVREQ_SETSUBSYSTEM: {
        // The adapter can only change while no device exists; the index must be within the adapter
        // count.
        if (!g.d3d || g.device || number < 0 || UINT(number) >= g.d3d->GetAdapterCount()) return 0;
        UINT previous = g.adapter;
        g.adapter = UINT(number);
        // If the new adapter's display mode cannot be read, the previous adapter is selected again
        // and its desktop mode reread.
        if (!ReadDesktop()) {
            g.adapter = previous;
            ReadDesktop();
            return 0;
        }
        EnumerateModes();
        ComputeMultisampleLimits();
        return 1;
    }
    case tvDEVREQ_AFTERSTART:
        return AfterStart();
    case tvDEVREQ_MAXTEXTURESIZE:
        if (!out) return 0;
        *static_cast<TvInt32*>(out) =
            TvInt32(std::max(g.caps.MaxTextureWidth, g.caps.MaxTextureHeight));
        return 1;
    case tvDEVREQ_DRIVERID:
        if (!out) return 0;
        *static_cast<TvUInt16*>(out) = 2;
        return 1;
    default:
        return 0; // 9, 18, 20, 21: the core's defaults apply
    }
}

namespace {
// Stays -1 until the raster extension is registered during engine initialisation.
TvInt32 g_rasterExtOffset = -1;

// Each raster's extension starts with no swap chain, so the destructor's release only touches
// chains the raster module set.
void* RasterExtConstruct(void* raster, TvInt32 offset, TvInt32) {
    TvPluginData<TvD3D9RasterExt>(raster, offset)->swapChain = nullptr;
    return raster;
}
void* RasterExtDestruct(void* raster, TvInt32 offset, TvInt32) {
    TvD3D9RasterExt* ext = TvPluginData<TvD3D9RasterExt>(raster, offset);
    if (ext->swapChain) ext->swapChain->Release();
    ext->swapChain = nullptr;
    return raster;
}

// Registration must succeed before the format table, module hooks and raster functions are
// installed; a negative offset fails engine initialisation.
TvBool EngineInitHook() {
    g_rasterExtOffset = TvRasterRegisterPlugin(TvInt32(sizeof(TvD3D9RasterExt)), tvID_D3D9RASTEREXT,
                                               RasterExtConstruct, RasterExtDestruct, nullptr);
    if (g_rasterExtOffset < 0) return 0;
    FillFormatTable();
    tvd3d9engine::InstallModules();
    TvD3D9RasterInstall();
    return 1;
}
const TvDeviceSystem g_system = {&g_device, EngineInitHook};
} // namespace

const TvDeviceSystem* TvD3D9DeviceSystem(void) {
    return &g_system;
}

D3DCAPS9* TvD3D9GetCaps(void) {
    return &g.caps;
}
IDirect3DDevice9* TvD3D9GetDevice(void) {
    return g.device;
}
IDirect3D9* TvD3D9GetDirect3D(void) {
    return g.d3d;
}
IDirect3DSurface9* TvD3D9GetBackBuffer(void) {
    return g.backBuffer;
}
IDirect3DSurface9* TvD3D9GetDepthSurface(void) {
    return g.depthSurface;
}
const D3DPRESENT_PARAMETERS* TvD3D9GetPresentParameters(void) {
    return &g.present;
}
HWND TvD3D9GetWindow(void) {
    return g.window;
}

// Every module drops its device-dependent objects, bindings are cleared and the device's own
// surfaces rebound before Reset, so the device holds no default-pool references when it resets.
TvBool TvD3D9ResetDevice(void) {
    if (!g.device) return 0;
    for (int slot = 0; slot < tvD3D9MODULE_COUNT; ++slot)
        if (g_modules[slot].invalidate) g_modules[slot].invalidate();
    UnbindEverything();
    g.device->SetRenderTarget(0, g.backBuffer);
    g.device->SetDepthStencilSurface(g.depthSurface);
    TvFreeListPurgeAll();
    if (g.beforeReset) g.beforeReset();
    HRESULT hr = g.device->Reset(&g.present);
    // A windowed reset rejected as an invalid call is retried once with the current display format
    // as the back-buffer format, and the selected mode follows it.
    if (hr == D3DERR_INVALIDCALL && g.present.Windowed) {
        D3DDISPLAYMODE display{};
        if (SUCCEEDED(g.d3d->GetAdapterDisplayMode(g.adapter, &display))) {
            g.present.BackBufferFormat = display.Format;
            g.selected.format = TvUInt32(display.Format);
            g.selectedDepth = ModeDepth(g.selected.format);
            hr = g.device->Reset(&g.present);
        }
    }
    g.inScene = false;
    // Whether or not the reset took, the device has its surfaces and the
    // modules rebuild what they dropped, so the next attempt starts clean.
    ReadSurfaces();
    static const TvD3D9ModuleSlot kRestoreOrder[] = {
        tvD3D9MODULE_STATECACHE,      tvD3D9MODULE_TRANSFORMCACHE, tvD3D9MODULE_VERTEXDECLCACHE,
        tvD3D9MODULE_VIDEOMEMRASTERS, tvD3D9MODULE_BUFFERPOOL,     tvD3D9MODULE_RENDERSTATES,
        tvD3D9MODULE_LIGHTCACHE,      tvD3D9MODULE_IMMEDIATE};
    // Modules restore in this fixed order, and the after-reset callback runs, only when the reset
    // succeeded.
    if (FAILED(hr)) return 0;
    for (TvD3D9ModuleSlot slot : kRestoreOrder)
        if (g_modules[slot].restore) g_modules[slot].restore();
    if (g.afterReset) g.afterReset();
    return 1;
}

TvBool TvD3D9BeginScene(void) {
    if (!g.device) return 0;
    // A device that can be reset is reset before the scene begins; any other failure, such as a
    // lost device, ends the scene state and fails.
    HRESULT hr = g.device->TestCooperativeLevel();
    if (hr == D3DERR_DEVICENOTRESET) {
        if (!TvD3D9ResetDevice()) return 0;
    } else if (FAILED(hr)) {
        g.inScene = false;
        return 0;
    }
    // A second call inside a scene succeeds without beginning another one.
    if (g.inScene) return 1;
    if (SUCCEEDED(g.device->BeginScene())) g.inScene = true;
    return g.inScene ? 1 : 0;
}

D3DPRESENT_PARAMETERS* TvD3D9EditPresentParameters(void) {
    return &g.present;
}
TvD3D9Mode* TvD3D9GetSelectedMode(void) {
    return &g.selected;
}

TvBool TvD3D9InScene(void) {
    return g.inScene ? 1 : 0;
}
void TvD3D9ClearInScene(void) {
    g.inScene = false;
}

void TvD3D9SetBeforeResetCallback(TvD3D9ResetCallback fn) {
    g.beforeReset = fn;
}
TvD3D9ResetCallback TvD3D9GetBeforeResetCallback(void) {
    return g.beforeReset;
}
void TvD3D9SetAfterResetCallback(TvD3D9ResetCallback fn) {
    g.afterReset = fn;
}
TvD3D9ResetCallback TvD3D9GetAfterResetCallback(void) {
    return g.afterReset;
}

TvD3D9FormatInfo TvD3D9GetFormatInfo(TvUInt32 d3dFormat) {
    // Formats with values of 128 or more, such as the four-character compressed codes, read as all
    // zero.
    if (d3dFormat >= 128) return TvD3D9FormatInfo{0, 0, 0};
    return g_formats[d3dFormat];
}

void TvD3D9SetStandardFunction(TvInt32 index, TvStandardFn fn) {
    // Index 0 and indices beyond the table are ignored.
    if (index > 0 && index < tvDEV_NUMSTANDARDS) g_standards[index] = fn;
}

void TvD3D9SetModuleHooks(TvD3D9ModuleSlot slot, const TvD3D9ModuleHooks* hooks) {
    if (slot < 0 || slot >= tvD3D9MODULE_COUNT) return;
    // A null hooks pointer empties the slot, so start, stop, reset and restore skip it.
    g_modules[slot] = hooks ? *hooks : TvD3D9ModuleHooks{};
}

TvD3D9CpuFeatures TvD3D9GetCpuFeatures(void) {
    return g.cpu;
}

TvInt32 TvD3D9RasterExtOffset(void) {
    return g_rasterExtOffset;
}

namespace tvd3d9device {
void SetDirect3DFactory(Direct3DFactory factory) {
    g_factory = factory;
}
} // namespace tvd3d9device
