// An engine brought up on a device system that renders nothing, for tools
// and benchmarks that only read, build and write files.
//
// Owns: one engine session (init, the caller's plugin attach calls, open,
// start) and its teardown in reverse, undoing only the steps that succeeded.
// One at a time per process, like the engine itself.
#pragma once

#include "engine/core/engine.h"

#include <initializer_list>

namespace tvtools {

class HeadlessEngine {
  public:
    using Attach = TvBool (*)();
    // `attach` runs between init and open, in the order given.
    explicit HeadlessEngine(std::initializer_list<Attach> attach = {});
    ~HeadlessEngine();
    HeadlessEngine(const HeadlessEngine&) = delete;
    HeadlessEngine& operator=(const HeadlessEngine&) = delete;
    bool ok() const { return started_; }

  private:
    bool initialised_ = false, opened_ = false, started_ = false;
};

} // namespace tvtools
