// Descriptors: every way one can be misshapen gives an invalid queue that says why and keeps
// nothing open; good ones survive a parcel and a transaction, and attach from another process.
// (Regions reaching past their memory are well-shaped: fmq_past_memory_test.cpp.)

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fmq_test_util.h"

namespace fmqtest {
namespace {

// A file descriptor number that is not open (and that nothing here opens meanwhile).
int ClosedFdNumber() {
    // The duplicate gets the lowest free number from 900 up, so once closed it is a number far
    // above those in ordinary use. The table test relies on that floor to recognise it later. If
    // the duplication fails, -1 is returned.
    int fd = fcntl(0, F_DUPFD_CLOEXEC, 900);
    if (fd >= 0) close(fd);
    return fd;
}

// Each test gets its own queue of 64 bytes with an event-flag word. Tests spoil or trim what
// dupeDesc() returns, so mQueue itself stays valid as the peer.
class FmqDescriptorTest : public ::testing::Test {
protected:
    void SetUp() override {
        mQueue = std::make_unique<ByteQueue>(64, true);
        ASSERT_TRUE(mQueue->isValid());
    }
    std::unique_ptr<ByteQueue> mQueue;
};

TEST_F(FmqDescriptorTest, UnusableDescriptorGivesInvalidQueueThatLogsAndLeaksNothing) {
    struct Case {
        const char* name;
        // Changes one thing in a fresh, good descriptor, so that a refusal can have only that
        // cause.
        std::function<void(ByteDescriptor&)> spoil;
        const char* logged;  // part of the error line that says why
    };
    // The grantors stand in the order read counter, write counter, data, flag word. Offsets are
    // chosen to miss one alignment narrowly: 4 would suit a 4-byte word but not an 8-byte counter,
    // and 82 is even but no multiple of 4. With pages of 4096 bytes the largest extent is
    // 2147483647 - 4096 = 2147479551, and the two limit cases ask for 2147479552.
    const Case kCases[] = {
        {"two grantors", [](ByteDescriptor& d) { d.grantors.resize(2); }, "grantors"},
        {"no grantors", [](ByteDescriptor& d) { d.grantors.clear(); }, "grantors"},
        {"quantum of 2", [](ByteDescriptor& d) { d.quantum = 2; }, "quantum"},
        {"negative quantum", [](ByteDescriptor& d) { d.quantum = -1; }, "negative"},
        {"negative flags", [](ByteDescriptor& d) { d.flags = -1; }, "negative"},
        {"negative fd index", [](ByteDescriptor& d) { d.grantors[1].fdIndex = -1; }, "negative"},
        {"negative offset", [](ByteDescriptor& d) { d.grantors[2].offset = -16; }, "negative"},
        {"negative extent", [](ByteDescriptor& d) { d.grantors[0].extent = -8; }, "negative"},
        {"empty data region", [](ByteDescriptor& d) { d.grantors[2].extent = 0; }, "empty"},
        {"fd index past the fds", [](ByteDescriptor& d) { d.grantors[2].fdIndex = 1; },
         "file descriptor 1 of 1"},
        {"misaligned counter", [](ByteDescriptor& d) { d.grantors[1].offset = 4; }, "aligned"},
        {"misaligned data", [](ByteDescriptor& d) { d.grantors[2].offset = 17; }, "aligned"},
        {"misaligned flag word", [](ByteDescriptor& d) { d.grantors[3].offset = 82; }, "aligned"},
        // Undersized counters and flag words are refused silently (FmqGrantorOrderTest).
        {"huge extent", [](ByteDescriptor& d) { d.grantors[2].extent = INT64_MAX; }, "larger"},
        // An extent may reach INT_MAX minus a page (Q1).
        {"data extent one past the limit",
         [](ByteDescriptor& d) { d.grantors[2].extent = INT32_MAX - sysconf(_SC_PAGESIZE) + 1; },
         "larger"},
        {"counter extent one past the limit",
         [](ByteDescriptor& d) { d.grantors[1].extent = INT32_MAX - sysconf(_SC_PAGESIZE) + 1; },
         "larger"},
        {"no file descriptors", [](ByteDescriptor& d) { d.handle.fds.clear(); },
         "file descriptor 0 of 0"},
        {"null file descriptor", [](ByteDescriptor& d) { d.handle.fds[0].set(-1); }, "duplicated"},
        {"closed file descriptor",
         [](ByteDescriptor& d) {
             // This closes the good descriptor first. The write through getR() replaces the number
             // without closing anything, so without this step the old one would leak.
             d.handle.fds[0].set(-1);
             *d.handle.fds[0].getR() = ClosedFdNumber();
         },
         "duplicated"},
        {"read-only memory (mmap fails)",
         [](ByteDescriptor& d) {
             // Duplicating a descriptor keeps its access mode, so the same memory is opened again
             // by path to get a read-only one. The open runs before set() closes the old
             // descriptor, while the path still leads to it.
             std::string path = "/proc/self/fd/" + std::to_string(d.handle.fds[0].get());
             d.handle.fds[0].set(open(path.c_str(), O_RDONLY | O_CLOEXEC));
         },
         "mmap"},
        {"not memory at all (mmap fails)",
         [](ByteDescriptor& d) { d.handle.fds[0].set(open("/dev/null", O_RDWR | O_CLOEXEC)); },
         "mmap"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ByteDescriptor desc = mQueue->dupeDesc();
        c.spoil(desc);
        // Counted after the spoiling, which may itself close or open descriptors: clearing the fds
        // closes one, for example.
        const size_t fdsBefore = OpenFdCount();
        const size_t mapsBefore = QueueMappingCount();
        // Must exist before the queue is built, because the error is logged during construction.
        FmqLog log;
        {
            ByteQueue queue(desc);
            EXPECT_FALSE(queue.isValid());
            EXPECT_EQ(queue.getEventFlagWord(), nullptr);
            EXPECT_EQ(queue.getQuantumCount(), 0u);
            // Exactly one line: a refusal names its reason once and does not go on to report later
            // checks.
            EXPECT_EQ(log.Errors(c.logged), 1u) << log.All();
            // The invalid queue keeps no duplicate and no mapping even while it lives.
            EXPECT_EQ(OpenFdCount(), fdsBefore);
            EXPECT_EQ(QueueMappingCount(), mapsBefore);
            EXPECT_TRUE(queue.dupeDesc().handle.fds.empty());
            int8_t byte = 0;
            // Calls on an invalid queue must fail instead of touching memory that was never
            // mapped. The blocking call gets a time-out of only 1 ms, so it could not hold up the
            // loop for long.
            EXPECT_FALSE(queue.write(&byte, 1));
            EXPECT_FALSE(queue.read(&byte, 1));
            EXPECT_FALSE(queue.writeBlocking(&byte, 1, kRead, kWrite, 1000000));
        }
        // Counted again after the destructor. Equality catches both a descriptor left open and one
        // closed that was not the queue's own.
        EXPECT_EQ(OpenFdCount(), fdsBefore);
        // Only the closed-descriptor case carries a number of 900 or more. Left in place, it would
        // be closed when desc is destroyed.
        if (!desc.handle.fds.empty() && desc.handle.fds[0].get() >= 900) {
            (void)desc.handle.fds[0].release();  // the closed number: not ours to close
        }
    }
}

TEST_F(FmqDescriptorTest, DescriptorWithoutFlagWordGivesValidQueueWithoutFlag) {
    ByteDescriptor desc = mQueue->dupeDesc();
    // Drops only the last grantor, the flag word. The two counters and the data are required,
    // while this one is optional.
    desc.grantors.resize(3);
    ByteQueue queue(desc);
    ASSERT_TRUE(queue.isValid());
    EXPECT_EQ(queue.getEventFlagWord(), nullptr);
    EventFlag* flag = nullptr;
    EXPECT_NE(EventFlag::createEventFlag(queue.getEventFlagWord(), &flag), android::OK);
    EXPECT_EQ(flag, nullptr);
}

TEST_F(FmqDescriptorTest, AttachedQueueOwnsItsDescriptorsAndReleasesThemWithItsMemory) {
    // Taken while only mQueue exists, so the final comparison covers just what the attached queue
    // opened and mapped.
    const size_t fdsBefore = OpenFdCount();
    const size_t mapsBefore = QueueMappingCount();
    {
        std::unique_ptr<ByteQueue> attached;
        {
            ByteDescriptor desc = mQueue->dupeDesc();
            attached = std::make_unique<ByteQueue>(desc);
        }  // the descriptor and its fds are gone; the queue holds its own
        ASSERT_TRUE(attached->isValid());
        int8_t bytes[3] = {1, 2, 3};
        // Written through one queue and read through the other, which works only if both map the
        // same memory and counters.
        ASSERT_TRUE(mQueue->write(bytes, 3));
        int8_t out[3] = {};
        ASSERT_TRUE(attached->read(out, 3));
        EXPECT_EQ(out[2], 3);
        // Shows that the count does notice the attached queue's mappings; otherwise the equality
        // at the end would prove nothing.
        EXPECT_GT(QueueMappingCount(), mapsBefore);
    }
    EXPECT_EQ(OpenFdCount(), fdsBefore);
    EXPECT_EQ(QueueMappingCount(), mapsBefore);
}

TEST_F(FmqDescriptorTest, QueueWorksBetweenProcesses) {
    // The child attaches through inherited descriptors: shared memory and futexes that are not
    // private to a process.
    ByteDescriptor desc = mQueue->dupeDesc();
    // 200 rounds of 16 bytes are 3200 bytes through a ring of 64, so it wraps 50 times. The writer
    // has to wait whenever four chunks are unread.
    constexpr int kRounds = 200;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The parent may already have written when the child attaches; resetting the counters here
        // would throw those chunks away.
        ByteQueue reader(desc, /*resetPointers=*/false);
        int8_t chunk[16];
        for (int round = 0; round < kRounds; ++round) {
            // The child leaves through _exit, so it never returns into the test runner or runs the
            // parent's exit handlers. Code 2 means a read failed or timed out, 3 means wrong
            // bytes.
            if (!reader.readBlocking(chunk, 16, kRead, kWrite, 20 * 1000000000LL)) _exit(2);
            for (int i = 0; i < 16; ++i) {
                // Each chunk starts one higher than the last, so a lost or repeated chunk shows.
                // Sums reach 199 + 15 = 214, beyond int8_t, hence the same cast on both sides.
                if (chunk[i] != static_cast<int8_t>(round + i)) _exit(3);
            }
        }
        _exit(0);
    }
    int8_t chunk[16];
    bool allWritten = true;
    for (int round = 0; round < kRounds && allWritten; ++round) {
        for (int i = 0; i < 16; ++i) chunk[i] = static_cast<int8_t>(round + i);
        allWritten = mQueue->writeBlocking(chunk, 16, kRead, kWrite, 20 * 1000000000LL);
    }
    int status = 0;
    // Polled without blocking, so a stuck child cannot hang the test.
    bool exited = Eventually([&] { return waitpid(child, &status, WNOHANG) == child; },
                             std::chrono::seconds(30));
    if (!exited) {
        // A child that is still running is killed and then reaped, so neither a process nor a
        // zombie outlives the test. The checks come after this, since a failed assertion would
        // return early.
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(allWritten);
    ASSERT_TRUE(exited);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace fmqtest
