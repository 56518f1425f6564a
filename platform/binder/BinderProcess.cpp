// ABinderProcess: the binder thread pool of the calling thread's process.

#include <android/binder_process.h>
#include <android/log.h>
#include <sim/Log.h>

#include <algorithm>
#include <atomic>

#include "Internal.h"

void ABinderProcess_startThreadPool() {
    sim::internal::Current()->pool.Start();
}

bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads) {
    // The count is of threads besides the first one the pool starts.
    return sim::internal::Current()->pool.SetMaxThreads(static_cast<size_t>(numThreads));
}

bool ABinderProcess_isThreadPoolStarted() {
    return sim::internal::Current()->pool.Started();
}

void ABinderProcess_joinThreadPool() {
    sim::internal::Current()->pool.Join();
}

void sim::internal::WarnOfLinkWithoutThreadPool() {
    static std::atomic<bool> warned{false};
    if (Current()->pool.Started() || warned.exchange(true)) return;
    sim::WriteLogcatLine(ANDROID_LOG_WARN, "jovplatform",
                         "AIBinder_linkToDeath: this process has not called "
                         "ABinderProcess_startThreadPool(): it has no binder thread, so its death "
                         "notices (and the calls and events sent to it) wait until it does");
}
