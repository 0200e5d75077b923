// Frames of whole runs on the real device (OpenGL through SDL's offscreen
// driver) with the generated data, the test clock and a scripted person,
// compared with pictures checked by eye once and kept in tests/data/.
//
// A frame that differs (or has no picture yet) is written beside the test
// as game_<name>.actual.png.
#include "tests/game/game_fixture.h"

#include "engine/d3d9/d3d9device.h"
#include "platform/d3d9/d3d9.h"
#include "tools/assets/assets.h"
#include "tools/pngout/png_out.h"

#include <map>

namespace {

namespace fs = std::filesystem;

struct Shot {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

std::map<uint32_t, std::string> g_wanted; // frame number -> name
std::map<std::string, Shot> g_shots;

void Capture() {
    auto it = g_wanted.find(game.frameNumber);
    if (it == g_wanted.end()) return;
    Shot shot;
    UINT w = 0, h = 0;
    if (tvd3d9::ReadBackBufferRGBA(TvD3D9GetDevice(), &w, &h, &shot.rgba)) {
        shot.width = int(w);
        shot.height = int(h);
        // The clear colour's alpha is 0; the pictures are kept opaque.
        for (size_t p = 3; p < shot.rgba.size(); p += 4)
            shot.rgba[p] = 255;
        g_shots[it->second] = shot;
    }
}

class GameFrames : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(tvassets::WriteDataSet(".", &error)) << error;
        g_wanted.clear();
        g_shots.clear();
        game.frameDrawn = Capture;
    }
    void TearDown() override { game.frameDrawn = nullptr; }
    void Run(const std::vector<std::string>& script) {
        tvwin32::UseTestClock(0, 10);
        tvwin32::SetCommandLineText("cinder-dash");
        for (const std::string& line : script)
            ASSERT_TRUE(tvwin32::InjectScriptLine(line.c_str(), 0)) << line;
        ASSERT_EQ(ShellMain(GetModuleHandleA(nullptr), SW_SHOWNORMAL), 0);
        tvwin32::ClearInjectedInput();
    }
    // Compares with tests/data/game_<name>.png: at most 2% of the pixels
    // may differ by more than 24 in a channel.
    void Expect(const std::string& name) {
        SCOPED_TRACE(name);
        auto it = g_shots.find(name);
        ASSERT_NE(it, g_shots.end()) << "frame not captured";
        const Shot& actual = it->second;
        const fs::path reference = fs::path(TV_GAME_TEST_DATA) / ("game_" + name + ".png");
        const fs::path keep = start_ / ("game_" + name + ".actual.png");
        Shot expected;
        const bool have = tvtools::ReadRgbaPng(reference.string(), &expected.width,
                                               &expected.height, &expected.rgba);
        int differing = 0;
        if (have && expected.width == actual.width && expected.height == actual.height) {
            for (size_t p = 0; p + 3 < actual.rgba.size(); p += 4) {
                bool off = false;
                for (int c = 0; c < 3; ++c)
                    off |= std::abs(int(actual.rgba[p + size_t(c)]) -
                                    int(expected.rgba[p + size_t(c)])) > 24;
                differing += off;
            }
        }
        const int allowed = actual.width * actual.height / 50;
        if (!have || expected.width != actual.width || differing > allowed) {
            tvtools::WriteRgbaPng(keep.string(), actual.width, actual.height, actual.rgba);
            ADD_FAILURE() << (have ? "differs in " + std::to_string(differing) + " pixels"
                                   : std::string("no picture yet"))
                          << "; the frame is in " << keep;
        }
    }

    fs::path start_ = fs::current_path();
    gametest::TempFolder folder_;
};

TEST_F(GameFrames, MenuThenPlayThenFiring) {
    g_wanted = {{60, "menu"}, {250, "play"}, {330, "firing"}};
    Run({"0 dialog button 1", "1000 key down Down", "1010 key up Down", "1100 key down Right",
         "1110 key up Right", "3000 button down left 320 240", "3500 key down Escape"});
    Expect("menu");
    Expect("play");
    Expect("firing");
}

} // namespace
