#include <android/log.h>
#include <fmq/EventFlag.h>
#include <linux/futex.h>
#include <sim/Trace.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "EventFlagFactory.h"

namespace android {
namespace hardware {

namespace {

constexpr const char* kTag = "FMQ";
constexpr int64_t kNanosPerSecond = 1000000000;

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the word is shared with other processes as a plain 32-bit futex word");

int64_t NanosOn(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

// The cast relies on the assertion above: the atomic has the size of the plain word that the
// kernel reads.
uint32_t* FutexWord(std::atomic<uint32_t>* word) {
    return reinterpret_cast<uint32_t*>(word);
}

}  // namespace

EventFlag* EventFlagFactory::Create(std::atomic<uint32_t>* efWordPtr) {
    if (efWordPtr == nullptr) return nullptr;
    // A failed allocation gives null instead of throwing, which createEventFlag reports as
    // NO_MEMORY.
    return new (std::nothrow) EventFlag(efWordPtr);
}

void EventFlagFactory::Destroy(EventFlag* flag) {
    delete flag;
}

EventFlag::EventFlag(std::atomic<uint32_t>* efWordPtr) : mEfWordPtr(efWordPtr) {}

EventFlag::~EventFlag() = default;

status_t EventFlag::createEventFlag(std::atomic<uint32_t>* efWordPtr, EventFlag** eventFlag) {
    // With nowhere to store the result nothing is traced, whereas a null word is traced with its
    // BAD_VALUE status.
    if (eventFlag == nullptr) return BAD_VALUE;
    *eventFlag = nullptr;
    status_t status = NO_ERROR;
    if (efWordPtr == nullptr) {
        status = BAD_VALUE;
    } else {
        *eventFlag = EventFlagFactory::Create(efWordPtr);
        if (*eventFlag == nullptr) status = NO_MEMORY;
    }
    sim::TraceRecord({sim::TraceKind::kEventFlagCreate, "", *eventFlag, nullptr, status});
    return status;
}

status_t EventFlag::deleteEventFlag(EventFlag** eventFlag) {
    // The pointer is nulled after deletion, so a second call with the same variable ends here.
    if (eventFlag == nullptr || *eventFlag == nullptr) return BAD_VALUE;
    // Traced first: the address identifies the flag only while it exists.
    sim::TraceRecord({sim::TraceKind::kEventFlagDelete, "", *eventFlag, nullptr, NO_ERROR});
    delete *eventFlag;
    *eventFlag = nullptr;
    return NO_ERROR;
}

status_t EventFlag::wake(uint32_t bitmask) {
    if (bitmask == 0) return NO_ERROR;
    // With the word at 0b0001 and a mask of 0b0011, bit 0b0010 is new and the futex is woken; had
    // the word been 0b0011, the call would return without a system call.
    uint32_t old = mEfWordPtr->fetch_or(bitmask, std::memory_order_seq_cst);
    // Every waiter on these bits was woken by whoever set them first.
    if ((~old & bitmask) == 0) return NO_ERROR;
    // Wakes all sleepers whose wait mask shares a bit with this one. The private futex flag is not
    // used, since sleepers may be in other processes.
    long ret = syscall(SYS_futex, FutexWord(mEfWordPtr), FUTEX_WAKE_BITSET, INT_MAX, nullptr,
                       nullptr, bitmask);
    if (ret == -1) {
        // Saved before logging, which may change errno.
        status_t status = -errno;
        __android_log_print(ANDROID_LOG_ERROR, kTag, "Error in event flag wake attempt: %s",
                            strerror(errno));
        return status;
    }
    return NO_ERROR;
}

status_t EventFlag::waitHelper(uint32_t bitmask, uint32_t* efState, int64_t timeoutNanoSeconds) {
    uint32_t old = mEfWordPtr->fetch_and(~bitmask, std::memory_order_seq_cst);
    uint32_t setBits = old & bitmask;
    if (setBits != 0) {
        // A wake that came before the wait.
        *efState = setBits;
        return NO_ERROR;
    }

    timespec deadline{};
    timespec* deadlinePtr = nullptr;
    if (timeoutNanoSeconds != 0) {
        // A negative time-out is a deadline that has passed already. The futex's deadline is on
        // CLOCK_MONOTONIC, the one clock its absolute waits take besides the wall clock.
        int64_t now = NanosOn(CLOCK_MONOTONIC);
        int64_t end = timeoutNanoSeconds > INT64_MAX - now ? INT64_MAX : now + timeoutNanoSeconds;
        if (end < 0) end = 0;
        deadline.tv_sec = static_cast<time_t>(end / kNanosPerSecond);
        deadline.tv_nsec = static_cast<long>(end % kNanosPerSecond);
        deadlinePtr = &deadline;
    }

    // Sleeps only while the word still holds what was seen (none of the bits), so a wake between
    // the clearing above and the sleep is not lost. The deadline is absolute, CLOCK_MONOTONIC.
    uint32_t expected = old & ~bitmask;
    long ret = syscall(SYS_futex, FutexWord(mEfWordPtr), FUTEX_WAIT_BITSET, expected, deadlinePtr,
                       nullptr, bitmask);
    if (ret == -1) {
        int error = errno;
        *efState = 0;
        if (error != EAGAIN && error != ETIMEDOUT && error != EINTR) {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "Event flag wait was unsuccessful: %s",
                                strerror(error));
        }
        return -error;
    }
    old = mEfWordPtr->fetch_and(~bitmask, std::memory_order_seq_cst);
    *efState = old & bitmask;
    // Woken, but another waiter took the bits first.
    return *efState == 0 ? -EINTR : NO_ERROR;
}

status_t EventFlag::wait(uint32_t bitmask, uint32_t* efState, int64_t timeoutNanoSeconds,
                         bool retry) {
    if (efState == nullptr || bitmask == 0) return BAD_VALUE;
    if (!retry) return waitHelper(bitmask, efState, timeoutNanoSeconds);

    // The time-out counts on CLOCK_BOOTTIME, and what is left of it is looked at before every
    // wait, the first included: a time-out already spent (a negative one) ends the wait at once,
    // taking no bit.
    const bool shouldTimeOut = timeoutNanoSeconds != 0;
    int64_t previous = shouldTimeOut ? NanosOn(CLOCK_BOOTTIME) : 0;
    while (true) {
        if (shouldTimeOut) {
            int64_t now = NanosOn(CLOCK_BOOTTIME);
            int64_t elapsed = now - previous;
            previous = now;
            // Compared before it is taken off: a time-out near INT64_MIN must not wrap round.
            if (timeoutNanoSeconds <= elapsed) {
                *efState = 0;
                return TIMED_OUT;
            }
            timeoutNanoSeconds -= elapsed;
        }
        status_t status = waitHelper(bitmask, efState, timeoutNanoSeconds);
        if (status != -EAGAIN && status != -EINTR) return status;
    }
}

}  // namespace hardware
}  // namespace android
