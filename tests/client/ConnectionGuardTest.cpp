// The connection guard: one wrapper per connection, -13 without a service, the switch flags
// cleared on every new wrapper.

#include <gtest/gtest.h>
#include <sim/Trace.h>

#include <functional>
#include <string>
#include <vector>

#include "ClientTestUtils.h"

namespace jovtest {
namespace {

using sim::TraceKind;

class ConnectionGuardTest : public ClientTest {};

class UndeclaredServiceTest : public ClientTest {
protected:
    UndeclaredServiceTest() : ClientTest(/*start=*/false) {}
    void SetUp() override {
        ClientTest::SetUp();
        mService.SetDeclared(false);
    }
};

TEST_F(ConnectionGuardTest, TwoCallsShareOneWrapperAndKeepTheFlags) {
    EXPECT_EQ(JovArEnable(), 0);  // creates the wrapper, which clears the flag it just set
    EXPECT_EQ(JovArEnable(), 0);  // fetches again; cached from now on
    JovByteBuffer out;
    EXPECT_EQ(JovGetData("other", 1, out), 0);
    EXPECT_EQ(JovRunCommandInt("app", "noop", 1, 2), 0);
    EXPECT_EQ(JovArEnable(), 0);

    EXPECT_EQ(TraceCount(TraceKind::kWaitForService), 1u);
    EXPECT_EQ(TraceCount(TraceKind::kLinkToDeath), 1u);
    size_t arFetches = 0;
    for (const auto& call : mService.GetDataCalls()) arFetches += call.name == "ar_config";
    EXPECT_EQ(arFetches, 2u);
}

TEST_F(UndeclaredServiceTest, EveryLockingEntryPointReturnsNoServiceAndTriesAgain) {
    uint8_t byte = 1;
    JovByteBuffer out;
    struct Case {
        const char* name;
        std::function<int()> call;
    };
    const std::vector<Case> cases = {
        {"JovSetCallback", [] { return JovSetCallback("cb", EventF); }},
        {"JovRunCommand", [&] { return JovRunCommand("app", "motion-on", &byte, 1, out); }},
        {"JovRunCommandInt", [] { return JovRunCommandInt("app", "motion-on", 3, 1); }},
        {"JovRunCommandStr", [] { return JovRunCommandStr("app", "motion-on", "3,1"); }},
        {"JovGetData", [&] { return JovGetData("motion_config", 0, out); }},
        {"JovFmsqWriter", [&] { return JovFmsqWriter(&byte, 1); }},
        // The guard runs before the writer's own argument check, so only its line is logged.
        {"JovFmsqWriter null", [] { return JovFmsqWriter(nullptr, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mLog.Clear();
        const size_t lookups = TraceCount(TraceKind::kIsDeclared);
        EXPECT_EQ(c.call(), -13);
        // The wrapper's own line, then the guard's.
        EXPECT_EQ(mLog.Texts(),
                  (std::vector<std::string>{"jov aidl getService failed !", kGuardFailed}));
        ASSERT_FALSE(mLog.Lines().empty());
        EXPECT_EQ(mLog.Lines().back().priority, 6);
        EXPECT_EQ(TraceCount(TraceKind::kIsDeclared), lookups + 1);  // a new attempt each time
    }
    EXPECT_EQ(TraceCount(TraceKind::kWaitForService), 0u);

    // Nothing was remembered: once the service is there, the calls work and nothing else is sent.
    mService.SetDeclared(true);
    mService.Start();
    EXPECT_EQ(JovRunCommandInt("app", "noop", 0, 0), 0);
    EXPECT_EQ(mService.RunCommandCalls().size(), 1u);
    EXPECT_TRUE(mService.SetCallbackCalls().empty());
}

TEST_F(ConnectionGuardTest, NewWrapperClearsTheFlagsWhetherOrNotItConnects) {
    mService.SetData("motion_config", {1, 0, 0, 0, 0, 0, 0, 0});
    auto motionFetches = [this] {
        size_t n = 0;
        for (const auto& call : mService.GetDataCalls()) n += call.name == "motion_config";
        return n;
    };
    EXPECT_EQ(JovMotionEnable(0), 1);
    EXPECT_EQ(JovMotionEnable(0), 1);
    EXPECT_EQ(JovMotionEnable(0), 1);
    EXPECT_EQ(motionFetches(), 2u);

    // A recovery with empty tables leaves no wrapper; the next guarded call creates one.
    RestartAndWaitForRecovery();
    JovByteBuffer out;
    EXPECT_EQ(JovGetData("other", 0, out), 0);
    EXPECT_EQ(JovMotionEnable(0), 1);
    EXPECT_EQ(motionFetches(), 1u);  // the new instance was asked again

    // A failed connection clears the flag as well: the switch asks again, and answers 0.
    mService.SetDeclared(false);
    RestartAndWaitForRecovery();
    mLog.Clear();
    EXPECT_EQ(JovGetData("other", 0, out), -13);
    EXPECT_EQ(JovMotionEnable(0), 0);
    EXPECT_EQ(mLog.Count("JovMotionEnable g_motionControl: 0"), 1u);
    EXPECT_EQ(mLog.Count(kGuardFailed), 2u);
}

}  // namespace
}  // namespace jovtest
