// Small tables and helpers shared by the device's source files: value
// conversions, D3D-to-GL enum tables, vertex attribute formats.
#pragma once

#include "platform/d3d9/device_internal.h"

#include <cstring>

namespace tvd3d9 {

// Copies the float's bit pattern into a DWORD unchanged, the form in which render states such as
// fog start or depth bias carry floats; AsFloat reverses it, so AsFloat(FloatBits(0.5f)) gives
// 0.5f back.
inline DWORD FloatBits(float f) {
    DWORD v;
    std::memcpy(&v, &f, 4);
    return v;
}

// Only the diagonal is set; value-initialising the D3DMATRIX leaves every other element zero.
inline D3DMATRIX Identity() {
    D3DMATRIX m{};
    m._11 = m._22 = m._33 = m._44 = 1.0f;
    return m;
}

// Both ends are inclusive: InRange(5, 1, 5) is true, InRange(0, 1, 5) is false.
inline bool InRange(DWORD v, DWORD lo, DWORD hi) {
    return v >= lo && v <= hi;
}

inline float AsFloat(DWORD v) {
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}

// Unpacks a D3DCOLOR laid out as 0xAARRGGBB into red, green, blue, alpha in [0, 1]; for example
// 0x80FF0000 gives (1, 0, 0, 128/255 ≈ 0.502).
inline void ColorToVec(D3DCOLOR c, float out[4]) {
    out[0] = ((c >> 16) & 0xff) / 255.0f;
    out[1] = ((c >> 8) & 0xff) / 255.0f;
    out[2] = (c & 0xff) / 255.0f;
    out[3] = (c >> 24) / 255.0f;
}

// Row-major product a·b written row by row, so with Direct3D's row vectors v·out equals (v·a)·b;
// world times view transforms by world first.
inline void Multiply(const D3DMATRIX& a, const D3DMATRIX& b, float out[16]) {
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

// How one declaration type is fed to glVertexAttribPointer: component count, GL type, whether
// integers are normalised, and bytes per vertex, which the stream bounds checks add to the last
// vertex's offset.
struct GlAttrib {
    GLint size;
    GLenum type;
    GLboolean normalized;
    UINT bytes;
};

// Fills *a and returns true for each supported declaration type; any other type returns false and
// leaves *a untouched.
inline bool AttribFormat(BYTE type, GlAttrib* a) {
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
    // GL_BGRA as the size swaps the first and third bytes, so a colour stored as bytes B, G, R, A
    // arrives in the shader as (R, G, B, A), normalised.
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

// Location an element feeds in the fixed-function programs, or -1 when they have no input for it:
// both position kinds share 0, colours 0 and 1 go to 2 and 3, texture sets 0 to 7 go to 4 to 11.
inline int FixedLocation(const D3DVERTEXELEMENT9& e) {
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

// Optional inputs a declaration supplies; an ordinary position is not recorded because every
// fixed-function program reads location 0.
struct InputSet {
    bool positionT = false, normal = false, color0 = false, color1 = false;
    unsigned tex = 0; // bit k: texture set k present
};

// A null declaration gives an empty set. TEXCOORD indices 0 and 2 make tex 0b101 = 5.
inline InputSet Inputs(const VertexDeclaration* d) {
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

// Primitive count to vertices consumed: 10 triangles use 30 vertices in a list and 12 in a strip
// or fan, 4 line-strip segments use 5; unknown types give 0.
inline UINT VerticesFor(D3DPRIMITIVETYPE type, UINT count) {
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

// Every value not listed, the fan included, maps to a triangle fan, so callers check the type's
// range first.
inline GLenum GlMode(D3DPRIMITIVETYPE type) {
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

// Indexed by D3DCMP value, NEVER being 1 through ALWAYS being 8; slot 0 is padding that also never
// passes, and anything above 8 always passes.
inline GLenum GlCompare(DWORD f) {
    static const GLenum t[] = {GL_NEVER,   GL_NEVER,    GL_LESS,   GL_EQUAL, GL_LEQUAL,
                               GL_GREATER, GL_NOTEQUAL, GL_GEQUAL, GL_ALWAYS};
    return f <= 8 ? t[f] : GL_ALWAYS;
}

inline GLenum GlBlend(DWORD b) {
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

inline GLenum GlBlendOp(DWORD op) {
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
inline void ResolveBlend(DWORD src, DWORD dst, GLenum* s, GLenum* d) {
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

// The saturating Direct3D operations map to GL_INCR and GL_DECR, which clamp, the plain ones to
// the _WRAP variants; KEEP and any unknown value leave the stencil unchanged.
inline GLenum GlStencilOp(DWORD op) {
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

// WRAP and any mode not listed repeat.
inline GLenum GlAddress(DWORD a) {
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

} // namespace tvd3d9
