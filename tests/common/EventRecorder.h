#pragma once

// Event recording shared by the test programs: two host event functions that record what they
// receive, process-wide, and the bound for anything that must happen "eventually".

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace jovtest {

// Generous, for sanitizers and emulation.
inline constexpr std::chrono::milliseconds kEventually{20000};

// Events received by EventF and EventG, process-wide.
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
    bool WaitForCount(size_t count, std::chrono::milliseconds timeout = kEventually) const {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, timeout, [&] { return mEvents.size() >= count; });
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mLock);
        mEvents.clear();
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

}  // namespace jovtest
