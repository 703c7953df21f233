"""Turns the JSON lines that bench/harness.py records into a Markdown table and a PNG chart.

Usage: report.py RECORD.jsonl OUT.md OUT.png

The table lists every case that has a peer, per interpreter, with the module's and the peer's
median time per call and the ratio (peer / module: above 1 the module is faster). The chart shows
the same ratios on a logarithmic axis, one bar per case and interpreter, with 1x marked.
"""
from __future__ import annotations

import json
import sys
from collections import OrderedDict


def load(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def fmt_ns(ns):
    if ns is None:
        return "-"
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.2f} {unit}"
    return f"{ns:.1f} ns"


def fmt_ratio(r):
    if r is None:
        return "-"
    return f"{r:.0f}x" if r >= 100 else f"{r:.2f}x"


def write_markdown(rows, path):
    lines = ["# Benchmark results", "",
             "Ratio = peer time / module time (above 1: the module is faster). Medians of "
             "interleaved repeats in one run per interpreter; only the ratios are meant to be read.",
             ""]
    benches = OrderedDict()
    for row in rows:
        benches.setdefault(row["bench"], []).append(row)
    for bench, items in benches.items():
        lines += [f"## {bench}", "",
                  "| interpreter | section | case | module | peer | ratio | goal |",
                  "|---|---|---|---|---|---|---|"]
        for r in items:
            goal = ""
            if r["goal"] is not None and r["ratio"] is not None:
                goal = f">= {r['goal']:g}x " + ("met" if r["ratio"] >= r["goal"] else "below")
            lines.append(f"| {r['interpreter']} | {r['section'] or ''} | {r['case'].strip()} | "
                         f"{fmt_ns(r['module_ns'])} | {fmt_ns(r['peer_ns'])} | "
                         f"{fmt_ratio(r['ratio'])} | {goal} |")
        lines.append("")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


def write_chart(rows, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    compared = [r for r in rows if r["ratio"] is not None]
    labels = OrderedDict()
    for r in compared:
        labels.setdefault(f"{r['bench']}: {r['case'].strip()}", {})[r["implementation"]] = r["ratio"]
    names = list(labels)
    impls = sorted({r["implementation"] for r in compared})
    height = max(3.0, 0.28 * len(names) * max(1, len(impls)) + 1.5)
    fig, ax = plt.subplots(figsize=(10, height))
    bar = 0.8 / max(1, len(impls))
    for k, impl in enumerate(impls):
        ys = [i + k * bar for i in range(len(names))]
        xs = [labels[n].get(impl, float("nan")) for n in names]
        ax.barh(ys, xs, height=bar, label=impl)
    ax.set_xscale("log")
    ax.axvline(1.0, color="black", linewidth=0.8)
    ax.set_yticks([i + bar * (len(impls) - 1) / 2 for i in range(len(names))])
    ax.set_yticklabels(names, fontsize=7)
    ax.invert_yaxis()
    ax.set_xlabel("speed ratio against the peer (peer time / module time, log scale)")
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main(argv):
    if len(argv) != 4:
        sys.exit("usage: report.py RECORD.jsonl OUT.md OUT.png")
    rows = load(argv[1])
    write_markdown(rows, argv[2])
    write_chart(rows, argv[3])
    print(f"wrote {argv[2]} and {argv[3]} ({len(rows)} rows)")


if __name__ == "__main__":
    main(sys.argv)
