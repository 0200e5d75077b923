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

int RunViewer(const std::string& arguments) {
    const std::string command = std::string(TVVIEW_PATH) + " " + arguments + " 2>/dev/null";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TvView, ShotOfAClumpShowsIt) {
    {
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
        FILE* file = std::fopen("quad.dff", "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(written.buffer, 1, written.length, file);
        std::fclose(file);
        TvFree(written.buffer);
    }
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

} // namespace
