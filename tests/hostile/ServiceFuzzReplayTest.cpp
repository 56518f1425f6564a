// Replays the service fuzz target's seed corpus and every input it ever found at fault through
// the same harness, without libFuzzer, so the plain build checks them too.

#include <gtest/gtest.h>

#include "../../fuzz/ServiceFuzzHarness.h"
#include "FuzzInputReplay.h"

namespace svcfuzz {
namespace {

TEST(ServiceFuzzReplayTest, SeedCorpusMatchesTheModel) {
    const auto files = jovtest::FuzzInputs("service-corpus");
    ASSERT_FALSE(files.empty());
    jovtest::ReplayFuzzInputs(Harness::Get(), files);
}

TEST(ServiceFuzzReplayTest, RegressionsMatchTheModel) {
    jovtest::ReplayFuzzInputs(Harness::Get(), jovtest::FuzzInputs("service-regressions"));
}

}  // namespace
}  // namespace svcfuzz
