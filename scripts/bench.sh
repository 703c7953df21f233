#!/usr/bin/env bash
# Runs every benchmark of bench/ under PyPy (NumPy 1.26) and then CPython (NumPy 2.x), and writes
# bench/RESULTS.md and bench/ratios.png (the chart the README shows) from the rows recorded.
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
# The chart is drawn on CPython; matplotlib is a benchmark-only dependency.
.venv/cpython/bin/python -c 'import matplotlib' 2>/dev/null \
  || .venv/cpython/bin/python -m pip install -q --disable-pip-version-check matplotlib

record=$(mktemp)
trap 'rm -f "$record"' EXIT
for env in pypy cpython; do
  for script in bench/bench_*.py; do
    VANTREL_BENCH_RECORD=$record ".venv/$env/bin/python" "$script" "$@"
  done
done
.venv/cpython/bin/python bench/report.py "$record" bench/RESULTS.md bench/ratios.png
