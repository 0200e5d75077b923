// The D3DX9 helper subset: the vertex-shader assembler and the row-vector
// matrix and vector products, declared with their standard names and values.
//
// What it owns:
//   - D3DXAssembleShader: vs_1_1, vs_2_0 and vs_2_x assembly text to the
//     standard Direct3D 9 vertex-shader token stream, in an ID3DXBuffer.
//   - the maths helpers, as plain functions on D3DX's row-major matrices and
//     row vectors (v' = v * M). Every output may alias an input.
//   - in namespace tvd3d9 (not standard D3DX): a reader that validates a
//     token stream and a disassembler that turns one back into text.
//
// Promises about bad input: the assembler reads exactly the length it is
// given (NULs inside the text and non-ASCII bytes are errors, not
// terminators; NULs at the very end are ignored),
// never reads past it, and succeeds exactly for text that is a valid shader
// of the version on its first line. Any other text fails with an error
// buffer naming the line and the reason. The token reader never reads past
// the word count it is given and refuses any stream that is not a valid
// vertex shader of its version.
//
// Not supported (refused with a clear message): flow control and the
// boolean/integer constant registers, #define macros and #include.
#pragma once

#include "platform/d3d9/d3d9.h"

#include <cstddef>
#include <string>

// ---- Results ----------------------------------------------------------------
#define _FACDD 0x876
#define MAKE_DDHRESULT(code) ((HRESULT)((1u << 31) | (_FACDD << 16) | (code)))
#define D3DXERR_INVALIDDATA MAKE_DDHRESULT(2905)

// ---- Shader compile flags ---------------------------------------------------
#define D3DXSHADER_DEBUG (1 << 0)
#define D3DXSHADER_SKIPVALIDATION (1 << 1)
#define D3DXSHADER_SKIPOPTIMIZATION (1 << 2)
#define D3DXSHADER_PACKMATRIX_ROWMAJOR (1 << 3)
#define D3DXSHADER_PACKMATRIX_COLUMNMAJOR (1 << 4)
#define D3DXSHADER_PARTIALPRECISION (1 << 5)

// ---- Maths records ----------------------------------------------------------
struct D3DXVECTOR3 : public D3DVECTOR {
    D3DXVECTOR3() = default;
    D3DXVECTOR3(float fx, float fy, float fz) : D3DVECTOR{fx, fy, fz} {}
};

struct D3DXVECTOR4 {
    float x, y, z, w;
    D3DXVECTOR4() = default;
    D3DXVECTOR4(float fx, float fy, float fz, float fw) : x(fx), y(fy), z(fz), w(fw) {}
};

struct D3DXMATRIX : public D3DMATRIX {
    D3DXMATRIX() = default;
    D3DXMATRIX(float f11, float f12, float f13, float f14, float f21, float f22, float f23,
               float f24, float f31, float f32, float f33, float f34, float f41, float f42,
               float f43, float f44) {
        _11 = f11;
        _12 = f12;
        _13 = f13;
        _14 = f14;
        _21 = f21;
        _22 = f22;
        _23 = f23;
        _24 = f24;
        _31 = f31;
        _32 = f32;
        _33 = f33;
        _34 = f34;
        _41 = f41;
        _42 = f42;
        _43 = f43;
        _44 = f44;
    }
    float& operator()(UINT row, UINT col) { return m[row][col]; }
    float operator()(UINT row, UINT col) const { return m[row][col]; }
};

// ---- Buffers ----------------------------------------------------------------
// A reference-counted block of bytes. Release frees it when the count
// reaches zero.
struct ID3DXBuffer {
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
    virtual LPVOID STDMETHODCALLTYPE GetBufferPointer() = 0;
    virtual DWORD STDMETHODCALLTYPE GetBufferSize() = 0;

  protected:
    virtual ~ID3DXBuffer() = default;
};
typedef ID3DXBuffer* LPD3DXBUFFER;

struct D3DXMACRO {
    LPCSTR Name;
    LPCSTR Definition;
};

// The include handler is only ever passed as null here; the type exists so
// callers can spell the standard signature.
struct ID3DXInclude;
typedef ID3DXInclude* LPD3DXINCLUDE;

HRESULT WINAPI D3DXCreateBuffer(DWORD NumBytes, LPD3DXBUFFER* ppBuffer);

// Assembles vertex-shader text. pDefines must be null or an empty list and
// pInclude is ignored (this assembler has no preprocessor). Flags are
// accepted and do not switch validation off. On success *ppShader holds the
// token stream (ending with 0x0000FFFF); on failure the result is
// D3DXERR_INVALIDDATA (or D3DERR_INVALIDCALL for bad arguments) and, when
// ppErrorMsgs is given, *ppErrorMsgs holds a NUL-terminated message.
HRESULT WINAPI D3DXAssembleShader(LPCSTR pSrcData, UINT SrcDataLen, const D3DXMACRO* pDefines,
                                  LPD3DXINCLUDE pInclude, DWORD Flags, LPD3DXBUFFER* ppShader,
                                  LPD3DXBUFFER* ppErrorMsgs);

// ---- Maths ------------------------------------------------------------------
D3DXMATRIX* WINAPI D3DXMatrixMultiply(D3DXMATRIX* pOut, const D3DXMATRIX* pM1,
                                      const D3DXMATRIX* pM2);
D3DXMATRIX* WINAPI D3DXMatrixTranspose(D3DXMATRIX* pOut, const D3DXMATRIX* pM);
// (M1 * M2) transposed.
D3DXMATRIX* WINAPI D3DXMatrixMultiplyTranspose(D3DXMATRIX* pOut, const D3DXMATRIX* pM1,
                                               const D3DXMATRIX* pM2);
// (x, y, z, 0) * M: directions ignore the translation row.
D3DXVECTOR3* WINAPI D3DXVec3TransformNormal(D3DXVECTOR3* pOut, const D3DXVECTOR3* pV,
                                            const D3DXMATRIX* pM);
// (x, y, z, 1) * M, divided by the resulting w.
D3DXVECTOR3* WINAPI D3DXVec3TransformCoord(D3DXVECTOR3* pOut, const D3DXVECTOR3* pV,
                                           const D3DXMATRIX* pM);
// (x, y, z, 1) * M, all four components.
D3DXVECTOR4* WINAPI D3DXVec3Transform(D3DXVECTOR4* pOut, const D3DXVECTOR3* pV,
                                      const D3DXMATRIX* pM);

// ---- Token tools (not standard D3DX) ----------------------------------------
namespace tvd3d9 {

// Checks that tokens[0 .. maxWords) begin with a complete, valid vertex
// shader of version vs_1_1, vs_2_0 or vs_2_x (version token first, end token
// 0x0000FFFF last). On success *wordsUsed (if given) is the length up to and
// including the end token. On failure *error (if given) says why.
bool ValidateVertexShaderTokens(const DWORD* tokens, size_t maxWords, size_t* wordsUsed,
                                std::string* error);

// Turns a valid token stream back into assembly text, one instruction per
// line, each ending with '\n'. Assembling the text gives the same tokens.
bool DisassembleVertexShader(const DWORD* tokens, size_t maxWords, std::string* text,
                             std::string* error);

} // namespace tvd3d9
