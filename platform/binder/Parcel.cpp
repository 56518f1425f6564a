// AParcel: the data of a transaction, laid out as binder lays it out (4-byte aligned values,
// strings as UTF-16, binders and file descriptors as flat objects), so that sizes and positions
// are those a parcel on Android has.

#include <android/binder_parcel.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "Internal.h"

struct AParcel {
    struct Object {
        AIBinder* binder = nullptr;  // a strong reference, or null for a descriptor
        int fd = -1;                 // owned
        size_t size = 0;
    };

    std::vector<uint8_t> data;
    mutable size_t position = 0;
    std::map<size_t, Object> objects;       // by offset
    const AIBinder* preparedFor = nullptr;  // compared only, never dereferenced
};

namespace sim {
namespace internal {
namespace {

constexpr uint32_t kBinderMarker = 0x73622a85;  // "*bs": a flattened binder
constexpr uint32_t kFdMarker = 0x66642a85;      // "*df": a flattened file descriptor
constexpr size_t kFlatObjectSize = 24;
constexpr size_t kBinderItemSize = kFlatObjectSize + 4;  // the object and its stability level
constexpr int32_t kVendorHeader = 0x564e4452;            // "VNDR"
constexpr size_t kMaxParcelBytes = std::numeric_limits<int32_t>::max();

size_t Padded(size_t length) {
    return (length + 3) & ~static_cast<size_t>(3);
}

void ReleaseObject(const AParcel::Object& object) {
    if (object.fd >= 0) ::close(object.fd);
    if (object.binder != nullptr) AIBinder_decStrong(object.binder);
}

// Drops the objects that a write over [start, start + length) overwrites.
void ClearObjects(AParcel* parcel, size_t start, size_t length) {
    for (auto it = parcel->objects.begin(); it != parcel->objects.end();) {
        if (it->first < start + length && it->first + it->second.size > start) {
            AParcel::Object object = it->second;
            it = parcel->objects.erase(it);
            ReleaseObject(object);
        } else {
            ++it;
        }
    }
}

// Room for `length` bytes (padded) at the position, which then moves past them.
binder_status_t Reserve(AParcel* parcel, size_t length, uint8_t** out) {
    size_t padded = Padded(length);
    if (parcel->position > kMaxParcelBytes || padded > kMaxParcelBytes - parcel->position) {
        return STATUS_NO_MEMORY;
    }
    ClearObjects(parcel, parcel->position, padded);
    if (parcel->data.size() < parcel->position + padded) {
        parcel->data.resize(parcel->position + padded, 0);
    }
    *out = parcel->data.data() + parcel->position;
    std::memset(*out + length, 0, padded - length);
    parcel->position += padded;
    return STATUS_OK;
}

binder_status_t WriteRaw(AParcel* parcel, const void* bytes, size_t length) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    uint8_t* out = nullptr;
    binder_status_t status = Reserve(parcel, length, &out);
    if (status != STATUS_OK) return status;
    if (length > 0) std::memcpy(out, bytes, length);
    return STATUS_OK;
}

// The padded bytes at the position, which then moves past them.
binder_status_t Consume(const AParcel* parcel, size_t length, const uint8_t** out) {
    size_t padded = Padded(length);
    if (parcel->position > parcel->data.size() || padded > parcel->data.size() - parcel->position) {
        return STATUS_NOT_ENOUGH_DATA;
    }
    *out = parcel->data.data() + parcel->position;
    parcel->position += padded;
    return STATUS_OK;
}

template <typename T>
binder_status_t ReadValue(const AParcel* parcel, T* value) {
    if (parcel == nullptr || value == nullptr) return STATUS_UNEXPECTED_NULL;
    const uint8_t* in = nullptr;
    binder_status_t status = Consume(parcel, sizeof(T), &in);
    if (status != STATUS_OK) return status;
    std::memcpy(value, in, sizeof(T));
    return STATUS_OK;
}

template <typename T>
binder_status_t WriteValue(AParcel* parcel, T value) {
    return WriteRaw(parcel, &value, sizeof(T));
}

// UTF-8 to UTF-16 as the platform's parcel converts: each lead byte's top bits give the length of
// its sequence (0xxxxxxx and a stray 10xxxxxx: 1, 110xxxxx: 2, 1110xxxx: 3, 11110xxx and above:
// 4), the bytes that follow are taken as continuation bytes without being checked, and a value
// above U+FFFF becomes a surrogate pair. Only a sequence cut off by the end of the text fails.
// Malformed input (bad continuation bytes, overlong forms, encoded surrogates, values above
// U+10FFFF) thus arrives garbled; the garbled units follow this rule and are not claimed to match
// the platform's byte for byte.
size_t Utf8SequenceLength(unsigned char lead) {
    if (lead < 0xC0) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

bool Utf8ToUtf16(const char* text, size_t length, std::u16string* out) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    out->clear();
    out->reserve(length);
    size_t i = 0;
    while (i < length) {
        const size_t sequence = Utf8SequenceLength(s[i]);
        if (length - i < sequence) return false;
        static constexpr unsigned char kLeadBits[] = {0, 0xFF, 0x1F, 0x0F, 0x07};
        uint32_t value = s[i] & kLeadBits[sequence];
        for (size_t k = 1; k < sequence; ++k) value = (value << 6) | (s[i + k] & 0x3F);
        i += sequence;
        if (value > 0xFFFF) {
            value -= 0x10000;
            out->push_back(static_cast<char16_t>(0xD800 + (value >> 10)));
            out->push_back(static_cast<char16_t>(0xDC00 + (value & 0x3FF)));
        } else {
            out->push_back(static_cast<char16_t>(value));
        }
    }
    return true;
}

// UTF-16 to UTF-8 as the platform's parcel converts: a high surrogate followed by a low one is one
// four-byte sequence; every other unit, an unpaired surrogate too, is encoded on its own.
std::string Utf16ToUtf8(const char16_t* units, size_t count) {
    std::string out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        uint32_t cp = units[i];
        if ((cp & 0xFC00) == 0xD800 && i + 1 < count && (units[i + 1] & 0xFC00) == 0xDC00) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

binder_status_t WriteString16(AParcel* parcel, const std::u16string& text) {
    if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 2 - 2)) {
        return STATUS_NO_MEMORY;
    }
    size_t start = parcel->position;
    binder_status_t status = WriteValue<int32_t>(parcel, static_cast<int32_t>(text.size()));
    if (status != STATUS_OK) return status;
    uint8_t* out = nullptr;
    size_t bytes = (text.size() + 1) * sizeof(char16_t);
    status = Reserve(parcel, bytes, &out);
    if (status != STATUS_OK) {
        parcel->position = start;
        return status;
    }
    std::memcpy(out, text.data(), text.size() * sizeof(char16_t));
    std::memset(out + text.size() * sizeof(char16_t), 0, sizeof(char16_t));
    return STATUS_OK;
}

// Reads a UTF-16 string as UTF-8. False when there is none to read: a null string, a length
// below -1, data that ends before the string or its terminating NUL, or a string whose NUL is
// missing. The platform reads all of these alike, as a null string.
bool ReadString16(const AParcel* parcel, std::string* text) {
    int32_t length = 0;
    if (ReadValue(parcel, &length) != STATUS_OK || length < 0 ||
        length == std::numeric_limits<int32_t>::max()) {
        return false;
    }
    const uint8_t* in = nullptr;
    if (Consume(parcel, (static_cast<size_t>(length) + 1) * sizeof(char16_t), &in) != STATUS_OK) {
        return false;
    }
    std::u16string units(static_cast<size_t>(length) + 1, u'\0');
    std::memcpy(units.data(), in, units.size() * sizeof(char16_t));
    if (units.back() != u'\0') return false;
    *text = Utf16ToUtf8(units.data(), static_cast<size_t>(length));
    return true;
}

// Only -1 stands for a null array, and only with a null pointer; a null pointer with a positive
// length, or an array with a negative one, is refused.
template <typename T>
binder_status_t WriteArray(AParcel* parcel, const T* array, int32_t length) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    if (length < -1) return STATUS_BAD_VALUE;
    if (array != nullptr ? length < 0 : length > 0) return STATUS_BAD_VALUE;
    size_t start = parcel->position;
    binder_status_t status = WriteValue<int32_t>(parcel, length);
    if (status != STATUS_OK || length <= 0) return status;
    if (static_cast<size_t>(length) > kMaxParcelBytes / sizeof(T)) return STATUS_NO_MEMORY;
    status = WriteRaw(parcel, array, static_cast<size_t>(length) * sizeof(T));
    if (status != STATUS_OK) parcel->position = start;
    return status;
}

// A stored length below -1 is refused; -1 and 0 go to the allocator as a null and an empty array.
// A length above the bytes left (counted in elements, as the platform counts it) fails before the
// allocator runs, data that ends inside the array after it.
template <typename T, typename Allocator>
binder_status_t ReadArray(const AParcel* parcel, void* arrayData, Allocator allocator) {
    if (parcel == nullptr || allocator == nullptr) return STATUS_UNEXPECTED_NULL;
    int32_t length = 0;
    binder_status_t status = ReadValue(parcel, &length);
    if (status != STATUS_OK) return status;
    if (length < -1) return STATUS_BAD_VALUE;
    const size_t left =
        parcel->position < parcel->data.size() ? parcel->data.size() - parcel->position : 0;
    if (length > 0 && static_cast<size_t>(length) > left) return STATUS_NO_MEMORY;
    T* buffer = nullptr;
    if (!allocator(arrayData, length, &buffer)) {
        return length < 0 ? STATUS_UNEXPECTED_NULL : STATUS_NO_MEMORY;
    }
    if (length <= 0) return STATUS_OK;
    if (buffer == nullptr) return STATUS_NO_MEMORY;
    const size_t bytes = static_cast<size_t>(length) * sizeof(T);
    const uint8_t* in = nullptr;
    if (Consume(parcel, bytes, &in) != STATUS_OK) return STATUS_NO_MEMORY;
    std::memcpy(buffer, in, bytes);
    return STATUS_OK;
}

}  // namespace

size_t ParcelSize(const AParcel* parcel) {
    return parcel->data.size();
}

size_t ParcelObjectCount(const AParcel* parcel) {
    return parcel->objects.size();
}

void SetParcelBinder(AParcel* parcel, const AIBinder* binder) {
    parcel->preparedFor = binder;
}

const AIBinder* ParcelBinder(const AParcel* parcel) {
    return parcel->preparedFor;
}

AParcel* CopyParcelLocked(const AParcel* parcel, Process* target) {
    auto* copy = new AParcel();
    copy->data = parcel->data;
    for (const auto& [offset, object] : parcel->objects) {
        AParcel::Object translated;
        translated.size = object.size;
        if (object.binder != nullptr) {
            translated.binder = RefInLocked(target, ObjectOfLocked(object.binder));
            // A binder that is gone reads as null in the copy.
            if (translated.binder == nullptr) continue;
        } else {
            translated.fd = object.fd >= 0 ? ::fcntl(object.fd, F_DUPFD_CLOEXEC, 0) : -1;
        }
        copy->objects.emplace(offset, translated);
    }
    return copy;
}

binder_status_t WriteInterfaceToken(AParcel* parcel, const char* descriptor) {
    binder_status_t status = AParcel_writeInt32(parcel, 0);            // strict mode policy
    if (status == STATUS_OK) status = AParcel_writeInt32(parcel, -1);  // work source: unset
    if (status == STATUS_OK) status = AParcel_writeInt32(parcel, kVendorHeader);
    if (status == STATUS_OK) {
        status = AParcel_writeString(parcel, descriptor, static_cast<int32_t>(strlen(descriptor)));
    }
    return status;
}

binder_status_t CheckInterfaceToken(const AParcel* parcel, const std::string& descriptor) {
    int32_t value = 0;
    for (int i = 0; i < 3; ++i) {
        if (ReadValue(parcel, &value) != STATUS_OK) return STATUS_BAD_TYPE;
        if (i == 2 && value != kVendorHeader) return STATUS_BAD_TYPE;
    }
    std::string name;
    if (!ReadString16(parcel, &name) || name != descriptor) return STATUS_BAD_TYPE;
    return STATUS_OK;
}

}  // namespace internal
}  // namespace sim

using sim::internal::ReadValue;
using sim::internal::WriteValue;

void AParcel_delete(AParcel* parcel) {
    if (parcel == nullptr) return;
    for (const auto& entry : parcel->objects) sim::internal::ReleaseObject(entry.second);
    delete parcel;
}

AParcel* AParcel_create() {
    return new AParcel();
}

binder_status_t AParcel_setDataPosition(const AParcel* parcel, int32_t position) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    if (position < 0) return STATUS_BAD_VALUE;
    parcel->position = static_cast<size_t>(position);
    return STATUS_OK;
}

int32_t AParcel_getDataPosition(const AParcel* parcel) {
    return parcel != nullptr ? static_cast<int32_t>(parcel->position) : 0;
}

int32_t AParcel_getDataSize(const AParcel* parcel) {
    return parcel != nullptr ? static_cast<int32_t>(parcel->data.size()) : 0;
}

binder_status_t AParcel_writeStrongBinder(AParcel* parcel, AIBinder* binder) {
    using namespace sim::internal;
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    size_t start = parcel->position;
    uint8_t* out = nullptr;
    binder_status_t status = Reserve(parcel, kBinderItemSize, &out);
    if (status != STATUS_OK) return status;
    std::memset(out, 0, kBinderItemSize);
    std::memcpy(out, &kBinderMarker, sizeof(kBinderMarker));
    if (binder != nullptr) {
        AIBinder_incStrong(binder);
        AParcel::Object object;
        object.binder = binder;
        object.size = kBinderItemSize;
        parcel->objects[start] = object;
    }
    return STATUS_OK;
}

binder_status_t AParcel_readStrongBinder(const AParcel* parcel, AIBinder** binder) {
    using namespace sim::internal;
    if (parcel == nullptr || binder == nullptr) return STATUS_UNEXPECTED_NULL;
    size_t start = parcel->position;
    const uint8_t* in = nullptr;
    binder_status_t status = Consume(parcel, kBinderItemSize, &in);
    if (status != STATUS_OK) return status;
    uint32_t marker = 0;
    std::memcpy(&marker, in, sizeof(marker));
    if (marker != kBinderMarker) {
        parcel->position = start;
        return STATUS_BAD_TYPE;
    }
    auto it = parcel->objects.find(start);
    AIBinder* result = it != parcel->objects.end() ? it->second.binder : nullptr;
    if (result != nullptr) AIBinder_incStrong(result);
    *binder = result;
    return STATUS_OK;
}

binder_status_t AParcel_writeParcelFileDescriptor(AParcel* parcel, int fd) {
    using namespace sim::internal;
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    if (fd < 0) {
        if (fd != -1) return STATUS_BAD_VALUE;
        return WriteValue<int32_t>(parcel, 0);
    }
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return STATUS_BAD_VALUE;
    size_t start = parcel->position;
    binder_status_t status = WriteValue<int32_t>(parcel, 1);
    if (status == STATUS_OK) status = WriteValue<int32_t>(parcel, 0);  // no comm channel
    size_t objectStart = parcel->position;
    uint8_t* out = nullptr;
    if (status == STATUS_OK) status = Reserve(parcel, kFlatObjectSize, &out);
    if (status != STATUS_OK) {
        ::close(copy);
        parcel->position = start;
        return status;
    }
    std::memset(out, 0, kFlatObjectSize);
    std::memcpy(out, &kFdMarker, sizeof(kFdMarker));
    AParcel::Object object;
    object.fd = copy;
    object.size = kFlatObjectSize;
    parcel->objects[objectStart] = object;
    return STATUS_OK;
}

binder_status_t AParcel_readParcelFileDescriptor(const AParcel* parcel, int* fd) {
    using namespace sim::internal;
    if (parcel == nullptr || fd == nullptr) return STATUS_UNEXPECTED_NULL;
    size_t start = parcel->position;
    int32_t present = 0;
    binder_status_t status = ReadValue(parcel, &present);
    if (status != STATUS_OK) return status;
    if (present == 0) {
        *fd = -1;
        return STATUS_OK;
    }
    int32_t channel = 0;
    status = ReadValue(parcel, &channel);
    size_t objectStart = parcel->position;
    const uint8_t* in = nullptr;
    if (status == STATUS_OK) status = Consume(parcel, kFlatObjectSize, &in);
    auto it = parcel->objects.find(objectStart);
    if (status == STATUS_OK && (it == parcel->objects.end() || it->second.binder != nullptr)) {
        status = STATUS_BAD_TYPE;
    }
    if (status != STATUS_OK) {
        parcel->position = start;
        return status;
    }
    if (it->second.fd < 0) return STATUS_BAD_VALUE;
    int copy = ::fcntl(it->second.fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return STATUS_BAD_VALUE;
    *fd = copy;
    return STATUS_OK;
}

binder_status_t AParcel_writeStatusHeader(AParcel* parcel, const AStatus* status) {
    if (parcel == nullptr || status == nullptr) return STATUS_UNEXPECTED_NULL;
    binder_exception_t exception = AStatus_getExceptionCode(status);
    if (exception == EX_TRANSACTION_FAILED) {
        // A transport failure is not sent: its error code becomes the result of the transaction
        // (STATUS_OK for one read from a reply, which carries no code).
        return AStatus_getStatus(status);
    }
    binder_status_t result = AParcel_writeInt32(parcel, exception);
    if (result != STATUS_OK || exception == EX_NONE) return result;
    // A message that cannot be converted is sent empty.
    std::u16string message;
    const char* text = AStatus_getMessage(status);
    if (!sim::internal::Utf8ToUtf16(text, strlen(text), &message)) message.clear();
    result = sim::internal::WriteString16(parcel, message);
    if (result == STATUS_OK) result = AParcel_writeInt32(parcel, 0);  // no remote stack trace
    if (result == STATUS_OK && exception == EX_SERVICE_SPECIFIC) {
        result = AParcel_writeInt32(parcel, AStatus_getServiceSpecificError(status));
    } else if (result == STATUS_OK && exception == EX_PARCELABLE) {
        result = AParcel_writeInt32(parcel, 0);  // no parcelable data
    }
    return result;
}

// The exception code of a reply that starts with a header.
constexpr int32_t kExceptionHasReplyHeader = -128;

namespace {

// Skips a block of a status header that starts with its size, which counts itself (0 for none).
// A size below 0 or past the end of the data fails the reply.
binder_status_t SkipSizedBlock(const AParcel* parcel) {
    const size_t start = parcel->position;
    int32_t size = 0;
    binder_status_t result = ReadValue(parcel, &size);
    if (result != STATUS_OK) return result;
    if (size < 0 || static_cast<size_t>(size) > parcel->data.size() - start) {
        return STATUS_UNKNOWN_ERROR;
    }
    if (size > 0) parcel->position = start + static_cast<size_t>(size);
    return STATUS_OK;
}

}  // namespace

binder_status_t AParcel_readStatusHeader(const AParcel* parcel, AStatus** status) {
    if (parcel == nullptr || status == nullptr) return STATUS_UNEXPECTED_NULL;
    int32_t exception = 0;
    binder_status_t result = ReadValue(parcel, &exception);
    if (result != STATUS_OK) return result;
    if (exception == kExceptionHasReplyHeader) {
        // A header (its size counts itself) that native readers skip; such a reply carries no
        // error.
        const size_t headerStart = parcel->position;
        int32_t headerSize = 0;
        result = ReadValue(parcel, &headerSize);
        if (result != STATUS_OK) return result;
        if (headerSize < 0 || static_cast<size_t>(headerSize) > parcel->data.size() - headerStart) {
            return STATUS_UNKNOWN_ERROR;
        }
        parcel->position = headerStart + static_cast<size_t>(headerSize);
        exception = EX_NONE;
    }
    if (exception == EX_NONE) {
        *status = AStatus_newOk();
        return STATUS_OK;
    }
    // A null message (a negative length) reads as an empty one.
    std::string message;
    const size_t messageStart = parcel->position;
    int32_t messageLength = 0;
    result = ReadValue(parcel, &messageLength);
    if (result != STATUS_OK) return result;
    if (messageLength >= 0) {
        parcel->position = messageStart;
        if (!sim::internal::ReadString16(parcel, &message)) return STATUS_UNEXPECTED_NULL;
    }
    // The remote stack trace: a size that counts itself, skipped.
    result = SkipSizedBlock(parcel);
    if (result != STATUS_OK) return result;
    int32_t code = 0;
    if (exception == EX_SERVICE_SPECIFIC) {
        result = ReadValue(parcel, &code);
        if (result != STATUS_OK) return result;
    } else if (exception == EX_PARCELABLE) {
        // The parcelable's data, sized the same way, skipped too.
        result = SkipSizedBlock(parcel);
        if (result != STATUS_OK) return result;
    }
    *status = sim::internal::StatusFromReply(exception, code, message);
    return STATUS_OK;
}

// Refuses a null string with a length other than -1 and a negative length otherwise; the text
// itself fails only when its last UTF-8 sequence is cut off (see Utf8ToUtf16).
binder_status_t AParcel_writeString(AParcel* parcel, const char* string, int32_t length) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    if (string == nullptr) {
        if (length != -1) return STATUS_BAD_VALUE;
        return WriteValue<int32_t>(parcel, -1);
    }
    if (length < 0) return STATUS_BAD_VALUE;
    std::u16string units;
    if (!sim::internal::Utf8ToUtf16(string, static_cast<size_t>(length), &units)) {
        return STATUS_BAD_VALUE;
    }
    return sim::internal::WriteString16(parcel, units);
}

// Whatever holds no readable string (a null one, a truncated one, the end of the data) is given
// to the allocator as a null string: length -1 and no buffer pointer.
binder_status_t AParcel_readString(const AParcel* parcel, void* stringData,
                                   AParcel_stringAllocator allocator) {
    if (parcel == nullptr || allocator == nullptr) return STATUS_UNEXPECTED_NULL;
    std::string text;
    if (!sim::internal::ReadString16(parcel, &text)) {
        return allocator(stringData, -1, nullptr) ? STATUS_OK : STATUS_UNEXPECTED_NULL;
    }
    if (text.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        return STATUS_BAD_VALUE;
    }
    char* buffer = nullptr;
    if (!allocator(stringData, static_cast<int32_t>(text.size() + 1), &buffer) ||
        buffer == nullptr) {
        return STATUS_NO_MEMORY;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return STATUS_OK;
}

binder_status_t AParcel_writeInt32(AParcel* parcel, int32_t value) {
    return WriteValue(parcel, value);
}
binder_status_t AParcel_writeUint32(AParcel* parcel, uint32_t value) {
    return WriteValue(parcel, value);
}
binder_status_t AParcel_writeInt64(AParcel* parcel, int64_t value) {
    return WriteValue(parcel, value);
}
binder_status_t AParcel_writeUint64(AParcel* parcel, uint64_t value) {
    return WriteValue(parcel, value);
}
binder_status_t AParcel_writeFloat(AParcel* parcel, float value) {
    return WriteValue(parcel, value);
}
binder_status_t AParcel_writeDouble(AParcel* parcel, double value) {
    return WriteValue(parcel, value);
}
binder_status_t AParcel_writeBool(AParcel* parcel, bool value) {
    return WriteValue<int32_t>(parcel, value ? 1 : 0);
}
binder_status_t AParcel_writeChar(AParcel* parcel, char16_t value) {
    return WriteValue<int32_t>(parcel, value);
}
binder_status_t AParcel_writeByte(AParcel* parcel, int8_t value) {
    return WriteValue<int32_t>(parcel, value);
}

binder_status_t AParcel_readInt32(const AParcel* parcel, int32_t* value) {
    return ReadValue(parcel, value);
}
binder_status_t AParcel_readUint32(const AParcel* parcel, uint32_t* value) {
    return ReadValue(parcel, value);
}
binder_status_t AParcel_readInt64(const AParcel* parcel, int64_t* value) {
    return ReadValue(parcel, value);
}
binder_status_t AParcel_readUint64(const AParcel* parcel, uint64_t* value) {
    return ReadValue(parcel, value);
}
binder_status_t AParcel_readFloat(const AParcel* parcel, float* value) {
    return ReadValue(parcel, value);
}
binder_status_t AParcel_readDouble(const AParcel* parcel, double* value) {
    return ReadValue(parcel, value);
}
binder_status_t AParcel_readBool(const AParcel* parcel, bool* value) {
    if (value == nullptr) return STATUS_UNEXPECTED_NULL;
    int32_t raw = 0;
    binder_status_t status = ReadValue(parcel, &raw);
    if (status == STATUS_OK) *value = raw != 0;
    return status;
}
binder_status_t AParcel_readChar(const AParcel* parcel, char16_t* value) {
    if (value == nullptr) return STATUS_UNEXPECTED_NULL;
    int32_t raw = 0;
    binder_status_t status = ReadValue(parcel, &raw);
    if (status == STATUS_OK) *value = static_cast<char16_t>(raw);
    return status;
}
binder_status_t AParcel_readByte(const AParcel* parcel, int8_t* value) {
    if (value == nullptr) return STATUS_UNEXPECTED_NULL;
    int32_t raw = 0;
    binder_status_t status = ReadValue(parcel, &raw);
    if (status == STATUS_OK) *value = static_cast<int8_t>(raw);
    return status;
}

binder_status_t AParcel_writeByteArray(AParcel* parcel, const int8_t* arrayData, int32_t length) {
    return sim::internal::WriteArray(parcel, arrayData, length);
}
binder_status_t AParcel_readByteArray(const AParcel* parcel, void* arrayData,
                                      AParcel_byteArrayAllocator allocator) {
    return sim::internal::ReadArray<int8_t>(parcel, arrayData, allocator);
}
binder_status_t AParcel_writeInt32Array(AParcel* parcel, const int32_t* arrayData, int32_t length) {
    return sim::internal::WriteArray(parcel, arrayData, length);
}
binder_status_t AParcel_readInt32Array(const AParcel* parcel, void* arrayData,
                                       AParcel_int32ArrayAllocator allocator) {
    return sim::internal::ReadArray<int32_t>(parcel, arrayData, allocator);
}
