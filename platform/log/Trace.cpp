// The trace of platform calls that tests read.

#include <sim/Trace.h>

#include <mutex>
#include <vector>

namespace sim {
namespace {

// Allocated once and never destroyed: threads may record while the program exits.
struct TraceState {
    std::mutex lock;
    std::vector<TraceEvent> events;
};

TraceState& GetTrace() {
    static TraceState* state = new TraceState();
    return *state;
}

}  // namespace

void TraceRecord(TraceEvent event) {
    std::lock_guard<std::mutex> lock(GetTrace().lock);
    GetTrace().events.push_back(std::move(event));
}

std::vector<TraceEvent> TraceEvents() {
    std::lock_guard<std::mutex> lock(GetTrace().lock);
    return GetTrace().events;
}

std::vector<TraceEvent> TraceEvents(TraceKind kind) {
    std::lock_guard<std::mutex> lock(GetTrace().lock);
    std::vector<TraceEvent> events;
    for (const auto& event : GetTrace().events) {
        if (event.kind == kind) events.push_back(event);
    }
    return events;
}

void TraceClear() {
    std::lock_guard<std::mutex> lock(GetTrace().lock);
    GetTrace().events.clear();
}

const char* TraceKindName(TraceKind kind) {
    switch (kind) {
        case TraceKind::kIsDeclared:
            return "isDeclared";
        case TraceKind::kWaitForService:
            return "waitForService";
        case TraceKind::kCheckService:
            return "checkService";
        case TraceKind::kGetService:
            return "getService";
        case TraceKind::kAddService:
            return "addService";
        case TraceKind::kLinkToDeath:
            return "linkToDeath";
        case TraceKind::kUnlinkToDeath:
            return "unlinkToDeath";
        case TraceKind::kDeathDelivered:
            return "deathDelivered";
        case TraceKind::kQueueCreate:
            return "queueCreate";
        case TraceKind::kQueueDestroy:
            return "queueDestroy";
        case TraceKind::kEventFlagCreate:
            return "eventFlagCreate";
        case TraceKind::kEventFlagDelete:
            return "eventFlagDelete";
    }
    return "unknown";
}

}  // namespace sim
