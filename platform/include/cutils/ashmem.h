#pragma once

// Shared memory regions as the platform's libcutils sees them.

#ifdef __cplusplus
extern "C" {
#endif

// The size in bytes of the shared memory region behind `fd`, or -1 (errno set) when it cannot
// tell: `fd` is not a region it knows.
//
// This host has no ashmem: a memfd is a region, as on a device whose libcutils uses memfd, and
// its size is its current length; any other descriptor gives -1 with errno ENOTTY, as a
// descriptor that is not ashmem does on a device that uses ashmem. A region larger than an int
// can count also gives -1 (errno EOVERFLOW).
int ashmem_get_size_region(int fd);

#ifdef __cplusplus
}
#endif
