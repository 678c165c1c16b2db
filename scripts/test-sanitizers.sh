#!/usr/bin/env bash
# The C++ tests and the Python tests again, built with AddressSanitizer and
# UndefinedBehaviorSanitizer; the C++ run also checks for leaks.
# Expects the packages that scripts/test-all.sh installs. The Python tests
# run in a fresh virtual environment of KELDRA_PYTHON (default: python3)
# with the extras KELDRA_MODULE_EXTRAS (default: test).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
python=${KELDRA_PYTHON:-python3}

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELDRA_BUILD_TESTS=ON -DKELDRA_SANITIZE=ON
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

if [ -f pyproject.toml ]; then
  venv=build/asan-venv
  "$python" -m venv --clear "$venv"
  "$venv/bin/python" -m pip install -q -Ccmake.define.KELDRA_SANITIZE=ON -Ccmake.build-type=RelWithDebInfo \
    -Cbuild-dir=build/asan-py ".[${KELDRA_MODULE_EXTRAS:-test}]"
  # The interpreter itself is not instrumented: the runtimes must be loaded
  # first, and its own allocations at exit are not ours to report.
  runtime="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
  LD_PRELOAD="$runtime" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 PYTHONMALLOC=malloc \
    "$venv/bin/python" -m pytest -q -p no:cacheprovider tests/python tests/hardening
fi
