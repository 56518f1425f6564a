#include "FakeJovService.h"

#include <aidl/android/hardware/common/fmq/MQDescriptor.h>
#include <aidl/android/hardware/common/fmq/SynchronizedReadWrite.h>
#include <aidl/vendor/vantu/hardware/jov/BnJOV.h>
#include <aidl/vendor/vantu/hardware/jov/IJOVCallback.h>
#include <android/binder_manager.h>
#include <fcntl.h>
#include <fmq/AidlMessageQueue.h>
#include <fmq/EventFlag.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <thread>
#include <utility>

#include "MemoryFds.h"

namespace jovtest {

namespace {

using ::aidl::android::hardware::common::fmq::SynchronizedReadWrite;
using ::aidl::vendor::vantu::hardware::jov::BnJOV;
using ::aidl::vendor::vantu::hardware::jov::IJOVCallback;
using FmqQueue = ::android::AidlMessageQueue<int8_t, SynchronizedReadWrite>;
using ::android::hardware::EventFlag;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Event bits of the queue: the writer wakes kDataWritten after each write, the reader wakes
// kDataRead after taking data.
constexpr uint32_t kDataWritten = 0x1;
constexpr uint32_t kDataRead = 0x2;
// How often a waiting service thread looks again whether its process still lives.
constexpr milliseconds kAlivePoll{20};
// How often a reader without an event flag looks for data.
constexpr milliseconds kDataPoll{2};
// How long a call waits for an instance that was never started before the warning, and how often
// the watcher looks.
constexpr milliseconds kUnstartedWarning{1000};
constexpr milliseconds kUnstartedPoll{100};

// The per-method arrays of ServiceState have one slot for each value of Method, found through
// Index. A value added to Method needs a higher count here, or Index would reach past their ends.
constexpr size_t kMethodCount = 4;
size_t Index(Method method) {
    return static_cast<size_t>(method);
}

// Differs from the jov interface's descriptor, so a client that tries to associate the jov class
// with this binder is refused.
const char* const kForeignDescriptor = "vendor.vantu.hardware.jov.INotJov";

// A callback with the identity its binder had on arrival. Tests compare callbacks by `id` and need
// not call them.
struct HeldCallback {
    std::shared_ptr<IJOVCallback> callback;
    const void* id = nullptr;
};

// What one instance received and holds. Guarded by ServiceState::lock.
struct Records {
    std::vector<SetCallbackCall> setCallbackCalls;
    std::vector<RunCommandCall> runCommandCalls;
    std::vector<GetDataCall> getDataCalls;
    std::vector<int32_t> configureSizes;
    std::map<std::string, HeldCallback> callbacks;
    std::map<std::string, SwitchOn> switches;
    std::vector<uint8_t> bytes;
    ReaderStats reader;
};

// kRemote runs in a process of its own. kLocal lives in the client's process, so ending it must
// not kill that process. kForeign is a bare binder of another interface with no JovService behind
// it.
enum class Kind { kRemote, kLocal, kForeign };

// Instance and these two classes refer to each other. Instance may hold them by smart pointer
// while they are incomplete, as long as it is created and destroyed only in code below their
// definitions.
class QueueChannel;
class JovService;

// One started instance. Fields other than the constants are guarded by ServiceState::lock.
struct Instance {
    int generation = 0;
    Kind kind = Kind::kRemote;
    sim::ProcessRef process;
    Records records;
    std::shared_ptr<JovService> service;    // null for a foreign instance and after teardown
    std::unique_ptr<QueueChannel> channel;  // the last configured queue
    // Never cleared again, as a restart makes a new Instance. Code that has waited or let go of
    // `lock` must look at it again before it changes what the instance holds.
    bool stopped = false;                   // torn down (killed, or a local instance stopped)
    int held = 0;                           // calls being held
};

struct ServiceState {
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    // Grows with each Notify. WaitUntil uses it to see a change that came while its predicate ran
    // without the lock.
    uint64_t changes = 0;

    // Scripts.
    std::array<Answer, kMethodCount> defaults{};
    // Each queued answer serves one call, in the order queued; after that `defaults` applies.
    std::array<std::deque<Answer>, kMethodCount> queued;
    std::function<std::optional<Answer>(const Call&)> responder;
    std::map<std::string, std::vector<uint8_t>> data;
    std::vector<uint8_t> commandOutput;
    QueueMode queueMode = QueueMode::kNormal;
    milliseconds slowReadDelay{50};
    bool readerKeepsBytes = true;

    // Held calls.
    std::array<bool, kMethodCount> holdNext{};
    // A held call waits until this differs from the value it saw, so one release frees all calls
    // held at that moment but none that is held later.
    uint64_t releaseEpoch = 0;

    // Instances.
    int generation = 0;            // started so far
    // Trails `generation` while a new instance is published but not yet registered, for example 3
    // against 4.
    int registeredGeneration = 0;  // the last one registered
    Kind lastKind = Kind::kRemote;
    std::shared_ptr<Instance> current;  // the live instance, or the last one after a kill
    // The bytes the readers of every instance before `current` took, by generation.
    std::map<int, std::vector<uint8_t>> pastBytes;
    bool declared = false;

    // Delayed starts: a start scheduled with token T runs only while lifecycleToken is T.
    uint64_t lifecycleToken = 0;
    bool shuttingDown = false;
    // Set by the first Start*, StartForeign or Restart: a wait for the instance from then on is
    // the test's own business.
    bool startRequested = false;
    // Warns of a call that waits for an instance never started; ends, and is joined, at the first
    // start. Guarded by startWatcherLock (never taken with `lock` held).
    std::mutex startWatcherLock;
    std::thread startWatcher;

    // Serialises starting and killing; never taken while holding `lock`.
    std::mutex lifecycleLock;
    // Guards `restarter`.
    std::mutex restarterLock;
    std::thread restarter;

    // Call with `lock` held.
    void Notify() {
        ++changes;
        changed.notify_all();
    }
};

// The grantors of a descriptor, by position.
constexpr size_t kWriteCounterGrantor = 1;
constexpr size_t kDataGrantor = 2;
// There only if the queue was made with an event flag word; otherwise MovePastMemory finds the
// index out of range and refuses.
constexpr size_t kFlagWordGrantor = 3;

// The data region's memory, for the modes that keep it apart from the queue's own, in whole pages
// (so that a region moved to its end lies wholly past it); -1 for the other modes.
int SeparateDataMemory(QueueMode mode, size_t ringSize) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up: with pages of 4096 bytes, a ring of 5000 gives (5000 + 4095) / 4096 = 2 pages or
    // 8192 bytes, while 4096 stays 4096.
    const size_t size = (ringSize + page - 1) / page * page;
    switch (mode) {
        case QueueMode::kMemfdMemory:
        case QueueMode::kMemfdPastMemory:
        // The pipe and closed-descriptor modes need separate memory as well: ReplaceDataFd swaps
        // the data region's file descriptor, and if the counters shared it they would be lost too.
        case QueueMode::kPipeMemory:
        case QueueMode::kClosedDescriptor:
            return PlainMemfd(size);
        case QueueMode::kFileMemory:
        case QueueMode::kFilePastMemory:
            return RegularFile(size);
        default:
            return -1;
    }
}

// Moves grantor `index` of `desc` to the end of the memory it lies in, keeping its extent: the
// descriptor keeps its shape, but the region lies wholly past the memory.
bool MovePastMemory(FmqDescriptor* desc, size_t index) {
    if (index >= desc->grantors.size()) return false;
    auto& grantor = desc->grantors[index];
    struct stat st {};
    if (grantor.fdIndex < 0 || static_cast<size_t>(grantor.fdIndex) >= desc->handle.fds.size() ||
        fstat(desc->handle.fds[grantor.fdIndex].get(), &st) != 0 || st.st_size > INT32_MAX) {
        return false;
    }
    // In a memory of 8192 bytes the offset becomes 8192, the first byte past the end. The check
    // above keeps the size within the 32-bit offset field.
    grantor.offset = static_cast<int32_t>(st.st_size);
    return true;
}

// Makes the data grantor's file descriptor `fd` (taken), in place of the one it had.
bool ReplaceDataFd(FmqDescriptor* desc, int fd) {
    if (fd < 0 || kDataGrantor >= desc->grantors.size()) return false;
    const int32_t index = desc->grantors[kDataGrantor].fdIndex;
    if (index < 0 || static_cast<size_t>(index) >= desc->handle.fds.size()) return false;
    // This closes the file descriptor held so far. It is a duplicate made by dupeDesc, so the
    // queue of the channel keeps its own.
    desc->handle.fds[index].set(fd);
    return true;
}

// The service side of one queue handed out by ConfigureFmqSyncInput, with its reader: a thread
// of the service's process that takes data as it arrives and records it in order.
class QueueChannel {
public:
    // A queue of `size` elements for `mode`; its descriptor goes to `desc`. Null when no usable
    // queue could be made.
    static std::unique_ptr<QueueChannel> Make(int32_t size, QueueMode mode, milliseconds delay,
                                              bool keepBytes, const sim::ProcessRef& process,
                                              std::shared_ptr<ServiceState> state,
                                              Instance* instance, FmqDescriptor* desc) {
        // Owned from the start, so each early return below destroys the half-made channel; the
        // destructor copes with a missing flag, queue or reader.
        std::unique_ptr<QueueChannel> channel(
            new QueueChannel(mode, delay, keepBytes, process, std::move(state), instance));
        const bool withFlagWord = mode != QueueMode::kNoEventFlagWord;
        ::android::base::unique_fd ring(SeparateDataMemory(mode, static_cast<size_t>(size)));
        // Modes without separate memory yield -1 here, and the queue then allocates its regions
        // itself.
        if (ring.ok()) {
            channel->mQueue =
                std::make_unique<FmqQueue>(static_cast<size_t>(size), withFlagWord, std::move(ring),
                                           static_cast<size_t>(size));
        } else {
            channel->mQueue = std::make_unique<FmqQueue>(static_cast<size_t>(size), withFlagWord);
        }
        if (!channel->mQueue->isValid()) return nullptr;
        if (withFlagWord && EventFlag::createEventFlag(channel->mQueue->getEventFlagWord(),
                                                       &channel->mFlag) != ::android::OK) {
            return nullptr;
        }
        *desc = channel->mQueue->dupeDesc();
        // Decides whether a reader thread is started. Under kNeverRead the client gets an ordinary
        // descriptor, but what it writes stays in the queue.
        bool reads = mode != QueueMode::kInvalidDescriptor && mode != QueueMode::kNeverRead;
        switch (mode) {
            case QueueMode::kInvalidDescriptor:
                // Elements of two bytes: a reader of byte elements refuses this descriptor.
                desc->quantum = 2;
                break;
            case QueueMode::kDataPastMemory:
                // Only the client's copy of the descriptor changes. The channel's own queue is
                // mapped already and keeps its regions.
                if (!MovePastMemory(desc, kDataGrantor)) return nullptr;
                reads = false;
                break;
            case QueueMode::kCounterPastMemory:
                if (!MovePastMemory(desc, kWriteCounterGrantor)) return nullptr;
                reads = false;
                break;
            case QueueMode::kFlagWordPastMemory:
                if (!MovePastMemory(desc, kFlagWordGrantor)) return nullptr;
                reads = false;
                break;
            case QueueMode::kMemfdPastMemory:
            case QueueMode::kFilePastMemory:
                if (!MovePastMemory(desc, kDataGrantor)) return nullptr;
                reads = false;
                break;
            case QueueMode::kPipeMemory:
                if (!ReplaceDataFd(desc, PipeEnd())) return nullptr;
                reads = false;
                break;
            case QueueMode::kClosedDescriptor:
                if (!ReplaceDataFd(desc, NeverOpenFd())) return nullptr;
                reads = false;
                break;
            default:
                break;
        }
        if (reads) {
            QueueChannel* self = channel.get();
            // Started last, when the queue, the flag and the settings are in place, because the
            // thread reads them without a lock. `self` stays valid, as the destructor joins the
            // reader before the members go.
            channel->mReader = sim::StartThread(process, [self] { self->ReadLoop(); });
        }
        return channel;
    }

    // The order matters: the reader uses flag and queue, so it is joined first, and the flag
    // refers to a word in the queue's memory, so it goes before the queue. Must not run with
    // ServiceState::lock held, since the reader may be waiting for that lock.
    ~QueueChannel() {
        Stop();
        if (mFlag != nullptr) EventFlag::deleteEventFlag(&mFlag);
        mQueue.reset();
    }

    QueueChannel(const QueueChannel&) = delete;
    QueueChannel& operator=(const QueueChannel&) = delete;

    // Stops the reader and waits for it.
    void Stop() {
        {
            // Needed although mStop is atomic: without the lock, the store and the notify could
            // fall between Pause's check and its sleep, and the reader would sleep out the whole
            // pause.
            std::lock_guard<std::mutex> lock(mPauseLock);
            mStop = true;
        }
        mPauseChanged.notify_all();
        // Acts like a write, so that a reader waiting on the flag looks at mStop now and not after
        // up to 20 ms.
        if (mFlag != nullptr) mFlag->wake(kDataWritten);
        if (mReader.joinable()) mReader.join();
    }

private:
    QueueChannel(QueueMode mode, milliseconds delay, bool keepBytes, sim::ProcessRef process,
                 std::shared_ptr<ServiceState> state, Instance* instance)
        : mMode(mode),
          mDelay(delay),
          mKeepBytes(keepBytes),
          mProcess(std::move(process)),
          mState(std::move(state)),
          mInstance(instance) {}

    bool Running() const { return !mStop.load() && sim::IsAlive(mProcess); }

    // Sleeps for `duration` unless stopped first. False when stopped.
    bool Pause(milliseconds duration) {
        std::unique_lock<std::mutex> lock(mPauseLock);
        mPauseChanged.wait_for(lock, duration, [this] { return mStop.load(); });
        return !mStop.load();
    }

    // Waits for data, takes what is there in one go, records it and tells the writer. A wait lasts
    // at most 20 ms, or 2 ms without a flag, so the loop notices a killed process and also finds
    // data for which no wake came.
    void ReadLoop() {
        std::vector<int8_t> buffer;
        while (Running()) {
            if (mFlag != nullptr) {
                uint32_t efState = 0;
                const auto timeout =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(kAlivePoll);
                const ::android::status_t status =
                    mFlag->wait(kDataWritten, &efState, timeout.count(), true);
                // A timeout is normal and goes on to the check for data. After another error the
                // loop pauses first, so that a lasting failure does not keep the thread spinning.
                if (status != ::android::OK && status != ::android::TIMED_OUT &&
                    !Pause(kAlivePoll)) {
                    break;
                }
            } else if (!Pause(kDataPoll)) {
                break;
            }
            if (!Running()) break;
            if (mQueue->availableToRead() == 0) continue;
            // The amount is measured after this pause, so bytes written meanwhile are taken in the
            // same round.
            if (mMode == QueueMode::kSlowRead && !Pause(mDelay)) break;
            // The count comes from the writer's memory: never more than the queue holds.
            const size_t count = std::min(mQueue->availableToRead(), mQueue->getQuantumCount());
            if (count == 0) continue;
            if (mKeepBytes) {
                buffer.resize(count);
                if (!mQueue->read(buffer.data(), count)) continue;
            } else if (!mQueue->commitRead(count)) {
                // Taken without copying it out: the bytes are not kept anyway.
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mState->lock);
                // Checked again under the lock: bytes taken from the queue just before a kill are
                // dropped and not added to the records of an ended instance.
                if (!Running()) break;
                Records& records = mInstance->records;
                records.reader.bytes += count;
                // The largest amount taken in one round. Rounds of 100 and 40 bytes add 140 to
                // `bytes` and leave 100 here.
                records.reader.largestBacklog =
                    std::max<uint64_t>(records.reader.largestBacklog, count);
                if (mKeepBytes) {
                    for (int8_t b : buffer) records.bytes.push_back(static_cast<uint8_t>(b));
                }
                mState->Notify();
            }
            // Comes after the recording, so a writer woken by it finds its bytes in the records
            // already.
            if (mFlag != nullptr) mFlag->wake(kDataRead);
        }
    }

    const QueueMode mMode;
    const milliseconds mDelay;
    const bool mKeepBytes;
    const sim::ProcessRef mProcess;
    const std::shared_ptr<ServiceState> mState;
    // Where the bytes go. It outlives the channel: an instance destroys its channel (joining the
    // reader) while it is still referenced, at teardown or when a new queue replaces this one.
    Instance* const mInstance;
    std::unique_ptr<FmqQueue> mQueue;
    EventFlag* mFlag = nullptr;
    std::atomic<bool> mStop{false};
    std::mutex mPauseLock;
    std::condition_variable mPauseChanged;
    std::thread mReader;
};

// The switch-on account: "<family>-on" answered with 0 sets the entry under caller + family +
// first field, "<family>-off" answered with 0 removes it.
void AccountSwitch(Records& records, const std::string& caller, const std::string& cmd,
                   const std::vector<uint8_t>& data) {
    static const struct {
        const char* cmd;
        const char* family;
        bool on;
    } kCommands[] = {
        {"motion-on", "motion", true},
        {"motion-off", "motion", false},
        {"camera-on", "camera", true},
        {"camera-off", "camera", false},
    };
    for (const auto& c : kCommands) {
        if (cmd != c.cmd) continue;
        // Without a comma the first field is all of `data`. If caller "app" sends "motion-on" with
        // "3,10", the key is "appmotion3", and "motion-off" with just "3" removes the same entry.
        const auto comma = std::find(data.begin(), data.end(), static_cast<uint8_t>(','));
        const std::string key = caller + c.family + std::string(data.begin(), comma);
        if (c.on) {
            // A repeated switch-on replaces the entry with the newer call. Switching off something
            // that is not on changes nothing.
            records.switches[key] = SwitchOn{caller, cmd, data};
        } else {
            records.switches.erase(key);
        }
        return;
    }
}

::ndk::ScopedAStatus DeadStatus() {
    // The status binder gives for a died process. A stopped local instance looks dead in the same
    // way, although its process lives on.
    return ::ndk::ScopedAStatus::fromStatus(STATUS_DEAD_OBJECT);
}

::ndk::ScopedAStatus AnswerStatus(const Answer& answer) {
    switch (answer.kind) {
        case Answer::Kind::kResult:
            return ::ndk::ScopedAStatus::ok();
        case Answer::Kind::kErrorStatus:
            // Here the scripted `result` travels as the service-specific error code; other
            // exceptions carry only their exception code and the message.
            if (answer.exception == EX_SERVICE_SPECIFIC) {
                return ::ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(
                    answer.result, "scripted error status");
            }
            return ::ndk::ScopedAStatus::fromExceptionCodeWithMessage(answer.exception,
                                                                      "scripted error status");
        case Answer::Kind::kTransportFailure:
            break;
    }
    return ::ndk::ScopedAStatus::fromStatus(answer.status);
}

// Only a plain result of 0 changes what the instance holds. An error status does not count, even
// if its `result` is 0.
bool Succeeded(const Answer& answer) {
    return answer.kind == Answer::Kind::kResult && answer.result == 0;
}

void KillCurrent(ServiceState& state);

// The service object of one instance. Its calls run on binder threads of the instance's process
// (or, for a local instance, on the caller's thread).
class JovService : public BnJOV {
public:
    // The service and its Instance own each other until Teardown breaks the cycle; without that
    // neither would be freed.
    JovService(std::shared_ptr<ServiceState> state, std::shared_ptr<Instance> instance)
        : mState(std::move(state)), mInstance(std::move(instance)) {}

    ::ndk::ScopedAStatus SetCallback(const std::string& name,
                                     const std::shared_ptr<IJOVCallback>& callback,
                                     int32_t* ret) override {
        const void* id = callback ? sim::ObjectId(callback->asBinder().get()) : nullptr;
        Call call;
        call.method = Method::kSetCallback;
        call.name = name;
        call.hasCallback = callback != nullptr;
        std::optional<Answer> answer = Receive(call, [&](Records& r) {
            r.setCallbackCalls.push_back(SetCallbackCall{name, id});
        });
        if (!answer) return DeadStatus();
        if (answer->kind == Answer::Kind::kTransportFailure) return AnswerStatus(*answer);
        if (Succeeded(*answer)) {
            // Declared before the guard and so destroyed after it: releasing the last reference to
            // a callback can run binder code, and this way that happens without the lock.
            HeldCallback dropped;
            std::lock_guard<std::mutex> lock(mState->lock);
            // The instance may have been torn down since Receive returned. Its callbacks are
            // released by then, and one added now would stay with the dead instance.
            if (!mInstance->stopped) {
                auto& held = mInstance->records.callbacks;
                auto it = held.find(name);
                if (it != held.end()) {
                    dropped = std::move(it->second);
                    held.erase(it);
                }
                // A successful call with a null callback thus only removes the entry of that name,
                // and one with another callback replaces it.
                if (callback) held[name] = HeldCallback{callback, id};
                mState->Notify();
            }
        }
        *ret = answer->result;
        return AnswerStatus(*answer);
    }

    ::ndk::ScopedAStatus RunCommand(const std::string& caller, const std::string& cmd,
                                    const std::vector<uint8_t>& data, std::vector<uint8_t>* output,
                                    int32_t* ret) override {
        Call call;
        call.method = Method::kRunCommand;
        call.caller = caller;
        call.cmd = cmd;
        call.data = data;
        std::optional<Answer> answer = Receive(call, [&](Records& r) {
            // The size of `output` at this point is the one the client passed in; it is noted
            // before the answer replaces the contents.
            r.runCommandCalls.push_back(RunCommandCall{caller, cmd, data, output->size()});
        });
        if (!answer) return DeadStatus();
        if (answer->kind == Answer::Kind::kTransportFailure) return AnswerStatus(*answer);
        {
            std::lock_guard<std::mutex> lock(mState->lock);
            *output = answer->output ? *answer->output : mState->commandOutput;
            // The output is filled for a failing result too, while the switch account changes only
            // on success and while the instance is live.
            if (Succeeded(*answer) && !mInstance->stopped) {
                AccountSwitch(mInstance->records, caller, cmd, data);
                mState->Notify();
            }
        }
        *ret = answer->result;
        return AnswerStatus(*answer);
    }

    ::ndk::ScopedAStatus GetData(const std::string& name, int32_t arg, std::vector<uint8_t>* output,
                                 int32_t* ret) override {
        Call call;
        call.method = Method::kGetData;
        call.name = name;
        call.arg = arg;
        std::optional<Answer> answer = Receive(call, [&](Records& r) {
            r.getDataCalls.push_back(GetDataCall{name, arg, output->size()});
        });
        if (!answer) return DeadStatus();
        if (answer->kind == Answer::Kind::kTransportFailure) return AnswerStatus(*answer);
        {
            std::lock_guard<std::mutex> lock(mState->lock);
            auto it = mState->data.find(name);
            // The answer's own output comes first, then the bytes set for this name, then nothing.
            // The clear is needed because the vector arrives with the size the client passed in.
            if (answer->output) {
                *output = *answer->output;
            } else if (it != mState->data.end()) {
                *output = it->second;
            } else {
                output->clear();
            }
        }
        *ret = answer->result;
        return AnswerStatus(*answer);
    }

    ::ndk::ScopedAStatus ConfigureFmqSyncInput(int32_t size, FmqDescriptor* desc,
                                               int32_t* ret) override {
        Call call;
        call.method = Method::kConfigureFmq;
        call.arg = size;
        std::optional<Answer> answer =
            Receive(call, [&](Records& r) { r.configureSizes.push_back(size); });
        if (!answer) return DeadStatus();
        if (answer->kind == Answer::Kind::kTransportFailure) return AnswerStatus(*answer);
        int32_t result = answer->result;
        if (Succeeded(*answer)) {
            // If no queue can be made, the client sees -1 with an ok status. `editDescriptor` runs
            // last and changes only the client's descriptor, not the queue that the reader already
            // uses.
            result = Configure(size, desc) ? 0 : -1;
            if (result == 0 && answer->editDescriptor) answer->editDescriptor(*desc);
        }
        *ret = result;
        return AnswerStatus(*answer);
    }

private:
    // Makes a new queue for this instance, replacing its previous one. False when refused.
    bool Configure(int32_t size, FmqDescriptor* desc) {
        if (size <= 0) return false;
        QueueMode mode;
        milliseconds delay;
        bool keepBytes;
        {
            // One copy under the lock gives the queue a consistent set of settings. Later changes
            // by the test apply to the next queue.
            std::lock_guard<std::mutex> lock(mState->lock);
            mode = mState->queueMode;
            delay = mState->slowReadDelay;
            keepBytes = mState->readerKeepsBytes;
        }
        std::unique_ptr<QueueChannel> channel = QueueChannel::Make(
            size, mode, delay, keepBytes, mInstance->process, mState, mInstance.get(), desc);
        if (!channel) return false;
        {
            std::lock_guard<std::mutex> lock(mState->lock);
            // After the swap `channel` holds the previous queue, or null for the first one. For a
            // stopped instance it keeps the new queue, because Teardown has already run and would
            // not release it.
            if (!mInstance->stopped) std::swap(channel, mInstance->channel);
        }
        // The replaced queue (or the new one, when the instance was stopped meanwhile) goes here,
        // outside the lock, since its reader takes the lock to record.
        channel.reset();
        return true;
    }

    // Records the call, holds it when the test asked for that, picks the answer (the
    // responder's, a queued one, or the method's default) and plays its delay and its death.
    // Nullopt when the instance died or was stopped (the caller then sees a dead service).
    template <typename RecordFn>
    std::optional<Answer> Receive(const Call& call, RecordFn&& record) {
        std::optional<Answer> answer = Pick(call, std::forward<RecordFn>(record));
        if (!answer) return answer;
        if (answer->delay.count() > 0) {
            const auto deadline = Clock::now() + answer->delay;
            std::unique_lock<std::mutex> lock(mState->lock);
            // A kill or stop ends the delay early. Waiting in slices finds a process that died
            // without a Notify: undisturbed, 50 ms pass in steps of about 20, 20 and 10.
            while (Clock::now() < deadline && !mInstance->stopped &&
                   sim::IsAlive(mInstance->process)) {
                mState->changed.wait_until(lock, std::min(deadline, Clock::now() + kAlivePoll));
            }
        }
        if (answer->dieInCall) {
            // Killed from its own binder thread, unless a test killed or replaced it meanwhile.
            std::lock_guard<std::mutex> lifecycle(mState->lifecycleLock);
            std::shared_ptr<Instance> current;
            {
                std::lock_guard<std::mutex> lock(mState->lock);
                current = mState->current;
            }
            if (current == mInstance) KillCurrent(*mState);
        }
        std::lock_guard<std::mutex> lock(mState->lock);
        // The last look before the client gets an answer: a death during the responder, the delay
        // or the step above discards even a prepared answer.
        if (mInstance->stopped || !sim::IsAlive(mInstance->process)) return std::nullopt;
        return answer;
    }

    template <typename RecordFn>
    std::optional<Answer> Pick(const Call& call, RecordFn&& record) {
        const size_t m = Index(call.method);
        std::unique_lock<std::mutex> lock(mState->lock);
        if (mInstance->stopped) return std::nullopt;
        // Recorded before it is held or answered, so a test sees the call even when the instance
        // dies in it.
        record(mInstance->records);
        mState->Notify();
        if (mState->holdNext[m]) {
            // Used up at once, so later calls of the method pass while this one is held.
            mState->holdNext[m] = false;
            ++mInstance->held;
            mState->Notify();
            // Read under the lock that ReleaseHeld needs, so a release cannot slip in before the
            // wait. With 3 here, the call is held until ReleaseHeld makes it 4.
            const uint64_t epoch = mState->releaseEpoch;
            while (mState->releaseEpoch == epoch && !mInstance->stopped &&
                   sim::IsAlive(mInstance->process)) {
                mState->changed.wait_for(lock, kAlivePoll);
            }
            --mInstance->held;
            mState->Notify();
        }
        if (mInstance->stopped || !sim::IsAlive(mInstance->process)) return std::nullopt;
        // Copied and then called without the lock, so that it may use the fake's own methods, such
        // as SetAnswer, and may be replaced while it runs. If it returns nullopt, the queued
        // answers and the default decide.
        std::function<std::optional<Answer>(const Call&)> responder = mState->responder;
        if (responder) {
            lock.unlock();
            std::optional<Answer> answer = responder(call);
            if (answer) return answer;
            lock.lock();
        }
        std::deque<Answer>& queued = mState->queued[m];
        if (!queued.empty()) {
            // With A and B queued, three calls get A, B and the default.
            Answer answer = queued.front();
            queued.pop_front();
            return answer;
        }
        return mState->defaults[m];
    }

    const std::shared_ptr<ServiceState> mState;
    const std::shared_ptr<Instance> mInstance;
};

// Ends an instance: no more calls are answered, its reader stops, and what it held is released.
void Teardown(ServiceState& state, const std::shared_ptr<Instance>& instance) {
    // These take over what the instance held and are destroyed after the lock is released.
    // Destroying the channel under the lock could deadlock, as it joins a reader that takes the
    // lock to record.
    std::unique_ptr<QueueChannel> channel;
    std::map<std::string, HeldCallback> callbacks;
    std::shared_ptr<JovService> service;
    {
        std::lock_guard<std::mutex> lock(state.lock);
        // Lets teardown run again on an ended instance, as when Start follows Kill. Apart from the
        // callbacks the records are left in place, so tests can read them after a kill.
        if (instance->stopped) return;
        instance->stopped = true;
        channel = std::move(instance->channel);
        callbacks.swap(instance->records.callbacks);
        service = std::move(instance->service);  // breaks the service <-> instance cycle
        state.Notify();
    }
    channel.reset();
    sim::ScopedProcess scope(instance->process);
    callbacks.clear();
    service.reset();
}

// Kills the current instance. Call with lifecycleLock held.
void KillCurrent(ServiceState& state) {
    std::shared_ptr<Instance> instance;
    {
        std::lock_guard<std::mutex> lock(state.lock);
        instance = state.current;
    }
    if (!instance) return;
    // A local instance shares the client's process, which must survive. Other processes are killed
    // before Teardown, so that calls woken by its Notify already find them dead.
    if (instance->kind != Kind::kLocal) sim::KillProcess(instance->process);
    Teardown(state, instance);
}

// Starts and registers a new instance. Call with lifecycleLock held and no live instance.
void StartInstance(const std::shared_ptr<ServiceState>& state, Kind kind) {
    auto instance = std::make_shared<Instance>();
    instance->kind = kind;
    {
        std::lock_guard<std::mutex> lock(state->lock);
        instance->generation = state->generation + 1;
    }
    instance->process =
        kind == Kind::kLocal
            ? sim::ClientProcess()
            : sim::CreateProcess("jov-service-" + std::to_string(instance->generation));
    sim::ScopedProcess scope(instance->process);
    ::ndk::SpAIBinder binder;
    if (kind == Kind::kForeign) {
        binder.set(sim::NewForeignBinder(instance->process, kForeignDescriptor));
    } else {
        instance->service = ::ndk::SharedRefBase::make<JovService>(state, instance);
        binder = instance->service->asBinder();
    }
    std::shared_ptr<Instance> previous;
    {
        // Published before registration, so that the first calls find their records.
        std::lock_guard<std::mutex> lock(state->lock);
        previous = std::move(state->current);
        // Only what was read is kept: an instance that read nothing costs nothing here.
        if (previous && !previous->records.bytes.empty()) {
            state->pastBytes[previous->generation] = previous->records.bytes;
        }
        state->current = instance;
        state->generation = instance->generation;
        if (kind != Kind::kForeign) state->lastKind = kind;
        state->Notify();
    }
    const binder_exception_t result = AServiceManager_addService(binder.get(), kJovInstance);
    if (result != EX_NONE) {
        fprintf(stderr, "FakeJovService: registering instance %d failed (%d)\n",
                instance->generation, result);
    }
    std::lock_guard<std::mutex> lock(state->lock);
    state->registeredGeneration = instance->generation;
    state->Notify();
}

// Until the first start: prints a warning, once, when a thread of any process has been waiting
// for the declared instance for kUnstartedWarning (a call into the library made before Start).
void WatchForCallsBeforeStart(ServiceState& state) {
    std::unique_lock<std::mutex> lock(state.lock);
    bool waiting = false;
    Clock::time_point waitingSince{};
    while (true) {
        state.changed.wait_for(lock, kUnstartedPoll);
        if (state.shuttingDown || state.startRequested) return;
        if (!state.declared || sim::ServiceWaiters(kJovInstance) == 0) {
            waiting = false;
            continue;
        }
        const Clock::time_point now = Clock::now();
        if (!waiting) {
            waiting = true;
            waitingSince = now;
        }
        if (now - waitingSince < kUnstartedWarning) continue;
        fprintf(stderr,
                "FakeJovService: a call has been waiting for %s, which this FakeJovService "
                "declares but has not started: call Start() before the code under test calls "
                "into the library (the call goes on waiting until an instance starts)\n",
                kJovInstance);
        return;
    }
}

// Ends the watcher, at the first start or at the end.
void StopStartWatcher(ServiceState& state) {
    std::lock_guard<std::mutex> watcherLock(state.startWatcherLock);
    {
        std::lock_guard<std::mutex> lock(state.lock);
        state.startRequested = true;
        state.Notify();
    }
    if (state.startWatcher.joinable()) state.startWatcher.join();
}

// Cancels a delayed start that has not begun and waits for its thread.
void CancelDelayedStart(ServiceState& state) {
    {
        std::lock_guard<std::mutex> lock(state.lock);
        // The new token makes a waiting restart thread give up. If the thread is already past its
        // last check, the join below waits for its start to finish, and the caller then deals with
        // that instance.
        ++state.lifecycleToken;
        state.Notify();
    }
    std::lock_guard<std::mutex> lock(state.restarterLock);
    // Callers must not hold lifecycleLock here, since the joined thread may need it to finish. A
    // thread cannot join itself, hence the comparison of ids.
    if (state.restarter.joinable() && state.restarter.get_id() != std::this_thread::get_id()) {
        state.restarter.join();
    }
}

}  // namespace

// Lets the functions above work on ServiceState while the class names only its own nested type.
struct FakeJovService::State : ServiceState {};

FakeJovService::FakeJovService(bool declare) : mState(std::make_shared<State>()) {
    SetDeclared(declare);
    ServiceState* state = mState.get();
    std::lock_guard<std::mutex> watcherLock(mState->startWatcherLock);
    mState->startWatcher = std::thread([state] { WatchForCallsBeforeStart(*state); });
}

FakeJovService::~FakeJovService() {
    {
        std::lock_guard<std::mutex> lock(mState->lock);
        mState->shuttingDown = true;
    }
    StopStartWatcher(*mState);
    CancelDelayedStart(*mState);
    {
        std::lock_guard<std::mutex> lifecycle(mState->lifecycleLock);
        KillCurrent(*mState);
    }
    std::shared_ptr<Instance> last;
    {
        std::lock_guard<std::mutex> lock(mState->lock);
        ++mState->releaseEpoch;
        mState->holdNext = {};
        mState->responder = nullptr;
        last = std::move(mState->current);
        mState->Notify();
    }
}

void FakeJovService::SetDeclared(bool declared) {
    {
        std::lock_guard<std::mutex> lock(mState->lock);
        mState->declared = declared;
    }
    if (declared) {
        sim::DeclareInstance(kJovInstance);
    } else {
        sim::UndeclareInstance(kJovInstance);
    }
}

void FakeJovService::Start() {
    StopStartWatcher(*mState);
    CancelDelayedStart(*mState);
    std::lock_guard<std::mutex> lifecycle(mState->lifecycleLock);
    KillCurrent(*mState);
    StartInstance(mState, Kind::kRemote);
}

void FakeJovService::StartLocal() {
    StopStartWatcher(*mState);
    CancelDelayedStart(*mState);
    std::lock_guard<std::mutex> lifecycle(mState->lifecycleLock);
    KillCurrent(*mState);
    StartInstance(mState, Kind::kLocal);
}

void FakeJovService::StartForeign() {
    StopStartWatcher(*mState);
    CancelDelayedStart(*mState);
    std::lock_guard<std::mutex> lifecycle(mState->lifecycleLock);
    KillCurrent(*mState);
    StartInstance(mState, Kind::kForeign);
}

void FakeJovService::Kill() {
    CancelDelayedStart(*mState);
    std::lock_guard<std::mutex> lifecycle(mState->lifecycleLock);
    KillCurrent(*mState);
}

void FakeJovService::Restart(std::chrono::milliseconds delay) {
    StopStartWatcher(*mState);
    CancelDelayedStart(*mState);
    Kind kind;
    {
        std::lock_guard<std::mutex> lifecycle(mState->lifecycleLock);
        KillCurrent(*mState);
        {
            std::lock_guard<std::mutex> lock(mState->lock);
            kind = mState->lastKind;
        }
        if (delay <= milliseconds(0)) {
            StartInstance(mState, kind);
            return;
        }
    }
    std::lock_guard<std::mutex> restarterLock(mState->restarterLock);
    if (mState->restarter.joinable()) mState->restarter.join();
    uint64_t token;
    {
        std::lock_guard<std::mutex> lock(mState->lock);
        if (mState->shuttingDown) return;
        token = ++mState->lifecycleToken;
    }
    std::shared_ptr<ServiceState> state = mState;
    mState->restarter = std::thread([state, token, delay, kind] {
        auto superseded = [&] { return state->shuttingDown || state->lifecycleToken != token; };
        {
            std::unique_lock<std::mutex> lock(state->lock);
            if (state->changed.wait_for(lock, delay, superseded)) return;
        }
        std::lock_guard<std::mutex> lifecycle(state->lifecycleLock);
        {
            std::lock_guard<std::mutex> lock(state->lock);
            if (superseded()) return;
        }
        StartInstance(state, kind);
    });
}

int FakeJovService::Generation() const {
    std::lock_guard<std::mutex> lock(mState->lock);
    // Counts an instance from its publication, so it can be ahead of what WaitForGeneration sees.
    return mState->generation;
}

bool FakeJovService::Running() const {
    std::lock_guard<std::mutex> lock(mState->lock);
    const std::shared_ptr<Instance>& instance = mState->current;
    // The process is checked as well because it dies shortly before Teardown marks the instance as
    // stopped.
    return instance && !instance->stopped && mState->registeredGeneration == instance->generation &&
           sim::IsAlive(instance->process);
}

sim::ProcessRef FakeJovService::Process() const {
    std::lock_guard<std::mutex> lock(mState->lock);
    // Null before the first start; after a kill still the dead instance's process.
    return mState->current ? mState->current->process : nullptr;
}

bool FakeJovService::WaitForGeneration(int generation, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mState->lock);
    // A wait for generation 2 also succeeds once 3 is registered.
    return mState->changed.wait_for(lock, timeout,
                                    [&] { return mState->registeredGeneration >= generation; });
}

void FakeJovService::SetAnswer(Method method, Answer answer) {
    std::lock_guard<std::mutex> lock(mState->lock);
    // Applies to calls for which the responder gives nothing and no answer is queued.
    mState->defaults[Index(method)] = answer;
}

void FakeJovService::QueueAnswer(Method method, Answer answer) {
    std::lock_guard<std::mutex> lock(mState->lock);
    mState->queued[Index(method)].push_back(answer);
}

void FakeJovService::SetResponder(std::function<std::optional<Answer>(const Call&)> fn) {
    std::lock_guard<std::mutex> lock(mState->lock);
    mState->responder = std::move(fn);
}

void FakeJovService::SetData(const std::string& name, std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mState->lock);
    mState->data[name] = std::move(bytes);
}

void FakeJovService::SetCommandOutput(std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mState->lock);
    mState->commandOutput = std::move(bytes);
}

void FakeJovService::SetQueueMode(QueueMode mode, std::chrono::milliseconds slowReadDelay) {
    std::lock_guard<std::mutex> lock(mState->lock);
    // Read when a queue is configured, so one already handed out keeps its mode and delay.
    mState->queueMode = mode;
    mState->slowReadDelay = slowReadDelay;
}

void FakeJovService::SetReaderKeepsBytes(bool keep) {
    std::lock_guard<std::mutex> lock(mState->lock);
    mState->readerKeepsBytes = keep;
}

void FakeJovService::HoldNext(Method method) {
    std::lock_guard<std::mutex> lock(mState->lock);
    // A flag and not a count: setting it twice before a call arrives still holds just one call.
    mState->holdNext[Index(method)] = true;
}

bool FakeJovService::WaitHeld(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mState->lock);
    // Only calls held by the live instance count: a killed one's may not have noticed yet.
    return mState->changed.wait_for(lock, timeout, [&] {
        const std::shared_ptr<Instance>& instance = mState->current;
        return instance && !instance->stopped && instance->held > 0;
    });
}

void FakeJovService::ReleaseHeld() {
    std::lock_guard<std::mutex> lock(mState->lock);
    ++mState->releaseEpoch;
    // Also withdraws holds that no call has met yet, for every method.
    mState->holdNext = {};
    mState->Notify();
}

bool FakeJovService::SendEvent(const std::string& name, int32_t arg1, int32_t arg2,
                               const std::vector<int32_t>& values) {
    std::shared_ptr<IJOVCallback> callback;
    sim::ProcessRef process;
    {
        std::lock_guard<std::mutex> lock(mState->lock);
        const std::shared_ptr<Instance>& instance = mState->current;
        if (!instance || instance->stopped) return false;
        auto it = instance->records.callbacks.find(name);
        if (it == instance->records.callbacks.end()) return false;
        callback = it->second.callback;
        process = instance->process;
    }
    if (!sim::IsAlive(process)) return false;
    // The calling thread sends it as a thread of the service's process, for the call only: a
    // thread started for each event would cost a thread's start and end per event.
    sim::ScopedProcess scope(process);
    const bool sent = callback->OnJovEvents(name, arg1, arg2, values).isOk();
    callback.reset();
    return sent;
}

std::vector<SetCallbackCall> FakeJovService::SetCallbackCalls() const {
    std::lock_guard<std::mutex> lock(mState->lock);
    // Empty before the first start. After a kill these are still the last instance's calls, and a
    // new instance begins with none.
    if (!mState->current) return {};
    return mState->current->records.setCallbackCalls;
}

std::vector<RunCommandCall> FakeJovService::RunCommandCalls() const {
    std::lock_guard<std::mutex> lock(mState->lock);
    if (!mState->current) return {};
    return mState->current->records.runCommandCalls;
}

std::vector<GetDataCall> FakeJovService::GetDataCalls() const {
    std::lock_guard<std::mutex> lock(mState->lock);
    if (!mState->current) return {};
    return mState->current->records.getDataCalls;
}

std::vector<int32_t> FakeJovService::ConfigureSizes() const {
    std::lock_guard<std::mutex> lock(mState->lock);
    if (!mState->current) return {};
    return mState->current->records.configureSizes;
}

std::map<std::string, const void*> FakeJovService::HeldCallbacks() const {
    std::lock_guard<std::mutex> lock(mState->lock);
    std::map<std::string, const void*> held;
    const std::shared_ptr<Instance>& instance = mState->current;
    // A dead process holds nothing, even in the moment before Teardown has emptied the map.
    if (!instance || instance->stopped || !sim::IsAlive(instance->process)) return held;
    for (const auto& [name, callback] : instance->records.callbacks) held[name] = callback.id;
    return held;
}

std::map<std::string, SwitchOn> FakeJovService::SwitchesInForce() const {
    std::lock_guard<std::mutex> lock(mState->lock);
    const std::shared_ptr<Instance>& instance = mState->current;
    if (!instance || instance->stopped || !sim::IsAlive(instance->process)) return {};
    return instance->records.switches;
}

std::vector<uint8_t> FakeJovService::ReceivedBytes() const {
    std::lock_guard<std::mutex> lock(mState->lock);
    if (!mState->current) return {};
    return mState->current->records.bytes;
}

std::vector<uint8_t> FakeJovService::ReceivedBytesOf(int generation) const {
    std::lock_guard<std::mutex> lock(mState->lock);
    // The current generation's bytes are still with its instance; they move to `pastBytes` when a
    // newer one replaces it. An unknown generation gives an empty vector.
    if (mState->current && mState->current->generation == generation) {
        return mState->current->records.bytes;
    }
    const auto past = mState->pastBytes.find(generation);
    return past == mState->pastBytes.end() ? std::vector<uint8_t>() : past->second;
}

ReaderStats FakeJovService::QueueReaderStats() const {
    std::lock_guard<std::mutex> lock(mState->lock);
    if (!mState->current) return {};
    return mState->current->records.reader;
}

bool FakeJovService::WaitForBytes(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mState->lock);
    return mState->changed.wait_for(lock, timeout, [&] {
        // Counts the kept bytes of the current instance. If its queue was made with
        // SetReaderKeepsBytes(false), none are kept, and QueueReaderStats has the totals instead.
        return mState->current && mState->current->records.bytes.size() >= count;
    });
}

void FakeJovService::ClearRecords() {
    std::lock_guard<std::mutex> lock(mState->lock);
    if (!mState->current) return;
    Records& records = mState->current->records;
    records.setCallbackCalls.clear();
    records.runCommandCalls.clear();
    records.getDataCalls.clear();
    records.configureSizes.clear();
    records.bytes.clear();
    mState->pastBytes.clear();
    mState->Notify();
}

// Runs `pred` without the lock, so it may use the fake's methods. It runs at least once, even with
// a zero timeout, and again after the last wait.
bool FakeJovService::WaitUntil(const std::function<bool()>& pred,
                               std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mState->lock);
    while (true) {
        // Taken before `pred` runs: a change during it makes the count differ, so the wait below
        // returns at once and the change is not missed.
        const uint64_t seen = mState->changes;
        lock.unlock();
        const bool done = pred();
        lock.lock();
        if (done) return true;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        // Also look again now and then, for conditions that do not depend on the service.
        mState->changed.wait_until(lock, std::min(deadline, now + kAlivePoll),
                                   [&] { return mState->changes != seen; });
    }
}

}  // namespace jovtest
