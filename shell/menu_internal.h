// Menu and help internals shared by menu.cpp, help.cpp and the tests.
#pragma once

#include "engine/core/texture.h"
#include "shell/menu.h"

namespace tvmenu {

struct Entry {
    TvInt32 kind;
    char* name; // shortcut suffix cut off
    TvInt32* variable;
    TvInt32 minimum;
    TvInt32 maximum;
    TvInt32 step;
    const char* const* names;
    TvInt32 shortcut;
    MenuCallback callback;
    Entry* next;     // older
    Entry* previous; // newer
    TvInt32 valueWidth;
    float* real;
    float realMinimum, realMaximum, realStep;
};

enum : TvInt32 { kNormal = 0, kUnavailable = 1, kHighlighted = 2, kSeparator = 3 };
constexpr TvInt32 kMaxDashes = 256;
constexpr TvInt32 kHelpLines = 1504;
constexpr TvInt32 kHelpLineBytes = 78; // 77 and the terminator

struct State {
    TvInt32 mode;
    TvInt32 count;
    Entry* head;   // newest; index count - 1
    Entry* oldest; // index 0
    Entry* current;
    TvInt32 currentIndex;
    Entry* anchor;
    TvInt32 first, last;
    TvInt32 longestName;
    TvInt32 widestLine;
    TvInt32 lineCapacity;
    TvInt32 longestDrawn;
    TvCharset* charsets[4];
    TvRGBA foreground, background;
    char dashes[kMaxDashes + 1];
    TvInt32 repeatKey; // -1: none
    TvUInt32 firstPress, lastPress;
    TvBool ready;
    TvBool dragging; // left button held (real entries)

    char* helpLines[kHelpLines];
    TvInt32 helpCount;
    TvInt32 helpTop;
    TvInt32 pageSize;
};
State& Menu(void);

// The logo overlay on the menu's camera: the menu list keeps clear of the
// logo's rectangle (null without the logo plugin) and the help page
// switches the logo off.
void LogoEnable(TvCamera* camera, TvInt32 enabled);
const TvLogoRect* LogoRect(void);

// Colour conversions of the derived charset colours.
struct Hsv {
    float hue, saturation, value;
};
Hsv ToHsv(const TvRGBA& colour);
TvRGBA FromHsv(const Hsv& hsv);
TvRGBA Derived(const TvRGBA& foreground, const TvRGBA& background, float weight);

// The text shown for an entry's value ("" for none).
void ValueText(const Entry* entry, char* out, size_t size);

TvBool LoadHelp(void);
void FreeHelp(void);
void HelpKey(ShellEvent event, const KeyRecord* record);
void HelpWheel(TvBool forward);
void DrawHelp(TvCamera* camera, TvCharset* charset);

} // namespace tvmenu
