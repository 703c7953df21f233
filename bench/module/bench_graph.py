# The graph functions on import-graph-like edge lists of 10^4 and 10^5 edges (10^6 with
# VANTREL_BENCH_GRAPH_BIG=1), timed as whole calls from Python, edge-list conversion included,
# each call with an edge list of new objects.
# Peers: on CPython networkx and igraph (igraph timed with building its graph from the same string
# edges); on PyPy straightforward plain-Python versions of the same algorithms, run by the JIT.
# Run: python bench/module/bench_graph.py [--quick] [case filter...]
from __future__ import annotations

import itertools
import os
import platform
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import vantrel_native as vn  # noqa: E402
from harness import Bench, format_ns  # noqa: E402

PYPY = platform.python_implementation() == "PyPy"


def import_graph(n_edges: int, seed: int = 1):
    """Edges (importer, imported) among file paths: power-law out-degree (Pareto, capped at 200),
    imports drawn from a Zipf-like popularity, 15% of files never picked as importers."""
    rng = random.Random(seed)
    n_files = max(2, n_edges // 8)
    names = [f"src/pkg{i % 37}/sub{i % 11}/module_{i}.py" for i in range(n_files)]
    popular = names[:]
    rng.shuffle(popular)
    cum = list(itertools.accumulate(1.0 / (r + 1) ** 0.9 for r in range(n_files)))
    edges = []
    while len(edges) < n_edges:
        src = names[rng.randrange(n_files)]
        if rng.random() < 0.15:
            continue
        degree = min(int(rng.paretovariate(1.3)), 200)
        edges.extend((src, t) for t in rng.choices(popular, cum_weights=cum, k=degree))
    return edges[:n_edges]


def renamed(edges, names):
    """The same edges and names made of new objects, as a caller that has just read an import
    graph would pass them: a new str per distinct name, shared by all its repeats (whose hash
    nobody has computed yet), and new tuples."""
    fresh = {}
    out = []
    for s, t in edges:
        a = fresh.get(s)
        if a is None:
            a = fresh[s] = (s + "\0")[:-1]
        b = fresh.get(t)
        if b is None:
            b = fresh[t] = (t + "\0")[:-1]
        out.append((a, b))
    return out, [fresh[n] for n in names]


# ----- plain-Python versions (the PyPy peers) -------------------------------------------------


def py_pagerank(edges, damping=0.85, max_iterations=100, tolerance=1e-6):
    if not edges:
        return {}
    index = {}
    outs = []
    for s, t in edges:
        for name in (s, t):
            if name not in index:
                index[name] = len(outs)
                outs.append([])
        outs[index[s]].append(index[t])
    n = len(outs)
    dangling = [i for i in range(n) if not outs[i]]
    scores = [1.0 / n] * n
    base = (1.0 - damping) / n
    for _ in range(max_iterations):
        spread = damping * sum(scores[i] for i in dangling) / n
        nxt = [base + spread] * n
        for i in range(n):
            out = outs[i]
            if out:
                share = scores[i] * damping / len(out)
                for j in out:
                    nxt[j] += share
        diff = 0.0
        for i in range(n):
            diff += abs(nxt[i] - scores[i])
        scores = nxt
        if diff < tolerance:
            break
    return dict(zip(index, scores))


def py_scc(edges):
    succ, pred = {}, {}
    for s, t in edges:
        succ.setdefault(s, []).append(t)
        pred.setdefault(t, []).append(s)
        succ.setdefault(t, [])
        pred.setdefault(s, [])
    seen, order = set(), []
    for root in succ:
        if root in seen:
            continue
        seen.add(root)
        stack = [(root, iter(pred[root]))]
        while stack:
            node, it = stack[-1]
            for u in it:
                if u not in seen:
                    seen.add(u)
                    stack.append((u, iter(pred[u])))
                    break
            else:
                stack.pop()
                order.append(node)
    seen, components = set(), []
    for root in reversed(order):
        if root in seen:
            continue
        seen.add(root)
        component, stack = [], [root]
        while stack:
            node = stack.pop()
            component.append(node)
            for x in succ[node]:
                if x not in seen:
                    seen.add(x)
                    stack.append(x)
        components.append(component)
    return components


def py_maps(edges, bidirectional):
    forward, reverse = {}, {}
    for s, t in edges:
        forward.setdefault(s, []).append(t)
        if bidirectional:
            reverse.setdefault(t, []).append(s)
    return forward, reverse


def py_bfs_expansion(edges, start_nodes, max_hops=3, max_results=30, bidirectional=True,
                     maps=py_maps):
    if not edges or not start_nodes:
        return {}
    forward, reverse = maps(edges, bidirectional)
    if max_results == 0:
        return {}
    hops, queue = {}, []
    for name in start_nodes:
        if len(hops) >= max_results:
            break
        if name not in hops:
            hops[name] = 0
            queue.append((name, 0))
    head = 0
    while head < len(queue):
        node, d = queue[head]
        head += 1
        if len(hops) >= max_results:
            break
        if d < max_hops:
            lists = [forward.get(node, ())]
            if bidirectional:
                lists.append(reverse.get(node, ()))
            for neighbours in lists:
                if len(hops) >= max_results:
                    break
                for x in neighbours:
                    if x not in hops:
                        hops[x] = d + 1
                        queue.append((x, d + 1))
                    if len(hops) >= max_results:
                        break
    return hops


def py_bfs_traversal_edges(edges, start_nodes, max_hops=3, max_results=30, bidirectional=True,
                           maps=py_maps):
    if not edges or max_hops == 0 or max_results == 0 or not start_nodes:
        return []
    forward, reverse = maps(edges, bidirectional)
    visited, queue = set(), []
    for name in start_nodes:
        if name not in visited:
            visited.add(name)
            queue.append((name, 0, None, None))
    initial = len(visited)
    tree = []
    head = 0
    while head < len(queue):
        node, d, parent, relation = queue[head]
        head += 1
        if len(tree) >= max_results:
            break
        if relation is not None:
            tree.append((parent, node, relation, d))
            if len(tree) >= max_results:
                break
        if d < max_hops:
            steps = [(forward.get(node, ()), "imports")]
            if bidirectional:
                steps.append((reverse.get(node, ()), "imported_by"))
            for neighbours, rel in steps:
                for x in neighbours:
                    if len(visited) - initial >= max_results:
                        break
                    if x not in visited:
                        visited.add(x)
                        queue.append((x, d + 1, node, rel))
    return tree


# ----- library peers (CPython) ------------------------------------------------------------------


def library_peers():
    peers = {}
    try:
        import networkx as nx
    except ImportError:
        nx = None
    try:
        import igraph as ig
    except ImportError:
        ig = None
    if nx is not None:
        def nx_maps(edges, bidirectional):
            g = nx.DiGraph(edges)  # neighbour order: first occurrence, as the searches need
            return g._succ, (g._pred if bidirectional else {})

        peers["networkx"] = {
            "pagerank": lambda edges: nx.pagerank(nx.MultiDiGraph(edges)),
            "strongly_connected_components":
                lambda edges: [list(c) for c in nx.strongly_connected_components(
                    nx.DiGraph(edges))],
            "bfs_expansion": lambda e, s: py_bfs_expansion(e, s, maps=nx_maps),
            "bfs_traversal_edges": lambda e, s: py_bfs_traversal_edges(e, s, maps=nx_maps),
        }
    if ig is not None:
        def ig_pagerank(edges):
            g = ig.Graph.TupleList(edges, directed=True)
            return dict(zip(g.vs["name"], g.pagerank()))

        def ig_scc(edges):
            g = ig.Graph.TupleList(edges, directed=True)
            names = g.vs["name"]
            return [[names[v] for v in c] for c in g.connected_components(mode="strong")]

        peers["igraph"] = {"pagerank": ig_pagerank, "strongly_connected_components": ig_scc}
    return peers


def close_scores(got, want):
    # A sanity check only: single against double precision.
    return got.keys() == want.keys() and all(
        abs(got[k] - want[k]) <= 1e-4 + 0.05 * abs(want[k]) for k in got)


def same_components(got, want):
    return {frozenset(c) for c in got} == {frozenset(c) for c in want}


CHECKS = {"pagerank": close_scores, "strongly_connected_components": same_components,
          "bfs_expansion": True, "bfs_traversal_edges": True}


def main() -> None:
    bench = Bench.from_argv("vantrel_native graph", name_width=52)
    sizes = [10**4, 10**5] + ([10**6] if os.environ.get("VANTREL_BENCH_GRAPH_BIG") else [])
    if PYPY:
        peers = {"plain Python": {
            "pagerank": py_pagerank,
            "strongly_connected_components": py_scc,
            "bfs_expansion": py_bfs_expansion,
            "bfs_traversal_edges": py_bfs_traversal_edges,
        }}
    else:
        peers = library_peers()
        if not peers:
            print("networkx and igraph missing: nothing to compare on CPython")
    funcs = ["pagerank", "strongly_connected_components", "bfs_expansion",
             "bfs_traversal_edges"]
    for size in sizes:
        edges = import_graph(size)
        label = f"10^{len(str(size)) - 1}"
        nodes = {n for e in edges for n in e}
        dangling = len(nodes - {s for s, _ in edges})
        rng = random.Random(size)
        starts = [edges[0][1], rng.choice(edges)[0], rng.choice(edges)[1]]

        # Every timed call gets an edge list of new objects, built just before it.
        def with_starts(i, edges=edges, starts=starts):
            return renamed(edges, starts)

        def alone(i, edges=edges):
            return (renamed(edges, [])[0],)

        feeds = {"pagerank": alone, "strongly_connected_components": alone,
                 "bfs_expansion": with_starts, "bfs_traversal_edges": with_starts}
        bench.section(f"{label} edges ({len(nodes)} nodes, {dangling} dangling), "
                      "whole call, new objects each call")
        module_ns = {}
        for peer_name, table in peers.items():
            for func in funcs:
                if func not in table:
                    continue
                if PYPY:
                    goal = 3.0 if size >= 10**5 and func in funcs[:2] else 1.0
                else:
                    goal = 20.0 if peer_name == "networkx" else 1.0
                check = CHECKS[func]
                if peer_name == "networkx" and func == "pagerank":
                    # networkx stops once the L1 change is below N * 1e-6: on 10^6 edges some of
                    # its scores are off by tens of percent, so only the nodes are compared.
                    check = lambda got, want: got.keys() == want.keys()  # noqa: E731
                row = bench.compare(f"{func} vs {peer_name}", getattr(vn, func), table[func],
                                    fresh=feeds[func], hot=True, check=check, goal=goal)
                if row is not None:
                    module_ns.setdefault(func, row.module.median_ns)
        # An empty start list returns as soon as the arguments are converted: the edge list's
        # conversion alone, to set against the whole calls above.
        conv = bench.measure("edge-list conversion alone", vn.bfs_traversal_edges,
                             fresh=lambda i, edges=edges: renamed(edges, []), hot=True)
        if conv is not None and module_ns:
            shares = ", ".join(f"{f} {conv.module.median_ns / ns:.0%}"
                               for f, ns in module_ns.items())
            bench._emit(f"  conversion ({format_ns(conv.module.median_ns)}) share of the call: "
                        f"{shares}")
    bench.finish()


if __name__ == "__main__":
    main()
