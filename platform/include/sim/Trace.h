#pragma once

// A process-wide trace of the platform calls that tests check (service manager, death links, fast
// message queues and event flags). Test-facing; not on Android.

#include <string>
#include <vector>

namespace sim {

enum class TraceKind {
    kIsDeclared,       // name, result (1 declared / 0)
    kWaitForService,   // name, object: the binder returned
    kCheckService,     // name, object
    kGetService,       // name, object
    kAddService,       // name, object, result: the exception code
    kLinkToDeath,      // object: the binder, cookie, result: the status
    kUnlinkToDeath,    // object: the binder, cookie, result: the status
    kDeathDelivered,   // object: the binder, cookie
    kQueueCreate,      // object: the queue, result: 1 valid / 0 invalid
    kQueueDestroy,     // object: the queue
    kEventFlagCreate,  // object: the flag, result: the status
    kEventFlagDelete,  // object: the flag, result: the status
};

struct TraceEvent {
    TraceKind kind;
    std::string name;  // instance name, where there is one
    const void* object = nullptr;
    const void* cookie = nullptr;
    int result = 0;
};

// Appends an event (used by the stand-in itself).
void TraceRecord(TraceEvent event);
// The events so far, in order.
std::vector<TraceEvent> TraceEvents();
// The events of one kind, in order.
std::vector<TraceEvent> TraceEvents(TraceKind kind);
void TraceClear();
const char* TraceKindName(TraceKind kind);

}  // namespace sim
