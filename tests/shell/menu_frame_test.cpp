// Frames of the menu and of a help page on the real device, read back over
// a cleared frame and compared with pictures kept in tests/data/ (checked
// by eye once).
//
//   menu_frame.png: 320 x 240, black; the entries from line 2 (y = 28) down, the
//   current one on a band of the highlight colour, the unavailable one dim,
//   a separator of dashes, "[S]" and "[F2]" shortcut marks.
//   help_frame.png: the whole frame in the background colour (0, 0, 50), the help
//   text from y = 14 in the foreground colour (0, 255, 255).
//   Both: the engine's logo in the lower left corner, drawn by the camera's
//   end-update.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "engine/core/frame.h"
#include "shell/charset.h"
#include "shell/filesystem.h"
#include "shell/menu.h"
#include "tests/support/d3d9_engine_fixture.h"
#include "tests/support/image_fixture.h"

namespace {

constexpr int kFrameWidth = 320, kFrameHeight = 240;

class MenuFrameTest : public EngineDeviceTest {
  protected:
    void SetUp() override {
        BringUp(kFrameWidth, kFrameHeight, true);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(TvCharsetQueueOpen());
        ASSERT_NE(MakeCamera(kFrameWidth, kFrameHeight), nullptr);
    }
    void TearDown() override {
        MenuClose();
        TvCharsetQueueClose();
        EngineDeviceTest::TearDown();
    }

    // Clears to black, renders the menu in its current mode, reads back.
    void Frame() {
        TvRGBA black{0, 0, 0, 255};
        ASSERT_TRUE(TvCameraClear(camera, &black, 3));
        ASSERT_TRUE(TvCameraBeginUpdate(camera));
        EXPECT_TRUE(MenuRender(camera, nullptr));
        ASSERT_TRUE(TvCameraEndUpdate(camera));
        EXPECT_EQ(Refused(), 0u);
    }

    tvtest::ScratchDir dir;
};

TvInt32 Unavailable(TvInt32 query) {
    return query == 1 ? 0 : 1;
}

TEST_F(MenuFrameTest, MenuOverAClearedFrame) {
    static TvInt32 level = 1, start = 0, speed = 7, hidden = 0, fog = 1, separator = 0;
    static const char* const levels[] = {"1", "2"};
    ASSERT_TRUE(MenuOpen(1, nullptr, nullptr));
    ASSERT_TRUE(MenuAddInteger("Level", &level, nullptr, 0, 1, 1, levels));
    ASSERT_TRUE(MenuAddToggle("Start_S", &start, nullptr));
    ASSERT_TRUE(MenuAddToggle("", &separator, nullptr));
    ASSERT_TRUE(MenuAddInteger("Speed", &speed, nullptr, 0, 10, 1, nullptr));
    ASSERT_TRUE(MenuAddToggle("Hidden", &hidden, Unavailable));
    ASSERT_TRUE(MenuAddToggle("Fog F2", &fog, nullptr));
    KeyRecord down{0, 148};
    MenuKeyHandler(SHELL_KEY_PRESS, &down);
    MenuKeyHandler(SHELL_KEY_RELEASE, &down);
    Frame();
    EXPECT_EQ(CompareWithReference("menu_frame", 8), 0);
}

TEST_F(MenuFrameTest, HelpPageOverAClearedFrame) {
    std::ofstream("readme.txt") << "Cinder Dash\n"
                                   "\n"
                                   "F1\tmenu, help, off\n"
                                   "Arrows move and change\n"
                                   "0123456789 !\"#$%&'()*+,-./:;<=>?@[\\]^_`\n"
                                   "ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz\n";
    ASSERT_TRUE(MenuOpen(1, nullptr, nullptr));
    ASSERT_TRUE(MenuSetMode(2));
    Frame();
    EXPECT_EQ(CompareWithReference("help_frame", 8), 0);
}

} // namespace
