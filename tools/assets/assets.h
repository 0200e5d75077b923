// The game's data set, made from code: levels, the creature with its
// animations, the gun, the sky, textures and the help page, written through
// the engine's own writers and builders.
//
// Owns nothing between calls. WriteDataSet brings a headless engine up and
// down itself, so no engine may be running when it is called. The output is
// the same bytes on every run: every random choice comes from fixed seeds.
#pragma once

#include <string>
#include <vector>

namespace tvassets {

// Figures the game's code assumes of the data.
constexpr float kEnemyStartX = -100.0f; // the enemy's first frame position
constexpr float kEnemyStartZ = 0.0f;
constexpr float kEnemyClearance = 35.0f; // enemy frame height above the ground
constexpr int kCreatureNodes = 21;
constexpr int kUpperBodyNodeId = 1023;
constexpr int kUpperBodyNodeIndex = 2;

// Level files and the names the game opens them by.
struct LevelInfo {
    const char* path;
    unsigned formatFlags;
    int sectors;
};
constexpr LevelInfo kLevels[] = {
    {"models/fort.tvs", 0x40000076u, 16},
    {"models/hills.tvs", 0x0000008Bu, 256},
};

// Writes the data folder under `outDir` (created when missing): models/,
// models/textures/, textures/ and readme.txt. False with a reason in
// `error` when anything cannot be made or written. `written`, when given,
// receives the relative path of every file, in the order written.
bool WriteDataSet(const std::string& outDir, std::string* error,
                  std::vector<std::string>* written = nullptr);

// Draws every model and both levels of the data folder `dataDir` (read back
// through the engine) from a few directions into one PNG picture.
bool WriteContactSheet(const std::string& dataDir, const std::string& pngPath, std::string* error);

} // namespace tvassets
