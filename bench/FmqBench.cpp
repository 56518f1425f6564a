// JovFmsqWriter against AidlMessageQueue::writeBlocking called directly on a queue of the same
// size with the same reader, the fake service's own (a thread of its process that waits for the
// write bit and takes what is there). Both sides wait for room the same way (read bit 0x2, write
// bit 0x1, 500 ms).
//
// Two settings:
// - With room, the library's own cost per write: the first write is so long (32 KiB) that the
//   queue, twice its length, never fills, and the 64-byte and 4 KiB writes that follow never
//   wait. They are timed in batches while the reader pauses (it has been woken by an untimed
//   write and waits 1 ms before it takes anything), so no timed write wakes a sleeping thread
//   either: each costs the copy, the counters, the flag's bit, and what the library adds (the
//   lock, the connection check). Between batches, untimed, the reader takes everything; it
//   counts the bytes without copying them out, and its largest backlog shows that no write
//   could have waited. The writer runs alone on one core, the reader on another.
//   The library holds its client lock across a write, as a host with more than one writing
//   thread would have to hold a lock of its own, so the baseline is writeBlocking under a
//   pthread mutex locked and unlocked around each write: the difference is what the library
//   adds beyond its lock. The bare writeBlocking, an uncontended lock and unlock on their own,
//   and the locked writeBlocking behind an exported call into a shared library of its own (what
//   the call into a library costs by itself), are measured alongside, for information.
// - Blocked, for information: the queue is twice the write, as a first write of that length
//   makes it, so every other write waits for the reader to wake and take the data, and costs a
//   thread hand-off that the scheduler decides. The library's queue is that small only while the
//   process has asked it for no longer block (it keeps room for the longest one): its runs that
//   come after a run with room write into a larger queue without waiting, and say so.
//
// The fake service keeps one queue per instance, so each run starts on a fresh instance: the
// library's queue is made by its first write on that connection, the direct queue by a
// ConfigureFmqSyncInput call on a proxy of the same instance.

#include <aidl/android/hardware/common/fmq/MQDescriptor.h>
#include <aidl/android/hardware/common/fmq/SynchronizedReadWrite.h>
#include <benchmark/benchmark.h>
#include <fmq/AidlMessageQueue.h>
#include <fmq/EventFlag.h>
#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "BenchSupport.h"
#include "FmqBaseline.h"
#include "JovClient.h"

namespace jovbench {
namespace {

using ::aidl::android::hardware::common::fmq::MQDescriptor;
using ::aidl::android::hardware::common::fmq::SynchronizedReadWrite;
using ::android::hardware::EventFlag;
using jovtest::QueueMode;
using Queue = ::android::AidlMessageQueue<int8_t, SynchronizedReadWrite>;

constexpr uint32_t kReadNotification = 0x2;
constexpr uint32_t kWriteNotification = 0x1;
constexpr int64_t kWriteTimeoutNs = 500000000;
// The runs with room. The first write is 32 KiB, so the queue is 64 KiB. Each batch, two untimed
// writes and the timed ones, fills half of it, and the reader takes everything between batches:
// the queue never holds more than half its size, and the writes go round the same 64 KiB, which
// stay in the writer's cache.
constexpr int64_t kRoomyFirstWrite = 32 << 10;
constexpr int64_t kBatchesPerRun = 32;
constexpr std::chrono::milliseconds kReaderPause{1};
// What the reader still does after it has counted what it took, before it waits again.
constexpr std::chrono::microseconds kSettle{20};
// How long a woken reader takes to clear the flag's bit and start its pause.
constexpr std::chrono::microseconds kWakeUp{100};

// The bytes of every write (the first write with room is the longest), at the same place in
// their page as the queue's ring in its own (measured on a queue of our own): a copy whose source
// and destination lie differently in their pages takes three to twenty times as long at 4 KiB on
// some machines, which would hide what the library adds.
uint8_t* Message() {
    static uint8_t* bytes = [] {
        const size_t page = 4096;
        const size_t offset =
            reinterpret_cast<uintptr_t>(Queue(64, false).getRingBufferPtr()) % page;
        auto* b = static_cast<uint8_t*>(std::aligned_alloc(page, kRoomyFirstWrite + page)) + offset;
        for (int64_t i = 0; i < kRoomyFirstWrite; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
        return b;
    }();
    return bytes;
}

// The direct side: a queue from ConfigureFmqSyncInput on a proxy of a fresh instance, with its
// own event flag, as the library makes it.
class DirectQueue {
public:
    ~DirectQueue() {
        if (mFlag != nullptr) EventFlag::deleteEventFlag(&mFlag);
    }

    bool Configure(benchmark::State& state, int32_t size) {
        mProxy = BenchService::Get().FreshDirectProxy(state);
        if (mProxy == nullptr) return false;
        MQDescriptor<int8_t, SynchronizedReadWrite> desc;
        int32_t result = -22;
        const ::ndk::ScopedAStatus status = mProxy->ConfigureFmqSyncInput(size, &desc, &result);
        if (!status.isOk() || result != 0) {
            state.SkipWithError("ConfigureFmqSyncInput failed");
            return false;
        }
        mQueue = std::make_unique<Queue>(desc, true);
        if (!mQueue->isValid() ||
            EventFlag::createEventFlag(mQueue->getEventFlagWord(), &mFlag) != ::android::OK) {
            state.SkipWithError("unusable queue");
            return false;
        }
        return true;
    }

    // writeBlocking under a mutex behind an exported call into a shared library of its own.
    bool WriteInLibrary(uint8_t* data, int64_t length) {
        return JovBenchLockedWriteBlocking(mQueue.get(), mFlag,
                                           reinterpret_cast<const int8_t*>(data),
                                           static_cast<size_t>(length));
    }

    bool Write(uint8_t* data, int64_t length) {
        return mQueue->writeBlocking(reinterpret_cast<const int8_t*>(data),
                                     static_cast<size_t>(length), kReadNotification,
                                     kWriteNotification, kWriteTimeoutNs, mFlag);
    }

private:
    std::shared_ptr<IJOV> mProxy;
    std::unique_ptr<Queue> mQueue;
    EventFlag* mFlag = nullptr;
};

void Spin(std::chrono::microseconds duration) {
    const Clock::time_point end = Clock::now() + duration;
    while (Clock::now() < end) {
    }
}

// Spins until the reader has taken `bytes` in all and gone back to waiting on the flag. False
// (with the benchmark failed) on time-out.
bool WaitUntilTaken(benchmark::State& state, uint64_t bytes) {
    jovtest::FakeJovService& fake = BenchService::Get().Fake();
    const Clock::time_point deadline = Clock::now() + kEventually;
    while (fake.QueueReaderStats().bytes < bytes) {
        if (Clock::now() > deadline) {
            state.SkipWithError("the reader did not take every byte");
            return false;
        }
    }
    // The reader counts before it goes back to waiting.
    Spin(kSettle);
    return true;
}

// Each iteration is one batch of writes, timed as a whole, while the reader pauses: an untimed
// write wakes it, and it waits kReaderPause before it takes what is there. So no timed write
// waits for room, wakes a sleeping thread or meets the reader in the queue's memory: each costs
// the copy, the counters, setting the flag's bit, and what the library adds. Between batches,
// untimed, the reader takes everything.
template <typename Write>
void WritesWithRoom(benchmark::State& state, uint8_t* data, int64_t len, Write&& write) {
    uint64_t written = static_cast<uint64_t>(kRoomyFirstWrite);
    if (!WaitUntilTaken(state, written)) return;
    int64_t failures = 0;
    PinThreads(state, Layout::kSeparateCores);
    const int64_t writesPerBatch = kRoomyFirstWrite / len - 2;
    BatchTimer timer(state, writesPerBatch);
    for (auto _ : state) {
        if (!write(data, len)) ++failures;
        // The reader wakes, clears the flag's bit and starts its pause. A second untimed write
        // sets the bit again (a wake-up call that finds nobody waiting): the timed ones find it
        // set, as they find the queue's counters, in the writer's cache.
        Spin(kWakeUp);
        if (!write(data, len)) ++failures;
        timer.Start();
        for (int64_t i = 0; i < writesPerBatch; ++i) {
            if (!write(data, len)) ++failures;
        }
        timer.Stop();
        written += static_cast<uint64_t>((writesPerBatch + 2) * len);
        if (!WaitUntilTaken(state, written)) return;
    }
    timer.Report();
    state.SetBytesProcessed(state.iterations() * writesPerBatch * len);
    if (failures != 0) state.SkipWithError("a write failed");
    const jovtest::ReaderStats stats = BenchService::Get().Fake().QueueReaderStats();
    // The least room a write found: negative when a write may have waited.
    state.counters["room_left"] =
        static_cast<double>(2 * kRoomyFirstWrite - len) - static_cast<double>(stats.largestBacklog);
}

// The reader of the runs with room: it pauses before it reads, and keeps no bytes.
void UseReaderWithRoom() {
    jovtest::FakeJovService& fake = BenchService::Get().Fake();
    fake.SetQueueMode(QueueMode::kSlowRead, kReaderPause);
    fake.SetReaderKeepsBytes(false);
}

// The reader of the blocked path, as it always was: it takes data as soon as it arrives.
void UseReaderAsAlways() {
    jovtest::FakeJovService& fake = BenchService::Get().Fake();
    fake.SetQueueMode(QueueMode::kNormal);
    fake.SetReaderKeepsBytes(true);
}

void BM_FmsqWriterWithRoom(benchmark::State& state) {
    const int64_t len = state.range(0);
    BenchService& service = BenchService::Get();
    UseReaderWithRoom();
    if (!service.FreshInstance()) {
        state.SkipWithError("no fresh instance");
        return;
    }
    uint8_t* data = Message();
    // The first write connects and configures the queue (twice its length).
    if (JovFmsqWriter(data, static_cast<int>(kRoomyFirstWrite)) != 1) {
        state.SkipWithError("the configuring write failed");
        return;
    }
    service.NoteLibraryConnected();
    WritesWithRoom(state, data, len,
                   [](uint8_t* d, int64_t l) { return JovFmsqWriter(d, static_cast<int>(l)); });
}
BENCHMARK(BM_FmsqWriterWithRoom)
    ->Arg(64)
    ->Arg(4096)
    ->UseManualTime()
    ->Iterations(kBatchesPerRun)
    ->Unit(benchmark::kMicrosecond);

// The direct writes with room, bare or each under the lock of a writer that shares the queue
// with other threads of its own (a pthread mutex with default attributes, as the library's
// client lock, never contended here).
pthread_mutex_t g_writerLock = PTHREAD_MUTEX_INITIALIZER;

enum class Lock { kNone, kHere, kInLibrary };

void DirectWritesWithRoom(benchmark::State& state, Lock lock) {
    const int64_t len = state.range(0);
    UseReaderWithRoom();
    DirectQueue queue;
    if (!queue.Configure(state, static_cast<int32_t>(2 * kRoomyFirstWrite))) return;
    uint8_t* data = Message();
    // Like the library's configuring write, one long write before the timed ones.
    if (!queue.Write(data, kRoomyFirstWrite)) {
        state.SkipWithError("the first write failed");
        return;
    }
    if (lock == Lock::kNone) {
        WritesWithRoom(state, data, len, [&](uint8_t* d, int64_t l) { return queue.Write(d, l); });
        return;
    }
    if (lock == Lock::kInLibrary) {
        WritesWithRoom(state, data, len,
                       [&](uint8_t* d, int64_t l) { return queue.WriteInLibrary(d, l); });
        return;
    }
    WritesWithRoom(state, data, len, [&](uint8_t* d, int64_t l) {
        pthread_mutex_lock(&g_writerLock);
        const bool written = queue.Write(d, l);
        pthread_mutex_unlock(&g_writerLock);
        return written;
    });
}

void BM_FmqWriteBlockingLockedWithRoom(benchmark::State& state) {
    DirectWritesWithRoom(state, Lock::kHere);
}
BENCHMARK(BM_FmqWriteBlockingLockedWithRoom)
    ->Arg(64)
    ->Arg(4096)
    ->UseManualTime()
    ->Iterations(kBatchesPerRun)
    ->Unit(benchmark::kMicrosecond);

void BM_FmqWriteBlockingWithRoom(benchmark::State& state) {
    DirectWritesWithRoom(state, Lock::kNone);
}
BENCHMARK(BM_FmqWriteBlockingWithRoom)
    ->Arg(64)
    ->Arg(4096)
    ->UseManualTime()
    ->Iterations(kBatchesPerRun)
    ->Unit(benchmark::kMicrosecond);

// The locked writes behind a call into a shared library (FmqBaseline.h): what any entry point of
// a library pays for the call itself, for information.
void BM_FmqWriteBlockingLockedInLibraryWithRoom(benchmark::State& state) {
    DirectWritesWithRoom(state, Lock::kInLibrary);
}
BENCHMARK(BM_FmqWriteBlockingLockedInLibraryWithRoom)
    ->Arg(64)
    ->Arg(4096)
    ->UseManualTime()
    ->Iterations(kBatchesPerRun)
    ->Unit(benchmark::kMicrosecond);

// What the lock of the locked writes costs on its own: an uncontended lock and unlock, on the
// writer's core, in batches like the writes. The lock goes through the program's counting
// wrapper (BenchSupport), as the baseline's and the library's own do.
void BM_MutexLockUnlock(benchmark::State& state) {
    constexpr int64_t kPairsPerBatch = 10000;
    PinThreads(state, Layout::kSeparateCores);
    BatchTimer timer(state, kPairsPerBatch);
    for (auto _ : state) {
        timer.Start();
        for (int64_t i = 0; i < kPairsPerBatch; ++i) {
            pthread_mutex_lock(&g_writerLock);
            benchmark::ClobberMemory();
            pthread_mutex_unlock(&g_writerLock);
        }
        timer.Stop();
    }
    timer.Report();
}
BENCHMARK(BM_MutexLockUnlock)->UseManualTime();

// The writes of the blocked path, timed as a whole as they always were.
template <typename Write>
void BlockedWrites(benchmark::State& state, uint8_t* data, int64_t len, Write&& write) {
    int64_t failures = 0;
    PinThreads(state, Layout::kSeparateCores);
    for (auto _ : state) {
        if (!write(data, len)) ++failures;
    }
    state.SetBytesProcessed(state.iterations() * len);
    if (failures != 0) state.SkipWithError("a write failed");
}

void BM_FmsqWriter(benchmark::State& state) {
    const int len = static_cast<int>(state.range(0));
    BenchService& service = BenchService::Get();
    UseReaderAsAlways();
    if (!service.FreshInstance()) {
        state.SkipWithError("no fresh instance");
        return;
    }
    uint8_t* data = Message();
    // The first write connects and configures the queue (2 x len).
    if (JovFmsqWriter(data, len) != 1) {
        state.SkipWithError("the configuring write failed");
        return;
    }
    service.NoteLibraryConnected();
    // The queue holds two of the longest block the process has asked to write on any connection,
    // so after a longer block (the runs with room write 32 KiB) no write of this length waits.
    const std::vector<int32_t> sizes = service.Fake().ConfigureSizes();
    BlockedWrites(state, data, len,
                  [](uint8_t* d, int64_t l) { return JovFmsqWriter(d, static_cast<int>(l)); });
    state.counters["queue_bytes"] = sizes.empty() ? 0 : static_cast<double>(sizes.back());
}
BENCHMARK(BM_FmsqWriter)->Arg(64)->Arg(4096)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FmqWriteBlocking(benchmark::State& state) {
    const int64_t len = state.range(0);
    UseReaderAsAlways();
    DirectQueue queue;
    if (!queue.Configure(state, static_cast<int32_t>(2 * len))) return;
    uint8_t* data = Message();
    // Like the library's configuring write, one write before the timed ones.
    if (!queue.Write(data, len)) {
        state.SkipWithError("the first write failed");
        return;
    }
    BlockedWrites(state, data, len, [&](uint8_t* d, int64_t l) { return queue.Write(d, l); });
}
BENCHMARK(BM_FmqWriteBlocking)->Arg(64)->Arg(4096)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace jovbench
