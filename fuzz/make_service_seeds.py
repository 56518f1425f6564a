#!/usr/bin/env python3
"""Writes the seed corpus of jov_service_fuzz (fuzz/service-corpus/): one input per dimension of
what the service may do, laid out as ServiceFuzzHarness.h reads them.

Each call that reaches the service reads: an events byte (a multiple of 4 sends events first),
a kind byte (below 5: result 0; 8, 9: an exception; 10: a failed status; 11: a death in the
call; otherwise a result read as an integer), then an extra byte (not a multiple of 4: output
bytes for RunCommand and GetData; /4 % 16 == 1: a delay; for ConfigureFmqSyncInput /64 % 4 == 2:
a queue mode byte follows, == 1: descriptor edits follow). Between two host calls one byte:
% 8 == 5 kills the instance, 6 sends a burst (when / 8 % 4 == 0), 7 sends events.
"""

import os

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "service-corpus")

OK = b"\x01\x00\x00"      # no events, result 0, nothing extra
NOTHING = b"\x00"         # between two calls: nothing
DEATH = b"\x05"
BURST_A = b"\x06"
EVENTS = b"\x07"


def result(selector, *more):
    """A result read as an integer: selector 4 is -22, 5 is -13, 1 a small value."""
    return b"\x01\x06" + bytes([selector, *more]) + b"\x00"


def exception(index, selector=0):
    return b"\x01\x08" + bytes([index, selector]) + b"\x00"


def status(index):
    return b"\x01\x0a" + bytes([index]) + b"\x00"


DIES = b"\x01\x0b"


def output(size_index, content=b""):
    return b"\x01\x00\x01" + bytes([size_index]) + content.ljust(16, b"\x00")[:16]


def configure(mode):
    return b"\x01\x00\x80" + bytes([mode])


def edited(*edits):
    data = b"\x01\x00\x40" + bytes([len(edits) - 1])
    for kind, grantor, value in edits:
        data += bytes([kind, grantor, value])
    return data


# The script: set a, motion-on, camera-on, motion switch, write 1, get, write 2, motion-off, set b.
def script(calls, between=None):
    between = between or {}
    data = b""
    for i, call in enumerate(calls):
        data += call + between.get(i, NOTHING)
    return data


DEFAULT = [OK] * 9

SEEDS = {
    "all-succeed": script(DEFAULT),
    "motion-on-refused": script([OK, result(1, 7)] + [OK] * 7),
    "camera-on-exception": script([OK, OK, exception(2, 4)] + [OK] * 6),
    "camera-on-service-own-exception": script([OK, OK, exception(7, 1, )] + [OK] * 6),
    "set-a-failed-status": script([status(0)] + [OK] * 8),
    "camera-on-output": script([OK, OK, output(8, b"\x01\x02")] + [OK] * 6),
    "camera-on-no-room-for-reply": script([OK, OK, b"\x01\x00\xff\x00" + b"\x00" * 16] + [OK] * 6),
    "motion-mask": script([OK, OK, OK, output(3, b"\x01\x00\x00\x00\x00\x00\x00\x80")] + [OK] * 5),
    "motion-mask-short": script([OK, OK, OK, output(2, b"\x01" * 7)] + [OK] * 5),
    # 16 bytes, whose first 8 would read as a mask with bits 0 and 63: not a value either.
    "motion-mask-long": script(
        [OK, OK, OK, output(7, b"\x01\x00\x00\x00\x00\x00\x00\x80" + b"\xff" * 8)] + [OK] * 5),
    "motion-on-dies": script([OK, DIES] + [OK] * 7),
    "configure-dies": script([OK] * 4 + [DIES] + [OK] * 4),
    "configure-refused": script([OK] * 4 + [result(5)] + [OK] * 4),
    "configure-one": script([OK] * 4 + [result(7, 1)] + [OK] * 4),
    "delayed-answer": script([OK, b"\x01\x00\x04"] + [OK] * 7),
    "death-between-calls": script(DEFAULT, {1: DEATH, 4: DEATH}),
    "replay-refused": script([OK, OK, OK, result(4), OK] + [OK] * 4, {2: DEATH}),
    "replay-refused-then-death": script([OK, OK, OK, result(4), OK, OK, OK, OK, OK],
                                        {2: DEATH, 3: DEATH}),
    "replay-error-status": script([OK, OK, OK, exception(4), OK] + [OK] * 4, {2: DEATH}),
    "replay-dies": script([OK, OK, OK, DIES, OK, OK] + [OK] * 4, {2: DEATH}),
    "registration-dies-in-recovery": script([OK, OK, DIES, OK] + [OK] * 5, {1: DEATH}),
    "events-meanwhile": script([OK, b"\x04\x00" + b"\x00\x00" + b"\x00\x00"] + [OK] * 7),
    "events-between-calls": script(DEFAULT, {0: EVENTS + b"\x08\x00\x05\x12", 8: EVENTS + b"\x00\x01"}),
    "burst": script(DEFAULT, {0: BURST_A, 8: b"\x26"}),
    "burst-unregistered": script(DEFAULT, {7: b"\x26"}),
}

MODES = ["normal", "invalid", "no-flag-word", "never-read", "data-past", "counter-past",
         "flag-word-past", "memfd-data", "file-data", "memfd-past", "file-past", "pipe-data",
         "closed-fd"]
for index, name in enumerate(MODES):
    SEEDS["queue-" + name] = script([OK] * 4 + [configure(index)] + [OK] * 4)

EDITS = {
    "drop-grantor": [(0, 0, 0)],
    "extra-grantor": [(1, 0, 0)],
    "odd-offset": [(2, 2, 1)],
    "offset-far": [(2, 2, 6)],
    "negative-offset": [(2, 0, 7)],
    "extent-huge": [(3, 2, 8)],
    "extent-negative": [(3, 2, 9)],
    "extent-small": [(3, 0, 2)],
    "fd-index-out": [(4, 2, 4)],
    "fd-index-negative": [(4, 1, 0)],
    "ashmem-data": [(5, 2, 0x08)],
    "memfd-data-small": [(5, 2, 0x05)],
    "file-counter-empty": [(5, 1, 0x02)],
    "pipe-flag-word": [(5, 3, 0x03)],
    "ashmem-past": [(5, 2, 0x14), (2, 2, 4)],
}
for name, edits in EDITS.items():
    SEEDS["descriptor-" + name] = script([OK] * 4 + [edited(*edits)] + [OK] * 4)


def main():
    os.makedirs(OUT, exist_ok=True)
    for name in os.listdir(OUT):
        os.remove(os.path.join(OUT, name))
    for name, data in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
    print(f"{len(SEEDS)} seeds in {OUT}")


if __name__ == "__main__":
    main()
