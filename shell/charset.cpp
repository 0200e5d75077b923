// Bitmap text: the glyph atlas, quad building with clipping, drawing at once
// and the shared batch.
//
//   TvCharsetMake       -> MakeAtlasImage -> TvRasterSetFromImage
//   TvCharsetDrawText   -> BuildQuads -> Draw (states saved, indexed list)
//   TvCharsetQueueText  -> [Draw of another charset's batch] -> BuildQuads
//                          into the batch, Draw whenever it fills
//   TvCharsetDrawQueued -> Draw
#include "shell/charset_internal.h"

#include "engine/core/camera.h"
#include "engine/core/image.h"
#include "engine/core/raster.h"

#include <cstring>

namespace tvcharset {

namespace {

// The temporary hint tags the per-call buffers of TvCharsetDrawText; the engine hint tags the
// batch storage, which is kept from TvCharsetQueueOpen until TvCharsetQueueClose.
constexpr TvUInt32 kTemporaryHint = TvHint(tvHINTTEMPORARY, tvID_CHARSETMODULE);
constexpr TvUInt32 kEngineHint = TvHint(tvHINTENGINE, tvID_CHARSETMODULE);
constexpr TvUInt8 kSpace = ' ';

// While open is set, vertices and indices have room for kBatchQuads quads. queued counts the quads
// already written from the start of both arrays. owner is the one charset whose texture all of
// them sample, and it is null when nothing is queued.
struct Batch {
    Vertex* vertices;
    TvUInt16* indices;
    TvInt32 queued;
    const TvCharset* owner;
    TvBool open;
};

// Zero-initialised, so the batch is closed and empty until TvCharsetQueueOpen runs.
Batch g_batch{};
// BuildQuads reads this for every character. BuildQuads with keepSkip 0 writes 0 here, and only
// TvCharsetQueueOpen puts the space back, so the change lasts across calls.
TvUInt8 g_skip = kSpace;

void Fail(TvUInt32 code) {
    TvErrorRaise(tvID_CHARSETMODULE, code);
}

// Answers null when there is no engine, no current camera or no frame buffer on it; BuildQuads
// then makes no quads.
TvRaster* CurrentScreen() {
    TvCamera* camera = TvEngineInstance ? TvEngineInstance->currentCamera : nullptr;
    return camera ? camera->frameBuffer : nullptr;
}

// Draws quads that are already built, four vertices and six indices per quad, with the charset
// raster bound as the texture through its pointer. The seven listed states are saved first and
// restored afterwards, so the caller's settings come back even when the device has no indexed-draw
// entry and nothing is drawn.
void Draw(const TvCharset* charset, Vertex* vertices, TvUInt16* indices, TvInt32 quads) {
    static const TvInt32 kDrawStates[] = {tvRS_DEPTH_TEST, tvRS_DEPTH_WRITE, tvRS_SRC_BLEND,
                                          tvRS_DEST_BLEND, tvRS_TEXTURE,     tvRS_FILTER,
                                          tvRS_CULL};
    SavedStates saved;
    SaveStates(&saved, kDrawStates, TvInt32(sizeof kDrawStates / sizeof kDrawStates[0]));
    SetState(tvRS_DEPTH_TEST, 0);
    SetState(tvRS_DEPTH_WRITE, 0);
    SetState(tvRS_FILTER, 1);
    SetState(tvRS_TEXTURE, reinterpret_cast<intptr_t>(charset));
    SetState(tvRS_SRC_BLEND, 5);
    SetState(tvRS_DEST_BLEND, 6);
    SetState(tvRS_CULL, 1);
    if (TvImRenderIndexedPrimitiveFn draw = TvEngineInstance->device.imRenderIndexedPrimitive)
        draw(3, vertices, quads * 4, indices, quads * 6);
    RestoreStates(&saved);
}

// Empties the batch whether or not anything was drawn, so the next queued text starts at vertex 0
// and may use another charset.
void DrawBatch() {
    if (g_batch.queued > 0 && g_batch.owner)
        Draw(g_batch.owner, g_batch.vertices, g_batch.indices, g_batch.queued);
    g_batch.queued = 0;
    g_batch.owner = nullptr;
}

} // namespace

// count must not exceed the 10 slots of SavedStates. Without a getter every value stays null, and
// RestoreStates then writes those nulls back.
void SaveStates(SavedStates* saved, const TvInt32* states, TvInt32 count) {
    saved->count = count;
    TvRenderStateGetFn get = TvEngineInstance->device.getRenderState;
    for (TvInt32 i = 0; i < count; ++i) {
        saved->states[i] = states[i];
        saved->values[i] = nullptr;
        if (get) get(states[i], &saved->values[i]);
    }
}

void RestoreStates(const SavedStates* saved) {
    TvRenderStateSetFn set = TvEngineInstance->device.setRenderState;
    if (!set) return;
    for (TvInt32 i = 0; i < saved->count; ++i)
        set(saved->states[i], saved->values[i]);
}

void SetState(TvInt32 state, intptr_t value) {
    if (TvRenderStateSetFn set = TvEngineInstance->device.setRenderState)
        set(state, reinterpret_cast<void*>(value));
}

// Doubles the side from 32 until the needed rows fit. At 32 there are 3 columns and 31 rows (465
// pixels); at 64 there are 7 columns and 13 rows (195); at 128 there are 14 columns and 7 rows
// (105 ≤ 128), so the answer is {128, 14, 7}.
AtlasLayout Layout(void) {
    AtlasLayout layout{32, 0, 0};
    for (;; layout.side *= 2) {
        layout.columns = layout.side / kCellWidth;
        layout.rows = (kGlyphCount + layout.columns - 1) / layout.columns;
        if (layout.rows * kCellHeight <= layout.side) return layout;
    }
}

TvImage* MakeAtlasImage(const TvRGBA& foreground, const TvRGBA& background) {
    const AtlasLayout layout = Layout();
    TvImage* image = TvImageCreate(layout.side, layout.side, 8);
    if (!image) return nullptr;
    if (!TvImageAllocatePixels(image)) {
        TvImageDestroy(image);
        return nullptr;
    }
    // Cells past the last glyph and the gaps between cells stay background.
    std::memset(image->pixels, 0, size_t(image->stride) * size_t(image->height));
    // Of the 256 RGBA palette entries only the first two are set; the rest stay zero.
    std::memset(image->palette, 0, 256 * 4);
    const TvRGBA entries[2] = {background, foreground};
    for (int e = 0; e < 2; ++e) {
        image->palette[e * 4 + 0] = entries[e].red;
        image->palette[e * 4 + 1] = entries[e].green;
        image->palette[e * 4 + 2] = entries[e].blue;
        image->palette[e * 4 + 3] = entries[e].alpha;
    }
    for (TvInt32 k = 0; k < kGlyphCount; ++k) {
        // For glyph 33 with 14 columns: left is 9 × 5 = 45 and top is 15 × 2 = 30.
        const TvInt32 left = kCellWidth * (k % layout.columns);
        const TvInt32 top = kCellHeight * (k / layout.columns);
        for (TvInt32 row = 0; row < kFontRows; ++row) {
            TvUInt8* line = image->pixels + size_t(top + row) * size_t(image->stride) + left;
            std::memset(line, 0, size_t(kCellWidth));
            // Shifts the bits out from bit 0, so the lowest bit lands at x 0. The loop stops after
            // the last set bit; the rest of the 9-pixel line keeps the 0 written above.
            for (TvUInt32 bits = kFont[k][row], x = 0; bits; bits >>= 1, ++x)
                line[x] = TvUInt8(bits & 1);
        }
    }
    return image;
}

TvInt32 BuildQuads(const char* text, TvInt32 length, const TvCharset* charset, TvInt32 x, TvInt32 y,
                   Vertex* vertices, TvUInt16* indices, TvInt32 firstVertex, TvBool keepSkip) {
    // The reset happens before the screen check, so the skip character becomes 0 even when no
    // quads are made.
    if (!keepSkip) g_skip = 0;
    const TvRaster* screen = CurrentScreen();
    if (!screen || !charset) return 0;
    const TvInt32 screenW = screen->width, screenH = screen->height;
    const float texW = float(charset->width), texH = float(charset->height);
    const float z = TvEngineInstance->device.depthNear;
    const float reciprocalW = 1.0f / TvEngineInstance->currentCamera->nearPlane;
    const TvUInt32 colour = 0xffffffffu;
    const AtlasLayout layout = Layout();

    TvInt32 quads = 0;
    TvInt32 pen = x;
    // The pen moves one character width for every byte, skipped and culled ones included, so later
    // characters keep their columns.
    for (TvInt32 i = 0; i < length; ++i, pen += kCharWidth) {
        const TvUInt8 c = TvUInt8(text[i]);
        if (c == g_skip) continue;
        TvInt32 x0 = pen, y0 = y, x1 = pen + kCharWidth, y1 = y + kCharHeight;
        if (!(y0 < screenH && y1 > 0 && x0 < screenW && x1 > 0)) continue;
        // 'A' (65) gives k 33: cell column 5, row 2, texels s 45 to 53 and t 30 to 44.
        const TvInt32 k = TvInt32(c) - kFirstCode;
        TvInt32 s0 = kCellWidth * (k % layout.columns), t0 = kCellHeight * (k / layout.columns);
        TvInt32 s1 = s0 + kCharWidth, t1 = t0 + kCharHeight;
        // Each cut moves the texture edge as far as the screen edge, keeping one texel per pixel.
        // For example, y −5 gives y0 0 with t0 + 5.
        if (y0 < 0) {
            t0 -= y0;
            y0 = 0;
        }
        // The right and bottom edges stop at width − 1 and height − 1. With screenW 640 and pen
        // 636, x1 becomes 639 and s1 becomes s0 + 3.
        if (y1 > screenH - 1) {
            y1 = screenH - 1;
            t1 = t0 + screenH - y0 - 1;
        }
        if (x0 < 0) {
            s0 -= x0;
            x0 = 0;
        }
        if (x1 > screenW - 1) {
            x1 = screenW - 1;
            s1 = s0 + screenW - x0 - 1;
        }
        // Half a texel is added so each coordinate points at a texel centre; for s0 45 on a
        // 128-texel atlas, u0 is 45.5 / 128.
        const float u0 = float(s0) / texW + 0.5f / texW, u1 = float(s1) / texW + 0.5f / texW;
        const float v0 = float(t0) / texH + 0.5f / texH, v1 = float(t1) / texH + 0.5f / texH;
        Vertex* v = vertices + 4 * quads;
        v[0] = Vertex{float(x0), float(y0), z, reciprocalW, colour, u0, v0};
        v[1] = Vertex{float(x0), float(y1), z, reciprocalW, colour, u0, v1};
        v[2] = Vertex{float(x1), float(y1), z, reciprocalW, colour, u1, v1};
        v[3] = Vertex{float(x1), float(y0), z, reciprocalW, colour, u1, v0};
        static const TvUInt16 kCorners[6] = {0, 1, 2, 0, 2, 3};
        // Indices count from firstVertex, so appended quads refer to their own vertices in a
        // shared array. With 1024 quads the highest vertex is 4095, which fits in 16 bits.
        const TvInt32 base = firstVertex + 4 * quads;
        for (int j = 0; j < 6; ++j)
            indices[6 * quads + j] = TvUInt16(base + kCorners[j]);
        ++quads;
    }
    return quads;
}

TvUInt8 SkipCharacter(void) {
    return g_skip;
}
TvInt32 QueuedQuads(void) {
    return g_batch.queued;
}
const TvCharset* QueuedCharset(void) {
    return g_batch.owner;
}

} // namespace tvcharset

using namespace tvcharset;

// Makes the raster, then the image, uploads the image and frees it either way. Any failure frees
// what was made and answers null; only null colours record an error.
TvCharset* TvCharsetMake(const TvRGBA* foreground, const TvRGBA* background) {
    if (!foreground || !background) {
        Fail(tvERRNULLARGUMENT);
        return nullptr;
    }
    const AtlasLayout layout = Layout();
    TvRaster* raster = TvRasterCreate(layout.side, layout.side, 0, tvRASTERTYPETEXTURE);
    if (!raster) return nullptr;
    TvImage* image = MakeAtlasImage(*foreground, *background);
    if (!image) {
        TvRasterDestroy(raster);
        return nullptr;
    }
    // A raster the device could not fill would show undefined texels.
    TvRaster* filled = TvRasterSetFromImage(raster, image);
    TvImageDestroy(image);
    if (!filled) {
        TvRasterDestroy(raster);
        return nullptr;
    }
    return raster;
}

TvBool TvCharsetFree(TvCharset* charset) {
    if (!charset) {
        Fail(tvERRNULLARGUMENT);
        return 0;
    }
    // A batch still holding this charset's quads would draw a freed texture.
    if (g_batch.owner == charset) {
        // The queued quads are dropped, not drawn; quads of other charsets would be left alone.
        g_batch.queued = 0;
        g_batch.owner = nullptr;
    }
    TvRasterDestroy(charset);
    return 1;
}

// Fills the metrics from constants and the layout: 8, 14, 9, 15, 91, 14, 7. The charset is only
// checked for null and then handed back.
TvCharset* TvCharsetDescribe(TvCharset* charset, TvCharsetMetrics* metrics) {
    if (!charset || !metrics) {
        Fail(tvERRNULLARGUMENT);
        return nullptr;
    }
    const AtlasLayout layout = Layout();
    *metrics = TvCharsetMetrics{kCharWidth,  kCharHeight,    kCellWidth, kCellHeight,
                                kGlyphCount, layout.columns, layout.rows};
    return charset;
}

TvCharset* TvCharsetDrawText(TvCharset* charset, const char* text, TvInt32 x, TvInt32 y) {
    if (!charset || !text) {
        Fail(tvERRNULLARGUMENT);
        return nullptr;
    }
    const size_t length = std::strlen(text);
    if (length == 0) return charset;
    // Buffers are sized for the shorter of the text and one batch, so "hi" takes 8 vertices and 12
    // indices.
    const size_t room = length < size_t(kBatchQuads) ? length : size_t(kBatchQuads);
    auto* vertices = static_cast<Vertex*>(TvMalloc(sizeof(Vertex) * 4 * room, kTemporaryHint));
    auto* indices = static_cast<TvUInt16*>(TvMalloc(sizeof(TvUInt16) * 6 * room, kTemporaryHint));
    if (!vertices || !indices) {
        if (vertices) TvFree(vertices);
        if (indices) TvFree(indices);
        Fail(tvERROUTOFMEMORY);
        return nullptr;
    }
    // At most one batch's worth of quads per draw call, so that 16-bit vertex
    // numbers and the device's index ring always suffice.
    TvCharset* answer = nullptr;
    constexpr TvInt32 kRun = kBatchQuads;
    TvInt32 pen = x;
    // For 2500 bytes the runs are 1024, 1024 and 452. Each run is built from vertex 0 and drawn at
    // once, and the pen moves 8192 pixels after each full run.
    for (size_t done = 0; done < length;) {
        const TvInt32 take = TvInt32(length - done < size_t(kRun) ? length - done : size_t(kRun));
        const TvInt32 quads =
            BuildQuads(text + done, take, charset, pen, y, vertices, indices, 0, 0);
        if (quads > 0) {
            Draw(charset, vertices, indices, quads);
            // When every run was skipped or clipped, the answer stays null and no error is
            // recorded.
            answer = charset;
        }
        done += size_t(take);
        pen += take * kCharWidth;
    }
    TvFree(vertices);
    TvFree(indices);
    return answer;
}

TvCharset* TvCharsetQueueText(TvCharset* charset, const char* text, TvInt32 x, TvInt32 y,
                              TvBool keepSkip) {
    if (!charset || !text) {
        Fail(tvERRNULLARGUMENT);
        return nullptr;
    }
    // A closed batch, like empty text, answers null without recording an error.
    if (!g_batch.open) return nullptr;
    size_t rest = std::strlen(text);
    if (rest == 0) return nullptr;
    // The batch samples one texture, so another charset's quads are drawn and dropped first.
    if (g_batch.owner && g_batch.owner != charset) DrawBatch();
    const char* next = text;
    // Each pass fills whatever room is left. With 1000 quads queued and 50 characters, it takes
    // 24, draws the batch, then takes 26 from vertex 0 with x moved 192 pixels. Room counts
    // characters rather than quads, so a flushed batch may hold fewer than 1024.
    for (;;) {
        g_batch.owner = charset;
        const size_t free = size_t(kBatchQuads - g_batch.queued);
        const TvInt32 take = TvInt32(rest <= free ? rest : free);
        g_batch.queued +=
            BuildQuads(next, take, charset, x, y, g_batch.vertices + 4 * g_batch.queued,
                       g_batch.indices + 6 * g_batch.queued, 4 * g_batch.queued, keepSkip);
        if (rest <= free) break;
        DrawBatch();
        next += take;
        rest -= size_t(take);
        x += take * kCharWidth;
    }
    // When every character was skipped or clipped, the owner is cleared so that a later charset
    // need not flush.
    if (g_batch.queued == 0) g_batch.owner = nullptr;
    return charset;
}

TvBool TvCharsetDrawQueued(void) {
    DrawBatch();
    return 1;
}

// A second open keeps the existing storage and the current skip character. If an allocation fails,
// the batch is zeroed and stays closed.
TvBool TvCharsetQueueOpen(void) {
    if (g_batch.open) return 1;
    g_skip = kSpace;
    g_batch.vertices =
        static_cast<Vertex*>(TvMalloc(sizeof(Vertex) * 4 * kBatchQuads, kEngineHint));
    g_batch.indices =
        static_cast<TvUInt16*>(TvMalloc(sizeof(TvUInt16) * 6 * kBatchQuads, kEngineHint));
    if (!g_batch.vertices || !g_batch.indices) {
        if (g_batch.vertices) TvFree(g_batch.vertices);
        if (g_batch.indices) TvFree(g_batch.indices);
        g_batch = Batch{};
        Fail(tvERROUTOFMEMORY);
        return 0;
    }
    g_batch.queued = 0;
    g_batch.owner = nullptr;
    g_batch.open = 1;
    return 1;
}

// Queued quads are dropped undrawn, and queue calls answer null until the batch is opened again.
void TvCharsetQueueClose(void) {
    if (!g_batch.open) return;
    TvFree(g_batch.vertices);
    TvFree(g_batch.indices);
    g_batch = Batch{};
}
