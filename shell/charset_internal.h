// Bitmap text internals shared with the menu and the tests: the font table,
// the glyph atlas image, quad building and the batch's state.
#pragma once

#include "engine/d3d9/d3d9device.h"
#include "shell/charset.h"

struct TvImage;

namespace tvcharset {

constexpr TvInt32 kCharWidth = 8;
constexpr TvInt32 kCharHeight = 14;
constexpr TvInt32 kCellWidth = 9;
constexpr TvInt32 kCellHeight = 15;
constexpr TvInt32 kGlyphCount = 91;
constexpr TvInt32 kFirstCode = 32;
constexpr TvInt32 kFontRows = 15; // 14 visible rows and a blank one
constexpr TvInt32 kBatchQuads = 1024;

// Generated at build time from shell/font.txt: one byte per pixel row, top
// row first, bit 0 the leftmost pixel.
extern const TvUInt8 kFont[kGlyphCount][kFontRows];

// Side of the square atlas: the smallest power of two from 32 up whose rows
// of cells fit, with as many columns as fit across.
struct AtlasLayout {
    TvInt32 side, columns, rows;
};
AtlasLayout Layout(void);

// One screen-space vertex as the immediate-mode entry points take it.
struct Vertex {
    float x, y, z, reciprocalW;
    TvUInt32 colour; // Direct3D order: alpha in the top byte
    float u, v;
};
static_assert(sizeof(Vertex) == 28, "immediate-mode vertex layout");

// The 8-bit atlas image: palette entry 0 = background, 1 = foreground.
// Null (error recorded) when it cannot be made.
TvImage* MakeAtlasImage(const TvRGBA& foreground, const TvRGBA& background);

// Writes quads for the first `length` characters of `text` at pen (x, y)
// into `vertices` (4 per quad) and `indices` (6 per quad, numbered from
// `firstVertex`); answers the number of quads. The screen is the current
// camera's raster (no quads without one); the texture size is the charset's.
TvInt32 BuildQuads(const char* text, TvInt32 length, const TvCharset* charset, TvInt32 x, TvInt32 y,
                   Vertex* vertices, TvUInt16* indices, TvInt32 firstVertex, TvBool keepSkip);

TvUInt8 SkipCharacter(void);
TvInt32 QueuedQuads(void);
const TvCharset* QueuedCharset(void);

} // namespace tvcharset

namespace tvcharset {

// Render states are set and read through the device record; values travel
// as pointer-sized words (a raster pointer for the texture). Saving reads
// each state into a zeroed word, which holds an integer state's value or
// the raster.
struct SavedStates {
    TvInt32 count;
    TvInt32 states[10];
    void* values[10];
};
void SaveStates(SavedStates* saved, const TvInt32* states, TvInt32 count);
void RestoreStates(const SavedStates* saved);
void SetState(TvInt32 state, intptr_t value);

} // namespace tvcharset
