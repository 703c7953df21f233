"""The lines a hit's why reads of a file (text_lines.py) are those that splitting the whole file
gives, whether the lines above are skipped or split out too."""
import os
import sys

import pytest

SOURCE_PACKAGES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "python"))
sys.path.insert(0, SOURCE_PACKAGES)
from vantrel_search.ranking import text_lines  # noqa: E402

TEXTS = {
    "empty": "",
    "one line without a line feed": "int x;",
    "a last line feed": "a\nb\nc\n",
    "no last line feed": "a\nb\nc",
    "blank lines and carriage returns": "\n\nfirst\r\n\r\n  second\n\n",
    "only line feeds": "\n" * 7,
    "long": "".join(f"line {number}\n" for number in range(300)) + "tail",
    "non-ASCII": "é\n\u2028ü\nß\n",
}


@pytest.mark.parametrize("skip", [text_lines.skip_by_find, None])
@pytest.mark.parametrize("name", TEXTS)
def test_the_slices_read_are_the_whole_splits(name, skip):
    text = TEXTS[name]
    count = text.count("\n")
    for limit in sorted({0, 1, 2, 3, count, count + 2, 257, 299, 300, 301}):
        whole = text.split("\n", limit)
        for first in sorted({1, 2, 3, limit, limit + 1, count + 1, count + 3, 129, 300}):
            lines = text_lines.lines_up_to(text, first, limit, skip)
            for start in range(max(first - 1, 0), min(limit, count) + 3):
                for stop in (start - 1, start, start + 1, start + 2, limit, limit + 1, None):
                    assert lines[start:stop] == whole[start:stop], (limit, first, start, stop)


@pytest.mark.parametrize("text, start, count, expected", [
    ("a\nb\nc\n", 0, 0, 0), ("a\nb\nc\n", 0, 2, 4), ("a\nb\nc\n", 2, 2, 6),
    ("a\nb\nc\n", 0, 4, -1), ("abc", 0, 1, -1), ("\n" * 70000, 0, 65537, 65537),
])
def test_skipping_lines_finds_the_offset_after_the_last_line_feed(text, start, count,
                                                                 expected):
    assert text_lines.skip_by_find(text, start, count) == expected


def test_reading_above_the_first_line_kept_is_refused():
    lines = text_lines.lines_up_to("a\nb\nc\nd\n", 3, 4, text_lines.skip_by_find)
    with pytest.raises(IndexError):
        lines[1:3]
