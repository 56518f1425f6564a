// Writers of different block sizes stream into the queue while the service restarts again and
// again, each writing a block again when it was not written, as README advises. The first queue
// of every connection after the first has room for every block the process wrote before, so no
// writer is shut out of a connection; every writer's blocks arrive in order, none twice, and the
// last one each writer wrote arrives.

#include <sim/Runtime.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestUtils.h"

namespace jovtest {
namespace {

using std::chrono::milliseconds;

constexpr size_t kBlockSizes[] = {64, 1024, 4096};
constexpr size_t kWriters = std::size(kBlockSizes);
constexpr int kRestarts = 10;
constexpr uint32_t kBlocksPerConnection = 5;

void EventF(int, int, const std::vector<int>&) {}

// A block: the writer's number, its sequence number (little-endian), then filler.
std::vector<uint8_t> Block(size_t writer, uint32_t sequence) {
    std::vector<uint8_t> block(kBlockSizes[writer], static_cast<uint8_t>(0xA0 + writer));
    block[0] = static_cast<uint8_t>(writer);
    for (int i = 0; i < 4; ++i) block[1 + i] = static_cast<uint8_t>(sequence >> (8 * i));
    return block;
}

// The blocks of one instance, by writer, in the order received. False when the bytes are not a
// run of whole, well-formed blocks.
bool Parse(const std::vector<uint8_t>& bytes, std::vector<std::vector<uint32_t>>* byWriter) {
    byWriter->assign(kWriters, {});
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t writer = bytes[at];
        if (writer >= kWriters || bytes.size() - at < kBlockSizes[writer]) return false;
        uint32_t sequence = 0;
        for (int i = 0; i < 4; ++i) sequence |= static_cast<uint32_t>(bytes[at + 1 + i]) << (8 * i);
        if (Block(writer, sequence) !=
            std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + kBlockSizes[writer])) {
            return false;
        }
        (*byWriter)[writer].push_back(sequence);
        at += kBlockSizes[writer];
    }
    return true;
}

class Writer {
public:
    explicit Writer(size_t number) : mNumber(number) {}
    ~Writer() { Stop(); }

    void Start() {
        mThread = std::thread([this] {
            uint32_t sequence = 0;
            while (!mStop.load()) {
                std::vector<uint8_t> block = Block(mNumber, sequence);
                const int result = JovFmsqWriter(block.data(), static_cast<int>(block.size()));
                if (result == 1) {
                    mWritten.store(++sequence);
                    // Paced, so that what the readers keep stays small.
                    std::this_thread::sleep_for(milliseconds(1));
                } else if (result == 0) {
                    mZeros.fetch_add(1);
                } else if (result != -22) {
                    // -22: a write that would configure a queue on a connection that just died.
                    mUnexpected.fetch_add(1);
                }
            }
        });
    }
    void Stop() {
        mStop.store(true);
        if (mThread.joinable()) mThread.join();
    }
    uint32_t Written() const { return mWritten.load(); }
    uint64_t Zeros() const { return mZeros.load(); }
    int Unexpected() const { return mUnexpected.load(); }

private:
    const size_t mNumber;
    std::thread mThread;
    std::atomic<bool> mStop{false};
    std::atomic<uint32_t> mWritten{0};
    std::atomic<uint64_t> mZeros{0};
    std::atomic<int> mUnexpected{0};
};

class WritersThroughRestartsTest : public ClientTest {};

TEST_F(WritersThroughRestartsTest, NoWriterIsShutOutAndEveryWritersBlocksArriveInOrder) {
    // A callback, so that each recovery connects at once.
    ASSERT_EQ(JovSetCallback("alpha", EventF), 0);
    const int firstGeneration = mService.Generation();
    std::vector<std::unique_ptr<Writer>> writers;
    for (size_t w = 0; w < kWriters; ++w) writers.push_back(std::make_unique<Writer>(w));
    // The longest writer first: the first connection's queue is sized by its first write (later
    // connections, by the mend, for every block written before, whichever write comes first).
    writers.back()->Start();
    ASSERT_TRUE(mService.WaitUntil([&] { return writers.back()->Written() > 0; }, kEventually));
    for (size_t w = 0; w + 1 < kWriters; ++w) writers[w]->Start();

    // Every connection after the first takes blocks of every writer before the next restart.
    auto everyWriterOn = [&](int generation) {
        return mService.WaitUntil(
            [&] {
                std::vector<std::vector<uint32_t>> byWriter;
                if (!Parse(mService.ReceivedBytesOf(generation), &byWriter)) return true;
                for (const auto& blocks : byWriter) {
                    if (blocks.size() < kBlocksPerConnection) return false;
                }
                return true;
            },
            kEventually);
    };
    std::this_thread::sleep_for(milliseconds(20));
    for (int restart = 0; restart < kRestarts; ++restart) {
        SCOPED_TRACE(restart);
        ASSERT_NO_FATAL_FAILURE(RestartAndWaitForRecovery());
        EXPECT_TRUE(everyWriterOn(mService.Generation())) << "a writer was shut out";
    }
    for (auto& writer : writers) writer->Stop();
    const int lastGeneration = mService.Generation();
    ASSERT_EQ(lastGeneration, firstGeneration + kRestarts);

    // The last block of each writer reaches the last instance.
    ASSERT_TRUE(mService.WaitUntil(
        [&] {
            std::vector<std::vector<uint32_t>> byWriter;
            if (!Parse(mService.ReceivedBytesOf(lastGeneration), &byWriter)) return true;
            for (size_t w = 0; w < kWriters; ++w) {
                if (byWriter[w].empty() || byWriter[w].back() + 1 != writers[w]->Written()) {
                    return false;
                }
            }
            return true;
        },
        kEventually));

    for (size_t w = 0; w < kWriters; ++w) {
        SCOPED_TRACE(kBlockSizes[w]);
        EXPECT_EQ(writers[w]->Unexpected(), 0);
        // Across the instances in order: strictly increasing, so none twice and none out of order.
        std::vector<uint32_t> all;
        for (int g = firstGeneration; g <= lastGeneration; ++g) {
            std::vector<std::vector<uint32_t>> byWriter;
            ASSERT_TRUE(Parse(mService.ReceivedBytesOf(g), &byWriter)) << "instance " << g;
            all.insert(all.end(), byWriter[w].begin(), byWriter[w].end());
        }
        for (size_t i = 1; i < all.size(); ++i) ASSERT_LT(all[i - 1], all[i]) << i;
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back() + 1, writers[w]->Written());
        std::printf(
            "writer of %zu-byte blocks: %u written, %zu delivered (%u lost in dead queues), %llu "
            "answers of 0, through %d restarts\n",
            kBlockSizes[w], writers[w]->Written(), all.size(),
            writers[w]->Written() - static_cast<uint32_t>(all.size()),
            static_cast<unsigned long long>(writers[w]->Zeros()), kRestarts);
    }
}

}  // namespace
}  // namespace jovtest
