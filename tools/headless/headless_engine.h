// An engine brought up on a device system that renders nothing, for tools
// and benchmarks that only read, build and write files; tests bring it up
// on their own device system through the same steps.
//
// Owns: one engine session (init, the caller's plugin attach calls, open,
// start) and its teardown in reverse, undoing only the steps that succeeded.
// One at a time per process, like the engine itself.
#pragma once

#include "engine/core/engine.h"

#include <functional>
#include <initializer_list>

namespace tvtools {

struct HeadlessOptions {
    const TvMemoryFuncs* memory = nullptr; // null: the C library's
    TvUInt32 flags = 0;                    // TvEngineInit flags
    TvUInt32 arenaSize = 0;                // resource arena bytes
    // Device system to bring the engine up on; null: one that answers
    // bring-up and refuses everything else.
    const TvDeviceSystem* system = nullptr;
    // What the engine is opened on (a window for a real device); null: a
    // dummy the headless device ignores.
    void* openParam = nullptr;
    // Runs between open and start (choosing a video mode, say); a failure
    // stops the bring-up.
    std::function<TvBool()> beforeStart = nullptr;
};

class HeadlessEngine {
  public:
    // A plugin attach call: answers non-zero on success.
    using Attach = std::function<TvBool()>;
    // `attach` runs between init and open, in the order given; the first
    // that fails stops the bring-up.
    explicit HeadlessEngine(std::initializer_list<Attach> attach = {},
                            const HeadlessOptions& options = {});
    ~HeadlessEngine();
    HeadlessEngine(const HeadlessEngine&) = delete;
    HeadlessEngine& operator=(const HeadlessEngine&) = delete;
    bool ok() const { return started_; }
    // Stops and starts the engine again, which empties the stored error.
    void Restart();

  private:
    bool initialised_ = false, opened_ = false, started_ = false;
};

} // namespace tvtools
