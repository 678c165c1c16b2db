"""What the summary table costs a scan: instructions (callgrind) of the
batches of a whole Klebsiella genome at threshold 500 (and of its first
300 kb at threshold 0, every position a row), with no
summary, with the slices' summaries (native), and with them joined into
the records' rows and percentiles as --summary does (summary.py). Each
count is a whole process less the same process that only reads and plans
the batches; the processes of a line run side by side.

    python bench/summary_cost.py                  # build/data (fetch_genomes.sh)
    python bench/summary_cost.py --genome G.fa --slice-size 100000 --bases0 1000000

For the whole command, old build against new, use farm-bench on
`keldra scan GENOME --threshold 500 -o OUT.bed --summary OUT.tsv`.
"""

from __future__ import annotations

import argparse
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from genomes import fetch_genome

CONFIGS = ("none", "bed", "bed+summaries", "bed+summaries+table")


def child(path: str, threshold: float, config: str, size: int) -> None:
    from keldra_cli import _tracks
    from keldra_cli.inputs import read_records
    from keldra_cli.parameters import Params
    from keldra_cli.scan import Budget, plan
    from keldra_cli.summary import RecordSummary

    records = [(r, False) for r in read_records(path)]
    params = Params(threshold=threshold, kind="bed")
    batches = [batch for batch, _ in plan(records, params, Budget(1, size))]
    if config == "none":
        return
    summary = config != "bed"
    rows = []
    for batch in batches:
        out = _tracks.run_batch(params.engine, batch.slices, kind="bed", summary=summary)
        if config != "bed+summaries+table":
            continue
        for piece, count, digest in zip(batch.slices, out.rows, out.summaries):
            if piece.opens:
                rows.append(RecordSummary(piece.name, piece.length, piece.circular,
                                          piece.length))
            rows[-1].add(count, digest)
            if piece.closes:
                rows[-1].finish()


def instructions(args, path: str, threshold: float, config: str) -> int:
    command = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable,
               __file__, "--child", path, str(threshold), config, str(args.slice_size)]
    done = subprocess.run(command, capture_output=True, text=True, check=True)
    return int(re.search(r"Collected : (\d+)", done.stderr).group(1))


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        path, threshold, config, size = sys.argv[2:6]
        child(path, float(threshold), config, int(size))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--genome", type=Path)
    parser.add_argument("--slice-size", type=int, default=200_000)
    parser.add_argument("--bases0", type=int, default=300_000,
                        help="bases of the genome scanned at threshold 0")
    args = parser.parse_args()
    genome = args.genome
    if genome is None:
        genome = Path(fetch_genome("Klebs_HS11286"))
    shown = CONFIGS[1:]
    print("| threshold | " + " | ".join(shown) + " | summaries / bed | with the table / bed |")
    print("|---" * (3 + len(shown)) + "|")
    with tempfile.TemporaryDirectory() as work:
        head = Path(work) / "head.fa"
        head.write_text(">head\n" + _bases(genome)[:args.bases0] + "\n")
        for threshold, path in ((0.0, head), (500.0, genome)):
            with ThreadPoolExecutor(len(CONFIGS)) as pool:
                counts = dict(zip(CONFIGS, pool.map(
                    lambda c: instructions(args, str(path), threshold, c), CONFIGS)))
            _line(threshold, path, {c: counts[c] - counts["none"] for c in shown})


def _bases(genome: Path) -> str:
    """The first record's bases."""
    sequence = []
    for line in genome.read_text().splitlines()[1:]:
        if line.startswith(">"):
            break
        sequence.append(line.strip())
    return "".join(sequence)


def _line(threshold: float, path: Path, cost: dict) -> None:
    shown = CONFIGS[1:]
    print(f"| {threshold:g} ({path.name}) | " + " | ".join(f"{cost[c]:,}" for c in shown)
          + f" | {cost['bed+summaries'] / cost['bed']:.4f}"
          + f" | {cost['bed+summaries+table'] / cost['bed']:.4f} |", flush=True)


if __name__ == "__main__":
    main()
