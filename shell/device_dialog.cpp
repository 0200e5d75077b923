// Device and video-mode selection: the "Device Selection" dialog between
// opening and starting the engine.
#include "shell/shell.h"

#include "engine/core/engine.h"

#include <cstdio>

namespace {

using tvwin32::ControlKind;

const tvwin32::DialogControl kControls[] = {
    {SHELL_IDC_PROMPT, ControlKind::Static, "Please select the device to use:", 7, 7, 137, 8},
    {SHELL_IDC_SUBSYSTEM, ControlKind::DropDownList, nullptr, 7, 25, 172, 33},
    {SHELL_IDC_VIDEOMODE, ControlKind::DropDownList, nullptr, 7, 46, 172, 74},
    {IDOK, ControlKind::DefPushButton, "OK", 28, 69, 50, 14},
    {SHELL_IDC_EXIT, ControlKind::PushButton, "EXIT", 103, 69, 52, 14},
};
const tvwin32::DialogTemplate kDeviceDialog = {"Device Selection",
                                               "MS Sans Serif",
                                               8,
                                               186,
                                               90,
                                               kControls,
                                               int(sizeof kControls / sizeof kControls[0])};

// ShellChooseDevice fills these before the dialog opens. The dialog procedure updates the chosen
// subsystem and mode, and ShellChooseDevice applies them after the dialog closes.
TvSubSystemInfo g_subsystems[SHELL_MAX_SUBSYSTEMS];
int32_t g_subsystemCount = 0;
int32_t g_chosenSubsystem = 0;
int32_t g_chosenMode = 0;

// Each string carries its mode number as item data, so a selection maps back to the engine's
// number. Modes whose info cannot be read get no entry.
void FillModeList(HWND list) {
    int32_t count = TvEngineGetNumVideoModes();
    for (int32_t i = 0; i < count; ++i) {
        TvVideoMode mode{};
        if (!TvEngineGetVideoModeInfo(&mode, i)) continue;
        char line[96];
        snprintf(line, sizeof line, "%lu x %lu x %lu %s", (unsigned long)mode.width,
                 (unsigned long)mode.height, (unsigned long)mode.depth,
                 (mode.flags & 1) ? "(Fullscreen)" : "");
        LRESULT index = SendMessageA(list, CB_ADDSTRING, 0, LPARAM(line));
        SendMessageA(list, CB_SETITEMDATA, WPARAM(index), LPARAM(i));
    }
}

} // namespace

INT_PTR CALLBACK ShellDeviceDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG: {
        HWND subsystems = GetDlgItem(dialog, SHELL_IDC_SUBSYSTEM);
        for (int32_t i = 0; i < g_subsystemCount; ++i) {
            LRESULT index = SendMessageA(subsystems, CB_ADDSTRING, 0, LPARAM(g_subsystems[i].name));
            SendMessageA(subsystems, CB_SETITEMDATA, WPARAM(index), LPARAM(i));
        }
        SendMessageA(subsystems, CB_SETCURSEL, WPARAM(g_chosenSubsystem), 0);
        HWND modes = GetDlgItem(dialog, SHELL_IDC_VIDEOMODE);
        FillModeList(modes);
        // The current mode is taken as the choice, so pressing OK at once keeps it.
        g_chosenMode = TvEngineGetCurrentVideoMode();
        SendMessageA(modes, CB_SETCURSEL, WPARAM(g_chosenMode), 0);
        SetFocus(subsystems);
        // Returning 0 keeps the focus set just above instead of letting the dialog pick one.
        return 0;
    }
    case WM_COMMAND: {
        int id = LOWORD(wParam), code = HIWORD(wParam);
        if (id == IDOK && code == BN_CLICKED) {
            // EndDialog gets 1 for OK and 0 for EXIT; only a positive result makes
            // ShellChooseDevice apply the choice.
            EndDialog(dialog, 1);
            return 1;
        }
        if (id == SHELL_IDC_EXIT && code == BN_CLICKED) {
            EndDialog(dialog, 0);
            return 1;
        }
        // Every notification from this list is checked, but only a changed selection acts. The
        // engine switches subsystem at once so the mode list can be refilled with that subsystem's
        // modes, and the choice falls back to its current mode.
        if (id == SHELL_IDC_SUBSYSTEM) {
            HWND subsystems = GetDlgItem(dialog, SHELL_IDC_SUBSYSTEM);
            LRESULT selected = SendMessageA(subsystems, CB_GETCURSEL, 0, 0);
            if (selected >= 0 && selected != g_chosenSubsystem) {
                g_chosenSubsystem =
                    int32_t(SendMessageA(subsystems, CB_GETITEMDATA, WPARAM(selected), 0));
                TvEngineSetSubSystem(g_chosenSubsystem);
                HWND modes = GetDlgItem(dialog, SHELL_IDC_VIDEOMODE);
                SendMessageA(modes, CB_RESETCONTENT, 0, 0);
                FillModeList(modes);
                g_chosenMode = TvEngineGetCurrentVideoMode();
                SendMessageA(modes, CB_SETCURSEL, WPARAM(g_chosenMode), 0);
            }
            return 1;
        }
        if (id == SHELL_IDC_VIDEOMODE && code == CBN_SELCHANGE) {
            HWND modes = GetDlgItem(dialog, SHELL_IDC_VIDEOMODE);
            LRESULT selected = SendMessageA(modes, CB_GETCURSEL, 0, 0);
            // The stored item data is kept rather than the list position.
            if (selected >= 0)
                g_chosenMode = int32_t(SendMessageA(modes, CB_GETITEMDATA, WPARAM(selected), 0));
            return 1;
        }
        return 0;
    }
    default:
        return 0;
    }
}

int32_t ShellChooseDevice(int32_t videoModeSelection) {
    // The dialog is shown whatever "-vms" said.
    (void)videoModeSelection;
    // With no subsystems, the answer is 0 without a dialog. Past SHELL_MAX_SUBSYSTEMS the rest are
    // ignored, and unreadable entries show an empty name.
    int32_t count = TvEngineGetNumSubSystems();
    if (count <= 0) return 0;
    if (count > SHELL_MAX_SUBSYSTEMS) count = SHELL_MAX_SUBSYSTEMS;
    for (int32_t i = 0; i < count; ++i)
        if (!TvEngineGetSubSystemInfo(&g_subsystems[i], i)) g_subsystems[i].name[0] = '\0';
    g_subsystemCount = count;
    g_chosenSubsystem = TvEngineGetCurrentSubSystem();

    tvwin32::RegisterDialogTemplate(SHELL_DEVICE_DIALOG, &kDeviceDialog);
    INT_PTR result =
        DialogBoxParamA(platformGlobals.instance, MAKEINTRESOURCEA(SHELL_DEVICE_DIALOG),
                        platformGlobals.window, ShellDeviceDialogProc, 0);
    // Both EXIT (0) and a dialog that could not be shown (−1) answer 0.
    if (result <= 0) return 0;

    // Both are set again here, since the dialog procedure changes the subsystem only when the
    // selection changes and never sets the mode.
    if (!TvEngineSetSubSystem(g_chosenSubsystem) || !TvEngineSetVideoMode(g_chosenMode)) return 0;

    TvVideoMode mode{};
    if (!TvEngineGetVideoModeInfo(&mode, TvEngineGetCurrentVideoMode())) return 0;
    // Flag bit 0 marks the modes listed as "(Fullscreen)". Such a mode sets the shell size from
    // the mode, turns the window into a popup, and uses SWP_FRAMECHANGED to apply the style
    // without moving or sizing. Otherwise the size is the client area.
    if (mode.flags & 1) {
        shellGlobals.width = mode.width;
        shellGlobals.height = mode.height;
        platformGlobals.fullScreen = 1;
        SetWindowLongA(platformGlobals.window, GWL_STYLE, LONG(WS_POPUP));
        SetWindowPos(platformGlobals.window, nullptr, 0, 0, 0, 0,
                     SWP_FRAMECHANGED | SWP_NOZORDER | SWP_NOMOVE | SWP_NOSIZE);
    } else {
        RECT client{};
        GetClientRect(platformGlobals.window, &client);
        shellGlobals.width = client.right - client.left;
        shellGlobals.height = client.bottom - client.top;
    }
    return 1;
}
