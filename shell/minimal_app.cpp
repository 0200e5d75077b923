// The application until the game exists: the shell's defaults bring the
// engine up and down, and every idle step clears and presents the back
// buffer through the device. The on-screen menu (F1 cycles it and its help
// page) sets the clear colour.
#include "shell/shell.h"

#include "engine/d3d9/d3d9device.h"
#include "shell/menu.h"

namespace {

TvInt32 g_cycle = 1, g_shade = 4, g_level = 0;
const char* const kLevelNames[] = {"1", "2"};

void ClearAndPresent() {
    IDirect3DDevice9* device = TvD3D9GetDevice();
    if (!device || !TvD3D9BeginScene()) return;
    // A slow colour cycle shows that frames keep coming.
    uint32_t t = g_cycle ? ShellMilliseconds() / 16 : 0;
    BYTE shade = BYTE(g_shade * 16 + (t % 128));
    device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER,
                  D3DCOLOR_XRGB(32 * (g_level + 1), shade / 2, shade), 1.0f, 0);
    device->EndScene();
    TvD3D9ClearInScene();
    device->Present(nullptr, nullptr, nullptr, nullptr);
}

ShellResult MenuKeys(ShellEvent event, void* record) {
    return MenuKeyHandler(event, static_cast<KeyRecord*>(record));
}

void OpenMenu() {
    if (!MenuOpen(1, nullptr, nullptr)) {
        ShellDebugMessage("the menu cannot be opened");
        return;
    }
    MenuAddInteger("Level", &g_level, nullptr, 0, 1, 1, kLevelNames);
    MenuAddInteger("Shade", &g_shade, nullptr, 0, 7, 1, nullptr);
    MenuAddToggle("Cycle colours_C", &g_cycle, nullptr);
}

} // namespace

ShellResult AppEventHandler(ShellEvent event, void* data) {
    switch (event) {
    case SHELL_OPEN_SHELL:
        ShellDefaultEvent(event, data);
        shellGlobals.windowTitle = "Cinder Dash";
        shellGlobals.width = 640;
        shellGlobals.height = 480;
        return SHELL_HANDLED;
    case SHELL_SETUP_INPUT:
        ShellRegisterInputHandler(SHELL_KEYBOARD, MenuKeys);
        ShellRegisterInputHandler(SHELL_MOUSE, MenuMouseHandler);
        return SHELL_HANDLED;
    case SHELL_START_ENGINE: {
        ShellResult started = ShellDefaultEvent(event, data);
        if (started != SHELL_FAILED) OpenMenu();
        return started;
    }
    case SHELL_STOP_ENGINE:
        MenuClose();
        return ShellDefaultEvent(event, data);
    case SHELL_IDLE:
        ClearAndPresent();
        return SHELL_HANDLED;
    default:
        return SHELL_PASSED;
    }
}
