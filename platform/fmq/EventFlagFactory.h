#pragma once

#include <fmq/EventFlag.h>

#include <atomic>
#include <cstdint>

namespace android {
namespace hardware {

// Creates the flag that a queue owns on its own word. Unlike EventFlag::createEventFlag it is not
// traced: the trace shows the flags that the queue's users create.
struct EventFlagFactory {
    static EventFlag* Create(std::atomic<uint32_t>* efWordPtr);
    static void Destroy(EventFlag* flag);
};

}  // namespace hardware
}  // namespace android
