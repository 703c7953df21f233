"""Turns unpacked registry packages into a code-search evaluation: a copy of each language's
code with every function's documentation removed (line numbers kept), one query per removed
documentation (its first sentence), and the span of every function for the baselines.

Functions are found by a small parse of their own, independent of the module under test:
- Python: the `ast` module; a docstring is the first statement of a function body. Its lines
  become blank, or `pass` on the docstring's first line when it is the whole body.
- Go, Rust, JavaScript, TypeScript: the documentation is the comment block directly above a
  function's first line (Go `//` lines, Rust `///` lines, a `/** ... */` block), with Rust
  attributes and TypeScript decorators allowed in between. Its lines become blank. A function's
  first line is recognised by a pattern per language, and it ends at the first later line of the
  same indentation that starts with `}` (formatted code), or on its first line when that already
  closes it.
"""
import ast
import hashlib
import os
import random
import re

EXTENSIONS = {".py": "python", ".go": "go", ".rs": "rust", ".js": "javascript",
              ".mjs": "javascript", ".cjs": "javascript", ".ts": "typescript",
              ".mts": "typescript", ".tsx": "typescript"}
# The command skips these folders (and hidden ones); the copy leaves them out for everyone.
SKIPPED_DIRECTORIES = {"node_modules", "__pycache__", "target", "vendor", "site-packages"}
MIN_WORDS, MAX_WORDS = 4, 30
LONGEST_FUNCTION = 400  # lines; a span that finds no end stops here


def language_of(path):
    if path.endswith(".d.ts") or path.endswith(".min.js"):
        return None
    return EXTENSIONS.get(os.path.splitext(path)[1])


def is_test_path(path):
    """Tests are searched but not asked about: their docs describe a check, not an API."""
    parts = path.split("/")
    name = parts[-1]
    return (any(p in ("test", "tests", "testing", "__tests__", "testdata", "spec", "examples",
                      "benchmarks") for p in parts[:-1])
            or name.startswith("test_") or name.endswith(("_test.go", "_test.py", ".test.js",
                                                         ".test.ts", ".spec.ts", ".spec.js")))


# ---------------------------------------------------------------------------------------------
# First sentence of a documentation

_MARKUP = [
    (re.compile(r"\{@\w+\s+([^}|\s]+)[^}]*\}"), r"\1"),        # {@link Foo}
    (re.compile(r":\w+(?::\w+)?:`~?([^`]+)`"), r"\1"),         # :func:`foo`
    (re.compile(r"\[`?([^\]`]+)`?\]\([^)]*\)"), r"\1"),        # [text](url)
    (re.compile(r"\[`?([^\]`]+)`?\](?!\()"), r"\1"),           # [`Foo`] (rustdoc links)
    (re.compile(r"[`*]+"), ""),
    (re.compile(r"<[^>\s]+>"), " "),                           # <p>, </code>
]
_ABBREVIATIONS = ("e.g.", "i.e.", "etc.", "vs.", "cf.", "approx.")
_SENTENCE_END = re.compile(r"[.!?](?=\s|$)")


def first_sentence(doc):
    """The first sentence of a cleaned documentation's first paragraph, if it has 4-30 words;
    else None."""
    paragraph = []
    for line in doc.strip().split("\n"):
        line = line.strip()
        if not line or line.startswith("@") or line.startswith((">>>", "```", "..", "#")):
            break
        paragraph.append(line)
    text = " ".join(paragraph)
    for pattern, replacement in _MARKUP:
        text = pattern.sub(replacement, text)
    text = " ".join(text.split())
    for match in _SENTENCE_END.finditer(text):
        head = text[:match.end()]
        if head.lower().endswith(_ABBREVIATIONS):
            continue
        text = head
        break
    words = text.split()
    if not MIN_WORDS <= len(words) <= MAX_WORDS or not any(c.isalpha() for c in text):
        return None
    return text


# ---------------------------------------------------------------------------------------------
# Python

def strip_python(text):
    """Returns (text without function docstrings, functions), where functions are
    (def line, end line, name, docstring or None), lines counted from 1."""
    try:
        tree = ast.parse(text)
    except (SyntaxError, ValueError):
        return text, []
    lines = text.split("\n")
    functions = []
    for node in ast.walk(tree):
        if not isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            continue
        doc = _python_docstring(node, lines)
        if doc is not None:
            first, last = node.body[0].lineno, node.body[0].end_lineno
            indent = lines[first - 1][:node.body[0].col_offset]
            for number in range(first, last + 1):
                lines[number - 1] = ""
            if len(node.body) == 1:
                lines[first - 1] = indent + "pass"
        functions.append((node.lineno, node.end_lineno, node.name, doc))
    functions.sort()
    return "\n".join(lines), functions


def _python_docstring(node, lines):
    """The docstring of a function when it stands on lines of its own, else None."""
    if not node.body:
        return None
    first = node.body[0]
    if not (isinstance(first, ast.Expr) and isinstance(first.value, ast.Constant)
            and isinstance(first.value.value, str)):
        return None
    if first.lineno <= node.lineno or (len(node.body) > 1 and
                                       node.body[1].lineno <= first.end_lineno):
        return None
    if lines[first.lineno - 1][:first.col_offset].strip():
        return None
    after = lines[first.end_lineno - 1][first.end_col_offset:].strip()
    if after and not after.startswith("#"):
        return None
    return _clean_python_doc(first.value.value)


def _clean_python_doc(doc):
    lines = doc.expandtabs().split("\n")
    indents = [len(line) - len(line.lstrip()) for line in lines[1:] if line.strip()]
    margin = min(indents) if indents else 0
    return "\n".join([lines[0].strip()] + [line[margin:] for line in lines[1:]]).strip()


# ---------------------------------------------------------------------------------------------
# Languages with doc comments above the function

_KEYWORDS = {"if", "for", "while", "switch", "catch", "return", "function", "with", "else",
             "new", "typeof", "await", "super", "constructor_", "do", "try"}
_DEF_PATTERNS = {
    "go": [re.compile(r"^func\s+(?:\([^)]*\)\s*)?([A-Za-z_]\w*)\s*[\[(]")],
    "rust": [re.compile(r"^\s*(?:pub(?:\s*\([^)]*\))?\s+)?(?:(?:const|async|unsafe|default)\s+)*"
                        r"(?:extern\s+\"[^\"]*\"\s+)?fn\s+([A-Za-z_]\w*)")],
    "javascript": [
        re.compile(r"^\s*(?:export\s+)?(?:default\s+)?(?:async\s+)?function\s*\*?\s*"
                   r"([A-Za-z_$][\w$]*)\s*[<(]"),
        re.compile(r"^\s*(?:export\s+)?(?:const|let|var)\s+([A-Za-z_$][\w$]*)\s*(?::[^=]+)?=\s*"
                   r"(?:async\s+)?(?:<[^>]*>\s*)?(?:function\b|\(|[A-Za-z_$][\w$]*\s*=>)"),
        re.compile(r"^\s*(?:[A-Za-z_$][\w$.]*\.)([A-Za-z_$][\w$]*)\s*=\s*(?:async\s+)?"
                   r"function\b"),
        re.compile(r"^\s*([A-Za-z_$][\w$]*)\s*:\s*(?:async\s+)?function\b"),
        re.compile(r"^\s*(?:(?:public|private|protected|static|async|get|set|readonly|override|"
                   r"abstract|declare)\s+)*\*?\s*([A-Za-z_$][\w$]*)\s*(?:<[^>]*>)?\s*\([^;]*$"),
    ],
}
_DEF_PATTERNS["typescript"] = _DEF_PATTERNS["javascript"]


def find_definition(line, language):
    """The function name a line starts to define, or None."""
    for number, pattern in enumerate(_DEF_PATTERNS[language]):
        match = pattern.match(line)
        if not match:
            continue
        name = match.group(1)
        if name in _KEYWORDS:
            continue
        # A method pattern also matches calls: a definition's line opens a body or a parameter
        # list that goes on.
        if language in ("javascript", "typescript") and number == 4:
            stripped = line.rstrip()
            if not (stripped.endswith("{") or stripped.endswith("(") or stripped.endswith(",")):
                continue
            # ... and its parameters are names, not literals or a callback: `it('x', () => {`.
            arguments = stripped[stripped.index("(") + 1:].lstrip()
            if arguments[:1] in ("'", '"', "`") or arguments[:1].isdigit() or \
                    stripped.endswith(("=> {", "({", "([")) or "function" in arguments:
                continue
        return name
    return None


def _indent(line):
    return len(line) - len(line.lstrip())


def function_end(lines, first, language):
    """The last line (index) of the function whose first line has index `first`."""
    line = lines[first]
    opened = line.count("{") - line.count("}")
    if "{" in line and opened <= 0:
        return first
    if line.rstrip().endswith(";") and "{" not in line:
        return first
    indent = _indent(line)
    for index in range(first + 1, min(len(lines), first + LONGEST_FUNCTION)):
        text = lines[index]
        if text.strip() and _indent(text) == indent and text.lstrip().startswith("}"):
            return index
        if text.strip() and _indent(text) < indent:
            return index - 1
    return min(len(lines), first + LONGEST_FUNCTION) - 1


def _is_between(line, language):
    """Lines allowed between a doc comment and its function: attributes and decorators."""
    stripped = line.strip()
    if language == "rust":
        return stripped.startswith("#[")
    if language in ("javascript", "typescript"):
        return stripped.startswith("@")
    return False


def _doc_above(lines, index, language):
    """(indices of its lines, cleaned text) of the doc comment above line `index`, or None.
    A `/** ... */` block may stand a blank line away (common in JavaScript)."""
    above = index - 1
    while above >= 0 and (_is_between(lines[above], language) or (
            language not in ("go", "rust") and not lines[above].strip())):
        above -= 1
    if above < 0:
        return None
    if language in ("go", "rust"):
        marker = "///" if language == "rust" else "//"
        first = above
        while first >= 0 and lines[first].lstrip().startswith(marker) and not (
                language == "rust" and lines[first].lstrip().startswith("////")):
            first -= 1
        first += 1
        if first > above:
            return None
        # Go directives (//go:generate, //+build, //nolint) are code, not documentation.
        numbers = [i for i in range(first, above + 1)
                   if not (language == "go" and re.match(r"//(go:|\+build|line |nolint)",
                                                         lines[i].lstrip()))]
        if not numbers:
            return None
        body = [lines[i].lstrip()[len(marker):] for i in numbers]
        return numbers, "\n".join(b[1:] if b.startswith(" ") else b for b in body)
    if not lines[above].rstrip().endswith("*/"):
        return None
    first = above
    while first >= 0 and "/**" not in lines[first]:
        if first < above and "*/" in lines[first]:
            return None
        first -= 1
    if first < 0 or lines[first].split("/**")[0].strip():
        return None
    body = "\n".join(lines[first:above + 1])
    body = body.split("/**", 1)[1].rsplit("*/", 1)[0]
    cleaned = [re.sub(r"^\s*\*? ?", "", part) for part in body.split("\n")]
    return list(range(first, above + 1)), "\n".join(cleaned)


def strip_comment_docs(text, language):
    """Returns (text without function doc comments, functions) like strip_python."""
    lines = text.split("\n")
    functions = []
    removed = []
    for index, line in enumerate(lines):
        name = find_definition(line, language)
        if name is None:
            continue
        doc = _doc_above(lines, index, language)
        end = function_end(lines, index, language)
        functions.append((index + 1, end + 1, name, doc[1].strip() if doc else None))
        if doc:
            removed.extend(doc[0])
    for index in removed:
        lines[index] = ""
    return "\n".join(lines), functions


def strip_documentation(text, language):
    if language == "python":
        return strip_python(text)
    return strip_comment_docs(text, language)


# ---------------------------------------------------------------------------------------------
# A corpus

def source_files(root):
    """(relative path, language) of every source file the evaluation reads, sorted."""
    found = []
    for directory, subdirectories, names in os.walk(root):
        subdirectories[:] = sorted(d for d in subdirectories
                                   if not d.startswith(".") and d not in SKIPPED_DIRECTORIES)
        for name in sorted(names):
            path = os.path.relpath(os.path.join(directory, name), root).replace(os.sep, "/")
            language = language_of(path)
            if language is not None and not name.startswith("."):
                found.append((path, language))
    return found


def prepare(source, target, languages):
    """Copies the source files of `languages` under `source` to `target` without their
    functions' documentation. Returns {"functions": [[path, first, last, name]],
    "documented": [[path, def line, name, sentence]]}."""
    functions, documented = [], []
    for path, language in source_files(source):
        if language not in languages:
            continue
        with open(os.path.join(source, path), encoding="utf-8", errors="replace") as handle:
            text = handle.read()
        stripped, found = strip_documentation(text, language)
        destination = os.path.join(target, path)
        os.makedirs(os.path.dirname(destination), exist_ok=True)
        with open(destination, "w", encoding="utf-8") as handle:
            handle.write(stripped)
        for line, end, name, doc in found:
            functions.append([path, line, end, name])
            sentence = first_sentence(doc) if doc else None
            if sentence and not is_test_path(path):
                documented.append([path, line, name, sentence])
    return {"functions": functions, "documented": documented}


def split_of(query_id):
    """A query's fixed split: the first byte of a digest of its id."""
    return "tuning" if hashlib.sha256(query_id.encode()).digest()[0] < 128 else "heldout"


def sample_queries(documented, count, seed):
    """The first `count` of a seeded order of the documented functions, leaving out
    sentences that document more than one function (their answer is ambiguous) and ones that a
    command line would read as an option."""
    seen = {}
    for entry in documented:
        key = entry[3].lower()
        seen[key] = seen.get(key, 0) + 1
    pool = [e for e in documented if seen[e[3].lower()] == 1 and not e[3].startswith("-")]
    pool.sort()
    # A seeded shuffle, so that more queries extend fewer: --queries 400 holds the 200.
    random.Random(seed).shuffle(pool)
    chosen = pool[:count]
    queries = []
    for path, line, name, sentence in chosen:
        query_id = f"{path}:{line}"
        queries.append({"id": query_id, "path": path, "line": line, "name": name,
                        "query": sentence, "split": split_of(query_id)})
    return queries


def without_name(query, name):
    """The query without the answer's name as a word (`NewReader returns a reader` -> `returns a
    reader`); the query itself when nothing would be left."""
    rest = " ".join(re.sub(r"(?<![\w.])%s(?!\w)" % re.escape(name), " ", query).split())
    return rest if any(c.isalpha() for c in rest) else query
