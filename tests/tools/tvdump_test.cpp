// tvdump reads what the engine's writers write, and reports malformed files
// with the offset and a non-zero exit.
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/wait.h>

#include "engine/core/camera.h"
#include "engine/core/frame.h"
#include "engine/core/stream.h"
#include "tests/support/data_fixture.h"

namespace {

struct DumpResult {
    int status;
    std::string output;
};

DumpResult Dump(const std::string& arguments) {
    std::string command = std::string(TVDUMP_PATH) + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    DumpResult run{-1, {}};
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.output.append(buffer, n);
    int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string WriteSample() {
    tvtest::EngineSession engine;
    TvFrame* root = TvFrameCreate();
    TvFrame* child = TvFrameCreate();
    const TvVec3 t{1.5f, 0, -2};
    TvFrameTranslate(child, &t, tvMATRIXOP_REPLACE);
    TvFrameAddChild(root, child);
    TvFrameList list{};
    TvFrameListMake(&list, root);
    TvCamera* camera = TvCameraCreate();
    TvCameraSetFarClipPlane(camera, 250.0f);
    TvStream* out = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSWRITE, nullptr);
    TvFrameListStreamWrite(&list, out);
    TvCameraStreamWrite(camera, out);
    TvStreamWriteString(out, "level \"one\"");
    TvMemoryStream result{};
    TvStreamClose(out, &result);
    std::string bytes(static_cast<char*>(result.buffer), result.length);
    TvFree(result.buffer);
    TvFrameListRelease(&list);
    TvFrameDestroyHierarchy(root);
    TvCameraDestroy(camera);
    return bytes;
}

TEST(TvdumpTest, PrintsAndDecodesWhatTheWritersWrite) {
    std::string bytes = WriteSample();
    std::ofstream("sample.tvs", std::ios::binary) << bytes;
    DumpResult text = Dump("sample.tvs");
    EXPECT_EQ(text.status, 0) << text.output;
    for (const char* expected :
         {"frame list (type 0xe) @0x0", "  plain data (type 0x1)", "frames: 2", "\"parent\": 0",
          "[1.5, 0, -2]", "camera (type 0x5)", "farClip: 250", "version 0x37002 build 0x2d",
          "text: \"level \\\"one\\\"\""})
        EXPECT_NE(text.output.find(expected), std::string::npos) << expected << "\n" << text.output;

    DumpResult json = Dump("--json sample.tvs");
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.output.rfind(
                  "{\"file\": \"sample.tvs\", \"size\": " + std::to_string(bytes.size()), 0),
              0u)
        << json.output;
    EXPECT_NE(json.output.find("\"name\": \"frame list\""), std::string::npos);
    EXPECT_EQ(json.output.find("\"error\""), std::string::npos);
}

TEST(TvdumpTest, ReportsWhereAFileGoesWrong) {
    std::string bytes = WriteSample();
    struct Case {
        std::string data;
        std::string expected;
    } cases[] = {
        {bytes.substr(0, bytes.size() - 5), "error at offset"},
        {bytes.substr(0, 20), "error at offset 0x0: body length"},
        {std::string("\x0e\0\0\0\x0c\0\0\0\x10\x03\0\0", 12) + std::string(12, '\0'),
         "outside 0x35000..0x37002"},
    };
    for (const Case& c : cases) {
        std::ofstream("bad.tvs", std::ios::binary | std::ios::trunc) << c.data;
        DumpResult run = Dump("bad.tvs");
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find(c.expected), std::string::npos) << run.output;
        DumpResult json = Dump("--json bad.tvs");
        EXPECT_EQ(json.status, 1);
        EXPECT_NE(json.output.find("\"error\": {\"offset\": "), std::string::npos);
    }
    EXPECT_EQ(Dump("no-such-file.tvs").status, 2);
}

} // namespace
