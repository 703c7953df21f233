"""The search index over one repository and the ranking of a query.

Documents: one per symbol (its name, the name's identifier parts, kind, enclosing class, bases,
signature, documentation and path) and one per chunk of CHUNK_LINES lines of every file (of its
first chunk_bytes characters), so that code without symbol rules (C, C++) and function bodies are
found too. Underscores become blanks in document text: the engine's own word splitter keeps
'foo_bar' whole, while queries are split into identifier parts.

A query is ranked by fusing three rankings of the lexical candidates with weighted reciprocal
rank fusion: the BM25+ order, the files' PageRank in the import graph (central files first),
and how well a symbol's name matches the query's tokens. The fused list is diversified by MMR,
overlapping hits of one file are merged, and the files of the top hits are widened along import
edges to show related files.
"""
import time

CHUNK_LINES = 60
CANDIDATES = 200          # lexical hits taken into fusion
FUSION_WEIGHTS = (1.0, 0.25, 0.75)   # lexical, PageRank, symbol name
MMR_POOL = 60             # fused hits offered to MMR
MMR_LAMBDA = 0.7
MMR_TEXT_CHARS = 2000     # characters of a hit's text compared by MMR
RELATED_STARTS = 3        # files of the top hits widened along import edges
RELATED_PER_FILE = 3      # related files shown per widened file
SHOWN_CODE_CHARS = 4000


class Document:
    __slots__ = ("path", "line_start", "line_end", "name", "kind", "parent", "signature",
                 "text")

    def __init__(self, path, line_start, line_end, name, kind, parent, signature, text):
        self.path = path
        self.line_start = line_start
        self.line_end = line_end
        self.name = name
        self.kind = kind
        self.parent = parent
        self.signature = signature
        self.text = text


def _searchable(text):
    return text.replace("_", " ")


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
    """Documents, the BM25 engine over them and the file ranks of the import graph."""

    def __init__(self, native, root, files, texts, payloads, edges, chunk_bytes, seconds):
        self.native = native
        self.root = root
        self.files = files
        self.edges = edges
        self.documents = []
        self.name_tokens = []   # per document: identifier parts of a symbol's name, else None
        names = []
        name_slots = []
        for path in sorted(payloads):
            payload = payloads[path]
            bases = {}
            for source, target, _relation, _line, _confidence in payload.get("relationships", ()):
                bases.setdefault(source, []).append(target)
            calls_by_line = payload.get("calls", ())
            for record in payload.get("symbols", ()):
                # Records have 9 fields, or 10 with the implemented trait.
                name, kind, start, end, signature, docstring, parent = record[:7]
                called = sorted({c[0] for c in calls_by_line if start <= c[1] <= end})
                text = " ".join(filter(None, (
                    name, kind, parent, " ".join(bases.get(name, ())), signature,
                    (docstring or "")[:1000], " ".join(called), path)))
                name_slots.append(len(self.documents))
                names.append(name)
                self.documents.append(Document(path, start, end, name, kind, parent, signature,
                                               _searchable(text)))
                self.name_tokens.append(None)
            for start, end, body in _chunks(texts[path], chunk_bytes):
                self.documents.append(Document(path, start, end, None, None, None, None,
                                               _searchable(path + "\n" + body)))
                self.name_tokens.append(None)

        started = time.perf_counter()
        parts = native.batch_extract_tokens(names)
        seconds["batch_extract_tokens"] = time.perf_counter() - started
        for slot, name, tokens in zip(name_slots, names, parts):
            self.name_tokens[slot] = tokens
            document = self.documents[slot]
            document.text = " ".join(tokens) + " " + document.text

        started = time.perf_counter()
        self.engine = native.BM25Engine()
        self.engine.index([document.text for document in self.documents])
        seconds["BM25Engine.index"] = time.perf_counter() - started

        self._edges_at = {}
        for edge in edges:
            self._edges_at.setdefault(edge[0], []).append(edge)
            if edge[1] != edge[0]:
                self._edges_at.setdefault(edge[1], []).append(edge)

        started = time.perf_counter()
        self.rank = native.pagerank(edges) if edges else {}
        seconds["pagerank"] = time.perf_counter() - started
        started = time.perf_counter()
        components = native.strongly_connected_components(edges) if edges else []
        seconds["strongly_connected_components"] = time.perf_counter() - started
        self.cycles = sorted((sorted(c) for c in components if len(c) > 1),
                             key=lambda c: (-len(c), c))
        self.cycles += sorted([a] for a, b in edges if a == b)

    def top_files(self, count):
        return sorted(self.rank.items(), key=lambda item: (-item[1], item[0]))[:count]

    def query(self, text, limit, context_lines, seconds):
        """The result of one query: its tokens, its hits (best first) and related files."""
        native = self.native
        started = time.perf_counter()
        tokens = sorted(native.tokenize_for_search(text))
        _add(seconds, "tokenize_for_search", started)
        if not tokens or not self.documents:
            return {"query": text, "tokens": tokens, "hits": [], "related": []}

        started = time.perf_counter()
        hits = self.engine.score(" ".join(tokens), top_k=CANDIDATES)
        _add(seconds, "BM25Engine.score", started)
        if not hits:
            return {"query": text, "tokens": tokens, "hits": [], "related": []}

        lexical = [(str(i), score) for i, score in hits]
        by_rank = sorted(hits, key=lambda hit: (-self.rank.get(self.documents[hit[0]].path,
                                                                0.0), hit[0]))
        central = [(str(i), self.rank.get(self.documents[i].path, 0.0)) for i, _s in by_rank]
        named = [i for i, _s in hits if self.name_tokens[i] is not None]
        started = time.perf_counter()
        similarity = native.jaccard_similarity_batch(
            " ".join(tokens),
            [" ".join(self.name_tokens[i] + [self.documents[i].name.lower()]) for i in named])
        _add(seconds, "jaccard_similarity_batch", started)
        name_ranked = sorted((pair for pair in zip(named, similarity) if pair[1] > 0.0),
                             key=lambda pair: (-pair[1], pair[0]))
        by_name = [(str(i), s) for i, s in name_ranked]

        started = time.perf_counter()
        fused = native.reciprocal_rank_fusion_weighted(
            [lexical, central, by_name], list(FUSION_WEIGHTS))
        _add(seconds, "reciprocal_rank_fusion_weighted", started)
        # Ties in fusion come out in no fixed order; the document number settles them so that
        # every run prints the same list.
        fused = sorted(fused, key=lambda item: (-item[1], int(item[0])))[:MMR_POOL]
        pool = [int(doc_id) for doc_id, _s in fused]
        best = fused[0][1] if fused[0][1] > 0 else 1.0
        started = time.perf_counter()
        order = native.mmr_select_indices(
            [score / best for _d, score in fused],
            [self.documents[i].text[:MMR_TEXT_CHARS].lower() for i in pool],
            min(len(pool), 2 * limit + 4), MMR_LAMBDA)
        _add(seconds, "mmr_select_indices", started)

        chosen = []
        for position in order:
            document = self.documents[pool[position]]
            if any(_overlaps(document, self.documents[pool[p]], context_lines)
                   for p, _s in chosen):
                continue
            chosen.append((position, fused[position][1]))
            if len(chosen) == limit:
                break

        results = []
        started = time.perf_counter()
        for position, score in chosen:
            document = self.documents[pool[position]]
            last = document.line_end
            if context_lines > 0:
                last = min(last, document.line_start + context_lines - 1)
            try:
                shown = native.extract_code_by_line_range(
                    self.root, document.path, document.line_start, last, SHOWN_CODE_CHARS)
                code = shown["code"]
                if document.line_start == 1 and code.startswith("\ufeff"):
                    code = code[1:]   # the file's byte-order mark, not part of its first line
                truncated = shown["truncated"] or last < document.line_end
            except (OSError, ValueError) as error:
                # The file changed or vanished since it was indexed.
                code, truncated = f"<cannot show: {error}>", True
            results.append({
                "path": document.path, "line_start": document.line_start,
                "line_end": document.line_end, "symbol": document.name, "kind": document.kind,
                "parent": document.parent, "score": score, "code": code,
                "truncated": bool(truncated)})
        _add(seconds, "extract_code_by_line_range", started)

        related = []
        if self.edges and results:
            starts = []
            for hit in results:
                if hit["path"] not in starts:
                    starts.append(hit["path"])
            started = time.perf_counter()
            # One expansion per top file, each capped, so that a file imported everywhere (a
            # common header) does not crowd out the neighbours of the others.
            # A one-hop expansion only follows the edges that touch its start, so only those
            # are passed: converting the whole edge list would cost more than the walk.
            for start in starts[:RELATED_STARTS]:
                related += [list(edge) for edge in native.bfs_traversal_edges(
                    self._edges_at.get(start, []), [start], 1, RELATED_PER_FILE, True)]
            _add(seconds, "bfs_traversal_edges", started)
        return {"query": text, "tokens": tokens, "hits": results, "related": related}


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
