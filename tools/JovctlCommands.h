#pragma once

// The jovctl commands that use only the library's exported functions, and the session that reads
// them line by line. This part builds for the device as well (Android.bp), so it includes nothing
// but JovClient.h, the standard library and the binder NDK.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Writes to stdout under one lock: event functions print from the host's binder threads.
void JovctlPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Parses a whole word as an int (decimal, 0x hex or 0 octal); false on anything else.
bool JovctlParseInt(const std::string& text, int* value);

// Bytes as two hex digits each, blank-separated.
std::string JovctlHex(const std::vector<uint8_t>& bytes);

// Runs one command line at a time on the library's exported functions. A subclass adds commands
// of its own (the host's simulation).
class JovctlCommands {
public:
    virtual ~JovctlCommands() = default;

    // False for a malformed line: an unknown command, a wrong number of words, a bad number.
    bool Run(const std::vector<std::string>& words);

protected:
    // The subclass's commands; false when `words` is none of them or is malformed.
    virtual bool RunMore(const std::vector<std::string>& /*words*/) { return false; }
    // The write of `stream`: JovFmsqWriter's result for `bytes`.
    virtual int Stream(std::vector<uint8_t>* bytes);

private:
    static void Result(int result, const std::string& extra = "");
};

// What a jovctl program adds to the shared command set.
struct JovctlProgram {
    // Whether the program knows --device (the host build, which otherwise simulates the service).
    bool hasDeviceOption;
    // The help lines of the commands that the program adds, or "".
    const char* moreHelp;
    // Makes the command set once the options are read; `device` is true for --device.
    std::unique_ptr<JovctlCommands> (*makeCommands)(bool device);
};

// The whole program: reads the options (--help, -i, --device, FILE), starts the binder thread
// pool, and runs every line of FILE or of stdin. Does not return: exits with 0 after the last
// line, 2 at a malformed line of a script or bad options, 1 when FILE cannot be read. When the
// input is a terminal (or -i is given), a malformed line is reported and the session goes on.
[[noreturn]] void JovctlMain(int argc, char** argv, const JovctlProgram& program);
