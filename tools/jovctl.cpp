// jovctl: drives libJovClient line by line, as a host process would, and prints every result,
// every event received and the library's log lines as they happen.
//
// Usage: jovctl [--device] [FILE]
//   Reads commands from FILE, or from stdin without one. By default it runs the simulated JOV
//   service of testing/ in this process; with --device it talks to whatever service is
//   registered, and the simulation commands are refused.
//
// Commands (one a line; '#' starts a comment; PAYLOAD and BYTES accept \xHH, \0, \s (blank) and
// \\ escapes, and "" for empty):
//   callback NAME           register a printing event function under NAME
//   uncallback NAME         withdraw the registration of NAME
//   run CALLER CMD [PAYLOAD]
//   runint CALLER CMD A B
//   get NAME ARG
//   motion BIT
//   ar
//   stream BYTES            write BYTES into the shared-memory queue
//   echo TEXT...            print TEXT
// Simulation only:
//   kill-service            kill the service's process
//   restart-service [DELAY_MS]
//                           kill it and start a new instance, at once or DELAY_MS later
//   wait-recovery [TIMEOUT_MS]
//                           wait until the library has finished its next recovery (10 s default)
//   data NAME HEX...        what the service answers to "get NAME" (e.g. data ar_config 01 00)
//   event NAME A B INTS...  the service sends an event to the callback it holds for NAME
//   state                   what the live instance holds: callbacks and switch-on commands
//
// Exit status: 0 after the last line, 2 on a malformed line (named on stderr), 1 when the input
// cannot be read.

#include <android/binder_process.h>
#include <sim/Log.h>
#include <sim/Runtime.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "FakeJovService.h"
#include "JovClient.h"

namespace {

std::mutex g_outputLock;

void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Print(const char* format, ...) {
    std::lock_guard<std::mutex> lock(g_outputLock);
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char part[4];
    for (uint8_t byte : bytes) {
        std::snprintf(part, sizeof(part), text.empty() ? "%02x" : " %02x", byte);
        text += part;
    }
    return text;
}

// Printable form of a payload: text where it is printable, \xHH elsewhere.
std::string Printable(const std::vector<uint8_t>& bytes) {
    std::string text;
    char part[5];
    for (uint8_t byte : bytes) {
        if (byte >= 0x21 && byte < 0x7f && byte != '\\') {
            text += static_cast<char>(byte);
        } else {
            std::snprintf(part, sizeof(part), "\\x%02x", byte);
            text += part;
        }
    }
    return text.empty() ? "\"\"" : text;
}

// Log lines of the library, printed as they arrive; recoveries counted for wait-recovery.
class LogPrinter {
public:
    LogPrinter() {
        sim::SetLogSink([this](int priority, const char* tag, const char* text) {
            static const char kLetters[] = "??VDIWEF";
            const char letter = priority >= 0 && priority < 8 ? kLetters[priority] : '?';
            Print("  log %c %s: %s\n", letter, tag, text);
            if (std::strcmp(text, "JovCmdRecover outer") == 0) {
                std::lock_guard<std::mutex> lock(mLock);
                ++mRecoveries;
                mChanged.notify_all();
            }
        });
    }
    ~LogPrinter() { sim::SetLogSink({}); }

    int Recoveries() {
        std::lock_guard<std::mutex> lock(mLock);
        return mRecoveries;
    }
    bool WaitForRecoveries(int count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, timeout, [&] { return mRecoveries >= count; });
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    int mRecoveries = 0;
};

// Event functions are plain function pointers, so each registered name gets a slot of its own
// to tell the events apart.
constexpr int kSlots = 32;
std::mutex g_slotLock;
std::string g_slotNames[kSlots];

void PrintEvent(int slot, int arg1, int arg2, const std::vector<int>& values) {
    std::string name;
    {
        std::lock_guard<std::mutex> lock(g_slotLock);
        name = g_slotNames[slot];
    }
    std::string list;
    for (int value : values) list += (list.empty() ? "" : " ") + std::to_string(value);
    Print("  event %s: %d %d [%s]\n", name.c_str(), arg1, arg2, list.c_str());
}

template <int I>
void SlotFunction(int arg1, int arg2, const std::vector<int>& values) {
    PrintEvent(I, arg1, arg2, values);
}

template <int... I>
constexpr std::array<JovEventCallback, sizeof...(I)> MakeSlots(std::integer_sequence<int, I...>) {
    return {&SlotFunction<I>...};
}
constexpr auto kSlotFunctions = MakeSlots(std::make_integer_sequence<int, kSlots>());

// The slot for `name`, or -1 when every slot is taken.
int SlotFor(const std::string& name) {
    std::lock_guard<std::mutex> lock(g_slotLock);
    for (int i = 0; i < kSlots; ++i) {
        if (g_slotNames[i] == name) return i;
    }
    for (int i = 0; i < kSlots; ++i) {
        if (g_slotNames[i].empty()) {
            g_slotNames[i] = name;
            return i;
        }
    }
    return -1;
}

bool ParseInt(const std::string& text, int* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || parsed < INT_MIN || parsed > INT_MAX) return false;
    *value = static_cast<int>(parsed);
    return true;
}

bool ParseBytes(const std::string& text, std::vector<uint8_t>* bytes) {
    bytes->clear();
    if (text == "\"\"") return true;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            bytes->push_back(static_cast<uint8_t>(text[i]));
            continue;
        }
        if (++i == text.size()) return false;
        switch (text[i]) {
            case '0':
                bytes->push_back(0);
                break;
            case 's':
                bytes->push_back(' ');
                break;
            case '\\':
                bytes->push_back('\\');
                break;
            case 'x': {
                if (i + 2 >= text.size()) return false;
                const std::string digits = text.substr(i + 1, 2);
                char* end = nullptr;
                const long value = std::strtol(digits.c_str(), &end, 16);
                if (*end != '\0' || digits[0] == '-' || digits[0] == '+') return false;
                bytes->push_back(static_cast<uint8_t>(value));
                i += 2;
                break;
            }
            default:
                return false;
        }
    }
    return true;
}

class Driver {
public:
    explicit Driver(bool simulate) : mSimulate(simulate) {
        if (mSimulate) {
            mService = std::make_unique<jovtest::FakeJovService>();
            mService->Start();
        }
    }

    // False for a malformed line.
    bool Run(const std::vector<std::string>& words) {
        const std::string& verb = words[0];
        const size_t n = words.size();
        if (verb == "callback" && n == 2) {
            const int slot = SlotFor(words[1]);
            if (slot < 0) return false;
            Result(JovSetCallback(words[1].c_str(), kSlotFunctions[slot]));
        } else if (verb == "uncallback" && n == 2) {
            Result(JovSetCallback(words[1].c_str(), nullptr));
        } else if (verb == "run" && (n == 3 || n == 4)) {
            std::vector<uint8_t> payload;
            if (n == 4 && !ParseBytes(words[3], &payload)) return false;
            JovByteBuffer out;
            const int result = JovRunCommand(words[1].c_str(), words[2].c_str(), payload.data(),
                                             static_cast<int>(payload.size()), out);
            Result(result, out.empty() ? "" : " output: " + Hex(out));
        } else if (verb == "runint" && n == 5) {
            int a = 0;
            int b = 0;
            if (!ParseInt(words[3], &a) || !ParseInt(words[4], &b)) return false;
            Result(JovRunCommandInt(words[1].c_str(), words[2].c_str(), a, b));
        } else if (verb == "get" && n == 3) {
            int arg = 0;
            if (!ParseInt(words[2], &arg)) return false;
            JovByteBuffer out;
            const int result = JovGetData(words[1].c_str(), arg, out);
            Result(result, " data: [" + Hex(out) + "]");
        } else if (verb == "motion" && n == 2) {
            int bit = 0;
            if (!ParseInt(words[1], &bit)) return false;
            Print("= %d\n", JovMotionEnable(bit));
        } else if (verb == "ar" && n == 1) {
            Print("= %d\n", JovArEnable());
        } else if (verb == "stream" && n == 2) {
            std::vector<uint8_t> bytes;
            if (!ParseBytes(words[1], &bytes)) return false;
            const size_t received = mSimulate ? mService->ReceivedBytes().size() : 0;
            const int result = JovFmsqWriter(bytes.data(), static_cast<int>(bytes.size()));
            // Let the service's reader take the bytes, so that "state" shows them.
            if (mSimulate && result == 1) {
                mService->WaitForBytes(received + bytes.size(), std::chrono::milliseconds(2000));
            }
            Result(result);
        } else if (verb == "echo") {
            std::string text;
            for (size_t i = 1; i < n; ++i) text += (i > 1 ? " " : "") + words[i];
            // A section heading gets a blank line before it.
            Print("%s%s\n", text.rfind("---", 0) == 0 ? "\n" : "", text.c_str());
        } else if (mSimulate) {
            return RunSimulation(words);
        } else {
            return false;
        }
        return true;
    }

private:
    bool RunSimulation(const std::vector<std::string>& words) {
        const std::string& verb = words[0];
        const size_t n = words.size();
        if (verb == "kill-service" && n == 1) {
            mService->Kill();
            Print("= service killed\n");
        } else if (verb == "restart-service" && (n == 1 || n == 2)) {
            int delay = 0;
            if (n == 2 && (!ParseInt(words[1], &delay) || delay < 0)) return false;
            mService->Restart(std::chrono::milliseconds(delay));
            if (delay > 0) {
                Print("= service killed; a new instance starts in %d ms\n", delay);
            } else {
                Print("= service restarted as instance %d\n", mService->Generation());
            }
        } else if (verb == "wait-recovery" && (n == 1 || n == 2)) {
            int timeout = 10000;
            if (n == 2 && (!ParseInt(words[1], &timeout) || timeout < 0)) return false;
            const bool done =
                mLog.WaitForRecoveries(mRecoveriesSeen + 1, std::chrono::milliseconds(timeout));
            if (done) mRecoveriesSeen = mLog.Recoveries();
            Print("= %s\n", done ? "recovered" : "no recovery within the time-out");
        } else if (verb == "data" && n >= 2) {
            std::vector<uint8_t> bytes;
            for (size_t i = 2; i < n; ++i) {
                int value = 0;
                if (!ParseInt("0x" + words[i], &value) || value < 0 || value > 255) return false;
                bytes.push_back(static_cast<uint8_t>(value));
            }
            mService->SetData(words[1], bytes);
            Print("= service data %s: [%s]\n", words[1].c_str(), Hex(bytes).c_str());
        } else if (verb == "event" && n >= 4) {
            int a = 0;
            int b = 0;
            std::vector<int32_t> values;
            if (!ParseInt(words[2], &a) || !ParseInt(words[3], &b)) return false;
            for (size_t i = 4; i < n; ++i) {
                int value = 0;
                if (!ParseInt(words[i], &value)) return false;
                values.push_back(value);
            }
            const bool sent = mService->SendEvent(words[1], a, b, values);
            // Events are oneway: let the event function print first, so the output keeps its order.
            if (sent) sim::WaitClientIdle(std::chrono::milliseconds(2000));
            Print("= %s\n", sent ? "event sent" : "no callback held under that name");
        } else if (verb == "state" && n == 1) {
            PrintState();
        } else {
            return false;
        }
        return true;
    }

    void PrintState() {
        const auto callbacks = mService->HeldCallbacks();
        const auto switches = mService->SwitchesInForce();
        std::ostringstream text;
        text << "= service instance " << mService->Generation()
             << (mService->Running() ? "" : " (not running)") << " holds " << callbacks.size()
             << " callback(s)";
        for (const auto& entry : callbacks) text << " " << entry.first;
        text << "; " << switches.size() << " switch-on command(s)";
        for (const auto& entry : switches) {
            text << "\n    " << entry.second.caller << " " << entry.second.cmd << " "
                 << Printable(entry.second.data);
        }
        text << "\n    queue bytes received: " << mService->ReceivedBytes().size() << "\n";
        Print("%s", text.str().c_str());
    }

    void Result(int result, const std::string& extra = "") {
        Print("= %d%s\n", result, extra.c_str());
    }

    const bool mSimulate;
    LogPrinter mLog;
    std::unique_ptr<jovtest::FakeJovService> mService;
    int mRecoveriesSeen = 0;
};

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line.substr(0, line.find('#')));
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}

}  // namespace

int main(int argc, char** argv) {
    bool simulate = true;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--device") == 0) {
            simulate = false;
        } else if (path == nullptr && argv[i][0] != '-') {
            path = argv[i];
        } else {
            std::fprintf(stderr, "usage: jovctl [--device] [FILE]\n");
            return 2;
        }
    }
    std::ifstream file;
    if (path != nullptr) {
        file.open(path);
        if (!file) {
            std::fprintf(stderr, "jovctl: cannot read %s\n", path);
            return 1;
        }
    }
    std::istream& input = path != nullptr ? static_cast<std::istream&>(file) : std::cin;

    // Like every host process: without binder threads no event and no death notice arrives.
    ABinderProcess_startThreadPool();
    Driver driver(simulate);

    std::string line;
    for (int number = 1; std::getline(input, line); ++number) {
        const std::vector<std::string> words = Words(line);
        if (words.empty()) continue;
        if (words[0] != "echo") Print("> %s\n", line.c_str());
        if (!driver.Run(words)) {
            std::fprintf(stderr, "jovctl: %s:%d: malformed line: %s\n",
                         path != nullptr ? path : "stdin", number, line.c_str());
            std::fflush(stdout);
            std::_Exit(2);
        }
    }
    std::fflush(stdout);
    // The service and the library go with the process; see the library's notes on process exit.
    std::_Exit(0);
}
