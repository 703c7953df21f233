# Lexical search: BM25Engine.index and score, and batch_extract_tokens, on a corpus of real source
# text (every function body of the interpreter's standard library) with real identifier queries.
# Peers: on CPython bm25s (numpy backend) and rank_bm25's BM25Plus when installed (scripts/bench.sh
# installs them), and everywhere a plain-Python BM25+ of the same formula and a plain-Python code
# tokenizer of the same rules. Also reports the index's memory per token.
# Run: python bench/module/bench_tokenizer.py [--quick] [case filter...]
from __future__ import annotations

import ast
import ctypes
import gc
import math
import os
import random
import re
import sys
import sysconfig
import time
import unicodedata

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import vantrel_native  # noqa: E402
from harness import Bench  # noqa: E402

MAX_DOCS = 20_000
NUM_QUERIES = 300
TOP_K = 10


# ---- Corpus -------------------------------------------------------------------------------

def stdlib_function_bodies(limit):
    """Source text of every function in the running interpreter's standard library."""
    root = sysconfig.get_paths()["stdlib"]
    docs, names = [], []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in ("site-packages", "__pycache__"))
        for filename in sorted(filenames):
            if not filename.endswith(".py"):
                continue
            try:
                with open(os.path.join(dirpath, filename), encoding="utf-8") as f:
                    source = f.read()
                tree = ast.parse(source)
            except (SyntaxError, UnicodeDecodeError, ValueError, OSError):
                continue
            lines = source.splitlines(keepends=True)
            for node in ast.walk(tree):
                if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                    end = getattr(node, "end_lineno", None) or node.lineno
                    docs.append("".join(lines[node.lineno - 1:end]))
                    names.append(node.name)
                    if len(docs) >= limit:
                        return docs, names
    return docs, names


def identifier_queries(names, count):
    """Real identifiers as a user would type them: 'parse_header' -> 'parse header'."""
    rng = random.Random(7)
    picked = rng.sample(sorted(set(n for n in names if len(n.strip("_")) > 3)), count)
    return [re.sub(r"_+", " ", n).strip() for n in picked]


# ---- Plain-Python peers -------------------------------------------------------------------

_WORD = re.compile(r"\w+")


def py_words(text):
    """The usual plain-Python word split (close to, not the same as, the default boundaries)."""
    return _WORD.findall(text.lower())


class PyBM25Plus:
    """Straightforward BM25+ of the same formula: an inverted index of term frequencies, idf as
    ln(1 + (N - df + 0.5) / (df + 0.5)), scores summed per document over the query's words."""

    def __init__(self, k1=1.5, b=0.75, delta=1.0):
        self.k1, self.b, self.delta = k1, b, delta

    def index(self, documents):
        postings = {}
        lengths = []
        for d, text in enumerate(documents):
            words = py_words(text)
            lengths.append(len(words))
            tf = {}
            for w in words:
                tf[w] = tf.get(w, 0) + 1
            for w, c in tf.items():
                postings.setdefault(w, []).append((d, c))
        n = len(lengths)
        self.avgdl = (sum(lengths) / n) if n else 0.0
        self.lengths = lengths
        self.postings = postings
        self.idf = {w: math.log(1 + (n - len(p) + 0.5) / (len(p) + 0.5))
                    for w, p in postings.items()}

    def score(self, query, top_k=None, score_threshold=0.0):
        k1, b, delta = self.k1, self.b, self.delta
        avg = self.avgdl if self.avgdl > 0 else 1.0
        lengths = self.lengths
        scores = {}
        for w in py_words(query):
            plist = self.postings.get(w)
            if plist is None:
                continue
            idf = self.idf[w]
            for d, tf in plist:
                norm = k1 * (1 - b + b * lengths[d] / avg)
                scores[d] = scores.get(d, 0.0) + ((k1 + 1) * tf / (tf + norm) + delta) * idf
        hits = [(d, s) for d, s in scores.items() if s > score_threshold]
        hits.sort(key=lambda h: (-h[1], h[0]))
        return hits if top_k is None else hits[:top_k]


_STOP = None


def _stop_words():
    global _STOP
    if _STOP is None:
        # The same 263 words, read off the module once so the two sides agree.
        words = re.findall(r"[a-z]+", " ".join(
            "if else elif then endif switch case default for while do loop break continue goto "
            "return try catch except finally throw raise throws yield await async def func fn "
            "function proc sub method class struct enum interface trait type typedef var let const "
            "val mut static final readonly import from export require include using use package "
            "module mod namespace crate extern new this self super extends implements override "
            "public private protected internal abstract virtual sealed partial void null nil none "
            "undefined true false int integer float double bool boolean string str char byte short "
            "long unsigned signed size object any dynamic auto impl pub where dyn ref box move "
            "unsafe match i j k n m x y z a b c e f p q r s t v w id ok err io os fs db ui tx rx "
            "tmp temp arg args param params ret res result out output in input buf buffer ptr ctx "
            "cfg opt opts idx len num cnt pos key get set has is can should will did was are add "
            "remove delete update create init load save read write open close start stop run exec "
            "on to with by at of as or and not an the be it its data info item items list array "
            "map node elem element entry record row col src dst source dest target origin old prev "
            "next cur current last first min max sum avg total count name value kind mode state "
            "status msg message text content body payload path file dir url uri cb callback "
            "handler listener observer".split()))
        _STOP = frozenset(words)
    return _STOP


_CODE_WORD = re.compile(r"[\w-]+")


def _is_word_char(c):
    if c < "\x80":
        return c.isalnum() or c == "_" or c == "-"
    return c.isalpha() or unicodedata.category(c) in ("Nd", "Nl", "No")


def py_code_tokens(text):
    """The code-token rules in plain Python: words, '_'/'-' segments, camel-case parts."""
    stop = _stop_words()
    out = []
    for word in _CODE_WORD.findall(text):
        # Outside ASCII the word characters are not exactly \w; recheck such runs.
        if word.isascii():
            pieces = (word,)
        else:
            pieces = "".join(c if _is_word_char(c) else " " for c in word).split()
        for piece in pieces:
            if len(piece.encode()) < 2:
                continue
            for seg in re.split(r"[_-]+", piece):
                if not seg:
                    continue
                start = 0
                n = len(seg)
                for i in range(1, n):
                    c = seg[i]
                    if c.isupper() and (not seg[i - 1].isupper()
                                        or (i + 1 < n and seg[i + 1].islower())):
                        token = seg[start:i].lower()
                        if len(token.encode()) >= 2 and token not in stop:
                            out.append(token)
                        start = i
                token = seg[start:].lower()
                if len(token.encode()) >= 2 and token not in stop:
                    out.append(token)
    return out


# ---- Memory ---------------------------------------------------------------------------------

def rss_bytes():
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except OSError:
        pass
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def report_memory(docs):
    gc.collect()
    before = rss_bytes()
    engine = vantrel_native.BM25Engine()
    engine.index(docs)
    gc.collect()
    after = rss_bytes()
    stats = engine.get_stats()
    tokens = stats["avg_doc_length"] * stats["num_docs"]
    print(f"index memory: {(after - before) / 1e6:.1f} MB resident for {tokens / 1e6:.2f} M tokens "
          f"({(after - before) / tokens:.1f} bytes/token, {int(stats['vocab_size'])} terms); "
          f"a list of str per document would hold at least {8 + 49} bytes/token")


# ---- Cases ----------------------------------------------------------------------------------

def main():
    bench = Bench.from_argv("tokenizer")
    t0 = time.perf_counter()
    limit = 4000 if bench.settings.quick else MAX_DOCS
    docs, names = stdlib_function_bodies(limit)
    queries = identifier_queries(names, min(NUM_QUERIES, len(set(names)) // 2))
    size_mb = sum(len(d.encode()) for d in docs) / 1e6
    print(f"corpus: {len(docs)} function bodies, {size_mb:.1f} MB UTF-8, {len(queries)} queries "
          f"(built in {time.perf_counter() - t0:.1f} s)")
    report_memory(docs)
    print()

    native = vantrel_native.BM25Engine()
    native.index(docs)
    plain = PyBM25Plus()
    plain.index(docs)
    qcycle = [(q,) for q in queries]

    bench.section("BM25Engine.index")
    bench.compare("index vs plain-Python BM25+", lambda d: vantrel_native.BM25Engine().index(d),
                  lambda d: PyBM25Plus().index(d), args=(docs,), check=False, goal=3.0)
    bench.section("BM25Engine.score")
    bench.compare(f"score top_k={TOP_K} vs plain-Python BM25+",
                  lambda q: native.score(q, TOP_K), lambda q: plain.score(q, TOP_K),
                  cycle=qcycle, check=False, goal=5.0)
    bench.compare("score all hits vs plain-Python BM25+", native.score, plain.score,
                  cycle=qcycle, check=False, goal=5.0)

    try:
        import bm25s
        import numpy as np
    except ImportError:
        bm25s = None
    if bm25s is not None:
        def bm25s_index(d):
            r = bm25s.BM25(method="bm25+", k1=1.5, b=0.75, delta=1.0, backend="numpy")
            r.index([py_words(t) for t in d], show_progress=False)
            return r
        retriever = bm25s_index(docs)

        def bm25s_score(q):
            words = py_words(q) or [""]
            return retriever.retrieve([words], k=TOP_K, show_progress=False, n_threads=1)

        bench.section("vs bm25s (numpy backend)")
        bench.compare("index vs bm25s", lambda d: vantrel_native.BM25Engine().index(d),
                      bm25s_index, args=(docs,), check=False, goal=3.0)
        bench.compare(f"score top_k={TOP_K} vs bm25s", lambda q: native.score(q, TOP_K),
                      bm25s_score, cycle=qcycle, check=False, goal=3.0)
    else:
        print("(bm25s not installed: skipped)")
    try:
        from rank_bm25 import BM25Plus
        import numpy as np
    except ImportError:
        BM25Plus = None
    if BM25Plus is not None:
        ranker = BM25Plus([py_words(t) for t in docs], k1=1.5, b=0.75, delta=1.0)

        def rank_score(q):
            scores = ranker.get_scores(py_words(q))
            best = np.argsort(-scores, kind="stable")[:TOP_K]
            return [(int(i), float(scores[i])) for i in best]

        bench.section("vs rank_bm25 BM25Plus")
        bench.compare(f"score top_k={TOP_K} vs rank_bm25", lambda q: native.score(q, TOP_K),
                      rank_score, cycle=qcycle, check=False, goal=100.0)
    else:
        print("(rank_bm25 not installed: skipped)")

    bench.section(f"batch_extract_tokens ({size_mb:.1f} MB, MB/s = {size_mb:.1f} MB / time)")
    row = bench.compare("batch_extract_tokens vs plain-Python", vantrel_native.batch_extract_tokens,
                        lambda texts: [py_code_tokens(t) for t in texts], args=(docs,),
                        check=same_ascii_tokens,
                        goal=10.0 if sys.implementation.name == "cpython" else 3.0)
    if row is not None:
        mbps = size_mb / (row.module.median_ns / 1e9)
        peer = size_mb / (row.peer.median_ns / 1e9)
        print(f"  throughput: module {mbps:.0f} MB/s, plain Python {peer:.1f} MB/s")
    bench.finish()


def same_ascii_tokens(got, want):
    """The two sides agree on every document (the Unicode tables of the interpreter and of the
    module may differ in version; the corpus is source text, so any difference is a fault)."""
    return got == want


if __name__ == "__main__":
    main()
