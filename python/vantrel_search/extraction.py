"""The parse step: what each file's language gets extracted, run in worker processes.

Every extract_* function of the module parses the file again, so each extraction is chosen for
what it adds to the search and only for languages that have rules for it: symbols for the six
languages with symbol rules (C and C++ have none, so their files are parsed once, for their
includes), imports for all eight, inheritance for the three languages with rules (it names a
class's bases in the class's search text), calls only on request (Python and Go; each call names
what a function uses).

The extract_* functions keep the interpreter lock for their whole run, so threads would take
turns; worker processes (forked, so they share the loaded module) keep every core parsing.
"""
import concurrent.futures
import multiprocessing
import os
import time

SYMBOL_LANGUAGES = frozenset({"python", "javascript", "typescript", "tsx", "rust", "go"})
RELATIONSHIP_LANGUAGES = frozenset({"python", "typescript", "tsx"})
CALL_LANGUAGES = frozenset({"python", "go"})

# Files are handed to the workers in batches of about this many bytes of text: large enough
# that the hand-over costs little, small enough that both workers finish together.
BATCH_BYTES = 256 * 1024
# Below this many files to parse, starting workers costs more than it saves.
MIN_FILES_FOR_WORKERS = 24


def kinds_for(language, with_calls):
    """The extraction kinds a file of this language gets, in a fixed order."""
    kinds = ["imports"]
    if language in SYMBOL_LANGUAGES:
        kinds.append("symbols")
    if language in RELATIONSHIP_LANGUAGES:
        kinds.append("relationships")
    if with_calls and language in CALL_LANGUAGES:
        kinds.append("calls")
    return tuple(kinds)


def _extract_one(native, text, language, path, kinds, seconds):
    """The payload of one file: {kind: list of records as lists}."""
    payload = {}
    for kind in kinds:
        start = time.perf_counter()
        if kind == "imports":
            result = native.extract_imports_ast(text, language)
            name = "extract_imports_ast"
        elif kind == "symbols":
            result = [list(record) for record in native.extract_symbols(text, language, path)]
            name = "extract_symbols"
        elif kind == "relationships":
            result = [list(record) for record in native.extract_relationships(text, language)]
            name = "extract_relationships"
        else:
            result = [list(record) for record in native.extract_calls(text, language)]
            name = "extract_calls"
        seconds[name] = seconds.get(name, 0.0) + time.perf_counter() - start
        payload[kind] = result
    return payload


def _work(batch):
    """Worker side: [(key, payload)] for a batch of (key, text, kinds), the seconds spent in each
    module function, and the number of characters parsed."""
    import vantrel_native as native
    seconds = {}
    results = []
    size = 0
    try:
        for key, text, kinds in batch:
            _hash, language, path = key
            results.append((key, _extract_one(native, text, language, path, kinds, seconds)))
            size += len(text)
    except (Exception, KeyboardInterrupt, SystemExit):
        raise
    except BaseException as error:  # noqa: BLE001 - NativeFailure derives from BaseException
        # The executor carries only Exception subclasses back; this one would end the worker.
        raise RuntimeError(f"{type(error).__name__}: {error}") from None
    return results, seconds, size


def _batches(tasks):
    batch, size = [], 0
    for task in tasks:
        batch.append(task)
        size += len(task[1])
        if size >= BATCH_BYTES:
            yield batch
            batch, size = [], 0
    if batch:
        yield batch


def available_processors():
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def extract_all(tasks, jobs, on_done, seconds):
    """Run the extractions of tasks, a list of (key, text, kinds); yield (key, payload) as they
    finish. on_done(n_files, n_bytes) reports progress; seconds accumulates the time spent in
    each module function (summed over workers, so it is processor time rather than wall time).
    """
    if jobs <= 1 or len(tasks) < MIN_FILES_FOR_WORKERS or not hasattr(os, "fork"):
        import vantrel_native as native
        for key, text, kinds in tasks:
            payload = _extract_one(native, text, key[1], key[2], kinds, seconds)
            on_done(1, len(text))
            yield key, payload
        return
    # Larger files first, so that no worker is left with one big file at the end.
    ordered = sorted(tasks, key=lambda task: -len(task[1]))
    context = multiprocessing.get_context("fork")
    # A process pool executor rather than multiprocessing.Pool: if a worker dies, the pending
    # work fails with BrokenProcessPool instead of waiting forever.
    with concurrent.futures.ProcessPoolExecutor(jobs, mp_context=context) as pool:
        pending = [pool.submit(_work, batch) for batch in _batches(ordered)]
        try:
            for future in concurrent.futures.as_completed(pending):
                results, worker_seconds, size = future.result()
                for name, value in worker_seconds.items():
                    seconds[name] = seconds.get(name, 0.0) + value
                on_done(len(results), size)
                for key, payload in results:
                    yield key, payload
        finally:
            for future in pending:
                future.cancel()
