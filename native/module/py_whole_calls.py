"""Whole calls of tiny inputs, run at interpreter level.

On PyPy a call whose input is a handful of new strs in new tuples spends most of its time
getting them into C and its results back out, even in bulk (a helper call each way), while the
JIT runs the whole computation on them in about the time of one of those crossings. For such
inputs the module hands the call's arguments to a function below, which computes exactly what
the native code computes: the same single-precision steps in the same order, the same order of
results and ties, the caller's own strs in the results.

The module compiles this source once, privately, like the bulk crossing's helper, and the same
rules hold: a function returns None for anything it does not take exactly as the module would
(another type, a subclass, a str with no UTF-8 form, a value the native arithmetic would turn
into infinity or NaN), and the module then runs the call natively, which gives the result or
raises the exact error. No function here calls code of the caller's objects.
"""
from array import array

# Above this many ranked pairs over all lists the native fusion, crossing in bulk, is the faster
# (measured on PyPy with new strs per call: the whole call wins at 3 lists of 20, ties at 3 of
# 40). The module bounds the number of lists, and the edges of a graph, itself (py_crossing.h).
FUSION_PAIRS = 64


def _narrow(value, step):
    """A float or exact int as the float32 the module would make of it, widened back (through
    `step`, an array of one float32); None for anything else and for values whose float32 is
    infinite or NaN."""
    kind = type(value)
    if kind is int:
        try:
            value = float(value)
        except OverflowError:
            return None
    elif kind is not float:
        return None
    step[0] = value
    value = step[0]
    if value - value != 0.0:  # infinite or NaN, or beyond the float32 range
        return None
    return value


def _has_utf8(text):
    """Whether an exact str has a UTF-8 form (no lone surrogate), which the module needs."""
    if text.isascii():
        return True
    try:
        text.encode()
    except UnicodeEncodeError:
        return False
    return True


def rank_fusion(lists, weights, k, bounded):
    """Reciprocal rank fusion of `lists` with `weights` (None: every weight 1) and constant `k`,
    as the native fusion computes it: per doc id, starting from 0 at its first occurrence, the
    sum over its occurrences in list order of weight / ((rank + k) + 1), every step rounded to
    float32; then highest score first, equal scores in order of first occurrence. None when
    `bounded` and the lists hold more than FUSION_PAIRS pairs, or when the native code must
    decide (see the module's docstring; also a zero denominator and a NaN score)."""
    kind = type(lists)
    if kind is not list and kind is not tuple:
        return None
    count = len(lists)
    if bounded:  # declined before any other work: larger inputs are the common case here
        total = 0
        for inner in lists:
            kind = type(inner)
            if kind is not list and kind is not tuple:
                return None
            total += len(inner)
            if total > FUSION_PAIRS:
                return None
    step = array("f", [0.0])  # every value stored here is rounded to float32
    k = _narrow(k, step)
    if k is None:
        return None
    scales = None
    if weights is not None:
        kind = type(weights)
        if (kind is not list and kind is not tuple) or len(weights) != count:
            return None
        scales = [1.0] * count
        for i in range(count):
            weight = _narrow(weights[i], step)
            if weight is None:
                return None
            scales[i] = weight
    fused = {}  # doc id -> score, in order of first occurrence; the key is that first str
    for i in range(count):
        inner = lists[i]
        kind = type(inner)
        if kind is not list and kind is not tuple:
            return None
        weight = 1.0 if scales is None else scales[i]
        rank = 0
        for pair in inner:
            if type(pair) is not tuple or len(pair) != 2:
                return None
            doc, score = pair
            if type(doc) is not str:
                return None
            kind = type(score)
            if kind is not float:
                if kind is not int:
                    return None
                try:
                    float(score)
                except OverflowError:
                    return None
            step[0] = rank + k  # rank < 2**24 here: exact as a float32
            step[0] = step[0] + 1.0
            denominator = step[0]
            if denominator == 0.0:
                return None
            step[0] = weight / denominator
            # A new doc id enters with 0, then gains its contribution.
            step[0] = fused.get(doc, 0.0) + step[0]
            fused[doc] = step[0]
            rank += 1
    for doc in fused:
        if not _has_utf8(doc):
            return None
        score = fused[doc]
        if score != score:
            return None  # NaN: the native order puts it last
    # Highest first; the sort is stable under reverse too, so equal scores (0 and -0 among
    # them) keep their order of first occurrence.
    ranked = list(fused.items())
    ranked.sort(key=_score, reverse=True)
    return ranked


def _score(pair):
    return pair[1]


def strongly_connected_components(edges):
    """The strongly connected components of a list or tuple of (str, str) tuples, as the native
    Kosaraju computes them: nodes numbered by first appearance (source before target), adjacency
    newest edge first, a first depth-first pass over the reversed graph for the finishing order,
    a second over the graph in reverse finishing order; each component in preorder of the second
    pass, named by the caller's str of the node's first appearance. None when the native code
    must decide."""
    kind = type(edges)
    if kind is not list and kind is not tuple:
        return None
    index = {}  # name -> node
    names = []  # node -> the caller's str
    preds = []  # node -> its predecessors, oldest edge first
    succs = []  # node -> its successors, the same
    for edge in edges:
        if type(edge) is not tuple or len(edge) != 2:
            return None
        source, target = edge
        if type(source) is not str or type(target) is not str:
            return None
        s = index.get(source, -1)
        if s < 0:
            if not _has_utf8(source):
                return None
            s = len(names)
            index[source] = s
            names.append(source)
            preds.append([])
            succs.append([])
        t = index.get(target, -1)
        if t < 0:
            if not _has_utf8(target):
                return None
            t = len(names)
            index[target] = t
            names.append(target)
            preds.append([])
            succs.append([])
        preds[t].append(s)
        succs[s].append(t)
    n = len(names)
    # First pass, over the reversed graph: a node stays on the stack while its predecessors are
    # explored and finishes when it is met again on top (state 1: discovered, 2: finished).
    state = [0] * n
    finished = []
    for root in range(n):
        if state[root]:
            continue
        stack = [root]
        while stack:
            v = stack[-1]
            if not state[v]:
                state[v] = 1
                adjacent = preds[v]
                for j in range(len(adjacent) - 1, -1, -1):  # newest edge first
                    u = adjacent[j]
                    if not state[u]:
                        stack.append(u)
            else:
                stack.pop()
                if state[v] == 1:
                    state[v] = 2
                    finished.append(v)
    # Second pass, over the graph in reverse finishing order: a node joins its component when
    # popped undiscovered.
    state = [0] * n
    groups = []
    for f in range(len(finished) - 1, -1, -1):
        v = finished[f]
        if state[v]:
            continue
        group = []
        stack = [v]
        while stack:
            w = stack.pop()
            if state[w]:
                continue
            state[w] = 1
            adjacent = succs[w]
            for j in range(len(adjacent) - 1, -1, -1):  # newest edge first
                x = adjacent[j]
                if not state[x]:
                    stack.append(x)
            group.append(names[w])
        groups.append(group)
    return groups
