// The fast message queue channel: configuration on the first write, writes into shared memory,
// and each way the queue can be refused or unusable.

#include <gmock/gmock.h>

#include <chrono>
#include <climits>
#include <numeric>

#include "HalTestUtils.h"

namespace jovtest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// Values count up from `first` and wrap past 0xff, since the elements are uint8_t: Bytes(5, 0xfc)
// gives fc fd fe ff 00. Giving successive writes adjoining ranges lets a test see lost or
// reordered bytes.
std::vector<uint8_t> Bytes(size_t count, uint8_t first) {
    std::vector<uint8_t> bytes(count);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

class FmqChannelTest : public HalTest {
protected:
    // Takes the vector by value, so callers can pass const data or a temporary and the copy lives
    // until the write returns. The length comes from a real vector, so tests of negative or huge
    // lengths call SendFmqData directly.
    int Send(AidlJovHalWrapper& wrapper, std::vector<uint8_t> bytes) {
        return wrapper.SendFmqData(bytes.data(), static_cast<int>(bytes.size()));
    }
};

TEST_F(FmqChannelTest, FirstWriteConfiguresTwiceItsLengthAndWritesAtOnce) {
    mService.Start();
    std::unique_ptr<AidlJovHalWrapper> wrapper = Connected();
    mLog.Clear();
    // Bytes above 0x7f go in unchanged.
    const std::vector<uint8_t> first = Bytes(10, 0x7b);
    const std::vector<uint8_t> second = Bytes(5, 0xfc);

    EXPECT_EQ(1, Send(*wrapper, first));
    EXPECT_EQ(1, Send(*wrapper, second));

    // A single entry for two writes: the first asks for 2 * 10 = 20 and the second reuses that
    // queue.
    EXPECT_THAT(mService.ConfigureSizes(), ElementsAre(20));
    // The service reads the queue in its own time, so the comparison has to wait until all 10 + 5
    // bytes are in.
    ASSERT_TRUE(mService.WaitForBytes(15, kEventually));
    std::vector<uint8_t> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(expected, mService.ReceivedBytes());
    EXPECT_THAT(mLog.Texts(), IsEmpty());
}

TEST_F(FmqChannelTest, WriteAboveCapacityFailsWhileWritesUpToItGoOn) {
    mService.Start();
    std::unique_ptr<AidlJovHalWrapper> wrapper = Connected();
    ASSERT_EQ(1, Send(*wrapper, Bytes(10, 0)));

    // The queue holds 20 bytes, so 21 can't fit even when it is empty, whereas the 20 of the next
    // write fit once the reader has taken the first 10.
    EXPECT_EQ(0, Send(*wrapper, Bytes(21, 10)));
    EXPECT_EQ(1, Send(*wrapper, Bytes(20, 40)));

    ASSERT_TRUE(mService.WaitForBytes(30, kEventually));
    // 30 is 10 + 20: the refused write leaves no part of its 21 bytes behind.
    EXPECT_EQ(30u, mService.ReceivedBytes().size());
    EXPECT_THAT(mService.ConfigureSizes(), ElementsAre(20));
}

TEST_F(FmqChannelTest, FullQueueWaitsAboutHalfASecondPerWrite) {
    mService.SetQueueMode(QueueMode::kNeverRead);
    mService.Start();
    std::unique_ptr<AidlJovHalWrapper> wrapper = Connected();
    mLog.Clear();
    // The first write sizes the queue to 20 and the second fills it exactly. As the service never
    // reads in this mode, no room comes back and even one more byte has to wait.
    ASSERT_EQ(1, Send(*wrapper, Bytes(10, 0)));
    ASSERT_EQ(1, Send(*wrapper, Bytes(10, 10)));

    // Two rounds, because a write that timed out must not shorten the wait of the next one.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(0, Send(*wrapper, Bytes(1, 20)));
        const auto waited = Clock::now() - start;
        // The limits are loose on purpose: the lower one proves that the write waited at all, the
        // upper one only catches a hang on a slow machine.
        EXPECT_GE(waited, std::chrono::milliseconds(400));
        EXPECT_LT(waited, std::chrono::seconds(10));
    }
    EXPECT_THAT(mLog.Texts(), IsEmpty());
}

TEST_F(FmqChannelTest, FailedConfigurationReturnsItsResultAndTheNextWriteAsksAgain) {
    struct Case {
        const char* label;
        Answer answer;
        int expected;
    };
    const Case kCases[] = {
        {"refused", Answer::Result(7), 7},
        {"refused with a negative result", Answer::Result(-3), -3},
        // 1 would read as "written".
        {"refused with 1", Answer::Result(1), kNoResult},
        {"transport failure", Answer::TransportFailure(), kNoResult},
        {"error status", Answer::ErrorStatus(0), kNoResult},
    };
    mService.Start();
    // The first queue of a connection also holds the longest block of the process's earlier
    // connections: from the second case on, the 6-byte block of the case before.
    int32_t earlier = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        std::unique_ptr<AidlJovHalWrapper> wrapper = Connected(nullptr);
        const size_t asked = mService.ConfigureSizes().size();
        mService.QueueAnswer(Method::kConfigureFmq, c.answer);
        mLog.Clear();

        EXPECT_EQ(c.expected, Send(*wrapper, Bytes(4, 0)));
        EXPECT_THAT(PrioritizedTexts(mLog), ElementsAre(AtPriority(6, kConfigureError)));
        EXPECT_EQ(1, Send(*wrapper, Bytes(6, 0)));

        const std::vector<int32_t> sizes = mService.ConfigureSizes();
        ASSERT_EQ(asked + 2, sizes.size());
        EXPECT_EQ(std::max(8, 2 * earlier), sizes[asked]);
        EXPECT_EQ(12, sizes[asked + 1]);
        earlier = 6;
    }
}

TEST_F(FmqChannelTest, SameProcessServiceFailingAfterWritingZeroReturnsZero) {
    mService.StartLocal();
    std::unique_ptr<AidlJovHalWrapper> wrapper = Connected();
    mService.QueueAnswer(Method::kConfigureFmq, Answer::ErrorStatus(0));
    mLog.Clear();

    // Called within one process, the service writes straight into the caller's result variable, so
    // its 0 survives the error status. The same answer from a remote service gives kNoResult in
    // the table above.
    EXPECT_EQ(0, Send(*wrapper, Bytes(4, 0)));
    EXPECT_THAT(PrioritizedTexts(mLog), ElementsAre(AtPriority(6, kConfigureError)));
    EXPECT_EQ(1, Send(*wrapper, Bytes(6, 0)));

    EXPECT_THAT(mService.ConfigureSizes(), ElementsAre(8, 12));
}

TEST_F(FmqChannelTest, InvalidQueueIsUnusableOnEveryWrite) {
    mService.SetQueueMode(QueueMode::kInvalidDescriptor);
    mService.Start();
    std::unique_ptr<AidlJovHalWrapper> wrapper = Connected();
    mLog.Clear();

    EXPECT_EQ(kQueueUnusable, Send(*wrapper, Bytes(4, 0)));
    EXPECT_EQ(kQueueUnusable, Send(*wrapper, Bytes(4, 0)));

    EXPECT_THAT(PrioritizedTexts(mLog),
                ElementsAre(AtPriority(6, kQueueInvalid), AtPriority(6, kQueueInvalid)));
    // Asked once for two writes: unlike a failed configuration, an invalid queue is kept and not
    // asked for again.
    EXPECT_THAT(mService.ConfigureSizes(), ElementsAre(8));
}

TEST_F(FmqChannelTest, DescriptorReachingPastItsMemoryIsUnusableWithoutBeingTouched) {
    // libfmq would map each of these; without the check the first write (or, for the counter,
    // building the queue) would kill this process with SIGBUS.
    struct Case {
        QueueMode mode;
        const char* line;
    };
    const Case kCases[] = {
        {QueueMode::kDataPastMemory, "mFmq descriptor grantor 2 reaches past its memory: "},
        {QueueMode::kCounterPastMemory, "mFmq descriptor grantor 1 reaches past its memory: "},
        {QueueMode::kFlagWordPastMemory, "mFmq descriptor grantor 3 reaches past its memory: "},
    };
    mService.Start();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.line);
        mService.SetQueueMode(c.mode);
        std::unique_ptr<AidlJovHalWrapper> wrapper = Connected(nullptr);
        const size_t asked = mService.ConfigureSizes().size();
        mLog.Clear();

        EXPECT_EQ(kQueueUnusable, Send(*wrapper, Bytes(4, 0)));
        // Unusable for the rest of the connection, as an invalid queue is.
        EXPECT_EQ(kQueueUnusable, Send(*wrapper, Bytes(4, 0)));

        // Two lines for two writes, so the descriptor is reported once only. Its line goes on
        // after the colon with details that this test leaves open.
        EXPECT_THAT(PrioritizedTexts(mLog),
                    ElementsAre(StartsWith(AtPriority(6, c.line)), AtPriority(6, kQueueInvalid)));
        EXPECT_EQ(asked + 1, mService.ConfigureSizes().size());
    }
}

TEST_F(FmqChannelTest, QueueWhoseDataLiesInARegularFileIsUsedAsUsual) {
    mService.SetQueueMode(QueueMode::kFileMemory);
    mService.Start();
    std::unique_ptr<AidlJovHalWrapper> wrapper = Connected();
    mLog.Clear();

    EXPECT_EQ(1, Send(*wrapper, Bytes(10, 1)));
    EXPECT_EQ(1, Send(*wrapper, Bytes(10, 11)));

    ASSERT_TRUE(mService.WaitForBytes(20, kEventually));
    // The second write starts at 11, where the first ended, so one run from 1 to 20 proves both
    // content and order.
    EXPECT_EQ(Bytes(20, 1), mService.ReceivedBytes());
    EXPECT_THAT(mLog.Texts(), IsEmpty());
}

TEST_F(FmqChannelTest, QueueWithoutEventFlagWordFailsOnceThenWritesNothing) {
    mService.SetQueueMode(QueueMode::kNoEventFlagWord);
    mService.Start();
    std::unique_ptr<AidlJovHalWrapper> wrapper = Connected();
    mLog.Clear();

    EXPECT_EQ(kQueueUnusable, Send(*wrapper, Bytes(4, 0)));
    // The queue itself stays configured, so this write neither asks the service again nor logs; it
    // just reports 0, not written.
    EXPECT_EQ(0, Send(*wrapper, Bytes(4, 0)));

    EXPECT_THAT(PrioritizedTexts(mLog), ElementsAre(AtPriority(6, kEventFlagFailed)));
    EXPECT_THAT(mService.ConfigureSizes(), ElementsAre(8));
}

// Once the death notice has come, nothing reads the configured queue any more: a write returns 0
// (not written) at once instead of waiting its time limit, and one that would configure fails
// without reaching the service.
TEST_F(FmqChannelTest, AfterDeathNothingIsWrittenAndNothingConfigured) {
    // Without a reader the 10 bytes written below stay in the queue, which keeps the free room at
    // exactly 10 for the cases.
    mService.SetQueueMode(QueueMode::kNeverRead);
    mService.Start();
    std::unique_ptr<AidlJovHalWrapper> configured = Connected(nullptr);
    std::unique_ptr<AidlJovHalWrapper> unconfigured = Connected(nullptr);
    // A queue of 20 bytes with 10 of them free.
    ASSERT_EQ(1, Send(*configured, Bytes(10, 0)));
    // Drops the creation of the first wrapper's queue, so the check at the end sees only queues
    // made after the death.
    sim::TraceClear();
    mService.Kill();
    // Both wrappers are linked, hence two lines. A notice logs before it disconnects, so the idle
    // wait that follows is needed too: without it a write could still run ahead of the disconnect.
    ASSERT_TRUE(mLog.WaitFor("died !", kEventually, 2));
    ASSERT_TRUE(sim::WaitClientIdle(kEventually));
    mLog.Clear();

    struct Case {
        const char* name;
        size_t length;
    };
    // Into the room left, and beyond it (a write that would wait its 500 ms for a reader).
    const Case cases[] = {{"fits", 5}, {"fills the room", 10}, {"no room", 15}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(0, Send(*configured, Bytes(c.length, 0)));
        // 400 ms lies below the 500 ms time limit, so a write that waited for a reader would fail
        // here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    }
    EXPECT_EQ(kNoResult, Send(*unconfigured, Bytes(5, 0)));

    // The one line comes from the unconfigured wrapper; the three writes to the configured queue
    // log nothing.
    EXPECT_THAT(PrioritizedTexts(mLog), ElementsAre(AtPriority(6, kConfigureError)));
    EXPECT_TRUE(sim::TraceEvents(sim::TraceKind::kQueueCreate).empty());
}

TEST_F(FmqChannelTest, NegativeLengthWritesNothing) {
    mService.Start();
    std::unique_ptr<AidlJovHalWrapper> wrapper = Connected();
    uint8_t bytes[4] = {1, 2, 3, 4};

    // Unconfigured: the request carries twice the length, which the service refuses.
    EXPECT_NE(1, wrapper->SendFmqData(bytes, -5));
    EXPECT_THAT(mService.ConfigureSizes(), ElementsAre(-10));
    // Configured: the count exceeds any capacity.
    ASSERT_EQ(1, wrapper->SendFmqData(bytes, 4));
    EXPECT_EQ(0, wrapper->SendFmqData(bytes, -1));

    ASSERT_TRUE(mService.WaitForBytes(4, kEventually));
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), mService.ReceivedBytes());
    // The refused request left the wrapper unconfigured, so the write of 4 bytes asked again, for
    // 8. The length -1 came after that and asked for nothing.
    EXPECT_THAT(mService.ConfigureSizes(), ElementsAre(-10, 8));
}

TEST_F(FmqChannelTest, LengthWhoseDoubleDoesNotFitIsNotWrittenWithoutAskingTheService) {
    mService.Start();
    std::unique_ptr<AidlJovHalWrapper> wrapper = Connected();
    mLog.Clear();
    // Never read: the lengths are far beyond it.
    uint8_t bytes[1] = {0};

    // INT_MAX / 2 + 1 is 1073741824, whose double is one above INT_MAX. On the negative side
    // INT_MIN / 2 - 1 doubles to two below INT_MIN.
    EXPECT_EQ(0, wrapper->SendFmqData(bytes, INT_MAX / 2 + 1));
    EXPECT_EQ(0, wrapper->SendFmqData(bytes, INT_MIN / 2 - 1));
    // A length whose double just fits is asked for as usual (and refused by the service).
    EXPECT_NE(1, wrapper->SendFmqData(bytes, INT_MIN / 2));

    // Only the length INT_MIN / 2, whose double is exactly INT_MIN, got as far as the service.
    EXPECT_THAT(mService.ConfigureSizes(), ElementsAre(INT_MIN));
}

}  // namespace
}  // namespace jovtest
