"""Threading benchmark of `keldra scan` on a real bacterial genome.

Scores the start of a Klebsiella pneumoniae chromosome from Debian's
kleborate-examples package at several thread counts through the same
scanner and BED writer the command uses, and prints bases per second and
the speed-up over one thread. bench/fetch_genomes.sh fetches the package
with apt-get download into build/data (not committed).

    python bench/scan_threads.py                 # 200 kb, maxdn 12
    python bench/scan_threads.py --bases 0       # the whole chromosome
    python bench/scan_threads.py --maxdn 8 --threads 1,4,16
"""

from __future__ import annotations

import argparse
import hashlib
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from genomes import GENOMES, fetch_genome  # noqa: E402

from keldra_cli.inputs import read_records  # noqa: E402
from keldra_cli.batch import Params  # noqa: E402
from keldra_cli.main import available_cores  # noqa: E402
from keldra_cli.scan import scan  # noqa: E402



def thread_counts(text: str) -> list[int]:
    cores = available_cores()
    counts = []
    for item in text.split(","):
        count = cores if item.strip() == "all" else int(item)
        if count not in counts:
            counts.append(count)
    return counts


def run_once(record, args, threads: int) -> tuple[float, str, int]:
    params = Params(args.mindn, args.maxdn, args.threshold, "bed")
    digest = hashlib.sha256()
    windows = 0
    started = time.perf_counter()
    for step in scan([(record, False)], params, threads, args.slice_size):
        windows += sum(step.result.rows)
        digest.update(step.result.text)
    return time.perf_counter() - started, digest.hexdigest(), windows


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--genome", choices=GENOMES, default=GENOMES[0])
    parser.add_argument("--bases", type=int, default=200_000,
                        help="score the first N bases of the chromosome; 0 for all (default 200000)")
    parser.add_argument("--mindn", type=int, default=6)
    parser.add_argument("--maxdn", type=int, default=12)
    parser.add_argument("--threshold", type=float, default=0.0)
    parser.add_argument("--threads", default="1,2,4,8,all",
                        help="comma-separated thread counts; 'all' is every core")
    parser.add_argument("--slice-size", type=int, default=None)
    args = parser.parse_args()

    fasta = fetch_genome(args.genome)
    record = next(iter(read_records(fasta)))
    if args.bases:
        record.sequence = record.sequence[:args.bases]
    bases = len(record.sequence)
    print(f"genome {args.genome}, record {record.name}: {bases} bases, "
          f"mindn {args.mindn}, maxdn {args.maxdn}, threshold {args.threshold}, "
          f"{available_cores()} cores")
    print(f"{'threads':>7}  {'seconds':>8}  {'bases/s':>10}  {'speed-up':>8}  {'efficiency':>10}")
    baseline = None
    digests = set()
    for threads in thread_counts(args.threads):
        seconds, digest, windows = run_once(record, args, threads)
        digests.add(digest)
        rate = bases / seconds
        baseline = baseline or rate
        speedup = rate / baseline
        print(f"{threads:>7}  {seconds:>8.2f}  {rate:>10.0f}  {speedup:>7.2f}x  "
              f"{speedup / threads:>9.0%}", flush=True)
    print(f"{windows} windows per run; output identical across thread counts: "
          f"{'yes' if len(digests) == 1 else 'NO'}")
    return 0 if len(digests) == 1 else 1


if __name__ == "__main__":
    sys.exit(main())
