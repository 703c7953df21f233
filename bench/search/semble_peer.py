"""The semble package (PyPI) as a live peer in BM25 mode, run as a black box through its public
library API: `SembleIndex.from_path(root, model_path=...)` and `index.search(query, top_k,
alpha=0.0)`, where alpha 0.0 is, as its documentation says, the full BM25 weight; its reranking
stays at its default (on for code).

Its embedding model comes from a model hub that cannot be reached here, and `from_path` needs
one. It gets a placeholder Model2Vec model made locally (a handful of words, random vectors),
which the BM25 weight of 0 leaves out of the ranking; `check` runs a repository with two
different placeholders to show the answers do not depend on it.

The package lives in its own CPython venv outside the work tree (${XDG_CACHE_HOME:-~/.cache}/
vantrel/semble-venv), installed by pip at a pinned version. The harness imports this module
(Peer); the venv's Python runs this same file as a script (the driver).
"""
import json
import os
import subprocess
import sys
import tempfile
import time


def cache_home():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "vantrel")


class Peer:
    def __init__(self, version, venv=None):
        self.version = version
        self.venv = venv or os.path.join(cache_home(), "semble-venv")
        self.python = os.path.join(self.venv, "bin", "python")
        self._install()
        self.model = os.path.join(cache_home(), "semble-placeholder-model")
        if not os.path.exists(os.path.join(self.model, "config.json")):
            self._driver(["make-model", self.model, "0"])

    def _installed(self):
        if not os.path.exists(self.python):
            return None
        done = subprocess.run([self.python, "-c", "import semble; print(semble.__version__)"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        return done.stdout.strip() if done.returncode == 0 else None

    def _install(self):
        if self._installed() == self.version:
            return
        print(f"[semble_peer] installing semble=={self.version} into {self.venv}",
              file=sys.stderr)
        # A CPython of the machine, not the venv of the command under test.
        python = os.environ.get("SEMBLE_PYTHON", "python3")
        if not os.path.exists(self.python):
            subprocess.run([python, "-m", "venv", self.venv], check=True)
        subprocess.run([self.python, "-m", "pip", "install", "-q", f"semble=={self.version}"],
                       check=True)
        if self._installed() != self.version:
            raise SystemExit(f"semble {self.version} did not install into {self.venv}")

    def _environment(self, scratch):
        return dict(os.environ, HF_HUB_OFFLINE="1", TRANSFORMERS_OFFLINE="1",
                    SEMBLE_CACHE_LOCATION=os.path.join(scratch, "semble-cache"),
                    SEMBLE_INDEX_WORKERS="0", SEMBLE_MODEL_NAME=self.model)

    def _driver(self, arguments, stdin=None, scratch=None):
        with tempfile.TemporaryDirectory(prefix="semble-peer-") as fresh:
            done = subprocess.run([self.python, os.path.abspath(__file__)] + arguments,
                                  input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True, cwd=fresh,
                                  env=self._environment(scratch or fresh))
        if done.returncode != 0:
            raise SystemExit(f"semble failed ({done.returncode}): {done.stderr.strip()[-2000:]}")
        return done.stdout

    def describe(self):
        return (f"`SembleIndex.from_path` then `search(query, top_k=10, alpha=0.0)` in one "
                f"CPython process per repository, placeholder embedding model")

    def run(self, root, queries, limit, model=None):
        """(hit lists as dicts with path, line_start, line_end, score; timing) for the queries
        over root, in one fresh process."""
        started = time.perf_counter()
        output = self._driver(["search", root, str(limit), model or self.model],
                              stdin=json.dumps(queries))
        wall = time.perf_counter() - started
        document = json.loads(output)
        if len(document["hits"]) != len(queries):
            raise SystemExit(f"semble answered {len(document['hits'])} of {len(queries)} "
                             f"queries on {root}")
        return document["hits"], {"process_seconds": wall,
                                  "index_seconds": document["index_seconds"],
                                  "query_seconds": document["query_seconds"],
                                  "chunks": document.get("chunks")}

    def check(self, root, queries, limit):
        """Whether the answers are the same with another placeholder model."""
        other = os.path.join(cache_home(), "semble-placeholder-model-check")
        if not os.path.exists(os.path.join(other, "config.json")):
            self._driver(["make-model", other, "1"])
        first, _ = self.run(root, queries, limit)
        second, _ = self.run(root, queries, limit, model=other)
        strip = lambda hits: [[(h["path"], h["line_start"], h["line_end"]) for h in q]
                              for q in hits]
        return strip(first) == strip(second)


# ---------------------------------------------------------------- the driver (semble's venv)

def make_model(path, seed):
    """A placeholder Model2Vec model: a word-level tokenizer over a few words, random vectors."""
    import numpy
    from model2vec import StaticModel
    from tokenizers import Tokenizer
    from tokenizers.models import WordLevel
    from tokenizers.pre_tokenizers import Whitespace

    words = ["[PAD]", "[UNK]", "the", "a", "function", "class", "return", "value", "file",
             "error"]
    tokenizer = Tokenizer(WordLevel({w: n for n, w in enumerate(words)}, unk_token="[UNK]"))
    tokenizer.pre_tokenizer = Whitespace()
    vectors = numpy.random.default_rng(int(seed)).standard_normal((len(words), 16)).astype(
        numpy.float32)
    StaticModel(vectors, tokenizer, normalize=True).save_pretrained(path)


def search(root, limit, model):
    queries = json.load(sys.stdin)
    from semble import SembleIndex
    started = time.perf_counter()
    index = SembleIndex.from_path(root, model_path=model)
    index_seconds = time.perf_counter() - started
    hits, seconds = [], []
    for query in queries:
        started = time.perf_counter()
        found = index.search(query, top_k=int(limit), alpha=0.0)
        seconds.append(time.perf_counter() - started)
        hits.append([{"path": r.chunk.file_path, "line_start": r.chunk.start_line,
                      "line_end": r.chunk.end_line, "score": float(r.score)} for r in found])
    chunks = getattr(index, "chunks", None)
    json.dump({"hits": hits, "index_seconds": index_seconds, "query_seconds": seconds,
               "chunks": len(chunks) if chunks is not None else None}, sys.stdout)


if __name__ == "__main__":
    if sys.argv[1] == "make-model":
        make_model(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "search":
        search(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        raise SystemExit(f"unknown driver action {sys.argv[1]!r}")
