"""Where deepTools sees the signal: `computeMatrix reference-point
--referencePoint center` of the --log10 bigWig around the merged calls of
one scan (threshold 500), for each --value-at; the table gives the mean
per 10-base bin (missing data as zero) and the bin of the peak. The goal:
center and cover peak in a centre bin (-10..0 or 0..10). Exits 1 when not.

deepTools goes in a venv of its own (its pins are not keldra's):

    python3 -m venv build/venv-deeptools && build/venv-deeptools/bin/pip install deeptools
    python bench/deeptools_profile.py          # build/data (fetch_genomes.sh)
    python bench/deeptools_profile.py --genome G.fa --deeptools DIR/bin
"""

from __future__ import annotations

import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

from genomes import fetch_genome

PLACEMENTS = ("start", "center", "cover")
BIN, REACH = 10, 100  # bases: bins of the profile, and its reach each side
CENTRE_BINS = (-BIN, 0)  # the bins' first offsets next to the centre


def keldra() -> list[str]:
    script = Path(sys.executable).parent / "keldra"
    return [str(script)] if script.is_file() else [sys.executable, "-m", "keldra_cli"]


def profile(tools: Path, track: Path, calls: Path, work: Path) -> np.ndarray:
    matrix = work / f"{track.stem}.tab"
    subprocess.run([str(tools / "computeMatrix"), "reference-point", "--referencePoint", "center",
                    "-S", str(track), "-R", str(calls), "-a", str(REACH), "-b", str(REACH),
                    "--binSize", str(BIN), "--missingDataAsZero", "-p", "4",
                    "-o", str(work / f"{track.stem}.gz"), "--outFileNameMatrix", str(matrix)],
                   check=True, capture_output=True)
    return np.loadtxt(matrix, skiprows=3, delimiter="\t").mean(axis=0)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--genome", type=Path)
    parser.add_argument("--deeptools", type=Path,
                        default=Path(__file__).resolve().parents[1] / "build/venv-deeptools/bin")
    parser.add_argument("--threshold", type=float, default=500)
    args = parser.parse_args()
    genome = args.genome or Path(fetch_genome("Klebs_HS11286"))
    offsets = list(range(-REACH, REACH, BIN))
    print(f"{genome.name}, threshold {args.threshold:g}, --log10, mean per bin around the "
          "centre of the merged calls")
    print("| --value-at | peak bin | " + " | ".join(f"{o}..{o + BIN}" for o in offsets[7:13])
          + " |")
    print("|---" * 8 + "|")
    failed = False
    with tempfile.TemporaryDirectory() as folder:
        work = Path(folder)
        calls = work / "calls.bed"
        for at in PLACEMENTS:
            track = work / f"{at}.bw"
            subprocess.run([*keldra(), "scan", str(genome), "--threshold", str(args.threshold),
                            "--log10", "--value-at", at, "-o", str(track),
                            "-o", f"regions:{calls}", "-q"], check=True)
            means = profile(args.deeptools, track, calls, work)
            peak = offsets[int(np.argmax(means))]
            failed |= at != "start" and peak not in CENTRE_BINS
            print(f"| {at} | {peak}..{peak + BIN} | "
                  + " | ".join(f"{v:.2f}" for v in means[7:13]) + " |", flush=True)
    print("goal: center and cover peak next to the centre:", "no" if failed else "yes")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
