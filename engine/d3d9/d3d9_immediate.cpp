// Immediate mode: primitives given vertex by vertex. Screen-space vertices
// (pixel coordinates of the current camera raster) go through write-only
// rings; world-space vertices are drawn with a world matrix through the
// dynamic vertex ring. The module owns the buffers and declarations both
// need and drops its default-pool objects around a device reset.
#include "engine/d3d9/d3d9_internal.h"

#include "engine/core/camera.h"
#include "engine/core/raster.h"

#include <cstring>
#include <vector>

namespace {

// Size in bytes of the module's own screen-space vertex ring. LockVertices works in whole vertices
// through kOwnVertices, so a partial vertex at the end of the buffer is never handed out.
constexpr TvUInt32 kVertexBytes = 0x40000;
constexpr TvUInt32 kOwnVertices = kVertexBytes / sizeof(TvIm2DVertex); // 9362
// Capacity of the screen-space index ring in 16-bit indices, which is 20000 bytes. Longer index
// lists take the expanded, non-indexed path in TvD3D9ImRenderIndexedPrimitive.
constexpr TvUInt32 kIndexCount = 10000;
// Capacity of the world-space index ring. TvD3D9Im3DRender rejects any index list longer than
// this, so one call's indices always fit once the ring has wrapped to 0.
constexpr TvUInt32 k3DIndexCount = 65535;

// Module state shared by start, stop, reset and every draw. The next* fields are write cursors
// into the rings, counted in vertices or indices, not bytes.
struct Immediate {
    // screenDecl describes pretransformed screen vertices. fullDecl matches the caller's
    // TvIm3DVertex array in the user-pointer fallback. texturedDecl and plainDecl match the 24-
    // and 16-byte layouts that TvD3D9Im3DRender repacks into.
    IDirect3DVertexDeclaration9* screenDecl = nullptr;
    IDirect3DVertexDeclaration9* fullDecl = nullptr;
    IDirect3DVertexDeclaration9* texturedDecl = nullptr;
    IDirect3DVertexDeclaration9* plainDecl = nullptr;
    IDirect3DVertexBuffer9* vertices = nullptr; // own screen-space ring, when used
    IDirect3DIndexBuffer9* indices = nullptr;   // screen-space index ring
    IDirect3DIndexBuffer9* indices3D = nullptr; // world-space indices
    // Each cursor goes back to 0 when its buffer is recreated and when its ring wraps.
    TvUInt32 nextVertex = 0, nextIndex = 0, next3DIndex = 0;
};
Immediate im;

IDirect3DDevice9* Device() {
    return TvD3D9GetDevice();
}

bool HardwareTnL() {
    return (TvD3D9GetCaps()->DevCaps & D3DDEVCAPS_HWTRANSFORMANDLIGHT) != 0;
}

// Takes the pointer by reference so the field ends up null. A second call, or a call on an object
// that was never made, does nothing, which lets the failure path release a half-built set.
template <class T> void ReleaseObject(T*& object) {
    if (object) object->Release();
    object = nullptr;
}

// Unknown types fall to point list. Each draw entry point here first gets 0 from PrimitiveCount
// for such a type and returns, so that default is not drawn.
D3DPRIMITIVETYPE D3DType(TvInt32 type) {
    switch (type) {
    case tvPRIMTYPELINELIST:
        return D3DPT_LINELIST;
    case tvPRIMTYPEPOLYLINE:
        return D3DPT_LINESTRIP;
    case tvPRIMTYPETRILIST:
        return D3DPT_TRIANGLELIST;
    case tvPRIMTYPETRISTRIP:
        return D3DPT_TRIANGLESTRIP;
    case tvPRIMTYPETRIFAN:
        return D3DPT_TRIANGLEFAN;
    default:
        return D3DPT_POINTLIST;
    }
}

// Spare vertices are dropped: a line list of 5 gives 2, a polyline of 4 gives 3, a triangle list
// of 7 gives 2, and a strip or fan of 5 gives 3. Unknown types and counts <= 0 give 0.
TvUInt32 PrimitiveCount(TvInt32 type, TvInt32 n) {
    if (n <= 0) return 0;
    switch (type) {
    case tvPRIMTYPELINELIST:
        return TvUInt32(n / 2);
    case tvPRIMTYPEPOLYLINE:
        return n >= 2 ? TvUInt32(n - 1) : 0;
    case tvPRIMTYPETRILIST:
        return TvUInt32(n / 3);
    case tvPRIMTYPETRISTRIP:
    case tvPRIMTYPETRIFAN:
        return n >= 3 ? TvUInt32(n - 2) : 0;
    default:
        return 0;
    }
}

// ---- Resources -----------------------------------------------------------------------------
bool CreateScreenBuffers() {
    IDirect3DDevice9* d = Device();
    // Dynamic, write-only buffers allow the DISCARD and NOOVERWRITE locks the rings use. DONOTCLIP
    // fits the clipping that ScreenState turns off.
    const DWORD usage = D3DUSAGE_DYNAMIC | D3DUSAGE_WRITEONLY | D3DUSAGE_DONOTCLIP;
    // The own vertex ring is made only without hardware transform and with more than 0x800000
    // bytes of texture memory reported. Otherwise im.vertices stays null, which is not a failure,
    // and screen vertices go through the shared dynamic ring.
    if (!HardwareTnL() && d->GetAvailableTextureMem() > 0x800000 &&
        FAILED(
            d->CreateVertexBuffer(kVertexBytes, usage, 0, D3DPOOL_DEFAULT, &im.vertices, nullptr)))
        return false;
    // kIndexCount * 2 bytes, because each index is 16 bits.
    if (FAILED(d->CreateIndexBuffer(kIndexCount * 2, usage, D3DFMT_INDEX16, D3DPOOL_DEFAULT,
                                    &im.indices, nullptr)))
        return false;
    // A cursor left from a released buffer means nothing for a new one, so both restart at 0.
    im.nextVertex = im.nextIndex = 0;
    return true;
}

bool CreateWorldIndices() {
    // Default pool with hardware transform, system memory without it.
    D3DPOOL where = HardwareTnL() ? D3DPOOL_DEFAULT : D3DPOOL_SYSTEMMEM;
    // Reset before creation, so the cursor is 0 whether or not the buffer is made.
    im.next3DIndex = 0;
    return SUCCEEDED(Device()->CreateIndexBuffer(k3DIndexCount * 2,
                                                 D3DUSAGE_DYNAMIC | D3DUSAGE_WRITEONLY,
                                                 D3DFMT_INDEX16, where, &im.indices3D, nullptr));
}

// Releases buffers only. The declarations survive a device reset, which is why ImmediateInvalidate
// calls this and not ImmediateStop.
void ReleaseBuffers() {
    ReleaseObject(im.vertices);
    ReleaseObject(im.indices);
    ReleaseObject(im.indices3D);
}

void ImmediateStop() {
    ReleaseBuffers();
    ReleaseObject(im.screenDecl);
    ReleaseObject(im.fullDecl);
    ReleaseObject(im.texturedDecl);
    ReleaseObject(im.plainDecl);
}

TvBool ImmediateStart() {
    IDirect3DDevice9* d = Device();
    // The screen layout spans 28 bytes: a pretransformed position, a colour and one texture
    // coordinate pair.
    static const D3DVERTEXELEMENT9 kScreen[] = {
        {0, 0, D3DDECLTYPE_FLOAT4, 0, D3DDECLUSAGE_POSITIONT, 0},
        {0, 16, D3DDECLTYPE_D3DCOLOR, 0, D3DDECLUSAGE_COLOR, 0},
        {0, 20, D3DDECLTYPE_FLOAT2, 0, D3DDECLUSAGE_TEXCOORD, 0},
        D3DDECL_END()};
    static const D3DVERTEXELEMENT9 kFull[] = {
        {0, 0, D3DDECLTYPE_FLOAT3, 0, D3DDECLUSAGE_POSITION, 0},
        {0, 12, D3DDECLTYPE_FLOAT3, 0, D3DDECLUSAGE_NORMAL, 0},
        {0, 24, D3DDECLTYPE_D3DCOLOR, 0, D3DDECLUSAGE_COLOR, 0},
        {0, 28, D3DDECLTYPE_FLOAT2, 0, D3DDECLUSAGE_TEXCOORD, 0},
        D3DDECL_END()};
    // The 24-byte layout TvD3D9Im3DRender writes when flag 1 asks for texture coordinates. kPlain
    // is the 16-byte layout without them.
    static const D3DVERTEXELEMENT9 kTextured[] = {
        {0, 0, D3DDECLTYPE_FLOAT3, 0, D3DDECLUSAGE_POSITION, 0},
        {0, 12, D3DDECLTYPE_D3DCOLOR, 0, D3DDECLUSAGE_COLOR, 0},
        {0, 16, D3DDECLTYPE_FLOAT2, 0, D3DDECLUSAGE_TEXCOORD, 0},
        D3DDECL_END()};
    static const D3DVERTEXELEMENT9 kPlain[] = {
        {0, 0, D3DDECLTYPE_FLOAT3, 0, D3DDECLUSAGE_POSITION, 0},
        {0, 12, D3DDECLTYPE_D3DCOLOR, 0, D3DDECLUSAGE_COLOR, 0},
        D3DDECL_END()};
    // Short-circuiting stops creation at the first failure.
    if (FAILED(d->CreateVertexDeclaration(kScreen, &im.screenDecl)) ||
        FAILED(d->CreateVertexDeclaration(kFull, &im.fullDecl)) ||
        FAILED(d->CreateVertexDeclaration(kTextured, &im.texturedDecl)) ||
        FAILED(d->CreateVertexDeclaration(kPlain, &im.plainDecl)) || !CreateScreenBuffers() ||
        !CreateWorldIndices()) {
        // Releases whatever was made before the failure; ReleaseObject skips the nulls.
        ImmediateStop();
        return 0;
    }
    return 1;
}

// Every buffer here may be in the default pool, which a reset refuses.
void ImmediateInvalidate() {
    ReleaseBuffers();
}

TvBool ImmediateRestore() {
    if (CreateScreenBuffers() && CreateWorldIndices()) return 1;
    // Drops the buffer that did get made, so a failed restore leaves nothing half-created.
    ReleaseBuffers();
    return 0;
}

// ---- Screen space ------------------------------------------------------------------------------
void StageZeroFromDiffuse() {
    bool textured = tvd3d9engine::StageHasTexture(0);
    // With a texture, stage 0 multiplies texture by vertex colour. Without one, SELECTARG2 passes
    // the vertex diffuse alone. Colour and alpha both use this op, and both arguments are set
    // either way, so only the op changes between the two cases.
    DWORD op = textured ? D3DTOP_MODULATE : D3DTOP_SELECTARG2;
    TvD3D9SetTextureStageState(0, D3DTSS_COLOROP, op);
    TvD3D9SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
    TvD3D9SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_DIFFUSE);
    TvD3D9SetTextureStageState(0, D3DTSS_ALPHAOP, op);
    TvD3D9SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
    TvD3D9SetTextureStageState(0, D3DTSS_ALPHAARG2, D3DTA_DIFFUSE);
}

// Fixed-function state for pretransformed vertices: no shaders, no clipping, no lighting, and the
// given buffer on stream 0.
void ScreenState(IDirect3DVertexBuffer9* buffer) {
    TvD3D9SetVertexDeclaration(im.screenDecl);
    TvD3D9SetVertexShader(nullptr);
    TvD3D9SetPixelShader(nullptr);
    TvD3D9SetRenderStateDeferred(D3DRS_CLIPPING, 0);
    TvD3D9SetRenderStateDeferred(D3DRS_LIGHTING, 0);
    StageZeroFromDiffuse();
    TvD3D9SetStreamSource(0, buffer, 0, sizeof(TvIm2DVertex));
    // Render and stage states are only queued until a flush, so this has to come after every
    // setter and before the caller's draw.
    TvD3D9FlushRenderStates();
}

// Where screen-space vertices land: the raster's offset inside its parent.
void RasterOffset(TvReal* dx, TvReal* dy) {
    *dx = *dy = 0.0f;
    // With no engine, camera or frame buffer the offset stays zero.
    TvCamera* camera = TvEngineInstance ? TvEngineInstance->currentCamera : nullptr;
    if (camera && camera->frameBuffer) {
        *dx = camera->frameBuffer->offsetX;
        *dy = camera->frameBuffer->offsetY;
    }
}

// A locked block of vertices. It holds the buffer, the write pointer, and the index of its first
// vertex in that buffer, which is the base for the draw. own is true when the block came from this
// module's ring.
struct Space {
    IDirect3DVertexBuffer9* buffer;
    TvIm2DVertex* data;
    TvUInt32 first;
    bool own;
};

bool LockVertices(TvUInt32 n, Space* space) {
    if (n == 0) return false;
    if (im.vertices) {
        // A request bigger than the whole ring can't be met even after a wrap.
        if (n > kOwnVertices) return false;
        // NOOVERWRITE appends behind data the GPU may still be reading.
        DWORD flags = D3DLOCK_NOOVERWRITE;
        // Wraps when the block would run past the end. At nextVertex 9360, n = 3 gives 9363, so
        // the ring restarts at 0 with DISCARD and fresh memory. n = 2 ends exactly at 9362 and
        // fits.
        if (im.nextVertex + n >= kOwnVertices + 1) {
            im.nextVertex = 0;
            flags = D3DLOCK_DISCARD;
        }
        void* data = nullptr;
        // Offset and size are in bytes.
        if (FAILED(im.vertices->Lock(im.nextVertex * sizeof(TvIm2DVertex), n * sizeof(TvIm2DVertex),
                                     &data, flags)))
            return false;
        *space = {im.vertices, static_cast<TvIm2DVertex*>(data), im.nextVertex, true};
        return true;
    }
    void* data = nullptr;
    TvUInt32 first = 0;
    IDirect3DVertexBuffer9* buffer = nullptr;
    // The shared ring supplies buffer, pointer and first vertex; this module's cursor is not
    // touched.
    if (!TvD3D9DynamicVertexLock(sizeof(TvIm2DVertex), n, &buffer, &data, &first)) return false;
    *space = {buffer, static_cast<TvIm2DVertex*>(data), first, false};
    return true;
}

void UnlockVertices(const Space& space, TvUInt32 n) {
    space.buffer->Unlock();
    // Only this module's ring is advanced here. For example, first 100 and n 3 give a next vertex
    // of 103.
    if (space.own) im.nextVertex = space.first + n;
}

void CopyVertex(TvIm2DVertex* dst, const TvIm2DVertex& src, TvReal dx, TvReal dy) {
    *dst = src;
    // Shifts the vertex by the raster offset into its parent's coordinates.
    dst->x += dx;
    dst->y += dy;
}

// Copies vertices (all, or those named by `pick`) and draws them.
TvBool DrawScreen(D3DPRIMITIVETYPE type, TvUInt32 primitives, const TvIm2DVertex* vertices,
                  const TvInt32* pick, TvUInt32 n) {
    // n is not checked here; LockVertices refuses 0.
    if (!Device() || !vertices || primitives == 0) return 0;
    Space space{};
    if (!LockVertices(n, &space)) return 0;
    TvReal dx, dy;
    RasterOffset(&dx, &dy);
    // With pick, output vertex i is source vertex pick[i], so an index list becomes a plain
    // sequence that is drawn without indices.
    for (TvUInt32 i = 0; i < n; ++i)
        CopyVertex(space.data + i, vertices[pick ? pick[i] : TvInt32(i)], dx, dy);
    UnlockVertices(space, n);
    ScreenState(space.buffer);
    // Draws from space.first, the block's start in whichever buffer it came from.
    return SUCCEEDED(Device()->DrawPrimitive(type, space.first, primitives)) ? 1 : 0;
}

} // namespace

// The second argument is ignored. Indices are checked only for being negative.
TvBool TvD3D9ImRenderLine(void* vertices, TvInt32, TvInt32 v1, TvInt32 v2) {
    const TvInt32 pick[2] = {v1, v2};
    if (v1 < 0 || v2 < 0) return 0;
    return DrawScreen(D3DPT_LINELIST, 1, static_cast<const TvIm2DVertex*>(vertices), pick, 2);
}

TvBool TvD3D9ImRenderTriangle(void* vertices, TvInt32, TvInt32 v1, TvInt32 v2, TvInt32 v3) {
    const TvInt32 pick[3] = {v1, v2, v3};
    if (v1 < 0 || v2 < 0 || v3 < 0) return 0;
    return DrawScreen(D3DPT_TRIANGLELIST, 1, static_cast<const TvIm2DVertex*>(vertices), pick, 3);
}

// count is also the number of vertices copied, so spare vertices are copied but not drawn.
TvBool TvD3D9ImRenderPrimitive(TvInt32 type, void* vertices, TvInt32 count) {
    TvUInt32 primitives = PrimitiveCount(type, count);
    if (primitives == 0) return 0;
    return DrawScreen(D3DType(type), primitives, static_cast<const TvIm2DVertex*>(vertices),
                      nullptr, TvUInt32(count));
}

TvBool TvD3D9ImRenderIndexedPrimitive(TvInt32 type, void* vertices, TvInt32 count,
                                      TvUInt16* indices, TvInt32 indexCount) {
    // Primitives are counted from the indices, not from the vertices.
    TvUInt32 primitives = PrimitiveCount(type, indexCount);
    if (!Device() || !vertices || !indices || primitives == 0 || count <= 0) return 0;
    const auto* v = static_cast<const TvIm2DVertex*>(vertices);
    // Every index must name one of the count vertices. One bad index rejects the whole call before
    // anything is locked.
    for (TvInt32 i = 0; i < indexCount; ++i)
        if (indices[i] >= count) return 0;
    TvUInt32 n = TvUInt32(count), m = TvUInt32(indexCount);
    // The index ring is used only when it saves copying. That needs fewer vertices than indices (a
    // quad as 4 vertices and 6 indices), an index ring, and a list of at most 10000 indices.
    // Otherwise the indices become a pick list and one vertex is copied per index.
    if (n < m && im.indices && m <= kIndexCount) {
        Space space{};
        if (!LockVertices(n, &space)) return 0;
        TvReal dx, dy;
        RasterOffset(&dx, &dy);
        for (TvUInt32 i = 0; i < n; ++i)
            CopyVertex(space.data + i, v[i], dx, dy);
        UnlockVertices(space, n);
        DWORD flags = D3DLOCK_NOOVERWRITE;
        // At nextIndex 9998, m = 6 gives 10004 > 10000, so the ring restarts at 0 with DISCARD. A
        // list ending exactly at 10000 fits.
        if (im.nextIndex + m > kIndexCount) {
            im.nextIndex = 0;
            flags = D3DLOCK_DISCARD;
        }
        void* data = nullptr;
        if (FAILED(im.indices->Lock(im.nextIndex * 2, m * 2, &data, flags))) return 0;
        std::memcpy(data, indices, m * 2);
        im.indices->Unlock();
        // The start is taken before the cursor advances, for the draw below.
        TvUInt32 start = im.nextIndex;
        im.nextIndex += m;
        ScreenState(space.buffer);
        TvD3D9SetIndices(im.indices);
        // BaseVertexIndex = space.first lands the caller's zero-based indices on the copied block.
        // MinIndex 0 and NumVertices n cover that block.
        return SUCCEEDED(Device()->DrawIndexedPrimitive(D3DType(type), INT(space.first), 0, n,
                                                        start, primitives))
                   ? 1
                   : 0;
    }
    // Expanded path: m vertices copied, one per index.
    std::vector<TvInt32> pick(indices, indices + m);
    return DrawScreen(D3DType(type), primitives, v, pick.data(), m);
}

// ---- World space
// -----------------------------------------------------------------------------------
TvBool TvD3D9Im3DRender(TvInt32 type, const TvIm3DVertex* vertices, TvInt32 count,
                        const TvUInt16* indices, TvInt32 indexCount, const TvMatrix* matrix,
                        TvUInt32 flags) {
    IDirect3DDevice9* d = Device();
    // Indexed calls count primitives from indexCount.
    TvUInt32 primitives = PrimitiveCount(type, indices ? indexCount : count);
    if (!d || !vertices || count <= 0 || primitives == 0) return 0;
    if (indices) {
        // Keeps one list within the ring's size, so it fits after a wrap.
        if (indexCount > TvInt32(k3DIndexCount)) return 0;
        for (TvInt32 i = 0; i < indexCount; ++i)
            if (indices[i] >= count) return 0;
    }
    // Flag 2 turns vertex alpha off; otherwise it is on. Going through the engine state makes the
    // state module recompute blending and alpha test.
    TvD3D9SetRenderState(tvRS_VERTEX_ALPHA, reinterpret_cast<void*>(intptr_t((flags & 2) ? 0 : 1)));
    TvD3D9SetWorldMatrix(matrix);
    TvD3D9SetRenderStateDeferred(D3DRS_LIGHTING, 0);
    TvD3D9SetRenderStateDeferred(D3DRS_NORMALIZENORMALS, 0);
    // Flag 4 turns clipping off.
    TvD3D9SetRenderStateDeferred(D3DRS_CLIPPING, (flags & 4) ? 0 : 1);
    StageZeroFromDiffuse();
    TvD3D9SetVertexShader(nullptr);
    TvD3D9SetPixelShader(nullptr);

    // Flag 1 chooses the 24-byte layout with u and v; otherwise vertices are 16 bytes.
    bool textured = (flags & 1) != 0;
    TvUInt32 stride = textured ? 24 : 16;
    IDirect3DVertexBuffer9* buffer = nullptr;
    void* data = nullptr;
    TvUInt32 first = 0;
    // If the shared ring can't take the vertices, the call falls to the user-pointer path below.
    bool ringed = TvD3D9DynamicVertexLock(stride, TvUInt32(count), &buffer, &data, &first);
    if (ringed) {
        auto* out = static_cast<TvUInt8*>(data);
        // Repacks each vertex: 12 bytes of position, 4 of colour, then u and v when textured, at
        // the offsets of kTextured and kPlain. Normals are dropped.
        for (TvInt32 i = 0; i < count; ++i, out += stride) {
            std::memcpy(out, &vertices[i].position, 12);
            std::memcpy(out + 12, &vertices[i].colour, 4);
            if (textured) {
                std::memcpy(out + 16, &vertices[i].u, 4);
                std::memcpy(out + 20, &vertices[i].v, 4);
            }
        }
        buffer->Unlock();
    }
    TvUInt32 startIndex = 0;
    bool indexed = false;
    // Indices are copied into their ring only after the vertices made it into the vertex ring.
    if (ringed && indices && im.indices3D) {
        TvUInt32 m = TvUInt32(indexCount);
        DWORD lockFlags = D3DLOCK_NOOVERWRITE;
        // Same wrap rule as the screen-space index ring, with a limit of 65535.
        if (im.next3DIndex + m > k3DIndexCount) {
            im.next3DIndex = 0;
            lockFlags = D3DLOCK_DISCARD;
        }
        void* idata = nullptr;
        if (SUCCEEDED(im.indices3D->Lock(im.next3DIndex * 2, m * 2, &idata, lockFlags))) {
            std::memcpy(idata, indices, m * 2);
            im.indices3D->Unlock();
            startIndex = im.next3DIndex;
            im.next3DIndex += m;
            indexed = true;
        } else {
            // When the index lock fails, the vertices already written are left unused and the draw
            // falls back.
            ringed = false;
        }
    }
    HRESULT hr;
    if (ringed) {
        TvD3D9SetVertexDeclaration(textured ? im.texturedDecl : im.plainDecl);
        TvD3D9SetStreamSource(0, buffer, 0, stride);
        if (indexed) TvD3D9SetIndices(im.indices3D);
        TvD3D9FlushRenderStates();
        // Base vertex first maps the zero-based indices onto the block in the vertex ring.
        hr = indexed ? d->DrawIndexedPrimitive(D3DType(type), INT(first), 0, TvUInt32(count),
                                               startIndex, primitives)
                     : d->DrawPrimitive(D3DType(type), first, primitives);
    } else {
        // No room in the rings: draw from the caller's vertices.
        TvD3D9SetVertexDeclaration(im.fullDecl);
        // The fallback draws from the caller's array with stride sizeof(TvIm3DVertex), described
        // by fullDecl.
        TvD3D9FlushRenderStates();
        hr = indices
                 ? d->DrawIndexedPrimitiveUP(D3DType(type), 0, TvUInt32(count), primitives, indices,
                                             D3DFMT_INDEX16, vertices, sizeof(TvIm3DVertex))
                 : d->DrawPrimitiveUP(D3DType(type), primitives, vertices, sizeof(TvIm3DVertex));
        // A user-pointer draw unbinds stream 0 and the indices on the device.
        TvD3D9SetStreamSource(0, nullptr, 0, 0);
        TvD3D9SetIndices(nullptr);
    }
    return SUCCEEDED(hr) ? 1 : 0;
}

namespace tvd3d9engine {
// Next free slot of the screen-space index ring, for the rest of the device layer.
TvUInt32 ImmediateNextIndex() {
    return im.nextIndex;
}
void ImmediateInstall() {
    // Static, so the table stays valid after the call returns.
    static const TvD3D9ModuleHooks kHooks = {ImmediateStart, ImmediateStop, ImmediateInvalidate,
                                             ImmediateRestore};
    TvD3D9SetModuleHooks(tvD3D9MODULE_IMMEDIATE, &kHooks);
}
} // namespace tvd3d9engine
