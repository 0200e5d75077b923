// Frames: nodes of the transform hierarchy, and the frame list chunk.
//
// Owns: the frame free list and plugin registry (engine data 0x403) and the
// engine's dirty frame list. A frame's modelling matrix is relative to its
// parent; its world matrix is that combined with the parent's world matrix.
// Edits never recompute matrices: they mark the hierarchy's root dirty and
// queue it; TvFrameSyncDirty brings every queued hierarchy up to date and
// tells the objects attached to it (cameras, lights, atomics), and
// TvFrameGetWorldMatrix updates one hierarchy's matrices on demand.
//
// Call order: frames exist while the engine is started. Register frame
// plugins between TvEngineInit and TvEngineOpen. Detach attached objects
// before destroying their frame (the frame does not know their owners).
//
// Bad input: hierarchies of any depth are walked without recursion; adding a
// frame under one of its own descendants is refused. TvFrameListRead
// refuses negative or oversized counts, records that do not fit their chunk
// and parent indices that do not name an earlier record, and destroys every
// frame it made when it fails.
#pragma once

#include "engine/core/engine.h"
#include "engine/core/matrix.h"

struct TvStream;

// Private-flag bits of a frame.
enum : TvUInt8 {
    tvFRAMEROOTDIRTYMATRICES = 0x01, // root: the hierarchy's world matrices are stale
    tvFRAMEROOTDIRTYOBJECTS = 0x02,  // root: the hierarchy's objects must be told
    tvFRAMEDIRTYMATRIX = 0x04,       // this frame's modelling matrix changed
    tvFRAMEDIRTYOBJECTS = 0x08,      // this frame's objects must be told
};

struct TvFrame {
    TvObjectHeader header; // type 0; parent = the parent frame
    TvLink dirtyLink;      // on the engine's dirty list while a dirty root
    TvMatrix modelling;
    TvMatrix world;
    TvLinkList objects; // frame links of attached objects
    TvFrame* child;
    TvFrame* next;
    TvFrame* root;
};

struct TvFramedObject;
typedef TvFramedObject* (*TvFramedObjectSyncFn)(TvFramedObject* object);

// The layout every object that can be attached to a frame starts with.
struct TvFramedObject {
    TvObjectHeader header; // parent = the frame
    TvLink frameLink;
    TvFramedObjectSyncFn sync;
};

struct TvFrameList {
    TvFrame** frames;
    TvInt32 count;
};

typedef TvFrame* (*TvFrameCallBack)(TvFrame* frame, void* userData);

constexpr TvUInt8 tvOBJECTTYPEFRAME = 0;

TvFrame* TvFrameCreate();
TvBool TvFrameDestroy(TvFrame* frame);
TvBool TvFrameDestroyHierarchy(TvFrame* frame);
// Null when child is parent or one of parent's ancestors.
TvFrame* TvFrameAddChild(TvFrame* parent, TvFrame* child);
// Detaches frame from its parent; it becomes a root.
TvFrame* TvFrameRemoveChild(TvFrame* frame);
inline TvFrame* TvFrameGetParent(const TvFrame* frame) {
    return static_cast<TvFrame*>(frame->header.parent);
}
inline TvMatrix* TvFrameGetMatrix(TvFrame* frame) {
    return &frame->modelling;
}
TvMatrix* TvFrameGetWorldMatrix(TvFrame* frame);
inline TvFrame* TvFrameGetRoot(const TvFrame* frame) {
    return frame->root;
}
inline TvInt32 TvFrameIsDirty(const TvFrame* frame) {
    return frame->root->header.privateFlags & 3;
}
TvFrame* TvFrameMarkDirty(TvFrame* frame);

TvFrame* TvFrameTranslate(TvFrame* frame, const TvVec3* vector, TvInt32 combine);
TvFrame* TvFrameScale(TvFrame* frame, const TvVec3* vector, TvInt32 combine);
TvFrame* TvFrameRotate(TvFrame* frame, const TvVec3* axis, TvReal angleDegrees, TvInt32 combine);
// Replaces the modelling matrix (flags included) and marks the frame dirty.
TvFrame* TvFrameTransform(TvFrame* frame, const TvMatrix* matrix);

TvFrame* TvFrameForAllChildren(TvFrame* frame, TvFrameCallBack fn, void* userData);
TvInt32 TvFrameCount(const TvFrame* root); // the frame and all its descendants

// A copy of frame and its descendants (modelling matrices, plugin data
// through the copiers, sibling order kept) as a new dirty root; attached
// objects are not copied. Null when memory runs out (nothing is left over).
TvFrame* TvFrameCloneHierarchy(TvFrame* frame);

TvBool TvFrameSyncDirty();

TvInt32 TvFrameRegisterPlugin(TvInt32 size, TvUInt32 pluginId, TvPluginConstructor constructor,
                              TvPluginDestructor destructor, TvPluginCopier copier);
TvInt32 TvFrameSetPluginStream(TvUInt32 pluginId, TvPluginStreamReader reader,
                               TvPluginStreamWriter writer, TvPluginStreamSizer sizer);
TvInt32 TvFrameGetPluginOffset(TvUInt32 pluginId);

void TvFramedObjectSetFrame(TvFramedObject* object, TvFrame* frame);
void TvFramedObjectClearFrame(TvFramedObject* object);
inline TvFrame* TvFramedObjectGetFrame(const TvFramedObject* object) {
    return static_cast<TvFrame*>(object->header.parent);
}

// Frame list chunk (type 14). Read expects the stream at the chunk's body
// (after TvStreamFindChunk for type 14).
TvFrameList* TvFrameListRead(TvStream* stream, TvFrameList* frameList);
TvFrameList* TvFrameListRelease(TvFrameList* frameList);
// Lists root and its descendants, each parent before its children, in an
// order that reading the written list rebuilds with the same sibling order.
TvFrameList* TvFrameListMake(TvFrameList* frameList, TvFrame* root);
// Writes the whole chunk, header included. Every frame's parent must be
// listed before it.
const TvFrameList* TvFrameListStreamWrite(const TvFrameList* frameList, TvStream* stream);
// Length of the chunk's body (the header's length field).
TvUInt32 TvFrameListStreamGetSize(const TvFrameList* frameList);
