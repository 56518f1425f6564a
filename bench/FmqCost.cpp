// The queue's price per call, counted in instructions rather than timed (scripts/fmq-cost runs it
// under callgrind, which collects inside the measured function only, and divides by the calls).
//
//   jov_fmq_cost blocking|locked|wake|library LENGTH
//
// blocking: writeBlocking of LENGTH bytes with room (read bit 0x2, write bit 0x1, 500 ms, a flag
//           of the writer's own, as the library calls it);
// locked:   the same under a pthread mutex locked and unlocked around it (the baseline of the
//           library's write, which holds its client lock);
// wake:     write of LENGTH bytes, then wake of the write bit;
// library:  JovFmsqWriter of LENGTH bytes with room, to the fake service.
//
// Each is kCalls calls of one function that is never inlined, on a queue that always has room:
// the writes with room of the queue benchmark. The queue of the first two holds 64 KiB; when the
// next write would not fit, the program takes everything out, outside the measured function. The
// library's queue is configured by a first write of 8 MiB (so it holds 16 MiB, more than the
// measured writes), and the fake service's reader pauses a second before it takes anything. The
// write bit stays set from the first wake, as nobody (or a pausing reader) clears it, so every
// measured wake finds it set and makes no system call, as in the benchmark.

#include <aidl/android/hardware/common/fmq/SynchronizedReadWrite.h>
#include <android/binder_process.h>
#include <fmq/AidlMessageQueue.h>
#include <fmq/EventFlag.h>
#include <pthread.h>
#include <sim/Runtime.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FakeJovService.h"
#include "JovClient.h"

namespace {

using ::aidl::android::hardware::common::fmq::SynchronizedReadWrite;
using ::android::hardware::EventFlag;
using Queue = ::android::AidlMessageQueue<int8_t, SynchronizedReadWrite>;

constexpr uint32_t kReadNotification = 0x2;
constexpr uint32_t kWriteNotification = 0x1;
constexpr int64_t kWriteTimeoutNs = 500000000;
constexpr size_t kQueueSize = 64 << 10;
constexpr int kCalls = 1000;
constexpr int kLibraryFirstWrite = 8 << 20;

struct Writer {
    std::unique_ptr<Queue> queue;
    EventFlag* flag = nullptr;
};

}  // namespace

// The measured functions, by these names.
extern "C" __attribute__((noinline)) bool FmqCostWriteBlocking(Writer* w, const int8_t* data,
                                                               size_t count) {
    return w->queue->writeBlocking(data, count, kReadNotification, kWriteNotification,
                                   kWriteTimeoutNs, w->flag);
}

// The baseline of the library's write: writeBlocking under a lock of the writer's own.
pthread_mutex_t g_writerLock = PTHREAD_MUTEX_INITIALIZER;

extern "C" __attribute__((noinline)) bool FmqCostLockedWriteBlocking(Writer* w, const int8_t* data,
                                                                     size_t count) {
    pthread_mutex_lock(&g_writerLock);
    const bool written = w->queue->writeBlocking(data, count, kReadNotification, kWriteNotification,
                                                 kWriteTimeoutNs, w->flag);
    pthread_mutex_unlock(&g_writerLock);
    return written;
}

extern "C" __attribute__((noinline)) bool FmqCostWriteAndWake(Writer* w, const int8_t* data,
                                                              size_t count) {
    if (!w->queue->write(data, count)) return false;
    w->flag->wake(kWriteNotification);
    return true;
}

extern "C" __attribute__((noinline)) int FmqCostJovFmsqWriter(uint8_t* data, int len) {
    return JovFmsqWriter(data, len);
}

namespace {

// The bytes of every write, at the same place in their page as a queue's ring in its own, as the
// queue benchmark places them (the copy's cost depends on how the two lie).
uint8_t* Message() {
    constexpr size_t kPage = 4096;
    static std::vector<uint8_t> storage(kLibraryFirstWrite + 2 * kPage);
    const uintptr_t start = reinterpret_cast<uintptr_t>(storage.data());
    const uintptr_t ring = reinterpret_cast<uintptr_t>(Queue(64, false).getRingBufferPtr());
    uint8_t* bytes = storage.data() + (kPage - start % kPage) + ring % kPage;
    for (int i = 0; i < kLibraryFirstWrite; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    return bytes;
}

enum class Mode { kBlocking, kLocked, kWake };

int RunQueue(Mode mode, size_t length, const int8_t* data) {
    Writer w;
    w.queue = std::make_unique<Queue>(kQueueSize, true);
    if (!w.queue->isValid() ||
        EventFlag::createEventFlag(w.queue->getEventFlagWord(), &w.flag) != ::android::OK) {
        std::fprintf(stderr, "no queue\n");
        return 1;
    }
    std::vector<int8_t> sink(kQueueSize);
    int failures = 0;
    for (int i = 0; i < kCalls; ++i) {
        if (w.queue->availableToWrite() < length) {
            if (!w.queue->read(sink.data(), w.queue->availableToRead())) ++failures;
        }
        const bool written = mode == Mode::kBlocking ? FmqCostWriteBlocking(&w, data, length)
                             : mode == Mode::kLocked ? FmqCostLockedWriteBlocking(&w, data, length)
                                                     : FmqCostWriteAndWake(&w, data, length);
        if (!written) ++failures;
    }
    EventFlag::deleteEventFlag(&w.flag);
    if (failures != 0) std::fprintf(stderr, "%d writes or reads failed\n", failures);
    return failures == 0 ? 0 : 1;
}

int RunLibrary(size_t length, uint8_t* data) {
    if (length * kCalls > static_cast<size_t>(kLibraryFirstWrite)) {
        std::fprintf(stderr, "at most %d bytes a write\n", kLibraryFirstWrite / kCalls);
        return 2;
    }
    ABinderProcess_startThreadPool();
    jovtest::FakeJovService fake;
    fake.SetQueueMode(jovtest::QueueMode::kSlowRead, std::chrono::seconds(1));
    fake.SetReaderKeepsBytes(false);
    fake.Start();
    int failures = 0;
    if (JovFmsqWriter(data, kLibraryFirstWrite) != 1) {
        std::fprintf(stderr, "the configuring write failed\n");
        ++failures;
    }
    for (int i = 0; failures == 0 && i < kCalls; ++i) {
        if (FmqCostJovFmsqWriter(data, static_cast<int>(length)) != 1) ++failures;
    }
    if (failures != 0) std::fprintf(stderr, "a library write failed\n");
    fake.SetDeclared(false);
    fake.Kill();
    sim::WaitClientIdle(std::chrono::seconds(120));
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: jov_fmq_cost blocking|locked|wake|library LENGTH\n");
        return 2;
    }
    const std::string mode = argv[1];
    const size_t length = static_cast<size_t>(std::strtoul(argv[2], nullptr, 10));
    uint8_t* data = Message();
    if (mode == "library") return RunLibrary(length, data);
    if ((mode != "blocking" && mode != "locked" && mode != "wake") || length == 0 ||
        length > kQueueSize) {
        std::fprintf(stderr, "usage: jov_fmq_cost blocking|locked|wake|library LENGTH\n");
        return 2;
    }
    return RunQueue(mode == "blocking" ? Mode::kBlocking
                    : mode == "locked" ? Mode::kLocked
                                       : Mode::kWake,
                    length, reinterpret_cast<const int8_t*>(data));
}
