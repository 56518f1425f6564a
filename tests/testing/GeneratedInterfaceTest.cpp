// The IJOV / IJOVCallback interface code, exercised through the fake service: marshalling, the
// handling of failed calls, and fromBinder.

#include <aidl/vendor/vantu/hardware/jov/BpJOV.h>

#include <future>

#include "TestingUtil.h"

namespace jovtest {
namespace {

using GeneratedInterfaceTest = FakeServiceFixture;

TEST_F(GeneratedInterfaceTest, RemoteCallsCarryInAndOutArguments) {
    // A zero, a comma and bytes above 0x7f would be damaged by code that took the bytes for text.
    const std::vector<uint8_t> output = {0, 1, ',', 0x80, 0xff};
    const std::vector<uint8_t> config = {1, 2, 3, 4, 5, 6, 7, 8};
    mService.SetCommandOutput(output);
    mService.SetData("motion_config", config);
    // A result other than 0 still comes with an OK status: the result is an ordinary out argument,
    // apart from the success of the call.
    mService.SetAnswer(Method::kRunCommand, Answer::Result(7));
    mService.Start();

    std::shared_ptr<IJOV> jov = ConnectJov();
    ASSERT_NE(jov, nullptr);
    // The rest of the test is about marshalling, which takes place only when the service is not in
    // this process.
    EXPECT_TRUE(jov->isRemote());

    struct Case {
        const char* what;
        std::string caller;
        std::vector<uint8_t> data;
    };
    // The caller in the second case is valid UTF-8 with a two-byte character, so it comes back
    // unchanged from the conversion to UTF-16 and back. Its payload has no bytes and must arrive
    // as an empty vector.
    const Case kCases[] = {
        {"zero bytes, commas and high bytes", "app", {'3', 0, ',', 0x80, 0xff}},
        {"empty payload, non-ASCII caller", "caf\xc3\xa9", {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> got;
        int32_t result = -1;
        ASSERT_TRUE(jov->RunCommand(c.caller, "motion-on", c.data, &got, &result).isOk());
        EXPECT_EQ(result, 7);
        EXPECT_EQ(got, output);
        // Calling back() on an empty vector is undefined, so a missing record has to stop the test
        // here.
        ASSERT_FALSE(mService.RunCommandCalls().empty());
        const RunCommandCall call = mService.RunCommandCalls().back();
        EXPECT_EQ(call.caller, c.caller);
        EXPECT_EQ(call.cmd, "motion-on");
        EXPECT_EQ(call.data, c.data);
    }

    // Starts with one element to show that the reply replaces the old contents and is not appended
    // to them.
    std::vector<uint8_t> got = {9};
    int32_t result = -1;
    ASSERT_TRUE(jov->GetData("motion_config", -3, &got, &result).isOk());
    EXPECT_EQ(result, 0);
    EXPECT_EQ(got, config);
    ASSERT_EQ(mService.GetDataCalls().size(), 1u);
    EXPECT_EQ(mService.GetDataCalls()[0].name, "motion_config");
    EXPECT_EQ(mService.GetDataCalls()[0].arg, -3);

    int32_t version = 0;
    std::string hash;
    ASSERT_TRUE(jov->getInterfaceVersion(&version).isOk());
    ASSERT_TRUE(jov->getInterfaceHash(&hash).isOk());
    // The frozen version: scripts/check-aidl-api ties IJOV::hash to interface/aidl_api/.
    EXPECT_EQ(version, 1);
    // The hash compiled into the client has to equal the one the service reports, so both sides
    // are built from the same interface definition.
    EXPECT_EQ(hash, IJOV::hash);
    EXPECT_NE(hash, "notfrozen");
}

// A remote caller gets nothing but the status of a failed call; a local caller sees whatever the
// implementation wrote before it failed.
TEST_F(GeneratedInterfaceTest, FailedCallWritesOutArgumentsOnlyForALocalCaller) {
    struct Case {
        const char* what;
        bool local;
        Answer answer;
        binder_status_t transportStatus;  // getStatus() of the failed call
        bool outputsWritten;
    };
    // An error status is not a transport failure, so getStatus() gives STATUS_OK although isOk()
    // is false; a caller that looked at getStatus() alone would take the call for a success. In
    // the local error case the 5 stands in `result` as well, because the implementation writes
    // straight into the caller's variables. The transport failure leaves them alone even locally.
    const Case kCases[] = {
        {"remote, error status", false, Answer::ErrorStatus(5), STATUS_OK, false},
        {"local, error status", true, Answer::ErrorStatus(5), STATUS_OK, true},
        {"remote, transport failure", false, Answer::TransportFailure(), STATUS_FAILED_TRANSACTION,
         false},
        {"local, transport failure", true, Answer::TransportFailure(), STATUS_FAILED_TRANSACTION,
         false},
    };
    const std::vector<uint8_t> serviceOutput = {1, 2};
    mService.SetCommandOutput(serviceOutput);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        mService.SetAnswer(Method::kRunCommand, c.answer);
        mService.SetAnswer(Method::kGetData, c.answer);
        mService.SetData("ar_config", serviceOutput);
        if (c.local) {
            // The instance runs in this process, so a call goes directly to the implementation,
            // with no parcel between them.
            mService.StartLocal();
        } else {
            mService.Start();
        }
        std::shared_ptr<IJOV> jov = ConnectJov();
        ASSERT_NE(jov, nullptr);
        EXPECT_EQ(jov->isRemote(), !c.local);

        const std::vector<uint8_t> untouched = {0xaa};
        std::vector<uint8_t> output = untouched;
        int32_t result = 99;
        ::ndk::ScopedAStatus status = jov->RunCommand("app", "cmd", {1}, &output, &result);
        EXPECT_FALSE(status.isOk());
        EXPECT_EQ(status.getStatus(), c.transportStatus);
        EXPECT_EQ(result, c.outputsWritten ? 5 : 99);
        EXPECT_EQ(output, c.outputsWritten ? serviceOutput : untouched);

        // Both variables go back to their markers, or what RunCommand wrote in the local error
        // case would pass for output of GetData.
        output = untouched;
        result = 99;
        status = jov->GetData("ar_config", 0, &output, &result);
        EXPECT_FALSE(status.isOk());
        EXPECT_EQ(result, c.outputsWritten ? 5 : 99);
        EXPECT_EQ(output, c.outputsWritten ? serviceOutput : untouched);
    }
}

// Strings are converted to UTF-16 without checking the UTF-8: only a last sequence cut off by the
// end of the string fails the call before anything is sent.
TEST_F(GeneratedInterfaceTest, OnlyACutOffUtf8SequenceIsRefusedBeforeTheServiceRuns) {
    mService.Start();
    std::shared_ptr<IJOV> jov = ConnectJov();
    ASSERT_NE(jov, nullptr);
    const std::string cutOff = "a\xc3";      // a lead byte without its continuation
    const std::string malformed = "a\xc3(";  // a bad continuation byte: sent, arrives garbled
    // The lambdas below share these two by reference. The refused calls leave them as they are, so
    // one set of markers serves all the cut-off cases; the malformed calls may overwrite them, and
    // they are not checked again.
    std::vector<uint8_t> output = {0xaa};
    int32_t result = 99;
    struct Case {
        const char* what;
        std::function<::ndk::ScopedAStatus(const std::string&)> call;
    };
    const Case kCases[] = {
        {"RunCommand caller",
         [&](const std::string& s) { return jov->RunCommand(s, "c", {}, &output, &result); }},
        {"RunCommand cmd",
         [&](const std::string& s) { return jov->RunCommand("a", s, {}, &output, &result); }},
        {"GetData name",
         [&](const std::string& s) { return jov->GetData(s, 0, &output, &result); }},
        {"SetCallback name",
         [&](const std::string& s) { return jov->SetCallback(s, nullptr, &result); }},
    };
    // This loop has to come before the malformed calls, because the empty records checked after it
    // are what show that no refused call reached the service.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        ::ndk::ScopedAStatus status = c.call(cutOff);
        EXPECT_EQ(status.getStatus(), STATUS_BAD_VALUE);
        EXPECT_EQ(result, 99);
        EXPECT_EQ(output, std::vector<uint8_t>{0xaa});
    }
    EXPECT_TRUE(mService.RunCommandCalls().empty());
    EXPECT_TRUE(mService.GetDataCalls().empty());
    EXPECT_TRUE(mService.SetCallbackCalls().empty());

    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(c.call(malformed).isOk());
    }
    // The records follow the order of the table: RunCommand call 0 has the malformed caller, and
    // call 1 has the malformed cmd with "a" as its caller.
    ASSERT_EQ(mService.RunCommandCalls().size(), 2u);
    ASSERT_EQ(mService.GetDataCalls().size(), 1u);
    ASSERT_EQ(mService.SetCallbackCalls().size(), 1u);
    // The service gets some text for each, not the host's bytes.
    EXPECT_NE(mService.RunCommandCalls()[0].caller, malformed);
    EXPECT_NE(mService.RunCommandCalls()[1].cmd, malformed);
    EXPECT_EQ(mService.RunCommandCalls()[1].caller, "a");
    // The three methods convert the same malformed string to the same text, so the first recorded
    // caller can stand as the expected value for the other names.
    EXPECT_EQ(mService.GetDataCalls()[0].name, mService.RunCommandCalls()[0].caller);
    EXPECT_EQ(mService.SetCallbackCalls()[0].name, mService.RunCommandCalls()[0].caller);
}

TEST_F(GeneratedInterfaceTest, FromBinderRefusesNullForeignAndDeadBinders) {
    EXPECT_EQ(IJOV::fromBinder(::ndk::SpAIBinder()), nullptr);

    mService.StartForeign();
    {
        ::ndk::SpAIBinder foreign(AServiceManager_waitForService(kJovInstance));
        ASSERT_NE(foreign.get(), nullptr);
        EXPECT_EQ(IJOV::fromBinder(foreign), nullptr);
    }

    mService.Start();
    ::ndk::SpAIBinder jovBinder(AServiceManager_waitForService(kJovInstance));
    ASSERT_NE(jovBinder.get(), nullptr);
    EXPECT_EQ(IJOVCallback::fromBinder(jovBinder), nullptr) << "another interface";
    mService.Kill();
    EXPECT_EQ(IJOV::fromBinder(jovBinder), nullptr) << "dead remote";

    // A callback object of the client's own is given back as itself.
    auto callback = ::ndk::SharedRefBase::make<RecordingCallback>();
    std::shared_ptr<IJOVCallback> again = IJOVCallback::fromBinder(callback->asBinder());
    EXPECT_EQ(again.get(), callback.get());
    EXPECT_FALSE(again->isRemote());

    // L4: a local binder of another class of the same descriptor is not an IJOV here; seen from
    // another process it is (a proxy takes any class object of the descriptor).
    ::ndk::SpAIBinder twin(sim::NewForeignBinder(sim::ClientProcess(), IJOV::descriptor));
    ASSERT_NE(twin.get(), nullptr);
    EXPECT_EQ(IJOV::fromBinder(twin), nullptr) << "local, another class";
    auto other = sim::CreateProcess("twin-holder");
    ::ndk::SpAIBinder twinInOther(sim::NewForeignBinder(other, IJOV::descriptor));
    {
        sim::ScopedProcess scope(other);
        ASSERT_EQ(AServiceManager_addService(twinInOther.get(), "twin/default"), EX_NONE);
    }
    ::ndk::SpAIBinder twinProxy(AServiceManager_checkService("twin/default"));
    ASSERT_NE(twinProxy.get(), nullptr);
    std::shared_ptr<IJOV> remoteTwin = IJOV::fromBinder(twinProxy);
    ASSERT_NE(remoteTwin, nullptr) << "remote, another class";
    EXPECT_TRUE(remoteTwin->isRemote());
}

TEST_F(GeneratedInterfaceTest, CallOnADeadServiceFailsAndLeavesOutArgumentsUntouched) {
    // The scripted output differs from the 0xaa marker below, so an output that was written could
    // not go unnoticed.
    mService.SetCommandOutput({1});
    mService.Start();
    std::shared_ptr<IJOV> jov = ConnectJov();
    ASSERT_NE(jov, nullptr);
    // The proxy was obtained while the service was alive. The kill does not invalidate the object;
    // calls on it return a dead-object status instead.
    mService.Kill();

    std::vector<uint8_t> output = {0xaa};
    int32_t result = 99;
    ::ndk::ScopedAStatus status = jov->RunCommand("app", "cmd", {1}, &output, &result);
    EXPECT_EQ(status.getStatus(), STATUS_DEAD_OBJECT);
    EXPECT_EQ(result, 99);
    EXPECT_EQ(output, std::vector<uint8_t>{0xaa});
}

}  // namespace
}  // namespace jovtest
