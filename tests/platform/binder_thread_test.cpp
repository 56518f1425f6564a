// Binder threads: how many a process has, and what the service manager's registration notice
// needs of them.

#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <gtest/gtest.h>
#include <sim/Runtime.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "BinderTestProbe.h"
#include "Eventually.h"

using namespace bindertest;
using jovtest::Eventually;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kStillBusy{300};

// How many binder threads `process` runs at once: keeps up to `tries` busy and counts those that
// start.
size_t ThreadsAtOnce(const sim::ProcessRef& process, size_t tries) {
    sim::BusyBinderThreads busy(process, tries);
    size_t running = 0;
    while (running < tries &&
           busy.WaitRunning(running + 1, running == 0 ? kEventually : kStillBusy))
        ++running;
    return running;
}

size_t ClientThreadsAtOnce(size_t tries) {
    return ThreadsAtOnce(sim::ClientProcess(), tries);
}

TEST(BinderThreadTest, PoolHasSixteenThreadsByDefault) {
    ABinderProcess_startThreadPool();
    EXPECT_EQ(ClientThreadsAtOnce(17), 16u);
}

TEST(BinderThreadTest, MaxThreadCountZeroLeavesOneThread) {
    ASSERT_TRUE(ABinderProcess_setThreadPoolMaxThreadCount(0));
    ABinderProcess_startThreadPool();
    EXPECT_EQ(ClientThreadsAtOnce(3), 1u);
    // A started pool may grow, never shrink.
    EXPECT_TRUE(ABinderProcess_setThreadPoolMaxThreadCount(2));
    EXPECT_FALSE(ABinderProcess_setThreadPoolMaxThreadCount(1));
    EXPECT_EQ(ClientThreadsAtOnce(4), 3u);
}

// T1 in a service process: it sizes its own pool before starting it, and its incoming calls are
// then served by that many threads; a process that does not keeps the default.
TEST(BinderThreadTest, ServiceProcessSizesItsOwnPool) {
    ABinderProcess_startThreadPool();
    auto small = sim::CreateProcess("small-pool");
    {
        sim::ScopedProcess scope(small);
        ASSERT_TRUE(ABinderProcess_setThreadPoolMaxThreadCount(0));
        ABinderProcess_startThreadPool();
        EXPECT_TRUE(ABinderProcess_isThreadPoolStarted());
    }
    EXPECT_EQ(ThreadsAtOnce(small, 3), 1u);

    // Two calls from the client: the second waits until the only thread is free.
    auto state = std::make_shared<ProbeState>();
    ndk::SpAIBinder probe =
        Publish(NewProbe(small, state).get(), "small/probe", small, sim::ClientProcess());
    ASSERT_NE(probe.get(), nullptr);
    auto hold = [&] { return Call(probe.get(), kHold, nullptr); };
    std::future<binder_status_t> first = std::async(std::launch::async, hold);
    ASSERT_TRUE(state->WaitUntil([&] { return state->holding == 1; }));
    std::future<binder_status_t> second = std::async(std::launch::async, hold);
    EXPECT_EQ(second.wait_for(kStillBusy), std::future_status::timeout);
    {
        std::lock_guard<std::mutex> guard(state->lock);
        EXPECT_EQ(state->holding, 1);
    }
    state->Release();
    EXPECT_EQ(first.get(), STATUS_OK);
    EXPECT_EQ(second.get(), STATUS_OK);

    // Once its threads run, the pool may grow but not shrink.
    {
        sim::ScopedProcess scope(small);
        EXPECT_TRUE(ABinderProcess_setThreadPoolMaxThreadCount(1));
        EXPECT_FALSE(ABinderProcess_setThreadPoolMaxThreadCount(0));
    }
    EXPECT_EQ(ThreadsAtOnce(small, 3), 2u);
    EXPECT_EQ(ThreadsAtOnce(sim::CreateProcess("default-pool"), 17), 16u);
}

// A waiter for `name` on a host thread, and when it returned.
struct TimedWait {
    explicit TimedWait(const char* name)
        : result(std::async(std::launch::async, [name] {
              ndk::SpAIBinder binder(AServiceManager_waitForService(name));
              return std::make_pair(binder.get() != nullptr, std::chrono::steady_clock::now());
          })) {}
    std::future<std::pair<bool, std::chrono::steady_clock::time_point>> result;
};

// Registers a probe under `name` from a new process, once the waiter waits for it.
std::chrono::steady_clock::time_point RegisterLater(const char* name) {
    EXPECT_TRUE(Eventually([&] { return sim::ServiceWaiters(name) == 1; }));
    auto service = sim::CreateProcess("late-service");
    ndk::SpAIBinder probe = NewProbe(service, std::make_shared<ProbeState>());
    sim::ScopedProcess scope(service);
    EXPECT_EQ(AServiceManager_addService(probe.get(), name), EX_NONE);
    return std::chrono::steady_clock::now();
}

TEST(BinderThreadTest, WaitForServiceIsNotifiedOnAFreeBinderThread) {
    ABinderProcess_startThreadPool();
    TimedWait wait("late/free");
    const auto registered = RegisterLater("late/free");
    auto [found, returned] = wait.result.get();
    EXPECT_TRUE(found);
    EXPECT_LT(returned - registered, milliseconds(500));
}

TEST(BinderThreadTest, WaitForServiceWithoutAFreeBinderThreadLooksAgainEachSecond) {
    ASSERT_TRUE(ABinderProcess_setThreadPoolMaxThreadCount(0));
    ABinderProcess_startThreadPool();
    sim::BusyBinderThreads busy(sim::ClientProcess(), 1);
    ASSERT_TRUE(busy.WaitRunning(1, kEventually));
    TimedWait wait("late/busy");
    const auto registered = RegisterLater("late/busy");
    auto [found, returned] = wait.result.get();
    EXPECT_TRUE(found);
    // The notice cannot run; the next look, a second after the wait began, finds the service.
    EXPECT_GT(returned - registered, milliseconds(500));
    EXPECT_LT(returned - registered, milliseconds(3000));
}

}  // namespace
