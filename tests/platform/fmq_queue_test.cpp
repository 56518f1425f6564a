// The queue between a writer and a reader: layout, ordering across the ring's end, and the rules
// of blocking writes and reads.

#include <gtest/gtest.h>
#include <sim/Trace.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "fmq_test_util.h"

namespace fmqtest {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Checks a byte queue from both ends: one object creates the shared memory, a second attaches to
// it through a duplicated descriptor, and both work on the same counters, ring and event-flag
// word. The fixture's tests call Make first, then move bytes with plain, blocking or zero-copy
// calls. A blocking write waits on the read bit and wakes the write bit, and a blocking read does
// the reverse. Time-outs are in nanoseconds, so this constant is half a second, and 0 sets no
// limit.
constexpr int64_t k500Ms = 500000000;

// Counts up from `first`, so a lost or swapped byte shows in a comparison: Bytes(4, 100) gives
// 100, 101, 102, 103. Beyond 127 the cast wraps to negative values, and the pattern repeats every
// 256 bytes.
std::vector<int8_t> Bytes(size_t n, int first = 0) {
    std::vector<int8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<int8_t>(first + static_cast<int>(i));
    return bytes;
}

// A writer's queue (created with an event-flag word) and the reader's, attached through a
// descriptor as a service would be.
class FmqQueueTest : public ::testing::Test {
protected:
    void Make(size_t count, bool eventFlagWord = true) {
        mWriter = std::make_unique<ByteQueue>(count, eventFlagWord);
        ASSERT_TRUE(mWriter->isValid());
        // Attaching this way resets the shared counters, so Make has to come before anything is
        // written.
        mReader = std::make_unique<ByteQueue>(mWriter->dupeDesc());
        ASSERT_TRUE(mReader->isValid());
    }

    std::unique_ptr<ByteQueue> mWriter;
    std::unique_ptr<ByteQueue> mReader;
};

TEST_F(FmqQueueTest, CreatedQueueHasTheSharedLayout) {
    Make(20);
    EXPECT_EQ(mWriter->getQuantumSize(), 1u);
    EXPECT_EQ(mWriter->getQuantumCount(), 20u);
    EXPECT_EQ(mWriter->availableToWrite(), 20u);
    EXPECT_EQ(mWriter->availableToRead(), 0u);
    ASSERT_NE(mWriter->getEventFlagWord(), nullptr);

    ByteDescriptor desc = mWriter->dupeDesc();
    ASSERT_EQ(desc.grantors.size(), 4u);
    ASSERT_EQ(desc.handle.fds.size(), 1u);
    EXPECT_EQ(desc.quantum, 1);
    EXPECT_EQ(desc.flags, 1);
    struct Expected {
        int32_t offset;
        int64_t extent;
    };
    // Two 8-byte counters, then the ring at 16. Its 20 bytes end at 36, and the event-flag word
    // starts at the next multiple of 8, which is 40.
    const Expected kLayout[] = {{0, 8}, {8, 8}, {16, 20}, {40, 4}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(desc.grantors[i].fdIndex, 0);
        EXPECT_EQ(desc.grantors[i].offset, kLayout[i].offset);
        EXPECT_EQ(desc.grantors[i].extent, kLayout[i].extent);
    }
    // Every call hands out new descriptors of the same memory.
    ByteDescriptor again = mWriter->dupeDesc();
    // Both descriptors are still open here, so different numbers prove a duplicate and not a
    // reused number.
    EXPECT_NE(again.handle.fds[0].get(), desc.handle.fds[0].get());

    // Without an event-flag word the fourth grantor is absent, leaving the two counters and the
    // ring.
    std::unique_ptr<ByteQueue> plain = std::make_unique<ByteQueue>(8);
    EXPECT_EQ(plain->getEventFlagWord(), nullptr);
    EXPECT_EQ(plain->dupeDesc().grantors.size(), 3u);
}

TEST(FmqTraceTest, QueuesAndFlagsTheUserCreatesAreTraced) {
    // Drops the events that earlier tests in the same process left behind, since the counts below
    // are exact.
    sim::TraceClear();
    const void* valid = nullptr;
    const void* invalid = nullptr;
    EventFlag* flag = nullptr;
    {
        auto queue = std::make_unique<ByteQueue>(8, true);
        ByteQueue broken(0);
        // The addresses outlive the objects and serve only for comparison with the trace; they
        // must not be dereferenced after the block.
        valid = queue.get();
        invalid = &broken;
        EventFlag* none = nullptr;
        EXPECT_EQ(EventFlag::createEventFlag(nullptr, &none), android::BAD_VALUE);
        ASSERT_EQ(EventFlag::createEventFlag(queue->getEventFlagWord(), &flag), android::OK);
        ASSERT_EQ(EventFlag::deleteEventFlag(&flag), android::OK);
    }
    std::vector<sim::TraceEvent> created = sim::TraceEvents(sim::TraceKind::kQueueCreate);
    ASSERT_EQ(created.size(), 2u);
    EXPECT_EQ(created[0].object, valid);
    EXPECT_EQ(created[0].result, 1);
    EXPECT_EQ(created[1].object, invalid);
    EXPECT_EQ(created[1].result, 0);
    std::vector<sim::TraceEvent> destroyed = sim::TraceEvents(sim::TraceKind::kQueueDestroy);
    ASSERT_EQ(destroyed.size(), 2u);
    // Locals die in reverse order of declaration: `broken` first, then the queue held by the
    // unique_ptr.
    EXPECT_EQ(destroyed[0].object, invalid);
    EXPECT_EQ(destroyed[1].object, valid);
    // The queue's own flag is not one its user created: only the user's flags are traced.
    std::vector<sim::TraceEvent> flags = sim::TraceEvents(sim::TraceKind::kEventFlagCreate);
    ASSERT_EQ(flags.size(), 2u);
    EXPECT_EQ(flags[0].result, android::BAD_VALUE);
    EXPECT_EQ(flags[0].object, nullptr);
    EXPECT_EQ(flags[1].result, android::OK);
    EXPECT_NE(flags[1].object, nullptr);
    std::vector<sim::TraceEvent> deleted = sim::TraceEvents(sim::TraceKind::kEventFlagDelete);
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0].object, flags[1].object);
}

TEST_F(FmqQueueTest, CreationRefusesZeroElementsAndOverflow) {
    FmqLog log;
    // Elements are one byte, so adding the 16 bytes of counters to SIZE_MAX would wrap round to
    // 15. SIZE_MAX / 2 does not wrap and must be refused all the same.
    const size_t kCounts[] = {0, SIZE_MAX, SIZE_MAX / 2};
    for (size_t count : kCounts) {
        SCOPED_TRACE(count);
        ByteQueue queue(count, true);
        EXPECT_FALSE(queue.isValid());
        EXPECT_EQ(queue.getEventFlagWord(), nullptr);
        // A refused queue is still an object that can be called: it hands out an empty descriptor,
        // and its transfers return false.
        EXPECT_TRUE(queue.dupeDesc().grantors.empty());
        int8_t byte = 1;
        EXPECT_FALSE(queue.write(&byte, 1));
        EXPECT_FALSE(queue.writeBlocking(&byte, 1, kRead, kWrite, k500Ms));
    }
    // At least one error line for each of the three counts; the calls on the refused queues may
    // add more.
    EXPECT_GE(log.Errors(), 3u);
}

TEST_F(FmqQueueTest, NonBlockingTransfersAreAllOrNothing) {
    Make(8);
    std::vector<int8_t> in = Bytes(8);
    EXPECT_FALSE(mWriter->write(in.data(), 9));
    EXPECT_TRUE(mWriter->write(in.data(), 6));
    // Six of the eight bytes are taken, so three do not fit. The refused write must not store the
    // two that would, which the counts below confirm.
    EXPECT_FALSE(mWriter->write(in.data(), 3));
    EXPECT_EQ(mReader->availableToRead(), 6u);
    EXPECT_EQ(mReader->availableToWrite(), 2u);

    std::vector<int8_t> out(8);
    EXPECT_FALSE(mReader->read(out.data(), 7));
    EXPECT_TRUE(mReader->read(out.data(), 6));
    EXPECT_EQ(std::vector<int8_t>(out.begin(), out.begin() + 6), Bytes(6));
    // Across the end of the ring.
    EXPECT_TRUE(mWriter->write(in.data(), 8));
    // The write began at ring offset 6: two bytes went to the end of the ring and six to its
    // start. The read has to join them in that order.
    EXPECT_TRUE(mReader->read(out.data(), 8));
    EXPECT_EQ(out, in);
}

TEST_F(FmqQueueTest, BytesArriveInOrderAcrossThreadsAndWrapAround) {
    // A ring of 13 bytes, chunks of 7 written and 5 read: the ring's end falls everywhere.
    Make(13);
    // 18200 bytes, a multiple of both chunk sizes: 2600 writes of 7 and 3640 reads of 5. With a
    // remainder, the last blocking read would wait for bytes that never come, as it has no
    // time-out.
    constexpr size_t kTotal = 7 * 5 * 13 * 40;
    EventFlag* readerFlag = nullptr;
    ASSERT_EQ(EventFlag::createEventFlag(mReader->getEventFlagWord(), &readerFlag), android::OK);

    std::thread writer([this] {
        std::vector<int8_t> all = Bytes(kTotal);
        for (size_t at = 0; at < kTotal; at += 7) {
            // The queue's own flag on the writing side.
            ASSERT_TRUE(mWriter->writeBlocking(all.data() + at, 7, kRead, kWrite, 0));
        }
    });
    std::vector<int8_t> got(kTotal);
    for (size_t at = 0; at < kTotal; at += 5) {
        // The reader passes a flag made from its own mapping of the word, while the writer passes
        // none. The wakes meet because both flags work on the same shared word.
        ASSERT_TRUE(mReader->readBlocking(got.data() + at, 5, kRead, kWrite, 0, readerFlag));
    }
    writer.join();
    EXPECT_EQ(got, Bytes(kTotal));
    EXPECT_EQ(mReader->availableToRead(), 0u);
    EXPECT_EQ(EventFlag::deleteEventFlag(&readerFlag), android::OK);
}

TEST_F(FmqQueueTest, BlockingAboveCapacityFailsAtOnce) {
    Make(20);
    std::vector<int8_t> bytes(64);
    // No time-out: waiting at all would hang the test.
    const size_t kCounts[] = {21, 64, SIZE_MAX};
    for (size_t count : kCounts) {
        SCOPED_TRACE(count);
        EXPECT_FALSE(mWriter->writeBlocking(bytes.data(), count, kRead, kWrite, 0));
        EXPECT_FALSE(mReader->readBlocking(bytes.data(), count, kRead, kWrite, 0));
    }
    EXPECT_EQ(mReader->availableToRead(), 0u);
    // Exactly the capacity is still allowed, and the refused calls have left the queue empty, so
    // all 20 bytes fit without a wait.
    EXPECT_TRUE(mWriter->writeBlocking(bytes.data(), 20, kRead, kWrite, 0));
}

TEST_F(FmqQueueTest, BlockingWithoutBitsToWaitOnFailsAtOnce) {
    Make(4);
    int8_t byte = 0;
    // Each side waits on the bit that the other side wakes, so the write needs a read bit and the
    // read below needs a write bit. The write is refused although the queue has room.
    EXPECT_FALSE(mWriter->writeBlocking(&byte, 1, 0, kWrite, 0));
    EXPECT_FALSE(mReader->readBlocking(&byte, 1, kRead, 0, 0));
}

TEST_F(FmqQueueTest, WriteThatFitsCompletesWithoutWaitingAndWakesTheReader) {
    Make(10);
    std::atomic<uint32_t>* word = mWriter->getEventFlagWord();
    // A read bit left pending is not consumed by a write that needs no wait.
    word->store(kRead);
    std::vector<int8_t> bytes = Bytes(10);
    EXPECT_TRUE(mWriter->writeBlocking(bytes.data(), 10, kRead, kWrite, k500Ms));
    // The write adds its own bit to the word and leaves the pending read bit in place.
    EXPECT_EQ(word->load(), kRead | kWrite);
}

TEST_F(FmqQueueTest, FullQueueWithIdleReaderTimesOut) {
    Make(8);
    std::vector<int8_t> bytes = Bytes(8);
    // Filled with the plain write, which wakes nobody; a blocking write would set the write bit
    // that the last check expects to be clear.
    ASSERT_TRUE(mWriter->write(bytes.data(), 8));
    auto start = steady_clock::now();
    EXPECT_FALSE(mWriter->writeBlocking(bytes.data(), 4, kRead, kWrite, k500Ms));
    auto waited = steady_clock::now() - start;
    // The lower bound leaves some tolerance below the 500 ms asked for, and the upper one leaves
    // room for a loaded machine.
    EXPECT_GE(waited, milliseconds(400));
    EXPECT_LT(waited, milliseconds(5000));
    EXPECT_EQ(mReader->availableToRead(), 8u);
    // A time-out is not a write: no wake for the reader.
    EXPECT_EQ(mWriter->getEventFlagWord()->load() & kWrite, 0u);
}

TEST_F(FmqQueueTest, WakesWithoutRoomNeitherEndNorExtendTheWait) {
    Make(8);
    std::vector<int8_t> bytes = Bytes(8);
    ASSERT_TRUE(mWriter->write(bytes.data(), 8));
    std::atomic<bool> done{false};
    // Wakes the read bit again and again without freeing room.
    std::thread waker([this, &done] {
        EventFlag* flag = nullptr;
        ASSERT_EQ(EventFlag::createEventFlag(mReader->getEventFlagWord(), &flag), android::OK);
        while (!done.load()) {
            // A wake every 5 ms comes about a hundred times within the 500 ms budget. If each one
            // restarted the time-out, the write would never return.
            flag->wake(kRead);
            std::this_thread::sleep_for(milliseconds(5));
        }
        EventFlag::deleteEventFlag(&flag);
    });
    auto start = steady_clock::now();
    bool written = mWriter->writeBlocking(bytes.data(), 1, kRead, kWrite, k500Ms);
    auto waited = steady_clock::now() - start;
    // Set only after the write has returned, so the wakes go on through the whole wait.
    done = true;
    waker.join();
    EXPECT_FALSE(written);
    EXPECT_GE(waited, milliseconds(400));
    EXPECT_LT(waited, milliseconds(5000));
}

TEST_F(FmqQueueTest, ReaderFreeingRoomLetsTheBlockedWriteSucceed) {
    Make(8);
    std::vector<int8_t> first = Bytes(8);
    ASSERT_TRUE(mWriter->write(first.data(), 8));
    std::atomic<pid_t> writerTid{0};
    std::atomic<bool> written{false};
    std::vector<int8_t> second = Bytes(4, 100);
    std::thread writer([&] {
        writerTid = ThreadId();
        // A generous budget: the write must end when room appears, not when time runs out.
        written = mWriter->writeBlocking(second.data(), 4, kRead, kWrite, 30 * 1000000000LL);
    });
    ASSERT_TRUE(Eventually([&] { return writerTid.load() != 0; }));
    AwaitSleeping(writerTid);

    std::vector<int8_t> out(8);
    auto start = steady_clock::now();
    // The blocking form is needed: it wakes the read bit after taking the data, and the sleeping
    // writer waits on that bit.
    ASSERT_TRUE(mReader->readBlocking(out.data(), 8, kRead, kWrite, 0));
    writer.join();
    // Below the writer's 30 s budget, so a write that ended only because its time ran out cannot
    // pass.
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(written);
    EXPECT_EQ(out, first);
    ASSERT_TRUE(mReader->read(out.data(), 4));
    EXPECT_EQ(std::vector<int8_t>(out.begin(), out.begin() + 4), second);
}

TEST_F(FmqQueueTest, WithoutAFlagTheQueueUsesItsOwn) {
    // The reader was attached through a descriptor with an event-flag word: it has a flag too.
    Make(4);
    std::vector<int8_t> bytes = Bytes(4);
    ASSERT_TRUE(mWriter->write(bytes.data(), 4));
    std::atomic<pid_t> writerTid{0};
    std::atomic<bool> written{false};
    std::thread writer([&] {
        writerTid = ThreadId();
        written =
            mWriter->writeBlocking(bytes.data(), 2, kRead, kWrite, 30 * 1000000000LL, nullptr);
    });
    ASSERT_TRUE(Eventually([&] { return writerTid.load() != 0; }));
    AwaitSleeping(writerTid);
    std::vector<int8_t> out(4);
    ASSERT_TRUE(mReader->readBlocking(out.data(), 4, kRead, kWrite, 0, nullptr));
    writer.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(mReader->availableToRead(), 2u);
    // The read found its four bytes at once and did not wait on the write bit, so the bit set by
    // the later write is still there.
    EXPECT_NE(mWriter->getEventFlagWord()->load() & kWrite, 0u);
}

TEST_F(FmqQueueTest, WithoutAnyFlagBlockingFailsAtOnceWithALogLine) {
    Make(8, /*eventFlagWord=*/false);
    ASSERT_EQ(mReader->getEventFlagWord(), nullptr);
    FmqLog log;
    int8_t byte = 7;
    // Even though there is room and data: there is no way to notify.
    EXPECT_FALSE(mWriter->writeBlocking(&byte, 1, kRead, kWrite, 0));
    EXPECT_EQ(log.Errors("writeBlocking"), 1u) << log.All();
    EXPECT_EQ(mReader->availableToRead(), 0u);
    // Plain transfers need no flag. This byte gives the read below something to take, so only the
    // missing flag can make it fail.
    ASSERT_TRUE(mWriter->write(&byte, 1));
    EXPECT_FALSE(mReader->readBlocking(&byte, 1, kRead, kWrite, 0));
    EXPECT_EQ(log.Errors("readBlocking"), 1u) << log.All();
}

TEST_F(FmqQueueTest, OwnFlagShortFormsUseFixedBits) {
    Make(6);
    std::vector<int8_t> bytes = Bytes(6);
    std::thread writer([&] {
        // Each block fills the ring, so every write after the first has to wait for the reader to
        // empty it. Both sides must use the same fixed bits, or one would sleep for good.
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(mWriter->writeBlocking(bytes.data(), 6, 0));
    });
    std::vector<int8_t> out(6);
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(mReader->readBlocking(out.data(), 6, 0));
        ASSERT_EQ(out, bytes);
    }
    writer.join();
}

TEST_F(FmqQueueTest, ZeroCopyRegionsSplitAtTheRingEnd) {
    Make(8);
    std::vector<int8_t> bytes = Bytes(8, 50);
    ASSERT_TRUE(mWriter->write(bytes.data(), 6));
    // Moves both positions to 6 so that the next five bytes split into two and three. It reads
    // back the same values, so `bytes` does not change.
    ASSERT_TRUE(mReader->read(bytes.data(), 6));
    ByteQueue::MemTransaction tx;
    EXPECT_FALSE(mWriter->beginWrite(9, &tx));
    ASSERT_TRUE(mWriter->beginWrite(5, &tx));
    EXPECT_EQ(tx.getFirstRegion().getLength(), 2u);
    EXPECT_EQ(tx.getSecondRegion().getLength(), 3u);
    EXPECT_EQ(static_cast<void*>(tx.getSecondRegion().getAddress()),
              static_cast<void*>(mWriter->getRingBufferPtr()));
    EXPECT_EQ(tx.getSlot(5), nullptr);
    // Starting at slot 1, five elements would need slots 1 to 5, but the transaction has only 0 to
    // 4.
    EXPECT_FALSE(tx.copyTo(bytes.data(), 1, 5));
    ASSERT_TRUE(tx.copyTo(bytes.data(), 0, 5));
    // The copied bytes become visible to the reader only now, when the write counter moves.
    ASSERT_TRUE(mWriter->commitWrite(5));
    std::vector<int8_t> out(5);
    ASSERT_TRUE(mReader->read(out.data(), 5));
    EXPECT_EQ(out, std::vector<int8_t>(bytes.begin(), bytes.begin() + 5));
}

TEST_F(FmqQueueTest, AttachingWithoutResetKeepsWhatIsQueued) {
    Make(8);
    std::vector<int8_t> bytes = Bytes(5);
    ASSERT_TRUE(mWriter->write(bytes.data(), 5));
    ByteQueue keeping(mWriter->dupeDesc(), /*resetPointers=*/false);
    ASSERT_TRUE(keeping.isValid());
    EXPECT_EQ(keeping.availableToRead(), 5u);
    // The default resets the counters in the shared memory, so every attached queue sees an empty
    // ring. The check on `keeping` has to come before it.
    ByteQueue resetting(mWriter->dupeDesc());
    ASSERT_TRUE(resetting.isValid());
    EXPECT_EQ(mWriter->availableToRead(), 0u);
    EXPECT_EQ(mWriter->availableToWrite(), 8u);
}

}  // namespace
}  // namespace fmqtest
