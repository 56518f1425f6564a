// The descriptors of the android.hardware.common parcelables that are not templates.

#include <aidl/android/hardware/common/NativeHandle.h>
#include <aidl/android/hardware/common/fmq/GrantorDescriptor.h>

namespace aidl {
namespace android {
namespace hardware {
namespace common {

const char* NativeHandle::descriptor = "android.hardware.common.NativeHandle";

namespace fmq {

const char* GrantorDescriptor::descriptor = "android.hardware.common.fmq.GrantorDescriptor";

}  // namespace fmq
}  // namespace common
}  // namespace hardware
}  // namespace android
}  // namespace aidl
