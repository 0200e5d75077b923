// Render states, texture-stage states, samplers, texture bindings and the
// material: the engine's render states translated to Direct3D, each value
// compared with a shadow copy so that nothing the device already holds is
// sent again. Render and texture-stage states are deferred until the next
// flush; sampler states, textures and the material go out at once.
#include "engine/d3d9/d3d9_internal.h"

#include "engine/core/raster.h"
#include "engine/core/texture.h"

#include <cstring>

namespace {

// Render states are indexed by their Direct3D number. A state at or above 210 is dropped by the
// deferred set and get.
constexpr TvUInt32 kStates = 210;
constexpr TvUInt32 kStages = 8;
// Stage and sampler types are likewise indexed by their Direct3D numbers.
constexpr TvUInt32 kStageTypes = 33;
constexpr TvUInt32 kSamplerTypes = 14;
// Marks a cached address or filter as never sent, so the first real value always differs. The
// shadow arrays use separate known flags instead.
constexpr TvUInt32 kUnknown = 0xffffffffu;
// Engine state numbers below this are kept in engine[] for TvD3D9GetRenderState.
constexpr TvInt32 kEngineStates = 31;

// What one stage last received through SendAddress, SendFilter and BindRaster. A default-built
// binding knows nothing, so the next call sends again.
struct StageBinding {
    TvUInt32 addressU = kUnknown, addressV = kUnknown;
    TvUInt32 filter = kUnknown; // filter | 0x100 for the anisotropic column
    void* object = nullptr;     // Direct3D texture last bound
    bool known = false;         // object is what the device holds
    // The engine raster last bound, kept even without a Direct3D object. TvD3D9GetRenderState
    // reports it and ReapplyStates rebinds it.
    TvRaster* raster = nullptr;
};

// Shadows the device. wanted is the value asked for and sent is what last went out. dirty with
// dirtyList records each state changed since the last flush, once per state.
struct StateCache {
    TvUInt32 wanted[kStates];
    TvUInt32 sent[kStates];
    bool sentKnown[kStates]; // 0xffffffff is a real value for some states
    bool dirty[kStates];
    // A state is listed only while its dirty flag is clear, so at most kStates entries exist
    // between flushes and the list can't overflow.
    TvUInt16 dirtyList[kStates];
    TvUInt32 dirtyCount = 0;

    TvUInt32 stageWanted[kStages][kStageTypes];
    TvUInt32 stageSent[kStages][kStageTypes];
    bool stageSentKnown[kStages][kStageTypes];
    bool stageDirty[kStages][kStageTypes];
    // Entries are stage * kStageTypes + type, split apart again in the flush.
    TvUInt16 stageList[kStages * kStageTypes];
    TvUInt32 stageCount = 0;

    // Sampler states go out at once; this is their only cache.
    TvUInt32 sampler[kStages][kSamplerTypes];
    bool samplerKnown[kStages][kSamplerTypes];
    StageBinding stages[kStages];

    // Engine-side values for the get function.
    TvInt64 engine[kEngineStates];
    TvReal fogDensity = 1.0f;
    // vertexAlpha comes from the engine state and textureAlpha from the stage-0 raster.
    // UpdateAlpha combines them with alphaFunc.
    bool vertexAlpha = false, textureAlpha = false;
    TvUInt32 alphaFunc = D3DCMP_GREATER;
    bool depthTest = true, depthWrite = true;

    // The material's inputs last used.
    bool materialKnown = false;
    // Compared by the next TvD3D9SetSurfaceProperties, which skips an unchanged material.
    TvReal lastCoefficients[3] = {};
    TvRGBA lastColour{};
    TvUInt32 lastFlags = 0;
    TvReal lastAmbient[3] = {};
    // Set by TvD3D9SetAmbientColour and read only when the next material is built.
    TvReal ambient[3] = {0.0f, 0.0f, 0.0f};
};

StateCache s;

IDirect3DDevice9* Device() {
    return TvD3D9GetDevice();
}

// The bit pattern of a float, for states passed as a DWORD; 1.0f gives 0x3f800000.
TvUInt32 FloatWord(TvReal f) {
    TvUInt32 w;
    std::memcpy(&w, &f, 4);
    return w;
}

bool InRange(TvInt64 v, TvInt64 lo, TvInt64 hi) {
    return v >= lo && v <= hi;
}

// Filter table: (minification, mip) per engine filter 0-6, then the
// anisotropic column.
const TvUInt8 kFilterTable[14][2] = {
    {D3DTEXF_NONE, D3DTEXF_NONE},          {D3DTEXF_POINT, D3DTEXF_NONE},
    {D3DTEXF_LINEAR, D3DTEXF_NONE},        {D3DTEXF_POINT, D3DTEXF_POINT},
    {D3DTEXF_LINEAR, D3DTEXF_POINT},       {D3DTEXF_POINT, D3DTEXF_LINEAR},
    {D3DTEXF_LINEAR, D3DTEXF_LINEAR},      {D3DTEXF_ANISOTROPIC, D3DTEXF_NONE},
    {D3DTEXF_ANISOTROPIC, D3DTEXF_NONE},   {D3DTEXF_ANISOTROPIC, D3DTEXF_NONE},
    {D3DTEXF_ANISOTROPIC, D3DTEXF_POINT},  {D3DTEXF_ANISOTROPIC, D3DTEXF_POINT},
    {D3DTEXF_ANISOTROPIC, D3DTEXF_LINEAR}, {D3DTEXF_ANISOTROPIC, D3DTEXF_LINEAR},
};

// The key packs the filter with the column, so the same filter in the other column still resends.
// Filter 4 plain uses row 4 and filter 4 anisotropic uses row 11. A filter above 6 falls back to
// row 0 or row 7.
void SendFilter(TvUInt32 stage, TvUInt32 filter, bool anisotropic) {
    if (stage >= kStages) return;
    TvUInt32 key = filter | (anisotropic ? 0x100u : 0u);
    if (s.stages[stage].filter == key) return;
    s.stages[stage].filter = key;
    const TvUInt8* row = kFilterTable[(anisotropic ? 7 : 0) + (filter <= 6 ? filter : 0)];
    TvUInt32 mag = row[0];
    // Magnification takes the minification entry, but falls to linear when the device's filter
    // caps lack the bit tested here.
    if (mag == D3DTEXF_ANISOTROPIC && !(TvD3D9GetCaps()->TextureFilterCaps & 0x4000000))
        mag = D3DTEXF_LINEAR;
    // Each value still passes TvD3D9SetSamplerState, which skips what the device already holds.
    TvD3D9SetSamplerState(stage, D3DSAMP_MINFILTER, row[0]);
    TvD3D9SetSamplerState(stage, D3DSAMP_MAGFILTER, mag);
    TvD3D9SetSamplerState(stage, D3DSAMP_MIPFILTER, row[1]);
}

// Two levels of cache. Engine address states read the unchanged axis back from stages[0].
void SendAddress(TvUInt32 stage, TvUInt32 u, TvUInt32 v) {
    if (stage >= kStages) return;
    if (s.stages[stage].addressU != u) {
        s.stages[stage].addressU = u;
        TvD3D9SetSamplerState(stage, D3DSAMP_ADDRESSU, u);
    }
    if (s.stages[stage].addressV != v) {
        s.stages[stage].addressV = v;
        TvD3D9SetSamplerState(stage, D3DSAMP_ADDRESSV, v);
    }
}

// Blending is on when either vertex or stage-0 texture has alpha. The alpha test is on only while
// blending and only when alphaFunc is not ALWAYS. Both values are queued until the next flush.
void UpdateAlpha() {
    bool blend = s.vertexAlpha || s.textureAlpha;
    TvD3D9SetRenderStateDeferred(D3DRS_ALPHABLENDENABLE, blend);
    TvD3D9SetRenderStateDeferred(D3DRS_ALPHATESTENABLE, blend && s.alphaFunc != D3DCMP_ALWAYS);
}

// Z is enabled when either test or write is on. Write without test uses ALWAYS, so every pixel
// writes. For example, test off and write on gives ZENABLE 1, ZWRITEENABLE 1 and ZFUNC ALWAYS;
// both off gives ZENABLE 0.
void UpdateDepth() {
    TvD3D9SetRenderStateDeferred(D3DRS_ZENABLE, (s.depthTest || s.depthWrite) ? 1 : 0);
    TvD3D9SetRenderStateDeferred(D3DRS_ZWRITEENABLE, s.depthWrite ? 1 : 0);
    TvD3D9SetRenderStateDeferred(D3DRS_ZFUNC, s.depthTest ? D3DCMP_LESSEQUAL : D3DCMP_ALWAYS);
}

bool FogCapable() {
    return (TvD3D9GetCaps()->RasterCaps & (0x80 | 0x100)) != 0;
}

// type must be 1 to 3, which the caller checks; kMode[0] is unused. Table fog is used when both
// cap bits tested are set, vertex fog otherwise. The other mode gets 0, so only one is active.
void SendFogType(TvInt32 type) {
    static const TvUInt32 kMode[4] = {0, D3DFOG_LINEAR, D3DFOG_EXP, D3DFOG_EXP2};
    TvUInt32 mode = kMode[type];
    DWORD caps = TvD3D9GetCaps()->RasterCaps;
    if ((caps & 0x100) && (caps & 0x100000)) {
        TvD3D9SetRenderStateDeferred(D3DRS_FOGTABLEMODE, mode);
        TvD3D9SetRenderStateDeferred(D3DRS_FOGVERTEXMODE, 0);
    } else {
        TvD3D9SetRenderStateDeferred(D3DRS_FOGVERTEXMODE, mode);
        TvD3D9SetRenderStateDeferred(D3DRS_FOGTABLEMODE, 0);
    }
}

// Null when the raster is null or no extension offset is registered (a negative offset).
TvD3D9RasterExt* Ext(TvRaster* raster) {
    TvInt32 offset = TvD3D9RasterExtOffset();
    if (!raster || offset < 0) return nullptr;
    return TvPluginData<TvD3D9RasterExt>(raster, offset);
}

void BindRaster(TvRaster* raster, TvUInt32 stage) {
    StageBinding& b = s.stages[stage];
    TvD3D9RasterExt* ext = Ext(raster);
    void* object = ext ? ext->object : nullptr;
    b.raster = raster;
    // SetTexture goes out only when the object changed or the device binding is unknown, as after
    // ResetStates, ReapplyStates or StatesStop. The raster above is recorded either way.
    if (!b.known || b.object != object) {
        b.known = true;
        b.object = object;
        if (Device()) Device()->SetTexture(stage, static_cast<IDirect3DBaseTexture9*>(object));
    }
    // Only stage 0 drives blending. Its alpha counts only when the raster has a Direct3D object
    // and its extension says alpha, and a change re-runs UpdateAlpha.
    if (stage == 0) {
        bool alpha = ext && object && ext->alpha;
        if (alpha != s.textureAlpha) {
            s.textureAlpha = alpha;
            UpdateAlpha();
        }
    }
}

} // namespace

// ---- Deferred render and stage states -------------------------------------------------------
void TvD3D9SetRenderStateDeferred(TvUInt32 state, TvUInt32 value) {
    // The value is compared with wanted, not sent. A state changed and changed back before a flush
    // stays listed, and the flush then finds it equal to sent and skips it.
    if (state >= kStates || s.wanted[state] == value) return;
    s.wanted[state] = value;
    if (!s.dirty[state]) {
        s.dirty[state] = true;
        s.dirtyList[s.dirtyCount++] = TvUInt16(state);
    }
}

// Reports the pending value even before it is flushed, or 0 for a state out of range.
void TvD3D9GetRenderStateDeferred(TvUInt32 state, TvUInt32* out) {
    if (out) *out = state < kStates ? s.wanted[state] : 0;
}

void TvD3D9SetTextureStageState(TvUInt32 stage, TvUInt32 type, TvUInt32 value) {
    if (stage >= kStages || type >= kStageTypes || s.stageWanted[stage][type] == value) return;
    s.stageWanted[stage][type] = value;
    if (!s.stageDirty[stage][type]) {
        s.stageDirty[stage][type] = true;
        s.stageList[s.stageCount++] = TvUInt16(stage * kStageTypes + type);
    }
}

// Sent at once. A value is skipped only when known and equal, so the first value of each type
// always goes out.
void TvD3D9SetSamplerState(TvUInt32 stage, TvUInt32 type, TvUInt32 value) {
    if (stage >= kStages || type >= kSamplerTypes ||
        (s.samplerKnown[stage][type] && s.sampler[stage][type] == value))
        return;
    s.sampler[stage][type] = value;
    s.samplerKnown[stage][type] = true;
    if (Device()) Device()->SetSamplerState(stage, D3DSAMPLERSTATETYPE(type), value);
}

// Sends each listed state that was never sent or whose wanted value differs from sent. Call it
// before a draw.
void TvD3D9FlushRenderStates(void) {
    IDirect3DDevice9* device = Device();
    for (TvUInt32 i = 0; i < s.dirtyCount; ++i) {
        TvUInt32 state = s.dirtyList[i];
        // The flag is cleared first so a later set lists the state again.
        s.dirty[state] = false;
        if ((!s.sentKnown[state] || s.wanted[state] != s.sent[state]) && device) {
            device->SetRenderState(D3DRENDERSTATETYPE(state), s.wanted[state]);
            s.sent[state] = s.wanted[state];
            s.sentKnown[state] = true;
        }
    }
    // The list is emptied whether or not a device was there.
    s.dirtyCount = 0;
    for (TvUInt32 i = 0; i < s.stageCount; ++i) {
        // For example, entry 37 is stage 1, type 4.
        TvUInt32 stage = s.stageList[i] / kStageTypes, type = s.stageList[i] % kStageTypes;
        s.stageDirty[stage][type] = false;
        if ((!s.stageSentKnown[stage][type] ||
             s.stageWanted[stage][type] != s.stageSent[stage][type]) &&
            device) {
            device->SetTextureStageState(stage, D3DTEXTURESTAGESTATETYPE(type),
                                         s.stageWanted[stage][type]);
            s.stageSent[stage][type] = s.stageWanted[stage][type];
            s.stageSentKnown[stage][type] = true;
        }
    }
    s.stageCount = 0;
}

// ---- Textures --------------------------------------------------------------------------------
void TvD3D9SetRaster(TvRaster* raster, TvUInt32 stage) {
    if (stage >= kStages) return;
    BindRaster(raster, stage);
}

// sampling packs the filter in the low byte, address U in bits 8-11 and address V in bits 12-15.
// So 0x2301 gives filter 1, U 3 and V 2.
void TvD3D9SetTexture(const TvTexture* texture, TvUInt32 stage) {
    if (stage >= kStages) return;
    // A null texture, or one without a raster, unbinds the stage and leaves its sampler states
    // alone.
    if (!texture || !texture->raster) {
        BindRaster(nullptr, stage);
        return;
    }
    TvUInt32 sampling = texture->sampling;
    SendAddress(stage, (sampling >> 8) & 0xf, (sampling >> 12) & 0xf);
    // No anisotropy extension is registered: the plain column applies.
    SendFilter(stage, sampling & 0xff, false);
    BindRaster(texture->raster, stage);
}

// ---- Engine render states ----------------------------------------------------------------------
TvBool TvD3D9SetRenderState(TvInt32 state, void* value) {
    // value carries an integer in the pointer, except for TEXTURE, where it is a raster, and
    // FOG_DENSITY, where it points to a TvReal.
    TvInt64 v = TvInt64(reinterpret_cast<intptr_t>(value));
    switch (state) {
    case tvRS_TEXTURE:
        TvD3D9SetRaster(static_cast<TvRaster*>(value), 0);
        break;
    case tvRS_ADDRESS:
        // Sets both axes of stage 0 and records both engine entries, so a later get of ADDRESS
        // finds them equal.
        if (!InRange(v, 1, 4)) return 0;
        SendAddress(0, TvUInt32(v), TvUInt32(v));
        s.engine[tvRS_ADDRESS_U] = s.engine[tvRS_ADDRESS_V] = v;
        break;
    case tvRS_ADDRESS_U:
    case tvRS_ADDRESS_V:
        if (!InRange(v, 1, 4)) return 0;
        // The other axis is kept from stage 0's cache.
        if (state == tvRS_ADDRESS_U)
            SendAddress(0, TvUInt32(v), s.stages[0].addressV);
        else
            SendAddress(0, s.stages[0].addressU, TvUInt32(v));
        break;
    case tvRS_PERSPECTIVE:
        // Only a nonzero value is accepted, and nothing is sent.
        if (v == 0) return 0;
        break;
    case tvRS_DEPTH_TEST:
        s.depthTest = v != 0;
        UpdateDepth();
        break;
    case tvRS_SHADE:
        if (!InRange(v, 1, 2)) return 0;
        TvD3D9SetRenderStateDeferred(D3DRS_SHADEMODE, TvUInt32(v));
        break;
    case tvRS_DEPTH_WRITE:
        s.depthWrite = v != 0;
        UpdateDepth();
        break;
    case tvRS_FILTER:
        if (!InRange(v, 0, 6)) return 0;
        // An engine filter resets max anisotropy to 1 and uses the plain column.
        TvD3D9SetSamplerState(0, D3DSAMP_MAXANISOTROPY, 1);
        SendFilter(0, TvUInt32(v), false);
        break;
    case tvRS_SRC_BLEND:
    case tvRS_DEST_BLEND:
        if (!InRange(v, 1, 11)) return 0;
        TvD3D9SetRenderStateDeferred(state == tvRS_SRC_BLEND ? D3DRS_SRCBLEND : D3DRS_DESTBLEND,
                                     TvUInt32(v));
        break;
    case tvRS_VERTEX_ALPHA:
        s.vertexAlpha = v != 0;
        UpdateAlpha();
        break;
    case tvRS_BORDER_COLOUR:
        TvD3D9SetSamplerState(0, D3DSAMP_BORDERCOLOR, TvUInt32(v));
        break;
    case tvRS_FOG:
        // Enabling fog without the capability reports success, but returns before FOGENABLE or
        // engine[] change, so a get keeps the old value.
        if (v && !FogCapable()) return 1; // accepted, but fog stays off
        TvD3D9SetRenderStateDeferred(D3DRS_FOGENABLE, v ? 1 : 0);
        break;
    case tvRS_FOG_COLOUR:
        TvD3D9SetRenderStateDeferred(D3DRS_FOGCOLOR, TvUInt32(v));
        break;
    case tvRS_FOG_TYPE:
        if (!InRange(v, 1, 3)) return 0;
        SendFogType(TvInt32(v));
        break;
    case tvRS_FOG_DENSITY:
        // Reads through the pointer. Since v is a pointer, the density is kept in fogDensity
        // rather than engine[].
        if (!value) return 0;
        s.fogDensity = *static_cast<const TvReal*>(value);
        TvD3D9SetRenderStateDeferred(D3DRS_FOGDENSITY, FloatWord(s.fogDensity));
        break;
    case tvRS_CULL:
        if (!InRange(v, 1, 3)) return 0;
        TvD3D9SetRenderStateDeferred(D3DRS_CULLMODE, TvUInt32(v));
        break;
    case tvRS_STENCIL:
        TvD3D9SetRenderStateDeferred(D3DRS_STENCILENABLE, v ? 1 : 0);
        break;
    case tvRS_STENCIL_FAIL:
    case tvRS_STENCIL_DEPTH_FAIL:
    case tvRS_STENCIL_PASS: {
        if (!InRange(v, 1, 8)) return 0;
        // Indexed by the offset from STENCIL_FAIL, so the three engine states must be consecutive
        // in this order.
        static const TvUInt32 kOps[3] = {D3DRS_STENCILFAIL, D3DRS_STENCILZFAIL, D3DRS_STENCILPASS};
        TvD3D9SetRenderStateDeferred(kOps[state - tvRS_STENCIL_FAIL], TvUInt32(v));
        break;
    }
    case tvRS_STENCIL_FUNC:
        if (!InRange(v, 1, 8)) return 0;
        TvD3D9SetRenderStateDeferred(D3DRS_STENCILFUNC, TvUInt32(v));
        break;
    case tvRS_STENCIL_REF:
        TvD3D9SetRenderStateDeferred(D3DRS_STENCILREF, TvUInt32(v));
        break;
    case tvRS_STENCIL_MASK:
        TvD3D9SetRenderStateDeferred(D3DRS_STENCILMASK, TvUInt32(v));
        break;
    case tvRS_STENCIL_WRITE_MASK:
        TvD3D9SetRenderStateDeferred(D3DRS_STENCILWRITEMASK, TvUInt32(v));
        break;
    case tvRS_ALPHA_FUNC:
        if (!InRange(v, 1, 8)) return 0;
        // Kept so UpdateAlpha can drop the alpha test for ALWAYS.
        s.alphaFunc = TvUInt32(v);
        TvD3D9SetRenderStateDeferred(D3DRS_ALPHAFUNC, TvUInt32(v));
        UpdateAlpha();
        break;
    case tvRS_ALPHA_REF:
        if (!InRange(v, 0, 255)) return 0;
        TvD3D9SetRenderStateDeferred(D3DRS_ALPHAREF, TvUInt32(v));
        break;
    default:
        return 0;
    }
    // Records the accepted value for the get function, for every state but FOG_DENSITY.
    if (state != tvRS_FOG_DENSITY) s.engine[state] = v;
    return 1;
}

TvBool TvD3D9GetRenderState(TvInt32 state, void* out) {
    // Refuses 0, numbers out of range, 18, 19 and PERSPECTIVE.
    if (!out || state <= 0 || state >= kEngineStates || state == 18 || state == 19 ||
        state == tvRS_PERSPECTIVE)
        return 0;
    switch (state) {
    case tvRS_TEXTURE:
        *static_cast<TvRaster**>(out) = s.stages[0].raster;
        return 1;
    case tvRS_ADDRESS:
        // ADDRESS is answered only when both axes agree; U 1 with V 3 returns 0.
        if (s.engine[tvRS_ADDRESS_U] != s.engine[tvRS_ADDRESS_V]) return 0;
        *static_cast<TvInt32*>(out) = TvInt32(s.engine[tvRS_ADDRESS_U]);
        return 1;
    case tvRS_FOG_DENSITY:
        *static_cast<TvReal*>(out) = s.fogDensity;
        return 1;
    default:
        *static_cast<TvInt32*>(out) = TvInt32(s.engine[state]);
        return 1;
    }
}

// ---- Material
// ------------------------------------------------------------------------------------
void TvD3D9SetAmbientColour(TvReal red, TvReal green, TvReal blue) {
    // Stored only. The next TvD3D9SetSurfaceProperties sees the changed ambient and rebuilds the
    // material.
    s.ambient[0] = red;
    s.ambient[1] = green;
    s.ambient[2] = blue;
}

TvBool TvD3D9SetSurfaceProperties(const TvReal* k, const TvRGBA* c, TvUInt32 flags) {
    if (!k || !c || !Device()) return 0;
    const TvReal* A = s.ambient;
    // Skips when k[0], k[2], the colour bytes, flag bits 0x48 and the ambient all match. Changes
    // in any other flag bits don't rebuild.
    if (s.materialKnown && k[0] == s.lastCoefficients[0] && k[2] == s.lastCoefficients[2] &&
        std::memcmp(c, &s.lastColour, sizeof *c) == 0 && (flags & 0x48) == (s.lastFlags & 0x48) &&
        std::memcmp(A, s.lastAmbient, sizeof s.lastAmbient) == 0)
        return 1;
    s.materialKnown = true;
    std::memcpy(s.lastCoefficients, k, sizeof s.lastCoefficients);
    s.lastColour = *c;
    s.lastFlags = flags;
    std::memcpy(s.lastAmbient, A, sizeof s.lastAmbient);

    const TvReal inv = 1.0f / 255.0f;
    D3DMATERIAL9 m{};
    bool white = c->red == 255 && c->green == 255 && c->blue == 255 && c->alpha == 255;
    // The tinted branch runs when flag 0x40 is set and the colour is not all 255. Full white takes
    // the untinted branch.
    if ((flags & 0x40) && !white) {
        // Diffuse is colour / 255 scaled by k[2], with alpha unscaled. Colour (128, 64, 255, 255)
        // with k[2] = 1 gives about (0.502, 0.251, 1.0, 1.0).
        m.Diffuse = {c->red * inv * k[2], c->green * inv * k[2], c->blue * inv * k[2],
                     c->alpha * inv};
        // lit = k[0] * colour / 255 * ambient, per channel.
        D3DCOLORVALUE lit = {k[0] * inv * c->red * A[0], k[0] * inv * c->green * A[1],
                             k[0] * inv * c->blue * A[2], 1.0f};
        // With flag 0x08, the AMBIENT state gets the colour packed as ARGB, ambient comes from the
        // vertex colour, and lit moves to emissive.
        if (flags & 0x08) {
            TvD3D9SetRenderStateDeferred(D3DRS_AMBIENT, TvUInt32(c->alpha) << 24 |
                                                            TvUInt32(c->red) << 16 |
                                                            TvUInt32(c->green) << 8 | c->blue);
            TvD3D9SetRenderStateDeferred(D3DRS_COLORVERTEX, 1);
            TvD3D9SetRenderStateDeferred(D3DRS_AMBIENTMATERIALSOURCE, D3DMCS_COLOR1);
            TvD3D9SetRenderStateDeferred(D3DRS_EMISSIVEMATERIALSOURCE, D3DMCS_MATERIAL);
            m.Ambient = {0, 0, 0, 0};
            m.Emissive = lit;
        } else {
            // Without flag 0x08, the ambient light is all 255 and the material's ambient carries
            // lit.
            TvD3D9SetRenderStateDeferred(D3DRS_AMBIENT, 0xffffffffu);
            TvD3D9SetRenderStateDeferred(D3DRS_COLORVERTEX, 0);
            TvD3D9SetRenderStateDeferred(D3DRS_AMBIENTMATERIALSOURCE, D3DMCS_MATERIAL);
            TvD3D9SetRenderStateDeferred(D3DRS_EMISSIVEMATERIALSOURCE, D3DMCS_MATERIAL);
            m.Ambient = lit;
            m.Emissive = {0, 0, 0, 0};
        }
    } else {
        // Untinted: a grey diffuse at k[2], and an ambient equal to the scene ambient scaled by
        // k[0].
        m.Diffuse = {k[2], k[2], k[2], 1.0f};
        TvD3D9SetRenderStateDeferred(D3DRS_AMBIENT, 0xffffffffu);
        TvD3D9SetRenderStateDeferred(D3DRS_AMBIENTMATERIALSOURCE, D3DMCS_MATERIAL);
        TvUInt32 vertexColours = (flags & 0x08) ? 1 : 0;
        TvD3D9SetRenderStateDeferred(D3DRS_COLORVERTEX, vertexColours);
        // vertexColours of 1 equals D3DMCS_COLOR1, so with flag 0x08 emissive comes from the
        // vertex colour, and from the material (0) otherwise.
        TvD3D9SetRenderStateDeferred(D3DRS_EMISSIVEMATERIALSOURCE, vertexColours);
        m.Emissive = {0, 0, 0, 0};
        // The shortcut gives the same numbers as the general formula.
        if (k[0] == 1.0f)
            m.Ambient = {A[0], A[1], A[2], 1.0f};
        else
            m.Ambient = {A[0] * k[0], A[1] * k[0], A[2] * k[0], 1.0f};
    }
    m.Specular = {0, 0, 0, 1};
    m.Power = 0;
    // The material goes out at once. The render states above wait for the next flush.
    return SUCCEEDED(Device()->SetMaterial(&m)) ? 1 : 0;
}

// ---- Defaults and reset
// ------------------------------------------------------------------------------
void TvD3D9ResetStates(void) {
    // Adopts the device's current values as wanted without sending them. sent is marked unknown,
    // so the first flush of each state sends it anyway.
    IDirect3DDevice9* device = Device();
    for (TvUInt32 i = 0; i < kStates; ++i) {
        DWORD value = 0;
        if (device) device->GetRenderState(D3DRENDERSTATETYPE(i), &value);
        s.wanted[i] = value;
        s.sent[i] = kUnknown;
        s.sentKnown[i] = false;
        s.dirty[i] = false;
    }
    s.dirtyCount = 0;
    for (TvUInt32 st = 0; st < kStages; ++st) {
        for (TvUInt32 t = 0; t < kStageTypes; ++t) {
            DWORD value = 0;
            if (device) device->GetTextureStageState(st, D3DTEXTURESTAGESTATETYPE(t), &value);
            s.stageWanted[st][t] = value;
            s.stageSent[st][t] = kUnknown;
            s.stageSentKnown[st][t] = false;
            s.stageDirty[st][t] = false;
        }
        for (TvUInt32 t = 0; t < kSamplerTypes; ++t)
            s.samplerKnown[st][t] = false;
        // Bindings and sampler caches are forgotten, so each next call sends.
        s.stages[st] = StageBinding{};
    }
    s.stageCount = 0;
    // engine[] is cleared; the defaults below record their values again.
    std::memset(s.engine, 0, sizeof s.engine);
    s.materialKnown = false;
    s.textureAlpha = false;

    // Defaults go through TvD3D9SetRenderState, so engine[] and the derived depth and alpha states
    // follow them.
    TvD3D9SetRenderState(tvRS_FOG, nullptr);
    TvD3D9SetRenderState(tvRS_FOG_TYPE, reinterpret_cast<void*>(1));
    TvD3D9SetRenderState(tvRS_FOG_COLOUR, nullptr);
    TvD3D9SetRenderState(tvRS_SHADE, reinterpret_cast<void*>(2));
    TvD3D9SetRenderState(tvRS_DEPTH_TEST, reinterpret_cast<void*>(1));
    TvD3D9SetRenderState(tvRS_DEPTH_WRITE, reinterpret_cast<void*>(1));
    TvD3D9SetRenderState(tvRS_STENCIL, nullptr);
    TvD3D9SetRenderState(tvRS_STENCIL_FAIL, reinterpret_cast<void*>(1));
    TvD3D9SetRenderState(tvRS_STENCIL_DEPTH_FAIL, reinterpret_cast<void*>(1));
    TvD3D9SetRenderState(tvRS_STENCIL_PASS, reinterpret_cast<void*>(1));
    TvD3D9SetRenderState(tvRS_STENCIL_FUNC, reinterpret_cast<void*>(8));
    TvD3D9SetRenderState(tvRS_STENCIL_REF, nullptr);
    TvD3D9SetRenderState(tvRS_STENCIL_MASK, reinterpret_cast<void*>(0xffffffffu));
    TvD3D9SetRenderState(tvRS_STENCIL_WRITE_MASK, reinterpret_cast<void*>(0xffffffffu));
    // The per-stage sampler defaults bypass TvD3D9SetRenderState, so their engine entries are set
    // by hand below to match stage 0.
    for (TvUInt32 st = 0; st < kStages; ++st) {
        BindRaster(nullptr, st);
        SendFilter(st, 2, false);
        SendAddress(st, D3DTADDRESS_WRAP, D3DTADDRESS_WRAP);
        TvD3D9SetSamplerState(st, D3DSAMP_BORDERCOLOR, 0xff000000u);
        TvD3D9SetSamplerState(st, D3DSAMP_MAXANISOTROPY, 1);
    }
    s.engine[tvRS_FILTER] = 2;
    s.engine[tvRS_ADDRESS_U] = s.engine[tvRS_ADDRESS_V] = D3DTADDRESS_WRAP;
    s.engine[tvRS_BORDER_COLOUR] = 0xff000000u;
    TvD3D9SetRenderState(tvRS_SRC_BLEND, reinterpret_cast<void*>(5));
    TvD3D9SetRenderState(tvRS_DEST_BLEND, reinterpret_cast<void*>(6));
    TvD3D9SetRenderState(tvRS_ALPHA_FUNC, reinterpret_cast<void*>(5));
    TvD3D9SetRenderState(tvRS_VERTEX_ALPHA, nullptr);
    TvD3D9SetRenderState(tvRS_CULL, reinterpret_cast<void*>(2));
    // Sends everything queued above.
    TvD3D9FlushRenderStates();
}

// Reads back each device value and sends only the differences, then marks every state as sent.
void TvD3D9ReapplyStates(void) {
    IDirect3DDevice9* device = Device();
    if (!device) return;
    // The reset put the device back to its defaults: send what differs.
    for (TvUInt32 i = 0; i < kStates; ++i) {
        DWORD value = 0;
        device->GetRenderState(D3DRENDERSTATETYPE(i), &value);
        if (value != s.wanted[i]) device->SetRenderState(D3DRENDERSTATETYPE(i), s.wanted[i]);
        s.sent[i] = s.wanted[i];
        s.sentKnown[i] = true;
        s.dirty[i] = false;
    }
    s.dirtyCount = 0;
    for (TvUInt32 st = 0; st < kStages; ++st) {
        for (TvUInt32 t = 0; t < kStageTypes; ++t) {
            DWORD value = 0;
            device->GetTextureStageState(st, D3DTEXTURESTAGESTATETYPE(t), &value);
            if (value != s.stageWanted[st][t])
                device->SetTextureStageState(st, D3DTEXTURESTAGESTATETYPE(t), s.stageWanted[st][t]);
            s.stageSent[st][t] = s.stageWanted[st][t];
            s.stageSentKnown[st][t] = true;
            s.stageDirty[st][t] = false;
        }
        // Known sampler values are sent again without comparing them with the device.
        for (TvUInt32 t = 0; t < kSamplerTypes; ++t)
            if (s.samplerKnown[st][t])
                device->SetSamplerState(st, D3DSAMPLERSTATETYPE(t), s.sampler[st][t]);
        // Makes BindRaster call SetTexture even for an unchanged object. On stage 0 it also
        // recomputes texture alpha.
        s.stages[st].known = false;
        BindRaster(s.stages[st].raster, st);
    }
    s.stageCount = 0;
    // Makes the next TvD3D9SetSurfaceProperties send the material again.
    s.materialKnown = false;
}

namespace tvd3d9engine {
TvBool StatesStart() {
    TvD3D9ResetStates();
    return 1;
}
// Forgets rasters and bindings and the material; the render and stage state caches stay as they
// are.
void StatesStop() {
    for (TvUInt32 st = 0; st < kStages; ++st)
        s.stages[st] = StageBinding{};
    s.materialKnown = false;
}
TvBool StatesRestore() {
    TvD3D9ReapplyStates();
    return 1;
}
// A stage counts as textured only when a Direct3D object is bound. A raster without one counts as
// none.
bool StageHasTexture(TvUInt32 stage) {
    return stage < kStages && s.stages[stage].object != nullptr;
}
// Unbinds each stage holding the raster, so no pointer to it is kept. On stage 0 this also updates
// texture alpha.
void StatesForgetRaster(TvRaster* raster) {
    for (TvUInt32 st = 0; st < kStages; ++st)
        if (s.stages[st].raster == raster) BindRaster(nullptr, st);
}
} // namespace tvd3d9engine
