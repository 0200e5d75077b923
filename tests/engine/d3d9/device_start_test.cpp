// The device system on the real back end: start, scenes, lost-device
// recovery through the module hooks, and stop.
#include "engine/d3d9/d3d9device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <xmmintrin.h>

namespace {

std::vector<std::string> calls;

// Each Slot value makes its own set of static functions, so the three instantiations below
// register three separate hooks whose log entries carry their slot number. The log therefore shows
// the order in which the device system visits the slots.
template <int Slot> struct Hooks {
    // Returning 1 reports success, so a start hook never makes the start request fail.
    static TvBool Start() {
        calls.push_back("start " + std::to_string(Slot));
        return 1;
    }
    static void Stop() { calls.push_back("stop " + std::to_string(Slot)); }
    static void Invalidate() { calls.push_back("invalidate " + std::to_string(Slot)); }
    static TvBool Restore() {
        calls.push_back("restore " + std::to_string(Slot));
        return 1;
    }
    static void Install() {
        TvD3D9ModuleHooks hooks{Start, Stop, Invalidate, Restore};
        TvD3D9SetModuleHooks(TvD3D9ModuleSlot(Slot), &hooks);
    }
};

// The return of RegisterClassA is ignored; the window is only created and never shown, and the
// device system reads its size on start.
HWND MakeWindow(int width, int height) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "DeviceTest";
    RegisterClassA(&wc);
    return CreateWindowExA(0, "DeviceTest", "device test", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                           CW_USEDEFAULT, width, height, nullptr, nullptr, nullptr, nullptr);
}

// One test walks the whole life cycle because each step needs the state the previous step left
// behind.
TEST(DeviceStart, StartSceneLossRecoveryAndStop) {
    // The device system must be chosen before TvEngineInit, because init is what fills the format
    // table used later.
    ASSERT_TRUE(TvEngineSetDeviceSystem(TvD3D9DeviceSystem()));
    ASSERT_TRUE(TvEngineInit(nullptr, 0, 4194304)); // fills the format table
    HWND window = MakeWindow(320, 240);
    ASSERT_NE(window, nullptr);
    TvDevice device{};
    // The requests go in the order the engine issues them: GETDEVICE, OPEN with the window handle,
    // then querying and selecting a mode before START.
    ASSERT_TRUE(TvD3D9DeviceRequest(tvDEVREQ_GETDEVICE, &device, nullptr, 0));
    ASSERT_TRUE(TvD3D9DeviceRequest(tvDEVREQ_OPEN, nullptr, &window, 0));
    TvInt32 count = 0;
    ASSERT_TRUE(TvD3D9DeviceRequest(tvDEVREQ_NUMMODES, &count, nullptr, 0));
    ASSERT_GT(count, 0);
    TvVideoMode mode{};
    ASSERT_TRUE(TvD3D9DeviceRequest(tvDEVREQ_MODEINFO, &mode, nullptr, 0));
    EXPECT_EQ(mode.flags, 0u); // entry 0 is the desktop, windowed
    // SETMODE with index 0 picks the windowed desktop entry that MODEINFO just reported.
    ASSERT_TRUE(TvD3D9DeviceRequest(tvDEVREQ_SETMODE, nullptr, nullptr, 0));

    // Hooks are installed after the mode is set but before START, so the start log below holds
    // exactly the start calls.
    Hooks<tvD3D9MODULE_STATECACHE>::Install();
    Hooks<tvD3D9MODULE_LIGHTCACHE>::Install();
    Hooks<tvD3D9MODULE_BUFFERPOOL>::Install();
    // The variable is static so that the captureless lambda can reach it and still convert to the
    // plain callback pointer.
    static int afterResets = 0;
    TvD3D9SetAfterResetCallback([] { ++afterResets; });

    ASSERT_TRUE(TvD3D9DeviceRequest(tvDEVREQ_START, nullptr, nullptr, 0));
    IDirect3DDevice9* d3d = TvD3D9GetDevice();
    ASSERT_NE(d3d, nullptr);
    EXPECT_NE(TvD3D9GetBackBuffer(), nullptr);
    EXPECT_NE(TvD3D9GetDepthSurface(), nullptr);
    const D3DPRESENT_PARAMETERS* pp = TvD3D9GetPresentParameters();
    EXPECT_TRUE(pp->Windowed);
    EXPECT_EQ(pp->SwapEffect, D3DSWAPEFFECT_COPY);
    EXPECT_EQ(pp->BackBufferWidth, 320u); // 0 asked for the client width; creation fills it in
    EXPECT_TRUE(pp->EnableAutoDepthStencil);
    // START calls each installed hook's Start once, in ascending slot number.
    EXPECT_EQ(calls, (std::vector<std::string>{"start 0", "start 2", "start 7"}));
    EXPECT_FALSE(TvD3D9DeviceRequest(tvDEVREQ_SETMODE, nullptr, nullptr, 0)); // not once started
    EXPECT_TRUE(TvD3D9DeviceRequest(tvDEVREQ_TEXMEMORY, &count, nullptr, 0));
    EXPECT_GT(count, 0);
    EXPECT_TRUE(TvD3D9DeviceRequest(tvDEVREQ_FOCUS, nullptr, nullptr, 1));
    EXPECT_TRUE(TvD3D9DeviceRequest(tvDEVREQ_AFTERSTART, nullptr, nullptr, 0));
    // AFTERSTART is expected to set that bit of the SSE control register, but only when the CPU
    // reports SSE.
    if (TvD3D9GetCpuFeatures().sse) {
        EXPECT_NE(_mm_getcsr() & 0x8000u, 0u);
    }

    ASSERT_TRUE(TvD3D9BeginScene());
    EXPECT_TRUE(TvD3D9InScene());
    // A second BeginScene while a scene is open still returns true instead of failing.
    EXPECT_TRUE(TvD3D9BeginScene()); // already open
    EXPECT_EQ(d3d->Clear(0, nullptr, D3DCLEAR_TARGET, D3DCOLOR_XRGB(0, 0, 255), 1.0f, 0), D3D_OK);
    d3d->EndScene();
    // EndScene went straight to the Direct3D device, so the system's in-scene flag is cleared by
    // hand before the next BeginScene.
    TvD3D9ClearInScene();
    d3d->Present(nullptr, nullptr, nullptr, nullptr);

    // Lost and not yet resettable: the scene fails every frame and nothing
    // is touched; once resettable, the device is reset and rebuilt.
    calls.clear();
    // With 2, the next two BeginScene calls find the device lost and not yet resettable, and the
    // third finds it resettable.
    tvd3d9::ForceDeviceLoss(d3d, 2);
    EXPECT_FALSE(TvD3D9BeginScene());
    EXPECT_FALSE(TvD3D9BeginScene());
    EXPECT_FALSE(TvD3D9InScene());
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(afterResets, 0);
    // This third call resets the device: every slot is invalidated in ascending order, restores
    // run in the order 0, 7, 2, and then the after-reset callback runs once.
    ASSERT_TRUE(TvD3D9BeginScene());
    EXPECT_EQ(calls, (std::vector<std::string>{"invalidate 0", "invalidate 2", "invalidate 7",
                                               "restore 0", "restore 7", "restore 2"}));
    EXPECT_EQ(afterResets, 1);
    EXPECT_EQ(d3d->Clear(0, nullptr, D3DCLEAR_TARGET, D3DCOLOR_XRGB(255, 0, 0), 1.0f, 0), D3D_OK);
    d3d->EndScene();
    TvD3D9ClearInScene();
    EXPECT_EQ(d3d->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK);

    calls.clear();
    EXPECT_TRUE(TvD3D9DeviceRequest(tvDEVREQ_STOP, nullptr, nullptr, 0));
    // STOP calls the Stop hooks in the same order as the restores above, releases the device, and
    // leaves BeginScene failing.
    EXPECT_EQ(calls, (std::vector<std::string>{"stop 2", "stop 7", "stop 0"}));
    EXPECT_EQ(TvD3D9GetDevice(), nullptr);
    EXPECT_FALSE(TvD3D9BeginScene());
    EXPECT_TRUE(TvD3D9DeviceRequest(tvDEVREQ_CLOSE, nullptr, nullptr, 0));
    // Hook slots and the callback are global, so all of them are cleared so that nothing here
    // reaches another test.
    for (int slot = 0; slot < tvD3D9MODULE_COUNT; ++slot)
        TvD3D9SetModuleHooks(TvD3D9ModuleSlot(slot), nullptr);
    TvD3D9SetAfterResetCallback(nullptr);
    DestroyWindow(window);
    EXPECT_TRUE(TvEngineTerm());
}

} // namespace
