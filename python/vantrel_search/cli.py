"""The vantrel-search command: index a repository, answer queries, summarise the repository."""
import argparse
import collections
import concurrent.futures
import json
import os
import sys
import time

from . import cache as cache_module
from . import extraction, repository
from .graph import build_import_edges
from .search import SearchIndex

PROGRAM = "vantrel-search"
DEFAULT_QUERY = "rank search results"
# Chunks cover the first 8 KiB of each file: the BM25 index over them is the largest cost of a
# warm run (on /usr/include, 16 KiB made it about 40% of the run), while the start of a file
# (its header comment, includes and first declarations) is where a file says what it is.
DEFAULT_CHUNK_BYTES = 8 * 1024


class CommandError(Exception):
    """Ends the command with a one-line message and the given exit status."""

    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Search the source code of a repository (Python, JavaScript, TypeScript, "
                    "TSX, Rust, Go, C, C++) for one or more queries, ranking hits by text, "
                    "symbol names and the import graph, and summarise the repository.",
        epilog="Extraction results are cached per file content in SQLite under "
               "$XDG_CACHE_HOME/vantrel-search (default ~/.cache/vantrel-search), so a re-run "
               "parses only changed files.")
    parser.add_argument("path", nargs="?", default=".",
                        help="repository folder (default: the current folder); with git, its "
                             ".gitignore rules apply")
    parser.add_argument("queries", nargs="*", metavar="query",
                        help=f"search text; several queries share one index (default: "
                             f"{DEFAULT_QUERY!r})")
    parser.add_argument("--json", action="store_true", help="print one JSON object on stdout")
    parser.add_argument("-n", "--limit", type=_positive, default=8, metavar="N",
                        help="hits per query (default: 8)")
    parser.add_argument("--context", type=_non_negative, default=12, metavar="LINES",
                        help="lines of code shown per hit, 0 for the whole symbol (default: 12)")
    parser.add_argument("--cache-dir", metavar="DIR",
                        help="cache folder (default: $XDG_CACHE_HOME/vantrel-search)")
    parser.add_argument("--no-cache", action="store_true", help="neither read nor write a cache")
    parser.add_argument("-j", "--jobs", type=_positive, default=None, metavar="N",
                        help="parsing processes (default: the processors available)")
    parser.add_argument("--deep", action="store_true",
                        help="also extract base classes (Python, TypeScript) and calls (Python, "
                             "Go), indexing each class by its bases and each function by the "
                             "names it calls; one more parse per file for each")
    parser.add_argument("--max-file-bytes", type=_positive,
                        default=repository.DEFAULT_MAX_FILE_BYTES, metavar="BYTES",
                        help="skip larger files (default: %(default)s)")
    parser.add_argument("--chunk-bytes", type=_non_negative, default=DEFAULT_CHUNK_BYTES,
                        metavar="BYTES",
                        help="index the text of each file's first BYTES characters in chunks "
                             "besides its symbols (default: %(default)s)")
    parser.add_argument("--no-summary", action="store_true",
                        help="print only the hits, not the repository summary")
    parser.add_argument("--timings", action="store_true",
                        help="add where the time went (reading, each module function)")
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="no progress bar and no cache warnings on stderr")
    return parser.parse_args(argv)


def _positive(text):
    value = _non_negative(text)
    if value == 0:
        raise argparse.ArgumentTypeError(f"expected a positive number, got {text!r}")
    return value


def _non_negative(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected a non-negative number, got {text!r}")
    return value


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


# Files are read, hashed and looked up in the cache in groups of this many, and each group's
# cache misses go to the parsing processes at once, so parsing overlaps with reading.
READ_GROUP = 256


def index_repository(native, args, warn):
    """Read, extract (through the cache) and index the repository; returns (index, report,
    seconds)."""
    root = os.path.realpath(args.path)
    seconds = collections.OrderedDict()
    wall_started = time.perf_counter()
    sources, other_files = repository.list_source_files(root)
    seconds["listing files"] = time.perf_counter() - wall_started

    store = None
    if not args.no_cache:
        directory = args.cache_dir or cache_module.default_cache_dir()
        started = time.perf_counter()
        store = cache_module.Cache(directory, cache_module.module_fingerprint(native), warn)
        seconds["cache"] = time.perf_counter() - started
        if not store.enabled:
            store = None

    texts, files, payloads, skipped = {}, {}, {}, collections.Counter()
    total_bytes = 0
    parsed = 0
    jobs = args.jobs or extraction.available_processors()
    progress = Progress(len(sources), not args.quiet)
    extracted_seconds = {}
    extractor = extraction.Extractor(jobs, extracted_seconds, progress.advance)
    clock = collections.Counter()
    try:
        for first in range(0, len(sources), READ_GROUP):
            group = {}
            started = time.perf_counter()
            for path, language in sources[first:first + READ_GROUP]:
                text, reason = repository.read_source(root, path, args.max_file_bytes)
                if text is None:
                    if reason != "missing":
                        skipped[reason] += 1
                    progress.advance(1)
                    continue
                texts[path] = text
                files[path] = language
                total_bytes += len(text) if text.isascii() else len(text.encode("utf-8"))
                group[path] = None
            clock["reading files"] += time.perf_counter() - started
            started = time.perf_counter()
            for path in group:
                group[path] = (native.compute_file_hash(texts[path]), files[path], path)
            clock["compute_file_hash"] += time.perf_counter() - started
            started = time.perf_counter()
            found = store.lookup(list(group.values())) if store is not None else {}
            clock["cache"] += time.perf_counter() - started
            misses = []
            for path, key in group.items():
                kinds = extraction.kinds_for(files[path], args.deep)
                payload = found.get(key)
                # A row made without a kind this run needs (--deep) is parsed again.
                if payload is not None and all(kind in payload for kind in kinds):
                    payloads[path] = payload
                    progress.advance(1)
                else:
                    misses.append((key, texts[path], kinds))
            parsed += len(misses)
            extractor.submit(misses)
        if not files:
            reasons = ", ".join(f"{n} {r}" for r, n in sorted(skipped.items()))
            raise CommandError(f"no source files to search in {root}"
                               + (f" (skipped: {reasons})" if reasons else ""))
        started = time.perf_counter()
        pending_store = []
        for key, payload in extractor.finish():
            payloads[key[2]] = payload
            pending_store.append((key, payload))
            if len(pending_store) >= 500 and store is not None:
                store.store(pending_store)
                pending_store = []
        clock["waiting for parsing (wall)"] += time.perf_counter() - started
    finally:
        extractor.close()
        progress.close()
    if store is not None:
        started = time.perf_counter()
        store.store(pending_store)
        if parsed:
            store.prune()
        store.close()
        clock["cache"] += time.perf_counter() - started
    seconds["cache"] = seconds.get("cache", 0.0) + clock.pop("cache", 0.0)
    seconds.update(clock)
    for name in sorted(extracted_seconds):
        seconds[f"{name} (processor)"] = extracted_seconds[name]
    cached = len(files) - parsed

    started = time.perf_counter()
    imports = {path: payloads[path].get("imports", []) for path in files}
    edges, unresolved = build_import_edges(files, imports)
    seconds["resolving imports"] = time.perf_counter() - started

    started = time.perf_counter()
    index_seconds = collections.OrderedDict()
    index = SearchIndex(native, root, files, texts, payloads, edges, args.chunk_bytes,
                        index_seconds)
    seconds["building documents"] = (time.perf_counter() - started
                                     - sum(index_seconds.values()))
    seconds.update(index_seconds)
    seconds["indexing (wall)"] = time.perf_counter() - wall_started

    languages = collections.Counter(files.values())
    symbols = sum(len(p.get("symbols", ())) for p in payloads.values())
    report = {
        "repository": root,
        "files": len(files),
        "bytes": total_bytes,
        "files_per_language": dict(sorted(languages.items())),
        "symbols": symbols,
        "documents": len(index.documents),
        "import_edges": len(edges),
        "unresolved_imports": unresolved,
        "top_files": [{"path": p, "pagerank": r} for p, r in index.top_files(5)],
        "import_cycles": index.cycles,
        "skipped": dict(sorted(skipped.items())),
        "other_files": other_files,
        "parsed": parsed,
        "from_cache": cached,
        "jobs": jobs,
    }
    return index, report, seconds


def _print_text(report, results, seconds, args, out):
    for result in results:
        print(f"== {result['query']}  (tokens: {' '.join(result['tokens']) or '-'})", file=out)
        if not result["hits"]:
            print("   no hits", file=out)
        for number, hit in enumerate(result["hits"], 1):
            label = ""
            if hit["symbol"]:
                owner = f"{hit['parent']}." if hit["parent"] else ""
                label = f"  {hit['kind']} {owner}{hit['symbol']}"
            print(f"{number}. {hit['path']}:{hit['line_start']}-{hit['line_end']}{label}  "
                  f"score {hit['score']:.4f}", file=out)
            code = hit["code"].rstrip("\n")
            for line in code.split("\n"):
                print(f"   | {line}", file=out)
            if hit["truncated"]:
                print("   | ...", file=out)
        if result["related"]:
            print("   related files:", file=out)
            for source, target, relation, hop in result["related"]:
                print(f"     {source} {relation.replace('_', ' ')} {target}", file=out)
        if "milliseconds" in result:
            print(f"   ({result['milliseconds']:.1f} ms)", file=out)
        print(file=out)
    if not args.no_summary:
        _print_summary(report, out)
    if args.timings:
        print("Time (seconds):", file=out)
        for name, value in seconds.items():
            print(f"  {name:<42} {value:8.3f}", file=out)


def _print_summary(report, out):
    print(f"Repository {report['repository']}", file=out)
    languages = ", ".join(f"{n} {language}" for language, n in
                          report["files_per_language"].items())
    print(f"  files: {report['files']} ({languages}), {report['bytes'] / 1e6:.1f} MB; "
          f"parsed {report['parsed']}, from cache {report['from_cache']}", file=out)
    print(f"  symbols: {report['symbols']}; search documents: {report['documents']}", file=out)
    print(f"  import edges: {report['import_edges']} between repository files "
          f"({report['unresolved_imports']} imports outside the repository or unresolved)",
          file=out)
    if report["top_files"]:
        print("  most central files (PageRank of the import graph):", file=out)
        for entry in report["top_files"]:
            print(f"    {entry['pagerank']:.4f}  {entry['path']}", file=out)
    cycles = report["import_cycles"]
    if cycles:
        print(f"  import cycles: {len(cycles)}", file=out)
        for cycle in cycles[:5]:
            shown = ", ".join(cycle[:6]) + (", ..." if len(cycle) > 6 else "")
            print(f"    {len(cycle)} files: {shown}", file=out)
    else:
        print("  import cycles: none", file=out)
    skipped = report["skipped"]
    if skipped:
        print("  skipped: " + ", ".join(f"{n} {reason}" for reason, n in skipped.items()),
              file=out)
    else:
        print("  skipped: none", file=out)
    if report["other_files"]:
        print(f"  other files (not in a supported language): {report['other_files']}",
              file=out)


def run(args, out, err):
    warnings = []

    def warn(message):
        warnings.append(message)
        if not args.quiet:
            print(f"{PROGRAM}: warning: {message}", file=err)

    try:
        import vantrel_native as native
    except ImportError as error:
        raise CommandError(f"cannot load the native module vantrel_native: {error}", 3) from None
    index, report, seconds = index_repository(native, args, warn)
    queries = args.queries or [DEFAULT_QUERY]

    def answer(query):
        spent = {}
        started = time.perf_counter()
        result = index.query(query, args.limit, args.context, spent)
        result["milliseconds"] = (time.perf_counter() - started) * 1e3
        return result, spent

    # BM25Engine.score releases the interpreter lock while it scores, so the queries run in
    # threads: one query's Python-side ranking overlaps another's scoring.
    workers = min(len(queries), max(1, report["jobs"]))
    started = time.perf_counter()
    if workers > 1:
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            answers = list(pool.map(answer, queries))
    else:
        answers = [answer(query) for query in queries]
    seconds["answering queries (wall)"] = time.perf_counter() - started
    results = [result for result, _spent in answers]
    for _result, spent in answers:
        for name, value in spent.items():
            key = f"{name} (queries)"
            seconds[key] = seconds.get(key, 0.0) + value
    if args.json:
        document = {"summary": report, "results": results, "warnings": warnings}
        if args.timings:
            document["timings"] = dict(seconds)
        json.dump(document, out, indent=1)
        out.write("\n")
    else:
        _print_text(report, results, seconds, args, out)
    return 0


def main(argv=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    try:
        return run(args, sys.stdout, sys.stderr)
    except CommandError as error:
        print(f"{PROGRAM}: error: {error}", file=sys.stderr)
        return error.status
    except repository.RepositoryError as error:
        print(f"{PROGRAM}: error: {error}", file=sys.stderr)
        return 2
    except NotImplementedError as error:
        print(f"{PROGRAM}: error: this build of vantrel_native lacks a function the search "
              f"needs: {error}", file=sys.stderr)
        return 3
    except KeyboardInterrupt:
        print(f"{PROGRAM}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader of stdout went away (for example `| head`): point stdout at /dev/null so
        # that the interpreter's final flush does not fail again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
