// Killing a simulated process: its binders die, its registrations and references go, callers are
// released and its own calls fail.

#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <gtest/gtest.h>
#include <sim/Runtime.h>

#include <chrono>
#include <future>
#include <thread>

#include "BinderTestProbe.h"

using namespace bindertest;

namespace {

class BinderKillTest : public ::testing::Test {
protected:
    void SetUp() override {
        ABinderProcess_startThreadPool();
        mService = sim::CreateProcess("probe-service");
        // This handle ends with SetUp, so afterwards the fixture holds the proxy and reaches the
        // implementation's records through mState.
        ndk::SpAIBinder local = NewProbe(mService, mState);
        mRemote = Publish(local.get(), "probe/default", mService, sim::ClientProcess());
        ASSERT_NE(mRemote.get(), nullptr);
        // A transaction can be prepared only on a binder that has a class, so without this the
        // calls in the tests would fail before reaching the service.
        ASSERT_TRUE(AIBinder_associateClass(mRemote.get(), ProbeClass()));
    }
    // Killing the process releases the caller but not an implementation blocked in kHold, as
    // CallerBlockedInCallIsReleasedAtKill shows. This lets such a thread go.
    void TearDown() override { mState->Release(); }

    std::shared_ptr<ProbeState> mState = std::make_shared<ProbeState>();
    sim::ProcessRef mService;
    ndk::SpAIBinder mRemote;
};

TEST_F(BinderKillTest, KillMakesEveryBinderOfTheProcessDead) {
    ndk::SpAIBinder second =
        Publish(NewProbe(mService, mState).get(), "probe/second", mService, sim::ClientProcess());
    ASSERT_TRUE(AIBinder_isAlive(mRemote.get()));
    ASSERT_EQ(AIBinder_ping(mRemote.get()), STATUS_OK);

    sim::KillProcess(mService);
    EXPECT_FALSE(sim::IsAlive(mService));
    // A proxy without death links learns of the death only from a call that fails on it.
    for (AIBinder* binder : {mRemote.get(), second.get()}) {
        // The order matters: the ping is what changes the state. Each proxy learns separately, so
        // second still looks alive after mRemote has already failed.
        EXPECT_TRUE(AIBinder_isAlive(binder));
        EXPECT_EQ(AIBinder_ping(binder), STATUS_DEAD_OBJECT);
        EXPECT_FALSE(AIBinder_isAlive(binder));
    }
    // Whatever the process creates afterwards is dead too, whoever made it.
    ndk::SpAIBinder late = NewProbe(mService, mState);
    EXPECT_FALSE(AIBinder_isAlive(late.get()));
    sim::KillProcess(mService);  // a second kill does nothing
}

TEST_F(BinderKillTest, ServiceManagerDropsRegistrationsOnlyOnceItHasProcessedTheDeath) {
    // Set before the kill; otherwise the service manager could drop the registration before the
    // lookups below.
    sim::HoldServiceManagerDeaths(true);
    sim::KillProcess(mService);
    {
        // Until then the dead binder is still handed out, to a waiter too.
        ndk::SpAIBinder checked(AServiceManager_checkService("probe/default"));
        ndk::SpAIBinder waited(AServiceManager_waitForService("probe/default"));
        EXPECT_EQ(checked.get(), mRemote.get());
        EXPECT_EQ(waited.get(), mRemote.get());
        EXPECT_EQ(AIBinder_ping(checked.get()), STATUS_DEAD_OBJECT);
    }
    sim::HoldServiceManagerDeaths(false);
    ASSERT_TRUE(sim::WaitServiceManagerIdle(kEventually));
    EXPECT_EQ(AServiceManager_checkService("probe/default"), nullptr);
    // Registering from the dead process fails as well.
    sim::ScopedProcess scope(mService);
    ndk::SpAIBinder late = NewProbe(mService, mState);
    EXPECT_NE(AServiceManager_addService(late.get(), "probe/late"), EX_NONE);
}

TEST_F(BinderKillTest, KillReleasesTheReferencesTheProcessHeld) {
    // One client object kept only by the service; another also held by the client.
    auto onlyService = std::make_shared<ProbeState>();
    auto shared = std::make_shared<ProbeState>();
    ndk::SpAIBinder sharedCallback = NewProbe(sim::ClientProcess(), shared);
    {
        // The client's handle ends with this block, so the reference taken by Keep in the service
        // is the last one left, and the kill decides the object's fate.
        ndk::SpAIBinder callback = NewProbe(sim::ClientProcess(), onlyService);
        ASSERT_EQ(Keep(mRemote.get(), callback.get()), STATUS_OK);
    }
    auto otherState = std::make_shared<ProbeState>();
    ndk::SpAIBinder other = Publish(NewProbe(mService, otherState).get(), "probe/other", mService,
                                    sim::ClientProcess());
    // Kept through a second object of the same process, so this kill must give that reference up
    // as well: the count goes from 2 to 1, the client's own.
    ASSERT_EQ(Keep(other.get(), sharedCallback.get()), STATUS_OK);
    EXPECT_EQ(AIBinder_debugGetRefCount(sharedCallback.get()), 2);  // the client's + one proxy

    sim::KillProcess(mService);
    {
        // Destroyed during the kill, not later.
        std::lock_guard<std::mutex> guard(onlyService->lock);
        // Checked without waiting, so the object's destruction has to be complete when KillProcess
        // returns.
        EXPECT_TRUE(onlyService->destroyed);
    }
    std::lock_guard<std::mutex> guard(shared->lock);
    EXPECT_FALSE(shared->destroyed);
    EXPECT_EQ(AIBinder_debugGetRefCount(sharedCallback.get()), 1);
}

TEST_F(BinderKillTest, CallsAfterKillFailAndLeaveOutputsUntouched) {
    sim::KillProcess(mService);
    // A value no successful call would leave here: adding one to 1 gives 2, so -5 afterwards shows
    // that the outputs were not written.
    int32_t result = -5, pid = -5;
    EXPECT_EQ(AddOne(mRemote.get(), 1, &result, &pid), STATUS_DEAD_OBJECT);
    EXPECT_EQ(result, -5);
    EXPECT_EQ(pid, -5);
    // A oneway call gets no reply, yet the death is reported to the sender at once through the
    // status.
    EXPECT_EQ(Call(
                  mRemote.get(), kRecord, [](AParcel* in) { return AParcel_writeInt32(in, 1); },
                  nullptr, FLAG_ONEWAY),
              STATUS_DEAD_OBJECT);
}

TEST_F(BinderKillTest, CallerBlockedInCallIsReleasedAtKill) {
    int32_t result = -1;
    auto call = std::async(std::launch::async, [&] {
        return Call(mRemote.get(), kHold, nullptr,
                    [&](const AParcel* out) { return AParcel_readInt32(out, &result); });
    });
    // The kill must find the call inside the implementation. Without this wait it could come
    // before the transaction, and the test would merely repeat the case of a call made after the
    // death.
    ASSERT_TRUE(mState->WaitUntil([&] { return mState->holding == 1; }));
    sim::KillProcess(mService);
    // Released while the implementation is still blocked inside the call.
    ASSERT_EQ(call.wait_for(kEventually), std::future_status::ready);
    EXPECT_EQ(call.get(), STATUS_DEAD_OBJECT);
    EXPECT_EQ(result, -1);
    std::lock_guard<std::mutex> guard(mState->lock);
    EXPECT_EQ(mState->holding, 1);
}

TEST_F(BinderKillTest, DeadProcessReachesNobody) {
    auto clientState = std::make_shared<ProbeState>();
    ndk::SpAIBinder clientObject = NewProbe(sim::ClientProcess(), clientState);
    // The client's object as seen from the service process: a proxy that a thread of that process
    // can call, obtained while the process is still alive.
    ndk::SpAIBinder inService =
        Publish(clientObject.get(), "client/probe", sim::ClientProcess(), mService);
    ASSERT_NE(inService.get(), nullptr);
    ASSERT_TRUE(AIBinder_associateClass(inService.get(), ProbeClass()));

    sim::KillProcess(mService);
    // A leftover thread of the dead process.
    std::thread leftover = sim::StartThread(mService, [&] {
        int32_t result = -1;
        EXPECT_EQ(AddOne(inService.get(), 1, &result), STATUS_DEAD_OBJECT);
        EXPECT_EQ(Call(
                      inService.get(), kRecord,
                      [](AParcel* in) { return AParcel_writeInt32(in, 1); }, nullptr, FLAG_ONEWAY),
                  STATUS_DEAD_OBJECT);
        EXPECT_EQ(AServiceManager_checkService("client/probe"), nullptr);
        EXPECT_EQ(AServiceManager_waitForService("client/probe"), nullptr);
    });
    leftover.join();
    // A oneway call that had wrongly got through might still be queued, so the client is let run
    // dry before calls is read.
    EXPECT_TRUE(sim::WaitClientIdle(kEventually));
    std::lock_guard<std::mutex> guard(clientState->lock);
    EXPECT_EQ(clientState->calls, 0);
}

TEST_F(BinderKillTest, ClientProcessCannotBeKilled) {
    // The request is ignored and not treated as an error: the client process stands for the test
    // itself.
    sim::KillProcess(sim::ClientProcess());
    EXPECT_TRUE(sim::IsAlive(sim::ClientProcess()));
}

}  // namespace
