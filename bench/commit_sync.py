"""What syncing the output before it takes the target's place costs: a
whole dense bedGraph scan of a Klebsiella genome (bench/fetch_genomes.sh
puts it in build/data), with the sync and with it left out, side by side
in one run.

    python bench/commit_sync.py --repeats 3 --threads 4
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GENOME = os.path.join(os.path.dirname(HERE), "build", "data", "Klebs_HS11286.fna")
# The command, with os.fsync of the output replaced by nothing for "no sync".
PROGRAM = """\
import os, sys, types
import keldra_cli.output as output
if sys.argv.pop(1) == "no sync":
    output.os = types.SimpleNamespace(**vars(os))
    output.os.fsync = lambda descriptor: None
from keldra_cli.__main__ import main
sys.exit(main())
"""


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, default=4)
    args = parser.parse_args()
    seconds = {"sync": [], "no sync": []}
    with tempfile.TemporaryDirectory(prefix="keldra-sync-", dir=os.path.dirname(HERE)) as folder:
        output = os.path.join(folder, "dense.bedGraph")
        for _ in range(args.repeats):
            for variant in seconds:
                started = time.perf_counter()
                subprocess.run([sys.executable, "-c", PROGRAM, variant, "scan", GENOME,
                                "--threshold", "0", "-f", "bedgraph", "-q", "--threads",
                                str(args.threads), "-o", output], check=True)
                seconds[variant].append(time.perf_counter() - started)
        size = os.path.getsize(output)
    print(f"dense bedGraph of {os.path.basename(GENOME)}: {size / 1e6:.0f} MB, "
          f"{args.threads} threads, load {os.getloadavg()[0]:.1f}")
    print("| variant | seconds, best of %d |" % args.repeats)
    print("|---|---|")
    for variant, times in seconds.items():
        print(f"| {variant} | {min(times):.2f} |")
    print(f"| ratio | {min(seconds['sync']) / min(seconds['no sync']):.3f} |")


if __name__ == "__main__":
    main()
