"""keldra and keldra_cli._tracks are one extension file: one core, one
internal-fault class per process, whichever side raises it."""

import pickle
import subprocess
import sys
from importlib import machinery, metadata

import keldra
import pytest

import keldra_cli
from keldra_cli import _tracks
from keldra_cli.batch import Slice


def fault_of(call):
    with pytest.raises(BaseException) as caught:
        call()
    return caught.value


def engine_fault():
    """keldra.Engine.predict with the interpreter refusing its first
    allocations one at a time: the result's tuples cannot be made."""
    testcapi = pytest.importorskip("_testcapi")
    engine = keldra.Engine(2, 4)
    outcomes = []
    for start in range(8):
        testcapi.set_nomemory(start, start + 1)
        try:
            engine.predict(b"ACGCGT" * 10)
            outcomes.append(None)
        except BaseException as error:  # noqa: B036 - the fault is a BaseException
            outcomes.append(error)
        finally:
            testcapi.remove_mem_hooks()
    faults = [e for e in outcomes if e is not None and not isinstance(e, MemoryError)]
    assert faults, outcomes
    return faults[0]


def test_a_scan_and_the_module_raise_one_internal_fault_class():
    engine = keldra.Engine(2, 4)
    sequence = b"ACGCGT" * 10
    positions = _tracks.start_positions(len(sequence), 4, False)
    bases = _tracks.slice_bases(sequence, False, 0, positions, _tracks.reach(2, 4))
    # A context one base short breaks the batch call's contract.
    short = [Slice(0, b"r", len(sequence), False, 0, positions, bases[:-1])]
    scan = fault_of(lambda: _tracks.run_batch(engine, short, kind="bed"))
    module = engine_fault()
    assert str(scan) == "slice context of the wrong size"
    assert str(module) == "could not allocate the Prediction columns"
    assert type(scan) is type(module) is keldra_cli.InternalFault is _tracks.internal_fault()
    assert keldra_cli.InternalFault.__bases__ == (BaseException,)
    assert not isinstance(scan, Exception)
    # Named where it is bound: a cluster worker's fault pickles to the client.
    assert type(pickle.loads(pickle.dumps(scan))) is keldra_cli.InternalFault
    assert not hasattr(keldra, "InternalFault")
    with pytest.raises(AttributeError):
        keldra_cli.NoSuchName  # noqa: B018


def test_the_installed_package_has_one_extension_file():
    suffixes = tuple(machinery.EXTENSION_SUFFIXES)
    files = [f for f in metadata.files("keldra") if f.name.endswith(suffixes)]
    assert [f.name for f in files] == [keldra.__file__.rsplit("/", 1)[-1]]
    assert _tracks.__file__ == keldra.__file__
    assert sys.modules["keldra_cli._tracks"] is _tracks
    assert type(_tracks).__name__ == "module" and _tracks.__name__ == "keldra_cli._tracks"


def test_the_scanner_module_may_be_the_first_import():
    # A fresh process in which the scanner's module is the first import.
    program = ("import sys\n"
               "from keldra_cli._tracks import run_batch, internal_fault\n"
               "import keldra, keldra_cli\n"
               "assert internal_fault() is keldra_cli.InternalFault\n"
               "print(sorted(n for n in vars(keldra) if not n.startswith('__')))\n")
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "['Engine', 'Prediction', 'PredictionIterator']\n"


def test_the_row_kinds_are_the_batch_calls_own():
    from keldra_cli.formats import FORMATS, ROW_KINDS

    assert ROW_KINDS is _tracks.ROW_KINDS
    # Every kind is some format's rows, and run_batch takes every one.
    assert set(ROW_KINDS) == {form.rows for form in FORMATS.values()}
    engine = keldra.Engine(2, 4)
    for kind in ROW_KINDS:
        assert _tracks.run_batch(engine, [], kind=kind).rows == ()
    with pytest.raises(ValueError) as caught:
        _tracks.run_batch(engine, [], kind="wig")
    assert str(caught.value) == ("kind must be 'bed', 'bedgraph', 'tsv', 'gff3', 'calls' or "
                                 "'values', not 'wig'")


def test_a_batch_crosses_as_named_records():
    engine = keldra.Engine(2, 4, 0.0, True)
    sequence = b"ACGCGTAT" * 5
    extra = _tracks.reach(2, 4)
    slices = [Slice(0, b"r", 40, True, 0, 25, _tracks.slice_bases(sequence, True, 0, 25, extra)),
              Slice(0, b"r", 40, True, 25, 40, _tracks.slice_bases(sequence, True, 25, 40, extra),
                    opens=False)]
    whole = engine.predict(sequence)
    out = _tracks.run_batch(engine, slices, kind="values", sequences=True, summary=True)
    assert type(out) is _tracks.BatchOutput and out.rows == (25, 15) and out.text == b""
    assert out.calls == ()
    columns = out.columns
    assert type(columns) is _tracks.Columns
    assert columns.start == b"".join(s.to_bytes(8, "little") for s in whole.start)
    assert columns.sequence.decode() == "".join(whole.sequence)
    first, second = out.summaries
    assert type(first) is _tracks.SliceSummary and first.best_score == max(whole.kdscore[:25])
    for digest, rows in ((first, range(25)), (second, range(25, 40))):
        bases = {b for i in rows for b in range(whole.start[i], whole.end[i])}
        assert (digest.covered, digest.max_end) == (len(bases), max(whole.end[i] for i in rows))
    # A cluster worker's result travels to its client pickled.
    assert pickle.loads(pickle.dumps(out)) == out
    calls = _tracks.run_batch(engine, slices, kind="calls")
    assert calls.columns is None and calls.summaries == () and len(calls.calls) == 2


def test_the_batch_call_refuses_what_is_not_a_slice_and_positional_options():
    engine = keldra.Engine(2, 4)
    with pytest.raises(TypeError) as caught:
        _tracks.run_batch(engine, [(b"r", 8, 0, 1, b"ACGTACGT", False, True)], kind="bed")
    assert str(caught.value) == ("slices[0] must have name, length, first, last, bases, "
                                 "circular and opens (a keldra_cli.batch.Slice), not tuple")
    with pytest.raises(TypeError) as caught:
        _tracks.run_batch(engine, [], "bed")
    assert str(caught.value) == "run_batch() takes 2 positional arguments but 3 were given"
    with pytest.raises(TypeError, match="kind"):
        _tracks.run_batch(engine, [])


@pytest.mark.parametrize("circular, first, last", [
    (False, 0, 53),   # the whole record: its own bytes object
    (False, 10, 20),
    (False, 0, 0),    # no start position, no bases
    (True, 0, 60),
    (True, 55, 60),   # past the origin, round to the record's start
])
def test_slice_bases_are_the_bases_the_windows_read(circular, first, last):
    sequence = bytes(range(65, 65 + 60))
    extra = _tracks.reach(2, 4)
    bases = _tracks.slice_bases(sequence, circular, first, last, extra)
    ring = sequence * 2
    assert bases == (ring[first:last + extra] if last > first else b"")
    assert (bases is sequence) == (first == 0 and last + extra == len(sequence))


def test_instances_give_back_their_reference_to_their_type(tmp_path):
    """Each instance of a heap type holds a reference to it, dropped when the
    instance goes: otherwise every parser or writer leaks one."""
    import os

    out = os.open(tmp_path / "out", os.O_RDWR | os.O_CREAT)
    scratch = os.open(tmp_path / "scratch", os.O_RDWR | os.O_CREAT)
    makers = [(_tracks.FastaParser, lambda: _tracks.FastaParser(0, True)),
              (_tracks.BigWigFile, lambda: _tracks.BigWigFile(out, scratch, 1, 1, "mean"))]
    try:
        for kind, make in makers:
            before = sys.getrefcount(kind)
            for _ in range(100):
                make()
            assert sys.getrefcount(kind) == before, kind.__name__
    finally:
        os.close(out)
        os.close(scratch)
