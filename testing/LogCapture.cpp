/*
 * Collects log lines as they are written and lets tests query them or wait for them. The sink
 * passes each line to Add, which stores it under mLock and wakes waiters on mChanged. The queries
 * scan the stored lines under the same lock and return copies or counts, so logging can go on
 * meanwhile.
 */
#include "LogCapture.h"

#include <sim/Log.h>

namespace jovtest {

// All members are constructed before the body runs, so lines may arrive as soon as the sink is
// set.
LogCapture::LogCapture(bool echo) : mEcho(echo) {
    sim::SetLogSink(
        [this](int priority, const char* tag, const char* text) { Add(priority, tag, text); });
}

LogCapture::~LogCapture() {
    // Waits for lines still being handed to this capture.
    sim::SetLogSink(nullptr);
}

void LogCapture::Add(int priority, const char* tag, const char* text) {
    // Echoes before taking mLock, so a slow write does not hold up readers.
    if (mEcho) sim::WriteLogcatLine(priority, tag, text);
    std::lock_guard<std::mutex> lock(mLock);
    mLines.push_back({priority, tag, text});
    mChanged.notify_all();
}

std::vector<LogLine> LogCapture::Lines() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mLines;
}

std::vector<std::string> LogCapture::Texts(const std::string& tag) const {
    std::lock_guard<std::mutex> lock(mLock);
    std::vector<std::string> texts;
    for (const auto& line : mLines) {
        if (tag.empty() || line.tag == tag) texts.push_back(line.text);
    }
    return texts;
}

size_t LogCapture::Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mLock);
    size_t count = 0;
    for (const auto& line : mLines) {
        if (line.text == text) ++count;
    }
    return count;
}

size_t LogCapture::CountContaining(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mLock);
    size_t count = 0;
    for (const auto& line : mLines) {
        if (line.text.find(part) != std::string::npos) ++count;
    }
    return count;
}

bool LogCapture::WaitFor(const std::string& part, std::chrono::milliseconds timeout,
                         size_t count) const {
    std::unique_lock<std::mutex> lock(mLock);
    // Recounts from the start at each check: lines captured before the call count too, and a Clear
    // during the wait takes them away again.
    return mChanged.wait_for(lock, timeout, [&] {
        size_t found = 0;
        for (const auto& line : mLines) {
            if (line.text.find(part) != std::string::npos) ++found;
        }
        return found >= count;
    });
}

void LogCapture::Clear() {
    std::lock_guard<std::mutex> lock(mLock);
    mLines.clear();
}

}  // namespace jovtest
