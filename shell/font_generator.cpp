// Build step: turns the font grid (shell/font.txt) into the C++ table the
// charset draws from. Usage: font_generator FONT.txt OUT.cpp. Any deviation
// from the grid's shape (a glyph out of order, a row of the wrong length or
// with other characters, a missing or extra glyph) fails the build with the
// line number.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kFirst = 32, kCount = 91, kRows = 14, kWidth = 8;

int Fail(const std::string& path, int line, const std::string& why) {
    std::fprintf(stderr, "%s:%d: %s\n", path.c_str(), line, why.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: font_generator FONT.txt OUT.cpp\n");
        return 2;
    }
    const std::string path = argv[1];
    std::ifstream in(path);
    if (!in) return Fail(path, 0, "cannot open");
    std::vector<std::vector<unsigned>> glyphs;
    std::string text;
    int line = 0;
    while (std::getline(in, text)) {
        ++line;
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.empty() || text[0] == ';') continue;
        if (text.rfind("char ", 0) == 0) {
            if (!glyphs.empty() && glyphs.back().size() != kRows)
                return Fail(path, line, "previous glyph has the wrong number of rows");
            int code = -1;
            std::istringstream(text.substr(5)) >> code;
            if (code != kFirst + int(glyphs.size()))
                return Fail(path, line,
                            "glyph out of order, expected code " +
                                std::to_string(kFirst + glyphs.size()));
            glyphs.emplace_back();
            continue;
        }
        if (glyphs.empty()) return Fail(path, line, "pixel row before the first glyph");
        if (text.size() != kWidth) return Fail(path, line, "a row has 8 pixels");
        if (glyphs.back().size() == kRows) return Fail(path, line, "a glyph has 14 rows");
        unsigned bits = 0;
        for (int x = 0; x < kWidth; ++x) {
            if (text[size_t(x)] == '#')
                bits |= 1u << x;
            else if (text[size_t(x)] != '.')
                return Fail(path, line, "pixels are '#' or '.'");
        }
        glyphs.back().push_back(bits);
    }
    if (glyphs.size() != kCount) return Fail(path, line, "the font has 91 glyphs");
    if (glyphs.back().size() != kRows) return Fail(path, line, "last glyph is incomplete");

    std::ofstream out(argv[2]);
    out << "// Generated from shell/font.txt by font_generator; do not edit.\n"
           "#include \"shell/charset_internal.h\"\n\n"
           "namespace tvcharset {\n\n"
           "const TvUInt8 kFont[kGlyphCount][kFontRows] = {\n";
    char buffer[16];
    for (int k = 0; k < kCount; ++k) {
        out << "    {";
        for (int row = 0; row < kRows; ++row) {
            std::snprintf(buffer, sizeof buffer, "0x%02x, ", glyphs[size_t(k)][size_t(row)]);
            out << buffer;
        }
        const int code = kFirst + k;
        out << "0x00}, // " << code;
        if (code != '\\') out << " '" << char(code) << "'";
        out << "\n";
    }
    out << "};\n\n} // namespace tvcharset\n";
    return out ? 0 : Fail(argv[2], 0, "cannot write");
}
