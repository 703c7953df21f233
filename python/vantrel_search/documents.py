"""The search documents of a repository and the text of each of their fields.

A document is a symbol (function, method, class...) or a chunk of the code outside every symbol
(imports, module-level statements, and the whole of a file in a language without symbol rules).
A symbol's body is its own lines: those of the symbols nested in it (a class's methods) belong to
them, so every line of a file is indexed once.

Fields, each its own BM25 corpus (see fields.py):
  name       the name's identifier parts and the whole name
  parent     the enclosing type, the bases of a class and the implemented trait
  signature  the declaration line(s)
  doc        the documentation
  path       the file's path without its extension
  body       every word of the symbol's own lines (identifiers, comments and strings)
"""
import re

from .analysis import code_text, name_text
from .priors import is_test_path, is_test_symbol

FIELDS = ("name", "parent", "signature", "doc", "path", "body")
CHUNK_LINES = 60
DOC_CHARS = 4000        # documentation indexed per symbol

# A Go method's receiver type: func (s *Server[T]) Name(...
_GO_RECEIVER = re.compile(r"func\s*\(\s*(?:\w+\s+)?\*?\s*([A-Za-z_]\w*)")


class Document:
    __slots__ = ("path", "line_start", "line_end", "name", "kind", "parent", "signature",
                 "segments", "record", "test")

    def __init__(self, path, line_start, line_end, name, kind, parent, signature, segments,
                 record, test=False):
        self.path = path
        self.line_start = line_start
        self.line_end = line_end
        self.name = name
        self.kind = kind
        self.parent = parent
        self.signature = signature
        self.segments = segments   # ((first, last) line ranges of the document's own text)
        self.record = record       # its position in the file's symbols, None for a chunk
        self.test = test           # a test function in a file of code (priors.is_test_symbol)
                                   # (in a test file, the file's factor already says so)


def go_receiver(signature):
    """The receiver type of a Go method's signature, or None."""
    found = _GO_RECEIVER.match(signature or "")
    return found.group(1) if found else None


def own_segments(records, line_count):
    """For symbols given as (start, end) line ranges: the ranges of lines each one owns (its
    range minus those of the symbols nested in it), and the ranges no symbol covers."""
    order = sorted(range(len(records)), key=lambda i: (records[i][0], -records[i][1], i))
    children = [[] for _ in records]
    stack = []
    top_level = []
    for i in order:
        start, end = records[i]
        # Two symbols of one range (an overload, a re-export) are siblings, not nested.
        while stack and (records[stack[-1]][1] < start or records[stack[-1]] == (start, end)):
            stack.pop()
        if stack and end <= records[stack[-1]][1]:
            children[stack[-1]].append((start, end))
        elif stack:   # overlaps its enclosing symbol's end: treat it as top level
            stack.clear()
        if not stack:
            top_level.append((start, end))
        stack.append(i)
    owned = [_subtract(records[i], children[i]) for i in range(len(records))]
    return owned, _subtract((1, line_count), top_level)


def _subtract(span, holes):
    """The parts of the line range `span` outside `holes` (sorted by start, within span)."""
    start, end = span
    parts = []
    at = start
    for hole_start, hole_end in holes:
        if hole_start > at:
            parts.append((at, min(hole_start - 1, end)))
        at = max(at, hole_end + 1)
    if at <= end:
        parts.append((at, end))
    return tuple(parts)


def _text_of(lines, segments):
    return "\n".join("\n".join(lines[first - 1:last]) for first, last in segments)


def build(payloads, texts, chunk_bytes, chunks):
    """(documents, columns): the documents of every file in path order and, per field, the
    text of each document with identifiers split (an empty string where it has none). A file
    without symbols is cut by `chunks(text, max_chars)`, which yields (first line, last line,
    text) windows without splitting the file into lines.

    Identifiers are split a whole file, or a whole field of the repository, at a time: one
    call per symbol and field would cost several times more than the splitting itself."""
    documents = []
    columns = {field: [] for field in FIELDS}
    for path in sorted(payloads):
        payload = payloads[path]
        path_terms = code_text(path_text(path))
        if payload.get("symbols"):
            _add_file(path, payload, texts[path], chunk_bytes, path_terms, documents, columns)
            continue
        for first, last, body in chunks(texts[path], chunk_bytes):
            _add_chunk(documents, columns, path, first, last, path_terms, code_text(body))
    for field in ("signature", "doc", "parent"):
        columns[field] = _split_all(columns[field])
    columns["name"] = [_with_compound(text) for text in _split_all(columns["name"])]
    return documents, columns


def _split_all(texts):
    """code_text of each of `texts`, computed in one call over all of them."""
    joined = "\n".join(text.replace("\n", " ") if "\n" in text else text for text in texts)
    return code_text(joined).split("\n") if texts else []


def _with_compound(text):
    parts = text.split()
    return text + " " + "".join(parts).lower() if len(parts) > 1 else text


def _add_file(path, payload, text, chunk_bytes, path_terms, documents, columns):
    """The documents of a file with symbols: one per symbol, chunks of the code outside them.
    Name, parent, signature and doc are left raw for build() to split."""
    lines = split_lines(code_text(text))
    symbols = symbols_of(payload)
    owned, outside = own_segments([(record[2], record[3]) for _p, record in symbols],
                                  len(lines))
    bases = bases_of(payload)
    among_code = not is_test_path(path)
    for (position, record), segments in zip(symbols, owned):
        parent = parent_of(record, path)
        documents.append(Document(path, record[2], record[3], record[0], record[1], parent,
                                  record[4], segments, position,
                                  among_code and is_test_symbol(record[0], lines, record[2])))
        for field, value in _raw_fields(record, parent, bases).items():
            columns[field].append(value)
        columns["path"].append(path_terms)
        columns["body"].append(_text_of(lines, segments))
    budget = chunk_bytes
    for first, last in _chunk_ranges(outside):
        if budget <= 0:
            break
        body = "\n".join(lines[first - 1:last])
        budget -= len(body) + 1
        _add_chunk(documents, columns, path, first, last, path_terms, body)


def _raw_fields(record, parent, bases):
    name, _kind, _start, _end, signature, docstring = record[:6]
    trait = record[9] if len(record) > 9 else None
    return {"name": name or "",
            "parent": " ".join(filter(None, [parent, " ".join(bases.get(name, ())), trait])),
            "signature": signature or "",
            "doc": (docstring or "")[:DOC_CHARS]}


def symbol_fields(record, parent, lines, segments, bases, path_terms):
    """The text of each field of one symbol, identifiers split (`lines` are the file's raw
    lines)."""
    raw = _raw_fields(record, parent, bases)
    fields = {field: code_text(value) for field, value in raw.items()}
    fields["name"] = _with_compound(fields["name"])
    fields["path"] = path_terms
    fields["body"] = code_text(_text_of(lines, segments))
    return fields


def chunk_fields(lines, first, last, path_terms):
    """The text of each field of a chunk (only its path and body have any)."""
    fields = dict.fromkeys(FIELDS, "")
    fields["path"] = path_terms
    fields["body"] = code_text("\n".join(lines[first - 1:last]))
    return fields


def _add_chunk(documents, columns, path, first, last, path_terms, body):
    if not body or body.isspace():
        return
    documents.append(Document(path, first, last, None, None, None, None, ((first, last),), None))
    for field in FIELDS:
        columns[field].append("")
    columns["path"][-1] = path_terms
    columns["body"][-1] = body


def split_lines(text):
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return lines


def path_text(path):
    """A path without its extension: the words of 'pkg/http_server.py' are pkg, http, server."""
    folder, _slash, base = path.rpartition("/")
    return folder + "/" + base.rsplit(".", 1)[0] if "." in base else path


def bases_of(payload):
    bases = {}
    for source, target, *_rest in payload.get("relationships", ()):
        bases.setdefault(source, []).append(target)
    return bases


def symbols_of(payload):
    """The usable symbol records of a payload with their positions in it."""
    return [(position, record) for position, record in enumerate(payload.get("symbols", ()))
            if 1 <= record[2] <= record[3]]


def parent_of(record, path):
    """A symbol's enclosing type; for a Go method without one, its receiver type."""
    parent = record[6]
    if parent is None and path.endswith(".go"):
        parent = go_receiver(record[4])
    return parent


def _chunk_ranges(segments):
    for first, last in segments:
        while first <= last:
            yield first, min(last, first + CHUNK_LINES - 1)
            first += CHUNK_LINES
