// The death notice: what ServiceDied does, in which order, and the wrapper's lifetime against a
// notice in flight.

#include <gmock/gmock.h>

#include <future>

#include "HalTestUtils.h"

namespace jovtest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DeathTest : public HalTest {};

TEST_F(DeathTest, NoticeLogsDisconnectsAndNotifiesLastOnABinderThread) {
    mService.Start();
    std::unique_ptr<AidlJovHalWrapper> wrapper = Connected();
    const void* cookie = wrapper.get();
    const void* linkCookie = LastLinkCookie();
    size_t diedLines = 0;
    size_t unlinks = 0;
    DeathProbe::Get().Reset([&] {
        diedLines = mLog.Count(DiedLine(cookie));
        unlinks = TraceFor(sim::TraceKind::kUnlinkToDeath, linkCookie).size();
    });

    mService.Kill();
    ASSERT_TRUE(DeathProbe::Get().WaitForCount(1));

    EXPECT_TRUE(DeathProbe::Get().LastOnBinderThread());
    EXPECT_EQ(1u, diedLines);
    EXPECT_EQ(1u, unlinks);
    const std::vector<LogLine> lines = mLog.Lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(DiedLine(cookie), lines[1].text);
    EXPECT_EQ(6, lines[1].priority);
}

TEST_F(DeathTest, DeadWrapperFailsWithoutReachingTheNextInstance) {
    mService.Start();
    std::unique_ptr<AidlJovHalWrapper> wrapper = Connected();
    mService.Kill();
    ASSERT_TRUE(DeathProbe::Get().WaitForCount(1));
    mService.Start();
    mLog.Clear();

    std::vector<uint8_t> out;
    uint8_t bytes[2] = {1, 2};
    EXPECT_EQ(kNoResult, wrapper->SetJOVCallback("motion", EventF));
    EXPECT_EQ(kNoResult, wrapper->RunJOVCommand("caller", "motion-on", bytes, 2, out));
    EXPECT_EQ(kNoResult, wrapper->GetJOVData("motion_config", 0, out));
    EXPECT_EQ(kNoResult, wrapper->SendFmqData(bytes, 2));

    EXPECT_THAT(PrioritizedTexts(mLog),
                ElementsAre(AtPriority(6, kSetCallbackError), AtPriority(6, kRunCommandError),
                            AtPriority(6, kGetDataError), AtPriority(6, kConfigureError)));
    EXPECT_THAT(mService.SetCallbackCalls(), IsEmpty());
    EXPECT_THAT(mService.RunCommandCalls(), IsEmpty());
    EXPECT_THAT(mService.GetDataCalls(), IsEmpty());
    EXPECT_THAT(mService.ConfigureSizes(), IsEmpty());
}

std::unique_ptr<AidlJovHalWrapper> g_wrapper;

TEST_F(DeathTest, NotifyFunctionMayDestroyTheWrapper) {
    mService.Start();
    g_wrapper = Connected();
    DeathProbe::Get().Reset([] { g_wrapper.reset(); });

    mService.Kill();
    ASSERT_TRUE(DeathProbe::Get().WaitForCount(1));
    ASSERT_TRUE(sim::WaitClientIdle(kEventually));

    EXPECT_EQ(nullptr, g_wrapper);
    EXPECT_EQ(1u, mLog.CountContaining("died !"));
}

TEST_F(DeathTest, NullCookieOnlyLogs) {
    AidlJovHalWrapper::ServiceDied(nullptr);

    EXPECT_THAT(mLog.Texts(), ElementsAre(DiedLine(nullptr)));
    EXPECT_EQ(0, DeathProbe::Get().Count());
}

TEST_F(DeathTest, WrapperWithoutNotifyFunctionIsOnlyDisconnected) {
    mService.Start();
    std::unique_ptr<AidlJovHalWrapper> wrapper = Connected(nullptr);
    const void* linkCookie = LastLinkCookie();

    mService.Kill();
    ASSERT_TRUE(mService.WaitUntil(
        [&] { return !TraceFor(sim::TraceKind::kUnlinkToDeath, linkCookie).empty(); },
        kEventually));
    ASSERT_TRUE(sim::WaitClientIdle(kEventually));

    mService.Start();
    std::vector<uint8_t> out;
    EXPECT_EQ(kNoResult, wrapper->GetJOVData("motion_config", 0, out));
    EXPECT_THAT(mService.GetDataCalls(), IsEmpty());
    // A disconnected wrapper makes no further unlink call.
    wrapper->Disconnect();
    wrapper.reset();
    EXPECT_EQ(1u, sim::TraceEvents(sim::TraceKind::kUnlinkToDeath).size());
}

TEST_F(DeathTest, CallInProgressWhenTheServiceDiesReturnsNoResult) {
    mService.Start();
    std::unique_ptr<AidlJovHalWrapper> wrapper = Connected();
    mService.HoldNext(Method::kRunCommand);
    std::future<int> result = std::async(std::launch::async, [&] {
        std::vector<uint8_t> out;
        return wrapper->RunJOVCommand("caller", "motion-on", nullptr, 0, out);
    });
    ASSERT_TRUE(mService.WaitHeld(kEventually));

    // The notice drops the wrapper's reference while the call still uses the proxy.
    mService.Kill();
    ASSERT_TRUE(DeathProbe::Get().WaitForCount(1));
    ASSERT_EQ(std::future_status::ready, result.wait_for(kEventually));

    EXPECT_EQ(kNoResult, result.get());
    EXPECT_EQ(1u, mLog.Count(kRunCommandError));
}

// Holds a death notice inside the wrapper (in Disconnect) until the test opens the gate.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
};
Gate* g_gate = new Gate();  // never destroyed: a notice may still pass it

class GatedWrapper : public AidlJovHalWrapper {
public:
    void Disconnect() override {
        if (sim::OnBinderThread()) {
            std::unique_lock<std::mutex> lock(g_gate->lock);
            g_gate->entered = true;
            g_gate->changed.notify_all();
            g_gate->changed.wait(lock, [] { return g_gate->open; });
        }
        AidlJovHalWrapper::Disconnect();
    }
};

// At unload the wrapper is destroyed on another thread than a notice that may be in flight: the
// destruction waits until the notice no longer reads the wrapper. The notice then calls the
// notify function it read, touching nothing of the wrapper.
TEST_F(DeathTest, DestructionOnAnotherThreadWaitsForANoticeInFlight) {
    mService.Start();
    AidlJovHalWrapper* wrapper = new GatedWrapper();
    ASSERT_TRUE(wrapper->Connect(DeathProbe::Notify));
    mService.Kill();
    {
        std::unique_lock<std::mutex> lock(g_gate->lock);
        ASSERT_TRUE(g_gate->changed.wait_for(lock, kEventually, [] { return g_gate->entered; }));
    }

    std::future<void> destroyed = std::async(std::launch::async, [wrapper] { delete wrapper; });
    // Bounded check that the destruction does not get past the notice.
    EXPECT_EQ(std::future_status::timeout, destroyed.wait_for(std::chrono::milliseconds(200)));
    {
        std::lock_guard<std::mutex> lock(g_gate->lock);
        g_gate->open = true;
    }
    g_gate->changed.notify_all();
    ASSERT_EQ(std::future_status::ready, destroyed.wait_for(kEventually));
    ASSERT_TRUE(DeathProbe::Get().WaitForCount(1));

    EXPECT_EQ(1u, mLog.CountContaining("died !"));
}

TEST_F(DeathTest, NoticeForADestroyedWrapperTouchesNothing) {
    mService.Start();
    std::unique_ptr<AidlJovHalWrapper> wrapper = Connected();
    const void* cookie = LastLinkCookie();
    wrapper.reset();
    mLog.Clear();

    // As a notice delivered late, after the destructor unlinked.
    AidlJovHalWrapper::ServiceDied(const_cast<void*>(cookie));

    EXPECT_THAT(mLog.Texts(), ElementsAre(DiedLine(cookie)));
    EXPECT_EQ(0, DeathProbe::Get().Count());
}

}  // namespace
}  // namespace jovtest
