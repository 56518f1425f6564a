#include <android/log.h>
#include <cutils/ashmem.h>
#include <fmq/MessageQueueBase.h>
#include <sim/Trace.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <limits>

#include "EventFlagFactory.h"

namespace android {
namespace hardware {
namespace details {

namespace {

constexpr const char* kTag = "FMQ";
constexpr uint64_t kCounterSize = sizeof(uint64_t);
constexpr uint64_t kEventFlagWordSize = sizeof(uint32_t);

static_assert(sizeof(std::atomic<uint64_t>) == sizeof(uint64_t) &&
                  std::atomic<uint64_t>::is_always_lock_free,
              "the counters are shared with other processes as plain 64-bit words");

size_t PageSize() {
    long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<size_t>(size) : 4096;
}

const char* GrantorName(size_t index) {
    switch (index) {
        case READPTRPOS:
            return "read counter";
        case WRITEPTRPOS:
            return "write counter";
        case DATAPTRPOS:
            return "data";
        default:
            return "event flag word";
    }
}

// Memory for a queue, sized and zeroed: an ashmem region, as libfmq makes it; -1 (logged) on
// failure.
int CreateSharedMemory(const char* name, uint64_t size) {
    if (size > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "queue memory of %" PRIu64 " bytes too large",
                            size);
        return -1;
    }
    int fd = ashmem_create_region(name, static_cast<size_t>(size));
    if (fd < 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "ashmem_create_region failed: %s",
                            strerror(errno));
        return -1;
    }
    return fd;
}

uint64_t RoundUpToPage(uint64_t size) {
    uint64_t page = PageSize();
    return (size + page - 1) / page * page;
}

}  // namespace

QueueRing::~QueueRing() {
    UnmapAll();
}

void QueueRing::UnmapAll() {
    if (mEventFlag != nullptr) {
        EventFlagFactory::Destroy(mEventFlag);
        mEventFlag = nullptr;
    }
    for (const Mapping& m : mMappings) munmap(m.address, m.length);
    mMappings.clear();
    mReadPtr = nullptr;
    mWritePtr = nullptr;
    mRing = nullptr;
    mEvFlagWord = nullptr;
}

void QueueRing::TraceCreated(const void* queue, bool valid) {
    sim::TraceRecord({sim::TraceKind::kQueueCreate, "", queue, nullptr, valid ? 1 : 0});
}

void QueueRing::TraceDestroyed(const void* queue) {
    sim::TraceRecord({sim::TraceKind::kQueueDestroy, "", queue, nullptr, 0});
}

bool QueueRing::CreateMemory(size_t quantum, size_t count, bool eventFlagWord,
                             base::unique_fd bufferFd, size_t bufferSize,
                             std::vector<GrantorDescriptor>* grantors,
                             std::vector<base::unique_fd>* fds) {
    grantors->clear();
    fds->clear();
    if (count == 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "a queue needs at least one element");
        return false;
    }
    if (quantum == 0 || count > std::numeric_limits<int32_t>::max() / quantum) {
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "a queue of %zu elements of %zu bytes is too large", count, quantum);
        return false;
    }
    const uint64_t ringBytes = static_cast<uint64_t>(count) * quantum;
    const bool ownBuffer = bufferFd.ok();
    if (ownBuffer && bufferSize < ringBytes) {
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "buffer of %zu bytes is smaller than the queue's %" PRIu64 " bytes",
                            bufferSize, ringBytes);
        return false;
    }

    // Counters first, then the ring (in this memory or at the start of the caller's buffer),
    // then the event-flag word on the next 8-byte boundary.
    const uint64_t ringOffset = 2 * kCounterSize;
    const uint64_t wordOffset =
        ownBuffer ? ringOffset : alignToWordBoundary(ringOffset + ringBytes);
    const uint64_t metaSize = eventFlagWord ? wordOffset + kEventFlagWordSize : wordOffset;
    if (wordOffset > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "queue of %" PRIu64 " bytes is too large",
                            ringBytes);
        return false;
    }
    base::unique_fd memory(CreateSharedMemory("fmq", RoundUpToPage(metaSize)));
    if (!memory.ok()) return false;

    fds->push_back(std::move(memory));
    grantors->push_back({0, 0, 0, kCounterSize});
    grantors->push_back({0, 0, static_cast<uint32_t>(kCounterSize), kCounterSize});
    if (ownBuffer) {
        fds->push_back(std::move(bufferFd));
        grantors->push_back({0, 1, 0, ringBytes});
    } else {
        grantors->push_back({0, 0, static_cast<uint32_t>(ringOffset), ringBytes});
    }
    if (eventFlagWord) {
        grantors->push_back({0, 0, static_cast<uint32_t>(wordOffset), kEventFlagWordSize});
    }
    return true;
}

void* QueueRing::MapGrantor(size_t index, const std::vector<GrantorDescriptor>& grantors,
                            const std::vector<base::unique_fd>& fds) {
    // A grantor's shape is checked only now, when its turn to be mapped comes.
    const GrantorDescriptor& grantor = grantors[index];
    const uint64_t page = PageSize();
    if (grantor.fdIndex >= fds.size()) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s grantor names file descriptor %u of %zu",
                            GrantorName(index), grantor.fdIndex, fds.size());
        return nullptr;
    }
    if (!isAlignedToWordBoundary(grantor.offset)) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s grantor's offset %u is not 8-byte aligned",
                            GrantorName(index), grantor.offset);
        return nullptr;
    }
    // The mapping starts at the page below the offset and must be counted in an int; the offset
    // itself is not limited.
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) - page;
    if (grantor.extent > limit) {
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "%s grantor's extent %" PRIu64 " is larger than %" PRIu64,
                            GrantorName(index), grantor.extent, limit);
        return nullptr;
    }

    // The whole extent is mapped, whatever the size of the memory: pages past its end fault with
    // SIGBUS when touched.
    const int fd = fds[grantor.fdIndex].get();
    const uint64_t mapOffset = grantor.offset / page * page;
    const uint64_t length = grantor.offset - mapOffset + grantor.extent;
    void* address = mmap(nullptr, static_cast<size_t>(length), PROT_READ | PROT_WRITE, MAP_SHARED,
                         fd, static_cast<off_t>(mapOffset));
    if (address == MAP_FAILED) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "mmap of %" PRIu64 " bytes failed: %s", length,
                            strerror(errno));
        return nullptr;
    }
    mMappings.push_back({address, static_cast<size_t>(length)});
    return static_cast<uint8_t*>(address) + (grantor.offset - mapOffset);
}

bool QueueRing::Map(const std::vector<GrantorDescriptor>& grantors,
                    const std::vector<base::unique_fd>& fds, size_t quantum, size_t expectedQuantum,
                    MQFlavor flavor, bool resetPointers) {
    UnmapAll();
    if (grantors.size() < kMinGrantorCount) {
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "descriptor has %zu grantors, fewer than the %zu a queue needs",
                            grantors.size(), kMinGrantorCount);
        return false;
    }
    if (quantum != expectedQuantum) {
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "descriptor's quantum %zu differs from the element size %zu", quantum,
                            expectedQuantum);
        return false;
    }
    if (grantors[DATAPTRPOS].extent == 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "descriptor's data region is empty");
        return false;
    }
    const bool withWord = grantors.size() >= kMinGrantorCountForEvFlagSupport;
    // The least a counter or the flag word needs, checked for every grantor before any is
    // mapped: so a descriptor refused here has touched nothing, not even counters past the end
    // of their memory. Not logged.
    if (grantors[READPTRPOS].extent < kCounterSize || grantors[WRITEPTRPOS].extent < kCounterSize ||
        (withWord && grantors[EVFLAGWORDPOS].extent < kEventFlagWordSize)) {
        return false;
    }

    // One grantor at a time: read counter, write counter, data, event-flag word. The size of the
    // memory behind a file descriptor is never asked: a region reaching past its end is mapped
    // all the same. With `resetPointers` both counters are written as soon as both are mapped,
    // before the data grantor is even checked: a counter past the end of its memory faults here,
    // and a descriptor refused for its data grantor has had its counters zeroed.
    void* readPtr = MapGrantor(READPTRPOS, grantors, fds);
    void* writePtr = readPtr != nullptr ? MapGrantor(WRITEPTRPOS, grantors, fds) : nullptr;
    if (writePtr == nullptr) {
        UnmapAll();
        return false;
    }
    mWritePtr = static_cast<std::atomic<uint64_t>*>(writePtr);
    // The unsynchronized flavour's reader counts for itself; the shared read counter stays
    // unused.
    mReadPtr = flavor == kSynchronizedReadWrite ? static_cast<std::atomic<uint64_t>*>(readPtr)
                                                : &mPrivateReadPtr;
    if (resetPointers) {
        mReadPtr->store(0, std::memory_order_release);
        mWritePtr->store(0, std::memory_order_release);
    } else if (flavor != kSynchronizedReadWrite) {
        mReadPtr->store(0, std::memory_order_release);
    }

    void* ring = MapGrantor(DATAPTRPOS, grantors, fds);
    void* word = ring != nullptr && withWord ? MapGrantor(EVFLAGWORDPOS, grantors, fds) : nullptr;
    if (ring == nullptr || (withWord && word == nullptr)) {
        UnmapAll();
        return false;
    }
    mRing = static_cast<uint8_t*>(ring);
    if (word != nullptr) {
        // The flag keeps the word's address; it touches the word only when used.
        mEvFlagWord = static_cast<std::atomic<uint32_t>*>(word);
        mEventFlag = EventFlagFactory::Create(mEvFlagWord);
    }
    return true;
}

void LogQueueError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    __android_log_vprint(ANDROID_LOG_ERROR, kTag, format, args);
    va_end(args);
}

}  // namespace details
}  // namespace hardware
}  // namespace android
