"""The bulk crossing and the element-by-element crossing give the same values and the same errors.

The test-only probe module exposes each argument kind and result builder on its own and lets a
test force the crossing path. Every input is run through both paths, on both interpreters, and
the outcomes (the converted values, shown as bytes and floats, or the exception's type and
message) must be identical; the element-by-element path is the one the argument tests pin down.
"""
import random
import sys

import pytest

import _vantrel_guard_probe as probe
import vantrel_native as vn


@pytest.fixture
def paths():
    """Runs fn(arg) once per forced path and returns the two outcomes."""
    def run(fn, arg):
        outcomes = []
        for path in ("each", "bulk"):
            probe.set_path(path)
            try:
                outcomes.append(("ok", fn(arg)))
            except Exception as exc:  # noqa: BLE001 - the exception is the outcome
                outcomes.append((type(exc), str(exc)))
        return outcomes
    yield run
    probe.set_path("auto")


class Sub(str):
    """A str subclass whose own methods must play no part in the conversion."""

    def __str__(self):
        return "not me"

    def encode(self, *args, **kwargs):
        return b"not me"


class TupleSub(tuple):
    pass


class Seq:
    """A custom sequence that counts how often it is iterated."""

    def __init__(self, items, length=None):
        self.items = list(items)
        self.length = len(self.items) if length is None else length
        self.iterations = 0

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        return self.items[i]

    def __iter__(self):
        self.iterations += 1
        return iter(self.items)


class Float:
    def __init__(self, value):
        self.value = value
        self.calls = 0

    def __float__(self):
        self.calls += 1
        return self.value


class Index:
    def __index__(self):
        return 7


WORDS = ["", "a", "identifier_1", "nul\0inside", "\0", "é", "naïve", "e\u0301", "日本語",
         "😀", "\U0010ffff", "\ud800", "\udfff", "x\udc80y", Sub("sub"), "\x7f", "tab\there"]

TEXTS = [
    [], (), [""], ["", ""], ["a"], ["a", "b", "c"], ("x", "é", "😀"), ["\0"], ["a", "\0", "b"],
    ["nul\0inside", "plain"], ["\ud800"], ["ok", "\udcff"], ["ok", 1, "\ud800"],
    ["\ud800", 1], [Sub("sub"), "x"], ["a", b"b"], ["a", None], "abc", 5, {"a": 1},
    ["e\u0301", "\U0010ffff", "日本語"] * 3, Seq(["a", "b"]), ["x" * 5000, "y" * 3],
]

FLOATS = [
    [], [0.0], [1.5, -2.25, float("inf")], [1, 2, 3], [2**53 + 1, -(2**63)], [True, False],
    [10**400], [1.0, "x"], [1.0, None], [Index(), 1.0], ("1",), [float("nan")], [-0.0],
    [0.1] * 10, Seq([1.0, 2.0]), "12",
]

EDGES = [
    [], [("a", "b")], [("a", "a")], [("a", "b"), ("b", "c"), ("c", "a"), ("a", "b")],
    [("x", "é"), ("😀", "x")], [("nul\0", "b"), ("b", "nul\0")], [("a", "b", "c")],
    [("a",)], [["a", "b"]], [("a", 1)], [(1, "a")], [("\ud800", "b")], [("a", "b"), "ab"],
    [TupleSub(("a", "b")), ("b", "c")], [(Sub("s"), "t")], "ab", 3, Seq([("a", "b")]),
    [("", ""), ("", "a")], [("a", "b"), ("a", "b", "c"), 5],
]

RANKED = [
    [], [[]], [[], []], [[("a", 1.0), ("b", 2)]], [[("a", 1.0)], [], [("a", 0.5), ("c", -1)]],
    ([("x", 0.1)],), [(("x", 0.1),)], [[("nul\0", 1.0)]], [[("a", "1")]], [[("a", 10**400)]],
    [[("a", True)]], [[("a", 1.0, 2)]], [[["a", 1.0]]], ["ab"], [5], [[("\ud800", 1.0)]],
    [[(1, 1.0)]], [Seq([("a", 1.0)])], [[("a", Index())]], [[("a", 1.0)], "x"],
    [[(Sub("s"), 2.0)]], [[("", 0.0), ("", 0.0)]],
]


def ids(cases):
    return [repr(c)[:40] for c in cases]


@pytest.mark.parametrize("texts", TEXTS, ids=ids(TEXTS))
def test_texts_same_on_both_paths(paths, texts):
    each, bulk = paths(probe.texts, texts)
    assert bulk == each


@pytest.mark.parametrize("floats", FLOATS, ids=ids(FLOATS))
def test_floats_same_on_both_paths(paths, floats):
    each, bulk = paths(probe.floats, floats)
    assert repr(bulk) == repr(each)  # repr tells -0.0 from 0.0 and compares nan


@pytest.mark.parametrize("edges", EDGES, ids=ids(EDGES))
def test_edge_pairs_same_on_both_paths(paths, edges):
    each, bulk = paths(probe.edge_pairs, edges)
    assert bulk == each


@pytest.mark.parametrize("edges", EDGES, ids=ids(EDGES))
def test_interned_edges_same_on_both_paths(paths, edges):
    each, bulk = paths(probe.interned, edges)
    assert bulk == each
    if each[0] == "ok":
        # The name objects are the caller's own strs, first appearances first.
        _, objects, _ = bulk[1]
        firsts = {}
        for edge in edges:
            for name in edge:
                firsts.setdefault(str.__str__(name), name)
        assert [id(o) for o in objects] == [id(o) for o in firsts.values()]


@pytest.mark.parametrize("edges", EDGES, ids=ids(EDGES))
def test_graph_results_same_on_both_paths(paths, edges):
    each, bulk = paths(probe.graph_results, edges)
    assert bulk == each
    if each[0] == "ok":
        # Keys and group members are the caller's own strs of the first appearances.
        firsts = {}
        for edge in edges:
            for name in edge:
                firsts.setdefault(str.__str__(name), name)
        want = {id(o) for o in firsts.values()}
        scores, groups, again = bulk[1]
        assert {id(k) for k in scores} == want
        assert {id(m) for g in groups for m in g} == want
        assert again == scores and again is not scores
        assert list(again) == list(scores) == list(firsts.values())  # first appearances first


@pytest.mark.parametrize("ranked", RANKED, ids=ids(RANKED))
def test_ranked_same_on_both_paths(paths, ranked):
    each, bulk = paths(probe.ranked, ranked)
    assert bulk == each


def test_text_objects_are_the_callers_strs(paths):
    texts = ["".join(["t", str(i)]) for i in range(40)] + [Sub("s")]
    each, bulk = paths(probe.text_objects, texts)
    assert [id(o) for o in each[1]] == [id(o) for o in bulk[1]] == [id(t) for t in texts]


def test_ranked_doc_ids_are_the_callers_strs(paths):
    lists = [[("".join(["d", str(i), str(j)]), 0.5) for j in range(6)] for i in range(5)]
    want = [id(doc) for inner in reversed(lists) for doc, _ in reversed(inner)]
    each, bulk = paths(probe.ranked_ids, lists)
    assert [id(o) for o in each[1]] == [id(o) for o in bulk[1]] == want


def random_text(rng):
    return "".join(rng.choice(WORDS) for _ in range(rng.randrange(4)))


def random_item(rng):
    return rng.choice([random_text(rng)] * 8 + [1, None, b"x", 2.5])


@pytest.mark.parametrize("seed", range(40))
def test_random_inputs_same_on_both_paths(paths, seed):
    rng = random.Random(seed)
    n = rng.choice([1, 2, 5, 40, 300])
    texts = [random_text(rng) if rng.random() < 0.97 else random_item(rng) for _ in range(n)]
    edges = [(random_text(rng), random_text(rng)) if rng.random() < 0.98
             else (random_item(rng), random_text(rng)) for _ in range(n)]
    ranked = [[(random_text(rng), rng.choice([rng.random(), rng.randrange(-5, 5)]))
               for _ in range(rng.randrange(4))] for _ in range(n // 3 + 1)]
    floats = [rng.choice([rng.random(), rng.randrange(-2**70, 2**70), -0.0]) for _ in range(n)]
    for fn, arg in ((probe.texts, texts), (probe.edge_pairs, edges), (probe.interned, edges),
                    (probe.ranked, ranked), (probe.floats, floats)):
        each, bulk = paths(fn, arg)
        assert bulk == each, fn.__name__


def test_caller_code_runs_once_per_element_on_both_paths(paths):
    seq = Seq(["a", "b"])
    paths(probe.texts, seq)
    assert seq.iterations == 2  # once per path, never twice within one conversion
    value = Float(0.5)
    each, bulk = paths(probe.floats, [1.0, value])
    assert each == bulk == ("ok", [1.0, 0.5])
    assert value.calls == 2


def test_lying_length_only_sizes_the_result(paths):
    # The length is a sizing hint: a custom sequence claiming a huge one converts what it yields.
    seq = Seq(["a", "b"], length=2**62)
    assert paths(probe.texts, seq) == [("ok", [b"a", b"b"])] * 2


def test_large_inputs_same_on_both_paths(paths):
    texts = [f"name_{i}_é" for i in range(100_000)]
    each, bulk = paths(probe.texts, texts)
    assert each == bulk
    edges = [(f"m{i % 997}", f"m{i % 991}") for i in range(50_000)]
    each, bulk = paths(probe.interned, edges)
    assert each == bulk


# ---- Result builders ------------------------------------------------------------------------

BUILT = [
    (probe.build_texts, []),
    (probe.build_texts, [""]),
    (probe.build_texts, ["a", "", "é", "😀", "e\u0301", "\U0010ffff", "日本語"] * 5),
    (probe.build_texts, ["nul\0inside", "x"]),
    (probe.build_nested, []),
    (probe.build_nested, [[], []]),
    (probe.build_nested, [[""], ["a", "b"], [], ["é", ""]]),
    (probe.build_nested, [["x"], ["nul\0"]]),
    (probe.build_floats, [0.1, 1e40, -0.0, float("inf"), 3]),
    (probe.build_counts, [0, 1, 2**64 - 1, True]),
    (probe.build_index_scores, []),
    (probe.build_index_scores, [(0, 0.1), (2**32 - 1, -1.5), (7, float("inf"))]),
    (probe.build_dicts, [("a", "b"), ("b", "c"), ("é", "a")]),
    (probe.build_dicts, []),
    (probe.build_records, []),
    (probe.build_records, [("a", "b"), ("b", "a"), ("é", "😀")] * 5),
]


@pytest.mark.parametrize("build,arg", BUILT, ids=[f"{b.__name__} {a!r:.30}" for b, a in BUILT])
def test_builders_same_on_both_paths(paths, build, arg):
    each, bulk = paths(build, arg)
    assert repr(bulk) == repr(each)
    assert each[0] == "ok"


def test_result_types_are_plain(paths):
    probe.set_path("bulk")
    assert all(type(s) is str for s in probe.build_texts(["a", "b"]))
    assert all(type(t) is tuple and type(t[0]) is int and type(t[1]) is float
               for t in probe.build_index_scores([(1, 0.5), (2, 0.25)]))
    assert all(type(x) is int for x in probe.build_counts([1, 2]))


def test_dict_keys_are_the_callers_strs(paths):
    a, b = "".join(["no", "de"]), "".join(["ot", "her"])
    for path in ("each", "bulk"):
        probe.set_path(path)
        by_score, by_count = probe.build_dicts([(a, b)])
        for d in (by_score, by_count):
            assert [id(k) for k in d] == [id(a), id(b)]


def test_helper_stays_private():
    # The search command (a client package, vantrel_search) and its own extension module
    # (_vantrel_search) may have been imported by their tests.
    names = {n for n in sys.modules if "vantrel" in n and n.split(".")[0] != "vantrel_search"}
    assert names <= {"vantrel_native", "_vantrel_guard_probe", "_vantrel_search"}
    assert set(vn.__all__) == {n for n in dir(vn) if not n.startswith("__")}


def test_records_share_constants_and_callers_objects(paths):
    a, b = "".join(["mod", "_a"]), "".join(["mod", "_b"])
    seen = []
    for path in ("each", "bulk"):
        probe.set_path(path)
        records = probe.build_records([(a, b), (b, a)] * 8)
        assert records[0][0] is a and records[0][1] is b
        seen.append(records[0][2])
        seen.append(records[1][2])
    assert seen[0] == "imports" and seen[1] == "imported_by"
    assert seen[0] is seen[2] and seen[1] is seen[3]  # made once per process


@pytest.mark.skipif(not hasattr(sys, "getrefcount"), reason="no reference counts")
def test_bulk_path_keeps_reference_counts_flat():
    texts = [f"t{i}" for i in range(50)]
    edges = [(texts[i], texts[i + 1]) for i in range(49)]
    ranked = [[(t, 1.0) for t in texts]]
    watched = [texts, texts[0], texts[1], edges, edges[0], ranked]
    probe.set_path("bulk")
    try:
        def run():
            probe.texts(texts)
            probe.interned(edges)
            probe.ranked(ranked)
            probe.edge_pairs(edges)
            probe.build_dicts(edges)
            probe.build_records(edges)
            probe.build_texts(texts)
        run()
        before = [sys.getrefcount(o) for o in watched]
        for _ in range(20):
            run()
        assert [sys.getrefcount(o) for o in watched] == before
    finally:
        probe.set_path("auto")


def _engine():
    engine = vn.BM25Engine()
    words = ["alpha", "beta", "gamma", "delta", "é", "日本"]
    engine.index([" ".join(words[(i * j) % 6] for j in range(i % 7 + 1)) for i in range(90)])
    return engine


ENGINE = _engine()
A, B, C = "".join(["doc", "_a"]), "".join(["doc", "_b"]), "".join(["doc", "_c"])
ENTRIES = [
    ("score, every hit", lambda: ENGINE.score("alpha gamma é")),
    ("score, top 5", lambda: ENGINE.score("beta delta", 5)),
    ("score, ties", lambda: ENGINE.score("alpha")),
    ("score, no hit", lambda: ENGINE.score("zeta")),
    ("fusion", lambda: vn.reciprocal_rank_fusion([[(A, 1.0), (B, 0.5)], [(C, 2), (A, 1.0)]])),
    ("fusion, ties", lambda: vn.reciprocal_rank_fusion([[(A, 1.0)], [(B, 1.0)], [(C, 1.0)]])),
    ("fusion weighted", lambda: vn.reciprocal_rank_fusion_weighted(
        [[(A, 1.0), (B, 0.5)], [(B, 1.0)], []], [0.5, 2.0, 1.0], 10.0)),
    ("fusion, one long list", lambda: vn.reciprocal_rank_fusion(
        [[(f"d{i % 37}", 1.0) for i in range(100)]])),
    ("scc", lambda: vn.strongly_connected_components([(A, B), (B, A), (B, C), (C, C)])),
    ("pagerank", lambda: vn.pagerank([(A, B), (B, C), (C, A), (A, C)])),
]


@pytest.mark.parametrize("name,call", ENTRIES, ids=[n for n, _ in ENTRIES])
def test_entries_same_on_both_paths(paths, name, call):
    each, bulk = paths(lambda _: call(), None)
    assert each[0] == "ok"
    assert repr(bulk) == repr(each)


def test_entries_return_the_callers_strs(paths):
    for path in ("each", "bulk"):
        probe.set_path(path)
        fused = vn.reciprocal_rank_fusion([[(A, 1.0), (B, 0.5)], [(C, 2), (A, 1.0)]])
        assert [d for d, _ in fused] == [A, C, B] and fused[0][0] is A and fused[1][0] is C
        groups = vn.strongly_connected_components([(A, B), (B, A), (B, C)])
        assert {id(n) for g in groups for n in g} == {id(A), id(B), id(C)}


# ---- Whole calls of tiny inputs at interpreter level --------------------------------------------
# On PyPy, rank fusion and strongly connected components of a few elements run whole at
# interpreter level; forced ("whole"), they must give what the native call gives, bit for bit
# and in the same order, or decline so that the native call raises its own error.

@pytest.fixture
def whole():
    """Runs call() natively (element by element) and whole; returns both outcomes."""
    def run(call):
        outcomes = []
        for path in ("each", "whole"):
            probe.set_path(path)
            try:
                outcomes.append(("ok", repr(call())))  # repr tells -0.0 from 0.0, shows NaN
            except Exception as exc:  # noqa: BLE001 - the exception is the outcome
                outcomes.append((type(exc), str(exc)))
        return outcomes
    yield run
    probe.set_path("auto")


@pytest.mark.parametrize("ranked", RANKED, ids=ids(RANKED))
def test_whole_fusion_same_as_native(whole, ranked):
    native, interpreted = whole(lambda: vn.reciprocal_rank_fusion(ranked))
    assert interpreted == native
    native, interpreted = whole(lambda: vn.reciprocal_rank_fusion_weighted(
        ranked, [0.5 + i for i in range(len(ranked))] if isinstance(ranked, (list, tuple)) else [], 3))
    assert interpreted == native


@pytest.mark.parametrize("edges", EDGES, ids=ids(EDGES))
def test_whole_scc_same_as_native(whole, edges):
    native, interpreted = whole(lambda: vn.strongly_connected_components(edges))
    assert interpreted == native


NEAR_MINUS_ONE = -0.99999994  # float32 (0 + k) + 1 is 2**-24: huge contributions
LISTS = [[("a", 1.0), ("b", 0.5), ("a", 0.1)], [("b", 2), ("c", 0.0)], []]
FUSION_ARGUMENTS = [
    # k: the default's type, an int, the zero denominator (inf), NaN, inf, too large for a float32
    # or a float, a bool, a str, an object with __float__, a subnormal result
    *[((LISTS,), {"k": k}) for k in (60.0, 0, -1.0, -2, float("nan"), float("inf"), 1e39,
                                      10**400, True, "1", Float(2.0), 3e38, 2**24 + 1)],
    # weights: 0 and -0 (tied with +0), ints, negative, inf, NaN, beyond float32, too long,
    # a tuple, a generator, opposite infinities that make NaN
    *[((LISTS, w), {}) for w in ([0.0, -0.0, 0.0], [1, 2, 3], [-1.5, 0.25, 1], [float("inf"), 1, 1],
                                 [1, float("nan"), 1], [1e39, 1, 1], [1, 1], [1, 1, 1, 1],
                                 (2, 1, 1), (x for x in (1, 1, 1)), [1, 10**400, 1])],
    (([[("a", 1.0)], [("a", 1.0)]], [3e38, -3e38]), {"k": NEAR_MINUS_ONE}),
    (([[("a", 1.0)], [("b", 1.0)]], [3e38, 3e38]), {"k": NEAR_MINUS_ONE}),
]


@pytest.mark.parametrize("args,kwargs", FUSION_ARGUMENTS,
                         ids=[f"{a[1:]!r:.30} {k!r:.20}" for a, k in FUSION_ARGUMENTS])
def test_whole_fusion_arguments_same_as_native(whole, args, kwargs):
    fn = vn.reciprocal_rank_fusion_weighted if len(args) == 2 else vn.reciprocal_rank_fusion
    native, interpreted = whole(lambda: fn(*args, **kwargs))
    assert interpreted == native


@pytest.mark.parametrize("seed", range(40))
def test_whole_calls_same_as_native_on_random_inputs(whole, seed):
    rng = random.Random(seed)
    names = [random_text(rng) for _ in range(rng.randrange(1, 12))]
    ranked = [[(rng.choice(names), rng.random()) for _ in range(rng.randrange(12))]
              for _ in range(rng.randrange(1, 5))]
    weights = [rng.choice([rng.uniform(-2, 2), rng.randrange(-3, 4), 1.0]) for _ in ranked]
    k = rng.choice([60.0, 1, rng.uniform(-5, 100), 0.5])
    edges = [(rng.choice(names), rng.choice(names)) for _ in range(rng.randrange(30))]
    for call in (lambda: vn.reciprocal_rank_fusion(ranked, k),
                 lambda: vn.reciprocal_rank_fusion_weighted(ranked, weights, k),
                 lambda: vn.strongly_connected_components(edges)):
        native, interpreted = whole(call)
        assert interpreted == native


def test_whole_calls_return_the_callers_strs(whole):
    probe.set_path("whole")
    try:
        fused = vn.reciprocal_rank_fusion([[(A, 1.0), (B, 0.5)], [(C, 2), (A, 1.0)]])
        assert [d for d, _ in fused] == [A, C, B] and fused[0][0] is A and fused[1][0] is C
        groups = vn.strongly_connected_components([(A, B), (B, A), (B, C)])
        assert {id(n) for g in groups for n in g} == {id(A), id(B), id(C)}
        value = Float(2.0)  # declined: the native call reads it, once
        vn.reciprocal_rank_fusion([[(A, 1.0)]], value)
        assert value.calls == 1
    finally:
        probe.set_path("auto")


@pytest.mark.parametrize("lists,size", [(1, 64), (1, 65), (2, 32), (8, 1), (9, 1), (3, 200)])
def test_auto_path_same_as_native_around_the_whole_call_bounds(lists, size):
    ranked = [[(f"d{(i * 7 + r) % 50}", 1.0) for r in range(size)] for i in range(lists)]
    edges = [(f"n{i % 9}", f"n{(i * 5 + 1) % 11}") for i in range(lists * size)]
    calls = (lambda: vn.reciprocal_rank_fusion(ranked),
             lambda: vn.reciprocal_rank_fusion_weighted(ranked, [0.5] * lists, 2),
             lambda: vn.strongly_connected_components(edges))
    try:
        for call in calls:
            probe.set_path("each")
            native = repr(call())
            probe.set_path("auto")
            assert repr(call()) == native
    finally:
        probe.set_path("auto")
