// Memory over many deaths: every death of the service and the library's recovery from it must
// give back what the killed process held, so a long run stays flat.
//
// JOV_MEMORY_DEATHS sets the number of deaths after the warm-up.

#include <android/binder_process.h>
#include <gtest/gtest.h>
#include <sim/Log.h>
#include <sim/Runtime.h>
#include <sim/Trace.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "FakeJovService.h"
#include "JovClient.h"
#include "MemoryInUse.h"

namespace jovtest {
namespace {

// This host is x86-64: an AArch64 build runs under emulation, where a death costs tens of
// milliseconds.
#if JOV_MEMORY_SANITIZED
constexpr int kDefaultDeaths = 1000;
constexpr int kWarmUp = 500;
#elif defined(__aarch64__)
constexpr int kDefaultDeaths = 200;
constexpr int kWarmUp = 50;
#else
constexpr int kDefaultDeaths = 5000;
constexpr int kWarmUp = 500;
#endif

int DeathCount() {
    const char* env = std::getenv("JOV_MEMORY_DEATHS");
    const int deaths = env != nullptr ? std::atoi(env) : kDefaultDeaths;
    return deaths > 0 ? deaths : kDefaultDeaths;
}

// Counts the recoveries the library reports, keeping no lines.
class RecoveryCounter {
public:
    RecoveryCounter() {
        sim::SetLogSink([this](int, const char*, const char* text) {
            if (std::strcmp(text, "JovCmdRecover outer") != 0) return;
            std::lock_guard<std::mutex> lock(mLock);
            ++mCount;
            mChanged.notify_all();
        });
    }
    ~RecoveryCounter() { sim::SetLogSink(nullptr); }
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, std::chrono::seconds(30), [&] { return mCount >= count; });
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    size_t mCount = 0;
};

void OnEvent(int32_t, int32_t, const std::vector<int32_t>&) {}

// The service dies and restarts over and over while the library holds a callback, a switch-on
// command and a queue, and recovers each time: the recovery registers the callback again, replays
// the command, and the next write configures a queue on the new instance (whose reader is a
// thread of the service). After a warm-up of 500 deaths, memory may grow by at most 64 bytes a
// death besides its noise (2 MiB of resident size, 256 KiB of heap in use) over 5,000 deaths
// (1,000 in sanitizer builds; 200 after 50 for AArch64 under emulation); a stand-in that kept
// each killed process (about 1.3 KiB a death here) would exceed this.
TEST(DeathMemoryTest, RecoveriesLeaveMemoryFlat) {
    const int deaths = DeathCount();
    ABinderProcess_startThreadPool();
    RecoveryCounter recoveries;
    FakeJovService service;
    service.SetReaderKeepsBytes(false);
    service.Start();
    ASSERT_EQ(JovSetCallback("events", OnEvent), 0);
    ASSERT_EQ(JovRunCommandInt("app", "motion-on", 3, 1), 0);
    uint8_t block[64] = {1, 2, 3};
    ASSERT_EQ(JovFmsqWriter(block, sizeof(block)), 1);
    size_t afterWarmUp = 0;
    for (int i = 1; i <= kWarmUp + deaths; ++i) {
        service.Restart();
        ASSERT_TRUE(recoveries.WaitFor(static_cast<size_t>(i)));
        ASSERT_EQ(JovFmsqWriter(block, sizeof(block)), 1);
        sim::TraceClear();
        if (i == kWarmUp) afterWarmUp = MemoryInUse();
    }
    ASSERT_EQ(service.SwitchesInForce().size(), 1u);
    ASSERT_EQ(service.HeldCallbacks().size(), 1u);
    ASSERT_TRUE(sim::WaitServiceManagerIdle(std::chrono::seconds(30)));
    const size_t atEnd = MemoryInUse();
    std::printf(
        "%d deaths after a warm-up of %d: %s %zu KiB after the warm-up, %zu KiB at the "
        "end, %.1f bytes a death\n",
        deaths, kWarmUp, MemoryInUseName(), afterWarmUp / 1024, atEnd / 1024,
        (static_cast<double>(atEnd) - static_cast<double>(afterWarmUp)) / deaths);
    EXPECT_LE(atEnd, afterWarmUp + kMemoryNoise + 64 * static_cast<size_t>(deaths));
}

}  // namespace
}  // namespace jovtest
