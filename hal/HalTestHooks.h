#pragma once

// Hooks of the test build of the wrapper (JOV_TEST_HOOKS): they let a test see the wrapper
// between two of its steps. The library as shipped has none.

// Called by a queue write that found no room, once it is ready to be woken by the death notice
// and before its first wait. Runs with the caller's g_clientLock held: it must not call the
// library.
extern void (*g_jovWriteWaitsForRoomHook)();
