// The descriptor of android.hardware.common.NativeHandle, which is not a template.

#include <aidl/android/hardware/common/NativeHandle.h>

namespace aidl {
namespace android {
namespace hardware {
namespace common {

const char* NativeHandle::descriptor = "android.hardware.common.NativeHandle";

}  // namespace common
}  // namespace hardware
}  // namespace android
}  // namespace aidl
