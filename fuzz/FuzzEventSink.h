#pragma once

// The four event functions the fuzz input registers as callbacks, and the sink they report to:
// each event the fake service sends carries a token, and the sink records which function
// received it.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "JovClient.h"

namespace jovfuzz {

constexpr std::chrono::milliseconds kEventTimeout{10000};

class EventSink {
public:
    static EventSink& Get() {
        static EventSink* sink = new EventSink();  // never destroyed: binder threads may call
        return *sink;
    }
    void Record(int function, int token) {
        std::lock_guard<std::mutex> lock(mLock);
        mReceived[token] = function;
        mChanged.notify_all();
    }
    std::optional<int> Wait(int token) {
        std::unique_lock<std::mutex> lock(mLock);
        if (!mChanged.wait_for(lock, kEventTimeout, [&] { return mReceived.count(token) != 0; })) {
            return std::nullopt;
        }
        const int function = mReceived[token];
        mReceived.erase(token);
        return function;
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    std::map<int, int> mReceived;
};

template <int N>
void FuzzEvent(int token, int, const std::vector<int>&) {
    EventSink::Get().Record(N, token);
}

constexpr int kFunctions = 4;
inline const JovEventCallback kFunctionTable[kFunctions] = {FuzzEvent<0>, FuzzEvent<1>,
                                                            FuzzEvent<2>, FuzzEvent<3>};

}  // namespace jovfuzz
