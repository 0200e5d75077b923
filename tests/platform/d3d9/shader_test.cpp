// Vertex shaders: the translated program is bound to the declaration's
// inputs and fed by SetVertexShaderConstantF; the pixel stage is the
// fixed-function one.
#include "tests/support/device_fixture.h"

#include "platform/d3d9/d3dx9.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {
IDirect3DVertexShader9* Assemble(IDirect3DDevice9* device, const std::string& text) {
    ID3DXBuffer* code = nullptr;
    if (FAILED(D3DXAssembleShader(text.c_str(), (UINT)text.size(), nullptr, nullptr, 4, &code,
                                  nullptr)))
        return nullptr;
    IDirect3DVertexShader9* vs = nullptr;
    HRESULT hr =
        device->CreateVertexShader(static_cast<const DWORD*>(code->GetBufferPointer()), &vs);
    code->Release();
    return SUCCEEDED(hr) ? vs : nullptr;
}
} // namespace

TEST_F(DeviceTest, VertexShaderDrawsWithConstantsAndInputs) {
    CreateDevice();
    // Position through c0-c3, colour = vertex colour * c4, texture set 0
    // passed to oT0 for the fixed-function texture stage.
    IDirect3DVertexShader9* vs = Assemble(device, "vs_2_0\n"
                                                  "dcl_position0 v0\n"
                                                  "dcl_color0 v4\n"
                                                  "m4x4 oPos, v0, c[0]\n"
                                                  "mul oD0, v4, c[4]\n");
    ASSERT_NE(vs, nullptr);
    const D3DVERTEXELEMENT9 elements[] = {{0, 0, D3DDECLTYPE_FLOAT3, 0, D3DDECLUSAGE_POSITION, 0},
                                          {0, 12, D3DDECLTYPE_D3DCOLOR, 0, D3DDECLUSAGE_COLOR, 0},
                                          D3DDECL_END()};
    IDirect3DVertexDeclaration9* decl = nullptr;
    ASSERT_EQ(device->CreateVertexDeclaration(elements, &decl), D3D_OK);
    // c0-c3: transpose of a matrix that halves x and y (rows of the
    // transposed matrix are dot-product rows).
    const float constants[5][4] = {
        {0.5f, 0, 0, 0}, {0, 0.5f, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}, {1, 0.5f, 0.25f, 1}};
    ASSERT_EQ(device->SetVertexShaderConstantF(0, &constants[0][0], 5), D3D_OK);
    EXPECT_EQ(device->SetVertexShaderConstantF(250, &constants[0][0], 8), D3DERR_INVALIDCALL);
    struct V {
        float x, y, z;
        D3DCOLOR c;
    } v[4] = {{-1, 1, 0.5f, 0xFFFFFFFF},
              {1, 1, 0.5f, 0xFFFFFFFF},
              {-1, -1, 0.5f, 0xFFFFFFFF},
              {1, -1, 0.5f, 0xFFFFFFFF}};
    ASSERT_EQ(device->SetVertexDeclaration(decl), D3D_OK);
    ASSERT_EQ(device->SetVertexShader(vs), D3D_OK);
    ASSERT_EQ(device->SetRenderState(D3DRS_ZENABLE, FALSE), D3D_OK);
    ASSERT_EQ(device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE), D3D_OK);
    ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0), D3D_OK);
    ASSERT_EQ(device->BeginScene(), D3D_OK);
    ASSERT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, v, sizeof(V)), D3D_OK);
    ASSERT_EQ(device->EndScene(), D3D_OK);
    Read();
    // Clip -0.5..0.5 covers screen 8..24: pixel centres 8..23.
    EXPECT_RGBA_NEAR(Pixel(8, 8), (Rgba{255, 128, 64, 255}), 1);
    EXPECT_RGBA_NEAR(Pixel(23, 23), (Rgba{255, 128, 64, 255}), 1);
    EXPECT_RGBA_NEAR(Pixel(7, 8), (Rgba{0, 0, 0, 255}), 0);
    EXPECT_RGBA_NEAR(Pixel(24, 23), (Rgba{0, 0, 0, 255}), 0);

    // Flat shading takes the first vertex's colour through the shader too.
    V tri[3] = {{-1, 1, 0.5f, 0xFFFF0000}, {1, 1, 0.5f, 0xFF00FF00}, {-1, -1, 0.5f, 0xFF0000FF}};
    const float white[4] = {1, 1, 1, 1};
    ASSERT_EQ(device->SetVertexShaderConstantF(4, white, 1), D3D_OK);
    ASSERT_EQ(device->SetRenderState(D3DRS_SHADEMODE, D3DSHADE_FLAT), D3D_OK);
    ASSERT_EQ(device->BeginScene(), D3D_OK);
    ASSERT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, tri, sizeof(V)), D3D_OK);
    ASSERT_EQ(device->EndScene(), D3D_OK);
    Read();
    EXPECT_RGBA_NEAR(Pixel(9, 9), (Rgba{255, 0, 0, 255}), 0);
    EXPECT_RGBA_NEAR(Pixel(20, 9), (Rgba{255, 0, 0, 255}), 0);
    ASSERT_EQ(device->SetRenderState(D3DRS_SHADEMODE, D3DSHADE_GOURAUD), D3D_OK);

    // Back to fixed function with the shader unset.
    ASSERT_EQ(device->SetVertexShader(nullptr), D3D_OK);
    DrawRect(0, 0, 2, 2, 0xFF00FF00);
    EXPECT_RGBA_NEAR(ReadPixel(0, 0), (Rgba{0, 255, 0, 255}), 0);
    decl->Release();
    EXPECT_EQ(vs->Release(), 0u);

    // Tokens that are not a valid vertex shader are refused.
    const DWORD bad[] = {0xFFFE0101, 0x12345678, 0x0000FFFF};
    IDirect3DVertexShader9* none = nullptr;
    EXPECT_EQ(device->CreateVertexShader(bad, &none), D3DERR_INVALIDCALL);
    EXPECT_EQ(none, nullptr);
}

// The device finds a shader's end by walking its instructions: a def value
// whose bits equal the end token must not cut the shader short.
TEST_F(DeviceTest, VertexShaderWithEndTokenBitsInADefIsWhole) {
    CreateDevice();
    const std::string text = "vs_2_0\n"
                             "def c5, 1, 0.5, 0.25, 1\n"
                             "dcl_position0 v0\n"
                             "mov oPos, v0\n"
                             "mov oD0, c5.xyzx\n";
    ID3DXBuffer* code = nullptr;
    ASSERT_EQ(
        D3DXAssembleShader(text.c_str(), (UINT)text.size(), nullptr, nullptr, 4, &code, nullptr),
        D3D_OK);
    std::vector<DWORD> tokens(static_cast<const DWORD*>(code->GetBufferPointer()),
                              static_cast<const DWORD*>(code->GetBufferPointer()) +
                                  code->GetBufferSize() / 4);
    code->Release();
    // The def's w component (unused by the program) gets the end token's bits.
    const auto def =
        std::find_if(tokens.begin() + 1, tokens.end(), [](DWORD t) { return (t & 0xFFFF) == 81; });
    ASSERT_LT(def + 5, tokens.end());
    def[5] = 0x0000FFFF;

    IDirect3DVertexShader9* vs = nullptr;
    ASSERT_EQ(device->CreateVertexShader(tokens.data(), &vs), D3D_OK);
    const D3DVERTEXELEMENT9 elements[] = {{0, 0, D3DDECLTYPE_FLOAT3, 0, D3DDECLUSAGE_POSITION, 0},
                                          D3DDECL_END()};
    IDirect3DVertexDeclaration9* decl = nullptr;
    ASSERT_EQ(device->CreateVertexDeclaration(elements, &decl), D3D_OK);
    const float v[4][3] = {{-1, 1, 0.5f}, {1, 1, 0.5f}, {-1, -1, 0.5f}, {1, -1, 0.5f}};
    ASSERT_EQ(device->SetVertexDeclaration(decl), D3D_OK);
    ASSERT_EQ(device->SetVertexShader(vs), D3D_OK);
    ASSERT_EQ(device->SetRenderState(D3DRS_ZENABLE, FALSE), D3D_OK);
    ASSERT_EQ(device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE), D3D_OK);
    ASSERT_EQ(device->BeginScene(), D3D_OK);
    ASSERT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, v, sizeof v[0]), D3D_OK);
    ASSERT_EQ(device->EndScene(), D3D_OK);
    Read();
    EXPECT_RGBA_NEAR(Pixel(16, 16), (Rgba{255, 128, 64, 255}), 1);
    device->SetVertexShader(nullptr);
    device->SetVertexDeclaration(nullptr);
    vs->Release();
    decl->Release();
}
