"""Ways of printing hits besides the text report: colour for it, and vimgrep lines.

vimgrep: one `path:line:column:text` line per hit, the form `grep -n`, `rg --vimgrep` and
editors' quickfix lists read. path is the hit's path below the PATH argument as given (so it
opens from where the command ran), line the hit's first line, column (1-based) where the
symbol's name starts on it, else its first non-blank character, and text that line.
"""
import os


class Style:
    """ANSI colours, or none: on a terminal unless NO_COLOR is set (or as --color says)."""

    CODES = {"path": "35", "lines": "32", "symbol": "1", "query": "1;36", "dim": "2"}

    def __init__(self, enabled):
        self.enabled = enabled

    @classmethod
    def for_stream(cls, stream, choice="auto"):
        if choice == "always":
            return cls(True)
        if choice == "never" or os.environ.get("NO_COLOR"):
            return cls(False)
        if os.environ.get("TERM") == "dumb":
            return cls(False)
        try:
            return cls(stream.isatty())
        except (AttributeError, ValueError):
            return cls(False)

    def __call__(self, kind, text):
        if not self.enabled or not text:
            return text
        return f"\x1b[{self.CODES[kind]}m{text}\x1b[0m"


def shown_path(base, path):
    """The hit path as seen from where the command ran (base is the PATH argument)."""
    if base in ("", "."):
        return path
    return os.path.join(base, path)


def vimgrep_line(base, hit):
    code = hit["code"]
    text = code.split("\n", 1)[0].rstrip("\r")
    column = 0
    if hit.get("symbol"):
        column = text.find(hit["symbol"])
    if column <= 0 and not (column == 0 and hit.get("symbol")):
        column = len(text) - len(text.lstrip())
    # A line break inside the text would end the record early; none can be in one line.
    return f"{shown_path(base, hit['path'])}:{hit['line_start']}:{column + 1}:{text}"


def print_vimgrep(results, base, out):
    for result in results:
        for hit in result["hits"]:
            print(vimgrep_line(base, hit), file=out)
