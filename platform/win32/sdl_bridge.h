// Private seam between the two platform layers: the rendering device opens
// its OpenGL context on the SDL window that stands behind a window handle.
// Nothing outside platform/ includes this header.
#pragma once

#include "platform/win32/win32.h"

struct SDL_Window;

namespace tvwin32 {

// The SDL window behind hwnd, or nullptr if hwnd is not a live window.
SDL_Window* SdlWindowFromHwnd(HWND hwnd);

// Wraps a window the caller created with SDL (SDL_WINDOW_OPENGL) in a window
// handle, for device tests that run without the shell. The handle is released
// by DestroyWindow or ReleaseSdlWindowHandle; the SDL window stays the
// caller's.
HWND HwndFromSdlWindow(SDL_Window* window);
void ReleaseSdlWindowHandle(HWND hwnd);

} // namespace tvwin32
