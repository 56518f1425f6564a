#include "JovctlCommands.h"

#include <android/binder_process.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>

#include "JovClient.h"

namespace {

struct CommandHelp {
    const char* verb;
    const char* args;
    const char* what;
};

const CommandHelp kCommands[] = {
    {"callback", "NAME", "register a printing event function under NAME"},
    {"uncallback", "NAME", "withdraw the registration of NAME"},
    {"run", "CALLER CMD [PAYLOAD]", "run a command; prints the result and the output bytes"},
    {"runint", "CALLER CMD A B", "run a command with the payload \"A,B\""},
    {"get", "NAME ARG", "fetch a datum; prints the result and the bytes"},
    {"motion", "BIT", "is bit BIT of the motion switch on (1) or off (0)"},
    {"ar", "", "is the AR switch on (1) or off (0)"},
    {"stream", "BYTES", "write BYTES into the shared-memory queue"},
    {"echo", "TEXT...", "print TEXT"},
    {"help", "", "print this list"},
    {"abandon", "", "(interactive, while a call waits) stop waiting for it; Ctrl-C does too"},
};

// The host build's simulation commands (tools/jovctl.cpp runs them). Known here so that a line
// naming one where there is no simulated service is told so.
const CommandHelp kSimulationCommands[] = {
    {"kill-service", "", "kill the service's process"},
    {"restart-service", "[DELAY_MS]",
     "kill it and start a new instance, at once or DELAY_MS later"},
    {"wait-recovery", "[TIMEOUT_MS]",
     "wait until the library has finished its next recovery (10 s default)"},
    {"data", "NAME HEX...", "what the service answers to \"get NAME\" (e.g. data ar_config 01 00)"},
    {"event", "NAME A B INTS...", "the service sends an event to the callback it holds for NAME"},
    {"state", "", "what the live instance holds: callbacks and switch-on commands"},
};

const char kUsageHelp[] =
    "Runs the commands of FILE, or of standard input without one, one a line, and prints every\n"
    "result and every event received (the host build prints the library's log lines among them;\n"
    "on a device they go to logcat). A script runs each line once the one before has ended, and a\n"
    "malformed line ends it with exit status 2 (1: FILE cannot be read). When the input is a\n"
    "terminal, or with -i, the session is interactive: a malformed line is reported with the\n"
    "command's usage and the session goes on, and while a call waits for the service the session\n"
    "goes on reading: lines that do not call into the library run at once (restart-service, for\n"
    "one), and \"abandon\" or Ctrl-C stops waiting for the call (its answer follows when it\n"
    "comes).\n";

const char kCommandHelpIntro[] =
    "Commands (one a line, split into words as a shell splits them: '...' and \"...\" keep "
    "blanks,\n"
    "'#' at the start of a word starts a comment; PAYLOAD and BYTES accept \\xHH, \\0, \\s "
    "(blank)\n"
    "and \\\\ escapes, and \"\" for empty):\n";
const char kSimulationHelpIntro[] = "Simulation only (the host build without --device):\n";

std::string UsageOf(const CommandHelp& command) {
    return command.args[0] == '\0' ? command.verb : std::string(command.verb) + " " + command.args;
}

// A help line: the usage, then what the command does from column 26.
std::string HelpLine(const CommandHelp& command) {
    const std::string usage = UsageOf(command);
    std::string line = "  " + usage;
    line += usage.size() <= 22 ? std::string(24 - usage.size(), ' ') : "\n" + std::string(26, ' ');
    return line + command.what + "\n";
}

template <size_t N>
const CommandHelp* Find(const CommandHelp (&table)[N], const std::string& verb) {
    for (const CommandHelp& command : table) {
        if (verb == command.verb) return &command;
    }
    return nullptr;
}

std::string HelpText(const JovctlProgram& program) {
    std::string text = kCommandHelpIntro;
    for (const CommandHelp& command : kCommands) text += HelpLine(command);
    if (program.hasSimulation) {
        text += kSimulationHelpIntro;
        for (const CommandHelp& command : kSimulationCommands) text += HelpLine(command);
    }
    return text;
}

// Held for a whole write and its flush, so that lines from different threads do not mix. It is not
// recursive: code that already holds it, like the help and error branches of JovctlMain, has to
// use fprintf, because JovctlPrint would lock it again.
std::mutex g_outputLock;

// Event functions are plain function pointers, so each registered name gets a slot of its own
// to tell the events apart.
constexpr int kSlots = 32;
std::mutex g_slotLock;
// An empty string marks a free slot. A taken slot keeps its name until the process ends, even
// after "uncallback", so an event still under way prints under the right name.
std::string g_slotNames[kSlots];

void PrintEvent(int slot, int arg1, int arg2, const std::vector<int>& values) {
    std::string name;
    {
        // Copies the name and lets go of the lock before printing, so that g_slotLock is not held
        // while JovctlPrint waits for the output lock.
        std::lock_guard<std::mutex> lock(g_slotLock);
        name = g_slotNames[slot];
    }
    std::string list;
    for (int value : values) list += (list.empty() ? "" : " ") + std::to_string(value);
    JovctlPrint("  event %s: %d %d [%s]\n", name.c_str(), arg1, arg2, list.c_str());
}

template <int I>
void SlotFunction(int arg1, int arg2, const std::vector<int>& values) {
    PrintEvent(I, arg1, arg2, values);
}

// Expands at compile time to &SlotFunction<0> up to &SlotFunction<31>. Entry i therefore prints
// under g_slotNames[i]; the shared index is the only link between the two arrays.
template <int... I>
constexpr std::array<JovEventCallback, sizeof...(I)> MakeSlots(std::integer_sequence<int, I...>) {
    return {&SlotFunction<I>...};
}
constexpr auto kSlotFunctions = MakeSlots(std::make_integer_sequence<int, kSlots>());

// The slot for `name`, or -1 when every slot is taken.
int SlotFor(const std::string& name) {
    std::lock_guard<std::mutex> lock(g_slotLock);
    // The whole table is searched for the name before a free slot is taken, so registering a name
    // again reuses its slot. Both loops run under one lock. With 32 names in place, a 33rd gets
    // -1.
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

// Turns a word into bytes, undoing the escapes: a\x41\s gives 61 41 20. The word "" (two quotes)
// stands for no bytes, since splitting at blanks cannot yield an empty word. On false, the vector
// may hold the bytes decoded so far.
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
                // Both digits must lie inside the word: \x4 has size 3 with the x at index 1, and
                // 1 + 2 >= 3 refuses it.
                if (i + 2 >= text.size()) return false;
                const std::string digits = text.substr(i + 1, 2);
                char* end = nullptr;
                const long value = std::strtol(digits.c_str(), &end, 16);
                // strtol accepts a sign, so "-1" would pass as a number without the check on the
                // first digit. The check on end refuses non-hex characters.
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

void PrintHelp(FILE* out, const JovctlProgram& program) {
    std::fprintf(out, "usage: jovctl%s [-i] [FILE]\n%s\n%s",
                 program.hasDeviceOption ? " [--device]" : "", kUsageHelp,
                 HelpText(program).c_str());
    if (program.hasDeviceOption) {
        std::fprintf(out,
                     "--device talks to whatever service is registered instead of simulating "
                     "one;\nthe simulation commands are then refused.\n");
    }
}

// A call into the library that an interactive session runs on a thread of its own.
struct PendingCall {
    std::string line;
    std::atomic<bool> abandoned{false};
    bool done = false;  // g_sessionLock
    bool ok = true;     // g_sessionLock: what Run answered
};

// The lines read ahead by an interactive session, and the end of its calls.
std::mutex g_sessionLock;
std::condition_variable g_sessionChanged;
std::deque<std::pair<int, std::string>> g_lines;  // g_sessionLock: number, text
bool g_inputEnded = false;                        // g_sessionLock

// The call the calling thread runs, for its answer line.
thread_local const PendingCall* t_call = nullptr;

// Ctrl-C in an interactive session: while a call runs it abandons the call, otherwise it ends
// jovctl as before.
std::atomic<bool> g_callRunning{false};
volatile sig_atomic_t g_interrupted = 0;

void OnInterrupt(int /*signal*/) {
    if (!g_callRunning.load()) std::_Exit(130);
    g_interrupted = 1;
}

// How often a session waiting for a call looks whether it waits for the service.
constexpr std::chrono::milliseconds kCallPoll{50};

}  // namespace

void JovctlPrint(const char* format, ...) {
    std::lock_guard<std::mutex> lock(g_outputLock);
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    // Flushing each time leaves nothing in the buffer for _Exit to drop.
    std::fflush(stdout);
}

void JovctlAnswer(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (t_call != nullptr && t_call->abandoned.load()) {
        JovctlPrint("= %s (answer of the abandoned call: %s)\n", text, t_call->line.c_str());
    } else {
        JovctlPrint("= %s\n", text);
    }
}

bool JovctlSplitWords(const std::string& line, std::vector<std::string>* words) {
    words->clear();
    std::string word;
    bool inWord = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (inWord) words->push_back(word);
            word.clear();
            inWord = false;
        } else if (c == '#' && !inWord) {
            break;
        } else if (c == '\'') {
            const size_t close = line.find('\'', i + 1);
            if (close == std::string::npos) return false;
            word += line.substr(i + 1, close - i - 1);
            inWord = true;
            i = close;
        } else if (c == '"') {
            for (++i;; ++i) {
                if (i == line.size()) return false;
                if (line[i] == '"') break;
                if (line[i] == '\\' && i + 1 < line.size() &&
                    (line[i + 1] == '"' || line[i + 1] == '\\')) {
                    ++i;
                }
                word += line[i];
            }
            inWord = true;
        } else if (c == '\\' && i + 1 < line.size() &&
                   std::strchr("'\" \t", line[i + 1]) != nullptr) {
            word += line[++i];
            inWord = true;
        } else {
            word += c;
            if (c == '\\' && i + 1 < line.size()) word += line[++i];
            inWord = true;
        }
    }
    if (inWord) words->push_back(word);
    return true;
}

bool JovctlParseInt(const std::string& text, int* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure. The INT_MIN and INT_MAX checks matter where long is wider than int.
    errno = 0;
    const long parsed = std::strtol(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || parsed < INT_MIN || parsed > INT_MAX) return false;
    *value = static_cast<int>(parsed);
    return true;
}

std::string JovctlHex(const std::vector<uint8_t>& bytes) {
    std::string text;
    // Room for a blank, two digits and the terminating NUL.
    char part[4];
    for (uint8_t byte : bytes) {
        std::snprintf(part, sizeof(part), text.empty() ? "%02x" : " %02x", byte);
        text += part;
    }
    return text;
}

bool JovctlCommands::Run(const std::vector<std::string>& words) {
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
        Result(result, out.empty() ? "" : " output: " + JovctlHex(out));
    } else if (verb == "runint" && n == 5) {
        int a = 0;
        int b = 0;
        if (!JovctlParseInt(words[3], &a) || !JovctlParseInt(words[4], &b)) return false;
        Result(JovRunCommandInt(words[1].c_str(), words[2].c_str(), a, b));
    } else if (verb == "get" && n == 3) {
        int arg = 0;
        if (!JovctlParseInt(words[2], &arg)) return false;
        JovByteBuffer out;
        const int result = JovGetData(words[1].c_str(), arg, out);
        Result(result, " data: [" + JovctlHex(out) + "]");
    } else if (verb == "motion" && n == 2) {
        int bit = 0;
        if (!JovctlParseInt(words[1], &bit)) return false;
        JovctlAnswer("%d", JovMotionEnable(bit));
    } else if (verb == "ar" && n == 1) {
        JovctlAnswer("%d", JovArEnable());
    } else if (verb == "stream" && n == 2) {
        std::vector<uint8_t> bytes;
        if (!ParseBytes(words[1], &bytes)) return false;
        Result(Stream(&bytes));
    } else if (verb == "echo") {
        std::string text;
        for (size_t i = 1; i < n; ++i) text += (i > 1 ? " " : "") + words[i];
        // A section heading gets a blank line before it.
        JovctlPrint("%s%s\n", text.rfind("---", 0) == 0 ? "\n" : "", text.c_str());
    } else {
        return RunMore(words);
    }
    return true;
}

int JovctlCommands::Stream(std::vector<uint8_t>* bytes) {
    return JovFmsqWriter(bytes->data(), static_cast<int>(bytes->size()));
}

bool JovctlCommands::CallsLibrary(const std::string& verb) {
    return verb != "echo" && verb != "help" && verb != "abandon" &&
           Find(kCommands, verb) != nullptr;
}

std::string JovctlCommands::WaitingHint(std::chrono::steady_clock::duration elapsed) {
    if (elapsed < std::chrono::seconds(1)) return "";
    return "the call has been running for a second, waiting for the service: \"abandon\" stops "
           "waiting for it, and so does Ctrl-C (its answer follows when it comes)";
}

void JovctlCommands::Result(int result, const std::string& extra) {
    JovctlAnswer("%d%s", result, extra.c_str());
}

namespace {

// Reads and runs the lines of one input.
class Session {
public:
    Session(const JovctlProgram& program, JovctlCommands* commands, const char* where,
            bool simulating, bool interactive, bool atTerminal)
        : mProgram(program),
          mCommands(commands),
          mWhere(where),
          mSimulating(simulating),
          mInteractive(interactive),
          mAtTerminal(atTerminal) {}

    // A script: every line once the one before has ended.
    void RunScript(std::istream& input) {
        std::string line;
        for (int number = 1; std::getline(input, line); ++number) Line(number, line);
    }

    // An interactive session: a thread reads the lines ahead, so that they can be read while a
    // call waits for the service.
    void RunInteractive(std::istream& input) {
        std::thread([&input] {
            std::string line;
            for (int number = 1; std::getline(input, line); ++number) {
                std::lock_guard<std::mutex> lock(g_sessionLock);
                g_lines.emplace_back(number, line);
                g_sessionChanged.notify_all();
            }
            std::lock_guard<std::mutex> lock(g_sessionLock);
            g_inputEnded = true;
            g_sessionChanged.notify_all();
        }).detach();
        while (true) {
            std::unique_lock<std::mutex> lock(g_sessionLock);
            // At a terminal, a prompt before every line, as a shell prints one (also before
            // lines typed ahead, so that each answer stands after its prompt).
            if (mAtTerminal && !(g_lines.empty() && g_inputEnded)) {
                lock.unlock();
                JovctlPrint("jovctl> ");
                lock.lock();
            }
            g_sessionChanged.wait(lock, [] { return !g_lines.empty() || g_inputEnded; });
            if (g_lines.empty()) return;
            const std::pair<int, std::string> next = g_lines.front();
            g_lines.pop_front();
            lock.unlock();
            Line(next.first, next.second);
        }
    }

private:
    void Line(int number, const std::string& line) {
        std::vector<std::string> words;
        const bool split = JovctlSplitWords(line, &words);
        if (split && words.empty()) return;
        // At a terminal the line is already on the screen.
        if (!mAtTerminal && (!split || words[0] != "echo")) JovctlPrint("> %s\n", line.c_str());
        if (!split) return Refuse(number, line, "a quote is not closed");
        const std::string& verb = words[0];
        if (verb == "help" && words.size() == 1) {
            std::lock_guard<std::mutex> lock(g_outputLock);
            std::fputs(HelpText(mProgram).c_str(), stdout);
            std::fflush(stdout);
        } else if (verb == "abandon" && words.size() == 1 && mInteractive) {
            JovctlAnswer("no call is waiting");
        } else if (mInteractive && JovctlCommands::CallsLibrary(verb)) {
            Call(number, line, words);
        } else if (!mCommands->Run(words)) {
            Refuse(number, line, Why(words));
        }
    }

    // Runs a call into the library on a thread of its own and waits for it; while it waits for
    // the service, runs the lines that come meanwhile and do not call into the library.
    void Call(int number, const std::string& line, const std::vector<std::string>& words) {
        auto call = std::make_shared<PendingCall>();
        call->line = line;
        JovctlCommands* commands = mCommands;
        std::thread([call, commands, words] {
            t_call = call.get();
            const bool ok = commands->Run(words);
            std::lock_guard<std::mutex> lock(g_sessionLock);
            call->done = true;
            call->ok = ok;
            g_sessionChanged.notify_all();
        }).detach();
        const auto started = std::chrono::steady_clock::now();
        bool hinted = false;
        struct Running {
            Running() {
                g_interrupted = 0;
                g_callRunning = true;
            }
            ~Running() { g_callRunning = false; }
        } running;
        std::unique_lock<std::mutex> lock(g_sessionLock);
        while (!call->done) {
            g_sessionChanged.wait_for(lock, kCallPoll);
            if (call->done) break;
            if (g_interrupted != 0) {
                call->abandoned = true;
                lock.unlock();
                JovctlAnswer("abandoned: %s (its answer follows when it comes)", line.c_str());
                return;
            }
            lock.unlock();
            const std::string hint =
                mCommands->WaitingHint(std::chrono::steady_clock::now() - started);
            lock.lock();
            if (call->done) break;
            if (hint.empty()) continue;
            if (!hinted) {
                JovctlPrint("  (%s)\n", hint.c_str());
                hinted = true;
            }
            if (!g_lines.empty()) {
                const std::pair<int, std::string> next = g_lines.front();
                g_lines.pop_front();
                lock.unlock();
                const bool abandoned = WhileWaiting(*call, next.first, next.second);
                lock.lock();
                if (abandoned) return;
            } else if (g_inputEnded) {
                call->abandoned = true;
                lock.unlock();
                Note("end of input while \"%s\" waits for the service: leaving it", line.c_str());
                return;
            }
        }
        const bool ok = call->ok;
        lock.unlock();
        if (!ok) Refuse(number, line, Why(words));
    }

    // A line read while `call` waits. True when it abandons the call.
    bool WhileWaiting(PendingCall& call, int number, const std::string& line) {
        std::vector<std::string> words;
        if (JovctlSplitWords(line, &words) && !words.empty()) {
            if (words[0] == "abandon" && words.size() == 1) {
                if (!mAtTerminal) JovctlPrint("> %s\n", line.c_str());
                call.abandoned = true;
                JovctlAnswer("abandoned: %s (its answer follows when it comes)", call.line.c_str());
                return true;
            }
            if (JovctlCommands::CallsLibrary(words[0])) {
                if (!mAtTerminal) JovctlPrint("> %s\n", line.c_str());
                Note(
                    "%s:%d: not run, \"%s\" still waits for the service (\"abandon\" stops "
                    "waiting for it)",
                    mWhere, number, call.line.c_str());
                return false;
            }
        }
        Line(number, line);
        return false;
    }

    // Why `words` was refused: the command's usage, or what is wrong with it.
    std::string Why(const std::vector<std::string>& words) const {
        const std::string& verb = words[0];
        if (const CommandHelp* command = Find(kCommands, verb)) {
            return "usage: " + UsageOf(*command);
        }
        if (const CommandHelp* command = Find(kSimulationCommands, verb)) {
            if (!mSimulating) {
                return std::string("\"") + verb + "\" is a simulation command, and " +
                       (mProgram.hasDeviceOption
                            ? "--device talks to the registered service"
                            : "this jovctl talks to the registered service (the host build's "
                              "jovctl simulates one)");
            }
            return "usage: " + UsageOf(*command);
        }
        return "unknown command \"" + verb + "\" (\"help\" lists the commands)";
    }

    // Reports a malformed line; ends a script with exit status 2.
    void Refuse(int number, const std::string& line, const std::string& why) {
        {
            std::lock_guard<std::mutex> lock(g_outputLock);
            std::fflush(stdout);
            std::fprintf(stderr, "jovctl: %s:%d: malformed line: %s\n    %s\n", mWhere, number,
                         line.c_str(), why.c_str());
        }
        if (!mInteractive) std::_Exit(2);
    }

    void Note(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        std::lock_guard<std::mutex> lock(g_outputLock);
        std::fflush(stdout);
        va_list args;
        va_start(args, format);
        std::fputs("jovctl: ", stderr);
        std::vfprintf(stderr, format, args);
        std::fputs("\n", stderr);
        va_end(args);
    }

    const JovctlProgram& mProgram;
    JovctlCommands* const mCommands;
    const char* const mWhere;
    const bool mSimulating;
    const bool mInteractive;
    const bool mAtTerminal;
};

}  // namespace

void JovctlMain(int argc, char** argv, const JovctlProgram& program) {
    bool device = false;
    bool interactive = false;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            PrintHelp(stdout, program);
            std::exit(0);
        } else if (std::strcmp(argv[i], "-i") == 0) {
            interactive = true;
        } else if (program.hasDeviceOption && std::strcmp(argv[i], "--device") == 0) {
            device = true;
        } else if (path == nullptr && argv[i][0] != '-') {
            path = argv[i];
        } else {
            std::fprintf(stderr, "jovctl: unknown option %s (--help lists the options)\n", argv[i]);
            std::exit(2);
        }
    }
    std::ifstream file;
    if (path != nullptr) {
        file.open(path);
        if (!file) {
            std::fprintf(stderr, "jovctl: cannot read %s\n", path);
            std::exit(1);
        }
    }
    const bool atTerminal = path == nullptr && isatty(STDIN_FILENO);
    if (atTerminal) interactive = true;
    std::istream& input = path != nullptr ? static_cast<std::istream&>(file) : std::cin;

    // Like every host process: without binder threads no event and no death notice arrives.
    ABinderProcess_startThreadPool();
    std::unique_ptr<JovctlCommands> commands = program.makeCommands(device);

    Session session(program, commands.get(), path != nullptr ? path : "stdin",
                    program.hasSimulation && !device, interactive, atTerminal);
    if (interactive) {
        struct sigaction action {};
        action.sa_handler = OnInterrupt;
        action.sa_flags = SA_RESTART;  // the read of the next line goes on
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        session.RunInteractive(input);
    } else {
        session.RunScript(input);
    }
    if (atTerminal) JovctlPrint("\n");
    std::fflush(stdout);
    // The library, calls that were abandoned and (off-Android) the simulated service go with the
    // process; see the library's notes on process exit.
    std::_Exit(0);
}
