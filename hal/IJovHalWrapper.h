#pragma once

#include <cstdint>
#include <vector>

#include "JovTypes.h"

// How the client front end reaches the JOV service. The order of the virtual operations is the
// class's ABI: do not reorder them.
class __attribute__((visibility("default"))) IJovHalWrapper {
public:
    // Defined out of line: the class's key function, so its vtable and typeinfo are emitted once,
    // in libJovClient.so, and exported from there.
    virtual ~IJovHalWrapper();

    // Blocks until the service runs, when it is declared. True when connected afterwards.
    virtual bool Connect(DeathNotifyFn notify) = 0;
    virtual void Disconnect() = 0;

    virtual int SetJOVCallback(const char* name, JovEventCallback fn) = 0;
    virtual int RunJOVCommand(const char* caller, const char* cmd, const uint8_t* data, int len,
                              std::vector<uint8_t>& out) = 0;
    virtual int GetJOVData(const char* name, int arg, std::vector<uint8_t>& out) = 0;
    // 1 written, 0 not written, -14 unusable queue, or the result of configuring the queue.
    virtual int SendFmqData(uint8_t* data, int len) = 0;

    // Whether the last RunJOVCommand failed because no live service was there to answer it: the
    // connection had already been dropped by the death notice, or the service's process was dead
    // when the call was made or died before it answered. Any answer of a live service gives
    // false, whatever its value, and so does an error status or a failed transaction of a live
    // service. Appended last, so the slots above keep their places; a wrapper that cannot tell
    // answers false.
    virtual bool LastCommandMetDeadService() const { return false; }

    // Whether a call on this connection returned STATUS_DEAD_OBJECT: binder fails every later call
    // on it unsent, whether the service died or a live one passed that status on, and no death
    // notice comes while the service lives. The link stays (a real death is still reported); the
    // connection must be replaced. Appended last; a wrapper that cannot tell answers false.
    virtual bool LostByDeadObject() const { return false; }
    // For a connection LostByDeadObject: true, once, when the caller is to run its recovery;
    // false when its death notice has taken the recovery first (that recovery is then due).
    virtual bool TakeRecovery() { return false; }
};
