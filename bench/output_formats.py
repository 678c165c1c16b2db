"""What each output format of `keldra scan` costs, side by side.

Runs the command on a Klebsiella genome (bench/fetch_genomes.sh) once per
format and option, round after round so that load changes hit every
variant alike, and prints the best wall time of each with its ratio to BED.

    python bench/output_formats.py                      # threshold 500, 4 threads
    python bench/output_formats.py --threshold 0 --rounds 5
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from genomes import GENOMES, fetch_genome  # noqa: E402

VARIANTS = {
    "bed": ["-f", "bed"],
    "regions": ["-f", "regions"],
    "gff3": ["-f", "gff3"],
    "gff3-regions": ["-f", "gff3-regions"],
    "bed --mask-n": ["-f", "bed", "--mask-n"],
    "bed, 10 kb regions": ["-f", "bed", "--regions", "REGIONS"],
}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threshold", type=float, default=500.0)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    genome = fetch_genome(GENOMES[0])
    # Every other 10 kb of the chromosome, as a BED of regions.
    with open(genome, "rb") as fasta:
        name = fasta.readline()[1:].split()[0].decode()
    with tempfile.NamedTemporaryFile("w", suffix=".bed", delete=False) as out:
        for start in range(0, 5_000_000, 20_000):
            out.write(f"{name}\t{start}\t{start + 10_000}\n")
    regions = out.name
    command = [sys.executable, "-m", "keldra_cli", "scan", genome, "-q", "-o", os.devnull,
               "--threshold", str(args.threshold), "--threads", str(args.threads)]
    best = {label: float("inf") for label in VARIANTS}
    try:
        for _ in range(args.rounds):
            for label, extra in VARIANTS.items():
                extra = [regions if a == "REGIONS" else a for a in extra]
                started = time.perf_counter()
                subprocess.run(command + extra, check=True)
                best[label] = min(best[label], time.perf_counter() - started)
    finally:
        os.unlink(regions)
    print(f"{os.path.basename(genome)}, threshold {args.threshold:g}, {args.threads} threads, "
          f"best of {args.rounds}")
    print(f"{'variant':<20} {'seconds':>8} {'vs bed':>7}")
    for label, seconds in best.items():
        print(f"{label:<20} {seconds:8.3f} {seconds / best['bed']:7.2f}")


if __name__ == "__main__":
    main()
