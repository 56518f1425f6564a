#pragma once

// The binder thread pool of this process.

#include <android/binder_status.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/cdefs.h>

__BEGIN_DECLS

// Starts the pool (idempotent). Until then nothing is delivered to this process: no incoming
// calls, no oneway calls, no death notices.
void ABinderProcess_startThreadPool(void) __INTRODUCED_IN(29);
// Call before starting the pool; the count can only grow.
bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads) __INTRODUCED_IN(29);
bool ABinderProcess_isThreadPoolStarted(void) __INTRODUCED_IN(34);
// The calling thread serves binder work until the process ends.
void ABinderProcess_joinThreadPool(void) __INTRODUCED_IN(29);

__END_DECLS
