"""Graph functions: fixed cases for every order and cap, results named by the caller's own str
objects, deep graphs, and seeded random graphs checked against networkx and a float32 loop."""
import random

import numpy as np
import pytest

import vantrel_native as vn

from conftest import collect

f32 = np.float32

# ----- PageRank ----------------------------------------------------------------------------


def literal_pagerank(edges, damping=0.85, max_iterations=100, tolerance=1e-6):
    """The power iteration done one float32 operation at a time, dangling shares node by node."""
    if not edges:
        return {}
    index = {}
    for s, t in edges:
        index.setdefault(s, len(index))
        index.setdefault(t, len(index))
    n = len(index)
    targets = [[] for _ in range(n)]
    for s, t in edges:
        targets[index[s]].append(index[t])
    damping, tolerance, n_f = f32(damping), f32(tolerance), f32(n)
    scores = [f32(1) / n_f] * n
    base = (f32(1) - damping) / n_f
    for _ in range(max_iterations):
        nxt = [base] * n
        for i in range(n):
            share = scores[i] * damping
            if not targets[i]:
                share = share / n_f
                for j in range(n):
                    nxt[j] = nxt[j] + share
            else:
                share = share / f32(len(targets[i]))
                for j in targets[i]:
                    nxt[j] = nxt[j] + share
        diff = f32(0)
        for i in range(n):
            diff = diff + abs(nxt[i] - scores[i])
        scores = nxt
        if diff < tolerance:
            break
    return {name: float(scores[i]) for name, i in index.items()}


def test_pagerank_cases():
    half_damped = f32(0.5) * f32(0.85)
    base = (f32(1) - f32(0.85)) / f32(2)
    cases = [
        (([],), {}),
        (([("a", "a")],), {"a": 1.0}),
        (([("a", "b"), ("b", "a")],), {"a": 0.5, "b": 0.5}),
        (([("a", "b")], 0.85, 0), {"a": 0.5, "b": 0.5}),
        # b gets a's whole share; dangling b spreads its share over a and b.
        (([("a", "b")], 0.85, 1),
         {"a": float(base + half_damped / f32(2)),
          "b": float(base + half_damped + half_damped / f32(2))}),
    ]
    for args, expected in cases:
        assert vn.pagerank(*args) == expected, args
    one_round = vn.pagerank([("a", "b")], max_iterations=1)
    assert one_round == {"a": 0.2874999940395355, "b": 0.7124999761581421}


def test_pagerank_parallel_edges_and_convergence():
    three = vn.pagerank([("a", "b"), ("a", "b"), ("a", "c")], max_iterations=1)
    share = f32(1) / f32(3) * f32(0.85) / f32(3)
    assert f32(three["b"]) - f32(three["c"]) == share
    converged = vn.pagerank([("a", "b")])
    assert converged == pytest.approx({"a": 0.3509, "b": 0.6491}, abs=1e-4)
    # A tolerance of 0 never stops early; a negative damping is used as given.
    edges = [("a", "b"), ("b", "c"), ("c", "a"), ("c", "d")]
    assert vn.pagerank(edges, tolerance=0) == literal_pagerank(edges, tolerance=0)
    assert vn.pagerank(edges, damping=-0.5, max_iterations=5) == literal_pagerank(
        edges, damping=-0.5, max_iterations=5)


def random_edges(rng, nodes, count):
    names = ["", "é/ü.py", "a\x00b"] + [f"pkg/m{i}.py" for i in range(nodes)]
    names = names[:nodes]
    sources = names[: max(1, nodes * 3 // 4)]  # the others are dangling
    edges = []
    while len(edges) < count:
        s = rng.choice(sources)
        t = s if rng.random() < 0.05 else rng.choice(names)
        edges.append((s, t))
        if rng.random() < 0.05:
            edges.append((s, t))
    return edges


def test_pagerank_bit_for_bit_on_random_graphs():
    rng = random.Random(5)
    for trial in range(12):
        edges = random_edges(rng, rng.randint(1, 25), rng.randint(1, 60))
        damping = rng.choice([0.85, 0.5, 1.0])
        assert vn.pagerank(edges, damping, 30) == literal_pagerank(edges, damping, 30), trial


@pytest.mark.parametrize("damping", [0.85, 0.5, 1.0, 0.0, 1.5])
def test_pagerank_bit_for_bit_with_mostly_dangling_nodes(damping):
    # Most nodes never import anything: the long runs of dangling shares between in-edges are
    # summed without adding them one by one, and must still give the one-by-one bits. 256
    # nodes make the first round's shares powers of two.
    rng = random.Random(17)
    names = [f"pkg/m{i}.py" for i in range(256)]
    importers = names[:40]
    edges = [(rng.choice(importers), name) for name in names]
    edges += [(rng.choice(importers), rng.choice(names)) for _ in range(100)]
    edges += [(name, name) for name in names[:40:7]]  # self-loops
    edges.append(edges[0])  # a parallel edge
    rng.shuffle(edges)
    expected = literal_pagerank(edges, damping, 12, tolerance=0)
    assert vn.pagerank(edges, damping, 12, 0) == expected


def test_pagerank_close_to_networkx_on_multigraphs():
    nx = pytest.importorskip("networkx")
    try:
        from networkx.algorithms.link_analysis.pagerank_alg import _pagerank_python as reference
    except ImportError:
        reference = nx.pagerank
    rng = random.Random(11)
    for trial in range(8):
        edges = random_edges(rng, rng.randint(2, 60), rng.randint(1, 200))
        graph = nx.MultiDiGraph(edges)
        expected = reference(graph, alpha=0.85, max_iter=1000, tol=1e-10)
        got = vn.pagerank(edges)
        assert got.keys() == expected.keys()
        for name, score in expected.items():
            assert got[name] == pytest.approx(score, abs=1e-4), (trial, name)
        assert sum(got.values()) == pytest.approx(1.0, abs=1e-4)


# ----- strongly connected components -------------------------------------------------------

SCC_CASES = [
    ([], []),
    ([("x", "y")], [["y"], ["x"]]),
    ([("a", "a")], [["a"]]),
    ([("a", "b"), ("b", "a"), ("b", "c")], [["c"], ["a", "b"]]),
    ([("a", "b"), ("b", "c"), ("c", "a"), ("c", "d")], [["d"], ["a", "b", "c"]]),
    # From a, the successor of the older edge (b) is visited before the newer one's (c).
    ([("a", "b"), ("a", "c"), ("b", "a"), ("c", "a")], [["a", "b", "c"]]),
    ([("", "é"), ("é", ""), ("é", "é")], [["", "é"]]),
]


@pytest.mark.parametrize("edges, expected", SCC_CASES)
def test_scc_orders(edges, expected):
    assert vn.strongly_connected_components(edges) == expected


def test_scc_sets_equal_networkx():
    nx = pytest.importorskip("networkx")
    rng = random.Random(3)
    for trial in range(30):
        edges = random_edges(rng, rng.randint(1, 80), rng.randint(1, 160))
        got = vn.strongly_connected_components(edges)
        expected = {frozenset(c) for c in nx.strongly_connected_components(nx.DiGraph(edges))}
        assert {frozenset(c) for c in got} == expected, trial
        assert sum(len(c) for c in got) == len({n for e in edges for n in e})
        # Reverse topological order: no edge goes to a component listed later.
        position = {name: k for k, c in enumerate(got) for name in c}
        assert all(position[s] >= position[t] for s, t in edges), trial


# ----- breadth-first searches --------------------------------------------------------------

ABD = [("a", "b"), ("b", "c"), ("d", "a")]

EXPANSION_CASES = [
    (([], ["a"]), {}),
    (([("a", "b")], []), {}),
    (([("a", "b")], ["z"]), {"z": 0}),
    (([("a", "b")], ["a"], 0), {"a": 0}),
    (([("a", "b")], ["a"], 3, 0), {}),
    ((ABD, ["a"], 1), {"a": 0, "b": 1, "d": 1}),
    ((ABD, ["a"], 2, 30, False), {"a": 0, "b": 1, "c": 2}),
    (([("a", "b"), ("a", "c"), ("a", "d")], ["a"], 3, 2), {"a": 0, "b": 1}),
    (([("a", "b")], ["a", "a", "b"]), {"a": 0, "b": 0}),
    (([("a", "b")], ["x", "y", "z"], 3, 2), {"x": 0, "y": 0}),
    # The forward list fills the cap before the backward list is looked at.
    (([("a", "b"), ("c", "a")], ["a"], 3, 2), {"a": 0, "b": 1}),
    (([("a", "b"), ("c", "a")], ("a",), 3, 2, False), {"a": 0, "b": 1}),
]


@pytest.mark.parametrize("args, expected", EXPANSION_CASES)
def test_bfs_expansion_cases(args, expected):
    assert vn.bfs_expansion(*args) == expected


TRAVERSAL_CASES = [
    ((ABD, ["a"]),
     [("a", "b", "imports", 1), ("a", "d", "imported_by", 1), ("b", "c", "imports", 2)]),
    (([("a", "b"), ("d", "a")], ["a"], 3, 30, False), [("a", "b", "imports", 1)]),
    (([("a", "b"), ("a", "c"), ("a", "d")], ["a"], 3, 2),
     [("a", "b", "imports", 1), ("a", "c", "imports", 1)]),
    (([("a", "b"), ("b", "a")], ["a"]), [("a", "b", "imports", 1)]),
    (([("a", "b")], ["a", "b"]), []),
    (([("a", "b")], ["a"], 0), []),
    (([("a", "b")], ["a"], 3, 0), []),
    (([("x", "y")], ["a"]), []),
    (([], ["a"]), []),
    (([("a", "b"), ("b", "c"), ("c", "d")], ["a"], 2),
     [("a", "b", "imports", 1), ("b", "c", "imports", 2)]),
    # Start nodes, inside the graph or not, do not count against the cap.
    (([("a", "b"), ("a", "c")], ["q", "a", "a"], 3, 1), [("a", "b", "imports", 1)]),
]


@pytest.mark.parametrize("args, expected", TRAVERSAL_CASES)
def test_bfs_traversal_edges_cases(args, expected):
    assert vn.bfs_traversal_edges(*args) == expected


def test_bfs_distances_are_shortest_paths():
    nx = pytest.importorskip("networkx")
    rng = random.Random(8)
    many = 10**6
    for trial in range(30):
        edges = random_edges(rng, rng.randint(1, 60), rng.randint(1, 120))
        starts = [rng.choice(edges)[rng.randint(0, 1)] for _ in range(rng.randint(1, 3))]
        starts.append("not in the graph")
        for both in (True, False):
            graph = nx.DiGraph(edges)
            graph.add_node("not in the graph")
            if both:
                graph = graph.to_undirected()
            expected = nx.multi_source_dijkstra_path_length(graph, set(starts))
            assert vn.bfs_expansion(edges, starts, many, many, both) == expected, trial
            tree = vn.bfs_traversal_edges(edges, starts, many, many, both)
            assert sorted(t[1] for t in tree) == sorted(set(expected) - set(starts)), trial
            edge_set = set(edges)
            for parent, node, relation, hops in tree:
                assert hops == expected[node] == expected[parent] + 1
                edge = (parent, node) if relation == "imports" else (node, parent)
                assert edge in edge_set and (both or relation == "imports")


# ----- naming by the caller's objects, deep graphs -------------------------------------------


def fresh(text):
    """A new str object equal to text (not the interned literal)."""
    return "".join(list(text))


def test_results_use_the_callers_str_objects():
    a1, a2, b, outside = fresh("pkg/a.py"), fresh("pkg/a.py"), fresh("pkg/b.py"), fresh("zz/z.py")
    edges = [(a1, b), (b, a2)]
    assert a1 is not a2
    for result in (vn.pagerank(edges), vn.bfs_expansion(edges, [outside, fresh("pkg/a.py")])):
        keys = [k for k in result]
        assert any(k is a1 for k in keys) and any(k is b for k in keys)
        assert not any(k is a2 for k in keys)
    assert any(k is outside for k in vn.bfs_expansion(edges, [outside]))
    (component,) = vn.strongly_connected_components(edges)
    assert component[0] is a1 and component[1] is b
    (edge,) = vn.bfs_traversal_edges(edges, [fresh("pkg/a.py")])
    assert edge[0] is a1 and edge[1] is b
    # The results keep their names alive on their own.
    result = vn.bfs_expansion(edges, [outside, fresh("pkg/b.py")])
    del edges, a1, a2, b, outside
    collect()
    assert sorted(result) == ["pkg/a.py", "pkg/b.py", "zz/z.py"]


def test_million_edge_path_and_star():
    n = 10**6
    names = [f"f{i}" for i in range(n + 1)]
    path = list(zip(names, names[1:]))
    components = vn.strongly_connected_components(path)
    assert len(components) == n + 1
    assert components[0] == [names[-1]] and components[-1] == ["f0"]
    tree = vn.bfs_traversal_edges(path, ["f0"], n, n)
    assert len(tree) == n and tree[-1] == (names[-2], names[-1], "imports", n)
    # Every leaf of a star gets the same additions, so they all score the same.
    star = [("hub", name) for name in names[1:]]
    scores = vn.pagerank(star)
    assert len(scores) == n + 1 and scores["f1"] == scores[names[-1]]


class FreshPairs:
    """A sequence whose every read builds new tuples of new strs, dropped right after: addresses
    of converted names are reused by different names while the edge list is converted."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        if i >= self.n:
            raise IndexError(i)
        return (f"mod/{i % 50}.py", f"mod/{i * 7 % 53}.py")


def test_names_are_matched_by_content_whatever_the_objects():
    as_list = [FreshPairs(3000)[i] for i in range(3000)]
    for fn in (vn.strongly_connected_components, vn.pagerank):
        assert fn(FreshPairs(3000)) == fn(as_list)
    start = ["mod/3.py"]
    assert vn.bfs_traversal_edges(FreshPairs(3000), start, 2, 100) == \
        vn.bfs_traversal_edges(as_list, start, 2, 100)


@pytest.mark.parametrize("edges, error, message", [
    ([("a", "b"), ("a", 1)], TypeError, "argument 'edges': 'int' object cannot be cast as 'str'"),
    ([("a", "b"), ("a", b"b")], TypeError,
     "argument 'edges': 'bytes' object cannot be cast as 'str'"),
    ([("a", "b"), ("a", "b", "c")], ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    ([("a", "b"), ["a", "b"]], TypeError,
     "argument 'edges': 'list' object cannot be cast as 'tuple'"),
])
def test_bad_edge_after_known_names(edges, error, message):
    with pytest.raises(error) as info:
        vn.strongly_connected_components(edges)
    assert str(info.value) == message
