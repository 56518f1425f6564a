// JovRunCommandStr against the same call made on a direct IJOV proxy of the same fake service,
// through the same stand-in transport: what the library adds (the lock, the copies, the checks)
// on a command that the backup table does not keep.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "JovClient.h"

namespace jovbench {
namespace {

// A command with a dash and a comma in its payload, so the backup step runs all its checks, but
// not a switching command: the table stays as it is.
constexpr const char* kCaller = "bench";
constexpr const char* kCommand = "camera-query";
constexpr const char* kPayload = "0,1";

void BM_RunCommandStr(benchmark::State& state) {
    BenchService& service = BenchService::Get();
    if (!service.FreshInstance()) {
        state.SkipWithError("no fresh instance");
        return;
    }
    // The first call connects.
    if (JovRunCommandStr(kCaller, kCommand, kPayload) != 0) {
        state.SkipWithError("JovRunCommandStr failed");
        return;
    }
    service.NoteLibraryConnected();
    int64_t failures = 0;
    const ThreadCounts before = ThreadCounts::Now();
    for (auto _ : state) {
        if (JovRunCommandStr(kCaller, kCommand, kPayload) != 0) ++failures;
    }
    ReportPerCallCounts(state, before);
    if (failures != 0) state.SkipWithError("a call failed");
}
BENCHMARK(BM_RunCommandStr)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RunCommandDirect(benchmark::State& state) {
    BenchService& service = BenchService::Get();
    if (!service.FreshInstance()) {
        state.SkipWithError("no fresh instance");
        return;
    }
    const std::shared_ptr<IJOV> proxy = service.DirectProxy();
    if (proxy == nullptr) {
        state.SkipWithError("no proxy");
        return;
    }
    // The arguments exist before the timed calls: the baseline is the transaction alone.
    const std::string caller(kCaller);
    const std::string cmd(kCommand);
    const std::string payload(kPayload);
    const std::vector<uint8_t> data(payload.begin(), payload.end());
    int64_t failures = 0;
    const ThreadCounts before = ThreadCounts::Now();
    for (auto _ : state) {
        std::vector<uint8_t> out;
        int32_t result = -1;
        const ::ndk::ScopedAStatus status = proxy->RunCommand(caller, cmd, data, &out, &result);
        if (!status.isOk() || result != 0) ++failures;
    }
    ReportPerCallCounts(state, before);
    if (failures != 0) state.SkipWithError("a call failed");
}
BENCHMARK(BM_RunCommandDirect)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same direct call after the caller kept busy for a while (outside the timed region): the
// service's binder thread has gone idle meanwhile, and waking it costs more the longer it slept.
// The recovery meets this after each walk over its backup table, so the report uses these
// figures to tell that cost, which the table log brings about, from the rest.
void BM_RunCommandAfterBusy(benchmark::State& state) {
    BenchService& service = BenchService::Get();
    if (!service.FreshInstance()) {
        state.SkipWithError("no fresh instance");
        return;
    }
    const std::shared_ptr<IJOV> proxy = service.DirectProxy();
    if (proxy == nullptr) {
        state.SkipWithError("no proxy");
        return;
    }
    const std::string caller(kCaller);
    const std::string cmd(kCommand);
    const std::string payload(kPayload);
    const std::vector<uint8_t> data(payload.begin(), payload.end());
    const std::chrono::microseconds busy(state.range(0));
    int64_t failures = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const Clock::time_point until = Clock::now() + busy;
        while (Clock::now() < until) {
        }
        state.ResumeTiming();
        std::vector<uint8_t> out;
        int32_t result = -1;
        const ::ndk::ScopedAStatus status = proxy->RunCommand(caller, cmd, data, &out, &result);
        if (!status.isOk() || result != 0) ++failures;
    }
    if (failures != 0) state.SkipWithError("a call failed");
}
BENCHMARK(BM_RunCommandAfterBusy)
    ->ArgName("busy_us")
    ->Arg(0)
    ->Arg(20)
    ->Arg(50)
    ->Arg(100)
    ->Arg(200)
    ->Arg(500)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace jovbench
