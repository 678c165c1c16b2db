"""FASTA readers of the field against the scanner's own, before choosing one.

For a large genome in plain, gzip and BGZF form, every reader reads every
record whole, each in a child process, and the table gives the seconds, Mb
of bases per second and the child's peak memory. A second table runs each
reader on the careless inputs the command's tests cover and says what it
does: an error naming the record and the position, another error, or the
file taken without a word.

    python bench/fasta_readers.py [--mb 400] [--folder DIR]

Readers: the scanner's reader (keldra_cli.inputs.read_records: the native
parser; streamed, records over 64 Mb read twice, in slices the second
time), the interpreter's reader it replaced (fasta._records), pysam's
FastxFile (streaming) and FastaFile (from its .fai and .gzi), pyfastx's
Fastx (streaming) and Fasta (its own index, built first), pyfaidx's Fasta
(its .fai). The indexes are built before the timing, as a user would have
them; pyfastx's and pysam's first build is timed apart.
"""

from __future__ import annotations

import argparse
import gzip
import json
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from genomes import tiled_fasta  # noqa: E402


def read_ours(path):
    from keldra_cli.inputs import read_records

    return sum(len(r.sequence) for r in read_records(path))


def read_streamed(path):
    """Records over 64 Mb of a plain file streamed, their bases read in 1 Mb slices."""
    from keldra_cli.inputs import read_records

    total = 0
    for record in read_records(path, context=24):
        sequence, n = record.sequence, len(record.sequence)
        if isinstance(sequence, bytes):
            total += n
            continue
        for at in range(0, n, 1 << 20):
            total += len(sequence.context(False, at, min(n, at + (1 << 20)), 0))
    return total


def read_interpreter(path):
    """The interpreter's reader the native one replaced (kept as the reference)."""
    from keldra_cli.fasta import _blocks, _records, normalise

    return sum(len(normalise(raw, strict=False, label=path, name=header)[0])
               for header, raw in _records(_blocks(path, path), path))


def read_fastx(path):
    import pysam

    with pysam.FastxFile(path, persist=False) as handle:
        return sum(len(entry.sequence) for entry in handle)


def read_fastafile(path):
    import pysam

    with pysam.FastaFile(path) as handle:
        return sum(len(handle.fetch(name)) for name in handle.references)


def read_pyfastx_stream(path):
    import pyfastx

    return sum(len(sequence) for _, sequence in pyfastx.Fastx(path))


def read_pyfastx_index(path):
    import pyfastx

    fasta = pyfastx.Fasta(path)
    return sum(len(record.seq) for record in fasta)


def read_pyfaidx(path):
    import pyfaidx

    with pyfaidx.Fasta(path, sequence_always_upper=True) as fasta:
        return sum(len(fasta[name][:].seq) for name in fasta.keys())


READERS = {
    "scanner's reader": (read_ours, {"plain", "gzip", "bgzf"}),
    "scanner's reader, streamed": (read_streamed, {"plain"}),
    "interpreter reader (reference)": (read_interpreter, {"plain", "gzip", "bgzf"}),
    "pysam FastxFile": (read_fastx, {"plain", "gzip", "bgzf"}),
    "pysam FastaFile (.fai/.gzi)": (read_fastafile, {"plain", "bgzf"}),
    "pyfastx Fastx": (read_pyfastx_stream, {"plain", "gzip", "bgzf"}),
    "pyfastx Fasta (index)": (read_pyfastx_index, {"plain", "gzip", "bgzf"}),
    "pyfaidx Fasta (.fai)": (read_pyfaidx, {"plain", "bgzf"}),
}


def child(label: str, path: str) -> None:
    read = READERS[label][0]
    started = time.perf_counter()
    bases = read(path)
    seconds = time.perf_counter() - started
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"bases": bases, "seconds": seconds, "peak": peak}))


def run_child(label: str, path: str) -> dict:
    done = subprocess.run([sys.executable, __file__, "--child", label, path],
                          capture_output=True, text=True)
    if done.returncode:
        return {"error": done.stderr.strip().splitlines()[-1]}
    return json.loads(done.stdout)


def make_forms(folder: str, mb: int) -> dict[str, str]:
    plain = os.path.join(folder, "genome.fa")
    sizes = [("chr1", mb * 625_000), ("chr2", mb * 250_000), ("chr3", mb * 125_000)]
    tiled_fasta(plain, sizes)
    forms = {"plain": plain}
    for kind, command in (("gzip", ["gzip", "-c", "-1"]), ("bgzf", ["bgzip", "-c", "-@4"])):
        target = os.path.join(folder, f"genome.{kind}.fa.gz")
        with open(plain, "rb") as data, open(target, "wb") as out:
            subprocess.run(command, stdin=data, stdout=out, check=True)
        forms[kind] = target
    return forms


def build_indexes(forms: dict[str, str]) -> None:
    import pysam

    for kind, path in forms.items():
        if kind != "gzip":
            started = time.perf_counter()
            pysam.faidx(path)
            print(f"pysam faidx {kind}: {time.perf_counter() - started:.2f} s")
        started = time.perf_counter()
        subprocess.run([sys.executable, "-c", "import pyfastx, sys; pyfastx.Fasta(sys.argv[1])",
                        path], check=True)
        print(f"pyfastx index {kind}: {time.perf_counter() - started:.2f} s")


# Careless inputs: (case, file bytes, the record and the 1-based position a
# good message names, or None). Empty records and names seen twice are the
# scan's policy (warned about, or refused), not the reader's.
def faults() -> list[tuple[str, bytes, tuple | None]]:
    good = b">one\n" + b"ACGT" * 30 + b"\n"
    text = b">one\nACGTACGTAC\nACGTXCGTAC\n>two\nACGT\n"
    return [
        ("invalid base X", text, ("one", 15)),
        ("byte 0xe9 in sequence", b">one\nACGT\xe9ACGT\n", ("one", 5)),
        ("text before the first record", b"ACGT\n" + good, None),
        ("no name after '>'", b">\nACGT\n", None),
        ("FASTQ given", b"@r1\nACGT\n+\nIIII\n", None),
        ("truncated gzip",
         gzip.compress(b">one\n" + bytes(random.Random(1).choices(b"ACGT", k=9000)))[:1500], None),
    ]


def fault_child(label: str, path: str) -> None:
    read = READERS[label][0]
    try:
        bases = read(path)
        print(f"taken: {bases} bases")
    except BaseException as error:  # noqa: BLE001 - what each reader raises is the point
        print(f"{type(error).__name__}: {str(error).splitlines()[0] if str(error) else ''}")


def fault_table(folder: str) -> None:
    print("\n| reader | " + " | ".join(case for case, _, _ in faults()) + " |")
    print("|---|" + "---|" * len(faults()))
    for label in READERS:
        cells = []
        for case, data, expected in faults():
            path = os.path.join(folder, "fault.fa" + (".gz" if data[:2] == b"\x1f\x8b" else ""))
            for stale in (path + ".fai", path + ".fxi", path + ".gzi"):
                if os.path.exists(stale):
                    os.remove(stale)
            with open(path, "wb") as out:
                out.write(data)
            done = subprocess.run([sys.executable, __file__, "--fault", label, path],
                                  capture_output=True, text=True, timeout=60)
            said = (done.stdout.strip() or done.stderr.strip().splitlines()[-1:][0]
                    if done.stdout.strip() or done.stderr.strip() else f"exit {done.returncode}")
            if said.startswith("taken"):
                cells.append("taken silently")
            elif expected and expected[0] in said and str(expected[1]) in said:
                cells.append("error: record and position")
            else:
                cells.append("error: " + said.replace(path, "FILE")[:60].replace("|", "/"))
            os.remove(path)
        print(f"| {label} | " + " | ".join(cells) + " |")


def main() -> None:
    if sys.argv[1:2] == ["--child"]:
        child(sys.argv[2], sys.argv[3])
        return
    if sys.argv[1:2] == ["--fault"]:
        fault_child(sys.argv[2], sys.argv[3])
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mb", type=int, default=400, help="genome size in Mb")
    parser.add_argument("--folder", help="where to make the files (default: a temporary one)")
    parser.add_argument("--faults", action="store_true", help="only the table of faults")
    parser.add_argument("--readers", help="only the readers whose names hold one of these "
                        "comma-separated words")
    args = parser.parse_args()
    folder = args.folder or tempfile.mkdtemp(prefix="fasta_readers.")
    try:
        if args.faults:
            fault_table(folder)
            return
        forms = make_forms(folder, args.mb)
        build_indexes(forms)
        print(f"\n{args.mb} Mb in 3 records; seconds, Mb of bases per s, peak memory MB\n")
        print("| reader | " + " | ".join(forms) + " |")
        print("|---|" + "---:|" * len(forms))
        for label, (_, kinds) in READERS.items():
            if args.readers and not any(w in label for w in args.readers.split(",")):
                continue
            cells = []
            for kind, path in forms.items():
                if kind not in kinds:
                    cells.append("–")
                    continue
                got = run_child(label, path)
                if "error" in got:
                    cells.append(got["error"][:40])
                    continue
                assert got["bases"] == args.mb * 1_000_000, (label, kind, got)
                cells.append(f"{got['seconds']:.2f} s, {got['bases'] / got['seconds'] / 1e6:.0f}"
                             f", {got['peak'] / 1e6:.0f} MB")
            print(f"| {label} | " + " | ".join(cells) + " |")
        fault_table(folder)
    finally:
        if not args.folder:
            shutil.rmtree(folder)


if __name__ == "__main__":
    main()
