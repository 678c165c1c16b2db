"""Bytes per row of a Prediction held in memory: the growth of the resident
set over one Engine.predict of a million start positions of a genome, at
threshold 0 (every window a row), for a few (mindn, maxdn).

    python bench/predict_memory.py GENOME.fna [MINDN,MAXDN ...]   (default 6,12 12,24)

Run it with each build's interpreter to compare them.
"""
import sys

import keldra

from predict_throughput import first_record  # the same reading of the genome

POSITIONS = 1_000_000


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


def main() -> None:
    genome = sys.argv[1]
    pairs = [tuple(int(v) for v in arg.split(",")) for arg in sys.argv[2:]] or [(6, 12), (12, 24)]
    record = first_record(genome)
    print("| mindn,maxdn | rows | bytes per row |")
    print("|---|---|---|")
    for mindn, maxdn in pairs:
        sequence = record[:POSITIONS + 2 * maxdn - 1]
        engine = keldra.Engine(mindn, maxdn, 0.0)
        before = resident_bytes()
        rows = engine.predict(sequence)
        print(f"| {mindn},{maxdn} | {len(rows)} | {(resident_bytes() - before) / len(rows):.0f} |")
        del rows


if __name__ == "__main__":
    main()
