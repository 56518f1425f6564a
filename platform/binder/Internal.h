#pragma once

// Internal state of the binder runtime stand-in: processes, binder objects and proxies, parcels,
// death links and thread pools. Everything here is guarded by the one runtime lock (Lock()),
// except where a member says otherwise. Callbacks into user code (onCreate, onDestroy,
// onTransact, death and unlink callbacks, hooks) never run with the runtime lock held: work
// found under the lock is collected in a Deferred and run after unlocking.

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_shell.h>
#include <android/binder_status.h>
#include <sim/Runtime.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sim {
namespace internal {

// Binder's transaction buffer: no transaction or reply may carry more data.
inline constexpr size_t kMaxTransactionBytes = 1024 * 1024 - 8 * 1024;
// Binder threads a process may have besides the one ABinderProcess_startThreadPool starts, unless
// ABinderProcess_setThreadPoolMaxThreadCount says otherwise.
inline constexpr size_t kDefaultExtraThreads = 15;
// Oneway transactions into a process share half of its binder mapping.
inline constexpr size_t kAsyncSpaceBytes = kMaxTransactionBytes / 2;
// What a pending oneway transaction holds besides its data and object offsets (the driver's own
// record of the buffer).
inline constexpr size_t kAsyncTransactionOverhead = 96;

std::mutex& Lock();

// Work found under the runtime lock, run after it is released.
class Deferred {
public:
    Deferred() = default;
    ~Deferred() { Run(); }
    Deferred(const Deferred&) = delete;
    Deferred& operator=(const Deferred&) = delete;
    void Add(std::function<void()> fn) { mWork.push_back(std::move(fn)); }
    void Run();

private:
    std::vector<std::function<void()>> mWork;
};

// The binder threads of one process. Has its own lock, taken after the runtime lock when both
// are held; never takes the runtime lock itself.
class ThreadPool {
public:
    ThreadPool(Process* process, bool started);

    // Runs `task` on a binder thread: an idle one, or a new one while fewer than the maximum
    // exist. Before Start, tasks wait.
    // False (and the task left with the caller) once the process is dead.
    bool Post(std::function<void()>&& task);
    void Start();
    bool Started();
    // `extra` threads besides the first. Any count while no thread has started; afterwards it
    // may only grow.
    bool SetMaxThreads(size_t extra);
    // The process died: queued tasks are dropped (destroyed on this thread), idle threads end.
    void Stop();
    // The calling thread serves the pool until the process dies.
    void Join();
    bool WaitIdle(std::chrono::milliseconds timeout);

private:
    void SpawnLocked();
    void Serve();

    Process* const mProcess;
    std::mutex mLock;
    std::condition_variable mWake;
    std::condition_variable mIdle;
    std::deque<std::function<void()>> mTasks;
    size_t mThreads = 0;
    size_t mWaiting = 0;
    size_t mRunning = 0;
    size_t mMaxThreads = kDefaultExtraThreads + 1;
    bool mStarted;
    bool mStopped = false;
};

struct Txn;

}  // namespace internal

class Process : public std::enable_shared_from_this<Process> {
public:
    Process(int32_t pid, uid_t uid, std::string name, bool client);

    const int32_t pid;
    const uid_t uid;
    const std::string name;
    const bool client;

    bool alive = true;  // runtime lock
    // Proxies this process holds, by the object they refer to (runtime lock).
    std::map<AIBinder*, AIBinder*> proxies;
    // Live local objects of this process (runtime lock).
    std::set<AIBinder*> objects;
    // Synchronous transactions into this process not yet answered (runtime lock).
    std::set<internal::Txn*> inflight;
    // Bytes of the asynchronous buffer space held by pending oneway transactions (runtime lock).
    size_t asyncSpaceUsed = 0;

    internal::ThreadPool pool;
};

namespace internal {

Process* Current();
Process* Client();
// Warns on standard error, once per program, when the calling thread's process links to a death
// without a started binder thread pool: its death notices would wait for the pool.
void WarnOfLinkWithoutThreadPool();

// kLinked: on its proxy, waiting; kDelivering: its onBinderDied runs; kDone / kCancelled: off the
// proxy (delivered, or unlinked / dropped before its turn), ended; kHeld: off the proxy's list,
// whose last strong reference went, and still held by its recipient, which ends it when deleted
// (until then it keeps the proxy's memory, so a look-up hands back that very proxy).
enum class LinkState { kLinked, kDelivering, kDone, kCancelled, kHeld };

// One death link of a proxy (runtime lock).
struct Link {
    AIBinder* proxy;                     // holds a weak reference until the link ends
    AIBinder_DeathRecipient* recipient;  // holds one of its references
    void* cookie;
    AIBinder_DeathRecipient_onBinderDied onDied;
    AIBinder_DeathRecipient_onBinderUnlinked onUnlinked;
    LinkState state = LinkState::kLinked;
};

// A transaction (or dump) on its way to an object of another process.
struct Txn {
    ~Txn();

    AIBinder* object = nullptr;  // a strong reference, for the call
    Process* target = nullptr;   // the object's owner
    std::shared_ptr<Process> caller;
    transaction_code_t code = 0;
    binder_flags_t flags = 0;
    AParcel* in = nullptr;  // in the target's terms, owned
    std::function<binder_status_t(Txn&, AParcel* reply)> work;

    // Synchronous calls: the caller waits for done or aborted.
    std::mutex mutex;
    std::condition_variable cv;
    size_t asyncCost = 0;  // oneway: the target's asynchronous space it holds
    bool done = false;
    bool aborted = false;  // the target died
    binder_status_t status = STATUS_OK;
    AParcel* reply = nullptr;  // in the target's terms, owned
};

// The object behind a binder (itself when local). Runtime lock.
AIBinder* ObjectOfLocked(const AIBinder* binder);
// A strong reference to `object` in the terms of `process`: the object itself when the process
// owns it, else the process's proxy of it (created on demand). Null when the object is gone.
AIBinder* RefInLocked(Process* process, AIBinder* object);
void IncStrongLocked(AIBinder* binder);
void DecStrongLocked(AIBinder* binder, Deferred& deferred);
void IncWeakLocked(AIBinder* binder);
void DecWeakLocked(AIBinder* binder);

// Copies a parcel into the terms of `target`: binders translated, descriptors duplicated.
AParcel* CopyParcelLocked(const AParcel* parcel, Process* target);
size_t ParcelSize(const AParcel* parcel);
// Binders and file descriptors in the parcel.
size_t ParcelObjectCount(const AParcel* parcel);
binder_status_t WriteInterfaceToken(AParcel* parcel, const char* descriptor);
// Reads the token at the start of `parcel` and checks it names `descriptor`.
binder_status_t CheckInterfaceToken(const AParcel* parcel, const std::string& descriptor);
// The binder a parcel was prepared for by AIBinder_prepareTransaction (null for any other).
void SetParcelBinder(AParcel* parcel, const AIBinder* binder);
const AIBinder* ParcelBinder(const AParcel* parcel);

// Statuses outside the known set become STATUS_UNKNOWN_ERROR.
binder_status_t PruneStatus(binder_status_t status);
// A status as a reply's header carries it: the exception kept as sent (the getters fold an
// unknown one), the code only for EX_SERVICE_SPECIFIC.
AStatus* StatusFromReply(binder_exception_t exception, int32_t serviceSpecific,
                         const std::string& message);

// Runs the class's onTransact for a transaction that reached `object` in its own process.
binder_status_t DispatchLocal(AIBinder* object, transaction_code_t code, const AParcel* in,
                              AParcel* reply);

// Cancels a link that has not started delivering: removes it and queues its onUnlinked.
void CancelLinkLocked(const std::shared_ptr<Link>& link, Deferred& deferred);
// Ends a link its recipient held after its proxy went: queues its onUnlinked.
void EndHeldLinkLocked(const std::shared_ptr<Link>& link, Deferred& deferred);

// Queues the delivery of the death of the object behind `proxy` to its holder (once per proxy).
void QueueDeathLocked(AIBinder* proxy, Deferred& deferred);

// Kills a process (the runtime's part of sim::KillProcess).
void Kill(Process* process);

// The calling identity of the transaction running on this thread.
struct CallingIdentity {
    int32_t pid;
    uid_t uid;
};
class ScopedCallingIdentity {
public:
    explicit ScopedCallingIdentity(CallingIdentity identity);
    ~ScopedCallingIdentity();
    ScopedCallingIdentity(const ScopedCallingIdentity&) = delete;
    ScopedCallingIdentity& operator=(const ScopedCallingIdentity&) = delete;

private:
    bool mHadPrevious;
    CallingIdentity mPrevious;
};
bool CurrentCallingIdentity(CallingIdentity* identity);

void SetBinderThread(Process* process);

// Service manager part of a kill: it learns of the death asynchronously, as from a death notice of
// its own, and only then drops the registrations of the process's objects.
void ServiceManagerLearnsDeath(std::shared_ptr<Process> process);
// Wakes service-manager waiters (their process may have died).
void NotifyServiceWaiters();

// Hooks.
void RunAfterWaitForServiceHook(AIBinder* binder);
void RunBeforeLinkToDeathHook(AIBinder* binder);

}  // namespace internal
}  // namespace sim

struct AIBinder_Class {
    std::string descriptor;
    AIBinder_Class_onCreate onCreate = nullptr;
    AIBinder_Class_onDestroy onDestroy = nullptr;
    AIBinder_Class_onTransact onTransact = nullptr;
    AIBinder_onDump onDump = nullptr;
    AIBinder_handleShellCommand onShellCommand = nullptr;
};

// A local object or a proxy. All fields under the runtime lock. The memory lives while strong or
// weak references remain; a local object is destroyed (onDestroy) when its last strong reference
// goes, and every proxy of it counts as one.
struct AIBinder {
    bool isProxy = false;
    int32_t strong = 0;
    int32_t weak = 0;

    // Local object.
    const AIBinder_Class* clazz = nullptr;
    void* userData = nullptr;
    std::shared_ptr<sim::Process> owner;  // kept while the memory lives
    bool dead = false;                    // its process was killed
    bool destroyed = false;               // onDestroy ran (or is running)
    std::set<AIBinder*> proxyList;
    std::deque<std::shared_ptr<sim::internal::Txn>> oneway;
    bool onewayActive = false;

    // Proxy.
    std::shared_ptr<sim::Process> holder;  // kept while the memory lives
    AIBinder* object = nullptr;  // weak reference always, plus a strong one while holdsObject
    bool holdsObject = false;
    const AIBinder_Class* associated = nullptr;
    std::vector<std::shared_ptr<sim::internal::Link>> links;  // in link order
    bool deathQueued = false;     // a delivery of the object's death is queued or running
    bool obituariesSent = false;  // that delivery has begun: links now fail with DEAD_OBJECT
    // This process has learnt of the death (AIBinder_isAlive), or a call on the proxy returned
    // STATUS_DEAD_OBJECT: every later transaction fails unsent.
    bool knownDead = false;
};

struct AIBinder_Weak {
    AIBinder* binder;
};

// Lives while the user's handle (until AIBinder_DeathRecipient_delete) or any link refers to it.
struct AIBinder_DeathRecipient {
    AIBinder_DeathRecipient_onBinderDied onDied = nullptr;
    AIBinder_DeathRecipient_onBinderUnlinked onUnlinked = nullptr;
    int32_t refs = 1;
    bool deleted = false;
    std::vector<std::weak_ptr<sim::internal::Link>> links;
    // Links whose proxy went while they stood (or right after their notice): nobody was told, and
    // their onUnlinked runs only when the recipient is deleted. Each holds one of `refs`.
    std::vector<std::shared_ptr<sim::internal::Link>> held;
};
