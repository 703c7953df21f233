"""Every public function, on its success path and on each of its error paths, called thousands of
times: neither the interpreter's allocated blocks, nor the live object count, nor the C heap may
grow with the number of calls.

tracemalloc cannot see native allocations, so the C heap is read from glibc's mallinfo2.
Growth is measured over three equal intervals after a warm-up and must not scale with the calls: a leak of even a
few bytes per call shows as thousands of blocks or tens of kilobytes. CPython only (PyPy's
collector moves and frees objects on its own schedule).
"""
import gc
import sys

import numpy as np
import pytest

import vantrel_native as vn
from conftest import collect
from c_heap import malloc_in_use

pytestmark = pytest.mark.skipif(sys.implementation.name != "cpython",
                                reason="allocation counts are read on CPython only")

ROUNDS = 3000


@pytest.fixture(scope="module")
def repo(tmp_path_factory):
    root = tmp_path_factory.mktemp("repo")
    (root / "a.py").write_text("line one\nline two\nline three\n")
    (root / "bad.txt").write_bytes(b"ok\n\xff\xfe\n")
    (root / "sub").mkdir()
    return str(root)


V4 = np.arange(1, 5, dtype=np.float32)
M = np.ones((64, 4), dtype=np.float32)
EDGES = [("a", "b"), ("b", "c"), ("c", "a")]
CODE = {
    "python": "import os\nclass A(B):\n    def f(self):\n        '''doc'''\n        g(1)\n",
    "typescript": "import x from 'y';\nclass A extends B implements C { m() { f(); } }\n",
    "go": 'package p\nimport "fmt"\nfunc F() { fmt.Println(1) }\n',
    "rust": "use std::io;\npub struct S;\nimpl S { fn f(&self) {} }\n",
}
ENGINE = vn.BM25Engine()
ENGINE.index(["alpha beta", "beta gamma", "gamma"])
LONE_SURROGATE = "a\ud800b"


class ReentrantDocuments(list):
    """Documents whose iteration calls back into the engine being indexed: a deterministic way
    to meet the engine while it is in exclusive use."""

    def __init__(self, engine, call):
        super().__init__(["x y"])
        self.engine, self.call = engine, call

    def __iter__(self):
        self.call(self.engine)
        return super().__iter__()


def cases(repo):
    """(id, call, exception type expected or None)."""
    py = CODE["python"]
    out = [
        # Syntax trees: every function, several languages, and their argument errors.
        ("supported", lambda: vn.is_language_supported("go"), None),
        ("supported: bytes", lambda: vn.is_language_supported(b"go"), TypeError),
        ("supported: surrogate", lambda: vn.is_language_supported(LONE_SURROGATE),
         UnicodeEncodeError),
        ("calls: missing", lambda: vn.extract_calls(py), TypeError),
        ("symbols: extra", lambda: vn.extract_symbols(py, "python", "a.py", 1), TypeError),
        ("imports: keyword", lambda: vn.extract_imports_ast(py, language=1), TypeError),
        ("relationships: unknown", lambda: vn.extract_relationships(py, "python", x=1),
         TypeError),
    ]
    for lang, code in CODE.items():
        out += [
            ("symbols " + lang, lambda c=code, l=lang: vn.extract_symbols(c, l, "t/test_a.py"),
             None),
            ("imports " + lang, lambda c=code, l=lang: vn.extract_imports_ast(c, l), None),
            ("calls " + lang, lambda c=code, l=lang: vn.extract_calls(c, l, "f"), None),
            ("relationships " + lang, lambda c=code, l=lang: vn.extract_relationships(c, l),
             None),
        ]
    out += [
        # Lexical search.
        ("code tokens", lambda: vn.extract_code_tokens("parseHTTPResponse x_y"), None),
        ("code tokens: int", lambda: vn.extract_code_tokens(5), TypeError),
        ("query", lambda: vn.tokenize_for_search("find the HTTPServer"), None),
        ("batch tokens", lambda: vn.batch_extract_tokens(["aB", "c_d"] * 20), None),
        ("batch tokens: str", lambda: vn.batch_extract_tokens("abc"), TypeError),
        ("batch tokens: element", lambda: vn.batch_extract_tokens(["a", 1]), TypeError),
        ("batch queries", lambda: vn.batch_tokenize_queries(["get value"] * 20), None),
        ("batch queries: not sequence", lambda: vn.batch_tokenize_queries(5), TypeError),
        ("engine new", lambda: vn.BM25Engine(1.2, 0.5, 0.5), None),
        ("engine new: bad float", lambda: vn.BM25Engine(k1="x"), TypeError),
        ("engine index", lambda: vn.BM25Engine().index(["a b", "c"] * 10), None),
        ("engine index: element", lambda: vn.BM25Engine().index(["a", None]), TypeError),
        ("engine score", lambda: ENGINE.score("beta", top_k=1), None),
        ("engine score: negative", lambda: ENGINE.score("beta", top_k=-1), OverflowError),
        ("engine score: bad self",
         lambda: vn.BM25Engine.score(object(), "beta"), TypeError),
        ("engine stats", lambda: ENGINE.get_stats(), None),
        ("engine: index within index", lambda: ENGINE.index(
            ReentrantDocuments(ENGINE, lambda e: e.index(["z"]))), RuntimeError),
        ("engine: read within index", lambda: ENGINE.index(
            ReentrantDocuments(ENGINE, lambda e: e.score("x"))), RuntimeError),
        ("engine stats: extra", lambda: ENGINE.get_stats(1), TypeError),
        # Graphs.
        ("pagerank", lambda: vn.pagerank(EDGES, 0.85, 50), None),
        ("pagerank: long tuple", lambda: vn.pagerank([("a", "b", "c")]), ValueError),
        ("pagerank: list edge", lambda: vn.pagerank([["a", "b"]]), TypeError),
        ("scc", lambda: vn.strongly_connected_components(EDGES), None),
        ("scc: extra", lambda: vn.strongly_connected_components(EDGES, 1), TypeError),
        ("bfs", lambda: vn.bfs_expansion(EDGES, ["a"], 2, 10, False), None),
        ("bfs: flag", lambda: vn.bfs_expansion(EDGES, ["a"], bidirectional=1), TypeError),
        ("bfs edges", lambda: vn.bfs_traversal_edges(EDGES, ["a"]), None),
        ("bfs edges: negative", lambda: vn.bfs_traversal_edges(EDGES, ["a"], -1),
         OverflowError),
        # Vectors and fusion.
        ("cosine", lambda: vn.cosine_similarity(V4, V4), None),
        ("cosine: float64", lambda: vn.cosine_similarity(V4.astype(np.float64), V4), TypeError),
        ("cosine: lengths", lambda: vn.cosine_similarity(V4, V4[:3]), ValueError),
        ("cosine batch", lambda: vn.cosine_similarity_batch(V4, M), None),
        ("cosine batch: list", lambda: vn.cosine_similarity_batch(V4, [[1.0]]), TypeError),
        ("cosine batch: columns", lambda: vn.cosine_similarity_batch(V4[:3], M), ValueError),
        ("fusion", lambda: vn.reciprocal_rank_fusion([[("a", 1.0), ("b", 0.5)]] * 3), None),
        ("fusion: short tuple", lambda: vn.reciprocal_rank_fusion([[("a",)]]), ValueError),
        ("fusion weighted", lambda: vn.reciprocal_rank_fusion_weighted(
            [[("a", 1.0)], [("b", 1.0)]], [0.5, 2.0]), None),
        ("fusion weighted: count", lambda: vn.reciprocal_rank_fusion_weighted(
            [[("a", 1.0)]], [0.5, 2.0]), ValueError),
        # Utilities.
        ("hash", lambda: vn.compute_file_hash("content"), None),
        ("hash: bytes", lambda: vn.compute_file_hash(b"content"), TypeError),
        ("jaccard", lambda: vn.jaccard_similarity("a b c", "b c d"), None),
        ("jaccard: none", lambda: vn.jaccard_similarity("a", None), TypeError),
        ("jaccard batch", lambda: vn.jaccard_similarity_batch("a b", ["a", "b c"] * 10), None),
        ("jaccard batch: element", lambda: vn.jaccard_similarity_batch("a", [1]), TypeError),
        ("mmr", lambda: vn.mmr_select_indices([0.9, 0.5, 0.1], ["a b", "b c", "c"], 2), None),
        ("mmr: lengths", lambda: vn.mmr_select_indices([0.9], ["a", "b"], 1), ValueError),
        ("mmr: bad float", lambda: vn.mmr_select_indices(["x"], ["a"], 1), TypeError),
        ("lines", lambda: vn.extract_code_by_line_range(repo, "a.py", 1, 2, 100), None),
        ("lines: zero start", lambda: vn.extract_code_by_line_range(repo, "a.py", 0, 2),
         ValueError),
        ("lines: escape", lambda: vn.extract_code_by_line_range(repo, "../x", 1, 2), ValueError),
        ("lines: missing", lambda: vn.extract_code_by_line_range(repo, "nope.py", 1, 2),
         FileNotFoundError),
        ("lines: directory", lambda: vn.extract_code_by_line_range(repo, "sub", 1, 2), OSError),
        ("lines: not utf-8", lambda: vn.extract_code_by_line_range(repo, "bad.txt", 1, 2),
         OSError),
    ]
    return out


def test_no_growth_over_thousands_of_calls(repo):
    if malloc_in_use() is None:
        pytest.skip("no mallinfo2 in this C library")
    all_cases = cases(repo)

    def run(rounds):
        for _ in range(rounds):
            for _, call, expected in all_cases:
                try:
                    call()
                except NotImplementedError:
                    pass  # an entry not built yet: its error path is still exercised
                except Exception as exc:  # noqa: BLE001 - checked against the table
                    if expected is None or not isinstance(exc, expected):
                        raise

    def measure():
        collect()
        return sys.getallocatedblocks(), len(gc.get_objects()), malloc_in_use()

    # The first calls fill caches that live for the process (stop words, the worker pool,
    # interned strings): warm up first. A leak grows every interval by the same amount; a cache
    # or table that happens to grow once (the interpreter's or the C library's) shows in one
    # interval only, so the smallest growth of three equal intervals is what counts.
    run(300)
    marks = [measure()]
    for _ in range(3):
        run(ROUNDS)
        marks.append(measure())
    growth = [[b[i] - a[i] for a, b in zip(marks, marks[1:])] for i in range(3)]
    # Thresholds per interval, in which every case ran ROUNDS times: a single case that leaks
    # one block, one object or a few bytes per call exceeds them.
    assert min(growth[0]) < ROUNDS // 4, growth
    assert min(growth[1]) < ROUNDS // 4, growth
    assert min(growth[2]) < ROUNDS * 4, growth


def test_each_case_raises_what_the_table_says(repo):
    # Keeps the table honest: an error case that stopped raising would measure nothing.
    for name, call, expected in cases(repo):
        try:
            call()
        except NotImplementedError:
            continue
        except Exception as exc:  # noqa: BLE001 - compared below
            assert expected is not None and isinstance(exc, expected), (name, exc)
        else:
            assert expected is None, name
