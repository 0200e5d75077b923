// Frame hierarchies, the dirty list and the frame list chunk.
#include "engine/core/frame.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "engine/core/core_modules.h"
#include "engine/core/stream.h"

namespace {

// Allocation hints for this file: kHint goes with frames and with the array a frame list keeps,
// and kTemporaryHint with scratch buffers that are freed before the same call returns (the clone
// pair table and the writer's index table).
constexpr TvUInt32 kHint = TvHint(tvHINTOBJECT, tvCHUNKFRAMELIST);
constexpr TvUInt32 kTemporaryHint = TvHint(tvHINTTEMPORARY, tvCHUNKFRAMELIST);
// One frame record in the plain-data chunk: four 12-byte vectors (right, up, at, pos) at offsets
// 0, 12, 24 and 36, then a 4-byte parent index at 48. That is 52 bytes; the last 4 are written as
// zero and never read.
constexpr TvUInt32 kRecordBytes = 56;

// Per-engine data kept in the engine's module area at frameOffset; the static_assert keeps it
// within the space reserved for this module.
struct FrameModuleData {
    TvFreeList* freeList;
};
static_assert(sizeof(FrameModuleData) <= tvmodule::kFrameSize);

TvInt32 frameOffset = 0;
TvFreeList frameFreeList;
// Starts at the bare TvFrame size; each plugin registered through TvFrameRegisterPlugin adds to
// the size every frame entry must have.
TvPluginRegistry frameRegistry = TV_PLUGIN_REGISTRY_INIT(sizeof(TvFrame));

FrameModuleData* Data() {
    return TvEngineModule<FrameModuleData>(frameOffset);
}

TvLinkList* DirtyList() {
    return &TvEngineInstance->dirtyFrames;
}

TvFrame* Parent(const TvFrame* frame) {
    return static_cast<TvFrame*>(frame->header.parent);
}

// A frame counts as queued when either of the two low private bits is set, so those bits must be
// cleared whenever its dirtyLink is unlinked and set whenever it is linked.
bool OnDirtyList(const TvFrame* frame) {
    return (frame->header.privateFlags & 3) != 0;
}

// Needed before a frame stops being a root or is freed: if it stayed linked, the dirty list would
// go on pointing at a frame that is no longer a root or no longer exists.
void LeaveDirtyList(TvFrame* frame) {
    if (OnDirtyList(frame)) {
        TvLinkRemove(&frame->dirtyLink);
        frame->header.privateFlags &= TvUInt8(~3u);
    }
}

// Pre-order walk of the frames below `top` (not `top` itself), without
// recursion: hierarchies read from files may be arbitrarily deep.
template <typename Visit> void ForEachDescendant(TvFrame* top, Visit visit) {
    // Worked order: for top A with children B (with child D) and C, the visits run B, D, C. After
    // D the inner loop climbs to B, whose next is C; after C it climbs to A and stops.
    TvFrame* frame = top->child;
    while (frame) {
        visit(frame);
        if (frame->child) {
            frame = frame->child;
            continue;
        }
        // Climbs until a frame with a next sibling is found. Reaching top ends the walk, so top's
        // own siblings are never visited.
        while (frame != top && !frame->next) {
            frame = Parent(frame);
        }
        if (frame == top) {
            return;
        }
        frame = frame->next;
    }
}

// Every frame in a hierarchy keeps a direct pointer to its root. TvFrameMarkDirty and the cycle
// check in TvFrameAddChild depend on it, so it must be rewritten for a whole subtree whenever that
// subtree moves.
void SetRoot(TvFrame* top, TvFrame* root) {
    top->root = root;
    ForEachDescendant(top, [root](TvFrame* f) { f->root = root; });
}

// The next link is read before sync runs, so a sync callback may take its own object off this
// frame's list without breaking the loop.
void TellObjects(TvFrame* frame) {
    TvLink* end = TvLinkListTerminator(&frame->objects);
    for (TvLink* link = TvLinkListFirst(&frame->objects); link != end;) {
        TvLink* next = link->next;
        auto* object = TV_LINK_RECORD(link, TvFramedObject, frameLink);
        if (object->sync) {
            object->sync(object);
        }
        link = next;
    }
}

// Recomputes `frame`'s world matrix from its parent's when its own or an
// ancestor's modelling matrix changed. The change is handed down by marking
// the children, so the walk needs no stack of inherited flags.
void UpdateWorld(TvFrame* frame) {
    // Only valid when the parent's world matrix is already current. The pre-order walk guarantees
    // this, because every parent is visited before its children.
    if (frame->header.privateFlags & tvFRAMEDIRTYMATRIX) {
        TvMatrixMultiply(&frame->world, &frame->modelling, &Parent(frame)->world);
        for (TvFrame* c = frame->child; c; c = c->next) {
            c->header.privateFlags |= tvFRAMEDIRTYMATRIX;
        }
        frame->header.privateFlags &= TvUInt8(~tvFRAMEDIRTYMATRIX);
    }
}

// A root has no parent, so its world matrix is just its modelling matrix. Its children are marked
// so that the descendant walk recomputes them from it.
void UpdateRootWorld(TvFrame* root, TvUInt8 flags) {
    if (flags & tvFRAMEDIRTYMATRIX) {
        root->world = root->modelling;
        for (TvFrame* c = root->child; c; c = c->next) {
            c->header.privateFlags |= tvFRAMEDIRTYMATRIX;
        }
    }
}

// The lazy path used by TvFrameGetWorldMatrix. It brings matrices up to date but tells no attached
// objects and does not unlink the root from the dirty list; that is left to TvFrameSyncDirty.
void UpdateHierarchyMatrices(TvFrame* root) {
    TvUInt8 flags = root->header.privateFlags;
    UpdateRootWorld(root, flags);
    ForEachDescendant(root, UpdateWorld);
    // Writes back the flags read at the start, keeping only the bits in 0xfa; for example 0x07
    // becomes 0x02.
    root->header.privateFlags = flags & 0xfa;
}

// Takes frame out of its parent's child chain and makes it a dirty root.
void Detach(TvFrame* frame) {
    TvFrame* parent = Parent(frame);
    if (!parent) {
        return;
    }
    // The child chain is singly linked, so a frame that is not the first child is found by walking
    // its siblings to reach the one before it.
    if (parent->child == frame) {
        parent->child = frame->next;
    } else {
        for (TvFrame* s = parent->child; s; s = s->next) {
            if (s->next == frame) {
                s->next = frame->next;
                break;
            }
        }
    }
    frame->header.parent = nullptr;
    frame->next = nullptr;
    // The detached subtree becomes its own hierarchy, and it is queued so its world matrices are
    // rebuilt without the old parent's transform.
    SetRoot(frame, frame);
    TvFrameMarkDirty(frame);
}

// Frees one frame without touching its parent or children. TvFrameDestroyHierarchy uses it because
// it unwinds those links itself.
void Release(TvFrame* frame) {
    TvPluginRegistryDestruct(&frameRegistry, frame);
    LeaveDirtyList(frame);
    TvFreeListGiveBack(Data()->freeList, frame);
}

// Tolerant test for matrices read from files: a 0.01 error is allowed on axis lengths and angles,
// and a determinant of at least 0.99 also rules out mirrored matrices, whose determinant is near
// -1.
bool MatrixLooksOrthonormal(const TvMatrix* m) {
    return TvMatrixNormalError(m) <= 0.01f && TvMatrixPerpendicularError(m) <= 0.01f &&
           TvMatrixDeterminant(m) >= 0.99f;
}

} // namespace

namespace tvmodule {

// The frame free list's entry size is read from frameRegistry.size here, so it covers the plugins
// registered up to this point. A null return reports that the module failed to open.
void* FrameOpen(void* engine, TvInt32 offset, TvInt32) {
    frameOffset = offset;
    TvLinkListInit(&static_cast<TvEngine*>(engine)->dirtyFrames);
    Data()->freeList = TvFreeListCreateStatic(frameRegistry.size, 50, 0, 1, &frameFreeList,
                                              TvHint(tvHINTENGINE, tvCHUNKFRAMELIST));
    return Data()->freeList ? engine : nullptr;
}

void* FrameClose(void* engine, TvInt32, TvInt32) {
    if (Data()->freeList) {
        TvFreeListDestroy(Data()->freeList);
        Data()->freeList = nullptr;
    }
    // The frames are gone with their free list, so the dirty list is reset rather than left
    // holding links into freed memory.
    TvLinkListInit(&static_cast<TvEngine*>(engine)->dirtyFrames);
    return engine;
}

} // namespace tvmodule

// ---- Creation and destruction ---------------------------------------------------------

TvFrame* TvFrameCreate() {
    auto* frame = static_cast<TvFrame*>(TvFreeListTake(Data()->freeList, kHint));
    if (!frame) {
        return nullptr;
    }
    // A new frame has clear private flags and its own root, so it is not on the dirty list. Its
    // identity world matrix already matches its identity modelling matrix, so nothing needs
    // syncing yet.
    frame->header = TvObjectHeader{tvOBJECTTYPEFRAME, 0, 0, 0, nullptr};
    frame->dirtyLink.next = frame->dirtyLink.prev = &frame->dirtyLink;
    TvMatrixSetIdentity(&frame->modelling);
    TvMatrixSetIdentity(&frame->world);
    TvLinkListInit(&frame->objects);
    frame->child = nullptr;
    frame->next = nullptr;
    frame->root = frame;
    // If a plugin constructor fails, the entry is returned at once and the caller gets null.
    if (!TvPluginRegistryConstruct(&frameRegistry, frame)) {
        TvFreeListGiveBack(Data()->freeList, frame);
        return nullptr;
    }
    return frame;
}

// A null frame counts as success. Plugins are destructed first, while the frame's links are still
// intact.
TvBool TvFrameDestroy(TvFrame* frame) {
    if (!frame) {
        return 1;
    }
    TvPluginRegistryDestruct(&frameRegistry, frame);
    Detach(frame);
    // Detach queued the frame as a new dirty root, so it has to leave the list again before it
    // goes back to the free list.
    LeaveDirtyList(frame);
    // Each former child becomes an independent root, together with its whole subtree, and is
    // queued so its world matrices lose the destroyed frame's transform.
    for (TvFrame* c = frame->child; c;) {
        TvFrame* next = c->next;
        c->header.parent = nullptr;
        c->next = nullptr;
        SetRoot(c, c);
        // Its world matrix was relative to the frame that is going away.
        c->header.privateFlags &= TvUInt8(~3u);
        TvFrameMarkDirty(c);
        c = next;
    }
    TvFreeListGiveBack(Data()->freeList, frame);
    return 1;
}

TvBool TvFrameDestroyHierarchy(TvFrame* frame) {
    if (!frame) {
        return 1;
    }
    // Meant for roots; a frame that still has a parent is taken out of its
    // parent's chain first so nothing is left pointing at freed frames.
    if (Parent(frame)) {
        Detach(frame);
    }
    // Post-order without recursion: descend to the first leaf, release it,
    // then continue with its next sibling or climb to its parent.
    TvFrame* current = frame;
    while (current->child) {
        current = current->child;
    }
    // Parent and next are read before Release, because Release returns the frame to the free list
    // and its fields may then be reused.
    for (;;) {
        TvFrame* parent = Parent(current);
        TvFrame* next = current->next;
        bool last = current == frame;
        Release(current);
        if (last) {
            break;
        }
        if (next) {
            current = next;
            while (current->child) {
                current = current->child;
            }
        } else {
            // All of the parent's children have been released by now; clearing child leaves it
            // pointing at no freed frame before it is released in turn.
            current = parent;
            current->child = nullptr;
        }
    }
    return 1;
}

// ---- Hierarchy ------------------------------------------------------------------------------

TvFrame* TvFrameMarkDirty(TvFrame* frame) {
    // The root is linked at most once however many of its frames are marked; later calls only set
    // flags again.
    TvFrame* root = frame->root;
    if (!OnDirtyList(root)) {
        TvLinkListAddFront(DirtyList(), &root->dirtyLink);
    }
    root->header.privateFlags |= tvFRAMEROOTDIRTYMATRICES | tvFRAMEROOTDIRTYOBJECTS;
    frame->header.privateFlags |= tvFRAMEDIRTYMATRIX | tvFRAMEDIRTYOBJECTS;
    return frame;
}

// Returns the parent, or null without changing anything when the child is the parent itself or one
// of its ancestors.
TvFrame* TvFrameAddChild(TvFrame* parent, TvFrame* child) {
    // A cycle needs the parent inside the child's own hierarchy, so the walk
    // up is only made then (never for the fresh frames a reader attaches).
    if (parent->root == child->root) {
        // Example: adding A under its own grandchild G walks G, then G's parent, then A, finds the
        // child and refuses.
        for (TvFrame* f = parent; f; f = Parent(f)) {
            if (f == child) {
                TvErrorRaise(tvMODULECORE,
                             TvErrorCode(tvERRBADVALUE, "frame would be its own ancestor"));
                return nullptr;
            }
        }
    }
    if (Parent(child)) {
        Detach(child);
    }
    // New children go to the front of the chain, so siblings are listed newest first;
    // TvFrameListMake and TvFrameListRead rely on this order.
    child->next = parent->child;
    parent->child = child;
    child->header.parent = parent;
    SetRoot(child, parent->root);
    // The child may have been a queued root, either on its own or through Detach above. Once it
    // joins another hierarchy only that hierarchy's root may stay on the list.
    LeaveDirtyList(child);
    TvFrameMarkDirty(child);
    return parent;
}

TvFrame* TvFrameRemoveChild(TvFrame* frame) {
    Detach(frame);
    return frame;
}

// The pointer stays valid for the frame's lifetime, but its contents are only current until the
// hierarchy is changed again.
TvMatrix* TvFrameGetWorldMatrix(TvFrame* frame) {
    if (frame->root->header.privateFlags & tvFRAMEROOTDIRTYMATRICES) {
        UpdateHierarchyMatrices(frame->root);
    }
    return &frame->world;
}

// These transforms change only the modelling matrix; world matrices are recomputed later, by
// TvFrameSyncDirty or TvFrameGetWorldMatrix.
TvFrame* TvFrameTranslate(TvFrame* frame, const TvVec3* vector, TvInt32 combine) {
    TvMatrixTranslate(&frame->modelling, vector, combine);
    return TvFrameMarkDirty(frame);
}

TvFrame* TvFrameScale(TvFrame* frame, const TvVec3* vector, TvInt32 combine) {
    TvMatrixScale(&frame->modelling, vector, combine);
    return TvFrameMarkDirty(frame);
}

TvFrame* TvFrameRotate(TvFrame* frame, const TvVec3* axis, TvReal angleDegrees, TvInt32 combine) {
    TvMatrixRotate(&frame->modelling, axis, angleDegrees, combine);
    return TvFrameMarkDirty(frame);
}

TvFrame* TvFrameTransform(TvFrame* frame, const TvMatrix* matrix) {
    frame->modelling = *matrix;
    return TvFrameMarkDirty(frame);
}

// The next sibling is read before the callback, so the callback may detach or destroy the child it
// is given. A zero return stops the walk early.
TvFrame* TvFrameForAllChildren(TvFrame* frame, TvFrameCallBack fn, void* userData) {
    for (TvFrame* c = frame->child; c;) {
        TvFrame* next = c->next;
        if (!fn(c, userData)) {
            break;
        }
        c = next;
    }
    return frame;
}

// Counts the frame itself plus all its descendants; the B, D, C example above gives 4.
TvInt32 TvFrameCount(const TvFrame* root) {
    TvInt32 count = 1;
    ForEachDescendant(const_cast<TvFrame*>(root), [&count](TvFrame*) { ++count; });
    return count;
}

// Only matrices, flags and plugin data are copied; attached objects stay with the source
// hierarchy.
TvFrame* TvFrameCloneHierarchy(TvFrame* frame) {
    // (source, clone) pairs in breadth-first order: each pair's children are
    // cloned and linked in the source's sibling order as the walk reaches it.
    TvInt32 count = TvFrameCount(frame);
    // Each frame is cloned exactly once, so made never exceeds count and count pairs always fit.
    auto* pairs =
        static_cast<TvFrame**>(TvMalloc(size_t(count) * 2 * sizeof(TvFrame*), kTemporaryHint));
    if (!pairs) {
        TvErrorRaise(tvMODULECORE, TvErrorCode(tvERROUTOFMEMORY, count));
        return nullptr;
    }
    TvInt32 made = 0;
    auto cloneOne = [&](TvFrame* source) -> TvFrame* {
        TvFrame* clone = TvFrameCreate();
        if (!clone) {
            return nullptr;
        }
        clone->modelling = source->modelling;
        clone->world = source->world;
        clone->header.flags = source->header.flags;
        TvPluginRegistryCopy(&frameRegistry, clone, source);
        pairs[2 * made] = source;
        pairs[2 * made + 1] = clone;
        ++made;
        return clone;
    };
    TvFrame* top = cloneOne(frame);
    bool ok = top != nullptr;
    // The pair table doubles as the breadth-first queue: next trails made, and every clone
    // appended is later visited for its own children.
    for (TvInt32 next = 0; ok && next < made; ++next) {
        TvFrame* source = pairs[2 * next];
        TvFrame* clone = pairs[2 * next + 1];
        TvFrame* previous = nullptr;
        for (TvFrame* c = source->child; c; c = c->next) {
            TvFrame* copy = cloneOne(c);
            if (!copy) {
                ok = false;
                break;
            }
            // Siblings are linked through previous instead of TvFrameAddChild, so the clone keeps
            // the source's child order rather than reversing it.
            copy->header.parent = clone;
            copy->root = top;
            (previous ? previous->next : clone->child) = copy;
            previous = copy;
        }
    }
    // Every clone is linked under top as soon as it is made, so destroying top frees all of them.
    if (!ok && top) {
        TvFrameDestroyHierarchy(top);
        top = nullptr;
    }
    TvFree(pairs);
    if (top) {
        // Queues the new root so its objects are told and its world matrices refreshed at the next
        // sync.
        TvFrameMarkDirty(top);
    }
    return top;
}

// Always returns 1.
TvBool TvFrameSyncDirty() {
    // Work on a private copy of the list: objects told during the pass may
    // mark frames dirty again, and those belong to the next pass.
    TvLinkList pending;
    TvLinkListInit(&pending);
    TvLinkList* dirty = DirtyList();
    if (!TvLinkListEmpty(dirty)) {
        // Moves the whole chain onto pending in constant time by re-pointing its two end links at
        // the new head.
        pending.link.next = dirty->link.next;
        pending.link.prev = dirty->link.prev;
        pending.link.next->prev = &pending.link;
        pending.link.prev->next = &pending.link;
        TvLinkListInit(dirty);
    }
    while (!TvLinkListEmpty(&pending)) {
        TvLink* link = TvLinkListFirst(&pending);
        TvLinkRemove(link);
        TvFrame* root = TV_LINK_RECORD(link, TvFrame, dirtyLink);
        TvUInt8 flags = root->header.privateFlags;
        // Cleared first, so a callback that marks this hierarchy again
        // queues it for the next pass.
        root->header.privateFlags = flags & 0xf0;
        // Parents are handled before their children, so each world matrix is computed from an
        // already-updated parent before that frame's objects are told.
        if (flags & tvFRAMEROOTDIRTYMATRICES) {
            UpdateRootWorld(root, flags);
            TellObjects(root);
            // Each frame's bits are cleared before its objects are told, so
            // an object that moves the frame leaves its marks for next time.
            ForEachDescendant(root, [](TvFrame* f) {
                UpdateWorld(f);
                f->header.privateFlags &= TvUInt8(~(tvFRAMEDIRTYMATRIX | tvFRAMEDIRTYOBJECTS));
                TellObjects(f);
            });
        } else {
            // Only objects changed, so matrices are left alone, but every frame in the hierarchy
            // is told whether or not it was marked.
            TellObjects(root);
            ForEachDescendant(root, [](TvFrame* f) {
                f->header.privateFlags &= TvUInt8(~tvFRAMEDIRTYOBJECTS);
                TellObjects(f);
            });
        }
    }
    return 1;
}

// ---- Plugins and attached objects -------------------------------------------------------

TvInt32 TvFrameRegisterPlugin(TvInt32 size, TvUInt32 pluginId, TvPluginConstructor constructor,
                              TvPluginDestructor destructor, TvPluginCopier copier) {
    // Registration changes frameRegistry.size, which FrameOpen uses as the entry size of the frame
    // free list.
    return TvPluginRegistryAdd(&frameRegistry, size, pluginId, constructor, destructor, copier);
}

TvInt32 TvFrameSetPluginStream(TvUInt32 pluginId, TvPluginStreamReader reader,
                               TvPluginStreamWriter writer, TvPluginStreamSizer sizer) {
    return TvPluginRegistrySetStream(&frameRegistry, pluginId, reader, writer, sizer);
}

TvInt32 TvFrameGetPluginOffset(TvUInt32 pluginId) {
    return TvPluginRegistryGetOffset(&frameRegistry, pluginId);
}

// A non-null header.parent is taken to mean the object is linked into that frame's list, so it is
// unlinked before moving. Marking the frame dirty makes sure the object gets synced.
void TvFramedObjectSetFrame(TvFramedObject* object, TvFrame* frame) {
    if (object->header.parent) {
        TvLinkRemove(&object->frameLink);
    }
    object->header.parent = frame;
    if (frame) {
        TvLinkListAddFront(&frame->objects, &object->frameLink);
        TvFrameMarkDirty(frame);
    }
}

void TvFramedObjectClearFrame(TvFramedObject* object) {
    TvLinkRemove(&object->frameLink);
}

// ---- Frame list chunk -----------------------------------------------------------------------

TvFrameList* TvFrameListRead(TvStream* stream, TvFrameList* frameList) {
    // Reads the body of a frame list chunk: a plain-data chunk holding a 4-byte count and the
    // records, followed by one plugin extension per frame.
    TvUInt32 length = 0;
    if (!TvStreamFindChunk(stream, tvCHUNKPLAINDATA, &length, nullptr)) {
        return nullptr;
    }
    TvInt32 count = 0;
    // The count read must fit inside the chunk. For example, a length of 116 allows (116 - 4) / 56
    // = 2 records.
    if (length < 4 || TvStreamRead(stream, &count, 4) != 4) {
        TvErrorRaise(tvMODULECORE, tvERRREADFAILED);
        return nullptr;
    }
    // The records live inside the plain-data chunk: a count they cannot fit
    // in is refused before anything is allocated.
    if (count < 0 || TvUInt32(count) > (length - 4) / kRecordBytes) {
        TvErrorRaise(tvMODULECORE, TvErrorCode(tvERRREADFAILED, "frame count"));
        return nullptr;
    }
    TvFrame** frames = nullptr;
    if (count > 0) {
        frames = static_cast<TvFrame**>(TvMalloc(size_t(count) * sizeof(TvFrame*), kHint));
        if (!frames) {
            TvErrorRaise(tvMODULECORE, TvErrorCode(tvERROUTOFMEMORY, count * sizeof(TvFrame*)));
            return nullptr;
        }
    }
    TvInt32 made = 0;
    auto fail = [&]() -> TvFrameList* {
        // Every frame made so far hangs under a root among them; the roots
        // are picked out before any hierarchy is freed.
        TvInt32 roots = 0;
        // roots never exceeds i, so compacting into frames only overwrites entries that have
        // already been checked. Since every parent index is earlier, each frame made belongs to
        // one of these roots' hierarchies.
        for (TvInt32 i = 0; i < made; ++i) {
            if (!Parent(frames[i])) {
                frames[roots++] = frames[i];
            }
        }
        for (TvInt32 i = 0; i < roots; ++i) {
            TvFrameDestroyHierarchy(frames[i]);
        }
        TvFree(frames);
        return nullptr;
    };
    for (TvInt32 i = 0; i < count; ++i) {
        TvUInt8 record[kRecordBytes];
        if (TvStreamRead(stream, record, kRecordBytes) != kRecordBytes) {
            return fail();
        }
        TvInt32 parent;
        std::memcpy(&parent, record + 48, 4);
        // Only -1 or an earlier index is accepted. This ensures the parent already exists and no
        // cycle can be built.
        if (parent < -1 || parent >= i) {
            TvErrorRaise(tvMODULECORE, TvErrorCode(tvERRREADFAILED, "frame parent index"));
            return fail();
        }
        TvFrame* frame = TvFrameCreate();
        if (!frame) {
            return fail();
        }
        frames[made++] = frame;
        TvMatrix* m = &frame->modelling;
        std::memcpy(&m->right, record, 12);
        std::memcpy(&m->up, record + 12, 12);
        std::memcpy(&m->at, record + 24, 12);
        std::memcpy(&m->pos, record + 36, 12);
        // Both flags are cleared because raw file values may be neither, and orthonormal is set
        // again only if the tolerance check passes.
        m->flags &= ~(tvMATFLAG_IDENTITY | tvMATFLAG_ORTHONORMAL);
        if (MatrixLooksOrthonormal(m)) {
            m->flags |= tvMATFLAG_ORTHONORMAL;
        }
        // Reading attaches each child at the front of its parent's chain. The writer stores
        // siblings in reverse for exactly this reason.
        if (parent >= 0) {
            TvFrameAddChild(frames[parent], frame);
        }
    }
    // Bytes left in the plain-data chunk after the records are skipped. For example, a length of
    // 124 with count 2 leaves 124 - 4 - 112 = 8.
    TvUInt32 rest = length - 4 - TvUInt32(count) * kRecordBytes;
    if (rest && !TvStreamSkip(stream, rest)) {
        return fail();
    }
    // Extensions come in the same order as the records. Roots are queued only after all of their
    // extensions have been read.
    for (TvInt32 i = 0; i < count; ++i) {
        if (!TvPluginRegistryReadExtension(&frameRegistry, stream, frames[i])) {
            return fail();
        }
        if (!Parent(frames[i])) {
            TvFrameMarkDirty(frames[i]);
        }
    }
    frameList->frames = frames;
    frameList->count = count;
    return frameList;
}

// Frees only the array; the frames themselves are left as they are.
TvFrameList* TvFrameListRelease(TvFrameList* frameList) {
    if (frameList->count) {
        TvFree(frameList->frames);
    }
    frameList->frames = nullptr;
    frameList->count = 0;
    return frameList;
}

TvFrameList* TvFrameListMake(TvFrameList* frameList, TvFrame* root) {
    TvInt32 count = TvFrameCount(root);
    auto* frames = static_cast<TvFrame**>(TvMalloc(size_t(count) * sizeof(TvFrame*), kHint));
    if (!frames) {
        TvErrorRaise(tvMODULECORE, TvErrorCode(tvERROUTOFMEMORY, count));
        return nullptr;
    }
    // Breadth first; each frame's children go in from the last sibling to
    // the first, because reading attaches every child in front of the
    // children before it.
    TvInt32 filled = 0;
    // Root first, then breadth first, so every parent gets a smaller index than its children, as
    // TvFrameListRead requires.
    frames[filled++] = root;
    for (TvInt32 i = 0; i < filled; ++i) {
        TvInt32 first = filled;
        for (TvFrame* c = frames[i]->child; c; c = c->next) {
            frames[filled++] = c;
        }
        // Example: if A's chain runs B then C, the list holds A, C, B. Reading adds C and then B
        // in front of it, which restores B, C.
        std::reverse(frames + first, frames + filled);
    }
    frameList->frames = frames;
    frameList->count = count;
    return frameList;
}

namespace {

// Pairs a frame pointer with its position in the list, so sorting by pointer still keeps the
// original index.
struct IndexEntry {
    const TvFrame* frame;
    TvInt32 index;
};

} // namespace

// Counts the plain-data chunk (its header, the count and the records) plus every extension. The
// outer chunk header is not included, because this value is the size written into it.
TvUInt32 TvFrameListStreamGetSize(const TvFrameList* frameList) {
    uint64_t size = tvCHUNKHEADERSIZE + 4 + uint64_t(frameList->count) * kRecordBytes;
    for (TvInt32 i = 0; i < frameList->count; ++i) {
        size += TvUInt32(TvPluginRegistryGetExtensionSize(&frameRegistry, frameList->frames[i]));
    }
    // A total above 32 bits yields 0, which TvFrameListStreamWrite treats as failure.
    return size > 0xFFFFFFFFull ? 0 : TvUInt32(size);
}

const TvFrameList* TvFrameListStreamWrite(const TvFrameList* frameList, TvStream* stream) {
    TvUInt32 size = TvFrameListStreamGetSize(frameList);
    TvInt32 count = frameList->count;
    if (size == 0 || count < 0) {
        TvErrorRaise(tvMODULECORE, tvERRWRITEFAILED);
        return nullptr;
    }
    // Parent indices come from a sorted table of the listed frames.
    IndexEntry* table = nullptr;
    if (count > 0) {
        table =
            static_cast<IndexEntry*>(TvMalloc(size_t(count) * sizeof(IndexEntry), kTemporaryHint));
        if (!table) {
            TvErrorRaise(tvMODULECORE, TvErrorCode(tvERROUTOFMEMORY, count));
            return nullptr;
        }
        for (TvInt32 i = 0; i < count; ++i) {
            table[i] = IndexEntry{frameList->frames[i], i};
        }
        std::sort(table, table + count, [](const IndexEntry& a, const IndexEntry& b) {
            return std::less<const TvFrame*>()(a.frame, b.frame);
        });
    }
    // Binary search over the table sorted by pointer; returns -1 for a frame that is not in the
    // list.
    auto indexOf = [&](const TvFrame* frame) -> TvInt32 {
        IndexEntry* found = std::lower_bound(table, table + count, frame,
                                             [](const IndexEntry& e, const TvFrame* f) {
                                                 return std::less<const TvFrame*>()(e.frame, f);
                                             });
        return found != table + count && found->frame == frame ? found->index : -1;
    };
    // The layout matches what TvFrameListRead expects: outer chunk header, plain-data header,
    // count, records, then extensions.
    bool ok = TvStreamWriteChunkHeader(stream, tvCHUNKFRAMELIST, size, tvLIBRARYVERSION,
                                       tvLIBRARYBUILD) &&
              TvStreamWriteChunkHeader(stream, tvCHUNKPLAINDATA, 4 + TvUInt32(count) * kRecordBytes,
                                       tvLIBRARYVERSION, tvLIBRARYBUILD) &&
              TvStreamWrite(stream, &count, 4);
    for (TvInt32 i = 0; ok && i < count; ++i) {
        const TvFrame* frame = frameList->frames[i];
        const TvMatrix& m = frame->modelling;
        // Zero-initialised, so the four bytes after the parent index go out as zero.
        TvUInt8 record[kRecordBytes] = {};
        std::memcpy(record, &m.right, 12);
        std::memcpy(record + 12, &m.up, 12);
        std::memcpy(record + 24, &m.at, 12);
        std::memcpy(record + 36, &m.pos, 12);
        TvInt32 parent = Parent(frame) ? indexOf(Parent(frame)) : -1;
        if (Parent(frame) && (parent < 0 || parent >= i)) {
            // A parent must be listed before its child, or the list could
            // not be read back.
            TvErrorRaise(tvMODULECORE,
                         TvErrorCode(tvERRWRITEFAILED, "frame parent not listed first"));
            ok = false;
            break;
        }
        std::memcpy(record + 48, &parent, 4);
        ok = TvStreamWrite(stream, record, kRecordBytes) != nullptr;
    }
    // Extensions follow all the records, in list order, just as the reader consumes them.
    for (TvInt32 i = 0; ok && i < count; ++i) {
        ok =
            TvPluginRegistryWriteExtension(&frameRegistry, stream, frameList->frames[i]) != nullptr;
    }
    // The table is freed on both the success and the failure path.
    TvFree(table);
    return ok ? frameList : nullptr;
}
