"""The parse step: what each file's language gets extracted, run in worker processes.

The command's own extension module, _vantrel_search, gives everything the search reads from a
file in one call from a single parse: imports, definitions in all eight languages (C and C++
included, Go methods with their receiver type, Rust trait impls with their trait) and, on
request (--deep), base classes and calls. Its rows are the payload as stored in the cache.

A build without that module still runs, on vantrel_native's functions (one parse per function,
no C or C++ definitions), with one warning.
"""
import os
import time

from . import workers

SYMBOL_LANGUAGES = frozenset({"python", "javascript", "typescript", "tsx", "rust", "go"})
RELATIONSHIP_LANGUAGES = frozenset({"python", "typescript", "tsx"})
CALL_LANGUAGES = frozenset({"python", "go"})

# Files are handed to the workers in batches of about this many characters of text: large
# enough that the hand-over costs little, small enough that the workers finish together.
BATCH_BYTES = 256 * 1024
# Parsing runs in forked processes. vantrel_native's extract_* functions keep the interpreter
# lock; _vantrel_search.extract releases it, but on threads it measured no better on the system
# headers: 9% less processor time and a 27% higher memory peak (bench/search/search_vs_ctags.py).
PARSE_IN_THREADS = False
# Below this many files to parse, starting workers costs more than it saves.
MIN_FILES_FOR_WORKERS = 24


SEARCH_MODULE = "_vantrel_search"
_search_module = None
_search_module_error = None


def search_module():
    """The command's extension module, or None when it cannot be imported (see
    search_module_warning)."""
    global _search_module, _search_module_error
    if _search_module is None and _search_module_error is None:
        try:
            import importlib
            _search_module = importlib.import_module(SEARCH_MODULE)
        except ImportError as error:
            _search_module_error = str(error) or type(error).__name__
    return _search_module


def search_module_warning():
    """The one-line warning for a run without the command's extension module, else None."""
    if search_module() is not None:
        return None
    return (f"cannot load {SEARCH_MODULE} ({_search_module_error}); extracting with "
            f"vantrel_native instead: no C or C++ definitions, one parse per extraction")


def kinds_for(language, deep):
    """The extraction kinds a file of this language gets, in a fixed order."""
    if search_module() is not None:
        return ("imports", "symbols", "relationships", "calls") if deep else ("imports",
                                                                              "symbols")
    kinds = ["imports"]
    if language in SYMBOL_LANGUAGES:
        kinds.append("symbols")
    if deep and language in RELATIONSHIP_LANGUAGES:
        kinds.append("relationships")
    if deep and language in CALL_LANGUAGES:
        kinds.append("calls")
    return tuple(kinds)


def include_prefix(text):
    """The part of a C or C++ text that can hold its includes: up to the end of the last line
    that mentions "include" (continuation lines included), or None when no line does.

    Includes are all C and C++ files give, and an include directive is a line of its own, so
    the rest of the file (the declarations of a header, the bodies of a source file) cannot add
    one. Parsing only this prefix costs about a quarter of the whole parse on /usr/include
    (32 of 106 MB, and 905 of 7681 files need no parse at all), with the same include lists on
    every file compared.
    """
    last = text.rfind("include")
    if last < 0:
        return None
    end = last
    while True:
        end = text.find("\n", end)
        if end < 0:
            return text
        end += 1
        # A directive continued with a backslash at the end of its line goes on on the next.
        if not text.endswith("\\\n", 0, end) and not text.endswith("\\\r\n", 0, end):
            return text[:end]


def _extract_one(native, text, language, path, kinds, seconds):
    """The payload of one file: {kind: list of records as lists}. Adds to `seconds` the
    processor time of each call on this thread (the parse runs on the calling thread), which
    --timings reports as "(processor)": wall time would count the waits for a core that the
    other workers and a busy machine impose."""
    module = search_module()
    if module is not None:
        start = time.thread_time()
        payload = module.extract(text, language, path, "calls" in kinds)
        name = "_vantrel_search.extract"
        seconds[name] = seconds.get(name, 0.0) + time.thread_time() - start
        return payload
    payload = {}
    for kind in kinds:
        start = time.thread_time()
        if kind == "imports":
            name = "extract_imports_ast"
            if language in ("c", "cpp"):
                prefix = include_prefix(text)
                result = native.extract_imports_ast(prefix, language) if prefix else []
            else:
                result = native.extract_imports_ast(text, language)
        elif kind == "symbols":
            result = [list(record) for record in native.extract_symbols(text, language, path)]
            name = "extract_symbols"
        elif kind == "relationships":
            result = [list(record) for record in native.extract_relationships(text, language)]
            name = "extract_relationships"
        else:
            result = [list(record) for record in native.extract_calls(text, language)]
            name = "extract_calls"
        seconds[name] = seconds.get(name, 0.0) + time.thread_time() - start
        payload[kind] = result
    return payload


# One string object for each kind, visibility and category the symbols of a run name.
_SHARED_WORDS = {}


def share_words(payload):
    """Makes the symbols of a payload (decoded from the cache or from a worker, each record's
    strings its own objects) share one object per kind, visibility and category: on a large
    tree, 800,000 records hold a few dozen distinct words, and sharing them saves about 5% of
    the run's peak memory. Returns the payload."""
    shared = _SHARED_WORDS.setdefault
    for record in payload.get("symbols", ()):
        if type(record) is list and len(record) > 8:
            record[1] = shared(record[1], record[1])
            record[7] = shared(record[7], record[7])
            record[8] = shared(record[8], record[8])
    return payload


def _work(native, task, seconds):
    """One task (key, text, kinds) of a worker: the file's payload."""
    key, text, kinds = task
    _hash, language, path = key
    return _extract_one(native, text, language, path, kinds, seconds)


def available_processors():
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


class Extractor:
    """Runs extractions as files arrive: submit() hands tasks (key, text, kinds) to the workers
    at once, so parsing overlaps with reading the rest of the repository; finish() yields every
    (key, payload). seconds accumulates the time spent in each module function (summed over
    workers: processor time rather than wall time). on_done(n_files) reports progress.

    Workers are forked processes, or threads when threads is true (for an extraction that
    releases the interpreter lock); see workers. Without workers (jobs 1, no fork, few files)
    the tasks are run in finish(), in this process. close() must follow, also when finish()
    was not run to its end: it kills the workers of a run that did not finish (an interrupt,
    an error) instead of waiting for them. A failed parse raises workers.WorkerError naming the
    file.
    """

    def __init__(self, jobs, seconds, on_done, threads=None):
        self._jobs = jobs
        if threads is None:
            # Test hook: the other kind of worker, so that both are tested through the command.
            chosen = os.environ.get(workers.KIND_ENVIRONMENT)
            threads = PARSE_IN_THREADS if not chosen else chosen == "threads"
        self._threads = threads
        self._seconds = seconds
        self._on_done = on_done
        self._pool = None
        self._finished = False
        self._held = []      # tasks not yet handed out
        self._held_size = 0

    def submit(self, tasks):
        for task in tasks:
            self._held.append(task)
            self._held_size += len(task[1])
            if self._held_size >= BATCH_BYTES and self._start_pool():
                self._pool.put(self._held)
                self._held, self._held_size = [], 0

    def _start_pool(self):
        if self._pool is None:
            if self._jobs <= 1 or (not self._threads and not hasattr(os, "fork")):
                return False
            kind = workers.ThreadPool if self._threads else workers.ProcessPool
            self._pool = kind(self._jobs, _work)
        return True

    def finish(self):
        if self._pool is None and len(self._held) < MIN_FILES_FOR_WORKERS:
            yield from self._run_here()
        elif self._start_pool():
            # The rest in one batch per worker, so that a small repository keeps every worker
            # busy too.
            held, self._held = self._held, []
            for i in range(self._jobs):
                if held[i::self._jobs]:
                    self._pool.put(held[i::self._jobs])
            for key, payload, worker_seconds in self._pool.results():
                for name, value in worker_seconds.items():
                    self._seconds[name] = self._seconds.get(name, 0.0) + value
                self._on_done(1)
                yield key, payload
        else:
            yield from self._run_here()
        self._finished = True

    def _run_here(self):
        import vantrel_native as native
        held, self._held = self._held, []
        for task in held:
            try:
                payload = _work(native, task, self._seconds)
            except (KeyboardInterrupt, SystemExit):
                raise
            except BaseException as error:  # noqa: BLE001 - NativeFailure is one
                raise workers.WorkerError(
                    f"cannot parse {task[0][2]}: {type(error).__name__}: {error}") from None
            self._on_done(1)
            yield task[0], payload

    def close(self):
        if self._pool is not None:
            pool, self._pool = self._pool, None
            pool.close(abort=not self._finished)
