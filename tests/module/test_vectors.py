"""Cosine similarity over float32 arrays and reciprocal rank fusion."""
import math
import os
import threading

import numpy as np
import pytest

import vantrel_native as vn
from conftest import collect
from c_heap import malloc_in_use

f32 = np.float32


def arr(*values):
    return np.array(values, dtype=f32)


def same(a, b):
    """Equal bit for bit, any NaN equal to any NaN (which NaN survives is not a result)."""
    a, b = np.float32(a), np.float32(b)
    if np.isnan(a) or np.isnan(b):
        return bool(np.isnan(a) and np.isnan(b))
    return a.view(np.uint32) == b.view(np.uint32)


def reference_cosine(a, b):
    """The definition in NumPy float32 scalar arithmetic: sequential sums from -0.0."""
    dot = s1 = s2 = f32(-0.0)
    for x, y in zip(a.tolist(), b.tolist()):
        x, y = f32(x), f32(y)
        dot = f32(dot + f32(x * y))
        s1 = f32(s1 + f32(x * x))
        s2 = f32(s2 + f32(y * y))
    if len(a) == 0 or s1 == 0 or s2 == 0:
        return f32(0.0)
    return f32(dot / f32(f32(np.sqrt(s2)) * f32(np.sqrt(s1))))


# ---- cosine_similarity ---------------------------------------------------------------------------

@pytest.mark.parametrize("a,b,expected", [
    (arr(1, 0), arr(0, 1), 0.0),
    (arr(1, 1), arr(1, 0), 0.7071067690849304),
    (arr(1, 2, 3), arr(2, 4, 6), 0.9999999403953552),
    (arr(1, 2, 3), arr(1, 2, 3), 0.9999999403953552),
    (arr(1, -1), arr(-1, 1), -1.0000001192092896),  # not clamped
    (arr(), arr(), 0.0),
    (arr(0, 0, 0), arr(1, 2, 3), 0.0),
    (arr(1, 2, 3), arr(-0.0, 0, 0), 0.0),
])
def test_cosine_values(a, b, expected):
    result = vn.cosine_similarity(a, b)
    assert type(result) is float
    assert result == expected


def test_cosine_nan_is_not_zero():
    assert math.isnan(vn.cosine_similarity(arr(np.nan, 1), arr(1, 1)))
    assert math.isnan(vn.cosine_similarity(vec1=arr(1, 1), vec2=arr(np.nan, 0)))


def test_cosine_matches_reference_on_random_vectors():
    rng = np.random.default_rng(7)
    for n in (1, 5, 64, 384):
        a = rng.standard_normal(n).astype(f32)
        b = rng.standard_normal(n).astype(f32)
        assert same(vn.cosine_similarity(a, b), reference_cosine(a, b)), n


def test_cosine_reads_columns_of_fortran_arrays():
    rng = np.random.default_rng(3)
    a = rng.standard_normal(33).astype(f32)
    b = rng.standard_normal(33).astype(f32)
    # A column of a Fortran-ordered array is contiguous and read in place.
    m = np.asfortranarray(np.stack([a, b], axis=1))
    assert vn.cosine_similarity(m[:, 0], m[:, 1]) == vn.cosine_similarity(a, b)


NOT_ARRAYS = [
    ("list", [1.0, 2.0], "'list' object cannot be cast as 'ndarray'"),
    ("float64", np.ones(2), "'ndarray' object cannot be cast as 'ndarray'"),
    ("2-d", np.ones((2, 2), dtype=f32), "'ndarray' object cannot be cast as 'ndarray'"),
    ("byte-swapped", np.ones(2, dtype=">f4"), "'ndarray' object cannot be cast as 'ndarray'"),
    ("int32", np.ones(2, dtype=np.int32), "'ndarray' object cannot be cast as 'ndarray'"),
]


@pytest.mark.parametrize("bad,message", [c[1:] for c in NOT_ARRAYS], ids=[c[0] for c in NOT_ARRAYS])
def test_cosine_refuses_other_objects(bad, message):
    with pytest.raises(TypeError) as first:
        vn.cosine_similarity(bad, arr(1, 2))
    assert str(first.value) == "argument 'vec1': " + message
    with pytest.raises(TypeError) as second:
        vn.cosine_similarity(arr(1, 2), bad)
    assert str(second.value) == "argument 'vec2': " + message


def test_cosine_check_order():
    strided = np.arange(8, dtype=f32)[::2]
    # Conversion of both arguments first, then contiguity of vec1, of vec2, then lengths.
    with pytest.raises(TypeError, match="argument 'vec2'"):
        vn.cosine_similarity(strided, [1.0])
    for args in [(strided, arr(1, 2, 3)), (arr(1, 2, 3), strided), (strided[::-1], strided)]:
        with pytest.raises(TypeError) as info:
            vn.cosine_similarity(*args)
        assert str(info.value) == "The given array is not contiguous"
    with pytest.raises(ValueError) as info:
        vn.cosine_similarity(arr(1, 2, 3), arr(1, 2, 3, 4))
    assert str(info.value) == "Vectors must have the same length"


# ---- cosine_similarity_batch ---------------------------------------------------------------------

def layouts(rng, rows, cols):
    """(name, matrix) pairs holding the same values in different memory layouts."""
    base = rng.standard_normal((rows, cols)).astype(f32)
    if rows > 2:
        base[1] = 0.0          # a zero row scores 0
        base[2, 0] = np.nan    # a NaN row scores NaN
    big = np.zeros((rows * 3, cols * 2), dtype=f32)
    big[::3, ::2] = base
    unaligned = np.frombuffer(b"\0" + base.tobytes(), dtype=f32, offset=1).reshape(rows, cols)
    flipped = np.ascontiguousarray(base[::-1, ::-1])
    return base, [
        ("row-major", base),
        ("column-major", np.asfortranarray(base)),
        ("stepped", big[::3, ::2]),
        ("reversed rows and columns", flipped[::-1, ::-1]),
        ("unaligned", unaligned),
        ("broadcast row", np.broadcast_to(base[0], (rows, cols))),
    ]


def reference_rows(query, matrix):
    """The definition for every row at once: the same sequential float32 sums, one column per
    step, each step an elementwise float32 multiply then add (NumPy rounds each)."""
    rows = matrix.shape[0]
    dot = np.full(rows, -0.0, dtype=f32)
    s = np.full(rows, -0.0, dtype=f32)
    sq = f32(-0.0)
    for j in range(len(query)):
        x = np.ascontiguousarray(matrix[:, j])
        dot = dot + query[j] * x
        s = s + x * x
        sq = f32(sq + f32(query[j] * query[j]))
    with np.errstate(all="ignore"):
        scores = dot / (np.sqrt(s) * f32(np.sqrt(sq)))
    scores[s == 0] = 0.0
    return scores


@pytest.mark.parametrize("rows,cols", [(1, 1), (7, 3), (16, 4), (37, 5), (300, 384), (2000, 17)])
def test_batch_is_the_pair_result_bit_for_bit(rows, cols):
    rng = np.random.default_rng(rows * 1000 + cols)
    query = rng.standard_normal(cols).astype(f32)
    base, cases = layouts(rng, rows, cols)
    expected = reference_rows(query, base)
    assert expected.dtype == np.float32
    for r in range(0, rows, max(1, rows // 40)):
        assert same(vn.cosine_similarity(query, base[r]), expected[r]), r
        assert same(expected[r], reference_cosine(query, base[r])), r
    for name, matrix in cases:
        want = np.full(rows, expected[0]) if name == "broadcast row" else expected
        scores = vn.cosine_similarity_batch(query, matrix)
        assert scores.dtype == np.float32 and scores.shape == (rows,), name
        assert np.array_equal(scores.view(np.uint32), want.view(np.uint32)) or all(
            same(a, b) for a, b in zip(scores, want)), name


def test_batch_trivial_cases():
    docs = np.ones((4, 3), dtype=f32)
    docs[2] = 0
    zeros = vn.cosine_similarity_batch(arr(0, -0.0, 0), docs)
    assert zeros.dtype == np.float32 and zeros.tolist() == [0.0] * 4
    assert vn.cosine_similarity_batch(arr(), np.zeros((5, 0), dtype=f32)).tolist() == [0.0] * 5
    empty = vn.cosine_similarity_batch(arr(1, 2, 3), np.zeros((0, 3), dtype=f32))
    assert empty.dtype == np.float32 and empty.shape == (0,)
    scored = vn.cosine_similarity_batch(query=arr(1, 1, 1), documents=docs)
    assert scored[2] == 0.0 and scored[0] == scored[1] == scored[3] != 0.0
    assert np.isnan(vn.cosine_similarity_batch(arr(np.nan, 1, 1), docs)[0])


@pytest.mark.skipif(any(rt in os.environ.get("LD_PRELOAD", "") for rt in ("libasan", "libtsan")),
                    reason="the sanitizers abort on a huge allocation instead of failing it")
def test_batch_result_too_large_is_a_memory_error():
    # Rows of no columns cost NumPy nothing, but the result needs a float per row.
    documents = np.empty((2**60, 0), dtype=f32)
    with pytest.raises(MemoryError):
        vn.cosine_similarity_batch(arr(), documents)


def test_batch_errors_in_order():
    docs = np.ones((2, 4), dtype=f32)
    strided = np.ones(8, dtype=f32)[::2]
    with pytest.raises(TypeError) as info:
        vn.cosine_similarity_batch(arr(1, 2, 3, 4), np.ones(4, dtype=f32))
    assert str(info.value) == "argument 'documents': 'ndarray' object cannot be cast as 'ndarray'"
    with pytest.raises(TypeError) as info:
        vn.cosine_similarity_batch(arr(1, 2, 3, 4), docs.astype(np.float64))
    assert str(info.value).startswith("argument 'documents': ")
    with pytest.raises(TypeError) as info:
        vn.cosine_similarity_batch(docs, docs)
    assert str(info.value).startswith("argument 'query': ")
    with pytest.raises(TypeError) as info:  # contiguity before the size check
        vn.cosine_similarity_batch(strided[:3], docs)
    assert str(info.value) == "The given array is not contiguous"
    with pytest.raises(ValueError) as info:
        vn.cosine_similarity_batch(arr(1, 2, 3), docs)
    assert str(info.value) == "query length 3 does not match document vector size 4"


def test_batch_result_owns_its_memory():
    rng = np.random.default_rng(11)
    query = rng.standard_normal(16).astype(f32)
    docs = rng.standard_normal((50, 16)).astype(f32)
    scores = vn.cosine_similarity_batch(query, docs)
    expected = scores.copy()
    assert scores.flags.owndata is False and scores.base is not None
    assert scores.flags.c_contiguous and scores.flags.writeable and scores.flags.aligned
    assert not np.shares_memory(scores, docs)
    del query, docs
    collect()
    np.ones((50, 16), dtype=f32) * 3  # reuse freed memory, if any was freed
    assert np.array_equal(scores, expected)
    scores[0] = 5.0  # the buffer is the array's own
    assert scores[0] == 5.0


def test_batch_inputs_are_not_written():
    docs = np.arange(12, dtype=f32).reshape(3, 4)
    docs.flags.writeable = False  # read-only arrays are fine: they are only read
    before = docs.copy()
    vn.cosine_similarity_batch(arr(1, 0, 0, 0), docs)
    assert np.array_equal(docs, before)


def test_batch_buffers_are_freed():
    if malloc_in_use() is None:
        pytest.skip("no mallinfo2 in this C library")
    query = np.ones(8, dtype=f32)
    docs = np.ones((250_000, 8), dtype=f32)  # a 1 MB result per call
    for _ in range(20):
        vn.cosine_similarity_batch(query, docs)
    collect()
    before = malloc_in_use()
    for _ in range(200):  # 200 MB if the buffers leaked
        vn.cosine_similarity_batch(query, docs)
    collect()
    assert malloc_in_use() - before < 50_000_000


def test_batch_from_several_threads():
    rng = np.random.default_rng(5)
    docs = rng.standard_normal((3000, 64)).astype(f32)
    queries = [rng.standard_normal(64).astype(f32) for _ in range(4)]
    expected = [vn.cosine_similarity_batch(q, docs) for q in queries]
    failures = []

    def work(i):
        for _ in range(20):
            if not np.array_equal(vn.cosine_similarity_batch(queries[i], docs), expected[i]):
                failures.append(i)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


# ---- reciprocal rank fusion ----------------------------------------------------------------------

def term(rank, k=60.0, weight=1.0):
    return f32(f32(weight) / f32(f32(f32(rank) + f32(k)) + f32(1.0)))


def fused(*terms):
    total = f32(0.0)
    for t in terms:
        total = f32(total + t)
    return float(total)


def as_dict(result):
    return {doc: score for doc, score in result}


@pytest.mark.parametrize("lists,k,expected", [
    ([], 60.0, []),
    ([[], []], 60.0, []),
    ([[("a", 0.9), ("b", 0.5)]], 60.0, [("a", 0.016393441706895828), ("b", 0.016129031777381897)]),
    ([[("a", 1), ("b", 1)], [("b", 1), ("c", 1)]], 60.0,
     [("b", fused(term(1), term(0))), ("a", fused(term(0))), ("c", fused(term(1)))]),
    ([[("a", 0), ("b", 0)], [("b", 0), ("c", 0)]], 60.0,  # the incoming scores do not matter
     [("b", fused(term(1), term(0))), ("a", fused(term(0))), ("c", fused(term(1)))]),
    ([[("a", 1), ("a", 1)]], 60.0, [("a", fused(term(0), term(1)))]),
    ([[("x", 1), ("y", 1)]], 0, [("x", 1.0), ("y", 0.5)]),
    ([[("x", 1), ("y", 1)]], -1, [("x", math.inf), ("y", 1.0)]),
    ([[("x", 1), ("y", 1)]], 2.5, [("x", fused(term(0, 2.5))), ("y", fused(term(1, 2.5)))]),
    ([[("A", 1), ("a ", 1), ("a", 1)]], 60.0,
     [("A", fused(term(0))), ("a ", fused(term(1))), ("a", fused(term(2)))]),
])
def test_rrf_values(lists, k, expected):
    result = vn.reciprocal_rank_fusion(lists, k)
    assert result == expected
    assert all(type(item) is tuple and type(item[1]) is float for item in result)
    ones = vn.reciprocal_rank_fusion_weighted(lists, [1.0] * len(lists), k=k)
    assert ones == result


def test_rrf_default_k_and_documented_value():
    result = vn.reciprocal_rank_fusion([[("a", 1), ("b", 1)], [("b", 1), ("c", 1)]])
    assert result[0] == ("b", 0.032522473484277725)
    assert f"{result[0][1]:.9g}" == "0.0325224735"


def test_rrf_ties_hold_equal_scores():
    result = vn.reciprocal_rank_fusion([[("p", 1)], [("q", 1)], [("r", 1), ("s", 1)]])
    assert sorted(doc for doc, _ in result[:3]) == ["p", "q", "r"]
    assert len({score for _, score in result[:3]}) == 1
    assert result[3][0] == "s"


def test_rrf_reuses_the_callers_ids():
    doc = "".join(["doc", "-", "1"])  # a fresh, non-interned str
    result = vn.reciprocal_rank_fusion([[(doc, 1.0)], [(doc, 0.5)]])
    assert result[0][0] is doc

    class Sub(str):
        pass

    result = vn.reciprocal_rank_fusion([[(Sub("x"), 1.0)]])
    assert type(result[0][0]) is str and result[0][0] == "x"


def test_rrf_weighted():
    lists = [[("a", 1), ("b", 1)], [("c", 1), ("a", 1)]]
    result = vn.reciprocal_rank_fusion_weighted(lists, [2.0, 0.0])
    assert result == [("a", fused(term(0, weight=2), term(1, weight=0))),
                      ("b", fused(term(1, weight=2))), ("c", 0.0)]
    negative = vn.reciprocal_rank_fusion_weighted(lists, (1, -1), 60)
    assert [doc for doc, _ in negative] == ["b", "a", "c"]
    assert vn.reciprocal_rank_fusion_weighted([], []) == []


def test_rrf_nan_scores_come_last():
    lists = [[("n1", 1), ("n2", 1)], [("p", 1), ("q", 1)], [("z", 1)]]
    result = vn.reciprocal_rank_fusion_weighted(lists, [math.nan, 1.0, 0.0])
    assert [doc for doc, _ in result[:3]] == ["p", "q", "z"]
    assert all(math.isnan(score) for _, score in result[3:])
    assert sorted(doc for doc, _ in result[3:]) == ["n1", "n2"]


@pytest.mark.parametrize("call,error,message", [
    (lambda: vn.reciprocal_rank_fusion("ab"), TypeError, "argument 'ranked_lists': "),
    (lambda: vn.reciprocal_rank_fusion(5), TypeError,
     "argument 'ranked_lists': 'int' object cannot be cast as 'Sequence'"),
    (lambda: vn.reciprocal_rank_fusion(["ab"]), TypeError, "argument 'ranked_lists': "),
    (lambda: vn.reciprocal_rank_fusion([[["a", 1.0]]]), TypeError,
     "argument 'ranked_lists': 'list' object cannot be cast as 'tuple'"),
    (lambda: vn.reciprocal_rank_fusion([[(1, 1.0)]]), TypeError,
     "argument 'ranked_lists': 'int' object cannot be cast as 'str'"),
    (lambda: vn.reciprocal_rank_fusion([[("a", "x")]]), TypeError, "argument 'ranked_lists': "),
    (lambda: vn.reciprocal_rank_fusion([[("a", 1.0, 2)]]), ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    (lambda: vn.reciprocal_rank_fusion([], k="x"), TypeError, "argument 'k': "),
    (lambda: vn.reciprocal_rank_fusion_weighted([[("a", 1)]], "1"), TypeError,
     "argument 'weights': "),
    (lambda: vn.reciprocal_rank_fusion_weighted([[("a", 1)]], [None]), TypeError,
     "argument 'weights': "),
    # The count check comes after every conversion.
    (lambda: vn.reciprocal_rank_fusion_weighted([[("a", 1)], []], [1.0], k="x"), TypeError,
     "argument 'k': "),
    (lambda: vn.reciprocal_rank_fusion_weighted([[("a", 1)], []], [1.0]), ValueError,
     "Number of ranked lists must match number of weights"),
    (lambda: vn.reciprocal_rank_fusion_weighted([], [1.0]), ValueError,
     "Number of ranked lists must match number of weights"),
])
def test_rrf_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error
    assert str(info.value).startswith(message)
    if error is ValueError and "tuple" in message:
        assert str(info.value) == message


def test_rrf_against_a_plain_implementation():
    rng = np.random.default_rng(9)
    lists = [[(f"d{int(i)}", float(s)) for i, s in zip(rng.integers(0, 300, 200), rng.random(200))]
             for _ in range(5)]
    weights = [0.5, 1.0, 2.0, 0.25, 3.0]
    k = 60.0
    expected = {}
    for w, lst in zip(weights, lists):
        for rank, (doc, _) in enumerate(lst):
            expected[doc] = f32(expected.get(doc, f32(0.0)) + term(rank, k, w))
    result = vn.reciprocal_rank_fusion_weighted(lists, weights, k)
    assert as_dict(result) == {doc: float(score) for doc, score in expected.items()}
    scores = [score for _, score in result]
    assert scores == sorted(scores, reverse=True)
