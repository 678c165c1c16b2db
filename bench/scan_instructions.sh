#!/usr/bin/env bash
# Instructions of whole `keldra scan` commands (callgrind, one scoring
# thread; start-up and reading included) on a Klebsiella genome and on 5,000
# contigs of 1 kb cut from it, at thresholds 0 and 500, for one or two
# installs side by side: repeatable where timings on a shared machine are not.
# FORMATS: the -f values to run (default bed).
#   bash bench/scan_instructions.sh NEW_KELDRA [BASE_KELDRA] [FORMATS]
#   bash bench/scan_instructions.sh venv/bin/keldra base/bin/keldra bed,bigwig
set -euo pipefail
cd "$(dirname "$0")/.."
new=$1
base=${2:-}
formats=${3:-bed}
data=$(bash bench/fetch_genomes.sh)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
genome="$data/Klebs_HS11286.fna"
# The contigs: the first 5 Mb of the genome's chromosome, 1 kb each.
awk 'NR > 1 && /^>/ {exit} NR > 1 {printf "%s", $0}' "$genome" |
  fold -w 1000 | awk 'NR <= 5000 {print ">contig" NR; print}' > "$work/contigs.fa"
count() {  # keldra input threshold format
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" scan "$2" -q --threads 1 \
    --threshold "$3" -f "$4" -o "$work/out.$4" 2>&1 | awk '/Collected/ {print $NF}'
}
if [ -n "$base" ]; then
  echo "| input | threshold | format | new | base | new/base |"
  echo "|---|---|---|---|---|---|"
else
  echo "| input | threshold | format | instructions |"
  echo "|---|---|---|---|"
fi
for input in genome contigs; do
  file=$genome
  [ "$input" = contigs ] && file="$work/contigs.fa"
  for threshold in 0 500; do
    for format in ${formats//,/ }; do
      if [ -n "$base" ]; then
        count "$new" "$file" $threshold $format > "$work/new" &
        count "$base" "$file" $threshold $format > "$work/base"
        wait
        a=$(cat "$work/new") b=$(cat "$work/base")
        echo "| $input | $threshold | $format | $a | $b | $(awk "BEGIN {printf \"%.4f\", $a / $b}") |"
      else
        echo "| $input | $threshold | $format | $(count "$new" "$file" $threshold $format) |"
      fi
    done
  done
done
