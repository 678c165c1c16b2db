"""How each entry point ends under address-space limits (`ulimit -v`): one
fresh process per cell, the limit set before it starts.

    python bench/memory_limits.py GENOME.fna [--bases N] [--limits MIB,MIB,...] [--threads N]

Cells: ok, MemoryError, InternalFault (the interpreter refused the result's
objects), "out of memory" / "thread" (the command's error line, the latter
when a pool thread could not start), or anything else verbatim: an exit
inside the C library or a traceback is a fault.
"""

import argparse
import os
import resource
import subprocess
import sys
import tempfile

from predict_throughput import first_record  # the same reading of the genome

SCRIPT = """
import sys, threading, keldra
sequence = open(sys.argv[1], "rb").read()
engine = keldra.Engine(6, 12)
def predict(): engine.predict(sequence)
def stream():
    for _ in engine.stream(sequence, chunk=1 << 20): pass
def on_threads(work):
    failures = []
    def run():
        try: work()
        except BaseException as error: failures.append(error)
    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads: t.start()
    for t in threads: t.join()
    if failures: raise failures[0]
{"predict": predict, "stream": stream, "stream on 4 threads": lambda: on_threads(stream)}[sys.argv[2]]()
"""


def cell(result: subprocess.CompletedProcess) -> str:
    if result.returncode == 0:
        return "ok"
    last = (result.stderr.strip().splitlines() or [f"status {result.returncode}"])[-1]
    for short, text in (("thread", "could not start"), ("out of memory", "out of memory"),
                        ("MemoryError", "MemoryError"), ("InternalFault", "InternalFault")):
        if text in last:
            return short
    return f"{last[:60]} (status {result.returncode})"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("fasta")
    parser.add_argument("--bases", type=int, default=2_000_000)
    parser.add_argument("--limits", default="150,200,300,400,500,700,1000")
    parser.add_argument("--threads", type=int, default=8)
    args = parser.parse_args()
    limits = [int(mb) for mb in args.limits.split(",")]
    keldra = os.path.join(os.path.dirname(sys.executable), "keldra")
    with tempfile.TemporaryDirectory() as work:
        raw = os.path.join(work, "sequence.txt")
        fasta = os.path.join(work, "sequence.fa")
        sequence = first_record(args.fasta)[: args.bases]
        with open(raw, "wb") as out:
            out.write(sequence)
        with open(fasta, "wb") as out:
            out.write(b">s\n" + sequence + b"\n")
        scan = [keldra, "scan", fasta, "-q", "--threads", str(args.threads), "-o"]
        rows = {f"Engine(6, 12).{name}": [sys.executable, "-c", SCRIPT, raw, name]
                for name in ("predict", "stream", "stream on 4 threads")}
        for suffix in ("bed", "bed.gz", "bw"):
            rows[f"keldra scan --threads {args.threads} -o .{suffix}"] = [
                *scan, os.path.join(work, f"out.{suffix}")]
        print(f"\nOutcome under `ulimit -v`, {len(sequence)} bases")
        print("| entry point | " + " | ".join(f"{mb} MiB" for mb in limits) + " |")
        print("|---|" + "---|" * len(limits))
        for name, command in rows.items():
            cells = []
            for mb in limits:
                def limit(mb=mb):
                    resource.setrlimit(resource.RLIMIT_AS, (mb << 20, mb << 20))
                cells.append(cell(subprocess.run(command, preexec_fn=limit, capture_output=True,
                                                 text=True, timeout=900)))
            print(f"| {name} | " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    main()
