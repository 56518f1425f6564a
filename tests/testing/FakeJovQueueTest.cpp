// The fake service's side of the fast message queue: the queue it hands out, its reader, and the
// scripted queue behaviours.

#include <cutils/ashmem.h>
#include <fcntl.h>
#include <fmq/AidlMessageQueue.h>
#include <fmq/EventFlag.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "TestingUtil.h"

namespace jovtest {
namespace {

using ::aidl::android::hardware::common::fmq::SynchronizedReadWrite;
using FmqDescriptor =
    ::aidl::android::hardware::common::fmq::MQDescriptor<int8_t, SynchronizedReadWrite>;
using FmqQueue = ::android::AidlMessageQueue<int8_t, SynchronizedReadWrite>;
using ::android::hardware::EventFlag;

// The two ends signal each other with these bits of the event-flag word. A blocking write waits on
// kDataRead for room and wakes kDataWritten once its bytes are in, so the reader has to use the
// same values.
constexpr uint32_t kDataRead = 0x2;
constexpr uint32_t kDataWritten = 0x1;
// Ten seconds, for writes that must succeed. kShortWaitNs, a fifth of a second, is for writes
// expected to time out or to crash, because a time-out costs the test the whole wait.
constexpr int64_t kLongWaitNs = 10'000'000'000;
constexpr int64_t kShortWaitNs = 200'000'000;
// Positions in the descriptor's grantor list, in the order the message queue library fixes: read
// counter 0, write counter 1, data 2, event-flag word 3. The tests compare loop indexes with these
// values, so they must follow the library's order.
constexpr size_t kWriteCounterGrantor = 1;
constexpr size_t kDataGrantor = 2;
constexpr size_t kFlagWordGrantor = 3;

// The fstat size of `fd`, or -1.
int64_t FstatSize(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// "memfd", "file", "pipe" or "other".
std::string DescriptorKind(int fd) {
    struct stat st {};
    // A descriptor that fstat refuses gives "not open", which equals none of the kinds the tests
    // expect, so the failed comparison also shows the reason.
    if (fstat(fd, &st) != 0) return "not open";
    if (S_ISFIFO(st.st_mode)) return "pipe";
    if (!S_ISREG(st.st_mode)) return "other";
    // To fstat a memfd is a regular file; its link under /proc/self/fd tells it apart, because the
    // target starts with "/memfd:". readlink does not terminate what it writes, so the string is
    // built from the returned length. A target cut at 63 bytes still works, since just the first
    // seven characters are compared. A failed readlink counts as "file".
    char target[64] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
    return length > 0 && std::string(target, static_cast<size_t>(length)).rfind("/memfd:", 0) == 0
               ? "memfd"
               : "file";
}

// The client's end of a queue handed out by the service.
struct ClientQueue {
    // Null until Configure or a test fills it; WriteBlocking needs it set.
    std::unique_ptr<FmqQueue> queue;
    // Stays null when the queue is invalid or has no event-flag word. Otherwise it refers to the
    // word inside the queue's mapping, so it must not outlive `queue`.
    EventFlag* flag = nullptr;

    ~ClientQueue() {
        // A destructor's body runs before the members are destroyed, so the flag goes while the
        // mapping that holds its word still exists.
        if (flag != nullptr) EventFlag::deleteEventFlag(&flag);
    }

    // Returns false when room for the whole of `bytes` does not appear within `timeoutNs`; nothing
    // is written in part. More bytes than the queue can hold therefore cannot succeed, however
    // long the wait.
    bool WriteBlocking(const std::vector<int8_t>& bytes, int64_t timeoutNs) {
        return queue->writeBlocking(bytes.data(), bytes.size(), kDataRead, kDataWritten, timeoutNs,
                                    flag);
    }
};

class FakeJovQueueTest : public FakeServiceFixture {
protected:
    // A fatal failure here makes gtest skip the test body, so the tests can use mJov at once. A
    // test that restarts the service must connect again, since this proxy belongs to the instance
    // started here.
    void SetUp() override {
        mService.Start();
        mJov = ConnectJov();
        ASSERT_NE(mJov, nullptr);
    }

    // Asks for a queue of `size` elements and attaches to it. The descriptor received is closed
    // before this returns: the queue lives on its own duplicates.
    int32_t Configure(int32_t size, ClientQueue* client) {
        FmqDescriptor desc;
        // An answer that was not written shows up as 99 and leaves through the early return, with
        // `client` untouched. The check below is an EXPECT because gtest's ASSERT macros do not
        // work in a function that returns a value.
        int32_t result = 99;
        EXPECT_TRUE(mJov->ConfigureFmqSyncInput(size, &desc, &result).isOk());
        if (result != 0) return result;
        // `false` leaves the read and write counters as they stand in the shared memory. Resetting
        // them from this side would interfere with the reader at the other end.
        client->queue = std::make_unique<FmqQueue>(desc, false);
        // An event flag is built over an existing word, so an invalid queue, or one without the
        // word, leaves `flag` null.
        if (client->queue->isValid() && client->queue->getEventFlagWord() != nullptr) {
            EXPECT_EQ(EventFlag::createEventFlag(client->queue->getEventFlagWord(), &client->flag),
                      ::android::OK);
        }
        return result;
    }

    // A fresh instance in `mode`, and the descriptor of the 16-element queue it gives.
    void DescriptorInMode(QueueMode mode, FmqDescriptor* desc) {
        // The mode is set before the restart, so the instance that comes up already has it. A
        // failed ASSERT leaves just this function, which is why the callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        mService.SetQueueMode(mode);
        mService.Restart();
        mJov = ConnectJov();
        ASSERT_NE(mJov, nullptr);
        int32_t result = 99;
        ASSERT_TRUE(mJov->ConfigureFmqSyncInput(16, desc, &result).isOk());
        ASSERT_EQ(result, 0);
    }

    // Gives element i the value (start + i) * 7 cut to 8 bits: Pattern(3, 36) is 252, 259, 266,
    // stored as -4, 3, 10. As 7 is odd, the values repeat only after 256 elements, so a lost,
    // doubled or swapped byte shows. Passing the number of bytes already written as `start`
    // continues the sequence across writes.
    static std::vector<int8_t> Pattern(size_t count, size_t start) {
        std::vector<int8_t> bytes(count);
        for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<int8_t>((start + i) * 7);
        return bytes;
    }

    // The service records unsigned bytes. The conversion is modulo 256, so -4 becomes 252 and the
    // bit pattern stays the same.
    static std::vector<uint8_t> AsBytes(const std::vector<int8_t>& v) {
        return std::vector<uint8_t>(v.begin(), v.end());
    }

    std::shared_ptr<IJOV> mJov;
};

TEST_F(FakeJovQueueTest, ReaderTakesEveryByteInOrderAcrossWrapAround) {
    ClientQueue client;
    ASSERT_EQ(Configure(64, &client), 0);
    ASSERT_TRUE(client.queue->isValid());
    EXPECT_GE(client.queue->getQuantumCount(), 64u);
    EXPECT_EQ(mService.ConfigureSizes(), std::vector<int32_t>{64});

    std::vector<int8_t> written;
    for (size_t chunk = 0; chunk < 40; ++chunk) {
        // The 40 chunks are 1 to 40 bytes long, 820 bytes in total, so a queue of exactly 64
        // elements wraps twelve times at changing offsets. The longest chunk still fits in an
        // empty queue, which a blocking write needs in order to succeed.
        const std::vector<int8_t> bytes = Pattern(1 + chunk % 50, written.size());
        ASSERT_TRUE(client.WriteBlocking(bytes, kLongWaitNs)) << "chunk " << chunk;
        written.insert(written.end(), bytes.begin(), bytes.end());
    }
    // The last write returns once its bytes are in the queue, not once the reader has taken them,
    // so the comparison has to wait.
    ASSERT_TRUE(mService.WaitForBytes(written.size(), 30s));
    EXPECT_EQ(mService.ReceivedBytes(), AsBytes(written));
}

TEST_F(FakeJovQueueTest, QueueModesShapeTheQueueAndTheReader) {
    struct Case {
        const char* what;
        QueueMode mode;
        bool valid;
        bool flagWord;
        bool consumed;
    };
    // The last two columns count only for a valid queue, because the loop moves on after an
    // invalid one. A pipe cannot be mapped, so that mode ends like the invalid descriptor.
    const Case kCases[] = {
        {"normal", QueueMode::kNormal, true, true, true},
        {"invalid descriptor", QueueMode::kInvalidDescriptor, false, false, false},
        {"no event-flag word", QueueMode::kNoEventFlagWord, true, false, true},
        {"never read", QueueMode::kNeverRead, true, true, false},
        {"slow read", QueueMode::kSlowRead, true, true, true},
        {"data in a plain memfd", QueueMode::kMemfdMemory, true, true, true},
        {"data in a regular file", QueueMode::kFileMemory, true, true, true},
        {"data in a pipe", QueueMode::kPipeMemory, false, false, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        mService.SetQueueMode(c.mode, 20ms);
        mService.Restart();
        mJov = ConnectJov();
        ASSERT_NE(mJov, nullptr);

        ClientQueue client;
        ASSERT_EQ(Configure(16, &client), 0);
        ASSERT_EQ(client.queue->isValid(), c.valid);
        if (!c.valid) continue;
        EXPECT_EQ(client.queue->getEventFlagWord() != nullptr, c.flagWord);

        const std::vector<int8_t> bytes = Pattern(16, 0);
        // A plain write does not signal the reader, so the wake follows by hand. Without an
        // event-flag word `client.flag` is null and there is nothing to wake.
        ASSERT_TRUE(client.queue->write(bytes.data(), bytes.size()));
        if (c.flagWord) client.flag->wake(kDataWritten);
        if (c.consumed) {
            ASSERT_TRUE(mService.WaitForBytes(bytes.size(), 30s));
            EXPECT_EQ(mService.ReceivedBytes(), AsBytes(bytes));
            if (c.flagWord) {
                // Another 16 elements fit only after the first 16 have been drained, so this also
                // shows that the reader frees the room it has read.
                EXPECT_TRUE(client.WriteBlocking(Pattern(16, 16), kLongWaitNs));
            }
        } else {
            // A full queue that nobody drains: the blocking write gives up.
            EXPECT_FALSE(client.WriteBlocking({1}, kShortWaitNs));
            EXPECT_TRUE(mService.ReceivedBytes().empty());
        }
    }
}

// The counters and the event-flag word stay in the queue's own memory, an ashmem region; the data
// region lies in a descriptor of the mode's kind.
TEST_F(FakeJovQueueTest, SeparateMemoryModesPutTheDataRegionInADescriptorOfTheirKind) {
    struct Case {
        const char* what;
        QueueMode mode;
        const char* kind;
        bool past;  // the data region starts at the end of its memory
    };
    const Case kCases[] = {
        {"memfd", QueueMode::kMemfdMemory, "memfd", false},
        {"memfd, past its end", QueueMode::kMemfdPastMemory, "memfd", true},
        {"regular file", QueueMode::kFileMemory, "file", false},
        {"regular file, past its end", QueueMode::kFilePastMemory, "file", true},
        {"pipe", QueueMode::kPipeMemory, "pipe", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        FmqDescriptor desc;
        ASSERT_NO_FATAL_FAILURE(DescriptorInMode(c.mode, &desc));
        ASSERT_EQ(desc.grantors.size(), 4u);
        for (size_t i = 0; i < desc.grantors.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& g = desc.grantors[i];
            // A grantor names its memory by an index into the handle's descriptors, not by a
            // descriptor of its own, so each region has to be looked up through fdIndex.
            const int fd = desc.handle.fds[g.fdIndex].get();
            if (i != kDataGrantor) {
                EXPECT_EQ(ashmem_valid(fd), 1);
                EXPECT_LE(g.offset + g.extent, ashmem_get_size_region(fd));
                continue;
            }
            EXPECT_EQ(ashmem_valid(fd), 0);
            EXPECT_EQ(DescriptorKind(fd), c.kind);
            // A pipe has no size to hold the region against. `kind` is a plain char pointer, and
            // the std::string makes this a comparison of text, not of addresses.
            if (std::string(c.kind) == "pipe") continue;
            const int64_t size = FstatSize(fd);
            if (c.past) {
                // The offset equals the size, so even the first byte of the region has no memory
                // behind it.
                EXPECT_EQ(g.offset, size);
            } else {
                EXPECT_LE(g.offset + g.extent, size);
            }
        }
    }
}

// Binder refuses to send a descriptor that is not open: only an instance in the client process
// hands one over.
TEST_F(FakeJovQueueTest, ClosedDescriptorModeReachesOnlyAClientInTheSameProcess) {
    mService.SetQueueMode(QueueMode::kClosedDescriptor);
    mService.Restart();
    mJov = ConnectJov();
    ASSERT_NE(mJov, nullptr);
    FmqDescriptor desc;
    int32_t result = 99;
    EXPECT_FALSE(mJov->ConfigureFmqSyncInput(16, &desc, &result).isOk());
    EXPECT_TRUE(desc.handle.fds.empty());

    // The mode set above stays in force for the local instance. With no process boundary, the
    // descriptor is handed over without binder having to duplicate it, so its closed state reaches
    // the client.
    mService.Kill();
    mService.StartLocal();
    mJov = ConnectJov();
    ASSERT_NE(mJov, nullptr);
    ASSERT_TRUE(mJov->ConfigureFmqSyncInput(16, &desc, &result).isOk());
    ASSERT_EQ(result, 0);
    ASSERT_EQ(desc.grantors.size(), 4u);
    const int fd = desc.handle.fds[desc.grantors[kDataGrantor].fdIndex].get();
    // Cleared so that the EBADF checked below can only come from this fcntl call.
    errno = 0;
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(FakeJovQueueTest, PastMemoryModesMoveOneRegionPastTheEndOfItsMemory) {
    // The death tests run in a fresh copy of the program, which has threads of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* what;
        QueueMode mode;
        size_t grantor;
        std::function<void(ClientQueue&)> touch;
    };
    // Writing one byte loads the write counter and copies into the data region, so the same touch
    // serves both. The event-flag word is reached through the wake instead.
    const Case kCases[] = {
        {"data", QueueMode::kDataPastMemory, kDataGrantor,
         [](ClientQueue& c) { c.WriteBlocking({1}, kShortWaitNs); }},
        {"write counter", QueueMode::kCounterPastMemory, kWriteCounterGrantor,
         [](ClientQueue& c) { c.WriteBlocking({1}, kShortWaitNs); }},
        {"event-flag word", QueueMode::kFlagWordPastMemory, kFlagWordGrantor,
         [](ClientQueue& c) { c.flag->wake(kDataWritten); }},
        {"data in a plain memfd", QueueMode::kMemfdPastMemory, kDataGrantor,
         [](ClientQueue& c) { c.WriteBlocking({1}, kShortWaitNs); }},
        {"data in a regular file", QueueMode::kFilePastMemory, kDataGrantor,
         [](ClientQueue& c) { c.WriteBlocking({1}, kShortWaitNs); }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        FmqDescriptor desc;
        ASSERT_NO_FATAL_FAILURE(DescriptorInMode(c.mode, &desc));

        // The same shape as a normal queue, with the one region starting where its memory ends.
        ASSERT_EQ(desc.grantors.size(), 4u);
        for (size_t i = 0; i < desc.grantors.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& g = desc.grantors[i];
            const int64_t size = FstatSize(desc.handle.fds[g.fdIndex].get());
            // A failed fstat gives -1; neither that nor 0 would make the offset checks below
            // meaningful.
            ASSERT_GT(size, 0);
            if (i == c.grantor) {
                EXPECT_EQ(g.offset, size);
            } else {
                EXPECT_LE(g.offset + g.extent, size);
            }
        }

        // A client that maps it as it is dies at its first touch of that region.
        ClientQueue client;
        // Resetting the pointers would store to the counters, and in the write counter case that
        // would kill the test itself here, outside the death test.
        client.queue = std::make_unique<FmqQueue>(desc, /*resetPointers=*/false);
        ASSERT_TRUE(client.queue->isValid());
        ASSERT_EQ(EventFlag::createEventFlag(client.queue->getEventFlagWord(), &client.flag),
                  ::android::OK);
        // In the threadsafe style the child runs this test again from its start up to this
        // statement, so it has a service and a queue of its own. Whatever stands before this point
        // must therefore work when repeated.
        EXPECT_EXIT(
            {
                signal(SIGBUS, SIG_DFL);  // not a sanitizer's report: the plain signal
                c.touch(client);
            },
            ::testing::KilledBySignal(SIGBUS), "");
        // The touch ran in the child, so the parent's queue has had no write at all.
        EXPECT_TRUE(mService.ReceivedBytes().empty());
    }
}

TEST_F(FakeJovQueueTest, ReaderStatsCountEveryByteAndTheLargestBacklogWhetherBytesAreKeptOrNot) {
    for (bool keepsBytes : {true, false}) {
        SCOPED_TRACE(keepsBytes ? "keeping the bytes" : "counting only");
        mService.SetReaderKeepsBytes(keepsBytes);
        mService.Restart();
        mJov = ConnectJov();
        ASSERT_NE(mJov, nullptr);
        ClientQueue client;
        ASSERT_EQ(Configure(64, &client), 0);

        // Each write is taken whole before the next one: the largest backlog is the longer one.
        std::vector<int8_t> written;
        // The running totals are 10, 40 and 60. Without the wait, the reader could find the first
        // two writes together and report a backlog of 40. The longest write stands in the middle,
        // so a figure kept from the first or the last write would not pass for the maximum.
        for (size_t length : {10u, 30u, 20u}) {
            const std::vector<int8_t> bytes = Pattern(length, written.size());
            ASSERT_TRUE(client.WriteBlocking(bytes, kLongWaitNs));
            written.insert(written.end(), bytes.begin(), bytes.end());
            ASSERT_TRUE(mService.WaitUntil(
                [&] { return mService.QueueReaderStats().bytes == written.size(); }, 30s));
        }
        EXPECT_EQ(mService.QueueReaderStats().largestBacklog, 30u);
        // With counting only, the statistics still reach the full total while no bytes are stored,
        // which is why the loop above waits on the statistics.
        EXPECT_EQ(mService.ReceivedBytes(), keepsBytes ? AsBytes(written) : std::vector<uint8_t>());
    }
}

TEST_F(FakeJovQueueTest, RefusalsComeAsResults) {
    struct Case {
        const char* what;
        int32_t size;
        Answer answer;
        int32_t expected;
    };
    // The first two cases script an accepting answer, so their -1 can only come from the check of
    // the size. The third has a usable size and takes its 3 from the script.
    const Case kCases[] = {
        {"size 0", 0, Answer::Result(0), -1},
        {"negative size", -5, Answer::Result(0), -1},
        {"scripted refusal", 16, Answer::Result(3), 3},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        mService.SetAnswer(Method::kConfigureFmq, c.answer);
        FmqDescriptor desc;
        int32_t result = 99;
        ASSERT_TRUE(mJov->ConfigureFmqSyncInput(c.size, &desc, &result).isOk());
        EXPECT_EQ(result, c.expected);
        EXPECT_TRUE(desc.grantors.empty());
        EXPECT_TRUE(desc.handle.fds.empty());
    }
}

// A queue whose reader has stopped: once full, it stays full.
TEST_F(FakeJovQueueTest, ReaderStopsWhenItsQueueIsReplacedOrTheServiceKilled) {
    for (bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "killed" : "replaced");
        mService.Restart();
        mJov = ConnectJov();
        ASSERT_NE(mJov, nullptr);
        ClientQueue old;
        ASSERT_EQ(Configure(8, &old), 0);
        // Declared outside the branch because the second half of the test writes to it again; in
        // the kill case it stays empty.
        ClientQueue replacement;
        if (kill) {
            mService.Kill();
        } else {
            ASSERT_EQ(Configure(8, &replacement), 0);
            EXPECT_EQ(mService.ConfigureSizes(), (std::vector<int32_t>{8, 8}));
        }
        const std::vector<int8_t> fill = Pattern(8, 0);
        // The client's mapping outlives both the replacement and the service process, so the write
        // itself still succeeds. It takes up all eight elements, and the one-element write after
        // it finds no room.
        ASSERT_TRUE(old.queue->write(fill.data(), fill.size()));
        EXPECT_FALSE(old.WriteBlocking({1}, kShortWaitNs));
        EXPECT_TRUE(mService.ReceivedBytes().empty());
        if (!kill) {
            // The same bytes through the new queue do arrive, so the silence above comes from the
            // old queue and not from the service as a whole.
            ASSERT_TRUE(replacement.WriteBlocking(fill, kLongWaitNs));
            ASSERT_TRUE(mService.WaitForBytes(fill.size(), 30s));
            EXPECT_EQ(mService.ReceivedBytes(), AsBytes(fill));
        }
    }
}

}  // namespace
}  // namespace jovtest
