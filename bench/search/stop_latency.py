"""How fast vantrel-search stops when SIGINT or SIGTERM reaches its main process alone, at
moments spread over a first run (empty cache) and a warm run on a large tree.

Usage: python bench/search/stop_latency.py [--tree DIR] [--signals INT,TERM] [--first SECONDS,...]
       [--warm SECONDS,...] [--phase NAME | --in-index N] [--no-following] [--cache DIR]

The tree defaults to Go's source tree (`go env GOROOT`/src). The command runs in this
interpreter, in a session of its own, with its phases announced on stderr (a test hook), so each
row says which phase the signal met; with --phase, the seconds count from the start of that phase
(indexing holds the longest single native call: indexing the text of every file); with
--in-index N, from the start of the command's Nth BM25Engine.index call (the benchmark wraps
the engine to announce each call; the 6th, over the text of every file, is the longest). Per row: the exit status, the seconds from the signal until
the command has exited, its stdout and stderr have closed and no process of its session is left,
whether stderr ends in the one line and holds no traceback, and (for the first runs) whether the
next run on the cache left behind gives the hits of a clean run. Absolute times on a shared
machine are noise; read them against the 2 s the command promises.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGES = os.path.join(HERE, "..", "..", "python")
QUERIES = ["gzip writer header", "parse duration string"]
WAIT_SECONDS = 120


def default_tree():
    try:
        root = subprocess.run(["go", "env", "GOROOT"], capture_output=True, text=True,
                              check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None
    return os.path.join(root, "src")


# The command with each BM25Engine.index call announced on stderr as it starts.
ANNOUNCING = """
import sys, vantrel_native
from vantrel_search.cli import command as cli
Engine = vantrel_native.BM25Engine
class Announcing:
    def __init__(self, *args):
        self._engine = Engine(*args)
    def index(self, documents):
        sys.stderr.write(f"bench: BM25Engine.index of {len(documents)} documents\\n")
        sys.stderr.flush()
        return self._engine.index(documents)
    def __getattr__(self, name):
        return getattr(self._engine, name)
vantrel_native.BM25Engine = Announcing
sys.exit(cli.main(sys.argv[1:]))
"""


def command(tree, cache, announcing=False):
    queries = [word for query in QUERIES for word in ("-e", query)]
    start = ["-c", ANNOUNCING] if announcing else ["-m", "vantrel_search"]
    return [sys.executable, *start, *queries, tree, "--json", "-q", "--cache-dir", cache]


def environment():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.abspath(PACKAGES),
                                                      env.get("PYTHONPATH")]))
    env["VANTREL_SEARCH_TRACE"] = "1"
    return env


def hits(stdout):
    document = json.loads(stdout)
    return [[(hit["path"], hit["line_start"]) for hit in result["hits"]]
            for result in document["results"]]


def session_members(session):
    members = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as handle:
                fields = handle.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z" and int(fields[3]) == session:
            members.append(int(name))
    return members


def complete_run(tree, cache):
    started = time.monotonic()
    completed = subprocess.run(command(tree, cache), capture_output=True, env=environment(),
                               timeout=3600)
    if completed.returncode != 0:
        sys.exit(f"a complete run failed ({completed.returncode}): "
                 f"{completed.stderr.decode()[-2000:]}")
    return hits(completed.stdout), time.monotonic() - started


def stopped_run(tree, cache, delay, number, after_phase=None, in_index=None):
    """Start the command, signal its main process delay seconds after it started (or after it
    announced after_phase, or its in_index'th index call); returns a row."""
    process = subprocess.Popen(command(tree, cache, in_index is not None), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=environment(),
                               start_new_session=True)
    lines = []
    readers = [threading.Thread(target=lambda: process.stdout.read(), daemon=True),
               threading.Thread(target=lambda: lines.extend(
                   line.decode("utf-8", "replace") for line in process.stderr), daemon=True)]
    for reader in readers:
        reader.start()
    if after_phase is not None:
        cue = f"vantrel-search: phase {after_phase}\n"
        while cue not in list(lines) and process.poll() is None:
            time.sleep(0.01)
    if in_index is not None:
        while (sum(line.startswith("bench: BM25Engine.index") for line in list(lines)) < in_index
               and process.poll() is None):
            time.sleep(0.01)
    time.sleep(delay)
    phases = [line.split()[-1] for line in list(lines) if line.startswith("vantrel-search: phase")]
    phase = phases[-1] if phases else "starting"
    if process.poll() is not None:
        return {"phase": "(had ended)", "status": process.returncode, "seconds": 0.0,
                "line": "", "traceback": False}
    signalled = time.monotonic()
    os.kill(process.pid, number)
    try:
        process.wait(timeout=WAIT_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
    for reader in readers:
        reader.join(WAIT_SECONDS)
    while session_members(process.pid) and time.monotonic() - signalled < WAIT_SECONDS:
        time.sleep(0.01)
    seconds = time.monotonic() - signalled
    left = session_members(process.pid)
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    text = "".join(lines)
    return {"phase": phase, "status": process.returncode, "seconds": seconds,
            "line": text.splitlines()[-1] if text.strip() else "", "left": len(left),
            "traceback": "Traceback" in text}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tree", default=default_tree())
    parser.add_argument("--signals", default="INT,TERM")
    parser.add_argument("--first", default="1,3,6,10,20,40",
                        help="seconds into a first run at which to signal")
    parser.add_argument("--warm", default="1,3,6,10,15,20",
                        help="seconds into a warm run at which to signal")
    parser.add_argument("--phase", help="count the seconds from the start of this phase")
    parser.add_argument("--in-index", type=int,
                        help="count the seconds from the start of this BM25Engine.index call")
    parser.add_argument("--cache", help="the warm cache to use (filled first when empty)")
    parser.add_argument("--no-following", action="store_true",
                        help="skip the run after each stopped first run")
    args = parser.parse_args()
    if not args.tree or not os.path.isdir(args.tree):
        sys.exit("no tree: give --tree DIR")
    numbers = [getattr(signal, "SIG" + name) for name in args.signals.split(",")]
    work = tempfile.mkdtemp(prefix="vantrel-stop-")
    try:
        warm_cache = args.cache or os.path.join(work, "warm")
        clean, first_seconds = complete_run(args.tree, warm_cache)
        _, warm_seconds = complete_run(args.tree, warm_cache)
        print(f"{sys.implementation.name}, {args.tree}: a first run {first_seconds:.1f} s, "
              f"a warm run {warm_seconds:.1f} s\n")
        print(f"{'run':<6}{'signal':<9}{'after s':>8}  {'phase':<12}{'status':>7}"
              f"{'stop s':>8}{'left':>6}  {'last line':<32}{'next run':>9}")
        worst = 0.0
        faults = 0
        for kind, delays in (("first", args.first), ("warm", args.warm)):
            for number in numbers:
                for delay in (float(d) for d in delays.split(",") if d):
                    cache = warm_cache
                    if kind == "first":
                        cache = os.path.join(work, f"first-{number}-{delay}")
                    row = stopped_run(args.tree, cache, delay, number, args.phase,
                                      args.in_index)
                    following = ""
                    if kind == "first" and not args.no_following:
                        following = "same" if complete_run(args.tree, cache)[0] == clean \
                            else "DIFFERENT"
                    if row["phase"] != "(had ended)":
                        worst = max(worst, row["seconds"])
                        faults += (row["status"] != 128 + number or row["traceback"]
                                   or row.get("left") or following == "DIFFERENT"
                                   or row["seconds"] >= 2.0)
                    print(f"{kind:<6}{signal.Signals(number).name:<9}{delay:>8.1f}  "
                          f"{row['phase']:<12}{row['status']:>7}{row['seconds']:>8.2f}"
                          f"{row.get('left', 0):>6}  "
                          f"{row['line'][:30] + (' +tb' if row['traceback'] else ''):<32}"
                          f"{following:>9}", flush=True)
                    if kind == "first":
                        shutil.rmtree(cache, ignore_errors=True)
        print(f"\nslowest stop: {worst:.2f} s; rows breaking a promise: {faults}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
