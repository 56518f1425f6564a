/*
 * Defines the interface for events that flow back to a client, the reverse direction of IJOV,
 * whose SetCallback takes an object of this type. Its event call is oneway, so it has no
 * _aidl_return or out parameter, and an OK status from a remote call says only that the event was
 * sent, not that the receiver handled it.
 */
#pragma once

// Interface code for vendor.vantu.hardware.jov.IJOVCallback, in the shape of the NDK backend.

#include <android/binder_interface_utils.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace aidl {
namespace vendor {
namespace vantu {
namespace hardware {
namespace jov {

class IJOVCallbackDelegator;

class IJOVCallback : public ::ndk::ICInterface {
public:
    typedef IJOVCallbackDelegator DefaultDelegator;
    static const char* descriptor;
    IJOVCallback();
    virtual ~IJOVCallback();

    static const int32_t version = 1;
    static inline const std::string hash = "4f7eb81d09039d76d8d96fd6f3e6e9d816f98c03";
    // This is code 1, the same number as IJOV::TRANSACTION_SetCallback. The two do not clash,
    // because codes are scoped to an interface and the interface token is checked before the
    // handler runs.
    static constexpr uint32_t TRANSACTION_OnJovEvents = FIRST_CALL_TRANSACTION + 0;

    static std::shared_ptr<IJOVCallback> fromBinder(const ::ndk::SpAIBinder& binder);
    static binder_status_t writeToParcel(AParcel* parcel,
                                         const std::shared_ptr<IJOVCallback>& instance);
    static binder_status_t readFromParcel(const AParcel* parcel,
                                          std::shared_ptr<IJOVCallback>* instance);
    static bool setDefaultImpl(const std::shared_ptr<IJOVCallback>& impl);
    static const std::shared_ptr<IJOVCallback>& getDefaultImpl();

    // oneway: a remote call returns once sent.
    virtual ::ndk::ScopedAStatus OnJovEvents(const std::string& in_name, int32_t in_arg1,
                                             int32_t in_arg2,
                                             const std::vector<int32_t>& in_values) = 0;
    virtual ::ndk::ScopedAStatus getInterfaceVersion(int32_t* _aidl_return) = 0;
    virtual ::ndk::ScopedAStatus getInterfaceHash(std::string* _aidl_return) = 0;

private:
    // Shared by the whole process and separate from IJOV's slot, so a default set for one
    // interface leaves the other untouched.
    static std::shared_ptr<IJOVCallback> default_impl;
};

// Complete enough to instantiate; a subclass can override OnJovEvents alone.
class IJOVCallbackDefault : public IJOVCallback {
public:
    ::ndk::ScopedAStatus OnJovEvents(const std::string& in_name, int32_t in_arg1, int32_t in_arg2,
                                     const std::vector<int32_t>& in_values) override;
    ::ndk::ScopedAStatus getInterfaceVersion(int32_t* _aidl_return) override;
    ::ndk::ScopedAStatus getInterfaceHash(std::string* _aidl_return) override;
    ::ndk::SpAIBinder asBinder() override;
    bool isRemote() override;
};

}  // namespace jov
}  // namespace hardware
}  // namespace vantu
}  // namespace vendor
}  // namespace aidl
