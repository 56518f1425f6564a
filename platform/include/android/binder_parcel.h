#pragma once

// AParcel: the data of a transaction, written and read in order.

#include <android/binder_status.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/cdefs.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

struct AIBinder;
typedef struct AIBinder AIBinder;

__BEGIN_DECLS

struct AParcel;
typedef struct AParcel AParcel;

// Frees a parcel that the caller owns (from AParcel_create or a reply of AIBinder_transact).
void AParcel_delete(AParcel* parcel) __INTRODUCED_IN(29);
AParcel* AParcel_create(void) __INTRODUCED_IN(31);

// Positions are byte offsets into the data, as AParcel_getDataPosition reports them.
binder_status_t AParcel_setDataPosition(const AParcel* parcel, int32_t position)
    __INTRODUCED_IN(29);
int32_t AParcel_getDataPosition(const AParcel* parcel) __INTRODUCED_IN(29);
int32_t AParcel_getDataSize(const AParcel* parcel) __INTRODUCED_IN(31);

// A null binder is allowed. Reading gives one strong reference that the caller owns, or null.
binder_status_t AParcel_writeStrongBinder(AParcel* parcel, AIBinder* binder) __INTRODUCED_IN(29);
binder_status_t AParcel_readStrongBinder(const AParcel* parcel, AIBinder** binder)
    __INTRODUCED_IN(29);

// Writing does not take ownership of fd (-1 writes a null descriptor). Reading gives a new fd that
// the caller owns (-1 for a null descriptor).
binder_status_t AParcel_writeParcelFileDescriptor(AParcel* parcel, int fd) __INTRODUCED_IN(29);
binder_status_t AParcel_readParcelFileDescriptor(const AParcel* parcel, int* fd)
    __INTRODUCED_IN(29);

// The status at the head of a reply. Writing a transport failure (EX_TRANSACTION_FAILED) writes
// nothing and returns its status, which then becomes the result of the transaction.
binder_status_t AParcel_writeStatusHeader(AParcel* parcel, const AStatus* status)
    __INTRODUCED_IN(29);
binder_status_t AParcel_readStatusHeader(const AParcel* parcel, AStatus** status)
    __INTRODUCED_IN(29);

// `string` is UTF-8 of `length` bytes (no NUL needed); a null `string` with length -1 writes a
// null string. A null `string` with any other length, or a negative length with a `string`, is
// STATUS_BAD_VALUE. Strings travel as UTF-16, converted without checking the UTF-8: each lead
// byte's top bits give its sequence length (a stray continuation byte counts as one byte, 0xF8
// and above as four) and the following bytes are taken as they are. Only a sequence cut off by
// the end of the string fails (STATUS_BAD_VALUE); bad continuation bytes, overlong forms, encoded
// surrogates and values above U+10FFFF are sent and arrive garbled. Here the garbled text follows
// that rule; it is not checked to match the platform's byte for byte.
binder_status_t AParcel_writeString(AParcel* parcel, const char* string, int32_t length)
    __INTRODUCED_IN(29);
// Asked for a buffer of `length` bytes including the NUL. A null string, and also a truncated one
// or the end of the data, is offered as length -1 with a null `buffer`: STATUS_OK when the
// allocator returns true, STATUS_UNEXPECTED_NULL when it returns false. Returns false to fail the
// read.
typedef bool (*AParcel_stringAllocator)(void* stringData, int32_t length, char** buffer);
binder_status_t AParcel_readString(const AParcel* parcel, void* stringData,
                                   AParcel_stringAllocator allocator) __INTRODUCED_IN(29);

binder_status_t AParcel_writeInt32(AParcel* parcel, int32_t value) __INTRODUCED_IN(29);
binder_status_t AParcel_writeUint32(AParcel* parcel, uint32_t value) __INTRODUCED_IN(29);
binder_status_t AParcel_writeInt64(AParcel* parcel, int64_t value) __INTRODUCED_IN(29);
binder_status_t AParcel_writeUint64(AParcel* parcel, uint64_t value) __INTRODUCED_IN(29);
binder_status_t AParcel_writeFloat(AParcel* parcel, float value) __INTRODUCED_IN(29);
binder_status_t AParcel_writeDouble(AParcel* parcel, double value) __INTRODUCED_IN(29);
binder_status_t AParcel_writeBool(AParcel* parcel, bool value) __INTRODUCED_IN(29);
binder_status_t AParcel_writeChar(AParcel* parcel, char16_t value) __INTRODUCED_IN(29);
binder_status_t AParcel_writeByte(AParcel* parcel, int8_t value) __INTRODUCED_IN(29);

binder_status_t AParcel_readInt32(const AParcel* parcel, int32_t* value) __INTRODUCED_IN(29);
binder_status_t AParcel_readUint32(const AParcel* parcel, uint32_t* value) __INTRODUCED_IN(29);
binder_status_t AParcel_readInt64(const AParcel* parcel, int64_t* value) __INTRODUCED_IN(29);
binder_status_t AParcel_readUint64(const AParcel* parcel, uint64_t* value) __INTRODUCED_IN(29);
binder_status_t AParcel_readFloat(const AParcel* parcel, float* value) __INTRODUCED_IN(29);
binder_status_t AParcel_readDouble(const AParcel* parcel, double* value) __INTRODUCED_IN(29);
binder_status_t AParcel_readBool(const AParcel* parcel, bool* value) __INTRODUCED_IN(29);
binder_status_t AParcel_readChar(const AParcel* parcel, char16_t* value) __INTRODUCED_IN(29);
binder_status_t AParcel_readByte(const AParcel* parcel, int8_t* value) __INTRODUCED_IN(29);

// Arrays: a null array with length -1 writes a null array; a length below -1, an array with a
// negative length and a null array with a positive length are STATUS_BAD_VALUE. The allocator is
// told the length (-1 for null) and returns false to fail the read; it sets *outBuffer to room for
// `length` elements (may be null for null or empty arrays). A read fails with STATUS_BAD_VALUE for
// a stored length below -1 and with STATUS_NO_MEMORY when the length exceeds the data left.
typedef bool (*AParcel_byteArrayAllocator)(void* arrayData, int32_t length, int8_t** outBuffer);
binder_status_t AParcel_writeByteArray(AParcel* parcel, const int8_t* arrayData, int32_t length)
    __INTRODUCED_IN(29);
binder_status_t AParcel_readByteArray(const AParcel* parcel, void* arrayData,
                                      AParcel_byteArrayAllocator allocator) __INTRODUCED_IN(29);

typedef bool (*AParcel_int32ArrayAllocator)(void* arrayData, int32_t length, int32_t** outBuffer);
binder_status_t AParcel_writeInt32Array(AParcel* parcel, const int32_t* arrayData, int32_t length)
    __INTRODUCED_IN(29);
binder_status_t AParcel_readInt32Array(const AParcel* parcel, void* arrayData,
                                       AParcel_int32ArrayAllocator allocator) __INTRODUCED_IN(29);

__END_DECLS
