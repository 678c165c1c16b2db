"""Engine.predict throughput from Python at maxdn 12, threshold 0 and 500.

    python bench/predict_throughput.py GENOME.fna [--offset N] [--bases N]
"""

import argparse
import time

import keldra


def first_record(path: str) -> bytes:
    chunks = []
    with open(path, "rb") as fasta:
        next(fasta)
        for line in fasta:
            if line.startswith(b">"):
                break
            chunks.append(line.strip())
    return b"".join(chunks)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("fasta")
    parser.add_argument("--offset", type=int, default=1_000_000)
    parser.add_argument("--bases", type=int, default=100_000)
    args = parser.parse_args()
    sequence = first_record(args.fasta)[args.offset : args.offset + args.bases]
    print(f"\nEngine.predict from Python, {len(sequence)} bases, one thread")
    print("| mindn | maxdn | threshold | rows | us/position | positions/s |")
    print("|---|---|---|---|---|---|")
    for threshold in (0.0, 500.0):
        engine = keldra.Engine(6, 12, threshold)
        positions = len(sequence) - engine.maxdn * 2 + 1
        begin = time.perf_counter()
        rows = len(engine.predict(sequence))
        seconds = time.perf_counter() - begin
        print(f"| 6 | 12 | {threshold:g} | {rows} | {seconds / positions * 1e6:.3f} | {positions / seconds:,.0f} |")


if __name__ == "__main__":
    main()
