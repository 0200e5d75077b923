// The generated data set, checked as the game and the engine will use it:
// every file reads back through the engine and writes back byte for byte,
// the ground is where the game probes for it, the skeleton is what the game
// looks for, animation keys come in playback order and every texture name
// finds exactly one image.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/anim/anim.h"
#include "engine/core/image.h"
#include "engine/core/raster.h"
#include "engine/core/texture.h"
#include "engine/world/world.h"
#include "shell/filesystem.h"
#include "shell/imagereaders.h"
#include "tools/assets/assets.h"
#include "tools/assets/assets_internal.h"
#include "tools/headless/headless_engine.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector, which then fails any byte comparison.
Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), {});
}

// True only for an existing regular file, so folders and missing paths count as absent.
bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Removes depth-first, and each folder is removed once it is emptied. lstat keeps links to folders
// from being followed, so only entries inside this tree are removed.
void RemoveTree(const std::string& path) {
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
            const std::string child = path + "/" + e->d_name;
            struct stat st {};
            if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                RemoveTree(child);
            else
                unlink(child.c_str());
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

std::string MakeTempDir() {
    // mkdtemp replaces the Xs in place, so the array then holds the created folder's name,
    // relative to the current working folder; an empty result means it failed.
    char pattern[] = "assetsXXXXXX"; // relative: the engine's file layer takes it as is
    return mkdtemp(pattern) ? std::string(pattern) : std::string();
}

// Texture reads that make no raster: materials keep their names, masks and
// sampling words, so a read world or clump writes back as it was. Levels
// from files are marked on a stand-in raster, as the writers read it there.
TvRaster standIn{};
// Stands in for real image loading when a texture is read. When mipmapping is on but automatic
// mipmapping is off, the texture gets the shared standIn raster; otherwise it gets none. A null
// mask becomes the empty name.
TvTexture* NamesOnly(const char* name, const char* mask) {
    const bool fileLevels = TvTextureGetMipmapping() && !TvTextureGetAutoMipmapping();
    if (fileLevels) {
        standIn.parent = &standIn;
        standIn.format = TvUInt8(tvRASTERFORMATMIPMAP >> 8);
    }
    TvTexture* t = TvTextureCreate(fileLevels ? &standIn : nullptr);
    TvTextureSetName(t, name);
    TvTextureSetMaskName(t, mask ? mask : "");
    return t;
}
// Clears each texture's pointer to the shared static standIn. Callers do this before destroying
// the world or clump that owns the list.
void DetachStandIns(const TvMaterialList& list) {
    for (TvInt32 i = 0; i < list.count; ++i) {
        TvTexture* t = list.materials[i]->texture;
        if (t && t->raster == &standIn) t->raster = nullptr;
    }
}

struct TextureUse {
    std::string name, mask, folder;
    bool fileLevels;
};
// Adds one entry per material that has a texture. A texture used by several materials is listed
// each time.
void CollectTextures(const TvMaterialList& list, const std::string& folder,
                     std::vector<TextureUse>* uses) {
    for (TvInt32 i = 0; i < list.count; ++i) {
        const TvTexture* t = list.materials[i]->texture;
        if (t) uses->push_back({t->name, t->mask, folder, t->raster == &standIn});
    }
}

// The data set, made once for the whole suite.
class AssetsTest : public ::testing::Test {
  protected:
    // Writes the data set into a fresh folder, and written_ receives the relative path of every
    // file made. An ASSERT here ends only this function, so made_ carries the outcome to each
    // test's SetUp.
    static void SetUpTestSuite() {
        dir_ = MakeTempDir();
        ASSERT_FALSE(dir_.empty());
        std::string error;
        made_ = tvassets::WriteDataSet(dir_, &error, &written_);
        ASSERT_TRUE(made_) << error;
    }
    static void TearDownTestSuite() {
        if (!dir_.empty()) RemoveTree(dir_);
    }

    // Runs after engine_ is built: the file manager is opened and mounted on it, and the
    // names-only hook is installed so reads never load images. TearDown undoes both in reverse
    // order.
    void SetUp() override {
        ASSERT_TRUE(made_);
        ASSERT_TRUE(engine_.ok());
        ASSERT_TRUE(TvFsManagerOpen(-1) && TvFsMount());
        TvTextureSetReadHook(NamesOnly);
    }
    void TearDown() override {
        TvTextureSetReadHook(nullptr);
        TvFsManagerClose();
    }

    // Paths are relative to dir_, which is itself relative to the working folder.
    static std::string Path(const std::string& relative) { return dir_ + "/" + relative; }

    // Reads the first chunk of `type` of a file through a memory stream.
    template <typename Fn> static auto Read(const std::string& relative, TvUInt32 type, Fn read) {
        // The memory stream reads from these bytes, so they must live until the stream is closed
        // at the end of this function.
        Bytes bytes = ReadFile(Path(relative));
        TvMemoryStream source{bytes.data(), TvUInt32(bytes.size())};
        TvStream* s = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSREAD, &source);
        TvUInt32 length = 0, version = 0;
        // decltype keeps the reader's own pointer type. The result stays null if the stream fails
        // to open or no chunk of that type is found.
        decltype(read(s)) result = nullptr;
        if (s && TvStreamFindChunk(s, type, &length, &version)) result = read(s);
        if (s) TvStreamClose(s, nullptr);
        return result;
    }
    // Runs a writer on a memory stream and returns what it wrote, or an empty vector if the writer
    // reports failure. The stream's buffer is freed either way.
    template <typename Fn> static Bytes Write(Fn write) {
        TvStream* s = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSWRITE, nullptr);
        const bool ok = write(s);
        TvMemoryStream result{};
        TvStreamClose(s, &result);
        Bytes bytes;
        if (ok && result.buffer)
            bytes.assign(static_cast<uint8_t*>(result.buffer),
                         static_cast<uint8_t*>(result.buffer) + result.length);
        if (result.buffer) TvFree(result.buffer);
        return bytes;
    }

    // Set by SetUpTestSuite. Each suite built on this fixture, LevelTest and ClipTest included,
    // runs that function for itself and so writes its own fresh folder.
    static inline std::string dir_;
    static inline bool made_ = false;
    static inline std::vector<std::string> written_;
    // Built anew for each test, before SetUp runs, with the world, collision, animation, hierarchy
    // and skin plugins attached.
    tvtools::HeadlessEngine engine_{TvWorldPluginAttach, TvCollisionPluginAttach,
                                    TvAnimPluginAttach, TvHierarchyPluginAttach,
                                    TvSkinPluginAttach};
};

// ---- The whole set ---------------------------------------------------------------------------

TEST_F(AssetsTest, HoldsEveryFileTheGameOpens) {
    // Each name is relative to the data set folder and must be a regular file there.
    for (const char* need :
         {"readme.txt", "models/fort.tvs", "models/hills.tvs", "models/tophalf.dff",
          "models/pgun.dff", "models/dice.dff", "models/deadclump.dff", "models/bothalf.anm",
          "models/tophalf.anm", "models/uncompressed.anm", "textures/particle.bmp"}) {
        EXPECT_TRUE(Exists(Path(need))) << need;
    }
    // The reduced death animations are the game's to write on the first
    // death; shipping them would only be overwritten.
    for (const char* absent : {"models/duplicates.anm", "models/optimised.anm", "win.txt"})
        EXPECT_FALSE(Exists(Path(absent))) << absent;
}

// Without the fixture's engine: the generator brings up its own.
TEST(AssetsRunTest, TwoRunsWriteTheSameBytes) {
    // Two separate folders, each written by its own call. The lists of written files and every
    // file's bytes must match, so nothing in the output may depend on the run.
    std::vector<std::string> dirs = {MakeTempDir(), MakeTempDir()};
    std::vector<std::string> lists[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_FALSE(dirs[size_t(i)].empty());
        std::string error;
        ASSERT_TRUE(tvassets::WriteDataSet(dirs[size_t(i)], &error, &lists[i])) << error;
    }
    EXPECT_EQ(lists[0], lists[1]);
    for (const std::string& f : lists[0])
        EXPECT_TRUE(ReadFile(dirs[0] + "/" + f) == ReadFile(dirs[1] + "/" + f))
            << f << " differs between runs";
    for (const std::string& d : dirs)
        RemoveTree(d);
}

TEST_F(AssetsTest, EveryImageReadsBackAndNoNameHasTwoForms) {
    std::map<std::string, int> forms; // folder/name without extension -> files
    std::map<std::string, std::set<int>> depths;
    int images = 0;
    for (const std::string& f : written_) {
        // Takes the text after the last dot as the extension. A name without a dot gives npos, and
        // npos + 1 wraps to 0, so the whole name becomes the extension and is skipped.
        const size_t dot = f.rfind('.');
        const std::string ext = f.substr(dot + 1);
        if (ext != "png" && ext != "bmp") continue;
        ++images;
        // Counted by name without extension, so a texture written as both name.png and name.bmp
        // counts 2.
        ++forms[f.substr(0, dot)];
        TvImage* image = ext == "png" ? TvPngRead(Path(f).c_str()) : TvBmpRead(Path(f).c_str());
        ASSERT_NE(image, nullptr) << f;
        EXPECT_GT(image->width, 0) << f;
        // Square powers of two: the device never has to resample them.
        EXPECT_EQ(image->width, image->height) << f;
        // A power of two has a single bit set, so clearing its lowest bit leaves 0: 64 & 63 is 0,
        // while 48 & 47 is 32.
        EXPECT_EQ(image->width & (image->width - 1), 0) << f;
        depths[ext].insert(image->depth);
        TvImageDestroy(image);
    }
    EXPECT_GE(images, 20);
    // Both readers see every image depth they can answer.
    EXPECT_EQ(depths["png"], (std::set<int>{4, 8, 32}));
    EXPECT_EQ(depths["bmp"], (std::set<int>{4, 8, 32}));
    for (const auto& [name, count] : forms)
        EXPECT_EQ(count, 1) << name << " exists as both PNG and BMP";
}

// Every cell of the picture holds a drawing: levels and models were read
// back and something of each was drawn.
TEST(AssetsRunTest, ContactSheetDrawsEveryCell) {
    const std::string dir = MakeTempDir();
    ASSERT_FALSE(dir.empty());
    std::string error;
    ASSERT_TRUE(tvassets::WriteDataSet(dir, &error)) << error;
    const std::string sheet = dir + "/sheet.png";
    ASSERT_TRUE(tvassets::WriteContactSheet(dir, sheet, &error)) << error;
    {
        tvtools::HeadlessEngine engine;
        ASSERT_TRUE(engine.ok());
        ASSERT_TRUE(TvFsManagerOpen(-1) && TvFsMount());
        TvImage* image = TvPngRead(sheet.c_str());
        ASSERT_NE(image, nullptr);
        ASSERT_EQ(image->depth, 32);
        // The sheet is four cells across and cells are square, so the row count follows from the
        // height: a 512 x 384 sheet gives 128-pixel cells in 3 rows.
        const int cell = image->width / 4;
        for (int cy = 0; cy < image->height / cell; ++cy) {
            for (int cx = 0; cx < 4; ++cx) {
                int drawn = 0;
                for (int y = cy * cell; y < (cy + 1) * cell; ++y) {
                    for (int x = cx * cell; x < (cx + 1) * cell; ++x) {
                        // Each pixel is four bytes, and rows are stepped by the stride.
                        const TvUInt8* p = image->pixels + y * image->stride + 4 * x;
                        // The empty background is dark grey-blue.
                        drawn += !(p[0] == p[1] && p[2] > p[0] && p[0] < 50);
                    }
                }
                // More than a twentieth of a cell must differ from the background: with 128-pixel
                // cells, over 819 of 16384 pixels.
                EXPECT_GT(drawn, cell * cell / 20) << "cell " << cx << ", " << cy;
            }
        }
        TvImageDestroy(image);
        TvFsManagerClose();
    }
    RemoveTree(dir);
}

// The encoders, each form written and read back through the readers the
// game uses: every pixel comes back as drawn (for the 1-bit form, as
// black or white; for 16-bit PNG, its high bytes).
struct EncodeCase {
    const char* name;
    bool png;
    tvassets::PngKind pngKind;
    tvassets::BmpKind bmpKind;
    int colours; // distinct colours drawn: palette forms need few
    bool alpha;
};
class EncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTest, PixelsReadBackAsDrawn) {
    const EncodeCase& c = GetParam();
    // Runs, lone pixels and an odd width, so every run-length code and
    // row padding is used.
    tvassets::Picture picture(37, 21);
    // A fixed seed, so the same picture is drawn on every run.
    tvassets::Rng rng(7);
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            // Colour index: the first 12 columns take the row number, columns 12 to 19 are
            // pseudo-random and later columns change every 5. All wrap at the case's colour count,
            // so at x = 30 with 16 colours k is 6.
            const int k = (x < 12 ? y : x < 20 ? int(rng.Next() % 97) : x / 5) % c.colours;
            // Spreads the indices over 0 to 255: with 16 colours, k = 1 gives 17 and k = 15 gives
            // 255.
            const uint8_t g = uint8_t(k * 255 / std::max(1, c.colours - 1));
            // Red rises while green falls, so distinct indices give distinct colours. In alpha
            // cases alpha drops by 3 per index, down to 78 at index 59 of 60.
            picture.at(x, y) = tvassets::Rgba{g, uint8_t(255 - g), uint8_t(g / 2 + 40),
                                              uint8_t(c.alpha ? 255 - k * 3 : 255)};
            const bool grey = c.png && (c.pngKind == tvassets::PngKind::Grey ||
                                        c.pngKind == tvassets::PngKind::GreyAlpha);
            // Grey kinds hold one value per pixel, so all three channels are set to g and the
            // expected colour is one a grey encoder can hold.
            if (grey) picture.at(x, y).g = picture.at(x, y).b = g;
        }
    }
    std::vector<uint8_t> bytes;
    std::string error;
    // Only the "interlaced" case name starts with 'i', so it alone asks the PNG encoder to
    // interlace.
    ASSERT_TRUE(c.png ? tvassets::EncodePng(picture, {c.pngKind, c.name[0] == 'i'}, &bytes, &error)
                      : tvassets::EncodeBmp(picture, c.bmpKind, &bytes, &error))
        << error;
    const std::string dir = MakeTempDir();
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + (c.png ? "/image.png" : "/image.bmp");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    {
        tvtools::HeadlessEngine engine;
        ASSERT_TRUE(engine.ok());
        ASSERT_TRUE(TvFsManagerOpen(-1) && TvFsMount());
        TvImage* image = c.png ? TvPngRead(path.c_str()) : TvBmpRead(path.c_str());
        ASSERT_NE(image, nullptr);
        ASSERT_EQ(image->width, picture.width);
        ASSERT_EQ(image->height, picture.height);
        int wrong = 0;
        for (int y = 0; y < picture.height; ++y) {
            for (int x = 0; x < picture.width; ++x) {
                const TvUInt8* row = image->pixels + y * image->stride;
                // A 32-bit image holds RGBA per pixel. Other depths are read as one index byte per
                // pixel into four-byte palette entries.
                const TvUInt8* got = image->depth == 32 ? row + 4 * x : image->palette + 4 * row[x];
                tvassets::Rgba want = picture.at(x, y);
                // A 1-bit BMP keeps only black or white, so the expected colour is red thresholded
                // at 128.
                if (!c.png && c.bmpKind == tvassets::BmpKind::Bits1) {
                    const uint8_t v = want.r >= 128 ? 255 : 0;
                    want = {v, v, v, 255};
                }
                // BMP alpha is never compared, and opaque cases expect 255.
                if (!c.alpha || !c.png) want.a = 255;
                wrong += got[0] != want.r || got[1] != want.g || got[2] != want.b ||
                         (c.png && got[3] != want.a);
            }
        }
        EXPECT_EQ(wrong, 0) << c.name;
        TvImageDestroy(image);
        TvFsManagerClose();
    }
    RemoveTree(dir);
}

using tvassets::BmpKind;
using tvassets::PngKind;
// Each case's name becomes its test name. Colour counts stay within what the form holds, such as
// 16 for the 4-bit forms and 2 for 1-bit.
INSTANTIATE_TEST_SUITE_P(
    Forms, EncodeTest,
    ::testing::Values(EncodeCase{"rgb", true, PngKind::Rgb, {}, 200, false},
                      EncodeCase{"interlaced", true, PngKind::Rgb, {}, 200, false},
                      EncodeCase{"rgb16", true, PngKind::Rgb16, {}, 200, false},
                      EncodeCase{"rgba", true, PngKind::Rgba, {}, 60, true},
                      EncodeCase{"grey", true, PngKind::Grey, {}, 200, false},
                      EncodeCase{"greyalpha", true, PngKind::GreyAlpha, {}, 60, true},
                      EncodeCase{"palette", true, PngKind::Palette, {}, 200, false},
                      EncodeCase{"palette4", true, PngKind::Palette4, {}, 16, false},
                      EncodeCase{"trns", true, PngKind::PaletteTrns, {}, 50, true},
                      EncodeCase{"bits1", false, {}, BmpKind::Bits1, 2, false},
                      EncodeCase{"bits4", false, {}, BmpKind::Bits4, 16, false},
                      EncodeCase{"bits8", false, {}, BmpKind::Bits8, 200, false},
                      EncodeCase{"rle8", false, {}, BmpKind::Rle8, 200, false},
                      EncodeCase{"bits24", false, {}, BmpKind::Bits24, 200, false},
                      EncodeCase{"bits32", false, {}, BmpKind::Bits32, 200, false}),
    [](const ::testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.name); });

// ---- Levels ------------------------------------------------------------------------------------
struct Probe {
    // t is a fraction along the probe line, 0 at the top and 1 at the bottom. Starting at 2 lets
    // the first hit always replace it.
    float t = 2;
    float normalY = 0;
    int hits = 0;
};
// Keeps the nearest hit's distance and the y of its normal, and counts every hit reported.
TvCollisionTriangle* Nearest(TvIntersection*, TvWorldSector*, TvCollisionTriangle* triangle,
                             TvReal distance, void* data) {
    auto* p = static_cast<Probe*>(data);
    ++p->hits;
    if (distance < p->t) {
        p->t = distance;
        p->normalY = triangle->normal.y;
    }
    return triangle;
}
// The game's ground probe: a vertical line through the whole box.
Probe GroundProbe(TvWorld* world, float x, float z) {
    TvIntersection is{};
    is.type = tvINTERSECTLINE;
    // The line runs from the box top straight down to the box bottom at (x, z), so every surface
    // in that column lies on it.
    is.t.line = {{x, world->boundingBox.sup.y, z}, {x, world->boundingBox.inf.y, z}};
    Probe p;
    TvWorldForAllIntersections(world, &is, Nearest, &p);
    return p;
}

void ForEachSector(TvSector* s, const std::function<void(TvWorldSector*)>& fn) {
    // A negative type marks a leaf world sector. Anything else is a plane sector, walked left
    // subtree first, then right.
    if (s->type < 0) {
        fn(reinterpret_cast<TvWorldSector*>(s));
        return;
    }
    auto* p = reinterpret_cast<TvPlaneSector*>(s);
    ForEachSector(p->leftSubTree, fn);
    ForEachSector(p->rightSubTree, fn);
}

// Triangle indices the tree's leaves name, each as often as named.
std::vector<int> LeafTriangles(const TvCollisionTree* tree) {
    std::vector<int> seen;
    // A leaf half names kind triangles starting at index, remapped through triangleMap when the
    // tree has one: kind 3 and index 5 yield map[5], map[6] and map[7].
    auto leaf = [&](const TvCollisionSplitHalf& h) {
        for (int i = 0; i < h.kind; ++i) {
            const int at = h.index + i;
            seen.push_back(tree->triangleMap ? tree->triangleMap[at] : at);
        }
    };
    // With no splits, the whole sector is one leaf holding every triangle.
    if (tree->numSplits == 0) {
        for (int i = 0; i < tree->numTriangles; ++i)
            seen.push_back(tree->triangleMap ? tree->triangleMap[i] : i);
        return seen;
    }
    for (int s = 0; s < tree->numSplits; ++s) {
        // Halves of kind tvCOLLSPLITCHILD lead to another split rather than to triangles, so only
        // the other halves are leaves.
        for (const TvCollisionSplitHalf* h :
             {&tree->splits[s].leftNode, &tree->splits[s].rightNode})
            if (h->kind != tvCOLLSPLITCHILD) leaf(*h);
    }
    return seen;
}

class LevelTest : public AssetsTest, public ::testing::WithParamInterface<tvassets::LevelInfo> {};

TEST_P(LevelTest, ReadsBackWritesBackAndHasGroundWhereTheGameLooks) {
    const tvassets::LevelInfo& level = GetParam();
    TvWorld* world = Read(level.path, tvCHUNKWORLD, TvWorldStreamRead);
    ASSERT_NE(world, nullptr) << level.path;
    EXPECT_EQ(world->flags, level.formatFlags);
    // Lit worlds draw black without lighting or prelit colours.
    const bool lit = (world->flags & tvFORMATLIGHTING) && (world->flags & tvFORMATNORMALS);
    EXPECT_TRUE(lit || (world->flags & tvFORMATPRELIT));
    // Writing the read world must reproduce the file. The names-only hook allows this by keeping
    // texture names and masks.
    EXPECT_TRUE(ReadFile(Path(level.path)) ==
                Write([world](TvStream* s) { return TvWorldStreamWrite(world, s) != nullptr; }))
        << level.path << " does not write back as read";

    int sectors = 0;
    // Each leaf sector needs triangles and a collision tree whose leaves, once sorted, list 0 to
    // numTriangles - 1 exactly once. A missing or repeated triangle breaks the equality. An ASSERT
    // here leaves only the lambda.
    ForEachSector(world->rootSector, [&](TvWorldSector* sector) {
        ++sectors;
        ASSERT_GT(sector->numTriangles, 0);
        const TvCollisionTree* tree = TvWorldSectorGetCollisionTree(sector);
        ASSERT_NE(tree, nullptr) << "a sector without a collision tree";
        std::vector<int> seen = LeafTriangles(tree);
        std::sort(seen.begin(), seen.end());
        std::vector<int> all(sector->numTriangles);
        for (int i = 0; i < sector->numTriangles; ++i)
            all[size_t(i)] = i;
        EXPECT_EQ(seen, all) << "every triangle once in its sector's tree";
    });
    EXPECT_EQ(sectors, level.sectors);

    // Ground under the whole footprint, up-facing, below the box top, and
    // room for the enemy at its start.
    const TvBBox& box = world->boundingBox;
    // Room to wander: at 200 units a second the enemy crosses it in seconds.
    EXPECT_GE(box.sup.x - box.inf.x, 600.0f);
    EXPECT_GE(box.sup.z - box.inf.z, 600.0f);
    // The enemy start must lie at least 25 units inside the box on the low x side and on both z
    // sides.
    EXPECT_LE(box.inf.x + 25, tvassets::kEnemyStartX);
    EXPECT_LE(box.inf.z + 25, tvassets::kEnemyStartZ);
    EXPECT_GE(box.sup.z - 25, tvassets::kEnemyStartZ);
    const float cx = (box.sup.x + box.inf.x) / 2, cz = (box.sup.z + box.inf.z) / 2;
    struct Where {
        const char* what;
        float x, z;
    };
    std::vector<Where> spots = {{"player start", cx, cz},
                                {"enemy start", tvassets::kEnemyStartX, tvassets::kEnemyStartZ}};
    // A grid every 41.3 units, from 3 inside the low corner, covers the footprint: a 600-unit box
    // gives 15 columns and 15 rows.
    for (float x = box.inf.x + 3; x < box.sup.x; x += 41.3f)
        for (float z = box.inf.z + 3; z < box.sup.z; z += 41.3f)
            spots.push_back({"footprint", x, z});
    for (const Where& w : spots) {
        const Probe p = GroundProbe(world, w.x, w.z);
        ASSERT_GT(p.hits, 0) << w.what << " (" << w.x << ", " << w.z << ") has no ground";
        // The nearest surface must face mostly up, with normal y above 0.3.
        EXPECT_GT(p.normalY, 0.3f) << w.what << ": the top surface is steep or faces down";
        // The player and the enemy drop onto it from the box top.
        EXPECT_GT(p.t, 0.0f) << w.what;
    }
    // The enemy stands on ground low enough for its first lift (above -135).
    const Probe enemy = GroundProbe(world, tvassets::kEnemyStartX, tvassets::kEnemyStartZ);
    // The probe distance is a fraction of the line, so the height is interpolated from top to
    // bottom: a top of 100, a bottom of -200 and t 0.5 give -50.
    const float groundY = box.sup.y + enemy.t * (box.inf.y - box.sup.y);
    EXPECT_GT(groundY, -135.0f);
    // The creature's clearance above that ground must still fit under the box top.
    EXPECT_LT(groundY + tvassets::kEnemyClearance, box.sup.y);

    std::vector<TextureUse> uses;
    // World textures are searched for under models/textures/.
    CollectTextures(world->matList, "models/textures/", &uses);
    EXPECT_FALSE(uses.empty());
    DetachStandIns(world->matList);
    TvWorldDestroy(world);
}

INSTANTIATE_TEST_SUITE_P(Levels, LevelTest, ::testing::ValuesIn(tvassets::kLevels));

// ---- Clumps ------------------------------------------------------------------------------------
TvHierarchy* FindHierarchyBelow(TvFrame* frame) {
    // Searches the children depth-first, never the frame itself. Each child is checked before its
    // own subtree, and the first hierarchy met in that order is returned.
    for (TvFrame* c = frame->child; c; c = c->next) {
        if (TvHierarchy* h = TvHierarchyFromFrame(c)) return h;
        if (TvHierarchy* h = FindHierarchyBelow(c)) return h;
    }
    return nullptr;
}
std::vector<TvAtomic*> Atomics(TvClump* clump) {
    std::vector<TvAtomic*> all;
    // Collects every atomic in the order the clump visits them, so front() is the first one.
    TvClumpForAllAtomics(
        clump,
        [](TvAtomic* a, void* data) {
            static_cast<std::vector<TvAtomic*>*>(data)->push_back(a);
            return a;
        },
        &all);
    return all;
}
int CountLights(TvClump* clump, TvInt32 type) {
    // The counter and the wanted type travel together through the callback's data pointer, because
    // the lambda captures nothing.
    std::pair<int, TvInt32> c{0, type};
    TvClumpForAllLights(
        clump,
        [](TvLight* l, void* data) {
            auto* c = static_cast<std::pair<int, TvInt32>*>(data);
            c->first += TvLightGetType(l) == c->second;
            return l;
        },
        &c);
    return c.first;
}

// What the game relies on in a skinned creature file: the hierarchy on a
// frame below the root, the skinned atomic first and on the root, one
// bone per node, node 1023 once, with the upper body below it.
void CheckSkinnedCreature(TvClump* clump, TvHierarchy** found) {
    TvFrame* root = TvClumpGetFrame(clump);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(TvHierarchyFromFrame(root), nullptr) << "the game moves the root frame";
    // The hierarchy is returned through found because ASSERT only returns from a void function.
    // After a failed assertion the caller's pointer may still be null.
    TvHierarchy* h = FindHierarchyBelow(root);
    ASSERT_NE(h, nullptr);
    *found = h;
    EXPECT_EQ(h->nodeCount, tvassets::kCreatureNodes);
    EXPECT_EQ(h->flags & tvHIERNOMATRICES, 0);
    std::vector<TvAtomic*> atomics = Atomics(clump);
    ASSERT_FALSE(atomics.empty());
    TvAtomic* first = atomics.front();
    // The skinned atomic sits on the frame just above the hierarchy's root frame.
    EXPECT_EQ(TvAtomicGetFrame(first), TvFrameGetParent(h->rootFrame));
    const TvGeometry* g = first->geometry;
    ASSERT_NE(g, nullptr);
    const TvSkin* skin = TvGeometryGetSkin(g);
    ASSERT_NE(skin, nullptr);
    EXPECT_EQ(skin->boneCount, h->nodeCount);
    EXPECT_TRUE(g->flags & tvFORMATNORMALS) << "flames start from vertex normals";
    EXPECT_EQ(g->numMorphTargets, 1);
    EXPECT_LE(g->numVertices, 2500);
    int upper = 0, upperIndex = -1;
    for (int i = 0; i < h->nodeCount; ++i) {
        // Counts the nodes carrying the upper-body id and keeps the last such index, which must
        // match the generator's constant.
        if (h->nodes[i].nodeId == tvassets::kUpperBodyNodeId) ++upper, upperIndex = i;
    }
    EXPECT_EQ(upper, 1);
    ASSERT_EQ(upperIndex, tvassets::kUpperBodyNodeIndex);
    // The subset is built from the upper-body node. Its root's parent must be node 1.
    TvHierarchy* sub = TvHierarchyCreateSubset(h, upperIndex, h->flags, -1);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->nodeCount, 11) << "chest, neck, head and both arms";
    EXPECT_EQ(sub->rootParentIndex, 1);
    TvHierarchyDestroy(sub);
    // Every bone frame is found by its id.
    EXPECT_EQ(TvHierarchyBindFrames(h), h);
    for (int i = 0; i < h->nodeCount; ++i)
        EXPECT_NE(h->nodes[i].frame, nullptr) << "node " << i;
}

struct Extent {
    // The bounds start inverted, so the first vertex sets both corners. A geometry with no
    // vertices keeps them inverted.
    TvVec3 lo{1e9f, 1e9f, 1e9f}, hi{-1e9f, -1e9f, -1e9f};
};
Extent ExtentOf(const TvGeometry* g) {
    Extent e;
    for (int i = 0; i < g->numVertices; ++i) {
        // Only the first morph target is measured.
        const TvVec3& v = g->morphTargets[0].verts[i];
        e.lo = {std::min(e.lo.x, v.x), std::min(e.lo.y, v.y), std::min(e.lo.z, v.z)};
        e.hi = {std::max(e.hi.x, v.x), std::max(e.hi.y, v.y), std::max(e.hi.z, v.z)};
    }
    return e;
}

TEST_F(AssetsTest, ClumpsReadBackAndWriteBackByteForByte) {
    for (const char* path :
         {"models/tophalf.dff", "models/deadclump.dff", "models/pgun.dff", "models/dice.dff"}) {
        TvClump* clump = Read(path, tvCHUNKCLUMP, TvClumpStreamRead);
        ASSERT_NE(clump, nullptr) << path;
        EXPECT_TRUE(ReadFile(Path(path)) ==
                    Write([clump](TvStream* s) { return TvClumpStreamWrite(clump, s) != nullptr; }))
            << path << " does not write back as read";
        for (TvAtomic* a : Atomics(clump))
            DetachStandIns(a->geometry->matList);
        TvClumpDestroy(clump);
    }
}

TEST_F(AssetsTest, CreatureStandsOnItsFeetAndFacesForward) {
    TvClump* clump = Read("models/tophalf.dff", tvCHUNKCLUMP, TvClumpStreamRead);
    ASSERT_NE(clump, nullptr);
    TvHierarchy* h = nullptr;
    CheckSkinnedCreature(clump, &h);
    ASSERT_EQ(Atomics(clump).size(), 1u);
    const TvGeometry* g = Atomics(clump).front()->geometry;
    const Extent e = ExtentOf(g);
    // The game keeps the frame 35 above the ground and hits within 35.
    EXPECT_NEAR(e.lo.y, -tvassets::kEnemyClearance, 1.0f);
    // At most 40 high, and at most 35 out from the frame on x and on z.
    EXPECT_LE(e.hi.y, 40.0f);
    EXPECT_LE(std::max(-e.lo.x, e.hi.x), 35.0f);
    EXPECT_LE(std::max(-e.lo.z, e.hi.z), 35.0f);
    // Head and feet point along +z: the snout and toes reach furthest forward.
    float snoutZ = -1e9f;
    for (int i = 0; i < g->numVertices; ++i) {
        const TvVec3& v = g->morphTargets[0].verts[i];
        // Only vertices above 20 count, so the head's forward reach is what is measured.
        if (v.y > 20) snoutZ = std::max(snoutZ, v.z);
    }
    EXPECT_GT(snoutZ, 8.0f);
    // The sphere holds the body.
    const TvSphere& sphere = g->morphTargets[0].boundingSphere;
    for (int i = 0; i < g->numVertices; ++i) {
        const TvVec3& v = g->morphTargets[0].verts[i];
        const float dx = v.x - sphere.center.x, dy = v.y - sphere.center.y,
                    dz = v.z - sphere.center.z;
        // A small tolerance for float rounding; ASSERT stops at the first vertex outside.
        ASSERT_LE(std::sqrt(dx * dx + dy * dy + dz * dz), sphere.radius + 1e-3f);
    }
    // Both clips play on its hierarchy (the interpolator never owns them:
    // they outlive the clump here).
    std::vector<TvAnimation*> clips;
    for (const char* clip : {"models/bothalf.anm", "models/tophalf.anm"}) {
        TvAnimation* a = TvAnimationLoad(Path(clip).c_str());
        ASSERT_NE(a, nullptr) << clip;
        clips.push_back(a);
        // Each clip is started, advanced 0.37 seconds and applied to the hierarchy's matrices in
        // turn. The clips are destroyed only after the clump.
        EXPECT_TRUE(TvInterpolatorStart(h->interpolator, a)) << clip;
        EXPECT_TRUE(TvInterpolatorAdvance(h->interpolator, 0.37f)) << clip;
        EXPECT_TRUE(TvHierarchyComputeMatrices(h)) << clip;
    }
    for (TvAtomic* a : Atomics(clump))
        DetachStandIns(a->geometry->matList);
    TvClumpDestroy(clump);
    for (TvAnimation* a : clips)
        TvAnimationDestroy(a);
}

TEST_F(AssetsTest, DeadBodyLiesLowWithItsEmbers) {
    TvClump* clump = Read("models/deadclump.dff", tvCHUNKCLUMP, TvClumpStreamRead);
    ASSERT_NE(clump, nullptr);
    TvHierarchy* h = nullptr;
    CheckSkinnedCreature(clump, &h);
    EXPECT_LE(h->nodeCount, 128);
    // An exact match: no flag bits at all.
    EXPECT_EQ(h->flags, 0) << "the game adds no flags to the dead body's hierarchy";
    EXPECT_EQ(CountLights(clump, tvLIGHTPOINT), 1);
    TvAnimation* death = TvAnimationLoad(Path("models/uncompressed.anm").c_str());
    ASSERT_NE(death, nullptr);
    // The clip cases below require this clip to last at least 281/30 seconds, about 9.37, so a
    // seek to 9.0 stays inside it.
    EXPECT_TRUE(TvInterpolatorStart(h->interpolator, death));
    // Lying still at the end: the hips within the body's lower half.
    EXPECT_TRUE(TvInterpolatorSeek(h->interpolator, 9.0f));
    const auto* hips =
        static_cast<const TvStdInterpFrame*>(TvInterpolatorGetFrame(h->interpolator, 0));
    EXPECT_LT(hips->translation.y, -20.0f);
    EXPECT_GT(hips->translation.y, -35.0f);
    for (TvAtomic* a : Atomics(clump))
        DetachStandIns(a->geometry->matList);
    TvClumpDestroy(clump);
    TvAnimationDestroy(death);
}

TEST_F(AssetsTest, GunMuzzleEndsTheFirstChildChainPointingForward) {
    TvClump* clump = Read("models/pgun.dff", tvCHUNKCLUMP, TvClumpStreamRead);
    ASSERT_NE(clump, nullptr);
    // Walks from the root through first children. Each must be an only child, and the last frame
    // reached is the muzzle.
    TvFrame* muzzle = TvClumpGetFrame(clump);
    int depth = 0;
    while (muzzle->child) {
        EXPECT_EQ(muzzle->child->next, nullptr) << "a pure chain";
        muzzle = muzzle->child, ++depth;
    }
    // Root, one middle frame, then the muzzle.
    EXPECT_EQ(depth, 2);
    const TvMatrix* m = TvFrameGetWorldMatrix(muzzle);
    // The world orientation is the identity: at along +z, right along +x, up along +y.
    EXPECT_NEAR(m->at.z, 1.0f, 1e-5f);
    EXPECT_NEAR(m->right.x, 1.0f, 1e-5f);
    EXPECT_NEAR(m->up.y, 1.0f, 1e-5f);
    // The tip of a barrel 15 to 30 units ahead of the grip.
    EXPECT_GT(m->pos.z, 15.0f);
    EXPECT_LT(m->pos.z, 30.0f);
    for (TvAtomic* a : Atomics(clump)) {
        // The gun's geometry must be lit, unlike the prelit sky.
        EXPECT_TRUE(a->geometry->flags & tvFORMATLIGHTING);
        DetachStandIns(a->geometry->matList);
    }
    TvClumpDestroy(clump);
}

TEST_F(AssetsTest, SkyIsPrelitAndFitsInsideTheFarPlaneWhenScaled) {
    TvClump* clump = Read("models/dice.dff", tvCHUNKCLUMP, TvClumpStreamRead);
    ASSERT_NE(clump, nullptr);
    std::vector<TvAtomic*> atomics = Atomics(clump);
    ASSERT_EQ(atomics.size(), 1u);
    const TvGeometry* g = atomics[0]->geometry;
    EXPECT_TRUE(g->flags & tvFORMATPRELIT);
    EXPECT_FALSE(g->flags & tvFORMATLIGHTING);
    EXPECT_EQ(g->matList.count, 6);
    // Scaled by 5 around the eye, its corners stay inside a far plane of 500.
    const Extent e = ExtentOf(g);
    for (float c : {e.lo.x, e.lo.y, e.lo.z, e.hi.x, e.hi.y, e.hi.z})
        EXPECT_NEAR(std::fabs(c), 50.0f, 1e-4f);
    // Farthest corner after scaling: 5 x 50 x sqrt(3), about 433, under 500.
    EXPECT_LT(5 * 50 * std::sqrt(3.0f), 500.0f);
    DetachStandIns(g->matList);
    TvClumpDestroy(clump);
}

// ---- Animations --------------------------------------------------------------------------------
struct ClipCase {
    const char* path;
    float minDuration;
    bool loops;
};
class ClipTest : public AssetsTest, public ::testing::WithParamInterface<ClipCase> {};

TEST_P(ClipTest, KeysComeInPlaybackOrderAndWriteBackByteForByte) {
    const ClipCase& c = GetParam();
    TvAnimation* a = TvAnimationLoad(Path(c.path).c_str());
    ASSERT_NE(a, nullptr) << c.path;
    EXPECT_EQ(a->scheme->typeId, tvSTDKEYSCHEME);
    EXPECT_GE(a->duration, c.minDuration);
    const int n = tvassets::kCreatureNodes;
    // At least two keys for every node.
    ASSERT_GE(a->keyCount, 2 * n);
    auto key = [a](int i) { return static_cast<const TvStdKey*>(TvAnimationGetKey(a, i)); };
    std::map<const TvStdKey*, int> nodeOf;
    // lastOf holds the latest key seen for each node. Null means only that node's first key,
    // key(node), has been seen.
    std::vector<const TvStdKey*> lastOf(size_t(n), nullptr);
    float previousPredecessorTime = 0;
    for (int i = 0; i < a->keyCount; ++i) {
        const TvStdKey* k = key(i);
        const float len = std::sqrt(k->rotation.x * k->rotation.x + k->rotation.y * k->rotation.y +
                                    k->rotation.z * k->rotation.z + k->rotation.w * k->rotation.w);
        EXPECT_NEAR(len, 1.0f, 1e-4f) << "key " << i;
        // The first n keys are each node's starting key at time 0, in node order.
        if (i < n) {
            EXPECT_EQ(k->time, 0.0f) << "key " << i;
            nodeOf[k] = i;
        } else {
            // Every later key must name an earlier key as its predecessor, and that must be its
            // node's latest key, so each node's keys form an unbroken chain.
            ASSERT_TRUE(nodeOf.count(k->predecessor)) << "key " << i << " follows no earlier key";
            const int node = nodeOf[k->predecessor];
            ASSERT_EQ(lastOf[size_t(node)] ? lastOf[size_t(node)] : key(node), k->predecessor)
                << "key " << i << " skips a key of node " << node;
            // Keys n to 2n - 1 are each node's second key, again in node order: key n + 3 follows
            // node 3.
            if (i < 2 * n) {
                EXPECT_EQ(node, i - n) << "second keys in node order";
            }
            EXPECT_GT(k->time, k->predecessor->time) << "key " << i;
            // Predecessor times never decrease along the key list.
            EXPECT_GE(k->predecessor->time, previousPredecessorTime) << "key " << i;
            // Consecutive rotations on the same side, so nothing flips.
            const TvQuat& p = k->predecessor->rotation;
            EXPECT_GE(p.x * k->rotation.x + p.y * k->rotation.y + p.z * k->rotation.z +
                          p.w * k->rotation.w,
                      0.0f);
            previousPredecessorTime = k->predecessor->time;
            nodeOf[k] = node;
            lastOf[size_t(node)] = k;
        }
    }
    for (int node = 0; node < n; ++node) {
        const TvStdKey* last = lastOf[size_t(node)];
        ASSERT_NE(last, nullptr) << "node " << node << " has fewer than two keys";
        // Each node's last key ends exactly at the clip's duration.
        EXPECT_EQ(last->time, a->duration) << "node " << node;
        if (c.loops) {
            const TvStdKey* first = key(node);
            // A looping node ends where it started. For unit quaternions the absolute dot product
            // is 1 when both give the same rotation, whatever their sign.
            EXPECT_NEAR(std::fabs(first->rotation.x * last->rotation.x +
                                  first->rotation.y * last->rotation.y +
                                  first->rotation.z * last->rotation.z +
                                  first->rotation.w * last->rotation.w),
                        1.0f, 1e-4f)
                << "node " << node << " does not loop";
        }
    }
    EXPECT_TRUE(ReadFile(Path(c.path)) ==
                Write([a](TvStream* s) { return TvAnimationSave(a, s) != 0; }))
        << c.path << " does not write back as read";
    TvAnimationDestroy(a);
}

// The death clip does not loop and must last at least 281/30 seconds, about 9.37.
INSTANTIATE_TEST_SUITE_P(Clips, ClipTest,
                         ::testing::Values(ClipCase{"models/bothalf.anm", 0.5f, true},
                                           ClipCase{"models/tophalf.anm", 0.5f, true},
                                           ClipCase{"models/uncompressed.anm", 281.0f / 30,
                                                    false}));

// ---- Textures and help ------------------------------------------------------------------------
int FormsOf(const std::string& base) {
    int n = 0;
    // Counts lower- and upper-case extensions, so one picture stored in two forms or cases gives
    // more than 1.
    for (const char* ext : {".png", ".PNG", ".bmp", ".BMP"})
        n += Exists(base + ext);
    return n;
}
TvImage* ReadImage(const std::string& base) {
    // PNG first, then BMP, by lower-case extension only.
    if (Exists(base + ".png")) return TvPngRead((base + ".png").c_str());
    return TvBmpRead((base + ".bmp").c_str());
}

TEST_F(AssetsTest, EveryTextureNameFindsOneImageWhereTheGameLooks) {
    std::vector<TextureUse> uses;
    for (const tvassets::LevelInfo& level : tvassets::kLevels) {
        TvWorld* world = Read(level.path, tvCHUNKWORLD, TvWorldStreamRead);
        ASSERT_NE(world, nullptr);
        CollectTextures(world->matList, "models/textures/", &uses);
        DetachStandIns(world->matList);
        TvWorldDestroy(world);
    }
    for (const char* path :
         {"models/tophalf.dff", "models/pgun.dff", "models/dice.dff", "models/deadclump.dff"}) {
        TvClump* clump = Read(path, tvCHUNKCLUMP, TvClumpStreamRead);
        ASSERT_NE(clump, nullptr);
        // The dead body is read with the other search folder.
        const std::string folder =
            std::string(path) == "models/deadclump.dff" ? "textures/" : "models/textures/";
        for (TvAtomic* a : Atomics(clump)) {
            CollectTextures(a->geometry->matList, folder, &uses);
            DetachStandIns(a->geometry->matList);
        }
        TvClumpDestroy(clump);
    }
    // The particle texture is named by the game's code, with itself as mask.
    uses.push_back({"particle", "particle", "textures/", false});
    ASSERT_GT(uses.size(), 10u);
    for (const TextureUse& u : uses) {
        const std::string base = Path(u.folder + u.name);
        // Exactly one image per name, in the folder that owner's textures are searched from.
        EXPECT_EQ(FormsOf(base), 1) << u.folder << u.name;
        EXPECT_LT(u.name.size(), 32u);
        // The lambda lower-cases a copy, so equality holds only for names that are already all
        // lower case.
        EXPECT_EQ(u.name, [&] {
            std::string lower = u.name;
            for (char& ch : lower)
                ch = char(std::tolower(ch));
            return lower;
        }());
        TvImage* image = ReadImage(base);
        ASSERT_NE(image, nullptr) << u.name;
        // A named mask must exist exactly once and match the texture's size.
        if (!u.mask.empty()) {
            EXPECT_EQ(FormsOf(Path(u.folder + u.mask)), 1) << u.mask;
            TvImage* mask = ReadImage(Path(u.folder + u.mask));
            ASSERT_NE(mask, nullptr) << u.mask;
            EXPECT_EQ(mask->width, image->width) << u.mask;
            EXPECT_EQ(mask->height, image->height) << u.mask;
            TvImageDestroy(mask);
        }
        if (u.fileLevels) {
            // One file per level down to 1 x 1, each half the one above.
            int size = image->width, level = 0;
            // Level files are named base + "m" + the level as one hex digit: a 64-wide texture
            // needs m1 to m6, at widths 32 down to 1.
            while (size > 1) {
                size /= 2, ++level;
                const std::string name = base + "m" + "0123456789abcdef"[level];
                EXPECT_EQ(FormsOf(name), 1) << name;
                TvImage* mip = ReadImage(name);
                ASSERT_NE(mip, nullptr) << name;
                EXPECT_EQ(mip->width, size) << name;
                TvImageDestroy(mip);
            }
        }
        TvImageDestroy(image);
    }
}

TEST_F(AssetsTest, HelpPageFitsTheFontAndTheLineReader) {
    std::ifstream in(Path("readme.txt"), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(text.empty());
    // The text must end with a newline, or the loop below would never see its last line.
    EXPECT_EQ(text.back(), '\n');
    int lines = 0;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start);
        ++lines;
        // At most 76 characters per line. Each character must lie between space and 'z', so tabs
        // and carriage returns fail.
        EXPECT_LE(line.size(), 76u) << line;
        for (char ch : line)
            EXPECT_TRUE(ch >= 32 && ch <= 122) << "character " << int(ch) << " in: " << line;
    }
    EXPECT_LE(lines, 1504);
    for (const char* word : {"Level", "Start", "F1", "Escape", "fire"})
        EXPECT_NE(text.find(word), std::string::npos) << word;
}

TEST_F(AssetsTest, TvdumpReadsEveryStreamFile) {
    for (const std::string& f : written_) {
        // Only the engine's stream files: levels, clumps and animations.
        const std::string ext = f.substr(f.rfind('.') + 1);
        if (ext != "tvs" && ext != "dff" && ext != "anm") continue;
        // TVDUMP_PATH comes from the build. Standard error is merged into the captured output, so
        // a failure shows the tool's messages.
        const std::string command = std::string(TVDUMP_PATH) + " " + Path(f) + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        char buffer[4096];
        for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            output.append(buffer, got);
        // pclose returns the wait status, which WIFEXITED and WEXITSTATUS decode.
        const int status = pclose(pipe);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << f << "\n" << output;
        // A clean exit is not enough: the output must also report no error at any offset.
        EXPECT_EQ(output.find("error at offset"), std::string::npos) << f;
    }
}

} // namespace
