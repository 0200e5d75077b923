// main of every test program: GoogleTest with scratch folders (see
// scratch_folder.h). The program works in a fresh folder under $TMPDIR (or
// /tmp); each test suite in a folder inside it, where its suite-wide set-up
// writes; each test in a folder inside that, which sees what the suite's
// set-up made through links. Every folder is removed when its part ends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

#include "tests/support/scratch_folder.h"

namespace tvtest {
namespace {

namespace fs = std::filesystem;

std::string current;

std::string Safe(std::string name) {
    for (char& c : name)
        if (c == '/') c = '_'; // parameterised suites and tests
    return name;
}

class ScratchFolders : public ::testing::EmptyTestEventListener {
    void OnTestProgramStart(const ::testing::UnitTest&) override {
        std::error_code ec;
        home_ = fs::current_path(ec).string();
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tv-test-XXXXXX";
        if (!mkdtemp(pattern.data())) return;
        root_ = pattern;
        Enter(root_);
    }
    void OnTestProgramEnd(const ::testing::UnitTest&) override { Leave(root_, home_); }

    void OnTestSuiteStart(const ::testing::TestSuite& suite) override {
        if (root_.empty()) return;
        suite_ = root_ + "/" + Safe(suite.name());
        std::error_code ec;
        fs::create_directory(suite_, ec);
        Enter(suite_);
    }
    void OnTestSuiteEnd(const ::testing::TestSuite&) override { Leave(suite_, root_); }

    void OnTestStart(const ::testing::TestInfo& test) override {
        if (suite_.empty()) {
            ADD_FAILURE() << "no scratch folder for the suite";
            return;
        }
        const std::string folder = suite_ + "/" + kTests + "/" + Safe(test.name());
        std::error_code ec;
        fs::create_directories(folder, ec);
        // What the suite's own set-up wrote is reachable under the same names.
        for (const auto& entry : fs::directory_iterator(suite_, ec)) {
            if (entry.path().filename() == kTests) continue;
            fs::create_symlink(entry.path(), folder / entry.path().filename(), ec);
        }
        Enter(folder);
        current = folder;
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        Leave(current, suite_);
        current.clear();
    }

    static void Enter(const std::string& folder) {
        if (chdir(folder.c_str()) != 0) ADD_FAILURE() << "cannot enter " << folder;
    }
    // Back to `parent`, then `folder` and everything in it removed.
    static void Leave(std::string& folder, const std::string& parent) {
        if (folder.empty()) return;
        if (parent.empty() || chdir(parent.c_str()) != 0) (void)chdir("/");
        std::error_code ec;
        fs::remove_all(folder, ec);
        folder.clear();
    }

    static constexpr const char* kTests = ".tests";
    std::string home_, root_, suite_;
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
