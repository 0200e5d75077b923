// Running out of memory at every allocation of a load, a frame-list read
// with a hierarchy and the creation of hierarchies and subsets: each fails
// cleanly and gives back every block it took.
#include <functional>
#include <optional>
#include <vector>

#include "engine/core/stream.h"
#include "shell/filesystem.h"
#include "tests/engine/anim/anim_fixture.h"
#include "tests/support/engine_session.h"
#include "tests/support/test_memory.h"

namespace {

using tvtest::TestMemory;

class AllocTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TestMemory::Reset();
        engine_.emplace(
            std::initializer_list<tvtest::EngineSession::Attach>{TvAnimPluginAttach,
                                                                 TvHierarchyPluginAttach},
            tvtest::SessionOptions{.memory = &TestMemory::funcs, .files = true});
        ASSERT_TRUE(engine_->ok());
    }
    void TearDown() override { engine_.reset(); }
    std::optional<tvtest::EngineSession> engine_;

    // Runs `attempt` with allocation k failing, for k = 1, 2, ... until an
    // attempt makes no allocation fail; `attempt` answers whether it
    // succeeded and releases what it made.
    static void Sweep(const std::function<bool()>& attempt) {
        for (long k = 1; k < 200; ++k) {
            const long live = TestMemory::live;
            const long before = TestMemory::allocations;
            TestMemory::FailAt(k);
            const bool ok = attempt();
            TestMemory::FailAt(0);
            const bool failureHappened = TestMemory::allocations - before >= k;
            EXPECT_EQ(TestMemory::live, live) << "allocation " << k;
            if (!failureHappened) {
                EXPECT_TRUE(ok) << "allocation " << k;
                return;
            }
        }
        ADD_FAILURE() << "never got through";
    }
};

TEST_F(AllocTest, EveryAllocationFailureIsClean) {
    TvAnimation* sample = animtest::BuildAnimation({
        {{0, animtest::Identity(), {0, 0, 0}}, {1, animtest::AboutZ(30), {1, 0, 0}}},
        {{0, animtest::Identity(), {0, 1, 0}},
         {0.5f, animtest::AboutZ(60), {0, 2, 0}},
         {1, animtest::Identity(), {0, 3, 0}}},
    });
    ASSERT_NE(sample, nullptr);
    TvStream* file = TvStreamOpen(tvSTREAMTYPEPATH, tvSTREAMACCESSWRITE, "sample.anm");
    ASSERT_TRUE(file && TvAnimationSave(sample, file));
    TvStreamClose(file, nullptr);
    TvAnimationDestroy(sample);

    Sweep([] {
        TvAnimation* animation = TvAnimationLoad("sample.anm");
        if (animation) TvAnimationDestroy(animation);
        return animation != nullptr;
    });

    // A frame carrying a three-node hierarchy, as frame-list bytes.
    const TvInt32 flags[3] = {tvNODEPUSH, tvNODEPOP, tvNODEPOP};
    const TvInt32 ids[3] = {1, 2, 3};
    TvFrame* frame = TvFrameCreate();
    TvHierarchyAttachToFrame(frame, TvHierarchyCreate(3, flags, ids, 0, sizeof(TvStdInterpFrame)));
    TvFrameList list{};
    ASSERT_TRUE(TvFrameListMake(&list, frame));
    TvStream* out = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSWRITE, nullptr);
    ASSERT_TRUE(TvFrameListStreamWrite(&list, out));
    TvMemoryStream bytes{};
    TvStreamClose(out, &bytes);
    TvFrameListRelease(&list);

    Sweep([&] {
        TvStream* in = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSREAD, &bytes);
        if (!in) return false;
        TvFrameList read{};
        bool ok =
            TvStreamFindChunk(in, tvCHUNKFRAMELIST, nullptr, nullptr) && TvFrameListRead(in, &read);
        TvStreamClose(in, nullptr);
        if (ok) {
            ok = TvHierarchyFromFrame(read.frames[0]) != nullptr;
            TvFrameDestroyHierarchy(read.frames[0]);
            TvFrameListRelease(&read);
        }
        return ok;
    });

    // Clones carry a hierarchy of their own.
    Sweep([&] {
        TvFrame* clone = TvFrameCloneHierarchy(frame);
        if (!clone) return false;
        const bool ok = TvHierarchyFromFrame(clone) != nullptr;
        TvFrameDestroyHierarchy(clone);
        return ok;
    });

    // A subset deep enough to need a stack from the heap.
    std::vector<TvInt32> chain(100, tvNODEPUSH);
    TvHierarchy* deep = TvHierarchyCreate(100, chain.data(), nullptr, 0, sizeof(TvStdInterpFrame));
    ASSERT_NE(deep, nullptr);
    Sweep([&] {
        TvHierarchy* sub = TvHierarchyCreateSubset(deep, 90, 0, -1);
        if (sub) TvHierarchyDestroy(sub);
        return sub != nullptr;
    });
    Sweep([] {
        TvHierarchy* h = TvHierarchyCreate(4, nullptr, nullptr, 0, sizeof(TvStdInterpFrame));
        if (h) TvHierarchyDestroy(h);
        return h != nullptr;
    });
    TvHierarchyDestroy(deep);
    TvFree(bytes.buffer);
    TvFrameDestroy(frame);
}

// Key reduction grows its per-node lists past their first capacity; every
// failure on the way gives back the lists, the scratch and the result.
TEST_F(AllocTest, KeyReductionFailsCleanly) {
    std::vector<std::vector<animtest::Key>> nodes(2);
    for (int i = 0; i <= 30; ++i) {
        nodes[0].push_back({i * 0.1f, animtest::AboutZ(float(i % 4)), {0, 0, 0}});
        nodes[1].push_back({i * 0.1f, animtest::Identity(), {float(i / 10), 1, 0}});
    }
    TvAnimation* sample = animtest::BuildAnimation(nodes);
    ASSERT_NE(sample, nullptr);
    const TvInt32 flags[2] = {0, tvNODEPOP};
    Sweep([&] {
        TvAnimation* out = TvAnimationRemoveDuplicates(sample, 2, 0.01f, 4.0f);
        if (out) TvAnimationDestroy(out);
        return out != nullptr;
    });
    Sweep([&] {
        TvAnimation* out = TvAnimationOptimise(sample, flags, 2, 0.1f, 0.25f, 1);
        if (out) TvAnimationDestroy(out);
        return out != nullptr;
    });
    TvAnimationDestroy(sample);
}

} // namespace
