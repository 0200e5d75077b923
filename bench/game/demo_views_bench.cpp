// What the engine costs over plain OpenGL in the game's own frames.
//
// The recorded demo (demo/fort.script) plays through the real game on the
// real device, on the test clock, at 640 x 480. At three moments of the
// run the play is held and one view is measured:
//   Overview  the fort as the run begins, the player looking over the level
//   Creature  the creature up close, the frame after the first shot
//   Flames    the flames at their thickest: their count has not grown for
//             ten frames, the creature still alive
// The game draws the held view (GameRender: clear, sky, flames, creature,
// world, projectiles, gun, present) in blocks of frames that alternate with
// blocks of the same frame's GL calls, recorded once from the device and
// played without the engine and the device: the frame a hand-written
// renderer sending exactly those calls would cost. "game/replay" is the
// ratio of frame times (fastest block; the median of the per-round ratios
// beside it). Per frame: draw calls, device state changes, GL calls and the
// distinct materials on screen, with draws and state changes per material.
// "differing_px" is the fraction of pixels that differ between a frame the
// game drew and the recording played over a cleared back buffer (they
// should match exactly).
#include "engine/d3d9/d3d9device.h"
#include "game/game.h"
#include "platform/d3d9/d3d9.h"
#include "platform/win32/win32.h"
#include "shell/shell.h"
#include "tools/assets/assets.h"

#include "bench/support/frame_pair.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

enum View { kOverview, kCreature, kFlames };

struct Run {
    benchmark::State* state = nullptr;
    View view = kOverview;
    bool measured = false;
    uint32_t playFrames = 0;
    int32_t lastFlames = -1;
    int steadyFrames = 0;
    std::string error;
};
Run run;

int32_t LiveProjectiles() {
    int32_t n = 0;
    for (int32_t i = 0; weapon.pool && i < weapon.pool->capacity; ++i)
        n += weapon.pool->records[i].active ? 1 : 0;
    return n;
}

bool MomentCame() {
    if (!game.playing) return false;
    ++run.playFrames;
    switch (run.view) {
    case kOverview:
        return run.playFrames == 5 && LiveProjectiles() == 0;
    case kCreature:
        return LiveProjectiles() > 0 && enemy.health > 0;
    case kFlames: {
        // New flames come every other frame; steady for ten frames means
        // as many die as are born.
        const int32_t live = game.flames ? game.flames->liveCount : 0;
        run.steadyFrames = (live > 0 && live <= run.lastFlames) ? run.steadyFrames + 1 : 0;
        run.lastFlames = std::max(live, run.lastFlames);
        return run.steadyFrames == 10 && enemy.health > 0;
    }
    }
    return false;
}

// Fraction of pixels whose colour differs between two read-backs.
double Differing(const std::vector<BYTE>& a, const std::vector<BYTE>& b) {
    if (a.size() != b.size() || a.empty()) return 1.0;
    size_t off = 0;
    for (size_t p = 0; p + 3 < a.size(); p += 4)
        off += (a[p] != b[p] || a[p + 1] != b[p + 1] || a[p + 2] != b[p + 2]) ? 1 : 0;
    return double(off) / double(a.size() / 4);
}

void Measure() {
    benchmark::State& state = *run.state;
    IDirect3DDevice9* device = TvD3D9GetDevice();
    GameRender();
    GameRender();
    // A frame whose calls can all be played again (no upload or object
    // made in it); the first frames of a view may still create some.
    tvd3d9::GlRecording* recording = nullptr;
    tvd3d9::GlRecordingInfo info;
    tvd3d9::FrameCounters counters;
    for (int attempt = 0; attempt < 5 && !recording; ++attempt) {
        recording = tvd3d9::StartGlRecording(device);
        if (!recording) break;
        GameRender();
        counters = tvd3d9::GetLastFrameCounters(device);
        if (!tvd3d9::StopGlRecording(recording, &info)) {
            tvd3d9::FreeGlRecording(recording);
            recording = nullptr;
        }
    }
    if (!recording) {
        run.error = "no frame of the view could be recorded (" + info.unplayable + ")";
        return;
    }
    // The picture the game draws, and the one the recording draws over a
    // back buffer cleared to magenta.
    UINT w = 0, h = 0;
    std::vector<BYTE> drawn, cleared, played;
    GameRender();
    tvd3d9::ReadBackBufferRGBA(device, &w, &h, &drawn);
    device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFFFF00FF, 1.0f, 0);
    tvd3d9::ReadBackBufferRGBA(device, &w, &h, &cleared);
    if (!tvd3d9::PlayGlRecording(recording) || Differing(drawn, cleared) == 0) {
        run.error = "the recording cannot be played over a cleared frame";
        tvd3d9::FreeGlRecording(recording);
        return;
    }
    tvd3d9::ReadBackBufferRGBA(device, &w, &h, &played);

    const benchpair::Result result = benchpair::Alternate(
        state, 10, [] { GameRender(); }, [&] { tvd3d9::PlayGlRecording(recording); },
        [&] { tvd3d9::FinishGl(device); });
    benchpair::Report(state, result, "game", "replay");
    const double materials = double(info.materials ? info.materials : 1);
    state.counters["draws"] = double(counters.drawCalls);
    state.counters["states"] = double(counters.stateChanges);
    state.counters["gl_calls"] = double(info.calls);
    state.counters["materials"] = double(info.materials);
    state.counters["draws/material"] = double(counters.drawCalls) / materials;
    state.counters["states/material"] = double(counters.stateChanges) / materials;
    state.counters["differing_px"] = Differing(drawn, played);
    state.counters["refused"] = double(counters.refusedCalls);
    state.counters["clock"] = double(ShellMilliseconds());
    state.counters["flames"] = double(game.flames ? game.flames->liveCount : 0);
    tvd3d9::FreeGlRecording(recording);
}

void OnFrameDrawn() {
    if (run.measured || !MomentCame()) return;
    run.measured = true;
    game.frameDrawn = nullptr;
    Measure();
    tvwin32::InjectScriptLine("0 key down Escape", ShellMilliseconds());
}

void DemoView(benchmark::State& state, View view) {
    run = Run{};
    run.state = &state;
    run.view = view;
    tvwin32::UseTestClock(0, 10);
    tvwin32::SetCommandLineText("cinder-dash");
    if (tvwin32::LoadInputScript(TV_DEMO_DIR "/fort.script", 0) <= 0) {
        state.SkipWithError("cannot read demo/fort.script");
        return;
    }
    game.frameDrawn = OnFrameDrawn;
    const int code = ShellMain(GetModuleHandleA(nullptr), SW_SHOWNORMAL);
    game.frameDrawn = nullptr;
    tvwin32::ClearInjectedInput();
    if (!run.error.empty())
        state.SkipWithError(run.error.c_str());
    else if (!run.measured)
        state.SkipWithError("the demo ended before the view's moment");
    else if (code != 0)
        state.SkipWithError("the game ended with an error");
}

BENCHMARK_CAPTURE(DemoView, Overview, kOverview)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DemoView, Creature, kCreature)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DemoView, Flames, kFlames)->Iterations(30)->Unit(benchmark::kMillisecond);

} // namespace

// The game's data set is written into a folder of its own, which is the
// working folder of the runs and goes when the benchmarks end.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
        setenv("SDL_VIDEODRIVER", "offscreen", 0);
    std::string folder = (fs::temp_directory_path() / "cinder-bench-XXXXXX").string();
    if (!mkdtemp(folder.data())) {
        std::fprintf(stderr, "cannot make a scratch folder\n");
        return 1;
    }
    const fs::path previous = fs::current_path();
    fs::current_path(folder);
    std::string error;
    int status = 0;
    if (!tvassets::WriteDataSet(".", &error)) {
        std::fprintf(stderr, "cannot write the game data: %s\n", error.c_str());
        status = 1;
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    fs::current_path(previous);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return status;
}
