"""Real source files on this machine, sampled for the smoke runs of the extraction functions."""
import glob
import os
import random

HERE = os.path.join(os.path.dirname(__file__), "data", "code")


def _sample(paths, count, seed):
    paths = sorted(paths)
    random.Random(seed).shuffle(paths)
    return paths[:count]


def real_source_files(python=30, headers=20, go=15, js=10, seed=1, tsx_language="tsx"):
    """(path, language) pairs: PyPy's standard library, /usr/include headers as C and as C++,
    Go and JavaScript sources where the machine has them (JavaScript also read as TypeScript),
    and the small written fixtures for Rust, TypeScript and TSX. Seeded, so runs repeat."""
    pypy_stdlib = glob.glob("/usr/lib/pypy3*/**/*.py", recursive=True)
    header_files = glob.glob("/usr/include/**/*.h", recursive=True)
    go_files = glob.glob("/usr/local/go/src/**/*.go", recursive=True) + glob.glob(
        "/usr/share/go*/src/**/*.go", recursive=True)
    js_files = glob.glob("/usr/lib/node_modules/**/*.js", recursive=True) + glob.glob(
        "/usr/share/nodejs/**/*.js", recursive=True)
    cases = [(p, "python") for p in _sample(pypy_stdlib, python, seed)]
    cases += [(p, lang) for p in _sample(header_files, headers, seed + 1) for lang in ("c", "cpp")]
    cases += [(p, "go") for p in _sample(go_files, go, seed + 2)]
    cases += [(p, lang) for p in _sample(js_files, js, seed + 3) for lang in ("javascript", "typescript")]
    cases += [(os.path.join(HERE, "sample.rs"), "rust"), (os.path.join(HERE, "sample.ts"), "typescript"),
              (os.path.join(HERE, "sample.tsx"), tsx_language)]
    return cases
