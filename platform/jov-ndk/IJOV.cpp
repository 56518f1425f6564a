// Interface code for vendor.vantu.hardware.jov.IJOV: class, stub dispatch and proxy.

#include <aidl/vendor/vantu/hardware/jov/BnJOV.h>
#include <aidl/vendor/vantu/hardware/jov/BpJOV.h>
#include <aidl/vendor/vantu/hardware/jov/IJOV.h>

#include "JovParcel.h"

namespace aidl {
namespace vendor {
namespace vantu {
namespace hardware {
namespace jov {

namespace {

using FmqDescriptor = ::aidl::android::hardware::common::fmq::MQDescriptor<
    int8_t, ::aidl::android::hardware::common::fmq::SynchronizedReadWrite>;

// Writes the reply of a two-way call: the status, then (only when it is ok) the results.
template <typename WriteResults>
binder_status_t WriteReply(AParcel* out, const ::ndk::ScopedAStatus& result,
                           WriteResults&& writeResults) {
    binder_status_t status = AParcel_writeStatusHeader(out, result.get());
    // An exception from the implementation is not a transport failure: the header already carries
    // it, so STATUS_OK goes back and the reply ends there. With a service error, for example,
    // status is STATUS_OK and result is not ok, so the caller gets a complete reply holding just
    // the header. Any other status here means the header itself could not be written.
    if (status != STATUS_OK || !result.isOk()) return status;
    return writeResults();
}

// Each case reads the arguments in the order the matching BpJOV method writes them, calls the
// implementation, then writes the reply. A failed read breaks out with its status before the
// implementation is called. Changing the order of reads or writes here means changing BpJOV in
// step, since the parcel carries no field names.
binder_status_t OnTransact(AIBinder* binder, transaction_code_t code, const AParcel* in,
                           AParcel* out) {
    // The cast relies on g_clazz: binders of that class are made in BnJOV::createBinder, which
    // stores the BnJOV itself as the user data that asInterface gets back.
    std::shared_ptr<BnJOV> impl =
        std::static_pointer_cast<BnJOV>(::ndk::ICInterface::asInterface(binder));
    if (impl == nullptr) return STATUS_UNEXPECTED_NULL;
    // The switch has no default case, so a code that matches nothing returns this value with the
    // reply untouched.
    binder_status_t status = STATUS_UNKNOWN_TRANSACTION;
    switch (code) {
        case IJOV::TRANSACTION_SetCallback: {
            std::string inName;
            std::shared_ptr<IJOVCallback> inCallback;
            // Starting at 0 gives the reply a defined value even if the implementation returns ok
            // without setting it.
            int32_t ret = 0;
            status = parcel::ReadString(in, &inName);
            if (status != STATUS_OK) break;
            status = IJOVCallback::readFromParcel(in, &inCallback);
            if (status != STATUS_OK) break;
            ::ndk::ScopedAStatus result = impl->SetCallback(inName, inCallback, &ret);
            // The lambda runs after the header and is skipped when the result is not ok, so a
            // failed call never sends ret.
            status = WriteReply(out, result, [&] { return AParcel_writeInt32(out, ret); });
            break;
        }
        case IJOV::TRANSACTION_RunCommand: {
            std::string inCaller;
            std::string inCmd;
            std::vector<uint8_t> inData;
            std::vector<uint8_t> outOutput;
            int32_t ret = 0;
            status = parcel::ReadString(in, &inCaller);
            if (status != STATUS_OK) break;
            status = parcel::ReadString(in, &inCmd);
            if (status != STATUS_OK) break;
            status = parcel::ReadBytes(in, &inData);
            if (status != STATUS_OK) break;
            // The caller sends just the length of its output vector, not the contents. A 16-byte
            // vector on the caller's side arrives here as the number 16, and the implementation is
            // handed a vector of that length to fill.
            status = parcel::ResizeVector(in, &outOutput);
            if (status != STATUS_OK) break;
            ::ndk::ScopedAStatus result =
                impl->RunCommand(inCaller, inCmd, inData, &outOutput, &ret);
            status = WriteReply(out, result, [&] {
                // The return value precedes the out parameter, although RunCommand takes them the
                // other way round. BpJOV::RunCommand reads them in this same order.
                binder_status_t s = AParcel_writeInt32(out, ret);
                if (s != STATUS_OK) return s;
                // The vector goes out as the implementation left it, so its length may differ from
                // the one the caller asked for.
                return parcel::WriteBytes(out, outOutput);
            });
            break;
        }
        case IJOV::TRANSACTION_GetData: {
            std::string inName;
            int32_t inArg = 0;
            std::vector<uint8_t> outOutput;
            int32_t ret = 0;
            status = parcel::ReadString(in, &inName);
            if (status != STATUS_OK) break;
            status = AParcel_readInt32(in, &inArg);
            if (status != STATUS_OK) break;
            status = parcel::ResizeVector(in, &outOutput);
            if (status != STATUS_OK) break;
            ::ndk::ScopedAStatus result = impl->GetData(inName, inArg, &outOutput, &ret);
            // Same reply layout as RunCommand: ret first, then the bytes.
            status = WriteReply(out, result, [&] {
                binder_status_t s = AParcel_writeInt32(out, ret);
                if (s != STATUS_OK) return s;
                return parcel::WriteBytes(out, outOutput);
            });
            break;
        }
        case IJOV::TRANSACTION_ConfigureFmqSyncInput: {
            int32_t inSize = 0;
            FmqDescriptor outDesc;
            int32_t ret = 0;
            status = AParcel_readInt32(in, &inSize);
            if (status != STATUS_OK) break;
            ::ndk::ScopedAStatus result = impl->ConfigureFmqSyncInput(inSize, &outDesc, &ret);
            status = WriteReply(out, result, [&] {
                binder_status_t s = AParcel_writeInt32(out, ret);
                if (s != STATUS_OK) return s;
                // The descriptor follows ret and is sent whatever value ret has, since a non-zero
                // ret is still an ok status. A caller has to look at ret as well as the status.
                return parcel::WriteParcelable(out, outDesc);
            });
            break;
        }
        // This code and the hash code below come from the parcel helpers, not from IJOV's own
        // methods. They take no arguments, so nothing is read from the incoming parcel.
        case parcel::kGetInterfaceVersion: {
            int32_t ret = 0;
            ::ndk::ScopedAStatus result = impl->getInterfaceVersion(&ret);
            status = WriteReply(out, result, [&] { return AParcel_writeInt32(out, ret); });
            break;
        }
        case parcel::kGetInterfaceHash: {
            std::string ret;
            ::ndk::ScopedAStatus result = impl->getInterfaceHash(&ret);
            status = WriteReply(out, result, [&] { return parcel::WriteString(out, ret); });
            break;
        }
    }
    return status;
}

// One class object serves the whole process: createBinder tags new binders with it and fromBinder
// checks against it. IJOV::descriptor is defined further down, but it is initialized from a
// literal at compile time, so it is already set when this dynamic initializer runs.
AIBinder_Class* const g_clazz = ::ndk::ICInterface::defineClass(IJOV::descriptor, OnTransact);

}  // namespace

// --- IJOV ---------------------------------------------------------------------------------------

const char* IJOV::descriptor = "vendor.vantu.hardware.jov.IJOV";
// The value is given in the class; this definition provides the storage needed when the constant
// is bound to a reference.
const int32_t IJOV::version;
// Shared by all BpJOV proxies in the process. While it is null, their fallback lambdas return
// nullopt.
std::shared_ptr<IJOV> IJOV::default_impl = nullptr;

IJOV::IJOV() {}
IJOV::~IJOV() {}

std::shared_ptr<IJOV> IJOV::fromBinder(const ::ndk::SpAIBinder& binder) {
    // Refuses null, a binder of another interface and a dead remote.
    if (!AIBinder_associateClass(binder.get(), g_clazz)) return nullptr;
    // Non-null when the object lives in this process. The caller then gets the implementation
    // itself, and its calls run directly, without parcels or OnTransact.
    std::shared_ptr<::ndk::ICInterface> local = ::ndk::ICInterface::asInterface(binder.get());
    if (local) return std::static_pointer_cast<IJOV>(local);
    // Each call for a remote binder makes a new proxy, so pointer equality of two results does not
    // tell whether they refer to the same service; compare the binders for that.
    return ::ndk::SharedRefBase::make<BpJOV>(binder);
}

binder_status_t IJOV::writeToParcel(AParcel* parcel, const std::shared_ptr<IJOV>& instance) {
    // A null instance is written as a null binder instead of failing, and readFromParcel turns it
    // back into a null instance.
    return AParcel_writeStrongBinder(parcel, instance ? instance->asBinder().get() : nullptr);
}

binder_status_t IJOV::readFromParcel(const AParcel* parcel, std::shared_ptr<IJOV>* instance) {
    ::ndk::SpAIBinder binder;
    // getR hands out the address of the wrapped pointer, so the strong reference read from the
    // parcel belongs to binder and is released at the end of the scope.
    binder_status_t status = AParcel_readStrongBinder(parcel, binder.getR());
    if (status != STATUS_OK) return status;
    *instance = IJOV::fromBinder(binder);
    // STATUS_OK says that a binder was read, not that it was usable: when fromBinder refuses it,
    // *instance is null and the status is still ok. On a failed read above, *instance keeps its
    // old value.
    return STATUS_OK;
}

bool IJOV::setDefaultImpl(const std::shared_ptr<IJOV>& impl) {
    // Null is refused, so a default can be replaced by a later call but not removed.
    if (!impl) return false;
    IJOV::default_impl = impl;
    return true;
}

const std::shared_ptr<IJOV>& IJOV::getDefaultImpl() {
    // The reference is to the static itself, so a later setDefaultImpl shows through it.
    return IJOV::default_impl;
}

// --- IJOVDefault --------------------------------------------------------------------------------

::ndk::ScopedAStatus IJOVDefault::SetCallback(const std::string& /*in_name*/,
                                              const std::shared_ptr<IJOVCallback>& /*in_callback*/,
                                              int32_t* /*_aidl_return*/) {
    // The same status a stub gives for a code it does not know. A default implementation derived
    // from this class can override just the methods it supports; the rest report themselves as
    // unsupported and leave the outputs untouched.
    return ::ndk::ScopedAStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION);
}

::ndk::ScopedAStatus IJOVDefault::RunCommand(const std::string& /*in_caller*/,
                                             const std::string& /*in_cmd*/,
                                             const std::vector<uint8_t>& /*in_data*/,
                                             std::vector<uint8_t>* /*out_output*/,
                                             int32_t* /*_aidl_return*/) {
    return ::ndk::ScopedAStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION);
}

::ndk::ScopedAStatus IJOVDefault::GetData(const std::string& /*in_name*/, int32_t /*in_arg*/,
                                          std::vector<uint8_t>* /*out_output*/,
                                          int32_t* /*_aidl_return*/) {
    return ::ndk::ScopedAStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION);
}

::ndk::ScopedAStatus IJOVDefault::ConfigureFmqSyncInput(int32_t /*in_size*/,
                                                        FmqDescriptor* /*out_desc*/,
                                                        int32_t* /*_aidl_return*/) {
    return ::ndk::ScopedAStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION);
}

::ndk::ScopedAStatus IJOVDefault::getInterfaceVersion(int32_t* _aidl_return) {
    *_aidl_return = 0;
    return ::ndk::ScopedAStatus::ok();
}

::ndk::ScopedAStatus IJOVDefault::getInterfaceHash(std::string* _aidl_return) {
    *_aidl_return = "";
    return ::ndk::ScopedAStatus::ok();
}

::ndk::SpAIBinder IJOVDefault::asBinder() {
    // There is no binder behind this object, so passing it to IJOV::writeToParcel writes a null
    // binder.
    return ::ndk::SpAIBinder();
}

bool IJOVDefault::isRemote() {
    return false;
}

// --- BnJOV --------------------------------------------------------------------------------------

BnJOV::BnJOV() {}
BnJOV::~BnJOV() {}

::ndk::SpAIBinder BnJOV::createBinder() {
    // AIBinder_new returns one strong reference, which the SpAIBinder below takes over. The this
    // pointer becomes the user data from which OnTransact recovers the implementation.
    AIBinder* binder = AIBinder_new(g_clazz, static_cast<void*>(this));
    return ::ndk::SpAIBinder(binder);
}

::ndk::ScopedAStatus BnJOV::getInterfaceVersion(int32_t* _aidl_return) {
    *_aidl_return = IJOV::version;
    return ::ndk::ScopedAStatus::ok();
}

::ndk::ScopedAStatus BnJOV::getInterfaceHash(std::string* _aidl_return) {
    *_aidl_return = IJOV::hash;
    return ::ndk::ScopedAStatus::ok();
}

// --- BpJOV --------------------------------------------------------------------------------------

BpJOV::BpJOV(const ::ndk::SpAIBinder& binder) : BpCInterface(binder) {}
BpJOV::~BpJOV() {}

::ndk::ScopedAStatus BpJOV::SetCallback(const std::string& in_name,
                                        const std::shared_ptr<IJOVCallback>& in_callback,
                                        int32_t* _aidl_return) {
    // The three lambdas write the arguments, read the results and offer a fallback. The first two
    // mirror the SetCallback case of OnTransact.
    return parcel::Transact(
        asBinder(), TRANSACTION_SetCallback, 0,
        [&](AParcel* in) {
            binder_status_t status = parcel::WriteString(in, in_name);
            if (status != STATUS_OK) return status;
            return IJOVCallback::writeToParcel(in, in_callback);
        },
        [&](const AParcel* out) { return AParcel_readInt32(out, _aidl_return); },
        [&]() -> std::optional<::ndk::ScopedAStatus> {
            // nullopt means that no default is installed, which differs from a default that
            // answers with an error status. An installed default gets the same arguments and
            // writes straight into the caller's outputs.
            if (!getDefaultImpl()) return std::nullopt;
            return getDefaultImpl()->SetCallback(in_name, in_callback, _aidl_return);
        });
}

::ndk::ScopedAStatus BpJOV::RunCommand(const std::string& in_caller, const std::string& in_cmd,
                                       const std::vector<uint8_t>& in_data,
                                       std::vector<uint8_t>* out_output, int32_t* _aidl_return) {
    return parcel::Transact(
        asBinder(), TRANSACTION_RunCommand, 0,
        [&](AParcel* in) {
            binder_status_t status = parcel::WriteString(in, in_caller);
            if (status != STATUS_OK) return status;
            status = parcel::WriteString(in, in_cmd);
            if (status != STATUS_OK) return status;
            status = parcel::WriteBytes(in, in_data);
            if (status != STATUS_OK) return status;
            // out_output must point to a vector even though it is an output: its current length is
            // sent so that the stub can size its own. A vector of 64 bytes adds the number 64 to
            // the parcel, not 64 bytes of content.
            return parcel::WriteVectorSize(in, *out_output);
        },
        [&](const AParcel* out) {
            // If this read fails, out_output is left as it was; if the next one fails,
            // _aidl_return has already been overwritten. The outputs mean something only when the
            // returned status is ok.
            binder_status_t status = AParcel_readInt32(out, _aidl_return);
            if (status != STATUS_OK) return status;
            return parcel::ReadBytes(out, out_output);
        },
        [&]() -> std::optional<::ndk::ScopedAStatus> {
            if (!getDefaultImpl()) return std::nullopt;
            return getDefaultImpl()->RunCommand(in_caller, in_cmd, in_data, out_output,
                                                _aidl_return);
        });
}

::ndk::ScopedAStatus BpJOV::GetData(const std::string& in_name, int32_t in_arg,
                                    std::vector<uint8_t>* out_output, int32_t* _aidl_return) {
    return parcel::Transact(
        asBinder(), TRANSACTION_GetData, 0,
        [&](AParcel* in) {
            binder_status_t status = parcel::WriteString(in, in_name);
            if (status != STATUS_OK) return status;
            // The argument sits between the name and the output length, as the GetData case of
            // OnTransact expects.
            status = AParcel_writeInt32(in, in_arg);
            if (status != STATUS_OK) return status;
            return parcel::WriteVectorSize(in, *out_output);
        },
        [&](const AParcel* out) {
            binder_status_t status = AParcel_readInt32(out, _aidl_return);
            if (status != STATUS_OK) return status;
            return parcel::ReadBytes(out, out_output);
        },
        [&]() -> std::optional<::ndk::ScopedAStatus> {
            if (!getDefaultImpl()) return std::nullopt;
            return getDefaultImpl()->GetData(in_name, in_arg, out_output, _aidl_return);
        });
}

::ndk::ScopedAStatus BpJOV::ConfigureFmqSyncInput(int32_t in_size, FmqDescriptor* out_desc,
                                                  int32_t* _aidl_return) {
    return parcel::Transact(
        asBinder(), TRANSACTION_ConfigureFmqSyncInput, 0,
        [&](AParcel* in) { return AParcel_writeInt32(in, in_size); },
        [&](const AParcel* out) {
            // ret comes before the descriptor, matching the stub's ConfigureFmqSyncInput reply.
            binder_status_t status = AParcel_readInt32(out, _aidl_return);
            if (status != STATUS_OK) return status;
            return parcel::ReadParcelable(out, out_desc);
        },
        [&]() -> std::optional<::ndk::ScopedAStatus> {
            if (!getDefaultImpl()) return std::nullopt;
            return getDefaultImpl()->ConfigureFmqSyncInput(in_size, out_desc, _aidl_return);
        });
}

::ndk::ScopedAStatus BpJOV::getInterfaceVersion(int32_t* _aidl_return) {
    // -1 marks a version not fetched yet. No lock is taken, so two threads that both see -1 each
    // make the transaction and store their answer.
    const int32_t cached = _aidl_cached_version.load();
    if (cached != -1) {
        *_aidl_return = cached;
        return ::ndk::ScopedAStatus::ok();
    }
    // Set by the fallback so that a default's answer is not cached as the service's. IJOVDefault
    // reports 0, for instance; once stored, 0 would pass the test against -1 and be returned from
    // then on without asking the service.
    bool fromDefault = false;
    ::ndk::ScopedAStatus status = parcel::Transact(
        asBinder(), parcel::kGetInterfaceVersion, 0, [](AParcel*) { return STATUS_OK; },
        [&](const AParcel* out) { return AParcel_readInt32(out, _aidl_return); },
        [&]() -> std::optional<::ndk::ScopedAStatus> {
            if (!getDefaultImpl()) return std::nullopt;
            fromDefault = true;
            return getDefaultImpl()->getInterfaceVersion(_aidl_return);
        });
    // A failure leaves -1 in place, so the next call asks again.
    if (status.isOk() && !fromDefault) _aidl_cached_version.store(*_aidl_return);
    return status;
}

::ndk::ScopedAStatus BpJOV::getInterfaceHash(std::string* _aidl_return) {
    // A string cannot be swapped atomically like the version, so the lock covers the check, the
    // transaction and the store. Concurrent first callers wait here and then find the cached hash.
    // A default's getInterfaceHash also runs under this lock and must not call back into this
    // method on the same proxy.
    std::lock_guard<std::mutex> lock(_aidl_cached_hash_mutex);
    // The text "-1" plays the role that the number -1 plays for the version.
    if (_aidl_cached_hash != "-1") {
        *_aidl_return = _aidl_cached_hash;
        return ::ndk::ScopedAStatus::ok();
    }
    bool fromDefault = false;
    ::ndk::ScopedAStatus status = parcel::Transact(
        asBinder(), parcel::kGetInterfaceHash, 0, [](AParcel*) { return STATUS_OK; },
        [&](const AParcel* out) { return parcel::ReadString(out, _aidl_return); },
        [&]() -> std::optional<::ndk::ScopedAStatus> {
            if (!getDefaultImpl()) return std::nullopt;
            fromDefault = true;
            return getDefaultImpl()->getInterfaceHash(_aidl_return);
        });
    // As with the version, only a successful answer from the service itself is kept.
    if (status.isOk() && !fromDefault) _aidl_cached_hash = *_aidl_return;
    return status;
}

}  // namespace jov
}  // namespace hardware
}  // namespace vantu
}  // namespace vendor
}  // namespace aidl
