// The build step that turns the font grid into a table: it accepts the
// project's font and refuses grids of the wrong shape, naming the line.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/image_fixture.h"

namespace {

// Runs the generator on `grid`; answers its exit status and what it printed.
int Generate(const std::string& grid, std::string* message) {
    std::ofstream("font.txt") << grid;
    const std::string command = std::string(TV_FONT_GENERATOR) + " font.txt font.cpp 2> errors.txt";
    const int status = std::system(command.c_str());
    std::stringstream text;
    text << std::ifstream("errors.txt").rdbuf();
    *message = text.str();
    return status;
}

std::string Glyph(int code, const std::string& row = "..#.....", int rows = 14) {
    std::string text = "char " + std::to_string(code) + "\n";
    for (int i = 0; i < rows; ++i)
        text += row + "\n";
    return text;
}

std::string Font(int count = 91) {
    std::string text = "; comment\n\n";
    for (int code = 32; code < 32 + count; ++code)
        text += Glyph(code);
    return text;
}

TEST(FontGenerator, TurnsTheProjectFontIntoTheTable) {
    tvtest::ScratchDir dir;
    std::string message;
    std::ifstream source(TV_FONT_SOURCE);
    std::stringstream grid;
    grid << source.rdbuf();
    ASSERT_EQ(Generate(grid.str(), &message), 0) << message;
    std::stringstream table;
    table << std::ifstream("font.cpp").rdbuf();
    // "0" has its shape row by row; the table closes after glyph 122.
    EXPECT_NE(table.str().find("// 48 '0'"), std::string::npos);
    EXPECT_NE(table.str().find("// 122 'z'\n};"), std::string::npos);
}

TEST(FontGenerator, RefusesGridsOfTheWrongShape) {
    tvtest::ScratchDir dir;
    struct Case {
        const char* name;
        std::string grid;
        const char* says;
    } cases[] = {
        {"a glyph missing", Font(90), "91 glyphs"},
        {"a glyph out of order", Glyph(33) + Font(), "out of order"},
        {"a short row", Glyph(32, "..#...."), "8 pixels"},
        {"a foreign pixel", Glyph(32, "..#..x.."), "'#' or '.'"},
        {"too many rows", Glyph(32, "........", 15), "14 rows"},
        {"too few rows", Glyph(32, "........", 13) + Glyph(33), "wrong number of rows"},
        {"rows before a glyph", "........\n", "before the first glyph"},
    };
    for (const Case& c : cases) {
        std::string message;
        EXPECT_NE(Generate(c.grid, &message), 0) << c.name;
        EXPECT_NE(message.find(c.says), std::string::npos) << c.name << ": " << message;
        EXPECT_NE(message.find("font.txt:"), std::string::npos) << c.name << ": " << message;
    }
}

} // namespace
