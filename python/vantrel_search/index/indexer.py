"""Indexing a repository: listing, reading through the cache, extraction, the import graph, the
search index and the report, one step per function.

`index_repository` runs the steps in order for a one-shot run; the live index (`live`) runs the
reading and extraction steps again for the files that changed.
"""
import collections
import os
import sys
import time

from ..ranking.fields import storable_engines
from ..ranking.search import SearchIndex, new_fields
from ..sources import cache as cache_module
from ..sources import extraction, gobuild, repository
from ..sources.graph import build_import_edges
from ..sources.imports_graph import import_words
from . import stored

# Files are read, hashed and looked up in the cache in groups of this many, and each group's
# cache misses go to the parsing processes at once, so parsing overlaps with reading.
READ_GROUP = 256
# Hits asked beyond the limit when a path filter is applied after the fact.
FILTER_MARGIN = 16


# Test hooks: with VANTREL_SEARCH_TRACE set, each phase of a run is announced on stderr as it
# starts; with VANTREL_SEARCH_TEST_PAUSE naming a phase, the run waits at its start (for a test
# that stops the command at that moment), and with "PHASE natively" it waits inside a native call
# that keeps the main thread, where no signal handler can run, as a long call into the module
# does.
TRACE_ENVIRONMENT = "VANTREL_SEARCH_TRACE"
PAUSE_ENVIRONMENT = "VANTREL_SEARCH_TEST_PAUSE"


def announce_phase(name):
    if os.environ.get(TRACE_ENVIRONMENT):
        sys.stderr.write(f"vantrel-search: phase {name}\n")
        sys.stderr.flush()
    pause = os.environ.get(PAUSE_ENVIRONMENT)
    if pause == name:
        time.sleep(3600)
    elif pause == name + " natively":
        import hashlib
        hashlib.pbkdf2_hmac("sha256", b"", b"", 2 ** 31 - 1)   # most of an hour, in OpenSSL


class NoSourceFiles(Exception):
    """The repository holds no file that can be searched; the message says what was skipped."""


class Options:
    """What the indexing steps need from the command line (an argparse namespace has them all).
    """

    def __init__(self, path=".", cache_dir=None, no_cache=False, jobs=None, deep=False,
                 max_file_bytes=repository.DEFAULT_MAX_FILE_BYTES, chunk_bytes=8 * 1024,
                 quiet=False, no_ignore=False):
        self.path = path
        self.cache_dir = cache_dir
        self.no_cache = no_cache
        self.jobs = jobs
        self.deep = deep
        self.max_file_bytes = max_file_bytes
        self.chunk_bytes = chunk_bytes
        self.quiet = quiet
        self.no_ignore = no_ignore


class Progress:
    """A progress bar on stderr, only when stderr is a terminal."""

    def __init__(self, total_files, enabled):
        self._bar = None
        if enabled and total_files and sys.stderr.isatty():
            try:
                import tqdm
            except ImportError:
                return
            # No monitor thread: the parse step forks worker processes.
            tqdm.tqdm.monitor_interval = 0
            self._bar = tqdm.tqdm(total=total_files, unit=" files", desc="indexing",
                                  file=sys.stderr, leave=False)

    def advance(self, files):
        if self._bar is not None:
            self._bar.update(files)

    def close(self):
        if self._bar is not None:
            self._bar.close()


class Extracted:
    """What reading and extraction produced for a set of files."""

    def __init__(self):
        self.files = {}       # path -> language
        self.texts = {}       # path -> text
        self.payloads = {}    # path -> extraction payload
        self.hashes = {}      # path -> content hash
        self.skipped = repository.Skipped()   # reason -> files (and .paths)
        self.total_bytes = 0
        self.parsed = 0
        # What a stored index checks a later run's files against (stored.py): each listed
        # file's stat, "h" + content hash or "s" + why it was skipped, and those whose stat
        # may miss a change.
        self.stats = {}
        self.outcomes = {}
        self.racy = set()
        self.sizes = {}       # path -> bytes of its text
        # What a stored index kept of the import graph beyond its edges (imports_graph):
        # {path: unresolved import names} where there are some, {path: import words}.
        self.unresolved_of = None
        self.import_words = None


# -- the steps -----------------------------------------------------------------------------------

def list_files(root, seconds, no_ignore=False, skipped=None):
    """Step 1: (sources [(path, language)], number of other files); folders left out go to
    skipped (a repository.Skipped)."""
    started = time.perf_counter()
    listed = repository.list_source_files(root, no_ignore, skipped)
    seconds["listing files"] = seconds.get("listing files", 0.0) + time.perf_counter() - started
    return listed


def open_cache(native, options, warn, seconds):
    """The extraction cache, or None when it is off or cannot be used."""
    if options.no_cache:
        return None
    directory = options.cache_dir or cache_module.default_cache_dir()
    started = time.perf_counter()
    store = cache_module.Cache(
        directory, cache_module.module_fingerprint(native, extraction.search_module()), warn)
    seconds["cache"] = seconds.get("cache", 0.0) + time.perf_counter() - started
    return store if store.enabled else None


def read_group(native, root, sources, options, done, clock, progress):
    """Step 2: read and hash one group of sources into done; {path: cache key} of those read."""
    group = {}
    started = time.perf_counter()
    for path, language in sources:
        # The stat before the read: a change after it shows in the next run's stat.
        read_at = time.time_ns()
        stat = done.stats[path] = stored.stat_of(root, path)
        if stored.is_racy(stat, read_at):
            done.racy.add(path)
        text, reason = repository.read_source(root, path, options.max_file_bytes)
        if text is None:
            done.outcomes[path] = "s" + reason
            if reason != "missing":
                done.skipped.add(reason, path, stat[0] if stat is not None else None)
            progress.advance(1)
            continue
        done.texts[path] = text
        done.files[path] = language
        size = done.sizes[path] = len(text) if text.isascii() else len(text.encode("utf-8"))
        done.total_bytes += size
        group[path] = None
    clock["reading files"] += time.perf_counter() - started
    started = time.perf_counter()
    for path in group:
        digest = native.compute_file_hash(done.texts[path])
        done.hashes[path] = digest
        done.outcomes[path] = "h" + digest
        group[path] = (digest, done.files[path], path)
    clock["compute_file_hash"] += time.perf_counter() - started
    return group


def look_up_group(store, group, options, done, clock, progress):
    """Step 2 (continued): take the cached payloads of a group into done; the tasks
    [(key, text, kinds)] of the files still to parse."""
    started = time.perf_counter()
    found = store.lookup(list(group.values())) if store is not None else {}
    clock["cache"] += time.perf_counter() - started
    misses = []
    for path, key in group.items():
        kinds = extraction.kinds_for(done.files[path], options.deep)
        payload = found.get(key)
        # A row made without a kind this run needs (--deep) is parsed again.
        if payload is not None and all(kind in payload for kind in kinds):
            done.payloads[path] = extraction.share_words(payload)
            progress.advance(1)
        else:
            misses.append((key, done.texts[path], kinds))
    done.parsed += len(misses)
    return misses


def collect_extractions(extractor, store, done, clock):
    """Step 3: the payloads of the parsed files into done, stored in the cache as they come."""
    started = time.perf_counter()
    pending_store = []
    for key, payload in extractor.finish():
        done.payloads[key[2]] = extraction.share_words(payload)
        pending_store.append((key, payload))
        if len(pending_store) >= 500 and store is not None:
            store.store(pending_store)
            pending_store = []
    clock["waiting for parsing (wall)"] += time.perf_counter() - started
    return pending_store


def close_cache(store, pending_store, parsed, clock):
    if store is None:
        return
    started = time.perf_counter()
    store.store(pending_store)
    if parsed:
        store.prune()
    store.close()
    clock["cache"] += time.perf_counter() - started


def read_and_extract(native, root, sources, options, warn, seconds, store=None,
                     show_progress=True, skipped=None):
    """Steps 2 and 3 over sources: an Extracted. Opens (and closes) the cache unless one is
    given, which is then left open. skipped: what listing left out, reported with the rest."""
    done = Extracted()
    if skipped is not None:
        done.skipped.take(skipped)
    own_store = store is None
    if own_store:
        store = open_cache(native, options, warn, seconds)
    jobs = options.jobs or extraction.available_processors()
    progress = Progress(len(sources), show_progress and not options.quiet)
    extracted_seconds = {}
    extractor = extraction.Extractor(jobs, extracted_seconds, progress.advance)
    clock = collections.Counter()
    pending_store = []
    try:
        for first in range(0, len(sources), READ_GROUP):
            group = read_group(native, root, sources[first:first + READ_GROUP], options, done,
                               clock, progress)
            extractor.submit(look_up_group(store, group, options, done, clock, progress))
        if not done.files and own_store:
            _raise_no_sources(root, done.skipped)
        pending_store = collect_extractions(extractor, store, done, clock)
    finally:
        extractor.close()
        progress.close()
    if own_store:
        close_cache(store, pending_store, done.parsed, clock)
    elif store is not None:
        store.store(pending_store)
    seconds["cache"] = seconds.get("cache", 0.0) + clock.pop("cache", 0.0)
    for name, value in clock.items():
        seconds[name] = seconds.get(name, 0.0) + value
    for name in sorted(extracted_seconds):
        key = f"{name} (processor)"
        seconds[key] = seconds.get(key, 0.0) + extracted_seconds[name]
    return done


def _raise_no_sources(root, skipped):
    reasons = ", ".join(f"{n} {r}" for r, n in sorted(skipped.items()))
    raise NoSourceFiles(f"no source files to search in {root}"
                        + (f" (skipped: {reasons})" if reasons else ""))


def build_graph(files, payloads, seconds, texts=None, root=None, unresolved_of=None):
    """Step 4: (import edges, unresolved import count); texts give Go build constraints and
    the form of C includes, and root the go.mod files of Go packages. unresolved_of, a dict
    when given, gets each file's unresolved count where it has some."""
    started = time.perf_counter()
    imports = {path: payloads[path].get("imports", []) for path in files}
    graph = build_import_edges(files, imports, texts, go_modules_of(root, files), unresolved_of)
    seconds["resolving imports"] = time.perf_counter() - started
    return graph


def go_modules_of(root, files):
    """{folder: module path} of the go.mod files governing the repository's Go files."""
    if root is None:
        return None
    return gobuild.modules(root, [path for path, language in files.items() if language == "go"])


def build_index(native, root, files, texts, payloads, edges, chunk_bytes, seconds,
                stored_parts=None):
    """Step 5: the SearchIndex over the files (taking documents and fields read back from a
    stored index when given)."""
    started = time.perf_counter()
    index_seconds = collections.OrderedDict()
    index = SearchIndex(native, root, files, texts, payloads, edges, chunk_bytes,
                        index_seconds, stored_parts)
    seconds["building documents"] = (seconds.get("building documents", 0.0)
                                     + time.perf_counter() - started
                                     - sum(index_seconds.values()))
    for name, value in index_seconds.items():
        seconds[name] = seconds.get(name, 0.0) + value
    return index


def build_report(root, done, payloads, index, edges, unresolved, other_files, jobs,
                 max_file_bytes=None):
    """Step 6: the summary of the repository, as the --json document's "summary"."""
    files = done.files
    languages = collections.Counter(files.values())
    symbols = getattr(payloads, "symbol_count", None)
    if symbols is None:
        symbols = count_symbols(payloads, files)
    return {
        "repository": root,
        "files": len(files),
        "bytes": done.total_bytes,
        "files_per_language": dict(sorted(languages.items())),
        "symbols": symbols,
        "documents": len(index.documents),
        "import_edges": len(edges),
        "unresolved_imports": unresolved,
        "top_files": [{"path": p, "pagerank": r} for p, r in index.top_files(5)],
        "import_cycles": index.cycles,
        "skipped": dict(sorted(done.skipped.items())),
        "skipped_paths": {reason: sorted(paths)
                          for reason, paths in sorted(done.skipped.paths.items())},
        # The bytes of the files left out, per reason (folders and links are not counted),
        # and the limit that made files too large.
        "skipped_bytes": dict(sorted(done.skipped.bytes.items())),
        "max_file_bytes": max_file_bytes,
        "other_files": other_files,
        "parsed": done.parsed,
        "from_cache": len(files) - done.parsed,
        "jobs": jobs,
    }


def count_symbols(payloads, files):
    return sum(len(payloads[path].get("symbols", ())) for path in files)


def open_store(native, options, root):
    """The stored index of this root and these options (stored.py), or None when the cache is
    off or the search module cannot store engines."""
    module = storable_engines()
    if options.no_cache or module is None:
        return None
    place = (root, options.chunk_bytes, bool(options.deep), options.max_file_bytes,
             bool(getattr(options, "no_ignore", False)))
    build = (cache_module.FORMAT_VERSION,
             cache_module.module_fingerprint(native, extraction.search_module()),
             stored.package_fingerprint())
    return stored.Store(options.cache_dir or cache_module.default_cache_dir(), place, build)


def restore(native, store, root, sources, options, listing_skipped, warn, seconds):
    """(done, edges, unresolved, index) from the stored index when it was built from these
    very files, else None."""
    module = storable_engines()
    def extract(path, language, text):
        kinds = extraction.kinds_for(language, options.deep)
        return extraction.share_words(
            extraction._extract_one(native, text, language, path, kinds, {}))

    restored = store.load(module, native, root, sources, options.max_file_bytes, seconds,
                          lambda: new_fields(native), warn, extract)
    if restored is None:
        return None
    core = restored.core
    done = Extracted()
    done.skipped.take(listing_skipped)
    for path, _language in sources:
        outcome = core["outcomes"][path]
        if outcome[0] == "h":
            done.hashes[path] = outcome[1:]
        elif outcome != "smissing":
            stat = core["stats"][path]
            done.skipped.add(outcome[1:], path, stat[0] if stat is not None else None)
    done.files, done.texts, done.payloads = restored.files, restored.texts, restored.payloads
    done.total_bytes = core["total_bytes"]
    done.stats, done.outcomes, done.racy = core["stats"], core["outcomes"], core["racy"]
    done.sizes = core["sizes"]
    done.unresolved_of, done.import_words = core["unresolved_of"], core["import_words"]
    if restored.entries_due:
        refresh_cache_entries(native, options, warn, done, seconds)
    announce_phase("graph")
    announce_phase("indexing")
    index = build_index(native, root, done.files, done.texts, done.payloads, core["edges"],
                        options.chunk_bytes, seconds, (restored.documents, restored.fields))
    return done, core["edges"], core["unresolved"], index


def refresh_cache_entries(native, options, warn, done, seconds):
    """Marks the extraction cache's rows of the restored files as used now. A run served by a
    stored index reads no row, and rows unused for cache.KEEP_UNUSED_SECONDS are pruned by the
    next run that parses something (over any repository): without this, a repository searched
    every day through its stored index would lose its rows, and its next change would parse
    every file again."""
    store = open_cache(native, options, warn, seconds)
    if store is None:
        return
    started = time.perf_counter()
    store.mark_used([(digest, done.files[path], path) for path, digest in done.hashes.items()])
    store.close()
    seconds["cache"] = seconds.get("cache", 0.0) + time.perf_counter() - started


def store_index(native, store, root, sources, done, edges, unresolved, unresolved_of, index,
                warn):
    """Writes the run's index for the next run over the same files (stored.py). unresolved_of:
    each file's unresolved import count where it has some (build_graph's), which a live index
    started from the stored one keeps current."""
    fields = index.fields
    engines = [getattr(fields.engines[field], "handle", None) for field in fields.weights]
    if None in engines:
        return
    words = {}
    for path in done.files:
        names = done.payloads[path].get("imports")
        if names:
            words[path] = sorted(import_words(names))
    core = {
        "sources": [tuple(source) for source in sources],
        "stats": done.stats, "outcomes": done.outcomes, "racy": done.racy,
        "sizes": done.sizes,
        "go_modules": go_modules_of(root, done.files),
        "total_bytes": done.total_bytes,
        "symbol_count": count_symbols(done.payloads, done.files),
        "edges": edges, "unresolved": unresolved,
        "unresolved_of": unresolved_of, "import_words": words,
        "documents": len(index.documents),
        "documents_of": [fields.documents_of[field] for field in fields.weights],
        "other": bytes(fields.other) if fields.other is not None else None,
    }
    store.save(storable_engines(), core, index.documents, done.payloads, engines, warn)


def index_repository(native, options, warn):
    """Read, extract (through the cache) and index the repository; returns (index, report,
    seconds). A stored index of the same files is read back instead (stored.py), and a
    rebuilt one is stored."""
    root = os.path.realpath(options.path)
    missing = extraction.search_module_warning()
    if missing:
        warn(missing)
    seconds = collections.OrderedDict()
    wall_started = time.perf_counter()
    announce_phase("listing")
    listing_skipped = repository.Skipped()
    sources, other_files = list_files(root, seconds, getattr(options, "no_ignore", False),
                                      listing_skipped)
    announce_phase("parsing")
    store = open_store(native, options, root)
    found = None
    if store is not None:
        found = restore(native, store, root, sources, options, listing_skipped, warn, seconds)
    if found is not None:
        done, edges, unresolved, index = found
    else:
        done = read_and_extract(native, root, sources, options, warn, seconds,
                                skipped=listing_skipped)
        announce_phase("graph")
        done.unresolved_of = {}
        edges, unresolved = build_graph(done.files, done.payloads, seconds, done.texts, root,
                                        done.unresolved_of)
        announce_phase("indexing")
        # The texts are let go once the documents are built, before the engines: a hit's
        # lines are then read from its file, as with a stored index.
        done.texts = stored.StoredTexts(root, done.files, options.max_file_bytes, done.texts)
        index = build_index(native, root, done.files, done.texts, done.payloads, edges,
                            options.chunk_bytes, seconds)
    seconds["indexing (wall)"] = time.perf_counter() - wall_started
    jobs = options.jobs or extraction.available_processors()
    report = build_report(root, done, done.payloads, index, edges, unresolved, other_files,
                          jobs, options.max_file_bytes)
    if store is not None and found is None:
        started = time.perf_counter()
        store_index(native, store, root, sources, done, edges, unresolved, done.unresolved_of,
                    index, warn)
        seconds["storing the index"] = time.perf_counter() - started
    return index, report, seconds


def query_index(index, text, limit, context_lines, seconds, path_filter=None):
    """index.query with a path filter, filtering afterwards where the index cannot."""
    if path_filter is None:
        return index.query(text, limit, context_lines, seconds)
    try:
        return index.query(text, limit, context_lines, seconds, path_filter=path_filter)
    except TypeError as error:
        if "path_filter" not in str(error):
            raise
    # Hits the filter drops are replaced by asking for more, up to everything.
    asked = limit + FILTER_MARGIN
    while True:
        result = index.query(text, asked, context_lines, seconds)
        hits = [hit for hit in result["hits"] if path_filter(hit["path"])]
        if len(hits) >= limit or len(result["hits"]) < asked or asked >= len(index.documents):
            result["hits"] = hits[:limit]
            return result
        asked *= 4
