// Bitmap text: a charset is a 128 x 128 texture raster holding the 91
// glyphs (codes 32 to 122) of the built-in 8 x 14 font in two colours, and
// text is drawn from it as screen-space quads through the device's
// immediate-mode entry points, at once or collected in one shared batch.
//
// What it owns: the batch (vertex and index storage for 1024 glyph quads,
// allocated for the engine's lifetime between TvCharsetQueueOpen and
// TvCharsetQueueClose) and the skip character, one byte shared by all
// drawing: characters equal to it advance the pen without a quad. It starts
// as a space; drawing with keep-skip 0 (TvCharsetDrawText always does) sets
// it to 0 for good, so that spaces are drawn from then on. Opening the batch
// sets it back to a space.
//
// Call order: the shell opens the batch during engine bring-up and closes it
// at tear-down; the application makes its charsets after that and frees them
// before. Drawing happens between a camera's begin and end update; the text
// lands on the engine's current camera raster. Callers flush the batch
// (TvCharsetDrawQueued) before ending the camera update.
//
// Promises about bad input: null charsets, colours, texts and metrics
// records answer null or 0 and record tvERRNULLARGUMENT (module 0x180);
// allocation failures record tvERROUTOFMEMORY. Text is cut at the raster's
// edges; glyphs wholly outside make no quads. Text of any length is drawn,
// 1024 quads per draw call.
//
// Left to callers: the text should keep to printable ASCII (32 to 122);
// other bytes index cells outside the font and draw blank or stray texels.
#pragma once

#include "engine/core/engine.h"

struct TvRaster;
typedef TvRaster TvCharset;

struct TvCharsetMetrics {
    TvInt32 width;  // character width: 8 pixels
    TvInt32 height; // character height: 14 pixels
    TvInt32 cellWidth;
    TvInt32 cellHeight;
    TvInt32 count; // glyphs: 91
    TvInt32 columns;
    TvInt32 rows;
};

// Error module of bitmap text.
constexpr TvUInt32 tvID_CHARSETMODULE = 0x180;

TvCharset* TvCharsetMake(const TvRGBA* foreground, const TvRGBA* background);
TvBool TvCharsetFree(TvCharset* charset);
TvCharset* TvCharsetDescribe(TvCharset* charset, TvCharsetMetrics* metrics);
// x, y: top-left pixel of the first character on the current camera raster.
TvCharset* TvCharsetDrawText(TvCharset* charset, const char* text, TvInt32 x, TvInt32 y);
// keepSkip 0 draws spaces too (see the skip character above).
TvCharset* TvCharsetQueueText(TvCharset* charset, const char* text, TvInt32 x, TvInt32 y,
                              TvBool keepSkip);
TvBool TvCharsetDrawQueued(void);
TvBool TvCharsetQueueOpen(void);
void TvCharsetQueueClose(void);
