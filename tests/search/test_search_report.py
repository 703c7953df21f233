"""What vantrel-search tells about a repository: the files and folders it left out and why, the
excerpts it shows, and the cache it writes."""
import json
import os
import stat
import subprocess
import sys

import pytest

SOURCE_PACKAGES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "python"))
sys.path.insert(0, SOURCE_PACKAGES)
from vantrel_search.sources import repository  # noqa: E402


def _run(*args, umask=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [SOURCE_PACKAGES, env.get("PYTHONPATH")]))
    return subprocess.run([sys.executable, "-m", "vantrel_search", *map(str, args)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                          timeout=300,
                          preexec_fn=None if umask is None else lambda: os.umask(umask))


def _write(root, files):
    for name, content in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content)


TREE = {
    "src/app.py": "def parse_settings():\n    return 1\n",
    "src/latin.py": b"# caf\xe9\n",
    "src/blob.py": b"x = 1\0\n",
    "src/huge.py": "x = 1\n" * 400,
    "node_modules/left/index.js": "function leftPad() {}\n",
    "node_modules/right/index.js": "function rightPad() {}\n",
    "web/node_modules/x/index.js": "function x() {}\n",
    "vendor/lib.go": "package lib\n",
    "Cargo.toml": "[package]\nname = \"tree\"\n",
    "target/out.rs": "fn main() {}\n",
    "pkg/__pycache__/m.py": "x = 1\n",
    ".hidden/secret.py": "def secret(): pass\n",
}


def test_skipped_files_and_folders_are_named_and_no_ignore_takes_the_folders(tmp_path):
    root = tmp_path / "repo"
    _write(root, TREE)
    os.symlink("app.py", root / "src" / "link.py")
    completed = _run(root, "parse settings", "--json", "--no-cache", "--max-file-bytes", 1000)
    assert completed.returncode == 0, completed.stderr
    summary = json.loads(completed.stdout)["summary"]
    assert summary["files"] == 1
    assert summary["skipped"] == {"binary": 1, "excluded folder": 5, "not UTF-8": 1,
                                  "symbolic link": 1, "too large": 1}
    assert summary["skipped_paths"] == {
        "binary": ["src/blob.py"],
        "excluded folder": ["node_modules", "pkg/__pycache__", "target", "vendor",
                            "web/node_modules"],
        "not UTF-8": ["src/latin.py"],
        "symbolic link": ["src/link.py"],
        "too large": ["src/huge.py"],
    }
    # The bytes left out, per reason (of files: not the folders' nor the link's), and the
    # limit that made a file too large.
    assert summary["skipped_bytes"] == {"binary": 7, "not UTF-8": 7, "too large": 2400}
    assert summary["max_file_bytes"] == 1000

    text = _run(root, "parse settings", "--no-cache", "--max-file-bytes", 1000).stdout
    assert ("  skipped: 1 binary, 5 excluded folder, 1 not UTF-8, 1 symbolic link, 1 too large"
            in text)
    assert ("    excluded folder (--no-ignore searches them): node_modules, pkg/__pycache__, "
            "target and 2 more" in text)
    assert "    not UTF-8 (7 bytes): src/latin.py" in text
    assert "    too large (2.4 KB, over --max-file-bytes 1,000): src/huge.py" in text
    assert "    symbolic link: src/link.py" in text

    # A run answered from the stored index tells the same.
    cache = tmp_path / "cache"
    for run in ("built", "read back"):
        completed = _run(root, "parse settings", "--json", "--timings", "--cache-dir", cache,
                         "--max-file-bytes", 1000)
        document = json.loads(completed.stdout)
        assert ("reading documents" in document["timings"]) is (run == "read back")
        assert document["summary"]["skipped_bytes"] == summary["skipped_bytes"]

    everything = _run(root, "left pad", "--json", "--no-cache", "--no-ignore")
    summary = json.loads(everything.stdout)["summary"]
    assert "excluded folder" not in summary["skipped"]
    # Hidden folders stay out; the rest is searched.
    assert summary["files_per_language"] == {"go": 1, "javascript": 3, "python": 3, "rust": 1}
    hits = json.loads(everything.stdout)["results"][0]["hits"]
    assert hits[0]["path"] == "node_modules/left/index.js"


# A folder named target is build output only where a build file beside it or an ignore file
# says so; elsewhere it is source (the Linux kernel's SCSI and NVMe target code).
C_TREE = {"drivers/target/target_core.c": "", "drivers/nvme/target/core.c": "",
          "include/target/target_core_base.h": "", "kernel/fork.c": ""}
CRATE = {"Cargo.toml": "[package]\n", "src/main.rs": "", "target/debug/build/out/gen.rs": ""}


@pytest.mark.parametrize("files, excluded", [
    (C_TREE, []),
    (CRATE, ["target"]),
    # A crate's target/ stays out whatever the ignore files say.
    (dict(CRATE, **{".gitignore": "!target\n", ".ignore": "!/target/\n"}), ["target"]),
    ({"pom.xml": "", "src/Main.py": "", "target/generated/Gen.py": ""}, ["target"]),
    # The build file explains the target/ beside it only.
    ({"app/build.gradle.kts": "", "app/target/gen.py": "", "lib/target/source.c": ""},
     ["app/target"]),
    ({"x/build.sbt": "", "x/project.clj": "", "x/target/a.py": "", "y/target/b.py": ""},
     ["x/target"]),
    (dict(C_TREE, **{".gitignore": "# build output\ntarget/\n"}),
     ["drivers/nvme/target", "drivers/target", "include/target"]),
    (dict(C_TREE, **{".gitignore": "/target\n", "target/out.c": ""}), ["target"]),
    (dict(C_TREE, **{".gitignore": "drivers/**/target\n"}),
     ["drivers/nvme/target", "drivers/target"]),
    (dict(C_TREE, **{".gitignore": "targ?t/*\n!include/target\n"}),
     ["drivers/nvme/target", "drivers/target"]),
    # An ignore file speaks for the folders below its own only; a deeper one has the last word.
    (dict(C_TREE, **{"drivers/.ignore": "target\n", "drivers/nvme/.gitignore": "!target\n"}),
     ["drivers/target"]),
    (dict(C_TREE, **{"kernel/.gitignore": "target\n"}), []),
    (dict(C_TREE, **{".gitignore": "include/target/*.h\ntargets\n"}), []),
])
def test_a_target_folder_is_left_out_only_as_build_output(tmp_path, files, excluded):
    root = tmp_path / "repo"
    _write(root, files)
    skipped = repository.Skipped()
    sources, _others = repository.list_source_files(str(root), skipped=skipped)
    listed = {path for path, _language in sources}
    assert sorted(skipped.paths.get("excluded folder", [])) == excluded
    source_files = {name for name in files if repository.language_of(name)}
    assert listed == {name for name in source_files
                      if not any(name.startswith(folder + "/") for folder in excluded)}

    # The live index watches the folders the listing takes, and not the others.
    from vantrel_search.index import watch
    folders = set(watch._folders(str(root), repository.FolderRules(str(root))))
    assert not any(folder == gone or folder.startswith(gone + "/")
                   for folder in folders for gone in excluded)
    assert {os.path.dirname(name) for name in listed} <= folders


def test_an_unreadable_folder_counts_as_skipped(tmp_path, monkeypatch):
    root = tmp_path / "repo"
    _write(root, {"a/one.py": "x = 1\n", "locked/two.py": "y = 2\n", "locked/in/three.py": ""})
    real_scandir = os.scandir

    def scandir(path="."):
        if os.fspath(path).endswith("locked"):
            raise PermissionError(13, "Permission denied", os.fspath(path))
        return real_scandir(path)

    monkeypatch.setattr(os, "scandir", scandir)
    skipped = repository.Skipped()
    sources, _others = repository.list_source_files(str(root), skipped=skipped)
    assert sources == [("a/one.py", "python")]
    assert skipped == {"unreadable folder": 1}
    assert skipped.paths == {"unreadable folder": ["locked"]}


def test_excerpts_drop_the_byte_order_mark_and_say_where_a_whole_symbol_is_cut(tmp_path):
    root = tmp_path / "repo"
    body = "".join(f"    value_{i} = {i} * 2  # a line of the body\n" for i in range(300))
    _write(root, {"bom.py": "\ufeffdef marked_function():\n    return 1\n",
                  "long.py": "def enormous_function():\n" + body})
    completed = _run(root, "marked function", "--json", "--no-cache", "-n", 1)
    hit = json.loads(completed.stdout)["results"][0]["hits"][0]
    assert hit["code"].startswith("def marked_function():")

    text = _run(root, "enormous function", "--no-cache", "-n", 1, "--context", 0).stdout
    assert "   | ... (cut at 4000 characters; the symbol ends at line 301)" in text
    text = _run(root, "enormous function", "--no-cache", "-n", 1, "--context", 3).stdout
    assert "   | ...\n" in text and "cut at" not in text


def test_limit_zero_prints_the_summary_only(tmp_path):
    root = tmp_path / "repo"
    _write(root, {"a.py": "def parse_settings():\n    return 1\n"})
    completed = _run(root, "parse settings", "--json", "--no-cache", "-n", 0)
    assert completed.returncode == 1, completed.stderr
    document = json.loads(completed.stdout)
    assert document["results"][0]["hits"] == [] and document["summary"]["files"] == 1


@pytest.mark.parametrize("umask", [0o022, 0o002, 0o077])
def test_a_rebuilt_cache_file_gets_the_mode_of_the_umask(tmp_path, umask):
    root = tmp_path / "repo"
    _write(root, {"a.py": "def f():\n    return 1\n"})
    cache = tmp_path / "cache"
    cache.mkdir()
    (cache / "extractions.sqlite3").write_bytes(b"not a database" * 100)
    completed = _run(root, "f", "--cache-dir", cache, umask=umask)
    assert "discarding cache" in completed.stderr
    mode = stat.S_IMODE(os.stat(cache / "extractions.sqlite3").st_mode)
    assert mode == 0o666 & ~umask
    assert not [name for name in os.listdir(cache) if name.endswith(".tmp")]


@pytest.mark.parametrize("cache_dir, message", [
    ("file", "cannot create cache directory {}: it is a file, not a folder"),
    ("file/below", "cannot create cache directory {}: a part of its path is a file, not a "
                   "folder"),
])
def test_a_cache_path_that_is_a_file_is_named_as_such(tmp_path, cache_dir, message):
    root = tmp_path / "repo"
    _write(root, {"a.py": "def parse_settings():\n    return 1\n"})
    (tmp_path / "file").write_text("")
    completed = _run(root, "parse settings", "--cache-dir", tmp_path / cache_dir)
    assert completed.returncode == 0
    path = tmp_path / cache_dir
    assert completed.stderr == (f"vantrel-search: warning: {message.format(path)}; "
                                f"continuing without the cache\n")
