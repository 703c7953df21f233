# Where a pagerank call spends its time, from outside: the edge list's conversion (timed alone as
# a bfs_traversal_edges call with no start nodes, which only converts), then calls capped at 0, 1
# and 11 rounds with tolerance 0, whose differences give the plan (with building the result) and
# the time per round. Run on CPython, where the conversion is cheapest, to see the native parts.
# Not part of scripts/bench.sh: a diagnostic, with no peer. Sizes as in bench_graph.py.
# Run: python bench/module/pagerank_split.py [--quick] [--big]
from __future__ import annotations

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import vantrel_native as vn  # noqa: E402
from bench_graph import import_graph  # noqa: E402
from harness import Bench, format_ns  # noqa: E402


def main() -> None:
    big = "--big" in sys.argv
    bench = Bench.from_argv("vantrel_native pagerank split",
                            [a for a in sys.argv[1:] if a != "--big"], name_width=40)
    for size in [10**4, 10**5] + ([10**6] if big else []):
        edges = import_graph(size)
        label = f"10^{len(str(size)) - 1}"
        bench.section(f"{label} edges")
        conversion = bench.measure("conversion alone", vn.bfs_traversal_edges, args=(edges, []))
        capped = {}
        for rounds in (0, 1, 11):
            row = bench.measure(f"pagerank, {rounds} rounds", vn.pagerank,
                                args=(edges, 0.85, rounds, 0.0))
            if row is not None:
                capped[rounds] = row.module.median_ns
        full = bench.measure("pagerank, defaults", vn.pagerank, args=(edges,))
        if conversion is None or full is None or len(capped) < 3:
            continue
        result = vn.pagerank(edges)
        rounds_run = next((r for r in range(1, 101)
                           if vn.pagerank(edges, max_iterations=r) == result), 100)
        convert_ns = conversion.module.median_ns
        per_round = (capped[11] - capped[1]) / 10
        bench._emit(f"  conversion {format_ns(convert_ns)}, plan and result "
                    f"{format_ns(capped[0] - convert_ns)}, per round {format_ns(per_round)}, "
                    f"{rounds_run} rounds to converge: native work "
                    f"{format_ns(full.module.median_ns - convert_ns)} of "
                    f"{format_ns(full.module.median_ns)}")
    bench.finish()


if __name__ == "__main__":
    main()
