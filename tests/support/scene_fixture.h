// An engine on the real Direct3D 9 device (offscreen window) with the world
// layer, pipelines, hierarchies and skins attached, a camera in a world, and
// read-back of the frame. Where the device layer supplies no camera begin,
// end, clear or show of its own, this fixture supplies plain ones (view and
// projection from the camera, viewport, scene) so frames can be drawn.
#pragma once

#include "engine/pipelines/pipelines.h"
#include "engine/world/world.h"
#include "platform/d3d9/d3d9.h"
#include "tests/support/engine_session.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tvtest {

class SceneEngine {
  public:
    // Creates a window of width x height and brings the engine up on it.
    SceneEngine(int width = 64, int height = 64, TvUInt32 arenaBytes = 4u << 20);
    ~SceneEngine();
    bool ok() const { return ok_; }

    // A perspective camera at `eye` looking along +z (view window 0.5).
    TvCamera* MakeCamera(const TvVec3& eye, TvReal nearPlane = 0.1f, TvReal farPlane = 100.0f);
    // One frame: clear to `background`, begin, draw, end, read back, show.
    template <typename Fn>
    bool Frame(TvCamera* camera, Fn draw, TvRGBA background = {0, 0, 0, 255}) {
        if (!TvCameraClear(camera, &background, 3)) return false;
        if (!TvCameraBeginUpdate(camera)) return false;
        draw();
        TvCameraEndUpdate(camera);
        const bool read = Read();
        TvCameraShowRaster(camera, nullptr, 0);
        return read;
    }
    std::array<int, 4> Pixel(int x, int y) const;
    const std::vector<std::uint8_t>& Pixels() const { return pixels_; }
    int width() const { return width_; }
    int height() const { return height_; }
    // Device calls refused since the engine started.
    std::uint64_t Refusals() const;
    // Writes the last read frame as a PNG (for looking at a picture once).
    bool WritePng(const std::string& path) const;
    // Number of pixels of the last read frame whose colour differs from
    // tests/data/<name>.png by more than `tolerance` in a channel (-1 when
    // the reference is missing or of another size). With
    // TV_WRITE_REFERENCE=1 in the environment the frame is written as the
    // reference instead (to be checked by eye before it is kept) and 0 is
    // returned.
    int CompareWithReference(const std::string& name, int tolerance) const;

  private:
    bool Read();
    int width_, height_;
    std::optional<tvtest::EngineSession> session_;
    bool ok_ = false;
    HWND window_ = nullptr;
    std::vector<std::uint8_t> pixels_;
    std::uint64_t refusalsAtStart_ = 0;
};

// Largest per-channel difference between two RGBA pictures of one size.
int MaxDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

} // namespace tvtest
