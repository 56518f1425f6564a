// The client front end of libJovClient: process-wide client state, the connection guard, the
// command backup table, the callback registry, the recovery after the service's death, the
// feature switches and the exported entry points.
//
// Threads. The library starts none. Entry points run on host threads; death notices (and, in the
// wrapper, events) arrive on the host's binder threads. g_clientLock is the only lock: it is held
// for the whole body of every locking entry point and of the recovery, across every blocking
// step (the wait for the service, each binder transaction, a queue write of up to 500 ms). Code
// that runs with it held calls the unlocked *Inner bodies, never an entry point. Once a death
// notice has announced its recovery, the recovery is the next holder of the lock: entry points
// wait until it has ended (ClientLock).
//
// Process exit. The library is linked with -z nodelete, so its static destruction runs only at
// process exit, possibly while binder threads still deliver death notices and host threads still
// call in. The UnloadSentinel (constructed last, destroyed first) marks the teardown, takes
// g_clientLock within a bounded wait and then keeps it for good: only when it got the lock are
// the tables and the wrapper destroyed; otherwise they are left to the thread that holds the lock
// until the process ends. From then on every path into the client state gives up instead of
// waiting for the lock, and a death notice returns at once. The mutex itself is never destroyed.

#include <android/log.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AidlJovHalWrapper.h"
#include "IJovHalWrapper.h"
#include "JovClient.h"
#ifdef JOV_TEST_HOOKS
#include "JovTestHooks.h"
// Calls a hook of the test build when it is set; the library as shipped has none.
#define JOV_TEST_HOOK(hook, ...)                    \
    do {                                            \
        if ((hook) != nullptr) (hook)(__VA_ARGS__); \
    } while (0)
#else
#define JOV_TEST_HOOK(hook, ...) \
    do {                         \
    } while (0)
#endif

#if defined(__clang__)
#define JOV_THREAD_ANNOTATION(x) __attribute__(x)
#else
#define JOV_THREAD_ANNOTATION(x)
#endif
#define CAPABILITY(x) JOV_THREAD_ANNOTATION((capability(x)))
#define SCOPED_CAPABILITY JOV_THREAD_ANNOTATION((scoped_lockable))
#define GUARDED_BY(x) JOV_THREAD_ANNOTATION((guarded_by(x)))
#define PT_GUARDED_BY(x) JOV_THREAD_ANNOTATION((pt_guarded_by(x)))
#define REQUIRES(...) JOV_THREAD_ANNOTATION((requires_capability(__VA_ARGS__)))
#define EXCLUDES(...) JOV_THREAD_ANNOTATION((locks_excluded(__VA_ARGS__)))
#define RELEASE(...) JOV_THREAD_ANNOTATION((release_capability(__VA_ARGS__)))
#define TRY_ACQUIRE(...) JOV_THREAD_ANNOTATION((try_acquire_capability(__VA_ARGS__)))
#define NO_THREAD_SAFETY_ANALYSIS JOV_THREAD_ANNOTATION((no_thread_safety_analysis))

#define JOV_EXPORT __attribute__((visibility("default")))

namespace {

constexpr const char* kLogTag = "jov_vantu-client";

constexpr int kOk = 0;
constexpr int kNoService = -13;
constexpr int kBadArgument = -22;

// How long the teardown at process exit waits for a thread that holds g_clientLock.
constexpr std::chrono::milliseconds kTeardownLockWait{200};
// How often a thread waiting for g_clientLock checks whether the teardown has begun.
constexpr std::chrono::milliseconds kLockRecheckInterval{100};

#define JOV_LOGI(...) __android_log_print(ANDROID_LOG_INFO, kLogTag, __VA_ARGS__)
#define JOV_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, kLogTag, __VA_ARGS__)

// Set once static destruction has begun; never cleared.
std::atomic<bool> g_unloading{false};
// Set when the teardown holds g_clientLock for good, so the state may be destroyed.
std::atomic<bool> g_teardownOwnsLock{false};

bool Unloading() {
    return g_unloading.load(std::memory_order_acquire);
}

// g_clientLock: a POSIX mutex with default attributes (not recursive), and the rule that a due
// recovery takes it next. From the moment a death notice announces its recovery until that
// recovery has ended, an entry point neither takes the mutex nor keeps it: one that arrives waits
// on the gate (a condition variable of its own, never held across anything), and one that was
// already waiting in the mutex and gets it lets it go at once and joins them. So the recovery is
// the next holder that runs, however often the host calls in, and its own wait may give up the
// mutex now and then to look for the teardown without losing that place.
class CAPABILITY("mutex") ClientLock {
public:
    ClientLock() {
        pthread_mutex_init(&mMutex, nullptr);
        pthread_mutex_init(&mGateMutex, nullptr);
        pthread_cond_init(&mGateChanged, nullptr);
    }
    // Deliberately not destroyed (see the static initialisation order below).
    ~ClientLock() = default;
    ClientLock(const ClientLock&) = delete;
    ClientLock& operator=(const ClientLock&) = delete;

    // An entry point's way in: takes the lock, waiting as long as another thread holds it or a
    // recovery is due, unless the teardown at process exit has begun: then returns false without
    // the lock (the teardown never releases it).
    bool LockUnlessUnloading() TRY_ACQUIRE(true) {
        // Uncontended and with nothing due, the lock is taken at once, without reading the clock.
        if (mHoldOff.load(std::memory_order_acquire) == 0 && pthread_mutex_trylock(&mMutex) == 0) {
            if (mHoldOff.load(std::memory_order_acquire) == 0) return true;
            pthread_mutex_unlock(&mMutex);
        }
        return LockAfterRecoveries();
    }

    // The recovery's way in, announced before it waits: from then on no entry point takes the
    // lock ahead of it. False (without the lock) once the teardown has begun.
    bool LockForRecovery() TRY_ACQUIRE(true) {
        ChangeRecoveriesDue(+1);
        JOV_TEST_HOOK(g_jovRecoveryAnnouncedHook);
        for (;;) {
            if (!Unloading() &&
                (pthread_mutex_trylock(&mMutex) == 0 || LockWithin(kLockRecheckInterval))) {
                if (!Unloading()) return true;
                pthread_mutex_unlock(&mMutex);
            }
            if (Unloading()) {
                ChangeRecoveriesDue(-1);
                return false;
            }
        }
    }

    // Ends a recovery: the entry points waiting for it go on.
    void UnlockAfterRecovery() RELEASE() {
        ChangeRecoveriesDue(-1);
        pthread_mutex_unlock(&mMutex);
    }

    // Called once the teardown has begun (Unloading() is true): every wait gives up.
    void WakeForTeardown() {
        pthread_mutex_lock(&mGateMutex);
        mHoldOff.fetch_or(kTeardown, std::memory_order_acq_rel);
        pthread_cond_broadcast(&mGateChanged);
        pthread_mutex_unlock(&mGateMutex);
    }

    bool TryLockFor(std::chrono::milliseconds wait) TRY_ACQUIRE(true) { return LockWithin(wait); }

    void Unlock() RELEASE() { pthread_mutex_unlock(&mMutex); }

private:
    // mHoldOff: the number of recoveries announced and not yet ended, and the teardown's bit.
    static constexpr uint32_t kTeardown = 1u << 31;

    // Out of line, so that the way in of an uncontended entry point is its two loads and the
    // trylock, with nothing of the waits to set up.
    __attribute__((noinline)) bool LockAfterRecoveries() {
        for (;;) {
            if (!WaitWhileRecoveryDue()) return false;
            if (pthread_mutex_trylock(&mMutex) == 0 || LockWithin(kLockRecheckInterval)) {
                if (mHoldOff.load(std::memory_order_acquire) == 0) return true;
                // A recovery was announced while this thread waited in the mutex: it goes first.
                pthread_mutex_unlock(&mMutex);
            }
        }
    }

    // Waits while a recovery is due. False once the teardown has begun.
    bool WaitWhileRecoveryDue() {
        pthread_mutex_lock(&mGateMutex);
        uint32_t holdOff;
        while ((holdOff = mHoldOff.load(std::memory_order_acquire)) != 0 &&
               (holdOff & kTeardown) == 0) {
            JOV_TEST_HOOK(g_jovEntryPointSleepsHook);
            pthread_cond_wait(&mGateChanged, &mGateMutex);
        }
        pthread_mutex_unlock(&mGateMutex);
        return (holdOff & kTeardown) == 0;
    }

    void ChangeRecoveriesDue(int change) {
        pthread_mutex_lock(&mGateMutex);
        if (change > 0) {
            mHoldOff.fetch_add(1, std::memory_order_acq_rel);
        } else {
            mHoldOff.fetch_sub(1, std::memory_order_acq_rel);
            pthread_cond_broadcast(&mGateChanged);
        }
        pthread_mutex_unlock(&mGateMutex);
    }

    bool LockWithin(std::chrono::milliseconds wait) {
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        const long long ns = deadline.tv_nsec + static_cast<long long>(wait.count()) * 1000000LL;
        deadline.tv_sec += static_cast<time_t>(ns / 1000000000LL);
        deadline.tv_nsec = static_cast<long>(ns % 1000000000LL);
        int rc;
        do {
            rc = pthread_mutex_timedlock(&mMutex, &deadline);
        } while (rc == EINTR);
        return rc == 0;
    }

    pthread_mutex_t mMutex;
    std::atomic<uint32_t> mHoldOff{0};
    // Only for sleeping on mHoldOff; held for a few instructions at a time.
    pthread_mutex_t mGateMutex;
    pthread_cond_t mGateChanged;
};

// Releases g_clientLock, taken by LockUnlessUnloading, when the scope ends.
class SCOPED_CAPABILITY HeldClientLock {
public:
    explicit HeldClientLock(ClientLock& lock) REQUIRES(lock) : mLock(lock) {}
    ~HeldClientLock() RELEASE() { mLock.Unlock(); }
    HeldClientLock(const HeldClientLock&) = delete;
    HeldClientLock& operator=(const HeldClientLock&) = delete;

private:
    ClientLock& mLock;
};

// One backed-up switching-on command.
struct JovCmdParameter {
    std::string caller;
    std::string cmd;
    JovByteBuffer data;
};

// std::string compares its bytes as unsigned values, a proper prefix first: the order in which
// the tables are logged and replayed.
using CmdBackupTable = std::map<std::string, JovCmdParameter>;
using CallbackRegistry = std::map<std::string, JovEventCallback>;

// Storage whose static destruction does nothing: a thread still inside the library at process
// exit never meets a destroyed object. What it holds is torn down explicitly, when that is safe.
template <typename T>
class NeverDestroyed {
public:
    NeverDestroyed() : mValue() {}
    ~NeverDestroyed() {}
    NeverDestroyed(const NeverDestroyed&) = delete;
    NeverDestroyed& operator=(const NeverDestroyed&) = delete;

    T& operator*() { return mValue; }
    T* operator->() { return &mValue; }

private:
    union {
        T mValue;
    };
};

// The client state. The tables are created at static initialisation and destroyed at exit only
// when the teardown holds g_clientLock for good (otherwise a thread under the lock may still be
// using them, and they are left alive until the process ends).
extern ClientLock g_clientLock;
// The one current wrapper: its unique owner. Always the library's own binder wrapper, never a class
// derived from it, so the write path calls its operations directly, without the virtual dispatch.
NeverDestroyed<std::unique_ptr<AidlJovHalWrapper>> g_halWrapper GUARDED_BY(g_clientLock);
CmdBackupTable* g_cmdBackup PT_GUARDED_BY(g_clientLock) = nullptr;
CallbackRegistry* g_callbackMap PT_GUARDED_BY(g_clientLock) = nullptr;

// Stores the new wrapper first, then destroys the one held before.
void InstallWrapper(std::unique_ptr<AidlJovHalWrapper> wrapper) REQUIRES(g_clientLock) {
    g_halWrapper->reset(wrapper.release());
}

// Empties g_halWrapper first, then destroys the wrapper it held through the virtual destructor.
// A death notice in flight for that wrapper is the wrapper's own business: its destructor waits
// until the notice has stopped reading it.
void DestroyWrapper() REQUIRES(g_clientLock) {
    g_halWrapper->reset();
}

bool TeardownOwnsLock() {
    return g_teardownOwnsLock.load(std::memory_order_relaxed);
}

// Registers the destruction of the (empty) wrapper owner at unload.
class WrapperLifetime {
public:
    WrapperLifetime() = default;
    ~WrapperLifetime() NO_THREAD_SAFETY_ANALYSIS {
        if (TeardownOwnsLock()) DestroyWrapper();
    }
    WrapperLifetime(const WrapperLifetime&) = delete;
    WrapperLifetime& operator=(const WrapperLifetime&) = delete;
};

// Creates a table at static initialisation and registers its destruction.
template <typename T, T** kTable>
class TableLifetime {
public:
    TableLifetime() { *kTable = new T(); }
    ~TableLifetime() {
        if (TeardownOwnsLock()) {
            delete *kTable;
            *kTable = nullptr;
        }
    }
    TableLifetime(const TableLifetime&) = delete;
    TableLifetime& operator=(const TableLifetime&) = delete;
};

// Marks the teardown and keeps g_clientLock for good when it gets it within a bounded wait: from
// then on no thread touches the client state again.
class UnloadSentinel {
public:
    UnloadSentinel() = default;
    ~UnloadSentinel() NO_THREAD_SAFETY_ANALYSIS {
        g_unloading.store(true, std::memory_order_release);
        g_clientLock.WakeForTeardown();
        if (g_clientLock.TryLockFor(kTeardownLockWait)) {
            g_teardownOwnsLock.store(true, std::memory_order_relaxed);
        }
    }
    UnloadSentinel(const UnloadSentinel&) = delete;
    UnloadSentinel& operator=(const UnloadSentinel&) = delete;
};

// Static initialisation in this order, destruction in reverse: the wrapper owner, the lock (never
// destroyed: a thread may still wait on it at exit, and the teardown keeps it locked; a mutex with
// default attributes owns no resources), the backup table, the registry, and last the sentinel.
WrapperLifetime g_halWrapperLifetime;
ClientLock g_clientLock;
TableLifetime<CmdBackupTable, &g_cmdBackup> g_cmdBackupLifetime;
TableLifetime<CallbackRegistry, &g_callbackMap> g_callbackMapLifetime;
UnloadSentinel g_unloadSentinel;

// The number of connections the guard has begun: which connection gave a switch's value.
uint64_t g_connection GUARDED_BY(g_clientLock) = 0;

// The feature switches' cache, read without the lock. A cached value belongs to the connection
// that fetched it: the flags are cleared when a new connection begins and when the death of the
// current one is handled, so no switch answers with a dead connection's value.
//
// Memory order. A fetch stores the value 0 first and then its flag (release); a switch loads the
// flag (acquire) and then the value. A thread that sees a fetch's flag so also sees its 0 (or the
// value cached after it), never the value of an earlier connection that lies before that 0: with
// two relaxed stores a core of weaker ordering (Arm) may see the new flag beside the old value.
// Clearing a flag is a release store, so that a fetch that sees the flag cleared stores its 0
// after every value of the dead connection. On AArch64 the acquire load is one LDAR instead of an
// LDR; on x86 both are a plain load.
std::atomic<bool> g_motionLoaded{false};
std::atomic<bool> g_arLoaded{false};
std::atomic<uint64_t> g_motionControl{0};
std::atomic<uint64_t> g_arControl{0};

void ServiceDiedNotify();

// From here on no switch answers with a value fetched before: the next call of each fetches, and
// a fetch still on its way stores nothing (its connection is no longer the current one).
void ForgetSwitches() REQUIRES(g_clientLock) {
    ++g_connection;
    g_motionLoaded.store(false, std::memory_order_release);
    g_arLoaded.store(false, std::memory_order_release);
}

// The connection guard's slow half: creates and connects a new wrapper. Blocks while a declared
// service is not running. 0, or -13 when none connected.
__attribute__((noinline)) int ConnectHalWrapper() REQUIRES(g_clientLock) {
    // Each connection fetches the switches anew, also when this attempt fails.
    ForgetSwitches();
    std::unique_ptr<AidlJovHalWrapper> wrapper(new AidlJovHalWrapper());
    if (!wrapper->Connect(ServiceDiedNotify)) {
        JOV_LOGE("jov getService failed !");
        return kNoService;
    }
    InstallWrapper(std::move(wrapper));
    return kOk;
}

// The connection guard: makes sure a wrapper is installed, creating and connecting a new one when
// there is none. 0, or -13 when none connected.
inline int EnsureHalWrapper() REQUIRES(g_clientLock) {
    if (*g_halWrapper) return kOk;
    return ConnectHalWrapper();
}

bool IsSwitchOn(const std::string& cmd) {
    return cmd == "motion-on" || cmd == "camera-on";
}

bool IsSwitchOff(const std::string& cmd) {
    return cmd == "motion-off" || cmd == "camera-off";
}

// The backup step after a successful command with a non-empty payload: a switching-on command
// stores its entry, the matching switching-off command (same caller, family and first payload
// field) removes it; then the whole table is logged.
void BackupCommand(const std::string& callerText, const std::string& cmdText,
                   const std::string& payload) REQUIRES(g_clientLock) {
    if (callerText == "jovd") return;
    const size_t comma = payload.find(',');
    const size_t dash = cmdText.find('-');
    if (comma == std::string::npos || dash == std::string::npos) return;
    const std::string key = callerText + cmdText.substr(0, dash) + payload.substr(0, comma);
    if (IsSwitchOn(cmdText)) {
        (*g_cmdBackup)[key] =
            JovCmdParameter{callerText, cmdText, JovByteBuffer(payload.begin(), payload.end())};
    } else if (IsSwitchOff(cmdText)) {
        g_cmdBackup->erase(key);
    } else {
        return;
    }
    for (const auto& [entryKey, entry] : *g_cmdBackup) {
        JOV_LOGI("JovCmdBackup remain type: %s caller: %s cmd: %s", entryKey.c_str(),
                 entry.caller.c_str(), entry.cmd.c_str());
    }
}

// The registry keeps the host's last request for the name, whatever the service answers.
int JovSetCallbackInner(const char* name, JovEventCallback fn) REQUIRES(g_clientLock) {
    if (EnsureHalWrapper() != kOk) return kNoService;
    g_callbackMap->erase(name);
    if (fn != nullptr) g_callbackMap->emplace(name, fn);
    return (*g_halWrapper)->SetJOVCallback(name, fn);
}

// len is never negative here, and data points to len bytes when len is positive.
int JovRunCommandInner(const char* caller, const char* cmd, const uint8_t* data, int len,
                       JovByteBuffer& out) REQUIRES(g_clientLock) {
    if (EnsureHalWrapper() != kOk) return kNoService;
    // The command as sent: the host may pass out's own bytes as caller, cmd or data, and the
    // reply rewrites (or reallocates) out before the backup step reads them.
    const std::string callerText(caller);
    const std::string cmdText(cmd);
    const std::string payload =
        len > 0 ? std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))
                : std::string();
    const int result =
        (*g_halWrapper)
            ->RunJOVCommand(callerText.c_str(), cmdText.c_str(),
                            reinterpret_cast<const uint8_t*>(payload.data()), len, out);
    if (len == 0 || result != kOk) return result;
    BackupCommand(callerText, cmdText, payload);
    return kOk;
}

// Whether the command just sent through JovRunCommandInner got no answer from a live service:
// no wrapper could be connected (the guard failed and left none installed), or the instance had
// died before it answered. Such a command stays in the table, and a later recovery sends it again;
// at worst it reaches an instance once more. Anything a live instance answered, whatever the
// value (an error status and a failed transaction included), is its final word: the command is
// dropped.
bool NoLiveServiceAnswered() REQUIRES(g_clientLock) {
    return !*g_halWrapper || (*g_halWrapper)->LastCommandMetDeadService();
}

// Brings a new service instance into the state the host had set up: every callback registered
// again, then every backed-up command sent again. Blocks until the service is back (or fails to
// connect) with the lock held.
void RecoverLocked() REQUIRES(g_clientLock) {
    // The dead connection's switch values go first, even when nothing below connects.
    ForgetSwitches();
    JOV_LOGI("JovCmdRecover enter");
    const CmdBackupTable commands = std::exchange(*g_cmdBackup, CmdBackupTable());
    // Normally the wrapper whose death handling is calling us; it does not touch itself again.
    DestroyWrapper();
    const std::vector<std::pair<std::string, JovEventCallback>> callbacks(g_callbackMap->begin(),
                                                                          g_callbackMap->end());
    for (const auto& [name, fn] : callbacks) {
        JOV_LOGI("resetting callabck: %s to service", name.c_str());
        JovSetCallbackInner(name.c_str(), fn);
    }
    for (const auto& [key, command] : commands) {
        JovByteBuffer out;
        const int result =
            JovRunCommandInner(command.caller.c_str(), command.cmd.c_str(), command.data.data(),
                               static_cast<int>(command.data.size()), out);
        if (result != kOk && NoLiveServiceAnswered()) g_cmdBackup->emplace(key, command);
    }
    JOV_LOGI("JovCmdRecover outer");
}

void LogRecoveryStart() {
    JOV_LOGE("client pid: %d recv jov Service died, start recover !", static_cast<int>(getpid()));
}

// A connection whose call answered STATUS_DEAD_OBJECT is over, whether its service died or a live
// one passed that status on: binder fails every later call on it unsent, and no death notice
// comes while the service lives. Its recovery is due at once: the next locking entry point runs
// it first, before its own body, unless the connection's death notice has taken it (a real
// death); either way it runs once. The call that met the dead object returns its result at once,
// as before. The recovery destroys the wrapper, which drops the proxy and its link, so the next
// look-up gives a live proxy. It runs once per entry: a recovery whose own calls meet a dead
// object leaves the next one to the next entry point (or to the notice), never a loop.
__attribute__((noinline)) void RecoverLostConnection() REQUIRES(g_clientLock) {
    if (Unloading() || !(*g_halWrapper)->TakeRecovery()) return;
    LogRecoveryStart();
    RecoverLocked();
}

// Whether the current connection was lost to a dead-object answer.
bool LostByDeadObject() REQUIRES(g_clientLock) {
    return *g_halWrapper && (*g_halWrapper)->LostByDeadObjectHere();
}

// Every locking entry point's body is framed by these two: a due recovery of a connection lost to
// a dead-object answer runs first; and once the body's call has met one, the switches forget that
// connection's values at once.
void BeginBody() REQUIRES(g_clientLock) {
    if (LostByDeadObject()) RecoverLostConnection();
}

// For a body that has the installed wrapper at hand (not null).
int EndBody(const AidlJovHalWrapper* wrapper, int result) REQUIRES(g_clientLock) {
    if (wrapper->LostByDeadObjectHere()) ForgetSwitches();
    return result;
}

int EndBody(int result) REQUIRES(g_clientLock) {
    return *g_halWrapper ? EndBody(g_halWrapper->get(), result) : result;
}

// The death notification of every wrapper, called once on a binder thread after the wrapper has
// dropped its service reference. It may destroy that wrapper.
void ServiceDiedNotify() EXCLUDES(g_clientLock) {
    if (Unloading()) return;
    LogRecoveryStart();
    if (!g_clientLock.LockForRecovery()) return;
    RecoverLocked();
    if (LostByDeadObject()) ForgetSwitches();
    g_clientLock.UnlockAfterRecovery();
}

bool IsBadPayload(const uint8_t* data, int len) {
    return len < 0 || (data == nullptr && len > 0);
}

void LogMotionControl(uint64_t value) {
    JOV_LOGI("JovMotionEnable g_motionControl: %lu", static_cast<unsigned long>(value));
}

void LogArControl(uint64_t value) {
    JOV_LOGI("JovArEnable g_arControl: %lu", static_cast<unsigned long>(value));
}

int GetDataLocked(const char* name, int arg, JovByteBuffer& out) REQUIRES(g_clientLock) {
    if (EnsureHalWrapper() != kOk) return kNoService;
    return (*g_halWrapper)->GetJOVData(name, arg, out);
}

// A switch's fetch: JovGetData, noting the connection that answered.
int FetchSwitch(const char* dataName, JovByteBuffer& reply, uint64_t* connection) {
    if (!g_clientLock.LockUnlessUnloading()) return kNoService;
    HeldClientLock held(g_clientLock);
    BeginBody();
    const int result = EndBody(GetDataLocked(dataName, 0, reply));
    *connection = g_connection;
    return result;
}

// Caches a fetched value unless a newer connection has begun since `connection` answered (that
// connection cleared the flags, and its own value may be cached already). The check and the
// store are one step under the lock, so no connection can begin in between.
void StoreSwitch(std::atomic<uint64_t>& value, uint64_t fetched, uint64_t connection) {
    if (!g_clientLock.LockUnlessUnloading()) return;
    HeldClientLock held(g_clientLock);
    if (g_connection == connection) value.store(fetched, std::memory_order_relaxed);
}

// The fetch of a switch whose flag is false. The flag is set before the fetch, so a fetch that
// creates the wrapper (which clears the flags) is followed by another at the next call. Kept out
// of line: a cached switch is its flag test and its bit test, with nothing to set up.
__attribute__((noinline)) void FetchAndCacheSwitch(std::atomic<bool>& loaded,
                                                   std::atomic<uint64_t>& value,
                                                   const char* dataName,
                                                   void (*logValue)(uint64_t)) {
    // The 0 before the flag (see the memory order above the cache).
    value.store(0, std::memory_order_relaxed);
#ifdef JOV_TEST_HOOKS
    if (g_jovSwitchFetchBeginsHook != nullptr) g_jovSwitchFetchBeginsHook(dataName);
#endif
    loaded.store(true, std::memory_order_release);
    JovByteBuffer reply;
    uint64_t connection = 0;
    uint64_t fetched = 0;
    if (FetchSwitch(dataName, reply, &connection) == kOk && reply.size() == sizeof(uint64_t)) {
        // Little-endian: the first byte is the least significant.
        for (size_t i = 0; i < sizeof(uint64_t); ++i) {
            fetched |= static_cast<uint64_t>(reply[i]) << (8 * i);
        }
#ifdef JOV_TEST_HOOKS
        if (g_jovSwitchFetchedHook != nullptr) g_jovSwitchFetchedHook(dataName);
#endif
        StoreSwitch(value, fetched, connection);
    }
    logValue(fetched);
}

// A switch's value, fetched once per connection; a cached value is read without the lock.
uint64_t LoadSwitch(std::atomic<bool>& loaded, std::atomic<uint64_t>& value, const char* dataName,
                    void (*logValue)(uint64_t)) {
    if (!loaded.load(std::memory_order_acquire)) {
        FetchAndCacheSwitch(loaded, value, dataName, logValue);
    }
    return value.load(std::memory_order_relaxed);
}

}  // namespace

extern "C" {

JOV_EXPORT int JovSetCallback(const char* name, JovEventCallback fn) {
    if (name == nullptr) return kBadArgument;
    if (!g_clientLock.LockUnlessUnloading()) return kNoService;
    HeldClientLock held(g_clientLock);
    BeginBody();
    return EndBody(JovSetCallbackInner(name, fn));
}

JOV_EXPORT int JovRunCommand(const char* caller, const char* cmd, const uint8_t* data, int len,
                             JovByteBuffer& out) {
    if (caller == nullptr || cmd == nullptr || IsBadPayload(data, len)) return kBadArgument;
    if (!g_clientLock.LockUnlessUnloading()) return kNoService;
    HeldClientLock held(g_clientLock);
    BeginBody();
    return EndBody(JovRunCommandInner(caller, cmd, data, len, out));
}

JOV_EXPORT int JovRunCommandInt(const char* caller, const char* cmd, int a, int b) {
    if (caller == nullptr || cmd == nullptr) return kBadArgument;
    char payload[2 * 11 + 2];
    const int len = std::snprintf(payload, sizeof(payload), "%d,%d", a, b);
    if (!g_clientLock.LockUnlessUnloading()) return kNoService;
    HeldClientLock held(g_clientLock);
    JovByteBuffer scratch;
    BeginBody();
    return EndBody(
        JovRunCommandInner(caller, cmd, reinterpret_cast<const uint8_t*>(payload), len, scratch));
}

JOV_EXPORT int JovRunCommandStr(const char* caller, const char* cmd, const char* str) {
    if (caller == nullptr || cmd == nullptr) return kBadArgument;
    const size_t length = str == nullptr ? 0 : std::strlen(str);
    if (length > static_cast<size_t>(INT_MAX)) return kBadArgument;
    if (!g_clientLock.LockUnlessUnloading()) return kNoService;
    HeldClientLock held(g_clientLock);
    JovByteBuffer scratch;
    BeginBody();
    return EndBody(JovRunCommandInner(caller, cmd, reinterpret_cast<const uint8_t*>(str),
                                      static_cast<int>(length), scratch));
}

JOV_EXPORT int JovGetData(const char* name, int arg, JovByteBuffer& out) {
    if (name == nullptr) return kBadArgument;
    if (!g_clientLock.LockUnlessUnloading()) return kNoService;
    HeldClientLock held(g_clientLock);
    BeginBody();
    return EndBody(GetDataLocked(name, arg, out));
}

JOV_EXPORT int JovFmsqWriter(uint8_t* data, int len) {
    if (!g_clientLock.LockUnlessUnloading()) return kNoService;
    HeldClientLock held(g_clientLock);
    BeginBody();
    if (EnsureHalWrapper() != kOk) return kNoService;
    if (data == nullptr || len == 0) {
        JOV_LOGE("JovFmsqWriter data is nullptr or len %d ?= 0", len);
        return kNoService;
    }
    // The body's call cannot change which wrapper is installed.
    AidlJovHalWrapper* wrapper = g_halWrapper->get();
    return EndBody(wrapper, wrapper->WriteFmqData(data, len));
}

JOV_EXPORT int JovMotionEnable(int bit) {
    const uint64_t mask =
        LoadSwitch(g_motionLoaded, g_motionControl, "motion_config", LogMotionControl);
    return static_cast<int>((mask >> (static_cast<unsigned>(bit) & 63u)) & 1u);
}

JOV_EXPORT int JovArEnable() {
    const uint64_t value = LoadSwitch(g_arLoaded, g_arControl, "ar_config", LogArControl);
    return value != 0 ? 1 : 0;
}

}  // extern "C"

#ifdef JOV_TEST_HOOKS
void (*g_jovSwitchFetchedHook)(const char* dataName) = nullptr;
void (*g_jovSwitchFetchBeginsHook)(const char* dataName) = nullptr;
void (*g_jovRecoveryAnnouncedHook)() = nullptr;
void (*g_jovEntryPointSleepsHook)() = nullptr;
#endif
