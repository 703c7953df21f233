#!/usr/bin/env bash
# Times the vantrel-search command against ctags -R on /usr/include plus the PyPy standard
# library, under PyPy. Installs Debian's universal-ctags first if it is missing (a benchmark-only
# package, so it stays out of bootstrap). Arguments go to bench/search/search_vs_ctags.py.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

if ! command -v ctags >/dev/null || ! ctags --version 2>/dev/null | grep -q 'Universal Ctags'; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends universal-ctags
fi
if [ ! -x .venv/pypy/bin/python ]; then
  echo "missing .venv/pypy: run scripts/bootstrap.sh first" >&2
  exit 1
fi
exec .venv/pypy/bin/python bench/search/search_vs_ctags.py "$@"
