// Keyframe animation: key schemes, animations, interpolators, the animation
// file chunk and bone hierarchies on frames.
//
// What it owns:
//   - the process-wide key scheme registry (16 entries), emptied when the
//     animation plugin (engine plugin 0x1B7) shuts down;
//   - the hierarchy record pool (engine plugin 0x11E, made at engine start,
//     which also registers the standard scheme, tvSTDKEYSCHEME) and the
//     frame extension 0x11E that gives every frame a node id and, on a
//     hierarchy's root frame, the hierarchy itself.
//   An animation is one block owned by whoever created or loaded it; an
//   interpolator never owns its animation. A hierarchy belongs to its root
//   frame and dies with it; a subset belongs to whoever made it.
//
// Call order: TvAnimPluginAttach and TvHierarchyPluginAttach between
// TvEngineInit and TvEngineOpen; everything else while the engine is
// started. TvInterpolatorStart before any Advance, Rewind or Seek (they do
// nothing on an interpolator that has never been started). Compute a
// hierarchy's matrices before those of a subset of it, since the subset
// shares the parent's matrices and nodes.
//
// Promises about bad input:
//   - TvAnimationLoad and the hierarchy extension reader check every count,
//     size and offset before using it; a malformed or truncated file fails
//     with an error record and leaves nothing allocated;
//   - Start refuses (returns 0, records 0x80000003) a null animation, an
//     animation with fewer than two keys per node or a frame larger than the
//     interpolator holds, and leaves the interpolator as it was;
//   - a duration that is not a positive finite number never loops: playback
//     stays at time 0; a non-finite delta is ignored;
//   - keys out of order never make playback hang or step outside the keys:
//     a key whose predecessor no node frame holds stops the streaming, and
//     stepping back stops at a node's first key;
//   - two keys of a node with the same time interpolate as the first key;
//   - push/pop flags of any nesting depth are walked with stacks sized by the
//     node count; a pop with nothing pushed returns to the starting parent.
//
// In-memory sizes (key size, interpolated frame size) are those of this
// build's records; the files keep the 32-bit layout (36-byte keys), and the
// hierarchy chunk's frame-size figure is converted on the way in and out.
#pragma once

#include "engine/core/engine.h"
#include "engine/core/frame.h"
#include "engine/core/matrix.h"

struct TvStream;

// Rotation quaternion: imaginary part, then real part.
struct TvQuat {
    TvReal x, y, z, w;
};

// ---- Plugin ids, error codes, chunk type --------------------------------------------
constexpr TvUInt32 tvID_ANIMPLUGIN = 0x1B7;      // also the module id of this layer's errors
constexpr TvUInt32 tvID_HIERARCHYPLUGIN = 0x11E; // engine data and frame extension
constexpr TvUInt32 tvCHUNKANIMATION = 0x1B;

constexpr TvUInt32 tvERRANIMSCHEMEEXISTS = 0;  // a scheme with that type id is registered already
constexpr TvUInt32 tvERRANIMREGISTRYFULL = 1;  // 16 schemes registered
constexpr TvUInt32 tvERRANIMSCHEMEUNKNOWN = 2; // type id not registered

constexpr TvInt32 tvKEYSCHEMEMAX = 16;
constexpr TvInt32 tvSTDKEYSCHEME = 1;
constexpr TvInt32 tvANIMFORMATVERSION = 0x100;
constexpr TvInt32 tvSTDKEYSTREAMSIZE = 36; // bytes of one standard key on disk

struct TvAnimation;
struct TvInterpolator;

// ---- Key schemes --------------------------------------------------------------------
typedef void (*TvKeyFrameApplyFn)(TvMatrix* matrix, void* frame);
typedef void (*TvKeyFrameBlendFn)(void* out, void* a, void* b, TvReal alpha);
typedef void (*TvKeyFrameInterpolateFn)(void* out, void* key1, void* key2, TvReal time,
                                        void* customData);
typedef void (*TvKeyFrameAddFn)(void* out, void* a, void* b);
typedef void (*TvKeyFrameSubtractInverseFn)(void* frame, void* start);
typedef TvStream* (*TvKeyFrameStreamReadFn)(TvStream* stream, TvAnimation* animation);
typedef TvBool (*TvKeyFrameStreamWriteFn)(const TvAnimation* animation, TvStream* stream);
// Bytes the keys take on disk; -1 when that does not fit in 31 bits.
typedef TvInt32 (*TvKeyFrameStreamSizeFn)(const TvAnimation* animation);

struct TvKeyScheme {
    TvInt32 typeId;
    TvInt32 interpFrameSize; // one interpolated frame, its two key pointers included
    TvInt32 keySize;
    TvKeyFrameApplyFn apply;
    TvKeyFrameBlendFn blend;
    TvKeyFrameInterpolateFn interpolate;
    TvKeyFrameAddFn add;
    TvKeyFrameSubtractInverseFn subtractInverse;
    TvKeyFrameStreamReadFn streamRead;
    TvKeyFrameStreamWriteFn streamWrite;
    TvKeyFrameStreamSizeFn streamSize;
    TvInt32 customDataSize; // bytes after the keys; 0 for none
};

// Copies the record into the registry: 0 with (0x1B7, 1) when it is full,
// 0 with (0x1B7, 0) when the type id is taken.
TvBool TvKeySchemeRegister(const TvKeyScheme* scheme);
TvKeyScheme* TvKeySchemeFind(TvInt32 typeId);

// ---- Animations -----------------------------------------------------------------------
// One block: this record, then the keys, then the custom data.
//
// Key order, which every played animation keeps: keys 0..N-1 are the first
// keys (time 0) of nodes 0..N-1, keys N..2N-1 their second keys, and every
// later key follows in non-decreasing order of its predecessor's time. The
// last key of every node has the duration as its time.
struct TvAnimation {
    TvKeyScheme* scheme;
    TvInt32 keyCount; // all nodes together
    TvInt32 flags;    // carried through, not interpreted
    TvReal duration;
    void* keys;       // keyCount keys, scheme->keySize bytes apart
    void* customData; // null when the scheme has none
};

// Keys uninitialised. Null with (0x1B7, 2) for an unknown scheme, with
// 0x80000003 for a negative key count or a size that does not fit memory.
TvAnimation* TvAnimationCreate(TvInt32 typeId, TvInt32 keyCount, TvInt32 flags, TvReal duration);
TvBool TvAnimationDestroy(TvAnimation* animation);

// Reads the first animation chunk (0x1B) of a file.
TvAnimation* TvAnimationLoad(const char* path);
// The same from the stream's position: finds the next animation chunk.
TvAnimation* TvAnimationStreamRead(TvStream* stream);
// Writes one whole animation chunk; 0 when any write fails.
TvBool TvAnimationSave(const TvAnimation* animation, TvStream* stream);
// The chunk's length field: 20 + the scheme's stream size (-1 if too large).
TvInt32 TvAnimationStreamSize(const TvAnimation* animation);

inline void* TvAnimationGetKey(const TvAnimation* animation, TvInt32 index) {
    return static_cast<TvUInt8*>(animation->keys) +
           size_t(index) * size_t(animation->scheme->keySize);
}

// ---- The standard scheme (type 1): rotation and translation -----------------------
struct TvStdKey {
    TvStdKey* predecessor; // previous key of the same node; null for a first key
    TvReal time;
    TvQuat rotation;
    TvVec3 translation;
};

struct TvStdInterpFrame {
    TvStdKey* key1;
    TvStdKey* key2;
    TvQuat rotation;
    TvVec3 translation;
};

// The standard scheme's record, as registered by the hierarchy plugin.
const TvKeyScheme* TvStdKeySchemeGet();
// The callbacks, for code that calls them directly.
void TvStdKeyApply(TvMatrix* matrix, void* frame);
void TvStdKeyBlend(void* out, void* a, void* b, TvReal alpha);
void TvStdKeyInterpolate(void* out, void* key1, void* key2, TvReal time, void* customData);
void TvStdKeyAdd(void* out, void* a, void* b);
void TvStdKeySubtractInverse(void* frame, void* start);
TvStream* TvStdKeyStreamRead(TvStream* stream, TvAnimation* animation);
TvBool TvStdKeyStreamWrite(const TvAnimation* animation, TvStream* stream);
TvInt32 TvStdKeyStreamSize(const TvAnimation* animation);

// ---- Interpolators ---------------------------------------------------------------------
typedef TvInterpolator* (*TvInterpolatorCallBack)(TvInterpolator* interpolator, void* data);

// One block: this record, then nodeCount interpolated frames of maxFrameSize
// bytes. The callback fields have no setters: callers write them directly.
struct TvInterpolator {
    TvAnimation* animation; // null before the first Start
    TvReal currentTime;
    void* nextKey; // next key not yet taken in; null: the next Advance restarts first
    TvInterpolatorCallBack eventCallBack; // fired when playback crosses eventTime
    void* eventData;
    TvReal eventTime;                    // -1 after creation
    TvInterpolatorCallBack loopCallBack; // fired when playback wraps
    void* loopData;
    TvInt32 maxFrameSize;
    TvInt32 currentFrameSize; // stride of the frames
    TvInt32 currentKeySize;   // -1 before the first Start
    TvInt32 nodeCount;
    TvInt32 isSubInterpolator;
    TvInt32 parentNodeOffset;
    TvInterpolator* parent; // itself unless a sub-interpolator
    TvKeyFrameApplyFn apply;
    TvKeyFrameBlendFn blend;
    TvKeyFrameInterpolateFn interpolate;
    TvKeyFrameAddFn add;
};

// Null with 0x80000003 for a negative node count or a frame size smaller
// than the two key pointers every frame starts with.
TvInterpolator* TvInterpolatorCreate(TvInt32 nodeCount, TvInt32 maxFrameSize);
// maxFrameSize -1 takes the parent's.
TvInterpolator* TvInterpolatorCreateSub(TvInterpolator* parent, TvInt32 parentNodeOffset,
                                        TvInt32 nodeCount, TvInt32 maxFrameSize);
void TvInterpolatorDestroy(TvInterpolator* interpolator);
TvBool TvInterpolatorStart(TvInterpolator* interpolator, TvAnimation* animation);
TvBool TvInterpolatorAdvance(TvInterpolator* interpolator, TvReal delta);
TvBool TvInterpolatorRewind(TvInterpolator* interpolator, TvReal delta);
TvBool TvInterpolatorSeek(TvInterpolator* interpolator, TvReal time);

inline void* TvInterpolatorGetFrame(TvInterpolator* interpolator, TvInt32 node) {
    return reinterpret_cast<TvUInt8*>(interpolator + 1) +
           size_t(node) * size_t(interpolator->currentFrameSize);
}

// ---- Bone hierarchies --------------------------------------------------------------------
enum : TvInt32 {
    tvNODEPOP = 0x1,  // last child of a branch
    tvNODEPUSH = 0x2, // the parent is kept for a later sibling
};

enum : TvInt32 {
    tvHIERSUBSET = 0x1,
    tvHIERNOMATRICES = 0x2,
    tvHIERWRITEMODELLING = 0x1000,
    tvHIERWRITEWORLD = 0x2000,
    tvHIERLOCALSPACE = 0x4000,
};

struct TvHierarchyNode {
    TvInt32 nodeId;
    TvInt32 nodeIndex;
    TvInt32 flags; // tvNODEPOP, tvNODEPUSH
    TvFrame* frame;
};

struct TvHierarchy {
    TvInt32 flags;
    TvInt32 nodeCount;
    TvMatrix* matrices; // 16-byte aligned; a subset's point into its parent's
    void* matrixBlock;  // the allocation behind matrices; null for subsets
    TvHierarchyNode* nodes;
    TvFrame* rootFrame;
    TvHierarchy* parentHierarchy; // itself unless a subset
    TvInt32 rootParentIndex;      // subsets: parent's node above the first node, or -1
    TvInterpolator* interpolator;
};

TvBool TvAnimPluginAttach();
TvBool TvHierarchyPluginAttach();

// nodeFlags and nodeIds may be null (zeros).
TvHierarchy* TvHierarchyCreate(TvInt32 nodeCount, const TvInt32* nodeFlags, const TvInt32* nodeIds,
                               TvInt32 flags, TvInt32 maxFrameSize);
// Frees a hierarchy that no frame carries (a subset, or one from Create).
// The root frame's extension frees the one it carries.
void TvHierarchyDestroy(TvHierarchy* hierarchy);
TvHierarchy* TvHierarchyCreateSubset(TvHierarchy* hierarchy, TvInt32 firstNode, TvInt32 flags,
                                     TvInt32 maxFrameSize);
TvHierarchy* TvHierarchyBindFrames(TvHierarchy* hierarchy);
TvBool TvHierarchyComputeMatrices(TvHierarchy* hierarchy);
// These four answer null (or node id -1) when frames of this engine carry no
// hierarchy extension (the plugin was not attached).
TvHierarchy* TvHierarchyFromFrame(TvFrame* frame);
// Makes frame carry hierarchy (null detaches) and sets the root frame.
TvFrame* TvHierarchyAttachToFrame(TvFrame* frame, TvHierarchy* hierarchy);
TvInt32 TvFrameGetNodeId(const TvFrame* frame);
TvFrame* TvFrameSetNodeId(TvFrame* frame, TvInt32 nodeId);

// ---- Key reduction ------------------------------------------------------------------------
// Offline operations that make a smaller standard-scheme animation; the input
// is left unchanged and the caller owns the result, which keeps the input's
// flags and duration and the key order. Both answer null (recording
// 0x80000003) for another scheme or fewer than two keys per node.
//
// Near-duplicate removal: drops every inner key within `tolerance` of both
// neighbours (translation distance + rotationWeight x angle in radians).
TvAnimation* TvAnimationRemoveDuplicates(const TvAnimation* animation, TvInt32 nodeCount,
                                         TvReal tolerance, TvReal rotationWeight);
// Drops every key whose removal keeps the world poses of the end nodes of its
// node's subtree within `tolerance` at the times of the keys removed since the
// last kept one. nodeFlags (tvNODEPUSH / tvNODEPOP per node) may be null: every
// node then stands alone and is judged by its own pose. A nonzero
// duplicatePrePass first removes near-duplicates at a tenth of the tolerance.
TvAnimation* TvAnimationOptimise(const TvAnimation* animation, const TvInt32* nodeFlags,
                                 TvInt32 nodeCount, TvReal tolerance, TvReal rotationWeight,
                                 TvInt32 duplicatePrePass);

// ---- Skins ------------------------------------------------------------------------------------
// Skin plugin 0x116 (library tv_skin, on top of the world layer): a skin on a
// geometry binds every vertex to up to four bones of a hierarchy; an
// atomic's extension names the hierarchy that deforms it. The skin dies with
// its geometry. TvSkinPluginAttach after TvWorldPluginAttach and
// TvHierarchyPluginAttach, before TvEngineOpen.
//
// The skin chunk is read as untrusted data: counts are checked against the
// chunk and the geometry before anything is allocated; maximum weights above
// 4, used bones or weighted vertex bones outside the bone count, and split
// data whose runs or bones fall outside their tables (or that has fewer mesh
// entries than the geometry has meshes) fail the read. A skin whose stored
// used-bone list is empty gets one built from its vertices.
struct TvGeometry;
struct TvAtomic;

constexpr TvUInt32 tvID_SKINPLUGIN = 0x116;
constexpr TvInt32 tvSKINMATRIXBUFFER = 256; // skinning matrices the shared buffer holds

struct TvSkin {
    TvInt32 boneCount; // inverse bind matrices
    TvInt32 usedBoneCount;
    TvUInt8* usedBones;        // ascending
    TvMatrix* inverseMatrices; // 16-byte aligned
    TvInt32 maxWeights;        // 1..4
    TvUInt32* vertexIndices;   // four 8-bit bone indices per vertex, index k in bits 8k..8k+7
    TvReal* vertexWeights;     // four per vertex, descending
    TvInt32 paletteSize;
    TvInt32 usesVertexShader;
    TvInt32 splitBoneLimit;
    TvInt32 splitMeshCount; // 0: no split data
    TvInt32 splitRunCount;
    TvUInt8* splitBlock;   // palette slot per bone, mesh runs, runs
    TvUInt8* meshRunTable; // (first run, run count) per mesh
    TvUInt8* runTable;     // (first bone, bone count) per run
    void* arrayBlock;
};

TvBool TvSkinPluginAttach(void);
TvSkin* TvGeometryGetSkin(const TvGeometry* geometry);
// Installs the skin (the previous one is not destroyed) and sorts its
// weights; null clears the pointer.
TvGeometry* TvGeometrySetSkin(TvGeometry* geometry, TvSkin* skin);
TvAtomic* TvSkinAtomicSetHierarchy(TvAtomic* atomic, TvHierarchy* hierarchy);
TvHierarchy* TvSkinAtomicGetHierarchy(const TvAtomic* atomic);
// The pipeline given to every atomic whose geometry has a skin (set by the
// skinned pipeline while it exists; null: none).
struct TvPipeline;
void TvSkinSetPipeline(TvPipeline* pipeline);
inline TvReal* TvSkinGetWeights(const TvSkin* skin) {
    return skin->vertexWeights;
}
inline TvUInt32* TvSkinGetIndices(const TvSkin* skin) {
    return skin->vertexIndices;
}
inline TvMatrix* TvSkinGetInverseMatrices(const TvSkin* skin) {
    return skin->inverseMatrices;
}

// The skinning matrices of the atomic's bones into the shared buffer of 256
// (valid until the next call for another key): inverse bind matrix x bone
// matrix x inverse of the atomic's world matrix. Bones past the hierarchy's
// node count, the skin's bone count or 256 are left as they were. Computed
// once per hierarchy, atomic frame and render frame.
const TvMatrix* TvSkinComputeMatrices(TvAtomic* atomic, const TvSkin* skin, TvHierarchy* hierarchy);

// Blends positions (and normals when normalsOut is set) by up to four
// weighted matrices per vertex; outputs are `stride` bytes apart, inputs
// packed. Normals are not renormalised.
void TvSkinBlendVertices(TvInt32 vertexCount, const TvReal* weights, const TvUInt32* indices,
                         const TvMatrix* matrices, TvVec3* positionsOut, const TvVec3* positionsIn,
                         TvVec3* normalsOut, const TvVec3* normalsIn, TvInt32 stride);
