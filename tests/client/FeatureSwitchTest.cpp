// The cached feature switches.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestUtils.h"

namespace jovtest {
namespace {

// Each switch fetches an 8-byte value from the service by name, remembers it with a flag, and
// answers from memory while the flag is set. Creating a wrapper clears the flags, so a switch call
// that itself creates the wrapper is followed by a second fetch on the next call. The tests count
// fetches through the service's records and the log line written for each fetch. A changed value
// is therefore seen only after a new connection.
class FeatureSwitchTest : public ClientTest {
protected:
    // Replaces the connection: a recovery with empty tables leaves no wrapper, and the next
    // guarded call creates one, which clears the switches' flags.
    void NewConnection() {
        RestartAndWaitForRecovery();
        JovByteBuffer out;
        // The result is ignored because some tests make the service fail this very query; the
        // wrapper is created all the same.
        JovGetData("connect", 0, out);
    }

    size_t Fetches(const std::string& name) const {
        size_t n = 0;
        for (const auto& call : mService.GetDataCalls()) n += call.name == name;
        return n;
    }
};

TEST_F(FeatureSwitchTest, OnlyTheLowSixBitsOfTheBitNumberCount) {
    mService.SetData("motion_config", {0x01, 0, 0, 0, 0, 0, 0, 0x80});
    struct Case {
        int bit;
        int expected;
    };
    // The value has bits 0 and 63 set, as its first byte is the lowest. The bit number is taken
    // modulo 64: 64 and -64 become 0, 127 and -1 become 63, and both give 1, while 65 and -63
    // become 1, which is off.
    const Case cases[] = {{0, 1},  {1, 0},  {7, 0},   {56, 0}, {62, 0},  {63, 1},
                          {64, 1}, {65, 0}, {127, 1}, {-1, 1}, {-64, 1}, {-63, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bit);
        EXPECT_EQ(JovMotionEnable(c.bit), c.expected);
    }
    // Twelve calls cause two fetches: the first creates the wrapper, the second fills the cache
    // for good. The logged number is 2^63 + 1, printed as unsigned.
    EXPECT_EQ(Fetches("motion_config"), 2u);
    EXPECT_EQ(mLog.Count("JovMotionEnable g_motionControl: 9223372036854775809"), 2u);
    for (const LogLine& line : mLog.Lines()) {
        if (line.text.rfind("JovMotionEnable", 0) == 0) {
            EXPECT_EQ(line.priority, 4);
        }
    }

    mService.SetData("motion_config", {0x02, 0, 0, 0, 0, 0, 0, 0});
    NewConnection();
    EXPECT_EQ(JovMotionEnable(65), 1);
    EXPECT_EQ(JovMotionEnable(64), 0);
}

TEST_F(FeatureSwitchTest, RepliesThatAreNotAValueGiveZeroUntilTheNextConnection) {
    struct Case {
        const char* name;
        std::vector<uint8_t> reply;
        Answer answer;
    };
    // The replies are all ones, so a reply wrongly taken as a value would switch every bit on.
    const Case cases[] = {
        {"4 bytes", {0xFF, 0xFF, 0xFF, 0xFF}, Answer::Result(0)},
        {"16 bytes", std::vector<uint8_t>(16, 0xFF), Answer::Result(0)},
        {"non-zero result", std::vector<uint8_t>(8, 0xFF), Answer::Result(1)},
        {"transport failure", std::vector<uint8_t>(8, 0xFF), Answer::TransportFailure()},
    };
    JovByteBuffer out;
    // The first restart in the loop needs an existing connection to lose.
    ASSERT_EQ(JovGetData("connect", 0, out), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mService.SetData("motion_config", c.reply);
        mService.SetData("ar_config", c.reply);
        // Unlike a queued answer, this one stays in force for every later query, including the one
        // that makes the new connection.
        mService.SetAnswer(Method::kGetData, c.answer);
        NewConnection();
        // The wrapper already exists at this point, so each switch fetches once in the loop below,
        // not twice.
        mLog.Clear();
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(JovMotionEnable(i), 0);
            EXPECT_EQ(JovArEnable(), 0);
        }
        // One fetch each; the flag stays set while the wrapper is installed.
        EXPECT_EQ(mLog.Count("JovMotionEnable g_motionControl: 0"), 1u);
        EXPECT_EQ(mLog.Count("JovArEnable g_arControl: 0"), 1u);
    }
}

TEST_F(FeatureSwitchTest, ArIsOnForAnyNonZeroValue) {
    // The 1 is in the highest byte, giving 2^56. Its low 32 bits are zero, so a value cut to an
    // int would read as off.
    mService.SetData("ar_config", {0, 0, 0, 0, 0, 0, 0, 1});
    EXPECT_EQ(JovArEnable(), 1);
    EXPECT_EQ(mLog.Count("JovArEnable g_arControl: 72057594037927936"), 1u);
    for (const LogLine& line : mLog.Lines()) {
        if (line.text.rfind("JovArEnable", 0) == 0) {
            EXPECT_EQ(line.priority, 4);
        }
    }
    mService.SetData("ar_config", std::vector<uint8_t>(8, 0));
    NewConnection();
    EXPECT_EQ(JovArEnable(), 0);
}

TEST_F(FeatureSwitchTest, FirstCallFetchesTwiceAndClearsTheOtherSwitch) {
    mService.SetData("motion_config", {1, 0, 0, 0, 0, 0, 0, 0});
    mService.SetData("ar_config", {1, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(JovArEnable(), 1);  // creates the wrapper
    EXPECT_EQ(JovArEnable(), 1);
    EXPECT_EQ(JovArEnable(), 1);
    // The wrapper exists by now, so nothing clears this flag after it is set and one fetch is
    // enough.
    EXPECT_EQ(JovMotionEnable(0), 1);
    EXPECT_EQ(JovMotionEnable(0), 1);
    EXPECT_EQ(Fetches("ar_config"), 2u);
    EXPECT_EQ(Fetches("motion_config"), 1u);
    EXPECT_EQ(mLog.Count("JovArEnable g_arControl: 1"), 2u);
    EXPECT_EQ(mLog.Count("JovMotionEnable g_motionControl: 1"), 1u);
    for (const auto& call : mService.GetDataCalls()) EXPECT_EQ(call.arg, 0);
}

TEST_F(FeatureSwitchTest, UndeclaredServiceIsAskedForEveryCall) {
    mService.Kill();
    mService.SetDeclared(false);
    // Each failed attempt to connect clears the flags again, so no answer is kept: three rounds of
    // two switches make six guard failures. The caller sees 0, not the guard's -13.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(JovMotionEnable(0), 0);
        EXPECT_EQ(JovArEnable(), 0);
    }
    EXPECT_EQ(mLog.Count("JovMotionEnable g_motionControl: 0"), 3u);
    EXPECT_EQ(mLog.Count("JovArEnable g_arControl: 0"), 3u);
    EXPECT_EQ(mLog.Count(kGuardFailed), 6u);
}

TEST_F(FeatureSwitchTest, CachedSwitchAnswersWhileTheLockIsHeld) {
    mService.SetData("motion_config", {0, 0, 0, 0, 0, 0, 0, 0x80});
    mService.SetData("ar_config", {5, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(JovMotionEnable(63), 1);
    // The repeated call is needed: the first one created the wrapper and lost its flag, and only
    // this one leaves the value cached. The AR switch then needs a single call.
    ASSERT_EQ(JovMotionEnable(63), 1);
    ASSERT_EQ(JovArEnable(), 1);

    // Another thread holds the client lock inside a service call that the service keeps blocked.
    mService.HoldNext(Method::kGetData);
    std::thread holder([] {
        JovByteBuffer out;
        JovGetData("slow", 0, out);
    });
    // The switches must not be tried before the other thread is really inside the blocked call.
    ASSERT_TRUE(mService.WaitHeld(kEventually));
    auto answers = std::async(std::launch::async, [] {
        return JovMotionEnable(63) + JovMotionEnable(0) + JovArEnable();
    });
    // The wait ends before the service is released, so a switch that needed the lock would time
    // out here.
    const bool answered = answers.wait_for(kEventually) == std::future_status::ready;
    // The call is released and the thread joined before the assertion, because a fatal failure
    // returns at once and destroying a thread that is not joined ends the process.
    mService.ReleaseHeld();
    holder.join();
    ASSERT_TRUE(answered);
    // Bit 63 gives 1, bit 0 gives 0 and the AR value 5 gives 1, in total 2.
    EXPECT_EQ(answers.get(), 2);
}

}  // namespace
}  // namespace jovtest
