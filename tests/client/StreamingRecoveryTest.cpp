// A host that streams into the queue while the service dies: writers that write again at once
// when a block was not written never hold off the recovery, the new instance ends up holding what
// the host set up, and every block written reached its instance once, in order.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "ClientTestUtils.h"

namespace jovtest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Blocks each writer gets through on an instance before the death, and again after the recovery.
constexpr uint32_t kBlocksPerInstance = 20;

struct Case {
    const char* name;
    int writers;
    size_t block;
};
// The short blocks first: a connection's first queue also has room for the longest block written
// on an earlier one, so the 64 B cases after a 4 KiB one would stream into a queue of 128 blocks
// that seldom makes a writer wait (and one writer may then keep the lock for long on one core).
const Case kCases[] = {
    {"one writer, 64 B blocks", 1, 64},
    {"8 writers, 64 B blocks", 8, 64},
    {"one writer, 4 KiB blocks", 1, 4096},
    {"8 writers, 4 KiB blocks", 8, 4096},
};

// A block names its writer and its number; the rest of it follows from both.
std::vector<uint8_t> MakeBlock(size_t size, uint32_t writer, uint32_t number) {
    std::vector<uint8_t> block(size);
    for (size_t i = 0; i < 4; ++i) {
        block[i] = static_cast<uint8_t>(writer >> (8 * i));
        block[4 + i] = static_cast<uint8_t>(number >> (8 * i));
    }
    for (size_t i = 8; i < size; ++i) block[i] = static_cast<uint8_t>(writer * 31 + number + i);
    return block;
}

struct BlockId {
    uint32_t writer;
    uint32_t number;
};

// Splits a stream into blocks; false (with a failure) when it is not a sequence of whole blocks.
bool ParseBlocks(const std::vector<uint8_t>& stream, size_t size, std::vector<BlockId>* blocks) {
    if (stream.size() % size != 0) {
        ADD_FAILURE() << "a stream of " << stream.size() << " bytes is not whole blocks";
        return false;
    }
    for (size_t at = 0; at < stream.size(); at += size) {
        BlockId id{0, 0};
        for (size_t i = 0; i < 4; ++i) {
            id.writer |= static_cast<uint32_t>(stream[at + i]) << (8 * i);
            id.number |= static_cast<uint32_t>(stream[at + 4 + i]) << (8 * i);
        }
        const std::vector<uint8_t> expected = MakeBlock(size, id.writer, id.number);
        if (!std::equal(expected.begin(), expected.end(), stream.begin() + at)) {
            ADD_FAILURE() << "a garbled block at byte " << at;
            return false;
        }
        blocks->push_back(id);
    }
    return true;
}

// One host thread streaming: a block that was not written (0) is written again at once.
class Writer {
public:
    Writer(uint32_t index, size_t block) : mIndex(index), mBlock(block) {}

    void Start() {
        mThread = std::thread([this] {
            uint32_t number = 0;
            std::vector<uint8_t> block = MakeBlock(mBlock, mIndex, number);
            while (!mStop.load()) {
                const int result = JovFmsqWriter(block.data(), static_cast<int>(block.size()));
                if (result == 1) {
                    block = MakeBlock(mBlock, mIndex, ++number);
                    mWritten.store(number);
                } else if (result != 0) {
                    mUnexpected.store(result);
                }
            }
        });
    }
    void Stop() {
        mStop.store(true);
        if (mThread.joinable()) mThread.join();
    }
    ~Writer() { Stop(); }

    // Blocks 0 .. Written() - 1 returned 1.
    uint32_t Written() const { return mWritten.load(); }
    int Unexpected() const { return mUnexpected.load(); }

private:
    const uint32_t mIndex;
    const size_t mBlock;
    std::atomic<bool> mStop{false};
    std::atomic<uint32_t> mWritten{0};
    std::atomic<int> mUnexpected{0};
    std::thread mThread;
};

void RecordEvent(int, int, const std::vector<int>&) {}

class StreamingRecoveryTest : public ClientTest {
protected:
    // With a single binder thread: hold the death notice until the next instance is registered.
    bool mHoldDeathNotice = false;

    // Callbacks and switch-on commands the recovery must bring to the next instance.
    void SetUpHostState() {
        ASSERT_EQ(0, JovSetCallback("alpha", RecordEvent));
        ASSERT_EQ(0, JovSetCallback("beta", RecordEvent));
        ASSERT_EQ(0, JovRunCommandInt("app", "motion-on", 3, 1));
        ASSERT_EQ(0, JovRunCommandStr("svc", "camera-on", "0,1"));
    }

    void ExpectHostState() {
        std::vector<std::string> names;
        for (const auto& [name, object] : mService.HeldCallbacks()) names.push_back(name);
        EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta"}));
        std::vector<std::string> keys;
        for (const auto& [key, on] : mService.SwitchesInForce()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"appmotion3", "svccamera0"}));
    }

    // True once every writer has written `count` blocks, within a bound.
    bool WaitForWritten(const std::vector<std::unique_ptr<Writer>>& writers, uint32_t count) {
        return mService.WaitUntil(
            [&] {
                for (const auto& writer : writers) {
                    if (writer->Written() < count) return false;
                }
                return true;
            },
            kEventually);
    }

    // Streams, kills the service, lets the next instance register after `delay`, and checks the
    // recovery's timing, the new instance's state and every block.
    void StreamThroughDeath(const Case& c, milliseconds delay) {
        ASSERT_FALSE(mHoldDeathNotice && delay.count() != 0);
        SCOPED_TRACE(c.name);
        // A fresh connection: its first write configures a queue of two blocks, or of two of the
        // longest block written on an earlier connection (an earlier case's).
        RestartAndWaitForRecovery();
        const int oldGeneration = mService.Generation();
        std::vector<std::unique_ptr<Writer>> writers;
        for (int i = 0; i < c.writers; ++i) {
            writers.push_back(std::make_unique<Writer>(static_cast<uint32_t>(i), c.block));
        }
        for (auto& writer : writers) writer->Start();
        ASSERT_TRUE(WaitForWritten(writers, kBlocksPerInstance));
        ASSERT_EQ(mService.ConfigureSizes().size(), 1u);
        const uint32_t oldQueueBlocks =
            static_cast<uint32_t>(mService.ConfigureSizes().front()) / c.block;

        const size_t died = mLog.CountContaining(kDiedLinePrefix);
        const size_t recovered = mLog.Count(kRecoverOuter);
        Clock::time_point deathLine;
        Clock::time_point registered;
        if (mHoldDeathNotice) {
            // The only binder thread stays busy until the next instance is registered.
            sim::BusyBinderThreads busy(sim::ClientProcess(), 1);
            ASSERT_TRUE(busy.WaitRunning(1, kEventually));
            mService.Restart(delay);
            ASSERT_TRUE(mService.WaitForGeneration(oldGeneration + 1, kEventually));
            registered = Clock::now();
            busy.Release();
            ASSERT_TRUE(mLog.WaitFor(kDiedLinePrefix, kEventually, died + 1));
            deathLine = Clock::now();
        } else {
            mService.Restart(delay);
            ASSERT_TRUE(mLog.WaitFor(kDiedLinePrefix, kEventually, died + 1));
            deathLine = Clock::now();
            ASSERT_TRUE(mService.WaitForGeneration(oldGeneration + 1, kEventually));
            registered = Clock::now();
        }
        ASSERT_TRUE(mLog.WaitFor(kRecoverOuter, kEventually, recovered + 1));
        const Clock::time_point outer = Clock::now();
        EXPECT_LT(outer - registered, milliseconds(1000)) << "the recovery was held off";
        ExpectHostState();

        std::vector<uint32_t> atRecovery;
        for (const auto& writer : writers) atRecovery.push_back(writer->Written());
        ASSERT_TRUE(mService.WaitUntil(
            [&] {
                for (size_t i = 0; i < writers.size(); ++i) {
                    if (writers[i]->Written() < atRecovery[i] + kBlocksPerInstance) return false;
                }
                return true;
            },
            kEventually));
        for (auto& writer : writers) writer->Stop();

        // Every block that returned 1 after the recovery reaches the new instance: wait for each
        // writer's last one.
        const int newGeneration = oldGeneration + 1;
        std::vector<BlockId> oldBlocks;
        std::vector<BlockId> newBlocks;
        ASSERT_TRUE(mService.WaitUntil(
            [&] {
                std::vector<BlockId> blocks;
                if (!ParseBlocks(mService.ReceivedBytesOf(newGeneration), c.block, &blocks)) {
                    return true;
                }
                std::set<uint32_t> lastSeen;
                for (const BlockId& id : blocks) {
                    if (id.writer < writers.size() &&
                        id.number + 1 == writers[id.writer]->Written())
                        lastSeen.insert(id.writer);
                }
                return lastSeen.size() == writers.size();
            },
            kEventually));
        ASSERT_TRUE(ParseBlocks(mService.ReceivedBytesOf(oldGeneration), c.block, &oldBlocks));
        ASSERT_TRUE(ParseBlocks(mService.ReceivedBytesOf(newGeneration), c.block, &newBlocks));

        // Per writer: the old instance has blocks 0 .. a-1, the new one b .. written-1, a <= b.
        // The blocks a .. b-1 went down with the old instance: taken by its reader as it died, or
        // still in (or written into) its queue before the death was known; each is at most the
        // queue's two blocks.
        std::vector<std::vector<uint32_t>> onOld(writers.size());
        std::vector<std::vector<uint32_t>> onNew(writers.size());
        for (const BlockId& id : oldBlocks) {
            ASSERT_LT(id.writer, writers.size());
            onOld[id.writer].push_back(id.number);
        }
        for (const BlockId& id : newBlocks) {
            ASSERT_LT(id.writer, writers.size());
            onNew[id.writer].push_back(id.number);
        }
        uint32_t lost = 0;
        for (size_t w = 0; w < writers.size(); ++w) {
            SCOPED_TRACE(w);
            EXPECT_EQ(writers[w]->Unexpected(), 0);
            const uint32_t written = writers[w]->Written();
            for (size_t i = 0; i < onOld[w].size(); ++i) ASSERT_EQ(onOld[w][i], i);
            ASSERT_FALSE(onNew[w].empty());
            const uint32_t first = onNew[w].front();
            for (size_t i = 0; i < onNew[w].size(); ++i) ASSERT_EQ(onNew[w][i], first + i);
            ASSERT_EQ(onNew[w].back() + 1, written) << "a block that was not written arrived";
            ASSERT_LE(onOld[w].size(), first);
            lost += first - static_cast<uint32_t>(onOld[w].size());
        }
        // At most two queues' worth (the reader may have taken one as it died).
        EXPECT_LE(lost, 2 * oldQueueBlocks);

        const auto ms = [](Clock::duration d) {
            return std::chrono::duration_cast<std::chrono::microseconds>(d).count() / 1000.0;
        };
        std::printf(
            "%s, next instance after %lld ms: recovery %.1f ms from the death line, ended %.1f "
            "ms after the next instance registered; blocks written %zu to the old instance, %zu "
            "to the new one, %u lost in the old instance's queue\n",
            c.name, static_cast<long long>(delay.count()), ms(outer - deathLine),
            ms(outer - registered), oldBlocks.size(), newBlocks.size(), lost);
        std::fflush(stdout);
    }
};

TEST_F(StreamingRecoveryTest, RecoveryRunsWhileTheHostStreams) {
    SetUpHostState();
    for (const Case& c : kCases) StreamThroughDeath(c, milliseconds(100));
}

// With one binder thread, a recovery waiting for a service that is not yet registered looks
// again only once a second (the registration notice needs a free binder thread, T2): the death
// notice is held on the busy binder thread until the next instance is registered, so the time
// measured is the library's own.
class StreamingRecoveryOneBinderThreadTest : public StreamingRecoveryTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(ABinderProcess_setThreadPoolMaxThreadCount(0));
        StreamingRecoveryTest::SetUp();
        mHoldDeathNotice = true;
    }
};

TEST_F(StreamingRecoveryOneBinderThreadTest, RecoveryRunsWhileTheHostStreams) {
    SetUpHostState();
    for (const Case& c : kCases) StreamThroughDeath(c, milliseconds(0));
}

}  // namespace
}  // namespace jovtest
