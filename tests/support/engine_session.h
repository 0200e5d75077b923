// The one way tests bring an engine up: a table-driven device system (the
// session's own or the test's), the plugin attach calls the test names
// (run between Init and Open, like the headless tool engine's), Open and
// Start; the destructor takes down only what came up.
//
//   tvtest::EngineSession engine;                                  // bare
//   tvtest::EngineSession engine{{TvWorldPluginAttach}, {.cameraStandards = true}};
//   tvtest::EngineSession engine{{}, {.memory = &TestMemory::funcs, .files = true}};
//   tvtest::EngineSession engine{{}, {.system = TvD3D9DeviceSystem(), .openParam = &window}};
//
// One session at a time per process, like the engine itself.
#pragma once

#include "engine/core/engine.h"
#include "tests/support/table_device.h"
#include "tools/headless/headless_engine.h"

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>

namespace tvtest {

struct SessionOptions {
    const TvMemoryFuncs* memory = nullptr; // null: the C library's
    TvUInt32 flags = 0;                    // TvEngineInit flags
    TvUInt32 arenaSize = 0;                // resource arena bytes
    // The device's standards answer camera begin and end with success, as
    // rendering a world needs.
    bool cameraStandards = false;
    // The file-system manager is opened and the working folder's drives are
    // mounted once the engine has started; closed before it stops.
    bool files = false;
    // The test's own table device; null: the session makes one.
    TableDevice* device = nullptr;
    // A real device system instead of a table device (no table device is
    // made), opened on `openParam` (a window), with `beforeStart` run
    // between open and start.
    const TvDeviceSystem* system = nullptr;
    void* openParam = nullptr;
    std::function<TvBool()> beforeStart = nullptr;
};

class EngineSession {
  public:
    using Attach = tvtools::HeadlessEngine::Attach;
    explicit EngineSession(std::initializer_list<Attach> attach = {},
                           const SessionOptions& options = {});
    explicit EngineSession(const SessionOptions& options) : EngineSession({}, options) {}
    ~EngineSession();
    EngineSession(const EngineSession&) = delete;
    EngineSession& operator=(const EngineSession&) = delete;

    // Every step passed (the file systems too, when asked for).
    bool ok() const { return ok_; }
    // Stopping and starting again empties the stored error, which otherwise
    // keeps the first one recorded.
    void ClearError() { engine_->Restart(); }
    // The table device (none on a real device system).
    TableDevice& device() { return *device_; }

  private:
    void OpenFiles(const SessionOptions& options);

    std::unique_ptr<TableDevice> own_;
    TableDevice* device_ = nullptr;
    std::optional<tvtools::HeadlessEngine> engine_;
    bool files_ = false, ok_ = false;
};

// The error the engine recorded last.
inline TvError StoredError() {
    TvError error;
    TvErrorGet(&error);
    return error;
}

} // namespace tvtest
