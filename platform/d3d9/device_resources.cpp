// Resource creation and surface copies.
#include "platform/d3d9/device_internal.h"
#include "platform/d3d9/gl_tables_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tvd3d9 {

// ---- Resources ---------------------------------------------------------------------
namespace {
// Counts the mip levels of a complete chain as one plus the number of times the larger side can be
// halved before it reaches 1. For example, 256x64 halves 8 times and gives 9 levels, 300 gives
// 300,150,75,37,18,9,4,2,1 and so 9 levels, and 1x1 skips the loop and gives 1.
UINT FullChain(UINT w, UINT h) {
    UINT n = 1;
    for (UINT m = std::max(w, h); m > 1; m >>= 1)
        ++n;
    return n;
}
} // namespace

// Sizes the capabilities allow: powers of two and square ones where the
// device asks for them.
bool Device::TextureSizeOffered(UINT w, UINT h) const {
    // The bit trick treats 0 as a power of two. That does not matter here, because the creators
    // refuse zero sizes before calling. For 100: 100 & 99 is 96, which is not zero, so 100 is
    // refused when POW2 is set.
    auto pow2 = [](UINT v) { return (v & (v - 1)) == 0; };
    if ((caps_.TextureCaps & D3DPTEXTURECAPS_POW2) && (!pow2(w) || !pow2(h))) return false;
    // The two capability checks are independent. A device with both bits set accepts only square
    // power-of-two sizes such as 128x128.
    if ((caps_.TextureCaps & D3DPTEXTURECAPS_SQUAREONLY) && w != h) return false;
    return true;
}

// Validation runs from cheapest to most device-specific, and any refusal leaves *out null. A
// levels value of 0 means a full chain. The texture object is only handed out once its GL image
// exists.
HRESULT Device::CreateTexture(UINT w, UINT h, UINT levels, DWORD usage, D3DFORMAT format,
                              D3DPOOL pool, IDirect3DTexture9** out, HANDLE* shared) {
    if (!out) return Refuse("CreateTexture: null argument");
    *out = nullptr;
    if (shared) return Refuse("CreateTexture: shared handles");
    const FormatInfo* f = FindFormat(format);
    // Depth formats are refused here. They are only accepted by CreateDepthStencilSurface.
    if (!f || f->depth) return Refuse("CreateTexture: format %d", (int)format);
    if (w == 0 || h == 0 || w > caps_.MaxTextureWidth || h > caps_.MaxTextureHeight)
        return Refuse("CreateTexture: %ux%u", w, h);
    if (!TextureSizeOffered(w, h)) return Refuse("CreateTexture: %ux%u on this device", w, h);
    if (!d3d_->OffersTextureFormat(format))
        return Refuse("CreateTexture: format %d on this device", (int)format);
    // Any usage bit other than render target, dynamic or automatic mipmaps is refused.
    if (usage & ~(D3DUSAGE_RENDERTARGET | D3DUSAGE_DYNAMIC | D3DUSAGE_AUTOGENMIPMAP))
        return Refuse("CreateTexture: usage 0x%x", usage);
    // Pools above D3DPOOL_SYSTEMMEM, such as D3DPOOL_SCRATCH, are refused.
    if (pool > D3DPOOL_SYSTEMMEM) return Refuse("CreateTexture: pool %d", (int)pool);
    // Render-target textures must live in the default pool and use one of the two 32-bit RGB
    // formats.
    if ((usage & D3DUSAGE_RENDERTARGET) &&
        (pool != D3DPOOL_DEFAULT || (format != D3DFMT_A8R8G8B8 && format != D3DFMT_X8R8G8B8)))
        return Refuse("CreateTexture: render target in pool %d, format %d", (int)pool, (int)format);
    if ((usage & D3DUSAGE_DYNAMIC) && pool == D3DPOOL_MANAGED)
        return Refuse("CreateTexture: dynamic textures cannot be managed");
    // With automatic mipmaps, only levels 0 or 1 are accepted and both become 1. This stops the
    // zero-means-full-chain rule below from applying.
    if (usage & D3DUSAGE_AUTOGENMIPMAP) {
        if (f->compressed || pool == D3DPOOL_SYSTEMMEM || levels > 1)
            return Refuse("CreateTexture: automatic mipmaps for format %d, pool %d, %u levels",
                          (int)format, (int)pool, levels);
        levels = 1;
    }
    UINT full = FullChain(w, h);
    // For example, 256x64 with levels 0 gets 9 levels.
    if (levels == 0 && !(usage & D3DUSAGE_AUTOGENMIPMAP)) levels = full;
    // Asking for more levels than the chain has is refused, for example 4 levels on a 4x4 texture
    // whose full chain is 3.
    if (levels > full) return Refuse("CreateTexture: %u levels for %ux%u", levels, w, h);
    MakeCurrent();
    // The layer count is 1 here. CreateCubeTexture passes 6 for its faces.
    auto* t = new Texture(this, w, h, levels, 1, usage, format, pool);
    // Only default-pool resources are flagged as blocking reset.
    t->blocksReset = pool == D3DPOOL_DEFAULT;
    // When the GL image cannot be made, Release drops the only reference, so the object is
    // destroyed and *out stays null.
    if (!t->CreateGl()) {
        t->Release();
        return D3DERR_OUTOFVIDEOMEMORY;
    }
    *out = t;
    return D3D_OK;
}

// Follows the same checks and level rules as CreateTexture with a single edge length. The edge is
// checked only against MaxTextureWidth, and the automatic-mipmap test here does not look at the
// pool.
HRESULT Device::CreateCubeTexture(UINT edge, UINT levels, DWORD usage, D3DFORMAT format,
                                  D3DPOOL pool, IDirect3DCubeTexture9** out, HANDLE* shared) {
    if (!out) return Refuse("CreateCubeTexture: null argument");
    *out = nullptr;
    if (shared) return Refuse("CreateCubeTexture: shared handles");
    const FormatInfo* f = FindFormat(format);
    if (!f || f->depth) return Refuse("CreateCubeTexture: format %d", (int)format);
    if (edge == 0 || edge > caps_.MaxTextureWidth)
        return Refuse("CreateCubeTexture: edge %u", edge);
    if (!TextureSizeOffered(edge, edge))
        return Refuse("CreateCubeTexture: edge %u on this device", edge);
    if (!d3d_->OffersTextureFormat(format))
        return Refuse("CreateCubeTexture: format %d on this device", (int)format);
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
    // A 64 edge with levels 0 gets FullChain(64,64) = 7 levels.
    if (levels == 0 && !(usage & D3DUSAGE_AUTOGENMIPMAP)) levels = full;
    if (levels > full) return Refuse("CreateCubeTexture: %u levels for %u", levels, edge);
    MakeCurrent();
    // Width and height are both the edge, and the 6 layers are the cube faces.
    auto* t = new CubeTexture(this, edge, edge, levels, 6, usage, format, pool);
    t->blocksReset = pool == D3DPOOL_DEFAULT;
    if (!t->CreateGl()) {
        t->Release();
        return D3DERR_OUTOFVIDEOMEMORY;
    }
    *out = t;
    return D3D_OK;
}

// Buffers may be 1 byte up to 256u << 20 = 268435456 bytes (256 MiB). Zero-length buffers are
// refused.
HRESULT Device::CreateVertexBuffer(UINT length, DWORD usage, DWORD fvfCode, D3DPOOL pool,
                                   IDirect3DVertexBuffer9** out, HANDLE* shared) {
    if (!out) return Refuse("CreateVertexBuffer: null argument");
    *out = nullptr;
    if (shared) return Refuse("CreateVertexBuffer: shared handles");
    if (length == 0 || length > (256u << 20)) return Refuse("CreateVertexBuffer: %u bytes", length);
    if (usage & ~(D3DUSAGE_WRITEONLY | D3DUSAGE_DYNAMIC | D3DUSAGE_DONOTCLIP | D3DUSAGE_POINTS |
                  D3DUSAGE_SOFTWAREPROCESSING))
        return Refuse("CreateVertexBuffer: usage 0x%x", usage);
    if (pool > D3DPOOL_SYSTEMMEM) return Refuse("CreateVertexBuffer: pool %d", (int)pool);
    if ((usage & D3DUSAGE_DYNAMIC) && pool == D3DPOOL_MANAGED)
        return Refuse("CreateVertexBuffer: dynamic buffers cannot be managed");
    MakeCurrent();
    auto* b = new VertexBuffer(this, length, usage, pool);
    // The FVF code is stored exactly as passed, with no check here.
    b->fvf = fvfCode;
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
    // Only 16-bit and 32-bit index formats are accepted.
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
    auto* b = new IndexBuffer(this, length, usage, pool);
    b->format = format;
    b->blocksReset = pool == D3DPOOL_DEFAULT;
    if (!b->CreateGl()) {
        b->Release();
        return D3DERR_OUTOFVIDEOMEMORY;
    }
    *out = b;
    return D3D_OK;
}

// The multisample-quality argument is ignored, and only non-multisampled 32-bit RGB targets are
// made. The lockable flag is kept on the surface, and UpdateSurface reads it to decide whether to
// keep a CPU copy afterwards.
HRESULT Device::CreateRenderTarget(UINT w, UINT h, D3DFORMAT format, D3DMULTISAMPLE_TYPE ms, DWORD,
                                   BOOL lockable, IDirect3DSurface9** out, HANDLE* shared) {
    if (!out) return Refuse("CreateRenderTarget: null argument");
    *out = nullptr;
    if (shared || ms != D3DMULTISAMPLE_NONE)
        return Refuse("CreateRenderTarget: shared or multisampled");
    if (format != D3DFMT_A8R8G8B8 && format != D3DFMT_X8R8G8B8)
        return Refuse("CreateRenderTarget: format %d", (int)format);
    if (w == 0 || h == 0 || w > caps_.MaxTextureWidth || h > caps_.MaxTextureHeight)
        return Refuse("CreateRenderTarget: %ux%u", w, h);
    MakeCurrent();
    auto* s =
        new Surface(this, w, h, format, D3DUSAGE_RENDERTARGET, D3DPOOL_DEFAULT, lockable != 0);
    // The reset flag sits on the surface's own record, because a standalone surface has no
    // containing texture to carry it.
    s->own->blocksReset = true;
    if (!s->CreateGl()) {
        s->Release();
        return D3DERR_OUTOFVIDEOMEMORY;
    }
    *out = s;
    return D3D_OK;
}

// The discard argument is ignored, and the surface is always created non-lockable. Only formats
// marked as depth in the format table are accepted.
HRESULT Device::CreateDepthStencilSurface(UINT w, UINT h, D3DFORMAT format, D3DMULTISAMPLE_TYPE ms,
                                          DWORD, BOOL, IDirect3DSurface9** out, HANDLE* shared) {
    if (!out) return Refuse("CreateDepthStencilSurface: null argument");
    *out = nullptr;
    if (shared || ms != D3DMULTISAMPLE_NONE)
        return Refuse("CreateDepthStencilSurface: shared or multisampled");
    const FormatInfo* f = FindFormat(format);
    // This is the mirror of the texture creators: only depth formats are allowed here.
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
    // The accepted pools are default, system memory and scratch. Managed is refused.
    if (pool == D3DPOOL_MANAGED || pool > D3DPOOL_SCRATCH)
        return Refuse("CreateOffscreenPlainSurface: pool %d", (int)pool);
    // The size limit is a fixed 16384 rather than the device caps, because most of these surfaces
    // never reach GL.
    if (w == 0 || h == 0 || w > 16384 || h > 16384)
        return Refuse("CreateOffscreenPlainSurface: %ux%u", w, h);
    MakeCurrent();
    // Plain surfaces are always created lockable, with no usage bits.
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

// Copies a rectangle from a system-memory surface's CPU bytes into the destination's CPU copy,
// then uploads that rectangle to GL. Formats must match and neither surface may be locked.
HRESULT Device::UpdateSurface(IDirect3DSurface9* srcI, const RECT* srcRect, IDirect3DSurface9* dstI,
                              const POINT* dstPoint) {
    if (!srcI || !dstI) return Refuse("UpdateSurface: null surface");
    Surface *src = ToSurface(srcI), *dst = ToSurface(dstI);
    if (src->desc.Pool != D3DPOOL_SYSTEMMEM || dst->desc.Pool != D3DPOOL_DEFAULT)
        return Refuse("UpdateSurface: needs a system-memory source and a default-pool destination");
    if (src->desc.Format != dst->desc.Format) return Refuse("UpdateSurface: formats differ");
    if (src->isDepth() || src->locked || dst->locked)
        return Refuse("UpdateSurface: depth or locked surface");
    // A null rectangle means the whole source surface.
    RECT s = srcRect ? *srcRect : RECT{0, 0, (LONG)src->desc.Width, (LONG)src->desc.Height};
    if (s.left < 0 || s.top < 0 || s.left >= s.right || s.top >= s.bottom ||
        (UINT)s.right > src->desc.Width || (UINT)s.bottom > src->desc.Height)
        return Refuse("UpdateSurface: source rectangle");
    POINT p = dstPoint ? *dstPoint : POINT{0, 0};
    LONG w = s.right - s.left, h = s.bottom - s.top;
    // The destination point plus the rectangle's size must fit inside the destination.
    if (p.x < 0 || p.y < 0 || (UINT)(p.x + w) > dst->desc.Width ||
        (UINT)(p.y + h) > dst->desc.Height)
        return Refuse("UpdateSurface: destination outside the surface");
    const FormatInfo& f = src->info();
    // For block-compressed formats, edges must fall on 4-pixel boundaries. A width or height that
    // is not a multiple of 4 is allowed only when the rectangle reaches the surface edge. For
    // example, on a 10-wide surface, left 8 and right 10 gives a width of 2, which is accepted
    // because right equals the width.
    if (f.compressed &&
        ((s.left | s.top | p.x | p.y) % 4 || (w % 4 && (UINT)s.right != src->desc.Width) ||
         (h % 4 && (UINT)s.bottom != src->desc.Height)))
        return Refuse("UpdateSurface: compressed rectangles must lie on 4x4 blocks");
    // A destination with no CPU copy gets a zero-filled buffer of row pitch times row count before
    // the rows are patched in.
    if (dst->cpu.empty())
        dst->cpu.assign((size_t)RowPitch(f, dst->desc.Width) * RowCount(f, dst->desc.Height), 0);
    // A render target's CPU copy is refreshed from GL first, so it matches the GL image before the
    // rectangle is written over it.
    if (dst->desc.Usage & D3DUSAGE_RENDERTARGET) dst->ReadGl();
    UINT sp = RowPitch(f, src->desc.Width), dp = RowPitch(f, dst->desc.Width);
    // Compressed data is copied one 4x4 block row at a time. For example, h 6 gives (6+3)/4 = 2
    // block rows, and coordinates are divided by 4 to find block positions.
    UINT div = f.compressed ? 4 : 1;
    UINT rows = (UINT)(h + div - 1) / div, rowBytes = RowPitch(f, (UINT)w);
    // Each row uses its own surface's pitch, so source and destination may differ in width.
    for (UINT r = 0; r < rows; ++r)
        std::memcpy(dst->cpu.data() + (size_t)(p.y / div + r) * dp +
                        (size_t)(p.x / div) * f.blockBytes,
                    src->cpu.data() + (size_t)(s.top / div + r) * sp +
                        (size_t)(s.left / div) * f.blockBytes,
                    rowBytes);
    RECT d{p.x, p.y, p.x + w, p.y + h};
    dst->Upload(&d);
    // A non-lockable render target does not keep its CPU copy after the upload. Lockable ones keep
    // it for later locks.
    if ((dst->desc.Usage & D3DUSAGE_RENDERTARGET) && !dst->lockable) dst->cpu.clear();
    return D3D_OK;
}

// Reads the whole render target through glReadPixels into the system-memory surface's CPU buffer.
// Both surfaces must match exactly in width, height and format.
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
    // The scratch read framebuffer is used so that the device's current draw framebuffer is not
    // rebound.
    glBindFramebuffer(GL_READ_FRAMEBUFFER, scratchFbo_[0]);
    rt->Attach(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0);
    // Pack alignment 1 makes the rows tightly packed at width times 4 bytes, with no padding
    // between them.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, rt->desc.Width, rt->desc.Height, GL_BGRA, GL_UNSIGNED_BYTE, dst->cpu.data());
    // The read attachment is cleared afterwards so the scratch framebuffer does not keep referring
    // to the surface.
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    // For formats without alpha, the fourth byte of each BGRA texel is forced to 0xFF, stepping
    // through indexes 3, 7, 11 and so on.
    if (!rt->info().alpha)
        for (size_t i = 3; i < dst->cpu.size(); i += 4)
            dst->cpu[i] = 0xFF;
    return D3D_OK;
}

// Copies or scales between two default-pool surfaces with a GL framebuffer blit. The source is
// attached to one scratch framebuffer and the destination to the other. Colour copies may scale,
// while depth copies must be exact whole-surface copies.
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
    // A colour destination must be a render target. A depth destination only has to be depth,
    // which the previous check guarantees.
    if (!dst->isDepth() && !(dst->desc.Usage & D3DUSAGE_RENDERTARGET))
        return Refuse("StretchRect: the destination must be a render target");
    RECT s = srcRect ? *srcRect : RECT{0, 0, (LONG)src->desc.Width, (LONG)src->desc.Height};
    RECT d = dstRect ? *dstRect : RECT{0, 0, (LONG)dst->desc.Width, (LONG)dst->desc.Height};
    // Rejects rectangles that are empty, inverted, negative or beyond their surface's size.
    auto bad = [](const RECT& r, const Surface* x) {
        return r.left < 0 || r.top < 0 || r.left >= r.right || r.top >= r.bottom ||
               (UINT)r.right > x->desc.Width || (UINT)r.bottom > x->desc.Height;
    };
    if (bad(s, src) || bad(d, dst)) return Refuse("StretchRect: rectangle outside its surface");
    // Depth copies take no rectangles, must happen outside a scene, and need identical size and
    // format on both sides.
    if (src->isDepth() &&
        (srcRect || dstRect || inScene_ || src->desc.Width != dst->desc.Width ||
         src->desc.Height != dst->desc.Height || src->desc.Format != dst->desc.Format))
        return Refuse("StretchRect: depth copies are whole, same-size, outside a scene");
    MakeCurrent();
    // Formats with stencil attach at the combined depth-stencil point. Depth-only formats attach
    // at the depth point.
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
    // The blit honours the scissor and the write masks, so they are opened fully here. fboDirty_
    // and fixedDirty_ are set at the end so that drawing re-applies its own state.
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glDepthMask(GL_TRUE);
    glStencilMask(0xFF);
    // For depth copies, stencil is copied along with depth when the format has a stencil part.
    GLbitfield bits = src->isDepth()
                          ? GL_DEPTH_BUFFER_BIT | (src->info().stencil ? GL_STENCIL_BUFFER_BIT : 0)
                          : GL_COLOR_BUFFER_BIT;
    // Linear filtering is used only for colour copies, because GL requires nearest filtering for
    // depth and stencil blits. Rectangle coordinates are passed straight through without any flip.
    glBlitFramebuffer(s.left, s.top, s.right, s.bottom, d.left, d.top, d.right, d.bottom, bits,
                      filter == D3DTEXF_LINEAR && !src->isDepth() ? GL_LINEAR : GL_NEAREST);
    // Both attachments are cleared so the scratch framebuffers stop referring to the surfaces.
    glFramebufferRenderbuffer(GL_READ_FRAMEBUFFER, att, GL_RENDERBUFFER, 0);
    glFramebufferRenderbuffer(GL_DRAW_FRAMEBUFFER, datt, GL_RENDERBUFFER, 0);
    if (!dst->isDepth() && !dst->info().alpha) {
        // An X8 destination reads alpha as one.
    }
    // When the destination is a level of a texture, the texture is told its contents changed.
    if (dst->container) dst->container->AfterUpload();
    fboDirty_ = fixedDirty_ = true;
    return D3D_OK;
}

// Fills a rectangle of a default-pool colour surface. A non-render-target surface with a CPU copy
// is filled on the CPU and then uploaded. Any other surface is cleared in GL with a scissor.
HRESULT Device::ColorFill(IDirect3DSurface9* surface, const RECT* rect, D3DCOLOR color) {
    if (!surface) return Refuse("ColorFill: null surface");
    Surface* s = ToSurface(surface);
    if (s->desc.Pool != D3DPOOL_DEFAULT || s->isDepth() || s->info().compressed)
        return Refuse("ColorFill: needs a default-pool colour surface");
    // Levels of ordinary textures are refused. Standalone plain surfaces and render-target levels
    // are accepted.
    if (!(s->desc.Usage & D3DUSAGE_RENDERTARGET) && s->container)
        return Refuse("ColorFill: texture levels must be render targets");
    RECT r = rect ? *rect : RECT{0, 0, (LONG)s->desc.Width, (LONG)s->desc.Height};
    if (r.left < 0 || r.top < 0 || r.left >= r.right || r.top >= r.bottom ||
        (UINT)r.right > s->desc.Width || (UINT)r.bottom > s->desc.Height)
        return Refuse("ColorFill: rectangle outside the surface");
    MakeCurrent();
    if (!s->cpu.empty() && !(s->desc.Usage & D3DUSAGE_RENDERTARGET)) {
        // D3DCOLOR is ARGB, so this reorders it to RGBA. For example, 0x80FF0000 becomes {0xFF,
        // 0x00, 0x00, 0x80}.
        BYTE rgba[4] = {(BYTE)(color >> 16), (BYTE)(color >> 8), (BYTE)color, (BYTE)(color >> 24)};
        BYTE texel[4];
        EncodeTexel(s->info(), rgba, texel);
        // Compressed formats were refused above, so blockBytes is the size of one pixel here.
        UINT pitch = RowPitch(s->info(), s->desc.Width), bpp = s->info().blockBytes;
        for (LONG y = r.top; y < r.bottom; ++y)
            for (LONG x = r.left; x < r.right; ++x)
                std::memcpy(s->cpu.data() + (size_t)y * pitch + (size_t)x * bpp, texel, bpp);
        // Only the filled rectangle is sent to GL.
        s->Upload(&r);
        return D3D_OK;
    }
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, scratchFbo_[1]);
    s->Attach(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0);
    glEnable(GL_SCISSOR_TEST);
    // The scissor limits the clear to the rectangle. It is disabled again straight after the
    // clear.
    glScissor(r.left, r.top, r.right - r.left, r.bottom - r.top);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    // Formats without alpha are cleared with alpha 1.0 whatever the top byte of the colour is.
    glClearColor(((color >> 16) & 0xff) / 255.0f, ((color >> 8) & 0xff) / 255.0f,
                 (color & 0xff) / 255.0f, s->info().alpha ? (color >> 24) / 255.0f : 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    fboDirty_ = fixedDirty_ = true;
    return D3D_OK;
}

} // namespace tvd3d9
