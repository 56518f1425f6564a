// What the simulator tells a host test that has left out a step: a death link made before the
// binder thread pool is started, and a call made before the fake service is started. Both are
// warnings on standard error, each printed once.

#include <unistd.h>

#include <cstdio>
#include <future>

#include "TestingUtil.h"

namespace jovtest {
namespace {

constexpr const char kNoPoolWarning[] = "has not called ABinderProcess_startThreadPool()";
constexpr const char kNotStartedWarning[] = "declares but has not started: call Start()";

// Standard error goes to a temporary file while it lives.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        mSaved = dup(STDERR_FILENO);
        mFile = std::tmpfile();
        dup2(fileno(mFile), STDERR_FILENO);
    }
    ~StderrCapture() {
        std::fflush(stderr);
        dup2(mSaved, STDERR_FILENO);
        close(mSaved);
        std::fclose(mFile);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string Text() {
        std::fflush(stderr);
        std::string text;
        char buffer[4096];
        ssize_t n;
        for (off_t at = 0; (n = pread(fileno(mFile), buffer, sizeof(buffer), at)) > 0; at += n) {
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }
    size_t Count(const std::string& what) {
        const std::string text = Text();
        size_t count = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++count;
        }
        return count;
    }
    bool WaitFor(const std::string& what, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (Count(what) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

private:
    int mSaved = -1;
    FILE* mFile = nullptr;
};

std::atomic<int> g_deaths{0};
void OnDied(void* /*cookie*/) {
    ++g_deaths;
}

// Links two recipients to the registered service's death; every link succeeds.
void LinkTwice(AIBinder_DeathRecipient* recipient, ::ndk::SpAIBinder* binder) {
    binder->set(AServiceManager_waitForService(kJovInstance));
    ASSERT_NE(binder->get(), nullptr);
    static int cookies[2];
    for (int& cookie : cookies) {
        EXPECT_EQ(AIBinder_linkToDeath(binder->get(), recipient, &cookie), STATUS_OK);
    }
}

TEST(SimulatorWarningsTest, DeathLinkWithoutThreadPoolWarnsOnceAndTheNoticesWaitForThePool) {
    FakeJovService service;
    service.Start();
    StderrCapture err;
    AIBinder_DeathRecipient* recipient = AIBinder_DeathRecipient_new(OnDied);
    ::ndk::SpAIBinder binder;
    LinkTwice(recipient, &binder);
    EXPECT_EQ(err.Count(kNoPoolWarning), 1u) << err.Text();

    service.Kill();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(g_deaths.load(), 0) << "no binder thread, no notice";
    ABinderProcess_startThreadPool();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (g_deaths.load() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(g_deaths.load(), 2) << "the notices follow once the pool runs";
    EXPECT_EQ(err.Count(kNoPoolWarning), 1u) << err.Text();
    AIBinder_DeathRecipient_delete(recipient);
}

TEST(SimulatorWarningsTest, DeathLinkWithThreadPoolSaysNothing) {
    ABinderProcess_startThreadPool();
    FakeJovService service;
    service.Start();
    StderrCapture err;
    AIBinder_DeathRecipient* recipient = AIBinder_DeathRecipient_new(OnDied);
    ::ndk::SpAIBinder binder;
    LinkTwice(recipient, &binder);
    EXPECT_EQ(err.Count(kNoPoolWarning), 0u) << err.Text();
    AIBinder_DeathRecipient_delete(recipient);
}

// A wait for an instance that was never started is reported after about a second, once, and the
// call goes on when the instance starts. A wait after a kill is the test's own: nothing is said.
TEST(SimulatorWarningsTest, CallBeforeStartIsReportedOnceAndGoesOnAtTheStart) {
    ABinderProcess_startThreadPool();
    struct Case {
        const char* what;
        bool startedBefore;
    };
    for (const Case& c : {Case{"never started", false}, Case{"started, then killed", true}}) {
        SCOPED_TRACE(c.what);
        StderrCapture err;
        FakeJovService service;
        if (c.startedBefore) {
            service.Start();
            service.Kill();
            ASSERT_TRUE(sim::WaitServiceManagerIdle(30s));
        }
        const auto began = std::chrono::steady_clock::now();
        auto call = std::async(std::launch::async, [] { return ConnectJov(); });
        if (c.startedBefore) {
            EXPECT_FALSE(err.WaitFor(kNotStartedWarning, 2500ms)) << err.Text();
        } else {
            ASSERT_TRUE(err.WaitFor(kNotStartedWarning, 30s));
            EXPECT_GE(std::chrono::steady_clock::now() - began, 900ms);
            EXPECT_EQ(call.wait_for(0s), std::future_status::timeout) << "still waiting";
        }
        service.Start();
        ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
        EXPECT_NE(call.get(), nullptr);
        EXPECT_EQ(err.Count(kNotStartedWarning), c.startedBefore ? 0u : 1u) << err.Text();
    }
}

}  // namespace
}  // namespace jovtest
