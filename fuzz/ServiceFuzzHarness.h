#pragma once

// Drives libJovClient with a fixed script of host calls while the input decides, call by call,
// how the service answers: its result, an error status or a failed transaction of any code, the
// size and bytes of the output, a delay, a death in the middle of the call, the queue it hands
// out, events it sends meanwhile; and, between two host calls, deaths and bursts of events.
//
// Every call that reaches the service is recorded with the answer it got. After each host call
// the model takes those records in order: each must be the call the library's rules make next,
// and its answer decides the result the host must get and what the library keeps. A death ends
// in a recovery, whose calls the model checks the same way, with the replay rule: a replayed
// command stays backed up only when no live instance answered it.
//
// Every input ends with a death and a recovery into a fresh instance that answers everything with
// success, so what the library holds shows: the new instance must receive exactly the model's
// callbacks and backed-up commands, in order. Then every name is withdrawn and every command
// switched off, and the process must hold as many file descriptors and shared mappings as before
// the input. Used by the libFuzzer target and by the replay test of the plain build.
//
// The pieces, each in a file of its own: ServiceFuzzInput.h reads the input, ServiceFuzzRecords.h
// holds what reached the service, ServiceFuzzEventSink.h the event functions,
// ServiceFuzzHoldings.h what the process holds, ServiceFuzzModel.h the model's state, and this
// file the harness: the service's answers, the checks, the model's rules and the host's script.

#include <android/binder_process.h>
#include <android/binder_status.h>
#include <cutils/ashmem.h>
#include <fcntl.h>
#include <sim/Ashmem.h>
#include <sim/Runtime.h>
#include <sim/Trace.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FakeJovService.h"
#include "JovClient.h"
#include "LogCapture.h"
#include "MemoryFds.h"
#include "ServiceFuzzEventSink.h"
#include "ServiceFuzzHoldings.h"
#include "ServiceFuzzInput.h"
#include "ServiceFuzzModel.h"
#include "ServiceFuzzRecords.h"

namespace svcfuzz {

using jovtest::Answer;
using jovtest::Method;
using jovtest::QueueMode;

// The client's binder threads: the recovery, and the death notice queued behind it.
constexpr uint32_t kExtraBinderThreads = 1;
constexpr size_t kBinderThreads = kExtraBinderThreads + 1;
constexpr const char* kProbeName = "fuzz-probe";
// Deaths per input, however they come.
constexpr int kMaxDeaths = 2;

class Harness {
public:
    static Harness& Get() {
        static Harness* harness = new Harness();  // never destroyed: binder threads may log
        return *harness;
    }

    // Runs one input. Empty when everything matched, else what did not, with the step.
    std::string Run(const uint8_t* data, size_t size) {
        mFailure.clear();
        {
            std::lock_guard<std::mutex> lock(mInputLock);
            mDeaths = 0;
            mInput = Input(data, size);
            mScripted = true;
        }
        Script();
        {
            std::lock_guard<std::mutex> lock(mInputLock);
            mScripted = false;
        }
        if (mFailure.empty()) {
            mStep = "reset";
            Reset();
        }
        return mFailure;
    }

private:
    Harness() : mTrace(std::getenv("JOV_FUZZ_TRACE") != nullptr) {
        // libcutils' mode is fixed for the process: ashmem (a device's default) unless asked.
        const char* memfd = std::getenv("JOV_FUZZ_MEMFD");
        if (memfd != nullptr && std::strcmp(memfd, "1") == 0) {
            sim::SetAshmemMode(sim::AshmemMode::kMemfd);
        }
        ABinderProcess_setThreadPoolMaxThreadCount(kExtraBinderThreads);
        ABinderProcess_startThreadPool();
        mService.SetResponder([this](const jovtest::Call& call) { return Respond(call); });
        mService.SetData("motion_config", {});
        mService.SetData("ar_config", {});
        mService.Start();
        mStep = "start";
        Probe();
        EndStep();
        // A first full cycle, so that whatever the process opens once for good is open.
        Reset();
        mFds = OpenFds();
        mMappings = SharedMappings();
        mCounted = true;
        if (!mFailure.empty()) {
            std::fprintf(stderr, "jov_service_fuzz: the start failed: %s\n", mFailure.c_str());
            std::abort();
        }
    }

    // --- the service's side (its binder threads) ---

    Answer ReadAnswer(Method method) {
        Answer answer;
        if (!mScripted || mInput.Empty()) return answer;
        const uint8_t kind = mInput.Byte();
        switch (kind % 16) {
            case 8:
            case 9: {
                static const binder_exception_t kExceptions[] = {EX_SECURITY,
                                                                 EX_BAD_PARCELABLE,
                                                                 EX_ILLEGAL_ARGUMENT,
                                                                 EX_NULL_POINTER,
                                                                 EX_ILLEGAL_STATE,
                                                                 EX_NETWORK_MAIN_THREAD,
                                                                 EX_UNSUPPORTED_OPERATION,
                                                                 EX_SERVICE_SPECIFIC,
                                                                 EX_PARCELABLE,
                                                                 EX_TRANSACTION_FAILED,
                                                                 -128,
                                                                 42};
                answer.kind = Answer::Kind::kErrorStatus;
                answer.exception = kExceptions[mInput.Byte() % std::size(kExceptions)];
                answer.result = mInput.Int();
                break;
            }
            case 10: {
                // Any failed status but a dead object, which the host cannot tell from a death.
                static const binder_status_t kStatuses[] = {
                    STATUS_FAILED_TRANSACTION,  STATUS_NO_MEMORY,
                    STATUS_BAD_VALUE,           STATUS_UNKNOWN_ERROR,
                    STATUS_PERMISSION_DENIED,   STATUS_UNEXPECTED_NULL,
                    STATUS_UNKNOWN_TRANSACTION, -1234567};
                answer.kind = Answer::Kind::kTransportFailure;
                answer.status = kStatuses[mInput.Byte() % std::size(kStatuses)];
                break;
            }
            case 11:
                answer.dieInCall = true;
                return answer;
            default:
                answer.result = kind % 16 < 5 ? 0 : mInput.Int();
                break;
        }
        const uint8_t extra = mInput.Byte();
        if ((method == Method::kRunCommand || method == Method::kGetData) && extra % 4 != 0) {
            static const size_t kSizes[] = {0, 1, 7, 8, 8, 8, 9, 16, 4096, 65536};
            size_t size = kSizes[mInput.Byte() % std::size(kSizes)];
            // Outputs at and past binder's limit cost a hundred times a short call.
            if (extra == 0xff) size = mInput.Byte() % 2 ? 1000000 : kTransactionBytes;
            std::vector<uint8_t> bytes(size);
            for (size_t i = 0; i < size && i < 16; ++i) bytes[i] = mInput.Byte();
            answer.output = std::move(bytes);
        }
        if (extra / 4 % 16 == 1) answer.delay = std::chrono::microseconds(50 + extra);
        if (method == Method::kConfigureFmq) {
            static const QueueMode kModes[] = {QueueMode::kNormal,
                                               QueueMode::kInvalidDescriptor,
                                               QueueMode::kNoEventFlagWord,
                                               QueueMode::kNeverRead,
                                               QueueMode::kDataPastMemory,
                                               QueueMode::kCounterPastMemory,
                                               QueueMode::kFlagWordPastMemory,
                                               QueueMode::kMemfdMemory,
                                               QueueMode::kFileMemory,
                                               QueueMode::kMemfdPastMemory,
                                               QueueMode::kFilePastMemory,
                                               QueueMode::kPipeMemory,
                                               QueueMode::kClosedDescriptor};
            mMode = kModes[extra / 64 % 4 == 2 ? mInput.Byte() % std::size(kModes) : 0];
            if (extra / 64 % 4 == 1) answer.editDescriptor = ReadEdits();
        }
        return answer;
    }

    // Changes to the descriptor a queue mode made: grantors dropped, added or reshaped, and
    // descriptors of any kind of memory (or none) for them to point into.
    std::function<void(jovtest::FmqDescriptor&)> ReadEdits() {
        struct Edit {
            uint8_t kind;
            uint8_t grantor;
            uint8_t value;
        };
        std::vector<Edit> edits;
        const int count = 1 + mInput.Byte() % 3;
        for (int i = 0; i < count; ++i) {
            const uint8_t kind = mInput.Byte();
            const uint8_t grantor = mInput.Byte();
            edits.push_back(Edit{kind, grantor, mInput.Byte()});
        }
        return [edits](jovtest::FmqDescriptor& desc) {
            for (const Edit& edit : edits)
                EditDescriptor(desc, edit.kind, edit.grantor, edit.value);
        };
    }

    static void EditDescriptor(jovtest::FmqDescriptor& desc, uint8_t kind, uint8_t which,
                               uint8_t value) {
        static const int32_t kOffsets[] = {0, 4, 8, 4096, 65536, 1 << 20, INT32_MAX - 7, -8};
        static const int64_t kExtents[] = {
            0, 4, 7, 8, 96, 4096, 1 << 20, INT32_MAX, int64_t{1} << 40, -1};
        static const int32_t kFdIndexes[] = {-1, 0, 1, 2, 100};
        static const size_t kSizes[] = {0, 8, 4096, 65536};
        auto& grantors = desc.grantors;
        const size_t g = grantors.empty() ? 0 : which % grantors.size();
        switch (kind % 8) {
            case 0:
                if (!grantors.empty()) grantors.pop_back();
                return;
            case 1:
                if (!grantors.empty()) grantors.push_back(grantors.back());
                return;
            case 2:
                if (!grantors.empty()) grantors[g].offset = kOffsets[value % std::size(kOffsets)];
                return;
            case 3:
                if (!grantors.empty()) grantors[g].extent = kExtents[value % std::size(kExtents)];
                return;
            case 4:
                if (!grantors.empty()) {
                    grantors[g].fdIndex = kFdIndexes[value % std::size(kFdIndexes)];
                }
                return;
            default: {
                // A descriptor of another kind of memory, and the grantor in it from its start.
                const int fd = MemoryOfKind(value % 4, kSizes[value / 4 % std::size(kSizes)]);
                if (fd < 0) return;
                desc.handle.fds.emplace_back(fd);
                if (!grantors.empty()) {
                    grantors[g].fdIndex = static_cast<int32_t>(desc.handle.fds.size() - 1);
                    if (value / 16 % 2 == 0) grantors[g].offset = 0;
                }
                return;
            }
        }
    }

    // An ashmem region (a memfd in memfd mode), a memfd, a regular file or a pipe's read end.
    static int MemoryOfKind(int kind, size_t size) {
        switch (kind) {
            case 0:
                return ashmem_create_region("svcfuzz", size == 0 ? 8 : size);
            case 1:
                return jovtest::PlainMemfd(size);
            case 2:
                return jovtest::RegularFile(size);
            default:
                return jovtest::PipeEnd();
        }
    }

    std::vector<Event> ReadEvents() {
        std::vector<Event> events;
        if (!mScripted || mInput.Empty()) return events;
        const uint8_t how = mInput.Byte();
        if (how % 4 != 0) return events;
        static const char* const kNames[] = {"a", "b", "c", ""};
        static const size_t kValues[] = {0, 1, 3, 256, 4096};
        for (int i = 0; i < 1 + how / 4 % 3; ++i) {
            const uint8_t which = mInput.Byte();
            events.push_back(Event{kNames[which % 4], mToken++, kValues[which / 4 % 5]});
        }
        return events;
    }

    // A call that dies keeps the host's binder threads busy first, so that its death notice runs
    // only once the main thread has started the next instance.
    void BeforeDeathInCall() {
        const bool inRecovery =
            mLog.Count("JovCmdRecover enter") > mLog.Count("JovCmdRecover outer");
        auto busy = std::make_unique<sim::BusyBinderThreads>(sim::ClientProcess(), kBinderThreads);
        busy->WaitRunning(inRecovery ? kBinderThreads - 1 : kBinderThreads, kTimeout);
        std::lock_guard<std::mutex> lock(mDeathLock);
        mBusy = std::move(busy);
        mDeathInCall = true;
    }

    std::optional<Answer> Respond(const jovtest::Call& call) {
        Record record;
        {
            std::lock_guard<std::mutex> lock(mInputLock);
            record.method = call.method;
            record.text = Describe(call);
            const std::vector<Event> events = ReadEvents();
            record.answer = ReadAnswer(call.method);
            if (record.answer.dieInCall && mDeaths >= kMaxDeaths) record.answer = Answer();
            if (record.answer.dieInCall) ++mDeaths;
            record.mode = mMode;
            mMode = QueueMode::kNormal;
            if (!record.answer.dieInCall) {
                for (const Event& event : events) {
                    record.events.push_back({event, false});
                }
            }
        }
        if (call.method == Method::kConfigureFmq) mService.SetQueueMode(record.mode);
        for (auto& [event, sent] : record.events) {
            sent = mService.SendEvent(event.name, event.token, 0,
                                      std::vector<int32_t>(event.values, 7));
        }
        if (record.answer.dieInCall) BeforeDeathInCall();
        Answer answer = record.answer;
        {
            std::lock_guard<std::mutex> lock(mRecordLock);
            mRecords.push_back(std::move(record));
        }
        return answer;
    }

    // --- checks ---

    void Fail(const std::string& what) {
        if (mFailure.empty()) mFailure = mStep + ": " + what;
    }

    void Trace(const std::string& what) const {
        if (!mTrace) return;
        static const auto start = std::chrono::steady_clock::now();
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        std::fprintf(stderr, "jov_service_fuzz %8lld us %s: %s\n", static_cast<long long>(us),
                     mStep.c_str(), what.c_str());
    }

    void ExpectResult(const char* call, int actual, int expected) {
        Trace(std::string(call) + " -> " + std::to_string(actual));
        if (actual != expected) {
            Fail(std::string(call) + " returned " + std::to_string(actual) + ", expected " +
                 std::to_string(expected));
        }
    }

    // The next call the service received: it must be `text` of `method`.
    std::optional<Record> Next(Method method, const std::string& text) {
        std::optional<Record> record;
        {
            std::lock_guard<std::mutex> lock(mRecordLock);
            if (!mRecords.empty()) {
                record = std::move(mRecords.front());
                mRecords.pop_front();
            }
        }
        if (!record) {
            Fail("the service did not receive " + Printable(text));
            return std::nullopt;
        }
        if (record->method != method || record->text != text) {
            Fail("the service received " + Printable(record->text) + " instead of " +
                 Printable(text));
            return std::nullopt;
        }
        Trace("service: " + Printable(text) + KindText(record->answer));
        for (const auto& [event, sent] : record->events) CheckEvent(event, sent);
        return record;
    }

    static std::string KindText(const Answer& answer) {
        if (answer.dieInCall) return " (dies)";
        switch (answer.kind) {
            case Answer::Kind::kResult:
                return " = " + std::to_string(answer.result) +
                       (answer.output ? " out " + std::to_string(answer.output->size()) : "");
            case Answer::Kind::kErrorStatus:
                return " exception " + std::to_string(answer.exception);
            case Answer::Kind::kTransportFailure:
                return " status " + std::to_string(answer.status);
        }
        return "";
    }

    static std::string Printable(const std::string& text) {
        std::string out;
        for (const char ch : text.substr(0, 120)) {
            const auto c = static_cast<unsigned char>(ch);
            if (c >= 0x20 && c < 0x7f) {
                out.push_back(ch);
            } else {
                char hex[5];
                std::snprintf(hex, sizeof(hex), "\\x%02x", c);
                out += hex;
            }
        }
        return out;
    }

    // An event the service sent (or failed to): it goes to the function the instance holds.
    void CheckEvent(const Event& event, bool sent) {
        const auto held = mModel.held.find(event.name);
        if (held == mModel.held.end()) {
            if (sent) Fail("an event went to a callback the instance should not hold");
            return;
        }
        if (!sent) return Fail("the instance holds no callback for \"" + event.name + "\"");
        mExpectedEvents[event.token] = {held->second, event.values};
    }

    // Every event sent arrived once, at its function, whole.
    void CheckEvents() {
        for (const auto& [token, expected] : mExpectedEvents) {
            if (!EventSink::Get().WaitReceived(token)) Fail("an event never arrived");
        }
        std::map<int, std::pair<int, size_t>> arrived;
        for (const auto& received : EventSink::Get().Take()) {
            if (!arrived.emplace(received.token, std::make_pair(received.function, received.values))
                     .second) {
                Fail("an event arrived twice");
            }
        }
        if (arrived != mExpectedEvents) Fail("the events reached other functions");
        mExpectedEvents.clear();
    }

    void NoMoreRecords(const char* when) {
        std::lock_guard<std::mutex> lock(mRecordLock);
        if (!mRecords.empty()) {
            Fail(std::string("the service received ") + Printable(mRecords.front().text) + " " +
                 when);
            mRecords.clear();
        }
    }

    // After a host call: plays every death that came, waits for each recovery to end and checks
    // what reached the service meanwhile.
    void EndStep() {
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        for (;;) {
            bool death = false;
            std::unique_ptr<sim::BusyBinderThreads> busy;
            {
                std::lock_guard<std::mutex> lock(mDeathLock);
                death = std::exchange(mDeathInCall, false);
                busy = std::move(mBusy);
            }
            if (death) {
                // The instance died in a call: the next one is registered before its death notice
                // can run.
                if (!mService.WaitUntil([&] { return !mService.Running(); }, kTimeout)) {
                    Fail("the instance did not die");
                }
                mService.Restart();
                busy.reset();
                continue;
            }
            // A death in a call of a recovery, marked on the service's thread, does not end this
            // wait, and the recovery waits for the next instance: look again each millisecond.
            if (sim::WaitClientIdle(std::chrono::milliseconds(1))) {
                std::lock_guard<std::mutex> lock(mDeathLock);
                if (!mDeathInCall) break;
                continue;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                Fail("a recovery did not end");
                break;
            }
        }
        Recoveries();
        NoMoreRecords("that the model did not expect");
        CheckEvents();
        mLog.Clear();
    }

    // --- the model's rules ---

    bool Guard() {
        if (mModel.wrapper != Wrapper::kNone) return true;
        mModel.motionLoaded = false;
        mModel.arLoaded = false;
        mModel.queue = Queue::kUnconfigured;
        mModel.wrapper = Wrapper::kLive;
        return true;
    }

    // The live instance dies (in a call or between two).
    void InstanceDies() {
        mModel.held.clear();
        mModel.written.clear();
        if (mModel.wrapper == Wrapper::kLive) {
            mModel.wrapper = Wrapper::kDead;
            ++mModel.recoveries;
        }
    }

    // A call through the installed wrapper: the answer of the live instance, or none when it did
    // not reach one (or the instance died in it).
    std::optional<Record> Reach(Method method, const std::string& text) {
        if (mModel.wrapper != Wrapper::kLive) return std::nullopt;
        std::optional<Record> record = Next(method, text);
        if (!record) return std::nullopt;
        if (record->answer.dieInCall) {
            InstanceDies();
            return std::nullopt;
        }
        return record;
    }

    static int Delivered(const Answer& answer) { return Delivers(answer) ? answer.result : -22; }

    void Backup(const Entry& entry) {
        if (entry.caller == "jovd") return;
        const size_t comma = entry.data.find(',');
        const size_t dash = entry.cmd.find('-');
        if (comma == std::string::npos || dash == std::string::npos) return;
        const std::string key =
            entry.caller + entry.cmd.substr(0, dash) + entry.data.substr(0, comma);
        if (entry.cmd == "motion-on" || entry.cmd == "camera-on") {
            mModel.table[key] = entry;
        } else if (entry.cmd == "motion-off" || entry.cmd == "camera-off") {
            mModel.table.erase(key);
        }
    }

    struct Outcome {
        int result = -22;
        bool answered = false;                       // a live instance answered
        std::optional<std::vector<uint8_t>> output;  // what replaced the host's out
    };

    Outcome Command(const Entry& entry) {
        Outcome outcome;
        Guard();
        std::optional<Record> record =
            Reach(Method::kRunCommand, entry.caller + '|' + entry.cmd + '|' + entry.data);
        if (!record) return outcome;
        outcome.answered = true;
        outcome.result = Delivered(record->answer);
        if (Delivers(record->answer)) {
            outcome.output = std::move(record->answer.output).value_or(std::vector<uint8_t>());
        }
        if (outcome.result == 0 && !entry.data.empty()) Backup(entry);
        return outcome;
    }

    // `function` < 0 withdraws.
    int Register(const std::string& name, int function) {
        Guard();
        if (function < 0) {
            mModel.registry.erase(name);
        } else {
            mModel.registry[name] = function;
        }
        const std::optional<Record> record =
            Reach(Method::kSetCallback, name + (function < 0 ? " -" : " +"));
        if (!record) return -22;
        const int result = Delivered(record->answer);
        if (record->answer.kind == Answer::Kind::kResult && record->answer.result == 0) {
            // The instance holds (or drops) it even when the reply is lost.
            if (function < 0) {
                mModel.held.erase(name);
            } else {
                mModel.held[name] = function;
            }
        }
        return result;
    }

    Outcome Fetch(const std::string& name, int arg) {
        Outcome outcome;
        Guard();
        std::optional<Record> record = Reach(Method::kGetData, name + '|' + std::to_string(arg));
        if (!record) return outcome;
        outcome.answered = true;
        outcome.result = Delivered(record->answer);
        if (Delivers(record->answer)) {
            outcome.output = std::move(record->answer.output).value_or(std::vector<uint8_t>());
        }
        return outcome;
    }

    uint64_t Switch(bool motion) {
        bool& loaded = motion ? mModel.motionLoaded : mModel.arLoaded;
        uint64_t& value = motion ? mModel.motion : mModel.ar;
        if (loaded) return value;
        loaded = true;
        value = 0;
        const Outcome outcome = Fetch(motion ? "motion_config" : "ar_config", 0);
        if (outcome.result == 0 && outcome.output && outcome.output->size() == 8) {
            for (size_t i = 0; i < 8; ++i) {
                value |= static_cast<uint64_t>((*outcome.output)[i]) << (8 * i);
            }
        }
        return value;
    }

    // The results a write may have: several only for a descriptor that was changed.
    std::vector<int> Write(const std::string& bytes) {
        Guard();
        const int len = static_cast<int>(bytes.size());
        if (len > mModel.longestBlock) mModel.longestBlock = len;
        if (mModel.queue == Queue::kUnconfigured) {
            // Room for the longest block of the earlier connections too.
            const int size = 2 * std::max(len, LongestEarlierBlock());
            const std::optional<Record> record = Reach(Method::kConfigureFmq, std::to_string(size));
            if (!record) return {-22};
            const Answer& answer = record->answer;
            if (answer.kind != Answer::Kind::kResult) return {-22};
            if (answer.result != 0) return {answer.result == 1 ? -22 : answer.result};
            mModel.capacity = size;
            mModel.reads = false;
            if (answer.editDescriptor && record->mode != QueueMode::kClosedDescriptor) {
                // Whatever the service changed, the queue works, is refused (-14), or lacks a
                // flag (-14, then 0); nothing crashes and nothing stays open or mapped.
                Trace("the service changed the descriptor");
                mModel.queue = Queue::kChanged;
                return {1, 0, -14};
            }
            switch (record->mode) {
                case QueueMode::kNoEventFlagWord:
                    mModel.queue = Queue::kFlagless;
                    return {-14};
                case QueueMode::kNormal:
                case QueueMode::kMemfdMemory:
                case QueueMode::kFileMemory:
                    mModel.reads = true;
                    mModel.queue = Queue::kReady;
                    break;
                case QueueMode::kNeverRead:
                    mModel.queue = Queue::kReady;
                    break;
                case QueueMode::kClosedDescriptor:
                    // Binder cannot send a descriptor that is not open: the reply fails.
                    return {-22};
                default:  // a descriptor that is not usable as it stands
                    mModel.queue = Queue::kInvalid;
                    return {-14};
            }
        }
        switch (mModel.queue) {
            case Queue::kInvalid:
                return {-14};
            case Queue::kFlagless:
                return {0};
            case Queue::kChanged:
                return {1, 0, -14};
            default:
                break;
        }
        if (len > mModel.capacity) return {0};
        if (!mModel.reads &&
            mModel.written.size() + bytes.size() > static_cast<size_t>(mModel.capacity)) {
            return {0};  // the script never writes into a full queue that nobody reads
        }
        mModel.written += bytes;
        return {1};
    }

    // The recovery a death notice starts. A replayed command stays backed up only when no live
    // instance answered it; one the service refused in any way is gone.
    void Recovery() {
        Trace("recovery");
        const std::map<std::string, Entry> commands = std::exchange(mModel.table, {});
        mModel.wrapper = Wrapper::kNone;
        LongestEarlierBlock() = std::max(LongestEarlierBlock(), mModel.longestBlock);
        mModel.longestBlock = 0;
        // The dead connection's switch values are forgotten, whether or not a call connects.
        mModel.motionLoaded = false;
        mModel.arLoaded = false;
        const std::map<std::string, int> callbacks = mModel.registry;
        for (const auto& [name, function] : callbacks) Register(name, function);
        for (const auto& [key, entry] : commands) {
            if (!Command(entry).answered) mModel.table.emplace(key, entry);
        }
    }

    void Recoveries() {
        while (mModel.recoveries > 0 && mFailure.empty()) {
            --mModel.recoveries;
            Recovery();
        }
    }

    // --- the host's script ---

    void SetCallback(const char* name, int function) {
        const int result = JovSetCallback(name, function < 0 ? nullptr : kFunctionTable[function]);
        ExpectResult("JovSetCallback", result, Register(name, function));
    }

    void RunCommand(const char* caller, const char* cmd, const std::string& data, size_t outSize) {
        JovByteBuffer out(outSize, 0xee);
        const JovByteBuffer before = out;
        const int result = JovRunCommand(caller, cmd, reinterpret_cast<const uint8_t*>(data.data()),
                                         static_cast<int>(data.size()), out);
        Outcome outcome;
        if (outSize > 1000000) {
            // The service side cannot make an output that large: the call fails before the
            // method runs, and nothing reaches the service.
            Guard();
        } else {
            outcome = Command(Entry{caller, cmd, data});
        }
        ExpectResult("JovRunCommand", result, outcome.result);
        if (out != (outcome.output ? *outcome.output : before)) {
            Fail("JovRunCommand left other output bytes");
        }
    }

    void RunCommandInt(const char* caller, const char* cmd, int a, int b) {
        const int result = JovRunCommandInt(caller, cmd, a, b);
        ExpectResult(
            "JovRunCommandInt", result,
            Command(Entry{caller, cmd, std::to_string(a) + "," + std::to_string(b)}).result);
    }

    void RunCommandStr(const char* caller, const char* cmd, const char* text) {
        const int result = JovRunCommandStr(caller, cmd, text);
        ExpectResult("JovRunCommandStr", result, Command(Entry{caller, cmd, text}).result);
    }

    void GetData(const char* name, int arg) {
        JovByteBuffer out(3, 0xee);
        const JovByteBuffer before = out;
        const int result = JovGetData(name, arg, out);
        const Outcome outcome = Fetch(name, arg);
        ExpectResult("JovGetData", result, outcome.result);
        if (out != (outcome.output ? *outcome.output : before)) {
            Fail("JovGetData left other output bytes");
        }
    }

    void MotionEnable(int bit) {
        const int result = JovMotionEnable(bit);
        ExpectResult("JovMotionEnable", result,
                     static_cast<int>((Switch(true) >> (static_cast<unsigned>(bit) & 63u)) & 1u));
    }

    void ArEnable() {
        const int result = JovArEnable();
        ExpectResult("JovArEnable", result, Switch(false) != 0 ? 1 : 0);
    }

    void FmsqWrite(size_t length, char fill) {
        std::string bytes(length, fill);
        const int result =
            JovFmsqWriter(reinterpret_cast<uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
        const std::vector<int> allowed = Write(bytes);
        if (std::find(allowed.begin(), allowed.end(), result) == allowed.end()) {
            ExpectResult("JovFmsqWriter", result, allowed.front());
        } else {
            Trace("JovFmsqWriter -> " + std::to_string(result));
        }
    }

    // Between two host calls, the input may kill the instance or send events. True when it did.
    bool Interlude() {
        uint8_t how = 0;
        bool death = false;
        {
            std::lock_guard<std::mutex> lock(mInputLock);
            how = mInput.Byte();
            death = how % 8 == 5 && mDeaths < kMaxDeaths;
            if (death) ++mDeaths;
        }
        switch (how % 8) {
            case 5:
                if (death) DeathBetweenCalls();
                break;
            case 6:
                // A burst moves half a megabyte through the stand-in: rare.
                if (how / 8 % 4 != 0) return false;
                Burst(how / 32 % 2 == 0 ? "a" : "b");
                break;
            case 7: {
                std::vector<Event> events;
                {
                    std::lock_guard<std::mutex> lock(mInputLock);
                    events = ReadEvents();
                }
                for (const Event& event : events) {
                    CheckEvent(event, mService.SendEvent(event.name, event.token, 1,
                                                         std::vector<int32_t>(event.values, 9)));
                }
                break;
            }
            default:
                return false;
        }
        return true;
    }

    // Kills the live instance and starts the next one; its death notice runs only after that.
    void DeathBetweenCalls() {
        Trace("death between calls");
        {
            sim::BusyBinderThreads busy(sim::ClientProcess(), kBinderThreads);
            if (!busy.WaitRunning(kBinderThreads, kTimeout)) Fail("binder threads not busy");
            mService.Restart();
        }
        InstanceDies();
    }

    // Events with large arrays while the host's function holds the first one: the oneway space
    // fills, the service's later sends fail, and once the function returns everything sent
    // arrives and the space is free again.
    void Burst(const char* name) {
        const auto held = mModel.held.find(name);
        constexpr size_t kValues = 32 * 1024;  // 128 KiB a call
        const size_t fit = kOnewaySpace / (kValues * sizeof(int32_t) + 128);
        for (size_t i = 0; i <= fit + 1; ++i) {
            const int token = mToken++;
            if (i == 0) EventSink::Get().Gate(token);
            const bool sent = mService.SendEvent(name, token, 2, std::vector<int32_t>(kValues, 3));
            if (held == mModel.held.end()) {
                if (sent) Fail("a burst went to a callback the instance should not hold");
                continue;
            }
            if (i == 0 && sent && !EventSink::Get().WaitReceived(token)) {
                Fail("the first event of a burst never arrived");
            }
            // Those that fit are sent; once the space is full, none.
            if (sent != (i < fit)) {
                Fail("event " + std::to_string(i) + " of a burst was " + (sent ? "" : "not ") +
                     "sent");
            }
            if (sent) mExpectedEvents[token] = {held->second, kValues};
        }
        EventSink::Get().OpenGates();
        if (held == mModel.held.end()) return;
        if (!sim::WaitClientIdle(kTimeout)) Fail("the burst did not drain");
        const int token = mToken++;
        if (!mService.SendEvent(name, token, 2, std::vector<int32_t>(kValues, 3))) {
            Fail("the oneway space stayed full after the burst");
        }
        mExpectedEvents[token] = {held->second, kValues};
    }

    // The fixed script every input runs; the input decides only what the service does.
    void Script() {
        struct Call {
            const char* what;
            std::function<void()> run;
        };
        // Short: every call costs some hundred microseconds here (two thread hand-offs under
        // the sanitizers), the death and recovery that end each input some milliseconds.
        const Call kCalls[] = {
            {"set a", [&] { SetCallback("a", 0); }},
            {"motion-on", [&] { RunCommandInt("app", "motion-on", 3, 1); }},
            {"camera-on", [&] { RunCommand("app", "camera-on", "2,5", 4); }},
            {"motion", [&] { MotionEnable(63); }},
            {"write 1", [&] { FmsqWrite(48, 'x'); }},
            {"get", [&] { GetData("state", 7); }},
            {"write 2", [&] { FmsqWrite(100, 'y'); }},
            {"motion-off", [&] { RunCommandStr("app", "motion-off", "3,"); }},
            {"set b", [&] { SetCallback("b", 1); }},
        };
        for (const Call& call : kCalls) {
            if (!mFailure.empty()) return;
            mStep = call.what;
            call.run();
            EndStep();
            if (!mFailure.empty()) return;
            if (Interlude()) EndStep();
        }
    }

    void Probe() {
        JovByteBuffer out;
        const int result = JovGetData(kProbeName, 0, out);
        ExpectResult("JovGetData(probe)", result, Fetch(kProbeName, 0).result);
    }

    // What the library holds shows in what a fresh instance receives from its recovery; then
    // everything is withdrawn and the process must hold what it held before.
    void Reset() {
        if (mModel.reads && !mModel.written.empty()) {
            const size_t count = mModel.written.size();
            if (!mService.WaitForBytes(count, kTimeout)) Fail("the reader did not get every byte");
            const std::vector<uint8_t> received = mService.ReceivedBytes();
            if (std::string(received.begin(), received.end()) != mModel.written) {
                Fail("the reader got other bytes than were written");
            }
        }
        if (mModel.wrapper == Wrapper::kLive) {
            DeathBetweenCalls();
            EndStep();
        }
        for (const auto& [name, function] : std::map<std::string, int>(mModel.registry)) {
            const int result = JovSetCallback(name.c_str(), nullptr);
            ExpectResult("JovSetCallback(withdraw)", result, Register(name, -1));
        }
        for (const auto& [key, entry] : std::map<std::string, Entry>(mModel.table)) {
            const std::string off = entry.cmd == "motion-on" ? "motion-off" : "camera-off";
            const std::string data = entry.data.substr(0, entry.data.find(',')) + ",";
            JovByteBuffer out;
            const int result = JovRunCommand(entry.caller.c_str(), off.c_str(),
                                             reinterpret_cast<const uint8_t*>(data.data()),
                                             static_cast<int>(data.size()), out);
            ExpectResult("JovRunCommand(switch off)", result,
                         Command(Entry{entry.caller, off, data}).result);
        }
        if (mModel.wrapper == Wrapper::kNone) Probe();
        EndStep();
        if (!mModel.registry.empty() || !mModel.table.empty() || !mModel.held.empty() ||
            mModel.wrapper != Wrapper::kLive || mModel.queue != Queue::kUnconfigured ||
            mModel.motionLoaded || mModel.arLoaded) {
            Fail("the model is not back in the starting state");
        }
        mModel.written.clear();
        mModel.reads = false;
        mService.ClearRecords();
        sim::TraceClear();
        if (mCounted) CheckHeld();
    }

    // The process holds as many descriptors and shared mappings as before the input. The
    // sanitizers' runtime opens a pipe for a moment now and then on any thread, so a difference
    // counts only when it stays.
    void CheckHeld() {
        std::vector<std::string> fds;
        size_t mappings = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        do {
            fds = OpenFds();
            mappings = SharedMappings();
            if (fds.size() == mFds.size() && mappings == mMappings) return;
            std::this_thread::yield();
        } while (std::chrono::steady_clock::now() < deadline);
        std::string list;
        for (const std::string& fd : fds) list += "\n  " + fd;
        Fail("open file descriptors: " + std::to_string(fds.size()) + ", before " +
             std::to_string(mFds.size()) + "; shared mappings: " + std::to_string(mappings) +
             ", before " + std::to_string(mMappings) + list);
    }

    const bool mTrace;
    jovtest::LogCapture mLog;
    jovtest::FakeJovService mService;
    Model mModel;
    // The input, read by the service's threads for its answers and by the main thread between
    // host calls.
    std::mutex mInputLock;
    Input mInput;
    bool mScripted = false;
    QueueMode mMode = QueueMode::kNormal;
    std::atomic<int> mToken{0};
    int mDeaths = 0;
    std::mutex mRecordLock;
    std::deque<Record> mRecords;
    std::mutex mDeathLock;
    bool mDeathInCall = false;
    std::unique_ptr<sim::BusyBinderThreads> mBusy;
    std::map<int, std::pair<int, size_t>> mExpectedEvents;
    bool mCounted = false;
    std::vector<std::string> mFds;
    size_t mMappings = 0;
    std::string mStep;
    std::string mFailure;
};

}  // namespace svcfuzz