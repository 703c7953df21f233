"""Matching by meaning, the experiment: a small code-search encoder trained in this project
(bench/search/train_encoder.py) and its fusion with the lexical ranking (bench/search/encoder_tuning.py).
The command does not use it: on the tuning split its fusion gained nothing significant, so no
model ships (see the README's search-quality section). It is kept in the form the command would
use, so that a better model can be tried the same way.

The model is a table of word vectors over one vocabulary shared by questions and code, plus a
weight per word. A text's vector is the weighted mean of the vectors of its words, normalised:
for a question, its content words (analysis.query_words); for a symbol, the identifier parts of
its name, signature and own lines. Symbols are compared with a question by the module's
cosine_similarity_batch, and the vector ranking is fused with the lexical one through the
module's reciprocal_rank_fusion_weighted.

Pooling is a few numpy operations over all symbols at once, so it costs about the same on PyPy
and CPython.
"""
import json
import os
import re

MODEL_FILE = "encoder.npz"
MANIFEST_FILE = "encoder.json"
CODE_TOKENS = 256          # identifier parts of a symbol's text that are pooled, at most
VECTOR_DEPTH = 200         # symbols taken from the vector ranking into the fusion
LEXICAL_DEPTH = 200        # documents taken from the lexical ranking into the fusion

_WORD = re.compile(r"[^\W_]+")


def code_tokens(text):
    """The lower-cased identifier parts of code whose identifiers are already split by blanks
    (analysis.code_text), the first CODE_TOKENS of them."""
    found = _WORD.findall(text.lower())
    return found[:CODE_TOKENS]


class Encoder:
    """Word vectors and weights; pools texts into unit vectors."""

    def __init__(self, numpy, words, query_vectors, code_vectors, weights, fusion):
        self.np = numpy
        self.index = {word: number for number, word in enumerate(words)}
        self.query_vectors = query_vectors  # float32, one row per word
        self.code_vectors = code_vectors    # the same table, or one of code's own
        self.weights = weights              # float32, one per word
        self.fusion = fusion              # {"lexical": w, "vector": w, "k": k}

    def _pool(self, table, id_lists):
        np = self.np
        count = len(id_lists)
        dimension = table.shape[1]
        lengths = np.array([len(ids) for ids in id_lists], dtype=np.int64)
        pooled = np.zeros((count, dimension), dtype=np.float32)
        if not lengths.sum():
            return pooled
        flat = np.fromiter((i for ids in id_lists for i in ids), dtype=np.int64,
                           count=int(lengths.sum()))
        weighted = table[flat] * self.weights[flat][:, None]
        _add_rows(np, pooled, weighted, lengths)
        norms = np.sqrt((pooled * pooled).sum(axis=1))
        norms[norms == 0] = 1.0
        return (pooled / norms[:, None]).astype(np.float32)

    def ids(self, tokens):
        get = self.index.get
        return [i for i in (get(t) for t in tokens) if i is not None]

    def code_matrix(self, texts):
        """Unit vectors (float32 rows) of code texts split by analysis.code_text."""
        return self._pool(self.code_vectors, [self.ids(code_tokens(text)) for text in texts])

    def query_vector(self, words):
        return self._pool(self.query_vectors, [self.ids(words)])[0]


def _add_rows(np, pooled, weighted, lengths):
    """Sums consecutive runs of rows (np.add.reduceat over the non-empty runs)."""
    starts = np.concatenate(([0], np.cumsum(lengths)[:-1]))
    present = lengths > 0
    pooled[present] = np.add.reduceat(weighted, starts[present], axis=0)


def load(directory):
    """(Encoder or None, warning or None) of the model written into `directory`."""
    path = os.path.join(directory, MODEL_FILE)
    if not os.path.exists(path):
        return None, f"no code-search encoder in {directory}"
    try:
        import numpy
    except ImportError:
        return None, "numpy is not installed: ranking by words alone, without the encoder"
    try:
        with numpy.load(path, allow_pickle=False) as archive:
            words = [str(w) for w in archive["words"].tolist()]
            query_vectors = numpy.ascontiguousarray(archive["query_vectors"],
                                                    dtype=numpy.float32)
            code_vectors = query_vectors
            if "code_vectors" in archive.files:
                code_vectors = numpy.ascontiguousarray(archive["code_vectors"],
                                                       dtype=numpy.float32)
            weights = numpy.ascontiguousarray(archive["weights"], dtype=numpy.float32)
        fusion = {"lexical": 1.0, "vector": 1.0, "k": 60.0}
        manifest = os.path.join(directory, MANIFEST_FILE)
        if os.path.exists(manifest):
            with open(manifest) as handle:
                fusion.update(json.load(handle).get("fusion", {}))
    except (OSError, ValueError, KeyError) as error:
        return None, f"the code-search encoder cannot be read ({error}): ranking by words alone"
    if (query_vectors.ndim != 2 or query_vectors.shape != code_vectors.shape
            or len(words) != len(query_vectors) or len(weights) != len(words)):
        return None, "the code-search encoder is malformed: ranking by words alone"
    return Encoder(numpy, words, query_vectors, code_vectors, weights, fusion), None


def index_vectors(encoder, documents, columns):
    """(matrix, rows): a unit vector per symbol document (rows: their document numbers) from
    the split text of its name and own lines; (None, []) without an encoder."""
    if encoder is None:
        return None, []
    rows = [number for number, document in enumerate(documents) if document.record is not None]
    names, bodies = columns["name"], columns["body"]
    matrix = encoder.code_matrix([names[number] + " " + bodies[number] for number in rows])
    return matrix, rows


def similarities(native, encoder, matrix, words):
    """The cosine similarity of the query's vector with each row of `matrix`, or None when
    the query has no word the encoder knows."""
    query = encoder.query_vector(words)
    if matrix is None or not len(matrix) or not query.any():
        return None
    return encoder.np.asarray(native.cosine_similarity_batch(query, matrix))


def fuse(native, encoder, matrix, rows, ranked, words):
    """The lexical ranking `ranked` ([(score, document)] best first) fused with the vector
    ranking of the documents that have vectors (`rows`: document number of each row of
    `matrix`). Returns [(score, document)] best first, the fused score."""
    found = similarities(native, encoder, matrix, words)
    if found is None:
        return ranked
    return fuse_lists(native, encoder.np, encoder.fusion, rows, found, ranked)


def fuse_lists(native, np, fusion, rows, found, ranked):
    """fuse() once the similarities of the rows are known. fusion["scope"] "candidates" ranks
    by vector only the lexical ranking's first LEXICAL_DEPTH documents, "all" every symbol."""
    lexical = ranked[:LEXICAL_DEPTH]
    if fusion.get("scope") == "candidates":
        position = fusion.get("_positions")
        if position is None:
            position = fusion["_positions"] = {number: i for i, number in enumerate(rows)}
        pairs = [(float(found[position[number]]), number) for _s, number in lexical
                 if number in position]
        pairs.sort(key=lambda item: -item[0])
        vector_list = [(str(number), score) for score, number in pairs]
    else:
        depth = min(VECTOR_DEPTH, len(found))
        best = np.argpartition(-found, depth - 1)[:depth]
        best = best[np.argsort(-found[best], kind="stable")]
        vector_list = [(str(rows[i]), float(found[i])) for i in best.tolist()]
    lexical_list = [(str(number), score) for score, number in lexical]
    lists, weights = [vector_list], [fusion["vector"]]
    if lexical_list:
        lists.insert(0, lexical_list)
        weights.insert(0, fusion["lexical"])
    fused = native.reciprocal_rank_fusion_weighted(lists, weights, k=fusion["k"])
    order = {number: position for position, (_s, number) in enumerate(ranked)}
    # Equal fused scores keep the lexical order (the module leaves their order open).
    fused.sort(key=lambda item: (-item[1], order.get(int(item[0]), len(order)), int(item[0])))
    result = [(score, int(number)) for number, score in fused]
    seen = {number for _s, number in result}
    floor = result[-1][0] if result else 0.0
    # The rest of the lexical ranking follows, below every fused score.
    result += [(floor * 0.5, number) for _s, number in ranked[LEXICAL_DEPTH:]
               if number not in seen]
    return result
