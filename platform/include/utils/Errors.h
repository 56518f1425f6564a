#pragma once

// Status values of the platform's utility and queue code: 0 for success, a negative errno
// otherwise.

#include <errno.h>
#include <stdint.h>

namespace android {

typedef int32_t status_t;

enum {
    OK = 0,
    NO_ERROR = OK,
    NO_MEMORY = -ENOMEM,
    BAD_VALUE = -EINVAL,
    TIMED_OUT = -ETIMEDOUT,
};

}  // namespace android
