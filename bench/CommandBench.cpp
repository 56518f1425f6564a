// JovRunCommandStr against the same call made on a direct IJOV proxy of the same fake service,
// through the same stand-in transport: what the library adds (the lock, the copies, the checks)
// on a command that the backup table does not keep.

#include <android/log.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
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
constexpr const char* kLogTag = "jov_vantu-client";
// Some hundred microseconds of calls per timed batch.
constexpr int64_t kCallsPerBatch = 16;
// Calls per run after a walk: the walks, untimed, take most of the run.
constexpr int64_t kCallsAfterWalks = 200;

// PinThreads, then the loop in timed batches of kCallsPerBatch calls of `call`, with the
// allocations and locks per call.
template <typename Fn>
void TimeCalls(benchmark::State& state, Fn&& call) {
    PinThreads(state, Layout::kOneCore);
    BatchTimer batches(state, kCallsPerBatch);
    const ThreadCounts before = ThreadCounts::Now();
    for (auto _ : state) {
        batches.Start();
        for (int64_t i = 0; i < kCallsPerBatch; ++i) call();
        batches.Stop();
    }
    ReportCounts(state, before, static_cast<double>(state.iterations() * kCallsPerBatch));
    batches.Report();
}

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
    TimeCalls(state, [&] {
        if (JovRunCommandStr(kCaller, kCommand, kPayload) != 0) ++failures;
    });
    if (failures != 0) state.SkipWithError("a call failed");
}
BENCHMARK(BM_RunCommandStr)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_RunCommandDirect(benchmark::State& state) {
    BenchService& service = BenchService::Get();
    const std::shared_ptr<IJOV> proxy = service.FreshDirectProxy(state);
    if (proxy == nullptr) return;
    // The arguments exist before the timed calls: the baseline is the transaction alone.
    const std::string caller(kCaller);
    const std::string cmd(kCommand);
    const std::string payload(kPayload);
    const std::vector<uint8_t> data(payload.begin(), payload.end());
    int64_t failures = 0;
    TimeCalls(state, [&] {
        std::vector<uint8_t> out;
        int32_t result = -1;
        const ::ndk::ScopedAStatus status = proxy->RunCommand(caller, cmd, data, &out, &result);
        if (!status.isOk() || result != 0) ++failures;
    });
    if (failures != 0) state.SkipWithError("a call failed");
}
BENCHMARK(BM_RunCommandDirect)->Unit(benchmark::kMicrosecond)->UseManualTime();

// The same direct call right after a walk over a backup table of `lines` entries that logs each
// entry, as the library does after every command it keeps (the walk is outside the timed region).
// Meanwhile the service's binder thread has gone idle and the walk has pushed the transaction's
// code and data out of the caches; both make the call dearer the longer the walk. The recovery
// meets this before each command it sends again, so the report uses these figures to tell this
// cost, which the table log brings about, from the rest.
void BM_RunCommandAfterTableWalk(benchmark::State& state) {
    BenchService& service = BenchService::Get();
    const std::shared_ptr<IJOV> proxy = service.FreshDirectProxy(state);
    if (proxy == nullptr) return;
    const std::string caller(kCaller);
    const std::string cmd(kCommand);
    const std::string payload(kPayload);
    const std::vector<uint8_t> data(payload.begin(), payload.end());
    struct Entry {
        std::string caller;
        std::string cmd;
    };
    std::map<std::string, Entry> table;
    for (int64_t i = 0; i < state.range(0); ++i) {
        table.emplace(std::string(kCaller) + "motion" + std::to_string(i),
                      Entry{kCaller, "motion-on"});
    }
    int64_t failures = 0;
    PinThreads(state, Layout::kOneCore);
    // Each call is timed alone, the walk before it is not.
    BatchTimer calls(state, 1);
    for (auto _ : state) {
        for (const auto& [key, entry] : table) {
            __android_log_print(ANDROID_LOG_INFO, kLogTag,
                                "JovCmdBackup remain type: %s caller: %s cmd: %s", key.c_str(),
                                entry.caller.c_str(), entry.cmd.c_str());
        }
        std::vector<uint8_t> out;
        int32_t result = -1;
        calls.Start();
        const ::ndk::ScopedAStatus status = proxy->RunCommand(caller, cmd, data, &out, &result);
        calls.Stop();
        if (!status.isOk() || result != 0) ++failures;
    }
    calls.Report();
    if (failures != 0) state.SkipWithError("a call failed");
}
BENCHMARK(BM_RunCommandAfterTableWalk)
    ->ArgName("lines")
    ->Arg(0)
    ->Arg(10)
    ->Arg(30)
    ->Arg(100)
    ->Arg(300)
    ->Arg(1000)
    ->Iterations(kCallsAfterWalks)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

}  // namespace
}  // namespace jovbench
