/*
 * Keeps one shared atomic word that the setter stores and both tests load, without ordering any
 * other memory.
 */
#include "SwitchBaseline.h"

#include <atomic>

#define JOV_BENCH_EXPORT __attribute__((visibility("default")))

namespace {

std::atomic<uint64_t> g_value{0};

}  // namespace

extern "C" {

JOV_BENCH_EXPORT void JovBenchBaselineSet(uint64_t value) {
    g_value.store(value, std::memory_order_relaxed);
}

JOV_BENCH_EXPORT int JovBenchBaselineBit(int bit) {
    // The mask prevents an undefined shift by 64 or more: 69 tests bit 5, -1 tests bit 63.
    return static_cast<int>(
        (g_value.load(std::memory_order_relaxed) >> (static_cast<unsigned>(bit) & 63u)) & 1u);
}

JOV_BENCH_EXPORT int JovBenchBaselineNonZero() {
    return g_value.load(std::memory_order_relaxed) != 0 ? 1 : 0;
}
}
