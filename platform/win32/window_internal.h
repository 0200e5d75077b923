// Private: what a window handle points at.
#pragma once

#include "platform/win32/win32.h"

struct SDL_Window;

struct HWND__ {
    SDL_Window* sdl = nullptr;
    bool ownsSdlWindow = false; // created by CreateWindowEx, destroyed with it
};
