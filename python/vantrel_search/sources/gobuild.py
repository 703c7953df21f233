"""Which Go files make up a package: build constraints, file-name suffixes and package clauses.

The go tool builds a package from the files of a folder that match the target system: a
`//go:build` line (or the older `// +build` lines) before the package clause must hold, a name
ending in _GOOS, _GOARCH or _GOOS_GOARCH must name the target, and folders named testdata or
starting with '_' or '.' hold no package. A generator kept beside a package (`//go:build ignore`,
`package main`) is therefore not part of it, and counting it in would join graphs that the go
tool keeps apart.

An import path names a folder through the go.mod files of the repository (`modules`): a path
under a module's path is that module's folder plus the rest; a path without a dot in its first
element is the standard library, in the repository only when it holds Go's own `module std`.

The target is $GOOS/$GOARCH when set, else this machine, with cgo on and every go1.N release
tag, as `go list` sees it by default. A folder whose files all belong to other systems keeps
the files some known system would build, so that a Windows-only package still has members.
"""
import os
import platform
import posixpath
import re

KNOWN_OS = (
    "aix", "android", "darwin", "dragonfly", "freebsd", "hurd", "illumos", "ios", "js",
    "linux", "nacl", "netbsd", "openbsd", "plan9", "solaris", "wasip1", "windows", "zos")
KNOWN_ARCH = (
    "386", "amd64", "amd64p32", "arm", "armbe", "arm64", "arm64be", "loong64", "mips",
    "mipsle", "mips64", "mips64le", "mips64p32", "mips64p32le", "ppc", "ppc64", "ppc64le",
    "riscv", "riscv64", "s390", "s390x", "sparc", "sparc64", "wasm")
UNIX_OS = frozenset({
    "aix", "android", "darwin", "dragonfly", "freebsd", "hurd", "illumos", "ios", "linux",
    "netbsd", "openbsd", "solaris"})
# A file for the first system also builds for the second (android is a linux, and so on).
IMPLIED_OS = {"android": "linux", "illumos": "solaris", "ios": "darwin"}
_MACHINE_ARCH = {"x86_64": "amd64", "amd64": "amd64", "aarch64": "arm64", "arm64": "arm64",
                 "i386": "386", "i686": "386", "armv7l": "arm", "armv6l": "arm",
                 "ppc64le": "ppc64le", "s390x": "s390x", "riscv64": "riscv64"}

_HEADER_LIMIT = 64 * 1024
_TOKEN = re.compile(r"\s*(\|\||&&|!|\(|\)|[A-Za-z0-9_.]+)")
_PACKAGE = re.compile(r"package\s+([A-Za-z_][A-Za-z0-9_]*)")


def target():
    """(GOOS, GOARCH) the package members are chosen for."""
    goos = os.environ.get("GOOS") or platform.system().lower() or "linux"
    goarch = os.environ.get("GOARCH") or _MACHINE_ARCH.get(platform.machine().lower(), "amd64")
    return goos, goarch


class ConstraintError(ValueError):
    """A build-constraint line that cannot be read; the go tool rejects such a file."""


def header(text):
    """(constraint, package name) of a Go source text: constraint is a function of the set of
    true tags (always true when the file has none), package name is None when absent."""
    build_line = None
    plus_lines = []
    in_block = False
    for line in text[:_HEADER_LIMIT].split("\n"):
        line = line.strip()
        if in_block:
            if "*/" in line:
                in_block = False
                line = line[line.index("*/") + 2:].strip()
            else:
                continue
        if not line:
            continue
        if line.startswith("/*"):
            in_block = "*/" not in line[2:]
            continue
        if line.startswith("//"):
            body = line[2:].strip()
            if line.startswith("//go:build") and build_line is None:
                build_line = line[len("//go:build"):].strip()
            elif body.startswith("+build") and body[6:7] in ("", " ", "\t"):
                plus_lines.append(body[6:].split())
            continue
        match = _PACKAGE.match(line)
        return _constraint(build_line, plus_lines), match.group(1) if match else None
    return _constraint(build_line, plus_lines), None


def _constraint(build_line, plus_lines):
    try:
        if build_line is not None:
            return _parse_expression(build_line)
        if plus_lines:
            return _plus_constraint(plus_lines)
    except ConstraintError:
        # The go tool refuses the file; it is no member of any package.
        return lambda tags: False
    return lambda tags: True


def _plus_constraint(lines):
    """Old-style lines: every line must hold; a line holds when any of its space-separated
    options does; an option holds when all its comma-separated terms do."""
    def holds(tags):
        return all(any(all(_term(term, tags) for term in option.split(","))
                       for option in options)
                   for options in lines if options)
    return holds


def _term(term, tags):
    if term.startswith("!"):
        return term[1:] not in tags
    return term in tags


def _parse_expression(text):
    """A //go:build expression (||, &&, !, parentheses, tags) as a function of the tag set."""
    tokens = []
    position = 0
    while position < len(text):
        match = _TOKEN.match(text, position)
        if not match:
            if text[position:].strip():
                raise ConstraintError(text)
            break
        tokens.append(match.group(1))
        position = match.end()
    tokens.append(None)
    at = [0]

    def peek():
        return tokens[at[0]]

    def take():
        token = tokens[at[0]]
        at[0] += 1
        return token

    def either():
        parts = [both()]
        while peek() == "||":
            take()
            parts.append(both())
        return parts[0] if len(parts) == 1 else lambda tags: any(p(tags) for p in parts)

    def both():
        parts = [single()]
        while peek() == "&&":
            take()
            parts.append(single())
        return parts[0] if len(parts) == 1 else lambda tags: all(p(tags) for p in parts)

    def single():
        token = take()
        if token == "!":
            inner = single()
            return lambda tags: not inner(tags)
        if token == "(":
            inner = either()
            if take() != ")":
                raise ConstraintError(text)
            return inner
        if token is None or token in ("||", "&&", ")"):
            raise ConstraintError(text)
        return lambda tags: token in tags

    result = either()
    if peek() is not None:
        raise ConstraintError(text)
    return result


def tags_for(goos, goarch):
    """The tags that hold when building for goos/goarch with the gc compiler and cgo."""
    tags = {goos, goarch, "gc", "cgo"}
    tags.update(f"go1.{minor}" for minor in range(1, 100))
    if goos in UNIX_OS:
        tags.add("unix")
    if goos in IMPLIED_OS:
        tags.add(IMPLIED_OS[goos])
    return frozenset(tags)


def name_matches(path, goos, goarch):
    """Whether a file name's _GOOS / _GOARCH / _GOOS_GOARCH suffix (if any) admits the target."""
    name = posixpath.splitext(posixpath.basename(path))[0]
    if name.endswith("_test"):
        name = name[:-len("_test")]
    cut = name.find("_")
    if cut < 0:
        return True
    parts = name[cut:].split("_")
    oses = {goos, IMPLIED_OS.get(goos)}
    if len(parts) >= 2 and parts[-2] in KNOWN_OS and parts[-1] in KNOWN_ARCH:
        return parts[-2] in oses and parts[-1] == goarch
    if parts[-1] in KNOWN_OS:
        return parts[-1] in oses
    if parts[-1] in KNOWN_ARCH:
        return parts[-1] == goarch
    return True


def holds_in_folder(path):
    """Whether the go tool would look for a package in the file's folder at all."""
    folder = posixpath.dirname(path)
    return not any(part == "testdata" or part.startswith(("_", "."))
                   for part in folder.split("/") if part)


def package_members(paths, texts):
    """The files among paths (non-test Go files of one folder) that form its package for the
    target; texts maps a path to its text (a path without one counts as unconstrained)."""
    goos, goarch = target()
    headers = {path: header(texts[path]) if path in texts else (lambda tags: True, None)
               for path in paths}
    members = _matching(paths, headers, [(goos, goarch)])
    if not members:
        systems = [(os_, arch) for os_ in KNOWN_OS for arch in KNOWN_ARCH]
        members = _matching(paths, headers, systems)
    # One package per folder: files declaring another one (a stray `package main`) stay out.
    names = [headers[path][1] for path in members if headers[path][1]]
    if names:
        own = max(sorted(set(names)), key=names.count)
        members = [path for path in members if headers[path][1] in (own, None)]
    return members


def _matching(paths, headers, systems):
    found = []
    tag_sets = [(goos, goarch, tags_for(goos, goarch)) for goos, goarch in systems]
    for path in paths:
        constraint = headers[path][0]
        if any(name_matches(path, goos, goarch) and constraint(tags)
               for goos, goarch, tags in tag_sets):
            found.append(path)
    return found


_MODULE_LINE = re.compile(r"^\s*module\s+\"?([^\s\"/]+(?:/[^\s\"]+)?)\"?\s*(?://.*)?$", re.M)
GO_MOD_BYTES = 1 << 20


def modules(root, go_files):
    """{folder: module path} of the go.mod files that govern the folders of go_files (paths
    relative to root): each folder's own and its ancestors' up to root ("" is root)."""
    found = {}
    seen = set()
    for path in go_files:
        folder = posixpath.dirname(path)
        while folder not in seen:
            seen.add(folder)
            module = _module_of(os.path.join(root, folder, "go.mod"))
            if module:
                found[folder] = module
            if not folder:
                break
            folder = posixpath.dirname(folder)
    return found


def _module_of(path):
    """The module path a go.mod file declares, or None (no file, unreadable, none declared)."""
    try:
        with open(path, "rb") as handle:
            text = handle.read(GO_MOD_BYTES).decode("utf-8", "replace")
    except OSError:
        return None
    found = _MODULE_LINE.search(text)
    return found.group(1) if found else None


def module_folder(modules_by_folder, importer_folder, name):
    """The repository folder that the import path `name` names for a file of importer_folder,
    "" for the root; None when the importer is under no go.mod (the caller guesses), and False
    when the path lies outside the repository (another module, or a standard library the
    repository does not hold)."""
    folder = importer_folder
    governed = False
    while True:
        if folder in modules_by_folder:
            governed = True
            break
        if not folder:
            break
        folder = posixpath.dirname(folder)
    if not governed:
        return None
    best = None
    for folder, module in modules_by_folder.items():
        if (name == module or name.startswith(module + "/")) and (
                best is None or len(module) > len(best[1])):
            best = (folder, module)
    if best is not None:
        folder, module = best
        return posixpath.join(folder, name[len(module) + 1:]) if name != module else folder
    if "." not in name.split("/", 1)[0]:
        for folder, module in modules_by_folder.items():
            if module == "std":
                return posixpath.join(folder, name)
    return False

