"""Which hits a query keeps: by language and by path glob.

Globs follow .gitignore habits: `*` and `?` stay within one path segment, `**` crosses
segments, a glob without a slash matches the file name at any depth (`*.py`), one with a slash
matches from the repository root (`src/*.rs`, `src/**`), a trailing slash names a folder and
everything below it, and a leading `!` excludes what it matches.
"""
import re

from .repository import LANGUAGE_OF_EXTENSION, language_of

LANGUAGES = tuple(sorted(set(LANGUAGE_OF_EXTENSION.values())))


class FilterError(ValueError):
    """A language or glob that cannot be used; the message says why."""


def parse_languages(values):
    """The set of language names in values (each may list several, comma-separated)."""
    wanted = set()
    for value in values:
        for name in value.split(","):
            name = name.strip().lower()
            if not name:
                continue
            if name not in LANGUAGES:
                raise FilterError(f"unknown language {name!r} (known: {', '.join(LANGUAGES)})")
            wanted.add(name)
    return wanted


def _glob_pattern(glob):
    """The regular expression of one glob (without its '!')."""
    if not glob:
        raise FilterError("empty path glob")
    folder = glob.endswith("/")
    glob = glob.strip("/") if folder else glob.lstrip("/")
    anchored = "/" in glob
    out = []
    i = 0
    while i < len(glob):
        c = glob[i]
        if glob.startswith("**/", i):
            out.append("(?:.*/)?")
            i += 3
            continue
        if glob.startswith("**", i):
            out.append(".*")
            i += 2
            continue
        if c == "*":
            out.append("[^/]*")
        elif c == "?":
            out.append("[^/]")
        elif c == "[":
            end = glob.find("]", i + 2)
            if end < 0:
                raise FilterError(f"unclosed '[' in path glob {glob!r}")
            body = glob[i + 1:end]
            if body.startswith("!"):
                body = "^" + body[1:]
            # A '[' inside a set is itself (a regular expression would read a nested set).
            out.append("[" + body.replace("\\", "\\\\").replace("[", "\\[") + "]")
            i = end + 1
            continue
        else:
            out.append(re.escape(c))
        i += 1
    body = "".join(out)
    prefix = "" if anchored else "(?:.*/)?"
    suffix = "/.*" if folder else "(?:/.*)?"
    try:
        return re.compile(prefix + body + suffix + r"\Z")
    except re.error as error:   # such as a range running backwards, [z-a]
        raise FilterError(f"bad path glob {glob!r}: {error.msg}") from None


def path_filter(languages=(), globs=()):
    """A callable(path) -> bool keeping the paths of the languages and matching the globs (any
    of the including globs, none of the '!' ones), or None when nothing is filtered."""
    languages = set(languages)
    including = [_glob_pattern(g) for g in globs if not g.startswith("!")]
    excluding = [_glob_pattern(g[1:]) for g in globs if g.startswith("!")]
    if not (languages or including or excluding):
        return None

    def keep(path):
        if languages and language_of(path) not in languages:
            return False
        if including and not any(p.match(path) for p in including):
            return False
        return not any(p.match(path) for p in excluding)

    return keep
