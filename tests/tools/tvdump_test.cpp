// tvdump reads what the engine's writers write, and reports malformed files
// with the offset and a non-zero exit.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/wait.h>

#include "engine/anim/anim.h"
#include "engine/core/camera.h"
#include "engine/core/frame.h"
#include "engine/core/stream.h"
#include "engine/world/world.h"
#include "tests/support/data_fixture.h"
#include "tests/support/world_fixture.h"

namespace {

struct DumpResult {
    int status;
    std::string output;
};

// Runs the tool through the shell with stderr merged into stdout, so messages from either stream
// land in one string the tests can search.
DumpResult Dump(const std::string& arguments) {
    std::string command = std::string(TVDUMP_PATH) + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    DumpResult run{-1, {}};
    char buffer[4096];
    size_t n;
    // Reads until fread returns 0, so output of any length is gathered in 4096-byte pieces.
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.output.append(buffer, n);
    int status = pclose(pipe);
    // A run that did not exit normally, such as one killed by a signal, is reported as status -1,
    // which no test expects.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Builds a root frame with one translated child, then a camera with far clip 250 and a string, all
// written in turn into one memory stream by the engine's own writers; the text test looks for each
// of these values in the dump.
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
    // Copies the stream's bytes out before freeing its buffer, so the returned string outlives the
    // engine session.
    std::string bytes(static_cast<char*>(result.buffer), result.length);
    TvFree(result.buffer);
    TvFrameListRelease(&list);
    TvFrameDestroyHierarchy(root);
    TvCameraDestroy(camera);
    return bytes;
}

TEST(TvdumpTest, PrintsAndDecodesWhatTheWritersWrite) {
    std::string bytes = WriteSample();
    // The temporary ofstream is destroyed at the end of this statement, which flushes and closes
    // the file before the tool reads it.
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
    // rfind with position 0 only matches at the start, so this checks that the JSON output begins
    // with the file name and its exact byte size.
    EXPECT_EQ(json.output.rfind(
                  "{\"file\": \"sample.tvs\", \"size\": " + std::to_string(bytes.size()), 0),
              0u)
        << json.output;
    EXPECT_NE(json.output.find("\"name\": \"frame list\""), std::string::npos);
    // A clean run must carry no "error" key; the failure tests look for it.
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
        // trunc matters because the cases differ in length; a shorter case must not keep the tail
        // of a longer one.
        std::ofstream("bad.tvs", std::ios::binary | std::ios::trunc) << c.data;
        DumpResult run = Dump("bad.tvs");
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find(c.expected), std::string::npos) << run.output;
        DumpResult json = Dump("--json bad.tvs");
        EXPECT_EQ(json.status, 1);
        EXPECT_NE(json.output.find("\"error\": {\"offset\": "), std::string::npos);
    }
    // A missing file exits 2, kept apart from the 1 used for malformed files.
    EXPECT_EQ(Dump("no-such-file.tvs").status, 2);
}

// ---- Files with every plugin's data --------------------------------------------------

using tvtest::Bytes;

// memcpy reads four bytes at any offset without an alignment requirement, in host byte order; Put
// below writes the same way.
TvUInt32 U32(const std::string& bytes, size_t at) {
    TvUInt32 v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}
void Put(std::string& bytes, size_t at, TvUInt32 v) {
    std::memcpy(bytes.data() + at, &v, 4);
}

// Offset of the first plugin sub-chunk of type `id` whose body fits the file.
size_t FindPlugin(const std::string& bytes, TvUInt32 id) {
    // Steps in 4-byte strides and also requires the declared body to fit, so a stray word equal to
    // the id with a nonsense length is skipped; on no match it records a failure and returns 0.
    for (size_t at = 0; at + 12 <= bytes.size(); at += 4)
        if (U32(bytes, at) == id && at + 12 + U32(bytes, at + 4) <= bytes.size()) return at;
    ADD_FAILURE() << "no plugin chunk " << id;
    return 0;
}

std::string ToString(const std::vector<TvUInt8>& v) {
    return std::string(v.begin(), v.end());
}

struct PluginFiles {
    std::string clump, animation, world;
};

// A skinned clump (hierarchy on the frame list, skin on the geometry, the
// atomic tied to the hierarchy), a two-node animation and a world whose
// sectors carry collision trees, all from the engine's writers.
PluginFiles WritePluginFiles() {
    // Attaches the world, collision, animation, hierarchy and skin plugins, which the three files
    // below need.
    tvtest::EngineSession engine{{TvWorldPluginAttach, TvCollisionPluginAttach, TvAnimPluginAttach,
                                  TvHierarchyPluginAttach, TvSkinPluginAttach},
                                 {.cameraStandards = true}};
    PluginFiles files;
    // Returning empty strings here makes each test's ASSERT_FALSE stop it.
    if (!engine.ok()) {
        ADD_FAILURE() << "engine";
        return files;
    }
    // The geometry with a one-bone skin: written without it, then its empty
    // extension replaced by one holding the skin chunk, and read back.
    TvGeometry* plain = TvGeometryCreate(3, 1, tvFORMATPOSITIONS);
    plain->triangles[0] = {{0, 1, 2}, 0};
    TvMaterial* m = TvMaterialCreate();
    TvGeometrySetTriangleMaterial(plain, 0, m);
    TvMaterialDestroy(m);
    std::vector<TvUInt8> g =
        tvtest::WriteWith([&](TvStream* s) { return TvGeometryStreamWrite(plain, s); });
    TvGeometryDestroy(plain);
    Bytes skin;
    // Three one-byte counts of 1 packed into one word; the refused-chunk test later puts 9 into
    // the third byte.
    skin.u32(1 | 1 << 8 | 1 << 16).raw("\0", 1);
    // One zero word for each of the three vertices.
    for (int v = 0; v < 3; ++v)
        skin.u32(0);
    // Four floats per vertex, the first being 1.
    for (int v = 0; v < 3; ++v)
        skin.f32(1).f32(0).f32(0).f32(0);
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // One identity matrix followed by three zero words.
    skin.raw(identity, sizeof identity).u32(0).u32(0).u32(0);
    const Bytes extension = tvtest::Chunk(tvCHUNKEXTENSION, tvtest::Chunk(tvID_SKINPLUGIN, skin));
    // Removes the 12 bytes at the end, the empty extension, before appending the one that holds
    // the skin.
    g.erase(g.end() - 12, g.end());
    g.insert(g.end(), extension.data.begin(), extension.data.end());
    // The appended bytes change the geometry chunk's size, so its length field at offset 4 is
    // rewritten as the whole size minus the 12-byte header.
    const TvUInt32 outer = TvUInt32(g.size() - 12);
    std::memcpy(g.data() + 4, &outer, 4);
    // Reading the patched bytes back gives a geometry the skin reader has processed; the check
    // below fails the setup if that skin is missing.
    TvGeometry* skinned = tvtest::ReadFrom(g, [](TvStream* s) {
        return TvStreamFindChunk(s, tvCHUNKGEOMETRY, nullptr, nullptr) ? TvGeometryStreamRead(s)
                                                                       : nullptr;
    });
    if (!skinned || !TvGeometryGetSkin(skinned)) {
        ADD_FAILURE() << "skinned geometry";
        if (skinned) TvGeometryDestroy(skinned);
        return files;
    }
    TvClump* clump = TvClumpCreate();
    TvFrame* frame = TvFrameCreate();
    TvClumpSetFrame(clump, frame);
    // One hierarchy node, which the clump case expects as "hierarchyNodes": 1.
    TvHierarchy* hierarchy = TvHierarchyCreate(1, nullptr, nullptr, 0, 36);
    TvHierarchyAttachToFrame(frame, hierarchy);
    TvAtomic* atomic = TvAtomicCreate();
    TvAtomicSetFrame(atomic, frame);
    TvAtomicSetGeometry(atomic, skinned, 0);
    TvGeometryDestroy(skinned);
    TvSkinAtomicSetHierarchy(atomic, hierarchy);
    TvClumpAddAtomic(clump, atomic);
    files.clump = ToString(
        tvtest::WriteWith([&](TvStream* s) { return TvClumpStreamWrite(clump, s) != nullptr; }));
    TvClumpDestroy(clump);

    TvAnimation* animation = TvAnimationCreate(tvSTDKEYSCHEME, 4, 0, 1.0f);
    // Keys 0 and 1 sit at time 0 with no predecessor; keys 2 and 3 sit at time 1 and point back to
    // keys 0 and 1, so each of two nodes gets a start and an end key and the duration reads 1.
    auto* keys = static_cast<TvStdKey*>(animation->keys);
    for (int k = 0; k < 4; ++k)
        keys[k] = {k < 2 ? nullptr : &keys[k - 2], k < 2 ? 0.0f : 1.0f, {0, 0, 0, 1}, {0, 0, 0}};
    files.animation =
        ToString(tvtest::WriteWith([&](TvStream* s) { return TvAnimationSave(animation, s); }));
    TvAnimationDestroy(animation);

    const TvBBox box{{1, 1, 1}, {-1, -1, -1}};
    TvWorld* world = TvWorldCreate(tvFORMATPOSITIONS, &box);
    TvMaterial* wm = TvMaterialCreate();
    TvMaterialListAppend(&world->matList, wm);
    TvMaterialDestroy(wm);
    TvWorldSector* sector = TvWorldSectorCreate(world, 3, 1);
    sector->vertices[0] = {-1, 0, -1};
    sector->vertices[1] = {1, 0, -1};
    sector->vertices[2] = {0, 0, 1};
    sector->triangles[0] = {{0, 2, 1}, 0};
    sector->tightBoundingBox = {{1, 0, 1}, {-1, 0, -1}};
    // The world is only written when the root is set and collision is built; otherwise files.world
    // stays empty and the tests' assertions stop them.
    if (TvWorldSetRoot(world, reinterpret_cast<TvSector*>(sector)) &&
        TvWorldSectorBuildCollision(sector)) {
        files.world = ToString(tvtest::WriteWith(
            [&](TvStream* s) { return TvWorldStreamWrite(world, s) != nullptr; }));
    }
    TvWorldDestroy(world);
    return files;
}

TEST(TvdumpTest, DecodesEveryPluginsData) {
    const PluginFiles files = WritePluginFiles();
    ASSERT_FALSE(files.clump.empty() || files.animation.empty() || files.world.empty());
    struct Case {
        const std::string* data;
        std::vector<const char*> expected;
    } cases[] = {
        {&files.clump,
         {"skinnedAtomics: 1", "\"hierarchyNodes\": 1", "skin: {\"bones\": 1", "plugin 0x116",
          "plugin 0x11e"}},
        {&files.animation, {"animation (type 0x1b)", "keys: 4", "duration: 1"}},
        {&files.world, {"sectorsWithCollision: 1", "plugin 0x11d"}},
    };
    for (const Case& c : cases) {
        std::ofstream("plugins.tvs", std::ios::binary | std::ios::trunc) << *c.data;
        DumpResult run = Dump("plugins.tvs");
        EXPECT_EQ(run.status, 0) << run.output;
        // "readError" only appears when an engine reader refuses a chunk, so its absence shows all
        // three files were read back whole.
        EXPECT_EQ(run.output.find("readError"), std::string::npos) << run.output;
        for (const char* expected : c.expected)
            EXPECT_NE(run.output.find(expected), std::string::npos) << expected << "\n"
                                                                    << run.output;
    }
}

// A chunk tree that is whole but holds data a reader refuses is a malformed
// file: exit 1 with the refused chunk's offset and the reason.
TEST(TvdumpTest, AnyRefusedChunkFailsTheRun) {
    const PluginFiles files = WritePluginFiles();
    ASSERT_FALSE(files.clump.empty() || files.animation.empty() || files.world.empty());
    std::string badSkin = files.clump;
    // Keeps both counts at 1 and raises the third byte to 9, a value the skin reader refuses for
    // this data.
    Put(badSkin, FindPlugin(badSkin, tvID_SKINPLUGIN) + 12, 1 | 1 << 8 | 9 << 16); // 9 weights
    std::string badKeys = files.animation;
    // The offset steps past 12 header bytes, 20 more and three 36-byte keys, landing 32 bytes into
    // the fourth key; 100 * 36 then points 100 key widths along, far past the four keys written.
    Put(badKeys, 12 + 20 + 3 * 36 + 32, 100 * 36); // the last key's predecessor past the keys
    std::string badTree = files.world;
    // 0x10000 is 65536, far more than the one triangle the sector holds.
    Put(badTree, FindPlugin(badTree, tvID_COLLISION) + 12 + 4 + 24 + 28, 0x10000); // triangles
    struct Case {
        const std::string* data;
        const char* expected;
    } cases[] = {
        {&badSkin, "error at offset 0x0: clump chunk refused by the engine's reader"},
        {&badKeys, "error at offset 0x0: animation chunk refused"},
        {&badTree, "error at offset 0x0: world chunk refused"},
    };
    for (const Case& c : cases) {
        std::ofstream("refused.tvs", std::ios::binary | std::ios::trunc) << *c.data;
        DumpResult run = Dump("refused.tvs");
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find(c.expected), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("readError"), std::string::npos) << run.output;
        DumpResult json = Dump("--json refused.tvs");
        EXPECT_EQ(json.status, 1);
        // The offset is 0 because the refused chunk is the top-level one, which starts the file.
        EXPECT_NE(json.output.find("\"error\": {\"offset\": 0, \"reason\": "), std::string::npos)
            << json.output;
    }
}

} // namespace
