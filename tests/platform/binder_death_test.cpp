// Death links: delivery after a kill, concurrency of notices, unlinking and recipients.

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <gtest/gtest.h>
#include <sim/Runtime.h>
#include <sim/Trace.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "BinderTestProbe.h"

using namespace bindertest;

namespace {

// What the callbacks of one cookie saw.
struct Notices {
    // Callback threads write these fields while the test thread reads them, so both sides take
    // this lock. Only `block` and `killer` are written without it, and that is done before the
    // kill that can start a callback.
    std::mutex lock;
    std::condition_variable changed;
    int died = 0;
    int unlinked = 0;
    // Starts true and is ANDed with each delivery, so one delivery off a binder thread turns it
    // false for good. It also stays true when nothing was delivered, so it says something only
    // together with a check of `died`.
    bool onBinderThread = true;
    bool onKillingThread = false;
    // Until Kill() sets it, this is the default id, which matches no running thread, so
    // `onKillingThread` stays false.
    std::thread::id killer;
    std::thread::id ranOn;  // the thread onBinderDied last ran on
    int sequence = 0;       // when it ran, counted over all cookies
    // Blocks onBinderDied until set.
    bool block = false;
    // Never reset: a Release() that comes before the callback reaches its wait is not lost, and a
    // released cookie does not block again.
    bool released = false;
    // Callbacks now between entry and exit. A test that sets `block` waits for 1 here to know that
    // delivery has started and is being held open.
    int inside = 0;

    // The predicate runs with `lock` held, so it may read this object's fields directly but must
    // not take the lock itself. The result is the predicate's last value, so false means that the
    // time ran out.
    bool WaitUntil(const std::function<bool()>& predicate) {
        return WaitUntilFor(predicate, kEventually);
    }
    bool WaitUntilFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, timeout, predicate);
    }
    void Release() {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    }
};

// Gives an order across cookies, which have separate locks. It runs on through the whole process,
// so only comparisons between two values mean anything, not the values themselves.
std::atomic<int> g_deliveries{0};

// Records the delivery under the cookie's lock, announces it, then holds the thread for as long as
// `block` asks. `died` goes up before the wait, so seeing died == 1 does not mean that the
// callback has returned; wait for `unlinked` or for an idle client to know that.
void OnDied(void* cookie) {
    auto* notices = static_cast<Notices*>(cookie);
    std::unique_lock<std::mutex> guard(notices->lock);
    ++notices->died;
    notices->ranOn = std::this_thread::get_id();
    notices->sequence = ++g_deliveries;
    notices->onBinderThread = notices->onBinderThread && sim::OnBinderThread();
    notices->onKillingThread =
        notices->onKillingThread || std::this_thread::get_id() == notices->killer;
    ++notices->inside;
    // Must come before the wait below: a test sleeping until inside == 1 would otherwise not be
    // woken, and it is the test that has to call Release().
    notices->changed.notify_all();
    // Waiting gives up the lock, so the test can read the fields and call Release() while this
    // callback is held.
    if (notices->block) notices->changed.wait(guard, [&] { return notices->released; });
    --notices->inside;
    notices->changed.notify_all();
}

// Runs when the runtime lets go of a link's cookie. It still writes to the cookie, so a Notices
// object has to outlive its link and not just its death notice.
void OnUnlinked(void* cookie) {
    auto* notices = static_cast<Notices*>(cookie);
    std::lock_guard<std::mutex> guard(notices->lock);
    ++notices->unlinked;
    notices->changed.notify_all();
}

// Gives each case a probe service in a process of its own, a client proxy to it, three cookies and
// one recipient. The thread pool is left unstarted on purpose: cases that need a notice to stay
// queued start it late, and the others start it first.
class BinderDeathTest : public ::testing::Test {
protected:
    void SetUp() override {
        mService = sim::CreateProcess("probe-service");
        mRemote = Publish(NewProbe(mService, mState).get(), "probe/default", mService,
                          sim::ClientProcess());
        ASSERT_NE(mRemote.get(), nullptr);
        // Set before a case makes its first link, so that links made through this recipient report
        // the release of their cookies.
        AIBinder_DeathRecipient_setOnUnlinked(mRecipient.get(), OnUnlinked);
    }
    // Releases the cookies first because a case that stopped at a failed ASSERT may have left a
    // callback blocked, and the client could then not become idle.
    void TearDown() override {
        mFirst.Release();
        mSecond.Release();
        mThird.Release();
        // Deliveries may still run on pool threads; they end before the cookies go.
        EXPECT_TRUE(sim::WaitClientIdle(kEventually));
    }

    // The killer's id has to be stored before the kill, since a callback may compare against it at
    // once on another thread. `mThird` gets none, so its `onKillingThread` tells nothing.
    void Kill() {
        mFirst.killer = mSecond.killer = std::this_thread::get_id();
        sim::KillProcess(mService);
    }

    std::shared_ptr<ProbeState> mState = std::make_shared<ProbeState>();
    sim::ProcessRef mService;
    ndk::SpAIBinder mRemote;
    // Declared before the recipient, so destroyed after it. Deleting the recipient can still run
    // OnUnlinked for links left standing, and that writes to these cookies.
    Notices mFirst, mSecond, mThird;
    ndk::ScopedAIBinder_DeathRecipient mRecipient{AIBinder_DeathRecipient_new(OnDied)};
};

TEST_F(BinderDeathTest, DeathIsDeliveredOnceOnAPoolThreadAfterKill) {
    ABinderProcess_startThreadPool();
    ASSERT_EQ(AIBinder_linkToDeath(mRemote.get(), mRecipient.get(), &mFirst), STATUS_OK);
    Kill();
    // onUnlinked follows the death callback, so this waits for the end of the delivery and not
    // just its start. The idle wait after it gives a wrong second notice time to show up in the
    // counts.
    ASSERT_TRUE(mFirst.WaitUntil([&] { return mFirst.unlinked == 1; }));
    ASSERT_TRUE(sim::WaitClientIdle(kEventually));
    std::lock_guard<std::mutex> guard(mFirst.lock);
    EXPECT_EQ(mFirst.died, 1);
    EXPECT_EQ(mFirst.unlinked, 1);
    EXPECT_TRUE(mFirst.onBinderThread);
    EXPECT_FALSE(mFirst.onKillingThread);
    EXPECT_EQ(sim::TraceEvents(sim::TraceKind::kDeathDelivered).size(), 1u);
}

TEST_F(BinderDeathTest, TwoNoticesCanRunAtOnce) {
    ABinderProcess_startThreadPool();
    // A second proxy to the same process, so one kill yields two notices that are independent of
    // each other. Notices on a single proxy would run one after the other and could not show
    // concurrency.
    ndk::SpAIBinder second =
        Publish(NewProbe(mService, mState).get(), "probe/second", mService, sim::ClientProcess());
    mFirst.block = true;
    ASSERT_EQ(AIBinder_linkToDeath(mRemote.get(), mRecipient.get(), &mFirst), STATUS_OK);
    ASSERT_EQ(AIBinder_linkToDeath(second.get(), mRecipient.get(), &mSecond), STATUS_OK);
    Kill();
    // The first notice blocks; the second still arrives.
    ASSERT_TRUE(mFirst.WaitUntil([&] { return mFirst.inside == 1; }));
    ASSERT_TRUE(mSecond.WaitUntil([&] { return mSecond.died == 1; }));
    mFirst.Release();
    ASSERT_TRUE(sim::WaitClientIdle(kEventually));
    std::lock_guard<std::mutex> guard(mFirst.lock);
    EXPECT_EQ(mFirst.died, 1);
}

TEST_F(BinderDeathTest, NoticesWaitForTheThreadPool) {
    ASSERT_EQ(AIBinder_linkToDeath(mRemote.get(), mRecipient.get(), &mFirst), STATUS_OK);
    Kill();
    // Queued, not delivered: the client has no binder threads yet, and the proxy still looks
    // alive until its notice has been processed.
    EXPECT_FALSE(sim::WaitClientIdle(std::chrono::milliseconds(50)));
    {
        std::lock_guard<std::mutex> guard(mFirst.lock);
        EXPECT_EQ(mFirst.died, 0);
    }
    EXPECT_TRUE(AIBinder_isAlive(mRemote.get()));
    ABinderProcess_startThreadPool();
    EXPECT_TRUE(mFirst.WaitUntil([&] { return mFirst.died == 1; }));
    // Checked as soon as the callback has been seen, perhaps before it returns: the proxy must
    // already read as dead when its notice runs.
    EXPECT_FALSE(AIBinder_isAlive(mRemote.get()));
}

TEST_F(BinderDeathTest, NoticeWaitsForAFreeBinderThread) {
    // With no extra threads allowed, the pool is the one thread started below, and a single busy
    // call uses it up. The limit is set before the pool starts.
    ASSERT_TRUE(ABinderProcess_setThreadPoolMaxThreadCount(0));
    ABinderProcess_startThreadPool();
    sim::BusyBinderThreads busy(sim::ClientProcess(), 1);
    // The thread must be occupied before the kill, or the notice could get to it first and the
    // wait below would see it delivered.
    ASSERT_TRUE(busy.WaitRunning(1, kEventually));
    ASSERT_EQ(AIBinder_linkToDeath(mRemote.get(), mRecipient.get(), &mFirst), STATUS_OK);
    Kill();
    // The only binder thread is busy: the notice waits for it, however long.
    EXPECT_FALSE(
        mFirst.WaitUntilFor([&] { return mFirst.died > 0; }, std::chrono::milliseconds(300)));
    busy.Release();
    EXPECT_TRUE(mFirst.WaitUntil([&] { return mFirst.died == 1; }));
}

TEST_F(BinderDeathTest, NoticesOfOneProxyRunOnOneThreadInLinkOrder) {
    ABinderProcess_startThreadPool();
    mFirst.block = true;
    for (Notices* notices : {&mFirst, &mSecond, &mThird}) {
        // The same recipient is linked three times to one proxy; the cookie alone tells the links
        // apart, here and when one is unlinked.
        ASSERT_EQ(AIBinder_linkToDeath(mRemote.get(), mRecipient.get(), notices), STATUS_OK);
    }
    Kill();
    ASSERT_TRUE(mFirst.WaitUntil([&] { return mFirst.inside == 1; }));
    // Delivery has begun: the others wait their turn on the same thread, and a link that is
    // unlinked now is dropped undelivered while the unlink reports the death.
    EXPECT_FALSE(
        mSecond.WaitUntilFor([&] { return mSecond.died > 0; }, std::chrono::milliseconds(100)));
    EXPECT_EQ(AIBinder_unlinkToDeath(mRemote.get(), mRecipient.get(), &mThird), STATUS_DEAD_OBJECT);
    Notices late;
    EXPECT_EQ(AIBinder_linkToDeath(mRemote.get(), mRecipient.get(), &late), STATUS_DEAD_OBJECT);
    mFirst.Release();
    ASSERT_TRUE(mSecond.WaitUntil([&] { return mSecond.died == 1; }));
    ASSERT_TRUE(sim::WaitClientIdle(kEventually));
    // Takes the three locks together without risk of deadlock. The client is idle by now, so the
    // values are final.
    std::scoped_lock guard(mFirst.lock, mSecond.lock, mThird.lock);
    EXPECT_EQ(mSecond.ranOn, mFirst.ranOn);
    EXPECT_LT(mFirst.sequence, mSecond.sequence);
    EXPECT_EQ(mThird.died, 0);
    EXPECT_EQ(mThird.unlinked, 1);
    EXPECT_EQ(late.died, 0);
}

TEST_F(BinderDeathTest, UnlinkBeforeDeliveryStartsCancelsTheNotice) {
    ASSERT_EQ(AIBinder_linkToDeath(mRemote.get(), mRecipient.get(), &mFirst), STATUS_OK);
    ASSERT_EQ(AIBinder_linkToDeath(mRemote.get(), mRecipient.get(), &mSecond), STATUS_OK);
    // Unlinked while alive, and while its notice is queued (no pool yet).
    EXPECT_EQ(AIBinder_unlinkToDeath(mRemote.get(), mRecipient.get(), &mFirst), STATUS_OK);
    Kill();
    // The service is already dead, yet this is STATUS_OK: what decides is whether delivery has
    // begun, not whether the process lives. Once a notice is running, the same call gives
    // STATUS_DEAD_OBJECT.
    EXPECT_EQ(AIBinder_unlinkToDeath(mRemote.get(), mRecipient.get(), &mSecond), STATUS_OK);
    ABinderProcess_startThreadPool();
    ASSERT_TRUE(sim::WaitClientIdle(kEventually));
    for (Notices* notices : {&mFirst, &mSecond}) {
        std::lock_guard<std::mutex> guard(notices->lock);
        EXPECT_EQ(notices->died, 0);
        EXPECT_EQ(notices->unlinked, 1);
    }
    // The first unlink removed the link, so a second one for the same cookie finds nothing to
    // remove.
    EXPECT_EQ(AIBinder_unlinkToDeath(mRemote.get(), mRecipient.get(), &mFirst),
              STATUS_NAME_NOT_FOUND);
}

TEST_F(BinderDeathTest, UnlinkDuringDeliveryReportsDeadObjectAndDeliveryRuns) {
    ABinderProcess_startThreadPool();
    mFirst.block = true;
    ASSERT_EQ(AIBinder_linkToDeath(mRemote.get(), mRecipient.get(), &mFirst), STATUS_OK);
    Kill();
    ASSERT_TRUE(mFirst.WaitUntil([&] { return mFirst.inside == 1; }));
    EXPECT_EQ(AIBinder_unlinkToDeath(mRemote.get(), mRecipient.get(), &mFirst), STATUS_DEAD_OBJECT);
    {
        std::lock_guard<std::mutex> guard(mFirst.lock);
        EXPECT_EQ(mFirst.unlinked, 0);  // only after the callback
    }
    mFirst.Release();
    // Needed before the next unlink: while the callback runs the link still counts and gives
    // STATUS_DEAD_OBJECT, and only after its cookie is let go is it unknown.
    ASSERT_TRUE(mFirst.WaitUntil([&] { return mFirst.unlinked == 1; }));
    EXPECT_EQ(AIBinder_unlinkToDeath(mRemote.get(), mRecipient.get(), &mFirst),
              STATUS_NAME_NOT_FOUND);
}

TEST_F(BinderDeathTest, DeletingTheRecipientCancelsItsLinks) {
    ASSERT_EQ(AIBinder_linkToDeath(mRemote.get(), mRecipient.get(), &mFirst), STATUS_OK);
    // Deleting the recipient runs onUnlinked before it returns, which is why the count is read
    // next without waiting.
    mRecipient.set(nullptr);
    {
        std::lock_guard<std::mutex> guard(mFirst.lock);
        EXPECT_EQ(mFirst.unlinked, 1);
    }
    ABinderProcess_startThreadPool();
    Kill();
    ASSERT_TRUE(sim::WaitClientIdle(kEventually));
    std::lock_guard<std::mutex> guard(mFirst.lock);
    EXPECT_EQ(mFirst.died, 0);
}

// L5: releasing the last reference to a proxy whose links stand tells no one. No notice comes for
// them, and their onUnlinked runs only when their recipient is deleted; a proxy released while
// its notice runs leaves that link with the recipient too.
TEST_F(BinderDeathTest, ReleasedProxyLeavesItsLinksWithTheRecipientUntilItIsDeleted) {
    struct Case {
        const char* what;
        bool releaseDuringNotice;
        int died;
    };
    const Case kCases[] = {
        {"released before the death", false, 0},
        {"released while its notice runs", true, 1},
    };
    ABinderProcess_startThreadPool();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // Each case kills its own service, so the second one starts from a live process and the
        // fixture's service is not touched.
        sim::ProcessRef service = sim::CreateProcess("released-probe");
        ndk::SpAIBinder remote = Publish(NewProbe(service, mState).get(), "released/probe", service,
                                         sim::ClientProcess());
        ASSERT_NE(remote.get(), nullptr);
        ndk::ScopedAIBinder_DeathRecipient recipient(AIBinder_DeathRecipient_new(OnDied));
        AIBinder_DeathRecipient_setOnUnlinked(recipient.get(), OnUnlinked);
        Notices notices;
        notices.block = c.releaseDuringNotice;
        ASSERT_EQ(AIBinder_linkToDeath(remote.get(), recipient.get(), &notices), STATUS_OK);

        if (!c.releaseDuringNotice) remote.set(nullptr);
        sim::KillProcess(service);
        if (c.releaseDuringNotice) {
            // The order matters: the proxy is dropped only once the callback is known to be
            // inside, and the callback is let go only after that. Otherwise the notice could
            // finish normally and its link would be unlinked before the proxy went.
            ASSERT_TRUE(notices.WaitUntil([&] { return notices.inside == 1; }));
            remote.set(nullptr);
            notices.Release();
        }
        ASSERT_TRUE(sim::WaitClientIdle(kEventually));
        {
            std::lock_guard<std::mutex> guard(notices.lock);
            EXPECT_EQ(notices.died, c.died);
            // Zero even where the notice ran. A delivery on a proxy that is still held would have
            // brought this to 1.
            EXPECT_EQ(notices.unlinked, 0);
        }
        recipient.set(nullptr);
        std::lock_guard<std::mutex> guard(notices.lock);
        EXPECT_EQ(notices.unlinked, 1);
    }
}

// L7: a proxy's notices are taken as a whole once its death is delivered: releasing the last
// reference to the proxy while the first notice runs cancels none of the others.
TEST_F(BinderDeathTest, ReleasingTheProxyWhileItsNoticesRunCancelsNone) {
    ABinderProcess_startThreadPool();
    mFirst.block = true;
    for (Notices* notices : {&mFirst, &mSecond, &mThird}) {
        ASSERT_EQ(AIBinder_linkToDeath(mRemote.get(), mRecipient.get(), notices), STATUS_OK);
    }
    Kill();
    ASSERT_TRUE(mFirst.WaitUntil([&] { return mFirst.inside == 1; }));
    mRemote.set(nullptr);
    mFirst.Release();
    // The third link is last in order, so its notice shows that the two before it have been
    // handled.
    ASSERT_TRUE(mThird.WaitUntil([&] { return mThird.died == 1; }));
    ASSERT_TRUE(sim::WaitClientIdle(kEventually));
    std::scoped_lock guard(mFirst.lock, mSecond.lock, mThird.lock);
    EXPECT_EQ(mFirst.died, 1);
    EXPECT_EQ(mSecond.died, 1);
    EXPECT_LT(mSecond.sequence, mThird.sequence);
}

// L6: a live service that answers a call with the transaction status STATUS_DEAD_OBJECT kills
// the caller's proxy for good: later calls fail unsent, the proxy reads as dead, no notice comes
// while the service lives, a link still succeeds and a later real death is still delivered.
TEST_F(BinderDeathTest, DeadObjectAnswerOfALiveServiceKillsTheProxyForGood) {
    ABinderProcess_startThreadPool();
    ASSERT_EQ(AIBinder_linkToDeath(mRemote.get(), mRecipient.get(), &mFirst), STATUS_OK);
    int32_t result = 0;
    ASSERT_EQ(AddOne(mRemote.get(), 1, &result), STATUS_OK);
    // The control step: another error passes through the same path and must leave the proxy alive,
    // so that the next answer alone accounts for its death.
    ASSERT_EQ(FailWith(mRemote.get(), STATUS_FAILED_TRANSACTION), STATUS_FAILED_TRANSACTION);
    EXPECT_TRUE(AIBinder_isAlive(mRemote.get())) << "only a dead-object answer kills the proxy";
    EXPECT_EQ(FailWith(mRemote.get(), STATUS_DEAD_OBJECT), STATUS_DEAD_OBJECT);
    auto callsSent = [&] {
        std::lock_guard<std::mutex> guard(mState->lock);
        return mState->calls;
    };
    // Taken after the answer that killed the proxy. The three calls below must leave it unchanged,
    // which shows that they failed in the client and did not reach the probe.
    const int sent = callsSent();

    EXPECT_FALSE(AIBinder_isAlive(mRemote.get()));
    EXPECT_EQ(AddOne(mRemote.get(), 1, &result), STATUS_DEAD_OBJECT);
    EXPECT_EQ(FailWith(mRemote.get(), STATUS_OK), STATUS_DEAD_OBJECT);
    EXPECT_EQ(AIBinder_ping(mRemote.get()), STATUS_DEAD_OBJECT);
    EXPECT_EQ(callsSent(), sent) << "calls on the dead proxy were sent";
    EXPECT_TRUE(sim::IsAlive(mService));

    // The proxy reads as dead, but no death notice has been delivered on it, so linking still
    // works. After a real delivery the same call gives STATUS_DEAD_OBJECT.
    ASSERT_EQ(AIBinder_linkToDeath(mRemote.get(), mRecipient.get(), &mSecond), STATUS_OK);
    EXPECT_FALSE(
        mFirst.WaitUntilFor([&] { return mFirst.died > 0; }, std::chrono::milliseconds(100)));
    Kill();
    // `mFirst` was linked earlier on the same proxy and notices run in link order, so once the
    // second has arrived the first can be checked without a wait of its own.
    ASSERT_TRUE(mSecond.WaitUntil([&] { return mSecond.died == 1; }));
    std::lock_guard<std::mutex> guard(mFirst.lock);
    EXPECT_EQ(mFirst.died, 1);
}

// L6: looking the service up again hands back the same dead proxy for as long as anything in the
// process refers to it (a strong or a weak reference, a standing link, a link left standing when
// the proxy was released); only once all are gone does a look-up give a fresh, live proxy.
TEST_F(BinderDeathTest, LookUpHandsBackTheDeadProxyWhileAnythingRefersToIt) {
    enum class Holder { kStrong, kWeak, kLink, kLinkLeftWhenReleased };
    struct Case {
        const char* what;
        Holder holder;
    };
    const Case kCases[] = {
        {"a strong reference", Holder::kStrong},
        {"a weak reference", Holder::kWeak},
        {"a standing link", Holder::kLink},
        {"a link left standing when the proxy was released", Holder::kLinkLeftWhenReleased},
    };
    ABinderProcess_startThreadPool();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        sim::ProcessRef service = sim::CreateProcess("dead-answer-probe");
        auto state = std::make_shared<ProbeState>();
        ndk::SpAIBinder remote =
            Publish(NewProbe(service, state).get(), "dead/probe", service, sim::ClientProcess());
        ASSERT_NE(remote.get(), nullptr);
        ASSERT_EQ(FailWith(remote.get(), STATUS_DEAD_OBJECT), STATUS_DEAD_OBJECT);
        // Kept only to compare addresses and never dereferenced, as it owns nothing. Should a new
        // proxy land on the same address, the isAlive check after the look-up would still tell
        // them apart.
        AIBinder* const dead = remote.get();

        ndk::ScopedAIBinder_DeathRecipient recipient(AIBinder_DeathRecipient_new(OnDied));
        Notices notices;
        AIBinder_Weak* weak = nullptr;
        ndk::SpAIBinder kept;
        // Sets up the one thing that will refer to the dead proxy once `remote` is dropped. The
        // two link cases start alike and part just below, where only kLink also keeps a strong
        // reference.
        switch (c.holder) {
            case Holder::kStrong:
                kept = remote;
                break;
            case Holder::kWeak:
                weak = AIBinder_Weak_new(remote.get());
                break;
            case Holder::kLink:
            case Holder::kLinkLeftWhenReleased:
                ASSERT_EQ(AIBinder_linkToDeath(remote.get(), recipient.get(), &notices), STATUS_OK);
                break;
        }
        // Without this reference, dropping `remote` would release the proxy and turn this case
        // into kLinkLeftWhenReleased. It also gives the later unlink a binder to name.
        if (c.holder == Holder::kLink) kept = remote;
        remote.set(nullptr);

        ndk::SpAIBinder again(AServiceManager_checkService("dead/probe"));
        EXPECT_EQ(again.get(), dead);
        EXPECT_FALSE(AIBinder_isAlive(again.get()));
        int32_t result = 0;
        EXPECT_EQ(AddOne(again.get(), 1, &result), STATUS_DEAD_OBJECT);
        // The look-up result is itself a strong reference, and would keep the dead proxy in place
        // for the next look-up.
        again.set(nullptr);

        // Everything that refers to the dead proxy goes.
        if (c.holder == Holder::kLink) {
            EXPECT_EQ(AIBinder_unlinkToDeath(kept.get(), recipient.get(), &notices), STATUS_OK);
        }
        kept.set(nullptr);
        AIBinder_Weak_delete(weak);
        // In the kLinkLeftWhenReleased case this is the step that frees the proxy: its link stayed
        // with the recipient and ends with it.
        recipient.set(nullptr);

        ndk::SpAIBinder fresh(AServiceManager_checkService("dead/probe"));
        ASSERT_NE(fresh.get(), nullptr);
        EXPECT_TRUE(AIBinder_isAlive(fresh.get()));
        EXPECT_EQ(AddOne(fresh.get(), 1, &result), STATUS_OK);
        // The probe adds one to the 1 sent, so 2 shows that the call really reached the service
        // through the new proxy.
        EXPECT_EQ(result, 2);
        fresh.set(nullptr);
        sim::KillProcess(service);
        ASSERT_TRUE(sim::WaitClientIdle(kEventually));
        std::lock_guard<std::mutex> guard(notices.lock);
        EXPECT_EQ(notices.died, 0);
    }
}

TEST_F(BinderDeathTest, LinkFailures) {
    ndk::SpAIBinder local = NewProbe(sim::ClientProcess(), mState);
    struct Case {
        const char* name;
        AIBinder* binder;
        AIBinder_DeathRecipient* recipient;
        binder_status_t expected;
        int unlinked;  // onUnlinked runs for a failed link with a recipient
    };
    const Case kCases[] = {
        {"local", local.get(), mRecipient.get(), STATUS_INVALID_OPERATION, 1},
        {"null binder", nullptr, mRecipient.get(), STATUS_UNEXPECTED_NULL, 0},
        {"null recipient", mRemote.get(), nullptr, STATUS_UNEXPECTED_NULL, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Notices notices;
        EXPECT_EQ(AIBinder_linkToDeath(c.binder, c.recipient, &notices), c.expected);
        // Read without waiting: for the local binder, onUnlinked has already run when the failed
        // link returns. The two null cases leave the cookie untouched, so it stays 0.
        EXPECT_EQ(notices.unlinked, c.unlinked);
        // With both pointers set, as for the local binder, the failed link left nothing behind and
        // the answer is STATUS_NAME_NOT_FOUND. If either is null, the answer is
        // STATUS_UNEXPECTED_NULL.
        EXPECT_EQ(AIBinder_unlinkToDeath(c.binder, c.recipient, &notices),
                  c.binder != nullptr && c.recipient != nullptr ? STATUS_NAME_NOT_FOUND
                                                                : STATUS_UNEXPECTED_NULL);
    }
}

TEST_F(BinderDeathTest, LinkToAProxyWhoseDeathIsNotYetKnownSucceedsAndTheNoticeFollows) {
    ABinderProcess_startThreadPool();
    ndk::SpAIBinder second =
        Publish(NewProbe(mService, mState).get(), "probe/second", mService, sim::ClientProcess());
    Kill();
    // One proxy untouched since the death, one whose call has already failed on it.
    ASSERT_EQ(AIBinder_ping(second.get()), STATUS_DEAD_OBJECT);
    EXPECT_EQ(AIBinder_linkToDeath(mRemote.get(), mRecipient.get(), &mFirst), STATUS_OK);
    EXPECT_EQ(AIBinder_linkToDeath(second.get(), mRecipient.get(), &mSecond), STATUS_OK);
    for (Notices* notices : {&mFirst, &mSecond}) {
        // Waiting for `unlinked` rather than `died` means that the delivery is over, so the count
        // of exactly 1 below is not read halfway.
        EXPECT_TRUE(notices->WaitUntil([&] { return notices->unlinked == 1; }));
        std::lock_guard<std::mutex> guard(notices->lock);
        EXPECT_EQ(notices->died, 1);
        EXPECT_TRUE(notices->onBinderThread);
    }
}

TEST_F(BinderDeathTest, LinkAfterTheNoticeWasDeliveredFailsAndDeliversNothing) {
    ABinderProcess_startThreadPool();
    ASSERT_EQ(AIBinder_linkToDeath(mRemote.get(), mRecipient.get(), &mFirst), STATUS_OK);
    Kill();
    ASSERT_TRUE(mFirst.WaitUntil([&] { return mFirst.unlinked == 1; }));
    EXPECT_EQ(AIBinder_linkToDeath(mRemote.get(), mRecipient.get(), &mSecond), STATUS_DEAD_OBJECT);
    ASSERT_TRUE(sim::WaitClientIdle(kEventually));
    std::lock_guard<std::mutex> guard(mSecond.lock);
    EXPECT_EQ(mSecond.died, 0);
    // The refused link still hands its cookie back through onUnlinked, so an owner that frees
    // cookies there must not free it again on the error.
    EXPECT_EQ(mSecond.unlinked, 1);
}

// The owner of the recipient and the cookie, destroyed from inside its own death callback.
struct Owner {
    ndk::ScopedAIBinder_DeathRecipient recipient;
    ndk::SpAIBinder binder;
    std::atomic<bool>* destroyed;
    // The body runs before the members are destroyed, so the flag turns true while the recipient
    // still exists. Only the end of the callback shows that its deletion went through as well.
    ~Owner() { *destroyed = true; }
};

// The cookie is the owner itself, so `delete` destroys the recipient whose callback is running, a
// proxy reference and the cookie at once. Nothing may touch `owner` or `cookie` after it.
void OnOwnerDied(void* cookie) {
    auto* owner = static_cast<Owner*>(cookie);
    AIBinder_unlinkToDeath(owner->binder.get(), owner->recipient.get(), cookie);
    delete owner;
}

TEST_F(BinderDeathTest, CallbackMayDestroyTheOwnerOfRecipientAndCookie) {
    ABinderProcess_startThreadPool();
    std::atomic<bool> destroyed{false};
    // Owned by the callback, which deletes it. This recipient gets no onUnlinked, since that would
    // be handed a cookie that is already gone.
    auto* owner =
        new Owner{ndk::ScopedAIBinder_DeathRecipient(AIBinder_DeathRecipient_new(OnOwnerDied)),
                  mRemote, &destroyed};
    ASSERT_EQ(AIBinder_linkToDeath(mRemote.get(), owner->recipient.get(), owner), STATUS_OK);
    Kill();
    ASSERT_TRUE(sim::WaitClientIdle(kEventually));
    EXPECT_TRUE(destroyed);

    // The runtime still works: a new service, link and kill.
    auto again = sim::CreateProcess("again");
    ndk::SpAIBinder remote =
        Publish(NewProbe(again, mState).get(), "probe/again", again, sim::ClientProcess());
    ASSERT_EQ(AIBinder_linkToDeath(remote.get(), mRecipient.get(), &mSecond), STATUS_OK);
    sim::KillProcess(again);
    EXPECT_TRUE(mSecond.WaitUntil([&] { return mSecond.died == 1; }));
}

TEST_F(BinderDeathTest, LinksAreTraced) {
    // Drops what SetUp recorded, so that the list holds exactly the link and the unlink, in that
    // order.
    sim::TraceClear();
    ASSERT_EQ(AIBinder_linkToDeath(mRemote.get(), mRecipient.get(), &mFirst), STATUS_OK);
    ASSERT_EQ(AIBinder_unlinkToDeath(mRemote.get(), mRecipient.get(), &mFirst), STATUS_OK);
    auto events = sim::TraceEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, sim::TraceKind::kLinkToDeath);
    EXPECT_EQ(events[1].kind, sim::TraceKind::kUnlinkToDeath);
    for (const auto& event : events) {
        EXPECT_EQ(event.object, mRemote.get());
        EXPECT_EQ(event.cookie, &mFirst);
        EXPECT_EQ(event.result, STATUS_OK);
    }
}

TEST_F(BinderDeathTest, HookBeforeLinkCanKillTheService) {
    ABinderProcess_startThreadPool();
    // The hook runs inside linkToDeath, so the service dies between the caller's decision to link
    // and the link itself. The link must still succeed and be followed by its notice.
    sim::SetBeforeLinkToDeathHook([&](AIBinder*) { sim::KillProcess(mService); });
    EXPECT_EQ(AIBinder_linkToDeath(mRemote.get(), mRecipient.get(), &mFirst), STATUS_OK);
    // The hook is global and captures this fixture by reference, so it must not outlast the case.
    sim::SetBeforeLinkToDeathHook(nullptr);
    EXPECT_TRUE(mFirst.WaitUntil([&] { return mFirst.died == 1; }));
}

}  // namespace

namespace {

// Drops the proxy from inside its own death notice, then looks the service up again at once, as
// a client's recovery does.
struct LookUpAgain {
    ndk::SpAIBinder proxy;
    const AIBinder* dropped = nullptr;
    ndk::SpAIBinder found;
    // Starts as STATUS_OK, which the test does not accept, so a callback that never tried to link
    // cannot pass for a refusal.
    binder_status_t relink = STATUS_OK;
    // Set last in the callback. The test reads the other fields only after its future is ready,
    // which orders the two threads without a lock.
    std::promise<void> done;
};

void OnDiedLookUpAgain(void* cookie) {
    auto* again = static_cast<LookUpAgain*>(cookie);
    again->dropped = again->proxy.get();
    // `proxy` is the client's last strong reference, so the look-up happens with none left in the
    // client's hands, while the notice is still running.
    again->proxy.set(nullptr);
    again->found.set(AServiceManager_checkService("probe/default"));
    ndk::ScopedAIBinder_DeathRecipient other(AIBinder_DeathRecipient_new(OnDied));
    Notices ignored;
    again->relink = AIBinder_linkToDeath(again->found.get(), other.get(), &ignored);
    again->done.set_value();
}

TEST_F(BinderDeathTest, LookUpFromTheNoticeBeforeTheServiceManagerCaughtUpGetsTheDeadProxy) {
    ABinderProcess_startThreadPool();
    ASSERT_TRUE(AIBinder_associateClass(mRemote.get(), ProbeClass()));
    // Keeps the service manager from acting on the death. Otherwise it could drop the name before
    // the callback's look-up, which would then get null, as the final check does.
    sim::HoldServiceManagerDeaths(true);
    LookUpAgain again;
    again.proxy = mRemote;
    // Leaves `again.proxy` as the only strong reference, so the reset inside the callback really
    // gives up the last one.
    mRemote.set(nullptr);
    ndk::ScopedAIBinder_DeathRecipient recipient(AIBinder_DeathRecipient_new(OnDiedLookUpAgain));
    ASSERT_EQ(AIBinder_linkToDeath(again.proxy.get(), recipient.get(), &again), STATUS_OK);
    auto done = again.done.get_future();
    Kill();
    ASSERT_EQ(done.wait_for(kEventually), std::future_status::ready);
    // The very proxy just reported dead, with its class, refusing links.
    EXPECT_EQ(again.found.get(), again.dropped);
    EXPECT_EQ(AIBinder_getClass(again.found.get()), ProbeClass());
    EXPECT_EQ(again.relink, STATUS_DEAD_OBJECT);
    sim::HoldServiceManagerDeaths(false);
    ASSERT_TRUE(sim::WaitServiceManagerIdle(kEventually));
    EXPECT_EQ(AServiceManager_checkService("probe/default"), nullptr);
}

}  // namespace
