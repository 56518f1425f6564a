#pragma once

// android.hardware.common.fmq.SynchronizedReadWrite: an enum used only as the flavour tag of a
// queue.

#include <cstdint>
#include <string>

namespace aidl {
namespace android {
namespace hardware {
namespace common {
namespace fmq {

enum class SynchronizedReadWrite : int8_t {
    EMPTY = 0,
};

inline std::string toString(SynchronizedReadWrite val) {
    switch (val) {
        case SynchronizedReadWrite::EMPTY:
            return "EMPTY";
        default:
            return std::to_string(static_cast<int8_t>(val));
    }
}

}  // namespace fmq
}  // namespace common
}  // namespace hardware
}  // namespace android
}  // namespace aidl
