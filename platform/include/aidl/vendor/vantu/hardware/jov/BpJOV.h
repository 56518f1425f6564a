/*
 * Declares the client-side proxy for IJOV, bound for life to the binder it was built with, which
 * BpCInterface keeps and hands back from asBinder(). The version and hash caches are per proxy, so
 * two proxies of one remote each fill their own.
 */
#pragma once

#include <aidl/vendor/vantu/hardware/jov/IJOV.h>
#include <android/binder_ibinder.h>

#include <atomic>
#include <mutex>
#include <string>

namespace aidl {
namespace vendor {
namespace vantu {
namespace hardware {
namespace jov {

class BpJOV : public ::ndk::BpCInterface<IJOV> {
public:
    // The base class copies binder and so takes a strong reference of its own; the caller may drop
    // its SpAIBinder while the proxy lives.
    explicit BpJOV(const ::ndk::SpAIBinder& binder);
    virtual ~BpJOV();

    ::ndk::ScopedAStatus SetCallback(const std::string& in_name,
                                     const std::shared_ptr<IJOVCallback>& in_callback,
                                     int32_t* _aidl_return) override;
    ::ndk::ScopedAStatus RunCommand(const std::string& in_caller, const std::string& in_cmd,
                                    const std::vector<uint8_t>& in_data,
                                    std::vector<uint8_t>* out_output,
                                    int32_t* _aidl_return) override;
    ::ndk::ScopedAStatus GetData(const std::string& in_name, int32_t in_arg,
                                 std::vector<uint8_t>* out_output, int32_t* _aidl_return) override;
    ::ndk::ScopedAStatus ConfigureFmqSyncInput(
        int32_t in_size,
        ::aidl::android::hardware::common::fmq::MQDescriptor<
            int8_t, ::aidl::android::hardware::common::fmq::SynchronizedReadWrite>* out_desc,
        int32_t* _aidl_return) override;
    ::ndk::ScopedAStatus getInterfaceVersion(int32_t* _aidl_return) override;
    ::ndk::ScopedAStatus getInterfaceHash(std::string* _aidl_return) override;

private:
    // The remote's version and hash, fetched once.
    std::atomic<int32_t> _aidl_cached_version{-1};
    std::string _aidl_cached_hash = "-1";
    // Guards _aidl_cached_hash: a std::string must not be read while another thread assigns it,
    // whereas the version is a single int32_t and fits in an atomic.
    std::mutex _aidl_cached_hash_mutex;
};

}  // namespace jov
}  // namespace hardware
}  // namespace vantu
}  // namespace vendor
}  // namespace aidl
