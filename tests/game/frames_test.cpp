// Frames of whole runs on the real device (OpenGL through SDL's offscreen
// driver) with the generated data, the test clock and a scripted person,
// compared with pictures checked by eye once and kept in tests/data/.
//
// Each frame is read back when its moment comes (a frame number, or a state
// of the play such as the creature coming close), halved to 320 x 240 and
// compared. A frame that differs (or has no picture yet) is written beside
// the test as game_<name>.actual.png; TV_WRITE_REFERENCE=1 writes the
// pictures into tests/data instead.
#include "tests/game/game_fixture.h"

#include "engine/d3d9/d3d9device.h"
#include "platform/d3d9/d3d9.h"
#include "tools/assets/assets.h"
#include "tools/pngout/png_out.h"

#include <functional>
#include <map>

namespace {

namespace fs = std::filesystem;

struct Shot {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

// A moment of the run: the first drawn frame for which `when` holds.
struct Moment {
    std::string name;
    std::function<bool()> when;
};

std::vector<Moment> g_moments;
std::map<std::string, Shot> g_shots;
gametest::Aimer* g_aimer = nullptr;
uint32_t g_deathFrame = 0;
bool g_ending = false;

// The back buffer halved in both directions (each pixel the mean of four),
// made opaque: the clear colour's alpha is 0.
bool ReadHalved(Shot* shot) {
    UINT w = 0, h = 0;
    std::vector<std::uint8_t> full;
    if (!tvd3d9::ReadBackBufferRGBA(TvD3D9GetDevice(), &w, &h, &full)) return false;
    shot->width = int(w / 2);
    shot->height = int(h / 2);
    shot->rgba.assign(size_t(shot->width) * size_t(shot->height) * 4, 255);
    for (int y = 0; y < shot->height; ++y)
        for (int x = 0; x < shot->width; ++x)
            for (int c = 0; c < 3; ++c) {
                int sum = 0;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx)
                        sum += full[(size_t(2 * y + dy) * w + size_t(2 * x + dx)) * 4 + size_t(c)];
                shot->rgba[(size_t(y) * size_t(shot->width) + size_t(x)) * 4 + size_t(c)] =
                    std::uint8_t((sum + 2) / 4);
            }
    return true;
}

void Capture() {
    if (enemy.health <= 0 && !g_deathFrame) g_deathFrame = game.frameNumber;
    for (const Moment& m : g_moments) {
        if (g_shots.count(m.name) || !m.when()) continue;
        Shot shot;
        if (ReadHalved(&shot)) g_shots[m.name] = shot;
    }
    if (g_aimer) g_aimer->Step();
    if (!g_moments.empty() && g_shots.size() == g_moments.size() && !g_ending) {
        tvwin32::InjectScriptLine("0 key down Escape", ShellMilliseconds());
        g_ending = true;
    }
}

class GameFrames : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(tvassets::WriteDataSet(".", &error)) << error;
        g_moments.clear();
        g_shots.clear();
        g_deathFrame = 0;
        g_ending = false;
        game.frameDrawn = Capture;
    }
    void TearDown() override {
        game.frameDrawn = nullptr;
        g_aimer = nullptr;
    }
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
        if (std::getenv("TV_WRITE_REFERENCE")) {
            tvtools::WriteRgbaPng(reference.string(), actual.width, actual.height, actual.rgba);
            return;
        }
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
        if (!have || expected.width != actual.width || expected.height != actual.height ||
            differing > allowed) {
            tvtools::WriteRgbaPng(keep.string(), actual.width, actual.height, actual.rgba);
            ADD_FAILURE() << (have ? "differs in " + std::to_string(differing) + " pixels"
                                   : std::string("no picture yet"))
                          << "; the frame is in " << keep;
        }
    }

    fs::path start_ = fs::current_path();
    gametest::TempFolder folder_;
};

// The menu over the lit fort; the fort once the player has landed, turned
// towards the creature burning on a wall; the creature close by as the
// tenth shot hits it; and the dead clump where it fell.
TEST_F(GameFrames, FromTheMenuToTheCreaturesDeath) {
    gametest::Aimer shooter(150.0f);
    g_aimer = &shooter;
    g_moments = {
        {"menu", [] { return game.frameNumber == 60; }},
        {"play", [] { return game.playing && game.frameNumber == 250; }},
        {"creature", [] { return enemy.health == 90; }},
        {"dead", [] { return g_deathFrame && game.frameNumber == g_deathFrame + 100; }},
    };
    Run({"0 dialog button 1", "1000 key down Down", "1010 key up Down", "1100 key down Right",
         "1110 key up Right", "20000 key down Escape"});
    ASSERT_NE(g_deathFrame, 0u);
    for (const char* name : {"menu", "play", "creature", "dead"})
        Expect(name);
}

TEST_F(GameFrames, HillsAtTheStart) {
    g_moments = {{"hills", [] { return game.playing && game.frameNumber == 250; }}};
    Run({"0 dialog button 1", "500 key down Right", "510 key up Right", "1000 key down Down",
         "1010 key up Down", "1100 key down Right", "1110 key up Right", "20000 key down Escape"});
    Expect("hills");
}

} // namespace
