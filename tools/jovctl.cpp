// jovctl for the host: the commands of JovctlCommands, by default against the simulated JOV
// service of testing/ in this process, with commands that kill, restart and script it; the
// library's log lines are printed as they happen. Run "jovctl --help" for the command list.

#include <sim/Log.h>
#include <sim/Runtime.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "FakeJovService.h"
#include "JovctlCommands.h"

namespace {

// Printable form of a payload: text where it is printable, \xHH elsewhere.
std::string Printable(const std::vector<uint8_t>& bytes) {
    // Blank and backslash fall outside the plain range, so "a b" becomes a\x20b and a payload
    // stays one word on its line. No bytes at all print as a pair of quotes.
    std::string text;
    // Holds a backslash, the x, two digits and the NUL.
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
        // The sink captures this, so the destructor has to take it out again before the members
        // go.
        sim::SetLogSink([this](int priority, const char* tag, const char* text) {
            static const char kLetters[] = "??VDIWEF";
            const char letter = priority >= 0 && priority < 8 ? kLetters[priority] : '?';
            JovctlPrint("  log %c %s: %s\n", letter, tag, text);
            // A recovery is recognised by this exact text, so rewording the library's log line
            // would make wait-recovery time out. The line is printed before the count goes up, so
            // it appears ahead of "= recovered", and mLock is not held during the print.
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
        // The count is checked before waiting, so a recovery that has already been logged returns
        // at once.
        return mChanged.wait_for(lock, timeout, [&] { return mRecoveries >= count; });
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    int mRecoveries = 0;
};

// The shared commands plus, unless --device, the simulated service and the commands that drive it.
class HostCommands : public JovctlCommands {
public:
    // Without simulate, mService stays null, which is what RunMore and Stream test for.
    explicit HostCommands(bool simulate) {
        if (simulate) {
            mService = std::make_unique<jovtest::FakeJovService>();
            mService->Start();
        }
    }

protected:
    bool RunMore(const std::vector<std::string>& words) override {
        if (!mService) return false;
        const std::string& verb = words[0];
        const size_t n = words.size();
        if (verb == "kill-service" && n == 1) {
            mService->Kill();
            JovctlPrint("= service killed\n");
        } else if (verb == "restart-service" && (n == 1 || n == 2)) {
            int delay = 0;
            // A delay of 0 acts like no delay. A bad number is refused before the service is
            // touched.
            if (n == 2 && (!JovctlParseInt(words[1], &delay) || delay < 0)) return false;
            mService->Restart(std::chrono::milliseconds(delay));
            if (delay > 0) {
                JovctlPrint("= service killed; a new instance starts in %d ms\n", delay);
            } else {
                JovctlPrint("= service restarted as instance %d\n", mService->Generation());
            }
        } else if (verb == "wait-recovery" && (n == 1 || n == 2)) {
            int timeout = 10000;
            if (n == 2 && (!JovctlParseInt(words[1], &timeout) || timeout < 0)) return false;
            const bool done =
                mLog.WaitForRecoveries(mRecoveriesSeen + 1, std::chrono::milliseconds(timeout));
            if (done) mRecoveriesSeen = mLog.Recoveries();
            JovctlPrint("= %s\n", done ? "recovered" : "no recovery within the time-out");
        } else if (verb == "data" && n >= 2) {
            std::vector<uint8_t> bytes;
            for (size_t i = 2; i < n; ++i) {
                int value = 0;
                // The prefix makes each word hexadecimal: "ff" is 255, while "100" is 256 and
                // refused. A word that brings its own 0x is refused too, as "0x0x10" does not
                // parse.
                if (!JovctlParseInt("0x" + words[i], &value) || value < 0 || value > 255) {
                    return false;
                }
                bytes.push_back(static_cast<uint8_t>(value));
            }
            // Reached only when every byte has parsed, so a malformed line leaves the old answer
            // in place. With no HEX words the answer is set to zero bytes.
            mService->SetData(words[1], bytes);
            JovctlPrint("= service data %s: [%s]\n", words[1].c_str(), JovctlHex(bytes).c_str());
        } else if (verb == "event" && n >= 4) {
            int a = 0;
            int b = 0;
            std::vector<int32_t> values;
            if (!JovctlParseInt(words[2], &a) || !JovctlParseInt(words[3], &b)) return false;
            for (size_t i = 4; i < n; ++i) {
                int value = 0;
                if (!JovctlParseInt(words[i], &value)) return false;
                values.push_back(value);
            }
            const bool sent = mService->SendEvent(words[1], a, b, values);
            // Events are oneway: let the event function print first, so the output keeps its order.
            if (sent) sim::WaitClientIdle(std::chrono::milliseconds(2000));
            JovctlPrint("= %s\n", sent ? "event sent" : "no callback held under that name");
        } else if (verb == "state" && n == 1) {
            PrintState();
        } else {
            return false;
        }
        return true;
    }

    // With the simulated service a call waits for it exactly when a thread of this process waits
    // for its registration (the call itself, or the recovery it waits behind); a call that runs
    // long for another reason counts after a few seconds.
    std::string WaitingHint(std::chrono::steady_clock::duration elapsed) override {
        if (!mService) return JovctlCommands::WaitingHint(elapsed);
        if (sim::ServiceWaiters(jovtest::kJovInstance) == 0 && elapsed < std::chrono::seconds(5)) {
            return "";
        }
        return "the call waits for the service to come up: restart-service starts an instance, "
               "\"abandon\" or Ctrl-C stops waiting for the call (its answer follows when it "
               "comes)";
    }

    int Stream(std::vector<uint8_t>* bytes) override {
        // Taken before the write, because the reader may take bytes while the write is still
        // running. With 10 received and 4 written, the wait below is for a total of 14.
        const size_t received = mService ? mService->ReceivedBytes().size() : 0;
        const int result = JovctlCommands::Stream(bytes);
        // Let the service's reader take the bytes, so that "state" shows them.
        if (mService && result == 1) {
            mService->WaitForBytes(received + bytes->size(), std::chrono::milliseconds(2000));
        }
        // The library's result is returned even if the wait ran out; the wait only affects what a
        // later "state" shows.
        return result;
    }

private:
    // Builds the whole report first and prints it in one call, so that log lines and events cannot
    // land in the middle. RunMore has already checked that mService is set.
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
        // Passed as an argument and not as the format, since names and payloads may contain a '%'.
        JovctlPrint("%s", text.str().c_str());
    }

    // Declared before mService, so the log sink is in place before the constructor starts the
    // service and its first log lines are printed.
    LogPrinter mLog;
    std::unique_ptr<jovtest::FakeJovService> mService;
    // Used only by RunMore on the thread that reads the commands, so it needs no lock, unlike the
    // count in LogPrinter.
    int mRecoveriesSeen = 0;
};

std::unique_ptr<JovctlCommands> MakeCommands(bool device) {
    // The flag turns round here: --device means that nothing is simulated.
    return std::make_unique<HostCommands>(!device);
}

}  // namespace

int main(int argc, char** argv) {
    JovctlMain(argc, argv, {true, true, MakeCommands});
}
