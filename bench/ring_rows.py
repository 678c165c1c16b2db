"""What a ring's sorted BED rows cost: `keldra scan` at threshold 0 of a
genome read as linear records and as circular ones, BED plain and BGZF,
best of --repeats runs: wall time, peak memory of the command, file size.
A ring scored in several slices has its rows past position 0 held until
its last slice (writers.RingRows, in a scratch file beyond 16 MiB), so the
circular runs write the rows twice; the linear runs hold nothing. Every
.gz is given to tabix when it is installed: indexed, or refused (rows
out of order).

    python bench/ring_rows.py                       # build/data/Klebs_HS11286.fna
    python bench/ring_rows.py --genome G.fa --repeats 5 --threads 1
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]


def keldra() -> list[str]:
    script = Path(sys.executable).parent / "keldra"
    return [str(script)] if script.is_file() else [sys.executable, "-m", "keldra_cli"]


def timed(command: list[str]) -> tuple[float, int]:
    """Wall seconds and peak resident kilobytes of one run of `command`."""
    started = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - started
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"failed: {' '.join(command)}")
    return seconds, usage.ru_maxrss


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--genome", default=str(REPO / "build/data/Klebs_HS11286.fna"))
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, help="keldra scan's --threads (default: all cores)")
    args = parser.parse_args()
    folder = Path(tempfile.mkdtemp(prefix="ring-rows-"))
    try:
        print(f"{'topology':<9} {'output':<8} {'seconds':>8} {'peak MB':>8} {'file MB':>8}"
              "  tabix")
        for topology in ("linear", "circular"):
            for ending in (".bed", ".bed.gz"):
                out = folder / f"{topology}{ending}"
                command = [*keldra(), "scan", args.genome, "--threshold", "0", "-q",
                           "-o", str(out), *(["--circular"] if topology == "circular" else []),
                           *(["--threads", str(args.threads)] if args.threads else [])]
                runs = [timed(command) for _ in range(args.repeats)]
                seconds = min(run[0] for run in runs)
                peak = max(run[1] for run in runs) / 1024
                size = out.stat().st_size / 1e6
                indexed = ""
                if ending == ".bed.gz" and shutil.which("tabix"):
                    tabix = subprocess.run(["tabix", "-f", "-p", "bed", str(out)],
                                           capture_output=True)
                    indexed = "indexed" if tabix.returncode == 0 else "refused"
                print(f"{topology:<9} {ending:<8} {seconds:8.2f} {peak:8.0f} {size:8.1f}  "
                      f"{indexed}")
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
