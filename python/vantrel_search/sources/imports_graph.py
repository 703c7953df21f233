"""The import graph kept current as files change, re-resolving only the imports a change can
affect.

A changed file's own imports are resolved again. When files are added or removed (or a Go
file changes, which can move it in or out of its package), the files whose resolution can change
are those with an import name that mentions one of those files' stems or folder names (every
resolution rule matches a file by its stem, or by its folder for packages, index files and Go
import paths), plus relative imports of a bare package ('.', '..'); only they are resolved
again, against a resolver over the new files.
"""
import posixpath
import re

from .graph import Resolver

_SEPARATORS = re.compile(r"[/\\.:]+")


def _words(text):
    return {word for word in _SEPARATORS.split(text) if word}


# Files an import names by their folder: packages (__init__.py), index files, Rust's mod.rs;
# and every Go file, whose package is its folder.
_FOLDER_STEMS = frozenset(("__init__", "index", "mod"))


def _keys_of(path):
    """The words an import name that can resolve to path mentions: the file's stem (without
    its extension, which many names share, e.g. 'h'), and its folder's name where a name can
    reach it through the folder (a new header in linux/ matters to '#include <linux/new.h>',
    not to every include of linux/)."""
    parts = path.split("/")
    stem = posixpath.splitext(parts[-1])[0]
    keys = _words(stem)
    if len(parts) > 1 and (stem in _FOLDER_STEMS or path.endswith(".go")):
        keys |= _words(parts[-2])
    return keys


def import_words(names):
    """The words of a file's import names that a change elsewhere is matched against ('.' for
    a relative import of a bare package)."""
    words = set()
    for name in names:
        if name.strip(".") == "":
            words.add(".")
        else:
            words |= _words(name)
    return words


class ImportGraph:
    """Edges (importer, imported) between repository files and the count of unresolved import
    names, for files {path: language} and payloads {path: payload}."""

    def __init__(self, files, payloads, texts, go_modules=None):
        self._go_modules = go_modules
        self._files, self._texts = files, texts
        self._made_resolver = Resolver(files, texts, go_modules)
        self._targets = {}      # path -> sorted targets
        self._unresolved = {}   # path -> unresolved import names
        self._words = {}        # path -> words of its import names
        self._edges = None
        for path in files:
            self._resolve(path, files, payloads)

    @classmethod
    def restored(cls, files, texts, go_modules, edges, unresolved_of, words_of):
        """The graph as a stored index recorded it (edges, each file's unresolved count and
        import words), without resolving anything: the resolver, which reads Go files' texts,
        is made when a change first needs it."""
        graph = cls.__new__(cls)
        graph._go_modules = go_modules
        graph._files, graph._texts = files, texts
        graph._made_resolver = None
        graph._targets = {path: [] for path in files}
        for importer, target in edges:
            graph._targets[importer].append(target)
        graph._unresolved = dict.fromkeys(files, 0)
        graph._unresolved.update(unresolved_of)
        graph._words = {path: set(words_of.get(path, ())) for path in files}
        graph._edges = list(edges)
        return graph

    @property
    def _resolver(self):
        if self._made_resolver is None:
            self._made_resolver = Resolver(self._files, self._texts, self._go_modules)
        return self._made_resolver

    def _resolve(self, path, files, payloads):
        language = files[path]
        names = payloads[path].get("imports", [])
        targets = set()
        unresolved = 0
        for name in names:
            found = self._resolver.resolve(path, language, name)
            if not found:
                unresolved += 1
            targets.update(target for target in found if target != path)
        self._targets[path] = sorted(targets)
        self._unresolved[path] = unresolved
        self._words[path] = import_words(names)
        self._edges = None

    def update(self, files, payloads, texts, changed, added, removed):
        """Bring the graph to the new files: changed (same path, new content), added and removed
        are sets of paths."""
        for path in removed:
            self._targets.pop(path, None)
            self._unresolved.pop(path, None)
            self._words.pop(path, None)
        affected = set(changed) | set(added)
        moved = set(added) | set(removed) | {path for path in changed if files[path] == "go"}
        if moved:
            self._files, self._texts = files, texts
            self._made_resolver = Resolver(files, texts, self._go_modules)
            keys = set()
            for path in moved:
                keys |= _keys_of(path)
            keys.add(".")
            affected |= {path for path, words in self._words.items() if words & keys}
            # An importer of a removed file loses that edge even if no rule matched it.
            affected |= {path for path, targets in self._targets.items()
                         if removed.intersection(targets)}
        else:
            for path in changed:
                if self._made_resolver is not None:
                    self._made_resolver.forget_text(path)
        for path in affected:
            if path in files:
                self._resolve(path, files, payloads)
        self._edges = None

    @property
    def edges(self):
        if self._edges is None:
            self._edges = [(path, target) for path in sorted(self._targets)
                           for target in self._targets[path]]
        return self._edges

    def unresolved_of(self):
        """{path: unresolved import names} of the files that have some."""
        return {path: count for path, count in self._unresolved.items() if count}

    @property
    def unresolved(self):
        return sum(self._unresolved.values())
