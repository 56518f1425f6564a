// A host process tested against the simulated JOV service: it switches motion on, registers an
// event callback, lets the service restart, and checks that the new instance holds both again and
// that events reach the callback.
#include <FakeJovService.h>
#include <JovClient.h>
#include <android/binder_process.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

constexpr auto kTimeout = std::chrono::seconds(30);

std::mutex g_eventLock;
std::condition_variable g_eventCv;
std::vector<int> g_eventValues;

void OnEvent(int arg1, int arg2, const std::vector<int>& values) {
    std::lock_guard<std::mutex> lock(g_eventLock);
    g_eventValues = values;
    g_eventValues.push_back(arg1);
    g_eventValues.push_back(arg2);
    g_eventCv.notify_all();
}

bool WaitForEvent(const std::vector<int>& expected) {
    std::unique_lock<std::mutex> lock(g_eventLock);
    return g_eventCv.wait_for(lock, kTimeout, [&] { return g_eventValues == expected; });
}

int Fail(const char* what) {
    std::fprintf(stderr, "consumer: %s\n", what);
    return 1;
}

}  // namespace

int main() {
    // Every host process runs the binder thread pool; without it no event and no death notice
    // arrives.
    ABinderProcess_startThreadPool();

    jovtest::FakeJovService service;
    service.Start();

    if (JovRunCommandInt("consumer", "motion-on", 1, 2) != 0) return Fail("motion-on failed");
    if (JovSetCallback("consumer-events", OnEvent) != 0) return Fail("JovSetCallback failed");
    if (!service.SendEvent("consumer-events", 7, 8, {1, 2}) || !WaitForEvent({1, 2, 7, 8})) {
        return Fail("no event");
    }

    // The service dies and comes back; the library restores what this process had set up.
    service.Restart();
    if (!service.WaitForGeneration(2, kTimeout)) return Fail("the service did not restart");
    bool restored = service.WaitUntil(
        [&] {
            return service.HeldCallbacks().count("consumer-events") == 1 &&
                   service.SwitchesInForce().size() == 1;
        },
        kTimeout);
    if (!restored) return Fail("the new instance lacks the callback or the switch-on command");
    if (!service.SendEvent("consumer-events", 9, 10, {3}) || !WaitForEvent({3, 9, 10})) {
        return Fail("no event from the new instance");
    }
    std::printf("consumer: callback and switch-on command restored after a service restart\n");
    return 0;
}
