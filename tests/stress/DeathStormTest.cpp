// The death storm: host threads call every exported function in a seeded random mix while the
// service is killed and restarted over and over, events arrive on the registered callbacks from
// the service's own threads and the queue is written. At the end, after a last restart and its
// recovery, the live instance must hold exactly the callbacks and switch-on commands that an
// independent model of the library's rules gives.
//
// Environment: JOV_STRESS_SEED sets the seed (printed at the start), JOV_STRESS_SCALE scales the
// number of restarts and calls (default 1, 0.5 in sanitizer builds).
//
// How the model stays exact:
// - Every thread owns its callback names and its callers (so its table keys), so its own program
//   order is the order in which the library saw its requests; "jovd" commands are shared, since
//   they never touch the table.
// - The service is always declared, so the guard never fails; a -13 would be a fault.
// - Outside a recovery the service answers a random share of calls with failures (never -13).
// - During a recovery it accepts every registration and refuses a random share of the replayed
//   commands, with its own -22 or -13, another result, an error status or a failed transaction.
//   A live instance answered each of these, so the library drops the entry: the service tells
//   the thread that owns the caller which entry it refused, and that thread drops it from its
//   model, provided its model still holds that very entry (every switch-on payload is unique, so
//   an entry the thread has set again since is told apart from the refused one).
// - The next kill comes only after the recovery of the previous one has ended.
// - Some deaths come while a recovery connects, right before its death link (armed by the
//   killer): the link succeeds on the dead instance, the recovery's calls reach no live instance
//   and keep what they could not send, and the death notice that follows starts the recovery to
//   the next instance. The service never sees those calls, so no model drops anything for them.
//
// Besides the workers, two streaming writers (64 B and 4 KiB blocks) write into the queue all the
// time, deaths included, and write a block again at once when it was not written: they must
// never hold off a recovery (each kill waits for its recovery, under the watchdog), and each must
// write on many of the connections (a restart must not shut either out of the queue).
//
// The storm runs until its restarts are done, however long that takes (only a generous bound
// against a hang ends it early, as a failure), so it passes on one loaded core too.
//
// It runs twice: with the default binder thread pool, and with a single binder thread, on which
// death notices, events and the recovery's wait for the service all take turns.

#include <android/binder_process.h>
#include <gtest/gtest.h>
#include <sim/Log.h>
#include <sim/Runtime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "FakeJovService.h"
#include "JovClient.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define JOV_STRESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define JOV_STRESS_SANITIZED 1
#endif
#endif
#ifndef JOV_STRESS_SANITIZED
#define JOV_STRESS_SANITIZED 0
#endif

namespace jovtest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kWorkers = 8;
constexpr int kStreamers = 2;
constexpr size_t kStreamBlocks[kStreamers] = {64, 4096};
constexpr int kPlainRestarts = 60;
constexpr int kRequiredPlainDeaths = 50;
constexpr int kPlainMaxCallsPerWorker = 40000;
// The storm runs until the killer has made all its restarts, each followed by its recovery, however
// long a loaded or emulated machine takes. This bound only ends a hung run (below the test
// runner's own time-out of 300 s): reaching it is a failure.
constexpr milliseconds kHangBound{240000};
constexpr milliseconds kStall{10000};
constexpr milliseconds kEventually{30000};
constexpr const char* kProbeName = "stress-probe";
// Every payload that holds a ',' carries this after it; it must never reach the log.
constexpr const char* kSecret = "PRIVATE";

struct Config {
    uint64_t seed;
    double scale;
    int restarts;
    int requiredDeaths;
    int maxCallsPerWorker;
};

Config ReadConfig() {
    Config config{};
    if (const char* seed = std::getenv("JOV_STRESS_SEED")) {
        config.seed = std::strtoull(seed, nullptr, 0);
    } else {
        config.seed = std::random_device()();
    }
    config.scale = JOV_STRESS_SANITIZED ? 0.5 : 1.0;
    if (const char* scale = std::getenv("JOV_STRESS_SCALE")) {
        config.scale = std::max(0.01, std::strtod(scale, nullptr));
    }
    config.restarts = std::max(5, static_cast<int>(kPlainRestarts * config.scale));
    config.requiredDeaths = std::max(5, static_cast<int>(kRequiredPlainDeaths * config.scale));
    config.maxCallsPerWorker =
        std::max(500, static_cast<int>(kPlainMaxCallsPerWorker * config.scale));
    return config;
}

// --- the log: recovery boundaries and the payload check ----------------------------------------

class StormLog {
public:
    StormLog() {
        sim::SetLogSink([this](int, const char*, const char* text) { Add(text); });
    }
    ~StormLog() { sim::SetLogSink(nullptr); }

    // True between "JovCmdRecover enter" and "JovCmdRecover outer". The recovery holds the client
    // lock for that whole span, so every service call made meanwhile is one of its own.
    bool InRecovery() const { return mInRecovery.load(); }

    size_t Recoveries() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mOuter;
    }
    bool WaitForRecoveries(size_t count, milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, timeout, [&] { return mOuter >= count; });
    }
    std::vector<std::string> Leaks() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mLeaks;
    }

private:
    void Add(const char* text) {
        if (std::strcmp(text, "JovCmdRecover enter") == 0) mInRecovery.store(true);
        std::lock_guard<std::mutex> lock(mLock);
        if (std::strstr(text, kSecret) != nullptr && mLeaks.size() < 10) mLeaks.push_back(text);
        if (std::strcmp(text, "JovCmdRecover outer") == 0) {
            mInRecovery.store(false);
            ++mOuter;
            mChanged.notify_all();
        }
    }

    std::atomic<bool> mInRecovery{false};
    mutable std::mutex mLock;
    mutable std::condition_variable mChanged;
    size_t mOuter = 0;
    std::vector<std::string> mLeaks;
};

// --- event functions ----------------------------------------------------------------------------

constexpr int kFunctions = 6;
// Tokens from here on mark the final check's events.
constexpr int kFinalTokenBase = 1 << 30;

class Events {
public:
    static Events& Get() {
        static Events* events = new Events();  // never destroyed: binder threads may still call
        return *events;
    }
    void Record(int function, int token) {
        mDelivered.fetch_add(1);
        if (token < kFinalTokenBase) return;
        std::lock_guard<std::mutex> lock(mLock);
        mFinal[token] = function;
        mChanged.notify_all();
    }
    uint64_t Delivered() const { return mDelivered.load(); }
    std::optional<int> WaitFinal(int token, milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mLock);
        if (!mChanged.wait_for(lock, timeout, [&] { return mFinal.count(token) != 0; })) {
            return std::nullopt;
        }
        return mFinal[token];
    }

private:
    std::atomic<uint64_t> mDelivered{0};
    std::mutex mLock;
    std::condition_variable mChanged;
    std::map<int, int> mFinal;
};

template <int N>
void EventFunction(int token, int, const std::vector<int>&) {
    Events::Get().Record(N, token);
}

const JovEventCallback kEventFunctions[kFunctions] = {
    EventFunction<0>, EventFunction<1>, EventFunction<2>,
    EventFunction<3>, EventFunction<4>, EventFunction<5>,
};

// --- the watchdog -------------------------------------------------------------------------------

struct ThreadStatus {
    std::string name;
    std::atomic<const char*> lastCall{"(none yet)"};
    std::atomic<bool> inCall{false};
};

class Watchdog {
public:
    explicit Watchdog(std::vector<ThreadStatus*> threads) : mThreads(std::move(threads)) {
        Completed();
        mThread = std::thread([this] { Run(); });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mStop = true;
        }
        mChanged.notify_all();
        mThread.join();
    }
    void Completed() { mLastCompletion.store(Clock::now().time_since_epoch().count()); }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(mLock);
        while (!mChanged.wait_for(lock, milliseconds(100), [&] { return mStop; })) {
            const Clock::time_point last(Clock::duration(mLastCompletion.load()));
            if (Clock::now() - last < kStall) continue;
            std::fprintf(stderr, "watchdog: no call completed for %lld s; last call per thread:\n",
                         static_cast<long long>(kStall.count() / 1000));
            for (const ThreadStatus* status : mThreads) {
                std::fprintf(stderr, "  %-10s %s%s\n", status->name.c_str(),
                             status->lastCall.load(),
                             status->inCall.load() ? " (in progress)" : "");
            }
            std::fflush(stderr);
            std::abort();
        }
    }

    std::vector<ThreadStatus*> mThreads;
    std::atomic<Clock::rep> mLastCompletion{0};
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mStop = false;
    std::thread mThread;
};

// --- the model ----------------------------------------------------------------------------------

struct Entry {
    std::string caller;
    std::string cmd;
    std::vector<uint8_t> data;
    bool operator==(const Entry& other) const {
        return caller == other.caller && cmd == other.cmd && data == other.data;
    }
};

// What one thread's requests leave in force, by the library's rules, written down independently
// of the library: the registry keeps the last request per name (the service is always declared,
// so every request passes the connection guard); a switch-on with a ',' in its payload (caller
// not "jovd") that succeeded is in force under caller + family + first field until the matching
// switch-off succeeds, or until a live instance refuses its replay.
struct Model {
    std::map<std::string, int> registry;  // name -> index into kEventFunctions
    std::map<std::string, Entry> table;

    static std::string Key(const Entry& entry) {
        const auto comma = std::find(entry.data.begin(), entry.data.end(), ',');
        return entry.caller + entry.cmd.substr(0, 6) + std::string(entry.data.begin(), comma);
    }

    void Register(const std::string& name, int function) {
        if (function < 0) {
            registry.erase(name);
        } else {
            registry[name] = function;
        }
    }

    void Command(const std::string& caller, const std::string& cmd,
                 const std::vector<uint8_t>& payload, int result) {
        if (result != 0 || payload.empty() || caller == "jovd") return;
        const auto comma = std::find(payload.begin(), payload.end(), ',');
        if (comma == payload.end()) return;
        const bool on = cmd == "motion-on" || cmd == "camera-on";
        const bool off = cmd == "motion-off" || cmd == "camera-off";
        if (!on && !off) return;
        const std::string key = Key(Entry{caller, cmd, payload});
        if (on) {
            table[key] = Entry{caller, cmd, payload};
        } else {
            table.erase(key);
        }
    }

    // A live instance refused the replay of `entry`. The recovery ran between two of this
    // thread's calls, perhaps during the last one, so the entry is dropped only when it is still
    // the one in force: if the last call set the key again, it did so after the refusal.
    void ReplayRefused(const Entry& entry) {
        const auto found = table.find(Key(entry));
        if (found != table.end() && found->second == entry) table.erase(found);
    }
};

// --- the workers --------------------------------------------------------------------------------

struct Mismatch {
    std::mutex lock;
    std::vector<std::string> messages;
    std::atomic<int> count{0};
    void Add(const std::string& message) {
        if (count.fetch_add(1) >= 20) return;
        std::lock_guard<std::mutex> guard(lock);
        messages.push_back(message);
    }
};

const char* const kCommands[] = {"motion-on",   "motion-off", "camera-on", "camera-off",
                                 "motion-on",   "camera-on",  "Motion-on", "motion-on-x",
                                 "camera-off ", "noop"};

class Worker {
public:
    Worker(int index, uint64_t seed, ThreadStatus& status, Watchdog& watchdog, Mismatch& mismatch,
           const std::atomic<bool>& dying)
        : mRng(seed * 1000003u + static_cast<uint64_t>(index)),
          mStatus(status),
          mWatchdog(watchdog),
          mMismatch(mismatch),
          mDying(dying) {
        const std::string prefix = std::string("t") + static_cast<char>('A' + index);
        for (int k = 0; k < 5; ++k) mNames.push_back(prefix + "." + std::to_string(k));
        for (int k = 0; k < 3; ++k) mCallers.push_back(prefix + "c" + std::to_string(k));
        // Names and callers only one thread uses: the empty ones, and bytes above 0x7f.
        if (index == 0) mNames.push_back("");
        if (index == 1) mNames.push_back("\xc3\xbf" + prefix);
        if (index == 2) mCallers.push_back("");
        if (index == 3) mCallers.push_back(prefix + "\xc3\xa9%s%n");
    }

    const Model& ModelState() const { return mModel; }
    const std::vector<std::string>& Names() const { return mNames; }
    uint64_t Calls() const { return mCalls; }
    bool OwnsCaller(const std::string& caller) const {
        return std::find(mCallers.begin(), mCallers.end(), caller) != mCallers.end();
    }

    // Called by the service, on its own thread, for a replay of this thread's entry that it
    // refused; the thread takes it into its model after its current call.
    void TellReplayRefused(const Entry& entry) {
        std::lock_guard<std::mutex> lock(mRefusedLock);
        mRefused.push_back(entry);
    }

    // Takes every refusal told so far into the model. Runs on the worker's thread, or once the
    // worker has stopped.
    void TakeRefusedReplays() {
        std::vector<Entry> refused;
        {
            std::lock_guard<std::mutex> lock(mRefusedLock);
            refused.swap(mRefused);
        }
        for (const Entry& entry : refused) mModel.ReplayRefused(entry);
    }

    // Runs until `stop` says so or the call bound is reached.
    void Run(const std::function<bool(uint64_t calls)>& stop, int maxCalls) {
        while (static_cast<int>(mCalls) < maxCalls && !stop(mCalls)) {
            Step();
            TakeRefusedReplays();
        }
    }

private:
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(mRng); }

    template <typename Fn>
    int Call(const char* what, Fn&& fn) {
        mStatus.lastCall.store(what);
        mStatus.inCall.store(true);
        const int result = fn();
        mStatus.inCall.store(false);
        mWatchdog.Completed();
        ++mCalls;
        return result;
    }

    void Expect(bool ok, const char* what, int result) {
        if (!ok) mMismatch.Add(mStatus.name + ": " + what + " returned " + std::to_string(result));
    }

    void NoGuardFailure(const char* what, int result) { Expect(result != -13, what, result); }

    std::string Caller() {
        if (Pick(10) == 0) return "jovd";
        return mCallers[Pick(static_cast<int>(mCallers.size()))];
    }
    const char* Command() { return kCommands[Pick(static_cast<int>(std::size(kCommands)))]; }

    // A payload for the text and byte entry points; those with a ',' carry the secret after it.
    std::string Payload() {
        std::string first;
        switch (Pick(7)) {
            case 0:
                return "";
            case 1:
                return std::to_string(Pick(4));  // no ','
            case 2:
                first = std::string(1, '\0') + std::to_string(Pick(2));
                break;
            case 3:
                first = "\x80";
                break;
            case 4:
                break;  // an empty first field
            default:
                first = std::to_string(Pick(4));
                break;
        }
        return first + "," + std::to_string(mSerial++) + kSecret + (Pick(2) ? ",9" : "");
    }

    void Step() {
        const std::vector<uint8_t> buffer(64, 0x42);
        switch (Pick(20)) {
            case 0:
            case 1:
            case 2: {
                const std::string& name = mNames[Pick(static_cast<int>(mNames.size()))];
                const int function = Pick(4) == 0 ? -1 : Pick(kFunctions);
                const int result = Call("JovSetCallback", [&] {
                    return JovSetCallback(name.c_str(),
                                          function < 0 ? nullptr : kEventFunctions[function]);
                });
                NoGuardFailure("JovSetCallback", result);
                mModel.Register(name, function);
                break;
            }
            case 3:
            case 4:
            case 5:
            case 6: {
                const std::string caller = Caller();
                const char* cmd = Command();
                const int a = Pick(4);
                // Unique, as every switch-on payload is; either sign.
                const int b = (Pick(2) ? 1 : -1) * static_cast<int>(mSerial++);
                const int result = Call("JovRunCommandInt", [&] {
                    return JovRunCommandInt(caller.c_str(), cmd, a, b);
                });
                NoGuardFailure("JovRunCommandInt", result);
                const std::string text = std::to_string(a) + "," + std::to_string(b);
                mModel.Command(caller, cmd, std::vector<uint8_t>(text.begin(), text.end()), result);
                break;
            }
            case 7:
            case 8: {
                const std::string caller = Caller();
                const char* cmd = Command();
                const std::string payload = Payload();
                const bool null = payload.empty() && Pick(2) == 0;
                const int result = Call("JovRunCommandStr", [&] {
                    return JovRunCommandStr(caller.c_str(), cmd, null ? nullptr : payload.c_str());
                });
                NoGuardFailure("JovRunCommandStr", result);
                // The text ends at its first zero byte.
                const std::string text(payload.c_str());
                mModel.Command(caller, cmd, std::vector<uint8_t>(text.begin(), text.end()), result);
                break;
            }
            case 9:
            case 10: {
                const std::string caller = Caller();
                const char* cmd = Command();
                const std::string payload = Payload();
                const std::vector<uint8_t> bytes(payload.begin(), payload.end());
                JovByteBuffer out;
                const int result = Call("JovRunCommand", [&] {
                    return JovRunCommand(caller.c_str(), cmd,
                                         bytes.empty() ? nullptr : bytes.data(),
                                         static_cast<int>(bytes.size()), out);
                });
                NoGuardFailure("JovRunCommand", result);
                mModel.Command(caller, cmd, bytes, result);
                break;
            }
            case 11: {
                // Bad arguments: rejected before anything is done.
                int result = 0;
                JovByteBuffer out;
                switch (Pick(4)) {
                    case 0:
                        result = Call("JovSetCallback(null)",
                                      [] { return JovSetCallback(nullptr, kEventFunctions[0]); });
                        break;
                    case 1:
                        result = Call("JovRunCommand(len -1)", [&] {
                            return JovRunCommand(mCallers[0].c_str(), "motion-on", buffer.data(),
                                                 -1, out);
                        });
                        break;
                    case 2:
                        result = Call("JovRunCommandInt(null)",
                                      [] { return JovRunCommandInt("x", nullptr, 1, 1); });
                        break;
                    default:
                        result =
                            Call("JovGetData(null)", [&] { return JovGetData(nullptr, 0, out); });
                        break;
                }
                Expect(result == -22, "a call with a bad argument", result);
                break;
            }
            case 12:
            case 13: {
                JovByteBuffer out;
                const char* name = Pick(2) ? "motion_config" : "anything";
                const int result =
                    Call("JovGetData", [&] { return JovGetData(name, Pick(9) - 4, out); });
                NoGuardFailure("JovGetData", result);
                break;
            }
            case 14:
            case 15: {
                // Between a death and its recovery a write into the dead queue, once it is full,
                // holds the client lock for the write's whole time limit; writes from every
                // thread then keep the recovery from the lock for seconds. Writes started before
                // the death are still in flight when it comes.
                if (mDying.load()) break;
                std::vector<uint8_t> bytes(static_cast<size_t>(1 + Pick(48)), 0x37);
                const bool null = Pick(8) == 0;
                const int result = Call("JovFmsqWriter", [&] {
                    return JovFmsqWriter(null ? nullptr : bytes.data(),
                                         static_cast<int>(bytes.size()));
                });
                if (null) {
                    Expect(result == -13, "JovFmsqWriter(null)", result);
                } else {
                    NoGuardFailure("JovFmsqWriter", result);
                }
                break;
            }
            case 16:
            case 17: {
                const int bit = Pick(130) - 2;
                const int result = Call("JovMotionEnable", [&] { return JovMotionEnable(bit); });
                Expect(result == 0 || result == 1, "JovMotionEnable", result);
                break;
            }
            default: {
                const int result = Call("JovArEnable", [] { return JovArEnable(); });
                Expect(result == 0 || result == 1, "JovArEnable", result);
                break;
            }
        }
    }

    std::mt19937_64 mRng;
    ThreadStatus& mStatus;
    Watchdog& mWatchdog;
    Mismatch& mMismatch;
    const std::atomic<bool>& mDying;
    std::vector<std::string> mNames;
    std::vector<std::string> mCallers;
    Model mModel;
    uint64_t mCalls = 0;
    int mSerial = 1;
    std::mutex mRefusedLock;
    std::vector<Entry> mRefused;
};

// --- the test -----------------------------------------------------------------------------------

uint64_t Mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Failures the service answers outside a recovery. None is -13, the guard's value.
std::optional<Answer> RandomFailure(uint64_t draw) {
    switch (draw % 40) {
        case 0:
            return Answer::Result(5);
        case 1:
            return Answer::Result(-1);
        case 2:
            return Answer::ErrorStatus(0);
        case 3:
            return Answer::TransportFailure();
        default:
            return std::nullopt;
    }
}

// How the service answers a replay during a recovery: a share is refused, in every way a live
// instance can refuse it.
std::optional<Answer> ReplayAnswer(uint64_t draw) {
    switch (draw % 24) {
        case 0:
            return Answer::Result(-22);
        case 1:
            return Answer::Result(-13);
        case 2:
            return Answer::Result(7);
        case 3:
            return Answer::ErrorStatus(0);
        case 4:
            return Answer::TransportFailure();
        default:
            return std::nullopt;
    }
}

void RunStorm(bool oneBinderThread) {
    if (oneBinderThread) {
        ASSERT_TRUE(ABinderProcess_setThreadPoolMaxThreadCount(0));
    }
    ABinderProcess_startThreadPool();
    Config config = ReadConfig();
    if (oneBinderThread) {
        // A recovery that waits for the service on the only binder thread looks again once a
        // second: fewer deaths fit the budget.
        config.restarts = std::max(5, config.restarts / 3);
        config.requiredDeaths = std::max(4, config.requiredDeaths / 4);
    }
    std::printf(
        "death storm: seed %llu (JOV_STRESS_SEED), scale %.2f, %d workers, %d restarts, %s\n",
        static_cast<unsigned long long>(config.seed), config.scale, kWorkers, config.restarts,
        oneBinderThread ? "one binder thread" : "default binder threads");
    std::fflush(stdout);

    StormLog log;
    FakeJovService service;
    service.SetData("motion_config", {0x05, 0, 0, 0, 0, 0, 0, 0x80});
    service.SetData("ar_config", {0, 0, 0, 0, 0, 0, 0, 1});
    std::atomic<uint64_t> answered{0};
    std::atomic<uint64_t> replays{0};
    std::atomic<uint64_t> refusedReplays{0};
    // Filled before the first kill, so before any recovery; read by the responder.
    std::vector<std::unique_ptr<Worker>> workers;
    service.SetResponder([&](const Call& call) -> std::optional<Answer> {
        if (log.InRecovery()) {
            // Every call of the recovery's span is its own: the client lock is held throughout.
            if (call.method != Method::kRunCommand) return Answer::Result(0);
            const std::optional<Answer> refusal =
                ReplayAnswer(Mix(~config.seed ^ replays.fetch_add(1)));
            if (!refusal) return Answer::Result(0);
            for (auto& worker : workers) {
                if (!worker->OwnsCaller(call.caller)) continue;
                worker->TellReplayRefused(Entry{call.caller, call.cmd, call.data});
                refusedReplays.fetch_add(1);
            }
            return refusal;
        }
        if (call.method == Method::kGetData && call.name == kProbeName) return std::nullopt;
        return RandomFailure(Mix(config.seed ^ answered.fetch_add(1)));
    });
    service.Start();

    // Workers first, then the killer and the event sender.
    ThreadStatus statuses[kWorkers + 2 + kStreamers];
    std::vector<ThreadStatus*> watched;
    for (int i = 0; i < kWorkers + 2 + kStreamers; ++i) {
        statuses[i].name = i < kWorkers        ? "worker " + std::to_string(i)
                           : i == kWorkers     ? "killer"
                           : i == kWorkers + 1 ? "events"
                                               : "streamer " + std::to_string(i - kWorkers - 2);
        watched.push_back(&statuses[i]);
    }
    ThreadStatus& killerStatus = statuses[kWorkers];
    ThreadStatus& eventsStatus = statuses[kWorkers + 1];
    Watchdog dog(watched);
    Mismatch mismatch;
    std::atomic<bool> dying{false};
    for (int i = 0; i < kWorkers; ++i) {
        workers.push_back(
            std::make_unique<Worker>(i, config.seed, statuses[i], dog, mismatch, dying));
    }

    const Clock::time_point hangBound = Clock::now() + kHangBound;
    std::atomic<bool> killerDone{false};
    std::atomic<bool> workersDone{false};
    std::atomic<int> deaths{0};
    std::mt19937_64 killerRng(Mix(config.seed));

    // Makes sure a live wrapper linked to the live instance is installed, so the next kill is
    // noticed: the probe answers 0 only through such a wrapper (a dead one gives -22).
    auto probe = [&](ThreadStatus& status) {
        while (Clock::now() < hangBound) {
            status.lastCall.store("JovGetData(probe)");
            status.inCall.store(true);
            JovByteBuffer out;
            const int result = JovGetData(kProbeName, 0, out);
            status.inCall.store(false);
            dog.Completed();
            if (result == 0) return true;
            std::this_thread::sleep_for(milliseconds(2));
        }
        return false;
    };
    auto restartAndRecover = [&](ThreadStatus& status, milliseconds delay) {
        if (!probe(status)) return false;
        const size_t recoveries = log.Recoveries();
        dying.store(true);
        status.lastCall.store("FakeJovService::Restart");
        service.Restart(delay);
        status.lastCall.store("waiting for JovCmdRecover outer");
        const bool recovered = log.WaitForRecoveries(recoveries + 1, kEventually);
        dying.store(false);
        dog.Completed();
        if (recovered) deaths.fetch_add(1);
        return recovered;
    };

    // A death right before a recovery's link to the next instance, once armed.
    std::atomic<bool> linkDeathArmed{false};
    std::atomic<int> linkDeaths{0};
    sim::SetBeforeLinkToDeathHook([&](AIBinder* binder) {
        // Not the instance that just died, which the service manager may still hand out.
        if (!log.InRecovery() || !sim::IsAlive(sim::OwnerOf(binder))) return;
        if (!linkDeathArmed.exchange(false)) return;
        linkDeaths.fetch_add(1);
        service.Restart(milliseconds(0));
    });

    std::thread killer([&] {
        for (int i = 0; i < config.restarts; ++i) {
            if (Clock::now() >= hangBound) {
                mismatch.Add("killer: the hang bound ended the storm after " + std::to_string(i) +
                             " restarts");
                break;
            }
            // Pacing: let the workers build up state between deaths.
            std::this_thread::sleep_for(milliseconds(5 + killerRng() % 40));
            if (i == 0 || killerRng() % 4 == 0) linkDeathArmed.store(true);
            static const int kDelays[] = {0, 0, 0, 2, 10, 30};
            const milliseconds delay(kDelays[killerRng() % std::size(kDelays)]);
            if (!restartAndRecover(killerStatus, delay)) {
                mismatch.Add("killer: no recovery after restart " + std::to_string(i));
                break;
            }
        }
        killerDone.store(true);
    });

    std::atomic<uint64_t> eventsSent{0};
    std::thread events([&] {
        std::mt19937_64 rng(Mix(config.seed + 1));
        std::vector<std::string> names;
        for (auto& worker : workers) {
            names.insert(names.end(), worker->Names().begin(), worker->Names().end());
        }
        while (!workersDone.load()) {
            eventsStatus.lastCall.store("FakeJovService::SendEvent");
            const std::string& name = names[rng() % names.size()];
            if (service.SendEvent(name, static_cast<int32_t>(rng() % 1000), 0, {1, 2, 3})) {
                eventsSent.fetch_add(1);
            }
            std::this_thread::sleep_for(milliseconds(1));
        }
    });

    // The streamers: every result is 1, 0 or a failed configuration, never -13. Each counts its
    // blocks and the connections it wrote on (told apart by the recoveries so far): a writer shut
    // out of the queue by a restart writes on few of them.
    std::atomic<uint64_t> blocksStreamed{0};
    std::atomic<uint64_t> blocksOf[kStreamers] = {};
    std::atomic<int> connectionsOf[kStreamers] = {};
    std::vector<std::thread> streamers;
    for (int i = 0; i < kStreamers; ++i) {
        streamers.emplace_back([&, i] {
            ThreadStatus& status = statuses[kWorkers + 2 + i];
            size_t lastConnection = SIZE_MAX;
            std::vector<uint8_t> block(kStreamBlocks[i], static_cast<uint8_t>(0x50 + i));
            while (!workersDone.load()) {
                status.lastCall.store("JovFmsqWriter(stream)");
                status.inCall.store(true);
                const int result = JovFmsqWriter(block.data(), static_cast<int>(block.size()));
                status.inCall.store(false);
                dog.Completed();
                if (result == 1) {
                    blocksStreamed.fetch_add(1);
                    blocksOf[i].fetch_add(1);
                    const size_t connection = log.Recoveries();
                    if (connection != lastConnection) {
                        lastConnection = connection;
                        connectionsOf[i].fetch_add(1);
                    }
                }
                if (result == -13) mismatch.Add("streamer: JovFmsqWriter gave -13");
            }
        });
    }

    std::vector<std::thread> threads;
    for (auto& worker : workers) {
        threads.emplace_back([&, w = worker.get()] {
            w->Run([&](uint64_t) { return killerDone.load(); }, config.maxCallsPerWorker);
        });
    }
    for (std::thread& thread : threads) thread.join();
    workersDone.store(true);
    for (std::thread& thread : streamers) thread.join();
    events.join();
    killer.join();
    linkDeathArmed.store(false);

    // The last restart: the new instance must hold exactly what the model has in force.
    ASSERT_TRUE(restartAndRecover(killerStatus, milliseconds(0))) << "no recovery at the end";

    std::map<std::string, int> registry;
    std::map<std::string, Entry> table;
    uint64_t calls = 0;
    for (auto& worker : workers) {
        // The refusals of the last recovery, and any the workers had no call left to take.
        worker->TakeRefusedReplays();
        registry.insert(worker->ModelState().registry.begin(), worker->ModelState().registry.end());
        table.insert(worker->ModelState().table.begin(), worker->ModelState().table.end());
        calls += worker->Calls();
    }
    std::vector<std::string> expectedNames;
    for (const auto& [name, function] : registry) expectedNames.push_back(name);
    std::vector<std::string> heldNames;
    for (const auto& [name, object] : service.HeldCallbacks()) heldNames.push_back(name);
    EXPECT_EQ(heldNames, expectedNames);

    std::map<std::string, Entry> inForce;
    for (const auto& [key, on] : service.SwitchesInForce()) {
        inForce[key] = Entry{on.caller, on.cmd, on.data};
    }
    EXPECT_EQ(inForce.size(), table.size());
    for (const auto& [key, entry] : table) {
        SCOPED_TRACE(key);
        const auto found = inForce.find(key);
        ASSERT_NE(found, inForce.end()) << "switch-on not replayed";
        EXPECT_TRUE(found->second == entry) << "replayed with other fields";
    }
    for (const auto& [key, entry] : inForce) {
        EXPECT_EQ(table.count(key), 1u) << "replayed without being in force: " << key;
    }

    // Every held callback object calls the function last registered under its name.
    int token = kFinalTokenBase;
    for (const auto& [name, function] : registry) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(service.SendEvent(name, token, 0, {}));
        EXPECT_EQ(Events::Get().WaitFinal(token, kEventually), std::optional<int>(function));
        ++token;
    }

    for (const std::string& message : mismatch.messages) ADD_FAILURE() << message;
    EXPECT_EQ(mismatch.count.load(), 0);
    for (const std::string& line : log.Leaks()) ADD_FAILURE() << "payload logged: " << line;
    EXPECT_GE(deaths.load(), config.requiredDeaths + 1);
    for (int i = 0; i < kStreamers; ++i) {
        SCOPED_TRACE("streamer of " + std::to_string(kStreamBlocks[i]) + "-byte blocks");
        EXPECT_GE(connectionsOf[i].load(), deaths.load() / 4) << "shut out of the queue";
        std::printf(
            "death storm: the streamer of %zu-byte blocks wrote %llu blocks on %d of %d "
            "connections\n",
            kStreamBlocks[i], static_cast<unsigned long long>(blocksOf[i].load()),
            connectionsOf[i].load(), deaths.load() + linkDeaths.load() + 1);
    }
    EXPECT_GE(linkDeaths.load(), 1);
    EXPECT_GE(refusedReplays.load(), 1u);

    std::printf(
        "death storm: %llu calls made, %llu blocks streamed, %d deaths survived (%d of them right "
        "before a recovery's link), %zu recoveries, %llu of %llu replays refused, %llu events "
        "sent, %llu delivered; at the end %zu callbacks and %zu switch-on commands in force\n",
        static_cast<unsigned long long>(calls),
        static_cast<unsigned long long>(blocksStreamed.load()), deaths.load() + linkDeaths.load(),
        linkDeaths.load(), log.Recoveries(), static_cast<unsigned long long>(refusedReplays.load()),
        static_cast<unsigned long long>(replays.load()),
        static_cast<unsigned long long>(eventsSent.load()),
        static_cast<unsigned long long>(Events::Get().Delivered()), registry.size(), table.size());
    std::fflush(stdout);

    // Quiet teardown: with the service undeclared, the recovery after this last death gives up at
    // once instead of waiting for a service that never comes back.
    service.SetResponder(nullptr);
    ASSERT_TRUE(probe(killerStatus));
    const size_t recoveries = log.Recoveries();
    service.SetDeclared(false);
    service.Kill();
    EXPECT_TRUE(log.WaitForRecoveries(recoveries + 1, kEventually));
    sim::SetBeforeLinkToDeathHook(nullptr);
}

TEST(DeathStormTest, StateInForceSurvivesEveryDeath) {
    RunStorm(/*oneBinderThread=*/false);
}

TEST(DeathStormTest, StateInForceSurvivesEveryDeathWithOneBinderThread) {
    RunStorm(/*oneBinderThread=*/true);
}

}  // namespace
}  // namespace jovtest
