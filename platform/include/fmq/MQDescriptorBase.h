#pragma once

// What a queue's descriptor is made of, independent of how it travels: the flavours and the
// regions (grantors) of the shared memory.

#include <cstddef>
#include <cstdint>

namespace android {
namespace hardware {

enum MQFlavor : uint32_t {
    // One writer and one reader; a write never overwrites what is not read yet.
    kSynchronizedReadWrite = 0x01,
    // One writer, any number of readers; the writer overwrites and a slow reader loses data.
    kUnsynchronizedWrite = 0x02,
};

// One region of the shared memory: `extent` bytes at `offset` into file descriptor `fdIndex`.
struct GrantorDescriptor {
    uint32_t flags = 0;
    uint32_t fdIndex = 0;
    uint32_t offset = 0;
    uint64_t extent = 0;
};

namespace details {

// The fixed positions of the grantors. The event-flag word is optional.
enum GrantorType : int { READPTRPOS = 0, WRITEPTRPOS, DATAPTRPOS, EVFLAGWORDPOS };

static constexpr size_t kMinGrantorCount = DATAPTRPOS + 1;
static constexpr size_t kMinGrantorCountForEvFlagSupport = EVFLAGWORDPOS + 1;

// Regions start on 64-bit boundaries, so that the counters can be 64-bit atomics.
static constexpr uint64_t kQueueAlignment = 8;

static inline bool isAlignedToWordBoundary(uint64_t offset) {
    return offset % kQueueAlignment == 0;
}

static inline uint64_t alignToWordBoundary(uint64_t length) {
    return (length + kQueueAlignment - 1) / kQueueAlignment * kQueueAlignment;
}

}  // namespace details
}  // namespace hardware
}  // namespace android
