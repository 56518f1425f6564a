#!/usr/bin/env python3
"""Turns the JSON output of the benchmark programs into the table of figures against their
baselines, with ratio, goal and whether it is met, and writes the same as JSON.

    bench/report.py --out REPORT.json RESULT.json...

Every figure is the median over the repetitions of a run (the mean when there is only one), and
its baseline comes from the same run, so the ratio holds even when absolute times drift.
"""

import argparse
import json
import math
import sys
from collections import defaultdict

# Noise margin of the growth goal of the recovery: the rest may grow at most this much faster
# than N log N between two sizes before the goal counts as missed.
GROWTH_MARGIN = 1.25

WALK_POINTS_LINES = (0, 10, 30, 100, 300, 1000)

NS_PER_UNIT = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load(paths):
    """run name -> list of entries, and run name -> median aggregate."""
    runs = defaultdict(list)
    medians = {}
    errors = {}
    for path in paths:
        try:
            with open(path) as f:
                data = json.load(f)
        except (OSError, ValueError) as e:
            errors[path] = f"unreadable results ({e})"
            continue
        for b in data.get("benchmarks", []):
            name = b.get("run_name", b["name"])
            for suffix in ("/real_time", "/manual_time"):
                if name.endswith(suffix):
                    name = name[: -len(suffix)]
            if b.get("error_occurred"):
                errors[name] = b.get("error_message", "error")
                continue
            if b.get("run_type") == "aggregate":
                if b.get("aggregate_name") == "median":
                    medians[name] = b
            else:
                runs[name].append(b)
    return runs, medians, errors


class Results:
    def __init__(self, paths):
        self.runs, self.medians, self.errors = load(paths)

    def has(self, name):
        return name in self.medians or name in self.runs

    def value(self, name, field):
        """The median (or mean) of a field; times in ns."""
        if name in self.medians:
            b = self.medians[name]
            v = b.get(field)
            if v is None:
                return None
            return v * NS_PER_UNIT[b["time_unit"]] if field.endswith("_time") else v
        entries = self.runs.get(name, [])
        vals = []
        for b in entries:
            v = b.get(field)
            if v is None:
                continue
            vals.append(v * NS_PER_UNIT[b["time_unit"]] if field.endswith("_time") else v)
        return sum(vals) / len(vals) if vals else None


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


def nlogn(n):
    return n * math.log2(max(n, 2))


def walk_penalty(res):
    """What a direct transaction costs on top of a back-to-back one right after a logged walk over
    a table of k entries (linear between the measured points, flat beyond them), or None."""
    points = []
    for k in WALK_POINTS_LINES:
        t = res.value(f"BM_RunCommandAfterTableWalk/lines:{k}", "real_time")
        if t is not None:
            points.append((k, t / 1e3))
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


def build(res):
    rows = []
    notes = []

    def row(figure, value, unit, baseline, baseline_value, ratio, goal, met, **extra):
        r = {
            "figure": figure,
            "value": value,
            "unit": unit,
            "baseline": baseline,
            "baseline_value": baseline_value,
            "ratio": ratio,
            "goal": goal,
            "met": met,
        }
        r.update(extra)
        rows.append(r)

    def ratio_of(a, b):
        return a / b if a is not None and b else None

    # Feature switches.
    for fig, base, label in (
        ("BM_MotionEnable", "BM_MotionEnableBaseline", "JovMotionEnable (cached)"),
        ("BM_ArEnable", "BM_ArEnableBaseline", "JovArEnable (cached)"),
    ):
        if not res.has(fig):
            continue
        t = res.value(fig, "real_time")
        tb = res.value(base, "real_time")
        r = ratio_of(t, tb)
        row(label, t, "ns/call", "atomic load + bit test in a .so", tb, r, "<= 1.5x",
            r is not None and r <= 1.5)
        for field, what in (("allocs_per_call", "allocations"), ("locks_per_call", "locks")):
            count = res.value(fig, field)
            if count is not None and count < 0:
                row(f"{label} {what}", None, "per call", "", None, None, "0", None,
                    note="not counted in sanitized builds")
            else:
                row(f"{label} {what}", count, "per call", "", None, None, "0",
                    count is not None and count == 0)
    if res.has("BM_GetDataLockControl"):
        locks = res.value("BM_GetDataLockControl", "locks_per_call")
        if locks is not None and locks >= 0:
            row("JovGetData locks (control of the counter)", locks, "per call", "", None, None,
                ">= 1", locks >= 1)

    # Fast message queue.
    for length, label in ((64, "64 B"), (4096, "4 KiB")):
        fig, base = f"BM_FmsqWriter/{length}", f"BM_FmqWriteBlocking/{length}"
        if not res.has(fig):
            continue
        t = res.value(fig, "real_time")
        tb = res.value(base, "real_time")
        mbps = length / t * 1e3 if t else None  # bytes/ns -> MB/s
        mbps_base = length / tb * 1e3 if tb else None
        r = ratio_of(mbps, mbps_base)
        row(f"JovFmsqWriter {label} writes", mbps, "MB/s", "writeBlocking, same queue and reader",
            mbps_base, r, ">= 0.9x", r is not None and r >= 0.9)

    # Commands.
    if res.has("BM_RunCommandStr"):
        t = res.value("BM_RunCommandStr", "real_time")
        tb = res.value("BM_RunCommandDirect", "real_time")
        r = ratio_of(t, tb)
        row("JovRunCommandStr (not a backup command)", t / 1e3 if t else None, "us/call",
            "IJOV proxy RunCommand, same service", tb / 1e3 if tb else None, r, "<= 1.5x",
            r is not None and r <= 1.5)

    # Recovery.
    recovery = []
    walk = walk_penalty(res)
    for storing in (0, 1):
        sink = "storing sink" if storing else "counting sink"
        points = []
        line_ns = None  # cost of one table line in place, for a size whose walks are too short
        for n in (1000, 100, 10, 1):
            name = f"BM_Recovery/n:{n}/storing:{storing}"
            if not res.has(name):
                continue
            backup = res.value(name, "backup_lines")
            table = res.value(name, "table_log_us")
            if table is not None and table >= 0 and backup:
                line_ns = table * 1e3 / backup
            total = res.value(name, "real_time") / 1e3  # us, death line to outer line
            if table is None or table < 0:
                table = backup * line_ns / 1e3 if backup is not None and line_ns else None
            # The walk after command k (k lines) makes the next command dearer.
            dearer = sum(walk(k) for k in range(1, n)) if walk is not None else None
            rest = total - table if table is not None else None
            net = rest - dearer if rest is not None and dearer is not None else rest
            entries = 2 * n
            p = {
                "n": n,
                "sink": sink,
                "total_us": total,
                "kill_to_outer_us": res.value(name, "kill_to_outer_us"),
                "lines": res.value(name, "lines"),
                "backup_lines": backup,
                "expected_backup_lines": n * (n + 1) // 2,
                "table_log_us": table,
                "table_line_ns": table * 1e3 / backup if table is not None and backup else None,
                "dearer_commands_after_table_log_us": dearer,
                "rest_us": net,
                "rest_with_dearer_commands_us": rest,
                "total_per_entry_us": total / entries,
                "rest_per_entry_us": net / entries if net is not None else None,
                "before_reset_us": res.value(name, "before_reset_us"),
                "callbacks_phase_us": res.value(name, "callbacks_phase_us"),
                "commands_phase_us": res.value(name, "commands_phase_us"),
            }
            points.append(p)
        points.sort(key=lambda p: p["n"])
        recovery.extend(points)
        for p in points:
            n = p["n"]
            lines_ok = (p["backup_lines"] is not None
                        and round(p["backup_lines"]) == p["expected_backup_lines"])
            row(f"recovery N={n}, {sink}: rest per entry", p["rest_per_entry_us"], "us/entry",
                f"all: {fmt(p['total_per_entry_us'])} us/entry", None, None,
                "table lines = N(N+1)/2", lines_ok,
                detail=f"{fmt(p['total_us'])} us in all = table log {fmt(p['table_log_us'])} us "
                       f"({fmt(p['backup_lines'])} lines, {fmt(p['table_line_ns'])} ns/line) + "
                       f"dearer commands after the table walks "
                       f"{fmt(p['dearer_commands_after_table_log_us'])} us + rest {fmt(p['rest_us'])} us "
                       f"({fmt(p['rest_per_entry_us'])} us/entry); callbacks phase "
                       f"{fmt(p['callbacks_phase_us'])} us, commands phase "
                       f"{fmt(p['commands_phase_us'])} us")
        # Growth of the rest between neighbouring sizes, against N log N.
        for a, b in zip(points, points[1:]):
            if a["n"] < 10 or not a["rest_us"] or b["rest_us"] is None or a["rest_us"] <= 0:
                continue
            allowed = nlogn(b["n"]) / nlogn(a["n"])
            growth = b["rest_us"] / a["rest_us"]
            row(f"recovery N={a['n']}->{b['n']}, {sink}: growth of the rest", growth, "x",
                "N log N", allowed, growth / allowed, f"<= {GROWTH_MARGIN}x N log N",
                growth / allowed <= GROWTH_MARGIN)
            if a["rest_with_dearer_commands_us"] and b["rest_with_dearer_commands_us"] is not None:
                raw = b["rest_with_dearer_commands_us"] / a["rest_with_dearer_commands_us"]
                row(f"  the same, dearer commands counted as rest", raw, "x", "N log N",
                    allowed, raw / allowed, "(for information)", None)
    if recovery:
        notes.append(
            "Recovery: the time runs from the death line to 'JovCmdRecover outer'. Quadratic by "
            "design: the table log, the N(N+1)/2 'JovCmdBackup remain type' lines, measured in "
            "place by the sink (the gaps between the lines of one walk over the table; for N=1 "
            "costed at the per-line time of the next size), and its consequence: the command "
            "after each walk finds the service's binder thread asleep and the caches cold, and "
            "costs more the longer the walk (BM_RunCommandAfterTableWalk, same run, at each "
            "walk's length). The rest (the lock, "
            "reconnecting, the 2N transactions, copying the tables) is the total minus both and "
            "must grow no faster than N log N. The counting sink only counts and times lines; the "
            "storing sink also keeps every line as a test's log capture does.")

    for name, message in sorted(res.errors.items()):
        notes.append(f"{name}: {message}")
    return rows, recovery, notes


def print_table(rows, notes, out):
    header = ("figure", "value", "baseline", "ratio", "goal", "met?")
    table = []
    for r in rows:
        value = fmt(r["value"], r["unit"])
        base = r["baseline"]
        if r["baseline_value"] is not None:
            base = f"{base}: {fmt(r['baseline_value'], r['unit'] if r['unit'] != 'x' else 'x')}"
        ratio = fmt(r["ratio"]) + "x" if r["ratio"] is not None else ""
        met = "" if r["met"] is None else ("yes" if r["met"] else "NO")
        table.append((r["figure"], value, base, ratio, r["goal"], met))
    widths = [max(len(str(c)) for c in col) for col in zip(header, *table)]
    line = "  ".join(h.ljust(w) for h, w in zip(header, widths))
    print(line, file=out)
    print("-" * len(line), file=out)
    for t in table:
        print("  ".join(str(c).ljust(w) for c, w in zip(t, widths)), file=out)
    details = [r for r in rows if r.get("detail")]
    if details:
        print("", file=out)
        for r in details:
            print(f"{r['figure']}: {r['detail']}", file=out)
    for n in notes:
        print("", file=out)
        print(n, file=out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", help="write the report as JSON here")
    parser.add_argument("results", nargs="+", help="JSON output of the benchmark programs")
    args = parser.parse_args()
    res = Results(args.results)
    rows, recovery, notes = build(res)
    print_table(rows, notes, sys.stdout)
    judged = [r for r in rows if r["met"] is not None]
    missed = [r["figure"] for r in judged if not r["met"]]
    if args.out:
        with open(args.out, "w") as f:
            json.dump({"rows": rows, "recovery": recovery, "notes": notes,
                       "all_goals_met": not missed and not res.errors, "missed": missed},
                      f, indent=2)
    print("", file=sys.stdout)
    if missed or res.errors:
        print(f"goals not met: {', '.join(missed) if missed else 'none'}; "
              f"failed benchmarks: {len(res.errors)}")
        return 1
    print(f"every goal met ({len(judged)} checks)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
