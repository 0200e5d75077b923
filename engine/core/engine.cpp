// The engine instance and its lifecycle, and the device-system protocol.
//
// Lifecycle states: 0 uninitialised -> Init -> 1 initialised -> Open ->
// 2 opened -> Start -> 3 started, and back down through Stop, Close, Term.
// Every step checks the state it leaves from: calling one out of order would
// otherwise construct modules into the static copy (which has no room for
// them), free the static copy, or destruct modules twice.
#include "engine/core/core_modules.h"
#include "engine/core/engine_internal.h"

#include <cstdlib>
#include <cstring>

namespace tvcore {

namespace {

void* HeapAllocate(size_t size, TvUInt32) {
    return std::malloc(size);
}
void HeapFree(void* block) {
    std::free(block);
}
void* HeapReallocate(void* block, size_t size, TvUInt32) {
    return std::realloc(block, size);
}
void* HeapAllocateCleared(size_t count, size_t size, TvUInt32) {
    return std::calloc(count, size);
}

constexpr TvMemoryFuncs kHeapFuncs = {HeapAllocate, HeapFree, HeapReallocate, HeapAllocateCleared};

// The static record is usable before TvEngineInit: TvMalloc, TvFree and the free-list pair already
// resolve through it, and every standard slot holds TvStandardFnNone.
TvEngine MakeStaticEngine() {
    TvEngine e{};
    e.stringFuncs = defaultStringFuncs;
    e.memoryFuncs = kHeapFuncs;
    e.freeListFuncs = {FreeListTake, FreeListGiveBack};
    e.state = tvENGINESTATEUNINITIALISED;
    for (TvStandardFn& fn : e.standardFuncs)
        fn = TvStandardFnNone;
    return e;
}

// The device system linked into the program (TvEngineSetDeviceSystem).
TvDevice* systemDevice = nullptr;
TvBool (*systemEngineInit)(void) = nullptr;

// A registration step that reserves nothing and always succeeds.
TvInt32 ReservedStep() {
    return 1;
}

// Undoes a partly done or finished initialisation.
void ReleaseInitialisation() {
    // PluginRegistriesRelease runs before FreeListDestroyAll. The header places the plugin entries
    // on one of the engine's free lists, so the registries are emptied while those lists still
    // exist.
    PluginRegistriesRelease();
    FreeListDestroyAll();
}

TvInt32 Request(TvInt32 request, void* out = nullptr, void* inOut = nullptr, TvInt32 number = 0) {
    // Requests always go to the current instance's device copy. Before TvEngineOpen that is the
    // static copy, whose zeroed device has no handler, so only the core defaults answer. For
    // example, TvEngineGetNumSubSystems then returns 1.
    return TvDeviceRequest(&TvEngineInstance->device, request, out, inOut, number);
}

void ReturnToStaticInstance(TvEngine* instance) {
    // The whole fixed part is copied back, device and standard table included. TvEngineInstance is
    // switched before TvFree, so the block is released through the memory table just copied into
    // the static record.
    std::memcpy(&staticEngine, instance, sizeof(TvEngine));
    // The dirty frame list head must point at the static copy's own link.
    TvLinkListInit(&staticEngine.dirtyFrames);
    TvEngineInstance = &staticEngine;
    TvFree(instance);
}

} // namespace

// Successful opens minus successful closes. TvEngineTerm and TvEngineSetDeviceSystem refuse to act
// while it is nonzero.
TvInt32 openCount = 0;
TvEngine staticEngine = MakeStaticEngine();
// Starts at the fixed part's size and grows with each registration. TvEngineOpen allocates exactly
// this many bytes, so a module's offset is only valid on the opened instance.
TvPluginRegistry engineRegistry = TV_PLUGIN_REGISTRY_INIT(sizeof(TvEngine));

} // namespace tvcore

// Fallback hooks for the core modules a program does not link; a module that
// is linked replaces them with its own.
namespace tvmodule {
// Each fallback returns the engine pointer unchanged, which the registry takes as success. The
// data block stays as TvEngineOpen left it, zero-filled.
#define TV_FALLBACK_MODULE_HOOKS(Name, id, size)                                                   \
    __attribute__((weak)) void* Name##Open(void* engine, TvInt32, TvInt32) {                       \
        return engine;                                                                             \
    }                                                                                              \
    __attribute__((weak)) void* Name##Close(void* engine, TvInt32, TvInt32) {                      \
        return engine;                                                                             \
    }
TV_CORE_MODULES_BEFORE_STEP(TV_FALLBACK_MODULE_HOOKS)
TV_CORE_MODULES_AFTER_STEP(TV_FALLBACK_MODULE_HOOKS)
#undef TV_FALLBACK_MODULE_HOOKS
__attribute__((weak)) void ImageSetGamma(TvReal) {}
} // namespace tvmodule

using namespace tvcore;

TvEngine* TvEngineInstance = &tvcore::staticEngine;

TvBool TvStandardFnNone(void*, void*, TvInt32) {
    return 0;
}

// A nonzero answer from the device wins. A zero answer, or no handler, falls through to the
// defaults. For example, if the device answers 0 to tvDEVREQ_SUBSYSTEMINFO with index 0, the
// default name is copied and 1 returned. With index 1 the request breaks out and ends in core
// error 24.
TvInt32 TvDeviceRequest(TvDevice* device, TvInt32 request, void* out, void* inOut, TvInt32 number) {
    if (device && device->request) {
        if (TvInt32 result = device->request(request, out, inOut, number)) return result;
    }
    switch (request) {
    case tvDEVREQ_NUMSUBSYSTEMS:
        if (out) *static_cast<TvInt32*>(out) = 1;
        return 1;
    case tvDEVREQ_SUBSYSTEMINFO:
        // The default answers describe a single subsystem, so only index 0 exists.
        if (number != 0) break;
        if (out) {
            static const char kName[] = "Only rendering sub system";
            static_assert(sizeof(kName) <= tvSUBSYSTEMNAMELENGTH);
            std::memcpy(static_cast<TvSubSystemInfo*>(out)->name, kName, sizeof(kName));
        }
        return 1;
    case tvDEVREQ_CURRENTSUBSYSTEM:
        if (out) *static_cast<TvInt32*>(out) = 0;
        return 1;
    case tvDEVREQ_SETSUBSYSTEM:
        // Selecting subsystem 0 succeeds without doing anything. Any other index breaks to the
        // error below.
        if (number != 0) break;
        return 1;
    case tvDEVREQ_AFTERSTART:
    case tvDEVREQ_BEFORESTOP:
        return 1;
    default:
        break;
    }
    TvErrorRaise(tvMODULECORE, TvErrorCode(tvERRDEVICEREQUEST, request));
    return 0;
}

namespace {
// Every call fails: what the engine sees while no program table is installed.
constexpr TvFileFuncs kNoFiles{
    [](const char*, const char*) -> TvFsFile* { return nullptr; },
    [](TvFsFile*) -> TvInt32 { return -1; },
    [](void*, size_t, size_t, TvFsFile*) -> size_t { return 0; },
    [](const void*, size_t, size_t, TvFsFile*) -> size_t { return 0; },
    [](TvFsFile*, TvInt64, TvInt32) -> TvInt32 { return -1; },
    [](TvFsFile*) -> TvInt32 { return 0; },
    [](TvFsFile*) -> TvInt32 { return -1; },
    [](const char*) -> TvInt32 { return 0; },
};
TvFileFuncs fileFuncs = kNoFiles;
} // namespace

// The table is checked before anything is copied, so a rejected table leaves the installed one in
// place. Null restores the table whose every call fails.
TvBool TvEngineSetFileFuncs(const TvFileFuncs* funcs) {
    if (funcs && (!funcs->open || !funcs->close || !funcs->read || !funcs->write || !funcs->seek ||
                  !funcs->endOfFile || !funcs->tell || !funcs->exists)) {
        TvErrorRaise(0, TvErrorCode(tvERRNULLARGUMENT));
        return 0;
    }
    fileFuncs = funcs ? *funcs : kNoFiles;
    return 1;
}

const TvFileFuncs* TvEngineGetFileFuncs(void) {
    return &fileFuncs;
}

TvBool TvEngineSetDeviceSystem(const TvDeviceSystem* system) {
    // Returns 0 without recording an error. The state test also refuses after TvEngineInit, not
    // only while an engine is open.
    if (openCount != 0 || staticEngine.state != tvENGINESTATEUNINITIALISED) return 0;
    systemDevice = system ? system->device : nullptr;
    systemEngineInit = system ? system->engineInit : nullptr;
    return 1;
}

TvBool TvEngineInit(const TvMemoryFuncs* memoryFuncs, TvUInt32 flags, TvUInt32 resourceArenaSize) {
    // The state is checked before anything is touched: a second Init while
    // an engine is open must not switch its memory or free-list functions.
    if (TvEngineInstance != &staticEngine || staticEngine.state != tvENGINESTATEUNINITIALISED) {
        TvErrorRaise(0, TvErrorCode(tvERRBADSTATE, "init"));
        return 0;
    }
    if (memoryFuncs && (!memoryFuncs->allocate || !memoryFuncs->free || !memoryFuncs->reallocate ||
                        !memoryFuncs->allocateCleared)) {
        TvErrorRaise(0, TvErrorCode(tvERRNULLARGUMENT, "memory function"));
        return 0;
    }
    TvEngine* engine = &staticEngine;
    // The flag chooses both the take/give-back pair and the preallocation setting that free-list
    // creation reads.
    if (flags & tvENGINEINITPLAINALLOC) {
        engine->freeListFuncs = {PlainTake, PlainGiveBack};
        freeListPreallocate = false;
    } else {
        engine->freeListFuncs = {FreeListTake, FreeListGiveBack};
        freeListPreallocate = true;
    }
    // These fields are reset on every Init because the static record keeps whatever the previous
    // open session copied back into it.
    engine->resourceArenaSize = resourceArenaSize;
    engine->stringFuncs = defaultStringFuncs;
    engine->memoryFuncs = memoryFuncs ? *memoryFuncs : kHeapFuncs;
    engine->currentCamera = nullptr;
    engine->currentWorld = nullptr;
    TvLinkListInit(&engine->dirtyFrames);
    for (TvStandardFn& fn : engine->standardFuncs)
        fn = TvStandardFnNone;

    // The list whose entries are TvFreeList records, 16 per block, is made before anything else,
    // ahead of the plugin entries and the registrations.
    freeListRecords = FreeListCreateWithBlocks(sizeof(TvFreeList), 16, 0, 0, tvHINTENGINE);
    if (!freeListRecords) return 0;
    if (!PluginEntriesCreate()) {
        ReleaseInitialisation();
        return 0;
    }

    // The error module registers first. Each later registration is skipped once one has failed,
    // because `registered && ...` short-circuits.
    bool registered = TvEngineRegisterPlugin(tvmodule::kErrorSize, tvID_ERRORMODULE,
                                             ErrorModuleOpen, ErrorModuleClose) >= 0;
#define TV_REGISTER_MODULE(Name, id, size)                                                         \
    registered = registered && TvEngineRegisterPlugin(tvmodule::size, id, tvmodule::Name##Open,    \
                                                      tvmodule::Name##Close) >= 0;
    TV_CORE_MODULES_BEFORE_STEP(TV_REGISTER_MODULE)
    registered = registered && ReservedStep() >= 0;
    TV_CORE_MODULES_AFTER_STEP(TV_REGISTER_MODULE)
#undef TV_REGISTER_MODULE
    if (!registered) {
        ReleaseInitialisation();
        return 0;
    }
    // The device system's hook runs only after every core module has registered. If it fails, all
    // registrations are undone.
    if (systemEngineInit && !systemEngineInit()) {
        ReleaseInitialisation();
        return 0;
    }
    engine->state = tvENGINESTATEINITIALISED;
    return 1;
}

TvBool TvEngineOpen(void* openParameter) {
    if (!TvEngineInstance) TvEngineInstance = &staticEngine;
    if (TvEngineInstance->state != tvENGINESTATEINITIALISED) {
        TvErrorRaise(0, TvErrorCode(tvERRBADSTATE, "open"));
        return 0;
    }
    if (!openParameter) {
        TvErrorRaise(0, TvErrorCode(tvERRNULLARGUMENT, "open parameter"));
        return 0;
    }
    TvDevice* device = systemDevice;
    // The size covers the fixed part plus every module block registered so far. Registration is
    // refused once an engine is open, so this size stays correct until close.
    size_t size = (size_t)engineRegistry.size;
    auto* instance = static_cast<TvEngine*>(TvMalloc(size, tvHINTENGINE));
    if (!instance) {
        TvEngineInstance = &staticEngine;
        TvErrorRaise(0, TvErrorCode(tvERROUTOFMEMORY, size));
        return 0;
    }
    // The fixed part comes from the static record and everything past it is zeroed, which is the
    // state the fallback hooks leave module blocks in.
    std::memcpy(instance, &staticEngine, sizeof(TvEngine));
    std::memset(reinterpret_cast<TvUInt8*>(instance) + sizeof(TvEngine), 0,
                size - sizeof(TvEngine));
    // The memcpy copied the static list head's self-pointers, which would make the new list point
    // into the static record.
    TvLinkListInit(&instance->dirtyFrames);
    TvEngineInstance = instance;

    // Asked of the linked system's device, not yet of the copy. Its result is ignored. The answer
    // fills the instance's device, and the memory table is passed in inOut.
    TvDeviceRequest(device, tvDEVREQ_GETDEVICE, &instance->device, &instance->memoryFuncs, 0);
    if (!TvDeviceRequest(device, tvDEVREQ_OPEN, nullptr, openParameter, 0)) {
        ReturnToStaticInstance(instance);
        return 0;
    }
    // The result is ignored; slots the device does not fill are patched below.
    TvDeviceRequest(device, tvDEVREQ_STANDARDS, instance->standardFuncs, nullptr,
                    tvDEV_NUMSTANDARDS);
    // Callers index the table without checking: every slot answers.
    instance->standardFuncs[tvDEV_NONE] = TvStandardFnNone;
    for (TvStandardFn& fn : instance->standardFuncs)
        if (!fn) fn = TvStandardFnNone;
    ++openCount;
    instance->state = tvENGINESTATEOPENED;
    return 1;
}

TvBool TvEngineStart(void) {
    TvEngine* engine = TvEngineInstance;
    if (engine->state != tvENGINESTATEOPENED) {
        TvErrorRaise(0, TvErrorCode(tvERRBADSTATE, "start"));
        return 0;
    }
    // The modules are constructed only after the device has started. If construction fails the
    // device is stopped again and the state stays opened.
    if (!Request(tvDEVREQ_START)) return 0;
    if (!TvPluginRegistryConstruct(&engineRegistry, engine)) {
        Request(tvDEVREQ_STOP);
        return 0;
    }
    // Called after construction, when the image module's block exists on the instance.
    tvmodule::ImageSetGamma(engine->device.gamma);
    Request(tvDEVREQ_AFTERSTART);
    engine->state = tvENGINESTATESTARTED;
    return 1;
}

TvBool TvEngineStop(void) {
    TvEngine* engine = TvEngineInstance;
    if (engine->state != tvENGINESTATESTARTED) {
        TvErrorRaise(0, TvErrorCode(tvERRBADSTATE, "stop"));
        return 0;
    }
    // Sent while the module data still exists; its answer is ignored. The modules are then
    // destructed before tvDEVREQ_STOP.
    Request(tvDEVREQ_BEFORESTOP);
    TvPluginRegistryDestruct(&engineRegistry, engine);
    TvInt32 stopped = Request(tvDEVREQ_STOP);
    // The modules are gone whatever the device answers; staying "started"
    // would let a second Stop destruct them again.
    engine->state = tvENGINESTATEOPENED;
    return stopped ? 1 : 0;
}

TvBool TvEngineClose(void) {
    TvEngine* engine = TvEngineInstance;
    // Only a heap instance made by TvEngineOpen can be closed; the static record is never freed.
    if (engine == &staticEngine || engine->state != tvENGINESTATEOPENED) {
        TvErrorRaise(0, TvErrorCode(tvERRBADSTATE, "close"));
        return 0;
    }
    TvInt32 closed = Request(tvDEVREQ_CLOSE);
    // If the device refuses to close, the instance stays current and in the opened state.
    if (!closed) return 0;
    ReturnToStaticInstance(engine);
    --openCount;
    // Set after the copy-back, which brought in the instance's opened state.
    staticEngine.state = tvENGINESTATEINITIALISED;
    return closed;
}

TvBool TvEngineTerm(void) {
    // Refused only while an instance is open. The state is not checked, so Term after Init alone
    // still releases the registries and free lists.
    if (openCount != 0) return 0;
    ReleaseInitialisation();
    staticEngine.state = tvENGINESTATEUNINITIALISED;
    return 1;
}

TvInt32 TvEngineGetVersion(void) {
    return tvENGINEVERSION;
}

TvInt32 TvEngineGetOpenCount(void) {
    return openCount;
}

TvInt32 TvEngineRegisterPlugin(TvInt32 size, TvUInt32 pluginId, TvPluginConstructor constructor,
                               TvPluginDestructor destructor) {
    // The engine registry takes no copier, so engine module blocks are never copied.
    return TvPluginRegistryAdd(&engineRegistry, size, pluginId, constructor, destructor, nullptr);
}

TvInt32 TvEngineGetPluginOffset(TvUInt32 pluginId) {
    return TvPluginRegistryGetOffset(&engineRegistry, pluginId);
}

TvInt32 TvEngineGetNumSubSystems(void) {
    TvInt32 count = 0;
    // Each query starts its out value at the result it returns when the request fails: 0
    // subsystems here, and -1 for the current subsystem and mode queries.
    return Request(tvDEVREQ_NUMSUBSYSTEMS, &count) ? count : 0;
}

TvSubSystemInfo* TvEngineGetSubSystemInfo(TvSubSystemInfo* info, TvInt32 index) {
    if (!info) {
        TvErrorRaise(0, TvErrorCode(tvERRNULLARGUMENT, "subsystem info"));
        return nullptr;
    }
    if (!Request(tvDEVREQ_SUBSYSTEMINFO, info, nullptr, index)) return nullptr;
    // Truncates any name the device wrote at full length, so the result is always terminated.
    info->name[tvSUBSYSTEMNAMELENGTH - 1] = '\0';
    return info;
}

TvInt32 TvEngineGetCurrentSubSystem(void) {
    TvInt32 index = -1;
    return Request(tvDEVREQ_CURRENTSUBSYSTEM, &index) ? index : -1;
}

TvBool TvEngineSetSubSystem(TvInt32 index) {
    return Request(tvDEVREQ_SETSUBSYSTEM, nullptr, nullptr, index) ? 1 : 0;
}

TvInt32 TvEngineGetNumVideoModes(void) {
    TvInt32 count = -1;
    return Request(tvDEVREQ_NUMMODES, &count) ? count : -1;
}

TvVideoMode* TvEngineGetVideoModeInfo(TvVideoMode* mode, TvInt32 index) {
    if (!mode) {
        TvErrorRaise(0, TvErrorCode(tvERRNULLARGUMENT, "video mode"));
        return nullptr;
    }
    // On failure the caller's record may already hold whatever the device wrote into it.
    return Request(tvDEVREQ_MODEINFO, mode, nullptr, index) ? mode : nullptr;
}

TvInt32 TvEngineGetCurrentVideoMode(void) {
    TvInt32 index = -1;
    return Request(tvDEVREQ_CURRENTMODE, &index) ? index : -1;
}

TvBool TvEngineSetVideoMode(TvInt32 index) {
    return Request(tvDEVREQ_SETMODE, nullptr, nullptr, index) ? 1 : 0;
}
