// The callback registry, seen through what the wrapper is asked and what a recovery sends again.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ClientTestUtils.h"

namespace jovtest {
namespace {

class CallbackRegistryTest : public ClientTest {
protected:
    std::vector<std::string> SetCallbackNames() const {
        std::vector<std::string> names;
        for (const auto& call : mService.SetCallbackCalls()) names.push_back(call.name);
        return names;
    }
};

TEST_F(CallbackRegistryTest, ReplaysTheLastRequestPerNameInByteOrder) {
    EXPECT_EQ(JovSetCallback("b", EventF), 0);
    EXPECT_EQ(JovSetCallback("a", EventF), 0);
    EXPECT_EQ(JovSetCallback("B", EventF), 0);
    EXPECT_EQ(JovSetCallback("ab", EventF), 0);
    EXPECT_EQ(JovSetCallback("a", EventG), 0);  // replaced
    EXPECT_EQ(JovSetCallback("gone", EventF), 0);
    EXPECT_EQ(JovSetCallback("gone", nullptr), 0);    // withdrawn
    EXPECT_EQ(JovSetCallback("absent", nullptr), 0);  // withdrawing nothing still asks the service
    EXPECT_EQ(JovSetCallback("\xC3\xA9", EventF), 0);
    EXPECT_EQ(JovSetCallback("", EventG), 0);
    EXPECT_EQ(JovSetCallback("b ", EventF), 0);  // another name than "b"

    const auto asked = mService.SetCallbackCalls();
    ASSERT_EQ(asked.size(), 11u);
    EXPECT_EQ(asked[6].name, "gone");
    EXPECT_EQ(asked[6].callback, nullptr);
    EXPECT_EQ(asked[7].callback, nullptr);
    EXPECT_NE(asked[4].callback, asked[1].callback);  // a fresh object for every registration

    mLog.Clear();
    RestartAndWaitForRecovery();
    const std::vector<std::string> order = {"", "B", "a", "ab", "b", "b ", "\xC3\xA9"};
    EXPECT_EQ(SetCallbackNames(), order);
    std::vector<std::string> resetLines;
    for (const auto& text : mLog.Texts()) {
        if (text.rfind("resetting callabck: ", 0) == 0) resetLines.push_back(text);
    }
    ASSERT_EQ(resetLines.size(), order.size());
    EXPECT_EQ(resetLines[2], "resetting callabck: a to service");
    for (const auto& call : mService.SetCallbackCalls()) EXPECT_NE(call.callback, nullptr);

    // "a" now calls the function it was replaced with.
    const size_t before = EventLog::Get().Events().size();
    ASSERT_TRUE(mService.SendEvent("a", 1, 2, {3}));
    ASSERT_TRUE(EventLog::Get().WaitForCount(before + 1, kEventually));
    EXPECT_EQ(EventLog::Get().Events().back().function, 'g');
    EXPECT_EQ(EventLog::Get().Events().back().values, std::vector<int>{3});

    // A recovery leaves the registry as it was.
    RestartAndWaitForRecovery();
    EXPECT_EQ(SetCallbackNames(), order);
}

TEST_F(CallbackRegistryTest, ServiceRefusalsStillUpdateTheRegistry) {
    ASSERT_EQ(JovSetCallback("dropped", EventF), 0);
    mService.QueueAnswer(Method::kSetCallback, Answer::Result(3));
    EXPECT_EQ(JovSetCallback("refused", EventF), 3);
    mService.QueueAnswer(Method::kSetCallback, Answer::TransportFailure());
    EXPECT_EQ(JovSetCallback("dropped", nullptr), -22);

    RestartAndWaitForRecovery();
    EXPECT_EQ(SetCallbackNames(), std::vector<std::string>{"refused"});
}

TEST_F(CallbackRegistryTest, GuardFailureLeavesTheRegistryAlone) {
    ASSERT_EQ(JovSetCallback("kept", EventF), 0);
    // The service goes away for good: the recovery cannot connect and leaves no wrapper.
    mService.SetDeclared(false);
    KillAndWaitForRecovery();
    EXPECT_EQ(JovSetCallback("kept", nullptr), -13);
    EXPECT_EQ(JovSetCallback("new", EventF), -13);

    mService.SetDeclared(true);
    mService.Start();
    JovByteBuffer out;
    ASSERT_EQ(JovGetData("connect", 0, out), 0);  // a new connection registers nothing by itself
    EXPECT_TRUE(mService.SetCallbackCalls().empty());
    RestartAndWaitForRecovery();
    EXPECT_EQ(SetCallbackNames(), std::vector<std::string>{"kept"});
}

TEST_F(CallbackRegistryTest, OneFunctionUnderTwoNamesIsReplayedTwice) {
    ASSERT_EQ(JovSetCallback("one", EventF), 0);
    ASSERT_EQ(JovSetCallback("two", EventF), 0);
    ASSERT_EQ(JovSetCallback("two", EventF), 0);  // the same pair again asks the service again
    EXPECT_EQ(mService.SetCallbackCalls().size(), 3u);
    RestartAndWaitForRecovery();
    EXPECT_EQ(SetCallbackNames(), (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace jovtest
