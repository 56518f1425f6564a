#pragma once

// Shared memory regions as the platform's libcutils makes and sees them.
//
// Every function works in the process's mode (see <sim/Ashmem.h>; on a device, ashmem unless the
// device asks for memfds). The stand-in models an ashmem region as a memfd made by
// ashmem_create_region in ashmem mode: the region is the memory, so a duplicate of its descriptor,
// or the descriptor another simulated process receives through binder, is the same region.
//
// Ashmem mode: ashmem_valid is 1 for a region and 0 for anything else, a descriptor that is not
// open included; ashmem_get_size_region gives a region's size, -1 (errno EBADF) for a descriptor
// that is not open, and for any other open descriptor (a plain memfd, a regular file, a pipe, a
// socket, a device) logs a fatal "illegal fd=..." line and aborts the process. The other
// functions take the same fatal path for an open descriptor that is not a region.
//
// Pinning or unpinning a region that was never mapped (by any simulated process) gives -1
// (EINVAL): the region has no memory yet.
//
// Memfd mode: new regions are plain memfds; ashmem_valid is 1 for every descriptor;
// ashmem_get_size_region gives an ashmem region's size and the fstat size of anything else (0
// for a pipe or a socket, -1 when fstat fails); pinning and unpinning do nothing and report 0,
// for any descriptor, one that is not open included. ashmem_set_prot_region asks the descriptor
// for its seals first: one that has none to give (a regular file, a pipe, a socket, a device)
// gives -1 (EINVAL, logged) whatever is asked; taking write away seals a memfd against future
// writes and against further seals, and asking for write after that gives -1 (EINVAL).

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// What ashmem_pin_region and ashmem_unpin_region report.
#define ASHMEM_NOT_PURGED 0
#define ASHMEM_WAS_PURGED 1
#define ASHMEM_IS_UNPINNED 0
#define ASHMEM_IS_PINNED 1

int ashmem_valid(int fd);
// A new region of `size` zero bytes (readable, writable), or -1.
int ashmem_create_region(const char* name, size_t size);
// Narrows what the region may be mapped with; a bit not in the current mask gives -1 (EINVAL).
int ashmem_set_prot_region(int fd, int prot);
// Offsets and lengths in whole pages inside the region (a length of 0: to its end).
int ashmem_pin_region(int fd, size_t offset, size_t len);
int ashmem_unpin_region(int fd, size_t offset, size_t len);
int ashmem_get_size_region(int fd);

#ifdef __cplusplus
}
#endif
