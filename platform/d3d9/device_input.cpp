// Vertex input: declarations, FVF codes, vertex shaders, streams and indices.
#include "platform/d3d9/device_internal.h"
#include "platform/d3d9/d3dx9.h"
#include "platform/d3d9/gl_tables_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tvd3d9 {

// ---- Declarations, FVF, shaders, streams ------------------------------------------------
namespace {
// The DeclTypes bit a declaration type needs, 0 for the types every device has.
DWORD DeclTypeCap(BYTE type) {
    // CreateVertexDeclaration refuses a type whose bit is missing from caps_.DeclTypes. Types that
    // return 0 only need to pass AttribFormat.
    switch (type) {
    case D3DDECLTYPE_UBYTE4:
        return D3DDTCAPS_UBYTE4;
    case D3DDECLTYPE_UBYTE4N:
        return D3DDTCAPS_UBYTE4N;
    case D3DDECLTYPE_SHORT2N:
        return D3DDTCAPS_SHORT2N;
    case D3DDECLTYPE_SHORT4N:
        return D3DDTCAPS_SHORT4N;
    case D3DDECLTYPE_USHORT2N:
        return D3DDTCAPS_USHORT2N;
    case D3DDECLTYPE_USHORT4N:
        return D3DDTCAPS_USHORT4N;
    case D3DDECLTYPE_UDEC3:
        return D3DDTCAPS_UDEC3;
    case D3DDECLTYPE_DEC3N:
        return D3DDTCAPS_DEC3N;
    default:
        return 0;
    }
}
} // namespace

HRESULT Device::CreateVertexDeclaration(const D3DVERTEXELEMENT9* elements,
                                        IDirect3DVertexDeclaration9** out) {
    if (!out || !elements) return Refuse("CreateVertexDeclaration: null argument");
    *out = nullptr;
    std::vector<D3DVERTEXELEMENT9> list;
    // The scan stops at the first element whose stream is 0xFF. If none appears within
    // MAXD3DDECLLENGTH elements, the declaration is refused.
    for (UINT i = 0;; ++i) {
        if (i >= MAXD3DDECLLENGTH)
            return Refuse("CreateVertexDeclaration: no end marker within %d elements",
                          MAXD3DDECLLENGTH);
        const D3DVERTEXELEMENT9& e = elements[i];
        if (e.Stream == 0xFF) break;
        GlAttrib a{};
        // Offsets must be multiples of 4, the method must be the default and the stream must be
        // one the caps offer.
        if (e.Stream >= caps_.MaxStreams || !AttribFormat(e.Type, &a) ||
            e.Method != D3DDECLMETHOD_DEFAULT || e.Usage > D3DDECLUSAGE_SAMPLE || e.Offset % 4 != 0)
            return Refuse("CreateVertexDeclaration: element %u {stream %u, offset %u, type %u, "
                          "method %u, usage %u}",
                          i, e.Stream, e.Offset, e.Type, e.Method, e.Usage);
        if (DWORD bit = DeclTypeCap(e.Type); bit && !(caps_.DeclTypes & bit))
            return Refuse("CreateVertexDeclaration: element %u: type %u is not offered", i, e.Type);
        // Usage and index pairs must be unique, since BindAttributes and the shader inputs find
        // elements by that pair.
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
    // The change is counted even when the same declaration is set again.
    StateChanged();
    auto* vd = static_cast<VertexDeclaration*>(d);
    if (vd == decl) return D3D_OK;
    InputSet before = Inputs(decl), after = Inputs(vd);
    Rebind(decl, vd);
    // An explicit declaration replaces any FVF. SetFVF writes its code back after calling here.
    fvf = 0;
    attribsDirty_ = true;
    // The program is only rebuilt when the input flags differ. Swapping declarations with the same
    // inputs just rebinds attributes.
    if (before.positionT != after.positionT || before.normal != after.normal ||
        before.color0 != after.color0 || before.color1 != after.color1 || before.tex != after.tex)
        programDirty_ = true;
    return D3D_OK;
}

VertexDeclaration* Device::DeclarationForFvf(DWORD code) {
    // Each FVF code builds its declaration once, and the cached object is reused afterwards.
    auto it = fvfDecls_.find(code);
    if (it != fvfDecls_.end()) return it->second;
    std::vector<D3DVERTEXELEMENT9> e;
    WORD off = 0;
    // Elements are packed on stream 0 in FVF order. Example: XYZ, DIFFUSE and one TEX1 set put
    // position at 0, colour at 12 and a FLOAT2 texcoord at 16, 24 bytes in all. Any other position
    // type returns nullptr.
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
        // Each texture set's format sits in two bits from bit 16 upward. A format value that is
        // not 1, 3 or 4 falls through to two floats.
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
    // Marked internal and kept in fvfDecls_ for reuse by later SetFVF calls.
    d->internal = true;
    fvfDecls_[code] = d;
    return d;
}

HRESULT Device::SetFVF(DWORD code) {
    StateChanged();
    // The upper 16 bits hold the texture formats and are all accepted.
    DWORD known = D3DFVF_POSITION_MASK | D3DFVF_NORMAL | D3DFVF_PSIZE | D3DFVF_DIFFUSE |
                  D3DFVF_SPECULAR | D3DFVF_TEXCOUNT_MASK | 0xFFFF0000u;
    if (code & ~known) return Refuse("SetFVF(0x%x): unsupported bits", code);
    // Code 0 unbinds the declaration, so the next draw is refused until one is set.
    if (code == 0) {
        Rebind(decl, static_cast<VertexDeclaration*>(nullptr));
        fvf = 0;
        programDirty_ = attribsDirty_ = true;
        return D3D_OK;
    }
    VertexDeclaration* d = DeclarationForFvf(code);
    if (!d) return Refuse("SetFVF(0x%x): position type not supported (no vertex blending)", code);
    HRESULT hr = SetVertexDeclaration(d);
    // This undoes the count SetVertexDeclaration adds, so SetFVF counts as one change. fvf is set
    // afterwards because that call zeroes it.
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
    // Only the version's low 16 bits are compared, with the major number in bits 8 to 15 and the
    // minor in bits 0 to 7. For example, 0xFFFE0200 reads as 2.0.
    if ((function[0] & 0xFFFF) > (caps_.VertexShaderVersion & 0xFFFF))
        return Refuse("CreateVertexShader: version %u.%u is above this device's",
                      (function[0] >> 8) & 0xFF, function[0] & 0xFF);
    auto* s = new VertexShader(this);
    s->tokens.assign(function, function + words);
    if (!TranslateVertexShader(s->tokens.data(), s->tokens.size(), caps_.MaxVertexShaderConst,
                               &s->translation, &error)) {
        s->Release();
        return Refuse("CreateVertexShader: %s", error.c_str());
    }
    MakeCurrent();
    s->glShader = CompileShader(GL_VERTEX_SHADER, s->translation.glsl);
    if (!s->glShader) {
        s->Release();
        return Refuse("CreateVertexShader: the translated program does not compile");
    }
    // An id is only taken once translation and compilation both succeed.
    s->id = nextShaderId_++;
    *out = s;
    return D3D_OK;
}

HRESULT Device::SetVertexShader(IDirect3DVertexShader9* s) {
    StateChanged();
    auto* vs = static_cast<VertexShader*>(s);
    if (vs == shader) return D3D_OK;
    Rebind(shader, vs);
    // Attribute locations come from the shader's inputs, so attributes are rebound as well as the
    // program.
    programDirty_ = attribsDirty_ = true;
    return D3D_OK;
}

HRESULT Device::SetVertexShaderConstantF(UINT start, const float* data, UINT count) {
    StateChanged();
    // When caps report no constant count, 256 registers are assumed.
    UINT limit = caps_.MaxVertexShaderConst ? caps_.MaxVertexShaderConst : 256;
    // Subtracting from limit instead of adding to start avoids wrap. Example: start 250 and count
    // 10 against 256 gives 10 > 6, so it is refused.
    if (!data || start > limit || count > limit - start)
        return Refuse("SetVertexShaderConstantF: registers %u+%u of %u", start, count, limit);
    std::memcpy(constants[start], data, (size_t)count * 4 * sizeof(float));
    // The generation changes on every write, including the same values written again.
    ++constGen_;
    return D3D_OK;
}

HRESULT Device::SetPixelShader(IDirect3DPixelShader9* s) {
    StateChanged();
    // Only null is accepted, so the fixed pixel pipeline always stays in use.
    if (s) return Refuse("SetPixelShader: pixel shaders are not offered");
    return D3D_OK;
}

HRESULT Device::SetStreamSource(UINT stream, IDirect3DVertexBuffer9* vb, UINT offset, UINT stride) {
    StateChanged();
    if (stream >= caps_.MaxStreams) return Refuse("SetStreamSource: stream %u", stream);
    if (offset % 4 != 0) return Refuse("SetStreamSource: offset %u is not a multiple of 4", offset);
    if (vb && stride > caps_.MaxStreamStride) return Refuse("SetStreamSource: stride %u", stride);
    auto* b = static_cast<VertexBuffer*>(vb);
    // The offset must lie inside the buffer. A null buffer skips both this check and the stride
    // check.
    if (b && offset >= b->size)
        return Refuse("SetStreamSource: offset %u past a %u-byte buffer", offset, b->size);
    Stream& s = streams_[stream];
    // Setting the same binding again leaves attributes clean.
    if (s.vb == b && s.offset == offset && s.stride == stride) return D3D_OK;
    Rebind(s.vb, b);
    s.offset = offset;
    s.stride = stride;
    attribsDirty_ = true;
    return D3D_OK;
}

HRESULT Device::SetIndices(IDirect3DIndexBuffer9* ib) {
    StateChanged();
    // No dirty flag is needed, since DrawIndexedPrimitive checks boundElements_ against the bound
    // buffer on each draw.
    Rebind(indices_, static_cast<IndexBuffer*>(ib));
    return D3D_OK;
}

} // namespace tvd3d9
