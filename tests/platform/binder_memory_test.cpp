// What a killed simulated process gives back: once nothing refers to it any more, its binder
// objects and proxies, its binder threads, its queues and the runtime's records of it are gone, so
// a run of many deaths and recoveries stays flat in memory.
//
// JOV_MEMORY_DEATHS sets the number of deaths (default: 100,000; 10,000 in sanitizer builds, 3,000
// for AArch64 under emulation, where a death costs some milliseconds).

#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <fmq/AidlMessageQueue.h>
#include <fmq/EventFlag.h>
#include <gtest/gtest.h>
#include <sim/Runtime.h>
#include <sim/Trace.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "BinderTestProbe.h"
#include "MemoryInUse.h"

using namespace bindertest;

namespace {

using ByteQueue = android::AidlMessageQueue<int8_t, android::SynchronizedReadWrite>;
using android::hardware::EventFlag;

// This host is x86-64: an AArch64 build runs under emulation.
#if JOV_MEMORY_SANITIZED
constexpr int kDefaultDeaths = 10000;
#elif defined(__aarch64__)
constexpr int kDefaultDeaths = 3000;
#else
constexpr int kDefaultDeaths = 100000;
#endif

int DeathCount() {
    const char* env = std::getenv("JOV_MEMORY_DEATHS");
    const int deaths = env != nullptr ? std::atoi(env) : kDefaultDeaths;
    return deaths > 0 ? deaths : kDefaultDeaths;
}

// Death notices of the instances, counted.
struct DeathNotices {
    std::mutex lock;
    std::condition_variable changed;
    int count = 0;

    static void OnDied(void* cookie) {
        auto* deaths = static_cast<DeathNotices*>(cookie);
        std::lock_guard<std::mutex> guard(deaths->lock);
        ++deaths->count;
        deaths->changed.notify_all();
    }
    bool WaitFor(int n) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, kEventually, [&] { return count >= n; });
    }
};

// One service instance's life, from its start to the client's recovery from its death: the
// service registers a probe; the client looks it up, links to its death, calls it (a binder
// thread of the service runs the call), hands it a callback object of its own (the service holds
// a proxy of it) and writes into a queue the service made, which the service reads (every tenth
// instance: these cost the most, in threads and mappings); then the service is killed, its death
// notice reaches the client, which drops what it held of the instance (its proxy and its death
// recipient), and the next one starts.
void LiveAndDie(int i, DeathNotices* deaths, const std::shared_ptr<ProbeState>& state,
                AIBinder* callback) {
    sim::ProcessRef service = sim::CreateProcess("memory-service");
    ndk::SpAIBinder probe = NewProbe(service, state);
    {
        sim::ScopedProcess scope(service);
        ASSERT_EQ(AServiceManager_addService(probe.get(), "memory/probe"), EX_NONE);
    }
    probe.set(nullptr);
    const bool full = i % 10 == 0;
    std::unique_ptr<ByteQueue> serviceQueue;
    EventFlag* serviceFlag = nullptr;
    if (full) {
        sim::ScopedProcess scope(service);
        serviceQueue = std::make_unique<ByteQueue>(64, true);
        ASSERT_TRUE(serviceQueue->isValid());
        ASSERT_EQ(EventFlag::createEventFlag(serviceQueue->getEventFlagWord(), &serviceFlag),
                  android::OK);
    }

    ndk::SpAIBinder remote(AServiceManager_waitForService("memory/probe"));
    ASSERT_NE(remote.get(), nullptr);
    // A recipient of its own, as each connection of the library has.
    ndk::ScopedAIBinder_DeathRecipient recipient(AIBinder_DeathRecipient_new(DeathNotices::OnDied));
    ASSERT_EQ(AIBinder_linkToDeath(remote.get(), recipient.get(), deaths), STATUS_OK);
    if (full) {
        int32_t result = 0;
        ASSERT_EQ(AddOne(remote.get(), i, &result), STATUS_OK);
        ASSERT_EQ(result, i + 1);
        ASSERT_EQ(Keep(remote.get(), callback), STATUS_OK);
        ByteQueue clientQueue(serviceQueue->dupeDesc(), false);
        ASSERT_TRUE(clientQueue.isValid());
        const int8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        ASSERT_TRUE(clientQueue.writeBlocking(block, sizeof(block), 0x2, 0x1, 0, serviceFlag));
        sim::ScopedProcess scope(service);
        int8_t taken[8];
        ASSERT_TRUE(serviceQueue->readBlocking(taken, sizeof(taken), 0x1, 0x2, 0, serviceFlag));
    }

    sim::KillProcess(service);
    if (serviceFlag != nullptr) EventFlag::deleteEventFlag(&serviceFlag);
    serviceQueue.reset();
    ASSERT_TRUE(deaths->WaitFor(i));
    // The recovery: what the client held of the dead instance goes.
    remote.set(nullptr);
    recipient.set(nullptr);
    sim::TraceClear();
}

// 100,000 deaths and recoveries in one process (fewer in sanitizer builds and under emulation):
// after a warm-up of a tenth of the run (at least 1,000), memory may grow by at most 16 bytes a
// death besides its noise (2 MiB of resident size, 256 KiB of heap in use). A stand-in that kept a
// killed process's records (about 1 KiB each) or its queue's would exceed this many times over.
TEST(BinderMemoryTest, KilledProcessesGiveBackTheirMemory) {
    ABinderProcess_startThreadPool();
    const int deaths = DeathCount();
    const int warmUp = std::max(1000, deaths / 10);
    auto state = std::make_shared<ProbeState>();
    ndk::SpAIBinder callback = NewProbe(sim::ClientProcess(), state);
    DeathNotices notices;
    size_t afterWarmUp = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= warmUp + deaths; ++i) {
        ASSERT_NO_FATAL_FAILURE(LiveAndDie(i, &notices, state, callback.get()));
        if (i == warmUp) afterWarmUp = jovtest::MemoryInUse();
    }
    ASSERT_TRUE(sim::WaitServiceManagerIdle(kEventually));
    ASSERT_TRUE(sim::WaitClientIdle(kEventually));
    const size_t atEnd = jovtest::MemoryInUse();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double perDeath =
        (static_cast<double>(atEnd) - static_cast<double>(afterWarmUp)) / deaths;
    std::printf(
        "%d deaths after a warm-up of %d in %.1f s: %s %zu KiB after the warm-up, "
        "%zu KiB at the end, %.1f bytes a death\n",
        deaths, warmUp, seconds, jovtest::MemoryInUseName(), afterWarmUp / 1024, atEnd / 1024,
        perDeath);
    const size_t bound = jovtest::kMemoryNoise + 16 * static_cast<size_t>(deaths);
    EXPECT_LE(atEnd, afterWarmUp + bound);
    state->Release();
}

}  // namespace
