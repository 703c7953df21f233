#!/usr/bin/env python3
"""Fetches the registry packages of the agents' questions (bench/search/agent_questions/).

Each entry of ``agent_questions/packages.json`` names a package of one registry, its exact
version and the sha256 of the file the registry's own client downloads. The package is fetched
by name with that client, the file is checked against the sha256 before anything is unpacked, and the package is unpacked into
``${XDG_CACHE_HOME:-~/.cache}/vantrel/agent-packages/NAME/`` without the archive's single top
folder (npm's ``package/``, a crate's or an sdist's ``NAME-VERSION/``, a Go module's
``MODULE@VERSION/``), so the questions' paths and ``benchmark_root`` are relative to that folder.
A second run finds the folder marked with the same sha256 and fetches nothing; the downloaded
file stays in ``agent-packages/.archives/`` so a changed unpacking needs no network.

How each ecosystem is fetched (``artefact`` is an optional field of an entry):

- ``pypi``: ``pip download --no-deps`` of the wheel (``artefact``: ``wheel``, the default) or
  of the source distribution (``sdist``, for C/C++ sources that only the sdist carries; pip
  then prepares its metadata with the package's build backend, in isolation, which can take
  minutes: the only case where code from the registry runs);
- ``npm``: ``npm pack --ignore-scripts``;
- ``crate``: ``cargo fetch`` in a throwaway project that depends on ``=VERSION`` only, then the
  ``.crate`` from cargo's registry cache (cargo's own configuration applies);
- ``gomod``: ``go mod download -json MODULE@VERSION``, then the module's zip;
- ``debian``: ``apt-get source --download-only`` (``artefact``: ``source``, the default; the
  sha256 names which of the downloaded files to unpack, normally the upstream tarball) or
  ``apt-get download`` of a binary package (``binary``), unpacked with ``dpkg-deb -x``.

Usage::

    fetch_agent_packages.py                 # fetch every package
    fetch_agent_packages.py NAME...         # only these
    fetch_agent_packages.py --check [NAME...]   # also check every question's answer paths
    fetch_agent_packages.py --probe ECOSYSTEM PACKAGE VERSION [--artefact KIND]
        # download once, print the sha256 of each downloaded file and unpack it into
        # agent-packages/.probe/, to write a new entry (and read its code) before it is pinned

Standard output gets one line when everything asked for is there (and checks): the folder that
holds one unpacked folder per package name. Standard error names each package's folder to index,
and each error on one line. Exit status 0 on success, 1 otherwise.
"""
from __future__ import annotations

import argparse
import glob
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile
from pathlib import Path, PurePosixPath

HERE = Path(__file__).resolve().parent
QUESTIONS = HERE / "agent_questions"
PACKAGES = QUESTIONS / "packages.json"
ANNOTATIONS = QUESTIONS / "annotations"

ECOSYSTEMS = ("pypi", "npm", "crate", "gomod", "debian")
DEFAULT_ARTEFACT = {"pypi": "wheel", "debian": "source"}
ARTEFACTS = {"pypi": ("wheel", "sdist"), "debian": ("source", "binary")}
CATEGORIES = ("semantic", "architecture", "symbol")
SPLITS = ("tuning", "heldout")
REQUIRED = ("name", "language", "ecosystem", "package", "version", "sha256", "benchmark_root", "split")
MARK = ".vantrel-fetched"


class FetchError(Exception):
    """A package could not be fetched, checked or unpacked (the message says which and why)."""


def cache_dir() -> Path:
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "vantrel" / "agent-packages"


def package_dir(entry: dict) -> Path:
    """The folder the package is unpacked into (the questions' paths are relative to it)."""
    return cache_dir() / entry["name"]


def benchmark_dir(entry: dict) -> Path:
    """The folder that is indexed for the package's questions."""
    return package_dir(entry) / entry["benchmark_root"]


def load_packages(path: Path = PACKAGES) -> list[dict]:
    try:
        entries = json.loads(path.read_text(encoding="utf-8"))
    except FileNotFoundError:
        raise FetchError(f"{path}: no such file") from None
    except (OSError, ValueError) as error:
        raise FetchError(f"{path}: {error}") from None
    if not isinstance(entries, list):
        raise FetchError(f"{path}: expected a JSON list of packages")
    names = set()
    for index, entry in enumerate(entries):
        where = f"{path.name}[{index}]"
        if not isinstance(entry, dict):
            raise FetchError(f"{where}: expected an object")
        missing = [key for key in REQUIRED if not isinstance(entry.get(key), str) or not entry[key]]
        if missing:
            raise FetchError(f"{where}: missing or empty {', '.join(missing)}")
        name = entry["name"]
        if name in names:
            raise FetchError(f"{where}: the name {name!r} appears twice")
        names.add(name)
        if "/" in name or name.startswith("."):
            raise FetchError(f"{where}: {name!r} is not a plain folder name")
        if entry["ecosystem"] not in ECOSYSTEMS:
            raise FetchError(f"{where} ({name}): unknown ecosystem {entry['ecosystem']!r}")
        if entry["split"] not in SPLITS:
            raise FetchError(f"{where} ({name}): split must be one of {', '.join(SPLITS)}")
        artefact = entry.get("artefact", DEFAULT_ARTEFACT.get(entry["ecosystem"]))
        if artefact is not None and artefact not in ARTEFACTS.get(entry["ecosystem"], ()):
            raise FetchError(f"{where} ({name}): artefact {artefact!r} does not fit {entry['ecosystem']}")
        if len(entry["sha256"]) != 64 or any(c not in "0123456789abcdef" for c in entry["sha256"]):
            raise FetchError(f"{where} ({name}): sha256 must be 64 lower-case hex digits")
        root = PurePosixPath(entry["benchmark_root"])
        if root.is_absolute() or ".." in root.parts:
            raise FetchError(f"{where} ({name}): benchmark_root must stay inside the package")
    return entries


def sha256_of(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def log(message: str) -> None:
    print(f"[fetch_agent_packages] {message}", file=sys.stderr, flush=True)


def run(command: list[str], cwd: Path, env: dict | None = None, what: str = "") -> str:
    tool = command[0]
    if shutil.which(tool) is None and not os.path.isabs(tool):
        raise FetchError(f"{what}: {tool} is not installed")
    try:
        done = subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=900)
    except subprocess.TimeoutExpired:
        raise FetchError(f"{what}: {' '.join(command[:3])} ran for more than 15 minutes") from None
    if done.returncode != 0:
        lines = [line for line in (done.stderr or done.stdout).strip().splitlines() if line.strip()]
        detail = lines[-1] if lines else f"exit status {done.returncode}"
        raise FetchError(f"{what}: {' '.join(command[:3])} failed: {detail}")
    return done.stdout


def pip_command() -> list[str]:
    """pip of this interpreter, else of python3 on the PATH."""
    try:
        import pip  # noqa: F401
        return [sys.executable, "-m", "pip"]
    except ImportError:
        return ["python3", "-m", "pip"]


def download(ecosystem: str, package: str, version: str, artefact: str | None, into: Path) -> list[Path]:
    """Downloads the package with its registry's client into the empty folder INTO; returns the
    files downloaded (the caller picks the one with the pinned sha256)."""
    what = f"{package} {version}"
    if ecosystem == "pypi":
        kind = ["--only-binary", ":all:"] if artefact == "wheel" else ["--no-binary", ":all:"]
        run(pip_command() + ["download", "--quiet", "--disable-pip-version-check", "--no-deps",
                             *kind, "--dest", str(into), f"{package}=={version}"], into, what=what)
    elif ecosystem == "npm":
        run(["npm", "pack", "--silent", "--ignore-scripts", f"{package}@{version}"], into, what=what)
    elif ecosystem == "crate":
        probe = into / "probe"
        (probe / "src").mkdir(parents=True)
        (probe / "src" / "lib.rs").write_text("", encoding="utf-8")
        (probe / "Cargo.toml").write_text(
            '[package]\nname = "agent-package-probe"\nversion = "0.0.0"\nedition = "2021"\n'
            f'[dependencies]\n"{package}" = {{ version = "={version}", default-features = false }}\n'
            "[workspace]\n", encoding="utf-8")
        run(["cargo", "fetch", "--quiet"], probe, what=what)
        cargo_home = Path(os.environ.get("CARGO_HOME") or os.path.join(os.path.expanduser("~"), ".cargo"))
        found = glob.glob(str(cargo_home / "registry" / "cache" / "*" / f"{glob.escape(package)}-{glob.escape(version)}.crate"))
        if not found:
            raise FetchError(f"{what}: cargo fetched it but no {package}-{version}.crate is in {cargo_home}/registry/cache")
        shutil.rmtree(probe)
        for crate in found:
            target = into / Path(crate).name
            if not target.exists():
                shutil.copyfile(crate, target)
    elif ecosystem == "gomod":
        env = dict(os.environ, GOFLAGS="-mod=mod -modcacherw", GO111MODULE="on")
        out = run(["go", "mod", "download", "-json", f"{package}@{version}"], into, env=env, what=what)
        try:
            info = json.loads(out)
        except ValueError:
            raise FetchError(f"{what}: go mod download printed no JSON") from None
        if info.get("Error"):
            raise FetchError(f"{what}: {info['Error']}")
        if not info.get("Zip"):
            raise FetchError(f"{what}: go mod download named no zip")
        shutil.copyfile(info["Zip"], into / f"{package.replace('/', '_')}@{version}.zip")
    elif ecosystem == "debian":
        if artefact == "binary":
            run(["apt-get", "download", f"{package}={version}"], into, what=what)
        else:
            run(["apt-get", "source", "--download-only", f"{package}={version}"], into, what=what)
    else:
        raise FetchError(f"{what}: unknown ecosystem {ecosystem}")
    files = sorted(path for path in into.iterdir() if path.is_file())
    if not files:
        raise FetchError(f"{what}: the client downloaded nothing")
    return files


def _inside(root: Path, member: str) -> bool:
    path = PurePosixPath(member)
    return not path.is_absolute() and ".." not in path.parts


def unpack(archive: Path, into: Path, strip: str | None = None) -> None:
    """Unpacks ARCHIVE into INTO (which exists and is empty), then lifts the contents of a
    single top folder (or of the prefix STRIP) up into INTO."""
    name = archive.name
    if name.endswith(".deb"):
        run(["dpkg-deb", "-x", str(archive), str(into)], into, what=name)
    elif name.endswith((".zip", ".whl")):
        with zipfile.ZipFile(archive) as zipped:
            for member in zipped.namelist():
                if not _inside(into, member):
                    raise FetchError(f"{name}: unsafe path {member!r} in the archive")
            zipped.extractall(into)
    elif name.endswith((".tgz", ".crate", ".tar", ".tar.gz", ".tar.xz", ".tar.bz2", ".tar.zst")):
        with tarfile.open(archive) as tarred:
            members = []
            for member in tarred.getmembers():
                if not _inside(into, member.name):
                    raise FetchError(f"{name}: unsafe path {member.name!r} in the archive")
                if member.issym() or member.islnk() or member.isdev() or member.isfifo():
                    continue  # links and devices are of no use to a code index
                if member.isfile() or member.isdir():
                    members.append(member)
            for member in members:
                if member.isdir():
                    (into / member.name).mkdir(parents=True, exist_ok=True)
                    continue
                target = into / member.name
                target.parent.mkdir(parents=True, exist_ok=True)
                source = tarred.extractfile(member)
                with open(target, "wb") as out:
                    shutil.copyfileobj(source, out)
                os.chmod(target, 0o644 | (0o111 if member.mode & 0o100 else 0))
    else:
        raise FetchError(f"{name}: do not know how to unpack this kind of file")
    if strip:
        top = into / strip
        if not top.is_dir():
            raise FetchError(f"{name}: the archive has no {strip}/ folder")
    else:
        children = list(into.iterdir())
        if len(children) != 1 or not children[0].is_dir():
            return
        top = children[0]
    lifted = into.parent / (into.name + ".lift")
    top.rename(lifted)
    shutil.rmtree(into)
    lifted.rename(into)


def fetch(entry: dict, force: bool = False) -> Path:
    """Makes the package of ENTRY available unpacked; returns its folder."""
    name, sha256 = entry["name"], entry["sha256"]
    target = package_dir(entry)
    mark = target / MARK
    if not force and mark.is_file() and mark.read_text(encoding="utf-8").strip() == sha256:
        return target
    cache = cache_dir()
    archives = cache / ".archives"
    archives.mkdir(parents=True, exist_ok=True)
    ecosystem, package, version = entry["ecosystem"], entry["package"], entry["version"]
    artefact = entry.get("artefact", DEFAULT_ARTEFACT.get(ecosystem))
    cached = [path for path in archives.glob(f"{name}--*") if path.is_file()]
    archive = next((path for path in cached if sha256_of(path) == sha256), None)
    if archive is None:
        log(f"fetching {name}: {ecosystem} {package} {version}")
        with tempfile.TemporaryDirectory(dir=cache, prefix=".download.") as scratch:
            files = download(ecosystem, package, version, artefact, Path(scratch))
            sums = {path: sha256_of(path) for path in files}
            match = [path for path, digest in sums.items() if digest == sha256]
            if not match:
                got = ", ".join(f"{path.name} {digest}" for path, digest in sums.items())
                raise FetchError(f"{name}: sha256 mismatch: expected {sha256}, downloaded {got}; nothing unpacked")
            for path in cached:
                path.unlink()
            archive = archives / f"{name}--{match[0].name}"
            shutil.move(str(match[0]), archive)
    if sha256_of(archive) != sha256:  # the file could have changed since it was cached
        raise FetchError(f"{name}: sha256 mismatch for {archive}; nothing unpacked")
    strip = None
    if ecosystem == "gomod":
        strip = f"{package}@{version}"
    scratch = Path(tempfile.mkdtemp(dir=cache, prefix=f".unpack.{name}."))
    try:
        unpacked = scratch / "package"
        unpacked.mkdir()
        unpack(archive, unpacked, strip)
        (unpacked / MARK).write_text(sha256 + "\n", encoding="utf-8")
        if not (unpacked / entry["benchmark_root"]).is_dir():
            raise FetchError(f"{name}: benchmark_root {entry['benchmark_root']!r} is not a folder of the package")
        if target.exists():
            shutil.rmtree(target)
        unpacked.rename(target)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return target


def check(entry: dict, files: bool = True, annotations: Path | None = None) -> list[str]:
    """Problems with the package's questions: format, answers outside benchmark_root and, with
    FILES, answers that are not files of the unpacked package or spans past a file's end (an
    empty list when all is well)."""
    name = entry["name"]
    path = (annotations or ANNOTATIONS) / f"{name}.json"
    if not path.is_file():
        return [f"{name}: no questions ({path} is missing)"]
    try:
        questions = json.loads(path.read_text(encoding="utf-8"))
    except ValueError as error:
        return [f"{path.name}: {error}"]
    if not isinstance(questions, list) or not questions:
        return [f"{path.name}: expected a non-empty JSON list of questions"]
    root = package_dir(entry)
    indexed = PurePosixPath(entry["benchmark_root"])
    problems, seen = [], set()
    for index, question in enumerate(questions):
        where = f"{path.name}[{index}]"
        if not isinstance(question, dict) or set(question) != {"query", "category", "relevant", "secondary"}:
            problems.append(f"{where}: expected exactly query, category, relevant and secondary")
            continue
        query = question["query"]
        if not isinstance(query, str) or not query.strip():
            problems.append(f"{where}: empty query")
        elif query in seen:
            problems.append(f"{where}: the query {query!r} appears twice")
        seen.add(query)
        if question["category"] not in CATEGORIES:
            problems.append(f"{where}: category must be one of {', '.join(CATEGORIES)}")
        relevant, secondary = question["relevant"], question["secondary"]
        if not isinstance(relevant, list) or not relevant or not isinstance(secondary, list):
            problems.append(f"{where}: relevant must be a non-empty list and secondary a list")
            continue
        for target in relevant + secondary:
            if isinstance(target, dict):
                span_path, start, end = target.get("path"), target.get("start_line"), target.get("end_line")
                if not isinstance(span_path, str) or not isinstance(start, int) or not isinstance(end, int) \
                        or set(target) != {"path", "start_line", "end_line"} or not 1 <= start <= end:
                    problems.append(f"{where}: a span needs path, and 1 <= start_line <= end_line")
                    continue
            elif isinstance(target, str):
                span_path, start, end = target, None, None
            else:
                problems.append(f"{where}: a target is a path or a span")
                continue
            relative = PurePosixPath(span_path)
            if relative.is_absolute() or ".." in relative.parts:
                problems.append(f"{where}: {span_path} must be relative to the package")
                continue
            if str(indexed) not in ("", ".") and relative.parts[: len(indexed.parts)] != indexed.parts:
                problems.append(f"{where}: {span_path} is outside benchmark_root {entry['benchmark_root']}")
            if not files:
                continue
            file = root / span_path
            if not file.is_file():
                problems.append(f"{where}: {span_path} is not a file of the package")
                continue
            if end is not None:
                with open(file, "rb") as handle:
                    lines = sum(1 for _ in handle)
                if end > lines:
                    problems.append(f"{where}: {span_path} has {lines} lines, the span ends at {end}")
    return problems


def probe(ecosystem: str, package: str, version: str, artefact: str | None) -> int:
    if ecosystem not in ECOSYSTEMS:
        raise FetchError(f"unknown ecosystem {ecosystem!r} (one of {', '.join(ECOSYSTEMS)})")
    artefact = artefact or DEFAULT_ARTEFACT.get(ecosystem)
    if artefact is not None and artefact not in ARTEFACTS.get(ecosystem, ()):
        raise FetchError(f"artefact {artefact!r} does not fit {ecosystem}")
    cache = cache_dir()
    cache.mkdir(parents=True, exist_ok=True)
    safe = f"{package}-{version}".replace("/", "_")
    with tempfile.TemporaryDirectory(dir=cache, prefix=".download.") as scratch:
        files = download(ecosystem, package, version, artefact, Path(scratch))
        for path in files:
            print(f"{sha256_of(path)}  {path.name}")
        candidates = [path for path in files if not path.name.endswith((".dsc", ".debian.tar.xz", ".diff.gz"))]
        if len(candidates) == 1:
            target = cache / ".probe" / safe
            if target.exists():
                shutil.rmtree(target)
            target.mkdir(parents=True)
            unpack(candidates[0], target, f"{package}@{version}" if ecosystem == "gomod" else None)
            print(f"unpacked into {target}")
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("names", nargs="*", help="packages to fetch (default: all)")
    parser.add_argument("--check", action="store_true", help="also check every question's answer paths")
    parser.add_argument("--force", action="store_true", help="unpack again even if the folder is there")
    parser.add_argument("--packages", type=Path, default=PACKAGES, help="the list of packages (default: %(default)s)")
    parser.add_argument("--probe", nargs=3, metavar=("ECOSYSTEM", "PACKAGE", "VERSION"),
                        help="download a package not yet listed and print its files' sha256")
    parser.add_argument("--artefact", help="with --probe: wheel or sdist (pypi), source or binary (debian)")
    args = parser.parse_args(argv)
    try:
        if args.probe:
            return probe(*args.probe, args.artefact)
        entries = load_packages(args.packages)
        if args.names:
            known = {entry["name"] for entry in entries}
            unknown = [name for name in args.names if name not in known]
            if unknown:
                raise FetchError(f"not in {args.packages.name}: {', '.join(unknown)}")
            entries = [entry for entry in entries if entry["name"] in args.names]
    except FetchError as error:
        log(str(error))
        return 1
    failed = 0
    for entry in entries:
        try:
            fetch(entry, force=args.force)
        except FetchError as error:
            log(str(error))
            failed += 1
            continue
        except OSError as error:
            log(f"{entry['name']}: {error}")
            failed += 1
            continue
        if args.check:
            problems = check(entry)
            for problem in problems:
                log(problem)
            if problems:
                failed += 1
                continue
        log(f"{entry['name']}: {benchmark_dir(entry)}")
    if failed:
        return 1
    print(cache_dir(), flush=True)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
