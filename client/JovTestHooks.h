#pragma once

// Hooks of the test build of the front end (JOV_TEST_HOOKS): they let a test hold the library
// between two of its steps. The library as shipped has none.

// Called by a feature switch after its fetch has answered with a value, before the value is
// cached; `dataName` is the datum fetched. Runs without g_clientLock.
extern void (*g_jovSwitchFetchedHook)(const char* dataName);

// Called by a feature switch whose flag was false, between its two stores before the fetch: the
// value 0 is stored, the flag not yet. Runs without g_clientLock.
extern void (*g_jovSwitchFetchBeginsHook)(const char* dataName);

// Called by a death notice once it has announced its recovery, before it waits for
// g_clientLock. Runs on the notice's binder thread, without the lock.
extern void (*g_jovRecoveryAnnouncedHook)();

// Called by an entry point each time it goes to sleep because a recovery is due. Runs with the
// lock's own small gate mutex held: it must return at once, without calling the library.
extern void (*g_jovEntryPointSleepsHook)();
