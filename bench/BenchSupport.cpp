/*
 * Counts heap allocations and mutex calls per thread by replacing the global functions, pins
 * threads to quick cores, computes batch statistics, follows recoveries through the log and
 * controls the fake service. A benchmark takes a ThreadCounts snapshot, runs its calls on the same
 * thread and reports the difference. Core choice flows from AllowedCores through ProbeSeconds and
 * ChooseCores into g_chosen, which PinAll applies and RepinThreads reuses. BenchService and
 * BenchLog meet in the outer-line count: the service reads it before a kill, then waits until the
 * log has passed that value. The entry point at the end sets up the log sink before the benchmarks
 * run and shuts the service down after them.
 */
#include "BenchSupport.h"

#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sim/Log.h>
#include <sim/Runtime.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

// Sanitizers bring their own allocation functions and wrap the pthread mutex calls; wrappers of
// ours would clash with theirs, so sanitized builds count nothing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define JOV_BENCH_COUNTING 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define JOV_BENCH_COUNTING 0
#endif
#endif
#ifndef JOV_BENCH_COUNTING
#define JOV_BENCH_COUNTING 1
#endif

namespace {

// Plain integers suffice because a thread changes and reads its own copy. Constant initialisation
// makes them usable by allocations that happen before the dynamic initialisers run.
thread_local uint64_t t_allocations = 0;
thread_local uint64_t t_locks = 0;

}  // namespace

#if JOV_BENCH_COUNTING
namespace {

// Leaves failure to the caller: null goes back as it is, and the throwing forms of operator new
// turn it into std::bad_alloc.
void* CountedAlloc(std::size_t size) {
    ++t_allocations;
    // malloc(0) may return null, which operator new would take for a failure, so an empty request
    // asks for one byte.
    return std::malloc(size == 0 ? 1 : size);
}

void* CountedAlignedAlloc(std::size_t size, std::align_val_t alignment) {
    ++t_allocations;
    void* p = nullptr;
    // posix_memalign rejects alignments below the size of a pointer. With 8-byte pointers a
    // request for 4 is raised to 8, while 64 stays 64.
    const std::size_t align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
    if (posix_memalign(&p, align, size == 0 ? 1 : size) != 0) return nullptr;
    return p;
}

}  // namespace

// Every form of the global allocation functions, counted per thread. The program is linked with
// its symbols exported, so libJovClient and the stand-in allocate through these as well.
void* operator new(std::size_t size) {
    if (void* p = CountedAlloc(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = CountedAlloc(size)) return p;
    throw std::bad_alloc();
}
// The nothrow forms count the attempt too, and hand a failed allocation back as null instead of
// throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return CountedAlloc(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return CountedAlloc(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    if (void* p = CountedAlignedAlloc(size, alignment)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    if (void* p = CountedAlignedAlloc(size, alignment)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return CountedAlignedAlloc(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return CountedAlignedAlloc(size, alignment);
}
// Memory from malloc and from posix_memalign may both go to free, so the delete forms need neither
// size nor alignment. Releases are not counted. Any change of allocator above must be matched in
// all of these.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}

// Wrappers of the pthread mutex acquisitions that count them per thread and go on to the C
// library's own functions. std::mutex and libJovClient's client lock both end up here.
namespace {

// Looks up the next definition of `name` after this program's own in the search order, which is
// how a wrapper reaches the real function instead of calling itself. Threads that race on the
// first call each find the same address, so storing it twice does no harm.
template <typename Fn>
Fn NextSymbol(std::atomic<Fn>& cache, const char* name) {
    Fn fn = cache.load(std::memory_order_acquire);
    if (fn == nullptr) {
        fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        // Without the real function no mutex could be locked, and returning an error code would
        // let callers run on unprotected.
        if (fn == nullptr) std::abort();
        cache.store(fn, std::memory_order_release);
    }
    return fn;
}

using LockFn = int (*)(pthread_mutex_t*);
using TimedLockFn = int (*)(pthread_mutex_t*, const struct timespec*);
// Constant-initialised, so a mutex locked from another file's static constructor already finds a
// valid null cache.
std::atomic<LockFn> g_nextLock{nullptr};
std::atomic<LockFn> g_nextTryLock{nullptr};
std::atomic<TimedLockFn> g_nextTimedLock{nullptr};

}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept {
    ++t_locks;
    return NextSymbol(g_nextLock, "pthread_mutex_lock")(mutex);
}

// The count goes up before the attempt, so a try that finds the mutex held counts as well.
extern "C" int pthread_mutex_trylock(pthread_mutex_t* mutex) noexcept {
    ++t_locks;
    return NextSymbol(g_nextTryLock, "pthread_mutex_trylock")(mutex);
}

extern "C" int pthread_mutex_timedlock(pthread_mutex_t* mutex,
                                       const struct timespec* deadline) noexcept {
    ++t_locks;
    return NextSymbol(g_nextTimedLock, "pthread_mutex_timedlock")(mutex, deadline);
}
#endif

namespace jovbench {

namespace {

// Add compares these with the log text byte for byte, so the unusual spellings have to stay
// exactly as the library writes them.
constexpr const char* kDeathLinePrefix = "client pid: ";
constexpr const char* kDeathLineSuffix = " recv jov Service died, start recover !";
constexpr const char* kOuterLine = "JovCmdRecover outer";
constexpr const char* kBackupLinePrefix = "JovCmdBackup remain type: ";
constexpr const char* kBackupKeyEnd = " caller: ";
constexpr const char* kResetLinePrefix = "resetting callabck: ";

bool StartsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool EndsWith(const char* text, const char* suffix) {
    const size_t length = std::strlen(text);
    const size_t suffixLength = std::strlen(suffix);
    // The length test comes first: with a text shorter than the suffix, the subtraction would
    // point before the start of the text.
    return length >= suffixLength && std::strcmp(text + length - suffixLength, suffix) == 0;
}

}  // namespace

namespace {

// The cores the program was started on.
const std::vector<int>& AllowedCores() {
    // Computed once, on the first call, which has to come before the calling thread is pinned:
    // afterwards its affinity mask would hold a single core. If the query fails the list stays
    // empty, and the callers then pin nothing.
    static const std::vector<int> cores = [] {
        std::vector<int> allowed;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof(set), &set) != 0) return allowed;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) allowed.push_back(cpu);
        }
        return allowed;
    }();
    return cores;
}

// A `tid` of 0 means the calling thread. False also covers a thread that has already ended.
bool PinThread(pid_t tid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(tid, sizeof(set), &set) == 0;
}

// The time the calling thread takes, on the core it runs on, for a fixed piece of work like the
// benchmarks' own: formatting lines of text, and copying 4 KiB blocks around 256 KiB.
double ProbeSeconds() {
    // Static, so the first probe alone pays for the allocation; filling it with ones touches its
    // pages before the clock starts.
    static std::vector<char> area(256 << 10, 1);
    char line[128];
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < 500; ++i) {
        std::snprintf(line, sizeof(line), "JovCmdBackup remain type: %s%d caller: %s cmd: %s",
                      "benchmotion", i, "bench", "motion-on");
        // Makes the compiler treat the text as used, so the formatting cannot be optimised away.
        benchmark::DoNotOptimize(line);
    }
    constexpr size_t kBlock = 4 << 10;
    // 2 * 262144 / 4096 gives 128 copies, so each block is written twice. The source lies half the
    // area away: block 0 is copied from offset 131072, and block 32, at offset 131072, from offset
    // 0. Source and target therefore never overlap, as memcpy requires.
    for (size_t i = 0; i < 2 * area.size() / kBlock; ++i) {
        const size_t to = (i * kBlock) % area.size();
        std::memcpy(area.data() + to, area.data() + (to + area.size() / 2) % area.size(), kBlock);
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// -1 stands for "not chosen" and makes PinAll leave the threads where they are.
struct ChosenCores {
    int measuring = -1;
    int others = -1;
};
// Kept between calls so that RepinThreads can reuse the choice without probing again.
ChosenCores g_chosen;

// The two cores that do the probe's work quickest right now, each tried twice.
ChosenCores ChooseCores() {
    const std::vector<int>& allowed = AllowedCores();
    ChosenCores chosen;
    if (allowed.size() < 2) return chosen;
    std::vector<std::pair<double, int>> times;
    // The starting time is far above any real probe, so a core that cannot be pinned keeps it and
    // sorts behind those that were measured.
    for (int cpu : allowed) times.emplace_back(1e9, cpu);
    // Going round all cores twice puts time between the two tries of one core, so a short
    // disturbance is unlikely to spoil both. The smaller time wins: 2.0 ms and then 1.1 ms gives
    // 1.1 ms.
    for (int round = 0; round < 2; ++round) {
        for (auto& [seconds, cpu] : times) {
            if (!PinThread(0, cpu)) continue;
            ProbeSeconds();  // the first lines after a move warm the caches
            seconds = std::min(seconds, ProbeSeconds());
        }
    }
    // Pairs sort by time first; equal times fall back to the lower core number.
    std::sort(times.begin(), times.end());
    chosen.measuring = times[0].second;
    chosen.others = times[1].second;
    return chosen;
}

void PinAll(benchmark::State& state, const ChosenCores& cores) {
    // Set before the early return, so an unpinned run still reports its -1 values.
    state.counters["cpu_measuring"] = cores.measuring;
    state.counters["cpu_others"] = cores.others;
    if (cores.measuring < 0) return;
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    // Each entry in this directory is named after a thread id of the process. "." and ".." become
    // 0 through atoi and are skipped by the test below.
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks)) {
            const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
            // A thread that has ended meanwhile is no longer there to pin.
            if (tid > 0 && tid != self) PinThread(tid, cores.others);
        }
        closedir(tasks);
    }
    // A failure here marks the benchmark as failed, because its figures would come from an unknown
    // core; failures for the other threads are ignored.
    if (!PinThread(0, cores.measuring)) state.SkipWithError("could not pin the measuring thread");
}

}  // namespace

std::string DescribeCores() {
    const std::vector<int>& allowed = AllowedCores();
    if (allowed.size() < 2) return "not pinned (one core)";
    std::string list;
    for (int cpu : allowed) list += (list.empty() ? "" : ",") + std::to_string(cpu);
    return "measuring thread on one core, every other thread on another, the two quickest of "
           "cpus " +
           list + " at a short probe before each run";
}

void PinThreads(benchmark::State& state, Layout layout) {
    g_chosen = ChooseCores();
    // With fewer than two cores both values are -1, so the copy changes nothing and the run stays
    // unpinned.
    if (layout == Layout::kOneCore) g_chosen.others = g_chosen.measuring;
    PinAll(state, g_chosen);
}

void RepinThreads(benchmark::State& state) {
    PinAll(state, g_chosen);
}

BatchTimer::BatchTimer(benchmark::State& state, int64_t callsPerBatch)
    : mState(state), mCallsPerBatch(callsPerBatch) {
    // One entry per iteration is expected, so Stop must be called once per pass of the loop for
    // push_back to stay within this capacity.
    mBatches.reserve(static_cast<size_t>(state.max_iterations));
}

// Divides each batch by its number of calls: 80,000 ns for a batch of 16 becomes 5,000 ns per
// call. The results go into a separate vector because Median reorders its input, and mBatches
// keeps its order.
void BatchTimer::Report() {
    std::vector<double> perCall;
    perCall.reserve(mBatches.size());
    for (Clock::duration batch : mBatches) {
        perCall.push_back(std::chrono::duration<double, std::nano>(batch).count() /
                          static_cast<double>(mCallsPerBatch));
    }
    mState.counters["median_ns"] = Median(perCall);
    mState.counters["calls_per_batch"] = static_cast<double>(mCallsPerBatch);
    mState.SetItemsProcessed(mState.iterations() * mCallsPerBatch);
}

double Median(std::vector<double>& values) {
    if (values.empty()) return 0;
    const size_t middle = values.size() / 2;
    // Puts the middle element in its sorted place with nothing larger before it, without sorting
    // the rest. For an even count the other middle value is thus the largest of the front part:
    // {4, 1, 3, 2} gives upper 3 and front maximum 2, so 2.5.
    std::nth_element(values.begin(), values.begin() + middle, values.end());
    if (values.size() % 2 == 1) return values[middle];
    const double upper = values[middle];
    return (*std::max_element(values.begin(), values.begin() + middle) + upper) / 2;
}

// Reads the calling thread's counters, so two snapshots can be subtracted only when the same
// thread took both.
ThreadCounts ThreadCounts::Now() {
    return ThreadCounts{t_allocations, t_locks};
}

bool Counting() {
    return JOV_BENCH_COUNTING != 0;
}

void ReportCounts(benchmark::State& state, const ThreadCounts& before, double calls) {
    // Taken before the counters are written, since adding entries to state.counters may itself
    // allocate. `calls` must not be zero; 48 allocations over 16 calls are reported as 3.
    const ThreadCounts after = ThreadCounts::Now();
    const bool counting = Counting();
    state.counters["allocs_per_call"] =
        counting ? static_cast<double>(after.allocations - before.allocations) / calls : -1;
    state.counters["locks_per_call"] =
        counting ? static_cast<double>(after.locks - before.locks) / calls : -1;
}

void ReportPerCallCounts(benchmark::State& state, const ThreadCounts& before) {
    // A run without iterations divides by 1 rather than by 0.
    ReportCounts(state, before,
                 static_cast<double>(state.iterations() > 0 ? state.iterations() : 1));
}

BenchLog& BenchLog::Get() {
    // Never destroyed: binder threads may still log while the program exits.
    static BenchLog* log = new BenchLog();
    return *log;
}

void BenchLog::Install() {
    // The sink holds a bare `this`, which stays valid because Get never destroys the log.
    sim::SetLogSink(
        [this](int priority, const char* tag, const char* text) { Add(priority, tag, text); });
}

void BenchLog::SetStoring(bool storing) {
    mStoring.store(storing, std::memory_order_relaxed);
}

void BenchLog::ClearStored() {
    // Declared outside the locked block, so the old lines are freed after the lock is released and
    // logging threads do not wait for that.
    std::vector<StoredLine> stored;
    {
        std::lock_guard<std::mutex> lock(mLock);
        stored.swap(mStored);
    }
}

size_t BenchLog::StoredCount() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mStored.size();
}

uint64_t BenchLog::Outers() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mOuters;
}

// `outersBefore` has to be read before the event that starts the recovery. A recovery that ends
// before this call then still counts: with 3 read earlier and 4 now, it returns at once. On a
// time-out `recovery` is left untouched; it may be null.
bool BenchLog::WaitForRecovery(uint64_t outersBefore, std::chrono::milliseconds timeout,
                               Recovery* recovery) const {
    std::unique_lock<std::mutex> lock(mLock);
    if (!mChanged.wait_for(lock, timeout, [&] { return mOuters > outersBefore; })) return false;
    if (recovery != nullptr) *recovery = mLast;
    return true;
}

void BenchLog::Add(int priority, const char* tag, const char* text) {
    // Taken before the lock, so waiting for another logging thread does not shift the line's time.
    const Clock::time_point now = Clock::now();
    mLines.fetch_add(1, std::memory_order_relaxed);
    if (priority >= 6) mErrorLines.fetch_add(1, std::memory_order_relaxed);
    const bool death = StartsWith(text, kDeathLinePrefix) && EndsWith(text, kDeathLineSuffix);
    const bool outer = std::strcmp(text, kOuterLine) == 0;

    std::lock_guard<std::mutex> lock(mLock);
    if (mStoring.load(std::memory_order_relaxed)) {
        mStored.push_back(StoredLine{priority, tag != nullptr ? tag : "", text});
    }
    // A death line starts afresh even if the previous recovery never reached its outer line; the
    // unfinished one is dropped. Setting firstReset equal to `died` marks that no reset line has
    // been seen yet.
    if (death) {
        mInRecovery = true;
        mCurrent = Recovery();
        mCurrent.died = now;
        mCurrent.firstReset = now;
        mPreviousWasBackup = false;
        mGaps = 0;
        mGapSeconds = 0;
    }
    if (!mInRecovery) return;
    ++mCurrent.lines;
    if (StartsWith(text, kResetLinePrefix) && mCurrent.firstReset == mCurrent.died) {
        mCurrent.firstReset = now;
    }
    if (StartsWith(text, kBackupLinePrefix)) {
        // The key is what stands between the prefix and " caller: ", so "JovCmdBackup remain type:
        // benchmotion7 caller: bench cmd: motion-on" yields "benchmotion7". If the marker is
        // absent, the rest of the line serves as the key.
        const char* key = text + std::strlen(kBackupLinePrefix);
        const char* keyEnd = std::strstr(key, kBackupKeyEnd);
        const std::string_view keyText(
            key, keyEnd != nullptr ? static_cast<size_t>(keyEnd - key) : std::strlen(key));
        if (mCurrent.backupLines == 0) mCurrent.firstBackup = now;
        ++mCurrent.backupLines;
        // A larger key directly after another table line continues the same walk; an equal or
        // smaller key, or any other line in between, begins a new one. Keys a, b, c, a, b, c count
        // as 2 dumps and 4 gaps. The comparison is by bytes, so "benchmotion10" comes before
        // "benchmotion2".
        if (mPreviousWasBackup && keyText > std::string_view(mPreviousKey)) {
            ++mGaps;
            mGapSeconds += std::chrono::duration<double>(now - mPreviousTime).count();
        } else {
            ++mCurrent.dumps;
        }
        // keyText points into the caller's text, so the key must be copied to outlive this call.
        mPreviousKey.assign(keyText.data(), keyText.size());
        mPreviousTime = now;
        mPreviousWasBackup = true;
    } else {
        mPreviousWasBackup = false;
    }
    if (outer) {
        mCurrent.outer = now;
        if (mCurrent.backupLines == 0) mCurrent.firstBackup = now;
        // Extends the average gap to the lines that have none, the first of each walk: 2 ms over 4
        // gaps with 6 table lines gives 3 ms. Without a gap the value stays negative.
        if (mGaps > 0) {
            mCurrent.tableLogSeconds =
                mGapSeconds * static_cast<double>(mCurrent.backupLines) / mGaps;
        }
        // The result is stored before the count goes up, both under the lock, so a waiter that
        // sees the new count also finds the matching recovery.
        mLast = mCurrent;
        mInRecovery = false;
        ++mOuters;
        mChanged.notify_all();
    }
}

BenchService& BenchService::Get() {
    // Never destroyed: Shutdown ends the live instance before the program exits.
    static BenchService* service = new BenchService();
    return *service;
}

BenchService::BenchService() : mFake(std::make_unique<jovtest::FakeJovService>()) {}

void BenchService::EnsureStarted() {
    if (mStarted) return;
    mFake->Start();
    mStarted = true;
}

bool BenchService::FreshInstance(BenchLog::Recovery* recovery) {
    EnsureStarted();
    BenchLog& log = BenchLog::Get();
    // Read before the restart: a recovery that ended before this read would already be included,
    // and the wait below would run into its time-out.
    const uint64_t outersBefore = log.Outers();
    const bool connected = mLibraryConnected;
    // Cleared ahead of the kill, because the connection belongs to the old instance. The next
    // death is waited for only if the caller reports a connection again.
    mLibraryConnected = false;
    mFake->Restart();
    bool ok = true;
    // Without a reported connection no recovery is expected and `recovery` is not filled. The
    // return tests `ok` last, so the wait for an idle client also happens after a time-out here.
    if (connected) ok = log.WaitForRecovery(outersBefore, kEventually, recovery);
    // The recovery runs inside the death notice; this also covers a notice for a connection
    // that the caller did not report.
    return sim::WaitClientIdle(kEventually) && ok;
}

// `registering` is written unconditionally and must not be null, unlike `recovery`. It is taken
// after the sleep, so it marks the end of the delay and not the kill.
bool BenchService::LateInstance(std::chrono::milliseconds delay, BenchLog::Recovery* recovery,
                                Clock::time_point* registering) {
    EnsureStarted();
    BenchLog& log = BenchLog::Get();
    const uint64_t outersBefore = log.Outers();
    const bool connected = mLibraryConnected;
    mLibraryConnected = false;
    mFake->Kill();
    std::this_thread::sleep_for(delay);
    *registering = Clock::now();
    mFake->Start();
    bool ok = true;
    if (connected) ok = log.WaitForRecovery(outersBefore, kEventually, recovery);
    return sim::WaitClientIdle(kEventually) && ok;
}

std::shared_ptr<IJOV> BenchService::DirectProxy() {
    // An instance has to run first, since waitForService blocks until the name is registered. The
    // SpAIBinder takes over the reference that call returns.
    EnsureStarted();
    ::ndk::SpAIBinder binder(AServiceManager_waitForService(jovtest::kJovInstance));
    return IJOV::fromBinder(binder);
}

// On null the benchmark is already marked as failed, so the caller can simply return. The proxy is
// fetched after the restart because one obtained earlier would refer to the dead instance.
std::shared_ptr<IJOV> BenchService::FreshDirectProxy(benchmark::State& state) {
    if (!FreshInstance()) {
        state.SkipWithError("no fresh instance");
        return nullptr;
    }
    std::shared_ptr<IJOV> proxy = DirectProxy();
    if (proxy == nullptr) state.SkipWithError("no proxy");
    return proxy;
}

void BenchService::Shutdown() {
    if (!mStarted) return;
    BenchLog& log = BenchLog::Get();
    const uint64_t outersBefore = log.Outers();
    // Withdrawn before the kill, so that a recovery set off by the death does not go looking for a
    // next instance.
    mFake->SetDeclared(false);
    mFake->Kill();
    // The results of both waits are ignored: each is bounded by kEventually, and the program goes
    // on to exit either way.
    if (mLibraryConnected) log.WaitForRecovery(outersBefore, kEventually, nullptr);
    sim::WaitClientIdle(kEventually);
    mLibraryConnected = false;
    mStarted = false;
}

}  // namespace jovbench

namespace {

// The console output, noting whether a benchmark failed (SkipWithError): the program then exits
// with 1, so that a run in the test command fails when a benchmark stops working.
class FailureNotingReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal.
    FailureNotingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}

    // The flag is only ever set, so one failed run marks the whole program even if later ones
    // succeed. The base class still has to be called, as it does the printing.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) mFailed = true;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    bool Failed() const { return mFailed; }

private:
    bool mFailed = false;
};

}  // namespace

int main(int argc, char** argv) {
    // Comes first, while the main thread still has its original affinity: this call fills the core
    // list that later choices draw from.
    benchmark::AddCustomContext("jov_cpus", jovbench::DescribeCores());
    ABinderProcess_startThreadPool();
    jovbench::BenchLog::Get().Install();
    benchmark::Initialize(&argc, argv);
    // Leaves before any benchmark has started the service, so there is nothing to shut down; 2
    // tells a bad argument from a failed run.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    FailureNotingReporter reporter;
    const size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    jovbench::BenchService::Get().Shutdown();
    // Running nothing counts as a failure too: a filter that matches no benchmark gives `ran` 0
    // and exit code 1.
    return ran > 0 && !reporter.Failed() ? 0 : 1;
}
