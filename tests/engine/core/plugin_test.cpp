// Plugin registries on a sample object type: where plugin data lands, the
// order constructors and destructors run in, the unwinding of a failing
// constructor, copiers, and the registration rules.
#include "engine/core/engine.h"
#include "tests/support/engine_session.h"
#include "tests/support/test_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using tvtest::TestMemory;

namespace {

// Sample stands for an engine object. Plugin data is placed after its whole size, and the
// static_assert in the first test keeps that size aligned so the first plugin starts exactly at
// sizeof(Sample).
struct Sample {
    TvObjectHeader header;
    TvInt32 own;
};

// The registry is a global shared by every test here, so each test relies on TvEngineTerm in
// TearDown to return it to the bare Sample size with no plugins linked.
TvPluginRegistry sampleRegistry = TV_PLUGIN_REGISTRY_INIT(sizeof(Sample));
// Logs "+id", "-id" and "=id" for constructor, destructor and copier runs, so a test can compare
// the whole ordered sequence at once.
std::vector<std::string> calls;
// Plugin ids start at 1, so 0 means no constructor fails.
TvUInt32 failingPlugin = 0;

// Each plugin writes its id into its data, so placement and overlap show.
template <TvUInt32 Id> void* Construct(void* object, TvInt32 offset, TvInt32 size) {
    calls.push_back("+" + std::to_string(Id));
    // Returning nullptr is how a constructor reports failure. The call is logged first, so the
    // failing constructor still shows in the sequence.
    if (Id == failingPlugin) return nullptr;
    // Every registered plugin is at least 5 bytes, so each one stamps its id at its own offset; an
    // overlap would show as a wrong id.
    if (size >= 4) *TvPluginData<TvUInt32>(object, offset) = Id;
    return object;
}
template <TvUInt32 Id> void* Destruct(void* object, TvInt32, TvInt32) {
    calls.push_back("-" + std::to_string(Id));
    return object;
}
template <TvUInt32 Id> void* Copy(void* dst, const void* src, TvInt32 offset, TvInt32 size) {
    calls.push_back("=" + std::to_string(Id));
    // Copies only this plugin's slice, so bytes of other plugins and of the Sample header stay as
    // the destination had them.
    std::memcpy(TvPluginData<TvUInt8>(dst, offset), TvPluginData<TvUInt8>(src, offset), size);
    return dst;
}

class PluginTest : public ::testing::Test {
  protected:
    void SetUp() override {
        calls.clear();
        failingPlugin = 0;
        TestMemory::Reset();
        // Registration is accepted here, after TvEngineInit and before anything opens the engine.
        // The fixture-less test below shows the refusals on either side of that window.
        ASSERT_TRUE(TvEngineInit(&TestMemory::funcs, 0, 0));
    }
    void TearDown() override {
        EXPECT_TRUE(TvEngineTerm());
        EXPECT_EQ(sampleRegistry.size, (TvInt32)sizeof(Sample)) << "Term resets every registry";
        EXPECT_EQ(sampleRegistry.first, nullptr);
        EXPECT_EQ(TestMemory::live, 0);
    }
    // Registers plugins 1 (5 bytes), 2 (16 bytes, with a copier), 3 (8 bytes).
    void RegisterThree() {
        // Each size is rounded up before the next plugin is placed: plugin 1 at base takes 5
        // rounded to 8, plugin 2 at base+8 takes 16, and plugin 3 lands at base+24.
        ASSERT_EQ(TvPluginRegistryAdd(&sampleRegistry, 5, 1, Construct<1>, Destruct<1>, nullptr),
                  base);
        ASSERT_EQ(TvPluginRegistryAdd(&sampleRegistry, 16, 2, Construct<2>, Destruct<2>, Copy<2>),
                  base + 8);
        ASSERT_EQ(TvPluginRegistryAdd(&sampleRegistry, 8, 3, Construct<3>, Destruct<3>, nullptr),
                  base + 24);
    }
    const TvInt32 base = sizeof(Sample);
};

TEST_F(PluginTest, DataIsAppendedOnThePointerBoundaryInRegistrationOrder) {
    static_assert(sizeof(Sample) % tvPLUGINALIGN == 0);
    RegisterThree();
    EXPECT_EQ(sampleRegistry.size, base + 32) << "5 bytes take 8, then 16, then 8";
    EXPECT_EQ(TvPluginRegistryGetOffset(&sampleRegistry, 2), base + 8);
    EXPECT_EQ(TvPluginRegistryGetOffset(&sampleRegistry, 99), -1);

    std::vector<TvUInt8> object(sampleRegistry.size);
    // On success, Construct answers the registry itself.
    ASSERT_EQ(TvPluginRegistryConstruct(&sampleRegistry, object.data()), &sampleRegistry);
    for (TvUInt32 id : {1u, 2u, 3u})
        EXPECT_EQ(
            *TvPluginData<TvUInt32>(object.data(), TvPluginRegistryGetOffset(&sampleRegistry, id)),
            id);
    // Destructors run in reverse registration order, mirroring construction.
    TvPluginRegistryDestruct(&sampleRegistry, object.data());
    EXPECT_EQ(calls, (std::vector<std::string>{"+1", "+2", "+3", "-3", "-2", "-1"}));
}

TEST_F(PluginTest, AFailingConstructorUndoesOnlyThoseBeforeIt) {
    RegisterThree();
    struct Case {
        TvUInt32 failing;
        std::vector<std::string> calls;
    };
    // The failing constructor's own destructor never runs; only the constructors that succeeded
    // before it are undone, newest first.
    const Case cases[] = {
        {1, {"+1"}},
        {2, {"+1", "+2", "-1"}},
        {3, {"+1", "+2", "+3", "-2", "-1"}},
    };
    // One buffer serves every case, because a failed construct leaves nothing constructed that
    // would need destroying between cases.
    std::vector<TvUInt8> object(sampleRegistry.size);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        calls.clear();
        failingPlugin = c.failing;
        EXPECT_EQ(TvPluginRegistryConstruct(&sampleRegistry, object.data()), nullptr);
        EXPECT_EQ(calls, c.calls);
    }
}

TEST_F(PluginTest, CopiersRunInOrderAndMissingOnesLeaveTheDestinationAlone) {
    RegisterThree();
    // Different fill bytes in source and destination show exactly which bytes a copy touched.
    std::vector<TvUInt8> a(sampleRegistry.size, 0xAA), b(sampleRegistry.size, 0xBB);
    EXPECT_EQ(TvPluginRegistryCopy(&sampleRegistry, b.data(), a.data()), &sampleRegistry);
    // Plugins 1 and 3 have no copier and are passed over without a call.
    EXPECT_EQ(calls, (std::vector<std::string>{"=2"}));
    for (TvInt32 i = 0; i < sampleRegistry.size; ++i) {
        // Only plugin 2's 16 bytes, base+8 up to base+24, come from a; the Sample bytes below base
        // are not copied either.
        bool copied = i >= base + 8 && i < base + 24;
        EXPECT_EQ(b[i], copied ? 0xAA : 0xBB) << "byte " << i;
    }
}

TEST_F(PluginTest, RegistrationRules) {
    RegisterThree();
    // A second registration of an id answers the first offset and grows nothing.
    EXPECT_EQ(TvPluginRegistryAdd(&sampleRegistry, 64, 2, nullptr, nullptr, nullptr), base + 8);
    EXPECT_EQ(sampleRegistry.size, base + 32);
    // A negative size is refused with -1.
    EXPECT_EQ(TvPluginRegistryAdd(&sampleRegistry, -4, 7, nullptr, nullptr, nullptr), -1);
    // A size limit refuses what does not fit.
    sampleRegistry.sizeLimit = base + 40;
    EXPECT_EQ(TvPluginRegistryAdd(&sampleRegistry, 9, 8, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(TvPluginRegistryAdd(&sampleRegistry, 8, 8, nullptr, nullptr, nullptr), base + 32);
    // The global registry outlives this test, so the limit is put back here rather than left for
    // later tests.
    sampleRegistry.sizeLimit = 0;
    // Callback setters answer the offset, or -1 for an unknown id.
    EXPECT_EQ(TvPluginRegistrySetStream(&sampleRegistry, 3, nullptr, nullptr, nullptr), base + 24);
    EXPECT_EQ(TvPluginRegistrySetAlways(&sampleRegistry, 3, nullptr), base + 24);
    EXPECT_EQ(TvPluginRegistrySetRights(&sampleRegistry, 42, nullptr), -1);
}

TEST_F(PluginTest, RightsAnswerTheRegistryOnlyWhenTheCallbackAgrees) {
    RegisterThree();
    // The callback agrees only when the extra argument is 5, so passing 4 takes the refusal path.
    auto rights = [](void*, TvInt32, TvInt32, TvUInt32 extra) -> TvBool { return extra == 5; };
    TvPluginRegistrySetRights(&sampleRegistry, 2, rights);
    Sample s{};
    EXPECT_EQ(TvPluginRegistryInvokeRights(&sampleRegistry, 2, &s, 5), &sampleRegistry);
    EXPECT_EQ(TvPluginRegistryInvokeRights(&sampleRegistry, 2, &s, 4), nullptr);
    EXPECT_EQ(TvPluginRegistryInvokeRights(&sampleRegistry, 1, &s, 5), nullptr) << "no callback";
    EXPECT_EQ(TvPluginRegistryInvokeRights(&sampleRegistry, 9, &s, 5), nullptr) << "unknown id";
}

// Plain TEST, so no fixture runs: TvEngineInit has not been called and the first add is refused.
TEST(PluginRegistryClosed, RefusedBeforeInitAndWhileAnEngineIsOpen) {
    EXPECT_EQ(TvPluginRegistryAdd(&sampleRegistry, 4, 1, nullptr, nullptr, nullptr), -1);
    {
        tvtest::EngineSession engine;
        ASSERT_TRUE(engine.ok());
        // While the session is open, both the registry add and TvEngineRegisterPlugin answer -1.
        EXPECT_EQ(TvPluginRegistryAdd(&sampleRegistry, 4, 1, nullptr, nullptr, nullptr), -1);
        EXPECT_EQ(TvEngineRegisterPlugin(4, 0x10c, nullptr, nullptr), -1);
    }
    // None of the refused adds linked anything.
    EXPECT_EQ(sampleRegistry.first, nullptr);
}

} // namespace
