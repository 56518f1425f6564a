// AIBinder: classes, objects and proxies, transactions, weak references and death links.

#include <android/binder_ibinder.h>
#include <android/binder_shell.h>
#include <android/log.h>
#include <fcntl.h>
#include <sim/Trace.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Internal.h"

using sim::Process;
using sim::internal::Deferred;
using sim::internal::Link;
using sim::internal::LinkState;
using sim::internal::Lock;
using sim::internal::Txn;

namespace sim {
namespace internal {

binder_status_t DispatchLocal(AIBinder* object, transaction_code_t code, const AParcel* in,
                              AParcel* reply) {
    if (code < FIRST_CALL_TRANSACTION || code > LAST_CALL_TRANSACTION) {
        return STATUS_UNKNOWN_TRANSACTION;
    }
    AParcel_setDataPosition(in, 0);
    binder_status_t status = CheckInterfaceToken(in, object->clazz->descriptor);
    if (status != STATUS_OK) return status;
    // A handler's status outside the known set reaches the caller as STATUS_UNKNOWN_ERROR.
    return PruneStatus(object->clazz->onTransact(object, code, in, reply));
}

namespace {

constexpr const char* kTag = "libbinder_ndk";
constexpr transaction_code_t kDumpTransaction = ('_' << 24) | ('D' << 16) | ('M' << 8) | 'P';
constexpr binder_flags_t kAllowedFlags =
    FLAG_ONEWAY | 0x20 /* clear buffer */ | 0x10000000 /* private vendor */;

// Holds a strong reference for a task; released wherever the task is destroyed.
class StrongRef {
public:
    explicit StrongRef(AIBinder* binder) : mBinder(binder) {}
    ~StrongRef() { AIBinder_decStrong(mBinder); }
    StrongRef(const StrongRef&) = delete;
    StrongRef& operator=(const StrongRef&) = delete;

private:
    AIBinder* mBinder;
};

// Runs the oneway calls queued on `object`, one at a time and in order.
void DrainOneway(AIBinder* object) {
    while (true) {
        std::shared_ptr<Txn> txn;
        {
            std::lock_guard<std::mutex> lock(Lock());
            if (object->oneway.empty() || object->dead) {
                object->onewayActive = false;
                break;
            }
            txn = std::move(object->oneway.front());
            object->oneway.pop_front();
        }
        // The callee of a oneway call does not learn the caller's pid.
        ScopedCallingIdentity identity({0, txn->caller->uid});
        AParcel* reply = AParcel_create();
        txn->work(*txn, reply);
        AParcel_delete(reply);
    }
}

void RunSync(const std::shared_ptr<Txn>& txn) {
    {
        std::lock_guard<std::mutex> lock(txn->mutex);
        if (txn->aborted) return;
    }
    AParcel* reply = AParcel_create();
    binder_status_t status;
    {
        ScopedCallingIdentity identity({txn->caller->pid, txn->caller->uid});
        status = txn->work(*txn, reply);
    }
    if (status == STATUS_OK && ParcelSize(reply) > kMaxTransactionBytes) {
        status = STATUS_FAILED_TRANSACTION;
    }
    if (status != STATUS_OK) {
        AParcel_delete(reply);
        reply = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(Lock());
        txn->target->inflight.erase(txn.get());
    }
    {
        std::lock_guard<std::mutex> lock(txn->mutex);
        if (!txn->aborted) {
            txn->status = status;
            txn->reply = reply;
            reply = nullptr;
            txn->done = true;
            txn->cv.notify_all();
        }
    }
    // A reply that nobody waits for any more is discarded.
    AParcel_delete(reply);
}

binder_status_t DispatchTxn(Txn& txn, AParcel* reply) {
    return DispatchLocal(txn.object, txn.code, txn.in, reply);
}

// What a oneway transaction holds of its target's asynchronous space while it is pending: its data
// and its object offsets, each rounded up to 8 bytes, and the driver's record.
size_t AsyncCost(const AParcel* request) {
    auto roundUp = [](size_t n) { return (n + 7) & ~static_cast<size_t>(7); };
    return roundUp(ParcelSize(request)) + roundUp(ParcelObjectCount(request) * sizeof(uint64_t)) +
           kAsyncTransactionOverhead;
}

// A call through a proxy that failed for a dead object: the proxy now knows, and is dead for good
// (every later transaction on it fails unsent), whoever produced that status.
void MarkDeadLocked(AIBinder* binder) {
    if (binder->isProxy) binder->knownDead = true;
}

// A transaction from the calling thread's process into the process that owns the object behind
// `binder`. Takes ownership of `request`.
binder_status_t TransactRemote(AIBinder* binder, transaction_code_t code, AParcel* request,
                               AParcel** out, binder_flags_t flags,
                               std::function<binder_status_t(Txn&, AParcel*)> work) {
    Process* caller = Current();
    auto txn = std::make_shared<Txn>();
    const bool oneway = (flags & FLAG_ONEWAY) != 0;
    Deferred deferred;
    {
        std::lock_guard<std::mutex> lock(Lock());
        AIBinder* object = ObjectOfLocked(binder);
        bool reachable = caller->alive &&
                         (!binder->isProxy || (binder->holdsObject && !binder->knownDead)) &&
                         !object->dead && !object->destroyed && object->owner->alive;
        if (!reachable) {
            MarkDeadLocked(binder);
            deferred.Add([request] { AParcel_delete(request); });
            return STATUS_DEAD_OBJECT;
        }
        if (ParcelSize(request) > kMaxTransactionBytes) {
            deferred.Add([request] { AParcel_delete(request); });
            return STATUS_FAILED_TRANSACTION;
        }
        Process* target = object->owner.get();
        if (oneway) {
            // A oneway call that finds its target's asynchronous space full fails here; nothing
            // reaches the target. The space returns when the target has run the call.
            const size_t cost = AsyncCost(request);
            if (target->asyncSpaceUsed + cost > kAsyncSpaceBytes) {
                deferred.Add([request] { AParcel_delete(request); });
                return STATUS_FAILED_TRANSACTION;
            }
            target->asyncSpaceUsed += cost;
            txn->asyncCost = cost;
        }
        IncStrongLocked(object);
        txn->object = object;
        txn->target = target;
        txn->caller = caller->shared_from_this();
        txn->code = code;
        txn->flags = flags;
        txn->in = CopyParcelLocked(request, target);
        txn->work = std::move(work);
        deferred.Add([request] { AParcel_delete(request); });
        if (oneway) {
            object->oneway.push_back(txn);
            if (!object->onewayActive) {
                object->onewayActive = true;
                IncStrongLocked(object);
                auto ref = std::make_shared<StrongRef>(object);
                std::function<void()> task = [object, ref] { DrainOneway(object); };
                if (!target->pool.Post(std::move(task))) {
                    object->onewayActive = false;
                    deferred.Add([task = std::move(task)] {});
                }
            }
        } else {
            target->inflight.insert(txn.get());
            std::function<void()> task = [txn] { RunSync(txn); };
            if (!target->pool.Post(std::move(task))) {
                target->inflight.erase(txn.get());
                deferred.Add([task = std::move(task)] {});
                return STATUS_DEAD_OBJECT;
            }
        }
    }
    deferred.Run();
    if (oneway) {
        *out = AParcel_create();
        return STATUS_OK;
    }
    {
        std::unique_lock<std::mutex> lock(txn->mutex);
        txn->cv.wait(lock, [&] { return txn->done || txn->aborted; });
    }
    std::lock_guard<std::mutex> lock(Lock());
    if (!txn->aborted && txn->status != STATUS_OK) {
        // A live callee that answers STATUS_DEAD_OBJECT kills the proxy as a death does; no
        // death notice comes for it.
        if (txn->status == STATUS_DEAD_OBJECT) MarkDeadLocked(binder);
        return txn->status;
    }
    if (txn->aborted) {
        MarkDeadLocked(binder);
        return STATUS_DEAD_OBJECT;
    }
    if (!caller->alive) return STATUS_DEAD_OBJECT;
    *out = CopyParcelLocked(txn->reply, caller);
    return STATUS_OK;
}

// True when a transaction on `binder` from this thread runs directly (its own local object).
bool IsDirect(const AIBinder* binder) {
    return !binder->isProxy && binder->owner.get() == Current();
}

}  // namespace
}  // namespace internal
}  // namespace sim

using sim::internal::Current;

AIBinder_Class* AIBinder_Class_define(const char* interfaceDescriptor,
                                      AIBinder_Class_onCreate onCreate,
                                      AIBinder_Class_onDestroy onDestroy,
                                      AIBinder_Class_onTransact onTransact) {
    if (interfaceDescriptor == nullptr || onCreate == nullptr || onDestroy == nullptr ||
        onTransact == nullptr) {
        return nullptr;
    }
    // Classes live as long as the program; the list keeps them reachable (for leak checkers).
    static std::mutex* lock = new std::mutex();
    static auto* classes = new std::vector<std::unique_ptr<AIBinder_Class>>();
    auto clazz = std::make_unique<AIBinder_Class>();
    clazz->descriptor = interfaceDescriptor;
    clazz->onCreate = onCreate;
    clazz->onDestroy = onDestroy;
    clazz->onTransact = onTransact;
    std::lock_guard<std::mutex> guard(*lock);
    classes->push_back(std::move(clazz));
    return classes->back().get();
}

void AIBinder_Class_setOnDump(AIBinder_Class* clazz, AIBinder_onDump onDump) {
    if (clazz != nullptr) clazz->onDump = onDump;
}

void AIBinder_Class_setHandleShellCommand(AIBinder_Class* clazz,
                                          AIBinder_handleShellCommand handleShellCommand) {
    if (clazz != nullptr) clazz->onShellCommand = handleShellCommand;
}

const char* AIBinder_Class_getDescriptor(const AIBinder_Class* clazz) {
    return clazz != nullptr ? clazz->descriptor.c_str() : nullptr;
}

AIBinder* AIBinder_new(const AIBinder_Class* clazz, void* args) {
    if (clazz == nullptr) return nullptr;
    void* userData = clazz->onCreate != nullptr ? clazz->onCreate(args) : nullptr;
    auto* binder = new AIBinder();
    binder->clazz = clazz;
    binder->userData = userData;
    binder->strong = 1;
    std::lock_guard<std::mutex> lock(Lock());
    Process* owner = Current();
    binder->owner = owner->shared_from_this();
    // Whatever a killed process creates is dead from the start.
    if (owner->alive) {
        owner->objects.insert(binder);
    } else {
        binder->dead = true;
    }
    return binder;
}

bool AIBinder_isRemote(const AIBinder* binder) {
    return binder != nullptr && binder->isProxy;
}

// A proxy reports what its process last learnt: alive until the death notice has been processed
// or a call on it failed for the dead object.
bool AIBinder_isAlive(const AIBinder* binder) {
    if (binder == nullptr) return false;
    std::lock_guard<std::mutex> lock(Lock());
    if (binder->isProxy) return !binder->knownDead;
    return !binder->dead;
}

binder_status_t AIBinder_ping(AIBinder* binder) {
    if (binder == nullptr) return STATUS_UNEXPECTED_NULL;
    std::lock_guard<std::mutex> lock(Lock());
    AIBinder* object = sim::internal::ObjectOfLocked(binder);
    if (binder->isProxy &&
        (binder->knownDead || !Current()->alive || object->dead || !binder->holdsObject)) {
        sim::internal::MarkDeadLocked(binder);
        return STATUS_DEAD_OBJECT;
    }
    return STATUS_OK;
}

binder_status_t AIBinder_dump(AIBinder* binder, int fd, const char** args, uint32_t numArgs) {
    if (binder == nullptr) return STATUS_UNEXPECTED_NULL;
    if (sim::internal::IsDirect(binder)) {
        AIBinder_onDump onDump = binder->clazz->onDump;
        return onDump != nullptr ? onDump(binder, fd, args, numArgs) : STATUS_OK;
    }
    std::vector<std::string> arguments;
    for (uint32_t i = 0; i < numArgs; ++i)
        arguments.emplace_back(args[i] != nullptr ? args[i] : "");
    int copy = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    auto work = [copy, arguments](Txn& txn, AParcel*) {
        std::vector<const char*> argv;
        for (const auto& a : arguments) argv.push_back(a.c_str());
        AIBinder_onDump onDump = txn.object->clazz->onDump;
        binder_status_t status = onDump != nullptr ? onDump(txn.object, copy, argv.data(),
                                                            static_cast<uint32_t>(argv.size()))
                                                   : STATUS_OK;
        return status;
    };
    AParcel* reply = nullptr;
    binder_status_t status = sim::internal::TransactRemote(binder, sim::internal::kDumpTransaction,
                                                           AParcel_create(), &reply, 0, work);
    AParcel_delete(reply);
    if (copy >= 0) ::close(copy);
    return status;
}

uid_t AIBinder_getCallingUid() {
    sim::internal::CallingIdentity identity;
    if (sim::internal::CurrentCallingIdentity(&identity)) return identity.uid;
    return Current()->uid;
}

pid_t AIBinder_getCallingPid() {
    sim::internal::CallingIdentity identity;
    if (sim::internal::CurrentCallingIdentity(&identity)) return identity.pid;
    return Current()->pid;
}

void AIBinder_incStrong(AIBinder* binder) {
    if (binder == nullptr) return;
    std::lock_guard<std::mutex> lock(Lock());
    if (binder->strong > 0) sim::internal::IncStrongLocked(binder);
}

void AIBinder_decStrong(AIBinder* binder) {
    if (binder == nullptr) return;
    Deferred deferred;
    {
        std::lock_guard<std::mutex> lock(Lock());
        sim::internal::DecStrongLocked(binder, deferred);
    }
    deferred.Run();
}

int32_t AIBinder_debugGetRefCount(AIBinder* binder) {
    if (binder == nullptr) return -1;
    std::lock_guard<std::mutex> lock(Lock());
    return binder->strong;
}

bool AIBinder_associateClass(AIBinder* binder, const AIBinder_Class* clazz) {
    if (binder == nullptr || clazz == nullptr) return false;
    std::lock_guard<std::mutex> lock(Lock());
    // A local binder takes only the class it was made with: another class object, even of the
    // same descriptor, is refused.
    if (!binder->isProxy) {
        if (binder->clazz == clazz) return true;
        if (binder->clazz->descriptor == clazz->descriptor) {
            __android_log_print(ANDROID_LOG_ERROR, sim::internal::kTag,
                                "associateClass: class descriptor collision on '%s': a local "
                                "binder takes only the class object it was made with",
                                clazz->descriptor.c_str());
        }
        return false;
    }
    // A proxy answers at once when it has this class or one of the same descriptor, dead or
    // alive, and keeps the first class it was associated with.
    if (binder->associated != nullptr) {
        return binder->associated == clazz || binder->associated->descriptor == clazz->descriptor;
    }
    // Otherwise it asks the remote for its descriptor: a transaction, which a dead remote fails.
    if (binder->knownDead || binder->object->dead || !Current()->alive || !binder->holdsObject) {
        sim::internal::MarkDeadLocked(binder);
        return false;
    }
    if (binder->object->clazz->descriptor != clazz->descriptor) return false;
    binder->associated = clazz;
    return true;
}

const AIBinder_Class* AIBinder_getClass(AIBinder* binder) {
    if (binder == nullptr) return nullptr;
    if (!binder->isProxy) return binder->clazz;
    std::lock_guard<std::mutex> lock(Lock());
    return binder->associated;
}

void* AIBinder_getUserData(AIBinder* binder) {
    if (binder == nullptr || binder->isProxy) return nullptr;
    return binder->userData;
}

binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in) {
    if (binder == nullptr || in == nullptr) return STATUS_UNEXPECTED_NULL;
    const AIBinder_Class* clazz = AIBinder_getClass(binder);
    if (clazz == nullptr) return STATUS_INVALID_OPERATION;
    AParcel* parcel = AParcel_create();
    binder_status_t status = sim::internal::WriteInterfaceToken(parcel, clazz->descriptor.c_str());
    if (status != STATUS_OK) {
        AParcel_delete(parcel);
        return status;
    }
    sim::internal::SetParcelBinder(parcel, binder);
    *in = parcel;
    return STATUS_OK;
}

binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code, AParcel** in,
                                  AParcel** out, binder_flags_t flags) {
    AParcel* request = nullptr;
    if (in != nullptr) {
        request = *in;
        *in = nullptr;
    }
    // The code is checked before anything else: only user transactions leave from here, to a
    // live binder or a dead one. The flags come next, before the null arguments.
    if (code < FIRST_CALL_TRANSACTION || code > LAST_CALL_TRANSACTION) {
        AParcel_delete(request);
        return STATUS_UNKNOWN_TRANSACTION;
    }
    if ((flags & ~sim::internal::kAllowedFlags) != 0) {
        AParcel_delete(request);
        return STATUS_BAD_VALUE;
    }
    if (binder == nullptr || request == nullptr || out == nullptr) {
        AParcel_delete(request);
        return STATUS_UNEXPECTED_NULL;
    }
    // Only a parcel prepared for this very binder may be sent on it.
    if (sim::internal::ParcelBinder(request) != binder) {
        AParcel_delete(request);
        return STATUS_BAD_VALUE;
    }
    if (AIBinder_getClass(binder) == nullptr) {
        AParcel_delete(request);
        return STATUS_INVALID_OPERATION;
    }
    if (sim::internal::IsDirect(binder)) {
        // A local object: onTransact runs on this thread, as a local binder call does.
        AParcel* reply = AParcel_create();
        binder_status_t status = sim::internal::DispatchLocal(binder, code, request, reply);
        AParcel_delete(request);
        if (status != STATUS_OK) {
            AParcel_delete(reply);
            return status;
        }
        AParcel_setDataPosition(reply, 0);
        *out = reply;
        return STATUS_OK;
    }
    return sim::internal::TransactRemote(binder, code, request, out, flags,
                                         sim::internal::DispatchTxn);
}

AIBinder_Weak* AIBinder_Weak_new(AIBinder* binder) {
    if (binder == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(Lock());
    sim::internal::IncWeakLocked(binder);
    return new AIBinder_Weak{binder};
}

void AIBinder_Weak_delete(AIBinder_Weak* weakBinder) {
    if (weakBinder == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(Lock());
        sim::internal::DecWeakLocked(weakBinder->binder);
    }
    delete weakBinder;
}

AIBinder* AIBinder_Weak_promote(AIBinder_Weak* weakBinder) {
    if (weakBinder == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(Lock());
    AIBinder* binder = weakBinder->binder;
    if (binder->strong <= 0) return nullptr;
    sim::internal::IncStrongLocked(binder);
    return binder;
}

AIBinder_DeathRecipient* AIBinder_DeathRecipient_new(
    AIBinder_DeathRecipient_onBinderDied onBinderDied) {
    if (onBinderDied == nullptr) return nullptr;
    auto* recipient = new AIBinder_DeathRecipient();
    recipient->onDied = onBinderDied;
    return recipient;
}

void AIBinder_DeathRecipient_setOnUnlinked(AIBinder_DeathRecipient* recipient,
                                           AIBinder_DeathRecipient_onBinderUnlinked onUnlinked) {
    if (recipient == nullptr) return;
    std::lock_guard<std::mutex> lock(Lock());
    recipient->onUnlinked = onUnlinked;
}

void AIBinder_DeathRecipient_delete(AIBinder_DeathRecipient* recipient) {
    if (recipient == nullptr) return;
    Deferred deferred;
    {
        std::lock_guard<std::mutex> lock(Lock());
        recipient->deleted = true;
        std::vector<std::shared_ptr<Link>> links;
        for (const auto& weak : recipient->links) {
            if (auto link = weak.lock()) links.push_back(link);
        }
        // Links not yet delivering end now; a notice being delivered ends after its callback.
        for (const auto& link : links) {
            if (link->state == LinkState::kLinked) sim::internal::CancelLinkLocked(link, deferred);
        }
        // Links whose proxy went end now too, and only now.
        std::vector<std::shared_ptr<Link>> held;
        held.swap(recipient->held);
        for (const auto& link : held) sim::internal::EndHeldLinkLocked(link, deferred);
        if (--recipient->refs == 0) delete recipient;
    }
    deferred.Run();
}

binder_status_t AIBinder_linkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient,
                                     void* cookie) {
    if (binder == nullptr || recipient == nullptr) return STATUS_UNEXPECTED_NULL;
    sim::internal::RunBeforeLinkToDeathHook(binder);
    binder_status_t status;
    AIBinder_DeathRecipient_onBinderUnlinked onUnlinked;
    Deferred deferred;
    {
        std::lock_guard<std::mutex> lock(Lock());
        onUnlinked = recipient->onUnlinked;
        if (!binder->isProxy) {
            status = STATUS_INVALID_OPERATION;
        } else if (binder->obituariesSent || !Current()->alive || !binder->holdsObject) {
            // Only a proxy whose death notices have been sent refuses: one whose remote died
            // unnoticed links, and its notice follows at once.
            status = STATUS_DEAD_OBJECT;
        } else {
            auto link = std::make_shared<Link>();
            link->proxy = binder;
            link->recipient = recipient;
            link->cookie = cookie;
            link->onDied = recipient->onDied;
            link->onUnlinked = onUnlinked;
            binder->links.push_back(link);
            sim::internal::IncWeakLocked(binder);
            ++recipient->refs;
            recipient->links.push_back(link);
            if (binder->object->dead) sim::internal::QueueDeathLocked(binder, deferred);
            status = STATUS_OK;
        }
    }
    deferred.Run();
    if (status == STATUS_OK) sim::internal::WarnOfLinkWithoutThreadPool();
    sim::TraceRecord({sim::TraceKind::kLinkToDeath, "", binder, cookie, status});
    // A link that fails still ends with onUnlinked, before this returns.
    if (status != STATUS_OK && onUnlinked != nullptr) onUnlinked(cookie);
    return status;
}

binder_status_t AIBinder_unlinkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient,
                                       void* cookie) {
    if (binder == nullptr || recipient == nullptr) return STATUS_UNEXPECTED_NULL;
    binder_status_t status = STATUS_NAME_NOT_FOUND;
    Deferred deferred;
    {
        std::lock_guard<std::mutex> lock(Lock());
        if (binder->isProxy) {
            std::shared_ptr<Link> delivering;
            std::shared_ptr<Link> cancellable;
            for (const auto& link : binder->links) {
                if (link->recipient != recipient || link->cookie != cookie) continue;
                if (link->state == LinkState::kDelivering) {
                    if (delivering == nullptr) delivering = link;
                } else if (link->state == LinkState::kLinked) {
                    cancellable = link;
                    break;
                }
            }
            // Once the proxy's notices are being sent, a link still waiting for its turn is
            // dropped undelivered, and the unlink reports the death.
            if (cancellable != nullptr) {
                sim::internal::CancelLinkLocked(cancellable, deferred);
                status = binder->obituariesSent ? STATUS_DEAD_OBJECT : STATUS_OK;
            } else if (delivering != nullptr) {
                status = STATUS_DEAD_OBJECT;
            }
        }
    }
    sim::TraceRecord({sim::TraceKind::kUnlinkToDeath, "", binder, cookie, status});
    deferred.Run();
    return status;
}
