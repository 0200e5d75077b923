// tvdump decodes texture chunks: the generic form's sampling word and names,
// and the device-native body as the device writes it.
#include "tests/engine/d3d9/raster_engine_fixture.h"

#include "engine/core/stream.h"
#include "engine/core/texture.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/wait.h>

namespace {

std::string Dump(const std::string& arguments, int* status) {
    std::string command = std::string(TVDUMP_PATH) + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    const int result = pclose(pipe);
    *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    return output;
}

using TvdumpTextureTest = D3D9EngineTest;

TEST_F(TvdumpTextureTest, DecodesGenericAndNativeTextures) {
    // An 8 by 4 mipmapped raster halves to 4x2, 2x1 and 1x1, which gives the four levels and the
    // 16-bit depth the dump is expected to show.
    TvRaster* r =
        TvRasterCreate(8, 4, 0, tvRASTERTYPETEXTURE | tvRASTERFORMAT565 | tvRASTERFORMATMIPMAP);
    ASSERT_NE(r, nullptr);
    TvTexture* t = TvTextureCreate(r);
    TvTextureSetName(t, "rock");
    TvTextureSetMaskName(t, "rockmask");
    // The test expects this word to show as filter 4, addressU 1 and addressV 2.
    t->sampling = 0x2104;
    // A generic texture chunk, then one whose body is the native form.
    TvStream* out = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSWRITE, nullptr);
    ASSERT_TRUE(TvTextureStreamWrite(t, out));
    // The native size is taken before writing, so the chunk header's length matches the body
    // written after it.
    const TvUInt32 native = TvD3D9NativeTextureSize(t);
    // Keeps the body longer than the 12 + 88 bytes the spoiled case steps into.
    ASSERT_GT(native, 100u);
    ASSERT_TRUE(
        TvStreamWriteChunkHeader(out, tvCHUNKTEXTURE, native, tvLIBRARYVERSION, tvLIBRARYBUILD));
    ASSERT_TRUE(TvD3D9NativeTextureWrite(t, out));
    TvMemoryStream result{};
    TvStreamClose(out, &result);
    std::string bytes(static_cast<char*>(result.buffer), result.length);
    TvFree(result.buffer);
    TvTextureDestroy(t);
    std::ofstream("textures.tvs", std::ios::binary | std::ios::trunc) << bytes;

    int status = -1;
    const std::string text = Dump("textures.tvs", &status);
    EXPECT_EQ(status, 0) << text;
    for (const char* expected :
         {"filter: 4", "addressU: 1", "addressV: 2", "fileMipLevels: true", "native: true",
          "name: \"rock\"", "mask: \"rockmask\"", "rasterFormat: \"0x8200\"", "d3dFormat: \"23\"",
          "size: [8, 4]", "depth: 16", "levels: 4", "rasterType: 4"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    EXPECT_NE(text.find("levelBytes: ["), std::string::npos) << text;
    EXPECT_EQ(text.find("problem"), std::string::npos) << text;

    // A level size past the body is reported as a problem of the texture.
    std::string spoiled = bytes;
    // Since the native body ends the stream, its header starts native + 12 bytes from the end; 12
    // more reach its body, and 12 + 88 beyond that is the level size changed below.
    const size_t level = bytes.size() - native - 12 + 12 + 12 + 88;
    // Writing 0x7f into the third byte makes that level size far larger than the chunk holds.
    spoiled[level + 2] = '\x7f';
    std::ofstream("spoiled.tvs", std::ios::binary | std::ios::trunc) << spoiled;
    const std::string spoiledText = Dump("spoiled.tvs", &status);
    // A bad level size is reported as a problem of the texture in the output, while the run itself
    // still exits 0.
    EXPECT_EQ(status, 0) << spoiledText;
    EXPECT_NE(spoiledText.find("problem: \"levels run past the chunk\""), std::string::npos)
        << spoiledText;
}

} // namespace
