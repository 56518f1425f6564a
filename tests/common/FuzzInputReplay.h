#pragma once
// Replays a fuzz target's committed inputs through its harness, without libFuzzer, so that the
// plain build checks them too. Shared by the replay tests of both fuzz targets.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace jovtest {

// The files of fuzz/<folder>, in name order (dot files left out); none when it does not exist.
inline std::vector<std::filesystem::path> FuzzInputs(const char* folder) {
    namespace fs = std::filesystem;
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

// The bytes of one input. The file is closed again before the input runs: a harness that checks
// that an input leaves no descriptor open must not see this one.
inline std::vector<uint8_t> ReadFuzzInput(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(stream)),
                                std::istreambuf_iterator<char>());
}

// Runs every file through `harness.Run(data, size)`, which answers "" when the input matched the
// model.
template <typename Harness>
void ReplayFuzzInputs(Harness& harness, const std::vector<std::filesystem::path>& files) {
    for (const std::filesystem::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        const std::vector<uint8_t> bytes = ReadFuzzInput(file);
        const std::string failure = harness.Run(bytes.data(), bytes.size());
        // After a mismatch the model no longer knows the library's state: stop there.
        ASSERT_EQ(failure, "");
    }
}

}  // namespace jovtest
