#!/usr/bin/env python3
"""Draws the pictures of a benchmark report (bench/report.py --out) as SVG files next to it:

    bench/plot.py build/release/bench-report.json
        -> build/release/bench-recovery.svg: the recovery's time in all and per entry against N,
           log-log, with the N log N line, and the table log's share of the time
        -> build/release/bench-ratios.svg: the ratio of every other figure to its baseline, with
           the spreads of both, against its goal

Needs matplotlib (Debian's python3-matplotlib).
"""

import json
import math
import os
import sys

import matplotlib

matplotlib.use("svg")
import matplotlib.pyplot as plt  # noqa: E402

# The same input gives the same file.
matplotlib.rcParams["svg.hashsalt"] = "libJovClient"

COLOURS = {"met": "#2e7d32", "missed": "#c62828", "not measured": "#9e9e9e", None: "#bdbdbd"}
SINK_STYLE = {"counting sink": "-", "storing sink": "--"}


def caption(report):
    m = report.get("machine", {})
    return (f"{m.get('cpu_model') or 'unknown CPU'}, {m.get('arch', '?')}, {m.get('cpus', '?')} "
            f"cores, {m.get('date', '?')}; spread: coefficient of variation over "
            f"{report.get('repetitions', '?')} repetitions")


def nlogn(n):
    return n * math.log2(max(n, 2))


def draw_recovery(report, path):
    points = report.get("recovery", [])
    if not points:
        return False
    fig, (whole, entry, share) = plt.subplots(1, 3, figsize=(15, 4.8))
    for sink, style in SINK_STYLE.items():
        pts = sorted((p for p in points if p["sink"] == sink), key=lambda p: p["n"])
        if not pts:
            continue
        ns = [p["n"] for p in pts]

        def series(key):
            return [p.get(key) if p.get(key) is not None else float("nan") for p in pts]

        rest_err = [abs(p["rest_us"]) * p["rest_spread"]
                    if p.get("rest_us") is not None and p.get("rest_spread") is not None else 0
                    for p in pts]
        whole.plot(ns, series("total_us"), style, marker="o", color="#1565c0",
                   label=f"in all, {sink}")
        whole.plot(ns, series("table_log_us"), style, marker="s", color="#ef6c00",
                   label=f"table log, {sink}")
        whole.errorbar(ns, series("rest_us"), yerr=rest_err, linestyle=style, marker="^",
                       color="#2e7d32", capsize=3, label=f"rest, {sink}")
        entries = [2 * n for n in ns]
        entry.plot(ns, [t / e for t, e in zip(series("total_us"), entries)], style, marker="o",
                   color="#1565c0", label=f"in all, {sink}")
        entry.errorbar(ns, series("rest_per_entry_us"),
                       yerr=[err / e for err, e in zip(rest_err, entries)], linestyle=style,
                       marker="^", color="#2e7d32", capsize=3, label=f"rest, {sink}")
        share.plot(ns, [100 * s if s is not None else float("nan")
                        for s in series("table_log_share")], style, marker="s",
                   color="#ef6c00", label=sink)
        if sink == "counting sink":
            anchor = next((p for p in pts if p["n"] >= 10 and p.get("rest_us")), None)
            if anchor is not None:
                scale = anchor["rest_us"] / nlogn(anchor["n"])
                whole.plot(ns, [scale * nlogn(n) for n in ns], ":", color="black",
                           label="N log N (through the rest at N=%d)" % anchor["n"])
                entry.plot(ns, [scale * nlogn(n) / (2 * n) for n in ns], ":", color="black",
                           label="N log N per entry")
    whole.set(xscale="log", yscale="log", xlabel="N (callbacks = switch-on commands)",
              ylabel="us, death line to 'JovCmdRecover outer'", title="Recovery in all")
    entry.set(xscale="log", yscale="log", xlabel="N", ylabel="us per entry (2N entries)",
              title="Per entry")
    share.set(xscale="log", xlabel="N", ylabel="% of the time in all", ylim=(0, 100),
              title="The table log's share (N(N+1)/2 lines)")
    for ax in (whole, entry, share):
        ax.grid(True, which="both", alpha=0.3)
    whole.legend(fontsize=7, loc="upper left")
    entry.legend(fontsize=7, loc="upper left")
    share.legend(fontsize=7, loc="upper left")
    fig.suptitle("libJovClient recovery after the service's death", fontsize=12)
    fig.text(0.5, 0.005, caption(report), ha="center", fontsize=8)
    fig.tight_layout(rect=(0, 0.03, 1, 0.95))
    fig.savefig(path, format="svg", metadata={"Date": None})
    plt.close(fig)
    return True


def draw_ratios(report, path):
    rows = [r for r in report.get("rows", [])
            if r.get("ratio") is not None and r.get("program") != "recovery"]
    if not rows:
        return False
    fig, ax = plt.subplots(figsize=(13, 0.55 * len(rows) + 1.8))
    labels = []
    for i, r in enumerate(rows):
        spreads = [s for s in (r.get("spread"), r.get("baseline_spread")) if s is not None]
        err = r["ratio"] * math.sqrt(sum(s * s for s in spreads))
        colour = COLOURS.get(r.get("verdict"), COLOURS[None])
        ax.barh(i, r["ratio"], xerr=err, color=colour, capsize=4, height=0.6)
        goal = r.get("goal", "")
        for word in goal.replace("x", " ").split():
            try:
                target = float(word)
            except ValueError:
                continue
            ax.plot([target, target], [i - 0.4, i + 0.4], color="black", linewidth=2)
        spread_text = " / ".join(f"{100 * s:.1f}%" if s is not None else "n/a"
                                 for s in (r.get("spread"), r.get("baseline_spread")))
        ax.text(r["ratio"] + err + 0.02, i,
                f"{r['ratio']:.2f}x  (spreads {spread_text})  {r.get('verdict') or 'information'}",
                va="center", fontsize=8)
        labels.append(f"{r['figure']}  [goal {goal}]")
    ax.set_yticks(range(len(rows)))
    ax.set_yticklabels(labels, fontsize=8)
    ax.invert_yaxis()
    ax.axvline(1.0, color="#616161", linewidth=0.8)
    ax.set_xlim(0, max(2.0, max(r["ratio"] for r in rows) * 1.6))
    ax.set_xlabel("ratio to the baseline (time for calls, throughput for writes); black mark: "
                  "the goal; error bar: both spreads combined")
    ax.set_title("libJovClient figures against their baselines", fontsize=11)
    fig.text(0.5, 0.005, caption(report), ha="center", fontsize=8)
    fig.tight_layout(rect=(0, 0.03, 1, 1))
    fig.savefig(path, format="svg", metadata={"Date": None})
    plt.close(fig)
    return True


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    report_path = sys.argv[1]
    with open(report_path) as f:
        report = json.load(f)
    out_dir = os.path.dirname(os.path.abspath(report_path))
    drawn = []
    for name, draw in (("bench-recovery.svg", draw_recovery), ("bench-ratios.svg", draw_ratios)):
        path = os.path.join(out_dir, name)
        if draw(report, path):
            drawn.append(path)
    for path in drawn:
        print(f"picture: {path}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
