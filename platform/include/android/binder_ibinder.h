#pragma once

// AIBinder: a binder object of this process, or a proxy of one that lives in another process.

#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/cdefs.h>
#include <sys/types.h>

__BEGIN_DECLS

typedef uint32_t transaction_code_t;
typedef uint32_t binder_flags_t;

enum {
    // The call returns at once; the callee runs it later and sends no reply.
    FLAG_ONEWAY = 0x01,
};

enum {
    FIRST_CALL_TRANSACTION = 0x00000001,
    LAST_CALL_TRANSACTION = 0x00ffffff,
};

// The behaviour of a kind of binder object (one per interface descriptor).
struct AIBinder_Class;
typedef struct AIBinder_Class AIBinder_Class;

struct AIBinder;
typedef struct AIBinder AIBinder;

struct AIBinder_Weak;
typedef struct AIBinder_Weak AIBinder_Weak;

struct AIBinder_DeathRecipient;
typedef struct AIBinder_DeathRecipient AIBinder_DeathRecipient;

// Makes the user data of a new object from the `args` given to AIBinder_new.
typedef void* (*AIBinder_Class_onCreate)(void* args);
// The last strong reference of the object is gone.
typedef void (*AIBinder_Class_onDestroy)(void* userData);
// Runs a transaction on the object (after the interface token was checked).
typedef binder_status_t (*AIBinder_Class_onTransact)(AIBinder* binder, transaction_code_t code,
                                                     const AParcel* in, AParcel* out);

// Null when any argument is null (onCreate and onDestroy included).
__attribute__((warn_unused_result)) AIBinder_Class* AIBinder_Class_define(
    const char* interfaceDescriptor, AIBinder_Class_onCreate onCreate,
    AIBinder_Class_onDestroy onDestroy, AIBinder_Class_onTransact onTransact) __INTRODUCED_IN(29);

typedef binder_status_t (*AIBinder_onDump)(AIBinder* binder, int fd, const char** args,
                                           uint32_t numArgs);
void AIBinder_Class_setOnDump(AIBinder_Class* clazz, AIBinder_onDump onDump) __INTRODUCED_IN(29);
const char* AIBinder_Class_getDescriptor(const AIBinder_Class* clazz) __INTRODUCED_IN(31);

// A new object of the class, with one strong reference that the caller owns.
__attribute__((warn_unused_result)) AIBinder* AIBinder_new(const AIBinder_Class* clazz, void* args)
    __INTRODUCED_IN(29);

// True for a proxy of an object of another process.
bool AIBinder_isRemote(const AIBinder* binder) __INTRODUCED_IN(29);
// The last known state: true for local objects, false once a remote's death was seen.
bool AIBinder_isAlive(const AIBinder* binder) __INTRODUCED_IN(29);
binder_status_t AIBinder_ping(AIBinder* binder) __INTRODUCED_IN(29);
binder_status_t AIBinder_dump(AIBinder* binder, int fd, const char** args, uint32_t numArgs)
    __INTRODUCED_IN(29);

// Links `recipient` to the death of a remote binder; its callback then runs once, with `cookie`,
// on a binder thread of this process. STATUS_INVALID_OPERATION for a local binder,
// STATUS_DEAD_OBJECT when the remote is already dead (nothing is then delivered).
binder_status_t AIBinder_linkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient,
                                     void* cookie) __INTRODUCED_IN(29);
// STATUS_NAME_NOT_FOUND when there is no such link, STATUS_DEAD_OBJECT when the binder died and
// its notice is being delivered.
binder_status_t AIBinder_unlinkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient,
                                       void* cookie) __INTRODUCED_IN(29);

// The caller of the transaction that runs on this thread (this process outside transactions).
uid_t AIBinder_getCallingUid(void) __INTRODUCED_IN(29);
pid_t AIBinder_getCallingPid(void) __INTRODUCED_IN(29);

// Null is ignored. incStrong needs an existing strong reference.
void AIBinder_incStrong(AIBinder* binder) __INTRODUCED_IN(29);
void AIBinder_decStrong(AIBinder* binder) __INTRODUCED_IN(29);
// -1 for null.
int32_t AIBinder_debugGetRefCount(AIBinder* binder) __INTRODUCED_IN(29);

// Binds a binder to a class: a remote one when the descriptors match, a local one when it was
// made with that very class. False for null, a mismatch or a dead remote.
bool AIBinder_associateClass(AIBinder* binder, const AIBinder_Class* clazz) __INTRODUCED_IN(29);
const AIBinder_Class* AIBinder_getClass(AIBinder* binder) __INTRODUCED_IN(29);
// The user data of a local object; null for remote binders.
void* AIBinder_getUserData(AIBinder* binder) __INTRODUCED_IN(29);

// A parcel for the next transaction on the binder (it writes the interface token).
binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in) __INTRODUCED_IN(29);
// Takes ownership of *in (set to null). *in must come from AIBinder_prepareTransaction on this
// same binder, else STATUS_BAD_VALUE and nothing is sent. On success *out is the reply that the
// caller owns (for oneway calls, an empty parcel). Blocks until the callee replies, unless oneway.
// A handler's status outside the known set arrives as STATUS_UNKNOWN_ERROR.
binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code, AParcel** in,
                                  AParcel** out, binder_flags_t flags) __INTRODUCED_IN(29);

__attribute__((warn_unused_result)) AIBinder_Weak* AIBinder_Weak_new(AIBinder* binder)
    __INTRODUCED_IN(29);
void AIBinder_Weak_delete(AIBinder_Weak* weakBinder) __INTRODUCED_IN(29);
// A strong reference that the caller owns, or null when the binder is gone.
__attribute__((warn_unused_result)) AIBinder* AIBinder_Weak_promote(AIBinder_Weak* weakBinder)
    __INTRODUCED_IN(29);

typedef void (*AIBinder_DeathRecipient_onBinderDied)(void* cookie);
typedef void (*AIBinder_DeathRecipient_onBinderUnlinked)(void* cookie);

// Null for a null callback. One recipient may be linked to many binders.
__attribute__((warn_unused_result)) AIBinder_DeathRecipient* AIBinder_DeathRecipient_new(
    AIBinder_DeathRecipient_onBinderDied onBinderDied) __INTRODUCED_IN(29);
// Runs once per link made afterwards, when the link ends for any reason (after the death
// callback, after unlinking or deleting the recipient, or while a failing link returns).
void AIBinder_DeathRecipient_setOnUnlinked(AIBinder_DeathRecipient* recipient,
                                           AIBinder_DeathRecipient_onBinderUnlinked onUnlinked)
    __INTRODUCED_IN(33);
// Drops every link of the recipient. Null is ignored.
void AIBinder_DeathRecipient_delete(AIBinder_DeathRecipient* recipient) __INTRODUCED_IN(29);

__END_DECLS
