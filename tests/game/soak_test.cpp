// One minute of the soak (scripts/soak.sh) on the sanitizer build: the
// demo's play repeated in one process with resizes and lost devices, ended
// by SIGTERM; no error, no refused device call, no sanitizer report (leaks
// included). Resident memory is only reported here: the sanitizer's
// quarantine grows it by design; release runs of the script check it.
#include "tests/support/program_run.h"
#include "tests/support/scratch_folder.h"

#include <gtest/gtest.h>

namespace {

// With a loss every 50 frames the camera raster can follow a resize before
// the device's reset to it: the viewport must stay within the target.
TEST(Soak, OneMinuteOfTheDemoLooped) {
    ASSERT_EQ(tvtest::MakeGameData(TV_ASSETS_TOOL, tvtest::ScratchFolder()), "");

    tvtest::ProgramRun soak;
    const std::string log = tvtest::ScratchPath("soak.log");
    ASSERT_TRUE(soak.Start("/bin/bash", {TV_SOURCE_DIR "/scripts/soak.sh", "1"},
                           tvtest::ScratchFolder(),
                           {std::string("TV_SOAK_PROGRAM=") + TV_GAME_PROGRAM,
                            "TV_SOAK_DATA=" + tvtest::ScratchPath("data"),
                            "TV_SOAK_DIR=" + tvtest::ScratchPath("soak"), "TV_SOAK_LOSE_EVERY=50",
                            "TV_SOAK_MEMORY_CHECK=0"},
                           log));
    ASSERT_TRUE(soak.Wait(240000)) << "the soak did not end";
    EXPECT_EQ(soak.ExitCode(), 0) << tvtest::ReadText(log) << "\n"
                                  << tvtest::ReadText(tvtest::ScratchPath("soak/rss.txt"));
}

} // namespace
