// Bone hierarchies: the frame extension in frame lists, binding, subsets and
// node matrices against hand-computed values.
#include <cstring>
#include <vector>

#include "engine/core/stream.h"
#include "shell/filesystem.h"
#include "tests/engine/anim/anim_fixture.h"

namespace {

using animtest::AboutZ;
using animtest::BuildAnimation;
using animtest::ExpectMatrixNear;
using animtest::Identity;
using animtest::Key;
using animtest::MakeMatrix;

// Skeleton used throughout, depth first:
//   R (pelvis) -> A -> C
//              -> B
//              -> D
// A has a child and later siblings (push); C is A's last child (pop); B is
// a leaf with a later sibling (push and pop: D's parent is B's parent); D is
// the last child (pop with nothing left to pop).
const TvInt32 kFlags[5] = {0, tvNODEPUSH, tvNODEPOP, tvNODEPUSH | tvNODEPOP, tvNODEPOP};
const TvInt32 kIds[5] = {1000, 1001, 1002, 1003, 1004};

// Local poses: R turns 90 degrees about z and sits at (1,0,0); the others
// are translations only.
const TvVec3 kLocal[5] = {{1, 0, 0}, {0, 2, 0}, {0, 0, 3}, {5, 0, 0}, {0, 7, 0}};
// Node positions relative to R's parent, worked by hand: (x,y,z) turned by
// R is (-y, x, z).
const TvVec3 kWorld[5] = {{1, 0, 0}, {-1, 0, 0}, {-1, 0, 3}, {1, 5, 0}, {-6, 0, 0}};

TvAnimation* PoseAnimation(const TvVec3* local, int n, TvQuat rootRotation = AboutZ(90)) {
    std::vector<std::vector<Key>> nodes;
    for (int i = 0; i < n; ++i) {
        const TvQuat q = i == 0 ? rootRotation : Identity();
        nodes.push_back({{0, q, local[i]}, {1, q, local[i]}});
    }
    return BuildAnimation(nodes);
}

TvMatrix Turned(TvVec3 pos) {
    return MakeMatrix({0, 1, 0}, {-1, 0, 0}, {0, 0, 1}, pos);
}

TvVec3 Plus(TvVec3 a, TvVec3 b) {
    return TvVec3Add(a, b);
}

std::vector<TvUInt8> WriteFrames(TvFrame* root) {
    TvFrameList list{};
    EXPECT_TRUE(TvFrameListMake(&list, root));
    TvStream* out = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSWRITE, nullptr);
    EXPECT_TRUE(TvFrameListStreamWrite(&list, out));
    TvMemoryStream result{};
    TvStreamClose(out, &result);
    std::vector<TvUInt8> bytes(static_cast<TvUInt8*>(result.buffer),
                               static_cast<TvUInt8*>(result.buffer) + result.length);
    TvFree(result.buffer);
    TvFrameListRelease(&list);
    return bytes;
}

// The root of the frames read back, or null when the read fails.
TvFrame* ReadFrames(const std::vector<TvUInt8>& bytes) {
    TvMemoryStream source{const_cast<TvUInt8*>(bytes.data()), TvUInt32(bytes.size())};
    TvStream* in = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSREAD, &source);
    TvFrame* root = nullptr;
    TvFrameList list{};
    if (TvStreamFindChunk(in, tvCHUNKFRAMELIST, nullptr, nullptr) && TvFrameListRead(in, &list)) {
        root = list.frames[0];
        TvFrameListRelease(&list);
    }
    TvStreamClose(in, nullptr);
    return root;
}

// Offset of the body of the first hierarchy sub-chunk, or 0.
size_t FindExtension(const std::vector<TvUInt8>& bytes, TvUInt32 length) {
    for (size_t i = 0; i + 12 <= bytes.size(); ++i) {
        TvUInt32 type, len;
        std::memcpy(&type, &bytes[i], 4);
        std::memcpy(&len, &bytes[i + 4], 4);
        if (type == tvID_HIERARCHYPLUGIN && len == length) return i + 12;
    }
    return 0;
}

void Put(std::vector<TvUInt8>& bytes, size_t at, TvInt32 value) {
    std::memcpy(&bytes[at], &value, 4);
}

TvFrame* FindHierarchyFrame(TvFrame* frame) {
    if (TvHierarchyFromFrame(frame)) return frame;
    for (TvFrame* c = frame->child; c; c = c->next)
        if (TvFrame* f = FindHierarchyFrame(c)) return f;
    return nullptr;
}

// Clump root (moved to z = 10) -> R carrying the hierarchy -> bone frames
// shaped like the node list.
struct Skeleton {
    TvFrame* clump;
    TvFrame* bones[5];
    TvHierarchy* hierarchy;

    explicit Skeleton(TvInt32 hierarchyFlags = 0) {
        clump = TvFrameCreate();
        const TvVec3 up{0, 0, 10};
        TvFrameTranslate(clump, &up, tvMATRIXOP_REPLACE);
        for (int i = 0; i < 5; ++i) {
            bones[i] = TvFrameCreate();
            TvFrameSetNodeId(bones[i], kIds[i]);
        }
        TvFrameAddChild(clump, bones[0]);
        TvFrameAddChild(bones[0], bones[4]); // children are prepended: add in reverse
        TvFrameAddChild(bones[0], bones[3]);
        TvFrameAddChild(bones[0], bones[1]);
        TvFrameAddChild(bones[1], bones[2]);
        hierarchy = TvHierarchyCreate(5, kFlags, kIds, hierarchyFlags, sizeof(TvStdInterpFrame));
        TvHierarchyAttachToFrame(bones[0], hierarchy);
    }
    ~Skeleton() { TvFrameDestroyHierarchy(clump); }
};

using HierarchyTest = animtest::AnimTest;

TEST_F(HierarchyTest, ExtensionRoundTripAndBinding) {
    Skeleton s;
    ASSERT_NE(s.hierarchy, nullptr);
    const std::vector<TvUInt8> bytes = WriteFrames(s.clump);
    const size_t body = FindExtension(bytes, 20 + 12 * 5);
    ASSERT_NE(body, 0u);
    TvInt32 head[5];
    std::memcpy(head, &bytes[body], 20);
    EXPECT_EQ(head[0], 0x100);
    EXPECT_EQ(head[1], 1000);
    EXPECT_EQ(head[2], 5);
    EXPECT_EQ(head[4], 36); // the frame size in the file's 32-bit layout
    TvInt32 node3[3];
    std::memcpy(node3, &bytes[body + 20 + 36], 12);
    EXPECT_EQ(node3[0], 1003);
    EXPECT_EQ(node3[1], 3);
    EXPECT_EQ(node3[2], tvNODEPUSH | tvNODEPOP);

    TvFrame* clump = ReadFrames(bytes);
    ASSERT_NE(clump, nullptr);
    TvFrame* pelvis = FindHierarchyFrame(clump);
    ASSERT_NE(pelvis, nullptr);
    EXPECT_EQ(TvFrameGetParent(pelvis), clump);
    TvHierarchy* h = TvHierarchyFromFrame(pelvis);
    EXPECT_EQ(h->nodeCount, 5);
    EXPECT_EQ(h->rootFrame, pelvis);
    EXPECT_EQ(h->parentHierarchy, h);
    EXPECT_GE(h->interpolator->maxFrameSize, TvInt32(sizeof(TvStdInterpFrame)));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h->matrices) % 16, 0u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(h->nodes[i].nodeId, kIds[i]);
        EXPECT_EQ(h->nodes[i].nodeIndex, i);
        EXPECT_EQ(h->nodes[i].flags, kFlags[i]);
        EXPECT_EQ(h->nodes[i].frame, nullptr);
    }
    EXPECT_EQ(WriteFrames(clump), bytes);

    TvFrameSyncDirty();
    TvHierarchyBindFrames(h);
    for (int i = 0; i < 5; ++i) {
        ASSERT_NE(h->nodes[i].frame, nullptr);
        EXPECT_EQ(TvFrameGetNodeId(h->nodes[i].frame), kIds[i]);
    }
    EXPECT_TRUE(TvFrameIsDirty(pelvis));
    // An id listed twice binds both nodes to the one frame.
    TvFrame* b = h->nodes[3].frame;
    h->nodes[4].nodeId = 1003;
    TvHierarchyBindFrames(h);
    EXPECT_EQ(h->nodes[4].frame, b);
    TvFrameDestroyHierarchy(clump);
}

TEST_F(HierarchyTest, ExtensionSizes) {
    TvFrame* frame = TvFrameCreate();
    const size_t none = WriteFrames(frame).size();
    TvFrameSetNodeId(frame, 5);
    const std::vector<TvUInt8> idOnly = WriteFrames(frame);
    EXPECT_EQ(idOnly.size(), none + 24); // sub-chunk header and 12 bytes
    const size_t body = FindExtension(idOnly, 12);
    ASSERT_NE(body, 0u);
    TvInt32 head[3];
    std::memcpy(head, &idOnly[body], 12);
    EXPECT_EQ(head[1], 5);
    EXPECT_EQ(head[2], 0);
    TvFrameDestroy(frame);
}

TEST_F(HierarchyTest, MalformedExtensions) {
    Skeleton s;
    const std::vector<TvUInt8> good = WriteFrames(s.clump);
    const size_t body = FindExtension(good, 20 + 12 * 5);
    ASSERT_NE(body, 0u);
    struct Row {
        const char* name;
        size_t at;
        TvInt32 value;
        bool loads;
    };
    const Row rows[] = {
        {"version 0x101", 0, 0x101, false},
        {"negative node count", 8, -1, false},
        {"more nodes than the extension holds", 8, 6, false},
        {"huge node count", 8, 0x40000000, false},
        {"negative frame size", 16, -4, false},
        {"frame size far too large", 16, 1 << 20, false},
        {"subset flag is dropped", 12, tvHIERSUBSET | tvHIERWRITEWORLD, true},
        {"stored node index is replaced by the position", 20 + 12 + 4, 9, true},
        {"fewer nodes than stored: the rest is skipped", 8, 2, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<TvUInt8> bytes = good;
        Put(bytes, body + row.at, row.value);
        TvFrame* clump = ReadFrames(bytes);
        ASSERT_EQ(clump != nullptr, row.loads);
        if (!clump) continue;
        TvHierarchy* h = TvHierarchyFromFrame(FindHierarchyFrame(clump));
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->flags & tvHIERSUBSET, 0);
        EXPECT_EQ(h->nodes[1].nodeIndex, 1);
        TvFrameDestroyHierarchy(clump);
    }
    // Every proper prefix fails, and leaves nothing behind.
    for (size_t size = 0; size < good.size(); ++size) {
        TvFrame* clump = ReadFrames(std::vector<TvUInt8>(good.begin(), good.begin() + long(size)));
        EXPECT_EQ(clump, nullptr) << size;
        if (clump) TvFrameDestroyHierarchy(clump);
    }
}

// Node matrices and frame writes in each mode, against the hand-worked
// positions; every node turns with R.
TEST_F(HierarchyTest, ComputeMatricesModes) {
    const TvVec3 lift{0, 0, 10};
    TvAnimation* pose = PoseAnimation(kLocal, 5);
    struct Row {
        const char* name;
        TvInt32 flags;
        TvVec3 matrixOffset; // added to kWorld for the node matrices
        TvVec3 frameOffset;  // added to kWorld for the frames' world matrices (written modes)
    };
    const Row rows[] = {
        {"world space", 0, lift, {}},
        {"local space", tvHIERLOCALSPACE, {}, {}},
        {"world space, written", tvHIERWRITEWORLD, lift, lift},
        {"local space, written in the parent's world",
         tvHIERWRITEWORLD | tvHIERLOCALSPACE,
         {},
         lift},
        {"without matrices, written", tvHIERNOMATRICES | tvHIERWRITEWORLD, {}, lift},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Skeleton s(row.flags);
        TvHierarchy* h = s.hierarchy;
        TvHierarchyBindFrames(h);
        TvFrameSyncDirty();
        ASSERT_TRUE(TvInterpolatorStart(h->interpolator, pose));
        ASSERT_TRUE(TvHierarchyComputeMatrices(h));
        for (int i = 0; i < 5; ++i) {
            SCOPED_TRACE(i);
            if (h->matrices)
                ExpectMatrixNear(h->matrices[i], Turned(Plus(kWorld[i], row.matrixOffset)));
            if (row.flags & tvHIERWRITEWORLD) {
                ExpectMatrixNear(s.bones[i]->world, Turned(Plus(kWorld[i], row.frameOffset)));
                EXPECT_EQ(s.bones[i]->header.privateFlags & tvFRAMEDIRTYMATRIX, 0);
                EXPECT_NE(s.bones[i]->header.privateFlags & tvFRAMEDIRTYOBJECTS, 0);
            }
        }
        if (row.flags & tvHIERNOMATRICES) {
            EXPECT_EQ(h->matrices, nullptr);
        }
        if (row.flags & tvHIERWRITEWORLD) {
            // Queued for the update pass to tell attached objects only.
            EXPECT_EQ(s.clump->header.privateFlags & 3, tvFRAMEROOTDIRTYOBJECTS);
        }
    }
    // Without matrices, a parent whose tree is stale is composed on the spot.
    {
        Skeleton s(tvHIERNOMATRICES | tvHIERWRITEWORLD);
        TvHierarchyBindFrames(s.hierarchy);
        TvFrameSyncDirty();
        const TvVec3 more{0, 0, 5};
        TvFrameTranslate(s.clump, &more, tvMATRIXOP_AFTER);
        ASSERT_TRUE(TvInterpolatorStart(s.hierarchy->interpolator, pose));
        TvHierarchyComputeMatrices(s.hierarchy);
        ExpectMatrixNear(s.bones[2]->world, Turned(Plus(kWorld[2], {0, 0, 15})));
    }
    // Writing modelling matrices alone marks the frames changed; the update
    // pass then arrives at the node matrices.
    {
        Skeleton s(tvHIERWRITEMODELLING);
        TvHierarchyBindFrames(s.hierarchy);
        TvFrameSyncDirty();
        ASSERT_TRUE(TvInterpolatorStart(s.hierarchy->interpolator, pose));
        TvHierarchyComputeMatrices(s.hierarchy);
        ExpectMatrixNear(s.bones[3]->modelling,
                         MakeMatrix({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, kLocal[3]));
        EXPECT_TRUE(TvFrameIsDirty(s.bones[3]));
        TvFrameSyncDirty();
        for (int i = 0; i < 5; ++i)
            ExpectMatrixNear(s.bones[i]->world, s.hierarchy->matrices[i]);
    }
    TvAnimationDestroy(pose);
}

TEST_F(HierarchyTest, Subsets) {
    Skeleton s;
    TvHierarchy* h = s.hierarchy;
    TvHierarchyBindFrames(h);
    struct Row {
        TvInt32 first;
        TvInt32 count;
        TvInt32 rootParent;
    };
    for (const Row& row : {Row{0, 5, -1}, Row{1, 2, 0}, Row{2, 1, 1}, Row{3, 1, 0}, Row{4, 1, 0}}) {
        SCOPED_TRACE(row.first);
        TvHierarchy* sub = TvHierarchyCreateSubset(h, row.first, 0, -1);
        ASSERT_NE(sub, nullptr);
        EXPECT_EQ(sub->nodeCount, row.count);
        EXPECT_EQ(sub->rootParentIndex, row.rootParent);
        EXPECT_EQ(sub->flags, tvHIERSUBSET);
        EXPECT_EQ(sub->rootFrame, s.bones[row.first]);
        EXPECT_EQ(sub->matrices, h->matrices + row.first);
        EXPECT_EQ(sub->parentHierarchy, h);
        EXPECT_EQ(sub->interpolator->parentNodeOffset, row.first);
        TvHierarchyDestroy(sub);
    }

    // The parent first, then the subset from A with its own pose: A moves to
    // (0,4,0) under R, which the parent's matrix 0 places.
    TvAnimation* pose = PoseAnimation(kLocal, 5);
    const TvVec3 subLocal[2] = {{0, 4, 0}, {0, 0, 1}};
    TvAnimation* subPose = PoseAnimation(subLocal, 2, Identity());
    TvHierarchy* sub = TvHierarchyCreateSubset(h, 1, tvHIERWRITEWORLD | tvHIERLOCALSPACE, -1);
    ASSERT_TRUE(TvInterpolatorStart(h->interpolator, pose));
    ASSERT_TRUE(TvInterpolatorStart(sub->interpolator, subPose));
    TvHierarchyComputeMatrices(h);
    TvHierarchyComputeMatrices(sub);
    ExpectMatrixNear(h->matrices[0], Turned({1, 0, 10}));
    ExpectMatrixNear(h->matrices[1], Turned({-3, 0, 10}));
    ExpectMatrixNear(h->matrices[2], Turned({-3, 0, 11}));
    ExpectMatrixNear(h->matrices[3], Turned(Plus(kWorld[3], {0, 0, 10}))); // untouched
    // Written with the world matrix of the parent hierarchy's root's parent.
    ExpectMatrixNear(s.bones[1]->world, Turned({-3, 0, 20}));
    TvHierarchyDestroy(sub);

    // A subset from node 0 in local space starts from the identity.
    sub = TvHierarchyCreateSubset(h, 0, tvHIERLOCALSPACE, -1);
    ASSERT_TRUE(TvInterpolatorStart(sub->interpolator, pose));
    TvHierarchyComputeMatrices(sub);
    ExpectMatrixNear(h->matrices[0], Turned({1, 0, 0}));
    TvHierarchyDestroy(sub);
    TvAnimationDestroy(subPose);
    TvAnimationDestroy(pose);
}

// Push chains deeper than any fixed stack, pops with nothing pushed, and
// subsets at the bottom of a deep chain.
TEST_F(HierarchyTest, DeepNesting) {
    constexpr int n = 300;
    std::vector<TvVec3> local(n, TvVec3{1, 0, 0});
    TvAnimation* pose = PoseAnimation(local.data(), n, Identity());
    struct Row {
        const char* name;
        TvInt32 flags; // every node but the last
        TvInt32 extra;
    };
    for (const Row& row :
         {Row{"push chain", tvNODEPUSH, 0},
          Row{"push chain without matrices", tvNODEPUSH, tvHIERNOMATRICES | tvHIERWRITEWORLD},
          Row{"pops only", tvNODEPOP, 0}}) {
        SCOPED_TRACE(row.name);
        std::vector<TvInt32> flags(n, row.flags);
        flags[n - 1] = tvNODEPOP;
        std::vector<TvInt32> ids(n);
        for (int i = 0; i < n; ++i)
            ids[i] = i;
        TvHierarchy* h =
            TvHierarchyCreate(n, flags.data(), ids.data(), row.extra, sizeof(TvStdInterpFrame));
        ASSERT_NE(h, nullptr);
        // Bind the last node to a loose frame so the written mode shows its matrix.
        TvFrame* last = TvFrameCreate();
        h->nodes[n - 1].frame = last;
        ASSERT_TRUE(TvInterpolatorStart(h->interpolator, pose));
        TvHierarchyComputeMatrices(h);
        const float expected = row.flags == tvNODEPUSH ? float(n) : 1.0f;
        const TvMatrix& m = h->matrices ? h->matrices[n - 1] : last->world;
        EXPECT_FLOAT_EQ(m.pos.x, expected);
        if (h->matrices) {
            EXPECT_FLOAT_EQ(h->matrices[n / 2].pos.x, row.flags == tvNODEPUSH ? n / 2 + 1 : 1);
        }
        if (row.flags == tvNODEPUSH) {
            TvHierarchy* sub = TvHierarchyCreateSubset(h, n - 1, 0, -1);
            EXPECT_EQ(sub->rootParentIndex, n - 2);
            EXPECT_EQ(sub->nodeCount, 1);
            TvHierarchyDestroy(sub);
            // A subset whose flags never close its branch ends at the last node.
            sub = TvHierarchyCreateSubset(h, 10, 0, -1);
            EXPECT_EQ(sub->nodeCount, n - 10);
            TvHierarchyDestroy(sub);
        }
        TvFrameDestroy(last);
        TvHierarchyDestroy(h);
    }
    TvAnimationDestroy(pose);
}

// The game's path: a hierarchy read from a frame list, bound, given the
// game's flags, playing an animation loaded from a file; the bone frames end
// up at hand-worked places halfway through R's quarter turn.
TEST_F(HierarchyTest, FromFileToBoneFrames) {
    ASSERT_TRUE(TvFsManagerOpen(-1) && TvFsMount());
    {
        std::vector<std::vector<Key>> nodes;
        for (int i = 0; i < 5; ++i) {
            nodes.push_back(
                {{0, Identity(), kLocal[i]}, {1, i == 0 ? AboutZ(90) : Identity(), kLocal[i]}});
        }
        TvAnimation* turn = BuildAnimation(nodes);
        TvStream* file = TvStreamOpen(tvSTREAMTYPEPATH, tvSTREAMACCESSWRITE, "turn.anm");
        ASSERT_TRUE(file && TvAnimationSave(turn, file));
        TvStreamClose(file, nullptr);
        TvAnimationDestroy(turn);
    }
    std::vector<TvUInt8> bytes;
    {
        Skeleton s;
        bytes = WriteFrames(s.clump);
    }
    TvFrame* clump = ReadFrames(bytes);
    ASSERT_NE(clump, nullptr);
    TvHierarchy* h = TvHierarchyFromFrame(FindHierarchyFrame(clump));
    ASSERT_NE(h, nullptr);
    TvAnimation* turn = TvAnimationLoad("turn.anm");
    ASSERT_NE(turn, nullptr);
    ASSERT_TRUE(TvInterpolatorStart(h->interpolator, turn));
    TvHierarchyComputeMatrices(h);
    TvHierarchyBindFrames(h);
    h->flags |= tvHIERWRITEMODELLING | tvHIERWRITEWORLD | tvHIERLOCALSPACE;
    TvInterpolatorAdvance(h->interpolator, 0.5f);
    TvHierarchyComputeMatrices(h);
    TvFrameSyncDirty();

    // R turned 45 degrees: (x, y) goes to x * (c, c) + y * (-c, c).
    const float c = std::sqrt(0.5f);
    auto turned = [c](TvVec3 v) { return TvVec3{c * (v.x - v.y), c * (v.x + v.y), v.z}; };
    const TvVec3 r{1, 0, 0};
    const TvVec3 expected[5] = {
        r,
        Plus(r, turned(kLocal[1])),
        Plus(r, turned(Plus(kLocal[1], kLocal[2]))),
        Plus(r, turned(kLocal[3])),
        Plus(r, turned(kLocal[4])),
    };
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        TvFrame* bone = h->nodes[i].frame;
        ASSERT_NE(bone, nullptr);
        const TvMatrix rotation = MakeMatrix({c, c, 0}, {-c, c, 0}, {0, 0, 1}, expected[i]);
        ExpectMatrixNear(h->matrices[i], rotation);
        ExpectMatrixNear(bone->world, MakeMatrix({c, c, 0}, {-c, c, 0}, {0, 0, 1},
                                                 Plus(expected[i], {0, 0, 10})));
    }
    // The modelling matrices are the local poses: A hangs at (0,2,0) under R.
    ExpectMatrixNear(h->nodes[1].frame->modelling,
                     MakeMatrix({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, kLocal[1]));
    TvAnimationDestroy(turn);
    TvFrameDestroyHierarchy(clump);
    TvFsManagerClose();
}

TEST_F(HierarchyTest, CloneAndDestroy) {
    Skeleton s(tvHIERWRITEWORLD);
    TvFrame* copy = TvFrameCloneHierarchy(s.clump);
    ASSERT_NE(copy, nullptr);
    TvFrame* pelvis = FindHierarchyFrame(copy);
    ASSERT_NE(pelvis, nullptr);
    TvHierarchy* h = TvHierarchyFromFrame(pelvis);
    EXPECT_NE(h, s.hierarchy);
    EXPECT_EQ(h->rootFrame, pelvis);
    EXPECT_EQ(h->flags, tvHIERWRITEWORLD);
    EXPECT_EQ(h->nodeCount, 5);
    EXPECT_EQ(h->interpolator->maxFrameSize, s.hierarchy->interpolator->maxFrameSize);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(h->nodes[i].nodeId, kIds[i]);
        EXPECT_EQ(h->nodes[i].flags, kFlags[i]);
        EXPECT_EQ(h->nodes[i].frame, nullptr);
    }
    EXPECT_EQ(TvFrameGetNodeId(pelvis), 1000);
    // A frame carrying a subset passes on only its node id.
    TvHierarchy* sub = TvHierarchyCreateSubset(s.hierarchy, 1, 0, -1);
    TvFrame* loose = TvFrameCreate();
    TvFrameSetNodeId(loose, 77);
    TvHierarchyAttachToFrame(loose, sub);
    TvFrame* looseCopy = TvFrameCloneHierarchy(loose);
    EXPECT_EQ(TvHierarchyFromFrame(looseCopy), nullptr);
    EXPECT_EQ(TvFrameGetNodeId(looseCopy), 77);
    TvFrameDestroy(looseCopy);
    TvFrameDestroy(loose); // frees the subset it carries as its root frame
    TvFrameDestroyHierarchy(copy);
}

} // namespace

namespace {

// An engine with the animation plugin but no hierarchy plugin: frames carry
// no extension, no hierarchy can be made, and the standard scheme (which
// the hierarchy plugin registers) is missing.
TEST(WithoutHierarchyPlugin, NothingToCarryOrCreate) {
    tvtest::EngineSession engine{{TvAnimPluginAttach}};
    ASSERT_TRUE(engine.ok());
    TvFrame* frame = TvFrameCreate();
    EXPECT_EQ(TvHierarchyFromFrame(frame), nullptr);
    EXPECT_EQ(TvFrameGetNodeId(frame), -1);
    EXPECT_EQ(TvFrameSetNodeId(frame, 3), nullptr);
    EXPECT_EQ(TvHierarchyCreate(2, nullptr, nullptr, 0, sizeof(TvStdInterpFrame)), nullptr);
    EXPECT_EQ(TvKeySchemeFind(tvSTDKEYSCHEME), nullptr);
    EXPECT_EQ(TvAnimationCreate(tvSTDKEYSCHEME, 2, 0, 1), nullptr);
    TvFrameDestroy(frame);
}

} // namespace
