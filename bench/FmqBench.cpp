// JovFmsqWriter throughput against AidlMessageQueue::writeBlocking called directly, on a queue of
// the same size (twice the write) with the same reader: the fake service's own, which drains the
// queue as data arrives. Both sides wait for room the same way (read bit 0x2, write bit 0x1,
// 500 ms), so the difference is what the library adds to a write.
//
// The fake service keeps one queue per instance and every byte its reader takes, so each run
// starts on a fresh instance: the library's queue is made by its first write on that connection,
// the direct queue by a ConfigureFmqSyncInput call on a proxy of the same instance.

#include <aidl/android/hardware/common/fmq/MQDescriptor.h>
#include <aidl/android/hardware/common/fmq/SynchronizedReadWrite.h>
#include <benchmark/benchmark.h>
#include <fmq/AidlMessageQueue.h>
#include <fmq/EventFlag.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "BenchSupport.h"
#include "JovClient.h"

namespace jovbench {
namespace {

using ::aidl::android::hardware::common::fmq::MQDescriptor;
using ::aidl::android::hardware::common::fmq::SynchronizedReadWrite;
using ::android::hardware::EventFlag;
using Queue = ::android::AidlMessageQueue<int8_t, SynchronizedReadWrite>;

constexpr uint32_t kReadNotification = 0x2;
constexpr uint32_t kWriteNotification = 0x1;
constexpr int64_t kWriteTimeoutNs = 500000000;
std::vector<uint8_t> Message(int64_t length) {
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    return bytes;
}

void BM_FmsqWriter(benchmark::State& state) {
    const int len = static_cast<int>(state.range(0));
    BenchService& service = BenchService::Get();
    if (!service.FreshInstance()) {
        state.SkipWithError("no fresh instance");
        return;
    }
    std::vector<uint8_t> message = Message(len);
    // The first write connects and configures the queue (2 x len).
    if (JovFmsqWriter(message.data(), len) != 1) {
        state.SkipWithError("the configuring write failed");
        return;
    }
    service.NoteLibraryConnected();
    int64_t failures = 0;
    for (auto _ : state) {
        if (JovFmsqWriter(message.data(), len) != 1) ++failures;
    }
    state.SetBytesProcessed(state.iterations() * len);
    if (failures != 0) state.SkipWithError("a write failed");
}
BENCHMARK(BM_FmsqWriter)->Arg(64)->Arg(4096)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FmqWriteBlocking(benchmark::State& state) {
    const int len = static_cast<int>(state.range(0));
    BenchService& service = BenchService::Get();
    const std::shared_ptr<IJOV> proxy = service.FreshDirectProxy(state);
    if (proxy == nullptr) return;
    std::unique_ptr<Queue> queue;
    {
        MQDescriptor<int8_t, SynchronizedReadWrite> desc;
        int32_t result = -22;
        const ::ndk::ScopedAStatus status = proxy->ConfigureFmqSyncInput(2 * len, &desc, &result);
        if (!status.isOk() || result != 0) {
            state.SkipWithError("ConfigureFmqSyncInput failed");
            return;
        }
        queue = std::make_unique<Queue>(desc, true);
    }
    EventFlag* flag = nullptr;
    if (!queue->isValid() ||
        EventFlag::createEventFlag(queue->getEventFlagWord(), &flag) != ::android::OK) {
        state.SkipWithError("unusable queue");
        return;
    }
    std::vector<uint8_t> message = Message(len);
    const int8_t* bytes = reinterpret_cast<const int8_t*>(message.data());
    const size_t count = static_cast<size_t>(len);
    // Like the library's configuring write, one write before the timed ones.
    int64_t failures = queue->writeBlocking(bytes, count, kReadNotification, kWriteNotification,
                                            kWriteTimeoutNs, flag)
                           ? 0
                           : 1;
    for (auto _ : state) {
        if (!queue->writeBlocking(bytes, count, kReadNotification, kWriteNotification,
                                  kWriteTimeoutNs, flag)) {
            ++failures;
        }
    }
    state.SetBytesProcessed(state.iterations() * len);
    EventFlag::deleteEventFlag(&flag);
    queue.reset();
    if (failures != 0) state.SkipWithError("a write failed");
}
BENCHMARK(BM_FmqWriteBlocking)->Arg(64)->Arg(4096)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace jovbench
