// Hostile input at every exported function: null pointers, negative and huge lengths, printf
// directives, a 64 KiB name, bytes that are not UTF-8. Each gets a defined result and no crash;
// strings are logged verbatim, never used as a format; no payload byte after the first ',' ever
// reaches the log.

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
const std::string kNotUtf8 = "\xff\xfe\x80\xc0\xc1 \xed\xa0\x80";

void Ignore(int, int, const std::vector<int>&) {}

std::vector<uint8_t> Bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// The sink cuts every line at 1023 bytes.
std::string Logged(const std::string& text) {
    return text.substr(0, 1023);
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

// A string that the transport may refuse (bytes that are not UTF-8): either it reaches the service
// unchanged and the call succeeds, or the call fails before the service, with the error line.
void ExpectDeliveredOrRefused(int result, bool delivered, const LogCapture& log,
                              const char* errorLine) {
    if (result == 0) {
        EXPECT_TRUE(delivered);
    } else {
        EXPECT_EQ(result, -22);
        EXPECT_FALSE(delivered);
        EXPECT_EQ(log.Count(errorLine), 1u);
    }
}

TEST_F(HostileInputTest, CallbackNamesGetADefinedResult) {
    struct Case {
        const char* label;
        const char* name;
        int result;  // 1: 0 or -22, the transport decides
    };
    const std::vector<Case> cases = {
        {"null name", nullptr, -22},
        {"printf directives", kPrintfDirectives, 0},
        {"empty", "", 0},
        {"64 KiB", kHugeName.c_str(), 0},
        {"not UTF-8", kNotUtf8.c_str(), 1},
    };
    std::vector<std::string> accepted;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        mLog.Clear();
        const size_t calls = mService.SetCallbackCalls().size();
        const int result = JovSetCallback(c.name, Ignore);
        const std::vector<SetCallbackCall> received = mService.SetCallbackCalls();
        if (c.name == nullptr) {
            // Rejected before the guard: nothing connected, nothing sent, nothing logged.
            EXPECT_EQ(result, -22);
            EXPECT_EQ(received.size(), calls);
            EXPECT_TRUE(mLog.Lines().empty());
            continue;
        }
        const bool delivered = received.size() == calls + 1 && received.back().name == c.name;
        if (c.result == 1) {
            ExpectDeliveredOrRefused(result, delivered, mLog, "SetJOVCallback error !");
        } else {
            EXPECT_EQ(result, c.result);
            EXPECT_TRUE(delivered);
        }
        if (result == 0) accepted.push_back(c.name);
        // A withdrawal of the same name is just as defined.
        EXPECT_EQ(JovSetCallback(c.name, nullptr), result);
        EXPECT_EQ(JovSetCallback(c.name, Ignore), result);
    }

    // The recovery logs each name verbatim (cut by the sink like any line) and registers every
    // name again, the refused ones included.
    RestartAndWaitForRecovery();
    for (const Case& c : cases) {
        if (c.name == nullptr) continue;
        SCOPED_TRACE(c.label);
        EXPECT_EQ(mLog.Count(Logged(std::string("resetting callabck: ") + c.name + " to service")),
                  1u);
    }
    std::vector<std::string> held;
    for (const auto& [name, object] : mService.HeldCallbacks()) held.push_back(name);
    std::sort(accepted.begin(), accepted.end());
    EXPECT_EQ(held, accepted);
}

TEST_F(HostileInputTest, CommandArgumentsGetADefinedResult) {
    const std::vector<uint8_t> payload = Bytes(std::string("3,") + kSecret);
    const std::vector<uint8_t> oddPayload = Bytes(std::string("\x80\0" "7,", 4) + kSecret + "\xff");
    const std::string hugeCaller(64 * 1024, 'c');
    JovByteBuffer out;
    struct Case {
        const char* label;
        std::function<int()> call;
        int result;                 // 1: 0 or -22, the transport decides
        bool reachesService;
        std::string backupLine;     // a line the backup step logs, "" for none
    };
    const std::string directives = kPrintfDirectives;
    const std::vector<Case> cases = {
        {"null caller",
         [&] { return JovRunCommand(nullptr, "motion-on", payload.data(), 3, out); }, -22, false, ""},
        {"null cmd", [&] { return JovRunCommand("app", nullptr, payload.data(), 3, out); }, -22,
         false, ""},
        {"null data, positive len", [&] { return JovRunCommand("app", "motion-on", nullptr, 3, out); },
         -22, false, ""},
        {"len -1", [&] { return JovRunCommand("app", "motion-on", payload.data(), -1, out); }, -22,
         false, ""},
        {"len INT_MIN",
         [&] { return JovRunCommand("app", "motion-on", payload.data(), INT_MIN, out); }, -22,
         false, ""},
        {"null data, len 0", [&] { return JovRunCommand("app", "motion-on", nullptr, 0, out); }, 0,
         true, ""},
        {"Int null caller", [] { return JovRunCommandInt(nullptr, "motion-on", 1, 1); }, -22, false, ""},
        {"Int null cmd", [] { return JovRunCommandInt("app", nullptr, 1, 1); }, -22, false, ""},
        {"Int extremes", [] { return JovRunCommandInt("app", "motion-on", INT_MIN, INT_MAX); }, 0,
         true, "JovCmdBackup remain type: appmotion-2147483648 caller: app cmd: motion-on"},
        {"Str null caller", [] { return JovRunCommandStr(nullptr, "motion-on", "3,1"); }, -22,
         false, ""},
        {"Str null cmd", [] { return JovRunCommandStr("app", nullptr, "3,1"); }, -22, false, ""},
        {"Str null text", [] { return JovRunCommandStr("app", "camera-on", nullptr); }, 0, true, ""},
        {"printf directives in caller",
         [&] {
             return JovRunCommand(directives.c_str(), "motion-on", payload.data(),
                                  static_cast<int>(payload.size()), out);
         },
         0, true,
         "JovCmdBackup remain type: " + directives + "motion3 caller: " + directives +
             " cmd: motion-on"},
        {"printf directives in cmd and payload",
         [&] { return JovRunCommandStr("app", "%n%n%n%n-on", "%n%n,%s%s SECRET"); }, 0, true, ""},
        {"64 KiB caller",
         [&] {
             return JovRunCommand(hugeCaller.c_str(), "camera-on", payload.data(),
                                  static_cast<int>(payload.size()), out);
         },
         0, true,
         Logged("JovCmdBackup remain type: " + hugeCaller + "camera3 caller: " + hugeCaller +
                " cmd: camera-on")},
        {"caller not UTF-8",
         [&] {
             return JovRunCommand(kNotUtf8.c_str(), "motion-on", payload.data(),
                                  static_cast<int>(payload.size()), out);
         },
         1, true, ""},
        // The key holds 0x80 and a zero byte; the line shows it up to the zero byte.
        {"payload with bytes 0x80 and 0",
         [&] {
             return JovRunCommand("odd", "motion-on", oddPayload.data(),
                                  static_cast<int>(oddPayload.size()), out);
         },
         0, true, "JovCmdBackup remain type: oddmotion\x80 caller: odd cmd: motion-on"},
        {"switching off, payload after the comma differs",
         [&] { return JovRunCommandStr("app", "motion-off", "-2147483648,SECRET-off"); }, 0,
         true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        mLog.Clear();
        const size_t calls = mService.RunCommandCalls().size();
        const int result = c.call();
        const size_t received = mService.RunCommandCalls().size() - calls;
        if (c.result == 1) {
            ExpectDeliveredOrRefused(result, received == 1, mLog, "JovRunCommand service error !");
        } else {
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(received, c.reachesService ? 1u : 0u);
        }
        if (!c.reachesService) {
            EXPECT_TRUE(mLog.Lines().empty());
        }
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
    const std::string oddKey("oddmotion\x80\0" "7", 12);
    ASSERT_EQ(inForce.count(oddKey), 1u);
    EXPECT_EQ(inForce.at(oddKey).data, oddPayload);
    EXPECT_EQ(inForce.count("appmotion-2147483648"), 0u);  // switched off again
    ExpectNoSecretLogged();
}

TEST_F(HostileInputTest, DataQueriesGetADefinedResult) {
    mService.SetData(kPrintfDirectives, Bytes("ok"));
    struct Case {
        const char* label;
        const char* name;
        int arg;
        int result;  // 1: 0 or -22, the transport decides
    };
    const std::vector<Case> cases = {
        {"null name", nullptr, 0, -22},
        {"printf directives", kPrintfDirectives, INT_MIN, 0},
        {"empty", "", INT_MAX, 0},
        {"64 KiB", kHugeName.c_str(), -1, 0},
        {"not UTF-8", kNotUtf8.c_str(), 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        mLog.Clear();
        const size_t calls = mService.GetDataCalls().size();
        JovByteBuffer out;
        const int result = JovGetData(c.name, c.arg, out);
        const std::vector<GetDataCall> received = mService.GetDataCalls();
        const bool delivered = received.size() == calls + 1 && received.back().name == c.name &&
                               received.back().arg == c.arg;
        if (c.name == nullptr) {
            EXPECT_EQ(result, -22);
            EXPECT_EQ(received.size(), calls);
            EXPECT_TRUE(mLog.Lines().empty());
        } else if (c.result == 1) {
            ExpectDeliveredOrRefused(result, delivered, mLog, "JovGetData service error !");
        } else {
            EXPECT_EQ(result, c.result);
            EXPECT_TRUE(delivered);
        }
    }
    JovByteBuffer out;
    ASSERT_EQ(JovGetData(kPrintfDirectives, 0, out), 0);
    EXPECT_EQ(out, Bytes("ok"));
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
        // Above the capacity: refused at once, without reading.
        {"INT_MAX configured", bytes.data(), INT_MAX, 0, {20}, ""},
        {"INT_MIN configured", bytes.data(), INT_MIN, 0, {20}, ""},
        {"-1 configured", bytes.data(), -1, 0, {20}, ""},
        {"capacity", bytes.data(), 20, 1, {20}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        mLog.Clear();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(JovFmsqWriter(c.data, c.len), c.result);
        EXPECT_EQ(mService.ConfigureSizes(), c.configureSizes);
        if (!c.line.empty()) {
            EXPECT_EQ(mLog.Count(c.line), 1u);
        }
        if (c.result == 0) {
            // Refused at once, not after the write's time-out.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
        }
    }
    EXPECT_TRUE(mService.WaitForBytes(30, kEventually));

    // A negative length on a new connection asks for twice that length and is never "written".
    RestartAndWaitForRecovery();
    JovByteBuffer out;
    ASSERT_EQ(JovGetData("connect", 0, out), 0);
    EXPECT_NE(JovFmsqWriter(bytes.data(), -1), 1);
    EXPECT_EQ(mService.ConfigureSizes(), std::vector<int32_t>{-2});
}

TEST_F(HostileInputTest, SwitchesTakeAnyBitNumber) {
    mService.SetData("motion_config", {0x01, 0, 0, 0, 0, 0, 0, 0x80});
    struct Case {
        int bit;
        int result;
    };
    const std::vector<Case> cases = {{INT_MIN, 1}, {INT_MAX, 1}, {INT_MIN + 1, 0},
                                     {INT_MAX - 1, 0}, {-64, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bit);
        EXPECT_EQ(JovMotionEnable(c.bit), c.result);
    }
    EXPECT_EQ(JovArEnable(), 0);
}

}  // namespace
}  // namespace jovtest
