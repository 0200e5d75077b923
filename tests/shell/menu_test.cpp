// The on-screen menu: derived colours, adding and measuring entries, the
// keys and the mouse as tables of cases, modes, auto-repeat on the test
// clock, and what a frame of the menu draws (entries, charsets, separators,
// scrolling and the "more" markers).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/texture.h"
#include "shell/menu_internal.h"
#include "tests/shell/ui_fixture.h"

namespace {

using namespace uitest;

// Key codes as the menu receives them in KeyRecord::keyCode: Escape, F1, F2 and the four arrows.
// F2 is F1 + 1, and the "Go F9" case below gives 137 = 129 + 8.
enum : int { kEsc = 128, kF1 = 129, kF2 = 130, kUp = 147, kDown = 148, kLeft = 149, kRight = 150 };

TEST(MenuColour, DerivedColoursKeepTheForegroundHueAndBlendTheValue) {
    struct Case {
        TvRGBA foreground, background;
        float weight;
        TvRGBA expected;
    } cases[] = {
        // Cyan over dark blue (the defaults): saturation 0.6, value between.
        {{0, 255, 255, 255}, {0, 0, 50, 0}, 0.5f, {61, 152, 152, 255}},
        {{0, 255, 255, 255}, {0, 0, 50, 0}, 0.2f, {36, 91, 91, 255}},
        // Grey has no hue: a grey of the blended value.
        {{255, 255, 255, 255}, {0, 0, 0, 0}, 0.5f, {128, 128, 128, 255}},
        {{255, 0, 0, 0}, {0, 0, 0, 0}, 0.5f, {128, 51, 51, 255}},
        {{0, 0, 255, 9}, {0, 0, 0, 0}, 1.0f, {102, 102, 255, 255}},
        {{40, 200, 40, 255}, {255, 255, 255, 255}, 0.0f, {133, 255, 133, 255}},
    };
    for (const Case& c : cases) {
        // Worked example: cyan over (0, 0, 50) at weight 0.5 blends the value to 0.5 × 255 + 0.5 ×
        // 50 ≈ 152 and keeps the hue. The cases fit a saturation of 0.6 times the foreground's, so
        // red comes out at 152 × 0.4 ≈ 61.
        const TvRGBA got = tvmenu::Derived(c.foreground, c.background, c.weight);
        SCOPED_TRACE(testing::Message() << int(c.foreground.red) << "," << int(c.foreground.green)
                                        << "," << int(c.foreground.blue) << " w " << c.weight);
        // A difference of 1 is allowed for rounding in the conversion.
        EXPECT_NEAR(got.red, c.expected.red, 1);
        EXPECT_NEAR(got.green, c.expected.green, 1);
        EXPECT_NEAR(got.blue, c.expected.blue, 1);
        // Alpha comes out 255 whatever either input's alpha, 0 and 9 included.
        EXPECT_EQ(got.alpha, 255);
    }
    // Every sector of the hue circle comes back to its colour.
    const TvRGBA primaries[] = {{255, 0, 0, 0},   {255, 255, 0, 0}, {0, 255, 0, 0},
                                {0, 255, 255, 0}, {0, 0, 255, 0},   {255, 0, 255, 0}};
    for (const TvRGBA& p : primaries) {
        // Converting to HSV and back must return each primary and secondary within 1.
        const TvRGBA back = tvmenu::FromHsv(tvmenu::ToHsv(p));
        EXPECT_NEAR(back.red, p.red, 1);
        EXPECT_NEAR(back.green, p.green, 1);
        EXPECT_NEAR(back.blue, p.blue, 1);
    }
}

// What Hidden answers when asked whether its entry is available; tests set it to 1 to make the
// entry reachable.
TvInt32 g_hiddenAvailable = 0;
TvInt32 g_changes = 0;
// A query of 1 is answered from g_hiddenAvailable, and any other query is answered with 1.
TvInt32 Hidden(TvInt32 query) {
    return query == 1 ? g_hiddenAvailable : 1;
}
// Counts queries of 0, which the key cases show arrive once for each change of the entry's value.
// Every query is answered with 1.
TvInt32 Counted(TvInt32 query) {
    if (query == 0) ++g_changes;
    return 1;
}

// Names for values 0 and 1 of the Level entry.
const char* const kLevelNames[] = {"1", "2"};

class MenuTest : public UiTest {
  protected:
    void SetUp() override {
        UiTest::SetUp();
        // The globals are reset before Open so that values left by an earlier test don't carry
        // over.
        g_hiddenAvailable = 0;
        g_changes = 0;
        Open();
    }
    // The colours are kept from one opening to the next: each test starts
    // from the defaults.
    static void Open() {
        const TvRGBA fg{0, 255, 255, 255}, bg{0, 0, 50, 0};
        ASSERT_TRUE(MenuOpen(1, &fg, &bg));
    }
    // The menu most cases use, index by index.
    void Standard() {
        // Indices 0 to 4 follow adding order: Start (shortcut S, counted), Level (0..1, named),
        // Speed (0..10 in steps of 3), Hidden (unavailable unless g_hiddenAvailable is set) and
        // Fog (shortcut F2).
        ASSERT_TRUE(MenuAddToggle("Start_S", &start, Counted));
        ASSERT_TRUE(MenuAddInteger("Level", &level, nullptr, 0, 1, 1, kLevelNames));
        ASSERT_TRUE(MenuAddInteger("Speed", &speed, nullptr, 0, 10, 3, nullptr));
        ASSERT_TRUE(MenuAddToggle("Hidden", &hidden, Hidden));
        ASSERT_TRUE(MenuAddToggle("Fog F2", &fog, nullptr));
    }
    ShellResult Key(ShellEvent event, int code) {
        KeyRecord record{0, code};
        return MenuKeyHandler(event, &record);
    }
    ShellResult Press(int code) { return Key(SHELL_KEY_PRESS, code); }
    // The index of the current entry, counted from the oldest.
    int Index() const { return tvmenu::Menu().currentIndex; }
    // Clears the recorded draws first so that the result holds only this frame's draws.
    std::vector<Draw> Frame() {
        seen.draws.clear();
        EXPECT_TRUE(MenuRender(camera, nullptr));
        return seen.draws;
    }
    // The values the standard entries point at; each case's expectations are checked against
    // these.
    TvInt32 start = 0, level = 0, speed = 0, hidden = 0, fog = 0;
};

TEST_F(MenuTest, AddingRefusesIncompleteEntriesAndAddsNothing) {
    TvInt32 v = 0;
    const char* const gap[] = {"a", nullptr, "c"};
    const char* const shortTail[] = {"a", "b", nullptr};
    EXPECT_FALSE(MenuAddToggle(nullptr, &v, nullptr));
    EXPECT_FALSE(MenuAddToggle("x", nullptr, nullptr));
    EXPECT_FALSE(MenuAddInteger(nullptr, &v, nullptr, 0, 1, 1, nullptr));
    EXPECT_FALSE(MenuAddInteger("x", nullptr, nullptr, 0, 1, 1, nullptr));
    // Minimum above maximum.
    EXPECT_FALSE(MenuAddInteger("x", &v, nullptr, 2, 1, 1, nullptr));
    // A null name inside the 0..2 range.
    EXPECT_FALSE(MenuAddInteger("x", &v, nullptr, 0, 2, 1, gap));
    EXPECT_FALSE(MenuAddInteger("x", &v, nullptr, 0, 2, 1, shortTail));
    EXPECT_FALSE(MenuAddAction("x", nullptr));
    EXPECT_FALSE(MenuAddReal("x", nullptr, nullptr, 0, 1, 0.1f));
    // After all these refusals the count is still 0, so a refused call adds nothing.
    EXPECT_EQ(tvmenu::Menu().count, 0);
    // Only the values in range need a name.
    EXPECT_TRUE(MenuAddInteger("x", &v, nullptr, 0, 1, 1, shortTail));
    EXPECT_EQ(tvmenu::Menu().count, 1);
}

TEST_F(MenuTest, NamesLoseTheirShortcutSuffixAndSetTheWidths) {
    struct Case {
        const char* name;
        const char* shown;
        int shortcut;
    } cases[] = {
        {"Start_S", "Start", 'S'}, {"Fog F2", "Fog ", 130}, {"Go F9", "Go ", 137},
        {"F0", "F0", 0},           {"Plain", "Plain", 0},   {"_", "_", 0},
        {"a_ ", "a", ' '},         {"b_\x1f", "b_\x1f", 0}, {"", "", 0},
        {"x_~", "x", '~'},
    };
    TvInt32 v = 0;
    for (const Case& c : cases) {
        // The newest entry sits at head, so each case reads the entry it just added.
        ASSERT_TRUE(MenuAddToggle(c.name, &v, nullptr));
        const tvmenu::Entry* e = tvmenu::Menu().head;
        // The cases show the rules: a "_X" suffix sets shortcut X and is removed, and an "Fn"
        // suffix gives 128 + n while leaving the space before it. "F0", a bare "_", and "_" before
        // a control character such as \x1f all stay in the name.
        EXPECT_STREQ(e->name, c.shown) << c.name;
        EXPECT_EQ(e->shortcut, c.shortcut) << c.name;
    }
    // Longest shown name 5; toggles are 3 wide: 5 + 3 + 8.
    EXPECT_EQ(tvmenu::Menu().longestName, 5);
    EXPECT_EQ(tvmenu::Menu().widestLine, 16);
    // A wider value widens the line; a longer name re-measures every entry.
    const char* const names[] = {"short", "a longer name"};
    ASSERT_TRUE(MenuAddInteger("N", &v, nullptr, 0, 1, 1, names));
    // widestLine is the longest name plus the widest value plus 8, here 5 + 13 + 8 with the
    // 13-letter "a longer name".
    EXPECT_EQ(tvmenu::Menu().widestLine, 5 + 13 + 8);
    ASSERT_TRUE(MenuAddInteger("A much longer name", &v, nullptr, -1000, 7, 1, nullptr));
    // 18 is the length of "A much longer name", and the widest value stays 13.
    EXPECT_EQ(tvmenu::Menu().widestLine, 18 + 13 + 8);
}

TEST_F(MenuTest, ValueTextShowsNamesNumbersAndSwitches) {
    TvInt32 v = 0;
    float r = 0.25f;
    const char* const names[] = {"low", "", "high"};
    // Names cover the values 5 to 7, and value 6 has an empty name.
    ASSERT_TRUE(MenuAddInteger("named", &v, nullptr, 5, 7, 1, names));
    const tvmenu::Entry* named = tvmenu::Menu().head;
    ASSERT_TRUE(MenuAddInteger("plain", &v, nullptr, -5, 7, 1, nullptr));
    const tvmenu::Entry* plain = tvmenu::Menu().head;
    ASSERT_TRUE(MenuAddToggle("switch", &v, nullptr));
    const tvmenu::Entry* toggle = tvmenu::Menu().head;
    ASSERT_TRUE(MenuAddReal("real", &r, nullptr, 0, 1, 0.05f));
    const tvmenu::Entry* real = tvmenu::Menu().head;
    ASSERT_TRUE(MenuAddAction("act", Counted));
    const tvmenu::Entry* action = tvmenu::Menu().head;
    struct Case {
        const tvmenu::Entry* entry;
        TvInt32 value;
        const char* text;
    } cases[] = {
        {named, 5, "low "},
        {named, 6, ""},
        {named, 7, "high "},
        // Outside the range the value has no name: a number instead.
        {named, 8, "8 "},
        {named, -3, "-3 "},
        {named, 2147483647, "2147483647 "},
        {plain, -5, "-5 "},
        {plain, 12, "12 "},
        {toggle, 0, "Off "},
        {toggle, 1, " On "},
        {toggle, -4, " On "},
        {real, 0, "0.25 "},
        {action, 0, "  < "},
    };
    char text[96];
    for (const Case& c : cases) {
        v = c.value;
        // The named, plain and toggle entries all point at v, so setting v before each call
        // changes what they show. An empty name gives empty text, with no trailing space.
        tvmenu::ValueText(c.entry, text, sizeof text);
        EXPECT_STREQ(text, c.text) << c.entry->name << " = " << c.value;
    }
}

TEST_F(MenuTest, KeysMoveTheHighlightAndChangeValues) {
    using Keys = std::vector<std::pair<ShellEvent, int>>;
    const ShellEvent P = SHELL_KEY_PRESS, R = SHELL_KEY_RELEASE;
    struct Case {
        const char* name;
        Keys keys;
        // Worked example for Speed, 0 to 10 in steps of 3: right goes 3, 6, 9, and the next step,
        // 12, wraps to 0. Left from 0 wraps to 10.
        int index, start, level, speed, fog, mode;
        ShellResult last;
    } cases[] = {
        {"right on a toggle", {{P, kRight}}, 0, 1, 0, 0, 0, 1, SHELL_HANDLED},
        {"right on a toggle at 1 wraps",
         {{P, kRight}, {P, kRight}},
         0,
         0,
         0,
         0,
         0,
         1,
         SHELL_HANDLED},
        {"left on a toggle at 0 wraps", {{P, kLeft}}, 0, 1, 0, 0, 0, 1, SHELL_HANDLED},
        {"level names alternate", {{P, kDown}, {P, kRight}}, 1, 0, 1, 0, 0, 1, SHELL_HANDLED},
        {"level back", {{P, kDown}, {P, kRight}, {P, kRight}}, 1, 0, 0, 0, 0, 1, SHELL_HANDLED},
        {"steps of 3 wrap past the maximum",
         {{P, kDown}, {P, kDown}, {P, kRight}, {P, kRight}, {P, kRight}, {P, kRight}},
         2,
         0,
         0,
         0,
         0,
         1,
         SHELL_HANDLED},
        {"below the minimum wraps to the maximum",
         {{P, kDown}, {P, kDown}, {P, kLeft}},
         2,
         0,
         0,
         10,
         0,
         1,
         SHELL_HANDLED},
        {"down skips the unavailable entry",
         {{P, kDown}, {P, kDown}, {P, kDown}},
         4,
         0,
         0,
         0,
         0,
         1,
         SHELL_HANDLED},
        {"down stops at the newest",
         {{P, kDown}, {P, kDown}, {P, kDown}, {P, kDown}, {P, kDown}},
         4,
         0,
         0,
         0,
         0,
         1,
         SHELL_HANDLED},
        {"up stops at the oldest", {{P, kUp}}, 0, 0, 0, 0, 0, 1, SHELL_HANDLED},
        {"up skips the unavailable entry",
         {{P, kDown}, {P, kDown}, {P, kDown}, {P, kUp}},
         2,
         0,
         0,
         0,
         0,
         1,
         SHELL_HANDLED},
        {"a letter shortcut from another entry",
         {{P, kDown}, {P, 's'}},
         1,
         1,
         0,
         0,
         0,
         1,
         SHELL_HANDLED},
        {"a function-key shortcut", {{P, kF2}}, 0, 0, 0, 0, 1, 1, SHELL_HANDLED},
        {"a shortcut's release changes nothing", {{R, 's'}}, 0, 0, 0, 0, 0, 1, SHELL_HANDLED},
        {"shortcuts work with the menu off",
         {{P, kF1}, {P, kF1}, {P, 'S'}},
         0,
         1,
         0,
         0,
         0,
         0,
         SHELL_HANDLED},
        {"F1 three times returns", {{P, kF1}, {P, kF1}, {P, kF1}}, 0, 0, 0, 0, 0, 1, SHELL_HANDLED},
        {"F1 once shows help", {{P, kF1}}, 0, 0, 0, 0, 0, 2, SHELL_HANDLED},
        {"help takes every key", {{P, kF1}, {P, kRight}}, 0, 0, 0, 0, 0, 2, SHELL_HANDLED},
        {"off passes the arrows",
         {{P, kF1}, {P, kF1}, {P, kRight}},
         0,
         0,
         0,
         0,
         0,
         0,
         SHELL_PASSED},
        {"other keys pass", {{P, 'q'}}, 0, 0, 0, 0, 0, 1, SHELL_PASSED},
        {"releases pass", {{R, kRight}}, 0, 0, 0, 0, 0, 1, SHELL_PASSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case reopens the menu and rebuilds the standard entries, so index, mode and values
        // start fresh. g_changes is not reset and adds up over all cases.
        MenuClose();
        Open();
        start = level = speed = hidden = fog = 0;
        Standard();
        ShellResult last = SHELL_FAILED;
        for (const auto& [event, code] : c.keys)
            last = Key(event, code);
        EXPECT_EQ(Index(), c.index);
        // Walks from the oldest entry through `previous` c.index times, so the current pointer
        // must agree with the index.
        EXPECT_EQ(tvmenu::Menu().current, [&] {
            const tvmenu::Entry* e = tvmenu::Menu().oldest;
            for (int i = 0; i < c.index; ++i)
                e = e->previous;
            return e;
        }());
        EXPECT_EQ((std::vector<int>{start, level, speed, fog}),
                  (std::vector<int>{c.start, c.level, c.speed, c.fog}));
        EXPECT_EQ(MenuGetMode(), c.mode);
        EXPECT_EQ(last, c.last);
        // Hidden is never made available here, so no case may change it.
        EXPECT_EQ(hidden, 0);
    }
    // Start's callback heard of every change to it, in five of the cases.
    EXPECT_EQ(g_changes, 1 + 2 + 1 + 1 + 1);
}

TEST_F(MenuTest, ModesCycleAndSkipTheListWhenItIsEmpty) {
    struct Case {
        int from, to;
        TvBool answer;
        int mode;
    } withEntries[] = {{1, 1, 1, 1}, {1, 0, 1, 0}, {0, 2, 1, 2},
                       {2, 1, 1, 1}, {1, 3, 0, 1}, {1, -1, 0, 1}};
    Standard();
    for (const Case& c : withEntries) {
        // Sets the starting mode, ignoring its answer.
        MenuSetMode(c.from);
        // Modes 0, 1 and 2 are accepted from any mode. 3 and -1 are refused and leave the mode at
        // 1.
        EXPECT_EQ(MenuSetMode(c.to), c.answer) << c.from << " -> " << c.to;
        EXPECT_EQ(MenuGetMode(), c.mode) << c.from << " -> " << c.to;
    }
    MenuClose();
    Open();
    // A fresh menu starts in mode 1 even with no entries.
    EXPECT_EQ(MenuGetMode(), 1);
    EXPECT_TRUE(MenuSetMode(0));
    // Asking for mode 1 on an empty menu reports success but gives mode 2.
    EXPECT_TRUE(MenuSetMode(1));
    EXPECT_EQ(MenuGetMode(), 2);
    // F1 goes from help to 0 and from 0 back to 2, never to 1 while the list is empty.
    Press(kF1);
    EXPECT_EQ(MenuGetMode(), 0);
    Press(kF1);
    EXPECT_EQ(MenuGetMode(), 2);
}

TEST_F(MenuTest, TheWheelMovesTheHighlightAndOtherMouseEventsPass) {
    Standard();
    // Direction 0 moves down the list (index up), and 1 moves up.
    WheelRecord back{0}, forward{1};
    MouseRecord move{1, 1, 5, 5, 0, 0};
    EXPECT_EQ(MenuMouseHandler(SHELL_WHEEL, &back), SHELL_HANDLED);
    EXPECT_EQ(MenuMouseHandler(SHELL_WHEEL, &back), SHELL_HANDLED);
    EXPECT_EQ(Index(), 2);
    EXPECT_EQ(MenuMouseHandler(SHELL_WHEEL, &forward), SHELL_HANDLED);
    EXPECT_EQ(Index(), 1);
    EXPECT_EQ(MenuMouseHandler(SHELL_POINTER_MOVE, &move), SHELL_PASSED);
    EXPECT_EQ(MenuMouseHandler(SHELL_LEFT_PRESS, &move), SHELL_PASSED);
    // With the menu off, the wheel passes and the highlight stays where it was.
    MenuSetMode(0);
    EXPECT_EQ(MenuMouseHandler(SHELL_WHEEL, &back), SHELL_PASSED);
    EXPECT_EQ(Index(), 1);
    // On the help page, mouse events are taken but the highlight does not move.
    MenuSetMode(2);
    EXPECT_EQ(MenuMouseHandler(SHELL_POINTER_MOVE, &move), SHELL_HANDLED);
    EXPECT_EQ(MenuMouseHandler(SHELL_WHEEL, &back), SHELL_HANDLED);
    EXPECT_EQ(Index(), 1);
}

TEST_F(MenuTest, TriggersRealsAndActions) {
    TvInt32 fire = 0;
    float volume = 0.5f;
    // Indices follow adding order: Fire 0, Volume 1, Reset 2.
    ASSERT_TRUE(MenuAddTrigger("Fire_F", &fire, Counted));
    ASSERT_TRUE(MenuAddReal("Volume", &volume, nullptr, 0.0f, 1.0f, 0.25f));
    ASSERT_TRUE(MenuAddAction("Reset_R", Counted));
    // A trigger's shortcut holds it at 1 while pressed.
    Press('f');
    EXPECT_EQ(fire, 1);
    Key(SHELL_KEY_RELEASE, 'f');
    EXPECT_EQ(fire, 0);
    // The arrows on a current trigger: 1, then released calls back and clears.
    Press(kRight);
    EXPECT_EQ(fire, 1);
    const int before = g_changes;
    EXPECT_EQ(Key(SHELL_KEY_RELEASE, kRight), SHELL_HANDLED);
    EXPECT_EQ(fire, 0);
    EXPECT_EQ(g_changes, before + 1);
    // Reals clamp instead of wrapping, and follow a drag.
    Press(kDown);
    // In steps of 0.25 from 0.5 the value goes 0.75, then 1.0, and then stays clamped at 1.0.
    Press(kRight), Press(kRight), Press(kRight);
    EXPECT_EQ(volume, 1.0f);
    Press(kLeft);
    EXPECT_EQ(volume, 0.75f);
    MouseRecord drag{0, 0, 0, 25, 0, 0}; // 25 pixels down: -25 x 0.002
    // A move with no button held passes and leaves the value alone.
    EXPECT_EQ(MenuMouseHandler(SHELL_POINTER_MOVE, &drag), SHELL_PASSED);
    MenuMouseHandler(SHELL_LEFT_PRESS, &drag);
    EXPECT_EQ(MenuMouseHandler(SHELL_POINTER_MOVE, &drag), SHELL_HANDLED);
    // 0.75 - 25 × 0.002 = 0.7.
    EXPECT_FLOAT_EQ(volume, 0.7f);
    MenuMouseHandler(SHELL_LEFT_RELEASE, &drag);
    // Actions call back when changed.
    const int beforeAction = g_changes;
    Press('r');
    EXPECT_EQ(g_changes, beforeAction + 1);
}

TEST_F(MenuTest, HeldArrowRepeatsAfter700MsThenEvery50WhileFramesAreDrawn) {
    // Forty entries, so that the repeated downs below never reach the last entry.
    for (int i = 0; i < 40; ++i) {
        // Static so the addresses given to the menu stay valid after each loop pass.
        static TvInt32 values[40];
        ASSERT_TRUE(MenuAddToggle("entry", &values[i], nullptr));
    }
    // The test clock starts at 1000 and moves only when advanced, so the repeat times are exact.
    tvwin32::UseTestClock(1000);
    Press(kDown);
    EXPECT_EQ(Index(), 1);
    struct Step {
        int at; // milliseconds since the press
        int index;
    } steps[] = {{10, 1}, {690, 1}, {700, 2}, {740, 2}, {750, 3}, {760, 3}, {800, 4}, {850, 5}};
    int now = 0;
    // Repeats happen only while a frame is drawn: the first at 700 ms after the press, then at
    // 750, 800 and 850, one step each. The frames at 740 and 760 fall between two repeats.
    for (const Step& s : steps) {
        tvwin32::AdvanceTestClock(DWORD(s.at - now));
        now = s.at;
        Frame();
        EXPECT_EQ(Index(), s.index) << "at " << s.at << " ms";
    }
    // Without frames for over a second the held key stops repeating.
    tvwin32::AdvanceTestClock(1001);
    Frame();
    EXPECT_EQ(Index(), 5);
    // A release ends it.
    Press(kDown);
    // A fresh press steps at once, from 5 to 6.
    EXPECT_EQ(Index(), 6);
    Key(SHELL_KEY_RELEASE, kDown);
    tvwin32::AdvanceTestClock(800);
    Frame();
    EXPECT_EQ(Index(), 6);
    // Shift and control do not start a repeat.
    Key(SHELL_KEY_PRESS, 172);
    tvwin32::AdvanceTestClock(800);
    Frame();
    // -1 means that no key is held for repeating.
    EXPECT_EQ(tvmenu::Menu().repeatKey, -1);
    // Restores the real clock so later tests are unaffected.
    tvwin32::UseRealClock();
}

TEST_F(MenuTest, AFrameDrawsEachEntryWithItsCharset) {
    Standard();
    TvInt32 separator = 0;
    ASSERT_TRUE(MenuAddToggle("", &separator, nullptr));
    std::vector<Draw> draws = Frame();
    // One draw per change of charset: the normal pass (its separator line
    // switches to the separator charset), the highlighted pass, the
    // unavailable pass.
    const auto& charsets = tvmenu::Menu().charsets;
    ASSERT_EQ(draws.size(), 4u);
    EXPECT_EQ(CharsetOf(draws[0]), charsets[tvmenu::kNormal]);
    EXPECT_EQ(CharsetOf(draws[1]), charsets[tvmenu::kSeparator]);
    EXPECT_EQ(CharsetOf(draws[2]), charsets[tvmenu::kHighlighted]);
    EXPECT_EQ(CharsetOf(draws[3]), charsets[tvmenu::kUnavailable]);
    // Longest name 6, widest value 3: lines are 17 characters. Normal lines
    // leave their spaces out; the highlighted one draws every one of them,
    // and from then on spaces are drawn for every line.
    auto lines = [](std::vector<Line> l) {
        std::vector<std::string> out;
        for (const Line& x : l)
            out.push_back(std::to_string(x.x) + "," + std::to_string(x.y) + ":" + x.text);
        return out;
    };
    EXPECT_EQ(lines(Read(draws[0])),
              (std::vector<std::string>{"16,42:Level         1", "16,56:Speed         0",
                                        "16,84:Fog    [F2] Off"}));
    EXPECT_EQ(lines(Read(draws[1])), (std::vector<std::string>{"16,98:---------------"}));
    EXPECT_EQ(lines(Read(draws[2])), (std::vector<std::string>{"8,28: Start  [S]  Off "}));
    EXPECT_EQ(lines(Read(draws[3])), (std::vector<std::string>{"8,70: Hidden      Off "}));
    // The colours of the four charsets.
    const TvRGBA fg{0, 255, 255, 255}, bg{0, 0, 50, 0};
    // The first eight palette values of the charset's atlas: the background's red, green, blue,
    // alpha, then the foreground's.
    auto pair = [&](int role) {
        const Atlas& a = seen.atlases[charsets[role]];
        return std::vector<int>(a.palette.begin(), a.palette.begin() + 8);
    };
    const TvRGBA dim = tvmenu::Derived(fg, bg, 0.2f), mid = tvmenu::Derived(fg, bg, 0.5f);
    EXPECT_EQ(pair(tvmenu::kNormal), (std::vector<int>{0, 0, 50, 0, 0, 255, 255, 255}));
    EXPECT_EQ(pair(tvmenu::kUnavailable),
              (std::vector<int>{0, 0, 50, 0, dim.red, dim.green, dim.blue, 255}));
    // The highlight band uses the 0.5 blend as its background, the separator uses it as its
    // foreground, and unavailable entries use the 0.2 blend.
    EXPECT_EQ(pair(tvmenu::kHighlighted),
              (std::vector<int>{mid.red, mid.green, mid.blue, 255, 0, 255, 255, 255}));
    EXPECT_EQ(pair(tvmenu::kSeparator),
              (std::vector<int>{0, 0, 50, 0, mid.red, mid.green, mid.blue, 255}));
    // Nothing drawn with the menu off.
    MenuSetMode(0);
    seen.draws.clear();
    // With nothing drawn, render returns false.
    EXPECT_FALSE(MenuRender(camera, nullptr));
    EXPECT_TRUE(seen.draws.empty());
}

TEST_F(MenuTest, AnUnavailableCurrentEntryPassesTheHighlightOn) {
    Standard();
    // Two downs reach Speed, index 2.
    Press(kDown), Press(kDown);
    g_hiddenAvailable = 1;
    // With Hidden available, the next down lands on it at index 3.
    Press(kDown);
    EXPECT_EQ(Index(), 3);
    g_hiddenAvailable = 0;
    // The frame finds Hidden unavailable again and moves the highlight on to Fog.
    Frame();
    EXPECT_EQ(Index(), 4);
}

TEST_F(MenuTest, LongListsScrollWithMoreMarkers) {
    static TvInt32 values[40];
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(MenuAddToggle("entry", &values[i], nullptr));
    // 480 / 14 - 2 = 32 lines, 30 of them for entries: lines 2 to 31.
    struct Case {
        // `downs` counts presses from the top. After 30 downs, index 30 is one past the 30 visible
        // lines, so the window slides by one: first 1, last 30.
        int downs;
        int first, last;
        bool above, below;
    } cases[] = {{0, 0, 29, false, true},
                 {29, 0, 29, false, true},
                 {30, 1, 30, true, true},
                 {35, 6, 35, true, true},
                 {39, 10, 39, true, false}};
    int downs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.downs);
        for (; downs < c.downs; ++downs)
            Press(kDown);
        std::vector<Draw> draws = Frame();
        EXPECT_EQ(tvmenu::Menu().first, c.first);
        EXPECT_EQ(tvmenu::Menu().last, c.last);
        bool above = false, below = false;
        int entries = 0;
        for (const Draw& d : draws)
            for (const Line& line : Read(d)) {
                if (line.text.find("(MORE)") != std::string::npos) {
                    // Centred over the lines, which are as long as it.
                    EXPECT_EQ(line.x, 8);
                    above |= line.y == 14;
                    below |= line.y == 32 * 14;
                } else {
                    ++entries;
                    EXPECT_GE(line.y, 2 * 14);
                    EXPECT_LE(line.y, 31 * 14);
                }
            }
        EXPECT_EQ(entries, 30);
        EXPECT_EQ(above, c.above);
        EXPECT_EQ(below, c.below);
    }
}

TEST_F(MenuTest, AScrollWindowPastTheLastEntryDrawsOnlyRealEntries) {
    static TvInt32 values[3];
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(MenuAddToggle("e", &values[i], nullptr));
    // The window's end may name one past the last entry; the walk stops.
    Frame();
    // 3 is one past the last index, 2, of the three entries.
    EXPECT_EQ(tvmenu::Menu().last, 3);
    int lines = 0;
    for (const Draw& d : seen.draws)
        lines += int(Read(d).size());
    EXPECT_EQ(lines, 3);
    // A screen too small for one line draws nothing.
    UseScreen(640, 60);
    seen.draws.clear();
    EXPECT_FALSE(MenuRender(camera, nullptr));
    EXPECT_TRUE(seen.draws.empty());
}

TEST_F(MenuTest, OpeningWithoutANormalCharsetNeedsOneFromTheCaller) {
    MenuClose();
    const TvRGBA fg{255, 255, 0, 255}, bg{0, 0, 0, 128};
    // Opening with 0 makes no normal charset.
    ASSERT_TRUE(MenuOpen(0, &fg, &bg));
    EXPECT_EQ(tvmenu::Menu().charsets[tvmenu::kNormal], nullptr);
    TvInt32 v = 0;
    ASSERT_TRUE(MenuAddToggle("Only", &v, nullptr));
    // Without its own charset or one from the caller, render refuses.
    EXPECT_FALSE(MenuRender(camera, nullptr));
    TvCharset* own = TvCharsetMake(&fg, &bg);
    seen.draws.clear();
    EXPECT_TRUE(MenuRender(camera, own));
    ASSERT_FALSE(seen.draws.empty());
    // The background alpha, 128, is kept as given, while the derived colours always get 255.
    EXPECT_EQ(tvmenu::Menu().background.alpha, 128);
    TvCharsetFree(own);
    // A charset that cannot be made: open fails and keeps none.
    MenuClose();
    // Makes the fixture's charset conversion fail.
    seen.failConversion = true;
    const int made = int(seen.atlases.size());
    EXPECT_FALSE(MenuOpen(1, nullptr, nullptr));
    // The number of atlases is unchanged after the failed open.
    EXPECT_EQ(int(seen.atlases.size()), made);
    for (TvCharset* c : tvmenu::Menu().charsets)
        EXPECT_EQ(c, nullptr);
}

class MenuLogoTest : public MenuTest {
  protected:
    // Attaches the logo plugin so the camera places a logo the menu must keep clear of.
    void AttachPlugins() override { ASSERT_TRUE(TvLogoPluginAttach()); }
};

TEST_F(MenuLogoTest, TheListEndsAboveTheLogoAndHelpSwitchesItOff) {
    static TvInt32 values[40];
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(MenuAddToggle("entry", &values[i], nullptr));
    // The camera's begin-update places the logo: 64 x 24 at (16, 432) on
    // 640 x 480, three lines of text from the bottom.
    TvCameraBeginUpdate(camera);
    const TvLogoRect* logo = TvLogoGetRect();
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(logo->y, 432);
    Frame();
    // 32 lines, 3 under the logo, 2 for the markers: 27 entries.
    EXPECT_EQ(tvmenu::Menu().last, 26);
    TvInt32 enabled = -1;
    TvLogoEnableCamera(camera, 1, &enabled);
    EXPECT_EQ(enabled, 1) << "the menu shows the logo on its camera";
    MenuSetMode(2);
    Frame();
    TvLogoEnableCamera(camera, 0, &enabled);
    EXPECT_EQ(enabled, 0) << "the help page hides it";
}

} // namespace
