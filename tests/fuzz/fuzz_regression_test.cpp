// Every fuzz target over its stored inputs: the seeds and every input that
// once made a target fail stay here, so a fault that comes back fails an
// ordinary test run. tvdump must give a verdict on the stream files among
// them (0 or 1, never a crash).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "fuzz/fuzz_engine.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> Inputs(const std::string& target) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path(TV_FUZZ_DATA) / target, ec))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

TEST(FuzzRegression, EveryTargetTakesItsStoredInputs) {
    const std::vector<std::string> expected = {
        "animation", "bmp",      "camera", "chunks", "clump",   "frame_list", "geometry",
        "hierarchy", "material", "png",    "skin",   "texture", "world"};
    std::vector<std::string> names;
    for (const tvfuzz::Registered& t : tvfuzz::Targets())
        names.push_back(t.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected);
    for (const tvfuzz::Registered& t : tvfuzz::Targets()) {
        const std::vector<fs::path> files = Inputs(t.name);
        EXPECT_FALSE(files.empty()) << "no stored inputs for " << t.name;
        for (const fs::path& file : files) {
            SCOPED_TRACE(file.string());
            std::ifstream in(file, std::ios::binary);
            const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
            ASSERT_TRUE(tvfuzz::Ready());
            EXPECT_EQ(t.run(bytes.data(), bytes.size()), 0);
        }
    }
}

TEST(FuzzRegression, TvdumpGivesAVerdictOnEveryStreamInput) {
    for (const char* target : {"chunks", "frame_list", "camera", "texture", "material", "geometry",
                               "clump", "world", "animation", "hierarchy", "skin"}) {
        for (const fs::path& file : Inputs(target)) {
            const std::string command =
                std::string(TVDUMP_PATH) + " '" + file.string() + "' >/dev/null 2>&1";
            const int status = std::system(command.c_str());
            ASSERT_TRUE(WIFEXITED(status)) << file;
            EXPECT_LE(WEXITSTATUS(status), 1) << file;
        }
    }
}

} // namespace
