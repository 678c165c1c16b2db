#!/usr/bin/env bash
# Builds keldra's wheel, repairs it into a manylinux wheel with auditwheel
# (patchelf from Debian), installs it with its dependencies as wheels only
# into a fresh virtual environment, and runs the README's quick start and a
# scan pinned by a checked-in file there, on a PATH that holds no compiler.
# Run by scripts/test-all.sh; on its own: bash scripts/test-wheel.sh
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
python=${KELDRA_PYTHON:-python3}
work=build/wheel
rm -rf "$work/dist" "$work/repaired" "$work/venv" "$work/bin" "$work/run"
mkdir -p "$work/bin" "$work/run"

if ! command -v patchelf >/dev/null; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq patchelf
fi
# auditwheel 6.8 asks for patchelf 0.14.5; Debian 12 has 0.14.3, which the
# versions before it take.
"$python" -m venv --clear "$work/tools"
"$work/tools/bin/python" -m pip install -q "auditwheel>=6.1,<6.8"

# The same CMake build folder as the test run's install, so that only what
# changed is compiled again.
"$work/tools/bin/python" -m pip wheel -q --no-deps -w "$work/dist" \
  -Cbuild-dir="build/py-{wheel_tag}" .
"$work/tools/bin/auditwheel" repair -w "$work/repaired" "$work/dist"/keldra-*.whl
wheel=$(ls "$work/repaired"/keldra-*-manylinux_*.whl)
echo "manylinux wheel: $(basename "$wheel")"

# Only the tools the commands below use: no gcc, g++, cc or c++.
for tool in sh sort head wc cmp; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done
venv=$repo/$work/venv
"$python" -m venv "$venv"
PATH="$repo/$work/bin" "$venv/bin/python" -m pip install -q --only-binary :all: "$wheel"
clean_path="$venv/bin:$repo/$work/bin"
for compiler in gcc g++ cc c++; do
  if PATH=$clean_path command -v "$compiler" >/dev/null; then
    echo "test-wheel: $compiler is on the clean PATH" >&2
    exit 1
  fi
done

# Outside the source tree, so that nothing is imported from it.
cp -r examples "$work/run/"
cd "$work/run"
run() { env -i HOME="$PWD" PATH="$clean_path" sh -ec "$1"; }
run 'keldra scan examples/lambda_virus.fa --threshold 500 -o lambda.bed && sort -k4,4gr lambda.bed | head' > best.txt
# 199 windows of lambda reach 500 (docs/cli.md); the best is printed first.
[ "$(wc -l < lambda.bed)" -eq 199 ]
[ "$(wc -l < best.txt)" -eq 10 ]
# Every field of this scan is pinned by the module's golden file.
run 'keldra scan examples/pKPHS4.fa --circular --mindn 6 --maxdn 12 --threshold 0 -f tsv -q -o pKPHS4.tsv'
cmp pKPHS4.tsv "$repo/tests/python/golden/pKPHS4-circular-6-12.tsv"
run 'keldra --version' | grep -qx "keldra $("$venv/bin/python" -c 'from importlib.metadata import version; print(version("keldra"))')"
echo "test-wheel: the wheel installs and runs without a compiler"
