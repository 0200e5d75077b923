// Drawing: vertex input, the generated fixed-function programs, the vertex
// shader binding, and the GL state each draw needs.
//
// Conventions shared by every program:
//  - Render targets keep Direct3D's row 0 (the top row) at GL row 0, so
//    textures, render targets and read-back all agree without flips; the
//    clip-space y is flipped instead (tv_PosFixup.y = -1), which also turns
//    Direct3D's clockwise-on-screen into GL's counter-clockwise.
//  - Direct3D puts pixel centres on integer coordinates; GL on half
//    integers. tv_PosFixup shifts clip space by half a pixel.
#include "platform/d3d9/device_internal.h"
#include "platform/d3d9/d3dx9.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

namespace tvd3d9 {

namespace {

// Reads a float that a render or sampler state keeps as raw bits, such as FOGSTART or DEPTHBIAS.
float AsFloat(DWORD v) {
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}

// Channel order follows D3DCOLOR's 0xAARRGGBB; the result feeds uniforms and glBlendColor, which
// take red first.
void ColorToVec(D3DCOLOR c, float out[4]) {
    out[0] = ((c >> 16) & 0xff) / 255.0f;
    out[1] = ((c >> 8) & 0xff) / 255.0f;
    out[2] = (c & 0xff) / 255.0f;
    out[3] = (c >> 24) / 255.0f;
}

// out = a·b in row-major order; UploadUniforms hands such matrices to GLSL untransposed, so the
// shader's column-major mat4 holds the transpose and uWorldView * aPos equals Direct3D's row
// vector times world times view.
void Multiply(const D3DMATRIX& a, const D3DMATRIX& b, float out[16]) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            float s = 0;
            for (int k = 0; k < 4; ++k)
                s += a.m[i][k] * b.m[k][j];
            out[i * 4 + j] = s;
        }
}

// Attribute locations of the fixed-function programs.
enum : GLuint { kLocPos = 0, kLocNormal = 1, kLocColor0 = 2, kLocColor1 = 3, kLocTex0 = 4 };

struct GlAttrib {
    GLint size;
    GLenum type;
    GLboolean normalized;
    UINT bytes;
};

// Declarations are checked through this table when they are made, so BindAttributes and
// CheckStreams can ignore its return value for any declaration that exists.
bool AttribFormat(BYTE type, GlAttrib* a) {
    switch (type) {
    case D3DDECLTYPE_FLOAT1:
        *a = {1, GL_FLOAT, GL_FALSE, 4};
        return true;
    case D3DDECLTYPE_FLOAT2:
        *a = {2, GL_FLOAT, GL_FALSE, 8};
        return true;
    case D3DDECLTYPE_FLOAT3:
        *a = {3, GL_FLOAT, GL_FALSE, 12};
        return true;
    case D3DDECLTYPE_FLOAT4:
        *a = {4, GL_FLOAT, GL_FALSE, 16};
        return true;
    case D3DDECLTYPE_D3DCOLOR:
        *a = {GL_BGRA, GL_UNSIGNED_BYTE, GL_TRUE, 4};
        return true;
    case D3DDECLTYPE_UBYTE4:
        *a = {4, GL_UNSIGNED_BYTE, GL_FALSE, 4};
        return true;
    case D3DDECLTYPE_SHORT2:
        *a = {2, GL_SHORT, GL_FALSE, 4};
        return true;
    case D3DDECLTYPE_SHORT4:
        *a = {4, GL_SHORT, GL_FALSE, 8};
        return true;
    case D3DDECLTYPE_UBYTE4N:
        *a = {4, GL_UNSIGNED_BYTE, GL_TRUE, 4};
        return true;
    case D3DDECLTYPE_SHORT2N:
        *a = {2, GL_SHORT, GL_TRUE, 4};
        return true;
    case D3DDECLTYPE_SHORT4N:
        *a = {4, GL_SHORT, GL_TRUE, 8};
        return true;
    case D3DDECLTYPE_USHORT2N:
        *a = {2, GL_UNSIGNED_SHORT, GL_TRUE, 4};
        return true;
    case D3DDECLTYPE_USHORT4N:
        *a = {4, GL_UNSIGNED_SHORT, GL_TRUE, 8};
        return true;
    case D3DDECLTYPE_UDEC3:
        *a = {4, GL_UNSIGNED_INT_2_10_10_10_REV, GL_FALSE, 4};
        return true;
    case D3DDECLTYPE_DEC3N:
        *a = {4, GL_INT_2_10_10_10_REV, GL_TRUE, 4};
        return true;
    case D3DDECLTYPE_FLOAT16_2:
        *a = {2, GL_HALF_FLOAT, GL_FALSE, 4};
        return true;
    case D3DDECLTYPE_FLOAT16_4:
        *a = {4, GL_HALF_FLOAT, GL_FALSE, 8};
        return true;
    default:
        return false;
    }
}

// Locations 4 to 11 match the layout qualifiers GenerateFixedVertexProgram writes for aTex0 to
// aTex7.
int FixedLocation(const D3DVERTEXELEMENT9& e) {
    switch (e.Usage) {
    case D3DDECLUSAGE_POSITION:
    case D3DDECLUSAGE_POSITIONT:
        return e.UsageIndex == 0 ? (int)kLocPos : -1;
    case D3DDECLUSAGE_NORMAL:
        return e.UsageIndex == 0 ? (int)kLocNormal : -1;
    case D3DDECLUSAGE_COLOR:
        return e.UsageIndex <= 1 ? (int)(kLocColor0 + e.UsageIndex) : -1;
    case D3DDECLUSAGE_TEXCOORD:
        return e.UsageIndex < 8 ? (int)(kLocTex0 + e.UsageIndex) : -1;
    default:
        return -1;
    }
}

struct InputSet {
    bool positionT = false, normal = false, color0 = false, color1 = false;
    unsigned tex = 0; // bit k: texture set k present
};

// Yields exactly the fields FixedVertexKey and SetVertexDeclaration compare, so declarations with
// equal sets share fixed-function programs.
InputSet Inputs(const VertexDeclaration* d) {
    InputSet s;
    if (!d) return s;
    for (const auto& e : d->elements) {
        if (e.Usage == D3DDECLUSAGE_POSITIONT && e.UsageIndex == 0) s.positionT = true;
        if (e.Usage == D3DDECLUSAGE_NORMAL && e.UsageIndex == 0) s.normal = true;
        if (e.Usage == D3DDECLUSAGE_COLOR && e.UsageIndex == 0) s.color0 = true;
        if (e.Usage == D3DDECLUSAGE_COLOR && e.UsageIndex == 1) s.color1 = true;
        if (e.Usage == D3DDECLUSAGE_TEXCOORD && e.UsageIndex < 8) s.tex |= 1u << e.UsageIndex;
    }
    return s;
}

UINT VerticesFor(D3DPRIMITIVETYPE type, UINT count) {
    switch (type) {
    case D3DPT_POINTLIST:
        return count;
    case D3DPT_LINELIST:
        return count * 2;
    case D3DPT_LINESTRIP:
        return count + 1;
    case D3DPT_TRIANGLELIST:
        return count * 3;
    case D3DPT_TRIANGLESTRIP:
    case D3DPT_TRIANGLEFAN:
        return count + 2;
    default:
        return 0;
    }
}

GLenum GlMode(D3DPRIMITIVETYPE type) {
    switch (type) {
    case D3DPT_POINTLIST:
        return GL_POINTS;
    case D3DPT_LINELIST:
        return GL_LINES;
    case D3DPT_LINESTRIP:
        return GL_LINE_STRIP;
    case D3DPT_TRIANGLELIST:
        return GL_TRIANGLES;
    case D3DPT_TRIANGLESTRIP:
        return GL_TRIANGLE_STRIP;
    default:
        return GL_TRIANGLE_FAN;
    }
}

// Depth, stencil and the fragment program's alpha-test table all use this same D3DCMP numbering.
GLenum GlCompare(DWORD f) {
    static const GLenum t[] = {GL_NEVER,   GL_NEVER,    GL_LESS,   GL_EQUAL, GL_LEQUAL,
                               GL_GREATER, GL_NOTEQUAL, GL_GEQUAL, GL_ALWAYS};
    return f <= 8 ? t[f] : GL_ALWAYS;
}

GLenum GlBlend(DWORD b) {
    switch (b) {
    case D3DBLEND_ZERO:
        return GL_ZERO;
    case D3DBLEND_ONE:
        return GL_ONE;
    case D3DBLEND_SRCCOLOR:
        return GL_SRC_COLOR;
    case D3DBLEND_INVSRCCOLOR:
        return GL_ONE_MINUS_SRC_COLOR;
    case D3DBLEND_SRCALPHA:
        return GL_SRC_ALPHA;
    case D3DBLEND_INVSRCALPHA:
        return GL_ONE_MINUS_SRC_ALPHA;
    case D3DBLEND_DESTALPHA:
        return GL_DST_ALPHA;
    case D3DBLEND_INVDESTALPHA:
        return GL_ONE_MINUS_DST_ALPHA;
    case D3DBLEND_DESTCOLOR:
        return GL_DST_COLOR;
    case D3DBLEND_INVDESTCOLOR:
        return GL_ONE_MINUS_DST_COLOR;
    case D3DBLEND_SRCALPHASAT:
        return GL_SRC_ALPHA_SATURATE;
    case D3DBLEND_BLENDFACTOR:
        return GL_CONSTANT_COLOR;
    case D3DBLEND_INVBLENDFACTOR:
        return GL_ONE_MINUS_CONSTANT_COLOR;
    default:
        return GL_ONE;
    }
}

GLenum GlBlendOp(DWORD op) {
    switch (op) {
    case D3DBLENDOP_SUBTRACT:
        return GL_FUNC_SUBTRACT;
    case D3DBLENDOP_REVSUBTRACT:
        return GL_FUNC_REVERSE_SUBTRACT;
    case D3DBLENDOP_MIN:
        return GL_MIN;
    case D3DBLENDOP_MAX:
        return GL_MAX;
    default:
        return GL_FUNC_ADD;
    }
}

// BOTHSRCALPHA and BOTHINVSRCALPHA set both factors from the source one.
void ResolveBlend(DWORD src, DWORD dst, GLenum* s, GLenum* d) {
    if (src == D3DBLEND_BOTHSRCALPHA) {
        *s = GL_SRC_ALPHA;
        *d = GL_ONE_MINUS_SRC_ALPHA;
    } else if (src == D3DBLEND_BOTHINVSRCALPHA) {
        *s = GL_ONE_MINUS_SRC_ALPHA;
        *d = GL_SRC_ALPHA;
    } else {
        *s = GlBlend(src);
        *d = GlBlend(dst);
    }
}

GLenum GlStencilOp(DWORD op) {
    switch (op) {
    case D3DSTENCILOP_ZERO:
        return GL_ZERO;
    case D3DSTENCILOP_REPLACE:
        return GL_REPLACE;
    case D3DSTENCILOP_INCRSAT:
        return GL_INCR;
    case D3DSTENCILOP_DECRSAT:
        return GL_DECR;
    case D3DSTENCILOP_INVERT:
        return GL_INVERT;
    case D3DSTENCILOP_INCR:
        return GL_INCR_WRAP;
    case D3DSTENCILOP_DECR:
        return GL_DECR_WRAP;
    default:
        return GL_KEEP;
    }
}

GLenum GlAddress(DWORD a) {
    switch (a) {
    case D3DTADDRESS_MIRROR:
        return GL_MIRRORED_REPEAT;
    case D3DTADDRESS_CLAMP:
        return GL_CLAMP_TO_EDGE;
    case D3DTADDRESS_BORDER:
        return GL_CLAMP_TO_BORDER;
    default:
        return GL_REPEAT;
    }
}

} // namespace

// ---- Program keys -----------------------------------------------------------------
std::string FixedVertexKey(const Device& d) {
    // Encodes every setting that changes the generated vertex GLSL, so equal keys share a compiled
    // shader; bytes may be zero, which std::string holds. The shader path gives 'S', the shader's
    // id and 'f' or 'g' for flat or Gouraud, the form ReleaseProgramsOf matches.
    std::string k;
    InputSet in = Inputs(d.ActiveDeclaration());
    bool flat = d.rs[D3DRS_SHADEMODE] == D3DSHADE_FLAT;
    bool fog = d.rs[D3DRS_FOGENABLE] != 0;
    if (d.shader) {
        k.push_back('S');
        k += std::to_string(d.shader->id);
        k.push_back(flat ? 'f' : 'g');
        return k;
    }
    k.push_back('F');
    // Bit 0 pre-transformed, 1 normal, 2 diffuse, 3 specular, 4 flat: normal and diffuse under
    // Gouraud shading give 0b00110 = 6.
    k.push_back(
        (char)(in.positionT | in.normal << 1 | in.color0 << 2 | in.color1 << 3 | flat << 4));
    k.push_back((char)in.tex);
    // Pre-transformed vertices skip transform and lighting, so only the fog flag still changes
    // their program.
    if (in.positionT) {
        k.push_back((char)fog);
        return k;
    }
    bool lighting = d.rs[D3DRS_LIGHTING] != 0;
    k.push_back(
        (char)(lighting | (d.rs[D3DRS_COLORVERTEX] != 0) << 1 |
               (d.rs[D3DRS_NORMALIZENORMALS] != 0) << 2 | (d.rs[D3DRS_SPECULARENABLE] != 0) << 3 |
               (d.rs[D3DRS_LOCALVIEWER] != 0) << 4 | (d.rs[D3DRS_RANGEFOGENABLE] != 0) << 5));
    // Each material source takes two bits, enough for material, colour 1 and colour 2 (values 0 to
    // 2).
    k.push_back((char)(d.rs[D3DRS_DIFFUSEMATERIALSOURCE] | d.rs[D3DRS_AMBIENTMATERIALSOURCE] << 2 |
                       d.rs[D3DRS_SPECULARMATERIALSOURCE] << 4 |
                       d.rs[D3DRS_EMISSIVEMATERIALSOURCE] << 6));
    // A table fog mode, when set, wins over the vertex fog mode, as in the generator.
    DWORD fogMode =
        fog ? (d.rs[D3DRS_FOGTABLEMODE] ? d.rs[D3DRS_FOGTABLEMODE] : d.rs[D3DRS_FOGVERTEXMODE]) : 0;
    k.push_back((char)fogMode);
    // Light types are appended in activeLights order, also the uniform slot order in DeriveFixed
    // and the generator, so the same lights in another order build another program.
    if (lighting)
        for (DWORD index : d.activeLights)
            k.push_back((char)d.lights.at(index).light.Type);
    return k;
}

// Key of the generated fragment program: per stage its operation, arguments, result target,
// coordinate index and texture kind (0 none, 1 2D, 2 cube), then the alpha-test function and the
// fog, specular and flat flags.
std::string PixelKey(const Device& d) {
    std::string k;
    for (int s = 0; s < 8; ++s) {
        DWORD cop = d.tss[s][D3DTSS_COLOROP];
        k.push_back((char)cop);
        // The first disabled operation is kept and ends the list, the same stage count
        // GenerateFragmentProgram derives; later stages cannot change the program.
        if (cop == D3DTOP_DISABLE) break;
        for (int t : {D3DTSS_COLORARG1, D3DTSS_COLORARG2, D3DTSS_COLORARG0, D3DTSS_ALPHAOP,
                      D3DTSS_ALPHAARG1, D3DTSS_ALPHAARG2, D3DTSS_ALPHAARG0, D3DTSS_RESULTARG,
                      D3DTSS_TEXCOORDINDEX})
            k.push_back((char)d.tss[s][t]);
        const TextureBase* tex = d.textures[s];
        k.push_back((char)(tex ? (tex->type == D3DRTYPE_CUBETEXTURE ? 2 : 1) : 0));
    }
    k.push_back('|');
    // With alpha test off the function is stored as 0, so its leftover value does not split
    // programs.
    k.push_back((char)(d.rs[D3DRS_ALPHATESTENABLE] ? d.rs[D3DRS_ALPHAFUNC] : 0));
    k.push_back((char)((d.rs[D3DRS_FOGENABLE] != 0) | (d.rs[D3DRS_SPECULARENABLE] != 0) << 1 |
                       (d.rs[D3DRS_SHADEMODE] == D3DSHADE_FLAT) << 2));
    return k;
}

// ---- GLSL ---------------------------------------------------------------------------
namespace {
// Maps Direct3D clip space to GL's: x shifts by tv_PosFixup.x·w, half a pixel after the divide
// (1/640 in NDC for a 640-wide viewport, one pixel being 2/640); y is negated and shifted
// likewise; z in [0, w] becomes [-w, w].
const char* kPosFixup =
    "    gl_Position = vec4(p.x + tv_PosFixup.x * p.w, p.y * tv_PosFixup.y + tv_PosFixup.z * p.w,\n"
    "                       p.z * 2.0 - p.w, p.w);\n";

// Emits the same varying list for both stages so names and qualifiers match at link; flat applies
// only to the two colours, while eight texture sets and the fog factor are always declared.
std::string Varyings(bool out, bool flat) {
    std::string q = out ? "out" : "in";
    std::string f = flat ? "flat " : "";
    std::string s = f + q + " vec4 tv_D0;\n" + f + q + " vec4 tv_D1;\n";
    for (int i = 0; i < 8; ++i)
        s += q + " vec4 tv_T" + std::to_string(i) + ";\n";
    s += q + " float tv_Fog;\n";
    return s;
}
} // namespace

// Builds the fixed-function vertex shader for the current declaration, lights and render states;
// each choice it reads also enters FixedVertexKey.
std::string GenerateFixedVertexProgram(const Device& d) {
    InputSet in = Inputs(d.ActiveDeclaration());
    bool flat = d.rs[D3DRS_SHADEMODE] == D3DSHADE_FLAT;
    bool fog = d.rs[D3DRS_FOGENABLE] != 0;
    std::ostringstream o;
    o << "#version 330 core\n";
    // GL fills components a buffer does not supply from (0, 0, 0, 1), so a FLOAT3 position arrives
    // with w = 1.
    o << "layout(location = 0) in vec4 aPos;\n";
    if (in.normal) o << "layout(location = 1) in vec4 aNormal;\n";
    if (in.color0) o << "layout(location = 2) in vec4 aColor0;\n";
    if (in.color1) o << "layout(location = 3) in vec4 aColor1;\n";
    for (int t = 0; t < 8; ++t)
        if (in.tex & (1u << t))
            o << "layout(location = " << 4 + t << ") in vec4 aTex" << t << ";\n";
    o << Varyings(true, flat);
    o << "uniform vec4 tv_PosFixup;\nuniform vec4 uViewport;\n";
    o << "uniform mat4 uWorldView;\nuniform mat4 uProj;\nuniform mat3 uNormalMat;\n"
         "uniform vec4 uMatDiffuse, uMatAmbient, uMatSpecular, uMatEmissive;\nuniform float "
         "uMatPower;\n"
         "uniform vec4 uGlobalAmbient;\nuniform vec4 uFogParams;\n"
         "uniform vec4 uLightDiffuse[8], uLightSpecular[8], uLightAmbient[8], uLightPos[8], "
         "uLightDir[8],"
         " uLightAtten[8], uLightSpot[8];\n";
    o << "void main() {\n";
    // Sets the declaration lacks get (0, 0, 0, 1), so stages reading them sample a single texel.
    for (int t = 0; t < 8; ++t)
        o << "    tv_T" << t << " = "
          << ((in.tex & (1u << t)) ? "aTex" + std::to_string(t) : "vec4(0.0, 0.0, 0.0, 1.0)")
          << ";\n";
    // x, y are pixels and rhw sits in aPos.w. For viewport (0, 0, 640, 480), x = 0 gives ndc.x =
    // 0.5·2/640 − 1 ≈ −0.9984, the centre of GL's first column; y is not negated because row 0
    // stays GL row 0. Multiplying by w = 1/rhw keeps interpolation perspective-correct.
    if (in.positionT) {
        // Pre-transformed: x, y in render-target pixels, z in [0, 1], rhw.
        o << "    float w = aPos.w > 0.0 ? 1.0 / aPos.w : 1.0;\n"
             "    vec2 ndc = vec2((aPos.x + 0.5 - uViewport.x) * 2.0 / uViewport.z - 1.0,\n"
             "                    (aPos.y + 0.5 - uViewport.y) * 2.0 / uViewport.w - 1.0);\n"
             "    gl_Position = vec4(ndc * w, (aPos.z * 2.0 - 1.0) * w, w);\n";
        o << "    tv_D0 = " << (in.color0 ? "aColor0" : "vec4(1.0)") << ";\n";
        o << "    tv_D1 = " << (in.color1 ? "aColor1" : "vec4(0.0)") << ";\n";
        // For pre-transformed vertices the fog factor is the specular colour's alpha; without that
        // colour fog is off (1.0).
        o << "    tv_Fog = " << (fog && in.color1 ? "aColor1.a" : "1.0") << ";\n}\n";
        return o.str();
    }
    o << "    vec4 pv = uWorldView * aPos;\n    vec4 p = uProj * pv;\n" << kPosFixup;
    // Lighting and fog work in view space, where DeriveFixed also puts light positions and
    // directions.
    o << "    vec3 P = pv.xyz / (pv.w != 0.0 ? pv.w : 1.0);\n";
    bool lighting = d.rs[D3DRS_LIGHTING] != 0;
    if (!lighting) {
        o << "    tv_D0 = " << (in.color0 ? "aColor0" : "vec4(1.0)") << ";\n";
        o << "    tv_D1 = " << (in.color1 ? "aColor1" : "vec4(0.0)") << ";\n";
    } else {
        bool colorVertex = d.rs[D3DRS_COLORVERTEX] != 0;
        // With COLORVERTEX on, a material source of colour 1 or 2 uses the vertex colour only when
        // the declaration supplies it; otherwise the material uniform stands in.
        auto source = [&](DWORD src, const char* material) -> std::string {
            if (colorVertex && src == D3DMCS_COLOR1 && in.color0) return "aColor0";
            if (colorVertex && src == D3DMCS_COLOR2 && in.color1) return "aColor1";
            return material;
        };
        bool specular = d.rs[D3DRS_SPECULARENABLE] != 0;
        o << "    vec4 md = " << source(d.rs[D3DRS_DIFFUSEMATERIALSOURCE], "uMatDiffuse") << ";\n";
        o << "    vec4 ma = " << source(d.rs[D3DRS_AMBIENTMATERIALSOURCE], "uMatAmbient") << ";\n";
        o << "    vec4 ms = " << source(d.rs[D3DRS_SPECULARMATERIALSOURCE], "uMatSpecular")
          << ";\n";
        o << "    vec4 me = " << source(d.rs[D3DRS_EMISSIVEMATERIALSOURCE], "uMatEmissive")
          << ";\n";
        if (in.normal) {
            o << "    vec3 N = uNormalMat * aNormal.xyz;\n";
            if (d.rs[D3DRS_NORMALIZENORMALS]) o << "    if (dot(N, N) > 0.0) N = normalize(N);\n";
        } else {
            // Without normals N is zero, so nl is zero and only emissive and ambient light reach
            // tv_D0.
            o << "    vec3 N = vec3(0.0);\n";
        }
        o << "    vec3 amb = uGlobalAmbient.rgb, diff = vec3(0.0), highlight = vec3(0.0);\n";
        o << "    vec3 V = " << (d.rs[D3DRS_LOCALVIEWER] ? "-normalize(P)" : "vec3(0.0, 0.0, -1.0)")
          << ";\n";
        // i is the uniform slot, counted in activeLights order as DeriveFixed fills the arrays.
        int i = 0;
        for (DWORD index : d.activeLights) {
            DWORD type = d.lights.at(index).light.Type;
            o << "    {\n";
            if (type == D3DLIGHT_DIRECTIONAL) {
                o << "        vec3 L = -uLightDir[" << i << "].xyz;\n        float att = 1.0;\n";
            } else {
                // Attenuation is 1/(A.x + A.y·d + A.z·d²) within range A.w, else 0: with (1, 0.1,
                // 0) and range 50, d = 10 gives 0.5 and d = 60 gives 0.
                o << "        vec3 toL = uLightPos[" << i << "].xyz - P;\n"
                  << "        float dist = length(toL);\n"
                  << "        vec3 L = dist > 0.0 ? toL / dist : vec3(0.0, 0.0, 1.0);\n"
                  << "        vec4 A = uLightAtten[" << i << "];\n"
                  << "        float att = dist <= A.w ? 1.0 / (A.x + A.y * dist + A.z * dist * "
                     "dist) : 0.0;\n";
                if (type == D3DLIGHT_SPOT) {
                    // S.x and S.y are cosines of the inner and outer half angles, S.z the falloff;
                    // rho at or below the outer cone gives 0, between the cones the scale ((rho −
                    // S.y)/(S.x − S.y))^falloff, halfway with falloff 1 giving 0.5. Zero falloff
                    // skips the power.
                    o << "        vec4 S = uLightSpot[" << i << "];\n"
                      << "        float rho = dot(-L, uLightDir[" << i << "].xyz);\n"
                      << "        if (rho <= S.y) att = 0.0;\n"
                      << "        else if (rho <= S.x) att *= S.z == 0.0 ? 1.0 : pow((rho - S.y) / "
                         "(S.x - S.y), S.z);\n";
                }
            }
            o << "        float nl = max(dot(N, L), 0.0);\n"
              << "        amb += att * uLightAmbient[" << i << "].rgb;\n"
              << "        diff += att * nl * uLightDiffuse[" << i << "].rgb;\n";
            // Specular uses the half vector between V and L and is skipped for surfaces facing
            // away (nl = 0); a material power of 0 counts every lit point fully.
            if (specular)
                o << "        if (nl > 0.0) {\n"
                  << "            vec3 H = normalize(V + L);\n"
                  << "            float nh = max(dot(N, H), 0.0);\n"
                  << "            highlight += att * (uMatPower > 0.0 ? pow(nh, uMatPower) : 1.0) "
                     "* uLightSpecular["
                  << i << "].rgb;\n"
                  << "        }\n";
            o << "    }\n";
            ++i;
        }
        // Lit colours are clamped to [0, 1]; the diffuse alpha comes from the diffuse source and
        // the specular alpha from the specular source.
        o << "    tv_D0 = vec4(clamp(me.rgb + ma.rgb * amb + md.rgb * diff, 0.0, 1.0), clamp(md.a, "
             "0.0, 1.0));\n";
        o << "    tv_D1 = vec4(clamp(ms.rgb * highlight, 0.0, 1.0), clamp(ms.a, 0.0, 1.0));\n";
    }
    DWORD fogMode =
        fog ? (d.rs[D3DRS_FOGTABLEMODE] ? d.rs[D3DRS_FOGTABLEMODE] : d.rs[D3DRS_FOGVERTEXMODE]) : 0;
    if (fogMode != D3DFOG_NONE) {
        // Range fog uses the full distance to the eye, otherwise only the depth |z|.
        o << "    float fd = " << (d.rs[D3DRS_RANGEFOGENABLE] ? "length(P)" : "abs(P.z)") << ";\n";
        // uFogParams holds start, end, density: linear fog with start 10 and end 50 at d = 30
        // gives (50 − 30)/40 = 0.5; equal start and end give 1, no fog.
        if (fogMode == D3DFOG_LINEAR)
            o << "    float fr = uFogParams.y - uFogParams.x;\n"
                 "    tv_Fog = clamp(fr != 0.0 ? (uFogParams.y - fd) / fr : 1.0, 0.0, 1.0);\n";
        else if (fogMode == D3DFOG_EXP)
            o << "    tv_Fog = clamp(exp(-fd * uFogParams.z), 0.0, 1.0);\n";
        else
            o << "    tv_Fog = clamp(exp(-(fd * uFogParams.z) * (fd * uFogParams.z)), 0.0, 1.0);\n";
    } else {
        // tv_Fog is the weight of the lit colour, so 1 means no fog.
        o << "    tv_Fog = 1.0;\n";
    }
    o << "}\n";
    return o.str();
}

// Builds the texture-stage fragment shader; each input it reads also enters PixelKey.
std::string GenerateFragmentProgram(const Device& d) {
    bool flat = d.rs[D3DRS_SHADEMODE] == D3DSHADE_FLAT;
    std::ostringstream o;
    o << "#version 330 core\n" << Varyings(false, flat);
    o << "uniform vec4 uTFactor;\nuniform float uAlphaRef;\nuniform vec3 uFogColor;\n";
    // Stages run up to the first disabled colour operation, at most eight, as PixelKey counts
    // them.
    int stages = 0;
    while (stages < 8 && d.tss[stages][D3DTSS_COLOROP] != D3DTOP_DISABLE)
        ++stages;
    // Samplers are declared only for stages with a texture; BuildProgram points each tv_S<s> at
    // unit s, where ApplySamplers binds sampler object s.
    for (int s = 0; s < stages; ++s)
        if (const TextureBase* t = d.textures[s])
            o << "uniform " << (t->type == D3DRTYPE_CUBETEXTURE ? "samplerCube" : "sampler2D")
              << " tv_S" << s << ";\n";
    o << "layout(location = 0) out vec4 oColor;\n";
    o << "void main() {\n    vec4 cur = tv_D0, temp = vec4(0.0), r;\n";
    // Turns a D3DTA value into a GLSL expression: the low bits pick the source, any source not
    // listed reads temp, then complement and alpha replicate wrap it; replicate is dropped for
    // alpha arguments, whose .a is taken anyway.
    auto arg = [&](int s, DWORD a, bool alpha) -> std::string {
        std::string v;
        switch (a & D3DTA_SELECTMASK) {
        case D3DTA_DIFFUSE:
            v = "tv_D0";
            break;
        case D3DTA_CURRENT:
            v = "cur";
            break;
        case D3DTA_TEXTURE:
            v = "tex" + std::to_string(s);
            break;
        case D3DTA_TFACTOR:
            v = "uTFactor";
            break;
        case D3DTA_SPECULAR:
            v = "tv_D1";
            break;
        default:
            v = "temp";
            break;
        }
        if (a & D3DTA_COMPLEMENT) v = "(vec4(1.0) - " + v + ")";
        if ((a & D3DTA_ALPHAREPLICATE) && !alpha) v = v + ".aaaa";
        return v;
    };
    // Turns a texture operation into an expression over the three argument strings; an operation
    // not listed keeps the current colour.
    auto op = [&](int s, DWORD top, const std::string& a1, const std::string& a2,
                  const std::string& a0) -> std::string {
        switch (top) {
        case D3DTOP_SELECTARG1:
            return a1;
        case D3DTOP_SELECTARG2:
            return a2;
        case D3DTOP_MODULATE:
            return a1 + " * " + a2;
        case D3DTOP_MODULATE2X:
            return "2.0 * " + a1 + " * " + a2;
        case D3DTOP_MODULATE4X:
            return "4.0 * " + a1 + " * " + a2;
        case D3DTOP_ADD:
            return a1 + " + " + a2;
        case D3DTOP_ADDSIGNED:
            return a1 + " + " + a2 + " - vec4(0.5)";
        case D3DTOP_ADDSIGNED2X:
            return "2.0 * (" + a1 + " + " + a2 + " - vec4(0.5))";
        case D3DTOP_SUBTRACT:
            return a1 + " - " + a2;
        case D3DTOP_ADDSMOOTH:
            return a1 + " + " + a2 + " - " + a1 + " * " + a2;
        case D3DTOP_BLENDDIFFUSEALPHA:
            return "mix(" + a2 + ", " + a1 + ", tv_D0.a)";
        case D3DTOP_BLENDTEXTUREALPHA:
            return "mix(" + a2 + ", " + a1 + ", tex" + std::to_string(s) + ".a)";
        case D3DTOP_BLENDFACTORALPHA:
            return "mix(" + a2 + ", " + a1 + ", uTFactor.a)";
        case D3DTOP_BLENDTEXTUREALPHAPM:
            return a1 + " + " + a2 + " * (1.0 - tex" + std::to_string(s) + ".a)";
        case D3DTOP_BLENDCURRENTALPHA:
            return "mix(" + a2 + ", " + a1 + ", cur.a)";
        case D3DTOP_MODULATEALPHA_ADDCOLOR:
            return a1 + " + " + a1 + ".a * " + a2;
        case D3DTOP_MODULATECOLOR_ADDALPHA:
            return a1 + " * " + a2 + " + " + a1 + ".aaaa";
        case D3DTOP_MODULATEINVALPHA_ADDCOLOR:
            return "(1.0 - " + a1 + ".a) * " + a2 + " + " + a1;
        case D3DTOP_MODULATEINVCOLOR_ADDALPHA:
            return "(vec4(1.0) - " + a1 + ") * " + a2 + " + " + a1 + ".aaaa";
        case D3DTOP_DOTPRODUCT3:
            return "vec4(4.0 * dot(" + a1 + ".rgb - vec3(0.5), " + a2 + ".rgb - vec3(0.5)))";
        case D3DTOP_MULTIPLYADD:
            return a0 + " + " + a1 + " * " + a2;
        case D3DTOP_LERP:
            return "mix(" + a2 + ", " + a1 + ", " + a0 + ")";
        default:
            return "cur";
        }
    };
    for (int s = 0; s < stages; ++s) {
        const DWORD* t = d.tss[s];
        // Only the low three bits of the coordinate index choose among the eight varyings; cube
        // textures sample with three coordinates, the others with two.
        std::string tc = "tv_T" + std::to_string(t[D3DTSS_TEXCOORDINDEX] & 7);
        if (const TextureBase* tex = d.textures[s])
            o << "    vec4 tex" << s << " = texture(tv_S" << s << ", " << tc
              << (tex->type == D3DRTYPE_CUBETEXTURE ? ".xyz" : ".xy") << ");\n";
        else // a stage without a texture reads opaque white, so MODULATE passes colour
            o << "    vec4 tex" << s << " = vec4(1.0);\n";
        std::string color =
            op(s, t[D3DTSS_COLOROP], arg(s, t[D3DTSS_COLORARG1], false),
               arg(s, t[D3DTSS_COLORARG2], false), arg(s, t[D3DTSS_COLORARG0], false));
        o << "    r.rgb = clamp((" << color << ").rgb, 0.0, 1.0);\n";
        // DOTPRODUCT3 replicates its result into every channel, so alpha takes it too and the
        // stage's alpha operation is ignored.
        if (t[D3DTSS_COLOROP] == D3DTOP_DOTPRODUCT3) {
            o << "    r.a = r.r;\n";
        } else if (t[D3DTSS_ALPHAOP] == D3DTOP_DISABLE) {
            // A disabled alpha operation carries the running alpha through unchanged.
            o << "    r.a = cur.a;\n";
        } else {
            std::string alpha =
                op(s, t[D3DTSS_ALPHAOP], arg(s, t[D3DTSS_ALPHAARG1], true),
                   arg(s, t[D3DTSS_ALPHAARG2], true), arg(s, t[D3DTSS_ALPHAARG0], true));
            o << "    r.a = clamp((" << alpha << ").a, 0.0, 1.0);\n";
        }
        // RESULTARG of TEMP writes the stage result to temp and leaves cur for the next stage; any
        // other value writes cur.
        o << "    " << (t[D3DTSS_RESULTARG] == D3DTA_TEMP ? "temp" : "cur") << " = r;\n";
    }
    // Specular is added after all stages, then fog blends toward uFogColor by (1 − tv_Fog).
    if (d.rs[D3DRS_SPECULARENABLE]) o << "    cur.rgb = clamp(cur.rgb + tv_D1.rgb, 0.0, 1.0);\n";
    if (d.rs[D3DRS_FOGENABLE])
        o << "    cur.rgb = mix(uFogColor, cur.rgb, clamp(tv_Fog, 0.0, 1.0));\n";
    // cmp is indexed by D3DCMP value, like GlCompare's table; cur.a = 0.5 becomes floor(127.5 +
    // 0.5) = 128, which passes GREATER against a reference of 127.
    if (d.rs[D3DRS_ALPHATESTENABLE]) {
        static const char* cmp[] = {"",
                                    "false",
                                    "a < uAlphaRef",
                                    "a == uAlphaRef",
                                    "a <= uAlphaRef",
                                    "a > uAlphaRef",
                                    "a != uAlphaRef",
                                    "a >= uAlphaRef",
                                    "true"};
        // The test compares the 8-bit alpha with ALPHAREF (0-255).
        o << "    float a = floor(clamp(cur.a, 0.0, 1.0) * 255.0 + 0.5);\n"
          << "    if (!(" << cmp[d.rs[D3DRS_ALPHAFUNC]] << ")) discard;\n";
    }
    o << "    oColor = cur;\n}\n";
    return o.str();
}

// ---- Programs -----------------------------------------------------------------------
GLuint Device::CompileShader(GLenum type, const std::string& source) {
    // Returns the shader name, or 0 after logging the info log and source when compilation fails;
    // callers treat 0 as failure.
    GLuint s = glCreateShader(type);
    const char* text = source.c_str();
    glShaderSource(s, 1, &text, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[2048] = {};
        glGetShaderInfoLog(s, sizeof(log), nullptr, log);
        DebugNote("GLSL compile failed: %s\n%s", log, text);
        glDeleteShader(s);
        return 0;
    }
    return s;
}

// Compiles or reuses the vertex and fragment shaders for the current state, links them and caches
// the Program under key even when linking fails, so a failed key is not rebuilt on every draw; the
// context must already be current.
Program* Device::BuildProgram(const std::string& key) {
    GLuint vs = 0;
    bool flat = rs[D3DRS_SHADEMODE] == D3DSHADE_FLAT;
    if (shader) {
        // Each shader object keeps a Gouraud and a flat compiled variant; the Gouraud one is
        // compiled in CreateVertexShader, the flat one here on first use.
        GLuint& slot = flat ? shader->glShaderFlat : shader->glShader;
        if (!slot) {
            // Flat shading needs matching qualifiers on both sides.
            std::string src = shader->translation.glsl;
            // Inserting "flat " before the two colour outputs matches the "flat in" declarations
            // Varyings writes for the fragment side, which the link requires.
            for (const char* v : {"out vec4 tv_D0", "out vec4 tv_D1"}) {
                size_t at = src.find(v);
                if (at != std::string::npos) src.insert(at, "flat ");
            }
            slot = CompileShader(GL_VERTEX_SHADER, src);
        }
        vs = slot;
    } else {
        std::string vkey = FixedVertexKey(*this);
        // A failed compile is cached as 0 too, so that vertex key keeps yielding programs without
        // a GL program.
        auto it = vertexShaders_.find(vkey);
        if (it == vertexShaders_.end())
            it = vertexShaders_
                     .emplace(vkey,
                              CompileShader(GL_VERTEX_SHADER, GenerateFixedVertexProgram(*this)))
                     .first;
        vs = it->second;
    }
    std::string pkey = PixelKey(*this);
    auto fit = fragmentShaders_.find(pkey);
    if (fit == fragmentShaders_.end())
        fit = fragmentShaders_
                  .emplace(pkey, CompileShader(GL_FRAGMENT_SHADER, GenerateFragmentProgram(*this)))
                  .first;
    GLuint fs = fit->second;
    auto p = std::make_unique<Program>();
    p->shaderPath = shader != nullptr;
    if (vs && fs) {
        p->program = glCreateProgram();
        glAttachShader(p->program, vs);
        glAttachShader(p->program, fs);
        glLinkProgram(p->program);
        GLint ok = 0;
        glGetProgramiv(p->program, GL_LINK_STATUS, &ok);
        if (!ok) {
            char log[2048] = {};
            glGetProgramInfoLog(p->program, sizeof(log), nullptr, log);
            DebugNote("GLSL link failed: %s", log);
            glDeleteProgram(p->program);
            p->program = 0;
        }
    }
    // Counted for every build, linked or not.
    ++current.programBuilds;
    if (p->program) {
        GLuint g = p->program;
        // glUniform1i sets uniforms of the program in use, so it is bound first.
        glUseProgram(g);
        for (int s = 0; s < 8; ++s) {
            std::string name = "tv_S" + std::to_string(s);
            GLint loc = glGetUniformLocation(g, name.c_str());
            // Sampler tv_S<s> reads texture unit s; samplers the shader does not declare or use
            // return -1 and are skipped.
            if (loc >= 0) glUniform1i(loc, s);
        }
        // Uniforms a program lacks, such as the lighting ones in a shader-path program, come back
        // as -1, which UploadUniforms checks before each upload.
        p->posFixup = glGetUniformLocation(g, "tv_PosFixup");
        p->viewportRect = glGetUniformLocation(g, "uViewport");
        p->worldView = glGetUniformLocation(g, "uWorldView");
        p->proj = glGetUniformLocation(g, "uProj");
        p->normalMat = glGetUniformLocation(g, "uNormalMat");
        p->matDiffuse = glGetUniformLocation(g, "uMatDiffuse");
        p->matAmbient = glGetUniformLocation(g, "uMatAmbient");
        p->matSpecular = glGetUniformLocation(g, "uMatSpecular");
        p->matEmissive = glGetUniformLocation(g, "uMatEmissive");
        p->matPower = glGetUniformLocation(g, "uMatPower");
        p->globalAmbient = glGetUniformLocation(g, "uGlobalAmbient");
        p->lightDiffuse = glGetUniformLocation(g, "uLightDiffuse");
        p->lightSpecular = glGetUniformLocation(g, "uLightSpecular");
        p->lightAmbient = glGetUniformLocation(g, "uLightAmbient");
        p->lightPos = glGetUniformLocation(g, "uLightPos");
        p->lightDir = glGetUniformLocation(g, "uLightDir");
        p->lightAtten = glGetUniformLocation(g, "uLightAtten");
        p->lightSpot = glGetUniformLocation(g, "uLightSpot");
        p->fogParams = glGetUniformLocation(g, "uFogParams");
        p->fogColor = glGetUniformLocation(g, "uFogColor");
        p->tfactor = glGetUniformLocation(g, "uTFactor");
        p->alphaRef = glGetUniformLocation(g, "uAlphaRef");
        p->constants = glGetUniformLocation(g, "tv_C");
        // The constant array is looked up by its bare name and, failing that, by its first
        // element.
        if (p->constants < 0) p->constants = glGetUniformLocation(g, "tv_C[0]");
    }
    Program* raw = p.get();
    programs_[key] = std::move(p);
    return raw;
}

Program* Device::CurrentProgram() {
    // Reused while no setting that enters the key has changed; the key joins the vertex and pixel
    // keys with '/'.
    if (!programDirty_ && program_) return program_;
    std::string key = FixedVertexKey(*this) + "/" + PixelKey(*this);
    auto it = programs_.find(key);
    program_ = it != programs_.end() ? it->second.get() : BuildProgram(key);
    programDirty_ = false;
    // BuildProgram binds the program it links, but one found in the cache must be bound here.
    if (program_->program) glUseProgram(program_->program);
    return program_;
}

// Deletes every cached program built from a vertex shader, matched on 'S' plus the id followed by
// 'f' or 'g': for id 1, "S1g…" matches while "S12g…" does not, its next character being '2'.
void Device::ReleaseProgramsOf(UINT shaderId) {
    std::string prefix(1, 'S');
    prefix += std::to_string(shaderId);
    for (auto it = programs_.begin(); it != programs_.end();) {
        const std::string& k = it->first;
        if (k.compare(0, prefix.size(), prefix) == 0 && k.size() > prefix.size() &&
            (k[prefix.size()] == 'f' || k[prefix.size()] == 'g')) {
            // The current program pointer must not outlive the erased entry, so it is cleared and
            // programDirty_ forces a new lookup.
            if (program_ == it->second.get()) program_ = nullptr;
            MakeCurrent();
            glDeleteProgram(it->second->program);
            it = programs_.erase(it);
        } else {
            ++it;
        }
    }
    programDirty_ = true;
}

// Derives world·view, the normal matrix and the per-light uniform arrays; the generation check
// makes it run once per fixed-function change however many programs upload.
void Device::DeriveFixed() {
    if (derivedGen_ == ffGen_) return;
    derivedGen_ = ffGen_;
    Multiply(world, view, worldView_);
    // Normals go through the inverse transpose of the upper 3x3.
    const float* m = worldView_;
    float a = m[0], b = m[1], c = m[2], d = m[4], e = m[5], f = m[6], g = m[8], h = m[9], i = m[10];
    // A, B, C are the cofactors of the first row and det expands along it; a near-singular matrix
    // (|det| ≤ 1e-30) gives inv = 0 and so a zero normal matrix.
    float A = e * i - f * h, B = -(d * i - f * g), C = d * h - e * g;
    float det = a * A + b * B + c * C;
    float inv = std::fabs(det) > 1e-30f ? 1.0f / det : 0.0f;
    // inverse(M)^T, row-major; uploaded as-is it multiplies row vectors.
    float it[9] = {A * inv,
                   B * inv,
                   C * inv,
                   -(b * i - c * h) * inv,
                   (a * i - c * g) * inv,
                   -(a * h - b * g) * inv,
                   (b * f - c * e) * inv,
                   -(a * f - c * d) * inv,
                   (a * e - b * d) * inv};
    std::memcpy(normalMat_, it, sizeof(it));
    int slot = 0;
    // slot follows activeLights order, the order the generator uses for its uniform indices.
    for (DWORD index : activeLights) {
        const D3DLIGHT9& l = lights.at(index).light;
        auto copy = [](const D3DCOLORVALUE& c, float* out) {
            out[0] = c.r;
            out[1] = c.g;
            out[2] = c.b;
            out[3] = c.a;
        };
        copy(l.Diffuse, lightDiffuse_[slot]);
        copy(l.Specular, lightSpecular_[slot]);
        copy(l.Ambient, lightAmbient_[slot]);
        const float* v = &view.m[0][0];
        float px = l.Position.x, py = l.Position.y, pz = l.Position.z;
        // Position as a row vector times view, translation row (elements 12 to 14) included: a
        // light at the camera's position lands on the view-space origin.
        for (int k = 0; k < 3; ++k)
            lightPos_[slot][k] = px * v[k] + py * v[4 + k] + pz * v[8 + k] + v[12 + k];
        lightPos_[slot][3] = 1;
        float dx = l.Direction.x, dy = l.Direction.y, dz = l.Direction.z;
        float dv[3];
        // Directions take only the upper 3x3 and are normalised; a zero direction stays zero.
        for (int k = 0; k < 3; ++k)
            dv[k] = dx * v[k] + dy * v[4 + k] + dz * v[8 + k];
        float len = std::sqrt(dv[0] * dv[0] + dv[1] * dv[1] + dv[2] * dv[2]);
        for (int k = 0; k < 3; ++k)
            lightDir_[slot][k] = len > 0 ? dv[k] / len : 0;
        lightDir_[slot][3] = 0;
        lightAtten_[slot][0] = l.Attenuation0;
        lightAtten_[slot][1] = l.Attenuation1;
        lightAtten_[slot][2] = l.Attenuation2;
        // Range rides in the fourth component, which the generated shader compares with the
        // distance.
        lightAtten_[slot][3] = l.Range;
        // Theta and Phi are full cone angles, so halves are taken: Theta = π/2 gives cos(π/4) ≈
        // 0.707.
        lightSpot_[slot][0] = std::cos(l.Theta * 0.5f);
        lightSpot_[slot][1] = std::cos(l.Phi * 0.5f);
        lightSpot_[slot][2] = l.Falloff;
        lightSpot_[slot][3] = 0;
        ++slot;
    }
}

// Each program records the generation of each group it last received, because GL uniforms belong
// to the program: switching programs re-uploads only groups changed since that program was last
// used.
void Device::UploadUniforms(Program* p) {
    if (p->vpGen != vpGen_) {
        p->vpGen = vpGen_;
        float w = (float)viewport.Width, h = (float)viewport.Height;
        // For a 640x480 viewport the fixup is (1/640, −1, 1/480, 0): half a pixel in x and y, with
        // y negated.
        if (p->posFixup >= 0) glUniform4f(p->posFixup, 1.0f / w, -1.0f, 1.0f / h, 0.0f);
        if (p->viewportRect >= 0)
            glUniform4f(p->viewportRect, (float)viewport.X, (float)viewport.Y, w, h);
    }
    if (p->psGen != psGen_) {
        p->psGen = psGen_;
        float c[4];
        ColorToVec(rs[D3DRS_TEXTUREFACTOR], c);
        if (p->tfactor >= 0) glUniform4fv(p->tfactor, 1, c);
        // Only the low byte of ALPHAREF is used, matching the 0-255 alpha the fragment shader
        // compares.
        if (p->alphaRef >= 0) glUniform1f(p->alphaRef, (float)(rs[D3DRS_ALPHAREF] & 0xFF));
        ColorToVec(rs[D3DRS_FOGCOLOR], c);
        if (p->fogColor >= 0) glUniform3fv(p->fogColor, 1, c);
    }
    // Shader-path programs get the constants and none of the fixed-function uniforms; all 256
    // registers go up whenever any constant changed.
    if (p->shaderPath) {
        if (p->constGen != constGen_ && p->constants >= 0) {
            p->constGen = constGen_;
            glUniform4fv(p->constants, 256, &constants[0][0]);
        }
        return;
    }
    // DeriveFixed rechecks its own generation, so a second program uploading in the same
    // generation reuses the derived arrays.
    if (p->ffGen != ffGen_) {
        p->ffGen = ffGen_;
        DeriveFixed();
        if (p->worldView >= 0) glUniformMatrix4fv(p->worldView, 1, GL_FALSE, worldView_);
        // Uploaded untransposed: GLSL then holds the transpose, so uProj * pv matches Direct3D's
        // row-vector product.
        if (p->proj >= 0) glUniformMatrix4fv(p->proj, 1, GL_FALSE, &proj.m[0][0]);
        if (p->normalMat >= 0) glUniformMatrix3fv(p->normalMat, 1, GL_FALSE, normalMat_);
        if (p->matDiffuse >= 0) glUniform4fv(p->matDiffuse, 1, &material.Diffuse.r);
        if (p->matAmbient >= 0) glUniform4fv(p->matAmbient, 1, &material.Ambient.r);
        if (p->matSpecular >= 0) glUniform4fv(p->matSpecular, 1, &material.Specular.r);
        if (p->matEmissive >= 0) glUniform4fv(p->matEmissive, 1, &material.Emissive.r);
        if (p->matPower >= 0) glUniform1f(p->matPower, material.Power);
        float amb[4];
        ColorToVec(rs[D3DRS_AMBIENT], amb);
        if (p->globalAmbient >= 0) glUniform4fv(p->globalAmbient, 1, amb);
        // All eight light slots are uploaded; slots past the active lights keep earlier values,
        // and the generated shader reads only the active ones.
        if (p->lightDiffuse >= 0) glUniform4fv(p->lightDiffuse, 8, &lightDiffuse_[0][0]);
        if (p->lightSpecular >= 0) glUniform4fv(p->lightSpecular, 8, &lightSpecular_[0][0]);
        if (p->lightAmbient >= 0) glUniform4fv(p->lightAmbient, 8, &lightAmbient_[0][0]);
        if (p->lightPos >= 0) glUniform4fv(p->lightPos, 8, &lightPos_[0][0]);
        if (p->lightDir >= 0) glUniform4fv(p->lightDir, 8, &lightDir_[0][0]);
        if (p->lightAtten >= 0) glUniform4fv(p->lightAtten, 8, &lightAtten_[0][0]);
        if (p->lightSpot >= 0) glUniform4fv(p->lightSpot, 8, &lightSpot_[0][0]);
        // Fog start, end and density are floats kept as bits in their render states.
        float fog[4] = {AsFloat(rs[D3DRS_FOGSTART]), AsFloat(rs[D3DRS_FOGEND]),
                        AsFloat(rs[D3DRS_FOGDENSITY]), 0};
        if (p->fogParams >= 0) glUniform4fv(p->fogParams, 1, fog);
    }
}

// ---- GL state -------------------------------------------------------------------------
void Device::ApplyFramebuffer() {
    // Binding fbo_ again on every draw keeps drawing on it whatever framebuffer was bound since.
    if (!fboDirty_) {
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo_);
        return;
    }
    fboDirty_ = false;
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    renderTarget_->Attach(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0);
    // Depth is detached first so an earlier depth-stencil attachment does not linger when the new
    // surface attaches only depth, or when there is none.
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, 0);
    if (depthStencil_)
        depthStencil_->Attach(GL_FRAMEBUFFER,
                              depthStencil_->info().stencil ||
                                      depthStencil_->info().internal == GL_DEPTH24_STENCIL8
                                  ? GL_DEPTH_STENCIL_ATTACHMENT
                                  : GL_DEPTH_ATTACHMENT);
}

void Device::ApplyFixedState() {
    if (!fixedDirty_) return;
    fixedDirty_ = false;
    // Row 0 of the target is GL row 0, so the viewport's top-left origin goes in unflipped.
    glViewport(viewport.X, viewport.Y, viewport.Width, viewport.Height);
    glDepthRange(viewport.MinZ, viewport.MaxZ);
    glDisable(GL_SCISSOR_TEST);
    // Depth testing needs both ZENABLE and a bound depth buffer; without the buffer it stays off.
    if (rs[D3DRS_ZENABLE] && depthStencil_) {
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(GlCompare(rs[D3DRS_ZFUNC]));
        glDepthMask(rs[D3DRS_ZWRITEENABLE] ? GL_TRUE : GL_FALSE);
    } else {
        glDisable(GL_DEPTH_TEST);
    }
    // Clip-space y is negated, so Direct3D's clockwise triangles reach GL counter-clockwise:
    // CULL_CW makes GL's clockwise faces front and culls the back ones, which are Direct3D's
    // clockwise ones.
    switch (rs[D3DRS_CULLMODE]) {
    case D3DCULL_CW:
        glEnable(GL_CULL_FACE);
        glFrontFace(GL_CW);
        glCullFace(GL_BACK);
        break;
    case D3DCULL_CCW:
        glEnable(GL_CULL_FACE);
        glFrontFace(GL_CCW);
        glCullFace(GL_BACK);
        break;
    default:
        glDisable(GL_CULL_FACE);
        break;
    }
    if (rs[D3DRS_ALPHABLENDENABLE]) {
        glEnable(GL_BLEND);
        GLenum s, d, sa, da;
        ResolveBlend(rs[D3DRS_SRCBLEND], rs[D3DRS_DESTBLEND], &s, &d);
        // Without separate alpha blending the alpha channel uses the colour factors and equation.
        if (rs[D3DRS_SEPARATEALPHABLENDENABLE]) {
            ResolveBlend(rs[D3DRS_SRCBLENDALPHA], rs[D3DRS_DESTBLENDALPHA], &sa, &da);
            glBlendEquationSeparate(GlBlendOp(rs[D3DRS_BLENDOP]),
                                    GlBlendOp(rs[D3DRS_BLENDOPALPHA]));
        } else {
            sa = s;
            da = d;
            glBlendEquation(GlBlendOp(rs[D3DRS_BLENDOP]));
        }
        glBlendFuncSeparate(s, d, sa, da);
        float c[4];
        ColorToVec(rs[D3DRS_BLENDFACTOR], c);
        glBlendColor(c[0], c[1], c[2], c[3]);
    } else {
        glDisable(GL_BLEND);
    }
    DWORD mask = rs[D3DRS_COLORWRITEENABLE];
    // Targets without alpha keep reading alpha as one.
    bool alpha = renderTarget_ && renderTarget_->info().alpha;
    // COLORWRITEENABLE bits are red 1, green 2, blue 4, alpha 8: 0x7 writes colour but not alpha.
    glColorMask(mask & 1, (mask >> 1) & 1, (mask >> 2) & 1, alpha && ((mask >> 3) & 1));
    glPolygonMode(GL_FRONT_AND_BACK, rs[D3DRS_FILLMODE] == D3DFILL_POINT       ? GL_POINT
                                     : rs[D3DRS_FILLMODE] == D3DFILL_WIREFRAME ? GL_LINE
                                                                               : GL_FILL);
    // Stencil testing also needs a depth buffer format with stencil; the reference is cut to 8
    // bits.
    if (rs[D3DRS_STENCILENABLE] && depthStencil_ && depthStencil_->info().stencil) {
        glEnable(GL_STENCIL_TEST);
        glStencilFunc(GlCompare(rs[D3DRS_STENCILFUNC]), (GLint)(rs[D3DRS_STENCILREF] & 0xFF),
                      rs[D3DRS_STENCILMASK]);
        glStencilOp(GlStencilOp(rs[D3DRS_STENCILFAIL]), GlStencilOp(rs[D3DRS_STENCILZFAIL]),
                    GlStencilOp(rs[D3DRS_STENCILPASS]));
        glStencilMask(rs[D3DRS_STENCILWRITEMASK]);
    } else {
        glDisable(GL_STENCIL_TEST);
    }
    float bias = AsFloat(rs[D3DRS_DEPTHBIAS]), slope = AsFloat(rs[D3DRS_SLOPESCALEDEPTHBIAS]);
    // A bias of 0.0001 on a 24-bit buffer becomes 0.0001 × 16777215 ≈ 1678 units; only filled
    // polygons are offset.
    if (bias != 0.0f || slope != 0.0f) {
        // Direct3D's bias is in depth units; GL's in steps of the buffer.
        float steps = depthStencil_ && depthStencil_->info().internal == GL_DEPTH_COMPONENT16
                          ? 65535.0f
                          : 16777215.0f;
        glEnable(GL_POLYGON_OFFSET_FILL);
        glPolygonOffset(slope, bias * steps);
    } else {
        glDisable(GL_POLYGON_OFFSET_FILL);
    }
}

// Respecifies all eight sampler objects whenever any sampler state changed, and binds object s to
// unit s.
void Device::ApplySamplers() {
    if (!samplersDirty_) return;
    samplersDirty_ = false;
    for (int s = 0; s < 8; ++s) {
        GLuint g = samplers_[s];
        const DWORD* st = samp[s];
        glSamplerParameteri(g, GL_TEXTURE_WRAP_S, GlAddress(st[D3DSAMP_ADDRESSU]));
        glSamplerParameteri(g, GL_TEXTURE_WRAP_T, GlAddress(st[D3DSAMP_ADDRESSV]));
        glSamplerParameteri(g, GL_TEXTURE_WRAP_R, GlAddress(st[D3DSAMP_ADDRESSW]));
        glSamplerParameteri(g, GL_TEXTURE_MAG_FILTER,
                            st[D3DSAMP_MAGFILTER] == D3DTEXF_LINEAR ? GL_LINEAR : GL_NEAREST);
        // With mip filter NONE or any unlisted value the minifying filter ignores mipmaps, so
        // textures with one level still sample.
        bool minLinear = st[D3DSAMP_MINFILTER] == D3DTEXF_LINEAR;
        GLenum minf = minLinear ? GL_LINEAR : GL_NEAREST;
        if (st[D3DSAMP_MIPFILTER] == D3DTEXF_POINT)
            minf = minLinear ? GL_LINEAR_MIPMAP_NEAREST : GL_NEAREST_MIPMAP_NEAREST;
        else if (st[D3DSAMP_MIPFILTER] == D3DTEXF_LINEAR)
            minf = minLinear ? GL_LINEAR_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_LINEAR;
        glSamplerParameteri(g, GL_TEXTURE_MIN_FILTER, minf);
        float border[4];
        ColorToVec(st[D3DSAMP_BORDERCOLOR], border);
        glSamplerParameterfv(g, GL_TEXTURE_BORDER_COLOR, border);
        glSamplerParameterf(g, GL_TEXTURE_LOD_BIAS, AsFloat(st[D3DSAMP_MIPMAPLODBIAS]));
        // MAXMIPLEVEL names the most detailed level used, which GL expresses as the minimum LOD.
        glSamplerParameterf(g, GL_TEXTURE_MIN_LOD, (float)st[D3DSAMP_MAXMIPLEVEL]);
        glBindSampler(s, g);
    }
}

// ---- Vertex input ----------------------------------------------------------------------
void Device::BindAttributes(GLuint upBuffer, UINT upStride) {
    // wanted collects a bit per location fed; after the loop it is compared with enabledAttribs_
    // so only changed arrays are enabled or disabled.
    GLuint wanted = 0;
    const VertexDeclaration* d = decl;
    for (const auto& e : d->elements) {
        int loc = -1;
        if (shader) {
            // With a vertex shader the location is the register of the translated input with the
            // same usage and index; elements it does not read stay at -1.
            for (const auto& in : shader->translation.inputs)
                if (in.usage == e.Usage && in.usageIndex == e.UsageIndex) loc = in.reg;
        } else {
            loc = FixedLocation(e);
        }
        // Locations past the sixteen tracked bits are skipped.
        if (loc < 0 || loc >= 16) continue;
        GLuint buffer;
        UINT stride, offset;
        if (upBuffer) {
            // User-pointer draws supply only stream 0, uploaded into upBuffer.
            if (e.Stream != 0) continue;
            buffer = upBuffer;
            stride = upStride;
            offset = e.Offset;
        } else {
            const Stream& s = streams_[e.Stream];
            if (!s.vb) continue;
            buffer = s.vb->glBuffer;
            stride = s.stride;
            offset = s.offset + e.Offset;
        }
        GlAttrib a{};
        // The result is ignored because every stored declaration passed AttribFormat when it was
        // made.
        AttribFormat(e.Type, &a);
        // glVertexAttribPointer captures the currently bound array buffer, so the right one is
        // bound first; the cached name avoids redundant binds.
        if (boundArrayBuffer_ != buffer) {
            glBindBuffer(GL_ARRAY_BUFFER, buffer);
            boundArrayBuffer_ = buffer;
        }
        // With a buffer bound, the pointer argument is a byte offset into it.
        glVertexAttribPointer(loc, a.size, a.type, a.normalized, stride,
                              reinterpret_cast<const void*>((uintptr_t)offset));
        wanted |= 1u << loc;
    }
    for (GLuint loc = 0; loc < 16; ++loc) {
        GLuint bit = 1u << loc;
        if ((wanted & bit) && !(enabledAttribs_ & bit)) glEnableVertexAttribArray(loc);
        if (!(wanted & bit) && (enabledAttribs_ & bit)) glDisableVertexAttribArray(loc);
    }
    enabledAttribs_ = wanted;
}

// Checks that vertex last stays inside each element's buffer: offset + last·stride + element bytes
// must not exceed its size. With stride 32, a 12-byte element at offset 12 and last = 99 the end
// is 3192, which fits 3200 bytes. 64-bit sums cannot wrap.
HRESULT Device::CheckStreams(UINT first, UINT last, bool up, UINT upStride, UINT upBytes) {
    for (const auto& e : decl->elements) {
        GlAttrib a{};
        AttribFormat(e.Type, &a);
        UINT stride, offset, size;
        if (up) {
            if (e.Stream != 0)
                return Refuse("DrawPrimitiveUP: the declaration reads stream %u", e.Stream);
            stride = upStride;
            offset = e.Offset;
            size = upBytes;
        } else {
            const Stream& s = streams_[e.Stream];
            if (!s.vb) return Refuse("Draw: stream %u has no vertex buffer", e.Stream);
            if (s.stride == 0) return Refuse("Draw: stream %u has stride 0", e.Stream);
            if (s.vb->lockCount)
                return Refuse("Draw: the vertex buffer of stream %u is locked", e.Stream);
            stride = s.stride;
            offset = s.offset + e.Offset;
            size = s.vb->size;
        }
        (void)first;
        uint64_t end = (uint64_t)offset + (uint64_t)last * stride + a.bytes;
        if (end > size)
            return Refuse("Draw: vertex %u of stream %u reads past its %u-byte buffer", last,
                          e.Stream, size);
    }
    return D3D_OK;
}

// Validates the draw, then applies state in order: the context first, since every later step
// issues GL calls, then framebuffer, fixed state and samplers, then the program, whose uniforms
// can only be uploaded once it is chosen and bound.
HRESULT Device::PrepareDraw() {
    if (!inScene_) return Refuse("Draw outside BeginScene/EndScene");
    if (!decl) return Refuse("Draw: no vertex declaration or FVF");
    if (!renderTarget_) return Refuse("Draw: no render target");
    bool hasPosition = false;
    for (const auto& e : decl->elements)
        hasPosition |= (e.Usage == D3DDECLUSAGE_POSITION || e.Usage == D3DDECLUSAGE_POSITIONT) &&
                       e.UsageIndex == 0;
    if (!shader && !hasPosition) return Refuse("Draw: the declaration has no position");
    // Pre-transformed positions are handled only by the fixed-function generator.
    if (shader && Inputs(decl).positionT)
        return Refuse("Draw: a vertex shader cannot take pre-transformed vertices");
    MakeCurrent();
    ApplyFramebuffer();
    ApplyFixedState();
    ApplySamplers();
    Program* p = CurrentProgram();
    if (!p->program) return Refuse("Draw: the program for this state did not build");
    UploadUniforms(p);
    return D3D_OK;
}

HRESULT Device::DrawPrimitive(D3DPRIMITIVETYPE type, UINT start, UINT count) {
    if (type < D3DPT_POINTLIST || type > D3DPT_TRIANGLEFAN)
        return Refuse("DrawPrimitive: type %d", (int)type);
    if (count == 0) return D3D_OK;
    HRESULT hr = PrepareDraw();
    if (FAILED(hr)) return hr;
    UINT n = VerticesFor(type, count);
    // start + n − 1 is the last vertex read: 2 strip triangles from vertex 10 read vertices 10 to
    // 13.
    hr = CheckStreams(start, start + n - 1, false, 0, 0);
    if (FAILED(hr)) return hr;
    // The draw is counted even while the device is lost, but then nothing reaches GL.
    ++current.drawCalls;
    current.primitives += count;
    if (Lost()) return D3D_OK;
    if (attribsDirty_) {
        BindAttributes(0, 0);
        attribsDirty_ = false;
    }
    glDrawArrays(GlMode(type), start, n);
    return D3D_OK;
}

HRESULT Device::DrawIndexedPrimitive(D3DPRIMITIVETYPE type, INT base, UINT minIndex,
                                     UINT numVertices, UINT startIndex, UINT count) {
    if (type < D3DPT_POINTLIST || type > D3DPT_TRIANGLEFAN)
        return Refuse("DrawIndexedPrimitive: type %d", (int)type);
    if (count == 0) return D3D_OK;
    if (!indices_) return Refuse("DrawIndexedPrimitive: no index buffer");
    if (indices_->lockCount) return Refuse("DrawIndexedPrimitive: the index buffer is locked");
    HRESULT hr = PrepareDraw();
    if (FAILED(hr)) return hr;
    UINT n = VerticesFor(type, count);
    UINT isize = indices_->format == D3DFMT_INDEX32 ? 4 : 2;
    // With 16-bit indices, startIndex 6 and 12 vertices need (6 + 12)·2 = 36 bytes.
    if ((uint64_t)(startIndex + (uint64_t)n) * isize > indices_->size)
        return Refuse("DrawIndexedPrimitive: indices %u+%u past the %u-byte buffer", startIndex, n,
                      indices_->size);
    // Every fetched vertex must lie inside the bound buffers.
    uint32_t maxIndex = 0, minSeen = 0xFFFFFFFF;
    // The CPU copy is scanned because the smallest and largest indices actually used decide the
    // vertex range; the minIndex and numVertices hints play no part.
    const BYTE* ip = indices_->cpu.data() + (size_t)startIndex * isize;
    if (isize == 2) {
        const uint16_t* p16 = reinterpret_cast<const uint16_t*>(ip);
        for (UINT i = 0; i < n; ++i) {
            maxIndex = std::max<uint32_t>(maxIndex, p16[i]);
            minSeen = std::min<uint32_t>(minSeen, p16[i]);
        }
    } else {
        const uint32_t* p32 = reinterpret_cast<const uint32_t*>(ip);
        for (UINT i = 0; i < n; ++i) {
            maxIndex = std::max(maxIndex, p32[i]);
            minSeen = std::min(minSeen, p32[i]);
        }
    }
    (void)minIndex;
    (void)numVertices;
    // base is signed: base −5 with smallest index 3 would fetch vertex −2 and is refused.
    if ((int64_t)base + (int64_t)minSeen < 0)
        return Refuse("DrawIndexedPrimitive: base %d gives a negative vertex", base);
    hr = CheckStreams((UINT)(base + (INT)minSeen), (UINT)(base + (int64_t)maxIndex), false, 0, 0);
    if (FAILED(hr)) return hr;
    ++current.drawCalls;
    current.primitives += count;
    if (Lost()) return D3D_OK;
    if (attribsDirty_) {
        BindAttributes(0, 0);
        attribsDirty_ = false;
    }
    if (boundElements_ != indices_->glBuffer) {
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, indices_->glBuffer);
        boundElements_ = indices_->glBuffer;
    }
    glDrawElementsBaseVertex(GlMode(type), n, isize == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT,
                             reinterpret_cast<const void*>((uintptr_t)startIndex * isize), base);
    return D3D_OK;
}

HRESULT Device::DrawPrimitiveUP(D3DPRIMITIVETYPE type, UINT count, const void* data, UINT stride) {
    if (type < D3DPT_POINTLIST || type > D3DPT_TRIANGLEFAN)
        return Refuse("DrawPrimitiveUP: type %d", (int)type);
    if (!data || stride == 0) return Refuse("DrawPrimitiveUP: no data or stride 0");
    if (count == 0) return D3D_OK;
    HRESULT hr = PrepareDraw();
    if (FAILED(hr)) return hr;
    UINT n = VerticesFor(type, count);
    // The uploaded size covers exactly the n vertices drawn from offset 0.
    UINT bytes = n * stride;
    hr = CheckStreams(0, n - 1, true, stride, bytes);
    if (FAILED(hr)) return hr;
    if (UploadUserVertices(count, data, bytes, stride)) glDrawArrays(GlMode(type), 0, n);
    return D3D_OK;
}

// Shared by the user-pointer draws: counts the draw, forgets stream 0 and
// the indices (Direct3D leaves them unset after such a draw) and uploads the
// vertices with their attributes. False while the device is lost: nothing
// is drawn then.
bool Device::UploadUserVertices(UINT count, const void* data, UINT bytes, UINT stride) {
    ++current.drawCalls;
    current.primitives += count;
    streams_[0] = {};
    indices_ = nullptr;
    // Attributes are marked dirty so the next draw rebinds them once the device is back.
    if (Lost()) {
        attribsDirty_ = true;
        return false;
    }
    glBindBuffer(GL_ARRAY_BUFFER, upVbo_);
    boundArrayBuffer_ = upVbo_;
    glBufferData(GL_ARRAY_BUFFER, bytes, data, GL_STREAM_DRAW);
    BindAttributes(upVbo_, stride);
    // Marked dirty so the next stream draw rebinds its attributes away from upVbo_.
    attribsDirty_ = true;
    return true;
}

HRESULT Device::DrawIndexedPrimitiveUP(D3DPRIMITIVETYPE type, UINT minIndex, UINT numVertices,
                                       UINT count, const void* idx, D3DFORMAT format,
                                       const void* data, UINT stride) {
    if (type < D3DPT_POINTLIST || type > D3DPT_TRIANGLEFAN)
        return Refuse("DrawIndexedPrimitiveUP: type %d", (int)type);
    if (!idx || !data || stride == 0 || (format != D3DFMT_INDEX16 && format != D3DFMT_INDEX32))
        return Refuse("DrawIndexedPrimitiveUP: missing data, stride 0 or index format %d",
                      (int)format);
    if (count == 0) return D3D_OK;
    HRESULT hr = PrepareDraw();
    if (FAILED(hr)) return hr;
    UINT n = VerticesFor(type, count);
    UINT isize = format == D3DFMT_INDEX32 ? 4 : 2;
    uint32_t maxIndex = 0;
    for (UINT i = 0; i < n; ++i) {
        uint32_t v = isize == 2 ? reinterpret_cast<const uint16_t*>(idx)[i]
                                : reinterpret_cast<const uint32_t*>(idx)[i];
        maxIndex = std::max(maxIndex, v);
    }
    // Every index must fall below minIndex + numVertices: with minIndex 0 and 4 vertices an index
    // of 4 is refused.
    if (maxIndex >= minIndex + numVertices)
        return Refuse("DrawIndexedPrimitiveUP: index %u outside the %u vertices given", maxIndex,
                      minIndex + numVertices);
    // data addresses vertex 0, so the upload covers vertices 0 to minIndex + numVertices − 1: 4
    // vertices of 20 bytes upload 80.
    UINT bytes = (minIndex + numVertices) * stride;
    hr = CheckStreams(0, maxIndex, true, stride, bytes);
    if (FAILED(hr)) return hr;
    // The index upload comes after this call because it clears indices_; the indices go to upIbo_
    // and are drawn from offset 0.
    if (!UploadUserVertices(count, data, bytes, stride)) return D3D_OK;
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, upIbo_);
    boundElements_ = upIbo_;
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, (GLsizeiptr)n * isize, idx, GL_STREAM_DRAW);
    glDrawElements(GlMode(type), n, isize == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT, nullptr);
    return D3D_OK;
}

// ---- Declarations, FVF, shaders, streams ------------------------------------------------
HRESULT Device::CreateVertexDeclaration(const D3DVERTEXELEMENT9* elements,
                                        IDirect3DVertexDeclaration9** out) {
    if (!out || !elements) return Refuse("CreateVertexDeclaration: null argument");
    *out = nullptr;
    std::vector<D3DVERTEXELEMENT9> list;
    // Copies elements up to the end marker, stream 0xFF, refusing a list with no marker within
    // MAXD3DDECLLENGTH.
    for (UINT i = 0;; ++i) {
        if (i >= MAXD3DDECLLENGTH)
            return Refuse("CreateVertexDeclaration: no end marker within %d elements",
                          MAXD3DDECLLENGTH);
        const D3DVERTEXELEMENT9& e = elements[i];
        if (e.Stream == 0xFF) break;
        GlAttrib a{};
        if (e.Stream >= caps_.MaxStreams || !AttribFormat(e.Type, &a) ||
            e.Method != D3DDECLMETHOD_DEFAULT || e.Usage > D3DDECLUSAGE_SAMPLE || e.Offset % 4 != 0)
            return Refuse("CreateVertexDeclaration: element %u {stream %u, offset %u, type %u, "
                          "method %u, usage %u}",
                          i, e.Stream, e.Offset, e.Type, e.Method, e.Usage);
        // A usage and index may appear only once, so each maps to one attribute location.
        for (const auto& prev : list)
            if (prev.Usage == e.Usage && prev.UsageIndex == e.UsageIndex)
                return Refuse("CreateVertexDeclaration: usage %u index %u declared twice", e.Usage,
                              e.UsageIndex);
        list.push_back(e);
    }
    *out = new VertexDeclaration(this, std::move(list));
    return D3D_OK;
}

HRESULT Device::SetVertexDeclaration(IDirect3DVertexDeclaration9* d) {
    StateChanged();
    auto* vd = static_cast<VertexDeclaration*>(d);
    if (vd == decl) return D3D_OK;
    InputSet before = Inputs(decl), after = Inputs(vd);
    decl = vd;
    fvf = 0;
    attribsDirty_ = true;
    // The program changes only when the InputSet does, the only part of the declaration
    // FixedVertexKey reads; any change rebinds attributes.
    if (before.positionT != after.positionT || before.normal != after.normal ||
        before.color0 != after.color0 || before.color1 != after.color1 || before.tex != after.tex)
        programDirty_ = true;
    return D3D_OK;
}

// Builds once per code, then caches, a stream-0 declaration in FVF order: position, normal, point
// size, diffuse, specular, texture sets. XYZ | DIFFUSE | TEX1 puts position at 0, diffuse at 12
// and a two-float set at 16, 24 bytes per vertex.
VertexDeclaration* Device::DeclarationForFvf(DWORD code) {
    auto it = fvfDecls_.find(code);
    if (it != fvfDecls_.end()) return it->second;
    std::vector<D3DVERTEXELEMENT9> e;
    WORD off = 0;
    DWORD pos = code & D3DFVF_POSITION_MASK;
    if (pos == D3DFVF_XYZ) {
        e.push_back({0, off, D3DDECLTYPE_FLOAT3, 0, D3DDECLUSAGE_POSITION, 0});
        off += 12;
    } else if (pos == D3DFVF_XYZRHW) {
        e.push_back({0, off, D3DDECLTYPE_FLOAT4, 0, D3DDECLUSAGE_POSITIONT, 0});
        off += 16;
    } else if (pos == D3DFVF_XYZW) {
        e.push_back({0, off, D3DDECLTYPE_FLOAT4, 0, D3DDECLUSAGE_POSITION, 0});
        off += 16;
    } else {
        // Blended positions have no declaration here; the caller refuses them.
        return nullptr;
    }
    if (code & D3DFVF_NORMAL) {
        e.push_back({0, off, D3DDECLTYPE_FLOAT3, 0, D3DDECLUSAGE_NORMAL, 0});
        off += 12;
    }
    if (code & D3DFVF_PSIZE) {
        e.push_back({0, off, D3DDECLTYPE_FLOAT1, 0, D3DDECLUSAGE_PSIZE, 0});
        off += 4;
    }
    if (code & D3DFVF_DIFFUSE) {
        e.push_back({0, off, D3DDECLTYPE_D3DCOLOR, 0, D3DDECLUSAGE_COLOR, 0});
        off += 4;
    }
    if (code & D3DFVF_SPECULAR) {
        e.push_back({0, off, D3DDECLTYPE_D3DCOLOR, 0, D3DDECLUSAGE_COLOR, 1});
        off += 4;
    }
    UINT count = (code & D3DFVF_TEXCOUNT_MASK) >> D3DFVF_TEXCOUNT_SHIFT;
    for (UINT t = 0; t < count; ++t) {
        // Each set's format takes two bits from bit 16 up; the two-float format is 0, so an unset
        // field means two floats.
        DWORD fmt = (code >> (16 + 2 * t)) & 3;
        BYTE type = fmt == D3DFVF_TEXTUREFORMAT1   ? D3DDECLTYPE_FLOAT1
                    : fmt == D3DFVF_TEXTUREFORMAT3 ? D3DDECLTYPE_FLOAT3
                    : fmt == D3DFVF_TEXTUREFORMAT4 ? D3DDECLTYPE_FLOAT4
                                                   : D3DDECLTYPE_FLOAT2;
        e.push_back({0, off, type, 0, D3DDECLUSAGE_TEXCOORD, (BYTE)t});
        off += (WORD)(4 * (type == D3DDECLTYPE_FLOAT1   ? 1
                           : type == D3DDECLTYPE_FLOAT2 ? 2
                           : type == D3DDECLTYPE_FLOAT3 ? 3
                                                        : 4));
    }
    auto* d = new VertexDeclaration(this, std::move(e));
    d->internal = true;
    fvfDecls_[code] = d;
    return d;
}

HRESULT Device::SetFVF(DWORD code) {
    StateChanged();
    DWORD known = D3DFVF_POSITION_MASK | D3DFVF_NORMAL | D3DFVF_PSIZE | D3DFVF_DIFFUSE |
                  D3DFVF_SPECULAR | D3DFVF_TEXCOUNT_MASK | 0xFFFF0000u;
    // Any bit outside position, normal, point size, colours, texture count and texture formats is
    // refused.
    if (code & ~known) return Refuse("SetFVF(0x%x): unsupported bits", code);
    // FVF 0 clears the declaration; a draw then fails in PrepareDraw.
    if (code == 0) {
        decl = nullptr;
        fvf = 0;
        programDirty_ = attribsDirty_ = true;
        return D3D_OK;
    }
    VertexDeclaration* d = DeclarationForFvf(code);
    if (!d) return Refuse("SetFVF(0x%x): position type not supported (no vertex blending)", code);
    HRESULT hr = SetVertexDeclaration(d);
    // SetVertexDeclaration calls StateChanged a second time, and the decrement of
    // current.stateChanges offsets it; fvf is set afterwards because that call clears it.
    --current.stateChanges;
    fvf = code;
    return hr;
}

HRESULT Device::CreateVertexShader(const DWORD* function, IDirect3DVertexShader9** out) {
    if (!out || !function) return Refuse("CreateVertexShader: null argument");
    *out = nullptr;
    if (caps_.VertexShaderVersion == 0)
        return Refuse("CreateVertexShader: this device has no vertex shaders");
    // The length comes from walking instruction by instruction: a def value
    // or a comment word may carry the end token's bit pattern.
    constexpr size_t kMaxWords = 1 << 16;
    size_t words = 0;
    std::string error;
    if (!ValidateVertexShaderTokens(function, kMaxWords, &words, &error))
        return Refuse("CreateVertexShader: %s", error.c_str());
    auto* s = new VertexShader(this);
    // Only the walked words are copied, so the caller's buffer is read no further.
    s->tokens.assign(function, function + words);
    if (!TranslateVertexShader(s->tokens.data(), s->tokens.size(), caps_.MaxVertexShaderConst,
                               &s->translation, &error)) {
        s->Release();
        return Refuse("CreateVertexShader: %s", error.c_str());
    }
    MakeCurrent();
    // The Gouraud variant is compiled now so a translation GL cannot compile is refused at
    // creation rather than at the first draw.
    s->glShader = CompileShader(GL_VERTEX_SHADER, s->translation.glsl);
    if (!s->glShader) {
        s->Release();
        return Refuse("CreateVertexShader: the translated program does not compile");
    }
    // The id enters program keys and the prefix ReleaseProgramsOf matches.
    s->id = nextShaderId_++;
    *out = s;
    return D3D_OK;
}

HRESULT Device::SetVertexShader(IDirect3DVertexShader9* s) {
    StateChanged();
    auto* vs = static_cast<VertexShader*>(s);
    if (vs == shader) return D3D_OK;
    shader = vs;
    // Attribute locations come from the shader's inputs, so attributes are rebound as well.
    programDirty_ = attribsDirty_ = true;
    return D3D_OK;
}

HRESULT Device::SetVertexShaderConstantF(UINT start, const float* data, UINT count) {
    StateChanged();
    UINT limit = caps_.MaxVertexShaderConst ? caps_.MaxVertexShaderConst : 256;
    // count > limit − start cannot wrap as start + count could: with limit 256, start 250 and
    // count 8, 8 > 6 is refused.
    if (!data || start > limit || count > limit - start)
        return Refuse("SetVertexShaderConstantF: registers %u+%u of %u", start, count, limit);
    std::memcpy(constants[start], data, (size_t)count * 4 * sizeof(float));
    // Bumped so UploadUniforms sends the constants to each shader program.
    ++constGen_;
    return D3D_OK;
}

HRESULT Device::SetPixelShader(IDirect3DPixelShader9* s) {
    StateChanged();
    // Only null, meaning the fixed-function pixel stages, is accepted.
    if (s) return Refuse("SetPixelShader: pixel shaders are not offered");
    return D3D_OK;
}

HRESULT Device::SetStreamSource(UINT stream, IDirect3DVertexBuffer9* vb, UINT offset, UINT stride) {
    StateChanged();
    if (stream >= caps_.MaxStreams) return Refuse("SetStreamSource: stream %u", stream);
    if (offset % 4 != 0) return Refuse("SetStreamSource: offset %u is not a multiple of 4", offset);
    if (vb && stride > caps_.MaxStreamStride) return Refuse("SetStreamSource: stride %u", stride);
    auto* b = static_cast<VertexBuffer*>(vb);
    // The offset must land inside the buffer.
    if (b && offset >= b->size)
        return Refuse("SetStreamSource: offset %u past a %u-byte buffer", offset, b->size);
    Stream& s = streams_[stream];
    // Setting the same stream again keeps the bound attributes.
    if (s.vb == b && s.offset == offset && s.stride == stride) return D3D_OK;
    s = {b, offset, stride};
    attribsDirty_ = true;
    return D3D_OK;
}

HRESULT Device::SetIndices(IDirect3DIndexBuffer9* ib) {
    StateChanged();
    // No dirty flag: DrawIndexedPrimitive compares the buffer name with the bound one on each
    // draw.
    indices_ = static_cast<IndexBuffer*>(ib);
    return D3D_OK;
}

} // namespace tvd3d9
