// Bone hierarchies: a flat depth-first node list shaped by push/pop flags,
// bound to frames, animated by an owned interpolator; and the frame
// extension that carries node ids and hierarchies through frame lists.
#include <cstring>

#include "engine/anim/anim.h"
#include "engine/core/stream.h"

namespace {

constexpr TvUInt32 kPoolHint = TvHint(tvHINTENGINE, tvID_HIERARCHYPLUGIN);
constexpr TvUInt32 kArrayHint = TvHint(tvHINTOBJECT, tvID_HIERARCHYPLUGIN);
constexpr TvUInt32 kTemporaryHint = TvHint(tvHINTTEMPORARY, tvID_HIERARCHYPLUGIN);
constexpr TvInt32 kStreamVersion = 0x100;
constexpr TvInt32 kNodeRecordBytes = 12;
// Largest interpolated frame a streamed hierarchy may ask for, in the
// file's 32-bit layout (the standard scheme's is 36). The figure multiplies
// the node count in an allocation made before any animation is seen.
constexpr TvInt32 kMaxStreamedFrameSize = 256;
// Stacks up to this depth live on the machine stack; deeper ones are
// allocated for the call.
constexpr TvInt32 kLocalStack = 32;

struct EngineData {
    TvFreeList* pool;
};

struct FrameData {
    TvInt32 nodeId;
    TvHierarchy* hierarchy;
};

TvInt32 engineOffset = -1;
TvInt32 frameOffset = -1;

EngineData* Module() {
    return TvEngineModule<EngineData>(engineOffset);
}

FrameData* Ext(TvFrame* frame) {
    return TvPluginData<FrameData>(frame, frameOffset);
}
const FrameData* Ext(const TvFrame* frame) {
    return TvPluginData<FrameData>(frame, frameOffset);
}

TvFrame* Parent(const TvFrame* frame) {
    return frame ? TvFrameGetParent(frame) : nullptr;
}

// The file stores the frame size of the 32-bit layout, where the two key
// pointers every frame starts with take 4 bytes each. This build's frames
// are larger by the growth of those pointers and padded to pointer
// alignment; the write side picks the smallest 32-bit figure that maps back
// to the same stride, so a stored 36 is written as 36 again.
constexpr TvInt32 kPointerGrowth = 2 * (TvInt32(sizeof(void*)) - 4);
constexpr TvInt32 kPad = TvInt32(alignof(void*)) - 4;
TvInt32 HostFrameSize(TvInt32 streamed) {
    const TvInt32 align = TvInt32(alignof(void*));
    const TvInt32 host = (streamed + kPointerGrowth + align - 1) / align * align;
    // Never smaller than the key pointers: too small a figure only means
    // that no animation will fit, which Start reports.
    return host < TvInt32(2 * sizeof(void*)) ? TvInt32(2 * sizeof(void*)) : host;
}
TvInt32 StreamedFrameSize(TvInt32 host) {
    const TvInt32 streamed = host - kPointerGrowth - kPad;
    return streamed > 0 ? streamed : host;
}

// ---- Record lifetime ---------------------------------------------------------------------

void FreeHierarchy(TvHierarchy* h) {
    if (!(h->flags & tvHIERSUBSET)) {
        TvFree(h->nodes);
        TvFree(h->matrixBlock);
    }
    if (h->interpolator) {
        TvInterpolatorDestroy(h->interpolator);
    }
    TvFreeListGiveBack(Module()->pool, h);
}

TvHierarchy* TakeRecord() {
    // Looked up afresh: the offset of an earlier engine means nothing to an
    // engine brought up without this plugin.
    engineOffset = TvEngineGetPluginOffset(tvID_HIERARCHYPLUGIN);
    if (engineOffset < 0 || !Module()->pool) {
        TvErrorRaise(tvID_HIERARCHYPLUGIN,
                     TvErrorCode(tvERRBADSTATE, "hierarchy plugin not started"));
        return nullptr;
    }
    auto* h = static_cast<TvHierarchy*>(TvFreeListTake(Module()->pool, kPoolHint));
    if (h) {
        *h = TvHierarchy{};
        h->rootParentIndex = -1;
    }
    return h;
}

// ---- Engine plugin -----------------------------------------------------------------------

void* HierarchyOpen(void* engine, TvInt32 offset, TvInt32) {
    engineOffset = offset;
    EngineData* data = TvPluginData<EngineData>(engine, offset);
    data->pool = TvFreeListCreate(sizeof(TvHierarchy), 16, 0, kPoolHint);
    if (!data->pool) {
        return nullptr;
    }
    // Already registered when the animation plugin is not attached to empty
    // the registry between runs; either way the scheme is there.
    TvKeySchemeRegister(TvStdKeySchemeGet());
    return engine;
}

void* HierarchyClose(void* engine, TvInt32 offset, TvInt32) {
    EngineData* data = TvPluginData<EngineData>(engine, offset);
    if (data->pool) {
        TvFreeListDestroy(data->pool);
        data->pool = nullptr;
    }
    return engine;
}

// ---- Frame extension ----------------------------------------------------------------------

void* FrameConstruct(void* object, TvInt32 offset, TvInt32) {
    FrameData* data = TvPluginData<FrameData>(object, offset);
    data->nodeId = -1;
    data->hierarchy = nullptr;
    return object;
}

void* FrameDestruct(void* object, TvInt32 offset, TvInt32) {
    auto* frame = static_cast<TvFrame*>(object);
    FrameData* data = TvPluginData<FrameData>(object, offset);
    if (TvHierarchy* h = data->hierarchy) {
        for (TvInt32 i = 0; i < h->nodeCount; ++i) {
            h->nodes[i].frame = nullptr;
        }
        if (h->rootFrame == frame) {
            FreeHierarchy(h);
        }
        data->hierarchy = nullptr;
    }
    data->nodeId = -1;
    return object;
}

void* FrameCopy(void* dst, const void* src, TvInt32 offset, TvInt32) {
    const FrameData* from = TvPluginData<FrameData>(src, offset);
    FrameData* to = TvPluginData<FrameData>(dst, offset);
    to->nodeId = from->nodeId;
    const TvHierarchy* h = from->hierarchy;
    if (!h || (h->flags & tvHIERSUBSET)) {
        return dst;
    }
    TvHierarchy* copy =
        TvHierarchyCreate(h->nodeCount, nullptr, nullptr, h->flags, h->interpolator->maxFrameSize);
    if (!copy) {
        return nullptr;
    }
    for (TvInt32 i = 0; i < h->nodeCount; ++i) {
        copy->nodes[i] = h->nodes[i];
        copy->nodes[i].frame = nullptr;
    }
    copy->rootFrame = static_cast<TvFrame*>(dst);
    to->hierarchy = copy;
    return dst;
}

TvStream* FrameStreamRead(TvStream* stream, TvInt32 signedLength, void* object, TvInt32 offset,
                          TvInt32) {
    auto* frame = static_cast<TvFrame*>(object);
    FrameData* data = TvPluginData<FrameData>(object, offset);
    const TvUInt32 length = TvUInt32(signedLength);
    auto failed = [](const char* why) -> TvStream* {
        TvErrorRaise(tvMODULECORE, TvErrorCode(tvERRREADFAILED, why));
        return nullptr;
    };
    TvInt32 head[3]; // version, node id, node count
    if (length < 12 || TvStreamRead(stream, head, 12) != 12) {
        return failed("short hierarchy extension");
    }
    if (head[0] != kStreamVersion) {
        return failed("hierarchy extension version");
    }
    data->nodeId = head[1];
    const TvInt32 n = head[2];
    TvUInt32 used = 12;
    if (n < 0) {
        return failed("negative node count");
    }
    if (n > 0) {
        // The node records live in the sub-chunk: a count they cannot fit in
        // is refused before anything is allocated.
        if (length < 20 || TvUInt64(n) > (length - 20) / kNodeRecordBytes) {
            return failed("node count does not fit the extension");
        }
        TvInt32 settings[2]; // flags, maximum frame size
        if (TvStreamRead(stream, settings, 8) != 8) {
            return failed("short hierarchy header");
        }
        if (settings[1] < 0 || settings[1] > kMaxStreamedFrameSize) {
            return failed("interpolated frame size");
        }
        // A hierarchy from a file is never a subset: subsets are written
        // without their nodes, so the flag could only send the matrix pass
        // to a parent that does not exist.
        const TvInt32 flags = settings[0] & ~tvHIERSUBSET;
        TvHierarchy* h = TvHierarchyCreate(n, nullptr, nullptr, flags, HostFrameSize(settings[1]));
        if (!h) {
            return nullptr;
        }
        // Read in pieces, so a long list costs no second buffer.
        TvInt32 records[3 * 64];
        for (TvInt32 first = 0; first < n; first += 64) {
            const TvInt32 count = n - first < 64 ? n - first : 64;
            const TvUInt32 bytes = TvUInt32(count) * kNodeRecordBytes;
            if (TvStreamRead(stream, records, bytes) != bytes) {
                FreeHierarchy(h);
                return failed("short node list");
            }
            for (TvInt32 j = 0; j < count; ++j) {
                TvHierarchyNode& node = h->nodes[first + j];
                node.nodeId = records[3 * j];
                // The stored index is the node's position in every list
                // this engine writes; the position is what is kept, so
                // nothing that indexes by it can step outside the list.
                node.nodeIndex = first + j;
                node.flags = records[3 * j + 2];
            }
        }
        if (data->hierarchy && data->hierarchy->rootFrame == frame) {
            FreeHierarchy(data->hierarchy);
        }
        h->rootFrame = frame;
        data->hierarchy = h;
        used = 20 + TvUInt32(n) * kNodeRecordBytes;
    }
    if (length > used && !TvStreamSkip(stream, length - used)) {
        return nullptr;
    }
    return stream;
}

bool WritesNodes(const FrameData* data) {
    return data->hierarchy && !(data->hierarchy->flags & tvHIERSUBSET);
}

TvInt32 FrameStreamSize(const void* object, TvInt32 offset, TvInt32) {
    const FrameData* data = TvPluginData<FrameData>(object, offset);
    if (WritesNodes(data)) {
        return 20 + kNodeRecordBytes * data->hierarchy->nodeCount;
    }
    return data->nodeId == -1 && !data->hierarchy ? 0 : 12;
}

TvStream* FrameStreamWrite(TvStream* stream, TvInt32, const void* object, TvInt32 offset, TvInt32) {
    const FrameData* data = TvPluginData<FrameData>(object, offset);
    const TvHierarchy* h = WritesNodes(data) ? data->hierarchy : nullptr;
    const TvInt32 head[5] = {kStreamVersion, data->nodeId, h ? h->nodeCount : 0, h ? h->flags : 0,
                             h ? StreamedFrameSize(h->interpolator->maxFrameSize) : 0};
    if (!TvStreamWrite(stream, head, h ? 20 : 12)) {
        return nullptr;
    }
    if (!h) {
        return stream;
    }
    TvInt32 records[3 * 64];
    for (TvInt32 first = 0; first < h->nodeCount; first += 64) {
        const TvInt32 count = h->nodeCount - first < 64 ? h->nodeCount - first : 64;
        for (TvInt32 j = 0; j < count; ++j) {
            const TvHierarchyNode& node = h->nodes[first + j];
            records[3 * j] = node.nodeId;
            records[3 * j + 1] = node.nodeIndex;
            records[3 * j + 2] = node.flags;
        }
        if (!TvStreamWrite(stream, records, TvUInt32(count) * kNodeRecordBytes)) {
            return nullptr;
        }
    }
    return stream;
}

// ---- Matrices --------------------------------------------------------------------------------

// A frame's world matrix composed from the modelling matrices up its chain,
// leaving the frames untouched (for hierarchies whose frames are stale).
void ComposeWorld(TvMatrix* out, TvFrame* frame) {
    TvMatrixSetIdentity(out);
    for (TvFrame* f = frame; f; f = TvFrameGetParent(f)) {
        TvMatrix product;
        TvMatrixMultiply(&product, out, &f->modelling);
        *out = product;
    }
}

void WorldOf(TvMatrix* out, TvFrame* frame) {
    if (frame) {
        *out = *TvFrameGetWorldMatrix(frame);
    } else {
        TvMatrixSetIdentity(out);
    }
}

// Queues the tree of `frame` for the next update pass so that its objects
// hear of the new world matrices, unless it waits there already.
void QueueObjectUpdate(TvFrame* frame) {
    TvFrame* root = TvFrameGetRoot(frame);
    if (!(root->header.privateFlags & (tvFRAMEROOTDIRTYMATRICES | tvFRAMEROOTDIRTYOBJECTS))) {
        TvLinkListAddFront(&TvEngineInstance->dirtyFrames, &root->dirtyLink);
        root->header.privateFlags |= tvFRAMEROOTDIRTYOBJECTS;
    }
}

// A stack of matrices as deep as the node list can nest.
class MatrixStack {
  public:
    explicit MatrixStack(TvInt32 capacity) {
        if (capacity > kLocalStack) {
            heap_ = static_cast<TvMatrix*>(
                TvMalloc(size_t(capacity) * sizeof(TvMatrix), kTemporaryHint));
        }
        // Without memory for the deep stack, deeper pushes are dropped and
        // their pops return to the starting parent.
        data_ = heap_ ? heap_ : local_;
        capacity_ = heap_ ? capacity : kLocalStack;
    }
    ~MatrixStack() {
        if (heap_) TvFree(heap_);
    }
    MatrixStack(const MatrixStack&) = delete;
    MatrixStack& operator=(const MatrixStack&) = delete;
    void Push(const TvMatrix& m) {
        if (depth_ < capacity_) data_[depth_] = m;
        ++depth_;
    }
    // False when nothing is left to pop.
    bool Pop(TvMatrix* out) {
        if (depth_ == 0) return false;
        --depth_;
        if (depth_ >= capacity_) return false;
        *out = data_[depth_];
        return true;
    }

  private:
    TvMatrix local_[kLocalStack];
    TvMatrix* heap_ = nullptr;
    TvMatrix* data_;
    TvInt32 capacity_;
    TvInt32 depth_ = 0;
};

// Inline form of the standard scheme's apply (same results, no call).
inline void StdLocalMatrix(TvMatrix* m, const TvStdInterpFrame* f) {
    const float x = f->rotation.x, y = f->rotation.y, z = f->rotation.z, w = f->rotation.w;
    m->right = {1.0f - 2.0f * (y * y + z * z), 2.0f * (x * y + w * z), 2.0f * (x * z - w * y)};
    m->up = {2.0f * (x * y - w * z), 1.0f - 2.0f * (x * x + z * z), 2.0f * (y * z + w * x)};
    m->at = {2.0f * (x * z + w * y), 2.0f * (y * z - w * x), 1.0f - 2.0f * (x * x + y * y)};
    m->pos = f->translation;
    m->flags = tvMATFLAG_ORTHONORMAL;
    m->pad1 = m->pad2 = m->pad3 = 0;
}

} // namespace

// ---- Plugin attachment ------------------------------------------------------------------------

TvBool TvHierarchyPluginAttach() {
    const TvInt32 engine = TvEngineRegisterPlugin(sizeof(EngineData), tvID_HIERARCHYPLUGIN,
                                                  HierarchyOpen, HierarchyClose);
    if (engine < 0) {
        return 0;
    }
    engineOffset = engine;
    const TvInt32 frame = TvFrameRegisterPlugin(sizeof(FrameData), tvID_HIERARCHYPLUGIN,
                                                FrameConstruct, FrameDestruct, FrameCopy);
    if (frame < 0) {
        return 0;
    }
    frameOffset = frame;
    return TvFrameSetPluginStream(tvID_HIERARCHYPLUGIN, FrameStreamRead, FrameStreamWrite,
                                  FrameStreamSize) >= 0;
}

// ---- Hierarchies --------------------------------------------------------------------------------

TvHierarchy* TvHierarchyCreate(TvInt32 nodeCount, const TvInt32* nodeFlags, const TvInt32* nodeIds,
                               TvInt32 flags, TvInt32 maxFrameSize) {
    if (nodeCount < 0) {
        TvErrorRaise(tvID_ANIMPLUGIN, TvErrorCode(tvERRBADVALUE, "negative node count"));
        return nullptr;
    }
    TvHierarchy* h = TakeRecord();
    if (!h) {
        return nullptr;
    }
    h->flags = flags;
    h->nodeCount = nodeCount;
    h->parentHierarchy = h;
    h->interpolator = TvInterpolatorCreate(nodeCount, maxFrameSize);
    if (!h->interpolator) {
        FreeHierarchy(h);
        return nullptr;
    }
    const size_t count = size_t(nodeCount);
    if (!(flags & tvHIERNOMATRICES)) {
        h->matrixBlock = TvMalloc(count * sizeof(TvMatrix) + 15, kArrayHint);
        if (!h->matrixBlock) {
            FreeHierarchy(h);
            return nullptr;
        }
        const auto address = reinterpret_cast<uintptr_t>(h->matrixBlock);
        h->matrices = reinterpret_cast<TvMatrix*>((address + 15) & ~uintptr_t(15));
    }
    h->nodes = static_cast<TvHierarchyNode*>(
        TvMalloc(count ? count * sizeof(TvHierarchyNode) : 1, kArrayHint));
    if (!h->nodes) {
        FreeHierarchy(h);
        return nullptr;
    }
    for (TvInt32 i = 0; i < nodeCount; ++i) {
        h->nodes[i] =
            TvHierarchyNode{nodeIds ? nodeIds[i] : 0, i, nodeFlags ? nodeFlags[i] : 0, nullptr};
    }
    return h;
}

void TvHierarchyDestroy(TvHierarchy* hierarchy) {
    if (hierarchy->rootFrame && !(hierarchy->flags & tvHIERSUBSET) &&
        Ext(hierarchy->rootFrame)->hierarchy == hierarchy) {
        Ext(hierarchy->rootFrame)->hierarchy = nullptr;
    }
    FreeHierarchy(hierarchy);
}

TvHierarchy* TvHierarchyCreateSubset(TvHierarchy* parent, TvInt32 firstNode, TvInt32 flags,
                                     TvInt32 maxFrameSize) {
    const TvInt32 total = parent->nodeCount;
    if (firstNode < 0 || firstNode >= total) {
        TvErrorRaise(tvID_ANIMPLUGIN, TvErrorCode(tvERRBADVALUE, "subset start", firstNode));
        return nullptr;
    }
    const TvHierarchyNode* nodes = parent->nodes;
    // The subtree ends where its depth returns to 0; malformed flags that
    // never close it end the subset at the last node.
    TvInt32 count = 1;
    if (!(nodes[firstNode].flags & tvNODEPOP)) {
        TvInt32 depth = 1;
        for (TvInt32 i = firstNode + 1; i < total && depth > 0; ++i) {
            ++count;
            if (nodes[i].flags & tvNODEPUSH) ++depth;
            if (nodes[i].flags & tvNODEPOP) --depth;
        }
    }
    // Parent of the first node: the same push/pop walk over the nodes before
    // it, with a stack as deep as they can nest.
    TvInt32 rootParent = -1;
    if (firstNode > 0) {
        TvInt32 local[kLocalStack];
        TvInt32* stack = local;
        TvInt32 capacity = kLocalStack;
        if (firstNode > kLocalStack) {
            stack = static_cast<TvInt32*>(
                TvMalloc(size_t(firstNode) * sizeof(TvInt32), kTemporaryHint));
            if (!stack) {
                return nullptr;
            }
            capacity = firstNode;
        }
        TvInt32 depth = 0;
        for (TvInt32 i = 0; i < firstNode; ++i) {
            if (nodes[i].flags & tvNODEPUSH) {
                if (depth < capacity) stack[depth] = rootParent;
                ++depth;
            }
            if (nodes[i].flags & tvNODEPOP) {
                rootParent = depth > 0 && depth <= capacity ? stack[depth - 1] : -1;
                if (depth > 0) --depth;
            } else {
                rootParent = i;
            }
        }
        if (stack != local) {
            TvFree(stack);
        }
    }
    TvHierarchy* h = TakeRecord();
    if (!h) {
        return nullptr;
    }
    h->interpolator = TvInterpolatorCreateSub(parent->interpolator, firstNode, count, maxFrameSize);
    if (!h->interpolator) {
        TvFreeListGiveBack(Module()->pool, h);
        return nullptr;
    }
    h->flags = flags | tvHIERSUBSET;
    h->nodeCount = count;
    h->rootParentIndex = rootParent;
    h->rootFrame = nodes[firstNode].frame;
    h->matrices = parent->matrices ? parent->matrices + firstNode : nullptr;
    h->nodes = parent->nodes + firstNode;
    h->parentHierarchy = parent;
    return h;
}

TvHierarchy* TvHierarchyBindFrames(TvHierarchy* hierarchy) {
    TvFrame* top = hierarchy->rootFrame;
    if (!top) {
        return hierarchy;
    }
    auto bind = [hierarchy](TvFrame* frame) {
        const TvInt32 id = Ext(frame)->nodeId;
        for (TvInt32 i = 0; i < hierarchy->nodeCount; ++i) {
            if (hierarchy->nodes[i].nodeId == id) {
                hierarchy->nodes[i].frame = frame;
            }
        }
        TvFrameMarkDirty(frame);
    };
    // Pre-order, children in sibling order, without recursion.
    TvFrame* frame = top;
    while (frame) {
        bind(frame);
        if (frame->child) {
            frame = frame->child;
            continue;
        }
        while (frame != top && !frame->next) {
            frame = TvFrameGetParent(frame);
        }
        frame = frame == top ? nullptr : frame->next;
    }
    return hierarchy;
}

TvBool TvHierarchyComputeMatrices(TvHierarchy* h) {
    TvInterpolator* interpolator = h->interpolator;
    const TvInt32 flags = h->flags;
    const bool writeModelling = flags & tvHIERWRITEMODELLING;
    const bool writeWorld = flags & tvHIERWRITEWORLD;
    const bool localSpace = flags & tvHIERLOCALSPACE;
    const bool noMatrices = (flags & tvHIERNOMATRICES) || !h->matrices;

    TvMatrix start;      // parent of the first node
    TvMatrix frameWorld; // world matrix the local-space results are placed in
    TvMatrixSetIdentity(&frameWorld);
    if (noMatrices) {
        TvFrame* parent = Parent(h->rootFrame);
        if (parent && TvFrameIsDirty(parent)) {
            ComposeWorld(&start, parent);
        } else {
            WorldOf(&start, parent);
        }
    } else if ((flags & tvHIERSUBSET) && h->rootParentIndex != -1) {
        start = h->parentHierarchy->matrices[h->rootParentIndex];
        if (writeWorld && localSpace) {
            WorldOf(&frameWorld, Parent(h->parentHierarchy->rootFrame));
        }
    } else if (localSpace) {
        TvMatrixSetIdentity(&start);
        if (writeWorld) {
            WorldOf(&frameWorld, Parent(h->rootFrame));
        }
    } else {
        WorldOf(&start, Parent(h->rootFrame));
        frameWorld = start;
    }

    if (writeWorld && h->rootFrame) {
        QueueObjectUpdate(h->rootFrame);
    }

    const bool standard = interpolator->apply == TvStdKeyApply;
    MatrixStack stack(h->nodeCount);
    TvMatrix parent = start;
    TvMatrix local;
    TvMatrix temporary;
    for (TvInt32 i = 0; i < h->nodeCount; ++i) {
        void* frame = TvInterpolatorGetFrame(interpolator, i);
        if (standard) {
            StdLocalMatrix(&local, static_cast<const TvStdInterpFrame*>(frame));
        } else if (interpolator->apply) {
            interpolator->apply(&local, frame);
        } else {
            TvMatrixSetIdentity(&local);
        }
        TvMatrix* node = noMatrices ? &temporary : &h->matrices[i];
        TvMatrixMultiply(node, &local, &parent);

        const TvHierarchyNode& n = h->nodes[i];
        if (TvFrame* bound = n.frame) {
            if (writeModelling) {
                bound->modelling = local;
            }
            if (writeWorld) {
                if (localSpace && !noMatrices) {
                    TvMatrixMultiply(&bound->world, node, &frameWorld);
                } else {
                    bound->world = *node;
                }
                bound->header.privateFlags &= TvUInt8(~tvFRAMEDIRTYMATRIX);
                bound->header.privateFlags |= tvFRAMEDIRTYOBJECTS;
            } else if (writeModelling) {
                TvFrameMarkDirty(bound);
            }
        }

        const bool push = n.flags & tvNODEPUSH;
        const bool pop = n.flags & tvNODEPOP;
        if (push && pop) {
            continue;
        }
        if (pop) {
            if (!stack.Pop(&parent)) {
                parent = start;
            }
        } else {
            if (push) {
                stack.Push(parent);
            }
            parent = *node;
        }
    }
    return 1;
}

// The public entry points that take any frame check that frames carry the
// extension in this engine at all.
static bool FramesExtended() {
    frameOffset = TvFrameGetPluginOffset(tvID_HIERARCHYPLUGIN);
    return frameOffset >= 0;
}

TvHierarchy* TvHierarchyFromFrame(TvFrame* frame) {
    return FramesExtended() ? Ext(frame)->hierarchy : nullptr;
}

TvFrame* TvHierarchyAttachToFrame(TvFrame* frame, TvHierarchy* hierarchy) {
    if (!FramesExtended()) {
        return nullptr;
    }
    FrameData* data = Ext(frame);
    if (data->hierarchy && data->hierarchy != hierarchy && data->hierarchy->rootFrame == frame) {
        data->hierarchy->rootFrame = nullptr;
    }
    data->hierarchy = hierarchy;
    if (hierarchy) {
        hierarchy->rootFrame = frame;
    }
    return frame;
}

TvInt32 TvFrameGetNodeId(const TvFrame* frame) {
    return FramesExtended() ? Ext(frame)->nodeId : -1;
}

TvFrame* TvFrameSetNodeId(TvFrame* frame, TvInt32 nodeId) {
    if (!FramesExtended()) {
        return nullptr;
    }
    Ext(frame)->nodeId = nodeId;
    return frame;
}
