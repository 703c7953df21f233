"""The import graph: each file's imports resolved to files of the repository where the
language makes that possible.

Resolution per language:
- Python: a dotted module name is looked up as a path suffix (a.b -> .../a/b.py or
  .../a/b/__init__.py), dropping trailing parts that name objects rather than modules; relative
  imports ('.', '..models') resolve against the importing file's package. 'from pkg import
  mod' (and 'from . import mod') leads to the module pkg/mod.py rather than to the package's
  __init__.py, which the extraction's import name alone would name: the names are read from the
  importing file's text. Names that are not modules of the package leave the edge to
  __init__.py.
- JavaScript, TypeScript: relative specifiers ('./util', '../lib/x') resolve against the
  importing file's folder, with the usual extensions and index files; package names stay
  external.
- Go: an import path resolves through the repository's go.mod files (gobuild.module_folder),
  a vendor folder above the importer first; for a file under no go.mod, to the repository
  folder whose path is its longest suffix. The edge goes to every Go file of that package, as the go tool would build it for this system
  (build constraints, file-name suffixes and package clauses; see gobuild).
- Rust: 'mod name;' resolves to name.rs or name/mod.rs beside the declaring module; a use of a
  top-level module of the crate resolves to that module's file.
- C, C++: an include in quotes resolves beside the including file first, then below the
  include roots (the repository's top folder and every folder named include or inc), then as a
  path suffix anywhere in the repository (a build's own -I folders are not known). An include in
  angle brackets names a file of an include path, so it resolves below the include roots only:
  <stddef.h> is the system's header, not some lib/linux/stddef.h of the repository. Where it is
  found below several roots, the root nearest the includer in the folder tree decides, and a
  tie leaves the include unresolved (each architecture's <asm/...> is none of the others').
Where a suffix matches several files, the one sharing the longest folder prefix with the
importing file wins, then the shortest path, then the first by name: a deterministic choice.
"""
import collections
import posixpath
import re

from . import gobuild

JS_EXTENSIONS = (".ts", ".tsx", ".js", ".jsx", ".mjs", ".cjs", ".mts", ".cts", ".d.ts")
INCLUDE_ROOT_NAMES = frozenset({"include", "inc"})
# Python's "from X import a, b as c" and "from X import (a,\n b)"; the names run to the end of
# the statement (a closing parenthesis, or a line end not escaped by a backslash).
_PYTHON_FROM = re.compile(r"^[ \t]*from[ \t]+([.\w]+)[ \t]+import[ \t]*"
                          r"(\([^)]*\)|(?:[^\n#;\\]|\\\n)*)", re.M)
_PYTHON_NAME = re.compile(r"(\w+)(?:[ \t]+as[ \t]+\w+)?")


def _common_prefix_length(a, b):
    parts_a = a.split("/")[:-1]
    parts_b = b.split("/")[:-1]
    n = 0
    for x, y in zip(parts_a, parts_b):
        if x != y:
            break
        n += 1
    return n


class Resolver:
    """Resolves the import strings of files to repository paths (see the module docstring)."""

    def __init__(self, files, texts=None, go_modules=None):
        # files: {path: language}; texts: {path: text}, read for Go build constraints and the
        # form of C includes (without a text a Go file counts as unconstrained and an include
        # as quoted); go_modules: {folder: module path} of the repository's go.mod files.
        self._files = files
        self._go_modules = go_modules or {}
        self._texts = texts or {}
        self._by_suffix = collections.defaultdict(list)
        self._go_packages = collections.defaultdict(list)
        self._include_roots = [""]
        for path in sorted(files):
            parts = path.split("/")
            for i in range(len(parts)):
                self._by_suffix["/".join(parts[i:])].append(path)
            if (files[path] == "go" and not path.endswith("_test.go")
                    and gobuild.holds_in_folder(path)):
                self._go_packages[posixpath.dirname(path)].append(path)
        for folder, members in list(self._go_packages.items()):
            members = gobuild.package_members(members, self._texts)
            if members:
                self._go_packages[folder] = members
            else:
                del self._go_packages[folder]
        folders = {posixpath.dirname(path) for path in files if files[path] in ("c", "cpp")}
        roots = set()
        for folder in folders:
            parts = folder.split("/")
            for i, part in enumerate(parts):
                if part in INCLUDE_ROOT_NAMES:
                    roots.add("/".join(parts[:i + 1]))
        self._include_roots += sorted(roots)
        self._root_set = frozenset(self._include_roots)
        self._c_folders = folders
        self._angle = {}
        self._from_names = {}
        self._memo = {}
        self._go_by_suffix = collections.defaultdict(list)
        for folder in self._go_packages:
            parts = folder.split("/") if folder else []
            for i in range(len(parts)):
                self._go_by_suffix["/".join(parts[i:])].append(folder)

    def _best(self, importer, candidates):
        if not candidates:
            return None
        return min(candidates,
                   key=lambda c: (-_common_prefix_length(importer, c), c.count("/"), c))

    def _suffix(self, importer, suffix, languages):
        found = [c for c in self._by_suffix.get(suffix, ()) if self._files[c] in languages]
        return self._best(importer, found)

    def resolve(self, importer, language, name):
        """The list of repository paths the import name of importer refers to (often empty)."""
        # Every rule depends on the importer's folder and file stem only (Rust: lib/main/mod),
        # so the answer is shared by the files of a folder that import the same name, which
        # is common (a header included across a library, a package imported by its modules).
        folder, base = posixpath.split(importer)
        stem = posixpath.splitext(base)[0] if language == "rust" else ""
        angle = language in ("c", "cpp") and self._is_angle(importer, name)
        key = (folder, stem, language, name, angle)
        targets = self._memo.get(key)
        if targets is None:
            targets = self._memo[key] = self._resolve(importer, language, name, angle)
        if language == "python" and len(targets) == 1 and _is_package(targets[0]):
            targets = self._package_members(importer, name, targets[0])
        return [target for target in targets if target != importer]

    def forget_text(self, importer):
        """Drop what was read from importer's text, which changed (a Go file's change can move
        it between packages: that needs a new Resolver)."""
        self._angle.pop(importer, None)
        self._from_names.pop(importer, None)

    def _is_angle(self, importer, name):
        """Whether importer includes name in angle brackets only (in both forms, the quoted
        search applies, which also covers the include roots)."""
        forms = self._angle.get(importer)
        if forms is None:
            forms = self._angle[importer] = _angle_only(self._texts.get(importer, ""))
        return name in forms

    def _resolve(self, importer, language, name, angle=False):
        if language == "python":
            target = self._python(importer, name)
        elif language in ("javascript", "typescript", "tsx"):
            target = self._javascript(importer, name)
        elif language == "go":
            return self._go(importer, name)
        elif language == "rust":
            target = self._rust(importer, name)
        else:
            target = self._c(importer, name, angle)
        return [target] if target else []

    def _own_roots_lack(self, importer, target, header_folder):
        """Whether target lies below a root outside the importer's own (the include folders of
        the importer's folder and its ancestors), while one of its own roots has the header's
        folder without the header: <asm/page.h> from arch/alpha/ when only arch/x86/ has a
        page.h is a header alpha's build makes (or the system's), not x86's."""
        own = []
        folder = posixpath.dirname(importer)
        while True:
            for name in INCLUDE_ROOT_NAMES:
                root = posixpath.join(folder, name) if folder else name
                if root in self._root_set:
                    own.append(root)
            if not folder:
                break
            folder = posixpath.dirname(folder)
        if any(target.startswith(root + "/") for root in own):
            return False
        return any(posixpath.join(root, header_folder) in self._c_folders for root in own)

    # -- per language ----------------------------------------------------------------------------

    def _python_module(self, importer, parts, base=None):
        """A module file for the dotted parts, trying shorter prefixes when the tail names an
        object; below base when given (relative import), else anywhere by suffix."""
        for end in range(len(parts), 0, -1):
            stem = "/".join(parts[:end])
            for candidate in (stem + ".py", stem + "/__init__.py", stem + ".pyi",
                              stem + "/__init__.pyi"):
                if base is not None:
                    full = posixpath.normpath(posixpath.join(base, candidate))
                    if full in self._files and self._files[full] == "python":
                        return full
                else:
                    target = self._suffix(importer, candidate, ("python",))
                    if target:
                        return target
        return None

    def _python(self, importer, name):
        if name.startswith("."):
            dots = len(name) - len(name.lstrip("."))
            base = posixpath.dirname(importer)
            for _ in range(dots - 1):
                base = posixpath.dirname(base)
            rest = [part for part in name[dots:].split(".") if part]
            if not rest:
                for candidate in ("__init__.py", "__init__.pyi"):
                    full = posixpath.join(base, candidate) if base else candidate
                    if full in self._files:
                        return full
                return None
            return self._python_module(importer, rest, base)
        parts = [part for part in name.split(".") if part]
        return self._python_module(importer, parts) if parts else None

    def _package_members(self, importer, name, package):
        """The modules of package (an __init__ file) that importer takes by name with 'from
        name import ...', and the package itself when it also takes anything else (or when its
        text says nothing)."""
        taken = self._from_names.get(importer)
        if taken is None:
            taken = self._from_names[importer] = _python_from_names(
                self._texts.get(importer, ""))
        names = taken.get(name)
        if not names:
            return [package]
        folder = posixpath.dirname(package)
        found = set()
        for member in names:
            for candidate in (member + ".py", member + "/__init__.py", member + ".pyi",
                              member + "/__init__.pyi"):
                full = posixpath.join(folder, candidate) if folder else candidate
                if self._files.get(full) == "python":
                    found.add(full)
                    break
            else:
                found.add(package)
        return sorted(found)

    def _javascript(self, importer, name):
        if not name.startswith("."):
            return None  # a package, outside the repository
        base = posixpath.normpath(posixpath.join(posixpath.dirname(importer), name))
        if base.startswith("../") or base == "..":
            return None
        candidates = [base] + [base + ext for ext in JS_EXTENSIONS]
        # A '.js' specifier in TypeScript names the compiled file; the source is '.ts'.
        stem, ext = posixpath.splitext(base)
        if ext in (".js", ".jsx", ".mjs", ".cjs"):
            candidates += [stem + e for e in (".ts", ".tsx", ".mts", ".cts")]
        candidates += [posixpath.join(base, "index" + ext) for ext in JS_EXTENSIONS]
        for candidate in candidates:
            if candidate in self._files:
                return candidate
        return None

    def _go(self, importer, name):
        own = posixpath.dirname(importer)
        folder = self._go_vendored(own, name)
        if folder is None:
            folder = gobuild.module_folder(self._go_modules, own, name)
        if folder is None:
            folder = self._go_by_path_suffix(name)
        if folder is None or folder is False or folder == own or folder not in self._go_packages:
            return []
        return list(self._go_packages[folder])

    def _go_vendored(self, own, name):
        """The vendor folder of the importer's folder or an ancestor's holding the package."""
        if not self._go_modules:
            return None
        folder = own
        while True:
            candidate = posixpath.join(folder, "vendor", name)
            if candidate in self._go_packages:
                return candidate
            if not folder:
                return None
            folder = posixpath.dirname(folder)

    def _go_by_path_suffix(self, name):
        parts = name.split("/")
        for i in range(len(parts)):
            folders = self._go_by_suffix.get("/".join(parts[i:]))
            if folders:
                return min(folders, key=lambda f: (f.count("/"), f))
        return None

    def _rust(self, importer, name):
        folder = posixpath.dirname(importer)
        stem = posixpath.splitext(posixpath.basename(importer))[0]
        # Modules declared in lib.rs, main.rs or mod.rs live beside it; those declared in
        # x.rs live in the folder x.
        if stem not in ("lib", "main", "mod"):
            folder = posixpath.join(folder, stem) if folder else stem
        for candidate in (name + ".rs", name + "/mod.rs"):
            full = posixpath.join(folder, candidate) if folder else candidate
            if full in self._files:
                return full
        # A use of a top-level module of the crate: its file beside the crate root.
        for root in ("src/", ""):
            for candidate in (root + name + ".rs", root + name + "/mod.rs"):
                target = self._suffix(importer, candidate, ("rust",))
                if target:
                    return target
        return None

    def _c(self, importer, name, angle):
        if not name or name.startswith("/"):
            return None
        if not angle:
            beside = posixpath.normpath(posixpath.join(posixpath.dirname(importer), name))
            if beside in self._files:
                return beside
        relative = posixpath.normpath(name)
        if relative.startswith("../") or relative == "..":
            below_roots = []
        else:
            below_roots = [(posixpath.join(root, relative) if root else relative, root)
                           for root in self._include_roots]
        found = [(path, root) for path, root in below_roots
                 if self._files.get(path) in ("c", "cpp")]
        if angle:
            target = _nearest_root(importer, found)
            if target is not None and "/" in relative and self._own_roots_lack(
                    importer, target, posixpath.dirname(relative)):
                return None
            return target
        if found:
            return self._best(importer, [path for path, _root in found])
        suffix = relative
        if suffix.startswith("../"):
            suffix = suffix.lstrip("./")
        return self._suffix(importer, suffix, ("c", "cpp"))


def _nearest_root(importer, found):
    """The one of found [(path, include root)] whose include root is nearest the importer in
    the folder tree (folders up from the importer's, then down to the root), or None when
    several are nearest. An angle include names a file of the include path, which the build
    sets per part of the tree: the kernel's <asm/types.h> is arch/x86/include/asm/types.h for
    arch/x86's files and no one architecture's for drivers/ (each build takes its own), and
    <linux/types.h> is include/linux/types.h for drivers/ but tools/include/linux/types.h for
    tools/. A choice by name would make one architecture's headers the most central files of
    the tree."""
    if len(found) < 2:
        return found[0][0] if found else None
    folder = posixpath.dirname(importer)
    depth = folder.count("/") + 1 if folder else 0
    distances = []
    for path, root in found:
        root_depth = root.count("/") + 1 if root else 0
        common = _common_prefix_length(folder + "/", root + "/") if folder and root else 0
        distances.append((depth + root_depth - 2 * common, path))
    distances.sort()
    if distances[0][0] == distances[1][0]:
        return None
    return distances[0][1]


def _is_package(path):
    return posixpath.basename(path) in ("__init__.py", "__init__.pyi")


def _python_from_names(text):
    """{module name: [names]} of a Python text's 'from module import names' statements (the
    star import names nothing)."""
    taken = {}
    if "import" not in text:
        return taken
    for found in _PYTHON_FROM.finditer(text):
        names = re.sub(r"#[^\n]*", "", found.group(2)).strip("()")
        taken.setdefault(found.group(1), []).extend(
            match.group(1) for match in _PYTHON_NAME.finditer(names.replace("\\\n", " ")))
    return taken


def _angle_only(text):
    """The names a C or C++ text includes in angle brackets and never in quotes. The word
    "include" is looked up with str.find, which on large headers costs a fraction of a regular
    expression over the whole text."""
    angle, quoted = set(), set()
    at = text.find("include")
    while at >= 0:
        line_start = text.rfind("\n", 0, at) + 1
        # A directive: only '#' and blanks before the word on its line.
        if text[line_start:at].replace(" ", "").replace("\t", "") == "#":
            start = at + len("include")
            while text[start:start + 1] in (" ", "\t"):
                start += 1
            opening = text[start:start + 1]
            closing = {"<": ">", '"': '"'}.get(opening)
            end = text.find(closing, start + 1) if closing else -1
            line_end = text.find("\n", start)
            if end > 0 and (line_end < 0 or end < line_end):
                (angle if opening == "<" else quoted).add(text[start + 1:end].strip())
        at = text.find("include", at + len("include"))
    return frozenset(angle - quoted)


def build_import_edges(files, imports, texts=None, go_modules=None, unresolved_of=None):
    """(edges, unresolved count): sorted, de-duplicated (importer, imported) path pairs for
    imports {path: [names]} of files {path: language}, and how many import names stayed
    unresolved (standard libraries, packages outside the repository). texts {path: text}, when
    given, is read for Go build constraints and the form of C includes; go_modules is the
    repository's go.mod files (gobuild.modules). unresolved_of, a dict when given, gets the
    count of each file that has unresolved names."""
    resolver = Resolver(files, texts, go_modules)
    edges = set()
    unresolved = 0
    for path in sorted(imports):
        language = files[path]
        for name in imports[path]:
            targets = resolver.resolve(path, language, name)
            if not targets:
                unresolved += 1
                if unresolved_of is not None:
                    unresolved_of[path] = unresolved_of.get(path, 0) + 1
            for target in targets:
                if target != path:
                    edges.add((path, target))
    return sorted(edges), unresolved
