#pragma once

#include <aidl/vendor/vantu/hardware/jov/BnJOVCallback.h>

#include <cstdint>
#include <string>
#include <vector>

#include "JovTypes.h"

// The binder object through which the service delivers events to one host function. Made for
// each registration and never reused; it holds nothing of the wrapper or the front end, so the
// service may keep it as long as it likes.
class AidlClientCallback : public aidl::vendor::vantu::hardware::jov::BnJOVCallback {
public:
    explicit AidlClientCallback(JovEventCallback callback);
    ~AidlClientCallback() override;

    // Runs on a binder thread with no lock of the library held; the host function runs there too.
    // Always answers success: the host function has no result.
    ndk::ScopedAStatus OnJovEvents(const std::string& name, int32_t arg1, int32_t arg2,
                                   const std::vector<int32_t>& values) override;

private:
    const JovEventCallback mCallback;
};
