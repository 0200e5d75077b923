// tvdemo-record LEVEL OUT.script [SECONDS-AFTER-DEATH]
//
// Plays one run of the game in the current folder (the game's data) on the
// test clock and records its input as a script (TV_INPUT_RECORD), the way
// a person's play is recorded: answer the device dialog, pick the level in
// the menu (1 the fort, 2 the hills), switch Start on, then turn towards
// the creature with the mouse and fire while it is in front and in range,
// until it dies; the run ends with Escape a few seconds later. The script
// replays to the same frames with TV_TEST_CLOCK=10.
#include "game/game.h"
#include "shell/shell.h"

#include "engine/core/camera.h"
#include "engine/core/frame.h"
#include "engine/world/world.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr float kRange = 220.0f;    // fire only at the creature closer than this
constexpr double kFireAngle = 6.0;  // ... and within this many degrees of the view
constexpr DWORD kGiveUpMs = 120000; // a run that never kills ends here

DWORD g_afterDeathMs = 3000;
DWORD g_deathAt = 0;
bool g_ending = false;
bool g_firing = false;
bool g_seen = false;
TvVec3 g_lastSeen{0, 0, 0};
DWORD g_lastTime = 0;

void Inject(const char* line) {
    tvwin32::InjectScriptLine(line, ShellMilliseconds());
}

void Step() {
    const DWORD now = ShellMilliseconds();
    if (!g_ending && (now > kGiveUpMs || (g_deathAt && now - g_deathAt >= g_afterDeathMs))) {
        Inject("0 key down Escape");
        g_ending = true;
    }
    if (!game.playing || !game.camera || !enemy.clump) return;
    if (enemy.health <= 0) {
        if (!g_deathAt) g_deathAt = now;
        if (g_firing) Inject("0 button up left 320 240");
        g_firing = false;
        return;
    }
    const TvMatrix* c = TvFrameGetMatrix(TvCameraGetFrame(game.camera));
    const TvVec3 e = TvFrameGetMatrix(TvClumpGetFrame(enemy.clump))->pos;
    // Lead the creature by its motion over the flight of a shot (500 units
    // a second).
    TvVec3 aim = e;
    if (g_seen && now > g_lastTime) {
        const float dt = float(now - g_lastTime) * 0.001f;
        const TvVec3 d = TvVec3Sub(e, c->pos);
        aim = TvVec3Add(e, TvVec3Scale(TvVec3Sub(e, g_lastSeen), TvVec3Length(&d) / 500.0f / dt));
    }
    g_seen = true;
    g_lastSeen = e;
    g_lastTime = now;
    const double dx = double(aim.x - c->pos.x), dz = double(aim.z - c->pos.z);
    const double dy = double(aim.y - (c->pos.y - 12.0f)); // shots leave below the eye
    const double ax = double(c->at.x), az = double(c->at.z);
    const double turn = std::atan2(az * dx - ax * dz, ax * dx + az * dz) * 180.0 / M_PI;
    const double want = std::atan2(dy, std::sqrt(dx * dx + dz * dz)) * 180.0 / M_PI;
    const double have = -double(player.pitchTotal);
    // A person's hand: at most 200 pixels (10 degrees) a frame.
    const int across = std::clamp(int(std::lround(-turn / 0.05)), -200, 200);
    const int down = std::clamp(int(std::lround((have - want) / 0.05)), -100, 100);
    char line[96];
    if (across != 0 || down != 0) {
        std::snprintf(line, sizeof line, "0 move %d %d", 320 + across, 240 + down);
        Inject(line);
    }
    const TvVec3 gap = TvVec3Sub(e, c->pos);
    const bool fire = !player.caught && std::fabs(turn) < kFireAngle && TvVec3Length(&gap) < kRange;
    if (fire != g_firing) {
        std::snprintf(line, sizeof line, "0 button %s left 320 240", fire ? "down" : "up");
        Inject(line);
        g_firing = fire;
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3 || (std::string(argv[1]) != "1" && std::string(argv[1]) != "2")) {
        std::fprintf(stderr, "usage: tvdemo-record 1|2 OUT.script [SECONDS-AFTER-DEATH]\n");
        return 2;
    }
    if (argc > 3) g_afterDeathMs = DWORD(std::strtoul(argv[3], nullptr, 10) * 1000);
    setenv("TV_TEST_CLOCK", "10", 1);
    setenv("TV_INPUT_RECORD", argv[2], 1);
    unsetenv("TV_INPUT_SCRIPT");
    tvwin32::CatchQuitSignals();
    tvwin32::SetCommandLineText("cinder-dash");
    tvwin32::ApplyEnvironment();
    // The menu: "Level" first (Right picks 2), then Down to "Start" and
    // Right to switch it on.
    tvwin32::InjectScriptLine("500 dialog button 1", 0);
    DWORD t = 1500;
    char line[64];
    auto key = [&](const char* name) {
        std::snprintf(line, sizeof line, "%u key down %s", unsigned(t), name);
        tvwin32::InjectScriptLine(line, 0);
        std::snprintf(line, sizeof line, "%u key up %s", unsigned(t + 120), name);
        tvwin32::InjectScriptLine(line, 0);
        t += 700;
    };
    if (std::string(argv[1]) == "2") key("Right");
    key("Down");
    key("Right");
    game.frameDrawn = Step;
    const int code = ShellMain(GetModuleHandleA(nullptr), SW_SHOWNORMAL);
    if (!g_deathAt) {
        std::fprintf(stderr, "tvdemo-record: the creature did not die\n");
        return 1;
    }
    std::printf("tvdemo-record: the creature died at %u ms; %s written\n", unsigned(g_deathAt),
                argv[2]);
    return code;
}
