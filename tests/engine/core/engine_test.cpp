// The engine lifecycle and the core's side of the device protocol, against a
// device system that answers from a table.
#include "engine/core/engine.h"
#include "tests/support/engine_session.h"
#include "tests/support/test_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using tvtest::TableDevice;
using tvtest::TestMemory;

namespace {

// Only its address is used, as a non-null open parameter.
int window = 7;

// The table device is installed before each test. TearDown walks down from whatever state the test
// left, stopping before closing and closing before terminating, then expects the uninitialised
// state and no live memory.
class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TestMemory::Reset();
        device.Install();
    }
    void TearDown() override {
        // Whatever a test left running comes down, and nothing is left behind.
        if (TvEngineInstance->state == tvENGINESTATESTARTED) TvEngineStop();
        if (TvEngineInstance->state == tvENGINESTATEOPENED) TvEngineClose();
        TvEngineTerm();
        EXPECT_EQ(TvEngineInstance->state, (TvUInt32)tvENGINESTATEUNINITIALISED);
        EXPECT_EQ(TestMemory::live, 0);
    }
    TableDevice device;
};

TEST_F(EngineTest, LifecycleSendsRequestsInOrderAndWalksTheStates) {
    // The arena size given to Init is stored unchanged.
    ASSERT_TRUE(TvEngineInit(&TestMemory::funcs, 0, 0x400000));
    EXPECT_EQ(TvEngineInstance->state, (TvUInt32)tvENGINESTATEINITIALISED);
    EXPECT_EQ(TvEngineInstance->resourceArenaSize, 0x400000u);
    // Before Open the instance is a static one. Open replaces it with an allocated instance, and
    // Close brings back the static one.
    TvEngine* staticCopy = TvEngineInstance;

    ASSERT_TRUE(TvEngineOpen(&window));
    EXPECT_NE(TvEngineInstance, staticCopy);
    EXPECT_EQ(TvEngineInstance->state, (TvUInt32)tvENGINESTATEOPENED);
    EXPECT_EQ(TvEngineGetOpenCount(), 1);
    EXPECT_EQ(TvEngineInstance->device.request, device.record.request);
    for (TvStandardFn fn : TvEngineInstance->standardFuncs)
        EXPECT_NE(fn, nullptr);

    ASSERT_TRUE(TvEngineStart());
    EXPECT_EQ(TvEngineInstance->state, (TvUInt32)tvENGINESTATESTARTED);
    EXPECT_TRUE(TvEngineStop());
    EXPECT_EQ(TvEngineInstance->state, (TvUInt32)tvENGINESTATEOPENED);
    EXPECT_TRUE(TvEngineClose());
    EXPECT_EQ(TvEngineInstance, staticCopy);
    EXPECT_EQ(TvEngineInstance->state, (TvUInt32)tvENGINESTATEINITIALISED);
    EXPECT_EQ(TvEngineGetOpenCount(), 0);
    EXPECT_TRUE(TvEngineTerm());

    // Open sends get-device, open and standards. Start sends start then after-start. Stop sends
    // before-stop then stop, and Close sends close. Init and Term send nothing that reaches the
    // log.
    const std::vector<TvInt32> expected = {
        tvDEVREQ_GETDEVICE,  tvDEVREQ_OPEN,       tvDEVREQ_STANDARDS, tvDEVREQ_START,
        tvDEVREQ_AFTERSTART, tvDEVREQ_BEFORESTOP, tvDEVREQ_STOP,      tvDEVREQ_CLOSE};
    EXPECT_EQ(device.Log(), expected);
}

} // namespace

namespace {

// Counts how many allocations a good Init makes, so every one of them can be
// made to fail in turn.
long AllocationsOfInit(TvUInt32 flags) {
    // The counters are reset so the count covers only this one Init.
    TestMemory::Reset();
    EXPECT_TRUE(TvEngineInit(&TestMemory::funcs, flags, 0));
    long n = TestMemory::allocations;
    TvEngineTerm();
    return n;
}

// Each allocation of a good Init is failed in turn. Every failure must leave the engine
// uninitialised, free all memory, and leave the plugin registry without even the error module.
TEST_F(EngineTest, InitUnwindsEveryFailingAllocationAndRegistration) {
    // Plain-allocation mode takes every plugin entry from the memory
    // functions, so its sweep also fails each core module's registration.
    for (TvUInt32 flags : {0u, (TvUInt32)tvENGINEINITPLAINALLOC}) {
        const long n = AllocationsOfInit(flags);
        // Plain-allocation mode is expected to make more than 15 allocations, and the default mode
        // more than one.
        ASSERT_GT(n, flags ? 15 : 1);
        for (long k = 1; k <= n; ++k) {
            SCOPED_TRACE("flags " + std::to_string(flags) + ", allocation " + std::to_string(k));
            TestMemory::Reset();
            TestMemory::FailAt(k);
            EXPECT_FALSE(TvEngineInit(&TestMemory::funcs, flags, 0));
            EXPECT_EQ(TvEngineInstance->state, (TvUInt32)tvENGINESTATEUNINITIALISED);
            EXPECT_EQ(TestMemory::live, 0);
            EXPECT_EQ(TvEngineGetPluginOffset(tvID_ERRORMODULE), -1) << "registry released";
        }
        TestMemory::Reset();
        // After the whole sweep a normal Init still succeeds and terminates with nothing live.
        ASSERT_TRUE(TvEngineInit(&TestMemory::funcs, flags, 0)) << "a clean Init still works";
        ASSERT_TRUE(TvEngineTerm());
        EXPECT_EQ(TestMemory::live, 0);
    }
}

TvBool FailingDeviceHook() {
    return 0;
}

TEST_F(EngineTest, InitFailsWhenTheDeviceHookFails) {
    // With a hook that returns 0, Init fails and unwinds just as it does after a failed
    // allocation.
    device.Install(FailingDeviceHook);
    EXPECT_FALSE(TvEngineInit(&TestMemory::funcs, 0, 0));
    EXPECT_EQ(TvEngineInstance->state, (TvUInt32)tvENGINESTATEUNINITIALISED);
    EXPECT_EQ(TvEngineGetPluginOffset(tvID_ERRORMODULE), -1);
    EXPECT_EQ(TestMemory::live, 0);
}

// The core modules' data follows the engine structure. The offsets appear in registration order,
// never decreasing, and each is a multiple of tvPLUGINALIGN.
TEST_F(EngineTest, CoreModulesAreRegisteredInOrderOnAlignedOffsets) {
    ASSERT_TRUE(TvEngineInit(&TestMemory::funcs, 0, 0));
    const TvUInt32 order[] = {tvID_ERRORMODULE,      tvID_VECTORMODULE,   tvID_DEVICECOUNTER,
                              tvID_MATRIXMODULE,     tvID_FRAMEMODULE,    tvID_STREAMMODULE,
                              tvID_CAMERAMODULE,     tvID_IMAGEMODULE,    tvID_RASTERMODULE,
                              tvID_TEXTUREMODULE,    tvID_PIPELINEMODULE, tvID_D3D9FREELIST,
                              tvID_PIPELINEDEFAULTS, tvID_ARENAMODULE};
    TvInt32 previous = -1;
    for (TvUInt32 id : order) {
        TvInt32 offset = TvEngineGetPluginOffset(id);
        EXPECT_GE(offset, (TvInt32)sizeof(TvEngine)) << std::hex << id;
        EXPECT_GE(offset, previous) << std::hex << id;
        EXPECT_EQ(offset % (TvInt32)tvPLUGINALIGN, 0) << std::hex << id;
        previous = offset;
    }
    // Outside plugins follow the core modules; a second id answers the first offset.
    TvInt32 random = TvEngineRegisterPlugin(16, 0x10c, nullptr, nullptr);
    EXPECT_GT(random, previous);
    // Registering the same id again returns the first offset even though a smaller size is asked
    // for.
    EXPECT_EQ(TvEngineRegisterPlugin(8, 0x10c, nullptr, nullptr), random);
    EXPECT_EQ(TvEngineGetPluginOffset(0x10c), random);
}

// The case fields are a label, the device request made to fail (or -1), whether plugin B's
// constructor fails, and the requests Start is expected to send.
struct StartCase {
    const char* what;
    TvInt32 failingRequest; // -1: none
    bool failingPlugin;
    std::vector<TvInt32> requests; // what Start sends
};

std::vector<std::string> engineCalls;
bool failEnginePlugin = false;

// The constructor leaves 0xA in its slot, so that value can be read back through the engine later.
void* PluginA(void* e, TvInt32 offset, TvInt32) {
    engineCalls.push_back("+A");
    *TvPluginData<TvInt32>(e, offset) = 0xA;
    return e;
}
void* PluginADown(void* e, TvInt32, TvInt32) {
    engineCalls.push_back("-A");
    return e;
}
void* PluginB(void* e, TvInt32, TvInt32) {
    engineCalls.push_back("+B");
    // When failEnginePlugin is set this constructor fails by returning null.
    return failEnginePlugin ? nullptr : e;
}
void* PluginBDown(void* e, TvInt32, TvInt32) {
    engineCalls.push_back("-B");
    return e;
}

TEST_F(EngineTest, StartUnwindsAFailingDeviceOrModule) {
    ASSERT_TRUE(TvEngineInit(&TestMemory::funcs, 0, 0));
    const TvInt32 a = TvEngineRegisterPlugin(4, 0x7001, PluginA, PluginADown);
    TvEngineRegisterPlugin(4, 0x7002, PluginB, PluginBDown);
    ASSERT_TRUE(TvEngineOpen(&window));

    // If the device start fails, no constructor runs and nothing is sent after it. If B's
    // constructor fails, only A, which was built, is torn down, and the device is sent stop.
    const StartCase cases[] = {
        {"device start fails", tvDEVREQ_START, false, {tvDEVREQ_START}},
        {"a module constructor fails", -1, true, {tvDEVREQ_START, tvDEVREQ_STOP}},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.what);
        engineCalls.clear();
        device.ClearLog();
        failEnginePlugin = c.failingPlugin;
        // After each case the start request is set to succeed again, so the next case and the
        // final Start are not affected by an earlier failure.
        if (c.failingRequest >= 0) device.Fail(c.failingRequest);
        EXPECT_FALSE(TvEngineStart());
        EXPECT_EQ(TvEngineInstance->state, (TvUInt32)tvENGINESTATEOPENED);
        EXPECT_EQ(device.Log(), c.requests);
        const std::vector<std::string> undone = {"+A", "+B", "-A"};
        EXPECT_EQ(engineCalls, c.failingPlugin ? undone : std::vector<std::string>{});
        device.Set(tvDEVREQ_START, [](void*, void*, TvInt32) { return 1; });
    }
    failEnginePlugin = false;
    engineCalls.clear();
    ASSERT_TRUE(TvEngineStart());
    EXPECT_EQ(*TvEngineModule<TvInt32>(a), 0xA) << "module data lives in the instance";
    TvEngineStop();
    // Stop runs the destructors in the reverse of construction order.
    EXPECT_EQ(engineCalls, (std::vector<std::string>{"+A", "+B", "-B", "-A"}));
}

TEST_F(EngineTest, OpenFailuresLeaveTheStaticInstanceAndStateOne) {
    ASSERT_TRUE(TvEngineInit(&TestMemory::funcs, 0, 0));
    TvEngine* staticCopy = TvEngineInstance;
    const long live = TestMemory::live;

    // Three failures follow: a null parameter, no memory for the instance, and a device that will
    // not open. None of them may change the instance, the state, the open count or the live
    // memory.
    EXPECT_FALSE(TvEngineOpen(nullptr)) << "null open parameter";
    TestMemory::FailAt(1);
    EXPECT_FALSE(TvEngineOpen(&window)) << "no memory for the instance";
    device.Fail(tvDEVREQ_OPEN);
    device.ClearLog();
    EXPECT_FALSE(TvEngineOpen(&window)) << "the device does not open";
    // A failed device open stops before the standards request.
    EXPECT_EQ(device.Log(), (std::vector<TvInt32>{tvDEVREQ_GETDEVICE, tvDEVREQ_OPEN}));
    EXPECT_EQ(TvEngineInstance, staticCopy);
    EXPECT_EQ(TvEngineInstance->state, (TvUInt32)tvENGINESTATEINITIALISED);
    EXPECT_EQ(TvEngineGetOpenCount(), 0);
    EXPECT_EQ(TestMemory::live, live);

    device.Set(tvDEVREQ_OPEN, [](void*, void*, TvInt32) { return 1; });
    TestMemory::hints.clear();
    EXPECT_TRUE(TvEngineOpen(&window));
    // A good Open makes exactly one allocation, with hint tvHINTENGINE.
    EXPECT_EQ(TestMemory::hints, std::vector<TvUInt32>{tvHINTENGINE}) << "one block, the instance";
}

// Each call out of order returns false and changes no state, even before Init.
TEST_F(EngineTest, StepsOutOfOrderAreRefusedWithoutHarm) {
    TvEngine* const staticCopy = TvEngineInstance;
    EXPECT_FALSE(TvEngineOpen(&window)) << "before Init";
    EXPECT_EQ(TvEngineInstance, staticCopy);
    EXPECT_FALSE(TvEngineStart());
    EXPECT_FALSE(TvEngineClose());
    ASSERT_TRUE(TvEngineInit(&TestMemory::funcs, 0, 0));
    // A second Init is refused before its arguments matter.
    EXPECT_FALSE(TvEngineInit(nullptr, tvENGINEINITPLAINALLOC, 0)) << "twice";
    EXPECT_FALSE(TvEngineStart()) << "not open";
    EXPECT_FALSE(TvEngineStop());
    ASSERT_TRUE(TvEngineOpen(&window));
    EXPECT_FALSE(TvEngineOpen(&window)) << "already open";
    EXPECT_FALSE(TvEngineTerm()) << "while open";
    // The device system cannot be replaced while the engine is open.
    EXPECT_FALSE(TvEngineSetDeviceSystem(nullptr));
    ASSERT_TRUE(TvEngineStart());
    EXPECT_FALSE(TvEngineClose()) << "while started";
    EXPECT_EQ(TvEngineInstance->state, (TvUInt32)tvENGINESTATESTARTED);
    EXPECT_TRUE(TvEngineStop());
    EXPECT_FALSE(TvEngineStop()) << "twice";
}

// After each Close, the memory, string, free-list and device functions set at Init are still in
// place and no frame is left dirty. The second round shows the engine can be opened and started
// again.
TEST_F(EngineTest, CloseKeepsTheFixedPartSoTheEngineOpensAgain) {
    ASSERT_TRUE(TvEngineInit(&TestMemory::funcs, 0, 0));
    const auto compareNoCase = TvEngineInstance->stringFuncs.compareNoCase;
    const auto take = TvEngineInstance->freeListFuncs.take;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(TvEngineOpen(&window));
        ASSERT_TRUE(TvEngineStart());
        TvEngineStop();
        ASSERT_TRUE(TvEngineClose());
        EXPECT_EQ(TvEngineInstance->memoryFuncs.allocate, TestMemory::funcs.allocate);
        EXPECT_EQ(TvEngineInstance->stringFuncs.compareNoCase, compareNoCase);
        EXPECT_EQ(TvEngineInstance->freeListFuncs.take, take);
        EXPECT_EQ(TvEngineInstance->device.request, device.record.request);
        EXPECT_TRUE(TvLinkListEmpty(&TvEngineInstance->dirtyFrames));
    }
}

// The session runs the whole lifecycle in plain-allocation mode. After it goes out of scope the
// engine is uninitialised again.
TEST_F(EngineTest, PlainAllocationModeRunsTheWholeLifecycle) {
    {
        tvtest::EngineSession engine{
            {}, {.memory = &TestMemory::funcs, .flags = tvENGINEINITPLAINALLOC, .device = &device}};
        ASSERT_TRUE(engine.ok());
        TvFreeList* list = TvFreeListCreate(24, 8, 0, 0x30077);
        void* entry = TvFreeListTake(list, 0x30077);
        ASSERT_NE(entry, nullptr);
        TvFreeListGiveBack(list, entry);
        TvFreeListDestroy(list);
    }
    EXPECT_EQ(TvEngineInstance->state, (TvUInt32)tvENGINESTATEUNINITIALISED);
}

// ---- Errors ----------------------------------------------------------------------

TvError Stored() {
    TvError e;
    // TvErrorGet fills the given record and returns it, so a copy is returned.
    return *TvErrorGet(&e);
}

bool IsEmpty(const TvError& e) {
    return e.moduleId == 0 && e.code == tvERRNOERROR;
}

// No error is stored before Init or before the first start. While started, the first stored error
// stays and later raises do not replace it. Stop drops raises, and each start clears the stored
// error.
TEST_F(EngineTest, FirstErrorWinsWhileStartedAndErrorsAreDroppedOtherwise) {
    TvErrorRaise(tvMODULECORE, tvERRDEVICEREQUEST);
    ASSERT_TRUE(TvEngineInit(&TestMemory::funcs, 0, 0));
    ASSERT_TRUE(TvEngineOpen(&window));
    TvErrorRaise(tvMODULECORE, tvERRDEVICEREQUEST);
    EXPECT_TRUE(IsEmpty(Stored())) << "dropped before the first start";

    ASSERT_TRUE(TvEngineStart());
    EXPECT_TRUE(IsEmpty(Stored()));
    TvError first{0x10c, TvErrorCode(0x80000013, 4096)};
    EXPECT_EQ(TvErrorSet(&first), &first);
    TvErrorRaise(tvMODULEWORLD, 3);
    TvError e = Stored();
    // The error was set with module 0x10c, but a code built with TvErrorCode is stored with module
    // 0.
    EXPECT_EQ(e.moduleId, 0u) << "common codes are stored under module 0";
    EXPECT_EQ(e.code, 0x80000013u);

    TvEngineStop();
    TvErrorRaise(tvMODULEWORLD, 3);
    EXPECT_TRUE(IsEmpty(Stored())) << "dropped while stopped";
    ASSERT_TRUE(TvEngineStart());
    EXPECT_TRUE(IsEmpty(Stored())) << "reset at each start";
    TvErrorRaise(tvMODULEWORLD, 3);
    e = Stored();
    EXPECT_EQ(e.moduleId, (TvUInt32)tvMODULEWORLD);
    EXPECT_EQ(e.code, 3u);
}

// ---- Device requests and the queries built on them ----------------------------------

TEST_F(EngineTest, CoreDefaultsAnswerRequests13To18AndError24TheRest) {
    // The table's answers from tvDEVREQ_NUMSUBSYSTEMS to tvDEVREQ_BEFORESTOP are removed, so the
    // core's own defaults answer those requests.
    for (TvInt32 r = tvDEVREQ_NUMSUBSYSTEMS; r <= tvDEVREQ_BEFORESTOP; ++r)
        device.Forget(r);
    tvtest::EngineSession engine{{}, {.memory = &TestMemory::funcs, .device = &device}};
    ASSERT_TRUE(engine.ok());

    struct Case {
        TvInt32 request, number;
        TvInt32 result;
        TvInt32 out; // expected int output, or -99 to skip
        bool error24;
    };
    const Case cases[] = {
        {tvDEVREQ_NUMSUBSYSTEMS, 0, 1, 1, false},
        {tvDEVREQ_SUBSYSTEMINFO, 0, 1, -99, false},
        {tvDEVREQ_SUBSYSTEMINFO, 1, 0, -99, true},
        {tvDEVREQ_CURRENTSUBSYSTEM, 0, 1, 0, false},
        {tvDEVREQ_SETSUBSYSTEM, 0, 1, -99, false},
        {tvDEVREQ_SETSUBSYSTEM, 2, 0, -99, true},
        {tvDEVREQ_AFTERSTART, 0, 1, -99, false},
        {tvDEVREQ_BEFORESTOP, 0, 1, -99, false},
        {tvDEVREQ_NUMMODES, 0, 0, -99, true},
        {tvDEVREQ_FOCUS, 1, 0, -99, true},
        {9, 0, 0, -99, true},
        {tvDEVREQ_MAXTEXTURESIZE, 0, 0, -99, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("request " + std::to_string(c.request) + " number " +
                     std::to_string(c.number));
        // Restarting before each case clears the stored error, so each case sees only its own.
        TvEngineStop(); // a fresh start resets the stored error
        ASSERT_TRUE(TvEngineStart());
        union {
            TvInt32 value;
            TvSubSystemInfo info;
        } out;
        // The output is filled with a nonzero pattern first, so an expected 0 or 1 proves the
        // default wrote it.
        std::memset(&out, 0x5a, sizeof(out));
        EXPECT_EQ(TvDeviceRequest(&TvEngineInstance->device, c.request, &out, nullptr, c.number),
                  c.result);
        if (c.out != -99) {
            EXPECT_EQ(out.value, c.out);
        }
        TvError e = Stored();
        // Every refused request stores tvERRDEVICEREQUEST under the core module. Requests the
        // defaults accept store nothing.
        if (c.error24) {
            EXPECT_EQ(e.moduleId, (TvUInt32)tvMODULECORE);
            EXPECT_EQ(e.code, (TvUInt32)tvERRDEVICEREQUEST);
        } else {
            EXPECT_TRUE(IsEmpty(e));
        }
    }

    // By default there is one subsystem, number 0, which can be queried and selected. Number 1 is
    // refused.
    TvSubSystemInfo info;
    EXPECT_EQ(TvEngineGetNumSubSystems(), 1);
    ASSERT_EQ(TvEngineGetSubSystemInfo(&info, 0), &info);
    EXPECT_STREQ(info.name, "Only rendering sub system");
    EXPECT_EQ(TvEngineGetSubSystemInfo(&info, 1), nullptr);
    EXPECT_EQ(TvEngineGetCurrentSubSystem(), 0);
    EXPECT_TRUE(TvEngineSetSubSystem(0));
    EXPECT_FALSE(TvEngineSetSubSystem(1));
}

// The handlers are captureless lambdas, so the mode table and the selection are static. The device
// reports two subsystems and two modes and refuses any other number.
TEST_F(EngineTest, QueriesPassTheDevicesAnswersThrough) {
    static const TvVideoMode modes[] = {{640, 480, 32, 0, 60, 0x600},
                                        {1024, 768, 16, tvVIDEOMODEEXCLUSIVE, 85, 0x200}};
    static TvInt32 selected = 0;
    device.Set(tvDEVREQ_NUMSUBSYSTEMS, [](void* out, void*, TvInt32) {
        *static_cast<TvInt32*>(out) = 2;
        return 1;
    });
    device.Set(tvDEVREQ_SUBSYSTEMINFO, [](void* out, void*, TvInt32 n) -> TvBool {
        if (n < 0 || n >= 2) return 0;
        // A device name that fills the record is cut inside it.
        std::memset(static_cast<TvSubSystemInfo*>(out)->name, 'A' + n, tvSUBSYSTEMNAMELENGTH);
        return 1;
    });
    device.Set(tvDEVREQ_NUMMODES, [](void* out, void*, TvInt32) {
        *static_cast<TvInt32*>(out) = 2;
        return 1;
    });
    device.Set(tvDEVREQ_MODEINFO, [](void* out, void*, TvInt32 n) -> TvBool {
        if (n < 0 || n >= 2) return 0;
        *static_cast<TvVideoMode*>(out) = modes[n];
        return 1;
    });
    device.Set(tvDEVREQ_SETMODE, [](void*, void*, TvInt32 n) -> TvBool {
        if (n < 0 || n >= 2) return 0;
        selected = n;
        return 1;
    });
    device.Set(tvDEVREQ_CURRENTMODE, [](void* out, void*, TvInt32) {
        *static_cast<TvInt32*>(out) = selected;
        return 1;
    });
    ASSERT_TRUE(TvEngineInit(&TestMemory::funcs, 0, 0));
    ASSERT_TRUE(TvEngineOpen(&window));

    TvSubSystemInfo info;
    EXPECT_EQ(TvEngineGetNumSubSystems(), 2);
    ASSERT_EQ(TvEngineGetSubSystemInfo(&info, 1), &info);
    // The name fills the whole field with no terminator, so the query cuts it to one character
    // less than the field.
    EXPECT_EQ(std::string(info.name), std::string(tvSUBSYSTEMNAMELENGTH - 1, 'B'));
    EXPECT_EQ(TvEngineGetSubSystemInfo(&info, 2), nullptr);

    TvVideoMode mode;
    EXPECT_EQ(TvEngineGetNumVideoModes(), 2);
    ASSERT_EQ(TvEngineGetVideoModeInfo(&mode, 1), &mode);
    EXPECT_EQ(mode.width, 1024);
    EXPECT_EQ(mode.flags, (TvUInt32)tvVIDEOMODEEXCLUSIVE);
    EXPECT_EQ(TvEngineGetVideoModeInfo(&mode, 5), nullptr);
    EXPECT_TRUE(TvEngineSetVideoMode(1));
    EXPECT_EQ(TvEngineGetCurrentVideoMode(), 1);
    EXPECT_FALSE(TvEngineSetVideoMode(7));

    device.Forget(tvDEVREQ_NUMMODES);
    device.Forget(tvDEVREQ_CURRENTMODE);
    // Without a device answer, the counts and the current mode report -1.
    EXPECT_EQ(TvEngineGetNumVideoModes(), -1);
    EXPECT_EQ(TvEngineGetCurrentVideoMode(), -1);
}

TEST(EngineVersion, IsTheLibraryVersion) {
    // The version query is compared with a fixed value.
    EXPECT_EQ(TvEngineGetVersion(), 0x37002);
}

} // namespace
