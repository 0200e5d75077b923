#include "shell/shell.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> Split(const char* line) {
    int32_t count = -1;
    char** args = ShellSplitCommandLine(line, &count);
    EXPECT_NE(args, nullptr);
    std::vector<std::string> out;
    for (int32_t i = 0; args && i < count; ++i)
        out.emplace_back(args[i]);
    if (args) {
        EXPECT_EQ(args[count], nullptr);
    }
    ShellFreeArguments(args);
    return out;
}

using Args = std::vector<std::string>;

TEST(CommandLine, SplitsAsTheWindowsProgramDid) {
    struct Case {
        const char* line;
        Args expected;
    } cases[] = {
        {"prog \"a b\" c", {"prog", "a b", "c"}},
        {"", {}},
        {"   \t ", {}},
        {"prog", {"prog"}},
        {"  prog   -vms  ", {"prog", "-vms"}},
        // A quote in the last place goes, one inside stays.
        {"prog a\"b c\"", {"prog", "a\"b c"}},
        {"prog \"a\"b", {"prog", "a\"b"}},
        // Quotes only: an empty argument.
        {"prog \"\" x", {"prog", "", "x"}},
        {"prog \"\"\"", {"prog", ""}},
        // An unterminated quote runs to the end of the line.
        {"prog \"a b", {"prog", "a b"}},
        // Control characters separate; bytes of 128 and above belong to the
        // argument (UTF-8 file names stay whole).
        {"prog\ta\nb", {"prog", "a", "b"}},
        {"prog caf\xC3\xA9.tvs", {"prog", "caf\xC3\xA9.tvs"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Split(c.line), c.expected) << "line: " << c.line;
}

TEST(CommandLine, RebuiltFromArgvRoundTrips) {
    char prog[] = "/usr/bin/cinder dash", a[] = "-vms", b[] = "my level.tvs", c[] = "";
    char* argv[] = {prog, a, b, c};
    tvwin32::SetCommandLine(4, argv);
    EXPECT_EQ(Split(GetCommandLineA()), (Args{"/usr/bin/cinder dash", "-vms", "my level.tvs", ""}));
}

} // namespace
