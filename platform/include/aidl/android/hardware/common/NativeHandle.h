/*
 * Carries owned file descriptors and a list of integers through a binder parcel. writeToParcel and
 * readFromParcel mirror each other: a size word, the descriptors behind a count, then the integer
 * array. The size word counts itself as well as the fields, so the reader can stop early when the
 * sender wrote fewer fields and can step over data after the ones it knows. Both methods must keep
 * the same field order, and on success both leave the parcel positioned just past this object.
 */
#pragma once

// android.hardware.common.NativeHandle: file descriptors and integers that travel together. The
// descriptors are owned, so a handle is move-only; a transaction carries duplicates of them.

#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace aidl {
namespace android {
namespace hardware {
namespace common {

class NativeHandle {
public:
    // Both vectors vary in length, so the type is marked as not having a fixed size.
    typedef std::false_type fixed_size;
    static const char* descriptor;

    // Each element closes its descriptor when destroyed, so duplicate any descriptor that must
    // outlive this object.
    std::vector<::ndk::ScopedFileDescriptor> fds;
    std::vector<int32_t> ints;

    // Fields are read into locals and moved into the members one at a time. A failure in ints
    // therefore leaves new fds beside old ints, so use the object only after STATUS_OK.
    binder_status_t readFromParcel(const AParcel* _aidl_parcel) {
        int32_t _aidl_start_pos = AParcel_getDataPosition(_aidl_parcel);
        int32_t _aidl_parcelable_size = 0;
        binder_status_t _aidl_ret_status = AParcel_readInt32(_aidl_parcel, &_aidl_parcelable_size);
        if (_aidl_ret_status != STATUS_OK) return _aidl_ret_status;
        // The size includes its own four bytes, so 4 is the smallest valid value and means that no
        // fields follow.
        if (_aidl_parcelable_size < 4) return STATUS_BAD_VALUE;
        // Subtracting keeps the check itself from overflowing. With a start of 100 and a size 50
        // below the int32_t maximum, the right side is 50, so the read is refused.
        if (_aidl_start_pos > std::numeric_limits<int32_t>::max() - _aidl_parcelable_size) {
            return STATUS_BAD_VALUE;
        }
        const int32_t _aidl_end_pos = _aidl_start_pos + _aidl_parcelable_size;
        if (AParcel_getDataPosition(_aidl_parcel) >= _aidl_end_pos) {
            AParcel_setDataPosition(_aidl_parcel, _aidl_end_pos);
            return STATUS_OK;
        }

        // fds: a count, then one required descriptor each (a null one fails the read).
        int32_t count = 0;
        _aidl_ret_status = AParcel_readInt32(_aidl_parcel, &count);
        if (_aidl_ret_status != STATUS_OK) return _aidl_ret_status;
        if (count < 0) return STATUS_UNEXPECTED_NULL;
        // A descriptor takes more than one byte in the parcel, so a count above the bytes left
        // cannot be met. Checking first stops reserve from allocating for it: a count of 1000 with
        // 40 bytes left fails here.
        if (count > AParcel_getDataSize(_aidl_parcel) - AParcel_getDataPosition(_aidl_parcel)) {
            return STATUS_BAD_VALUE;
        }
        std::vector<::ndk::ScopedFileDescriptor> readFds;
        readFds.reserve(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) {
            int fd = -1;
            _aidl_ret_status = AParcel_readParcelFileDescriptor(_aidl_parcel, &fd);
            if (_aidl_ret_status != STATUS_OK) return _aidl_ret_status;
            if (fd < 0) return STATUS_UNEXPECTED_NULL;
            // Ownership is taken at once, so an error on a later element closes the descriptors
            // already read.
            readFds.emplace_back(fd);
        }
        fds = std::move(readFds);

        // The object may end after fds; ints then keeps its previous contents.
        if (AParcel_getDataPosition(_aidl_parcel) >= _aidl_end_pos) {
            AParcel_setDataPosition(_aidl_parcel, _aidl_end_pos);
            return STATUS_OK;
        }
        bool isNull = false;
        std::vector<int32_t> readInts;
        // The callback captures nothing so that it can convert to a plain function pointer. This
        // struct hands it both locals through the void pointer.
        struct Target {
            std::vector<int32_t>* ints;
            bool* isNull;
        } target{&readInts, &isNull};
        _aidl_ret_status = AParcel_readInt32Array(
            _aidl_parcel, &target, [](void* data, int32_t length, int32_t** buffer) -> bool {
                auto* t = static_cast<Target*>(data);
                // A negative length means a null array. Returning true lets the array call
                // succeed, and the isNull check afterwards reports the null.
                if (length < 0) {
                    *t->isNull = true;
                    return true;
                }
                // Resizing must come before data() is taken, because it can move the storage that
                // the parcel will fill.
                t->ints->resize(static_cast<size_t>(length));
                *buffer = t->ints->data();
                return true;
            });
        if (_aidl_ret_status != STATUS_OK) return _aidl_ret_status;
        if (isNull) return STATUS_UNEXPECTED_NULL;
        ints = std::move(readInts);

        AParcel_setDataPosition(_aidl_parcel, _aidl_end_pos);
        return STATUS_OK;
    }

    binder_status_t writeToParcel(AParcel* _aidl_parcel) const {
        int32_t _aidl_start_pos = AParcel_getDataPosition(_aidl_parcel);
        // Reserves the size word, whose value is known only once the fields are written.
        binder_status_t _aidl_ret_status = AParcel_writeInt32(_aidl_parcel, 0);
        if (_aidl_ret_status != STATUS_OK) return _aidl_ret_status;

        if (fds.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
            return STATUS_BAD_VALUE;
        }
        _aidl_ret_status = AParcel_writeInt32(_aidl_parcel, static_cast<int32_t>(fds.size()));
        if (_aidl_ret_status != STATUS_OK) return _aidl_ret_status;
        for (const ::ndk::ScopedFileDescriptor& fd : fds) {
            // A required descriptor: an empty one cannot be sent.
            if (fd.get() < 0) return STATUS_UNEXPECTED_NULL;
            _aidl_ret_status = AParcel_writeParcelFileDescriptor(_aidl_parcel, fd.get());
            if (_aidl_ret_status != STATUS_OK) return _aidl_ret_status;
        }

        if (ints.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
            return STATUS_BAD_VALUE;
        }
        _aidl_ret_status =
            AParcel_writeInt32Array(_aidl_parcel, ints.data(), static_cast<int32_t>(ints.size()));
        if (_aidl_ret_status != STATUS_OK) return _aidl_ret_status;

        int32_t _aidl_end_pos = AParcel_getDataPosition(_aidl_parcel);
        // Goes back to fill in the size, then returns to the end so that the next write does not
        // overwrite the fields.
        AParcel_setDataPosition(_aidl_parcel, _aidl_start_pos);
        AParcel_writeInt32(_aidl_parcel, _aidl_end_pos - _aidl_start_pos);
        AParcel_setDataPosition(_aidl_parcel, _aidl_end_pos);
        return STATUS_OK;
    }

    // Comparisons go through fds first and then ints. Descriptors compare by number, so a
    // duplicate of the same open file counts as different.
    inline bool operator!=(const NativeHandle& rhs) const {
        return std::tie(fds, ints) != std::tie(rhs.fds, rhs.ints);
    }
    inline bool operator<(const NativeHandle& rhs) const {
        return std::tie(fds, ints) < std::tie(rhs.fds, rhs.ints);
    }
    inline bool operator<=(const NativeHandle& rhs) const {
        return std::tie(fds, ints) <= std::tie(rhs.fds, rhs.ints);
    }
    inline bool operator==(const NativeHandle& rhs) const {
        return std::tie(fds, ints) == std::tie(rhs.fds, rhs.ints);
    }
    inline bool operator>(const NativeHandle& rhs) const {
        return std::tie(fds, ints) > std::tie(rhs.fds, rhs.ints);
    }
    inline bool operator>=(const NativeHandle& rhs) const {
        return std::tie(fds, ints) >= std::tie(rhs.fds, rhs.ints);
    }

    inline std::string toString() const {
        std::ostringstream os;
        os << "NativeHandle{fds: [";
        for (size_t i = 0; i < fds.size(); ++i) os << (i == 0 ? "" : ", ") << fds[i].get();
        os << "], ints: [";
        for (size_t i = 0; i < ints.size(); ++i) os << (i == 0 ? "" : ", ") << ints[i];
        os << "]}";
        return os.str();
    }
};

}  // namespace common
}  // namespace hardware
}  // namespace android
}  // namespace aidl
