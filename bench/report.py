#!/usr/bin/env python3
"""Turns the JSON output of the benchmark programs into the table of figures against their
baselines, with the spread of both, the ratio, the goal and the verdict, and writes the same as
JSON.

    bench/report.py [--repetitions R] [--out REPORT.json] RESULT.json...
    bench/report.py [--repetitions R] --unsteady RESULT.json...

A result file is named PROGRAM.ATTEMPT.json (e.g. fmq.1.json, fmq.2.json when scripts/bench ran
the program again). Each program runs every benchmark as many short runs (Google Benchmark's
repetitions), interleaved at random with its other benchmarks. Every R-th run, starting from the
first, second, ... makes one repetition, so each repetition samples the whole length of the
program's run; its value is the time of its fastest run, since a run that met a busy neighbour
on the machine (another virtual machine on the same physical core, a drop of the clock) is
slower, never faster. A figure is the median of its R repetitions, its spread their
coefficient of variation (standard deviation over mean).

A ratio whose figures spread more than 10% is "not measured" rather than met or missed. With
--unsteady, the script prints the programs that have such a ratio in every attempt so far, one
per line; scripts/bench runs those again. A ratio is judged from the first attempt in which its
figures held still.
"""

import argparse
import datetime
import json
import math
import os
import platform
import re
import statistics
import sys
from collections import Counter, defaultdict

# A ratio is judged only when both its figures spread less than this over the repetitions.
SPREAD_LIMIT = 0.10

# Noise margin of the growth goal of the recovery: the rest may grow at most this much faster
# than N log N between two sizes before the goal counts as missed.
GROWTH_MARGIN = 1.25

WALK_POINTS_LINES = (0, 10, 30, 100, 300, 1000)

NS_PER_UNIT = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}

PROGRAMS = ("switch", "command", "fmq", "recovery")

MET, MISSED, NOT_MEASURED = "met", "missed", "not measured"




def cv(values):
    if len(values) < 2:
        return 0.0
    mean = statistics.fmean(values)
    return statistics.stdev(values) / mean if mean else None


class Figure:
    """A figure over its repetitions: the value of each, their median and spread."""

    def __init__(self, repetitions):
        self.repetitions = [r for r in repetitions if r is not None]
        self.value = statistics.median(self.repetitions) if self.repetitions else None
        self.spread = cv(self.repetitions) if self.repetitions else None

    def map(self, fn):
        """The same figure in another unit (fn is monotonic; the spread is recomputed)."""
        f = Figure([])
        f.repetitions = [fn(r) for r in self.repetitions]
        f.value = fn(self.value) if self.value is not None else None
        f.spread = cv(f.repetitions) if f.repetitions else None
        return f

    def steady(self):
        return self.spread is not None and self.spread <= SPREAD_LIMIT


def program_of(path):
    base = os.path.basename(path)
    m = re.match(r"^([a-z]+)(?:\.(\d+))?\.json$", base)
    if not m:
        return base, 1
    return m.group(1), int(m.group(2) or 1)


def load(paths):
    """run name -> list of its runs (in order), the errors, and each program's context."""
    runs = defaultdict(list)
    errors = {}
    contexts = {}
    for path in paths:
        program, _ = program_of(path)
        try:
            with open(path) as f:
                data = json.load(f)
        except (OSError, ValueError) as e:
            errors[path] = f"unreadable results ({e})"
            continue
        contexts[program] = data.get("context", {})
        for b in data.get("benchmarks", []):
            name = b.get("run_name", b["name"])
            for suffix in ("/real_time", "/manual_time"):
                if name.endswith(suffix):
                    name = name[: -len(suffix)]
            name = re.sub(r"/iterations:\d+", "", name)
            if b.get("error_occurred"):
                errors[name] = b.get("error_message", "error")
                continue
            if b.get("run_type") == "aggregate":
                continue
            runs[name].append(b)
    return runs, errors, contexts


class Results:
    def __init__(self, paths, repetitions):
        self.runs, self.errors, self.contexts = load(paths)
        self.repetitions = repetitions

    def has(self, name):
        return name in self.runs

    def per_run(self, name, field):
        """The field of every run of a benchmark; times in ns."""
        out = []
        for b in self.runs.get(name, []):
            v = b.get(field)
            if v is None:
                out.append(None)
            elif field.endswith("_time"):
                out.append(v * NS_PER_UNIT[b["time_unit"]])
            else:
                out.append(v)
        return out

    def grouped(self, values, by=None):
        """Repetition k holds runs k, k + R, k + 2R, ...; its value is that of the fastest of
        them: the least of `values`, or the value of the run with the least time in `by`."""
        by = values if by is None else by
        r = max(1, min(self.repetitions, len(values)))
        groups = []
        for k in range(r):
            members = [(t, v) for t, v in zip(by[k::r], values[k::r])
                       if t is not None and v is not None]
            groups.append(min(members)[1] if members else None)
        return Figure(groups)

    def time(self, name, field="median_ns"):
        """A time figure in ns (per call, the counter field of the batch timers by default)."""
        if not self.has(name):
            return None
        values = self.per_run(name, field)
        if all(v is None for v in values):
            values = self.per_run(name, "real_time")
        return self.grouped(values)

    def count(self, name, field, pick=max):
        """A count that must hold in every run (the largest, or smallest, over the runs)."""
        values = [v for v in self.per_run(name, field) if v is not None]
        return pick(values) if values else None


def fmt(v, unit=""):
    if v is None:
        return "n/a"
    if isinstance(v, bool):
        return "yes" if v else "no"
    if abs(v) >= 1000:
        s = f"{v:,.0f}"
    elif abs(v) >= 10:
        s = f"{v:.1f}"
    elif abs(v) >= 0.01 or v == 0:
        s = f"{v:.3g}" if v != 0 else "0"
    else:
        s = f"{v:.2e}"
    return f"{s} {unit}".strip()


def fmt_spread(s):
    return "n/a" if s is None else f"{100 * s:.1f}%"


def nlogn(n):
    return n * math.log2(max(n, 2))


def walk_penalty(res):
    """What a direct transaction costs on top of a back-to-back one right after a logged walk over
    a table of k entries (linear between the measured points, flat beyond them), or None."""
    points = []
    for k in WALK_POINTS_LINES:
        f = res.time(f"BM_RunCommandAfterTableWalk/lines:{k}")
        if f is not None and f.value is not None:
            points.append((k, f.value / 1e3))
    if len(points) < 2 or points[0][0] != 0:
        return None
    base = points[0][1]
    extra = [(k, max(0.0, t - base)) for k, t in points]

    def penalty(lines):
        if lines >= extra[-1][0]:
            return extra[-1][1]
        for (k0, e0), (k1, e1) in zip(extra, extra[1:]):
            if k0 <= lines <= k1:
                return e0 + (e1 - e0) * (lines - k0) / (k1 - k0)
        return 0.0

    return penalty


def verdict(ok, *figures, valid=True):
    if ok is None:
        return None
    if not valid or any(f is None or not f.steady() for f in figures):
        return NOT_MEASURED
    return MET if ok else MISSED


def build(res):
    rows = []
    notes = []
    recovery = []

    def row(program, figure, fig, unit, baseline, base_fig, ratio, goal, result, **extra):
        r = {
            "program": program,
            "figure": figure,
            "value": fig.value if fig is not None else None,
            "spread": fig.spread if fig is not None else None,
            "repetitions": fig.repetitions if fig is not None else None,
            "unit": unit,
            "baseline": baseline,
            "baseline_value": base_fig.value if base_fig is not None else None,
            "baseline_spread": base_fig.spread if base_fig is not None else None,
            "baseline_repetitions": base_fig.repetitions if base_fig is not None else None,
            "ratio": ratio,
            "goal": goal,
            "verdict": result,
        }
        r.update(extra)
        rows.append(r)
        return r

    def exact(value):
        f = Figure([])
        f.value = value
        f.spread = None
        return f

    def ratio_of(a, b):
        return a.value / b.value if a is not None and b is not None and a.value and b.value else None

    # Feature switches.
    for fig, base, label in (
        ("BM_MotionEnable", "BM_MotionEnableBaseline", "JovMotionEnable (cached)"),
        ("BM_ArEnable", "BM_ArEnableBaseline", "JovArEnable (cached)"),
    ):
        if not res.has(fig):
            continue
        t, tb = res.time(fig), res.time(base)
        r = ratio_of(t, tb)
        row("switch", label, t, "ns/call", "atomic load + bit test in a .so", tb, r, "<= 1.5x",
            verdict(r is not None and r <= 1.5, t, tb))
        for field, what in (("allocs_per_call", "allocations"), ("locks_per_call", "locks")):
            count = res.count(fig, field)
            if count is not None and count < 0:
                row("switch", f"{label} {what}", None, "per call", "", None, None, "0", None,
                    note="not counted in sanitized builds")
            else:
                row("switch", f"{label} {what}", exact(count), "per call", "", None, None, "0",
                    verdict(count is not None and count == 0))
    if res.has("BM_GetDataLockControl"):
        locks = res.count("BM_GetDataLockControl", "locks_per_call", pick=min)
        if locks is not None and locks >= 0:
            row("switch", "JovGetData locks (control of the counter)", exact(locks), "per call",
                "", None, None, ">= 1", verdict(locks >= 1))

    # Fast message queue: the writes with room are judged against writeBlocking under a lock of
    # the writer's own, as the library holds its client lock across a write; the bare
    # writeBlocking, the lock on its own and the blocked writes are shown.
    lock = res.time("BM_MutexLockUnlock") if res.has("BM_MutexLockUnlock") else None
    if lock is not None:
        row("fmq", "uncontended pthread mutex lock + unlock", lock, "ns/pair", "", None, None,
            "(for information)", None)
    for length, label in ((64, "64 B"), (4096, "4 KiB")):
        fig = f"BM_FmsqWriterWithRoom/{length}"
        base = f"BM_FmqWriteBlockingLockedWithRoom/{length}"
        bare = f"BM_FmqWriteBlockingWithRoom/{length}"
        if res.has(fig):
            t, tb, tu = res.time(fig), res.time(base), res.time(bare)

            def throughput(f):
                return f.map(lambda ns: length / ns * 1e3) if f is not None else None  # MB/s

            mbps, mbps_base, mbps_bare = throughput(t), throughput(tb), throughput(tu)
            r = ratio_of(mbps, mbps_base)
            room = min([v for n in (fig, base, bare) for v in res.per_run(n, "room_left")
                        if v is not None], default=None)
            valid = room is not None and room >= 0
            added = t.value - tb.value if t and tb and t.value and tb.value else None
            row("fmq", f"JovFmsqWriter {label} writes with room", mbps, "MB/s",
                "writeBlocking under a pthread mutex locked and unlocked around each write, "
                "same queue size and reader", mbps_base, r, ">= 0.95x",
                verdict(r is not None and r >= 0.95, mbps, mbps_base, valid=valid),
                detail=f"{fmt(t.value if t else None)} vs {fmt(tb.value if tb else None)} ns "
                       f"per write (unlocked writeBlocking {fmt(tu.value if tu else None)} ns, "
                       f"lock + unlock {fmt(lock.value if lock else None)} ns): the library adds "
                       f"{fmt(added)} ns beyond its lock; the least room a write found: "
                       f"{fmt(room)} bytes"
                       + ("" if valid else " (a write may have waited: not measured)"))
            row("fmq", f"JovFmsqWriter {label} writes with room, unlocked baseline", mbps, "MB/s",
                "writeBlocking without a lock, same queue size and reader", mbps_bare,
                ratio_of(mbps, mbps_bare), "(for information)", None)
            in_library = f"BM_FmqWriteBlockingLockedInLibraryWithRoom/{length}"
            if res.has(in_library):
                tl = res.time(in_library)
                mbps_library = throughput(tl)
                call = tl.value - tb.value if tl and tb and tl.value and tb.value else None
                row("fmq", f"JovFmsqWriter {label} writes with room, baseline behind a library "
                    "call", mbps, "MB/s",
                    "the locked writeBlocking behind an exported call into a shared library of "
                    "its own", mbps_library, ratio_of(mbps, mbps_library), "(for information)",
                    None,
                    detail=f"{fmt(tl.value if tl else None)} ns per write: the call into a "
                           f"library costs {fmt(call)} ns by itself, and the library adds "
                           f"{fmt(t.value - tl.value if t and tl and t.value and tl.value else None)}"
                           f" ns beyond it")
        fig, base = f"BM_FmsqWriter/{length}", f"BM_FmqWriteBlocking/{length}"
        if res.has(fig):
            # The library's queue holds two of the longest block asked for in the process: a run
            # after one with room writes into a larger queue and never waits. Only the runs whose
            # queue was twice the write count.
            queues = res.per_run(fig, "queue_bytes")
            blocked = [v if q is None or q <= 2 * length else None
                       for v, q in zip(res.per_run(fig, "real_time"), queues)]
            larger = sum(1 for q in queues if q is not None and q > 2 * length)
            t, tb = res.grouped(blocked), res.time(base, "real_time")
            mbps = t.map(lambda ns: length / ns * 1e3) if t.value is not None else None
            mbps_base = tb.map(lambda ns: length / ns * 1e3) if tb is not None else None
            r = ratio_of(mbps, mbps_base)
            row("fmq", f"JovFmsqWriter {label} writes, blocked", mbps, "MB/s",
                "writeBlocking, queue of twice the write, same reader", mbps_base, r,
                "(for information)", None,
                detail=(f"{larger} of {len(queues)} runs left out: the library's queue was larger "
                        f"than twice the write (it keeps room for the longest block written "
                        f"before in the process), so their writes did not wait" if larger else None))

    # Commands.
    if res.has("BM_RunCommandStr"):
        t, tb = res.time("BM_RunCommandStr"), res.time("BM_RunCommandDirect")
        us = t.map(lambda ns: ns / 1e3) if t is not None else None
        us_base = tb.map(lambda ns: ns / 1e3) if tb is not None else None
        r = ratio_of(us, us_base)
        row("command", "JovRunCommandStr (not a backup command)", us, "us/call",
            "IJOV proxy RunCommand, same service", us_base, r, "<= 1.5x",
            verdict(r is not None and r <= 1.5, us, us_base))

    # Recovery.
    walk = walk_penalty(res)
    for storing in (0, 1):
        sink = "storing sink" if storing else "counting sink"
        points = []
        line_ns = None  # cost of one table line in place, for a size whose walks are too short
        for n in (1000, 100, 10, 1):
            name = f"BM_Recovery/n:{n}/storing:{storing}"
            if not res.has(name):
                continue
            backup = res.count(name, "backup_lines", pick=statistics.median)
            totals = res.per_run(name, "total_median_us")
            tables = res.per_run(name, "table_log_median_us")
            known = [t for t in tables if t is not None and t >= 0]
            if known and backup:
                line_ns = statistics.median(known) * 1e3 / backup
            if not known:
                tables = [backup * line_ns / 1e3 if backup is not None and line_ns else None
                          for _ in totals]
            # The walk after command k (k lines) makes the next command dearer.
            dearer = sum(walk(k) for k in range(1, n)) if walk is not None else 0.0
            entries = 2 * n
            total = res.grouped(totals)
            table = res.grouped(tables, by=totals)
            rest_values = [t - tl - dearer if t is not None and tl is not None else None
                           for t, tl in zip(totals, tables)]
            raw_values = [t - tl if t is not None and tl is not None else None
                          for t, tl in zip(totals, tables)]
            # The rest of the fastest recovery: a subtraction need not be least where the
            # machine disturbed least.
            rest = res.grouped(rest_values, by=totals)
            raw = res.grouped(raw_values, by=totals)
            points.append({
                "n": n,
                "sink": sink,
                "total_us": total.value,
                "total_spread": total.spread,
                "table_log_us": table.value,
                "table_log_share": table.value / total.value
                if table.value is not None and total.value else None,
                "backup_lines": backup,
                "expected_backup_lines": n * (n + 1) // 2,
                "table_line_ns": table.value * 1e3 / backup
                if table.value is not None and backup else None,
                "dearer_commands_after_table_log_us": dearer if walk is not None else None,
                "rest_us": rest.value,
                "rest_spread": rest.spread,
                "rest_repetitions": rest.repetitions,
                "rest_with_dearer_commands_us": raw.value,
                "rest_with_dearer_commands_spread": raw.spread,
                "total_per_entry_us": total.value / entries if total.value is not None else None,
                "rest_per_entry_us": rest.value / entries if rest.value is not None else None,
                "callbacks_phase_us": res.count(name, "callbacks_phase_us",
                                                pick=statistics.median),
                "commands_phase_us": res.count(name, "commands_phase_us",
                                               pick=statistics.median),
                "_rest": rest,
                "_raw": raw,
            })
        points.sort(key=lambda p: p["n"])
        for p in points:
            n = p["n"]
            lines_ok = (p["backup_lines"] is not None
                        and round(p["backup_lines"]) == p["expected_backup_lines"])
            per_entry = p["_rest"].map(lambda us: us / (2 * n))
            row("recovery", f"recovery N={n}, {sink}: rest per entry", per_entry, "us/entry",
                f"all: {fmt(p['total_per_entry_us'])} us/entry", None, None,
                "table lines = N(N+1)/2", verdict(lines_ok),
                detail=f"{fmt(p['total_us'])} us in all = table log {fmt(p['table_log_us'])} us "
                       f"({fmt(p['backup_lines'])} lines, {fmt(p['table_line_ns'])} ns/line) + "
                       f"dearer commands after the table walks "
                       f"{fmt(p['dearer_commands_after_table_log_us'])} us + rest "
                       f"{fmt(p['rest_us'])} us ({fmt(p['rest_per_entry_us'])} us/entry, spread "
                       f"{fmt_spread(p['rest_spread'])}); callbacks phase "
                       f"{fmt(p['callbacks_phase_us'])} us, commands phase "
                       f"{fmt(p['commands_phase_us'])} us")
        # Growth of the rest between neighbouring sizes, against N log N.
        for a, b in zip(points, points[1:]):
            if a["n"] < 10 or not a["rest_us"] or b["rest_us"] is None or a["rest_us"] <= 0:
                continue
            allowed = nlogn(b["n"]) / nlogn(a["n"])
            growth = b["rest_us"] / a["rest_us"]
            row("recovery", f"recovery N={a['n']}->{b['n']}, {sink}: growth of the rest",
                exact(growth), "x", f"N log N: {fmt(allowed)} x", None, growth / allowed,
                f"<= {GROWTH_MARGIN}x N log N",
                verdict(growth / allowed <= GROWTH_MARGIN, a["_rest"], b["_rest"]),
                spread=a["_rest"].spread, baseline_spread=b["_rest"].spread,
                repetitions=a["_rest"].repetitions, baseline_repetitions=b["_rest"].repetitions)
            if a["rest_with_dearer_commands_us"] and b["rest_with_dearer_commands_us"] is not None:
                raw = b["rest_with_dearer_commands_us"] / a["rest_with_dearer_commands_us"]
                row("recovery", "  the same, dearer commands counted as rest", exact(raw), "x",
                    f"N log N: {fmt(allowed)} x", None, raw / allowed, "(for information)",
                    None, spread=a["_raw"].spread, baseline_spread=b["_raw"].spread)
        for p in points:
            del p["_rest"], p["_raw"]
        recovery.extend(points)
    # The recovery at N = 1 against its own two transactions, and one that waits for a late
    # registration.
    if res.has("BM_Recovery/n:1/storing:0") and res.has("BM_RecoveryOwnTransactions"):
        name = "BM_Recovery/n:1/storing:0"
        totals = res.per_run(name, "total_median_us")
        total = res.grouped(totals)
        own = res.grouped(res.per_run("BM_RecoveryOwnTransactions", "total_median_us"))
        r = ratio_of(total, own)
        row("recovery", "recovery N=1, next instance registered at once", total, "us",
            "its SetCallback + RunCommand on a fresh connection", own, r, "<= 3x",
            verdict(r is not None and r <= 3.0, total, own))
    if res.has("BM_RecoveryLateInstance"):
        late = res.grouped(res.per_run("BM_RecoveryLateInstance", "after_registration_us"))
        worst = res.count("BM_RecoveryLateInstance", "after_registration_us")
        delay = res.count("BM_RecoveryLateInstance", "delay_ms")
        ms = late.map(lambda us: us / 1e3) if late is not None else None
        # A bound, not a ratio: judged whatever the spread.
        row("recovery", f"recovery N=1, next instance registered {fmt(delay)} ms after the death: "
            "from the registration to 'JovCmdRecover outer'", ms, "ms", "", None, None,
            "<= 5 ms", verdict(ms is not None and ms.value is not None and ms.value <= 5),
            detail=f"slowest run's median {fmt(worst / 1e3 if worst is not None else None)} ms")
    if recovery:
        notes.append(
            "Recovery: the time runs from the death line to 'JovCmdRecover outer'. Quadratic by "
            "design: the table log, the N(N+1)/2 'JovCmdBackup remain type' lines, measured in "
            "place by the sink (the gaps between the lines of one walk over the table; for N=1 "
            "costed at the per-line time of the next size), and its consequence: the command "
            "after each walk finds the service's binder thread asleep and the caches cold, and "
            "costs more the longer the walk (BM_RunCommandAfterTableWalk, same run, at each "
            "walk's length). The rest (the lock, reconnecting, the 2N transactions, copying the "
            "tables) is the total minus both and must grow no faster than N log N; the spreads "
            "of a growth are those of the rest at its two sizes. The counting sink only counts "
            "and times lines; the storing sink also keeps every line as a test's log capture "
            "does.")
    if any(r["program"] == "fmq" for r in rows):
        notes.append(
            "Queue writes with room: the first write of 32 KiB makes a queue of 64 KiB that is "
            "never more than half full; the 64 B and 4 KiB writes are timed in batches while the "
            "reader pauses, so no timed write waits for room or wakes a sleeping thread. The "
            "library holds its client lock across a write, as a host with several writing "
            "threads would hold a lock of its own, so the baseline is writeBlocking under a "
            "pthread mutex locked and unlocked around each write: the difference is what the "
            "library adds beyond its lock. The unlocked writeBlocking and an uncontended lock "
            "and unlock, measured in the same run, are shown for information. The blocked "
            "writes (a queue of "
            "twice the write) wait for the reader every other write and measure the thread "
            "hand-off; they are shown for information.")

    return rows, recovery, notes


def print_table(rows, notes, cores, attempts, chosen, out):
    header = ("figure", "value", "spread", "baseline", "spread", "ratio", "goal", "verdict")
    table = []
    baselines = []
    for r in rows:
        value = fmt(r["value"], r["unit"])
        base = r["baseline"]
        if r["baseline_value"] is not None:
            base = fmt(r["baseline_value"], r["unit"])
            if (r["baseline"], r["figure"].split(" ")[0]) not in [(b, f) for f, b in baselines]:
                baselines.append((r["figure"].split(" ")[0], r["baseline"]))
        ratio = fmt(r["ratio"]) + "x" if r["ratio"] is not None else ""
        spread = fmt_spread(r["spread"]) if r.get("spread") is not None else ""
        base_spread = fmt_spread(r["baseline_spread"]) if r.get("baseline_spread") is not None \
            else ""
        result = r["verdict"] or ""
        if result == MISSED:
            result = "MISSED"
        table.append((r["figure"], value, spread, base, base_spread, ratio, r["goal"], result))
    widths = [max(len(str(c)) for c in col) for col in zip(header, *table)]
    line = "  ".join(h.ljust(w) for h, w in zip(header, widths))
    print(line, file=out)
    print("-" * len(line), file=out)
    for t in table:
        print("  ".join(str(c).ljust(w) for c, w in zip(t, widths)).rstrip(), file=out)
    if baselines:
        print("", file=out)
        print("Baselines: " + "; ".join(f"{f}: {b}" for f, b in baselines) + ".", file=out)
    details = [r for r in rows if r.get("detail")]
    if details:
        print("", file=out)
        for r in details:
            print(f"{r['figure']}: {r['detail']}", file=out)
    print("", file=out)
    print(f"Spread: coefficient of variation over the repetitions; above "
          f"{100 * SPREAD_LIMIT:.0f}% for either figure, a ratio is not measured.", file=out)
    for program in PROGRAMS:
        if program in cores:
            print(f"Cores, {program}: {cores[program]}", file=out)
    for program in PROGRAMS:
        if attempts.get(program, 1) > 1:
            print(f"Run {chosen[program]} of {attempts[program]} of the {program} program is "
                  f"reported.", file=out)
    for n in notes:
        print("", file=out)
        print(n, file=out)


def machine():
    model = None
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {
        "arch": platform.machine(),
        "cpus": os.cpu_count(),
        "cpu_model": model,
        "date": datetime.date.today().isoformat(),
    }


def cores_used(res, program):
    """Which cores the runs of a program used, most used first."""
    measuring, others, shared = Counter(), Counter(), Counter()
    for name, runs in res.runs.items():
        for b in runs:
            if b.get("cpu_measuring") is None:
                continue
            if b["cpu_measuring"] == b["cpu_others"]:
                shared[int(b["cpu_measuring"])] += 1
            else:
                measuring[int(b["cpu_measuring"])] += 1
                others[int(b["cpu_others"])] += 1
    if not measuring and not shared:
        return None
    if list(shared) == [-1]:
        return "not pinned (one core)"

    def top(counter):
        total = sum(counter.values())
        items = [f"{cpu} ({count})" for cpu, count in counter.most_common(4)]
        rest = total - sum(count for _, count in counter.most_common(4))
        return ", ".join(items) + (f", others ({rest})" if rest else "")

    parts = []
    if measuring:
        parts.append(f"writer (measuring thread) on cpu {top(measuring)}, every other thread "
                     f"on cpu {top(others)}")
    if shared:
        parts.append(f"every thread on cpu {top(shared)}")
    return "; ".join(parts) + " (runs per core)"


def build_attempts(paths, repetitions):
    """The report from one attempt of each program: the first in which every ratio of the program
    held still, else the one with the fewest ratios not measured (the latest of those). Each
    attempt of a program is read with the latest results of the other programs."""
    by_program = defaultdict(dict)
    for p in paths:
        program, attempt = program_of(p)
        by_program[program][attempt] = p
    latest = {prog: attempts[max(attempts)] for prog, attempts in by_program.items()}
    rows, recovery, notes, cores, chosen = [], [], [], {}, {}
    errors = {}
    for program in sorted(by_program, key=lambda p: PROGRAMS.index(p) if p in PROGRAMS else 99):
        best = None
        for attempt in sorted(by_program[program]):
            files = [by_program[program][attempt]] + [f for prog, f in latest.items()
                                                      if prog != program]
            res = Results(files, repetitions)
            built = build(res)
            own = [dict(r, attempt=attempt) for r in built[0] if r["program"] == program]
            unsteady = sum(1 for r in own if r["verdict"] == NOT_MEASURED)
            if best is None or unsteady <= best[0]:
                best = (unsteady, attempt, own, built, res)
            if unsteady == 0:
                break
        _, attempt, own, (_, rec, attempt_notes), res = best
        chosen[program] = attempt
        rows.extend(own)
        if program == "recovery":
            recovery = rec
        notes.extend(n for n in attempt_notes if n not in notes)
        for name, message in res.errors.items():
            errors.setdefault(name, message)
        used = cores_used(Results([by_program[program][attempt]], repetitions), program)
        cores[program] = used or res.contexts.get(program, {}).get("jov_cpus", "unknown")
    notes.extend(f"{name}: {message}" for name, message in sorted(errors.items()))
    attempts = {prog: len(a) for prog, a in by_program.items()}
    return rows, recovery, notes, errors, cores, attempts, chosen


def unsteady_programs(rows):
    return sorted({r["program"] for r in rows if r["verdict"] == NOT_MEASURED},
                  key=lambda p: PROGRAMS.index(p) if p in PROGRAMS else 99)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repetitions", type=int, default=5,
                        help="repetitions each figure's runs are grouped into (default 5)")
    parser.add_argument("--out", help="write the report as JSON here")
    parser.add_argument("--unsteady", action="store_true",
                        help="only print the programs with a ratio not measured in every attempt")
    parser.add_argument("results", nargs="+", help="JSON output of the benchmark programs")
    args = parser.parse_args()
    rows, recovery, notes, errors, cores, attempts, chosen = build_attempts(args.results,
                                                                            args.repetitions)
    if args.unsteady:
        for program in unsteady_programs(rows):
            print(program)
        return 0
    print_table(rows, notes, cores, attempts, chosen, sys.stdout)
    judged = [r for r in rows if r["verdict"] is not None]
    missed = [r["figure"] for r in judged if r["verdict"] == MISSED]
    unmeasured = [r["figure"] for r in judged if r["verdict"] == NOT_MEASURED]
    if args.out:
        with open(args.out, "w") as f:
            json.dump({"machine": machine(), "cores": cores, "attempts": attempts,
                       "attempt_reported": chosen,
                       "spread_limit": SPREAD_LIMIT, "repetitions": args.repetitions,
                       "rows": rows, "recovery": recovery, "notes": notes,
                       "all_goals_met": not missed and not unmeasured and not errors,
                       "missed": missed, "not_measured": unmeasured}, f, indent=2)
    print("", file=sys.stdout)
    if missed or unmeasured or errors:
        print(f"goals missed: {', '.join(missed) if missed else 'none'}; not measured: "
              f"{', '.join(unmeasured) if unmeasured else 'none'}; failed benchmarks: "
              f"{len(errors)}")
        return 1
    print(f"every goal met ({len(judged)} checks)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
