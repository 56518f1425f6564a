#pragma once

// Parcel helpers shared by the IJOV and IJOVCallback interface code.

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace aidl {
namespace vendor {
namespace vantu {
namespace hardware {
namespace jov {
namespace parcel {

// The reserved codes of the version and hash queries; the interface headers declare constants
// only for the interface's own methods.
constexpr transaction_code_t kGetInterfaceVersion = 0x00ffffff;
constexpr transaction_code_t kGetInterfaceHash = 0x00fffffe;

inline binder_status_t WriteString(AParcel* parcel, const std::string& value) {
    if (value.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        return STATUS_BAD_VALUE;
    }
    return AParcel_writeString(parcel, value.data(), static_cast<int32_t>(value.size()));
}

// `length` counts the terminating NUL; -1 stands for a null string, which is refused.
inline bool StringAllocator(void* stringData, int32_t length, char** buffer) {
    if (length <= 0) return false;
    auto* str = static_cast<std::string*>(stringData);
    str->resize(static_cast<size_t>(length) - 1);
    *buffer = &(*str)[0];
    return true;
}

inline binder_status_t ReadString(const AParcel* parcel, std::string* value) {
    return AParcel_readString(parcel, value, StringAllocator);
}

inline binder_status_t WriteBytes(AParcel* parcel, const std::vector<uint8_t>& value) {
    if (value.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        return STATUS_BAD_VALUE;
    }
    // An empty vector may have no storage; the array is still a present, empty one.
    static const int8_t kEmpty = 0;
    const int8_t* data = value.empty() ? &kEmpty : reinterpret_cast<const int8_t*>(value.data());
    return AParcel_writeByteArray(parcel, data, static_cast<int32_t>(value.size()));
}

// -1 stands for a null array, which is refused.
inline bool ByteVectorAllocator(void* arrayData, int32_t length, int8_t** outBuffer) {
    if (length < 0) return false;
    auto* vec = static_cast<std::vector<uint8_t>*>(arrayData);
    vec->resize(static_cast<size_t>(length));
    *outBuffer = reinterpret_cast<int8_t*>(vec->data());
    return true;
}

inline binder_status_t ReadBytes(const AParcel* parcel, std::vector<uint8_t>* value) {
    return AParcel_readByteArray(parcel, value, ByteVectorAllocator);
}

// An out array: the proxy sends only the size of the caller's vector, not its contents.
template <typename T>
binder_status_t WriteVectorSize(AParcel* parcel, const std::vector<T>& value) {
    if (value.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        return STATUS_BAD_VALUE;
    }
    return AParcel_writeInt32(parcel, static_cast<int32_t>(value.size()));
}

// The service side's out vector starts as that many zero elements; above 1,000,000 the call
// fails before the method runs.
constexpr int32_t kMaxOutVectorSize = 1000000;

template <typename T>
binder_status_t ResizeVector(const AParcel* parcel, std::vector<T>* value) {
    int32_t size = 0;
    binder_status_t status = AParcel_readInt32(parcel, &size);
    if (status != STATUS_OK) return status;
    if (size < 0) return STATUS_UNEXPECTED_NULL;
    if (size > kMaxOutVectorSize) return STATUS_NO_MEMORY;
    value->assign(static_cast<size_t>(size), T());
    return STATUS_OK;
}

inline binder_status_t WriteInt32s(AParcel* parcel, const std::vector<int32_t>& value) {
    if (value.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        return STATUS_BAD_VALUE;
    }
    static const int32_t kEmpty = 0;
    const int32_t* data = value.empty() ? &kEmpty : value.data();
    return AParcel_writeInt32Array(parcel, data, static_cast<int32_t>(value.size()));
}

inline bool Int32VectorAllocator(void* arrayData, int32_t length, int32_t** outBuffer) {
    if (length < 0) return false;
    auto* vec = static_cast<std::vector<int32_t>*>(arrayData);
    vec->resize(static_cast<size_t>(length));
    *outBuffer = vec->data();
    return true;
}

inline binder_status_t ReadInt32s(const AParcel* parcel, std::vector<int32_t>* value) {
    return AParcel_readInt32Array(parcel, value, Int32VectorAllocator);
}

// A non-null parcelable: a presence marker, then the parcelable's own data.
template <typename P>
binder_status_t WriteParcelable(AParcel* parcel, const P& value) {
    binder_status_t status = AParcel_writeInt32(parcel, 1);
    if (status != STATUS_OK) return status;
    return value.writeToParcel(parcel);
}

template <typename P>
binder_status_t ReadParcelable(const AParcel* parcel, P* value) {
    int32_t present = 0;
    binder_status_t status = AParcel_readInt32(parcel, &present);
    if (status != STATUS_OK) return status;
    if (present == 0) return STATUS_UNEXPECTED_NULL;
    return value->readFromParcel(parcel);
}

// One call through a proxy. `writeArgs(AParcel*)` writes the in-arguments; a failure there ends
// the call before anything is sent. A two-way call then reads the reply's status and, only when
// that is ok, runs `readResults(const AParcel*)`: an error status or a failed transaction leaves
// every out-variable as it was. `fallback()` gives the default implementation's answer when the
// remote does not know the transaction (std::nullopt when none is set).
template <typename WriteArgs, typename ReadResults, typename Fallback>
::ndk::ScopedAStatus Transact(const ::ndk::SpAIBinder& binder, transaction_code_t code,
                              binder_flags_t flags, WriteArgs&& writeArgs,
                              ReadResults&& readResults, Fallback&& fallback) {
    ::ndk::ScopedAParcel in;
    ::ndk::ScopedAParcel out;
    binder_status_t status = AIBinder_prepareTransaction(binder.get(), in.getR());
    if (status != STATUS_OK) return ::ndk::ScopedAStatus::fromStatus(status);
    status = writeArgs(in.get());
    if (status != STATUS_OK) return ::ndk::ScopedAStatus::fromStatus(status);
    status = AIBinder_transact(binder.get(), code, in.getR(), out.getR(), flags);
    if (status == STATUS_UNKNOWN_TRANSACTION) {
        std::optional<::ndk::ScopedAStatus> defaultAnswer = fallback();
        if (defaultAnswer) return std::move(*defaultAnswer);
    }
    if (status != STATUS_OK) return ::ndk::ScopedAStatus::fromStatus(status);
    if ((flags & FLAG_ONEWAY) != 0) return ::ndk::ScopedAStatus::ok();

    ::ndk::ScopedAStatus reply;
    status = AParcel_readStatusHeader(out.get(), reply.getR());
    if (status != STATUS_OK) return ::ndk::ScopedAStatus::fromStatus(status);
    if (!reply.isOk()) return reply;
    status = readResults(out.get());
    if (status != STATUS_OK) return ::ndk::ScopedAStatus::fromStatus(status);
    return reply;
}

}  // namespace parcel
}  // namespace jov
}  // namespace hardware
}  // namespace vantu
}  // namespace vendor
}  // namespace aidl
