// A host's own implementation of the library's service interface IJovHalWrapper, as a host
// writes one to stand in for the service in its own code: it needs only the installed
// IJovHalWrapper.h and the library (the destructor, vtable and typeinfo of the base class live
// there). Used through a base pointer and destroyed through it.
#include <IJovHalWrapper.h>

#include <cstdio>
#include <memory>
#include <typeinfo>
#include <vector>

namespace {

int g_destroyed = 0;

class CannedWrapper : public IJovHalWrapper {
public:
    ~CannedWrapper() override { ++g_destroyed; }

    bool Connect(DeathNotifyFn /*notify*/) override { return mConnected = true; }
    void Disconnect() override { mConnected = false; }
    int SetJOVCallback(const char* /*name*/, JovEventCallback /*fn*/) override { return 0; }
    int RunJOVCommand(const char* /*caller*/, const char* /*cmd*/, const uint8_t* data, int len,
                      std::vector<uint8_t>& out) override {
        out.assign(data, data + len);
        return mConnected ? len : -1;
    }
    int GetJOVData(const char* /*name*/, int arg, std::vector<uint8_t>& out) override {
        out.assign(1, static_cast<uint8_t>(arg));
        return 0;
    }
    int SendFmqData(uint8_t* /*data*/, int /*len*/) override { return 1; }

private:
    bool mConnected = false;
};

int Fail(const char* what) {
    std::fprintf(stderr, "consumer_wrapper: %s\n", what);
    return 1;
}

}  // namespace

int main() {
    {
        std::unique_ptr<IJovHalWrapper> wrapper = std::make_unique<CannedWrapper>();
        if (!wrapper->Connect(nullptr)) return Fail("Connect failed");
        const uint8_t payload[] = {4, 5, 6};
        std::vector<uint8_t> out;
        if (wrapper->RunJOVCommand("consumer", "echo", payload, 3, out) != 3 ||
            out != std::vector<uint8_t>({4, 5, 6})) {
            return Fail("RunJOVCommand did not reach the derived class");
        }
        // The base class's own virtual operation, not overridden here.
        if (wrapper->LastCommandMetDeadService()) return Fail("LastCommandMetDeadService is true");
        if (dynamic_cast<CannedWrapper*>(wrapper.get()) == nullptr ||
            typeid(*wrapper) != typeid(CannedWrapper)) {
            return Fail("the derived class's type is not seen through the base class");
        }
    }
    if (g_destroyed != 1) return Fail("destroying through the base class missed the derived class");
    std::printf("consumer_wrapper: a class derived from IJovHalWrapper works through the base\n");
    return 0;
}
