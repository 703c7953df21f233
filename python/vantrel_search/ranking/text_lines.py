"""Some lines of a file's text, as splitting it at its line feeds gives them, without making a
string of every line above them.

A hit's "why" reads the lines of one symbol, often deep in a long file (a header of thousands of
lines): splitting the file up to the symbol's last line made a string of every line above it.
On PyPy the lines above are skipped instead, by str.find in a loop, which its JIT compiles: on
the large tree's hits, 0.5x the time of the split. On CPython the split stays: there the loop
(or a regular expression of many lines) costs more than the split does.
"""
import sys


def skip_by_find(text, start, count):
    """The offset just after the `count`-th line feed from `start`, or -1 if there are fewer.
    """
    find = text.find
    at = start
    for _ in range(count):
        at = find("\n", at) + 1
        if at == 0:
            return -1
    return at


# How the lines above are skipped, or None to split them out as well.
SKIP = skip_by_find if sys.implementation.name == "pypy" else None


class _Tail:
    """The lines of text.split("\n", limit) from the `skipped`-th on, read as slices [a:b] with
    a >= skipped (what documents.symbol_fields, group_fields and chunk_fields read). `lines`
    are those up to the limit; the rest of the text, the split's last item, is made only if a
    slice reaches it (at `rest`, the offset after the limit-th line feed, or None if the text
    has no more)."""
    __slots__ = ("skipped", "lines", "text", "rest")

    def __init__(self, skipped, lines, text, rest):
        self.skipped = skipped
        self.lines = lines
        self.text = text
        self.rest = rest

    def __getitem__(self, index):
        if not isinstance(index, slice) or index.step is not None or index.start is None \
                or index.start < self.skipped:
            raise IndexError("only the lines from the first one kept can be read, as a slice")
        lines = self.lines
        stop = None if index.stop is None else max(index.stop - self.skipped, 0)
        if self.rest is not None and (stop is None or stop > len(lines)):
            lines.append(self.text[self.rest:])
            self.rest = None
        return lines[index.start - self.skipped:stop]


def lines_up_to(text, first, limit, skip=SKIP):
    """text.split("\n", limit), for reading slices [a:b] with a >= first - 1 only (`first`:
    the first line read, 1-based): the lines above it are skipped, not split out, and the text
    after the limit-th line feed is not copied unless read."""
    skipped = min(first - 1, limit)
    if skip is None or skipped <= 0:
        return text.split("\n", limit)
    at = skip(text, 0, skipped)
    if at < 0:   # fewer lines than that: the split is as short
        return text.split("\n", limit)
    rest = skip(text, at, limit - skipped)
    if rest < 0:   # the text ends before the limit: the split has no rest either
        return _Tail(skipped, text[at:].split("\n"), text, None)
    return _Tail(skipped, text[at:rest - 1].split("\n") if rest > at else [], text, rest)
