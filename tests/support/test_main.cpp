// main of every test program: GoogleTest with a scratch folder per test
// (see scratch_folder.h).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

#include "tests/support/scratch_folder.h"

namespace tvtest {
namespace {

std::string current;

class ScratchFolders : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& test) override {
        std::error_code ec;
        home_ = std::filesystem::current_path(ec).string();
        const char* tmp = std::getenv("TMPDIR");
        std::string name = std::string(test.test_suite_name()) + "." + test.name();
        for (char& c : name)
            if (c == '/') c = '_'; // parameterised tests
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tv-" + name + "-XXXXXX";
        if (!mkdtemp(pattern.data()) || chdir(pattern.c_str()) != 0) {
            ADD_FAILURE() << "cannot make the scratch folder " << pattern;
            return;
        }
        current = pattern;
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        if (current.empty()) return;
        if (home_.empty() || chdir(home_.c_str()) != 0) (void)chdir("/");
        std::error_code ec;
        std::filesystem::remove_all(current, ec);
        current.clear();
    }
    std::string home_;
};

} // namespace

const std::string& ScratchFolder() {
    return current;
}

std::string ScratchPath(const std::string& name) {
    return current + "/" + name;
}

} // namespace tvtest

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new tvtest::ScratchFolders);
    return RUN_ALL_TESTS();
}
