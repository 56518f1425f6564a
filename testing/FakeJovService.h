#pragma once

// A scriptable JOV service for tests, benchmarks and the demo. Each instance is a BnJOV living in a
// simulated remote process of its own (or, with StartLocal, in the client process), registered
// under "vendor.vantu.hardware.jov.IJOV/default". The controller outlives instances: scripts set
// on it apply to every instance, records and held state belong to the live instance.
//
// Thread-safe: tests may script, query, kill and restart from any thread.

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

// How the service answers one call.
struct Answer {
    enum class Kind {
        kResult,            // ok status, `result` as the method's result
        kErrorStatus,       // writes `result` as the method's result, then returns a service error
                            // status (a remote caller never sees the result; a local one does)
        kTransportFailure,  // the transaction itself fails (STATUS_FAILED_TRANSACTION)
    };
    Kind kind = Kind::kResult;
    int32_t result = 0;

    static Answer Result(int32_t r) { return {Kind::kResult, r}; }
    static Answer ErrorStatus(int32_t written = 0) { return {Kind::kErrorStatus, written}; }
    static Answer TransportFailure() { return {Kind::kTransportFailure, 0}; }
};

// What ConfigureFmqSyncInput hands out, and how the service's reader behaves.
enum class QueueMode {
    kNormal,             // a queue of the requested size with an event-flag word; the reader
                         // drains it as data arrives
    kInvalidDescriptor,  // a descriptor that yields an invalid queue
    kNoEventFlagWord,    // a valid queue without an event-flag word; the reader polls
    kNeverRead,          // as kNormal, but the reader never takes data
    kSlowRead,           // as kNormal, but the reader waits `slowReadDelay` before each read
};

struct SetCallbackCall {
    std::string name;
    const void* callback = nullptr;  // sim::ObjectId of the callback object, null when none sent
};
struct RunCommandCall {
    std::string caller;
    std::string cmd;
    std::vector<uint8_t> data;
};
struct GetDataCall {
    std::string name;
    int32_t arg = 0;
};

// Any call, as a responder sees it: the fields the method has are set.
struct Call {
    Method method;
    std::string name;    // SetCallback, GetData
    bool hasCallback = false;  // SetCallback
    std::string caller;  // RunCommand
    std::string cmd;     // RunCommand
    std::vector<uint8_t> data;  // RunCommand
    int32_t arg = 0;     // GetData arg, ConfigureFmqSyncInput size
};

// A switch-on command that the live instance holds in force: "motion-on" or "camera-on" answered
// with 0 and not yet answered by the matching "-off" from the same caller with the same first
// payload field (the bytes before the first ','). The service keeps its own account of this; it
// does not share code with the library.
struct SwitchOn {
    std::string caller;
    std::string cmd;
    std::vector<uint8_t> data;  // the last payload
};

class FakeJovService {
public:
    // Declares the instance in the device manifest unless `declare` is false. Starts nothing.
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
    void StartLocal();
    // Kills the live instance's process (the runtime's kill: see sim::KillProcess). The
    // registration goes with it. No new instance comes up unless the test starts one.
    void Kill();
    // Kill, then a new instance registered after `delay` (at once for 0; later on a helper
    // thread otherwise). Returns without waiting for a delayed start.
    void Restart(std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    // Registers a binder of another interface under the instance name, in a new process.
    void StartForeign();
    // Number of instances started so far (the live one is number Generation()).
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
    void SetQueueMode(QueueMode mode,
                      std::chrono::milliseconds slowReadDelay = std::chrono::milliseconds(50));

    // The next call of `method` blocks inside the service until ReleaseHeld (or a kill).
    void HoldNext(Method method);
    bool WaitHeld(std::chrono::milliseconds timeout) const;
    void ReleaseHeld();

    // --- events ---------------------------------------------------------------------------
    // Sends an event from a thread of the service's process to the callback the live instance
    // holds for `name` (a oneway call). False when it holds none or is dead.
    bool SendEvent(const std::string& name, int32_t arg1, int32_t arg2,
                   const std::vector<int32_t>& values);

    // --- what the live instance received and holds -----------------------------------------
    std::vector<SetCallbackCall> SetCallbackCalls() const;
    std::vector<RunCommandCall> RunCommandCalls() const;
    std::vector<GetDataCall> GetDataCalls() const;
    std::vector<int32_t> ConfigureSizes() const;
    // Names with a callback held, and the object held for each.
    std::map<std::string, const void*> HeldCallbacks() const;
    // Switch-on commands in force, keyed by caller + family + first field.
    std::map<std::string, SwitchOn> SwitchesInForce() const;
    // Bytes the reader took from the queue, in order (all queues of the live instance).
    std::vector<uint8_t> ReceivedBytes() const;
    bool WaitForBytes(size_t count, std::chrono::milliseconds timeout) const;

    // Waits until `pred` holds, checking whenever the live instance records something.
    bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;

private:
    struct State;
    std::shared_ptr<State> mState;
};

}  // namespace jovtest
