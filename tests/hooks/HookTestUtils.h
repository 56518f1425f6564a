#pragma once

// Shared helpers of the tests that hold the library between two of its steps: a hold point that
// a hook reaches, a counter of hook calls, and a log that records every line and can hold the
// thread writing a given one.

#include <gtest/gtest.h>
#include <sim/Log.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BackgroundCall.h"
#include "EventRecorder.h"

namespace jovtest {

// Holds the thread that makes call number `holdAt` (counting from 1) until released; the other
// calls pass. Process-wide, so that a plain hook function can reach it.
class HoldPoint {
public:
    void HoldCall(int holdAt) {
        std::lock_guard<std::mutex> lock(mLock);
        mHoldAt = holdAt;
    }
    void Reached() {
        std::unique_lock<std::mutex> lock(mLock);
        ++mCalls;
        mChanged.notify_all();
        if (mCalls != mHoldAt) return;
        mHeld = true;
        mChanged.notify_all();
        mChanged.wait(lock, [&] { return mReleased; });
    }
    bool WaitHeld() {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, kEventually, [&] { return mHeld; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mLock);
        mReleased = true;
        mChanged.notify_all();
    }
    int Calls() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mCalls;
    }

private:
    mutable std::mutex mLock;
    std::condition_variable mChanged;
    int mHoldAt = 0;
    int mCalls = 0;
    bool mHeld = false;
    bool mReleased = false;
};

// Counts the calls of a hook that must return at once.
class HookCounter {
public:
    void Count() {
        std::lock_guard<std::mutex> lock(mLock);
        ++mCalls;
        mChanged.notify_all();
    }
    int Calls() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mCalls;
    }
    // Waits until the count exceeds `calls` or `stop` holds (checked at every call and every
    // `poll`). The count afterwards.
    int WaitAbove(int calls, const std::function<bool()>& stop) {
        std::unique_lock<std::mutex> lock(mLock);
        const auto deadline = std::chrono::steady_clock::now() + kEventually;
        while (mCalls <= calls && !stop() && std::chrono::steady_clock::now() < deadline) {
            mChanged.wait_for(lock, std::chrono::milliseconds(5));
        }
        return mCalls;
    }

private:
    mutable std::mutex mLock;
    std::condition_variable mChanged;
    int mCalls = 0;
};

// Records the texts of every line, in order, and holds the thread that writes occurrence number
// `holdAt` of the line `holdText` until released. Installed as the log sink for its lifetime.
class HoldingLog {
public:
    HoldingLog() {
        sim::SetLogSink([this](int, const char*, const char* text) { Add(text); });
    }
    ~HoldingLog() {
        Release();
        sim::SetLogSink({});
    }
    HoldingLog(const HoldingLog&) = delete;
    HoldingLog& operator=(const HoldingLog&) = delete;

    void HoldAt(std::string text, int occurrence) {
        std::lock_guard<std::mutex> lock(mLock);
        mHoldText = std::move(text);
        mHoldAt = occurrence;
    }
    bool WaitHeld() {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, kEventually, [&] { return mHeld; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mLock);
        mReleased = true;
        mChanged.notify_all();
    }
    // Waits until `count` lines equal `text`.
    bool WaitFor(const std::string& text, size_t count = 1) {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, kEventually, [&] { return CountLocked(text) >= count; });
    }
    std::vector<std::string> Texts() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mLines;
    }
    // The index of the first line that begins with `prefix` after line `from`, or -1.
    long IndexOf(const std::string& prefix, long from = -1) const {
        std::lock_guard<std::mutex> lock(mLock);
        for (size_t i = static_cast<size_t>(from + 1); i < mLines.size(); ++i) {
            if (mLines[i].rfind(prefix, 0) == 0) return static_cast<long>(i);
        }
        return -1;
    }

private:
    size_t CountLocked(const std::string& text) const {
        size_t count = 0;
        for (const std::string& line : mLines) count += line == text;
        return count;
    }
    void Add(const char* text) {
        std::unique_lock<std::mutex> lock(mLock);
        mLines.push_back(text);
        mChanged.notify_all();
        if (mHoldAt > 0 && mLines.back() == mHoldText &&
            static_cast<int>(CountLocked(mHoldText)) == mHoldAt) {
            mHeld = true;
            mChanged.notify_all();
            mChanged.wait(lock, [&] { return mReleased; });
        }
    }

    mutable std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<std::string> mLines;
    std::string mHoldText;
    int mHoldAt = 0;
    bool mHeld = false;
    bool mReleased = false;
};

}  // namespace jovtest
