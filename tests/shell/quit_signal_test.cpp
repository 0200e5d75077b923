// Ctrl+C and SIGTERM sent to the real program, at the device dialog, while
// it plays and while its window is inactive: it ends through the same path
// as a close (engine down, files closed, no sanitizer report) and its exit
// code is 128 + the signal.
#include "tests/support/program_run.h"
#include "tests/support/scratch_folder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace {

int CountLines(const std::string& path) {
    const std::string text = tvtest::ReadText(path);
    int lines = 0;
    for (char c : text)
        lines += c == '\n';
    return lines;
}

class QuitSignal : public ::testing::Test {
  protected:
    // The game's data, made once by the project's own tool.
    static void SetUpTestSuite() { ASSERT_EQ(tvtest::MakeGameData(TV_ASSETS_TOOL, "."), ""); }
};

struct Case {
    const char* name;
    int signo;
    std::vector<const char*> script;
    bool waitForFrames; // else: until the input recording is open (the dialog runs)
};

TEST_F(QuitSignal, EndsCleanlyWithTheSignalInTheExitCode) {
    const Case cases[] = {
        {"at the dialog", SIGTERM, {}, false},
        {"while playing",
         SIGINT,
         {"0 dialog button 1", "300 key down Down", "310 key up Down"},
         true},
        {"window inactive", SIGTERM, {"0 dialog button 1", "50 deactivate"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string script = tvtest::ScratchPath("script.txt");
        {
            std::ofstream out(script);
            for (const char* line : c.script)
                out << line << '\n';
        }
        const std::string trace = tvtest::ScratchPath("trace.jsonl");
        const std::string record = tvtest::ScratchPath("record.txt");
        std::remove(trace.c_str());
        std::remove(record.c_str());
        tvtest::ProgramRun game;
        ASSERT_TRUE(game.Start(TV_GAME_PROGRAM, {}, tvtest::ScratchPath("data"),
                               {"TV_TEST_CLOCK=10", "TV_INPUT_SCRIPT=" + script,
                                "TV_GAME_TRACE=" + trace, "TV_INPUT_RECORD=" + record},
                               tvtest::ScratchPath("game.log")));
        const bool ready = tvtest::WaitUntil(
            [&] {
                return c.waitForFrames ? CountLines(trace) >= 20 : std::filesystem::exists(record);
            },
            120000);
        ASSERT_TRUE(ready) << tvtest::ReadText(tvtest::ScratchPath("game.log"));
        ASSERT_TRUE(game.Signal(c.signo));
        ASSERT_TRUE(game.Wait(60000)) << "still running after the signal";
        const std::string log = tvtest::ReadText(tvtest::ScratchPath("game.log"));
        EXPECT_EQ(game.TermSignal(), 0) << log;
        EXPECT_EQ(game.ExitCode(), 128 + c.signo) << log;
        EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
        if (c.waitForFrames) {
            // The trace was closed after a whole last line.
            const std::string text = tvtest::ReadText(trace);
            ASSERT_FALSE(text.empty());
            EXPECT_EQ(text.back(), '\n');
            EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1, 1), "{");
        }
    }
}

} // namespace
