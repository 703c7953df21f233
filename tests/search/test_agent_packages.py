"""The fetcher of the agents' questions' packages: nothing is unpacked before its sha256 is
checked, archives unpack safely into the folder the questions' paths are relative to, a second
run fetches nothing, and the answer check finds the faults that would silently score a question
as missed. The registry clients themselves are not run here (no network in tests)."""
import io
import json
import shutil
import os
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "search")
sys.path.insert(0, os.path.abspath(BENCH))
fetcher = pytest.importorskip("fetch_agent_packages")


def _tgz(path, members):
    """A gzip tarball of MEMBERS: name -> bytes (a file) or None (a symlink to /etc/passwd)."""
    with tarfile.open(path, "w:gz") as tarred:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            if data is None:
                info.type, info.linkname = tarfile.SYMTYPE, "/etc/passwd"
                tarred.addfile(info)
            else:
                info.size = len(data)
                tarred.addfile(info, io.BytesIO(data))
    return path


def _zip(path, members):
    with zipfile.ZipFile(path, "w") as zipped:
        for name, data in members.items():
            zipped.writestr(name, data)
    return path


def _files(root):
    return sorted(str(p.relative_to(root)) for p in Path(root).rglob("*") if p.is_file())


@pytest.mark.parametrize("maker, members, strip, expected", [
    # npm's package/ folder is lifted; links are left out.
    (_tgz, {"package/lib/a.js": b"x", "package/package.json": b"{}", "package/lib/link": None},
     None, ["lib/a.js", "package.json"]),
    # a Go module's MODULE@VERSION/ prefix is lifted although the top folder is the host's.
    (_zip, {"example.com/m/v2@v2.0.1/go.mod": b"module", "example.com/m/v2@v2.0.1/x/y.go": b"package x"},
     "example.com/m/v2@v2.0.1", ["go.mod", "x/y.go"]),
    # a wheel has two top folders: nothing is lifted.
    (_zip, {"pkg/__init__.py": b"", "pkg-1.0.dist-info/METADATA": b""},
     None, ["pkg-1.0.dist-info/METADATA", "pkg/__init__.py"]),
])
def test_unpack_lifts_the_archives_top_folder(tmp_path, maker, members, strip, expected):
    archive = maker(tmp_path / ("a.tgz" if maker is _tgz else "a.zip"), members)
    into = tmp_path / "out"
    into.mkdir()
    fetcher.unpack(archive, into, strip)
    assert _files(into) == expected


@pytest.mark.parametrize("maker, name", [(_tgz, "package/../../escaped"), (_zip, "../escaped"),
                                         (_tgz, "/abs/escaped")])
def test_unpack_refuses_paths_that_leave_the_folder(tmp_path, maker, name):
    archive = maker(tmp_path / ("a.tgz" if maker is _tgz else "a.zip"), {name: b"x"})
    into = tmp_path / "deep" / "out"
    into.mkdir(parents=True)
    with pytest.raises(fetcher.FetchError, match="unsafe path"):
        fetcher.unpack(archive, into)
    assert not any(p.name == "escaped" for p in tmp_path.rglob("*"))


@pytest.fixture
def registry(tmp_path, monkeypatch):
    """A cache in tmp_path and a fake client that leaves a fixed npm tarball; counts downloads."""
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    tarball = _tgz(tmp_path / "demo-1.0.0.tgz", {"package/lib/index.js": b"module.exports = 1\n",
                                                   "package/lib/util.js": b"a\nb\nc\n",
                                                   "package/package.json": b"{}"})
    calls = []

    def download(ecosystem, package, version, artefact, into):
        calls.append((ecosystem, package, version))
        target = into / "demo-1.0.0.tgz"
        target.write_bytes(tarball.read_bytes())
        return [target]

    monkeypatch.setattr(fetcher, "download", download)
    entry = {"name": "demo", "language": "javascript", "ecosystem": "npm", "package": "demo",
             "version": "1.0.0", "sha256": fetcher.sha256_of(tarball), "benchmark_root": "lib",
             "split": "tuning"}
    return entry, calls


def test_a_checksum_mismatch_unpacks_nothing(registry):
    entry, _ = registry
    wrong = dict(entry, sha256="0" * 64)
    with pytest.raises(fetcher.FetchError, match="sha256 mismatch"):
        fetcher.fetch(wrong)
    assert not fetcher.package_dir(wrong).exists()
    assert not list((fetcher.cache_dir() / ".archives").iterdir())


def test_fetch_is_idempotent_and_reuses_the_checked_archive(registry):
    entry, calls = registry
    root = fetcher.fetch(entry)
    assert _files(root) == [".vantrel-fetched", "lib/index.js", "lib/util.js", "package.json"]
    assert fetcher.fetch(entry) == root and len(calls) == 1
    # The unpacked folder lost: unpacked again from the cached archive, without the network.
    shutil.rmtree(root)
    fetcher.fetch(entry)
    assert len(calls) == 1 and (root / "lib" / "util.js").is_file()
    # A cached archive that no longer matches is fetched again, not unpacked.
    archive, = (fetcher.cache_dir() / ".archives").iterdir()
    archive.write_bytes(b"tampered")
    fetcher.fetch(entry, force=True)
    assert len(calls) == 2 and fetcher.sha256_of(archive) == entry["sha256"]


def test_a_missing_benchmark_root_is_an_error(registry):
    entry, _ = registry
    with pytest.raises(fetcher.FetchError, match="benchmark_root"):
        fetcher.fetch(dict(entry, benchmark_root="src"))


GOOD = {"query": "q", "category": "semantic", "relevant": ["lib/index.js"], "secondary": []}


@pytest.mark.parametrize("questions, problem", [
    ([GOOD], None),
    ([dict(GOOD, relevant=["lib/missing.js"])], "not a file of the package"),
    ([dict(GOOD, relevant=["package.json"])], "outside benchmark_root"),
    ([dict(GOOD, secondary=["../lib/index.js"])], "relative to the package"),
    ([dict(GOOD, relevant=[{"path": "lib/util.js", "start_line": 2, "end_line": 4}])], "the span ends at 4"),
    ([dict(GOOD, relevant=[{"path": "lib/util.js", "start_line": 3, "end_line": 2}])], "start_line <= end_line"),
    ([dict(GOOD, category="symbols")], "category"),
    ([dict(GOOD, relevant=[])], "non-empty list"),
    ([GOOD, dict(GOOD)], "appears twice"),
    ([dict(GOOD, why="extra key")], "exactly query"),
])
def test_check_finds_answers_that_could_never_be_found(registry, tmp_path, questions, problem):
    entry, _ = registry
    fetcher.fetch(entry)
    annotations = tmp_path / "annotations"
    annotations.mkdir()
    (annotations / "demo.json").write_text(json.dumps(questions))
    problems = fetcher.check(entry, annotations=annotations)
    if problem is None:
        assert problems == []
    else:
        assert len(problems) == 1 and problem in problems[0], problems


@pytest.mark.parametrize("change, problem", [
    (lambda e: e.pop("sha256"), "missing or empty sha256"),
    (lambda e: e.update(ecosystem="maven"), "unknown ecosystem"),
    (lambda e: e.update(split="test"), "split"),
    (lambda e: e.update(sha256="ABC"), "64 lower-case hex"),
    (lambda e: e.update(benchmark_root="../x"), "inside the package"),
    (lambda e: e.update(name="a/b"), "plain folder name"),
    (lambda e: e.update(ecosystem="npm", artefact="sdist"), "does not fit"),
])
def test_load_packages_rejects_bad_entries(tmp_path, change, problem):
    entry = {"name": "x", "language": "python", "ecosystem": "pypi", "package": "x", "version": "1",
             "sha256": "a" * 64, "benchmark_root": "x", "split": "tuning"}
    change(entry)
    path = tmp_path / "packages.json"
    path.write_text(json.dumps([entry]))
    with pytest.raises(fetcher.FetchError, match=problem):
        fetcher.load_packages(path)


def test_two_entries_may_not_share_a_name(tmp_path):
    entry = {"name": "x", "language": "python", "ecosystem": "pypi", "package": "x", "version": "1",
             "sha256": "a" * 64, "benchmark_root": "x", "split": "tuning"}
    path = tmp_path / "packages.json"
    path.write_text(json.dumps([entry, dict(entry, package="y")]))
    with pytest.raises(fetcher.FetchError, match="appears twice"):
        fetcher.load_packages(path)


def test_the_committed_questions_are_well_formed():
    """Every listed package has its questions, in the benchmark's format, inside its
    benchmark_root, and no language has two packages of one split (no fetching: the answers'
    files are checked by `fetch_agent_packages.py --check`)."""
    entries = fetcher.load_packages()
    for entry in entries:
        assert fetcher.check(entry, files=False) == [], entry["name"]
    splits = {}
    for entry in entries:
        splits.setdefault(entry["language"], []).append(entry["split"])
    for language, found in splits.items():
        assert len(found) == len(set(found)), (language, found)


def test_the_command_prints_the_folder_of_the_packages_last(registry, tmp_path, capsys):
    """bench/search/agent_questions.py joins a package's name to the last line printed."""
    entry, _ = registry
    listing = tmp_path / "packages.json"
    listing.write_text(json.dumps([entry]))
    assert fetcher.main(["--packages", str(listing)]) == 0
    folder = capsys.readouterr().out.splitlines()[-1]
    assert (Path(folder) / entry["name"] / entry["benchmark_root"] / "index.js").is_file()
    listing.write_text(json.dumps([dict(entry, sha256="1" * 64)]))
    assert fetcher.main(["--packages", str(listing), "--force"]) == 1
    assert capsys.readouterr().out == ""
