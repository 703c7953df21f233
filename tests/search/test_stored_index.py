"""The stored index: a run over files that have not changed reads the index back instead of
building it, and answers exactly as a rebuild; any change, another option set or a damaged file
rebuilds it (a damaged one with one warning)."""
import os
import textwrap

import pytest

import vantrel_native
from search_fixtures import SearchIndex  # noqa: F401 - puts the package on the path
from vantrel_search.index import indexer, stored
from vantrel_search.ranking.fields import storable_engines
from vantrel_search.sources import repository

if storable_engines() is None:
    pytest.skip("a build of the search module without engines", allow_module_level=True)

FILES = {
    "app/config.py": '''
        """Configuration loading."""
        import json


        class ConfigLoader:
            """Reads settings from a file."""

            def parse_config(self, path):
                """Parse a configuration file into a dict."""
                with open(path) as handle:
                    return json.load(handle)


        def test_parse_config():
            assert ConfigLoader().parse_config("x") is not None
        ''',
    "server/main.go": '''
        package main

        import "net/http"

        type Server struct{ addr string }

        // Serve handles each request with a timeout.
        func (s *Server) Serve(w http.ResponseWriter, r *http.Request) {}

        func main() {}
        ''',
    "web/client.ts": '''
        import { Server } from "./server";
        /** Fetch the users of a team. */
        export function fetchUsers(team: string): Promise<string[]> { return fetch(team); }
        ''',
    "lib/hash.h": '''
        #define HASH_SIZE 64
        #define HASH_SEED 7
        #define HASH_MASK 63
        /* Insert a key into the hash table. */
        int hash_insert(struct table *t, const char *key);
        int hash_remove(struct table *t, const char *key);
        ''',
    "lib/hash.c": '''
        #include "hash.h"
        int hash_insert(struct table *t, const char *key) { return key[0] & HASH_MASK; }
        ''',
    "src/lib.rs": '''
        /// A counter of events.
        pub struct Counter { n: u64 }
        impl Iterator for Counter {
            type Item = u64;
            fn next(&mut self) -> Option<u64> { self.n += 1; Some(self.n) }
        }
        ''',
    "notes.txt": "not a source file\n",
}
QUERIES = ["parse configuration file", "insert a key into the hash table", "serve request timeout",
           "fetch users of a team", "counter of events next", "HASH_SEED", "zzzz nothing"]


def write_tree(root, files):
    for path, text in files.items():
        target = root / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(textwrap.dedent(text).lstrip("\n"))


@pytest.fixture
def repo(tmp_path):
    root = tmp_path / "repo"
    write_tree(root, FILES)
    return root


def run(root, cache, **options):
    """(answers, report, restored, warnings) of one run over root."""
    warnings = []
    index, report, seconds = indexer.index_repository(
        vantrel_native, indexer.Options(str(root), cache_dir=str(cache), jobs=1, quiet=True,
                                        **options), warnings.append)
    answers = [index.query(query, 10, 5, {}) for query in QUERIES]
    answers += [index.query(QUERIES[0], 3, 5, {}, path_filter=lambda p: p.endswith(".go"))]
    return answers, report, isinstance(index.documents, stored.StoredDocuments), warnings


def rebuilt(root, tmp_path, **options):
    """The answers and report of a run that builds everything (a cache of its own)."""
    answers, report, restored, _warnings = run(root, tmp_path / f"fresh-{os.urandom(4).hex()}",
                                               **options)
    assert not restored
    return answers, report


def same_report(a, b):
    ignored = ("parsed", "from_cache")
    return {k: v for k, v in a.items() if k not in ignored} == {
        k: v for k, v in b.items() if k not in ignored}


def stored_files(cache):
    return sorted(os.listdir(cache / stored.FOLDER))


def test_a_run_over_unchanged_files_answers_as_a_rebuild(repo, tmp_path):
    cache = tmp_path / "cache"
    first, first_report, restored, warnings = run(repo, cache)
    assert not restored and warnings == []
    second, second_report, restored, warnings = run(repo, cache)
    assert restored and warnings == []
    assert any(answer["hits"] for answer in second)
    assert second == first
    assert same_report(second_report, first_report)
    assert second_report["parsed"] == 0
    # A group of definitions names its member from the stored payloads, as a rebuild does.
    assert any(hit.get("group") for answer in second for hit in answer["hits"])
    assert len(stored_files(cache)) == 2


def touch_only(root):
    path = root / "app/config.py"
    os.utime(path, ns=(path.stat().st_atime_ns, path.stat().st_mtime_ns - 10 ** 10))


def same_size_same_time(root):
    # An edit the stat cannot tell: same size, the modification time put back. The file was
    # read moments after it was written, so its stat was never trusted.
    path = root / "app/config.py"
    before = path.stat()
    path.write_text(path.read_text().replace("Parse a configuration", "Parse a dictionary of"))
    assert path.stat().st_size == before.st_size
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))


def edit(root):
    path = root / "lib/hash.c"
    path.write_text(path.read_text() + "int hash_table_insert_timeout(void) { return 0; }\n")


def add(root):
    (root / "app/extra.py").write_text("def parse_configuration_file():\n    return 1\n")


def delete(root):
    (root / "web/client.ts").unlink()


def go_module(root):
    (root / "go.mod").write_text("module example.com/repo\n")


@pytest.mark.parametrize("change, restores", [
    (touch_only, True), (same_size_same_time, False), (edit, False), (add, False),
    (delete, False), (go_module, False)])
def test_a_changed_tree_is_indexed_again(repo, tmp_path, change, restores):
    cache = tmp_path / "cache"
    run(repo, cache)
    change(repo)
    answers, report, restored, warnings = run(repo, cache)
    assert restored == restores and warnings == []
    expected, expected_report = rebuilt(repo, tmp_path)
    assert answers == expected and same_report(report, expected_report)
    # What this run stored (or confirmed) serves the next one.
    again, _report, restored, _warnings = run(repo, cache)
    assert restored and again == expected
    assert len(stored_files(cache)) == 2


def test_an_index_stored_from_another_listing_is_built_again(repo, tmp_path, monkeypatch):
    # An index stored when every folder named target was left out holds no file of
    # drivers/target: a listing that takes the folder in builds the index again, silently,
    # and answers as a rebuild; the index it stores then serves.
    write_tree(repo, {"drivers/target/target_core.c": "int target_submit_cmd(void);\n"})
    cache = tmp_path / "cache"
    with monkeypatch.context() as patch:
        patch.setattr(repository, "BUILD_FILES_OF_OUTPUT", {})
        _answers, old_report, restored, _warnings = run(repo, cache)
    assert not restored
    assert old_report["skipped_paths"]["excluded folder"] == ["drivers/target"]
    answers, report, restored, warnings = run(repo, cache)
    assert not restored and warnings == []
    assert report["files"] == old_report["files"] + 1 and report["skipped"] == {}
    expected, expected_report = rebuilt(repo, tmp_path)
    assert answers == expected and same_report(report, expected_report)
    assert run(repo, cache)[2]
    assert len(stored_files(cache)) == 2


@pytest.mark.parametrize("options", [
    {"chunk_bytes": 64}, {"deep": True}, {"max_file_bytes": 200}, {"no_ignore": True}])
def test_other_options_make_their_own_index(repo, tmp_path, options):
    cache = tmp_path / "cache"
    run(repo, cache)
    answers, report, restored, _warnings = run(repo, cache, **options)
    assert not restored
    expected, expected_report = rebuilt(repo, tmp_path, **options)
    assert answers == expected and same_report(report, expected_report)
    assert run(repo, cache, **options)[2] and run(repo, cache)[2]
    assert len(stored_files(cache)) == 4


def _engines(cache):
    return next(cache / stored.FOLDER / n for n in stored_files(cache) if n.endswith(".engines"))


def _state(cache):
    return next(cache / stored.FOLDER / n for n in stored_files(cache) if n.endswith(".state"))


def cut_engines(cache):
    path = _engines(cache)
    path.write_bytes(path.read_bytes()[:-100])


def flip_engines(cache):
    path = _engines(cache)
    data = bytearray(path.read_bytes())
    data[len(data) * 2 // 3] ^= 0x40
    path.write_bytes(bytes(data))


def cut_state(cache):
    path = _state(cache)
    path.write_bytes(path.read_bytes()[:200])


def flip_state(cache):
    path = _state(cache)
    data = bytearray(path.read_bytes())
    data[-100] ^= 0x40        # in the core, which comes last
    path.write_bytes(bytes(data))


def garbage_state(cache):
    _state(cache).write_bytes(b"\0garbage" * 1000)


def _core(cache):
    """The decoded core of the stored state file."""
    with open(_state(cache), "rb") as handle:
        return stored._Header.read(handle).core(handle)


def flip_documents(cache):
    # A byte of the documents' rows, which a run reads whole, unlike a payload.
    start, size, _crc = _core(cache)["sections"]["rows"]
    path = _state(cache)
    data = bytearray(path.read_bytes())
    data[stored._HEAD_SIZE + start + size // 2] ^= 0x40
    path.write_bytes(bytes(data))


def flip_documents_of(cache):
    # A byte of the last field's document numbers.
    start, size, _crc = _core(cache)["documents_of"][-1]
    path = _state(cache)
    data = bytearray(path.read_bytes())
    data[stored._HEAD_SIZE + start + size - 3] ^= 0x01
    path.write_bytes(bytes(data))


def older_format(cache):
    # A stored index of the previous state format, whose core held the documents.
    path = _state(cache)
    data = path.read_bytes()
    header = stored._HEADER
    path.write_bytes(header[:-2] + b"1\n" + data[len(header):])


def engines_of_another_run(cache):
    # The engines of a rebuild that wrote its own state: they carry another token.
    path = _engines(cache)
    kept = path.read_bytes()
    path.unlink()
    _state(cache).unlink()
    return kept


# The file each damage is reported in.
DAMAGES = {cut_engines: ".engines", flip_engines: ".engines", cut_state: ".state",
           flip_state: ".state", garbage_state: ".state", flip_documents: ".state",
           flip_documents_of: ".state", older_format: ".state"}


@pytest.mark.parametrize("damage", list(DAMAGES))
def test_a_damaged_stored_index_is_rebuilt_with_one_warning(repo, tmp_path, damage):
    cache = tmp_path / "cache"
    first = run(repo, cache)[0]
    damage(cache)
    answers, _report, restored, warnings = run(repo, cache)
    assert not restored and answers == first
    assert len(warnings) == 1, warnings
    assert "ignoring stored index" in warnings[0] and DAMAGES[damage] in warnings[0]
    answers, _report, restored, warnings = run(repo, cache)
    assert restored and warnings == [] and answers == first


def test_engines_of_another_run_are_not_used(repo, tmp_path):
    cache = tmp_path / "cache"
    first = run(repo, cache)[0]
    old = engines_of_another_run(cache)
    run(repo, cache)
    _engines(cache).write_bytes(old)
    answers, _report, restored, warnings = run(repo, cache)
    assert not restored and answers == first
    assert len(warnings) == 1 and "indexes other files" in warnings[0]


def test_a_damaged_payload_is_extracted_again(repo, tmp_path):
    cache = tmp_path / "cache"
    first = run(repo, cache)[0]
    path = _state(cache)
    data = bytearray(path.read_bytes())
    data[stored._HEAD_SIZE + 5] ^= 0x40      # in the first file's payload (app/config.py)
    path.write_bytes(bytes(data))
    answers, _report, restored, warnings = run(repo, cache)
    assert restored and warnings == [] and answers == first


def test_a_first_run_reads_its_hits_lines_from_the_files_once_its_documents_are_built(
        repo, tmp_path):
    # The texts read for parsing are let go before the engines are built; a hit's lines come
    # from the file, as they do for a run served by the stored index.
    index, _report, _seconds = indexer.index_repository(
        vantrel_native, indexer.Options(str(repo), cache_dir=str(tmp_path / "cache"), jobs=1,
                                        quiet=True), [].append)
    texts = index.texts
    assert isinstance(texts, stored.StoredTexts) and texts._held is None and not texts._texts
    hits = index.query("parse configuration file", 3, 2, {})["hits"]
    assert any("def parse_config(self, path):" in hit["code"] for hit in hits)
    assert texts["app/config.py"] == (repo / "app/config.py").read_text()


def test_a_store_that_fails_midway_leaves_no_part_of_it(repo, tmp_path, monkeypatch):
    # A write that stops within the documents (a full disk) leaves the previous stored index
    # as it was and no temporary file; the next run stores a whole one.
    cache = tmp_path / "cache"
    first = run(repo, cache)[0]
    before = {name: (cache / stored.FOLDER / name).read_bytes() for name in stored_files(cache)}
    write_tree(repo, {"app/extra.py": "def extra_configuration():\n    return 2\n"})

    def full_disk(sections, core, documents):
        sections.write(b"x" * 100)
        raise OSError(28, "No space left on device")

    with monkeypatch.context() as patch:
        patch.setattr(stored, "_write_documents", full_disk)
        _answers, _report, restored, warnings = run(repo, cache)
    assert not restored and len(warnings) == 1 and "No space left" in warnings[0]
    assert {name: (cache / stored.FOLDER / name).read_bytes()
            for name in stored_files(cache)} == before
    answers, _report, restored, warnings = run(repo, cache)
    assert not restored and warnings == [] and answers != first
    assert run(repo, cache)[2] and len(stored_files(cache)) == 2


def test_a_folder_it_cannot_store_in_costs_a_warning_not_the_answers(repo, tmp_path):
    cache = tmp_path / "cache"
    cache.mkdir()
    (cache / stored.FOLDER).write_text("a file where the folder would be")
    answers, _report, restored, warnings = run(repo, cache)
    assert not restored and answers == rebuilt(repo, tmp_path)[0]
    assert len(warnings) == 1 and "cannot store the index" in warnings[0], warnings


def test_another_build_replaces_the_stored_index(repo, tmp_path, monkeypatch):
    cache = tmp_path / "cache"
    first = run(repo, cache)[0]
    monkeypatch.setattr(stored, "package_fingerprint", lambda: "another build")
    answers, _report, restored, warnings = run(repo, cache)
    assert not restored and warnings == [] and answers == first
    assert run(repo, cache)[2] and len(stored_files(cache)) == 2


def test_no_cache_stores_nothing(repo, tmp_path):
    cache = tmp_path / "cache"
    warnings = []
    indexer.index_repository(vantrel_native, indexer.Options(
        str(repo), cache_dir=str(cache), no_cache=True, jobs=1), warnings.append)
    assert not (cache / stored.FOLDER).exists() and warnings == []


def test_old_stored_indexes_are_pruned(repo, tmp_path):
    cache = tmp_path / "cache"
    run(repo, cache)
    folder = cache / stored.FOLDER
    old = folder / "0123.state"
    old.write_bytes(b"x")
    long_ago = 1_000_000_000
    os.utime(old, (long_ago, long_ago))
    add(repo)
    run(repo, cache)
    assert not old.exists() and len(stored_files(cache)) == 2


def _days_pass(cache, days):
    """Moves the cache's clock back: its rows were last used, and its stored indexes last
    touched, `days` earlier than they were."""
    import sqlite3
    from vantrel_search.sources import cache as cache_module
    seconds = days * 24 * 3600
    db = sqlite3.connect(str(cache / cache_module.DATABASE_NAME))
    with db:
        db.execute("UPDATE entries SET used = used - ?", (seconds,))
    db.close()
    for name in stored_files(cache):
        info = os.stat(cache / stored.FOLDER / name)
        os.utime(cache / stored.FOLDER / name, (info.st_atime - seconds, info.st_mtime - seconds))


def test_rows_used_through_the_stored_index_are_not_pruned(repo, tmp_path):
    # A repository searched every few weeks through its stored index; meanwhile another
    # repository's run parses something, which prunes the rows unused for a month.
    cache = tmp_path / "cache"
    run(repo, cache)
    _days_pass(cache, 20)
    assert run(repo, cache)[2]
    _days_pass(cache, 20)
    other = tmp_path / "other"
    write_tree(other, {"tool.py": "def other_tool():\n    pass\n"})
    assert run(other, cache)[1]["parsed"] == 1
    edit(repo)
    _answers, report, restored, _warnings = run(repo, cache)
    assert not restored and report["parsed"] == 1
