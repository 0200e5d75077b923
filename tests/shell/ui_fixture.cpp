/*
 * Backs UiTest with a table device whose raster, render-state and draw entries write into the
 * shared Seen record, and an engine session started on it with counted test memory. SetUp wires
 * those entries, installs the device, starts the session (calling AttachPlugins during
 * attachment), opens the charset batch and makes a 640 by 480 camera current. TearDown undoes this
 * in reverse and then checks that no engine memory is left. Tests read seen.draws, turning quads
 * back into text with Read and finding the bound charset with CharsetOf.
 */
#include "tests/shell/ui_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/core/image.h"
#include "shell/filesystem.h"

namespace uitest {

std::vector<ShellEvent> appEvents;
Seen seen;

namespace {

TvBool CreateRaster(void*, void*, TvInt32) {
    return 1;
}

// Forgets the raster's atlas, so seen.atlases holds only rasters not yet destroyed.
TvBool DestroyRaster(void*, void* in, TvInt32) {
    ++seen.rastersDestroyed;
    seen.atlases.erase(static_cast<const TvRaster*>(in));
    return 1;
}

// Setting failConversion makes every conversion fail.
TvBool RasterFromImage(void* out, void* in, TvInt32) {
    if (seen.failConversion) return 0;
    const auto* image = static_cast<const TvImage*>(in);
    Atlas atlas;
    atlas.width = image->width;
    atlas.height = image->height;
    // Copies width bytes from each row and drops the stride padding, so a 3-wide image with stride
    // 4 gives 3 bytes per row. A palette, when present, is taken as 256 entries of 4 bytes.
    for (int y = 0; y < image->height; ++y)
        atlas.pixels.insert(atlas.pixels.end(), image->pixels + y * image->stride,
                            image->pixels + y * image->stride + image->width);
    if (image->palette) atlas.palette.assign(image->palette, image->palette + 4 * 256);
    seen.atlases[static_cast<const TvRaster*>(out)] = atlas;
    return 1;
}

// The raster a texture image would get: its own size, 32 bits.
TvBool FormatForImage(void* out, void* in, TvInt32 flags) {
    auto* raster = static_cast<TvRaster*>(out);
    const auto* image = static_cast<const TvImage*>(in);
    raster->width = image->width;
    raster->height = image->height;
    raster->depth = 32;
    raster->type = TvUInt8(flags & tvRASTERTYPEMASK);
    raster->format = TvUInt8(tvRASTERFORMAT8888 >> 8);
    return 1;
}

TvBool SetState(TvInt32 state, void* value) {
    seen.states[state] = value;
    return 1;
}

TvBool GetState(TvInt32 state, void* out) {
    *static_cast<void**>(out) = seen.states[state];
    return 1;
}

TvBool DrawIndexed(TvInt32 type, void* vertices, TvInt32 count, TvUInt16* indices,
                   TvInt32 indexCount) {
    const auto* v = static_cast<const tvcharset::Vertex*>(vertices);
    // The states map is copied, so each draw keeps the states as they were when it was made.
    seen.draws.push_back(Draw{type, std::vector<tvcharset::Vertex>(v, v + count),
                              std::vector<TvUInt16>(indices, indices + indexCount), seen.states});
    return 1;
}

TvBool DrawPrimitive(TvInt32 type, void* vertices, TvInt32 count) {
    const auto* v = static_cast<const tvcharset::Vertex*>(vertices);
    seen.draws.push_back(Draw{type, std::vector<tvcharset::Vertex>(v, v + count), {}, seen.states});
    return 1;
}

} // namespace

void UiTest::SetUp() {
    // Reset first so nothing recorded by an earlier test shows up.
    seen = Seen{};
    appEvents.clear();
    device.record.setRenderState = SetState;
    device.record.getRenderState = GetState;
    device.record.imRenderIndexedPrimitive = DrawIndexed;
    device.record.imRenderPrimitive = DrawPrimitive;
    device.Set(tvDEVREQ_STANDARDS, [](void* out, void*, TvInt32) -> TvBool {
        auto* table = static_cast<TvStandardFn*>(out);
        table[tvDEV_RASTER_CREATE] = CreateRaster;
        table[tvDEV_RASTER_DESTROY] = DestroyRaster;
        table[tvDEV_RASTER_FROM_IMAGE] = RasterFromImage;
        table[tvDEV_RASTER_FORMAT_FOR_IMAGE] = FormatForImage;
        return 1;
    });
    device.Install();
    // Reset before the session starts, so the live count checked in TearDown covers only this
    // test's allocations.
    tvtest::TestMemory::Reset();
    // The attach callback calls the virtual AttachPlugins, so subclasses can register during
    // session start-up.
    session.emplace(std::initializer_list<tvtest::EngineSession::Attach>{[this] {
                        AttachPlugins();
                        return TvBool(1);
                    }},
                    tvtest::SessionOptions{
                        .memory = &tvtest::TestMemory::funcs, .files = true, .device = &device});
    ASSERT_TRUE(session->ok());
    ASSERT_TRUE(TvCharsetQueueOpen());
    camera = TvCameraCreate();
    ASSERT_NE(camera, nullptr);
    TvCameraSetNearClipPlane(camera, 0.5f);
    UseScreen(640, 480);
    TvEngineInstance->currentCamera = camera;
}

void UiTest::UseScreen(int width, int height) {
    // Replaces any earlier frame buffer, so a test may call this again to change size.
    if (screen) TvRasterDestroy(screen);
    screen = TvRasterCreate(width, height, 0, tvRASTERTYPECAMERA);
    ASSERT_NE(screen, nullptr);
    camera->frameBuffer = screen;
}

void UiTest::TearDown() {
    MenuClose();
    TvCharsetQueueClose();
    // Detaches the camera from the engine and clears its frame buffer before destroying it.
    // Everything is released before session.reset, so the leak check that follows sees the
    // engine's final count.
    if (camera) {
        TvEngineInstance->currentCamera = nullptr;
        camera->frameBuffer = nullptr;
        TvCameraDestroy(camera);
    }
    if (screen) TvRasterDestroy(screen);
    session.reset();
    EXPECT_EQ(tvtest::TestMemory::live, 0) << "engine blocks left allocated";
}

const TvRaster* UiTest::CharsetOf(const Draw& draw) const {
    auto it = draw.states.find(tvRS_TEXTURE);
    return it == draw.states.end() ? nullptr : static_cast<const TvRaster*>(it->second);
}

std::vector<Line> UiTest::Read(const Draw& draw) {
    struct Glyph {
        int x, y;
        char c;
    };
    std::vector<Glyph> glyphs;
    // Only the first vertex of each group of four is read; a trailing group with fewer than four
    // vertices is ignored.
    for (size_t q = 0; q + 3 < draw.vertices.size(); q += 4) {
        const tvcharset::Vertex& v = draw.vertices[q];
        // Texel coordinates are scaled by 128 and mapped onto cells 9 wide and 15 tall, 14 cells
        // per row, numbered from character 32. For example, s = 18 and t = 15 give k = 2 + 14 =
        // 16, which is character '0'.
        const int s = int(std::lround(v.u * 128.0f - 0.5f));
        const int t = int(std::lround(v.v * 128.0f - 0.5f));
        const int k = (s / 9) + 14 * (t / 15);
        glyphs.push_back(Glyph{int(v.x), int(v.y), char(32 + k)});
    }
    // A stable sort, so glyphs at the same spot keep their draw order.
    std::stable_sort(glyphs.begin(), glyphs.end(), [](const Glyph& a, const Glyph& b) {
        return a.y != b.y ? a.y < b.y : a.x < b.x;
    });
    std::vector<Line> lines;
    for (const Glyph& g : glyphs) {
        if (lines.empty() || lines.back().y != g.y) {
            lines.push_back(Line{g.x, g.y, std::string(1, g.c)});
            continue;
        }
        Line& line = lines.back();
        // Columns are 8 pixels apart. A glyph 24 pixels right of the line start goes to column 3,
        // so after a one-character line two spaces are added first.
        const int column = (g.x - line.x) / 8;
        if (int(line.text.size()) < column)
            line.text.append(size_t(column) - line.text.size(), ' ');
        line.text += g.c;
    }
    return lines;
}

} // namespace uitest

// The application of these tests: it only notes the events it receives.
ShellResult AppEventHandler(ShellEvent event, void*) {
    // Passing every event on lets the shell's own handling run.
    uitest::appEvents.push_back(event);
    return SHELL_PASSED;
}
