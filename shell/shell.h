// The program around the game: entry point, the one window and its message
// loop, the event protocol with the application, engine bring-up and
// tear-down, the device-selection dialog, key translation, debug output and
// the millisecond clock.
//
// What it owns: the records ShellGlobals and PlatformGlobals (static
// lifetime), the window class "TvAppClass" and the window, the argument
// block, the input-device handlers, and the engine between
// SHELL_START_ENGINE and SHELL_STOP_ENGINE.
//
// Call order: ShellMain runs everything: SHELL_OPEN_SHELL, early arguments,
// the window, SHELL_START_ENGINE (memory functions, TvEngineInit, plugins,
// input, TvEngineOpen, device choice, TvEngineStart, image readers, file
// systems), arguments, the first SHELL_RESIZE_VIEW, the loop, then
// SHELL_STOP_ENGINE, the window's end and SHELL_CLOSE_SHELL. The
// application answers through AppEventHandler, which it supplies; it may
// run a shell default itself with ShellDefaultEvent and add its own work.
//
// Promises about bad input: command lines of any bytes are split without
// reading past their end; key messages with any scan code give key code 255
// when the code has no entry; dropped paths longer than the path limit are
// cut, never overrun; events for devices without a handler are passed.
//
// Left to callers: everything runs on one thread; handlers may be called
// from inside the window procedure as well as from the loop.
#pragma once

#include "platform/win32/win32.h"

#include <cstdint>

struct TvCamera;
struct TvDeviceSystem;

enum ShellEvent : int32_t {
    SHELL_RESIZE_VIEW = 0,
    SHELL_ARGUMENT = 1,
    SHELL_OPEN_FILE = 2,
    SHELL_ENGINE_READY = 3,
    SHELL_SETUP_INPUT = 4,
    SHELL_LEFT_PRESS = 5,
    SHELL_LEFT_RELEASE = 6,
    SHELL_POINTER_MOVE = 7,
    SHELL_WHEEL = 8,
    SHELL_ATTACH_PLUGINS = 9,
    SHELL_SETUP_IMAGE_READERS = 10,
    SHELL_RIGHT_PRESS = 11,
    SHELL_RIGHT_RELEASE = 12,
    SHELL_START_ENGINE = 13,
    SHELL_STOP_ENGINE = 14,
    SHELL_CHOOSE_DEVICE = 15,
    SHELL_OPEN_SHELL = 16,
    SHELL_CLOSE_SHELL = 17,
    SHELL_IDLE = 18,
    SHELL_KEY_PRESS = 19,
    SHELL_KEY_RELEASE = 20,
    SHELL_QUIT = 21,
    SHELL_EARLY_ARGUMENT = 28,
    SHELL_ACTIVATE = 29,
    SHELL_MEMORY_FUNCTIONS = 30,
};

// Any non-zero result counts as success for callers that only need that.
enum ShellResult : int32_t {
    SHELL_FAILED = 0,
    SHELL_HANDLED = 1,
    SHELL_PASSED = 2,
};

// ---- Event records --------------------------------------------------------------
struct ViewRect {
    int32_t x, y, width, height; // the handler may change width and height
};

struct KeyRecord {
    int32_t scanIndex; // 0-255: scan code, plus 128 for extended keys
    int32_t keyCode;   // from the key table; 255 for no key
};

struct MouseRecord {
    float x, y;           // client pixels
    float deltaX, deltaY; // pointer moves only
    int32_t shift;        // button presses only
    int32_t control;
};

struct WheelRecord {
    int32_t forward; // 1 when turned away from the user (or not at all)
};

// ---- Input devices ----------------------------------------------------------------
enum : int32_t { SHELL_KEYBOARD = 0, SHELL_MOUSE = 1, SHELL_PAD = 2 };

typedef ShellResult (*ShellInputHandler)(ShellEvent event, void* record);

struct InputDevice {
    int32_t kind;
    int32_t inUse;
    ShellInputHandler handler;
};

// ---- The two records ---------------------------------------------------------------
struct PlatformGlobals {
    HWND window;
    HINSTANCE instance;
    int32_t fullScreen;
    float lastPointerX, lastPointerY;
};

struct ShellGlobals {
    const char* windowTitle;
    int32_t width, height;
    int32_t quitRequested;
    PlatformGlobals* platform;
    InputDevice keyboard;
    InputDevice mouse;
    InputDevice pad;
};

extern ShellGlobals shellGlobals;
extern PlatformGlobals platformGlobals;

// Shell-wide flags beside the two records.
struct ShellFlags {
    int32_t engineRunning;      // from a successful start until the loop ends
    int32_t windowActive;       // follows WM_ACTIVATE; 1 at start
    int32_t pointerKnown;       // 0 until the first move after a warp
    int32_t videoModeSelection; // 1; cleared by "-vms"
};
extern ShellFlags shellFlags;

// ---- Events --------------------------------------------------------------------------
// Supplied by the application.
ShellResult AppEventHandler(ShellEvent event, void* data);
// The fixed first stage: fills the memory functions, passes everything.
ShellResult PlatformEventHandler(ShellEvent event, void* data);
// The dispatcher: platform stage, application, quit flag, shell default.
ShellResult ShellSendEvent(ShellEvent event, void* data);
// The shell's default for an event (SHELL_PASSED for events without one);
// for applications that want the default before their own work.
ShellResult ShellDefaultEvent(ShellEvent event, void* data);

int32_t ShellRegisterInputHandler(int32_t kind, ShellInputHandler handler);
ShellResult ShellSendKeyEvent(ShellEvent event, KeyRecord* record);
ShellResult ShellSendMouseEvent(ShellEvent event, void* record);

// ---- Entry, window and engine -----------------------------------------------------------
// The program: returns the process exit code.
int ShellMain(HINSTANCE instance, int showCode);
LRESULT CALLBACK ShellWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
int32_t ShellStartEngine(HWND window);
// The device system ShellStartEngine installs before TvEngineInit: the
// Direct3D 9 one unless replaced here. Null installs none, keeping the
// one already installed (tests bring their own).
void ShellUseDeviceSystem(const TvDeviceSystem* system);
void ShellStopEngine(void);
int32_t ShellRegisterImageReaders(void);

// Splits a command line into arguments; the block holds the pointer array
// followed by the text, is freed with ShellFreeArguments, and *count gets
// the number of arguments (the program name included). Null when the block
// cannot be allocated.
char** ShellSplitCommandLine(const char* line, int32_t* count);
void ShellFreeArguments(char** arguments);

// ---- Device choice -----------------------------------------------------------------------
enum : int32_t { SHELL_MAX_SUBSYSTEMS = 16, SHELL_DEVICE_DIALOG = 104 };
enum : int32_t {
    SHELL_IDC_SUBSYSTEM = 1000,
    SHELL_IDC_VIDEOMODE = 1001,
    SHELL_IDC_EXIT = 1002,
    SHELL_IDC_PROMPT = 1005,
};
// Shows the "Device Selection" dialog over the window and selects the
// chosen subsystem and mode; 0 on EXIT or refusal.
int32_t ShellChooseDevice(int32_t videoModeSelection);
INT_PTR CALLBACK ShellDeviceDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// ---- Keys, debug output, memory, clock, paths ---------------------------------------------
// The key code of a scan index (255 for none, and for indices outside 0-255).
int32_t ShellKeyCode(int32_t scanIndex);
KeyRecord ShellKeyRecordFromLParam(LPARAM lParam);

void ShellDebugMessage(const char* text);
// Client pixels; only while the window is active. The next pointer move
// then sends nothing and becomes the base of the following deltas.
void ShellWarpPointer(float x, float y);
uint32_t ShellMilliseconds(void);
// A copy (engine allocator) with every '/' turned into '\'; null when it
// cannot be allocated. ShellFreeString frees it and ignores null.
char* ShellMakeNativePath(const char* path);
void ShellFreeString(char* text);
// Shows the camera's raster in the shell window.
void ShellCameraPresent(TvCamera* camera);
