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

#include "FakeJovService.h"
#include "JovClient.h"
#include "LogCapture.h"

namespace jovtest {

// Bound for anything that must happen "eventually" (generous for sanitizers and emulation).
inline constexpr std::chrono::milliseconds kEventually{20000};

inline constexpr const char* kDiedLinePrefix = "client pid: ";
inline constexpr const char* kRecoverEnter = "JovCmdRecover enter";
inline constexpr const char* kRecoverOuter = "JovCmdRecover outer";
inline constexpr const char* kGuardFailed = "jov getService failed !";
inline constexpr const char* kBackupLinePrefix = "JovCmdBackup remain type: ";

// Events received by the host functions below, process-wide.
struct ReceivedEvent {
    char function;  // 'f' or 'g'
    int arg1;
    int arg2;
    std::vector<int> values;
};

class EventLog {
public:
    static EventLog& Get() {
        static EventLog* log = new EventLog();  // never destroyed: binder threads may still call
        return *log;
    }
    void Add(ReceivedEvent event) {
        std::lock_guard<std::mutex> lock(mLock);
        mEvents.push_back(std::move(event));
        mChanged.notify_all();
    }
    std::vector<ReceivedEvent> Events() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mEvents;
    }
    bool WaitForCount(size_t count, std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, timeout, [&] { return mEvents.size() >= count; });
    }

private:
    mutable std::mutex mLock;
    mutable std::condition_variable mChanged;
    std::vector<ReceivedEvent> mEvents;
};

inline void EventF(int arg1, int arg2, const std::vector<int>& values) {
    EventLog::Get().Add({'f', arg1, arg2, values});
}
inline void EventG(int arg1, int arg2, const std::vector<int>& values) {
    EventLog::Get().Add({'g', arg1, arg2, values});
}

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
