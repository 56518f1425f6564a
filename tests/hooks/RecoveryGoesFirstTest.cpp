// A due recovery is the next holder of g_clientLock: an entry point that arrives once a death
// notice has announced its recovery sleeps until that recovery has ended, and with two deaths in
// a row until both have, so it never runs on the dead wrapper. The death notice is held through
// the test build's hook right after its announcement, before it waits for the lock; the entry
// point's sleeps are counted through another.

#include <android/binder_process.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "FakeJovService.h"
#include "HookTestUtils.h"
#include "JovClient.h"
#include "JovTestHooks.h"

namespace jovtest {
namespace {

constexpr const char* kRecoverOuter = "JovCmdRecover outer";
constexpr const char* kBackupPrefix = "JovCmdBackup remain type: ";

std::atomic<HoldPoint*> g_announced{nullptr};
std::atomic<HookCounter*> g_sleeps{nullptr};

void EventFn(int, int, const std::vector<int>&) {}

std::string Payload(const RunCommandCall& call) {
    return call.caller + ' ' + call.cmd + ' ' + std::string(call.data.begin(), call.data.end());
}

std::vector<std::string> Payloads(const std::vector<RunCommandCall>& calls) {
    std::vector<std::string> texts;
    for (const RunCommandCall& call : calls) texts.push_back(Payload(call));
    return texts;
}

class RecoveryGoesFirstTest : public ::testing::Test {
protected:
    void SetUp() override {
        ABinderProcess_startThreadPool();
        mService.Start();
        ASSERT_EQ(JovSetCallback("alpha", EventFn), 0);
        ASSERT_EQ(JovRunCommandInt("app", "motion-on", 3, 1), 0);
        g_announced.store(&mAnnounced);
        g_sleeps.store(&mSleeps);
        g_jovRecoveryAnnouncedHook = [] {
            if (HoldPoint* hold = g_announced.load()) hold->Reached();
        };
        g_jovEntryPointSleepsHook = [] {
            if (HookCounter* sleeps = g_sleeps.load()) sleeps->Count();
        };
    }
    void TearDown() override {
        mAnnounced.Release();
        g_jovRecoveryAnnouncedHook = nullptr;
        g_jovEntryPointSleepsHook = nullptr;
    }

    // The host's call made while a recovery is due.
    static int HostCall() { return JovRunCommandInt("app", "camera-on", 1, 1); }

    // Only what the service records goes before: the log's sink is the test's from here on.
    HoldingLog mLog;
    FakeJovService mService;
    HoldPoint mAnnounced;
    HookCounter mSleeps;
};

// The death notice has announced its recovery and is held before it waits for the lock, which
// nobody holds: the host's call sleeps instead of taking the lock, and runs once the recovery
// has ended, on the new connection, after the replayed command.
TEST_F(RecoveryGoesFirstTest, EntryPointArrivingAfterTheAnnouncementRunsAfterTheRecovery) {
    mAnnounced.HoldCall(1);
    mService.Restart();
    ASSERT_TRUE(mAnnounced.WaitHeld());

    BackgroundCall call(HostCall);
    // It sleeps (or, without the rule, takes the free lock and fails on the dead wrapper).
    mSleeps.WaitAbove(0, [&] { return call.Returned(); });
    EXPECT_FALSE(call.Returned()) << "ran before the due recovery: " << *call.Wait();
    EXPECT_GE(mSleeps.Calls(), 1);

    mAnnounced.Release();
    EXPECT_EQ(call.Wait(), std::optional<int>(0));
    EXPECT_EQ(Payloads(mService.RunCommandCalls()),
              (std::vector<std::string>{"app motion-on 3,1", "app camera-on 1,1"}));
    const long outer = mLog.IndexOf(kRecoverOuter);
    ASSERT_GE(outer, 0);
    EXPECT_GE(mLog.IndexOf(std::string(kBackupPrefix) + "appcamera1", outer), 0);
}

// Two deaths in a row: the first recovery is held on its last line, with the lock, while the
// host's call sleeps and the second death notice announces its recovery and is held before the
// lock. When the first recovery ends, one recovery is still due: the call sleeps again, and
// runs only after the second recovery, on the third instance; it never reaches the dead one.
TEST_F(RecoveryGoesFirstTest, WithTwoDeathsInARowNoEntryPointRunsBetweenTheRecoveries) {
    mLog.HoldAt(kRecoverOuter, 1);
    mAnnounced.HoldCall(2);
    mService.Restart();
    ASSERT_TRUE(mLog.WaitHeld());

    BackgroundCall call(HostCall);
    const int sleeps = mSleeps.WaitAbove(0, [&] { return call.Returned(); });
    ASSERT_FALSE(call.Returned()) << "ran during the recovery: " << *call.Wait();
    ASSERT_GE(sleeps, 1);

    // The second instance dies while the first recovery still holds the lock.
    mService.Restart();
    ASSERT_TRUE(mAnnounced.WaitHeld());
    const int sleepsBefore = mSleeps.Calls();
    mLog.Release();
    // Woken by the first recovery's end, the call finds the second one due and sleeps again.
    mSleeps.WaitAbove(sleepsBefore, [&] { return call.Returned(); });
    EXPECT_FALSE(call.Returned()) << "ran between the two recoveries: " << *call.Wait();

    mAnnounced.Release();
    EXPECT_EQ(call.Wait(), std::optional<int>(0));
    EXPECT_EQ(mService.Generation(), 3);
    EXPECT_EQ(mService.HeldCallbacks().count("alpha"), 1u);
    EXPECT_EQ(Payloads(mService.RunCommandCalls()),
              (std::vector<std::string>{"app motion-on 3,1", "app camera-on 1,1"}));
    const long secondOuter = mLog.IndexOf(kRecoverOuter, mLog.IndexOf(kRecoverOuter));
    ASSERT_GE(secondOuter, 0);
    EXPECT_GE(mLog.IndexOf(std::string(kBackupPrefix) + "appcamera1", secondOuter), 0);
}

}  // namespace
}  // namespace jovtest
