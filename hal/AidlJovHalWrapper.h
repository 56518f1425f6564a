#pragma once

#include <aidl/vendor/vantu/hardware/jov/IJOV.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <fmq/AidlMessageQueue.h>
#include <fmq/EventFlag.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "IJovHalWrapper.h"

// The binder implementation of IJovHalWrapper: one connection to the JOV service, its death link,
// and the fast message queue into the service.
//
// The front end calls every operation and destroys the wrapper with g_clientLock held, except at
// library unload. The death notice (ServiceDied) arrives on a binder thread without that lock: it
// disconnects the wrapper and then calls the notify function, which may destroy the wrapper.
class __attribute__((visibility("default"))) AidlJovHalWrapper : public IJovHalWrapper {
public:
    AidlJovHalWrapper();
    // Waits while a death notice on another thread is still reading the wrapper.
    ~AidlJovHalWrapper() override;
    AidlJovHalWrapper(const AidlJovHalWrapper&) = delete;
    AidlJovHalWrapper& operator=(const AidlJovHalWrapper&) = delete;

    // Blocks until the service runs, when it is declared.
    bool Connect(DeathNotifyFn notify) override;
    void Disconnect() override;

    // Each blocks until the service replies.
    int SetJOVCallback(const char* name, JovEventCallback fn) override;
    int RunJOVCommand(const char* caller, const char* cmd, const uint8_t* data, int len,
                      std::vector<uint8_t>& out) override;
    int GetJOVData(const char* name, int arg, std::vector<uint8_t>& out) override;
    // Configures the queue through the service on the first write; blocks up to 500 ms when the
    // queue is full. Once the death notice has come, a write on the configured queue returns 0
    // (not written) at once: nobody reads that queue any more.
    int SendFmqData(uint8_t* data, int len) override;
    bool LastCommandMetDeadService() const override;
    bool LostByDeadObject() const override;
    bool TakeRecovery() override;

    // SendFmqData and LostByDeadObject for the library's own front end, which always holds a
    // wrapper of exactly this class: compiled into the caller, with no virtual call and no call
    // through an exported symbol on the way to the queue. Not part of the class's interface
    // (hidden: only the library itself calls them). `data` is not null.
    __attribute__((visibility("hidden"))) int WriteFmqData(uint8_t* data, int len);
    __attribute__((visibility("hidden"))) bool LostByDeadObjectHere() const {
        return mLostByDeadObject;
    }

    // The death recipient's callback; the cookie is the wrapper's death cookie.
    static void ServiceDied(void* cookie);

private:
    // The queue's event-flag bits: the service wakes the read bit once it has taken data, a write
    // wakes the write bit.
    static constexpr uint32_t kReadNotification = 0x2;
    static constexpr uint32_t kWriteNotification = 0x1;

    using JovFmq =
        android::AidlMessageQueue<int8_t,
                                  aidl::android::hardware::common::fmq::SynchronizedReadWrite>;
    using IJOV = aidl::vendor::vantu::hardware::jov::IJOV;

    // The service reference for one call; empty when not connected.
    std::shared_ptr<IJOV> Service() const;
    void DeleteQueue();
    // SendFmqData's paths off the configured queue's: the configuration, an invalid queue, a
    // queue without a flag of the wrapper's own.
    int SendToUnreadyQueue(uint8_t* data, int len);
    bool ConfigureQueue(int len, int* failure);
    bool WriteBlockingUntilDeath(const int8_t* data, size_t count);
    bool WriteAfterWaitingForRoom(const int8_t* data, size_t count);
    // After every service call: a STATUS_DEAD_OBJECT ends the connection (binder has marked the
    // proxy dead for good, whoever produced the status).
    void NoteCallStatus(const ndk::ScopedAStatus& status);

    DeathNotifyFn mDeathNotify;
    std::shared_ptr<IJOV> mService;
    std::unique_ptr<JovFmq> mFmq;
    android::hardware::EventFlag* mEventQueueFlag;
    AIBinder_DeathRecipient* mDeathRecipient;
    // The cookie of this wrapper's death link: a number no other wrapper of the process has, so
    // that a notice that comes after its wrapper was destroyed never meets a newer wrapper that
    // happens to stand at the same address.
    void* mDeathCookie;
    // Guards mService and mDeathNotify, which the death notice changes and reads without
    // g_clientLock. Held only to copy or swap them: never across a call or the notify function.
    mutable std::mutex mServiceLock;
    // Set by every RunJOVCommand, read by the front end under the same lock as the call.
    bool mLastCommandMetDeadService;
    // Set by the death notice, before it disconnects; cleared with the queue when the wrapper
    // connects again (the front end never does).
    std::atomic<bool> mServiceDied;
    // mEventQueueFlag while a write waits on it for room, for the death notice to wake.
    std::atomic<android::hardware::EventFlag*> mWaitingFlag;
    // Set by whichever comes first, the death notice or the front end after a dead-object answer
    // (TakeRecovery): the loss of this connection is recovered once.
    std::atomic<bool> mRecoveryTaken;
    // Set when a call took the loss; read by the front end under the same lock as the call.
    bool mLostByDeadObject;
    // The longest block asked to be written on this connection.
    int mLongestBlock;
};

inline int AidlJovHalWrapper::WriteFmqData(uint8_t* data, int len) {
    if (len > mLongestBlock) mLongestBlock = len;
    // A flag of the wrapper's own is created only on a valid queue: with one, the queue is
    // configured and valid, and the write goes ahead. Everything else is SendToUnreadyQueue.
    if (mEventQueueFlag == nullptr) return SendToUnreadyQueue(data, len);
    // The dead instance's queue has no reader: a write would wait its whole time limit (with
    // g_clientLock held by the caller) for nothing. The next connection configures a new queue.
    if (mServiceDied.load(std::memory_order_seq_cst)) return 0;
    // A negative length widens to a count above any capacity, so nothing is read or written.
    return WriteBlockingUntilDeath(reinterpret_cast<const int8_t*>(data), static_cast<size_t>(len))
               ? 1
               : 0;
}

// writeBlocking on mEventQueueFlag, which also ends (not written) when the death notice comes:
// the notice wakes the read-notification bit this waits on. The clock is read only once the
// queue has no room: a write with room is one call into the queue's write and one to wake.
inline bool AidlJovHalWrapper::WriteBlockingUntilDeath(const int8_t* data, size_t count) {
    if (!mFmq->write(data, count)) return WriteAfterWaitingForRoom(data, count);
    mEventQueueFlag->wake(kWriteNotification);
    return true;
}
