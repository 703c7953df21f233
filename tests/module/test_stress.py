"""Real threads against one module: engines shared between readers and writers, the parallel
functions called from several threads at once, and two threads importing the module together.

Every loop is bounded by a count, so a fault shows as a wrong result or a crash, never a hang.
"""
import subprocess
import sys
import threading
import time

import numpy as np

import vantrel_native as vn

THREADS = 6


def run_threads(targets):
    """Start one thread per target, join them all, and re-raise the first failure."""
    errors = []

    def wrap(fn):
        def run():
            try:
                fn()
            except BaseException as exc:  # noqa: BLE001 - handed to the main thread below
                errors.append(exc)
        return run

    threads = [threading.Thread(target=wrap(fn)) for fn in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


# ---- One engine, many readers and writers ---------------------------------------------------

# Two corpora that give different answers, so a reader can tell which index it saw, and a torn
# index (half of one, half of the other) matches neither.
CORPUS_A = ["alpha beta gamma %d" % (i % 50) for i in range(4000)]
CORPUS_B = ["beta delta %d epsilon" % (i % 30) for i in range(3000)] + ["alpha"] * 7


def expected_for(corpus):
    engine = vn.BM25Engine()
    engine.index(corpus)
    return engine.score("alpha beta 7", top_k=20), engine.get_stats()


def test_readers_and_writers_on_one_engine():
    answers = [expected_for(CORPUS_A), expected_for(CORPUS_B)]
    scores_seen = [a[0] for a in answers]
    stats_seen = [a[1] for a in answers]
    engine = vn.BM25Engine()
    engine.index(CORPUS_A)
    outcomes = {"indexed": 0, "refused": 0, "read": 0, "read_refused": 0}
    lock = threading.Lock()

    def count(key):
        with lock:
            outcomes[key] += 1

    def reader():
        for i in range(60):
            try:
                if i % 3 == 0:
                    assert engine.get_stats() in stats_seen
                else:
                    assert engine.score("alpha beta 7", top_k=20) in scores_seen
                count("read")
            except RuntimeError as exc:
                # A reader meets a running index: refused at once, never a torn answer.
                assert str(exc) == "Already mutably borrowed"
                count("read_refused")
            if i % 4 == 0:
                time.sleep(0.001)  # gaps in which a writer can get the engine

    def writer(corpora):
        def run():
            done = 0
            for i in range(2000):  # until a few index calls got through, within a bound
                if done >= 5:
                    break
                try:
                    engine.index(corpora[i % 2])
                    count("indexed")
                    done += 1
                except RuntimeError as exc:
                    assert str(exc) in ("Already borrowed", "Already mutably borrowed")
                    count("refused")
                    time.sleep(0.0005)
        return run

    run_threads([reader] * (THREADS - 2)
                + [writer([CORPUS_A, CORPUS_B]), writer([CORPUS_B, CORPUS_A])])
    assert outcomes["read"] > 0 and outcomes["indexed"] > 0
    # Whatever interleaving happened, the engine is whole and usable afterwards.
    engine.index(CORPUS_B)
    assert engine.score("alpha beta 7", top_k=20) == scores_seen[1]
    assert engine.get_stats() == stats_seen[1]


def test_engines_made_and_dropped_while_others_score():
    # Engines created, filled and freed on some threads while another scores its own engine:
    # deallocation runs next to parallel scoring on the shared worker pool.
    keep = vn.BM25Engine()
    keep.index(CORPUS_A)
    expected = keep.score("gamma 3")

    def churn():
        for i in range(30):
            e = vn.BM25Engine(k1=1.0 + i / 10)
            e.index(CORPUS_B[: 100 + i])
            e.score("delta")
            del e

    def steady():
        for _ in range(30):
            assert keep.score("gamma 3") == expected

    run_threads([churn, churn, steady, steady])


def test_engine_met_from_inside_its_own_index():
    # The documents' iteration runs while index holds the engine: every nested use is refused
    # at once (no deadlock on the thread that holds it), and the use is given back afterwards.
    engine = vn.BM25Engine()
    engine.index(["alpha beta"])
    expected = engine.score("alpha")

    class Calling(list):
        def __init__(self, call):
            super().__init__(["gamma"])
            self.call = call

        def __iter__(self):
            self.call()
            return super().__iter__()

    for call, message in ((engine.get_stats, "Already mutably borrowed"),
                          (lambda: engine.score("alpha"), "Already mutably borrowed"),
                          (lambda: engine.index(["x"]), "Already borrowed")):
        try:
            engine.index(Calling(call))
        except RuntimeError as exc:
            assert str(exc) == message
        else:
            raise AssertionError("nested use was admitted")
        assert engine.score("alpha") == expected


# ---- The parallel functions from several threads at once -----------------------------------

TEXTS = ["parseHTTPResponse from_json getValue%d snake_case_name ΣΊΣΥΦΟΣ" % i
         for i in range(2000)]


def test_batch_functions_from_several_threads():
    tokens = vn.batch_extract_tokens(TEXTS)
    queries = [sorted(q) for q in vn.batch_tokenize_queries(TEXTS)]
    rng = np.random.default_rng(7)
    query = rng.standard_normal(64).astype(np.float32)
    docs = rng.standard_normal((5000, 64)).astype(np.float32)
    cosines = vn.cosine_similarity_batch(query, docs)
    jaccard = vn.jaccard_similarity_batch(TEXTS[0], TEXTS)
    mmr = vn.mmr_select_indices([1.0 / (i + 1) for i in range(300)], TEXTS[:300], 40)

    def work(kind):
        def run():
            for _ in range(8):
                if kind == 0:
                    assert vn.batch_extract_tokens(TEXTS) == tokens
                elif kind == 1:
                    assert [sorted(q) for q in vn.batch_tokenize_queries(TEXTS)] == queries
                elif kind == 2:
                    assert np.array_equal(vn.cosine_similarity_batch(query, docs), cosines)
                elif kind == 3:
                    assert vn.jaccard_similarity_batch(TEXTS[0], TEXTS) == jaccard
                else:
                    mine = vn.mmr_select_indices(
                        [1.0 / (i + 1) for i in range(300)], TEXTS[:300], 40)
                    assert mine == mmr
        return run

    run_threads([work(k % 5) for k in range(2 * 5)])


def test_import_from_two_threads_at_once():
    # A fresh interpreter, so the module's initialisation itself is what races.
    code = (
        "import threading, sys\n"
        "barrier = threading.Barrier(4)\n"
        "mods, errors = [], []\n"
        "def go():\n"
        "    barrier.wait()\n"
        "    try:\n"
        "        import vantrel_native\n"
        "        mods.append(vantrel_native)\n"
        "        vantrel_native.batch_extract_tokens(['fooBar'] * 100)\n"
        "    except BaseException as exc:\n"
        "        errors.append(repr(exc))\n"
        "ts = [threading.Thread(target=go) for _ in range(4)]\n"
        "[t.start() for t in ts]; [t.join() for t in ts]\n"
        "assert not errors, errors\n"
        "assert len(mods) == 4 and all(m is mods[0] for m in mods)\n"
        "assert len(mods[0].__all__) == 23, mods[0].__all__\n"
    )
    for _ in range(3):
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                timeout=120)
        assert result.returncode == 0, result.stderr
