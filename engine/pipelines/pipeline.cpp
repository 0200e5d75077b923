// Pipeline records: create, lock, add nodes, unlock, execute; the engine's
// default atomic and world-sector pipelines and how an object finds its
// pipeline.
#include "engine/pipelines/pipelines_internal.h"

#include <cstdarg>
#include <cstring>

using namespace tvpipe;

namespace {

// Allocation hint for the pipeline record itself; edit-time allocations (node arrays, outputs,
// private data, edit arrays) use the growable hint below.
constexpr TvUInt32 kPipelineHint = TvHint(tvHINTOBJECT, tvID_PIPELINEMODULE);
constexpr TvUInt32 kEditHint = TvHint(tvHINTGROWABLE | tvHINTOBJECT, tvID_PIPELINEMODULE);
// Scratch bytes reserved per possible node while locked, so each lock allocates 64 * 180 = 11520
// zeroed bytes.
constexpr size_t kEditBytesPerNode = 180;

// Pipeline failures are recorded under the world module; null-argument errors in Lock and AddNodes
// use module 0 instead.
void Raise(TvUInt32 code) {
    TvErrorRaise(tvMODULEWORLD, code);
}

// Each node's term hook runs before its buffers are freed. A definition's use count is only
// decremented while positive, and lastUse fires on the step to zero. Clearing nodes and numNodes
// makes a second call a no-op.
void RemoveNodes(TvPipeline* pipeline) {
    for (TvInt32 i = 0; i < pipeline->numNodes; ++i) {
        TvPipelineNode* node = &pipeline->nodes[i];
        if (node->definition && node->definition->pipelineNodeTerm)
            node->definition->pipelineNodeTerm(node);
        if (node->definition && node->definition->useCount > 0 &&
            --node->definition->useCount == 0 && node->definition->lastUse)
            node->definition->lastUse(node->definition);
        if (node->privateData) TvFree(node->privateData);
        if (node->outputs) TvFree(node->outputs);
    }
    if (pipeline->nodes) TvFree(pipeline->nodes);
    pipeline->nodes = nullptr;
    pipeline->numNodes = 0;
}

} // namespace

TvPipeline* TvPipelineCreate(void) {
    // Zeroed allocation, so a new pipeline is unlocked, has no nodes and no edit arrays; Unlock
    // rejects it until Lock is called.
    auto* pipeline = static_cast<TvPipeline*>(TvCalloc(1, sizeof(TvPipeline), kPipelineHint));
    if (!pipeline) Raise(tvERROUTOFMEMORY);
    return pipeline;
}

// Accepts null and a still-locked pipeline; in the locked case the edit arrays are freed here.
void TvPipelineDestroy(TvPipeline* pipeline) {
    if (!pipeline) return;
    RemoveNodes(pipeline);
    if (pipeline->editArrays) TvFree(pipeline->editArrays);
    TvFree(pipeline);
}

TvPipeline* TvPipelineLock(TvPipeline* pipeline) {
    if (!pipeline) {
        TvErrorRaise(0, tvERRNULLARGUMENT);
        return nullptr;
    }
    // Locking an already locked pipeline keeps its edit arrays and skips the relock hooks.
    if (pipeline->locked) return pipeline;
    pipeline->editArrays = TvCalloc(tvPIPELINEMAXNODES, kEditBytesPerNode, kEditHint);
    if (!pipeline->editArrays) {
        Raise(tvERROUTOFMEMORY);
        return nullptr;
    }
    // For every existing node, this calls its definition's relock hook, then decrements the use
    // count and calls lastUse when it reaches zero.
    for (TvInt32 i = 0; i < pipeline->numNodes; ++i) {
        TvNodeDefinition* definition = pipeline->nodes[i].definition;
        if (definition->relock) definition->relock(&pipeline->nodes[i]);
        if (definition->useCount > 0 && --definition->useCount == 0 && definition->lastUse)
            definition->lastUse(definition);
    }
    pipeline->locked = 1;
    return pipeline;
}

// The variadic list holds TvNodeDefinition pointers and ends with null. The first failing
// definition stops the loop, but nodes appended before it stay in the pipeline.
TvInt32 TvPipelineAddNodes(TvPipeline* pipeline, TvPipelineNode** firstNode, ...) {
    if (!pipeline) {
        TvErrorRaise(0, tvERRNULLARGUMENT);
        return 0;
    }
    if (!pipeline->locked) {
        Raise(tvERRPIPELINENOTLOCKED);
        return 0;
    }
    va_list args;
    va_start(args, firstNode);
    TvInt32 added = 0;
    const TvInt32 first = pipeline->numNodes;
    while (TvNodeDefinition* definition = va_arg(args, TvNodeDefinition*)) {
        if (definition->numClusters > 32) {
            Raise(tvERRPIPELINECLUSTERS);
            break;
        }
        if (definition->numOutputs > 32) {
            Raise(tvERRPIPELINEOUTPUTS);
            break;
        }
        // The node array holds at most 64 nodes: with 64 present, the next definition raises the
        // node-limit error.
        if (definition->numOutputs >= tvPIPELINEMAXNODES ||
            pipeline->numNodes >= tvPIPELINEMAXNODES) {
            Raise(tvERRPIPELINENODELIMIT);
            break;
        }
        // The array grows by one element per definition; pipeline->nodes is replaced only after
        // the allocation succeeds.
        auto* nodes = static_cast<TvPipelineNode*>(TvRealloc(
            pipeline->nodes, sizeof(TvPipelineNode) * size_t(pipeline->numNodes + 1), kEditHint));
        if (!nodes) {
            Raise(tvERROUTOFMEMORY);
            break;
        }
        pipeline->nodes = nodes;
        TvPipelineNode* node = &nodes[pipeline->numNodes];
        std::memset(node, 0, sizeof(*node));
        node->definition = definition;
        node->numOutputs = definition->numOutputs;
        if (node->numOutputs > 0) {
            node->outputs = static_cast<TvInt32*>(
                TvMalloc(sizeof(TvInt32) * size_t(node->numOutputs), kEditHint));
            // numNodes has not been incremented yet, so this half-built slot is reused by the next
            // append.
            if (!node->outputs) {
                Raise(tvERROUTOFMEMORY);
                break;
            }
            // Outputs start unconnected; Unlock accepts -1.
            for (TvInt32 k = 0; k < node->numOutputs; ++k)
                node->outputs[k] = -1;
        }
        node->privateDataSize = definition->privateDataSize;
        if (node->privateDataSize > 0) {
            node->privateData = TvCalloc(1, size_t(node->privateDataSize), kEditHint);
            if (!node->privateData) {
                if (node->outputs) TvFree(node->outputs);
                Raise(tvERROUTOFMEMORY);
                break;
            }
        }
        // The node counts as added to the pipeline and to its definition's use before its init
        // hook runs. If the hook fails, the node stays but is left out of the return value.
        ++pipeline->numNodes;
        ++definition->useCount;
        if (definition->pipelineNodeInit && !definition->pipelineNodeInit(node)) break;
        ++added;
    }
    va_end(args);
    // firstNode points into the node array at the first node appended by this call: with two nodes
    // already present and one added, it points to nodes[2].
    if (added > 0 && firstNode) *firstNode = &pipeline->nodes[first];
    return added;
}

TvPipeline* TvPipelineUnlock(TvPipeline* pipeline) {
    if (!pipeline || !pipeline->locked) {
        Raise(tvERRPIPELINENOTLOCKED);
        return nullptr;
    }
    // Every output must name an existing node; connected nodes come before
    // the nodes they feed (a one-node pipeline keeps its single node).
    for (TvInt32 i = 0; i < pipeline->numNodes; ++i) {
        const TvPipelineNode& node = pipeline->nodes[i];
        for (TvInt32 k = 0; k < node.numOutputs; ++k) {
            // Rejects an index past the last node or a node feeding itself, so in a three-node
            // pipeline the outputs 3 and i are refused while -1 passes. On failure the pipeline
            // stays locked with its edit arrays.
            if (node.outputs[k] >= pipeline->numNodes || node.outputs[k] == i) {
                Raise(tvERRPIPELINENODELIMIT);
                return nullptr;
            }
        }
    }
    if (pipeline->editArrays) TvFree(pipeline->editArrays);
    pipeline->editArrays = nullptr;
    pipeline->locked = 0;
    return pipeline;
}

TvPipeline* TvPipelineExecute(TvPipeline* pipeline, void* object, TvBool flush) {
    (void)flush; // immediate-mode geometry is flushed by its own layer
    // Null, locked or empty pipelines are not run. Only the first node's body is called, with the
    // object and null data; any further node is that body's business.
    if (!pipeline || pipeline->locked || pipeline->numNodes == 0) return nullptr;
    pipeline->counter = 0;
    TvPipelineNode* node = &pipeline->nodes[0];
    TvPipelineNodeParam params{object, nullptr};
    if (!node->definition->body || !node->definition->body(node, &params)) return nullptr;
    return pipeline;
}

// ---- Defaults ---------------------------------------------------------------------

namespace {

// The built-in pipelines, which this file owns, and the active defaults, which may be caller
// pipelines it never destroys.
PipelineDefaults defaults;

} // namespace

namespace tvpipe {

TvPipeline* SingleNodePipeline(TvNodeDefinition* definition, TvUInt32 pluginId,
                               TvUInt32 pluginData) {
    TvPipeline* pipeline = TvPipelineCreate();
    if (!pipeline) return nullptr;
    pipeline->pluginId = pluginId;
    pipeline->pluginData = pluginData;
    // Any failing step destroys the partial pipeline. AddNodes must add exactly one node, so a
    // failing init hook also counts as failure.
    if (!TvPipelineLock(pipeline) ||
        TvPipelineAddNodes(pipeline, nullptr, definition, nullptr) != 1 ||
        !TvPipelineUnlock(pipeline)) {
        TvPipelineDestroy(pipeline);
        return nullptr;
    }
    return pipeline;
}

PipelineDefaults* Defaults() {
    return &defaults;
}

bool PipelineModuleOpen() {
    // Cleared first so that a failed open lets Close destroy only what this call built; Destroy
    // accepts the null entries.
    defaults = PipelineDefaults{};
    LightIndicesReset();
    defaults.builtInAtomic = SingleNodePipeline(AtomicAllInOneDefinition(), tvID_WORLDPLUGIN);
    defaults.builtInSector = SingleNodePipeline(SectorAllInOneDefinition(), tvID_WORLDPLUGIN);
    defaults.skinned = BuildSkinPipeline();
    // Short-circuit order means the immediate-mode pipelines are opened only after all three
    // built-in pipelines exist.
    if (!defaults.builtInAtomic || !defaults.builtInSector || !defaults.skinned ||
        !Im3DPipelinesOpen()) {
        PipelineModuleClose();
        return false;
    }
    // The active defaults start as the built-ins until a Set call replaces them.
    defaults.atomic = defaults.builtInAtomic;
    defaults.sector = defaults.builtInSector;
    return true;
}

void PipelineModuleClose() {
    Im3DPipelinesClose();
    SkinPipelineRelease();
    ResetListClear();
    TvShaderCacheClose();
    LightIndicesReset();
    TvPipelineDestroy(defaults.builtInAtomic);
    TvPipelineDestroy(defaults.builtInSector);
    TvPipelineDestroy(defaults.skinned);
    // After close every getter answers null, including TvAtomicGetPipeline for an atomic without
    // its own pipeline.
    defaults = PipelineDefaults{};
}

} // namespace tvpipe

TvPipeline* TvAtomicSetDefaultPipeline(TvPipeline* pipeline) {
    // Null restores the built-in pipeline. The pipeline passed in is not destroyed at close.
    defaults.atomic = pipeline ? pipeline : defaults.builtInAtomic;
    return defaults.atomic;
}

TvPipeline* TvSectorSetDefaultPipeline(TvPipeline* pipeline) {
    defaults.sector = pipeline ? pipeline : defaults.builtInSector;
    return defaults.sector;
}

TvPipeline* TvAtomicGetDefaultPipeline(void) {
    return defaults.atomic;
}

TvPipeline* TvSectorGetDefaultPipeline(void) {
    return defaults.sector;
}

TvPipeline* TvAtomicGetPipeline(const TvAtomic* atomic) {
    // atomic must not be null; it is dereferenced without a check.
    return atomic->pipeline ? atomic->pipeline : defaults.atomic;
}

TvPipeline* TvSectorGetPipeline(const TvWorldSector* sector) {
    // Lookup order: the sector's own pipeline, then the current world's pipeline (only when an
    // engine instance exists), then the sector default.
    if (sector->pipeline) return sector->pipeline;
    const TvWorld* world = TvEngineInstance ? TvEngineInstance->currentWorld : nullptr;
    if (world && world->pipeline) return world->pipeline;
    return defaults.sector;
}
