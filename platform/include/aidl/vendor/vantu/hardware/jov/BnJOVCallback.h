/*
 * Provides the base class for local receivers of IJOVCallback events and a delegator that hands
 * OnJovEvents to another receiver. Version and hash are final in the base, so the delegator does
 * not forward them.
 */
#pragma once

#include <aidl/vendor/vantu/hardware/jov/IJOVCallback.h>
#include <android/binder_ibinder.h>

namespace aidl {
namespace vendor {
namespace vantu {
namespace hardware {
namespace jov {

class BnJOVCallback : public ::ndk::BnCInterface<IJOVCallback> {
public:
    BnJOVCallback();
    virtual ~BnJOVCallback();
    ::ndk::ScopedAStatus getInterfaceVersion(int32_t* _aidl_return) final;
    ::ndk::ScopedAStatus getInterfaceHash(std::string* _aidl_return) final;

protected:
    ::ndk::SpAIBinder createBinder() override;
};

// Forwards every call to another implementation.
class IJOVCallbackDelegator : public BnJOVCallback {
public:
    // Keeps impl alive through shared ownership; pass a non-null pointer, because OnJovEvents
    // dereferences it directly.
    explicit IJOVCallbackDelegator(const std::shared_ptr<IJOVCallback>& impl) : _impl(impl) {}

    ::ndk::ScopedAStatus OnJovEvents(const std::string& in_name, int32_t in_arg1, int32_t in_arg2,
                                     const std::vector<int32_t>& in_values) override {
        return _impl->OnJovEvents(in_name, in_arg1, in_arg2, in_values);
    }

private:
    std::shared_ptr<IJOVCallback> _impl;
};

}  // namespace jov
}  // namespace hardware
}  // namespace vantu
}  // namespace vendor
}  // namespace aidl
