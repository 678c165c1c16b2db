"""Output formats of `keldra scan` on a whole bacterial genome, and the
libraries behind them.

1. The installed `keldra scan` on a ~5 Mb Klebsiella genome (Debian's
   kleborate-examples, fetched by bench/fetch_genomes.sh into build/data)
   at threshold 0 on all cores, written as bedGraph, BGZF bedGraph (.gz) and
   bigWig: wall time, peak memory and file size. The bigWig's values are
   read back and checked against the bedGraph's.
2. The bigWig libraries writing the same values (the scan's, as float32):
   pyBigWig from NumPy arrays (what the scanner does) and pybigtools from
   its iterator of (chrom, start, end, value) tuples; time, file size and
   peak memory, for the genome and for the genome four times over (memory
   that grows with the genome shows there).
3. The BGZF libraries compressing the scan's bedGraph text on one thread:
   Biopython's BgzfWriter (what the scanner uses, its blocks compressed on
   all threads) and pysam's BGZFile.

    python bench/bigwig_output.py                       # Klebs_HS11286
    python bench/bigwig_output.py --genome Klebs_Kp1084

pybigtools and pysam are only needed here (pip install pybigtools pysam);
without them their rows say so.
"""

from __future__ import annotations

import argparse
import gzip
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from genomes import GENOMES, fetch_genome  # noqa: E402


def keldra_command() -> list[str]:
    script = os.path.join(os.path.dirname(sys.executable), "keldra")
    return [script] if os.access(script, os.X_OK) else [sys.executable, "-m", "keldra_cli"]


def run_child(command: list[str]) -> tuple[float, float, str]:
    """(seconds, peak resident MB, standard output) of one child process."""
    started = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # Read before waiting, so a full pipe cannot block the child.
    out = child.stdout.read()
    err = child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - started
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode:
        sys.exit(f"failed: {' '.join(command)}\n{err.decode()}")
    return seconds, usage.ru_maxrss / 1024, out.decode()


def scan_values(path: str, folder: str) -> str:
    """The per-position scores of every record, as the bigWig writer gets
    them, saved for the library runs."""
    from keldra_cli.batch import Params
    from keldra_cli.fasta import read_records
    from keldra_cli.scan import scan

    records = [(record, False) for record in read_records(path)]
    names, lengths, starts, scores = [], [], [], []
    current = None
    for step in scan(records, Params(6, 12, 0.0, "values"), os.cpu_count() or 1):
        for piece, record, _, values in step.slices():
            if record.index != current:
                current = record.index
                names.append(record.name.decode())
                lengths.append(record.length)
                starts.append([])
                scores.append([])
            starts[-1].append(values.start)
            scores[-1].append(values.score.astype(numpy.float32))
    saved = os.path.join(folder, "values.npz")
    arrays = {}
    for i, (s, v) in enumerate(zip(starts, scores)):
        arrays[f"start{i}"] = numpy.concatenate(s)
        arrays[f"score{i}"] = numpy.concatenate(v)
    numpy.savez(saved, names=numpy.array(names), lengths=numpy.array(lengths), **arrays)
    return saved


def load(saved: str, copies: int):
    data = numpy.load(saved)
    tracks = []
    for copy in range(copies):
        for i, (name, length) in enumerate(zip(data["names"], data["lengths"])):
            label = f"{name}" if copies == 1 else f"{name}_{copy}"
            tracks.append((label, int(length), data[f"start{i}"], data[f"score{i}"]))
    return tracks


def write_pybigwig(tracks, out: str) -> None:
    import pyBigWig

    bigwig = pyBigWig.open(out, "w")
    bigwig.addHeader([(name, length) for name, length, _, _ in tracks], maxZooms=10)
    chunk = 1 << 20
    for name, _, start, score in tracks:
        for at in range(0, len(start), chunk):
            bigwig.addEntries(name, int(start[at]), values=score[at:at + chunk],
                              span=1, step=1)
    bigwig.close()


def write_pybigtools(tracks, out: str) -> None:
    import pybigtools

    def rows():
        chunk = 1 << 16
        for name, _, start, score in tracks:
            for at in range(0, len(start), chunk):
                s = start[at:at + chunk].tolist()
                yield from zip([name] * len(s), s, [p + 1 for p in s],
                               score[at:at + chunk].tolist())

    pybigtools.open(out, "w").write({name: length for name, length, _, _ in tracks}, rows())


def library_child(library: str, saved: str, copies: int, out: str) -> None:
    tracks = load(saved, copies)
    before = memory("VmRSS")
    started = time.perf_counter()
    (write_pybigwig if library == "pyBigWig" else write_pybigtools)(tracks, out)
    seconds = time.perf_counter() - started
    import pyBigWig

    reader = pyBigWig.open(out)
    same = all(numpy.array_equal(reader.values(name, 0, length, numpy=True)[start], score)
               for name, length, start, score in tracks)
    # What writing added to the peak, beyond the values already in memory.
    print(json.dumps({"seconds": seconds, "same": same, "peak": memory("VmHWM") - before}))


def memory(field: str) -> float:
    """MB of this process from /proc/self/status: VmRSS now, VmHWM the peak
    since it started (a child's rusage would also count the parent's pages
    it was forked with)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return float("nan")


def check_bigwig(bigwig: str, saved: str) -> bool:
    """The bigWig holds exactly the scan's values (as float32) at exactly
    the scan's positions, and the records' lengths as sizes."""
    import pyBigWig

    reader = pyBigWig.open(bigwig)
    tracks = load(saved, 1)
    if reader.chroms() != {name: length for name, length, _, _ in tracks}:
        return False
    for name, length, start, score in tracks:
        values = reader.values(name, 0, length, numpy=True)
        if not numpy.array_equal(values[start], score):
            return False
        if numpy.count_nonzero(~numpy.isnan(values)) != len(start):
            return False
    return True


def mb(path: str) -> str:
    return f"{os.path.getsize(path) / 1e6:,.1f} MB"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--genome", choices=GENOMES, default="Klebs_HS11286")
    parser.add_argument("--library-child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.library_child:
        library, saved, copies, out = args.library_child
        library_child(library, saved, int(copies), out)
        return

    genome = fetch_genome(args.genome)
    folder = tempfile.mkdtemp(prefix="keldra-bench-")
    keldra = keldra_command()
    print(f"{args.genome}: {os.path.getsize(genome) / 1e6:.1f} MB of FASTA, "
          f"threshold 0, maxdn 12, {os.cpu_count()} cores\n")

    print("| output | time | peak memory | file size |")
    print("|---|---:|---:|---:|")
    made = {}
    for label, name in (("bedGraph", "t.bedGraph"), ("bedGraph, BGZF (.gz)", "t.bedGraph.gz"),
                        ("bigWig", "t.bw")):
        out = os.path.join(folder, name)
        seconds, memory, _ = run_child(keldra + ["scan", genome, "-q", "-o", out])
        made[name] = out
        print(f"| {label} | {seconds:.2f} s | {memory:,.0f} MB | {mb(out)} |", flush=True)
    with gzip.open(made["t.bedGraph.gz"]) as compressed, open(made["t.bedGraph"], "rb") as plain:
        assert compressed.read() == plain.read(), "BGZF output differs from the plain"
    saved = scan_values(genome, folder)
    assert check_bigwig(made["t.bw"], saved), "bigWig differs from the scan's values"
    print("\n(the .gz output decompresses to the bedGraph; the bigWig holds the scan's "
          "values as float32 at every position)\n")

    print("| bigWig library | genome | time | memory added | file size | values read back |")
    print("|---|---|---:|---:|---:|---|")
    for library in ("pyBigWig", "pybigtools"):
        if library == "pybigtools":
            try:
                import pybigtools  # noqa: F401
            except ImportError:
                print("| pybigtools | (not installed: pip install pybigtools) | | | | |")
                continue
        for copies in (1, 4):
            out = os.path.join(folder, f"{library}{copies}.bw")
            _, _, report = run_child([sys.executable, __file__, "--library-child",
                                           library, saved, str(copies), out])
            result = json.loads(report)
            size = "1×" if copies == 1 else "4× (as 4× the records)"
            print(f"| {library} | {size} | {result['seconds']:.2f} s | {result['peak']:,.0f} MB | "
                  f"{mb(out)} | {'equal' if result['same'] else 'DIFFERENT'} |", flush=True)

    print("\n| BGZF library | time | file size |")
    print("|---|---:|---:|")
    text = open(made["t.bedGraph"], "rb").read()
    pieces = [text[at:at + 65536] for at in range(0, len(text), 65536)]
    from Bio.bgzf import BgzfWriter

    out = os.path.join(folder, "bio.gz")
    started = time.perf_counter()
    with open(out, "wb") as handle:
        writer = BgzfWriter(fileobj=handle)
        for piece in pieces:
            writer.write(piece)
        writer.close()
    print(f"| Biopython BgzfWriter | {time.perf_counter() - started:.2f} s | {mb(out)} |")
    try:
        import pysam
    except ImportError:
        print("| pysam BGZFile | (not installed: pip install pysam) | |")
    else:
        out = os.path.join(folder, "pysam.gz")
        started = time.perf_counter()
        writer = pysam.BGZFile(out, "wb")
        for piece in pieces:
            writer.write(piece)
        writer.close()
        print(f"| pysam BGZFile | {time.perf_counter() - started:.2f} s | {mb(out)} |")
    for name in os.listdir(folder):
        os.unlink(os.path.join(folder, name))
    os.rmdir(folder)


if __name__ == "__main__":
    main()
