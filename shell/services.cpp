// Small services the rest of the program relies on: debug output, the
// pointer warp, the clock, native paths and presenting a camera.
#include "shell/shell.h"

#include "engine/core/camera.h"
#include "engine/core/engine.h"

void ShellDebugMessage(const char* text) {
    OutputDebugStringA("Error: ");
    OutputDebugStringA(text ? text : "");
    OutputDebugStringA("\n");
    // A release then a press of "no key": the release stops the menu's
    // auto-repeat, and nothing acts on key code 255.
    if (shellGlobals.keyboard.handler) {
        KeyRecord none{255, 255};
        ShellSendKeyEvent(SHELL_KEY_RELEASE, &none);
        if (shellGlobals.keyboard.handler) ShellSendKeyEvent(SHELL_KEY_PRESS, &none);
    }
}

void ShellWarpPointer(float x, float y) {
    if (!shellFlags.windowActive) return;
    shellFlags.pointerKnown = 0;
    POINT point{LONG(x), LONG(y)};
    ClientToScreen(platformGlobals.window, &point);
    SetCursorPos(point.x, point.y);
}

uint32_t ShellMilliseconds(void) {
    return timeGetTime();
}

char* ShellMakeNativePath(const char* path) {
    if (!path) return nullptr;
    size_t length = 0;
    while (path[length])
        ++length;
    char* copy = static_cast<char*>(TvMalloc(length + 1, tvHINTTEMPORARY));
    if (!copy) return nullptr;
    for (size_t i = 0; i <= length; ++i)
        copy[i] = path[i] == '/' ? '\\' : path[i];
    return copy;
}

void ShellFreeString(char* text) {
    if (text) TvFree(text);
}

void ShellCameraPresent(TvCamera* camera) {
    TvCameraShowRaster(camera, platformGlobals.window, 0);
}
