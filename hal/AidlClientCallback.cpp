/*
 * Passes the numbers and values of each service event straight to the host function fixed at
 * construction; the event's name is dropped.
 */
#include "AidlClientCallback.h"

AidlClientCallback::AidlClientCallback(JovEventCallback callback) : mCallback(callback) {}

AidlClientCallback::~AidlClientCallback() {}

ndk::ScopedAStatus AidlClientCallback::OnJovEvents(const std::string& /*name*/, int32_t arg1,
                                                   int32_t arg2,
                                                   const std::vector<int32_t>& values) {
    // With a null function the event is discarded, yet the service still gets success.
    if (mCallback != nullptr) {
        mCallback(arg1, arg2, values);
    }
    return ndk::ScopedAStatus(AStatus_newOk());
}
