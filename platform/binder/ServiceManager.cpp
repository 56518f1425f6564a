// The service manager: declared instances (the device manifest) and registered services. A
// registration holds a strong reference on the object. The service manager learns of a process's
// death as any process does, asynchronously, and drops its registrations only then: until it has,
// look-ups still hand out the dead binder.

#include <android/binder_manager.h>
#include <sim/Runtime.h>
#include <sim/Trace.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Internal.h"

namespace sim {
namespace internal {
namespace {

// How long the deprecated AServiceManager_getService waits for a service.
constexpr std::chrono::seconds kGetServiceWait{5};
// How long AServiceManager_waitForService waits for the registration notice before it looks again.
constexpr std::chrono::seconds kWaitForServiceRecheck{1};

// One AServiceManager_waitForService in progress: the service manager's notice of a registration
// reaches it as an incoming call on a binder thread of the waiting process.
struct Waiter {
    Process* process;
    std::string instance;
    bool notified = false;  // runtime lock
};

// Allocated once and never destroyed. Guarded by the runtime lock.
struct Services {
    std::map<std::string, AIBinder*> registered;  // objects, one strong reference each
    std::set<std::string> declared;
    std::condition_variable changed;
    std::set<std::shared_ptr<Waiter>> waiters;

    // Deaths the service manager has yet to process, in the order they happened.
    std::deque<std::shared_ptr<Process>> deaths;
    bool deathsHeld = false;
    bool processing = false;
    bool workerStarted = false;
    std::condition_variable deathsChanged;
};

Services& GetServices() {
    static Services* services = new Services();
    return *services;
}

struct Hooks {
    std::mutex lock;
    BinderHook afterWaitForService;
    BinderHook beforeLinkToDeath;
};

Hooks& GetHooks() {
    static Hooks* hooks = new Hooks();
    return *hooks;
}

// The registered object, as a reference in the caller's terms. Runtime lock.
AIBinder* LookUpLocked(const char* instance) {
    Process* caller = Current();
    if (!caller->alive) return nullptr;
    auto& registered = GetServices().registered;
    auto it = registered.find(instance);
    if (it == registered.end()) return nullptr;
    return RefInLocked(caller, it->second);
}

AIBinder* WaitBounded(const char* instance) {
    auto deadline = std::chrono::steady_clock::now() + kGetServiceWait;
    std::unique_lock<std::mutex> lock(Lock());
    while (true) {
        AIBinder* binder = LookUpLocked(instance);
        if (binder != nullptr || !Current()->alive) return binder;
        if (GetServices().changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            return LookUpLocked(instance);
        }
    }
}

// Waits for the registration notice, which needs a free binder thread of the waiting process to
// arrive; without one (the wait runs on the process's only binder thread, say) the waiter looks
// again once a second.
AIBinder* WaitForRegistration(const char* instance) {
    Services& services = GetServices();
    std::unique_lock<std::mutex> lock(Lock());
    AIBinder* binder = LookUpLocked(instance);
    if (binder != nullptr || !Current()->alive) return binder;
    auto waiter = std::make_shared<Waiter>();
    waiter->process = Current();
    waiter->instance = instance;
    services.waiters.insert(waiter);
    while (true) {
        services.changed.wait_for(lock, kWaitForServiceRecheck,
                                  [&] { return waiter->notified || !waiter->process->alive; });
        waiter->notified = false;
        binder = LookUpLocked(instance);
        if (binder != nullptr || !waiter->process->alive) break;
    }
    services.waiters.erase(waiter);
    return binder;
}

// Sends the registration notice of `instance` to every process waiting for it. Runtime lock.
void NotifyRegistrationLocked(const std::string& instance) {
    for (const auto& waiter : GetServices().waiters) {
        // A process that has no binder threads gets the notice only when it starts some; its
        // waiter looks again each second meanwhile.
        if (waiter->instance != instance || !waiter->process->pool.Started()) continue;
        std::function<void()> notice = [waiter] {
            std::lock_guard<std::mutex> lock(Lock());
            waiter->notified = true;
            GetServices().changed.notify_all();
        };
        // A task the pool refuses (its process died) holds nothing that needs the lock.
        waiter->process->pool.Post(std::move(notice));
    }
}

void DropRegistrationsLocked(Process* process, Deferred& deferred) {
    auto& registered = GetServices().registered;
    for (auto it = registered.begin(); it != registered.end();) {
        if (it->second->owner.get() == process) {
            DecStrongLocked(it->second, deferred);
            it = registered.erase(it);
        } else {
            ++it;
        }
    }
}

// The service manager's own thread: processes the deaths it was told of, one at a time.
void ProcessDeaths() {
    Services& services = GetServices();
    std::unique_lock<std::mutex> lock(Lock());
    while (true) {
        services.deathsChanged.wait(
            lock, [&] { return !services.deaths.empty() && !services.deathsHeld; });
        std::shared_ptr<Process> process = std::move(services.deaths.front());
        services.deaths.pop_front();
        services.processing = true;
        Deferred deferred;
        DropRegistrationsLocked(process.get(), deferred);
        lock.unlock();
        deferred.Run();
        process.reset();
        lock.lock();
        services.processing = false;
        services.deathsChanged.notify_all();
        services.changed.notify_all();
    }
}

}  // namespace

void ServiceManagerLearnsDeath(std::shared_ptr<Process> process) {
    Services& services = GetServices();
    std::lock_guard<std::mutex> lock(Lock());
    services.deaths.push_back(std::move(process));
    if (!services.workerStarted) {
        services.workerStarted = true;
        std::thread(ProcessDeaths).detach();
    }
    services.deathsChanged.notify_all();
}

void NotifyServiceWaiters() {
    GetServices().changed.notify_all();
}

void RunAfterWaitForServiceHook(AIBinder* binder) {
    BinderHook hook;
    {
        std::lock_guard<std::mutex> lock(GetHooks().lock);
        hook = GetHooks().afterWaitForService;
    }
    if (hook) hook(binder);
}

void RunBeforeLinkToDeathHook(AIBinder* binder) {
    BinderHook hook;
    {
        std::lock_guard<std::mutex> lock(GetHooks().lock);
        hook = GetHooks().beforeLinkToDeath;
    }
    if (hook) hook(binder);
}

}  // namespace internal

void DeclareInstance(const std::string& instance) {
    std::lock_guard<std::mutex> lock(internal::Lock());
    internal::GetServices().declared.insert(instance);
}

void UndeclareInstance(const std::string& instance) {
    std::lock_guard<std::mutex> lock(internal::Lock());
    internal::GetServices().declared.erase(instance);
}

void SetAfterWaitForServiceHook(BinderHook hook) {
    std::lock_guard<std::mutex> lock(internal::GetHooks().lock);
    internal::GetHooks().afterWaitForService = std::move(hook);
}

void SetBeforeLinkToDeathHook(BinderHook hook) {
    std::lock_guard<std::mutex> lock(internal::GetHooks().lock);
    internal::GetHooks().beforeLinkToDeath = std::move(hook);
}

size_t ServiceWaiters(const std::string& instance) {
    std::lock_guard<std::mutex> lock(internal::Lock());
    size_t count = 0;
    for (const auto& waiter : internal::GetServices().waiters)
        count += waiter->instance == instance;
    return count;
}

void HoldServiceManagerDeaths(bool hold) {
    std::lock_guard<std::mutex> lock(internal::Lock());
    internal::GetServices().deathsHeld = hold;
    internal::GetServices().deathsChanged.notify_all();
}

bool WaitServiceManagerIdle(std::chrono::milliseconds timeout) {
    auto& services = internal::GetServices();
    std::unique_lock<std::mutex> lock(internal::Lock());
    return services.deathsChanged.wait_for(lock, timeout, [&] {
        return (services.deaths.empty() || services.deathsHeld) && !services.processing;
    });
}

}  // namespace sim

using sim::TraceKind;
using sim::TraceRecord;
using sim::internal::Lock;

namespace {

// The names the service manager takes: 1 to 127 letters, digits and "_-./".
bool IsValidServiceName(const char* name) {
    const size_t length = strlen(name);
    if (length == 0 || length > 127) return false;
    for (const char* c = name; *c != '\0'; ++c) {
        const bool allowed = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                             (*c >= '0' && *c <= '9') || *c == '_' || *c == '-' || *c == '.' ||
                             *c == '/';
        if (!allowed) return false;
    }
    return true;
}

}  // namespace

binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance) {
    if (binder == nullptr || instance == nullptr) return EX_ILLEGAL_ARGUMENT;
    if (!IsValidServiceName(instance)) {
        TraceRecord({TraceKind::kAddService, instance, binder, nullptr, EX_ILLEGAL_ARGUMENT});
        return EX_ILLEGAL_ARGUMENT;
    }
    binder_exception_t result;
    sim::internal::Deferred deferred;
    {
        std::lock_guard<std::mutex> lock(Lock());
        AIBinder* object = sim::internal::ObjectOfLocked(binder);
        if (!sim::internal::Current()->alive || object->dead || object->destroyed) {
            result = EX_TRANSACTION_FAILED;
        } else {
            sim::internal::IncStrongLocked(object);
            AIBinder*& slot = sim::internal::GetServices().registered[instance];
            if (slot != nullptr) sim::internal::DecStrongLocked(slot, deferred);
            slot = object;
            result = EX_NONE;
            sim::internal::NotifyRegistrationLocked(instance);
        }
    }
    sim::internal::NotifyServiceWaiters();
    TraceRecord({TraceKind::kAddService, instance, binder, nullptr, result});
    deferred.Run();
    return result;
}

AIBinder* AServiceManager_checkService(const char* instance) {
    if (instance == nullptr) return nullptr;
    AIBinder* binder;
    {
        std::lock_guard<std::mutex> lock(Lock());
        binder = sim::internal::LookUpLocked(instance);
    }
    TraceRecord({TraceKind::kCheckService, instance, binder, nullptr, 0});
    return binder;
}

AIBinder* AServiceManager_getService(const char* instance) {
    if (instance == nullptr) return nullptr;
    AIBinder* binder = sim::internal::WaitBounded(instance);
    TraceRecord({TraceKind::kGetService, instance, binder, nullptr, 0});
    return binder;
}

AIBinder* AServiceManager_waitForService(const char* instance) {
    if (instance == nullptr) return nullptr;
    // No notification can be asked for such a name: nothing to wait for.
    if (!IsValidServiceName(instance)) {
        TraceRecord({TraceKind::kWaitForService, instance, nullptr, nullptr, 0});
        return nullptr;
    }
    AIBinder* binder = sim::internal::WaitForRegistration(instance);
    TraceRecord({TraceKind::kWaitForService, instance, binder, nullptr, 0});
    if (binder != nullptr) sim::internal::RunAfterWaitForServiceHook(binder);
    return binder;
}

bool AServiceManager_isDeclared(const char* instance) {
    if (instance == nullptr) return false;
    bool declared;
    {
        std::lock_guard<std::mutex> lock(Lock());
        declared = sim::internal::GetServices().declared.count(instance) > 0;
    }
    TraceRecord({TraceKind::kIsDeclared, instance, nullptr, nullptr, declared ? 1 : 0});
    return declared;
}
