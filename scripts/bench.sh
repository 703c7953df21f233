#!/usr/bin/env bash
# Runs the boundary and lexical-search benchmarks under PyPy (NumPy 1.26) and then CPython (NumPy 2.x).
# Arguments go to each bench/bench_*.py, e.g. --quick or a case-name filter.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

for env in pypy cpython; do
  if [ ! -x ".venv/$env/bin/python" ]; then
    echo "missing .venv/$env: run scripts/bootstrap.sh first" >&2
    exit 1
  fi
done

# Peers of the lexical-search benchmark, CPython only (bm25s's dependencies do not install on
# PyPy 3.9); installed here so that they never slow the test command.
".venv/cpython/bin/python" -m pip install -q --disable-pip-version-check "bm25s==0.3.16" \
  "rank_bm25==0.2.2"

for env in pypy cpython; do
  ".venv/$env/bin/python" bench/bench_boundary.py "$@"
  ".venv/$env/bin/python" bench/bench_tokenizer.py "$@"
done
