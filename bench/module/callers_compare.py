# Runs bench_callers.py one case per process, for two or more builds and interpreters, and
# prints one Markdown table of the ratios. Each case runs alone (no earlier case has warmed the
# JIT, filled the heap or left garbage behind), several processes per build, the builds
# alternating process by process so that both see the same moments of a busy machine. A cell is
# the median over the processes of each process's ratio (peer / module, its own median of
# interleaved repeats), with the lowest and highest process in brackets and the module's median
# time per call.
#
# Run, from the checkout: python bench/module/callers_compare.py --python pypy=.venv/pypy/bin/python
#   --python cpython=.venv/cpython/bin/python --build before=/tmp/before/{python} --build after=
#   [--processes 3] [--repeats 7] [case names...]
# A build is a directory put first on PYTHONPATH (`pip install --target DIR` of another checkout,
# or a copy of its vantrel_native and _vantrel_guard_probe shared objects); "{python}" in it
# becomes the interpreter's label; an empty directory means the interpreter's own installation.
from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from typing import Dict, List, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
FLOOR = ": floor (do-nothing C call)"

# The rows the PyPy issue disputes, each with its floor where the bench has one.
DEFAULT_CASES = [
    "2 x 10", "2 x 10 weighted", "2 x 10" + FLOOR,
    "3 x 200", "3 x 200 weighted", "3 x 200" + FLOOR,
    "strongly_connected_components, 10 edges", "strongly_connected_components, 10 edges" + FLOOR,
    "1 line vs 10 lines", "1 line vs 10 lines" + FLOOR,
    "pagerank, 100,000 edges", "pagerank, 100,000 edges, names shared",
    "pagerank, 100,000 edges" + FLOOR,
]


def pair(text: str) -> Tuple[str, str]:
    label, sep, value = text.partition("=")
    if not sep or not label:
        raise argparse.ArgumentTypeError(f"expected LABEL=VALUE, got {text!r}")
    return label, value


def run_case(python: str, build: str, case: str, repeats: int, record: str) -> None:
    env = dict(os.environ, VANTREL_BENCH_RECORD=record)
    if build:
        env["PYTHONPATH"] = build + os.pathsep + env.get("PYTHONPATH", "")
    cmd = [python, os.path.join(HERE, "bench_callers.py"), "--clock", "cpu", "--repeats",
           str(repeats), "--exact", case]
    done = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stdout)
        raise SystemExit(f"{case!r} failed under {python} with {build or 'its own build'}")


def read_rows(record: str) -> List[dict]:
    if not os.path.exists(record):
        return []
    with open(record, encoding="utf-8") as lines:
        return [json.loads(line) for line in lines if line.strip()]


def format_time(ns: float) -> str:
    for unit, scale in (("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.2f} {unit}"
    return f"{ns:.0f} ns"


def format_ratio(r: float) -> str:
    return f"{r:.0f}x" if r >= 100 else (f"{r:.2f}x" if r >= 0.1 else f"{r:.3f}x")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--python", type=pair, action="append", required=True,
                        metavar="LABEL=PATH", help="an interpreter (repeatable)")
    parser.add_argument("--build", type=pair, action="append", required=True,
                        metavar="LABEL=DIR", help="a build to put first on PYTHONPATH "
                        "(repeatable; '{python}' becomes the interpreter's label)")
    parser.add_argument("--processes", type=int, default=3, help="processes per cell")
    parser.add_argument("--repeats", type=int, default=7, help="interleaved repeats per process")
    parser.add_argument("cases", nargs="*", help="full case names (default: the disputed rows)")
    ns = parser.parse_args()
    cases = ns.cases or DEFAULT_CASES
    # (case, python, build) -> [(ratio, module ns)], one per process
    cells: Dict[Tuple[str, str, str], List[Tuple[float, float]]] = {}
    goals: Dict[str, float] = {}
    with tempfile.TemporaryDirectory() as scratch:
        record = os.path.join(scratch, "rows.jsonl")
        for round_ in range(ns.processes):
            for case in cases:
                for python_label, python in ns.python:
                    # Alternate which build goes first, round by round.
                    builds = ns.build if round_ % 2 == 0 else list(reversed(ns.build))
                    for build_label, build in builds:
                        if os.path.exists(record):
                            os.remove(record)
                        run_case(python, build.replace("{python}", python_label), case,
                                 ns.repeats, record)
                        for row in read_rows(record):
                            if row["case"] != case or row["ratio"] is None:
                                continue
                            cells.setdefault((case, python_label, build_label), []).append(
                                (row["ratio"], row["module_ns"]))
                            if row["goal"] is not None:
                                goals[case] = row["goal"]
            sys.stderr.write(f"round {round_ + 1} of {ns.processes} done\n")

    heads = [f"{p} {b}" for p, _ in ns.python for b, _ in ns.build]
    print(f"{ns.processes} processes per cell, {ns.repeats} repeats each, processor time; "
          "ratio = plain Python / module, median over processes (lowest-highest), "
          "module time per call")
    print()
    print("| case | goal | " + " | ".join(heads) + " |")
    print("|---|---|" + "---|" * len(heads))
    for case in cases:
        goal = goals.get(case)
        cols = []
        for python_label, _ in ns.python:
            for build_label, _ in ns.build:
                got = cells.get((case, python_label, build_label))
                if not got:
                    cols.append("-")
                    continue
                ratios = sorted(r for r, _ in got)
                module = statistics.median(m for _, m in got)
                cols.append(f"{format_ratio(statistics.median(ratios))} "
                            f"({format_ratio(ratios[0])[:-1]}-{format_ratio(ratios[-1])}, "
                            f"{format_time(module)})")
        goal_text = f">= {goal:g}x" if goal is not None else ("floor" if FLOOR in case else "")
        print(f"| {case} | {goal_text} | " + " | ".join(cols) + " |")


if __name__ == "__main__":
    main()
