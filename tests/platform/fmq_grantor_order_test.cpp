// How a queue built from a descriptor checks and maps its grantors (row Q1): after the grantor
// count, one grantor at a time in the order read counter, write counter, data, event-flag word,
// each checked only at its turn; with the counter reset, both counters are zeroed as soon as both
// are mapped, before the data grantor is checked. An extent may reach INT_MAX minus a page; the
// offset is not limited.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fmq_test_util.h"

namespace fmqtest {
namespace {

constexpr size_t kReadCounter = 0;
constexpr size_t kWriteCounter = 1;
constexpr size_t kData = 2;
constexpr size_t kFlagWord = 3;

int64_t PageSize() {
    return sysconf(_SC_PAGESIZE);
}

struct Spoil {
    const char* what;
    std::function<void(ByteDescriptor&)> apply;
};

class FmqGrantorOrderTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        mQueue = std::make_unique<ByteQueue>(64, true);
        ASSERT_TRUE(mQueue->isValid());
    }

    // Leaves 6 bytes to read: both counters away from 0.
    void Advance() {
        int8_t bytes[10] = {};
        ASSERT_TRUE(mQueue->write(bytes, 10));
        ASSERT_TRUE(mQueue->read(bytes, 4));
        ASSERT_EQ(mQueue->availableToRead(), 6u);
    }

    std::unique_ptr<ByteQueue> mQueue;
};

TEST_F(FmqGrantorOrderTest, RefusedForItsDataOrFlagWordAQueueHasStillZeroedTheCounters) {
    const Spoil kSpoils[] = {
        {"data offset misaligned", [](ByteDescriptor& d) { d.grantors[kData].offset = 20; }},
        {"data fd index out of range", [](ByteDescriptor& d) { d.grantors[kData].fdIndex = 1; }},
        {"data extent above the limit",
         [](ByteDescriptor& d) { d.grantors[kData].extent = INT32_MAX - PageSize() + 1; }},
        {"flag word misaligned", [](ByteDescriptor& d) { d.grantors[kFlagWord].offset = 84; }},
        {"flag word fd index out of range",
         [](ByteDescriptor& d) { d.grantors[kFlagWord].fdIndex = 1; }},
    };
    for (const Spoil& s : kSpoils) {
        SCOPED_TRACE(s.what);
        ByteDescriptor desc = mQueue->dupeDesc();
        s.apply(desc);
        ASSERT_NO_FATAL_FAILURE(Advance());
        {
            ByteQueue kept(desc, /*resetPointers=*/false);
            EXPECT_FALSE(kept.isValid());
        }
        EXPECT_EQ(mQueue->availableToRead(), 6u);
        ByteQueue reset(desc, /*resetPointers=*/true);
        EXPECT_FALSE(reset.isValid());
        // The peer sees both counters at 0: nothing to read, the whole ring free.
        EXPECT_EQ(mQueue->availableToRead(), 0u);
        EXPECT_EQ(mQueue->availableToWrite(), 64u);
        int8_t byte = 0;
        EXPECT_FALSE(mQueue->read(&byte, 1));
    }
}

TEST_F(FmqGrantorOrderTest, RefusedForACounterAQueueLeavesBothCountersAlone) {
    const Spoil kSpoils[] = {
        {"read counter misaligned", [](ByteDescriptor& d) { d.grantors[kReadCounter].offset = 4; }},
        {"read counter undersized", [](ByteDescriptor& d) { d.grantors[kReadCounter].extent = 4; }},
        {"write counter misaligned",
         [](ByteDescriptor& d) { d.grantors[kWriteCounter].offset = 12; }},
        {"write counter fd index out of range",
         [](ByteDescriptor& d) { d.grantors[kWriteCounter].fdIndex = 3; }},
        {"write counter extent above the limit",
         [](ByteDescriptor& d) { d.grantors[kWriteCounter].extent = INT32_MAX - PageSize() + 1; }},
    };
    ASSERT_NO_FATAL_FAILURE(Advance());
    for (const Spoil& s : kSpoils) {
        SCOPED_TRACE(s.what);
        ByteDescriptor desc = mQueue->dupeDesc();
        s.apply(desc);
        ByteQueue reset(desc, /*resetPointers=*/true);
        EXPECT_FALSE(reset.isValid());
        EXPECT_EQ(mQueue->availableToRead(), 6u);
    }
}

// Q1's minimum extents: 8 bytes for each counter, 4 for the flag word, checked for every grantor
// before the first is mapped. A descriptor below one is refused at once and silently: nothing
// mapped, nothing kept open, the counters untouched even with the reset asked for, and so no
// fault even when the counters lie past the end of their memory.
TEST_F(FmqGrantorOrderTest, UndersizedCounterOrFlagWordRefusesTheQueueBeforeAnythingIsTouched) {
    const Spoil kSpoils[] = {
        {"read counter of 4 bytes", [](ByteDescriptor& d) { d.grantors[kReadCounter].extent = 4; }},
        {"read counter of 0 bytes", [](ByteDescriptor& d) { d.grantors[kReadCounter].extent = 0; }},
        {"write counter of 7 bytes",
         [](ByteDescriptor& d) { d.grantors[kWriteCounter].extent = 7; }},
        {"flag word of 3 bytes", [](ByteDescriptor& d) { d.grantors[kFlagWord].extent = 3; }},
        {"flag word of 0 bytes", [](ByteDescriptor& d) { d.grantors[kFlagWord].extent = 0; }},
    };
    ASSERT_NO_FATAL_FAILURE(Advance());
    for (bool pastMemory : {false, true}) {
        for (const Spoil& s : kSpoils) {
            SCOPED_TRACE(std::string(s.what) + (pastMemory ? ", counters past their memory" : ""));
            ByteDescriptor desc = mQueue->dupeDesc();
            s.apply(desc);
            if (pastMemory) {
                desc.grantors[kReadCounter].offset = static_cast<int32_t>(PageSize());
                desc.grantors[kWriteCounter].offset = static_cast<int32_t>(PageSize()) + 8;
            }
            const size_t fdsBefore = OpenFdCount();
            const size_t mapsBefore = QueueMappingCount();
            FmqLog log;
            {
                ByteQueue reset(desc, /*resetPointers=*/true);
                EXPECT_FALSE(reset.isValid());
                EXPECT_EQ(reset.getEventFlagWord(), nullptr);
                EXPECT_EQ(QueueMappingCount(), mapsBefore);
                EXPECT_EQ(OpenFdCount(), fdsBefore);
            }
            EXPECT_EQ(log.All(), "");
            EXPECT_EQ(mQueue->availableToRead(), 6u);
        }
    }
}

TEST_F(FmqGrantorOrderTest, CounterPastItsMemoryFaultsEvenWhenTheDataGrantorIsMalformed) {
    ByteDescriptor desc = mQueue->dupeDesc();
    desc.grantors[kWriteCounter].offset = static_cast<int32_t>(PageSize());
    desc.grantors[kData].offset = 20;  // misaligned: refused, but only after the counters
    EXPECT_EXIT(
        {
            signal(SIGBUS, SIG_DFL);  // the plain signal, not a sanitizer's report
            ByteQueue queue(desc, /*resetPointers=*/true);
        },
        ::testing::KilledBySignal(SIGBUS), "");
    // Without the reset nothing touches the counter: the data grantor refuses the queue.
    ByteQueue kept(desc, /*resetPointers=*/false);
    EXPECT_FALSE(kept.isValid());
}

TEST_F(FmqGrantorOrderTest, ExtentsUpToIntMaxMinusAPageAndAnyOffsetAreMapped) {
    // None of these is touched: pages past the memory's end are mapped, not faulted in.
    const Spoil kShapes[] = {
        {"data extent at the limit",
         [](ByteDescriptor& d) { d.grantors[kData].extent = INT32_MAX - PageSize(); }},
        {"flag word extent at the limit",
         [](ByteDescriptor& d) { d.grantors[kFlagWord].extent = INT32_MAX - PageSize(); }},
        {"write counter far past its memory",
         [](ByteDescriptor& d) { d.grantors[kWriteCounter].offset = INT32_MAX / 8 * 8; }},
        {"flag word far past its memory, its extent at the limit",
         [](ByteDescriptor& d) {
             d.grantors[kFlagWord].offset = INT32_MAX / 8 * 8;
             d.grantors[kFlagWord].extent = INT32_MAX - PageSize();
         }},
    };
    for (const Spoil& s : kShapes) {
        SCOPED_TRACE(s.what);
        ByteDescriptor desc = mQueue->dupeDesc();
        s.apply(desc);
        ByteQueue queue(desc, /*resetPointers=*/false);
        EXPECT_TRUE(queue.isValid());
        EXPECT_NE(queue.getEventFlagWord(), nullptr);
    }
}

}  // namespace
}  // namespace fmqtest
