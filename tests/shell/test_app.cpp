/*
 * Records, as text, every event the shell sends the test application and every event its input
 * handlers receive, so shell tests can compare them with what they expect. AppEventHandler and
 * InputHandler pass each event through Describe into the shared events list, then offer it to the
 * shared hook. A gtest listener clears both before each test. RunShell sets up the device, test
 * clock, command line and scripted input, then runs ShellMain to the end. A test therefore sets
 * hook and any AnswerModes table first, and afterwards reads events, directly or through Collapsed
 * and Count.
 */
#include "tests/shell/test_app.h"

#include <gtest/gtest.h>

#include <cstring>

namespace shelltest {

// AppEventHandler appends bare descriptions and InputHandler appends ones prefixed "input ", both
// in call order; the list is cleared when each test starts.
std::vector<std::string> events;
std::function<ShellResult(ShellEvent, void*)> hook;

namespace {

// Every test starts with nothing recorded and no hook, whatever ran before
// it in the same process.
class FreshRecording : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        events.clear();
        hook = nullptr;
    }
};
// Runs at static initialisation, so the listener is in place before any test starts; gtest's
// listener list takes ownership of the object.
const bool freshRecording = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshRecording);
    return true;
}();

const char* Name(ShellEvent e) {
    switch (e) {
    case SHELL_RESIZE_VIEW:
        return "RESIZE_VIEW";
    case SHELL_ARGUMENT:
        return "ARGUMENT";
    case SHELL_OPEN_FILE:
        return "OPEN_FILE";
    case SHELL_ENGINE_READY:
        return "ENGINE_READY";
    case SHELL_SETUP_INPUT:
        return "SETUP_INPUT";
    case SHELL_LEFT_PRESS:
        return "LEFT_PRESS";
    case SHELL_LEFT_RELEASE:
        return "LEFT_RELEASE";
    case SHELL_POINTER_MOVE:
        return "POINTER_MOVE";
    case SHELL_WHEEL:
        return "WHEEL";
    case SHELL_ATTACH_PLUGINS:
        return "ATTACH_PLUGINS";
    case SHELL_SETUP_IMAGE_READERS:
        return "SETUP_IMAGE_READERS";
    case SHELL_RIGHT_PRESS:
        return "RIGHT_PRESS";
    case SHELL_RIGHT_RELEASE:
        return "RIGHT_RELEASE";
    case SHELL_START_ENGINE:
        return "START_ENGINE";
    case SHELL_STOP_ENGINE:
        return "STOP_ENGINE";
    case SHELL_CHOOSE_DEVICE:
        return "CHOOSE_DEVICE";
    case SHELL_OPEN_SHELL:
        return "OPEN_SHELL";
    case SHELL_CLOSE_SHELL:
        return "CLOSE_SHELL";
    case SHELL_IDLE:
        return "IDLE";
    case SHELL_KEY_PRESS:
        return "KEY_PRESS";
    case SHELL_KEY_RELEASE:
        return "KEY_RELEASE";
    case SHELL_QUIT:
        return "QUIT";
    case SHELL_EARLY_ARGUMENT:
        return "EARLY_ARGUMENT";
    case SHELL_ACTIVATE:
        return "ACTIVATE";
    case SHELL_MEMORY_FUNCTIONS:
        return "MEMORY_FUNCTIONS";
    }
    // Values outside the switch give "?".
    return "?";
}

// Appends the payload, read according to the event: a string for argument and file events, a
// ViewRect, key or mouse record, or a wheel direction. Other events stay bare. A 640 by 480 resize
// reads "RESIZE_VIEW 640x480", and a key with scan index 30 and code 65 reads "KEY_PRESS 30/65".
std::string Describe(ShellEvent e, void* data) {
    std::string text = Name(e);
    char buffer[128];
    switch (e) {
    case SHELL_ARGUMENT:
    case SHELL_OPEN_FILE:
    case SHELL_EARLY_ARGUMENT:
        text += std::string(" ") + static_cast<const char*>(data);
        break;
    case SHELL_RESIZE_VIEW: {
        auto* r = static_cast<ViewRect*>(data);
        snprintf(buffer, sizeof buffer, " %dx%d", r->width, r->height);
        text += buffer;
        break;
    }
    case SHELL_ACTIVATE:
        // Only whether the pointer is null matters here, not what it points at.
        text += data ? " 1" : " 0";
        break;
    case SHELL_KEY_PRESS:
    case SHELL_KEY_RELEASE: {
        auto* k = static_cast<KeyRecord*>(data);
        snprintf(buffer, sizeof buffer, " %d/%d", k->scanIndex, k->keyCode);
        text += buffer;
        break;
    }
    case SHELL_POINTER_MOVE:
    case SHELL_LEFT_PRESS:
    case SHELL_RIGHT_PRESS: {
        auto* m = static_cast<MouseRecord*>(data);
        // A move to (10, 20) by (1, 0) with shift 1 and control 0 reads "POINTER_MOVE 10,20 d1,0
        // s1 c0"; release events are not listed here, so they stay bare.
        snprintf(buffer, sizeof buffer, " %g,%g d%g,%g s%d c%d", m->x, m->y, m->deltaX, m->deltaY,
                 m->shift, m->control);
        text += buffer;
        break;
    }
    case SHELL_WHEEL:
        text += static_cast<WheelRecord*>(data)->forward ? " forward" : " back";
        break;
    default:
        break;
    }
    return text;
}

ShellResult InputHandler(ShellEvent e, void* data) {
    events.push_back("input " + Describe(e, data));
    // The hook's answer is ignored: input is always reported as handled.
    if (hook) hook(e, data);
    return SHELL_HANDLED;
}

} // namespace

void AnswerModes(tvtest::TableDevice& device, const ModeTable& table) {
    // These are static so the capture-less lambdas below can reach them and they outlive this
    // call. Every device answered this way shares them, and each call resets them to subsystem 0
    // and the table's current modes.
    static int currentSubsystem;
    static std::vector<int> currentMode;
    currentSubsystem = 0;
    currentMode = table.current;
    // Each lambda captures its own copy of the table, so the caller's table need not outlive this
    // call.
    device.Set(tvDEVREQ_NUMSUBSYSTEMS, [table](void* out, void*, TvInt32) {
        *static_cast<TvInt32*>(out) = TvInt32(table.names.size());
        return 1;
    });
    device.Set(tvDEVREQ_SUBSYSTEMINFO, [table](void* out, void*, TvInt32 n) {
        // An out-of-range subsystem number answers 0; a name is written as at most 80 bytes,
        // terminator included, and is truncated if longer.
        if (n < 0 || size_t(n) >= table.names.size()) return 0;
        snprintf(static_cast<TvSubSystemInfo*>(out)->name, 80, "%s",
                 table.names[size_t(n)].c_str());
        return 1;
    });
    device.Set(tvDEVREQ_CURRENTSUBSYSTEM, [](void* out, void*, TvInt32) {
        *static_cast<TvInt32*>(out) = currentSubsystem;
        return 1;
    });
    device.Set(tvDEVREQ_SETSUBSYSTEM, [table](void*, void*, TvInt32 n) {
        if (n < 0 || size_t(n) >= table.names.size()) return 0;
        currentSubsystem = n;
        return 1;
    });
    // Mode queries follow whichever subsystem SETSUBSYSTEM last chose.
    device.Set(tvDEVREQ_NUMMODES, [table](void* out, void*, TvInt32) {
        *static_cast<TvInt32*>(out) = TvInt32(table.modes[size_t(currentSubsystem)].size());
        return 1;
    });
    device.Set(tvDEVREQ_MODEINFO, [table](void* out, void*, TvInt32 n) {
        const auto& modes = table.modes[size_t(currentSubsystem)];
        if (n < 0 || size_t(n) >= modes.size()) return 0;
        *static_cast<TvVideoMode*>(out) = modes[size_t(n)];
        return 1;
    });
    device.Set(tvDEVREQ_CURRENTMODE, [](void* out, void*, TvInt32) {
        *static_cast<TvInt32*>(out) = currentMode[size_t(currentSubsystem)];
        return 1;
    });
    // The bounds check uses the current subsystem's mode list; the chosen mode is stored per
    // subsystem, so switching to another subsystem and back keeps it.
    device.Set(tvDEVREQ_SETMODE, [table](void*, void*, TvInt32 n) {
        if (n < 0 || size_t(n) >= table.modes[size_t(currentSubsystem)].size()) return 0;
        currentMode[size_t(currentSubsystem)] = n;
        return 1;
    });
}

int RunShell(tvtest::TableDevice& device, const char* commandLine,
             const std::vector<std::string>& script) {
    // Device, clock, command line and script are all in place before ShellMain is entered. A
    // rejected script line fails the test with the line as its message, but the run still goes on.
    device.Install();
    ShellUseDeviceSystem(nullptr);
    tvwin32::UseTestClock(0);
    tvwin32::SetCommandLineText(commandLine);
    for (const std::string& line : script)
        EXPECT_TRUE(tvwin32::InjectScriptLine(line.c_str(), 0)) << line;
    return ShellMain(GetModuleHandleA(nullptr), SW_SHOWNORMAL);
}

// Only runs of plain "IDLE" collapse: ["IDLE", "IDLE", "QUIT", "IDLE"] gives ["IDLE", "QUIT",
// "IDLE"].
std::vector<std::string> Collapsed() {
    std::vector<std::string> out;
    for (const std::string& e : events)
        if (!(e == "IDLE" && !out.empty() && out.back() == "IDLE")) out.push_back(e);
    return out;
}

// Counts entries equal to the whole text, payload included, so "RESIZE_VIEW" does not match
// "RESIZE_VIEW 640x480".
int Count(const std::string& event) {
    int n = 0;
    for (const std::string& e : events)
        n += e == event;
    return n;
}

} // namespace shelltest

using namespace shelltest;

ShellResult AppEventHandler(ShellEvent event, void* data) {
    events.push_back(Describe(event, data));
    if (hook) {
        // Any answer other than SHELL_PASSED is returned as it is and skips the behaviour below.
        ShellResult r = hook(event, data);
        if (r != SHELL_PASSED) return r;
    }
    switch (event) {
    case SHELL_OPEN_SHELL:
        // The default handling runs first, so the fixed 640 by 480 size written after it is the
        // one that remains.
        ShellDefaultEvent(event, data);
        shellGlobals.width = 640;
        shellGlobals.height = 480;
        return SHELL_HANDLED;
    case SHELL_SETUP_INPUT:
        ShellRegisterInputHandler(SHELL_KEYBOARD, InputHandler);
        ShellRegisterInputHandler(SHELL_MOUSE, InputHandler);
        return SHELL_HANDLED;
    case SHELL_IDLE:
        // Each idle step moves the test clock by 10 ms, so 100 idle steps make one second of test
        // time.
        tvwin32::AdvanceTestClock(10);
        return SHELL_HANDLED;
    case SHELL_QUIT:
        return SHELL_HANDLED; // the loop must end all the same
    default:
        return SHELL_PASSED;
    }
}
