#!/usr/bin/env bash
# Builds a wheel of the project with `pip wheel .` (isolated build, as a user's pip does it) under
# PyPy and CPython, installs it into a throwaway environment and checks that the module imports,
# works and carries its type stubs. The tree-sitter sources come from the download cache.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for interpreter in pypy3 python3; do
  echo "== wheel under $interpreter"
  env_dir="$work/$interpreter"
  "$interpreter" -m venv "$env_dir"
  "$env_dir/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
  "$env_dir/bin/python" -m pip wheel -q --disable-pip-version-check --no-deps \
    -w "$work/wheels-$interpreter" "$root"
  wheel=$(ls "$work/wheels-$interpreter"/*.whl)
  echo "built $(basename "$wheel")"
  "$env_dir/bin/python" -m pip install -q --disable-pip-version-check --no-deps "$wheel"
  (cd "$work" && "$env_dir/bin/python" - <<'PY'
import importlib.util, os, sys
import vantrel_native as v
assert v.compute_file_hash("abc") == "ba7816bf8f01cfea", v.compute_file_hash("abc")
assert v.is_language_supported("python")
assert v.extract_imports_ast("import os\n", "python") == ["os"]
origin = os.path.dirname(importlib.util.find_spec("vantrel_native").origin)
for stub in ("vantrel_native.pyi", "vantrel_native-stubs/__init__.pyi", "vantrel_native-stubs/py.typed"):
    assert os.path.exists(os.path.join(origin, stub)), stub
import vantrel_search.cli  # the search command ships in the same wheel
from importlib.metadata import metadata
meta = metadata("vantrel-native")  # `pip install .[mcp]` adds the SDK of `serve`
assert "mcp" in (meta.get_all("Provides-Extra") or []), meta.get_all("Provides-Extra")
assert any(r.startswith("mcp") and 'extra == "mcp"' in r
           for r in meta.get_all("Requires-Dist") or []), meta.get_all("Requires-Dist")
print("wheel works on", sys.implementation.name)
PY
  )
  [ -x "$env_dir/bin/vantrel-search" ] || { echo "the wheel installed no vantrel-search" >&2; exit 1; }
  # Installed without the extra, `serve` says in one line what it needs, with status 3.
  status=0
  message=$("$env_dir/bin/vantrel-search" serve "$work" 2>&1 </dev/null) || status=$?
  if [ "$status" != 3 ] || [ "$(printf '%s\n' "$message" | wc -l)" != 1 ] \
      || [[ "$message" != *"pip install .[mcp]"* ]]; then
    echo "serve without the MCP SDK: status $status, said: $message" >&2
    exit 1
  fi
done
