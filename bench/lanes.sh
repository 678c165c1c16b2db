#!/usr/bin/env bash
# The lane path against a base build (default: main), side by side in one run:
#  1. instructions per start position of the fast scan (callgrind, a scan of
#     a tenth of the positions subtracted): the base, this build, and this
#     build with KELDRA_LANES=portable, at (6,12) and maxdn 16, 24, 64 at
#     thresholds 0 and 500;
#  2. CPU time per start position of the same scans (bench/core_time.py);
#     the share of positions whose search falls back to the scalar search;
#  3. instructions and wall time per position through Engine.predict
#     (bench/predict_against.py, alternating rounds) and CPU time per position
#     through `keldra scan` to bedGraph on one thread (1 Mb less 100 kb), the
#     base, this build and this build forced portable;
#  4. four whole genomes (21 Mb in 16 records) on every core, and what that
#     rate makes of 3.1 Gb.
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
    p=$(per_position "$this_bench" KELDRA_LANES=portable $mindn $maxdn $threshold $n)
    echo "| $mindn,$maxdn | $threshold | $b | $l | $p | $(python3 -c "print(f'{$l/$b:.3f}')") | $(python3 -c "print(f'{$p/$b:.3f}')") |"
  done
done

echo
echo "CPU time per start position of the fast scan, µs (and / base), fastest of 7 alternating rounds"
echo "| mindn,maxdn | threshold | base | lanes | portable |"
echo "|---|---|---|---|---|"
for c in $cases; do
  mindn=${c%,*}; maxdn=${c#*,}
  for threshold in 0 500; do
    # Threshold 500 costs a tenth of a microsecond a position: enough of
    # them that the time is not lost in the noise of a shared machine.
    n=4000000
    [ "$threshold" = 0 ] && n=400000
    [ "$threshold" = 0 ] && [ "$maxdn" -gt 16 ] && n=$(( maxdn > 24 ? 40000 : 100000 ))
    python3 bench/core_time.py "$genome" $mindn $maxdn $threshold $n base="$base_bench" lanes="$this_bench" \
      portable=KELDRA_LANES=portable:"$this_bench"
  done
done

echo
echo "Positions whose search falls back to the scalar search (400,000 consecutive positions)"
for maxdn in 12 16 24 64; do
  echo "maxdn $maxdn: $("$this_bench" "$genome" --fallback $maxdn 400000)"
done

echo
echo "Engine.predict, instructions and wall time (other = base $base_ref)"
"$work/this-venv/bin/python" bench/predict_against.py "$work/base-venv/bin/python" "$genome" \
  --bases 20000 --instructions | tail -n +2
for c in "6 12 0" "6 12 500"; do
  set -- $c
  "$work/this-venv/bin/python" bench/predict_against.py "$work/base-venv/bin/python" "$genome" \
    --mindn $1 --maxdn $2 --threshold $3 --bases 500000 --rounds 9 | tail -n +2
done

# `keldra scan` to bedGraph: user CPU time (less moved by other jobs than
# wall time), best of 5 alternating rounds of each side; then the whole
# genome on every core, wall time.
"$work/this-venv/bin/python" - "$work" "$genome" "$record" "$base_ref" <<'PY'
import os, resource, subprocess, sys, time
work, genome, record, base_ref = sys.argv[1:5]
sides = {"base": ({}, "base"), "lanes": ({}, "this"), "portable": ({"KELDRA_LANES": "portable"}, "this")}

def run(side, *args, input=genome, name=None):
    env, venv = sides[side]
    out = f"{work}/{name or side + '-whole'}.bedGraph"
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_utime
    begin = time.perf_counter()
    subprocess.run([f"{work}/{venv}-venv/bin/keldra", "scan", input, "--threshold", "0", *args, "-o", out],
                   env=dict(os.environ, **env), check=True, stderr=subprocess.DEVNULL)
    return resource.getrusage(resource.RUSAGE_CHILDREN).ru_utime - before, time.perf_counter() - begin, out

def same(outputs):
    first = open(outputs[0], "rb").read()
    return all(open(o, "rb").read() == first for o in outputs[1:])

# Per position: 1 Mb and 100 kb of the record as records of their own, the
# smaller one's time (start-up, reading) subtracted.
sequence = "".join(line.strip() for line in open(genome) if not line.startswith(">"))
pieces = {}
for size in (1_000_000, 100_000):
    pieces[size] = f"{work}/piece-{size}.fa"
    with open(pieces[size], "w") as out:
        piece = sequence[1_000_000:1_000_000 + size]
        out.write(">piece\n" + "".join(piece[i:i + 80] + "\n" for i in range(0, len(piece), 80)))
best = {(side, size): float("inf") for side in sides for size in pieces}
for _ in range(5):
    for side in sides:
        for size, path in pieces.items():
            user, _, out = run(side, "--threads", "1", input=path, name=f"{side}-{size}")
            best[side, size] = min(best[side, size], user)
per = {side: (best[side, 1_000_000] - best[side, 100_000]) / (900_000) * 1e6 for side in sides}
print(f"\nkeldra scan to bedGraph, (6,12) threshold 0, 1 Mb of {record} on one thread, the time of 100 kb "
      f"subtracted (user CPU seconds, best of 5 alternating rounds; base {base_ref})")
print("| build | 1 Mb s | 100 kb s | us/position | / base |")
print("|---|---|---|---|---|")
for side in sides:
    print(f"| {side} | {best[side, 1_000_000]:.2f} | {best[side, 100_000]:.2f} | {per[side]:.3f} | "
          f"{per[side] / per['base']:.3f} |")
print("bedGraph bytes", "identical" if same([f"{work}/{s}-1000000.bedGraph" for s in sides]) else "DIFFER")

# Four genomes, long enough that start-up and the last batches weigh little.
genomes = f"{work}/four-genomes.fna"
with open(genomes, "wb") as out:
    for name in sorted(os.listdir(os.path.dirname(genome))):
        if name.endswith(".fna"):
            out.write(open(os.path.join(os.path.dirname(genome), name), "rb").read())
bases = sum(len(line.strip()) for line in open(genomes) if not line.startswith(">"))
cores = os.cpu_count()
print(f"\nFour whole genomes ({bases} bases), (6,12) threshold 0, every core ({cores}), "
      f"load {os.getloadavg()[0]:.1f}, best of 3 wall times")
wall = {side: float("inf") for side in sides}
for _ in range(3):
    for side in sides:
        _, seconds, _ = run(side, input=genomes)
        wall[side] = min(wall[side], seconds)
for side in sides:
    rate = bases / wall[side]
    print(f"{side}: {wall[side]:.2f} s, {rate / 1e6:.2f} Mb/s, 3.1 Gb at that rate in {3.1e9 / rate / 60:.1f} min; "
          f"from one thread's CPU time on 16 cores: {3.1e9 * per[side] / 1e6 / 16 / 60:.1f} min")
print("bedGraph bytes", "identical" if same([f"{work}/{s}-whole.bedGraph" for s in sides]) else "DIFFER")
PY
