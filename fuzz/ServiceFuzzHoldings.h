#pragma once

// What the process holds: its open file descriptors and its shared mappings, compared before
// and after each input.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace svcfuzz {

// What each open file descriptor refers to, in order (the directory's own descriptor included,
// every time). Pipes are left out: neither the library nor the stand-in makes one, and the
// sanitizers' runtime keeps some open (its symbolizer's, once libFuzzer names a new function).
inline std::vector<std::string> OpenFds() {
    std::vector<std::string> fds;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            const std::string path = std::string("/proc/self/fd/") + entry->d_name;
            char target[256] = {};
            const ssize_t length = readlink(path.c_str(), target, sizeof(target) - 1);
            if (length > 5 && std::strncmp(target, "pipe:", 5) == 0) continue;
            fds.push_back(std::string(entry->d_name) + " " +
                          (length > 0 ? std::string(target, static_cast<size_t>(length)) : "?"));
        }
        closedir(dir);
    }
    std::sort(fds.begin(), fds.end());
    return fds;
}

// Shared mappings: the queues' memory, the library's and the service's.
inline size_t SharedMappings() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    size_t count = 0;
    while (std::getline(maps, line)) {
        const size_t space = line.find(' ');
        if (space != std::string::npos && space + 4 < line.size() && line[space + 4] == 's') {
            ++count;
        }
    }
    return count;
}

}  // namespace svcfuzz
