"""The live index and the stored index: a live index started from the stored one answers as
one built from the files, whoever stored it (the command or a live index), and takes in later
changes as a built one does; a damaged stored index costs a build and one warning."""
import os

import pytest

import vantrel_native
from test_stored_index import DAMAGES, FILES, QUERIES, write_tree
from vantrel_search.cli import command as cli
from vantrel_search.index import indexer, live, stored
from vantrel_search.sources import repository
from vantrel_search.ranking.fields import storable_engines
from vantrel_search.sources.graph import build_import_edges

if storable_engines() is None:
    pytest.skip("a build of the search module without engines", allow_module_level=True)


@pytest.fixture
def repo(tmp_path):
    root = tmp_path / "repo"
    write_tree(root, FILES)
    return root


def options(root, cache):
    return indexer.Options(str(root), cache_dir=str(cache), jobs=1, quiet=True)


def start(root, cache, warnings=None, **keywords):
    index = live.LiveIndex(vantrel_native, options(root, cache),
                           (warnings if warnings is not None else []).append, **keywords)
    index.wait_stored()
    return index


def answers(index):
    found = [index.query(query, 10, 5, {}) for query in QUERIES]
    found.append(index.query(QUERIES[0], 3, 5, {},
                             path_filter=lambda path: path.endswith(".go")))
    return found


def summary(index):
    return {key: value for key, value in index.report().items()
            if key not in ("parsed", "from_cache")}


def cli_run(root, cache):
    """Whether the command's run over root read the stored index back."""
    index, _report, _seconds = indexer.index_repository(
        vantrel_native, options(root, cache), lambda message: None)
    return isinstance(index.documents, stored.StoredDocuments)


@pytest.mark.parametrize("writer", ["command", "live index"])
def test_a_restored_live_index_answers_as_a_built_one(repo, tmp_path, writer):
    built = start(repo, tmp_path / "fresh")
    assert not built.restored
    expected, expected_summary = answers(built), summary(built)
    built.close()
    cache = tmp_path / "cache"
    if writer == "command":
        assert not cli_run(repo, cache)
    else:
        start(repo, cache).close()
    warnings = []
    index = start(repo, cache, warnings)
    assert index.restored and warnings == []
    assert any(answer["hits"] for answer in expected)
    assert answers(index) == expected
    assert summary(index) == expected_summary
    assert index.graph.edges == built.graph.edges
    assert index.graph.unresolved == built.graph.unresolved
    # What the live index stored, the command reads back (one stored index per root and
    # options).
    assert cli_run(repo, cache)
    index.close()


def _edit(root):
    with open(root / "app" / "config.py", "a") as handle:
        handle.write("\n\ndef rotate_audit_journal():\n    return 2\n")
    return "rotate audit journal"


def _add(root):
    write_tree(root, {"lib/ring.h": "/* Rotate the audit journal ring. */\n"
                                    "int rotate_audit_ring(int n);\n",
                      "lib/ring.c": '#include "ring.h"\n#include "hash.h"\n'
                                    "int rotate_audit_ring(int n) { return n; }\n"})
    return "rotate audit ring"


def _go_package(root):
    write_tree(root, {"server/audit.go": "package main\n\n// Rotate the audit journal.\n"
                                         "func rotateAuditJournal() {}\n"})
    return "rotate audit journal"


def _remove(root):
    (root / "lib" / "hash.h").unlink()
    return "insert a key into the hash table"


@pytest.mark.parametrize("change", [_edit, _add, _go_package, _remove])
def test_changes_after_a_restored_start_show_as_after_a_built_one(repo, tmp_path, change):
    cache = tmp_path / "cache"
    start(repo, cache).close()
    restored = start(repo, cache)
    built = start(repo, tmp_path / "fresh")
    assert restored.restored and not built.restored
    query = change(repo)
    for index in (restored, built):
        index.refresh()
    assert restored.query(query, 10, 5, {}) == built.query(query, 10, 5, {})
    assert answers(restored) == answers(built)
    assert summary(restored) == summary(built)
    assert restored.graph.edges == built.graph.edges
    edges, unresolved = build_import_edges(
        restored.files, {path: restored.payloads[path]["imports"] for path in restored.files},
        restored.texts)
    assert (restored.graph.edges, restored.graph.unresolved) == (edges, unresolved)
    # Folded into a new base, the answers stay those of the built index folded alike.
    for index in (restored, built):
        index._rebuild_when_idle()
        assert index.delta is None and not index.masked
    assert answers(restored) == answers(built)
    restored.close()
    built.close()


@pytest.mark.parametrize("damage", list(DAMAGES))
def test_a_damaged_stored_index_costs_a_build_and_one_warning(repo, tmp_path, damage):
    cache = tmp_path / "cache"
    first = start(repo, cache)
    expected = answers(first)
    first.close()
    damage(cache)
    warnings = []
    index = start(repo, cache, warnings)
    assert not index.restored and answers(index) == expected
    assert len(warnings) == 1, warnings
    assert "ignoring stored index" in warnings[0] and DAMAGES[damage] in warnings[0]
    index.close()
    # The build stored the index again.
    warnings = []
    index = start(repo, cache, warnings)
    assert index.restored and warnings == [] and answers(index) == expected
    index.close()


def test_the_server_and_the_command_name_one_stored_index(tmp_path):
    root = str(tmp_path)
    search = cli.parse_arguments(["parse config", root])
    serve = cli.parse_arguments(["serve", root])
    related = cli.parse_arguments(["related", os.path.join(root, "a.py"), "--root", root])
    places = {indexer.open_store(vantrel_native, args, os.path.realpath(root)).state_path
              for args in (search, serve, related, indexer.Options(root))}
    assert len(places) == 1
    deep = indexer.open_store(vantrel_native, cli.parse_arguments(["serve", root, "--deep"]),
                              os.path.realpath(root))
    assert deep.state_path not in places


def _write_after_reading(monkeypatch, root, path, text):
    """Makes the next read of path be followed at once by a write of text to it, as an editor
    saving while the file is read."""
    read_source = repository.read_source

    def reading(where, relative, max_bytes):
        found = read_source(where, relative, max_bytes)
        if relative == path and not written:
            written.append(True)
            (root / path).write_text(text)
        return found

    written = []
    monkeypatch.setattr(repository, "read_source", reading)
    return written


@pytest.mark.parametrize("when", ["while starting", "while taking in a change"])
def test_a_write_right_after_a_read_is_not_lost(repo, tmp_path, monkeypatch, when):
    text = "def drain_pending_queue():\n    return 3\n"
    if when == "while starting":
        written = _write_after_reading(monkeypatch, repo, "app/extra.py", text)
        write_tree(repo, {"app/extra.py": "def first_version():\n    pass\n"})
        index = start(repo, tmp_path / "cache")
    else:
        index = start(repo, tmp_path / "cache")
        written = _write_after_reading(monkeypatch, repo, "app/extra.py", text)
        write_tree(repo, {"app/extra.py": "def first_version():\n    pass\n"})
        index.refresh()
    assert written
    monkeypatch.undo()
    hits = index.query("drain pending queue", 3, 2, {})["hits"]
    assert hits and hits[0]["path"] == "app/extra.py"
    index.close()
