#pragma once

// Helpers shared by the tests of the interface code and of the fake service.

#include <FakeJovService.h>
#include <aidl/vendor/vantu/hardware/jov/BnJOVCallback.h>
#include <aidl/vendor/vantu/hardware/jov/IJOV.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <gtest/gtest.h>
#include <sim/Runtime.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace jovtest {

using ::aidl::vendor::vantu::hardware::jov::BnJOVCallback;
using ::aidl::vendor::vantu::hardware::jov::IJOV;
using ::aidl::vendor::vantu::hardware::jov::IJOVCallback;
using namespace std::chrono_literals;

// The registered service, as a client sees it. Blocks until one is registered. Right after a
// death the service manager still hands out the dead instance until it has processed that death
// itself (T4): like a client, this drops a registration whose binder is dead and looks again once
// the service manager has caught up. A dead binder is returned only when the service manager is
// held from processing its death, which then stays registered.
inline std::shared_ptr<IJOV> ConnectJov() {
    ::ndk::SpAIBinder lastDead;  // held, so that its identity stays its own
    for (;;) {
        ::ndk::SpAIBinder binder(AServiceManager_waitForService(kJovInstance));
        if (binder.get() == nullptr || AIBinder_ping(binder.get()) != STATUS_DEAD_OBJECT ||
            (lastDead.get() != nullptr &&
             sim::ObjectId(binder.get()) == sim::ObjectId(lastDead.get()))) {
            return IJOV::fromBinder(binder);
        }
        lastDead = std::move(binder);
        if (!sim::WaitServiceManagerIdle(std::chrono::seconds(30))) return nullptr;
    }
}

struct Event {
    std::string name;
    int32_t arg1 = 0;
    int32_t arg2 = 0;
    std::vector<int32_t> values;
    bool onBinderThread = false;
    std::thread::id thread;
};

// A client callback object that records the events it gets.
class RecordingCallback : public BnJOVCallback {
public:
    ::ndk::ScopedAStatus OnJovEvents(const std::string& name, int32_t arg1, int32_t arg2,
                                     const std::vector<int32_t>& values) override {
        std::lock_guard<std::mutex> lock(mLock);
        mEvents.push_back(
            Event{name, arg1, arg2, values, sim::OnBinderThread(), std::this_thread::get_id()});
        mChanged.notify_all();
        return ::ndk::ScopedAStatus::ok();
    }

    bool WaitForEvents(size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, timeout, [&] { return mEvents.size() >= count; });
    }

    std::vector<Event> Events() {
        std::lock_guard<std::mutex> lock(mLock);
        return mEvents;
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<Event> mEvents;
};

inline const void* IdOf(const std::shared_ptr<IJOVCallback>& callback) {
    return sim::ObjectId(callback->asBinder().get());
}

// A fixture with the client's binder threads running and a fake service that is not started.
class FakeServiceFixture : public ::testing::Test {
protected:
    FakeServiceFixture() { ABinderProcess_startThreadPool(); }

    FakeJovService mService;
};

}  // namespace jovtest
