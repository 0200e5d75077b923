// The benchmark scene drawn straight on OpenGL 3.3 in a window of its own:
// one buffer pair per sector, one draw per sector and material, a Lambert
// shader with the same two lights, and the character in its bind pose.
#pragma once

#include <cstdint>
#include <memory>

class GlBaseline {
  public:
    GlBaseline();
    ~GlBaseline();
    // offscreen: draw into a colour texture and depth buffer of its own and
    // blit it to the window before the swap, as the device presents its back
    // buffer; otherwise straight into the window's framebuffer.
    bool Open(int materials, bool offscreen);
    void Frame();
    // Waits until the frames drawn so far are done.
    void Finish();
    std::uint64_t draws() const;

  private:
    struct State;
    std::unique_ptr<State> s_;
};
