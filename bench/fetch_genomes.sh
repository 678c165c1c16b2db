#!/usr/bin/env bash
# Fetches real bacterial genomes from Debian's kleborate-examples package into
# build/data (not committed). Prints the directory that holds the FASTA files.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/data
mkdir -p "$out"
if ! ls "$out"/*.fna >/dev/null 2>&1; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && apt-get download kleborate-examples >/dev/null 2>&1 || { apt-get update -qq && apt-get download kleborate-examples >/dev/null; })
  dpkg -x "$work"/kleborate-examples_*.deb "$work/x"
  for f in "$work"/x/usr/share/doc/kleborate/examples/data/*.fna.xz; do
    xz -dc "$f" > "$out/$(basename "${f%.xz}")"
  done
fi
echo "$out"
