"""The real genomes the benchmarks run on: Klebsiella chromosomes and plasmids
from Debian's kleborate-examples, fetched by fetch_genomes.sh into build/data."""

from __future__ import annotations

import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
GENOMES = ("Klebs_HS11286", "MGH78578", "Klebs_Kp1084", "NTUH-K2044")


def fetch_genome(genome: str) -> str:
    """Path of the genome's FASTA, fetched on first use."""
    script = os.path.join(HERE, "fetch_genomes.sh")
    folder = subprocess.run(["bash", script], check=True, capture_output=True,
                            text=True).stdout.strip()
    return os.path.join(HERE, "..", folder, f"{genome}.fna")


def tiled_fasta(path: str, records, source: str | None = None, *, line: int = 60,
                mutation: float = 0.01, seed: int = 1) -> int:
    """Write `records` ((name, bases) pairs) as FASTA of `line`-base lines:
    the real sequence of `source` tiled, each copy with a fraction
    `mutation` of its bases changed, so no two tiles are alike. Returns the
    bases written."""
    import numpy

    from keldra_cli.inputs import read_records

    source = source or fetch_genome(GENOMES[0])
    real = numpy.frombuffer(b"".join(r.sequence for r in read_records(source)), numpy.uint8)
    rng = numpy.random.default_rng(seed)
    letters = numpy.frombuffer(b"ACGT", numpy.uint8)
    total = 0
    with open(path, "wb") as out:
        for name, bases in records:
            out.write(b">" + name.encode() + b"\n")
            written = 0
            while written < bases:
                tile = real[:min(len(real), bases - written)].copy()
                changed = rng.integers(0, len(tile), int(len(tile) * mutation))
                tile[changed] = letters[rng.integers(0, 4, len(changed))]
                # Lines stay whole across tiles: each tile is a multiple of a line but the last.
                cut = len(tile) - len(tile) % line if written + len(tile) < bases else len(tile)
                tile = tile[:cut]
                rows = len(tile) // line
                body = numpy.empty((rows, line + 1), numpy.uint8)
                body[:, :line] = tile[:rows * line].reshape(rows, line)
                body[:, line] = 10
                out.write(body.tobytes())
                if len(tile) % line:
                    out.write(tile[rows * line:].tobytes() + b"\n")
                written += len(tile)
            total += written
    return total


# GRCh38's chromosome sizes; with 150 small contigs about 3.1 Gb.
HUMAN_SIZES = [
    ("chr1", 248956422), ("chr2", 242193529), ("chr3", 198295559), ("chr4", 190214555),
    ("chr5", 181538259), ("chr6", 170805979), ("chr7", 159345973), ("chr8", 145138636),
    ("chr9", 138394717), ("chr10", 133797422), ("chr11", 135086622), ("chr12", 133275309),
    ("chr13", 114364328), ("chr14", 107043718), ("chr15", 101991189), ("chr16", 90338345),
    ("chr17", 83257441), ("chr18", 80373285), ("chr19", 58617616), ("chr20", 64444167),
    ("chr21", 46709983), ("chr22", 50818468), ("chrX", 156040895), ("chrY", 57227415),
    ("chrM", 16569)] + [(f"contig_{i}", 20_000 + 1_733 * i) for i in range(150)]


def human_shaped(path: str) -> str:
    """A 3.1 Gb genome of human chromosome sizes at `path`, made once."""
    if not os.path.exists(path):
        tiled_fasta(path + ".part", HUMAN_SIZES)
        os.replace(path + ".part", path)
    return path
