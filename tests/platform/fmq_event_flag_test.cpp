// EventFlag on a word: creation, deferred wakes, time-outs and wakes between threads.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <type_traits>

#include "fmq_test_util.h"

namespace fmqtest {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Gives each test a flag on a word that starts at 0. The word belongs to the fixture and so
// outlives the flag, which TearDown frees first.
class EventFlagTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(EventFlag::createEventFlag(&mWord, &mFlag), android::OK);
        ASSERT_NE(mFlag, nullptr);
    }
    void TearDown() override {
        // TearDown also runs when an assertion in SetUp has failed, and then there may be no flag
        // to delete.
        if (mFlag != nullptr) {
            EXPECT_EQ(EventFlag::deleteEventFlag(&mFlag), android::OK);
        }
    }

    std::atomic<uint32_t> mWord{0};
    EventFlag* mFlag = nullptr;
};

TEST(EventFlagCreateTest, NeedsAWordAndAPlaceForTheFlag) {
    // As on the platform, a flag is only made and freed through these calls: `delete flag` or a
    // std::unique_ptr<EventFlag> must not compile.
    static_assert(!std::is_destructible_v<EventFlag>);
    static_assert(!std::is_copy_constructible_v<EventFlag>);

    // A non-null start value, never dereferenced, shows that the failed call itself sets the
    // pointer to null.
    EventFlag* flag = reinterpret_cast<EventFlag*>(0x1);
    EXPECT_EQ(EventFlag::createEventFlag(nullptr, &flag), android::BAD_VALUE);
    EXPECT_EQ(flag, nullptr);
    std::atomic<uint32_t> word{0};
    EXPECT_EQ(EventFlag::createEventFlag(&word, nullptr), android::BAD_VALUE);

    // Both kinds of null are refused: no pointer to the flag, and a pointer to a flag that is
    // null. A successful delete nulls the caller's pointer, so a second delete would end in the
    // latter case.
    EXPECT_EQ(EventFlag::deleteEventFlag(nullptr), android::BAD_VALUE);
    flag = nullptr;
    EXPECT_EQ(EventFlag::deleteEventFlag(&flag), android::BAD_VALUE);
    ASSERT_EQ(EventFlag::createEventFlag(&word, &flag), android::OK);
    EXPECT_EQ(EventFlag::deleteEventFlag(&flag), android::OK);
    EXPECT_EQ(flag, nullptr);
}

TEST_F(EventFlagTest, RejectsEmptyMasksAndMissingState) {
    uint32_t state = 0;
    EXPECT_EQ(mFlag->wait(0, &state, 1000), android::BAD_VALUE);
    EXPECT_EQ(mFlag->wait(0x1, nullptr, 1000), android::BAD_VALUE);
    // Unlike an empty wait, an empty wake succeeds, and it leaves the word alone.
    EXPECT_EQ(mFlag->wake(0), android::OK);
    EXPECT_EQ(mWord.load(), 0u);
}

TEST_F(EventFlagTest, WakeBeforeWaitIsTakenAtOnceAndOnlyTheAskedBits) {
    ASSERT_EQ(mFlag->wake(0x5), android::OK);
    EXPECT_EQ(mWord.load(), 0x5u);
    uint32_t state = 0;
    // The word holds 0x5 and the mask is 0x3, so 0x5 & 0x3 = 0x1 is returned and cleared, and 0x4
    // stays for the next wait.
    EXPECT_EQ(mFlag->wait(0x3, &state, 0), android::OK);  // no time-out: it must not block
    EXPECT_EQ(state, 0x1u);
    EXPECT_EQ(mWord.load(), 0x4u);
    EXPECT_EQ(mFlag->wait(0xC, &state, 0), android::OK);
    EXPECT_EQ(state, 0x4u);
    EXPECT_EQ(mWord.load(), 0u);
}

TEST_F(EventFlagTest, WaitWithoutWakeTimesOut) {
    for (bool retry : {false, true}) {
        SCOPED_TRACE(retry);
        // Starts non-zero so that the 0 expected after the time-out must have been written by
        // wait().
        uint32_t state = 0xFF;
        auto start = steady_clock::now();
        EXPECT_EQ(mFlag->wait(0x1, &state, 200 * 1000000LL, retry), android::TIMED_OUT);
        auto waited = steady_clock::now() - start;
        EXPECT_EQ(state, 0u);
        // The time-out is 200 ms. The lower bound leaves room for clock differences and the upper
        // one for a busy machine.
        EXPECT_GE(waited, milliseconds(150));
        EXPECT_LT(waited, milliseconds(5000));
    }
}

// Q6: with retry, what is left of the time-out is looked at before the first wait too, so a
// time-out already spent ends the wait at once: TIMED_OUT, state 0, and the word as it was, even
// with a requested bit set.
TEST_F(EventFlagTest, SpentTimeOutWithRetryEndsAtOnceAndTakesNoBit) {
    for (uint32_t pending : {0u, 0x1u, 0x3u}) {
        // INT64_MIN is the extreme case, where subtracting elapsed time from the time-out could
        // overflow.
        for (int64_t timeout : {int64_t{-1}, int64_t{-1000000000}, INT64_MIN}) {
            SCOPED_TRACE(::testing::Message() << "pending " << pending << ", time-out " << timeout);
            // Set anew each round, because an untouched word still holds the bits of the round
            // before.
            mWord.store(pending);
            uint32_t state = 0xFF;
            auto start = steady_clock::now();
            EXPECT_EQ(mFlag->wait(0x1, &state, timeout, true), android::TIMED_OUT);
            EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(3));
            EXPECT_EQ(state, 0u);
            EXPECT_EQ(mWord.load(), pending);
        }
    }
}

TEST_F(EventFlagTest, WakeOfOtherBitsDoesNotEndTheWait) {
    std::atomic<bool> done{false};
    std::thread waker([&] {
        while (!done.load()) {
            mFlag->wake(0x2);
            std::this_thread::sleep_for(milliseconds(5));
        }
    });
    uint32_t state = 0;
    // The waker sets 0x2 about every 5 ms. With retry, such a wake must send the waiter back to
    // sleep for the rest of its 300 ms, neither ending the wait nor starting the time-out afresh.
    EXPECT_EQ(mFlag->wait(0x1, &state, 300 * 1000000LL, true), android::TIMED_OUT);
    // Has to come before the join, as the waker loops until it sees this.
    done = true;
    waker.join();
    // The bit nobody asked for is still set: a wait clears only bits in its own mask.
    EXPECT_EQ(mWord.load(), 0x2u);
}

TEST_F(EventFlagTest, WakeReleasesAWaiterOnAnotherThread) {
    std::atomic<pid_t> tid{0};
    // Not OK to begin with, so the later check passes only if wait() returned OK. The main thread
    // reads it and state only after the join, so they need not be atomic.
    android::status_t status = -1;
    uint32_t state = 0;
    std::thread waiter([&] {
        tid = ThreadId();
        status = mFlag->wait(0x6, &state, 30 * 1000000000LL);
    });
    ASSERT_TRUE(Eventually([&] { return tid.load() != 0; }));
    // Makes sure the waiter is really asleep. An earlier wake would just leave the bit in the
    // word, and the wait would take it without ever sleeping.
    AwaitSleeping(tid);
    auto start = steady_clock::now();
    EXPECT_EQ(mFlag->wake(0x4), android::OK);
    waiter.join();
    // Well under the waiter's 30 s time-out, so it was the wake that ended the wait. One bit of
    // the mask 0x6 is enough.
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(status, android::OK);
    EXPECT_EQ(state, 0x4u);
    EXPECT_EQ(mWord.load(), 0u);
}

TEST_F(EventFlagTest, WaiterThatLosesTheBitKeepsWaitingWithRetry) {
    // Two waiters on one bit: each wake goes to exactly one of them.
    std::atomic<int> returned{0};
    auto wait = [&] {
        uint32_t state = 0;
        EXPECT_EQ(mFlag->wait(0x1, &state, 30 * 1000000000LL, true), android::OK);
        EXPECT_EQ(state, 0x1u);
        ++returned;
    };
    std::thread a(wait);
    std::thread b(wait);
    // It does not matter whether the threads are waiting yet: the bit stays in the word until one
    // of them takes it.
    EXPECT_EQ(mFlag->wake(0x1), android::OK);
    ASSERT_TRUE(Eventually([&] { return returned.load() >= 1; }));
    EXPECT_FALSE(Eventually([&] { return returned.load() == 2; }, milliseconds(100)));
    // Sent only after the first waiter has returned. Bits are set, not counted, so two wakes in a
    // row could merge into one and leave a thread waiting.
    EXPECT_EQ(mFlag->wake(0x1), android::OK);
    a.join();
    b.join();
    EXPECT_EQ(returned.load(), 2);
}

}  // namespace
}  // namespace fmqtest
