// State setters and getters: transforms, material, lights, render, stage
// and sampler states.
#include "platform/d3d9/device_internal.h"
#include "platform/d3d9/gl_tables_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tvd3d9 {

// ---- State ------------------------------------------------------------------------
HRESULT Device::SetTransform(D3DTRANSFORMSTATETYPE state, const D3DMATRIX* m) {
    // StateChanged runs before any argument check, so it is reached even by calls that are then
    // refused.
    StateChanged();
    if (!m) return Refuse("SetTransform: null matrix");
    switch ((DWORD)state) {
    case D3DTS_VIEW:
        view = *m;
        break;
    case D3DTS_PROJECTION:
        proj = *m;
        break;
    // 256 is the index of the first world matrix, the value of D3DTS_WORLD.
    case 256:
        world = *m;
        break;
    default:
        // Texture matrices are stored and the function returns at once, so they do not bump
        // ffGen_.
        if (state >= D3DTS_TEXTURE0 && state <= D3DTS_TEXTURE7) {
            texTransform[state - D3DTS_TEXTURE0] = *m;
            return D3D_OK;
        }
        return Refuse("SetTransform: state %d", (int)state);
    }
    // Only view, projection and world changes reach this point and advance the fixed-function
    // generation.
    ++ffGen_;
    return D3D_OK;
}

HRESULT Device::GetTransform(D3DTRANSFORMSTATETYPE state, D3DMATRIX* m) {
    if (!m) return Refuse("GetTransform: null matrix");
    switch ((DWORD)state) {
    case D3DTS_VIEW:
        *m = view;
        return D3D_OK;
    case D3DTS_PROJECTION:
        *m = proj;
        return D3D_OK;
    case 256:
        *m = world;
        return D3D_OK;
    default:
        if (state >= D3DTS_TEXTURE0 && state <= D3DTS_TEXTURE7) {
            *m = texTransform[state - D3DTS_TEXTURE0];
            return D3D_OK;
        }
        return Refuse("GetTransform: state %d", (int)state);
    }
}

HRESULT Device::SetMaterial(const D3DMATERIAL9* m) {
    StateChanged();
    if (!m) return Refuse("SetMaterial: null material");
    // Setting a material identical to the current one, byte for byte, returns early and leaves
    // matGen_ unchanged.
    if (std::memcmp(&material, m, sizeof material) == 0) return D3D_OK;
    material = *m;
    ++matGen_;
    return D3D_OK;
}

HRESULT Device::GetMaterial(D3DMATERIAL9* m) {
    if (!m) return Refuse("GetMaterial: null material");
    *m = material;
    return D3D_OK;
}

HRESULT Device::SetLight(DWORD index, const D3DLIGHT9* l) {
    StateChanged();
    if (!l) return Refuse("SetLight: null light");
    // Only point, spot and directional types are accepted.
    if (l->Type < D3DLIGHT_POINT || l->Type > D3DLIGHT_DIRECTIONAL)
        return Refuse("SetLight(%u): type %d", index, (int)l->Type);
    // Point and spot lights need a range that is not negative and not NaN (the negated >= also
    // catches NaN), is within the fixed limit, and has non-negative attenuation factors that are
    // not all zero.
    if (l->Type != D3DLIGHT_DIRECTIONAL &&
        (!(l->Range >= 0.0f) || l->Range > 1.8446743e19f || l->Attenuation0 < 0 ||
         l->Attenuation1 < 0 || l->Attenuation2 < 0 ||
         (l->Attenuation0 == 0 && l->Attenuation1 == 0 && l->Attenuation2 == 0)))
        return Refuse("SetLight(%u): range %g, attenuation %g %g %g", index, l->Range,
                      l->Attenuation0, l->Attenuation1, l->Attenuation2);
    // Spot and directional lights need a non-zero direction.
    if (l->Type != D3DLIGHT_POINT && l->Direction.x == 0 && l->Direction.y == 0 &&
        l->Direction.z == 0)
        return Refuse("SetLight(%u): zero direction", index);
    // A spot cone's inner angle theta must not exceed its outer angle phi, and neither angle may
    // be negative.
    if (l->Type == D3DLIGHT_SPOT && (l->Theta < 0 || l->Phi < 0 || l->Theta > l->Phi))
        return Refuse("SetLight(%u): spot cone theta %g phi %g", index, l->Theta, l->Phi);
    // Indexing the map makes an empty slot for a light that has never been set, and the new
    // description is stored whether or not the light is enabled.
    D3DLIGHT9 before = lights[index].light;
    lights[index].light = *l;
    // Changes to a disabled light are only stored. For an enabled light, a change of type
    // regenerates the program, while other changes only advance ffGen_.
    if (lights[index].enabled) {
        if (before.Type != l->Type) programDirty_ = true;
        ++ffGen_;
    }
    return D3D_OK;
}

HRESULT Device::GetLight(DWORD index, D3DLIGHT9* l) {
    auto it = lights.find(index);
    // Refuses indexes that were never set or enabled.
    if (!l || it == lights.end()) return Refuse("GetLight(%u)", index);
    *l = it->second.light;
    return D3D_OK;
}

HRESULT Device::LightEnable(DWORD index, BOOL enable) {
    StateChanged();
    auto it = lights.find(index);
    if (it == lights.end()) {
        // Enabling a light never set gives Direct3D's default: a white
        // directional light shining along +z.
        LightSlot slot;
        slot.light.Type = D3DLIGHT_DIRECTIONAL;
        slot.light.Diffuse = {1, 1, 1, 0};
        slot.light.Direction = {0, 0, 1};
        // The default light is inserted so that the enable bookkeeping below always has a slot to
        // work with.
        it = lights.emplace(index, slot).first;
    }
    bool on = enable != 0;
    // Enabling an enabled light, or disabling a disabled one, changes nothing and succeeds.
    if (it->second.enabled == on) return D3D_OK;
    if (on) {
        // Enabling stops at MaxActiveLights. A refused enable leaves the slot disabled.
        if (activeLights.size() >= caps_.MaxActiveLights)
            return Refuse("LightEnable(%u): %u lights already enabled", index,
                          caps_.MaxActiveLights);
        // activeLights keeps the order in which lights were enabled. It always holds exactly the
        // indexes whose slot is enabled, which is why the erase below always finds its index.
        activeLights.push_back(index);
    } else {
        activeLights.erase(std::find(activeLights.begin(), activeLights.end(), index));
    }
    it->second.enabled = on;
    programDirty_ = true;
    ++ffGen_;
    return D3D_OK;
}

namespace {
// Which render states shape the generated programs, and which only feed
// uniforms or fixed GL state.
bool ShapesProgram(DWORD s) {
    // These states change the generated programs. SetRenderState marks programDirty_ for them, and
    // they also fall into its fixedDirty_ branch.
    switch (s) {
    case D3DRS_SHADEMODE:
    case D3DRS_ALPHATESTENABLE:
    case D3DRS_ALPHAFUNC:
    case D3DRS_FOGENABLE:
    case D3DRS_SPECULARENABLE:
    case D3DRS_FOGTABLEMODE:
    case D3DRS_RANGEFOGENABLE:
    case D3DRS_LIGHTING:
    case D3DRS_FOGVERTEXMODE:
    case D3DRS_COLORVERTEX:
    case D3DRS_LOCALVIEWER:
    case D3DRS_NORMALIZENORMALS:
    case D3DRS_DIFFUSEMATERIALSOURCE:
    case D3DRS_SPECULARMATERIALSOURCE:
    case D3DRS_AMBIENTMATERIALSOURCE:
    case D3DRS_EMISSIVEMATERIALSOURCE:
        return true;
    default:
        return false;
    }
}
} // namespace

// Validates the value against the range for its state, refuses fog when the device has no fog
// caps, and ignores a write of the current value. It then marks whichever part of the pipeline the
// state feeds.
HRESULT Device::SetRenderState(D3DRENDERSTATETYPE state, DWORD v) {
    StateChanged();
    DWORD s = (DWORD)state;
    bool ok = true;
    switch (s) {
    case D3DRS_ZENABLE:
        // The largest value accepted is D3DZB_TRUE, so only off and on are allowed.
        ok = v <= D3DZB_TRUE;
        break; // w-buffering is not offered
    case D3DRS_FILLMODE:
        // Accepts the point, wireframe and solid fill modes.
        ok = InRange(v, D3DFILL_POINT, D3DFILL_SOLID);
        break;
    case D3DRS_SHADEMODE:
        ok = v == D3DSHADE_FLAT || v == D3DSHADE_GOURAUD;
        break;
    case D3DRS_SRCBLEND:
    case D3DRS_DESTBLEND:
    case D3DRS_SRCBLENDALPHA:
    case D3DRS_DESTBLENDALPHA:
        ok = InRange(v, D3DBLEND_ZERO, D3DBLEND_INVBLENDFACTOR);
        break;
    case D3DRS_CULLMODE:
        ok = InRange(v, D3DCULL_NONE, D3DCULL_CCW);
        break;
    case D3DRS_ZFUNC:
    case D3DRS_ALPHAFUNC:
    case D3DRS_STENCILFUNC:
    case D3DRS_CCW_STENCILFUNC:
        // Every comparison function from never to always is accepted.
        ok = InRange(v, D3DCMP_NEVER, D3DCMP_ALWAYS);
        break;
    case D3DRS_ALPHAREF:
        // The alpha reference is a byte, 0 to 255.
        ok = v <= 0xFF;
        break;
    case D3DRS_STENCILFAIL:
    case D3DRS_STENCILZFAIL:
    case D3DRS_STENCILPASS:
    case D3DRS_CCW_STENCILFAIL:
    case D3DRS_CCW_STENCILZFAIL:
    case D3DRS_CCW_STENCILPASS:
        // Every stencil operation from keep to decrement is accepted.
        ok = InRange(v, D3DSTENCILOP_KEEP, D3DSTENCILOP_DECR);
        break;
    case D3DRS_FOGTABLEMODE:
    case D3DRS_FOGVERTEXMODE:
        ok = v <= D3DFOG_LINEAR;
        break;
    case D3DRS_DIFFUSEMATERIALSOURCE:
    case D3DRS_SPECULARMATERIALSOURCE:
    case D3DRS_AMBIENTMATERIALSOURCE:
    case D3DRS_EMISSIVEMATERIALSOURCE:
        ok = v <= D3DMCS_COLOR2;
        break;
    case D3DRS_BLENDOP:
    case D3DRS_BLENDOPALPHA:
        ok = InRange(v, D3DBLENDOP_ADD, D3DBLENDOP_MAX);
        break;
    case D3DRS_ZWRITEENABLE:
    case D3DRS_ALPHATESTENABLE:
    case D3DRS_LASTPIXEL:
    case D3DRS_DITHERENABLE:
    case D3DRS_ALPHABLENDENABLE:
    case D3DRS_FOGENABLE:
    case D3DRS_SPECULARENABLE:
    case D3DRS_RANGEFOGENABLE:
    case D3DRS_STENCILENABLE:
    case D3DRS_CLIPPING:
    case D3DRS_LIGHTING:
    case D3DRS_COLORVERTEX:
    case D3DRS_LOCALVIEWER:
    case D3DRS_NORMALIZENORMALS:
    case D3DRS_MULTISAMPLEANTIALIAS:
    case D3DRS_SCISSORTESTENABLE:
    case D3DRS_SEPARATEALPHABLENDENABLE:
        // Boolean states take only 0 or 1.
        ok = v <= 1;
        break;
    case D3DRS_FOGCOLOR:
    case D3DRS_FOGSTART:
    case D3DRS_FOGEND:
    case D3DRS_FOGDENSITY:
    case D3DRS_STENCILREF:
    case D3DRS_STENCILMASK:
    case D3DRS_STENCILWRITEMASK:
    case D3DRS_TEXTUREFACTOR:
    case D3DRS_AMBIENT:
    case D3DRS_POINTSIZE:
    case D3DRS_POINTSIZE_MIN:
    case D3DRS_POINTSIZE_MAX:
    case D3DRS_POINTSCALE_A:
    case D3DRS_POINTSCALE_B:
    case D3DRS_POINTSCALE_C:
    case D3DRS_MULTISAMPLEMASK:
    case D3DRS_COLORWRITEENABLE:
    case D3DRS_COLORWRITEENABLE1:
    case D3DRS_COLORWRITEENABLE2:
    case D3DRS_COLORWRITEENABLE3:
    case D3DRS_BLENDFACTOR:
    case D3DRS_DEPTHBIAS:
    case D3DRS_SLOPESCALEDEPTHBIAS:
    case D3DRS_TWEENFACTOR:
    case D3DRS_DEBUGMONITORTOKEN:
    case D3DRS_MINTESSELLATIONLEVEL:
    case D3DRS_MAXTESSELLATIONLEVEL:
    case D3DRS_ADAPTIVETESS_X:
    case D3DRS_ADAPTIVETESS_Y:
    case D3DRS_ADAPTIVETESS_Z:
    case D3DRS_ADAPTIVETESS_W:
    case D3DRS_POSITIONDEGREE:
    case D3DRS_NORMALDEGREE:
        // These take any value, because colours, floats stored as bits and masks have no invalid
        // values to check.
        break;
    // Features this device does not offer: only their "off" value is taken.
    case D3DRS_WRAP0:
    case D3DRS_WRAP1:
    case D3DRS_WRAP2:
    case D3DRS_WRAP3:
    case D3DRS_WRAP4:
    case D3DRS_WRAP5:
    case D3DRS_WRAP6:
    case D3DRS_WRAP7:
    case D3DRS_WRAP8:
    case D3DRS_WRAP9:
    case D3DRS_WRAP10:
    case D3DRS_WRAP11:
    case D3DRS_WRAP12:
    case D3DRS_WRAP13:
    case D3DRS_WRAP14:
    case D3DRS_WRAP15:
    case D3DRS_CLIPPLANEENABLE:
    case D3DRS_VERTEXBLEND:
    case D3DRS_POINTSPRITEENABLE:
    case D3DRS_POINTSCALEENABLE:
    case D3DRS_PATCHEDGESTYLE:
    case D3DRS_INDEXEDVERTEXBLENDENABLE:
    case D3DRS_ANTIALIASEDLINEENABLE:
    case D3DRS_ENABLEADAPTIVETESSELLATION:
    case D3DRS_TWOSIDEDSTENCILMODE:
    case D3DRS_SRGBWRITEENABLE:
        // Only 0 is accepted, which leaves the feature off.
        ok = v == 0;
        break;
    default:
        return Refuse("SetRenderState: unknown state %u", s);
    }
    if (s == D3DRS_FOGENABLE && v &&
        !(caps_.RasterCaps & (D3DPRASTERCAPS_FOGVERTEX | D3DPRASTERCAPS_FOGTABLE)))
        ok = false; // no fog on this device
    if (!ok) return Refuse("SetRenderState(%u, 0x%x): value not supported", s, v);
    // rs is indexed by the raw state number. GetRenderState limits reads to 0–255.
    if (rs[s] == v) return D3D_OK;
    rs[s] = v;
    if (ShapesProgram(s)) programDirty_ = true;
    // Ambient colour and fog range bump ffGen_, and texture factor, alpha reference and fog colour
    // bump psGen_. Every other state sets fixedDirty_. For example, D3DRS_LIGHTING sets both
    // programDirty_ and fixedDirty_.
    switch (s) {
    case D3DRS_AMBIENT:
    case D3DRS_FOGSTART:
    case D3DRS_FOGEND:
    case D3DRS_FOGDENSITY:
        ++ffGen_;
        break;
    case D3DRS_TEXTUREFACTOR:
    case D3DRS_ALPHAREF:
    case D3DRS_FOGCOLOR:
        ++psGen_;
        break;
    default:
        fixedDirty_ = true;
    }
    return D3D_OK;
}

HRESULT Device::GetRenderState(D3DRENDERSTATETYPE state, DWORD* v) {
    if (!v || (DWORD)state > 255) return Refuse("GetRenderState(%u)", (DWORD)state);
    *v = rs[state];
    return D3D_OK;
}

HRESULT Device::SetTexture(DWORD stage, IDirect3DBaseTexture9* texture) {
    StateChanged();
    // Only stages 0 to 7 are accepted.
    if (stage >= 8) return Refuse("SetTexture: stage %u", stage);
    TextureBase* t = AsTextureBase(texture);
    if (texture && !t) return Refuse("SetTexture: not a texture");
    // System-memory textures cannot be bound for sampling.
    if (t && t->pool() == D3DPOOL_SYSTEMMEM) return Refuse("SetTexture: system-memory texture");
    TextureBase* before = textures[stage];
    // The program is regenerated when a stage goes from empty to bound, from bound to empty, or to
    // a different texture type. Swapping two 2D textures does not regenerate it.
    if (!before || !t || before->type != t->type) programDirty_ = true;
    // The old target is read before Rebind, which may free the old texture.
    GLenum beforeTarget = before ? before->glTarget : 0;
    Rebind(textures[stage], t); // may free `before`
    MakeCurrent();
    glActiveTexture(GL_TEXTURE0 + stage);
    // When the target changes, for example from 2D to cube, the old target is unbound so the unit
    // does not keep a stale texture on it.
    if (beforeTarget && beforeTarget != (t ? t->glTarget : 0)) glBindTexture(beforeTarget, 0);
    if (t) glBindTexture(t->glTarget, t->glTex);
    return D3D_OK;
}

HRESULT Device::SetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD v) {
    StateChanged();
    if (stage >= 8) return Refuse("SetTextureStageState: stage %u", stage);
    bool ok = true, shapes = true;
    // An argument must select a register up to D3DTA_TEMP and may carry only the complement and
    // alpha-replicate modifiers.
    auto argOk = [](DWORD a) {
        DWORD sel = a & D3DTA_SELECTMASK;
        return sel <= D3DTA_TEMP &&
               !(a & ~(D3DTA_SELECTMASK | D3DTA_COMPLEMENT | D3DTA_ALPHAREPLICATE));
    };
    switch (type) {
    case D3DTSS_COLOROP:
    case D3DTSS_ALPHAOP:
        // Operations from disable to lerp are accepted, except premodulate and the two bump-map
        // operations.
        ok = InRange(v, D3DTOP_DISABLE, D3DTOP_LERP) && v != D3DTOP_PREMODULATE &&
             v != D3DTOP_BUMPENVMAP && v != D3DTOP_BUMPENVMAPLUMINANCE;
        break;
    case D3DTSS_COLORARG1:
    case D3DTSS_COLORARG2:
    case D3DTSS_ALPHAARG1:
    case D3DTSS_ALPHAARG2:
    case D3DTSS_COLORARG0:
    case D3DTSS_ALPHAARG0:
        ok = argOk(v);
        break;
    case D3DTSS_RESULTARG:
        // The result may only go to the current register or the temporary register.
        ok = v == D3DTA_CURRENT || v == D3DTA_TEMP;
        break;
    case D3DTSS_TEXCOORDINDEX:
        ok = v < 8;
        break; // no coordinate generation
    case D3DTSS_TEXTURETRANSFORMFLAGS:
        // Only D3DTTFF_DISABLE is accepted for texture transform flags.
        ok = v == D3DTTFF_DISABLE;
        break;
    case D3DTSS_BUMPENVMAT00:
    case D3DTSS_BUMPENVMAT01:
    case D3DTSS_BUMPENVMAT10:
    case D3DTSS_BUMPENVMAT11:
    case D3DTSS_BUMPENVLSCALE:
    case D3DTSS_BUMPENVLOFFSET:
    case D3DTSS_CONSTANT:
        // The bump-map matrix, luminance scale and offset, and the stage constant are stored
        // without forcing a program rebuild.
        shapes = false;
        break;
    default:
        return Refuse("SetTextureStageState: stage %u, unknown state %d", stage, (int)type);
    }
    if (!ok)
        return Refuse("SetTextureStageState(%u, %d, 0x%x): value not supported", stage, (int)type,
                      v);
    // Writing the current value returns early. GetTextureStageState accepts types up to 32.
    if (tss[stage][type] == v) return D3D_OK;
    tss[stage][type] = v;
    if (shapes) programDirty_ = true;
    return D3D_OK;
}

HRESULT Device::GetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD* v) {
    // Type numbers above 32 are refused.
    if (stage >= 8 || !v || (DWORD)type > 32)
        return Refuse("GetTextureStageState(%u, %d)", stage, (int)type);
    *v = tss[stage][type];
    return D3D_OK;
}

HRESULT Device::SetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD v) {
    StateChanged();
    if (sampler >= 8) return Refuse("SetSamplerState: sampler %u", sampler);
    bool ok = true;
    switch (type) {
    case D3DSAMP_ADDRESSU:
    case D3DSAMP_ADDRESSV:
    case D3DSAMP_ADDRESSW:
        // Wrap, mirror, clamp and border are accepted, and anything past border is refused.
        ok = InRange(v, D3DTADDRESS_WRAP, D3DTADDRESS_BORDER);
        break;
    case D3DSAMP_MAGFILTER:
    case D3DSAMP_MINFILTER:
        // Minification and magnification accept only point and linear, so anisotropic filtering is
        // refused.
        ok = v == D3DTEXF_POINT || v == D3DTEXF_LINEAR;
        break;
    case D3DSAMP_MIPFILTER:
        // The mip filter accepts none, point or linear.
        ok = v <= D3DTEXF_LINEAR;
        break;
    case D3DSAMP_MAXANISOTROPY:
        // Any anisotropy of 1 or more is accepted and stored.
        ok = v >= 1;
        break;
    case D3DSAMP_SRGBTEXTURE:
        ok = v == 0;
        break;
    case D3DSAMP_BORDERCOLOR:
    case D3DSAMP_MIPMAPLODBIAS:
    case D3DSAMP_MAXMIPLEVEL:
    case D3DSAMP_ELEMENTINDEX:
    case D3DSAMP_DMAPOFFSET:
        break;
    default:
        return Refuse("SetSamplerState: sampler %u, unknown state %d", sampler, (int)type);
    }
    if (!ok)
        return Refuse("SetSamplerState(%u, %d, %u): value not supported", sampler, (int)type, v);
    if (samp[sampler][type] == v) return D3D_OK;
    samp[sampler][type] = v;
    // One flag covers all samplers, and a write of the current value never sets it.
    samplersDirty_ = true;
    return D3D_OK;
}

HRESULT Device::GetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD* v) {
    // Type numbers above 13 are refused.
    if (sampler >= 8 || !v || (DWORD)type > 13)
        return Refuse("GetSamplerState(%u, %d)", sampler, (int)type);
    *v = samp[sampler][type];
    return D3D_OK;
}

// Palettised formats are not offered (CheckDeviceFormat refuses P8), so
// palettes are stored for completeness only and never sampled.
HRESULT Device::SetPaletteEntries(UINT number, const PALETTEENTRY* entries) {
    StateChanged();
    // Only the palette number and the entries pointer are checked. Nothing else is done with them
    // here.
    if (!entries || number > 0xFFFF) return Refuse("SetPaletteEntries(%u)", number);
    return D3D_OK;
}

HRESULT Device::SetCurrentTexturePalette(UINT number) {
    StateChanged();
    // Palette numbers above 0xFFFF are refused, and any other number succeeds with nothing
    // recorded.
    if (number > 0xFFFF) return Refuse("SetCurrentTexturePalette(%u)", number);
    return D3D_OK;
}

} // namespace tvd3d9
