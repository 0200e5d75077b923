// Rendering a camera on the device: begin update (targets, window size,
// view and projection, viewport, fog range, scene), end update, clear and
// show (end the scene, vertical synchronisation, present, lost device).
#include "engine/d3d9/d3d9_internal.h"
#include "engine/d3d9/d3d9raster_internal.h"

#include "engine/core/camera.h"
#include "engine/core/raster.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

struct CameraState {
    TvCamera* camera = nullptr;
    // Set when a camera texture cannot be a render target. The frame then draws into the back
    // buffer and is copied into the texture afterwards.
    bool copyAfterRender = false;
    IDirect3DSurface9* copyTarget = nullptr; // the camera texture's surface (owned)
    // Size of the render target the last target selection bound.
    bool targetKnown = false;
    UINT targetWidth = 0, targetHeight = 0;
};
// Shared by begin update, clear and end update for the camera being rendered.
CameraState cs;

IDirect3DDevice9* Device() {
    return TvD3D9GetDevice();
}

void DropCopyTarget() {
    if (cs.copyTarget) cs.copyTarget->Release();
    cs.copyTarget = nullptr;
    cs.copyAfterRender = false;
}

// Resizes the back buffer to the client size; on failure puts the old size
// back, window included.
bool ResizeBackBuffer(TvUInt32 width, TvUInt32 height) {
    D3DPRESENT_PARAMETERS* pp = TvD3D9EditPresentParameters();
    TvD3D9Mode* mode = TvD3D9GetSelectedMode();
    // Fullscreen back buffers are never resized here. The false result makes SelectTargets fail.
    if (!pp->Windowed) return false;
    // The size to fall back to is taken from the selected mode.
    TvUInt32 oldWidth = mode->width, oldHeight = mode->height;
    pp->BackBufferWidth = width;
    pp->BackBufferHeight = height;
    if (TvD3D9ResetDevice()) {
        mode->width = pp->BackBufferWidth;
        mode->height = pp->BackBufferHeight;
        return true;
    }
    pp->BackBufferWidth = oldWidth;
    pp->BackBufferHeight = oldHeight;
    // Resets again at the old size. That result is not checked, and false is returned either way.
    TvD3D9ResetDevice();
    HWND window = TvD3D9GetWindow();
    LONG style = GetWindowLongA(window, GWL_STYLE);
    // A maximised window would ignore the resize, so the maximise style is removed first.
    if (style & WS_MAXIMIZE) {
        style &= ~LONG(WS_MAXIMIZE);
        SetWindowLongA(window, GWL_STYLE, style);
    }
    // AdjustWindowRectEx turns the old client size, such as 640x480, into the outer window size
    // that SetWindowPos needs.
    RECT r = {0, 0, LONG(oldWidth), LONG(oldHeight)};
    AdjustWindowRectEx(&r, DWORD(style), GetMenu(window) != nullptr,
                       DWORD(GetWindowLongA(window, GWL_EXSTYLE)));
    SetWindowPos(window, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    return false;
}

// A window raster's size is that of the swap chain it wraps.
bool CreatedSize(const TvRaster* r, TvUInt32 width, TvUInt32 height) {
    return TvUInt32(r->width) == width && TvUInt32(r->height) == height;
}

IDirect3DSurface9* DepthSurfaceOf(TvRaster* depth) {
    TvD3D9RasterExt* ext = tvd3d9engine::RasterExt(depth);
    return ext ? static_cast<IDirect3DSurface9*>(ext->object) : nullptr;
}

void NoteTargetSize(const D3DSURFACE_DESC& desc) {
    cs.targetKnown = true;
    cs.targetWidth = desc.Width;
    cs.targetHeight = desc.Height;
}

// Binds `surface` as the render target and notes its size for the viewport.
bool BindTarget(IDirect3DSurface9* surface) {
    D3DSURFACE_DESC desc{};
    // The size is noted only when GetDesc succeeds. Otherwise targetKnown stays false and the
    // viewport is not clamped.
    if (surface && SUCCEEDED(surface->GetDesc(&desc))) NoteTargetSize(desc);
    return TvD3D9SetRenderTarget(0, surface);
}

// Binds the camera's targets: its window's swap chain, the back buffer
// (following the window's size), or a camera texture.
bool SelectTargets(TvCamera* camera) {
    IDirect3DDevice9* device = Device();
    if (!device) return false;
    // Cleared each time, so a size from an earlier target never clamps this one.
    cs.targetKnown = false;
    TvRaster* frame = camera->frameBuffer;
    TvD3D9RasterExt* ext = tvd3d9engine::RasterExt(frame);
    if (ext && ext->swapChain) {
        RECT client{};
        // A failed call or a zero-area client rectangle fails the selection.
        if (!GetClientRect(ext->swapChainWindow, &client) || client.right <= client.left ||
            client.bottom <= client.top)
            return false;
        const TvUInt32 width = TvUInt32(client.right - client.left);
        const TvUInt32 height = TvUInt32(client.bottom - client.top);
        // Only a raster that is its own parent is rebuilt when the client size changes. A
        // sub-raster falls through to the depth check.
        if (!CreatedSize(frame, width, height) && frame->parent == frame) {
            // The window changed size: a new swap chain and depth raster.
            if (!TvD3D9CreateWindowRasters(camera, ext->swapChainWindow)) return false;
            frame = camera->frameBuffer;
            ext = tvd3d9engine::RasterExt(frame);
        } else if (TvRaster* depth = camera->depthBuffer;
                   depth &&
                   (TvUInt32(depth->width) != width || TvUInt32(depth->height) != height)) {
            // A new depth raster at the client size replaces the old one, which is destroyed only
            // after the camera points at the new one.
            TvRaster* resized =
                TvRasterCreate(TvInt32(width), TvInt32(height), 0, tvRASTERTYPEZBUFFER);
            if (!resized) return false;
            camera->depthBuffer = resized;
            TvRasterDestroy(depth);
        }
        IDirect3DSurface9* back = nullptr;
        if (FAILED(ext->swapChain->GetBackBuffer(0, D3DBACKBUFFER_TYPE_MONO, &back))) return false;
        bool ok = BindTarget(back);
        back->Release();
        // The depth result is ignored; `ok` reflects only the colour target.
        TvD3D9SetDepthSurface(DepthSurfaceOf(camera->depthBuffer));
        return ok;
    }
    HWND window = TvD3D9GetWindow();
    RECT client{};
    // A minimised window draws nothing.
    if (!GetClientRect(window, &client) || IsIconic(window)) return false;
    TvUInt32 width = TvUInt32(client.right - client.left);
    TvUInt32 height = TvUInt32(client.bottom - client.top);
    if (width == 0 || height == 0) return false;
    TvD3D9Mode* mode = TvD3D9GetSelectedMode();
    if ((width != mode->width || height != mode->height) && !ResizeBackBuffer(width, height))
        return false;

    if (frame && frame->type == tvRASTERTYPECAMERATEXTURE && ext && ext->object) {
        IDirect3DSurface9* surface = nullptr;
        HRESULT hr;
        if (ext->cube & 0x0f)
            hr = static_cast<IDirect3DCubeTexture9*>(ext->object)
                     ->GetCubeMapSurface(D3DCUBEMAP_FACES(ext->cube >> 4), 0, &surface);
        else
            hr = static_cast<IDirect3DTexture9*>(ext->object)->GetSurfaceLevel(0, &surface);
        if (SUCCEEDED(hr) && surface) {
            D3DSURFACE_DESC desc{};
            surface->GetDesc(&desc);
            // A texture made as a render target is drawn into directly. Anything else is drawn via
            // the back buffer and copied.
            if (desc.Usage & D3DUSAGE_RENDERTARGET) {
                NoteTargetSize(desc);
                bool ok = TvD3D9SetRenderTarget(0, surface);
                surface->Release();
                TvD3D9SetDepthSurface(DepthSurfaceOf(camera->depthBuffer));
                return ok;
            }
            // Frees any earlier copy target. This surface's reference passes to `cs`, which
            // releases it in DropCopyTarget.
            DropCopyTarget();
            cs.copyTarget = surface;
            cs.copyAfterRender = true;
        }
    }
    // The path for the main window, and for camera textures that need the copy or whose surface
    // could not be had.
    bool ok = BindTarget(TvD3D9GetBackBuffer());
    TvD3D9SetDepthSurface(TvD3D9GetDepthSurface());
    return ok;
}

// The frame buffer's rectangle; a camera without one covers the back buffer.
void SetViewport(const TvRaster* frame) {
    // Depth range 0 to 1; the rectangle is filled in below.
    D3DVIEWPORT9 vp = {0, 0, 0, 0, 0.0f, 1.0f};
    if (frame) {
        vp.X = DWORD(frame->offsetX);
        vp.Y = DWORD(frame->offsetY);
        vp.Width = DWORD(frame->width);
        vp.Height = DWORD(frame->height);
    } else {
        const D3DPRESENT_PARAMETERS* pp = TvD3D9GetPresentParameters();
        vp.Width = pp->BackBufferWidth;
        vp.Height = pp->BackBufferHeight;
    }
    // A frame buffer that already follows a new window size while the
    // device still waits for the reset to it would ask for more than the
    // target holds, which the device refuses: draw what fits meanwhile.
    if (cs.targetKnown) {
        // Example: a 1024x768 frame at 0,0 on an 800x600 target gives an 800x600 viewport. An X of
        // 900 is clamped to 800, which leaves a width of 0.
        vp.X = std::min<DWORD>(vp.X, cs.targetWidth);
        vp.Y = std::min<DWORD>(vp.Y, cs.targetHeight);
        // X is already clamped, so the subtraction cannot wrap.
        vp.Width = std::min<DWORD>(vp.Width, cs.targetWidth - vp.X);
        vp.Height = std::min<DWORD>(vp.Height, cs.targetHeight - vp.Y);
    }
    Device()->SetViewport(&vp);
}

void CopyToCameraTexture(const TvRaster* frame) {
    if (!cs.copyTarget || !frame) return;
    // The frame's rectangle in the back buffer is stretched onto the whole copy target, because
    // the destination rectangle is null.
    RECT r = {frame->offsetX, frame->offsetY, frame->offsetX + frame->width,
              frame->offsetY + frame->height};
    const DWORD kPointCaps = 0x1000100;
    // Point filtering is used only when both capability bits are reported; otherwise no filter is
    // asked for.
    D3DTEXTUREFILTERTYPE filter =
        (TvD3D9GetCaps()->StretchRectFilterCaps & kPointCaps) == kPointCaps ? D3DTEXF_POINT
                                                                            : D3DTEXF_NONE;
    Device()->StretchRect(TvD3D9GetBackBuffer(), &r, cs.copyTarget, nullptr, filter);
}

D3DMATRIX ViewMatrix(TvCamera* camera) {
    TvMatrix inverse;
    TvFrame* frame = TvCameraGetFrame(camera);
    if (frame) {
        // A camera without a frame gets an identity view.
        TvMatrixInvert(&inverse, TvFrameGetWorldMatrix(frame));
    } else {
        TvMatrixSetIdentity(&inverse);
    }
    // The first component of every row is negated, so view-space x is mirrored. The translation
    // sits in the fourth row.
    return {{{-inverse.right.x, inverse.right.y, inverse.right.z, 0.0f, -inverse.up.x, inverse.up.y,
              inverse.up.z, 0.0f, -inverse.at.x, inverse.at.y, inverse.at.z, 0.0f, -inverse.pos.x,
              inverse.pos.y, inverse.pos.z, 1.0f}}};
}

D3DMATRIX ProjectionMatrix(const TvCamera* camera) {
    D3DMATRIX m = {};
    TvReal rx = camera->recipViewWindow.x, ry = camera->recipViewWindow.y;
    TvReal ox = camera->viewOffset.x, oy = camera->viewOffset.y;
    TvReal n = camera->nearPlane, f = camera->farPlane;
    m._11 = rx;
    m._22 = ry;
    // The view offset shears x and y with depth, and the _41 and _42 terms take the same amount
    // off again.
    m._31 = ox * rx;
    m._32 = oy * ry;
    m._41 = -ox * rx;
    m._42 = -oy * ry;
    if (camera->projection == tvPARALLEL) {
        m._34 = 0.0f;
        m._44 = 1.0f;
        m._33 = 1.0f / (f - n);
    } else {
        m._34 = 1.0f;
        m._44 = 0.0f;
        // Example: n = 1, f = 101 gives _33 = 1.01 and _43 = -1.01. Depth is then (1.01·z -
        // 1.01)/z, which is 0 at z = 1 and 1 at z = 101. In the parallel case, _33 = 0.01 gives
        // the same ends.
        m._33 = f / (f - n);
    }
    m._43 = -m._33 * n;
    return m;
}

// Float render states such as the fog range take the float's bits as a DWORD; memcpy copies the
// four bytes unchanged.
TvUInt32 FloatWord(TvReal f) {
    TvUInt32 w;
    std::memcpy(&w, &f, 4);
    return w;
}

// Only these three auto depth formats count as having stencil. Any other format leaves stencil out
// of main-window clears.
bool DepthHasStencil() {
    D3DFORMAT f = TvD3D9GetPresentParameters()->AutoDepthStencilFormat;
    return f == D3DFMT_D24S8 || f == D3DFMT_D24X4S4 || f == D3DFMT_D15S1;
}

TvBool PresentFrame(TvRaster* raster, TvInt32 flags) {
    IDirect3DDevice9* device = Device();
    if (!device) return 0;
    // Ends any open scene before presenting.
    if (TvD3D9InScene()) {
        device->EndScene();
        TvD3D9ClearInScene();
    }
    D3DPRESENT_PARAMETERS* pp = TvD3D9EditPresentParameters();
    // Bit 1 of `flags` asks for vertical synchronisation.
    UINT wanted = (flags & 1) ? D3DPRESENT_INTERVAL_ONE : D3DPRESENT_INTERVAL_IMMEDIATE;
    // The device is reset only when the current interval is exactly the other choice. Any other
    // interval is left alone.
    if (((flags & 1) && pp->PresentationInterval == D3DPRESENT_INTERVAL_IMMEDIATE) ||
        (!(flags & 1) && pp->PresentationInterval == D3DPRESENT_INTERVAL_ONE)) {
        pp->PresentationInterval = wanted;
        TvD3D9ResetDevice();
    }
    TvD3D9RasterExt* ext = tvd3d9engine::RasterExt(raster);
    HRESULT hr = ext && ext->swapChain
                     ? ext->swapChain->Present(nullptr, nullptr, nullptr, nullptr, 0)
                     : device->Present(nullptr, nullptr, nullptr, nullptr);
    // A lost device is reset here only when it reports that it can be. Otherwise TvD3D9CameraClear
    // tries again on a later frame.
    if (hr == D3DERR_DEVICELOST && device->TestCooperativeLevel() == D3DERR_DEVICENOTRESET)
        TvD3D9ResetDevice();
    // The buffer pool moves on after every present, whether or not it succeeded.
    TvD3D9BufferPoolNextFrame();
    return SUCCEEDED(hr) ? 1 : 0;
}

} // namespace

TvBool TvD3D9CreateWindowRasters(TvCamera* camera, HWND window) {
    IDirect3DDevice9* device = Device();
    if (!camera || !window || !device) return 0;
    const D3DPRESENT_PARAMETERS* main = TvD3D9GetPresentParameters();
    // Extra swap chains are made only for a windowed device and only for a window other than the
    // device's own.
    if (!main->Windowed || window == TvD3D9GetWindow()) return 0;
    if (camera->frameBuffer) {
        TvD3D9RasterExt* old = tvd3d9engine::RasterExt(camera->frameBuffer);
        // Rendering into the old swap chain stops here: unbind its surfaces.
        if (old && old->swapChain) TvD3D9SetRenderTarget(0, TvD3D9GetBackBuffer());
        TvRasterDestroy(camera->frameBuffer);
        camera->frameBuffer = nullptr;
    }
    if (camera->depthBuffer) {
        // The device's own depth surface is bound before the camera's depth raster is destroyed.
        TvD3D9SetDepthSurface(TvD3D9GetDepthSurface());
        TvRasterDestroy(camera->depthBuffer);
        camera->depthBuffer = nullptr;
    }
    // Copies the main parameters and changes only the window and the size.
    D3DPRESENT_PARAMETERS pp = *main;
    RECT client{};
    GetClientRect(window, &client);
    pp.hDeviceWindow = window;
    // A zero size lets Direct3D take the window's client area. An empty client area gets 1
    // instead, giving a 1x1 back buffer.
    pp.BackBufferWidth = client.right > client.left ? 0 : 1;
    pp.BackBufferHeight = client.bottom > client.top ? 0 : 1;
    IDirect3DSwapChain9* chain = nullptr;
    if (FAILED(device->CreateAdditionalSwapChain(&pp, &chain))) return 0;
    D3DPRESENT_PARAMETERS made{};
    // The raster sizes come from the chain as made, not from the request.
    chain->GetPresentParameters(&made);
    TvRaster* frame = TvRasterCreate(TvInt32(made.BackBufferWidth), TvInt32(made.BackBufferHeight),
                                     0, tvRASTERTYPECAMERA | tvd3d9raster::kDontAllocate);
    if (!frame) {
        chain->Release();
        return 0;
    }
    TvD3D9RasterExt* ext = tvd3d9engine::RasterExt(frame);
    ext->swapChain = chain; // the raster owns it from here
    ext->swapChainWindow = window;
    ext->format = TvInt32(made.BackBufferFormat);
    // Listed so that a device reset makes its swap chain again.
    if (!tvd3d9raster::ListAdd(frame)) {
        TvRasterDestroy(frame);
        return 0;
    }
    TvRaster* depth = TvRasterCreate(TvInt32(made.BackBufferWidth), TvInt32(made.BackBufferHeight),
                                     0, tvRASTERTYPEZBUFFER);
    if (!depth) {
        TvRasterDestroy(frame);
        return 0;
    }
    // The camera gets the new rasters only once both exist.
    camera->frameBuffer = frame;
    camera->depthBuffer = depth;
    return 1;
}

// Sets view and projection before choosing targets, so the transforms change even when target
// selection fails.
TvBool TvD3D9CameraBeginUpdate(void*, void* in, TvInt32) {
    auto* camera = static_cast<TvCamera*>(in);
    if (!camera || !Device()) return 0;
    cs.camera = camera;
    D3DMATRIX view = ViewMatrix(camera);
    TvD3D9SetTransform(D3DTS_VIEW, &view);
    D3DMATRIX projection = ProjectionMatrix(camera);
    TvD3D9SetTransform(D3DTS_PROJECTION, &projection);
    // No target means no viewport, fog or scene for this update.
    if (!SelectTargets(camera)) return 0;
    SetViewport(camera->frameBuffer);
    // Fog runs from the camera's fog plane to its far plane. Both values are deferred render
    // states.
    TvD3D9SetRenderStateDeferred(D3DRS_FOGSTART, FloatWord(camera->fogPlane));
    TvD3D9SetRenderStateDeferred(D3DRS_FOGEND, FloatWord(camera->farPlane));
    // The scene opened here is ended by PresentFrame.
    return TvD3D9BeginScene();
}

TvBool TvD3D9CameraEndUpdate(void*, void* in, TvInt32) {
    auto* camera = static_cast<TvCamera*>(in);
    // Copies only when a copy is still pending and the frame is a camera texture.
    if (cs.copyAfterRender && camera && camera->frameBuffer &&
        camera->frameBuffer->type == tvRASTERTYPECAMERATEXTURE)
        CopyToCameraTexture(camera->frameBuffer);
    // Dropped whether or not a copy happened, so no copy target outlives the update.
    DropCopyTarget();
    cs.camera = nullptr;
    return 1;
}

TvBool TvD3D9CameraClear(void* out, void* in, TvInt32 mode) {
    auto* camera = static_cast<TvCamera*>(out);
    IDirect3DDevice9* device = Device();
    if (!camera || !device) return 0;
    D3DCOLOR colour = 0;
    // The clear colour is read only with mode bit 1 and a colour given; otherwise it is 0.
    if ((mode & 1) && in) {
        const auto* c = static_cast<const TvRGBA*>(in);
        colour = D3DCOLOR_ARGB(c->alpha, c->red, c->green, c->blue);
    }
    // A device waiting for its reset gets it here, before the clear, so the
    // frame's first clear reaches the surfaces the frame will draw on.
    HRESULT level = device->TestCooperativeLevel();
    // A failed reset, or any other failing level such as a lost device, ends the clear without
    // drawing.
    if (level == D3DERR_DEVICENOTRESET) {
        if (!TvD3D9ResetDevice()) return 0;
    } else if (FAILED(level)) {
        return 0;
    }
    if (!SelectTargets(camera)) return 0;
    SetViewport(camera->frameBuffer);
    DWORD flags = 0;
    TvD3D9RasterExt* ext = tvd3d9engine::RasterExt(camera->frameBuffer);
    if (ext && ext->swapChain) {
        // For swap-chain cameras the mode bits map straight onto D3DCLEAR_TARGET (1),
        // D3DCLEAR_ZBUFFER (2) and D3DCLEAR_STENCIL (4).
        flags = DWORD(mode) & 7;
        // Without a depth raster, depth and stencil are not cleared.
        if (!camera->depthBuffer) flags &= ~DWORD(D3DCLEAR_ZBUFFER | D3DCLEAR_STENCIL);
    } else {
        if (mode & 1) flags |= D3DCLEAR_TARGET;
        // A depth clear takes the stencil along when the format has one. For example, D24S8 with
        // mode 2 gives ZBUFFER|STENCIL.
        if (mode & 2) flags |= D3DCLEAR_ZBUFFER | (DepthHasStencil() ? D3DCLEAR_STENCIL : 0);
        if ((mode & 4) && DepthHasStencil()) flags |= D3DCLEAR_STENCIL;
    }
    // With no flags the device is not called, and the clear counts as success.
    HRESULT hr = flags ? device->Clear(0, nullptr, flags, colour, 1.0f, 0) : D3D_OK;
    // Copies the cleared back buffer into the camera texture now and drops the target. The next
    // begin update's SelectTargets sets the copy up afresh.
    if (cs.copyAfterRender && camera->frameBuffer) {
        CopyToCameraTexture(camera->frameBuffer);
        DropCopyTarget();
    }
    return SUCCEEDED(hr) ? 1 : 0;
}

TvBool TvD3D9ShowRaster(void* raster, void*, TvInt32 flags) {
    return PresentFrame(static_cast<TvRaster*>(raster), flags);
}

namespace tvd3d9engine {
// Registers the camera begin, end and clear handlers and the raster show handler with the device's
// standard functions.
void CameraInstall() {
    TvD3D9SetStandardFunction(tvDEV_CAMERA_BEGIN, TvD3D9CameraBeginUpdate);
    TvD3D9SetStandardFunction(tvDEV_CAMERA_END, TvD3D9CameraEndUpdate);
    TvD3D9SetStandardFunction(tvDEV_CAMERA_CLEAR, TvD3D9CameraClear);
    TvD3D9SetStandardFunction(tvDEV_SHOW_RASTER, TvD3D9ShowRaster);
}
} // namespace tvd3d9engine
