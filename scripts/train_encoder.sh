#!/usr/bin/env bash
# Retrains the code-search encoder from scratch (bench/search/train_encoder.py): fetches the training
# packages of bench/search/encoder_corpus.lock and the evaluation's packages (to drop their sentences)
# by name, version and checksum into caches outside the work tree, extracts the (first doc
# sentence, code without it) pairs, trains with numpy and writes encoder.npz and encoder.json
# into the folder given by --out (default: a temporary folder, printed at the end).
# Other arguments go to bench/search/train_encoder.py, e.g. --family pmi, --epochs 4, --dimension 128.
# Then bench/search/encoder_tuning.py --model DIR measures its fusion on the tuning split.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
python=${PYTHON:-.venv/cpython/bin/python}
[ -x "$python" ] || python=python3
if ! PYTHONPATH="$root/python" "$python" -c 'import numpy, _vantrel_search' 2>/dev/null; then
  echo "[train_encoder] $python lacks numpy or the built module (run scripts/bootstrap.sh," \
       "or set PYTHON)" >&2
  exit 1
fi

out=
arguments=()
while [ $# -gt 0 ]; do
  case $1 in
    --out) out=$2; shift 2 ;;
    *) arguments+=("$1"); shift ;;
  esac
done
[ -n "$out" ] || out=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-encoder.XXXXXX")

quality=$(bash scripts/fetch_quality_corpora.sh)
training=$(VANTREL_CORPUS_LOCK="$root/bench/search/encoder_corpus.lock" VANTREL_CORPUS_CACHE=training \
             bash scripts/fetch_quality_corpora.sh)
PYTHONPATH="$root/python${PYTHONPATH:+:$PYTHONPATH}" "$python" bench/search/train_encoder.py \
  --source "$training" --quality "$quality" --out "$out" \
  --pairs-cache "$(dirname "$training")/pairs.json" "${arguments[@]}"
printf '%s\n' "$out"
