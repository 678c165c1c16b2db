"""bigWig files of `keldra scan`, read back by two independent readers
(pyBigWig and pybigtools) and, for the zoom levels, by a small parser of
the file's own zoom sections written here from the published layout."""

import math
import os
import resource
import shutil
import struct
import subprocess
import zlib

import numpy as np
import pyBigWig
import pybigtools
import pytest
from cli_support import REPO, example_sequence, keldra_command, scan, write_fasta  # noqa: F401

MINDN, MAXDN = 2, 6
# Several records: a long linear one, a linear one without start positions,
# a circular one (its windows cross the origin) and a ring shorter than a window.
RECORDS = [
    ("lambda_part", example_sequence("lambda_virus.fa")[:5000]),
    ("too_short", "ACGTACG"),
    ("plasmid_ring", example_sequence("pKPHS4.fa")[:3000]),
    ("tiny_ring", "GCGCAGT"),
]
OPTIONS = ["--mindn", MINDN, "--maxdn", MAXDN, "--circular-records", "plasmid_ring,tiny_ring"]
LENGTHS = {name: len(sequence) for name, sequence in RECORDS}


@pytest.fixture
def records_file(write_fasta):
    return write_fasta(RECORDS)


def bedgraph(text):
    """{record: [(start, end, value)]} from bedGraph text."""
    rows = {}
    for line in text.splitlines():
        name, start, end, value = line.split("\t")
        rows.setdefault(name, []).append((int(start), int(end), float(value)))
    return rows


def same_rows(got, shown):
    """A bigWig's intervals are the bedGraph's rows, their float32 values
    within the six digits the bedGraph shows."""
    got = [tuple(row) for row in got or ()]
    assert [row[:2] for row in got] == [row[:2] for row in shown]
    assert [row[2] for row in got] == pytest.approx([row[2] for row in shown], rel=5e-6)
    return got


def per_base(rows):
    """{record: array of the value at every base, NaN where none}."""
    bases = {}
    for name, length in LENGTHS.items():
        values = np.full(length, np.nan)
        for start, end, value in rows.get(name, ()):
            values[start:end] = value
        bases[name] = values
    return bases


# The bigWig layout: header, zoom headers, R-tree index, chromosome tree.
def chrom_names(data):
    at = struct.unpack_from("<Q", data, 8)[0]
    magic, _, key, _, count = struct.unpack_from("<IIIIQ", data, at)
    assert magic == 0x78CA8C91
    names = {}

    def node(offset):
        leaf, _, items = struct.unpack_from("<BBH", data, offset)
        for i in range(items):
            item = offset + 4 + i * (key + 8)
            if leaf:
                chrom_id, _ = struct.unpack_from("<II", data, item + key)
                names[chrom_id] = data[item:item + key].rstrip(b"\0").decode()
            else:
                node(struct.unpack_from("<Q", data, item + key)[0])

    node(at + 32)
    assert len(names) == count
    return names


def index_blocks(data, at):
    """(offset, size) of every block an R-tree index lists, in order."""
    assert struct.unpack_from("<I", data, at)[0] == 0x2468ACE0
    blocks = []

    def node(offset):
        leaf, _, items = struct.unpack_from("<BBH", data, offset)
        for i in range(items):
            if leaf:
                blocks.append(struct.unpack_from("<QQ", data, offset + 4 + 32 * i + 16))
            else:
                node(struct.unpack_from("<Q", data, offset + 4 + 24 * i + 16)[0])

    node(at + 48)
    return blocks


def zoom_levels(data):
    """[(reduction, [(record, start, end, count, min, max, sum, squares)])]."""
    magic, _, levels = struct.unpack_from("<IHH", data, 0)
    assert magic == 0x888FFC26
    names = chrom_names(data)
    out = []
    for level in range(levels):
        reduction, _, data_at, index_at = struct.unpack_from("<IIQQ", data, 64 + 24 * level)
        records = []
        for offset, size in index_blocks(data, index_at):
            raw = zlib.decompress(data[offset:offset + size])
            records += [(names[r[0]], *r[1:]) for r in struct.iter_unpack("<IIIIffff", raw)]
        assert struct.unpack_from("<I", data, data_at)[0] == len(records)
        out.append((reduction, records))
    return out


def expected_zoom(bases, reduction):
    """The records of a zoom level computed from the values at each base:
    one per bin of `reduction` bases that holds values, from its first
    covered base to its last."""
    records = []
    for name, values in bases.items():
        covered = np.flatnonzero(~np.isnan(values))
        for bin_ in np.unique(covered // reduction):
            where = covered[covered // reduction == bin_]
            v = values[where]
            records.append((name, int(where[0]), int(where[-1]) + 1, len(where), v.min(),
                            v.max(), math.fsum(v), math.fsum(v * v)))
    return records


BINNING = [([], 1), (["--bin-size", 10], 10), (["--bin-size", 7, "--bin-stat", "max"], 7)]


@pytest.mark.parametrize("binning, bin_size", BINNING, ids=["unbinned", "mean of 10", "max of 7"])
@pytest.mark.parametrize("threshold", [0, 20])
def test_bigwig_read_back_by_two_readers_with_its_zoom_levels(scan, records_file, tmp_path,
                                                              binning, bin_size, threshold):
    options = [*OPTIONS, "--threshold", threshold, *binning]
    bw = tmp_path / "t.bw"
    scan(records_file, "-o", bw, "--threads", 3, "--slice-size", 97, *options)
    rows = bedgraph(scan(records_file, "-f", "bedgraph", *options).stdout)
    assert rows and "too_short" not in rows
    if bin_size > 1:
        # Each bin: the mean or the maximum of the unbinned rows starting in it.
        plain = bedgraph(scan(records_file, "-f", "bedgraph", *OPTIONS, "--threshold",
                              threshold).stdout)
        stat = max if "max" in binning else lambda v: math.fsum(v) / len(v)
        for name, length in LENGTHS.items():
            bins = {}
            for start, _, value in plain.get(name, ()):
                bins.setdefault(start // bin_size, []).append(value)
            want = [(b * bin_size, min(b * bin_size + bin_size, length), stat(v))
                    for b, v in sorted(bins.items())]
            assert [r[:2] for r in rows.get(name, [])] == [w[:2] for w in want]
            assert [r[2] for r in rows.get(name, [])] == pytest.approx([w[2] for w in want],
                                                                       rel=1e-5)

    reader = pyBigWig.open(str(bw))
    other = pybigtools.open(str(bw))
    assert reader.chroms() == other.chroms() == LENGTHS
    stored = {}
    for name in LENGTHS:
        stored[name] = same_rows(reader.intervals(name), rows.get(name, []))
        assert list(other.records(name)) == stored[name]

    levels = zoom_levels(bw.read_bytes())
    assert [reduction for reduction, _ in levels] == [16 * bin_size * 4 ** k
                                                      for k in range(len(levels))]
    assert len(levels) >= 3
    bases = per_base(stored)
    for reduction, records in levels:
        expected = expected_zoom(bases, reduction)
        assert [r[:4] for r in records] == [e[:4] for e in expected]
        for got, want in zip(records, expected):
            assert got[4:6] == want[4:6]  # min and max: float32 values themselves
            assert got[6:] == pytest.approx(want[6:], rel=1e-6)
    # Summaries of whole records, as browsers ask for them, from the zoom levels.
    for name, values in bases.items():
        if np.isnan(values).all():
            continue
        mean = reader.stats(name, 0, LENGTHS[name])[0]
        assert mean == pytest.approx(np.nanmean(values), rel=1e-5)


def test_bigwig_bytes_do_not_depend_on_threads_or_batches(scan, records_file, tmp_path):
    made = []
    for number, extra in enumerate([["--threads", 1], ["--threads", 4, "--slice-size", 13],
                                    ["--threads", 7, "--slice-size", 500]]):
        out = tmp_path / f"t{number}.bw"
        scan(records_file, "-o", out, *OPTIONS, *extra)
        made.append(out.read_bytes())
    assert made[0] == made[1] == made[2]


LAMBDA = REPO / "examples" / "lambda_virus.fa"  # a bigWig of ~320 KB at threshold 0
PREVIOUS = b"the previous track\n"


def tmpfs(folder, kilobytes):
    if os.geteuid() != 0 or shutil.which("mount") is None:
        pytest.skip("mounting a tmpfs needs root")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={kilobytes}k", "tmpfs",
                              str(folder)], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.decode().strip()}")


# The disk fills while values are written, while the zoom levels are copied
# in, and while the trees and the header are written at the end.
@pytest.mark.parametrize("kilobytes", [96, 300, 340, 380])
def test_a_disk_that_fills_keeps_the_old_bigwig(tmp_path, kilobytes):
    folder = tmp_path / "small"
    folder.mkdir()
    tmpfs(folder, kilobytes)
    try:
        target = folder / "t.bw"
        target.write_bytes(PREVIOUS)
        process = subprocess.run(keldra_command() + ["scan", str(LAMBDA), "-q", "-o", str(target)],
                                 capture_output=True, text=True, timeout=120)
        assert (process.returncode, process.stderr) == (
            1, f"keldra scan: error: {target}: cannot write: no space left on device\n")
        assert target.read_bytes() == PREVIOUS
        assert [p.name for p in folder.iterdir()] == ["t.bw"]
    finally:
        subprocess.run(["umount", str(folder)], check=True)


@pytest.mark.parametrize("limit", [50_000, 250_000, 320_000])
def test_a_bigwig_past_the_file_size_limit_keeps_the_old_file(tmp_path, limit):
    """ulimit -f: the native writer's own writes fail, on every machine."""
    target = tmp_path / "t.bw"
    target.write_bytes(PREVIOUS)

    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    process = subprocess.run(keldra_command() + ["scan", str(LAMBDA), "-q", "-o", str(target)],
                             capture_output=True, text=True, timeout=120, preexec_fn=limited)
    assert (process.returncode, process.stderr) == (
        1, f"keldra scan: error: {target}: cannot write: file too large\n")
    assert target.read_bytes() == PREVIOUS
    assert [p.name for p in tmp_path.iterdir()] == ["t.bw"]


def test_many_records_fill_trees_of_several_levels(scan, write_fasta, tmp_path):
    """More records than a tree node holds (256), and names of every length
    up to the longest: the chromosome tree gets an inner level."""
    sequence = example_sequence("lambda_virus.fa")
    records = [(f"r{'x' * (i % 40)}{i}", sequence[i * 17:i * 17 + 40]) for i in range(700)]
    source = write_fasta(records)
    bw = tmp_path / "many.bw"
    scan(source, "-o", bw, *OPTIONS)
    rows = bedgraph(scan(source, "-f", "bedgraph", *OPTIONS).stdout)
    for reader in (pyBigWig.open(str(bw)), pybigtools.open(str(bw))):
        assert reader.chroms() == {name: len(seq) for name, seq in records}
    reader = pyBigWig.open(str(bw))
    for name, _ in records:
        same_rows(reader.intervals(name), rows.get(name, []))
