// liblog stand-in: formats each line with the caller's format and hands it to the sink.

#include <android/log.h>
#include <sim/Log.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace sim {
namespace {

// Android formats into a 1024-byte buffer: at most 1023 bytes of text.
constexpr size_t kLogBufferSize = 1024;

// Allocated once and never destroyed: threads may log while the program exits. Sinks run under
// the shared lock, so that replacing a sink waits for the calls still running in it.
struct LogState {
    std::shared_mutex lock;
    LogSink sink;
};

LogState& GetLog() {
    static LogState* state = new LogState();
    return *state;
}

char PriorityLetter(int priority) {
    switch (priority) {
        case ANDROID_LOG_VERBOSE:
            return 'V';
        case ANDROID_LOG_DEBUG:
            return 'D';
        case ANDROID_LOG_INFO:
            return 'I';
        case ANDROID_LOG_WARN:
            return 'W';
        case ANDROID_LOG_ERROR:
            return 'E';
        case ANDROID_LOG_FATAL:
            return 'F';
        case ANDROID_LOG_SILENT:
            return 'S';
        default:
            return '?';
    }
}

int Emit(int priority, const char* tag, const char* text) {
    if (tag == nullptr) tag = "";
    if (text == nullptr) text = "";
    std::string cut(text, strnlen(text, kLogBufferSize - 1));
    std::shared_lock<std::shared_mutex> lock(GetLog().lock);
    if (GetLog().sink) {
        GetLog().sink(priority, tag, cut.c_str());
    } else {
        WriteLogcatLine(priority, tag, cut.c_str());
    }
    return 1;
}

}  // namespace

void SetLogSink(LogSink sink) {
    std::unique_lock<std::shared_mutex> lock(GetLog().lock);
    GetLog().sink = std::move(sink);
}

void WriteLogcatLine(int priority, const char* tag, const char* text) {
    std::string line;
    line += PriorityLetter(priority);
    line += ' ';
    line += tag != nullptr ? tag : "";
    line += ": ";
    line += text != nullptr ? text : "";
    line += '\n';
    // One write per line, so that lines of different threads do not interleave.
    fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace sim

int __android_log_write(int prio, const char* tag, const char* text) {
    return sim::Emit(prio, tag, text);
}

int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
    char buffer[sim::kLogBufferSize];
    if (fmt == nullptr) fmt = "";
    int length = vsnprintf(buffer, sizeof(buffer), fmt, ap);
    if (length < 0) buffer[0] = '\0';
    return sim::Emit(prio, tag, buffer);
}

int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int result = __android_log_vprint(prio, tag, fmt, ap);
    va_end(ap);
    return result;
}

void __android_log_assert(const char* cond, const char* tag, const char* fmt, ...) {
    char buffer[sim::kLogBufferSize];
    if (fmt != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buffer, sizeof(buffer), fmt, ap);
        va_end(ap);
    } else if (cond != nullptr) {
        snprintf(buffer, sizeof(buffer), "Assertion failed: %s", cond);
    } else {
        snprintf(buffer, sizeof(buffer), "Unspecified assertion failed");
    }
    sim::Emit(ANDROID_LOG_FATAL, tag, buffer);
    abort();
}
