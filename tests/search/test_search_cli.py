"""The command line of vantrel-search: the order of query and path, filters, vimgrep output,
colour and the related subcommand, on the repository of test_search."""
import json
import os
import re
import subprocess
import sys

import pytest

from test_search import FIXTURE, SOURCE_PACKAGES, _env, _require_module_functions, _write_tree
from vantrel_search.cli import command as cli, output
from vantrel_search.sources import filters


@pytest.fixture
def repo(tmp_path):
    _require_module_functions(tmp_path)
    root = tmp_path / "repo"
    _write_tree(root, FIXTURE)
    return root


def _run(*args, cwd=None, env=None):
    return subprocess.run([sys.executable, "-m", "vantrel_search", *map(str, args)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          env=env or _env(), cwd=cwd, timeout=300)


# -- where the query and the path go ---------------------------------------------------------------

@pytest.mark.parametrize("argv, path, queries", [
    (["parse config"], ".", ["parse config"]),
    (["parse config", "repo"], "repo", ["parse config"]),
    (["repo", "parse config"], "repo", ["parse config"]),          # the older order
    (["repo", "parse", "fetch users"], "repo", ["parse", "fetch users"]),
    (["-e", "parse", "-e", "fetch users", "repo"], "repo", ["parse", "fetch users"]),
    (["-e", "parse"], ".", ["parse"]),
    (["parse", "-e", "fetch", "repo"], "repo", ["parse", "fetch"]),
    (["repo", "other"], "other", ["repo"]),                        # both folders: query first
    (["gone/dir", "parse"], "gone/dir", ["parse"]),                # the path is the missing one
    (["parse", "gone"], "gone", ["parse"]),
    (["parse", "--json", "repo"], "repo", ["parse"]),              # options between words
])
def test_query_and_path_in_either_order(tmp_path, monkeypatch, argv, path, queries):
    (tmp_path / "repo").mkdir()
    (tmp_path / "other").mkdir()
    monkeypatch.chdir(tmp_path)
    args = cli.parse_arguments(argv)
    assert (args.path, args.queries) == (path, queries)


@pytest.mark.parametrize("argv, message", [
    ([], "no query given"),
    (["./repo"], "no query given"),
    (["parse", "--lang", "cobol"], "unknown language 'cobol'"),
    (["parse", "--path", "src/[ab"], "unclosed '['"),
    (["parse", "--path", "[z-a].c"], "bad path glob"),
    (["parse", "--json", "--format", "vimgrep"], "do not go together"),
    (["parse", "--format", "xml"], "invalid choice"),
    (["related"], "FILE[:LINE]"),
    (["related", "app/util.py:0"], "line numbers start at 1"),
])
def test_usage_errors(tmp_path, monkeypatch, capsys, argv, message):
    (tmp_path / "repo").mkdir()
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit) as stopped:
        cli.parse_arguments(argv)
    assert stopped.value.code == 2
    assert message in capsys.readouterr().err


def test_query_from_inside_a_package_folder(repo, tmp_path):
    completed = _run("parse configuration", "--json", "--cache-dir", tmp_path / "cache",
                     cwd=repo / "app")
    assert completed.returncode == 0, completed.stderr
    out = json.loads(completed.stdout)
    assert out["summary"]["repository"] == os.path.realpath(repo / "app")
    assert out["results"][0]["hits"][0]["path"] == "util.py"


# -- filters ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("options, allowed", [
    (["--lang", "typescript"], {"web/api.ts", "web/client.ts"}),
    (["--lang", "go,rust"], {"server/main.go", "src/lib.rs", "src/parser.rs"}),
    (["--path", "app/**"], {"app/main.py", "app/util.py", "app/models.py"}),
    (["--path", "*.rs"], {"src/lib.rs", "src/parser.rs"}),
    (["--lang", "python", "--path", "!app/util.py"], {"app/main.py", "app/models.py"}),
])
def test_filters_keep_only_matching_hits(repo, tmp_path, options, allowed):
    # Each query matches files of several languages; the filter keeps the allowed ones.
    completed = _run(repo, "parse request fetch split words", "-n", "10", "--json",
                     "--cache-dir", tmp_path / "cache", *options)
    assert completed.returncode == 0, completed.stderr
    paths = {hit["path"] for hit in json.loads(completed.stdout)["results"][0]["hits"]}
    assert paths and paths <= allowed, paths


@pytest.mark.parametrize("glob, path, expected", [
    ("*.py", "a/b/c.py", True),
    ("src/*.rs", "src/a.rs", True),
    ("src/*.rs", "src/b/a.rs", False),
    ("src/*.rs", "x/src/a.rs", False),
    ("src/**", "src/b/a.rs", True),
    ("src/", "src/b/a.rs", True),
    ("**/test_*.py", "test_a.py", True),
    ("util.py", "app/util.py", True),
    ("util.py", "app/util.pyi", False),
    ("a?.go", "a1.go", True),
    ("[!x]*.h", "xy.h", False),
    ("[[x].h", "[.h", True),                  # '[' inside a set is itself
])
def test_path_globs(glob, path, expected):
    assert filters.path_filter(globs=[glob])(path) is expected


# -- output ----------------------------------------------------------------------------------------

VIMGREP = re.compile(r"^(?P<path>[^:\n]+):(?P<line>[1-9][0-9]*):(?P<column>[1-9][0-9]*):"
                     r"(?P<text>.*)$")


def _read_vimgrep(text):
    """The (path, line, column, text) records of vimgrep output; fails on any other line."""
    records = []
    for line in text.splitlines():
        match = VIMGREP.match(line)
        assert match, line
        records.append((match["path"], int(match["line"]), int(match["column"]), match["text"]))
    return records


def test_vimgrep_lines_point_at_the_hits(repo, tmp_path):
    completed = _run("-e", "parse configuration", "-e", "display name", repo, "--format",
                     "vimgrep", "-n", "3", "--cache-dir", tmp_path / "cache")
    assert completed.returncode == 0, completed.stderr
    records = _read_vimgrep(completed.stdout)
    assert len(records) <= 6 and records
    for path, line, column, text in records:
        source = open(path).read().split("\n")
        assert source[line - 1] == text       # the path opens from here, the line is the hit's
        assert 1 <= column <= max(1, len(text))
    first = records[0]
    assert first[0] == os.path.join(str(repo), "app/util.py")
    assert (first[1], first[2], first[3]) == (5, 5, "def parse_config(path):")


@pytest.mark.parametrize("color, no_color, tty, coloured", [
    ("auto", None, True, True),
    ("auto", "1", True, False),
    ("auto", None, False, False),
    ("never", None, True, False),
    ("always", "1", False, True),
])
def test_colour_only_where_wanted(monkeypatch, color, no_color, tty, coloured):
    class Stream:
        def isatty(self):
            return tty

    monkeypatch.delenv("NO_COLOR", raising=False)
    monkeypatch.setenv("TERM", "xterm")
    if no_color:
        monkeypatch.setenv("NO_COLOR", no_color)
    style = output.Style.for_stream(Stream(), color)
    assert (style("path", "a.py") != "a.py") is coloured


def test_text_output_is_plain_through_a_pipe(repo, tmp_path):
    def hits(*options):
        completed = _run("parse configuration", repo, "--no-summary", "--cache-dir",
                         tmp_path / "cache", *options)
        assert completed.returncode == 0, completed.stderr
        return re.sub(r"\(\d+\.\d ms\)", "", completed.stdout)

    plain, forced = hits(), hits("--color", "always")
    assert "\x1b[" not in plain and "\x1b[" in forced
    assert re.sub(r"\x1b\[[0-9;]*m", "", forced) == plain


# -- related ---------------------------------------------------------------------------------------

def test_related_to_a_line(repo, tmp_path):
    completed = _run("related", "app/util.py:6", "--json", "--cache-dir", tmp_path / "cache",
                     cwd=repo)
    assert completed.returncode == 0, completed.stderr
    answer = json.loads(completed.stdout)
    assert answer["path"] == "app/util.py" and answer["line"] == 6
    assert answer["symbol"]["name"] == "parse_config"
    linked = {(entry["path"], entry["relation"]) for entry in answer["files"]}
    assert ("app/models.py", "imports") in linked
    assert ("app/main.py", "imported_by") in linked
    assert {entry["hops"] for entry in answer["files"]} <= {1, 2}
    assert all(hit["path"] != "app/util.py" or hit["line_start"] != 5
               for hit in answer["similar"])

    # An absolute path below the current folder: the current folder is the repository.
    text = _run("related", repo / "app" / "util.py", "--cache-dir", tmp_path / "cache",
                cwd=repo)
    assert text.returncode == 0, text.stderr
    assert "== related to app/util.py" in text.stdout
    assert "     app/models.py  (app/util.py imports it, 1 hop)" in text.stdout


@pytest.mark.parametrize("place, message", [
    ("app/util.py:99", "past its end"),
    ("app/absent.py", "does not exist"),
    ("README.md", "not a source file"),
])
def test_related_to_a_bad_place_fails_with_one_line(repo, tmp_path, place, message):
    completed = _run("related", place, "--root", repo, "--cache-dir", tmp_path / "cache",
                     cwd=repo)
    assert completed.returncode == 2
    lines = completed.stderr.splitlines()
    assert len(lines) == 1 and message in lines[0], completed.stderr


def test_sources_on_path():
    # The command under test is this checkout's, not an installed copy.
    assert cli.__file__.startswith(SOURCE_PACKAGES)
