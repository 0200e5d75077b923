// Command-line splitting: one pass counts, one builds the arguments in a
// single block (pointer array, then the text).
#include "shell/shell.h"

#include <cstdlib>
#include <cstring>

namespace {

// Blanks and control characters separate arguments outside double quotes.
// Bytes of 128 and above belong to the argument (they are parts of UTF-8
// file names), although a signed reading would call them separators.
bool IsSeparator(unsigned char c) {
    return c <= 32;
}

// Walks the line once; with `out` null it only counts arguments and text.
int32_t Split(const char* line, char** out, char* text, size_t* textBytes) {
    int32_t count = 0;
    size_t used = 0;
    bool quoted = false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(line);
    while (*p) {
        // Skip separators (outside quotes) before the next argument.
        while (*p && !quoted && IsSeparator(*p))
            ++p;
        if (!*p) break;
        // A double quote that opens an argument is skipped.
        while (*p == '"') {
            quoted = !quoted;
            ++p;
            if (!quoted && (*p == 0 || IsSeparator(*p))) break;
        }
        size_t start = used;
        while (*p && (quoted || !IsSeparator(*p))) {
            if (*p == '"') quoted = !quoted;
            if (text) text[used] = char(*p);
            ++used;
            ++p;
        }
        // A double quote in the argument's last place is removed.
        if (used > start && (text ? text[used - 1] : char(p[-1])) == '"') --used;
        if (out) out[count] = text + start;
        if (text) text[used] = '\0';
        ++used;
        ++count;
    }
    if (textBytes) *textBytes = used;
    return count;
}

} // namespace

char** ShellSplitCommandLine(const char* line, int32_t* count) {
    if (!line) line = "";
    size_t textBytes = 0;
    int32_t n = Split(line, nullptr, nullptr, &textBytes);
    size_t pointerBytes = sizeof(char*) * size_t(n + 1);
    char** block = static_cast<char**>(malloc(pointerBytes + textBytes + 1));
    if (!block) {
        if (count) *count = 0;
        return nullptr;
    }
    char* text = reinterpret_cast<char*>(block) + pointerBytes;
    Split(line, block, text, nullptr);
    block[n] = nullptr;
    if (count) *count = n;
    return block;
}

void ShellFreeArguments(char** arguments) {
    free(arguments);
}
