#pragma once

// Helpers for the fast message queue tests: the queue type the library uses, a capture of the
// queue's log lines, and counts of the process's open descriptors and queue mappings.

#include <android/log.h>
#include <dirent.h>
#include <fmq/AidlMessageQueue.h>
#include <fmq/EventFlag.h>
#include <sim/Log.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"

namespace fmqtest {

using ByteQueue = android::AidlMessageQueue<int8_t, android::SynchronizedReadWrite>;
using ByteDescriptor = android::MQDescriptor<int8_t, android::SynchronizedReadWrite>;
using android::hardware::EventFlag;

// The bits the library uses: the reader wakes kRead after taking data, the writer kWrite.
constexpr uint32_t kRead = 0x2;
constexpr uint32_t kWrite = 0x1;

// Error lines logged under the queue's tag while it lives.
class FmqLog {
public:
    FmqLog() {
        sim::SetLogSink([this](int priority, const char* tag, const char* text) {
            if (std::string(tag) != "FMQ") return;
            std::lock_guard<std::mutex> lock(mLock);
            mLines.push_back({priority, text});
        });
    }
    ~FmqLog() { sim::SetLogSink(nullptr); }
    FmqLog(const FmqLog&) = delete;
    FmqLog& operator=(const FmqLog&) = delete;

    // Number of error lines containing `part`.
    size_t Errors(const std::string& part = "") const {
        std::lock_guard<std::mutex> lock(mLock);
        size_t n = 0;
        for (const Line& line : mLines) {
            if (line.priority == ANDROID_LOG_ERROR && line.text.find(part) != std::string::npos) {
                ++n;
            }
        }
        return n;
    }
    std::string All() const {
        std::lock_guard<std::mutex> lock(mLock);
        std::string all;
        for (const Line& line : mLines) all += line.text + "\n";
        return all;
    }

private:
    struct Line {
        int priority;
        std::string text;
    };
    mutable std::mutex mLock;
    std::vector<Line> mLines;
};

inline size_t OpenFdCount() {
    size_t n = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++n;
    }
    closedir(dir);
    return n - 1;  // the directory's own descriptor
}

// Mappings of queue memory (memfd "fmq").
inline size_t QueueMappingCount() {
    std::ifstream maps("/proc/self/maps");
    size_t n = 0;
    for (std::string line; std::getline(maps, line);) {
        if (line.find("memfd:fmq") != std::string::npos) ++n;
    }
    return n;
}

inline pid_t ThreadId() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

using jovtest::Eventually;

// True when thread `tid` of this process is asleep (as it is in a futex wait).
inline bool IsSleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'S';
}

// Waits (bounded) until thread `tid` sleeps, so that a test can act while it is blocked. Falls
// through after the bound: the tests stay correct, only the path they take may differ.
inline void AwaitSleeping(pid_t tid) {
    Eventually([tid] { return IsSleeping(tid); }, std::chrono::seconds(10));
}

}  // namespace fmqtest
