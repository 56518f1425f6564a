/*
 * Turns a queue descriptor with signed AIDL fields into unsigned grantors and owned file
 * descriptors, or takes over those of a newly made queue. The converting constructor builds
 * everything in locals and stores it only once each check has passed, so a failure leaves an
 * empty, invalid shim instead of a half-filled one. Nothing is thrown for a rejected descriptor,
 * so callers have to look at isHandleValid() before they rely on the contents.
 */
#pragma once

// The queue's own copy of an AIDL MQDescriptor: the grantors in unsigned form and file descriptors
// that the queue owns.

#include <aidl/android/hardware/common/fmq/MQDescriptor.h>
#include <aidl/android/hardware/common/fmq/SynchronizedReadWrite.h>
#include <aidl/android/hardware/common/fmq/UnsynchronizedWrite.h>
#include <android-base/unique_fd.h>
#include <android/log.h>
#include <fcntl.h>
#include <fmq/MQDescriptorBase.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace android {
namespace details {

// Has no general definition, so a flavour type without a specialisation fails to compile.
template <typename Flavor>
struct FlavorTypeToValue;

template <>
struct FlavorTypeToValue<::aidl::android::hardware::common::fmq::SynchronizedReadWrite> {
    static constexpr hardware::MQFlavor value = hardware::kSynchronizedReadWrite;
};

template <>
struct FlavorTypeToValue<::aidl::android::hardware::common::fmq::UnsynchronizedWrite> {
    static constexpr hardware::MQFlavor value = hardware::kUnsynchronizedWrite;
};

template <typename T, hardware::MQFlavor flavor>
struct AidlMQDescriptorShim {
    // Takes duplicates of the descriptor's file descriptors; the caller keeps the originals.
    // isHandleValid() is false (and the log says why) when a field is negative or a descriptor
    // cannot be duplicated; such a shim holds no file descriptor.
    template <typename Flavor>
    explicit AidlMQDescriptorShim(
        const ::aidl::android::hardware::common::fmq::MQDescriptor<T, Flavor>& desc) {
        // Flavor is deduced from the argument, independently of the class's own flavour, so
        // without this check a descriptor of the other flavour would compile.
        static_assert(FlavorTypeToValue<Flavor>::value == flavor, "flavour mismatch");
        // Must come before the unsigned casts below, which would turn a quantum of -1 into
        // 4294967295.
        if (desc.quantum < 0 || desc.flags < 0) {
            __android_log_print(ANDROID_LOG_ERROR, "FMQ",
                                "MQDescriptor has a negative quantum (%d) or flags (%d)",
                                desc.quantum, desc.flags);
            return;
        }
        std::vector<hardware::GrantorDescriptor> grantors;
        grantors.reserve(desc.grantors.size());
        for (size_t i = 0; i < desc.grantors.size(); ++i) {
            const auto& g = desc.grantors[i];
            if (g.fdIndex < 0 || g.offset < 0 || g.extent < 0) {
                __android_log_print(ANDROID_LOG_ERROR, "FMQ",
                                    "MQDescriptor grantor %zu has a negative field (fdIndex %d, "
                                    "offset %d, extent %lld)",
                                    i, g.fdIndex, g.offset, static_cast<long long>(g.extent));
                return;
            }
            grantors.push_back({0, static_cast<uint32_t>(g.fdIndex),
                                static_cast<uint32_t>(g.offset), static_cast<uint64_t>(g.extent)});
        }
        // Owns the copies while the loop runs: if the third duplication fails, the first two are
        // closed on return.
        std::vector<base::unique_fd> fds;
        fds.reserve(desc.handle.fds.size());
        for (size_t i = 0; i < desc.handle.fds.size(); ++i) {
            int fd = desc.handle.fds[i].get();
            // The copy is close-on-exec, so it does not leak into a program started with exec. A
            // negative fd skips the call and leaves errno unset, hence the separate text in the
            // log line.
            int copy = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
            if (copy < 0) {
                __android_log_print(
                    ANDROID_LOG_ERROR, "FMQ",
                    "MQDescriptor file descriptor %zu (%d) cannot be duplicated: %s", i, fd,
                    fd >= 0 ? strerror(errno) : "not a descriptor");
                return;
            }
            fds.emplace_back(copy);
        }
        // From here on nothing can be rejected; the members change together and mValid is set
        // last.
        mGrantors = std::move(grantors);
        mFds = std::move(fds);
        mQuantum = static_cast<uint32_t>(desc.quantum);
        mFlags = static_cast<uint32_t>(desc.flags);
        mValid = true;
    }

    // A queue that has just been created: takes the file descriptors.
    AidlMQDescriptorShim(std::vector<hardware::GrantorDescriptor> grantors,
                         std::vector<base::unique_fd> fds)
        : mGrantors(std::move(grantors)),
          mFds(std::move(fds)),
          mQuantum(sizeof(T)),
          mFlags(flavor),
          mValid(true) {}

    AidlMQDescriptorShim(const AidlMQDescriptorShim&) = delete;
    AidlMQDescriptorShim& operator=(const AidlMQDescriptorShim&) = delete;
    // Moving hands over the file descriptors without duplicating them; do not use the source
    // afterwards.
    AidlMQDescriptorShim(AidlMQDescriptorShim&&) = default;
    AidlMQDescriptorShim& operator=(AidlMQDescriptorShim&&) = default;

    // Bytes of the data ring.
    size_t getSize() const {
        // The bound check covers an empty or cleared shim, and a descriptor with too few grantors,
        // which passes the constructor.
        return mGrantors.size() > hardware::details::DATAPTRPOS
                   ? static_cast<size_t>(mGrantors[hardware::details::DATAPTRPOS].extent)
                   : 0;
    }
    size_t getQuantum() const { return mQuantum; }
    uint32_t getFlags() const { return mFlags; }
    bool isHandleValid() const { return mValid; }
    size_t countGrantors() const { return mGrantors.size(); }
    const std::vector<hardware::GrantorDescriptor>& grantors() const { return mGrantors; }
    const std::vector<base::unique_fd>& fds() const { return mFds; }

    // Closes the file descriptors; the shim describes no queue any more.
    void clear() {
        // Dropping the unique_fd elements is what closes them; quantum and flags keep their old
        // values.
        mGrantors.clear();
        mFds.clear();
        mValid = false;
    }

private:
    std::vector<hardware::GrantorDescriptor> mGrantors;
    // Same order as in the source handle, because each grantor's fdIndex is a position in this
    // list.
    std::vector<base::unique_fd> mFds;
    uint32_t mQuantum = 0;
    uint32_t mFlags = 0;
    // Starts false so that each early return in the converting constructor leaves the shim
    // invalid.
    bool mValid = false;
};

}  // namespace details
}  // namespace android
