/*
 * Defines the contract between callers and implementers of the service: four calls numbered by
 * transaction code, plus version and hash queries. Callers hold a shared_ptr to IJOV and need not
 * know whether a local object or a BpJOV proxy is behind it. Each of the four calls reports
 * binder-level success in its ScopedAStatus and a separate int32_t result through _aidl_return, so
 * a caller has both to look at. A client hands in its IJOVCallback through SetCallback, and
 * ConfigureFmqSyncInput gives back the descriptor of a message queue.
 */
#pragma once

// Interface code for vendor.vantu.hardware.jov.IJOV, in the shape of the NDK backend.

#include <aidl/android/hardware/common/fmq/MQDescriptor.h>
#include <aidl/android/hardware/common/fmq/SynchronizedReadWrite.h>
#include <aidl/vendor/vantu/hardware/jov/IJOVCallback.h>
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

// A declaration is enough here, as DefaultDelegator only names the type.
class IJOVDelegator;

class IJOV : public ::ndk::ICInterface {
public:
    typedef IJOVDelegator DefaultDelegator;
    // Also the first part of service names: BnCInterface::makeServiceName("default") yields this
    // text followed by /default.
    static const char* descriptor;
    IJOV();
    virtual ~IJOV();

    static const int32_t version = 1;
    static inline const std::string hash = "4f7eb81d09039d76d8d96fd6f3e6e9d816f98c03";
    // FIRST_CALL_TRANSACTION is 1, so the four codes are 1, 2, 3 and 4. Both processes must agree
    // on them: after a reordering, a GetData call (3) from a client built earlier would reach
    // another method.
    static constexpr uint32_t TRANSACTION_SetCallback = FIRST_CALL_TRANSACTION + 0;
    static constexpr uint32_t TRANSACTION_RunCommand = FIRST_CALL_TRANSACTION + 1;
    static constexpr uint32_t TRANSACTION_GetData = FIRST_CALL_TRANSACTION + 2;
    static constexpr uint32_t TRANSACTION_ConfigureFmqSyncInput = FIRST_CALL_TRANSACTION + 3;

    static std::shared_ptr<IJOV> fromBinder(const ::ndk::SpAIBinder& binder);
    static binder_status_t writeToParcel(AParcel* parcel, const std::shared_ptr<IJOV>& instance);
    static binder_status_t readFromParcel(const AParcel* parcel, std::shared_ptr<IJOV>* instance);
    static bool setDefaultImpl(const std::shared_ptr<IJOV>& impl);
    static const std::shared_ptr<IJOV>& getDefaultImpl();

    virtual ::ndk::ScopedAStatus SetCallback(const std::string& in_name,
                                             const std::shared_ptr<IJOVCallback>& in_callback,
                                             int32_t* _aidl_return) = 0;
    virtual ::ndk::ScopedAStatus RunCommand(const std::string& in_caller, const std::string& in_cmd,
                                            const std::vector<uint8_t>& in_data,
                                            std::vector<uint8_t>* out_output,
                                            int32_t* _aidl_return) = 0;
    virtual ::ndk::ScopedAStatus GetData(const std::string& in_name, int32_t in_arg,
                                         std::vector<uint8_t>* out_output,
                                         int32_t* _aidl_return) = 0;
    // The queue's elements are int8_t, so its element counts are byte counts. With
    // SynchronizedReadWrite, a write that does not fit fails instead of overwriting unread data.
    virtual ::ndk::ScopedAStatus ConfigureFmqSyncInput(
        int32_t in_size,
        ::aidl::android::hardware::common::fmq::MQDescriptor<
            int8_t, ::aidl::android::hardware::common::fmq::SynchronizedReadWrite>* out_desc,
        int32_t* _aidl_return) = 0;
    virtual ::ndk::ScopedAStatus getInterfaceVersion(int32_t* _aidl_return) = 0;
    virtual ::ndk::ScopedAStatus getInterfaceHash(std::string* _aidl_return) = 0;

private:
    // One slot for the whole process, not one per object.
    static std::shared_ptr<IJOV> default_impl;
};

// Implements every pure virtual of IJOV, asBinder and isRemote included, so it can be
// instantiated, or subclassed with just some calls overridden. It derives from IJOV directly and
// so has none of BnCInterface's binder creation.
class IJOVDefault : public IJOV {
public:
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
    ::ndk::SpAIBinder asBinder() override;
    bool isRemote() override;
};

}  // namespace jov
}  // namespace hardware
}  // namespace vantu
}  // namespace vendor
}  // namespace aidl
