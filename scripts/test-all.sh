#!/usr/bin/env bash
# Installs what the build and the tests need, then runs every test: the C++
# core tests (CTest), the Python tests (pytest), both again under
# AddressSanitizer and UndefinedBehaviorSanitizer, and a bounded fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
for pkg in libgtest-dev clang-14 libclang-rt-14-dev xz-utils; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
command -v g++ >/dev/null || missing+=(g++)
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
python3 -m pip install -q --upgrade "cmake>=3.18" ninja

jobs=$(nproc)
cmake -S . -B build/tests -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELDRA_BUILD_TESTS=ON
cmake --build build/tests -j "$jobs"
ctest --test-dir build/tests --output-on-failure -j "$jobs"

if [ -f pyproject.toml ]; then
  python3 -m pip install -q ".[test,plot]"
  python3 -m pytest -q tests/python tests/hardening tests/cli
fi

bash scripts/test-sanitizers.sh
bash scripts/fuzz.sh
