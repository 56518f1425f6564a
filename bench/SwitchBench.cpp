// The cached feature switches against the same test without the library: a relaxed atomic load
// and a bit test behind a call into a shared library of its own. Once cached, a switch should
// cost little more than that call, and allocate nothing and take no lock.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "BenchSupport.h"
#include "JovClient.h"
#include "SwitchBaseline.h"

namespace jovbench {
namespace {

// Bits 0 and 5 of the motion mask; a non-zero AR value.
constexpr uint64_t kMotionMask = 0x21;
constexpr uint64_t kArValue = 1;
constexpr int kTestedBit = 5;
// About a third of a millisecond of calls per timed batch.
constexpr int64_t kCallsPerBatch = 100000;

std::vector<uint8_t> LittleEndian(uint64_t value) {
    std::vector<uint8_t> bytes(8);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    return bytes;
}

// Fetches both switches until they are cached: the first call into the library creates the
// connection, which makes the switches fetch once more at their next call. False (with the
// benchmark skipped) when a further call still reaches the service or a value is wrong.
bool PrepareSwitches(benchmark::State& state) {
    BenchService& service = BenchService::Get();
    service.EnsureStarted();
    service.Fake().SetData("motion_config", LittleEndian(kMotionMask));
    service.Fake().SetData("ar_config", LittleEndian(kArValue));
    for (int i = 0; i < 3; ++i) {
        JovMotionEnable(0);
        JovArEnable();
    }
    service.NoteLibraryConnected();
    const size_t fetches = service.Fake().GetDataCalls().size();
    const bool values =
        JovMotionEnable(kTestedBit) == 1 && JovMotionEnable(1) == 0 && JovArEnable() == 1;
    if (!values || service.Fake().GetDataCalls().size() != fetches) {
        state.SkipWithError("the switches are not cached");
        return false;
    }
    JovBenchBaselineSet(kMotionMask);
    if (JovBenchBaselineBit(kTestedBit) != 1 || JovBenchBaselineNonZero() != 1) {
        state.SkipWithError("the baseline answers wrongly");
        return false;
    }
    return true;
}

void BM_MotionEnable(benchmark::State& state) {
    if (!PrepareSwitches(state)) return;
    TimeInBatches(state, kCallsPerBatch,
                  [] { benchmark::DoNotOptimize(JovMotionEnable(kTestedBit)); });
    ReportExactPerCallCounts(state, [] { return JovMotionEnable(kTestedBit); });
}
BENCHMARK(BM_MotionEnable)->UseManualTime();

void BM_MotionEnableBaseline(benchmark::State& state) {
    if (!PrepareSwitches(state)) return;
    TimeInBatches(state, kCallsPerBatch,
                  [] { benchmark::DoNotOptimize(JovBenchBaselineBit(kTestedBit)); });
    ReportExactPerCallCounts(state, [] { return JovBenchBaselineBit(kTestedBit); });
}
BENCHMARK(BM_MotionEnableBaseline)->UseManualTime();

void BM_ArEnable(benchmark::State& state) {
    if (!PrepareSwitches(state)) return;
    TimeInBatches(state, kCallsPerBatch, [] { benchmark::DoNotOptimize(JovArEnable()); });
    ReportExactPerCallCounts(state, [] { return JovArEnable(); });
}
BENCHMARK(BM_ArEnable)->UseManualTime();

void BM_ArEnableBaseline(benchmark::State& state) {
    if (!PrepareSwitches(state)) return;
    TimeInBatches(state, kCallsPerBatch,
                  [] { benchmark::DoNotOptimize(JovBenchBaselineNonZero()); });
    ReportExactPerCallCounts(state, [] { return JovBenchBaselineNonZero(); });
}
BENCHMARK(BM_ArEnableBaseline)->UseManualTime();

// A control for the counters: an entry point that takes the client lock must show at least one
// lock per call, or the lock counting does not see the library's locks.
void BM_GetDataLockControl(benchmark::State& state) {
    if (!PrepareSwitches(state)) return;
    std::vector<uint8_t> out;
    const ThreadCounts before = ThreadCounts::Now();
    for (auto _ : state) {
        out.clear();
        benchmark::DoNotOptimize(JovGetData("ar_config", 0, out));
    }
    ReportPerCallCounts(state, before);
}
BENCHMARK(BM_GetDataLockControl);

}  // namespace
}  // namespace jovbench
