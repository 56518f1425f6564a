// The processes of the simulation, reference counting of binder objects and proxies, and the
// kill of a process.

#include <sim/Runtime.h>
#include <sim/Trace.h>
#include <unistd.h>

#include <atomic>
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

// Allocated once and never destroyed: binder threads may still run while the program exits.
struct State {
    std::mutex lock;  // the runtime lock
    std::mutex processesLock;
    std::vector<ProcessRef> processes;  // every process ever made; they are never freed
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
        object->proxyList.erase(binder);
        delete binder;
        DecWeakLocked(object);
    } else {
        delete binder;
    }
}

// Ends a link that is on its proxy: removes it, drops its references and queues onUnlinked.
void EndLinkLocked(const std::shared_ptr<Link>& link, Deferred& deferred) {
    AIBinder* proxy = link->proxy;
    auto& links = proxy->links;
    for (auto it = links.begin(); it != links.end(); ++it) {
        if (*it == link) {
            links.erase(it);
            break;
        }
    }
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
    DecWeakLocked(proxy);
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
    static Process* client = [] {
        auto process =
            std::make_shared<Process>(static_cast<int32_t>(::getpid()), ::getuid(), "client", true);
        // Not the runtime lock: the client is first needed while that is held.
        std::lock_guard<std::mutex> lock(GetState().processesLock);
        GetState().processes.push_back(process);
        return process.get();
    }();
    return client;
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
    if (object->owner == process) {
        ++object->strong;
        return object;
    }
    AIBinder*& proxy = process->proxies[object];
    if (proxy == nullptr) {
        proxy = new AIBinder();
        proxy->isProxy = true;
        proxy->holder = process;
        proxy->object = object;
        proxy->holdsObject = true;
        ++object->strong;
        ++object->weak;
        object->proxyList.insert(proxy);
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
        Process* holder = binder->holder;
        auto it = holder->proxies.find(binder->object);
        if (it != holder->proxies.end() && it->second == binder) holder->proxies.erase(it);
        // A proxy that goes away takes its links with it (a notice being delivered finishes).
        std::vector<std::shared_ptr<Link>> links = binder->links;
        for (const auto& link : links) {
            if (link->state == LinkState::kLinked || link->state == LinkState::kPending) {
                link->state = LinkState::kCancelled;
                EndLinkLocked(link, deferred);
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

void DeliverDeath(const std::shared_ptr<Link>& link) {
    AIBinder* proxy;
    {
        std::lock_guard<std::mutex> lock(Lock());
        if (link->state != LinkState::kPending) return;
        link->state = LinkState::kDelivering;
        proxy = link->proxy;
    }
    TraceRecord({TraceKind::kDeathDelivered, "", proxy, link->cookie, 0});
    if (link->onDied != nullptr) link->onDied(link->cookie);
    Deferred deferred;
    {
        std::lock_guard<std::mutex> lock(Lock());
        link->state = LinkState::kDone;
        EndLinkLocked(link, deferred);
    }
    deferred.Run();
}

void Kill(Process* process) {
    Deferred deferred;
    std::vector<std::pair<Process*, std::shared_ptr<Link>>> deliveries;
    {
        std::lock_guard<std::mutex> lock(Lock());
        if (!process->alive || process->client) return;
        process->alive = false;

        for (AIBinder* object : process->objects) {
            object->dead = true;
            for (AIBinder* proxy : object->proxyList) {
                for (const auto& link : proxy->links) {
                    if (link->state == LinkState::kLinked && proxy->holder->alive) {
                        link->state = LinkState::kPending;
                        deliveries.emplace_back(proxy->holder, link);
                    }
                }
            }
            if (!object->oneway.empty()) {
                auto queued = std::make_shared<std::deque<std::shared_ptr<Txn>>>();
                queued->swap(object->oneway);
                deferred.Add([queued] { queued->clear(); });
            }
        }

        DropRegistrationsLocked(process, deferred);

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
    for (auto& [holder, link] : deliveries) {
        std::function<void()> task = [link = link] { DeliverDeath(link); };
        holder->pool.Post(std::move(task));
    }
    NotifyServiceWaiters();
    deferred.Run();
}

Txn::~Txn() {
    Deferred deferred;
    {
        std::lock_guard<std::mutex> lock(Lock());
        if (target != nullptr) target->inflight.erase(this);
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
    std::lock_guard<std::mutex> lock(state.processesLock);
    auto process = std::make_shared<Process>(state.nextPid++, internal::kSimulatedUid, name, false);
    state.processes.push_back(process);
    return process;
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

ScopedProcess::ScopedProcess(ProcessRef process) : mPrevious(CurrentProcess()) {
    internal::tCurrent = process != nullptr ? process.get() : internal::Client();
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
    Process* owner = internal::ObjectOfLocked(binder)->owner;
    return owner != nullptr ? owner->shared_from_this() : nullptr;
}

const void* ObjectId(const AIBinder* binder) {
    if (binder == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(Lock());
    return internal::ObjectOfLocked(binder);
}

bool OnBinderThread() {
    return internal::tBinderThread;
}

bool WaitClientIdle(std::chrono::milliseconds timeout) {
    return internal::Client()->pool.WaitIdle(timeout);
}

}  // namespace sim
