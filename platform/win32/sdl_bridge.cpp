/*
 * Maps window handles to the SDL windows behind them and back. A handle wrapped here is freed
 * unless it owns its SDL window.
 */
#include "platform/win32/sdl_bridge.h"
#include "platform/win32/window_internal.h"

namespace tvwin32 {

SDL_Window* SdlWindowFromHwnd(HWND hwnd) {
    return hwnd ? hwnd->sdl : nullptr;
}

HWND HwndFromSdlWindow(SDL_Window* window) {
    if (!window) return nullptr;
    HWND hwnd = new HWND__;
    hwnd->sdl = window;
    return hwnd;
}

void ReleaseSdlWindowHandle(HWND hwnd) {
    if (hwnd && !hwnd->ownsSdlWindow) delete hwnd;
}

} // namespace tvwin32
