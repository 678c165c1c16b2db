#!/usr/bin/env bash
# Builds the benchmark and runs it on a slice of a real genome.
#   bash bench/run_bench.sh [--offset N] [--budget SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
data=$(bash bench/fetch_genomes.sh)
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELDRA_BUILD_BENCH=ON >/dev/null
cmake --build build/bench --target keldra_bench >/dev/null
exec build/bench/bench/keldra_bench "$data/MGH78578.fna" "$@"
