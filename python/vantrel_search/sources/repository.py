"""Finding the source files of a repository and reading them as text.

A file takes part when its extension names one of the eight languages the module parses. Files
that cannot take part (not UTF-8, binary, too large, unreadable, symbolic links) and folders
left out (excluded by name, unreadable) are recorded by reason, with their paths, so the summary
can say what was left out; nothing here raises for a single bad file or folder.
"""
import collections
import os
import re
import subprocess

# Extension -> language name of the module's language table. A bare ".h" is read as C++: C and
# C++ files only give their includes, which the C++ grammar finds the same in C headers, while
# the C grammar's error recovery on a C++ header costs several times the parse (measured on
# /usr/include: about 1.5x the time over a mixed sample, and the same include lists).
LANGUAGE_OF_EXTENSION = {
    ".py": "python", ".pyi": "python", ".pyw": "python",
    ".js": "javascript", ".jsx": "javascript", ".mjs": "javascript", ".cjs": "javascript",
    ".ts": "typescript", ".mts": "typescript", ".cts": "typescript",
    ".tsx": "tsx",
    ".rs": "rust",
    ".go": "go",
    ".c": "c", ".h": "cpp",
    ".cc": "cpp", ".cpp": "cpp", ".cxx": "cpp", ".c++": "cpp",
    ".hh": "cpp", ".hpp": "cpp", ".hxx": "cpp", ".h++": "cpp", ".ipp": "cpp", ".tpp": "cpp",
    ".inl": "cpp",
}

# Directories that hold tools, dependencies or build output rather than the project's own code;
# skipped when the tree is walked without git (git's own ignore rules apply otherwise), and
# searched with --no-ignore.
SKIPPED_DIRECTORIES = {"node_modules", "__pycache__", "target", "vendor", "site-packages"}
# Of those, the names that are build output only where something says so: a build file beside
# the folder whose tool writes its output there (Cargo, Maven, Gradle, sbt and Leiningen all
# write to target/), or an ignore file that names it. Elsewhere such a folder is source: the
# Linux kernel's drivers/target, drivers/nvme/target and include/target are its SCSI and NVMe
# target code. A build file decides whatever the ignore files say (a crate's target/ holds
# generated sources that are never the project's own).
BUILD_FILES_OF_OUTPUT = {
    "target": frozenset({"Cargo.toml", "pom.xml", "build.gradle", "build.gradle.kts",
                         "settings.gradle", "settings.gradle.kts", "build.sbt", "project.clj"}),
}
IGNORE_FILES = (".gitignore", ".ignore")
EXCLUDED_FOLDER = "excluded folder"
UNREADABLE_FOLDER = "unreadable folder"
SYMBOLIC_LINK = "symbolic link"
TOO_LARGE = "too large"
# Reasons whose paths are not files of the tree's own bytes.
_NO_BYTES = frozenset({EXCLUDED_FOLDER, UNREADABLE_FOLDER, SYMBOLIC_LINK})
_GIT_UNREADABLE = re.compile(r"could not open directory '(.*?)/?': (.*)$")

DEFAULT_MAX_FILE_BYTES = 2 * 1024 * 1024


class RepositoryError(Exception):
    """The repository as a whole cannot be searched (missing, not a directory, unreadable)."""


class Skipped(collections.Counter):
    """Files and folders left out: a count per reason, the paths (relative to the repository,
    '/'-separated) of each reason in .paths, and in .bytes the bytes of the files left out
    per reason where their size is known (not for folders and symbolic links)."""

    def __init__(self):
        super().__init__()
        self.paths = {}
        self.bytes = collections.Counter()

    def add(self, reason, path, size=None):
        self[reason] += 1
        self.paths.setdefault(reason, []).append(path.replace(os.sep, "/"))
        if size is not None and reason not in _NO_BYTES:
            self.bytes[reason] += size

    def take(self, other):
        """Add the records of another Skipped."""
        for reason, paths in other.paths.items():
            for path in paths:
                self.add(reason, path)
        self.bytes.update(other.bytes)


def size_left_out(root, path):
    """The size of a file left out, as a Skipped records it (None when it cannot be had)."""
    try:
        return os.lstat(os.path.join(root, path)).st_size
    except (OSError, ValueError):
        return None


class FolderRules:
    """Which folders a walk without git leaves out by name (SKIPPED_DIRECTORIES): every one,
    except that a name of BUILD_FILES_OF_OUTPUT is left out only when a build file beside it
    or an ignore file (IGNORE_FILES, in its parent folder or above, up to the root) names it.
    Ignore files are read only when such a folder is met, once each."""

    def __init__(self, root):
        self._root = root
        self._ignores = {}   # relative folder -> [(negated, matches(relative path))]

    def excluded(self, parent, name, file_names):
        """Whether the folder `name` in the folder `parent` (relative to the root, "" for the
        root itself; '/'-separated) is left out; file_names: the files beside it."""
        if name not in SKIPPED_DIRECTORIES:
            return False
        build_files = BUILD_FILES_OF_OUTPUT.get(name)
        if build_files is None:
            return True
        if any(build_file in file_names for build_file in build_files):
            return True
        return self._ignored(parent, name)

    def _ignored(self, parent, name):
        """Whether the ignore files from the root down to parent name the folder: the last
        matching pattern decides, a deeper file's over a shallower's, as git reads them."""
        path = f"{parent}/{name}" if parent else name
        ignored = False
        parts = parent.split("/") if parent else []
        for depth in range(len(parts) + 1):
            folder = "/".join(parts[:depth])
            below = path[len(folder) + 1:] if folder else path
            for negated, matches in self._rules(folder):
                if matches(below):
                    ignored = not negated
        return ignored

    def _rules(self, folder):
        rules = self._ignores.get(folder)
        if rules is None:
            rules = self._ignores[folder] = []
            for ignore_file in IGNORE_FILES:
                path = os.path.join(self._root, folder, ignore_file)
                try:
                    with open(path, "rb") as handle:
                        text = handle.read(1 << 20).decode("utf-8", "replace")
                except OSError:
                    continue
                for line in text.splitlines():
                    rule = _ignore_rule(line)
                    if rule is not None:
                        rules.append(rule)
        return rules


def _ignore_rule(line):
    """(negated, matches(path below the ignore file's folder)) of one line of an ignore file
    (git's syntax, as far as it can name a folder), or None for a blank line or a comment."""
    line = line.rstrip("\r")
    if line.endswith("\\ "):
        line = line[:-2] + " "
    else:
        line = line.rstrip(" ")
    if not line or line.startswith("#"):
        return None
    negated = line.startswith("!")
    if negated or line.startswith("\\"):
        line = line[1:]
    # "target/", "target/*" and "target/**" name the folder as well as "target" does.
    for ending in ("/**", "/*", "/"):
        if line.endswith(ending):
            line = line[:-len(ending)]
            break
    if not line:
        return None
    if "/" in line:
        pattern = re.compile(_glob_expression(line.lstrip("/")))
        return negated, lambda path: pattern.fullmatch(path) is not None
    # A name without a slash matches a folder of that name at any depth.
    pattern = re.compile(_glob_expression(line))
    return negated, lambda path: pattern.fullmatch(path.rsplit("/", 1)[-1]) is not None


def _glob_expression(glob):
    """A regular expression for a glob of an ignore file: '*' and '?' stay within a folder's
    name, '**/' crosses any number of folders."""
    out = []
    i = 0
    while i < len(glob):
        if glob.startswith("**/", i):
            out.append("(?:.*/)?")
            i += 3
        elif glob.startswith("**", i):
            out.append(".*")
            i += 2
        elif glob[i] == "*":
            out.append("[^/]*")
            i += 1
        elif glob[i] == "?":
            out.append("[^/]")
            i += 1
        elif glob[i] == "[" and "]" in glob[i + 2:]:
            end = glob.index("]", i + 2)
            body = glob[i + 1:end]
            if body.startswith("!"):
                body = "^" + body[1:]
            out.append("[" + body.replace("\\", "\\\\") + "]")
            i = end + 1
        elif glob[i] == "\\" and i + 1 < len(glob):
            out.append(re.escape(glob[i + 1]))
            i += 2
        else:
            out.append(re.escape(glob[i]))
            i += 1
    return "".join(out)


def language_of(path):
    """The module's language name for a file path, or None when no parser applies."""
    extension = os.path.splitext(path)[1].lower()
    return LANGUAGE_OF_EXTENSION.get(extension)


def _git_files(root, skipped):
    """Paths relative to root that git reports (tracked plus untracked, not ignored), or None
    when root is not inside a git work tree or git is missing. Folders git could not open are
    recorded in skipped."""
    try:
        completed = subprocess.run(
            ["git", "-C", root, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
            check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except (OSError, subprocess.CalledProcessError):
        return None
    for line in completed.stderr.decode("utf-8", "replace").splitlines():
        match = _GIT_UNREADABLE.search(line)
        if match:
            skipped.add(UNREADABLE_FOLDER, match.group(1))
    names = completed.stdout.decode("utf-8", "surrogateescape").split("\0")
    # A file both tracked and modified is listed once; a tracked file that was deleted is
    # listed too, and drops out when it is read.
    return sorted({name for name in names if name})


def _walked_files(root, no_ignore, skipped):
    """Paths relative to root of the files below it, hidden folders left out, and the built-in
    excluded folders too unless no_ignore; skipped folders are recorded in skipped."""
    found = []
    errors = []

    def on_error(error):
        errors.append(error)

    rules = FolderRules(root)
    for folder, directories, names in os.walk(root, onerror=on_error):
        relative = os.path.relpath(folder, root)
        parent = "" if relative == "." else relative.replace(os.sep, "/")
        kept = []
        for name in sorted(directories):
            if name.startswith("."):
                continue
            if not no_ignore and name in SKIPPED_DIRECTORIES and \
                    rules.excluded(parent, name, names):
                skipped.add(EXCLUDED_FOLDER, name if relative == "." else
                            os.path.join(relative, name))
                continue
            kept.append(name)
        directories[:] = kept
        for name in names:
            found.append(name if relative == "." else os.path.join(relative, name))
    if errors and not found and errors[0].filename == root:
        raise RepositoryError(f"cannot read directory {root}: {errors[0].strerror}")
    for error in errors:
        if error.filename and error.filename != root:
            skipped.add(UNREADABLE_FOLDER, os.path.relpath(error.filename, root))
    return sorted(found)


def list_source_files(root, no_ignore=False, skipped=None):
    """(relative path, language) for every candidate source file below root, sorted by path;
    and the number of files whose extension names no supported language. With no_ignore the
    tree is walked without git's ignore rules and without the built-in excluded folders.
    Folders left out are recorded in skipped (a Skipped) when given."""
    if not os.path.exists(root):
        raise RepositoryError(f"path not found: {root}")
    if not os.path.isdir(root):
        raise RepositoryError(f"not a directory: {root}")
    if not os.access(root, os.R_OK | os.X_OK):
        raise RepositoryError(f"cannot read directory: {root}")
    if skipped is None:
        skipped = Skipped()
    names = None if no_ignore else _git_files(root, skipped)
    if names is None:
        names = _walked_files(root, no_ignore, skipped)
    sources = []
    others = 0
    for name in names:
        language = language_of(name)
        if language is None:
            others += 1
        else:
            sources.append((name.replace(os.sep, "/"), language))
    return sources, others


def read_source(root, relative, max_bytes):
    """(text, None) for a readable UTF-8 source file, or (None, reason) for a skipped one.

    Reasons: "missing" (gone since it was listed; not reported), "name not UTF-8",
    "symbolic link", "too large", "unreadable", "binary", "not UTF-8".
    """
    try:
        relative.encode("utf-8")
    except UnicodeEncodeError:
        return None, "name not UTF-8"
    path = os.path.join(root, relative)
    try:
        if os.path.islink(path):
            # A link may lead outside the repository or duplicate a file; the target, when it
            # is inside, is indexed under its own name.
            return None, "symbolic link"
        with open(path, "rb") as handle:
            size = os.fstat(handle.fileno()).st_size
            if size > max_bytes:
                return None, "too large"
            # read() sized by the file rather than by the limit: PyPy allocates the whole
            # requested size up front, which costs more than the read of a small file.
            data = handle.read()
    except FileNotFoundError:
        return None, "missing"
    except (IsADirectoryError, NotADirectoryError):
        return None, "missing"
    except OSError:
        return None, "unreadable"
    if len(data) > max_bytes:
        return None, "too large"
    if b"\0" in data:
        return None, "binary"
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return None, "not UTF-8"
    # Drop a leading byte-order mark, which would otherwise end up in the first symbol's name.
    if text.startswith("\ufeff"):
        text = text[1:]
    return text, None
