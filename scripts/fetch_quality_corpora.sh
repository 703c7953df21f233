#!/usr/bin/env bash
# Makes the registry packages named in bench/search/quality_corpora.lock available and prints the
# directory that holds them unpacked, one subdirectory per language with one per package
# (NAME-VERSION). Each package is fetched by name and version with its registry's ordinary
# client, which only downloads (no package code runs): pip for a pure-Python wheel, npm pack,
# go mod download, cargo fetch. The downloaded file is checked against the recorded sha256
# before it is cached and again before it is unpacked, and both are kept in a cache outside the
# work tree, so a second run, or a run with a filled cache and no network, fetches nothing.
# VANTREL_CORPUS_LOCK names another lock file and VANTREL_CORPUS_CACHE the cache folder it
# fills (the encoder's training packages: bench/search/encoder_corpus.lock, "training").
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
lock="${VANTREL_CORPUS_LOCK:-$root/bench/search/quality_corpora.lock}"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/vantrel/${VANTREL_CORPUS_CACHE:-quality}"
mkdir -p "$cache/archives" "$cache/src"

log() { printf '[fetch_quality_corpora] %s\n' "$*" >&2; }

verify() {
  local file=$1 sha256=$2 actual
  actual=$(sha256sum "$file" | cut -d' ' -f1)
  [ "$actual" = "$sha256" ] || { log "sha256 mismatch for $file: $actual"; return 1; }
}

need() { command -v "$1" >/dev/null || { log "$1 is missing and $2 is not cached"; exit 1; }; }

# download REGISTRY NAME VERSION DIR: leaves the one downloaded file in DIR.
download() {
  local registry=$1 name=$2 version=$3 dir=$4 zip
  case $registry in
    pypi)
      need "${PYTHON:-python3}" "$name==$version"
      "${PYTHON:-python3}" -m pip download -q --disable-pip-version-check --no-deps \
        --only-binary :all: -d "$dir" "$name==$version" >/dev/null ;;
    npm)
      need npm "$name@$version"
      (cd "$dir" && npm pack --silent --ignore-scripts "$name@$version" >/dev/null) ;;
    gomod)
      need go "$name@$version"
      zip=$(cd "$dir" && GOMODCACHE="$cache/gomod" GOFLAGS=-modcacherw GO111MODULE=on \
              go mod download -json "$name@$version" | sed -n 's/^\t"Zip": "\(.*\)",$/\1/p')
      [ -n "$zip" ] && cp "$zip" "$dir/" ;;
    crate)
      need cargo "$name@$version"
      mkdir -p "$dir/probe/src"
      : > "$dir/probe/src/lib.rs"
      printf '[package]\nname = "probe"\nversion = "0.0.0"\nedition = "2021"\n[dependencies]\n%s = { version = "=%s", default-features = false }\n' \
        "$name" "$version" > "$dir/probe/Cargo.toml"
      (cd "$dir/probe" && CARGO_HOME="$cache/cargo" cargo fetch --quiet)
      cp "$cache"/cargo/registry/cache/*/"$name-$version.crate" "$dir/" ;;
    *) log "unknown registry $registry"; exit 1 ;;
  esac
}

# unpack ARCHIVE DIR: DIR receives the package's files, without the archive's top folder.
unpack() {
  local archive=$1 dir=$2 inner
  case $archive in
    *.tgz|*.crate) tar -xzf "$archive" -C "$dir" --no-same-owner ;;
    *) "${PYTHON:-python3}" -m zipfile -e "$archive" "$dir" ;;
  esac
  inner=$(find "$dir" -mindepth 1 -maxdepth 1)
  # npm's package/, a crate's NAME-VERSION/, a Go module's PATH@VERSION/ (under its path).
  if [ "$(printf '%s\n' "$inner" | wc -l)" = 1 ] && [ -d "$inner" ]; then
    case $archive in
      *.zip)
        inner=$(find "$dir" -type d -name '*@*' -prune | head -n 1) ;;
    esac
    mv "$inner" "$dir.inner" && rm -rf "$dir" && mv "$dir.inner" "$dir"
  fi
}

# keep DIR PATHS: leaves only the named paths of DIR (comma-separated; !PATH drops one).
keep() {
  local dir=$1 paths=$2 entry kept
  [ -n "$paths" ] || return 0
  kept=$(mktemp -d "$dir.keep.XXXXXX")
  IFS=, read -ra entries <<< "$paths"
  for entry in "${entries[@]}"; do
    [ -e "$dir/${entry#!}" ] || { log "$dir has no ${entry#!}"; exit 1; }
    case $entry in
      !*) rm -rf "${dir:?}/${entry#!}" ;;
      *) mkdir -p "$kept/$(dirname "$entry")"; mv "$dir/$entry" "$kept/$entry" ;;
    esac
  done
  if [ -n "$(ls -A "$kept")" ]; then
    rm -rf "$dir" && mv "$kept" "$dir"
  else
    rmdir "$kept"
  fi
}

fetch() {
  local language=$1 registry=$2 name=$3 version=$4 sha256=$5 paths=${6:-}
  local safe=${name//\//_}
  local unpacked="$cache/src/$language/$safe-$version" tmp archive
  if [ -f "$unpacked/.sha256" ] && [ "$(cat "$unpacked/.sha256")" = "$sha256 $paths" ]; then
    return 0
  fi
  archive=$(find "$cache/archives" -maxdepth 1 -name "$safe-$version.*" | head -n 1)
  if [ -z "$archive" ] || ! verify "$archive" "$sha256" 2>/dev/null; then
    log "fetching $name $version"
    tmp=$(mktemp -d "$cache/.fetch.XXXXXX")
    if ! download "$registry" "$name" "$version" "$tmp"; then
      rm -rf "$tmp"
      log "could not fetch $name $version"
      exit 1
    fi
    archive=$(find "$tmp" -maxdepth 1 -type f | head -n 1)
    if [ -z "$archive" ] || ! verify "$archive" "$sha256"; then
      rm -rf "$tmp"
      exit 1
    fi
    local extension=${archive##*.}
    mv -f "$archive" "$cache/archives/$safe-$version.$extension"
    archive="$cache/archives/$safe-$version.$extension"
    rm -rf "$tmp"
  fi
  verify "$archive" "$sha256" || exit 1
  mkdir -p "$cache/src/$language"
  tmp=$(mktemp -d "$cache/src/$language/.unpack.XXXXXX")
  mkdir "$tmp/package"
  unpack "$archive" "$tmp/package"
  keep "$tmp/package" "$paths"
  printf '%s' "$sha256 $paths" > "$tmp/package/.sha256"
  rm -rf "$unpacked"
  mv -T "$tmp/package" "$unpacked" 2>/dev/null || true
  rm -rf "$tmp"
}

while read -r language registry name version sha256 paths; do
  case $language in ''|'#'*) continue ;; esac
  fetch "$language" "$registry" "$name" "$version" "$sha256" "$paths"
done < "$lock"
printf '%s\n' "$cache/src"
