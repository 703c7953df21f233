"""Whole-command benchmark of vantrel-search against ctags on the same large tree.

Usage: python bench/search/search_vs_ctags.py [--tree DIR ...] [--jobs N] [--queries N]
                                       [--variant NAME ...]

By default the tree is a copy of /usr/include and the PyPy standard library in a temporary
folder (a copy, so both tools read the same files and neither follows links out of it). Each
variant of the command runs twice, each run once in its own processes: with an empty cache
(first run), then again (warm cache). ctags -R (symbols only, one thread) runs just before each
variant, and the variant's ratios are taken against that ctags run, so that a machine whose
speed drifts still compares like with like. Variants:

  processes  the command as shipped: _vantrel_search, parsing in forked worker processes
  threads    _vantrel_search, parsing on threads of the command's own process
  fallback   vantrel_native alone (the import of _vantrel_search fails): the extraction the
             command had before its own module, one parse per function, processes

With --package NAME=DIR (repeatable), the command's Python package from DIR (a folder holding
vantrel_search/, for example another work tree's python/) runs first as the variant NAME, as
`processes` does, so that a change is compared with what it changes in one run.

Reported per run: wall seconds, processor seconds (user + system, all processes), and the peak
memory of the whole run: the proportional set size (shared pages split among the processes that
share them) summed over the command and all its processes, sampled every 20 ms. Then, for the
first variant, the share of the first run's time in reading and in each module function, and
milliseconds per query. Absolute times on a shared machine are noise; the ratios in one run are
what to read.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time

QUERIES = ["parse configuration file", "socket connect timeout", "hash table insert",
           "unicode decode error", "thread lock acquire", "memory allocation failure",
           "read directory entries", "signal handler", "compress data stream",
           "http request headers"]

# The command's entry point with the command's extension module made unimportable.
_FALLBACK = ("import sys; sys.modules['_vantrel_search'] = None\n"
             "from vantrel_search.cli import main\n"
             "sys.exit(main(sys.argv[1:]))\n")
VARIANTS = {
    "processes": ([sys.executable, "-m", "vantrel_search"], {"VANTREL_SEARCH_TEST_WORKERS":
                                                             "processes"}),
    "threads": ([sys.executable, "-m", "vantrel_search"], {"VANTREL_SEARCH_TEST_WORKERS":
                                                           "threads"}),
    "fallback": ([sys.executable, "-c", _FALLBACK], {"VANTREL_SEARCH_TEST_WORKERS": "processes"}),
}


def default_trees():
    trees = ["/usr/include"]
    stdlib = sysconfig.get_paths().get("stdlib")
    if sys.implementation.name == "pypy" and stdlib:
        trees.append(os.path.realpath(stdlib))
    else:
        # Debian's /usr/lib/pypy3 holds no library, only its runtime folder.
        trees += [d for d in ("/usr/lib/pypy3.9", "/usr/lib/pypy3")
                  if os.path.isfile(os.path.join(d, "os.py"))][:1]
    return trees


def copy_trees(trees, destination):
    for tree in trees:
        target = os.path.join(destination, tree.strip("/").replace("/", "_"))
        shutil.copytree(tree, target, symlinks=True, ignore_dangling_symlinks=True,
                        ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))


def _children():
    """{parent pid: [child pids]} of every process on the machine."""
    tree = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as handle:
                stat = handle.read()
        except OSError:
            continue
        # The command name may hold spaces and parentheses: the fields follow the last ")".
        fields = stat[stat.rindex(b")") + 2:].split()
        tree.setdefault(int(fields[1]), []).append(int(name))
    return tree


def _pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup", "rb") as handle:
            for line in handle:
                if line.startswith(b"Pss:"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return 0


class PeakMemory:
    """Samples the summed proportional set size of a process and all its descendants."""

    def __init__(self, pid, interval=0.02):
        self.peak_kib = 0
        self.peak_processes = 0
        self._pid = pid
        self._interval = interval
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            tree = _children()
            pids, todo = [], [self._pid]
            while todo:
                pid = todo.pop()
                pids.append(pid)
                todo.extend(tree.get(pid, ()))
            total = sum(_pss_kib(pid) for pid in pids)
            if total > self.peak_kib:
                self.peak_kib, self.peak_processes = total, len(pids)
            self._stop.wait(self._interval)

    def stop(self):
        self._stop.set()
        self._thread.join()


class Run:
    __slots__ = ("wall", "cpu", "peak_mb", "processes", "stdout")


def timed(command, env=None):
    """Runs the command to its end: a Run with wall and processor seconds and peak memory."""
    started = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=env)
    memory = PeakMemory(process.pid)
    reader = threading.Thread(target=lambda: setattr(process, "_err", process.stderr.read()))
    reader.start()
    stdout = process.stdout.read()
    _pid, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    run = Run()
    run.wall = time.perf_counter() - started
    memory.stop()
    reader.join()
    if process.returncode not in (0, 1):   # 1: some query found nothing
        sys.exit(f"failed ({process.returncode}): {' '.join(command)}\n"
                 f"{process._err.decode(errors='replace')}")
    # wait4 counts the command and every descendant it reaped.
    run.cpu = usage.ru_utime + usage.ru_stime
    run.peak_mb = memory.peak_kib / 1024
    run.processes = memory.peak_processes
    run.stdout = stdout.decode()
    return run


def warm_page_cache(tree):
    """Reads every file once, so that neither side pays for the first read from disk."""
    for folder, _dirs, names in os.walk(tree):
        for name in names:
            try:
                with open(os.path.join(folder, name), "rb") as handle:
                    while handle.read(1 << 20):
                        pass
            except OSError:
                pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tree", action="append", help="tree to copy (repeatable)")
    parser.add_argument("--jobs", type=int, default=None)
    parser.add_argument("--queries", type=int, default=len(QUERIES))
    parser.add_argument("--variant", action="append", choices=sorted(VARIANTS),
                        help="variants to run, in order (default: processes threads fallback)")
    parser.add_argument("--package", metavar="NAME=DIR", action="append", default=[],
                        help="run the package in DIR first, as the variant NAME (repeatable)")
    args = parser.parse_args()
    variants = args.variant or ["processes", "threads", "fallback"]
    packages = []
    for given in args.package:
        name, _equals, folder = given.partition("=")
        if not name or not folder or name in VARIANTS:
            parser.error(f"--package wants a new NAME=DIR, not {given!r}")
        VARIANTS[name] = (VARIANTS["processes"][0],
                          {**VARIANTS["processes"][1], "PYTHONPATH": os.path.abspath(folder)})
        packages.append(name)
    variants = packages + variants
    ctags = shutil.which("ctags")
    if ctags is None:
        sys.exit("ctags not found: run scripts/bench_search.sh, which installs universal-ctags")

    work = tempfile.mkdtemp(prefix="vantrel-bench-search-")
    rows = []   # (variant, ctags run, first run, warm run, first document, warm document)
    try:
        tree = os.path.join(work, "tree")
        os.mkdir(tree)
        copy_trees(args.tree or default_trees(), tree)
        warm_page_cache(tree)
        for variant in variants:
            prefix, extra_env = VARIANTS[variant]
            cache = os.path.join(work, "cache-" + variant)
            command = [*prefix, tree, *QUERIES[:args.queries], "--json", "--timings", "--quiet",
                       "--cache-dir", cache, "-n", "5"]
            if args.jobs:
                command += ["--jobs", str(args.jobs)]
            env = {**os.environ, **extra_env}
            ctags_run = timed([ctags, "-R", "-f", os.path.join(work, "tags"), tree])
            first = timed(command, env)
            warm = timed(command, env)
            rows.append((variant, ctags_run, first, warm, json.loads(first.stdout),
                         json.loads(warm.stdout)))
            print(f"[{variant}: ctags {ctags_run.wall:.1f} s, first {first.wall:.1f} s, "
                  f"warm {warm.wall:.1f} s]", file=sys.stderr, flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    report(rows)


def report(rows):
    _variant, _ctags, _first, _warm, first, warm = rows[0]
    summary = first["summary"]
    megabytes = summary["bytes"] / 1e6
    print(f"vantrel-search vs ctags ({sys.implementation.name} {sys.version.split()[0]}, "
          f"{summary['jobs']} parsing workers)")
    print(f"tree: {summary['files']} source files, {megabytes:.1f} MB "
          f"({', '.join(f'{n} {k}' for k, n in summary['files_per_language'].items())}); "
          f"skipped {summary['skipped']}; {summary['symbols']} symbols, "
          f"{summary['import_edges']} import edges, {summary['documents']} search documents")
    print()
    print("| variant | run | wall s | vs ctags | cpu s | vs ctags | peak MB, all processes "
          "| vs ctags |")
    print("|---|---|---|---|---|---|---|---|")
    for variant, ctags_run, first_run, warm_run, first_doc, _warm_doc in rows:
        for name, run in (("ctags -R", ctags_run), ("first run", first_run),
                          ("warm run", warm_run)):
            print(f"| {variant} | {name} | {run.wall:.2f} | {run.wall / ctags_run.wall:.2f} | "
                  f"{run.cpu:.1f} | {run.cpu / max(ctags_run.cpu, 1e-9):.2f} | "
                  f"{run.peak_mb:.0f} ({run.processes} processes) | "
                  f"{run.peak_mb / max(ctags_run.peak_mb, 1e-9):.1f} |")
        if variant != rows[0][0]:
            print(f"| {variant} | symbols | {first_doc['summary']['symbols']} | | | | | |")
    if len(rows) > 1:
        print()
        print(f"against {rows[0][0]} (other / {rows[0][0]}):")
        base = rows[0]
        for row in rows[1:]:
            print(f"  {row[0]}: first run wall {row[2].wall / base[2].wall:.2f}, "
                  f"peak memory {row[2].peak_mb / base[2].peak_mb:.2f}; warm run wall "
                  f"{row[3].wall / base[3].wall:.2f}, peak memory "
                  f"{row[3].peak_mb / base[3].peak_mb:.2f}")
    for variant, _ctags_run, first_run, warm_run, first, warm in rows:
        _time_shares(variant, first_run.wall, warm_run.wall, first, warm)


def _time_shares(variant, first_seconds, warm_seconds, first, warm):
    summary = first["summary"]
    megabytes = summary["bytes"] / 1e6
    print()
    print(f"{variant}: first run {summary['files'] / first_seconds:.0f} files/s, "
          f"{megabytes / first_seconds:.1f} MB/s; warm run {first_seconds / warm_seconds:.1f}x "
          f"faster (parsed {warm['summary']['parsed']}, from cache "
          f"{warm['summary']['from_cache']}); {summary['documents']} search documents")
    print()
    print("where the time went, seconds and share of the run (the parse step in processor "
          "seconds summed over workers, everything else wall seconds):")
    print(f"  {'':<46} {'first run':>16} {'warm run':>16}")
    timings, warm_timings = first["timings"], warm["timings"]
    for name in list(timings) + [n for n in warm_timings if n not in timings]:
        cells = []
        for table, total in ((timings, first_seconds), (warm_timings, warm_seconds)):
            value = table.get(name)
            cells.append(f"{value:8.3f} {100 * value / total:5.1f}%" if value else f"{'-':>14}")
        print(f"  {name:<46} {cells[0]:>16} {cells[1]:>16}")
    milliseconds = [r["milliseconds"] for r in warm["results"]]
    wall = warm["timings"]["answering queries (wall)"] * 1e3
    print()
    print(f"queries (warm run): {len(milliseconds)} in {wall:.0f} ms, {wall / len(milliseconds):.1f} ms "
          f"per query; each took {min(milliseconds):.1f} to {max(milliseconds):.1f} ms, "
          f"{summary['jobs']} at a time")

if __name__ == "__main__":
    main()
