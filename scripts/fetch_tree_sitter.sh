#!/usr/bin/env bash
# Makes the tree-sitter runtime and grammar sources named in cmake/tree_sitter.lock available and
# prints the directory that holds them unpacked, one subdirectory per package (NAME-VERSION).
# Tarballs come from `npm pack` (it only downloads; no package code runs) and are kept with their
# unpacked sources in a cache outside the work tree, so a second build, or a build with a filled
# cache and no network, fetches nothing. Both recorded digests are checked before a tarball is
# cached and again before it is unpacked. Several builds may run this at once: everything is
# written under a temporary name and renamed into place.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
lock="$root/cmake/tree_sitter.lock"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/vantrel/npm"
mkdir -p "$cache/src"

log() { printf '[fetch_tree_sitter] %s\n' "$*" >&2; }

# verify FILE SHA256 INTEGRITY: both digests must match.
verify() {
  local file=$1 sha256=$2 integrity=$3 actual
  actual=$(sha256sum "$file" | cut -d' ' -f1)
  [ "$actual" = "$sha256" ] || { log "sha256 mismatch for $file: $actual"; return 1; }
  actual="sha512-$(openssl dgst -sha512 -binary "$file" | base64 -w0)"
  [ "$actual" = "$integrity" ] || { log "sha512 mismatch for $file: $actual"; return 1; }
}

fetch() {
  local name=$1 version=$2 sha256=$3 integrity=$4
  local tarball="$cache/$name-$version.tgz" unpacked="$cache/src/$name-$version" tmp
  if [ -f "$unpacked/.sha256" ] && [ "$(cat "$unpacked/.sha256")" = "$sha256" ]; then
    return 0
  fi
  if [ ! -f "$tarball" ] || ! verify "$tarball" "$sha256" "$integrity" 2>/dev/null; then
    command -v npm >/dev/null || { log "npm is missing and $name@$version is not cached"; exit 1; }
    log "fetching $name@$version"
    tmp=$(mktemp -d "$cache/.fetch.XXXXXX")
    if ! (cd "$tmp" && npm pack --silent --ignore-scripts "$name@$version" >/dev/null); then
      rm -rf "$tmp"
      log "npm pack $name@$version failed"
      exit 1
    fi
    if ! verify "$tmp/$name-$version.tgz" "$sha256" "$integrity"; then
      rm -rf "$tmp"
      exit 1
    fi
    mv -f "$tmp/$name-$version.tgz" "$tarball"
    rm -rf "$tmp"
  fi
  verify "$tarball" "$sha256" "$integrity" || exit 1
  tmp=$(mktemp -d "$cache/src/.unpack.XXXXXX")
  tar -xzf "$tarball" -C "$tmp" --no-same-owner
  printf '%s' "$sha256" > "$tmp/package/.sha256"
  rm -rf "$unpacked"
  # Another build may have won the race; its copy is identical, so ours is dropped.
  mv -T "$tmp/package" "$unpacked" 2>/dev/null || true
  rm -rf "$tmp"
}

while read -r name version sha256 integrity; do
  case $name in ''|'#'*) continue ;; esac
  fetch "$name" "$version" "$sha256" "$integrity"
done < "$lock"
printf '%s\n' "$cache/src"
