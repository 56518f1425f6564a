// AStatus: the result of an AIDL call.

#include <android/binder_status.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "Internal.h"

// Carries the outcome of a call as an exception, a code whose meaning depends on that exception,
// and a message. The factories funnel into Make, which gives every EX_NONE result the one shared
// ok object and anything else a fresh heap object that the caller must release with
// AStatus_delete. Codes are folded into the known sets by PruneException and PruneStatus, partly
// on creation and partly on reading, so a status built from a reply can hold a raw exception that
// the getter reports differently. The getters accept null, and nothing changes a status once its
// factory has returned it.
struct AStatus {
    // As made, or as read from a reply: an exception read from a reply may be outside the known
    // set, and the getters fold it.
    binder_exception_t exception = EX_NONE;
    int32_t errorCode = 0;  // service-specific error or transport status
    std::string message;
};

namespace {

// One shared ok status, as the platform hands out; AStatus_delete ignores it.
AStatus* OkStatus() {
    // Initialised once even when threads race here, and never freed, so comparing a pointer with
    // it stays valid for the life of the program. Nothing may write to it, since every holder of
    // an ok status shares it.
    static AStatus* ok = new AStatus();
    return ok;
}

bool IsKnownStatus(binder_status_t status) {
    switch (status) {
        case STATUS_OK:
        case STATUS_UNKNOWN_ERROR:
        case STATUS_NO_MEMORY:
        case STATUS_INVALID_OPERATION:
        case STATUS_BAD_VALUE:
        case STATUS_BAD_TYPE:
        case STATUS_NAME_NOT_FOUND:
        case STATUS_PERMISSION_DENIED:
        case STATUS_NO_INIT:
        case STATUS_ALREADY_EXISTS:
        case STATUS_DEAD_OBJECT:
        case STATUS_FAILED_TRANSACTION:
        case STATUS_BAD_INDEX:
        case STATUS_NOT_ENOUGH_DATA:
        case STATUS_WOULD_BLOCK:
        case STATUS_TIMED_OUT:
        case STATUS_UNKNOWN_TRANSACTION:
        case STATUS_FDS_NOT_ALLOWED:
        case STATUS_UNEXPECTED_NULL:
            return true;
        default:
            return false;
    }
}

bool IsKnownException(binder_exception_t exception) {
    // The codes are negative and run without gaps from EX_NONE (0) down to EX_PARCELABLE (-9);
    // EX_TRANSACTION_FAILED (-129) stands apart and needs its own test. So -8 is known, while 1
    // and -20 are not.
    return (exception <= EX_NONE && exception >= EX_PARCELABLE) ||
           exception == EX_TRANSACTION_FAILED;
}

binder_exception_t PruneException(binder_exception_t exception) {
    return IsKnownException(exception) ? exception : EX_TRANSACTION_FAILED;
}

// Unknown codes are shown as their number.
std::string ExceptionName(binder_exception_t exception) {
    switch (exception) {
        case EX_NONE:
            return "EX_NONE";
        case EX_SECURITY:
            return "EX_SECURITY";
        case EX_BAD_PARCELABLE:
            return "EX_BAD_PARCELABLE";
        case EX_ILLEGAL_ARGUMENT:
            return "EX_ILLEGAL_ARGUMENT";
        case EX_NULL_POINTER:
            return "EX_NULL_POINTER";
        case EX_ILLEGAL_STATE:
            return "EX_ILLEGAL_STATE";
        case EX_NETWORK_MAIN_THREAD:
            return "EX_NETWORK_MAIN_THREAD";
        case EX_UNSUPPORTED_OPERATION:
            return "EX_UNSUPPORTED_OPERATION";
        case EX_SERVICE_SPECIFIC:
            return "EX_SERVICE_SPECIFIC";
        case EX_PARCELABLE:
            return "EX_PARCELABLE";
        case EX_TRANSACTION_FAILED:
            return "EX_TRANSACTION_FAILED";
        default:
            return std::to_string(exception);
    }
}

// The platform's names for statuses (those of its status_t, without "STATUS_"); anything else is
// shown as its number and the text of its errno.
std::string StatusName(binder_status_t status) {
    switch (status) {
        case STATUS_OK:
            return "OK";
        case STATUS_UNKNOWN_ERROR:
            return "UNKNOWN_ERROR";
        case STATUS_NO_MEMORY:
            return "NO_MEMORY";
        case STATUS_INVALID_OPERATION:
            return "INVALID_OPERATION";
        case STATUS_BAD_VALUE:
            return "BAD_VALUE";
        case STATUS_BAD_TYPE:
            return "BAD_TYPE";
        case STATUS_NAME_NOT_FOUND:
            return "NAME_NOT_FOUND";
        case STATUS_PERMISSION_DENIED:
            return "PERMISSION_DENIED";
        case STATUS_NO_INIT:
            return "NO_INIT";
        case STATUS_ALREADY_EXISTS:
            return "ALREADY_EXISTS";
        case STATUS_DEAD_OBJECT:
            return "DEAD_OBJECT";
        case STATUS_FAILED_TRANSACTION:
            return "FAILED_TRANSACTION";
        case STATUS_BAD_INDEX:
            return "BAD_INDEX";
        case STATUS_NOT_ENOUGH_DATA:
            return "NOT_ENOUGH_DATA";
        case STATUS_WOULD_BLOCK:
            return "WOULD_BLOCK";
        case STATUS_TIMED_OUT:
            return "TIMED_OUT";
        case STATUS_UNKNOWN_TRANSACTION:
            return "UNKNOWN_TRANSACTION";
        case STATUS_FDS_NOT_ALLOWED:
            return "FDS_NOT_ALLOWED";
        case STATUS_UNEXPECTED_NULL:
            return "UNEXPECTED_NULL";
        default:
            // Statuses outside the named ones are negated errno values, so the sign is flipped for
            // strerror: -5 looks up errno 5. STATUS_UNKNOWN_ERROR, the lowest int32_t, cannot be
            // negated and must keep its own case above.
            return std::to_string(status) + " (" + std::strerror(-status) + ")";
    }
}

AStatus* Make(binder_exception_t exception, int32_t errorCode, const char* message) {
    // The code and message are dropped for EX_NONE, as the shared object has no room for either.
    if (exception == EX_NONE) return OkStatus();
    AStatus* status = new AStatus();
    status->exception = exception;
    status->errorCode = errorCode;
    if (message != nullptr) status->message = message;
    return status;
}

AStatus* FromException(binder_exception_t exception, const char* message) {
    exception = PruneException(exception);
    // Tested after the folding, so an unknown exception such as -20 also gets a transport status,
    // and AStatus_getStatus reports a failure for it instead of STATUS_OK.
    if (exception == EX_TRANSACTION_FAILED) {
        return Make(EX_TRANSACTION_FAILED, STATUS_FAILED_TRANSACTION, message);
    }
    return Make(exception, 0, message);
}

}  // namespace

namespace sim {
namespace internal {

binder_status_t PruneStatus(binder_status_t status) {
    return IsKnownStatus(status) ? status : STATUS_UNKNOWN_ERROR;
}

// Keeps the exception unfolded, unlike FromException: for -20 the description shows -20, while
// AStatus_getExceptionCode gives EX_TRANSACTION_FAILED. The service-specific value counts only
// with EX_SERVICE_SPECIFIC.
AStatus* StatusFromReply(binder_exception_t exception, int32_t serviceSpecific,
                         const std::string& message) {
    AStatus* status =
        Make(exception, exception == EX_SERVICE_SPECIFIC ? serviceSpecific : 0, nullptr);
    // For EX_NONE, Make returned the shared ok status, which must not take this reply's message.
    if (status != OkStatus()) status->message = message;
    return status;
}

}  // namespace internal
}  // namespace sim

AStatus* AStatus_newOk() {
    return OkStatus();
}

AStatus* AStatus_fromExceptionCode(binder_exception_t exception) {
    return FromException(exception, nullptr);
}

AStatus* AStatus_fromExceptionCodeWithMessage(binder_exception_t exception, const char* message) {
    return FromException(exception, message);
}

AStatus* AStatus_fromServiceSpecificError(int32_t serviceSpecific) {
    // A code of 0 still makes a failed status, because AStatus_isOk looks at the exception alone.
    return Make(EX_SERVICE_SPECIFIC, serviceSpecific, nullptr);
}

AStatus* AStatus_fromServiceSpecificErrorWithMessage(int32_t serviceSpecific, const char* message) {
    return Make(EX_SERVICE_SPECIFIC, serviceSpecific, message);
}

AStatus* AStatus_fromStatus(binder_status_t status) {
    // Without this, STATUS_OK would be wrapped in EX_TRANSACTION_FAILED and count as a failure.
    if (status == STATUS_OK) return OkStatus();
    return Make(EX_TRANSACTION_FAILED, sim::internal::PruneStatus(status), nullptr);
}

bool AStatus_isOk(const AStatus* status) {
    return status != nullptr && status->exception == EX_NONE;
}

binder_exception_t AStatus_getExceptionCode(const AStatus* status) {
    // Null reads as EX_NONE here, although AStatus_isOk returns false for it.
    return status != nullptr ? PruneException(status->exception) : EX_NONE;
}

int32_t AStatus_getServiceSpecificError(const AStatus* status) {
    // The stored code is a transport status under EX_TRANSACTION_FAILED, so it is returned only
    // for the exception that gives it this meaning.
    return status != nullptr && status->exception == EX_SERVICE_SPECIFIC ? status->errorCode : 0;
}

binder_status_t AStatus_getStatus(const AStatus* status) {
    return status != nullptr && status->exception == EX_TRANSACTION_FAILED
               ? sim::internal::PruneStatus(status->errorCode)
               : STATUS_OK;
}

const char* AStatus_getMessage(const AStatus* status) {
    // The text belongs to the status and is valid only until AStatus_delete.
    return status != nullptr ? status->message.c_str() : "";
}

const char* AStatus_getDescription(const AStatus* status) {
    std::string text;
    if (status == nullptr || status->exception == EX_NONE) {
        text = "No error";
    } else {
        // Uses the stored exception, not the folded one. Service-specific error 7 with message
        // "busy" gives "Status(-8, EX_SERVICE_SPECIFIC): '7: busy'"; an exception without code or
        // message ends in empty quotes.
        text = "Status(" + std::to_string(status->exception) + ", " +
               ExceptionName(status->exception) + "): '";
        if (status->exception == EX_SERVICE_SPECIFIC) {
            text += std::to_string(status->errorCode) + ": ";
        } else if (status->exception == EX_TRANSACTION_FAILED) {
            text += StatusName(status->errorCode) + ": ";
        }
        text += status->message + "'";
    }
    // The caller owns this copy and must return it through AStatus_deleteDescription, which
    // matches the array new. The extra byte holds the terminating zero.
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

void AStatus_deleteDescription(const char* description) {
    delete[] description;
}

void AStatus_delete(AStatus* status) {
    // Null passes the test and is harmless to delete.
    if (status != OkStatus()) delete status;
}
