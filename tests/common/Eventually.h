#pragma once

// Waiting for a condition that nothing signals, with a bound.

#include <chrono>
#include <functional>
#include <thread>

namespace jovtest {

// True once `condition` holds, polling until `timeout` passes.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace jovtest
