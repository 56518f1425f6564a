// The exported entry points: payloads, results passed on unchanged, argument checks.

#include <gtest/gtest.h>
#include <sim/Trace.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "ClientTestUtils.h"

namespace jovtest {
namespace {

using sim::TraceKind;

// The tests call the exported functions against the fake service in mService, then compare the
// returned code with what the service recorded and what was logged. An answer for a coming call
// has to be queued before that call. Tests that care about the backup restart the service at the
// end: recovery sends stored commands again, so the calls recorded after the restart show what had
// been kept. This relies on a restart beginning with empty call records and on an earlier
// successful call having made a connection.
class EntryPointTest : public ClientTest {
protected:
    // With no recorded call this gives the single byte 0xEE, so a command that never reached the
    // service cannot pass for one that arrived with an empty payload.
    std::vector<uint8_t> LastPayload() const {
        const auto calls = mService.RunCommandCalls();
        return calls.empty() ? std::vector<uint8_t>{0xEE} : calls.back().data;
    }
};

TEST_F(EntryPointTest, RunCommandIntSendsTheNumbersAsText) {
    struct Case {
        int a;
        int b;
        std::string payload;
    };
    // The pairs cover a plain value, a negative number, and both ends of the int range, where
    // building the text must neither cut digits off nor lose the sign.
    const Case cases[] = {
        {3, 1, "3,1"},
        {0, -5, "0,-5"},
        {INT_MIN, INT_MIN, "-2147483648,-2147483648"},
        {INT_MAX, 10, "2147483647,10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(JovRunCommandInt("app", "set", c.a, c.b), 0);
        EXPECT_EQ(LastPayload(), Bytes(c.payload));
    }
    // Each INT_MIN takes 11 characters, so with the comma the text has 11 + 1 + 11 = 23 bytes, the
    // longest that two ints can give. A terminating zero sent along would make it 24.
    EXPECT_EQ(Bytes(cases[2].payload).size(), 23u);
    const auto calls = mService.RunCommandCalls();
    EXPECT_EQ(calls.back().caller, "app");
    EXPECT_EQ(calls.back().cmd, "set");
}

TEST_F(EntryPointTest, EmptyPayloadsReachTheServiceButNeverTheBackup) {
    const uint8_t bytes[] = {'3', ',', '1'};
    JovByteBuffer out;
    struct Case {
        const char* name;
        Answer answer;
        std::function<int()> call;
    };
    // Emptiness can come from a null string, an empty string or a length of 0, and in the last
    // case the data pointer does not matter. The commands are ones whose success with a payload
    // such as "3,1" would leave an entry to recover, so the missing backup is due to the empty
    // payload.
    const std::vector<Case> cases = {
        {"Str null", Answer::Result(0),
         [] { return JovRunCommandStr("app", "motion-on", nullptr); }},
        {"Str empty", Answer::Result(0), [] { return JovRunCommandStr("app", "motion-on", ""); }},
        {"len 0 with data", Answer::Result(0),
         [&] { return JovRunCommand("app", "motion-on", bytes, 0, out); }},
        {"len 0 failing", Answer::Result(9),
         [&] { return JovRunCommand("app", "motion-off", bytes, 0, out); }},
        {"len 0 null data", Answer::Result(0),
         [&] { return JovRunCommand("app", "camera-on", nullptr, 0, out); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The queued answer is used up by the one command that follows, so each case has to queue
        // its own.
        mService.QueueAnswer(Method::kRunCommand, c.answer);
        mLog.Clear();
        EXPECT_EQ(c.call(), c.answer.result);
        EXPECT_EQ(LastPayload(), std::vector<uint8_t>{});
        EXPECT_EQ(mLog.CountContaining(kBackupLinePrefix), 0u);
    }
    RestartAndWaitForRecovery();
    EXPECT_TRUE(mService.RunCommandCalls().empty());  // nothing was backed up
}

TEST_F(EntryPointTest, FailedCommandsReturnTheWrappersResultAndBackUpNothing) {
    struct Case {
        const char* name;
        Answer answer;
        int expected;
    };
    // When the service method ran, its own result comes back, even a negative one such as -1. When
    // the call itself failed there is no result to pass on, and both kinds of failure become -22.
    const Case cases[] = {
        {"service result", Answer::Result(7), 7},
        {"negative service result", Answer::Result(-1), -1},
        {"error status", Answer::ErrorStatus(0), -22},
        {"transport failure", Answer::TransportFailure(), -22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mService.QueueAnswer(Method::kRunCommand, c.answer);
        mLog.Clear();
        EXPECT_EQ(JovRunCommandInt("app", "motion-on", 3, 1), c.expected);
        EXPECT_EQ(mLog.CountContaining(kBackupLinePrefix), 0u);
    }
    // A switching-off command that fails keeps the entry.
    ASSERT_EQ(JovRunCommandInt("app", "motion-on", 3, 1), 0);
    // Only the switching-off command gets this failing answer; the switching-on before it
    // succeeded and stored "3,1". If the failure had removed or replaced that entry, recovery
    // would send nothing or "3,0" instead of the one "3,1" expected below.
    mService.QueueAnswer(Method::kRunCommand, Answer::Result(2));
    EXPECT_EQ(JovRunCommandInt("app", "motion-off", 3, 0), 2);
    RestartAndWaitForRecovery();
    ASSERT_EQ(mService.RunCommandCalls().size(), 1u);
    EXPECT_EQ(mService.RunCommandCalls()[0].data, Bytes("3,1"));
}

TEST_F(EntryPointTest, RunCommandFillsTheOutputBuffer) {
    mService.SetCommandOutput({9, 8, 7});
    const uint8_t bytes[] = {'x'};
    JovByteBuffer out;
    EXPECT_EQ(JovRunCommand("app", "query", bytes, 1, out), 0);
    EXPECT_EQ(out, (JovByteBuffer{9, 8, 7}));
}

// The host's buffer goes to the call as it is: the service's output vector starts with its size
// (a service may rely on it). Above 1,000,000 bytes the call fails at the service before the
// method runs: -22 with the operation's error line, the buffer untouched, nothing backed up.
TEST_F(EntryPointTest, OutputBufferSizeReachesTheServiceAndAnOversizedOneIsRefused) {
    const JovByteBuffer serviceOutput = {9, 8, 7};
    mService.SetCommandOutput(serviceOutput);
    mService.SetData("blob", serviceOutput);
    const uint8_t payload[] = {'3', ',', '1'};
    struct Case {
        size_t size;
        bool delivered;
    };
    // The sizes sit on both sides of the limit: 1000000 bytes still pass, one more does not. Size
    // 0 shows that an empty buffer is not refused.
    const Case kCases[] = {{0, true}, {4, true}, {1000000, true}, {1000001, false}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.size);
        // The 0x5a filling differs from the service's {9, 8, 7}, so the comparisons below can tell
        // a replaced buffer from an untouched one.
        const JovByteBuffer given(c.size, 0x5a);
        // The service's records grow through all the cases, so delivery is judged by the
        // difference from these counts.
        const size_t commands = mService.RunCommandCalls().size();
        const size_t queries = mService.GetDataCalls().size();
        mLog.Clear();

        JovByteBuffer out = given;
        const int commandResult = JovRunCommand("app", "motion-on", payload, 3, out);
        const JovByteBuffer commandOut = out;
        // The command may have replaced the buffer with three bytes, so it is restored to give the
        // query the same starting size.
        out = given;
        const int dataResult = JovGetData("blob", 0, out);
        const JovByteBuffer dataOut = out;

        if (c.delivered) {
            EXPECT_EQ(commandResult, 0);
            EXPECT_EQ(dataResult, 0);
            // The output replaces the buffer as a whole: 1000000 bytes given come back as 3, with
            // nothing of the old content behind them.
            EXPECT_EQ(commandOut, serviceOutput);
            EXPECT_EQ(dataOut, serviceOutput);
            ASSERT_EQ(mService.RunCommandCalls().size(), commands + 1);
            ASSERT_EQ(mService.GetDataCalls().size(), queries + 1);
            EXPECT_EQ(mService.RunCommandCalls().back().outputSize, c.size);
            EXPECT_EQ(mService.GetDataCalls().back().outputSize, c.size);
            continue;
        }
        EXPECT_EQ(commandResult, -22);
        EXPECT_EQ(dataResult, -22);
        EXPECT_EQ(commandOut, given);
        EXPECT_EQ(dataOut, given);
        EXPECT_EQ(mService.RunCommandCalls().size(), commands);
        EXPECT_EQ(mService.GetDataCalls().size(), queries);
        EXPECT_EQ(mLog.Count("JovRunCommand service error !"), 1u);
        EXPECT_EQ(mLog.Count("JovGetData service error !"), 1u);
        EXPECT_EQ(mLog.CountContaining(kBackupLinePrefix), 0u);
    }
}

TEST_F(EntryPointTest, GetDataPassesTheArgumentUnchanged) {
    mService.SetData("blob", {1, 2, 3});
    // Both ends of the int range and a negative value would show a narrowing, a clamp or a range
    // check on the way.
    for (int arg : {0, -7, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(arg);
        JovByteBuffer out;
        EXPECT_EQ(JovGetData("blob", arg, out), 0);
        EXPECT_EQ(out, (JovByteBuffer{1, 2, 3}));
        ASSERT_FALSE(mService.GetDataCalls().empty());
        EXPECT_EQ(mService.GetDataCalls().back().name, "blob");
        EXPECT_EQ(mService.GetDataCalls().back().arg, arg);
    }
    // A non-zero result from the service is passed on too, not turned into -22.
    mService.QueueAnswer(Method::kGetData, Answer::Result(4));
    JovByteBuffer out;
    EXPECT_EQ(JovGetData("blob", 0, out), 4);
}

// Bad arguments give -13, the same code as a missing service, so the result alone cannot tell the
// two apart. The log line does: here the writer's own line must be the last one, and the
// connection count further down shows that the guard had already succeeded.
TEST_F(EntryPointTest, FmsqWriterChecksItsArgumentsAfterTheGuard) {
    uint8_t bytes[4] = {1, 2, 3, 4};
    struct Case {
        uint8_t* data;
        int len;
        const char* line;
    };
    const Case cases[] = {
        {nullptr, 4, "JovFmsqWriter data is nullptr or len 4 ?= 0"},
        {bytes, 0, "JovFmsqWriter data is nullptr or len 0 ?= 0"},
        {nullptr, 0, "JovFmsqWriter data is nullptr or len 0 ?= 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        mLog.Clear();
        EXPECT_EQ(JovFmsqWriter(c.data, c.len), -13);
        EXPECT_EQ(mLog.CountContaining("JovFmsqWriter"), 1u);
        ASSERT_FALSE(mLog.Lines().empty());
        EXPECT_EQ(mLog.Lines().back().text, c.line);
        EXPECT_EQ(mLog.Lines().back().priority, 6);
    }
    // Three refused calls share one connection, and none of them got as far as asking the service
    // for a queue.
    EXPECT_EQ(TraceCount(TraceKind::kWaitForService), 1u);  // the guard connected
    EXPECT_TRUE(mService.ConfigureSizes().empty());

    // Success is 1 here, not 0. The first write also sets up the queue, asking for twice the
    // length: 4 bytes lead to a size of 8.
    EXPECT_EQ(JovFmsqWriter(bytes, 4), 1);
    EXPECT_EQ(mService.ConfigureSizes(), std::vector<int32_t>{8});
    ASSERT_TRUE(mService.WaitForBytes(4, kEventually));
    EXPECT_EQ(mService.ReceivedBytes(), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST_F(EntryPointTest, FmsqWriterPassesANegativeLengthOn) {
    uint8_t bytes[4] = {1, 2, 3, 4};
    // Without a queue, the wrapper asks for one sized by the length it was given.
    EXPECT_NE(JovFmsqWriter(bytes, -3), 1);
    // The argument check stops a null pointer and a length of exactly 0, so -3 gets through and is
    // doubled to -6 like any other length.
    EXPECT_EQ(mService.ConfigureSizes(), std::vector<int32_t>{-6});
    EXPECT_EQ(mLog.CountContaining("JovFmsqWriter data is nullptr"), 0u);
}

TEST_F(EntryPointTest, FmsqWriterRefusesAQueueReachingPastItsMemoryUntilTheNextConnection) {
    mService.SetQueueMode(QueueMode::kDataPastMemory);
    uint8_t bytes[4] = {1, 2, 3, 4};
    // Mapped as it is, this queue would kill the process (SIGBUS) at the first write.
    EXPECT_EQ(JovFmsqWriter(bytes, 4), -14);
    // The second call is refused without asking again: one requested size and one log line for two
    // calls show that the refusal is remembered with the connection.
    EXPECT_EQ(JovFmsqWriter(bytes, 4), -14);
    EXPECT_EQ(mService.ConfigureSizes(), std::vector<int32_t>{8});
    EXPECT_EQ(mLog.CountContaining("reaches past its memory"), 1u);

    mService.SetQueueMode(QueueMode::kNormal);
    // The restart drops the connection together with its remembered refusal. No callback or
    // command is stored, so the next write connects anew and asks for a queue in the normal mode.
    RestartAndWaitForRecovery();
    EXPECT_EQ(JovFmsqWriter(bytes, 4), 1);
    ASSERT_TRUE(mService.WaitForBytes(4, kEventually));
    EXPECT_EQ(mService.ReceivedBytes(), (std::vector<uint8_t>{1, 2, 3, 4}));
}

// Arguments that break the contract are refused before anything happens: no connection, no
// service call, no table change, no log line.
TEST_F(EntryPointTest, BadArgumentsAreRefusedBeforeTheGuard) {
    const uint8_t bytes[] = {'3', ',', '1'};
    JovByteBuffer out;
    struct Case {
        const char* name;
        std::function<int()> call;
    };
    // These give -22, where a call that got as far as a failing guard would give -13. Null data is
    // bad only with a non-zero length: with length 3 it is refused here, while null with length 0
    // is a valid empty payload.
    const std::vector<Case> cases = {
        {"SetCallback null name", [] { return JovSetCallback(nullptr, EventF); }},
        {"SetCallback null name and fn", [] { return JovSetCallback(nullptr, nullptr); }},
        {"RunCommand null caller",
         [&] { return JovRunCommand(nullptr, "motion-on", bytes, 3, out); }},
        {"RunCommand null cmd", [&] { return JovRunCommand("app", nullptr, bytes, 3, out); }},
        {"RunCommand negative len",
         [&] { return JovRunCommand("app", "motion-on", bytes, -1, out); }},
        {"RunCommand INT_MIN len",
         [&] { return JovRunCommand("app", "motion-on", bytes, INT_MIN, out); }},
        {"RunCommand null data",
         [&] { return JovRunCommand("app", "motion-on", nullptr, 3, out); }},
        {"RunCommandInt null caller", [] { return JovRunCommandInt(nullptr, "motion-on", 3, 1); }},
        {"RunCommandInt null cmd", [] { return JovRunCommandInt("app", nullptr, 3, 1); }},
        {"RunCommandStr null caller", [] { return JovRunCommandStr(nullptr, "motion-on", "3,1"); }},
        {"RunCommandStr null cmd", [] { return JovRunCommandStr("app", nullptr, "3,1"); }},
        {"GetData null name", [&] { return JovGetData(nullptr, 0, out); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), -22);
    }
    // The log is not cleared between the cases, so this one check covers them all.
    EXPECT_TRUE(mLog.Texts().empty());
    EXPECT_EQ(TraceCount(TraceKind::kIsDeclared), 0u);
    EXPECT_EQ(TraceCount(TraceKind::kWaitForService), 0u);

    // Nothing reached the tables either: a recovery would have nothing to send.
    ASSERT_EQ(JovRunCommandInt("app", "noop", 0, 0), 0);
    // The valid command just before made the connection whose loss starts the recovery, since the
    // refused calls made none. It stores nothing itself, so anything sent again would have to come
    // from a refused call.
    RestartAndWaitForRecovery();
    EXPECT_TRUE(mService.SetCallbackCalls().empty());
    EXPECT_TRUE(mService.RunCommandCalls().empty());
}

}  // namespace
}  // namespace jovtest
