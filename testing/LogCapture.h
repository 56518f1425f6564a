#pragma once

// Captures the log lines of the process, in order, for tests. Installs itself as the log sink
// for its lifetime and restores the default sink when destroyed. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace jovtest {

struct LogLine {
    int priority;
    std::string tag;
    std::string text;
};

class LogCapture {
public:
    // With echo, every line also goes to stderr as the default sink writes it.
    explicit LogCapture(bool echo = false);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> Lines() const;
    // Texts of the lines with the given tag ("" for every tag), in order.
    std::vector<std::string> Texts(const std::string& tag = "jov_vantu-client") const;
    // Number of lines whose text equals `text` exactly.
    size_t Count(const std::string& text) const;
    // Number of lines whose text contains `part`.
    size_t CountContaining(const std::string& part) const;
    // Waits until `count` lines whose text contains `part` have been captured.
    bool WaitFor(const std::string& part, std::chrono::milliseconds timeout,
                 size_t count = 1) const;
    void Clear();

private:
    void Add(int priority, const char* tag, const char* text);

    bool mEcho;
    mutable std::mutex mLock;
    mutable std::condition_variable mChanged;
    std::vector<LogLine> mLines;
};

}  // namespace jovtest
