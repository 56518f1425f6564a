#pragma once

// A small interface written directly on the binder NDK's C calls, for tests of the runtime
// itself: a "probe" object that answers, records, holds and forwards calls.

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <sim/Runtime.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bindertest {

inline constexpr const char* kProbeDescriptor = "jov.test.IProbe";
inline constexpr std::chrono::seconds kEventually{20};

enum ProbeCode : transaction_code_t {
    kAddOne = FIRST_CALL_TRANSACTION,  // int32 v -> int32 v + 1, int32 pid that ran it, bool
                                       // whether on a binder thread
    kEchoString,                       // string -> the same string
    kHold,                             // blocks until released, then -> int32 7
    kRecord,                           // (oneway) int32: recorded with where it ran
    kKeep,                             // strong binder (or null): kept by the object
    kReturnKept,                       // -> the kept binder
    kSendRecords,                      // int32 n: n oneway kRecord(0..n-1) to the kept binder
    kReplyBytes,                       // int32 n -> byte array of n bytes
    kEchoFd,                           // file descriptor -> the same descriptor
    kFailWith,                         // int32 status: the handler returns that binder status
};

// What a probe saw; shared with the test and outlives the object.
struct ProbeState {
    struct Record {
        int32_t value;
        bool onBinderThread;
        std::thread::id thread;
        int32_t pid;
        int32_t callingPid;
    };

    std::mutex lock;
    std::condition_variable changed;
    // Raised before the code is looked at, so calls with an unknown code or unreadable arguments
    // count too.
    int calls = 0;    // transactions that reached onTransact
    int holding = 0;  // calls inside kHold
    // Stays true once set, so a kHold that arrives after Release does not block.
    bool released = false;
    bool destroyed = false;
    std::vector<Record> records;

    void Release() {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    }
    // The predicate runs with `lock` held, so it can read the fields directly but must not call
    // Release or WaitUntil, which would lock the same mutex again. The result is the predicate's
    // last value: false means the time ran out with the condition still unmet.
    bool WaitUntil(const std::function<bool()>& predicate,
                   std::chrono::milliseconds timeout = kEventually) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, timeout, predicate);
    }
};

struct Probe {
    explicit Probe(std::shared_ptr<ProbeState> s) : state(std::move(s)) {}
    std::shared_ptr<ProbeState> state;
    std::mutex keptLock;
    AIBinder* kept = nullptr;  // one strong reference
};

inline binder_status_t ProbeTransact(AIBinder* binder, transaction_code_t code, const AParcel* in,
                                     AParcel* out);

// The Probe handed to AIBinder_new arrives here as `args` and becomes the object's user data
// unchanged, which is what ProbeTransact and ProbeDestroy cast back.
inline void* ProbeCreate(void* args) {
    return args;
}

inline void ProbeDestroy(void* userData) {
    auto* probe = static_cast<Probe*>(userData);
    AIBinder_decStrong(probe->kept);
    {
        // The guard must go before the delete: the Probe may hold the last reference to the state,
        // and the mutex would then be destroyed while locked.
        std::lock_guard<std::mutex> guard(probe->state->lock);
        probe->state->destroyed = true;
        probe->state->changed.notify_all();
    }
    delete probe;
}

inline const AIBinder_Class* ProbeClass() {
    static const AIBinder_Class* clazz =
        AIBinder_Class_define(kProbeDescriptor, ProbeCreate, ProbeDestroy, ProbeTransact);
    return clazz;
}

// A new probe object owned by `process`; the caller owns the reference.
inline ndk::SpAIBinder NewProbe(const sim::ProcessRef& process,
                                const std::shared_ptr<ProbeState>& state) {
    sim::ScopedProcess scope(process);
    // AIBinder_new returns one strong reference, which SpAIBinder adopts; the Probe now belongs to
    // the object and is deleted in ProbeDestroy.
    return ndk::SpAIBinder(AIBinder_new(ProbeClass(), new Probe(state)));
}

// Registers `binder` (from the calling thread's process) under `name` and returns it as seen by
// process `to`: a proxy, unless `to` owns the object.
inline ndk::SpAIBinder Publish(AIBinder* binder, const std::string& name,
                               const sim::ProcessRef& from, const sim::ProcessRef& to) {
    {
        sim::ScopedProcess scope(from);
        // A refused registration gives a null binder, and so does a lookup that finds nothing, so
        // callers must check the result.
        if (AServiceManager_addService(binder, name.c_str()) != EX_NONE) return nullptr;
    }
    sim::ScopedProcess scope(to);
    return ndk::SpAIBinder(AServiceManager_checkService(name.c_str()));
}

// One transaction with the probe's interface token; the reply is read only on success.
inline binder_status_t Call(AIBinder* binder, ProbeCode code,
                            const std::function<binder_status_t(AParcel*)>& write,
                            const std::function<binder_status_t(const AParcel*)>& read = nullptr,
                            binder_flags_t flags = 0) {
    // A binder used before keeps its class (a dead one can no longer be associated).
    if (AIBinder_getClass(binder) == nullptr && !AIBinder_associateClass(binder, ProbeClass())) {
        return STATUS_BAD_TYPE;
    }
    ndk::ScopedAParcel in;
    // Needs the class set above, because it writes that class's interface descriptor at the front
    // of the parcel.
    binder_status_t status = AIBinder_prepareTransaction(binder, in.getR());
    if (status != STATUS_OK) return status;
    if (write) status = write(in.get());
    if (status != STATUS_OK) return status;
    ndk::ScopedAParcel out;
    // Takes over the input parcel whether or not the call succeeds, so `in` is left empty and
    // nothing is freed twice.
    status = AIBinder_transact(binder, code, in.getR(), out.getR(), flags);
    if (status != STATUS_OK || !read) return status;
    return read(out.get());
}

// kAddOne: *result (and *pid, *onBinderThread) are written only when the call succeeds.
inline binder_status_t AddOne(AIBinder* binder, int32_t value, int32_t* result,
                              int32_t* pid = nullptr, bool* onBinderThread = nullptr) {
    return Call(
        binder, kAddOne, [&](AParcel* in) { return AParcel_writeInt32(in, value); },
        [&](const AParcel* out) -> binder_status_t {
            // Read into locals first, so a reply that breaks off halfway leaves the caller's
            // variables untouched.
            int32_t r = 0, p = 0;
            bool b = false;
            binder_status_t status = AParcel_readInt32(out, &r);
            if (status == STATUS_OK) status = AParcel_readInt32(out, &p);
            if (status == STATUS_OK) status = AParcel_readBool(out, &b);
            if (status != STATUS_OK) return status;
            *result = r;
            if (pid != nullptr) *pid = p;
            if (onBinderThread != nullptr) *onBinderThread = b;
            return STATUS_OK;
        });
}

// kFailWith: the live object answers with the transaction status `failure`.
inline binder_status_t FailWith(AIBinder* binder, binder_status_t failure) {
    return Call(binder, kFailWith, [&](AParcel* in) { return AParcel_writeInt32(in, failure); });
}

inline binder_status_t Keep(AIBinder* binder, AIBinder* toKeep) {
    return Call(binder, kKeep, [&](AParcel* in) { return AParcel_writeStrongBinder(in, toKeep); });
}

// The NDK passes a length that counts the terminating zero, or -1 for a null string, which is
// refused here. For "abc" the length is 4, so the string ends up with size 4 and a zero as its
// last character.
inline bool StringAllocator(void* data, int32_t length, char** buffer) {
    auto* text = static_cast<std::string*>(data);
    if (length < 0) return false;
    text->resize(static_cast<size_t>(length));
    *buffer = text->data();
    return true;
}

inline bool ByteAllocator(void* data, int32_t length, int8_t** buffer) {
    auto* bytes = static_cast<std::vector<int8_t>*>(data);
    if (length < 0) return false;
    bytes->resize(static_cast<size_t>(length));
    *buffer = bytes->data();
    return true;
}

inline binder_status_t ProbeTransact(AIBinder* binder, transaction_code_t code, const AParcel* in,
                                     AParcel* out) {
    auto* probe = static_cast<Probe*>(AIBinder_getUserData(binder));
    ProbeState& state = *probe->state;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        ++state.calls;
        state.changed.notify_all();
    }
    binder_status_t status = STATUS_OK;
    switch (code) {
        case kAddOne: {
            int32_t value = 0;
            status = AParcel_readInt32(in, &value);
            if (status == STATUS_OK) status = AParcel_writeInt32(out, value + 1);
            if (status == STATUS_OK) {
                status = AParcel_writeInt32(out, sim::PidOf(sim::CurrentProcess()));
            }
            if (status == STATUS_OK) status = AParcel_writeBool(out, sim::OnBinderThread());
            return status;
        }
        case kEchoString: {
            std::string text;
            status = AParcel_readString(in, &text, StringAllocator);
            if (status != STATUS_OK) return status;
            return AParcel_writeString(out, text.c_str(),
                                       static_cast<int32_t>(strlen(text.c_str())));
        }
        case kHold: {
            std::unique_lock<std::mutex> guard(state.lock);
            ++state.holding;
            state.changed.notify_all();
            state.changed.wait(guard, [&] { return state.released; });
            --state.holding;
            guard.unlock();
            return AParcel_writeInt32(out, 7);
        }
        case kRecord: {
            int32_t value = 0;
            status = AParcel_readInt32(in, &value);
            if (status != STATUS_OK) return status;
            std::lock_guard<std::mutex> guard(state.lock);
            state.records.push_back({value, sim::OnBinderThread(), std::this_thread::get_id(),
                                     sim::PidOf(sim::CurrentProcess()), AIBinder_getCallingPid()});
            state.changed.notify_all();
            return STATUS_OK;
        }
        case kKeep: {
            AIBinder* kept = nullptr;
            status = AParcel_readStrongBinder(in, &kept);
            if (status != STATUS_OK) return status;
            AIBinder* old;
            {
                std::lock_guard<std::mutex> guard(probe->keptLock);
                old = probe->kept;
                probe->kept = kept;
            }
            AIBinder_decStrong(old);
            return STATUS_OK;
        }
        case kReturnKept: {
            std::lock_guard<std::mutex> guard(probe->keptLock);
            return AParcel_writeStrongBinder(out, probe->kept);
        }
        case kSendRecords: {
            int32_t count = 0;
            status = AParcel_readInt32(in, &count);
            if (status != STATUS_OK) return status;
            ndk::SpAIBinder target;
            {
                std::lock_guard<std::mutex> guard(probe->keptLock);
                AIBinder_incStrong(probe->kept);
                target.set(probe->kept);
            }
            for (int32_t i = 0; i < count && status == STATUS_OK; ++i) {
                status = Call(
                    target.get(), kRecord, [&](AParcel* p) { return AParcel_writeInt32(p, i); },
                    nullptr, FLAG_ONEWAY);
            }
            return AParcel_writeInt32(out, status);
        }
        case kReplyBytes: {
            int32_t count = 0;
            status = AParcel_readInt32(in, &count);
            if (status != STATUS_OK) return status;
            std::vector<int8_t> bytes(static_cast<size_t>(count), 1);
            return AParcel_writeByteArray(out, bytes.data(), count);
        }
        case kEchoFd: {
            int fd = -1;
            status = AParcel_readParcelFileDescriptor(in, &fd);
            if (status != STATUS_OK) return status;
            ndk::ScopedFileDescriptor owned(fd);
            return AParcel_writeParcelFileDescriptor(out, owned.get());
        }
        case kFailWith: {
            int32_t failure = STATUS_OK;
            status = AParcel_readInt32(in, &failure);
            return status != STATUS_OK ? status : failure;
        }
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
}

}  // namespace bindertest
