"""The meaning ranking of the semantic experiment (bench/search/semantic.md), run beside the
command without changing it.

    PYTHONPATH=python:bench/search .venv/pypy/bin/python -m semantic_ranker REPO "question" ...

runs the command (its own arguments) with a ranking by meaning added to its index: a static token
table (bench/search/semantic_table.py distils it from a registry package's sentence model) gives
each token of the model's WordPiece vocabulary a vector. A document's vector is the weighted mean
of the vectors of the tokens of its path, name, enclosing type, signature, documentation and the
first BODY_CHARS characters of its code, identifiers split; a question's is made alike; cosines
come from the module's cosine_similarity_batch.

Settings (environment), the experiment's knobs:
  VANTREL_SEMANTIC_TABLE      the table's folder (default ~/.cache/vantrel/semantic/table-256)
  VANTREL_SEMANTIC_FUSION     rerank (default): the text ranking's first DEPTH documents scored
                              again, text score / best text score + WEIGHT * cosine;
                              interp: the same over the union with the meaning ranking's first
                              DEPTH; multiply: the text list's, text score x (1 + WEIGHT *
                              cosine); rrf: the module's reciprocal_rank_fusion_weighted of both
                              lists, the meaning list at WEIGHT
  VANTREL_SEMANTIC_WEIGHT     (default 1.0)
  VANTREL_SEMANTIC_DEPTH      (default 200)
  VANTREL_SEMANTIC_BODY       characters of code per document (default 600)
  VANTREL_SEMANTIC_WEIGHTING  idf (default: ln(N / df) of the token in the repository) or uniform
  VANTREL_SEMANTIC=0          no meaning ranking (the command as it is, through this wrapper)

WordPiece is written out here rather than taken from the `tokenizers` package: that one is a
compiled extension that PyPy 3.9 cannot always install, while the part needed is the greedy
longest-match split of one lower-cased word, remembered per word (a repository says the same
few thousand words again and again, so that nearly every word is a dictionary look-up). Words of
code are cut before WordPiece sees them: identifiers at case changes and underscores, digits
apart (getHTTPResponse2 -> get http response 2), lower-cased; letters outside ASCII are left out
(the table keeps only tokens spelled in ASCII, which a split of an ASCII word can only produce).
"""
import array
import os
import re
import sys
import time
import unicodedata


UNKNOWN = None
MAX_WORD_CHARS = 100
CONTINUATION = "##"

# The words of a text of code or prose: an acronym before a capitalised word (HTTPResponse),
# a capitalised or lower-case word, an acronym, a run of digits.
_WORD = re.compile(r"[A-Z]+(?=[A-Z][a-z])|[A-Z]?[a-z]+|[A-Z]+|[0-9]+")
# Words of prose as BERT's own pre-tokenizer cuts them (whitespace, each punctuation mark apart).
_PROSE = re.compile(r"\w+|[^\w\s]", re.UNICODE)


def code_words(text):
    """The lower-cased words of a text of code (identifiers split)."""
    return [word.lower() for word in _WORD.findall(text)]


def prose_words(text):
    """The words of a text as BERT's basic tokenizer gives them: lower-cased, accents removed,
    punctuation marks apart."""
    text = unicodedata.normalize("NFD", text.lower())
    text = "".join(c for c in text if unicodedata.category(c) != "Mn")
    return _PROSE.findall(text)


class WordPiece:
    """Splits words into the ids of a vocabulary's pieces (a word's first piece as spelled, each
    following one with the CONTINUATION prefix)."""

    def __init__(self, vocabulary):
        """`vocabulary`: {token: id}."""
        self.vocabulary = vocabulary
        self.longest = max((len(token) for token in vocabulary), default=1)
        self._known = {}

    def word(self, word):
        """The ids of one word's pieces, () when some part of it is not in the vocabulary."""
        known = self._known.get(word)
        if known is None:
            known = self._known[word] = self._split(word)
        return known

    def words(self, words):
        """The ids of the pieces of each word in turn, unknown words left out."""
        ids = []
        known = self._known
        for word in words:
            pieces = known.get(word)
            if pieces is None:
                pieces = known[word] = self._split(word)
            ids.extend(pieces)
        return ids

    def _split(self, word):
        if len(word) > MAX_WORD_CHARS:
            return ()
        vocabulary = self.vocabulary
        pieces = []
        start = 0
        while start < len(word):
            end = min(len(word), start + self.longest)
            found = None
            while end > start:
                piece = word[start:end] if start == 0 else CONTINUATION + word[start:end]
                found = vocabulary.get(piece)
                if found is not None:
                    break
                end -= 1
            if found is None:
                return ()
            pieces.append(found)
            start = end
        return tuple(pieces)



TABLE_ENV = "VANTREL_SEMANTIC_TABLE"
DEFAULT_TABLE = os.path.join(os.path.expanduser("~"), ".cache", "vantrel", "semantic",
                             "table-256")
BODY_CHARS = int(os.environ.get("VANTREL_SEMANTIC_BODY", "600"))
WEIGHTING = os.environ.get("VANTREL_SEMANTIC_WEIGHTING", "idf")
BATCH_TOKENS = 200000


class Table:
    """The token vectors and the WordPiece vocabulary of their rows."""

    def __init__(self, folder):
        import numpy
        self.numpy = numpy
        self.vectors = numpy.load(os.path.join(folder, "vectors.npy"))
        with open(os.path.join(folder, "tokens.txt"), encoding="utf-8") as stream:
            tokens = stream.read().split("\n")
        if tokens and tokens[-1] == "":
            tokens.pop()
        if len(tokens) != self.vectors.shape[0]:
            raise ValueError(f"{folder}: {len(tokens)} tokens for {self.vectors.shape[0]} rows")
        self.pieces = WordPiece({token: row for row, token in enumerate(tokens)})


_tables = {}


def load_table(folder=None):
    """The table in `folder` (or where TABLE_ENV or the default says), None when there is none.
    """
    folder = folder or os.environ.get(TABLE_ENV) or DEFAULT_TABLE
    if folder not in _tables:
        if not os.path.exists(os.path.join(folder, "vectors.npy")):
            _tables[folder] = None
        else:
            _tables[folder] = Table(folder)
    return _tables[folder]


def document_text(index, document, lines_of):
    """The words of a document's path, name, type, signature, documentation and first code."""
    parts = [_path_words(document.path)]
    payload = index.payloads.get(document.path) or {}
    symbols = payload.get("symbols") or ()
    if document.members is not None:
        for position, name in document.members:
            parts.append(name or "")
    elif document.record is not None:
        record = document.record if not isinstance(document.record, int) \
            else symbols[document.record]
        name, _kind, _start, _end, signature, docstring = record[:6]
        parts += [name or "", document.parent or "", signature or "", (docstring or "")[:1000]]
    if BODY_CHARS > 0:
        lines = lines_of(document.path)
        body = []
        size = 0
        for first, last in document.segments or ((document.line_start, document.line_end),):
            for line in lines[first - 1:last]:
                body.append(line)
                size += len(line) + 1
                if size >= BODY_CHARS:
                    break
            if size >= BODY_CHARS:
                break
        parts.append("\n".join(body)[:BODY_CHARS])
    return " ".join(parts)


def _path_words(path):
    name = path.rsplit("/", 1)
    stem = name[-1].rsplit(".", 1)[0]
    return (name[0] + " " if len(name) > 1 else "") + stem


class MeaningRanker:
    """(text, depth) -> [(document number, score)] best first, by cosine with the question."""

    def __init__(self, native, table, index, seconds=None):
        started = time.perf_counter()
        numpy = table.numpy
        self.native = native
        self.table = table
        self.numpy = numpy
        pieces = table.pieces
        texts = index.texts
        split = {}

        def lines_of(path):
            lines = split.get(path)
            if lines is None:
                split.clear()   # documents come file by file
                lines = split[path] = texts.get(path, "").split("\n")
            return lines

        flat = array.array("i")
        counts = array.array("i")
        for document in index.documents:
            ids = pieces.words(code_words(document_text(index, document, lines_of)))
            flat.extend(ids)
            counts.append(len(ids))
        rows = table.vectors.shape[0]
        flat = numpy.frombuffer(flat, dtype=numpy.int32) if len(flat) else \
            numpy.zeros(0, dtype=numpy.int32)
        counts = numpy.frombuffer(counts, dtype=numpy.int32) if len(counts) else \
            numpy.zeros(0, dtype=numpy.int32)
        documents = len(counts)
        # Document frequency of each token: count each (document, token) pair once.
        owner = numpy.repeat(numpy.arange(documents, dtype=numpy.int64), counts)
        pairs = numpy.unique(owner * rows + flat) if len(flat) else flat
        frequency = numpy.bincount(pairs % rows, minlength=rows)
        if WEIGHTING == "idf":
            self.weights = numpy.log((documents + 1.0) / (frequency + 1.0)).astype(numpy.float32)
        else:
            self.weights = numpy.ones(rows, dtype=numpy.float32)
        self.weights[frequency == 0] = 1.0
        dims = table.vectors.shape[1]
        matrix = numpy.zeros((documents, dims), dtype=numpy.float32)
        ends = numpy.cumsum(counts)
        starts = ends - counts
        nonempty = numpy.nonzero(counts)[0]
        # Sums of the weighted vectors, a batch of documents at a time.
        at = 0
        while at < len(nonempty):
            stop = at
            budget = 0
            while stop < len(nonempty) and (stop == at or budget < BATCH_TOKENS):
                budget += int(counts[nonempty[stop]])
                stop += 1
            chosen = nonempty[at:stop]
            low, high = int(starts[chosen[0]]), int(ends[chosen[-1]])
            tokens = flat[low:high]
            weighted = table.vectors[tokens] * self.weights[tokens][:, None]
            matrix[chosen] = numpy.add.reduceat(weighted, starts[chosen] - low, axis=0)
            at = stop
        norms = numpy.linalg.norm(matrix, axis=1)
        norms[norms == 0] = 1.0
        self.matrix = numpy.ascontiguousarray(matrix / norms[:, None], dtype=numpy.float32)
        if seconds is not None:
            seconds["meaning vectors"] = time.perf_counter() - started

    def question_vector(self, text):
        numpy = self.numpy
        ids = self.table.pieces.words(code_words(text))
        if not ids:
            return None
        ids = numpy.array(ids, dtype=numpy.int64)
        vector = (self.table.vectors[ids] * self.weights[ids][:, None]).sum(0)
        norm = float(numpy.linalg.norm(vector))
        if norm == 0.0:
            return None
        return (vector / norm).astype(numpy.float32)

    def __call__(self, text, depth):
        numpy = self.numpy
        vector = self.question_vector(text)
        if vector is None or not len(self.matrix):
            return []
        scores = numpy.asarray(self.native.cosine_similarity_batch(vector, self.matrix))
        depth = min(depth, len(scores))
        best = numpy.argpartition(-scores, depth - 1)[:depth]
        best = best[numpy.argsort(-scores[best], kind="stable")]
        return [(int(number), float(scores[number])) for number in best]


def attach(index, native, seconds=None, warn=None):
    """Adds the meaning ranking to index.rankers when a table is there; else warns once."""
    if os.environ.get("VANTREL_SEMANTIC", "1") == "0":
        return None
    try:
        table = load_table()
    except (OSError, ValueError, ImportError) as error:
        if warn is not None:
            warn(f"no meaning ranking: {error}")
        return None
    if table is None:
        if warn is not None:
            warn("no meaning ranking: no table in "
                 f"{os.environ.get(TABLE_ENV) or DEFAULT_TABLE} "
                 "(bench/search/semantic_table.py makes it)")
        return None
    ranker = MeaningRanker(native, table, index, seconds)
    fusion = os.environ.get("VANTREL_SEMANTIC_FUSION", "rerank")
    weight = float(os.environ.get("VANTREL_SEMANTIC_WEIGHT", "1.0"))
    depth = int(os.environ.get("VANTREL_SEMANTIC_DEPTH", "200"))

    def fused(text, ranked, path_filter, seconds):
        # SearchIndex._fused's first argument: the query's text, or its analysed Question.
        text = getattr(text, "text", text)
        started = time.perf_counter()
        textual = [(number, score) for score, number in ranked[:depth]]
        meant = [(number, score) for number, score in ranker(text, depth)
                 if path_filter is None or path_filter(index.documents[number].path)]
        if fusion == "rrf":
            lists = [[(str(n), s) for n, s in textual], [(str(n), s) for n, s in meant]]
            out = [(score, int(number)) for number, score in
                   native.reciprocal_rank_fusion_weighted(lists, [1.0, weight])]
        else:   # interpolation of the text score (relative to the best) and the cosine
            top = textual[0][1] if textual and textual[0][1] > 0 else 1.0
            cosine = dict(meant)
            if fusion in ("rerank", "multiply"):   # the text list's documents only
                pool = {n: s / top for n, s in textual}
            else:
                pool = {n: s / top for n, s in textual}
                for n, _s in meant:
                    pool.setdefault(n, 0.0)
            missing = [n for n in pool if n not in cosine]
            if missing:
                vector = ranker.question_vector(text)
                if vector is not None:
                    found = ranker.matrix[missing] @ vector
                    cosine.update(zip(missing, (float(x) for x in found)))
            if fusion == "multiply":   # text score times (1 + WEIGHT * cosine)
                out = [(s * (1.0 + weight * max(cosine.get(n, 0.0), 0.0)), n)
                       for n, s in pool.items()]
            else:
                out = [(s + weight * max(cosine.get(n, 0.0), 0.0), n) for n, s in pool.items()]
        out.sort(key=lambda item: (-item[0], item[1]))
        seconds["rank fusion"] = seconds.get("rank fusion", 0.0) + time.perf_counter() - started
        return out

    index._fused = fused
    index.rankers.append(ranker)
    return ranker


def main():
    from vantrel_search.cli import main as command_main
    from vantrel_search.index import indexer
    index_repository = indexer.index_repository

    def with_meaning(native, options, warn):
        index, report, seconds = index_repository(native, options, warn)
        started = time.perf_counter()
        attach(index, native, seconds, warn)
        seconds["indexing (wall)"] += time.perf_counter() - started
        return index, report, seconds
    indexer.index_repository = with_meaning
    return command_main()


if __name__ == "__main__":
    sys.exit(main())
