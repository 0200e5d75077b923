// The frame trace: one JSON line per idle step, for tests and for anyone
// checking the game against its numbers.
#include "game/game.h"
#include "game/game_internal.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Writes one JSON object per line to the file named by the TV_GAME_TRACE environment variable.
// Each line records frame timing, the camera's position and yaw, the player's movement, the enemy,
// any dead clump, projectile and flame counts, and the frame's event names. GameTraceOpen must run
// before GameTraceFrame writes anything. With the variable unset or empty, g_trace stays null and
// every frame call returns at once. The helpers below read the shared player, weapon and enemy
// records and print fragments straight into the open file, so the JSON is only well formed if
// GameTraceFrame calls them in its fixed order.
FILE* g_trace = nullptr;

// The checks run in priority order. A caught player reports caught even while falling, and any
// nonzero vertical speed counts as air before crouch or movement are looked at.
const char* MovementMode(void) {
    if (player.caught) return "caught";
    if (player.verticalSpeed != 0.0f) return "air";
    if (player.crouched) return "crouch";
    if (player.forwardSpeed != 0.0f || player.strafeSpeed != 0.0f) return "move";
    return "stand";
}

// Counts active slots over the whole pool capacity, not just the slots spawned so far. With no
// pool it reports zero.
int32_t LiveProjectiles(void) {
    if (!weapon.pool) return 0;
    int32_t n = 0;
    for (int32_t i = 0; i < weapon.pool->capacity; ++i)
        n += weapon.pool->records[i].active ? 1 : 0;
    return n;
}

void Vec(const char* name, const TvVec3& v) {
    std::fprintf(g_trace, "\"%s\":[%.4f,%.4f,%.4f]", name, double(v.x), double(v.y), double(v.z));
}

} // namespace

void GameTraceOpen(void) {
    // Closing first lets a second open start a fresh file instead of keeping the previous handle
    // open.
    GameTraceClose();
    const char* path = std::getenv("TV_GAME_TRACE");
    if (path && *path) g_trace = std::fopen(path, "w");
}

void GameTraceClose(void) {
    if (g_trace) std::fclose(g_trace);
    g_trace = nullptr;
}

void GameTraceFrame(void) {
    if (!g_trace) return;
    std::fprintf(
        g_trace,
        "{\"frame\":%u,\"clock\":%u,\"time\":%.4f,\"dt\":%.4f,\"playing\":%d,\"level\":%d,",
        game.frameNumber, unsigned(ShellMilliseconds()), game.playTime, double(game.frameTime),
        int(game.playing), int(game.level));
    std::fprintf(g_trace, "\"player\":{");
    TvVec3 pos = {0, 0, 0};
    float yaw = 0.0f;
    if (game.camera) {
        const TvMatrix* m = TvFrameGetMatrix(TvCameraGetFrame(game.camera));
        pos = m->pos;
        // atan2(at.x, at.z) gives the heading about y in degrees, zero when the camera looks along
        // +z. For example, at = (1, 0, 0) gives 90 and at = (0, 0, -1) gives 180.
        yaw = float(std::atan2(double(m->at.x), double(m->at.z)) * 180.0 / M_PI);
    }
    Vec("pos", pos);
    std::fprintf(g_trace,
                 ",\"yaw\":%.3f,\"pitch\":%.3f,\"mode\":\"%s\",\"forward\":%.3f,\"strafe\":%.3f,"
                 "\"vertical\":%.3f,\"eye\":%.3f},",
                 double(yaw), double(player.pitchTotal), MovementMode(),
                 double(player.forwardSpeed), double(player.strafeSpeed),
                 double(player.verticalSpeed), double(player.eyeHeight));
    std::fprintf(g_trace, "\"enemy\":{");
    TvVec3 e = {0, 0, 0};
    if (enemy.clump) e = TvFrameGetMatrix(TvClumpGetFrame(enemy.clump))->pos;
    Vec("pos", e);
    const char* state = enemy.health <= 0 ? "dead" : enemy.attacking ? "attack" : "walk";
    std::fprintf(g_trace, ",\"heading\":%.3f,\"state\":\"%s\",\"health\":%d,\"turn\":%.4f},",
                 double(enemy.heading), state, int(enemy.health), double(enemy.turnState));
    if (death.clump) {
        // The dead clump: where it stands and which way it faces (degrees
        // about y, as the enemy's heading).
        const TvMatrix* d = TvFrameGetMatrix(TvClumpGetFrame(death.clump));
        std::fprintf(g_trace, "\"dead\":{");
        Vec("pos", d->pos);
        std::fprintf(g_trace, ",\"facing\":%.3f,\"animated\":%d},",
                     std::atan2(double(d->at.x), double(d->at.z)) * 180.0 / M_PI,
                     death.current ? 1 : 0);
    }
    std::fprintf(g_trace, "\"projectiles\":%d,\"flames\":%d,\"deathClock\":%.4f,\"events\":[",
                 int(LiveProjectiles()), int(game.flames ? game.flames->liveCount : 0),
                 double(game.deathClock));
    for (int32_t i = 0; i < game.eventCount; ++i)
        std::fprintf(g_trace, "%s\"%s\"", i ? "," : "", game.events[i]);
    std::fprintf(g_trace, "]}\n");
    // Flushing after each line keeps the file complete up to the last frame, even if
    // GameTraceClose never runs.
    std::fflush(g_trace);
}
