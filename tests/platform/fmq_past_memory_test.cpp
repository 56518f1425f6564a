// Descriptors whose regions reach past the end of their shared memory: they are well-shaped, so
// the queue maps them as they are, and the first touch of a page past the end raises SIGBUS.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "fmq_test_util.h"

namespace fmqtest {
namespace {

constexpr size_t kReadCounter = 0;
constexpr size_t kWriteCounter = 1;
constexpr size_t kData = 2;
constexpr size_t kFlagWord = 3;

size_t PageSize() {
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Runs `touch` with the default action for SIGBUS, which sanitizers would otherwise turn into a
// report of their own; returns only when it did not fault.
void WithDefaultSigbus(const std::function<void()>& touch) {
    signal(SIGBUS, SIG_DFL);
    touch();
}

class FmqPastMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The death tests run in a fresh copy of the program: the runtime may have threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // 64 bytes and an event-flag word: all of it in one page of memory.
        mQueue = std::make_unique<ByteQueue>(64, true);
        ASSERT_TRUE(mQueue->isValid());
    }

    // A descriptor of the queue with grantor `index` moved to start at the end of the memory.
    ByteDescriptor PastTheEnd(size_t index) const {
        ByteDescriptor desc = mQueue->dupeDesc();
        desc.grantors[index].offset = static_cast<int32_t>(PageSize());
        return desc;
    }

    std::unique_ptr<ByteQueue> mQueue;
};

TEST_F(FmqPastMemoryTest, CounterPastTheEndFaultsWhenTheQueueResetsItsCounters) {
    for (size_t index : {kReadCounter, kWriteCounter}) {
        SCOPED_TRACE(index);
        ByteDescriptor desc = PastTheEnd(index);
        EXPECT_EXIT(WithDefaultSigbus([&] { ByteQueue queue(desc, /*resetPointers=*/true); }),
                    ::testing::KilledBySignal(SIGBUS), "");
        // Without the reset the queue is built and mapped; its first transfer faults.
        ByteQueue kept(desc, /*resetPointers=*/false);
        ASSERT_TRUE(kept.isValid());
        int8_t byte = 1;
        EXPECT_EXIT(WithDefaultSigbus([&] { kept.write(&byte, 1); }),
                    ::testing::KilledBySignal(SIGBUS), "");
    }
}

TEST_F(FmqPastMemoryTest, RegionPastTheEndIsMappedAndFaultsAtItsFirstTouch) {
    struct Case {
        const char* what;
        size_t index;
        std::function<void(ByteQueue&)> touch;
    };
    const Case kCases[] = {
        {"data, written", kData,
         [](ByteQueue& q) {
             int8_t byte = 1;
             q.write(&byte, 1);
         }},
        {"data, written blocking", kData,
         [](ByteQueue& q) {
             int8_t bytes[8] = {};
             q.writeBlocking(bytes, 8, kRead, kWrite, 1000000);
         }},
        {"data, read", kData,
         [](ByteQueue& q) {
             // Counters in memory: the reader believes there is data.
             q.commitWrite(4);
             int8_t bytes[4];
             q.read(bytes, 4);
         }},
        {"event-flag word, woken", kFlagWord,
         [](ByteQueue& q) {
             EventFlag* flag = nullptr;
             if (EventFlag::createEventFlag(q.getEventFlagWord(), &flag) == android::OK) {
                 flag->wake(kWrite);
             }
         }},
        {"event-flag word, by the queue's own flag", kFlagWord,
         [](ByteQueue& q) {
             int8_t byte = 1;
             q.writeBlocking(&byte, 1, 0);
         }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        ByteDescriptor desc = PastTheEnd(c.index);
        FmqLog log;
        ByteQueue queue(desc);
        // Nothing refused, nothing logged: the queue cannot tell.
        ASSERT_TRUE(queue.isValid());
        EXPECT_EQ(log.Errors(), 0u) << log.All();
        EXPECT_EQ(queue.getQuantumCount(), 64u);
        EXPECT_EQ(queue.availableToWrite(), 64u);
        EXPECT_EXIT(WithDefaultSigbus([&] { c.touch(queue); }), ::testing::KilledBySignal(SIGBUS),
                    "");
    }
}

TEST_F(FmqPastMemoryTest, WholeExtentIsMappedSoThatTheMemoryMayGrowUnderIt) {
    // A ring of three pages over memory of one: the part inside the memory works, a write that
    // reaches past it faults, and once the memory has grown the whole ring works.
    // The memory is a plain memfd of one page: a queue's own memory, an ashmem region, keeps its
    // size.
    const size_t ring = 3 * PageSize();
    ByteDescriptor desc = mQueue->dupeDesc();
    desc.grantors.resize(3);
    desc.handle.fds[0].set(memfd_create("fmq-growing", MFD_CLOEXEC));
    ASSERT_GE(desc.handle.fds[0].get(), 0);
    ASSERT_EQ(ftruncate(desc.handle.fds[0].get(), static_cast<off_t>(PageSize())), 0);
    desc.grantors[kData].extent = static_cast<int64_t>(ring);
    ByteQueue writer(desc);
    ByteQueue reader(desc, /*resetPointers=*/false);
    ASSERT_TRUE(writer.isValid());
    ASSERT_TRUE(reader.isValid());
    ASSERT_EQ(writer.getQuantumCount(), ring);

    const size_t inside = PageSize() - 16;  // the ring starts after the two counters
    std::vector<int8_t> bytes(ring);
    for (size_t i = 0; i < ring; ++i) bytes[i] = static_cast<int8_t>(i * 7);
    ASSERT_TRUE(writer.write(bytes.data(), inside));
    std::vector<int8_t> out(ring);
    ASSERT_TRUE(reader.read(out.data(), inside));
    EXPECT_EQ(std::vector<int8_t>(out.begin(), out.begin() + inside),
              std::vector<int8_t>(bytes.begin(), bytes.begin() + inside));
    EXPECT_EXIT(WithDefaultSigbus([&] { writer.write(bytes.data(), 1); }),
                ::testing::KilledBySignal(SIGBUS), "");

    ASSERT_EQ(ftruncate(desc.handle.fds[0].get(), static_cast<off_t>(4 * PageSize())), 0);
    ASSERT_TRUE(writer.write(bytes.data(), ring));
    ASSERT_TRUE(reader.read(out.data(), ring));
    EXPECT_EQ(out, bytes);
}

}  // namespace
}  // namespace fmqtest
