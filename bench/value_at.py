"""What --value-at center and cover cost against start: `keldra scan` of a
Klebsiella genome to a bigWig and to a bedGraph, at thresholds 0 and 500,
the variants of a line run in turn, ROUNDS times each; the table gives the
median wall time, its ratio to start's and the file's size.

    python bench/value_at.py                  # build/data (fetch_genomes.sh)
    python bench/value_at.py --genome G.fa --threads 6 --rounds 5
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from genomes import fetch_genome

PLACEMENTS = ("start", "center", "cover")


def keldra() -> list[str]:
    script = Path(sys.executable).parent / "keldra"
    return [str(script)] if script.is_file() else [sys.executable, "-m", "keldra_cli"]


def seconds(genome: Path, out: Path, threshold: float, at: str, threads: int) -> float:
    began = time.perf_counter()
    subprocess.run([*keldra(), "scan", str(genome), "-o", str(out), "--threshold", str(threshold),
                    "--value-at", at, "--threads", str(threads), "-q"], check=True)
    return time.perf_counter() - began


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--genome", type=Path)
    parser.add_argument("--threads", type=int, default=6)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    genome = args.genome or Path(fetch_genome("Klebs_HS11286"))
    print(f"{genome.name}, {args.threads} threads, median of {args.rounds}")
    print("| output | threshold | " + " | ".join(f"{at} s | {at} / start | {at} MB"
                                                for at in PLACEMENTS) + " |")
    print("|---" * (2 + 3 * len(PLACEMENTS)) + "|")
    with tempfile.TemporaryDirectory() as work:
        for ending in (".bw", ".bedGraph"):
            for threshold in (0.0, 500.0):
                times = {at: [] for at in PLACEMENTS}
                outs = {at: Path(work) / f"{at}{ending}" for at in PLACEMENTS}
                for _ in range(args.rounds):
                    for at in PLACEMENTS:
                        times[at].append(seconds(genome, outs[at], threshold, at, args.threads))
                median = {at: statistics.median(times[at]) for at in PLACEMENTS}
                cells = [f"{median[at]:.2f} | {median[at] / median['start']:.2f} | "
                         f"{os.path.getsize(outs[at]) / 1e6:.1f}" for at in PLACEMENTS]
                print(f"| {ending} | {threshold:g} | " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    main()
