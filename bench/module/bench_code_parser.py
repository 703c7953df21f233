# Cost of the source-code extractions against the bare tree-sitter parse of the same text (the
# test probe's parse_only: argument conversion, parse, tree freed), per language, on real files
# of 10 KB and more; the share of each call spent building the Python result (the probe's
# extract_native runs the same extraction and builds nothing); and the per-call overhead on a
# one-line snippet. Needs the probe module (bootstrap builds it).
# Run: python bench/module/bench_code_parser.py [--quick] [case filter...]
from __future__ import annotations

import glob
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import vantrel_native as vn  # noqa: E402
from harness import Bench  # noqa: E402

KB = 1 << 10
HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "..", "tests", "module", "data", "code")

# Extraction within 1.15x of the bare parse: parse time / extraction time >= 1 / 1.15.
PARSE_GOAL = 1 / 1.15
# Under 20% of a call building results: native-only time / full time >= 0.8.
BUILD_GOAL = 0.8

# The functions with rules for each language; the others return [] without parsing.
RULES = {
    "python": ("imports", "calls", "relationships", "symbols"),
    "javascript": ("imports", "symbols"),
    "typescript": ("imports", "relationships", "symbols"),
    "tsx": ("imports", "relationships", "symbols"),
    "rust": ("imports", "symbols"),
    "go": ("imports", "calls", "symbols"),
    "c": ("imports",),
    "cpp": ("imports",),
}
# extract_symbols also takes a file name; the probe's native-only run uses the same one.
SYMBOLS_FILE = "src/module"
ENTRIES = {
    "imports": vn.extract_imports_ast,
    "calls": vn.extract_calls,
    "relationships": vn.extract_relationships,
    "symbols": lambda code, language: vn.extract_symbols(code, language, SYMBOLS_FILE),
}


def parse_peer(which):
    """The bare parse, called the same way as the entry: symbols go through a Python lambda, so
    its peer does too and the lambda's cost cancels out."""
    if which == "symbols":
        return lambda code, language: probe_module().parse_only(code, language)
    return probe_module().parse_only


def probe_module():
    import _vantrel_guard_probe as probe
    return probe


def _first_file(pattern: str, low: int, high: int):
    """The first file (in path order) matching pattern with a size in [low, high] bytes."""
    for path in sorted(glob.glob(pattern, recursive=True)):
        try:
            size = os.path.getsize(path)
        except OSError:
            continue
        if low <= size <= high:
            return path
    return None


def _fixture_text(name: str, size: int) -> str:
    """A written fixture repeated up to at least `size` bytes, for languages with no real files
    on the machine."""
    with open(os.path.join(FIXTURES, name), encoding="utf-8") as fh:
        text = fh.read()
    return text * (size // len(text.encode()) + 1)


def inputs():
    """(language, label, text) of 10 KB and more per language."""
    found = []
    real = [
        ("python", "/usr/lib/pypy3*/**/*.py", 12 * KB, 40 * KB),
        ("python", "/usr/lib/pypy3*/**/*.py", 90 * KB, 200 * KB),
        ("javascript", "/usr/lib/node_modules/**/*.js", 12 * KB, 60 * KB),
        ("go", "/usr/local/go/src/net/**/*.go", 12 * KB, 60 * KB),
        ("c", "/usr/include/**/*.h", 12 * KB, 60 * KB),
        ("cpp", "/usr/include/c++/**/*.h", 12 * KB, 60 * KB),
    ]
    for language, pattern, low, high in real:
        path = _first_file(pattern, low, high)
        if path is None:
            continue
        with open(path, encoding="utf-8", errors="replace") as fh:
            found.append((language, os.path.basename(path), fh.read()))
    for language, name in (("typescript", "sample.ts"), ("tsx", "sample.tsx"), ("rust", "sample.rs")):
        found.append((language, f"{name} x n", _fixture_text(name, 20 * KB)))
    return found


def size_label(text: str) -> str:
    return f"{len(text.encode()) / KB:.0f} KB"


def cpu_per_call(fn, args, repeats: int, min_ns: float) -> float:
    """Least thread CPU time per call over `repeats` batches of at least `min_ns` each.

    The thread's CPU clock leaves out the time the thread waits for a processor, so on a shared
    machine it moves far less than the wall clock the harness rows use."""
    clock = time.thread_time_ns
    n = 1
    while True:  # size a batch (and warm up, which a JIT needs)
        start = clock()
        for _ in range(n):
            fn(*args)
        if clock() - start >= min_ns:
            break
        n *= 2
    best = float("inf")
    for _ in range(repeats):
        start = clock()
        for _ in range(n):
            fn(*args)
        best = min(best, (clock() - start) / n)
    return best


def cpu_table(bench, probe, cases) -> None:
    """Extraction against the bare parse, and the share of building results, by CPU time."""
    if not bench.wants("cpu"):
        return
    repeats = 3 if bench.settings.quick else 7
    min_ns = 20e6 if bench.settings.quick else 60e6
    print("\nthread CPU time per call (least of repeats): extraction / parse (goal <= 1.15), "
          "share building results (goal < 20%), cost above the parse")
    print(f"  {'language':<11} {'input':<22} {'function':<14} {'parse':>10} {'extract':>10} "
          f"{'ratio':>6} {'build':>6} {'above':>10}")
    for language, label, text in cases:
        parse = cpu_per_call(probe.parse_only, (text, language), repeats, min_ns)
        for which in RULES[language]:
            full = cpu_per_call(ENTRIES[which], (text, language), repeats, min_ns)
            native = cpu_per_call(probe.extract_native, (which, text, language), repeats, min_ns)
            share = max(full - native, 0.0) / full
            print(f"  {language:<11} {label:<22} {which:<14} {parse / 1e3:8.1f}us "
                  f"{full / 1e3:8.1f}us {full / parse:6.2f} {share:6.1%} "
                  f"{(full - parse) / 1e3:+8.2f}us")


def main() -> None:
    bench = Bench.from_argv("vantrel_native code parser", name_width=48)
    try:
        import _vantrel_guard_probe as probe
    except ImportError:
        print("the probe module is missing: run scripts/bootstrap.sh", file=sys.stderr)
        raise SystemExit(1)

    cases = inputs()
    throughput = []  # (language, label, function, MB/s of parse, MB/s of extraction)
    for language, label, text in cases:
        nbytes = len(text.encode())
        bench.section(f"{language}: {label} ({size_label(text)}), extraction vs bare parse "
                      f"(goal >= {PARSE_GOAL:.2f}x), vs native-only (goal >= {BUILD_GOAL:.2f}x)")
        for which in RULES[language]:
            entry = ENTRIES[which]
            row = bench.compare(f"{which} vs parse", entry, parse_peer(which),
                                args=(text, language), check=False, goal=PARSE_GOAL)
            bench.compare(f"{which} vs same without results", entry,
                          lambda c, l, w=which: probe.extract_native(w, c, l),
                          args=(text, language), check=False, goal=BUILD_GOAL)
            if row is not None:
                mbps = lambda ns: nbytes / ns * 1e3  # bytes per ns -> MB/s (1e6 bytes)
                throughput.append((language, label, which, mbps(row.peer.median_ns),
                                   mbps(row.module.median_ns)))

    bench.section("one-line snippet: per-call cost above the bare parse")
    for which, language, code in (("imports", "python", "import os"),
                                  ("calls", "python", "f(x)"),
                                  ("relationships", "python", "class A(B): pass"),
                                  ("imports", "go", 'import "fmt"'),
                                  ("symbols", "python", "def f(): pass")):
        bench.compare(f"{which}, {language}: {code!r}", ENTRIES[which], parse_peer(which),
                      args=(code, language), check=False)
    bench.measure("is_language_supported('python')", vn.is_language_supported, args=("python",))
    rows = bench.finish()

    if throughput:
        print("\nthroughput (MB/s): bare parse | extraction")
        for language, label, which, parse, extract in throughput:
            print(f"  {language:<11} {label:<22} {which:<14} {parse:8.2f} | {extract:8.2f}")
    snippet = [r for r in rows if r.section.startswith("one-line") and r.peer is not None]
    if snippet:
        print("\nper-call cost above the bare parse on a one-line snippet (wall clock):")
        for r in snippet:
            print(f"  {r.name:<44} {(r.module.median_ns - r.peer.median_ns) / 1e3:+.2f} us")
    snippets = [("python", "snippet 'import os'", "import os"),
                ("python", "snippet 'f(x)'", "f(x)"),
                ("python", "snippet class", "class A(B): pass"),
                ("go", "snippet import", 'import "fmt"'),
                ("python", "snippet def", "def f(): pass")]
    cpu_table(bench, probe, cases + snippets)


if __name__ == "__main__":
    main()
