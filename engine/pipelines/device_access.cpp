// The device calls of the nodes, through the device layer's caches (which
// skip what the device already has) and its deferred render states.
#include "engine/core/camera.h"
#include "engine/core/texture.h"
#include "engine/d3d9/d3d9device.h"
#include "engine/pipelines/pipelines_internal.h"

#include <cstring>

namespace tvpipe {

namespace {

// The render frame for which BeginObject last passed the device's view and projection to the
// shader layer; it only counts while frameKnown is set.
TvUInt32 frameSeen = 0xffffffffu;
bool frameKnown = false;
// Accumulated ambient colour. Callers write it through AmbientSum, and every SetSurfaceProperties
// call sends its red, green and blue to the device layer. Alpha starts at 1.
TvRGBAReal ambientSum{0, 0, 0, 1};

} // namespace

IDirect3DDevice9* Device() {
    return TvD3D9GetDevice();
}

// When the device layer has no caps, this returns a zeroed structure instead of dereferencing
// null, so checks such as HasDec3n report the capability as missing.
const D3DCAPS9& Caps() {
    static D3DCAPS9 none{};
    D3DCAPS9* caps = TvD3D9GetCaps();
    return caps ? *caps : none;
}

bool HasDec3n() {
    return (Caps().DeclTypes & D3DDTCAPS_DEC3N) != 0;
}

// Clearing the flag makes the next BeginObject read the matrices again, even if the render frame
// number has not changed.
void Forget() {
    frameKnown = false;
}

void BeginObject() {
    // Copies the device's view and projection into the shader layer at most once per render frame.
    // Without an engine instance, the frame counts as 0. If either GetTransform fails, the frame
    // is still marked as seen, so nothing is retried until the frame changes or Forget is called.
    const TvUInt32 frame = TvEngineInstance ? TvEngineInstance->renderFrame : 0;
    if (frameKnown && frame == frameSeen) return;
    frameKnown = true;
    frameSeen = frame;
    IDirect3DDevice9* device = Device();
    D3DMATRIX view, projection;
    if (device && SUCCEEDED(device->GetTransform(D3DTS_VIEW, &view)) &&
        SUCCEEDED(device->GetTransform(D3DTS_PROJECTION, &projection)))
        TvShaderSetCameraMatrices(&view, &projection);
}

void SetIndices(IDirect3DIndexBuffer9* buffer) {
    TvD3D9SetIndices(buffer);
}

void SetStream(UINT stream, IDirect3DVertexBuffer9* buffer, UINT offset, UINT stride) {
    TvD3D9SetStreamSource(stream, buffer, offset, stride);
}

void SetDeclaration(IDirect3DVertexDeclaration9* declaration) {
    TvD3D9SetVertexDeclaration(declaration);
}

void SetFvf(DWORD fvf) {
    TvD3D9SetFVF(fvf);
}

void SetVertexShader(IDirect3DVertexShader9* shader) {
    TvD3D9SetVertexShader(shader);
}

void SetRenderState(D3DRENDERSTATETYPE state, DWORD value) {
    TvD3D9SetRenderStateDeferred(TvUInt32(state), value);
}

// Reads through the deferred layer, so the result reflects a value set by SetRenderState before it
// reaches the device. It stays 0 if the layer writes nothing.
DWORD GetRenderState(D3DRENDERSTATETYPE state) {
    TvUInt32 value = 0;
    TvD3D9GetRenderStateDeferred(TvUInt32(state), &value);
    return value;
}

void SetStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE state, DWORD value) {
    TvD3D9SetTextureStageState(stage, TvUInt32(state), value);
}

// Gives colour and alpha of a stage the same operation and arguments.
void SetStageCombiner(DWORD stage, DWORD op, DWORD arg1, DWORD arg2) {
    SetStageState(stage, D3DTSS_COLOROP, op);
    SetStageState(stage, D3DTSS_COLORARG1, arg1);
    SetStageState(stage, D3DTSS_COLORARG2, arg2);
    SetStageState(stage, D3DTSS_ALPHAOP, op);
    SetStageState(stage, D3DTSS_ALPHAARG1, arg1);
    SetStageState(stage, D3DTSS_ALPHAARG2, arg2);
}

bool TextureHasAlpha(const TvTexture* texture) {
    // A negative extension offset means the raster plugin data cannot be reached, so no texture
    // reports alpha.
    if (!texture || !texture->raster || TvD3D9RasterExtOffset() < 0) return false;
    return TvPluginData<TvD3D9RasterExt>(texture->raster, TvD3D9RasterExtOffset())->alpha != 0;
}

void SetTexture(DWORD stage, const TvTexture* texture) {
    TvD3D9SetTexture(texture, stage);
}

void SetWorldMatrix(const TvMatrix* m) {
    TvD3D9SetWorldMatrix(m);
}

TvRGBAReal* AmbientSum() {
    return &ambientSum;
}

D3DCOLOR ToD3DColor(const TvRGBA& c) {
    return D3DCOLOR_ARGB(c.alpha, c.red, c.green, c.blue);
}

void SetSurfaceProperties(const TvSurfaceProperties* s, const TvRGBA* c, TvUInt32 flags) {
    // The ambient sum is pushed on each call, so it must be updated before this call. The
    // coefficients go in the order ambient, specular, diffuse.
    TvD3D9SetAmbientColour(ambientSum.red, ambientSum.green, ambientSum.blue);
    const TvReal coefficients[3] = {s->ambient, s->specular, s->diffuse};
    TvD3D9SetSurfaceProperties(coefficients, c, flags);
}

} // namespace tvpipe

void TvPipelinesForgetDeviceState(void) {
    tvpipe::Forget();
}
