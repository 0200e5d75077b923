// The help page the game shows with F1.
#include <cstring>

#include "tools/assets/assets_internal.h"

namespace tvassets {

namespace {

// Plain text the game's bitmap font can draw: characters 32 to 122 only,
// at most 76 characters a line.
const char* const kHelp[] = {
    "CINDER DASH",
    "",
    "A creature made of embers prowls the land. Find it, shoot it and",
    "watch it burn out before it catches you.",
    "",
    "THE MENU",
    "",
    "  F1               shows the menu, then this help, then hides both",
    "  Up, Down         choose a line of the menu",
    "  Left, Right      change the value of the chosen line",
    "  Level            1 is the Fort, 2 is the Hills",
    "  Start            switch it on to begin; the level is fixed from then",
    "",
    "MOVING",
    "",
    "  Mouse            look around",
    "  Up arrow         walk forward while held",
    "  Right button     walk forward while held",
    "  Down, Left Shift walk backwards while held",
    "  A, Left arrow    step sideways to the left",
    "  S, Right arrow   step sideways to the right",
    "  Space            jump (only from the ground)",
    "  C, Ctrl          crouch; press again while crouched to jump",
    "",
    "FIGHTING",
    "",
    "  Left button      fire while held; you slow down while firing",
    "",
    "Every shot that hits wears the creature down. Its flames die with it",
    "and it falls where it stood.",
    "",
    "If it comes close it stops walking and attacks. Stay too close and it",
    "catches you: you drop to the ground and can do nothing more.",
    "",
    "THE LEVELS",
    "",
    "  The Fort         a walled yard on gentle ground. The gate faces west,",
    "                   where the creature starts. A ramp inside the north",
    "                   wall leads up to the walk along its top.",
    "  The Hills        rolling ground with a pond to the south east.",
    "",
    "READING THIS PAGE",
    "",
    "  Up, Down         scroll one line",
    "  Page Up, Down    scroll one page",
    "  Mouse wheel      scroll two lines",
    "",
    "Escape leaves the game at any time.",
};

} // namespace

// Checks every line of kHelp before anything is saved, so a single bad line fails the whole page
// and readme.txt is not written; the lines pass in order and are joined into one byte buffer.
bool WriteHelp(Output& out) {
    std::vector<uint8_t> bytes;
    for (const char* line : kHelp) {
        const size_t n = std::strlen(line);
        // 76 is the same width limit stated above kHelp; a longer line is rejected rather than
        // wrapped.
        if (n > 76) return out.Fail(std::string("help line too long: ") + line);
        for (size_t i = 0; i < n; ++i) {
            // When char is signed, bytes above 127 read as negative and fail the below-32 test, so
            // any non-ASCII byte is rejected as well.
            if (line[i] < 32 || line[i] > 122)
                return out.Fail(std::string("help line has a character the font lacks: ") + line);
        }
        bytes.insert(bytes.end(), line, line + n);
        // Each line, the last included, ends with a newline, so an empty entry in kHelp becomes a
        // blank line in the output.
        bytes.push_back('\n');
    }
    // Save's result is the result of the whole step.
    return out.Save("readme.txt", bytes);
}

} // namespace tvassets
