// The generated programs: fixed-function vertex stage, pixel stage, their
// keys, compilation and uniform uploads.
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
#include "platform/d3d9/gl_tables_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

namespace tvd3d9 {

// ---- Program keys -----------------------------------------------------------------
std::string FixedVertexKey(const Device& d) {
    std::string k;
    InputSet in = Inputs(d.ActiveDeclaration());
    bool flat = d.rs[D3DRS_SHADEMODE] == D3DSHADE_FLAT;
    bool fog = d.rs[D3DRS_FOGENABLE] != 0;
    // Shader-path keys are 'S', the shader id, then 'f' or 'g' for the shade mode;
    // ReleaseProgramsOf matches exactly this prefix form, so the two must change together.
    if (d.shader) {
        k.push_back('S');
        k += std::to_string(d.shader->id);
        k.push_back(flat ? 'f' : 'g');
        return k;
    }
    k.push_back('F');
    // Input presence bits: 1 positionT, 2 normal, 4 color0, 8 color1, 16 flat. For example, normal
    // plus color0 with Gouraud shading gives 2|4 = 6. Zero bytes are fine because std::string
    // holds embedded zeros.
    k.push_back(
        (char)(in.positionT | in.normal << 1 | in.color0 << 2 | in.color1 << 3 | flat << 4));
    // One bit per texture-coordinate set present, the same mask GenerateFixedVertexProgram tests
    // with 1u << t for sets 0-7.
    k.push_back((char)in.tex);
    // Pre-transformed vertices skip transform, lighting and fog modes. The generator's output then
    // depends only on the input bits above and on whether fog is on.
    if (in.positionT) {
        k.push_back((char)fog);
        return k;
    }
    bool lighting = d.rs[D3DRS_LIGHTING] != 0;
    // Every render-state flag that changes the lit vertex program gets one bit here.
    k.push_back(
        (char)(lighting | (d.rs[D3DRS_COLORVERTEX] != 0) << 1 |
               (d.rs[D3DRS_NORMALIZENORMALS] != 0) << 2 | (d.rs[D3DRS_SPECULARENABLE] != 0) << 3 |
               (d.rs[D3DRS_LOCALVIEWER] != 0) << 4 | (d.rs[D3DRS_RANGEFOGENABLE] != 0) << 5));
    // D3DMCS_* sources are 0 to 2, so each takes two bits and the four sources fill one byte.
    k.push_back((char)(d.rs[D3DRS_DIFFUSEMATERIALSOURCE] | d.rs[D3DRS_AMBIENTMATERIALSOURCE] << 2 |
                       d.rs[D3DRS_SPECULARMATERIALSOURCE] << 4 |
                       d.rs[D3DRS_EMISSIVEMATERIALSOURCE] << 6));
    // A nonzero table fog mode wins over the vertex fog mode, and fog off counts as D3DFOG_NONE.
    // GenerateFixedVertexProgram repeats this expression, and both must agree or programs would be
    // cached under the wrong key.
    DWORD fogMode =
        fog ? (d.rs[D3DRS_FOGTABLEMODE] ? d.rs[D3DRS_FOGTABLEMODE] : d.rs[D3DRS_FOGVERTEXMODE]) : 0;
    k.push_back((char)fogMode);
    // One byte per active light type, in activeLights order. The generator emits one block per
    // light in the same order, so the count, order and types of lights all select the program.
    if (lighting)
        for (DWORD index : d.activeLights)
            k.push_back((char)d.lights.at(index).light.Type);
    return k;
}

std::string PixelKey(const Device& d) {
    std::string k;
    // Stages are keyed up to and including the first disabled colour op, which acts as a
    // terminator. GenerateFragmentProgram stops at the same stage.
    for (int s = 0; s < 8; ++s) {
        DWORD cop = d.tss[s][D3DTSS_COLOROP];
        k.push_back((char)cop);
        if (cop == D3DTOP_DISABLE) break;
        for (int t : {D3DTSS_COLORARG1, D3DTSS_COLORARG2, D3DTSS_COLORARG0, D3DTSS_ALPHAOP,
                      D3DTSS_ALPHAARG1, D3DTSS_ALPHAARG2, D3DTSS_ALPHAARG0, D3DTSS_RESULTARG,
                      D3DTSS_TEXCOORDINDEX})
            k.push_back((char)d.tss[s][t]);
        const TextureBase* tex = d.textures[s];
        // Texture kind: 0 for none, which makes the stage read white; 1 for 2D; 2 for cube. The
        // kind picks the sampler type and coordinate swizzle.
        k.push_back((char)(tex ? (tex->type == D3DRTYPE_CUBETEXTURE ? 2 : 1) : 0));
    }
    // Separator between the stage bytes and the global pixel state.
    k.push_back('|');
    // The alpha function only counts while alpha testing is enabled, so programs without the test
    // share one key whatever ALPHAFUNC holds.
    k.push_back((char)(d.rs[D3DRS_ALPHATESTENABLE] ? d.rs[D3DRS_ALPHAFUNC] : 0));
    k.push_back((char)((d.rs[D3DRS_FOGENABLE] != 0) | (d.rs[D3DRS_SPECULARENABLE] != 0) << 1 |
                       (d.rs[D3DRS_SHADEMODE] == D3DSHADE_FLAT) << 2));
    return k;
}

// ---- GLSL ---------------------------------------------------------------------------
namespace {
// Uses the values UploadUniforms sets, (1/width, -1, 1/height, 0). x gains w/width, which is half
// a pixel because one pixel spans 2/width in NDC. y is negated and shifted the same way, and z*2-w
// maps Direct3D's [0,1] depth onto GL's [-1,1].
const char* kPosFixup =
    "    gl_Position = vec4(p.x + tv_PosFixup.x * p.w, p.y * tv_PosFixup.y + tv_PosFixup.z * p.w,\n"
    "                       p.z * 2.0 - p.w, p.w);\n";

// Both stages build their interface from this one function, so names and qualifiers always match.
// Only the two colours can be flat; texture coordinates and fog stay interpolated.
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

std::string GenerateFixedVertexProgram(const Device& d) {
    InputSet in = Inputs(d.ActiveDeclaration());
    bool flat = d.rs[D3DRS_SHADEMODE] == D3DSHADE_FLAT;
    bool fog = d.rs[D3DRS_FOGENABLE] != 0;
    std::ostringstream o;
    o << "#version 330 core\n";
    // Fixed attribute locations: 0 position, 1 normal, 2 and 3 the colours, 4+t texture set t.
    // Whatever binds vertex data must use the same numbers.
    o << "layout(location = 0) in vec4 aPos;\n";
    if (in.normal) o << "layout(location = 1) in vec4 aNormal;\n";
    if (in.color0) o << "layout(location = 2) in vec4 aColor0;\n";
    if (in.color1) o << "layout(location = 3) in vec4 aColor1;\n";
    for (int t = 0; t < 8; ++t)
        if (in.tex & (1u << t))
            o << "layout(location = " << 4 + t << ") in vec4 aTex" << t << ";\n";
    o << Varyings(true, flat);
    // Every uniform is declared whatever the state. Ones the compiler drops report location -1,
    // and every upload checks for that.
    o << "uniform vec4 tv_PosFixup;\nuniform vec4 uViewport;\n";
    o << "uniform mat4 uWorldView;\nuniform mat4 uProj;\nuniform mat3 uNormalMat;\n"
         "uniform vec4 uMatDiffuse, uMatAmbient, uMatSpecular, uMatEmissive;\nuniform float "
         "uMatPower;\n"
         "uniform vec4 uGlobalAmbient;\nuniform vec4 uFogParams;\n"
         "uniform vec4 uLightDiffuse[8], uLightSpecular[8], uLightAmbient[8], uLightPos[8], "
         "uLightDir[8],"
         " uLightAtten[8], uLightSpot[8];\n";
    o << "void main() {\n";
    // Absent coordinate sets read (0,0,0,1), so sampling them still yields a defined texel.
    for (int t = 0; t < 8; ++t)
        o << "    tv_T" << t << " = "
          << ((in.tex & (1u << t)) ? "aTex" + std::to_string(t) : "vec4(0.0, 0.0, 0.0, 1.0)")
          << ";\n";
    // For example, viewport x 0, width 640 and aPos.x 0 give (0.5)*2/640 - 1, the centre of the
    // first GL pixel column. Multiplying by w = 1/rhw restores perspective-correct interpolation,
    // and an rhw of zero or below falls back to w = 1.
    if (in.positionT) {
        // Pre-transformed: x, y in render-target pixels, z in [0, 1], rhw.
        o << "    float w = aPos.w > 0.0 ? 1.0 / aPos.w : 1.0;\n"
             "    vec2 ndc = vec2((aPos.x + 0.5 - uViewport.x) * 2.0 / uViewport.z - 1.0,\n"
             "                    (aPos.y + 0.5 - uViewport.y) * 2.0 / uViewport.w - 1.0);\n"
             "    gl_Position = vec4(ndc * w, (aPos.z * 2.0 - 1.0) * w, w);\n";
        o << "    tv_D0 = " << (in.color0 ? "aColor0" : "vec4(1.0)") << ";\n";
        o << "    tv_D1 = " << (in.color1 ? "aColor1" : "vec4(0.0)") << ";\n";
        // For pre-transformed vertices the fog factor comes from the specular colour's alpha, and
        // only when that colour is present.
        o << "    tv_Fog = " << (fog && in.color1 ? "aColor1.a" : "1.0") << ";\n}\n";
        return o.str();
    }
    // pv is the view-space position used for lighting and fog distance; p is clip space and goes
    // through the half-pixel fixup.
    o << "    vec4 pv = uWorldView * aPos;\n    vec4 p = uProj * pv;\n" << kPosFixup;
    // The division by w is guarded, so a w of zero leaves P as pv.xyz.
    o << "    vec3 P = pv.xyz / (pv.w != 0.0 ? pv.w : 1.0);\n";
    bool lighting = d.rs[D3DRS_LIGHTING] != 0;
    // Unlit vertices pass the colours through, defaulting to white diffuse and black specular.
    if (!lighting) {
        o << "    tv_D0 = " << (in.color0 ? "aColor0" : "vec4(1.0)") << ";\n";
        o << "    tv_D1 = " << (in.color1 ? "aColor1" : "vec4(0.0)") << ";\n";
    } else {
        bool colorVertex = d.rs[D3DRS_COLORVERTEX] != 0;
        // COLORVERTEX takes a vertex colour only when the declaration actually supplies it;
        // otherwise the material uniform is used, so a missing colour never reads an undeclared
        // attribute.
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
            // Normalization skips zero-length normals, because normalize(0) would yield NaN and
            // poison every light term.
            if (d.rs[D3DRS_NORMALIZENORMALS]) o << "    if (dot(N, N) > 0.0) N = normalize(N);\n";
        } else {
            // Without normals N is zero, so nl is 0 and only emissive and ambient terms remain.
            o << "    vec3 N = vec3(0.0);\n";
        }
        o << "    vec3 amb = uGlobalAmbient.rgb, diff = vec3(0.0), highlight = vec3(0.0);\n";
        // The local viewer uses the per-vertex direction to the eye at the view-space origin;
        // otherwise one constant direction serves every vertex.
        o << "    vec3 V = " << (d.rs[D3DRS_LOCALVIEWER] ? "-normalize(P)" : "vec3(0.0, 0.0, -1.0)")
          << ";\n";
        // i is the uniform array slot. DeriveFixed fills slots by walking activeLights in the same
        // order, which keeps light i's uniforms and code together.
        int i = 0;
        for (DWORD index : d.activeLights) {
            DWORD type = d.lights.at(index).light.Type;
            o << "    {\n";
            if (type == D3DLIGHT_DIRECTIONAL) {
                o << "        vec3 L = -uLightDir[" << i << "].xyz;\n        float att = 1.0;\n";
            } else {
                // A holds (Attenuation0, Attenuation1, Attenuation2, Range). For example, A =
                // (0,1,0) at dist 4 gives att 0.25, and any dist beyond Range gives 0. A light
                // exactly at the vertex gets an arbitrary L rather than a division by zero.
                o << "        vec3 toL = uLightPos[" << i << "].xyz - P;\n"
                  << "        float dist = length(toL);\n"
                  << "        vec3 L = dist > 0.0 ? toL / dist : vec3(0.0, 0.0, 1.0);\n"
                  << "        vec4 A = uLightAtten[" << i << "];\n"
                  << "        float att = dist <= A.w ? 1.0 / (A.x + A.y * dist + A.z * dist * "
                     "dist) : 0.0;\n";
                // S.x is cos(Theta/2) for the inner cone and S.y is cos(Phi/2) for the outer.
                // Outside the outer cone att is 0, and inside the inner cone it is unchanged. For
                // example, S.x 0.9, S.y 0.7, rho 0.8 and Falloff 1 halve att, and a Falloff of 0
                // gives no cone falloff.
                if (type == D3DLIGHT_SPOT) {
                    o << "        vec4 S = uLightSpot[" << i << "];\n"
                      << "        float rho = dot(-L, uLightDir[" << i << "].xyz);\n"
                      << "        if (rho <= S.y) att = 0.0;\n"
                      << "        else if (rho <= S.x) att *= S.z == 0.0 ? 1.0 : pow((rho - S.y) / "
                         "(S.x - S.y), S.z);\n";
                }
            }
            // Light ambient scales only by attenuation, not by the N·L angle.
            o << "        float nl = max(dot(N, L), 0.0);\n"
              << "        amb += att * uLightAmbient[" << i << "].rgb;\n"
              << "        diff += att * nl * uLightDiffuse[" << i << "].rgb;\n";
            // Half-vector highlights, only on the lit side. A material power of zero or below
            // gives a flat factor of 1 instead of pow(nh, 0) edge cases.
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
        // Diffuse output is emissive + ambient source × accumulated ambient + diffuse source ×
        // accumulated diffuse, with alpha from the diffuse source, all clamped to [0,1].
        o << "    tv_D0 = vec4(clamp(me.rgb + ma.rgb * amb + md.rgb * diff, 0.0, 1.0), clamp(md.a, "
             "0.0, 1.0));\n";
        o << "    tv_D1 = vec4(clamp(ms.rgb * highlight, 0.0, 1.0), clamp(ms.a, 0.0, 1.0));\n";
    }
    DWORD fogMode =
        fog ? (d.rs[D3DRS_FOGTABLEMODE] ? d.rs[D3DRS_FOGTABLEMODE] : d.rs[D3DRS_FOGVERTEXMODE]) : 0;
    if (fogMode != D3DFOG_NONE) {
        // Range fog uses Euclidean eye distance; otherwise the fog distance is view-space depth.
        o << "    float fd = " << (d.rs[D3DRS_RANGEFOGENABLE] ? "length(P)" : "abs(P.z)") << ";\n";
        // uFogParams is (start, end, density) as UploadUniforms packs it. For example, start 10,
        // end 110 and fd 60 give 0.5. Equal start and end give 1, which means unfogged, because
        // the fragment stage mixes toward the fog colour as tv_Fog falls.
        if (fogMode == D3DFOG_LINEAR)
            o << "    float fr = uFogParams.y - uFogParams.x;\n"
                 "    tv_Fog = clamp(fr != 0.0 ? (uFogParams.y - fd) / fr : 1.0, 0.0, 1.0);\n";
        else if (fogMode == D3DFOG_EXP)
            o << "    tv_Fog = clamp(exp(-fd * uFogParams.z), 0.0, 1.0);\n";
        else
            o << "    tv_Fog = clamp(exp(-(fd * uFogParams.z) * (fd * uFogParams.z)), 0.0, 1.0);\n";
    } else {
        o << "    tv_Fog = 1.0;\n";
    }
    o << "}\n";
    return o.str();
}

std::string GenerateFragmentProgram(const Device& d) {
    bool flat = d.rs[D3DRS_SHADEMODE] == D3DSHADE_FLAT;
    std::ostringstream o;
    o << "#version 330 core\n" << Varyings(false, flat);
    o << "uniform vec4 uTFactor;\nuniform float uAlphaRef;\nuniform vec3 uFogColor;\n";
    int stages = 0;
    // Same stage count as PixelKey: stages up to the first disabled colour op.
    while (stages < 8 && d.tss[stages][D3DTSS_COLOROP] != D3DTOP_DISABLE)
        ++stages;
    // A sampler exists only for a textured stage. BuildProgram then points each tv_Ss at texture
    // unit s.
    for (int s = 0; s < stages; ++s)
        if (const TextureBase* t = d.textures[s])
            o << "uniform " << (t->type == D3DRTYPE_CUBETEXTURE ? "samplerCube" : "sampler2D")
              << " tv_S" << s << ";\n";
    o << "layout(location = 0) out vec4 oColor;\n";
    // cur starts as the diffuse colour, temp starts at zero, and r holds each stage's result
    // before it goes to cur or temp.
    o << "void main() {\n    vec4 cur = tv_D0, temp = vec4(0.0), r;\n";
    auto arg = [&](int s, DWORD a, bool alpha) -> std::string {
        std::string v;
        // Any selector not listed, including D3DTA_TEMP, reads temp.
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
        // Complement applies before alpha replicate. Replicate is skipped for alpha arguments
        // because only .a is read from them.
        if (a & D3DTA_COMPLEMENT) v = "(vec4(1.0) - " + v + ")";
        if ((a & D3DTA_ALPHAREPLICATE) && !alpha) v = v + ".aaaa";
        return v;
    };
    // The mix(a2, a1, f) blends equal a1*f + a2*(1-f). An unrecognised op passes cur through
    // unchanged.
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
            // Both arguments are expanded to signed form and the dot product goes into every
            // channel. For example, a1 = a2 = (1, 0.5, 0.5) gives 4 × 0.25 = 1.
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
        // Only the low three bits of TEXCOORDINDEX choose one of the eight coordinate varyings;
        // higher bits are ignored here.
        std::string tc = "tv_T" + std::to_string(t[D3DTSS_TEXCOORDINDEX] & 7);
        if (const TextureBase* tex = d.textures[s])
            o << "    vec4 tex" << s << " = texture(tv_S" << s << ", " << tc
              << (tex->type == D3DRTYPE_CUBETEXTURE ? ".xyz" : ".xy") << ");\n";
        else // a stage without a texture reads opaque white, so MODULATE passes colour
            o << "    vec4 tex" << s << " = vec4(1.0);\n";
        // The colour op yields a vec4 but only rgb is kept. Each stage is clamped to [0,1], as
        // fixed-function stages saturate.
        std::string color =
            op(s, t[D3DTSS_COLOROP], arg(s, t[D3DTSS_COLORARG1], false),
               arg(s, t[D3DTSS_COLORARG2], false), arg(s, t[D3DTSS_COLORARG0], false));
        o << "    r.rgb = clamp((" << color << ").rgb, 0.0, 1.0);\n";
        // DOTPRODUCT3 replicates its result into alpha and ignores the alpha op. A disabled alpha
        // op keeps the incoming current alpha.
        if (t[D3DTSS_COLOROP] == D3DTOP_DOTPRODUCT3) {
            o << "    r.a = r.r;\n";
        } else if (t[D3DTSS_ALPHAOP] == D3DTOP_DISABLE) {
            o << "    r.a = cur.a;\n";
        } else {
            std::string alpha =
                op(s, t[D3DTSS_ALPHAOP], arg(s, t[D3DTSS_ALPHAARG1], true),
                   arg(s, t[D3DTSS_ALPHAARG2], true), arg(s, t[D3DTSS_ALPHAARG0], true));
            o << "    r.a = clamp((" << alpha << ").a, 0.0, 1.0);\n";
        }
        // RESULTARG chooses whether the next stage's D3DTA_CURRENT sees this result or whether it
        // lands in temp.
        o << "    " << (t[D3DTSS_RESULTARG] == D3DTA_TEMP ? "temp" : "cur") << " = r;\n";
    }
    // Specular is added after all stages, then fog mixes toward uFogColor, then alpha testing runs
    // on the final alpha.
    if (d.rs[D3DRS_SPECULARENABLE]) o << "    cur.rgb = clamp(cur.rgb + tv_D1.rgb, 0.0, 1.0);\n";
    if (d.rs[D3DRS_FOGENABLE])
        o << "    cur.rgb = mix(uFogColor, cur.rgb, clamp(tv_Fog, 0.0, 1.0));\n";
    if (d.rs[D3DRS_ALPHATESTENABLE]) {
        // Indexed by the D3DCMP_* value, NEVER (1) through ALWAYS (8).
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
    GLuint s = glCreateShader(type);
    const char* text = source.c_str();
    glShaderSource(s, 1, &text, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    // On failure the log is printed and 0 is returned. BuildProgram stores that 0 too, and a
    // Program with a zero vertex or fragment shader is never linked.
    if (!ok) {
        char log[2048] = {};
        glGetShaderInfoLog(s, sizeof(log), nullptr, log);
        DebugNote("GLSL compile failed: %s\n%s", log, text);
        glDeleteShader(s);
        return 0;
    }
    return s;
}

Program* Device::BuildProgram(const std::string& key) {
    GLuint vs = 0;
    bool flat = rs[D3DRS_SHADEMODE] == D3DSHADE_FLAT;
    if (shader) {
        // Each shader keeps separate flat and smooth compilations, because the qualifier must
        // match the fragment stage's Varyings(false, flat).
        GLuint& slot = flat ? shader->glShaderFlat : shader->glShader;
        if (!slot) {
            // Flat shading needs matching qualifiers on both sides.
            std::string src = shader->translation.glsl;
            // Only the first occurrence of each colour output declaration gets the qualifier.
            for (const char* v : {"out vec4 tv_D0", "out vec4 tv_D1"}) {
                size_t at = src.find(v);
                if (at != std::string::npos) src.insert(at, "flat ");
            }
            slot = CompileShader(GL_VERTEX_SHADER, src);
        }
        vs = slot;
    } else {
        // Compiled vertex shaders are cached by vertex key alone, so one vertex shader links with
        // many pixel setups. A failed compile is cached as 0 and not retried.
        std::string vkey = FixedVertexKey(*this);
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
    // A Program is stored even when compilation or linking fails, with program 0, so the same
    // state does not rebuild every draw. CurrentProgram skips glUseProgram for it.
    auto p = std::make_unique<Program>();
    // shaderPath makes UploadUniforms send shader constants instead of fixed-function uniforms.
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
    // Counts every build, failed ones included.
    ++current.programBuilds;
    if (p->program) {
        GLuint g = p->program;
        // The program must be current before glUniform1i sets its samplers. Sampler tv_Ss reads
        // texture unit s, and missing samplers report -1.
        glUseProgram(g);
        for (int s = 0; s < 8; ++s) {
            std::string name = "tv_S" + std::to_string(s);
            GLint loc = glGetUniformLocation(g, name.c_str());
            if (loc >= 0) glUniform1i(loc, s);
        }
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
        // The constant array is looked up by its base name first, then by its first element.
        p->constants = glGetUniformLocation(g, "tv_C");
        if (p->constants < 0) p->constants = glGetUniformLocation(g, "tv_C[0]");
    }
    // The raw pointer stays valid while programs_ owns the entry; ReleaseProgramsOf erases entries
    // and clears program_ when it points at one.
    Program* raw = p.get();
    programs_[key] = std::move(p);
    return raw;
}

Program* Device::CurrentProgram() {
    // Reuses the current program until something sets programDirty_. The full key joins the vertex
    // and pixel keys with '/'.
    if (!programDirty_ && program_) return program_;
    std::string key = FixedVertexKey(*this) + "/" + PixelKey(*this);
    auto it = programs_.find(key);
    program_ = it != programs_.end() ? it->second.get() : BuildProgram(key);
    programDirty_ = false;
    if (program_->program) glUseProgram(program_->program);
    return program_;
}

void Device::ReleaseProgramsOf(UINT shaderId) {
    std::string prefix(1, 'S');
    prefix += std::to_string(shaderId);
    for (auto it = programs_.begin(); it != programs_.end();) {
        const std::string& k = it->first;
        // The test on the character after the prefix keeps shader 1 from matching shader 12. With
        // prefix "S1", the key "S12g/..." has '2' next and is kept.
        if (k.compare(0, prefix.size(), prefix) == 0 && k.size() > prefix.size() &&
            (k[prefix.size()] == 'f' || k[prefix.size()] == 'g')) {
            if (program_ == it->second.get()) program_ = nullptr;
            // The GL context is made current before deleting the program object.
            MakeCurrent();
            glDeleteProgram(it->second->program);
            it = programs_.erase(it);
        } else {
            ++it;
        }
    }
    // Forces CurrentProgram to look the program up again, since program_ may now be null.
    programDirty_ = true;
}

void Device::DeriveFixed() {
    // The derived data is recomputed only when the fixed-function generation has changed since the
    // last call.
    if (derivedGen_ == ffGen_) return;
    derivedGen_ = ffGen_;
    Multiply(world, view, worldView_);
    // Normals go through the inverse transpose of the upper 3x3.
    const float* m = worldView_;
    float a = m[0], b = m[1], c = m[2], d = m[4], e = m[5], f = m[6], g = m[8], h = m[9], i = m[10];
    // A, B and C are the cofactors of the first row, so det is the first-row expansion.
    float A = e * i - f * h, B = -(d * i - f * g), C = d * h - e * g;
    float det = a * A + b * B + c * C;
    // A singular matrix yields an all-zero normal matrix, so normals become zero and lighting
    // keeps only ambient and emissive terms.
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
    // The slot follows activeLights order, matching the generator's i.
    int slot = 0;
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
        // Position is transformed as a point into view space, using the view matrix's translation
        // row v[12..14].
        const float* v = &view.m[0][0];
        float px = l.Position.x, py = l.Position.y, pz = l.Position.z;
        for (int k = 0; k < 3; ++k)
            lightPos_[slot][k] = px * v[k] + py * v[4 + k] + pz * v[8 + k] + v[12 + k];
        lightPos_[slot][3] = 1;
        float dx = l.Direction.x, dy = l.Direction.y, dz = l.Direction.z;
        float dv[3];
        // Direction is transformed without translation and renormalised; a zero direction stays
        // zero.
        for (int k = 0; k < 3; ++k)
            dv[k] = dx * v[k] + dy * v[4 + k] + dz * v[8 + k];
        float len = std::sqrt(dv[0] * dv[0] + dv[1] * dv[1] + dv[2] * dv[2]);
        for (int k = 0; k < 3; ++k)
            lightDir_[slot][k] = len > 0 ? dv[k] / len : 0;
        lightDir_[slot][3] = 0;
        lightAtten_[slot][0] = l.Attenuation0;
        lightAtten_[slot][1] = l.Attenuation1;
        lightAtten_[slot][2] = l.Attenuation2;
        lightAtten_[slot][3] = l.Range;
        // Half angles, because the generated code compares rho against the inner and outer cone
        // edges.
        lightSpot_[slot][0] = std::cos(l.Theta * 0.5f);
        lightSpot_[slot][1] = std::cos(l.Phi * 0.5f);
        lightSpot_[slot][2] = l.Falloff;
        lightSpot_[slot][3] = 0;
        ++slot;
    }
}

void Device::UploadMaterial(Program* p) {
    // Each D3DCOLORVALUE holds r, g, b, a in order, so &Diffuse.r points at four consecutive
    // floats.
    if (p->matDiffuse >= 0) glUniform4fv(p->matDiffuse, 1, &material.Diffuse.r);
    if (p->matAmbient >= 0) glUniform4fv(p->matAmbient, 1, &material.Ambient.r);
    if (p->matSpecular >= 0) glUniform4fv(p->matSpecular, 1, &material.Specular.r);
    if (p->matEmissive >= 0) glUniform4fv(p->matEmissive, 1, &material.Emissive.r);
    if (p->matPower >= 0) glUniform1f(p->matPower, material.Power);
}

void Device::UploadUniforms(Program* p) {
    // Each Program keeps the device generation it last received for each uniform group, so
    // switching programs re-sends only the groups that went stale.
    if (p->vpGen != vpGen_) {
        p->vpGen = vpGen_;
        float w = (float)viewport.Width, h = (float)viewport.Height;
        // The fixup kPosFixup expects: (1/width, -1, 1/height, 0).
        if (p->posFixup >= 0) glUniform4f(p->posFixup, 1.0f / w, -1.0f, 1.0f / h, 0.0f);
        if (p->viewportRect >= 0)
            glUniform4f(p->viewportRect, (float)viewport.X, (float)viewport.Y, w, h);
    }
    if (p->psGen != psGen_) {
        p->psGen = psGen_;
        float c[4];
        ColorToVec(rs[D3DRS_TEXTUREFACTOR], c);
        if (p->tfactor >= 0) glUniform4fv(p->tfactor, 1, c);
        // The low byte of ALPHAREF, compared with the fragment's alpha rounded to 0-255. For
        // example, cur.a 0.5 becomes 128.
        if (p->alphaRef >= 0) glUniform1f(p->alphaRef, (float)(rs[D3DRS_ALPHAREF] & 0xFF));
        ColorToVec(rs[D3DRS_FOGCOLOR], c);
        if (p->fogColor >= 0) glUniform3fv(p->fogColor, 1, c);
    }
    if (p->shaderPath) {
        // The shader path uploads all 256 constant registers and skips every fixed-function
        // uniform.
        if (p->constGen != constGen_ && p->constants >= 0) {
            p->constGen = constGen_;
            glUniform4fv(p->constants, 256, &constants[0][0]);
        }
        return;
    }
    // Only the material changed, so only the material is sent.
    if (p->ffGen == ffGen_) {
        if (p->matGen != matGen_) {
            p->matGen = matGen_;
            UploadMaterial(p);
        }
        return;
    }
    p->ffGen = ffGen_;
    // matGen is also brought up to date because UploadMaterial runs below.
    p->matGen = matGen_;
    DeriveFixed();
    if (p->worldView >= 0) glUniformMatrix4fv(p->worldView, 1, GL_FALSE, worldView_);
    // Direct3D's row-major matrices uploaded untransposed read as their transposes in GLSL, so
    // uProj * pv equals the row vector pv times proj.
    if (p->proj >= 0) glUniformMatrix4fv(p->proj, 1, GL_FALSE, &proj.m[0][0]);
    if (p->normalMat >= 0) glUniformMatrix3fv(p->normalMat, 1, GL_FALSE, normalMat_);
    UploadMaterial(p);
    float amb[4];
    ColorToVec(rs[D3DRS_AMBIENT], amb);
    if (p->globalAmbient >= 0) glUniform4fv(p->globalAmbient, 1, amb);
    // All eight light slots are sent whatever the number of active lights.
    if (p->lightDiffuse >= 0) glUniform4fv(p->lightDiffuse, 8, &lightDiffuse_[0][0]);
    if (p->lightSpecular >= 0) glUniform4fv(p->lightSpecular, 8, &lightSpecular_[0][0]);
    if (p->lightAmbient >= 0) glUniform4fv(p->lightAmbient, 8, &lightAmbient_[0][0]);
    if (p->lightPos >= 0) glUniform4fv(p->lightPos, 8, &lightPos_[0][0]);
    if (p->lightDir >= 0) glUniform4fv(p->lightDir, 8, &lightDir_[0][0]);
    if (p->lightAtten >= 0) glUniform4fv(p->lightAtten, 8, &lightAtten_[0][0]);
    if (p->lightSpot >= 0) glUniform4fv(p->lightSpot, 8, &lightSpot_[0][0]);
    // Packed as (start, end, density), matching uFogParams.x, .y and .z in the generated fog code.
    float fog[4] = {AsFloat(rs[D3DRS_FOGSTART]), AsFloat(rs[D3DRS_FOGEND]),
                    AsFloat(rs[D3DRS_FOGDENSITY]), 0};
    if (p->fogParams >= 0) glUniform4fv(p->fogParams, 1, fog);
}

} // namespace tvd3d9
