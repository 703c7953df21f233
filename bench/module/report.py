"""Turns the JSON lines that bench/module/harness.py records into a Markdown report and a PNG chart.

Usage: report.py RECORD.jsonl OUT.md OUT.png

The report opens with one short table per interpreter: for every function, the case that matters
most, its main peer, the ratio (peer time / module time: above 1 the module is faster), the goal
and whether it is met. The full tables follow, one per interpreter, every recorded row. The chart
has one panel per interpreter and one bar per function (its headline ratio, log scale), with the
goals marked. Goals are the ones the benchmarks record (from the issues); a row without one is
held to 1.0x, at least as fast as its peer.
"""
from __future__ import annotations

import json
import sys
from collections import OrderedDict
from typing import Dict, List, NamedTuple, Optional, Sequence, Tuple

DEFAULT_GOAL = 1.0


class Headline(NamedTuple):
    """Where a function's headline row is: the first recorded row of `bench` whose section holds
    `section` and whose case holds one of `cases`, tried in order, each with its peer's name."""
    function: str
    bench: str
    section: str
    cases: Sequence[Tuple[str, str]]
    why: str  # the case, as the summary names it


# The case that matters most for each function, and its main peer: the strongest peer the run
# has on that interpreter (a C library where one is installed, else plain Python).
HEADLINES: Sequence[Headline] = (
    Headline("compute_file_hash", "boundary", "compute_file_hash vs hashlib",
             [("1 KB, fresh object per call", "hashlib.sha256")], "1 KB text, new object"),
    Headline("extract_symbols", "code parser", "python: _pyio.py",
             [("symbols vs parse", "tree-sitter parse")], "91 KB Python file"),
    Headline("extract_imports", "code parser", "python: _pyio.py",
             [("imports vs parse", "tree-sitter parse")], "91 KB Python file"),
    Headline("extract_calls", "code parser", "python: _pyio.py",
             [("calls vs parse", "tree-sitter parse")], "91 KB Python file"),
    Headline("extract_relationships", "code parser", "python: _pyio.py",
             [("relationships vs parse", "tree-sitter parse")], "91 KB Python file"),
    Headline("batch_extract_tokens", "tokenizer", "batch_extract_tokens",
             [("vs plain-Python", "plain Python")], "2 MB of source"),
    Headline("BM25Engine.index", "tokenizer", "",
             [("index vs bm25s", "bm25s"), ("index vs plain-Python", "plain Python")],
             "index a corpus"),
    Headline("BM25Engine.score", "tokenizer", "",
             [("score top_k=10 vs bm25s", "bm25s"),
              ("score top_k=10 vs plain-Python", "plain Python")], "top 10 of a query"),
    Headline("pagerank", "graph", "10^5 edges",
             [("pagerank vs igraph", "igraph"), ("pagerank vs networkx", "networkx"),
              ("pagerank vs plain Python", "plain Python")], "10^5 edges"),
    Headline("strongly_connected_components", "graph", "10^5 edges",
             [("strongly_connected_components vs igraph", "igraph"),
              ("strongly_connected_components vs networkx", "networkx"),
              ("strongly_connected_components vs plain Python", "plain Python")], "10^5 edges"),
    Headline("bfs_expansion", "graph", "10^5 edges",
             [("bfs_expansion vs networkx", "networkx"),
              ("bfs_expansion vs plain Python", "plain Python")], "10^5 edges"),
    Headline("bfs_traversal_edges", "graph", "10^5 edges",
             [("bfs_traversal_edges vs networkx", "networkx"),
              ("bfs_traversal_edges vs plain Python", "plain Python")], "10^5 edges"),
    Headline("jaccard_similarity_batch", "utilities", "jaccard_similarity_batch",
             [("10,000 texts", "plain Python")], "1 query x 10,000 texts"),
    Headline("mmr_select_indices", "utilities", "mmr_select_indices",
             [("incremental peer", "plain Python")], "1,000 items, target 50"),
    Headline("extract_code_by_line_range", "utilities", "extract_code_by_line_range",
             [("small file", "plain Python")], "51 lines of a small file"),
    Headline("cosine_similarity_batch", "vectors", "cosine_similarity_batch",
             [("10,000 x 384 vs numpy", "NumPy")], "10,000 x 384"),
    Headline("cosine_similarity", "vectors", "cosine_similarity,",
             [("two 384-element vectors", "NumPy")], "two 384-element vectors"),
    Headline("reciprocal_rank_fusion", "vectors", "reciprocal_rank_fusion",
             [("5 x 1,000", "plain Python")], "5 lists x 1,000"),
)


class Summary(NamedTuple):
    function: str
    case: str
    peer: str
    ratio: Optional[float]
    goal: float


def load(path: str) -> List[dict]:
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def fmt_ns(ns: Optional[float]) -> str:
    if ns is None:
        return "-"
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.2f} {unit}"
    return f"{ns:.1f} ns"


def fmt_ratio(r: Optional[float]) -> str:
    if r is None:
        return "-"
    return f"{r:.0f}x" if r >= 100 else f"{r:.2f}x"


def fmt_goal(goal: float) -> str:
    return f">= {goal:.2f}".rstrip("0").rstrip(".") + "x"


def verdict(ratio: Optional[float], goal: float) -> str:
    if ratio is None:
        return "not measured"
    return "met" if ratio >= goal else "**below**"


def by_interpreter(rows: List[dict]) -> "OrderedDict[str, List[dict]]":
    groups: "OrderedDict[str, List[dict]]" = OrderedDict()
    for row in rows:
        groups.setdefault(row["interpreter"], []).append(row)
    return groups


def short_name(interpreter: str) -> str:
    """'PyPy 7.3.11 (Python 3.9.16), NumPy ...' -> 'PyPy 7.3.11'."""
    return interpreter.split(",")[0].split(" (")[0]


def summarize(rows: List[dict]) -> List[Summary]:
    """The headline row of every function in one interpreter's rows."""
    out = []
    for h in HEADLINES:
        found = None
        for case, peer in h.cases:
            for row in rows:
                if (h.bench in row["bench"] and h.section in (row["section"] or "")
                        and case in row["case"] and row["ratio"] is not None):
                    found = (row, peer)
                    break
            if found:
                break
        if found is None:
            out.append(Summary(h.function, h.why, "-", None, DEFAULT_GOAL))
            continue
        row, peer = found
        goal = row["goal"] if row["goal"] is not None else DEFAULT_GOAL
        out.append(Summary(h.function, h.why, peer, row["ratio"], goal))
    return out


def summary_table(summaries: List[Summary]) -> List[str]:
    lines = ["| function | case | main peer | ratio | goal | |", "|---|---|---|---|---|---|"]
    for s in summaries:
        lines.append(f"| `{s.function}` | {s.case} | {s.peer} | {fmt_ratio(s.ratio)} | "
                     f"{fmt_goal(s.goal)} | {verdict(s.ratio, s.goal)} |")
    return lines


def full_table(rows: List[dict]) -> List[str]:
    """Every row of one interpreter, a table per benchmark, each section named once."""
    lines: List[str] = []
    benches: "OrderedDict[str, List[dict]]" = OrderedDict()
    for row in rows:
        benches.setdefault(row["bench"], []).append(row)
    for bench, items in benches.items():
        lines += [f"### {bench}", "",
                  "| section | case | module | peer | ratio | goal |",
                  "|---|---|---|---|---|---|"]
        previous = None
        for r in items:
            section = r["section"] or ""
            shown = section if section != previous else ""
            previous = section
            goal = ""
            if r["ratio"] is not None:
                g = r["goal"] if r["goal"] is not None else DEFAULT_GOAL
                goal = f"{fmt_goal(g)} {verdict(r['ratio'], g)}"
            lines.append(f"| {shown} | {r['case'].strip()} | {fmt_ns(r['module_ns'])} | "
                         f"{fmt_ns(r['peer_ns'])} | {fmt_ratio(r['ratio'])} | {goal} |")
        lines.append("")
    return lines


def write_markdown(rows: List[dict], path: str) -> Dict[str, List[Summary]]:
    groups = by_interpreter(rows)
    summaries = {interp: summarize(items) for interp, items in groups.items()}
    lines = ["# Benchmark results", "",
             "Ratio = peer time / module time (above 1: the module is faster). Medians of "
             "interleaved repeats in one run per interpreter, on a shared machine: only the "
             "ratios are meant to be read. A goal comes from the function's issue; where none "
             f"is stated it is {fmt_goal(DEFAULT_GOAL)} (at least as fast as the peer).", ""]
    for interp, items in summaries.items():
        met = sum(1 for s in items if s.ratio is not None and s.ratio >= s.goal)
        measured = sum(1 for s in items if s.ratio is not None)
        lines += [f"## {short_name(interp)}: {met} of {measured} goals met", "",
                  f"{interp}.", ""]
        lines += summary_table(items)
        lines.append("")
    lines += ["# Every case", ""]
    for interp, items in groups.items():
        lines += [f"## {interp}", ""]
        lines += full_table(items)
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines).rstrip("\n") + "\n")
    return summaries


def write_chart(summaries: Dict[str, List[Summary]], path: str) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    panels = list(summaries.items())
    if not panels:
        return
    functions = [h.function for h in HEADLINES]
    fig, axes = plt.subplots(1, len(panels), figsize=(5.0 * len(panels) + 1.6, 5.6),
                             sharey=True, squeeze=False)
    for ax, (interp, items) in zip(axes[0], panels):
        measured = [(y, s) for y, s in enumerate(items) if s.ratio is not None]
        ax.barh([y for y, _ in measured], [s.ratio for _, s in measured], height=0.7,
                color=["#4c72b0" if s.ratio >= s.goal else "#dd8452" for _, s in measured])
        ax.scatter([s.goal for _, s in measured], [y for y, _ in measured], marker="|", s=180,
                   linewidths=2, color="black", zorder=3, label="goal")
        for y, s in measured:
            ax.annotate(f"{fmt_ratio(s.ratio)} vs {s.peer}", (max(s.ratio, s.goal), y),
                        xytext=(4, 0), textcoords="offset points", va="center", fontsize=6.5)
        for y, s in enumerate(items):
            if s.ratio is None:
                ax.annotate("not measured", (1.0, y), xytext=(4, 0), textcoords="offset points",
                            va="center", fontsize=6.5, color="grey")
        values = [v for _, s in measured for v in (s.ratio, s.goal)] + [1.0]
        ax.set_xscale("log")
        ax.set_xlim(min(values) / 2, max(values) * 12)
        ax.xaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda v, _: f"{v:g}x"))
        ax.axvline(1.0, color="grey", linewidth=0.8)
        ax.set_title(short_name(interp), fontsize=10)
        ax.set_xlabel("peer time / module time (log scale)", fontsize=8)
        ax.tick_params(axis="x", labelsize=7)
    axes[0][0].set_yticks(range(len(functions)))
    axes[0][0].set_yticklabels(functions, fontsize=7.5)
    axes[0][0].set_ylim(len(functions) - 0.5, -0.5)  # first function on top
    axes[0][-1].legend(loc="lower right", fontsize=7, frameon=False)
    fig.suptitle("Speed against the main peer, one bar per function (blue: goal met)",
                 fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=100)


def main(argv: List[str]) -> None:
    if len(argv) != 4:
        sys.exit("usage: report.py RECORD.jsonl OUT.md OUT.png")
    rows = load(argv[1])
    summaries = write_markdown(rows, argv[2])
    write_chart(summaries, argv[3])
    print(f"wrote {argv[2]} and {argv[3]} ({len(rows)} rows)")


if __name__ == "__main__":
    main(sys.argv)
