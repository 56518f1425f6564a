// A host that reads the feature switches across restarts of the service: once the library has
// handled a death (the recovery's "JovCmdRecover enter" line), no switch answers with the dead
// instance's value, whether or not the host registered anything; the first call after it
// fetches from the next instance and may wait for it, while every other thread reads 0.

#include <sim/Runtime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "ClientTestUtils.h"

namespace jovtest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

void EventF(int, int, const std::vector<int>&) {}

std::vector<uint8_t> LittleEndian(uint64_t value) {
    std::vector<uint8_t> bytes(8);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    return bytes;
}

class SwitchAcrossRestartsTest : public ClientTest {
protected:
    size_t Fetches(const std::string& name) const {
        size_t n = 0;
        for (const auto& call : mService.GetDataCalls()) n += call.name == name;
        return n;
    }
};

// Each restart flips the instance's values; after each handled death every call answers the next
// instance's value, and that instance got the fetch.
TEST_F(SwitchAcrossRestartsTest, AfterAHandledDeathNoSwitchAnswersTheDeadInstancesValue) {
    struct Case {
        const char* what;
        bool tables;
    };
    const Case kCases[] = {{"switches only", false}, {"with a callback and a command", true}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        if (c.tables) {
            ASSERT_EQ(JovSetCallback("alpha", EventF), 0);
            ASSERT_EQ(JovRunCommandInt("app", "motion-on", 3, 1), 0);
        }
        for (int restart = 0; restart < 4; ++restart) {
            SCOPED_TRACE(restart);
            const uint64_t value = restart % 2 == 0 ? 0x8 : 0x0;
            mService.SetData("motion_config", LittleEndian(value));
            mService.SetData("ar_config", LittleEndian(value));
            // Cached from this instance (the first call may fetch twice).
            for (int i = 0; i < 3; ++i) {
                JovMotionEnable(3);
                JovArEnable();
            }
            ASSERT_EQ(JovMotionEnable(3), value != 0 ? 1 : 0);
            ASSERT_EQ(JovArEnable(), value != 0 ? 1 : 0);

            mService.SetData("motion_config", LittleEndian(value ^ 0x8));
            mService.SetData("ar_config", LittleEndian(value ^ 0x8));
            const size_t entered = mLog.Count(kRecoverEnter);
            mService.Restart();
            ASSERT_TRUE(mLog.WaitFor(kRecoverEnter, kEventually, entered + 1));
            int dead = 0;
            for (int i = 0; i < 1000; ++i) {
                dead += JovMotionEnable(3) == (value != 0 ? 1 : 0);
                dead += JovArEnable() == (value != 0 ? 1 : 0);
            }
            EXPECT_EQ(dead, 0) << "answers with the dead instance's value";
            EXPECT_GE(Fetches("motion_config"), 1u);
            EXPECT_GE(Fetches("ar_config"), 1u);
        }
        if (c.tables) {
            ASSERT_EQ(JovSetCallback("alpha", nullptr), 0);
            ASSERT_EQ(JovRunCommandInt("app", "motion-off", 3, 1), 0);
        }
    }
}

// 16 threads read cached switches while the service dies and the next instance comes only after
// 2 s. From the handled death on, every answer is 0 or the next instance's value; the thread (or
// the few threads) whose call fetches waits for the next instance, the others answer at once.
TEST_F(SwitchAcrossRestartsTest, ReadersThroughARecoveryThatWaitsForTheNextInstance) {
    struct Case {
        const char* what;
        bool tables;
    };
    const Case kCases[] = {{"switches only: the fetch waits for the next instance", false},
                           {"with a callback: the recovery waits, holding the lock", true}};
    constexpr int kReaders = 16;
    constexpr milliseconds kNextInstanceDelay{2000};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        if (c.tables) {
            ASSERT_EQ(JovSetCallback("alpha", EventF), 0);
        }
        // Old: bit 0 set; new: bit 1 set.
        mService.SetData("motion_config", LittleEndian(0x1));
        // Connected and linked, so that the restart's death is noticed and recovered.
        JovByteBuffer out;
        ASSERT_EQ(JovGetData("state", 0, out), 0);
        ASSERT_NO_FATAL_FAILURE(RestartAndWaitForRecovery());
        for (int i = 0; i < 3; ++i) JovMotionEnable(0);
        ASSERT_EQ(JovMotionEnable(0), 1);
        mService.SetData("motion_config", LittleEndian(0x2));

        std::atomic<bool> handled{false};
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> oldAfterHandled{0};
        std::atomic<uint64_t> zeros{0};
        std::atomic<uint64_t> news{0};
        std::atomic<int> longWaits{0};
        std::atomic<int64_t> longestWaitMs{0};
        std::vector<std::thread> readers;
        for (int r = 0; r < kReaders; ++r) {
            readers.emplace_back([&, r] {
                for (uint64_t n = 0; !stop.load(); ++n) {
                    const bool afterHandled = handled.load();
                    const int bit = static_cast<int>((n + r) % 2);
                    const Clock::time_point start = Clock::now();
                    const int answer = JovMotionEnable(bit);
                    const auto waited =
                        std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
                    if (waited >= 1000) {
                        longWaits.fetch_add(1);
                        int64_t longest = longestWaitMs.load();
                        while (waited > longest &&
                               !longestWaitMs.compare_exchange_weak(longest, waited)) {
                        }
                    }
                    if (!afterHandled) continue;
                    if (bit == 0 && answer == 1) oldAfterHandled.fetch_add(1);
                    if (answer == 0) zeros.fetch_add(1);
                    if (bit == 1 && answer == 1) news.fetch_add(1);
                    // Kind to a loaded two-core machine; the readers still call all the time.
                    std::this_thread::yield();
                }
            });
        }
        std::this_thread::sleep_for(milliseconds(50));
        const size_t entered = mLog.Count(kRecoverEnter);
        const Clock::time_point death = Clock::now();
        mService.Restart(kNextInstanceDelay);
        ASSERT_TRUE(mLog.WaitFor(kRecoverEnter, kEventually, entered + 1));
        handled.store(true);
        // Until the next instance's value is cached.
        ASSERT_TRUE(mService.WaitUntil([&] { return news.load() > 0; }, kEventually));
        const auto toNew = std::chrono::duration_cast<milliseconds>(Clock::now() - death).count();
        std::this_thread::sleep_for(milliseconds(50));
        stop.store(true);
        for (std::thread& reader : readers) reader.join();

        EXPECT_EQ(oldAfterHandled.load(), 0u) << "the dead instance's value after its death";
        // A fetch waited for the next instance (about 2 s); no reader was held much longer.
        EXPECT_GE(longWaits.load(), 1);
        EXPECT_LE(longWaits.load(), kReaders);
        EXPECT_GE(longestWaitMs.load(), 1000);
        EXPECT_GE(toNew, 1500);
        EXPECT_LT(longestWaitMs.load(), 15000);
        std::printf(
            "%s: %d readers; new value %lld ms after the death; %d calls waited >= 1 s (longest "
            "%lld ms); after the death was handled: %llu answers of 0, %llu of the new value, "
            "%llu of the old one\n",
            c.what, kReaders, static_cast<long long>(toNew), longWaits.load(),
            static_cast<long long>(longestWaitMs.load()),
            static_cast<unsigned long long>(zeros.load()),
            static_cast<unsigned long long>(news.load()),
            static_cast<unsigned long long>(oldAfterHandled.load()));
        if (c.tables) {
            ASSERT_EQ(JovSetCallback("alpha", nullptr), 0);
        }
    }
}

}  // namespace
}  // namespace jovtest
