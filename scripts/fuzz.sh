#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with AddressSanitizer and UndefinedBehaviorSanitizer
# (clang) and runs one of them for a bounded time:
#   scripts/fuzz.sh TARGET SECONDS [LIBFUZZER OPTIONS...]
# TARGET: code_parser, tokenizer, utils, vector_ops, graph_algos, bm25_store (the files
# tests/fuzz/*_fuzz.cc).
# The corpus grows in $VANTREL_FUZZ_DIR/TARGET (default ~/.cache/vantrel-fuzz), outside the
# checkout; crashing inputs land in its artifacts/ folder. The code_parser corpus is seeded at
# run time from source files found on this machine (nothing is committed). Runs under nice: the
# machine is shared.
set -euo pipefail

target=${1:?usage: scripts/fuzz.sh TARGET SECONDS}
seconds=${2:?usage: scripts/fuzz.sh TARGET SECONDS}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

# clang (with libFuzzer) is needed here only, so it is installed here rather than by bootstrap.
# libclang-rt-14-dev holds libFuzzer and the sanitizer runtimes, which clang alone lacks.
if ! command -v clang++ >/dev/null || ! dpkg-query -W libclang-rt-14-dev >/dev/null 2>&1; then
  sudo=; [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends \
    clang libclang-rt-14-dev
fi
# Debian packages only (build tools, ICU, OpenSSL): a blank list sets up no environment.
ENVIRONMENTS=" " bash scripts/bootstrap.sh

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -g -O1"
flags="$flags -fno-omit-frame-pointer"
build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVANTREL_BUILD_MODULE=OFF -DVANTREL_BUILD_FUZZ=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
nice cmake --build $build -j2 --target "${target}_fuzz"

work=${VANTREL_FUZZ_DIR:-$HOME/.cache/vantrel-fuzz}/$target
mkdir -p "$work/corpus" "$work/artifacts"

# Seeds: each seed is a selector byte followed by text. The code parser gets real source files of
# each language, one seed per function, cut to 8 KiB (longer inputs parse too slowly under the
# sanitizers to explore much); the others get a few hand-written shapes.
seed() {  # seed NAME SELECTOR-BYTE (octal) TEXT-FILE
  { printf "\\$2"; head -c 8192 "$3"; } >"$work/corpus/seed-$1"
}
if [ ! -e "$work/seeded" ]; then
  tmp=$(mktemp); trap 'rm -f "$tmp"' EXIT
  case $target in
    code_parser)
      lang=0
      for ext in py js ts tsx rs go c cpp; do
        n=0
        while IFS= read -r file; do
          # The four functions (bits 3-4), then the one-parse extraction, shallow and deep.
          for fn in 0 8 16 24 64 192; do
            seed "$ext-$n-$fn" "$(printf '%o' $((lang | fn)))" "$file"
          done
          n=$((n + 1))
        done < <(find "$root/tests/module/data" /usr/lib /usr/share /usr/include \
                   -name "*.$ext" -type f -size -64k 2>/dev/null | head -n 25)
        lang=$((lang + 1))
      done ;;
    *)
      printf 'def parseHTTPResponse(self):\n  return x_y-z\xce\xa3\xcf\x82 \xff\xfe\n\r\n' >"$tmp"
      for s in 0 1 2 3 4 5 6 7 13 77 177 377; do seed "shape-$s" "$s" "$tmp"; done ;;
  esac
  touch "$work/seeded"
fi

echo "== fuzzing $target for $seconds s (corpus $work/corpus)"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
nice "$build/${target}_fuzz" "$work/corpus" -max_total_time="$seconds" -max_len=16384 \
  -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
  -close_fd_mask=1 "${@:3}"
