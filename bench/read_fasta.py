"""Reading speed of FASTA input: the scanner's reader against alternatives.

Reads one genome in every compressed form (made here with gzip, bgzip, xz
and bzip2 into a temporary folder) through each reader and prints the best
of a few runs, in milliseconds and Mb/s, side by side:

    python bench/read_fasta.py [build/data/Klebs_HS11286.fna] [--repeat 5]
    python bench/read_fasta.py --flat genome.gbk [--repeat 5]

Readers: the scanner's reader with Python's gzip/lzma/bz2 and, where
installed, pysam's FastxFile with the old normalisation (plain, gzip and
BGZF only) and the same parser fed by isal's igzip, zlib-ng's gzip_ng or
xopen. With --flat, a GenBank or EMBL file (plain or gzip) through the
scanner's reader and Biopython's, with and without its feature tables.
"""

from __future__ import annotations

import argparse
import gzip
import io
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from keldra_cli import fasta, inputs

DEFAULT = Path(__file__).resolve().parents[1] / "build" / "data" / "Klebs_HS11286.fna"
FORMATS = {
    "plain": None,
    "gzip": ["gzip", "-c"],
    "bgzf": ["bgzip", "-c"],
    "xz": ["xz", "-c", "-T1"],
    "bzip2": ["bzip2", "-c"],
}


def make_forms(source: Path, folder: Path) -> dict[str, Path]:
    forms = {}
    for name, command in FORMATS.items():
        if command is None:
            forms[name] = source
            continue
        if shutil.which(command[0]) is None:
            continue
        target = folder / f"genome.{name}"
        with open(source, "rb") as data, open(target, "wb") as out:
            subprocess.run(command, stdin=data, stdout=out, check=True)
        forms[name] = target
    return forms


def read_with_parser(path: Path) -> int:
    return sum(len(r.sequence) for r in inputs.read_records(str(path)))


def read_with_pysam(path: Path) -> int:
    import pysam

    total = 0
    with pysam.FastxFile(str(path), persist=False) as handle:
        for entry in handle:
            raw = entry.sequence.encode("utf-8")
            sequence, _ = fasta.normalise(raw.replace(b"\r", b""), strict=False, label=str(path),
                                           name=entry.name.encode())
            total += len(sequence)
    return total


def with_gzip_opener(opener):
    def read(path: Path) -> int:
        saved = fasta.OPENERS["gzip"]
        fasta.OPENERS["gzip"] = opener
        try:
            return read_with_parser(path)
        finally:
            fasta.OPENERS["gzip"] = saved
    return read


def with_xopen(path: Path) -> int:
    from xopen import xopen

    saved = dict(fasta.OPENERS)
    formats = {"gzip": "gz", "xz": "xz", "bzip2": "bz2"}
    for kind, code in formats.items():
        fasta.OPENERS[kind] = lambda raw, code=code: xopen(raw, "rb", format=code)
    try:
        return read_with_parser(path)
    finally:
        fasta.OPENERS.update(saved)


def readers():
    found = {}
    try:
        import pysam  # noqa: F401

        found["pysam FastxFile (before)"] = (read_with_pysam, {"plain", "gzip", "bgzf"})
    except ImportError:
        pass
    found["stdlib gzip/lzma/bz2"] = (read_with_parser, None)
    try:
        from isal import igzip

        found["isal igzip"] = (with_gzip_opener(lambda raw: igzip.IGzipFile(fileobj=raw)),
                               {"gzip", "bgzf"})
    except ImportError:
        pass
    try:
        from zlib_ng import gzip_ng

        found["zlib-ng gzip_ng"] = (
            with_gzip_opener(lambda raw: gzip_ng.GzipNGFile(fileobj=raw, mode="rb")),
            {"gzip", "bgzf"})
    except ImportError:
        pass
    try:
        import xopen  # noqa: F401

        found["xopen"] = (with_xopen, {"gzip", "bgzf", "xz", "bzip2"})
    except ImportError:
        pass
    return found


def best_of(repeat: int, read) -> tuple[float, int]:
    best, total = float("inf"), 0
    for _ in range(repeat):
        started = time.perf_counter()
        total = read()
        best = min(best, time.perf_counter() - started)
    return best, total


def flat_table(path: Path, repeat: int) -> None:
    started = time.perf_counter()
    try:
        from Bio import SeqIO
        from Bio.GenBank.Scanner import EmblScanner, GenBankScanner
    except ImportError:
        SeqIO = None
    imported = time.perf_counter() - started
    raw = path.read_bytes()
    if raw[:2] == b"\x1f\x8b":
        raw = gzip.decompress(raw)
    form = inputs._form(raw)
    text = raw.decode("latin-1")

    def ours() -> int:
        return sum(len(r.sequence) for r in inputs.read_records(str(path)))

    readers = {"scanner's reader (from the file)": ours}
    if SeqIO is not None and form in ("genbank", "embl"):
        scanner = GenBankScanner if form == "genbank" else EmblScanner
        readers["Biopython SeqIO.parse (from memory)"] = lambda: sum(
            len(r.seq) for r in SeqIO.parse(io.StringIO(text), form))
        readers["Biopython scanner, no features (from memory)"] = lambda: sum(
            len(r.seq) for r in scanner().parse_records(io.StringIO(text), do_features=False))
    print(f"{path.name}: {form}, {len(raw) / 1e6:.1f} MB; best of {repeat} runs\n")
    print("| reader | ms | Mb of bases per s |")
    print("|---|---:|---:|")
    bases = None
    for label, read in readers.items():
        best, total = best_of(repeat, read)
        assert bases is None or total == bases, (label, total, bases)
        bases = total
        print(f"| {label} | {best * 1e3:.0f} | {total / best / 1e6:.0f} |")
    if SeqIO is not None:
        print(f"\nimporting Bio.SeqIO took {imported * 1e3:.0f} ms; {bases:,} bases")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("genome", nargs="?", type=Path, default=DEFAULT)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--flat", type=Path, metavar="FILE",
                        help="time a GenBank or EMBL file's readers instead")
    args = parser.parse_args()
    if args.flat is not None:
        flat_table(args.flat, args.repeat)
        return
    with tempfile.TemporaryDirectory() as folder:
        forms = make_forms(args.genome, Path(folder))
        bases = read_with_parser(args.genome)
        print(f"{args.genome.name}: {bases:,} bases; best of {args.repeat} runs, "
              "ms (Mb of bases per s)\n")
        print("| reader | " + " | ".join(forms) + " |")
        print("|---|" + "---:|" * len(forms))
        for label, (read, kinds) in readers().items():
            cells = []
            for kind, path in forms.items():
                if kinds is not None and kind not in kinds:
                    cells.append("–")
                    continue
                best = float("inf")
                for _ in range(args.repeat):
                    started = time.perf_counter()
                    assert read(path) == bases, (label, kind)
                    best = min(best, time.perf_counter() - started)
                cells.append(f"{best * 1e3:.0f} ({bases / best / 1e6:.0f})")
            print(f"| {label} | " + " | ".join(cells) + " |")
        sizes = ", ".join(f"{k} {os.path.getsize(p) / 1e6:.1f} MB" for k, p in forms.items())
        print(f"\nfile sizes: {sizes}")


if __name__ == "__main__":
    main()
