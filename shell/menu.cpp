// The on-screen menu: entries, keys and mouse, auto-repeat, colours, modes
// and drawing. The help page it shows in mode 2 is in help.cpp.
//
//   MenuOpen    -> four charsets (Derived colours) -> LoadHelp
//   MenuAdd*    -> AddEntry -> Measure
//   MenuKeyHandler   -> shortcut | F1 | HelpKey | MoveUp/MoveDown/Step
//                       -> UpdateRepeat
//   MenuRender  -> Scroll -> DrawEntries | DrawHelp -> AutoRepeat
#include "shell/menu_internal.h"

#include "engine/core/camera.h"
#include "engine/core/raster.h"
#include "engine/core/texture.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace tvmenu {

namespace {

// The one menu state, shared by this file and, through Menu(), by help.cpp. A repeatKey of -1
// means no key is held for auto-repeat.
State g_state = [] {
    State s{};
    s.foreground = TvRGBA{0, 255, 255, 255};
    s.background = TvRGBA{0, 0, 50, 0};
    s.repeatKey = -1;
    return s;
}();

// Centred above or below the list when entries are scrolled out of view on that side.
const char kMore[] = " --- (MORE) --- ";

// These values match the key table: F1 to F9 are 129 to 137, and 172 to 175 are the Shift and
// Control keys, which auto-repeat ignores.
enum : TvInt32 {
    kKeyEscape = 128,
    kKeyF1 = 129,
    kKeyF9 = 137,
    kKeyUp = 147,
    kKeyDown = 148,
    kKeyLeft = 149,
    kKeyRight = 150,
    kKeyEnter = 171,
    kKeyFirstModifier = 172,
    kKeyLastModifier = 175,
};

// In milliseconds: repeats begin 700 after the first press, come at most one per frame and no
// sooner than 50 after the latest press, and stop once the latest press is over 1000 old.
constexpr TvUInt32 kRepeatDelay = 700, kRepeatInterval = 50, kRepeatGiveUp = 1000;

// An entry without a callback is always available. Otherwise the callback is asked with 1, and a
// nonzero answer means available; Changed calls the same callback with 0.
bool Available(const Entry* entry) {
    return !entry->callback || entry->callback(1) != 0;
}

// Length of the decimal text, sign included: -100 gives 4.
TvInt32 Digits(TvInt32 value) {
    char text[16];
    return TvInt32(std::snprintf(text, sizeof text, "%d", value));
}

// Length of the two-decimal text: 3.5 prints as "3.50" and gives 4.
TvInt32 RealWidth(float value) {
    char text[64];
    return TvInt32(std::snprintf(text, sizeof text, "%0.2f", double(value)));
}

// For named integers, the longest name (a null counts as 0); for integers and reals, the wider of
// minimum and maximum; 3 for other kinds.
TvInt32 ValueWidth(const Entry* e) {
    switch (e->kind) {
    case MENU_INTEGER:
        if (e->names) {
            TvInt32 widest = 0;
            for (TvInt64 v = e->minimum; v <= e->maximum; ++v) {
                const char* text = e->names[v - e->minimum];
                TvInt32 length = text ? TvInt32(std::strlen(text)) : 0;
                if (length > widest) widest = length;
            }
            return widest;
        } else {
            TvInt32 a = Digits(e->minimum), b = Digits(e->maximum);
            return a > b ? a : b;
        }
    case MENU_REAL: {
        TvInt32 a = RealWidth(e->realMinimum), b = RealWidth(e->realMaximum);
        return a > b ? a : b;
    }
    default:
        return 3;
    }
}

// The line width is longestName plus the value width plus 8, and widestLine only ever grows.
void Widen(TvInt32 valueWidth) {
    State& s = g_state;
    TvInt32 line = s.longestName + valueWidth + 8;
    if (line > s.widestLine) s.widestLine = line;
}

// Cuts a shortcut suffix off the entry's name and measures it.
void Measure(Entry* e) {
    // A name ending in "_x" with x above 31 takes x as its shortcut. One ending in "F1" to "F9"
    // takes the digit's code plus 80: '1' is 49, giving 129, the F1 key. Either suffix is cut off
    // the stored name.
    State& s = g_state;
    e->valueWidth = ValueWidth(e);
    const size_t length = std::strlen(e->name);
    if (length >= 2) {
        const unsigned char secondLast = TvUInt8(e->name[length - 2]);
        const unsigned char last = TvUInt8(e->name[length - 1]);
        if (secondLast == '_' && last > 31) {
            e->shortcut = last;
            e->name[length - 2] = '\0';
        } else if (secondLast == 'F' && last >= '1' && last <= '9') {
            e->shortcut = TvInt32(last) + 80;
            e->name[length - 2] = '\0';
        }
    }
    const TvInt32 nameLength = TvInt32(std::strlen(e->name));
    // A longer name widens the line for every entry already added, since each entry's value width
    // sits after the longest name.
    if (nameLength > s.longestName) {
        s.longestName = nameLength;
        for (Entry* other = s.head; other; other = other->next)
            Widen(other->valueWidth);
    }
    Widen(e->valueWidth);
}

// Allocates the entry and its name copy, or neither. The new entry is pushed at head: next leads
// to older entries, previous to newer ones, and oldest is index 0. The first entry added becomes
// current.
Entry* AddEntry(const char* name, TvInt32 kind) {
    State& s = g_state;
    const size_t length = std::strlen(name);
    auto* e = static_cast<Entry*>(TvMalloc(sizeof(Entry), 0));
    char* copy = static_cast<char*>(TvMalloc(length + 1, 0));
    if (!e || !copy) {
        if (e) TvFree(e);
        if (copy) TvFree(copy);
        return nullptr;
    }
    std::memcpy(copy, name, length + 1);
    *e = Entry{};
    e->kind = kind;
    e->name = copy;
    e->next = s.head;
    if (s.head) s.head->previous = e;
    s.head = e;
    if (!s.oldest) s.oldest = e;
    if (!s.current) {
        s.current = e;
        s.currentIndex = s.count;
    }
    ++s.count;
    return e;
}

// Towards higher indices (newer entries).
TvBool MoveDown() {
    // Steps along previous towards head, skipping unavailable entries and integers whose names
    // table begins with null. When it reaches head or anchor it answers 0 and leaves current at
    // the entry it stopped on.
    State& s = g_state;
    for (;;) {
        if (!s.current || s.count == 0 || s.current == s.head) return 0;
        s.current = s.current->previous;
        ++s.currentIndex;
        if (s.current == s.anchor) return 0;
        if (s.current->kind == MENU_INTEGER && s.current->names && !s.current->names[0]) continue;
        if (!Available(s.current)) continue;
        return 1;
    }
}

// The same walk along next towards oldest, moving to lower indices.
TvBool MoveUp() {
    State& s = g_state;
    for (;;) {
        if (!s.current || s.count == 0 || s.current == s.oldest) return 0;
        s.current = s.current->next;
        --s.currentIndex;
        if (s.current == s.anchor) return 0;
        if (s.current->kind == MENU_INTEGER && s.current->names && !s.current->names[0]) continue;
        if (!Available(s.current)) continue;
        return 1;
    }
}

// The callback's answer when it is called with 0, or 1 when the entry has no callback.
TvInt32 Changed(Entry* e) {
    return e->callback ? e->callback(0) : 1;
}

// Toggles and integers wrap around: with range 0..3 and step 1, value 3 plus 1 gives 4, which
// becomes 0. Reals clamp to their range, triggers are set to 1, and actions only call Changed.
TvInt32 Step(TvInt32 n) {
    Entry* e = g_state.current;
    if (!e) return 0;
    switch (e->kind) {
    case MENU_TOGGLE:
    case MENU_INTEGER: {
        // Wider arithmetic: a step never overflows the variable.
        TvInt64 value = TvInt64(*e->variable) + TvInt64(n) * e->step;
        if (value > e->maximum) value = e->minimum;
        if (value < e->minimum) value = e->maximum;
        *e->variable = TvInt32(value);
        break;
    }
    case MENU_TRIGGER:
        *e->variable = 1;
        break;
    case MENU_REAL: {
        float value = *e->real + float(n) * e->realStep;
        *e->real = value > e->realMaximum   ? e->realMaximum
                   : value < e->realMinimum ? e->realMinimum
                                            : value;
        break;
    }
    default:
        break;
    }
    return Changed(e);
}

// Only triggers react: the callback hears the release, and then the variable goes back to 0.
void Release(Entry* e) {
    if (e->kind != MENU_TRIGGER) return;
    Changed(e);
    *e->variable = 0;
}

// Any event other than a press, such as a release, ends the repeat. The first press records the
// start time, and each later press, real or synthetic, moves lastPress on.
void UpdateRepeat(ShellEvent event, const KeyRecord* record) {
    State& s = g_state;
    if (event != SHELL_KEY_PRESS || !record) {
        s.repeatKey = -1;
        return;
    }
    const TvInt32 code = record->keyCode;
    if (code >= kKeyFirstModifier && code <= kKeyLastModifier) return;
    const TvUInt32 now = ShellMilliseconds();
    if (s.repeatKey < 0) {
        s.repeatKey = code;
        s.firstPress = now;
    }
    s.lastPress = now;
}

// Key down at t=0, frame at 710: both gaps are large enough and 710 is within 1000, so a synthetic
// press is sent and lastPress becomes 710. The next repeat needs a frame at 760 or later; if the
// first frame after the press comes at 1100, the key never repeats.
void AutoRepeat() {
    State& s = g_state;
    if (s.repeatKey < 0) return;
    const TvUInt32 now = ShellMilliseconds();
    if (now - s.firstPress >= kRepeatDelay && now - s.lastPress >= kRepeatInterval &&
        now - s.lastPress <= kRepeatGiveUp) {
        KeyRecord record{0, s.repeatKey};
        MenuKeyHandler(SHELL_KEY_PRESS, &record);
    }
}

// Index 0 is oldest, and the walk goes along previous; an index past the end gives null.
Entry* AtIndex(TvInt32 index) {
    Entry* e = g_state.oldest;
    for (TvInt32 i = 0; e && i < index; ++i)
        e = e->previous;
    return e;
}

// Answers 1 when the text was queued, so callers can count what they queued.
TvInt32 Queue(TvCharset* charset, const char* text, TvInt32 x, TvInt32 y, TvBool keepSkip) {
    return TvCharsetQueueText(charset, text, x, y, keepSkip) ? 1 : 0;
}

// Makes three passes over the visible window, and each pass queues only the entries in its role,
// so each charset's text is queued together. Text starts at row 2. An unavailable current entry
// moves the cursor down during the first pass.
void DrawEntries(const TvCharsetMetrics& m, TvInt32 visible) {
    State& s = g_state;
    TvInt32 printed = 0;
    static const TvInt32 kPasses[3] = {kNormal, kHighlighted, kUnavailable};
    char value[96];
    for (TvInt32 pass : kPasses) {
        TvInt32 line = 2;
        Entry* e = AtIndex(s.first);
        // The walk ends at the last entry even when the scroll window
        // reaches one past it.
        for (TvInt32 i = s.first; i <= s.last && e; ++i, ++line, e = e->previous) {
            TvInt32 role = kNormal;
            if (!Available(e)) {
                role = kUnavailable;
                if (e == s.current) {
                    s.anchor = s.current;
                    MoveDown();
                }
            } else if (e == s.current) {
                role = kHighlighted;
            }
            if (role != pass) continue;
            std::string text = " ";
            text += e->name;
            ValueText(e, value, sizeof value);
            if (e->shortcut) {
                // Pads the name to longestName + 2 so that shortcut marks line up in one column.
                const TvInt32 pad = s.longestName + 2 - TvInt32(text.size());
                if (pad > 0) text.append(size_t(pad), ' ');
                char mark[8];
                // F-key shortcuts print as "[F1]"; 129 minus 80 gives '1'.
                if (e->shortcut >= kKeyF1 && e->shortcut <= kKeyF9)
                    std::snprintf(mark, sizeof mark, "[F%c]", char(e->shortcut - 80));
                else
                    std::snprintf(mark, sizeof mark, "[%c]", char(e->shortcut));
                text += mark;
            }
            // An entry with an empty name draws as a separator line of dashes.
            if (text != " ") {
                // Right-aligns the value so that it ends at widestLine.
                const TvInt32 width = s.widestLine - TvInt32(std::strlen(value));
                if (TvInt32(text.size()) < width) text.append(size_t(width) - text.size(), ' ');
                text += value;
                printed += Queue(s.charsets[role], text.c_str(), m.width, line * m.height,
                                 role == kHighlighted ? 0 : 1);
                const TvInt32 length = TvInt32(text.size());
                if (length > s.longestDrawn) s.longestDrawn = length;
                // The dash line grows to longestDrawn - 2, capped at kMaxDashes; it never shrinks.
                TvInt32 dashes = TvInt32(std::strlen(s.dashes));
                if (s.longestDrawn - 2 > dashes) {
                    TvInt32 want =
                        s.longestDrawn - 2 < kMaxDashes ? s.longestDrawn - 2 : kMaxDashes;
                    std::memset(s.dashes, '-', size_t(want));
                    s.dashes[want] = '\0';
                }
            } else if (s.dashes[0]) {
                printed += Queue(s.charsets[kSeparator], s.dashes, 2 * m.width, line * m.height, 1);
            }
        }
    }
    const TvInt32 markerLength = TvInt32(sizeof kMore - 1);
    // Centres the marker: with longestDrawn 40 and a 16-character marker, x is 1 + (40 - 16) / 2 =
    // 13 glyph widths.
    const TvInt32 markerX = m.width + (s.longestDrawn - markerLength) * m.width / 2;
    // The upper marker goes on row 1 and the lower one on row visible + 2.
    if (s.first > 0) printed += Queue(s.charsets[kSeparator], kMore, markerX, m.height, 1);
    if (s.last < s.count - 1)
        printed += Queue(s.charsets[kSeparator], kMore, markerX, (visible + 2) * m.height, 1);
    if (printed) TvCharsetDrawQueued();
}

// Picks first and last so that currentIndex stays inside the window, with last capped at count.
// With visible 10, first 0 and current 12, the window becomes 3..12. With count 5, first 3 and
// visible 10, last is capped to 5, and a window of 3 rows (fewer than 9) moves first back to 2.
void Scroll(TvInt32 visible) {
    State& s = g_state;
    TvInt32 f = s.first, e = f + visible - 1;
    if (e > s.count) e = s.count;
    const TvInt32 current = s.currentIndex;
    if (current > e) {
        e = current;
        f = current - visible + 1;
    } else if (current < f) {
        f = current;
        e = current + visible - 1;
    }
    if (f > 0 && e - f + 1 < visible - 1) {
        f -= 1;
        if (f < 0) f = 0;
    }
    s.first = f;
    s.last = e;
}

// Frees every charset slot that is set and nulls it, so a second call does nothing.
void DestroyCharsets() {
    for (TvCharset*& c : g_state.charsets) {
        if (c) TvCharsetFree(c);
        c = nullptr;
    }
}

} // namespace

State& Menu(void) {
    return g_state;
}

void LogoEnable(TvCamera* camera, TvInt32 enabled) {
    TvInt32 previous = 0;
    TvLogoEnableCamera(camera, enabled, &previous);
}

const TvLogoRect* LogoRect(void) {
    return TvLogoGetRect();
}

// Scales each channel to 16.16 fixed point, so 255 becomes 65536. A spread under 3276 counts as
// grey, with hue -1 and saturation 0. Pure red gives hue 0 and saturation 65536 / 65535, slightly
// over 1. Hue runs in sixths up to 6 * 65536 and is divided by 393210 to fall in 0..1.
Hsv ToHsv(const TvRGBA& colour) {
    const float k = 1.0f / 255.0f;
    const TvInt32 r = TvInt32(float(colour.red) * k * 65536.0f);
    const TvInt32 g = TvInt32(float(colour.green) * k * 65536.0f);
    const TvInt32 b = TvInt32(float(colour.blue) * k * 65536.0f);
    const TvInt32 max = r > g ? (r > b ? r : b) : (g > b ? g : b);
    const TvInt32 min = r < g ? (r < b ? r : b) : (g < b ? g : b);
    TvInt32 hue = -1, saturation = 0;
    if (max - min >= 3276) {
        saturation = ((max - min) << 8) / ((max + 128) >> 8);
        const TvInt32 d = (max - min + 128) >> 8;
        if (r == max)
            hue = ((g - b) << 8) / d;
        else if (g == max)
            hue = ((b - r) << 8) / d + 2 * 65536;
        else
            hue = ((r - g) << 8) / d + 4 * 65536;
        while (hue < 0)
            hue += 6 * 65536;
        while (hue >= 6 * 65536)
            hue -= 6 * 65536;
    }
    return Hsv{float(hue) * (1.0f / 393210.0f), float(saturation) / 65535.0f,
               float(max) / 65535.0f};
}

// Clamps the hue to 0..1 and scales it by 6; hue 1 gives sector 6, which folds to 0. The grey hue
// -1 from ToHsv clamps to 0. Alpha is always 255.
TvRGBA FromHsv(const Hsv& hsv) {
    float h = hsv.hue < 0.0f ? 0.0f : hsv.hue > 1.0f ? 1.0f : hsv.hue;
    h *= 6.0f;
    TvInt32 sector = TvInt32(h);
    const float f = h - float(sector);
    if (sector >= 6) sector = 0;
    const float v = hsv.value, s = hsv.saturation;
    const float p = v * (1.0f - s), q = v * (1.0f - s * f), t = v * (1.0f - s * (1.0f - f));
    float r, g, b;
    switch (sector) {
    case 0:
        r = v, g = t, b = p;
        break;
    case 1:
        r = q, g = v, b = p;
        break;
    case 2:
        r = p, g = v, b = t;
        break;
    case 3:
        r = p, g = q, b = v;
        break;
    case 4:
        r = t, g = p, b = v;
        break;
    default:
        r = v, g = p, b = q;
        break;
    }
    auto byte = [](float channel) {
        // Values from the fixed-point side can overshoot 1 by a hair.
        float scaled = channel * 255.0f + 0.5f;
        if (scaled < 0.0f) scaled = 0.0f;
        if (scaled > 255.0f) scaled = 255.0f;
        return TvUInt8(scaled);
    };
    return TvRGBA{byte(r), byte(g), byte(b), 255};
}

// Keeps the foreground's hue and 60% of its saturation. The value is blended: weight 0.2 gives 80%
// of the background's value plus 20% of the foreground's.
TvRGBA Derived(const TvRGBA& foreground, const TvRGBA& background, float weight) {
    const Hsv f = ToHsv(foreground), b = ToHsv(background);
    return FromHsv(Hsv{f.hue, f.saturation * 0.6f, (1.0f - weight) * b.value + weight * f.value});
}

// Each text ends with a space. On and Off have the same four-character width. A named integer
// whose name is empty shows nothing, and snprintf cuts the text to size.
void ValueText(const Entry* e, char* out, size_t size) {
    out[0] = '\0';
    switch (e->kind) {
    case MENU_INTEGER: {
        const TvInt32 v = *e->variable;
        // A value outside the range has no name: it shows as a number.
        if (e->names && v >= e->minimum && v <= e->maximum) {
            const char* name = e->names[TvInt64(v) - e->minimum];
            if (name && name[0]) std::snprintf(out, size, "%s ", name);
        } else {
            std::snprintf(out, size, "%d ", v);
        }
        break;
    }
    case MENU_TOGGLE:
    case MENU_TRIGGER:
        std::snprintf(out, size, "%s", *e->variable ? " On " : "Off ");
        break;
    case MENU_REAL:
        std::snprintf(out, size, "%0.2f ", double(*e->real));
        break;
    case MENU_ACTION:
        std::snprintf(out, size, "  < ");
        break;
    default:
        break;
    }
}

} // namespace tvmenu

using namespace tvmenu;

// Frees the old charsets and builds the unavailable, highlighted and separator charsets. The
// normal one is built only when makeNormal is set; without it, MenuRender needs a charset
// argument. Any failure frees them all and answers 0. The answer from LoadHelp is not checked.
TvBool MenuOpen(TvBool makeNormal, const TvRGBA* foreground, const TvRGBA* background) {
    State& s = g_state;
    if (foreground) s.foreground = *foreground;
    if (background) s.background = *background;
    DestroyCharsets();
    const TvRGBA unavailable = Derived(s.foreground, s.background, 0.2f);
    const TvRGBA highlight = Derived(s.foreground, s.background, 0.5f);
    bool ok = true;
    if (makeNormal) ok = (s.charsets[kNormal] = TvCharsetMake(&s.foreground, &s.background));
    ok = ok && (s.charsets[kUnavailable] = TvCharsetMake(&unavailable, &s.background));
    ok = ok && (s.charsets[kHighlighted] = TvCharsetMake(&s.foreground, &highlight));
    ok = ok && (s.charsets[kSeparator] = TvCharsetMake(&highlight, &s.background));
    if (!ok) {
        DestroyCharsets();
        return 0;
    }
    s.mode = MENU_LIST;
    FreeHelp();
    s.ready = 1;
    LoadHelp();
    return 1;
}

// Frees entries from head along next, then resets the state but keeps the colours and clears the
// repeat key.
void MenuClose(void) {
    State& s = g_state;
    FreeHelp();
    while (Entry* e = s.head) {
        s.head = e->next;
        TvFree(e->name);
        TvFree(e);
    }
    DestroyCharsets();
    const TvRGBA foreground = s.foreground, background = s.background;
    s = State{};
    s.foreground = foreground;
    s.background = background;
    s.repeatKey = -1;
}

// Range 0..1 with step 1, so Step flips the value between 0 and 1.
TvBool MenuAddToggle(const char* name, TvInt32* variable, MenuCallback callback) {
    if (!name || !variable) return 0;
    Entry* e = AddEntry(name, MENU_TOGGLE);
    if (!e) return 0;
    e->variable = variable;
    e->callback = callback;
    e->minimum = 0, e->maximum = 1, e->step = 1;
    Measure(e);
    return 1;
}

TvBool MenuAddInteger(const char* name, TvInt32* variable, MenuCallback callback, TvInt32 minimum,
                      TvInt32 maximum, TvInt32 step, const char* const* names) {
    // Every value from minimum to maximum needs a name. The 64-bit loop ends even when maximum is
    // the largest TvInt32.
    if (!name || !variable || minimum > maximum) return 0;
    if (names)
        for (TvInt64 v = minimum; v <= maximum; ++v)
            if (!names[v - minimum]) return 0;
    Entry* e = AddEntry(name, MENU_INTEGER);
    if (!e) return 0;
    e->variable = variable;
    e->callback = callback;
    e->minimum = minimum, e->maximum = maximum, e->step = step;
    e->names = names;
    Measure(e);
    return 1;
}

TvBool MenuAddTrigger(const char* name, TvInt32* variable, MenuCallback callback) {
    if (!name || !variable) return 0;
    Entry* e = AddEntry(name, MENU_TRIGGER);
    if (!e) return 0;
    e->variable = variable;
    e->callback = callback;
    e->minimum = 0, e->maximum = 1, e->step = 1;
    Measure(e);
    return 1;
}

TvBool MenuAddReal(const char* name, float* variable, MenuCallback callback, float minimum,
                   float maximum, float step) {
    // Written as a negation so that a NaN bound is refused as well.
    if (!name || !variable || !(minimum <= maximum)) return 0;
    Entry* e = AddEntry(name, MENU_REAL);
    if (!e) return 0;
    e->real = variable;
    e->callback = callback;
    e->realMinimum = minimum, e->realMaximum = maximum, e->realStep = step;
    Measure(e);
    return 1;
}

TvBool MenuAddAction(const char* name, MenuCallback callback) {
    // An action has no variable, so its callback is the only thing it does.
    if (!name || !callback) return 0;
    Entry* e = AddEntry(name, MENU_ACTION);
    if (!e) return 0;
    e->callback = callback;
    Measure(e);
    return 1;
}

// Asking for the list when there are no entries gives help mode instead. An unknown mode answers 0
// and leaves the mode unchanged.
TvBool MenuSetMode(TvInt32 mode) {
    State& s = g_state;
    if (mode == s.mode) return 1;
    switch (mode) {
    case MENU_OFF:
    case MENU_HELP:
        s.mode = mode;
        return 1;
    case MENU_LIST:
        s.mode = s.count > 0 ? MENU_LIST : MENU_HELP;
        return 1;
    default:
        return 0;
    }
}

TvInt32 MenuGetMode(void) {
    return g_state.mode;
}

ShellResult MenuKeyHandler(ShellEvent event, KeyRecord* record) {
    State& s = g_state;
    if (!record) return SHELL_PASSED;
    TvInt32 code = record->keyCode;
    // Lowercase letters are raised to capitals before matching: 'q' (113) becomes 'Q' (81).
    if (code >= 'a' && code <= 'z') code -= 32;
    // Shortcuts work in every mode, menu off included. Each acts on its entry and then restores
    // current and its index, so the cursor does not move.
    for (Entry* e = s.head; e; e = e->next) {
        if (e->shortcut != code || !Available(e)) continue;
        Entry* previous = s.current;
        const TvInt32 previousIndex = s.currentIndex;
        s.current = e;
        if (event == SHELL_KEY_PRESS)
            Step(+1);
        else if (event == SHELL_KEY_RELEASE && e->kind == MENU_TRIGGER)
            *e->variable = 0;
        s.current = previous;
        s.currentIndex = previousIndex;
        return SHELL_HANDLED;
    }
    // Cycles the modes in numeric order and wraps. Shortcuts are checked first, so an entry with
    // an F1 shortcut takes the key.
    if (event == SHELL_KEY_PRESS && code == kKeyF1) {
        MenuSetMode((s.mode + 1) % 3);
        return SHELL_HANDLED;
    }
    if (s.mode == MENU_OFF) return SHELL_PASSED;
    if (s.mode == MENU_HELP) {
        HelpKey(event, record);
        UpdateRepeat(event, record);
        return SHELL_HANDLED;
    }
    ShellResult result = SHELL_PASSED;
    if (event == SHELL_KEY_PRESS) {
        result = SHELL_HANDLED;
        switch (code) {
        case kKeyUp:
            s.anchor = s.current;
            MoveUp();
            break;
        case kKeyDown:
            s.anchor = s.current;
            MoveDown();
            break;
        case kKeyLeft:
            Step(-1);
            break;
        case kKeyRight:
            Step(+1);
            break;
        default:
            result = SHELL_PASSED;
            break;
        }
    } else if (event == SHELL_KEY_RELEASE && s.current && s.current->kind == MENU_TRIGGER &&
               (code == kKeyLeft || code == kKeyRight || code == kKeyEnter)) {
        Release(s.current);
        result = SHELL_HANDLED;
    }
    // Runs for releases too, which ends any repeat.
    UpdateRepeat(event, record);
    return result;
}

ShellResult MenuMouseHandler(ShellEvent event, void* record) {
    State& s = g_state;
    // Dragging is tracked even while the menu is off, so a press made then still counts later.
    if (event == SHELL_LEFT_PRESS) s.dragging = 1;
    if (event == SHELL_LEFT_RELEASE) s.dragging = 0;
    if (s.mode == MENU_OFF) return SHELL_PASSED;
    const bool wheel = event == SHELL_WHEEL && record;
    const bool forward = wheel && static_cast<WheelRecord*>(record)->forward;
    if (s.mode == MENU_HELP) {
        if (wheel) HelpWheel(forward);
        return SHELL_HANDLED;
    }
    // A forward wheel turn moves to the older entry above.
    if (wheel) {
        s.anchor = s.current;
        if (forward)
            MoveUp();
        else
            MoveDown();
        return SHELL_HANDLED;
    }
    if (event == SHELL_POINTER_MOVE && record && s.dragging && s.current &&
        s.current->kind == MENU_REAL) {
        const auto* mouse = static_cast<MouseRecord*>(record);
        const float dx = mouse->deltaX, dy = -mouse->deltaY;
        // Uses the larger of the two deltas; y is negated so that moving up raises the value. Each
        // unit moves 0.2% of the range, so with range 0..10, dx 5 adds 0.1.
        const float delta = (dx < 0 ? -dx : dx) >= (dy < 0 ? -dy : dy) ? dx : dy;
        Entry* e = s.current;
        float value = *e->real + delta * 0.002f * (e->realMaximum - e->realMinimum);
        *e->real = value > e->realMaximum   ? e->realMaximum
                   : value < e->realMinimum ? e->realMinimum
                                            : value;
        Changed(e);
        return SHELL_HANDLED;
    }
    return SHELL_PASSED;
}

// Turns the logo on every frame, even when the menu is off. With height 480 and 14-pixel glyphs,
// capacity is 32. A logo at y 420 removes 60 / 14 = 4 rows, and the two marker rows leave 26
// visible.
TvBool MenuRender(TvCamera* camera, TvCharset* charset) {
    State& s = g_state;
    if (!camera || !camera->frameBuffer) return 0;
    LogoEnable(camera, 1);
    if (s.mode == MENU_OFF) return 0;
    TvCharset* use = charset ? charset : s.charsets[kNormal];
    if (!use) return 0;
    TvCharsetMetrics m;
    TvCharsetDescribe(use, &m);
    const TvInt32 height = camera->frameBuffer->height;
    s.lineCapacity = height / m.height - 2;
    s.pageSize = s.lineCapacity;
    TvInt32 visible = s.lineCapacity;
    if (const TvLogoRect* logo = LogoRect()) visible -= (height - logo->y) / m.height;
    visible -= 2;
    if (visible < 1) return 0;
    Scroll(visible);
    TvCharset* normal = s.charsets[kNormal];
    // The given charset takes the normal slot only while drawing; the slot is restored afterwards.
    s.charsets[kNormal] = use;
    if (s.mode == MENU_LIST)
        DrawEntries(m, visible);
    else
        DrawHelp(camera, use);
    s.charsets[kNormal] = normal;
    // Repeats are checked once per rendered frame, so their pace depends on the frame rate.
    AutoRepeat();
    return 1;
}
