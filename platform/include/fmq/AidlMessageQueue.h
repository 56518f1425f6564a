#pragma once

// The fast message queue as AIDL interfaces pass it: built from, or giving out, an
// aidl::android::hardware::common::fmq::MQDescriptor.

#include <aidl/android/hardware/common/fmq/MQDescriptor.h>
#include <aidl/android/hardware/common/fmq/SynchronizedReadWrite.h>
#include <aidl/android/hardware/common/fmq/UnsynchronizedWrite.h>
#include <android-base/unique_fd.h>
#include <fmq/AidlMQDescriptorShim.h>
#include <fmq/MessageQueueBase.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

namespace android {

using ::aidl::android::hardware::common::fmq::MQDescriptor;
using ::aidl::android::hardware::common::fmq::SynchronizedReadWrite;
using ::aidl::android::hardware::common::fmq::UnsynchronizedWrite;
using ::android::details::AidlMQDescriptorShim;
using ::android::hardware::MQFlavor;

typedef uint64_t RingBufferPosition;

namespace details {

template <typename T, typename = void>
struct HasFixedSize : std::false_type {};
template <typename T>
struct HasFixedSize<T, std::void_t<typename T::fixed_size>> : T::fixed_size {};

}  // namespace details

// Not copyable, not movable: hold it in a std::unique_ptr.
template <typename T, typename U>
struct AidlMessageQueue final
    : public MessageQueueBase<AidlMQDescriptorShim, T, details::FlavorTypeToValue<U>::value> {
    static_assert(std::is_fundamental<T>::value || std::is_enum<T>::value ||
                      details::HasFixedSize<T>::value,
                  "elements must be fundamental, enums or fixed-size parcelables");

    using Base = MessageQueueBase<AidlMQDescriptorShim, T, details::FlavorTypeToValue<U>::value>;
    typedef typename Base::Descriptor Descriptor;

    // Attaches to the queue that `desc` describes, with duplicates of its file descriptors (the
    // caller keeps the originals). An unusable descriptor gives an invalid queue; the log says
    // why.
    AidlMessageQueue(const MQDescriptor<T, U>& desc, bool resetPointers = true)
        : Base(Descriptor(desc), resetPointers) {}

    AidlMessageQueue(size_t numElementsInQueue, bool configureEventFlagWord,
                     android::base::unique_fd bufferFd, size_t bufferSize)
        : Base(numElementsInQueue, configureEventFlagWord, std::move(bufferFd), bufferSize) {}

    AidlMessageQueue(size_t numElementsInQueue, bool configureEventFlagWord = false)
        : Base(numElementsInQueue, configureEventFlagWord) {}

    // A descriptor of this queue with new duplicates of its file descriptors on every call;
    // empty for an invalid queue.
    MQDescriptor<T, U> dupeDesc() {
        MQDescriptor<T, U> desc;
        const Descriptor* shim = Base::getDesc();
        if (shim == nullptr || !shim->isHandleValid()) return desc;
        for (const hardware::GrantorDescriptor& g : shim->grantors()) {
            if (g.offset > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ||
                g.extent > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                return MQDescriptor<T, U>();
            }
            desc.grantors.push_back({static_cast<int32_t>(g.fdIndex),
                                     static_cast<int32_t>(g.offset),
                                     static_cast<int64_t>(g.extent)});
        }
        for (const base::unique_fd& fd : shim->fds()) {
            ::ndk::ScopedFileDescriptor copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
            if (copy.get() < 0) return MQDescriptor<T, U>();
            desc.handle.fds.push_back(std::move(copy));
        }
        desc.quantum = static_cast<int32_t>(shim->getQuantum());
        desc.flags = static_cast<int32_t>(shim->getFlags());
        return desc;
    }

    AidlMessageQueue(const AidlMessageQueue&) = delete;
    AidlMessageQueue& operator=(const AidlMessageQueue&) = delete;
    AidlMessageQueue(AidlMessageQueue&&) = delete;
    AidlMessageQueue& operator=(AidlMessageQueue&&) = delete;
};

}  // namespace android
