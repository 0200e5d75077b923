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
    bool Open(int materials);
    void Frame();
    std::uint64_t draws() const;

  private:
    struct State;
    std::unique_ptr<State> s_;
};
