// The recorded demo replayed by the real program on the test clock: the
// first seconds of the fort run (dialog, menu, the hunt) give frames that
// match the kept ones within a tolerance, and the same script gives the
// same bytes twice.
#include "tests/support/program_run.h"
#include "tests/support/scratch_folder.h"
#include "tools/pngout/png_out.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

class DemoReplay : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(tvtest::MakeGameData(TV_ASSETS_TOOL, "."), ""); }

    // The demo's fort script up to `endMs`, with screenshots (F12) at
    // `shotsMs` and Escape at the end.
    static std::string ShortScript(int endMs, const std::vector<int>& shotsMs) {
        std::ifstream in(TV_DEMO_DIR "/fort.script");
        std::ostringstream out;
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            if (std::atoi(line.c_str()) < endMs) out << line << '\n';
        }
        for (int t : shotsMs)
            out << t << " key down F12\n" << t + 10 << " key up F12\n";
        out << endMs << " key down Escape\n";
        return out.str();
    }

    // Replays `script` in a run folder of its own that sees the game data;
    // false with the program's output when the run fails.
    static ::testing::AssertionResult Replay(const std::string& folder, const std::string& script) {
        fs::create_directories(folder);
        for (const char* item : {"models", "textures", "readme.txt"})
            fs::create_symlink(fs::absolute(tvtest::ScratchPath("data")) / item,
                               fs::path(folder) / item);
        const std::string scriptPath = folder + "/input.script";
        std::ofstream(scriptPath) << script;
        tvtest::ProgramRun game;
        const std::string log = folder + "/run.log";
        if (!game.Start(TV_GAME_PROGRAM, {}, folder,
                        {"TV_TEST_CLOCK=10", "TV_INPUT_SCRIPT=" + scriptPath}, log))
            return ::testing::AssertionFailure() << "cannot start the game";
        if (!game.Wait(300000)) return ::testing::AssertionFailure() << "the run did not end";
        if (game.ExitCode() != 0)
            return ::testing::AssertionFailure() << "exit code " << game.ExitCode() << "\n"
                                                 << tvtest::ReadText(log);
        return ::testing::AssertionSuccess();
    }
};

TEST_F(DemoReplay, FramesMatchTheKeptOnesAndRepeatExactly) {
    struct Frame {
        const char* name; // tests/data/demo_fort_<name>.png
        int atMs;
    };
    // The menu over the fort, and the hunt under way (creature in sight,
    // shots in flight).
    const Frame frames[] = {{"menu", 1000}, {"hunt", 3200}};
    std::vector<int> shots;
    for (const Frame& f : frames)
        shots.push_back(f.atMs);
    const std::string script = ShortScript(3300, shots);
    const std::string first = tvtest::ScratchPath("first"), second = tvtest::ScratchPath("second");
    ASSERT_TRUE(Replay(first, script));
    ASSERT_TRUE(Replay(second, script));
    for (size_t i = 0; i < std::size(frames); ++i) {
        SCOPED_TRACE(frames[i].name);
        char file[32];
        std::snprintf(file, sizeof file, "/screenshot%03zu.png", i);
        const std::string a = tvtest::ReadText(first + file), b = tvtest::ReadText(second + file);
        ASSERT_FALSE(a.empty()) << "no screenshot " << file;
        EXPECT_TRUE(a == b) << "the same script gave other bytes";

        const fs::path kept =
            fs::path(TV_TEST_DATA_DIR) / (std::string("demo_fort_") + frames[i].name + ".png");
        if (std::getenv("TV_WRITE_REFERENCE")) {
            fs::copy_file(first + file, kept, fs::copy_options::overwrite_existing);
            continue;
        }
        int w = 0, h = 0, kw = 0, kh = 0;
        std::vector<std::uint8_t> actual, expected;
        ASSERT_TRUE(tvtools::ReadRgbaPng(first + file, &w, &h, &actual));
        ASSERT_TRUE(tvtools::ReadRgbaPng(kept.string(), &kw, &kh, &expected)) << kept;
        ASSERT_EQ(w, kw);
        ASSERT_EQ(h, kh);
        // At most 1% of the pixels may differ by more than 24 in a channel.
        int differing = 0;
        for (size_t p = 0; p + 3 < actual.size(); p += 4) {
            bool off = false;
            for (size_t c = 0; c < 3; ++c)
                off |= std::abs(int(actual[p + c]) - int(expected[p + c])) > 24;
            differing += off;
        }
        EXPECT_LE(differing, w * h / 100) << "see " << first + file;
    }
}

} // namespace
