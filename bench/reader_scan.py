"""Whole scans where reading the FASTA shows: this build against another
(main's, in its own venv), side by side in one run.

- threshold 500 to BED on the human-shaped 3.1 Gb genome, plain and BGZF,
  where reading and planning were serial next to little scoring: the wall
  time, how busy the scoring threads were (the batches' scoring seconds
  over threads × wall) and the peak memory;
- every position of a single 1 Gb record to bigWig: the peak memory.

Each scan runs in a child process of the build's interpreter (the command
run in process, its batch call timed), best of --repeat:

    python bench/reader_scan.py --other /path/to/main-venv/bin/python \\
        [--folder build/indexed_region] [--threads 15] [--repeat 2]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from genomes import human_shaped, tiled_fasta  # noqa: E402

CHILD = r"""
import json, resource, sys, time
from keldra_cli import scan
from keldra_cli.main import main

scoring = [0.0]
batch = scan.run_batch

def timed(b):
    result = batch(b)
    scoring[0] += result.seconds
    return result

scan.run_batch = timed
threads = int(sys.argv[1])
started = time.perf_counter()
status = main(["scan", *sys.argv[2:], "--threads", str(threads), "-q"])
wall = time.perf_counter() - started
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps({"status": status, "wall": wall, "busy": scoring[0] / (threads * wall),
                  "peak": peak}))
"""


def run(python: str, threads: int, args: list[str], repeat: int) -> dict:
    best = None
    for _ in range(repeat):
        done = subprocess.run([python, "-c", CHILD, str(threads), *args], capture_output=True,
                              text=True, check=True, env={**os.environ, "PYTHONPATH": ""})
        got = json.loads(done.stdout.strip().splitlines()[-1])
        assert got["status"] == 0, done.stderr
        best = got if best is None or got["wall"] < best["wall"] else best
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--other", required=True, help="the other build's python")
    parser.add_argument("--folder", default="build/indexed_region")
    parser.add_argument("--threads", type=int, default=15)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--only", choices=["threshold", "bgzf", "record"])
    args = parser.parse_args()
    os.makedirs(args.folder, exist_ok=True)
    human = human_shaped(os.path.join(args.folder, "human.fa"))
    if not os.path.exists(human + ".gz"):
        with open(human, "rb") as data, open(human + ".gz.part", "wb") as out:
            subprocess.run(["bgzip", "-@6", "-c"], stdin=data, stdout=out, check=True)
        os.replace(human + ".gz.part", human + ".gz")
    record = os.path.join(args.folder, "record_1g.fa")
    if not os.path.exists(record):
        tiled_fasta(record + ".part", [("chr1g", 1_000_000_000)])
        os.replace(record + ".part", record)
    cases = {
        "threshold": ("threshold 500, 3.1 Gb genome to BED",
                      [human, "--threshold", "500", "-o", os.devnull, "-f", "bed"]),
        "bgzf": ("threshold 500, 3.1 Gb genome as BGZF to BED",
                 [human + ".gz", "--threshold", "500", "-o", os.devnull, "-f", "bed"]),
        "record": ("threshold 0, 1 Gb record to bigWig",
                   [record, "--threshold", "0", "-o", os.path.join(args.folder, "out.bw")]),
    }
    builds = {"this build": sys.executable, "other build": args.other}
    print(f"{args.threads} threads, best of {args.repeat}\n")
    print("| scan | build | seconds | scoring threads busy | peak MB |")
    print("|---|---|---:|---:|---:|")
    for key, (label, command) in cases.items():
        if args.only and key != args.only:
            continue
        for build, python in builds.items():
            got = run(python, args.threads, command, args.repeat)
            print(f"| {label} | {build} | {got['wall']:.1f} | {got['busy'] * 100:.0f} % | "
                  f"{got['peak'] / 1e6:.0f} |", flush=True)


if __name__ == "__main__":
    main()
