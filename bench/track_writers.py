"""The track writers against bedGraph to /dev/null, side by side in one run.

A 100 Mb record (the HS11286 chromosome, fetched by bench/fetch_genomes.sh,
tiled with 1 % of its bases changed in each copy) scanned at threshold 0 on
--threads threads into: bedGraph to /dev/null (scoring alone, the floor),
bigWig, BGZF bedGraph and bedGraph to a file. Each installation given
(--keldra, a venv's `keldra` command; the first is the baseline, for
example a build of main) runs every output once per repeat, interleaved, the
best of --repeats kept: seconds, the ratio to its own bedGraph to /dev/null
and to the first installation's same output. Files of the same output must
be byte for byte the same across installations (bigWig: the same values,
read back, when the compressor differs).

With --cluster, a loopback Dask cluster of 2 workers x 7 threads against a
local scan on 14 threads, to bigWig and to .bedGraph.gz, for each
installation: seconds, the cluster's speed as a fraction of local, and
whether the bytes are the same.

With --processes 15, one 15-thread process on the record against 15
one-thread processes at once on its fifteenths, to bigWig and to bedGraph
on /dev/null: the ratio of their times (the goal: within 1.05).

Last, the bigWig blocks of the HS11286 genome (the last installation's
file) compressed on one thread by zlib's level 6 (the writer before) and by
libdeflate's level 1 (now): time and size.

    python bench/track_writers.py --keldra /path/to/main/venv/bin/keldra build/venv/bin/keldra
    python bench/track_writers.py --keldra build/venv/bin/keldra --cluster --mb 20
"""

from __future__ import annotations

import argparse
import filecmp
import os
import random
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from genomes import fetch_genome  # noqa: E402

OUTPUTS = (("bedGraph to /dev/null", "/dev/null", ["-f", "bedgraph"]),
           ("bigWig", "t.bw", []),
           ("BGZF bedGraph", "t.bedGraph.gz", []),
           ("bedGraph to a file", "t.bedGraph", []))


def tiled_record(folder: str, mb: int) -> str:
    """One record of `mb` Mb: the chromosome repeated, 1 % of each copy's
    bases changed (seeded), so the copies differ as real repeats do."""
    path = os.path.join(folder, f"tiled_{mb}mb.fa")
    if os.path.exists(path):
        return path
    with open(fetch_genome("Klebs_HS11286"), "rb") as source:
        lines = source.read().split(b">")[1].split(b"\n", 1)[1]
    chromosome = bytearray(lines.replace(b"\n", b""))
    rng = random.Random(29)
    wanted, written = mb * 1_000_000, 0
    with open(path + ".part", "wb") as out:
        out.write(b">tiled\n")
        while written < wanted:
            copy = bytearray(chromosome)
            for _ in range(len(copy) // 100):
                copy[rng.randrange(len(copy))] = rng.choice(b"ACGT")
            copy = copy[:wanted - written]
            for at in range(0, len(copy), 80):
                out.write(copy[at:at + 80] + b"\n")
            written += len(copy)
    os.replace(path + ".part", path)
    return path


def run(command: list[str], env=None) -> float:
    started = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, env=env)
    return time.perf_counter() - started


def same_bigwig(a: str, b: str, window: int = 10_000_000) -> bool:
    """The same values and zoom records, read back (pyBigWig and pybigtools)
    a window at a time."""
    import numpy
    import pyBigWig
    import pybigtools

    first, second = pyBigWig.open(a), pyBigWig.open(b)
    one, two = pybigtools.open(a), pybigtools.open(b)
    if first.chroms() != second.chroms() or one.zooms() != two.zooms():
        return False
    for name, length in first.chroms().items():
        for start in range(0, length, window):
            end = min(length, start + window)
            if not numpy.array_equal(first.values(name, start, end, numpy=True),
                                     second.values(name, start, end, numpy=True), equal_nan=True):
                return False
            for zoom in one.zooms():
                if list(one.zoom_records(zoom, name, start, end)) != \
                        list(two.zoom_records(zoom, name, start, end)):
                    return False
    return True


def local_table(keldras: list[str], genome: str, folder: str, threads: int, repeats: int) -> None:
    best: dict[tuple[int, str], float] = {}
    for _ in range(repeats):
        for label, name, options in OUTPUTS:
            for number, keldra in enumerate(keldras):
                out = name if name == "/dev/null" else os.path.join(folder, f"{number}-{name}")
                seconds = run([keldra, "scan", genome, "--threshold", "0", "--threads",
                               str(threads), "-q", *options, "-o", out])
                key = (number, label)
                best[key] = min(best.get(key, seconds), seconds)
    print(f"\n{os.path.getsize(genome) / 1e6:.0f} MB FASTA, threshold 0, {threads} threads, "
          f"best of {repeats}")
    print(f"{'installation':<14}{'output':<24}{'seconds':>9}{'/ bedGraph null':>17}"
          f"{'/ first':>9}  same as first")
    for number, keldra in enumerate(keldras):
        for label, name, _ in OUTPUTS:
            seconds = best[(number, label)]
            floor = best[(number, OUTPUTS[0][0])]
            same = ""
            if number > 0 and name != "/dev/null":
                a, b = (os.path.join(folder, f"{n}-{name}") for n in (0, number))
                same = "bytes" if filecmp.cmp(a, b, shallow=False) else (
                    "values" if name.endswith(".bw") and same_bigwig(a, b) else "NO")
            print(f"{'#' + str(number):<14}{label:<24}{seconds:>9.2f}{seconds / floor:>17.3f}"
                  f"{seconds / best[(0, label)]:>9.3f}  {same}")
    for number, keldra in enumerate(keldras):
        print(f"#{number}: {keldra}")


def cluster_table(keldras: list[str], genome: str, folder: str, repeats: int) -> None:
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "cluster"))
    print("\nloopback cluster 2 workers x 7 threads against a local scan on 14 threads, "
          f"best of {repeats}")
    print(f"{'installation':<14}{'output':<16}{'local s':>9}{'cluster s':>11}"
          f"{'cluster speed':>15}  same bytes")
    for number, keldra in enumerate(keldras):
        python = os.path.join(os.path.dirname(keldra), "python")
        child = subprocess.run([python, os.path.abspath(__file__), "--cluster-child", keldra,
                                genome, folder, str(repeats)], check=True, capture_output=True,
                               text=True)
        for line in child.stdout.splitlines():
            print(f"{'#' + str(number):<14}{line}")


def cluster_child(keldra: str, genome: str, folder: str, repeats: int) -> None:
    """Runs under the installation's own interpreter: its workers import it."""
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "cluster"))
    from loopback import LoopbackCluster

    with tempfile.TemporaryDirectory(dir=folder) as work:
        cluster = LoopbackCluster(os.path.join(work, "dask"), workers=2, threads=7)
        try:
            for name in ("t.bw", "t.bedGraph.gz"):
                local, remote = os.path.join(work, "local-" + name), os.path.join(work, name)
                times = {"local": [], "cluster": []}
                for _ in range(repeats):
                    times["local"].append(run([keldra, "scan", genome, "--threshold", "0",
                                               "--threads", "14", "-q", "-o", local]))
                    times["cluster"].append(run([keldra, "scan", genome, "--threshold", "0",
                                                 "--cluster", str(cluster.scheduler_file), "-q",
                                                 "-o", remote]))
                a, b = min(times["local"]), min(times["cluster"])
                same = "yes" if filecmp.cmp(local, remote, shallow=False) else "NO"
                print(f"{name:<16}{a:>9.2f}{b:>11.2f}{a / b:>15.2f}  {same}")
        finally:
            cluster.stop()


def block_compressors(bigwig: str) -> None:
    """zlib 6 (the writer before) against libdeflate 1 (now, its zlib format)
    on one thread, on the data and zoom blocks of `bigwig`, decompressed."""
    import struct
    import zlib

    import deflate

    with open(bigwig, "rb") as file:
        data = file.read()
    blocks = []
    # Every leaf of every R-tree (data index and zoom indexes): its block.
    index_offsets = [struct.unpack_from("<Q", data, 24)[0]]
    for level in range(struct.unpack_from("<H", data, 6)[0]):
        index_offsets.append(struct.unpack_from("<Q", data, 64 + 24 * level + 16)[0])

    def leaves(node):
        leaf, _, count = struct.unpack_from("<BBH", data, node)
        for item in range(count):
            if leaf:
                offset, size = struct.unpack_from("<QQ", data, node + 4 + 32 * item + 16)
                blocks.append(zlib.decompress(data[offset:offset + size]))
            else:
                leaves(struct.unpack_from("<Q", data, node + 4 + 24 * item + 16)[0])

    for at in index_offsets:
        leaves(at + 48)
    raw = sum(map(len, blocks))
    print(f"\nbigWig blocks of {bigwig}: {len(blocks)} blocks, {raw / 1e6:.1f} MB raw, one thread")
    print(f"{'compressor':<28}{'seconds':>9}{'MB':>9}{'x zlib 6 size':>15}{'x zlib 6 time':>15}")
    rows = []
    for label, compress in (("zlib 6 (before)", lambda b: zlib.compress(b, 6)),
                            ("libdeflate 1 (now)", lambda b: deflate.zlib_compress(b, 1))):
        started = time.perf_counter()
        size = sum(len(compress(block)) for block in blocks)
        rows.append((label, time.perf_counter() - started, size))
    for label, seconds, size in rows:
        print(f"{label:<28}{seconds:>9.2f}{size / 1e6:>9.1f}{size / rows[0][2]:>15.3f}"
              f"{seconds / rows[0][1]:>15.3f}")


def fifteenths(genome: str, folder: str, parts: int) -> list[str]:
    """The record cut into `parts` records of equal length, a file each."""
    with open(genome, "rb") as file:
        sequence = b"".join(file.read().split(b"\n", 1)[1].split())
    size = -(-len(sequence) // parts)
    paths = []
    for number in range(parts):
        path = os.path.join(folder, f"part{number}.fa")
        with open(path, "wb") as out:
            piece = sequence[number * size:(number + 1) * size]
            out.write(f">part{number}\n".encode())
            for at in range(0, len(piece), 80):
                out.write(piece[at:at + 80] + b"\n")
        paths.append(path)
    return paths


def processes_table(keldras: list[str], genome: str, folder: str, parts: int,
                    repeats: int) -> None:
    """One process of `parts` threads on the record against `parts`
    one-thread processes at once, each on its share."""
    pieces = fifteenths(genome, folder, parts)
    print(f"\none process of {parts} threads against {parts} one-thread processes on "
          f"{parts}ths of the record, best of {repeats}")
    print(f"{'installation':<14}{'output':<24}{'one process':>13}{'processes':>11}{'ratio':>8}")
    for number, keldra in enumerate(keldras):
        for label, name, options in OUTPUTS[:2]:
            one, many = [], []
            for _ in range(repeats):
                out = name if name == "/dev/null" else os.path.join(folder, f"whole-{name}")
                one.append(run([keldra, "scan", genome, "--threshold", "0", "--threads",
                                str(parts), "-q", *options, "-o", out]))
                started = time.perf_counter()
                children = [subprocess.Popen(
                    [keldra, "scan", piece, "--threshold", "0", "--threads", "1", "-q", *options,
                     "-o", name if name == "/dev/null" else f"{piece}.{name}"],
                    stdout=subprocess.DEVNULL) for piece in pieces]
                if any(child.wait() for child in children):
                    raise SystemExit("a one-thread scan failed")
                many.append(time.perf_counter() - started)
            print(f"{'#' + str(number):<14}{label:<24}{min(one):>13.2f}{min(many):>11.2f}"
                  f"{min(one) / min(many):>8.3f}")


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--cluster-child":
        cluster_child(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keldra", nargs="+", required=True,
                        help="keldra commands to compare; the first is the baseline")
    parser.add_argument("--mb", type=int, default=100, help="the record's length in Mb")
    parser.add_argument("--threads", type=int, default=14)
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--cluster", action="store_true", help="also the loopback cluster")
    parser.add_argument("--processes", type=int, default=0, metavar="N",
                        help="also one N-thread process against N one-thread processes")
    parser.add_argument("--data", default=os.path.join(HERE, "..", "build", "bench-data"))
    args = parser.parse_args()
    os.makedirs(args.data, exist_ok=True)
    genome = tiled_record(args.data, args.mb)
    keldras = [os.path.abspath(k) for k in args.keldra]
    with tempfile.TemporaryDirectory(dir=args.data) as folder:
        local_table(keldras, genome, folder, args.threads, args.repeats)
        if args.cluster:
            cluster_table(keldras, genome, folder, args.repeats)
        if args.processes:
            processes_table(keldras, genome, folder, args.processes, args.repeats)
        bigwig = os.path.join(folder, "last.bw")
        run([keldras[-1], "scan", fetch_genome("Klebs_HS11286"), "--threshold", "0", "-q",
             "-o", bigwig])
        block_compressors(bigwig)


if __name__ == "__main__":
    main()
