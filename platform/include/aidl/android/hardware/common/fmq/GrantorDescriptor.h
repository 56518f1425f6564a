/*
 * Describes one region by file index, offset and length, and moves that description through a
 * binder parcel. The writer puts a size word before the three fields, and the reader uses it to
 * find where the object ends, taking the fields in the same order. Values are carried as they
 * come: neither method checks that the index, offset or extent fits a real file, so that is left
 * to whoever maps the region.
 */
#pragma once

// android.hardware.common.fmq.GrantorDescriptor: one region of a queue's shared memory.

#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>

namespace aidl {
namespace android {
namespace hardware {
namespace common {
namespace fmq {

class GrantorDescriptor {
public:
    // Three integers of fixed width and no containers, so the size does not vary.
    typedef std::true_type fixed_size;
    static const char* descriptor;

    // Index into the handle's file descriptors.
    int32_t fdIndex = 0;
    // Bytes into that file.
    int32_t offset = 0;
    // Length in bytes.
    int64_t extent = 0;

    // Reads straight into the members, so a failure partway leaves the earlier fields already
    // overwritten.
    binder_status_t readFromParcel(const AParcel* _aidl_parcel) {
        int32_t _aidl_start_pos = AParcel_getDataPosition(_aidl_parcel);
        int32_t _aidl_parcelable_size = 0;
        binder_status_t _aidl_ret_status = AParcel_readInt32(_aidl_parcel, &_aidl_parcelable_size);
        if (_aidl_ret_status != STATUS_OK) return _aidl_ret_status;
        // The size word counts itself; anything below 4 would put the end before the first field.
        if (_aidl_parcelable_size < 4) return STATUS_BAD_VALUE;
        // Rules out an end position beyond int32_t before the addition below, where signed
        // overflow would be undefined.
        if (_aidl_start_pos > std::numeric_limits<int32_t>::max() - _aidl_parcelable_size) {
            return STATUS_BAD_VALUE;
        }
        const int32_t _aidl_end_pos = _aidl_start_pos + _aidl_parcelable_size;
        // Each field is read only if the object has not ended yet. With a start of 100 and a size
        // of 12, the end is 112: fdIndex is read at 104 and offset at 108, then extent is skipped
        // and keeps its value.
        if (AParcel_getDataPosition(_aidl_parcel) < _aidl_end_pos) {
            _aidl_ret_status = AParcel_readInt32(_aidl_parcel, &fdIndex);
            if (_aidl_ret_status != STATUS_OK) return _aidl_ret_status;
        }
        if (AParcel_getDataPosition(_aidl_parcel) < _aidl_end_pos) {
            _aidl_ret_status = AParcel_readInt32(_aidl_parcel, &offset);
            if (_aidl_ret_status != STATUS_OK) return _aidl_ret_status;
        }
        if (AParcel_getDataPosition(_aidl_parcel) < _aidl_end_pos) {
            _aidl_ret_status = AParcel_readInt64(_aidl_parcel, &extent);
            if (_aidl_ret_status != STATUS_OK) return _aidl_ret_status;
        }
        // Moves to the declared end even if the sender wrote more fields than are read here, so
        // the next object starts in the right place.
        AParcel_setDataPosition(_aidl_parcel, _aidl_end_pos);
        return STATUS_OK;
    }

    binder_status_t writeToParcel(AParcel* _aidl_parcel) const {
        int32_t _aidl_start_pos = AParcel_getDataPosition(_aidl_parcel);
        // Holds the place of the size word until the end position is known.
        binder_status_t _aidl_ret_status = AParcel_writeInt32(_aidl_parcel, 0);
        if (_aidl_ret_status != STATUS_OK) return _aidl_ret_status;
        _aidl_ret_status = AParcel_writeInt32(_aidl_parcel, fdIndex);
        if (_aidl_ret_status != STATUS_OK) return _aidl_ret_status;
        _aidl_ret_status = AParcel_writeInt32(_aidl_parcel, offset);
        if (_aidl_ret_status != STATUS_OK) return _aidl_ret_status;
        _aidl_ret_status = AParcel_writeInt64(_aidl_parcel, extent);
        if (_aidl_ret_status != STATUS_OK) return _aidl_ret_status;
        int32_t _aidl_end_pos = AParcel_getDataPosition(_aidl_parcel);
        AParcel_setDataPosition(_aidl_parcel, _aidl_start_pos);
        // The difference covers the size word too: 4 + 4 + 4 + 8 gives 20 for this type, which the
        // reader adds to the same start position.
        AParcel_writeInt32(_aidl_parcel, _aidl_end_pos - _aidl_start_pos);
        AParcel_setDataPosition(_aidl_parcel, _aidl_end_pos);
        return STATUS_OK;
    }

    // Comparisons are lexicographic: fdIndex decides first, then offset, then extent. Add a new
    // field to all six, or equality and ordering will disagree.
    inline bool operator!=(const GrantorDescriptor& rhs) const {
        return std::tie(fdIndex, offset, extent) != std::tie(rhs.fdIndex, rhs.offset, rhs.extent);
    }
    inline bool operator<(const GrantorDescriptor& rhs) const {
        return std::tie(fdIndex, offset, extent) < std::tie(rhs.fdIndex, rhs.offset, rhs.extent);
    }
    inline bool operator<=(const GrantorDescriptor& rhs) const {
        return std::tie(fdIndex, offset, extent) <= std::tie(rhs.fdIndex, rhs.offset, rhs.extent);
    }
    inline bool operator==(const GrantorDescriptor& rhs) const {
        return std::tie(fdIndex, offset, extent) == std::tie(rhs.fdIndex, rhs.offset, rhs.extent);
    }
    inline bool operator>(const GrantorDescriptor& rhs) const {
        return std::tie(fdIndex, offset, extent) > std::tie(rhs.fdIndex, rhs.offset, rhs.extent);
    }
    inline bool operator>=(const GrantorDescriptor& rhs) const {
        return std::tie(fdIndex, offset, extent) >= std::tie(rhs.fdIndex, rhs.offset, rhs.extent);
    }

    inline std::string toString() const {
        std::ostringstream os;
        os << "GrantorDescriptor{fdIndex: " << fdIndex << ", offset: " << offset
           << ", extent: " << extent << "}";
        return os.str();
    }
};

}  // namespace fmq
}  // namespace common
}  // namespace hardware
}  // namespace android
}  // namespace aidl
