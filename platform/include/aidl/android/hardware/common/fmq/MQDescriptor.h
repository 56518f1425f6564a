/*
 * Packs the description of a shared memory queue into a binder parcel and rebuilds it on the other
 * side. Both directions follow one order: size word, counted grantors, handle, quantum, flags.
 * Grantors and the handle are parcelables with size words of their own, nested inside this one,
 * and pass through writeRequired and readRequired, which put a presence marker before each. The
 * reader checks the declared end before each field, so a shorter object is accepted and the
 * missing fields keep their values. Nothing here maps memory or checks that grantors, handle and
 * quantum agree.
 */
#pragma once

// android.hardware.common.fmq.MQDescriptor<T, Flavor>: everything a process needs to attach to a
// fast message queue: the regions (grantors) of its shared memory, the file descriptors they live
// in, the element size and the flavour. Move-only because the handle owns its descriptors; a
// transaction carries duplicates of them.

#include <aidl/android/hardware/common/NativeHandle.h>
#include <aidl/android/hardware/common/fmq/GrantorDescriptor.h>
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
namespace fmq {

// Neither template parameter is used by a member or written to the parcel. They only separate
// queue types at compile time, so a receiver must rely on quantum and flags to learn what was
// really sent.
template <typename T, typename Flavor>
class MQDescriptor {
public:
    typedef std::false_type fixed_size;
    static const char* descriptor;

    // Fixed order: read counter, write counter, data ring, then the optional event-flag word.
    std::vector<::aidl::android::hardware::common::fmq::GrantorDescriptor> grantors;
    ::aidl::android::hardware::common::NativeHandle handle;
    // Bytes per element.
    int32_t quantum = 0;
    // The flavour: 1 synchronized, 2 unsynchronized.
    int32_t flags = 0;

    // Members are replaced as the read advances, so after an error the object can mix new and old
    // values and should be discarded.
    binder_status_t readFromParcel(const AParcel* _aidl_parcel) {
        int32_t _aidl_start_pos = AParcel_getDataPosition(_aidl_parcel);
        int32_t _aidl_parcelable_size = 0;
        binder_status_t _aidl_ret_status = AParcel_readInt32(_aidl_parcel, &_aidl_parcelable_size);
        if (_aidl_ret_status != STATUS_OK) return _aidl_ret_status;
        if (_aidl_parcelable_size < 4) return STATUS_BAD_VALUE;
        // The size is at least 4 here, so the subtraction cannot overflow, and the sum below is
        // known to fit.
        if (_aidl_start_pos > std::numeric_limits<int32_t>::max() - _aidl_parcelable_size) {
            return STATUS_BAD_VALUE;
        }
        const int32_t _aidl_end_pos = _aidl_start_pos + _aidl_parcelable_size;
        // Asks the parcel for its position on each call, because every read moves it.
        auto atEnd = [&] { return AParcel_getDataPosition(_aidl_parcel) >= _aidl_end_pos; };

        if (!atEnd()) {
            // grantors: a count, then each element behind a non-null marker.
            int32_t count = 0;
            _aidl_ret_status = AParcel_readInt32(_aidl_parcel, &count);
            if (_aidl_ret_status != STATUS_OK) return _aidl_ret_status;
            if (count < 0) return STATUS_UNEXPECTED_NULL;
            // Every element needs at least a marker and a size word, so a count larger than the
            // bytes left cannot be genuine. This must precede the vector below, which constructs
            // all its elements up front.
            if (count > AParcel_getDataSize(_aidl_parcel) - AParcel_getDataPosition(_aidl_parcel)) {
                return STATUS_BAD_VALUE;
            }
            std::vector<GrantorDescriptor> readGrantors(static_cast<size_t>(count));
            for (GrantorDescriptor& grantor : readGrantors) {
                // Stops at the first null or unreadable element; the member grantors is still
                // untouched at that point.
                _aidl_ret_status = readRequired(_aidl_parcel, &grantor);
                if (_aidl_ret_status != STATUS_OK) return _aidl_ret_status;
            }
            grantors = std::move(readGrantors);
        }
        // The handle is read in place, not through a local, so a failure inside it can leave it
        // partly updated.
        if (!atEnd()) {
            _aidl_ret_status = readRequired(_aidl_parcel, &handle);
            if (_aidl_ret_status != STATUS_OK) return _aidl_ret_status;
        }
        if (!atEnd()) {
            _aidl_ret_status = AParcel_readInt32(_aidl_parcel, &quantum);
            if (_aidl_ret_status != STATUS_OK) return _aidl_ret_status;
        }
        // A sender that stops after quantum is accepted; in a fresh object flags then stays 0,
        // which is neither of the two flavours.
        if (!atEnd()) {
            _aidl_ret_status = AParcel_readInt32(_aidl_parcel, &flags);
            if (_aidl_ret_status != STATUS_OK) return _aidl_ret_status;
        }
        // Skips trailing fields this reader does not know, keeping later reads from the parcel
        // aligned.
        AParcel_setDataPosition(_aidl_parcel, _aidl_end_pos);
        return STATUS_OK;
    }

    binder_status_t writeToParcel(AParcel* _aidl_parcel) const {
        int32_t _aidl_start_pos = AParcel_getDataPosition(_aidl_parcel);
        // The zero is overwritten at the end. An early error return leaves it in place, and a
        // reader would refuse it as being below 4, so a parcel whose write failed must not be
        // sent.
        binder_status_t _aidl_ret_status = AParcel_writeInt32(_aidl_parcel, 0);
        if (_aidl_ret_status != STATUS_OK) return _aidl_ret_status;

        // The count travels as int32_t; a larger size would turn into a wrong or negative count
        // when cast.
        if (grantors.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
            return STATUS_BAD_VALUE;
        }
        _aidl_ret_status = AParcel_writeInt32(_aidl_parcel, static_cast<int32_t>(grantors.size()));
        if (_aidl_ret_status != STATUS_OK) return _aidl_ret_status;
        for (const GrantorDescriptor& grantor : grantors) {
            _aidl_ret_status = writeRequired(_aidl_parcel, grantor);
            if (_aidl_ret_status != STATUS_OK) return _aidl_ret_status;
        }
        // The handle fills in its own size word before this object does, so the outer size covers
        // a finished inner one.
        _aidl_ret_status = writeRequired(_aidl_parcel, handle);
        if (_aidl_ret_status != STATUS_OK) return _aidl_ret_status;
        _aidl_ret_status = AParcel_writeInt32(_aidl_parcel, quantum);
        if (_aidl_ret_status != STATUS_OK) return _aidl_ret_status;
        _aidl_ret_status = AParcel_writeInt32(_aidl_parcel, flags);
        if (_aidl_ret_status != STATUS_OK) return _aidl_ret_status;

        int32_t _aidl_end_pos = AParcel_getDataPosition(_aidl_parcel);
        AParcel_setDataPosition(_aidl_parcel, _aidl_start_pos);
        // With no grantors and an empty handle the size is 32: size word 4, count 4, marker 4,
        // handle 12, quantum 4 and flags 4. Each grantor adds 24, its marker plus 20 bytes, so
        // three grantors give 104.
        AParcel_writeInt32(_aidl_parcel, _aidl_end_pos - _aidl_start_pos);
        AParcel_setDataPosition(_aidl_parcel, _aidl_end_pos);
        return STATUS_OK;
    }

    // Members are compared in declaration order, and the handle by descriptor number. A descriptor
    // received through a transaction can thus differ from the one sent although both refer to the
    // same queue.
    inline bool operator!=(const MQDescriptor& rhs) const {
        return std::tie(grantors, handle, quantum, flags) !=
               std::tie(rhs.grantors, rhs.handle, rhs.quantum, rhs.flags);
    }
    inline bool operator<(const MQDescriptor& rhs) const {
        return std::tie(grantors, handle, quantum, flags) <
               std::tie(rhs.grantors, rhs.handle, rhs.quantum, rhs.flags);
    }
    inline bool operator<=(const MQDescriptor& rhs) const {
        return std::tie(grantors, handle, quantum, flags) <=
               std::tie(rhs.grantors, rhs.handle, rhs.quantum, rhs.flags);
    }
    inline bool operator==(const MQDescriptor& rhs) const {
        return std::tie(grantors, handle, quantum, flags) ==
               std::tie(rhs.grantors, rhs.handle, rhs.quantum, rhs.flags);
    }
    inline bool operator>(const MQDescriptor& rhs) const {
        return std::tie(grantors, handle, quantum, flags) >
               std::tie(rhs.grantors, rhs.handle, rhs.quantum, rhs.flags);
    }
    inline bool operator>=(const MQDescriptor& rhs) const {
        return std::tie(grantors, handle, quantum, flags) >=
               std::tie(rhs.grantors, rhs.handle, rhs.quantum, rhs.flags);
    }

    // Builds on the toString of the grantors and the handle; the descriptor numbers shown have
    // meaning only inside this process.
    inline std::string toString() const {
        std::ostringstream os;
        os << "MQDescriptor{grantors: [";
        for (size_t i = 0; i < grantors.size(); ++i) {
            os << (i == 0 ? "" : ", ") << grantors[i].toString();
        }
        os << "], handle: " << handle.toString() << ", quantum: " << quantum << ", flags: " << flags
           << "}";
        return os.str();
    }

private:
    // A required parcelable travels behind a non-null marker.
    template <typename P>
    static binder_status_t writeRequired(AParcel* parcel, const P& value) {
        // The marker lies outside the value's own size word, so the value's reader must start
        // after it.
        binder_status_t status = AParcel_writeInt32(parcel, 1);
        if (status != STATUS_OK) return status;
        return value.writeToParcel(parcel);
    }
    template <typename P>
    static binder_status_t readRequired(const AParcel* parcel, P* value) {
        int32_t present = 0;
        binder_status_t status = AParcel_readInt32(parcel, &present);
        if (status != STATUS_OK) return status;
        // Zero means null, and no value follows it. Any other number counts as present, although
        // the writer sends 1.
        if (present == 0) return STATUS_UNEXPECTED_NULL;
        return value->readFromParcel(parcel);
    }
};

// A static member of a template has to be defined where it is instantiated, so it stays in the
// header. Each instantiation has its own pointer, all to the same text.
template <typename T, typename Flavor>
const char* MQDescriptor<T, Flavor>::descriptor = "android.hardware.common.fmq.MQDescriptor";

}  // namespace fmq
}  // namespace common
}  // namespace hardware
}  // namespace android
}  // namespace aidl
