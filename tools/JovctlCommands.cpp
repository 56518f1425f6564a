/*
 * Runs a session of text commands against the library's exported functions and prints each result
 * and each incoming event to stdout. JovctlMain splits a line into words and passes them to
 * JovctlCommands::Run, which hands a verb or word count it does not know to the virtual RunMore;
 * false from there means a malformed line, not a failed library call. Events come in through a
 * fixed table of slot functions, each of which looks up the name it was registered under. One lock
 * guards the output and another the slot names, and the two are never held together. A session
 * ends in _Exit, so no destructors run.
 */
#include "JovctlCommands.h"

#include <android/binder_process.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <utility>

#include "JovClient.h"

namespace {

const char kUsageHelp[] =
    "Runs the commands of FILE, or of standard input without one, one a line, and prints every\n"
    "result and every event received (on a device the library logs to logcat). When the input\n"
    "is a terminal, or with -i, a malformed line is reported and the session goes on; in a\n"
    "script it ends the run with exit status 2 (1: FILE cannot be read).\n";

const char kCommandHelp[] =
    "Commands (one a line; '#' starts a comment; PAYLOAD and BYTES accept \\xHH, \\0, \\s (blank)\n"
    "and \\\\ escapes, and \"\" for empty):\n"
    "  callback NAME           register a printing event function under NAME\n"
    "  uncallback NAME         withdraw the registration of NAME\n"
    "  run CALLER CMD [PAYLOAD]\n"
    "                          run a command; prints the result and the output bytes\n"
    "  runint CALLER CMD A B   run a command with the payload \"A,B\"\n"
    "  get NAME ARG            fetch a datum; prints the result and the bytes\n"
    "  motion BIT              is bit BIT of the motion switch on (1) or off (0)\n"
    "  ar                      is the AR switch on (1) or off (0)\n"
    "  stream BYTES            write BYTES into the shared-memory queue\n"
    "  echo TEXT...            print TEXT\n"
    "  help                    print this list\n";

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

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    // Without a '#', find gives npos and substr keeps the whole line. A '#' cuts the line even
    // inside a word or payload, so a payload has to write it as \x23.
    std::istringstream in(line.substr(0, line.find('#')));
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}

// Writes without the output lock, which is fine only because JovctlMain calls it while reading the
// options, before it starts the binder threads.
void PrintHelp(FILE* out, const JovctlProgram& program) {
    std::fprintf(out, "usage: jovctl%s [-i] [FILE]\n%s\n%s%s",
                 program.hasDeviceOption ? " [--device]" : "", kUsageHelp, kCommandHelp,
                 program.moreHelp);
    if (program.hasDeviceOption) {
        std::fprintf(out,
                     "--device talks to whatever service is registered instead of simulating "
                     "one;\nthe simulation commands are then refused.\n");
    }
}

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

// Needs at least one word; JovctlMain skips empty lines before calling. Arguments are parsed
// before the library is called, so a malformed line has no effect there. An error code from the
// library is printed as a result and still returns true.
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
        JovctlPrint("= %d\n", JovMotionEnable(bit));
    } else if (verb == "ar" && n == 1) {
        JovctlPrint("= %d\n", JovArEnable());
    } else if (verb == "stream" && n == 2) {
        std::vector<uint8_t> bytes;
        if (!ParseBytes(words[1], &bytes)) return false;
        Result(Stream(&bytes));
    } else if (verb == "echo") {
        std::string text;
        // Joins the words with single blanks, so runs of blanks in the line shrink to one.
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

void JovctlCommands::Result(int result, const std::string& extra) {
    JovctlPrint("= %d%s\n", result, extra.c_str());
}

void JovctlMain(int argc, char** argv, const JovctlProgram& program) {
    bool device = false;
    bool interactive = false;  // a malformed line is reported and the session goes on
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
            // Only the first plain word is taken as FILE; a second one ends in the error branch
            // below.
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

    std::string line;
    // Counts blank and comment lines too, so the number in an error message matches the line in
    // the file.
    for (int number = 1; std::getline(input, line); ++number) {
        const std::vector<std::string> words = Words(line);
        if (words.empty()) continue;
        // At a terminal the line is already on the screen.
        if (!atTerminal && words[0] != "echo") JovctlPrint("> %s\n", line.c_str());
        // Handled here because the list includes program.moreHelp, which Run does not have. "help"
        // with further words goes on to Run and is refused.
        if (words[0] == "help" && words.size() == 1) {
            std::lock_guard<std::mutex> lock(g_outputLock);
            std::fprintf(stdout, "%s%s", kCommandHelp, program.moreHelp);
            std::fflush(stdout);
            continue;
        }
        if (commands->Run(words)) continue;
        {
            // Flushes stdout before writing to stderr, so that the message follows the earlier
            // output when both go to the same place.
            std::lock_guard<std::mutex> lock(g_outputLock);
            std::fflush(stdout);
            std::fprintf(stderr, "jovctl: %s:%d: malformed line: %s%s\n",
                         path != nullptr ? path : "stdin", number, line.c_str(),
                         interactive ? " (\"help\" lists the commands)" : "");
        }
        if (!interactive) std::_Exit(2);
    }
    std::fflush(stdout);
    // The library and (off-Android) the simulated service go with the process; see the
    // library's notes on process exit.
    std::_Exit(0);
}
