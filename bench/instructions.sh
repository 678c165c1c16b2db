#!/usr/bin/env bash
# Instructions per start position of the fast scan (callgrind), per maxdn at
# thresholds 0 and 500 on a slice of a real genome: repeatable where timings
# on a shared machine are not. Each cell subtracts the count of a scan of a
# tenth of the positions, which removes reading the genome and the tables
# built once per process.
#   bash bench/instructions.sh [6,12,...]
set -euo pipefail
cd "$(dirname "$0")/.."
data=$(bash bench/fetch_genomes.sh)
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELDRA_BUILD_BENCH=ON >/dev/null
cmake --build build/bench --target keldra_bench >/dev/null
lengths=${1:-6,8,10,12,14,16,20,24,32,48,64,80,81,128,200,299}
count() {  # mindn maxdn threshold positions
  valgrind --tool=callgrind --callgrind-out-file=/dev/null build/bench/bench/keldra_bench "$data/MGH78578.fna" \
    --scan "$@" 2>&1 | awk '/Collected/ {print $NF}'
}
echo "| maxdn | mindn | instructions/pos t=0 | instructions/pos t=500 |"
echo "|---|---|---|---|"
for maxdn in ${lengths//,/ }; do
  mindn=$(( (maxdn + 1) / 2 ))
  cells=""
  for threshold in 0 500; do
    if [ "$threshold" = 0 ]; then
      n=$(( maxdn <= 16 ? 20000 : maxdn <= 64 ? 4000 : 500 ))
    else
      n=20000
    fi
    big=$(count $mindn $maxdn $threshold $n)
    small=$(count $mindn $maxdn $threshold $(( n / 10 )))
    cells="$cells | $(( (big - small) / (n - n / 10) ))"
  done
  echo "| $maxdn | $mindn$cells |"
done
