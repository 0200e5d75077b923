// Bitmap text: the atlas against the font table, the metrics, the quads of a
// text with their clipping at every edge, drawing at once and through the
// batch, and the failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "shell/charset_internal.h"
#include "tests/shell/ui_fixture.h"
#include "tests/support/data_fixture.h"

namespace {

using namespace uitest;
using tvcharset::Vertex;

// Paper and ink use eight distinct values, so the atlas palette check can tell their order: paper
// fills the first four entries and ink the next four.
constexpr TvRGBA kInk{200, 100, 50, 255}, kPaper{10, 20, 30, 40};

class CharsetTest : public UiTest {
  protected:
    // Uses a non-fatal check, so a failed make still returns its null; tests that go on to
    // dereference the charset assert on it themselves.
    TvCharset* Make() {
        TvCharset* charset = TvCharsetMake(&kInk, &kPaper);
        EXPECT_NE(charset, nullptr);
        return charset;
    }
};

// The fixture records each atlas handed to the device, keyed by charset; exactly one must exist
// for this charset.
TEST_F(CharsetTest, AtlasHoldsEveryGlyphOfTheFontInItsCell) {
    TvCharset* charset = Make();
    ASSERT_NE(charset, nullptr);
    EXPECT_EQ(charset->width, 128);
    EXPECT_EQ(charset->height, 128);
    ASSERT_EQ(seen.atlases.count(charset), 1u);
    const Atlas& atlas = seen.atlases[charset];
    ASSERT_EQ(atlas.width, 128);
    ASSERT_EQ(atlas.height, 128);
    EXPECT_EQ(std::vector<int>(atlas.palette.begin(), atlas.palette.begin() + 8),
              (std::vector<int>{10, 20, 30, 40, 200, 100, 50, 255}));
    // Every pixel: inside a glyph's 9 x 15 cell it is the font's bit (the
    // ninth column and fifteenth row blank), everywhere else background.
    std::vector<int> expected(128 * 128, 0);
    // Glyph k sits in cell column k % 14 and cell row k / 14. For example, 'A' (k 33) is in column
    // 5 and row 2, so its top-left texel is (45, 30). Bit col of a row byte is pixel column col,
    // counting from the left.
    for (int k = 0; k < 91; ++k)
        for (int row = 0; row < 15; ++row)
            for (int col = 0; col < 8; ++col)
                expected[size_t((15 * (k / 14) + row) * 128 + 9 * (k % 14) + col)] =
                    (tvcharset::kFont[k][row] >> col) & 1;
    // Counts mismatches instead of checking each pixel, so a bad atlas reports one number rather
    // than up to 16384 failures.
    int wrong = 0;
    for (size_t i = 0; i < expected.size(); ++i)
        wrong += atlas.pixels[i] != expected[i];
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(TvCharsetFree(charset));
}

// Glyph k is character 32 + k, so glyph 0 is the space and glyph 90 is 'z'.
TEST_F(CharsetTest, FontHasInkForEveryPrintableGlyphAndBlankLastRow) {
    for (int k = 0; k < 91; ++k) {
        int ink = 0;
        for (int row = 0; row < 14; ++row)
            ink += tvcharset::kFont[k][row] != 0;
        // Only the space may have no ink in rows 0 to 13; every other glyph needs at least one set
        // bit.
        EXPECT_EQ(ink > 0, k != 0) << "glyph " << char(32 + k);
        EXPECT_EQ(tvcharset::kFont[k][14], 0) << "glyph " << char(32 + k);
        // Column 8 of the cell is the gap; bit 7 keeps neighbours apart.
        for (int row = 0; row < 14; ++row)
            EXPECT_EQ(tvcharset::kFont[k][row] & 0x80, 0) << "glyph " << char(32 + k);
    }
    // Distinct shapes: no two glyphs share a bitmap.
    for (int a = 0; a < 91; ++a)
        for (int b = a + 1; b < 91; ++b)
            EXPECT_NE(std::memcmp(tvcharset::kFont[a], tvcharset::kFont[b], 15), 0)
                << char(32 + a) << " and " << char(32 + b);
}

// The metrics describe an 8 by 14 glyph inside a 9 by 15 cell, with 91 glyphs laid out 14 to a
// row. That gives 7 cell rows, because 91 / 14 rounds up to 7.
TEST_F(CharsetTest, DescribeGivesTheFixedMetrics) {
    TvCharset* charset = Make();
    TvCharsetMetrics m{};
    EXPECT_EQ(TvCharsetDescribe(charset, &m), charset);
    EXPECT_EQ((std::vector<int>{m.width, m.height, m.cellWidth, m.cellHeight, m.count, m.columns,
                                m.rows}),
              (std::vector<int>{8, 14, 9, 15, 91, 14, 7}));
    // A null charset or a null output both give null rather than a partly filled result.
    EXPECT_EQ(TvCharsetDescribe(nullptr, &m), nullptr);
    EXPECT_EQ(TvCharsetDescribe(charset, nullptr), nullptr);
    TvCharsetFree(charset);
}

TEST_F(CharsetTest, FailuresAnswerNullAndLeaveNothing) {
    EXPECT_EQ(TvCharsetMake(nullptr, &kPaper), nullptr);
    EXPECT_EQ(TvCharsetMake(&kInk, nullptr), nullptr);
    // The stored error is only checked after the second make, so it holds the code from the
    // null-paper failure.
    EXPECT_EQ(tvtest::StoredError().code, tvERRNULLARGUMENT);
    EXPECT_EQ(TvCharsetFree(nullptr), 0);
    EXPECT_EQ(TvCharsetDrawText(nullptr, "x", 0, 0), nullptr);
    EXPECT_EQ(TvCharsetQueueText(nullptr, "x", 0, 0, 1), nullptr);
    // A raster the device could not fill is not handed out.
    seen.failConversion = true;
    const int destroyedBefore = seen.rastersDestroyed;
    EXPECT_EQ(TvCharsetMake(&kInk, &kPaper), nullptr);
    EXPECT_EQ(seen.rastersDestroyed, destroyedBefore + 1);
    seen.failConversion = false;
    // Out of memory for the atlas image's pixels, then for the vertices of
    // a text drawn at once.
    const long live = tvtest::TestMemory::live;
    // FailAt(n) fails the n-th allocation. For n from 1 to 3, whether make fails or succeeds and
    // is freed, the count of live blocks must return to where it started.
    for (long n = 1; n <= 3; ++n) {
        tvtest::TestMemory::FailAt(n);
        if (TvCharset* c = TvCharsetMake(&kInk, &kPaper)) TvCharsetFree(c);
        EXPECT_EQ(tvtest::TestMemory::live, live) << "failing allocation " << n;
    }
    // FailAt(0) turns injected failures off before the charset used for drawing is made.
    tvtest::TestMemory::FailAt(0);
    TvCharset* charset = Make();
    tvtest::TestMemory::FailAt(2);
    // The failed draw returns null, and nothing reaches the device, as the empty draw list
    // confirms.
    EXPECT_EQ(TvCharsetDrawText(charset, "AB", 0, 0), nullptr);
    tvtest::TestMemory::FailAt(0);
    EXPECT_TRUE(seen.draws.empty());
    TvCharsetFree(charset);
}

// Each expected quad lists the screen corners x0, y0, x1, y1 and then the texel corners s0, t0,
// s1, t1.
struct QuadCase {
    const char* name;
    int screenW, screenH;
    const char* text;
    int x, y;
    // Expected quads: screen rectangle and texel rectangle.
    std::vector<std::array<int, 8>> quads;
};

// Texel corners of a glyph's cell.
int S(char c) {
    // 'A' gives 9 * (33 % 14) = 45, and T gives 15 * (33 / 14) = 30.
    return 9 * ((c - 32) % 14);
}
int T(char c) {
    return 15 * ((c - 32) / 14);
}

// The pen advances 8 pixels per character, the glyph width rather than the cell width. In "A z",
// 'z' starts at 16. Right and bottom cuts stop at size minus one: 'N' at 96 on a 100-wide screen
// ends at 99 with s1 = S + 3. Left and top cuts shift the texel start by the overhang: x = -5
// gives s0 = S + 5. In "partly outside", 'b' spans -8 to 0, which leaves zero width, so only 'c'
// survives.
TEST_F(CharsetTest, QuadsCoverEachGlyphAndAreCutAtTheEdges) {
    const QuadCase cases[] = {
        {"plain",
         640,
         480,
         "A",
         10,
         20,
         {{10, 20, 18, 34, S('A'), T('A'), S('A') + 8, T('A') + 14}}},
        {"space advances the pen",
         640,
         480,
         "A z",
         0,
         0,
         {{0, 0, 8, 14, S('A'), T('A'), S('A') + 8, T('A') + 14},
          {16, 0, 24, 14, S('z'), T('z'), S('z') + 8, T('z') + 14}}},
        {"cut at the right edge",
         100,
         480,
         "MN",
         88,
         0,
         {{88, 0, 96, 14, S('M'), T('M'), S('M') + 8, T('M') + 14},
          {96, 0, 99, 14, S('N'), T('N'), S('N') + 3, T('N') + 14}}},
        {"cut at the left edge",
         640,
         480,
         "MN",
         -5,
         0,
         {{0, 0, 3, 14, S('M') + 5, T('M'), S('M') + 8, T('M') + 14},
          {3, 0, 11, 14, S('N'), T('N'), S('N') + 8, T('N') + 14}}},
        {"cut at the top",
         640,
         480,
         "Q",
         0,
         -4,
         {{0, 0, 8, 10, S('Q'), T('Q') + 4, S('Q') + 8, T('Q') + 14}}},
        {"cut at the bottom",
         640,
         100,
         "Q",
         0,
         90,
         {{0, 90, 8, 99, S('Q'), T('Q'), S('Q') + 8, T('Q') + 9}}},
        {"wholly outside", 100, 100, "ab", 100, 0, {}},
        {"wholly above", 100, 100, "ab", 0, -14, {}},
        {"partly outside",
         100,
         100,
         "abc",
         -16,
         0,
         {{0, 0, 8, 14, S('c'), T('c'), S('c') + 8, T('c') + 14}}},
    };
    TvCharset* charset = Make();
    for (const QuadCase& c : cases) {
        SCOPED_TRACE(c.name);
        UseScreen(c.screenW, c.screenH);
        Vertex v[16];
        TvUInt16 idx[24];
        // The vertex array holds four quads and the index array six indices for each. Vertex
        // numbering starts at 40, and with the last argument 1 the space in "A z" makes no quad.
        const TvInt32 n = tvcharset::BuildQuads(c.text, TvInt32(std::strlen(c.text)), charset, c.x,
                                                c.y, v, idx, 40, 1);
        ASSERT_EQ(n, TvInt32(c.quads.size()));
        for (TvInt32 q = 0; q < n; ++q) {
            const auto& e = c.quads[size_t(q)];
            // Texel edges are divided by the atlas size and moved half a texel inward, so S('A') =
            // 45 becomes 45.5 / 128.
            const float u0 = e[4] / 128.0f + 0.5f / 128, v0 = e[5] / 128.0f + 0.5f / 128;
            const float u1 = e[6] / 128.0f + 0.5f / 128, v1 = e[7] / 128.0f + 0.5f / 128;
            const Vertex* p = v + 4 * q;
            // Corners run top-left, bottom-left, bottom-right, top-right.
            const float expected[4][4] = {
                {float(e[0]), float(e[1]), u0, v0},
                {float(e[0]), float(e[3]), u0, v1},
                {float(e[2]), float(e[3]), u1, v1},
                {float(e[2]), float(e[1]), u1, v0},
            };
            for (int k = 0; k < 4; ++k) {
                EXPECT_EQ(p[k].x, expected[k][0]) << "quad " << q << " corner " << k;
                EXPECT_EQ(p[k].y, expected[k][1]) << "quad " << q << " corner " << k;
                EXPECT_FLOAT_EQ(p[k].u, expected[k][2]) << "quad " << q << " corner " << k;
                EXPECT_FLOAT_EQ(p[k].v, expected[k][3]) << "quad " << q << " corner " << k;
                // Every vertex carries z 0, reciprocal w 2 and opaque white colour, whatever the
                // glyph.
                EXPECT_EQ(p[k].z, 0.0f);
                EXPECT_EQ(p[k].reciprocalW, 2.0f);
                EXPECT_EQ(p[k].colour, 0xffffffffu);
            }
            // Each quad is the two triangles (0, 1, 2) and (0, 2, 3) offset by its first vertex.
            // Quad 1 gives 44, 45, 46, 44, 46, 47.
            const TvUInt16 base = TvUInt16(40 + 4 * q);
            EXPECT_EQ(std::vector<TvUInt16>(idx + 6 * q, idx + 6 * q + 6),
                      (std::vector<TvUInt16>{base, TvUInt16(base + 1), TvUInt16(base + 2), base,
                                             TvUInt16(base + 2), TvUInt16(base + 3)}));
        }
    }
    TvCharsetFree(charset);
}

TEST_F(CharsetTest, DrawTextDrawsAtOnceWithItsStatesAndRestoresThem) {
    TvCharset* charset = Make();
    // States the caller had before the text.
    seen.states = {{1, nullptr},   {6, (void*)1},  {8, (void*)1}, {9, (void*)4},
                   {10, (void*)2}, {11, (void*)1}, {20, (void*)2}};
    const auto before = seen.states;
    EXPECT_EQ(TvCharsetDrawText(charset, "Hi there", 8, 14), charset);
    ASSERT_EQ(seen.draws.size(), 1u);
    const Draw& d = seen.draws[0];
    // One draw holds the whole text: eight characters, the space included, give 8 quads.
    EXPECT_EQ(d.type, 3);
    // Drawing at once draws spaces too.
    EXPECT_EQ(d.vertices.size(), 4u * 8);
    EXPECT_EQ(d.indices.size(), 6u * 8);
    EXPECT_EQ(CharsetOf(d), charset);
    const std::map<TvInt32, void*> during = {{1, charset},  {6, (void*)0},  {8, (void*)0},
                                             {9, (void*)1}, {10, (void*)5}, {11, (void*)6},
                                             {20, (void*)1}};
    // During the draw, state 1 holds the charset and the other states are replaced. Afterwards
    // every state, including the null in state 1, matches what the caller had.
    EXPECT_EQ(d.states, during);
    EXPECT_EQ(seen.states, before);
    ASSERT_EQ(Read(d).size(), 1u);
    EXPECT_EQ(Read(d)[0].text, "Hi there");
    EXPECT_EQ(Read(d)[0].x, 8);
    // Empty text draws nothing and still succeeds; text wholly off screen
    // fails.
    EXPECT_EQ(TvCharsetDrawText(charset, "", 0, 0), charset);
    EXPECT_EQ(TvCharsetDrawText(charset, "abc", 0, 480), nullptr);
    // Neither the empty text nor the off-screen text adds a draw.
    EXPECT_EQ(seen.draws.size(), 1u);
    TvCharsetFree(charset);
}

TEST_F(CharsetTest, SkipCharacterIsASpaceUntilTextIsDrawnWithSpaces) {
    TvCharset* charset = Make();
    // SkipCharacter starts as a space, so queued spaces make no quad.
    EXPECT_EQ(tvcharset::SkipCharacter(), ' ');
    TvCharsetQueueText(charset, "a b", 0, 0, 1);
    // With the last argument 1, the space is skipped, leaving 2 quads for "a b".
    EXPECT_EQ(tvcharset::QueuedQuads(), 2);
    TvCharsetQueueText(charset, "a b", 0, 14, 0);
    // The last argument 0 keeps the space, adding 3 quads to make 5.
    EXPECT_EQ(tvcharset::QueuedQuads(), 5);
    // From then on spaces are drawn by every call, until the batch reopens.
    TvCharsetQueueText(charset, "a b", 0, 28, 1);
    // Although the last argument is 1 again, the space is still kept: 5 + 3 = 8.
    EXPECT_EQ(tvcharset::QueuedQuads(), 8);
    TvCharsetDrawQueued();
    TvCharsetQueueClose();
    // Drawing, closing and reopening the batch restores the space as the skipped character.
    ASSERT_TRUE(TvCharsetQueueOpen());
    EXPECT_EQ(tvcharset::SkipCharacter(), ' ');
    TvCharsetFree(charset);
}

TEST_F(CharsetTest, LongTextIsDrawnInBatchesWithAContinuousPen) {
    // At 16384 pixels wide, 1500 characters of 8 pixels (12000) are never cut, so every character
    // yields a quad.
    UseScreen(16384, 64);
    TvCharset* charset = Make();
    const std::string text(1500, 'W');
    EXPECT_EQ(TvCharsetQueueText(charset, text.c_str(), 0, 0, 1), charset);
    ASSERT_EQ(seen.draws.size(), 1u);
    // A batch holds 1024 quads. Queuing draws the first full batch at once and keeps the remaining
    // 476.
    EXPECT_EQ(seen.draws[0].vertices.size(), 4u * 1024);
    EXPECT_EQ(tvcharset::QueuedQuads(), 1500 - 1024);
    EXPECT_TRUE(TvCharsetDrawQueued());
    ASSERT_EQ(seen.draws.size(), 2u);
    EXPECT_EQ(seen.draws[1].vertices.size(), 4u * (1500 - 1024));
    // The second batch starts where the pen stopped: 1024 * 8 = 8192. Its indices restart at 0.
    EXPECT_EQ(seen.draws[1].vertices[0].x, 1024.0f * 8);
    EXPECT_EQ(seen.draws[1].indices[0], 0);
    EXPECT_EQ(tvcharset::QueuedQuads(), 0);
    // Flushing leaves the batch empty and without an owning charset.
    EXPECT_EQ(tvcharset::QueuedCharset(), nullptr);
    // The same text drawn at once takes the same two calls.
    seen.draws.clear();
    EXPECT_EQ(TvCharsetDrawText(charset, text.c_str(), 0, 0), charset);
    ASSERT_EQ(seen.draws.size(), 2u);
    EXPECT_EQ(seen.draws[1].vertices[0].x, 1024.0f * 8);
    // Nothing queued: flushing draws nothing.
    seen.draws.clear();
    EXPECT_TRUE(TvCharsetDrawQueued());
    EXPECT_TRUE(seen.draws.empty());
    TvCharsetFree(charset);
}

// Texts for one charset share the batch. Queuing for a different charset first draws the pending
// batch, here one draw holding both texts, and then hands ownership to the new charset.
TEST_F(CharsetTest, QueueingForAnotherCharsetDrawsTheFirstOnesBatch) {
    TvCharset* first = Make();
    TvCharset* second = TvCharsetMake(&kPaper, &kInk);
    TvCharsetQueueText(first, "one", 0, 0, 1);
    TvCharsetQueueText(first, "two", 0, 14, 1);
    EXPECT_TRUE(seen.draws.empty());
    TvCharsetQueueText(second, "three", 0, 28, 1);
    ASSERT_EQ(seen.draws.size(), 1u);
    EXPECT_EQ(CharsetOf(seen.draws[0]), first);
    EXPECT_EQ(Read(seen.draws[0]).size(), 2u);
    EXPECT_EQ(tvcharset::QueuedCharset(), second);
    TvCharsetDrawQueued();
    ASSERT_EQ(seen.draws.size(), 2u);
    EXPECT_EQ(CharsetOf(seen.draws[1]), second);
    EXPECT_EQ(Read(seen.draws[1])[0].text, "three");
    // Empty text queues nothing; text wholly off screen leaves the batch
    // without an owner.
    EXPECT_EQ(TvCharsetQueueText(first, "", 0, 0, 1), nullptr);
    EXPECT_EQ(TvCharsetQueueText(first, "gone", 0, -20, 1), first);
    // The flush before leaves the batch empty, and off-screen text queues no quad, so the batch
    // still has no owner.
    EXPECT_EQ(tvcharset::QueuedCharset(), nullptr);
    // Freeing a charset drops its queued quads rather than drawing them
    // with a destroyed texture later.
    TvCharsetQueueText(second, "late", 0, 0, 1);
    TvCharsetFree(second);
    // Only the freed charset owned the queued quads, so freeing it empties the batch. The later
    // flush then adds no draw.
    EXPECT_EQ(tvcharset::QueuedQuads(), 0);
    TvCharsetDrawQueued();
    EXPECT_EQ(seen.draws.size(), 2u);
    TvCharsetFree(first);
}

} // namespace
