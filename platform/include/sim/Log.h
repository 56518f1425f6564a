#pragma once

// Where the stand-in of liblog sends its lines. Test-facing; not on Android.

#include <functional>

namespace sim {

// Receives every line: priority, tag and the formatted text (cut at 1023 bytes, no newline).
// Called on the logging thread; must be thread-safe.
using LogSink = std::function<void(int priority, const char* tag, const char* text)>;

// Replaces the process-wide sink; an empty function restores the default, which writes a
// logcat-style line ("I jov_vantu-client: text") to stderr.
void SetLogSink(LogSink sink);

// Writes a line the way the default sink does (for sinks that also want the console).
void WriteLogcatLine(int priority, const char* tag, const char* text);

}  // namespace sim
