// Rasters as Direct3D 9 resources: formats, creation and release, locks,
// palettes, level counts, colour packing, sub rasters and the video-memory
// list with its rebuild after a reset.
#include "engine/d3d9/d3d9raster_internal.h"

#include "engine/d3d9/d3d9_internal.h"

#include "engine/core/image.h"
#include "engine/core/texture.h"

#include <algorithm>
#include <cstring>

namespace tvd3d9raster {

namespace {

// Backs engine rasters with Direct3D 9 objects and answers the engine's standard raster calls
// through the functions that TvD3D9RasterInstall registers. Create picks a pixel format for the
// raster type, keeps it in the extension returned by Ext, then builds a managed or default-pool
// texture, a depth surface or a render texture; Destroy takes these down again. Palettised
// textures, depth textures, depth buffers, cameras and camera textures are pushed onto the singly
// linked list in the module state m, which Invalidate walks before a device reset to release or
// save objects and Restore walks afterwards to rebuild them. Lock and Unlock pair through the
// extension's lockedLevel and lockSurface, so a raster must be unlocked before it can be locked
// again, and the clear and render calls draw into whichever raster SetContext last named.
constexpr TvInt32 kPalettesPerBlock = 64;
// Number of list nodes in each block of the node free list, which ListAdd creates on first use.
constexpr TvInt32 kNodesPerBlock = 127;
// The stack of returned palette numbers grows by this many entries at a time, so a run of 512
// give-backs costs one reallocation.
constexpr TvInt32 kNumberStackGrowth = 512;

// One entry of the video-memory list, pushed at the head by ListAdd and unlinked by ListRemove;
// whichever of ListRemove, Restore or Stop drops the node also releases its saved surface.
struct ListNode {
    TvRaster* raster;
    ListNode* next;
    IDirect3DSurface9* saved; // camera-texture contents kept across a reset
    // Written only by Invalidate, before the depth object is released, and read by Restore to
    // decide whether to take the device's new depth surface.
    bool ownDepth;            // a depth buffer on the device's own surface
};

// All state of this file lives in the single instance m; the free lists and the number stack are
// created lazily and torn down in Stop.
struct Module {
    TvFreeList* palettes = nullptr;
    TvFreeList* nodes = nullptr;
    ListNode* head = nullptr;
    // A stack of palette numbers given back by freed palettes; TakeNumber pops from it before
    // issuing fresh numbers from nextNumber.
    TvInt32* freeNumbers = nullptr;
    TvInt32 freeCount = 0;
    TvInt32 freeCapacity = 0;
    TvInt32 nextNumber = 0;
    // Stays unknown until ReadDisplay runs; DisplayFormat triggers that read lazily, and Start and
    // Restore refresh it.
    D3DFORMAT display = D3DFMT_UNKNOWN;
    UINT backWidth = 0, backHeight = 0; // at the last invalidate
    // Target of the clear and render calls; Destroy, Start and Stop set it back to null so a freed
    // raster is never drawn into.
    TvRaster* context = nullptr;
};
Module m;

IDirect3DDevice9* Device() {
    return TvD3D9GetDevice();
}

UINT Adapter() {
    TvInt32 adapter = 0;
    // If the request does not write adapter, the zero it starts with selects the first adapter.
    TvD3D9DeviceRequest(tvDEVREQ_CURRENTSUBSYSTEM, &adapter, nullptr, 0);
    return UINT(adapter);
}

const D3DCAPS9& Caps() {
    return *TvD3D9GetCaps();
}

void ReadDisplay() {
    D3DDISPLAYMODE mode{};
    IDirect3D9* d3d = TvD3D9GetDirect3D();
    // Without a Direct3D object or a readable display mode the format falls back to X8R8G8B8, so
    // later format checks always have a concrete adapter format.
    if (d3d && SUCCEEDED(d3d->GetAdapterDisplayMode(Adapter(), &mode)))
        m.display = mode.Format;
    else
        m.display = D3DFMT_X8R8G8B8;
}

// Bits per pixel for a raster format code; 888 counts as 32 because it is stored as X8R8G8B8, and
// Z24 counts as 32 because it maps to D24X8. Unknown codes give 0, which the zero-size path in
// Create turns into 16.
TvInt32 FormatDepth(TvInt32 code) {
    switch (code) {
    case tvRASTERFORMAT1555:
    case tvRASTERFORMAT565:
    case tvRASTERFORMAT4444:
    case tvRASTERFORMAT555:
    case tvRASTERFORMATZ16:
        return 16;
    case tvRASTERFORMATL8:
        return 8;
    case tvRASTERFORMAT8888:
    case tvRASTERFORMAT888:
    case tvRASTERFORMATZ24:
    case tvRASTERFORMATZ32:
        return 32;
    default:
        return 0;
    }
}

bool SupportedTexture(TvInt32 code) {
    D3DFORMAT f = D3DFormatOf(code);
    // Checked against the current display format by Supported, so the answer can change after a
    // display mode change.
    return f != D3DFMT_UNKNOWN && Supported(0, D3DRTYPE_TEXTURE, f);
}
bool SupportedRenderTarget(TvInt32 code) {
    D3DFORMAT f = D3DFormatOf(code);
    return f != D3DFMT_UNKNOWN && Supported(D3DUSAGE_RENDERTARGET, D3DRTYPE_TEXTURE, f);
}
bool P8Supported() {
    return Supported(0, D3DRTYPE_TEXTURE, D3DFMT_P8);
}
// Whether the device uses the alpha of palette entries; this decides between 8888 and 888 entries
// for palettised textures.
bool AlphaPalette() {
    return (Caps().TextureCaps & D3DPTEXTURECAPS_ALPHAPALETTE) != 0;
}
bool IsSubRaster(const TvRaster* r) {
    // A top-level raster is its own parent; SubRaster points a sub raster at its parent's parent,
    // so any raster reaches its top in one step.
    return r->parent != r;
}

TvInt32 LevelsOf(TvInt32 w, TvInt32 h) {
    // Counts how often the larger side can be halved before reaching zero: 256x64 gives
    // 256,128,64,32,16,8,4,2,1, so 9 levels; a 0x0 raster gives 0.
    TvInt32 size = std::max(w, h), n = 0;
    while (size > 0) {
        ++n;
        size >>= 1;
    }
    return n;
}

// ---- Palette numbers -----------------------------------------------------------
TvInt32 TakeNumber() {
    // Numbers are reused last-in first-out, so the most recently freed device palette slot is
    // handed out first.
    if (m.freeCount > 0) return m.freeNumbers[--m.freeCount];
    return m.nextNumber++;
}
void GiveBackNumber(TvInt32 number) {
    // A full stack is grown by kNumberStackGrowth entries, using realloc when a stack already
    // exists and malloc for the first one.
    if (m.freeCount == m.freeCapacity) {
        TvInt32 capacity = m.freeCapacity + kNumberStackGrowth;
        void* grown = m.freeNumbers ? TvRealloc(m.freeNumbers, sizeof(TvInt32) * size_t(capacity),
                                                kPoolHint | tvHINTGROWABLE)
                                    : TvMalloc(sizeof(TvInt32) * size_t(capacity),
                                               kPoolHint | tvHINTGROWABLE);
        if (!grown) return; // the number is not reused
        m.freeNumbers = static_cast<TvInt32*>(grown);
        m.freeCapacity = capacity;
    }
    // Only reached with room on the stack, either because there already was room or because the
    // growth above succeeded.
    m.freeNumbers[m.freeCount++] = number;
}

// ---- Lock bookkeeping ------------------------------------------------------------
void SetLockedSize(TvRaster* r, TvInt32 level) {
    // The full size is parked in deviceWords 2 and 3 while width and height shrink to the locked
    // level, each at least 1: a 100x40 raster locked at level 3 reads 12x5, and at level 6 reads
    // 1x1 because 40>>6 is 0.
    r->deviceWords[2] = TvUInt32(r->width);
    r->deviceWords[3] = TvUInt32(r->height);
    r->width = std::max(1, r->width >> level);
    r->height = std::max(1, r->height >> level);
}
void RestoreLockedSize(TvRaster* r) {
    // Must follow a matching SetLockedSize; Unlock calls it right after UnlockRect so the raster
    // reads its full size again.
    r->width = TvInt32(r->deviceWords[2]);
    r->height = TvInt32(r->deviceWords[3]);
}

// No texture stage may keep a raster whose object goes.
void ReleaseObject(TvRaster* r) {
    // This only makes the engine's state caches forget the raster; the caller releases the object
    // afterwards, so it must run while ext->object is still set.
    if (Ext(r)->object) tvd3d9engine::StatesForgetRaster(r);
}

// A camera texture or depth buffer about to lose its object must not stay
// bound as the device's target: the device's own surfaces take its place.
void DetachTargets(TvRaster* r) {
    IDirect3DDevice9* device = Device();
    TvD3D9RasterExt* ext = Ext(r);
    // With no object there is nothing that could be bound, and without a device nothing can be
    // queried.
    if (!device || !ext->object) return;
    if (r->type == tvRASTERTYPEZBUFFER) {
        IDirect3DSurface9* current = nullptr;
        // GetDepthStencilSurface adds a reference, which is dropped at the end of this branch
        // whatever the outcome.
        if (SUCCEEDED(device->GetDepthStencilSurface(&current)) && current) {
            // The device's own depth surface is never swapped for itself, so a depth raster
            // sharing it leaves the binding alone.
            if (current == ext->object && current != TvD3D9GetDepthSurface())
                TvD3D9SetDepthSurface(TvD3D9GetDepthSurface());
            current->Release();
        }
    } else if (r->type == tvRASTERTYPECAMERATEXTURE) {
        IDirect3DSurface9* current = nullptr;
        IDirect3DSurface9* level = nullptr;
        if (SUCCEEDED(device->GetRenderTarget(0, &current)) && current) {
            // Only a plain 2D camera texture is compared, through its level 0 surface;
            // GetSurfaceLevel also adds a reference, released just below.
            if (!(ext->cube & 0x0f) &&
                SUCCEEDED(
                    static_cast<IDirect3DTexture9*>(ext->object)->GetSurfaceLevel(0, &level)) &&
                level == current)
                TvD3D9SetRenderTarget(0, TvD3D9GetBackBuffer());
            if (level) level->Release();
            current->Release();
        }
    }
}

// ---- Creation steps --------------------------------------------------------------
void Fail(HRESULT hr) {
    // Out of video memory gets its own wording; any other result, including a missing device,
    // gives the general message.
    Message(hr == D3DERR_OUTOFVIDEOMEMORY ? "Out of video memory. Failed to create raster."
                                          : "Failed to create raster.");
}

bool CreateTexture(TvRaster* r) {
    TvD3D9RasterExt* ext = Ext(r);
    // r->format keeps bits 8 to 15 of the creation flags, so shifting it back by 8 recovers the
    // flag and pixel-format bits.
    const TvInt32 formatFlags = TvInt32(r->format) << 8;
    const bool palettised = (formatFlags & tvRASTERFORMATPAL8) != 0;
    const TvInt32 code = formatFlags & tvRASTERFORMATPIXELFORMATMASK;
    PaletteRecord* palette = nullptr;
    if (palettised) {
        // The pixel code of a palettised texture names the layout of its palette entries, and only
        // 888 and 8888 entries are accepted.
        if (code != tvRASTERFORMAT888 && code != tvRASTERFORMAT8888) {
            Message("Palletized texture can only be tvRASTERFORMAT888 or tvRASTERFORMAT8888.");
            return false;
        }
        palette = PaletteTake();
        if (!palette) return false;
        ext->palette = palette;
        // The palette is taken before the texture exists, and the object is then created as P8
        // whatever the code says.
        ext->format = D3DFMT_P8;
    }
    // AdjustSize may clamp and round the size down, so width and height can differ from the
    // requested size kept in deviceWords 0 and 1.
    AdjustSize(&r->width, &r->height, r->type, formatFlags | r->type);
    const bool mip = (formatFlags & tvRASTERFORMATMIPMAP) != 0;
    // In Direct3D a level count of 0 asks for the full mip chain, 1 for the top level only.
    const UINT levels = mip ? 0 : 1;
    IDirect3DDevice9* device = Device();
    HRESULT hr = D3DERR_INVALIDCALL;
    // Palettised textures go on the list so Restore can upload their entries again after a reset;
    // depth textures join below because their default-pool object must be rebuilt.
    bool listed = palettised;
    // Depth-format textures must live in the default pool with a single level, which is why
    // Invalidate releases them and Restore recreates them.
    if (device && IsDepthFormat(TvUInt32(ext->format))) {
        IDirect3DTexture9* t = nullptr;
        hr = device->CreateTexture(UINT(r->width), UINT(r->height), 1, D3DUSAGE_DEPTHSTENCIL,
                                   D3DFORMAT(ext->format), D3DPOOL_DEFAULT, &t, nullptr);
        ext->object = t;
        listed = true;
    } else if (device && (ext->cube & 0x0f)) {
        IDirect3DCubeTexture9* t = nullptr;
        hr = device->CreateCubeTexture(UINT(r->width), levels,
                                       (ext->automaticMipmap & 0x0f) ? D3DUSAGE_AUTOGENMIPMAP : 0,
                                       D3DFORMAT(ext->format), D3DPOOL_MANAGED, &t, nullptr);
        ext->object = t;
    } else if (device) {
        IDirect3DTexture9* t = nullptr;
        hr = device->CreateTexture(UINT(r->width), UINT(r->height), levels,
                                   (ext->automaticMipmap & 0x0f) ? D3DUSAGE_AUTOGENMIPMAP : 0,
                                   D3DFORMAT(ext->format), D3DPOOL_MANAGED, &t, nullptr);
        ext->object = t;
    }
    // On any failure the palette record and its number go back, leaving the raster with neither
    // object nor palette.
    if (FAILED(hr) || !ext->object) {
        ext->object = nullptr;
        if (palette) PaletteGiveBack(palette);
        ext->palette = nullptr;
        Message("Failed to create texture.");
        return false;
    }
    // The list holds what Invalidate and Restore must look after, so a raster that cannot be
    // listed gives up its new object and palette.
    if (listed && !ListAdd(r)) {
        static_cast<IUnknown*>(ext->object)->Release();
        ext->object = nullptr;
        if (palette) PaletteGiveBack(palette);
        ext->palette = nullptr;
        return false;
    }
    return true;
}

D3DFORMAT ChooseDepthFormat(TvInt32 depth) {
    // A format must both work as a depth-stencil surface on this adapter and match the current
    // back buffer format.
    auto passes = [](D3DFORMAT f) {
        return Supported(D3DUSAGE_DEPTHSTENCIL, D3DRTYPE_SURFACE, f) && DepthMatches(f);
    };
    // A 16-bit request prefers D15S1 and otherwise takes D16 without checking it.
    if (depth == 16) return passes(D3DFMT_D15S1) ? D3DFMT_D15S1 : D3DFMT_D16;
    // For deeper requests the stencil formats are tried first, in this order; D24X8 is returned
    // unchecked when none passes.
    for (D3DFORMAT f : {D3DFMT_D24S8, D3DFMT_D24X4S4, D3DFMT_D32})
        if (passes(f)) return f;
    return D3DFMT_D24X8;
}

bool BackBufferSized(const TvRaster* r) {
    const D3DPRESENT_PARAMETERS* pp = TvD3D9GetPresentParameters();
    // Compares with the present parameters, that is the back buffer size of the current device
    // setup.
    return UINT(r->width) == pp->BackBufferWidth && UINT(r->height) == pp->BackBufferHeight;
}

bool CreateDepthSurface(TvRaster* r) {
    TvD3D9RasterExt* ext = Ext(r);
    D3DFORMAT format = ChooseDepthFormat(r->depth);
    ext->format = format;
    // A back-buffer-sized depth raster shares the device's automatic depth surface without adding
    // a reference; OwnDepthSurface later recognises it so Destroy and Invalidate never release it.
    if (BackBufferSized(r) && TvD3D9GetDepthSurface()) {
        ext->object = TvD3D9GetDepthSurface(); // the device's own: never released here
        return true;
    }
    IDirect3DDevice9* device = Device();
    const D3DPRESENT_PARAMETERS* pp = TvD3D9GetPresentParameters();
    IDirect3DSurface9* s = nullptr;
    // The surface uses the back buffer's multisample type and quality so that it can be bound
    // together with the back buffer; a zero side is raised to 1.
    HRESULT hr = device ? device->CreateDepthStencilSurface(
                              UINT(std::max(1, r->width)), UINT(std::max(1, r->height)), format,
                              pp->MultiSampleType, pp->MultiSampleQuality, FALSE, &s, nullptr)
                        : D3DERR_INVALIDCALL;
    if (FAILED(hr) || !s) {
        Fail(hr);
        return false;
    }
    ext->object = s;
    return true;
}

bool OwnDepthSurface(TvRaster* r) {
    // A plain pointer comparison with the device's current depth surface; because a reset can
    // replace that surface, Invalidate records the answer in ownDepth before releasing anything.
    return r->type == tvRASTERTYPEZBUFFER && Ext(r)->object &&
           Ext(r)->object == static_cast<void*>(TvD3D9GetDepthSurface());
}

bool CreateRenderTexture(TvRaster* r) {
    TvD3D9RasterExt* ext = Ext(r);
    const TvInt32 formatFlags = TvInt32(r->format) << 8;
    // Render targets cannot be palettised, so both palette flags are refused here as well as in
    // Create's format checks.
    if (formatFlags & (tvRASTERFORMATPAL8 | tvRASTERFORMATPAL4)) {
        Message("tvRASTERTYPECAMERATEXTURE can not be palletized.");
        return false;
    }
    AdjustSize(&r->width, &r->height, r->type, formatFlags | r->type);
    // As in CreateTexture, 0 requests the full chain; with automatic mipmaps the device fills the
    // lower levels after rendering.
    const UINT levels = (formatFlags & tvRASTERFORMATMIPMAP) ? 0 : 1;
    const DWORD usage =
        D3DUSAGE_RENDERTARGET | ((ext->automaticMipmap & 0x0f) ? D3DUSAGE_AUTOGENMIPMAP : 0);
    IDirect3DDevice9* device = Device();
    if (!device) {
        Fail(D3DERR_INVALIDCALL);
        return false;
    }
    // Creates either a cube or a 2D render texture, always in the default pool, which is why
    // camera textures are listed and rebuilt by Restore.
    auto create = [&](D3DFORMAT format, void** out) {
        if (ext->cube & 0x0f) {
            IDirect3DCubeTexture9* t = nullptr;
            HRESULT hr = device->CreateCubeTexture(UINT(r->width), levels, usage, format,
                                                   D3DPOOL_DEFAULT, &t, nullptr);
            *out = t;
            return hr;
        }
        IDirect3DTexture9* t = nullptr;
        HRESULT hr = device->CreateTexture(UINT(r->width), UINT(r->height), levels, usage, format,
                                           D3DPOOL_DEFAULT, &t, nullptr);
        *out = t;
        return hr;
    };
    HRESULT hr = create(D3DFORMAT(ext->format), &ext->object);
    // Any failure except out of video memory retries once with the display format, which a render
    // target can normally use.
    if (FAILED(hr) && hr != D3DERR_OUTOFVIDEOMEMORY) {
        hr = create(m.display, &ext->object);
        if (SUCCEEDED(hr)) {
            ext->format = m.display;
            // The upper flag nibble of the creation flags is kept and only the pixel code is
            // replaced with the display's, and depth follows the display.
            r->format = TvUInt8(((formatFlags & 0xf000) | CodeOf(m.display)) >> 8);
            r->depth = DisplayDepth();
        }
    }
    if (FAILED(hr) || !ext->object) {
        ext->object = nullptr;
        Fail(hr);
        return false;
    }
    return true;
}

// ---- Standard functions -------------------------------------------------------------

TvBool Create(void*, void* in, TvInt32 flags) {
    // Fills in the engine raster, chooses a pixel format for its type, records the requested size
    // and then creates the Direct3D object; it returns 1 on success and 0 with an error raised on
    // failure.
    auto* r = static_cast<TvRaster*>(in);
    if (!r) return 0;
    TvD3D9RasterExt* ext = Ext(r);
    r->type = TvUInt8(flags & tvRASTERTYPEMASK);
    // Bits 3 to 7 of the creation flags become the raster flags, so a kDontAllocate bit in the
    // request survives into the check further down.
    r->flags = TvUInt8(flags & 0xf8);
    r->privateFlags = 0;
    r->lockedPixels = nullptr;
    r->lockedPalette = nullptr;
    // The whole extension is zeroed, so cube, palette, swap chain and automatic mipmap all start
    // cleared before the format choice below sets what it needs.
    std::memset(ext, 0, sizeof *ext);
    // 0xff marks the raster as unlocked; Lock refuses any other value and Unlock requires it.
    ext->lockedLevel = 0xff;
    if (!Device()) {
        TvErrorRaise(0, TvErrorCode(tvERRRASTERFORMAT, "no device"));
        return 0;
    }
    const TvInt32 code = flags & tvRASTERFORMATPIXELFORMATMASK;
    TvInt32 formatFlags = flags & 0xf000;
    const bool palettised = (formatFlags & (tvRASTERFORMATPAL8 | tvRASTERFORMATPAL4)) != 0;
    // Automatic mipmap generation is only considered when the request carries both the mipmap and
    // the automatic mipmap flag.
    const bool bothMips =
        (formatFlags & tvRASTERFORMATMIPMAP) && (formatFlags & tvRASTERFORMATAUTOMIPMAP);
    TvInt32 chosen = 0;
    switch (r->type) {
    case tvRASTERTYPENORMAL:
    case tvRASTERTYPETEXTURE:
        // Code 0 lets the engine choose: 8888 on displays deeper than 16 bits when supported, then
        // 4444, with 1555 as the last resort taken without a check.
        if (code == 0) {
            if (!palettised) {
                if (DisplayDepth() > 16 && SupportedTexture(tvRASTERFORMAT8888))
                    chosen = tvRASTERFORMAT8888;
                else if (SupportedTexture(tvRASTERFORMAT4444))
                    chosen = tvRASTERFORMAT4444;
                else
                    chosen = tvRASTERFORMAT1555;
                r->depth = FormatDepth(chosen);
            } else {
                // Only 8-bit palettes exist here; a 4-bit palette or a device without P8 support
                // fails the creation.
                if (!P8Supported() || (formatFlags & tvRASTERFORMATPAL4)) {
                    TvErrorRaise(0, TvErrorCode(tvERRRASTERFORMAT, "palette"));
                    return 0;
                }
                chosen = AlphaPalette() ? tvRASTERFORMAT8888 : tvRASTERFORMAT888;
                r->depth = 8;
            }
        } else if (formatFlags & tvRASTERFORMATPAL4) {
            TvErrorRaise(0, TvErrorCode(tvERRRASTERFORMAT, "4-bit palette"));
            return 0;
        } else if (palettised) {
            // An explicit palette entry format must be 888 or 8888, and 8888 also needs a device
            // that honours palette alpha.
            if (!P8Supported() || (code != tvRASTERFORMAT888 && code != tvRASTERFORMAT8888) ||
                (code == tvRASTERFORMAT8888 && !AlphaPalette())) {
                TvErrorRaise(0, TvErrorCode(tvERRRASTERFORMAT, "palette"));
                return 0;
            }
            chosen = code;
            r->depth = 8;
        } else {
            // Depth formats are checked as depth-stencil textures and colour formats as plain
            // textures, both against the display format.
            D3DFORMAT f = D3DFormatOf(code);
            bool ok =
                f != D3DFMT_UNKNOWN &&
                (IsDepthFormat(TvUInt32(f)) ? Supported(D3DUSAGE_DEPTHSTENCIL, D3DRTYPE_TEXTURE, f)
                                            : Supported(0, D3DRTYPE_TEXTURE, f));
            if (!ok) {
                TvErrorRaise(0, TvErrorCode(tvERRRASTERFORMAT, code));
                return 0;
            }
            chosen = code;
            r->depth = FormatDepth(code);
        }
        ext->format = palettised ? D3DFMT_P8 : D3DFormatOf(chosen);
        // For palettised textures alpha comes from the palette entry format, otherwise from the
        // Direct3D format's own alpha bits.
        ext->alpha = palettised ? chosen == tvRASTERFORMAT8888 : HasAlpha(D3DFormatOf(chosen));
        // The flag only turns on when the device can generate mipmaps for this format, so
        // palettised textures never get it.
        if (bothMips && !palettised &&
            CanAutoMipmap(D3DUSAGE_AUTOGENMIPMAP, D3DFORMAT(ext->format)))
            ext->automaticMipmap = 1;
        break;
    case tvRASTERTYPEZBUFFER: {
        // The depth buffer follows the device's automatic depth format: 16 bits gives Z16, any
        // other depth gives Z32, and an explicit code must equal that choice.
        const TvInt32 bits = DeviceDepthBits();
        const TvInt32 natural = bits == 16 ? tvRASTERFORMATZ16 : tvRASTERFORMATZ32;
        if (code != 0 && code != natural) {
            TvErrorRaise(0, TvErrorCode(tvERRRASTERFORMAT, code));
            return 0;
        }
        chosen = natural;
        r->depth = bits == 16 ? 16 : 32;
        // Depth buffers and cameras keep no mipmap or palette flags in their format byte.
        formatFlags = 0;
        break;
    }
    case tvRASTERTYPECAMERA:
        // A camera always has the display format; an explicit code is only accepted when it names
        // the same format.
        chosen = CodeOf(m.display);
        if (code != 0 && code != chosen) {
            TvErrorRaise(0, TvErrorCode(tvERRRASTERFORMAT, code));
            return 0;
        }
        r->depth = DisplayDepth();
        formatFlags = 0;
        break;
    case tvRASTERTYPECAMERATEXTURE:
        if (code == 0) {
            // With a 16-bit display camera textures use 565; otherwise 888 is used when it can be
            // a render target.
            if (DisplayDepth() <= 16)
                chosen = tvRASTERFORMAT565;
            else if (SupportedRenderTarget(tvRASTERFORMAT888))
                chosen = tvRASTERFORMAT888;
            else
                chosen = tvRASTERFORMAT565;
        } else if (!SupportedRenderTarget(code)) {
            TvErrorRaise(0, TvErrorCode(tvERRRASTERFORMAT, code));
            return 0;
        } else {
            chosen = code;
        }
        r->depth = FormatDepth(chosen);
        ext->format = D3DFormatOf(chosen);
        ext->alpha = HasAlpha(D3DFormatOf(chosen));
        if (bothMips &&
            CanAutoMipmap(D3DUSAGE_AUTOGENMIPMAP | D3DUSAGE_RENDERTARGET, D3DFORMAT(ext->format)))
            ext->automaticMipmap = 1;
        break;
    default:
        TvErrorRaise(0, TvErrorCode(tvERRRASTERFORMAT, "type"));
        return 0;
    }
    // Only bits 8 to 15 of the combined value fit into the byte, and each reader of r->format
    // shifts it back by 8.
    r->format = TvUInt8((formatFlags | chosen) >> 8);
    // The size as requested, before AdjustSize or a later resize changes width and height.
    r->deviceWords[0] = TvUInt32(r->width);
    r->deviceWords[1] = TvUInt32(r->height);

    // A zero or negative size gives a raster without a Direct3D object; cameras are still listed
    // so Restore can update their size and format after a reset.
    if (r->width <= 0 || r->height <= 0) {
        r->width = std::max(0, r->width);
        r->height = std::max(0, r->height);
        r->flags |= kDontAllocate;
        r->stride = 0;
        // FormatDepth returns 0 for codes it does not know, so such a raster reports 16 bits
        // instead.
        if (r->depth == 0) r->depth = 16;
        if (r->type == tvRASTERTYPECAMERA && !ListAdd(r)) return 0;
        return 1;
    }
    // A kDontAllocate bit taken from the creation flags stops here with no object made, and this
    // raster is not listed.
    if (r->flags & kDontAllocate) return 1;
    bool ok = false;
    switch (r->type) {
    case tvRASTERTYPENORMAL:
    case tvRASTERTYPETEXTURE:
        ok = CreateTexture(r);
        break;
    case tvRASTERTYPEZBUFFER:
        ok = CreateDepthSurface(r);
        // A depth buffer that cannot be listed gives its surface back, unless it is the device's
        // own surface, which was never referenced.
        if (ok && !ListAdd(r)) {
            if (!OwnDepthSurface(r)) static_cast<IUnknown*>(ext->object)->Release();
            ext->object = nullptr;
            ok = false;
        }
        break;
    case tvRASTERTYPECAMERA: {
        const D3DPRESENT_PARAMETERS* pp = TvD3D9GetPresentParameters();
        // A camera draws into the back buffer, so it may not be larger than the back buffer.
        if (UINT(r->width) > pp->BackBufferWidth || UINT(r->height) > pp->BackBufferHeight) {
            Message("Camera raster is too big.");
            return 0;
        }
        // The depth follows the display format, and formats not named here leave the camera at
        // depth 0.
        switch (m.display) {
        case D3DFMT_A8R8G8B8:
        case D3DFMT_X8R8G8B8:
        case D3DFMT_A2R10G10B10:
            r->depth = 32;
            break;
        case D3DFMT_R5G6B5:
        case D3DFMT_X1R5G5B5:
        case D3DFMT_A1R5G5B5:
            r->depth = 16;
            break;
        default:
            r->depth = 0;
        }
        r->stride = 0;
        // Cameras own no pixels of their own; locks go through a system memory copy of the back
        // buffer or swap chain instead.
        r->flags |= kDontAllocate;
        ext->format = m.display;
        ok = ListAdd(r);
        break;
    }
    case tvRASTERTYPECAMERATEXTURE:
        ok = CreateRenderTexture(r);
        if (ok && !ListAdd(r)) {
            static_cast<IUnknown*>(ext->object)->Release();
            ext->object = nullptr;
            ok = false;
        }
        break;
    }
    return ok ? 1 : 0;
}

TvBool Destroy(void*, void* in, TvInt32) {
    // Releases whatever Create or Lock attached to the raster and unlists it; sub rasters only
    // leave the list, since the object belongs to their top raster.
    auto* r = static_cast<TvRaster*>(in);
    if (!r) return 0;
    TvD3D9RasterExt* ext = Ext(r);
    // Clear and render calls must not find a destroyed raster as their target.
    if (m.context == r) m.context = nullptr;
    if (IsSubRaster(r)) {
        ListRemove(r);
        return 1;
    }
    // A raster destroyed while still locked drops the system memory or level surface held by the
    // lock.
    if (ext->lockSurface) {
        ext->lockSurface->Release();
        ext->lockSurface = nullptr;
    }
    switch (r->type) {
    case tvRASTERTYPENORMAL:
    case tvRASTERTYPETEXTURE:
    case tvRASTERTYPECAMERATEXTURE:
        // The order matters: unbind it as a render target, make the state caches forget it, then
        // return the palette, release the object and unlist the raster.
        DetachTargets(r);
        ReleaseObject(r);
        if (ext->palette) PaletteGiveBack(static_cast<PaletteRecord*>(ext->palette));
        ext->palette = nullptr;
        if (ext->object) static_cast<IUnknown*>(ext->object)->Release();
        ext->object = nullptr;
        ListRemove(r);
        return 1;
    case tvRASTERTYPEZBUFFER:
        ListRemove(r);
        DetachTargets(r);
        // The device's own depth surface was shared without a reference, so it is left alone.
        if (ext->object && !OwnDepthSurface(r)) static_cast<IUnknown*>(ext->object)->Release();
        ext->object = nullptr;
        return 1;
    case tvRASTERTYPECAMERA:
        ListRemove(r);
        return 1;
    default:
        TvErrorRaise(0, TvErrorCode(tvERRRASTERFORMAT, "type"));
        return 0;
    }
}

// The surface of level `level` (and the extension's cube face).
IDirect3DSurface9* LevelSurface(TvRaster* top, TvInt32 level) {
    // The returned surface carries a reference the caller must release; cube textures read their
    // face from the high nibble of ext->cube and their flag from the low nibble.
    TvD3D9RasterExt* ext = Ext(top);
    IDirect3DSurface9* s = nullptr;
    if (!ext->object) return nullptr;
    if (ext->cube & 0x0f) {
        auto* cube = static_cast<IDirect3DCubeTexture9*>(ext->object);
        if (FAILED(cube->GetCubeMapSurface(D3DCUBEMAP_FACES(ext->cube >> 4), UINT(level), &s)))
            return nullptr;
    } else {
        auto* t = static_cast<IDirect3DTexture9*>(ext->object);
        if (FAILED(t->GetSurfaceLevel(UINT(level), &s))) return nullptr;
    }
    return s;
}

// A camera's render-target surface, with a reference.
IDirect3DSurface9* RenderSurface(TvRaster* top, TvInt32 level) {
    // Every path that returns a surface returns one reference for the caller: GetBackBuffer adds
    // one, and the device back buffer gets an explicit AddRef.
    TvD3D9RasterExt* ext = Ext(top);
    if (top->type == tvRASTERTYPECAMERA) {
        IDirect3DSurface9* s = nullptr;
        if (ext->swapChain) {
            if (FAILED(ext->swapChain->GetBackBuffer(0, D3DBACKBUFFER_TYPE_MONO, &s)))
                return nullptr;
            return s;
        }
        s = TvD3D9GetBackBuffer();
        if (s) s->AddRef();
        return s;
    }
    // Other raster types have no render surface, so null is returned.
    if (top->type == tvRASTERTYPECAMERATEXTURE) return LevelSurface(top, level);
    return nullptr;
}

RECT SubRect(const TvRaster* r) {
    // The raster's rectangle inside its top raster, built from its offset and current size.
    return RECT{r->offsetX, r->offsetY, r->offsetX + r->width, r->offsetY + r->height};
}

TvBool Lock(void* out, void* in, TvInt32 number) {
    auto* r = static_cast<TvRaster*>(in);
    if (!r || !out) return 0;
    TvD3D9RasterExt* ext = Ext(r);
    if (ext->lockedLevel != 0xff || (r->privateFlags & (kLockedRead | kLockedWrite))) {
        TvErrorRaise(0, TvErrorCode(tvERRRASTERLOCK, "locked"));
        return 0;
    }
    // number carries the lock mode in its low byte and the mip level in the next byte, so (3 << 8)
    // | mode locks level 3.
    const TvInt32 mode = number & 0xff;
    const TvInt32 level = (number >> 8) & 0xff;
    // Read-only locks also skip the dirty region update, which would otherwise mark the texture
    // for a new upload.
    const DWORD flags = (mode & tvRASTERLOCKWRITE)
                            ? D3DLOCK_NOSYSLOCK
                            : (D3DLOCK_READONLY | D3DLOCK_NOSYSLOCK | D3DLOCK_NO_DIRTY_UPDATE);
    TvRaster* top = r->parent;
    const bool sub = IsSubRaster(r);
    RECT rect = SubRect(r);
    D3DLOCKED_RECT locked{};
    IDirect3DSurface9* surface = nullptr;
    switch (top->type) {
    // Textures are managed and can be locked in place, either the whole level or, for a sub
    // raster, only its rectangle.
    case tvRASTERTYPENORMAL:
    case tvRASTERTYPETEXTURE:
        surface = LevelSurface(top, level);
        if (!surface || FAILED(surface->LockRect(&locked, sub ? &rect : nullptr, flags))) {
            if (surface) surface->Release();
            TvErrorRaise(0, TvErrorCode(tvERRRASTERLOCK, level));
            return 0;
        }
        break;
    case tvRASTERTYPECAMERA:
    // Render targets cannot be locked directly: a system memory surface of the same size and
    // format is made, and for read locks the target's contents are copied into it first.
    case tvRASTERTYPECAMERATEXTURE: {
        IDirect3DSurface9* target = RenderSurface(top, level);
        D3DSURFACE_DESC desc{};
        if (!target || FAILED(target->GetDesc(&desc)) ||
            FAILED(Device()->CreateOffscreenPlainSurface(desc.Width, desc.Height, desc.Format,
                                                         D3DPOOL_SYSTEMMEM, &surface, nullptr))) {
            if (target) target->Release();
            TvErrorRaise(0, TvErrorCode(tvERRRASTERLOCK, "camera"));
            return 0;
        }
        bool ok =
            !(mode & tvRASTERLOCKREAD) || SUCCEEDED(Device()->GetRenderTargetData(target, surface));
        target->Release();
        if (!ok || FAILED(surface->LockRect(&locked, sub ? &rect : nullptr, 0))) {
            surface->Release();
            TvErrorRaise(0, TvErrorCode(tvERRRASTERLOCK, "camera"));
            return 0;
        }
        break;
    }
    default:
        TvErrorRaise(0, TvErrorCode(tvERRRASTERLOCK, "type"));
        return 0;
    }
    // Everything Unlock needs is kept in the extension: the surface holding the reference, the
    // locked rectangle and the level.
    ext->lockSurface = surface;
    ext->lockedRect = locked;
    ext->lockedLevel = TvUInt8(level);
    if (mode & tvRASTERLOCKREAD) r->privateFlags |= kLockedRead;
    if (mode & tvRASTERLOCKWRITE) r->privateFlags |= kLockedWrite;
    r->lockedPixels = static_cast<TvUInt8*>(locked.pBits);
    // While locked, width and height read as the level's size and stride as the lock pitch; for a
    // sub raster lockedPixels points at the first pixel of its rectangle.
    SetLockedSize(r, level);
    r->stride = locked.Pitch;
    *static_cast<TvUInt8**>(out) = r->lockedPixels;
    return 1;
}

TvBool Unlock(void*, void* in, TvInt32) {
    // Undoes Lock: unlocks the surface, writes camera contents back when the lock allowed writing,
    // clears the lock state and may rebuild mipmaps.
    auto* r = static_cast<TvRaster*>(in);
    if (!r) return 0;
    TvD3D9RasterExt* ext = Ext(r);
    if (ext->lockedLevel == 0xff || !ext->lockSurface) {
        TvErrorRaise(0, TvErrorCode(tvERRRASTERUNLOCK, "not locked"));
        return 0;
    }
    TvRaster* top = r->parent;
    const TvInt32 level = ext->lockedLevel;
    const bool wrote = (r->privateFlags & kLockedWrite) != 0;
    // Reads the automatic mipmap flag from the top raster's format byte, shifted back into flag
    // position.
    const bool autoFlag = (TvInt32(top->format) << 8) & tvRASTERFORMATAUTOMIPMAP;
    IDirect3DSurface9* surface = ext->lockSurface;
    // The surface is unlocked before the size is restored and before any copy back, since
    // UpdateSurface needs an unlocked source.
    surface->UnlockRect();
    RestoreLockedSize(r);
    r->lockedPixels = nullptr;
    r->stride = 0;
    bool buildMips = false;
    // Cameras copy the written system memory surface back to their render target, a sub raster
    // only over its own rectangle at the same position.
    if (top->type == tvRASTERTYPECAMERA || top->type == tvRASTERTYPECAMERATEXTURE) {
        if (wrote) {
            IDirect3DSurface9* target = RenderSurface(top, level);
            if (target) {
                RECT rect = SubRect(r);
                POINT at{rect.left, rect.top};
                if (IsSubRaster(r))
                    Device()->UpdateSurface(surface, &rect, target, &at);
                else
                    Device()->UpdateSurface(surface, nullptr, target, nullptr);
                target->Release();
            }
            // Camera textures always rebuild their lower levels after a written level 0 when the
            // automatic flag is set.
            buildMips = top->type == tvRASTERTYPECAMERATEXTURE && autoFlag && level == 0;
        }
    } else {
        // Textures only run the engine's builder when the device is not generating mipmaps itself.
        buildMips = wrote && autoFlag && level == 0 && !(Ext(top)->automaticMipmap & 0x0f);
    }
    surface->Release();
    ext->lockSurface = nullptr;
    ext->lockedRect = D3DLOCKED_RECT{};
    ext->lockedLevel = 0xff;
    r->privateFlags &= TvUInt8(~(kLockedRead | kLockedWrite));
    // The builder runs after the lock state has been cleared, so the raster is unlocked again by
    // then.
    if (buildMips) {
        TvTextureMipmapBuilder builder = TvTextureGetMipmapBuilder();
        if (builder) builder(top, nullptr);
    }
    return 1;
}

TvBool PaletteLock(void* out, void* in, TvInt32 mode) {
    // Gives the caller the top raster's palette entries directly; nothing reaches the device until
    // PaletteUnlock, and only palettised rasters of the texture types qualify.
    auto* r = static_cast<TvRaster*>(in);
    if (!r || !out) return 0;
    TvRaster* top = r->parent;
    auto* palette = static_cast<PaletteRecord*>(Ext(top)->palette);
    if ((top->type != tvRASTERTYPENORMAL && top->type != tvRASTERTYPETEXTURE &&
         top->type != tvRASTERTYPECAMERATEXTURE) ||
        !palette) {
        TvErrorRaise(0, TvErrorCode(tvERRRASTERLOCK, "palette"));
        return 0;
    }
    r->lockedPalette = palette->entries;
    r->privateFlags |= tvRASTERPALETTELOCKED;
    // The write flag tells PaletteUnlock whether the entries must be sent to the device.
    if (mode & tvRASTERLOCKWRITE) r->privateFlags |= tvRASTERLOCKEDWRITE;
    *static_cast<TvUInt8**>(out) = palette->entries;
    return 1;
}

TvBool PaletteUnlock(void*, void* in, TvInt32) {
    auto* r = static_cast<TvRaster*>(in);
    if (!r) return 0;
    TvRaster* top = r->parent;
    auto* palette = static_cast<PaletteRecord*>(Ext(top)->palette);
    if ((top->type != tvRASTERTYPENORMAL && top->type != tvRASTERTYPETEXTURE &&
         top->type != tvRASTERTYPECAMERATEXTURE) ||
        !(r->privateFlags & tvRASTERPALETTELOCKED)) {
        TvErrorRaise(0, TvErrorCode(tvERRRASTERUNLOCK, "palette"));
        return 0;
    }
    // Only write locks send the entries, to the device palette slot numbered by the record; the
    // entries are read as an array of PALETTEENTRY.
    if ((r->privateFlags & tvRASTERLOCKEDWRITE) && palette && Device())
        Device()->SetPaletteEntries(UINT(palette->number),
                                    reinterpret_cast<const PALETTEENTRY*>(palette->entries));
    r->lockedPalette = nullptr;
    r->privateFlags &= TvUInt8(~(tvRASTERPALETTELOCKED | tvRASTERLOCKEDWRITE));
    return 1;
}

TvBool MipLevels(void* out, void* in, TvInt32) {
    // Texture types report the created object's real level count, or a full chain from their size
    // when there is no object; other types report 1.
    auto* r = static_cast<TvRaster*>(in);
    if (!r || !out) return 0;
    TvRaster* top = r->parent;
    TvD3D9RasterExt* ext = Ext(top);
    TvInt32 levels = 1;
    if (top->type == tvRASTERTYPENORMAL || top->type == tvRASTERTYPETEXTURE ||
        top->type == tvRASTERTYPECAMERATEXTURE) {
        if (ext->object)
            levels = TvInt32(static_cast<IDirect3DBaseTexture9*>(
                                 (ext->cube & 0x0f)
                                     ? static_cast<IDirect3DBaseTexture9*>(
                                           static_cast<IDirect3DCubeTexture9*>(ext->object))
                                     : static_cast<IDirect3DBaseTexture9*>(
                                           static_cast<IDirect3DTexture9*>(ext->object)))
                                 ->GetLevelCount());
        else
            levels = LevelsOf(top->width, top->height);
    }
    *static_cast<TvInt32*>(out) = levels;
    return 1;
}

TvBool TextureRaster(void* out, void* in, TvInt32) {
    // Each raster here is its own texture raster, so the input is handed back unchanged.
    if (out) *static_cast<TvRaster**>(out) = static_cast<TvRaster*>(in);
    return 1;
}

TvBool SubRaster(void* out, void* in, TvInt32) {
    // A sub raster starts with its parent's size, depth, type and format and points at the top
    // raster; its offset is left for the caller to set.
    auto* sub = static_cast<TvRaster*>(out);
    auto* parent = static_cast<TvRaster*>(in);
    if (!sub || !parent) return 0;
    sub->width = parent->width;
    sub->height = parent->height;
    sub->depth = parent->depth;
    sub->type = parent->type;
    sub->format = parent->format;
    sub->lockedPixels = nullptr;
    sub->parent = parent->parent;
    // With an extension the sub raster is marked unlocked, so it can be locked independently of
    // its parent.
    if (TvD3D9RasterExt* ext = Ext(sub)) {
        ext->lockedLevel = 0xff;
        ext->lockSurface = nullptr;
    }
    return 1;
}

TvBool ColourToPixelFn(void* out, void* in, TvInt32 format) {
    // Both wrappers only check their pointers and forward to the public conversion functions,
    // which take the format code directly.
    if (!out || !in) return 0;
    return TvD3D9ColourToPixel(static_cast<TvUInt32*>(out), static_cast<const TvRGBA*>(in), format);
}
TvBool PixelToColourFn(void* out, void* in, TvInt32 format) {
    if (!out || !in) return 0;
    return TvD3D9PixelToColour(static_cast<TvRGBA*>(out), *static_cast<const TvUInt32*>(in),
                               format);
}

// ---- Drawing context: clear and raster-to-raster drawing ------------------------------

TvBool SetContext(void*, void* in, TvInt32) {
    // No check is made here; a null raster makes later clear and render calls fail.
    m.context = static_cast<TvRaster*>(in);
    return 1;
}

// Fills the context raster, or the part of it under rect, with an ARGB colour; rect is relative to
// the raster and is clipped against it.
TvBool FillContext(const TvD3D9Rect* rect, TvUInt32 colour) {
    TvRaster* r = m.context;
    if (!r || !Device()) return 0;
    // Works in top-raster coordinates, since SubRect adds the raster's offset; a rectangle that
    // clips to nothing counts as done.
    RECT area = SubRect(r);
    if (rect) {
        area.left = std::max<LONG>(area.left, r->offsetX + rect->x);
        area.top = std::max<LONG>(area.top, r->offsetY + rect->y);
        area.right = std::min<LONG>(area.right, r->offsetX + rect->x + rect->w);
        area.bottom = std::min<LONG>(area.bottom, r->offsetY + rect->y + rect->h);
        if (area.left >= area.right || area.top >= area.bottom) return 1;
    }
    TvRaster* top = r->parent;
    // Render targets are filled on the device with ColorFill, which takes the colour as ARGB
    // directly.
    if (top->type == tvRASTERTYPECAMERA || top->type == tvRASTERTYPECAMERATEXTURE) {
        IDirect3DSurface9* target = RenderSurface(top, 0);
        if (!target) return 0;
        HRESULT hr = Device()->ColorFill(target, &area, D3DCOLOR(colour));
        target->Release();
        return SUCCEEDED(hr) ? 1 : 0;
    }
    if (top->type != tvRASTERTYPENORMAL && top->type != tvRASTERTYPETEXTURE) return 0;
    // The ARGB word is split into channels: 0x80FF0000 gives red 255, green 0, blue 0 and alpha
    // 128.
    TvRGBA c{TvUInt8(colour >> 16), TvUInt8(colour >> 8), TvUInt8(colour), TvUInt8(colour >> 24)};
    TvUInt32 pixel = 0;
    const TvInt32 format =
        (TvInt32(top->format) << 8) & (tvRASTERFORMATPIXELFORMATMASK | tvRASTERFORMATPAL8);
    // There is no nearest-index search, so palettised rasters cannot be filled.
    if (format & tvRASTERFORMATPAL8) return 0; // no colour to index mapping
    if (!TvD3D9ColourToPixel(&pixel, &c, format)) return 0;
    // The whole top raster is locked at level 0, and the loops are also bounded by its size.
    TvUInt8* pixels = TvRasterLock(top, 0, tvRASTERLOCKWRITE | tvRASTERLOCKREAD);
    if (!pixels) return 0;
    const TvInt32 bytes = top->depth / 8;
    for (LONG y = area.top; y < area.bottom && y < top->height; ++y) {
        TvUInt8* row = pixels + TvInt64(y) * top->stride;
        for (LONG x = area.left; x < area.right && x < top->width; ++x)
            std::memcpy(row + x * bytes, &pixel, size_t(bytes));
    }
    TvRasterUnlock(top);
    return 1;
}

TvBool Clear(void*, void*, TvInt32 colour) {
    return FillContext(nullptr, TvUInt32(colour));
}
TvBool ClearRect(void*, void* in, TvInt32 colour) {
    if (!in) return 0;
    return FillContext(static_cast<const TvD3D9Rect*>(in), TvUInt32(colour));
}

void RefuseCombination() {
    Message("SRC, DST Raster render combination not supported");
}

// Copies the overlap of two locked rectangles of one format, row by row.
void CopyLockedRect(const D3DLOCKED_RECT& out, const RECT& to, const D3DLOCKED_RECT& in,
                    const RECT& from, D3DFORMAT format) {
    // Bytes per pixel come from the format table; both pBits already point at their rectangle's
    // corner because LockRect was given those rectangles.
    const TvInt32 bytes = TvD3D9GetFormatInfo(TvUInt32(format)).depth / 8;
    // Only the overlap of the two rectangles is copied, so a larger rectangle on either side is
    // never overrun.
    const LONG rows = std::min(from.bottom - from.top, to.bottom - to.top);
    const LONG cols = std::min(from.right - from.left, to.right - to.left);
    for (LONG row = 0; row < rows; ++row)
        std::memcpy(static_cast<BYTE*>(out.pBits) + row * out.Pitch,
                    static_cast<const BYTE*>(in.pBits) + row * in.Pitch, size_t(cols * bytes));
}

// Draws `source` into the context raster over `area` (whole size when
// `scaled` is false). `blend`: the render form rather than render fast.
TvBool Render(TvRaster* source, const TvD3D9Rect* area, bool scaled, bool blend) {
    // Copies or draws the source into the context raster; depth buffers on either side are refused
    // with a message.
    TvRaster* destination = m.context;
    IDirect3DDevice9* device = Device();
    if (!source || !device) return 0;
    if (!destination || destination->type == tvRASTERTYPEZBUFFER ||
        source->type == tvRASTERTYPEZBUFFER) {
        RefuseCombination();
        return 0;
    }
    const TvInt32 x = area ? area->x : 0, y = area ? area->y : 0;
    // Without scaling the destination rectangle has the source's size at (x, y); with scaling and
    // a rectangle its width and height come from the rectangle.
    const TvInt32 w = scaled && area ? area->w : source->width;
    const TvInt32 h = scaled && area ? area->h : source->height;
    RECT from = SubRect(source);
    RECT to{destination->offsetX + x, destination->offsetY + y, destination->offsetX + x + w,
            destination->offsetY + y + h};
    TvRaster* dtop = destination->parent;
    TvRaster* stop = source->parent;
    const bool destinationCamera =
        dtop->type == tvRASTERTYPECAMERA || dtop->type == tvRASTERTYPECAMERATEXTURE;
    // A non-camera source drawn into a render target becomes a textured quad, which can scale,
    // filter and blend.
    if (destinationCamera && stop->type != tvRASTERTYPECAMERA) {
        // A textured quad in screen space.
        IDirect3DBaseTexture9* texture = TvD3D9RasterGetTexture(stop);
        IDirect3DSurface9* target = RenderSurface(dtop, 0);
        if (!texture || !target) {
            if (target) target->Release();
            return 0;
        }
        IDirect3DSurface9* previous = nullptr;
        // GetRenderTarget adds a reference; the old target is put back and released at the end, or
        // the back buffer is used when there was none.
        device->GetRenderTarget(0, &previous);
        TvD3D9SetRenderTarget(0, target);
        D3DVIEWPORT9 viewport{DWORD(to.left), DWORD(to.top), DWORD(w), DWORD(h), 0.0f, 1.0f};
        device->SetViewport(&viewport);
        struct Vertex {
            float x, y, z, rhw;
            float u, v;
        };
        const float tw = float(stop->width), th = float(stop->height);
        // Texture coordinates are the source rectangle over the top raster's size: {16,0,48,32} on
        // 64x64 gives u 0.25 to 0.75 and v 0 to 0.5.
        const float u0 = float(from.left) / tw, v0 = float(from.top) / th;
        const float u1 = float(from.right) / tw, v1 = float(from.bottom) / th;
        // Shifting by half a pixel lines texel centres up with pixel centres under Direct3D 9's
        // rasterisation rules, so an unscaled copy is exact.
        const float x0 = float(to.left) - 0.5f, y0 = float(to.top) - 0.5f;
        const float x1 = float(to.right) - 0.5f, y1 = float(to.bottom) - 0.5f;
        const Vertex quad[4] = {{x0, y0, 0, 1, u0, v0},
                                {x1, y0, 0, 1, u1, v0},
                                {x0, y1, 0, 1, u0, v1},
                                {x1, y1, 0, 1, u1, v1}};
        // Through the state caches, so that they stay true to the device.
        TvUInt32 zEnable = 0, blending = 0, cull = 0, source = 0, destination = 0;
        // Only these five render states are saved and put back afterwards; the texture stage and
        // sampler states set below stay as they are left.
        TvD3D9GetRenderStateDeferred(D3DRS_ZENABLE, &zEnable);
        TvD3D9GetRenderStateDeferred(D3DRS_ALPHABLENDENABLE, &blending);
        TvD3D9GetRenderStateDeferred(D3DRS_CULLMODE, &cull);
        TvD3D9GetRenderStateDeferred(D3DRS_SRCBLEND, &source);
        TvD3D9GetRenderStateDeferred(D3DRS_DESTBLEND, &destination);
        TvD3D9SetRaster(stop, 0);
        TvD3D9SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
        TvD3D9SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
        TvD3D9SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
        TvD3D9SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
        TvD3D9SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_DISABLE);
        // Linear filtering only for scaled drawing; unscaled copies use point sampling to keep
        // pixels exact.
        TvD3D9SetSamplerState(0, D3DSAMP_MINFILTER, scaled ? D3DTEXF_LINEAR : D3DTEXF_POINT);
        TvD3D9SetSamplerState(0, D3DSAMP_MAGFILTER, scaled ? D3DTEXF_LINEAR : D3DTEXF_POINT);
        TvD3D9SetSamplerState(0, D3DSAMP_MIPFILTER, D3DTEXF_NONE);
        TvD3D9SetRenderStateDeferred(D3DRS_ZENABLE, FALSE);
        TvD3D9SetRenderStateDeferred(D3DRS_CULLMODE, D3DCULL_NONE);
        TvD3D9SetRenderStateDeferred(D3DRS_ALPHABLENDENABLE, blend ? TRUE : FALSE);
        if (blend) {
            TvD3D9SetRenderStateDeferred(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
            TvD3D9SetRenderStateDeferred(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
        }
        // Deferred states are flushed before the draw, so the device sees them.
        TvD3D9FlushRenderStates();
        TvD3D9SetVertexShader(nullptr);
        TvD3D9SetFVF(D3DFVF_XYZRHW | D3DFVF_TEX1);
        // A scene is begun and ended here only when the engine is not already inside one.
        const bool ownScene = !TvD3D9InScene();
        HRESULT hr = ownScene ? device->BeginScene() : D3D_OK;
        if (SUCCEEDED(hr))
            hr = device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(Vertex));
        if (ownScene) device->EndScene();
        TvD3D9SetRaster(nullptr, 0);
        TvD3D9SetRenderStateDeferred(D3DRS_ZENABLE, zEnable);
        TvD3D9SetRenderStateDeferred(D3DRS_CULLMODE, cull);
        TvD3D9SetRenderStateDeferred(D3DRS_ALPHABLENDENABLE, blending);
        TvD3D9SetRenderStateDeferred(D3DRS_SRCBLEND, source);
        TvD3D9SetRenderStateDeferred(D3DRS_DESTBLEND, destination);
        TvD3D9SetRenderTarget(0, previous ? previous : TvD3D9GetBackBuffer());
        if (previous) previous->Release();
        target->Release();
        return SUCCEEDED(hr) ? 1 : 0;
    }
    // Surface copies.
    IDirect3DSurface9* src =
        stop->type == tvRASTERTYPECAMERA ? RenderSurface(stop, 0) : LevelSurface(stop, 0);
    IDirect3DSurface9* dst = destinationCamera ? RenderSurface(dtop, 0) : LevelSurface(dtop, 0);
    HRESULT hr = D3DERR_INVALIDCALL;
    if (src && dst) {
        D3DSURFACE_DESC sd{}, dd{};
        src->GetDesc(&sd);
        dst->GetDesc(&dd);
        // Default pool to default pool uses StretchRect, which can scale and is done on the
        // device.
        if (sd.Pool == D3DPOOL_DEFAULT && dd.Pool == D3DPOOL_DEFAULT) {
            hr = device->StretchRect(src, &from, dst, &to, D3DTEXF_POINT);
        } else if (sd.Usage & D3DUSAGE_RENDERTARGET) {
            // A render target into a managed texture: through system memory.
            IDirect3DSurface9* copy = nullptr;
            if (SUCCEEDED(device->CreateOffscreenPlainSurface(sd.Width, sd.Height, sd.Format,
                                                              D3DPOOL_SYSTEMMEM, &copy, nullptr))) {
                hr = device->GetRenderTargetData(src, copy);
                D3DLOCKED_RECT in{}, outRect{};
                if (SUCCEEDED(hr) && sd.Format == dd.Format &&
                    SUCCEEDED(copy->LockRect(&in, &from, D3DLOCK_READONLY))) {
                    if (SUCCEEDED(dst->LockRect(&outRect, &to, 0))) {
                        CopyLockedRect(outRect, to, in, from, sd.Format);
                        dst->UnlockRect();
                    } else {
                        hr = D3DERR_INVALIDCALL;
                    }
                    copy->UnlockRect();
                } else {
                    hr = D3DERR_INVALIDCALL;
                }
                copy->Release();
            }
        } else if (sd.Format == dd.Format) {
            D3DLOCKED_RECT in{}, outRect{};
            hr = src->LockRect(&in, &from, D3DLOCK_READONLY);
            if (SUCCEEDED(hr)) {
                IDirect3DSurface9* staging = nullptr;
                if (dd.Pool == D3DPOOL_DEFAULT) {
                    // Into a render target: staged in system memory.
                    hr = device->CreateOffscreenPlainSurface(dd.Width, dd.Height, dd.Format,
                                                             D3DPOOL_SYSTEMMEM, &staging, nullptr);
                }
                IDirect3DSurface9* write = staging ? staging : dst;
                // The staging surface has the destination's size, so the destination rectangle is
                // valid on it too.
                if (SUCCEEDED(hr) && SUCCEEDED(write->LockRect(&outRect, &to, 0))) {
                    CopyLockedRect(outRect, to, in, from, sd.Format);
                    write->UnlockRect();
                    if (staging) {
                        POINT at{to.left, to.top};
                        hr = device->UpdateSurface(staging, &to, dst, &at);
                    }
                } else {
                    hr = D3DERR_INVALIDCALL;
                }
                if (staging) staging->Release();
                src->UnlockRect();
            }
        }
    }
    if (src) src->Release();
    if (dst) dst->Release();
    // Pairs that fit none of the branches, such as differing formats, leave hr at
    // D3DERR_INVALIDCALL and return 0.
    return SUCCEEDED(hr) ? 1 : 0;
}

TvBool RenderFn(void* out, void* in, TvInt32) {
    // The rectangle arrives through out and the source through in; the fast form differs only in
    // drawing without blending.
    return Render(static_cast<TvRaster*>(in), static_cast<const TvD3D9Rect*>(out), false, true);
}
TvBool RenderScaledFn(void* out, void* in, TvInt32) {
    return Render(static_cast<TvRaster*>(in), static_cast<const TvD3D9Rect*>(out), true, true);
}
TvBool RenderFastFn(void* out, void* in, TvInt32) {
    return Render(static_cast<TvRaster*>(in), static_cast<const TvD3D9Rect*>(out), false, false);
}

// ---- Video-memory list across a reset ---------------------------------------------

TvBool Start() {
    // Reads the display format and forgets any previous context.
    ReadDisplay();
    m.context = nullptr;
    return 1;
}

void Stop() {
    // Rasters are destroyed by then; what is left of the lists goes.
    for (ListNode* n = m.head; n; n = n->next)
        if (n->saved) n->saved->Release();
    // Nodes are not returned one by one; destroying the node free list takes them all.
    m.head = nullptr;
    if (m.nodes) TvFreeListDestroy(m.nodes);
    if (m.palettes) TvFreeListDestroy(m.palettes);
    m.nodes = m.palettes = nullptr;
    if (m.freeNumbers) TvFree(m.freeNumbers);
    m.freeNumbers = nullptr;
    // Palette numbers start from 0 again after a restart.
    m.freeCount = m.freeCapacity = m.nextNumber = 0;
    m.context = nullptr;
}

void Invalidate() {
    // Before a device reset: releases or saves each listed raster's default-pool object and
    // remembers the old back buffer size for Restore.
    IDirect3DDevice9* device = Device();
    if (IDirect3DSurface9* back = TvD3D9GetBackBuffer()) {
        D3DSURFACE_DESC desc{};
        if (SUCCEEDED(back->GetDesc(&desc))) {
            // The old back buffer size lets Restore scale cameras in proportion to the new one.
            m.backWidth = desc.Width;
            m.backHeight = desc.Height;
        }
    }
    for (ListNode* n = m.head; n; n = n->next) {
        TvRaster* r = n->raster;
        // A sub raster shares its top raster's object, which is handled through the top raster's
        // own node.
        if (IsSubRaster(r)) continue;
        TvD3D9RasterExt* ext = Ext(r);
        switch (r->type) {
        case tvRASTERTYPENORMAL:
        case tvRASTERTYPETEXTURE:
            // Only depth-format textures are in the default pool; managed textures survive the
            // reset untouched.
            if (ext->object && IsDepthFormat(TvUInt32(ext->format))) {
                ReleaseObject(r);
                static_cast<IUnknown*>(ext->object)->Release();
                ext->object = nullptr;
            }
            break;
        case tvRASTERTYPEZBUFFER:
            // Recorded before the object goes, since after the reset the device may hold a
            // different depth surface.
            n->ownDepth = OwnDepthSurface(r);
            DetachTargets(r);
            if (ext->object && !n->ownDepth) static_cast<IUnknown*>(ext->object)->Release();
            ext->object = nullptr;
            break;
        case tvRASTERTYPECAMERA:
            if (ext->swapChain) ext->swapChain->Release();
            ext->swapChain = nullptr;
            break;
        case tvRASTERTYPECAMERATEXTURE:
            if (!ext->object) break;
            // Level 0 is kept in system memory and put back after the reset.
            if (IDirect3DSurface9* level = LevelSurface(r, 0)) {
                D3DSURFACE_DESC desc{};
                // Level 0 is saved only once per reset; if creating the copy works but fetching
                // the target data fails, the copy is dropped and nothing is restored.
                if (!n->saved && SUCCEEDED(level->GetDesc(&desc)) &&
                    SUCCEEDED(device->CreateOffscreenPlainSurface(desc.Width, desc.Height,
                                                                  desc.Format, D3DPOOL_SYSTEMMEM,
                                                                  &n->saved, nullptr)) &&
                    FAILED(device->GetRenderTargetData(level, n->saved))) {
                    n->saved->Release();
                    n->saved = nullptr;
                }
                level->Release();
            }
            // Unbinding and cache clearing come before the release, as in Destroy.
            DetachTargets(r);
            ReleaseObject(r);
            static_cast<IUnknown*>(ext->object)->Release();
            ext->object = nullptr;
            break;
        }
    }
}

TvBool Restore() {
    // After a device reset: rebuilds each listed raster's object, reloads palettes and restores
    // saved contents; a failure marks the result but the loop continues for the other rasters.
    IDirect3DDevice9* device = Device();
    if (!device) return 0;
    // The display mode may have changed with the reset, so formats chosen below follow the new
    // one.
    ReadDisplay();
    bool ok = true;
    UINT newWidth = 0, newHeight = 0;
    if (IDirect3DSurface9* back = TvD3D9GetBackBuffer()) {
        D3DSURFACE_DESC desc{};
        if (SUCCEEDED(back->GetDesc(&desc))) {
            newWidth = desc.Width;
            newHeight = desc.Height;
        }
    }
    for (ListNode* n = m.head; n; n = n->next) {
        TvRaster* r = n->raster;
        if (IsSubRaster(r)) continue;
        TvD3D9RasterExt* ext = Ext(r);
        switch (r->type) {
        case tvRASTERTYPENORMAL:
        case tvRASTERTYPETEXTURE:
            // Device palettes do not survive a reset, so each palettised texture sends its entries
            // to its slot again.
            if (ext->palette) {
                auto* palette = static_cast<PaletteRecord*>(ext->palette);
                device->SetPaletteEntries(UINT(palette->number),
                                          reinterpret_cast<const PALETTEENTRY*>(palette->entries));
            }
            if (!ext->object && IsDepthFormat(TvUInt32(ext->format)) &&
                !(r->flags & kDontAllocate)) {
                IDirect3DTexture9* t = nullptr;
                if (FAILED(device->CreateTexture(UINT(r->width), UINT(r->height), 1,
                                                 D3DUSAGE_DEPTHSTENCIL, D3DFORMAT(ext->format),
                                                 D3DPOOL_DEFAULT, &t, nullptr)))
                    ok = false;
                ext->object = t;
            }
            break;
        case tvRASTERTYPEZBUFFER: {
            if (r->flags & kDontAllocate) break;
            // A depth buffer that shared the device's surface takes the new one and the new back
            // buffer size with it.
            if (n->ownDepth && TvD3D9GetDepthSurface()) {
                // It used the device's own surface: take the new one at the new size.
                r->width = TvInt32(newWidth);
                r->height = TvInt32(newHeight);
                ext->object = TvD3D9GetDepthSurface();
                break;
            }
            // Other depth buffers are rebuilt at their kept size, each side at least 1.
            r->width = std::max(1, r->width);
            r->height = std::max(1, r->height);
            if (!CreateDepthSurface(r)) ok = false;
            break;
        }
        case tvRASTERTYPECAMERA:
            if (ext->swapChainWindow) {
                // A window camera gets a fresh additional swap chain; in windowed mode a back
                // buffer side of 0 takes the window's client size, and 1 is used when the client
                // area is empty.
                D3DPRESENT_PARAMETERS pp = *TvD3D9GetPresentParameters();
                RECT client{};
                GetClientRect(ext->swapChainWindow, &client);
                pp.hDeviceWindow = ext->swapChainWindow;
                pp.BackBufferWidth = client.right > client.left ? 0 : 1;
                pp.BackBufferHeight = client.bottom > client.top ? 0 : 1;
                IDirect3DSwapChain9* chain = nullptr;
                if (FAILED(device->CreateAdditionalSwapChain(&pp, &chain))) {
                    ok = false;
                    break;
                }
                ext->swapChain = chain;
                D3DPRESENT_PARAMETERS made{};
                if (SUCCEEDED(chain->GetPresentParameters(&made))) {
                    // The chain's real size becomes the camera's size.
                    r->width = TvInt32(made.BackBufferWidth);
                    r->height = TvInt32(made.BackBufferHeight);
                }
            } else if (m.backWidth && m.backHeight) {
                // Other cameras scale with the back buffer: 400x300 on an 800x600 back buffer
                // becomes 512x384 on 1024x768.
                r->width = TvInt32(TvInt64(r->width) * newWidth / m.backWidth);
                r->height = TvInt32(TvInt64(r->height) * newHeight / m.backHeight);
            }
            // Cameras always follow the display format, so their format, depth and format byte are
            // renewed.
            ext->format = m.display;
            r->depth = DisplayDepth();
            r->format = TvUInt8(CodeOf(m.display) >> 8);
            break;
        case tvRASTERTYPECAMERATEXTURE:
            if (r->flags & kDontAllocate) break;
            // CreateRenderTexture runs the size through AdjustSize again and may fall back to the
            // display format.
            if (!ext->object && !CreateRenderTexture(r)) {
                ok = false;
                break;
            }
            if (n->saved) {
                if (IDirect3DSurface9* level = LevelSurface(r, 0)) {
                    // Saved level 0 contents go back into the new texture and the saved copy is
                    // released.
                    device->UpdateSurface(n->saved, nullptr, level, nullptr);
                    level->Release();
                }
                n->saved->Release();
                n->saved = nullptr;
            }
            break;
        }
    }
    return ok ? 1 : 0;
}

} // namespace

// ---- Shared helpers ---------------------------------------------------------------------

TvD3D9RasterExt* Ext(TvRaster* raster) {
    // A negative offset means no extension space is registered for rasters, and null is returned;
    // otherwise the extension lies at that offset inside the raster.
    TvInt32 offset = TvD3D9RasterExtOffset();
    return offset < 0 ? nullptr : TvPluginData<TvD3D9RasterExt>(raster, offset);
}

D3DFORMAT DisplayFormat() {
    // Reads the display format on first use, so callers outside Start and Restore still get a
    // concrete format.
    if (m.display == D3DFMT_UNKNOWN) ReadDisplay();
    return m.display;
}

TvInt32 DisplayDepth() {
    // Only the three 16-bit display formats count as 16 bits; every other format, including
    // unknown ones, counts as 32.
    switch (DisplayFormat()) {
    case D3DFMT_R5G6B5:
    case D3DFMT_X1R5G5B5:
    case D3DFMT_A1R5G5B5:
        return 16;
    default:
        return 32;
    }
}

bool Supported(DWORD usage, D3DRESOURCETYPE type, D3DFORMAT format) {
    IDirect3D9* d3d = TvD3D9GetDirect3D();
    // Checks the HAL device of the current adapter with the display format as adapter format.
    return d3d && SUCCEEDED(d3d->CheckDeviceFormat(Adapter(), D3DDEVTYPE_HAL, DisplayFormat(),
                                                   usage, type, format));
}

bool CanAutoMipmap(DWORD usage, D3DFORMAT format) {
    IDirect3D9* d3d = TvD3D9GetDirect3D();
    // Comparing with D3D_OK rather than using SUCCEEDED excludes D3DOK_NOAUTOGEN, which Direct3D 9
    // returns when the format is usable but mipmaps would not be generated.
    return d3d && (Caps().Caps2 & D3DCAPS2_CANAUTOGENMIPMAP) &&
           d3d->CheckDeviceFormat(Adapter(), D3DDEVTYPE_HAL, DisplayFormat(), usage,
                                  D3DRTYPE_TEXTURE, format) == D3D_OK;
}

bool DepthMatches(D3DFORMAT depthFormat) {
    IDirect3D9* d3d = TvD3D9GetDirect3D();
    // The depth format is checked against the back buffer format of the current present
    // parameters.
    return d3d && SUCCEEDED(d3d->CheckDepthStencilMatch(
                      Adapter(), D3DDEVTYPE_HAL, DisplayFormat(),
                      TvD3D9GetPresentParameters()->BackBufferFormat, depthFormat));
}

TvInt32 DeviceDepthBits() {
    // Depth formats other than 16 bits, such as 24-bit ones, count as 32.
    TvInt32 bits =
        TvD3D9GetFormatInfo(TvUInt32(TvD3D9GetPresentParameters()->AutoDepthStencilFormat)).depth;
    return bits == 16 ? 16 : 32;
}

D3DFORMAT D3DFormatOf(TvInt32 code) {
    // The 888 code maps to X8R8G8B8, which is why FormatDepth counts it as 32 bits; codes without
    // a mapping give D3DFMT_UNKNOWN.
    switch (code & tvRASTERFORMATPIXELFORMATMASK) {
    case tvRASTERFORMAT1555:
        return D3DFMT_A1R5G5B5;
    case tvRASTERFORMAT565:
        return D3DFMT_R5G6B5;
    case tvRASTERFORMAT4444:
        return D3DFMT_A4R4G4B4;
    case tvRASTERFORMATL8:
        return D3DFMT_L8;
    case tvRASTERFORMAT8888:
        return D3DFMT_A8R8G8B8;
    case tvRASTERFORMAT888:
        return D3DFMT_X8R8G8B8;
    case tvRASTERFORMATZ16:
        return D3DFMT_D16;
    case tvRASTERFORMATZ24:
        return D3DFMT_D24X8;
    case tvRASTERFORMATZ32:
        return D3DFMT_D32;
    case tvRASTERFORMAT555:
        return D3DFMT_X1R5G5B5;
    default:
        return D3DFMT_UNKNOWN;
    }
}

TvInt32 CodeOf(D3DFORMAT format) {
    // The reverse mapping is read from the shared format table and masked to the pixel-format
    // bits.
    return TvD3D9GetFormatInfo(TvUInt32(format)).rasterFormat & tvRASTERFORMATPIXELFORMATMASK;
}

bool HasAlpha(D3DFORMAT format) {
    return TvD3D9GetFormatInfo(TvUInt32(format)).alpha != 0;
}

void AdjustSize(TvInt32* width, TvInt32* height, TvInt32 type, TvInt32 flags) {
    // Clamps the size to the device's maximum texture size, rounds it down to powers of two where
    // the device needs them, and makes it square for devices that only take square textures.
    const D3DCAPS9& caps = Caps();
    if (caps.MaxTextureWidth) *width = std::min(*width, TvInt32(caps.MaxTextureWidth));
    if (caps.MaxTextureHeight) *height = std::min(*height, TvInt32(caps.MaxTextureHeight));
    // Rounds down to a power of two: for 300, p doubles while p <= 150 and stops at 256; zero and
    // negative values come back unchanged.
    auto floorPow2 = [](TvInt32 v) {
        TvInt32 p = 1;
        while (p <= v / 2)
            p <<= 1;
        return v > 0 ? p : v;
    };
    const bool pow2 = (caps.TextureCaps & D3DPTEXTURECAPS_POW2) != 0;
    const bool conditional = (caps.TextureCaps & D3DPTEXTURECAPS_NONPOW2CONDITIONAL) != 0;
    const bool mipmapped = (flags & tvRASTERFORMATMIPMAP) && (type & tvRASTERTYPEMASK) != 0;
    // Power-of-two rounding applies when the device requires it and either the texture is
    // mipmapped or the device has no conditional support for other sizes.
    if (pow2 && (mipmapped || !conditional)) {
        *width = floorPow2(*width);
        *height = floorPow2(*height);
    }
    // Square-only devices get the smaller side for both: 256x64 becomes 64x64.
    if (caps.TextureCaps & D3DPTEXTURECAPS_SQUAREONLY) *width = *height = std::min(*width, *height);
}

TvInt32 ChooseFormat(TvInt32 type, TvInt32 flags) {
    // Maps a requested type and format to a format the device can use, degrading step by step
    // instead of failing; the flag nibble is kept in the result.
    const TvInt32 code = flags & tvRASTERFORMATPIXELFORMATMASK;
    TvInt32 rest = flags & 0xf000;
    auto texture = [](TvInt32 c) { return SupportedTexture(c); };
    switch (type) {
    case tvRASTERTYPENORMAL:
    case tvRASTERTYPETEXTURE:
        if (code == 0) {
            if ((rest & tvRASTERFORMATPAL8) && P8Supported())
                return rest | (AlphaPalette() ? tvRASTERFORMAT8888 : tvRASTERFORMAT888);
            // Without P8 support the palette flags are dropped and a direct-colour format is
            // chosen as for code 0.
            rest &= ~(tvRASTERFORMATPAL8 | tvRASTERFORMATPAL4);
            return rest | (texture(tvRASTERFORMAT8888)   ? tvRASTERFORMAT8888
                           : texture(tvRASTERFORMAT4444) ? tvRASTERFORMAT4444
                                                         : tvRASTERFORMAT1555);
        }
        // 4-bit palettes are promoted to 8-bit ones.
        if (rest & tvRASTERFORMATPAL4) rest = (rest & ~tvRASTERFORMATPAL4) | tvRASTERFORMATPAL8;
        if (rest & tvRASTERFORMATPAL8) {
            if (P8Supported() && (code != tvRASTERFORMAT8888 || AlphaPalette())) return rest | code;
            rest &= ~tvRASTERFORMATPAL8;
            // When the palette cannot be kept, 888 entries become 888 texels on deep displays with
            // support, and 565 otherwise.
            if (code == tvRASTERFORMAT888)
                return rest |
                       (DisplayDepth() > 16 && texture(tvRASTERFORMAT888) ? tvRASTERFORMAT888
                                                                          : tvRASTERFORMAT565);
            if (DisplayDepth() <= 16)
                return rest |
                       (texture(tvRASTERFORMAT4444) ? tvRASTERFORMAT4444 : tvRASTERFORMAT1555);
            return rest | (texture(tvRASTERFORMAT8888)   ? tvRASTERFORMAT8888
                           : texture(tvRASTERFORMAT4444) ? tvRASTERFORMAT4444
                                                         : tvRASTERFORMAT1555);
        }
        // Unpalettised requests fall back along chains of similar formats: 8888 to 4444 to 1555,
        // 888 to 565, L8 to 888 to 565; other codes are returned as asked.
        switch (code) {
        case tvRASTERFORMAT8888:
            return rest | (texture(tvRASTERFORMAT8888)   ? tvRASTERFORMAT8888
                           : texture(tvRASTERFORMAT4444) ? tvRASTERFORMAT4444
                                                         : tvRASTERFORMAT1555);
        case tvRASTERFORMAT888:
            return rest | (texture(tvRASTERFORMAT888) ? tvRASTERFORMAT888 : tvRASTERFORMAT565);
        case tvRASTERFORMAT4444:
            return rest | (texture(tvRASTERFORMAT4444) ? tvRASTERFORMAT4444 : tvRASTERFORMAT1555);
        case tvRASTERFORMATL8:
            return rest | (texture(tvRASTERFORMATL8)    ? tvRASTERFORMATL8
                           : texture(tvRASTERFORMAT888) ? tvRASTERFORMAT888
                                                        : tvRASTERFORMAT565);
        default:
            return rest | code;
        }
    case tvRASTERTYPEZBUFFER:
        // Depth buffers and cameras accept only code 0 here; an explicit code breaks out to the
        // error below.
        if (code) break;
        return DeviceDepthBits() == 16 ? tvRASTERFORMATZ16 : tvRASTERFORMATZ32;
    case tvRASTERTYPECAMERA:
        if (code) break;
        return CodeOf(DisplayFormat());
    case tvRASTERTYPECAMERATEXTURE: {
        // Camera textures must go with the device's automatic depth buffer, so the colour depth is
        // matched to the depth buffer's bits.
        const bool depth16 = DeviceDepthBits() == 16;
        const D3DFORMAT depthFormat = TvD3D9GetPresentParameters()->AutoDepthStencilFormat;
        IDirect3D9* d3d = TvD3D9GetDirect3D();
        auto renderable = [&](TvInt32 c) {
            D3DFORMAT f = D3DFormatOf(c);
            return SupportedRenderTarget(c) && d3d &&
                   SUCCEEDED(d3d->CheckDepthStencilMatch(Adapter(), D3DDEVTYPE_HAL, DisplayFormat(),
                                                         f, depthFormat));
        };
        if (code == 0) {
            if (depth16) return rest | tvRASTERFORMAT565;
            return rest | (renderable(tvRASTERFORMAT888) ? tvRASTERFORMAT888 : tvRASTERFORMAT565);
        }
        TvInt32 c = code;
        // With a 16-bit depth buffer 32-bit requests drop to 16 bits, 8888 to 4444 and others to
        // 565; with a deeper one 16-bit requests rise, alpha formats to 8888 and others to 888.
        if (depth16 && FormatDepth(c) == 32)
            c = c == tvRASTERFORMAT8888 ? tvRASTERFORMAT4444 : tvRASTERFORMAT565;
        else if (!depth16 && FormatDepth(c) == 16)
            c = (c == tvRASTERFORMAT4444 || c == tvRASTERFORMAT1555) ? tvRASTERFORMAT8888
                                                                     : tvRASTERFORMAT888;
        // Formats that cannot render with that depth buffer fall back further, in the order 4444,
        // 1555, 565 and 8888 to 888.
        if (c == tvRASTERFORMAT4444 && !renderable(c)) c = tvRASTERFORMAT1555;
        if (c == tvRASTERFORMAT1555 && !renderable(c)) c = tvRASTERFORMAT565;
        if (c == tvRASTERFORMAT8888 && !renderable(c)) c = tvRASTERFORMAT888;
        return rest | c;
    }
    default:
        break;
    }
    TvErrorRaise(0, TvErrorCode(tvERRRASTERFORMAT, type));
    return 0;
}

PaletteRecord* PaletteTake() {
    // The palette free list is created on first use with kPalettesPerBlock records per block.
    if (!m.palettes) {
        m.palettes =
            TvFreeListCreate(TvInt32(sizeof(PaletteRecord)), kPalettesPerBlock, 0, kPoolHint);
        if (!m.palettes) return nullptr;
    }
    auto* p = static_cast<PaletteRecord*>(TvFreeListTake(m.palettes, kPoolHint));
    if (!p) return nullptr;
    // A new palette starts all zero and gets a device palette number, which indexes the slot
    // SetPaletteEntries writes.
    std::memset(p->entries, 0, sizeof p->entries);
    p->number = TakeNumber();
    return p;
}

void PaletteGiveBack(PaletteRecord* palette) {
    if (!palette) return;
    // The number goes back before the record, so a later PaletteTake can hand out the same slot.
    GiveBackNumber(palette->number);
    TvFreeListGiveBack(m.palettes, palette);
}

bool ListAdd(TvRaster* raster) {
    // The node free list is created on first use; a false result makes every caller undo the
    // object it just created.
    if (!m.nodes) {
        m.nodes = TvFreeListCreate(TvInt32(sizeof(ListNode)), kNodesPerBlock, 0, kPoolHint);
        if (!m.nodes) return false;
    }
    auto* node = static_cast<ListNode*>(TvFreeListTake(m.nodes, kPoolHint));
    if (!node) return false;
    node->raster = raster;
    node->saved = nullptr;
    node->ownDepth = false;
    // New nodes go at the head, so the list holds the most recently created rasters first.
    node->next = m.head;
    m.head = node;
    return true;
}

void ListRemove(TvRaster* raster) {
    // Walks the links through a pointer to each next field, so the head needs no special case;
    // only the first matching node goes, and an unlisted raster is ignored.
    for (ListNode** link = &m.head; *link; link = &(*link)->next) {
        if ((*link)->raster == raster) {
            ListNode* node = *link;
            *link = node->next;
            // A saved surface still waiting for Restore is released with its node.
            if (node->saved) node->saved->Release();
            TvFreeListGiveBack(m.nodes, node);
            return;
        }
    }
}

void Message(const char* text) {
    // Messages are raised as errors of the core module with code 2.
    TvErrorRaise(tvMODULECORE, TvErrorCode(2, text));
}

} // namespace tvd3d9raster

using namespace tvd3d9raster;

void TvD3D9RasterInstall(void) {
    // The four hooks let the device layer call Start, Stop, Invalidate and Restore for the
    // video-memory rasters at the matching points of its life.
    static const TvD3D9ModuleHooks hooks{Start, Stop, Invalidate, Restore};
    TvD3D9SetModuleHooks(tvD3D9MODULE_VIDEOMEMRASTERS, &hooks);
    TvD3D9SetStandardFunction(tvDEV_COLOUR_TO_PIXEL, ColourToPixelFn);
    TvD3D9SetStandardFunction(tvDEV_PIXEL_TO_COLOUR, PixelToColourFn);
    TvD3D9SetStandardFunction(tvDEV_RASTER_CREATE, Create);
    TvD3D9SetStandardFunction(tvDEV_RASTER_DESTROY, Destroy);
    TvD3D9SetStandardFunction(tvDEV_IMAGE_FROM_RASTER, ImageFromRaster);
    TvD3D9SetStandardFunction(tvDEV_RASTER_FROM_IMAGE, RasterFromImage);
    TvD3D9SetStandardFunction(tvDEV_TEXTURE_RASTER, TextureRaster);
    TvD3D9SetStandardFunction(tvDEV_RASTER_FORMAT_FOR_IMAGE, FormatForImage);
    TvD3D9SetStandardFunction(tvDEV_SET_CONTEXT, SetContext);
    TvD3D9SetStandardFunction(tvDEV_SUB_RASTER, SubRaster);
    TvD3D9SetStandardFunction(tvDEV_CLEAR_RECT, ClearRect);
    TvD3D9SetStandardFunction(tvDEV_CLEAR, Clear);
    TvD3D9SetStandardFunction(tvDEV_RASTER_LOCK, Lock);
    TvD3D9SetStandardFunction(tvDEV_RASTER_UNLOCK, Unlock);
    TvD3D9SetStandardFunction(tvDEV_RENDER, RenderFn);
    TvD3D9SetStandardFunction(tvDEV_RENDER_SCALED, RenderScaledFn);
    TvD3D9SetStandardFunction(tvDEV_RENDER_FAST, RenderFastFn);
    TvD3D9SetStandardFunction(tvDEV_PALETTE_LOCK, PaletteLock);
    TvD3D9SetStandardFunction(tvDEV_PALETTE_UNLOCK, PaletteUnlock);
    TvD3D9SetStandardFunction(tvDEV_NATIVE_SIZE, NativeSize);
    TvD3D9SetStandardFunction(tvDEV_NATIVE_READ, NativeRead);
    TvD3D9SetStandardFunction(tvDEV_NATIVE_WRITE, NativeWrite);
    TvD3D9SetStandardFunction(tvDEV_MIP_LEVELS, MipLevels);
    TvImageSetPalettiser(TvD3D9PalettiseImages);
}

TvD3D9RasterExt* TvD3D9RasterGetExt(TvRaster* raster) {
    // Returns the extension without checking for a sub raster, so a sub raster gets its own
    // extension, not the top raster's.
    return raster ? Ext(raster) : nullptr;
}

IDirect3DSurface9* TvD3D9RasterGetRenderSurface(TvRaster* raster) {
    // The returned surface carries a reference the caller must release; only cameras and camera
    // textures give one.
    if (!raster || !Ext(raster)) return nullptr;
    return RenderSurface(raster->parent, 0);
}

IDirect3DSurface9* TvD3D9RasterGetDepthSurface(TvRaster* raster) {
    if (!raster || !Ext(raster) || raster->parent->type != tvRASTERTYPEZBUFFER) return nullptr;
    // Returns the top depth buffer's surface without adding a reference, which can be the device's
    // own depth surface.
    return static_cast<IDirect3DSurface9*>(Ext(raster->parent)->object);
}

IDirect3DBaseTexture9* TvD3D9RasterGetTexture(TvRaster* raster) {
    if (!raster || !Ext(raster)) return nullptr;
    TvRaster* top = raster->parent;
    TvD3D9RasterExt* ext = Ext(top);
    // No reference is added; only texture types with an object give a texture, and cube textures
    // are returned as such.
    if (!ext->object || (top->type != tvRASTERTYPENORMAL && top->type != tvRASTERTYPETEXTURE &&
                         top->type != tvRASTERTYPECAMERATEXTURE))
        return nullptr;
    if (ext->cube & 0x0f) return static_cast<IDirect3DCubeTexture9*>(ext->object);
    return static_cast<IDirect3DTexture9*>(ext->object);
}

TvInt32 TvD3D9RasterGetPaletteNumber(TvRaster* raster) {
    if (!raster || !Ext(raster)) return -1;
    auto* palette = static_cast<PaletteRecord*>(Ext(raster->parent)->palette);
    // -1 means the top raster has no palette.
    return palette ? palette->number : -1;
}

TvBool TvD3D9ColourToPixel(TvUInt32* pixel, const TvRGBA* c, TvInt32 format) {
    // Packs an RGBA colour by dropping low bits: in 565, (255,128,64) gives 31<<11 | 32<<5 | 8,
    // that is 0xFC08.
    const TvUInt32 r = c->red, g = c->green, b = c->blue, a = c->alpha;
    switch (format & tvRASTERFORMATPIXELFORMATMASK) {
    case tvRASTERFORMAT1555:
        *pixel = (a >= 128 ? 0x8000u : 0u) | (r >> 3) << 10 | (g >> 3) << 5 | b >> 3;
        return 1;
    case tvRASTERFORMAT565:
        *pixel = (r >> 3) << 11 | (g >> 2) << 5 | b >> 3;
        return 1;
    case tvRASTERFORMAT4444:
        *pixel = (a >> 4) << 12 | (r >> 4) << 8 | (g >> 4) << 4 | b >> 4;
        return 1;
    case tvRASTERFORMATL8:
        *pixel = ((30 * r + 59 * g + 11 * b) / 100) * a / 255;
        return 1;
    // Code 0 is packed as 8888.
    case 0:
    case tvRASTERFORMAT8888:
        *pixel = a << 24 | r << 16 | g << 8 | b;
        return 1;
    case tvRASTERFORMAT888:
        *pixel = 0xffu << 24 | r << 16 | g << 8 | b;
        return 1;
    case tvRASTERFORMAT555:
        *pixel = (r >> 3) << 10 | (g >> 3) << 5 | b >> 3;
        return 1;
    default:
        TvErrorRaise(0, TvErrorCode(tvERRRASTERFORMAT, format));
        return 0;
    }
}

TvBool TvD3D9PixelToColour(TvRGBA* c, TvUInt32 p, TvInt32 format) {
    // A palettised pixel is a palette entry, whose four bytes are copied into the colour
    // unchanged.
    if (format & tvRASTERFORMATPAL8) {
        std::memcpy(c, &p, 4);
        return 1;
    }
    switch (format & tvRASTERFORMATPIXELFORMATMASK) {
    case tvRASTERFORMAT1555:
    case tvRASTERFORMAT555:
        // 555 is always opaque; 1555 takes its alpha from the top bit.
        c->alpha =
            (format & tvRASTERFORMATPIXELFORMATMASK) == tvRASTERFORMAT555 || (p & 0x8000) ? 255 : 0;
        // Each 5-bit field moves to the top of its byte with the low bits zero, so 31 comes back
        // as 248, not 255.
        c->red = TvUInt8((p >> 7) & 0xf8);
        c->green = TvUInt8((p >> 2) & 0xf8);
        c->blue = TvUInt8((p << 3) & 0xff);
        return 1;
    case tvRASTERFORMAT565:
        c->alpha = 255;
        c->red = TvUInt8((p >> 8) & 0xf8);
        c->green = TvUInt8((p >> 3) & 0xfc);
        c->blue = TvUInt8((p << 3) & 0xff);
        return 1;
    case tvRASTERFORMAT4444:
        // A full alpha nibble reads as 255; any other nibble n reads as n << 4, so 8 gives 128.
        c->alpha = (p & 0xf000) == 0xf000 ? 255 : TvUInt8((p >> 8) & 0xf0);
        c->red = TvUInt8((p >> 4) & 0xf0);
        c->green = TvUInt8(p & 0xf0);
        c->blue = TvUInt8((p << 4) & 0xff);
        return 1;
    case tvRASTERFORMATL8:
        // A luminance pixel reads back as grey and opaque, so the alpha folded in by
        // TvD3D9ColourToPixel is lost.
        c->red = c->green = c->blue = TvUInt8(p);
        c->alpha = 255;
        return 1;
    case tvRASTERFORMAT8888:
        c->alpha = TvUInt8(p >> 24);
        c->red = TvUInt8(p >> 16);
        c->green = TvUInt8(p >> 8);
        c->blue = TvUInt8(p);
        return 1;
    case tvRASTERFORMAT888:
        c->alpha = 255;
        c->red = TvUInt8(p >> 16);
        c->green = TvUInt8(p >> 8);
        c->blue = TvUInt8(p);
        return 1;
    default:
        TvErrorRaise(0, TvErrorCode(tvERRRASTERFORMAT, format));
        return 0;
    }
}
