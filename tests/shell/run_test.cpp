#include "tests/shell/test_app.h"

#include <gtest/gtest.h>

#include "tests/support/scratch_folder.h"

#include <fstream>

namespace {

using Events = std::vector<std::string>;

shelltest::ModeTable OneWindowedMode() {
    return {{"Only"}, {{{640, 480, 32, 0, 60, 0x500}}}, {0}};
}

TEST(ShellRun, WholeRunInOrder) {
    tvtest::TableDevice device;
    shelltest::AnswerModes(device, OneWindowedMode());
    int exit = shelltest::RunShell(device, "cinder-dash -vms \"a b\" c",
                                   {"0 dialog button 1", "200 key down Escape"});
    EXPECT_EQ(exit, 0);
    EXPECT_EQ(shelltest::Collapsed(), (Events{"OPEN_SHELL",
                                              "EARLY_ARGUMENT -vms",
                                              "EARLY_ARGUMENT a b",
                                              "EARLY_ARGUMENT c",
                                              "START_ENGINE",
                                              "MEMORY_FUNCTIONS",
                                              "ENGINE_READY",
                                              "ATTACH_PLUGINS",
                                              "SETUP_INPUT",
                                              "CHOOSE_DEVICE",
                                              "SETUP_IMAGE_READERS",
                                              "ARGUMENT -vms",
                                              "OPEN_FILE -vms",
                                              "ARGUMENT a b",
                                              "OPEN_FILE a b",
                                              "ARGUMENT c",
                                              "OPEN_FILE c",
                                              "RESIZE_VIEW 640x480",
                                              "IDLE",
                                              "input KEY_PRESS 1/128",
                                              "QUIT",
                                              "STOP_ENGINE",
                                              "CLOSE_SHELL"}));
    // Idle steps are 10 ms of the test clock; Escape came at 200 ms.
    EXPECT_EQ(shelltest::Count("IDLE"), 20);
    EXPECT_EQ(shellFlags.videoModeSelection, 0);
    EXPECT_EQ(TvEngineInstance->state, TvUInt32(tvENGINESTATEUNINITIALISED));
    EXPECT_FALSE(IsWindow(platformGlobals.window));
}

TEST(ShellRun, CloseBoxEndsWithTheQuitCode) {
    tvtest::TableDevice device;
    shelltest::AnswerModes(device, OneWindowedMode());
    int exit = shelltest::RunShell(device, "prog", {"0 dialog button 1", "50 close"});
    EXPECT_EQ(exit, 0);
    Events all = shelltest::Collapsed();
    Events tail(all.end() - 3, all.end());
    EXPECT_EQ(tail, (Events{"IDLE", "STOP_ENGINE", "CLOSE_SHELL"}));
}

// The first move after a warp (and the first of the run) only sets the
// base; the next carries the delta from it.
TEST(ShellRun, FirstMoveAfterWarpSendsNothing) {
    tvtest::TableDevice device;
    shelltest::AnswerModes(device, OneWindowedMode());
    shelltest::hook = [](ShellEvent e, void* data) {
        auto* m = static_cast<MouseRecord*>(data);
        if (e == SHELL_POINTER_MOVE && m->x == 100.0f) ShellWarpPointer(320.0f, 240.0f);
        return SHELL_PASSED;
    };
    shelltest::RunShell(device, "prog",
                        {"0 dialog button 1", "10 move 100 100", "20 move 330 250",
                         "30 move 335 249", "40 button down left 7 -3 shift",
                         "50 button up left 7 -3", "60 wheel -1", "70 wheel 2",
                         "80 button down right 1 2 ctrl", "90 key down Escape"});
    Events input;
    for (const std::string& e : shelltest::events)
        if (e.rfind("input", 0) == 0 && e.find("KEY") == std::string::npos) input.push_back(e);
    // The start-up warp's move and the handler's warp's move send nothing
    // and become the base of the next delta.
    EXPECT_EQ(
        input,
        (Events{"input POINTER_MOVE 100,100 d-220,-140 s0 c0",
                "input POINTER_MOVE 330,250 d10,10 s0 c0", "input POINTER_MOVE 335,249 d5,-1 s0 c0",
                // Captured moves may leave the window: signed coordinates.
                "input LEFT_PRESS 7,-3 d0,0 s1 c0", "input LEFT_RELEASE", "input WHEEL back",
                "input WHEEL forward", "input RIGHT_PRESS 1,2 d0,0 s0 c1"}));
}

// While inactive the 20 ms timer drives the game: about 50 steps a second.
TEST(ShellRun, InactiveWindowIdlesFromTheTimer) {
    tvtest::TableDevice device;
    shelltest::AnswerModes(device, OneWindowedMode());
    static int inactiveIdles = 0;
    static bool inactive = false;
    shelltest::hook = [](ShellEvent e, void* data) {
        if (e == SHELL_ACTIVATE) inactive = data == nullptr;
        if (e == SHELL_IDLE && inactive) ++inactiveIdles;
        return SHELL_PASSED;
    };
    shelltest::RunShell(
        device, "prog",
        {"0 dialog button 1", "100 deactivate", "1100 activate", "1200 key down Escape"});
    EXPECT_GE(inactiveIdles, 48);
    EXPECT_LE(inactiveIdles, 51);
    EXPECT_LE(ShellMilliseconds(), 1300u);
}

TEST(ShellRun, ResizeMinimiseAndDrops) {
    tvtest::TableDevice device;
    shelltest::AnswerModes(device, OneWindowedMode());
    shelltest::RunShell(device, "prog",
                        {"0 dialog button 1", "10 minimize", "20 restore", "30 resize 800 600",
                         "40 drop relative\\level.tvs C:\\maps\\fort.tvs /home/u/hills.tvs "
                         "\\\\server\\share\\x.tvs",
                         "50 key down Escape"});
    Events seen;
    for (const std::string& e : shelltest::events)
        if (e.rfind("RESIZE_VIEW", 0) == 0 || e.rfind("OPEN_FILE", 0) == 0) seen.push_back(e);
    // Minimised (0 x 0) sends nothing; restoring sends the size again.
    // Drops go last to first; a relative path is skipped.
    EXPECT_EQ(seen, (Events{"RESIZE_VIEW 640x480", "RESIZE_VIEW 640x480", "RESIZE_VIEW 800x600",
                            "OPEN_FILE \\\\server\\share\\x.tvs", "OPEN_FILE /home/u/hills.tvs",
                            "OPEN_FILE C:\\maps\\fort.tvs"}));
}

TEST(ShellRun, FailedStartEndsCleanly) {
    tvtest::TableDevice device;
    shelltest::AnswerModes(device, OneWindowedMode());
    device.Fail(tvDEVREQ_START);
    int exit = shelltest::RunShell(device, "prog x", {"0 dialog button 1"});
    EXPECT_EQ(exit, 0);
    EXPECT_EQ(shelltest::Collapsed(), (Events{"OPEN_SHELL", "EARLY_ARGUMENT x", "START_ENGINE",
                                              "MEMORY_FUNCTIONS", "ENGINE_READY", "ATTACH_PLUGINS",
                                              "SETUP_INPUT", "CHOOSE_DEVICE", "CLOSE_SHELL"}));
    EXPECT_EQ(TvEngineInstance->state, TvUInt32(tvENGINESTATEUNINITIALISED));
}

} // namespace

// "repeat" in a script file plays a section of it again and again: a key
// pressed at 100 ms and repeated every 100 ms from 200 ms on reaches the
// handler six times before Escape at 650 ms; the repeat line is no input.
TEST(ShellRun, ScriptSectionRepeats) {
    tvtest::TableDevice device;
    shelltest::AnswerModes(device, OneWindowedMode());
    const std::string path = tvtest::ScratchPath("repeat.script");
    std::ofstream(path) << "0 dialog button 1\n100 key down A\n110 key up A\n200 repeat 100\n"
                           "650 key down Escape\n";
    ASSERT_EQ(tvwin32::LoadInputScript(path.c_str(), 0), 5);
    int exit = shelltest::RunShell(device, "prog", {});
    EXPECT_EQ(exit, 0);
    EXPECT_EQ(shelltest::Count("input KEY_PRESS 30/97"), 6);
    EXPECT_EQ(shelltest::Count("input KEY_RELEASE 30/97"), 6);
}
