#pragma once

// Drives libJovClient with one input read as a sequence of entry-point calls with arbitrary
// bytes, service answers, queue modes, declarations and service deaths, and checks every result,
// the front end's log lines and, after every death, what the restarted service receives and
// holds, against an independent model of the library's rules.
//
// The library's state lives for the whole process. Every input starts from the same known state
// and ends by bringing the library back to it: every callback withdrawn, every switch-on switched
// off, a death whose recovery finds nothing to send, and a fresh connection (which clears the
// feature switches' cache). Used by the libFuzzer target and by the replay test of the plain build.

#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_process.h>
#include <sim/Trace.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "FakeJovService.h"
#include "JovClient.h"
#include "LogCapture.h"

namespace jovfuzz {

using jovtest::Answer;
using jovtest::Method;
using jovtest::QueueMode;

constexpr std::chrono::milliseconds kRecoveryTimeout{20000};
constexpr std::chrono::milliseconds kEventTimeout{10000};
constexpr size_t kMaxOps = 48;
constexpr int kMaxDeaths = 4;
constexpr const char* kProbeName = "fuzz-probe";

// --- reading the input ----------------------------------------------------------------------

class Input {
public:
    Input(const uint8_t* data, size_t size) : mData(data), mSize(size) {}

    bool Empty() const { return mPos >= mSize; }
    uint8_t Byte() { return Empty() ? 0 : mData[mPos++]; }

    int32_t Int() {
        switch (Byte() % 8) {
            case 0:
                return 0;
            case 1:
                return static_cast<int32_t>(Byte()) - 128;
            case 2:
                return INT32_MIN;
            case 3:
                return INT32_MAX;
            case 4:
                return -1;
            case 5:
                return 1;
            case 6: {
                uint32_t v = 0;
                for (int i = 0; i < 4; ++i) v = (v << 8) | Byte();
                return static_cast<int32_t>(v);
            }
            default:
                return Byte() % 4;
        }
    }

    std::string Raw(size_t max) {
        const size_t length = Byte() % (max + 1);
        std::string bytes;
        while (bytes.size() < length && !Empty()) bytes.push_back(static_cast<char>(Byte()));
        return bytes;
    }

    // Text with the bytes that matter to the library: zero bytes, commas, dashes, bytes from 0x80
    // up, "jovd" and its look-alikes, the four commands and their look-alikes, printf directives,
    // empty strings and, now and then, a very long one.
    std::string Text() {
        static const std::vector<std::string> kTokens = {
            "",
            "jovd",
            "JOVD",
            "jovd2",
            "jovd ",
            "app",
            "svc",
            "motion-on",
            "motion-off",
            "camera-on",
            "camera-off",
            "Motion-on",
            "motion-on ",
            "motion-on-x",
            "-",
            ",",
            "3,1",
            "0,1",
            "3",
            ",5",
            "3,1,7",
            "%s%n%p",
            "%n%n%n%n",
            "\x80",
            "\xff\xfe",
            "\xc3\xa9",
            "\xed\xa0\x80",
            std::string(1, '\0'),
            std::string("3\0,1", 4),
            "a",
            "b",
            "B",
            "ab",
            "motion_config",
            "ar_config",
        };
        const uint8_t selector = Byte();
        switch (selector % 16) {
            case 10:
            case 11:
            case 12:
                return Raw(32);
            case 13: {
                std::string text = kTokens[Byte() % kTokens.size()];
                return text + kTokens[Byte() % kTokens.size()];
            }
            case 14: {
                std::string text = kTokens[Byte() % kTokens.size()];
                return text + Raw(16);
            }
            case 15: {
                const size_t length = Byte() % 8 == 0 ? 64 * 1024 : 1024;
                return std::string(length, static_cast<char>(Byte()));
            }
            default:
                return kTokens[Byte() % kTokens.size()];
        }
    }

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mPos = 0;
};

// --- the model ------------------------------------------------------------------------------

// Strings travel as UTF-16, converted without checking the UTF-8: each lead byte's top bits give
// its sequence length, and only a string whose last sequence is cut off is refused before the
// call. Anything else malformed is sent and arrives garbled.
inline bool BinderSends(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t length = c < 0xc0 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
        if (text.size() - i < length) return false;
        i += length;
    }
    return true;
}

inline bool ReceivedAllocator(void* data, int32_t length, char** buffer) {
    if (length <= 0) return false;
    auto* text = static_cast<std::string*>(data);
    text->resize(static_cast<size_t>(length) - 1);
    *buffer = text->data();
    return true;
}

// The text the service receives for a string that binder sends (the garbling is binder's).
inline std::string Received(const std::string& text) {
    ndk::ScopedAParcel parcel(AParcel_create());
    std::string received;
    if (AParcel_writeString(parcel.get(), text.data(), static_cast<int32_t>(text.size())) ==
            STATUS_OK &&
        AParcel_setDataPosition(parcel.get(), 0) == STATUS_OK) {
        AParcel_readString(parcel.get(), &received, ReceivedAllocator);
    }
    return received;
}

// What the host's call gets back for an answer of the remote service.
inline int Delivered(const Answer& answer) {
    return answer.kind == Answer::Kind::kResult ? answer.result : -22;
}

// The sink keeps at most 1023 bytes of a line.
inline std::string Line(const std::string& text) {
    return text.substr(0, 1023);
}

inline std::string UntilNul(const std::string& text) {
    return std::string(text.c_str());
}

struct Entry {
    std::string caller;
    std::string cmd;
    std::vector<uint8_t> data;
};

enum class Queue { kUnconfigured, kReady, kInvalid, kFlagless };

struct Model {
    bool declared = true;
    bool wrapper = false;  // a wrapper connected to the live instance is installed
    std::map<std::string, int> registry;
    std::map<std::string, Entry> table;
    Queue queue = Queue::kUnconfigured;
    int64_t capacity = 0;
    QueueMode mode = QueueMode::kNormal;
    bool motionLoaded = false;
    bool arLoaded = false;
    uint64_t motion = 0;
    uint64_t ar = 0;
    std::vector<uint8_t> motionData;
    std::vector<uint8_t> arData;
    std::map<std::string, int> held;  // callbacks the live instance holds, by received name
};

// --- event functions ------------------------------------------------------------------------

class EventSink {
public:
    static EventSink& Get() {
        static EventSink* sink = new EventSink();  // never destroyed: binder threads may call
        return *sink;
    }
    void Record(int function, int token) {
        std::lock_guard<std::mutex> lock(mLock);
        mReceived[token] = function;
        mChanged.notify_all();
    }
    std::optional<int> Wait(int token) {
        std::unique_lock<std::mutex> lock(mLock);
        if (!mChanged.wait_for(lock, kEventTimeout, [&] { return mReceived.count(token) != 0; })) {
            return std::nullopt;
        }
        const int function = mReceived[token];
        mReceived.erase(token);
        return function;
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    std::map<int, int> mReceived;
};

template <int N>
void FuzzEvent(int token, int, const std::vector<int>&) {
    EventSink::Get().Record(N, token);
}

constexpr int kFunctions = 4;
inline const JovEventCallback kFunctionTable[kFunctions] = {FuzzEvent<0>, FuzzEvent<1>,
                                                            FuzzEvent<2>, FuzzEvent<3>};

// --- the harness ----------------------------------------------------------------------------

class Harness {
public:
    // One per process: the library's state is process-wide.
    static Harness& Get() {
        static Harness* harness = new Harness();  // never destroyed: binder threads may log
        return *harness;
    }

    // Runs one input. Empty when everything matched, else what did not, with the step.
    std::string Run(const uint8_t* data, size_t size) {
        mFailure.clear();
        Input in(data, size);
        size_t ops = 0;
        mDeaths = 0;
        while (!in.Empty() && ops < kMaxOps && mFailure.empty()) {
            mStep = "op " + std::to_string(ops++);
            Step(in);
            ClearScripts();
        }
        if (mFailure.empty()) {
            mStep = "reset";
            Reset();
        }
        return mFailure;
    }

private:
    Harness() : mTrace(std::getenv("JOV_FUZZ_TRACE") != nullptr) {
        ABinderProcess_startThreadPool();
        mService.SetResponder([this](const jovtest::Call& call) { return Respond(call); });
        ScriptDefaults();
        mService.Start();
        Probe();
    }

    // --- the service's side ---

    std::optional<Answer> Respond(const jovtest::Call& call) {
        std::lock_guard<std::mutex> lock(mScriptLock);
        if (mInRecovery) {
            if (call.method == Method::kRunCommand && !mReplayAnswers.empty()) {
                const Answer answer = mReplayAnswers.front();
                mReplayAnswers.pop_front();
                return answer;
            }
            return Answer::Result(0);
        }
        std::optional<Answer>& next = mNext[static_cast<size_t>(call.method)];
        if (!next) return std::nullopt;
        const Answer answer = *next;
        next.reset();
        return answer;
    }

    void ClearScripts() {
        std::lock_guard<std::mutex> lock(mScriptLock);
        for (auto& next : mNext) next.reset();
        mReplayAnswers.clear();
        mInRecovery = false;
        for (auto& next : mModelNext) next.reset();
    }

    // The answer the model expects the service to give to the next call of `method`.
    Answer TakeAnswer(Method method) {
        std::optional<Answer>& next = mModelNext[static_cast<size_t>(method)];
        const Answer answer = next.value_or(Answer::Result(0));
        next.reset();
        return answer;
    }

    void ScriptDefaults() {
        mModel.motionData = {0x01, 0, 0, 0, 0, 0, 0, 0x80};
        mModel.arData = {0, 0, 0, 0, 0, 0, 0, 1};
        mService.SetData("motion_config", mModel.motionData);
        mService.SetData("ar_config", mModel.arData);
        mModel.mode = QueueMode::kNormal;
        mService.SetQueueMode(QueueMode::kNormal);
    }

    // --- checks ---

    void Fail(const std::string& what) {
        if (mFailure.empty()) mFailure = mStep + ": " + what;
    }

    // JOV_FUZZ_TRACE=1 prints every call with its result, for reading a failing input.
    void Trace(const std::string& what) const {
        if (mTrace) std::fprintf(stderr, "jov_fuzz %s: %s\n", mStep.c_str(), what.c_str());
    }

    void ExpectResult(const char* call, int actual, int expected) {
        Trace(std::string(call) + " -> " + std::to_string(actual));
        if (actual != expected) {
            Fail(std::string(call) + " returned " + std::to_string(actual) + ", expected " +
                 std::to_string(expected));
        }
    }

    // The front end's lines about the tables, the recovery, the guard and the switches.
    static bool Watched(const std::string& text) {
        static const char* const kPrefixes[] = {
            "JovCmdBackup remain type: ",
            "resetting callabck: ",
            "JovCmdRecover ",
            "client pid: ",
            "jov getService failed !",
            "JovFmsqWriter data is nullptr",
            "JovMotionEnable g_motionControl: ",
            "JovArEnable g_arControl: ",
        };
        for (const char* prefix : kPrefixes) {
            if (text.compare(0, std::strlen(prefix), prefix) == 0) return true;
        }
        return false;
    }

    void ExpectLines(const std::vector<std::string>& expected) {
        std::vector<std::string> actual;
        for (std::string text : mLog.Texts()) {
            if (!Watched(text)) continue;
            if (text.compare(0, 12, "client pid: ") == 0) text = "client pid";
            actual.push_back(text);
        }
        mLog.Clear();
        for (const auto& line : actual) Trace("  log: " + Printable(line));
        if (actual == expected) return;
        std::ostringstream out;
        out << "log lines differ\n  expected:";
        for (const auto& line : expected) out << "\n    [" << Printable(line) << "]";
        out << "\n  logged:";
        for (const auto& line : actual) out << "\n    [" << Printable(line) << "]";
        Fail(out.str());
    }

    static std::string Printable(const std::string& text) {
        std::string out;
        for (const char ch : text.substr(0, 200)) {
            const auto c = static_cast<unsigned char>(ch);
            if (c >= 0x20 && c < 0x7f) {
                out.push_back(ch);
            } else {
                char hex[5];
                std::snprintf(hex, sizeof(hex), "\\x%02x", c);
                out += hex;
            }
        }
        if (text.size() > 200) out += "...(" + std::to_string(text.size()) + " bytes)";
        return out;
    }

    // --- the model's rules ---

    // The connection guard: the flags are cleared whenever a new wrapper is made.
    bool Guard(std::vector<std::string>& lines) {
        if (mModel.wrapper) return true;
        mModel.motionLoaded = false;
        mModel.arLoaded = false;
        if (!mModel.declared) {
            lines.push_back("jov getService failed !");
            return false;
        }
        mModel.wrapper = true;
        mModel.queue = Queue::kUnconfigured;
        mModel.capacity = 0;
        return true;
    }

    void DumpTable(std::vector<std::string>& lines) const {
        for (const auto& [key, entry] : mModel.table) {
            lines.push_back(Line("JovCmdBackup remain type: " + UntilNul(key) +
                                 " caller: " + entry.caller + " cmd: " + entry.cmd));
        }
    }

    // The backup step after a successful command with a non-empty payload.
    void Backup(const std::string& caller, const std::string& cmd,
                const std::vector<uint8_t>& payload, std::vector<std::string>& lines) {
        if (caller == "jovd") return;
        const auto comma = std::find(payload.begin(), payload.end(), ',');
        if (comma == payload.end() || cmd.find('-') == std::string::npos) return;
        const std::string key =
            caller + cmd.substr(0, cmd.find('-')) + std::string(payload.begin(), comma);
        if (cmd == "motion-on" || cmd == "camera-on") {
            mModel.table[key] = Entry{caller, cmd, payload};
        } else if (cmd == "motion-off" || cmd == "camera-off") {
            mModel.table.erase(key);
        } else {
            return;
        }
        DumpTable(lines);
    }

    // A command through the unlocked body: the guard, the call, the backup step.
    int Command(const std::string& caller, const std::string& cmd,
                const std::vector<uint8_t>& payload, std::vector<std::string>& lines) {
        if (!Guard(lines)) return -13;
        if (!BinderSends(caller) || !BinderSends(cmd)) return -22;
        const int result = Delivered(TakeAnswer(Method::kRunCommand));
        if (payload.empty() || result != 0) return result;
        Backup(caller, cmd, payload, lines);
        return 0;
    }

    int Register(const std::string& name, int function, std::vector<std::string>& lines) {
        if (!Guard(lines)) return -13;
        if (function < 0) {
            mModel.registry.erase(name);
        } else {
            mModel.registry[name] = function;
        }
        if (!BinderSends(name)) return -22;
        const Answer answer = TakeAnswer(Method::kSetCallback);
        if (answer.kind == Answer::Kind::kResult && answer.result == 0) {
            if (function < 0) {
                mModel.held.erase(Received(name));
            } else {
                mModel.held[Received(name)] = function;
            }
        }
        return Delivered(answer);
    }

    uint64_t Switch(bool motion, std::vector<std::string>& lines) {
        bool& loaded = motion ? mModel.motionLoaded : mModel.arLoaded;
        uint64_t& value = motion ? mModel.motion : mModel.ar;
        if (loaded) return value;
        loaded = true;
        value = 0;
        if (Guard(lines)) {
            const std::vector<uint8_t>& data = motion ? mModel.motionData : mModel.arData;
            if (Delivered(TakeAnswer(Method::kGetData)) == 0 && data.size() == 8) {
                for (size_t i = 0; i < 8; ++i) value |= static_cast<uint64_t>(data[i]) << (8 * i);
            }
        }
        lines.push_back(
            (motion ? "JovMotionEnable g_motionControl: " : "JovArEnable g_arControl: ") +
            std::to_string(value));
        return value;
    }

    // Results a write may have; several when the service's reader decides.
    std::vector<int> Write(bool null, int len, std::vector<std::string>& lines) {
        if (!Guard(lines)) return {-13};
        if (null || len == 0) {
            lines.push_back("JovFmsqWriter data is nullptr or len " + std::to_string(len) +
                            " ?= 0");
            return {-13};
        }
        if (mModel.queue == Queue::kUnconfigured) {
            const int64_t size = 2 * static_cast<int64_t>(len);
            if (size > INT32_MAX || size < INT32_MIN) return {0};
            const Answer answer = TakeAnswer(Method::kConfigureFmq);
            if (answer.kind != Answer::Kind::kResult) return {-22};
            if (answer.result != 0) return {answer.result == 1 ? -22 : answer.result};
            if (size <= 0) return {-1};  // the service refuses an empty queue
            switch (mModel.mode) {
                case QueueMode::kInvalidDescriptor:
                    mModel.queue = Queue::kInvalid;
                    return {-14};
                case QueueMode::kNoEventFlagWord:
                    mModel.queue = Queue::kFlagless;
                    return {-14};
                default:
                    mModel.queue = Queue::kReady;
                    mModel.capacity = size;
                    break;
            }
        }
        switch (mModel.queue) {
            case Queue::kInvalid:
                return {-14};
            case Queue::kFlagless:
                return {0};
            default:
                if (len < 0 || len > mModel.capacity) return {0};
                return {1, 0};  // 0 only when the reader leaves no room for 500 ms
        }
    }

    // --- the steps ---

    std::string Name(Input& in) {
        std::string name = UntilNul(in.Text());
        if (mNames.size() < 16) mNames.push_back(name);
        return name;
    }

    std::vector<uint8_t> Payload(Input& in) {
        std::string text = in.Text();
        if (in.Byte() % 2) text += in.Text();
        return std::vector<uint8_t>(text.begin(), text.end());
    }

    void Step(Input& in) {
        switch (in.Byte() % 13) {
            case 0:
                return StepCallback(in);
            case 1:
                return StepCommand(in);
            case 2:
                return StepCommandInt(in);
            case 3:
                return StepCommandStr(in);
            case 4:
                return StepData(in);
            case 5:
                return StepWrite(in);
            case 6:
                return StepSwitch(in);
            case 7:
            case 8:
                return StepAnswer(in);
            case 9:
                return StepDeath(in);
            case 10:
                return StepDeclare();
            case 11:
                return StepQueueMode(in);
            default:
                return StepEvent(in);
        }
    }

    void StepCallback(Input& in) {
        std::vector<std::string> lines;
        const uint8_t how = in.Byte();
        if (how % 16 == 0) {
            ExpectResult("JovSetCallback(null)", JovSetCallback(nullptr, kFunctionTable[0]), -22);
            return ExpectLines(lines);
        }
        const std::string name = Name(in);
        const int function = how % 5 == 0 ? -1 : how % kFunctions;
        const int result =
            JovSetCallback(name.c_str(), function < 0 ? nullptr : kFunctionTable[function]);
        ExpectResult("JovSetCallback", result, Register(name, function, lines));
        ExpectLines(lines);
    }

    void StepCommand(Input& in) {
        std::vector<std::string> lines;
        const std::string caller = UntilNul(in.Text());
        const std::string cmd = UntilNul(in.Text());
        std::vector<uint8_t> payload = Payload(in);
        JovByteBuffer out;
        const uint8_t* data = payload.empty() ? nullptr : payload.data();
        const int len = static_cast<int>(payload.size());
        switch (in.Byte() % 10) {
            case 0:  // a length of 0 reads nothing
                ExpectResult("JovRunCommand(len 0)",
                             JovRunCommand(caller.c_str(), cmd.c_str(), data, 0, out),
                             Command(caller, cmd, {}, lines));
                break;
            case 1: {
                const int negative = in.Byte() % 2 ? INT32_MIN : -1 - in.Byte();
                ExpectResult("JovRunCommand(negative len)",
                             JovRunCommand(caller.c_str(), cmd.c_str(), data, negative, out), -22);
                break;
            }
            case 2:
                ExpectResult(
                    "JovRunCommand(null data)",
                    JovRunCommand(caller.c_str(), cmd.c_str(), nullptr, 1 + in.Byte(), out), -22);
                break;
            case 3:
                ExpectResult("JovRunCommand(null caller)",
                             JovRunCommand(nullptr, cmd.c_str(), data, len, out), -22);
                break;
            case 4:
                ExpectResult("JovRunCommand(null cmd)",
                             JovRunCommand(caller.c_str(), nullptr, data, len, out), -22);
                break;
            default:
                ExpectResult("JovRunCommand",
                             JovRunCommand(caller.c_str(), cmd.c_str(), data, len, out),
                             Command(caller, cmd, payload, lines));
                break;
        }
        ExpectLines(lines);
    }

    void StepCommandInt(Input& in) {
        std::vector<std::string> lines;
        const std::string caller = UntilNul(in.Text());
        const std::string cmd = UntilNul(in.Text());
        const int a = in.Int();
        const int b = in.Int();
        switch (in.Byte() % 8) {
            case 0:
                ExpectResult("JovRunCommandInt(null caller)",
                             JovRunCommandInt(nullptr, cmd.c_str(), a, b), -22);
                break;
            case 1:
                ExpectResult("JovRunCommandInt(null cmd)",
                             JovRunCommandInt(caller.c_str(), nullptr, a, b), -22);
                break;
            default: {
                const std::string text = std::to_string(a) + "," + std::to_string(b);
                ExpectResult(
                    "JovRunCommandInt", JovRunCommandInt(caller.c_str(), cmd.c_str(), a, b),
                    Command(caller, cmd, std::vector<uint8_t>(text.begin(), text.end()), lines));
                break;
            }
        }
        ExpectLines(lines);
    }

    void StepCommandStr(Input& in) {
        std::vector<std::string> lines;
        const std::string caller = UntilNul(in.Text());
        const std::string cmd = UntilNul(in.Text());
        const std::string text = in.Text();
        switch (in.Byte() % 8) {
            case 0:
                ExpectResult("JovRunCommandStr(null caller)",
                             JovRunCommandStr(nullptr, cmd.c_str(), text.c_str()), -22);
                break;
            case 1:
                ExpectResult("JovRunCommandStr(null text)",
                             JovRunCommandStr(caller.c_str(), cmd.c_str(), nullptr),
                             Command(caller, cmd, {}, lines));
                break;
            default: {
                const std::string sent = UntilNul(text);
                ExpectResult(
                    "JovRunCommandStr", JovRunCommandStr(caller.c_str(), cmd.c_str(), text.c_str()),
                    Command(caller, cmd, std::vector<uint8_t>(sent.begin(), sent.end()), lines));
                break;
            }
        }
        ExpectLines(lines);
    }

    void StepData(Input& in) {
        std::vector<std::string> lines;
        const uint8_t how = in.Byte();
        JovByteBuffer out;
        if (how % 8 == 0) {
            ExpectResult("JovGetData(null)", JovGetData(nullptr, 0, out), -22);
            return ExpectLines(lines);
        }
        const std::string name = how % 8 == 1 ? "motion_config" : UntilNul(in.Text());
        const int arg = in.Int();
        int expected = -13;
        if (Guard(lines)) {
            expected = BinderSends(name) ? Delivered(TakeAnswer(Method::kGetData)) : -22;
        }
        ExpectResult("JovGetData", JovGetData(name.c_str(), arg, out), expected);
        if (expected == 0 && name == "motion_config" && out != mModel.motionData) {
            Fail("JovGetData gave other bytes than the service returned");
        }
        ExpectLines(lines);
    }

    void StepWrite(Input& in) {
        std::vector<std::string> lines;
        const uint8_t how = in.Byte();
        std::vector<uint8_t> bytes(in.Byte() % 64 + 1, 0x5a);
        bool null = false;
        int len = static_cast<int>(bytes.size());
        switch (how % 8) {
            case 0:
                null = true;
                len = in.Int();
                break;
            case 1:
                len = 0;
                break;
            case 2:
                len = -1 - in.Byte();
                break;
            case 3:
                len = in.Byte() % 2 ? INT32_MIN : INT32_MAX - in.Byte();
                break;
            case 4:
                bytes.resize(1024 + in.Byte() * 8u, 0x5b);
                len = static_cast<int>(bytes.size());
                break;
            default:
                break;
        }
        const std::vector<int> allowed = Write(null, len, lines);
        const int result = JovFmsqWriter(null ? nullptr : bytes.data(), len);
        if (std::find(allowed.begin(), allowed.end(), result) == allowed.end()) {
            ExpectResult("JovFmsqWriter", result, allowed.front());
        }
        ExpectLines(lines);
    }

    void StepSwitch(Input& in) {
        std::vector<std::string> lines;
        const uint8_t how = in.Byte();
        if (how % 3 == 0) {
            const uint64_t value = Switch(false, lines);
            ExpectResult("JovArEnable", JovArEnable(), value != 0 ? 1 : 0);
        } else {
            const int bit = in.Int();
            const uint64_t value = Switch(true, lines);
            ExpectResult("JovMotionEnable", JovMotionEnable(bit),
                         static_cast<int>((value >> (static_cast<uint32_t>(bit) & 63u)) & 1u));
        }
        ExpectLines(lines);
    }

    Answer ReadAnswer(Input& in) {
        switch (in.Byte() % 6) {
            case 0:
                return Answer::ErrorStatus(in.Int());
            case 1:
                return Answer::TransportFailure();
            default:
                return Answer::Result(in.Int());
        }
    }

    // Scripts the service's answer to the next call of one method made within the next step.
    void StepAnswer(Input& in) {
        const auto method = static_cast<Method>(in.Byte() % 4);
        const Answer answer = ReadAnswer(in);
        if (method == Method::kGetData && in.Byte() % 4 == 0) {
            // The switches' reply, of any length.
            std::string bytes = in.Raw(16);
            mModel.motionData.assign(bytes.begin(), bytes.end());
            mService.SetData("motion_config", mModel.motionData);
        }
        // The answer holds for the next step only.
        if (in.Empty()) return;
        {
            std::lock_guard<std::mutex> lock(mScriptLock);
            mNext[static_cast<size_t>(method)] = answer;
        }
        mModelNext[static_cast<size_t>(method)] = answer;
        mStep += "+";
        Step(in);
    }

    void StepDeclare() {
        mModel.declared = !mModel.declared;
        mService.SetDeclared(mModel.declared);
    }

    void StepQueueMode(Input& in) {
        static const QueueMode kModes[] = {QueueMode::kNormal, QueueMode::kNormal,
                                           QueueMode::kInvalidDescriptor,
                                           QueueMode::kNoEventFlagWord};
        mModel.mode = kModes[in.Byte() % 4];
        mService.SetQueueMode(mModel.mode);
    }

    void StepEvent(Input& in) {
        if (mNames.empty()) return;
        const std::string& name = mNames[in.Byte() % mNames.size()];
        const std::string atService = BinderSends(name) ? Received(name) : name;
        const int token = mToken++;
        const bool sent = mService.SendEvent(atService, token, 0, {});
        const auto held = mModel.held.find(atService);
        if (held == mModel.held.end()) {
            if (sent) Fail("an event reached a callback the service should not hold");
            return;
        }
        if (!sent) return Fail("the service holds no callback for " + Printable(name));
        if (EventSink::Get().Wait(token) != std::optional<int>(held->second)) {
            Fail("the event for " + Printable(name) + " reached another function");
        }
    }

    // Kills the service and starts the next instance; when a wrapper was linked to the dead one,
    // waits for the recovery and checks what the new instance received and holds.
    void StepDeath(Input& in) {
        if (mDeaths >= kMaxDeaths) return;
        ++mDeaths;
        std::deque<Answer> replayAnswers;
        const size_t count = in.Byte() % 4;
        for (size_t i = 0; i < count; ++i) replayAnswers.push_back(ReadAnswer(in));
        static const int kDelays[] = {0, 0, 1, 5};
        const std::chrono::milliseconds delay(kDelays[in.Byte() % 4]);
        Death(replayAnswers, delay);
    }

    void Death(std::deque<Answer> replayAnswers, std::chrono::milliseconds delay) {
        mModel.held.clear();  // a new instance
        Trace(mModel.wrapper ? "death, recovery expected" : "death, unnoticed");
        const int generation = mService.Generation();
        if (!mModel.wrapper) {
            // Nothing is linked to the instance: its death goes unnoticed.
            mService.Restart(delay);
            if (!mService.WaitForGeneration(generation + 1, kRecoveryTimeout)) {
                Fail("the next instance did not come up");
            }
            return ExpectLines({});
        }
        std::vector<std::string> lines = {"client pid", "JovCmdRecover enter"};
        const std::map<std::string, Entry> commands = std::move(mModel.table);
        mModel.table.clear();
        mModel.wrapper = false;
        std::vector<std::string> registered;
        const std::map<std::string, int> callbacks = mModel.registry;
        for (const auto& [name, function] : callbacks) {
            lines.push_back(Line("resetting callabck: " + name + " to service"));
            if (!Guard(lines)) continue;
            if (!BinderSends(name)) continue;
            registered.push_back(Received(name));
            mModel.held[Received(name)] = function;
        }
        std::deque<Answer> answers = replayAnswers;
        std::vector<std::string> replayed;
        for (const auto& [key, entry] : commands) {
            if (!Guard(lines)) continue;
            replayed.push_back(Received(entry.caller) + "/" + entry.cmd);
            const Answer answer = answers.empty() ? Answer::Result(0) : answers.front();
            if (!answers.empty()) answers.pop_front();
            if (Delivered(answer) != 0) continue;
            mModel.table[key] = entry;
            DumpTable(lines);
        }
        lines.push_back("JovCmdRecover outer");

        {
            std::lock_guard<std::mutex> lock(mScriptLock);
            mInRecovery = true;
            mReplayAnswers = std::move(replayAnswers);
        }
        const size_t recoveries = mLog.Count("JovCmdRecover outer");
        mService.Restart(delay);
        if (!mLog.WaitFor("JovCmdRecover outer", kRecoveryTimeout, recoveries + 1)) {
            return Fail("no recovery after the death");
        }
        // A recovery that sends nothing ends before a delayed instance comes up.
        if (!mService.WaitForGeneration(generation + 1, kRecoveryTimeout)) {
            return Fail("the next instance did not come up");
        }
        {
            std::lock_guard<std::mutex> lock(mScriptLock);
            mInRecovery = false;
        }
        ExpectLines(lines);

        // What the new instance received and holds.
        std::vector<std::string> received;
        for (const auto& call : mService.SetCallbackCalls()) {
            received.push_back(call.name);
            if (call.callback == nullptr) Fail("a callback registered again without an object");
        }
        if (received != registered) Fail("the new instance received other registrations");
        std::map<std::string, int> held;
        for (const auto& [name, object] : mService.HeldCallbacks()) held[name] = 0;
        std::map<std::string, int> expectedHeld;
        for (const auto& [name, function] : mModel.held) expectedHeld[name] = 0;
        if (held != expectedHeld) Fail("the new instance holds other callbacks");
        std::vector<std::string> commandsReceived;
        for (const auto& call : mService.RunCommandCalls()) {
            commandsReceived.push_back(call.caller + "/" + call.cmd);
        }
        if (commandsReceived != replayed) Fail("the new instance received other commands");
        const std::map<std::string, jovtest::SwitchOn> inForce = mService.SwitchesInForce();
        bool same = inForce.size() == mModel.table.size();
        for (const auto& [key, entry] : mModel.table) {
            // The service keys its entries by the caller it received.
            const std::string caller = Received(entry.caller);
            const auto found = inForce.find(caller + key.substr(entry.caller.size()));
            same = same && found != inForce.end() && found->second.caller == caller &&
                   found->second.cmd == entry.cmd && found->second.data == entry.data;
        }
        if (!same) Fail("the new instance holds other switch-on commands");
    }

    // A guarded call that leaves a live wrapper installed (and the switches' cache cleared when it
    // made the wrapper).
    void Probe() {
        std::vector<std::string> lines;
        JovByteBuffer out;
        const int expected = Guard(lines) ? 0 : -13;
        ExpectResult("JovGetData(probe)", JovGetData(kProbeName, 0, out), expected);
        ExpectLines(lines);
    }

    // Back to the known state every input starts from.
    void Reset() {
        if (!mModel.declared) StepDeclare();
        ScriptDefaults();
        std::vector<std::string> lines;
        const std::map<std::string, int> callbacks = mModel.registry;
        for (const auto& [name, function] : callbacks) {
            ExpectResult("JovSetCallback(withdraw)", JovSetCallback(name.c_str(), nullptr),
                         Register(name, -1, lines));
        }
        const std::map<std::string, Entry> table = mModel.table;
        for (const auto& [key, entry] : table) {
            const std::string off = entry.cmd == "motion-on" ? "motion-off" : "camera-off";
            std::vector<uint8_t> payload(entry.data.begin(),
                                         std::find(entry.data.begin(), entry.data.end(), ',') + 1);
            JovByteBuffer out;
            ExpectResult("JovRunCommand(switch off)",
                         JovRunCommand(entry.caller.c_str(), off.c_str(), payload.data(),
                                       static_cast<int>(payload.size()), out),
                         Command(entry.caller, off, payload, lines));
        }
        ExpectLines(lines);
        // A death with empty tables: nothing may be sent to the next instance. The recovery
        // destroys the wrapper and makes no new connection; the probe makes one.
        if (!mModel.wrapper) Probe();
        Death({}, std::chrono::milliseconds(0));
        Probe();
        mNames.clear();
        // Nothing here reads the platform's trace; it would only grow over the process.
        sim::TraceClear();
    }

    const bool mTrace;
    jovtest::LogCapture mLog;
    jovtest::FakeJovService mService;
    Model mModel;
    std::mutex mScriptLock;
    std::optional<Answer> mNext[4];
    std::deque<Answer> mReplayAnswers;
    bool mInRecovery = false;
    std::optional<Answer> mModelNext[4];
    std::vector<std::string> mNames;
    int mToken = 0;
    int mDeaths = 0;
    std::string mStep;
    std::string mFailure;
};

}  // namespace jovfuzz
