"""The live index: a repository's search index kept current in a long-lived process.

Started as the command starts: from the stored index (stored.py) when it was built from these
very files, else built, and then stored for the next start (on a thread of its own, while
queries go on). Before each query the watcher (`watch`) says which paths
may have changed; those are stat'ed, and files whose size, time or inode moved are read again,
hashed, and taken from the extraction cache or parsed. Their documents go into a small second
index (the delta) and their paths are masked out of the large one (the base); a query asks both
and merges the hits by score. The import graph is updated for the changed files only
(`imports_graph`).

The delta is folded into a new base when it grows past REBUILD_FILES (or REBUILD_SHARE of the
files), at once, and otherwise once no change has come for IDLE_REBUILD_SECONDS, in a
background thread while queries go on against the old pair.
"""
import os
import stat
import subprocess
import threading
import time
from collections.abc import MutableMapping

from ..ranking.search import SearchIndex
from ..sources import extraction, repository
from ..sources.imports_graph import ImportGraph
from . import indexer
from .watch import make_watcher

REBUILD_FILES = 400
REBUILD_SHARE = 0.05
IDLE_REBUILD_SECONDS = 5.0


def _signature(root, path):
    """What tells a file changed without reading it, or None when it is gone."""
    try:
        info = os.lstat(os.path.join(root, path))
    except OSError:
        return None
    if not stat.S_ISREG(info.st_mode):
        return None
    return (info.st_mtime_ns, info.st_size, info.st_ino, info.st_ctime_ns)


# The signature of a file whose stat cannot vouch for what was read: a change in the same clock
# tick as the read leaves the same stat. It matches no stat, so the file is read again the next
# time it is reported.
_UNSURE = ()


def _read_signatures(done, paths):
    """{path: signature} of files as they were read: from the stat taken before each read, so
    that a write after it shows as a change (a stat taken after the read would vouch for a
    write the read missed)."""
    signatures = {}
    for path in paths:
        found = done.stats.get(path)
        if found is None or path in done.racy:
            signatures[path] = _UNSURE
        else:
            size, mtime, ctime, inode = found
            signatures[path] = (mtime, size, inode, ctime)
    return signatures


class _Overlay(MutableMapping):
    """A mapping path -> value over a read-only one (a stored index's texts or payloads, read
    when asked for), taking the live index's changes beside it."""

    def __init__(self, base):
        self._base = base
        self._set = {}
        self._gone = set()

    def __getitem__(self, path):
        value = self._set.get(path)
        if value is not None:
            return value
        if path in self._gone:
            raise KeyError(path)
        return self._base[path]

    def __setitem__(self, path, value):
        self._set[path] = value
        self._gone.discard(path)

    def __delitem__(self, path):
        if path not in self:
            raise KeyError(path)
        self._set.pop(path, None)
        self._gone.add(path)

    def __contains__(self, path):
        return path in self._set or (path in self._base and path not in self._gone)

    def __iter__(self):
        for path in self._base:
            if path not in self._set and path not in self._gone:
                yield path
        yield from self._set

    def __len__(self):
        return sum(1 for _path in self)

    @property
    def symbol_count(self):
        """The number of symbol records of all the payloads (the base counts its own), for the
        summary, without decoding the base's payloads."""
        replaced = [path for path in set(self._set) | self._gone if path in self._base]
        return (self._base.symbol_count
                - sum(len(self._base[path].get("symbols", ())) for path in replaced)
                + sum(len(value.get("symbols", ())) for value in self._set.values()))

    def copy(self):
        """A copy that later changes to this one leave alone (the values are read as needed,
        not copied)."""
        made = _Overlay(self._base)
        made._set, made._gone = dict(self._set), set(self._gone)
        return made


class LiveIndex:
    """See the module docstring. Every public method brings the index up to date first."""

    def __init__(self, native, options, warn, log=None, watch=True):
        self.native = native
        self.options = options
        self.warn = warn
        self.log = log or (lambda message: None)
        self.root = os.path.realpath(options.path)
        self.lock = threading.RLock()
        self._rebuild_timer = None
        self._closed = False
        started = time.perf_counter()
        self.watcher = None
        if watch and os.path.isdir(self.root):
            self.watcher = make_watcher(self.root, warn, getattr(options, "no_ignore", False))
        seconds = {}
        self.no_ignore = getattr(options, "no_ignore", False)
        listing_skipped = repository.Skipped()
        sources, self.other_files = indexer.list_files(self.root, seconds, self.no_ignore,
                                                       listing_skipped)
        self._git = watch and not self.no_ignore and _git_listed(self.root, ["."]) is not None
        self._storing = None
        store = indexer.open_store(native, options, self.root)
        found = None
        if store is not None:
            found = indexer.restore(native, store, self.root, sources, options,
                                    listing_skipped, warn, seconds)
        if found is not None:
            done, edges, _unresolved, base = found
            self.files = done.files
            self.texts, self.payloads = _Overlay(done.texts), _Overlay(done.payloads)
            self.graph = ImportGraph.restored(
                self.files, self.texts, indexer.go_modules_of(self.root, self.files), edges,
                done.unresolved_of, done.import_words)
        else:
            done = indexer.read_and_extract(native, self.root, sources, options, warn,
                                            seconds, skipped=listing_skipped)
            self.files, self.texts, self.payloads = done.files, done.texts, done.payloads
            self.graph = ImportGraph(self.files, self.payloads, self.texts,
                                     indexer.go_modules_of(self.root, self.files))
            base = None
        self.restored = found is not None
        self.hashes = done.hashes
        self.sizes = dict(done.sizes)   # path -> bytes of its text
        self.skipped = _skipped_by_path(done.skipped)   # path -> why it is not indexed
        self.signatures = _read_signatures(done, self.files)
        self.versions = dict.fromkeys(self.files, 0)
        self.parsed_total = done.parsed
        self._install_base(seconds, base)
        self.seconds = seconds
        how = "read back" if self.restored else f"indexed ({done.parsed} parsed)"
        self.log(f"{how} {len(self.files)} files in {time.perf_counter() - started:.1f} s")
        if store is not None and not self.restored:
            self._store_later(store, sources, done)

    def _store_later(self, store, sources, done):
        """Writes the index just built as the stored index, on a thread: queries need not wait
        for it. What it writes is taken now (the base, and the tables as the base saw them),
        so changes taken in meanwhile leave it as it was built."""
        snapshot = indexer.Extracted()
        for name in ("stats", "outcomes", "racy", "sizes", "total_bytes", "skipped"):
            setattr(snapshot, name, getattr(done, name))
        snapshot.files, snapshot.payloads = dict(self.files), dict(self.payloads)
        unresolved_of = self.graph.unresolved_of()
        edges, unresolved, base = self.graph.edges, self.graph.unresolved, self.base

        def write():
            started = time.perf_counter()
            indexer.store_index(self.native, store, self.root, sources, snapshot, edges,
                                unresolved, unresolved_of, base, self.warn)
            self.log(f"stored the index in {time.perf_counter() - started:.1f} s")

        self._storing = threading.Thread(target=write, name="storing the index", daemon=True)
        self._storing.start()

    def wait_stored(self):
        """Waits for the writing of the stored index, if one is under way."""
        if self._storing is not None:
            self._storing.join()

    # -- the base and the delta ------------------------------------------------------------------

    def _install_base(self, seconds, base=None):
        # The base keeps the texts and payloads it was built from: its documents point into
        # them (a definition's why reads its prototype's record in another file), and a file
        # changed or removed later must not pull them from under it.
        if base is None:
            base = indexer.build_index(self.native, self.root, self.files, self.texts.copy(),
                                       self.payloads.copy(), self.graph.edges,
                                       self.options.chunk_bytes, seconds)
        self.base = base
        self.base_versions = dict(self.versions)
        self.masked = set()
        self.delta = None
        self.delta_paths = set()
        self._graph_view = self.base

    def _build_delta(self):
        seconds = {}
        paths = sorted(self.delta_paths)
        files = {path: self.files[path] for path in paths}
        # The delta carries the whole current graph, so its file ranks and cycles are current.
        self.delta = SearchIndex(self.native, self.root, files, self.texts,
                                 {path: self.payloads[path] for path in paths},
                                 self.graph.edges, self.options.chunk_bytes, seconds)
        self._graph_view = self.delta

    # -- noticing changes ------------------------------------------------------------------------

    def _candidates(self):
        """Paths to stat: those the watcher reports, or every listed and known path."""
        if self.watcher is None:
            return set()
        pending, rescan = self.watcher.changes()
        if rescan:
            sources, self.other_files = repository.list_source_files(self.root, self.no_ignore)
            return {path for path, _language in sources} | set(self.files)
        candidates = set()
        for path in pending:
            if path == "" or path.endswith("/"):
                candidates.update(known for known in self.files if known.startswith(path))
            elif path in self.files:
                candidates.add(path)
            elif repository.language_of(path) is not None:
                candidates.add(path)
        new = [path for path in candidates if path not in self.files]
        if new and self._git:
            listed = _git_listed(self.root, new)
            if listed is not None:
                candidates -= set(new) - listed
        return candidates

    def refresh(self):
        """Take in every change on disk since the last look; returns (changed, removed) paths."""
        with self.lock:
            candidates = self._candidates()
            if not candidates:
                return set(), set()
            moved = []
            removed = set()
            for path in candidates:
                signature = _signature(self.root, path)
                if signature is None:
                    self.skipped.pop(path, None)
                    if path in self.files:
                        removed.add(path)
                elif self.signatures.get(path) != signature:
                    moved.append(path)
            changed, dropped = self._take_in(sorted(moved))
            removed |= dropped
            if changed or removed:
                self._apply(changed, removed)
            return changed, removed

    def _take_in(self, moved):
        """Read, hash and extract the moved files; (paths whose content changed, paths that
        cannot be indexed any more)."""
        if not moved:
            return set(), set()
        sources = [(path, repository.language_of(path)) for path in moved]
        seconds = {}
        store = indexer.open_cache(self.native, self.options, self.warn, seconds)
        try:
            done = indexer.read_and_extract(self.native, self.root, sources, self.options,
                                            self.warn, seconds, store=store,
                                            show_progress=False)
        finally:
            if store is not None:
                store.close()
        self.parsed_total += done.parsed
        changed, dropped = set(), set()
        for path in moved:
            if path not in done.files:
                if path in self.files:
                    dropped.add(path)
                self.signatures.pop(path, None)
                continue
            self.signatures.update(_read_signatures(done, [path]))
            if self.hashes.get(path) == done.hashes[path]:
                continue   # touched, same content
            self.files[path] = done.files[path]
            self.texts[path] = done.texts[path]
            self.payloads[path] = done.payloads[path]
            self.hashes[path] = done.hashes[path]
            self.sizes[path] = done.sizes[path]
            changed.add(path)
        for path in moved:
            self.skipped.pop(path, None)
        self.skipped.update(_skipped_by_path(done.skipped))
        return changed, dropped

    def _apply(self, changed, removed):
        added = {path for path in changed if path not in self.versions}
        for path in removed:
            for table in (self.files, self.texts, self.payloads, self.hashes, self.signatures,
                          self.versions, self.sizes):
                table.pop(path, None)
        for path in changed:
            self.versions[path] = self.versions.get(path, 0) + 1
        self.graph.update(self.files, self.payloads, self.texts, changed - added, added,
                          removed)
        self.masked |= (changed | removed) & self.base_versions.keys()
        self.delta_paths = (self.delta_paths | changed) - removed
        if len(self.delta_paths) + len(self.masked) > max(REBUILD_FILES,
                                                        REBUILD_SHARE * len(self.files)):
            self.log(f"rebuilding the index after {len(self.delta_paths)} changed files")
            self._install_base({})
        elif self.delta_paths:
            self._build_delta()
        else:
            self.delta = None
            self._graph_view = None
        self.log(f"took in {len(changed)} changed and {len(removed)} removed files")
        self._schedule_rebuild()

    # -- folding the delta in when idle ----------------------------------------------------------

    def _schedule_rebuild(self):
        if self._rebuild_timer is not None:
            self._rebuild_timer.cancel()
        if self._closed or not (self.delta_paths or self.masked):
            return
        self._rebuild_timer = threading.Timer(IDLE_REBUILD_SECONDS, self._rebuild_when_idle)
        self._rebuild_timer.daemon = True
        self._rebuild_timer.start()

    def _rebuild_when_idle(self):
        with self.lock:
            files, texts, payloads = dict(self.files), self.texts.copy(), self.payloads.copy()
            versions, edges = dict(self.versions), self.graph.edges
        base = SearchIndex(self.native, self.root, files, texts, payloads, edges,
                           self.options.chunk_bytes, {})
        with self.lock:
            if self._closed:
                return
            self.base, self.base_versions = base, versions
            moved = {path for path, version in self.versions.items()
                     if versions.get(path) != version}
            self.masked = (moved | (versions.keys() - self.versions.keys())) & versions.keys()
            self.delta_paths = moved
            if moved:
                self._build_delta()
            else:
                self.delta = None
                self._graph_view = base
        self.log("folded the changes into the index")

    def close(self):
        with self.lock:
            self._closed = True
            if self._rebuild_timer is not None:
                self._rebuild_timer.cancel()
            if self.watcher is not None:
                self.watcher.close()
        self.wait_stored()

    # -- answers ---------------------------------------------------------------------------------

    def query(self, text, limit, context_lines, seconds, path_filter=None):
        """As SearchIndex.query, over the repository as it is on disk now."""
        self.refresh()
        with self.lock:
            masked, delta = self.masked, self.delta
            base_filter = path_filter
            if masked:
                base_filter = (lambda path: path not in masked
                               and (path_filter is None or path_filter(path)))
            result = indexer.query_index(self.base, text, limit, context_lines, seconds, base_filter)
            if delta is None:
                if masked:
                    result["related"] = [edge for edge in result["related"]
                                         if edge[0] in self.files and edge[1] in self.files]
                return result
            fresh = indexer.query_index(delta, text, limit, context_lines, seconds, path_filter)
        hits = _merge(result["hits"], fresh["hits"], result["tokens"])[:limit]
        related = [edge for edge in result["related"]
                   if edge[0] in self.files and edge[1] in self.files]
        related += [edge for edge in fresh["related"] if edge not in related]
        return {"query": text, "tokens": result["tokens"], "hits": hits, "related": related}

    def ranks(self):
        """(file ranks, import cycles) of the current graph."""
        with self.lock:
            view = self._graph_view
            if view is None:
                self._graph_view = view = SearchIndex(self.native, self.root, {}, {}, {},
                                                      self.graph.edges, 0, {})
            return view, self.graph.edges

    def report(self):
        """The summary of the repository as it is now (the --json "summary")."""
        self.refresh()
        view, edges = self.ranks()
        with self.lock:
            done = indexer.Extracted()
            done.files = self.files
            for path, reason in sorted(self.skipped.items()):
                done.skipped.add(reason, path, repository.size_left_out(self.root, path))
            done.total_bytes = sum(self.sizes.values())
            done.parsed = min(self.parsed_total, len(self.files))
            report = indexer.build_report(
                self.root, done, self.payloads, view, edges, self.graph.unresolved,
                self.other_files, self.options.jobs or extraction.available_processors(),
                self.options.max_file_bytes)
            report["documents"] = (len(self.base.documents)
                                   + (len(self.delta.documents) if self.delta else 0))
            return report


def _coverage(hit, tokens):
    """How many of the query's tokens a hit's symbol, path and code contain."""
    text = " ".join(filter(None, (hit["symbol"], hit["parent"], hit["path"], hit["code"])))
    text = text.lower()
    return sum(1 for token in tokens if token in text)


def _merge(base_hits, fresh_hits, tokens):
    """The hits of the base and of the delta in one list, each list's order kept. Scores of the
    two indexes come from different candidate pools (a small index ranks its best candidate
    first however weak it is), so the head of each list is compared by how many query tokens
    it contains first, then by score."""
    tokens = set(tokens)
    merged = []
    i = j = 0
    while i < len(base_hits) or j < len(fresh_hits):
        if j == len(fresh_hits):
            merged.append(base_hits[i])
            i += 1
        elif i == len(base_hits):
            merged.append(fresh_hits[j])
            j += 1
        else:
            a, b = base_hits[i], fresh_hits[j]
            if (_coverage(b, tokens), b["score"]) > (_coverage(a, tokens), a["score"]):
                merged.append(b)
                j += 1
            else:
                merged.append(a)
                i += 1
    return merged


def _skipped_by_path(skipped):
    return {path: reason for reason, paths in skipped.paths.items() for path in paths}


def _git_listed(root, paths):
    """The subset of paths git lists (tracked, or untracked and not ignored), or None when root
    is not in a git work tree."""
    try:
        completed = subprocess.run(
            ["git", "--literal-pathspecs", "-C", root, "ls-files", "-z", "--cached", "--others", "--exclude-standard",
             "--", *paths],
            check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    except (OSError, subprocess.CalledProcessError):
        return None
    return {name for name in completed.stdout.decode("utf-8", "surrogateescape").split("\0")
            if name}
