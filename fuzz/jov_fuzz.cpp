// libFuzzer target: each input is a sequence of entry-point calls, service answers and service
// deaths, checked against the model of the library's rules (FuzzModel.h). A mismatch aborts,
// so libFuzzer keeps the input as a crash.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "JovFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string failure = jovfuzz::Harness::Get().Run(data, size);
    if (!failure.empty()) {
        std::fprintf(stderr, "jov_fuzz: mismatch: %s\n", failure.c_str());
        std::fflush(stderr);
        std::abort();
    }
    return 0;
}
