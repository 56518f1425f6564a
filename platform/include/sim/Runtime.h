#pragma once

// Test-facing controls of the host stand-in for the binder runtime. Nothing in client/ or hal/
// may include this header: it exists only off-Android.
//
// Model. The test program is the client process. Test code creates simulated remote processes.
// Every thread runs in one process context: the client process unless the runtime runs it as a
// binder thread of another process, or test code sets it with ScopedProcess / StartThread. A
// binder object created (AIBinder_new, BnCInterface::asBinder) while a process is current belongs
// to that process. Seen from another process, such a binder is remote: a per-process proxy that
// holds a strong reference on the object, and calls through it are transactions that run on a
// binder thread of the owning process.

#include <android/binder_ibinder.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace sim {

class Process;
using ProcessRef = std::shared_ptr<Process>;

// The test program itself. Its binder threads exist only after ABinderProcess_startThreadPool.
ProcessRef ClientProcess();

// A new simulated process, alive, with binder threads of its own (started on demand).
ProcessRef CreateProcess(const std::string& name);

// Kills the process: every binder it owns turns dead, every reference it held on binders of other
// processes is released (objects only it kept alive are destroyed now), callers blocked in
// transactions into it get STATUS_DEAD_OBJECT at once, calls its leftover threads make later fail
// with STATUS_DEAD_OBJECT, and every proxy of its binders that has death links gets its notices,
// delivered one after the other by one free binder thread of the linking process. The service
// manager learns of the death asynchronously, and drops the process's registrations only then
// (see HoldServiceManagerDeaths): until it has, look-ups still return the dead binder. Returns
// once the process is dead; deliveries run asynchronously. Killing a dead process does nothing.
// The client process cannot be killed.
void KillProcess(const ProcessRef& process);

bool IsAlive(const ProcessRef& process);
int32_t PidOf(const ProcessRef& process);
std::string NameOf(const ProcessRef& process);

// The process the calling thread runs in.
ProcessRef CurrentProcess();

// Makes `process` current on this thread for the scope.
class ScopedProcess {
public:
    explicit ScopedProcess(ProcessRef process);
    ~ScopedProcess();
    ScopedProcess(const ScopedProcess&) = delete;
    ScopedProcess& operator=(const ScopedProcess&) = delete;

private:
    ProcessRef mPrevious;
    ProcessRef mCurrent;  // kept for the scope
};

// Starts a thread of `process` (a service's own worker thread): `fn` runs with `process` current.
std::thread StartThread(const ProcessRef& process, std::function<void()> fn);

// The process that owns the object behind `binder` (for a proxy, the owner of the object it
// refers to). Null for null.
ProcessRef OwnerOf(const AIBinder* binder);

// Identity of the object behind a binder, the same for the local binder and for every proxy of it
// in any process. Null for null. Valid as an identity while the object lives.
const void* ObjectId(const AIBinder* binder);

// True on a binder thread of any process (a thread the runtime runs transactions, oneway calls
// or death notices on).
bool OnBinderThread();

// Waits until no oneway call and no death notice is queued or running for the client process, or
// the time-out passes. True when idle.
bool WaitClientIdle(std::chrono::milliseconds timeout);

// The device manifest: instances AServiceManager_isDeclared answers true for.
void DeclareInstance(const std::string& instance);
void UndeclareInstance(const std::string& instance);

// Threads now inside AServiceManager_waitForService for `instance`, waiting for it to register.
size_t ServiceWaiters(const std::string& instance);

// While held, the service manager does not process deaths: registrations of dead processes stay
// and look-ups keep returning their dead binders. Releasing lets it catch up, in order.
void HoldServiceManagerDeaths(bool hold);
// Waits until the service manager has processed every death it is not held from. True when so.
bool WaitServiceManagerIdle(std::chrono::milliseconds timeout);

// Keeps `count` binder threads of `process` busy until destroyed (or released): queues `count`
// tasks on its pool, each of which waits, as a thread serving a long call does. Whatever else is
// queued behind them waits for a free thread; WaitRunning tells when the tasks have started.
class BusyBinderThreads {
public:
    BusyBinderThreads(const ProcessRef& process, size_t count);
    ~BusyBinderThreads();
    BusyBinderThreads(const BusyBinderThreads&) = delete;
    BusyBinderThreads& operator=(const BusyBinderThreads&) = delete;
    // Lets the threads go.
    void Release();
    // Waits until `count` of the tasks are running. True when so.
    bool WaitRunning(size_t count, std::chrono::milliseconds timeout);

private:
    struct State;
    std::shared_ptr<State> mState;
};

// Hooks for staging faults inside a connection. Each runs on the calling thread; an empty function
// removes it.
using BinderHook = std::function<void(AIBinder* binder)>;
// Right after AServiceManager_waitForService obtained a binder, before it returns it.
void SetAfterWaitForServiceHook(BinderHook hook);
// Right before AIBinder_linkToDeath makes a link (it then sees the binder's state after the hook).
void SetBeforeLinkToDeathHook(BinderHook hook);

// A binder of a class that is not IJOV, created in `process`, for registering under a name where
// a client expects another interface. The caller owns one strong reference.
AIBinder* NewForeignBinder(const ProcessRef& process, const char* descriptor);

}  // namespace sim
