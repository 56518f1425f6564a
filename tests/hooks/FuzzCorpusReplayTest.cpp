// Replays the fuzz target's seed corpus and every input it ever found at fault through the same
// harness, without libFuzzer, so the plain build checks them too.

#include <gtest/gtest.h>

#include "../../fuzz/JovFuzzHarness.h"
#include "FuzzInputReplay.h"

namespace jovfuzz {
namespace {

TEST(FuzzCorpusReplayTest, SeedCorpusMatchesTheModel) {
    const auto files = jovtest::FuzzInputs("corpus");
    ASSERT_FALSE(files.empty());
    jovtest::ReplayFuzzInputs(Harness::Get(), files);
}

TEST(FuzzCorpusReplayTest, RegressionsMatchTheModel) {
    jovtest::ReplayFuzzInputs(Harness::Get(), jovtest::FuzzInputs("regressions"));
}

}  // namespace
}  // namespace jovfuzz
