# The module's functions called as a caller that has just produced its inputs calls them: every
# doc id, name and text is a new str made for that call (s.encode().decode(), so its hash is not
# yet known and no earlier call has seen it), in new tuples and lists, at the sizes a caller
# passes (many of them under the bulk path's thresholds). Peers are the plain-Python versions of
# the other benches. Where a row is bound by the cost of the call itself, the "floor" row times a
# C function that does nothing with the same arguments (the test probe's accept_any) against the
# same peer: no entry can beat that ratio.
# Run: python bench/module/bench_callers.py [--quick] [--clock cpu] [--exact] [case filter...]
# Cases run in one process influence each other on PyPy (the weighted fusion and the small
# Jaccard rows lost up to half their ratio to the cases before them), and two builds loaded into
# one PyPy process slow each other's crossings: bench/module/callers_compare.py runs each case alone
# (--exact), in several processes per build, the builds alternating, and tables the ratios.
# bench/module/callers.md keeps such a before-and-after comparison.
from __future__ import annotations

import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import vantrel_native as vn  # noqa: E402
from harness import Bench  # noqa: E402
from bench_graph import import_graph, py_pagerank, py_scc, renamed, CHECKS  # noqa: E402
from bench_utils import py_jaccard_batch, make_texts  # noqa: E402
from bench_boundary import hashlib_hash  # noqa: E402
from bench_vectors import python_fusion, same_fusion  # noqa: E402
import bench_tokenizer as tok  # noqa: E402

try:
    import _vantrel_guard_probe as probe
except ImportError:  # built only with VANTREL_BUILD_PROBE
    probe = None

PYPY = hasattr(sys, "pypy_version_info")


def new(s: str) -> str:
    """A new str equal to s, as text just decoded from input would be."""
    return s.encode().decode()


def floor(bench: Bench, name: str, peer, fresh, hot=False, max_batch=None):
    """The do-nothing C function with the same arguments, against the same peer."""
    if probe is not None and hasattr(probe, "accept_any"):
        bench.compare(f"{name}: floor (do-nothing C call)", probe.accept_any, peer,
                      fresh=fresh, hot=hot, max_batch=max_batch, check=False)


# ---- Rank fusion ------------------------------------------------------------------------------

def fusion_cases(bench: Bench) -> None:
    bench.section("reciprocal_rank_fusion(_weighted), new doc-id strs per list per call "
                  "(goal >= 1x from 200 up, >= 0.5x at 10)")
    rng = random.Random(22)
    for lists, size in ((2, 10), (3, 200), (3, 1000), (4, 10_000)):
        # Lists drawn from a pool 1.5 times their size, so about half of each list's doc ids
        # are in the others too, as the search command's lexical and symbol lists overlap.
        pool = [f"src/pkg{i % 13}/module_{i}.py::Symbol{i}.method_{i % 7}"
                for i in range(size * 3 // 2)]
        drawn = [rng.sample(pool, size) for _ in range(lists)]

        def fresh(i, drawn=drawn):
            return ([[(new(d), 1.0 / (r + 1)) for r, d in enumerate(ids)] for ids in drawn],)

        def fresh_weighted(i, drawn=drawn):
            return fresh(i) + ([1.0] * len(drawn),)

        goal = 0.5 if size < 200 else 1.0
        label = f"{lists} x {size:,}"
        batch = max(1, 200_000 // (lists * size))
        hot = size >= 10_000
        bench.compare(label, vn.reciprocal_rank_fusion, python_fusion, fresh=fresh, hot=hot,
                      max_batch=batch, check=same_fusion, goal=goal)
        bench.compare(f"{label} weighted", vn.reciprocal_rank_fusion_weighted,
                      lambda lst, w: python_fusion(lst), fresh=fresh_weighted, hot=hot,
                      max_batch=batch, check=same_fusion, goal=goal)
        floor(bench, label, python_fusion, fresh, hot, batch)


# ---- BM25 -------------------------------------------------------------------------------------

def bm25_cases(bench: Bench) -> None:
    bench.section("BM25Engine.score, a new query str per call (goal >= 3x)")
    if not any(bench.wants(label) for label in ("10,000 docs, every hit", "40,000 docs, top 10")):
        return  # spares reading the corpus
    docs, names = tok.stdlib_function_bodies(40_000)
    while len(docs) < 40_000:  # a small standard library: repeat it
        docs = docs + docs[:40_000 - len(docs)]
    queries = tok.identifier_queries(names, 200)
    for count, top_k in ((10_000, None), (40_000, 10)):
        native = vn.BM25Engine()
        native.index(docs[:count])
        plain = tok.PyBM25Plus()
        plain.index(docs[:count])

        def fresh(i):
            return (new(queries[i % len(queries)]),)

        if top_k is None:
            label = f"{count:,} docs, every hit"
            bench.compare(label, native.score, plain.score, fresh=fresh, max_batch=2000,
                          check=False, goal=3.0)
        else:
            label = f"{count:,} docs, top {top_k}"
            bench.compare(label, lambda q: native.score(q, top_k),
                          lambda q: plain.score(q, top_k), fresh=fresh, max_batch=2000,
                          check=False, goal=3.0)


# ---- Graphs -----------------------------------------------------------------------------------

def graph_cases(bench: Bench) -> None:
    bench.section("graphs, every endpoint a new str, new tuples and list per call")
    cases = [("pagerank", 10**4, 1.0), ("pagerank", 10**5, 3.0),
             ("strongly_connected_components", 10**5, 3.0),
             ("strongly_connected_components", 10, 0.5)]
    peers = {"pagerank": py_pagerank, "strongly_connected_components": py_scc}
    for func, size, goal in cases:
        label = f"{func}, {size:,} edges"
        if not bench.wants(label):
            continue
        edges = import_graph(size) if size > 10 else \
            [(f"src/m{i % 4}.py", f"src/m{(i * 3 + 1) % 5}.py") for i in range(size)]

        def fresh(i, edges=edges):
            return ([(new(s), new(t)) for s, t in edges],)

        hot = size >= 10**4
        batch = max(1, 100_000 // size)
        bench.compare(label, getattr(vn, func), peers[func], fresh=fresh, hot=hot,
                      max_batch=batch, check=CHECKS[func], goal=goal)
        floor(bench, label, peers[func], fresh, hot, batch)
        if size >= 10**5 and bench.wants(f"{label}, names shared"):
            # A caller that read the graph into one str per file name: repeats are the same
            # object, which makes the peer's dict lookups (and the module's interning) cheaper.
            def shared(i, edges=edges):
                return (renamed(edges, [])[0],)

            bench.compare(f"{label}, names shared", getattr(vn, func), peers[func],
                          fresh=shared, hot=hot, max_batch=batch, check=CHECKS[func], goal=goal)


# ---- Utilities --------------------------------------------------------------------------------

def utility_cases(bench: Bench) -> None:
    rng = random.Random(5)
    vocabulary = [f"word{i}" for i in range(2000)]
    bench.section("jaccard_similarity_batch, new strs per call")
    bodies = make_texts(rng, 1001, 50, vocabulary)
    lines = make_texts(rng, 11, 8, vocabulary[:40])
    for label, texts, goal in (("1 body vs 1,000 bodies", bodies, 3.0),
                               ("1 line vs 10 lines", lines, 0.5)):
        def fresh(i, texts=texts):
            return (new(texts[0]), [new(t) for t in texts[1:]])

        bench.compare(label, vn.jaccard_similarity_batch, py_jaccard_batch, fresh=fresh,
                      max_batch=max(1, 20_000 // len(texts)), goal=goal)
        floor(bench, label, py_jaccard_batch, fresh, max_batch=max(1, 20_000 // len(texts)))

    bench.section("compute_file_hash, a new str per call")
    text = "".join(chr(97 + (i * 7) % 26) for i in range(50))

    def fresh_text(i):
        return (new(text[:-8] + format(i & 0xFFFFFFFF, "08x")),)

    bench.compare("50 chars", vn.compute_file_hash, hashlib_hash, fresh=fresh_text,
                  max_batch=100_000, goal=3.0)
    floor(bench, "50 chars", hashlib_hash, fresh_text, max_batch=100_000)


def main() -> None:
    bench = Bench.from_argv("callers")
    if probe is None:
        print("   (the test probe is not built: no floor rows)")
    fusion_cases(bench)
    bm25_cases(bench)
    graph_cases(bench)
    utility_cases(bench)
    bench.finish()


if __name__ == "__main__":
    main()
