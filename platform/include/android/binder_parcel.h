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

// `string` is UTF-8 of `length` bytes (no NUL needed); length -1 writes a null string. Strings
// travel as UTF-16, so malformed UTF-8 fails with STATUS_BAD_VALUE.
binder_status_t AParcel_writeString(AParcel* parcel, const char* string, int32_t length)
    __INTRODUCED_IN(29);
// Asked for a buffer of `length` bytes including the NUL (-1 for a null string). Returns false
// to fail the read.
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

// Arrays: length -1 writes a null array. The allocator is told the length (-1 for null) and
// returns false to fail the read; it sets *outBuffer to room for `length` elements (may be null
// for null or empty arrays).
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
