"""Fielded BM25: one BM25 engine per field of the documents, scores added with per-field weights.

Each field (a symbol's name, its signature, its body...) is its own corpus, so that its lengths
and word frequencies are its own: a word that is rare among names but common in bodies counts as
rare where it matters. A document that has nothing in a field is left out of that field's engine.
A query asks each field for its best `depth` documents; a document outside a field's best
`depth` counts 0 there, which only lowers documents that are far down that field anyway.
A field kept `apart` is scored but not added: its caller decides whom its scores go to (the
file field, whose text is on one document of each file, counts for all of them: search.py).

The engines are the search module's (_vantrel_search) where it is there, which a later run can
read back from a file (stored.py); else vantrel_native's, which score alike.
"""
import time

from ..sources.extraction import search_module
from ..sources.memory import give_back


class StoredEngine:
    """An engine of the search module, scored as a vantrel_native.BM25Engine is."""
    __slots__ = ("handle", "_score")

    def __init__(self, handle, module):
        self.handle = handle
        self._score = module.engine_score

    def score(self, query, top_k=None, score_threshold=0.0):
        return self._score(self.handle, query, top_k, score_threshold)


def storable_engines():
    """The search module when its engines can be written to a file, else None."""
    module = search_module()
    return module if module is not None and hasattr(module, "engine_index") else None


class FieldedIndex:
    """Engines over the columns of a table of documents (one column per field)."""

    def __init__(self, native, weights, parameters=None, other_weights=None, apart=()):
        self.native = native
        self.weights = dict(weights)
        self.apart = frozenset(apart)
        # The weights of the documents marked by build()'s `other`, where they differ.
        self.other_weights = dict(weights, **(other_weights or {}))
        self.other = None
        self.parameters = parameters or {}
        self.engines = {}
        self.documents_of = {}   # field -> the document number of each of the engine's documents
        self.size = 0

    def build(self, columns, size, seconds, other=None):
        """Indexes `columns` ({field: [terms text per document]}, each of length `size`). Each
        column is taken out of `columns` as it is indexed, so that its texts can be freed before
        the next engine is built (on a large tree they are hundreds of megabytes)."""
        self.size = size
        if other is not None and any(other) and self.other_weights != self.weights:
            self.other = other   # a bytearray: 1 for a document weighted by other_weights
        for field in self.weights:
            column = columns.pop(field)
            present = [number for number, text in enumerate(column) if text]
            if len(present) < len(column):
                column = [column[number] for number in present]
            started = time.perf_counter()
            parameters = self.parameters.get(field, (1.2, 0.75, 0.5))
            module = storable_engines()
            if module is not None:
                engine = StoredEngine(module.engine_index(column, *parameters), module)
            else:
                engine = self.native.BM25Engine(*parameters)
                engine.index(column)
            del column
            give_back(size)
            _add(seconds, "BM25Engine.index", started)
            self.engines[field] = engine
            self.documents_of[field] = present

    def restore(self, size, engines, documents_of, other):
        """Takes engines read back from a file (stored.py) with what build() made beside them.
        """
        self.size = size
        self.engines = dict(zip(self.weights, engines))
        self.documents_of = dict(zip(self.weights, documents_of))
        self.other = other

    def score(self, terms, depth, seconds):
        """(totals, per_field): {document: weighted score summed over the fields} and
        {field: {document: weighted score}} for the documents that match any of `terms` (a
        blank-separated string, or {field: string} with the string of the other fields at
        None) in some field, each field's best `depth` documents at most (all of them for
        None). The fields kept apart are in per_field only."""
        totals = {}
        per_field = {}
        for field, weight in self.weights.items():
            if weight == 0.0 and self.other_weights[field] == 0.0:
                continue
            documents = self.documents_of[field]
            started = time.perf_counter()
            hits = self.engines[field].score(
                terms if isinstance(terms, str) else terms.get(field, terms[None]), top_k=depth)
            _add(seconds, "BM25Engine.score", started)
            scores = per_field[field] = {}
            get = totals.get
            other = self.other
            weights = (weight, self.other_weights[field])
            apart = field in self.apart
            for position, value in hits:
                number = documents[position]
                value *= weight if other is None else weights[other[number]]
                scores[number] = value
                if not apart:
                    totals[number] = get(number, 0.0) + value
        return totals, per_field


def _add(seconds, name, started):
    seconds[name] = seconds.get(name, 0.0) + time.perf_counter() - started
