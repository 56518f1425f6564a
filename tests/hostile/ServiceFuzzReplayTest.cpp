// Replays the service fuzz target's seed corpus and every input it ever found at fault through
// the same harness, without libFuzzer, so the plain build checks them too.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../fuzz/ServiceFuzzHarness.h"

namespace svcfuzz {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> Inputs(const char* folder) {
    const fs::path dir = fs::path(__FILE__).parent_path() / ".." / ".." / "fuzz" / folder;
    std::vector<fs::path> files;
    if (!fs::is_directory(dir)) return files;
    for (const auto& item : fs::directory_iterator(dir)) {
        if (item.is_regular_file() && item.path().filename().string()[0] != '.') {
            files.push_back(item.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

void Replay(const std::vector<fs::path>& files) {
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        std::ifstream stream(file, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(stream)),
                                         std::istreambuf_iterator<char>());
        const std::string failure = Harness::Get().Run(bytes.data(), bytes.size());
        // After a mismatch the model no longer knows the library's state: stop there.
        ASSERT_EQ(failure, "");
    }
}

TEST(ServiceFuzzReplayTest, SeedCorpusMatchesTheModel) {
    const std::vector<fs::path> files = Inputs("service-corpus");
    ASSERT_FALSE(files.empty());
    Replay(files);
}

TEST(ServiceFuzzReplayTest, RegressionsMatchTheModel) {
    Replay(Inputs("service-regressions"));
}

}  // namespace
}  // namespace svcfuzz
