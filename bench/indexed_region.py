"""A 25 kb --region of a 3.1 Gb genome with its index beside it and without.

The human-shaped genome (genomes.human_shaped: GRCh38's chromosome sizes of
tiled real sequence) plain with its .fai and as BGZF with its .fai and
.gzi; the same files reached through a symbolic link in another folder have
no index, so are read whole. Prints the wall time of the whole command
(best of --repeat) and whether each gives the same rows:

    python bench/indexed_region.py [--folder DIR] [--repeat 3] [--keldra CMD]

--folder keeps the genome (3.2 GB, and 0.9 GB of BGZF) for later runs; the
indexes are made with pysam's faidx, the BGZF and its .gzi with bgzip.
"""

from __future__ import annotations

import argparse
import hashlib
import os
import shlex
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from genomes import human_shaped  # noqa: E402

REGION = "chr17:7661779-7687538"


def make(folder: str) -> dict[str, str]:
    plain = human_shaped(os.path.join(folder, "human.fa"))
    packed = plain + ".gz"
    if not os.path.exists(packed + ".gzi"):
        with open(plain, "rb") as data, open(packed + ".part", "wb") as out:
            subprocess.run(["bgzip", "-@6", "-c", "-i", "-I", packed + ".gzi"], stdin=data,
                           stdout=out, check=True)
        os.replace(packed + ".part", packed)
    import pysam

    for path in (plain, packed):
        if not os.path.exists(path + ".fai") or \
                os.stat(path + ".fai").st_mtime_ns < os.stat(path).st_mtime_ns:
            pysam.faidx(path)
    bare = os.path.join(folder, "bare")
    os.makedirs(bare, exist_ok=True)
    forms = {"plain, .fai": plain, "BGZF, .fai and .gzi": packed}
    for label, path in list(forms.items()):
        link = os.path.join(bare, os.path.basename(path))
        if not os.path.lexists(link):
            os.symlink(path, link)
        forms[label.split(",")[0] + ", no index"] = link
    return forms


def timed(command: list[str], repeat: int) -> tuple[float, str]:
    best, digest = float("inf"), ""
    for _ in range(repeat):
        started = time.perf_counter()
        done = subprocess.run(command, capture_output=True, check=True)
        best = min(best, time.perf_counter() - started)
        digest = hashlib.sha256(done.stdout).hexdigest()[:12]
    return best, digest


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--folder", default="build/indexed_region")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--keldra", default=shlex.join([sys.executable, "-m", "keldra_cli"]),
                        help="the command to time (default: this interpreter's keldra_cli)")
    args = parser.parse_args()
    os.makedirs(args.folder, exist_ok=True)
    forms = make(args.folder)
    print(f"--region {REGION} (25,760 bases), threshold 0, TSV to a pipe; "
          f"best of {args.repeat}\n")
    print("| input | seconds | rows (sha256) |")
    print("|---|---:|---|")
    for label, path in sorted(forms.items(), key=lambda item: item[0]):
        command = [*shlex.split(args.keldra), "scan", path, "--region", REGION, "-f", "tsv",
                   "-q", "-o", "-"]
        seconds, digest = timed(command, args.repeat)
        print(f"| {label} | {seconds:.3f} | {digest} |")
    import pysam

    started = time.perf_counter()
    for path in (forms["plain, .fai"], forms["BGZF, .fai and .gzi"]):
        with pysam.FastaFile(path) as fasta:
            fasta.fetch(region=REGION)
    print(f"\npysam FastaFile.fetch of the region, both files: "
          f"{time.perf_counter() - started:.4f} s in process")


if __name__ == "__main__":
    main()
