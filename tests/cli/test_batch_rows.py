"""The native rows of run_batch against the scanner's text formats written
independently here, in Python, from Engine.predict of each whole record.

The reference is how the scanner wrote its rows before they were native:
TSV scores with repr(), the BED label and bedGraph values with '.6g', the
BED shade round(100 * log10(score)) clipped to 0..1000; BED rows sorted by
start, as tabix wants them (a window cut at a ring's origin has its piece
from 0 among the rows that start there). Set
KELDRA_ROWS_GENOME to a FASTA file to compare every row of it as well
(slow: threshold 0, every format).
"""

import math
import os
import random

import keldra
import pytest
from cli_support import example_sequence

import keldra_cli
from keldra_cli.batch import Batch, Params, Slice, context, reach, run_batch
from keldra_cli.scan import Budget, plan, scan
from keldra_cli.writers import RingRows

LAMBDA = example_sequence("lambda_virus.fa").encode()
PLASMID = example_sequence("pKPHS4.fa").encode()


class Record:
    ambiguity = {}

    def __init__(self, name, sequence):
        self.name, self.sequence = name, sequence


# Reference rows -------------------------------------------------------------

def reference_rows(kind, name, sequence, circular, params):
    p = keldra.Engine(params.mindn, params.maxdn, params.threshold, circular).predict(sequence)
    text = name.decode("utf-8", "surrogateescape")
    n = len(sequence)
    lines = []
    for start, end, score, bases, conformation in zip(p.start, p.end, p.kdscore,
                                                      p.sequence, p.conformation):
        if kind == "tsv":
            lines.append(f"{text}\t{start}\t{end}\t{score!r}\t{bases}\t{conformation}\n")
        elif kind == "bedgraph":
            value = math.log10(score) if params.log10 else score
            lines.append(f"{text}\t{start}\t{start + 1}\t{value:.6g}\n")
        elif end != start:
            shade = max(0, min(1000, round(100.0 * math.log10(score))))
            label = f"\t{score:.6g}\t{shade}\t.\n"
            if end <= n:
                pieces = [(start, end)]
            elif start:
                pieces = [(start, n), (0, min(end - n, start))]
            else:
                pieces = [(0, n)]
            lines += [(a, f"{text}\t{a}\t{b}{label}") for a, b in pieces]
    if kind == "bed":
        lines = [line for _, line in sorted(lines, key=lambda piece: piece[0])]
    return "".join(lines).encode("utf-8", "surrogateescape")


class Collected:
    """A writer's sink that keeps what it is given."""

    def __init__(self):
        self.parts = []

    def write(self, step):
        self.parts.append(step.result.text)

    def write_text(self, data):
        self.parts.append(data)

    def close(self):
        pass


def written(steps, kind):
    """The rows of the steps as a track's writer writes them."""
    sink = Collected()
    writer = RingRows(sink) if kind == "bed" else sink
    for step in steps:
        writer.write(step)
    writer.close()
    return b"".join(sink.parts)


def scanned(records, params, threads, cost):
    return written(scan([(Record(name, seq), circular) for name, seq, circular in records],
                        params, threads, cost), params.kind)


def expected(records, params):
    return b"".join(reference_rows(params.kind, name, seq, circular, params)
                    for name, seq, circular in records)


# Adversarial records: a circular record shorter than a window (its context
# repeats), a CG-rich ring junction (windows split in BED), a linear record
# with no start position, a name that is not UTF-8.
RING = b"GCGCGCAC" + PLASMID[:300] + b"ACGCGTGC"
ADVERSARIAL = [
    (b"lambda_part", LAMBDA[:900], False),
    (b"tiny_ring", b"GCGCAGT", True),
    (b"ring", RING, True),
    (b"too_short", b"ACGTACG", False),
    (b"odd\xff\tname", PLASMID[300:500], True),
    (b"cg_ring", b"CG" * 5, True),
]


@pytest.mark.parametrize("kind, log10", [("bed", False), ("bedgraph", False),
                                         ("bedgraph", True), ("tsv", False)])
@pytest.mark.parametrize("mindn, maxdn, threshold", [(2, 6, 0.0), (3, 9, 20.0), (6, 12, 1e9)])
def test_adversarial_records_every_thread_count_and_batch_size(kind, log10, mindn, maxdn,
                                                                threshold):
    params = Params(mindn, maxdn, threshold, kind, log10=log10)
    want = expected(ADVERSARIAL, params)
    if threshold == 0.0:
        assert want.count(b"\n") > 900
        if kind == "bed":
            assert b"\nring\t0\t" in want, "no wrap-split row"
    for threads, cost in ((1, None), (3, None), (8, 1), (4, 37)):
        assert scanned(ADVERSARIAL, params, threads, cost) == want, (threads, cost)


def test_every_row_of_a_real_genome():
    """Every start position of a phage genome and a plasmid, every format."""
    records = [(b"lambda", LAMBDA, False), (b"pKPHS4", PLASMID, True)]
    path = os.environ.get("KELDRA_ROWS_GENOME")
    if path:
        from keldra_cli.inputs import read_records

        records = [(r.name if isinstance(r.name, bytes) else r.name.encode(), r.sequence, False)
                   for r in read_records(path)]
    for kind, log10 in (("tsv", False), ("bed", False), ("bedgraph", False), ("bedgraph", True)):
        params = Params(6, 12, 0.0, kind, log10=log10)
        got = scanned(records, params, os.cpu_count() or 1, None)
        want = expected(records, params)
        assert got.count(b"\n") >= sum(len(s) - 23 for _, s, _ in records)
        assert got == want, kind


# Windows longer than any that can give a row ---------------------------------

@pytest.mark.parametrize("mindn, maxdn", [(2, 300), (6, 420), (299, 310), (300, 300),
                                          (305, 340), (2, 10**9)])
def test_context_capped_at_what_a_window_can_use(mindn, maxdn):
    """Rows with the capped context equal those of the whole circular record
    extended by 2 * maxdn - 1 bases, for records shorter and longer than the
    longest window; the context holds at most 599 bases beyond the slice."""
    # Long windows cost ~10 ms per position: few positions unless mindn is so
    # large that no length qualifies.
    records = [(b"ring24", PLASMID[:24], True), (b"ring7", b"GCGCAGT", True),
               (b"ring_cg", b"CGCGCGCGTA" * 3, True)]
    if mindn >= 299:
        records.append((b"ring300", PLASMID[:300], True))
    for kind in ("tsv", "bed"):
        params = Params(mindn, maxdn, 0.0, kind)
        if maxdn < 10**6:
            assert scanned(records, params, 2, 64) == expected(records, params)
        else:
            small = Params(mindn, 299, 0.0, kind)
            assert scanned(records, params, 2, 64) == expected(records, small)
    for batch, _ in plan([(Record(n, s), c) for n, s, c in records], params, Budget(2, 64)):
        for piece in batch.slices:
            assert len(piece.bases) == piece.last - piece.first + reach(mindn, maxdn) <= \
                piece.last - piece.first + 599


def test_linear_records_with_long_windows():
    for mindn, maxdn in ((5, 350), (301, 320)):
        sequence = LAMBDA[:2 * maxdn - 1 + 20]
        for kind in ("tsv", "bed"):
            params = Params(mindn, maxdn, 0.0, kind)
            records = [(b"line", sequence, False)]
            assert scanned(records, params, 3, 50) == expected(records, params)


# Batch calls directly ----------------------------------------------------------

def test_batch_of_slices_from_several_records_and_errors():
    params = Params(2, 6, 0.0, "tsv")
    extra = reach(2, 6)
    slices = (Slice(0, b"a", 40, False, 0, 10, context(LAMBDA[:40], False, 0, 10, extra)),
              Slice(0, b"a", 40, False, 10, 29, context(LAMBDA[:40], False, 10, 29, extra)),
              Slice(1, b"b", 4, False, 0, 0, b""),
              Slice(2, b"c", 9, True, 0, 9, context(RING[:9], True, 0, 9, extra)))
    result = run_batch(Batch(params, slices))
    want = (reference_rows("tsv", b"a", LAMBDA[:40], False, params)
            + reference_rows("tsv", b"c", RING[:9], True, params))
    assert result.text == want
    assert result.rows == (10, 19, 0, 9)
    bad = Slice(0, b"x", 20, False, 0, 9, b"ACGTACGTAC" + b"X" + b"A" * 9)
    with pytest.raises(ValueError, match="Invalid nucleotide"):
        run_batch(Batch(params, (bad,)))
    with pytest.raises(ValueError, match="mindn"):
        run_batch(Batch(Params(7, 6, 0.0, "bed"), slices))
    # The scanner makes every context with `context`: another size is its bug.
    short = Slice(0, b"x", 20, False, 0, 9, LAMBDA[:19])
    with pytest.raises(keldra_cli.InternalFault, match="slice context of the wrong size"):
        run_batch(Batch(params, (short,)))


def test_values_and_plot_columns_equal_predict():
    sequence = PLASMID[:800]
    whole = keldra.Engine(2, 6, 5.0, True).predict(sequence)
    for kind, log10 in (("values", False), ("values", True), ("bedgraph", True)):
        params = Params(2, 6, 5.0, kind, log10=log10, values=True, sequences=True)
        start, end, score, length, bases, conformation = [], [], [], [], [], []
        for step in scan([(Record(b"r", sequence), True)], params, 3, 100):
            for item in step.slices():
                rows, v = item.rows, item.values
                assert len(v.start) == rows
                assert v.start.dtype.name == "int64" and v.length.dtype.name == "int32"
                start += v.start.tolist()
                end += v.end.tolist()
                score += v.score.tolist()
                length += v.length.tolist()
                bases += v.sequence
                conformation += v.conformation
        assert start == list(whole.start) and end == list(whole.end)
        # Only the values kind applies log10; the plot's columns keep kdscore.
        log_applied = log10 and kind == "values"
        assert score == [math.log10(s) if log_applied else s for s in whole.kdscore]
        assert length == [(e - s) // 2 for s, e in zip(whole.start, whole.end)]
        assert bases == list(whole.sequence) and conformation == list(whole.conformation)



def test_several_kinds_in_one_batch_format_as_one_kind_each():
    """A batch asked for more kinds (`also`) gives each the text, or the
    calls, a batch of that one kind gives; the arguments it refuses."""
    from keldra_cli import _tracks

    engine = Params(2, 6, 0.0, "bed").engine
    extra = reach(2, 6)
    masked = PLASMID[:200] + b"NN" + PLASMID[200:300]
    slices = [Slice(0, b"ring", len(masked), True, 0, 150, context(masked, True, 0, 150, extra)),
              Slice(0, b"ring", len(masked), True, 150, len(masked),
                    context(masked, True, 150, len(masked), extra), opens=False),
              Slice(1, b"line", 60, False, 0, 49, context(LAMBDA[:60], False, 0, 49, extra))]
    options = dict(log10=True, mask_n=True)
    alone = {kind: _tracks.run_batch(engine, slices, kind=kind, **options)
             for kind in ("bed", "bedgraph", "tsv", "gff3", "calls")}
    assert b"ID=ring:circular" in alone["gff3"].text and alone["calls"].calls
    for kind, also in (("gff3", ["calls", "bedgraph", "tsv", "bed"]),
                       ("values", ("bed", "gff3", "calls", "bedgraph", "tsv"))):
        out = _tracks.run_batch(engine, slices, kind=kind, also=also, **options)
        assert out.texts == tuple(alone[name].text for name in also)
        assert out.calls == alone["calls"].calls and out.rows == alone["bed"].rows
        if kind != "values":
            assert out.text == alone[kind].text
    assert alone["bed"].texts == ()
    for also, error, message in (
            (("wig",), ValueError, "also must be 'bed', .* not 'wig'"),
            (("bed", "gff3", "bed"), ValueError, "also must not repeat 'bed'"),
            (("values",), ValueError, "also must not hold 'values'"),
            (("tsv",), ValueError, "also must not hold the main kind 'tsv'"),
            ("bed", TypeError, "also must be a sequence of kind names, not str"),
            (3, TypeError, "also must be a sequence")):
        with pytest.raises(error, match=message):
            _tracks.run_batch(engine, slices, kind="tsv", also=also)

def test_injected_executor_whose_batches_finish_out_of_order():
    """Any object with submit(fn, arg) -> future works; rows stay in input
    order however the batches finish."""
    import threading
    import time
    from concurrent.futures import Future

    class Shuffled:
        def __init__(self):
            self.rng = random.Random(3)
            self.submitted = 0

        def submit(self, fn, arg):
            self.submitted += 1
            future = Future()
            delay = self.rng.uniform(0, 0.01)

            def work():
                time.sleep(delay)
                future.set_result(fn(arg))

            threading.Thread(target=work).start()
            return future

    params = Params(2, 6, 0.0, "bed")
    executor = Shuffled()
    records = [(Record(name, seq), circular) for name, seq, circular in ADVERSARIAL]
    got = written(scan(records, params, 4, 50, executor), "bed")
    assert got == expected(ADVERSARIAL, params)
    assert executor.submitted > 10
