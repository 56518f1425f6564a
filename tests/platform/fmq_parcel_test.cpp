// A queue descriptor through a parcel and through a transaction: it arrives with duplicated file
// descriptors that are the receiver's to own, and the sender may close its own.

#include <aidl/vendor/vantu/hardware/jov/BnJOV.h>
#include <aidl/vendor/vantu/hardware/jov/IJOV.h>
#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>
#include <android/binder_parcel.h>
#include <gtest/gtest.h>
#include <sim/Runtime.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fmq_test_util.h"

namespace fmqtest {
namespace {

using ::aidl::vendor::vantu::hardware::jov::BnJOV;
using ::aidl::vendor::vantu::hardware::jov::IJOV;
using ::aidl::vendor::vantu::hardware::jov::IJOVCallback;

bool SameFile(int a, int b) {
    struct stat sa {
    }, sb{};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

TEST(FmqParcelTest, DescriptorSurvivesAParcelRoundTrip) {
    ByteQueue queue(32, true);
    ASSERT_TRUE(queue.isValid());
    ByteDescriptor sent = queue.dupeDesc();
    sent.handle.ints = {7, -1};

    ::ndk::ScopedAParcel parcel(AParcel_create());
    ASSERT_EQ(sent.writeToParcel(parcel.get()), STATUS_OK);
    const int32_t end = AParcel_getDataPosition(parcel.get());
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    ByteDescriptor received;
    ASSERT_EQ(received.readFromParcel(parcel.get()), STATUS_OK);
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), end);

    EXPECT_EQ(received.grantors, sent.grantors);
    EXPECT_EQ(received.handle.ints, sent.handle.ints);
    EXPECT_EQ(received.quantum, sent.quantum);
    EXPECT_EQ(received.flags, sent.flags);
    ASSERT_EQ(received.handle.fds.size(), 1u);
    EXPECT_NE(received.handle.fds[0].get(), sent.handle.fds[0].get());
    EXPECT_TRUE(SameFile(received.handle.fds[0].get(), sent.handle.fds[0].get()));

    // The received copy stands on its own.
    sent = ByteDescriptor();
    ByteQueue attached(received);
    ASSERT_TRUE(attached.isValid());
    int8_t byte = 42;
    ASSERT_TRUE(queue.write(&byte, 1));
    byte = 0;
    ASSERT_TRUE(attached.read(&byte, 1));
    EXPECT_EQ(byte, 42);
}

TEST(FmqParcelTest, DescriptorWithAnEmptyFileDescriptorCannotBeSent) {
    ByteDescriptor desc;
    desc.grantors.resize(3);
    desc.handle.fds.emplace_back(-1);
    ::ndk::ScopedAParcel parcel(AParcel_create());
    EXPECT_EQ(desc.writeToParcel(parcel.get()), STATUS_UNEXPECTED_NULL);
}

// A service that hands out the descriptor of a queue it owns, as a real one would.
class QueueService : public BnJOV {
public:
    ::ndk::ScopedAStatus SetCallback(const std::string&, const std::shared_ptr<IJOVCallback>&,
                                     int32_t* ret) override {
        *ret = 0;
        return ::ndk::ScopedAStatus::ok();
    }
    ::ndk::ScopedAStatus RunCommand(const std::string&, const std::string&,
                                    const std::vector<uint8_t>&, std::vector<uint8_t>*,
                                    int32_t* ret) override {
        *ret = 0;
        return ::ndk::ScopedAStatus::ok();
    }
    ::ndk::ScopedAStatus GetData(const std::string&, int32_t, std::vector<uint8_t>*,
                                 int32_t* ret) override {
        *ret = 0;
        return ::ndk::ScopedAStatus::ok();
    }
    ::ndk::ScopedAStatus ConfigureFmqSyncInput(int32_t size, ByteDescriptor* desc,
                                               int32_t* ret) override {
        mQueue = std::make_unique<ByteQueue>(static_cast<size_t>(size), true);
        *desc = mQueue->dupeDesc();
        *ret = 0;
        return ::ndk::ScopedAStatus::ok();
    }

    std::unique_ptr<ByteQueue> mQueue;
};

TEST(FmqParcelTest, DescriptorSurvivesATransaction) {
    sim::ProcessRef process = sim::CreateProcess("fmq-service");
    constexpr const char* kInstance = "fmq.test.IJOV/queue";
    std::shared_ptr<QueueService> service;
    {
        sim::ScopedProcess inService(process);
        service = ::ndk::SharedRefBase::make<QueueService>();
        ASSERT_EQ(AServiceManager_addService(service->asBinder().get(), kInstance), EX_NONE);
    }
    // The client's reference to the service's object, as a look-up gives it.
    ::ndk::SpAIBinder binder(AServiceManager_checkService(kInstance));
    std::shared_ptr<IJOV> proxy = IJOV::fromBinder(binder);
    ASSERT_NE(proxy, nullptr);
    ASSERT_TRUE(proxy->isRemote());

    int32_t version = 0;
    ASSERT_TRUE(proxy->getInterfaceVersion(&version).isOk());  // the runtime is warm now

    const size_t fdsBefore = OpenFdCount();
    ByteDescriptor desc;
    int32_t result = -22;
    ::ndk::ScopedAStatus status = proxy->ConfigureFmqSyncInput(20, &desc, &result);
    ASSERT_TRUE(status.isOk()) << status.getDescription();
    EXPECT_EQ(result, 0);
    ASSERT_EQ(desc.handle.fds.size(), 1u);
    ASSERT_EQ(desc.grantors.size(), 4u);
    // Open now: the service queue's memory and the client's duplicate. The descriptor that the
    // service sent is closed once the service's side of the call has ended.
    EXPECT_TRUE(Eventually([&] { return OpenFdCount() == fdsBefore + 2; }))
        << OpenFdCount() << " open, " << fdsBefore << " before";
    EXPECT_TRUE(
        SameFile(desc.handle.fds[0].get(), service->mQueue->dupeDesc().handle.fds[0].get()));

    ByteQueue client(desc);
    desc = ByteDescriptor();  // closes the client's originals; the queue keeps duplicates
    ASSERT_TRUE(client.isValid());
    EXPECT_EQ(client.getQuantumCount(), 20u);
    std::vector<int8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_TRUE(client.writeBlocking(bytes.data(), bytes.size(), kRead, kWrite, 500000000));
    std::vector<int8_t> out(bytes.size());
    ASSERT_TRUE(service->mQueue->readBlocking(out.data(), out.size(), kRead, kWrite, 500000000));
    EXPECT_EQ(out, bytes);

    sim::KillProcess(process);
}

}  // namespace
}  // namespace fmqtest
