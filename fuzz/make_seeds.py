#!/usr/bin/env python3
"""Writes the seed corpus (fuzz/corpus/) in the input format the harness reads (the bytes as
FuzzInput.h reads them, the steps as JovFuzzHarness.h does)."""

import os
import struct

TOKENS = ["", "jovd", "JOVD", "jovd2", "jovd ", "app", "svc", "motion-on", "motion-off",
          "camera-on", "camera-off", "Motion-on", "motion-on ", "motion-on-x", "-", ",", "3,1",
          "0,1", "3", ",5", "3,1,7", "%s%n%p", "%n%n%n%n", "\x80", "\xff\xfe", "\xc3\xa9",
          "\xed\xa0\x80", "\0", "3\0,1", "a", "b", "B", "ab", "motion_config", "ar_config"]

CALLBACK, COMMAND, COMMAND_INT, COMMAND_STR, DATA, WRITE, SWITCH, ANSWER = range(8)
DEATH, DECLARE, QUEUE_MODE, EVENT = 9, 10, 11, 12
SET_CALLBACK, RUN_COMMAND, GET_DATA, CONFIGURE = range(4)


def tok(name):
    return bytes([0, TOKENS.index(name)])


def raw(data):
    data = data.encode("latin-1") if isinstance(data, str) else data
    return bytes([10, len(data)]) + data


def huge(byte, big=False):
    return bytes([15, 0 if big else 1, byte])


def num(value):
    if 0 <= value < 4:
        return bytes([7, value])
    if -128 <= value < 128:
        return bytes([1, value + 128])
    return bytes([6]) + struct.pack(">i", value)


def callback(name, function):
    """function: index of the event function, -1 withdraws (how % 5 == 0, else how % 4)."""
    how = {-1: 5, 0: 4, 1: 1, 2: 2, 3: 3}[function]
    return bytes([CALLBACK, how]) + name


def command(caller, cmd, payload, mode=9):
    return bytes([COMMAND]) + caller + cmd + payload + bytes([0, mode])


def command_int(caller, cmd, a, b, mode=7):
    return bytes([COMMAND_INT]) + caller + cmd + num(a) + num(b) + bytes([mode])


def command_str(caller, cmd, text, mode=7):
    return bytes([COMMAND_STR]) + caller + cmd + text + bytes([mode])


def answer(method, kind, value=0):  # kind: "result", "error", "transport"
    a = {"error": bytes([0]) + num(value), "transport": bytes([1]),
         "result": bytes([2]) + num(value)}[kind]
    extra = bytes([1]) if method == GET_DATA else b""
    return bytes([ANSWER, method]) + a + extra


DEATH_KINDS = {"between": 0, "call-while-due": 1, "switch-race": 2, "in-recovery": 4,
               "before-links": 5, "stale-look-up": 6, "recovery-linked": 7}
STALE_LOOK_UP_MARK = 0x5A


def death(answers=(), kind="between", later=False, arg=1):
    """answers: the service's answers to the commands of the step (the recovery's replays).
    later: the next instance comes up once the recovery has begun. arg: for "in-recovery" the call
    of the recovery at which the next instance dies, for "before-links" the number of links."""
    out = bytes([DEATH, len(answers)])
    for answer_kind, value in answers:
        out += {"error": bytes([0]) + num(value), "transport": bytes([1]),
                "result": bytes([2]) + num(value)}[answer_kind]
    out += bytes([DEATH_KINDS[kind] * 4 + (3 if later else 0)])
    if kind in ("in-recovery", "before-links"):
        out += bytes([arg - 1])
    elif kind == "stale-look-up":
        out += bytes([STALE_LOOK_UP_MARK])
    return out


def call_while_due(call):
    """A death whose recovery is held once announced, while `call` (a call step) is made."""
    return death(kind="call-while-due") + call


def switch_race(motion, bit, value):
    """A death while a switch's fetch waits to store; `value`: the next instance's 8 bytes."""
    return (death(kind="switch-race") + bytes([1 if motion else 0]) + num(bit) +
            bytes([len(value)]) + value)


def write(length_byte, how=7):
    return bytes([WRITE, how, length_byte])


def event(index):
    return bytes([EVENT, index])


SEEDS = {
    "worked-example": b"".join([
        command_int(tok("app"), tok("motion-on"), 3, 1),
        command_int(tok("app"), tok("camera-on"), 0, 1),
        command_int(tok("svc"), tok("motion-on"), 3, 1),
        command_int(tok("app"), tok("motion-on"), 3, 5),
        command_int(tok("app"), tok("motion-off"), 3, 0),
        command_int(tok("app"), tok("motion-off"), 7, 0),
        command_int(tok("jovd"), tok("motion-on"), 3, 1),
        command_str(tok("app"), tok("motion-on"), tok("3")),
        command_str(tok("app"), tok("motion-on-x"), tok("3,1")),
        death(),
    ]),
    "recovery": b"".join([
        callback(tok("a"), 1), callback(tok("b"), 2), callback(tok("B"), 3), callback(tok("ab"), 0),
        command_int(tok("app"), tok("camera-on"), 0, 1),
        command_int(tok("svc"), tok("motion-on"), 3, 1),
        death([("result", 0), ("result", 5)]),
        event(0), event(1), event(2), event(3),
        death(later=True),
        event(0),
    ]),
    "failures": b"".join([
        answer(RUN_COMMAND, "result", 5) + command_int(tok("app"), tok("motion-on"), 1, 1),
        command_int(tok("app"), tok("motion-on"), 2, 1),
        answer(RUN_COMMAND, "error", 0) + command_int(tok("app"), tok("motion-off"), 2, 0),
        answer(RUN_COMMAND, "transport") + command_int(tok("app"), tok("camera-on"), 2, 0),
        answer(SET_CALLBACK, "result", -1) + callback(tok("a"), 1),
        answer(SET_CALLBACK, "transport") + callback(tok("b"), 1),
        death([("error", 0)]),
        death(),
    ]),
    "hostile-strings": b"".join([
        callback(tok("%s%n%p"), 1), callback(tok("\xff\xfe"), 2), callback(huge(ord("n")), 3),
        callback(tok(""), 0),
        command(tok("%s%n%p"), tok("motion-on"), tok("3\0,1")),
        command(tok("\xc3\xa9"), tok("camera-on"), raw(b"\x80\x00,\xff\xfe")),
        command(huge(ord("c"), True), tok("motion-on"), tok("3,1,7")),
        command(tok("\xed\xa0\x80"), tok("motion-on"), tok("3,1")),
        command(tok("app"), tok("motion-on"), tok(",5")),
        command(tok("app"), tok("motion-on"), tok("3,1"), 1) + bytes([1]),
        command(tok("app"), tok("motion-on"), tok("3,1"), 2) + bytes([7]),
        command(tok("app"), tok("motion-on"), tok("3,1"), 3),
        command(tok("JOVD"), tok("camera-on"), tok("0,1")),
        command(tok("jovd "), tok("Motion-on"), tok("0,1")),
        death(),
    ]),
    "queue": b"".join([
        write(9), write(9), write(30), write(0, how=0) + num(5), write(0, how=1),
        write(0, how=2) + bytes([3]), write(0, how=3) + bytes([0, 0]), write(0, how=3) + bytes([1]),
        bytes([QUEUE_MODE, 2]), death(), callback(tok("a"), 1), write(9), write(9),
        bytes([QUEUE_MODE, 3]), death(), write(4), write(4),
        bytes([QUEUE_MODE, 0]), death(), answer(CONFIGURE, "result", 1) + write(4), write(4),
        write(0, how=4) + bytes([10]),
    ]),
    "switches-and-declaration": b"".join([
        bytes([SWITCH, 1]) + num(0), bytes([SWITCH, 1]) + num(63), bytes([SWITCH, 0]),
        bytes([ANSWER, GET_DATA, 2, 7, 0, 0, 8, 1, 0, 0, 0, 0, 0, 0, 0x80]),
        callback(tok("a"), 1), command_int(tok("app"), tok("motion-on"), 1, 1),
        bytes([DECLARE]), death(), bytes([SWITCH, 1]) + num(64), callback(tok("b"), 2),
        command_int(tok("app"), tok("camera-on"), 1, 1), bytes([DATA, 1]) + num(0),
        bytes([DECLARE]), bytes([SWITCH, 1]) + num(-1), bytes([SWITCH, 2]) + num(1),
        bytes([DATA, 2]) + tok("motion_config") + num(-5), death(), event(0),
    ]),
    # The next instance dies right before the recovery's link: the replays fail, the commands stay,
    # and the death notice that follows brings them to the instance after it.
    "death-before-the-recovery-links": b"".join([
        callback(tok("a"), 1), command_int(tok("app"), tok("motion-on"), 3, 1),
        death(kind="recovery-linked"), event(0),
    ]),
    # Two links in a row kill their instance.
    "deaths-before-two-links": b"".join([
        callback(tok("a"), 2), command_int(tok("svc"), tok("camera-on"), 0, 1),
        death(kind="before-links", arg=2), death(), event(0),
    ]),
    # A host call that connects meets an instance that dies before the link: it fails, and the
    # recovery that the death notice starts registers the callback with the next one.
    "death-before-a-host-link": b"".join([
        death(), death(kind="before-links"), callback(tok("b"), 3),
        command_int(tok("app"), tok("motion-on"), 1, 1), bytes([SWITCH, 1]) + num(0), event(0),
    ]),
    # The next instance dies at a call of the recovery: what came before it is held by that
    # instance only, what came after gets no answer and stays for the recovery after it.
    "death-in-the-recovery": b"".join([
        callback(tok("a"), 1), callback(tok("b"), 2),
        command_int(tok("app"), tok("motion-on"), 3, 1),
        command_int(tok("svc"), tok("camera-on"), 0, 1),
        death([("result", 0)], kind="in-recovery", arg=3), event(0), event(1),
        death([("result", 5), ("error", 0)], kind="in-recovery", arg=1),
    ]),
    # A call made once a death notice has announced its recovery runs after the recovery, on the
    # next instance (each seed's first 24 bytes, all the fuzzer reads of it, hold the point).
    "call-while-a-recovery-is-due": b"".join([
        callback(tok("a"), 1), call_while_due(command_int(tok("app"), tok("camera-on"), 1, 1)),
        event(0),
    ]),
    # A switch not yet fetched waits for the recovery too; a cached one answers at once.
    "switches-while-a-recovery-is-due": b"".join([
        callback(tok("a"), 1), call_while_due(bytes([SWITCH, 1]) + num(63)),
        bytes([SWITCH, 1]) + num(0), call_while_due(bytes([SWITCH, 1]) + num(0)),
        call_while_due(write(9)), call_while_due(callback(tok("b"), 2)),
    ]),
    # A switch's fetch answered by an instance that then dies is held before its store while the
    # recovery connects to the next one, whose value another call caches.
    "switch-fetch-racing-a-reconnection": b"".join([
        callback(tok("a"), 1),
        switch_race(True, 0, bytes([0x02, 0, 0, 0, 0, 0, 0, 0])),
        switch_race(False, 0, bytes(8)),
        bytes([SWITCH, 1]) + num(1), bytes([SWITCH, 0]),
    ]),
    # The host passes out's own bytes as caller, cmd and payload, which the reply replaces.
    "commands-from-out": b"".join([
        command(tok("app"), tok("motion-on"), tok("3,1"), 5) + bytes([0]),
        command(tok("svc"), tok("camera-on"), tok("0,1"), 5) + bytes([1]),
        callback(tok("a"), 1),
        command(tok("app"), tok("motion-off"), tok("3,1"), 5) + bytes([0]),
        command(tok("app"), tok("camera-on"), raw("2,5"), 5) + bytes([1]),
        death(), event(0),
    ]),
    # The service manager still hands out the dead instance: the recovery looks again.
    "stale-look-up": b"".join([
        callback(tok("a"), 1), command_int(tok("app"), tok("camera-on"), 2, 1),
        death(kind="stale-look-up"), event(0),
    ]),
}

here = os.path.dirname(os.path.abspath(__file__))
os.makedirs(os.path.join(here, "corpus"), exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(here, "corpus", name), "wb") as f:
        f.write(data)
