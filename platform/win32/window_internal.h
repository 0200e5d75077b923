// Private: what a window handle points at, and the seams between the
// window, input, clock and dialog parts of the layer.
#pragma once

#include "platform/win32/win32.h"

#include <string>
#include <utility>
#include <vector>

struct SDL_Window;
union SDL_Event;

struct HWND__ {
    SDL_Window* sdl = nullptr;
    bool ownsSdlWindow = false; // created by CreateWindowEx, destroyed with it

    unsigned sdlId = 0;
    WNDPROC wndProc = nullptr;
    std::string className;
    std::string text;
    DWORD style = 0;
    DWORD exStyle = 0;
    HWND parent = nullptr;
    int clientWidth = 0;
    int clientHeight = 0;
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool acceptFiles = false;

    // Dialogs and their controls.
    bool isDialog = false;
    DLGPROC dialogProc = nullptr;
    bool dialogEnded = false;
    INT_PTR dialogResult = 0;
    std::vector<HWND> controls;
    bool isControl = false;
    int controlId = 0;
    tvwin32::ControlKind controlKind = tvwin32::ControlKind::Static;
    short dluX = 0, dluY = 0, dluCx = 0, dluCy = 0;
    std::vector<std::pair<std::string, LPARAM>> items; // drop-down list entries
    int currentSelection = -1;
};

namespace tvwin32::detail {

bool IsLiveWindow(HWND hwnd);
// Windows that are not made by CreateWindowExA (dialogs and their controls)
// join and leave the list of live windows through these.
void AddWindow(HWND hwnd);
void RemoveWindow(HWND hwnd);
HWND WindowFromSdlId(unsigned id);
// The window that window inputs go to: the newest live top-level window.
HWND InputTargetWindow();

// Turns one SDL event into posted messages. extraMods adds modifier keys
// (kMod*) that an injected input holds down.
void TranslateSdlEvent(const SDL_Event& event, int extraMods);
// Reads SDL's queue and releases the injected inputs that are due.
void PumpInput();

// PC set-1 scan code of an SDL scancode (0 when the key has none), and
// whether the key sends the extended prefix.
int ScanCodeFromSdl(int sdlScancode, bool* extended);
UINT VirtualKeyFromSdl(int sdlScancode);

// The modal dialog running now, if any: it receives the SDL events of its
// own window and the injected dialog inputs.
struct DialogSink {
    virtual ~DialogSink() = default;
    virtual unsigned SdlWindowId() const = 0;
    virtual void OnSdlEvent(const SDL_Event& event) = 0;
    virtual void OnInjected(const InputEvent& event) = 0;
};
void SetActiveDialog(DialogSink* sink);
DialogSink* ActiveDialog();

// Injected inputs that are due at `now`, in order; dialog inputs stay
// pending while no dialog runs.
std::vector<InputEvent> TakeDueInputs(DWORD now, bool dialogActive);
// Injects the script section a due "repeat" input names once more.
void RepeatScript(const InputEvent& repeat);
// Earliest time at which a pending input is due; false when none is.
bool NextInputTime(DWORD* when, bool dialogActive);
// Earliest due timer; false when none is set.
bool NextTimerTime(DWORD* when);
bool HasQueuedMessages();
// Test clock support for the waiting calls.
void JumpTestClockTo(DWORD when);
DWORD AutoStep();
// Waits while the test clock is ahead of the real one (TV_TEST_CLOCK_PACE).
void PaceTestClock();

// Recording of a person's input as a script (TV_INPUT_RECORD).
void RecordLine(const char* fmt, ...);
bool Recording();

void DebugPrint(const char* fmt, ...);

// A request to quit (SDL_QUIT or a caught signal) that no window has been
// told of yet: PumpInput closes the main window with it, a modal dialog
// ends with 0 and leaves it pending for its owner.
void RequestQuit();
bool QuitRequested();
void QuitHandedOver();

} // namespace tvwin32::detail
