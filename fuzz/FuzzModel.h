#pragma once

// The model of the library's rules: what each entry-point call returns and logs, what reaches the
// live service instance and what it holds, the registry and the backed-up commands, the
// connection guard, the feature switches' cache, the queue, and the recovery a death notice
// starts. It calls neither the library nor the fake service; it shares only the fake service's
// answer and queue mode types, and asks the parcel how it converts a string. The harness makes
// each call on the library, asks the model for the result, and checks the result at once and the
// log lines and the live instance at the end of the step.

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FakeJovService.h"
#include "FuzzStrings.h"

namespace jovfuzz {

using jovtest::Answer;
using jovtest::Method;
using jovtest::QueueMode;

constexpr size_t kMethods = 4;

// What the host's call gets back for an answer of the remote service.
inline int Delivered(const Answer& answer) {
    return answer.kind == Answer::Kind::kResult ? answer.result : -22;
}

inline bool Succeeded(const Answer& answer) {
    return answer.kind == Answer::Kind::kResult && answer.result == 0;
}

// The sink keeps at most 1023 bytes of a line.
inline std::string Line(const std::string& text) {
    return text.substr(0, 1023);
}

inline std::string UntilNul(const std::string& text) {
    return std::string(text.c_str());
}

struct Entry {
    std::string caller;
    std::string cmd;
    std::vector<uint8_t> data;
};

// A callback an instance holds: the name the host registered it under and its event function.
struct Held {
    std::string name;
    int function = 0;
};

// What the model expects of the live service instance: what it holds and what reached it.
struct InstanceModel {
    std::map<std::string, Held> held;      // by the name the service received
    std::map<std::string, Entry> inForce;  // by the service's key; the command as the host sent it
    std::vector<std::string> calls[kMethods];
};

enum class Queue { kUnconfigured, kReady, kInvalid, kFlagless };

// The installed wrapper: none, one connected to the live instance, or one whose instance died
// (its death notice is on its way).
enum class Wrapper { kNone, kLive, kDead };

struct Model {
    bool declared = true;
    Wrapper wrapper = Wrapper::kNone;
    std::map<std::string, int> registry;
    std::map<std::string, Entry> table;
    Queue queue = Queue::kUnconfigured;
    int64_t capacity = 0;
    QueueMode mode = QueueMode::kNormal;
    bool motionLoaded = false;
    bool arLoaded = false;
    uint64_t motion = 0;
    uint64_t ar = 0;
    std::vector<uint8_t> motionData;
    std::vector<uint8_t> arData;
    InstanceModel instance;
    // The service's scripted answers for the current step, per method, in order.
    std::deque<Answer> answers[kMethods];
    // The next links kill the instance right before they are made.
    int linkKills = 0;
    // The live instance dies at this call from now on (0: it does not).
    int dieAtCall = 0;
    // Death notices that will each start a recovery.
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

// The rule for each call, over the model's state. The harness drives the library and the fake
// service with the same calls, and compares.
class ModelRules {
protected:
    void Expect(const std::string& line) { mExpected.push_back(line); }

    // A line whose place among the lines of a recovery running at the same time is not fixed: the
    // death notice's first line (logged before the recovery takes the lock) and a switch's line
    // (logged after its fetch has released the lock).
    void ExpectAnywhere(const std::string& line) { mExpectedAnywhere.push_back(line); }

    static std::string Bytes(const std::vector<uint8_t>& data) {
        return std::string(data.begin(), data.end());
    }

    void InstanceDies() {
        mModel.instance = InstanceModel();
        mDeathInStep = true;
    }

    // The connection guard: the flags are cleared whenever a new wrapper is made. It runs first in
    // every call that takes the lock, so a call made while a recovery is due runs after it.
    bool Guard() {
        if (mCallWaitsForRecovery) {
            mCallWaitsForRecovery = false;
            Recoveries();
        }
        if (mModel.wrapper != Wrapper::kNone) return true;
        mModel.motionLoaded = false;
        mModel.arLoaded = false;
        if (!mModel.declared) {
            Expect("jov getService failed !");
            return false;
        }
        mModel.queue = Queue::kUnconfigured;
        mModel.capacity = 0;
        if (mModel.linkKills > 0) {
            // The instance dies right before the link. The link holds all the same, since this
            // process has not heard of the death yet, and its death notice follows.
            --mModel.linkKills;
            InstanceDies();
            mModel.wrapper = Wrapper::kDead;
            ++mModel.recoveries;
        } else {
            mModel.wrapper = Wrapper::kLive;
        }
        return true;
    }

    // A call through the installed wrapper whose strings the parcel accepted: the service's answer
    // when it reached the live instance (recorded there as `record`), none when it failed before.
    std::optional<Answer> Reach(Method method, const std::string& record) {
        if (mModel.wrapper != Wrapper::kLive) return std::nullopt;
        if (mModel.dieAtCall > 0 && --mModel.dieAtCall == 0) {
            InstanceDies();
            mModel.wrapper = Wrapper::kDead;
            ++mModel.recoveries;
            return std::nullopt;
        }
        const size_t m = static_cast<size_t>(method);
        mModel.instance.calls[m].push_back(record);
        if (mModel.answers[m].empty()) return Answer::Result(0);
        const Answer answer = mModel.answers[m].front();
        mModel.answers[m].pop_front();
        return answer;
    }

    void DumpTable() {
        for (const auto& [key, entry] : mModel.table) {
            Expect(Line("JovCmdBackup remain type: " + UntilNul(key) + " caller: " + entry.caller +
                        " cmd: " + entry.cmd));
        }
    }

    // The backup step after a successful command with a non-empty payload.
    void Backup(const std::string& caller, const std::string& cmd,
                const std::vector<uint8_t>& payload) {
        if (caller == "jovd") return;
        const auto comma = std::find(payload.begin(), payload.end(), ',');
        if (comma == payload.end() || cmd.find('-') == std::string::npos) return;
        const std::string key =
            caller + cmd.substr(0, cmd.find('-')) + std::string(payload.begin(), comma);
        if (cmd == "motion-on" || cmd == "camera-on") {
            mModel.table[key] = Entry{caller, cmd, payload};
        } else if (cmd == "motion-off" || cmd == "camera-off") {
            mModel.table.erase(key);
        } else {
            return;
        }
        DumpTable();
    }

    // The service's own account of the switch-on commands in force (any caller, "jovd" too).
    void Account(const std::string& caller, const std::string& cmd,
                 const std::vector<uint8_t>& data) {
        const std::string received = AsReceived(cmd);
        const bool on = received == "motion-on" || received == "camera-on";
        if (!on && received != "motion-off" && received != "camera-off") return;
        const auto comma = std::find(data.begin(), data.end(), ',');
        const std::string key = AsReceived(caller) + received.substr(0, received.find('-')) +
                                std::string(data.begin(), comma);
        if (on) {
            mModel.instance.inForce[key] = Entry{caller, cmd, data};
        } else {
            mModel.instance.inForce.erase(key);
        }
    }

    // A command through the unlocked body: the guard, the call, the backup step. `unanswered`,
    // when given, tells whether no live instance was there to answer: no connection could be
    // made, or the call went to an instance that had died.
    int Command(const std::string& caller, const std::string& cmd,
                const std::vector<uint8_t>& payload, bool* unanswered = nullptr) {
        if (unanswered != nullptr) *unanswered = false;
        if (!Guard()) {
            if (unanswered != nullptr) *unanswered = true;
            return -13;
        }
        if (ParcelRefuses(caller) || ParcelRefuses(cmd)) return -22;
        const std::optional<Answer> answer =
            Reach(Method::kRunCommand,
                  AsReceived(caller) + '\x1f' + AsReceived(cmd) + '\x1f' + Bytes(payload));
        if (!answer) {
            if (unanswered != nullptr) *unanswered = true;
            return -22;
        }
        if (Succeeded(*answer)) Account(caller, cmd, payload);
        const int result = Delivered(*answer);
        if (payload.empty() || result != 0) return result;
        Backup(caller, cmd, payload);
        return 0;
    }

    // A registration through the unlocked body: the registry keeps the host's last request for
    // the name, whatever the service answers. `function` < 0 withdraws.
    int Register(const std::string& name, int function) {
        if (!Guard()) return -13;
        if (function < 0) {
            mModel.registry.erase(name);
        } else {
            mModel.registry[name] = function;
        }
        if (ParcelRefuses(name)) return -22;
        const std::optional<Answer> answer =
            Reach(Method::kSetCallback, AsReceived(name) + (function < 0 ? " -" : " +"));
        if (!answer) return -22;
        if (Succeeded(*answer)) {
            if (function < 0) {
                mModel.instance.held.erase(AsReceived(name));
            } else {
                mModel.instance.held[AsReceived(name)] = Held{name, function};
            }
        }
        return Delivered(*answer);
    }

    // A fetch; the service's answer when it gave one with a zero result.
    int Fetch(const std::string& name, int arg) {
        if (!Guard()) return -13;
        if (ParcelRefuses(name)) return -22;
        const std::optional<Answer> answer =
            Reach(Method::kGetData, AsReceived(name) + '\x1f' + std::to_string(arg));
        return answer ? Delivered(*answer) : -22;
    }

    uint64_t Switch(bool motion) {
        bool& loaded = motion ? mModel.motionLoaded : mModel.arLoaded;
        uint64_t& value = motion ? mModel.motion : mModel.ar;
        if (loaded) return value;
        loaded = true;
        value = 0;
        const std::string name = motion ? "motion_config" : "ar_config";
        const std::vector<uint8_t>& data = motion ? mModel.motionData : mModel.arData;
        if (Fetch(name, 0) == 0 && data.size() == 8) {
            for (size_t i = 0; i < 8; ++i) value |= static_cast<uint64_t>(data[i]) << (8 * i);
        }
        const std::string line =
            (motion ? "JovMotionEnable g_motionControl: " : "JovArEnable g_arControl: ") +
            std::to_string(value);
        if (mModel.recoveries > 0) {
            ExpectAnywhere(line);
        } else {
            Expect(line);
        }
        return value;
    }

    // Results a write may have; several when the service's reader decides.
    std::vector<int> Write(bool null, int len) {
        if (!Guard()) return {-13};
        if (null || len == 0) {
            Expect("JovFmsqWriter data is nullptr or len " + std::to_string(len) + " ?= 0");
            return {-13};
        }
        if (len > mModel.longestBlock) mModel.longestBlock = len;
        if (mModel.queue == Queue::kUnconfigured) {
            // Room for the longest block of the earlier connections too.
            const int earlier = LongestEarlierBlock();
            const int64_t size = 2 * static_cast<int64_t>(len > 0 && earlier > len ? earlier : len);
            if (size > INT32_MAX || size < INT32_MIN) return {0};
            const std::optional<Answer> answer =
                Reach(Method::kConfigureFmq, std::to_string(static_cast<int32_t>(size)));
            if (!answer || answer->kind != Answer::Kind::kResult) return {-22};
            if (answer->result != 0) return {answer->result == 1 ? -22 : answer->result};
            if (size <= 0) return {-1};  // the service refuses an empty queue
            switch (mModel.mode) {
                case QueueMode::kInvalidDescriptor:
                    mModel.queue = Queue::kInvalid;
                    return {-14};
                case QueueMode::kNoEventFlagWord:
                    mModel.queue = Queue::kFlagless;
                    return {-14};
                default:
                    mModel.queue = Queue::kReady;
                    mModel.capacity = size;
                    break;
            }
        }
        switch (mModel.queue) {
            case Queue::kInvalid:
                return {-14};
            case Queue::kFlagless:
                return {0};
            default:
                if (len < 0 || len > mModel.capacity) return {0};
                return {1, 0};  // 0 only when the reader leaves no room for 500 ms
        }
    }

    // The recovery that a death notice starts: every callback registered again, then every
    // backed-up command sent again. A command that failed without a live instance to answer it
    // (none could be connected, or the instance had died) stays for the next recovery; one that a
    // live instance answered with anything but success is gone, whatever the value.
    void Recovery() {
        ExpectAnywhere("client pid");
        Expect("JovCmdRecover enter");
        const std::map<std::string, Entry> commands = std::exchange(mModel.table, {});
        mModel.wrapper = Wrapper::kNone;
        LongestEarlierBlock() = std::max(LongestEarlierBlock(), mModel.longestBlock);
        mModel.longestBlock = 0;
        // The dead connection's switch values are forgotten, whether or not a call connects.
        mModel.motionLoaded = false;
        mModel.arLoaded = false;
        const std::map<std::string, int> callbacks = mModel.registry;
        for (const auto& [name, function] : callbacks) {
            Expect(Line("resetting callabck: " + name + " to service"));
            Register(name, function);
        }
        for (const auto& [key, entry] : commands) {
            bool unanswered = false;
            const int result = Command(entry.caller, entry.cmd, entry.data, &unanswered);
            if (result != 0 && unanswered) mModel.table.emplace(key, entry);
        }
        Expect("JovCmdRecover outer");
    }

    // Every recovery still to come, one after the other: each ends before the next begins.
    void Recoveries() {
        while (mModel.recoveries > 0) {
            --mModel.recoveries;
            Recovery();
        }
    }

    // The live instance dies between two steps: a linked wrapper hears of it.
    void Dies() {
        InstanceDies();
        if (mModel.wrapper == Wrapper::kLive) {
            mModel.wrapper = Wrapper::kDead;
            ++mModel.recoveries;
        }
    }

    Model mModel;
    // The lines the model expects of the current step.
    std::vector<std::string> mExpected;
    std::vector<std::string> mExpectedAnywhere;
    // An instance died in the current step: the harness checks the live one at its end.
    bool mDeathInStep = false;
    // A death notice has announced its recovery, which has not taken the lock yet: the next call
    // that takes the lock waits until the recovery has ended (a cached switch, which takes none,
    // answers at once).
    bool mCallWaitsForRecovery = false;
};

}  // namespace jovfuzz
