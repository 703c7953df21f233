"""The vantrel-search command, run end to end on a small repository in several languages."""
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import textwrap

import pytest

import vantrel_native

# The command is run from this checkout's sources, whatever copy is installed.
SOURCE_PACKAGES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "python"))
sys.path.insert(0, SOURCE_PACKAGES)
from vantrel_search.sources.graph import Resolver  # noqa: E402

FIXTURE = {
    "app/__init__.py": "",
    "app/main.py": """
        from app import util
        import app.models


        class Application:
            def run(self):
                return util.parse_config("settings.ini")
        """,
    "app/util.py": """
        import os
        from app.models import User


        def parse_config(path):
            \"\"\"Parse the configuration file into sections.\"\"\"
            with open(path) as handle:
                return handle.read().split("[")
        """,
    "app/models.py": """
        from .util import parse_config


        class Base:
            pass


        class User(Base):
            def display_name(self):
                return self.name.title()
        """,
    "web/api.ts": """
        export function requestJson(url: string): Promise<unknown> {
          return fetch(url).then((response) => response.json());
        }
        """,
    "web/client.ts": """
        import { requestJson } from './api';

        export class ApiClient {
          fetchUsers() {
            return requestJson('/users');
          }
        }
        """,
    "server/main.go": """
        package main

        import "fmt"

        func handleRequest(name string) {
        \tfmt.Println("hello", name)
        }
        """,
    "src/lib.rs": """
        mod parser;

        pub fn tokenize_input(text: &str) -> Vec<String> {
            parser::split_words(text)
        }
        """,
    "src/parser.rs": """
        pub fn split_words(text: &str) -> Vec<String> {
            text.split_whitespace().map(String::from).collect()
        }
        """,
    "native/checksum.h": """
        unsigned long checksum_bytes(const char *data, unsigned long size);
        """,
    "native/checksum.c": """
        #include "checksum.h"
        #include <stddef.h>

        unsigned long checksum_bytes(const char *data, unsigned long size) {
            unsigned long crc_total = 0;
            for (size_t i = 0; i < size; i++) crc_total = crc_total * 31 + data[i];
            return crc_total;
        }
        """,
    "README.md": "A fixture.\n",
}
LANGUAGES = {"c": 1, "cpp": 1, "go": 1, "python": 4, "rust": 2, "typescript": 2}


def _require_module_functions(tmp_path):
    """Skip while a module function the command needs is not built yet."""
    (tmp_path / "probe.py").write_text("x = 1\n")
    engine = vantrel_native.BM25Engine()
    probes = [
        lambda: vantrel_native.compute_file_hash("x"),
        lambda: vantrel_native.extract_symbols("def f(): pass\n", "python", "a.py"),
        lambda: vantrel_native.extract_imports_ast("import os\n", "python"),
        lambda: vantrel_native.extract_relationships("class A(B): pass\n", "python"),
        lambda: vantrel_native.batch_extract_tokens(["parseConfig"]),
        lambda: engine.index(["a b"]),
        lambda: engine.score("a"),
        lambda: vantrel_native.tokenize_for_search("parse config"),
        lambda: vantrel_native.jaccard_similarity_batch("a", ["a b"]),
        lambda: vantrel_native.reciprocal_rank_fusion_weighted([[("a", 1.0)]], [1.0]),
        lambda: vantrel_native.mmr_select_indices([1.0], ["a"], 1),
        lambda: vantrel_native.pagerank([("a", "b")]),
        lambda: vantrel_native.strongly_connected_components([("a", "b")]),
        lambda: vantrel_native.bfs_traversal_edges([("a", "b")], ["a"]),
        lambda: vantrel_native.extract_code_by_line_range(str(tmp_path), "probe.py", 1, 1),
    ]
    for probe in probes:
        try:
            probe()
        except NotImplementedError as error:
            pytest.skip(f"vantrel_native is missing a function: {error}")


def _write_tree(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text).lstrip("\n"))


@pytest.fixture
def repo(tmp_path):
    _require_module_functions(tmp_path)
    root = tmp_path / "repo"
    _write_tree(root, FIXTURE)
    (root / "app" / "legacy.py").write_bytes(b"# caf\xe9 in Latin-1\n")
    return root


def _env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [SOURCE_PACKAGES,
                                                      env.get("PYTHONPATH")]))
    return env


def _run(*args):
    return subprocess.run([sys.executable, "-m", "vantrel_search", *map(str, args)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=_env(),
                          timeout=300)


def _search(repo, *args, cache):
    completed = _run(repo, *args, "--json", "--cache-dir", cache)
    assert completed.returncode in (0, 1), completed.stderr
    document = json.loads(completed.stdout)
    # 0 when any query found something, 1 when none did.
    assert completed.returncode == (0 if any(_hits(document)) else 1)
    return document, completed.stderr


def _hits(out):
    return [result["hits"] for result in out["results"]]


def _top_paths(result, count=1):
    return [hit["path"] for hit in result["hits"][:count]]


def test_finds_the_expected_file_for_each_query(repo, tmp_path):
    queries = {
        "parse configuration file": "app/util.py",
        "fetch users": "web/client.ts",
        "handle request": "server/main.go",
        "tokenize input": "src/lib.rs",
        "checksum bytes": "native/checksum.c",
        "display name": "app/models.py",
    }
    out, _ = _search(repo, *queries, cache=tmp_path / "cache")
    assert [r["query"] for r in out["results"]] == list(queries)
    for result, expected in zip(out["results"], queries.values()):
        assert expected in _top_paths(result, 2), (result["query"], result["hits"])
    by_query = {r["query"]: r for r in out["results"]}
    hit = by_query["parse configuration file"]["hits"][0]
    assert hit["path"] == "app/util.py"
    assert (hit["symbol"], hit["kind"], hit["line_start"]) == ("parse_config", "function", 5)
    assert hit["code"].startswith("def parse_config(path):\n")
    # Related files: the import edges around the files of the hits.
    assert {hit["path"] for hit in by_query["tokenize input"]["hits"]} == {"src/lib.rs"}
    assert by_query["tokenize input"]["related"] == [["src/lib.rs", "src/parser.rs", "imports", 1]]


def test_summary_counts_the_repository(repo, tmp_path):
    out, _ = _search(repo, "anything", cache=tmp_path / "cache")
    summary = out["summary"]
    assert summary["files_per_language"] == LANGUAGES
    assert summary["files"] == sum(LANGUAGES.values())
    assert summary["skipped"] == {"not UTF-8": 1}
    assert summary["other_files"] == 1  # README.md
    # Symbols: Python 6 (Application, run, parse_config, Base, User, display_name),
    # TypeScript 3, Go 1, Rust 2, and checksum_bytes twice: its prototype in the header and its
    # definition.
    assert summary["symbols"] == 14
    # main -> util, models; util -> models; models -> util; client -> api; lib -> parser;
    # checksum.c -> checksum.h
    assert summary["import_edges"] == 7
    assert ["app/models.py", "app/util.py"] in summary["import_cycles"]
    top = [entry["path"] for entry in summary["top_files"]]
    assert top[0] in ("app/models.py", "app/util.py")


def test_second_run_parses_nothing_and_changes_show_at_once(repo, tmp_path):
    cache = tmp_path / "cache"
    first, _ = _search(repo, "parse", cache=cache)
    files = first["summary"]["files"]
    assert (first["summary"]["parsed"], first["summary"]["from_cache"]) == (files, 0)

    second, _ = _search(repo, "parse", cache=cache)
    assert (second["summary"]["parsed"], second["summary"]["from_cache"]) == (0, files)
    assert _hits(second) == _hits(first)

    with open(repo / "app" / "util.py", "a") as handle:
        handle.write("\n\ndef rotate_secret_keys():\n    return 42\n")
    (repo / "web" / "api.ts").unlink()
    (repo / "server" / "worker.go").write_text("package main\n\nfunc drainQueue() {}\n")
    third, _ = _search(repo, "rotate secret keys", "request json", "drain queue", cache=cache)
    summary = third["summary"]
    assert (summary["parsed"], summary["from_cache"]) == (2, files - 2)
    assert summary["files_per_language"]["typescript"] == 1
    rotate, request, drain = third["results"]
    assert rotate["hits"][0]["symbol"] == "rotate_secret_keys"
    assert all(hit["path"] != "web/api.ts" for hit in request["hits"])
    assert drain["hits"][0]["path"] == "server/worker.go"


def _garbage(path):
    path.write_bytes(b"this is not a database" * 100)


def _foreign(path):
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE notes (body TEXT)")
    db.commit()
    db.close()


def _old_format(path):
    db = sqlite3.connect(path)
    db.execute("UPDATE meta SET value = '0' WHERE key = 'format'")
    db.commit()
    db.close()


def _bad_row(path):
    db = sqlite3.connect(path)
    db.execute("UPDATE entries SET payload = '[1, 2'")
    db.commit()
    db.close()


@pytest.mark.parametrize("damage", [_garbage, _foreign, _old_format, _bad_row])
def test_damaged_or_foreign_cache_is_rebuilt_with_a_warning(repo, tmp_path, damage):
    cache = tmp_path / "cache"
    first, _ = _search(repo, "parse configuration", cache=cache)
    database = cache / "extractions.sqlite3"
    if damage in (_garbage, _foreign):
        database.unlink()
    damage(database)
    # The stored index would answer without reading the extraction cache.
    shutil.rmtree(cache / "indexes")

    second, stderr = _search(repo, "parse configuration", cache=cache)
    warnings = [line for line in stderr.splitlines() if "warning" in line]
    assert len(warnings) == 1 and "discarding cache" in warnings[0], stderr
    assert second["summary"]["parsed"] == first["summary"]["files"]
    assert _hits(second) == _hits(first)

    third, stderr = _search(repo, "parse configuration", cache=cache)
    assert "warning" not in stderr
    assert third["summary"]["parsed"] == 0


def test_runs_on_vantrel_native_alone_with_one_warning(repo, tmp_path):
    # A build without the command's extraction module: its import fails.
    code = ("import sys; sys.modules['_vantrel_search'] = None\n"
            "from vantrel_search.cli import main\n"
            "sys.exit(main(sys.argv[1:]))\n")
    completed = subprocess.run(
        [sys.executable, "-c", code, str(repo), "parse configuration file", "--json",
         "--cache-dir", str(tmp_path / "cache")],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=_env(), timeout=300)
    assert completed.returncode == 0, completed.stderr
    warnings = [line for line in completed.stderr.splitlines() if "warning" in line]
    assert len(warnings) == 1 and "_vantrel_search" in warnings[0], completed.stderr
    out = json.loads(completed.stdout)
    assert out["summary"]["symbols"] == 12  # no C or C++ definitions
    assert _top_paths(out["results"][0]) == ["app/util.py"]
    # The module's own run does not read what the fallback stored.
    again, _ = _search(repo, "parse configuration file", cache=tmp_path / "cache")
    assert again["summary"]["symbols"] == 14


def test_two_runs_at_once_share_one_cache(repo, tmp_path):
    cache = tmp_path / "cache"
    command = [sys.executable, "-m", "vantrel_search", str(repo), "parse", "--json",
               "--cache-dir", str(cache), "--jobs", "1"]
    runs = [subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=_env(), text=True) for _ in range(2)]
    outputs = [run.communicate(timeout=300) for run in runs]
    assert [run.returncode for run in runs] == [0, 0], outputs
    assert all("warning" not in err for _out, err in outputs)
    after, stderr = _search(repo, "parse", cache=cache)
    assert after["summary"]["parsed"] == 0 and not stderr
    assert _hits(after) == _hits(json.loads(outputs[0][0]))


def test_no_cache_leaves_no_database(repo, tmp_path):
    cache = tmp_path / "cache"
    completed = _run(repo, "parse", "--json", "--no-cache", "--cache-dir", cache)
    assert completed.returncode == 0, completed.stderr
    assert not cache.exists()


def test_skips_large_files_and_prints_a_readable_report(repo, tmp_path):
    (repo / "big.py").write_text("x = 1\n" * 200)
    completed = _run(repo, "parse configuration", "--cache-dir", tmp_path / "cache",
                     "--max-file-bytes", 1000)
    assert completed.returncode == 0, completed.stderr
    text = completed.stdout
    assert "== parse configuration" in text
    assert "1. app/util.py:5-8  function parse_config" in text
    assert "   | def parse_config(path):" in text
    assert "skipped: 1 not UTF-8, 1 too large" in text
    assert "import cycles: 1" in text


@pytest.mark.parametrize("make, message, status", [
    (lambda tmp: tmp / "absent", "path not found", 2),
    (lambda tmp: (tmp / "file.py").write_text("x = 1\n") and tmp / "file.py",
     "not a directory", 2),
    (lambda tmp: (tmp / "docs").mkdir() or tmp / "docs", "no source files", 1),
])
def test_bad_paths_fail_with_one_line(tmp_path, make, message, status):
    completed = _run(make(tmp_path), "query", "--cache-dir", tmp_path / "cache")
    assert completed.returncode == status
    assert completed.stdout == ""
    lines = completed.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("vantrel-search: error: ")
    assert message in lines[0]


def test_console_command_is_installed():
    command = os.path.join(os.path.dirname(sys.executable), "vantrel-search")
    if not os.path.exists(command):
        pytest.skip("the package is not installed into this environment")
    completed = subprocess.run([command, "--help"], stdout=subprocess.PIPE, text=True)
    assert completed.returncode == 0
    assert "usage: vantrel-search" in completed.stdout


RESOLVER_FILES = {
    "pkg/__init__.py": "python", "pkg/core.py": "python", "pkg/sub/__init__.py": "python",
    "pkg/sub/deep.py": "python", "other/core.py": "python", "tools/pkg/core.py": "python",
    "web/app.ts": "typescript", "web/util/index.ts": "typescript", "web/api.js": "javascript",
    "web/types.ts": "typescript",
    "svc/main.go": "go", "svc/store/db.go": "go", "svc/store/cache.go": "go",
    "svc/store/db_test.go": "go",
    "src/lib.rs": "rust", "src/net.rs": "rust", "src/net/tcp.rs": "rust", "src/io/mod.rs": "rust",
    "inc/a.h": "cpp", "inc/sys/types.h": "cpp", "lib/a.c": "c", "lib/a.h": "cpp",
    "x/sys/types.h": "cpp",
}


@pytest.mark.parametrize("importer, name, expected", [
    # Python: dotted names by path suffix, objects after the module dropped, relative imports.
    ("pkg/sub/deep.py", "pkg.core", ["pkg/core.py"]),
    ("pkg/sub/deep.py", "pkg.core.Thing", ["pkg/core.py"]),
    ("pkg/sub/deep.py", "pkg.sub", ["pkg/sub/__init__.py"]),
    ("pkg/sub/deep.py", ".", ["pkg/sub/__init__.py"]),
    ("pkg/sub/deep.py", "..core", ["pkg/core.py"]),
    ("pkg/sub/deep.py", "os", []),
    # Of two files matching 'pkg/core.py', the one nearer the importer wins.
    ("tools/run.py", "pkg.core", ["tools/pkg/core.py"]),
    # JavaScript and TypeScript: relative specifiers only, with extensions and index files.
    ("web/app.ts", "./util", ["web/util/index.ts"]),
    ("web/app.ts", "./api", ["web/api.js"]),
    ("web/app.ts", "./types.js", ["web/types.ts"]),
    ("web/app.ts", "react", []),
    ("web/app.ts", "../../outside", []),
    # Go: the package folder by import-path suffix, all its files but tests.
    ("svc/main.go", "example.com/svc/store", ["svc/store/cache.go", "svc/store/db.go"]),
    ("svc/main.go", "fmt", []),
    # Rust: mod declarations beside the module, a folder for non-root modules.
    ("src/lib.rs", "net", ["src/net.rs"]),
    ("src/lib.rs", "io", ["src/io/mod.rs"]),
    ("src/net.rs", "tcp", ["src/net/tcp.rs"]),
    ("src/lib.rs", "std", []),
    # C: beside the includer first, then by path suffix.
    ("lib/a.c", "a.h", ["lib/a.h"]),
    ("lib/a.c", "sys/types.h", ["inc/sys/types.h"]),
    ("lib/a.c", "stdio.h", []),
])
def test_import_resolution(importer, name, expected):
    files = dict(RESOLVER_FILES)
    files.setdefault(importer, RESOLVER_FILES.get(importer) or
                     {"py": "python", "ts": "typescript"}[importer.rsplit(".", 1)[1]])
    language = files[importer]
    assert sorted(Resolver(files).resolve(importer, language, name)) == expected


@pytest.mark.parametrize("text, expected", [
    # 'from <package> import <module>' leads to the module, not to the package's __init__.py.
    ("from . import core\n", ["pkg/sub/__init__.py"]),
    ("from .. import core\n", ["pkg/core.py"]),
    ("from .. import core as c, sub\n", ["pkg/core.py", "pkg/sub/__init__.py"]),
    ("from pkg import (\n    core,  # the core\n    Thing,\n)\n", ["pkg/__init__.py", "pkg/core.py"]),
    ("from pkg import core, \\\n    sub\n", ["pkg/core.py", "pkg/sub/__init__.py"]),
    # Names that are not modules of the package (or a star) keep the edge to __init__.py.
    ("from .. import Thing\n", ["pkg/__init__.py"]),
    ("from pkg import *\n", ["pkg/__init__.py"]),
    ("import pkg\n", ["pkg/__init__.py"]),
])
def test_python_from_import_reaches_the_module(text, expected):
    files = dict(RESOLVER_FILES, **{"pkg/sub/user.py": "python"})
    resolver = Resolver(files, {"pkg/sub/user.py": text})
    name = text.split()[1]
    assert sorted(resolver.resolve("pkg/sub/user.py", "python", name)) == expected


@pytest.mark.parametrize("text, limit, expected", [
    ("", 100, []),
    ("a", 100, [(1, 1, "a")]),
    ("a\n", 100, [(1, 1, "a\n")]),
    ("a\nb\nc", 100, [(1, 2, "a\nb\n"), (3, 3, "c")]),
    ("a\nb\nc\n", 100, [(1, 2, "a\nb\n"), (3, 3, "c\n")]),
    ("\n\n\n\nx\n", 100, [(5, 5, "x\n")]),      # blank windows give no chunk, lines still count
    ("a\nb\nc\n", 3, [(1, 2, "a\nb")]),           # only the first characters are chunked
])
def test_chunks_number_their_lines(monkeypatch, text, limit, expected):
    from vantrel_search.ranking import search
    monkeypatch.setattr(search, "CHUNK_LINES", 2)
    assert list(search._chunks(text, limit)) == expected


@pytest.mark.parametrize("text, expected", [
    ("int x;\n", None),
    ('#include "a.h"\nint f(void) { return 1; }\n', '#include "a.h"\n'),
    ("#include <a.h>\n#if X\n#  include <b.h>\n#endif\nint y;\n", "#include <a.h>\n#if X\n#  include <b.h>\n"),
    ("#include \\\n  <a.h>\nint y;\n", "#include \\\n  <a.h>\n"),
    ("#include \\\r\n  <a.h>\r\nint y;\r\n", "#include \\\r\n  <a.h>\r\n"),
    ("int y;\n#include <a.h>", "int y;\n#include <a.h>"),
])
def test_include_prefix_keeps_every_include_line(text, expected):
    from vantrel_search.sources.extraction import include_prefix
    assert include_prefix(text) == expected
