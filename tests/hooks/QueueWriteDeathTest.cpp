// A queue write that waits for room when the service dies is woken by the death notice: it
// returns 0 (not written) well before its own 500 ms time limit, so the recovery is not held up
// behind it. The write is seen waiting through the test build's hook before the service dies.

#include <android/binder_process.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "FakeJovService.h"
#include "HalTestHooks.h"
#include "HookTestUtils.h"
#include "JovClient.h"
#include "LogCapture.h"

namespace jovtest {
namespace {

using std::chrono::milliseconds;

// Well under the write's time limit of 500 ms: the death notice's wake, not the time-out, ends
// the write.
constexpr milliseconds kWokenWithin{250};

std::atomic<HookCounter*> g_waits{nullptr};

void EventFn(int, int, const std::vector<int>&) {}

TEST(QueueWriteDeathTest, WriteWaitingForRoomReturnsSoonAfterTheDeathNotice) {
    ABinderProcess_startThreadPool();
    LogCapture log;
    FakeJovService service;
    service.Start();
    ASSERT_EQ(JovSetCallback("a", EventFn), 0);
    service.SetQueueMode(QueueMode::kNeverRead);
    std::vector<uint8_t> bytes(10, 7);
    ASSERT_EQ(JovFmsqWriter(bytes.data(), 10), 1);  // a queue of 20
    ASSERT_EQ(JovFmsqWriter(bytes.data(), 10), 1);  // full now

    HookCounter waits;
    g_waits.store(&waits);
    g_jovWriteWaitsForRoomHook = [] {
        if (HookCounter* counter = g_waits.load()) counter->Count();
    };
    BackgroundCall write([&] { return JovFmsqWriter(bytes.data(), 10); });
    ASSERT_GE(waits.WaitAbove(0, [&] { return write.Returned(); }), 1);
    ASSERT_FALSE(write.Returned());
    // Staging only: the write goes from the hook into its wait in microseconds.
    std::this_thread::sleep_for(milliseconds(20));

    const auto death = std::chrono::steady_clock::now();
    service.Kill();
    EXPECT_EQ(write.Wait(), std::optional<int>(0));
    EXPECT_LT(std::chrono::duration_cast<milliseconds>(write.ReturnedAt() - death).count(),
              kWokenWithin.count());
    g_jovWriteWaitsForRoomHook = nullptr;
    g_waits.store(nullptr);

    // The recovery then connects to the next instance, whose first write configures a new queue,
    // with room for the blocks of 10 written on the dead connection too.
    service.SetQueueMode(QueueMode::kNormal);
    service.Start();
    ASSERT_TRUE(log.WaitFor("JovCmdRecover outer", kEventually));
    EXPECT_EQ(JovFmsqWriter(bytes.data(), 4), 1);
    EXPECT_EQ(service.ConfigureSizes(), std::vector<int32_t>{20});
    EXPECT_TRUE(service.WaitForBytes(4, kEventually));
}

}  // namespace
}  // namespace jovtest
