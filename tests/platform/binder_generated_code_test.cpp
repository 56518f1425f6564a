// The NDK interface code generated for IJOV: what a proxy sends for an out array, and which
// transaction codes the headers declare.

#include <aidl/vendor/vantu/hardware/jov/BnJOV.h>
#include <aidl/vendor/vantu/hardware/jov/IJOV.h>
#include <aidl/vendor/vantu/hardware/jov/IJOVCallback.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <gtest/gtest.h>
#include <sim/Runtime.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using aidl::vendor::vantu::hardware::jov::BnJOV;
using aidl::vendor::vantu::hardware::jov::IJOV;
using aidl::vendor::vantu::hardware::jov::IJOVCallback;
using FmqDescriptor = aidl::android::hardware::common::fmq::MQDescriptor<
    int8_t, aidl::android::hardware::common::fmq::SynchronizedReadWrite>;

constexpr const char* kInstance = "vendor.vantu.hardware.jov.IJOV/generated-test";

// Records the out vector each call starts with and answers with `reply` when it is set, leaving
// the vector as it found it otherwise.
class OutputRecorder : public BnJOV {
public:
    struct Seen {
        size_t size = 0;
        // Stays true for an empty vector, so it says something about the contents only together
        // with size.
        bool allZero = true;
    };

    // No value and an empty vector differ: with nullopt the service leaves the out vector alone,
    // while an engaged empty vector clears it.
    void SetReply(std::optional<std::vector<uint8_t>> reply) {
        std::lock_guard<std::mutex> lock(mLock);
        mReply = std::move(reply);
    }
    // Returns a copy, so the test can examine it without the lock while a pool thread may be
    // adding another call.
    std::vector<Seen> Calls() {
        std::lock_guard<std::mutex> lock(mLock);
        return mCalls;
    }

    ::ndk::ScopedAStatus SetCallback(const std::string&, const std::shared_ptr<IJOVCallback>&,
                                     int32_t* ret) override {
        *ret = 0;
        return ::ndk::ScopedAStatus::ok();
    }
    ::ndk::ScopedAStatus RunCommand(const std::string&, const std::string&,
                                    const std::vector<uint8_t>&, std::vector<uint8_t>* output,
                                    int32_t* ret) override {
        return Answer(output, ret);
    }
    ::ndk::ScopedAStatus GetData(const std::string&, int32_t, std::vector<uint8_t>* output,
                                 int32_t* ret) override {
        return Answer(output, ret);
    }
    ::ndk::ScopedAStatus ConfigureFmqSyncInput(int32_t, FmqDescriptor*, int32_t* ret) override {
        *ret = -1;
        return ::ndk::ScopedAStatus::ok();
    }

private:
    ::ndk::ScopedAStatus Answer(std::vector<uint8_t>* output, int32_t* ret) {
        std::lock_guard<std::mutex> lock(mLock);
        // The vector is recorded before the reply overwrites it, since the state on entry is what
        // shows which bytes the proxy sent.
        Seen seen;
        seen.size = output->size();
        for (uint8_t byte : *output) seen.allZero = seen.allZero && byte == 0;
        mCalls.push_back(seen);
        if (mReply) *output = *mReply;
        *ret = 3;
        return ::ndk::ScopedAStatus::ok();
    }

    std::mutex mLock;
    std::optional<std::vector<uint8_t>> mReply;
    std::vector<Seen> mCalls;
};

class GeneratedCodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ABinderProcess_startThreadPool();
        mProcess = sim::CreateProcess("generated-test-service");
        ndk::SpAIBinder binder;
        {
            // Inside this scope the object is made and registered as the service process. The
            // lookup comes after it, back in the client, so fromBinder yields a proxy and calls go
            // through parcels. Within one process it would return the local object and the tests
            // would not exercise the proxy code.
            sim::ScopedProcess scope(mProcess);
            mService = ndk::SharedRefBase::make<OutputRecorder>();
            binder = mService->asBinder();
            ASSERT_EQ(AServiceManager_addService(binder.get(), kInstance), EX_NONE);
        }
        ndk::SpAIBinder remote(AServiceManager_checkService(kInstance));
        mProxy = IJOV::fromBinder(remote);
        ASSERT_NE(mProxy, nullptr);
        ASSERT_TRUE(mProxy->isRemote());
    }

    sim::ProcessRef mProcess;
    // The test also reaches the service object directly, to set replies and read recorded calls
    // without a transaction.
    std::shared_ptr<OutputRecorder> mService;
    std::shared_ptr<IJOV> mProxy;
};

// The proxy sends the size of the caller's out vector, not its contents: the service's vector
// starts as that many zero bytes, and above 1,000,000 the call fails at the service before the
// method runs, leaving the caller's arguments untouched.
TEST_F(GeneratedCodeTest, OutArraySendsOnlyTheCallersSize) {
    struct Case {
        const char* name;
        size_t size;
        bool runs;
    };
    const Case kCases[] = {
        {"empty", 0, true},
        {"a few bytes", 5, true},
        {"the largest", 1000000, true},
        {"one byte more", 1000001, false},
    };
    using Call = ::ndk::ScopedAStatus (*)(IJOV&, std::vector<uint8_t>*, int32_t*);
    // Lambdas without captures convert to the plain function pointer type, so one loop can drive
    // both methods although their parameters differ.
    const std::pair<const char*, Call> kMethods[] = {
        {"RunCommand",
         [](IJOV& jov, std::vector<uint8_t>* out, int32_t* ret) {
             return jov.RunCommand("app", "cmd", {1, 2}, out, ret);
         }},
        {"GetData", [](IJOV& jov, std::vector<uint8_t>* out,
                       int32_t* ret) { return jov.GetData("name", 0, out, ret); }},
    };
    for (const auto& [method, call] : kMethods) {
        SCOPED_TRACE(method);
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.name);
            // The recorder keeps its calls over the whole test, so the difference is what counts.
            // For RunCommand the running cases start at 0, 1 and 2; the oversized one starts at 3
            // and must leave 3, which is also where GetData begins.
            const size_t before = mService->Calls().size();
            // A nonzero fill makes the outcomes distinguishable: had the contents been sent,
            // allZero would be false, and after a good call the caller must see zeros in place of
            // 0x5a.
            const std::vector<uint8_t> given(c.size, 0x5a);
            std::vector<uint8_t> out = given;
            // Differs from the 3 that the service answers, so a value still at 99 shows that the
            // failed call did not write the result.
            int32_t ret = 99;
            ::ndk::ScopedAStatus status = call(*mProxy, &out, &ret);
            const std::vector<OutputRecorder::Seen> calls = mService->Calls();
            if (!c.runs) {
                EXPECT_EQ(status.getExceptionCode(), EX_TRANSACTION_FAILED);
                EXPECT_EQ(status.getStatus(), STATUS_NO_MEMORY);
                EXPECT_EQ(calls.size(), before);
                EXPECT_EQ(ret, 99);
                EXPECT_EQ(out, given);
                continue;
            }
            ASSERT_TRUE(status.isOk());
            ASSERT_EQ(calls.size(), before + 1);
            EXPECT_EQ(calls.back().size, c.size);
            EXPECT_TRUE(calls.back().allZero);
            EXPECT_EQ(ret, 3);
            // The reply replaces the vector whole: here with what the service left in it.
            EXPECT_EQ(out, std::vector<uint8_t>(c.size, 0));
        }
    }
}

TEST_F(GeneratedCodeTest, ReplyReplacesTheOutVectorWhole) {
    struct Case {
        const char* name;
        std::vector<uint8_t> reply;
    };
    const Case kCases[] = {
        {"shorter", {9}},
        {"longer", {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"empty", {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Stays in force for both calls below. In the "empty" case this is a set reply of no
        // bytes, so out must shrink from 3 bytes to 0; without a reply it would come back as 3
        // zero bytes.
        mService->SetReply(c.reply);
        std::vector<uint8_t> out = {0xaa, 0xbb, 0xcc};
        int32_t ret = 0;
        ASSERT_TRUE(mProxy->RunCommand("app", "cmd", {}, &out, &ret).isOk());
        EXPECT_EQ(out, c.reply);
        // Filled again because the first call has already replaced it; otherwise GetData would
        // start with the expected answer.
        out = {0xaa, 0xbb, 0xcc};
        ASSERT_TRUE(mProxy->GetData("name", 0, &out, &ret).isOk());
        EXPECT_EQ(out, c.reply);
    }
}

// The headers declare codes only for the interface's own methods; the version and hash queries
// still travel on their reserved codes.
template <typename T, typename = void>
struct DeclaresVersionCode : std::false_type {};
template <typename T>
struct DeclaresVersionCode<T, std::void_t<decltype(T::TRANSACTION_getInterfaceVersion)>>
    : std::true_type {};
template <typename T, typename = void>
struct DeclaresHashCode : std::false_type {};
template <typename T>
struct DeclaresHashCode<T, std::void_t<decltype(T::TRANSACTION_getInterfaceHash)>>
    : std::true_type {};

TEST_F(GeneratedCodeTest, OnlyTheInterfacesOwnMethodsHaveDeclaredCodes) {
    static_assert(!DeclaresVersionCode<IJOV>::value && !DeclaresHashCode<IJOV>::value);
    static_assert(!DeclaresVersionCode<IJOVCallback>::value &&
                  !DeclaresHashCode<IJOVCallback>::value);
    // Pins the first and the fourth code, leaving +1 and +2 between them. Peers built separately
    // find a method by its number alone, so a shift here would break calls between them.
    static_assert(IJOV::TRANSACTION_SetCallback == FIRST_CALL_TRANSACTION &&
                  IJOV::TRANSACTION_ConfigureFmqSyncInput == FIRST_CALL_TRANSACTION + 3);
    static_assert(IJOVCallback::TRANSACTION_OnJovEvents == FIRST_CALL_TRANSACTION);

    int32_t version = 0;
    std::string hash;
    ASSERT_TRUE(mProxy->getInterfaceVersion(&version).isOk());
    ASSERT_TRUE(mProxy->getInterfaceHash(&hash).isOk());
    EXPECT_EQ(version, IJOV::version);
    EXPECT_EQ(hash, IJOV::hash);

    // The version query by hand, on its reserved code.
    ndk::SpAIBinder binder = mProxy->asBinder();
    ndk::ScopedAParcel in;
    // Fills in the request parcel with the interface header that the receiving side checks, so the
    // parcel has to come from here. The transact call then takes the parcel over and leaves in
    // empty.
    ASSERT_EQ(AIBinder_prepareTransaction(binder.get(), in.getR()), STATUS_OK);
    ndk::ScopedAParcel out;
    ASSERT_EQ(AIBinder_transact(binder.get(), 0x00ffffff, in.getR(), out.getR(), 0), STATUS_OK);
    ndk::ScopedAStatus status;
    // A generated reply begins with the status, and the return value follows only if that status
    // is ok. Reading the integer first would pick up the status instead of the version.
    ASSERT_EQ(AParcel_readStatusHeader(out.get(), status.getR()), STATUS_OK);
    ASSERT_TRUE(status.isOk());
    int32_t raw = 0;
    ASSERT_EQ(AParcel_readInt32(out.get(), &raw), STATUS_OK);
    EXPECT_EQ(raw, IJOV::version);
}

}  // namespace
