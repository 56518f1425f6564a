// The descriptor of android.hardware.common.fmq.GrantorDescriptor, which is not a template.

#include <aidl/android/hardware/common/fmq/GrantorDescriptor.h>

namespace aidl {
namespace android {
namespace hardware {
namespace common {
namespace fmq {

const char* GrantorDescriptor::descriptor = "android.hardware.common.fmq.GrantorDescriptor";

}  // namespace fmq
}  // namespace common
}  // namespace hardware
}  // namespace android
}  // namespace aidl
