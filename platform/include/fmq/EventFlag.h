#pragma once

// A set of 32 notification bits in one word, usually in a queue's shared memory, on which threads
// of any process that maps the word can wait and wake each other (futexes on the word itself, not
// private to the process).

#include <utils/Errors.h>

#include <atomic>
#include <cstdint>

namespace android {
namespace hardware {

struct EventFlag {
    // Wraps an existing word (typically a queue's getEventFlagWord()); the word is neither owned
    // nor unmapped by the flag. BAD_VALUE for a null word or a null `eventFlag`, which is then
    // left null.
    static status_t createEventFlag(std::atomic<uint32_t>* efWordPtr, EventFlag** eventFlag);

    // Frees the flag and sets *eventFlag to null; BAD_VALUE if either is null. Delete a flag
    // before the queue whose word it wraps goes away.
    static status_t deleteEventFlag(EventFlag** eventFlag);

    // Sets the bits and wakes every waiter on any of them, in any process; no system call when
    // they were all pending already. A zero mask does nothing and succeeds. -errno on failure.
    status_t wake(uint32_t bitmask);

    // Takes (clears and reports in *efState) whichever requested bits are set; when none is,
    // blocks until a wake on one of them, for at most `timeoutNanoSeconds` (0: no limit).
    // NO_ERROR with *efState set; BAD_VALUE for a zero mask or a null efState; TIMED_OUT.
    // Without `retry`, a wake that left no requested bit (another waiter took it) gives -EINTR
    // and a word that changed before the sleep gives -EAGAIN, with *efState 0; with `retry` these
    // are absorbed and the wait goes on with what is left of the time-out, counted on
    // CLOCK_BOOTTIME and looked at before every wait, the first included: with `retry` a time-out
    // already spent (a negative one) gives TIMED_OUT at once with *efState 0, taking no bit, even
    // a requested bit that is set.
    status_t wait(uint32_t bitmask, uint32_t* efState, int64_t timeoutNanoSeconds = 0,
                  bool retry = false);

private:
    explicit EventFlag(std::atomic<uint32_t>* efWordPtr);
    // Only deleteEventFlag (or the queue that owns the flag) destroys a flag.
    ~EventFlag();
    EventFlag(const EventFlag&) = delete;
    EventFlag& operator=(const EventFlag&) = delete;

    status_t waitHelper(uint32_t bitmask, uint32_t* efState, int64_t timeoutNanoSeconds);

    std::atomic<uint32_t>* mEfWordPtr;

    // A queue makes its own flag without it counting as a flag its user created.
    friend struct EventFlagFactory;
};

}  // namespace hardware
}  // namespace android
