#pragma once

// The memory a run holds, for tests that show it stays flat: the resident size, or in a sanitizer
// build (whose allocator keeps freed memory in quarantine and records of its own) the bytes the
// program has allocated and not freed. JOV_MEMORY_SANITIZED tells which build this is.

#include <unistd.h>

#include <cstddef>
#include <fstream>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define JOV_MEMORY_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define JOV_MEMORY_SANITIZED 1
#endif
#endif
#ifndef JOV_MEMORY_SANITIZED
#define JOV_MEMORY_SANITIZED 0
#endif

#if JOV_MEMORY_SANITIZED
#include <sanitizer/allocator_interface.h>
#endif

namespace jovtest {

inline const char* MemoryInUseName() {
    return JOV_MEMORY_SANITIZED ? "heap in use" : "resident size";
}

inline size_t MemoryInUse() {
#if JOV_MEMORY_SANITIZED
    return __sanitizer_get_current_allocated_bytes();
#else
    std::ifstream statm("/proc/self/statm");
    size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
}

}  // namespace jovtest
