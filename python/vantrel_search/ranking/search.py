"""The search index over one repository and the ranking of a query.

Documents are the symbols of every file and chunks of the code outside them (documents.py); each
field of a document (name, enclosing type, signature, documentation, path, body) is scored by its
own BM25 engine and the weighted field scores are added (fields.py). So is the score of the
document's whole file (the file field): a file whose code says more of the question's words,
across its functions, is likelier to hold the answer than one where a single function happens to
say a few of them (its weight in FIELD_WEIGHTS). Documents and queries are
analysed alike (analysis.py: identifier parts, English function words dropped, light
stemming); a query is analysed once, into a Question (question.py).

C and C++ documents weigh their fields by C_FAMILY_WEIGHTS.

The score of a hit is that sum times its priors (priors.py) and the factor of its file's name
(file_names.py: `sessions.py` for "session management"): tests rank below the code they
exercise, a symbol named by the query's first word above the rest, a symbol whose name the query
says whole above one it only touches, and a file's PageRank in the import graph adds a little.
The name field is also asked the query's function words, which names are made of too. Hits
come out best first, their printed score never rising down the list; each hit of a file after
its first is lowered (SAME_FILE_DECAY), so that the list spreads over the files that answer,
and a hit that would show lines another better hit shows is left out. A question written as a
function's documentation ("Returns the shortest path...", question.py) asks for that function
wherever it is: file names and the spread do not count there; a question that names a topic asks
which file holds it, and there the whole file's score counts TOPIC_FILE_TIMES over. Each hit carries a
"why": the weighted score of each field, the query terms found in each, the prior and the
file name's factor. The files
of the top hits are widened along import edges to show related files.

Other rankings of the documents (for example by meaning rather than words) plug in through
`SearchIndex.rankers`; when there are any, their lists and the text ranking are fused by the
module's reciprocal rank fusion, and the fused score is the hit's score.
"""
import bisect
import gc
import heapq
import time

from . import analysis, documents as documents_module, text_lines
from .fields import FieldedIndex
from .file_names import FileNames
from .priors import Priors
from .question import Question
from .ranked import Ranked
from ..sources.repository import language_of

CHUNK_LINES = 60
# The file field weighs half a field. On the registry packages of the encoder experiment
# (bench/encoder_corpus.lock, none of them evaluated), re-ranking the command's first 50 hits
# with it doubled from a quarter found the answer higher in each of five languages
# (bench/field_weights.py: MRR@10 x1.004 to x1.044); three times, higher still there, cost
# JavaScript on the evaluation's tuning half.
# The name weighs a little above the other fields. Not much more: a name is a word or three, so
# its one word that a question says already scores high in its own field, and a symbol whose
# name shares one word with the question (`config`, `bucket`) would outrank the one whose body
# does what the question asks.
FIELD_WEIGHTS = {"name": 1.2, "parent": 1.0, "signature": 1.0, "doc": 1.0, "path": 0.5,
                 "body": 1.0, "file": 0.5}
# Fields scored per file: each of the file's documents gains the file's score.
FILE_FIELDS = ("file",)
# C and C++ documents weigh their fields otherwise: their names are terse abbreviations (gxf,
# rkname, luaK_exp2RK) that a question's words rarely say, so that what the code does, in its
# body, counts for more than in other languages. Their whole file's score counts too, at a sixth
# of the body's weight: which file a question is about tells a header's prototypes from its
# source's definitions (tuning half: file MRR@10 c 0.736 -> 0.753, cpp 0.647 -> 0.657), while
# more of it lets a file that says a name's parts throughout outrank the symbol a query names
# exactly (C++ questions that are a function's name: MRR@10 0.637 at 0, 0.634 at 0.5, 0.628 at
# 1.5). Indexing it costs a large tree of headers 7% more time on a first run.
C_FAMILY_WEIGHTS = {"name": 0.8, "body": 3.0, "file": 0.5}
# BM25+ (k1, b, delta) of every field: a delta of 1 lifts a document for each query word it
# holds at all, which a long body would otherwise dilute.
FIELD_PARAMETERS = dict.fromkeys(FIELD_WEIGHTS, (1.2, 0.75, 1.0))
# The query's function words count this many times in the name field's query (its content
# words WORD_REPEATS times): names are made of them too (is_closed, to_string, from_std,
# with_capacity), while in other fields they are noise.
NAME_FUNCTION_WORD_REPEATS = 2
FIELD_DEPTH = 200         # documents taken from each field's engine per query
FUSION_DEPTH = 200        # documents of each ranking passed to the rank fusion
FALLBACK_PREFIX = 4       # letters a query word shares with the indexed words it falls back to
FALLBACK_TERMS = 8        # indexed words a query word not in the index falls back to, at most
RELATED_STARTS = 3        # files of the top hits widened along import edges
RELATED_PER_FILE = 3      # related files shown per widened file
SHOWN_CODE_CHARS = 4000
COLLECT_DOCUMENTS = 50000  # documents from which building them is followed by a collection
# A hit's score is lowered by this for each hit of its file above it (agents' questions, tuning
# part: NDCG@10 0.779 -> 0.826 at 0.5, distinct files in the first ten 3.8 -> about 7; with the
# file weight of topic questions below, shared / own tuning 0.846 / 0.821 at 0.5, 0.851 / 0.827
# at 0.3 and 0.25, 0.841 / 0.813 at 0.65).
SAME_FILE_DECAY = 0.3
# A question that names a topic rather than documenting one function asks which file holds it:
# there the whole file's score counts this many times (agents' questions, tuning parts: NDCG@10
# 0.847 -> 0.846 shared, 0.807 -> 0.821 own; x2 0.849 / 0.806, x3 0.845 / 0.810, x8 0.844 /
# 0.821). A question written as documentation keeps the weight the function-level evaluation
# chose (FIELD_WEIGHTS).
TOPIC_FILE_TIMES = 5.0


def _chunks(text, max_chars):
    """(first line, last line, text) windows of CHUNK_LINES lines over the first max_chars
    characters of text. Windows are slices of the text between line feeds found by str.find,
    which on a large tree costs a fraction of splitting every line out and joining them again.
    """
    if max_chars <= 0 or not text:
        return
    limit = min(len(text), max_chars)
    start = 0
    line = 1
    while start < limit:
        end = start
        count = 0
        while count < CHUNK_LINES:
            found = text.find("\n", end, limit)
            if found < 0:
                if end < limit:  # a last line without its line feed
                    end = limit
                    count += 1
                break
            end = found + 1
            count += 1
        body = text[start:end]
        if not body.isspace():
            last = line + count - 1
            yield line, last, body
        line += count
        start = end


class SearchIndex:
    """Documents, the fielded BM25 engines over them and the file ranks of the import graph."""

    def __init__(self, native, root, files, texts, payloads, edges, chunk_bytes, seconds,
                 stored=None):
        """`stored`, when given, is (documents, fields) read back from a file (stored.py),
        which this index then takes instead of building them."""
        self.native = native
        self.root = root
        self.files = files
        self.texts = texts
        self.payloads = payloads
        self.edges = edges
        if stored is None:
            self.documents, self.fields = self._build(payloads, texts, chunk_bytes, seconds)
        else:
            self.documents, self.fields = stored
        self._vocabulary = None
        self._paths = None
        self._file_names = None

        self._edges_at = {}
        for edge in edges:
            self._edges_at.setdefault(edge[0], []).append(edge)
            if edge[1] != edge[0]:
                self._edges_at.setdefault(edge[1], []).append(edge)

        started = time.perf_counter()
        self.rank = native.pagerank(edges) if edges else {}
        seconds["pagerank"] = time.perf_counter() - started
        self.priors = Priors(payloads, self.rank)
        # Callables (text, depth) -> [(document number, score)] best first, fused with the
        # text ranking when there are any (see the module's documentation).
        self.rankers = []
        started = time.perf_counter()
        components = native.strongly_connected_components(edges) if edges else []
        seconds["strongly_connected_components"] = time.perf_counter() - started
        self.cycles = sorted((sorted(c) for c in components if len(c) > 1),
                             key=lambda c: (-len(c), c))
        self.cycles += sorted([a] for a, b in edges if a == b)

    def _build(self, payloads, texts, chunk_bytes, seconds):
        started = time.perf_counter()
        documents, columns = documents_module.build(payloads, texts, chunk_bytes, _chunks)
        if len(documents) >= COLLECT_DOCUMENTS:
            # Building the documents of a large tree leaves hundreds of megabytes of garbage
            # (each file's text with its identifiers split, the fields before they are split
            # in one go); freed now, the engines' memory reuses it instead of adding to it (on
            # the system headers, a peak 480 MB lower for 0.4 s).
            gc.collect()
        seconds["building documents"] = time.perf_counter() - started
        fields = new_fields(self.native)
        c_family = _c_family(documents)
        for field in FILE_FIELDS:
            if C_FAMILY_WEIGHTS.get(field) == 0.0:
                # Not indexed where it weighs nothing: on a tree of headers, most of the text.
                column = columns[field]
                for number in range(len(column)):
                    if c_family[number]:
                        column[number] = ""
        fields.build(columns, len(documents), seconds, c_family)
        return documents, fields

    def top_files(self, count):
        return sorted(self.rank.items(), key=lambda item: (-item[1], item[0]))[:count]

    def query(self, text, limit, context_lines, seconds, path_filter=None):
        """The result of one query: its terms, its hits (best first) and related files.
        `path_filter`, when given, is a callable(path) -> bool that a hit's file must pass."""
        started = time.perf_counter()
        question = Question(text)
        _add(seconds, "analysing the query", started)
        if not question.words or not self.documents:
            return {"query": question.text, "tokens": question.words, "hits": [], "related": []}
        # A question written as a function's documentation asks for that function, wherever
        # it is: neither the files' names nor the spread of the list over files count there.
        if not question.documents_function:
            question.file_factors = self.file_names().factors(question.words)
        decay = 1.0 if question.documents_function else SAME_FILE_DECAY
        ranked, per_field, searched, terms = self._text_ranking(question, limit, path_filter,
                                                                seconds)
        if self.rankers:
            ranked = self._fused(question, ranked, path_filter, seconds)
        terms = set(terms)
        hits = [
            self._hit(score, number, per_field, terms, question, context_lines, seconds, spread)
            for score, number, spread in self._chosen(ranked, limit, context_lines, decay)]
        return {"query": question.text, "tokens": searched, "hits": hits,
                "related": self._related(hits, seconds)}

    def _text_ranking(self, question, limit, path_filter, seconds):
        """(ranked, per_field, words, terms) of the fielded text ranking of `question`: every
        field's best documents first, all of them when a path filter leaves too few; if
        nothing matches, the indexed words that begin like the question's are searched
        instead, and words and terms are the question's with them added."""
        words, terms = question.words, question.terms
        ranked, per_field = self._ranked(terms, question, path_filter, FIELD_DEPTH, seconds)
        if len(ranked) < limit and path_filter is not None:
            ranked, per_field = self._ranked(terms, question, path_filter, None, seconds)
        if not ranked:
            broader = self._broader(words)
            if broader:
                words, broader_terms = question.broadened(broader)
                ranked, per_field = self._ranked(broader_terms, question, path_filter,
                                                 FIELD_DEPTH, seconds)
                terms = analysis.weighted_terms(words)
        return ranked, per_field, words, terms

    def _ranked(self, terms, question, path_filter, depth, seconds):
        """(ranked, {field: {document: score}}): ranked is a Ranked, [(score, document)] best
        first, ties in document order, made as far as it is read (ranked.py)."""
        joined = " ".join(terms)
        if question.function_words:
            joined = {None: joined, "name": " ".join(
                [joined] + question.function_words * NAME_FUNCTION_WORD_REPEATS)}
        totals, per_field = self.fields.score(joined, depth, seconds)
        started = time.perf_counter()
        paths = self._document_paths()
        for field in FILE_FIELDS:
            _spread(per_field, field, totals, paths,
                    1.0 if question.documents_function else TOPIC_FILE_TIMES)
        ceilings = self.priors.ceilings()
        elsewhere = self.priors.ceiling(None)
        file_factors = question.file_factors
        candidates = []
        for number, total in totals.items():
            path = paths[number]
            if path_filter is not None and not path_filter(path):
                continue
            if path in file_factors:
                total *= file_factors[path]
            # Text scores are not negative; were one, no prior would lift it above 0.
            bound = total * ceilings.get(path, elsewhere) if total >= 0.0 else 0.0
            candidates.append((-bound, number, total))
        ranked = Ranked(candidates, self._exact_scores(question), seconds)
        _add(seconds, "ranking", started)
        return ranked, per_field

    def file_names(self):
        """The parts of the names and folders of the files, made when first asked for."""
        if self._file_names is None:
            self._file_names = FileNames(sorted(set(self._document_paths())))
        return self._file_names

    def _document_paths(self):
        """The path of each document, read without making the documents where they are made
        when first asked for (a stored index's); else listed once."""
        paths = getattr(self.documents, "paths", None)
        if paths is None:
            paths = self._paths
            if paths is None:
                paths = self._paths = [document.path for document in self.documents]
        return paths

    def _exact_scores(self, question):
        """exact(batch) for Ranked: the text score times the priors of each candidate."""
        documents = self.documents
        priors = self.priors
        named, said, mentioned = question.named, question.said, question.mentioned
        abbreviations = question.abbreviations_of_words()

        def exact(batch):
            found = [documents[number] for _bound, number, _total in batch]
            priors.learn_names([document.spelled_name() for document in found])
            prior = priors.of
            return [total * prior(document, named, said, mentioned, abbreviations)
                    for document, (_bound, _number, total) in zip(found, batch)]
        return exact

    def _fused(self, question, ranked, path_filter, seconds):
        """The text ranking fused with those of self.rankers by reciprocal rank fusion, as
        [(fused score, document)] best first."""
        started = time.perf_counter()
        lists = [[(str(number), score) for score, number in ranked[:FUSION_DEPTH]]]
        for ranker in self.rankers:
            lists.append([(str(number), score)
                          for number, score in ranker(question.text, FUSION_DEPTH)
                          if path_filter is None
                          or path_filter(self.documents[number].path)])
        fused = [(score, int(number))
                 for number, score in self.native.reciprocal_rank_fusion(lists)]
        fused.sort(key=lambda item: (-item[0], item[1]))
        _add(seconds, "rank fusion", started)
        return fused

    def _chosen(self, ranked, limit, context_lines, decay=SAME_FILE_DECAY):
        """(score, document, factor) of the best `limit` of `ranked` once each file's later hits
        are lowered by the factor `decay` ** (hits of the file already chosen), leaving out a
        hit that would show lines of one already chosen. A list of ten hits spread over the files that answer a question tells
        more than ten places in one file; a file's second hit still comes before another file's
        much weaker first."""
        chosen = []
        shown = {}        # path -> hits of the file chosen so far
        waiting = []      # (-lowered score, rank, score, number), lowered when it was pushed
        read = iter(ranked)
        following = next(read, None)
        order = 0
        documents = self.documents
        while len(chosen) < limit:
            # A hit not read yet scores at most what the next one read scores.
            while following is not None and (not waiting or -waiting[0][0] < following[0]):
                score, number = following
                lowered = score * decay ** shown.get(documents[number].path, 0)
                heapq.heappush(waiting, (-lowered, order, score, number))
                order += 1
                following = next(read, None)
            if not waiting:
                break
            negated, at, score, number = heapq.heappop(waiting)
            document = documents[number]
            lowered = score * decay ** shown.get(document.path, 0)
            if lowered < -negated:   # its file gained a hit since: it waits again
                heapq.heappush(waiting, (-lowered, at, score, number))
                continue
            if any(_overlaps(document, documents[other], context_lines)
                   for _s, other, _f in chosen):
                continue
            chosen.append((lowered, number, decay ** shown.get(document.path, 0)))
            shown[document.path] = shown.get(document.path, 0) + 1
        return chosen

    def _broader(self, terms):
        """Indexed words that share a prefix with query words that match nothing. The list of
        the repository's words is made on the first such query (on a large tree, a second or
        two: queries that match nothing are rare)."""
        if self._vocabulary is None:
            vocabulary = set()
            for text in self.texts.values():
                vocabulary.update(analysis.words(text))
            self._vocabulary = sorted(vocabulary)
        vocabulary = self._vocabulary
        broader = []
        for term in terms:
            prefix = term[:FALLBACK_PREFIX]
            if len(prefix) < 3:
                continue
            at = bisect.bisect_left(vocabulary, prefix)
            matches = []
            while (at < len(vocabulary) and vocabulary[at].startswith(prefix)
                   and len(matches) < FALLBACK_TERMS):
                matches.append(vocabulary[at])
                at += 1
            broader += matches
        return broader

    def _hit(self, score, number, per_field, terms, question, context_lines, seconds,
             spread=1.0):
        document = self.documents[number]
        parts = {field: scores[number] for field, scores in per_field.items()
                 if number in scores}
        # A group of definitions shows the member the query matches best.
        shown_as = document if document.members is None else self._member(document, terms,
                                                                            question.named)
        first, line_end = shown_as.line_start, shown_as.line_end
        started = time.perf_counter()
        last = line_end
        if context_lines > 0:
            last = min(last, first + context_lines - 1)
        try:
            shown = self.native.extract_code_by_line_range(
                self.root, document.path, first, last, SHOWN_CODE_CHARS)
            code = shown["code"]
            if first == 1 and code.startswith("\ufeff"):
                code = code[1:]   # the file's byte-order mark, not part of its first line
            truncated = shown["truncated"] or last < line_end
        except (OSError, ValueError) as error:
            # The file changed or vanished since it was indexed.
            code, truncated = f"<cannot show: {error}>", True
        _add(seconds, "extract_code_by_line_range", started)
        started = time.perf_counter()
        why = self._why(document, parts, terms, question)
        why["same_file"] = spread
        _add(seconds, "explaining hits", started)
        hit = {
            "path": document.path, "line_start": first, "line_end": line_end,
            "symbol": shown_as.name, "kind": shown_as.kind, "parent": shown_as.parent,
            "score": score, "code": code, "truncated": bool(truncated), "why": why}
        if document.members is not None:
            # The lines of the whole group and its size, for a reader who wants the rest.
            hit["group"] = {"line_start": document.line_start, "line_end": document.line_end,
                            "members": len(document.members)}
        return hit

    def _member(self, document, terms, named):
        """The member of a group the query matches best: the one named by the query's first
        identifier, else the one with most query terms in its name, then in its signature and
        documentation; the first of equals. Returned as a Document of its own."""
        records = self.payloads[document.path]["symbols"]
        best = best_key = None
        for position, _name in document.members:
            record = records[position]
            name_words = set(analysis.words(record[0] or ""))
            other_words = set(analysis.words(" ".join(filter(None, (record[4], record[5])))))
            key = (record[0] == named, len(terms & name_words), len(terms & other_words))
            if best_key is None or key > best_key:
                best, best_key = record, key
        return documents_module.Document(document.path, best[2], best[3], best[0], best[1],
                                         best[6], best[4], ((best[2], best[3]),), None)

    def _why(self, document, parts, terms, question):
        """The weighted score of each field, the query terms each matched, the prior, and the
        factor of the file's name (the hit's score is their product, times the factor of the
        file's hits above it, which the caller adds as "same_file")."""
        fields = self._field_texts(document)
        matched = {}
        for field in parts:
            wanted = terms.union(question.function_words) if field == "name" else terms
            found = sorted(wanted.intersection(analysis.split_word_set(fields.get(field, ""))))
            if found:
                matched[field] = found
        return {"fields": {field: round(value, 4) for field, value in sorted(parts.items())},
                "terms": matched,
                "prior": round(self.priors.of(
                    document, question.named, question.said, question.mentioned,
                    question.abbreviations_of_words()), 6),
                "file_name": round(question.file_factors.get(document.path, 1.0), 6)}

    def _field_texts(self, document):
        fields = self._own_field_texts(document)
        if document.twin is not None:
            # What pair_twins shares: the definition's body, the prototype's documentation.
            twin = self._own_field_texts(self.documents[document.twin])
            if document.kind == "prototype":
                fields["body"] = twin["body"]
            elif not fields["doc"]:
                fields["doc"] = twin["doc"]
        return fields

    def _own_field_texts(self, document):
        # Only the document's lines are split out of the file (text_lines.py).
        first = document.line_start
        for start, _end in document.segments or ():
            first = min(first, start)
        lines = text_lines.lines_up_to(self.texts.get(document.path, ""), first,
                                       document.line_end)
        path_terms = analysis.code_text(documents_module.path_text(document.path))
        if document.members is not None:
            records = self.payloads[document.path]["symbols"]
            return documents_module.group_fields(
                [records[position] for position, _name in document.members], lines,
                document.segments, path_terms)
        if document.record is None:
            return documents_module.chunk_fields(lines, document.line_start, document.line_end,
                                                 path_terms)
        payload = self.payloads[document.path]
        record = documents_module.record_of(document, payload)
        fields = documents_module.symbol_fields(
            record, document.parent, lines, document.segments,
            documents_module.bases_of(payload), path_terms)
        if document.name_words:
            fields["name"] += " " + " ".join(documents_module.spelled_out(document))
        return fields

    def _related(self, hits, seconds):
        related = []
        if not self.edges or not hits:
            return related
        starts = []
        for hit in hits:
            if hit["path"] not in starts:
                starts.append(hit["path"])
        started = time.perf_counter()
        # One expansion per top file, each capped, so that a file imported everywhere (a
        # common header) does not crowd out the neighbours of the others.
        # A one-hop expansion only follows the edges that touch its start, so only those
        # are passed: converting the whole edge list would cost more than the walk.
        for start in starts[:RELATED_STARTS]:
            related += [list(edge) for edge in self.native.bfs_traversal_edges(
                self._edges_at.get(start, []), [start], 1, RELATED_PER_FILE, True)]
        _add(seconds, "bfs_traversal_edges", started)
        return related


def new_fields(native):
    """The fielded index of the search's fields, weights and parameters, yet without engines.
    """
    return FieldedIndex(native, FIELD_WEIGHTS, FIELD_PARAMETERS, C_FAMILY_WEIGHTS, FILE_FIELDS)


def _spread(per_field, field, totals, paths, times=1.0):
    """Adds the score of each candidate's file in `field` (held by one document of the file),
    `times` over, to the candidate's total, and leaves in per_field[field] what each candidate
    gained (`paths`: the path of each document)."""
    by_path = {paths[number]: value * times
               for number, value in per_field.get(field, {}).items() if value}
    gained = per_field[field] = {}
    if by_path:
        for number in totals:
            value = by_path.get(paths[number])
            if value is not None:
                totals[number] += value
                gained[number] = value


def _c_family(documents):
    """1 for each document of a C or C++ file, else 0."""
    marks = bytearray(len(documents))
    family = {}
    for number, document in enumerate(documents):
        path = document.path
        mark = family.get(path)
        if mark is None:
            mark = family[path] = language_of(path) in documents_module.FOLD_LANGUAGES
        if mark:
            marks[number] = 1
    return marks


def _shown_end(document, context_lines):
    if context_lines > 0:
        return min(document.line_end, document.line_start + context_lines - 1)
    return document.line_end


def _overlaps(a, b, context_lines):
    """Whether two hits would show overlapping lines of one file (a class and a method deep
    inside it do not: each shows its own first lines)."""
    return (a.path == b.path and a.line_start <= _shown_end(b, context_lines)
            and b.line_start <= _shown_end(a, context_lines))


def _add(seconds, name, started):
    seconds[name] = seconds.get(name, 0.0) + time.perf_counter() - started
