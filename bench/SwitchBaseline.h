#pragma once

// The baseline of the feature-switch benchmarks: a switch without a library around it, one
// relaxed atomic load and one bit test behind an exported call into a shared library of its own,
// so that a call costs what a call of an entry point of libJovClient costs.

#include <cstdint>

extern "C" {

// Sets the value the two functions below test.
void JovBenchBaselineSet(uint64_t value);

// 1 when bit (taken modulo 64) of the value is set, else 0.
int JovBenchBaselineBit(int bit);

// 1 when the value is non-zero, else 0.
int JovBenchBaselineNonZero();
}
