/*
 * Lets a binder class supply a function that serves shell commands, given descriptors for input,
 * output and errors and an argument vector with its count.
 */
#pragma once

// Shell commands on binder objects (platform and vendor builds).

#include <android/binder_ibinder.h>

__BEGIN_DECLS

typedef binder_status_t (*AIBinder_handleShellCommand)(AIBinder* binder, int in, int out, int err,
                                                       const char** argv, uint32_t argc);
void AIBinder_Class_setHandleShellCommand(AIBinder_Class* clazz,
                                          AIBinder_handleShellCommand handleShellCommand)
    __INTRODUCED_IN(30);

__END_DECLS
