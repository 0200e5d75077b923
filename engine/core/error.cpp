// Error reporting: the first error recorded while the engine is started wins.
//
// The stored error lives in the error module's data on the engine instance,
// which is constructed at TvEngineStart; outside that window (before the
// first start, between stop and the next start, after close) errors are
// dropped. Nothing in the engine reads the stored error to decide what to
// do: it is there for the application and for diagnosis.
#include "engine/core/engine_internal.h"

namespace tvcore {

namespace {
TvInt32 errorOffset = -1;
TvInt32 errorInstances = 0;

TvError* Stored() {
    if (errorInstances <= 0 || errorOffset < 0) return nullptr;
    return TvEngineModule<TvError>(errorOffset);
}
} // namespace

void* ErrorModuleOpen(void* engine, TvInt32 offset, TvInt32) {
    errorOffset = offset;
    ++errorInstances;
    TvError* e = TvPluginData<TvError>(engine, offset);
    e->moduleId = 0;
    e->code = tvERRNOERROR;
    return engine;
}

void* ErrorModuleClose(void* engine, TvInt32, TvInt32) {
    --errorInstances;
    return engine;
}

} // namespace tvcore

using namespace tvcore;

TvError* TvErrorSet(TvError* error) {
    if (!error) return nullptr;
    TvError* stored = Stored();
    if (stored && stored->moduleId == 0 && stored->code == tvERRNOERROR) {
        stored->moduleId = (error->code & 0x80000000u) ? 0 : error->moduleId;
        stored->code = error->code;
    }
    return error;
}

TvError* TvErrorGet(TvError* error) {
    if (TvError* stored = Stored()) {
        *error = *stored;
    } else {
        error->moduleId = 0;
        error->code = tvERRNOERROR;
    }
    return error;
}

void TvErrorRaise(TvUInt32 moduleId, TvUInt32 code) {
    TvError e{moduleId, code};
    TvErrorSet(&e);
}
