// Recording the GL calls of a frame and playing them without the device.
#include "tests/support/device_fixture.h"

namespace {

// A 2 x 2 texture of one colour, uploaded by a first draw.
IDirect3DTexture9* SolidTexture(IDirect3DDevice9* device, D3DCOLOR colour) {
    IDirect3DTexture9* texture = nullptr;
    if (FAILED(
            device->CreateTexture(2, 2, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &texture, nullptr)))
        return nullptr;
    D3DLOCKED_RECT locked{};
    if (FAILED(texture->LockRect(0, &locked, nullptr, 0))) return texture;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x)
            static_cast<D3DCOLOR*>(locked.pBits)[y * locked.Pitch / 4 + x] = colour;
    texture->UnlockRect(0);
    return texture;
}

} // namespace

// The frame drawn through the device and the same frame played from its
// recording, after the back buffer was cleared to something else, give the
// same pixels; the recording counts its draws, swap and looks.
TEST_F(DeviceTest, RecordedFramePlaysTheSamePicture) {
    CreateDevice();
    IDirect3DTexture9* texture = SolidTexture(device, 0xFF2040C0);
    ASSERT_NE(texture, nullptr);
    ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE), D3D_OK);
    auto frame = [&] {
        device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF101010, 1.0f, 0);
        device->SetTexture(0, nullptr);
        DrawRect(1, 1, 9, 9, 0xFFFF0000);
        DrawRect(10, 1, 18, 9, 0xFF00FF00); // another colour, the same look
        device->SetTexture(0, texture);
        DrawRect(1, 12, 20, 30, 0xFFFFFFFF);
        device->Present(nullptr, nullptr, nullptr, nullptr);
    };
    frame(); // uploads the texture and builds the programs
    tvd3d9::GlRecording* recording = tvd3d9::StartGlRecording(device);
    ASSERT_NE(recording, nullptr);
    EXPECT_EQ(tvd3d9::StartGlRecording(device), nullptr) << "one recording at a time";
    frame();
    tvd3d9::GlRecordingInfo info;
    ASSERT_TRUE(tvd3d9::StopGlRecording(recording, &info)) << info.unplayable;
    EXPECT_EQ(info.draws, 3u);
    EXPECT_EQ(info.swaps, 1u);
    EXPECT_EQ(info.materials, 2u);
    EXPECT_GT(info.calls, info.draws);
    EXPECT_GT(info.dataBytes, 0u); // the vertices of the user-memory draws
    Read();
    const std::vector<BYTE> drawn = pixels;
    EXPECT_RGBA_NEAR(Pixel(4, 4), (Rgba{255, 0, 0, 255}), 0);
    EXPECT_RGBA_NEAR(Pixel(5, 20), (Rgba{0x20, 0x40, 0xC0, 255}), 1);

    device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF0000FF, 1.0f, 0);
    Read();
    ASSERT_NE(pixels, drawn);
    ASSERT_TRUE(tvd3d9::PlayGlRecording(recording));
    Read();
    EXPECT_EQ(pixels, drawn);
    tvd3d9::FreeGlRecording(recording);
    texture->Release();
}

// A frame that makes or uploads a GL object cannot be played again; the
// recording names the first such call, playing it does nothing, and
// freeing a running recording stops it so that another can start.
TEST_F(DeviceTest, RecordingThatCreatesObjectsIsNotPlayable) {
    CreateDevice();
    tvd3d9::GlRecording* recording = tvd3d9::StartGlRecording(device);
    ASSERT_NE(recording, nullptr);
    IDirect3DTexture9* texture = SolidTexture(device, 0xFFFFFFFF);
    ASSERT_NE(texture, nullptr);
    device->SetTexture(0, texture);
    DrawRect(0, 0, 4, 4, 0xFFFFFFFF);
    tvd3d9::GlRecordingInfo info;
    EXPECT_FALSE(tvd3d9::StopGlRecording(recording, &info));
    EXPECT_EQ(info.unplayable.rfind("gl", 0), 0u) << info.unplayable;
    EXPECT_FALSE(tvd3d9::PlayGlRecording(recording));
    tvd3d9::FreeGlRecording(recording);

    recording = tvd3d9::StartGlRecording(device);
    ASSERT_NE(recording, nullptr);
    tvd3d9::FreeGlRecording(recording); // still running
    recording = tvd3d9::StartGlRecording(device);
    EXPECT_NE(recording, nullptr);
    tvd3d9::FreeGlRecording(recording);
    EXPECT_FALSE(tvd3d9::PlayGlRecording(nullptr));
    texture->Release();
}
