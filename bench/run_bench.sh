#!/usr/bin/env bash
# Builds the benchmark and runs it on a slice of a real genome, then measures
# Engine.predict from Python on the same genome when the module is installed.
#   [PYTHON=build/venv/bin/python] bash bench/run_bench.sh [--offset N] [--budget SECONDS] [--lengths 6,12,...]
set -euo pipefail
cd "$(dirname "$0")/.."
data=$(bash bench/fetch_genomes.sh)
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELDRA_BUILD_BENCH=ON >/dev/null
cmake --build build/bench --target keldra_bench >/dev/null
build/bench/bench/keldra_bench "$data/MGH78578.fna" "$@"
python=${PYTHON:-python3}
if "$python" -c "import keldra" 2>/dev/null; then
  "$python" bench/predict_throughput.py "$data/MGH78578.fna"
else
  echo "(keldra is not installed: pip install . for the Engine.predict line)"
fi
