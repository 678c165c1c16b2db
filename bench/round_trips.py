"""Calls from Python into keldra's native code per batch of `keldra scan`.

Runs the command in this process, once per format, on 5,000 contigs of 1 kb
cut from a Klebsiella chromosome (bench/fetch_genomes.sh) and on the whole
genome, and counts, through the interpreter's profiling hook on every
thread, the calls of builtins of keldra and keldra_cli._tracks (BigWigFile's
methods too) and of NumPy's frombuffer, by name. Prints per batch (one
run_batch call each) how many calls of each cross the boundary. A second
run without the hook times, in the same process, the writers' write()
(the main thread's per-slice calls) and batch._split (the columns made
into NumPy arrays per slice, on the scoring threads), against the wall
time of the whole scan.

    python bench/round_trips.py
    python bench/round_trips.py --threshold 0 --formats bigwig,bedgraph
"""

from __future__ import annotations

import argparse
import collections
import os
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from genomes import fetch_genome  # noqa: E402

from keldra_cli import batch, writers  # noqa: E402
from keldra_cli.main import main as keldra_main  # noqa: E402

FORMATS = {"bed": [], "regions": ["-f", "regions"], "gff3": ["-f", "gff3"],
           "bedgraph": ["-f", "bedgraph"], "bedgraph --bin-size 10": ["-f", "bedgraph",
                                                                       "--bin-size", "10"],
           "bigwig": ["-f", "bigwig"], "bed --summary": ["--summary", "SUMMARY"]}


def native(function) -> str | None:
    """The name of a native keldra function, or None."""
    owner = getattr(function, "__self__", None)
    module = getattr(function, "__module__", None) or getattr(owner, "__name__", None)
    if module is None and owner is not None:
        module = type(owner).__module__
    name = getattr(function, "__qualname__", None) or getattr(function, "__name__", "?")
    if module in ("keldra_cli._tracks", "keldra"):
        return name
    if name == "frombuffer":
        return "numpy.frombuffer"
    return None


def counted(argv: list[str]) -> collections.Counter:
    calls: collections.Counter = collections.Counter()
    lock = threading.Lock()

    def hook(frame, event, arg):
        if event == "c_call":
            name = native(arg)
            if name is not None:
                with lock:
                    calls[name] += 1

    threading.setprofile(hook)
    sys.setprofile(hook)
    try:
        keldra_main(argv)
    finally:
        sys.setprofile(None)
        threading.setprofile(None)
    return calls


def timed(argv: list[str]) -> tuple[float, float, float]:
    """Seconds of the scan, of every writer's write() and of batch._split."""
    spent = {"write": 0.0, "split": 0.0}
    lock = threading.Lock()

    def wrap(function, key, generator=False):
        def call(*args, **kwargs):
            started = time.perf_counter()
            try:
                out = function(*args, **kwargs)
                return list(out) if generator else out
            finally:
                with lock:
                    spent[key] += time.perf_counter() - started
        return call

    saved = [(batch, "_split", batch._split)]
    batch._split = wrap(batch._split, "split", generator=True)
    for cls in vars(writers).values():
        if isinstance(cls, type) and "write" in vars(cls):
            saved.append((cls, "write", cls.write))
            cls.write = wrap(cls.write, "write")
    started = time.perf_counter()
    try:
        keldra_main(argv)
    finally:
        for owner, name, value in saved:
            setattr(owner, name, value)
    return time.perf_counter() - started, spent["write"], spent["split"]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threshold", default="500")
    parser.add_argument("--formats", default=",".join(FORMATS))
    parser.add_argument("--threads", default="4")
    args = parser.parse_args()
    genome = fetch_genome("Klebs_HS11286")
    with open(genome, "rb") as f:
        f.readline()
        chromosome = bytearray()
        for line in f:
            if line.startswith(b">"):
                break
            chromosome += line.strip()
    folder = tempfile.mkdtemp(prefix="keldra-trips-")
    contigs = os.path.join(folder, "contigs.fa")
    with open(contigs, "wb") as out:
        for i in range(5000):
            out.write(b">contig%d\n%s\n" % (i, chromosome[i * 1000:(i + 1) * 1000]))
    print(f"threshold {args.threshold}, {args.threads} threads; native calls per batch "
          "(run_batch: 1 per batch)")
    print("| input | format | batches | slices/batch | calls/batch | scan s | write() s | "
          "_split s | by name, per batch |")
    print("|---|---|---|---|---|---|---|---|---|")
    for label, path in (("5,000 contigs", contigs), ("genome", genome)):
        for form in args.formats.split(","):
            extra = [os.path.join(folder, "summary.tsv") if a == "SUMMARY" else a
                     for a in FORMATS[form]]
            argv = ["scan", path, "-q", "-o", os.path.join(folder, "out"), "--threshold",
                    args.threshold, "--threads", args.threads, *extra]
            calls = counted(argv)
            batches = calls["run_batch"]
            slices = calls["slice_bases"]  # one per slice with start positions
            total = sum(calls.values())
            names = ", ".join(f"{name} {count / batches:.2f}"
                              for name, count in calls.most_common())
            seconds, written, split = timed(argv)
            print(f"| {label} | {form} | {batches} | {slices / batches:.1f} | "
                  f"{total / batches:.2f} | {seconds:.3f} | {written:.3f} | {split:.3f} | "
                  f"{names} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
