"""Engine.predict against another build of keldra, side by side in one run.

    python bench/predict_against.py OTHER_PYTHON GENOME.fna [--bases N] [--rounds R] [--instructions]

OTHER_PYTHON is the interpreter of a second virtual environment with the
other build installed (for example the main branch). The measurement runs in
a fresh process of each interpreter in turn, round after round, so that both
see the same load on a shared machine; each side keeps its fastest round.
Both sides must give the same rows, field for field. With --instructions
each side instead counts the instructions of Engine.predict per position
under callgrind (repeatable where timing is not: the count of a run over a
tenth of the bases is subtracted, which removes start-up and reading); the
counted runs end right after the call, so neither the check of the rows
(done in runs of their own) nor the teardown of the rows is counted.
"""

import argparse
import hashlib
import os
import struct
import subprocess
import sys
import time

from predict_throughput import first_record  # the same reading of the genome


def child(args: argparse.Namespace) -> None:
    import keldra

    sequence = first_record(args.fasta)[args.offset : args.offset + args.bases]
    engine = keldra.Engine(args.mindn, args.maxdn, args.threshold)
    begin = time.perf_counter()
    p = engine.predict(sequence)
    seconds = time.perf_counter() - begin
    if args.call_only:
        print(len(p), flush=True)
        os._exit(0)
    digest = hashlib.sha256()
    digest.update(struct.pack(f"{len(p)}Q", *p.start))
    digest.update(struct.pack(f"{len(p)}Q", *p.end))
    digest.update(struct.pack(f"{len(p)}d", *p.kdscore))
    digest.update("\n".join(p.sequence).encode())
    digest.update("\n".join(p.conformation).encode())
    positions = len(sequence) - 2 * args.maxdn + 1
    print(seconds / positions * 1e6, len(p), digest.hexdigest())


def child_command(python: str, args: argparse.Namespace, bases: int, call_only: bool = False) -> list:
    return [python, __file__, "-", args.fasta, "--child", "--offset", str(args.offset), "--bases", str(bases),
            "--mindn", str(args.mindn), "--maxdn", str(args.maxdn), "--threshold", str(args.threshold)] + (
        ["--call-only"] if call_only else [])


def instructions(args: argparse.Namespace, sides: dict) -> None:
    def count(python: str, bases: int) -> int:
        run = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"]
                             + child_command(python, args, bases, call_only=True), check=True, capture_output=True,
                             text=True)
        collected = next(line for line in run.stderr.splitlines() if "Collected" in line)
        return int(collected.split()[-1])

    print(f"\nEngine.predict ({args.mindn}, {args.maxdn}), threshold {args.threshold:g}, instructions per position "
          f"(callgrind, {args.bases} bases less {args.bases // 10})")
    print("| build | instructions/position | rows |")
    print("|---|---|---|")
    per = {}
    rows = {}
    for name, python in sides.items():
        big = count(python, args.bases)
        small = count(python, args.bases // 10)
        per[name] = (big - small) / (args.bases - args.bases // 10)
        out = subprocess.run(child_command(python, args, args.bases), check=True, capture_output=True,
                             text=True).stdout.split()
        rows[name] = (int(out[1]), out[2])
        print(f"| {name} | {per[name]:.0f} | {rows[name][0]} |")
    print(f"other / this: {per['other build'] / per['this build']:.2f}x; rows "
          f"{'identical' if rows['this build'] == rows['other build'] else 'DIFFER'}")
    sys.exit(0 if rows["this build"] == rows["other build"] else 1)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("other_python")
    parser.add_argument("fasta")
    parser.add_argument("--offset", type=int, default=1_000_000)
    parser.add_argument("--bases", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--mindn", type=int, default=6)
    parser.add_argument("--maxdn", type=int, default=12)
    parser.add_argument("--threshold", type=float, default=0.0)
    parser.add_argument("--instructions", action="store_true")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--call-only", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return
    sides = {"this build": sys.executable, "other build": args.other_python}
    if args.instructions:
        instructions(args, sides)
        return
    best = {name: float("inf") for name in sides}
    results = {}
    for _ in range(args.rounds):
        for name, python in sides.items():
            out = subprocess.run(child_command(python, args, args.bases), check=True, capture_output=True,
                                 text=True).stdout.split()
            best[name] = min(best[name], float(out[0]))
            results[name] = (int(out[1]), out[2])
    print(f"\nEngine.predict ({args.mindn}, {args.maxdn}), threshold {args.threshold:g}, {args.bases} bases, "
          f"fastest of {args.rounds} alternating rounds")
    print("| build | us/position | rows |")
    print("|---|---|---|")
    for name in sides:
        print(f"| {name} | {best[name]:.3f} | {results[name][0]} |")
    print(f"other / this: {best['other build'] / best['this build']:.2f}x; rows "
          f"{'identical' if results['this build'] == results['other build'] else 'DIFFER'}")
    sys.exit(0 if results["this build"] == results["other build"] else 1)


if __name__ == "__main__":
    main()
