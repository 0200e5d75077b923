// The device calls of the nodes, with the state they set remembered for one
// render frame so that unchanged buffers, declarations, shaders and states
// are not sent again.
#include "engine/core/camera.h"
#include "engine/core/texture.h"
#include "engine/d3d9/d3d9device.h"
#include "engine/pipelines/pipelines_internal.h"

#include <cstring>

namespace tvpipe {

namespace {

struct StateCache {
    TvUInt32 frame = 0xffffffffu;
    IDirect3DIndexBuffer9* indices = nullptr;
    IDirect3DVertexBuffer9* streams[2] = {};
    UINT offsets[2] = {}, strides[2] = {};
    IDirect3DVertexDeclaration9* declaration = nullptr;
    IDirect3DVertexShader9* shader = nullptr;
    bool shaderKnown = false;
    DWORD fvf = 0;
    bool renderKnown[256] = {};
    DWORD render[256] = {};
    bool stageKnown[2][33] = {};
    DWORD stage[2][33] = {};
    const void* textures[2] = {};
    bool textureKnown[2] = {};
    bool valid = false;
};
StateCache cache;
TvRGBAReal ambientSum{0, 0, 0, 1};

} // namespace

void NoteFailure(HRESULT hr) {
    (void)hr;
}

IDirect3DDevice9* Device() {
    return TvD3D9GetDevice();
}

const D3DCAPS9& Caps() {
    static D3DCAPS9 none{};
    D3DCAPS9* caps = TvD3D9GetCaps();
    return caps ? *caps : none;
}

bool HasDec3n() {
    return (Caps().DeclTypes & D3DDTCAPS_DEC3N) != 0;
}

void Forget() {
    cache = StateCache{};
    cache.valid = true;
}

void BeginObject() {
    const TvUInt32 frame = TvEngineInstance ? TvEngineInstance->renderFrame : 0;
    if (!cache.valid || frame != cache.frame) {
        Forget();
        cache.frame = frame;
        IDirect3DDevice9* device = Device();
        D3DMATRIX view, projection;
        if (device && SUCCEEDED(device->GetTransform(D3DTS_VIEW, &view)) &&
            SUCCEEDED(device->GetTransform(D3DTS_PROJECTION, &projection)))
            TvShaderSetCameraMatrices(&view, &projection);
    }
}

void SetIndices(IDirect3DIndexBuffer9* buffer) {
    if (cache.indices == buffer && buffer) return;
    cache.indices = buffer;
    Device()->SetIndices(buffer);
}

void SetStream(UINT stream, IDirect3DVertexBuffer9* buffer, UINT offset, UINT stride) {
    if (cache.streams[stream] == buffer && cache.offsets[stream] == offset &&
        cache.strides[stream] == stride && buffer)
        return;
    cache.streams[stream] = buffer;
    cache.offsets[stream] = offset;
    cache.strides[stream] = stride;
    Device()->SetStreamSource(stream, buffer, offset, stride);
}

void SetDeclaration(IDirect3DVertexDeclaration9* declaration) {
    if (cache.declaration == declaration && declaration) return;
    cache.declaration = declaration;
    cache.fvf = 0;
    Device()->SetVertexDeclaration(declaration);
}

void SetFvf(DWORD fvf) {
    if (cache.fvf == fvf && !cache.declaration) return;
    cache.fvf = fvf;
    cache.declaration = nullptr;
    Device()->SetFVF(fvf);
}

void SetVertexShader(IDirect3DVertexShader9* shader) {
    if (cache.shaderKnown && cache.shader == shader) return;
    cache.shaderKnown = true;
    cache.shader = shader;
    Device()->SetVertexShader(shader);
}

void SetRenderState(D3DRENDERSTATETYPE state, DWORD value) {
    const unsigned i = unsigned(state);
    if (i < 256 && cache.renderKnown[i] && cache.render[i] == value) return;
    if (i < 256) {
        cache.renderKnown[i] = true;
        cache.render[i] = value;
    }
    Device()->SetRenderState(state, value);
}

DWORD GetRenderState(D3DRENDERSTATETYPE state) {
    const unsigned i = unsigned(state);
    if (i < 256 && cache.renderKnown[i]) return cache.render[i];
    DWORD value = 0;
    Device()->GetRenderState(state, &value);
    if (i < 256) {
        cache.renderKnown[i] = true;
        cache.render[i] = value;
    }
    return value;
}

void SetStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE state, DWORD value) {
    const unsigned i = unsigned(state);
    if (stage < 2 && i < 33 && cache.stageKnown[stage][i] && cache.stage[stage][i] == value) return;
    if (stage < 2 && i < 33) {
        cache.stageKnown[stage][i] = true;
        cache.stage[stage][i] = value;
    }
    Device()->SetTextureStageState(stage, state, value);
}

namespace {

const TvD3D9RasterExt* RasterExt(const TvTexture* texture) {
    if (!texture || !texture->raster || TvD3D9RasterExtOffset() < 0) return nullptr;
    return TvPluginData<TvD3D9RasterExt>(texture->raster, TvD3D9RasterExtOffset());
}

} // namespace

bool TextureHasAlpha(const TvTexture* texture) {
    const TvD3D9RasterExt* ext = RasterExt(texture);
    return ext && ext->alpha;
}

void SetTexture(DWORD stage, const TvTexture* texture) {
    const TvD3D9RasterExt* ext = RasterExt(texture);
    void* object = ext ? ext->object : nullptr;
    if (stage < 2 && cache.textureKnown[stage] && cache.textures[stage] == object) return;
    if (stage < 2) {
        cache.textureKnown[stage] = true;
        cache.textures[stage] = object;
    }
    Device()->SetTexture(stage, static_cast<IDirect3DBaseTexture9*>(object));
    if (object) {
        // Filtering from the texture's sampling mode (low byte): 1 nearest,
        // otherwise linear; addressing in the next two nibbles (0 wraps).
        const TvUInt32 sampling = texture->sampling;
        const DWORD filter = (sampling & 0xff) == 1 ? D3DTEXF_POINT : D3DTEXF_LINEAR;
        Device()->SetSamplerState(stage, D3DSAMP_MINFILTER, filter);
        Device()->SetSamplerState(stage, D3DSAMP_MAGFILTER, filter);
        const DWORD u = (sampling >> 8) & 0xf, v = (sampling >> 12) & 0xf;
        Device()->SetSamplerState(stage, D3DSAMP_ADDRESSU,
                                  u >= 1 && u <= 4 ? u : DWORD(D3DTADDRESS_WRAP));
        Device()->SetSamplerState(stage, D3DSAMP_ADDRESSV,
                                  v >= 1 && v <= 4 ? v : DWORD(D3DTADDRESS_WRAP));
    }
}

void SetWorldMatrix(const TvMatrix* m) {
    D3DMATRIX d;
    if (!m) {
        std::memset(&d, 0, sizeof(d));
        d._11 = d._22 = d._33 = d._44 = 1;
    } else {
        d = D3DMATRIX{m->right.x, m->right.y, m->right.z, 0, m->up.x,  m->up.y,  m->up.z,  0,
                      m->at.x,    m->at.y,    m->at.z,    0, m->pos.x, m->pos.y, m->pos.z, 1};
    }
    Device()->SetTransform(D3DTS_WORLD, &d);
}

TvRGBAReal* AmbientSum() {
    return &ambientSum;
}

D3DCOLOR ToD3DColor(const TvRGBA& c) {
    return D3DCOLOR_ARGB(c.alpha, c.red, c.green, c.blue);
}

void SetSurfaceProperties(const TvSurfaceProperties* s, const TvRGBA* c, TvUInt32 flags) {
    const float k = 1.0f / 255.0f;
    const TvRGBAReal& a = ambientSum;
    D3DMATERIAL9 m{};
    const bool white = c->red == 255 && c->green == 255 && c->blue == 255 && c->alpha == 255;
    if ((flags & tvFORMATMODULATE) && !white) {
        m.Diffuse = {c->red * k * s->diffuse, c->green * k * s->diffuse, c->blue * k * s->diffuse,
                     c->alpha * k};
        const D3DCOLORVALUE tinted{s->ambient * k * c->red * a.red,
                                   s->ambient * k * c->green * a.green,
                                   s->ambient * k * c->blue * a.blue, 1};
        if (flags & tvFORMATPRELIT) {
            SetRenderState(D3DRS_AMBIENT, ToD3DColor(*c));
            SetRenderState(D3DRS_COLORVERTEX, 1);
            SetRenderState(D3DRS_AMBIENTMATERIALSOURCE, D3DMCS_COLOR1);
            SetRenderState(D3DRS_EMISSIVEMATERIALSOURCE, D3DMCS_MATERIAL);
            m.Emissive = tinted;
        } else {
            SetRenderState(D3DRS_AMBIENT, 0xffffffff);
            SetRenderState(D3DRS_COLORVERTEX, 0);
            SetRenderState(D3DRS_AMBIENTMATERIALSOURCE, D3DMCS_MATERIAL);
            SetRenderState(D3DRS_EMISSIVEMATERIALSOURCE, D3DMCS_MATERIAL);
            m.Ambient = tinted;
        }
    } else {
        m.Diffuse = {s->diffuse, s->diffuse, s->diffuse, 1.0f};
        SetRenderState(D3DRS_AMBIENT, 0xffffffff);
        SetRenderState(D3DRS_AMBIENTMATERIALSOURCE, D3DMCS_MATERIAL);
        const DWORD vertex = (flags & tvFORMATPRELIT) ? 1 : 0;
        SetRenderState(D3DRS_COLORVERTEX, vertex);
        SetRenderState(D3DRS_EMISSIVEMATERIALSOURCE, vertex ? D3DMCS_COLOR1 : D3DMCS_MATERIAL);
        const float scale = s->ambient;
        m.Ambient = scale == 1.0f ? D3DCOLORVALUE{a.red, a.green, a.blue, a.alpha}
                                  : D3DCOLORVALUE{a.red * scale, a.green * scale, a.blue * scale,
                                                  a.alpha * scale};
    }
    Device()->SetMaterial(&m);
}

} // namespace tvpipe

void TvPipelinesForgetDeviceState(void) {
    tvpipe::Forget();
}
