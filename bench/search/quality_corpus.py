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
- C and C++: definitions and prototypes at file scope, in extern "C" blocks and namespaces and
  (C++) in classes, found by a scan of the code with comments, literals and preprocessor lines
  blanked, that splits it at `{`, `}` and `;` and skips function bodies and initialisers. A
  statement is a function when a parenthesised list follows a name and only qualifiers and
  attribute macros follow the list. The documentation is the comment that touches the
  declaration or its `template <...>` line from above: a `/** */`, `/*! */` or `/* */` block on
  lines of its own, or a run of `//`, `///` or `//!` lines. A definition ends at its closing
  brace, a prototype at its semicolon.
"""
import ast
import bisect
import hashlib
import os
import random
import re

EXTENSIONS = {".py": "python", ".go": "go", ".rs": "rust", ".js": "javascript",
              ".mjs": "javascript", ".cjs": "javascript", ".ts": "typescript",
              ".mts": "typescript", ".tsx": "typescript", ".c": "c", ".cc": "cpp",
              ".cpp": "cpp", ".cxx": "cpp", ".hpp": "cpp", ".hh": "cpp", ".hxx": "cpp"}
# A bare .h is C in a C package and C++ in a C++ one (the lock's language column).
HEADER = ".h"
# The command skips these folders (and hidden ones); the copy leaves them out for everyone.
SKIPPED_DIRECTORIES = {"node_modules", "__pycache__", "target", "vendor", "site-packages"}
MIN_WORDS, MAX_WORDS = 4, 30
LONGEST_FUNCTION = 400  # lines; a span that finds no end stops here


def language_of(path, header="c"):
    if path.endswith(".d.ts") or path.endswith(".min.js"):
        return None
    extension = os.path.splitext(path)[1]
    return header if extension == HEADER else EXTENSIONS.get(extension)


def header_language(languages):
    """What a .h file is read as when preparing `languages`."""
    return "cpp" if "cpp" in languages and "c" not in languages else "c"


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


# ---------------------------------------------------------------------------------------------
# C and C++

# One pass over the code finds comments, string and character literals and preprocessor lines
# (with their continuations); the rest is code.
_C_TOKENS = re.compile(r'''
    (?P<line>//[^\n]*)
  | (?P<block>/\*.*?(?:\*/|\Z))
  | (?P<pp>(?<![^\n])[ \t]*\#(?:[^\n\\]|\\.|\\\n)*)
  | (?P<raw>R"(?P<delimiter>[^(\s"]{0,16})\(.*?\)(?P=delimiter)")
  | (?P<string>"(?:[^"\\\n]|\\.)*"|(?<![\w'])'(?:[^'\\\n]|\\.){1,8}')
''', re.X | re.S)
_C_KEYWORDS = {"if", "for", "while", "switch", "return", "sizeof", "alignof", "alignas",
               "decltype", "defined", "catch", "static_assert", "_Static_assert", "typeof",
               "__attribute__", "__declspec", "noexcept", "throw", "new", "delete", "case",
               "do", "else", "goto", "typedef", "using", "__typeof__", "_Alignas", "_Generic",
               "requires", "void", "int", "char", "long", "short", "double", "float",
               "unsigned", "signed", "bool", "auto", "const", "static", "struct", "union",
               "enum", "class", "namespace", "template", "typename", "operator_call"}
# Words allowed after a parameter list: qualifiers and attribute-like macros.
_C_SUFFIX_WORDS = {"const", "volatile", "override", "final", "noexcept", "throw", "mutable",
                   "try", "restrict", "__restrict", "__restrict__", "&", "&&"}
_C_NAME = re.compile(r"((?:[A-Za-z_]\w*\s*(?:<[^;{}()]*?>)?\s*::\s*)*)"
                     r"(~\s*[A-Za-z_]\w*|operator\s*(?:[^\w\s(]+|\s\w[\w\s:*&<>]*?)|"
                     r"operator_call|[A-Za-z_]\w*)\s*$")
_C_LEADING_MACROS = re.compile(r"^(?:(?:[A-Z_][A-Z0-9_]*\s*\([^()]*\)|\[\[.*?\]\])\s*)+")
_C_ACCESS = re.compile(r"\s*(?:(?:public|private|protected)\s*(?:\w+\s*)?:(?!:)\s*)+")
_C_SCOPE = re.compile(r"^(?:(?:typedef|export|inline)\s+)*(?:(namespace)\b[\w\s:]*|"
                      r"extern\s*\"\s*\"|(?:class|struct|union)\b\s*(?:\[\[.*?\]\]\s*)?"
                      r"(?:[A-Za-z_]\w*\s+(?=[A-Za-z_]))*(?:[A-Za-z_]\w*\s*::\s*)*"
                      r"([A-Za-z_]\w*)?\s*"
                      r"(?:<[^{]*>\s*)?(?:final\s*)?(?::(?!:)[^{]*)?)$", re.S)


def _c_clean(text):
    """(code with comments, literal contents and preprocessor lines blanked, the offsets kept;
    [(start, end, is_line_comment)] of the comments)."""
    pieces, comments, position = [], [], 0
    for match in _C_TOKENS.finditer(text):
        pieces.append(text[position:match.start()])
        token = match.group()
        if match.group("line") or match.group("block"):
            comments.append((match.start(), match.end(), bool(match.group("line"))))
            pieces.append(re.sub(r"[^\n]", " ", token))
        elif match.group("pp"):
            pieces.append(re.sub(r"[^\n]", " ", token))
        else:
            quote = token.index(token[-1])
            pieces.append(token[:quote + 1] + re.sub(r"[^\n]", " ", token[quote + 1:-1])
                          + token[-1])
        position = match.end()
    pieces.append(text[position:])
    return "".join(pieces), comments


def _skip_template(statement, start):
    """The offset after leading `template <...>` heads (angle brackets balanced)."""
    while True:
        match = re.compile(r"\s*template\s*<").match(statement, start)
        if not match:
            return start
        depth, index = 1, match.end()
        while index < len(statement) and depth:
            depth += {"<": 1, ">": -1}.get(statement[index], 0)
            index += 1
        start = index


def _paren_groups(statement, start):
    """(open, close) offsets of the parenthesised groups at depth 0 from `start`."""
    groups, depth, opened = [], 0, 0
    for index in range(start, len(statement)):
        character = statement[index]
        if character == "(":
            if depth == 0:
                opened = index
            depth += 1
        elif character == ")" and depth:
            depth -= 1
            if depth == 0:
                groups.append((opened, index))
    return groups


def _without_groups(text):
    depth, kept = 0, []
    for character in text:
        if character == "(":
            depth += 1
        elif character == ")":
            depth = max(0, depth - 1)
        elif depth == 0:
            kept.append(character)
    return "".join(kept)


def _suffix_fits(suffix, terminator, may_initialise):
    """Whether what follows a parameter list fits a function: qualifiers, attribute macros, a
    trailing return type, `= 0/default/delete`, or a constructor's initialisers."""
    rest = _without_groups(suffix).strip()
    if rest.startswith(":") and not rest.startswith("::"):
        return terminator == "{" and may_initialise
    rest = re.sub(r"\[\[.*?\]\]", " ", rest)
    rest = re.sub(r"=\s*(?:0|default|delete)\s*$", "", rest)
    if "->" in rest:
        rest = rest.split("->", 1)[0]
    for word in re.findall(r"&&|&|[^\s&]+", rest):
        if not (word in _C_SUFFIX_WORDS or word.startswith("__") or not any(
                c.islower() for c in word) and re.match(r"^[A-Z_]\w*$", word) or
                re.search(r"attr|noexcept", word)):
            return False
    return True


def _c_function(text, terminator, class_name):
    """(offset of the line its documentation touches, offset where the declaration starts,
    name) when `text`, a statement ended by `terminator`, declares or defines a function,
    else None."""
    lead = len(text) - len(text.lstrip())
    start = _skip_template(text, lead)
    if "operator" in text:
        text = re.sub(r"operator\s*\(\s*\)", lambda m: "operator_call".ljust(len(m.group())),
                      text)
    declaration = start
    for opened, closed in _paren_groups(text, start):
        # The name ends the text before the list; a long stretch of macro calls before it is
        # not searched (the pattern backtracks).
        head = text[max(declaration, opened - 300):opened]
        match = _C_NAME.search(head)
        if not _suffix_fits(text[closed + 1:], terminator, True):
            # A macro call without a semicolon before the declaration: look after it.
            if match and not text[declaration:opened - len(head) + match.start()].strip():
                lead = closed + 1
                declaration = _skip_template(text, lead)
            continue
        if not match:
            return None
        qualifier, name = match.group(1), match.group(2)
        name = "operator()" if name == "operator_call" else " ".join(name.split())
        prefix = text[declaration:opened - len(head) + match.start()].strip()
        if name in _C_KEYWORDS:
            return None
        inner = text[opened + 1:closed].strip()
        if re.match(r"^(?:[A-Za-z_]\w*\s*::\s*)*[*^&]", inner) or re.match(r"^[\d\"'.-]", inner):
            return None     # a pointer to a function, or an object built from values
        if re.search(r"(?<![=!<>])=(?!=)", _without_groups(prefix)) or re.match(
                r"^(?:typedef|using|return|friend\s+class|static_assert)\b", prefix):
            return None
        constructor = bool(qualifier) or name.startswith(("~", "operator")) or (
            class_name is not None and name == class_name)
        if not prefix and not constructor:
            return None
        if _without_groups(text[closed + 1:]).strip().startswith(":") and not constructor:
            return None
        while text[lead].isspace():
            lead += 1
        while text[declaration].isspace():
            declaration += 1
        return lead, declaration, name
    return None


def _c_doc_above(lines, index, comments_by_line):
    """(indices of its lines, cleaned text) of the comment that touches line `index` from
    above: a block that ends the line before and starts its own line, or a run of whole `//`
    lines; else None."""
    above = index - 1
    if above < 0 or above not in comments_by_line:
        return None
    first, is_line = comments_by_line[above]
    if is_line:
        first = above
        while first - 1 in comments_by_line and comments_by_line[first - 1] == (first - 1, True):
            first -= 1
        raw = [re.sub(r"^\s*//[/!]? ?", "", lines[i]) for i in range(first, above + 1)]
        if lines[first].lstrip().startswith(("///<", "//!<")):
            return None
    else:
        block = "\n".join(lines[first:above + 1]).strip()
        if block.startswith(("/**<", "/*!<")):
            return None
        block = re.sub(r"^/\*[*!]*", "", block)
        block = re.sub(r"\**/$", "", block)
        raw = [re.sub(r"^\s*\*+ ?", "", part) for part in block.split("\n")]
    cleaned = []
    for part in raw:
        part = re.sub(r"^\s*[\\@](?:brief|short|rst|endrst|details)\b\s*", "", part)
        part = re.sub(r"^(\s*)\\(?=\w)", r"\1@", part)
        if re.match(r"^[\s\-=*/#~_+.<>!]*$", part):
            part = ""
        cleaned.append(part)
    return list(range(first, above + 1)), "\n".join(cleaned)


def strip_c_docs(text, language):
    """Returns (text without function doc comments, functions) like strip_python, for C and
    C++: definitions and prototypes at file scope, in extern "C" blocks, namespaces and (C++)
    classes; a definition spans to its closing brace, a prototype to its semicolon."""
    code, comments = _c_clean(text)
    lines = text.split("\n")
    starts = [0]
    for index, character in enumerate(text):
        if character == "\n":
            starts.append(index + 1)

    def line_of(offset):
        return bisect.bisect_right(starts, offset) - 1

    comments_by_line = {}
    for begin, end, is_line in comments:
        first, last = line_of(begin), line_of(end - 1)
        if text[starts[first]:begin].strip() or text[end:starts[last + 1] - 1 if
                                                    last + 1 < len(starts) else len(text)].strip():
            continue        # shares a line with code
        comments_by_line[last] = (first, is_line)
    functions, removed = [], []
    # The scopes open at a point: ("open", class name or None) where declarations are read,
    # "skip" for bodies and initialisers.
    scopes = []
    statement_start = 0
    for match in re.finditer(r"[{};]", code):
        position, terminator = match.start(), match.group()
        reading = not scopes or scopes[-1][0] == "open"
        if terminator == "}":
            if scopes:
                closed = scopes.pop()
                if closed[0] == "body":
                    first, name, doc = closed[1]
                    functions.append((first + 1, line_of(position) + 1, name, doc))
            statement_start = position + 1
            continue
        if not reading:
            if terminator == "{":
                scopes.append(("skip",))
            statement_start = position + 1
            continue
        start = statement_start
        access = _C_ACCESS.match(code, start, position)
        if access:
            start = access.end()
        statement = code[start:position]
        statement_start = position + 1
        class_name = scopes[-1][1] if scopes else None
        found = _c_function(statement, terminator, class_name) if "(" in statement else None
        if found is None:
            if terminator == "{":
                head = _C_LEADING_MACROS.sub("", " ".join(statement.split()))
                head = head[_skip_template(head, 0):].strip()
                scope = _C_SCOPE.match(head)
                if scope and (language == "cpp" or not scope.group(1)) and "=" not in head:
                    scopes.append(("open", scope.group(2) if not scope.group(1) else None))
                else:
                    scopes.append(("skip",))
            continue
        anchor, declaration, name = found
        doc = _c_doc_above(lines, line_of(start + anchor), comments_by_line)
        if doc:
            removed.extend(doc[0])
        entry = (line_of(start + declaration), name, doc[1].strip() if doc else None)
        if terminator == "{":
            scopes.append(("body", entry))
        else:
            functions.append((entry[0] + 1, line_of(position) + 1, name, entry[2]))
    for index in removed:
        lines[index] = ""
    functions.sort()
    return "\n".join(lines), functions


def strip_documentation(text, language):
    if language == "python":
        return strip_python(text)
    if language in ("c", "cpp"):
        return strip_c_docs(text, language)
    return strip_comment_docs(text, language)


# ---------------------------------------------------------------------------------------------
# A corpus

def source_files(root, header="c"):
    """(relative path, language) of every source file the evaluation reads, sorted; a .h file
    is of the language `header`."""
    found = []
    for directory, subdirectories, names in os.walk(root):
        subdirectories[:] = sorted(d for d in subdirectories
                                   if not d.startswith(".") and d not in SKIPPED_DIRECTORIES)
        for name in sorted(names):
            path = os.path.relpath(os.path.join(directory, name), root).replace(os.sep, "/")
            language = language_of(path, header)
            if language is not None and not name.startswith("."):
                found.append((path, language))
    return found


def prepare(source, target, languages):
    """Copies the source files of `languages` under `source` to `target` without their
    functions' documentation. Returns {"functions": [[path, first, last, name]],
    "documented": [[path, def line, name, sentence]]}."""
    functions, documented = [], []
    for path, language in source_files(source, header_language(languages)):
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
