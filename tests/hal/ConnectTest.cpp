// Connecting a wrapper: the look-up, the death link, the failures, and a service that dies while
// the wrapper connects.

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "HalTestUtils.h"

namespace jovtest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class ConnectTest : public HalTest {};

TEST_F(ConnectTest, UndeclaredServiceFailsWithoutWaiting) {
    mService.SetDeclared(false);
    AidlJovHalWrapper wrapper;

    // Waiting would block forever: nothing is registered.
    std::future<bool> connected =
        std::async(std::launch::async, [&] { return wrapper.Connect(DeathProbe::Notify); });
    ASSERT_EQ(std::future_status::ready, connected.wait_for(kEventually));

    EXPECT_FALSE(connected.get());
    EXPECT_THAT(mLog.Texts(), ElementsAre(kGetServiceFailed));
    EXPECT_EQ(6, mLog.Lines().at(0).priority);
    EXPECT_THAT(sim::TraceEvents(sim::TraceKind::kWaitForService), IsEmpty());
}

TEST_F(ConnectTest, DeclaredServiceRegisteredLaterIsAwaited) {
    mService.Restart(std::chrono::milliseconds(300));
    AidlJovHalWrapper wrapper;

    EXPECT_TRUE(wrapper.Connect(DeathProbe::Notify));

    EXPECT_EQ(1, mService.Generation());
    EXPECT_THAT(mLog.Texts(), ElementsAre(kLinked));
    std::vector<uint8_t> out;
    EXPECT_EQ(0, wrapper.GetJOVData("motion_config", 0, out));
}

TEST_F(ConnectTest, BinderOfAnotherInterfaceIsRefused) {
    mService.StartForeign();
    AidlJovHalWrapper wrapper;

    EXPECT_FALSE(wrapper.Connect(DeathProbe::Notify));

    EXPECT_THAT(mLog.Texts(), ElementsAre(kGetServiceFailed));
    EXPECT_THAT(sim::TraceEvents(sim::TraceKind::kLinkToDeath), IsEmpty());
}

// Each wrapper links with a cookie of its own, never another wrapper's (not its address, which a
// later wrapper may reuse while a late notice of the first is still on its way).
TEST_F(ConnectTest, LinksToDeathWithACookieOfItsOwn) {
    mService.Start();
    std::unique_ptr<AidlJovHalWrapper> wrapper = Connected();

    EXPECT_THAT(mLog.Texts(), ElementsAre(kLinked));
    EXPECT_EQ(4, mLog.Lines().at(0).priority);
    const std::vector<sim::TraceEvent> links = sim::TraceEvents(sim::TraceKind::kLinkToDeath);
    ASSERT_EQ(1u, links.size());
    EXPECT_EQ(0, links[0].result);
    EXPECT_NE(nullptr, links[0].cookie);

    const void* first = links[0].cookie;
    wrapper.reset();
    wrapper = Connected();
    EXPECT_NE(first, LastLinkCookie());
}

TEST_F(ConnectTest, ServiceInTheSameProcessConnectsWithoutDeathReports) {
    mService.StartLocal();
    std::unique_ptr<AidlJovHalWrapper> wrapper = Connected();

    EXPECT_THAT(PrioritizedTexts(mLog), ElementsAre(AtPriority(4, kLinkFailed)));
    std::vector<uint8_t> out;
    EXPECT_EQ(0, wrapper->GetJOVData("motion_config", 0, out));
    mService.Kill();
    ASSERT_TRUE(sim::WaitClientIdle(kEventually));
    EXPECT_THAT(sim::TraceEvents(sim::TraceKind::kDeathDelivered), IsEmpty());
    EXPECT_EQ(0, DeathProbe::Get().Count());
}

TEST_F(ConnectTest, SecondConnectMakesNoLookUpAndKeepsTheFirstNotifyFunction) {
    mService.Start();
    std::unique_ptr<AidlJovHalWrapper> wrapper = Connected(DeathProbe::Notify);
    sim::TraceClear();

    EXPECT_TRUE(wrapper->Connect(DeathProbe::OtherNotify));

    EXPECT_THAT(sim::TraceEvents(sim::TraceKind::kIsDeclared), IsEmpty());
    EXPECT_THAT(sim::TraceEvents(sim::TraceKind::kWaitForService), IsEmpty());
    EXPECT_THAT(sim::TraceEvents(sim::TraceKind::kLinkToDeath), IsEmpty());
    mService.Kill();
    ASSERT_TRUE(DeathProbe::Get().WaitForCount(1));
    EXPECT_EQ(1, DeathProbe::Get().Count());
    EXPECT_EQ(0, DeathProbe::Get().OtherCount());
}

// A binder that is dead before its interface is obtained gives no interface: it is dropped and
// looked up again, and the connection ends on the next, live instance.
TEST_F(ConnectTest, ServiceDeadBeforeTheInterfaceIsObtainedIsLookedUpAgain) {
    mService.Start();
    std::atomic<bool> armed{true};
    std::atomic<bool> caughtUp{false};
    sim::SetAfterWaitForServiceHook([&](AIBinder*) {
        if (!armed.exchange(false)) return;
        mService.Restart(std::chrono::milliseconds(50));
        // Until the service manager has processed the death (T4), a look-up made again before
        // the next instance registers meets the dead one once more.
        caughtUp = sim::WaitServiceManagerIdle(kEventually);
    });

    std::unique_ptr<AidlJovHalWrapper> wrapper = Connected();
    sim::SetAfterWaitForServiceHook(nullptr);

    EXPECT_FALSE(armed.load());
    EXPECT_TRUE(caughtUp.load());
    EXPECT_EQ(2, mService.Generation());
    // The dead instance is met once or more, while the service manager still hands it out, and
    // the one link is to the next instance. The failed look-up is logged once for the whole
    // look-up, not once per look again.
    const std::vector<std::string> lines = PrioritizedTexts(mLog);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], AtPriority(6, kGetServiceFailed));
    EXPECT_EQ(lines[1], AtPriority(4, kLinked));
    std::vector<uint8_t> out;
    EXPECT_EQ(0, wrapper->RunJOVCommand("caller", "motion-on", nullptr, 0, out));
    EXPECT_EQ(1u, mService.RunCommandCalls().size());
    mService.Kill();
    EXPECT_TRUE(DeathProbe::Get().WaitForCount(1));
}

// A service that dies between the look-up and the link links all the same, since this process
// has not yet heard of the death: Connect reports a connection, calls fail, and the death notice
// follows at once.
TEST_F(ConnectTest, ServiceDeadBeforeTheLinkConnectsAndItsDeathIsReported) {
    mService.Start();
    std::atomic<bool> armed{true};
    sim::SetBeforeLinkToDeathHook([&](AIBinder*) {
        if (armed.exchange(false)) mService.Kill();
    });

    std::unique_ptr<AidlJovHalWrapper> wrapper = Connected();
    sim::SetBeforeLinkToDeathHook(nullptr);

    ASSERT_TRUE(DeathProbe::Get().WaitForCount(1));
    EXPECT_TRUE(DeathProbe::Get().LastOnBinderThread());
    // The notice may run before Connect has logged its link.
    EXPECT_THAT(
        PrioritizedTexts(mLog),
        UnorderedElementsAre(AtPriority(4, kLinked), AtPriority(6, DiedLine(wrapper.get()))));
    std::vector<uint8_t> out;
    EXPECT_EQ(kNoResult, wrapper->RunJOVCommand("caller", "motion-on", nullptr, 0, out));
}

// Recovery as the front end does it, from inside the death notice: it drops the dead wrapper and
// connects a new one.
std::mutex g_recoveryLock;
std::unique_ptr<AidlJovHalWrapper> g_wrapper;
int g_recoveredCallback = -1;
int g_recoveredCommand = -1;

void RecoverInsideTheNotice() {
    std::lock_guard<std::mutex> lock(g_recoveryLock);
    g_wrapper.reset();
    g_wrapper = std::make_unique<AidlJovHalWrapper>();
    if (!g_wrapper->Connect(DeathProbe::Notify)) return;
    g_recoveredCallback = g_wrapper->SetJOVCallback("motion", EventF);
    std::vector<uint8_t> out;
    const uint8_t payload[] = {'3', ',', '1'};
    g_recoveredCommand = g_wrapper->RunJOVCommand("caller", "motion-on", payload, 3, out);
}

void ExpectRecoveredOnTheLiveInstance(FakeJovService& service, int generation) {
    std::lock_guard<std::mutex> lock(g_recoveryLock);
    EXPECT_EQ(generation, service.Generation());
    EXPECT_EQ(0, g_recoveredCallback);
    EXPECT_EQ(0, g_recoveredCommand);
    EXPECT_EQ(1u, service.HeldCallbacks().count("motion"));
    EXPECT_EQ(1u, service.SwitchesInForce().size());
    EXPECT_TRUE(service.SendEvent("motion", 1, 2, {3}));
    EXPECT_TRUE(EventLog::Get().WaitForCount(1));
    g_wrapper.reset();
}

// Right after a death the service manager may still hand out the dead binder: the recovery gets
// back the very proxy whose death it was just told of, whose link reports the dead object. It
// looks again until the next instance is there.
TEST_F(ConnectTest, RecoveryHandedTheDeadInstanceAgainLooksUpUntilTheNextOne) {
    mService.Start();
    DeathProbe::Get().Reset(RecoverInsideTheNotice);
    {
        std::lock_guard<std::mutex> lock(g_recoveryLock);
        g_wrapper = Connected();
    }
    sim::HoldServiceManagerDeaths(true);
    mLog.Clear();

    mService.Kill();
    ASSERT_TRUE(mLog.WaitFor(kLinkFailed, kEventually, 2));
    mService.Start();
    ASSERT_TRUE(DeathProbe::Get().WaitForCount(1));
    sim::HoldServiceManagerDeaths(false);

    ExpectRecoveredOnTheLiveInstance(mService, 2);
}

// While the service manager lags, the recovery keeps looking for as long as it takes, after a
// pause each time that grows (a dozen look-ups take far more than a millisecond each on average:
// never a spin with the caller's lock held), and ends on the next instance once the service
// manager has caught up.
TEST_F(ConnectTest, RecoveryHandedTheDeadInstancePausesBetweenLookUpsAsLongAsItTakes) {
    mService.Start();
    DeathProbe::Get().Reset(RecoverInsideTheNotice);
    {
        std::lock_guard<std::mutex> lock(g_recoveryLock);
        g_wrapper = Connected();
    }
    sim::HoldServiceManagerDeaths(true);
    mLog.Clear();

    const auto killed = std::chrono::steady_clock::now();
    mService.Kill();
    // Well past the point where the pauses stop growing.
    constexpr size_t kLookUps = 12;
    ASSERT_TRUE(mLog.WaitFor(kLinkFailed, kEventually, kLookUps));
    const auto elapsed = std::chrono::steady_clock::now() - killed;
    const size_t lookUps = mLog.Count(kLinkFailed);
    EXPECT_GE(elapsed, std::chrono::milliseconds(lookUps - 1));
    EXPECT_EQ(DeathProbe::Get().Count(), 0);  // still inside the recovery

    sim::HoldServiceManagerDeaths(false);
    ASSERT_TRUE(sim::WaitServiceManagerIdle(kEventually));
    // Dropped, and no instance registered: the recovery now waits for the registration.
    mService.Start();
    ASSERT_TRUE(DeathProbe::Get().WaitForCount(1));
    ExpectRecoveredOnTheLiveInstance(mService, 2);
}

template <typename Duration>
long long Microseconds(Duration duration) {
    return std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
}

// The pauses between look-ups start short and stay short: while the service manager still hands
// out the dead instance, the first six look-ups come within 300 ms in all (they pause about half
// a millisecond together; pauses of 100 ms would take at least 400), and once the next instance
// registers, right after a look-up, the look-up that finds it comes within 50 ms (at most one
// pause of 8 ms); the recovery then ends on it.
TEST_F(ConnectTest,
       RecoveryHandedTheDeadInstanceLooksAgainSoonAndFindsTheNextOneSoonAfterItRegisters) {
    constexpr std::chrono::milliseconds kFirstLookUpsWithin{300};
    constexpr std::chrono::milliseconds kFoundWithin{50};
    mService.Start();
    DeathProbe::Get().Reset(RecoverInsideTheNotice);
    {
        std::lock_guard<std::mutex> lock(g_recoveryLock);
        g_wrapper = Connected();
    }
    sim::HoldServiceManagerDeaths(true);
    std::mutex lookUpLock;
    std::condition_variable lookedUp;
    std::vector<std::chrono::steady_clock::time_point> lookUps;
    std::optional<std::chrono::steady_clock::time_point> foundLive;
    sim::SetAfterWaitForServiceHook([&](AIBinder* binder) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(lookUpLock);
        lookUps.push_back(now);
        if (binder != nullptr && sim::IsAlive(sim::OwnerOf(binder)) && !foundLive) {
            foundLive = now;
        }
        lookedUp.notify_all();
    });
    auto waitForLookUps = [&](size_t count) {
        std::unique_lock<std::mutex> lock(lookUpLock);
        return lookedUp.wait_for(lock, kEventually, [&] { return lookUps.size() >= count; });
    };

    mService.Kill();
    // Past the point where the pauses stop growing (8 ms).
    constexpr size_t kLookUps = 14;
    ASSERT_TRUE(waitForLookUps(kLookUps));
    {
        std::lock_guard<std::mutex> lock(lookUpLock);
        EXPECT_LT(Microseconds(lookUps[5] - lookUps[0]), Microseconds(kFirstLookUpsWithin));
    }
    EXPECT_EQ(DeathProbe::Get().Count(), 0);  // still inside the recovery

    size_t seen = 0;
    {
        std::lock_guard<std::mutex> lock(lookUpLock);
        seen = lookUps.size();
    }
    ASSERT_TRUE(waitForLookUps(seen + 1));
    mService.Start();
    const auto registered = std::chrono::steady_clock::now();
    ASSERT_TRUE(DeathProbe::Get().WaitForCount(1));
    sim::HoldServiceManagerDeaths(false);
    {
        std::lock_guard<std::mutex> lock(lookUpLock);
        ASSERT_TRUE(foundLive.has_value());
        EXPECT_LT(Microseconds(*foundLive - registered), Microseconds(kFoundWithin));
    }
    ExpectRecoveredOnTheLiveInstance(mService, 2);
}

// A service that dies just before the recovery's link: the recovery works on the dead instance
// (its calls fail), and the death notice that follows starts a recovery that ends on the next one.
TEST_F(ConnectTest, RecoveryAcrossAServiceDeadBeforeTheLinkEndsOnTheLiveInstance) {
    mService.Start();
    std::atomic<bool> armed{false};
    sim::SetBeforeLinkToDeathHook([&](AIBinder* binder) {
        // The second instance, not the first, which the service manager may still hand out.
        if (sim::IsAlive(sim::OwnerOf(binder)) && armed.exchange(false)) {
            mService.Restart(std::chrono::milliseconds(50));
        }
    });
    DeathProbe::Get().Reset(RecoverInsideTheNotice);
    {
        std::lock_guard<std::mutex> lock(g_recoveryLock);
        g_wrapper = Connected();
    }
    armed = true;

    mService.Restart();
    ASSERT_TRUE(DeathProbe::Get().WaitForCount(2));

    EXPECT_FALSE(armed.load());
    ExpectRecoveredOnTheLiveInstance(mService, 3);
}

// A wrapper connected again (the class is exported) drops the earlier connection's queue together
// with its event flag, which points into that queue's memory.
TEST_F(ConnectTest, ReconnectDeletesTheEventFlagWithTheQueue) {
    mService.Start();
    std::unique_ptr<AidlJovHalWrapper> wrapper = Connected(nullptr);
    const void* linkCookie = LastLinkCookie();
    uint8_t bytes[4] = {1, 2, 3, 4};
    sim::TraceClear();
    ASSERT_EQ(1, wrapper->SendFmqData(bytes, 4));
    const void* queue = sim::TraceEvents(sim::TraceKind::kQueueCreate).back().object;
    const void* flag = sim::TraceEvents(sim::TraceKind::kEventFlagCreate).back().object;
    mService.Restart();
    ASSERT_TRUE(mService.WaitUntil(
        [&] { return !TraceFor(sim::TraceKind::kDeathDelivered, linkCookie).empty(); },
        kEventually));
    ASSERT_TRUE(sim::WaitClientIdle(kEventually));

    ASSERT_TRUE(wrapper->Connect(nullptr));

    int flagDeleted = -1;
    int queueDestroyed = -1;
    const std::vector<sim::TraceEvent> events = sim::TraceEvents();
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].kind == sim::TraceKind::kEventFlagDelete && events[i].object == flag) {
            flagDeleted = static_cast<int>(i);
        }
        if (events[i].kind == sim::TraceKind::kQueueDestroy && events[i].object == queue) {
            queueDestroyed = static_cast<int>(i);
        }
    }
    ASSERT_NE(-1, flagDeleted);
    ASSERT_NE(-1, queueDestroyed);
    EXPECT_LT(flagDeleted, queueDestroyed);
    // The next write configures a queue of the new connection.
    EXPECT_EQ(1, wrapper->SendFmqData(bytes, 3));
    EXPECT_THAT(mService.ConfigureSizes(), ElementsAre(6));
}

}  // namespace
}  // namespace jovtest
