#pragma once

// A fast message queue: a ring of fixed-size elements in shared memory with a read and a write
// counter, optionally with an event-flag word through which blocking readers and writers wake
// each other. It works between processes: every party maps the same memory.

#include <android-base/unique_fd.h>
#include <fmq/EventFlag.h>
#include <fmq/MQDescriptorBase.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace android {
namespace hardware {
namespace details {

// The untyped part of a queue: maps the regions a descriptor names and moves bytes in and out of
// the ring. Counters hold byte counts that only grow; the slot is counter % ring size.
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
    // than 3 grantors, a quantum other than `expectedQuantum` or an empty ring; then the grantors
    // are checked and mapped one at a time (read counter, write counter, data, event-flag word),
    // and refused at the first with a bad fd index, a misaligned offset, a region too small, an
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
    size_t Quantum() const { return mQuantum; }
    size_t QuantumCount() const { return mQuantum == 0 ? 0 : mRingSize / mQuantum; }
    size_t AvailableToWriteBytes() const;
    size_t AvailableToReadBytes() const;

    // All or nothing, without blocking.
    bool Write(const void* data, size_t count);
    bool Read(void* data, size_t count);

    // See MessageQueueBase::writeBlocking/readBlocking.
    bool WriteBlocking(const void* data, size_t count, uint32_t readNotification,
                       uint32_t writeNotification, int64_t timeOutNanos, EventFlag* evFlag);
    bool ReadBlocking(void* data, size_t count, uint32_t readNotification,
                      uint32_t writeNotification, int64_t timeOutNanos, EventFlag* evFlag);

    std::atomic<uint32_t>* EventFlagWord() const { return mEvFlagWord; }
    EventFlag* OwnEventFlag() const { return mEventFlag; }
    uint8_t* Ring() const { return mRing; }
    size_t RingSize() const { return mRingSize; }

    // Zero-copy access: the byte offset in the ring where the next write or read starts, and the
    // counters' advance once the caller has copied.
    bool BeginWrite(size_t count, size_t* offset) const;
    bool CommitWrite(size_t count);
    bool BeginRead(size_t count, size_t* offset) const;
    bool CommitRead(size_t count);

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
    MQFlavor mFlavor = kSynchronizedReadWrite;
    size_t mQuantum = 0;
    size_t mRingSize = 0;
    std::atomic<uint64_t>* mReadPtr = nullptr;
    std::atomic<uint64_t>* mWritePtr = nullptr;
    uint8_t* mRing = nullptr;
    std::atomic<uint32_t>* mEvFlagWord = nullptr;
    EventFlag* mEventFlag = nullptr;
    // The unsynchronized flavour's reader keeps its counter to itself.
    std::atomic<uint64_t> mPrivateReadPtr{0};
};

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
        bool copyTo(const T* data, size_t startIdx, size_t nMessages = 1) {
            if (!inRange(startIdx, nMessages)) return false;
            for (size_t i = 0; i < nMessages; ++i) *getSlot(startIdx + i) = data[i];
            return true;
        }
        bool copyFrom(T* data, size_t startIdx, size_t nMessages = 1) {
            if (!inRange(startIdx, nMessages)) return false;
            for (size_t i = 0; i < nMessages; ++i) data[i] = *getSlot(startIdx + i);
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
    // Capacity in elements.
    size_t getQuantumCount() const { return mRing.QuantumCount(); }
    // The counters live in memory the other side writes too, and are taken as they are. Data to
    // read is the write counter minus the read counter, not bounded by the capacity; a write
    // counter below the read counter is logged as corrupt and counts as nothing to read, so the
    // whole ring counts as free to write.
    size_t availableToWrite() const { return mRing.AvailableToWriteBytes() / sizeof(T); }
    size_t availableToRead() const { return mRing.AvailableToReadBytes() / sizeof(T); }

    bool write(const T* data) { return write(data, 1); }
    bool read(T* data) { return read(data, 1); }
    // Non-blocking, all or nothing: false when the room (or the data) is short. A write also
    // refuses (logged) while the write counter is not a multiple of the element size, a read
    // while either counter is not. A read that finds more than the capacity between the counters
    // (a writer's overrun, or corrupt counters) moves the read counter to the write counter and
    // fails, in both flavours. The same holds for beginWrite/beginRead and commitRead.
    bool write(const T* data, size_t count) { return mRing.Write(data, count); }
    bool read(T* data, size_t count) { return mRing.Read(data, count); }

    // Writes `count` elements, waiting on `evFlag` (null: the queue's own flag) for any of the
    // `readNotification` bits while there is no room, for at most `timeOutNanos` in all (0: no
    // limit), then wakes the `writeNotification` bits (if any). False at once when there is no
    // flag at all (logged), when readNotification is 0, or when count exceeds the capacity.
    // Completes without waiting when it can. When the time runs out between waits one last
    // attempt decides; a wait that times out, or fails otherwise (logged), gives false.
    bool writeBlocking(const T* data, size_t count, uint32_t readNotification,
                       uint32_t writeNotification, int64_t timeOutNanos = 0,
                       hardware::EventFlag* evFlag = nullptr) {
        static_assert(flavor == hardware::kSynchronizedReadWrite,
                      "blocking writes need the synchronized flavour");
        return mRing.WriteBlocking(data, count, readNotification, writeNotification, timeOutNanos,
                                   evFlag);
    }

    // As writeBlocking, the other way round: waits for the `writeNotification` bits while the
    // data is short, and wakes the `readNotification` bits after reading.
    bool readBlocking(T* data, size_t count, uint32_t readNotification, uint32_t writeNotification,
                      int64_t timeOutNanos = 0, hardware::EventFlag* evFlag = nullptr) {
        static_assert(flavor == hardware::kSynchronizedReadWrite,
                      "blocking reads need the synchronized flavour");
        return mRing.ReadBlocking(data, count, readNotification, writeNotification, timeOutNanos,
                                  evFlag);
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
        size_t offset = 0;
        if (memTx == nullptr || !mRing.BeginWrite(nMessages, &offset)) return false;
        *memTx = transaction(offset, nMessages);
        return true;
    }
    bool commitWrite(size_t nMessages) { return mRing.CommitWrite(nMessages); }
    bool beginRead(size_t nMessages, MemTransaction* memTx) const {
        size_t offset = 0;
        if (memTx == nullptr || !mRing.BeginRead(nMessages, &offset)) return false;
        *memTx = transaction(offset, nMessages);
        return true;
    }
    bool commitRead(size_t nMessages) { return mRing.CommitRead(nMessages); }

private:
    // The bits of the queue's own flag: writers wait for "not full", readers for "not empty".
    static constexpr uint32_t kFmqNotFull = 0x1;
    static constexpr uint32_t kFmqNotEmpty = 0x2;

    MemTransaction transaction(size_t offset, size_t nMessages) const {
        T* ring = reinterpret_cast<T*>(mRing.Ring());
        size_t firstIdx = offset / sizeof(T);
        size_t contiguous = mRing.QuantumCount() - firstIdx;
        size_t first = nMessages < contiguous ? nMessages : contiguous;
        return MemTransaction(MemRegion(ring + firstIdx, first),
                              MemRegion(nMessages > first ? ring : nullptr, nMessages - first));
    }

    Descriptor mDesc;
    hardware::details::QueueRing mRing;
};

}  // namespace android

using android::hardware::kSynchronizedReadWrite;
using android::hardware::kUnsynchronizedWrite;
using android::hardware::MQFlavor;
