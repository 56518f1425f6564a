// The fake service: what it records and holds, events, held calls, kills and restarts, and its
// scripted answers.

#include <future>

#include "TestingUtil.h"

namespace jovtest {
namespace {

class FakeJovServiceTest : public FakeServiceFixture {
protected:
    // Answers and outputs a test sets before this call are in force for the instance it starts.
    // The check is an EXPECT because the function returns a value, which gtest's ASSERT macros do
    // not allow.
    std::shared_ptr<IJOV> StartAndConnect() {
        mService.Start();
        std::shared_ptr<IJOV> jov = ConnectJov();
        EXPECT_NE(jov, nullptr);
        return jov;
    }

    int32_t SetCallback(const std::shared_ptr<IJOV>& jov, const std::string& name,
                        const std::shared_ptr<IJOVCallback>& callback) {
        // Starts at -1, so a result that was not written cannot pass for the 0 of an accepted
        // registration.
        int32_t result = -1;
        EXPECT_TRUE(jov->SetCallback(name, callback, &result).isOk());
        return result;
    }

    // Sends the text of `payload` as raw bytes and drops the call's status. A remote call that
    // fails leaves -1, which differs from the 0 and 1 the tests expect, so the failure still
    // shows.
    int32_t Run(const std::shared_ptr<IJOV>& jov, const std::string& caller, const std::string& cmd,
                const std::string& payload) {
        std::vector<uint8_t> output;
        int32_t result = -1;
        jov->RunCommand(caller, cmd, std::vector<uint8_t>(payload.begin(), payload.end()), &output,
                        &result);
        return result;
    }
};

TEST_F(FakeJovServiceTest, RecordsCallbackIdentitiesAndNullAndHoldsTheLastPerName) {
    std::shared_ptr<IJOV> jov = StartAndConnect();
    auto first = ::ndk::SharedRefBase::make<RecordingCallback>();
    auto second = ::ndk::SharedRefBase::make<RecordingCallback>();
    // A callback object's binder, and so its identity, lasts only while someone holds it.
    const ::ndk::SpAIBinder keepFirst = first->asBinder();
    const ::ndk::SpAIBinder keepSecond = second->asBinder();

    // After the four calls the held set goes from {a} to {a, b}, then to {b} because null removes
    // the name, and then to {b, c}. The record keeps all four calls, and one object may stand
    // under two names.
    EXPECT_EQ(SetCallback(jov, "a", first), 0);
    EXPECT_EQ(SetCallback(jov, "b", second), 0);
    EXPECT_EQ(SetCallback(jov, "a", nullptr), 0);
    EXPECT_EQ(SetCallback(jov, "c", second), 0);

    const std::vector<SetCallbackCall> calls = mService.SetCallbackCalls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].name, "a");
    EXPECT_EQ(calls[0].callback, IdOf(first));
    EXPECT_EQ(calls[1].callback, IdOf(second));
    EXPECT_EQ(calls[2].name, "a");
    EXPECT_EQ(calls[2].callback, nullptr);
    const std::map<std::string, const void*> expected = {{"b", IdOf(second)}, {"c", IdOf(second)}};
    EXPECT_EQ(mService.HeldCallbacks(), expected);

    // A refused registration changes nothing.
    mService.QueueAnswer(Method::kSetCallback, Answer::Result(4));
    // The queued answer serves this one call. With 4 as the result, the null does not remove "b".
    EXPECT_EQ(SetCallback(jov, "b", nullptr), 4);
    EXPECT_EQ(mService.HeldCallbacks(), expected);
}

TEST_F(FakeJovServiceTest, SendEventReachesTheClientCallbackOnAPoolThread) {
    std::shared_ptr<IJOV> jov = StartAndConnect();
    auto callback = ::ndk::SharedRefBase::make<RecordingCallback>();
    ASSERT_EQ(SetCallback(jov, "cam", callback), 0);

    // There is no callback under this name, so the event is refused at once and does not count
    // among the two awaited below.
    EXPECT_FALSE(mService.SendEvent("nobody", 1, 2, {}));
    ASSERT_TRUE(mService.SendEvent("cam", 1, -2, {3, 4, 5}));
    ASSERT_TRUE(mService.SendEvent("cam", 6, 7, {}));
    // SendEvent does not run the callback on this thread, so the events have to be awaited before
    // they are read.
    ASSERT_TRUE(callback->WaitForEvents(2, 30s));
    const std::vector<Event> events = callback->Events();
    EXPECT_EQ(events[0].name, "cam");
    EXPECT_EQ(events[0].arg1, 1);
    EXPECT_EQ(events[0].arg2, -2);
    EXPECT_EQ(events[0].values, (std::vector<int32_t>{3, 4, 5}));
    EXPECT_EQ(events[1].arg1, 6) << "in the order sent";
    EXPECT_TRUE(events[1].values.empty());
    // Callbacks come in on binder threads of the client, so a callback object has to guard
    // whatever it shares with the thread that registered it.
    for (const Event& event : events) {
        EXPECT_TRUE(event.onBinderThread);
        EXPECT_NE(event.thread, std::this_thread::get_id());
    }

    mService.Kill();
    EXPECT_FALSE(mService.SendEvent("cam", 1, 2, {})) << "a dead service sends nothing";
}

TEST_F(FakeJovServiceTest, KillReleasesTheCallbackObjectsItHeld) {
    std::shared_ptr<IJOV> jov = StartAndConnect();
    std::weak_ptr<RecordingCallback> watched;
    {
        // The block ends the test's own strong reference. From then on the object lives only
        // through the reference held for the service, and `watched` sees it without prolonging its
        // life.
        auto callback = ::ndk::SharedRefBase::make<RecordingCallback>();
        watched = callback;
        ASSERT_EQ(SetCallback(jov, "a", callback), 0);
    }
    EXPECT_FALSE(watched.expired()) << "the service keeps it alive";

    mService.Kill();
    // The release caused by the death of the process reaches this side some time after Kill, so
    // the test polls for up to 30 seconds and leaves as soon as the object is gone.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!watched.expired() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(watched.expired());
    EXPECT_TRUE(mService.HeldCallbacks().empty());
}

TEST_F(FakeJovServiceTest, HeldCallEndsWithTheKillOrTheRelease) {
    struct Case {
        const char* what;
        bool kill;
    };
    for (const Case& c : {Case{"kill", true}, Case{"release", false}}) {
        SCOPED_TRACE(c.what);
        mService.SetAnswer(Method::kRunCommand, Answer::Result(3));
        mService.SetCommandOutput({7});
        std::shared_ptr<IJOV> jov = StartAndConnect();
        // Must come before the call is made, since it applies to the next RunCommand that arrives.
        mService.HoldNext(Method::kRunCommand);

        // Marker values: they differ from the scripted 7 and 3, so the checks at the end can tell
        // whether the call wrote to them.
        std::vector<uint8_t> output = {0xaa};
        int32_t result = 99;
        // The call blocks while it is held, so it needs a thread of its own. Without launch::async
        // it could be deferred, and then it would not start until get(). The lambda writes through
        // references, so `output` and `result` are not read until the future is ready. The future
        // is declared after them, so on an early return its destructor waits for the call before
        // they go away.
        auto call = std::async(std::launch::async, [&] {
            return jov->RunCommand("app", "cmd", {1}, &output, &result);
        });
        ASSERT_TRUE(mService.WaitHeld(30s));
        // A wait of zero length asks for the state without blocking; a time-out means the call is
        // still in progress.
        EXPECT_EQ(call.wait_for(0s), std::future_status::timeout);
        EXPECT_EQ(mService.RunCommandCalls().size(), 1u) << "recorded before it is held";
        if (c.kill) {
            mService.Kill();
        } else {
            mService.ReleaseHeld();
        }
        ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
        ::ndk::ScopedAStatus status = call.get();
        // A kill gives the caller a dead-object status and leaves the markers as they were. A
        // release lets the call finish with the answer scripted before it was held.
        if (c.kill) {
            EXPECT_EQ(status.getStatus(), STATUS_DEAD_OBJECT);
            EXPECT_EQ(result, 99);
            EXPECT_EQ(output, std::vector<uint8_t>{0xaa});
        } else {
            EXPECT_TRUE(status.isOk());
            EXPECT_EQ(result, 3);
            EXPECT_EQ(output, std::vector<uint8_t>{7});
        }
    }
}

TEST_F(FakeJovServiceTest, RestartBringsUpANewGenerationInANewProcess) {
    std::shared_ptr<IJOV> first = StartAndConnect();
    EXPECT_EQ(Run(first, "app", "cmd", "1"), 0);
    // Kept from before the restart, because Process() refers to the new process afterwards.
    const sim::ProcessRef firstProcess = mService.Process();
    EXPECT_EQ(mService.Generation(), 1);

    mService.Restart();
    EXPECT_EQ(mService.Generation(), 2);
    EXPECT_TRUE(mService.Running());
    EXPECT_FALSE(sim::IsAlive(firstProcess));
    EXPECT_NE(sim::PidOf(mService.Process()), sim::PidOf(firstProcess));
    EXPECT_TRUE(mService.RunCommandCalls().empty()) << "records belong to the instance";
    // The first proxy stays tied to the process that is gone, so reaching the new instance takes a
    // new connection.
    std::shared_ptr<IJOV> second = ConnectJov();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Run(second, "app", "cmd", "2"), 0);
    EXPECT_EQ(mService.RunCommandCalls().size(), 1u);

    // A delayed restart: the service is gone meanwhile, and a waiting client gets the new one.
    mService.Restart(100ms);
    // Runs on another thread because ConnectJov waits while no service is registered, and this
    // thread has to watch the generation meanwhile.
    auto third = std::async(std::launch::async, [] { return ConnectJov(); });
    ASSERT_TRUE(mService.WaitForGeneration(3, 30s));
    ASSERT_EQ(third.wait_for(30s), std::future_status::ready);
    std::shared_ptr<IJOV> jov = third.get();
    ASSERT_NE(jov, nullptr);
    EXPECT_EQ(Run(jov, "app", "cmd", "3"), 0);
    EXPECT_EQ(mService.Generation(), 3);
}

TEST_F(FakeJovServiceTest, KeepsItsOwnAccountOfSwitchesInForce) {
    std::shared_ptr<IJOV> jov = StartAndConnect();
    EXPECT_EQ(Run(jov, "app", "motion-on", "3,1"), 0);
    EXPECT_EQ(Run(jov, "app", "camera-on", "0,1"), 0);
    EXPECT_EQ(Run(jov, "svc", "motion-on", "3,1"), 0);
    EXPECT_EQ(Run(jov, "app", "motion-on", "3,5"), 0);  // replaces the payload
    EXPECT_EQ(Run(jov, "svc", "motion-off", "3,0"), 0);
    EXPECT_EQ(Run(jov, "app", "motion-off", "7,0"), 0);  // nothing in force under 7
    mService.QueueAnswer(Method::kRunCommand, Answer::Result(1));
    EXPECT_EQ(Run(jov, "app", "camera-off", "0,0"), 1);  // refused: stays in force
    mService.QueueAnswer(Method::kRunCommand, Answer::Result(1));
    EXPECT_EQ(Run(jov, "app", "camera-on", "9,1"), 1);  // refused: not in force
    EXPECT_EQ(Run(jov, "app", "motion-on-x", "5,1"), 0);

    const std::map<std::string, SwitchOn> switches = mService.SwitchesInForce();
    ASSERT_EQ(switches.size(), 2u);
    ASSERT_EQ(switches.count("appmotion3"), 1u);
    ASSERT_EQ(switches.count("appcamera0"), 1u);
    const SwitchOn& motion = switches.at("appmotion3");
    EXPECT_EQ(motion.caller, "app");
    EXPECT_EQ(motion.cmd, "motion-on");
    EXPECT_EQ(motion.data, (std::vector<uint8_t>{'3', ',', '5'}));

    // A killed instance holds nothing; what it received stays readable until the next start.
    mService.Kill();
    EXPECT_TRUE(mService.SwitchesInForce().empty());
    EXPECT_TRUE(mService.HeldCallbacks().empty());
    EXPECT_EQ(mService.RunCommandCalls().size(), 9u);
}

TEST_F(FakeJovServiceTest, ResponderWinsOverQueuedAnswersWhichWinOverTheDefault) {
    mService.SetAnswer(Method::kGetData, Answer::Result(1));
    mService.QueueAnswer(Method::kGetData, Answer::Result(2));
    std::vector<std::string> seen;
    // The four calls below go like this: "r" is answered 3 by the responder and leaves the queue
    // alone, "x" takes the queued 2, the next "x" finds the queue empty and gets the default 1,
    // and "r" gets 3 again. Returning nullopt passes the call on, and the responder sees it even
    // then.
    mService.SetResponder([&](const Call& call) -> std::optional<Answer> {
        seen.push_back(call.name);  // runs on the service's binder thread, one call at a time
        if (call.method == Method::kGetData && call.name == "r") return Answer::Result(3);
        return std::nullopt;
    });
    std::shared_ptr<IJOV> jov = StartAndConnect();
    std::vector<uint8_t> output;
    int32_t result = -1;
    const struct {
        const char* name;
        int32_t expected;
    } kCalls[] = {{"r", 3}, {"x", 2}, {"x", 1}, {"r", 3}};
    for (const auto& c : kCalls) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(jov->GetData(c.name, 0, &output, &result).isOk());
        EXPECT_EQ(result, c.expected);
    }
    // The responder writes to the local `seen`, while the service belongs to the fixture and
    // outlives this function. Removing the responder first keeps it from running after `seen` is
    // gone, and from writing while it is compared.
    mService.SetResponder(nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{"r", "x", "x", "r"}));
}

}  // namespace
}  // namespace jovtest
