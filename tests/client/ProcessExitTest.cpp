// The process exits (and the library's static state is torn down) while the service dies and
// the death notice runs on a binder thread: no crash and no hang, in many child processes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "ClientTestUtils.h"

namespace jovtest {
namespace {

class ProcessExitTest : public ::testing::Test {
protected:
    void SetUp() override { ABinderProcess_startThreadPool(); }
};

void SpinFor(std::chrono::microseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
    }
}

// Runs in the child: sets up callbacks and commands, then exits while one thread kills (and
// perhaps restarts) the service and another keeps calling in.
[[noreturn]] void ExitWhileTheServiceDies(int round) {
    alarm(60);  // a hang ends the child with SIGALRM, which fails the expectation
    // Left alive, and reachable, while the process ends.
    static FakeJovService* service = new FakeJovService();
    service->Start();
    if (JovSetCallback("alpha", EventF) != 0 || JovSetCallback("beta", EventG) != 0 ||
        JovRunCommandInt("app", "motion-on", 3, 1) != 0 ||
        JovRunCommandStr("svc", "camera-on", "0,1") != 0) {
        std::_Exit(3);
    }
    static std::atomic<bool>* go = new std::atomic<bool>(false);
    std::thread([round] {
        while (!go->load()) {
        }
        switch (round % 3) {
            case 0:
                service->Kill();
                break;
            case 1:
                service->Restart();
                break;
            default:
                service->Kill();
                SpinFor(std::chrono::microseconds(500));
                service->Start();
                break;
        }
    }).detach();
    std::thread([] {
        while (!go->load()) {
        }
        for (;;) {
            JovRunCommandInt("app", "camera-on", 1, 1);
            JovMotionEnable(0);
        }
    }).detach();
    go->store(true);
    SpinFor(std::chrono::microseconds((round * 397) % 5000));
    std::exit(0);
}

TEST_F(ProcessExitTest, ExitWhileTheServiceDiesNeitherCrashesNorHangs) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EXIT(ExitWhileTheServiceDies(round), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace jovtest
