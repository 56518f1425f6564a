// Recovery after the service's death: what the next instance receives, in which order, with
// which log lines, and how the entry points wait for it.

#include <gtest/gtest.h>
#include <sim/Log.h>
#include <sim/Runtime.h>
#include <sim/Trace.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestUtils.h"

namespace jovtest {
namespace {

using sim::TraceKind;

// The lines the recovery and the backup step write; the connection's own lines may fall between.
std::vector<std::string> RecoveryLines(const std::vector<std::string>& texts) {
    std::vector<std::string> lines;
    for (const std::string& text : texts) {
        if (text.rfind(kDiedLinePrefix, 0) == 0 || text.rfind("JovCmdRecover", 0) == 0 ||
            text.rfind("resetting callabck", 0) == 0 || text.rfind(kBackupLinePrefix, 0) == 0) {
            lines.push_back(text);
        }
    }
    return lines;
}

std::string DiedLine() {
    return std::string(kDiedLinePrefix) + std::to_string(getpid()) +
           " recv jov Service died, start recover !";
}

class RecoveryTest : public ClientTest {
protected:
    void SetUpWorkedExample() {
        ASSERT_EQ(JovSetCallback("beta", EventG), 0);
        ASSERT_EQ(JovSetCallback("alpha", EventF), 0);
        ASSERT_EQ(JovRunCommandInt("svc", "motion-on", 3, 1), 0);
        ASSERT_EQ(JovRunCommandStr("app", "camera-on", "0,1"), 0);
    }
};

TEST_F(RecoveryTest, WorkedExample) {
    SetUpWorkedExample();
    const auto oldObjects = mService.HeldCallbacks();
    mLog.Clear();
    RestartAndWaitForRecovery();

    const std::vector<std::string> expected = {
        DiedLine(),
        "JovCmdRecover enter",
        "resetting callabck: alpha to service",
        "resetting callabck: beta to service",
        "JovCmdBackup remain type: appcamera0 caller: app cmd: camera-on",
        "JovCmdBackup remain type: appcamera0 caller: app cmd: camera-on",
        "JovCmdBackup remain type: svcmotion3 caller: svc cmd: motion-on",
        "JovCmdRecover outer",
    };
    EXPECT_EQ(RecoveryLines(mLog.Texts()), expected);
    for (const LogLine& line : mLog.Lines()) {
        if (line.text == expected[0]) {
            EXPECT_EQ(line.priority, 6);
        } else if (line.text.rfind("JovCmdRecover", 0) == 0 ||
                   line.text.rfind("resetting callabck", 0) == 0 ||
                   line.text.rfind(kBackupLinePrefix, 0) == 0) {
            EXPECT_EQ(line.priority, 4);
        }
    }

    // The new instance holds every callback, as fresh objects, and every switch-on command.
    const auto held = mService.HeldCallbacks();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_NE(held.at("alpha"), oldObjects.at("alpha"));
    EXPECT_NE(held.at("beta"), oldObjects.at("beta"));
    const auto inForce = mService.SwitchesInForce();
    ASSERT_EQ(inForce.size(), 2u);
    EXPECT_EQ(inForce.at("appcamera0").data, Bytes("0,1"));
    EXPECT_EQ(inForce.at("svcmotion3").data, Bytes("3,1"));
    // All callbacks before the first command.
    const auto setCalls = mService.SetCallbackCalls();
    ASSERT_EQ(setCalls.size(), 2u);
    EXPECT_EQ(mService.RunCommandCalls().size(), 2u);

    const size_t events = EventLog::Get().Events().size();
    ASSERT_TRUE(mService.SendEvent("beta", 7, 8, {}));
    ASSERT_TRUE(EventLog::Get().WaitForCount(events + 1, kEventually));
    EXPECT_EQ(EventLog::Get().Events().back().function, 'g');
    EXPECT_EQ(EventLog::Get().Events().back().arg1, 7);
    EXPECT_EQ(EventLog::Get().Events().back().arg2, 8);

    // The table is as before: the next recovery sends the same again.
    RestartAndWaitForRecovery();
    EXPECT_EQ(mService.SwitchesInForce().size(), 2u);
    EXPECT_EQ(mService.HeldCallbacks().size(), 2u);
}

TEST_F(RecoveryTest, EmptyTablesMakeNoConnection) {
    JovByteBuffer out;
    ASSERT_EQ(JovGetData("x", 0, out), 0);
    mLog.Clear();
    sim::TraceClear();
    RestartAndWaitForRecovery();
    EXPECT_EQ(RecoveryLines(mLog.Texts()),
              (std::vector<std::string>{DiedLine(), kRecoverEnter, kRecoverOuter}));
    EXPECT_EQ(TraceCount(TraceKind::kIsDeclared), 0u);
    EXPECT_EQ(TraceCount(TraceKind::kWaitForService), 0u);

    ASSERT_EQ(JovGetData("x", 0, out), 0);  // the next call connects
    EXPECT_EQ(TraceCount(TraceKind::kWaitForService), 1u);
}

TEST_F(RecoveryTest, CallbacksOnlyOrCommandsOnly) {
    ASSERT_EQ(JovSetCallback("z", EventF), 0);
    ASSERT_EQ(JovSetCallback("y", EventF), 0);
    sim::TraceClear();
    mLog.Clear();
    RestartAndWaitForRecovery();
    EXPECT_EQ(TraceCount(TraceKind::kIsDeclared), 1u);  // the first registration connects
    EXPECT_EQ(mService.SetCallbackCalls().size(), 2u);
    EXPECT_EQ(mService.SetCallbackCalls()[0].name, "y");
    EXPECT_TRUE(mService.RunCommandCalls().empty());
    EXPECT_EQ(mLog.CountContaining(kBackupLinePrefix), 0u);

    ASSERT_EQ(JovSetCallback("z", nullptr), 0);
    ASSERT_EQ(JovSetCallback("y", nullptr), 0);
    ASSERT_EQ(JovRunCommandInt("app", "motion-on", 1, 1), 0);
    sim::TraceClear();
    RestartAndWaitForRecovery();
    EXPECT_EQ(TraceCount(TraceKind::kIsDeclared), 1u);  // the first command connects
    EXPECT_TRUE(mService.SetCallbackCalls().empty());
    EXPECT_EQ(mService.SwitchesInForce().size(), 1u);
}

TEST_F(RecoveryTest, RejectedCommandIsDropped) {
    SetUpWorkedExample();
    mService.SetResponder([](const Call& call) -> std::optional<Answer> {
        if (call.method == Method::kRunCommand && call.cmd == "camera-on") return Answer::Result(5);
        return std::nullopt;
    });
    mService.QueueAnswer(Method::kSetCallback, Answer::Result(1));  // ignored; the entry stays
    RestartAndWaitForRecovery();
    EXPECT_EQ(mService.RunCommandCalls().size(), 2u);
    EXPECT_EQ(mService.SwitchesInForce().size(), 1u);

    mService.SetResponder({});
    RestartAndWaitForRecovery();
    EXPECT_EQ(mService.RunCommandCalls().size(), 1u);  // only svcmotion3 was left
    EXPECT_EQ(mService.RunCommandCalls()[0].caller, "svc");
    EXPECT_EQ(mService.HeldCallbacks().size(), 2u);
}

std::vector<std::string> Keys(const std::map<std::string, SwitchOn>& inForce) {
    std::vector<std::string> keys;
    for (const auto& [key, on] : inForce) keys.push_back(key);
    return keys;
}

// Whatever a live instance answers to a replay is its last word on it, also the values that a
// call without an answer gives (-22, -13): the entry is gone, the next recovery does not send it.
TEST_F(RecoveryTest, ReplayRefusedByALiveInstanceIsDroppedWhateverTheAnswer) {
    struct Case {
        const char* label;
        Answer answer;
    };
    const Case cases[] = {
        {"its own -22", Answer::Result(-22)},
        {"its own -13", Answer::Result(-13)},
        {"error status", Answer::ErrorStatus(0)},
        {"error status after -22", Answer::ErrorStatus(-22)},
        {"failed transaction", Answer::TransportFailure()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(JovRunCommandInt("app", "camera-on", 2, 1), 0);
        ASSERT_EQ(JovRunCommandInt("svc", "motion-on", 3, 1), 0);
        const Answer answer = c.answer;
        mService.SetResponder([answer](const Call& call) -> std::optional<Answer> {
            if (call.method == Method::kRunCommand && call.cmd == "camera-on") return answer;
            return std::nullopt;
        });
        RestartAndWaitForRecovery();
        EXPECT_EQ(mService.RunCommandCalls().size(), 2u);
        EXPECT_EQ(Keys(mService.SwitchesInForce()), std::vector<std::string>{"svcmotion3"});

        mService.SetResponder({});
        RestartAndWaitForRecovery();
        ASSERT_EQ(mService.RunCommandCalls().size(), 1u);
        EXPECT_EQ(mService.RunCommandCalls()[0].caller, "svc");
        EXPECT_EQ(Keys(mService.SwitchesInForce()), std::vector<std::string>{"svcmotion3"});
        ASSERT_EQ(JovRunCommandInt("svc", "motion-off", 3, 0), 0);
    }
}

// A replay that no live instance answered stays in the table: the next instance gets it, and the
// host's own switch-off still removes it.
TEST_F(RecoveryTest, ReplayWithoutALiveInstanceIsKeptUntilSwitchedOff) {
    struct Case {
        const char* label;
        // Kills the live instance so that its recovery's replay gets no answer, and brings up an
        // instance that holds what the next recovery sent it.
        std::function<void()> lose;
    };
    const Case cases[] = {
        {"the instance dies during the replay",
         [this] {
             const size_t recoveries = mLog.Count(kRecoverOuter);
             mService.HoldNext(Method::kRunCommand);
             mService.Restart();
             ASSERT_TRUE(mService.WaitHeld(kEventually));
             mService.Restart();
             ASSERT_TRUE(mLog.WaitFor(kRecoverOuter, kEventually, recoveries + 2));
         }},
        {"no instance can be connected",
         [this] {
             mService.SetDeclared(false);
             KillAndWaitForRecovery();
             mService.SetDeclared(true);
             mService.Start();
             // A connection of the host's, whose death brings the next recovery.
             ASSERT_EQ(JovRunCommandInt("app", "noop", 0, 0), 0);
             EXPECT_TRUE(mService.SwitchesInForce().empty());
             RestartAndWaitForRecovery();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(JovRunCommandInt("app", "camera-on", 2, 1), 0);
        ASSERT_NO_FATAL_FAILURE(c.lose());
        EXPECT_EQ(Keys(mService.SwitchesInForce()), std::vector<std::string>{"appcamera2"});
        // Kept as it was: the following recovery sends it again.
        RestartAndWaitForRecovery();
        EXPECT_EQ(Keys(mService.SwitchesInForce()), std::vector<std::string>{"appcamera2"});

        ASSERT_EQ(JovRunCommandInt("app", "camera-off", 2, 0), 0);
        RestartAndWaitForRecovery();
        EXPECT_TRUE(mService.RunCommandCalls().empty());
    }
}

TEST_F(RecoveryTest, ServiceNeverReachable) {
    SetUpWorkedExample();
    mService.SetDeclared(false);
    mLog.Clear();
    KillAndWaitForRecovery();
    EXPECT_EQ(mLog.Count(kGuardFailed), 4u);  // two callbacks, two commands, each tried anew

    // The registry and the table are unchanged (no command got an answer) and no wrapper is
    // left: the next connection sends nothing by itself, the next recovery sends everything.
    mService.SetDeclared(true);
    mService.Start();
    ASSERT_EQ(JovRunCommandInt("app", "noop", 0, 0), 0);
    EXPECT_TRUE(mService.HeldCallbacks().empty());
    RestartAndWaitForRecovery();
    EXPECT_EQ(mService.HeldCallbacks().size(), 2u);
    EXPECT_EQ(mService.RunCommandCalls().size(), 2u);
    EXPECT_EQ(mService.SwitchesInForce().size(), 2u);
}

TEST_F(RecoveryTest, EntryPointCalledDuringRecoveryWaitsForItsEnd) {
    ASSERT_EQ(JovSetCallback("alpha", EventF), 0);
    // With no new instance yet, the recovery waits for the service with the lock held.
    mService.Kill();
    ASSERT_TRUE(mLog.WaitFor("resetting callabck: alpha", kEventually));

    std::promise<void> calling;
    std::promise<bool> outerLoggedFirst;
    std::thread caller([&] {
        calling.set_value();
        const int result = JovRunCommandInt("app", "motion-on", 2, 2);
        outerLoggedFirst.set_value(result == 0 && mLog.Count(kRecoverOuter) == 1);
    });
    calling.get_future().wait();
    mService.Start();
    auto done = outerLoggedFirst.get_future();
    ASSERT_EQ(done.wait_for(kEventually), std::future_status::ready);
    EXPECT_TRUE(done.get());
    caller.join();
}

TEST_F(RecoveryTest, SecondDeathDuringRecoveryRunsAfterIt) {
    ASSERT_EQ(JovSetCallback("alpha", EventF), 0);
    ASSERT_EQ(JovRunCommandInt("app", "motion-on", 3, 1), 0);
    mLog.Clear();
    // The second instance blocks the first re-registration; it dies with it held.
    mService.HoldNext(Method::kSetCallback);
    mService.Restart();
    ASSERT_TRUE(mService.WaitHeld(kEventually));
    mService.Restart();
    ASSERT_TRUE(mLog.WaitFor(kRecoverOuter, kEventually, 2));

    const std::vector<std::string> lines = RecoveryLines(mLog.Texts());
    std::vector<std::string> frames;
    for (const std::string& line : lines) {
        if (line.rfind("JovCmdRecover", 0) == 0) frames.push_back(line);
    }
    EXPECT_EQ(frames, (std::vector<std::string>{kRecoverEnter, kRecoverOuter, kRecoverEnter,
                                                kRecoverOuter}));
    EXPECT_EQ(mLog.Count(DiedLine()), 2u);
    // The first run's command went to the dead instance and got no answer: it stayed in the
    // table, and the second run sent it to the live instance.
    EXPECT_EQ(mService.HeldCallbacks().size(), 1u);
    EXPECT_EQ(mService.RunCommandCalls().size(), 1u);
    EXPECT_EQ(mService.SwitchesInForce().count("appmotion3"), 1u);
}

// While the service manager still hands out the dead instance, the recovery looks again after
// pauses of up to 8 ms: however long that lasts, it never spins with the lock held (a spin would
// look thousands of times in the 300 ms waited here, the pauses allow a few dozen).
TEST_F(RecoveryTest, RecoveryMeetingTheDeadInstanceLooksAgainAFewDozenTimesInAThirdOfASecond) {
    ASSERT_EQ(JovSetCallback("alpha", EventF), 0);
    sim::HoldServiceManagerDeaths(true);
    const size_t before = TraceCount(TraceKind::kWaitForService);
    mService.Kill();
    ASSERT_TRUE(mLog.WaitFor("link to jov aidl service 1", kEventually));
    const size_t first = TraceCount(TraceKind::kWaitForService);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t lookUps = TraceCount(TraceKind::kWaitForService) - first;
    EXPECT_LT(lookUps, 100u);
    EXPECT_GT(first, before);

    mService.Start();
    sim::HoldServiceManagerDeaths(false);
    ASSERT_TRUE(mLog.WaitFor(kRecoverOuter, kEventually));
    EXPECT_EQ(mService.HeldCallbacks().count("alpha"), 1u);
}

TEST_F(RecoveryTest, FirstQueueWriteAfterRecoveryConfiguresANewQueue) {
    ASSERT_EQ(JovSetCallback("alpha", EventF), 0);
    uint8_t bytes[16] = {1, 2, 3};
    ASSERT_EQ(JovFmsqWriter(bytes, 16), 1);
    EXPECT_EQ(mService.ConfigureSizes(), std::vector<int32_t>{32});
    RestartAndWaitForRecovery();
    EXPECT_TRUE(mService.ConfigureSizes().empty());
    // Sized for the 16-byte block written before the death, not only for this one.
    ASSERT_EQ(JovFmsqWriter(bytes, 5), 1);
    EXPECT_EQ(mService.ConfigureSizes(), std::vector<int32_t>{32});
    ASSERT_TRUE(mService.WaitForBytes(5, kEventually));
    EXPECT_EQ(mService.ReceivedBytes(), (std::vector<uint8_t>{1, 2, 3, 0, 0}));
}

// A log sink that holds the thread writing a given line until released.
class HoldingLogSink {
public:
    explicit HoldingLogSink(std::string holdPrefix) : mHoldPrefix(std::move(holdPrefix)) {
        sim::SetLogSink([this](int, const char*, const char* text) { Add(text); });
    }
    ~HoldingLogSink() {
        Release();
        sim::SetLogSink({});
    }
    bool WaitHeld() {
        std::unique_lock<std::mutex> guard(mLock);
        return mChanged.wait_for(guard, kEventually, [&] { return mHeld; });
    }
    void Release() {
        std::lock_guard<std::mutex> guard(mLock);
        mReleased = true;
        mChanged.notify_all();
    }
    bool WaitFor(const std::string& text) {
        std::unique_lock<std::mutex> guard(mLock);
        return mChanged.wait_for(guard, kEventually, [&] {
            for (const auto& line : mLines) {
                if (line == text) return true;
            }
            return false;
        });
    }

private:
    void Add(const char* text) {
        std::unique_lock<std::mutex> guard(mLock);
        mLines.push_back(text);
        mChanged.notify_all();
        if (mLines.back().rfind(mHoldPrefix, 0) == 0) {
            mHeld = true;
            mChanged.wait(guard, [&] { return mReleased; });
        }
    }

    const std::string mHoldPrefix;
    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<std::string> mLines;
    bool mHeld = false;
    bool mReleased = false;
};

// The death notice has dropped the service, but the recovery has not taken the lock yet: a call
// then uses the dead wrapper, fails without reaching the service and does not reconnect. The
// notice's thread is held in the log sink on the recovery's first line, which it writes before
// it takes the lock.
TEST_F(RecoveryTest, CallBeforeRecoveryUsesTheDeadWrapper) {
    ASSERT_EQ(JovRunCommandInt("app", "motion-on", 3, 1), 0);
    uint8_t bytes[4] = {1, 2, 3, 4};
    ASSERT_EQ(JovFmsqWriter(bytes, 4), 1);  // a queue of 8, with room for one more
    ASSERT_TRUE(mService.WaitForBytes(4, kEventually));
    HoldingLogSink sink(kDiedLinePrefix);
    const size_t lookups = TraceCount(TraceKind::kWaitForService);
    mService.Restart();
    ASSERT_TRUE(sink.WaitHeld());

    EXPECT_EQ(JovRunCommandInt("app", "motion-on", 4, 1), -22);
    JovByteBuffer out;
    EXPECT_EQ(JovGetData("motion_config", 0, out), -22);
    // The dead instance's queue has room, but nobody reads it any more: not written.
    EXPECT_EQ(JovFmsqWriter(bytes, 4), 0);
    EXPECT_EQ(mService.ReceivedBytesOf(1).size(), 4u);
    EXPECT_EQ(TraceCount(TraceKind::kWaitForService), lookups);
    EXPECT_TRUE(mService.RunCommandCalls().empty());

    sink.Release();
    ASSERT_TRUE(sink.WaitFor(kRecoverOuter));
    // The failed command was not backed up; the earlier one was sent again.
    ASSERT_EQ(mService.RunCommandCalls().size(), 1u);
    EXPECT_EQ(mService.RunCommandCalls()[0].data, Bytes("3,1"));
}

}  // namespace
}  // namespace jovtest
