/*
 * Provides the base class for local implementations of IJOV, plus a delegator that passes the four
 * interface calls to another IJOV. An implementation derives from BnJOV and overrides those calls,
 * while the version and hash methods are final and cannot be changed. A delegator therefore
 * answers these two from its own base and does not ask the wrapped object.
 */
#pragma once

#include <aidl/vendor/vantu/hardware/jov/IJOV.h>
#include <android/binder_ibinder.h>

namespace aidl {
namespace vendor {
namespace vantu {
namespace hardware {
namespace jov {

class BnJOV : public ::ndk::BnCInterface<IJOV> {
public:
    BnJOV();
    virtual ~BnJOV();
    ::ndk::ScopedAStatus getInterfaceVersion(int32_t* _aidl_return) final;
    ::ndk::ScopedAStatus getInterfaceHash(std::string* _aidl_return) final;

protected:
    ::ndk::SpAIBinder createBinder() override;
};

// Forwards every call to another implementation.
class IJOVDelegator : public BnJOV {
public:
    // Shares ownership of impl, which stays alive as long as the delegator does. It must not be
    // null, since the forwarding methods use it without a check.
    explicit IJOVDelegator(const std::shared_ptr<IJOV>& impl) : _impl(impl) {}

    ::ndk::ScopedAStatus SetCallback(const std::string& in_name,
                                     const std::shared_ptr<IJOVCallback>& in_callback,
                                     int32_t* _aidl_return) override {
        // Arguments, output pointers and the returned status pass through unchanged, so errors
        // from the wrapped object reach the caller as they are.
        return _impl->SetCallback(in_name, in_callback, _aidl_return);
    }
    ::ndk::ScopedAStatus RunCommand(const std::string& in_caller, const std::string& in_cmd,
                                    const std::vector<uint8_t>& in_data,
                                    std::vector<uint8_t>* out_output,
                                    int32_t* _aidl_return) override {
        return _impl->RunCommand(in_caller, in_cmd, in_data, out_output, _aidl_return);
    }
    ::ndk::ScopedAStatus GetData(const std::string& in_name, int32_t in_arg,
                                 std::vector<uint8_t>* out_output, int32_t* _aidl_return) override {
        return _impl->GetData(in_name, in_arg, out_output, _aidl_return);
    }
    ::ndk::ScopedAStatus ConfigureFmqSyncInput(
        int32_t in_size,
        ::aidl::android::hardware::common::fmq::MQDescriptor<
            int8_t, ::aidl::android::hardware::common::fmq::SynchronizedReadWrite>* out_desc,
        int32_t* _aidl_return) override {
        return _impl->ConfigureFmqSyncInput(in_size, out_desc, _aidl_return);
    }

private:
    std::shared_ptr<IJOV> _impl;
};

}  // namespace jov
}  // namespace hardware
}  // namespace vantu
}  // namespace vendor
}  // namespace aidl
