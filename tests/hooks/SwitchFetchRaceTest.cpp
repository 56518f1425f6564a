// A switch's value belongs to the connection that gave it: a fetch answered by the old connection
// and held before its store (through the test build's hook) while a reconnection happens and
// another thread caches the new instance's value never leaves the old value cached.

#include <android/binder_process.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FakeJovService.h"
#include "HookTestUtils.h"
#include "JovClient.h"
#include "JovTestHooks.h"
#include "LogCapture.h"

namespace jovtest {
namespace {

// Holds the first fetch after it is armed (the held thread's) at the hook until released.
std::atomic<HoldPoint*> g_gate{nullptr};

std::vector<uint8_t> LittleEndian(uint64_t value) {
    std::vector<uint8_t> bytes(8);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    return bytes;
}

class SwitchFetchRaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ABinderProcess_startThreadPool();
        mService.Start();
        // A callback, so that every recovery connects at once (which clears the switches' flags).
        ASSERT_EQ(0, JovSetCallback("alpha", [](int, int, const std::vector<int>&) {}));
        g_jovSwitchFetchedHook = [](const char*) {
            if (HoldPoint* gate = g_gate.load()) gate->Reached();
        };
    }
    void TearDown() override {
        g_jovSwitchFetchedHook = nullptr;
        g_jovSwitchFetchBeginsHook = nullptr;
    }

    void RestartAndWaitForRecovery() {
        const size_t outers = mLog.Count("JovCmdRecover outer");
        mService.Restart();
        ASSERT_TRUE(mLog.WaitFor("JovCmdRecover outer", kEventually, outers + 1));
    }

    size_t Fetches(const std::string& name) const {
        size_t n = 0;
        for (const auto& call : mService.GetDataCalls()) n += call.name == name;
        return n;
    }

    LogCapture mLog;
    FakeJovService mService;
};

TEST_F(SwitchFetchRaceTest, ValueOfTheOldConnectionIsNeverCachedOverTheNewOne) {
    struct Case {
        const char* name;
        int (*query)();
        const char* dataName;
        int oldAnswer;
        int newAnswer;
    };
    // The old instance's value has bit 0 set, the new one's bit 1 (and a zero AR value).
    const Case cases[] = {
        {"motion", [] { return JovMotionEnable(1); }, "motion_config", 0, 1},
        {"ar", [] { return JovArEnable(); }, "ar_config", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mService.SetData(c.dataName, LittleEndian(0x1));
        // A fresh connection whose switches are not fetched yet.
        RestartAndWaitForRecovery();

        // This thread's fetch is answered by the old instance, then held before its store.
        std::unique_ptr<HoldPoint> gate = std::make_unique<HoldPoint>();
        gate->HoldCall(1);
        g_gate.store(gate.get());
        int heldAnswer = -1;
        std::thread held([&] { heldAnswer = c.query(); });
        ASSERT_TRUE(gate->WaitHeld());

        // Meanwhile the service dies, the recovery connects to the next instance, and another
        // thread caches that instance's value.
        mService.SetData(c.dataName, c.dataName == std::string("ar_config") ? LittleEndian(0)
                                                                            : LittleEndian(0x2));
        RestartAndWaitForRecovery();
        EXPECT_EQ(c.query(), c.newAnswer);

        gate->Release();
        held.join();
        g_gate.store(nullptr);
        EXPECT_TRUE(heldAnswer == c.oldAnswer || heldAnswer == c.newAnswer) << heldAnswer;

        // The cache holds the new instance's value, without another fetch.
        EXPECT_EQ(c.query(), c.newAnswer);
        EXPECT_EQ(c.query(), c.newAnswer);
        EXPECT_EQ(Fetches(c.dataName), 1u);
    }
}

// A fetch that begins after a death stores the value 0 before its flag: held between the two
// stores (through the test build's hook), it leaves the flag still cleared, so another thread's
// call fetches the next instance's value itself and never reads the dead instance's value beside
// a set flag. (With the flag stored first, that call would answer the old value.)
TEST_F(SwitchFetchRaceTest, FetchHeldBetweenItsTwoStoresNeverShowsTheOldValue) {
    mService.SetData("motion_config", LittleEndian(0x1));
    RestartAndWaitForRecovery();
    for (int i = 0; i < 3; ++i) JovMotionEnable(0);
    ASSERT_EQ(JovMotionEnable(0), 1);

    // The death is handled: the flag is cleared, the old value still stored.
    mService.SetData("motion_config", LittleEndian(0x2));
    RestartAndWaitForRecovery();

    // The held thread's call is the first to reach the hook; the calls below pass it.
    std::unique_ptr<HoldPoint> gate = std::make_unique<HoldPoint>();
    gate->HoldCall(1);
    g_gate.store(gate.get());
    g_jovSwitchFetchBeginsHook = [](const char*) {
        if (HoldPoint* point = g_gate.load()) point->Reached();
    };
    int heldAnswer = -1;
    std::thread held([&] { heldAnswer = JovMotionEnable(0); });
    ASSERT_TRUE(gate->WaitHeld());

    // Only the held thread stops at the hook.
    EXPECT_EQ(JovMotionEnable(0), 0);
    EXPECT_EQ(JovMotionEnable(1), 1);

    gate->Release();
    held.join();
    g_gate.store(nullptr);
    EXPECT_EQ(heldAnswer, 0);
    EXPECT_EQ(JovMotionEnable(1), 1);
}

}  // namespace
}  // namespace jovtest
