// JovRunCommandStr against the same call made on a direct IJOV proxy of the same fake service,
// through the same stand-in transport: what the library adds (the lock, the copies, the checks)
// on a command that the backup table does not keep.

#include <benchmark/benchmark.h>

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
BENCHMARK(BM_RunCommandStr)->Unit(benchmark::kMicrosecond);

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
BENCHMARK(BM_RunCommandDirect)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace jovbench
