#pragma once

// Drives libJovClient with one input read as a sequence of entry-point calls with arbitrary
// bytes, service answers, queue modes, declarations and service deaths, and checks every result,
// the front end's log lines, what the live service instance received and what it holds, against
// an independent model of the library's rules.
//
// Deaths come at every point where the platform can deliver them: between two calls (the next
// instance up at once or later), right before the link of a connection (the link holds, the calls
// fail and the death notice follows), in the middle of a recovery, and while the service manager
// still hands out the dead instance. The harness orders each one so that its outcome depends on
// the input alone: it waits for every recovery to end before the next step.
//
// The library's state lives for the whole process. Every input starts from the same state: a
// wrapper connected to a live instance that holds and has received nothing, no callback
// registered, no command backed up, neither feature switch fetched, no queue. After each input
// the harness brings the library back to it through the library's own functions (every name the
// model knows withdrawn, every switch-on in force switched off). Only a new connection forgets the
// switches' cache and the queue, so an input that touched either also ends with a service restart
// and a fresh connection. Used by the libFuzzer target and by the replay test of the plain build.

#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_process.h>
#include <sim/Runtime.h>
#include <sim/Trace.h>

#include <algorithm>
#include <atomic>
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
#include <set>
#include <sstream>
#include <string>
#include <utility>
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
// Deaths of an instance per input, however they come.
constexpr int kMaxDeaths = 4;
// A connection handed the dead instance by the service manager pauses before it looks again.
// Such a death takes a marker byte after its kind, so that few inputs meet one, and comes at
// most once per input.
constexpr int kMaxStaleDeaths = 1;
constexpr uint8_t kStaleLookUpMark = 0x5a;
constexpr const char* kProbeName = "fuzz-probe";
// The process's binder threads: a recovery, and the death notice queued behind it or the
// registration notice it waits for.
constexpr uint32_t kExtraBinderThreads = 1;
constexpr size_t kBinderThreads = kExtraBinderThreads + 1;
constexpr size_t kMethods = 4;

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
                // A 64 KiB string costs a hundred times a short call; one in 64 keeps it rare.
                const size_t length = Byte() % 64 == 0 ? 64 * 1024 : 1024;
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

// --- the platform's rules for strings -------------------------------------------------------
// Names, callers and commands travel as UTF-16. Everything the model knows about that conversion
// is in the functions below.

// A string the parcel refuses to write: the call fails with -22 before anything is sent. The
// conversion does not check the UTF-8: each lead byte's top bits give its sequence length, and
// only a string whose last sequence is cut off is refused. Anything else malformed is sent and
// arrives garbled.
inline bool ParcelRefuses(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t length = c < 0xc0 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
        if (text.size() - i < length) return true;
        i += length;
    }
    return false;
}

inline bool ReceivedAllocator(void* data, int32_t length, char** buffer) {
    if (length <= 0) return false;
    auto* text = static_cast<std::string*>(data);
    text->resize(static_cast<size_t>(length) - 1);
    *buffer = text->data();
    return true;
}

// What the service receives for a string the parcel accepted (the garbling is the parcel's).
inline std::string AsReceived(const std::string& text) {
    // ASCII crosses unchanged; only other bytes need the parcel's own conversion.
    if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
        return text;
    }
    ndk::ScopedAParcel parcel(AParcel_create());
    std::string received;
    if (AParcel_writeString(parcel.get(), text.data(), static_cast<int32_t>(text.size())) ==
            STATUS_OK &&
        AParcel_setDataPosition(parcel.get(), 0) == STATUS_OK) {
        AParcel_readString(parcel.get(), &received, ReceivedAllocator);
    }
    return received;
}

// --- the model ------------------------------------------------------------------------------

// What the host's call gets back for an answer of the remote service.
inline int Delivered(const Answer& answer) {
    return answer.kind == Answer::Kind::kResult ? answer.result : -22;
}

inline bool Succeeded(const Answer& answer) {
    return answer.kind == Answer::Kind::kResult && answer.result == 0;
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

// A callback an instance holds: the name the host registered it under and its event function.
struct Held {
    std::string name;
    int function = 0;
};

// What the model expects of the live service instance: what it holds and what reached it.
struct InstanceModel {
    std::map<std::string, Held> held;      // by the name the service received
    std::map<std::string, Entry> inForce;  // by the service's key; the command as the host sent it
    std::vector<std::string> calls[kMethods];
};

enum class Queue { kUnconfigured, kReady, kInvalid, kFlagless };

// The installed wrapper: none, one connected to the live instance, or one whose instance died
// (its death notice is on its way).
enum class Wrapper { kNone, kLive, kDead };

struct Model {
    bool declared = true;
    Wrapper wrapper = Wrapper::kNone;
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
    InstanceModel instance;
    // The service's scripted answers for the current step, per method, in order.
    std::deque<Answer> answers[kMethods];
    // The next links kill the instance right before they are made.
    int linkKills = 0;
    // The live instance dies at this call from now on (0: it does not).
    int dieAtCall = 0;
    // Death notices that will each start a recovery.
    int recoveries = 0;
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
        mStaleDeaths = 0;
        while (!in.Empty() && ops < kMaxOps && mFailure.empty()) {
            mStep = "op " + std::to_string(ops++);
            mDeathInStep = false;
            Step(in);
            EndStep();
        }
        if (mFailure.empty()) {
            mStep = "reset";
            Reset();
        }
        return mFailure;
    }

private:
    Harness() : mTrace(std::getenv("JOV_FUZZ_TRACE") != nullptr) {
        ABinderProcess_setThreadPoolMaxThreadCount(kExtraBinderThreads);
        ABinderProcess_startThreadPool();
        mService.SetResponder([this](const jovtest::Call& call) { return Respond(call); });
        sim::SetBeforeLinkToDeathHook([this](AIBinder* binder) { BeforeLink(binder); });
        sim::SetAfterWaitForServiceHook([this](AIBinder* binder) { AfterLookUp(binder); });
        ScriptDefaults();
        mService.Start();
        Probe();
        EndStep();
        mService.ClearRecords();
        mModel.instance = InstanceModel();
    }

    // --- the service's side ---

    std::optional<Answer> Respond(const jovtest::Call& call) {
        std::unique_lock<std::mutex> lock(mScriptLock);
        if (mDieCountdown > 0 && --mDieCountdown == 0) {
            // The instance dies at this call: it stays unanswered until its process is gone (the
            // caller has its failure by then).
            mDying = true;
            mScriptChanged.notify_all();
            mScriptChanged.wait_for(lock, kRecoveryTimeout, [&] { return !mDying; });
            return Answer::Result(0);
        }
        std::deque<Answer>& answers = mScripted[static_cast<size_t>(call.method)];
        if (answers.empty()) return std::nullopt;
        const Answer answer = answers.front();
        answers.pop_front();
        return answer;
    }

    // Right before a link: kills the instance about to be linked when the input asked for it; the
    // next one is registered at once.
    void BeforeLink(AIBinder* binder) {
        if (!sim::IsAlive(sim::OwnerOf(binder))) return;
        int kills = mLinkKills.load();
        while (kills > 0 && !mLinkKills.compare_exchange_weak(kills, kills - 1)) {
        }
        if (kills > 0) mService.Restart();
    }

    // Right after a look-up: a connection handed the dead instance starts the next one and lets
    // the service manager catch up, so that it finds that one when it looks again.
    void AfterLookUp(AIBinder* binder) {
        if (!mStaleLookUp.load() || sim::IsAlive(sim::OwnerOf(binder))) return;
        EndStaleLookUp();
    }

    void EndStaleLookUp() {
        if (!mStaleLookUp.exchange(false)) return;
        mService.Start();
        sim::HoldServiceManagerDeaths(false);
    }

    void ScriptAnswer(Method method, const Answer& answer) {
        {
            std::lock_guard<std::mutex> lock(mScriptLock);
            mScripted[static_cast<size_t>(method)].push_back(answer);
        }
        mModel.answers[static_cast<size_t>(method)].push_back(answer);
    }

    void ClearScripts() {
        {
            std::lock_guard<std::mutex> lock(mScriptLock);
            for (auto& answers : mScripted) answers.clear();
            mDieCountdown = 0;
        }
        for (auto& answers : mModel.answers) answers.clear();
        mModel.dieAtCall = 0;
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

    void Expect(const std::string& line) { mExpected.push_back(line); }

    // A line whose place among the lines of a recovery running at the same time is not fixed: the
    // death notice's first line (logged before the recovery takes the lock) and a switch's line
    // (logged after its fetch has released the lock).
    void ExpectAnywhere(const std::string& line) { mExpectedAnywhere.push_back(line); }

    void ExpectLines() {
        std::vector<std::string> actual;
        for (std::string text : mLog.Texts()) {
            if (!Watched(text)) continue;
            if (text.compare(0, 12, "client pid: ") == 0) text = "client pid";
            actual.push_back(text);
        }
        mLog.Clear();
        for (const auto& line : actual) Trace("  log: " + Printable(line));
        std::vector<std::string> ordered = actual;
        bool same = true;
        for (const std::string& line : mExpectedAnywhere) {
            const auto found = std::find(ordered.begin(), ordered.end(), line);
            if (found == ordered.end()) {
                same = false;
                break;
            }
            ordered.erase(found);
        }
        same = same && ordered == mExpected;
        if (!same) {
            std::ostringstream out;
            out << "log lines differ\n  expected:";
            for (const auto& line : mExpected) out << "\n    [" << Printable(line) << "]";
            for (const auto& line : mExpectedAnywhere) {
                out << "\n    anywhere: [" << Printable(line) << "]";
            }
            out << "\n  logged:";
            for (const auto& line : actual) out << "\n    [" << Printable(line) << "]";
            Fail(out.str());
        }
        mExpected.clear();
        mExpectedAnywhere.clear();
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

    static std::string Bytes(const std::vector<uint8_t>& data) {
        return std::string(data.begin(), data.end());
    }

    // What the live instance holds and received, against the model.
    void CheckInstance() {
        if (mStaleLookUp) return;  // no instance is up yet
        std::set<std::string> held;
        for (const auto& [name, object] : mService.HeldCallbacks()) held.insert(name);
        std::set<std::string> expectedHeld;
        for (const auto& [name, callback] : mModel.instance.held) expectedHeld.insert(name);
        if (held != expectedHeld) Fail("the live instance holds other callbacks");

        const std::map<std::string, jovtest::SwitchOn> inForce = mService.SwitchesInForce();
        bool same = inForce.size() == mModel.instance.inForce.size();
        for (const auto& [key, entry] : mModel.instance.inForce) {
            const auto found = inForce.find(key);
            same = same && found != inForce.end() &&
                   found->second.caller == AsReceived(entry.caller) &&
                   found->second.cmd == AsReceived(entry.cmd) && found->second.data == entry.data;
        }
        if (!same) Fail("the live instance holds other switch-on commands");

        std::vector<std::string> calls[kMethods];
        for (const auto& call : mService.SetCallbackCalls()) {
            calls[0].push_back(call.name + (call.callback != nullptr ? " +" : " -"));
        }
        for (const auto& call : mService.RunCommandCalls()) {
            calls[1].push_back(call.caller + '\x1f' + call.cmd + '\x1f' + Bytes(call.data));
        }
        for (const auto& call : mService.GetDataCalls()) {
            calls[2].push_back(call.name + '\x1f' + std::to_string(call.arg));
        }
        for (const int32_t size : mService.ConfigureSizes()) {
            calls[3].push_back(std::to_string(size));
        }
        static const char* const kNames[kMethods] = {"SetCallback", "RunCommand", "GetData",
                                                     "ConfigureFmqSyncInput"};
        for (size_t m = 0; m < kMethods; ++m) {
            if (calls[m] != mModel.instance.calls[m]) {
                Fail(std::string("the live instance received other ") + kNames[m] + " calls");
            }
        }
    }

    // After a step: waits until every death notice and recovery has run, then checks the lines
    // and, when an instance died, what the live one holds.
    void EndStep() {
        Recoveries();
        if (!sim::WaitClientIdle(kRecoveryTimeout)) Fail("a recovery did not end");
        ExpectLines();
        if (mDeathInStep) CheckInstance();
        ClearScripts();
    }

    // --- the model's rules ---

    void InstanceDies() {
        mModel.instance = InstanceModel();
        mDeathInStep = true;
    }

    // The connection guard: the flags are cleared whenever a new wrapper is made.
    bool Guard() {
        if (mModel.wrapper != Wrapper::kNone) return true;
        mModel.motionLoaded = false;
        mModel.arLoaded = false;
        if (!mModel.declared) {
            Expect("jov getService failed !");
            return false;
        }
        mModel.queue = Queue::kUnconfigured;
        mModel.capacity = 0;
        if (mModel.linkKills > 0) {
            // The instance dies right before the link. The link holds all the same, since this
            // process has not heard of the death yet, and its death notice follows.
            --mModel.linkKills;
            InstanceDies();
            mModel.wrapper = Wrapper::kDead;
            ++mModel.recoveries;
        } else {
            mModel.wrapper = Wrapper::kLive;
        }
        return true;
    }

    // A call through the installed wrapper whose strings the parcel accepted: the service's answer
    // when it reached the live instance (recorded there as `record`), none when it failed before.
    std::optional<Answer> Reach(Method method, const std::string& record) {
        if (mModel.wrapper != Wrapper::kLive) return std::nullopt;
        if (mModel.dieAtCall > 0 && --mModel.dieAtCall == 0) {
            InstanceDies();
            mModel.wrapper = Wrapper::kDead;
            ++mModel.recoveries;
            return std::nullopt;
        }
        const size_t m = static_cast<size_t>(method);
        mModel.instance.calls[m].push_back(record);
        if (mModel.answers[m].empty()) return Answer::Result(0);
        const Answer answer = mModel.answers[m].front();
        mModel.answers[m].pop_front();
        return answer;
    }

    void DumpTable() {
        for (const auto& [key, entry] : mModel.table) {
            Expect(Line("JovCmdBackup remain type: " + UntilNul(key) + " caller: " + entry.caller +
                        " cmd: " + entry.cmd));
        }
    }

    // The backup step after a successful command with a non-empty payload.
    void Backup(const std::string& caller, const std::string& cmd,
                const std::vector<uint8_t>& payload) {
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
        DumpTable();
    }

    // The service's own account of the switch-on commands in force (any caller, "jovd" too).
    void Account(const std::string& caller, const std::string& cmd,
                 const std::vector<uint8_t>& data) {
        const std::string received = AsReceived(cmd);
        const bool on = received == "motion-on" || received == "camera-on";
        if (!on && received != "motion-off" && received != "camera-off") return;
        const auto comma = std::find(data.begin(), data.end(), ',');
        const std::string key = AsReceived(caller) + received.substr(0, received.find('-')) +
                                std::string(data.begin(), comma);
        if (on) {
            mModel.instance.inForce[key] = Entry{caller, cmd, data};
        } else {
            mModel.instance.inForce.erase(key);
        }
    }

    // A command through the unlocked body: the guard, the call, the backup step. `unanswered`,
    // when given, tells whether no live instance was there to answer: no connection could be
    // made, or the call went to an instance that had died.
    int Command(const std::string& caller, const std::string& cmd,
                const std::vector<uint8_t>& payload, bool* unanswered = nullptr) {
        if (unanswered != nullptr) *unanswered = false;
        if (!Guard()) {
            if (unanswered != nullptr) *unanswered = true;
            return -13;
        }
        if (ParcelRefuses(caller) || ParcelRefuses(cmd)) return -22;
        const std::optional<Answer> answer =
            Reach(Method::kRunCommand,
                  AsReceived(caller) + '\x1f' + AsReceived(cmd) + '\x1f' + Bytes(payload));
        if (!answer) {
            if (unanswered != nullptr) *unanswered = true;
            return -22;
        }
        if (Succeeded(*answer)) Account(caller, cmd, payload);
        const int result = Delivered(*answer);
        if (payload.empty() || result != 0) return result;
        Backup(caller, cmd, payload);
        return 0;
    }

    // A registration through the unlocked body: the registry keeps the host's last request for
    // the name, whatever the service answers. `function` < 0 withdraws.
    int Register(const std::string& name, int function) {
        if (!Guard()) return -13;
        if (function < 0) {
            mModel.registry.erase(name);
        } else {
            mModel.registry[name] = function;
        }
        if (ParcelRefuses(name)) return -22;
        const std::optional<Answer> answer =
            Reach(Method::kSetCallback, AsReceived(name) + (function < 0 ? " -" : " +"));
        if (!answer) return -22;
        if (Succeeded(*answer)) {
            if (function < 0) {
                mModel.instance.held.erase(AsReceived(name));
            } else {
                mModel.instance.held[AsReceived(name)] = Held{name, function};
            }
        }
        return Delivered(*answer);
    }

    // A fetch; the service's answer when it gave one with a zero result.
    int Fetch(const std::string& name, int arg) {
        if (!Guard()) return -13;
        if (ParcelRefuses(name)) return -22;
        const std::optional<Answer> answer =
            Reach(Method::kGetData, AsReceived(name) + '\x1f' + std::to_string(arg));
        return answer ? Delivered(*answer) : -22;
    }

    uint64_t Switch(bool motion) {
        bool& loaded = motion ? mModel.motionLoaded : mModel.arLoaded;
        uint64_t& value = motion ? mModel.motion : mModel.ar;
        if (loaded) return value;
        loaded = true;
        value = 0;
        const std::string name = motion ? "motion_config" : "ar_config";
        const std::vector<uint8_t>& data = motion ? mModel.motionData : mModel.arData;
        if (Fetch(name, 0) == 0 && data.size() == 8) {
            for (size_t i = 0; i < 8; ++i) value |= static_cast<uint64_t>(data[i]) << (8 * i);
        }
        const std::string line =
            (motion ? "JovMotionEnable g_motionControl: " : "JovArEnable g_arControl: ") +
            std::to_string(value);
        if (mModel.recoveries > 0) {
            ExpectAnywhere(line);
        } else {
            Expect(line);
        }
        return value;
    }

    // Results a write may have; several when the service's reader decides.
    std::vector<int> Write(bool null, int len) {
        if (!Guard()) return {-13};
        if (null || len == 0) {
            Expect("JovFmsqWriter data is nullptr or len " + std::to_string(len) + " ?= 0");
            return {-13};
        }
        if (mModel.queue == Queue::kUnconfigured) {
            const int64_t size = 2 * static_cast<int64_t>(len);
            if (size > INT32_MAX || size < INT32_MIN) return {0};
            const std::optional<Answer> answer =
                Reach(Method::kConfigureFmq, std::to_string(static_cast<int32_t>(size)));
            if (!answer || answer->kind != Answer::Kind::kResult) return {-22};
            if (answer->result != 0) return {answer->result == 1 ? -22 : answer->result};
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

    // The recovery that a death notice starts: every callback registered again, then every
    // backed-up command sent again. A command that failed without a live instance to answer it
    // (none could be connected, or the instance had died) stays for the next recovery; one that a
    // live instance answered with anything but success is gone, whatever the value.
    void Recovery() {
        ExpectAnywhere("client pid");
        Expect("JovCmdRecover enter");
        const std::map<std::string, Entry> commands = std::exchange(mModel.table, {});
        mModel.wrapper = Wrapper::kNone;
        const std::map<std::string, int> callbacks = mModel.registry;
        for (const auto& [name, function] : callbacks) {
            Expect(Line("resetting callabck: " + name + " to service"));
            Register(name, function);
        }
        for (const auto& [key, entry] : commands) {
            bool unanswered = false;
            const int result = Command(entry.caller, entry.cmd, entry.data, &unanswered);
            if (result != 0 && unanswered) mModel.table.emplace(key, entry);
        }
        Expect("JovCmdRecover outer");
    }

    // Every recovery still to come, one after the other: each ends before the next begins.
    void Recoveries() {
        while (mModel.recoveries > 0) {
            --mModel.recoveries;
            Recovery();
        }
    }

    // The live instance dies between two steps: a linked wrapper hears of it.
    void Dies() {
        InstanceDies();
        if (mModel.wrapper == Wrapper::kLive) {
            mModel.wrapper = Wrapper::kDead;
            ++mModel.recoveries;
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
        const uint8_t how = in.Byte();
        if (how % 16 == 0) {
            ExpectResult("JovSetCallback(null)", JovSetCallback(nullptr, kFunctionTable[0]), -22);
            return;
        }
        const std::string name = Name(in);
        const int function = how % 5 == 0 ? -1 : how % kFunctions;
        const int result =
            JovSetCallback(name.c_str(), function < 0 ? nullptr : kFunctionTable[function]);
        ExpectResult("JovSetCallback", result, Register(name, function));
    }

    void StepCommand(Input& in) {
        const std::string caller = UntilNul(in.Text());
        const std::string cmd = UntilNul(in.Text());
        std::vector<uint8_t> payload = Payload(in);
        JovByteBuffer out;
        const uint8_t* data = payload.empty() ? nullptr : payload.data();
        const int len = static_cast<int>(payload.size());
        switch (in.Byte() % 10) {
            case 0: {  // a length of 0 reads nothing
                const int result = JovRunCommand(caller.c_str(), cmd.c_str(), data, 0, out);
                ExpectResult("JovRunCommand(len 0)", result, Command(caller, cmd, {}));
                break;
            }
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
            default: {
                const int result = JovRunCommand(caller.c_str(), cmd.c_str(), data, len, out);
                ExpectResult("JovRunCommand", result, Command(caller, cmd, payload));
                break;
            }
        }
    }

    void StepCommandInt(Input& in) {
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
                const int result = JovRunCommandInt(caller.c_str(), cmd.c_str(), a, b);
                ExpectResult("JovRunCommandInt", result,
                             Command(caller, cmd, std::vector<uint8_t>(text.begin(), text.end())));
                break;
            }
        }
    }

    void StepCommandStr(Input& in) {
        const std::string caller = UntilNul(in.Text());
        const std::string cmd = UntilNul(in.Text());
        const std::string text = in.Text();
        switch (in.Byte() % 8) {
            case 0:
                ExpectResult("JovRunCommandStr(null caller)",
                             JovRunCommandStr(nullptr, cmd.c_str(), text.c_str()), -22);
                break;
            case 1: {
                const int result = JovRunCommandStr(caller.c_str(), cmd.c_str(), nullptr);
                ExpectResult("JovRunCommandStr(null text)", result, Command(caller, cmd, {}));
                break;
            }
            default: {
                const std::string sent = UntilNul(text);
                const int result = JovRunCommandStr(caller.c_str(), cmd.c_str(), text.c_str());
                ExpectResult("JovRunCommandStr", result,
                             Command(caller, cmd, std::vector<uint8_t>(sent.begin(), sent.end())));
                break;
            }
        }
    }

    void StepData(Input& in) {
        const uint8_t how = in.Byte();
        JovByteBuffer out;
        if (how % 8 == 0) {
            ExpectResult("JovGetData(null)", JovGetData(nullptr, 0, out), -22);
            return;
        }
        const std::string name = how % 8 == 1 ? "motion_config" : UntilNul(in.Text());
        const int arg = in.Int();
        const int expected = Fetch(name, arg);
        ExpectResult("JovGetData", JovGetData(name.c_str(), arg, out), expected);
        if (expected == 0 && name == "motion_config" && out != mModel.motionData) {
            Fail("JovGetData gave other bytes than the service returned");
        }
    }

    void StepWrite(Input& in) {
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
        const std::vector<int> allowed = Write(null, len);
        const int result = JovFmsqWriter(null ? nullptr : bytes.data(), len);
        if (std::find(allowed.begin(), allowed.end(), result) == allowed.end()) {
            ExpectResult("JovFmsqWriter", result, allowed.front());
        }
    }

    void StepSwitch(Input& in) {
        const uint8_t how = in.Byte();
        if (how % 3 == 0) {
            const uint64_t value = Switch(false);
            ExpectResult("JovArEnable", JovArEnable(), value != 0 ? 1 : 0);
        } else {
            const int bit = in.Int();
            const uint64_t value = Switch(true);
            ExpectResult("JovMotionEnable", JovMotionEnable(bit),
                         static_cast<int>((value >> (static_cast<uint32_t>(bit) & 63u)) & 1u));
        }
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

    // Scripts the service's answer to the next call of one method that reaches it within the
    // next step.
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
        ScriptAnswer(method, answer);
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
        const int token = mToken++;
        const std::string received = AsReceived(name);
        const bool sent = mService.SendEvent(received, token, 0, {});
        const auto held = mModel.instance.held.find(received);
        if (held == mModel.instance.held.end()) {
            if (sent) Fail("an event reached a callback the service should not hold");
            return;
        }
        if (!sent) return Fail("the service holds no callback for " + Printable(name));
        if (EventSink::Get().Wait(token) != std::optional<int>(held->second.function)) {
            Fail("the event for " + Printable(name) + " reached another function");
        }
    }

    // How an instance dies in a death step.
    enum class DeathKind {
        kBetweenCalls,    // between two calls
        kInRecovery,      // as kBetweenCalls, and the next instance dies at a call of the recovery
        kBeforeLinks,     // nothing dies now; the instance dies right before the next link(s)
        kStaleLookUp,     // as kBetweenCalls, the service manager handing out the dead instance
        kRecoveryLinked,  // as kBetweenCalls, and the next instance dies before the recovery links
    };

    // Kills the live instance. The answers come first: the service gives them, in order, to the
    // commands that reach it within this step (the recovery's replays among them).
    void StepDeath(Input& in) {
        const size_t count = in.Byte() % 4;
        for (size_t i = 0; i < count; ++i) ScriptAnswer(Method::kRunCommand, ReadAnswer(in));
        const uint8_t how = in.Byte();
        // The next instance comes up only once the recovery has begun, which then waits for it.
        const bool later = how % 4 == 3;
        static const DeathKind kKinds[8] = {
            DeathKind::kBetweenCalls, DeathKind::kBetweenCalls,   DeathKind::kBetweenCalls,
            DeathKind::kBetweenCalls, DeathKind::kInRecovery,     DeathKind::kBeforeLinks,
            DeathKind::kStaleLookUp,  DeathKind::kRecoveryLinked,
        };
        DeathKind kind = kKinds[how / 4 % 8];
        int deaths = 1;
        int links = 0;
        int atCall = 0;
        switch (kind) {
            case DeathKind::kInRecovery:
                atCall = 1 + in.Byte() % 4;
                deaths = 2;
                break;
            case DeathKind::kBeforeLinks:
                links = 1 + in.Byte() % 2;
                deaths = links;
                break;
            case DeathKind::kStaleLookUp:
                if (in.Byte() != kStaleLookUpMark) kind = DeathKind::kBetweenCalls;
                break;
            case DeathKind::kRecoveryLinked:
                deaths = 2;
                break;
            case DeathKind::kBetweenCalls:
                break;
        }
        if (mDeaths + deaths > kMaxDeaths) return;
        if (kind == DeathKind::kStaleLookUp && mStaleDeaths >= kMaxStaleDeaths) return;
        mDeaths += deaths;
        // A dead instance still handed out from an earlier step is replaced first.
        EndStaleLookUp();

        switch (kind) {
            case DeathKind::kBeforeLinks:
                Trace("the next " + std::to_string(links) + " link(s) kill the instance");
                mModel.linkKills += links;
                mLinkKills += links;
                return;
            case DeathKind::kStaleLookUp:
                ++mStaleDeaths;
                Dies();
                Trace("death, the service manager lagging");
                // The next look-up finds the dead instance (AfterLookUp then starts the next).
                sim::HoldServiceManagerDeaths(true);
                mStaleLookUp = true;
                mService.Kill();
                return;
            case DeathKind::kRecoveryLinked:
                mModel.linkKills += 1;
                mLinkKills += 1;
                return DeathBetweenCalls(later);
            case DeathKind::kInRecovery:
                return DeathInRecovery(atCall);
            case DeathKind::kBetweenCalls:
                return DeathBetweenCalls(later);
        }
    }

    // Kills the live instance and starts the next one. A recovery that will connect must not
    // find the service manager still handing out the dead instance, so the binder threads are
    // kept busy until the next one is registered: the death notice waits for them. With `later`
    // the next instance comes up only once the recovery (if one is expected) has begun. The
    // recovery runs after this returns.
    void Restart(bool later, bool connects, bool recovers) {
        const size_t begun = mLog.Count("JovCmdRecover enter");
        std::optional<sim::BusyBinderThreads> busy;
        if (connects) {
            busy.emplace(sim::ClientProcess(), kBinderThreads);
            if (!busy->WaitRunning(kBinderThreads, kRecoveryTimeout)) {
                return Fail("the binder threads did not become busy");
            }
        }
        if (!later) return mService.Restart();
        mService.Kill();
        if (!sim::WaitServiceManagerIdle(kRecoveryTimeout)) {
            return Fail("the service manager did not catch up");
        }
        busy.reset();
        if (recovers && !mLog.WaitFor("JovCmdRecover enter", kRecoveryTimeout, begun + 1)) {
            return Fail("no recovery after the death");
        }
        mService.Start();
    }

    // Whether the death of the live instance now starts a recovery that makes a connection.
    bool RecoveryConnects() const {
        return mModel.wrapper == Wrapper::kLive && mModel.declared &&
               (!mModel.registry.empty() || !mModel.table.empty());
    }

    void DeathBetweenCalls(bool later) {
        Trace(mModel.wrapper == Wrapper::kLive ? "death, recovery expected" : "death, unnoticed");
        const bool connects = RecoveryConnects();
        const bool recovers = mModel.wrapper == Wrapper::kLive;
        Dies();
        Restart(later, connects, recovers);
    }

    // The instance dies between two steps, and the next one at the atCall-th call of the
    // recovery that follows (when it makes that many).
    void DeathInRecovery(int atCall) {
        const bool connects = RecoveryConnects();
        Dies();
        mModel.dieAtCall = atCall;
        Recoveries();
        const bool dies = mModel.dieAtCall == 0;
        mModel.dieAtCall = 0;
        Trace(dies ? "death, and the next instance dies at call " + std::to_string(atCall) +
                         " of the recovery"
                   : "death, the recovery makes fewer calls");
        if (!dies) return Restart(false, connects, false);
        {
            std::lock_guard<std::mutex> lock(mScriptLock);
            mDieCountdown = atCall;
        }
        Restart(false, connects, false);
        {
            std::unique_lock<std::mutex> lock(mScriptLock);
            if (!mScriptChanged.wait_for(lock, kRecoveryTimeout, [&] { return mDying; })) {
                return Fail("the recovery did not reach call " + std::to_string(atCall));
            }
        }
        // The recovery waits in that call on one binder thread; the task that finds no free
        // thread waits in the queue ahead of this instance's death notice and takes the
        // recovery's thread when the recovery ends. So the notice runs only once the next
        // instance is registered.
        sim::BusyBinderThreads busy(sim::ClientProcess(), kBinderThreads);
        if (!busy.WaitRunning(kBinderThreads - 1, kRecoveryTimeout)) {
            return Fail("the binder threads did not become busy");
        }
        mService.Restart();
        {
            std::lock_guard<std::mutex> lock(mScriptLock);
            mDying = false;
        }
        mScriptChanged.notify_all();
    }

    // A guarded call that leaves a live wrapper installed.
    void Probe() {
        JovByteBuffer out;
        ExpectResult("JovGetData(probe)", JovGetData(kProbeName, 0, out), Fetch(kProbeName, 0));
    }

    // Back to the state every input starts from.
    void Reset() {
        EndStaleLookUp();
        mModel.linkKills = 0;
        mLinkKills = 0;
        if (!mModel.declared) StepDeclare();
        ScriptDefaults();
        mDeathInStep = true;  // check the instance at the end
        std::set<std::string> names;
        for (const auto& [name, function] : mModel.registry) names.insert(name);
        for (const auto& [received, held] : mModel.instance.held) names.insert(held.name);
        for (const std::string& name : names) {
            const int result = JovSetCallback(name.c_str(), nullptr);
            ExpectResult("JovSetCallback(withdraw)", result, Register(name, -1));
        }
        // Every switch-on the library backs up, and every one the instance holds in force.
        std::map<std::string, Entry> on = mModel.table;
        on.insert(mModel.instance.inForce.begin(), mModel.instance.inForce.end());
        for (const auto& [key, entry] : on) {
            const std::string off = entry.cmd == "motion-on" ? "motion-off" : "camera-off";
            std::vector<uint8_t> payload(entry.data.begin(),
                                         std::find(entry.data.begin(), entry.data.end(), ','));
            payload.push_back(',');
            JovByteBuffer out;
            const int result = JovRunCommand(entry.caller.c_str(), off.c_str(), payload.data(),
                                             static_cast<int>(payload.size()), out);
            ExpectResult("JovRunCommand(switch off)", result, Command(entry.caller, off, payload));
        }
        // Only a new connection forgets the switches' cache and the queue. The recovery of this
        // death has nothing to send and makes no connection; the probe makes it.
        const bool touched =
            mModel.motionLoaded || mModel.arLoaded || mModel.queue != Queue::kUnconfigured;
        if (touched && mModel.wrapper == Wrapper::kLive) DeathBetweenCalls(false);
        EndStep();
        if (mModel.wrapper == Wrapper::kNone) {
            Probe();
            EndStep();
        }
        if (!mModel.registry.empty() || !mModel.table.empty() || !mModel.instance.held.empty() ||
            !mModel.instance.inForce.empty() || mModel.motionLoaded || mModel.arLoaded ||
            mModel.queue != Queue::kUnconfigured || mModel.wrapper != Wrapper::kLive) {
            Fail("the model is not back in the starting state");
        }
        mService.ClearRecords();
        mModel.instance = InstanceModel();
        mNames.clear();
        // Nothing here reads the platform's trace; it would only grow over the process.
        sim::TraceClear();
    }

    const bool mTrace;
    jovtest::LogCapture mLog;
    jovtest::FakeJovService mService;
    Model mModel;
    // The service's side of the script, read on its binder threads.
    std::mutex mScriptLock;
    std::condition_variable mScriptChanged;
    std::deque<Answer> mScripted[kMethods];
    int mDieCountdown = 0;
    bool mDying = false;
    std::atomic<int> mLinkKills{0};
    std::atomic<bool> mStaleLookUp{false};
    // The lines the model expects of the current step.
    std::vector<std::string> mExpected;
    std::vector<std::string> mExpectedAnywhere;
    std::vector<std::string> mNames;
    int mToken = 0;
    int mDeaths = 0;
    int mStaleDeaths = 0;
    bool mDeathInStep = false;
    std::string mStep;
    std::string mFailure;
};

}  // namespace jovfuzz
