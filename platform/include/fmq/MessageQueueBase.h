#pragma once

// A fast message queue: a ring of fixed-size elements in shared memory with a read and a write
// counter, optionally with an event-flag word through which blocking readers and writers wake
// each other. It works between processes: every party maps the same memory.

#include <android-base/unique_fd.h>
#include <fmq/EventFlag.h>
#include <fmq/MQDescriptorBase.h>
#include <time.h>

#include <atomic>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

// The transfers are compiled into the caller's own binary (no call into a library on the way to
// the ring), each as a function of its own rather than folded into every call site.
#define JOV_FMQ_OUT_OF_LINE __attribute__((noinline))

namespace android {
namespace hardware {
namespace details {

// The untyped part of a queue: maps the regions a descriptor names and holds where they are. The
// counters hold byte counts that only grow; the slot is counter % ring size. Moving data in and out
// is the typed queue's (MessageQueueBase), in this header, so that it is compiled into its caller
// with the element size a constant.
class QueueRing {
public:
    QueueRing() = default;
    ~QueueRing();
    QueueRing(const QueueRing&) = delete;
    QueueRing& operator=(const QueueRing&) = delete;

    // New shared memory for `count` elements of `quantum` bytes, in the fixed layout: read counter
    // at 0, write counter at 8, then the ring (or, with a valid `bufferFd`, the ring at offset 0 of
    // that fd), then the event-flag word if asked for. Logs and returns false on failure.
    static bool CreateMemory(size_t quantum, size_t count, bool eventFlagWord,
                             base::unique_fd bufferFd, size_t bufferSize,
                             std::vector<GrantorDescriptor>* grantors,
                             std::vector<base::unique_fd>* fds);

    // Maps what the grantors describe. Refused (logged, nothing left mapped, false) for fewer
    // than 3 grantors, a quantum other than `expectedQuantum` or an empty ring. Refused silently,
    // before anything is mapped or written, when a counter's extent is below 8 bytes or the
    // event-flag word's below 4: these minimums hold for every grantor whichever is mapped. Then
    // the grantors are checked and mapped one at a time (read counter, write counter, data,
    // event-flag word), and refused at the first with a bad fd index, a misaligned offset, an
    // extent above INT_MAX minus a page, or a failed mmap. With `resetPointers` both counters are
    // zeroed once both are mapped, before the data grantor is checked. A region is never compared
    // with the size of its memory: the whole extent is mapped, and touching a page past the
    // memory's end raises SIGBUS (with `resetPointers`, in here already for a counter). With an
    // event-flag grantor the ring also gets an event flag of its own.
    bool Map(const std::vector<GrantorDescriptor>& grantors,
             const std::vector<base::unique_fd>& fds, size_t quantum, size_t expectedQuantum,
             MQFlavor flavor, bool resetPointers);

    bool IsValid() const { return mRing != nullptr; }

    // Record a queue's creation (with whether it is valid) and destruction in the trace of
    // platform calls. Here, in the library, so that a queue's code (inlined into its user) calls
    // only libfmq.
    static void TraceCreated(const void* queue, bool valid);
    static void TraceDestroyed(const void* queue);
    std::atomic<uint64_t>* ReadCounter() const { return mReadPtr; }
    std::atomic<uint64_t>* WriteCounter() const { return mWritePtr; }
    uint8_t* Ring() const { return mRing; }
    std::atomic<uint32_t>* EventFlagWord() const { return mEvFlagWord; }
    EventFlag* OwnEventFlag() const { return mEventFlag; }

private:
    struct Mapping {
        void* address;
        size_t length;
    };

    // Checks grantor `index`'s shape and maps it; null (logged) when refused or unmappable.
    void* MapGrantor(size_t index, const std::vector<GrantorDescriptor>& grantors,
                     const std::vector<base::unique_fd>& fds);
    void UnmapAll();

    std::vector<Mapping> mMappings;
    std::atomic<uint64_t>* mReadPtr = nullptr;
    std::atomic<uint64_t>* mWritePtr = nullptr;
    uint8_t* mRing = nullptr;
    std::atomic<uint32_t>* mEvFlagWord = nullptr;
    EventFlag* mEventFlag = nullptr;
    // The unsynchronized flavour's reader keeps its counter to itself.
    std::atomic<uint64_t> mPrivateReadPtr{0};
};

// The clock of blocking reads' and writes' time-outs: it goes on while the device sleeps.
inline int64_t BootTimeNanos() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The queue's error lines, under its tag. Out of line: only the paths that fail log.
void LogQueueError(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace details
}  // namespace hardware

template <template <typename, hardware::MQFlavor> class MQDescriptorType, typename T,
          hardware::MQFlavor flavor>
struct MessageQueueBase {
    typedef MQDescriptorType<T, flavor> Descriptor;

    // A region of the ring: `length` elements at `address`.
    class MemRegion {
    public:
        MemRegion() : MemRegion(nullptr, 0) {}
        MemRegion(T* base, size_t size) : mAddress(base), mLength(size) {}
        T* getAddress() const { return mAddress; }
        size_t getLength() const { return mLength; }
        size_t getLengthInBytes() const { return mLength * sizeof(T); }

    private:
        T* mAddress;
        size_t mLength;
    };

    // The one or two regions (the second when the ring wraps) of a zero-copy write or read.
    class MemTransaction {
    public:
        MemTransaction() = default;
        MemTransaction(const MemRegion& first, const MemRegion& second)
            : mFirst(first), mSecond(second) {}
        const MemRegion& getFirstRegion() const { return mFirst; }
        const MemRegion& getSecondRegion() const { return mSecond; }
        // The address of element `idx`, or null when out of range.
        T* getSlot(size_t idx) {
            if (idx < mFirst.getLength()) return mFirst.getAddress() + idx;
            idx -= mFirst.getLength();
            if (idx < mSecond.getLength()) return mSecond.getAddress() + idx;
            return nullptr;
        }
        // Elements `startIdx` to `startIdx + nMessages` of the transaction from `data`: one copy
        // for each region they cover.
        bool copyTo(const T* data, size_t startIdx, size_t nMessages = 1) {
            if (!inRange(startIdx, nMessages)) return false;
            const size_t firstLength = mFirst.getLength();
            if (startIdx < firstLength) {
                const size_t inFirst =
                    nMessages < firstLength - startIdx ? nMessages : firstLength - startIdx;
                std::memcpy(mFirst.getAddress() + startIdx, data, inFirst * sizeof(T));
                if (inFirst != nMessages) {
                    std::memcpy(mSecond.getAddress(), data + inFirst,
                                (nMessages - inFirst) * sizeof(T));
                }
            } else if (nMessages != 0) {
                std::memcpy(mSecond.getAddress() + (startIdx - firstLength), data,
                            nMessages * sizeof(T));
            }
            return true;
        }
        bool copyFrom(T* data, size_t startIdx, size_t nMessages = 1) {
            if (!inRange(startIdx, nMessages)) return false;
            const size_t firstLength = mFirst.getLength();
            if (startIdx < firstLength) {
                const size_t inFirst =
                    nMessages < firstLength - startIdx ? nMessages : firstLength - startIdx;
                std::memcpy(data, mFirst.getAddress() + startIdx, inFirst * sizeof(T));
                if (inFirst != nMessages) {
                    std::memcpy(data + inFirst, mSecond.getAddress(),
                                (nMessages - inFirst) * sizeof(T));
                }
            } else if (nMessages != 0) {
                std::memcpy(data, mSecond.getAddress() + (startIdx - firstLength),
                            nMessages * sizeof(T));
            }
            return true;
        }

    private:
        bool inRange(size_t startIdx, size_t nMessages) const {
            size_t total = mFirst.getLength() + mSecond.getLength();
            return startIdx <= total && nMessages <= total - startIdx;
        }
        MemRegion mFirst;
        MemRegion mSecond;
    };

    // Attaches to the queue that `desc` describes (the queue owns the descriptor's fds). With
    // `resetPointers` the read and write counters start again at 0. A descriptor's regions are
    // mapped as they are, even past the end of their memory (see QueueRing::Map).
    MessageQueueBase(Descriptor desc, bool resetPointers = true) : mDesc(std::move(desc)) {
        bool valid =
            mDesc.isHandleValid() && mRing.Map(mDesc.grantors(), mDesc.fds(), mDesc.getQuantum(),
                                               sizeof(T), flavor, resetPointers);
        if (!valid) mDesc.clear();
        hardware::details::QueueRing::TraceCreated(this, valid);
    }

    // Creates a queue of `numElementsInQueue` elements in new shared memory (with a valid
    // `bufferFd`, the ring lives in that fd, which the queue takes). Invalid for 0 elements, a
    // size that overflows, or a buffer smaller than the ring.
    MessageQueueBase(size_t numElementsInQueue, bool configureEventFlagWord,
                     base::unique_fd bufferFd, size_t bufferSize)
        : mDesc(std::vector<hardware::GrantorDescriptor>(), std::vector<base::unique_fd>()) {
        std::vector<hardware::GrantorDescriptor> grantors;
        std::vector<base::unique_fd> fds;
        bool valid = hardware::details::QueueRing::CreateMemory(
            sizeof(T), numElementsInQueue, configureEventFlagWord, std::move(bufferFd), bufferSize,
            &grantors, &fds);
        if (valid) {
            mDesc = Descriptor(std::move(grantors), std::move(fds));
            valid = mRing.Map(mDesc.grantors(), mDesc.fds(), sizeof(T), sizeof(T), flavor, true);
        }
        if (!valid) mDesc.clear();
        hardware::details::QueueRing::TraceCreated(this, valid);
    }

    MessageQueueBase(size_t numElementsInQueue, bool configureEventFlagWord = false)
        : MessageQueueBase(numElementsInQueue, configureEventFlagWord, base::unique_fd(), 0) {}

    ~MessageQueueBase() { hardware::details::QueueRing::TraceDestroyed(this); }

    MessageQueueBase(const MessageQueueBase&) = delete;
    MessageQueueBase& operator=(const MessageQueueBase&) = delete;

    // The ring and both counters are mapped. Every other call on an invalid queue fails (or
    // reports 0).
    bool isValid() const { return mRing.IsValid(); }

    size_t getQuantumSize() const { return mDesc.getQuantum(); }
    // Capacity in elements. The ring's size is its descriptor's data extent, looked up there at
    // each use; an invalid queue's descriptor is empty.
    size_t getQuantumCount() const { return mDesc.getSize() / sizeof(T); }
    // The counters live in memory the other side writes too, and are taken as they are. Data to
    // read is the write counter minus the read counter, not bounded by the capacity; a write
    // counter below the read counter is logged as corrupt and counts as nothing to read, so the
    // whole ring counts as free to write.
    size_t availableToWrite() const { return availableToWriteBytes() / sizeof(T); }
    size_t availableToRead() const { return availableToReadBytes() / sizeof(T); }

    bool write(const T* data) { return write(data, 1); }
    bool read(T* data) { return read(data, 1); }
    // Non-blocking, all or nothing: false when the room (or the data) is short. A write also
    // refuses (logged) while the write counter is not a multiple of the element size, a read
    // while either counter is not. A read that finds more than the capacity between the counters
    // (a writer's overrun, or corrupt counters) moves the read counter to the write counter and
    // fails, in both flavours. The same holds for beginWrite/beginRead and commitRead.
    JOV_FMQ_OUT_OF_LINE bool write(const T* data, size_t count) {
        MemTransaction tx;
        return beginWrite(count, &tx) && tx.copyTo(data, 0, count) && commitWrite(count);
    }
    JOV_FMQ_OUT_OF_LINE bool read(T* data, size_t count) {
        MemTransaction tx;
        return beginRead(count, &tx) && tx.copyFrom(data, 0, count) && commitRead(count);
    }

    // Writes `count` elements, waiting on `evFlag` (null: the queue's own flag) for any of the
    // `readNotification` bits while there is no room, for at most `timeOutNanos` in all (0: no
    // limit), then wakes the `writeNotification` bits (if any). False at once when there is no
    // flag at all (logged), when readNotification is 0, or when count exceeds the capacity.
    // Completes without waiting when it can, and only then looks at the clock. When the time runs
    // out between waits one last attempt decides; a wait that times out, or fails otherwise
    // (logged), gives false.
    JOV_FMQ_OUT_OF_LINE bool writeBlocking(const T* data, size_t count, uint32_t readNotification,
                                           uint32_t writeNotification, int64_t timeOutNanos = 0,
                                           hardware::EventFlag* evFlag = nullptr) {
        static_assert(flavor == hardware::kSynchronizedReadWrite,
                      "blocking writes need the synchronized flavour");
        if (evFlag == nullptr) {
            evFlag = mRing.OwnEventFlag();
            if (evFlag == nullptr) {
                hardware::details::LogQueueError(
                    "writeBlocking: no event flag given and the queue has none");
                return false;
            }
        }
        if (readNotification == 0 || count > getQuantumCount()) return false;
        bool result = write(data, count);
        if (!result) {
            result = blockUntil([&] { return write(data, count); }, "writeBlocking",
                                readNotification, timeOutNanos, evFlag);
        }
        if (result && writeNotification != 0) evFlag->wake(writeNotification);
        return result;
    }

    // As writeBlocking, the other way round: waits for the `writeNotification` bits while the
    // data is short, and wakes the `readNotification` bits after reading.
    JOV_FMQ_OUT_OF_LINE bool readBlocking(T* data, size_t count, uint32_t readNotification,
                                          uint32_t writeNotification, int64_t timeOutNanos = 0,
                                          hardware::EventFlag* evFlag = nullptr) {
        static_assert(flavor == hardware::kSynchronizedReadWrite,
                      "blocking reads need the synchronized flavour");
        if (evFlag == nullptr) {
            evFlag = mRing.OwnEventFlag();
            if (evFlag == nullptr) {
                hardware::details::LogQueueError(
                    "readBlocking: no event flag given and the queue has none");
                return false;
            }
        }
        if (writeNotification == 0 || count > getQuantumCount()) return false;
        bool result = read(data, count);
        if (!result) {
            result = blockUntil([&] { return read(data, count); }, "readBlocking",
                                writeNotification, timeOutNanos, evFlag);
        }
        if (result && readNotification != 0) evFlag->wake(readNotification);
        return result;
    }

    // The same with the queue's own event flag and its fixed bits.
    bool writeBlocking(const T* data, size_t count, int64_t timeOutNanos = 0) {
        return writeBlocking(data, count, kFmqNotFull, kFmqNotEmpty, timeOutNanos, nullptr);
    }
    bool readBlocking(T* data, size_t count, int64_t timeOutNanos = 0) {
        return readBlocking(data, count, kFmqNotFull, kFmqNotEmpty, timeOutNanos, nullptr);
    }

    // The event-flag word in the shared memory, or null when the queue has none. Not owned by the
    // caller.
    std::atomic<uint32_t>* getEventFlagWord() const { return mRing.EventFlagWord(); }

    const Descriptor* getDesc() const { return &mDesc; }

    uint8_t* getRingBufferPtr() const { return mRing.Ring(); }

    bool beginWrite(size_t nMessages, MemTransaction* memTx) const {
        if (memTx == nullptr || !isValid() || nMessages > getQuantumCount()) return false;
        if (flavor == hardware::kSynchronizedReadWrite && nMessages > availableToWrite()) {
            return false;
        }
        const uint64_t written = mRing.WriteCounter()->load(std::memory_order_relaxed);
        if (written % sizeof(T) != 0) {
            hardware::details::LogQueueError(
                "The write counter (%" PRIu64
                ") is not a multiple of the element size %zu. Writing to the queue is no longer "
                "possible.",
                written, sizeof(T));
            return false;
        }
        *memTx = transaction(static_cast<size_t>(written % mDesc.getSize()), nMessages);
        return true;
    }

    bool commitWrite(size_t nMessages) {
        if (!isValid() || nMessages > getQuantumCount()) return false;
        std::atomic<uint64_t>* counter = mRing.WriteCounter();
        const uint64_t written = counter->load(std::memory_order_relaxed);
        counter->store(written + nMessages * sizeof(T), std::memory_order_release);
        return true;
    }

    bool beginRead(size_t nMessages, MemTransaction* memTx) const {
        if (memTx == nullptr || !isValid()) return false;
        const uint64_t written = mRing.WriteCounter()->load(std::memory_order_acquire);
        const uint64_t read = mRing.ReadCounter()->load(std::memory_order_relaxed);
        if (written % sizeof(T) != 0 || read % sizeof(T) != 0) {
            hardware::details::LogQueueError(
                "The write or read counter (%" PRIu64 ", %" PRIu64
                ") is not a multiple of the element size %zu. Reading from the queue is no "
                "longer possible.",
                written, read, sizeof(T));
            return false;
        }
        if (written - read > mDesc.getSize()) {
            // Overrun by the writer (unsynchronized), or corrupt counters (either flavour): what
            // is there is lost, and reading starts again at the write counter.
            mRing.ReadCounter()->store(written, std::memory_order_release);
            return false;
        }
        if (nMessages > getQuantumCount() || nMessages * sizeof(T) > written - read) return false;
        *memTx = transaction(static_cast<size_t>(read % mDesc.getSize()), nMessages);
        return true;
    }

    bool commitRead(size_t nMessages) {
        if (!isValid() || nMessages > getQuantumCount()) return false;
        std::atomic<uint64_t>* counter = mRing.ReadCounter();
        const uint64_t read = counter->load(std::memory_order_relaxed);
        const uint64_t written = mRing.WriteCounter()->load(std::memory_order_acquire);
        // Overwritten (or corrupted) while it was being read.
        if (written - read > mDesc.getSize()) {
            counter->store(written, std::memory_order_release);
            return false;
        }
        counter->store(read + nMessages * sizeof(T), std::memory_order_release);
        return true;
    }

private:
    // The bits of the queue's own flag: writers wait for "not full", readers for "not empty".
    static constexpr uint32_t kFmqNotFull = 0x1;
    static constexpr uint32_t kFmqNotEmpty = 0x2;

    size_t availableToReadBytes() const {
        if (!isValid()) return 0;
        const uint64_t written = mRing.WriteCounter()->load(std::memory_order_acquire);
        const uint64_t read = mRing.ReadCounter()->load(std::memory_order_acquire);
        if (written < read) {
            // Counters only grow, and the reader never passes the writer: the other side's
            // memory is corrupt. Nothing is readable, so the whole ring counts as free.
            hardware::details::LogQueueError(
                "The write or read pointer has become corrupted. Reading from the queue is no "
                "longer possible.");
            return 0;
        }
        // Not bounded by the ring: a read that finds more than the ring holds fails (beginRead).
        const uint64_t available = written - read;
        return available > std::numeric_limits<size_t>::max() ? std::numeric_limits<size_t>::max()
                                                              : static_cast<size_t>(available);
    }

    size_t availableToWriteBytes() const {
        if (!isValid()) return 0;
        if (flavor != hardware::kSynchronizedReadWrite) return mDesc.getSize();
        const size_t used = availableToReadBytes();
        return used > mDesc.getSize() ? 0 : mDesc.getSize() - used;
    }

    MemTransaction transaction(size_t offset, size_t nMessages) const {
        T* ring = reinterpret_cast<T*>(mRing.Ring());
        const size_t firstIdx = offset / sizeof(T);
        const size_t contiguous = getQuantumCount() - firstIdx;
        const size_t first = nMessages < contiguous ? nMessages : contiguous;
        return MemTransaction(MemRegion(ring + firstIdx, first),
                              MemRegion(nMessages > first ? ring : nullptr, nMessages - first));
    }

    // The rest of a blocking write or read whose first `attempt` failed: waits for `waitBits`
    // and attempts again after each wake that brought one, within `timeOutNanos` (0: no limit),
    // counted from here on. When the time runs out between two waits one last attempt decides.
    template <typename Attempt>
    static bool blockUntil(Attempt attempt, const char* what, uint32_t waitBits,
                           int64_t timeOutNanos, hardware::EventFlag* evFlag) {
        const bool shouldTimeOut = timeOutNanos != 0;
        int64_t previous = shouldTimeOut ? hardware::details::BootTimeNanos() : 0;
        bool result = false;
        while (!result) {
            if (shouldTimeOut) {
                const int64_t now = hardware::details::BootTimeNanos();
                const int64_t elapsed = now - previous;
                previous = now;
                if (timeOutNanos <= elapsed) {
                    // The time ran out between two waits: one last try decides.
                    result = attempt();
                    break;
                }
                timeOutNanos -= elapsed;
            }
            uint32_t efState = 0;
            const status_t status = evFlag->wait(waitBits, &efState, timeOutNanos, true);
            if (status == TIMED_OUT) break;
            if (status != NO_ERROR) {
                hardware::details::LogQueueError("%s: event flag wait failed: %d", what, status);
                break;
            }
            if ((efState & waitBits) != 0) result = attempt();
        }
        return result;
    }

    Descriptor mDesc;
    hardware::details::QueueRing mRing;
};

}  // namespace android

using android::hardware::kSynchronizedReadWrite;
using android::hardware::kUnsynchronizedWrite;
using android::hardware::MQFlavor;
