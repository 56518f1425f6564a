// A host class derived from the library's binder wrapper AidlJovHalWrapper, which counts the
// commands it passes on, tested against the simulated service: the wrapper's constructor,
// destructor and operations come from the library.
#include <AidlJovHalWrapper.h>
#include <FakeJovService.h>
#include <android/binder_process.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

class CountingWrapper : public AidlJovHalWrapper {
public:
    int RunJOVCommand(const char* caller, const char* cmd, const uint8_t* data, int len,
                      std::vector<uint8_t>& out) override {
        ++commands;
        return AidlJovHalWrapper::RunJOVCommand(caller, cmd, data, len, out);
    }

    int commands = 0;
};

int Fail(const char* what) {
    std::fprintf(stderr, "consumer_aidl_wrapper: %s\n", what);
    return 1;
}

}  // namespace

int main() {
    ABinderProcess_startThreadPool();
    jovtest::FakeJovService service;
    service.Start();
    service.SetCommandOutput({7, 8});

    auto counting = std::make_unique<CountingWrapper>();
    CountingWrapper& wrapper = *counting;
    std::unique_ptr<IJovHalWrapper> base = std::move(counting);
    if (!base->Connect(nullptr)) return Fail("Connect failed");
    const uint8_t payload[] = {1};
    std::vector<uint8_t> out;
    if (base->RunJOVCommand("consumer", "motion-on", payload, 1, out) != 0) {
        return Fail("RunJOVCommand failed");
    }
    if (wrapper.commands != 1 || out != std::vector<uint8_t>({7, 8})) {
        return Fail("the command did not pass through the derived class to the service");
    }
    if (service.RunCommandCalls().size() != 1) return Fail("the service did not get the command");
    base->Disconnect();
    base.reset();
    std::printf(
        "consumer_aidl_wrapper: a class derived from AidlJovHalWrapper reached the service\n");
    return 0;
}
