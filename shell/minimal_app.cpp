// The application until the game exists: the shell's defaults bring the
// engine up and down, and every idle step clears and presents the back
// buffer through the device.
#include "shell/shell.h"

#include "engine/d3d9/d3d9device.h"

namespace {

void ClearAndPresent() {
    IDirect3DDevice9* device = TvD3D9GetDevice();
    if (!device || !TvD3D9BeginScene()) return;
    // A slow colour cycle shows that frames keep coming.
    uint32_t t = ShellMilliseconds() / 16;
    BYTE shade = BYTE(64 + (t % 128));
    device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER,
                  D3DCOLOR_XRGB(32, shade / 2, shade), 1.0f, 0);
    device->EndScene();
    TvD3D9ClearInScene();
    device->Present(nullptr, nullptr, nullptr, nullptr);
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
    case SHELL_IDLE:
        ClearAndPresent();
        return SHELL_HANDLED;
    default:
        return SHELL_PASSED;
    }
}
