#pragma once

// What reached the service: each call as the fake service received it, with the answer the
// input gave it and the events sent before that answer.

#include <string>
#include <utility>
#include <vector>

#include "FakeJovService.h"

namespace svcfuzz {

using jovtest::Answer;
using jovtest::Method;
using jovtest::QueueMode;

struct Event {
    std::string name;  // the name the service sends it to
    int token = 0;
    size_t values = 0;
};

// One call as the service received it, with the answer it got.
struct Record {
    Method method = Method::kSetCallback;
    std::string text;  // what the call carried, as the model writes it
    Answer answer;
    QueueMode mode = QueueMode::kNormal;  // ConfigureFmqSyncInput: the queue handed out
    // Events sent before the answer, and whether each was sent.
    std::vector<std::pair<Event, bool>> events;
};

inline std::string Describe(const jovtest::Call& call) {
    switch (call.method) {
        case Method::kSetCallback:
            return call.name + (call.hasCallback ? " +" : " -");
        case Method::kRunCommand:
            return call.caller + '|' + call.cmd + '|' +
                   std::string(call.data.begin(), call.data.end());
        case Method::kGetData:
            return call.name + '|' + std::to_string(call.arg);
        case Method::kConfigureFmq:
            return std::to_string(call.arg);
    }
    return "";
}

}  // namespace svcfuzz
