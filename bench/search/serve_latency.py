"""The live index and `vantrel-search serve` against fresh CLI runs on a large tree.

Usage: python bench/search/serve_latency.py [--tree DIR ...] [--copy DIR] [--cache DIR] [--queries N]
                                     [--no-mcp] [--starts N] [--starts-only]

The tree is a copy of /usr/include and the PyPy standard library in a temporary folder (as
bench/search/search_vs_ctags.py builds it; --copy reuses or fills a folder instead), with a cache warmed
by one CLI run first. Measured, in this interpreter:

- the live index in this process: build time, query latency p50/p95 over N queries, the time
  from a one-file change on disk to the answer of a query that shows it (median of 5), from a
  new file, and from 100 changed files, and resident memory; the per-query latency again with
  the stat scan instead of inotify;
- the MCP server (CPython with the SDK installed): the same latency through the SDK's stdio
  client, and the server's resident memory;
- beside each, a fresh CLI run with the warm cache, which is what every query and every change
  costs without a server (its latency is the whole run: p50/p95 over 5 runs);
- start-up, N times each way and in turn: the live index built (the stored index deleted
  first; the extraction cache warm) against the live index read back from the stored index,
  each in a fresh process: seconds until it answers, its first query, resident memory; and the
  MCP server the same way, from its launch to the answer of its first `search` call.

Absolute times on a shared machine are noise; read the ratios within one run.
"""
import argparse
import json
import multiprocessing
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "python"))
sys.path.insert(0, HERE)

import vantrel_native  # noqa: E402
from search_vs_ctags import QUERIES, copy_trees, default_trees  # noqa: E402
from vantrel_search.index import indexer, live, watch  # noqa: E402

MORE_QUERIES = ["parse arguments", "open file descriptor", "string buffer append",
                "iterator next element", "error message format", "time zone offset",
                "random number generator", "regular expression match", "json encode object",
                "list sort compare", "path join normalize", "process exit status",
                "network address family", "queue put get", "binary search tree",
                "mutex unlock", "encode base64", "checksum crc32", "vector push back",
                "map find key"]
CLI_RUNS = 5


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(share * (len(ordered) - 1))))]


def resident_mb(pid="self"):
    """(current, peak) resident memory of a process in MB, from /proc."""
    fields = {}
    with open(f"/proc/{pid}/status") as handle:
        for line in handle:
            key, _colon, value = line.partition(":")
            fields[key] = value.strip()
    return (int(fields["VmRSS"].split()[0]) / 1024, int(fields["VmHWM"].split()[0]) / 1024)


def cli(tree, cache, query):
    """(seconds, peak resident MB) of one fresh CLI run, through /usr/bin/time."""
    command = ["/usr/bin/time", "-f", "%M", sys.executable, "-m", "vantrel_search", query, tree,
               "--cache-dir", cache, "-q", "--json", "--no-summary", "-n", "10"]
    env = dict(os.environ, PYTHONPATH=os.path.join(HERE, "..", "..", "python"))
    started = time.perf_counter()
    completed = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, env=env)
    seconds = time.perf_counter() - started
    if completed.returncode not in (0, 1):
        sys.exit(f"CLI run failed: {completed.stderr}")
    peak = int(completed.stderr.strip().splitlines()[-1]) / 1024
    return seconds, peak, json.loads(completed.stdout)


# Words differ from run to run: a kept cache (--cache) must not already hold the changed files'
# contents, which would spare the parse a real change costs.
RUN = random.Random().randrange(1, 10 ** 6)


def unique_word(n):
    letters = "bcdfghjklmnpqrstvwz"
    word = ""
    n = n * 10 ** 6 + RUN
    while n:
        n, digit = divmod(n, len(letters))
        word += letters[digit]
    return word


def append_function(tree, path, word):
    with open(os.path.join(tree, path), "a") as handle:
        if path.endswith(".py"):
            handle.write(f"\n\ndef zz_{word}_marker():\n    return 1\n")
        else:
            handle.write(f"\nint zz_{word}_marker(void);\n")


def sees(hits, word):
    return any(word in hit["code"] or word in (hit["symbol"] or "") for hit in hits)


def time_until_seen(index, word, limit=10):
    started = time.perf_counter()
    result = index.query(f"zz {word} marker", limit, 4, {})
    seconds = time.perf_counter() - started
    if not sees(result["hits"], word):
        sys.exit(f"the change with {word} did not show")
    return seconds


def latency(index, queries, processor=None):
    """Milliseconds per query; processor, a list, receives the querying thread's processor
    milliseconds, which a loaded machine inflates far less than the wall clock."""
    spent = []
    for query in queries:
        started, started_processor = time.perf_counter(), time.thread_time()
        index.query(query, 10, 12, {})
        spent.append((time.perf_counter() - started) * 1e3)
        if processor is not None:
            processor.append((time.thread_time() - started_processor) * 1e3)
    return spent


def measure_live(tree, cache, queries, rng, words=0):
    """words: where the changed files' new words start (each call over one tree its own)."""
    options = indexer.Options(path=tree, cache_dir=cache, quiet=True)
    started = time.perf_counter()
    index = live.LiveIndex(vantrel_native, options, warn=lambda message: None)
    built = time.perf_counter() - started
    figures = {"build": built, "memory": resident_mb(), "restored": index.restored}
    latency(index, queries[:20])   # warm up (and let PyPy's JIT see the code)
    processor = []
    spent = latency(index, queries, processor)
    figures["p50"], figures["p95"] = percentile(spent, 0.5), percentile(spent, 0.95)
    figures["processor p50"] = percentile(processor, 0.5)
    figures["processor p95"] = percentile(processor, 0.95)

    python_files = sorted(p for p in index.files if p.endswith(".py"))
    headers = sorted(p for p in index.files if p.endswith(".h"))
    one = []
    for n in range(5):
        path = rng.choice(python_files)
        append_function(tree, path, unique_word(words + n))
        one.append(time_until_seen(index, unique_word(words + n)))
    figures["one file"] = statistics.median(one)

    word = unique_word(words + 50)
    with open(os.path.join(tree, os.path.dirname(headers[0]), f"zz_{word}.h"), "w") as handle:
        handle.write(f"int zz_{word}_marker(void);\n")
    figures["new file"] = time_until_seen(index, word)

    chosen = rng.sample(python_files, 50) + rng.sample(headers, 50)
    for n, path in enumerate(chosen):
        append_function(tree, path, unique_word(words + 100 + n))
    # Appended lines of a large header lie past the indexed start of a C file; a Python file's
    # new function is a symbol wherever it is.
    figures["100 files"] = time_until_seen(index, unique_word(words + 149))
    figures["memory after changes"] = resident_mb()
    started = time.perf_counter()
    index._rebuild_when_idle()
    figures["fold"] = time.perf_counter() - started
    index.close()
    return figures


def forget_stored_index(cache):
    shutil.rmtree(os.path.join(cache, "indexes"), ignore_errors=True)


def measure_start(tree, cache, query):
    """One start of the live index in this process: whether it was read back, seconds until
    ready, its first query's seconds, resident MB; then the seconds close() waits for the
    stored index to be written (a built start writes it on a thread of its own)."""
    options = indexer.Options(path=tree, cache_dir=cache, quiet=True)
    warnings = []
    started = time.perf_counter()
    index = live.LiveIndex(vantrel_native, options, warn=warnings.append)
    ready = time.perf_counter() - started
    started = time.perf_counter()
    hits = index.query(query, 10, 12, {})["hits"]
    first = time.perf_counter() - started
    memory = resident_mb()
    started = time.perf_counter()
    index.close()
    return {"restored": index.restored, "start": ready, "first query": first,
            "memory": memory, "hits": len(hits), "waiting for the store": (
                time.perf_counter() - started), "warnings": warnings}


async def _mcp_start(tree, cache, query, errlog):
    from mcp import ClientSession, StdioServerParameters
    from mcp.client.stdio import stdio_client

    env = {"PYTHONPATH": os.path.join(HERE, "..", "..", "python")}
    parameters = StdioServerParameters(
        command=sys.executable, args=["-m", "vantrel_search", "serve", tree, "--cache-dir", cache],
        env=env)
    started = time.perf_counter()
    async with stdio_client(parameters, errlog=errlog) as (read, write):
        async with ClientSession(read, write) as session:
            await session.initialize()
            answer = await session.call_tool("search", {"query": query, "limit": 10})
            seconds = time.perf_counter() - started
            if getattr(answer, "is_error", getattr(answer, "isError", False)):
                sys.exit(f"the server failed: {answer.content}")
            # A built server stores the index on a thread: wait for it before closing the
            # session (the client ends a server that does not stop soon after).
            import anyio
            while not _stored(cache):
                await anyio.sleep(0.5)
    return seconds


def _stored(cache):
    try:
        names = os.listdir(os.path.join(cache, "indexes"))
    except OSError:
        return False
    return {name.rsplit(".", 1)[-1] for name in names if not name.startswith(".")} >= {
        "state", "engines"}


def measure_starts(tree, cache, query, runs, work, mcp):
    """{"built"|"restored": [figures of each start]}, and the same through MCP when asked."""
    starts = {"built": [], "restored": []}
    served = {"built": [], "restored": []}
    for _run in range(runs):
        forget_stored_index(cache)
        for expected in ("built", "restored"):
            figures = in_child(measure_start, tree, cache, query)
            if figures["restored"] != (expected == "restored"):
                sys.exit(f"a start meant to be {expected} was not")
            starts[expected].append(figures)
        if mcp:
            import anyio
            forget_stored_index(cache)
            for expected in ("built", "restored"):
                with open(os.path.join(work, "server.log"), "w") as errlog:
                    seconds = anyio.run(_mcp_start, tree, cache, query, errlog)
                with open(os.path.join(work, "server.log")) as handle:
                    log = handle.read()
                if ("read back" in log) != (expected == "restored"):
                    sys.exit(f"a server start meant to be {expected} was not:\n{log}")
                served[expected].append(seconds)
                progress(f"MCP start, {expected}: {seconds:.2f} s")
    return starts, served if mcp else None


def report_live_starts(restored, built, count):
    if not restored["restored"] or built["restored"]:
        sys.exit("the starts were not the ones meant")
    print(f"live index ({sys.implementation.name} {sys.version.split()[0]}), started from the "
          f"stored index against built, one after the other on the same tree; {count} queries")
    print()
    print("| figure | read back | built | built / read back |")
    print("|---|---|---|---|")
    for label, key, scale, unit in [
            ("start", "build", 1, "s"), ("query p50", "p50", 1, "ms"),
            ("query p95", "p95", 1, "ms"),
            ("query p50, processor time", "processor p50", 1, "ms"),
            ("query p95, processor time", "processor p95", 1, "ms"),
            ("one-file change to an answer that shows it (median of 5)", "one file", 1e3, "ms"),
            ("new file to an answer that shows it", "new file", 1e3, "ms"),
            ("100-file change to an answer that shows it", "100 files", 1, "s"),
            ("folding the changes into a new base", "fold", 1, "s"),
            ("resident MB when ready", "memory", 1, "MB"),
            ("resident MB after the changes", "memory after changes", 1, "MB")]:
        a, b = restored[key], built[key]
        if isinstance(a, tuple):
            a, b = a[0], b[0]
        print(f"| {label} | {a * scale:.2f} {unit} | {b * scale:.2f} {unit} | "
              f"{b / a:.2f}x |")


def report_starts(starts, served):
    print("| start-up | built (stored index deleted, extraction cache warm) | read back from "
          "the stored index | built / read back |")
    print("|---|---|---|---|")

    def row(label, key, scale=1.0, unit="s", digits=2):
        built = [figures[key] for figures in starts["built"]]
        restored = [figures[key] for figures in starts["restored"]]
        if isinstance(built[0], tuple):
            built, restored = [b[0] for b in built], [r[0] for r in restored]
        ratio = statistics.median(built) / statistics.median(restored)
        shown = lambda values: ", ".join(f"{v * scale:.{digits}f}" for v in values)
        print(f"| {label} | {shown(built)} {unit} | {shown(restored)} {unit} | {ratio:.1f}x |")

    row("live index ready", "start")
    row("its first query", "first query", 1e3, "ms", 0)
    row("resident memory when ready", "memory", 1.0, "MB", 0)
    if served:
        ratio = statistics.median(served["built"]) / statistics.median(served["restored"])
        print(f"| MCP server: launch to the first `search` answer | "
              f"{', '.join(f'{v:.2f}' for v in served['built'])} s | "
              f"{', '.join(f'{v:.2f}' for v in served['restored'])} s | {ratio:.1f}x |")
    waits = [figures["waiting for the store"] for figures in starts["built"]]
    print()
    print("after a built start, writing the stored index on its thread went on for "
          + ", ".join(f"{w:.1f}" for w in waits) + " s past the first query")


def measure_scan(tree, cache, queries, original):
    live.make_watcher = lambda root, warn, every=False: watch.ScanWatcher(root)
    try:
        options = indexer.Options(path=tree, cache_dir=cache, quiet=True)
        index = live.LiveIndex(vantrel_native, options, warn=lambda message: None)
        latency(index, queries[:20])
        spent = latency(index, queries)
        index.close()
    finally:
        live.make_watcher = original
    return percentile(spent, 0.5), percentile(spent, 0.95)


async def _mcp_latency(tree, cache, queries, errlog):
    from mcp import ClientSession, StdioServerParameters
    from mcp.client.stdio import stdio_client

    env = {"PYTHONPATH": os.path.join(HERE, "..", "..", "python")}
    parameters = StdioServerParameters(
        command=sys.executable, args=["-m", "vantrel_search", "serve", tree, "--cache-dir", cache],
        env=env)
    async with stdio_client(parameters, errlog=errlog) as (read, write):
        async with ClientSession(read, write) as session:
            await session.initialize()
            await session.call_tool("summary", {})   # waits for the index
            spent = []
            for query in queries[:20] + queries:
                started = time.perf_counter()
                await session.call_tool("search", {"query": query, "limit": 10})
                spent.append((time.perf_counter() - started) * 1e3)
            errlog.flush()
            with open(errlog.name) as handle:
                pid = int(handle.read().split("(process ")[1].split(")")[0])
            memory = resident_mb(pid)
    spent = spent[20:]
    return percentile(spent, 0.5), percentile(spent, 0.95), memory


def _has_mcp():
    try:
        import anyio  # noqa: F401
        import mcp  # noqa: F401
    except ImportError:
        return False
    return True


def measure_mcp(tree, cache, queries, work):
    try:
        import anyio
        import mcp  # noqa: F401
    except ImportError:
        return None
    with open(os.path.join(work, "server.log"), "w") as errlog:
        return anyio.run(_mcp_latency, tree, cache, queries, errlog)


def measure_cli(tree, cache, queries, rng, after_live):
    runs = [cli(tree, cache, queries[n]) for n in range(CLI_RUNS)]
    seconds = [run[0] for run in runs]
    figures = {"p50": percentile(seconds, 0.5), "p95": percentile(seconds, 0.95),
               "memory": max(run[1] for run in runs)}
    word = unique_word(300)
    path = rng.choice(sorted(p for p in after_live if p.endswith(".py")))
    append_function(tree, path, word)
    seconds, _peak, out = cli(tree, cache, f"zz {word} marker")
    assert sees(out["results"][0]["hits"], word)
    figures["one file"] = seconds
    python_files = sorted(p for p in after_live if p.endswith(".py"))
    headers = sorted(p for p in after_live if p.endswith(".h"))
    for n, path in enumerate(rng.sample(python_files, 50) + rng.sample(headers, 50)):
        append_function(tree, path, unique_word(400 + n))
    seconds, _peak, out = cli(tree, cache, f"zz {unique_word(449)} marker")
    assert sees(out["results"][0]["hits"], unique_word(449))
    figures["100 files"] = seconds
    return figures


def progress(message):
    print(f"[{time.strftime('%H:%M:%S')}] {message}", file=sys.stderr, flush=True)


def in_child(function, *args):
    """function(*args) in a forked process, so that each measurement starts from this small
    process and its memory is given back (an interpreter keeps the peak it reached), and the
    resident memory it reports is its own."""
    context = multiprocessing.get_context("fork")
    receiver, sender = context.Pipe(duplex=False)

    def run():
        sender.send(function(*args))

    process = context.Process(target=run)
    process.start()
    sender.close()
    try:
        result = receiver.recv()
    except EOFError:
        sys.exit(f"{function.__name__} died (status {process.join() or process.exitcode})")
    process.join()
    progress(f"{function.__name__}: {result}")
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tree", action="append", help="tree to copy (repeatable)")
    parser.add_argument("--copy", help="folder holding (or to receive) the copy")
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--scan-queries", type=int, default=50,
                        help="queries timed with the stat scan (each stats the whole tree; 0: "
                             "none)")
    parser.add_argument("--cache", help="extraction cache folder to use and keep (default: a "
                                            "fresh one, filled by a first CLI run)")
    parser.add_argument("--no-mcp", action="store_true")
    parser.add_argument("--starts", type=int, default=2,
                        help="start-ups measured each way, built and read back (0: none)")
    parser.add_argument("--starts-only", action="store_true",
                        help="measure the start-ups only")
    parser.add_argument("--compare-starts", action="store_true",
                        help="only the live index's figures, started from the stored index "
                             "and then built (the stored index deleted), on the same tree")
    args = parser.parse_args()
    rng = random.Random(20)
    work = tempfile.mkdtemp(prefix="vantrel-bench-serve-")
    try:
        tree = os.path.join(work, "tree")
        if args.copy and os.path.isdir(args.copy):
            shutil.copytree(args.copy, tree, symlinks=True)
        else:
            os.mkdir(tree)
            copy_trees(args.tree or default_trees(), tree)
        cache = args.cache or os.path.join(work, "cache")
        pool = QUERIES + MORE_QUERIES
        queries = [pool[n % len(pool)] for n in range(args.queries)]
        warm_seconds, _peak, first = cli(tree, cache, queries[0])   # fills the cache
        summary = first["summary"]
        if args.starts:
            progress("start-ups")
            mcp = not args.no_mcp and _has_mcp()
            starts = measure_starts(tree, cache, queries[0], args.starts, work, mcp)
            print(f"start-up ({sys.implementation.name} {sys.version.split()[0]}); tree: "
                  f"{summary['files']} files, {summary['bytes'] / 1e6:.0f} MB")
            print()
            report_starts(*starts)
            print()
            if args.starts_only:
                return
        if args.compare_starts:
            progress("live index, read back")
            restored = in_child(measure_live, tree, cache, queries, random.Random(20))
            forget_stored_index(cache)
            progress("live index, built")
            built = in_child(measure_live, tree, cache, queries, random.Random(20), 1000)
            report_live_starts(restored, built, len(queries))
            return
        original = live.make_watcher
        progress("stat scan")
        scan = None
        if args.scan_queries:
            scan = in_child(measure_scan, tree, cache, queries[:args.scan_queries], original)
        progress("MCP server")
        served = None if args.no_mcp else measure_mcp(tree, cache, queries, work)
        progress(f"MCP server: {served}")
        progress("live index")
        figures = in_child(measure_live, tree, cache, queries, rng)
        options = indexer.Options(path=tree, cache_dir=cache, quiet=True)
        files, _others = indexer.list_files(os.path.realpath(tree), {})
        progress("CLI runs")
        command = measure_cli(tree, cache, queries, rng, [p for p, _lang in files])
        progress(f"CLI runs: {command}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    del options
    first = "first CLI run (" + ("kept cache" if args.cache else "empty cache") + ")"
    report(summary, figures, scan, served, command, f"{first} {warm_seconds:.1f} s",
           len(queries))


def report(summary, live_figures, scan, served, command, first_run, count):
    name = f"{sys.implementation.name} {sys.version.split()[0]}"
    print(f"serve latency ({name}); tree: {summary['files']} files, "
          f"{summary['bytes'] / 1e6:.0f} MB; {first_run}")
    print()
    print("| figure | live index | fresh CLI run | CLI / live |")
    print("|---|---|---|---|")

    def row(label, value, versus, unit="ms", scale=1e3):
        ratio = versus / value if value else float("nan")
        print(f"| {label} | {value * scale:.1f} {unit} | {versus * scale:.1f} {unit} | "
              f"{ratio:.0f}x |")

    row(f"query p50 ({count} queries; CLI: {CLI_RUNS} runs)", live_figures["p50"] / 1e3,
        command["p50"])
    row("query p95", live_figures["p95"] / 1e3, command["p95"])
    if "processor p50" in live_figures:
        print(f"| query p50 / p95, processor time of the querying thread | "
              f"{live_figures['processor p50']:.1f} / {live_figures['processor p95']:.1f} ms "
              f"| - | - |")
    row("one-file change to an answer that shows it", live_figures["one file"],
        command["one file"])
    row("new file to an answer that shows it", live_figures["new file"], command["one file"])
    row("100-file change to an answer that shows it", live_figures["100 files"],
        command["100 files"])
    memory, peak = live_figures["memory"]
    print(f"| resident memory (MB) | {memory:.0f} (peak {peak:.0f}; "
          f"{live_figures['memory after changes'][0]:.0f} after the changes) | "
          f"{command['memory']:.0f} (peak) | - |")
    print()
    print(f"index build in the server: {live_figures['build']:.1f} s; folding 100+ changed files "
          f"into a new base: {live_figures['fold']:.1f} s (in the background when idle)")
    if scan:
        print(f"query p50/p95 with the stat scan instead of inotify: {scan[0]:.1f} / "
              f"{scan[1]:.1f} ms (inotify: {live_figures['p50']:.1f} / "
              f"{live_figures['p95']:.1f} ms)")
    if served:
        print(f"through MCP (stdio client, CPython): p50 {served[0]:.1f} ms, p95 "
              f"{served[1]:.1f} ms; server resident memory {served[2][0]:.0f} MB "
              f"(peak {served[2][1]:.0f})")


if __name__ == "__main__":
    main()
