"""What a file's name and folders say about a question.

People name files and folders after what the code in them is about (`hooks.py`, `sessions.py`,
`src/unix/signal.c`, `de/impls.rs`), so a question that says the words of a file's name is
likelier to be answered there than in a file whose functions merely share a word with it. Every
document of such a file gains a factor (`factors`):

  1 + NAME_WEIGHT * (share of the file name's parts the question says)
    + FOLDER_WEIGHT * (folders of the path whose name the question says, at most FOLDERS) / FOLDERS

A part is said when the question has a word of the same stem, a word that code spells so
(cfg: configuration, ctx: context; vocabulary.py), or a word that the part abbreviates from its
first two letters on (impls: implementations, ser: serialize; question.abbreviates; not cio
for congestion, which on a large tree would find every short folder name). A file
whose name says nothing of its own (`index.ts`, `mod.rs`, `__init__.py`, `lib.rs`) is named by
its nearest folder that says something: `de/mod.rs` is the file about `de`, and
`serde_core/src/lib.rs` the one about `serde_core`.
"""
from . import analysis
from .question import abbreviates

NAME_WEIGHT = 1.0
FOLDER_WEIGHT = 0.2
FOLDERS = 2
# File names that say where a module starts rather than what it holds.
PLACEHOLDER_NAMES = frozenset(("index", "mod", "lib", "main", "__init__", "init", "src"))
# Folders that say nothing of what the code does.
PLAIN_FOLDERS = frozenset(("src", "lib", "include", "source", "sources", "pkg", "internal"))
ABBREVIATION_LETTERS = 3    # a part abbreviates a question's word when it has this many at least
ABBREVIATION_MAX = 6        # ... and at most this many letters
ABBREVIATIONS_KEPT = 10000  # question words whose abbreviating parts are remembered, at most


def _parts(text):
    return [analysis.stem(word) for word in analysis.words(text)
            if word not in analysis.STOP_WORDS]


class FileNames:
    """The parts of every file's name and folders, and which files a question's words name."""

    def __init__(self, paths):
        self.name_parts = {}     # path -> the stems of its name's parts
        self.folder_parts = {}   # path -> [stems of one folder's parts] per folder
        self.files_of = {}       # stem -> paths whose name or folders have it
        parts_of = {}            # a name or folder -> the stems of its parts (names repeat)
        for path in paths:
            folders = path.split("/")
            base = folders.pop()
            name = base.rsplit(".", 1)[0] if "." in base else base
            if name.lower() in PLACEHOLDER_NAMES:
                # Named by its nearest folder that says something (serde_core/src/lib.rs).
                name = ""
                while folders and not name:
                    folder = folders.pop()
                    if folder.lower() not in PLAIN_FOLDERS:
                        name = folder
            name_parts = parts_of.get(name)
            if name_parts is None:
                name_parts = parts_of[name] = _parts(name)
            folder_parts = []
            for folder in folders:
                parts = parts_of.get(folder)
                if parts is None:
                    parts = parts_of[folder] = ([] if folder.lower() in PLAIN_FOLDERS
                                                else _parts(folder))
                if parts:
                    folder_parts.append(parts)
            self.name_parts[path] = name_parts
            self.folder_parts[path] = folder_parts
            for part in name_parts:
                self.files_of.setdefault(part, []).append(path)
            for parts in folder_parts:
                for part in parts:
                    files = self.files_of.setdefault(part, [])
                    if not files or files[-1] != path:
                        files.append(path)
        # The short parts, which may abbreviate a question's word, by their first two letters.
        self._short = {}
        for part in sorted(self.files_of):
            if ABBREVIATION_LETTERS <= len(part) <= ABBREVIATION_MAX and part.isalpha():
                self._short.setdefault(part[:2], []).append(part)
        self._abbreviating = {}   # a question's word -> the short parts that abbreviate it

    def said_parts(self, words):
        """The parts of names and folders that the question's content `words` say: in another
        form, in a short spelling code uses for them (analysis.short_forms: cfg, ctx), or
        abbreviated, beginning with the word's first two letters (impls, ser, dev)."""
        said = set()
        files_of = self.files_of
        for word in words:
            folded = analysis.stem(word)
            if folded in files_of:
                said.add(folded)
            for short in analysis.short_forms(word):
                short = analysis.stem(short)
                if short in files_of:
                    said.add(short)
            if len(word) >= ABBREVIATION_LETTERS + 2 and word.isalpha():
                found = self._abbreviating.get(word)
                if found is None:
                    if len(self._abbreviating) >= ABBREVIATIONS_KEPT:
                        self._abbreviating.clear()
                    found = self._abbreviating[word] = [
                        part for part in self._short.get(word[:2], ()) if part != folded
                        and abbreviates(part, word)]
                said.update(found)
        return said

    def factors(self, words):
        """{path: factor above 1} of the files whose name or folders the question's content
        `words` say; other files are left out (their factor is 1)."""
        said = self.said_parts(words)
        factors = {}
        paths = set()
        for part in said:
            paths.update(self.files_of[part])
        for path in paths:
            name_parts = self.name_parts[path]
            share = (sum(1 for part in name_parts if part in said) / len(name_parts)
                     if name_parts else 0.0)
            folders = sum(1 for parts in self.folder_parts[path]
                          if any(part in said for part in parts))
            factor = 1.0 + NAME_WEIGHT * share + FOLDER_WEIGHT * min(folders, FOLDERS) / FOLDERS
            if factor > 1.0:
                factors[path] = factor
        return factors
