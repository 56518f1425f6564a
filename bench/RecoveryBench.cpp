// Recovery after the service's death with N callbacks and N switch-on commands, N = 1 to 1000:
// the time from the death line to "JovCmdRecover outer", with the fake service restarted at once.
//
// After each command it sends again, the recovery logs the whole backup table as rebuilt so far,
// so a run of N commands writes N(N+1)/2 table lines: that part grows quadratically by design.
// The log sink measures it in place (the gaps between the lines of one walk over the table) and
// the report subtracts it from the total; the rest (reconnecting, the transactions, the table
// copies) must grow no faster than N log N. Each size runs twice: with a sink that only counts
// and times lines, and with one that also stores every line, as a test's log capture does; the
// two estimates of the rest must agree.

#include <aidl/vendor/vantu/hardware/jov/BnJOVCallback.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "JovClient.h"

namespace jovbench {
namespace {

constexpr const char* kCaller = "bench";

void OnEvent(int, int, const std::vector<int>&) {}

std::string CallbackName(int i) {
    char name[16];
    std::snprintf(name, sizeof(name), "cb%04d", i);
    return name;
}

// Grows or shrinks what the library holds to n callbacks and n switch-on commands (each under
// a key of its own: the first payload field differs).
class HostState {
public:
    bool AdjustTo(int n) {
        BenchService& service = BenchService::Get();
        service.EnsureStarted();
        while (mCount < n) {
            const std::string payload = std::to_string(mCount) + ",1";
            if (JovSetCallback(CallbackName(mCount).c_str(), OnEvent) != 0 ||
                JovRunCommandStr(kCaller, "motion-on", payload.c_str()) != 0) {
                return false;
            }
            ++mCount;
            service.NoteLibraryConnected();
        }
        while (mCount > n) {
            --mCount;
            const std::string payload = std::to_string(mCount) + ",0";
            if (JovSetCallback(CallbackName(mCount).c_str(), nullptr) != 0 ||
                JovRunCommandStr(kCaller, "motion-off", payload.c_str()) != 0) {
                return false;
            }
        }
        return true;
    }

private:
    int mCount = 0;
};

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

HostState& Host() {
    static HostState host;
    return host;
}

// Args: N, and 1 when the sink stores every line.
void BM_Recovery(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const bool storing = state.range(1) != 0;
    BenchLog& log = BenchLog::Get();
    BenchService& service = BenchService::Get();
    log.SetStoring(false);
    if (!Host().AdjustTo(n)) {
        state.SkipWithError("setting up the callbacks and commands failed");
        return;
    }
    log.SetStoring(storing);
    uint64_t lines = 0;
    uint64_t backupLines = 0;
    uint64_t dumps = 0;
    double killToOuter = 0;
    double beforeReset = 0;
    double callbacksPhase = 0;
    double commandsPhase = 0;
    double tableLog = 0;
    bool tableLogKnown = true;
    std::vector<double> totals;
    std::vector<double> tableLogs;
    totals.reserve(static_cast<size_t>(state.max_iterations));
    tableLogs.reserve(static_cast<size_t>(state.max_iterations));
    PinThreads(state, Layout::kOneCore);
    for (auto _ : state) {
        // Again for every recovery: the last one brought new binder threads.
        RepinThreads(state);
        BenchLog::Recovery recovery;
        const Clock::time_point killed = Clock::now();
        if (!service.FreshInstance(&recovery)) {
            state.SkipWithError("the recovery did not end");
            break;
        }
        service.NoteLibraryConnected();
        state.SetIterationTime(Seconds(recovery.outer - recovery.died));
        totals.push_back(Seconds(recovery.outer - recovery.died) * 1e6);
        tableLogs.push_back(recovery.tableLogSeconds * 1e6);
        killToOuter += Seconds(recovery.outer - killed);
        beforeReset += Seconds(recovery.firstReset - recovery.died);
        callbacksPhase += Seconds(recovery.firstBackup - recovery.firstReset);
        commandsPhase += Seconds(recovery.outer - recovery.firstBackup);
        tableLog += recovery.tableLogSeconds;
        tableLogKnown = tableLogKnown && recovery.tableLogSeconds >= 0;
        lines += recovery.lines;
        backupLines += recovery.backupLines;
        dumps += recovery.dumps;
        log.ClearStored();
    }
    log.SetStoring(false);
    const double runs = static_cast<double>(state.iterations() > 0 ? state.iterations() : 1);
    state.counters["n"] = n;
    state.counters["storing"] = storing ? 1 : 0;
    state.counters["entries"] = 2.0 * n;
    state.counters["lines"] = static_cast<double>(lines) / runs;
    state.counters["backup_lines"] = static_cast<double>(backupLines) / runs;
    state.counters["dumps"] = static_cast<double>(dumps) / runs;
    state.counters["kill_to_outer_us"] = killToOuter / runs * 1e6;
    // From the death line to the first re-registration: the lock, copying the table, destroying
    // the old connection.
    state.counters["before_reset_us"] = beforeReset / runs * 1e6;
    // From the first re-registration to the first table line: every callback registered again
    // (the first one connects) and the first command sent again.
    state.counters["callbacks_phase_us"] = callbacksPhase / runs * 1e6;
    // From the first table line to the outer line: the other commands and every table line.
    state.counters["commands_phase_us"] = commandsPhase / runs * 1e6;
    state.counters["table_log_us"] = tableLogKnown ? tableLog / runs * 1e6 : -1;
    // The median recovery of the run, and the median time of its table log.
    state.counters["total_median_us"] = Median(totals);
    state.counters["table_log_median_us"] = tableLogKnown ? Median(tableLogs) : -1;
    if (service.Fake().HeldCallbacks().size() != static_cast<size_t>(n) ||
        service.Fake().SwitchesInForce().size() != static_cast<size_t>(n)) {
        state.SkipWithError("the new instance does not hold every callback and command");
    }
}
BENCHMARK(BM_Recovery)
    ->ArgNames({"n", "storing"})
    ->ArgsProduct({{1, 10, 100, 1000}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The transactions that the recovery at N = 1 makes, alone: one SetCallback with a fresh callback
// object and one RunCommand, the first two calls on a fresh connection (a direct proxy of the
// instance that has just started). The library's state is that of N = 1, so the untimed restart
// before each pair costs what one recovery does.
class BenchCallback : public aidl::vendor::vantu::hardware::jov::BnJOVCallback {
public:
    ndk::ScopedAStatus OnJovEvents(const std::string&, int32_t, int32_t,
                                   const std::vector<int32_t>&) override {
        return ndk::ScopedAStatus::ok();
    }
};

void BM_RecoveryOwnTransactions(benchmark::State& state) {
    BenchService& service = BenchService::Get();
    BenchLog::Get().SetStoring(false);
    if (!Host().AdjustTo(1)) {
        state.SkipWithError("setting up the callback and command failed");
        return;
    }
    const std::string name = CallbackName(0);
    const std::string caller(kCaller);
    const std::string cmd("motion-on");
    const std::string payload("0,1");
    const std::vector<uint8_t> data(payload.begin(), payload.end());
    std::vector<double> totals;
    totals.reserve(static_cast<size_t>(state.max_iterations));
    int64_t failures = 0;
    PinThreads(state, Layout::kOneCore);
    for (auto _ : state) {
        RepinThreads(state);
        const std::shared_ptr<IJOV> proxy = service.FreshDirectProxy(state);
        if (proxy == nullptr) break;
        service.NoteLibraryConnected();
        const Clock::time_point start = Clock::now();
        int32_t registered = -1;
        const ndk::ScopedAStatus set =
            proxy->SetCallback(name, ndk::SharedRefBase::make<BenchCallback>(), &registered);
        std::vector<uint8_t> out;
        int32_t result = -1;
        const ndk::ScopedAStatus run = proxy->RunCommand(caller, cmd, data, &out, &result);
        const Clock::duration elapsed = Clock::now() - start;
        if (!set.isOk() || registered != 0 || !run.isOk() || result != 0) ++failures;
        state.SetIterationTime(Seconds(elapsed));
        totals.push_back(Seconds(elapsed) * 1e6);
    }
    state.counters["total_median_us"] = Median(totals);
    if (failures != 0) state.SkipWithError("a call failed");
}
BENCHMARK(BM_RecoveryOwnTransactions)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The recovery at N = 1 when the next instance registers 50 ms after the death: it waits for the
// registration, and "after_registration_us" is how long it took from the start of that
// registration to "JovCmdRecover outer".
void BM_RecoveryLateInstance(benchmark::State& state) {
    constexpr std::chrono::milliseconds kDelay(50);
    BenchService& service = BenchService::Get();
    BenchLog::Get().SetStoring(false);
    if (!Host().AdjustTo(1)) {
        state.SkipWithError("setting up the callback and command failed");
        return;
    }
    std::vector<double> afterRegistration;
    afterRegistration.reserve(static_cast<size_t>(state.max_iterations));
    PinThreads(state, Layout::kOneCore);
    for (auto _ : state) {
        RepinThreads(state);
        BenchLog::Recovery recovery;
        Clock::time_point registering;
        if (!service.LateInstance(kDelay, &recovery, &registering)) {
            state.SkipWithError("the recovery did not end");
            break;
        }
        service.NoteLibraryConnected();
        state.SetIterationTime(Seconds(recovery.outer - recovery.died));
        afterRegistration.push_back(Seconds(recovery.outer - registering) * 1e6);
    }
    state.counters["after_registration_us"] = Median(afterRegistration);
    state.counters["delay_ms"] = static_cast<double>(kDelay.count());
}
BENCHMARK(BM_RecoveryLateInstance)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace jovbench
