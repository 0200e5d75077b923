// Whole runs of the program, headless: the shell's loop on a table device
// with the test clock (10 ms a pass) and a scripted person, the game's files
// written into a temporary folder, and the frame trace read back.
#include "tests/game/game_fixture.h"

#include "engine/core/image.h"
#include "tools/assets/assets.h"

#include <fstream>
#include <map>
#include <cstdlib>

namespace {

namespace fs = std::filesystem;

std::vector<std::string> g_debug;
std::map<TvInt32, void*> g_states;
int g_textDraws = 0;

TvBool Yes(void*, void*, TvInt32) {
    return 1;
}
TvBool SetState(TvInt32 state, void* value) {
    g_states[state] = value;
    return 1;
}
TvBool GetState(TvInt32 state, void* out) {
    *static_cast<void**>(out) = g_states[state];
    return 1;
}
TvBool DrawIndexed(TvInt32, void*, TvInt32, TvUInt16*, TvInt32) {
    ++g_textDraws;
    return 1;
}
TvBool Draw(TvInt32, void*, TvInt32) {
    ++g_textDraws;
    return 1;
}

// One windowed 640 x 480 mode; rasters, cameras and text on no device.
void AnswerForARun(tvtest::TableDevice& device) {
    device.record.setRenderState = SetState;
    device.record.getRenderState = GetState;
    device.record.imRenderIndexedPrimitive = DrawIndexed;
    device.record.imRenderPrimitive = Draw;
    device.Set(tvDEVREQ_STANDARDS, [](void* out, void*, TvInt32) -> TvBool {
        auto* fns = static_cast<TvStandardFn*>(out);
        for (TvInt32 i :
             {tvDEV_CAMERA_BEGIN, tvDEV_CAMERA_END, tvDEV_CAMERA_CLEAR, tvDEV_RASTER_CREATE,
              tvDEV_RASTER_DESTROY, tvDEV_SHOW_RASTER, tvDEV_RASTER_FROM_IMAGE})
            fns[i] = Yes;
        return 1;
    });
    auto one = [](void* out, void*, TvInt32) {
        *static_cast<TvInt32*>(out) = 1;
        return TvBool(1);
    };
    auto zero = [](void* out, void*, TvInt32) {
        *static_cast<TvInt32*>(out) = 0;
        return TvBool(1);
    };
    device.Set(tvDEVREQ_NUMSUBSYSTEMS, one);
    device.Set(tvDEVREQ_NUMMODES, one);
    device.Set(tvDEVREQ_CURRENTSUBSYSTEM, zero);
    device.Set(tvDEVREQ_CURRENTMODE, zero);
    device.Set(tvDEVREQ_SUBSYSTEMINFO, [](void* out, void*, TvInt32 n) -> TvBool {
        if (n != 0) return 0;
        snprintf(static_cast<TvSubSystemInfo*>(out)->name, 80, "%s", "Table");
        return 1;
    });
    device.Set(tvDEVREQ_SETSUBSYSTEM, [](void*, void*, TvInt32 n) -> TvBool { return n == 0; });
    device.Set(tvDEVREQ_SETMODE, [](void*, void*, TvInt32 n) -> TvBool { return n == 0; });
    device.Set(tvDEVREQ_MODEINFO, [](void* out, void*, TvInt32 n) -> TvBool {
        if (n != 0) return 0;
        *static_cast<TvVideoMode*>(out) = TvVideoMode{640, 480, 32, 0, 60, 0x500};
        return 1;
    });
}

struct Frame {
    std::string line;
    // The number after "key": (the first one).
    double Number(const char* key) const {
        const std::string k = std::string("\"") + key + "\":";
        const size_t at = line.find(k);
        return at == std::string::npos ? -1e30 : std::strtod(line.c_str() + at + k.size(), nullptr);
    }
    // "who":{"pos":[x,y,z]
    TvVec3 Position(const char* who) const {
        const std::string k = std::string("\"") + who + "\":{\"pos\":[";
        const size_t at = line.find(k);
        if (at == std::string::npos) return {-1e30f, -1e30f, -1e30f};
        char* end = nullptr;
        const char* p = line.c_str() + at + k.size();
        const float x = std::strtof(p, &end);
        const float y = std::strtof(end + 1, &end);
        const float z = std::strtof(end + 1, &end);
        return {x, y, z};
    }
    bool Has(const std::string& text) const { return line.find(text) != std::string::npos; }
};

class GameRun : public ::testing::Test {
  protected:
    void SetUp() override {
        g_debug.clear();
        g_states.clear();
        g_textDraws = 0;
        tvwin32::SetDebugOutputHook([](const char* text) { g_debug.emplace_back(text); });
        if (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())
                .find("Generated") != std::string::npos) {
            std::string error;
            ASSERT_TRUE(tvassets::WriteDataSet(".", &error)) << error;
            return;
        }
        // The files are written by an engine of their own, before the run.
        {
            tvtest::EngineSession engine{{GameAttachPlugins}, {.files = true}};
            ASSERT_TRUE(engine.ok());
            gametest::WriteGameFiles(true);
        }
    }
    void TearDown() override {
        tvwin32::SetDebugOutputHook(nullptr);
        unsetenv("TV_GAME_TRACE");
    }
    // Runs the program with the script and reads the trace back.
    int Run(const std::vector<std::string>& script) {
        tvtest::TableDevice device;
        AnswerForARun(device);
        device.Install();
        ShellUseDeviceSystem(nullptr);
        const std::string trace = (folder_.path() / "trace.jsonl").string();
        setenv("TV_GAME_TRACE", trace.c_str(), 1);
        tvwin32::UseTestClock(0, 10);
        tvwin32::SetCommandLineText("cinder-dash");
        for (const std::string& line : script)
            EXPECT_TRUE(tvwin32::InjectScriptLine(line.c_str(), 0)) << line;
        const int exit = ShellMain(GetModuleHandleA(nullptr), SW_SHOWNORMAL);
        if (getenv("GAME_KEEP_TRACE"))
            fs::copy_file(trace, getenv("GAME_KEEP_TRACE"), fs::copy_options::overwrite_existing);
        tvwin32::ClearInjectedInput();
        frames_.clear();
        std::ifstream in(trace);
        for (std::string line; std::getline(in, line);)
            frames_.push_back(Frame{line});
        return exit;
    }
    const Frame* FirstPlaying() const {
        for (const Frame& f : frames_)
            if (f.Number("playing") == 1) return &f;
        return nullptr;
    }
    bool Said(const std::string& text) const {
        for (const std::string& d : g_debug)
            if (d.find(text) != std::string::npos) return true;
        return false;
    }

    gametest::TempFolder folder_;
    std::vector<Frame> frames_;
};

// The menu's first entry is "Level", the second "Start": Down selects
// Start, Right switches it on.
const std::vector<std::string> kStartLevelOne = {"0 dialog button 1", "100 key down Down",
                                                 "110 key up Down",   "200 key down Right",
                                                 "210 key up Right",  "3000 key down Escape"};
const std::vector<std::string> kStartLevelTwo = {
    "0 dialog button 1", "100 key down Right", "110 key up Right", "150 key down Down",
    "160 key up Down",   "200 key down Right", "210 key up Right", "3000 key down Escape"};

TEST_F(GameRun, MenuPhaseThenLevelOne) {
    ASSERT_EQ(Run(kStartLevelOne), 0);
    ASSERT_GT(frames_.size(), 250u);
    // Before Start nothing moves and the menu is drawn.
    EXPECT_EQ(frames_[5].Number("playing"), 0);
    EXPECT_NEAR(frames_[5].Position("player").y, 200, 1e-3);
    EXPECT_GT(g_textDraws, 0);
    const Frame* first = FirstPlaying();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Number("level"), 0);
    // The first playing frame has no time; the player then falls onto the
    // fort's ground (y 0) and stands at the eye height.
    EXPECT_EQ(first->Number("dt"), 0);
    const Frame& last = frames_.back();
    EXPECT_NEAR(last.Position("player").y, 25, 1e-2);
    EXPECT_EQ(last.Number("health"), 100);
    EXPECT_NEAR(last.Number("dt"), 0.01, 1e-6);
    // The enemy was lifted onto the ground.
    EXPECT_NEAR(last.Position("enemy").y, 35, 1e-2);
    EXPECT_FALSE(Said("Cannot create world."));
}

TEST_F(GameRun, LevelTwoReplacesTheWorld) {
    ASSERT_EQ(Run(kStartLevelTwo), 0);
    const Frame* first = FirstPlaying();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Number("level"), 1);
    // The hills' ground is at 50.
    EXPECT_NEAR(frames_.back().Position("player").y, 75, 1e-2);
    EXPECT_NEAR(frames_.back().Position("enemy").y, 85, 1e-2);
}

// Both lights belong to the world that is drawn, from the first menu frame
// on and after the hills replace the fort.
TEST_F(GameRun, TheWorldIsLitBehindTheMenuAndInPlay) {
    struct Sample {
        int menuLit = 0, menuUnlit = 0, playLit = 0, playUnlit = 0;
    };
    static Sample sample;
    for (const auto* script : {&kStartLevelOne, &kStartLevelTwo}) {
        sample = Sample{};
        game.frameDrawn = [] {
            const bool lit = game.world && game.ambientLight && game.mainLight &&
                             TvLightGetWorld(game.ambientLight) == game.world &&
                             TvLightGetWorld(game.mainLight) == game.world;
            int& count = game.playing ? (lit ? sample.playLit : sample.playUnlit)
                                      : (lit ? sample.menuLit : sample.menuUnlit);
            ++count;
        };
        ASSERT_EQ(Run(*script), 0);
        game.frameDrawn = nullptr;
        EXPECT_GT(sample.menuLit, 0);
        EXPECT_EQ(sample.menuUnlit, 0);
        EXPECT_GT(sample.playLit, 0);
        EXPECT_EQ(sample.playUnlit, 0);
    }
    EXPECT_FALSE(Said("Cannot create ambient light."));
}

TEST_F(GameRun, MissingHillsFallBackToTheFort) {
    fs::remove("models/hills.tvs");
    ASSERT_EQ(Run(kStartLevelTwo), 0);
    const Frame* first = FirstPlaying();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Number("level"), 0);
    EXPECT_TRUE(Said("Cannot create world."));
    EXPECT_NEAR(frames_.back().Position("player").y, 25, 1e-2);
}

TEST_F(GameRun, MissingFortEndsTheProgramAtStart) {
    fs::remove("models/fort.tvs");
    Run({"0 dialog button 1", "3000 key down Escape"});
    EXPECT_TRUE(Said("Cannot create world."));
    EXPECT_TRUE(frames_.empty());
}

TEST_F(GameRun, WalkingAndFiringWithTheMouse) {
    std::vector<std::string> script = kStartLevelOne;
    script.pop_back();
    for (const char* line :
         {"1500 key down Up", "1600 button down left 320 240", "1700 move 330 240",
          "1710 move 340 240", "2500 button up left 320 240", "2600 key up Up",
          "3000 key down Escape"})
        script.push_back(line);
    ASSERT_EQ(Run(script), 0);
    // One shot a frame while the button is held, unless caught.
    int held = 0, shots = 0, maxProjectiles = 0;
    for (const Frame& f : frames_) {
        const double clock = f.Number("clock");
        const bool firing = clock > 1610 && clock < 2500 && !f.Has("\"caught\"");
        held += firing ? 1 : 0;
        shots += (firing && f.Has("\"shot\"")) ? 1 : 0;
        EXPECT_FALSE(!(clock > 1600 && clock < 2510) && f.Has("\"shot\"")) << f.line;
        maxProjectiles = std::max(maxProjectiles, int(f.Number("projectiles")));
    }
    EXPECT_GT(held, 0);
    EXPECT_EQ(shots, held);
    EXPECT_LE(maxProjectiles, 50);
    if (held >= 50) {
        EXPECT_EQ(maxProjectiles, 50);
    }
    // The flames burn on the enemy from the start of play.
    EXPECT_GT(frames_.back().Number("flames"), 0);
    // The mouse turned the view to the right.
    EXPECT_GT(std::fabs(frames_.back().Number("yaw") - 45), 0.1);
}

// On the generated data, a player who stands still at the start is found
// and caught: from then on the player is frozen at eye height 1.
TEST_F(GameRun, GeneratedDataTheCreatureCatchesAStandingPlayer) {
    std::vector<std::string> script = kStartLevelOne;
    script.back() = "60000 key down Escape";
    ASSERT_EQ(Run(script), 0);
    size_t caughtAt = 0;
    for (size_t i = 0; i < frames_.size() && !caughtAt; ++i)
        if (frames_[i].Has("\"catch\"")) caughtAt = i;
    ASSERT_GT(caughtAt, 0u);
    const Frame& before = frames_[caughtAt - 1];
    EXPECT_EQ(before.Has("\"state\":\"attack\""), true) << before.line;
    for (size_t i = caughtAt; i < frames_.size(); ++i) {
        EXPECT_TRUE(frames_[i].Has("\"mode\":\"caught\"")) << frames_[i].line;
        if (i > caughtAt) {
            EXPECT_EQ(frames_[i].Number("eye"), 1);
        }
    }
}

} // namespace

namespace {

gametest::Aimer* g_aimer = nullptr;

// On the generated data, from the dialog through the menu: the player turns
// towards the creature and fires until it dies; the dead clump stands where
// the creature fell, facing its heading, and the reduced death animations
// are written on the first death and read back on the next run.
TEST_F(GameRun, GeneratedDataPlayThroughToTheCreaturesDeath) {
    std::vector<std::string> script = kStartLevelOne;
    script.back() = "20000 key down Escape";
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        gametest::Aimer aimer;
        g_aimer = &aimer;
        game.frameDrawn = [] { g_aimer->Step(); };
        ASSERT_EQ(Run(script), 0);
        game.frameDrawn = nullptr;
        // GAME_KEEP_SCRIPT=FILE keeps the whole run as an input script.
        if (getenv("GAME_KEEP_SCRIPT") && run == 0) {
            std::ofstream out(getenv("GAME_KEEP_SCRIPT"));
            for (const std::string& line : script)
                if (line.find("Escape") == std::string::npos) out << line << "\n";
            out << aimer.log() << script.back() << "\n";
        }
        int shots = 0, hits = 0, deaths = 0, deathFrame = -1;
        int written[2] = {0, 0};
        for (size_t i = 0; i < frames_.size(); ++i) {
            const Frame& f = frames_[i];
            shots += f.Has("\"shot\"");
            hits += f.Has("\"hit\"");
            written[0] += f.Has("\"written models/duplicates.anm\"");
            written[1] += f.Has("\"written models/optimised.anm\"");
            if (f.Has("\"death\"")) {
                ++deaths;
                deathFrame = int(i);
            }
        }
        ASSERT_EQ(deaths, 1);
        EXPECT_EQ(hits, 100);
        EXPECT_GE(shots, 100);
        EXPECT_EQ(frames_.back().Number("health"), 0);
        EXPECT_FALSE(frames_[size_t(deathFrame)].Has("\"mode\":\"caught\""));
        // The clump appears on the death frame's render, at the creature's
        // last place, facing the creature's heading, animated.
        const Frame& fell = frames_[size_t(deathFrame)];
        ASSERT_TRUE(fell.Has("\"dead\":{")) << fell.line;
        const TvVec3 at = fell.Position("enemy"), dead = fell.Position("dead");
        EXPECT_NEAR(dead.x, at.x, 1e-3);
        EXPECT_NEAR(dead.y, at.y, 1e-3);
        EXPECT_NEAR(dead.z, at.z, 1e-3);
        const double heading = fell.Number("heading"), facing = fell.Number("facing");
        EXPECT_NEAR(std::remainder(facing - heading, 360.0), 0.0, 0.01) << fell.line;
        EXPECT_EQ(fell.Number("animated"), 1);
        // Written once, then found.
        EXPECT_EQ(written[0], run == 0 ? 1 : 0);
        EXPECT_EQ(written[1], run == 0 ? 1 : 0);
        EXPECT_TRUE(fs::exists("models/duplicates.anm"));
        EXPECT_TRUE(fs::exists("models/optimised.anm"));
    }
}

} // namespace

namespace {

// The stored script that plays from the dialog to the creature's death
// (kept for demonstrations) still does so on the generated data.
TEST_F(GameRun, GeneratedDataTheStoredKillScriptKillsTheCreature) {
    std::ifstream in(std::string(TV_GAME_TEST_DATA) + "/game_kill.script");
    ASSERT_TRUE(in.good());
    std::vector<std::string> script;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') script.push_back(line);
    ASSERT_EQ(Run(script), 0);
    int hits = 0, deaths = 0;
    for (const Frame& f : frames_) {
        hits += f.Has("\"hit\"");
        deaths += f.Has("\"death\"");
    }
    EXPECT_EQ(hits, 100);
    EXPECT_EQ(deaths, 1);
    EXPECT_TRUE(frames_.back().Has("\"dead\":{")) << frames_.back().line;
}

} // namespace
