// The world layer's attachment to the engine, its plugin registration
// functions, the chunk helpers and the seams to pipelines and textures.
#include "engine/world/world_internal.h"

using namespace tvworld;

namespace tvworld {

// Finds the next plain-data chunk and refuses it when its version is not supported, recording
// tvERRBADVERSION; a missing chunk fails with whatever the stream layer recorded. The version goes
// out only when the caller asks for it.
bool FindStruct(TvStream* stream, TvUInt32* length, TvUInt32* version) {
    TvUInt32 v = 0;
    if (!TvStreamFindChunk(stream, tvCHUNKPLAINDATA, length, &v)) {
        return false;
    }
    if (!TvStreamVersionSupported(v)) {
        Raise(tvERRBADVERSION);
        return false;
    }
    if (version) *version = v;
    return true;
}

bool ReadStruct(TvStream* stream, void* record, TvUInt32 capacity, TvUInt32* version) {
    TvUInt32 length = 0;
    if (!FindStruct(stream, &length, version)) {
        return false;
    }
    // Zeroing comes first so that a shorter body still leaves a full record: with capacity 16 and
    // a 12-byte body, the last 4 bytes stay 0 for fields that body does not carry.
    std::memset(record, 0, capacity);
    // A longer body is refused rather than cut off, so no byte of the record is ever written past
    // capacity.
    if (length > capacity) {
        Raise(TvErrorCode(tvERRREADFAILED, "plain-data body longer than its record"));
        return false;
    }
    return ReadBytes(stream, record, length);
}

// Reads exactly n bytes or fails with tvERRREADFAILED. A zero count succeeds without touching the
// stream.
bool ReadBytes(TvStream* stream, void* destination, size_t n) {
    if (n == 0) {
        return true;
    }
    // TvStreamRead takes a 32-bit count, so larger requests are refused before the cast. A short
    // read is a failure too, which means no caller ever works on a partly filled buffer.
    if (n > 0xffffffffu || TvStreamRead(stream, destination, TvUInt32(n)) != n) {
        Raise(tvERRREADFAILED);
        return false;
    }
    return true;
}

// Every chunk this layer writes is stamped with the engine's own version and build. A null from
// the stream becomes false.
bool WriteHeader(TvStream* stream, TvUInt32 type, TvUInt32 length) {
    return TvStreamWriteChunkHeader(stream, type, length, tvLIBRARYVERSION, tvLIBRARYBUILD) !=
           nullptr;
}

bool WriteBytes(TvStream* stream, const void* source, size_t n) {
    // An empty write succeeds without calling the stream.
    return n == 0 || TvStreamWrite(stream, source, TvUInt32(n)) != nullptr;
}

} // namespace tvworld

// ---- Pipelines -----------------------------------------------------------------------------

namespace {

// Holds the callbacks installed by TvWorldSetPipelineExecutor. Until one is installed, all three
// are null.
TvPipelineExecutor executor{};

// Pipeline-identifier values read in the extension chunk being read.
struct PipelineIdState {
    // Set by PipelineIdRead; cleared by PipelineIdBegin and by PipelineIdFinish, so a value never
    // carries over from one object's extensions to the next.
    bool present;
    TvUInt32 pluginId;
    TvUInt32 pluginData;
} pipelineId;

// Reads the pipeline-identifier extension body. It must be one word (plugin id) or two (id and
// data). With 4 bytes the data stays 0. The value is only stored here; PipelineIdFinish acts on it
// after the object's extensions are read.
TvStream* PipelineIdRead(TvStream* stream, TvInt32 length, void*, TvInt32, TvInt32) {
    if (length != 4 && length != 8) {
        Raise(TvErrorCode(tvERRREADFAILED, "pipeline identifier of 4 or 8 bytes"));
        return nullptr;
    }
    TvUInt32 words[2] = {0, 0};
    if (!ReadBytes(stream, words, size_t(length))) {
        return nullptr;
    }
    pipelineId = {true, words[0], words[1]};
    return stream;
}

// Maps a registry to the pipeline field of its object type. Any registry other than the material,
// atomic and world ones is taken as the sector registry; RegisterPipelineIdExtensions passes only
// these four.
TvPipeline* const* PipelineOf(const void* object, const TvPluginRegistry* registry) {
    if (registry == &materialRegistry) return &static_cast<const TvMaterial*>(object)->pipeline;
    if (registry == &atomicRegistry) return &static_cast<const TvAtomic*>(object)->pipeline;
    if (registry == &worldRegistry) return &static_cast<const TvWorld*>(object)->pipeline;
    return &static_cast<const TvWorldSector*>(object)->pipeline;
}

template <TvPluginRegistry* Registry> TvInt32 PipelineIdSize(const void* object, TvInt32, TvInt32) {
    TvPipeline* pipeline = *PipelineOf(object, Registry);
    TvUInt32 data = 0;
    // The extension is written as 8 bytes only when the object has a pipeline, an identify
    // callback is installed and that callback names a plugin. Otherwise its size is 0.
    return pipeline && executor.identify && executor.identify(pipeline, &data) != 0 ? 8 : 0;
}

template <TvPluginRegistry* Registry>
TvStream* PipelineIdWrite(TvStream* stream, TvInt32, const void* object, TvInt32, TvInt32) {
    // Always writes two words, the plugin id and its data, which PipelineIdRead accepts as an
    // 8-byte body.
    TvUInt32 words[2] = {0, 0};
    words[0] = executor.identify(*PipelineOf(object, Registry), &words[1]);
    return WriteBytes(stream, words, 8) ? stream : nullptr;
}

template <TvPluginRegistry* Registry> bool RegisterPipelineId() {
    // Registers zero bytes of per-object data and no constructor, so the extension only adds
    // stream handlers.
    return TvPluginRegistryAdd(Registry, 0, tvID_PIPELINEID, nullptr, nullptr, nullptr) >= 0 &&
           TvPluginRegistrySetStream(Registry, tvID_PIPELINEID, PipelineIdRead,
                                     PipelineIdWrite<Registry>, PipelineIdSize<Registry>) >= 0;
}

} // namespace

void TvWorldSetPipelineExecutor(const TvPipelineExecutor* e) {
    // Takes a copy of the callbacks; null resets all three to none.
    executor = e ? *e : TvPipelineExecutor{};
}

namespace tvworld {

TvBool PipelineExecute(TvPipeline* pipeline, void* object, TvInt32 objectType) {
    // With no executor installed, nothing is drawn and the call reports success.
    return executor.execute ? executor.execute(pipeline, object, objectType) : 1;
}

// The pointer is cleared even when no freeInstance callback exists, so the same data is never
// handed over twice.
void InstanceFree(void** instanceData) {
    if (*instanceData && executor.freeInstance) {
        executor.freeInstance(*instanceData);
    }
    *instanceData = nullptr;
}

void PipelineIdBegin() {
    pipelineId = {};
}

// Consumes the identifier read for this object and clears it before anything else. With no
// identifier present, the object keeps its pipeline and the read succeeds.
bool PipelineIdFinish(TvPluginRegistry* registry, void* object) {
    PipelineIdState read = pipelineId;
    pipelineId = {};
    if (!read.present) {
        return true;
    }
    // An identifier no attached plugin answers (its plugin is not part of
    // this program) leaves the object on its default pipeline; only a
    // plugin that refuses the object fails the read.
    bool answered = false;
    // Looks for a registered plugin with the same id that also has a rights callback. Only such a
    // plugin is asked to accept the object.
    for (const TvPluginEntry* e = registry->first; e && !answered; e = e->next)
        answered = e->pluginId == read.pluginId && e->rights;
    if (!answered) {
        return true;
    }
    // Passes the read plugin data to that plugin's rights callback; a null result from the
    // registry fails the read.
    return TvPluginRegistryInvokeRights(registry, read.pluginId, object, read.pluginData) !=
           nullptr;
}

bool RegisterPipelineIdExtensions() {
    // Each call stops at the first failure; registrations made before it remain.
    return RegisterPipelineId<&atomicRegistry>() && RegisterPipelineId<&worldRegistry>() &&
           RegisterPipelineId<&sectorRegistry>() && RegisterPipelineId<&materialRegistry>();
}

} // namespace tvworld

// ---- Plugin registration ---------------------------------------------------------------------

#define TV_WORLD_PLUGIN_FUNCS(Object, registry)                                                    \
    TvInt32 Tv##Object##RegisterPlugin(TvInt32 size, TvUInt32 pluginId,                            \
                                       TvPluginConstructor constructor,                            \
                                       TvPluginDestructor destructor, TvPluginCopier copier) {     \
        return TvPluginRegistryAdd(&registry, size, pluginId, constructor, destructor, copier);    \
    }                                                                                              \
    TvInt32 Tv##Object##SetPluginStream(TvUInt32 pluginId, TvPluginStreamReader reader,            \
                                        TvPluginStreamWriter writer, TvPluginStreamSizer sizer) {  \
        return TvPluginRegistrySetStream(&registry, pluginId, reader, writer, sizer);              \
    }                                                                                              \
    TvInt32 Tv##Object##SetStreamAlwaysCallBack(TvUInt32 pluginId, TvPluginAlwaysFn fn) {          \
        return TvPluginRegistrySetAlways(&registry, pluginId, fn);                                 \
    }                                                                                              \
    TvInt32 Tv##Object##SetStreamRightsCallBack(TvUInt32 pluginId, TvPluginRightsFn fn) {          \
        return TvPluginRegistrySetRights(&registry, pluginId, fn);                                 \
    }                                                                                              \
    TvInt32 Tv##Object##GetPluginOffset(TvUInt32 pluginId) {                                       \
        return TvPluginRegistryGetOffset(&registry, pluginId);                                     \
    }
// Gives each of the seven object types its five public plugin functions, each forwarding to that
// type's registry.
TV_WORLD_PLUGIN_FUNCS(Material, materialRegistry)
TV_WORLD_PLUGIN_FUNCS(Geometry, geometryRegistry)
TV_WORLD_PLUGIN_FUNCS(Atomic, atomicRegistry)
TV_WORLD_PLUGIN_FUNCS(Clump, clumpRegistry)
TV_WORLD_PLUGIN_FUNCS(Light, lightRegistry)
TV_WORLD_PLUGIN_FUNCS(World, worldRegistry)
TV_WORLD_PLUGIN_FUNCS(WorldSector, sectorRegistry)
#undef TV_WORLD_PLUGIN_FUNCS

// ---- Attachment ---------------------------------------------------------------------------------

namespace {

// Modules 0x503, 0x50a and 0x50b reserve sizeof(CounterModule) bytes but do no work at open or
// close; these only hand back the engine pointer they receive. The mesh module uses the same
// close.
void* CounterOpen(void* engine, TvInt32, TvInt32) {
    return engine;
}
void* CounterClose(void* engine, TvInt32, TvInt32) {
    return engine;
}

} // namespace

// Registers modules 0x501, 0x502, 0x503, 0x504, 0x505, 0x50a, 0x507, 0x50b and 0x509, then the
// world, mesh, pipeline-identifier and clump-link extensions. Because of short-circuiting, the
// first failure skips everything after it, and nothing already registered is undone. Returns 1 on
// full success, else 0.
TvBool TvWorldPluginAttach(void) {
    // The order fixes every module's offset and the order of every
    // object's extensions; plugins attached later build on it.
    bool ok = TvEngineRegisterPlugin(sizeof(MaterialModule), tvID_MATERIALMODULE,
                                     MaterialModuleOpen, MaterialModuleClose) >= 0 &&
              TvEngineRegisterPlugin(sizeof(MeshModule), tvID_MESHMODULE, MeshModuleOpen,
                                     CounterClose) >= 0 &&
              TvEngineRegisterPlugin(sizeof(CounterModule), tvID_GEOMETRYMODULE, CounterOpen,
                                     CounterClose) >= 0 &&
              TvEngineRegisterPlugin(sizeof(ClumpModule), tvID_CLUMPMODULE, ClumpModuleOpen,
                                     ClumpModuleClose) >= 0 &&
              TvEngineRegisterPlugin(sizeof(LightModule), tvID_LIGHTMODULE, LightModuleOpen,
                                     LightModuleClose) >= 0 &&
              TvEngineRegisterPlugin(sizeof(CounterModule), tvID_SECTORMODULE, CounterOpen,
                                     CounterClose) >= 0 &&
              TvEngineRegisterPlugin(sizeof(WorldModule), tvID_WORLDMODULE, WorldModuleOpen,
                                     WorldModuleClose) >= 0 &&
              TvEngineRegisterPlugin(sizeof(CounterModule), tvID_PLANEMODULE, CounterOpen,
                                     CounterClose) >= 0 &&
              TvEngineRegisterPlugin(sizeof(TieModule), tvID_TIEMODULE, TieModuleOpen,
                                     TieModuleClose) >= 0 &&
              RegisterWorldExtensions() && RegisterMeshExtensions() &&
              RegisterPipelineIdExtensions() && RegisterClumpLinks();
    // The device-light extension of lights, the device-pipeline module and
    // its extension, the native-data extension and the device-restore hook
    // belong to the pipeline system, which registers them right after this.
    return ok ? 1 : 0;
}
