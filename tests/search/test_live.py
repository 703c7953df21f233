"""The live index: changes on disk show in the next query, whichever way they are noticed, and
what it keeps current (the import graph, the summary) matches a fresh build."""
import os
import shutil

import pytest

import vantrel_native
from test_search import FIXTURE, _require_module_functions, _write_tree
from vantrel_search.index import indexer, live, watch
from vantrel_search.sources.graph import build_import_edges


@pytest.fixture
def repo(tmp_path):
    _require_module_functions(tmp_path)
    root = tmp_path / "repo"
    _write_tree(root, FIXTURE)
    return root


@pytest.fixture(params=[("inotify", "built"), ("scan", "built"), ("inotify", "restored"),
                        ("scan", "restored")], ids="-".join)
def make_live(request, tmp_path, monkeypatch):
    watcher, start = request.param
    if watcher == "scan":
        monkeypatch.setattr(live, "make_watcher",
                            lambda root, warn, every=False: watch.ScanWatcher(root))
    made = []

    def make(root, **overrides):
        options = indexer.Options(path=str(root), cache_dir=str(tmp_path / "cache"),
                                  quiet=True, jobs=1, **overrides)
        if start == "restored":
            # A first start stores the index; this one reads it back.
            live.LiveIndex(vantrel_native, options, warn=lambda message: None,
                           watch=False).close()
        index = live.LiveIndex(vantrel_native, options, warn=lambda message: None)
        assert index.restored == (start == "restored")
        made.append(index)
        return index

    yield make
    for index in made:
        index.close()


def _top(index, query, count=1):
    return [hit["path"] for hit in index.query(query, 5, 4, {})["hits"][:count]]


def _everywhere(index, query):
    return {hit["path"] for hit in index.query(query, 20, 4, {})["hits"]}


def _fresh_graph(index):
    return build_import_edges(index.files, {p: index.payloads[p]["imports"]
                                            for p in index.files}, index.texts)


def _check_matches_a_fresh_build(index):
    edges, unresolved = _fresh_graph(index)
    assert index.graph.edges == edges
    assert index.graph.unresolved == unresolved


def _add_file(root):
    _write_tree(root, {"app/audit.py": "from app.util import parse_config\n\n"
                                       "def record_audit_trail():\n    return 1\n"})
    return "record audit trail", {"app/audit.py"}


def _modify_file(root):
    with open(root / "server" / "main.go", "a") as handle:
        handle.write("\nfunc drainWorkQueue() {}\n")
    return "drain work queue", {"server/main.go"}


def _new_folder(root):
    _write_tree(root, {"lib/deep/inner/stream.rs": "pub fn compress_stream_block() {}\n"})
    return "compress stream block", {"lib/deep/inner/stream.rs"}


def _replace_by_rename(root):
    # How many editors save: write a new file, rename it over the old one.
    (root / "web" / ".api.ts.swp").write_text(
        "export function encodeFormPayload(x: string) { return x; }\n")
    os.replace(root / "web" / ".api.ts.swp", root / "web" / "api.ts")
    return "encode form payload", {"web/api.ts"}


@pytest.mark.parametrize("change", [_add_file, _modify_file, _new_folder, _replace_by_rename])
def test_a_change_shows_in_the_next_query(repo, make_live, change):
    index = make_live(repo)
    query, expected = change(repo)
    assert set(_top(index, query)) == expected
    _check_matches_a_fresh_build(index)
    # The same answer once the changes are folded into a new base.
    index._rebuild_when_idle()
    assert index.delta is None and not index.masked
    assert set(_top(index, query)) == expected


@pytest.mark.parametrize("remove, gone", [
    (lambda root: (root / "app" / "util.py").unlink(), {"app/util.py"}),
    (lambda root: shutil.rmtree(root / "src"), {"src/lib.rs", "src/parser.rs"}),
    (lambda root: os.rename(root / "web", root / ".web-old"), {"web/api.ts", "web/client.ts"}),
    (lambda root: (root / "app" / "util.py").write_bytes(b"\xff\xfe not text"),
     {"app/util.py"}),
])
def test_removed_files_leave_the_answers(repo, make_live, remove, gone):
    index = make_live(repo)
    assert _everywhere(index, "parse config tokenize input fetch request json") & gone
    remove(repo)
    assert not _everywhere(index, "parse config tokenize input fetch request json") & gone
    assert not set(index.files) & gone
    _check_matches_a_fresh_build(index)


def test_touching_a_file_reparses_nothing(repo, make_live):
    index = make_live(repo)
    before = index.parsed_total
    os.utime(repo / "app" / "util.py")
    assert index.refresh() == (set(), set())
    assert index.parsed_total == before and index.delta is None


def test_many_changes_rebuild_the_base(repo, make_live, monkeypatch):
    monkeypatch.setattr(live, "REBUILD_FILES", 3)
    index = make_live(repo)
    words = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot"]
    _write_tree(repo, {f"gen/{word}.py": f"def generated_{word}_helper():\n    pass\n"
                       for word in words})
    assert _top(index, "generated echo helper") == ["gen/echo.py"]
    assert index.delta is None and not index.masked   # folded at once
    assert index.report()["files"] == len(index.files) == 17


def test_summary_follows_the_disk(repo, make_live):
    index = make_live(repo, max_file_bytes=5000)
    first = index.report()
    (repo / "app" / "models.py").unlink()
    report = index.report()
    assert report["files"] == first["files"] - 1
    assert report["files_per_language"]["python"] == first["files_per_language"]["python"] - 1
    assert report["import_cycles"] == []     # the cycle went with models.py
    assert report["import_edges"] == len(_fresh_graph(index)[0])
    # A file grown past the size limit is counted with its bytes.
    (repo / "app" / "main.py").write_text("x = 1\n" * 1000)
    report = index.report()
    assert report["skipped"]["too large"] == 1
    assert report["skipped_bytes"] == {"too large": 6000}
    assert report["max_file_bytes"] == 5000


def test_queries_with_a_path_filter(repo, make_live):
    index = make_live(repo)
    with open(repo / "app" / "main.py", "a") as handle:
        handle.write("\n\ndef fetch_remote_users():\n    pass\n")
    only_ts = index.query("fetch users", 5, 4, {}, path_filter=lambda p: p.endswith(".ts"))
    assert {hit["path"] for hit in only_ts["hits"]} <= {"web/client.ts", "web/api.ts"}
    assert only_ts["hits"][0]["path"] == "web/client.ts"
    only_py = index.query("fetch users", 5, 4, {}, path_filter=lambda p: p.endswith(".py"))
    assert only_py["hits"][0]["path"] == "app/main.py"


def test_inotify_reports_new_folders_and_their_files(tmp_path):
    try:
        watcher = watch.InotifyWatcher(str(tmp_path))
    except watch.WatchUnavailable as reason:
        pytest.skip(str(reason))
    try:
        (tmp_path / "a" / "b").mkdir(parents=True)
        (tmp_path / "a" / "b" / "x.py").write_text("x = 1\n")
        (tmp_path / "node_modules").mkdir()
        (tmp_path / "node_modules" / "y.js").write_text("y\n")
        pending, rescan = watcher.changes()
        assert "a/b/x.py" in pending and not rescan
        assert not any(path.startswith("node_modules") for path in pending)
        (tmp_path / "a" / "b" / "x.py").write_text("x = 2\n")
        assert watcher.changes() == ({"a/b/x.py"}, False)
        assert watcher.changes() == (set(), False)
    finally:
        watcher.close()


def test_a_changed_file_is_ranked_against_the_rest_by_its_match(repo, make_live):
    # Many unchanged functions match two of the three words; the one function that matches all
    # three is in a file changed after the index was built.
    words = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"]
    _write_tree(repo, {f"pool/{word}.py": f"def queue_{word}_drain():\n    pass\n"
                       for word in words})
    index = make_live(repo)
    with open(repo / "app" / "util.py", "a") as handle:
        handle.write("\n\ndef queue_flush_drain():\n    pass\n")
    hits = index.query("queue flush drain", 5, 4, {})["hits"]
    assert hits[0]["symbol"] == "queue_flush_drain", [h["symbol"] for h in hits]
    # A changed file that matches one word does not go ahead of a full match.
    with open(repo / "server" / "main.go", "a") as handle:
        handle.write("\n// drain\n")
    hits = index.query("queue golf drain", 5, 4, {})["hits"]
    assert hits[0]["symbol"] == "queue_golf_drain", [h["symbol"] for h in hits]


def test_the_cache_fingerprint_follows_a_rebuilt_module(tmp_path):
    # The live index opens the cache at every change; the module's digest is remembered by its
    # file's identity, so a module rebuilt in place still gets a fingerprint of its own.
    import types

    from vantrel_search.sources import cache

    shared_object = tmp_path / "module.so"
    shared_object.write_bytes(b"first build")
    module = types.SimpleNamespace(__file__=str(shared_object))
    first = cache.module_fingerprint(module, None)
    assert cache.module_fingerprint(module, None) == first
    shared_object.write_bytes(b"second build, longer")
    assert cache.module_fingerprint(module, None) != first


# Files an import reaches through their folder or their stem, added after the index was built;
# the graph must resolve the waiting imports to them as a fresh build does.
REACHED_LATER = {
    "py/app.py": "import shop\nfrom shop import cart\n",
    "js/main.js": "import { a } from './lib';\n",
    "c/main.c": "#include <linux/fresh.h>\n#include \"util.h\"\n",
    "rs/lib.rs": "mod net;\n",
    "go/main.go": "package main\n\nimport \"example.com/m/go/store\"\n",
}


@pytest.mark.parametrize("added", [
    {"py/shop/__init__.py": "X = 1\n"},
    {"py/shop/cart.py": "Y = 2\n", "py/shop/__init__.py": ""},
    {"js/lib/index.js": "export const a = 1;\n"},
    {"c/include/linux/fresh.h": "int fresh(void);\n"},
    {"c/util.h": "int util(void);\n"},
    {"rs/net/mod.rs": "pub fn open() {}\n"},
    {"go/store/store.go": "package store\n\nfunc Put() {}\n"},
], ids=["package", "module of a package", "index file", "angle include", "quoted include",
        "rust mod.rs", "go package"])
def test_files_added_later_are_reached_by_waiting_imports(tmp_path, make_live, added):
    _require_module_functions(tmp_path)
    root = tmp_path / "later"
    _write_tree(root, REACHED_LATER)
    index = make_live(root)
    _write_tree(root, added)
    index.refresh()
    _check_matches_a_fresh_build(index)
    assert any(target in added for _source, target in index.graph.edges), index.graph.edges
    for path in added:
        os.remove(root / path)
    index.refresh()
    _check_matches_a_fresh_build(index)
