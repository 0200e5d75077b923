// The vertex-shader cache and the constant uploads. One device at a time:
// the cache lives from TvShaderCacheOpen to TvShaderCacheClose.
#include "engine/pipelines/pipelines.h"
#include "engine/core/camera.h"
#include "platform/d3d9/d3dx9.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Capacity of the sorted entry array. When all 256 slots are used, TvVertexShaderGet evicts the
// entry with the oldest stamp before it inserts a new one.
constexpr int kCacheSize = 256;

// One cached program: key is the descriptor it was built from, and stamp is the render frame of
// its last lookup. shader holds one reference that Close or eviction releases, and may be null
// when the build failed. registers is the layout handed back to every caller of this descriptor.
struct CacheEntry {
    TvUInt32 key;
    TvUInt32 stamp;
    IDirect3DVertexShader9* shader;
    TvVertexShaderRegisters registers;
};

struct ShaderState {
    IDirect3DDevice9* device = nullptr;
    TvVertexShaderTarget target{tvVSMODELNONE, 0, 0};
    TvUInt32 declTypes = 0;
    // Slots [0, count) stay sorted by ascending key so Find can binary-search them. Every
    // insertion and eviction shifts the array to keep this order.
    CacheEntry entries[kCacheSize];
    int count = 0;
    // Index of the entry returned last, or -1. A repeated request for the same descriptor then
    // skips the binary search.
    int lastHit = -1;
    // Scratch buffer that each generated program's text is written into. Its 4096 bytes bound the
    // length of any program.
    char text[4096];

    // viewProjection is a cached product that is valid only while haveViewProjection is set.
    // Setting the camera clears that flag.
    D3DXMATRIX view, projection, viewProjection;
    bool haveCamera = false, haveViewProjection = false;
    // inverse caches the inverse of object while haveInverse is set. Setting a new object matrix
    // clears that flag.
    TvMatrix object;
    bool haveObject = false, haveInverse = false;
    D3DXMATRIX inverse;
};

ShaderState state;

// Without an engine instance every stamp is 0. Eviction then falls on the lowest index, because
// ties keep the first entry.
TvUInt32 CurrentStamp() {
    return TvEngineInstance ? TvEngineInstance->renderFrame : 0;
}

// right, up and at become rows 0 to 2 and pos becomes row 3, with a fourth column of 0, 0, 0, 1.
// This is the row-vector form that D3DX multiplies with.
D3DXMATRIX ToD3D(const TvMatrix& m) {
    return D3DXMATRIX(m.right.x, m.right.y, m.right.z, 0, m.up.x, m.up.y, m.up.z, 0, m.at.x, m.at.y,
                      m.at.z, 0, m.pos.x, m.pos.y, m.pos.z, 1);
}

// Built on first use after each camera change. Without a camera, or when either camera matrix was
// null, the identity stands in, so the upload then carries only the object matrix.
const D3DXMATRIX& ViewProjection() {
    if (!state.haveViewProjection) {
        if (state.haveCamera) {
            D3DXMatrixMultiply(&state.viewProjection, &state.view, &state.projection);
        } else {
            state.viewProjection = D3DXMATRIX(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
        }
        state.haveViewProjection = true;
    }
    return state.viewProjection;
}

// With no object matrix, object space is world space, so callers copy their input instead of
// building an inverse.
bool ObjectIsIdentity() {
    return !state.haveObject || (state.object.flags & tvMATFLAG_IDENTITY);
}

// Lazily inverts the object matrix once per TvShaderSetObjectMatrix call. The cached result serves
// every point, direction and distance conversion until the next call.
const D3DXMATRIX& Inverse() {
    if (!state.haveInverse) {
        TvMatrix inv;
        const TvMatrix& m = state.object;
        // The comparison needs every bit of the orthonormal mask, not just one of them. Example:
        // right (1,0,0), up (0,1,0), at (0,0,1) and pos (2,3,4) give inverse pos (-2,-3,-4).
        if ((m.flags & tvMATFLAG_ORTHONORMAL) == tvMATFLAG_ORTHONORMAL) {
            // A rotation and a translation: the transposed rotation, and the
            // position rotated back and negated.
            inv.right = {m.right.x, m.up.x, m.at.x};
            inv.up = {m.right.y, m.up.y, m.at.y};
            inv.at = {m.right.z, m.up.z, m.at.z};
            inv.pos = {-(m.pos.x * m.right.x + m.pos.y * m.right.y + m.pos.z * m.right.z),
                       -(m.pos.x * m.up.x + m.pos.y * m.up.y + m.pos.z * m.up.z),
                       -(m.pos.x * m.at.x + m.pos.y * m.at.y + m.pos.z * m.at.z)};
            // Copying the flags lets the inverse keep the same orthonormal marks as its source.
            inv.flags = m.flags;
        } else {
            TvMatrixInvert(&inv, &m);
        }
        state.inverse = ToD3D(inv);
        state.haveInverse = true;
    }
    return state.inverse;
}

// Lower-bound search that returns the first index whose key is not less than key. Example: with
// keys {3, 7, 9}, key 8 gives 2 and not found, and key 7 gives 1 and found. An empty cache gives
// 0.
int Find(TvUInt32 key, bool* found) {
    int lo = 0, hi = state.count;
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (state.entries[mid].key < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    *found = lo < state.count && state.entries[lo].key == key;
    return lo;
}

} // namespace

// Closes first, so the previous device's shaders are released even when this call returns 0. The
// low 16 bits of the version hold the major version in the high byte and the minor version in the
// low byte, so 0x0200 is 2.0. Version 2.0 counts as 2.x only when dynamic flow control is
// reported. Below 1.0 the model stays none, and later text generation then returns nothing.
TvBool TvShaderCacheOpenWithCaps(IDirect3DDevice9* device, const D3DCAPS9* caps) {
    TvShaderCacheClose();
    if (!device || !caps) return 0;
    const DWORD version = caps->VertexShaderVersion & 0xffff;
    TvInt32 model = tvVSMODELNONE;
    if (version >= 0x300)
        model = tvVSMODEL2X;
    else if (version >= 0x200)
        model = caps->VS20Caps.DynamicFlowControlDepth > 0 ? tvVSMODEL2X : tvVSMODEL20;
    else if (version >= 0x100)
        model = tvVSMODEL11;
    state.declTypes = caps->DeclTypes;
    // On a 1.1 target only these three declaration types are kept from what the device reports.
    if (model == tvVSMODEL11)
        state.declTypes &= D3DDTCAPS_UBYTE4 | D3DDTCAPS_UDEC3 | D3DDTCAPS_DEC3N;
    state.device = device;
    state.target.model = model;
    // Capped at 256 to match the 256-register bound that the text layout checks against.
    state.target.constants = std::min<DWORD>(caps->MaxVertexShaderConst, 256);
    // With W-based fog the program writes oFog straight from c[3], and no fog constant register is
    // reserved.
    state.target.wFog = (caps->RasterCaps & D3DPRASTERCAPS_WFOG) != 0;
    return 1;
}

// Reads the device caps before opening. A null device or a failed caps query leaves the cache
// closed and returns 0.
TvBool TvShaderCacheOpen(IDirect3DDevice9* device) {
    if (!device) {
        TvShaderCacheClose();
        return 0;
    }
    D3DCAPS9 caps{};
    if (FAILED(device->GetDeviceCaps(&caps))) {
        TvShaderCacheClose();
        return 0;
    }
    return TvShaderCacheOpenWithCaps(device, &caps);
}

// Releases every cached shader and resets the target to model none. After this, TvVertexShaderGet
// returns null and text generation fails until the cache is opened again. Camera and object
// matrices are forgotten as well.
void TvShaderCacheClose(void) {
    for (int i = 0; i < state.count; ++i)
        if (state.entries[i].shader) state.entries[i].shader->Release();
    state.count = 0;
    state.lastHit = -1;
    state.device = nullptr;
    state.target = {tvVSMODELNONE, 0, 0};
    state.declTypes = 0;
    state.haveCamera = state.haveViewProjection = false;
    state.haveObject = state.haveInverse = false;
}

// Points at the shared state, so the contents change on each open and close.
const TvVertexShaderTarget* TvShaderCacheTarget(void) {
    return &state.target;
}
TvUInt32 TvShaderCacheDeclTypes(void) {
    return state.declTypes;
}

// Writes the program text for the descriptor, assembles it with D3DX and creates a device shader
// from the tokens. The register layout is copied out before the failure checks, so the caller
// receives it even when null is returned. A returned shader carries one reference that the caller
// owns; in TvVertexShaderGet the cache owns it.
IDirect3DVertexShader9* TvVertexShaderGenerate(TvUInt32 descriptor,
                                               TvVertexShaderRegisters* registers) {
    TvVertexShaderRegisters regs;
    const size_t length =
        TvVertexShaderWriteText(descriptor, &state.target, &regs, state.text, sizeof state.text);
    if (registers) *registers = regs;
    // Null when the text could not be written or no device is open.
    if (length == 0 || !state.device) return nullptr;
    LPD3DXBUFFER tokens = nullptr;
    if (FAILED(D3DXAssembleShader(state.text, UINT(length), nullptr, nullptr,
                                  D3DXSHADER_SKIPOPTIMIZATION, &tokens, nullptr)) ||
        !tokens)
        return nullptr;
    IDirect3DVertexShader9* shader = nullptr;
    if (FAILED(state.device->CreateVertexShader(
            static_cast<const DWORD*>(tokens->GetBufferPointer()), &shader)))
        shader = nullptr;
    // The token buffer is released whether or not creation succeeded.
    tokens->Release();
    return shader;
}

// Returns the cached program for a descriptor, building it on a miss. The last hit is checked
// first, then the sorted array. A miss inserts the entry even when the build gave a null shader,
// so a failing descriptor is not rebuilt while it stays cached. Without a device, every register
// is reported unused.
IDirect3DVertexShader9* TvVertexShaderGet(TvUInt32 descriptor, TvVertexShaderRegisters* registers) {
    if (!state.device) {
        if (registers) *registers = {0xff, 0xff, 0xff, 0xff, 0xff};
        return nullptr;
    }
    int at = -1;
    if (state.lastHit >= 0 && state.entries[state.lastHit].key == descriptor) {
        at = state.lastHit;
    } else {
        bool found = false;
        const int pos = Find(descriptor, &found);
        if (found) {
            at = pos;
        } else {
            CacheEntry entry{descriptor, CurrentStamp(), nullptr, {}};
            entry.shader = TvVertexShaderGenerate(descriptor, &entry.registers);
            // The new entry is not in the array yet, so the count here covers only older entries.
            // Ties in stamp evict the lowest index.
            if (state.count == kCacheSize) {
                // Full: the least recently used entry gives up its slot, and
                // the array is shifted so that it stays sorted by key.
                int oldest = 0;
                for (int i = 1; i < state.count; ++i)
                    if (state.entries[i].stamp < state.entries[oldest].stamp) oldest = i;
                if (state.entries[oldest].shader) state.entries[oldest].shader->Release();
                std::memmove(&state.entries[oldest], &state.entries[oldest + 1],
                             sizeof(CacheEntry) * size_t(state.count - oldest - 1));
                --state.count;
            }
            bool unused = false;
            // The eviction may have shifted entries down, so the insertion point is searched again
            // rather than reusing pos.
            at = Find(descriptor, &unused);
            // Opens a gap at the insertion point. count is below kCacheSize here, so the shifted
            // tail stays inside the array.
            std::memmove(&state.entries[at + 1], &state.entries[at],
                         sizeof(CacheEntry) * size_t(state.count - at));
            state.entries[at] = entry;
            ++state.count;
        }
    }
    state.lastHit = at;
    CacheEntry& e = state.entries[at];
    // Refreshing the stamp on every lookup is what makes eviction pick the least recently used
    // entry.
    e.stamp = CurrentStamp();
    if (registers) *registers = e.registers;
    return e.shader;
}

// Lookup only: it neither builds a program nor refreshes a stamp.
TvBool TvVertexShaderCached(TvUInt32 descriptor) {
    bool found = false;
    Find(descriptor, &found);
    return found;
}

TvInt32 TvVertexShaderCacheCount(void) {
    return state.count;
}

// Either pointer being null drops the camera, and the identity is used instead of the
// view-projection product.
void TvShaderSetCameraMatrices(const D3DMATRIX* view, const D3DMATRIX* projection) {
    state.haveViewProjection = false;
    state.haveCamera = view && projection;
    if (state.haveCamera) {
        std::memcpy(&state.view, view, sizeof(D3DMATRIX));
        std::memcpy(&state.projection, projection, sizeof(D3DMATRIX));
    }
}

// Passing null returns object space to world space: the conversions copy their input, and the
// upload uses only the view-projection.
void TvShaderSetObjectMatrix(const TvMatrix* matrix) {
    state.haveInverse = false;
    state.haveObject = matrix != nullptr;
    if (matrix) state.object = *matrix;
}

// Uploads the transposed world-view-projection into c0 to c3. The transpose makes each register
// hold one column of the row-vector matrix, which the program's m4x4 dots with the position. A
// null destination uses a local scratch array. Otherwise the caller also receives the 16 floats.
void TvShaderTransformUpload(float* destination) {
    D3DXMATRIX out;
    if (state.haveObject) {
        const D3DXMATRIX world = ToD3D(state.object);
        D3DXMatrixMultiplyTranspose(&out, &world, &ViewProjection());
    } else {
        D3DXMatrixTranspose(&out, &ViewProjection());
    }
    float* c = destination;
    float local[16];
    if (!c) c = local;
    std::memcpy(c, &out, sizeof(float) * 16);
    if (state.device) state.device->SetVertexShaderConstantF(0, c, 4);
}

// TransformCoord applies the inverse's translation as well, which positions need.
void TvShaderPointToObject(TvVec3* out, const TvVec3* in) {
    if (ObjectIsIdentity()) {
        *out = *in;
        return;
    }
    D3DXVECTOR3 v(in->x, in->y, in->z), r;
    D3DXVec3TransformCoord(&r, &v, &Inverse());
    *out = {r.x, r.y, r.z};
}

// TransformNormal ignores translation, so only the rotation and scale of the inverse apply to a
// direction.
void TvShaderDirectionToObject(TvVec3* out, const TvVec3* in) {
    if (ObjectIsIdentity()) {
        *out = *in;
        return;
    }
    D3DXVECTOR3 v(in->x, in->y, in->z), r;
    D3DXVec3TransformNormal(&r, &v, &Inverse());
    *out = {r.x, r.y, r.z};
}

// Scales a distance into object space by the length of a unit diagonal vector after the inverse.
// Example: for an object scaled uniformly by 2, a distance of 10 becomes 5.
TvReal TvShaderDistanceToObject(TvReal distance) {
    if (ObjectIsIdentity()) return distance;
    const float k = 0.57735026f;
    D3DXVECTOR3 v(k, k, k), r;
    D3DXVec3TransformNormal(&r, &v, &Inverse());
    return distance * std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z);
}

// Scales the ambient colour in c4 and each light colour in place, then uploads from c4 through the
// last light register. The walk must follow the layout that TvShaderLightsBuild writes: two
// registers per directional light from c5, and for point and spot groups of up to four, one header
// register and then two or four registers per light. Example: with 1 directional and 5 point
// lights, the colours sit at 6, 9, 11, 13, 15 and 18, and reg ends at 19, so 15 registers are
// uploaded.
void TvShaderLightsUpload(float* constants, TvUInt32 descriptor, TvReal ambientScale,
                          TvReal colourScale) {
    if (!constants) return;
    const TvUInt32 d = TvVsDirectional(descriptor), p = TvVsPoint(descriptor),
                   s = TvVsSpot(descriptor);
    float* c4 = constants + 4 * 4;
    for (int i = 0; i < 3; ++i)
        c4[i] *= ambientScale;
    auto scale = [&](TvUInt32 reg) {
        for (int i = 0; i < 3; ++i)
            constants[reg * 4 + i] *= colourScale;
    };
    TvUInt32 reg = 5;
    for (TvUInt32 k = 0; k < d; ++k, reg += 2)
        scale(reg + 1);
    for (TvUInt32 first = 0; first < p; first += 4) {
        // The last group may hold fewer than four lights. Each group still takes one header
        // register.
        const TvUInt32 n = std::min<TvUInt32>(p - first, 4);
        for (TvUInt32 j = 0; j < n; ++j)
            scale(reg + 2 * j + 2);
        reg += 2 * n + 1;
    }
    for (TvUInt32 first = 0; first < s; first += 4) {
        const TvUInt32 n = std::min<TvUInt32>(s - first, 4);
        for (TvUInt32 j = 0; j < n; ++j)
            scale(reg + 4 * j + 4);
        reg += 4 * n + 1;
    }
    if (state.device) state.device->SetVertexShaderConstantF(4, c4, reg - 4);
}

void TvShaderMaterialColorUpload(const TvRGBA* color, const TvVertexShaderRegisters* registers) {
    // Each channel maps from 0..255 to 0..1, so 128 becomes about 0.502. Nothing is uploaded when
    // the layout reserved no material register.
    if (!color || !registers || registers->materialColor == 0xff || !state.device) return;
    const float c[4] = {color->red / 255.0f, color->green / 255.0f, color->blue / 255.0f,
                        color->alpha / 255.0f};
    state.device->SetVertexShaderConstantF(registers->materialColor, c, 1);
}

void TvShaderFogUpload(TvUInt32 descriptor, const TvVertexShaderRegisters* registers,
                       TvReal density) {
    // With W-based fog, the program needs no fog constant.
    if (state.target.wFog || !registers || registers->fog == 0xff || !state.device) return;
    const TvUInt32 mode = TvVsFog(descriptor);
    float c[4] = {0, 0, 0, 1};
    // Linear fog: the value is (far - z) / (far - fogStart), which is 1 at the fog plane and 0 at
    // the far plane. Example: fog plane 10 and far plane 110 give a range of 100, and z = 60 gives
    // -0.6 + 1.1 = 0.5.
    if (mode == 1) {
        const TvCamera* camera = TvEngineInstance ? TvEngineInstance->currentCamera : nullptr;
        if (!camera) return;
        const float range = camera->farPlane - camera->fogPlane;
        // A fog start at the far plane would divide by zero: no fog then.
        if (range == 0) {
            c[0] = 0;
            c[1] = 1;
        } else {
            c[0] = -1 / range;
            c[1] = camera->farPlane / range;
        }
    } else if (mode >= 2) {
        // The program raises 2 to the power of this product with expp and then takes the
        // reciprocal. Scaling by log2(e) therefore gives exp(-density * z), or the squared form
        // for mode 3.
        c[0] = density * 1.442695f;
    } else {
        return;
    }
    state.device->SetVertexShaderConstantF(registers->fog, c, 1);
}
