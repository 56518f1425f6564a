// The processes of the simulation, reference counting of binder objects and proxies, and the
// kill of a process.

#include <sim/Runtime.h>
#include <sim/Trace.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "Internal.h"

namespace sim {

Process::Process(int32_t pid, uid_t uid, std::string name, bool client)
    : pid(pid), uid(uid), name(std::move(name)), client(client), pool(this, !client) {}

namespace internal {
namespace {

// Pids of simulated processes lie above any real pid (pid_max is at most 2^22).
constexpr int32_t kFirstSimulatedPid = 5000000;
constexpr uid_t kSimulatedUid = 1000;

// Allocated once and never destroyed: binder threads may still run while the program exits. A
// simulated process lives while anything refers to it: a ProcessRef, its binder threads, its
// objects and proxies, a transaction it made, the service manager's record of its death.
struct State {
    std::mutex lock;  // the runtime lock
    std::mutex processesLock;
    int32_t nextPid = kFirstSimulatedPid;
};

State& GetState() {
    static State* state = new State();
    return *state;
}

thread_local Process* tCurrent = nullptr;
thread_local bool tBinderThread = false;
thread_local bool tHasIdentity = false;
thread_local CallingIdentity tIdentity{0, 0};

void MaybeFreeLocked(AIBinder* binder) {
    if (binder->strong > 0 || binder->weak > 0) return;
    if (binder->isProxy) {
        AIBinder* object = binder->object;
        auto& proxies = binder->holder->proxies;
        auto it = proxies.find(object);
        if (it != proxies.end() && it->second == binder) proxies.erase(it);
        object->proxyList.erase(binder);
        delete binder;
        DecWeakLocked(object);
    } else {
        delete binder;
    }
}

// Takes a link off its proxy, releasing the proxy's weak reference.
void DetachLinkLocked(const std::shared_ptr<Link>& link) {
    AIBinder* proxy = link->proxy;
    auto& links = proxy->links;
    for (auto it = links.begin(); it != links.end(); ++it) {
        if (*it == link) {
            links.erase(it);
            break;
        }
    }
    link->proxy = nullptr;
    DecWeakLocked(proxy);
}

// A link that stood when its proxy's last strong reference went: off the proxy's list, telling
// no one; its recipient keeps it until deleted, and it keeps its weak reference on the proxy, so
// a look-up meanwhile hands back that very proxy, with its death state.
void HoldLinkLocked(const std::shared_ptr<Link>& link) {
    link->state = LinkState::kHeld;
    link->recipient->held.push_back(link);
    auto& links = link->proxy->links;
    for (auto it = links.begin(); it != links.end(); ++it) {
        if (*it == link) {
            links.erase(it);
            break;
        }
    }
}

// Ends a link: off its proxy (if still on it), drops its references and queues onUnlinked.
void EndLinkLocked(const std::shared_ptr<Link>& link, Deferred& deferred) {
    if (link->proxy != nullptr) DetachLinkLocked(link);
    if (link->onUnlinked != nullptr) {
        deferred.Add(
            [onUnlinked = link->onUnlinked, cookie = link->cookie] { onUnlinked(cookie); });
    }
    AIBinder_DeathRecipient* recipient = link->recipient;
    auto& recipientLinks = recipient->links;
    for (auto it = recipientLinks.begin(); it != recipientLinks.end();) {
        auto other = it->lock();
        if (other == nullptr || other == link) {
            it = recipientLinks.erase(it);
        } else {
            ++it;
        }
    }
    if (--recipient->refs == 0) delete recipient;
}

}  // namespace

std::mutex& Lock() {
    return GetState().lock;
}

void Deferred::Run() {
    while (!mWork.empty()) {
        std::vector<std::function<void()>> work;
        work.swap(mWork);
        for (auto& fn : work) fn();
        // Destroyed here, outside any lock, with whatever the functions captured.
        work.clear();
    }
}

Process* Client() {
    // Never destroyed: the client lives as long as the program.
    static ProcessRef* client = new ProcessRef(
        std::make_shared<Process>(static_cast<int32_t>(::getpid()), ::getuid(), "client", true));
    return client->get();
}

Process* Current() {
    return tCurrent != nullptr ? tCurrent : Client();
}

void SetBinderThread(Process* process) {
    tCurrent = process;
    tBinderThread = true;
}

ScopedCallingIdentity::ScopedCallingIdentity(CallingIdentity identity)
    : mHadPrevious(tHasIdentity), mPrevious(tIdentity) {
    tHasIdentity = true;
    tIdentity = identity;
}

ScopedCallingIdentity::~ScopedCallingIdentity() {
    tHasIdentity = mHadPrevious;
    tIdentity = mPrevious;
}

bool CurrentCallingIdentity(CallingIdentity* identity) {
    if (!tHasIdentity) return false;
    *identity = tIdentity;
    return true;
}

AIBinder* ObjectOfLocked(const AIBinder* binder) {
    if (binder == nullptr) return nullptr;
    return binder->isProxy ? binder->object : const_cast<AIBinder*>(binder);
}

AIBinder* RefInLocked(Process* process, AIBinder* object) {
    if (object == nullptr || object->destroyed || object->strong <= 0 || !process->alive) {
        return nullptr;
    }
    if (object->owner.get() == process) {
        ++object->strong;
        return object;
    }
    // A process has one proxy per object for as long as the proxy's memory lives: a proxy whose
    // last strong reference went, but which a weak one (a death notice being delivered, say)
    // still keeps, comes back with its class and its death state.
    AIBinder*& proxy = process->proxies[object];
    if (proxy == nullptr) {
        proxy = new AIBinder();
        proxy->isProxy = true;
        proxy->holder = process->shared_from_this();
        proxy->object = object;
        ++object->weak;
        object->proxyList.insert(proxy);
    }
    if (!proxy->holdsObject) {
        proxy->holdsObject = true;
        ++object->strong;
    }
    ++proxy->strong;
    return proxy;
}

void IncStrongLocked(AIBinder* binder) {
    ++binder->strong;
}

void IncWeakLocked(AIBinder* binder) {
    ++binder->weak;
}

void DecWeakLocked(AIBinder* binder) {
    if (binder->weak <= 0) return;
    --binder->weak;
    MaybeFreeLocked(binder);
}

void DecStrongLocked(AIBinder* binder, Deferred& deferred) {
    if (binder->strong <= 0) return;
    if (--binder->strong > 0) return;
    // Keeps the memory until this function is done with it.
    ++binder->weak;
    if (!binder->isProxy) {
        binder->destroyed = true;
        if (binder->owner != nullptr) binder->owner->objects.erase(binder);
        const AIBinder_Class* clazz = binder->clazz;
        void* userData = binder->userData;
        if (clazz->onDestroy != nullptr) {
            deferred.Add([clazz, userData] { clazz->onDestroy(userData); });
        }
    } else {
        // A proxy whose last strong reference goes drops its links without telling anyone: no
        // notice comes for them, and their recipient holds them until it is deleted. Once the
        // delivery of its death has begun, its notices were taken as a whole: every one still
        // waiting for its turn is delivered.
        std::vector<std::shared_ptr<Link>> links = binder->links;
        for (const auto& link : links) {
            if (link->state == LinkState::kLinked && !binder->obituariesSent) {
                HoldLinkLocked(link);
            }
        }
        if (binder->holdsObject) {
            binder->holdsObject = false;
            DecStrongLocked(binder->object, deferred);
        }
    }
    DecWeakLocked(binder);
}

void CancelLinkLocked(const std::shared_ptr<Link>& link, Deferred& deferred) {
    link->state = LinkState::kCancelled;
    EndLinkLocked(link, deferred);
}

void EndHeldLinkLocked(const std::shared_ptr<Link>& link, Deferred& deferred) {
    link->state = LinkState::kCancelled;
    EndLinkLocked(link, deferred);
}

namespace {

// A weak reference on a proxy, held by the task that delivers its death; released wherever the
// task is destroyed (never under the runtime lock).
class WeakProxyRef {
public:
    explicit WeakProxyRef(AIBinder* proxy) : mProxy(proxy) {}
    ~WeakProxyRef() {
        std::lock_guard<std::mutex> lock(Lock());
        DecWeakLocked(mProxy);
    }
    WeakProxyRef(const WeakProxyRef&) = delete;
    WeakProxyRef& operator=(const WeakProxyRef&) = delete;

private:
    AIBinder* mProxy;
};

// Delivers every death notice of one proxy, one after the other in link order, on this binder
// thread. Once it has begun, new links fail and unlinking a waiting link keeps it from its turn.
void DeliverDeath(AIBinder* proxy) {
    {
        std::lock_guard<std::mutex> lock(Lock());
        proxy->obituariesSent = true;
        proxy->knownDead = true;
    }
    while (true) {
        std::shared_ptr<Link> link;
        {
            std::lock_guard<std::mutex> lock(Lock());
            for (const auto& candidate : proxy->links) {
                if (candidate->state == LinkState::kLinked) {
                    link = candidate;
                    break;
                }
            }
            if (link == nullptr) return;
            link->state = LinkState::kDelivering;
        }
        TraceRecord({TraceKind::kDeathDelivered, "", proxy, link->cookie, 0});
        if (link->onDied != nullptr) link->onDied(link->cookie);
        Deferred deferred;
        {
            std::lock_guard<std::mutex> lock(Lock());
            // The link ends (onUnlinked) while the proxy is still referenced; a proxy released
            // meanwhile leaves it with its recipient, as a released proxy's standing links are.
            if (proxy->strong > 0 || link->recipient->deleted) {
                link->state = LinkState::kDone;
                EndLinkLocked(link, deferred);
            } else {
                HoldLinkLocked(link);
            }
        }
        deferred.Run();
    }
}

}  // namespace

void QueueDeathLocked(AIBinder* proxy, Deferred& deferred) {
    if (proxy->deathQueued || !proxy->holder->alive) return;
    proxy->deathQueued = true;
    IncWeakLocked(proxy);
    auto ref = std::make_shared<WeakProxyRef>(proxy);
    std::function<void()> task = [proxy, ref] { DeliverDeath(proxy); };
    if (!proxy->holder->pool.Post(std::move(task))) {
        // Destroyed after the runtime lock is released: it releases the weak reference.
        deferred.Add([task = std::move(task)] {});
    }
}

void Kill(Process* process) {
    Deferred deferred;
    {
        std::lock_guard<std::mutex> lock(Lock());
        if (!process->alive || process->client) return;
        process->alive = false;

        for (AIBinder* object : process->objects) {
            object->dead = true;
            // The driver tells each process that asked for it, on one of its binder threads;
            // a proxy without links learns of the death only when a call on it fails.
            for (AIBinder* proxy : object->proxyList) {
                if (!proxy->links.empty()) QueueDeathLocked(proxy, deferred);
            }
            if (!object->oneway.empty()) {
                auto queued = std::make_shared<std::deque<std::shared_ptr<Txn>>>();
                queued->swap(object->oneway);
                deferred.Add([queued] { queued->clear(); });
            }
        }

        for (Txn* txn : process->inflight) {
            std::lock_guard<std::mutex> txnLock(txn->mutex);
            txn->aborted = true;
            txn->cv.notify_all();
        }
        process->inflight.clear();

        // Every reference the process held on objects of other processes goes.
        std::map<AIBinder*, AIBinder*> proxies;
        proxies.swap(process->proxies);
        for (const auto& [object, proxy] : proxies) {
            if (proxy->holdsObject) {
                proxy->holdsObject = false;
                DecStrongLocked(object, deferred);
            }
        }
    }
    process->pool.Stop();
    ServiceManagerLearnsDeath(process->shared_from_this());
    NotifyServiceWaiters();
    deferred.Run();
}

Txn::~Txn() {
    Deferred deferred;
    {
        std::lock_guard<std::mutex> lock(Lock());
        if (target != nullptr) {
            target->inflight.erase(this);
            target->asyncSpaceUsed -= asyncCost;
        }
        if (object != nullptr) DecStrongLocked(object, deferred);
    }
    AParcel_delete(in);
    AParcel_delete(reply);
    deferred.Run();
}

}  // namespace internal

using internal::Lock;

ProcessRef ClientProcess() {
    return internal::Client()->shared_from_this();
}

ProcessRef CreateProcess(const std::string& name) {
    internal::Client();
    auto& state = internal::GetState();
    int32_t pid;
    {
        std::lock_guard<std::mutex> lock(state.processesLock);
        pid = state.nextPid++;
    }
    return std::make_shared<Process>(pid, internal::kSimulatedUid, name, false);
}

void KillProcess(const ProcessRef& process) {
    if (process != nullptr) internal::Kill(process.get());
}

bool IsAlive(const ProcessRef& process) {
    if (process == nullptr) return false;
    std::lock_guard<std::mutex> lock(Lock());
    return process->alive;
}

int32_t PidOf(const ProcessRef& process) {
    return process != nullptr ? process->pid : 0;
}

std::string NameOf(const ProcessRef& process) {
    return process != nullptr ? process->name : std::string();
}

ProcessRef CurrentProcess() {
    return internal::Current()->shared_from_this();
}

ScopedProcess::ScopedProcess(ProcessRef process)
    : mPrevious(CurrentProcess()), mCurrent(std::move(process)) {
    internal::tCurrent = mCurrent != nullptr ? mCurrent.get() : internal::Client();
}

ScopedProcess::~ScopedProcess() {
    internal::tCurrent = mPrevious.get();
}

std::thread StartThread(const ProcessRef& process, std::function<void()> fn) {
    return std::thread([process, fn = std::move(fn)] {
        ScopedProcess scope(process);
        fn();
    });
}

ProcessRef OwnerOf(const AIBinder* binder) {
    if (binder == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(Lock());
    return internal::ObjectOfLocked(binder)->owner;
}

const void* ObjectId(const AIBinder* binder) {
    if (binder == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(Lock());
    return internal::ObjectOfLocked(binder);
}

bool OnBinderThread() {
    return internal::tBinderThread;
}

struct BusyBinderThreads::State {
    std::mutex lock;
    std::condition_variable changed;
    size_t running = 0;
    bool released = false;
};

BusyBinderThreads::BusyBinderThreads(const ProcessRef& process, size_t count)
    : mState(std::make_shared<State>()) {
    for (size_t i = 0; i < count; ++i) {
        std::function<void()> task = [state = mState] {
            std::unique_lock<std::mutex> lock(state->lock);
            ++state->running;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return state->released; });
        };
        process->pool.Post(std::move(task));
    }
}

BusyBinderThreads::~BusyBinderThreads() {
    Release();
}

void BusyBinderThreads::Release() {
    std::lock_guard<std::mutex> lock(mState->lock);
    mState->released = true;
    mState->changed.notify_all();
}

bool BusyBinderThreads::WaitRunning(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mState->lock);
    return mState->changed.wait_for(lock, timeout, [&] { return mState->running >= count; });
}

bool WaitClientIdle(std::chrono::milliseconds timeout) {
    return internal::Client()->pool.WaitIdle(timeout);
}

}  // namespace sim
