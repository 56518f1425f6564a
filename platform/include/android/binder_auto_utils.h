/*
 * Ties the manual reference counts and deletes of the binder NDK to C++ scopes. SpAIBinder can be
 * copied, each copy holding its own strong reference, while the other owners build on the
 * move-only ScopedAResource, where one holder at a time is responsible for the value. Raw values
 * enter by adoption, through a constructor, set() or getR(), and get() only lends them out. Use
 * getR() on an empty holder, since a value already there would leak.
 */
#pragma once

// C++ owners for the binder NDK's C objects.

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <ostream>
#include <string>

namespace ndk {

// Holds one strong reference to an AIBinder.
class SpAIBinder {
public:
    SpAIBinder() : mBinder(nullptr) {}
    SpAIBinder(std::nullptr_t) : SpAIBinder() {}  // NOLINT(google-explicit-constructor)
    // Adopts the reference the caller owns (no incStrong).
    explicit SpAIBinder(AIBinder* binder) : mBinder(binder) {}
    // The copy takes a strong reference for itself. Copying an empty holder works too, as
    // AIBinder_incStrong ignores null.
    SpAIBinder(const SpAIBinder& other) : mBinder(other.mBinder) { AIBinder_incStrong(mBinder); }
    ~SpAIBinder() { set(nullptr); }

    SpAIBinder& operator=(const SpAIBinder& other) {
        if (this != &other) {
            // Take the new reference before set() drops the old one, because destroying the old
            // binder may destroy other as well. If both holders share a binder with count 2, it
            // goes to 3 and back to 2.
            AIBinder_incStrong(other.mBinder);
            set(other.mBinder);
        }
        return *this;
    }

    // Releases the held reference and adopts `binder`'s.
    void set(AIBinder* binder) {
        // Store the new pointer before releasing the old one: decStrong may run destructors, which
        // then see the updated holder. Passing the pointer already held needs an extra reference
        // to give up, since one is dropped here.
        AIBinder* old = mBinder;
        mBinder = binder;
        if (old != nullptr) AIBinder_decStrong(old);
    }

    AIBinder* get() const { return mBinder; }
    // A slot for an out-parameter; the held reference (if any) is not released.
    AIBinder** getR() { return &mBinder; }

    // Comparisons go by address: equal means the same AIBinder, and the order is useful only for
    // sorting and lookup.
    bool operator==(const SpAIBinder& rhs) const { return mBinder == rhs.mBinder; }
    bool operator!=(const SpAIBinder& rhs) const { return mBinder != rhs.mBinder; }
    bool operator<(const SpAIBinder& rhs) const { return mBinder < rhs.mBinder; }
    bool operator<=(const SpAIBinder& rhs) const { return mBinder <= rhs.mBinder; }
    bool operator>(const SpAIBinder& rhs) const { return mBinder > rhs.mBinder; }
    bool operator>=(const SpAIBinder& rhs) const { return mBinder >= rhs.mBinder; }

    bool operator==(const AIBinder* rhs) const { return mBinder == rhs; }
    bool operator!=(const AIBinder* rhs) const { return mBinder != rhs; }
    bool operator<(const AIBinder* rhs) const { return mBinder < rhs; }
    bool operator<=(const AIBinder* rhs) const { return mBinder <= rhs; }
    bool operator>(const AIBinder* rhs) const { return mBinder > rhs; }
    bool operator>=(const AIBinder* rhs) const { return mBinder >= rhs; }

private:
    AIBinder* mBinder;
};

// These operators cover a raw pointer on the left side; get() turns each into a plain pointer
// comparison.
inline bool operator==(const AIBinder* lhs, const SpAIBinder& rhs) {
    return lhs == rhs.get();
}
inline bool operator!=(const AIBinder* lhs, const SpAIBinder& rhs) {
    return lhs != rhs.get();
}
inline bool operator<(const AIBinder* lhs, const SpAIBinder& rhs) {
    return lhs < rhs.get();
}
inline bool operator<=(const AIBinder* lhs, const SpAIBinder& rhs) {
    return lhs <= rhs.get();
}
inline bool operator>(const AIBinder* lhs, const SpAIBinder& rhs) {
    return lhs > rhs.get();
}
inline bool operator>=(const AIBinder* lhs, const SpAIBinder& rhs) {
    return lhs >= rhs.get();
}

namespace impl {

// A move-only owner of a value of type T, released with Destroy; DEFAULT means "none".
template <typename T, void (*Destroy)(T), T DEFAULT>
class ScopedAResource {
public:
    explicit ScopedAResource(T value = DEFAULT) : mValue(value) {}
    // Destroys a held value and does nothing when the holder is already empty, as after release()
    // or a move.
    ~ScopedAResource() { set(DEFAULT); }

    ScopedAResource(const ScopedAResource&) = delete;
    ScopedAResource& operator=(const ScopedAResource&) = delete;

    ScopedAResource(ScopedAResource&& other) noexcept : mValue(other.release()) {}
    ScopedAResource& operator=(ScopedAResource&& other) noexcept {
        // With 5 held here and 7 in other, release() leaves other at DEFAULT and returns 7, then
        // set(7) destroys 5.
        if (this != &other) set(other.release());
        return *this;
    }

    T get() const { return mValue; }

    // Destroys the held value (if any) and owns `value`.
    void set(T value) {
        // Setting the value already held must not destroy it, or the holder would keep a dead
        // value.
        if (value == mValue) return;
        T old = mValue;
        mValue = value;
        if (old != DEFAULT) Destroy(old);
    }

    // Gives up ownership.
    [[nodiscard]] T release() {
        T value = mValue;
        mValue = DEFAULT;
        return value;
    }

    // A slot for an out-parameter; the held value (if any) is not destroyed.
    T* getR() { return &mValue; }

private:
    T mValue;
};

inline void closeFileDescriptor(int fd) {
    // set() filters out only -1; this check also keeps other negative values from close().
    if (fd >= 0) ::close(fd);
}

}  // namespace impl

// Owns an AParcel.
class ScopedAParcel : public impl::ScopedAResource<AParcel*, AParcel_delete, nullptr> {
public:
    // AIBinder_transact takes the parcel passed through getR() and nulls the slot, so the
    // destructor does not delete it a second time.
    explicit ScopedAParcel(AParcel* parcel = nullptr) : ScopedAResource(parcel) {}
    ~ScopedAParcel() {}
    // Declaring the destructor suppresses the implicit moves, and the base cannot be copied, so
    // without these defaults the class could be neither moved nor copied. The same holds for the
    // owners below.
    ScopedAParcel(ScopedAParcel&&) = default;
    ScopedAParcel& operator=(ScopedAParcel&&) = default;
};

// Owns an AStatus.
class ScopedAStatus : public impl::ScopedAResource<AStatus*, AStatus_delete, nullptr> {
public:
    // A default-made status is empty, which isOk() reports as false; success is made with ok().
    explicit ScopedAStatus(AStatus* status = nullptr) : ScopedAResource(status) {}
    ~ScopedAStatus() {}
    ScopedAStatus(ScopedAStatus&&) = default;
    ScopedAStatus& operator=(ScopedAStatus&&) = default;

    // False when empty.
    bool isOk() const { return get() != nullptr && AStatus_isOk(get()); }

    // The accessors below must not be called on an empty status.
    binder_exception_t getExceptionCode() const { return AStatus_getExceptionCode(get()); }
    int32_t getServiceSpecificError() const { return AStatus_getServiceSpecificError(get()); }
    binder_status_t getStatus() const { return AStatus_getStatus(get()); }
    const char* getMessage() const { return AStatus_getMessage(get()); }

    std::string getDescription() const {
        const char* cStr = AStatus_getDescription(get());
        // Copy the text first, because AStatus_deleteDescription frees the buffer that cStr points
        // to.
        std::string ret = cStr;
        AStatus_deleteDescription(cStr);
        return ret;
    }

    static ScopedAStatus ok() { return ScopedAStatus(AStatus_newOk()); }
    static ScopedAStatus fromExceptionCode(binder_exception_t exception) {
        return ScopedAStatus(AStatus_fromExceptionCode(exception));
    }
    static ScopedAStatus fromExceptionCodeWithMessage(binder_exception_t exception,
                                                      const char* message) {
        return ScopedAStatus(AStatus_fromExceptionCodeWithMessage(exception, message));
    }
    static ScopedAStatus fromServiceSpecificError(int32_t serviceSpecific) {
        return ScopedAStatus(AStatus_fromServiceSpecificError(serviceSpecific));
    }
    static ScopedAStatus fromServiceSpecificErrorWithMessage(int32_t serviceSpecific,
                                                             const char* message) {
        return ScopedAStatus(AStatus_fromServiceSpecificErrorWithMessage(serviceSpecific, message));
    }
    static ScopedAStatus fromStatus(binder_status_t status) {
        return ScopedAStatus(AStatus_fromStatus(status));
    }
};

// Needs a non-empty status, as getDescription() does.
inline std::ostream& operator<<(std::ostream& os, const ScopedAStatus& status) {
    return os << status.getDescription();
}

// Owns a death recipient; destroying it drops every link it made.
class ScopedAIBinder_DeathRecipient
    : public impl::ScopedAResource<AIBinder_DeathRecipient*, AIBinder_DeathRecipient_delete,
                                   nullptr> {
public:
    // Keep this alive as long as death notices are wanted. A move passes the same recipient on, so
    // its links stay; assigning another recipient deletes the old one with its links.
    explicit ScopedAIBinder_DeathRecipient(AIBinder_DeathRecipient* recipient = nullptr)
        : ScopedAResource(recipient) {}
    ~ScopedAIBinder_DeathRecipient() {}
    ScopedAIBinder_DeathRecipient(ScopedAIBinder_DeathRecipient&&) = default;
    ScopedAIBinder_DeathRecipient& operator=(ScopedAIBinder_DeathRecipient&&) = default;
};

// Owns a weak reference to a binder.
class ScopedAIBinder_Weak
    : public impl::ScopedAResource<AIBinder_Weak*, AIBinder_Weak_delete, nullptr> {
public:
    // Takes over a weak pointer such as AIBinder_Weak_new returns. It does not keep the binder
    // alive, so call promote() before each use and check the result for null.
    explicit ScopedAIBinder_Weak(AIBinder_Weak* weak = nullptr) : ScopedAResource(weak) {}
    ~ScopedAIBinder_Weak() {}
    ScopedAIBinder_Weak(ScopedAIBinder_Weak&&) = default;
    ScopedAIBinder_Weak& operator=(ScopedAIBinder_Weak&&) = default;

    // Null when the binder is gone.
    SpAIBinder promote() const { return SpAIBinder(AIBinder_Weak_promote(get())); }
};

// Owns a file descriptor (-1 for none) and closes it.
class ScopedFileDescriptor : public impl::ScopedAResource<int, impl::closeFileDescriptor, -1> {
public:
    explicit ScopedFileDescriptor(int fd = -1) : ScopedAResource(fd) {}
    ~ScopedFileDescriptor() {}
    ScopedFileDescriptor(ScopedFileDescriptor&&) = default;
    ScopedFileDescriptor& operator=(ScopedFileDescriptor&&) = default;

    // A new descriptor for the same file (-1 when there is none or dup fails).
    ScopedFileDescriptor dup() const {
        return ScopedFileDescriptor(get() >= 0 ? ::fcntl(get(), F_DUPFD_CLOEXEC, 0) : -1);
    }

    // Compares descriptor numbers, not files: a successful dup() differs from its source, while
    // two empty holders, both -1, are equal.
    bool operator==(const ScopedFileDescriptor& rhs) const { return get() == rhs.get(); }
    bool operator!=(const ScopedFileDescriptor& rhs) const { return get() != rhs.get(); }
    bool operator<(const ScopedFileDescriptor& rhs) const { return get() < rhs.get(); }
    bool operator<=(const ScopedFileDescriptor& rhs) const { return get() <= rhs.get(); }
    bool operator>(const ScopedFileDescriptor& rhs) const { return get() > rhs.get(); }
    bool operator>=(const ScopedFileDescriptor& rhs) const { return get() >= rhs.get(); }
};

}  // namespace ndk
