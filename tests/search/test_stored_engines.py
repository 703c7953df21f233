"""The search module's BM25+ engines: they score exactly as vantrel_native.BM25Engine, and a
file of them reads back into engines that score the same, while a damaged or foreign file is
refused with a ValueError that says why."""
import os

import pytest

import vantrel_native

search_module = pytest.importorskip("_vantrel_search")
if not hasattr(search_module, "engine_index"):
    pytest.skip("a build of the search module without engines", allow_module_level=True)

CORPUS = ["def parse_config(path): return load(path)", "class Socket: read write close",
          "", "parse parse PARSE config", "unicode café été naïve", "x" * 3000,
          "write the file to disk and close it"]
QUERIES = ["parse config", "close", "café", "nothing here", "", "parse parse disk"]
PARAMETERS = [(1.2, 0.75, 1.0), (1.5, 0.3, 0.0)]


def reference(parameters):
    engine = vantrel_native.BM25Engine(*parameters)
    engine.index(CORPUS)
    return engine


@pytest.mark.parametrize("parameters", PARAMETERS)
def test_engines_score_as_vantrel_native_and_survive_a_file(tmp_path, parameters):
    made = search_module.engine_index(CORPUS, *parameters)
    path = str(tmp_path / "engines")
    search_module.save_engines(path, "token", [made, search_module.engine_index([])])
    loaded, empty = search_module.load_engines(path, "token")
    expected = reference(parameters)
    for query in QUERIES:
        for top_k, threshold in ((None, 0.0), (2, 0.0), (None, -1.0)):
            want = expected.score(query, top_k, threshold)
            assert search_module.engine_score(made, query, top_k, threshold) == want
            assert search_module.engine_score(loaded, query, top_k=top_k,
                                              score_threshold=threshold) == want
        assert search_module.engine_score(empty, query) == []


def test_damaged_cut_and_foreign_files_are_refused(tmp_path):
    path = str(tmp_path / "engines")
    search_module.save_engines(path, "token", [search_module.engine_index(CORPUS)])
    with open(path, "rb") as handle:
        data = handle.read()
    damaged = bytearray(data)
    damaged[len(data) // 2] ^= 0xFF
    cases = [(data, "other", "indexes other files"),
             (data[:len(data) - 7], "token", "size is not the one its header gives"),
             (data[:30], "token", "truncated"),
             (bytes(damaged), "token", "damaged"),
             (b"SQLite format 3\0" + bytes(200), "token", "not a file of engines"),
             (b"", "token", "truncated")]
    for content, token, reason in cases:
        with open(path, "wb") as handle:
            handle.write(content)
        with pytest.raises(ValueError, match=reason):
            search_module.load_engines(path, token)
    with pytest.raises(FileNotFoundError):
        search_module.load_engines(str(tmp_path / "missing"), "token")
    with pytest.raises(FileNotFoundError):
        search_module.save_engines(str(tmp_path / "no" / "such"), "token", [])
    with pytest.raises(ValueError):
        search_module.load_engines(str(tmp_path), "token")    # a folder
    os.chmod(path, 0o200)
    if not os.access(path, os.R_OK):
        with pytest.raises(PermissionError):
            search_module.load_engines(path, "token")


@pytest.mark.parametrize("call", [
    lambda: search_module.engine_score(object(), "query"),
    lambda: search_module.engine_score(search_module.engine_index([]), b"query"),
    lambda: search_module.engine_index(["a", 3]),
    lambda: search_module.save_engines("p", "t", [None]),
    lambda: search_module.save_engines("p", "t", "not a list"),
])
def test_wrong_arguments_are_type_errors(call):
    with pytest.raises(TypeError):
        call()
