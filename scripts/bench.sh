#!/usr/bin/env bash
# Runs every benchmark of bench/ under PyPy (NumPy 1.26) and then CPython (NumPy 2.x), and writes
# bench/module/RESULTS.md and bench/module/ratios.png (the chart the README shows) from the rows recorded.
# Arguments go to each bench/module/bench_*.py, e.g. --quick or a case-name filter.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

for env in pypy cpython; do
  if [ ! -x ".venv/$env/bin/python" ]; then
    echo "missing .venv/$env: run scripts/bootstrap.sh first" >&2
    exit 1
  fi
done
# The chart is drawn on CPython; matplotlib is a benchmark-only dependency.
.venv/cpython/bin/python -c 'import matplotlib' 2>/dev/null \
  || .venv/cpython/bin/python -m pip install -q --disable-pip-version-check matplotlib
# The graph benchmark's CPython peers (networkx itself is a test tool; its PageRank needs SciPy).
.venv/cpython/bin/python -c 'import igraph, scipy, networkx' 2>/dev/null \
  || .venv/cpython/bin/python -m pip install -q --disable-pip-version-check igraph scipy networkx

# Peers of the lexical-search benchmark, CPython only (bm25s's dependencies do not install on
# PyPy 3.9); installed here so that they never slow the test command.
.venv/cpython/bin/python -c 'import bm25s, rank_bm25' 2>/dev/null \
  || .venv/cpython/bin/python -m pip install -q --disable-pip-version-check "bm25s==0.3.16" \
       "rank_bm25==0.2.2"

# threadpoolctl lets the vector benchmark name the BLAS kernel NumPy runs; benchmark-only too.
for env in pypy cpython; do
  ".venv/$env/bin/python" -c 'import threadpoolctl' 2>/dev/null \
    || ".venv/$env/bin/python" -m pip install -q --disable-pip-version-check threadpoolctl
done

record=$(mktemp)
trap 'rm -f "$record"' EXIT
for env in pypy cpython; do
  for script in bench/module/bench_*.py; do
    run=(env)
    # Some machines pin an OpenBLAS kernel through these; the vector benchmark compares against
    # NumPy choosing its own, so they are dropped for that command alone.
    [ "$script" = bench/module/bench_vectors.py ] && run=(env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE)
    VANTREL_BENCH_RECORD=$record "${run[@]}" ".venv/$env/bin/python" "$script" "$@"
  done
done
.venv/cpython/bin/python bench/module/report.py "$record" bench/module/RESULTS.md bench/module/ratios.png
