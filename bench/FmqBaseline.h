#pragma once

// A baseline of the queue benchmark: writeBlocking under a pthread mutex, as the direct writes
// with room call it, but behind an exported call into a shared library of its own built like
// libJovClient (hidden visibility, position-independent), so that it costs the call into a
// library, which no entry point of libJovClient can avoid, and nothing of the library's own.

#include <aidl/android/hardware/common/fmq/SynchronizedReadWrite.h>
#include <fmq/AidlMessageQueue.h>
#include <fmq/EventFlag.h>

#include <cstddef>
#include <cstdint>

using JovBenchQueue =
    ::android::AidlMessageQueue<int8_t,
                                ::aidl::android::hardware::common::fmq::SynchronizedReadWrite>;

extern "C" {

// writeBlocking of `count` bytes on `queue` (read bit 0x2, write bit 0x1, 500 ms, `flag`) with a
// mutex of the library's own locked and unlocked around it.
bool JovBenchLockedWriteBlocking(JovBenchQueue* queue, ::android::hardware::EventFlag* flag,
                                 const int8_t* data, size_t count);
}
