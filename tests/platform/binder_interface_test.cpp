// The C++ glue of NDK interfaces: SharedRefBase, BnCInterface's lazy binder, asInterface.

#include <android/binder_auto_utils.h>
#include <android/binder_interface_utils.h>
#include <android/binder_manager.h>
#include <gtest/gtest.h>
#include <sim/Runtime.h>

#include <memory>

namespace {

class ITestThing : public ndk::ICInterface {
public:
    static const char* descriptor;
};
const char* ITestThing::descriptor = "jov.test.IThing";

// Refuses every code; the tests below look at object identity and lifetime and send no transaction
// to this class.
binder_status_t ThingTransact(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    return STATUS_UNKNOWN_TRANSACTION;
}

class BnTestThing : public ndk::BnCInterface<ITestThing> {
public:
    // The flag belongs to the test and must outlive the object, whose destructor writes to it.
    explicit BnTestThing(bool* destroyed) : mDestroyed(destroyed) {}
    ~BnTestThing() override { *mDestroyed = true; }

protected:
    ndk::SpAIBinder createBinder() override {
        // Static, so the class is defined once and shared by all instances, however often a binder
        // is made anew.
        static AIBinder_Class* clazz = defineClass(ITestThing::descriptor, ThingTransact);
        return ndk::SpAIBinder(AIBinder_new(clazz, static_cast<void*>(this)));
    }

private:
    bool* mDestroyed;
};

TEST(BinderInterfaceTest, BinderIsMadeLazilyAndKeptWhileHeld) {
    bool destroyed = false;
    {
        auto thing = ndk::SharedRefBase::make<BnTestThing>(&destroyed);
        EXPECT_FALSE(thing->isRemote());
        ndk::SpAIBinder first = thing->asBinder();
        ndk::SpAIBinder second = thing->asBinder();
        EXPECT_EQ(first.get(), second.get());
        // The binder keeps the object alive after the last shared_ptr goes.
        std::weak_ptr<BnTestThing> weak = thing;
        // From here the reference held through first and second is what keeps the object. It goes
        // when the block ends, together with the shared_ptr in again, which is why destroyed is
        // checked only outside.
        thing.reset();
        EXPECT_FALSE(destroyed);
        std::shared_ptr<ndk::ICInterface> again = ndk::ICInterface::asInterface(first.get());
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again.get(), weak.lock().get());
        EXPECT_EQ(again->asBinder().get(), first.get());
    }
    EXPECT_TRUE(destroyed);
}

TEST(BinderInterfaceTest, NewBinderAfterTheOldOneWent) {
    bool destroyed = false;
    auto thing = ndk::SharedRefBase::make<BnTestThing>(&destroyed);
    ndk::SpAIBinder binder = thing->asBinder();
    ndk::ScopedAIBinder_Weak weak(AIBinder_Weak_new(binder.get()));
    EXPECT_EQ(weak.promote().get(), binder.get());
    // Drops the last strong reference to the binder but not the object, which thing still holds.
    // The interface itself keeps its binder only weakly, so the next asBinder has to create one.
    binder.set(nullptr);
    EXPECT_EQ(weak.promote().get(), nullptr);
    EXPECT_FALSE(destroyed);
    // Compared with null and not with the former address, because a new binder may be placed where
    // the old one was.
    EXPECT_NE(thing->asBinder().get(), nullptr);
}

TEST(BinderInterfaceTest, AsInterfaceOfRemoteOrNullIsNull) {
    bool destroyed = false;
    auto service = sim::CreateProcess("thing-service");
    std::shared_ptr<BnTestThing> thing;
    ndk::SpAIBinder local;
    {
        sim::ScopedProcess scope(service);
        thing = ndk::SharedRefBase::make<BnTestThing>(&destroyed);
        local = thing->asBinder();
        ASSERT_EQ(AServiceManager_addService(local.get(), "thing/default"), EX_NONE);
    }
    ndk::SpAIBinder remote(AServiceManager_checkService("thing/default"));
    ASSERT_TRUE(AIBinder_isRemote(remote.get()));
    // A proxy has no local object behind it, so there is nothing to return, although the
    // implementation lives in this same test program.
    EXPECT_EQ(ndk::ICInterface::asInterface(remote.get()), nullptr);
    EXPECT_EQ(ndk::ICInterface::asInterface(nullptr), nullptr);
    EXPECT_EQ(ndk::BnCInterface<ITestThing>::makeServiceName("default"), "jov.test.IThing/default");
}

TEST(BinderInterfaceTest, SpAIBinderCountsReferences) {
    bool destroyed = false;
    auto thing = ndk::SharedRefBase::make<BnTestThing>(&destroyed);
    ndk::SpAIBinder a = thing->asBinder();
    // The count is 1 although thing is alive as well: its own hold on the binder is weak and does
    // not count.
    EXPECT_EQ(AIBinder_debugGetRefCount(a.get()), 1);
    {
        ndk::SpAIBinder b = a;
        ndk::SpAIBinder c;
        c = b;
        // One reference each for a, b and c. The self-assignment below must keep it at 3, and
        // leaving the block brings it back to 1.
        EXPECT_EQ(AIBinder_debugGetRefCount(a.get()), 3);
        EXPECT_TRUE(b == a);
        EXPECT_TRUE(a.get() == c);
        ndk::SpAIBinder& alias = c;
        c = alias;  // self-assignment keeps the reference
        EXPECT_EQ(AIBinder_debugGetRefCount(a.get()), 3);
    }
    EXPECT_EQ(AIBinder_debugGetRefCount(a.get()), 1);
    EXPECT_EQ(AIBinder_debugGetRefCount(nullptr), -1);
}

}  // namespace
