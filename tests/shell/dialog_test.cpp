/*
 * Tests the device dialog that the shell shows before it starts the engine. Each test builds a
 * mode table and installs it with AnswerModes, so the TableDevice answers subsystem and mode
 * queries from it and logs every request code. It then runs the shell with a script of input
 * lines, and may set shelltest::hook first to intercept shell events. Script lines start with a
 * time: the EXIT test expects ShellMilliseconds to reach 500 after its "500" line. Afterwards the
 * tests read shellGlobals, platformGlobals, the collected events and request counts.
 */
#include "tests/shell/test_app.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using Events = std::vector<std::string>;

// The two builders differ only in the fourth field, 0 here and 1 in FullScreen. The tests pair
// that with platformGlobals.fullScreen ending as 0 or 1.
TvVideoMode Windowed(int w, int h) {
    return {w, h, 32, 0, 60, 0x500};
}
TvVideoMode FullScreen(int w, int h) {
    return {w, h, 32, 1, 60, 0x500};
}

// Names, then one mode list per subsystem, then each subsystem's current mode index. Subsystem 0
// starts on 640x480 windowed and subsystem 1 on mode 1, the 1280x720 full-screen one.
shelltest::ModeTable TwoSubsystems() {
    return {{"First adapter", "Second adapter"},
            {{Windowed(640, 480), FullScreen(800, 600)},
             {Windowed(1024, 768), FullScreen(1280, 720), FullScreen(320, 240)}},
            {0, 1}};
}

// The device log holds request codes, so this counts how often one kind of request was made.
int Requests(const tvtest::TableDevice& device, TvInt32 request) {
    return int(std::count(device.Log().begin(), device.Log().end(), request));
}

// Choosing the second subsystem refills the mode list with its modes, so
// its third mode can be picked; OK then selects both and the full-screen
// mode's size becomes the shell's.
TEST(DeviceDialog, SubsystemChangeRefillsModes) {
    tvtest::TableDevice device;
    shelltest::AnswerModes(device, TwoSubsystems());
    // Picks item 1 (the second subsystem) in control 1000, then item 2 in control 1001, which is
    // FullScreen(320, 240); button 1 confirms. The later Escape key ends the run once the dialog
    // has closed.
    int exit = shelltest::RunShell(device, "prog",
                                   {"0 dialog select 1000 1", "10 dialog select 1001 2",
                                    "20 dialog button 1", "30 key down Escape"});
    EXPECT_EQ(exit, 0);
    // Every scripted input was consumed.
    EXPECT_EQ(tvwin32::PendingInputCount(), 0u);
    EXPECT_EQ(shellGlobals.width, 320);
    EXPECT_EQ(shellGlobals.height, 240);
    EXPECT_EQ(platformGlobals.fullScreen, 1);
    EXPECT_NE(std::find(shelltest::events.begin(), shelltest::events.end(), "RESIZE_VIEW 320x240"),
              shelltest::events.end());
    // Modes were listed twice: once per subsystem shown.
    EXPECT_EQ(Requests(device, tvDEVREQ_NUMMODES), 2);
}

TEST(DeviceDialog, SubsystemChangeSelectsItsCurrentMode) {
    tvtest::TableDevice device;
    shelltest::AnswerModes(device, TwoSubsystems());
    // No mode is picked, so the shell takes subsystem 1's current index 1, which is 1280x720.
    shelltest::RunShell(device, "prog",
                        {"0 dialog select 1000 1", "20 dialog button 1", "30 key down Escape"});
    EXPECT_EQ(shellGlobals.width, 1280); // the second subsystem's current mode
    EXPECT_EQ(shellGlobals.height, 720);
}

TEST(DeviceDialog, WindowedModeTakesTheClientSize) {
    tvtest::TableDevice device;
    shelltest::AnswerModes(device, TwoSubsystems());
    // Runs the default open, then overrides the size. Subsystem 0's current mode is windowed, so
    // the shell keeps this 500x300 rather than the mode's 640x480.
    shelltest::hook = [](ShellEvent e, void*) {
        if (e == SHELL_OPEN_SHELL) {
            ShellDefaultEvent(e, nullptr);
            shellGlobals.width = 500;
            shellGlobals.height = 300;
            return SHELL_HANDLED;
        }
        return SHELL_PASSED;
    };
    shelltest::RunShell(device, "prog", {"0 dialog button 1", "30 key down Escape"});
    EXPECT_EQ(shellGlobals.width, 500);
    EXPECT_EQ(shellGlobals.height, 300);
    EXPECT_EQ(platformGlobals.fullScreen, 0);
}

// Escape, Enter on a list's popup and the close box do not end the dialog;
// EXIT does, and the program ends without starting the engine.
TEST(DeviceDialog, OnlyOkAndExitEndIt) {
    tvtest::TableDevice device;
    shelltest::AnswerModes(device, TwoSubsystems());
    // Button 1002 is the one that ends the dialog here; the earlier inputs leave it open.
    int exit = shelltest::RunShell(device, "prog",
                                   {"0 dialog key Escape", "10 dialog close",
                                    "20 dialog button 1005", "500 dialog button 1002"});
    EXPECT_EQ(exit, 0);
    EXPECT_EQ(tvwin32::PendingInputCount(), 0u);
    EXPECT_GE(ShellMilliseconds(), 500u); // still open until EXIT
    // Nothing after CHOOSE_DEVICE except CLOSE_SHELL: the engine is never started.
    EXPECT_EQ(shelltest::Collapsed(),
              (Events{"OPEN_SHELL", "START_ENGINE", "MEMORY_FUNCTIONS", "ENGINE_READY",
                      "ATTACH_PLUGINS", "SETUP_INPUT", "CHOOSE_DEVICE", "CLOSE_SHELL"}));
    EXPECT_EQ(Requests(device, tvDEVREQ_START), 0);
    EXPECT_EQ(TvEngineInstance->state, TvUInt32(tvENGINESTATEUNINITIALISED));
}

TEST(DeviceDialog, EnterPressesOk) {
    tvtest::TableDevice device;
    shelltest::AnswerModes(device, TwoSubsystems());
    // Return in the dialog acts like OK, so the device sees exactly one START request.
    shelltest::RunShell(device, "prog", {"0 dialog key Return", "30 key down Escape"});
    EXPECT_EQ(Requests(device, tvDEVREQ_START), 1);
}

TEST(DeviceDialog, ListsAtMostSixteenSubsystems) {
    tvtest::TableDevice device;
    shelltest::ModeTable table;
    for (int i = 0; i < 20; ++i) {
        table.names.push_back("Adapter " + std::to_string(i));
        table.modes.push_back({Windowed(640, 480)});
        table.current.push_back(0);
    }
    shelltest::AnswerModes(device, table);
    // Static so the captureless hook lambda can write to it.
    static TvInt32 chosen = -1;
    shelltest::hook = [](ShellEvent e, void*) {
        if (e == SHELL_SETUP_IMAGE_READERS) chosen = TvEngineGetCurrentSubSystem();
        return SHELL_PASSED;
    };
    // Item 16 does not exist: that choice is refused.
    shelltest::RunShell(device, "prog",
                        {"0 dialog select 1000 16", "10 dialog select 1000 15",
                         "20 dialog button 1", "30 key down Escape"});
    EXPECT_EQ(Requests(device, tvDEVREQ_SUBSYSTEMINFO), 16);
    EXPECT_EQ(chosen, 15);
}

TEST(DeviceDialog, NoSubsystemsRefuses) {
    tvtest::TableDevice device;
    shelltest::ModeTable table;
    // An empty table leaves no subsystem to choose: the shell exits 0 without sending START.
    shelltest::AnswerModes(device, table);
    int exit = shelltest::RunShell(device, "prog", {});
    EXPECT_EQ(exit, 0);
    EXPECT_EQ(Requests(device, tvDEVREQ_START), 0);
}

} // namespace
