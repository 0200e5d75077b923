// The millisecond clock, the timer-resolution calls, debug output and the
// process command line.
#include "platform/win32/window_internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <time.h>

namespace {

bool g_testClock = false;
DWORD g_testNow = 0;
DWORD g_autoStep = 0;
UINT g_periodRequests = 0;
void (*g_debugHook)(const char*) = nullptr;
std::string g_commandLine;

DWORD RealMilliseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Truncation to 32 bits is the wrap the callers expect of timeGetTime.
    uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
    return DWORD(ms);
}

bool NeedsQuotes(const char* arg) {
    if (!*arg) return true;
    for (const unsigned char* p = (const unsigned char*)arg; *p; ++p)
        if (*p <= 32 || *p >= 128) return true;
    return false;
}

} // namespace

namespace tvwin32 {

void UseTestClock(DWORD startTime, DWORD autoStep) {
    g_testClock = true;
    g_testNow = startTime;
    g_autoStep = autoStep;
}
void AdvanceTestClock(DWORD milliseconds) {
    g_testNow += milliseconds;
}
void UseRealClock() {
    g_testClock = false;
}
bool TestClockActive() {
    return g_testClock;
}

void SetDebugOutputHook(void (*hook)(const char*)) {
    g_debugHook = hook;
}

void SetCommandLine(int argc, char** argv) {
    g_commandLine.clear();
    for (int i = 0; i < argc; ++i) {
        if (i) g_commandLine += ' ';
        // An argument holding a double quote cannot be written back exactly
        // in the Windows quoting rules the shell applies; it stays as is.
        bool quote = NeedsQuotes(argv[i]);
        if (quote) g_commandLine += '"';
        g_commandLine += argv[i];
        if (quote) g_commandLine += '"';
    }
}
void SetCommandLineText(const char* line) {
    g_commandLine = line ? line : "";
}

namespace detail {

void JumpTestClockTo(DWORD when) {
    if (g_testClock && DWORD(when - g_testNow) < 0x80000000u) g_testNow = when;
}
DWORD AutoStep() {
    return g_testClock ? g_autoStep : 0;
}

void PaceTestClock() {
    // TV_TEST_CLOCK_PACE=1 keeps the test clock from running ahead of the
    // real one, so that a replay shown in a window plays at its own speed.
    static int pace = -1;
    static uint64_t realStart = 0;
    static DWORD testStart = 0;
    if (pace < 0) {
        const char* env = getenv("TV_TEST_CLOCK_PACE");
        pace = env && *env && *env != '0';
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        realStart = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
        testStart = g_testNow;
    }
    if (!pace || !g_testClock) return;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t now = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
    const uint64_t due = realStart + DWORD(g_testNow - testStart);
    if (due > now) {
        const uint64_t wait = due - now < 50 ? due - now : 50;
        timespec sleep{time_t(wait / 1000), long(wait % 1000) * 1000000L};
        nanosleep(&sleep, nullptr);
    }
}

void DebugPrint(const char* fmt, ...) {
    char buffer[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    OutputDebugStringA(buffer);
}

} // namespace detail
} // namespace tvwin32

DWORD WINAPI timeGetTime(void) {
    return g_testClock ? g_testNow : RealMilliseconds();
}

MMRESULT WINAPI timeGetDevCaps(TIMECAPS* caps, UINT size) {
    if (!caps || size < sizeof(TIMECAPS)) return MMSYSERR_INVALPARAM;
    caps->wPeriodMin = 1;
    caps->wPeriodMax = 1000000;
    return MMSYSERR_NOERROR;
}

// The monotonic clock already has a millisecond granularity; the requests
// are only counted so that an unmatched end is refused as Windows does.
MMRESULT WINAPI timeBeginPeriod(UINT period) {
    if (period < 1 || period > 1000000) return TIMERR_NOCANDO;
    ++g_periodRequests;
    return TIMERR_NOERROR;
}
MMRESULT WINAPI timeEndPeriod(UINT period) {
    if (period < 1 || period > 1000000 || g_periodRequests == 0) return TIMERR_NOCANDO;
    --g_periodRequests;
    return TIMERR_NOERROR;
}

void WINAPI OutputDebugStringA(LPCSTR text) {
    if (!text) return;
    if (g_debugHook) g_debugHook(text);
    fputs(text, stderr);
}

int WINAPI MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT) {
    fprintf(stderr, "%s: %s\n", caption ? caption : "", text ? text : "");
    return IDOK;
}

LPSTR WINAPI GetCommandLineA(void) {
    return g_commandLine.data();
}
