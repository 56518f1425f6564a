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
//
// The pieces, each in a file of its own: FuzzInput.h reads the input, FuzzStrings.h holds the
// parcel's rules for strings, FuzzModel.h the model (a rule per call), FuzzEventSink.h the event
// functions, and this file the harness that reads the steps, drives the library and the fake
// service, orders the deaths and compares.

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
#include <thread>
#include <utility>
#include <vector>

#include "FakeJovService.h"
#include "FuzzEventSink.h"
#include "FuzzInput.h"
#include "FuzzLibraryHolds.h"
#include "FuzzModel.h"
#include "FuzzStrings.h"
#include "JovClient.h"
#include "LogCapture.h"

namespace jovfuzz {

constexpr std::chrono::milliseconds kRecoveryTimeout{20000};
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

class Harness : private ModelRules {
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
        LibraryHolds::Install();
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
        const uint8_t kind = in.Byte() % 13;
        if (kind < kCallSteps) return CallStep(kind, in);
        switch (kind) {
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

    // The steps that call an entry point.
    static constexpr uint8_t kCallSteps = 7;
    void CallStep(uint8_t kind, Input& in) {
        switch (kind) {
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
            default:
                return StepSwitch(in);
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
            case 5: {
                // The host passes out's own bytes as caller, cmd and payload; the reply replaces
                // them with bytes of its own.
                out.assign(caller.begin(), caller.end());
                out.push_back(0);
                out.insert(out.end(), cmd.begin(), cmd.end());
                out.push_back(0);
                out.insert(out.end(), payload.begin(), payload.end());
                const size_t cmdAt = caller.size() + 1;
                const size_t payloadAt = cmdAt + cmd.size() + 1;
                mService.SetCommandOutput(std::vector<uint8_t>(out.size() + in.Byte() % 2, 'x'));
                const int result =
                    JovRunCommand(reinterpret_cast<const char*>(out.data()),
                                  reinterpret_cast<const char*>(out.data() + cmdAt),
                                  payload.empty() ? nullptr : out.data() + payloadAt, len, out);
                mService.SetCommandOutput({});
                ExpectResult("JovRunCommand(from out)", result, Command(caller, cmd, payload));
                break;
            }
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
        kCallWhileDue,    // as kBetweenCalls, and a call is made once the recovery is announced
        kSwitchRace,      // a switch's fetch answered before the death stores after the recovery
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
            DeathKind::kBetweenCalls, DeathKind::kCallWhileDue,   DeathKind::kSwitchRace,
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
            case DeathKind::kCallWhileDue:
            case DeathKind::kSwitchRace:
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
            case DeathKind::kCallWhileDue:
                return DeathWithACallWhileDue(in);
            case DeathKind::kSwitchRace:
                return DeathWhileASwitchStores(in);
            case DeathKind::kBetweenCalls:
                return DeathBetweenCalls(later);
        }
    }

    // The instance dies, its death notice is held right after announcing its recovery, and the
    // step's call is made meanwhile: a call that takes the lock sleeps until the recovery has run
    // (the hold is let go once it sleeps, or once it has returned), a call that takes none (a bad
    // argument, a cached switch) answers at once.
    void DeathWithACallWhileDue(Input& in) {
        const uint8_t kind = in.Byte() % kCallSteps;
        // Only a recovery that ends on a live instance is the last one due: after one that ends on
        // an instance killed before its link, the call may run before the next death notice has
        // announced its recovery.
        if (mModel.wrapper != Wrapper::kLive || mModel.linkKills > 0) {
            return DeathBetweenCalls(false);
        }
        Trace("death, a call while its recovery is due");
        LibraryHolds& holds = LibraryHolds::Get();
        holds.Arm(LibraryHolds::kAnnouncement);
        const bool connects = RecoveryConnects();
        Dies();
        Restart(false, connects, false);
        if (!holds.WaitHeld(LibraryHolds::kAnnouncement, kRecoveryTimeout)) {
            holds.Release(LibraryHolds::kAnnouncement);
            return Fail("the death notice did not announce its recovery");
        }
        mCallWaitsForRecovery = true;
        const int sleeps = holds.Sleeps();
        std::atomic<bool> returned{false};
        std::thread releaser([&] {
            holds.WaitSleepOr(sleeps, returned, kRecoveryTimeout);
            holds.Release(LibraryHolds::kAnnouncement);
        });
        mStep += "+";
        CallStep(kind, in);
        returned = true;
        releaser.join();
        mCallWaitsForRecovery = false;
    }

    // A switch's fetch, answered by the live instance, is held before its store while the
    // instance dies, the recovery connects to the next one (whose value the step gives) and
    // another call of the switch caches that instance's value. The held fetch's value belongs to
    // a dead connection: it is not stored (its line shows it all the same), and the switch keeps
    // answering the next instance's value without fetching again.
    void DeathWhileASwitchStores(Input& in) {
        const bool motion = in.Byte() % 2 != 0;
        const int bit = in.Int();
        const std::string next = in.Raw(16);
        bool& loaded = motion ? mModel.motionLoaded : mModel.arLoaded;
        std::vector<uint8_t>& data = motion ? mModel.motionData : mModel.arData;
        const char* name = motion ? "motion_config" : "ar_config";
        // Only a fetch that gives a value reaches the store, and only a recovery that connects
        // begins a connection before the next call.
        if (loaded || data.size() != 8 ||
            !mModel.answers[static_cast<size_t>(Method::kGetData)].empty() ||
            mModel.linkKills > 0 || !RecoveryConnects()) {
            return DeathBetweenCalls(false);
        }
        Trace(std::string("death while the ") + name + " fetch waits to store");
        auto query = [motion, bit] { return motion ? JovMotionEnable(bit) : JovArEnable(); };
        auto answer = [motion, bit](uint64_t value) {
            return motion ? static_cast<int>((value >> (static_cast<uint32_t>(bit) & 63u)) & 1u)
                          : (value != 0 ? 1 : 0);
        };
        LibraryHolds& holds = LibraryHolds::Get();
        holds.Arm(LibraryHolds::kSwitchFetched);
        std::atomic<int> heldAnswer{-1};
        std::thread held([&] { heldAnswer = query(); });
        // The model of the held fetch: the flag set, the old instance's value fetched.
        loaded = true;
        (motion ? mModel.motion : mModel.ar) = 0;
        uint64_t fetched = 0;
        if (Fetch(name, 0) == 0) {
            for (size_t i = 0; i < 8; ++i) fetched |= static_cast<uint64_t>(data[i]) << (8 * i);
        }
        if (!holds.WaitHeld(LibraryHolds::kSwitchFetched, kRecoveryTimeout)) {
            holds.Release(LibraryHolds::kSwitchFetched);
            held.join();
            return Fail("the switch's fetch did not reach its store");
        }
        data.assign(next.begin(), next.end());
        mService.SetData(name, data);
        DeathBetweenCalls(false);
        Recoveries();
        if (!sim::WaitClientIdle(kRecoveryTimeout)) Fail("a recovery did not end");
        const uint64_t cached = Switch(motion);
        ExpectResult(motion ? "JovMotionEnable" : "JovArEnable", query(), answer(cached));
        holds.Release(LibraryHolds::kSwitchFetched);
        held.join();
        Expect(std::string(motion ? "JovMotionEnable g_motionControl: "
                                  : "JovArEnable g_arControl: ") +
               std::to_string(fetched));
        ExpectResult("the held switch", heldAnswer.load(), answer(cached));
        ExpectResult(motion ? "JovMotionEnable(cached)" : "JovArEnable(cached)", query(),
                     answer(Switch(motion)));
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
    // The service's side of the script, read on its binder threads.
    std::mutex mScriptLock;
    std::condition_variable mScriptChanged;
    std::deque<Answer> mScripted[kMethods];
    int mDieCountdown = 0;
    bool mDying = false;
    std::atomic<int> mLinkKills{0};
    std::atomic<bool> mStaleLookUp{false};
    std::vector<std::string> mNames;
    int mToken = 0;
    int mDeaths = 0;
    int mStaleDeaths = 0;
    std::string mStep;
    std::string mFailure;
};

}  // namespace jovfuzz
