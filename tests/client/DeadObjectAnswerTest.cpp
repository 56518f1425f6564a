// A call that fails with binder's "dead object" ends its connection, also when the instance lives
// and only passed that status on (binder then fails every later call on the proxy unsent, and no
// death notice comes). The call's own result is -22; the recovery of that connection runs first
// thing in the next call into the library (or in the death notice, when the instance really
// died), exactly once, and the host ends on a live connection holding what it set up.

#include <sim/Runtime.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestUtils.h"

namespace jovtest {
namespace {

using std::chrono::milliseconds;

void EventF(int, int, const std::vector<int>&) {}

class DeadObjectAnswerTest : public ClientTest {
protected:
    // The host's state: one callback and one switch-on command in force.
    void SetUpHostState() {
        ASSERT_EQ(JovSetCallback("alpha", EventF), 0);
        ASSERT_EQ(JovRunCommandInt("app", "motion-on", 3, 1), 0);
    }

    // The live instance holds exactly the host's callback and switch-on command.
    void ExpectHostStateHeld() {
        ASSERT_TRUE(mService.WaitUntil(
            [&] {
                return mService.HeldCallbacks().size() == 1 &&
                       mService.SwitchesInForce().size() == 1;
            },
            kEventually));
        EXPECT_EQ(mService.HeldCallbacks().count("alpha"), 1u);
        EXPECT_EQ(mService.SwitchesInForce().count("appmotion3"), 1u);
    }

    size_t Recoveries() const { return mLog.Count(kRecoverEnter); }
};

// The instance answers one call with a dead object and lives on: that call gives -22, the next
// call (of any kind) first runs the recovery onto a fresh proxy of the same live instance, which
// then holds the host's state again; no second recovery follows.
TEST_F(DeadObjectAnswerTest, LiveInstanceAnsweringDeadObjectIsRecoveredByTheNextCall) {
    struct Case {
        const char* what;
        Method method;
        int (*call)();
        int expected;
    };
    // The queue's case first: later cases find the queue configured.
    const Case kCases[] = {
        {"a queue configuration", Method::kConfigureFmq,
         [] {
             uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
             return JovFmsqWriter(bytes, 8);
         },
         -22},
        {"a command", Method::kRunCommand, [] { return JovRunCommandStr("app", "status", "x"); },
         -22},
        {"a data query", Method::kGetData,
         [] {
             JovByteBuffer out;
             return JovGetData("state", 0, out);
         },
         -22},
        {"a registration", Method::kSetCallback, [] { return JovSetCallback("beta", nullptr); },
         -22},
    };
    SetUpHostState();
    const sim::ProcessRef instance = mService.Process();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const size_t recoveries = Recoveries();
        mService.QueueAnswer(c.method, Answer::DeadObject());
        EXPECT_EQ(c.call(), c.expected);
        EXPECT_EQ(Recoveries(), recoveries) << "the failed call itself recovers nothing";

        // The next call runs the recovery first, then goes to the fresh connection.
        mService.ClearRecords();
        EXPECT_EQ(JovRunCommandStr("app", "status", "y"), 0);
        EXPECT_EQ(Recoveries(), recoveries + 1);
        EXPECT_EQ(mLog.Count(kRecoverOuter), recoveries + 1);
        EXPECT_EQ(mService.Process(), instance) << "the same instance, alive";
        ASSERT_EQ(mService.SetCallbackCalls().size(), 1u);
        EXPECT_EQ(mService.SetCallbackCalls()[0].name, "alpha");
        ASSERT_EQ(mService.RunCommandCalls().size(), 2u);
        EXPECT_EQ(mService.RunCommandCalls()[0].cmd, "motion-on");
        ExpectHostStateHeld();
        // The queue works on the new connection.
        uint8_t bytes[4] = {9, 9, 9, 9};
        EXPECT_EQ(JovFmsqWriter(bytes, 4), 1);
        ASSERT_TRUE(sim::WaitClientIdle(kEventually));
        EXPECT_EQ(Recoveries(), recoveries + 1);
    }
}

// A replayed command that the live instance answers with a dead object stays backed up; the
// recovery's later calls fail on the dead proxy and keep theirs too; the next call recovers onto
// a fresh connection and replays them.
TEST_F(DeadObjectAnswerTest, DeadObjectAnswerToAReplayIsRecoveredByTheNextCall) {
    SetUpHostState();
    ASSERT_EQ(JovRunCommandInt("app", "camera-on", 0, 1), 0);
    mService.SetResponder([](const Call& call) -> std::optional<Answer> {
        if (call.method == Method::kRunCommand && call.cmd == "camera-on") {
            return Answer::DeadObject();
        }
        return std::nullopt;
    });
    RestartAndWaitForRecovery();
    mService.SetResponder(nullptr);
    // The first replay ("appcamera0") met the dead object, the second never left.
    ASSERT_EQ(mService.RunCommandCalls().size(), 1u);
    EXPECT_TRUE(mService.SwitchesInForce().empty());
    const size_t recoveries = Recoveries();

    EXPECT_EQ(JovArEnable(), 0);
    EXPECT_EQ(Recoveries(), recoveries + 1);
    ASSERT_TRUE(
        mService.WaitUntil([&] { return mService.SwitchesInForce().size() == 2; }, kEventually));
    EXPECT_EQ(mService.SwitchesInForce().count("appcamera0"), 1u);
    EXPECT_EQ(mService.SwitchesInForce().count("appmotion3"), 1u);
    EXPECT_EQ(mService.HeldCallbacks().count("alpha"), 1u);
    ASSERT_TRUE(sim::WaitClientIdle(kEventually));
    EXPECT_EQ(Recoveries(), recoveries + 1);
}

// The instance really dies in the call: the call and the death notice both report the loss, in
// either order. Exactly one recovery runs for it, on whichever comes first (the notice's binder
// thread, or the host's next call), and the host ends on the next instance holding its state.
TEST_F(DeadObjectAnswerTest, RealDeathRacingTheAnswerGivesOneRecovery) {
    SetUpHostState();
    constexpr int kRounds = 12;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const size_t recoveries = Recoveries();
        mService.ClearRecords();
        mService.QueueAnswer(Method::kRunCommand, Answer::DieInCall());
        EXPECT_EQ(JovRunCommandStr("app", "status", "z"), -22);
        mService.Start();
        // Sometimes at once (before the notice, which the host's next call may overtake), and
        // sometimes after the notice's recovery has had its chance.
        if (round % 2 == 1) std::this_thread::sleep_for(milliseconds(20));
        // -22 only when the notice took the recovery and this call came before it was due: the
        // connection it found was dead and not yet replaced.
        const int next = JovRunCommandStr("app", "status", "z");
        EXPECT_TRUE(next == 0 || next == -22) << next;
        ASSERT_TRUE(mLog.WaitFor(kRecoverOuter, kEventually, recoveries + 1));
        // A recovery may end on the dead instance while the service manager still hands it out:
        // that connection is lost too, its notice follows at once and brings its own recovery.
        ASSERT_TRUE(sim::WaitClientIdle(kEventually));
        ExpectHostStateHeld();
        EXPECT_EQ(JovRunCommandStr("app", "status", "z"), 0);
        ASSERT_TRUE(sim::WaitClientIdle(kEventually));
        // One recovery per lost connection: the next instance was given the callback once, and
        // every recovery of the round but the last ended on the dead instance, which nothing
        // reached.
        const std::vector<SetCallbackCall> registrations = mService.SetCallbackCalls();
        ASSERT_EQ(registrations.size(), 1u);
        EXPECT_EQ(registrations[0].name, "alpha");
        EXPECT_GE(Recoveries(), recoveries + 1);
    }
}

}  // namespace
}  // namespace jovtest
