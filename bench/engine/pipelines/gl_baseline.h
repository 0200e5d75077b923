// The benchmark scene drawn straight on OpenGL 3.3 in a window of its own,
// as a hand-written renderer would draw the engine's picture: static buffers,
// one buffer pair per sector and one draw per sector and material, the same
// ambient and directional light, the character skinned on the GPU from a
// two-bone palette with the engine's weights, and the flames as per-particle
// coloured quads facing the camera, blended by source alpha onto the frame.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class GlBaseline {
  public:
    GlBaseline();
    ~GlBaseline();
    // offscreen: draw into a colour texture and depth buffer of its own and
    // blit it to the window before the swap, as the device presents its back
    // buffer; otherwise straight into the window's framebuffer.
    bool Open(int materials, bool offscreen);
    // Draws the next frame: the scene's clock moves on by 0.05 each frame.
    void Frame();
    // Draws the scene at clock t and reads the frame back, top-down RGBA.
    bool Snapshot(float t, std::vector<std::uint8_t>* rgba);
    // Waits until the frames drawn so far are done.
    void Finish();
    std::uint64_t draws() const;

  private:
    void Draw(float t);
    struct State;
    std::unique_ptr<State> s_;
};
