#pragma once

// The memory a run holds, for tests that show it stays flat: the resident size, or the bytes the
// program has allocated and not freed in a sanitizer build (whose allocator keeps freed memory in
// quarantine and records of its own) and in an AArch64 build, which runs here under qemu-user:
// the emulator's own memory grows by about 280 KiB with every thread the program makes and joins,
// whatever the program frees. JOV_MEMORY_SANITIZED tells a sanitizer build.

#include <malloc.h>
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

// How much the measure may move without anything being kept: for the resident size, pages of the
// allocator and of thread stacks coming and going; for the heap in use, what the runtime and the
// library hold for a while (a death being processed, a connection being made).
#if JOV_MEMORY_SANITIZED || defined(__aarch64__)
inline constexpr size_t kMemoryNoise = 256 * 1024;
inline const char* MemoryInUseName() {
    return "heap in use";
}
#else
inline constexpr size_t kMemoryNoise = 2 * 1024 * 1024;
inline const char* MemoryInUseName() {
    return "resident size";
}
#endif

inline size_t MemoryInUse() {
#if JOV_MEMORY_SANITIZED
    return __sanitizer_get_current_allocated_bytes();
#elif defined(__aarch64__)
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#else
    std::ifstream statm("/proc/self/statm");
    size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
}

}  // namespace jovtest
