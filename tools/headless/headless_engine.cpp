/*
 * Brings one engine session up, on a device system that accepts only bring-up requests or on the
 * caller's own, and tears it down in reverse order. The constructor sets initialised_, opened_ and
 * started_ only as each step succeeds, so the destructor undoes just those steps. Restart also
 * checks started_.
 */
#include "tools/headless/headless_engine.h"

#include <cstring>

namespace tvtools {
namespace {

// Kept at namespace scope because Request copies it out on tvDEVREQ_GETDEVICE. The constructor
// resets it each time.
TvDevice device;

// Answers just what bringing the engine up and down asks; every other
// request (video modes, rendering) is refused.
TvBool Request(TvInt32 request, void* out, void*, TvInt32) {
    switch (request) {
    case tvDEVREQ_OPEN:
    case tvDEVREQ_CLOSE:
    case tvDEVREQ_START:
    case tvDEVREQ_STOP:
    case tvDEVREQ_STANDARDS:
        return 1;
    case tvDEVREQ_GETDEVICE:
        std::memcpy(out, &device, sizeof device);
        return 1;
    default:
        return 0;
    }
}

} // namespace

HeadlessEngine::HeadlessEngine(std::initializer_list<Attach> attach,
                               const HeadlessOptions& options) {
    device = TvDevice{};
    device.gamma = 1.0f;
    device.request = Request;
    device.depthFar = 1.0f;
    TvDeviceSystem own{&device, nullptr};
    static int window = 1;
    if (!TvEngineSetDeviceSystem(options.system ? options.system : &own)) return;
    initialised_ = TvEngineInit(options.memory, options.flags, options.arenaSize);
    if (!initialised_) return;
    for (const Attach& a : attach)
        if (!a()) return;
    opened_ = TvEngineOpen(options.openParam ? options.openParam : &window);
    // A failing beforeStart leaves opened_ set, so the destructor still closes the engine.
    if (opened_ && options.beforeStart && !options.beforeStart()) return;
    started_ = opened_ && TvEngineStart();
}

HeadlessEngine::~HeadlessEngine() {
    if (started_) TvEngineStop();
    if (opened_) TvEngineClose();
    if (initialised_) TvEngineTerm();
    TvEngineSetDeviceSystem(nullptr);
}

void HeadlessEngine::Restart() {
    if (!started_) return;
    TvEngineStop();
    started_ = TvEngineStart();
}

} // namespace tvtools
