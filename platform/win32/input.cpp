// Input that no person typed: injected inputs, replayed scripts, and the
// recording of a person's input as such a script.
#include "platform/win32/window_internal.h"

#include <SDL.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace tvwin32 {
namespace {

// One queued input. It holds its own copies of the key name and file paths. The pointers in the
// stored event are not used. `order` keeps inputs that fall due at the same time in the order they
// were injected.
struct Pending {
    InputEvent event;
    uint64_t order;
    std::string text;
    std::vector<std::string> files;
    std::vector<const char*> filePointers;
};

// Inputs not yet taken. They are held by unique_ptr so each Pending stays at one address while the
// vector grows or shrinks, which TakeDueInputs relies on when it collects raw pointers and then
// erases entries.
std::vector<std::unique_ptr<Pending>> g_pending;
uint64_t g_order = 0;
detail::DialogSink* g_dialog = nullptr;
bool g_environmentRead = false;
// The open recording file, or null when nothing is recorded. Recorded times count from
// g_recordBase, the clock time when recording began.
FILE* g_record = nullptr;
DWORD g_recordBase = 0;
// The lines of the last script loaded, for "repeat".
std::vector<std::string> g_scriptLines;

// Inputs of these kinds are held back by TakeDueInputs and NextInputTime until a dialog is active.
bool IsDialogKind(InputKind kind) {
    return kind == InputKind::DialogSelect || kind == InputKind::DialogButton ||
           kind == InputKind::DialogKey || kind == InputKind::DialogClose;
}

// Registered with atexit once the recording file is open.
void CloseRecording() {
    if (g_record) fclose(g_record);
    g_record = nullptr;
}

// Parses "<ms> <command> ..." into an event; false for a malformed line.
bool ParseLine(const std::string& line, DWORD base, InputEvent* ev, std::string* text,
               std::vector<std::string>* files) {
    std::istringstream in(line);
    long long ms;
    std::string command;
    // A negative time rejects the line. Otherwise the time is added in DWORD arithmetic, so it
    // wraps as the clock does: with base 1000, "250 move 3 4" falls due at 1250.
    if (!(in >> ms >> command) || ms < 0) return false;
    ev->at = base + DWORD(ms);
    // The remainder of the line with blanks trimmed at both ends and a trailing CR removed. Blanks
    // inside are kept, so names like "Left Shift" survive.
    auto rest = [&]() {
        std::string r;
        std::getline(in, r);
        size_t first = r.find_first_not_of(" \t");
        size_t last = r.find_last_not_of(" \t\r");
        return first == std::string::npos ? std::string() : r.substr(first, last - first + 1);
    };
    // A key name is accepted only if SDL knows it as a scancode name.
    auto validKey = [](const std::string& name) {
        return SDL_GetScancodeFromName(name.c_str()) != SDL_SCANCODE_UNKNOWN;
    };
    if (command == "key") {
        std::string how;
        if (!(in >> how)) return false;
        *text = rest();
        if (!validKey(*text)) return false;
        // "repeat" is a KeyDown with value 1, the auto-repeat form.
        if (how == "down")
            ev->kind = InputKind::KeyDown;
        else if (how == "repeat")
            ev->kind = InputKind::KeyDown, ev->value = 1;
        else if (how == "up")
            ev->kind = InputKind::KeyUp;
        else
            return false;
        return true;
    }
    if (command == "move") {
        ev->kind = InputKind::MouseMove;
        // Words after x and y are ignored.
        return bool(in >> ev->x >> ev->y);
    }
    if (command == "button") {
        std::string how, which;
        if (!(in >> how >> which >> ev->x >> ev->y)) return false;
        if (how == "down")
            ev->kind = InputKind::ButtonDown;
        else if (how == "up")
            ev->kind = InputKind::ButtonUp;
        else
            return false;
        if (which == "left")
            ev->value = 0;
        else if (which == "right")
            ev->value = 1;
        else if (which == "middle")
            ev->value = 2;
        else
            return false;
        // Any word after the coordinates other than "shift" or "ctrl" rejects the whole line.
        std::string mod;
        while (in >> mod) {
            if (mod == "shift")
                ev->mods |= kModShift;
            else if (mod == "ctrl")
                ev->mods |= kModControl;
            else
                return false;
        }
        return true;
    }
    if (command == "wheel") {
        ev->kind = InputKind::Wheel;
        return bool(in >> ev->value);
    }
    if (command == "resize") {
        ev->kind = InputKind::Resize;
        return bool(in >> ev->x >> ev->y) && ev->x > 0 && ev->y > 0;
    }
    if (command == "drop") {
        ev->kind = InputKind::DropFiles;
        std::string path;
        // Paths are split at whitespace, so a path cannot contain blanks. At least one path is
        // required.
        while (in >> path)
            files->push_back(path);
        return !files->empty();
    }
    if (command == "dialog") {
        std::string what;
        if (!(in >> what)) return false;
        if (what == "select") {
            ev->kind = InputKind::DialogSelect;
            return bool(in >> ev->x >> ev->y);
        }
        if (what == "button") {
            ev->kind = InputKind::DialogButton;
            return bool(in >> ev->x);
        }
        if (what == "key") {
            ev->kind = InputKind::DialogKey;
            *text = rest();
            return validKey(*text);
        }
        if (what == "close") {
            ev->kind = InputKind::DialogClose;
            return true;
        }
        return false;
    }
    if (command == "repeat") {
        ev->kind = InputKind::Repeat;
        long long from;
        // The start must come before this line's own time. "5000 repeat 1000" stores x = 1000 and
        // y = 5000, the span that RepeatScript plays again.
        if (!(in >> from) || from < 0 || from >= ms) return false;
        ev->x = int(from);
        ev->y = int(ms);
        return true;
    }
    // Commands that take no arguments.
    static const struct {
        const char* name;
        InputKind kind;
    } kPlain[] = {{"activate", InputKind::Activate},
                  {"deactivate", InputKind::Deactivate},
                  {"minimize", InputKind::Minimize},
                  {"restore", InputKind::Restore},
                  {"close", InputKind::Close}};
    for (const auto& p : kPlain)
        if (command == p.name) {
            ev->kind = p.kind;
            return true;
        }
    return false;
}

} // namespace

// Copies the text and file names into the queue, so the caller's strings may go away as soon as
// this returns.
void Inject(const InputEvent& event) {
    auto pending = std::make_unique<Pending>();
    pending->event = event;
    pending->order = g_order++;
    if (event.text) pending->text = event.text;
    for (int i = 0; i < event.fileCount; ++i)
        pending->files.emplace_back(event.files[i]);
    g_pending.push_back(std::move(pending));
}

bool InjectScriptLine(const char* line, DWORD base) {
    InputEvent ev;
    std::string text;
    std::vector<std::string> files;
    if (!line || !ParseLine(line, base, &ev, &text, &files)) return false;
    // The pointers and strings are locals. They are only valid until Inject has copied them.
    std::vector<const char*> pointers;
    for (const std::string& f : files)
        pointers.push_back(f.c_str());
    ev.text = text.empty() ? nullptr : text.c_str();
    ev.files = pointers.data();
    ev.fileCount = int(pointers.size());
    Inject(ev);
    return true;
}

// Every line is parsed and checked before any of them is injected. One bad line makes the result
// -1 with nothing queued, and it leaves the previous script's lines in place for "repeat". A null
// path opens an empty name, which fails. The line number in the message also counts blank and
// comment lines.
int LoadInputScript(const char* path, DWORD base) {
    std::ifstream file(path ? path : "");
    if (!file) return -1;
    std::vector<std::string> lines;
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
        ++number;
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        InputEvent ev;
        std::string text;
        std::vector<std::string> files;
        if (!ParseLine(line, base, &ev, &text, &files)) {
            detail::DebugPrint("win32: %s:%d: not an input: %s\n", path, number, line.c_str());
            return -1;
        }
        lines.push_back(line);
    }
    // These lines already parsed once, so their results are not checked again here.
    for (const std::string& l : lines)
        InjectScriptLine(l.c_str(), base);
    g_scriptLines = lines;
    return int(lines.size());
}

size_t PendingInputCount() {
    return g_pending.size();
}
// Also forgets the script lines, so a repeat line that is queued after this has nothing to play.
void ClearInjectedInput() {
    g_pending.clear();
    g_scriptLines.clear();
}

void ApplyEnvironment() {
    // Only the first call does anything.
    if (g_environmentRead) return;
    g_environmentRead = true;
    // The test clock is switched on before the script and the recording read timeGetTime, so both
    // bases come from the clock in use.
    if (const char* step = getenv("TV_TEST_CLOCK"); step && *step)
        UseTestClock(0, DWORD(strtoul(step, nullptr, 10)));
    if (const char* script = getenv("TV_INPUT_SCRIPT"); script && *script) {
        int n = LoadInputScript(script, timeGetTime());
        if (n < 0) detail::DebugPrint("win32: input script %s not replayed\n", script);
    }
    if (const char* record = getenv("TV_INPUT_RECORD"); record && *record) {
        g_record = fopen(record, "w");
        if (!g_record) {
            detail::DebugPrint("win32: cannot record input to %s\n", record);
        } else {
            g_recordBase = timeGetTime();
            // The header starts with '#', so the recording can be loaded back as a script.
            fputs("# input recorded by the platform layer: <ms> <command> ...\n", g_record);
            atexit(CloseRecording);
        }
    }
}

namespace detail {

void RepeatScript(const InputEvent& repeat) {
    // The inputs timed from `from` up to the repeat line (at `to`) happen
    // again from `at` on, the repeat line included.
    const long long from = repeat.x, to = repeat.y;
    // Moves the base so that the input at `from` falls at the repeat's own time. Example: a script
    // loaded at base 1000 with "5000 repeat 1000" fires at 6000, and the base becomes 5000. The
    // line at 1000 replays at 6000, the one at 4999 at 9999, and the repeat line at 10000, which
    // starts the cycle again every 4000 ms.
    const DWORD base = repeat.at - DWORD(from);
    for (const std::string& line : g_scriptLines) {
        // atoll reads the leading time of the line. Any line injected here parsed when the script
        // was loaded.
        const long long ms = std::atoll(line.c_str());
        const bool again =
            ms >= from && (ms < to || (ms == to && line.find(" repeat ") != std::string::npos));
        if (again) InjectScriptLine(line.c_str(), base);
    }
}

std::vector<InputEvent> TakeDueInputs(DWORD now, bool dialogActive) {
    std::vector<Pending*> due;
    // LONG(now - at) >= 0 compares times so that it still works when the clock wraps.
    for (auto& p : g_pending)
        if (LONG(now - p->event.at) >= 0 && (dialogActive || !IsDialogKind(p->event.kind)))
            due.push_back(p.get());
    // Sorts by time, and by injection order among inputs due at the same time.
    std::sort(due.begin(), due.end(), [](const Pending* a, const Pending* b) {
        LONG d = LONG(a->event.at - b->event.at);
        return d != 0 ? d < 0 : a->order < b->order;
    });
    // The events' strings must outlive this call; they move to storage kept
    // until the next call.
    static std::vector<std::unique_ptr<Pending>> released;
    released.clear();
    std::vector<InputEvent> out;
    for (Pending* p : due) {
        auto it = std::find_if(g_pending.begin(), g_pending.end(),
                               [&](const std::unique_ptr<Pending>& q) { return q.get() == p; });
        released.push_back(std::move(*it));
        g_pending.erase(it);
        Pending& r = *released.back();
        // The pointer array is rebuilt from the strings of the record that now sits in `released`,
        // so it points at storage that outlives this call.
        r.filePointers.clear();
        for (const std::string& f : r.files)
            r.filePointers.push_back(f.c_str());
        InputEvent ev = r.event;
        ev.text = r.text.empty() ? nullptr : r.text.c_str();
        ev.files = r.filePointers.data();
        ev.fileCount = int(r.filePointers.size());
        out.push_back(ev);
    }
    return out;
}

// Sets *when to the earliest time due among the inputs that could be taken, comparing in a way
// that survives the clock wrapping. Dialog inputs are skipped when no dialog is active. Returns
// false and leaves *when unchanged when there are none.
bool NextInputTime(DWORD* when, bool dialogActive) {
    bool any = false;
    for (auto& p : g_pending) {
        if (!dialogActive && IsDialogKind(p->event.kind)) continue;
        if (!any || LONG(p->event.at - *when) < 0) *when = p->event.at;
        any = true;
    }
    return any;
}

void SetActiveDialog(DialogSink* sink) {
    g_dialog = sink;
}
DialogSink* ActiveDialog() {
    return g_dialog;
}

bool Recording() {
    return g_record != nullptr;
}

void RecordLine(const char* fmt, ...) {
    if (!g_record) return;
    char buffer[1024];
    va_list args;
    va_start(args, fmt);
    // A message longer than 1023 characters is cut short.
    vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    // Each line starts with the milliseconds since recording began, as in the script format. It is
    // flushed at once, so the file stays complete up to the last input even if the process ends
    // abruptly.
    fprintf(g_record, "%u %s\n", unsigned(timeGetTime() - g_recordBase), buffer);
    fflush(g_record);
}

} // namespace detail
} // namespace tvwin32
