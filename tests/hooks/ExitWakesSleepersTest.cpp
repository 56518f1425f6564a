// At process exit the teardown wakes the entry points that sleep on a due recovery: with the
// recovery holding the lock while it waits for a service that does not come back, the teardown
// waits its bounded time for the lock, and meanwhile a host call sleeping on the recovery
// returns -13. The child reports that call's result from a handler that runs after the library's
// teardown and before the process ends; a sleeper that nobody woke would sleep through it.

#include <android/binder_process.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "FakeJovService.h"
#include "HookTestUtils.h"
#include "JovClient.h"
#include "JovTestHooks.h"
#include "LogCapture.h"

namespace jovtest {
namespace {

// Exit codes of the child.
constexpr int kWokenInTime = 0;
constexpr int kSetUpFailed = 3;
constexpr int kNoRecoveryWithTheLock = 4;
constexpr int kNeverSlept = 5;
constexpr int kNeverReturned = 6;
constexpr int kWrongResult = 7;
constexpr int kReturnedAfterTheTeardown = 8;

// The sleeping call's result, reported across the exit. Never destroyed.
class SleeperReport {
public:
    void Set(int result) {
        std::lock_guard<std::mutex> lock(mLock);
        mResult = result;
        mChanged.notify_all();
    }
    bool Has() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mResult.has_value();
    }
    void Arm() {
        std::lock_guard<std::mutex> lock(mLock);
        mArmed = true;
    }
    // Runs after the library's teardown: ends the process with what the sleeper returned.
    void CheckAfterTeardown() {
        std::unique_lock<std::mutex> lock(mLock);
        if (!mArmed) return;
        const bool inTime = mResult.has_value();
        // A late answer is told apart from none at all.
        mChanged.wait_for(lock, std::chrono::seconds(5), [&] { return mResult.has_value(); });
        int code = kWokenInTime;
        if (!mResult) {
            code = kNeverReturned;
        } else if (*mResult != -13) {
            code = kWrongResult;
        } else if (!inTime) {
            code = kReturnedAfterTheTeardown;
        }
        _exit(code);
    }

private:
    mutable std::mutex mLock;
    std::condition_variable mChanged;
    std::optional<int> mResult;
    bool mArmed = false;
};

SleeperReport* const g_report = new SleeperReport();
HookCounter* const g_sleeps = new HookCounter();

// Registered before the library's static objects are constructed, so it runs after they are
// destroyed.
__attribute__((constructor(101))) void RegisterTheCheckAfterTeardown() {
    std::atexit([] { g_report->CheckAfterTeardown(); });
}

void EventFn(int, int, const std::vector<int>&) {}

[[noreturn]] void ExitWhileAnEntryPointSleepsOnADueRecovery() {
    alarm(60);  // a hang ends the child with SIGALRM, which fails the expectation
    // Left alive while the process ends.
    static LogCapture* log = new LogCapture();
    static FakeJovService* service = new FakeJovService();
    service->Start();
    if (JovSetCallback("alpha", EventFn) != 0) std::_Exit(kSetUpFailed);
    g_jovEntryPointSleepsHook = [] { g_sleeps->Count(); };
    // The recovery takes the lock and waits for an instance that never comes.
    service->Kill();
    if (!log->WaitFor("JovCmdRecover enter", kEventually)) std::_Exit(kNoRecoveryWithTheLock);
    std::thread([] { g_report->Set(JovRunCommandInt("app", "motion-on", 3, 1)); }).detach();
    if (g_sleeps->WaitAbove(0, [] { return g_report->Has(); }) < 1 || g_report->Has()) {
        std::_Exit(kNeverSlept);
    }
    g_report->Arm();
    std::exit(0);
}

TEST(ExitWakesSleepersTest, EntryPointSleepingOnADueRecoveryReturnsDuringTheTeardown) {
    ABinderProcess_startThreadPool();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EXIT(ExitWhileAnEntryPointSleepsOnADueRecovery(),
                    ::testing::ExitedWithCode(kWokenInTime), "");
        if (::testing::Test::HasFailure()) break;
    }
}

}  // namespace
}  // namespace jovtest
