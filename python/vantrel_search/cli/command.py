"""The vantrel-search command: index a repository, answer queries, summarise the repository."""
import argparse
import concurrent.futures
import json
import os
import signal
import sys
import time

from ..index import indexer
from ..ranking.search import SHOWN_CODE_CHARS
from ..sources import extraction, filters, repository, workers
from . import output
from .options import (ERROR, FOUND, INTERRUPTED, MODULE_MISSING, NOTHING_FOUND, PROGRAM,
                      TERMINATED, CommandError, add_index_options, non_negative)

SUBCOMMANDS = ("serve", "related")
USAGE = (f"{PROGRAM} [options] QUERY [PATH]\n"
         f"       {PROGRAM} [options] -e QUERY [-e QUERY ...] [PATH]\n"
         f"       {PROGRAM} related FILE[:LINE] [options]\n"
         f"       {PROGRAM} serve [PATH] [options]")


def parse_arguments(argv):
    if argv and argv[0] in SUBCOMMANDS:
        from .subcommands import parse_subcommand
        return parse_subcommand(argv[0], argv[1:])
    parser = argparse.ArgumentParser(
        prog=PROGRAM, usage=USAGE,
        description="Search the source code of a repository (Python, JavaScript, TypeScript, "
                    "TSX, Rust, Go, C, C++) for one or more queries, ranking hits by text, "
                    "symbol names and the import graph, and summarise the repository. "
                    "`related` shows what is related to a place in the code; `serve` runs an "
                    "MCP server over a live index (see `serve --help`).",
        epilog="The older order PATH QUERY... still works when PATH is an existing folder. "
               "Extraction results are cached per file content in SQLite under "
               "$XDG_CACHE_HOME/vantrel-search (default ~/.cache/vantrel-search), so a re-run "
               "parses only changed files; the search index itself is stored there too, and a "
               "re-run over unchanged files reads it back instead of building it. "
               "Exit status: 0 when any query found something, 1 when none did (or there is "
               "nothing to search), 2 for usage and path errors and any other error (such as "
               "a parsing process that died), 3 when the native module vantrel_native cannot "
               "be loaded, 130 on SIGINT and 143 on SIGTERM (the command and its parsing "
               "processes stop within moments, keeping the cache consistent). A closed output "
               "pipe (`| head`) ends the command quietly with the status the answer has.")
    parser.add_argument("words", nargs="*", metavar="QUERY [PATH]",
                        help="the search text, then the repository folder (default: the "
                             "current folder; with git, its .gitignore rules apply)")
    parser.add_argument("-e", "--query", dest="extra_queries", action="append", default=[],
                        metavar="QUERY",
                        help="a query; repeat for several queries over one index (a lone "
                             "positional word is then the PATH; of two, the first is one more "
                             "query)")
    parser.add_argument("--lang", action="append", default=[], metavar="LANG",
                        help="only hits in files of these languages (comma-separated or "
                             "repeated): " + ", ".join(filters.LANGUAGES))
    parser.add_argument("--path", dest="path_globs", action="append", default=[],
                        metavar="GLOB",
                        help="only hits in paths matching the glob (gitignore style: '*.py', "
                             "'src/**'; '!GLOB' excludes; repeatable)")
    parser.add_argument("--json", action="store_true",
                        help="print one JSON object on stdout (as --format json)")
    parser.add_argument("--format", choices=("text", "json", "vimgrep"), default=None,
                        help="text (default), json, or vimgrep: one 'path:line:column:text' "
                             "line per hit, for editors")
    parser.add_argument("--color", choices=("auto", "always", "never"), default="auto",
                        help="colour the text output: auto (default) on a terminal unless "
                             "NO_COLOR is set")
    parser.add_argument("-n", "--limit", type=non_negative, default=8, metavar="N",
                        help="hits per query, 0 for the summary only (default: 8)")
    parser.add_argument("--context", type=non_negative, default=12, metavar="LINES",
                        help="lines of code shown per hit, 0 for the whole symbol (default: 12)")
    add_index_options(parser)
    parser.add_argument("--no-summary", action="store_true",
                        help="print only the hits, not the repository summary")
    parser.add_argument("--timings", action="store_true",
                        help="add where the time went (reading, each module function)")
    args = parser.parse_intermixed_args(argv)
    args.command = "search"
    _place_words(parser, args)
    if args.format == "json":
        args.json = True
    elif args.json and args.format == "vimgrep":
        parser.error("--json and --format vimgrep do not go together")
    try:
        args.path_filter = filters.path_filter(filters.parse_languages(args.lang),
                                               args.path_globs)
    except filters.FilterError as error:
        parser.error(str(error))
    return args


def _looks_like_path(word):
    return os.path.exists(word) or "/" in word or os.sep in word or word in (".", "..")


def _place_words(parser, args):
    """Sets args.path and args.queries from the positional words: QUERY [PATH] (or, with -e,
    [PATH]), or the older PATH QUERY... when the first word is an existing folder and a later
    one is not, or when the first word names a path and the second does not exist."""
    words = args.words
    if args.extra_queries and len(words) <= 1:
        args.path, args.queries = (words[0] if words else "."), list(args.extra_queries)
        return
    if not words:
        parser.error("no query given: vantrel-search QUERY [PATH]")
    if len(words) == 1:
        if os.path.isdir(words[0]) and _looks_like_path(words[0]) and (
                "/" in words[0] or words[0] in (".", "..")):
            parser.error(f"no query given ({words[0]} is a folder): "
                         f"vantrel-search QUERY {words[0]}")
        args.path, args.queries = ".", [words[0]]
        return
    first, rest = words[0], words[1:]
    older = ((os.path.isdir(first) and not all(os.path.isdir(word) for word in rest))
             or len(words) > 2
             or (_looks_like_path(first) and not os.path.exists(words[1])))
    if older:
        args.path, args.queries = first, rest
    else:
        args.path, args.queries = words[1], [first]
    args.queries += args.extra_queries


def _print_text(report, results, seconds, args, out):
    style = output.Style.for_stream(out, getattr(args, "color", "auto"))
    for result in results:
        print(style("query", f"== {result['query']}") +
              f"  (tokens: {' '.join(result['tokens']) or '-'})", file=out)
        if not result["hits"]:
            print("   no hits", file=out)
        for number, hit in enumerate(result["hits"], 1):
            label = ""
            if hit["symbol"]:
                owner = f"{hit['parent']}." if hit["parent"] else ""
                label = "  " + style("symbol", f"{hit['kind']} {owner}{hit['symbol']}")
            lines = style("lines", f"{hit['line_start']}-{hit['line_end']}")
            print(f"{number}. {style('path', hit['path'])}:{lines}{label}  "
                  + style("dim", f"score {hit['score']:.4f}"), file=out)
            code = hit["code"].rstrip("\n")
            for line in code.split("\n"):
                print(f"   | {line}", file=out)
            if hit["truncated"] and args.context == 0:
                # The whole symbol was asked for; say where the excerpt stops and why.
                print(f"   | ... (cut at {SHOWN_CODE_CHARS} characters; the symbol ends at "
                      f"line {hit['line_end']})", file=out)
            elif hit["truncated"]:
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
    _print_skipped(report, out)
    if report["other_files"]:
        print(f"  other files (not in a supported language): {report['other_files']}",
              file=out)


# Paths named per reason in the text summary; the --json summary names them all.
SKIPPED_SHOWN = 3


def _print_skipped(report, out):
    skipped = report["skipped"]
    if not skipped:
        print("  skipped: none", file=out)
        return
    print("  skipped: " + ", ".join(f"{n} {reason}" for reason, n in skipped.items()),
          file=out)
    for reason, paths in report.get("skipped_paths", {}).items():
        shown = ", ".join(paths[:SKIPPED_SHOWN])
        if len(paths) > SKIPPED_SHOWN:
            shown += f" and {len(paths) - SKIPPED_SHOWN} more"
        hint = " (--no-ignore searches them)" if reason == repository.EXCLUDED_FOLDER else ""
        size = report.get("skipped_bytes", {}).get(reason)
        if size is not None:
            hint = f" ({_size(size)}"
            if reason == repository.TOO_LARGE and report.get("max_file_bytes"):
                hint += f", over --max-file-bytes {report['max_file_bytes']:,}"
            hint += ")"
        print(f"    {reason}{hint}: {shown}", file=out)


def _size(count):
    """A number of bytes as a person reads it: 812 bytes, 45.2 KB, 250.1 MB, 1.2 GB."""
    for unit, scale in (("GB", 1e9), ("MB", 1e6), ("KB", 1e3)):
        if count >= scale:
            return f"{count / scale:.1f} {unit}"
    return f"{count} byte" + ("" if count == 1 else "s")


def run(args, out, err):
    warnings = []

    def warn(message):
        warnings.append(message)
        if not args.quiet:
            print(f"{PROGRAM}: warning: {message}", file=err)

    try:
        import vantrel_native as native
    except ImportError as error:
        raise CommandError(f"cannot load the native module vantrel_native: {error}",
                           MODULE_MISSING) from None
    if args.command != "search":
        from .subcommands import run_subcommand
        return run_subcommand(native, args, out, err, warn)
    try:
        index, report, seconds = indexer.index_repository(native, args, warn)
    except indexer.NoSourceFiles as error:
        raise CommandError(str(error)) from None
    queries = args.queries

    def answer(query):
        spent = {}
        started = time.perf_counter()
        result = indexer.query_index(index, query, max(args.limit, 1), args.context, spent,
                                     args.path_filter)
        if args.limit == 0:
            result["hits"], result["related"] = [], []
        result["milliseconds"] = (time.perf_counter() - started) * 1e3
        return result, spent

    indexer.announce_phase("querying")
    # BM25Engine.score releases the interpreter lock while it scores, so the queries run in
    # threads: one query's Python-side ranking overlaps another's scoring.
    threads = min(len(queries), max(1, report["jobs"]))
    started = time.perf_counter()
    if threads > 1:
        with concurrent.futures.ThreadPoolExecutor(threads) as pool:
            answers = list(pool.map(answer, queries))
    else:
        answers = [answer(query) for query in queries]
    seconds["answering queries (wall)"] = time.perf_counter() - started
    results = [result for result, _spent in answers]
    for _result, spent in answers:
        for name, value in spent.items():
            key = f"{name} (queries)"
            seconds[key] = seconds.get(key, 0.0) + value
    status = FOUND if any(result["hits"] for result in results) else NOTHING_FOUND
    indexer.announce_phase("writing")
    try:
        if args.json:
            document = {"summary": report, "results": results, "warnings": warnings}
            if args.timings:
                document["timings"] = dict(seconds)
            json.dump(document, out, indent=1)
            out.write("\n")
        elif args.format == "vimgrep":
            output.print_vimgrep(results, args.path, out)
        else:
            _print_text(report, results, seconds, args, out)
        out.flush()
    except BrokenPipeError:
        # The reader went away (`| head`): the answer stands, so the status does too. stdout
        # now leads nowhere, so that the interpreter's final flush does not fail again.
        _silence_stdout(out)
    return status


def _silence_stdout(out):
    try:
        descriptor = out.fileno()
    except (AttributeError, OSError, ValueError):
        return
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, descriptor)
    os.close(null)


class Stopped(BaseException):
    """A signal asked the command to stop (SIGINT, SIGTERM); a BaseException, as
    KeyboardInterrupt is, so that no `except Exception` on the way swallows it."""

    def __init__(self, number):
        super().__init__(number)
        self.number = number


STOP_SIGNALS = {signal.SIGINT: ("interrupted", INTERRUPTED),
                signal.SIGTERM: ("terminated", TERMINATED)}


def _stop(number, _frame):
    # A second signal while the first one's cleanup runs ends the command at once.
    for other in STOP_SIGNALS:
        signal.signal(other, _stop_now)
    raise Stopped(number)


def _stop_now(number, _frame):
    _end(number)


def _end(number):
    """Say why and leave now: no interpreter shutdown, which would wait for threads. Workers
    are gone (killed by the Extractor, or by the death signal the kernel sends them)."""
    if _native_end is not None:
        _native_end(number)     # the same line; never a second one after the watch's
    word, status = STOP_SIGNALS[number]
    try:
        os.write(sys.stderr.fileno(), f"{PROGRAM}: {word}\n".encode())
    except (OSError, ValueError, AttributeError):
        pass
    os._exit(status)


# How long the command may take to stop in its own way (killing its workers, leaving the cache
# as it stood) before the native watch ends the process: a handler runs only between the
# interpreter's steps, and one native call (indexing the text of a large repository) can keep
# the main thread for seconds.
STOP_GRACE_SECONDS = 0.5
_native_end = None


def _handle_stop_signals():
    global _native_end
    try:
        for number in STOP_SIGNALS:
            signal.signal(number, _stop)
    except ValueError:
        return   # not the main thread: the caller keeps its own handling
    module = extraction.search_module()
    watch = getattr(module, "watch_stop_signal", None)
    if watch is None:
        return   # an older build of the module: the interpreter's handling alone
    try:
        for number, (word, status) in STOP_SIGNALS.items():
            watch(number, f"{PROGRAM}: {word}\n".encode(), status, STOP_GRACE_SECONDS)
    except OSError:
        return
    _native_end = module.end_process


def main(argv=None):
    _handle_stop_signals()
    try:
        args = parse_arguments(sys.argv[1:] if argv is None else argv)
        return run(args, sys.stdout, sys.stderr)
    except CommandError as error:
        print(f"{PROGRAM}: error: {error}", file=sys.stderr)
        return error.status
    except (repository.RepositoryError, workers.WorkerError) as error:
        print(f"{PROGRAM}: error: {error}", file=sys.stderr)
        return ERROR
    except NotImplementedError as error:
        print(f"{PROGRAM}: error: this build of vantrel_native lacks a function the search "
              f"needs: {error}", file=sys.stderr)
        return MODULE_MISSING
    except Stopped as stop:
        _end(stop.number)
    except KeyboardInterrupt:
        # SIGINT under the caller's own handling (main called from another thread).
        print(f"{PROGRAM}: interrupted", file=sys.stderr)
        return INTERRUPTED
    except BrokenPipeError:
        # Only while writing the answer is stdout written to, and run() handles that; this is
        # a pipe closed under a warning or an error message.
        _silence_stdout(sys.stdout)
        return ERROR
