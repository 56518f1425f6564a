#pragma once

// The jovctl commands that use only the library's exported functions, and the session that reads
// them line by line. This part builds for the device as well (Android.bp), so it includes nothing
// but JovClient.h, the standard library and the binder NDK.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Writes to stdout under one lock: event functions print from the host's binder threads.
void JovctlPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints a command's answer line ("= ..."). For a call the session has stopped waiting for
// ("abandon"), the line says which call it answers.
void JovctlAnswer(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Parses a whole word as an int (decimal, 0x hex or 0 octal); false on anything else.
bool JovctlParseInt(const std::string& text, int* value);

// Bytes as two hex digits each, blank-separated.
std::string JovctlHex(const std::vector<uint8_t>& bytes);

// Splits a line into words as a shell does: blanks separate words, '...' keeps everything up to
// the next ' as it is, "..." too except that \" and \\ stand for " and \, and '#' at the start of
// a word outside quotes starts a comment. Outside quotes a backslash stays with the character
// after it (so the payload escapes \xHH, \s, ... reach the command), except before a quote or a
// blank, which it makes part of the word. False for a quote that is not closed.
bool JovctlSplitWords(const std::string& line, std::vector<std::string>* words);

// Runs one command line at a time on the library's exported functions. A subclass adds commands
// of its own (the host's simulation).
class JovctlCommands {
public:
    virtual ~JovctlCommands() = default;

    // False for a malformed line: an unknown command, a wrong number of words, a bad number.
    bool Run(const std::vector<std::string>& words);

    // Whether `verb` is a command that calls into the library (and so may wait for the service).
    static bool CallsLibrary(const std::string& verb);

    // While a call into the library has been running for `elapsed`: empty as long as it is not
    // taken to be waiting for the service; then what the user can do about it. A session reads
    // and runs further lines only while a call waits.
    virtual std::string WaitingHint(std::chrono::steady_clock::duration elapsed);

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
    // Whether the program has the simulation commands (the host build without --device).
    bool hasSimulation;
    // Makes the command set once the options are read; `device` is true for --device.
    std::unique_ptr<JovctlCommands> (*makeCommands)(bool device);
};

// The whole program: reads the options (--help, -i, --device, FILE), starts the binder thread
// pool, and runs every line of FILE or of stdin. Does not return: exits with 0 after the last
// line, 2 at a malformed line of a script or bad options, 1 when FILE cannot be read.
//
// A script runs line by line, each line once the one before has ended. When the input is a
// terminal (or -i is given) the session is interactive: it prompts at a terminal, a malformed
// line is reported with the command's usage and the session goes on, and a call into the library
// runs on a thread of its own: while it waits for the service, the session goes on reading lines
// and runs those that do not call into the library (the simulation's restart-service, for one),
// and "abandon" stops waiting for it (its answer is printed when it comes); Ctrl-C abandons a
// running call, and ends the program when none runs.
[[noreturn]] void JovctlMain(int argc, char** argv, const JovctlProgram& program);
