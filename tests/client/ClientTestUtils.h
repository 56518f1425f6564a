#pragma once

// Shared fixture and helpers of the client tests: a fake service, the captured log, event
// recording and the small readers of the library's log lines.

#include <android/binder_process.h>
#include <gtest/gtest.h>
#include <sim/Trace.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "EventRecorder.h"
#include "FakeJovService.h"
#include "JovClient.h"
#include "LogCapture.h"

namespace jovtest {

inline constexpr const char* kDiedLinePrefix = "client pid: ";
inline constexpr const char* kRecoverEnter = "JovCmdRecover enter";
inline constexpr const char* kRecoverOuter = "JovCmdRecover outer";
inline constexpr const char* kGuardFailed = "jov getService failed !";
inline constexpr const char* kBackupLinePrefix = "JovCmdBackup remain type: ";

// The keys of the backup-table lines among `texts`, in order.
inline std::vector<std::string> BackupKeys(const std::vector<std::string>& texts) {
    std::vector<std::string> keys;
    const std::string prefix = kBackupLinePrefix;
    for (const std::string& text : texts) {
        if (text.compare(0, prefix.size(), prefix) != 0) continue;
        const size_t end = text.find(" caller: ", prefix.size());
        keys.push_back(text.substr(prefix.size(), end - prefix.size()));
    }
    return keys;
}

inline size_t TraceCount(sim::TraceKind kind) {
    return sim::TraceEvents(kind).size();
}

inline std::vector<uint8_t> Bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Every client test: the binder thread pool (without it no death notice arrives), the captured
// log and a declared fake service, started unless the test says otherwise.
class ClientTest : public ::testing::Test {
protected:
    explicit ClientTest(bool start = true) : mStart(start) {}

    void SetUp() override {
        ABinderProcess_startThreadPool();
        if (mStart) mService.Start();
    }

    // Kills the live instance, starts the next one at once and waits until the recovery that the
    // death notice started has ended.
    void RestartAndWaitForRecovery() {
        const size_t before = mLog.Count(kRecoverOuter);
        mService.Restart();
        ASSERT_TRUE(mLog.WaitFor(kRecoverOuter, kEventually, before + 1));
    }

    void KillAndWaitForRecovery() {
        const size_t before = mLog.Count(kRecoverOuter);
        mService.Kill();
        ASSERT_TRUE(mLog.WaitFor(kRecoverOuter, kEventually, before + 1));
    }

    LogCapture mLog;
    FakeJovService mService;

private:
    bool mStart;
};

}  // namespace jovtest
