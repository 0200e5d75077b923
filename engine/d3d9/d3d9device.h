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
#include "engine/core/matrix.h"
#include "platform/d3d9/d3d9.h"

#include <vector>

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
// Resets the device with the presentation parameters as they stand: the
// modules drop their default-pool objects first and rebuild them after, and
// the after-reset callback runs. 0 when Reset failed.
TvBool TvD3D9ResetDevice(void);
// The presentation parameters, for changes followed by TvD3D9ResetDevice.
D3DPRESENT_PARAMETERS* TvD3D9EditPresentParameters(void);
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

// The selected mode; a windowed resize stores the new client size here.
TvD3D9Mode* TvD3D9GetSelectedMode(void);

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

// ---- Render states, texture stages and samplers --------------------------------------
// The engine's own render states, set and read through TvDevice.
enum TvRenderState : TvInt32 {
    tvRS_TEXTURE = 1,
    tvRS_ADDRESS = 2,
    tvRS_ADDRESS_U = 3,
    tvRS_ADDRESS_V = 4,
    tvRS_PERSPECTIVE = 5,
    tvRS_DEPTH_TEST = 6,
    tvRS_SHADE = 7,
    tvRS_DEPTH_WRITE = 8,
    tvRS_FILTER = 9,
    tvRS_SRC_BLEND = 10,
    tvRS_DEST_BLEND = 11,
    tvRS_VERTEX_ALPHA = 12,
    tvRS_BORDER_COLOUR = 13,
    tvRS_FOG = 14,
    tvRS_FOG_COLOUR = 15,
    tvRS_FOG_TYPE = 16,
    tvRS_FOG_DENSITY = 17,
    tvRS_CULL = 20,
    tvRS_STENCIL = 21,
    tvRS_STENCIL_FAIL = 22,
    tvRS_STENCIL_DEPTH_FAIL = 23,
    tvRS_STENCIL_PASS = 24,
    tvRS_STENCIL_FUNC = 25,
    tvRS_STENCIL_REF = 26,
    tvRS_STENCIL_MASK = 27,
    tvRS_STENCIL_WRITE_MASK = 28,
    tvRS_ALPHA_FUNC = 29,
    tvRS_ALPHA_REF = 30,
};
struct TvTexture;
struct TvRaster;

// The TvDevice entry points. `value` carries an integer (or a raster for
// tvRS_TEXTURE, a pointer to a float for tvRS_FOG_DENSITY); `out` points to
// a TvInt32 (a TvRaster* for tvRS_TEXTURE, a TvReal for tvRS_FOG_DENSITY).
TvBool TvD3D9SetRenderState(TvInt32 state, void* value);
TvBool TvD3D9GetRenderState(TvInt32 state, void* out);

// Direct3D render and texture-stage states, deferred: a change is sent by
// the next flush, and only when the device does not already have it.
void TvD3D9SetRenderStateDeferred(TvUInt32 d3dState, TvUInt32 value);
void TvD3D9GetRenderStateDeferred(TvUInt32 d3dState, TvUInt32* out);
void TvD3D9SetTextureStageState(TvUInt32 stage, TvUInt32 type, TvUInt32 value);
// Sampler states go out at once, when they change.
void TvD3D9SetSamplerState(TvUInt32 stage, TvUInt32 type, TvUInt32 value);
// Sends every dirty state; the pipelines and immediate mode call it before
// each draw.
void TvD3D9FlushRenderStates(void);
// Binds a texture with its sampling, or a raster alone; null unbinds.
void TvD3D9SetTexture(const TvTexture* texture, TvUInt32 stage);
void TvD3D9SetRaster(TvRaster* raster, TvUInt32 stage);
// The material for a surface: coefficients {ambient, specular, diffuse}, the
// colour, and geometry flags (0x08 vertex colours, 0x40 modulate with the
// material colour). Nonzero on success.
TvBool TvD3D9SetSurfaceProperties(const TvReal* coefficients, const TvRGBA* colour, TvUInt32 flags);
// The world's ambient light colour (0 to 1 per channel) used by the above.
void TvD3D9SetAmbientColour(TvReal red, TvReal green, TvReal blue);
// Device defaults (device start) and a full resend (after a reset).
void TvD3D9ResetStates(void);
void TvD3D9ReapplyStates(void);

// ---- Object and transform caches ------------------------------------------------------
TvBool TvD3D9SetRenderTarget(TvUInt32 slot, IDirect3DSurface9* surface);
TvBool TvD3D9SetRasterRenderTarget(TvUInt32 slot, TvRaster* raster);
TvBool TvD3D9SetDepthSurface(IDirect3DSurface9* surface);
TvBool TvD3D9SetVertexDeclaration(IDirect3DVertexDeclaration9* declaration);
TvBool TvD3D9SetFVF(TvUInt32 fvf);
TvBool TvD3D9SetVertexShader(IDirect3DVertexShader9* shader);
TvBool TvD3D9SetPixelShader(IDirect3DPixelShader9* shader);
TvBool TvD3D9SetStreamSource(TvUInt32 stream, IDirect3DVertexBuffer9* buffer, TvUInt32 offset,
                             TvUInt32 stride);
// One stream of a pipeline's vertex data.
struct TvD3D9VertexStream {
    IDirect3DVertexBuffer9* vertexBuffer;
    TvUInt32 offset;
    TvUInt32 stride;
};
// Streams 0 and 1; without useOffsets the offsets are sent as 0. A null
// buffer unbinds a stream that is bound.
void TvD3D9SetStreams(const TvD3D9VertexStream streams[2], TvBool useOffsets);
TvBool TvD3D9SetIndices(IDirect3DIndexBuffer9* buffer);
// Null means identity. Transform states 0 to 259.
TvBool TvD3D9SetTransform(TvUInt32 state, const D3DMATRIX* matrix);
TvBool TvD3D9SetWorldMatrix(const TvMatrix* matrix);
TvBool TvD3D9SetLight(TvUInt32 index, const D3DLIGHT9* light);
TvBool TvD3D9EnableLight(TvUInt32 index, TvBool on);
// Shared declarations: identical element lists give one declaration, with a
// reference per lookup.
TvBool TvD3D9FindVertexDeclaration(const D3DVERTEXELEMENT9* elements,
                                   IDirect3DVertexDeclaration9** result);
void TvD3D9ReleaseVertexDeclaration(IDirect3DVertexDeclaration9* declaration);
TvBool TvD3D9CreateVertexShader(const TvUInt32* code, IDirect3DVertexShader9** result);
// Every cache forgets what the device holds (device start, before a reset).
void TvD3D9InvalidateCaches(void);

// ---- Vertex buffer pool -----------------------------------------------------------------
// Static geometry: ranges of shared managed buffers, by stride.
TvBool TvD3D9StaticVertexAlloc(TvUInt32 stride, TvUInt32 bytes, IDirect3DVertexBuffer9** buffer,
                               TvUInt32* offset);
void TvD3D9StaticVertexFree(TvUInt32 stride, TvUInt32 bytes, IDirect3DVertexBuffer9* buffer,
                            TvUInt32 offset);
// Per-frame geometry: room for `count` vertices in the dynamic ring. Draw
// from *firstVertex, then unlock.
TvBool TvD3D9DynamicVertexLock(TvUInt32 stride, TvUInt32 count, IDirect3DVertexBuffer9** buffer,
                               void** pointer, TvUInt32* firstVertex);
void TvD3D9DynamicVertexUnlock(IDirect3DVertexBuffer9* buffer);
void TvD3D9DynamicVertexRelease(IDirect3DVertexBuffer9* buffer);
TvBool TvD3D9CreateIndexBuffer(TvUInt32 count, IDirect3DIndexBuffer9** result);
void TvD3D9BufferPoolNextFrame(void);

// ---- Immediate mode ------------------------------------------------------------------------
// A screen-space vertex: pixel position, z, 1/w, colour (0xAARRGGBB), u, v.
struct TvIm2DVertex {
    TvReal x, y, z, recipW;
    TvUInt32 colour;
    TvReal u, v;
};
// A world-space vertex.
struct TvIm3DVertex {
    TvVec3 position;
    TvVec3 normal;
    TvUInt32 colour;
    TvReal u, v;
};
// Primitive types (engine codes).
enum TvPrimitiveType : TvInt32 {
    tvPRIMTYPELINELIST = 1,
    tvPRIMTYPEPOLYLINE = 2,
    tvPRIMTYPETRILIST = 3,
    tvPRIMTYPETRISTRIP = 4,
    tvPRIMTYPETRIFAN = 5,
    tvPRIMTYPEPOINTLIST = 6,
};
TvBool TvD3D9ImRenderLine(void* vertices, TvInt32 count, TvInt32 v1, TvInt32 v2);
TvBool TvD3D9ImRenderTriangle(void* vertices, TvInt32 count, TvInt32 v1, TvInt32 v2, TvInt32 v3);
TvBool TvD3D9ImRenderPrimitive(TvInt32 type, void* vertices, TvInt32 count);
TvBool TvD3D9ImRenderIndexedPrimitive(TvInt32 type, void* vertices, TvInt32 count,
                                      TvUInt16* indices, TvInt32 indexCount);
// World-space vertices drawn with `matrix` as the world transform (null:
// identity). Flags: 0x1 textured, 0x2 opaque, 0x4 no clipping.
TvBool TvD3D9Im3DRender(TvInt32 type, const TvIm3DVertex* vertices, TvInt32 count,
                        const TvUInt16* indices, TvInt32 indexCount, const TvMatrix* matrix,
                        TvUInt32 flags);

// ---- Camera ---------------------------------------------------------------------------------
// Standard functions 1, 10, 21 and 20 on this device.
TvBool TvD3D9CameraBeginUpdate(void* out, void* camera, TvInt32 number);
TvBool TvD3D9CameraEndUpdate(void* out, void* camera, TvInt32 number);
TvBool TvD3D9CameraClear(void* camera, void* colour, TvInt32 mode);
TvBool TvD3D9ShowRaster(void* raster, void* deviceParameter, TvInt32 flags);
struct TvCamera;
// Gives a camera a swap chain of its own for another window (windowed mode
// only, never the device's window): its frame-buffer and depth rasters are
// destroyed and replaced by a camera raster wrapping the swap chain's back
// buffer and a depth raster of the same size. 1 on success.
TvBool TvD3D9CreateWindowRasters(TvCamera* camera, HWND window);

// ---- Screenshots ------------------------------------------------------------------------
// The last presented frame (the back buffer after Present) as top-down RGBA
// rows, 4 bytes a pixel. 0 without a device.
TvBool TvD3D9ReadFrame(TvInt32* width, TvInt32* height, std::vector<TvUInt8>* rgba);
// The same frame written as a PNG file (alpha opaque). 0 when it cannot be
// read or written.
TvBool TvD3D9SaveScreenshot(const char* path);
