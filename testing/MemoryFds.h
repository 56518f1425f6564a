#pragma once
// Descriptors of the kinds of memory a service may hand out in a queue descriptor, for the fake
// service and the fuzzers. Each is close-on-exec and belongs to the caller; -1 on failure.

#include <cstddef>

namespace jovtest {

// A file of `size` zero bytes that is not shared memory, already unlinked.
int RegularFile(size_t size);
// A plain memfd of `size` zero bytes (not an ashmem region).
int PlainMemfd(size_t size);
// The read end of a new pipe.
int PipeEnd();
// A descriptor number that no descriptor of this process can have: the first one past the limit.
int NeverOpenFd();

}  // namespace jovtest
