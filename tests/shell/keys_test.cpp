#include "tests/shell/test_app.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

LPARAM KeyLParam(int scan, bool extended) {
    return LPARAM(1 | (scan << 16) | (extended ? 1 << 24 : 0));
}

TEST(KeyTable, CodesByScanIndex) {
    struct Case {
        int scan;
        bool extended;
        int code;
    } cases[] = {
        {0x01, false, 128},
        {0x02, false, '1'},
        {0x0D, false, '='},
        {0x10, false, 'q'},
        {0x29, false, '`'},
        {0x2B, false, '#'},
        {0x35, false, '/'},
        {0x39, false, ' '},
        {0x56, false, '\\'},
        {0x1C, false, 171},
        {0x1C, true, 166}, // main and keypad Enter
        {0x1D, false, 174},
        {0x1D, true, 175},
        {0x38, false, 176},
        {0x38, true, 177},
        {0x3B, false, 129},
        {0x44, false, 138},
        {0x57, false, 139},
        {0x58, false, 140},
        {0x45, false, 161},
        {0x45, true, 161}, // both Num Locks
        {0x47, false, 143},
        {0x47, true, 143}, // keypad 7 and Home
        {0x48, true, 147},
        {0x50, true, 148},
        {0x4B, true, 149},
        {0x4D, true, 150}, // arrows
        {0x48, false, 157},
        {0x50, false, 158},
        {0x4B, false, 159},
        {0x4D, false, 160}, // keypad
        {0x35, true, 162},
        {0x52, true, 141},
        {0x53, true, 142},
        {0x49, true, 145},
        {0x51, true, 146},
        {0x00, false, 255},
        {0x46, false, 255},
        {0x54, false, 255},
        {0x7F, false, 255},
        {0x01, true, 255}, // extended Escape has no entry
        // Scan codes with bit 7 set plus the extended bit would index past
        // the table; they are no key.
        {0xFF, true, 255},
        {0x80, true, 255},
    };
    for (const Case& c : cases) {
        KeyRecord r = ShellKeyRecordFromLParam(KeyLParam(c.scan, c.extended));
        EXPECT_EQ(r.keyCode, c.code) << "scan " << c.scan << (c.extended ? " extended" : "");
    }
    EXPECT_EQ(ShellKeyCode(-1), 255);
    EXPECT_EQ(ShellKeyCode(256), 255);
    for (int i = 0; i < 256; ++i)
        EXPECT_NE(ShellKeyCode(i), 153) << i;
}

// Keys typed on the SDL side arrive with set-1 scan codes and the
// extended bit, held keys send one press, and Escape quits only as a
// plain key.
TEST(KeyInput, ThroughTheWindowToTheHandler) {
    tvtest::TableDevice device;
    shelltest::AnswerModes(device, {{"Only"}, {{{640, 480, 32, 0, 60, 0x500}}}, {0}});
    int exit = shelltest::RunShell(
        device, "prog",
        {"0 dialog button 1", "100 key down Keypad Enter", "110 key repeat Keypad Enter",
         "120 key repeat Keypad Enter", "130 key up Keypad Enter", "140 key down Up",
         "150 key down Keypad 8", "160 key down Left Alt", "170 key down Escape",
         "180 key up Escape", "190 key up Left Alt", "200 key down F13", "300 key down Escape"});
    EXPECT_EQ(exit, 0);
    std::vector<std::string> input;
    for (const std::string& e : shelltest::events)
        if (e.rfind("input", 0) == 0 || e == "QUIT") input.push_back(e);
    EXPECT_EQ(input,
              (std::vector<std::string>{
                  "input KEY_PRESS 156/166", "input KEY_RELEASE 156/166", "input KEY_PRESS 200/147",
                  "input KEY_PRESS 72/157", "input KEY_PRESS 56/176",
                  // Escape with Alt held is a system key: no quit.
                  "input KEY_PRESS 1/128", "input KEY_RELEASE 1/128", "input KEY_RELEASE 56/176",
                  // A key without a scan code reaches the handler as no key.
                  "input KEY_PRESS 0/255", "input KEY_PRESS 1/128", "QUIT"}));
}

TEST(DebugMessage, WritesAndCancelsKeyRepeat) {
    static std::string written;
    tvwin32::SetDebugOutputHook([](const char* text) { written += text; });
    static std::vector<std::string> seen;
    ShellSendEvent(SHELL_OPEN_SHELL, nullptr);
    ShellDebugMessage("no handler yet");
    ShellRegisterInputHandler(SHELL_KEYBOARD, [](ShellEvent e, void* data) {
        auto* k = static_cast<KeyRecord*>(data);
        seen.push_back((e == SHELL_KEY_RELEASE ? "release " : "press ") +
                       std::to_string(k->scanIndex) + "/" + std::to_string(k->keyCode));
        return SHELL_HANDLED;
    });
    ShellDebugMessage("Cannot load world");
    EXPECT_EQ(written, "Error: no handler yet\nError: Cannot load world\n");
    EXPECT_EQ(seen, (std::vector<std::string>{"release 255/255", "press 255/255"}));
    EXPECT_EQ(ShellRegisterInputHandler(3, nullptr), 0);
    ShellSendEvent(SHELL_CLOSE_SHELL, nullptr);
    tvwin32::SetDebugOutputHook(nullptr);
}

} // namespace
