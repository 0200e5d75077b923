// The help page: loading readme.txt (or win.txt, or neither) with every
// kind of awkward content, paging by keys and wheel, and what a help frame
// draws.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "shell/menu_internal.h"
#include "tests/shell/ui_fixture.h"

namespace {

using namespace uitest;

// Binary mode so "\r\n" and control bytes reach the file unchanged.
void Write(const char* path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Copies the menu state's first helpCount lines for comparison.
std::vector<std::string> HelpLines() {
    const tvmenu::State& s = tvmenu::Menu();
    return std::vector<std::string>(s.helpLines, s.helpLines + s.helpCount);
}

std::string Numbered(int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "line " + std::to_string(i) + "\n";
    return text;
}

// quitRequested is cleared on both sides because Escape sets it. The help files are removed so
// that the next test starts with none.
class HelpTest : public UiTest {
  protected:
    void SetUp() override {
        UiTest::SetUp();
        shellGlobals.quitRequested = 0;
    }
    void TearDown() override {
        std::remove("readme.txt");
        std::remove("win.txt");
        shellGlobals.quitRequested = 0;
        UiTest::TearDown();
    }
    // Mode 2 is the help page. The background {0, 0, 50, 0} later appears as the quad colour
    // 0x00000032.
    void OpenWith(const std::string& text) {
        Write("readme.txt", text);
        const TvRGBA fg{0, 255, 255, 255}, bg{0, 0, 50, 0};
        ASSERT_TRUE(MenuOpen(1, &fg, &bg));
        MenuSetMode(2);
    }
    void Press(int code) {
        KeyRecord record{0, code};
        EXPECT_EQ(MenuKeyHandler(SHELL_KEY_PRESS, &record), SHELL_HANDLED);
    }
    // Clears earlier draws so that only this frame's calls are returned.
    std::vector<Draw> Frame() {
        seen.draws.clear();
        EXPECT_TRUE(MenuRender(camera, nullptr));
        return seen.draws;
    }
};

TEST_F(HelpTest, LoadingKeepsLinesOfAtMost77BytesWithControlsAsSpaces) {
    const std::string x77(77, 'x');
    struct Case {
        const char* name;
        const char* readme; // null: no file
        const char* win;
        std::vector<std::string> lines;
        TvBool answer;
    } cases[] = {
        {"no file", nullptr, nullptr, {"Cannot open help file"}, 0},
        {"win.txt when readme.txt is missing", nullptr, "w1\nw2\n", {"w1 ", "w2 "}, 1},
        {"readme.txt first", "r\n", "w\n", {"r "}, 1},
        {"empty file", "", nullptr, {}, 0},
        {"Windows line ends", "one\r\ntwo\r\n", nullptr, {"one ", "two "}, 1},
        {"no final line end", "a\nlast", nullptr, {"a ", "last"}, 1},
        {"tabs, controls and high bytes",
         "a\tb\x01"
         "c\xff"
         "d\x7f\n",
         nullptr,
         {"a b c d\x7f "},
         1},
        {"blank lines", "\n\n", nullptr, {" ", " "}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove("readme.txt");
        std::remove("win.txt");
        if (c.readme) Write("readme.txt", c.readme);
        if (c.win) Write("win.txt", c.win);
        EXPECT_EQ(tvmenu::LoadHelp(), c.answer);
        EXPECT_EQ(HelpLines(), c.lines);
        EXPECT_EQ(tvmenu::Menu().helpTop, 0);
    }
    // An over-long line is cut into pieces of 77 bytes.
    Write("readme.txt", std::string(200, 'x') + "\n");
    EXPECT_TRUE(tvmenu::LoadHelp());
    EXPECT_EQ(HelpLines(), (std::vector<std::string>{x77, x77, std::string(46, 'x') + " "}));
    // More lines than the table holds: the first 1504 are kept.
    Write("readme.txt", Numbered(2000));
    EXPECT_TRUE(tvmenu::LoadHelp());
    ASSERT_EQ(tvmenu::Menu().helpCount, 1504);
    EXPECT_EQ(HelpLines().back(), "line 1503 ");
    tvmenu::FreeHelp();
    EXPECT_EQ(tvmenu::Menu().helpCount, 0);
}

TEST_F(HelpTest, OutOfMemoryKeepsTheLinesReadSoFar) {
    Write("readme.txt", Numbered(10));
    const long base = tvtest::TestMemory::allocations;
    ASSERT_TRUE(tvmenu::LoadHelp());
    const long all = tvtest::TestMemory::allocations - base;
    tvmenu::FreeHelp();
    // Each line is one allocation and the last ten are the lines: fail the
    // fourth line's copy.
    std::vector<std::string> messages;
    // Static so the captureless hook lambda can reach the vector.
    static std::vector<std::string>* sink = &messages;
    tvwin32::SetDebugOutputHook([](const char* text) { sink->push_back(text); });
    tvtest::TestMemory::FailAt(all - 10 + 4);
    EXPECT_FALSE(tvmenu::LoadHelp());
    tvtest::TestMemory::FailAt(0);
    tvwin32::SetDebugOutputHook(nullptr);
    EXPECT_EQ(HelpLines(), (std::vector<std::string>{"line 0 ", "line 1 ", "line 2 "}));
    std::string all_messages;
    for (const std::string& m : messages)
        all_messages += m;
    EXPECT_NE(all_messages.find("Out of memory - not all of help loaded"), std::string::npos)
        << all_messages;
}

TEST_F(HelpTest, KeysAndWheelPageThroughTheText) {
    OpenWith(Numbered(100));
    // 480 / 14 = 34 rows, and 34 - 2 gives 32 lines per page.
    Frame(); // 480 / 14 - 2 = 32 lines a page
    EXPECT_EQ(tvmenu::Menu().pageSize, 32);
    enum { kEsc = 128, kPgUp = 145, kPgDn = 146, kUp = 147, kDown = 148 };
    struct Step {
        const char* name;
        int key;   // 0: the wheel
        int wheel; // 1 forward, 0 backward
        int top;   // after the next frame
    } steps[] = {
        {"up at the top", kUp, 0, 0},
        {"down", kDown, 0, 1},
        {"page down", kPgDn, 0, 31},
        {"wheel backward", 0, 0, 33},
        {"wheel forward", 0, 1, 31},
        {"page up", kPgUp, 0, 1},
        {"page up past the top", kPgUp, 0, 0},
        {"page down", kPgDn, 0, 30},
        {"page down", kPgDn, 0, 60},
        {"page down at the end keeps the last page full", kPgDn, 0, 68},
        {"down at the end", kDown, 0, 68},
        {"wheel forward from the end", 0, 1, 66},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.key) {
            Press(s.key);
        } else {
            WheelRecord wheel{s.wheel};
            EXPECT_EQ(MenuMouseHandler(SHELL_WHEEL, &wheel), SHELL_HANDLED);
        }
        std::vector<Draw> draws = Frame();
        EXPECT_EQ(tvmenu::Menu().helpTop, s.top);
        // The page shows lines top to top + 31 at rows 1 to 32.
        ASSERT_EQ(draws.size(), 2u);
        // draws[0] is the background quad and draws[1] the text. Rows start at y = 14 and step by
        // 14, so row 32 is at 448.
        std::vector<Line> lines = Read(draws[1]);
        ASSERT_EQ(lines.size(), 32u);
        EXPECT_EQ(lines.front().text, "line " + std::to_string(s.top));
        EXPECT_EQ(lines.front().y, 14);
        EXPECT_EQ(lines.front().x, 8);
        EXPECT_EQ(lines.back().y, 32 * 14);
    }
    // Leaving and coming back keeps the place.
    MenuSetMode(0);
    MenuSetMode(2);
    Frame();
    EXPECT_EQ(tvmenu::Menu().helpTop, 66);
    // Escape asks the shell to quit.
    EXPECT_TRUE(appEvents.empty());
    Press(kEsc);
    EXPECT_EQ(appEvents, std::vector<ShellEvent>{SHELL_QUIT});
    EXPECT_EQ(shellGlobals.quitRequested, 1);
}

TEST_F(HelpTest, AFrameCoversTheScreenInTheBackgroundColourThenPrintsTheLines) {
    OpenWith("first\nsecond\n");
    // The frame changes these render states while it draws and must put each one back.
    seen.states = {{1, (void*)0x10}, {6, (void*)1}, {8, (void*)0}, {12, (void*)1}, {20, (void*)2}};
    const auto before = seen.states;
    std::vector<Draw> draws = Frame();
    ASSERT_EQ(draws.size(), 2u);
    const Draw& quad = draws[0];
    EXPECT_EQ(quad.type, 4);
    EXPECT_TRUE(quad.indices.empty());
    ASSERT_EQ(quad.vertices.size(), 4u);
    // Covers the full 640x480 screen at corners (0,0), (0,480), (640,0), (640,480).
    const float corners[4][2] = {{0, 0}, {0, 480}, {640, 0}, {640, 480}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(quad.vertices[size_t(i)].x, corners[i][0]);
        EXPECT_EQ(quad.vertices[size_t(i)].y, corners[i][1]);
        EXPECT_EQ(quad.vertices[size_t(i)].z, 1.0f); // the device's far depth
        // {0, 0, 50, 0} packs with blue 50 (0x32) in the low byte and alpha 0 at the top.
        EXPECT_EQ(quad.vertices[size_t(i)].colour, 0x00000032u);
    }
    const std::map<TvInt32, void*> during = {
        {1, nullptr}, {6, (void*)0}, {8, (void*)1}, {12, (void*)0}, {20, (void*)1}};
    for (const auto& [state, value] : during)
        EXPECT_EQ(quad.states.at(state), value) << "state " << state;
    EXPECT_EQ(CharsetOf(draws[1]), tvmenu::Menu().charsets[tvmenu::kNormal]);
    std::vector<Line> lines = Read(draws[1]);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "first");
    EXPECT_EQ(lines[1].text, "second");
    // The second line sits on row 2, at 2 x 14 = 28.
    EXPECT_EQ(lines[1].y, 28);
    for (const auto& [state, value] : before)
        EXPECT_EQ(seen.states[state], value) << "state " << state;
    // Short texts never scroll.
    Press(148);
    Frame();
    EXPECT_EQ(tvmenu::Menu().helpTop, 0);
}

TEST_F(HelpTest, WithoutAFileThePageExplainsItself) {
    const TvRGBA fg{0, 255, 255, 255}, bg{0, 0, 50, 0};
    ASSERT_TRUE(MenuOpen(1, &fg, &bg));
    // No entries: F1 goes from the list straight to help... and the menu
    // opened in list mode shows help when asked for the list.
    MenuSetMode(0);
    MenuSetMode(1);
    EXPECT_EQ(MenuGetMode(), 2);
    std::vector<Draw> draws = Frame();
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(Read(draws[1])[0].text, "Cannot open help file");
    // Page keys before any frame has set the page size do not move the top
    // below zero.
    MenuClose();
    Write("readme.txt", Numbered(5));
    ASSERT_TRUE(MenuOpen(1, &fg, &bg));
    MenuSetMode(2);
    // PgDn then PgUp before any frame has set pageSize: the top must stay at 0.
    Press(146);
    Press(145);
    EXPECT_EQ(tvmenu::Menu().helpTop, 0);
}

} // namespace
