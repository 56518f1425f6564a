// The three request operations: what reaches the service, how outcomes map to results and error
// lines, the callback objects and the events they deliver.

#include <gmock/gmock.h>

#include <functional>
#include <future>
#include <optional>

#include "HalTestUtils.h"

namespace jovtest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives the wrapper's three request operations against a fake service and compares return values,
// log lines and the calls the service recorded. A table gives the operations one common signature,
// so the outcome test and the unconnected test loop over it, while the other tests call the
// wrapper directly. A test starts the service before it connects a wrapper, sets the answer before
// the call that should meet it, and reads the records afterwards. Events travel the other way,
// from the service through the registered callback object into a shared event log.
const std::vector<uint8_t> kServiceOutput = {7, 8, 9};
// One byte that the service never sends, so an untouched buffer differs from a replaced one ({7,
// 8, 9}), a cleared one and one that was appended to.
const std::vector<uint8_t> kCallerBuffer = {0xEE};

// One request operation, driven the same way in every table.
struct Operation {
    const char* label;
    Method method;
    // The exact text expected in the log when this operation fails.
    const char* errorLine;
    // Takes the caller's buffer even for an operation that has no output, so that one loop can
    // drive them all.
    std::function<int(AidlJovHalWrapper&, std::vector<uint8_t>&)> call;
    // When false, the outcome test skips its buffer comparison, because the call ignores the
    // buffer.
    bool hasOutput;
};

const std::vector<Operation>& Operations() {
    // Built on the first call and then shared by reference. It is const, so no test can change the
    // table for another.
    static const std::vector<Operation> operations = {
        {"SetJOVCallback", Method::kSetCallback, kSetCallbackError,
         [](AidlJovHalWrapper& w, std::vector<uint8_t>&) {
             return w.SetJOVCallback("motion", EventF);
         },
         false},
        {"RunJOVCommand", Method::kRunCommand, kRunCommandError,
         [](AidlJovHalWrapper& w, std::vector<uint8_t>& out) {
             // The array has no terminating zero, so the length 3 must be passed with it.
             const uint8_t payload[] = {'3', ',', '1'};
             return w.RunJOVCommand("caller", "motion-on", payload, 3, out);
         },
         true},
        {"GetJOVData", Method::kGetData, kGetDataError,
         [](AidlJovHalWrapper& w, std::vector<uint8_t>& out) {
             // The outcome test stores its expected bytes under this same name; the two have to
             // change together.
             return w.GetJOVData("motion_config", 0, out);
         },
         true},
    };
    return operations;
}

class ServiceCallTest : public HalTest {};

// Runs each row against a newly started service and through each operation, so a row states a rule
// that the three operations share.
TEST_F(ServiceCallTest, OutcomesMapToResultsAndOneErrorLine) {
    enum class Out { kServiceOutput, kUntouched };
    struct Case {
        const char* label;
        bool local;
        Answer answer;
        int expected;
        // Does not follow from the result alone. Result 5 with a good status logs the line, and so
        // does a local error status after 0, although the operation then returns 0.
        bool errorLine;
        // Looked at only for operations with output.
        Out out;
    };
    const Case kCases[] = {
        {"success", false, Answer::Result(0), 0, false, Out::kServiceOutput},
        {"positive result", false, Answer::Result(5), 5, true, Out::kServiceOutput},
        {"negative result", false, Answer::Result(-1), -1, true, Out::kServiceOutput},
        // A remote caller never sees the result written before an error status.
        {"error status", false, Answer::ErrorStatus(3), kNoResult, true, Out::kUntouched},
        {"transport failure", false, Answer::TransportFailure(), kNoResult, true, Out::kUntouched},
        // In the same process the call is direct: the result written before the error
        // status is what the operation sees.
        {"local error status after 0", true, Answer::ErrorStatus(0), 0, true, Out::kServiceOutput},
        {"local error status after 4", true, Answer::ErrorStatus(4), 4, true, Out::kServiceOutput},
        {"local success", true, Answer::Result(0), 0, false, Out::kServiceOutput},
    };
    // Set once, ahead of the starts below, so the test relies on both outputs carrying over to
    // each instance it starts.
    mService.SetCommandOutput(kServiceOutput);
    mService.SetData("motion_config", kServiceOutput);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        if (c.local) {
            mService.StartLocal();
        } else {
            mService.Start();
        }
        std::unique_ptr<AidlJovHalWrapper> wrapper = Connected(nullptr);
        for (const Operation& op : Operations()) {
            SCOPED_TRACE(op.label);
            mService.SetAnswer(op.method, c.answer);
            // Connecting logs a line of its own; clearing here leaves only what the call below
            // logs.
            mLog.Clear();
            std::vector<uint8_t> out = kCallerBuffer;

            EXPECT_EQ(c.expected, op.call(*wrapper, out));

            if (c.errorLine) {
                // Matches the whole log, so a second line fails the test as surely as a wrong text
                // or priority.
                EXPECT_THAT(PrioritizedTexts(mLog), ElementsAre(AtPriority(6, op.errorLine)));
            } else {
                EXPECT_THAT(mLog.Texts(), IsEmpty());
            }
            if (op.hasOutput) {
                // With a remote ErrorStatus(3) the buffer must still be {0xEE}; with a local
                // ErrorStatus(4) it must be {7, 8, 9}.
                EXPECT_EQ(c.out == Out::kServiceOutput ? kServiceOutput : kCallerBuffer, out);
            }
            // Back to plain success, so that only the method under test departs from it while the
            // next operation runs.
            mService.SetAnswer(op.method, Answer::Result(0));
        }
        wrapper.reset();
    }
}

TEST_F(ServiceCallTest, ArgumentsReachTheServiceUnchanged) {
    mService.Start();
    std::unique_ptr<AidlJovHalWrapper> wrapper = Connected();
    std::vector<uint8_t> out;
    // Treating these bytes as text would cut them at the leading zero or alter the values above
    // 0x7F; only the length says where they end.
    const uint8_t payload[] = {0x00, 0xFF, ',', 0x80};

    EXPECT_EQ(0, wrapper->RunJOVCommand("jovd", "camera-on", payload, 4, out));
    // An empty payload needs no data.
    EXPECT_EQ(0, wrapper->RunJOVCommand("", "motion-off", nullptr, 0, out));
    EXPECT_EQ(0, wrapper->GetJOVData("ar_config", -7, out));

    const std::vector<RunCommandCall> commands = mService.RunCommandCalls();
    // Fatal on a mismatch, because the lines below index the list.
    ASSERT_EQ(2u, commands.size());
    EXPECT_EQ("jovd", commands[0].caller);
    EXPECT_EQ("camera-on", commands[0].cmd);
    EXPECT_EQ(std::vector<uint8_t>(payload, payload + 4), commands[0].data);
    EXPECT_EQ("", commands[1].caller);
    EXPECT_EQ("motion-off", commands[1].cmd);
    EXPECT_THAT(commands[1].data, IsEmpty());
    const std::vector<GetDataCall> gets = mService.GetDataCalls();
    ASSERT_EQ(1u, gets.size());
    EXPECT_EQ("ar_config", gets[0].name);
    EXPECT_EQ(-7, gets[0].arg);
    // The line from connecting is the only one, so the three successful calls logged nothing.
    EXPECT_THAT(mLog.Texts(), ElementsAre(kLinked));
}

TEST_F(ServiceCallTest, BadArgumentsFailWithoutReachingTheService) {
    mService.Start();
    std::unique_ptr<AidlJovHalWrapper> wrapper = Connected();
    // Valid with length 2, so each row below breaks just one argument and can fail for that reason
    // only.
    const uint8_t payload[] = {1, 2};
    struct Case {
        const char* label;
        std::function<int(AidlJovHalWrapper&, std::vector<uint8_t>&)> call;
    };
    const Case kCases[] = {
        {"command without caller",
         [&](AidlJovHalWrapper& w, std::vector<uint8_t>& out) {
             return w.RunJOVCommand(nullptr, "motion-on", payload, 2, out);
         }},
        {"command without name",
         [&](AidlJovHalWrapper& w, std::vector<uint8_t>& out) {
             return w.RunJOVCommand("caller", nullptr, payload, 2, out);
         }},
        {"command without data",
         [&](AidlJovHalWrapper& w, std::vector<uint8_t>& out) {
             return w.RunJOVCommand("caller", "motion-on", nullptr, 2, out);
         }},
        // Reading the data with a negative length would run off the buffer.
        {"command with negative length",
         [&](AidlJovHalWrapper& w, std::vector<uint8_t>& out) {
             return w.RunJOVCommand("caller", "motion-on", payload, -1, out);
         }},
        {"callback without name",
         [&](AidlJovHalWrapper& w, std::vector<uint8_t>&) {
             return w.SetJOVCallback(nullptr, EventF);
         }},
        {"data without name",
         [&](AidlJovHalWrapper& w, std::vector<uint8_t>& out) {
             return w.GetJOVData(nullptr, 0, out);
         }},
        {"queue write without data",
         [&](AidlJovHalWrapper& w, std::vector<uint8_t>&) { return w.SendFmqData(nullptr, 4); }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        std::vector<uint8_t> out = kCallerBuffer;
        EXPECT_EQ(kNoResult, c.call(*wrapper, out));
        EXPECT_EQ(kCallerBuffer, out);
    }
    // Checked once after the loop: the records cover all rows, so a single call that got through
    // would show here.
    EXPECT_THAT(mService.RunCommandCalls(), IsEmpty());
    EXPECT_THAT(mService.SetCallbackCalls(), IsEmpty());
    EXPECT_THAT(mService.GetDataCalls(), IsEmpty());
    // A queue write that passed its argument check could first ask the service to configure a
    // queue, so that request is ruled out too.
    EXPECT_THAT(mService.ConfigureSizes(), IsEmpty());
}

TEST_F(ServiceCallTest, WithoutServiceReferenceEachOperationFailsWithItsErrorLine) {
    mService.Start();
    // Never connected although a service is running, so the empty records at the end show that no
    // operation connects by itself.
    AidlJovHalWrapper unconnected;
    for (const Operation& op : Operations()) {
        SCOPED_TRACE(op.label);
        mLog.Clear();
        std::vector<uint8_t> out = kCallerBuffer;
        EXPECT_EQ(kNoResult, op.call(unconnected, out));
        EXPECT_THAT(PrioritizedTexts(mLog), ElementsAre(AtPriority(6, op.errorLine)));
        EXPECT_EQ(kCallerBuffer, out);
    }
    EXPECT_THAT(mService.RunCommandCalls(), IsEmpty());
    EXPECT_THAT(mService.SetCallbackCalls(), IsEmpty());
    EXPECT_THAT(mService.GetDataCalls(), IsEmpty());
}

// Only a command that no live instance answered reports the dead service: every answer of a live
// one, whatever its value, an error status and a failed transaction included, does not.
TEST_F(ServiceCallTest, LastCommandMetDeadServiceOnlyWhenNoLiveInstanceAnswered) {
    const uint8_t payload[] = {'3', ',', '1'};
    std::vector<uint8_t> out;
    struct Case {
        const char* label;
        Answer answer;
        int expected;
    };
    // The client library also returns -22 and -13 for failures of its own, so these two rows show
    // that the flag cannot be derived from the result.
    const Case kAnswered[] = {
        {"success", Answer::Result(0), 0},
        {"its own -22", Answer::Result(-22), -22},
        {"its own -13", Answer::Result(-13), -13},
        {"error status", Answer::ErrorStatus(0), kNoResult},
        {"failed transaction", Answer::TransportFailure(), kNoResult},
    };
    mService.Start();
    for (const Case& c : kAnswered) {
        SCOPED_TRACE(c.label);
        AidlJovHalWrapper wrapper;
        // Before the connection the call reaches nothing; the answer below must clear that.
        EXPECT_EQ(kNoResult, wrapper.RunJOVCommand("caller", "motion-on", payload, 3, out));
        EXPECT_TRUE(wrapper.LastCommandMetDeadService());
        ASSERT_TRUE(wrapper.Connect(nullptr));
        mService.SetAnswer(Method::kRunCommand, c.answer);
        EXPECT_EQ(c.expected, wrapper.RunJOVCommand("caller", "motion-on", payload, 3, out));
        EXPECT_FALSE(wrapper.LastCommandMetDeadService());
        mService.SetAnswer(Method::kRunCommand, Answer::Result(0));
    }

    // A call in progress when the instance dies: the transaction fails with DEAD_OBJECT.
    std::unique_ptr<AidlJovHalWrapper> wrapper = Connected();
    // Has to come before the thread starts, or the command could be answered without being held.
    mService.HoldNext(Method::kRunCommand);
    // The held call blocks, so it needs a thread of its own; the launch policy rules out deferring
    // it until get(). It writes to its own buffer, not to the one this thread uses.
    std::future<int> held = std::async(std::launch::async, [&] {
        std::vector<uint8_t> heldOut;
        return wrapper->RunJOVCommand("caller", "motion-on", payload, 3, heldOut);
    });
    // Killing the service before the call has arrived would test a call to a dead service, not one
    // cut short.
    ASSERT_TRUE(mService.WaitHeld(kEventually));
    mService.Kill();
    // get() waits without limit, so completion is checked against a time limit first.
    ASSERT_EQ(held.wait_for(kEventually), std::future_status::ready);
    EXPECT_EQ(kNoResult, held.get());
    EXPECT_TRUE(wrapper->LastCommandMetDeadService());

    // A bad argument is refused before anything is sent: no service was met.
    EXPECT_EQ(kNoResult, wrapper->RunJOVCommand("caller", "motion-on", payload, -1, out));
    // The flag describes the latest command only: the refusal replaces the true left by the
    // cut-off call, even though the service is still dead.
    EXPECT_FALSE(wrapper->LastCommandMetDeadService());

    // Once the death notice has dropped the connection, a call reaches nothing.
    ASSERT_TRUE(DeathProbe::Get().WaitForCount(1));
    EXPECT_EQ(kNoResult, wrapper->RunJOVCommand("caller", "motion-on", payload, 3, out));
    EXPECT_TRUE(wrapper->LastCommandMetDeadService());
}

TEST_F(ServiceCallTest, EveryRegistrationSendsADistinctCallbackObject) {
    mService.Start();
    std::unique_ptr<AidlJovHalWrapper> wrapper = Connected();

    EXPECT_EQ(0, wrapper->SetJOVCallback("motion", EventF));
    EXPECT_EQ(0, wrapper->SetJOVCallback("motion", EventF));
    EXPECT_EQ(0, wrapper->SetJOVCallback("ar", EventF));

    const std::vector<SetCallbackCall> calls = mService.SetCallbackCalls();
    ASSERT_EQ(3u, calls.size());
    EXPECT_NE(nullptr, calls[0].callback);
    EXPECT_NE(nullptr, calls[1].callback);
    EXPECT_NE(nullptr, calls[2].callback);
    // Same name and same function, yet a new object: registrations are not merged or reused.
    EXPECT_NE(calls[0].callback, calls[1].callback);
    EXPECT_NE(calls[1].callback, calls[2].callback);
    // The second "motion" registration has replaced the first at the service.
    EXPECT_EQ(calls[1].callback, mService.HeldCallbacks().at("motion"));
}

TEST_F(ServiceCallTest, NullFunctionSendsNullCallbackAndReturnsTheServiceAnswer) {
    mService.Start();
    std::unique_ptr<AidlJovHalWrapper> wrapper = Connected();
    // Gives the null registration below something to remove.
    ASSERT_EQ(0, wrapper->SetJOVCallback("motion", EventF));

    EXPECT_EQ(0, wrapper->SetJOVCallback("motion", nullptr));
    mService.SetAnswer(Method::kSetCallback, Answer::Result(6));
    // Nothing was registered under "ar", and the null is still sent; the 6 comes back unchanged.
    EXPECT_EQ(6, wrapper->SetJOVCallback("ar", nullptr));

    const std::vector<SetCallbackCall> calls = mService.SetCallbackCalls();
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ("motion", calls[1].name);
    EXPECT_EQ(nullptr, calls[1].callback);
    EXPECT_EQ(nullptr, calls[2].callback);
    // The null removed the "motion" object, and "ar" never had one.
    EXPECT_THAT(mService.HeldCallbacks(), IsEmpty());
}

TEST_F(ServiceCallTest, EventsCallTheObjectsOwnFunctionWithTheirValues) {
    mService.Start();
    std::unique_ptr<AidlJovHalWrapper> wrapper = Connected();
    ASSERT_EQ(0, wrapper->SetJOVCallback("motion", EventF));
    ASSERT_EQ(0, wrapper->SetJOVCallback("ar", EventG));

    // Events are oneway: each is awaited before the next, to keep their order.
    ASSERT_TRUE(mService.SendEvent("motion", 1, -2, {3, 4, 5}));
    ASSERT_TRUE(EventLog::Get().WaitForCount(1));
    ASSERT_TRUE(mService.SendEvent("ar", 6, 7, {}));
    ASSERT_TRUE(EventLog::Get().WaitForCount(2));
    // A new registration under a name gets a new object with the new function.
    ASSERT_EQ(0, wrapper->SetJOVCallback("motion", EventG));
    ASSERT_TRUE(mService.SendEvent("motion", 8, 9, {10}));
    ASSERT_TRUE(EventLog::Get().WaitForCount(3));
    // The wait above ends at the third event; letting the client go idle gives a surplus delivery
    // time to show up in the count below.
    ASSERT_TRUE(sim::WaitClientIdle(kEventually));

    const std::vector<ReceivedEvent> events = EventLog::Get().Events();
    ASSERT_EQ(3u, events.size());
    EXPECT_EQ('f', events[0].function);
    EXPECT_EQ(1, events[0].arg1);
    EXPECT_EQ(-2, events[0].arg2);
    EXPECT_THAT(events[0].values, ElementsAre(3, 4, 5));
    EXPECT_EQ('g', events[1].function);
    EXPECT_EQ(6, events[1].arg1);
    EXPECT_EQ(7, events[1].arg2);
    EXPECT_THAT(events[1].values, IsEmpty());
    // Sent to "motion" like the first event, which reached 'f'; the 'g' here shows that the newer
    // registration's function is the one called.
    EXPECT_EQ('g', events[2].function);
    EXPECT_EQ(8, events[2].arg1);
    EXPECT_THAT(events[2].values, ElementsAre(10));
}

TEST_F(ServiceCallTest, EventAlwaysAnswersSuccess) {
    // In the same process the service sees the callback object's own status.
    mService.StartLocal();
    std::unique_ptr<AidlJovHalWrapper> wrapper = Connected();
    ASSERT_EQ(0, wrapper->SetJOVCallback("motion", EventF));

    EXPECT_TRUE(mService.SendEvent("motion", 1, 2, {}));
    EXPECT_TRUE(mService.SendEvent("motion", 3, 4, {5}));
    // No wait is needed: in the same process each SendEvent returns only after the callback has
    // run.
    EXPECT_EQ(2u, EventLog::Get().Events().size());
}

}  // namespace
}  // namespace jovtest
