"""The search documents of a repository and the text of each of their fields.

A document is a symbol (function, method, class...) or a chunk of the code outside every symbol
(imports, module-level statements, and the whole of a file in a language without symbol rules).
A symbol's body is its own lines: those of the symbols nested in it (a class's methods) belong to
them, so every line of a file is indexed once.

Fields, each its own BM25 corpus (see fields.py):
  name       the name's identifier parts and the whole name (in C and C++, also the words
             that a name joined without separators spells: segment_names)
  parent     the enclosing type, the bases of a class and the implemented trait
  signature  the declaration line(s)
  doc        the documentation
  path       the file's path without its extension
  body       every word of the symbol's own lines (identifiers, comments and strings)
  file       every word of the file (the bodies of all its documents), on its first document
             only: it scores the file, and counts for each of its documents (search.py)

C and C++ headers define things in long runs of short definitions without bodies: macros,
prototypes, typedefs, an enum's constants. One document each would make most of a large tree's
documents (on the system headers, 711,000 of 911,000) out of a line or two apiece, and the
index's memory goes by documents. A run of such definitions of one kind is folded into one
document, a group (at most FOLD_MEMBERS of them over at most FOLD_LINES lines, the blank and
comment lines between them included); its fields hold every member's, and a hit on it names the
member the query matches best (search.py).
"""
import re

from ..sources import loose
from .analysis import code_text, name_text
from .priors import is_test_path, is_test_symbol
from ..sources.repository import language_of

FIELDS = ("name", "parent", "signature", "doc", "path", "body")
CHUNK_LINES = 60
DOC_CHARS = 4000        # documentation indexed per symbol
FOLD_KINDS = frozenset(("macro", "enumerator", "prototype", "typedef"))
FOLD_LANGUAGES = frozenset(("c", "cpp"))
HEADER_EXTENSIONS = (".h", ".hh", ".hpp", ".hxx")
DEFINITION_KINDS = frozenset(("function", "method"))
OVERRIDE_KINDS = frozenset(("method", "prototype", "function"))
OVERRIDE_DEPTH = 3
SEGMENTED_KINDS = frozenset(("function", "prototype", "method"))
SEGMENT_LETTERS = 3     # letters of a word found in a joined name, at least
FOLD_MEMBERS = 32       # definitions in one group, at most
FOLD_LINES = 60         # lines a group spans, at most
FOLD_MEMBER_LINES = 3   # a longer definition (a macro with a body) stays a document of its own
FOLD_GAP = 4            # lines between two members (blank, comments), at most

# A run of lower-case letters long enough to join words (findlabel).
_JOINED_RUN = re.compile(r"(?<![A-Za-z])[a-z]{6,}(?![a-z])")
# A Go method's receiver type: func (s *Server[T]) Name(...
_GO_RECEIVER = re.compile(r"func\s*\(\s*(?:\w+\s+)?\*?\s*([A-Za-z_]\w*)")


class Document:
    __slots__ = ("path", "line_start", "line_end", "name", "kind", "parent", "signature",
                 "segments", "record", "test", "members", "twin", "restates", "name_words")

    def __init__(self, path, line_start, line_end, name, kind, parent, signature, segments,
                 record, test=False, members=None):
        self.path = path
        self.line_start = line_start
        self.line_end = line_end
        self.name = name
        self.kind = kind
        self.parent = parent
        self.signature = signature
        self.segments = segments   # ((first, last) line ranges of the document's own text)
        self.record = record       # its position in the file's symbols, None for a chunk,
                                   # the record itself for a loose declaration (loose.py)
        self.test = test           # a test function in a file of code (priors.is_test_symbol)
                                   # (in a test file, the file's factor already says so)
        self.members = members     # a group's (position, name) of each member, else None
        self.twin = None           # a C/C++ header prototype's definition and back (pair_twins)
        self.restates = False      # a definition declared elsewhere: a header's prototype's, or
                                   # a C++ override of a base class's method (pair_twins)
        self.name_words = None     # a C/C++ name's words, its joined parts spelled out
                                   # (segment_names), if any are

    def spelled_name(self):
        """The name, its joined parts spelled out as words when segment_names found them
        (luaK_exp2anyreg -> lua_K_exp2_any_reg)."""
        return self.name if self.name_words is None else "_".join(self.name_words)

    def is_named(self, name):
        """Whether the document is the symbol called `name` (underscores around it aside), or
        a group with a member so called."""
        if self.members is None:
            # C names a struct's tag apart from its type (struct _LIBSSH2_SESSION, typedef'd as
            # LIBSSH2_SESSION): the underscores around a name do not tell them apart.
            return name == self.name or (self.name is not None
                                         and name.strip("_") == self.name.strip("_"))
        for _position, member in self.members:   # a loop: this runs for every candidate
            if member == name:
                return True
        return False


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
    defined = defined_functions(payloads)
    for path in sorted(payloads):
        payload = payloads[path]
        path_terms = code_text(path_text(path))
        if payload.get("symbols") or loose.declarations(path, texts[path], ((1, 1 << 30),)):
            _add_file(path, payload, texts[path], chunk_bytes, path_terms, documents, columns,
                      defined)
            continue
        for first, last, body in chunks(texts[path], chunk_bytes):
            _add_chunk(documents, columns, path, first, last, path_terms, code_text(body))
    # The texts are not needed past this point: texts that can let them go (a run's, held
    # until its documents are built: stored.StoredTexts) do so before the engines are built.
    release = getattr(texts, "release", None)
    if release is not None:
        release()
    pair_twins(documents, columns, internal_macros(payloads))
    mark_overrides(documents)
    for field in ("signature", "doc", "parent"):
        columns[field] = _split_all(columns[field])
    columns["name"] = _names_column(columns["name"])
    segment_names(documents, columns)
    columns["file"] = file_column(documents, columns["body"])
    return documents, columns


def segment_names(documents, columns):
    """Splits the parts of C and C++ function names that join words without a separator
    (findlabel, pushglobalfuncname, luaK_exp2anyreg) into words that the repository uses
    apart: the parts of these functions' names of several parts, and the words of their
    signatures (their own names left out). A part that is such a word itself stays whole (expand,
    message). The words found are added to the document's name field; its name_words
    are the name's words with them in place of the parts they spell (lua K exp2 any reg)."""
    family = {}
    candidates = []
    for number, document in enumerate(documents):
        if document.kind in SEGMENTED_KINDS and document.members is None and document.name:
            path = document.path
            chosen = family.get(path)
            if chosen is None:
                chosen = family[path] = language_of(path) in FOLD_LANGUAGES
            if chosen:
                candidates.append(number)
    if not candidates:
        return
    names = columns["name"]
    # Lists joined and split in one go: a call per document would cost several times more.
    parts = set(" ".join([names[number] for number in candidates
                          if " " in names[number]]).lower().split())
    signatures = columns["signature"]
    signed = set(" ".join([signatures[number] for number in candidates]).lower().split())
    signed.difference_update([documents[number].name.lower() for number in candidates])
    words = parts | signed
    known = {}
    for number in candidates:
        document = documents[number]
        found = []
        for run in _JOINED_RUN.findall(document.name):
            words_of_run = known.get(run)
            if words_of_run is None:
                words_of_run = known[run] = () if run in words else _segment(run, words)
            if words_of_run:
                found.append((run, words_of_run))
        if found:
            spelled = code_text(document.name)
            for run, words_of_run in found:
                spelled = spelled.replace(run, " " + " ".join(words_of_run) + " ", 1)
            document.name_words = tuple(spelled.split())
            names[number] += " " + " ".join(spelled_out(document))


def spelled_out(document):
    """The words that segment_names found in a document's name, which its name field adds."""
    if not document.name_words:
        return []
    whole = set(code_text(document.name).split())
    return [word for word in document.name_words if word not in whole]


def _segment(run, vocabulary):
    """The fewest words of `vocabulary`, SEGMENT_LETTERS letters or more each, that spell `run`
    one after another; () if there are none, or only the run itself."""
    size = len(run)
    best = [None] * (size + 1)
    best[0] = ()
    for end in range(SEGMENT_LETTERS, size + 1):
        for start in range(end - SEGMENT_LETTERS + 1):
            if (best[start] is not None and end - start < size
                    and (best[end] is None or len(best[start]) + 1 < len(best[end]))
                    and run[start:end] in vocabulary):
                best[end] = best[start] + (run[start:end],)
    return best[size] or ()


def file_column(documents, bodies):
    """The file field of each document: the bodies of all the documents of its file, joined,
    on the first document of the file (documents come file by file); empty on the others."""
    column = [""] * len(documents)
    start = 0
    while start < len(documents):
        path = documents[start].path
        end = start + 1
        while end < len(documents) and documents[end].path == path:
            end += 1
        column[start] = "\n".join(bodies[start:end])
        start = end
    return column


def pair_twins(documents, columns, internal=frozenset()):
    """Pairs each C/C++ prototype in a header with the same-named function defined in another
    file (the nearest by path, when several are): the prototype's body field is the
    definition's (its own lines are its signature), and a definition without documentation gains the prototype's. A
    question then finds the two alike: the declaration, where a header documents its API,
    and the code that does it (priors.py ranks the definition just below). A prototype
    declared with one of the `internal` macros (internal_macros) is the one that restates:
    a header of a library's internal functions lists them, their documentation is where
    they are defined."""
    prototypes = {}
    for number, document in enumerate(documents):
        if (document.kind == "prototype" and document.members is None
                and document.path.endswith(HEADER_EXTENSIONS)):
            prototypes.setdefault(document.name, []).append(number)
    if not prototypes:
        return
    definitions = {}
    for number, document in enumerate(documents):
        if (document.kind in DEFINITION_KINDS and document.members is None
                and document.name in prototypes
                and language_of(document.path) in FOLD_LANGUAGES):
            definitions.setdefault(document.name, []).append(number)
    body, doc = columns["body"], columns["doc"]
    for name, numbers in prototypes.items():
        for number in numbers:
            path = documents[number].path
            candidates = [other for other in definitions.get(name, ())
                          if documents[other].path != path]
            if not candidates:
                continue
            twin = max(candidates, key=lambda other: _shared_prefix(path, documents[other].path))
            documents[number].twin = twin
            body[number] = body[twin]
            if internal and _declared_with(documents[number].signature, internal):
                documents[number].restates = True
            else:
                documents[twin].restates = True
            if documents[twin].twin is None:
                documents[twin].twin = number
                if not doc[twin]:
                    doc[twin] = doc[number]


# A macro that gives what it declares a library-internal visibility:
# #define LUAI_FUNC __attribute__((visibility("internal"))) extern
_INTERNAL_VISIBILITY = re.compile(r"visibility\s*\(\s*\"(?:hidden|internal)\"")
_WORD = re.compile(r"[A-Za-z_]\w*")


def internal_macros(payloads):
    """The names of the macros that the C and C++ files of `payloads` define (in one of their
    definitions) as a hidden or internal visibility attribute."""
    found = set()
    for path, payload in payloads.items():
        if language_of(path) not in FOLD_LANGUAGES:
            continue
        for record in payload.get("symbols", ()):
            if (record[1] == "macro" and record[0] and "visibility" in (record[4] or "")
                    and _INTERNAL_VISIBILITY.search(record[4])):
                found.add(record[0])
    return frozenset(found)


def _declared_with(signature, macros):
    for word in _WORD.findall(signature or ""):
        if word in macros:
            return True
    return False


def mark_overrides(documents):
    """Marks each C++ method that overrides a same-named method of a base class (its class's
    bases as its declaration line names them, up to OVERRIDE_DEPTH levels up) as restating it:
    an interface documents its methods where it declares them, a wrapper's forwarding override
    rarely does."""
    bases = {}
    methods = set()
    for document in documents:
        if document.members is not None or document.name is None:
            continue
        if document.kind in ("class", "struct") and ":" in (document.signature or ""):
            found = _bases(document.signature)
            if found:
                bases.setdefault(document.name, []).extend(found)
        elif document.parent is not None and document.kind in OVERRIDE_KINDS:
            methods.add((document.parent, document.name))
    if not bases:
        return
    for document in documents:
        if (document.parent in bases and document.kind in OVERRIDE_KINDS
                and document.members is None
                and language_of(document.path) in FOLD_LANGUAGES):
            level = bases[document.parent]
            for _depth in range(OVERRIDE_DEPTH):
                if any((base, document.name) in methods for base in level):
                    document.restates = True
                    break
                level = [above for base in level for above in bases.get(base, ())]
                if not level:
                    break


# The base classes on a C++ class's declaration line: class A : public B, private ns::C<T> {
_BASE_LIST = re.compile(r"(?:class|struct)\s+[^:{(]*?[A-Za-z_]\w*\s*(?:final\s*)?:(?!:)([^{]*)")
_BASE_NAME = re.compile(r"([A-Za-z_]\w*)\s*(?:<[^,]*>)?\s*$")


def _bases(signature):
    found = _BASE_LIST.search(signature)
    if not found:
        return []
    names = []
    for part in found.group(1).split(","):
        name = _BASE_NAME.search(part.strip())
        if name:
            names.append(name.group(1))
    return names


def _shared_prefix(a, b):
    """The number of leading path components two paths share."""
    count = 0
    for x, y in zip(a.split("/"), b.split("/")):
        if x != y:
            break
        count += 1
    return count


def _names_column(names):
    """The name field of each document from its raw name, or a group's tuple of names: each
    name's parts and the whole name, a group's one after another."""
    flat = []
    for name in names:
        if isinstance(name, tuple):
            flat += name
        else:
            flat.append(name)
    split = iter(_split_all(flat))
    column = []
    for name in names:
        if isinstance(name, tuple):
            column.append(" ".join(_with_compound(next(split)) for _member in name))
        else:
            column.append(_with_compound(next(split)))
    return column


def _split_all(texts):
    """code_text of each of `texts`, computed in one call over all of them."""
    joined = "\n".join(text.replace("\n", " ") if "\n" in text else text for text in texts)
    return code_text(joined).split("\n") if texts else []


def _with_compound(text):
    parts = text.split()
    return text + " " + "".join(parts).lower() if len(parts) > 1 else text


def _add_file(path, payload, text, chunk_bytes, path_terms, documents, columns,
              defined=frozenset()):
    """The documents of a file with symbols: one per symbol, chunks of the code outside them.
    Name, parent, signature and doc are left raw for build() to split."""
    lines = Lines(code_text(text))
    symbols = symbols_of(payload)
    units = units_of(path, symbols, defined)
    owned, outside = own_segments([unit_range(unit) for unit in units], len(lines))
    found = loose.declarations(path, text, outside)
    if found:
        # A declaration the parse did not see is a symbol whose record is itself.
        symbols += [(record, record) for record in map(_loose_record, found)]
        units = units_of(path, symbols, defined)
        owned, outside = own_segments([unit_range(unit) for unit in units], len(lines))
    bases = bases_of(payload)
    among_code = not is_test_path(path)
    for unit, segments in zip(units, owned):
        if len(unit) > 1:
            _add_group(path, unit, segments, lines, path_terms, documents, columns)
            continue
        position, record = unit[0]
        parent = parent_of(record, path)
        documents.append(Document(path, record[2], record[3], record[0], record[1], parent,
                                  record[4], segments, position,
                                  among_code and is_test_symbol(record[0], lines, record[2])))
        for field, value in _raw_fields(record, parent, bases).items():
            columns[field].append(value)
        columns["path"].append(path_terms)
        columns["body"].append(lines.text_of(segments))
    budget = chunk_bytes
    for first, last in _chunk_ranges(outside):
        if budget <= 0:
            break
        body = lines.span(first, last)
        budget -= len(body) + 1
        _add_chunk(documents, columns, path, first, last, path_terms, body)


def _add_group(path, unit, segments, lines, path_terms, documents, columns):
    first = unit[0][1]
    start, end = unit_range(unit)
    documents.append(Document(path, start, end, first[0], first[1], first[6], None, segments,
                              None, members=tuple((p, record[0]) for p, record in unit)))
    for field, value in _group_raw_fields([record for _p, record in unit]).items():
        columns[field].append(value)
    columns["path"].append(path_terms)
    columns["body"].append(lines.text_of(segments))


def _group_raw_fields(records):
    parents = []
    for record in records:
        if record[6] and record[6] not in parents:
            parents.append(record[6])
    docs = " ".join(record[5] for record in records if record[5])
    return {"name": tuple(record[0] or "" for record in records),
            "parent": " ".join(parents),
            "signature": " ".join(record[4] or "" for record in records),
            "doc": docs[:DOC_CHARS]}


def defined_functions(payloads):
    """The names of the functions and methods that the C and C++ files of `payloads` define
    (a header's prototype of one stays a document of its own: see pair_twins)."""
    defined = set()
    for path, payload in payloads.items():
        if language_of(path) in FOLD_LANGUAGES:
            defined.update(record[0] for record in payload.get("symbols", ())
                           if record[1] in DEFINITION_KINDS)
    return defined


def units_of(path, symbols, defined=frozenset()):
    """The symbols of a file as the units that become documents: lists of one symbol, or the
    members of a group (see the module's documentation), in order of their first lines. A
    prototype of a function `defined` in the repository is not folded."""
    if language_of(path) not in FOLD_LANGUAGES:
        return [[symbol] for symbol in symbols]
    ordered = sorted(symbols, key=lambda item: (item[1][2], -item[1][3], item[0]))
    units = []
    run = []
    for at, symbol in enumerate(ordered):
        record = symbol[1]
        # A leaf: no symbol nested in it (the next one in this order would be).
        foldable = (record[1] in FOLD_KINDS and record[3] - record[2] < FOLD_MEMBER_LINES
                    and (at + 1 == len(ordered) or ordered[at + 1][1][2] > record[3])
                    and not (record[1] == "prototype" and record[0] in defined))
        if run and not (foldable and _joins(run, record)):
            _close_run(run, units)
            run = []
        if foldable:
            run.append(symbol)
        else:
            units.append([symbol])
    _close_run(run, units)
    return units


def _joins(run, record):
    first, last = run[0][1], run[-1][1]
    return (len(run) < FOLD_MEMBERS and record[1] == first[1] and record[6] == first[6]
            and record[2] - last[3] <= FOLD_GAP + 1 and record[3] - first[2] < FOLD_LINES)


def _close_run(run, units):
    if len(run) > 1:
        units.append(run)
    else:
        units.extend([symbol] for symbol in run)


def unit_range(unit):
    """The (first, last) lines of a unit: a symbol's, or a group's from its first member's
    first line to its last line."""
    if len(unit) == 1:
        record = unit[0][1]
        return record[2], record[3]
    return unit[0][1][2], max(record[3] for _p, record in unit)


def _loose_record(declaration):
    name, parent, first, last, signature = declaration
    return [name, "function", first, last, signature, None, parent, "public", "implementation",
            None]


def record_of(document, payload):
    """The symbol record of a symbol's document."""
    record = document.record
    return payload["symbols"][record] if isinstance(record, int) else record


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


def group_fields(records, lines, segments, path_terms):
    """The text of each field of a group of symbols, identifiers split, as build() makes them.
    """
    raw = _group_raw_fields(records)
    fields = {field: code_text(value) for field, value in raw.items() if field != "name"}
    fields["name"] = " ".join(_with_compound(code_text(name)) for name in raw["name"])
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


class Lines:
    """The lines of a text as split_lines gives them, found by their offsets: a line or a range
    of lines becomes a string only when asked for, so that building a large tree's documents
    does not make a string of every line and join them again."""
    __slots__ = ("text", "starts")

    def __init__(self, text):
        starts = [0]
        find = text.find
        at = find("\n")
        while at >= 0:
            starts.append(at + 1)
            at = find("\n", at + 1)
        if starts[-1] < len(text):   # a last line without its line feed
            starts.append(len(text) + 1)
        self.text = text
        self.starts = starts         # where each line starts, and one past the last line's end

    def __len__(self):
        return len(self.starts) - 1

    def __getitem__(self, index):
        if not 0 <= index < len(self.starts) - 1:
            raise IndexError(index)
        return self.text[self.starts[index]:self.starts[index + 1] - 1]

    def span(self, first, last):
        """Lines first to last (1-based, clipped to the text) joined by line feeds."""
        last = min(last, len(self.starts) - 1)
        if first > last:
            return ""
        return self.text[self.starts[first - 1]:self.starts[last] - 1]

    def text_of(self, segments):
        """The lines of (first, last) ranges, as _text_of joins them."""
        if len(segments) == 1:
            return self.span(*segments[0])
        return "\n".join([self.span(first, last) for first, last in segments])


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
