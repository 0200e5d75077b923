// The engine's string table: the parts that differ from the C library.
#include "engine/core/engine.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

const TvStringFuncs& S() {
    return TvEngineInstance->stringFuncs;
}

// compareNoCase returns a character difference, not just -1, 0 or 1, so the table checks only the
// sign of the result.
TEST(StringFuncs, CompareNoCaseFoldsAsciiLettersAndAnswersZeroForNull) {
    struct Case {
        const char *a, *b;
        int sign;
    };
    const Case cases[] = {
        {"Models/FORT.tvs", "models/fort.TVS", 0},
        {"abc", "ABD", -1},
        {"abd", "ABC", 1},
        {"ab", "abc", -1},
        {"[", "{", -1},       // '[' is not a letter: it is not folded onto '{'
        {"\xC9", "\xE9", -1}, // bytes above 127 are left as they are
        {nullptr, "x", 0},
        {"x", nullptr, 0},
    };
    for (const Case& c : cases) {
        // A null side is labelled "(null)" in the trace, because a std::string cannot be built
        // from a null pointer.
        SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " / " + (c.b ? c.b : "(null)"));
        int r = S().compareNoCase(c.a, c.b);
        // (r > 0) - (r < 0) maps any result onto -1, 0 or 1; for example, a difference of -2
        // becomes -1.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
    }
    EXPECT_EQ(S().compareNoCase("A", "b"), 'a' - 'b') << "the difference of the folded characters";
}

TEST(StringFuncs, CaseConversionIsInPlaceAsciiOnlyAndNullSafe) {
    char text[] = "Fort_01\xE9z";
    EXPECT_EQ(S().toUpper(text), text);
    EXPECT_STREQ(text, "FORT_01\xE9Z");
    EXPECT_EQ(S().toLower(text), text);
    EXPECT_STREQ(text, "fort_01\xE9z");
    EXPECT_EQ(S().toUpper(nullptr), nullptr);
    EXPECT_EQ(S().toLower(nullptr), nullptr);
}

TEST(StringFuncs, FormattedPrintStaysInsideItsBuffer) {
    char buffer[8];
    std::memset(buffer, 'x', sizeof(buffer));
    // The size given is 6, not the array's 8, so bytes 6 and 7 stay 'x' and show whether output
    // ran past the limit. The whole text "1234-abcdef" is 4 + 1 + 6 = 11 characters, and only 5 of
    // them fit before the terminator.
    int n = S().print(buffer, 6, "%d-%s", 1234, "abcdef");
    EXPECT_EQ(n, 11) << "the length the whole text would take";
    EXPECT_STREQ(buffer, "1234-");
    EXPECT_EQ(buffer[6], 'x');
}

} // namespace
