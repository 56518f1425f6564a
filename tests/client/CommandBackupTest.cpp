// The command backup table, seen through its log lines and through what a recovery sends again.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ClientTestUtils.h"

namespace jovtest {
namespace {

struct Command {
    std::string caller;
    std::string cmd;
    std::string payload;  // may hold zero bytes
};

int Send(const Command& c) {
    JovByteBuffer out;
    return JovRunCommand(c.caller.c_str(), c.cmd.c_str(),
                         reinterpret_cast<const uint8_t*>(c.payload.data()),
                         static_cast<int>(c.payload.size()), out);
}

class CommandBackupTest : public ClientTest {
protected:
    // Sends `c` and returns the keys of the table lines it logged.
    std::vector<std::string> SendAndLoggedKeys(const Command& c) {
        mLog.Clear();
        EXPECT_EQ(Send(c), 0);
        return BackupKeys(mLog.Texts());
    }
};

TEST_F(CommandBackupTest, WorkedExample) {
    using Keys = std::vector<std::string>;
    struct Step {
        Command command;
        Keys logged;
    };
    const Step steps[] = {
        {{"app", "motion-on", "3,1"}, {"appmotion3"}},
        {{"app", "camera-on", "0,1"}, {"appcamera0", "appmotion3"}},
        {{"svc", "motion-on", "3,1"}, {"appcamera0", "appmotion3", "svcmotion3"}},
        {{"app", "motion-on", "3,5"}, {"appcamera0", "appmotion3", "svcmotion3"}},
        {{"app", "motion-off", "3,0"}, {"appcamera0", "svcmotion3"}},
        {{"app", "motion-off", "7,0"}, {"appcamera0", "svcmotion3"}},
        {{"jovd", "motion-on", "3,1"}, {}},
        {{"app", "motion-on", "3"}, {}},
        {{"app", "motion-on-x", "3,1"}, {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.command.caller + " " + step.command.cmd + " " + step.command.payload);
        EXPECT_EQ(SendAndLoggedKeys(step.command), step.logged);
        if (&step == &steps[0]) {
            const LogLine line = mLog.Lines().back();
            EXPECT_EQ(line.text, "JovCmdBackup remain type: appmotion3 caller: app cmd: motion-on");
            EXPECT_EQ(line.priority, 4);
        }
    }
    // The table's records, in key order, are what the next instance receives.
    RestartAndWaitForRecovery();
    const auto sent = mService.RunCommandCalls();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].caller, "app");
    EXPECT_EQ(sent[0].cmd, "camera-on");
    EXPECT_EQ(sent[0].data, Bytes("0,1"));
    EXPECT_EQ(sent[1].caller, "svc");
    EXPECT_EQ(sent[1].cmd, "motion-on");
    EXPECT_EQ(sent[1].data, Bytes("3,1"));
}

TEST_F(CommandBackupTest, CommandsOfDifferentFamiliesCanShareAKey) {
    EXPECT_EQ(SendAndLoggedKeys({"app", "motion-on", "camera2,1"}),
              std::vector<std::string>{"appmotioncamera2"});
    mLog.Clear();
    ASSERT_EQ(Send({"appmotion", "camera-on", "2,1"}), 0);
    EXPECT_EQ(mLog.Texts().back(),
              "JovCmdBackup remain type: appmotioncamera2 caller: appmotion cmd: camera-on");
    EXPECT_EQ(SendAndLoggedKeys({"appmotion", "camera-off", "2,0"}), std::vector<std::string>{});
    // And the other family's switching-off command removes it as well.
    ASSERT_EQ(Send({"appmotion", "camera-on", "2,1"}), 0);
    EXPECT_EQ(SendAndLoggedKeys({"app", "motion-off", "camera2,0"}), std::vector<std::string>{});
}

// Each case starts from an empty table and checks the keys logged by its last command (an empty
// list: no line at all).
struct EdgeCase {
    const char* name;
    std::vector<Command> commands;
    std::vector<std::string> loggedByLast;
};

void PrintTo(const EdgeCase& c, std::ostream* os) {
    *os << c.name;
}

class CommandBackupEdgeTest : public CommandBackupTest,
                              public ::testing::WithParamInterface<EdgeCase> {};

const std::string kZeroBeforeComma("3\0,1", 4);
const std::string kZeroAfterComma("3,1\0", 4);

const EdgeCase kEdgeCases[] = {
    // The key holds the zero byte; its line shows the key only up to it.
    {"ZeroByteBeforeComma", {{"app", "motion-on", kZeroBeforeComma}}, {"appmotion3"}},
    {"ZeroByteBeforeCommaIsPartOfTheKey",
     {{"app", "motion-on", kZeroBeforeComma}, {"app", "motion-off", "3,0"}},
     {"appmotion3"}},
    {"ZeroByteAfterCommaMeetsTheOffWithout",
     {{"app", "motion-on", kZeroAfterComma}, {"app", "motion-off", "3,0"}},
     {}},
    {"LeadingComma", {{"app", "motion-on", ",1"}}, {"appmotion"}},
    {"SeveralCommas", {{"app", "camera-on", "3,1,7"}}, {"appcamera3"}},
    {"EmptyCaller", {{"", "motion-on", "3,1"}}, {"motion3"}},
    {"UpperCaseJovd", {{"JOVD", "motion-on", "3,1"}}, {"JOVDmotion3"}},
    {"Jovd2", {{"jovd2", "motion-on", "3,1"}}, {"jovd2motion3"}},
    {"JovdWithBlank", {{"jovd ", "motion-on", "3,1"}}, {"jovd motion3"}},
    {"Jovd", {{"jovd", "motion-on", "3,1"}}, {}},
    {"JovdSwitchOffIsIgnored", {{"app", "motion-on", "3,1"}, {"jovd", "motion-off", "3,0"}}, {}},
    {"CapitalisedCommand", {{"app", "Motion-on", "3,1"}}, {}},
    {"CommandWithBlank", {{"app", "motion-on ", "3,1"}}, {}},
    {"CommandWithSuffix", {{"app", "motion-on-x", "3,1"}}, {}},
    {"CommandWithoutDash", {{"app", "motion", "3,1"}}, {}},
    {"SwitchOffWithoutCommaRemovesNothing",
     {{"app", "motion-on", "3,1"}, {"app", "motion-off", "3"}, {"app", "camera-off", "9,0"}},
     {"appmotion3"}},
    {"SwitchOffWithoutCommaLogsNothing",
     {{"app", "motion-on", "3,1"}, {"app", "motion-off", "3"}},
     {}},
    {"AbsentSwitchOffLogsTheTable",
     {{"app", "camera-on", "0,1"}, {"app", "camera-off", "5,0"}},
     {"appcamera0"}},
    {"KeyOrder",
     {{"svc", "motion-on", "3,1"},
      {"app", "motion-on", "31,1"},
      {"\xC3\xA9t", "camera-on", "1,1"},
      {"app", "motion-on", "3,1"},
      {"Zed", "motion-on", "1,1"},
      {"app", "camera-on", "0,1"}},
     {"Zedmotion1", "appcamera0", "appmotion3", "appmotion31", "svcmotion3", "\xC3\xA9tcamera1"}},
};

TEST_P(CommandBackupEdgeTest, LastCommandLogs) {
    const EdgeCase& c = GetParam();
    for (size_t i = 0; i + 1 < c.commands.size(); ++i) ASSERT_EQ(Send(c.commands[i]), 0);
    EXPECT_EQ(SendAndLoggedKeys(c.commands.back()), c.loggedByLast);
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandBackupEdgeTest, ::testing::ValuesIn(kEdgeCases),
                         [](const ::testing::TestParamInfo<EdgeCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(CommandBackupTest, StoredPayloadKeepsEveryByte) {
    ASSERT_EQ(Send({"app", "motion-on", kZeroBeforeComma}), 0);
    ASSERT_EQ(Send({"svc", "camera-on", kZeroAfterComma}), 0);
    RestartAndWaitForRecovery();
    const auto sent = mService.RunCommandCalls();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].data, Bytes(kZeroBeforeComma));
    EXPECT_EQ(sent[1].data, Bytes(kZeroAfterComma));
}

// A host may pass its output buffer's own bytes as the payload; the service's reply then
// overwrites (or reallocates) them. The table keeps the payload that was sent.
TEST_F(CommandBackupTest, PayloadInTheOutputBufferIsBackedUpAsSent) {
    struct Case {
        const char* name;
        std::vector<uint8_t> output;
    };
    const Case cases[] = {
        {"same size", Bytes("9,9")},
        {"larger", std::vector<uint8_t>(256, ',')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mService.SetCommandOutput(c.output);
        JovByteBuffer buffer = Bytes("3,1");
        mLog.Clear();
        ASSERT_EQ(JovRunCommand("app", "motion-on", buffer.data(), 3, buffer), 0);
        EXPECT_EQ(buffer, c.output);
        EXPECT_EQ(BackupKeys(mLog.Texts()), std::vector<std::string>{"appmotion3"});
    }
    RestartAndWaitForRecovery();
    const auto sent = mService.RunCommandCalls();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, Bytes("3,1"));
}

// The caller and the command may lie in the output buffer too. A reply of 4096 bytes reallocates
// it, so anything read from it afterwards is freed memory (the sanitizer builds stop there): the
// key, the log line and the replay must all come from the command as it was sent.
TEST_F(CommandBackupTest, StringsInTheOutputBufferAreBackedUpAsSent) {
    struct Case {
        const char* name;
        bool callerInOut;
        bool cmdInOut;
        bool payloadInOut;
    };
    const Case cases[] = {
        {"caller", true, false, false},
        {"command", false, true, false},
        {"payload", false, false, true},
        {"all three", true, true, true},
    };
    const std::vector<uint8_t> reply(4096, 'x');
    mService.SetCommandOutput(reply);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // "app", "motion-on" and 3,1 one after the other, each string with its terminator.
        const std::string text(
            "app\0motion-on\0"
            "3,1",
            17);
        JovByteBuffer out(text.begin(), text.end());
        const char* caller = c.callerInOut ? reinterpret_cast<const char*>(out.data()) : "app";
        const char* cmd = c.cmdInOut ? reinterpret_cast<const char*>(out.data() + 4) : "motion-on";
        const uint8_t* payload =
            c.payloadInOut ? out.data() + 14 : reinterpret_cast<const uint8_t*>("3,1");
        mLog.Clear();
        ASSERT_EQ(JovRunCommand(caller, cmd, payload, 3, out), 0);
        EXPECT_EQ(out, reply);
        std::vector<std::string> lines;
        for (const std::string& line : mLog.Texts()) {
            if (line.rfind(kBackupLinePrefix, 0) == 0) lines.push_back(line);
        }
        EXPECT_EQ(lines, std::vector<std::string>{
                             "JovCmdBackup remain type: appmotion3 caller: app cmd: motion-on"});
        const auto sent = mService.RunCommandCalls();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().caller, "app");
        EXPECT_EQ(sent.back().cmd, "motion-on");
        EXPECT_EQ(sent.back().data, Bytes("3,1"));

        RestartAndWaitForRecovery();
        const auto replayed = mService.RunCommandCalls();
        ASSERT_EQ(replayed.size(), 1u);
        EXPECT_EQ(replayed[0].caller, "app");
        EXPECT_EQ(replayed[0].cmd, "motion-on");
        EXPECT_EQ(replayed[0].data, Bytes("3,1"));
        ASSERT_EQ(JovRunCommandInt("app", "motion-off", 3, 0), 0);
    }
}

}  // namespace
}  // namespace jovtest
