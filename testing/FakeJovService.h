#pragma once

// A scriptable JOV service for tests, benchmarks and the demo. Each instance is a BnJOV living in a
// simulated remote process of its own (or, with StartLocal, in the client process), registered
// under "vendor.vantu.hardware.jov.IJOV/default". The controller outlives instances: scripts set
// on it apply to every instance, records and held state belong to the live instance (after a kill,
// the records of the instance that died stay readable until the next start; it holds nothing:
// HeldCallbacks and SwitchesInForce are empty).
//
// Start (or StartLocal) an instance before the code under test calls into the library: the
// constructor only declares the instance, and a call made before the start waits for it, as a
// client of a declared service that is not running does on a device. So that such a wait is no
// silent hang, a call that has waited about a second for an instance that was never started
// prints a warning to standard error (once).
//
// What an answer does: only a Result(0) takes effect in the service (SetCallback then holds or,
// for null, drops the callback under the name; RunCommand updates SwitchesInForce;
// ConfigureFmqSyncInput makes a queue). Every call is recorded, whatever the answer, before it is
// held or answered. A call that arrives at a killed (or stopped local) instance fails with
// STATUS_DEAD_OBJECT.
//
// Thread-safe: tests may script, query, kill and restart from any thread, also from a responder.
// The state outlives the controller while service threads still run.

#include <aidl/android/hardware/common/fmq/MQDescriptor.h>
#include <aidl/android/hardware/common/fmq/SynchronizedReadWrite.h>
#include <android/binder_status.h>
#include <sim/Runtime.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace jovtest {

inline constexpr const char* kJovInstance = "vendor.vantu.hardware.jov.IJOV/default";

enum class Method { kSetCallback, kRunCommand, kGetData, kConfigureFmq };

using FmqDescriptor = ::aidl::android::hardware::common::fmq::MQDescriptor<
    int8_t, ::aidl::android::hardware::common::fmq::SynchronizedReadWrite>;

// How the service answers one call.
struct Answer {
    enum class Kind {
        kResult,            // ok status, `result` as the method's result
        kErrorStatus,       // writes `result` as the method's result (and the method's output
                            // bytes), then returns the exception `exception` (EX_SERVICE_SPECIFIC
                            // carries `result` as its code); a remote caller never sees what was
                            // written, a local one does
        kTransportFailure,  // the handler returns the binder status `status` (not STATUS_OK);
                            // nothing is written
    };
    Kind kind = Kind::kResult;
    int32_t result = 0;
    binder_exception_t exception = EX_ILLEGAL_STATE;     // kErrorStatus; not EX_NONE
    binder_status_t status = STATUS_FAILED_TRANSACTION;  // kTransportFailure
    // RunCommand and GetData: these bytes as the output instead of the scripted ones (see
    // SetCommandOutput, SetData). A reply larger than binder's transaction buffer fails.
    std::optional<std::vector<uint8_t>> output;
    // The service takes this long before it answers (cut short when its process dies).
    std::chrono::microseconds delay{0};
    // ConfigureFmqSyncInput answered with Result(0): changes the descriptor the queue mode made
    // before it is sent (its grantors, its descriptors); the reader keeps the queue as made.
    std::function<void(FmqDescriptor&)> editDescriptor;
    // The instance's process is killed in the middle of the call, before it answers: the caller
    // sees STATUS_DEAD_OBJECT, as a caller of a service that crashed does. No new instance comes
    // up unless the test starts one.
    bool dieInCall = false;

    static Answer Result(int32_t r) { return Make(Kind::kResult, r); }
    static Answer ErrorStatus(int32_t written = 0) { return Make(Kind::kErrorStatus, written); }
    static Answer TransportFailure() { return Make(Kind::kTransportFailure, 0); }
    // The live instance answers with the transaction status STATUS_DEAD_OBJECT, as a service
    // passing on a failure of its own may: binder then marks the caller's proxy dead for good,
    // though the instance lives on and no death notice comes.
    static Answer DeadObject() {
        Answer answer = Make(Kind::kTransportFailure, 0);
        answer.status = STATUS_DEAD_OBJECT;
        return answer;
    }
    static Answer DieInCall() {
        Answer answer;
        answer.dieInCall = true;
        return answer;
    }

private:
    static Answer Make(Kind kind, int32_t result) {
        Answer answer;
        answer.kind = kind;
        answer.result = result;
        return answer;
    }
};

// What ConfigureFmqSyncInput hands out, and how the service's reader behaves. Answered with
// Result(0), the call makes a queue of `size` byte elements and answers 0; a size <= 0 (or a
// queue that cannot be made) is refused with -1 and no descriptor. The reader is a thread of the
// service's process: it waits on event bit 0x1, takes everything available, records it (see
// ReceivedBytes) and wakes bit 0x2. A new configuration replaces the instance's previous queue
// and stops its reader; a kill stops it too.
enum class QueueMode {
    kNormal,             // a queue of the requested size with an event-flag word; the reader
                         // drains it as data arrives
    kInvalidDescriptor,  // a descriptor that yields an invalid queue (a quantum of 2); no reader
    kNoEventFlagWord,    // a valid queue without an event-flag word; the reader polls
    kNeverRead,          // as kNormal, but nobody ever takes data
    kSlowRead,           // as kNormal, but the reader waits `slowReadDelay` before each read
    // A well-shaped descriptor with one region starting at the end of the queue's shared memory:
    // a client that maps it as it is dies of SIGBUS when it touches that region (a write for the
    // data region, building the queue with its counters reset for the write counter, the first
    // wait or wake for the event-flag word). No reader.
    kDataPastMemory,
    kCounterPastMemory,
    kFlagWordPastMemory,
    // The data region in memory of another kind than the queue's own (an ashmem region); the
    // counters and event-flag word stay in the queue's own memory. Fitting: the reader drains it
    // as in kNormal.
    kMemfdMemory,  // a plain memfd (not an ashmem region)
    kFileMemory,   // a regular file
    // The same with the data region starting at the end of its memory. No reader.
    kMemfdPastMemory,
    kFilePastMemory,
    // The data region's descriptor is a pipe (not mappable). No reader.
    kPipeMemory,
    // The data region's descriptor is not open. Binder cannot send such a descriptor (a remote
    // instance's reply then fails); an instance in the client process (StartLocal) hands it over
    // as it is. No reader.
    kClosedDescriptor,
};

// What the readers of the live instance's queues took: bytes in all, and the most bytes found
// waiting at one read. A writer can have waited for room only if that came within one write of
// the queue's size.
struct ReaderStats {
    uint64_t bytes = 0;
    uint64_t largestBacklog = 0;
};

struct SetCallbackCall {
    std::string name;
    const void* callback = nullptr;  // sim::ObjectId of the callback object, null when none sent
};
struct RunCommandCall {
    std::string caller;
    std::string cmd;
    std::vector<uint8_t> data;
    size_t outputSize = 0;  // the size of the output vector the call started with
};
struct GetDataCall {
    std::string name;
    int32_t arg = 0;
    size_t outputSize = 0;  // the size of the output vector the call started with
};

// Any call, as a responder sees it: the fields the method has are set.
struct Call {
    Method method;
    std::string name;           // SetCallback, GetData
    bool hasCallback = false;   // SetCallback
    std::string caller;         // RunCommand
    std::string cmd;            // RunCommand
    std::vector<uint8_t> data;  // RunCommand
    int32_t arg = 0;            // GetData arg, ConfigureFmqSyncInput size
};

// A switch-on command that the live instance holds in force: "motion-on" or "camera-on" answered
// with 0 and not yet answered (with 0) by the matching "-off" from the same caller with the same
// first payload field (the bytes before the first ','; the whole payload when it has none). The
// key is the plain concatenation caller + "motion"/"camera" + first field (e.g. "appmotion3"),
// so, as in the library, two commands whose parts concatenate alike meet in one entry. Any
// caller counts, "jovd" too. The service keeps its own account of this; it does not share code
// with the library.
struct SwitchOn {
    std::string caller;
    std::string cmd;
    std::vector<uint8_t> data;  // the last payload
};

class FakeJovService {
public:
    // Declares the instance in the device manifest unless `declare` is false. Starts nothing:
    // call Start before the first call into the library.
    explicit FakeJovService(bool declare = true);
    // Kills the live instance.
    ~FakeJovService();
    FakeJovService(const FakeJovService&) = delete;
    FakeJovService& operator=(const FakeJovService&) = delete;

    void SetDeclared(bool declared);

    // --- lifecycle -------------------------------------------------------------------------
    // A new instance in a new process, registered at once. Kills a live instance first.
    void Start();
    // A new instance living in the client process (calls are then direct, not transactions).
    // The client process cannot die: Kill only stops such an instance (its calls then fail with
    // STATUS_DEAD_OBJECT; its registration stays until another instance replaces it).
    void StartLocal();
    // Kills the live instance's process (the runtime's kill: see sim::KillProcess). The
    // registration goes with it, held calls end, the reader stops and the callbacks it held are
    // released. No new instance comes up unless the test starts one.
    void Kill();
    // Kill, then a new instance of the same kind (local stays local, otherwise remote),
    // registered after `delay` (at once for 0; later on a helper thread otherwise). Returns
    // without waiting for a delayed start. Any later lifecycle call (Start*, Kill, Restart)
    // cancels a delayed start that has not happened yet.
    void Restart(std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    // Registers a binder of another interface under the instance name, in a new process.
    void StartForeign();
    // Number of instances started so far, foreign ones included (the live one is number
    // Generation()).
    int Generation() const;
    bool Running() const;
    sim::ProcessRef Process() const;
    // Waits until instance number `generation` is registered.
    bool WaitForGeneration(int generation, std::chrono::milliseconds timeout) const;

    // --- scripting (applies to every instance) -----------------------------------------------
    // The default answer of a method (initially Result(0)).
    void SetAnswer(Method method, Answer answer);
    // One-shot answers, used before the default, in order.
    void QueueAnswer(Method method, Answer answer);
    // Called for every call after recording it, on the service's binder thread; an answer it
    // returns wins over the others. An empty function removes it.
    void SetResponder(std::function<std::optional<Answer>(const Call&)> fn);
    // Bytes GetData returns for a name (default: none).
    void SetData(const std::string& name, std::vector<uint8_t> bytes);
    // Bytes RunCommand returns as output (default: none).
    void SetCommandOutput(std::vector<uint8_t> bytes);
    // Applies to queues configured from now on.
    void SetQueueMode(QueueMode mode,
                      std::chrono::milliseconds slowReadDelay = std::chrono::milliseconds(50));
    // Whether the reader keeps the bytes it takes (ReceivedBytes; the default), or takes them
    // without copying them out and only counts them (QueueReaderStats), for streams longer than
    // memory holds. Applies to queues configured from now on.
    void SetReaderKeepsBytes(bool keep);

    // The next call of `method` blocks inside the service (recorded, not yet answered) until
    // ReleaseHeld, or until its process dies (the caller then already has STATUS_DEAD_OBJECT).
    // A released call is answered as scripted at that moment.
    void HoldNext(Method method);
    // Waits until a call is being held.
    bool WaitHeld(std::chrono::milliseconds timeout) const;
    // Releases every held call and cancels HoldNext requests not yet used.
    void ReleaseHeld();

    // --- events ---------------------------------------------------------------------------
    // Sends an event from a thread of the service's process to the callback the live instance
    // holds for `name` (a oneway call: returns once sent). False when it holds none, is dead, or
    // the call failed.
    bool SendEvent(const std::string& name, int32_t arg1, int32_t arg2,
                   const std::vector<int32_t>& values);

    // --- what the live instance received and holds -----------------------------------------
    std::vector<SetCallbackCall> SetCallbackCalls() const;
    std::vector<RunCommandCall> RunCommandCalls() const;
    std::vector<GetDataCall> GetDataCalls() const;
    std::vector<int32_t> ConfigureSizes() const;
    // Names with a callback held, and the object held for each.
    std::map<std::string, const void*> HeldCallbacks() const;
    // Switch-on commands in force, keyed by caller + family + first field; none once the
    // instance is killed.
    std::map<std::string, SwitchOn> SwitchesInForce() const;
    // Bytes the reader took from the queue, in order (all queues of the live instance).
    std::vector<uint8_t> ReceivedBytes() const;
    bool WaitForBytes(size_t count, std::chrono::milliseconds timeout) const;
    // The bytes the readers of instance number `generation` took, in order, also after later
    // instances have started (until ClearRecords).
    std::vector<uint8_t> ReceivedBytesOf(int generation) const;
    // Forgets what the live instance received so far (the call records and the bytes read) and the
    // bytes past instances read; what the live instance holds stays. For a test that reuses one
    // instance for many cases, or restarts it many times.
    void ClearRecords();
    // Whether the reader keeps the bytes or not.
    ReaderStats QueueReaderStats() const;

    // Waits until `pred` holds, checking whenever the live instance records something.
    bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;

private:
    struct State;
    std::shared_ptr<State> mState;
};

}  // namespace jovtest
