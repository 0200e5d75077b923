#include "tests/support/engine_session.h"

#include "shell/filesystem.h"

namespace tvtest {

EngineSession::EngineSession(std::initializer_list<Attach> attach, const SessionOptions& options) {
    if (options.device) {
        device_ = options.device;
    } else {
        own_ = std::make_unique<TableDevice>();
        device_ = own_.get();
    }
    if (options.cameraStandards) {
        device_->Set(tvDEVREQ_STANDARDS, [](void* out, void*, TvInt32) -> TvBool {
            auto* fns = static_cast<TvStandardFn*>(out);
            fns[tvDEV_CAMERA_BEGIN] = [](void*, void*, TvInt32) -> TvBool { return 1; };
            fns[tvDEV_CAMERA_END] = [](void*, void*, TvInt32) -> TvBool { return 1; };
            return 1;
        });
    }
    engine_.emplace(attach, tvtools::HeadlessOptions{options.memory, options.flags,
                                                     options.arenaSize, device_->Activate()});
    ok_ = engine_->ok();
    if (ok_ && options.files) {
        files_ = TvFsManagerOpen(-1) != 0;
        ok_ = files_ && TvFsMount();
    }
}

EngineSession::~EngineSession() {
    if (files_) TvFsManagerClose();
    engine_.reset();
}

} // namespace tvtest
