#!/usr/bin/env bash
# The main job: search a repository's code with the native module under PyPy (default: this
# repository and a query about ranking). Sets up whatever is missing first.
#   bash scripts/demo.sh [REPOSITORY [QUERY...]]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ENVIRONMENTS=pypy bash "$root/scripts/bootstrap.sh"
repository=${1:-$root}
shift || true
[ $# -gt 0 ] || set -- "rank search results"
exec "$root/.venv/pypy/bin/vantrel-search" "$repository" "$@"
