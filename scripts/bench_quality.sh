#!/usr/bin/env bash
# Runs the search-quality benchmark (bench/search/search_quality.py): vantrel-search against two plain
# bm25s baselines on registry packages with their functions' documentation removed. The
# baselines and the chart run on CPython in a benchmark-only environment, .venv/bench, made here
# (bm25s's dependencies do not install on PyPy 3.9); the command runs as users run it, by
# default this checkout's python/ under .venv/pypy. Arguments go to bench/search/search_quality.py,
# e.g. --split heldout --report bench/search, or --command "PYTHONPATH=../other/python
# .venv/pypy/bin/python -m vantrel_search" to evaluate another work tree.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

venv=.venv/bench
if ! "$venv/bin/python" -c 'import bm25s, matplotlib' 2>/dev/null; then
  base=${PYTHON:-}
  if [ -z "$base" ]; then
    base=python3
    [ -x .venv/cpython/bin/python ] && base=.venv/cpython/bin/python
  fi
  "$base" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check "bm25s==0.3.16" \
    "matplotlib>=3.7"
fi
exec "$venv/bin/python" bench/search/search_quality.py "$@"
