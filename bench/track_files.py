"""Track files of `keldra scan` against plain bedGraph, and the libraries
that could write them, side by side in one run.

1. The installed `keldra scan` on a ~5 Mb Klebsiella genome (Debian's
   kleborate-examples, fetched by bench/fetch_genomes.sh into build/data)
   at threshold 0 on all cores: bedGraph, BGZF bedGraph (.gz) and bigWig,
   best of --repeats runs: time, its ratio to bedGraph, peak memory, size.
   The .gz must decompress to the bedGraph, the bigWig hold its values.
2. The same bytes again: three runs on all threads and one on a single
   thread must give identical .gz and identical .bw files.
3. bigWig writers given the same values (the scan's, as float32), each in
   a child process: keldra's native writer, figwig, pybigtools and
   pyBigWig: time, peak memory added, file size, values read back.
4. BGZF compressors on the scan's bedGraph text, one thread, blocks of
   0xFF00 bytes: zlib 6 (what the scanner used before), libdeflate 1
   (what it uses now) and ISA-L 1, and whether each gives the same bytes
   for the same text in every process and thread.
5. A synthetic genome of 500 Mb (the genome's real sequence tiled into
   records of 250, 150 and 100 Mb; --scale shrinks it): bedGraph (to
   /dev/null) against bigWig (to a file), time and peak memory of the whole
   command, extrapolated to 3.1 Gb.

    python bench/track_files.py                    # all of it (the last part takes minutes)
    python bench/track_files.py --scale 0.1        # a 50 Mb synthetic genome
    python bench/track_files.py --skip-synthetic

figwig, pybigtools, pyBigWig and isal are needed only here and in the
tests (pip install figwig pybigtools pyBigWig isal); without one its row
says so.
"""

from __future__ import annotations

import argparse
import gzip
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time
import zlib

import numpy

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from genomes import GENOMES, fetch_genome  # noqa: E402

SYNTHETIC_MB = (250, 150, 100)
HUMAN = 3.1e9


def keldra_command() -> list[str]:
    script = os.path.join(os.path.dirname(sys.executable), "keldra")
    return [script] if os.access(script, os.X_OK) else [sys.executable, "-m", "keldra_cli"]


def child_output(command: list[str]) -> str:
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode:
        sys.exit(f"failed: {' '.join(command)}\n{done.stderr}")
    return done.stdout


# Runs a command and prints its peak resident KB: the command's own, from
# a process far smaller than this one (a child's peak counts the pages of
# the process it was forked from, until it execs).
PEAK = ("import os, resource, sys\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    os.execvp(sys.argv[1], sys.argv[1:])\n"
        "_, status, usage = os.wait4(pid, 0)\n"
        "print(usage.ru_maxrss, file=sys.stderr)\n"
        "sys.exit(os.waitstatus_to_exitcode(status))\n")


def timed(command: list[str]) -> tuple[float, float]:
    """(seconds, peak MB of the whole command: every process it waited for)."""
    started = time.perf_counter()
    done = subprocess.run([sys.executable, "-c", PEAK, *command], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    seconds = time.perf_counter() - started
    if done.returncode:
        sys.exit(f"failed: {' '.join(command)}\n{done.stderr}")
    return seconds, int(done.stderr.split()[-1]) / 1024


def mb(path: str) -> str:
    return f"{os.path.getsize(path) / 1e6:,.1f} MB"


def digest(path: str) -> str:
    with open(path, "rb") as handle:
        return hashlib.sha256(handle.read()).hexdigest()[:16]


def scan_values(path: str, folder: str) -> str:
    """The per-position scores of every record, as float32, saved for the
    library runs."""
    from keldra_cli.inputs import read_records
    from keldra_cli.parameters import Params
    from keldra_cli.scan import scan

    records = [(record, False) for record in read_records(path)]
    names, lengths, starts, scores = [], [], [], []
    current = None
    for step in scan(records, Params(6, 12, 0.0, "values"), os.cpu_count() or 1):
        for _piece, record, _, values in step.slices():
            if record.index != current:
                current = record.index
                names.append(record.name.decode())
                lengths.append(record.length)
                starts.append([])
                scores.append([])
            starts[-1].append(values.start)
            scores[-1].append(values.score)
    saved = os.path.join(folder, "values.npz")
    arrays = {}
    for i, (s, v) in enumerate(zip(starts, scores)):
        arrays[f"start{i}"] = numpy.concatenate(s)
        arrays[f"score{i}"] = numpy.concatenate(v)
    numpy.savez(saved, names=numpy.array(names), lengths=numpy.array(lengths), **arrays)
    return saved


def load(saved: str):
    data = numpy.load(saved)
    return [(str(name), int(length), data[f"start{i}"], data[f"score{i}"])
            for i, (name, length) in enumerate(zip(data["names"], data["lengths"]))]


def write_native(tracks, out: str, threads: int) -> None:
    from keldra_cli._tracks import BigWigFile

    with open(out, "w+b") as target, tempfile.TemporaryFile(dir=os.path.dirname(out)) as scratch:
        writer = BigWigFile(target.fileno(), scratch.fileno(), threads, 1, "mean")
        for name, length, start, score in tracks:
            writer.begin_record(name.encode(), length)
            for at in range(0, len(start), 1 << 16):  # as batches come
                writer.add(start[at:at + (1 << 16)], score[at:at + (1 << 16)])
        writer.finish()


def write_figwig(tracks, out: str, threads: int) -> None:
    """Windows of 65,536 bases, NaN where a base has no value: its fastest
    form (fixedStep sections), as a scan's dense batches would give them."""
    import figwig

    width = 1 << 16
    with figwig.BigWigWriter(out, [(n, length) for n, length, _, _ in tracks],
                             n_jobs=threads) as writer:
        for name, length, start, score in tracks:
            windows = -(-length // width)
            dense = numpy.full(windows * width, numpy.nan, dtype=numpy.float32)
            dense[start] = score
            writer.write(name, numpy.arange(windows) * width, dense.reshape(windows, width),
                         missing=numpy.nan)


def write_pybigtools(tracks, out: str, threads: int) -> None:
    import pybigtools

    def rows():
        for name, _, start, score in tracks:
            s = start.tolist()
            yield from zip([name] * len(s), s, [p + 1 for p in s],
                           score.astype(numpy.float32).tolist())

    pybigtools.open(out, "w").write({name: length for name, length, _, _ in tracks}, rows())


def write_pybigwig(tracks, out: str, threads: int) -> None:
    import pyBigWig

    bigwig = pyBigWig.open(out, "w")
    bigwig.addHeader([(name, length) for name, length, _, _ in tracks], maxZooms=10)
    for name, _, start, score in tracks:
        for at in range(0, len(start), 1 << 20):
            bigwig.addEntries(name, int(start[at]), values=score[at:at + (1 << 20)],
                              span=1, step=1)
    bigwig.close()


LIBRARIES = {"keldra native": write_native, "figwig": write_figwig,
             "pybigtools": write_pybigtools, "pyBigWig": write_pybigwig}
MODULES = {"keldra native": "keldra_cli", "figwig": "figwig", "pybigtools": "pybigtools",
           "pyBigWig": "pyBigWig"}


def library_child(library: str, saved: str, out: str, threads: int) -> None:
    __import__(MODULES[library])  # its import is not part of the time
    tracks = load(saved)
    # A first small file: kernels compiled on first use (figwig's) are not timed.
    small = [(name, length, start[:4096], score[:4096]) for name, length, start, score in tracks]
    LIBRARIES[library](small, out, threads)
    before = memory("VmRSS")
    started = time.perf_counter()
    LIBRARIES[library](tracks, out, threads)
    seconds = time.perf_counter() - started
    print(json.dumps({"seconds": seconds, "peak": memory("VmHWM") - before}))


def memory(field: str) -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return float("nan")


def same_values(bigwig: str, saved: str) -> bool:
    """Exactly the scan's values as float32, at exactly its positions, and
    the records' lengths as sizes (read with pyBigWig, else pybigtools)."""
    tracks = load(saved)
    try:
        import pyBigWig

        reader = pyBigWig.open(bigwig)
        values_of = lambda name, length: reader.values(name, 0, length, numpy=True)  # noqa: E731
    except ImportError:
        import pybigtools

        reader = pybigtools.open(bigwig)
        values_of = lambda name, length: reader.values(name, 0, length, missing=numpy.nan)  # noqa: E731
    if dict(reader.chroms()) != {name: length for name, length, _, _ in tracks}:
        return False
    for name, length, start, score in tracks:
        values = values_of(name, length)
        if not numpy.array_equal(values[start], score.astype(numpy.float32)):
            return False
        if numpy.count_nonzero(~numpy.isnan(values)) != len(start):
            return False
    return True


def bgzf(text: bytes, compress) -> bytes:
    out = bytearray()
    for at in range(0, len(text), 0xFF00):
        piece = text[at:at + 0xFF00]
        body = compress(piece)
        out += bytes.fromhex("1f8b08040000000000ff060042430200")
        out += (18 + len(body) + 8 - 1).to_bytes(2, "little") + body
        out += zlib.crc32(piece).to_bytes(4, "little") + len(piece).to_bytes(4, "little")
    return bytes(out)


def compressors():
    def zlib6(data):
        packer = zlib.compressobj(6, zlib.DEFLATED, -15)
        return packer.compress(data) + packer.flush()

    found = {"zlib 6 (before)": zlib6}
    try:
        import deflate

        found["libdeflate 1 (now)"] = lambda data: deflate.deflate_compress(data, 1)
    except ImportError:
        found["libdeflate 1 (now)"] = None
    try:
        from isal import isal_zlib

        found["ISA-L 1"] = lambda data: isal_zlib.compress(data, 1, wbits=-15)
    except ImportError:
        found["ISA-L 1"] = None
    return found


def compressor_child(label: str, saved: str, threads: int) -> None:
    """A digest of every block of the text compressed on `threads` threads,
    in tasks of 16 blocks as the scanner hands them out."""
    from concurrent.futures import ThreadPoolExecutor

    compress = compressors()[label]
    text = open(saved, "rb").read()
    tasks = [text[at:at + 16 * 0xFF00] for at in range(0, len(text), 16 * 0xFF00)]
    with ThreadPoolExecutor(threads) as pool:
        blocks = pool.map(lambda task: bgzf(task, compress), tasks)
        print(hashlib.sha256(b"".join(blocks)).hexdigest()[:16])


def synthetic_genome(source: str, folder: str, scale: float) -> tuple[str, int]:
    """Records of 250, 150 and 100 Mb (times `scale`) of the genome's real
    sequence, tiled; returns the FASTA and its bases."""
    from keldra_cli.inputs import read_records

    sequence = b"".join(record.sequence for record in read_records(source))
    path = os.path.join(folder, "synthetic.fa")
    total = 0
    with open(path, "wb") as out:
        for number, size in enumerate(SYNTHETIC_MB):
            bases = int(size * 1e6 * scale)
            out.write(f">synthetic_{number + 1}\n".encode())
            written = 0
            while written < bases:
                piece = sequence[:bases - written]
                for at in range(0, len(piece), 80):
                    out.write(piece[at:at + 80] + b"\n")
                written += len(piece)
            total += bases
    return path, total


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--genome", choices=GENOMES, default="Klebs_HS11286")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--scale", type=float, default=1.0,
                        help="size of the synthetic genome as a fraction of 500 Mb")
    parser.add_argument("--skip-synthetic", action="store_true")
    parser.add_argument("--library-child", nargs=4, help=argparse.SUPPRESS)
    parser.add_argument("--compressor-child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.compressor_child:
        label, saved, threads = args.compressor_child
        compressor_child(label, saved, int(threads))
        return
    if args.library_child:
        library, saved, out, threads = args.library_child
        library_child(library, saved, out, int(threads))
        return

    genome = fetch_genome(args.genome)
    # Beside the genomes, in build/ (the synthetic genome and its bigWig take gigabytes).
    folder = tempfile.mkdtemp(prefix="keldra-bench-", dir=os.path.join(HERE, "..", "build"))
    keldra = keldra_command()
    cores = os.cpu_count() or 1
    print(f"{args.genome}: {os.path.getsize(genome) / 1e6:.1f} MB of FASTA, threshold 0, "
          f"(mindn, maxdn) = (6, 12), {cores} cores, load {os.getloadavg()[0]:.1f}\n")

    print(f"| output | time (best of {args.repeats}) | × bedGraph | peak memory | file size |")
    print("|---|---:|---:|---:|---:|")
    made, base = {}, None
    for label, name in (("bedGraph", "t.bedGraph"), ("bedGraph, BGZF (.gz)", "t.bedGraph.gz"),
                        ("bigWig", "t.bw")):
        out = os.path.join(folder, name)
        runs = [timed(keldra + ["scan", genome, "-q", "-o", out]) for _ in range(args.repeats)]
        seconds, peak = min(runs)[0], max(r[1] for r in runs)
        base = base or seconds
        made[name] = out
        print(f"| {label} | {seconds:.2f} s | {seconds / base:.2f} | {peak:,.0f} MB | {mb(out)} |",
              flush=True)
    with gzip.open(made["t.bedGraph.gz"]) as compressed, open(made["t.bedGraph"], "rb") as plain:
        assert compressed.read() == plain.read(), "BGZF output differs from the plain"
    saved = scan_values(genome, folder)
    assert same_values(made["t.bw"], saved), "bigWig differs from the scan's values"
    text = open(made["t.bedGraph"], "rb").read()
    before = len(bgzf(text, compressors()["zlib 6 (before)"]))
    print(f"\n(.gz: {os.path.getsize(made['t.bedGraph.gz']) / before:.3f} × the size zlib 6 "
          "gave; it decompresses to the bedGraph; the bigWig holds the scan's values)\n")

    print("| same bytes | runs | identical |")
    print("|---|---|---|")
    for name in ("t.bedGraph.gz", "t.bw"):
        out = os.path.join(folder, "again" + name[1:])
        digests = {digest(made[name])}
        for threads in (cores, cores, 1):
            timed(keldra + ["scan", genome, "-q", "--threads", str(threads), "-o", out])
            digests.add(digest(out))
        print(f"| {name[2:]} | 3 × {cores} threads, 1 × 1 thread | "
              f"{'yes' if len(digests) == 1 else 'NO: ' + ', '.join(sorted(digests))} |",
              flush=True)

    print(f"\n| bigWig writer, same values, {cores} threads | time | memory added | file size | "
          "values read back |")
    print("|---|---:|---:|---:|---|")
    for library in LIBRARIES:
        try:
            __import__(MODULES[library])
        except ImportError:
            print(f"| {library} | (not installed) | | | |")
            continue
        out = os.path.join(folder, f"{library.replace(' ', '_')}.bw")
        report = child_output([sys.executable, __file__, "--library-child", library, saved,
                               out, str(cores)])
        result = json.loads(report)
        print(f"| {library} | {result['seconds']:.2f} s | {result['peak']:,.0f} MB | {mb(out)} | "
              f"{'equal' if same_values(out, saved) else 'DIFFERENT'} |", flush=True)

    print("\n| BGZF compressor | time, one thread | size | × zlib 6 | "
          f"same bytes in 6 processes of {cores} threads |")
    print("|---|---:|---:|---:|---|")
    for label, compress in compressors().items():
        if compress is None:
            print(f"| {label} | (not installed) | | | |")
            continue
        started = time.perf_counter()
        size = len(bgzf(text, compress))
        seconds = time.perf_counter() - started
        digests = {child_output([sys.executable, __file__, "--compressor-child", label,
                                 made["t.bedGraph"], str(cores)]).strip() for _ in range(6)}
        print(f"| {label} | {seconds:.2f} s | {size / 1e6:,.1f} MB | {size / before:.3f} | "
              f"{'yes' if len(digests) == 1 else f'NO: {len(digests)} different files'} |",
              flush=True)
    del text

    if not args.skip_synthetic:
        path, bases = synthetic_genome(genome, folder, args.scale)
        print(f"\nSynthetic genome: {bases / 1e6:,.0f} Mb in records of "
              f"{', '.join(f'{s * args.scale:g}' for s in SYNTHETIC_MB)} Mb, threshold 0, "
              f"{cores} threads, load {os.getloadavg()[0]:.1f}\n")
        print("| output | time | × bedGraph | peak memory | extrapolated to 3.1 Gb |")
        print("|---|---:|---:|---:|---:|")
        base = None
        for label, target in (("bedGraph (to /dev/null)", os.devnull),
                              ("bigWig", os.path.join(folder, "synthetic.bw"))):
            seconds, peak = timed(keldra + ["scan", path, "-q", "-o", target,
                                            *(["-f", "bedgraph"] if target == os.devnull else [])])
            base = base or seconds
            print(f"| {label} | {seconds:.1f} s | {seconds / base:.2f} | {peak:,.0f} MB | "
                  f"{seconds * HUMAN / bases / 60:.1f} min |", flush=True)
        print(f"\n(bigWig: {mb(os.path.join(folder, 'synthetic.bw'))})")
    for name in os.listdir(folder):
        os.unlink(os.path.join(folder, name))
    os.rmdir(folder)


if __name__ == "__main__":
    main()
