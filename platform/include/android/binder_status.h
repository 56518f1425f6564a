#pragma once

// Status and exception codes of binder transactions, and AStatus, the result of an AIDL call.

#include <errno.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/cdefs.h>

// Off bionic nothing is version-gated: every call is available.
#ifndef __INTRODUCED_IN
#define __INTRODUCED_IN(api_level)
#endif
#ifndef __ANDROID_API__
#define __ANDROID_API__ 10000
#endif

__BEGIN_DECLS

enum {
    STATUS_OK = 0,

    STATUS_UNKNOWN_ERROR = (-2147483647 - 1),
    STATUS_NO_MEMORY = -ENOMEM,
    STATUS_INVALID_OPERATION = -ENOSYS,
    STATUS_BAD_VALUE = -EINVAL,
    STATUS_BAD_TYPE = (STATUS_UNKNOWN_ERROR + 1),
    STATUS_NAME_NOT_FOUND = -ENOENT,
    STATUS_PERMISSION_DENIED = -EPERM,
    STATUS_NO_INIT = -ENODEV,
    STATUS_ALREADY_EXISTS = -EEXIST,
    STATUS_DEAD_OBJECT = -EPIPE,
    STATUS_FAILED_TRANSACTION = (STATUS_UNKNOWN_ERROR + 2),
    STATUS_BAD_INDEX = -EOVERFLOW,
    STATUS_NOT_ENOUGH_DATA = -ENODATA,
    STATUS_WOULD_BLOCK = -EWOULDBLOCK,
    STATUS_TIMED_OUT = -ETIMEDOUT,
    STATUS_UNKNOWN_TRANSACTION = -EBADMSG,
    STATUS_FDS_NOT_ALLOWED = (STATUS_UNKNOWN_ERROR + 7),
    STATUS_UNEXPECTED_NULL = (STATUS_UNKNOWN_ERROR + 8),
};

// A low-level status: STATUS_OK or one of the errors above.
typedef int32_t binder_status_t;

enum {
    EX_NONE = 0,
    EX_SECURITY = -1,
    EX_BAD_PARCELABLE = -2,
    EX_ILLEGAL_ARGUMENT = -3,
    EX_NULL_POINTER = -4,
    EX_ILLEGAL_STATE = -5,
    EX_NETWORK_MAIN_THREAD = -6,
    EX_UNSUPPORTED_OPERATION = -7,
    EX_SERVICE_SPECIFIC = -8,
    EX_PARCELABLE = -9,
    // The transaction itself failed; the status code says why.
    EX_TRANSACTION_FAILED = -129,
};

// An exception code: EX_NONE or one of the exceptions above.
typedef int32_t binder_exception_t;

// The result of a call: an exception code, a service-specific error or a transport status, and a
// message. Every constructor returns an object that the caller owns and frees with AStatus_delete.
struct AStatus;
typedef struct AStatus AStatus;

__attribute__((warn_unused_result)) AStatus* AStatus_newOk(void) __INTRODUCED_IN(29);
// EX_NONE gives an ok status. EX_TRANSACTION_FAILED, and any code outside the known set, gives
// EX_TRANSACTION_FAILED with STATUS_FAILED_TRANSACTION.
__attribute__((warn_unused_result)) AStatus* AStatus_fromExceptionCode(binder_exception_t exception)
    __INTRODUCED_IN(29);
__attribute__((warn_unused_result)) AStatus* AStatus_fromExceptionCodeWithMessage(
    binder_exception_t exception, const char* message) __INTRODUCED_IN(29);
// EX_SERVICE_SPECIFIC with the given code (not ok, even for 0).
__attribute__((warn_unused_result)) AStatus* AStatus_fromServiceSpecificError(
    int32_t serviceSpecific) __INTRODUCED_IN(29);
__attribute__((warn_unused_result)) AStatus* AStatus_fromServiceSpecificErrorWithMessage(
    int32_t serviceSpecific, const char* message) __INTRODUCED_IN(29);
// STATUS_OK gives an ok status; anything else EX_TRANSACTION_FAILED with that status (values that
// are not binder statuses become STATUS_UNKNOWN_ERROR).
__attribute__((warn_unused_result)) AStatus* AStatus_fromStatus(binder_status_t status)
    __INTRODUCED_IN(29);

bool AStatus_isOk(const AStatus* status) __INTRODUCED_IN(29);
// An exception outside the known set (as a reply may carry one) reads as EX_TRANSACTION_FAILED.
binder_exception_t AStatus_getExceptionCode(const AStatus* status) __INTRODUCED_IN(29);
// The code of an EX_SERVICE_SPECIFIC status, else 0.
int32_t AStatus_getServiceSpecificError(const AStatus* status) __INTRODUCED_IN(29);
// The status of an EX_TRANSACTION_FAILED status, else STATUS_OK.
binder_status_t AStatus_getStatus(const AStatus* status) __INTRODUCED_IN(29);
// Never null; "" when there is no message. Lives as long as the status.
const char* AStatus_getMessage(const AStatus* status) __INTRODUCED_IN(29);
// A readable description, naming statuses as the platform does ("DEAD_OBJECT"); free it with
// AStatus_deleteDescription.
__attribute__((warn_unused_result)) const char* AStatus_getDescription(const AStatus* status)
    __INTRODUCED_IN(30);
void AStatus_deleteDescription(const char* description) __INTRODUCED_IN(30);
void AStatus_delete(AStatus* status) __INTRODUCED_IN(29);

__END_DECLS
