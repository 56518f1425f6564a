#pragma once

// How the stand-in of libcutils' ashmem functions behaves (<cutils/ashmem.h>). Test-facing; not
// on Android.

namespace sim {

// A device's libcutils works in one of two modes, fixed for the life of its process. Ashmem mode
// is the default of a device (and of the stand-in): regions are ashmem regions, and
// ashmem_get_size_region aborts the process on any other open descriptor. In memfd mode regions
// are memfds and every descriptor that is not an ashmem region is sized by fstat.
enum class AshmemMode { kAshmem, kMemfd };

// Sets the mode of this process. A test sets it before anything creates or asks about a region;
// regions made in ashmem mode stay ashmem regions after a change.
void SetAshmemMode(AshmemMode mode);
AshmemMode GetAshmemMode();

}  // namespace sim
