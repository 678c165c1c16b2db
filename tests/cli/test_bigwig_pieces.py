"""bigWig blocks cut where batches are scored (_tracks.bigwig_piece) give
the bytes of the same values handed to the writer one record at a time,
however the records are cut into slices and batches, whichever slices are
left out (regions), whatever the thread count, through pickle (a
cluster worker's piece), and whether the slices carry their record's number
(blocks compressed with the piece) or not (by the writer)."""

import pickle
import random
import tempfile
from types import SimpleNamespace

import numpy as np
import pytest
from cli_support import example_sequence, scan, write_fasta  # noqa: F401

from keldra_cli._tracks import BigWigFile, BigWigPiece, bigwig_piece

TILE = 16384  # bins per tile: the unit a piece encodes whole
RECORDS = [(b"long", 3 * TILE + 1234), (b"short", 900), (b"empty", 50), (b"two_tiles", 2 * TILE)]


def bigwig(feed, threads=3, bin_size=1, stat="mean"):
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as scratch:
        file = BigWigFile(out.fileno(), scratch.fileno(), threads, bin_size, stat)
        feed(file)
        file.finish()
        out.seek(0)
        return out.read()


def values_of(rng, length, density):
    starts = np.flatnonzero(rng.random(length) < density).astype(np.int64)
    return starts, rng.normal(50.0, 30.0, len(starts))


def whole_records(records):
    def feed(file):
        for name, length, starts, values, _ in records:
            file.begin_record(name, length)
            file.add(starts, values)
    return feed


def cut(rng, length, tile):
    """A record's start positions as slices [first, last): cut anywhere,
    on tile edges and one base off them; some left out, as regions do."""
    edges = {0, length}
    for _ in range(rng.integers(0, 6)):
        edge = int(rng.integers(0, length + 1))
        edges |= {edge, edge - edge % tile, min(length, edge - edge % tile + 1)}
    bounds = sorted(edges)
    spans = list(zip(bounds, bounds[1:])) or [(0, 0)]
    kept = [span for span in spans if rng.random() < 0.8] or spans[:1]
    return kept


def in_pieces(records, rng, bin_size, stat, batch_slices, pickled, numbered):
    def feed(file):
        slices = []
        for chrom, (name, length, starts, values, spans) in enumerate(records):
            for number, (first, last) in enumerate(spans):
                keep = (starts >= first) & (starts < last)
                slices.append((name, SimpleNamespace(length=length, first=first, last=last,
                                                     opens=number == 0,
                                                     closes=number == len(spans) - 1,
                                                     chrom=chrom if numbered else None),
                               starts[keep], values[keep]))
        for at in range(0, len(slices), batch_slices):
            batch = slices[at:at + batch_slices]
            piece = bigwig_piece([s for _, s, _, _ in batch], [len(v) for *_, v in batch],
                                 np.concatenate([s for _, _, s, _ in batch]),
                                 np.concatenate([v for *_, v in batch]), bin_size, stat)
            if pickled:
                piece = pickle.loads(pickle.dumps(piece))
            for name, piece_slice, _, _ in batch:
                if piece_slice.opens:
                    file.begin_record(name, piece_slice.length)
            file.append(piece)
            assert piece.taken
    return feed


@pytest.mark.parametrize("density", [1.0, 0.3, 0.002])
@pytest.mark.parametrize("bin_size, stat", [(1, "mean"), (3, "mean"), (5, "max")])
def test_pieces_give_the_bytes_of_whole_records(density, bin_size, stat):
    rng = np.random.default_rng(int(density * 1000) + bin_size)
    records = []
    for name, length in RECORDS:
        spans = cut(rng, length, TILE * bin_size)
        starts, values = values_of(rng, length, density if name != b"empty" else 0.0)
        # Only the slices' values: a region left out has none.
        inside = np.zeros(len(starts), bool)
        for first, last in spans:
            inside |= (starts >= first) & (starts < last)
        records.append((name, length, starts[inside], values[inside], spans))
    want = bigwig(whole_records(records), 1, bin_size, stat)
    for threads, batch_slices, pickled, numbered in [(1, 1, False, False), (4, 3, True, True),
                                                     (7, 100, False, True), (2, 2, True, False)]:
        got = bigwig(in_pieces(records, rng, bin_size, stat, batch_slices, pickled, numbered),
                     threads, bin_size, stat)
        assert got == want, (threads, batch_slices, pickled, numbered)


def test_pieces_refuse_what_they_cannot_hold():
    slice_ = SimpleNamespace(length=100, first=10, last=20, opens=True, closes=True, chrom=None)
    with pytest.raises(OSError, match="out of order"):
        bigwig_piece([slice_], [2], np.array([15, 12]), np.array([1.0, 2.0]), 1, "mean")
    with pytest.raises(OSError, match="out of order"):
        bigwig_piece([slice_], [1], np.array([25]), np.array([1.0]), 1, "mean")
    with pytest.raises(ValueError, match="rows"):
        bigwig_piece([slice_], [3], np.array([15]), np.array([1.0]), 1, "mean")
    with pytest.raises(ValueError, match="not the bytes of a bigWig piece"):
        BigWigPiece(b"KBWP" + bytes(40))
    piece = bigwig_piece([slice_], [1], np.array([15]), np.array([1.0]), 1, "mean")
    _, (data,) = piece.__reduce__()
    with pytest.raises(ValueError, match="not the bytes"):
        BigWigPiece(data[:-1])

    def without_record(file):
        file.append(piece)
    with pytest.raises(OSError, match="without their record"):
        bigwig(without_record)

    # Blocks compressed with another record's number than the writer's.
    tile = SimpleNamespace(length=TILE, first=0, last=TILE, opens=True, closes=True, chrom=1)
    numbered = bigwig_piece([tile], [TILE], np.arange(TILE), np.ones(TILE), 1, "mean")

    def misnumbered(file):
        file.begin_record(b"one", TILE)
        file.append(numbered)
    with pytest.raises(OSError, match="numbered for another record"):
        bigwig(misnumbered)


def test_a_scan_numbers_the_records_of_its_output(scan, write_fasta, tmp_path):
    """The planner numbers records in the order their output holds them:
    across inputs into one output, anew per input with --output-dir, and
    without the records that regions pass over; whole slices (--slice-size)
    give whole tiles, compressed with that number where they are scored."""
    lam = example_sequence("lambda_virus.fa")
    one = [("r0", lam[:20000]), ("r1", lam[20000:40000])]
    two = [("s0", lam[5000:25000]), ("s1", lam[25000:45000])]
    options = ["-f", "bigwig", "--mindn", "2", "--maxdn", "6", "--threshold", "0",
               "--slice-size", "40000", "--threads", 3, "-q"]

    def bigwig_of(*inputs, extra=()):
        out = tmp_path / f"{len(list(tmp_path.iterdir()))}.bw"
        scan(*inputs, "-o", out, *options, *extra)
        return out.read_bytes()

    paths = [write_fasta(records, name) for records, name in
             ((one, "one.fa"), (two, "two.fa"), (one + two, "both.fa"), (one[1:] + two[1:], "odd.fa"))]
    assert bigwig_of(paths[0], paths[1]) == bigwig_of(paths[2])
    regions = ["--region", "r1", "--region", "s1:1-15000"]
    assert bigwig_of(paths[2], extra=regions) == bigwig_of(paths[3], extra=regions)
    scan(paths[0], paths[1], "--output-dir", tmp_path / "out", *options)
    assert (tmp_path / "out" / "two.bw").read_bytes() == bigwig_of(paths[1])
