// A headless scene for the game's tests: an engine on the table device with
// the game's plugins and the file systems, working in a temporary folder of
// its own, and builders for small levels, characters and animations that
// are written there as the game's files.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/anim/anim.h"
#include "engine/core/stream.h"
#include "engine/world/world.h"
#include "game/game.h"
#include "shell/filesystem.h"
#include "tests/support/engine_session.h"
#include "tests/support/table_device.h"

namespace gametest {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, made current for the
// test's lifetime and removed afterwards.
class TempFolder {
  public:
    TempFolder() {
        previous_ = fs::current_path();
        std::string pattern = (fs::temp_directory_path() / "cinder-game-XXXXXX").string();
        if (mkdtemp(pattern.data())) path_ = pattern;
        fs::current_path(path_);
        fs::create_directories("models/textures");
        fs::create_directories("textures");
    }
    ~TempFolder() {
        fs::current_path(previous_);
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path previous_, path_;
};

// Standard functions that let cameras and rasters exist without a device.
inline void AnswerStandards(tvtest::TableDevice& device) {
    device.Set(tvDEVREQ_STANDARDS, [](void* out, void*, TvInt32) -> TvBool {
        auto* fns = static_cast<TvStandardFn*>(out);
        auto yes = [](void*, void*, TvInt32) -> TvBool { return 1; };
        for (TvInt32 i :
             {tvDEV_CAMERA_BEGIN, tvDEV_CAMERA_END, tvDEV_CAMERA_CLEAR, tvDEV_RASTER_CREATE,
              tvDEV_RASTER_DESTROY, tvDEV_SHOW_RASTER, tvDEV_RASTER_FROM_IMAGE})
            fns[i] = yes;
        return 1;
    });
}

struct Key {
    float time;
    TvQuat rotation;
    TvVec3 translation;
};

// Standard keys laid out in playing order (first keys, second keys, then by
// the time of each node's previous key).
TvAnimation* BuildAnimation(const std::vector<std::vector<Key>>& nodes);
// Two nodes, rotating about y by `degrees` over `duration` with `keys`
// keys per node; with `secondStill` the second node keeps its first pose.
TvAnimation* TurningAnimation(float duration, float degrees, int keys, bool secondStill = false);

// A flat square level of half-size `half` with its ground at `groundY`
// (the box runs from groundY - 100 to groundY + 200), one sector with its
// collision tree.
TvWorld* FlatWorld(float half, float groundY);
// A small box clump with normals; `withHierarchy` adds a two-node bone
// hierarchy below the root (node ids 1 and `upperId`).
TvClump* BoxClump(float size, bool withHierarchy, int upperId = 1023, int frames = 1);

bool WriteWorld(const char* path, TvWorld* world);
bool WriteClump(const char* path, TvClump* clump);
bool WriteAnimation(const char* path, TvAnimation* animation);
// Writes what a run reads: both levels (fort ground at 0, hills at 50),
// enemy, gun, skybox, the two enemy animations, the dead clump and its
// uncompressed death animation.
void WriteGameFiles(bool hills = true);

// A scripted hand for whole runs, called once each playing frame is drawn:
// it turns the view with mouse moves towards where the creature will be
// when a shot reaches it, and holds the left button while the creature
// lives, stands within `range` and within `fireAngle` degrees of the view.
// Its input goes through the platform's input queue like a script's, so
// the run stays deterministic on the test clock.
class Aimer {
  public:
    explicit Aimer(float range = 250.0f, float fireAngle = 8.0f)
        : range_(range), fireAngle_(fireAngle) {}
    void Step();
    // What it did, as lines of an input script.
    const std::string& log() const { return log_; }

  private:
    void Send(const char* line, DWORD now);
    std::string log_;
    float range_, fireAngle_;
    bool firing_ = false;
    bool seen_ = false;
    TvVec3 lastSeen_{0, 0, 0};
    DWORD lastTime_ = 0;
};

// An engine on the table device with the game's plugins and the file
// systems; the destructor tears the game down first.
class GameEngine {
  public:
    GameEngine();
    ~GameEngine();
    bool ok() const { return ok_; }

  private:
    tvtest::TableDevice device_;
    std::optional<tvtest::EngineSession> session_;
    bool ok_ = false;
};

class GameScene : public ::testing::Test {
  protected:
    GameScene() = default;
    void SetUp() override { ASSERT_TRUE(engine_.ok()); }
    // World, camera (at the centre, on the ground) and, when asked, a run.
    void LoadLevel(int level = 0);
    void StartRun();
    // Puts the camera's eye at (x, y, z) without turning it.
    void PlaceCamera(float x, float y, float z);
    void PlaceEnemy(float x, float y, float z);
    TvVec3 CameraPosition() const;
    TvVec3 EnemyPosition() const;

    TempFolder folder_;
    GameEngine engine_;
};

} // namespace gametest
