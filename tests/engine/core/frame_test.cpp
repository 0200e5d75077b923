// Frames: the dirty list, synchronisation, destruction, cloning and the
// frame list chunk.
#include <cstring>
#include <pthread.h>
#include <vector>

#include "engine/core/frame.h"
#include "engine/core/stream.h"
#include "tests/support/data_fixture.h"

namespace {

using tvtest::Bytes;
using tvtest::StoredError;

// Plugin id given to both registration calls; the malformed-list test also writes it as a
// sub-chunk type inside a frame's extension.
constexpr TvUInt32 kTagPlugin = 0xf00d;
// Stays -1 until RegisterTag runs; Tag() indexes the plugin area with it, so it is valid only
// inside an engine session that registered the plugin.
TvInt32 tagOffset = -1;
int liveFrames = 0; // constructed and not yet destructed

// A frame plugin holding one word, streamed as a 4-byte sub-chunk when set.
TvBool RegisterTag() {
    // Registers four bytes per frame. The constructor zeroes the word, so an untagged frame
    // reports a stream size of 0 and writes no sub-chunk. The copy callback carries the word over,
    // so clones keep their tags.
    tagOffset = TvFrameRegisterPlugin(
        4, kTagPlugin,
        [](void* o, TvInt32 off, TvInt32) -> void* {
            *TvPluginData<TvUInt32>(o, off) = 0;
            // Each constructor call is paired with the decrement in the destructor, so liveFrames
            // returning to 0 shows every frame made was destroyed.
            ++liveFrames;
            return o;
        },
        [](void* o, TvInt32, TvInt32) -> void* {
            --liveFrames;
            return o;
        },
        [](void* dst, const void* src, TvInt32 off, TvInt32) -> void* {
            *TvPluginData<TvUInt32>(dst, off) = *TvPluginData<TvUInt32>(src, off);
            return dst;
        });
    TvFrameSetPluginStream(
        kTagPlugin,
        [](TvStream* s, TvInt32 length, void* o, TvInt32 off, TvInt32) -> TvStream* {
            // Any sub-chunk length other than 4 fails the whole read, because returning null
            // aborts it.
            if (length != 4) return nullptr;
            return TvStreamRead(s, TvPluginData<TvUInt32>(o, off), 4) == 4 ? s : nullptr;
        },
        [](TvStream* s, TvInt32, const void* o, TvInt32 off, TvInt32) -> TvStream* {
            return TvStreamWrite(s, TvPluginData<TvUInt32>(o, off), 4);
        },
        [](const void* o, TvInt32 off, TvInt32) -> TvInt32 {
            // A zero word yields size 0, which is why only frames with a set tag gain a sub-chunk.
            return *TvPluginData<TvUInt32>(o, off) ? 4 : 0;
        });
    // Registration succeeded only if the engine returned a non-negative offset.
    return tagOffset >= 0;
}

// Returns a reference into the frame's plugin area, so the tests can both set and read the tag
// through it.
TvUInt32& Tag(TvFrame* frame) {
    return *TvPluginData<TvUInt32>(frame, tagOffset);
}

// Walks the engine's dirty list from its first link to the terminator. The tests expect one link
// per dirty hierarchy root, not one per moved frame.
int DirtyCount() {
    int n = 0;
    TvLinkList* list = &TvEngineInstance->dirtyFrames;
    for (TvLink* l = TvLinkListFirst(list); l != TvLinkListTerminator(list); l = l->next)
        ++n;
    return n;
}

// A framed object whose sync callback only counts calls. object is the first member, so the
// pointer the engine passes to Sync is cast back to the Counter that holds it.
struct Counter {
    TvFramedObject object{};
    int calls = 0;
    static TvFramedObject* Sync(TvFramedObject* o) {
        ++reinterpret_cast<Counter*>(o)->calls;
        return o;
    }
    Counter() {
        // Makes the link point to itself before TvFramedObjectSetFrame attaches it to a frame.
        object.frameLink.next = object.frameLink.prev = &object.frameLink;
        object.sync = Sync;
    }
};

// Reads the matrix as contiguous floats from right.x and compares three floats per row vector,
// skipping the fourth float after each.
void ExpectMatrixNear(const TvMatrix& a, const TvMatrix& b, float tolerance = 1e-5f) {
    const float* x = &a.right.x;
    const float* y = &b.right.x;
    for (int i : {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14})
        EXPECT_NEAR(x[i], y[i], tolerance) << i;
}

class FrameTest : public ::testing::Test {
  protected:
    // Each test gets a fresh engine with RegisterTag run during setup, so Tag() and the plugin
    // callbacks work in every test.
    tvtest::EngineSession engine{{RegisterTag}};
};

TEST_F(FrameTest, DirtyListHoldsEachRootOnce) {
    TvFrame* root = TvFrameCreate();
    TvFrame* a = TvFrameCreate();
    TvFrame* b = TvFrameCreate();
    TvFrameAddChild(root, a);
    TvFrameAddChild(root, b);
    // Clears the dirty list left by building, so the counts below start from 0.
    TvFrameSyncDirty();
    EXPECT_EQ(DirtyCount(), 0);
    const TvVec3 t{1, 0, 0};
    TvFrameTranslate(a, &t, tvMATRIXOP_AFTER);
    TvFrameTranslate(b, &t, tvMATRIXOP_AFTER);
    // Two children of the same root were moved, yet the list holds a single entry: their shared
    // root.
    EXPECT_EQ(DirtyCount(), 1);
    EXPECT_EQ(TvFrameIsDirty(b), 3);

    // A dirty root added under another hierarchy leaves the list; the new
    // root takes its place.
    TvFrame* other = TvFrameCreate();
    TvFrame* loose = TvFrameCreate();
    TvFrameMarkDirty(loose);
    // This sync also removes root from the list, so after the second mark only loose is on it.
    TvFrameSyncDirty();
    TvFrameMarkDirty(loose);
    EXPECT_EQ(DirtyCount(), 1);
    // loose leaves the list as it becomes a child; other, now its root, is queued instead, so the
    // count stays 1.
    TvFrameAddChild(other, loose);
    EXPECT_EQ(DirtyCount(), 1);
    EXPECT_EQ(loose->header.privateFlags & 3, 0);
    EXPECT_EQ(TvFrameIsDirty(other), 3);
    EXPECT_EQ(loose->root, other);

    // A frame cannot go under its own descendant.
    EXPECT_EQ(TvFrameAddChild(a, root), nullptr);
    TvFrameDestroyHierarchy(root);
    TvFrameDestroyHierarchy(other);
    // Destroying both hierarchies took their roots off the dirty list.
    EXPECT_EQ(DirtyCount(), 0);
}

TEST_F(FrameTest, WorldMatricesOnDemandAndAtSync) {
    TvFrame* root = TvFrameCreate();
    TvFrame* child = TvFrameCreate();
    TvFrame* grandchild = TvFrameCreate();
    TvFrameAddChild(root, child);
    TvFrameAddChild(child, grandchild);
    Counter seen;
    TvFramedObjectSetFrame(&seen.object, grandchild);
    TvFrameSyncDirty();
    // The first sync told the object once; the count is reset so later checks count only new
    // passes.
    seen.calls = 0;

    const TvVec3 z{0, 0, 1}, t{2, 0, 0}, u{0, 5, 0};
    // Worked example: the grandchild sits at (2,5,0) relative to the root, and a 90° turn about z
    // maps (x,y) to (-y,x), giving (-5,2). The checks below expect exactly that.
    TvFrameRotate(root, &z, 90, tvMATRIXOP_REPLACE);
    TvFrameTranslate(child, &t, tvMATRIXOP_REPLACE);
    TvFrameTranslate(grandchild, &u, tvMATRIXOP_REPLACE);
    TvMatrix expected, partial;
    // Multiplies local matrix by parent matrix, grandchild·child·root, local first.
    TvMatrixMultiply(&partial, &child->modelling, &root->modelling);
    TvMatrixMultiply(&expected, &grandchild->modelling, &partial);

    ExpectMatrixNear(*TvFrameGetWorldMatrix(grandchild), expected);
    EXPECT_NEAR(grandchild->world.pos.x, -5.0f, 1e-5f);
    EXPECT_NEAR(grandchild->world.pos.y, 2.0f, 1e-5f);
    EXPECT_EQ(seen.calls, 0); // on demand: objects not told yet
    EXPECT_EQ(TvFrameIsDirty(root), 2);
    // A sync pass tells the attached object even though the world matrix was already computed on
    // demand.
    TvFrameSyncDirty();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(TvFrameIsDirty(root), 0);

    // Moving only the root still recomputes every world matrix below it.
    TvFrameTranslate(root, &t, tvMATRIXOP_AFTER);
    TvFrameSyncDirty();
    EXPECT_EQ(seen.calls, 2);
    EXPECT_NEAR(grandchild->world.pos.x, -3.0f, 1e-5f);

    // An object that moves its own frame while being told queues the
    // hierarchy for the next pass instead of losing the change.
    struct Mover : Counter {
        // Translates its own frame by 1 along z on every call, which marks the hierarchy dirty in
        // the middle of a sync.
        static TvFramedObject* Sync(TvFramedObject* o) {
            ++reinterpret_cast<Counter*>(o)->calls;
            const TvVec3 step{0, 0, 1};
            TvFrameTranslate(TvFramedObjectGetFrame(o), &step, tvMATRIXOP_AFTER);
            return o;
        }
    } mover;
    mover.object.sync = Mover::Sync;
    TvFramedObjectSetFrame(&mover.object, child);
    // The move made during this pass leaves root queued again, so a second pass is needed to tell
    // mover once more.
    TvFrameSyncDirty();
    EXPECT_EQ(mover.calls, 1);
    EXPECT_EQ(TvFrameIsDirty(root), 3);
    EXPECT_EQ(DirtyCount(), 1);
    TvFrameSyncDirty();
    EXPECT_EQ(mover.calls, 2);
    // Each of the two passes moved child by 1 along z, so its world z is 2.
    EXPECT_NEAR(TvFrameGetWorldMatrix(child)->pos.z, 2.0f, 1e-5f);

    // Both objects are detached before their frames are destroyed.
    TvFramedObjectSetFrame(&mover.object, nullptr);
    TvFramedObjectSetFrame(&seen.object, nullptr);
    TvFrameDestroyHierarchy(root);
    EXPECT_EQ(liveFrames, 0);
}

TEST_F(FrameTest, DestroyLeavesChildrenAsRoots) {
    TvFrame* top = TvFrameCreate();
    TvFrame* middle = TvFrameCreate();
    TvFrame* left = TvFrameCreate();
    TvFrame* right = TvFrameCreate();
    TvFrame* leaf = TvFrameCreate();
    TvFrameAddChild(top, middle);
    TvFrameAddChild(middle, left);
    TvFrameAddChild(middle, right);
    TvFrameAddChild(left, leaf);
    // Destroys only middle: left and right become roots of their own, and leaf stays under left.
    TvFrameDestroy(middle);
    EXPECT_EQ(top->child, nullptr);
    for (TvFrame* f : {left, right}) {
        EXPECT_EQ(TvFrameGetParent(f), nullptr);
        EXPECT_EQ(f->root, f);
        EXPECT_EQ(f->next, nullptr);
    }
    EXPECT_EQ(leaf->root, left);
    EXPECT_EQ(TvFrameIsDirty(left), 3); // its world matrix no longer holds

    // Destroying a hierarchy below a parent takes it out of the parent first.
    TvFrame* sub = TvFrameCreate();
    TvFrameAddChild(top, sub);
    TvFrameAddChild(sub, TvFrameCreate());
    TvFrameDestroyHierarchy(sub);
    EXPECT_EQ(top->child, nullptr);
    TvFrameDestroyHierarchy(top);
    TvFrameDestroyHierarchy(left);
    TvFrameDestroyHierarchy(right);
}

TEST_F(FrameTest, CloneCopiesStructureMatricesAndPluginData) {
    TvFrame* root = TvFrameCreate();
    std::vector<TvFrame*> kids;
    for (int i = 0; i < 3; ++i) {
        TvFrame* k = TvFrameCreate();
        const TvVec3 t{float(i), 0, 0};
        TvFrameTranslate(k, &t, tvMATRIXOP_REPLACE);
        // Gives each child a distinct tag (100, 101, 102), so the copy callback can be checked per
        // frame.
        Tag(k) = 100 + i;
        TvFrameAddChild(root, k);
        kids.push_back(k);
    }
    // A grandchild under the middle child makes five frames: the root, three children and one
    // grandchild.
    TvFrameAddChild(kids[1], TvFrameCreate());
    TvFrame* copy = TvFrameCloneHierarchy(root);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(TvFrameCount(copy), 5);
    EXPECT_EQ(TvFrameGetParent(copy), nullptr);
    TvFrame* s = root->child;
    // Walks the child lists of the copy and the source in step. The check after the loop shows
    // both lists end together.
    for (TvFrame* c = copy->child; c; c = c->next, s = s->next) {
        ASSERT_NE(s, nullptr);
        EXPECT_NE(c, s);
        EXPECT_EQ(Tag(c), Tag(s));
        EXPECT_EQ(c->root, copy);
        // Tolerance 0: the copied matrices must match exactly.
        ExpectMatrixNear(c->modelling, s->modelling, 0);
        EXPECT_EQ(c->child != nullptr, s->child != nullptr);
    }
    EXPECT_EQ(s, nullptr);
    TvFrameDestroyHierarchy(root);
    TvFrameDestroyHierarchy(copy);
}

// Frame list records: right, up, at, position, parent index, reserved.
Bytes FrameListFile(const std::vector<std::pair<TvMatrix, TvInt32>>& records) {
    Bytes body;
    // Struct chunk body: a count word and then 56 bytes per record, which is four 12-byte vectors
    // plus a parent word and a reserved word. Two records give 4 + 112 = 116 bytes.
    body.header(1, 4 + 56 * TvUInt32(records.size())).u32(TvUInt32(records.size()));
    for (auto& [m, parent] : records) {
        body.raw(&m.right, 12).raw(&m.up, 12).raw(&m.at, 12).raw(&m.pos, 12);
        body.u32(TvUInt32(parent)).u32(0);
    }
    // Appends one empty extension chunk per frame after the struct.
    for (size_t i = 0; i < records.size(); ++i)
        body.header(3, 0);
    return body;
}

// Builds a matrix from four row vectors, with every other field zeroed.
TvMatrix Rows(TvVec3 r, TvVec3 u, TvVec3 a, TvVec3 p) {
    TvMatrix m{};
    m.right = r;
    m.up = u;
    m.at = a;
    m.pos = p;
    return m;
}

TEST_F(FrameTest, FrameListReadBuildsTheHierarchyAndFlags) {
    const TvMatrix unit = Rows({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0});
    const TvMatrix nearly = Rows({0.998f, 0, 0}, {0, 0.999f, 0}, {0, 0, 0.998f}, {1, 2, 3});
    const TvMatrix mirrored = Rows({-1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0});
    // Builds this tree: f0 is the root; f1 and f2 are its children; f3 is a child of f2.
    Bytes file = FrameListFile({{unit, -1}, {nearly, 0}, {mirrored, 0}, {unit, 2}});
    TvMemoryStream source{file.data.data(), TvUInt32(file.data.size())};
    TvStream* stream = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSREAD, &source);
    TvFrameList list{};
    ASSERT_EQ(TvFrameListRead(stream, &list), &list);
    TvStreamClose(stream, nullptr);
    ASSERT_EQ(list.count, 4);
    TvFrame** f = list.frames;
    EXPECT_EQ(TvFrameGetParent(f[0]), nullptr);
    EXPECT_EQ(TvFrameGetParent(f[1]), f[0]);
    EXPECT_EQ(TvFrameGetParent(f[3]), f[2]);
    EXPECT_EQ(f[0]->child, f[2]); // children go in front: later records first
    EXPECT_EQ(f[2]->next, f[1]);
    // 0.998 × 0.999 × 0.998 ≈ 0.995.
    EXPECT_NEAR(TvMatrixDeterminant(&f[1]->modelling), 0.995f, 1e-3f);
    EXPECT_EQ(f[1]->modelling.flags, 0x3u);
    EXPECT_EQ(f[2]->modelling.flags, 0x0u);
    EXPECT_EQ(f[0]->modelling.flags, 0x3u);
    // A frame just read is dirty, so its world matrix is computed later.
    EXPECT_EQ(TvFrameIsDirty(f[3]), 3);
    TvFrameDestroyHierarchy(f[0]);
    TvFrameListRelease(&list);
}

TEST_F(FrameTest, MalformedFrameListsFailWithoutLeaks) {
    const TvMatrix unit = Rows({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0});
    struct Case {
        const char* name;
        Bytes file;
    };
    std::vector<Case> cases;
    // The second record names index 1, its own index, as parent; only earlier records may serve as
    // parents.
    cases.push_back({"forward parent", FrameListFile({{unit, -1}, {unit, 1}})});
    cases.push_back({"parent below -1", FrameListFile({{unit, -2}})});
    Bytes negative;
    // 0xffffffff is -1 when read as a signed count.
    negative.header(1, 4).u32(0xffffffff);
    cases.push_back({"negative count", negative});
    Bytes huge;
    // The count claims more than two billion records, but the 60-byte chunk holds the count word
    // and a single record.
    huge.header(1, 60).u32(0x7fffffff).raw(&unit, 56);
    cases.push_back({"count beyond the chunk", huge});
    Bytes tiny;
    // A declared length of 2 cannot hold the 4-byte count word.
    tiny.header(1, 2).u32(0);
    cases.push_back({"body shorter than the count", tiny});
    Bytes badExtension = FrameListFile({{unit, -1}, {unit, 0}});
    // Drops the second frame's 12-byte empty extension header. The extension added instead is 16
    // bytes long, yet the sub-chunk inside it claims 16 bytes of its own after a 12-byte header,
    // so only 4 of those bytes fall within the extension.
    badExtension.data.erase(badExtension.data.end() - 12, badExtension.data.end());
    badExtension.header(3, 16).header(kTagPlugin, 16).u32(1);
    cases.push_back({"extension sub-chunk past its extension", badExtension});
    for (Case& c : cases) {
        TvMemoryStream source{c.file.data.data(), TvUInt32(c.file.data.size())};
        TvStream* stream = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSREAD, &source);
        TvFrameList list{};
        EXPECT_EQ(TvFrameListRead(stream, &list), nullptr) << c.name;
        TvStreamClose(stream, nullptr);
    }
    // Every frame made during the partial reads was destroyed again.
    EXPECT_EQ(liveFrames, 0); // every frame made was destroyed again
    EXPECT_EQ(DirtyCount(), 0);
}

TEST_F(FrameTest, FrameListWriteReadWriteIsByteIdentical) {
    TvFrame* root = TvFrameCreate();
    TvFrame* a = TvFrameCreate();
    TvFrame* b = TvFrameCreate();
    TvFrame* c = TvFrameCreate();
    const TvVec3 axis{1, 2, 3}, t{4, 5, 6};
    TvFrameRotate(a, &axis, 30, tvMATRIXOP_REPLACE);
    TvFrameTranslate(b, &t, tvMATRIXOP_REPLACE);
    // Only b is tagged, so b alone writes a plugin sub-chunk.
    Tag(b) = 0xabcdef;
    TvFrameAddChild(root, a);
    TvFrameAddChild(root, b);
    TvFrameAddChild(b, c);

    auto write = [](TvFrameList* list) {
        // Opened with no buffer. Closing the stream hands the written bytes back in result; they
        // are copied out and the buffer is freed.
        TvStream* out = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSWRITE, nullptr);
        EXPECT_TRUE(TvFrameListStreamWrite(list, out));
        TvMemoryStream result{};
        TvStreamClose(out, &result);
        std::vector<TvUInt8> bytes(static_cast<TvUInt8*>(result.buffer),
                                   static_cast<TvUInt8*>(result.buffer) + result.length);
        TvFree(result.buffer);
        return bytes;
    };
    TvFrameList list{};
    ASSERT_TRUE(TvFrameListMake(&list, root));
    std::vector<TvUInt8> first = write(&list);
    // The written bytes are the 12-byte chunk header plus the size the list reports.
    ASSERT_EQ(first.size(), 12 + TvFrameListStreamGetSize(&list));

    TvMemoryStream source{first.data(), TvUInt32(first.size())};
    TvStream* in = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSREAD, &source);
    // Moves past the outer frame-list header, since the reader starts at the struct chunk, just as
    // the bytes from FrameListFile do.
    ASSERT_TRUE(TvStreamFindChunk(in, tvCHUNKFRAMELIST, nullptr, nullptr));
    TvFrameList read{};
    ASSERT_TRUE(TvFrameListRead(in, &read));
    TvStreamClose(in, nullptr);
    // Writing the list that was read back must reproduce the first bytes exactly.
    EXPECT_EQ(write(&read), first);

    // Sibling order survives the round trip.
    TvFrame* back = read.frames[0];
    ASSERT_NE(back->child, nullptr);
    // b was added after a, and children go in front, so the first child is b, with its tag and its
    // child c; its next sibling, a, has no child.
    EXPECT_EQ(Tag(back->child), 0xabcdefu);
    EXPECT_NE(back->child->child, nullptr);
    EXPECT_EQ(back->child->next->child, nullptr);

    TvFrameDestroyHierarchy(back);
    TvFrameListRelease(&read);
    TvFrameListRelease(&list);
    TvFrameDestroyHierarchy(root);
}

// A file may chain every frame under the one before it: reading, syncing,
// cloning and destroying such a hierarchy must not recurse per level. The
// work runs on a thread with a small stack so that any per-level recursion
// overflows it.
void DeepChain() {
    const int count = 20000;
    // Each level adds 1 along z, so the last of 20000 frames should sit at world z 20000. The
    // tolerance of 1 allows for float accumulation.
    const TvMatrix unit = Rows({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 1});
    std::vector<std::pair<TvMatrix, TvInt32>> records;
    for (int i = 0; i < count; ++i)
        records.push_back({unit, i - 1});
    Bytes file = FrameListFile(records);
    TvMemoryStream source{file.data.data(), TvUInt32(file.data.size())};
    TvStream* stream = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSREAD, &source);
    TvFrameList list{};
    ASSERT_TRUE(TvFrameListRead(stream, &list));
    TvStreamClose(stream, nullptr);
    TvFrameSyncDirty();
    EXPECT_NEAR(list.frames[count - 1]->world.pos.z, float(count), 1.0f);
    TvFrame* copy = TvFrameCloneHierarchy(list.frames[0]);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(TvFrameCount(copy), count);
    TvFrameDestroyHierarchy(copy);
    TvFrameDestroyHierarchy(list.frames[0]);
    TvFrameListRelease(&list);
}

TEST_F(FrameTest, VeryDeepChainsFromAFile) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // A 256 KiB stack, small enough that recursing once per level over 20000 levels would overflow
    // it.
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void*) -> void* {
                      DeepChain();
                      return nullptr;
                  },
                  nullptr),
              0);
    // Waits for the chain work to finish before the fixture ends the engine session.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

} // namespace
