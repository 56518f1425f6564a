#pragma once

// The model's state: what the library holds (its wrapper, registry, backed-up commands, queue
// and switches' cache) and what the live instance holds, and how an answer reaches the library.
// The harness applies the rules, a rule per call.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "FakeJovService.h"

namespace svcfuzz {

using jovtest::Answer;

// Binder's transaction buffer; a reply larger than it fails.
constexpr size_t kTransactionBytes = 1024 * 1024 - 8 * 1024;
// Oneway calls into the host share half of it.
constexpr size_t kOnewaySpace = kTransactionBytes / 2;

struct Entry {
    std::string caller;
    std::string cmd;
    std::string data;
};

enum class Wrapper { kNone, kLive, kDead };
enum class Queue { kUnconfigured, kReady, kInvalid, kFlagless, kChanged };

struct Model {
    Wrapper wrapper = Wrapper::kNone;
    std::map<std::string, int> registry;
    std::map<std::string, Entry> table;
    Queue queue = Queue::kUnconfigured;
    int64_t capacity = 0;
    bool reads = false;  // the live queue has a reader
    bool motionLoaded = false;
    bool arLoaded = false;
    uint64_t motion = 0;
    uint64_t ar = 0;
    // The function the live instance holds for each name.
    std::map<std::string, int> held;
    // Bytes the live instance's reader must receive, in order.
    std::string written;
    // Death notices still to run, each starting a recovery.
    int recoveries = 0;
    // The longest block written on the installed wrapper's connection.
    int longestBlock = 0;
};

// The longest block written on the connections of the process that have ended: a process-wide
// value of the library, kept across inputs as the library keeps it.
inline int& LongestEarlierBlock() {
    static int longest = 0;
    return longest;
}

// How an answer's status reaches a remote caller: only an ok status delivers the result and the
// output, and only when the reply fits binder's buffer.
inline bool Delivers(const Answer& answer) {
    if (answer.kind != Answer::Kind::kResult) return false;
    const size_t output = answer.output ? answer.output->size() : 0;
    return output + 64 < kTransactionBytes;
}

}  // namespace svcfuzz
