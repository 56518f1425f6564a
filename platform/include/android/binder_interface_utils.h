#pragma once

// C++ base classes of NDK-backend AIDL interfaces: SharedRefBase, ICInterface, BnCInterface and
// BpCInterface.

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>

#if __has_include(<android/binder_shell.h>)
#include <android/binder_shell.h>
#define JOV_NDK_HAS_SHELL_COMMAND 1
#else
#define JOV_NDK_HAS_SHELL_COMMAND 0
#endif

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace ndk {

// Base of objects owned through std::shared_ptr that can hand out shared_ptrs to themselves.
// Create them with SharedRefBase::make<T>(...): plain `new`, std::make_shared and std::make_unique
// do not compile for them.
class SharedRefBase {
public:
    SharedRefBase() {}
    virtual ~SharedRefBase() {
        // An object that never had an owner (made on the stack, or leaked from make) or that is
        // still owned elsewhere is a lifetime fault.
        if (!mReferenced) {
            std::abort();
        }
        if (!mThis.expired()) {
            std::abort();
        }
    }

    // A shared_ptr to this object (the first call makes the object owned by shared_ptrs).
    std::shared_ptr<SharedRefBase> ref() {
        std::shared_ptr<SharedRefBase> self;
        std::call_once(mOnce, [&] {
            self.reset(this);
            mThis = self;
            mReferenced = true;
        });
        if (self == nullptr) self = mThis.lock();
        return self;
    }
    std::shared_ptr<const SharedRefBase> ref() const {
        return const_cast<SharedRefBase*>(this)->ref();
    }

    template <typename CHILD>
    std::shared_ptr<CHILD> ref() {
        return std::static_pointer_cast<CHILD>(ref());
    }
    template <typename CHILD>
    std::shared_ptr<const CHILD> ref() const {
        return std::static_pointer_cast<const CHILD>(ref());
    }

    // The way to create these objects.
    template <class T, class... Args>
    static std::shared_ptr<T> make(Args&&... args) {
        T* t = new T(std::forward<Args>(args)...);
        return t->template ref<T>();
    }

    static void operator delete(void* p) { ::operator delete(p); }

private:
#if !defined(__ANDROID_API__) || __ANDROID_API__ >= 30
    static void* operator new(size_t size) {
        return ::operator new(size);
    }
#else
public:
    static void* operator new(size_t size) {
        return ::operator new(size);
    }
#endif

private:
    std::once_flag mOnce;
    std::weak_ptr<SharedRefBase> mThis;
    bool mReferenced = false;
};

namespace internal {

// Instantiated (and failing) while std::make_shared / std::make_unique are considered for a
// SharedRefBase subclass; removes the overloads below for every other type.
template <typename T, bool = std::is_class_v<T>&& std::is_base_of_v<SharedRefBase, T>>
struct RefuseStdMake {};
template <typename T>
struct RefuseStdMake<T, true> {
    static_assert(!std::is_base_of_v<SharedRefBase, T>,
                  "create ndk::SharedRefBase objects with ndk::SharedRefBase::make<T>(...)");
    using type = void;
};

}  // namespace internal

// Base of AIDL interfaces (C++ NDK backend).
class ICInterface : public SharedRefBase {
public:
    ICInterface() {}
    virtual ~ICInterface() {}

    // The binder of this object: its own for a local object, the remote's for a proxy.
    virtual SpAIBinder asBinder() = 0;
    virtual bool isRemote() = 0;

    // Writes a dump to fd (not owned). Does nothing by default.
    virtual binder_status_t dump(int /*fd*/, const char** /*args*/, uint32_t /*numArgs*/) {
        return STATUS_OK;
    }

#if JOV_NDK_HAS_SHELL_COMMAND
    // Runs a shell command. Does nothing by default.
    virtual binder_status_t handleShellCommand(int /*in*/, int /*out*/, int /*err*/,
                                               const char** /*argv*/, uint32_t /*argc*/) {
        return STATUS_OK;
    }
#endif

    // The local object behind a binder; null for null and for remote binders.
    static inline std::shared_ptr<ICInterface> asInterface(AIBinder* binder);

    // Defines the binder class of an interface whose objects (ICInterface) keep themselves as the
    // binder's user data. Used by generated code.
    static inline AIBinder_Class* defineClass(const char* interfaceDescriptor,
                                              AIBinder_Class_onTransact onTransact);

private:
    class ICInterfaceData {
    public:
        std::shared_ptr<ICInterface> interface;

        static inline std::shared_ptr<ICInterface> getInterface(AIBinder* binder);
        static inline void* onCreate(void* args);
        static inline void onDestroy(void* userData);
        static inline binder_status_t onDump(AIBinder* binder, int fd, const char** args,
                                             uint32_t numArgs);
#if JOV_NDK_HAS_SHELL_COMMAND
        static inline binder_status_t handleShellCommand(AIBinder* binder, int in, int out, int err,
                                                         const char** argv, uint32_t argc);
#endif
    };
};

// Base of the local implementation (BnFoo) of interface INTERFACE.
template <typename INTERFACE>
class BnCInterface : public INTERFACE {
public:
    BnCInterface() {}
    virtual ~BnCInterface() {}

    // Creates the binder on first use; the same binder while anyone holds it.
    SpAIBinder asBinder() override final;
    bool isRemote() override final { return false; }

    static std::string makeServiceName(std::string_view instance) {
        return INTERFACE::descriptor + ("/" + std::string(instance));
    }

protected:
    // Makes a new binder for this object (generated code).
    virtual SpAIBinder createBinder() = 0;

private:
    std::mutex mMutex;  // guards mWeakBinder
    ScopedAIBinder_Weak mWeakBinder;
};

// Base of the proxy (BpFoo) of interface INTERFACE.
template <typename INTERFACE>
class BpCInterface : public INTERFACE {
public:
    explicit BpCInterface(const SpAIBinder& binder) : mBinder(binder) {}
    virtual ~BpCInterface() {}

    SpAIBinder asBinder() override final { return mBinder; }
    bool isRemote() override final { return AIBinder_isRemote(mBinder.get()); }

    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override {
        return AIBinder_dump(asBinder().get(), fd, args, numArgs);
    }

private:
    SpAIBinder mBinder;
};

std::shared_ptr<ICInterface> ICInterface::asInterface(AIBinder* binder) {
    return ICInterfaceData::getInterface(binder);
}

AIBinder_Class* ICInterface::defineClass(const char* interfaceDescriptor,
                                         AIBinder_Class_onTransact onTransact) {
    AIBinder_Class* clazz = AIBinder_Class_define(interfaceDescriptor, ICInterfaceData::onCreate,
                                                  ICInterfaceData::onDestroy, onTransact);
    if (clazz == nullptr) return nullptr;
    AIBinder_Class_setOnDump(clazz, ICInterfaceData::onDump);
#if JOV_NDK_HAS_SHELL_COMMAND
    AIBinder_Class_setHandleShellCommand(clazz, ICInterfaceData::handleShellCommand);
#endif
    return clazz;
}

std::shared_ptr<ICInterface> ICInterface::ICInterfaceData::getInterface(AIBinder* binder) {
    if (binder == nullptr) return nullptr;
    void* userData = AIBinder_getUserData(binder);
    if (userData == nullptr) return nullptr;
    return static_cast<ICInterfaceData*>(userData)->interface;
}

// `args` is the ICInterface that creates its binder; the binder keeps it alive.
void* ICInterface::ICInterfaceData::onCreate(void* args) {
    std::shared_ptr<ICInterface> interface = static_cast<ICInterface*>(args)->ref<ICInterface>();
    return new ICInterfaceData{std::move(interface)};
}

void ICInterface::ICInterfaceData::onDestroy(void* userData) {
    delete static_cast<ICInterfaceData*>(userData);
}

binder_status_t ICInterface::ICInterfaceData::onDump(AIBinder* binder, int fd, const char** args,
                                                     uint32_t numArgs) {
    std::shared_ptr<ICInterface> interface = getInterface(binder);
    if (interface == nullptr) return STATUS_UNEXPECTED_NULL;
    return interface->dump(fd, args, numArgs);
}

#if JOV_NDK_HAS_SHELL_COMMAND
binder_status_t ICInterface::ICInterfaceData::handleShellCommand(AIBinder* binder, int in, int out,
                                                                 int err, const char** argv,
                                                                 uint32_t argc) {
    std::shared_ptr<ICInterface> interface = getInterface(binder);
    if (interface == nullptr) return STATUS_UNEXPECTED_NULL;
    return interface->handleShellCommand(in, out, err, argv, argc);
}
#endif

template <typename INTERFACE>
SpAIBinder BnCInterface<INTERFACE>::asBinder() {
    std::lock_guard<std::mutex> lock(mMutex);
    SpAIBinder binder;
    if (mWeakBinder.get() != nullptr) {
        binder.set(AIBinder_Weak_promote(mWeakBinder.get()));
    }
    if (binder.get() == nullptr) {
        binder = createBinder();
        mWeakBinder.set(AIBinder_Weak_new(binder.get()));
    }
    return binder;
}

}  // namespace ndk

// std::make_shared and std::make_unique would bypass SharedRefBase's own bookkeeping; these
// declarations make them fail to compile for its subclasses, with a message.
namespace std {
template <typename T, typename... Args, typename = typename ::ndk::internal::RefuseStdMake<T>::type>
shared_ptr<T> make_shared(Args&&... args);
template <typename T, typename... Args, typename = typename ::ndk::internal::RefuseStdMake<T>::type>
unique_ptr<T> make_unique(Args&&... args);
}  // namespace std
