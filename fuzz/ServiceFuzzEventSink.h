#pragma once

// The two event functions the script registers, and the sink they report to: each event the
// service sends carries a token, and the sink records which function received it (a gated event
// keeps its binder thread until the gates open).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "JovClient.h"

namespace svcfuzz {

constexpr std::chrono::milliseconds kTimeout{20000};

class EventSink {
public:
    static EventSink& Get() {
        static EventSink* sink = new EventSink();  // never destroyed: binder threads may call
        return *sink;
    }
    void Record(int function, int token, size_t values) {
        std::unique_lock<std::mutex> lock(mLock);
        mReceived.push_back({function, token, values});
        mChanged.notify_all();
        // A gated event keeps its binder thread (and its share of the oneway space) until opened.
        mChanged.wait_for(lock, kTimeout, [&] { return !mGated.count(token); });
    }
    void Gate(int token) {
        std::lock_guard<std::mutex> lock(mLock);
        mGated[token] = true;
    }
    void OpenGates() {
        std::lock_guard<std::mutex> lock(mLock);
        mGated.clear();
        mChanged.notify_all();
    }
    bool WaitReceived(int token) {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, kTimeout, [&] {
            return std::any_of(mReceived.begin(), mReceived.end(),
                               [&](const Received& r) { return r.token == token; });
        });
    }
    struct Received {
        int function;
        int token;
        size_t values;
    };
    std::vector<Received> Take() {
        std::lock_guard<std::mutex> lock(mLock);
        return std::exchange(mReceived, {});
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<Received> mReceived;
    std::map<int, bool> mGated;
};

template <int N>
void ServiceFuzzEvent(int token, int, const std::vector<int>& values) {
    EventSink::Get().Record(N, token, values.size());
}

constexpr int kFunctions = 2;
inline const JovEventCallback kFunctionTable[kFunctions] = {ServiceFuzzEvent<0>,
                                                            ServiceFuzzEvent<1>};

}  // namespace svcfuzz
