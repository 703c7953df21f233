"""Whole-command benchmark of vantrel-search against ctags on the same large tree.

Usage: python bench/search_vs_ctags.py [--tree DIR ...] [--jobs N] [--queries N]

By default the tree is a copy of /usr/include and the PyPy standard library in a temporary
folder (a copy, so both tools read the same files and neither follows links out of it). Each run
happens once, in one process each, in this order: ctags -R (symbols only, one thread), the
search with an empty cache (first run), the search again (warm cache). Reported: wall times,
files and megabytes per second of the first run, the share of the first run's time in reading
and in each module function, milliseconds per query, and the ratios against ctags. Absolute
times on a shared machine are noise; the ratios in one run are what to read.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time

QUERIES = ["parse configuration file", "socket connect timeout", "hash table insert",
           "unicode decode error", "thread lock acquire", "memory allocation failure",
           "read directory entries", "signal handler", "compress data stream",
           "http request headers"]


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


def timed(command, **kwargs):
    started = time.perf_counter()
    completed = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, **kwargs)
    seconds = time.perf_counter() - started
    if completed.returncode != 0:
        sys.exit(f"failed ({completed.returncode}): {' '.join(command)}\n{completed.stderr}")
    return seconds, completed.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tree", action="append", help="tree to copy (repeatable)")
    parser.add_argument("--jobs", type=int, default=None)
    parser.add_argument("--queries", type=int, default=len(QUERIES))
    args = parser.parse_args()
    ctags = shutil.which("ctags")
    if ctags is None:
        sys.exit("ctags not found: run scripts/bench_search.sh, which installs universal-ctags")

    work = tempfile.mkdtemp(prefix="vantrel-bench-search-")
    try:
        tree = os.path.join(work, "tree")
        os.mkdir(tree)
        copy_trees(args.tree or default_trees(), tree)
        cache = os.path.join(work, "cache")
        search = [sys.executable, "-m", "vantrel_search", tree, *QUERIES[:args.queries],
                  "--json", "--timings", "--quiet", "--cache-dir", cache, "-n", "5"]
        if args.jobs:
            search += ["--jobs", str(args.jobs)]

        # Warm the page cache so that neither side pays for the first read from disk.
        for folder, _dirs, names in os.walk(tree):
            for name in names:
                try:
                    with open(os.path.join(folder, name), "rb") as handle:
                        while handle.read(1 << 20):
                            pass
                except OSError:
                    pass

        ctags_seconds, _ = timed([ctags, "-R", "-f", os.path.join(work, "tags"), tree])
        first_seconds, first_out = timed(search)
        second_seconds, second_out = timed(search)
        first = json.loads(first_out)
        second = json.loads(second_out)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    summary = first["summary"]
    megabytes = summary["bytes"] / 1e6
    timings = first["timings"]
    print(f"vantrel-search vs ctags ({sys.implementation.name} {sys.version.split()[0]}, "
          f"{summary['jobs']} parsing processes)")
    print(f"tree: {summary['files']} source files, {megabytes:.1f} MB "
          f"({', '.join(f'{n} {k}' for k, n in summary['files_per_language'].items())}); "
          f"skipped {summary['skipped']}; {summary['symbols']} symbols, "
          f"{summary['import_edges']} import edges, {summary['documents']} search documents")
    print()
    print("| run | seconds | vs ctags |")
    print("|---|---|---|")
    print(f"| ctags -R (symbols only, 1 thread) | {ctags_seconds:.2f} | 1.00 |")
    print(f"| first run, empty cache | {first_seconds:.2f} | {first_seconds / ctags_seconds:.2f} |")
    print(f"| second run, warm cache | {second_seconds:.2f} | "
          f"{second_seconds / ctags_seconds:.2f} |")
    print()
    print(f"first run: {summary['files'] / first_seconds:.0f} files/s, "
          f"{megabytes / first_seconds:.1f} MB/s; second run "
          f"{first_seconds / second_seconds:.1f}x faster than the first "
          f"(parsed {second['summary']['parsed']}, from cache {second['summary']['from_cache']})")
    print()
    print("where the time went, seconds and share of the run (the parse step in processor "
          "seconds summed over processes, everything else wall seconds):")
    print(f"  {'':<46} {'first run':>16} {'warm run':>16}")
    warm = second["timings"]
    for name in list(timings) + [n for n in warm if n not in timings]:
        cells = []
        for table, total in ((timings, first_seconds), (warm, second_seconds)):
            value = table.get(name)
            cells.append(f"{value:8.3f} {100 * value / total:5.1f}%" if value else f"{'-':>14}")
        print(f"  {name:<46} {cells[0]:>16} {cells[1]:>16}")
    milliseconds = [r["milliseconds"] for r in second["results"]]
    wall = second["timings"]["answering queries (wall)"] * 1e3
    print()
    print(f"queries (warm run): {len(milliseconds)} in {wall:.0f} ms, {wall / len(milliseconds):.1f} ms "
          f"per query; each took {min(milliseconds):.1f} to {max(milliseconds):.1f} ms, "
          f"{summary['jobs']} at a time")


if __name__ == "__main__":
    main()
