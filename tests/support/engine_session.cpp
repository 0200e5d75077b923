/*
 * Brings a headless engine up on either a real device system named in the options or a table
 * device (the test's, or one the session makes and owns) whose activation is handed to the engine.
 * Either way, OpenFiles runs last. The destructor closes the file-system manager before the engine
 * is reset.
 */
#include "tests/support/engine_session.h"

#include "shell/filesystem.h"

namespace tvtest {

EngineSession::EngineSession(std::initializer_list<Attach> attach, const SessionOptions& options) {
    if (options.system) {
        engine_.emplace(attach, tvtools::HeadlessOptions{options.memory, options.flags,
                                                         options.arenaSize, options.system,
                                                         options.openParam, options.beforeStart});
        ok_ = engine_->ok();
        OpenFiles(options);
        return;
    }
    if (options.device) {
        device_ = options.device;
    } else {
        own_ = std::make_unique<TableDevice>();
        device_ = own_.get();
    }
    if (options.cameraStandards) {
        // The engine is handed a fill-in function that writes camera begin and end entries that
        // always succeed into its standards table.
        device_->Set(tvDEVREQ_STANDARDS, [](void* out, void*, TvInt32) -> TvBool {
            auto* fns = static_cast<TvStandardFn*>(out);
            fns[tvDEV_CAMERA_BEGIN] = [](void*, void*, TvInt32) -> TvBool { return 1; };
            fns[tvDEV_CAMERA_END] = [](void*, void*, TvInt32) -> TvBool { return 1; };
            return 1;
        });
    }
    engine_.emplace(attach,
                    tvtools::HeadlessOptions{options.memory, options.flags, options.arenaSize,
                                             device_->Activate(), nullptr, options.beforeStart});
    ok_ = engine_->ok();
    OpenFiles(options);
}

void EngineSession::OpenFiles(const SessionOptions& options) {
    if (ok_ && options.files) {
        files_ = TvFsManagerOpen(-1) != 0;
        // files_ records the open alone, so the destructor closes the manager even when the mount
        // then fails and ok_ turns false.
        ok_ = files_ && TvFsMount();
    }
}

EngineSession::~EngineSession() {
    if (files_) TvFsManagerClose();
    engine_.reset();
}

} // namespace tvtest
