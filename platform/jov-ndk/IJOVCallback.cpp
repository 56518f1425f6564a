// Interface code for vendor.vantu.hardware.jov.IJOVCallback: class, stub dispatch and proxy.

#include <aidl/vendor/vantu/hardware/jov/BnJOVCallback.h>
#include <aidl/vendor/vantu/hardware/jov/BpJOVCallback.h>
#include <aidl/vendor/vantu/hardware/jov/IJOVCallback.h>

#include "JovParcel.h"

namespace aidl {
namespace vendor {
namespace vantu {
namespace hardware {
namespace jov {

namespace {

// Runs one incoming transaction on the local object behind `binder`. A code without a case keeps
// STATUS_UNKNOWN_TRANSACTION, the status that makes parcel::Transact on the calling side ask its
// default implementation. Arguments have to be read in the order BpJOVCallback::OnJovEvents writes
// them, since the parcel carries no field names.
binder_status_t OnTransact(AIBinder* binder, transaction_code_t code, const AParcel* in,
                           AParcel* out) {
    std::shared_ptr<BnJOVCallback> impl =
        std::static_pointer_cast<BnJOVCallback>(::ndk::ICInterface::asInterface(binder));
    if (impl == nullptr) return STATUS_UNEXPECTED_NULL;
    binder_status_t status = STATUS_UNKNOWN_TRANSACTION;
    switch (code) {
        case IJOVCallback::TRANSACTION_OnJovEvents: {
            std::string inName;
            int32_t inArg1 = 0;
            int32_t inArg2 = 0;
            std::vector<int32_t> inValues;
            status = parcel::ReadString(in, &inName);
            // A failed read ends the case with the parcel's error, so the implementation never
            // sees half-read arguments. A null name or array fails as well, because the allocators
            // in JovParcel.h refuse a length of -1.
            if (status != STATUS_OK) break;
            status = AParcel_readInt32(in, &inArg1);
            if (status != STATUS_OK) break;
            status = AParcel_readInt32(in, &inArg2);
            if (status != STATUS_OK) break;
            status = parcel::ReadInt32s(in, &inValues);
            if (status != STATUS_OK) break;
            // oneway: nothing goes back to the caller.
            ::ndk::ScopedAStatus result = impl->OnJovEvents(inName, inArg1, inArg2, inValues);
            // The method's own status in `result` is dropped: the sender of a oneway call gets no
            // reply that could carry it.
            status = STATUS_OK;
            break;
        }
        case parcel::kGetInterfaceVersion: {
            int32_t ret = 0;
            ::ndk::ScopedAStatus result = impl->getInterfaceVersion(&ret);
            status = AParcel_writeStatusHeader(out, result.get());
            // With an error status the reply ends after its header, and the proxy stops reading
            // there too. For an ok status and version 3 the reply is the header followed by the
            // integer 3.
            if (status != STATUS_OK || !result.isOk()) break;
            status = AParcel_writeInt32(out, ret);
            break;
        }
        case parcel::kGetInterfaceHash: {
            std::string ret;
            ::ndk::ScopedAStatus result = impl->getInterfaceHash(&ret);
            status = AParcel_writeStatusHeader(out, result.get());
            if (status != STATUS_OK || !result.isOk()) break;
            status = parcel::WriteString(out, ret);
            break;
        }
    }
    return status;
}

// Built by a dynamic initialiser although `descriptor` is defined further down. This works because
// `descriptor` points to a literal and gets its value in constant initialisation, before dynamic
// initialisers run; computing it at run time would break that order.
AIBinder_Class* const g_clazz =
    ::ndk::ICInterface::defineClass(IJOVCallback::descriptor, OnTransact);

}  // namespace

// --- IJOVCallback -------------------------------------------------------------------------------

const char* IJOVCallback::descriptor = "vendor.vantu.hardware.jov.IJOVCallback";
const int32_t IJOVCallback::version;
std::shared_ptr<IJOVCallback> IJOVCallback::default_impl = nullptr;

IJOVCallback::IJOVCallback() {}
IJOVCallback::~IJOVCallback() {}

// Turns a binder into an interface object, or null when the binder cannot be associated with this
// class, as with one of another interface. An object of this process comes back as itself, so
// calls on it need no parcels; a remote one is wrapped in a new proxy.
std::shared_ptr<IJOVCallback> IJOVCallback::fromBinder(const ::ndk::SpAIBinder& binder) {
    if (!AIBinder_associateClass(binder.get(), g_clazz)) return nullptr;
    std::shared_ptr<::ndk::ICInterface> local = ::ndk::ICInterface::asInterface(binder.get());
    if (local) return std::static_pointer_cast<IJOVCallback>(local);
    return ::ndk::SharedRefBase::make<BpJOVCallback>(binder);
}

binder_status_t IJOVCallback::writeToParcel(AParcel* parcel,
                                            const std::shared_ptr<IJOVCallback>& instance) {
    // The temporary from asBinder() keeps its reference until the write has returned, so the raw
    // pointer stays valid that long. A null instance is written as a null binder.
    return AParcel_writeStrongBinder(parcel, instance ? instance->asBinder().get() : nullptr);
}

binder_status_t IJOVCallback::readFromParcel(const AParcel* parcel,
                                             std::shared_ptr<IJOVCallback>* instance) {
    ::ndk::SpAIBinder binder;
    binder_status_t status = AParcel_readStrongBinder(parcel, binder.getR());
    // On a failed read `*instance` keeps its old value. STATUS_OK can still come with a null
    // instance, for a null binder or one of another interface, so callers have to check both.
    if (status != STATUS_OK) return status;
    *instance = IJOVCallback::fromBinder(binder);
    return STATUS_OK;
}

// Sets the process-wide fallback of the proxies. Null is refused, so a default can be replaced but
// not removed. The pointer has no lock, so set it before other threads make calls through proxies.
bool IJOVCallback::setDefaultImpl(const std::shared_ptr<IJOVCallback>& impl) {
    if (!impl) return false;
    IJOVCallback::default_impl = impl;
    return true;
}

const std::shared_ptr<IJOVCallback>& IJOVCallback::getDefaultImpl() {
    return IJOVCallback::default_impl;
}

// --- IJOVCallbackDefault ------------------------------------------------------------------------

::ndk::ScopedAStatus IJOVCallbackDefault::OnJovEvents(const std::string& /*in_name*/,
                                                      int32_t /*in_arg1*/, int32_t /*in_arg2*/,
                                                      const std::vector<int32_t>& /*in_values*/) {
    // The status a proxy returns with no default set, so a caller still learns that the event was
    // not taken.
    return ::ndk::ScopedAStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION);
}

::ndk::ScopedAStatus IJOVCallbackDefault::getInterfaceVersion(int32_t* _aidl_return) {
    *_aidl_return = 0;
    // An ok status with version 0 comes from the fallback, not from the remote; the proxy's
    // `fromDefault` flag keeps it out of the cache.
    return ::ndk::ScopedAStatus::ok();
}

::ndk::ScopedAStatus IJOVCallbackDefault::getInterfaceHash(std::string* _aidl_return) {
    *_aidl_return = "";
    return ::ndk::ScopedAStatus::ok();
}

::ndk::SpAIBinder IJOVCallbackDefault::asBinder() {
    // There is no binder behind this object, so writeToParcel would send it as a null one.
    return ::ndk::SpAIBinder();
}

bool IJOVCallbackDefault::isRemote() {
    return false;
}

// --- BnJOVCallback ------------------------------------------------------------------------------

BnJOVCallback::BnJOVCallback() {}
BnJOVCallback::~BnJOVCallback() {}

::ndk::SpAIBinder BnJOVCallback::createBinder() {
    // The new binder comes with one strong reference, which SpAIBinder takes over without adding
    // another.
    AIBinder* binder = AIBinder_new(g_clazz, static_cast<void*>(this));
    return ::ndk::SpAIBinder(binder);
}

::ndk::ScopedAStatus BnJOVCallback::getInterfaceVersion(int32_t* _aidl_return) {
    *_aidl_return = IJOVCallback::version;
    return ::ndk::ScopedAStatus::ok();
}

::ndk::ScopedAStatus BnJOVCallback::getInterfaceHash(std::string* _aidl_return) {
    *_aidl_return = IJOVCallback::hash;
    return ::ndk::ScopedAStatus::ok();
}

// --- BpJOVCallback ------------------------------------------------------------------------------

BpJOVCallback::BpJOVCallback(const ::ndk::SpAIBinder& binder) : BpCInterface(binder) {}
BpJOVCallback::~BpJOVCallback() {}

::ndk::ScopedAStatus BpJOVCallback::OnJovEvents(const std::string& in_name, int32_t in_arg1,
                                                int32_t in_arg2,
                                                const std::vector<int32_t>& in_values) {
    // An ok status means only that the call was handed over: for a oneway call Transact returns
    // before it reads a reply, so the result lambda below does not run.
    return parcel::Transact(
        asBinder(), TRANSACTION_OnJovEvents, FLAG_ONEWAY,
        [&](AParcel* in) {
            // For ("a", 1, 2, {5, 6}) the parcel gets the string, 1, 2 and then the array of
            // length 2, matching the reads in OnTransact.
            binder_status_t status = parcel::WriteString(in, in_name);
            if (status != STATUS_OK) return status;
            status = AParcel_writeInt32(in, in_arg1);
            if (status != STATUS_OK) return status;
            status = AParcel_writeInt32(in, in_arg2);
            if (status != STATUS_OK) return status;
            return parcel::WriteInt32s(in, in_values);
        },
        [](const AParcel*) { return STATUS_OK; },
        [&]() -> std::optional<::ndk::ScopedAStatus> {
            if (!getDefaultImpl()) return std::nullopt;
            return getDefaultImpl()->OnJovEvents(in_name, in_arg1, in_arg2, in_values);
        });
}

::ndk::ScopedAStatus BpJOVCallback::getInterfaceVersion(int32_t* _aidl_return) {
    // -1 marks a version not fetched yet. Two threads may both find it and both ask the remote;
    // each then stores the answer it got.
    const int32_t cached = _aidl_cached_version.load();
    if (cached != -1) {
        *_aidl_return = cached;
        return ::ndk::ScopedAStatus::ok();
    }
    bool fromDefault = false;
    ::ndk::ScopedAStatus status = parcel::Transact(
        asBinder(), parcel::kGetInterfaceVersion, 0, [](AParcel*) { return STATUS_OK; },
        [&](const AParcel* out) { return AParcel_readInt32(out, _aidl_return); },
        [&]() -> std::optional<::ndk::ScopedAStatus> {
            if (!getDefaultImpl()) return std::nullopt;
            fromDefault = true;
            return getDefaultImpl()->getInterfaceVersion(_aidl_return);
        });
    // Neither an error nor the default implementation's answer is cached, so the next call asks
    // the remote again.
    if (status.isOk() && !fromDefault) _aidl_cached_version.store(*_aidl_return);
    return status;
}

::ndk::ScopedAStatus BpJOVCallback::getInterfaceHash(std::string* _aidl_return) {
    // Held across the remote call too, so other threads asking for the hash wait and can then use
    // the cached string instead of sending a query of their own.
    std::lock_guard<std::mutex> lock(_aidl_cached_hash_mutex);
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
    if (status.isOk() && !fromDefault) _aidl_cached_hash = *_aidl_return;
    return status;
}

}  // namespace jov
}  // namespace hardware
}  // namespace vantu
}  // namespace vendor
}  // namespace aidl
