#!/usr/bin/env bash
# Coverage-guided fuzzing of input reading, the scan and the stream, for a
# bounded time per target (FUZZ_SECONDS, default 60). Needs clang with
# libFuzzer: the newest one installed, or the distribution's default.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/clang.sh
seconds=${FUZZ_SECONDS:-60}
if ! pick_clang; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${CLANG_PACKAGES[@]}"
  pick_clang || { echo "no clang that links libFuzzer targets" >&2; exit 1; }
fi
echo "fuzzing with $CLANG_CXX"
CC=$CLANG_CC CXX=$CLANG_CXX cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELDRA_BUILD_FUZZERS=ON
cmake --build build/fuzz -j "$(nproc)"
for target in input scan; do
  work=build/fuzz/corpus-$target
  mkdir -p "$work"
  echo "fuzzing $target for ${seconds}s"
  # Huge requests must fail as allocation failures, not abort the run.
  # Findings land in build/fuzz as crash-* files and fail the run.
  ASAN_OPTIONS=allocator_may_return_null=1 build/fuzz/tests/fuzz/fuzz_$target -max_total_time="$seconds" -max_len=2048 -timeout=20 \
    -artifact_prefix=build/fuzz/ -print_final_stats=1 "$work" tests/fuzz/corpus/$target 2>&1 | tail -n 12
  # Every input found, once more on the portable path (the run above takes
  # the vector lanes where the CPU has them).
  echo "replaying $target on the portable path"
  KELDRA_LANES=portable ASAN_OPTIONS=allocator_may_return_null=1 build/fuzz/tests/fuzz/fuzz_$target -runs=0 -max_len=2048 \
    -timeout=20 -artifact_prefix=build/fuzz/ "$work" tests/fuzz/corpus/$target 2>&1 | tail -n 2
done
