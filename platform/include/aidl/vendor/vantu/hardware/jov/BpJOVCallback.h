/*
 * Declares the proxy for calling OnJovEvents on a callback object through its binder; BpCInterface
 * holds the strong reference, while the version and hash caches belong to each proxy.
 */
#pragma once

#include <aidl/vendor/vantu/hardware/jov/IJOVCallback.h>
#include <android/binder_ibinder.h>

#include <atomic>
#include <mutex>
#include <string>

namespace aidl {
namespace vendor {
namespace vantu {
namespace hardware {
namespace jov {

class BpJOVCallback : public ::ndk::BpCInterface<IJOVCallback> {
public:
    explicit BpJOVCallback(const ::ndk::SpAIBinder& binder);
    virtual ~BpJOVCallback();

    ::ndk::ScopedAStatus OnJovEvents(const std::string& in_name, int32_t in_arg1, int32_t in_arg2,
                                     const std::vector<int32_t>& in_values) override;
    ::ndk::ScopedAStatus getInterfaceVersion(int32_t* _aidl_return) override;
    ::ndk::ScopedAStatus getInterfaceHash(std::string* _aidl_return) override;

private:
    // The remote's version and hash, fetched once.
    std::atomic<int32_t> _aidl_cached_version{-1};
    std::string _aidl_cached_hash = "-1";
    // Hold this around every access to _aidl_cached_hash, since a proxy may be shared between
    // threads and the string has no atomic form.
    std::mutex _aidl_cached_hash_mutex;
};

}  // namespace jov
}  // namespace hardware
}  // namespace vantu
}  // namespace vendor
}  // namespace aidl
