// Destroying a wrapper: what it logs and in which order it releases the queue, its flag and the
// death link.

#include <gmock/gmock.h>

#include "HalTestUtils.h"

namespace jovtest {
namespace {

using ::testing::IsEmpty;

class DestructionTest : public HalTest {};

// Position of the first trace event of `kind` for `object`, or -1.
int PositionOf(const std::vector<sim::TraceEvent>& events, sim::TraceKind kind,
               const void* object) {
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].kind == kind && events[i].object == object) return static_cast<int>(i);
    }
    return -1;
}

TEST_F(DestructionTest, WrapperWithoutQueueLogsNothingAndUnlinks) {
    mService.Start();
    std::unique_ptr<AidlJovHalWrapper> wrapper = Connected();
    const void* cookie = LastLinkCookie();
    mLog.Clear();

    wrapper.reset();

    EXPECT_THAT(mLog.Texts(), IsEmpty());
    EXPECT_EQ(1u, TraceFor(sim::TraceKind::kUnlinkToDeath, cookie).size());
    // No death report for a destroyed wrapper.
    mService.Kill();
    ASSERT_TRUE(sim::WaitClientIdle(kEventually));
    EXPECT_EQ(0, DeathProbe::Get().Count());
}

TEST_F(DestructionTest, EventFlagIsFreedOnceBeforeTheQueue) {
    mService.Start();
    std::unique_ptr<AidlJovHalWrapper> wrapper = Connected();
    uint8_t bytes[3] = {1, 2, 3};
    sim::TraceClear();
    ASSERT_EQ(1, wrapper->SendFmqData(bytes, 3));
    // The wrapper's queue and flag are made last, after the service's own.
    const void* queue = sim::TraceEvents(sim::TraceKind::kQueueCreate).back().object;
    const void* flag = sim::TraceEvents(sim::TraceKind::kEventFlagCreate).back().object;
    mLog.Clear();

    wrapper.reset();

    const std::vector<LogLine> lines = mLog.Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(kFreeEventFlag, lines[0].text);
    EXPECT_EQ(5, lines[0].priority);
    const std::vector<sim::TraceEvent> events = sim::TraceEvents();
    const int flagDeleted = PositionOf(events, sim::TraceKind::kEventFlagDelete, flag);
    const int queueDestroyed = PositionOf(events, sim::TraceKind::kQueueDestroy, queue);
    ASSERT_NE(-1, flagDeleted);
    ASSERT_NE(-1, queueDestroyed);
    EXPECT_LT(flagDeleted, queueDestroyed);
}

TEST_F(DestructionTest, RefusedOrUnconnectedWrapperMakesNoUnlinkCall) {
    mService.SetDeclared(false);
    auto refused = std::make_unique<AidlJovHalWrapper>();
    ASSERT_FALSE(refused->Connect(DeathProbe::Notify));
    auto unconnected = std::make_unique<AidlJovHalWrapper>();

    refused.reset();
    unconnected->Disconnect();
    unconnected->Disconnect();
    unconnected.reset();

    EXPECT_THAT(sim::TraceEvents(sim::TraceKind::kUnlinkToDeath), IsEmpty());
}

}  // namespace
}  // namespace jovtest
