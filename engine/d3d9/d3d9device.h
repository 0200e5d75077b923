// The Direct3D 9 device system: the request handler behind the engine's
// device protocol, the adapter (subsystem) and video-mode choice, device
// creation and release, the lost-device recovery at the start of a scene,
// and the Direct3D format table.
//
// What it owns: the Direct3D object (from open to close), the device (from
// start to stop), the mode list, the presentation parameters, the stored
// capabilities, and the static TvDevice that TvEngineOpen copies.
//
// Call order: the shell installs TvD3D9DeviceSystem() with
// TvEngineSetDeviceSystem before TvEngineInit; the engine then drives
// everything through requests (open, subsystem and mode choice, start,
// after start, stop, close). TvD3D9BeginScene is called by camera and
// immediate-mode code while the device exists.
//
// Modules of the device layer that keep Direct3D state (state, transform
// and light caches, video-memory rasters, immediate mode, render states,
// the buffer pool) hook in through TvD3D9SetModuleHooks: the device calls
// them at start, stop, before a reset (invalidate) and after it (restore),
// in one fixed order, so each cache is set up, dropped and rebuilt in one
// place.
//
// Bad input: requests with indices out of range fail; adapter names longer
// than the subsystem record are cut to fit; Direct3D formats outside the
// format table read as "unknown" (all zero).
#pragma once

#include "engine/core/engine.h"
#include "platform/d3d9/d3d9.h"

// The device system for TvEngineSetDeviceSystem.
const TvDeviceSystem* TvD3D9DeviceSystem(void);
// The request handler (also reachable through the TvDevice record).
TvBool TvD3D9DeviceRequest(TvInt32 request, void* out, void* inOut, TvInt32 number);

// The capabilities read at open and at start, as adjusted at start.
D3DCAPS9* TvD3D9GetCaps(void);
// The device while started, else null.
IDirect3DDevice9* TvD3D9GetDevice(void);
// The Direct3D object while open, else null.
IDirect3D9* TvD3D9GetDirect3D(void);
// The device's own back buffer and depth surface (no reference held).
IDirect3DSurface9* TvD3D9GetBackBuffer(void);
IDirect3DSurface9* TvD3D9GetDepthSurface(void);
const D3DPRESENT_PARAMETERS* TvD3D9GetPresentParameters(void);
HWND TvD3D9GetWindow(void);

// Opens a scene, recovering a lost device first. Nonzero when a scene is
// open; 0 skips this frame's rendering.
TvBool TvD3D9BeginScene(void);
// The in-scene flag: set by a successful TvD3D9BeginScene, cleared by the
// camera when it ends its update.
TvBool TvD3D9InScene(void);
void TvD3D9ClearInScene(void);

typedef void (*TvD3D9ResetCallback)(void);
void TvD3D9SetBeforeResetCallback(TvD3D9ResetCallback fn);
TvD3D9ResetCallback TvD3D9GetBeforeResetCallback(void);
void TvD3D9SetAfterResetCallback(TvD3D9ResetCallback fn);
TvD3D9ResetCallback TvD3D9GetAfterResetCallback(void);

// A video mode as the device layer keeps it.
struct TvD3D9Mode {
    TvUInt32 width;
    TvUInt32 height;
    TvUInt32 refreshRate;
    TvUInt32 format; // D3DFORMAT
    TvUInt32 flags;  // bit 0: full-screen
};

// One entry of the Direct3D format table.
struct TvD3D9FormatInfo {
    TvUInt8 alpha;         // 1 when the format has an alpha channel
    TvUInt8 depth;         // bits per pixel
    TvUInt16 rasterFormat; // the engine's raster format code, 0 for none
};
// The table entry of a format; an all-zero entry for formats outside it.
TvD3D9FormatInfo TvD3D9GetFormatInfo(TvUInt32 d3dFormat);

// Standard functions installed at open (request 11). Slots nobody supplies
// hold the function that returns 0. Device-layer modules install theirs
// before the engine is opened.
void TvD3D9SetStandardFunction(TvInt32 index, TvStandardFn fn);

// Device-layer modules with Direct3D state.
enum TvD3D9ModuleSlot : TvInt32 {
    tvD3D9MODULE_STATECACHE = 0,  // render-target, depth and object caches
    tvD3D9MODULE_TRANSFORMCACHE,  // cached transforms and their free list
    tvD3D9MODULE_LIGHTCACHE,      // cached lights and their enable flags
    tvD3D9MODULE_VERTEXDECLCACHE, // cached vertex declarations
    tvD3D9MODULE_VIDEOMEMRASTERS, // rasters in the default pool
    tvD3D9MODULE_IMMEDIATE,       // immediate-mode buffers
    tvD3D9MODULE_RENDERSTATES,    // the render-state cache
    tvD3D9MODULE_BUFFERPOOL,      // the vertex buffer pool
    tvD3D9MODULE_COUNT
};
struct TvD3D9ModuleHooks {
    TvBool (*start)(void);    // after the device is created; 0 fails the start
    void (*stop)(void);       // before the device is released
    void (*invalidate)(void); // before a reset: drop default-pool resources
    TvBool (*restore)(void);  // after a reset: rebuild them
};
// Null hooks (or null members) do nothing.
void TvD3D9SetModuleHooks(TvD3D9ModuleSlot slot, const TvD3D9ModuleHooks* hooks);

// The extension every raster carries on this device (registered by the
// engine initialisation hook); the raster module of the device layer fills
// it. Pointers are Direct3D objects.
struct TvD3D9RasterExt {
    void* object;                   // texture, cube texture or surface; null when none
    void* palette;                  // palette record, null when not palettised
    TvUInt8 alpha;                  // 1 when the format has alpha
    TvUInt8 cube;                   // low nibble: cube texture; high: face of the next lock
    TvUInt8 automaticMipmap;        // low nibble: device-made mips; high: compressed format
    TvUInt8 lockedLevel;            // 0xFF when not locked
    IDirect3DSurface9* lockSurface; // surface of the current lock
    D3DLOCKED_RECT lockedRect;      // pitch and bits of the current lock
    TvInt32 format;                 // D3DFORMAT
    IDirect3DSwapChain9* swapChain; // a camera raster drawing into a window of its own
    HWND swapChainWindow;
};
// Offset of the extension in a raster, -1 before the engine is initialised.
TvInt32 TvD3D9RasterExtOffset(void);

// Processor features read at open.
struct TvD3D9CpuFeatures {
    TvBool mmx, sse, sse2, amd3dnow;
};
TvD3D9CpuFeatures TvD3D9GetCpuFeatures(void);

// Build-specific: where the Direct3D object comes from. Tests give a
// double with adapters and modes of their choosing; null restores
// Direct3DCreate9.
namespace tvd3d9device {
using Direct3DFactory = IDirect3D9* (*)(UINT sdkVersion);
void SetDirect3DFactory(Direct3DFactory factory);
} // namespace tvd3d9device
