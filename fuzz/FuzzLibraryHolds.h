#pragma once

// Hold points in the front end's test build (JovTestHooks.h): a death notice right after it has
// announced its recovery, before it waits for the lock, and a switch's fetch after it has been
// answered, before its value is stored. The harness arms one, makes the library reach it, does
// what the step says meanwhile, and releases it. It also counts the entry points that went to
// sleep because a recovery was due.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "JovTestHooks.h"

namespace jovfuzz {

class LibraryHolds {
public:
    enum Point { kAnnouncement, kSwitchFetched, kPoints };

    static LibraryHolds& Get() {
        static LibraryHolds* holds = new LibraryHolds();  // never destroyed: binder threads call
        return *holds;
    }

    static void Install() {
        g_jovRecoveryAnnouncedHook = [] { Get().Reached(kAnnouncement); };
        g_jovSwitchFetchedHook = [](const char*) { Get().Reached(kSwitchFetched); };
        g_jovEntryPointSleepsHook = [] { Get().Slept(); };
    }

    // The next thread to reach `point` is held there until Release.
    void Arm(Point point) {
        std::lock_guard<std::mutex> lock(mLock);
        mArmed[point] = true;
        mHeld[point] = false;
    }

    bool WaitHeld(Point point, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, timeout, [&] { return mHeld[point]; });
    }

    void Release(Point point) {
        std::lock_guard<std::mutex> lock(mLock);
        mArmed[point] = false;
        mChanged.notify_all();
    }

    int Sleeps() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mSleeps;
    }

    // Waits until more than `sleeps` entry points have gone to sleep, or `done` is set.
    void WaitSleepOr(int sleeps, const std::atomic<bool>& done, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mLock);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (mSleeps <= sleeps && !done.load() && std::chrono::steady_clock::now() < deadline) {
            mChanged.wait_for(lock, std::chrono::milliseconds(1));
        }
    }

private:
    void Reached(Point point) {
        std::unique_lock<std::mutex> lock(mLock);
        if (!mArmed[point] || mHeld[point]) return;
        mHeld[point] = true;
        mChanged.notify_all();
        mChanged.wait(lock, [&] { return !mArmed[point]; });
    }

    // Runs with the lock's own gate mutex held: it only counts.
    void Slept() {
        std::lock_guard<std::mutex> lock(mLock);
        ++mSleeps;
        mChanged.notify_all();
    }

    mutable std::mutex mLock;
    std::condition_variable mChanged;
    bool mArmed[kPoints] = {};
    bool mHeld[kPoints] = {};
    int mSleeps = 0;
};

}  // namespace jovfuzz
