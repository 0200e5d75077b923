/*
 * Answers engine device requests from a per-object table. Install or Activate points the static
 * current_ at this object and hands the engine a TvDeviceSystem whose request function is the
 * static Handle. Handle logs each request and dispatches it to the current object's answer.
 */
#include "tests/support/table_device.h"

#include <cstring>

namespace tvtest {

TableDevice* TableDevice::current_ = nullptr;

TableDevice::TableDevice() {
    record.gamma = 1.0f;
    record.request = Handle;
    record.depthNear = 0.0f;
    record.depthFar = 1.0f;
    // Open, close, start, stop and standards all succeed without touching their buffers.
    auto ok = [](void*, void*, TvInt32) -> TvBool { return 1; };
    for (TvInt32 r :
         {tvDEVREQ_OPEN, tvDEVREQ_CLOSE, tvDEVREQ_START, tvDEVREQ_STOP, tvDEVREQ_STANDARDS})
        answers_[r] = ok;
    answers_[tvDEVREQ_GETDEVICE] = [this](void* out, void*, TvInt32) -> TvBool {
        std::memcpy(out, &record, sizeof(TvDevice));
        return 1;
    };
}

// Only the active device detaches itself, so destroying an inactive one leaves the engine's device
// system alone.
TableDevice::~TableDevice() {
    if (current_ == this) {
        current_ = nullptr;
        TvEngineSetDeviceSystem(nullptr);
    }
}

void TableDevice::Install(TvBool (*engineInit)(void)) {
    TvEngineSetDeviceSystem(Activate(engineInit));
}

const TvDeviceSystem* TableDevice::Activate(TvBool (*engineInit)(void)) {
    current_ = this;
    system_ = TvDeviceSystem{&record, engineInit};
    return &system_;
}

// With no active device, a request answers 0 and is not logged.
TvBool TableDevice::Handle(TvInt32 request, void* out, void* inOut, TvInt32 number) {
    TableDevice* self = current_;
    if (!self) return 0;
    self->log_.push_back(request);
    auto it = self->answers_.find(request);
    return it == self->answers_.end() ? 0 : it->second(out, inOut, number);
}

} // namespace tvtest
