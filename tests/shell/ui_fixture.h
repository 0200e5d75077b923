// An engine on the table device for bitmap-text, menu and help tests. The
// device keeps what the text code hands it: each charset's atlas image (as
// converted into its raster), the render states, and every immediate-mode
// draw with its vertices, indices and the texture bound at the time. A
// camera with a frame buffer of the chosen size is the engine's current
// camera, and the charset batch is open.
//
// Read() turns the quads of a draw back into text: each quad's texel
// corner names its glyph, its screen corner its place.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/camera.h"
#include "engine/core/raster.h"
#include "shell/charset_internal.h"
#include "shell/menu.h"
#include "tests/support/engine_session.h"
#include "tests/support/image_fixture.h"
#include "tests/support/table_device.h"
#include "tests/support/test_memory.h"

namespace uitest {

struct Atlas {
    int width = 0, height = 0;
    std::vector<TvUInt8> pixels; // one index per pixel, rows packed
    std::vector<TvUInt8> palette;
};

struct Draw {
    TvInt32 type;
    std::vector<tvcharset::Vertex> vertices;
    std::vector<TvUInt16> indices;   // empty for non-indexed draws
    std::map<TvInt32, void*> states; // render states at the time of the draw
};

// One line of text as a draw shows it: the glyphs with the same top, in pen
// order, gaps of whole characters filled with spaces.
struct Line {
    int x, y;
    std::string text;
};

class UiTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Registrations between the engine's Init and Open.
    virtual void AttachPlugins() {}
    // Gives the current camera a frame buffer of this size.
    void UseScreen(int width, int height);
    const TvRaster* CharsetOf(const Draw& draw) const;
    static std::vector<Line> Read(const Draw& draw);

    // Engine memory through tvtest::TestMemory, so tests can fail an
    // allocation.
    tvtest::ScratchDir dir;
    tvtest::TableDevice device;
    TvCamera* camera = nullptr;
    TvRaster* screen = nullptr;
    std::optional<tvtest::EngineSession> session;
};

// What the device saw.
struct Seen {
    std::vector<Draw> draws;
    std::map<const TvRaster*, Atlas> atlases;
    std::map<TvInt32, void*> states;
    int rastersDestroyed = 0;
    bool failConversion = false;
};
extern Seen seen;

// What the application saw of the shell's events (the help page's Escape).
extern std::vector<ShellEvent> appEvents;

} // namespace uitest
