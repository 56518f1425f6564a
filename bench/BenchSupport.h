#pragma once

// What every benchmark program shares: the fake service it measures against, a log sink that
// time-stamps the recovery's first and last lines, and per-thread counts of heap allocations and
// mutex acquisitions (the program replaces the global operator new and wraps the pthread mutex
// calls, so libJovClient's own allocations and locks are counted as well).
//
// Each program's main starts the binder thread pool before any benchmark runs, and at the end
// withdraws the service and kills it, so the program ends without a recovery in progress.

#include <aidl/vendor/vantu/hardware/jov/IJOV.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FakeJovService.h"

namespace jovbench {

using Clock = std::chrono::steady_clock;
using ::aidl::vendor::vantu::hardware::jov::IJOV;

// Generous bound for anything that must happen eventually (a recovery of 1000 entries included).
inline constexpr std::chrono::seconds kEventually{120};

// Heap allocations (every form of operator new) and mutex acquisitions (pthread_mutex_lock,
// _trylock, _timedlock) made by the calling thread so far (0 when not counted).
struct ThreadCounts {
    uint64_t allocations = 0;
    uint64_t locks = 0;

    static ThreadCounts Now();
};

// Whether this build counts allocations and mutex acquisitions. Sanitized builds do not: the
// sanitizers bring their own allocation functions and mutex wrappers.
bool Counting();

// Reports the allocations and lock acquisitions of the benchmark's thread since `before`, divided
// by `calls`, as the counters "allocs_per_call" and "locks_per_call" (-1 when not counted).
void ReportCounts(benchmark::State& state, const ThreadCounts& before, double calls);

// As ReportCounts, per iteration of the timed loop. The harness's own work at the start and end
// of the loop is spread over the calls.
void ReportPerCallCounts(benchmark::State& state, const ThreadCounts& before);

// Calls `fn` `calls` times outside the timed loop and reports exactly what one call allocates
// and locks.
template <typename Fn>
void ReportExactPerCallCounts(benchmark::State& state, Fn&& fn, int calls = 10000) {
    const ThreadCounts before = ThreadCounts::Now();
    for (int i = 0; i < calls; ++i) benchmark::DoNotOptimize(fn());
    ReportCounts(state, before, calls);
}

// Where the threads run: on cores chosen anew before each run of a benchmark, among those the
// program was started on. Each does the same short piece of work (formatting lines of text,
// copying 4 KiB blocks) and the quickest are taken: on a shared machine a core runs at about half
// speed for seconds at a time while its neighbour on the same physical core is busy; this keeps
// a run off such a core. With a single core nothing is pinned.
enum class Layout {
    // The measuring thread (the benchmark's own: the writer of a queue) alone on the quickest
    // core, every other thread of the program (the binder threads of the host and of the
    // service, the service's queue reader) on the next one: a writer and its reader never share
    // a core, and always meet on the same two.
    kSeparateCores,
    // Every thread on the quickest core: a transaction is a switch between two threads of one
    // core, not the wake-up of another one, whose cost depends on where the two cores lie and
    // how deeply the other one sleeps.
    kOneCore,
};

// Describes the layout for the report: which cores may be chosen, and how.
std::string DescribeCores();

// Chooses the cores, pins the calling thread and every other thread of the program, as it is
// now, as `layout` says, and records the cores as the counters "cpu_measuring" and "cpu_others"
// (-1 when not pinned). Threads started later keep their starter's core; so a benchmark calls
// this after its set-up, right before its loop.
void PinThreads(benchmark::State& state, Layout layout);

// Pins every thread again to the cores PinThreads chose last (for the threads started since).
void RepinThreads(benchmark::State& state);

// Times a benchmark's loop in batches of calls. Every iteration of the loop is one batch, timed
// by the benchmark itself (register it with UseManualTime()); besides Google Benchmark's mean,
// the median batch gives the counter "median_ns" (per call, in the median batch): a burst of
// interference from elsewhere on the machine (another virtual machine, a busy neighbour core)
// slows some batches, not the median, as long as it covers less than half of the run.
class BatchTimer {
public:
    // Reserves room for every batch of the run, so that the loop allocates nothing.
    BatchTimer(benchmark::State& state, int64_t callsPerBatch);

    void Start() { mStart = Clock::now(); }
    void Stop() {
        const Clock::duration elapsed = Clock::now() - mStart;
        mState.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        mBatches.push_back(elapsed);
    }
    // Sets "median_ns", "calls_per_batch" and the items processed.
    void Report();

private:
    benchmark::State& mState;
    const int64_t mCallsPerBatch;
    std::vector<Clock::duration> mBatches;
    Clock::time_point mStart;
};

// PinThreads (every thread on one core), then the whole loop in batches of `callsPerBatch` calls
// of `call`.
template <typename Fn>
void TimeInBatches(benchmark::State& state, int64_t callsPerBatch, Fn&& call) {
    PinThreads(state, Layout::kOneCore);
    BatchTimer batches(state, callsPerBatch);
    for (auto _ : state) {
        batches.Start();
        for (int64_t i = 0; i < callsPerBatch; ++i) call();
        batches.Stop();
    }
    batches.Report();
}

// The median of `values` (reordered), 0 for none.
double Median(std::vector<double>& values);

// The process-wide log sink of the benchmark programs. Counts every line, follows each recovery
// from its death line to its outer line, and keeps no line unless told to store (then it keeps
// each as a test's log capture would: priority, tag and text).
class BenchLog {
public:
    static BenchLog& Get();

    // One recovery as the log shows it.
    struct Recovery {
        Clock::time_point died;         // the death line ("client pid: ... start recover !")
        Clock::time_point firstReset;   // the first "resetting callabck" line (or `died`)
        Clock::time_point firstBackup;  // the first table line (or `outer`)
        Clock::time_point outer;        // "JovCmdRecover outer"
        uint64_t lines = 0;        // lines from the death line to the outer line, both included
        uint64_t backupLines = 0;  // "JovCmdBackup remain type: ..." lines among them
        uint64_t dumps = 0;        // walks over the table (one after each command sent again)
        // Time spent on the table lines, measured in place: a walk writes its lines back to back
        // in ascending key order, so the gap before each line but the first of a walk is what
        // that line cost (the walk's step, formatting, the sink). Scaled up to every table line;
        // negative when no walk had two lines.
        double tableLogSeconds = -1;
    };

    void Install();
    void SetStoring(bool storing);
    void ClearStored();
    size_t StoredCount() const;

    uint64_t Lines() const { return mLines.load(std::memory_order_relaxed); }
    uint64_t ErrorLines() const { return mErrorLines.load(std::memory_order_relaxed); }
    uint64_t Outers() const;

    // Waits until the log holds more than `outersBefore` outer lines; the last recovery then goes
    // to `recovery`. False on time-out.
    bool WaitForRecovery(uint64_t outersBefore, std::chrono::milliseconds timeout,
                         Recovery* recovery) const;

private:
    BenchLog() = default;
    void Add(int priority, const char* tag, const char* text);

    std::atomic<uint64_t> mLines{0};
    std::atomic<uint64_t> mErrorLines{0};
    std::atomic<bool> mStoring{false};

    mutable std::mutex mLock;
    mutable std::condition_variable mChanged;
    uint64_t mOuters = 0;
    Recovery mLast;
    // The recovery in progress, between its death line and its outer line.
    bool mInRecovery = false;
    Recovery mCurrent;
    bool mPreviousWasBackup = false;
    std::string mPreviousKey;
    Clock::time_point mPreviousTime;
    uint64_t mGaps = 0;
    double mGapSeconds = 0;
    struct StoredLine {
        int priority;
        std::string tag;
        std::string text;
    };
    std::vector<StoredLine> mStored;
};

// The fake service every benchmark of a program runs against: one controller, whose live
// instance runs in a simulated process of its own, so every call is a transaction through the
// stand-in transport.
class BenchService {
public:
    static BenchService& Get();

    jovtest::FakeJovService& Fake() { return *mFake; }

    // Starts the first instance unless one runs.
    void EnsureStarted();

    // Kills the live instance and starts the next one at once. When the library held a connection
    // (NoteLibraryConnected), waits until the recovery that the death notice started has ended
    // and describes it in `recovery`. Afterwards the library counts as not connected unless its
    // recovery reconnected (tables not empty): the caller says so again. False on time-out.
    bool FreshInstance(BenchLog::Recovery* recovery = nullptr);

    // As FreshInstance, but the next instance starts `delay` after the kill; `registering` is
    // when its start (the registration) was begun.
    bool LateInstance(std::chrono::milliseconds delay, BenchLog::Recovery* recovery,
                      Clock::time_point* registering);

    // The library holds a connection to the live instance, so its death starts a recovery.
    void NoteLibraryConnected() { mLibraryConnected = true; }

    // A proxy of the live instance straight from the service manager, bypassing the library.
    std::shared_ptr<IJOV> DirectProxy();

    // FreshInstance, then DirectProxy of it; null (with the benchmark marked as failed) when either
    // fails.
    std::shared_ptr<IJOV> FreshDirectProxy(benchmark::State& state);

    // Withdraws the service from the manifest and kills it; waits until the library has handled
    // the death (every reconnection then fails at once).
    void Shutdown();

private:
    BenchService();

    std::unique_ptr<jovtest::FakeJovService> mFake;
    bool mStarted = false;
    bool mLibraryConnected = false;
};

}  // namespace jovbench
