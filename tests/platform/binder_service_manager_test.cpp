// The service manager: waiting, look-ups, the manifest, the trace and the hook.

#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <gtest/gtest.h>
#include <sim/Runtime.h>
#include <sim/Trace.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "BinderTestProbe.h"

using namespace bindertest;

namespace {

// Exercises registration and look-up of binders by name, with simulated processes standing on
// either side of a call. Tests create a probe owned by some process, register it, then look the
// name up and compare pointer, owner or object identity with the original. Several depend on this
// name being unregistered when they start. Trace events and a hook inside the wait expose steps
// that the return values alone would not show.
constexpr const char* kName = "jov.test.IProbe/default";

// GoogleTest builds a new fixture for each test, so each one starts with its own probe state.
// Holding it here lets a test inspect the state after the probe has been destroyed.
class ServiceManagerTest : public ::testing::Test {
protected:
    std::shared_ptr<ProbeState> mState = std::make_shared<ProbeState>();
};

// Splits the work over two threads: the waiter has to block first, and a thread of the service's
// process then registers the probe and releases it. Returning a smart pointer from the waiter
// carries the reference safely through the future.
TEST_F(ServiceManagerTest, WaitForServiceBlocksUntilAnotherThreadRegisters) {
    auto service = sim::CreateProcess("probe-service");
    auto waiter = std::async(std::launch::async,
                             [] { return ndk::SpAIBinder(AServiceManager_waitForService(kName)); });
    // Still waiting: nothing is registered.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

    ndk::SpAIBinder local = NewProbe(service, mState);
    std::thread registrar = sim::StartThread(
        service, [&] { EXPECT_EQ(AServiceManager_addService(local.get(), kName), EX_NONE); });
    // Joined before the result is awaited, so the registration is known to have finished and the
    // captured local is no longer in use on that thread.
    registrar.join();
    ASSERT_EQ(waiter.wait_for(kEventually), std::future_status::ready);
    ndk::SpAIBinder binder = waiter.get();
    ASSERT_NE(binder.get(), nullptr);
    EXPECT_TRUE(AIBinder_isRemote(binder.get()));
    // The caller holds a proxy, so the pointers are not comparable across the two processes; the
    // object id is what ties both to one object.
    EXPECT_EQ(sim::ObjectId(binder.get()), sim::ObjectId(local.get()));
    // The caller owns exactly one reference to its proxy.
    EXPECT_EQ(AIBinder_debugGetRefCount(binder.get()), 1);
}

// Within one process no proxy is made: both kinds of look-up return the very pointer that was
// registered. Each result goes into its own smart pointer, which releases the reference it came
// with.
TEST_F(ServiceManagerTest, ServiceOfTheCallersOwnProcessComesBackLocal) {
    ndk::SpAIBinder local = NewProbe(sim::ClientProcess(), mState);
    ASSERT_EQ(AServiceManager_addService(local.get(), kName), EX_NONE);
    ndk::SpAIBinder found(AServiceManager_waitForService(kName));
    EXPECT_EQ(found.get(), local.get());
    ndk::SpAIBinder checked(AServiceManager_checkService(kName));
    EXPECT_EQ(checked.get(), local.get());
}

TEST_F(ServiceManagerTest, LookUpsAndTheirTrace) {
    // Events are compared by index and count below, so anything recorded earlier has to go first.
    sim::TraceClear();
    sim::DeclareInstance(kName);
    EXPECT_TRUE(AServiceManager_isDeclared(kName));
    EXPECT_FALSE(AServiceManager_isDeclared("other/default"));
    EXPECT_EQ(AServiceManager_checkService(kName), nullptr);
    // These two calls with null arguments fail at once and leave no event, which is why eight
    // calls to the service manager's functions and the simulator's declarations produce just five
    // entries.
    EXPECT_EQ(AServiceManager_addService(nullptr, kName), EX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(AServiceManager_waitForService(nullptr), nullptr);
    ndk::SpAIBinder local = NewProbe(sim::ClientProcess(), mState);
    EXPECT_EQ(AServiceManager_addService(local.get(), kName), EX_NONE);
    sim::UndeclareInstance(kName);
    EXPECT_FALSE(AServiceManager_isDeclared(kName));

    using K = sim::TraceKind;
    struct Expected {
        K kind;
        const char* name;
        // Its meaning depends on the kind: 1 or 0 for a declaration check, 0 for a look-up that
        // found nothing, and the exception code for a registration.
        int result;
    };
    const Expected kExpected[] = {
        {K::kIsDeclared, kName, 1},   {K::kIsDeclared, "other/default", 0},
        {K::kCheckService, kName, 0}, {K::kAddService, kName, EX_NONE},
        {K::kIsDeclared, kName, 0},
    };
    auto events = sim::TraceEvents();
    ASSERT_EQ(events.size(), std::size(kExpected));
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].kind, kExpected[i].kind) << sim::TraceKindName(events[i].kind);
        EXPECT_EQ(events[i].name, kExpected[i].name);
        EXPECT_EQ(events[i].result, kExpected[i].result);
    }
    // Index 3 is the successful registration, the one event here with a binder to report.
    EXPECT_EQ(events[3].object, local.get());
}

TEST_F(ServiceManagerTest, HookAfterWaitForServiceSeesTheBinderBeforeTheCaller) {
    auto service = sim::CreateProcess("probe-service");
    ndk::SpAIBinder local = NewProbe(service, mState);
    {
        // The block limits the service's identity to the registration, so the wait further down is
        // made after this scope has ended.
        sim::ScopedProcess scope(service);
        ASSERT_EQ(AServiceManager_addService(local.get(), kName), EX_NONE);
    }
    AIBinder* hooked = nullptr;
    // Runs inside the wait, before it returns. Killing the service at that point gives the caller
    // a binder that is non-null but already dead, which the ping then reports.
    sim::SetAfterWaitForServiceHook([&](AIBinder* binder) {
        hooked = binder;
        sim::KillProcess(service);
    });
    ndk::SpAIBinder binder(AServiceManager_waitForService(kName));
    // The hook refers to locals of this test, so it must be removed before they go out of scope.
    sim::SetAfterWaitForServiceHook(nullptr);
    EXPECT_EQ(hooked, binder.get());
    EXPECT_EQ(AIBinder_ping(binder.get()), STATUS_DEAD_OBJECT);
    // This test does not clear the trace, so the count of one requires that no earlier wait is
    // still recorded.
    auto waits = sim::TraceEvents(sim::TraceKind::kWaitForService);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].object, binder.get());
}

TEST_F(ServiceManagerTest, NewRegistrationReplacesTheOldOne) {
    auto first = sim::CreateProcess("first");
    auto second = sim::CreateProcess("second");
    // The second probe gets its own state, so the destroyed flag checked at the end can belong
    // only to the first.
    auto secondState = std::make_shared<ProbeState>();
    // The temporary probe pointer lives until the end of the statement; after that the test holds
    // the object only through the returned binder.
    ndk::SpAIBinder one = Publish(NewProbe(first, mState).get(), kName, first, first);
    ndk::SpAIBinder two = Publish(NewProbe(second, secondState).get(), kName, second, second);
    ndk::SpAIBinder found(AServiceManager_checkService(kName));
    EXPECT_EQ(sim::OwnerOf(found.get()), second);
    // The old object is no longer kept by the service manager.
    one.set(nullptr);
    // Locked only after the test's last reference is released, so that probe destruction needing
    // this mutex is not blocked by this thread.
    std::lock_guard<std::mutex> guard(mState->lock);
    EXPECT_TRUE(mState->destroyed);
}

// Names the service manager refuses: registering one fails, waiting for one returns at once.
TEST_F(ServiceManagerTest, InvalidServiceNamesAreRefused) {
    ndk::SpAIBinder local = NewProbe(sim::ClientProcess(), mState);
    struct Case {
        const char* label;
        std::string name;
        bool valid;
    };
    const Case kCases[] = {
        {"every allowed character", "aZ09_-./x", true},
        {"127 characters", std::string(127, 'n'), true},
        {"128 characters", std::string(128, 'n'), false},
        {"empty", "", false},
        {"space", "probe default", false},
        {"colon", "probe:default", false},
        {"at sign", "probe@1.0", false},
        {"non-ASCII", "caf\xc3\xa9/default", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(AServiceManager_addService(local.get(), c.name.c_str()),
                  c.valid ? EX_NONE : EX_ILLEGAL_ARGUMENT);
        // Valid names are now registered, so the null results expected below apply only to refused
        // ones.
        if (c.valid) continue;
        EXPECT_EQ(AServiceManager_checkService(c.name.c_str()), nullptr);
        // Waiting on another thread with a time limit turns a call that wrongly blocks into a
        // failed check here. The lambda's reference to the row stays valid because the future is
        // finished within the same iteration.
        auto waiter = std::async(std::launch::async, [&] {
            return ndk::SpAIBinder(AServiceManager_waitForService(c.name.c_str()));
        });
        ASSERT_EQ(waiter.wait_for(kEventually), std::future_status::ready);
        // The first get takes the smart pointer out of the future, the second reads the raw
        // pointer from it.
        EXPECT_EQ(waiter.get().get(), nullptr);
    }
}

}  // namespace
