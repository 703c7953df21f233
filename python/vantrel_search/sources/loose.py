"""Functions that the parse leaves in the code outside every symbol, found by their first line.

Two common shapes of code declare functions that the extraction does not report as symbols:
- JavaScript as compilers and older code write it: `var name = function (...) {`,
  `exports.name = function (...)`, `Thing.prototype.name = function (...)`;
- Rust functions inside a macro's body (`cfg_net! { pub fn bind(...) ... }`, the methods a macro
  generates), where the parser sees tokens rather than items.
Left as chunks they are reached only through a window of 60 lines that starts anywhere, and past
the chunk budget not at all. Here each becomes a document of its own, with a name and a
signature, like the symbols the parse finds.

A declaration ends on its own line when its braces balance there (or it has none); otherwise at
the first later line that closes a brace at the declaration's indentation, and at the end of the
stretch of code outside symbols at the latest.
"""
import re

_JS = re.compile(
    r"^([ \t]*)(?:export[ \t]+)?(?:"
    r"(?:var|let|const)[ \t]+([A-Za-z_$][\w$]*)[ \t]*=[ \t]*"
    r"(?:async[ \t]+)?(?:function\b|\([^()\n]*\)[ \t]*=>|[A-Za-z_$][\w$]*[ \t]*=>)"
    r"|((?:[A-Za-z_$][\w$]*\.)+)([A-Za-z_$][\w$]*)[ \t]*=[ \t]*(?:async[ \t]+)?function\b)",
    re.MULTILINE)
_RUST = re.compile(
    r"^([ \t]*)(?:pub(?:\([^)\n]*\))?[ \t]+)?(?:(?:const|async|unsafe|extern[ \t]+\"\w*\")"
    r"[ \t]+)*fn[ \t]+([A-Za-z_]\w*)",
    re.MULTILINE)
_PATTERNS = {".js": _JS, ".mjs": _JS, ".cjs": _JS, ".jsx": _JS, ".ts": _JS, ".tsx": _JS,
             ".mts": _JS, ".cts": _JS, ".rs": _RUST}
# Objects whose member is the function itself, not a method of a type.
_NO_PARENT = frozenset(("exports", "module", "prototype"))


def declarations(path, text, segments):
    """[(name, parent, first line, last line, signature)] of the functions declared at the start
    of a line within `segments` ((first, last) line ranges, sorted) of `text`."""
    pattern = _PATTERNS.get(path[path.rfind("."):]) if "." in path else None
    if pattern is None or not segments:
        return []
    found = []
    line = 1
    at = 0
    for match in pattern.finditer(text):
        start = match.start()
        line += text.count("\n", at, start)
        at = start
        segment = _segment_of(segments, line)
        if segment is None:
            continue
        indent = match.group(1)
        end_of_line = text.find("\n", start)
        if end_of_line < 0:
            end_of_line = len(text)
        first_line = text[start:end_of_line]
        last = line
        opened = first_line.count("{") - first_line.count("}")
        if opened > 0:
            close = text.find("\n" + indent + "}", end_of_line)
            last = segment[1] if close < 0 else min(
                segment[1], line + text.count("\n", end_of_line, close + 1))
        name, parent = _name_of(match)
        found.append((name, parent, line, last, first_line.strip()))
    return found


def _name_of(match):
    if match.re is _RUST:
        return match.group(2), None
    if match.group(2):
        return match.group(2), None
    owners = [part for part in match.group(3).split(".") if part and part not in _NO_PARENT]
    return match.group(4), (owners[-1] if owners else None)


def _segment_of(segments, line):
    for first, last in segments:
        if first <= line <= last:
            return first, last
        if first > line:
            return None
    return None
