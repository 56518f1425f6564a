// The service dies between the steps: during the guard's wait for it, between the look-up and the
// death link, during a command, during each step of the recovery, and while a queue write waits
// for room. Each case ends connected to the next instance in the state the library's rules give,
// and no thread waits longer than the design's own waits.

#include <android/binder_process.h>
#include <gtest/gtest.h>
#include <sim/Runtime.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BackgroundCall.h"
#include "FakeJovService.h"
#include "JovClient.h"
#include "LogCapture.h"

namespace jovtest {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kEventually{20000};
constexpr const char* kRecoverOuter = "JovCmdRecover outer";

void EventFn(int, int, const std::vector<int>&) {}

// Whether a hook meets a live instance (and not one whose death the service manager has yet to
// process).
bool LiveInstance(AIBinder* binder) {
    return sim::IsAlive(sim::OwnerOf(binder));
}

// Signals once from a platform hook, on whatever thread runs it.
class Flag {
public:
    void Set() {
        std::lock_guard<std::mutex> lock(mLock);
        mSet = true;
        mChanged.notify_all();
    }
    bool Wait(milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, timeout, [&] { return mSet; });
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mSet = false;
};

class ServiceDeathFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        ABinderProcess_startThreadPool();
        mService.Start();
    }
    void TearDown() override {
        sim::SetAfterWaitForServiceHook(nullptr);
        sim::SetBeforeLinkToDeathHook(nullptr);
    }

    std::vector<std::string> HeldNames() const {
        std::vector<std::string> names;
        for (const auto& [name, object] : mService.HeldCallbacks()) names.push_back(name);
        return names;
    }
    std::vector<std::string> SwitchKeys() const {
        std::vector<std::string> keys;
        for (const auto& [key, on] : mService.SwitchesInForce()) keys.push_back(key);
        return keys;
    }
    size_t Recoveries() const { return mLog.Count(kRecoverOuter); }
    bool WaitForRecoveries(size_t count) const {
        return mLog.WaitFor(kRecoverOuter, kEventually, count);
    }

    LogCapture mLog;
    FakeJovService mService;
};

// The instance the guard found dies right after the look-up, before its interface is obtained.
// The guard looks again and connects to the next instance, linked: its death starts a recovery.
TEST_F(ServiceDeathFaultTest, DeathAfterTheLookUpConnectsToTheNextInstance) {
    struct Case {
        const char* label;
        milliseconds nextInstanceDelay;
    };
    const std::vector<Case> cases = {
        {"next at once", milliseconds(0)},
        {"next later", milliseconds(200)},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto setHook = sim::SetAfterWaitForServiceHook;
        // No wrapper is installed now: the service has died with empty tables (or never been
        // used), so the next call connects.
        const std::string caller = "app" + std::to_string(round++);
        mLog.Clear();
        auto fired = std::make_shared<std::atomic<bool>>(false);
        auto killed = std::make_shared<Flag>();
        auto caughtUp = std::make_shared<std::atomic<bool>>(false);
        FakeJovService* service = &mService;
        setHook([fired, killed, caughtUp, service](AIBinder* binder) {
            if (!LiveInstance(binder) || fired->exchange(true)) return;
            service->Kill();
            // The service manager drops the dead registration only once it has processed the
            // death (T4); until then a look-up made again meets the dead instance once more. Let
            // it catch up, so the one look-up made again finds the next instance or waits for it.
            caughtUp->store(sim::WaitServiceManagerIdle(kEventually));
            killed->Set();
        });
        BackgroundCall call([&] { return JovRunCommandInt(caller.c_str(), "motion-on", 3, 1); });
        ASSERT_TRUE(killed->Wait(kEventually));
        ASSERT_TRUE(caughtUp->load());
        const int generation = mService.Generation();
        mService.Restart(c.nextInstanceDelay);  // the instance is dead already; starts the next
        ASSERT_TRUE(mService.WaitForGeneration(generation + 1, kEventually));
        ASSERT_EQ(call.Wait(kEventually), std::optional<int>(0));
        setHook(nullptr);
        // The dead instance is met once or more, while the service manager still hands it out.
        EXPECT_GE(mLog.Count("jov aidl getService failed !"), 1u);
        EXPECT_EQ(mLog.Count("link to jov aidl service 0"), 1u);
        EXPECT_EQ(mLog.Count("jov getService failed !"), 0u);
        ASSERT_EQ(mService.RunCommandCalls().size(), 1u);
        EXPECT_EQ(mService.RunCommandCalls()[0].caller, caller);

        // Linked to the live instance: its death is noticed and the command is replayed.
        const size_t recoveries = Recoveries();
        mService.Restart();
        ASSERT_TRUE(WaitForRecoveries(recoveries + 1));
        EXPECT_EQ(SwitchKeys(), std::vector<std::string>{caller + "motion3"});

        // Back to no wrapper: switch off, then a death with empty tables.
        ASSERT_EQ(JovRunCommandInt(caller.c_str(), "motion-off", 3, 0), 0);
        mService.Restart();
        ASSERT_TRUE(WaitForRecoveries(recoveries + 2));
    }
}

// The instance the guard found dies right before the link. The link succeeds all the same (the
// death is not yet known here), so the call goes to the dead instance and fails with -22, and the
// death notice follows: its recovery leaves no wrapper, and the next call connects to the next
// instance.
TEST_F(ServiceDeathFaultTest, DeathBeforeTheLinkFailsTheCallAndIsReported) {
    auto fired = std::make_shared<std::atomic<bool>>(false);
    FakeJovService* service = &mService;
    sim::SetBeforeLinkToDeathHook([fired, service](AIBinder*) {
        if (!fired->exchange(true)) service->Kill();
    });
    const size_t recoveries = Recoveries();
    EXPECT_EQ(JovRunCommandInt("app", "motion-on", 3, 1), -22);
    ASSERT_TRUE(WaitForRecoveries(recoveries + 1));
    sim::SetBeforeLinkToDeathHook(nullptr);
    EXPECT_EQ(mLog.Count("link to jov aidl service 0"), 1u);

    mService.Restart();
    ASSERT_EQ(JovRunCommandInt("app", "motion-on", 3, 1), 0);
    EXPECT_EQ(SwitchKeys(), std::vector<std::string>{"appmotion3"});
    mService.Restart();
    ASSERT_TRUE(WaitForRecoveries(recoveries + 2));
    EXPECT_EQ(SwitchKeys(), std::vector<std::string>{"appmotion3"});
}

// A call in progress when the service dies fails with -22; the tables then follow their rules: a
// failed switch-on stores nothing, a failed switch-off keeps its entry, a registration is kept and
// a withdrawal applied whatever the service answered. The next instance gets exactly that.
TEST_F(ServiceDeathFaultTest, DeathDuringACallFollowsTheTableRules) {
    ASSERT_EQ(JovRunCommandInt("kept", "camera-on", 1, 1), 0);
    ASSERT_EQ(JovSetCallback("gone", EventFn), 0);
    uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    JovByteBuffer out;
    using Names = std::vector<std::string>;
    struct Case {
        const char* label;
        Method method;
        std::function<int()> call;
        Names held;  // what the next instance holds afterwards
    };
    const std::vector<Case> cases = {
        {"switch-on",
         Method::kRunCommand,
         [] { return JovRunCommandInt("lost", "motion-on", 2, 1); },
         {"gone"}},
        {"switch-off",
         Method::kRunCommand,
         [] { return JovRunCommandInt("kept", "camera-off", 1, 0); },
         {"gone"}},
        {"registration",
         Method::kSetCallback,
         [] { return JovSetCallback("held", EventFn); },
         {"gone", "held"}},
        {"withdrawal",
         Method::kSetCallback,
         [] { return JovSetCallback("gone", nullptr); },
         {"held"}},
        {"data query", Method::kGetData, [&] { return JovGetData("x", 0, out); }, {"held"}},
        {"queue configuration",
         Method::kConfigureFmq,
         [&] { return JovFmsqWriter(bytes, 8); },
         {"held"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const size_t recoveries = Recoveries();
        mService.HoldNext(c.method);
        BackgroundCall call(c.call);
        ASSERT_TRUE(mService.WaitHeld(kEventually));
        mService.Restart();
        EXPECT_EQ(call.Wait(kEventually), std::optional<int>(-22));
        ASSERT_TRUE(WaitForRecoveries(recoveries + 1));
        EXPECT_EQ(HeldNames(), c.held);
        // The failed switch-on was not stored, the failed switch-off kept its entry.
        EXPECT_EQ(SwitchKeys(), Names{"keptcamera1"});
    }
    // The queue of the new connection is configured by the next write, with room for two of the
    // 8-byte block written on the connection before.
    EXPECT_EQ(JovFmsqWriter(bytes, 3), 1);
    EXPECT_EQ(mService.ConfigureSizes(), std::vector<int32_t>{16});
    EXPECT_TRUE(mService.WaitForBytes(3, kEventually));
}

// The next instance dies while the recovery works on it. What the first run sent to the dead
// instance got no answer and stays in the table; the second run starts from what the first left
// and brings the third instance up with every callback and every command.
TEST_F(ServiceDeathFaultTest, DeathDuringRecoveryReplaysWhatTheFirstRunLeft) {
    struct Case {
        const char* label;
        Method held;
    };
    const std::vector<Case> cases = {
        {"while registering again", Method::kSetCallback},
        {"while replaying", Method::kRunCommand},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(JovSetCallback("a", EventFn), 0);
        ASSERT_EQ(JovSetCallback("b", EventFn), 0);
        ASSERT_EQ(JovRunCommandInt("app", "motion-on", 1, 1), 0);
        ASSERT_EQ(JovRunCommandInt("app", "camera-on", 2, 1), 0);
        const size_t recoveries = Recoveries();
        mService.HoldNext(c.held);
        mService.Restart();
        ASSERT_TRUE(mService.WaitHeld(kEventually));  // the first run, on the second instance
        mService.Restart();
        ASSERT_TRUE(WaitForRecoveries(recoveries + 2));
        const std::vector<std::string> all = {"a", "b"};
        const std::vector<std::string> switches = {"appcamera2", "appmotion1"};
        EXPECT_EQ(HeldNames(), all);
        EXPECT_EQ(SwitchKeys(), switches);
        // The table is whole for the next death too.
        mService.Restart();
        ASSERT_TRUE(WaitForRecoveries(recoveries + 3));
        EXPECT_EQ(HeldNames(), all);
        EXPECT_EQ(SwitchKeys(), switches);
    }
}

// The recovery's own connection finds an instance that dies before the link: the link succeeds,
// the run's calls fail on the dead instance, and its death notice starts a second run that brings
// the next instance up with every callback and every command.
TEST_F(ServiceDeathFaultTest, DeathBeforeTheLinkDuringRecoveryLosesNothing) {
    ASSERT_EQ(JovSetCallback("a", EventFn), 0);
    ASSERT_EQ(JovSetCallback("b", EventFn), 0);
    ASSERT_EQ(JovRunCommandInt("app", "motion-on", 1, 1), 0);
    ASSERT_EQ(JovRunCommandStr("svc", "camera-on", "4,2"), 0);
    auto fired = std::make_shared<std::atomic<bool>>(false);
    auto killed = std::make_shared<Flag>();
    FakeJovService* service = &mService;
    sim::SetBeforeLinkToDeathHook([fired, killed, service](AIBinder* binder) {
        // Not the instance that just died, which the service manager may still hand out.
        if (!LiveInstance(binder) || fired->exchange(true)) return;
        service->Kill();
        killed->Set();
    });
    const size_t recoveries = Recoveries();
    const int generation = mService.Generation();
    mService.Restart();
    ASSERT_TRUE(killed->Wait(kEventually));
    mService.Start();
    ASSERT_TRUE(WaitForRecoveries(recoveries + 2));
    EXPECT_EQ(mService.Generation(), generation + 2);
    EXPECT_EQ(HeldNames(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(SwitchKeys(), (std::vector<std::string>{"appmotion1", "svccamera4"}));
    sim::SetBeforeLinkToDeathHook(nullptr);
    // The next death is noticed too.
    mService.Restart();
    ASSERT_TRUE(WaitForRecoveries(recoveries + 3));
    EXPECT_EQ(SwitchKeys(), (std::vector<std::string>{"appmotion1", "svccamera4"}));
}

// A write waiting for room when the service dies gives up within its time limit; the recovery
// then connects to the next instance, whose first write configures a new queue.
TEST_F(ServiceDeathFaultTest, DeathWhileAWriteWaitsForRoom) {
    ASSERT_EQ(JovSetCallback("a", EventFn), 0);
    mService.SetQueueMode(QueueMode::kNeverRead);
    std::vector<uint8_t> bytes(10, 7);
    ASSERT_EQ(JovFmsqWriter(bytes.data(), 10), 1);  // a queue of 20
    ASSERT_EQ(JovFmsqWriter(bytes.data(), 10), 1);  // full now
    const size_t recoveries = Recoveries();
    auto writing = std::make_shared<Flag>();
    const auto start = std::chrono::steady_clock::now();
    BackgroundCall write([&, writing] {
        writing->Set();
        return JovFmsqWriter(bytes.data(), 10);
    });
    ASSERT_TRUE(writing->Wait(kEventually));
    // Staging only: give the write time to start waiting (it waits 500 ms). Should the kill come
    // first, the write still goes into the old queue and ends the same way.
    std::this_thread::sleep_for(milliseconds(100));
    mService.Kill();
    mService.SetQueueMode(QueueMode::kNormal);
    mService.Start();
    const std::optional<int> written = write.Wait(kEventually);
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
    ASSERT_TRUE(WaitForRecoveries(recoveries + 1));
    EXPECT_EQ(HeldNames(), std::vector<std::string>{"a"});
    if (written == std::optional<int>(1)) {
        // Only under heavy load: the recovery took the lock before the write did, so the write
        // configured the new connection's queue.
        EXPECT_EQ(mService.ConfigureSizes(), std::vector<int32_t>{20});
        EXPECT_EQ(JovFmsqWriter(bytes.data(), 4), 1);
    } else {
        EXPECT_EQ(written, std::optional<int>(0));
        EXPECT_EQ(JovFmsqWriter(bytes.data(), 4), 1);
        // Room for the 10-byte block of the connection before.
        EXPECT_EQ(mService.ConfigureSizes(), std::vector<int32_t>{20});
    }
    EXPECT_TRUE(mService.WaitForBytes(4, kEventually));
}

// While the recovery waits for a service that is slow to come back, host calls wait for it and
// then reach the new instance; none returns before the recovery has ended.
TEST_F(ServiceDeathFaultTest, CallsDuringASlowRecoveryWaitForItsEnd) {
    ASSERT_EQ(JovSetCallback("a", EventFn), 0);
    ASSERT_EQ(JovRunCommandInt("app", "motion-on", 1, 1), 0);
    const size_t recoveries = Recoveries();
    mService.Kill();
    ASSERT_TRUE(mLog.WaitFor("JovCmdRecover enter", kEventually, recoveries + 1));
    std::vector<std::unique_ptr<BackgroundCall>> calls;
    for (int i = 0; i < 4; ++i) {
        calls.push_back(std::make_unique<BackgroundCall>([i] {
            return JovRunCommandInt(("host" + std::to_string(i)).c_str(), "motion-on", i, 1);
        }));
    }
    for (auto& call : calls) EXPECT_FALSE(call->Wait(milliseconds(50)).has_value());
    mService.Start();
    for (auto& call : calls) EXPECT_EQ(call->Wait(kEventually), std::optional<int>(0));
    EXPECT_EQ(Recoveries(), recoveries + 1);
    EXPECT_EQ(HeldNames(), std::vector<std::string>{"a"});
    EXPECT_EQ(SwitchKeys(), (std::vector<std::string>{"appmotion1", "host0motion0", "host1motion1",
                                                      "host2motion2", "host3motion3"}));
}

}  // namespace
}  // namespace jovtest
