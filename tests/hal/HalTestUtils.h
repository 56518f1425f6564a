#pragma once

// Shared fixture and helpers of the wrapper tests: a fake service, the captured log, and
// recorders for the plain function pointers the wrapper calls (event functions and the death
// notify function).

#include <android/binder_process.h>
#include <gtest/gtest.h>
#include <sim/Runtime.h>
#include <sim/Trace.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AidlJovHalWrapper.h"
#include "EventRecorder.h"
#include "FakeJovService.h"
#include "LogCapture.h"

namespace jovtest {

inline constexpr int kNoResult = -22;
inline constexpr int kQueueUnusable = -14;

inline constexpr const char* kGetServiceFailed = "jov aidl getService failed !";
inline constexpr const char* kLinked = "link to jov aidl service 0";
inline constexpr const char* kLinkFailed = "link to jov aidl service 1";
inline constexpr const char* kSetCallbackError = "SetJOVCallback error !";
inline constexpr const char* kRunCommandError = "JovRunCommand service error !";
inline constexpr const char* kGetDataError = "JovGetData service error !";
inline constexpr const char* kConfigureError = "ConfigureFmqSyncInput service error !";
inline constexpr const char* kQueueInvalid = "mFmq is not Valid";
inline constexpr const char* kEventFlagFailed = "create event flag failed.";
inline constexpr const char* kFreeEventFlag = "free mEventQueueFlag";

// A line as PrioritizedTexts gives it.
inline std::string AtPriority(int priority, const std::string& text) {
    return std::to_string(priority) + " " + text;
}

// The library's lines, each as "<priority> <text>", so that one assertion checks both.
inline std::vector<std::string> PrioritizedTexts(const LogCapture& log) {
    std::vector<std::string> texts;
    for (const LogLine& line : log.Lines()) {
        if (line.tag == "jov_vantu-client") texts.push_back(AtPriority(line.priority, line.text));
    }
    return texts;
}

// The line ServiceDied writes for `cookie`.
inline std::string DiedLine(const void* cookie) {
    char text[64];
    snprintf(text, sizeof(text), "jov Service [%p] died !", cookie);
    return text;
}

// Records calls of the death notify function; an optional action runs inside each call, first.
class DeathProbe {
public:
    static DeathProbe& Get() {
        static DeathProbe* probe = new DeathProbe();  // never destroyed: notices may still arrive
        return *probe;
    }
    // The DeathNotifyFn to hand to Connect.
    static void Notify() { Get().Called(); }
    // A second notify function, to tell which one a wrapper kept.
    static void OtherNotify() { Get().Called(/*other=*/true); }

    void Reset(std::function<void()> action = nullptr) {
        std::lock_guard<std::mutex> lock(mLock);
        mAction = std::move(action);
        mCount = 0;
        mOtherCount = 0;
        mOnBinderThread = false;
    }
    bool WaitForCount(int count, std::chrono::milliseconds timeout = kEventually) const {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, timeout, [&] { return mCount + mOtherCount >= count; });
    }
    int Count() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mCount;
    }
    int OtherCount() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mOtherCount;
    }
    bool LastOnBinderThread() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mOnBinderThread;
    }

private:
    void Called(bool other = false) {
        std::function<void()> action;
        {
            std::lock_guard<std::mutex> lock(mLock);
            action = mAction;
        }
        if (action) action();
        std::lock_guard<std::mutex> lock(mLock);
        ++(other ? mOtherCount : mCount);
        mOnBinderThread = sim::OnBinderThread();
        mChanged.notify_all();
    }

    mutable std::mutex mLock;
    mutable std::condition_variable mChanged;
    std::function<void()> mAction;
    int mCount = 0;
    int mOtherCount = 0;
    bool mOnBinderThread = false;
};

// Trace events of `kind` whose cookie is `cookie`.
// The cookie of the last death link made, which names its wrapper in the trace.
inline const void* LastLinkCookie() {
    const std::vector<sim::TraceEvent> links = sim::TraceEvents(sim::TraceKind::kLinkToDeath);
    return links.empty() ? nullptr : links.back().cookie;
}

inline std::vector<sim::TraceEvent> TraceFor(sim::TraceKind kind, const void* cookie) {
    std::vector<sim::TraceEvent> events;
    for (const sim::TraceEvent& event : sim::TraceEvents(kind)) {
        if (event.cookie == cookie) events.push_back(event);
    }
    return events;
}

class HalTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Death notices arrive only on binder threads of this process.
        ABinderProcess_startThreadPool();
        sim::TraceClear();
        DeathProbe::Get().Reset();
        EventLog::Get().Clear();
    }
    void TearDown() override {
        DeathProbe::Get().Reset();
        sim::SetAfterWaitForServiceHook(nullptr);
        sim::SetBeforeLinkToDeathHook(nullptr);
    }

    // A wrapper connected to the running service, with `notify` as its notify function.
    std::unique_ptr<AidlJovHalWrapper> Connected(DeathNotifyFn notify = DeathProbe::Notify) {
        auto wrapper = std::make_unique<AidlJovHalWrapper>();
        EXPECT_TRUE(wrapper->Connect(notify));
        return wrapper;
    }

    // The service goes first, while the log still captures; a test's wrappers go before both.
    LogCapture mLog;
    FakeJovService mService;
};

}  // namespace jovtest
