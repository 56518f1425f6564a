// Counters in shared memory that the other side has corrupted: the queue takes them as they are,
// refuses the transfers they make impossible, starts reading again at the write counter when it
// finds more than the ring between them, and never moves data outside its ring.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "fmq_test_util.h"

namespace fmqtest {
namespace {

constexpr const char* kCorrupted =
    "The write or read pointer has become corrupted. Reading from the queue is no longer "
    "possible.";

size_t PageSize() {
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The first page of a queue's memory, as the other side sees it: the read counter at 0, the
// write counter at 8, the ring from 16.
class SharedPage {
public:
    explicit SharedPage(int fd)
        : mBase(mmap(nullptr, PageSize(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) {}
    ~SharedPage() {
        if (ok()) munmap(mBase, PageSize());
    }
    SharedPage(const SharedPage&) = delete;
    SharedPage& operator=(const SharedPage&) = delete;

    bool ok() const { return mBase != MAP_FAILED; }
    std::atomic<uint64_t>& read() const { return static_cast<std::atomic<uint64_t>*>(mBase)[0]; }
    std::atomic<uint64_t>& write() const { return static_cast<std::atomic<uint64_t>*>(mBase)[1]; }
    uint8_t* bytes() const { return static_cast<uint8_t*>(mBase); }
    void Set(uint64_t readCounter, uint64_t writeCounter) const {
        read().store(readCounter);
        write().store(writeCounter);
    }

private:
    void* mBase;
};

std::vector<int8_t> Bytes(size_t n, int first) {
    std::vector<int8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<int8_t>(first + static_cast<int>(i));
    return bytes;
}

// A writer's queue of `count` elements and a reader attached to it, with the shared page.
template <typename T>
struct QueuePair {
    using Queue = android::AidlMessageQueue<T, android::SynchronizedReadWrite>;

    explicit QueuePair(size_t count, bool eventFlagWord = true)
        : writer(std::make_unique<Queue>(count, eventFlagWord)),
          reader(std::make_unique<Queue>(writer->dupeDesc(), /*resetPointers=*/false)),
          page(writer->dupeDesc().handle.fds[0].get()) {}

    std::unique_ptr<Queue> writer;
    std::unique_ptr<Queue> reader;
    SharedPage page;
};

TEST(FmqCounterTest, WriteCounterBelowReadCounterLeavesNothingToReadAndTheWholeRingFree) {
    struct Case {
        uint64_t read;
        uint64_t write;
    };
    const Case kCases[] = {{1000, 0}, {UINT64_MAX, 3}, {16, 8}, {9, 8}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "read " << c.read << ", write " << c.write);
        QueuePair<int8_t> q(8);
        ASSERT_TRUE(q.page.ok());
        q.page.Set(c.read, c.write);
        FmqLog log;

        EXPECT_EQ(q.reader->availableToRead(), 0u);
        EXPECT_EQ(log.Errors(kCorrupted), 1u) << log.All();
        EXPECT_EQ(q.writer->availableToWrite(), 8u);
        // The whole ring is taken as free: a full write goes in, from the write counter on.
        const std::vector<int8_t> in = Bytes(8, 1);
        ASSERT_TRUE(q.writer->write(in.data(), 8));
        EXPECT_EQ(q.page.write().load(), c.write + 8);
        EXPECT_EQ(q.page.read().load(), c.read);
        EXPECT_EQ(static_cast<int8_t>(q.page.bytes()[16 + c.write % 8]), in[0]);
    }
}

TEST(FmqCounterTest, ReadFindingMoreThanTheRingStartsAgainAtTheWriteCounter) {
    enum class How { kRead, kBeginRead, kCommitRead };
    struct Case {
        const char* what;
        uint64_t read;
        uint64_t write;
        How how;
    };
    const Case kCases[] = {
        {"far ahead", 0, 1000, How::kRead},
        {"one past the ring", 3, 12, How::kRead},
        {"below the read counter", 1000, 8, How::kRead},
        {"far ahead, zero-copy", 0, 1000, How::kBeginRead},
        {"corrupted between begin and commit", 0, 1000, How::kCommitRead},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        QueuePair<int8_t> q(8);
        ASSERT_TRUE(q.page.ok());
        int8_t out[8] = {};
        ByteQueue::MemTransaction tx;
        if (c.how == How::kCommitRead) {
            ASSERT_TRUE(q.writer->write(out, 2));
            ASSERT_TRUE(q.reader->beginRead(2, &tx));
        }
        q.page.Set(c.read, c.write);
        switch (c.how) {
            case How::kRead:
                EXPECT_FALSE(q.reader->read(out, 1));
                break;
            case How::kBeginRead:
                EXPECT_FALSE(q.reader->beginRead(1, &tx));
                break;
            case How::kCommitRead:
                EXPECT_FALSE(q.reader->commitRead(2));
                break;
        }
        EXPECT_EQ(q.page.read().load(), c.write);
        EXPECT_EQ(q.page.write().load(), c.write);
        // From there on the queue works again.
        EXPECT_EQ(q.reader->availableToRead(), 0u);
        const std::vector<int8_t> in = Bytes(8, 40);
        ASSERT_TRUE(q.writer->write(in.data(), 8));
        ASSERT_TRUE(q.reader->read(out, 8));
        EXPECT_EQ(std::vector<int8_t>(out, out + 8), in);
    }
}

TEST(FmqCounterTest, DistanceOfExactlyTheRingIsReadAsAFullRing) {
    QueuePair<int8_t> q(8);
    ASSERT_TRUE(q.page.ok());
    q.page.Set(3, 11);
    // Not bounded by the ring: what the counters say, here exactly a full ring.
    EXPECT_EQ(q.reader->availableToRead(), 8u);
    EXPECT_EQ(q.writer->availableToWrite(), 0u);
    int8_t out[8];
    EXPECT_TRUE(q.reader->read(out, 8));
    EXPECT_EQ(q.page.read().load(), 11u);

    q.page.Set(0, 1000);
    EXPECT_EQ(q.reader->availableToRead(), 1000u);
    EXPECT_EQ(q.writer->availableToWrite(), 0u);
    EXPECT_FALSE(q.writer->write(out, 1));
}

TEST(FmqCounterTest, CountersOffTheElementSizeStopWritesOrReads) {
    // Elements of four bytes: a write needs an aligned write counter, a read both counters.
    struct Case {
        uint64_t read;
        uint64_t write;
        bool writes;
        bool reads;
    };
    const Case kCases[] = {
        {0, 2, false, false}, {4, 6, false, false}, {2, 8, true, false},
        {1, 4, true, false},  {4, 8, true, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "read " << c.read << ", write " << c.write);
        QueuePair<int32_t> q(8);
        ASSERT_TRUE(q.page.ok());
        q.page.Set(c.read, c.write);
        FmqLog log;

        int32_t element = 0x01020304;
        EXPECT_EQ(q.writer->write(&element, 1), c.writes);
        EXPECT_EQ(log.Errors("Writing"), c.writes ? 0u : 1u) << log.All();
        EXPECT_EQ(q.page.write().load(), c.writes ? c.write + 4 : c.write);

        const uint64_t written = q.page.write().load();
        int32_t out = 0;
        EXPECT_EQ(q.reader->read(&out, 1), c.reads);
        EXPECT_EQ(log.Errors("Reading"), c.reads ? 0u : 1u) << log.All();
        // A refused read leaves the counters as they are.
        EXPECT_EQ(q.page.read().load(), c.reads ? c.read + 4 : c.read);
        EXPECT_EQ(q.page.write().load(), written);
    }
}

TEST(FmqCounterTest, UnsynchronizedReaderOverrunStartsAgainAtTheWriteCounter) {
    using Queue = android::AidlMessageQueue<int8_t, android::UnsynchronizedWrite>;
    Queue writer(8, false);
    ASSERT_TRUE(writer.isValid());
    Queue reader(writer.dupeDesc(), /*resetPointers=*/false);
    ASSERT_TRUE(reader.isValid());
    const std::vector<int8_t> in = Bytes(8, 0);
    ASSERT_TRUE(writer.write(in.data(), 8));
    ASSERT_TRUE(writer.write(in.data(), 4));  // overwrites what the reader has not taken
    int8_t out[8];
    EXPECT_FALSE(reader.read(out, 1));
    EXPECT_EQ(reader.availableToRead(), 0u);
    ASSERT_TRUE(writer.write(in.data(), 3));
    ASSERT_TRUE(reader.read(out, 3));
    EXPECT_EQ(std::vector<int8_t>(out, out + 3), std::vector<int8_t>(in.begin(), in.begin() + 3));
}

TEST(FmqCounterTest, CorruptCountersNeverMoveDataOutsideTheRing) {
    // The peer's memory is not trusted: whatever its counters say, a transfer stays in the ring.
    QueuePair<int8_t> q(8, /*eventFlagWord=*/false);
    ASSERT_TRUE(q.page.ok());
    uint8_t* const after = q.page.bytes() + 16 + 8;
    const size_t afterSize = PageSize() - 16 - 8;
    std::fill(after, after + afterSize, 0x5a);
    struct Case {
        uint64_t read;
        uint64_t write;
    };
    const Case kCases[] = {{0, 1000}, {1000, 0}, {UINT64_MAX, 3}, {5, UINT64_MAX}, {3, 11}};
    std::vector<int8_t> bytes = Bytes(8, 100);
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.read << "/" << c.write);
        q.page.Set(c.read, c.write);
        q.writer->write(bytes.data(), 8);
        q.reader->read(bytes.data(), 8);
        ByteQueue::MemTransaction tx;
        if (q.writer->beginWrite(8, &tx)) {
            EXPECT_EQ(tx.getFirstRegion().getLength() + tx.getSecondRegion().getLength(), 8u);
        }
        EXPECT_TRUE(std::all_of(after, after + afterSize, [](uint8_t b) { return b == 0x5a; }));
    }
}

}  // namespace
}  // namespace fmqtest
