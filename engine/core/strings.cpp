// The engine's string functions: the C library's, except that the formatted
// prints are bounded by the destination size and the case functions touch
// ASCII letters only.
#include "engine/core/engine_internal.h"

#include <cstdio>
#include <cstring>

namespace tvcore {
namespace {

// vsnprintf writes at most size bytes. It returns the full formatted length, so a result of size
// or more means the text was cut.
int Print(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}

// Same bound as Print. The caller owns va_start and va_end for args.
int PrintV(char* buffer, size_t size, const char* format, va_list args) {
    return std::vsnprintf(buffer, size, format, args);
}

char* Copy(char* dst, const char* src) {
    return std::strcpy(dst, src);
}
char* CopyN(char* dst, const char* src, size_t n) {
    return std::strncpy(dst, src, n);
}
char* Append(char* dst, const char* src) {
    return std::strcat(dst, src);
}
char* AppendN(char* dst, const char* src, size_t n) {
    return std::strncat(dst, src, n);
}
char* FindLastChar(const char* s, int c) {
    return const_cast<char*>(std::strrchr(s, c));
}
char* FindFirstChar(const char* s, int c) {
    return const_cast<char*>(std::strchr(s, c));
}
char* FindString(const char* s, const char* sub) {
    return const_cast<char*>(std::strstr(s, sub));
}
int Compare(const char* a, const char* b) {
    return std::strcmp(a, b);
}
int CompareN(const char* a, const char* b, size_t n) {
    return std::strncmp(a, b, n);
}

// Only 'A' to 'Z' fold. Bytes above 127 compare as they are.
int FoldLower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

int CompareNoCase(const char* a, const char* b) {
    // A null on either side compares as equal.
    if (!a || !b) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(a);
    const auto* q = reinterpret_cast<const unsigned char*>(b);
    for (;; ++p, ++q) {
        int d = FoldLower(*p) - FoldLower(*q);
        // The loop stops at the end of a. If b is shorter, the difference turns nonzero first.
        // "Abc" against "abD" gives 'c' - 'd' = -1.
        if (d != 0 || *p == 0) return d;
    }
}

size_t Length(const char* s) {
    return std::strlen(s);
}

// Changes the string in place, ASCII letters only. A null string gives null.
char* ToUpper(char* s) {
    if (!s) return nullptr;
    for (char* p = s; *p; ++p)
        if (*p >= 'a' && *p <= 'z') *p = (char)(*p - ('a' - 'A'));
    return s;
}

char* ToLower(char* s) {
    if (!s) return nullptr;
    for (char* p = s; *p; ++p)
        if (*p >= 'A' && *p <= 'Z') *p = (char)(*p + ('a' - 'A'));
    return s;
}

// strtok keeps its place between calls: pass the string once, then null to continue. It writes
// terminators into s.
char* Tokenize(char* s, const char* delimiters) {
    return std::strtok(s, delimiters);
}

int Scan(const char* s, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Returns the number of fields assigned, or EOF on early input failure.
    int n = std::vsscanf(s, format, args);
    va_end(args);
    return n;
}

} // namespace

// Filled by position, so the order must match the members of TvStringFuncs.
const TvStringFuncs defaultStringFuncs = {
    Print,        PrintV,        Copy,       CopyN,    Append,   AppendN,
    FindLastChar, FindFirstChar, FindString, Compare,  CompareN, CompareNoCase,
    Length,       ToUpper,       ToLower,    Tokenize, Scan,
};

} // namespace tvcore
