// Shadows of the device objects the pipelines set per draw: render targets,
// depth surface, declaration, FVF, shaders, streams, indices, transforms
// and lights. Each setter calls Direct3D only when the value changes.
// Identical declarations are shared and re-created on demand.
#include "engine/d3d9/d3d9_internal.h"

#include "engine/core/raster.h"

#include <cstring>
#include <vector>

namespace {

// Transform slots cached. TvD3D9SetTransform refuses any state at or above this, so it must stay
// above the highest D3DTRANSFORMSTATETYPE the pipelines pass, and the world matrices start at 256.
constexpr TvUInt32 kTransforms = 260;
constexpr TvUInt32 kStreams = 4;
constexpr TvUInt32 kTargets = 4;
// Gives the all-ones pointer used to mark a cached object as unknown. It compares unequal to null,
// so the next setter call, even one passing null, reaches the device.
template <class T> T* Unknown() {
    return reinterpret_cast<T*>(~uintptr_t(0));
}

struct Stream {
    IDirect3DVertexBuffer9* buffer;
    TvUInt32 offset, stride;
};

struct LightRecord {
    D3DLIGHT9 light;
    // Last value sent through LightEnable. New records start false.
    bool enabled;
    bool known; // the device holds `light`
};

struct DeclEntry {
    IDirect3DVertexDeclaration9* declaration; // null once fully released
    TvUInt32 count;                           // elements with the end marker
    std::vector<D3DVERTEXELEMENT9> elements;
    // References handed out by TvD3D9FindVertexDeclaration and not yet returned. At zero the
    // device object is dropped but `elements` stays, so a later identical request can re-create
    // it.
    TvUInt32 refs;
};

struct Caches {
    IDirect3DSurface9* targets[kTargets] = {};
    IDirect3DSurface9* depth = nullptr;
    // Starts unknown rather than null, so the first bind of any declaration, null included, is
    // sent.
    IDirect3DVertexDeclaration9* declaration = Unknown<IDirect3DVertexDeclaration9>();
    // All ones marks the FVF as unknown, so the next TvD3D9SetFVF with any other value calls the
    // device.
    TvUInt32 fvf = 0xffffffffu;
    IDirect3DVertexShader9* vertexShader = Unknown<IDirect3DVertexShader9>();
    IDirect3DPixelShader9* pixelShader = Unknown<IDirect3DPixelShader9>();
    IDirect3DIndexBuffer9* indices = Unknown<IDirect3DIndexBuffer9>();
    Stream streams[kStreams];
    D3DMATRIX transforms[kTransforms];
    // Each slot stays false until a SetTransform succeeds, so the memcmp shortcut never compares
    // against a matrix the device was never given.
    bool transformKnown[kTransforms] = {};
    // True only when the world matrix last sent equals the identity bit for bit. It is trusted
    // only together with transformKnown[D3DTS_WORLD].
    bool worldIdentity = false;
    // Indexed by light index and grown on demand by TvD3D9SetLight.
    std::vector<LightRecord> lights;
    // Searched linearly by element content, so identical element lists share one device object.
    std::vector<DeclEntry> declarations;
};

// One instance for the whole module. Every setter and module hook reads and writes it.
Caches c;

IDirect3DDevice9* Device() {
    return TvD3D9GetDevice();
}

// Targets and depth go to null, not unknown, so a later request for null is taken as already done.
// Everything else goes unknown and is re-sent on first use.
void ForgetObjects() {
    for (auto& t : c.targets)
        t = nullptr;
    c.depth = nullptr;
    c.declaration = Unknown<IDirect3DVertexDeclaration9>();
    c.fvf = 0xffffffffu;
    c.vertexShader = Unknown<IDirect3DVertexShader9>();
    c.pixelShader = Unknown<IDirect3DPixelShader9>();
    c.indices = Unknown<IDirect3DIndexBuffer9>();
    for (auto& s : c.streams)
        s = {Unknown<IDirect3DVertexBuffer9>(), 0, 0};
}

// Only the known flags are cleared; the stored matrices stay but are never compared while their
// flag is false.
void ForgetTransforms() {
    for (bool& known : c.transformKnown)
        known = false;
    c.worldIdentity = false;
}

const D3DMATRIX& IdentityMatrix() {
    static const D3DMATRIX m = {{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}};
    return m;
}

// Only the type, the diffuse RGB and the fields below that matter for the type are compared. A
// change confined to other fields, such as specular, ambient, attenuation or diffuse alpha, counts
// as the same light and is not re-sent.
bool SameLight(const D3DLIGHT9& a, const D3DLIGHT9& b) {
    if (a.Type != b.Type || a.Diffuse.r != b.Diffuse.r || a.Diffuse.g != b.Diffuse.g ||
        a.Diffuse.b != b.Diffuse.b)
        return false;
    auto samePos = [&] {
        return a.Position.x == b.Position.x && a.Position.y == b.Position.y &&
               a.Position.z == b.Position.z;
    };
    auto sameDir = [&] {
        return a.Direction.x == b.Direction.x && a.Direction.y == b.Direction.y &&
               a.Direction.z == b.Direction.z;
    };
    // Example: two point lights with equal position and range but different directions compare
    // equal, because direction is ignored for points.
    switch (a.Type) {
    case D3DLIGHT_POINT:
        return samePos() && a.Range == b.Range;
    case D3DLIGHT_SPOT:
        return samePos() && sameDir() && a.Range == b.Range && a.Theta == b.Theta && a.Phi == b.Phi;
    case D3DLIGHT_DIRECTIONAL:
        return sameDir();
    default:
        // Any other type matches once its type and diffuse colour match.
        return true;
    }
}

// ---- Module hooks ----------------------------------------------------------------------------
TvBool StateCacheStart() {
    ForgetObjects();
    return 1;
}
void StateCacheInvalidate() {
    ForgetObjects();
}
TvBool TransformStart() {
    ForgetTransforms();
    return 1;
}
void TransformInvalidate() {
    ForgetTransforms();
}
TvBool LightStart() {
    c.lights.clear();
    return 1;
}
void LightStop() {
    c.lights.clear();
    c.lights.shrink_to_fit();
}
// Values and enabled flags are kept, so LightRestore can send them again after a reset.
void LightInvalidate() {
    for (auto& l : c.lights)
        l.known = false;
}
// Re-sends every light ever set, with its enabled flag, to the reset device, and marks it known
// again.
TvBool LightRestore() {
    IDirect3DDevice9* device = Device();
    if (!device) return 0;
    for (TvUInt32 i = 0; i < c.lights.size(); ++i) {
        LightRecord& l = c.lights[i];
        // Records made by the resize in TvD3D9SetLight are zero-filled, so their type is 0.
        if (l.light.Type == 0) continue; // never set
        device->SetLight(i, &l.light);
        device->LightEnable(i, l.enabled);
        l.known = true;
    }
    return 1;
}
TvBool DeclStart() {
    return 1;
}
void DeclStop() {
    // Releases until the reference count reports zero, then drops the entries.
    for (auto& e : c.declarations)
        if (e.declaration) {
            while (e.declaration->Release() > 0) {
            }
            e.declaration = nullptr;
        }
    c.declarations.clear();
    c.declarations.shrink_to_fit();
}

} // namespace

// ---- Targets ------------------------------------------------------------------------------------
TvBool TvD3D9SetRenderTarget(TvUInt32 slot, IDirect3DSurface9* surface) {
    if (slot >= kTargets || !Device()) return 0;
    // Pointer comparison only; the cache takes no reference of its own.
    if (c.targets[slot] == surface) return 1;
    if (FAILED(Device()->SetRenderTarget(slot, surface))) return 0;
    c.targets[slot] = surface;
    return 1;
}

TvBool TvD3D9SetRasterRenderTarget(TvUInt32 slot, TvRaster* raster) {
    TvD3D9RasterExt* ext = tvd3d9engine::RasterExt(raster);
    // A raster without an extension or device object unbinds the slot.
    if (!ext || !ext->object) return TvD3D9SetRenderTarget(slot, nullptr);
    IDirect3DSurface9* surface = nullptr;
    // A non-zero low nibble of `cube` marks a cube texture, and the nibble above picks the face.
    // For example, 0x21 selects face 2.
    if (ext->cube & 0x0f) {
        auto* cube = static_cast<IDirect3DCubeTexture9*>(ext->object);
        if (FAILED(cube->GetCubeMapSurface(D3DCUBEMAP_FACES(ext->cube >> 4), 0, &surface)))
            return 0;
    } else {
        auto* texture = static_cast<IDirect3DTexture9*>(ext->object);
        if (FAILED(texture->GetSurfaceLevel(0, &surface))) return 0;
    }
    TvBool ok = TvD3D9SetRenderTarget(slot, surface);
    // The surface getter added a reference, which is dropped once the surface is bound; the cache
    // keeps only the raw pointer.
    surface->Release();
    return ok;
}

TvBool TvD3D9SetDepthSurface(IDirect3DSurface9* surface) {
    if (!Device()) return 0;
    if (c.depth == surface) return 1;
    if (FAILED(Device()->SetDepthStencilSurface(surface))) return 0;
    c.depth = surface;
    return 1;
}

// ---- Declarations, shaders, streams
// ----------------------------------------------------------------
TvBool TvD3D9SetVertexDeclaration(IDirect3DVertexDeclaration9* declaration) {
    if (!Device()) return 0;
    // On the device a declaration replaces any FVF, so the FVF shadow is forgotten even when the
    // declaration itself is unchanged.
    c.fvf = 0xffffffffu;
    if (c.declaration == declaration) return 1;
    if (FAILED(Device()->SetVertexDeclaration(declaration))) {
        // After a failure the device state is unclear, so the next call retries.
        c.declaration = Unknown<IDirect3DVertexDeclaration9>();
        return 0;
    }
    c.declaration = declaration;
    return 1;
}

TvBool TvD3D9SetFVF(TvUInt32 fvf) {
    if (!Device()) return 0;
    if (c.fvf == fvf) return 1;
    // Setting an FVF replaces the declaration on the device.
    c.declaration = Unknown<IDirect3DVertexDeclaration9>();
    if (FAILED(Device()->SetFVF(fvf))) {
        c.fvf = 0xffffffffu;
        return 0;
    }
    c.fvf = fvf;
    return 1;
}

TvBool TvD3D9SetVertexShader(IDirect3DVertexShader9* shader) {
    if (!Device()) return 0;
    if (c.vertexShader == shader) return 1;
    if (FAILED(Device()->SetVertexShader(shader))) {
        c.vertexShader = Unknown<IDirect3DVertexShader9>();
        return 0;
    }
    c.vertexShader = shader;
    return 1;
}

TvBool TvD3D9SetPixelShader(IDirect3DPixelShader9* shader) {
    if (!Device()) return 0;
    if (c.pixelShader == shader) return 1;
    if (FAILED(Device()->SetPixelShader(shader))) {
        c.pixelShader = Unknown<IDirect3DPixelShader9>();
        return 0;
    }
    c.pixelShader = shader;
    return 1;
}

TvBool TvD3D9SetStreamSource(TvUInt32 stream, IDirect3DVertexBuffer9* buffer, TvUInt32 offset,
                             TvUInt32 stride) {
    if (stream >= kStreams || !Device()) return 0;
    Stream& s = c.streams[stream];
    // Skipped only when the buffer, offset and stride all match.
    if (s.buffer == buffer && s.offset == offset && s.stride == stride) return 1;
    if (FAILED(Device()->SetStreamSource(stream, buffer, offset, stride))) {
        s = {Unknown<IDirect3DVertexBuffer9>(), 0, 0};
        return 0;
    }
    s = {buffer, offset, stride};
    return 1;
}

// Handles streams 0 and 1 only. Offsets are sent as zero unless useOffsets is set.
void TvD3D9SetStreams(const TvD3D9VertexStream streams[2], TvBool useOffsets) {
    for (TvUInt32 i = 0; i < 2; ++i) {
        const TvD3D9VertexStream& s = streams[i];
        // An empty entry unbinds its stream only if the shadow holds something. The unknown marker
        // is non-null, so it unbinds after an invalidate too.
        if (s.vertexBuffer)
            TvD3D9SetStreamSource(i, s.vertexBuffer, useOffsets ? s.offset : 0, s.stride);
        else if (c.streams[i].buffer)
            TvD3D9SetStreamSource(i, nullptr, 0, 0);
    }
}

TvBool TvD3D9SetIndices(IDirect3DIndexBuffer9* buffer) {
    if (!Device()) return 0;
    if (c.indices == buffer) return 1;
    if (FAILED(Device()->SetIndices(buffer))) {
        c.indices = Unknown<IDirect3DIndexBuffer9>();
        return 0;
    }
    c.indices = buffer;
    return 1;
}

// ---- Transforms
// -----------------------------------------------------------------------------------
TvBool TvD3D9SetTransform(TvUInt32 state, const D3DMATRIX* matrix) {
    if (state >= kTransforms || !Device()) return 0;
    // A null matrix means identity.
    const D3DMATRIX& m = matrix ? *matrix : IdentityMatrix();
    // Bitwise comparison, so for example 0.0f against -0.0f counts as a change and is sent.
    if (c.transformKnown[state] && std::memcmp(&c.transforms[state], &m, sizeof m) == 0) return 1;
    if (FAILED(Device()->SetTransform(D3DTRANSFORMSTATETYPE(state), &m))) {
        c.transformKnown[state] = false;
        return 0;
    }
    c.transforms[state] = m;
    c.transformKnown[state] = true;
    // Kept up to date here so TvD3D9SetWorldMatrix can skip identity requests without a memcmp.
    if (state == D3DTS_WORLD) c.worldIdentity = std::memcmp(&m, &IdentityMatrix(), sizeof m) == 0;
    return 1;
}

TvBool TvD3D9SetWorldMatrix(const TvMatrix* matrix) {
    if (!matrix || (matrix->flags & tvMATFLAG_IDENTITY)) {
        // Both flags are needed: worldIdentity alone may outlive a failed or forgotten world
        // transform.
        if (c.worldIdentity && c.transformKnown[D3DTS_WORLD]) return 1;
        return TvD3D9SetTransform(D3DTS_WORLD, nullptr);
    }
    // The right, up, at and pos rows become rows 1 to 4, with the translation in the fourth row
    // and w set to 0, 0, 0, 1.
    D3DMATRIX m = {{{matrix->right.x, matrix->right.y, matrix->right.z, 0.0f, matrix->up.x,
                     matrix->up.y, matrix->up.z, 0.0f, matrix->at.x, matrix->at.y, matrix->at.z,
                     0.0f, matrix->pos.x, matrix->pos.y, matrix->pos.z, 1.0f}}};
    return TvD3D9SetTransform(D3DTS_WORLD, &m);
}

// ---- Lights
// ------------------------------------------------------------------------------------------
TvBool TvD3D9SetLight(TvUInt32 index, const D3DLIGHT9* light) {
    // Indices of 0x10000 and above are refused, which bounds how far the light array can grow.
    if (!light || !Device() || index >= 0x10000) return 0;
    // New records are zeroed, unknown and disabled.
    if (index >= c.lights.size()) c.lights.resize(index + 1, LightRecord{{}, false, false});
    LightRecord& l = c.lights[index];
    if (l.known && SameLight(l.light, *light)) return 1;
    if (FAILED(Device()->SetLight(index, light))) return 0;
    l.light = *light;
    l.known = true;
    return 1;
}

TvBool TvD3D9EnableLight(TvUInt32 index, TvBool on) {
    // An index never passed to TvD3D9SetLight reports success without calling the device.
    if (index >= c.lights.size() || !Device()) return 1;
    LightRecord& l = c.lights[index];
    bool enabled = on != 0;
    // Compares against the shadow only. An invalidate leaves `enabled` as it was, and LightRestore
    // re-sends it.
    if (l.enabled == enabled) return 1;
    if (FAILED(Device()->LightEnable(index, enabled))) return 0;
    l.enabled = enabled;
    return 1;
}

// ---- Shared declarations
// ------------------------------------------------------------------------------
TvBool TvD3D9FindVertexDeclaration(const D3DVERTEXELEMENT9* elements,
                                   IDirect3DVertexDeclaration9** result) {
    if (!elements || !result || !Device()) return 0;
    // `count` includes the end marker. For example, position, texcoord and end give 3.
    TvUInt32 count = 1;
    while (elements[count - 1].Type != D3DDECLTYPE_UNUSED) {
        // Scans at most 65 entries; only the Type field is checked for the end.
        if (++count > 65) return 0; // no end marker in sight
    }
    for (DeclEntry& e : c.declarations) {
        // An entry matches only when its count and every byte of its elements match.
        if (e.count != count || std::memcmp(e.elements.data(), elements, count * sizeof *elements))
            continue;
        // A fully released entry is re-created from its stored elements, and its reference count
        // starts again at 1.
        if (!e.declaration) {
            if (FAILED(Device()->CreateVertexDeclaration(e.elements.data(), &e.declaration)))
                return 0;
            e.refs = 1;
        } else {
            // The device reference and `refs` rise together, one per request.
            e.declaration->AddRef();
            ++e.refs;
        }
        *result = e.declaration;
        return 1;
    }
    IDirect3DVertexDeclaration9* declaration = nullptr;
    if (FAILED(Device()->CreateVertexDeclaration(elements, &declaration))) return 0;
    // Keeps its own copy of the elements, end marker included, for later matching and re-creation.
    c.declarations.push_back(DeclEntry{
        declaration, count, std::vector<D3DVERTEXELEMENT9>(elements, elements + count), 1});
    *result = declaration;
    return 1;
}

// Undoes one TvD3D9FindVertexDeclaration: one Release per call.
void TvD3D9ReleaseVertexDeclaration(IDirect3DVertexDeclaration9* declaration) {
    if (!declaration) return;
    for (DeclEntry& e : c.declarations)
        if (e.declaration == declaration) {
            declaration->Release();
            if (--e.refs == 0) {
                e.declaration = nullptr;
                // Once the last reference is gone, the shadow of the bound declaration is made
                // unknown, so the next bind reaches the device.
                if (c.declaration == declaration)
                    c.declaration = Unknown<IDirect3DVertexDeclaration9>();
            }
            return;
        }
    // A declaration not found in the list is still released once.
    declaration->Release();
}

TvBool TvD3D9CreateVertexShader(const TvUInt32* code, IDirect3DVertexShader9** result) {
    if (!code || !result || !Device()) return 0;
    if (FAILED(Device()->CreateVertexShader(reinterpret_cast<const DWORD*>(code), result)))
        return 0;
    // The vertex shader shadow becomes unknown, so the next TvD3D9SetVertexShader call reaches the
    // device even for the cached pointer.
    c.vertexShader = Unknown<IDirect3DVertexShader9>();
    return 1;
}

// Marks objects, transforms and lights unknown in one go. The light values are kept for
// LightRestore.
void TvD3D9InvalidateCaches(void) {
    ForgetObjects();
    ForgetTransforms();
    LightInvalidate();
}

namespace tvd3d9engine {

TvD3D9RasterExt* RasterExt(TvRaster* raster) {
    TvInt32 offset = TvD3D9RasterExtOffset();
    // A negative offset means no raster extension is registered, so null is returned.
    if (!raster || offset < 0) return nullptr;
    return TvPluginData<TvD3D9RasterExt>(raster, offset);
}

// Each table holds a start, stop, invalidate and restore hook, in that order, as the functions
// placed in them show. A null slot has nothing to do at that point.
void CachesInstall() {
    static const TvD3D9ModuleHooks kState = {StateCacheStart, ForgetObjects, StateCacheInvalidate,
                                             nullptr};
    static const TvD3D9ModuleHooks kTransform = {TransformStart, ForgetTransforms,
                                                 TransformInvalidate, nullptr};
    static const TvD3D9ModuleHooks kLights = {LightStart, LightStop, LightInvalidate, LightRestore};
    static const TvD3D9ModuleHooks kDecls = {DeclStart, DeclStop, nullptr, nullptr};
    static const TvD3D9ModuleHooks kStates = {StatesStart, StatesStop, nullptr, StatesRestore};
    TvD3D9SetModuleHooks(tvD3D9MODULE_STATECACHE, &kState);
    TvD3D9SetModuleHooks(tvD3D9MODULE_TRANSFORMCACHE, &kTransform);
    TvD3D9SetModuleHooks(tvD3D9MODULE_LIGHTCACHE, &kLights);
    TvD3D9SetModuleHooks(tvD3D9MODULE_VERTEXDECLCACHE, &kDecls);
    TvD3D9SetModuleHooks(tvD3D9MODULE_RENDERSTATES, &kStates);
}

void InstallModules() {
    CachesInstall();
    CameraInstall();
    ImmediateInstall();
    BufferPoolInstall();
}

} // namespace tvd3d9engine
