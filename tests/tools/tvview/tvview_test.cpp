// tvview run as a program: a clump file written by the engine, opened by an
// absolute path, framed and drawn into a --shot picture; bad input fails
// with its exit codes.
#include "engine/core/frame.h"
#include "engine/world/world.h"
#include "tests/support/scene_fixture.h"
#include "tools/pngout/png_out.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string Here(const char* name) {
    char cwd[4096];
    return std::string(getcwd(cwd, sizeof cwd) ? cwd : ".") + "/" + name;
}

int RunViewer(const std::string& arguments, const std::string& environment = "") {
    const std::string command =
        environment + " " + std::string(TVVIEW_PATH) + " " + arguments + " 2>/dev/null";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A two-sided red quad written as a clump file through the engine.
void WriteQuadClump(const char* path) {
    tvtest::SceneEngine engine; // writes the file through the engine
    ASSERT_TRUE(engine.ok());
    // Both windings, so one side faces the viewer whatever culls.
    TvGeometry* g = TvGeometryCreate(4, 4, tvFORMATPOSITIONS | tvFORMATPRELIT);
    const TvVec3 p[4] = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
    for (int i = 0; i < 4; ++i) {
        g->morphTargets[0].verts[i] = p[i];
        g->preLitLum[i] = {230, 30, 30, 255};
    }
    g->morphTargets[0].boundingSphere = {{0, 0, 0}, 1.5f};
    g->triangles[0] = {{0, 1, 2}, 0};
    g->triangles[1] = {{0, 2, 3}, 0};
    g->triangles[2] = {{0, 2, 1}, 0};
    g->triangles[3] = {{0, 3, 2}, 0};
    TvMaterial* m = TvMaterialCreate();
    for (int t = 0; t < 4; ++t)
        TvGeometrySetTriangleMaterial(g, t, m);
    TvMaterialDestroy(m);
    TvGeometryUnlock(g);
    TvClump* clump = TvClumpCreate();
    TvFrame* frame = TvFrameCreate();
    TvClumpSetFrame(clump, frame);
    TvAtomic* atomic = TvAtomicCreate();
    TvAtomicSetFrame(atomic, frame);
    TvAtomicSetGeometry(atomic, g, 0);
    TvClumpAddAtomic(clump, atomic);
    TvGeometryDestroy(g);
    TvStream* out = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSWRITE, nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_NE(TvClumpStreamWrite(clump, out), nullptr);
    TvMemoryStream written{};
    TvStreamClose(out, &written);
    TvClumpDestroy(clump);
    FILE* file = std::fopen(path, "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(written.buffer, 1, written.length, file);
    std::fclose(file);
    TvFree(written.buffer);
}

TEST(TvView, ShotOfAClumpShowsIt) {
    WriteQuadClump("quad.dff");
    if (HasFatalFailure()) return;
    ASSERT_EQ(RunViewer("--size 160x120 --shot shot.png " + Here("quad.dff")), 0);
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
    ASSERT_TRUE(tvtools::ReadRgbaPng("shot.png", &width, &height, &rgba));
    ASSERT_EQ(width, 160);
    ASSERT_EQ(height, 120);
    // The quad fills the middle in its colour (the view orbits it at an angle).
    const size_t middle = (size_t(60) * 160 + 80) * 4;
    EXPECT_NEAR(rgba[middle], 230, 3);
    EXPECT_NEAR(rgba[middle + 1], 30, 3);
    EXPECT_NEAR(rgba[middle + 2], 30, 3);
    EXPECT_EQ(rgba[0], 40); // the background in the corner
    std::remove("shot.png");
    std::remove("quad.dff");

    // Usage, a missing file and a file that is not a world or clump.
    EXPECT_EQ(RunViewer("--shot"), 2);
    EXPECT_EQ(RunViewer("--shot shot.png " + Here("missing.dff")), 1);
    FILE* junk = std::fopen("junk.dff", "wb");
    ASSERT_NE(junk, nullptr);
    std::fputs("not a stream file", junk);
    std::fclose(junk);
    EXPECT_EQ(RunViewer("--shot shot.png junk.dff"), 1);
    std::remove("junk.dff");
}

// The viewer's mouse and keys, driven by an input script with the window
// hidden: each moves the view, so the shot differs from the still one.
TEST(TvView, ScriptedOrbitZoomAndFlyMoveTheView) {
    WriteQuadClump("quad.dff");
    if (HasFatalFailure()) return;
    auto shot = [](const std::vector<std::string>& script, std::vector<std::uint8_t>* rgba) {
        std::string environment = "TV_TEST_CLOCK=10";
        if (!script.empty()) {
            FILE* f = std::fopen("input.txt", "w");
            if (!f) return false;
            for (const std::string& line : script)
                std::fprintf(f, "%s\n", line.c_str());
            std::fclose(f);
            environment += " TV_INPUT_SCRIPT=" + Here("input.txt");
        }
        int width = 0, height = 0;
        const bool ok =
            RunViewer("--size 160x120 --shot shot.png " + Here("quad.dff"), environment) == 0 &&
            tvtools::ReadRgbaPng("shot.png", &width, &height, rgba) && width == 160 &&
            height == 120;
        std::remove("shot.png");
        std::remove("input.txt");
        return ok;
    };
    std::vector<std::uint8_t> still;
    ASSERT_TRUE(shot({}, &still));
    struct Case {
        const char* what;
        std::vector<std::string> script;
    };
    const Case cases[] = {
        {"orbit", {"0 button down left 80 60", "0 move 140 70", "0 button up left 140 70"}},
        {"zoom", {"0 wheel -1", "0 wheel -1", "0 wheel -1", "0 wheel -1"}},
        {"fly", {"0 key down D", "0 key up D", "0 key down D", "0 key up D"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> moved;
        ASSERT_TRUE(shot(c.script, &moved));
        ASSERT_EQ(moved.size(), still.size());
        int changed = 0;
        for (size_t i = 0; i < still.size(); i += 4)
            changed += std::abs(int(moved[i]) - int(still[i])) > 16 ? 1 : 0;
        EXPECT_GT(changed, 160 * 120 / 50) << "pixels that changed";
    }
    std::remove("quad.dff");
}

} // namespace
