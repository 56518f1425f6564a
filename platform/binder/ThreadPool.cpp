// The binder threads of a process: idle threads are reused, new ones start while all are busy,
// up to the maximum. Threads are detached and never joined, so the program can exit while they
// wait; each keeps its process until it ends (when the process dies).

#include <algorithm>
#include <thread>

#include "Internal.h"

namespace sim {
namespace internal {

ThreadPool::ThreadPool(Process* process, bool started) : mProcess(process), mStarted(started) {}

bool ThreadPool::Post(std::function<void()>&& task) {
    std::lock_guard<std::mutex> lock(mLock);
    if (mStopped) return false;
    mTasks.push_back(std::move(task));
    if (!mStarted) return true;
    if (mTasks.size() > mWaiting && mThreads < mMaxThreads) SpawnLocked();
    mWake.notify_one();
    return true;
}

void ThreadPool::Start() {
    std::lock_guard<std::mutex> lock(mLock);
    if (mStarted || mStopped) return;
    mStarted = true;
    size_t wanted = std::max<size_t>(1, std::min(mTasks.size(), mMaxThreads));
    while (mThreads < wanted) SpawnLocked();
    mWake.notify_all();
}

bool ThreadPool::Started() {
    std::lock_guard<std::mutex> lock(mLock);
    return mStarted;
}

bool ThreadPool::SetMaxThreads(size_t extra) {
    std::lock_guard<std::mutex> lock(mLock);
    // A pool whose threads run cannot shrink. A service process's pool serves from the start,
    // but it may still be sized until its first thread starts, as a service sizes its pool
    // before it starts it.
    if (mThreads > 0 && extra + 1 < mMaxThreads) return false;
    mMaxThreads = extra + 1;
    return true;
}

void ThreadPool::Stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(mLock);
        mStopped = true;
        dropped.swap(mTasks);
        mWake.notify_all();
        mIdle.notify_all();
    }
    // Destroying the tasks releases what they hold (parcels, references); no lock is held.
    dropped.clear();
}

void ThreadPool::Join() {
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mStopped) return;
        ++mThreads;
        mStarted = true;
    }
    Serve();
}

bool ThreadPool::WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mLock);
    return mIdle.wait_for(lock, timeout, [this] { return mTasks.empty() && mRunning == 0; });
}

void ThreadPool::SpawnLocked() {
    ++mThreads;
    std::thread([this, process = mProcess->shared_from_this()] {
        Serve();
        (void)process;
    }).detach();
}

void ThreadPool::Serve() {
    SetBinderThread(mProcess);
    std::unique_lock<std::mutex> lock(mLock);
    while (true) {
        while (mTasks.empty() && !mStopped) {
            ++mWaiting;
            mWake.wait(lock);
            --mWaiting;
        }
        if (mStopped) break;
        std::function<void()> task = std::move(mTasks.front());
        mTasks.pop_front();
        ++mRunning;
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
        --mRunning;
        if (mTasks.empty() && mRunning == 0) mIdle.notify_all();
    }
    --mThreads;
}

}  // namespace internal
}  // namespace sim
