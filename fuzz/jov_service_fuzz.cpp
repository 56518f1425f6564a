// libFuzzer target: a fixed script of host calls, while each input decides how the service
// answers every call, what it sends meanwhile and when it dies; checked against the model of the
// library's rules (ServiceFuzzHarness.h). A mismatch aborts, so libFuzzer keeps the input.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ServiceFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string failure = svcfuzz::Harness::Get().Run(data, size);
    if (!failure.empty()) {
        std::fprintf(stderr, "jov_service_fuzz: mismatch: %s\n", failure.c_str());
        std::fflush(stderr);
        std::abort();
    }
    return 0;
}
