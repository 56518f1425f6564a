#include <android/log.h>
#include <cutils/ashmem.h>
#include <fmq/MessageQueueBase.h>
#include <sim/Trace.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <limits>

#include "EventFlagFactory.h"

namespace android {
namespace hardware {
namespace details {

namespace {

constexpr const char* kTag = "FMQ";
constexpr int64_t kNanosPerSecond = 1000000000;
constexpr uint64_t kCounterSize = sizeof(uint64_t);
constexpr uint64_t kEventFlagWordSize = sizeof(uint32_t);

static_assert(sizeof(std::atomic<uint64_t>) == sizeof(uint64_t) &&
                  std::atomic<uint64_t>::is_always_lock_free,
              "the counters are shared with other processes as plain 64-bit words");

// The clock of the time-outs of blocking reads and writes: it goes on while the device sleeps.
int64_t BootTimeNanos() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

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
    mRingSize = 0;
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
    const uint64_t needed = index == DATAPTRPOS      ? 0
                            : index == EVFLAGWORDPOS ? kEventFlagWordSize
                                                     : kCounterSize;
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
    if (grantor.extent < needed) {
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "%s grantor's extent %" PRIu64 " is smaller than %" PRIu64,
                            GrantorName(index), grantor.extent, needed);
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
    mFlavor = flavor;
    mQuantum = quantum;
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
    mRingSize = static_cast<size_t>(grantors[DATAPTRPOS].extent);
    mRing = static_cast<uint8_t*>(ring);
    if (word != nullptr) {
        // The flag keeps the word's address; it touches the word only when used.
        mEvFlagWord = static_cast<std::atomic<uint32_t>*>(word);
        mEventFlag = EventFlagFactory::Create(mEvFlagWord);
    }
    return true;
}

size_t QueueRing::AvailableToReadBytes() const {
    if (!IsValid()) return 0;
    uint64_t written = mWritePtr->load(std::memory_order_acquire);
    uint64_t read = mReadPtr->load(std::memory_order_acquire);
    if (written < read) {
        // Counters only grow, and the reader never passes the writer: the other side's memory is
        // corrupt. Nothing is readable, so the whole ring counts as free.
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "The write or read pointer has become corrupted. Reading from the "
                            "queue is no longer possible.");
        return 0;
    }
    // Not bounded by the ring: a read that finds more than the ring holds fails (see BeginRead).
    const uint64_t available = written - read;
    return available > std::numeric_limits<size_t>::max() ? std::numeric_limits<size_t>::max()
                                                          : static_cast<size_t>(available);
}

size_t QueueRing::AvailableToWriteBytes() const {
    if (!IsValid()) return 0;
    if (mFlavor != kSynchronizedReadWrite) return mRingSize;
    const size_t used = AvailableToReadBytes();
    return used > mRingSize ? 0 : mRingSize - used;
}

bool QueueRing::BeginWrite(size_t count, size_t* offset) const {
    if (!IsValid() || count > QuantumCount()) return false;
    const size_t bytes = count * mQuantum;
    if (mFlavor == kSynchronizedReadWrite && bytes > AvailableToWriteBytes()) return false;
    const uint64_t written = mWritePtr->load(std::memory_order_relaxed);
    if (written % mQuantum != 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "The write counter (%" PRIu64
                            ") is not a multiple of the element size %zu. Writing to the queue "
                            "is no longer possible.",
                            written, mQuantum);
        return false;
    }
    *offset = static_cast<size_t>(written % mRingSize);
    return true;
}

bool QueueRing::CommitWrite(size_t count) {
    if (!IsValid() || count > QuantumCount()) return false;
    uint64_t written = mWritePtr->load(std::memory_order_relaxed);
    mWritePtr->store(written + count * mQuantum, std::memory_order_release);
    return true;
}

bool QueueRing::BeginRead(size_t count, size_t* offset) const {
    if (!IsValid()) return false;
    uint64_t written = mWritePtr->load(std::memory_order_acquire);
    uint64_t read = mReadPtr->load(std::memory_order_relaxed);
    if (written % mQuantum != 0 || read % mQuantum != 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "The write or read counter (%" PRIu64 ", %" PRIu64
                            ") is not a multiple of the element size %zu. Reading from the queue "
                            "is no longer possible.",
                            written, read, mQuantum);
        return false;
    }
    if (written - read > mRingSize) {
        // Overrun by the writer (unsynchronized), or corrupt counters (either flavour): what is
        // there is lost, and reading starts again at the write counter.
        mReadPtr->store(written, std::memory_order_release);
        return false;
    }
    if (count > QuantumCount() || count * mQuantum > written - read) return false;
    *offset = static_cast<size_t>(read % mRingSize);
    return true;
}

bool QueueRing::CommitRead(size_t count) {
    if (!IsValid() || count > QuantumCount()) return false;
    uint64_t read = mReadPtr->load(std::memory_order_relaxed);
    uint64_t written = mWritePtr->load(std::memory_order_acquire);
    // Overwritten (or corrupted) while it was being read.
    if (written - read > mRingSize) {
        mReadPtr->store(written, std::memory_order_release);
        return false;
    }
    mReadPtr->store(read + count * mQuantum, std::memory_order_release);
    return true;
}

bool QueueRing::Write(const void* data, size_t count) {
    size_t offset = 0;
    if (!BeginWrite(count, &offset)) return false;
    const size_t bytes = count * mQuantum;
    const size_t first = bytes < mRingSize - offset ? bytes : mRingSize - offset;
    std::memcpy(mRing + offset, data, first);
    std::memcpy(mRing, static_cast<const uint8_t*>(data) + first, bytes - first);
    return CommitWrite(count);
}

bool QueueRing::Read(void* data, size_t count) {
    size_t offset = 0;
    if (!BeginRead(count, &offset)) return false;
    const size_t bytes = count * mQuantum;
    const size_t first = bytes < mRingSize - offset ? bytes : mRingSize - offset;
    std::memcpy(data, mRing + offset, first);
    std::memcpy(static_cast<uint8_t*>(data) + first, mRing, bytes - first);
    return CommitRead(count);
}

namespace {

// The loop shared by blocking writes and reads: `attempt` until it succeeds, waiting for
// `waitBits` between attempts, within `timeOutNanos` in all (0: no limit); then wakes `wakeBits`.
template <typename Attempt>
bool Blocking(const char* what, Attempt attempt, uint32_t waitBits, uint32_t wakeBits,
              int64_t timeOutNanos, EventFlag* evFlag) {
    const bool shouldTimeOut = timeOutNanos != 0;
    int64_t previous = shouldTimeOut ? BootTimeNanos() : 0;
    bool result = attempt();
    while (!result) {
        if (shouldTimeOut) {
            int64_t now = BootTimeNanos();
            timeOutNanos -= now - previous;
            previous = now;
            if (timeOutNanos <= 0) {
                // The time ran out between two waits: one last try decides.
                result = attempt();
                break;
            }
        }
        uint32_t efState = 0;
        status_t status = evFlag->wait(waitBits, &efState, timeOutNanos, true /* retry */);
        if (status == TIMED_OUT) break;
        if (status != NO_ERROR) {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "%s: event flag wait failed: %d", what,
                                status);
            break;
        }
        if ((efState & waitBits) != 0) result = attempt();
    }
    if (result && wakeBits != 0) evFlag->wake(wakeBits);
    return result;
}

}  // namespace

bool QueueRing::WriteBlocking(const void* data, size_t count, uint32_t readNotification,
                              uint32_t writeNotification, int64_t timeOutNanos, EventFlag* evFlag) {
    if (evFlag == nullptr) {
        evFlag = mEventFlag;
        if (evFlag == nullptr) {
            __android_log_print(ANDROID_LOG_ERROR, kTag,
                                "writeBlocking: no event flag given and the queue has none");
            return false;
        }
    }
    if (!IsValid() || readNotification == 0 || count > QuantumCount()) return false;
    return Blocking(
        "writeBlocking", [&] { return Write(data, count); }, readNotification, writeNotification,
        timeOutNanos, evFlag);
}

bool QueueRing::ReadBlocking(void* data, size_t count, uint32_t readNotification,
                             uint32_t writeNotification, int64_t timeOutNanos, EventFlag* evFlag) {
    if (evFlag == nullptr) {
        evFlag = mEventFlag;
        if (evFlag == nullptr) {
            __android_log_print(ANDROID_LOG_ERROR, kTag,
                                "readBlocking: no event flag given and the queue has none");
            return false;
        }
    }
    if (!IsValid() || writeNotification == 0 || count > QuantumCount()) return false;
    return Blocking(
        "readBlocking", [&] { return Read(data, count); }, writeNotification, readNotification,
        timeOutNanos, evFlag);
}

}  // namespace details
}  // namespace hardware
}  // namespace android
