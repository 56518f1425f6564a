#include "AidlJovHalWrapper.h"

#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>
#include <android/log.h>
#include <cutils/ashmem.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <condition_variable>
#include <string>
#include <thread>
#include <unordered_map>

#include "AidlClientCallback.h"
#ifdef JOV_TEST_HOOKS
#include "HalTestHooks.h"
#endif

namespace {

constexpr const char* kLogTag = "jov_vantu-client";
constexpr const char* kInstanceSuffix = "/default";

// The result of a call that failed before the service delivered one.
constexpr int kNoResult = -22;
constexpr int kQueueUnusable = -14;

constexpr int64_t kWriteTimeoutNs = 500000000;

// Right after a death, the service manager may still hand out the dead registration until it has
// processed that death itself, usually within a fraction of a millisecond, and the next instance
// may be registering at that moment. Connect looks again once right after yielding the processor,
// then after pauses that start at 25 us and double up to 8 ms: the look-up ends soon after the
// service manager drops the registration (from then on it waits for the next instance's
// registration itself) or the next instance replaces it, and a service manager that lags for
// long is asked about a hundred times a second, never in a spin (Connect's caller holds
// g_clientLock).
constexpr std::chrono::microseconds kFirstDeadServicePause(25);
constexpr std::chrono::microseconds kLongestDeadServicePause(8000);

// The longest block asked to be written on the connections of this process that have ended: the
// first queue of a new connection has room for it, so that a block that fitted before a restart
// fits after it. Each wrapper adds its own longest block when it is destroyed.
std::atomic<int> g_longestEarlierBlock{0};

bool CallSucceeded(const ndk::ScopedAStatus& status, int32_t result) {
    return status.get() != nullptr && AStatus_isOk(status.get()) && result == 0;
}

using FmqDescriptor = aidl::android::hardware::common::fmq::MQDescriptor<
    int8_t, aidl::android::hardware::common::fmq::SynchronizedReadWrite>;

// The size in bytes of the memory behind `fd`, or -1 when it cannot be had. Only a descriptor that
// libcutils accepts as a region is asked of it: in ashmem mode (a device's default) it ends the
// process on any other open descriptor. A memfd or a regular file is sized by fstat; anything else
// (a pipe, a socket, a device, a descriptor that is not open) is left to libfmq, which cannot map
// what it cannot use.
int64_t MemorySize(int fd) {
    if (ashmem_valid(fd)) return ashmem_get_size_region(fd);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
}

// libfmq maps a descriptor's regions without comparing them with the size of their memory, and
// the first touch of a page past its end kills the process with SIGBUS. True (logged) when a
// region reaches past its memory, as far as its size can be had; a region whose memory cannot be
// sized, or that libfmq refuses for its shape anyway, is left to libfmq.
bool ReachesPastItsMemory(const FmqDescriptor& descriptor) {
    const auto& fds = descriptor.handle.fds;
    for (size_t i = 0; i < descriptor.grantors.size(); ++i) {
        const auto& grantor = descriptor.grantors[i];
        if (grantor.fdIndex < 0 || static_cast<size_t>(grantor.fdIndex) >= fds.size() ||
            grantor.offset < 0 || grantor.extent < 0) {
            continue;
        }
        const int64_t size = MemorySize(fds[grantor.fdIndex].get());
        if (size < 0) continue;
        if (grantor.offset > size || grantor.extent > size - grantor.offset) {
            __android_log_print(ANDROID_LOG_ERROR, kLogTag,
                                "mFmq descriptor grantor %zu reaches past its memory: offset %d, "
                                "extent %" PRId64 ", memory %" PRId64 " bytes",
                                i, grantor.offset, grantor.extent, size);
            return true;
        }
    }
    return false;
}

// The wrappers alive in the process, each with the number of death notices reading it. A notice
// may still be in flight while its wrapper is destroyed on another thread (at library unload): the
// notice only touches a wrapper found here, and the destructor waits until no notice reads it.
// A notice stops reading before it calls the notify function, so recovery, which destroys the
// wrapper from inside that function on the notice's own thread, never waits for itself.
class LiveWrappers {
public:
    static LiveWrappers& Get() {
        // Never destroyed: a wrapper may be destroyed during static destruction at unload.
        static LiveWrappers* registry = new LiveWrappers();
        return *registry;
    }

    // Registers a wrapper and gives its death cookie, never given before.
    void* Add(AidlJovHalWrapper* wrapper) {
        std::lock_guard<std::mutex> lock(mLock);
        void* cookie = reinterpret_cast<void*>(++mLastCookie);
        mWrappers[cookie] = Entry{wrapper, 0};
        return cookie;
    }

    // Waits until no notice reads the wrapper, then forgets it.
    void Remove(void* cookie) {
        std::unique_lock<std::mutex> lock(mLock);
        mIdle.wait(lock, [&] { return mWrappers[cookie].notices == 0; });
        mWrappers.erase(cookie);
    }

    // The wrapper of the cookie, or null when it is not alive; a wrapper returned stays alive
    // until EndNotice.
    AidlJovHalWrapper* BeginNotice(void* cookie) {
        std::lock_guard<std::mutex> lock(mLock);
        auto it = mWrappers.find(cookie);
        if (it == mWrappers.end()) return nullptr;
        ++it->second.notices;
        return it->second.wrapper;
    }

    void EndNotice(void* cookie) {
        std::lock_guard<std::mutex> lock(mLock);
        --mWrappers[cookie].notices;
        mIdle.notify_all();
    }

private:
    struct Entry {
        AidlJovHalWrapper* wrapper = nullptr;
        int notices = 0;
    };
    std::mutex mLock;
    std::condition_variable mIdle;
    uintptr_t mLastCookie = 0;
    std::unordered_map<void*, Entry> mWrappers;
};

}  // namespace

AidlJovHalWrapper::AidlJovHalWrapper()
    : mDeathNotify(nullptr),
      mService(nullptr),
      mFmq(nullptr),
      mEventQueueFlag(nullptr),
      mDeathRecipient(AIBinder_DeathRecipient_new(ServiceDied)),
      mDeathCookie(LiveWrappers::Get().Add(this)),
      mLastCommandMetDeadService(false),
      mServiceDied(false),
      mWaitingFlag(nullptr),
      mRecoveryTaken(false),
      mLostByDeadObject(false),
      mLongestBlock(0) {}

AidlJovHalWrapper::~AidlJovHalWrapper() {
    // From here on a death notice for this wrapper finds it gone.
    LiveWrappers::Get().Remove(mDeathCookie);
    int earlier = g_longestEarlierBlock.load(std::memory_order_relaxed);
    while (mLongestBlock > earlier && !g_longestEarlierBlock.compare_exchange_weak(
                                          earlier, mLongestBlock, std::memory_order_relaxed)) {
    }
    if (mEventQueueFlag != nullptr &&
        android::hardware::EventFlag::deleteEventFlag(&mEventQueueFlag) == 0) {
        __android_log_print(ANDROID_LOG_WARN, kLogTag, "free mEventQueueFlag");
    }
    AidlJovHalWrapper::Disconnect();
    AIBinder_DeathRecipient_delete(mDeathRecipient);
    mDeathRecipient = nullptr;
    mFmq.reset();
    std::lock_guard<std::mutex> lock(mServiceLock);
    mService.reset();
}

std::shared_ptr<AidlJovHalWrapper::IJOV> AidlJovHalWrapper::Service() const {
    std::lock_guard<std::mutex> lock(mServiceLock);
    return mService;
}

void AidlJovHalWrapper::DeleteQueue() {
    // The flag works on a word inside the queue's memory: it goes first.
    if (mEventQueueFlag != nullptr) {
        android::hardware::EventFlag::deleteEventFlag(&mEventQueueFlag);
        mEventQueueFlag = nullptr;
    }
    mFmq.reset();
}

bool AidlJovHalWrapper::Connect(DeathNotifyFn notify) {
    {
        std::lock_guard<std::mutex> lock(mServiceLock);
        if (mService != nullptr) return true;
        mDeathNotify = notify;
    }
    DeleteQueue();
    mServiceDied.store(false, std::memory_order_relaxed);

    const std::string instance = std::string(IJOV::descriptor) + kInstanceSuffix;
    // Logged once per look-up, not once per look again.
    bool failureLogged = false;
    auto logLookUpFailure = [&failureLogged] {
        if (failureLogged) return;
        failureLogged = true;
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "jov aidl getService failed !");
    };
    if (!AServiceManager_isDeclared(instance.c_str())) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "jov aidl getService failed !");
        return false;
    }

    // Right after a death the service manager can still hand out the dead binder: it drops a
    // registration only once it has processed that death itself. A proxy this process has not
    // yet learnt is dead gives no interface (its class is asked of the dead remote); the proxy
    // whose death notice was already delivered, which is what a recovery running inside that
    // notice gets back, keeps its class but refuses the link. Either is dropped and looked up
    // again. A service that dies unnoticed before the link links all the same and its death
    // notice follows at once, so true means linked: the death of this instance is reported.
    std::chrono::microseconds pause = kFirstDeadServicePause;
    bool yielded = false;
    auto pauseBeforeLookingAgain = [&pause, &yielded] {
        // Whatever else is ready to run on this processor (the service manager, the next
        // instance) runs first.
        if (!yielded) {
            yielded = true;
            std::this_thread::yield();
            return;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(2 * pause, kLongestDeadServicePause);
    };
    for (;;) {
        ndk::SpAIBinder binder(AServiceManager_waitForService(instance.c_str()));
        std::shared_ptr<IJOV> service = IJOV::fromBinder(binder);
        if (service == nullptr) {
            logLookUpFailure();
            if (binder.get() != nullptr && !AIBinder_isAlive(binder.get())) {
                pauseBeforeLookingAgain();
                continue;
            }
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(mServiceLock);
            mService = service;
        }
        binder_status_t status =
            AIBinder_linkToDeath(service->asBinder().get(), mDeathRecipient, mDeathCookie);
        __android_log_print(ANDROID_LOG_INFO, kLogTag, "link to jov aidl service %d",
                            status != STATUS_OK);
        if (status == STATUS_DEAD_OBJECT) {
            {
                std::lock_guard<std::mutex> lock(mServiceLock);
                mService.reset();
            }
            pauseBeforeLookingAgain();
            continue;
        }
        // Any other failed link (a service in this process) keeps the connection; its death is
        // then never reported.
        return true;
    }
}

void AidlJovHalWrapper::Disconnect() {
    std::shared_ptr<IJOV> service;
    {
        std::lock_guard<std::mutex> lock(mServiceLock);
        service.swap(mService);
    }
    if (service != nullptr && mDeathRecipient != nullptr) {
        AIBinder_unlinkToDeath(service->asBinder().get(), mDeathRecipient, mDeathCookie);
    }
    // A call in progress on another thread holds its own reference to the proxy.
}

void AidlJovHalWrapper::ServiceDied(void* cookie) {
    AidlJovHalWrapper* wrapper =
        cookie == nullptr ? nullptr : LiveWrappers::Get().BeginNotice(cookie);
    // The line names the wrapper; a cookie of no live wrapper stands for itself.
    __android_log_print(ANDROID_LOG_ERROR, kLogTag, "jov Service [%p] died !",
                        wrapper != nullptr ? static_cast<void*>(wrapper) : cookie);
    if (wrapper == nullptr) return;

    if (wrapper->mRecoveryTaken.exchange(true, std::memory_order_acq_rel)) {
        // A call of this connection met the dead object, and the front end took its recovery.
        LiveWrappers::Get().EndNotice(cookie);
        return;
    }
    wrapper->mServiceDied.store(true, std::memory_order_seq_cst);
    // A write waiting for room on the dead instance's queue gives up now.
    android::hardware::EventFlag* waiting = wrapper->mWaitingFlag.load(std::memory_order_seq_cst);
    if (waiting != nullptr) waiting->wake(kReadNotification);
    wrapper->Disconnect();
    DeathNotifyFn notify;
    {
        std::lock_guard<std::mutex> lock(wrapper->mServiceLock);
        notify = wrapper->mDeathNotify;
    }
    LiveWrappers::Get().EndNotice(cookie);

    // The notify function destroys the wrapper: nothing of it is touched from here on.
    if (notify != nullptr) notify();
}

void AidlJovHalWrapper::NoteCallStatus(const ndk::ScopedAStatus& status) {
    if (status.get() == nullptr || status.getStatus() != STATUS_DEAD_OBJECT) return;
    mLostByDeadObject = true;
    // Nobody reads this connection's queue for it any more.
    mServiceDied.store(true, std::memory_order_seq_cst);
    // The reference and the link stay until the wrapper is destroyed: a real death is still
    // reported, and binder hands back this dead proxy only until then.
}

bool AidlJovHalWrapper::LostByDeadObject() const {
    return mLostByDeadObject;
}

bool AidlJovHalWrapper::TakeRecovery() {
    return mLostByDeadObject && !mRecoveryTaken.exchange(true, std::memory_order_acq_rel);
}

int AidlJovHalWrapper::SetJOVCallback(const char* name, JovEventCallback fn) {
    constexpr const char* kError = "SetJOVCallback error !";
    // Bad arguments (the class is exported) and a dropped connection fail alike, before the
    // service is reached.
    std::shared_ptr<IJOV> service = name != nullptr ? Service() : nullptr;
    if (service == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s", kError);
        return kNoResult;
    }
    const std::string nameArg(name);
    // A fresh object for every registration, even of the same name and function.
    std::shared_ptr<AidlClientCallback> callback;
    if (fn != nullptr) callback = ndk::SharedRefBase::make<AidlClientCallback>(fn);

    int32_t result = kNoResult;
    ndk::ScopedAStatus status = service->SetCallback(nameArg, callback, &result);
    NoteCallStatus(status);
    if (CallSucceeded(status, result)) return 0;
    __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s", kError);
    return result;
}

int AidlJovHalWrapper::RunJOVCommand(const char* caller, const char* cmd, const uint8_t* data,
                                     int len, std::vector<uint8_t>& out) {
    constexpr const char* kError = "JovRunCommand service error !";
    // A negative length is refused without reading `data`.
    const bool validArguments =
        caller != nullptr && cmd != nullptr && len >= 0 && (len == 0 || data != nullptr);
    std::shared_ptr<IJOV> service = validArguments ? Service() : nullptr;
    // Without a reference the death notice has already dropped the connection.
    mLastCommandMetDeadService = validArguments && service == nullptr;
    if (service == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s", kError);
        return kNoResult;
    }
    const std::string callerArg(caller);
    const std::string cmdArg(cmd);
    std::vector<uint8_t> payload;
    if (len > 0) payload.assign(data, data + len);

    int32_t result = kNoResult;
    ndk::ScopedAStatus status = service->RunCommand(callerArg, cmdArg, payload, &out, &result);
    NoteCallStatus(status);
    if (CallSucceeded(status, result)) return 0;
    // A transaction that failed with DEAD_OBJECT may have met a dead remote or a live one that
    // passed that status on; binder tells them apart to no one, and both end the connection. The
    // command is kept for the next connection (an instance may get it once more). Any other
    // failure, or an error status, is a live service's answer.
    mLastCommandMetDeadService =
        status.get() != nullptr && status.getStatus() == STATUS_DEAD_OBJECT;
    __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s", kError);
    return result;
}

bool AidlJovHalWrapper::LastCommandMetDeadService() const {
    return mLastCommandMetDeadService;
}

int AidlJovHalWrapper::GetJOVData(const char* name, int arg, std::vector<uint8_t>& out) {
    constexpr const char* kError = "JovGetData service error !";
    std::shared_ptr<IJOV> service = name != nullptr ? Service() : nullptr;
    if (service == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s", kError);
        return kNoResult;
    }
    const std::string nameArg(name);

    int32_t result = kNoResult;
    ndk::ScopedAStatus status = service->GetData(nameArg, arg, &out, &result);
    NoteCallStatus(status);
    if (CallSucceeded(status, result)) return 0;
    __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s", kError);
    return result;
}

int AidlJovHalWrapper::SendFmqData(uint8_t* data, int len) {
    if (data == nullptr) return kNoResult;
    return WriteFmqData(data, len);
}

__attribute__((noinline)) int AidlJovHalWrapper::SendToUnreadyQueue(uint8_t* data, int len) {
    int failure = 0;
    if (mFmq == nullptr && !ConfigureQueue(len, &failure)) return failure;
    if (!mFmq->isValid()) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "mFmq is not Valid");
        return kQueueUnusable;
    }
    if (mServiceDied.load(std::memory_order_seq_cst)) return 0;
    const size_t count = static_cast<size_t>(len);
    const int8_t* bytes = reinterpret_cast<const int8_t*>(data);
    if (mEventQueueFlag == nullptr) {
        // Without a flag of its own the queue's own flag (if any) is used; nothing wakes it.
        return mFmq->writeBlocking(bytes, count, kReadNotification, kWriteNotification,
                                   kWriteTimeoutNs, nullptr)
                   ? 1
                   : 0;
    }
    return WriteBlockingUntilDeath(bytes, count) ? 1 : 0;
}

// False, with the write's result in `failure`, when the write cannot go on: the configuration
// failed (nothing installed) or the new queue's flag could not be created.
bool AidlJovHalWrapper::ConfigureQueue(int len, int* failure) {
    constexpr const char* kError = "ConfigureFmqSyncInput service error !";
    // The queue holds two writes of the configuring length, or of the longest block asked to be
    // written on an earlier connection when that is longer (only blocks that fitted before would
    // otherwise be refused after a restart, for a whole connection). A size that does not fit the
    // request cannot make a queue this write fits in.
    const int earlier = g_longestEarlierBlock.load(std::memory_order_relaxed);
    // (A negative length, which no queue takes, is asked for as it is.)
    const int64_t size = 2 * static_cast<int64_t>(len > 0 && earlier > len ? earlier : len);
    if (size > INT32_MAX || size < INT32_MIN) {
        *failure = 0;
        return false;
    }
    std::shared_ptr<IJOV> service = Service();
    if (service == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s", kError);
        *failure = kNoResult;
        return false;
    }

    FmqDescriptor descriptor;
    int32_t result = kNoResult;
    ndk::ScopedAStatus status =
        service->ConfigureFmqSyncInput(static_cast<int32_t>(size), &descriptor, &result);
    NoteCallStatus(status);
    if (!CallSucceeded(status, result)) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s", kError);
        // 1 would read as "written" for bytes that went nowhere.
        *failure = result == 1 ? kNoResult : result;
        return false;
    }
    if (ReachesPastItsMemory(descriptor)) {
        // Never mapped. The channel is unusable for the rest of this connection, as with any
        // unusable descriptor: an empty descriptor gives an invalid queue, mapping nothing.
        mFmq = std::make_unique<JovFmq>(FmqDescriptor(), true);
        *failure = kQueueUnusable;
        return false;
    }
    // The queue duplicates the descriptor's file descriptors; the descriptor closes its own.
    mFmq = std::make_unique<JovFmq>(descriptor, true);
    if (mFmq->isValid() && android::hardware::EventFlag::createEventFlag(mFmq->getEventFlagWord(),
                                                                         &mEventQueueFlag) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "create event flag failed.");
        *failure = kQueueUnusable;
        return false;
    }
    return true;
}

// The rest of WriteBlockingUntilDeath once the first try found no room (or the count is larger
// than the queue).
__attribute__((noinline)) bool AidlJovHalWrapper::WriteAfterWaitingForRoom(const int8_t* data,
                                                                           size_t count) {
    bool written = false;
    if (count <= mFmq->getQuantumCount()) {
        mWaitingFlag.store(mEventQueueFlag, std::memory_order_seq_cst);
#ifdef JOV_TEST_HOOKS
        if (g_jovWriteWaitsForRoomHook != nullptr) g_jovWriteWaitsForRoomHook();
#endif
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::nanoseconds(kWriteTimeoutNs);
        while (!written && !mServiceDied.load(std::memory_order_seq_cst)) {
            const int64_t left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     deadline - std::chrono::steady_clock::now())
                                     .count();
            if (left <= 0) {
                // The time ran out between two waits: one last try decides.
                written = mFmq->write(data, count);
                break;
            }
            uint32_t state = 0;
            const android::status_t status =
                mEventQueueFlag->wait(kReadNotification, &state, left, true);
            // Any other failed wait ends the write too, without a line of the library's own (the
            // event flag logs an unexpected error itself).
            if (status != android::NO_ERROR) break;
            if ((state & kReadNotification) != 0) written = mFmq->write(data, count);
        }
        mWaitingFlag.store(nullptr, std::memory_order_seq_cst);
    }
    if (written) mEventQueueFlag->wake(kWriteNotification);
    return written;
}

#ifdef JOV_TEST_HOOKS
void (*g_jovWriteWaitsForRoomHook)() = nullptr;
#endif
