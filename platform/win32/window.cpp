// Window classes, windows, the message queue, timers, mouse and drag and
// drop. Each top-level window is one SDL window; SDL's events become the
// messages Windows would post, with the standard parameter encodings.
#include "platform/win32/sdl_bridge.h"
#include "platform/win32/window_internal.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Emulates the Win32 window and message API on SDL: classes are registered by name, windows are
// hidden SDL OpenGL windows, and one process-wide FIFO holds every posted MSG. Each PeekMessageA
// call, and each pass of WaitMessage, first runs PumpInput, which polls SDL and replays injected
// inputs through TranslateSdlEvent. That routes each event to the active dialog, to the window
// with its SDL id, or to the newest top-level window, and posts the matching messages.
// PeekMessageA then hands out queued messages first, then WM_QUIT, then at most one due timer. A
// dropped file list lives in an HDROP__ whose pointer rides in WM_DROPFILES's wParam until
// DragFinish, DefWindowProcA or DestroyWindow deletes it.
struct HDROP__ {
    std::vector<std::string> files;
};

namespace tvwin32::detail {
namespace {

// A registered class: a copy of the caller's WNDCLASSA plus its own copy of the name, so the
// caller's string need not outlive the registration.
struct WindowClass {
    WNDCLASSA wc;
    std::string name;
};

// One SetTimer entry, keyed by (hwnd, id). due is an absolute timeGetTime value compared with
// wrap-safe signed subtraction, and proc, when set, is called by DispatchMessageA in place of the
// window procedure.
struct Timer {
    HWND hwnd;
    UINT_PTR id;
    UINT elapse;
    DWORD due;
    TIMERPROC proc;
};

std::vector<WindowClass> g_classes;
// Every handle that IsLiveWindow accepts is in this list. InputTargetWindow scans it newest first.
std::vector<HWND> g_windows; // live windows, oldest first
std::deque<MSG> g_queue;
std::vector<Timer> g_timers;
// WM_QUIT is a flag, not a queue entry, so it is handed out only after the queue is empty, and at
// most one is pending.
bool g_quitPosted = false;
int g_quitCode = 0;
HWND g_capture = nullptr;
int g_mods = 0; // modifier keys held, from the key events seen
// Set by SetCursorPos so that SDL's own report of the warp is dropped (see the mouse motion case
// in TranslateSdlEvent).
bool g_warpPending = false;
int g_warpX = 0, g_warpY = 0;
// Collects SDL_DROPFILE events between the first file and SDL_DROPCOMPLETE. g_dropWindow is the
// SDL id the first file named.
HDROP__* g_dropInProgress = nullptr;
unsigned g_dropWindow = 0;
int g_videoRefs = 0;

HINSTANCE__* const kModule = reinterpret_cast<HINSTANCE__*>(uintptr_t(0x400000));

// Starts SDL video on the first window and keeps it up. g_videoRefs rises only here and only once,
// so later calls return at once and PumpInput and WaitMessage use it to tell whether SDL events
// can be polled.
bool VideoUp() {
    if (g_videoRefs > 0) return true;
    tvwin32::CatchQuitSignals();
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        DebugPrint("win32: video unavailable: %s\n", SDL_GetError());
        return false;
    }
    ++g_videoRefs;
    // Destroying the last OpenGL window would unload the GL driver; one
    // load held for the whole run keeps it, as it stays on Windows.
    if (SDL_GL_LoadLibrary(nullptr) != 0)
        DebugPrint("win32: no OpenGL library: %s\n", SDL_GetError());
    return true;
}
// SDL's video stays up once started: quitting it unloads the GL driver
// libraries, and a later window would load them all over again.
void VideoDown() {}

// Class names match without regard to case, so "Main" and "MAIN" are one class. Lookup is a linear
// scan.
WindowClass* FindClass(const char* name) {
    for (WindowClass& c : g_classes)
        if (SDL_strcasecmp(c.name.c_str(), name) == 0) return &c;
    return nullptr;
}

// Builds the MK_* flags of mouse messages from the held-button mask and the tracked modifiers plus
// any injected ones. Alt has no MK_ flag and is ignored, and buttons other than left, right and
// middle add nothing.
DWORD MouseKeyFlags(Uint32 buttons, int extraMods) {
    DWORD flags = 0;
    if (buttons & SDL_BUTTON_LMASK) flags |= MK_LBUTTON;
    if (buttons & SDL_BUTTON_RMASK) flags |= MK_RBUTTON;
    if (buttons & SDL_BUTTON_MMASK) flags |= MK_MBUTTON;
    int mods = g_mods | extraMods;
    if (mods & kModShift) flags |= MK_SHIFT;
    if (mods & kModControl) flags |= MK_CONTROL;
    return flags;
}

// Maps only the six modifier scancodes to modifier bits. Every other key returns 0, so the g_mods
// updates in TranslateKey leave it unchanged for them.
int ModFromScancode(SDL_Scancode sc) {
    switch (sc) {
    case SDL_SCANCODE_LSHIFT:
    case SDL_SCANCODE_RSHIFT:
        return kModShift;
    case SDL_SCANCODE_LCTRL:
    case SDL_SCANCODE_RCTRL:
        return kModControl;
    case SDL_SCANCODE_LALT:
    case SDL_SCANCODE_RALT:
        return kModAlt;
    default:
        return 0;
    }
}

// Updated for every button event, including X buttons that post nothing, and read by MouseKeyFlags
// for move, button and wheel messages.
Uint32 g_buttons = 0; // buttons held, from the button events seen

// Appends to the back of the shared queue, stamped with the current time. There is no check on
// hwnd; callers pass a live window or null.
void Post(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    MSG msg{};
    msg.hwnd = hwnd;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    msg.time = timeGetTime();
    g_queue.push_back(msg);
}

// The client size changed (or the window was minimised or restored):
// post WM_SIZE once per real change.
void ClientSizeChanged(HWND hwnd, int width, int height, bool minimized) {
    // A minimise posts SIZE_MINIMIZED with a 0x0 size only on the first report, so ShowWindow's
    // immediate post and SDL's later event produce one WM_SIZE between them.
    if (minimized) {
        if (hwnd->minimized) return;
        hwnd->minimized = true;
        Post(hwnd, WM_SIZE, SIZE_MINIMIZED, MAKELPARAM(0, 0));
        return;
    }
    bool wasMinimized = hwnd->minimized;
    hwnd->minimized = false;
    // Coming back from minimised always posts, even at an unchanged size. Otherwise an unchanged
    // size posts nothing, so SIZE_CHANGED and RESIZED for one resize give one WM_SIZE.
    if (!wasMinimized && width == hwnd->clientWidth && height == hwnd->clientHeight) return;
    hwnd->clientWidth = width;
    hwnd->clientHeight = height;
    // The size kind comes from the maximized flag, which TranslateWindowEvent sets before calling
    // here.
    Post(hwnd, WM_SIZE, hwnd->maximized ? SIZE_MAXIMIZED : SIZE_RESTORED,
         MAKELPARAM(width, height));
}

void TranslateWindowEvent(HWND hwnd, const SDL_WindowEvent& w) {
    switch (w.event) {
    case SDL_WINDOWEVENT_SIZE_CHANGED:
    case SDL_WINDOWEVENT_RESIZED:
        ClientSizeChanged(hwnd, w.data1, w.data2, false);
        break;
    case SDL_WINDOWEVENT_MINIMIZED:
        ClientSizeChanged(hwnd, 0, 0, true);
        break;
    case SDL_WINDOWEVENT_MAXIMIZED:
        hwnd->maximized = true;
        // SDL's maximise event carries no size, so the size is read from the window. The stored
        // size is the fallback if the query fails.
        if (hwnd->sdl) {
            int width = hwnd->clientWidth, height = hwnd->clientHeight;
            SDL_GetWindowSize(hwnd->sdl, &width, &height);
            ClientSizeChanged(hwnd, width, height, false);
        }
        break;
    case SDL_WINDOWEVENT_RESTORED:
        hwnd->maximized = false;
        // Only a restore from minimised reposts the stored size here. Any other change of size
        // arrives through its own size events.
        if (hwnd->minimized) ClientSizeChanged(hwnd, hwnd->clientWidth, hwnd->clientHeight, false);
        break;
    case SDL_WINDOWEVENT_FOCUS_GAINED:
        Post(hwnd, WM_ACTIVATE, MAKEWPARAM(WA_ACTIVE, 0), 0);
        if (Recording()) RecordLine("activate");
        break;
    case SDL_WINDOWEVENT_FOCUS_LOST:
        Post(hwnd, WM_ACTIVATE, MAKEWPARAM(WA_INACTIVE, 0), 0);
        if (Recording()) RecordLine("deactivate");
        break;
    case SDL_WINDOWEVENT_CLOSE:
        Post(hwnd, WM_CLOSE, 0, 0);
        if (Recording()) RecordLine("close");
        break;
    default:
        break;
    }
}

// Turns an SDL key event into WM_(SYS)KEYDOWN/UP with wParam the virtual key and lParam in the
// Windows bit layout.
void TranslateKey(HWND hwnd, const SDL_KeyboardEvent& k, int extraMods) {
    bool down = k.type == SDL_KEYDOWN;
    int mod = ModFromScancode(k.keysym.scancode);
    // Alt is added before altHeld is read and removed after it, so both the Alt key's own press
    // and release carry the context bit and are sent as system keys.
    if (down) g_mods |= mod;
    bool altHeld = ((g_mods | extraMods) & kModAlt) != 0;
    if (!down) g_mods &= ~mod;
    bool extended = false;
    int scan = ScanCodeFromSdl(k.keysym.scancode, &extended);
    UINT vk = VirtualKeyFromSdl(k.keysym.scancode);
    // Windows sends F10 and every key pressed while Alt is held as system keys.
    bool system = altHeld || k.keysym.scancode == SDL_SCANCODE_F10;
    UINT message = down ? (system ? WM_SYSKEYDOWN : WM_KEYDOWN) : (system ? WM_SYSKEYUP : WM_KEYUP);
    // Bit 0 is a repeat count of 1, bits 16 to 23 the scan code, bit 24 the extended flag, bit 29
    // Alt held, bit 30 the previous state (set on repeats and releases) and bit 31 set on release.
    // For example, a first press of a key with scan code 0x1E while Alt is held gives 0x001E0001 |
    // 0x20000000 = 0x201E0001.
    DWORD lParam = 1u | (DWORD(scan) << 16) | (extended ? 1u << 24 : 0u) |
                   (altHeld ? 1u << 29 : 0u) | ((!down || k.repeat) ? 1u << 30 : 0u) |
                   (!down ? 1u << 31 : 0u);
    Post(hwnd, message, vk, LPARAM(LONG(lParam)));
    if (Recording())
        RecordLine("key %s %s", !down ? "up" : (k.repeat ? "repeat" : "down"),
                   SDL_GetScancodeName(k.keysym.scancode));
}

} // namespace

// Handles are raw pointers, so this membership test is what every API here uses before reading a
// handle's fields. A null handle is never live.
bool IsLiveWindow(HWND hwnd) {
    return hwnd && std::find(g_windows.begin(), g_windows.end(), hwnd) != g_windows.end();
}

void AddWindow(HWND hwnd) {
    g_windows.push_back(hwnd);
}

// Drops the window from the live list and discards its pending messages.
void RemoveWindow(HWND hwnd) {
    auto it = std::find(g_windows.begin(), g_windows.end(), hwnd);
    if (it != g_windows.end()) g_windows.erase(it);
    for (auto q = g_queue.begin(); q != g_queue.end();) {
        if (q->hwnd == hwnd)
            q = g_queue.erase(q);
        else
            ++q;
    }
}

// Only windows backed by an SDL window can match, so handles without one are never targets of SDL
// events.
HWND WindowFromSdlId(unsigned id) {
    for (HWND hwnd : g_windows)
        if (hwnd->sdl && hwnd->sdlId == id) return hwnd;
    return nullptr;
}

// The newest live top-level window that has an SDL window and is neither a dialog nor a control.
// Events without a window id and all injected input go here.
HWND InputTargetWindow() {
    for (auto it = g_windows.rbegin(); it != g_windows.rend(); ++it)
        if (!(*it)->isDialog && !(*it)->isControl && (*it)->sdl) return *it;
    return nullptr;
}

bool HasQueuedMessages() {
    // Counts a pending WM_QUIT as queued so that WaitMessage returns for it.
    return !g_queue.empty() || g_quitPosted;
}

// Sets *when to the earliest due time among all timers, of any window, and leaves it untouched
// when there are none. The signed difference keeps the order across the 32-bit wrap: with due
// times 0xFFFFFFF0 and 0x10, LONG(0x10 - 0xFFFFFFF0) is 32, so 0xFFFFFFF0 comes first.
bool NextTimerTime(DWORD* when) {
    bool any = false;
    for (const Timer& t : g_timers) {
        if (!any || LONG(t.due - *when) < 0) *when = t.due;
        any = true;
    }
    return any;
}

// extraMods carries modifiers of an injected input. They are merged into each message's flags but
// never stored in g_mods.
void TranslateSdlEvent(const SDL_Event& e, int extraMods) {
    DialogSink* dialog = ActiveDialog();
    unsigned windowId = 0;
    switch (e.type) {
    case SDL_WINDOWEVENT:
        windowId = e.window.windowID;
        break;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        windowId = e.key.windowID;
        break;
    case SDL_MOUSEMOTION:
        windowId = e.motion.windowID;
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        windowId = e.button.windowID;
        break;
    case SDL_MOUSEWHEEL:
        windowId = e.wheel.windowID;
        break;
    case SDL_TEXTINPUT:
        windowId = e.text.windowID;
        break;
    case SDL_DROPBEGIN:
    case SDL_DROPFILE:
    case SDL_DROPCOMPLETE:
        windowId = e.drop.windowID;
        break;
    default:
        break;
    }
    // Events for the active dialog's own SDL window go wholly to it and post nothing here.
    if (dialog && windowId && windowId == dialog->SdlWindowId()) {
        dialog->OnSdlEvent(e);
        return;
    }
    HWND hwnd = windowId ? WindowFromSdlId(windowId) : InputTargetWindow();
    // The first file of a drop opens a new collection. Later files append to it until
    // SDL_DROPCOMPLETE, whatever window they name. SDL_DROPBEGIN itself changes nothing.
    if (e.type == SDL_DROPFILE) {
        // Files come one event each; Windows hands them over as one drop.
        if (!g_dropInProgress) {
            g_dropInProgress = new HDROP__;
            g_dropWindow = windowId;
        }
        if (e.drop.file) g_dropInProgress->files.emplace_back(e.drop.file);
        return;
    }
    if (e.type == SDL_DROPCOMPLETE) {
        HDROP__* drop = g_dropInProgress;
        g_dropInProgress = nullptr;
        // The target is the window the first file named, falling back to the window of the
        // completing event.
        HWND target = g_dropWindow ? WindowFromSdlId(g_dropWindow) : hwnd;
        if (!drop) return;
        // A drop nobody accepts, or one with no files, is freed at once and posts nothing.
        if (!target || !target->acceptFiles || drop->files.empty()) {
            delete drop;
            return;
        }
        if (Recording()) {
            std::string line = "drop";
            for (const std::string& f : drop->files)
                line += " " + f;
            RecordLine("%s", line.c_str());
        }
        // Ownership of the file list passes to the message. DragFinish, DefWindowProcA,
        // DispatchMessageA for a dead window, or DestroyWindow's queue purge deletes it.
        Post(target, WM_DROPFILES, WPARAM(drop), 0);
        return;
    }
    if (e.type == SDL_QUIT) {
        RequestQuit();
        return;
    }
    if (!hwnd) return;
    // While a modal dialog runs, its owner takes no input.
    bool inputEvent = e.type == SDL_KEYDOWN || e.type == SDL_KEYUP || e.type == SDL_MOUSEMOTION ||
                      e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP ||
                      e.type == SDL_MOUSEWHEEL;
    // Window events still pass while a dialog runs, so the owner keeps seeing size, focus and
    // close changes.
    if (dialog && inputEvent) return;
    switch (e.type) {
    case SDL_WINDOWEVENT:
        TranslateWindowEvent(hwnd, e.window);
        break;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        TranslateKey(hwnd, e.key, extraMods);
        break;
    case SDL_MOUSEMOTION: {
        // The first motion that lands exactly on the warp point is taken as SDL's report of the
        // warp. The flag stays set until a motion lands elsewhere, and only that one clears it.
        if (g_warpPending && e.motion.x == g_warpX && e.motion.y == g_warpY) break;
        g_warpPending = false;
        Post(hwnd, WM_MOUSEMOVE, MouseKeyFlags(g_buttons, extraMods),
             MAKELPARAM(e.motion.x, e.motion.y));
        if (Recording()) RecordLine("move %d %d", e.motion.x, e.motion.y);
        break;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        bool down = e.type == SDL_MOUSEBUTTONDOWN;
        Uint32 mask = SDL_BUTTON(e.button.button);
        if (down)
            g_buttons |= mask;
        else
            g_buttons &= ~mask;
        // Buttons other than left, right and middle return before posting, though their bit in
        // g_buttons was already updated.
        UINT message;
        const char* name;
        switch (e.button.button) {
        case SDL_BUTTON_LEFT:
            message = down ? WM_LBUTTONDOWN : WM_LBUTTONUP;
            name = "left";
            break;
        case SDL_BUTTON_RIGHT:
            message = down ? WM_RBUTTONDOWN : WM_RBUTTONUP;
            name = "right";
            break;
        case SDL_BUTTON_MIDDLE:
            message = down ? WM_MBUTTONDOWN : WM_MBUTTONUP;
            name = "middle";
            break;
        default:
            return;
        }
        // The flags are read after g_buttons is updated, so a button-down message includes its own
        // button and a button-up does not, as on Windows.
        DWORD flags = MouseKeyFlags(g_buttons, extraMods);
        Post(hwnd, message, flags, MAKELPARAM(e.button.x, e.button.y));
        if (Recording())
            RecordLine("button %s %s %d %d%s%s", down ? "down" : "up", name, e.button.x, e.button.y,
                       (flags & MK_SHIFT) ? " shift" : "", (flags & MK_CONTROL) ? " ctrl" : "");
        break;
    }
    case SDL_MOUSEWHEEL: {
        // Only the vertical wheel: a sideways scroll is another message on
        // Windows, and read as a wheel turn it would count as "forward".
        int notches = e.wheel.y;
        // Flipped wheels report reversed values; negating them keeps positive meaning away from
        // the user. The wParam high word is notches times WHEEL_DELTA, so two notches give 240.
        if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) notches = -notches;
        if (notches == 0) break;
        int x = 0, y = 0;
        // The wheel event has no usable position, so the current pointer position is read and made
        // into screen coordinates, which WM_MOUSEWHEEL uses.
        SDL_GetMouseState(&x, &y);
        POINT pt{x, y};
        ClientToScreen(hwnd, &pt);
        Post(hwnd, WM_MOUSEWHEEL,
             MAKEWPARAM(MouseKeyFlags(g_buttons, extraMods), notches * WHEEL_DELTA),
             MAKELPARAM(pt.x, pt.y));
        if (Recording()) RecordLine("wheel %d", notches);
        break;
    }
    default:
        break;
    }
}

// Runs once per PeekMessageA and per WaitMessage pass: apply the environment, drain SDL, hand a
// pending quit request to the main window, then replay due injected inputs.
void PumpInput() {
    ApplyEnvironment();
    if (g_videoRefs > 0) {
        SDL_Event e;
        while (SDL_PollEvent(&e))
            TranslateSdlEvent(e, 0);
    }
    DialogSink* dialog = ActiveDialog();
    // A request to quit closes the main window, as its close box would,
    // once no modal dialog runs (a dialog ends itself first).
    if (!dialog && QuitRequested()) {
        // If there is no main window yet, the request stays pending and is tried again on the next
        // pump.
        if (HWND main = InputTargetWindow()) {
            Post(main, WM_CLOSE, 0, 0);
            QuitHandedOver();
        }
    }
    // Whether a dialog is active is passed along with the current time. Dialog kinds go to the
    // dialog, and the rest are rebuilt as SDL events so they follow the same path as real input.
    for (const InputEvent& in : TakeDueInputs(timeGetTime(), dialog != nullptr)) {
        switch (in.kind) {
        case InputKind::DialogSelect:
        case InputKind::DialogButton:
        case InputKind::DialogKey:
        case InputKind::DialogClose:
            if (DialogSink* d = ActiveDialog()) d->OnInjected(in);
            continue;
        case InputKind::Repeat:
            RepeatScript(in);
            continue;
        default:
            break;
        }
        // Injected input always goes to the current input target window, whatever window was in
        // front when it was recorded.
        HWND target = InputTargetWindow();
        if (!target) {
            DebugPrint("win32: injected input dropped: no window\n");
            continue;
        }
        SDL_Event e{};
        switch (in.kind) {
        case InputKind::KeyDown:
        case InputKind::KeyUp:
            e.type = in.kind == InputKind::KeyDown ? SDL_KEYDOWN : SDL_KEYUP;
            e.key.windowID = target->sdlId;
            e.key.state = in.kind == InputKind::KeyDown ? SDL_PRESSED : SDL_RELEASED;
            e.key.repeat = Uint8(in.value != 0);
            // The key is carried by its SDL scancode name. A missing name looks up an empty
            // string.
            e.key.keysym.scancode = SDL_GetScancodeFromName(in.text ? in.text : "");
            TranslateSdlEvent(e, in.mods);
            break;
        case InputKind::MouseMove:
            e.type = SDL_MOUSEMOTION;
            e.motion.windowID = target->sdlId;
            e.motion.x = in.x;
            e.motion.y = in.y;
            TranslateSdlEvent(e, in.mods);
            break;
        case InputKind::ButtonDown:
        case InputKind::ButtonUp:
            e.type = in.kind == InputKind::ButtonDown ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
            e.button.windowID = target->sdlId;
            // Button value 1 is right, 2 is middle, and anything else is left.
            e.button.button = Uint8(in.value == 1   ? SDL_BUTTON_RIGHT
                                    : in.value == 2 ? SDL_BUTTON_MIDDLE
                                                    : SDL_BUTTON_LEFT);
            e.button.x = in.x;
            e.button.y = in.y;
            TranslateSdlEvent(e, in.mods);
            break;
        case InputKind::Wheel:
            e.type = SDL_MOUSEWHEEL;
            e.wheel.windowID = target->sdlId;
            e.wheel.y = in.value;
            TranslateSdlEvent(e, in.mods);
            break;
        case InputKind::Activate:
        case InputKind::Deactivate:
        case InputKind::Minimize:
        case InputKind::Restore:
        case InputKind::Close:
        case InputKind::Resize:
            e.type = SDL_WINDOWEVENT;
            e.window.windowID = target->sdlId;
            e.window.event = in.kind == InputKind::Activate     ? SDL_WINDOWEVENT_FOCUS_GAINED
                             : in.kind == InputKind::Deactivate ? SDL_WINDOWEVENT_FOCUS_LOST
                             : in.kind == InputKind::Minimize   ? SDL_WINDOWEVENT_MINIMIZED
                             : in.kind == InputKind::Restore    ? SDL_WINDOWEVENT_RESTORED
                             : in.kind == InputKind::Close      ? SDL_WINDOWEVENT_CLOSE
                                                                : SDL_WINDOWEVENT_SIZE_CHANGED;
            if (in.kind == InputKind::Resize) {
                // An injected resize also resizes the real SDL window, so later queries agree with
                // the posted WM_SIZE.
                if (target->sdl) SDL_SetWindowSize(target->sdl, in.x, in.y);
                e.window.data1 = in.x;
                e.window.data2 = in.y;
            }
            TranslateSdlEvent(e, 0);
            break;
        case InputKind::DropFiles: {
            // A drop is replayed as the same begin, file and complete sequence SDL sends, so the
            // collection logic above builds its HDROP__.
            e.type = SDL_DROPBEGIN;
            e.drop.windowID = target->sdlId;
            TranslateSdlEvent(e, 0);
            for (int i = 0; i < in.fileCount; ++i) {
                SDL_Event f{};
                f.type = SDL_DROPFILE;
                f.drop.windowID = target->sdlId;
                f.drop.file = const_cast<char*>(in.files[i]);
                TranslateSdlEvent(f, 0);
            }
            e.type = SDL_DROPCOMPLETE;
            TranslateSdlEvent(e, 0);
            break;
        }
        default:
            break;
        }
    }
}

} // namespace tvwin32::detail

using namespace tvwin32::detail;

// ---- Classes and windows ------------------------------------------------------

ATOM WINAPI RegisterClassA(const WNDCLASSA* wc) {
    // Only named classes with a window procedure register. Atom-style (integer) names are refused.
    if (!wc || !wc->lpszClassName || !wc->lpfnWndProc || IS_INTRESOURCE(wc->lpszClassName))
        return 0;
    // A name already registered, in any case, fails with 0 as on Windows.
    if (FindClass(wc->lpszClassName)) return 0;
    g_classes.push_back({*wc, wc->lpszClassName});
    g_classes.back().wc.lpszClassName = g_classes.back().name.c_str();
    // Atoms count up from 0xC001 with the number of registered classes, so the third class
    // registered gets 0xC003.
    return ATOM(0xC000 + g_classes.size());
}

BOOL WINAPI UnregisterClassA(LPCSTR className, HINSTANCE) {
    if (!className || IS_INTRESOURCE(className)) return FALSE;
    for (auto it = g_classes.begin(); it != g_classes.end(); ++it)
        if (SDL_strcasecmp(it->name.c_str(), className) == 0) {
            g_classes.erase(it);
            return TRUE;
        }
    return FALSE;
}

// Any other instance or cursor name yields a null cursor.
HCURSOR WINAPI LoadCursorA(HINSTANCE instance, LPCSTR name) {
    // Only the system arrow exists; it is what SDL shows anyway.
    if (instance == nullptr && name == IDC_ARROW)
        return reinterpret_cast<HCURSOR>(uintptr_t(32512));
    return nullptr;
}

HMODULE WINAPI GetModuleHandleA(LPCSTR name) {
    // Only the program's own module (a null name) has a handle. Every named module reports none.
    return name ? nullptr : kModule;
}

// Sizes are client sizes throughout this layer (SDL sizes windows by their
// client area), so the frame adds nothing.
BOOL WINAPI AdjustWindowRect(LPRECT rect, DWORD, BOOL) {
    return rect ? TRUE : FALSE;
}
BOOL WINAPI AdjustWindowRectEx(LPRECT rect, DWORD, BOOL, DWORD) {
    return rect ? TRUE : FALSE;
}

// Creates only top-level windows. The window starts hidden until ShowWindow, and WM_CREATE runs
// before this returns.
HWND WINAPI CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x,
                            int y, int width, int height, HWND parent, HMENU menu,
                            HINSTANCE instance, LPVOID param) {
    if (!className || IS_INTRESOURCE(className)) return nullptr;
    WindowClass* wc = FindClass(className);
    if (!wc) {
        DebugPrint("win32: CreateWindowEx: no class \"%s\"\n", className);
        return nullptr;
    }
    if (style & WS_CHILD) {
        DebugPrint("win32: CreateWindowEx: child windows are not supported\n");
        return nullptr;
    }
    if (!VideoUp()) return nullptr;
    // A default or non-positive size becomes 640 by 480.
    if (width == CW_USEDEFAULT || width <= 0) width = 640;
    if (height == CW_USEDEFAULT || height <= 0) height = 480;
    Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN;
    // WS_THICKFRAME makes the SDL window resizable and WS_POPUP makes it borderless. Other style
    // bits only stay in the stored style.
    if (style & WS_THICKFRAME) flags |= SDL_WINDOW_RESIZABLE;
    if (style & WS_POPUP) flags |= SDL_WINDOW_BORDERLESS;
    int px = x == CW_USEDEFAULT ? int(SDL_WINDOWPOS_UNDEFINED) : x;
    int py = x == CW_USEDEFAULT ? int(SDL_WINDOWPOS_UNDEFINED) : y;
    SDL_Window* window =
        SDL_CreateWindow(windowName ? windowName : "", px, py, width, height, flags);
    if (!window) {
        DebugPrint("win32: CreateWindowEx: %s\n", SDL_GetError());
        VideoDown();
        return nullptr;
    }
    HWND hwnd = new HWND__;
    hwnd->sdl = window;
    hwnd->ownsSdlWindow = true;
    hwnd->sdlId = SDL_GetWindowID(window);
    hwnd->wndProc = wc->wc.lpfnWndProc;
    hwnd->className = wc->name;
    hwnd->text = windowName ? windowName : "";
    hwnd->style = style;
    hwnd->exStyle = exStyle;
    hwnd->parent = parent;
    // The client size is read back from SDL, which may have adjusted the size it was asked for.
    SDL_GetWindowSize(window, &hwnd->clientWidth, &hwnd->clientHeight);
    // The window must be live before WM_CREATE, because the procedure may call APIs that check
    // IsLiveWindow.
    g_windows.push_back(hwnd);

    // The fields follow CREATESTRUCTA's order, so cy comes before cx and y before x.
    CREATESTRUCTA cs{param, instance, menu,        parent,     height,    width,
                     y,     x,        LONG(style), windowName, className, exStyle};
    // A WM_CREATE result of -1 cancels creation. DestroyWindow then sends WM_DESTROY and frees the
    // handle, and the caller gets null.
    if (hwnd->wndProc(hwnd, WM_CREATE, 0, LPARAM(&cs)) == -1) {
        DestroyWindow(hwnd);
        return nullptr;
    }
    return hwnd;
}

// The steps run in this order: WM_DESTROY while the handle is still live, then removal from the
// window list, its timers, its queued messages and the capture, then the SDL window, then the
// handle.
BOOL WINAPI DestroyWindow(HWND hwnd) {
    if (!IsLiveWindow(hwnd)) {
        // A handle made around a caller's SDL window is only released.
        if (hwnd && !hwnd->ownsSdlWindow && !hwnd->wndProc && !hwnd->isDialog && !hwnd->isControl) {
            tvwin32::ReleaseSdlWindowHandle(hwnd);
            return TRUE;
        }
        return FALSE;
    }
    if (hwnd->wndProc) hwnd->wndProc(hwnd, WM_DESTROY, 0, 0);
    g_windows.erase(std::find(g_windows.begin(), g_windows.end(), hwnd));
    g_timers.erase(std::remove_if(g_timers.begin(), g_timers.end(),
                                  [&](const Timer& t) { return t.hwnd == hwnd; }),
                   g_timers.end());
    for (auto it = g_queue.begin(); it != g_queue.end();) {
        if (it->hwnd == hwnd) {
            // A pending drop still owns its file list, so it is freed here with the message.
            if (it->message == WM_DROPFILES) delete reinterpret_cast<HDROP__*>(it->wParam);
            it = g_queue.erase(it);
        } else {
            ++it;
        }
    }
    if (g_capture == hwnd) ReleaseCapture();
    if (hwnd->ownsSdlWindow && hwnd->sdl) {
        SDL_DestroyWindow(hwnd->sdl);
        VideoDown();
    }
    delete hwnd;
    return TRUE;
}

BOOL WINAPI IsWindow(HWND hwnd) {
    return IsLiveWindow(hwnd) ? TRUE : FALSE;
}

// Returns the previous visibility, not success, as ShowWindow does on Windows.
BOOL WINAPI ShowWindow(HWND hwnd, int cmdShow) {
    if (!IsLiveWindow(hwnd)) return FALSE;
    BOOL wasVisible = hwnd->visible ? TRUE : FALSE;
    switch (cmdShow) {
    case SW_HIDE:
        hwnd->visible = false;
        if (hwnd->sdl) SDL_HideWindow(hwnd->sdl);
        break;
    case SW_MINIMIZE:
    case SW_SHOWMINIMIZED:
        hwnd->visible = true;
        if (hwnd->sdl) {
            SDL_ShowWindow(hwnd->sdl);
            SDL_MinimizeWindow(hwnd->sdl);
        }
        // Minimising posts WM_SIZE at once instead of waiting for SDL's event, which then finds
        // the window already minimised and posts nothing.
        ClientSizeChanged(hwnd, 0, 0, true);
        break;
    case SW_SHOWMAXIMIZED:
        hwnd->visible = true;
        if (hwnd->sdl) {
            SDL_ShowWindow(hwnd->sdl);
            SDL_MaximizeWindow(hwnd->sdl);
        }
        break;
    default:
        hwnd->visible = true;
        if (hwnd->sdl) {
            SDL_ShowWindow(hwnd->sdl);
            if (cmdShow == SW_RESTORE) SDL_RestoreWindow(hwnd->sdl);
        }
        // Restoring from minimised posts the stored size, since SDL's restore event may come later
        // or, once it does, finds the window no longer minimised.
        if (cmdShow == SW_RESTORE && hwnd->minimized)
            ClientSizeChanged(hwnd, hwnd->clientWidth, hwnd->clientHeight, false);
        break;
    }
    return wasVisible;
}

BOOL WINAPI UpdateWindow(HWND hwnd) {
    return IsLiveWindow(hwnd) ? TRUE : FALSE;
}

// A minimised window reports an empty client area, as on Windows.
BOOL WINAPI GetClientRect(HWND hwnd, LPRECT rect) {
    if (!rect) return FALSE;
    if (IsLiveWindow(hwnd)) {
        *rect = {0, 0, hwnd->minimized ? 0 : hwnd->clientWidth,
                 hwnd->minimized ? 0 : hwnd->clientHeight};
        return TRUE;
    }
    // A handle wrapped around a caller's SDL window answers from SDL.
    if (hwnd && hwnd->sdl && !hwnd->ownsSdlWindow) {
        int w = 0, h = 0;
        SDL_GetWindowSize(hwnd->sdl, &w, &h);
        *rect = {0, 0, w, h};
        return TRUE;
    }
    return FALSE;
}

// The window rect is the client rect moved to the window's screen position. A 640 by 480 client at
// (100, 50) gives {100, 50, 740, 530}.
BOOL WINAPI GetWindowRect(HWND hwnd, LPRECT rect) {
    if (!rect || !GetClientRect(hwnd, rect)) return FALSE;
    POINT origin{0, 0};
    ClientToScreen(hwnd, &origin);
    rect->left += origin.x;
    rect->right += origin.x;
    rect->top += origin.y;
    rect->bottom += origin.y;
    return TRUE;
}

// Works for any handle with an SDL window, live or not, by adding the SDL window's position.
BOOL WINAPI ClientToScreen(HWND hwnd, LPPOINT point) {
    if (!point || !hwnd || !hwnd->sdl) return FALSE;
    int x = 0, y = 0;
    SDL_GetWindowPosition(hwnd->sdl, &x, &y);
    point->x += x;
    point->y += y;
    return TRUE;
}

BOOL WINAPI SetWindowPos(HWND hwnd, HWND, int x, int y, int cx, int cy, UINT flags) {
    if (!IsLiveWindow(hwnd)) return FALSE;
    // SWP_FRAMECHANGED applies a WS_POPUP change made with SetWindowLongA. Until then a style
    // change only alters the stored bits.
    if ((flags & SWP_FRAMECHANGED) && hwnd->sdl)
        SDL_SetWindowBordered(hwnd->sdl, (hwnd->style & WS_POPUP) ? SDL_FALSE : SDL_TRUE);
    if (!(flags & SWP_NOMOVE) && hwnd->sdl) SDL_SetWindowPosition(hwnd->sdl, x, y);
    if (!(flags & SWP_NOSIZE) && cx > 0 && cy > 0) {
        if (hwnd->sdl) SDL_SetWindowSize(hwnd->sdl, cx, cy);
        // WM_SIZE is posted at once. SDL's later size event for the same size is then dropped by
        // ClientSizeChanged.
        ClientSizeChanged(hwnd, cx, cy, false);
    }
    if (flags & SWP_SHOWWINDOW) ShowWindow(hwnd, SW_SHOW);
    // When both show and hide are requested, hide runs last and wins.
    if (flags & SWP_HIDEWINDOW) ShowWindow(hwnd, SW_HIDE);
    return TRUE;
}

LONG WINAPI SetWindowLongA(HWND hwnd, int index, LONG value) {
    if (!IsLiveWindow(hwnd)) return 0;
    // Only the style and extended style can be set. Any other index stores nothing and returns 0.
    DWORD* slot = index == GWL_STYLE     ? &hwnd->style
                  : index == GWL_EXSTYLE ? &hwnd->exStyle
                                         : nullptr;
    if (!slot) return 0;
    LONG old = LONG(*slot);
    *slot = DWORD(value);
    return old;
}

LONG WINAPI GetWindowLongA(HWND hwnd, int index) {
    if (!IsLiveWindow(hwnd)) return 0;
    // The visible, minimised and maximised bits come from tracked state, not from the stored
    // style, so setting them through SetWindowLongA does nothing.
    if (index == GWL_STYLE) {
        DWORD style = hwnd->style;
        if (hwnd->visible) style |= WS_VISIBLE;
        if (hwnd->minimized) style |= WS_MINIMIZE;
        if (hwnd->maximized) style |= WS_MAXIMIZE;
        return LONG(style);
    }
    if (index == GWL_EXSTYLE) return LONG(hwnd->exStyle);
    return 0;
}

BOOL WINAPI GetWindowPlacement(HWND hwnd, WINDOWPLACEMENT* placement) {
    if (!IsLiveWindow(hwnd) || !placement) return FALSE;
    placement->flags = 0;
    // Minimised is checked before maximised, so a window minimised from maximised reports
    // SW_SHOWMINIMIZED.
    placement->showCmd = hwnd->minimized   ? SW_SHOWMINIMIZED
                         : hwnd->maximized ? SW_SHOWMAXIMIZED
                         : hwnd->visible   ? SW_SHOWNORMAL
                                           : SW_HIDE;
    placement->ptMinPosition = {-1, -1};
    placement->ptMaxPosition = {-1, -1};
    // The normal position is the current rect, so a minimised window reports an empty one at its
    // position.
    GetWindowRect(hwnd, &placement->rcNormalPosition);
    return TRUE;
}

HMENU WINAPI GetMenu(HWND) {
    return nullptr;
}

BOOL WINAPI IsIconic(HWND hwnd) {
    return IsLiveWindow(hwnd) && hwnd->minimized ? TRUE : FALSE;
}

// ---- Messages -------------------------------------------------------------------

namespace {

// A null hwnd matches every window's messages as well as thread messages, and a 0 to 0 range
// matches every message.
bool Matches(const MSG& msg, HWND hwnd, UINT low, UINT high) {
    if (hwnd && msg.hwnd != hwnd) return false;
    if (low == 0 && high == 0) return true;
    return msg.message >= low && msg.message <= high;
}

// Windows hands out a due timer only when nothing else is queued, and at
// most one WM_TIMER per timer however late it is.
bool TakeDueTimer(MSG* msg, HWND hwnd) {
    // Among the due timers, filtered to hwnd when one is given, the earliest is taken. It advances
    // one period, and if still behind it is rescheduled a full period from now. With an elapse of
    // 100, due 1000 and now 1350, due becomes 1100, still past, so it becomes 1450 and one message
    // stands for the missed ticks.
    DWORD now = timeGetTime();
    Timer* due = nullptr;
    for (Timer& t : g_timers)
        if (LONG(now - t.due) >= 0 && (!hwnd || t.hwnd == hwnd) &&
            (!due || LONG(t.due - due->due) < 0))
            due = &t;
    if (!due) return false;
    due->due += due->elapse;
    if (LONG(now - due->due) >= 0) due->due = now + due->elapse;
    *msg = MSG{};
    msg->hwnd = due->hwnd;
    msg->message = WM_TIMER;
    msg->wParam = due->id;
    // The timer procedure rides in lParam so that DispatchMessageA can call it.
    msg->lParam = LPARAM(due->proc);
    msg->time = now;
    return true;
}

} // namespace

BOOL WINAPI PeekMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeMsg) {
    if (!msg) return FALSE;
    // The queue is scanned oldest first, and the first message passing the window and range filter
    // is returned, so messages keep their posting order.
    PumpInput();
    for (auto it = g_queue.begin(); it != g_queue.end(); ++it) {
        if (!Matches(*it, hwnd, filterMin, filterMax)) continue;
        *msg = *it;
        if (removeMsg & PM_REMOVE) g_queue.erase(it);
        return TRUE;
    }
    // The quit check is built with a null window, so the caller's window filter never hides
    // WM_QUIT. Only the message range can.
    if (g_quitPosted &&
        Matches(MSG{nullptr, WM_QUIT, 0, 0, 0, {}}, nullptr, filterMin, filterMax)) {
        *msg = MSG{};
        msg->message = WM_QUIT;
        msg->wParam = WPARAM(g_quitCode);
        msg->time = timeGetTime();
        if (removeMsg & PM_REMOVE) g_quitPosted = false;
        return TRUE;
    }
    // Timers are considered only when the range admits WM_TIMER.
    if ((filterMin == 0 && filterMax == 0) || (WM_TIMER >= filterMin && WM_TIMER <= filterMax)) {
        if (removeMsg & PM_REMOVE) {
            if (TakeDueTimer(msg, hwnd)) return TRUE;
        } else {
            DWORD when;
            // Peeking without removing only reports that some timer of any window is due. The
            // message has no window or id, and the timer stays due.
            if (NextTimerTime(&when) && LONG(timeGetTime() - when) >= 0) {
                *msg = MSG{};
                msg->message = WM_TIMER;
                return TRUE;
            }
        }
    }
    // When nothing was found, an auto-stepping test clock advances by the step, so a polling loop
    // still moves time forward.
    if (DWORD step = AutoStep()) {
        tvwin32::AdvanceTestClock(step);
        PaceTestClock();
    }
    return FALSE;
}

// Returns only once a message, a quit, or a due timer exists. Injected inputs that fall due are
// pumped into messages on the next pass.
BOOL WINAPI WaitMessage(void) {
    for (;;) {
        PumpInput();
        DWORD now = timeGetTime();
        DWORD timerDue = 0, inputDue = 0;
        bool timer = NextTimerTime(&timerDue);
        bool input = NextInputTime(&inputDue, ActiveDialog() != nullptr);
        if (HasQueuedMessages() || (timer && LONG(now - timerDue) >= 0)) return TRUE;
        // Under the test clock nothing sleeps. The clock jumps to the earlier of the next timer
        // and the next injected input, and the loop runs again.
        if (tvwin32::TestClockActive() && (timer || input)) {
            DWORD next = timer ? timerDue : inputDue;
            if (timer && input && LONG(inputDue - timerDue) < 0) next = inputDue;
            JumpTestClockTo(next);
            continue;
        }
        int waitMs = 100;
        // Real time waits at most 100 ms, or until the nearest timer or input, with overdue times
        // clamped to 0. A timer due in 30 ms and an input in 70 ms give a wait of 30.
        if (timer) waitMs = std::min<LONG>(waitMs, std::max<LONG>(0, LONG(timerDue - now)));
        if (input) waitMs = std::min<LONG>(waitMs, std::max<LONG>(0, LONG(inputDue - now)));
        if (g_videoRefs > 0)
            SDL_WaitEventTimeout(nullptr, waitMs);
        else
            SDL_Delay(Uint32(waitMs));
    }
}

// Blocks until a message arrives. FALSE means WM_QUIT, which the caller's message loop ends on.
BOOL WINAPI GetMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax) {
    while (!PeekMessageA(msg, hwnd, filterMin, filterMax, PM_REMOVE))
        WaitMessage();
    return msg->message == WM_QUIT ? FALSE : TRUE;
}

// Reports nonzero for key-down messages and posts nothing.
BOOL WINAPI TranslateMessage(const MSG* msg) {
    // Nothing reads character messages, so none are made.
    return msg && (msg->message == WM_KEYDOWN || msg->message == WM_SYSKEYDOWN);
}

LRESULT WINAPI DispatchMessageA(const MSG* msg) {
    if (!msg) return 0;
    // A timer with a procedure calls it with the current time in place of lParam, and the window
    // procedure never sees it.
    if (msg->message == WM_TIMER && msg->lParam) {
        reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, timeGetTime());
        return 0;
    }
    if (!IsLiveWindow(msg->hwnd) || !msg->hwnd->wndProc) {
        // A drop sent to a dead window, or to one without a procedure, is freed here so that its
        // file list does not outlive the message.
        if (msg->message == WM_DROPFILES) DragFinish(reinterpret_cast<HDROP>(msg->wParam));
        return 0;
    }
    return msg->hwnd->wndProc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

LRESULT WINAPI DefWindowProcA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM) {
    switch (msg) {
    // Closing destroys the window, so a procedure that passes WM_CLOSE here ends its window as on
    // Windows.
    case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
    case WM_DROPFILES:
        DragFinish(reinterpret_cast<HDROP>(wParam));
        return 0;
    default:
        return 0;
    }
}

BOOL WINAPI PostMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // A null window is allowed and queues a thread message. DispatchMessageA then passes it to no
    // procedure.
    if (hwnd && !IsLiveWindow(hwnd)) return FALSE;
    Post(hwnd, message, wParam, lParam);
    return TRUE;
}

// A second call before the quit is taken only replaces the exit code.
void WINAPI PostQuitMessage(int exitCode) {
    g_quitPosted = true;
    g_quitCode = exitCode;
}

// An existing (hwnd, id) pair is reset in place with the new period, due time and procedure. A
// window timer returns 1, and a windowless one returns its id.
UINT_PTR WINAPI SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc) {
    if (hwnd && !IsLiveWindow(hwnd)) return 0;
    if (elapse < 10) elapse = 10; // the shortest period Windows honours
    DWORD now = timeGetTime();
    for (Timer& t : g_timers)
        if (t.hwnd == hwnd && t.id == id) {
            t.elapse = elapse;
            t.due = now + elapse;
            t.proc = proc;
            return hwnd ? 1 : id;
        }
    // A windowless timer whose id is not already in use gets one past the largest windowless id at
    // or above 0x7000. With 0x7000 and 0x7003 in use, the next is 0x7004, and with none the first
    // is 0x7000.
    if (!hwnd) {
        // A timer without a window gets an identifier of its own.
        UINT_PTR next = 0x7000;
        for (const Timer& t : g_timers)
            if (!t.hwnd && t.id >= next) next = t.id + 1;
        id = next;
    }
    g_timers.push_back({hwnd, id, elapse, now + elapse, proc});
    return hwnd ? 1 : id;
}

BOOL WINAPI KillTimer(HWND hwnd, UINT_PTR id) {
    for (auto it = g_timers.begin(); it != g_timers.end(); ++it)
        if (it->hwnd == hwnd && it->id == id) {
            g_timers.erase(it);
            // A WM_TIMER already taken stays valid; none is queued here.
            return TRUE;
        }
    return FALSE;
}

// ---- Mouse ------------------------------------------------------------------------

HWND WINAPI SetCapture(HWND hwnd) {
    // A handle that is not live leaves the capture unchanged, and the call still returns the
    // previous holder.
    HWND previous = g_capture;
    if (!IsLiveWindow(hwnd)) return previous;
    g_capture = hwnd;
    SDL_CaptureMouse(SDL_TRUE); // refused by drivers without a pointer; harmless
    return previous;
}

// Always succeeds, and releases SDL's capture only if a window held it.
BOOL WINAPI ReleaseCapture(void) {
    if (g_capture) SDL_CaptureMouse(SDL_FALSE);
    g_capture = nullptr;
    return TRUE;
}

HWND WINAPI GetCapture(void) {
    return g_capture;
}

BOOL WINAPI ClipCursor(const RECT* rect) {
    // Clipping to a rectangle is approximated by keeping the pointer in the
    // window; nothing here clips to less than that.
    HWND target = InputTargetWindow();
    // Applies to the input target window only. A null rect releases the grab.
    if (target && target->sdl) SDL_SetWindowGrab(target->sdl, rect ? SDL_TRUE : SDL_FALSE);
    return TRUE;
}

// Screen coordinates are made client-relative by subtracting the window's position. With the
// window at (200, 100), SetCursorPos(250, 130) warps to client (50, 30).
BOOL WINAPI SetCursorPos(int x, int y) {
    HWND target = InputTargetWindow();
    if (!target || !target->sdl) return FALSE;
    POINT origin{0, 0};
    ClientToScreen(target, &origin);
    int cx = x - origin.x, cy = y - origin.y;
    // Windows answers a warp with exactly one move at the target. SDL may
    // report the warp itself or not, depending on the video driver; its
    // report is dropped and this one posted instead.
    g_warpPending = true;
    g_warpX = cx;
    g_warpY = cy;
    SDL_WarpMouseInWindow(target->sdl, cx, cy);
    Post(target, WM_MOUSEMOVE, MouseKeyFlags(g_buttons, 0), MAKELPARAM(cx, cy));
    return TRUE;
}

// ---- Drag and drop -----------------------------------------------------------------

void WINAPI DragAcceptFiles(HWND hwnd, BOOL accept) {
    if (!IsLiveWindow(hwnd)) return;
    hwnd->acceptFiles = accept != FALSE;
    // Accepting turns SDL's file-drop events on. Refusing only clears the window's flag, and drops
    // to it are then freed on completion.
    if (accept) SDL_EventState(SDL_DROPFILE, SDL_ENABLE);
}

UINT WINAPI DragQueryFileA(HDROP drop, UINT index, LPSTR file, UINT cch) {
    if (!drop) return 0;
    // An all-ones index asks for the number of files.
    if (index == 0xFFFFFFFFu) return UINT(drop->files.size());
    if (index >= drop->files.size()) return 0;
    const std::string& path = drop->files[index];
    // A null buffer asks for the path length, without the terminator.
    if (!file) return UINT(path.size());
    if (cch == 0) return 0;
    // At most cch - 1 bytes are copied and always terminated, and the count copied is returned. A
    // 10-character path into a 5-byte buffer copies 4.
    UINT n = std::min<UINT>(UINT(path.size()), cch - 1);
    std::memcpy(file, path.data(), n);
    file[n] = '\0';
    return n;
}

void WINAPI DragFinish(HDROP drop) {
    delete drop;
}
