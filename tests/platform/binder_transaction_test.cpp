// Transactions between simulated processes: where calls run, what crosses, what is refused.

#include <android/binder_ibinder.h>
#include <android/binder_process.h>
#include <gtest/gtest.h>
#include <sim/Runtime.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "BinderTestProbe.h"
#include "LogCapture.h"

using namespace bindertest;

namespace {

// Sends real transactions between a simulated service process and the client process and checks
// status, thread, pid and side effects. The fixture creates a probe object in the service and
// publishes it to the client, so tests can compare the object itself with its proxy. Handlers
// record what they saw in a shared ProbeState, and tests read it under its lock once the calls are
// done. Tests that build parcels by hand must associate a class first, because preparing a
// transaction fails without one. The later tests leave the fixture and cover class definition and
// the mapping of handler statuses.
class BinderTransactionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ABinderProcess_startThreadPool();
        mService = sim::CreateProcess("probe-service");
        mLocal = NewProbe(mService, mState);
        mRemote = Publish(mLocal.get(), "probe/default", mService, sim::ClientProcess());
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use mRemote
        // without checking it again.
        ASSERT_NE(mRemote.get(), nullptr);
    }
    // gtest runs TearDown even after a fatal assertion in the body, so a handler held through
    // mState is let go however the test ended.
    void TearDown() override { mState->Release(); }

    // Some tests give this same state to further probes, so `calls` then counts the handlers of
    // all of them. An unchanged count shows that none of those probes ran, not just the fixture's
    // own.
    std::shared_ptr<ProbeState> mState = std::make_shared<ProbeState>();
    sim::ProcessRef mService;
    ndk::SpAIBinder mLocal;   // in the service's terms
    ndk::SpAIBinder mRemote;  // the client's proxy
};

// The proxy and the object are different handles with the same object id, and the proxy still
// names the service as owner. The handler's own report of pid and thread shows where the call ran.
TEST_F(BinderTransactionTest, RemoteCallRunsOnBinderThreadOfTheTarget) {
    EXPECT_TRUE(AIBinder_isRemote(mRemote.get()));
    EXPECT_FALSE(AIBinder_isRemote(mLocal.get()));
    EXPECT_EQ(sim::ObjectId(mRemote.get()), sim::ObjectId(mLocal.get()));
    EXPECT_EQ(sim::OwnerOf(mRemote.get()), mService);

    int32_t result = 0, pid = 0;
    // Starts at the opposite of the expected value, so a reply that never fills it in fails the
    // test. The local test below starts from true for the same reason.
    bool onBinderThread = false;
    ASSERT_EQ(AddOne(mRemote.get(), 41, &result, &pid, &onBinderThread), STATUS_OK);
    EXPECT_EQ(result, 42);
    EXPECT_EQ(pid, sim::PidOf(mService));
    EXPECT_TRUE(onBinderThread);
}

TEST_F(BinderTransactionTest, LocalCallRunsDirectlyOnTheCallingThread) {
    // The calling thread acts as the service from here to the end of the test. The pid reported
    // below is therefore the service's, although no other thread takes part.
    sim::ScopedProcess scope(mService);
    int32_t result = 0, pid = 0;
    bool onBinderThread = true;
    ASSERT_EQ(AddOne(mLocal.get(), 1, &result, &pid, &onBinderThread), STATUS_OK);
    EXPECT_EQ(result, 2);
    EXPECT_EQ(pid, sim::PidOf(mService));
    EXPECT_FALSE(onBinderThread);
}

TEST_F(BinderTransactionTest, ProxyIsOnePerProcessAndObject) {
    // checkService hands over a strong reference, which the SpAIBinder gives back at the end of
    // the test. The pointers themselves are compared: a second lookup in the same process must
    // give the same AIBinder, not just an equal one.
    ndk::SpAIBinder again(AServiceManager_checkService("probe/default"));
    EXPECT_EQ(again.get(), mRemote.get());
    // The owner gets its own object back, not a proxy.
    sim::ScopedProcess scope(mService);
    ndk::SpAIBinder own(AServiceManager_checkService("probe/default"));
    EXPECT_EQ(own.get(), mLocal.get());
}

TEST_F(BinderTransactionTest, BinderSentAwayAndBackIsTheOriginalObject) {
    auto clientState = std::make_shared<ProbeState>();
    // The callback belongs to the client, so for the service it is a remote object. On its way
    // back it must turn into the client's own local object again instead of a proxy to a proxy.
    ndk::SpAIBinder callback = NewProbe(sim::ClientProcess(), clientState);
    ASSERT_EQ(Keep(mRemote.get(), callback.get()), STATUS_OK);

    AIBinder* returned = nullptr;
    ASSERT_EQ(Call(mRemote.get(), kReturnKept, nullptr,
                   [&](const AParcel* out) { return AParcel_readStrongBinder(out, &returned); }),
              STATUS_OK);
    // AParcel_readStrongBinder gives the caller a reference of its own. Wrapping it before the
    // checks releases it on every path.
    ndk::SpAIBinder owned(returned);
    EXPECT_EQ(returned, callback.get());
    EXPECT_FALSE(AIBinder_isRemote(returned));
}

TEST_F(BinderTransactionTest, FileDescriptorIsDuplicatedBothWays) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Both ends get an owner at once, so an assertion that fails later does not leak them.
    ndk::ScopedFileDescriptor readEnd(fds[0]), writeEnd(fds[1]);
    int received = -1;
    ASSERT_EQ(
        Call(
            mRemote.get(), kEchoFd,
            [&](AParcel* in) { return AParcel_writeParcelFileDescriptor(in, writeEnd.get()); },
            [&](const AParcel* out) { return AParcel_readParcelFileDescriptor(out, &received); }),
        STATUS_OK);
    // The descriptor read from the reply belongs to the receiver and must be closed separately
    // from writeEnd. The ASSERT that follows keeps a failed read, which leaves -1, from reaching
    // write().
    ndk::ScopedFileDescriptor echoed(received);
    ASSERT_GE(echoed.get(), 0);
    EXPECT_NE(echoed.get(), writeEnd.get());
    // The sender keeps its own descriptor; the echoed one reaches the same pipe.
    ASSERT_EQ(write(echoed.get(), "x", 1), 1);
    char c = 0;
    ASSERT_EQ(read(readEnd.get(), &c, 1), 1);
    EXPECT_EQ(c, 'x');
    EXPECT_EQ(write(writeEnd.get(), "y", 1), 1);
}

TEST_F(BinderTransactionTest, OnewayCallsArriveInOrderOnClientPoolThreads) {
    auto clientState = std::make_shared<ProbeState>();
    ndk::SpAIBinder callback = NewProbe(sim::ClientProcess(), clientState);
    ASSERT_EQ(Keep(mRemote.get(), callback.get()), STATUS_OK);

    constexpr int kCount = 200;
    // The service reports here how its own oneway sends went. The outer call's status covers only
    // the request that started them, and -1 makes a missing report visible.
    int32_t sendStatus = -1;
    ASSERT_EQ(Call(
                  mRemote.get(), kSendRecords,
                  [&](AParcel* in) { return AParcel_writeInt32(in, kCount); },
                  [&](const AParcel* out) { return AParcel_readInt32(out, &sendStatus); }),
              STATUS_OK);
    EXPECT_EQ(sendStatus, STATUS_OK);
    // Oneway sends return before their handlers have run, so the reply to kSendRecords does not
    // mean that the records have arrived. The test has to wait for the count before it looks at
    // them.
    ASSERT_TRUE(clientState->WaitUntil([&] { return clientState->records.size() == kCount; }));
    std::lock_guard<std::mutex> guard(clientState->lock);
    // The service sends its values in ascending order, so the record at index i must hold i. One
    // swapped, lost or repeated call shifts a value and fails at that index.
    for (int i = 0; i < kCount; ++i) {
        const auto& record = clientState->records[static_cast<size_t>(i)];
        SCOPED_TRACE(i);
        EXPECT_EQ(record.value, i);
        EXPECT_TRUE(record.onBinderThread);
        EXPECT_NE(record.thread, std::this_thread::get_id());
        EXPECT_EQ(record.pid, sim::PidOf(sim::ClientProcess()));
        EXPECT_EQ(record.callingPid, 0);  // a oneway callee does not learn the caller's pid
    }
}

TEST_F(BinderTransactionTest, OnewayCallsThatDoNotFitTheTargetsAsyncSpaceFailAtTheSender) {
    ABinderProcess_startThreadPool();
    auto clientState = std::make_shared<ProbeState>();
    ndk::SpAIBinder callback = NewProbe(sim::ClientProcess(), clientState);
    // Has a state of its own, so the small call it accepts later does not add to
    // clientState->records, whose exact size the test waits for.
    ndk::SpAIBinder other = NewProbe(sim::ClientProcess(), std::make_shared<ProbeState>());
    // The direction is reversed here: the client owns the objects and the service gets the
    // proxies. The sends below must therefore run inside a ScopedProcess for the service.
    ndk::SpAIBinder toCallback =
        Publish(callback.get(), "client/cb", sim::ClientProcess(), mService);
    ndk::SpAIBinder toOther = Publish(other.get(), "client/other", sim::ClientProcess(), mService);
    sim::ScopedProcess scope(mService);

    // The first call holds the callback's thread: every later one stays pending.
    ASSERT_EQ(Call(toCallback.get(), kHold, nullptr, nullptr, FLAG_ONEWAY), STATUS_OK);
    // Waits until the hold handler is really running. Only then do the following calls pile up
    // behind it instead of being handled while the loop is still sending.
    ASSERT_TRUE(clientState->WaitUntil([&] { return clientState->holding == 1; }));
    constexpr size_t kPadding = 64 * 1024;
    const std::vector<int8_t> padding(kPadding, 3);
    // Writes the value first and the padding after it. The padding only makes the call large:
    // 65536 bytes plus a length, the value and the header, hence a little over 64 KiB each.
    auto record = [&](AIBinder* to, int32_t value) {
        return Call(
            to, kRecord,
            [&](AParcel* in) {
                binder_status_t status = AParcel_writeInt32(in, value);
                if (status != STATUS_OK) return status;
                return AParcel_writeByteArray(in, padding.data(),
                                              static_cast<int32_t>(padding.size()));
            },
            nullptr, FLAG_ONEWAY);
    };
    int accepted = 0;
    binder_status_t status = STATUS_OK;
    // The bound of 100 ends the loop if no call is ever refused. Otherwise it stops at the first
    // failure, with that failure in status and the number of accepted calls in accepted; the
    // accepted values are then 0 to accepted - 1, here 0 to 6.
    while (accepted < 100 && (status = record(toCallback.get(), accepted)) == STATUS_OK) {
        ++accepted;
    }
    EXPECT_EQ(status, STATUS_FAILED_TRANSACTION);
    // About 508 KiB: seven calls of a little over 64 KiB fit, the eighth does not.
    EXPECT_EQ(accepted, 7);
    // The space belongs to the process, not to one object; small calls may still fit.
    EXPECT_EQ(record(toOther.get(), 100), STATUS_FAILED_TRANSACTION);
    EXPECT_EQ(Call(
                  toOther.get(), kRecord, [](AParcel* in) { return AParcel_writeInt32(in, 1); },
                  nullptr, FLAG_ONEWAY),
              STATUS_OK);

    clientState->Release();
    ASSERT_TRUE(clientState->WaitUntil(
        [&] { return clientState->records.size() == static_cast<size_t>(accepted); }));
    // A record is added while its handler is still running, so the right count does not show that
    // the last call has finished and given its space back. Waiting for an idle client closes that
    // gap before the next large send.
    ASSERT_TRUE(sim::WaitClientIdle(kEventually));
    // The space is back once the calls have run; nothing refused reached the callee.
    EXPECT_EQ(record(toCallback.get(), accepted), STATUS_OK);
    ASSERT_TRUE(clientState->WaitUntil(
        [&] { return clientState->records.size() == static_cast<size_t>(accepted + 1); }));
    // Taken only after the last wait, whose predicate reads the same records without locking them
    // itself. With seven calls accepted and one sent afterwards, the values run from 0 to 7, which
    // is why the loop includes accepted.
    std::lock_guard<std::mutex> guard(clientState->lock);
    for (int i = 0; i <= accepted; ++i) {
        EXPECT_EQ(clientState->records[static_cast<size_t>(i)].value, i);
    }
}

TEST_F(BinderTransactionTest, OversizedTransactionFailsBeforeTheCalleeRuns) {
    // Fill a request exactly to the limit, then one word more.
    ndk::SpAIBinder binder = mRemote;
    ASSERT_TRUE(AIBinder_associateClass(binder.get(), ProbeClass()));
    // 1048576 - 8192 = 1040384 bytes. The limit applies to the whole parcel, including the header
    // that prepareTransaction writes, so the array size has to be worked out from the parcel and
    // not fixed in advance.
    constexpr int32_t kLimit = 1024 * 1024 - 8 * 1024;
    struct Case {
        int32_t extra;
        binder_status_t expected;
    };
    for (const Case& c : {Case{0, STATUS_OK}, Case{4, STATUS_FAILED_TRANSACTION}}) {
        SCOPED_TRACE(c.extra);
        ndk::ScopedAParcel in;
        ASSERT_EQ(AIBinder_prepareTransaction(binder.get(), in.getR()), STATUS_OK);
        ASSERT_EQ(AParcel_writeInt32(in.get(), 1), STATUS_OK);
        // What is left after the data already written and the array's 4-byte length. Parcel data
        // grows in 4-byte steps, so the result is a multiple of four and no padding is added:
        // extra 0 ends exactly at kLimit, extra 4 one word beyond it.
        int32_t arrayBytes = kLimit - AParcel_getDataSize(in.get()) - 4 + c.extra;
        std::vector<int8_t> bytes(static_cast<size_t>(arrayBytes), 0);
        ASSERT_EQ(AParcel_writeByteArray(in.get(), bytes.data(), arrayBytes), STATUS_OK);
        ASSERT_EQ(AParcel_getDataSize(in.get()), kLimit + c.extra);
        int callsBefore;
        {
            // The guard ends with this block, before the transaction. The handler updates the same
            // state on another thread while this one waits for the reply, so the lock must not be
            // held across the call.
            std::lock_guard<std::mutex> guard(mState->lock);
            callsBefore = mState->calls;
        }
        ndk::ScopedAParcel out;
        EXPECT_EQ(AIBinder_transact(binder.get(), kAddOne, in.getR(), out.getR(), 0), c.expected);
        // The parcel is taken even when the transaction is refused, so the caller has nothing left
        // to delete or send again.
        EXPECT_EQ(in.get(), nullptr);
        std::lock_guard<std::mutex> guard(mState->lock);
        EXPECT_EQ(mState->calls, callsBefore + (c.expected == STATUS_OK ? 1 : 0));
    }
}

TEST_F(BinderTransactionTest, OversizedReplyFails) {
    std::vector<int8_t> bytes;
    // The inner lambda copies n, because the outer parameter is gone by the time Call uses the
    // writer.
    auto request = [](int32_t n) { return [n](AParcel* in) { return AParcel_writeInt32(in, n); }; };
    auto readBytes = [&](const AParcel* out) {
        return AParcel_readByteArray(out, &bytes, ByteAllocator);
    };
    EXPECT_EQ(Call(mRemote.get(), kReplyBytes, request(1000), readBytes), STATUS_OK);
    EXPECT_EQ(bytes.size(), 1000u);
    // The request is a single integer and fits easily, so the failure can only come from the
    // reply: 1048576 bytes of payload exceed the 1040384 byte limit used above.
    EXPECT_EQ(Call(mRemote.get(), kReplyBytes, request(1024 * 1024), readBytes),
              STATUS_FAILED_TRANSACTION);
}

TEST_F(BinderTransactionTest, StringsCrossAsUtf16AndCountAsSuch) {
    // 500 000 UTF-16 units fit in the buffer; 600 000 do not, although as UTF-8 both would.
    struct Case {
        size_t length;
        binder_status_t expected;
    };
    // Two bytes per UTF-16 unit make 1000000 bytes for the first case, below 1040384, and 1200000
    // for the second, above it. At one byte per character the second would be 600000 and would
    // pass.
    for (const Case& c : {Case{500000, STATUS_OK}, Case{600000, STATUS_FAILED_TRANSACTION}}) {
        SCOPED_TRACE(c.length);
        std::string text(c.length, 'a');
        std::string echoed;
        EXPECT_EQ(Call(
                      mRemote.get(), kEchoString,
                      [&](AParcel* in) {
                          return AParcel_writeString(in, text.c_str(),
                                                     static_cast<int32_t>(text.size()));
                      },
                      [&](const AParcel* out) {
                          return AParcel_readString(out, &echoed, StringAllocator);
                      }),
                  c.expected);
        if (c.expected == STATUS_OK) {
            // Compared as a C string because the allocator is asked for room for the terminator
            // too, so echoed may be one character longer than text.
            EXPECT_EQ(echoed.c_str(), text);
        }
    }
}

TEST_F(BinderTransactionTest, AssociateClassAndUserDataLocalVersusRemote) {
    // Same descriptor and same callbacks as ProbeClass(), yet a separate class object. A refusal
    // by the local binder can therefore come only from the identity of the class pointer.
    const AIBinder_Class* otherClassSameDescriptor =
        AIBinder_Class_define(kProbeDescriptor, ProbeCreate, ProbeDestroy, ProbeTransact);
    ndk::SpAIBinder foreign(NewForeignBinder(mService, "jov.test.IOther"));
    ndk::SpAIBinder foreignRemote =
        Publish(foreign.get(), "other/default", mService, sim::ClientProcess());
    ASSERT_NE(foreignRemote.get(), nullptr);

    const AIBinder_Class* classOfAnotherDescriptor =
        AIBinder_Class_define("jov.test.IOther", ProbeCreate, ProbeDestroy, ProbeTransact);

    // L4: a local binder accepts the class it was made with and no other class object, even of
    // the same descriptor; a proxy accepts another class object of the same descriptor and keeps
    // the first; a class of another descriptor is refused by both.
    EXPECT_TRUE(AIBinder_associateClass(mLocal.get(), ProbeClass()));
    EXPECT_FALSE(AIBinder_associateClass(mLocal.get(), otherClassSameDescriptor));
    EXPECT_EQ(AIBinder_getClass(mLocal.get()), ProbeClass());
    EXPECT_FALSE(AIBinder_associateClass(mLocal.get(), classOfAnotherDescriptor));
    // User data exists only where the object lives. The proxy returns null below even with the
    // class associated, so a caller must test for null before treating a binder as its own object.
    EXPECT_NE(AIBinder_getUserData(mLocal.get()), nullptr);

    EXPECT_TRUE(AIBinder_associateClass(mRemote.get(), ProbeClass()));
    EXPECT_EQ(AIBinder_getClass(mRemote.get()), ProbeClass());
    EXPECT_EQ(AIBinder_getUserData(mRemote.get()), nullptr);
    EXPECT_TRUE(AIBinder_associateClass(mRemote.get(), otherClassSameDescriptor));
    EXPECT_EQ(AIBinder_getClass(mRemote.get()), ProbeClass());
    EXPECT_FALSE(AIBinder_associateClass(mRemote.get(), classOfAnotherDescriptor));
    EXPECT_EQ(AIBinder_getClass(mRemote.get()), ProbeClass());
    EXPECT_FALSE(AIBinder_associateClass(foreignRemote.get(), ProbeClass()));
    EXPECT_FALSE(AIBinder_associateClass(nullptr, ProbeClass()));
}

// L4 for local binders: two class objects of one descriptor are two classes. A binder made with
// either refuses the other (logged as a class descriptor collision), dead or alive, so code of
// one class never takes the other's user data for its own; seen through a proxy, any class
// object of the descriptor is accepted.
TEST_F(BinderTransactionTest, LocalBinderRefusesAnotherClassObjectOfItsDescriptor) {
    jovtest::LogCapture log;
    const AIBinder_Class* twin =
        AIBinder_Class_define(kProbeDescriptor, ProbeCreate, ProbeDestroy, ProbeTransact);
    ASSERT_NE(twin, nullptr);
    ASSERT_NE(twin, ProbeClass());
    auto twinState = std::make_shared<ProbeState>();
    ndk::SpAIBinder ofTwin;
    {
        sim::ScopedProcess scope(mService);
        // The argument goes to the class's onCreate, whose result becomes the binder's user data.
        // The scope around it makes the service the owner, as for mLocal.
        ofTwin.set(AIBinder_new(twin, new Probe(twinState)));
    }
    EXPECT_TRUE(AIBinder_associateClass(ofTwin.get(), twin));
    EXPECT_FALSE(AIBinder_associateClass(ofTwin.get(), ProbeClass()));
    EXPECT_FALSE(AIBinder_associateClass(mLocal.get(), twin));
    EXPECT_EQ(AIBinder_getClass(ofTwin.get()), twin);
    EXPECT_EQ(AIBinder_getClass(mLocal.get()), ProbeClass());
    // One line for each of the two refusals above; associating ofTwin with its own class logs
    // nothing. The count is read before the process is killed, since the later refusal is not part
    // of it.
    EXPECT_EQ(log.CountContaining("class descriptor collision"), 2u);

    // Nothing in this test has given mRemote a class yet, so twin becomes its first one and
    // getClass keeps returning it. In the previous test ProbeClass() came first and stayed in the
    // same way.
    EXPECT_TRUE(AIBinder_associateClass(mRemote.get(), twin));
    EXPECT_EQ(AIBinder_getClass(mRemote.get()), twin);
    EXPECT_TRUE(AIBinder_associateClass(mRemote.get(), ProbeClass()));

    sim::KillProcess(mService);
    EXPECT_FALSE(AIBinder_associateClass(mLocal.get(), twin));
    EXPECT_TRUE(AIBinder_associateClass(mLocal.get(), ProbeClass()));
    twinState->Release();
}

TEST_F(BinderTransactionTest, DeadRemoteIsAssociatedOnlyWhenItsClassIsAlreadyKnown) {
    auto otherState = std::make_shared<ProbeState>();
    auto other = sim::CreateProcess("other");
    ndk::SpAIBinder local = NewProbe(other, otherState);
    ndk::SpAIBinder remote = Publish(local.get(), "other/probe", other, sim::ClientProcess());
    ASSERT_NE(remote.get(), nullptr);
    ndk::SpAIBinder associated =
        Publish(NewProbe(other, otherState).get(), "other/probe2", other, sim::ClientProcess());
    // Must happen while the process is alive, because the first association needs the remote's
    // descriptor. After that the proxy can answer from what it knows, which is the difference this
    // test compares.
    ASSERT_TRUE(AIBinder_associateClass(associated.get(), ProbeClass()));
    sim::KillProcess(other);
    // A fresh proxy must ask the dead remote for its descriptor: refused, and it now knows the
    // remote is dead. One that knows its class answers without asking, and still looks alive.
    EXPECT_TRUE(AIBinder_isAlive(remote.get()));
    EXPECT_FALSE(AIBinder_associateClass(remote.get(), ProbeClass()));
    EXPECT_FALSE(AIBinder_isAlive(remote.get()));
    EXPECT_TRUE(AIBinder_associateClass(associated.get(), ProbeClass()));
    EXPECT_TRUE(AIBinder_isAlive(associated.get()));
    // L4: another class object of the same descriptor too; the first stays.
    const AIBinder_Class* otherClassSameDescriptor =
        AIBinder_Class_define(kProbeDescriptor, ProbeCreate, ProbeDestroy, ProbeTransact);
    EXPECT_TRUE(AIBinder_associateClass(associated.get(), otherClassSameDescriptor));
    EXPECT_EQ(AIBinder_getClass(associated.get()), ProbeClass());
    EXPECT_TRUE(AIBinder_isAlive(associated.get()));
}

// X7: a code outside the user range is refused at the sender before anything else (even a parcel
// not prepared for the binder), oneway or not, to a live or a dead binder: nothing is sent, so no
// handler runs and a dead remote's proxy does not learn of the death.
TEST_F(BinderTransactionTest, CodeOutsideTheUserRangeIsRefusedAtTheSender) {
    auto otherState = std::make_shared<ProbeState>();
    auto other = sim::CreateProcess("doomed");
    ndk::SpAIBinder dead =
        Publish(NewProbe(other, otherState).get(), "doomed/probe", other, sim::ClientProcess());
    ASSERT_NE(dead.get(), nullptr);
    // Done before the kill for two reasons: preparing a parcel needs a class, and a first
    // association after the death would ask the dead remote and mark the proxy as dead, spoiling
    // the isAlive check at the end.
    ASSERT_TRUE(AIBinder_associateClass(dead.get(), ProbeClass()));
    ASSERT_TRUE(AIBinder_associateClass(mRemote.get(), ProbeClass()));
    sim::KillProcess(other);

    constexpr transaction_code_t kDump = ('_' << 24) | ('D' << 16) | ('M' << 8) | 'P';
    // User codes run from FIRST_CALL_TRANSACTION to LAST_CALL_TRANSACTION. The list takes the
    // value just below, the one just above, a reserved code built from four characters and the
    // largest 32-bit value.
    const transaction_code_t kCodes[] = {0, LAST_CALL_TRANSACTION + 1, kDump, 0xffffffffu};
    struct Target {
        const char* what;
        AIBinder* binder;
        bool prepared;
    };
    // The unprepared parcel would be refused with STATUS_BAD_VALUE under a valid code, and the
    // dead binder could not deliver anything. Getting STATUS_UNKNOWN_TRANSACTION for all three
    // shows that the code is checked first.
    const Target kTargets[] = {
        {"live", mRemote.get(), true},
        {"live, parcel not prepared", mRemote.get(), false},
        {"dead", dead.get(), true},
    };
    for (const Target& t : kTargets) {
        for (transaction_code_t code : kCodes) {
            for (binder_flags_t flags : {binder_flags_t{0}, binder_flags_t{FLAG_ONEWAY}}) {
                SCOPED_TRACE(std::string(t.what) + " code " + std::to_string(code) + " flags " +
                             std::to_string(flags));
                AParcel* in = nullptr;
                if (t.prepared) {
                    ASSERT_EQ(AIBinder_prepareTransaction(t.binder, &in), STATUS_OK);
                } else {
                    in = AParcel_create();
                }
                ndk::ScopedAParcel out;
                EXPECT_EQ(AIBinder_transact(t.binder, code, &in, out.getR(), flags),
                          STATUS_UNKNOWN_TRANSACTION);
                EXPECT_EQ(in, nullptr);  // consumed
                EXPECT_EQ(out.get(), nullptr);
            }
        }
    }
    EXPECT_TRUE(AIBinder_isAlive(dead.get()));
    // A oneway call that had slipped through could still be running, so the count is read only
    // once the client is idle.
    EXPECT_TRUE(sim::WaitClientIdle(kEventually));
    std::lock_guard<std::mutex> guard(mState->lock);
    EXPECT_EQ(mState->calls, 0);
}

// X9: after the code (X7), the flags are checked, and only then the null arguments; nothing that
// fails a check is sent, and the parcel is taken in every case.
TEST_F(BinderTransactionTest, TransactionChecksArgumentsAndItsParcel) {
    ASSERT_TRUE(AIBinder_associateClass(mRemote.get(), ProbeClass()));
    constexpr binder_flags_t kBadFlag = 0x2;
    struct Case {
        const char* what;
        // False passes a null binder. Further down, `in` false passes a null pointer to the parcel
        // pointer, while `parcel` false with `in` true passes a valid pointer that holds null; the
        // two are separate checks with the same result.
        bool binder;
        bool in;
        bool parcel;
        // The row with a null out uses FLAG_ONEWAY, so the pointer is required even for a call
        // that brings no reply.
        bool out;
        transaction_code_t code;
        binder_flags_t flags;
        binder_status_t expected;
    };
    const Case kCases[] = {
        {"bad flags, null binder", false, true, true, true, kAddOne, kBadFlag, STATUS_BAD_VALUE},
        {"bad flags, null in", true, false, false, true, kAddOne, kBadFlag, STATUS_BAD_VALUE},
        {"bad flags, null parcel", true, true, false, true, kAddOne, kBadFlag, STATUS_BAD_VALUE},
        {"bad flags, null out", true, true, true, false, kAddOne, kBadFlag, STATUS_BAD_VALUE},
        {"bad flags, oneway too", true, true, true, true, kAddOne, kBadFlag | FLAG_ONEWAY,
         STATUS_BAD_VALUE},
        {"bad code and flags, null binder", false, true, true, true, 0, kBadFlag,
         STATUS_UNKNOWN_TRANSACTION},
        {"null binder", false, true, true, true, kAddOne, 0, STATUS_UNEXPECTED_NULL},
        {"null in", true, false, false, true, kAddOne, 0, STATUS_UNEXPECTED_NULL},
        {"null parcel", true, true, false, true, kAddOne, 0, STATUS_UNEXPECTED_NULL},
        {"null out", true, true, true, false, kAddOne, FLAG_ONEWAY, STATUS_UNEXPECTED_NULL},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        ndk::ScopedAParcel in;
        if (c.parcel) {
            ASSERT_EQ(AIBinder_prepareTransaction(mRemote.get(), in.getR()), STATUS_OK);
        }
        // Ownership moves to a plain pointer so that the test can see transact set it to null, and
        // so that ScopedAParcel does not delete the parcel a second time.
        AParcel* raw = in.release();
        ndk::ScopedAParcel out;
        EXPECT_EQ(AIBinder_transact(c.binder ? mRemote.get() : nullptr, c.code,
                                    c.in ? &raw : nullptr, c.out ? out.getR() : nullptr, c.flags),
                  c.expected);
        if (c.in) {
            EXPECT_EQ(raw, nullptr);
        } else {
            // With a null `in`, transact never sees raw, so it would still belong to the test.
            AParcel_delete(raw);
        }
        EXPECT_EQ(out.get(), nullptr);
    }
    EXPECT_TRUE(sim::WaitClientIdle(kEventually));
    {
        std::lock_guard<std::mutex> guard(mState->lock);
        EXPECT_EQ(mState->calls, 0);
    }
    // A binder with no class has no descriptor to write.
    ndk::SpAIBinder fresh =
        Publish(NewProbe(mService, mState).get(), "probe/2", mService, sim::ClientProcess());
    ndk::ScopedAParcel in;
    EXPECT_EQ(AIBinder_prepareTransaction(fresh.get(), in.getR()), STATUS_INVALID_OPERATION);
}

// Only a parcel prepared for the very binder it is sent on goes out: one made by AParcel_create or
// prepared for another binder (even of the same class and process) is refused before any handler
// runs.
TEST_F(BinderTransactionTest, ParcelPreparedForAnotherBinderIsRefused) {
    ndk::SpAIBinder other =
        Publish(NewProbe(mService, mState).get(), "probe/other", mService, sim::ClientProcess());
    ASSERT_TRUE(AIBinder_associateClass(mRemote.get(), ProbeClass()));
    ASSERT_TRUE(AIBinder_associateClass(other.get(), ProbeClass()));
    // Lives in the client, so sending on it is a direct call without a proxy. It shares mState,
    // which lets the single counter below cover handlers on either side.
    ndk::SpAIBinder ownLocal = NewProbe(sim::ClientProcess(), mState);
    struct Case {
        const char* name;
        AIBinder* preparedOn;  // null: AParcel_create
        AIBinder* sentOn;
        binder_status_t expected;
    };
    const Case kCases[] = {
        {"same binder", mRemote.get(), mRemote.get(), STATUS_OK},
        {"never prepared", nullptr, mRemote.get(), STATUS_BAD_VALUE},
        {"another proxy of the same class", other.get(), mRemote.get(), STATUS_BAD_VALUE},
        {"a local binder's parcel on a proxy", ownLocal.get(), mRemote.get(), STATUS_BAD_VALUE},
        {"a proxy's parcel on a local binder", mRemote.get(), ownLocal.get(), STATUS_BAD_VALUE},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        AParcel* in = nullptr;
        if (c.preparedOn != nullptr) {
            ASSERT_EQ(AIBinder_prepareTransaction(c.preparedOn, &in), STATUS_OK);
        } else {
            in = AParcel_create();
        }
        // Gives kAddOne the argument it needs, so that the parcel's origin is the only thing that
        // differs between the rows.
        ASSERT_EQ(AParcel_writeInt32(in, 1), STATUS_OK);
        int callsBefore;
        {
            std::lock_guard<std::mutex> guard(mState->lock);
            callsBefore = mState->calls;
        }
        ndk::ScopedAParcel out;
        EXPECT_EQ(AIBinder_transact(c.sentOn, kAddOne, &in, out.getR(), 0), c.expected);
        EXPECT_EQ(in, nullptr);  // consumed either way
        std::lock_guard<std::mutex> guard(mState->lock);
        EXPECT_EQ(mState->calls, callsBefore + (c.expected == STATUS_OK ? 1 : 0));
    }
}

TEST(BinderClassTest, DefineNeedsEveryCallback) {
    struct Case {
        const char* name;
        const char* descriptor;
        AIBinder_Class_onCreate onCreate;
        AIBinder_Class_onDestroy onDestroy;
        AIBinder_Class_onTransact onTransact;
        bool defined;
    };
    const Case kCases[] = {
        {"all", "jov.test.IDefine", ProbeCreate, ProbeDestroy, ProbeTransact, true},
        {"no descriptor", nullptr, ProbeCreate, ProbeDestroy, ProbeTransact, false},
        {"no onCreate", "jov.test.IDefine", nullptr, ProbeDestroy, ProbeTransact, false},
        {"no onDestroy", "jov.test.IDefine", ProbeCreate, nullptr, ProbeTransact, false},
        {"no onTransact", "jov.test.IDefine", ProbeCreate, ProbeDestroy, nullptr, false},
    };
    // Each row after the first leaves out exactly one argument, so a class that is defined anyway
    // points straight to the missing check.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const AIBinder_Class* clazz =
            AIBinder_Class_define(c.descriptor, c.onCreate, c.onDestroy, c.onTransact);
        EXPECT_EQ(clazz != nullptr, c.defined);
    }
}

// A class whose handler returns the status its caller sends.
void* NoUserData(void*) {
    return nullptr;
}
// Empty because NoUserData returns null and there is nothing to free. It still has to exist, since
// a class cannot be defined without onDestroy.
void ForgetUserData(void*) {}
// A failure to read the integer takes precedence over the sent status, so a malformed request is
// not mistaken for a handler that returned STATUS_OK.
binder_status_t ReturnSentStatus(AIBinder*, transaction_code_t, const AParcel* in, AParcel*) {
    int32_t status = STATUS_OK;
    binder_status_t read = AParcel_readInt32(in, &status);
    return read != STATUS_OK ? read : status;
}
const AIBinder_Class* StatusClass() {
    // Defined once and shared by every caller. A second definition would be a different class
    // object, and a local binder made with one refuses the other.
    static const AIBinder_Class* clazz =
        AIBinder_Class_define("jov.test.IStatus", NoUserData, ForgetUserData, ReturnSentStatus);
    return clazz;
}

TEST(BinderHandlerStatusTest, UnknownHandlerStatusesArriveAsUnknownError) {
    ABinderProcess_startThreadPool();
    auto service = sim::CreateProcess("status-service");
    ndk::SpAIBinder object;
    {
        sim::ScopedProcess scope(service);
        object.set(AIBinder_new(StatusClass(), nullptr));
    }
    ndk::SpAIBinder remote = Publish(object.get(), "status/default", service, sim::ClientProcess());
    ASSERT_NE(remote.get(), nullptr);
    ASSERT_TRUE(AIBinder_associateClass(remote.get(), StatusClass()));
    // Created outside the scope and therefore owned by the client, so its calls take the direct
    // path. The loop runs the same table on both binders to show that statuses are mapped alike
    // with and without a process boundary.
    ndk::SpAIBinder local(AIBinder_new(StatusClass(), nullptr));
    struct Case {
        binder_status_t returned;
        binder_status_t received;
    };
    // Named statuses arrive unchanged; anything else becomes STATUS_UNKNOWN_ERROR. The odd values
    // are a negative number without a name, a positive one, and one close to STATUS_UNKNOWN_ERROR,
    // where other named statuses also lie, so a plain range check would not be enough.
    const Case kCases[] = {
        {STATUS_OK, STATUS_OK},
        {STATUS_PERMISSION_DENIED, STATUS_PERMISSION_DENIED},
        {STATUS_NO_MEMORY, STATUS_NO_MEMORY},
        {STATUS_UNEXPECTED_NULL, STATUS_UNEXPECTED_NULL},
        {-12345, STATUS_UNKNOWN_ERROR},
        {1, STATUS_UNKNOWN_ERROR},
        {STATUS_UNKNOWN_ERROR + 20, STATUS_UNKNOWN_ERROR},
    };
    for (AIBinder* binder : {remote.get(), local.get()}) {
        SCOPED_TRACE(AIBinder_isRemote(binder) ? "remote" : "local");
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.returned);
            ndk::ScopedAParcel in;
            ASSERT_EQ(AIBinder_prepareTransaction(binder, in.getR()), STATUS_OK);
            ASSERT_EQ(AParcel_writeInt32(in.get(), c.returned), STATUS_OK);
            ndk::ScopedAParcel out;
            EXPECT_EQ(AIBinder_transact(binder, FIRST_CALL_TRANSACTION, in.getR(), out.getR(), 0),
                      c.received);
        }
    }
}

}  // namespace
