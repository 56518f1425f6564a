// Hostile input at every exported function: null pointers, negative and huge lengths, printf
// directives, a 64 KiB name, bytes that are not UTF-8. Each gets a defined result and no crash;
// strings are logged verbatim, never used as a format; no payload byte after the first ',' ever
// reaches the log.

#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_process.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "FakeJovService.h"
#include "JovClient.h"
#include "LogCapture.h"

namespace jovtest {
namespace {

constexpr std::chrono::milliseconds kEventually{20000};
// Every payload carries this after its first ','; it must never reach the log.
constexpr const char* kSecret = "SECRET";
constexpr const char* kPrintfDirectives = "%s%n%p%s%n";

const std::string kHugeName(64 * 1024, 'n');
// Malformed UTF-8 whose every sequence is complete: binder sends it, and it arrives garbled.
const std::string kMalformedUtf8 = "\xff\xfe\x80\xc0\xc1 \xed\xa0\x80";
// The last sequence is cut off by the end of the string: binder refuses it before sending.
const std::string kCutOffUtf8 = "ok\xe2\x82";

void Ignore(int, int, const std::vector<int>&) {}

std::vector<uint8_t> Bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// The sink cuts every line at 1023 bytes.
std::string Logged(const std::string& text) {
    return text.substr(0, 1023);
}

bool StringAllocator(void* data, int32_t length, char** buffer) {
    if (length <= 0) return false;
    auto* text = static_cast<std::string*>(data);
    text->resize(static_cast<size_t>(length) - 1);
    *buffer = text->data();
    return true;
}

// The text a service receives for `text` sent as a string argument.
std::string AsReceived(const std::string& text) {
    ndk::ScopedAParcel parcel(AParcel_create());
    std::string received;
    if (AParcel_writeString(parcel.get(), text.data(), static_cast<int32_t>(text.size())) !=
            STATUS_OK ||
        AParcel_setDataPosition(parcel.get(), 0) != STATUS_OK ||
        AParcel_readString(parcel.get(), &received, StringAllocator) != STATUS_OK) {
        ADD_FAILURE() << "not a string binder sends";
    }
    return received;
}

class HostileInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        ABinderProcess_startThreadPool();
        mService.Start();
    }

    void RestartAndWaitForRecovery() {
        const size_t before = mLog.Count("JovCmdRecover outer");
        mService.Restart();
        ASSERT_TRUE(mLog.WaitFor("JovCmdRecover outer", kEventually, before + 1));
    }

    void ExpectNoSecretLogged() {
        for (const LogLine& line : mLog.Lines()) {
            EXPECT_EQ(line.text.find(kSecret), std::string::npos) << line.text;
        }
    }

    LogCapture mLog;
    FakeJovService mService;
};

// What becomes of a call. Binder carries strings as UTF-16; a string whose last UTF-8 sequence is
// cut off cannot be converted and is refused before anything is sent: the call fails like a
// failed transaction.
enum class Outcome {
    kRejected,  // a bad argument: -22 before the guard; nothing sent, nothing logged
    kSent,      // reaches the service with the bytes given and succeeds
    kRefused,   // -22 with the wrapper's error line; nothing reaches the service
};

void ExpectOutcome(Outcome outcome, int result, size_t received, const LogCapture& log,
                   const char* errorLine) {
    switch (outcome) {
        case Outcome::kRejected:
            EXPECT_EQ(result, -22);
            EXPECT_EQ(received, 0u);
            EXPECT_TRUE(log.Lines().empty());
            break;
        case Outcome::kSent:
            EXPECT_EQ(result, 0);
            EXPECT_EQ(received, 1u);
            break;
        case Outcome::kRefused:
            EXPECT_EQ(result, -22);
            EXPECT_EQ(received, 0u);
            EXPECT_EQ(log.Count(errorLine), 1u);
            break;
    }
}

TEST_F(HostileInputTest, CallbackNamesGetADefinedResult) {
    struct Case {
        const char* label;
        const char* name;
        Outcome outcome;
    };
    const std::vector<Case> cases = {
        {"null name", nullptr, Outcome::kRejected},
        {"printf directives", kPrintfDirectives, Outcome::kSent},
        {"empty", "", Outcome::kSent},
        {"64 KiB", kHugeName.c_str(), Outcome::kSent},
        {"UTF-8 cut off", kCutOffUtf8.c_str(), Outcome::kRefused},
    };
    std::vector<std::string> sent;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (JovEventCallback fn : {Ignore, static_cast<JovEventCallback>(nullptr), Ignore}) {
            mLog.Clear();
            const std::vector<SetCallbackCall> before = mService.SetCallbackCalls();
            const int result = JovSetCallback(c.name, fn);
            const std::vector<SetCallbackCall> after = mService.SetCallbackCalls();
            ExpectOutcome(c.outcome, result, after.size() - before.size(), mLog,
                          "SetJOVCallback error !");
            if (c.outcome == Outcome::kSent) {
                EXPECT_EQ(after.back().name, c.name);
            }
        }
        if (c.outcome == Outcome::kSent) sent.push_back(c.name);
    }

    // The registry keeps every name that passed the guard, the refused one too: the recovery logs
    // each verbatim (cut by the sink like any line) and registers each again.
    RestartAndWaitForRecovery();
    for (const Case& c : cases) {
        if (c.name == nullptr) continue;
        SCOPED_TRACE(c.label);
        EXPECT_EQ(mLog.Count(Logged(std::string("resetting callabck: ") + c.name + " to service")),
                  1u);
    }
    std::vector<std::string> held;
    for (const auto& [name, object] : mService.HeldCallbacks()) held.push_back(name);
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(held, sent);
}

TEST_F(HostileInputTest, CommandArgumentsGetADefinedResult) {
    const std::vector<uint8_t> payload = Bytes(std::string("3,") + kSecret);
    const std::string oddField{'\x80', '\0', '7'};
    const std::vector<uint8_t> oddPayload = Bytes(oddField + "," + kSecret + "\xff");
    const std::string hugeCaller(64 * 1024, 'c');
    const std::string directives = kPrintfDirectives;
    const int size = static_cast<int>(payload.size());
    JovByteBuffer out;
    struct Case {
        const char* label;
        std::function<int()> call;
        Outcome outcome;
        std::string backupLine;  // a line the backup step logs, "" for none
    };
    const std::vector<Case> cases = {
        {"null caller",
         [&] { return JovRunCommand(nullptr, "motion-on", payload.data(), size, out); },
         Outcome::kRejected, ""},
        {"null cmd", [&] { return JovRunCommand("app", nullptr, payload.data(), size, out); },
         Outcome::kRejected, ""},
        {"null data, positive len",
         [&] { return JovRunCommand("app", "motion-on", nullptr, size, out); }, Outcome::kRejected,
         ""},
        {"len -1", [&] { return JovRunCommand("app", "motion-on", payload.data(), -1, out); },
         Outcome::kRejected, ""},
        {"len INT_MIN",
         [&] { return JovRunCommand("app", "motion-on", payload.data(), INT_MIN, out); },
         Outcome::kRejected, ""},
        {"null data, len 0", [&] { return JovRunCommand("app", "motion-on", nullptr, 0, out); },
         Outcome::kSent, ""},
        {"Int null caller", [] { return JovRunCommandInt(nullptr, "motion-on", 1, 1); },
         Outcome::kRejected, ""},
        {"Int null cmd", [] { return JovRunCommandInt("app", nullptr, 1, 1); }, Outcome::kRejected,
         ""},
        {"Int extremes", [] { return JovRunCommandInt("app", "motion-on", INT_MIN, INT_MAX); },
         Outcome::kSent,
         "JovCmdBackup remain type: appmotion-2147483648 caller: app cmd: motion-on"},
        {"Str null caller", [] { return JovRunCommandStr(nullptr, "motion-on", "3,1"); },
         Outcome::kRejected, ""},
        {"Str null cmd", [] { return JovRunCommandStr("app", nullptr, "3,1"); }, Outcome::kRejected,
         ""},
        {"Str null text", [] { return JovRunCommandStr("app", "camera-on", nullptr); },
         Outcome::kSent, ""},
        {"printf directives in caller",
         [&] { return JovRunCommand(directives.c_str(), "motion-on", payload.data(), size, out); },
         Outcome::kSent,
         "JovCmdBackup remain type: " + directives + "motion3 caller: " + directives +
             " cmd: motion-on"},
        {"printf directives in cmd and payload",
         [] { return JovRunCommandStr("app", "%n%n%n%n-on", "%n%n,%s%s SECRET"); }, Outcome::kSent,
         ""},
        {"64 KiB caller",
         [&] { return JovRunCommand(hugeCaller.c_str(), "camera-on", payload.data(), size, out); },
         Outcome::kSent,
         Logged("JovCmdBackup remain type: " + hugeCaller + "camera3 caller: " + hugeCaller +
                " cmd: camera-on")},
        {"caller's UTF-8 cut off",
         [&] { return JovRunCommand(kCutOffUtf8.c_str(), "motion-on", payload.data(), size, out); },
         Outcome::kRefused, ""},
        // The key holds 0x80 and a zero byte; the line shows it up to the zero byte.
        {"payload with bytes 0x80 and 0",
         [&] {
             return JovRunCommand("odd", "motion-on", oddPayload.data(),
                                  static_cast<int>(oddPayload.size()), out);
         },
         Outcome::kSent, "JovCmdBackup remain type: oddmotion\x80 caller: odd cmd: motion-on"},
        {"switching off, payload after the comma differs",
         [] { return JovRunCommandStr("app", "motion-off", "-2147483648,SECRET-off"); },
         Outcome::kSent, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        mLog.Clear();
        const size_t calls = mService.RunCommandCalls().size();
        const int result = c.call();
        ExpectOutcome(c.outcome, result, mService.RunCommandCalls().size() - calls, mLog,
                      "JovRunCommand service error !");
        if (!c.backupLine.empty()) {
            EXPECT_EQ(mLog.Count(c.backupLine), 1u);
        }
    }
    ExpectNoSecretLogged();

    // The entries stored from hostile input are replayed byte for byte.
    RestartAndWaitForRecovery();
    const std::map<std::string, SwitchOn> inForce = mService.SwitchesInForce();
    ASSERT_EQ(inForce.count(directives + "motion3"), 1u);
    EXPECT_EQ(inForce.at(directives + "motion3").data, payload);
    ASSERT_EQ(inForce.count(hugeCaller + "camera3"), 1u);
    EXPECT_EQ(inForce.at(hugeCaller + "camera3").caller, hugeCaller);
    ASSERT_EQ(inForce.count("oddmotion" + oddField), 1u);
    EXPECT_EQ(inForce.at("oddmotion" + oddField).data, oddPayload);
    EXPECT_EQ(inForce.count("appmotion-2147483648"), 0u);  // switched off again
    EXPECT_EQ(inForce.size(), 3u);
    ExpectNoSecretLogged();
}

TEST_F(HostileInputTest, DataQueriesGetADefinedResult) {
    mService.SetData(kPrintfDirectives, Bytes("ok"));
    struct Case {
        const char* label;
        const char* name;
        int arg;
        Outcome outcome;
    };
    const std::vector<Case> cases = {
        {"null name", nullptr, 0, Outcome::kRejected},
        {"printf directives", kPrintfDirectives, INT_MIN, Outcome::kSent},
        {"empty", "", INT_MAX, Outcome::kSent},
        {"64 KiB", kHugeName.c_str(), -1, Outcome::kSent},
        {"UTF-8 cut off", kCutOffUtf8.c_str(), 0, Outcome::kRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        mLog.Clear();
        const size_t calls = mService.GetDataCalls().size();
        JovByteBuffer out;
        const int result = JovGetData(c.name, c.arg, out);
        const std::vector<GetDataCall> received = mService.GetDataCalls();
        ExpectOutcome(c.outcome, result, received.size() - calls, mLog,
                      "JovGetData service error !");
        if (c.outcome == Outcome::kSent) {
            EXPECT_EQ(received.back().name, c.name);
            EXPECT_EQ(received.back().arg, c.arg);
        }
    }
    JovByteBuffer out;
    ASSERT_EQ(JovGetData(kPrintfDirectives, 0, out), 0);
    EXPECT_EQ(out, Bytes("ok"));
}

// Names, callers and commands in malformed UTF-8 reach the service (as the text binder makes of
// them); only one whose last sequence is cut off is refused. The library keeps the host's bytes:
// the backup table stores and logs them, and the recovery sends them again.
TEST_F(HostileInputTest, MalformedUtf8ReachesTheServiceAndOnlyACutOffSequenceIsRefused) {
    struct Case {
        const char* label;
        std::string text;
        bool sent;
    };
    const std::vector<Case> cases = {
        {"bad continuation and overlong", "\xc3(\xc0\x80", true},
        {"stray bytes and an encoded surrogate", kMalformedUtf8, true},
        {"cut off", kCutOffUtf8, false},
        {"lead byte at the end", "\xff", false},
    };
    std::map<std::string, std::string> expectedSwitches;  // key at the service -> its caller
    std::vector<std::string> expectedHeld;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.label);
        const char* text = c.text.c_str();
        const int field = static_cast<int>(i);
        const std::string backupLine = "JovCmdBackup remain type: " + c.text + "motion" +
                                       std::to_string(field) + " caller: " + c.text +
                                       " cmd: motion-on";
        mLog.Clear();
        JovByteBuffer out;
        const int results[] = {
            JovSetCallback(text, Ignore),
            JovGetData(text, 0, out),
            JovRunCommandInt(text, "motion-on", field, 1),
            JovRunCommandStr("app", text, "1,SECRET"),
        };
        for (int result : results) EXPECT_EQ(result, c.sent ? 0 : -22);
        if (c.sent) {
            const std::string received = AsReceived(c.text);
            EXPECT_EQ(mService.SetCallbackCalls().back().name, received);
            EXPECT_EQ(mService.GetDataCalls().back().name, received);
            const std::vector<RunCommandCall> commands = mService.RunCommandCalls();
            ASSERT_GE(commands.size(), 2u);
            EXPECT_EQ(commands[commands.size() - 2].caller, received);
            EXPECT_EQ(commands.back().cmd, received);
            EXPECT_EQ(mLog.Count(backupLine), 1u);
            expectedSwitches[received + "motion" + std::to_string(field)] = received;
            expectedHeld.push_back(received);
        } else {
            EXPECT_EQ(mLog.Count("SetJOVCallback error !"), 1u);
            EXPECT_EQ(mLog.Count("JovGetData service error !"), 1u);
            EXPECT_EQ(mLog.Count("JovRunCommand service error !"), 2u);
            EXPECT_EQ(mLog.CountContaining("JovCmdBackup"), 0u);
        }
    }
    EXPECT_EQ(mService.SetCallbackCalls().size(), 2u);
    EXPECT_EQ(mService.GetDataCalls().size(), 2u);
    EXPECT_EQ(mService.RunCommandCalls().size(), 4u);

    // The registry keeps every name, the refused ones too; the table only what succeeded.
    RestartAndWaitForRecovery();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(mLog.Count("resetting callabck: " + c.text + " to service"), 1u);
    }
    std::vector<std::string> held;
    for (const auto& [name, object] : mService.HeldCallbacks()) held.push_back(name);
    std::sort(expectedHeld.begin(), expectedHeld.end());
    EXPECT_EQ(held, expectedHeld);
    std::map<std::string, std::string> switches;
    for (const auto& [key, entry] : mService.SwitchesInForce()) switches[key] = entry.caller;
    EXPECT_EQ(switches, expectedSwitches);
    ExpectNoSecretLogged();
}

TEST_F(HostileInputTest, QueueWritesGetADefinedResult) {
    std::vector<uint8_t> bytes(64, 0x5a);
    struct Case {
        const char* label;
        uint8_t* data;
        int len;
        int result;
        std::vector<int32_t> configureSizes;  // requests the live instance has seen afterwards
        std::string line;                     // a line logged by the call, "" for none
    };
    const std::vector<Case> cases = {
        {"null data, len 0", nullptr, 0, -13, {}, "JovFmsqWriter data is nullptr or len 0 ?= 0"},
        {"null data, len 5", nullptr, 5, -13, {}, "JovFmsqWriter data is nullptr or len 5 ?= 0"},
        {"len 0", bytes.data(), 0, -13, {}, "JovFmsqWriter data is nullptr or len 0 ?= 0"},
        // Twice these does not fit the size of the request: nothing is asked, nothing is read.
        {"INT_MAX unconfigured", bytes.data(), INT_MAX, 0, {}, ""},
        {"INT_MIN unconfigured", bytes.data(), INT_MIN, 0, {}, ""},
        {"first write", bytes.data(), 10, 1, {20}, ""},
        // Above the capacity: refused without reading.
        {"INT_MAX configured", bytes.data(), INT_MAX, 0, {20}, ""},
        {"INT_MIN configured", bytes.data(), INT_MIN, 0, {20}, ""},
        {"-1 configured", bytes.data(), -1, 0, {20}, ""},
        {"capacity", bytes.data(), 20, 1, {20}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        mLog.Clear();
        EXPECT_EQ(JovFmsqWriter(c.data, c.len), c.result);
        EXPECT_EQ(mService.ConfigureSizes(), c.configureSizes);
        if (!c.line.empty()) {
            EXPECT_EQ(mLog.Count(c.line), 1u);
        }
    }
    // Only the two writes that returned 1 put bytes into the queue.
    ASSERT_TRUE(mService.WaitForBytes(30, kEventually));
    EXPECT_EQ(mService.ReceivedBytes(), std::vector<uint8_t>(30, 0x5a));

    // A negative length on a new connection asks for twice that length; the service refuses it,
    // and its result comes back unchanged.
    RestartAndWaitForRecovery();
    JovByteBuffer out;
    ASSERT_EQ(JovGetData("connect", 0, out), 0);
    mLog.Clear();
    EXPECT_EQ(JovFmsqWriter(bytes.data(), -1), -1);
    EXPECT_EQ(mService.ConfigureSizes(), std::vector<int32_t>{-2});
    EXPECT_EQ(mLog.Count("ConfigureFmqSyncInput service error !"), 1u);
}

TEST_F(HostileInputTest, SwitchesTakeAnyBitNumber) {
    mService.SetData("motion_config", {0x01, 0, 0, 0, 0, 0, 0, 0x80});
    struct Case {
        int bit;
        int result;
    };
    const std::vector<Case> cases = {
        {INT_MIN, 1}, {INT_MAX, 1}, {INT_MIN + 1, 0}, {INT_MAX - 1, 0}, {-64, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bit);
        EXPECT_EQ(JovMotionEnable(c.bit), c.result);
    }
    EXPECT_EQ(JovArEnable(), 0);
}

}  // namespace
}  // namespace jovtest
