// ABinderProcess: the binder thread pool of the calling thread's process.

#include <android/binder_process.h>

#include <algorithm>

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
