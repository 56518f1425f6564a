#pragma once

// An entry point called on a thread of its own, so that a test can kill the service or hold the
// library meanwhile.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "EventRecorder.h"

namespace jovtest {

// An entry point called on a thread of its own. Detached: a call that never returns fails the
// test instead of hanging it.
class BackgroundCall {
public:
    explicit BackgroundCall(std::function<int()> call) : mState(std::make_shared<State>()) {
        std::shared_ptr<State> state = mState;
        std::thread([state, call = std::move(call)] {
            const int result = call();
            std::lock_guard<std::mutex> lock(state->lock);
            state->result = result;
            state->returned = std::chrono::steady_clock::now();
            state->changed.notify_all();
        }).detach();
    }
    std::optional<int> Wait(std::chrono::milliseconds timeout = kEventually) {
        std::unique_lock<std::mutex> lock(mState->lock);
        mState->changed.wait_for(lock, timeout, [&] { return mState->result.has_value(); });
        return mState->result;
    }
    bool Returned() const {
        std::lock_guard<std::mutex> lock(mState->lock);
        return mState->result.has_value();
    }
    // When it returned (after Wait has seen its result).
    std::chrono::steady_clock::time_point ReturnedAt() const {
        std::lock_guard<std::mutex> lock(mState->lock);
        return mState->returned;
    }

private:
    struct State {
        mutable std::mutex lock;
        std::condition_variable changed;
        std::optional<int> result;
        std::chrono::steady_clock::time_point returned;
    };
    std::shared_ptr<State> mState;
};

}  // namespace jovtest
