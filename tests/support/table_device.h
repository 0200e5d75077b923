// A device system for tests: answers the engine's requests from a table and
// records every request it receives, so tests can bring an engine up without
// a window or a GPU and can check the core's side of the protocol.
//
//   tvtest::TableDevice device;          // answers open, close, start, stop,
//   device.Install();                    // get device and standards
//
// Engines are brought up on it by tvtest::EngineSession (engine_session.h).
// One TableDevice is installed at a time; it must outlive the engine it serves.
#pragma once

#include "engine/core/engine.h"

#include <functional>
#include <map>
#include <vector>

namespace tvtest {

class TableDevice {
  public:
    using Answer = std::function<TvBool(void* out, void* inOut, TvInt32 number)>;

    // Starts with answers for open, close, start, stop, get device (copies
    // `record`) and standards (leaves the table as the core filled it).
    TableDevice();
    ~TableDevice();
    TableDevice(const TableDevice&) = delete;
    TableDevice& operator=(const TableDevice&) = delete;

    // Makes this the engine's device system (the engine must be uninitialised).
    void Install(TvBool (*engineInit)(void) = nullptr);
    // Makes this the device that answers requests and returns the system to
    // install (kept alive by this object).
    const TvDeviceSystem* Activate(TvBool (*engineInit)(void) = nullptr);

    // Replaces the answer to `request`; Fail/Forget make it answer 0.
    void Set(TvInt32 request, Answer answer) { answers_[request] = std::move(answer); }
    void Fail(TvInt32 request) {
        answers_[request] = [](void*, void*, TvInt32) { return 0; };
    }
    void Forget(TvInt32 request) { answers_.erase(request); }

    // Every request received, in order.
    const std::vector<TvInt32>& Log() const { return log_; }
    void ClearLog() { log_.clear(); }

    TvDevice record{}; // what get device copies out

  private:
    static TvBool Handle(TvInt32 request, void* out, void* inOut, TvInt32 number);
    static TableDevice* current_;
    TvDeviceSystem system_{};
    std::map<TvInt32, Answer> answers_;
    std::vector<TvInt32> log_;
};

} // namespace tvtest
