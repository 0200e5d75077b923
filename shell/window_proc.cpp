// The window procedure: Windows messages become shell events.
#include "shell/shell.h"

#include "shell/filesystem.h"

namespace {

// The window-procedure timer that drives idle steps while the window is inactive; it is killed
// again on activation.
constexpr UINT_PTR kIdleTimer = 1;
constexpr UINT kIdleTimerPeriod = 20; // about 50 idle steps a second while inactive
// The drop buffer holds kMaxPath plus one bytes, and DragQueryFileA cuts longer paths to fit.
constexpr UINT kMaxPath = 260;

// Casting to short keeps coordinates signed for a captured pointer outside the client area. For
// example, a low word of 0xFFF6 gives -10 rather than 65526.
float LowX(LPARAM lParam) {
    return float(short(LOWORD(lParam)));
}
float HighY(LPARAM lParam) {
    return float(short(HIWORD(lParam)));
}

// A dropped path names a file when it has a drive (':') or is a network
// path (a third '\'); on this system an absolute path ("/...") names one too.
bool AcceptDroppedPath(const char* path) {
    // Traced: "C:\a.png" is accepted at its ':'; "\\host\share\a.png" is accepted at its third
    // backslash; "dir\a.png" reaches the end and is refused.
    if (path[0] == '/') return true;
    int backslashes = 0;
    for (const char* p = path; *p; ++p) {
        if (*p == ':') return true;
        if (*p == '\\' && ++backslashes == 3) return true;
    }
    return false;
}

void DropFiles(HDROP drop) {
    // The default file system is swapped for each accepted path and restored once, after the last
    // one.
    TvFileSystem* previous = TvFsGetDefault();
    // Index 0xFFFFFFFF asks for the number of dropped files rather than for a name.
    UINT count = DragQueryFileA(drop, 0xFFFFFFFFu, nullptr, 0);
    // Files are walked from the last index down to 0; an empty name or a refused path is skipped
    // without an event.
    for (UINT i = count; i-- > 0;) {
        char path[kMaxPath + 1];
        if (DragQueryFileA(drop, i, path, sizeof path) == 0) continue;
        if (!AcceptDroppedPath(path)) continue;
        // Full paths open through a file system with an empty root.
        TvFileSystem* fs = TvFsCreate(20, "", "uncd");
        if (fs) {
            // If the new file system cannot be registered, the one already registered under "uncd"
            // is used instead; if neither exists, the path is sent with the previous default.
            if (!TvFsRegister(fs)) fs = TvFsFind("uncd");
        } else {
            fs = TvFsFind("uncd");
        }
        if (fs) TvFsSetDefault(fs);
        ShellSendEvent(SHELL_OPEN_FILE, path);
    }
    TvFsSetDefault(previous);
    // Releases the drop handle after every path has been sent.
    DragFinish(drop);
}

void KeyDown(LPARAM lParam, bool mayQuit) {
    // Bit 30: the key was already down (auto-repeat); one press per hold.
    if (lParam & (LPARAM(1) << 30)) return;
    KeyRecord record = ShellKeyRecordFromLParam(lParam);
    ShellSendKeyEvent(SHELL_KEY_PRESS, &record);
    // Only WM_KEYDOWN may quit on key code 128; the system-key path passes false, so the same key
    // with Alt held does not quit.
    if (mayQuit && record.keyCode == 128) ShellSendEvent(SHELL_QUIT, nullptr);
}

} // namespace

LRESULT CALLBACK ShellWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CREATE:
        DragAcceptFiles(hwnd, TRUE);
        return 0;
    case WM_CLOSE:
    // Both close and destroy post the quit that ends ShellMain's loop, and both free any pointer
    // clip first.
    case WM_DESTROY:
        ClipCursor(nullptr);
        PostQuitMessage(0);
        return 0;
    case WM_SIZE: {
        int width = LOWORD(lParam), height = HIWORD(lParam);
        // Minimising reports zero sizes, and sizes that arrive before the engine runs are ignored.
        if (!shellFlags.engineRunning || width <= 0 || height <= 0) return 0;
        ViewRect view{0, 0, width, height};
        ShellSendEvent(SHELL_RESIZE_VIEW, &view);
        // When the application changed both dimensions, mouse capture is released, and a maximised
        // window is sent WM_WINDOWPOSCHANGED.
        if (view.width != width && view.height != height) {
            ReleaseCapture();
            WINDOWPLACEMENT placement{};
            placement.length = sizeof placement;
            if (GetWindowPlacement(hwnd, &placement) && placement.showCmd == SW_SHOWMAXIMIZED)
                SendMessageA(hwnd, WM_WINDOWPOSCHANGED, 0, 0);
        }
        return 0;
    }
    case WM_ACTIVATE:
        if (LOWORD(wParam) != WA_INACTIVE) {
            // While the window is active, the main loop sends idle steps itself. The timer is
            // needed only when the loop sits in WaitMessage, about every 20 ms.
            KillTimer(hwnd, kIdleTimer);
            shellFlags.windowActive = 1;
            // The data pointer carries the activation state: 1 for active, null for inactive.
            ShellSendEvent(SHELL_ACTIVATE, reinterpret_cast<void*>(intptr_t(1)));
        } else {
            SetTimer(hwnd, kIdleTimer, kIdleTimerPeriod, nullptr);
            shellFlags.windowActive = 0;
            ShellSendEvent(SHELL_ACTIVATE, nullptr);
        }
        return 0;
    case WM_TIMER:
        if (shellFlags.engineRunning) ShellSendEvent(SHELL_IDLE, nullptr);
        return 0;
    case WM_SIZING: {
        // Windows runs its own modal loop while the user drags the frame, so the main loop is
        // stalled; idle steps are sent from here instead.
        if (shellFlags.engineRunning) ShellSendEvent(SHELL_IDLE, nullptr);
        const RECT* proposed = reinterpret_cast<const RECT*>(lParam);
        if (proposed)
            SetWindowPos(hwnd, nullptr, 0, 0, proposed->right - proposed->left,
                         proposed->bottom - proposed->top, SWP_NOMOVE | SWP_NOZORDER);
        return 0;
    }
    case WM_KEYDOWN:
        KeyDown(lParam, true);
        return 0;
    case WM_SYSKEYDOWN:
        KeyDown(lParam, false);
        return 0;
    case WM_KEYUP:
    case WM_SYSKEYUP: {
        KeyRecord record = ShellKeyRecordFromLParam(lParam);
        ShellSendKeyEvent(SHELL_KEY_RELEASE, &record);
        return 0;
    }
    case WM_MOUSEMOVE: {
        if (!shellFlags.windowActive) return 0;
        float x = LowX(lParam), y = HighY(lParam);
        // The first move after start or a warp only records the position, so later deltas are
        // measured from it.
        if (!shellFlags.pointerKnown) {
            shellFlags.pointerKnown = 1;
        } else {
            MouseRecord record{
                x, y, x - platformGlobals.lastPointerX, y - platformGlobals.lastPointerY, 0, 0};
            ShellSendMouseEvent(SHELL_POINTER_MOVE, &record);
        }
        platformGlobals.lastPointerX = x;
        platformGlobals.lastPointerY = y;
        return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN: {
        // Capture keeps the matching button release coming to this window even if the pointer
        // leaves it.
        SetCapture(hwnd);
        MouseRecord record{LowX(lParam),
                           HighY(lParam),
                           0.0f,
                           0.0f,
                           (wParam & MK_SHIFT) ? 1 : 0,
                           (wParam & MK_CONTROL) ? 1 : 0};
        ShellSendMouseEvent(message == WM_LBUTTONDOWN ? SHELL_LEFT_PRESS : SHELL_RIGHT_PRESS,
                            &record);
        return 0;
    }
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
        ReleaseCapture();
        ShellSendMouseEvent(message == WM_LBUTTONUP ? SHELL_LEFT_RELEASE : SHELL_RIGHT_RELEASE,
                            nullptr);
        return 0;
    case WM_MOUSEWHEEL: {
        // A delta of zero counts as forward.
        WheelRecord record{GET_WHEEL_DELTA_WPARAM(wParam) >= 0 ? 1 : 0};
        ShellSendMouseEvent(SHELL_WHEEL, &record);
        return 0;
    }
    case WM_DROPFILES:
        DropFiles(reinterpret_cast<HDROP>(wParam));
        return 0;
    default:
        return DefWindowProcA(hwnd, message, wParam, lParam);
    }
}
