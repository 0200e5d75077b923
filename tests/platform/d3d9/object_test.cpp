// The Direct3D object: its adapter, format checks and capability profiles.
#include "tests/support/device_fixture.h"

#include <cstring>

// The fixture exposes exactly one adapter: index 0 answers and index 1 is refused. Its display
// mode is X8R8G8B8, and for a HAL device it accepts an A8R8G8B8 back buffer while refusing R5G6B5.
TEST_F(DeviceTest, AdapterAndFormatChecks) {
    EXPECT_EQ(d3d->GetAdapterCount(), 1u);
    D3DADAPTER_IDENTIFIER9 id;
    ASSERT_EQ(d3d->GetAdapterIdentifier(0, 0, &id), D3D_OK);
    EXPECT_GT(std::strlen(id.Description), 0u);
    EXPECT_EQ(d3d->GetAdapterIdentifier(1, 0, &id), D3DERR_INVALIDCALL);
    D3DDISPLAYMODE mode;
    ASSERT_EQ(d3d->GetAdapterDisplayMode(0, &mode), D3D_OK);
    EXPECT_EQ(mode.Format, D3DFMT_X8R8G8B8);
    EXPECT_EQ(d3d->CheckDeviceType(0, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, D3DFMT_A8R8G8B8, TRUE),
              D3D_OK);
    EXPECT_EQ(d3d->CheckDeviceType(0, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, D3DFMT_R5G6B5, TRUE),
              D3DERR_NOTAVAILABLE);

    // X is the adapter format passed to every CheckDeviceFormat call below, the same format the
    // display mode reported above.
    const D3DFORMAT X = D3DFMT_X8R8G8B8;
    // Each row pairs a usage, a resource type and a format with the HRESULT the adapter must give
    // for it, so a new format or usage rule is checked by adding one row.
    struct Case {
        DWORD usage;
        D3DRESOURCETYPE type;
        D3DFORMAT format;
        HRESULT expected;
    } cases[] = {
        {0, D3DRTYPE_TEXTURE, D3DFMT_A8R8G8B8, D3D_OK},
        {0, D3DRTYPE_TEXTURE, D3DFMT_A4R4G4B4, D3D_OK},
        {0, D3DRTYPE_TEXTURE, D3DFMT_L8, D3D_OK},
        {0, D3DRTYPE_TEXTURE, D3DFMT_DXT5, D3D_OK},
        {0, D3DRTYPE_TEXTURE, D3DFMT_P8, D3DERR_NOTAVAILABLE},
        {0, D3DRTYPE_TEXTURE, D3DFMT_A8, D3DERR_NOTAVAILABLE},
        {0, D3DRTYPE_TEXTURE, D3DFMT_D24S8, D3DERR_NOTAVAILABLE},
        {D3DUSAGE_RENDERTARGET, D3DRTYPE_SURFACE, D3DFMT_X8R8G8B8, D3D_OK},
        {D3DUSAGE_RENDERTARGET, D3DRTYPE_SURFACE, D3DFMT_R5G6B5, D3DERR_NOTAVAILABLE},
        {D3DUSAGE_DEPTHSTENCIL, D3DRTYPE_SURFACE, D3DFMT_D24S8, D3D_OK},
        {D3DUSAGE_DEPTHSTENCIL, D3DRTYPE_SURFACE, D3DFMT_D24X8, D3D_OK},
        {D3DUSAGE_DEPTHSTENCIL, D3DRTYPE_SURFACE, D3DFMT_D16, D3D_OK},
        {D3DUSAGE_DEPTHSTENCIL, D3DRTYPE_SURFACE, D3DFMT_D32, D3DERR_NOTAVAILABLE},
        {D3DUSAGE_DEPTHSTENCIL, D3DRTYPE_SURFACE, D3DFMT_D24X4S4, D3DERR_NOTAVAILABLE},
        // Automatic mipmaps work but are not claimed: the documented "no".
        {D3DUSAGE_AUTOGENMIPMAP, D3DRTYPE_TEXTURE, D3DFMT_A8R8G8B8, D3DOK_NOAUTOGEN},
        {D3DUSAGE_RENDERTARGET | D3DUSAGE_AUTOGENMIPMAP, D3DRTYPE_TEXTURE, D3DFMT_X8R8G8B8,
         D3DOK_NOAUTOGEN},
        {0, D3DRTYPE_CUBETEXTURE, D3DFMT_A8R8G8B8, D3D_OK},
        {0, D3DRTYPE_VOLUMETEXTURE, D3DFMT_A8R8G8B8, D3DERR_NOTAVAILABLE},
    };
    // When a row fails, its usage is printed in hex because it is a bit mask, and type and format
    // are printed in decimal. std::dec switches the stream back before the format is written.
    for (const auto& c : cases)
        EXPECT_EQ(d3d->CheckDeviceFormat(0, D3DDEVTYPE_HAL, X, c.usage, c.type, c.format),
                  c.expected)
            << "usage 0x" << std::hex << c.usage << " type " << c.type << " format " << std::dec
            << c.format;
    // A D24S8 depth buffer is accepted alongside an A8R8G8B8 render target on the X8R8G8B8 adapter
    // format.
    EXPECT_EQ(d3d->CheckDepthStencilMatch(0, D3DDEVTYPE_HAL, X, D3DFMT_A8R8G8B8, D3DFMT_D24S8),
              D3D_OK);
    DWORD quality = 0;
    // Only the no-multisampling case is offered; a request for 4 samples is refused. The quality
    // value written through the pointer is not checked.
    EXPECT_EQ(d3d->CheckDeviceMultiSampleType(0, D3DDEVTYPE_HAL, D3DFMT_A8R8G8B8, TRUE,
                                              D3DMULTISAMPLE_NONE, &quality),
              D3D_OK);
    EXPECT_EQ(d3d->CheckDeviceMultiSampleType(0, D3DDEVTYPE_HAL, D3DFMT_A8R8G8B8, TRUE,
                                              D3DMULTISAMPLE_4_SAMPLES, &quality),
              D3DERR_NOTAVAILABLE);
}

// The default profile offers hardware vertex processing and vs_2_0 with 256
// constants; the second profile offers neither, and refuses hardware
// vertex processing and vertex shaders.
TEST_F(DeviceTest, CapabilityProfiles) {
    // The fixture's object was created under the default profile, so these caps describe what that
    // profile claims.
    D3DCAPS9 caps;
    ASSERT_EQ(d3d->GetDeviceCaps(0, D3DDEVTYPE_HAL, &caps), D3D_OK);
    EXPECT_TRUE(caps.DevCaps & D3DDEVCAPS_HWTRANSFORMANDLIGHT);
    EXPECT_EQ(caps.VertexShaderVersion, (DWORD)D3DVS_VERSION(2, 0));
    EXPECT_EQ(caps.PixelShaderVersion, (DWORD)D3DPS_VERSION(2, 0));
    EXPECT_EQ(caps.MaxVertexShaderConst, 256u);
    EXPECT_EQ(caps.MaxActiveLights, 8u);
    // Each of the eight lowest DeclTypes capability bits must be set.
    EXPECT_EQ(caps.DeclTypes & 0xFF, 0xFFu);
    // A maximum point size of 1 is consistent with RefusedCalls, where enabling point sprites is
    // refused.
    EXPECT_EQ(caps.MaxPointSize, 1.0f);
    // The cap is left clear, which matches CheckDeviceFormat answering D3DOK_NOAUTOGEN for
    // automatic mipmaps.
    EXPECT_FALSE(caps.Caps2 & D3DCAPS2_CANAUTOGENMIPMAP);
    EXPECT_EQ(d3d->GetDeviceCaps(0, D3DDEVTYPE_REF, &caps), D3DERR_NOTAVAILABLE);
    // The fixture's object is released so that d can hold a new object created under the other
    // profile.
    d3d->Release();

    // The profile is set before Direct3DCreate9 and restored to Default straight after it, and
    // before any ASSERT can end the test. The caps checked next still show the second profile, so
    // the object keeps the profile that was current when it was created.
    tvd3d9::SetCapsProfile(tvd3d9::CapsProfile::NoVertexShaders);
    d3d = Direct3DCreate9(D3D_SDK_VERSION);
    tvd3d9::SetCapsProfile(tvd3d9::CapsProfile::Default);
    ASSERT_NE(d3d, nullptr);
    ASSERT_EQ(d3d->GetDeviceCaps(0, D3DDEVTYPE_HAL, &caps), D3D_OK);
    EXPECT_FALSE(caps.DevCaps & D3DDEVCAPS_HWTRANSFORMANDLIGHT);
    // Only the low 16 bits are compared, because shader version values carry a type tag in their
    // high bits.
    EXPECT_EQ(caps.VertexShaderVersion & 0xFFFF, 0u);
    EXPECT_EQ(caps.PixelShaderVersion & 0xFFFF, 0u);
    // These are minimal windowed parameters, used only to show that hardware vertex processing is
    // refused under this profile.
    D3DPRESENT_PARAMETERS p{};
    p.Windowed = TRUE;
    p.SwapEffect = D3DSWAPEFFECT_COPY;
    p.BackBufferFormat = D3DFMT_A8R8G8B8;
    p.hDeviceWindow = hwnd;
    IDirect3DDevice9* hw = nullptr;
    EXPECT_EQ(
        d3d->CreateDevice(0, D3DDEVTYPE_HAL, hwnd, D3DCREATE_HARDWARE_VERTEXPROCESSING, &p, &hw),
        D3DERR_INVALIDCALL);
    // A refused creation must leave the output pointer null.
    EXPECT_EQ(hw, nullptr);
    // Software vertex processing is accepted under this profile, but vertex shader creation is
    // still refused on the device it produces.
    CreateDevice(D3DFMT_A8R8G8B8, D3DCREATE_SOFTWARE_VERTEXPROCESSING);
    const DWORD tokens[] = {0xFFFE0101, 0x0000FFFF};
    IDirect3DVertexShader9* vs = nullptr;
    EXPECT_EQ(device->CreateVertexShader(tokens, &vs), D3DERR_INVALIDCALL);
    // An SDK version argument of 12 produces no object at all.
    EXPECT_EQ(Direct3DCreate9(12), nullptr);
}
