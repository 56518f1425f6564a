// What the host's binder threads mean for the library: a host with a single binder thread, on
// which the recovery waits for the service, and a host callback slow enough to fill the space for
// oneway calls into the host.

#include <android/binder_process.h>
#include <gtest/gtest.h>
#include <sim/Runtime.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EventRecorder.h"
#include "Eventually.h"
#include "FakeJovService.h"
#include "JovClient.h"
#include "LogCapture.h"

namespace jovtest {
namespace {

using std::chrono::milliseconds;

constexpr const char* kRecoverOuter = "JovCmdRecover outer";
constexpr const char* kInstance = "vendor.vantu.hardware.jov.IJOV/default";

std::vector<int> Values(const std::vector<ReceivedEvent>& events) {
    std::vector<int> values;
    for (const ReceivedEvent& event : events) values.push_back(event.arg1);
    return values;
}

std::vector<int> Range(int count) {
    std::vector<int> values;
    for (int i = 0; i < count; ++i) values.push_back(i);
    return values;
}

std::vector<std::string> SwitchKeys(const FakeJovService& service) {
    std::vector<std::string> keys;
    for (const auto& [key, on] : service.SwitchesInForce()) keys.push_back(key);
    return keys;
}

// The death notice runs the recovery on the host's only binder thread, and the recovery waits for
// the service there: the service manager's notice of the new registration cannot reach it, so it
// finds the next instance by looking again, about a second after that registered. Events the new
// instance sends meanwhile wait for the thread, and arrive after the recovery, in order.
TEST(HostBinderThreadsTest, OneBinderThreadRecoveryEndsOnTheNextInstanceAndEventsFollow) {
    ASSERT_TRUE(ABinderProcess_setThreadPoolMaxThreadCount(0));
    ABinderProcess_startThreadPool();
    LogCapture log;
    FakeJovService service;
    service.Start();
    ASSERT_EQ(JovSetCallback("alpha", EventF), 0);
    ASSERT_EQ(JovRunCommandInt("app", "motion-on", 3, 1), 0);
    ASSERT_EQ(JovRunCommandStr("svc", "camera-on", "0,1"), 0);

    service.Kill();
    ASSERT_TRUE(Eventually([] { return sim::ServiceWaiters(kInstance) == 1; }));
    service.HoldNext(Method::kRunCommand);
    const auto registered = std::chrono::steady_clock::now();
    service.Start();
    ASSERT_TRUE(service.WaitHeld(kEventually));
    // Not at once: at the next look, a second after the wait began.
    const auto connected = std::chrono::steady_clock::now() - registered;
    EXPECT_GT(connected, milliseconds(500));
    EXPECT_LT(connected, milliseconds(3000));

    constexpr int kEvents = 5;
    for (int i = 0; i < kEvents; ++i) EXPECT_TRUE(service.SendEvent("alpha", i, 0, {i}));
    // The only binder thread is still inside the recovery.
    EXPECT_FALSE(EventLog::Get().WaitForCount(1, milliseconds(200)));
    service.ReleaseHeld();
    ASSERT_TRUE(log.WaitFor(kRecoverOuter, kEventually));
    ASSERT_TRUE(EventLog::Get().WaitForCount(kEvents));
    EXPECT_EQ(Values(EventLog::Get().Events()), Range(kEvents));
    EXPECT_EQ(service.HeldCallbacks().count("alpha"), 1u);
    EXPECT_EQ(SwitchKeys(service), (std::vector<std::string>{"appmotion3", "svccamera0"}));
}

// A host callback that blocks until released; the events it received, in order.
struct SlowCallback {
    static SlowCallback& Get() {
        static SlowCallback* callback = new SlowCallback();  // binder threads may still call
        return *callback;
    }
    static void Fn(int arg1, int arg2, const std::vector<int>& values) {
        SlowCallback& self = Get();
        std::unique_lock<std::mutex> lock(self.lock);
        self.changed.wait(lock, [&] { return self.released; });
        self.received.push_back({'s', arg1, arg2, values});
        self.changed.notify_all();
    }
    void Release() {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    }
    bool WaitForCount(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, kEventually, [&] { return received.size() >= count; });
    }
    std::vector<ReceivedEvent> Received() {
        std::lock_guard<std::mutex> guard(lock);
        return received;
    }

    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    std::vector<ReceivedEvent> received;
};

// A callback that does not return fills the host's space for oneway calls: the service's later
// events fail at the service and are lost. The library is unaffected: its calls go on, the
// accepted events arrive in order once the callback returns, and later events arrive again.
TEST(HostBinderThreadsTest, SlowCallbackFillsTheOnewaySpaceAndLaterEventsFailAtTheService) {
    ABinderProcess_startThreadPool();
    LogCapture log;
    FakeJovService service;
    service.Start();
    ASSERT_EQ(JovSetCallback("slow", SlowCallback::Fn), 0);

    const std::vector<int32_t> values(16 * 1024, 7);  // 64 KiB an event
    int accepted = 0;
    while (accepted < 100 && service.SendEvent("slow", accepted, 0, values)) ++accepted;
    EXPECT_GT(accepted, 1);
    EXPECT_LT(accepted, 100);
    EXPECT_FALSE(service.SendEvent("slow", 1000, 0, values));

    // Nothing of the library waits for the callback.
    EXPECT_EQ(JovRunCommandInt("app", "motion-on", 1, 1), 0);
    JovByteBuffer out;
    EXPECT_EQ(JovGetData("motion_config", 0, out), 0);

    SlowCallback::Get().Release();
    ASSERT_TRUE(SlowCallback::Get().WaitForCount(static_cast<size_t>(accepted)));
    EXPECT_EQ(Values(SlowCallback::Get().Received()), Range(accepted));
    // The space frees as the calls finish: a later event arrives.
    ASSERT_TRUE(service.WaitUntil([&] { return service.SendEvent("slow", accepted, 0, {1}); },
                                  kEventually));
    ASSERT_TRUE(SlowCallback::Get().WaitForCount(static_cast<size_t>(accepted + 1)));
    EXPECT_EQ(Values(SlowCallback::Get().Received()), Range(accepted + 1));
}

}  // namespace
}  // namespace jovtest
