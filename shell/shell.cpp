// The shell's records, the event dispatcher and its defaults, engine
// bring-up and tear-down, and the entry sequence with the main loop.
#include "shell/shell.h"

#include "engine/core/engine.h"
#include "engine/core/image.h"
#include "engine/core/texture.h"
#include "engine/d3d9/d3d9device.h"
#include "shell/charset.h"
#include "shell/filesystem.h"
#include "shell/imagereaders.h"

#include <cstdlib>
#include <cstring>

// The engine-side handlers and records; the window procedure reads and writes these directly, so
// they must live for the whole process.
ShellGlobals shellGlobals;
PlatformGlobals platformGlobals;
// Start values in field order: engine not running, window active, pointer position unknown,
// video-mode selection on; ShellMain writes the same values again before each run.
ShellFlags shellFlags = {0, 1, 0, 1};

namespace {

const char kDefaultTitle[] = "Tavrel Application";
const char kWindowClass[] = "TvAppClass";
constexpr TvUInt32 kResourceArenaSize = 4194304;

// The timer period passed to timeBeginPeriod, or 0 when none was begun; SHELL_CLOSE_SHELL ends
// only a non-zero period.
UINT g_timerPeriod = 0;
// Set once ShellUseDeviceSystem has been called, so that a chosen null system can be told apart
// from no choice at all.
bool g_deviceSystemChosen = false;
const TvDeviceSystem* g_deviceSystem = nullptr;

// The engine's allocator hooks ignore the hint argument and forward to the C heap.
void* HeapAllocate(size_t size, TvUInt32) {
    return malloc(size);
}
void HeapFree(void* block) {
    free(block);
}
void* HeapReallocate(void* block, size_t size, TvUInt32) {
    return realloc(block, size);
}
void* HeapAllocateCleared(size_t count, size_t size, TvUInt32) {
    return calloc(count, size);
}

// Platform stage, then the application; the shell default only where the
// bring-up names one.
ShellResult Ask(ShellEvent event, void* data) {
    // Unlike ShellSendEvent, this neither sets the quit flag nor runs ShellDefaultEvent, so engine
    // bring-up can ask the application about a stage without the default re-entering
    // ShellStartEngine or its steps.
    ShellResult result = PlatformEventHandler(event, data);
    if (result != SHELL_PASSED) return result;
    return AppEventHandler(event, data);
}

void ResetShell() {
    // Every field the application may set is reset here. Because the default runs after
    // AppEventHandler, an application that sets the title or size while handling SHELL_OPEN_SHELL
    // must call ShellDefaultEvent first and then return something other than SHELL_PASSED, or its
    // values are zeroed.
    shellGlobals.windowTitle = kDefaultTitle;
    shellGlobals.width = 0;
    shellGlobals.height = 0;
    shellGlobals.quitRequested = 0;
    shellGlobals.platform = &platformGlobals;
    shellGlobals.keyboard = InputDevice{SHELL_KEYBOARD, 0, nullptr};
    shellGlobals.mouse = InputDevice{SHELL_MOUSE, 0, nullptr};
    shellGlobals.pad = InputDevice{SHELL_PAD, 0, nullptr};
    platformGlobals.fullScreen = 0;
    platformGlobals.lastPointerX = 0.0f;
    platformGlobals.lastPointerY = 0.0f;
    TIMECAPS caps{};
    g_timerPeriod = 0;
    // The minimum period the device reports is requested so that timeGetTime, behind
    // ShellMilliseconds, ticks as finely as the system allows; if either call fails, the period
    // stays 0.
    if (timeGetDevCaps(&caps, sizeof caps) == MMSYSERR_NOERROR &&
        timeBeginPeriod(caps.wPeriodMin) == TIMERR_NOERROR)
        g_timerPeriod = caps.wPeriodMin;
}

} // namespace

ShellResult PlatformEventHandler(ShellEvent event, void* data) {
    // The platform stage fills the heap functions and still passes, so the application sees the
    // filled record next and may replace any of them.
    if (event == SHELL_MEMORY_FUNCTIONS && data) {
        auto* funcs = static_cast<TvMemoryFuncs*>(data);
        funcs->allocate = HeapAllocate;
        funcs->free = HeapFree;
        funcs->reallocate = HeapReallocate;
        funcs->allocateCleared = HeapAllocateCleared;
    }
    return SHELL_PASSED;
}

ShellResult ShellDefaultEvent(ShellEvent event, void* data) {
    switch (event) {
    case SHELL_ARGUMENT:
        // Each command-line argument becomes a file-open request once the engine is running.
        ShellSendEvent(SHELL_OPEN_FILE, data);
        return SHELL_HANDLED;
    case SHELL_ENGINE_READY:
        return SHELL_HANDLED;
    case SHELL_SETUP_IMAGE_READERS:
        return ShellRegisterImageReaders() ? SHELL_HANDLED : SHELL_FAILED;
    case SHELL_START_ENGINE:
        return ShellStartEngine(static_cast<HWND>(data)) ? SHELL_HANDLED : SHELL_FAILED;
    case SHELL_STOP_ENGINE:
        ShellStopEngine();
        return SHELL_HANDLED;
    case SHELL_CHOOSE_DEVICE:
        // The -vms argument reaches this choice through shellFlags.videoModeSelection.
        return ShellChooseDevice(shellFlags.videoModeSelection) ? SHELL_HANDLED : SHELL_FAILED;
    case SHELL_OPEN_SHELL:
        ResetShell();
        return SHELL_HANDLED;
    case SHELL_CLOSE_SHELL:
        if (g_timerPeriod) timeEndPeriod(g_timerPeriod);
        g_timerPeriod = 0;
        return SHELL_HANDLED;
    case SHELL_EARLY_ARGUMENT: {
        const char* argument = static_cast<const char*>(data);
        // Only "-vms" is recognised; every other early argument answers SHELL_FAILED, and
        // ShellMain ignores that answer.
        if (argument && std::strcmp(argument, "-vms") == 0) {
            shellFlags.videoModeSelection = 0;
            return SHELL_HANDLED;
        }
        return SHELL_FAILED;
    }
    default:
        return SHELL_PASSED;
    }
}

ShellResult ShellSendEvent(ShellEvent event, void* data) {
    ShellResult result = PlatformEventHandler(event, data);
    if (result != SHELL_PASSED) return result;
    result = AppEventHandler(event, data);
    // Quit ends the loop whatever the application made of it.
    if (event == SHELL_QUIT) shellGlobals.quitRequested = 1;
    if (result != SHELL_PASSED) return result;
    return ShellDefaultEvent(event, data);
}

int32_t ShellRegisterInputHandler(int32_t kind, ShellInputHandler handler) {
    // A second registration for the same kind replaces the earlier handler; an unknown kind
    // changes nothing and answers 0.
    InputDevice* device = kind == SHELL_KEYBOARD ? &shellGlobals.keyboard
                          : kind == SHELL_MOUSE  ? &shellGlobals.mouse
                          : kind == SHELL_PAD    ? &shellGlobals.pad
                                                 : nullptr;
    if (!device) return 0;
    device->handler = handler;
    device->inUse = 1;
    return 1;
}

ShellResult ShellSendKeyEvent(ShellEvent event, KeyRecord* record) {
    ShellInputHandler handler = shellGlobals.keyboard.handler;
    return handler ? handler(event, record) : SHELL_PASSED;
}

ShellResult ShellSendMouseEvent(ShellEvent event, void* record) {
    ShellInputHandler handler = shellGlobals.mouse.handler;
    return handler ? handler(event, record) : SHELL_PASSED;
}

int32_t ShellStartEngine(HWND window) {
    TvMemoryFuncs memoryFuncs{};
    // The platform stage always passes, so only the application can fail this step.
    if (Ask(SHELL_MEMORY_FUNCTIONS, &memoryFuncs) == SHELL_FAILED) return 0;
    // The core finds its device system through this registration; the
    // Direct3D 9 layer is the only one.
    const TvDeviceSystem* system = g_deviceSystemChosen ? g_deviceSystem : TvD3D9DeviceSystem();
    // When ShellUseDeviceSystem was given null, nothing is installed here and the device system
    // already registered with the core stays in use.
    if (system) TvEngineSetDeviceSystem(system);
    if (!TvEngineInit(&memoryFuncs, 0, kResourceArenaSize)) return 0;
    // Its result is ignored; plugins and input are set up only after this notice.
    Ask(SHELL_ENGINE_READY, nullptr);
    if (Ask(SHELL_ATTACH_PLUGINS, nullptr) == SHELL_FAILED) return 0;
    if (Ask(SHELL_SETUP_INPUT, nullptr) == SHELL_FAILED) return 0;
    HWND openParameter = window;
    // The window handle is passed by address as the open parameter.
    if (!TvEngineOpen(&openParameter)) {
        TvEngineTerm();
        return 0;
    }
    ShellResult chosen = Ask(SHELL_CHOOSE_DEVICE, window);
    // Ask never runs the shell default, so an unanswered choice runs the dialog here; the
    // application may handle it itself or fail it to abort the start.
    if (chosen == SHELL_PASSED)
        chosen = ShellChooseDevice(shellFlags.videoModeSelection) ? SHELL_HANDLED : SHELL_FAILED;
    // Each failure undoes only what has already succeeded, in reverse order: close before term,
    // and stop before close once the engine has started.
    if (chosen == SHELL_FAILED) {
        TvEngineClose();
        TvEngineTerm();
        return 0;
    }
    if (!TvEngineStart()) {
        TvEngineClose();
        TvEngineTerm();
        return 0;
    }
    // The readers need the started engine; the application handles the event to supply its own
    // readers instead.
    if (Ask(SHELL_SETUP_IMAGE_READERS, nullptr) == SHELL_PASSED) ShellRegisterImageReaders();
    if (!TvCharsetQueueOpen()) {
        TvEngineStop();
        TvEngineClose();
        TvEngineTerm();
        return 0;
    }
    if (!TvFsManagerOpen(-1)) return 0;
    return TvFsMount();
}

void ShellStopEngine(void) {
    // Tear-down runs the start sequence backwards. Texture dictionaries are destroyed while the
    // engine is still open, and the file systems are closed before the engine stops.
    TvCharsetQueueClose();
    TvTexDictionaryForAll(
        [](TvTexDictionary* dictionary, void*) -> TvTexDictionary* {
            TvTexDictionaryDestroy(dictionary);
            return dictionary;
        },
        nullptr);
    TvFsManagerClose();
    TvEngineStop();
    TvEngineClose();
    TvEngineTerm();
}

void ShellUseDeviceSystem(const TvDeviceSystem* system) {
    g_deviceSystemChosen = true;
    g_deviceSystem = system;
}

int32_t ShellRegisterImageReaders(void) {
    // Both formats are registered before the results are combined, so a failure of the first does
    // not skip the second.
    TvBool bmp = TvImageRegisterFormat("bmp", TvBmpRead, nullptr);
    TvBool png = TvImageRegisterFormat("png", TvPngRead, nullptr);
    return bmp && png;
}

int ShellMain(HINSTANCE instance, int showCode) {
    shellFlags = ShellFlags{0, 1, 0, 1};
    // The default for this event is ResetShell, which also raises the timer resolution that
    // SHELL_CLOSE_SHELL later releases.
    if (ShellSendEvent(SHELL_OPEN_SHELL, nullptr) == SHELL_FAILED) return 0;

    WNDCLASSA wc{};
    wc.style = CS_BYTEALIGNWINDOW;
    wc.lpfnWndProc = ShellWindowProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    wc.lpszClassName = kWindowClass;
    if (!RegisterClassA(&wc)) return 0;

    int32_t argumentCount = 0;
    char** arguments = ShellSplitCommandLine(GetCommandLineA(), &argumentCount);
    for (int32_t i = 1; i < argumentCount; ++i)
        ShellSendEvent(SHELL_EARLY_ARGUMENT, arguments[i]);

    // shellGlobals.width and height give the client area, and AdjustWindowRect grows the rectangle
    // by the frame and caption. For example, a 640 by 480 client area yields a somewhat larger
    // outer window.
    RECT rect{0, 0, shellGlobals.width, shellGlobals.height};
    AdjustWindowRect(&rect, WS_OVERLAPPEDWINDOW, FALSE);
    HWND window = CreateWindowExA(0, kWindowClass, shellGlobals.windowTitle, WS_OVERLAPPEDWINDOW,
                                  CW_USEDEFAULT, CW_USEDEFAULT, rect.right - rect.left,
                                  rect.bottom - rect.top, nullptr, nullptr, instance, nullptr);
    auto finish = [&]() {
        // The window procedure posted a quit while the window went away;
        // nothing is left to read it, so the queue is emptied for whoever
        // runs next in this process.
        MSG rest;
        while (PeekMessageA(&rest, nullptr, 0, 0, PM_REMOVE)) {
        }
        ShellFreeArguments(arguments);
        UnregisterClassA(kWindowClass, instance);
    };
    if (!window) {
        finish();
        return 0;
    }
    platformGlobals.window = window;
    platformGlobals.instance = instance;

    // Starting goes through ShellSendEvent so the application can wrap or replace it. On failure,
    // SHELL_CLOSE_SHELL is still sent so that the timer period is released.
    if (ShellSendEvent(SHELL_START_ENGINE, window) == SHELL_FAILED) {
        DestroyWindow(window);
        platformGlobals.window = nullptr;
        ShellSendEvent(SHELL_CLOSE_SHELL, nullptr);
        finish();
        return 0;
    }
    // Set only after a successful start; until then, WM_SIZE and WM_TIMER send no events to an
    // engine that is not running.
    shellFlags.engineRunning = 1;

    for (int32_t i = 1; i < argumentCount; ++i)
        ShellSendEvent(SHELL_ARGUMENT, arguments[i]);

    // The application may change the size in this record, but the window is not resized to match.
    ViewRect view{0, 0, shellGlobals.width, shellGlobals.height};
    ShellSendEvent(SHELL_RESIZE_VIEW, &view);

    ShowWindow(window, showCode);
    UpdateWindow(window);
    // Centres the pointer and clears pointerKnown, so the first WM_MOUSEMOVE only records a base
    // and produces no large delta.
    ShellWarpPointer(float(shellGlobals.width) * 0.5f, float(shellGlobals.height) * 0.5f);

    // A loop ended by the quit flag exits with 0; one ended by WM_QUIT
    // exits with the quit code.
    int exitCode = 0;
    MSG msg{};
    while (!shellGlobals.quitRequested) {
        if (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE | PM_NOYIELD)) {
            if (msg.message == WM_QUIT) {
                exitCode = int(msg.wParam);
                break;
            }
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        } else if (shellFlags.windowActive) {
            if (shellFlags.engineRunning) ShellSendEvent(SHELL_IDLE, nullptr);
        } else {
            WaitMessage();
        }
    }

    // Cleared before the engine stops, so messages raised during tear-down (size, timer, sizing)
    // send no idle or resize events.
    shellFlags.engineRunning = 0;
    ShellSendEvent(SHELL_STOP_ENGINE, nullptr);
    DestroyWindow(window);
    platformGlobals.window = nullptr;
    ShellSendEvent(SHELL_CLOSE_SHELL, nullptr);
    finish();
    return exitCode;
}
