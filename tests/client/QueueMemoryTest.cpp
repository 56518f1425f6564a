// JovFmsqWriter on every kind of descriptor a service may send for its queue, in both modes of
// libcutils' ashmem functions (row Q4; ashmem mode is a device's default, in which asking the size
// of anything but an ashmem region ends the process). The process never aborts: memory that fits
// is used, memory libfmq cannot map gives -14, and a region reaching past its memory gives -14
// with nothing of that memory mapped by the library.

#include <sim/Ashmem.h>

#include <fstream>
#include <string>

#include "ClientTestUtils.h"

namespace jovtest {
namespace {

constexpr int kWritten = 1;
constexpr int kQueueUnusable = -14;
constexpr int kNoResult = -22;

struct ModeCase {
    const char* what;
    sim::AshmemMode mode;
};
const ModeCase kModes[] = {
    {"ashmem mode", sim::AshmemMode::kAshmem},
    {"memfd mode", sim::AshmemMode::kMemfd},
};

// Mappings in this process of memory whose name contains `name`.
size_t MappingsOf(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    size_t n = 0;
    for (std::string line; std::getline(maps, line);) {
        if (line.find(name) != std::string::npos) ++n;
    }
    return n;
}

class QueueMemoryTest : public ClientTest {
protected:
    explicit QueueMemoryTest(bool start = true) : ClientTest(start) {}

    // Two writes of 4 bytes on the current connection: both give `expected`; bytes that were
    // written reach the service.
    void ExpectWrites(int expected) {
        uint8_t first[4] = {1, 2, 3, 4};
        uint8_t second[4] = {5, 6, 7, 8};
        EXPECT_EQ(JovFmsqWriter(first, 4), expected);
        EXPECT_EQ(JovFmsqWriter(second, 4), expected);
        if (expected == kWritten) {
            ASSERT_TRUE(mService.WaitForBytes(8, kEventually));
            EXPECT_EQ(mService.ReceivedBytes(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
        } else {
            EXPECT_TRUE(mService.ReceivedBytes().empty());
        }
    }
};

TEST_F(QueueMemoryTest, EveryKindOfMemoryGivesAResultInEitherMode) {
    struct Case {
        const char* what;
        QueueMode queue;
        int result;
        // For a region past its memory: that memory's name, and how many mappings of it the
        // service's own queue holds (one per region in it). The library adds none.
        const char* memory;
        size_t serviceMappings;
    };
    const Case kCases[] = {
        {"the queue's own memory", QueueMode::kNormal, kWritten, nullptr, 0},
        {"own memory, data past its end", QueueMode::kDataPastMemory, kQueueUnusable, "memfd:fmq",
         4},
        {"own memory, write counter past its end", QueueMode::kCounterPastMemory, kQueueUnusable,
         "memfd:fmq", 4},
        {"own memory, flag word past its end", QueueMode::kFlagWordPastMemory, kQueueUnusable,
         "memfd:fmq", 4},
        {"data in a plain memfd", QueueMode::kMemfdMemory, kWritten, nullptr, 0},
        {"data past the end of a plain memfd", QueueMode::kMemfdPastMemory, kQueueUnusable,
         "memfd:jov-fmq-ring", 1},
        {"data in a regular file", QueueMode::kFileMemory, kWritten, nullptr, 0},
        {"data past the end of a regular file", QueueMode::kFilePastMemory, kQueueUnusable,
         "/tmp/jov-fmq-", 1},
        // libfmq cannot map it: an invalid queue.
        {"data in a pipe", QueueMode::kPipeMemory, kQueueUnusable, nullptr, 0},
        // Binder refuses to send it: the configuration fails, and the next write asks again.
        {"data descriptor not open", QueueMode::kClosedDescriptor, kNoResult, nullptr, 0},
    };
    // Each case on a connection of its own: the first connects with its first write.
    bool connected = false;
    for (const ModeCase& m : kModes) {
        SCOPED_TRACE(m.what);
        sim::SetAshmemMode(m.mode);
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.what);
            mService.SetQueueMode(c.queue);
            if (connected) {
                ASSERT_NO_FATAL_FAILURE(RestartAndWaitForRecovery());
            }
            connected = true;
            ExpectWrites(c.result);
            if (c.memory != nullptr) {
                EXPECT_EQ(MappingsOf(c.memory), c.serviceMappings);
            }
        }
    }
}

// A descriptor that is not open reaches the library only from a service in its own process.
class LocalQueueMemoryTest : public QueueMemoryTest {
protected:
    LocalQueueMemoryTest() : QueueMemoryTest(false) {}

    void ExpectClosedDescriptorIsUnusable(sim::AshmemMode mode) {
        sim::SetAshmemMode(mode);
        mService.SetQueueMode(QueueMode::kClosedDescriptor);
        mService.StartLocal();
        ExpectWrites(kQueueUnusable);
        EXPECT_EQ(mService.ConfigureSizes(), std::vector<int32_t>{8});
    }
};

TEST_F(LocalQueueMemoryTest, DescriptorNotOpenIsUnusableInAshmemMode) {
    ExpectClosedDescriptorIsUnusable(sim::AshmemMode::kAshmem);
}

TEST_F(LocalQueueMemoryTest, DescriptorNotOpenIsUnusableInMemfdMode) {
    ExpectClosedDescriptorIsUnusable(sim::AshmemMode::kMemfd);
}

}  // namespace
}  // namespace jovtest
