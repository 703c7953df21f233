"""The command on a large tree, the Linux kernel's source, against ctags -R in the same run.

Usage:
    python bench/search/large_tree.py [--subset PATH] [--interpreter pypy|cpython ...]
                                      [--command 'CMD ...' ...] [--report FILE] [--jobs N]

The tree is Debian's linux-source-6.12 package, fetched by name with apt-get download at a
pinned version, checked against its sha256 before anything is unpacked, and its tarball
unpacked once into the cache folder ($XDG_CACHE_HOME/vantrel/large-tree/, outside the work
tree; about 1.6 GB unpacked). Later runs find it there and fetch nothing. ctags is Debian's
universal-ctags, installed with apt-get when missing.

Each variant of the command (--interpreter NAME: this tree's package on .venv/NAME's
interpreter; --command: any command line, leading VAR=VALUE words set its environment, e.g.
--command 'PYTHONPATH=/other/tree/python /path/.venv/pypy/bin/python -m vantrel_search')
runs right after its own ctags -R over the same folder: first with an empty cache (first
run), then again (warm run), one measurement at a time, each in its own processes. The tree,
or the folder --subset names inside it (drivers/net, kernel, lib, ...), is read once before,
so that no run pays for the first read from disk.

Reported per run: wall seconds; processor seconds (user + system of the run and of every
process it reaped); the peak memory of the whole process tree, the proportional set sizes of
the run and all its descendants summed (shared pages split among the processes that share
them), sampled every 50 ms from /proc; the main process's own peak resident size; the ratios
of these to ctags' in the same run; then the run's --timings, the steps that took the most.
The table is markdown, on standard output and in --report FILE.

The whole kernel needs about 20 GB of memory and many minutes for a first run of the command
as it was when this was written: run it on a quiet machine, and try a --subset first.
"""
import argparse
import hashlib
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time

PACKAGE = "linux-source-6.12"
VERSION = "6.12.118-1~deb12u1"
SHA256 = "896aff3b39299fa0dd36fef4f5db56ab189182e39abbbb1227dafdc7fcfe3fc3"
TARBALL = "usr/src/linux-source-6.12.tar.xz"
TOP = "linux-source-6.12"
MARK = ".unpacked"

QUERIES = ["spin lock irqsave", "allocate dma buffer for the ring", "parse device tree node",
           "register network device", "page fault handler"]
REPOSITORY = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SAMPLE_SECONDS = 0.05
TIMING_ROWS = 8


class BenchError(Exception):
    pass


def cache_folder():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "vantrel", "large-tree")


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _run_quietly(command, what, cwd=None):
    completed = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if completed.returncode != 0:
        raise BenchError(f"{what} failed ({completed.returncode}): "
                         + completed.stderr.decode(errors="replace").strip()[-2000:])
    return completed.stdout


def fetch_tree():
    """The unpacked kernel tree, fetched and unpacked first if need be."""
    base = os.path.join(cache_folder(), f"{PACKAGE}_{VERSION}")
    tree = os.path.join(base, "tree")
    mark = os.path.join(base, MARK)
    if os.path.isdir(tree) and os.path.isfile(mark):
        with open(mark) as handle:
            if handle.read().strip() == SHA256:
                return os.path.join(tree, TOP)
    downloads = os.path.join(base, "downloads")
    os.makedirs(downloads, exist_ok=True)
    debs = [name for name in os.listdir(downloads) if name.endswith(".deb")]
    deb = next((os.path.join(downloads, name) for name in debs
                if sha256_of(os.path.join(downloads, name)) == SHA256), None)
    if deb is None:
        print(f"[fetching {PACKAGE}={VERSION} with apt-get download]", file=sys.stderr,
              flush=True)
        try:
            _run_quietly(["apt-get", "download", f"{PACKAGE}={VERSION}"],
                         f"apt-get download {PACKAGE}={VERSION} (run apt-get update first if "
                         "the version is unknown)", cwd=downloads)
        except FileNotFoundError:
            raise BenchError("apt-get not found: this bench needs a Debian system") from None
        debs = [os.path.join(downloads, name) for name in os.listdir(downloads)
                if name.endswith(".deb")]
        sums = {path: sha256_of(path) for path in debs}
        deb = next((path for path, digest in sums.items() if digest == SHA256), None)
        if deb is None:
            raise BenchError(f"sha256 mismatch: expected {SHA256} for {PACKAGE}={VERSION}, "
                             f"downloaded {sums}; nothing unpacked")
    print(f"[unpacking {os.path.basename(deb)} into {base}]", file=sys.stderr, flush=True)
    shutil.rmtree(tree, ignore_errors=True)
    partial = tempfile.mkdtemp(prefix="unpacking-", dir=base)
    try:
        package = os.path.join(partial, "package")
        _run_quietly(["dpkg-deb", "-x", deb, package], "dpkg-deb -x")
        unpacked = os.path.join(partial, "tree")
        os.mkdir(unpacked)
        _run_quietly(["tar", "-xJf", os.path.join(package, TARBALL), "-C", unpacked,
                      "--no-same-owner"], "tar")
        if not os.path.isdir(os.path.join(unpacked, TOP)):
            raise BenchError(f"the tarball holds no {TOP}/ folder")
        os.rename(unpacked, tree)
    finally:
        shutil.rmtree(partial, ignore_errors=True)
    with open(mark, "w") as handle:
        handle.write(SHA256 + "\n")
    return os.path.join(tree, TOP)


def find_ctags():
    ctags = shutil.which("ctags")
    if ctags is None:
        print("[installing Debian's universal-ctags]", file=sys.stderr, flush=True)
        try:
            _run_quietly(["apt-get", "install", "-y", "--no-install-recommends",
                          "universal-ctags"], "apt-get install universal-ctags")
        except FileNotFoundError:
            raise BenchError("ctags is missing and apt-get is not here to install it") from None
        ctags = shutil.which("ctags")
    version = _run_quietly([ctags, "--version"], "ctags --version").decode(errors="replace")
    if "Universal Ctags" not in version:
        raise BenchError(f"{ctags} is not Universal Ctags: {version.splitlines()[0]}")
    return ctags, version.splitlines()[0]


# -- measuring ------------------------------------------------------------------------------------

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
        # The command's name may hold spaces and parentheses: the fields follow the last ")".
        fields = stat[stat.rindex(b")") + 2:].split()
        tree.setdefault(int(fields[1]), []).append(int(name))
    return tree


def _memory_kib(pid):
    """(proportional set size, resident size) of a process in KiB; zeros once it is gone."""
    pss = rss = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup", "rb") as handle:
            for line in handle:
                if line.startswith(b"Pss:"):
                    pss = int(line.split()[1])
                elif line.startswith(b"Rss:"):
                    rss = int(line.split()[1])
    except (OSError, ValueError):
        pass
    return pss, rss


class PeakMemory:
    """Samples the summed proportional set size of a process and all its descendants, and
    the process's own resident size."""

    def __init__(self, pid):
        self.peak_kib = 0
        self.main_peak_kib = 0
        self.peak_processes = 0
        self.samples = 0
        self._pid = pid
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
            total = 0
            for pid in pids:
                pss, rss = _memory_kib(pid)
                total += pss
                if pid == self._pid:
                    self.main_peak_kib = max(self.main_peak_kib, rss)
            if total > self.peak_kib:
                self.peak_kib, self.peak_processes = total, len(pids)
            self.samples += 1
            self._stop.wait(SAMPLE_SECONDS)

    def stop(self):
        self._stop.set()
        self._thread.join()


class Run:
    __slots__ = ("wall", "cpu", "peak_mb", "main_peak_mb", "processes", "document")


def timed(command, env=None, timeout=None):
    """Runs the command to its end: a Run with wall and processor seconds and peak memory."""
    started = time.perf_counter()
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        process = subprocess.Popen(command, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                   env=env)
        memory = PeakMemory(process.pid)
        timer = None
        if timeout:
            timer = threading.Timer(timeout, process.kill)
            timer.start()
        try:
            _pid, status, usage = os.wait4(process.pid, 0)
        except BaseException:
            process.kill()
            process.wait()
            raise
        finally:
            if timer is not None:
                timer.cancel()
        process.returncode = os.waitstatus_to_exitcode(status)
        wall = time.perf_counter() - started
        memory.stop()
        if process.returncode not in (0, 1):   # 1: some query found nothing
            err.seek(0)
            raise BenchError(f"failed ({process.returncode}): {shlex.join(command)}\n"
                             + err.read().decode(errors="replace")[-3000:])
        out.seek(0)
        output = out.read()
    run = Run()
    run.wall = wall
    # wait4 counts the process and every descendant it reaped.
    run.cpu = usage.ru_utime + usage.ru_stime
    run.peak_mb = memory.peak_kib / 1024
    run.main_peak_mb = memory.main_peak_kib / 1024
    run.processes = memory.peak_processes
    run.document = None
    if output.lstrip().startswith(b"{"):
        run.document = json.loads(output)
    return run


def read_once(tree):
    """Reads every file once, so that no run pays for the first read from disk."""
    files = size = 0
    for folder, _dirs, names in os.walk(tree):
        for name in names:
            try:
                with open(os.path.join(folder, name), "rb") as handle:
                    while True:
                        block = handle.read(1 << 20)
                        if not block:
                            break
                        size += len(block)
                files += 1
            except OSError:
                pass
    return files, size


# -- variants -------------------------------------------------------------------------------------

def interpreter_variant(name):
    python = os.path.join(REPOSITORY, ".venv", name, "bin", "python")
    if not os.path.exists(python):
        raise BenchError(f"{python} not found: run scripts/bootstrap.sh (or give --command)")
    return name, [python, "-m", "vantrel_search"], {
        "PYTHONPATH": os.path.join(REPOSITORY, "python")}


def command_variant(text, number):
    words = shlex.split(text)
    env = {}
    while words and "=" in words[0] and not words[0].startswith("="):
        key, _equals, value = words.pop(0).partition("=")
        if not key.replace("_", "").isalnum():
            words.insert(0, f"{key}={value}")
            break
        env[key] = value
    if words and words[0] == "env":
        words.pop(0)
        while words and "=" in words[0]:
            key, _equals, value = words.pop(0).partition("=")
            env[key] = value
    if not words:
        raise BenchError(f"--command {text!r} names no program")
    return f"command {number}", words, env


# -- the report ------------------------------------------------------------------------------------

def _ratio(value, reference):
    return f"{value / reference:.2f}x" if reference else "-"


def report(subset, files, size, ctags_version, rows, commands, load):
    lines = [f"Tree: Debian's `{PACKAGE}` {VERSION}, "
             + (f"`{subset}`" if subset else "the whole tree")
             + f" ({files:,} files, {size / 1e6:,.0f} MB); {ctags_version}; "
             f"{os.cpu_count()} processors; load average (1, 5, 15 minutes) before the runs "
             + ", ".join(f"{value:.1f}" for value in load[0]) + ", after "
             + ", ".join(f"{value:.1f}" for value in load[1]) + ".", ""]
    lines += [f"- {label}: `{shlex.join(words)}`"
              + (" with " + ", ".join(f"{key}={value}" for key, value in sorted(env.items()))
                 if env else "")
              for label, words, env in commands]
    lines += ["", "| variant | run | wall s | / ctags | processor s | / ctags | "
              "peak MB, all processes | / ctags | main process peak RSS MB |",
              "|---|---|---|---|---|---|---|---|---|"]
    for label, ctags, first, warm in rows:
        lines.append(f"| {label} | `ctags -R` | {ctags.wall:.1f} | 1.00x | {ctags.cpu:.1f} | "
                     f"1.00x | {ctags.peak_mb:,.0f} | 1.00x | {ctags.main_peak_mb:,.0f} |")
        for name, run in (("first run", first), ("warm run", warm)):
            lines.append(
                f"| {label} | {name} | {run.wall:.1f} | {_ratio(run.wall, ctags.wall)} | "
                f"{run.cpu:.1f} | {_ratio(run.cpu, ctags.cpu)} | {run.peak_mb:,.0f} "
                f"({run.processes} process{'es' if run.processes != 1 else ''}) | "
                f"{_ratio(run.peak_mb, ctags.peak_mb)} | "
                f"{run.main_peak_mb:,.0f} |")
    for label, _ctags, first, warm in rows:
        summary = (first.document or {}).get("summary", {})
        if summary:
            skipped = summary.get("skipped", {})
            left = summary.get("skipped_bytes", {})
            lines += ["", f"{label}: indexed {summary.get('files', 0):,} files, "
                      f"{summary.get('bytes', 0) / 1e6:,.0f} MB, "
                      f"{summary.get('documents', 0):,} search documents; skipped "
                      + (", ".join(f"{count:,} {reason}"
                                   + (f" ({left[reason] / 1e6:,.1f} MB)" if reason in left
                                      else "")
                                   for reason, count in skipped.items()) or "none")]
        lines += ["", f"{label}, where the time went (`--timings`, seconds; the steps that "
                  "took the most):", "", "| step | first run | warm run |", "|---|---|---|"]
        first_timings = (first.document or {}).get("timings", {})
        warm_timings = (warm.document or {}).get("timings", {})
        steps = sorted(set(first_timings) | set(warm_timings),
                       key=lambda step: -max(first_timings.get(step, 0.0),
                                             warm_timings.get(step, 0.0)))
        for step in steps[:TIMING_ROWS]:
            lines.append(f"| {step} | {first_timings.get(step, 0.0):.2f} | "
                         f"{warm_timings.get(step, 0.0):.2f} |")
    return "\n".join(lines) + "\n"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--subset", metavar="PATH",
                        help="measure this folder of the tree only (e.g. drivers/net)")
    parser.add_argument("--interpreter", action="append", choices=["pypy", "cpython"],
                        help="run this tree's package on .venv/NAME (repeatable; default pypy "
                             "unless --command is given)")
    parser.add_argument("--command", action="append", default=[], metavar="CMD",
                        help="a command line of the search command (repeatable), e.g. "
                             "'PYTHONPATH=TREE/python .venv/cpython/bin/python -m vantrel_search'")
    parser.add_argument("--jobs", type=int, help="parsing processes (--jobs of the command)")
    parser.add_argument("--timeout", type=float, help="seconds a run may take (default: none)")
    parser.add_argument("--report", metavar="FILE", help="also write the table to FILE")
    parser.add_argument("--fetch-only", action="store_true",
                        help="fetch and unpack the tree, measure nothing")
    args = parser.parse_args(argv)
    try:
        kernel = fetch_tree()
        if args.fetch_only:
            print(kernel)
            return 0
        tree = kernel
        if args.subset:
            subset = os.path.normpath(args.subset)
            tree = os.path.join(kernel, subset)
            if subset.startswith("..") or os.path.isabs(subset) or not os.path.isdir(tree):
                raise BenchError(f"--subset {args.subset}: no such folder in the tree")
        ctags, ctags_version = find_ctags()
        variants = [command_variant(text, number)
                    for number, text in enumerate(args.command, 1)]
        names = args.interpreter or ([] if variants else ["pypy"])
        variants = [interpreter_variant(name) for name in names] + variants
        print(f"[reading {tree} once]", file=sys.stderr, flush=True)
        files, size = read_once(tree)
        load = [os.getloadavg()]
        rows = []
        work = tempfile.mkdtemp(prefix="large-tree-", dir=cache_folder())
        try:
            for label, prefix, extra in variants:
                cache = os.path.join(work, f"cache-{len(rows)}")
                queries = [word for query in QUERIES for word in ("-e", query)]
                command = [*prefix, *queries, tree, "--json", "--timings", "--quiet",
                           "--cache-dir", cache, "-n", "5"]
                if args.jobs:
                    command += ["--jobs", str(args.jobs)]
                env = {**os.environ, **extra}
                ctags_run = timed([ctags, "-R", "-f", os.path.join(work, "tags"), tree],
                                  timeout=args.timeout)
                print(f"[{label}: ctags {ctags_run.wall:.1f} s]", file=sys.stderr, flush=True)
                first = timed(command, env, args.timeout)
                print(f"[{label}: first run {first.wall:.1f} s]", file=sys.stderr, flush=True)
                warm = timed(command, env, args.timeout)
                print(f"[{label}: warm run {warm.wall:.1f} s]", file=sys.stderr, flush=True)
                rows.append((label, ctags_run, first, warm))
        finally:
            shutil.rmtree(work, ignore_errors=True)
    except BenchError as error:
        print(f"large_tree: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("large_tree: interrupted", file=sys.stderr)
        return 130
    load.append(os.getloadavg())
    table = report(args.subset, files, size, ctags_version, rows, variants, load)
    sys.stdout.write(table)
    if args.report:
        with open(args.report, "w") as handle:
            handle.write(table)
    return 0


if __name__ == "__main__":
    sys.exit(main())
