#pragma once

// The service manager: registered services by instance name ("<descriptor>/<instance>").

#include <android/binder_ibinder.h>
#include <android/binder_status.h>

__BEGIN_DECLS

// Registers `binder` (the service manager keeps its own reference). EX_NONE on success,
// EX_ILLEGAL_ARGUMENT for null arguments and for a name that is not a valid service name (empty,
// longer than 127 bytes, or with characters other than letters, digits and "_-./").
binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance)
    __INTRODUCED_IN(29);

// The three getters give one strong reference that the caller owns; a service of the caller's
// own process comes back as the local binder.

// Does not wait; null when nothing is registered.
AIBinder* AServiceManager_checkService(const char* instance) __INTRODUCED_IN(29);
// Waits a few seconds for the service.
__attribute__((deprecated("use AServiceManager_waitForService or AServiceManager_checkService")))
AIBinder*
AServiceManager_getService(const char* instance) __INTRODUCED_IN(29);
// Blocks until the service is registered (no time-out); null only on failure, at once for a name
// that is not a valid service name.
AIBinder* AServiceManager_waitForService(const char* instance) __INTRODUCED_IN(31);
// True when the device manifest declares the instance. Does not wait.
bool AServiceManager_isDeclared(const char* instance) __INTRODUCED_IN(31);

__END_DECLS
