#!/usr/bin/env bash
# Runs the native unit tests and the Python suite (CPython) against sanitizer builds:
#   scripts/sanitize.sh [PYTEST ARGS...]                 AddressSanitizer + UndefinedBehaviorSanitizer
#   SANITIZER=thread scripts/sanitize.sh [PYTEST ARGS]   ThreadSanitizer, for the parallel paths
# scripts/test.sh (and so CI) runs the first. Leaks are checked in the native tests by
# LeakSanitizer; the interpreter keeps memory until exit by design, so not in the Python run.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
# Paths below the checkout count as relative for ccache, so a fresh clone reuses the objects.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
ENVIRONMENTS=cpython bash scripts/bootstrap.sh  # Debian packages and build tools

sanitizer=${SANITIZER:-address}
case $sanitizer in
  address)
    flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
    runtimes="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
    name=sanitize skip= ;;
  thread)
    flags="-fsanitize=thread -fno-omit-frame-pointer"
    runtimes=$(gcc -print-file-name=libtsan.so)
    # ThreadSanitizer cannot start threads in the child of a multi-threaded fork, which is
    # exactly what the fork tests of the worker pool do.
    name=sanitize-thread skip="WorkerPoolFork.*" ;;
  *) echo "SANITIZER must be address or thread" >&2; exit 2 ;;
esac
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp"
# The grammars and the tree-sitter runtime are third-party C: only the project's C++ is
# instrumented (CXXFLAGS, not CFLAGS), which keeps the build small enough for every CI run. The
# fuzz targets (scripts/fuzz.sh) instrument the grammars too.

echo "== native unit tests ($sanitizer)"
cmake -S . -B build/$name-native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVANTREL_BUILD_MODULE=OFF -DVANTREL_BUILD_TESTS=ON \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build build/$name-native -j2
build/$name-native/vantrel_native_tests --gtest_brief=1 --gtest_filter="-$skip"

echo "== Python suite on an instrumented module ($sanitizer)"
venv=.venv/sanitize
if [ ! -x "$venv/bin/python" ]; then
  python3 -m venv "$venv"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
  "$venv/bin/python" -m pip install -q --disable-pip-version-check \
    "numpy>=2,<3" "pytest>=7" "scikit-build-core>=0.10" wheel
fi
# Both sanitizers share the venv; the module is rebuilt (incrementally, per build dir) each run.
CXXFLAGS="$flags" LDFLAGS="$flags" "$venv/bin/python" -m pip install -q \
  --disable-pip-version-check --no-build-isolation --no-deps --force-reinstall \
  -Cbuild-dir=build/$name-module -Ccmake.build-type=RelWithDebInfo \
  -Ccmake.define.VANTREL_BUILD_PROBE=ON .
# The interpreter itself is not instrumented: preload the runtimes.
LD_PRELOAD="$runtimes" ASAN_OPTIONS=detect_leaks=0 \
  "$venv/bin/python" -m pytest -q -p no:cacheprovider tests/module tests/search "$@"
