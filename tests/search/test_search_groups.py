"""Groups: runs of a C or C++ file's one-line definitions folded into one search document, and
hits on them that name the member the query matches and that member's line."""
import os
import sys
import textwrap

import pytest

import vantrel_native

SOURCE_PACKAGES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "python"))
sys.path.insert(0, SOURCE_PACKAGES)
from vantrel_search.ranking import documents  # noqa: E402
from search_fixtures import index_over  # noqa: E402

try:
    import _vantrel_search
except ImportError:
    _vantrel_search = None

HEADER = textwrap.dedent("""\
    /* flush values */
    #define Z_NO_FLUSH 0
    #define Z_PARTIAL_FLUSH 1
    #define Z_SYNC_FLUSH 2

    /* return codes: what a call reports */
    #define Z_OK 0
    #define Z_STREAM_END 1
    #define Z_NEED_DICT 2

    enum color {
      RED,
      GREEN = 2, /* green */
      BLUE
    };

    int deflateSetHeader(int strm, int head);
    unsigned long deflateBound(int strm, unsigned long source_length);
    #define SWAP_BYTES(x) do { \\
        x = (x >> 8) | (x << 8); \\
      } while (0)
    """)


def _symbol(name, kind, start, end=None, parent=None):
    return [name, kind, start, start if end is None else end, f"#define {name}", None, parent,
            "public", "implementation", None]


def _units(path, records):
    symbols = list(enumerate(records))
    return [[record[0] for _position, record in unit]
            for unit in documents.units_of(path, symbols)]


MANY = [_symbol(f"M{i}", "macro", i + 1) for i in range(documents.FOLD_MEMBERS + 2)]


@pytest.mark.parametrize("path, records, expected", [
    # A run of one-line macros, the blank and comment lines between them included.
    ("a.h", [_symbol("A", "macro", 1), _symbol("B", "macro", 2), _symbol("C", "macro", 5)],
     [["A", "B", "C"]]),
    # Too far apart, a different kind, or a definition with a body: a run ends.
    ("a.h", [_symbol("A", "macro", 1), _symbol("B", "macro", 2),
             _symbol("C", "macro", 3 + documents.FOLD_GAP + 1)], [["A", "B"], ["C"]]),
    ("a.c", [_symbol("A", "macro", 1), _symbol("f", "prototype", 2), _symbol("B", "macro", 3)],
     [["A"], ["f"], ["B"]]),
    ("a.h", [_symbol("A", "macro", 1), _symbol("B", "macro", 2, 8), _symbol("C", "macro", 9)],
     [["A"], ["B"], ["C"]]),
    # An enum's constants fold, those of two enums apart; the enum stays a document.
    ("a.hpp", [_symbol("e", "enum", 1, 4), _symbol("X", "enumerator", 2, parent="e"),
               _symbol("Y", "enumerator", 3, parent="e"),
               _symbol("f", "enum", 5, 7), _symbol("Z", "enumerator", 6, parent="f")],
     [["e"], ["X", "Y"], ["f"], ["Z"]]),
    # A definition with another nested in it is not folded.
    ("a.h", [_symbol("A", "macro", 1), _symbol("B", "macro", 2, 3), _symbol("C", "macro", 3)],
     [["A"], ["B"], ["C"]]),
    # Groups are bounded in members.
    ("a.h", MANY, [[r[0] for r in MANY[:documents.FOLD_MEMBERS]],
                   [r[0] for r in MANY[documents.FOLD_MEMBERS:]]]),
    # Other languages never fold.
    ("a.py", [_symbol("A", "macro", 1), _symbol("B", "macro", 2)], [["A"], ["B"]]),
])
def test_runs_of_short_definitions_fold(path, records, expected):
    assert _units(path, records) == expected


@pytest.fixture(scope="module")
def index(tmp_path_factory):
    if _vantrel_search is None:
        pytest.skip("the command's extension module is not built")
    texts = {"zlib_like.h": HEADER, "other.py": "def sync_flush_all():\n    return 1\n"}
    languages = {path: "cpp" if path.endswith(".h") else "python" for path in texts}
    return index_over(tmp_path_factory.mktemp("groups"), texts, languages,
                      _vantrel_search.extract)


def test_header_documents_are_groups_and_single_definitions(index):
    header = [d for d in index.documents if d.path == "zlib_like.h" and d.kind is not None]
    shown = [(d.line_start, d.line_end, [n for _p, n in d.members] if d.members else d.name)
             for d in header]
    assert (2, 9, ["Z_NO_FLUSH", "Z_PARTIAL_FLUSH", "Z_SYNC_FLUSH", "Z_OK", "Z_STREAM_END",
                   "Z_NEED_DICT"]) in shown
    assert (12, 14, ["RED", "GREEN", "BLUE"]) in shown
    assert (17, 18, ["deflateSetHeader", "deflateBound"]) in shown
    assert (19, 21, "SWAP_BYTES") in shown


@pytest.mark.parametrize("query, symbol, line, parent", [
    ("Z_NEED_DICT", "Z_NEED_DICT", 9, None),     # named: the member, not the group's first
    ("need dictionary", "Z_NEED_DICT", 9, None),
    ("stream end", "Z_STREAM_END", 8, None),
    ("GREEN color", "GREEN", 13, "color"),
    ("deflateSetHeader", "deflateSetHeader", 17, None),
    ("bound of the source length", "deflateBound", 18, None),
    ("swap bytes", "SWAP_BYTES", 19, None),   # a macro with a body: a document of its own
])
def test_a_hit_on_a_group_names_its_best_member_and_its_line(index, query, symbol, line,
                                                              parent):
    hit = index.query(query, 3, 0, {})["hits"][0]
    assert (hit["path"], hit["symbol"], hit["line_start"], hit["parent"]) == \
        ("zlib_like.h", symbol, line, parent)
    if symbol != "SWAP_BYTES":
        assert hit["line_end"] == line
        assert hit["code"] == HEADER.split("\n")[line - 1] + "\n"
        assert hit["group"]["line_start"] <= line <= hit["group"]["line_end"]
        assert hit["why"]["terms"]
    else:
        assert (hit["line_end"], "group" in hit) == (21, False)


def test_the_named_prior_reaches_a_member_of_a_group(index):
    document = next(d for d in index.documents if d.members and d.line_start == 2)
    assert document.is_named("Z_SYNC_FLUSH") and not document.is_named("Z_SYNC")
    assert index.priors.of(document, "Z_SYNC_FLUSH") > index.priors.of(document, "sync")


def test_the_live_index_folds_a_changed_header_alike(tmp_path, monkeypatch):
    if _vantrel_search is None:
        pytest.skip("the command's extension module is not built")
    from vantrel_search.index import indexer, live, watch
    monkeypatch.setattr(live, "make_watcher",
                        lambda root, warn, every=False: watch.ScanWatcher(root))
    root = tmp_path / "repo"
    root.mkdir()
    (root / "zlib_like.h").write_text(HEADER)
    options = indexer.Options(path=str(root), cache_dir=str(tmp_path / "cache"), quiet=True,
                              jobs=1)
    index = live.LiveIndex(vantrel_native, options, warn=lambda message: None)
    try:
        (root / "zlib_like.h").write_text(HEADER.replace("#define Z_OK 0",
                                                         "#define Z_BUF_ERROR (-5)"))
        hit = index.query("buffer error", 3, 0, {})["hits"][0]
        assert (hit["symbol"], hit["line_start"], hit["group"]["members"]) == \
            ("Z_BUF_ERROR", 7, 6)
    finally:
        index.close()


@pytest.mark.parametrize("text", ["", "\n", "a", "a\n", "a\nb", "a\n\nb\n", "\n\nx\ny"])
def test_lines_by_offset_are_the_split_lines(text):
    # Documents take their text from these; a line or range that differs would index
    # (and show) the wrong lines.
    split = documents.split_lines(text)
    lines = documents.Lines(text)
    assert [lines[i] for i in range(len(lines))] == split
    for first in range(1, len(split) + 2):
        for last in range(first - 1, len(split) + 3):
            assert lines.span(first, last) == "\n".join(split[first - 1:last])
    assert lines.text_of(((1, 1), (3, 9))) == documents._text_of(split, ((1, 1), (3, 9)))
