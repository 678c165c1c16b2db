"""What one batch asked for bed + calls + values costs against a batch per
kind: instructions (callgrind) of the native batch calls over a Klebsiella
genome and over 5,000 contigs of 1 kb cut from it, at thresholds 0 and 500.
Each count is a whole process less the same process that only reads and
plans the batches, so start-up, reading and planning cancel out; the
processes of a line run side by side (instructions do not depend on it).

    python bench/several_kinds.py                 # build/data (fetch_genomes.sh)
    python bench/several_kinds.py --genome G.fa --slice-size 100000
"""

from __future__ import annotations

import argparse
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from genomes import fetch_genome


# name: (kind, also, values); "none" scores nothing (the baseline process).
CONFIGS = {
    "none": None,
    "bed": ("bed", (), False),
    "calls": ("calls", (), False),
    "values": ("values", (), False),
    "bed+calls, values=True": ("bed", ("calls",), True),
    "values+bed+calls": ("values", ("bed", "calls"), False),
}
SINGLE = ("bed", "calls", "values")


def child(path: str, circular: bool, threshold: float, config: str, size: int) -> None:
    from keldra_cli import _tracks
    from keldra_cli.inputs import read_records
    from keldra_cli.parameters import Params
    from keldra_cli.scan import Budget, plan

    records = [(r, circular) for r in read_records(path)]
    params = Params(threshold=threshold, kind="bed")
    batches = [batch for batch, _ in plan(records, params, Budget(1, size))]
    if CONFIGS[config] is None:
        return
    kind, also, values = CONFIGS[config]
    for batch in batches:
        _tracks.run_batch(params.engine, batch.slices, kind=kind, also=also, values=values)


def instructions(args, path: str, circular: bool, threshold: float, config: str) -> int:
    command = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable,
               __file__, "--child", path, str(int(circular)), str(threshold), config,
               str(args.slice_size)]
    done = subprocess.run(command, capture_output=True, text=True, check=True)
    return int(re.search(r"Collected : (\d+)", done.stderr).group(1))


def contigs(genome: Path, out: Path) -> Path:
    """The first 5 Mb of the genome's first record, 1 kb per contig."""
    lines = genome.read_text().splitlines()
    sequence = []
    for line in lines[1:]:
        if line.startswith(">"):
            break
        sequence.append(line.strip())
    bases = "".join(sequence)[:5_000_000]
    out.write_text("".join(f">contig{i // 1000 + 1}\n{bases[i:i + 1000]}\n"
                           for i in range(0, len(bases), 1000)))
    return out


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        path, circular, threshold, config, size = sys.argv[2:7]
        child(path, circular == "1", float(threshold), config, int(size))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--genome", type=Path)
    parser.add_argument("--slice-size", type=int, default=200_000)
    args = parser.parse_args()
    genome = args.genome
    if genome is None:
        genome = Path(fetch_genome("Klebs_HS11286"))
    import tempfile

    with tempfile.TemporaryDirectory() as work:
        inputs = {"genome": genome, "contigs": contigs(genome, Path(work) / "contigs.fa")}
        shown = [name for name in CONFIGS if name != "none"]
        several = [name for name in shown if name not in SINGLE]
        print("| input | threshold | " + " | ".join(shown) + " | sum of one-kind | "
              + " | ".join(f"{name} / sum | {name} / bed" for name in several) + " |")
        print("|---" * (3 + len(shown) + 2 * len(several)) + "|")
        for name, path in inputs.items():
            for threshold in (0.0, 500.0):
                with ThreadPoolExecutor(len(CONFIGS)) as pool:
                    counts = dict(zip(CONFIGS, pool.map(
                        lambda c: instructions(args, str(path), False, threshold, c), CONFIGS)))
                cost = {c: counts[c] - counts["none"] for c in shown}
                alone = sum(cost[c] for c in SINGLE)
                ratios = [f"{cost[c] / alone:.3f} | {cost[c] / cost['bed']:.4f}" for c in several]
                print(f"| {name} | {threshold:g} | "
                      + " | ".join(f"{cost[c]:,}" for c in shown)
                      + f" | {alone:,} | " + " | ".join(ratios) + " |", flush=True)


if __name__ == "__main__":
    main()
