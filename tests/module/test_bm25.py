"""BM25Engine: statistics, scores against single-precision arithmetic done here, the borrow rule
under real threads, and what index leaves behind."""
import math
import random
import re
import struct
import sys
import threading
import time

import pytest

import vantrel_native as vn

from conftest import collect


def f32(x):
    """x rounded to single precision (an operation on two f32 values done in double and rounded
    once gives the single-precision result for + - * /)."""
    return struct.unpack("f", struct.pack("f", x))[0]


def idf(n, df):
    x = f32(f32(n - df) + 0.5)
    return f32(math.log(f32(f32(x / f32(df + 0.5)) + 1.0)))


def stats_of(engine):
    return engine.get_stats()


# ---- Statistics --------------------------------------------------------------------------


@pytest.mark.parametrize("args,kwargs,params", [
    ((), {}, (1.5, 0.75, 1.0)),
    ((), {"k1": 1.2}, (f32(1.2), 0.75, 1.0)),
    ((2, 0.5), {}, (2.0, 0.5, 1.0)),
    ((), {"k1": -1.0, "b": 5.0}, (-1.0, 5.0, 1.0)),
])
def test_new_engine_statistics(args, kwargs, params):
    stats = vn.BM25Engine(*args, **kwargs).get_stats()
    assert stats == {"num_docs": 0.0, "avg_doc_length": 0.0, "vocab_size": 0.0,
                     "k1": params[0], "b": params[1], "delta": params[2]}
    assert all(type(v) is float for v in stats.values())


@pytest.mark.parametrize("docs,num_docs,avg,vocab", [
    (["a b", "b c d"], 2.0, 2.5, 4.0),
    (["Hello, World!", "hello"], 2.0, 1.5, 2.0),
    (["foo_bar baz-qux"], 1.0, 3.0, 3.0),
    (["", ""], 2.0, 0.0, 0.0),
    ([], 0.0, 0.0, 0.0),
    (["x y z"] * 3, 3.0, 3.0, 3.0),
    (["one", "two three", "four five six"], 3.0, f32(6 / 3), 6.0),
    (["a", "b c", "d e f", "g h i j", "k l m n o", "p q r s t u", "v"], 7.0, f32(22 / 7), 22.0),
])
def test_index_statistics(docs, num_docs, avg, vocab):
    engine = vn.BM25Engine()
    engine.index(docs)
    stats = engine.get_stats()
    assert (stats["num_docs"], stats["avg_doc_length"], stats["vocab_size"]) == (
        num_docs, avg, vocab)


def test_index_replaces_and_failures_leave_the_engine_unchanged():
    engine = vn.BM25Engine()
    engine.index(["alpha beta", "beta gamma"])
    before = (engine.get_stats(), engine.score("alpha beta"))
    for bad, exc in [("abc", TypeError), (["ok", 3], TypeError), (None, TypeError),
                     (["ok", "\udc80"], UnicodeEncodeError)]:
        with pytest.raises(exc):
            engine.index(bad)
        assert (engine.get_stats(), engine.score("alpha beta")) == before
    engine.index(["delta epsilon"])
    assert engine.score("alpha beta") == []
    assert engine.get_stats()["vocab_size"] == 2.0
    engine.index([])
    assert engine.get_stats()["num_docs"] == 0.0 and engine.score("delta") == []


# ---- Scores by hand ------------------------------------------------------------------------

def hand_score_a():
    norm0 = f32(f32(f32(f32(2 / 2.5) * 0.75) + 0.25) * 1.5)
    return f32(f32(f32(f32(2.5 * 1.0) / f32(1.0 + norm0)) + 1.0) * idf(2, 1))


def test_scores_by_hand():
    engine = vn.BM25Engine()
    engine.index(["a b", "b c d"])
    s = hand_score_a()
    assert engine.score("a") == [(0, s)]
    assert engine.score("A") == [(0, s)]
    assert engine.score("a a") == [(0, f32(s + s))]
    assert engine.score("a", score_threshold=-1.0) == [(0, s), (1, 0.0)]
    b = engine.score("b")
    assert [d for d, _ in b] == [0, 1] and b[0][1] > b[1][1]
    assert engine.score("b", top_k=1) == b[:1]
    assert engine.score("b", top_k=0) == []
    assert engine.score("b", top_k=10) == b
    for q in ["zzz", "", "!!!"]:
        assert engine.score(q) == []
    assert engine.score("zzz", score_threshold=-0.5) == [(0, 0.0), (1, 0.0)]
    assert engine.score("a", score_threshold=float("nan")) == []
    assert engine.score("a", score_threshold=s) == []


def test_degenerate_parameters_and_empty_engines():
    nan_engine = vn.BM25Engine(k1=float("nan"))
    nan_engine.index(["a b", "b c d"])
    assert nan_engine.score("a b c d") == []
    assert nan_engine.score("a", score_threshold=-1.0) == [(1, 0.0)]
    assert vn.BM25Engine().score("anything", score_threshold=-1.0) == []


def test_identical_documents_tie_in_index_order():
    engine = vn.BM25Engine()
    engine.index(["x y", "q", "x y", "x y", "q q"])
    hits = engine.score("x")
    assert [d for d, _ in hits] == [0, 2, 3]
    assert len({s for _, s in hits}) == 1
    assert engine.score("x", top_k=2) == hits[:2]


# ---- Against the exhaustive definition ------------------------------------------------------

def words(text):
    # The engine's words for texts made only of ASCII letters, spaces, commas and hyphens.
    return [w.lower() for w in re.findall(r"[A-Za-z]+", text)]


def exhaustive(docs, k1, b, delta, query, top_k, threshold):
    k1, b, delta, threshold = f32(k1), f32(b), f32(delta), f32(threshold)
    toks = [words(d) for d in docs]
    n = len(docs)
    if n == 0:
        return []
    df = {}
    for t in toks:
        for w in set(t):
            df[w] = df.get(w, 0) + 1
    avgdl = f32(f32(sum(map(len, toks))) / f32(n))
    avg = avgdl if avgdl > 0 else 1.0
    q = words(query)
    hits = []
    for d, t in enumerate(toks):
        norm = f32(f32(f32(f32(len(t) / avg) * b) + f32(1.0 - b)) * k1)
        score = 0.0
        if q and t:
            tf = {}
            for w in t:
                tf[w] = tf.get(w, 0) + 1
            for w in q:
                if w in tf:
                    c = f32(f32(f32(f32(f32(k1 + 1.0) * tf[w]) / f32(tf[w] + norm)) + delta)
                            * idf(n, df[w]))
                    score = f32(score + c)
        if score > threshold:
            hits.append((d, score))
    hits.sort(key=lambda h: -h[1])  # stable
    return hits if top_k is None else hits[:top_k]


def test_scores_match_the_exhaustive_definition_bit_for_bit():
    rng = random.Random(99)
    vocab = ["alpha", "Beta", "gamma", "delta", "eps", "zeta", "eta", "theta", "iota", "kappa"]
    for round_ in range(8):
        n = rng.randrange(1, 60) if round_ < 6 else rng.randrange(2000, 4000)
        docs = [" ".join(rng.choice(vocab[:rng.randrange(2, len(vocab))]) + rng.choice(["", ","])
                         for _ in range(rng.randrange(0, 10))) for _ in range(n)]
        params = rng.choice([(1.5, 0.75, 1.0), (1.2, 0.3, 0.5), (0.0, 1.0, 0.0),
                             (-1.0, 5.0, -2.0), (2.0, 0.0, 1.0)])
        engine = vn.BM25Engine(*params)
        engine.index(docs)
        for _ in range(15):
            query = " ".join(rng.choice(vocab + ["unknown"]) for _ in range(rng.randrange(0, 6)))
            top_k = rng.choice([None, 0, 1, 3, 50])
            threshold = rng.choice([0.0, -1.0, 1.5])
            got = engine.score(query, top_k, threshold)
            want = exhaustive(docs, *params, query, top_k, threshold)
            assert got == want, (round_, query, top_k, threshold)


# ---- The borrow rule under real threads ---------------------------------------------------

def big_corpus(n=60000):
    return ["common word%d other%d" % (i % 1000, i % 7) for i in range(n)]


def big_engine():
    engine = vn.BM25Engine()
    engine.index(big_corpus())
    return engine


def test_many_concurrent_scores_agree():
    engine = big_engine()
    expected = engine.score("common word5", score_threshold=-1.0)
    results, errors = [], []

    def work():
        try:
            for _ in range(5):
                results.append(engine.score("common word5", score_threshold=-1.0))
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(results) == 20 and all(r == expected for r in results)


def test_index_during_a_running_score_fails_at_once():
    docs = big_corpus()
    engine = vn.BM25Engine()
    engine.index(docs)
    stop = threading.Event()

    def keep_scoring():
        while not stop.is_set():
            engine.score("common", score_threshold=-1.0)

    scorer = threading.Thread(target=keep_scoring)
    scorer.start()
    refused = 0
    try:
        deadline = time.monotonic() + 20
        while refused == 0 and time.monotonic() < deadline:
            try:
                engine.index(docs)  # the same corpus, so a success keeps scores slow
            except RuntimeError as exc:
                assert str(exc) == "Already borrowed"
                refused += 1
            time.sleep(0.001)
    finally:
        stop.set()
        scorer.join()
    assert refused > 0
    # A refused index changed nothing; once the scorer has stopped, index works again.
    assert engine.get_stats()["num_docs"] == float(len(docs))
    engine.index(["replacement"])
    assert engine.get_stats()["num_docs"] == 1.0


def test_score_during_index_conversion_fails_and_index_still_runs():
    engine = vn.BM25Engine()
    seen = []

    class Documents:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError(i)
            for call in (lambda: engine.score("a"), engine.get_stats):
                try:
                    call()
                except RuntimeError as exc:
                    seen.append(str(exc))
            return "a b"

    engine.index(Documents())
    assert seen == ["Already mutably borrowed"] * 4
    assert engine.get_stats()["num_docs"] == 2.0


# ---- Memory ---------------------------------------------------------------------------------

@pytest.mark.skipif(sys.implementation.name != "cpython", reason="CPython's UTF-8 cache")
def test_index_leaves_no_utf8_copy_on_the_callers_strs():
    tracemalloc = pytest.importorskip("tracemalloc")
    docs = ["документ номер %d с текстом на русском языке " % i * 20 for i in range(2000)]
    utf8_size = sum(len(d.encode()) for d in docs)
    engine = vn.BM25Engine()
    collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        engine.index(docs)
        collect()
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    # The native index is not traced; a cached UTF-8 form would add the corpus's UTF-8 size.
    assert after - before < utf8_size / 10
    assert engine.score("номер 7")[0][0] == 7
