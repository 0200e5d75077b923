// The engine lifecycle and the core's side of the device protocol, against a
// device system that answers from a table.
#include "engine/core/engine.h"
#include "tests/support/table_device.h"
#include "tests/support/test_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using tvtest::TableDevice;
using tvtest::TestMemory;

namespace {

// Only the address is used: it is handed to TvEngineOpen as the window, and the int's value plays
// no part in the test.
int window = 7;

class EngineTest : public ::testing::Test {
  protected:
    // Counters are zeroed before the device is installed, so the leak check in TearDown counts
    // only what this test allocates.
    void SetUp() override {
        TestMemory::Reset();
        device.Install();
    }
    void TearDown() override {
        // Whatever a test left running comes down, and nothing is left behind.
        if (TvEngineInstance->state == tvENGINESTATESTARTED) TvEngineStop();
        if (TvEngineInstance->state == tvENGINESTATEOPENED) TvEngineClose();
        // Stop, then close, then terminate: each call undoes one level, so the checks below hold
        // whichever state the test ended in.
        TvEngineTerm();
        EXPECT_EQ(TvEngineInstance->state, (TvUInt32)tvENGINESTATEUNINITIALISED);
        EXPECT_EQ(TestMemory::live, 0);
    }
    TableDevice device;
};

TEST_F(EngineTest, LifecycleSendsRequestsInOrderAndWalksTheStates) {
    ASSERT_TRUE(TvEngineInit(&TestMemory::funcs, 0, 0x400000));
    EXPECT_EQ(TvEngineInstance->state, (TvUInt32)tvENGINESTATEINITIALISED);
    EXPECT_EQ(TvEngineInstance->resourceArenaSize, 0x400000u);
    // Kept to show that Open swaps in a different instance and Close puts this one back.
    TvEngine* staticCopy = TvEngineInstance;

    ASSERT_TRUE(TvEngineOpen(&window));
    EXPECT_NE(TvEngineInstance, staticCopy);
    EXPECT_EQ(TvEngineInstance->state, (TvUInt32)tvENGINESTATEOPENED);
    EXPECT_EQ(TvEngineGetOpenCount(), 1);
    // The open engine must hold the request function of the table device installed in SetUp.
    EXPECT_EQ(TvEngineInstance->device.request, device.record.request);
    for (TvStandardFn fn : TvEngineInstance->standardFuncs) EXPECT_NE(fn, nullptr);

    ASSERT_TRUE(TvEngineStart());
    EXPECT_EQ(TvEngineInstance->state, (TvUInt32)tvENGINESTATESTARTED);
    EXPECT_TRUE(TvEngineStop());
    EXPECT_EQ(TvEngineInstance->state, (TvUInt32)tvENGINESTATEOPENED);
    EXPECT_TRUE(TvEngineClose());
    EXPECT_EQ(TvEngineInstance, staticCopy);
    EXPECT_EQ(TvEngineInstance->state, (TvUInt32)tvENGINESTATEINITIALISED);
    EXPECT_EQ(TvEngineGetOpenCount(), 0);
    EXPECT_TRUE(TvEngineTerm());

    // Over the whole run from init to term the device sees exactly these eight requests in this
    // order, with START followed by AFTERSTART and STOP preceded by BEFORESTOP.
    const std::vector<TvInt32> expected = {
        tvDEVREQ_GETDEVICE, tvDEVREQ_OPEN,       tvDEVREQ_STANDARDS, tvDEVREQ_START,
        tvDEVREQ_AFTERSTART, tvDEVREQ_BEFORESTOP, tvDEVREQ_STOP,      tvDEVREQ_CLOSE};
    EXPECT_EQ(device.Log(), expected);
}

} // namespace
