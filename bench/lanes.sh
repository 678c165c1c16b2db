#!/usr/bin/env bash
# The lane path against a base build (default: main), side by side in one run:
#  1. instructions per start position of the fast scan (callgrind, a scan of
#     a tenth of the positions subtracted): the base, this build, and this
#     build with KELDRA_PORTABLE=1, at (6,12) and maxdn 16, 24, 64 at
#     thresholds 0 and 500;
#  2. the share of positions whose search falls back to the scalar search;
#  3. wall time per position through Engine.predict (bench/predict_against.py,
#     alternating rounds) and through `keldra scan` to bedGraph on one thread;
#  4. a whole genome on every core, and what that rate makes of 3.1 Gb.
# Every row is checked: the same rows (Engine.predict) and bytes (bedGraph).
#   bash bench/lanes.sh [BASE_REF] [--quick]
set -euo pipefail
cd "$(dirname "$0")/.."
base_ref=main
quick=0
for arg in "$@"; do
  if [ "$arg" = --quick ]; then quick=1; else base_ref=$arg; fi
done
data=$(bash bench/fetch_genomes.sh)
genome=$data/MGH78578.fna
record=$(head -1 "$genome" | cut -c2- | cut -d' ' -f1)
work=build/lanes-bench
mkdir -p "$work"

# The base tree, built beside this one.
rm -rf "$work/base-tree"
git worktree prune
git worktree add --detach -f "$work/base-tree" "$base_ref" >/dev/null 2>&1
trap 'git worktree remove --force "$work/base-tree" >/dev/null 2>&1 || true' EXIT
for side in base this; do
  src=.; [ $side = base ] && src=$work/base-tree
  cmake -S "$src" -B "$work/$side-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELDRA_BUILD_BENCH=ON >/dev/null
  cmake --build "$work/$side-bench" --target keldra_bench -j6 >/dev/null
  if [ ! -x "$work/$side-venv/bin/python" ]; then python3 -m venv "$work/$side-venv"; fi
  "$work/$side-venv/bin/pip" install -q -Cbuild-dir="$work/$side-py" "$src" >/dev/null
done
base_bench=$work/base-bench/bench/keldra_bench
this_bench=$work/this-bench/bench/keldra_bench

count() {  # binary env mindn maxdn threshold positions
  local binary=$1 env=$2; shift 2
  env $env valgrind --tool=callgrind --callgrind-out-file=/dev/null "$binary" "$genome" --scan "$@" 2>&1 |
    awk '/Collected/ {print $NF}'
}
per_position() {  # binary env mindn maxdn threshold positions
  local big small
  big=$(count "$1" "$2" "$3" "$4" "$5" "$6")
  small=$(count "$1" "$2" "$3" "$4" "$5" $(( $6 / 10 )))
  echo $(( (big - small) / ($6 - $6 / 10) ))
}

echo
echo "Instructions per start position (callgrind), base $base_ref ($(git rev-parse --short "$base_ref"))"
echo "| mindn,maxdn | threshold | base | lanes | portable | lanes / base | portable / base |"
echo "|---|---|---|---|---|---|---|"
cases="6,12 8,16 12,24 32,64"
[ $quick = 1 ] && cases="6,12"
for c in $cases; do
  mindn=${c%,*}; maxdn=${c#*,}
  for threshold in 0 500; do
    n=20000
    [ "$threshold" = 0 ] && [ "$maxdn" -gt 16 ] && n=4000
    b=$(per_position "$base_bench" "" $mindn $maxdn $threshold $n)
    l=$(per_position "$this_bench" "" $mindn $maxdn $threshold $n)
    p=$(per_position "$this_bench" KELDRA_PORTABLE=1 $mindn $maxdn $threshold $n)
    echo "| $mindn,$maxdn | $threshold | $b | $l | $p | $(python3 -c "print(f'{$l/$b:.3f}')") | $(python3 -c "print(f'{$p/$b:.3f}')") |"
  done
done

echo
echo "Positions whose search falls back to the scalar search (400,000 consecutive positions)"
for maxdn in 12 16 24 64; do
  echo "maxdn $maxdn: $("$this_bench" "$genome" --fallback $maxdn 400000)"
done

echo
echo "Engine.predict, wall time (other = base $base_ref)"
for c in "6 12 0" "6 12 500"; do
  set -- $c
  "$work/this-venv/bin/python" bench/predict_against.py "$work/base-venv/bin/python" "$genome" \
    --mindn $1 --maxdn $2 --threshold $3 --bases 200000 --rounds 5 | tail -n +2
done

echo
echo "keldra scan to bedGraph, (6,12) threshold 0, 1 Mb of $record on one thread, best of 3 alternating runs"
echo "| build | seconds | us/position |"
echo "|---|---|---|"
declare -A best
for round in 1 2 3; do
  for side in base this; do
    start=$(date +%s.%N)
    "$work/$side-venv/bin/keldra" scan "$genome" --region "$record:1000001-2000000" --threshold 0 --threads 1 \
      -o "$work/$side.bedGraph" 2>/dev/null
    t=$(python3 -c "print($(date +%s.%N) - $start)")
    best[$side]=$(python3 -c "print(min(${best[$side]:-1e9}, $t))")
  done
done
cmp -s "$work/base.bedGraph" "$work/this.bedGraph" && same=identical || same=DIFFER
for side in base this; do
  echo "| $side | $(python3 -c "print(f'{${best[$side]}:.2f}')") | $(python3 -c "print(f'{${best[$side]} / 1e6 * 1e6:.3f}')") |"
done
echo "this / base: $(python3 -c "print(f'{${best[this]} / ${best[base]}:.3f}')"); bedGraph bytes $same"

echo
echo "The whole genome ($(grep -v '>' "$genome" | tr -d '\n' | wc -c) bases), (6,12) threshold 0, every core ($(nproc)), load $(cut -d' ' -f1 /proc/loadavg)"
bases=$(grep -v '>' "$genome" | tr -d '\n' | wc -c)
for side in base this; do
  start=$(date +%s.%N)
  "$work/$side-venv/bin/keldra" scan "$genome" --threshold 0 -o "$work/$side-whole.bedGraph" 2>/dev/null
  t=$(python3 -c "print($(date +%s.%N) - $start)")
  echo "$side: $(python3 -c "print(f'{$t:.2f} s, {$bases / $t / 1e6:.2f} Mb/s, 3.1 Gb in {3.1e9 / ($bases / $t) / 60:.1f} min')")"
done
cmp -s "$work/base-whole.bedGraph" "$work/this-whole.bedGraph" && echo "bedGraph bytes identical" || echo "bedGraph bytes DIFFER"
