/*
 * Serialises the blocking writes of its callers, whichever queue they target, behind one mutex.
 */
#include "FmqBaseline.h"

#include <pthread.h>

namespace {

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

extern "C" __attribute__((visibility("default"))) bool JovBenchLockedWriteBlocking(
    JovBenchQueue* queue, ::android::hardware::EventFlag* flag, const int8_t* data, size_t count) {
    pthread_mutex_lock(&g_lock);
    // Waits for room with the lock held, so other callers can stall too.
    const bool written = queue->writeBlocking(data, count, 0x2, 0x1, 500000000, flag);
    pthread_mutex_unlock(&g_lock);
    return written;
}
