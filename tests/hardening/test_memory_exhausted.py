"""With the process's memory used up, every entry point fails cleanly: the
module raises MemoryError (never an exit from inside the C library, as a
thread's first C++ exception used to cause), and the console command ends
with one error line and status 1."""

import gzip
import os
import subprocess
import sys
from pathlib import Path

import pytest

HELPER = str(Path(__file__).with_name("memory_exhausted.py"))

pytestmark = pytest.mark.skipif("LD_PRELOAD" in os.environ,
                                reason="a sanitizer's allocator ignores the address-space limit")


def run_helper(*args):
    return subprocess.run([sys.executable, HELPER, *args], capture_output=True, text=True,
                          timeout=120)


@pytest.mark.parametrize("entry", ["predict", "stream", "next", "run_batch"])
@pytest.mark.parametrize("thread, outcomes", [
    ("fresh", {"MemoryError"}),
    # A thread that has called before may find what it needs already made.
    ("used", {"MemoryError", "ok"}),
])
def test_module_entry_points_raise_memory_error(entry, thread, outcomes):
    result = run_helper("module", entry, thread)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() in outcomes, result.stderr
    assert "thread-local" not in result.stderr


@pytest.fixture
def fasta(tmp_path):
    path = tmp_path / "in.fa"
    path.write_text(">r\n" + "ACGCGTTA" * 20_000 + "\n")
    return path


@pytest.mark.parametrize("output", ["out.bed", "out.bedGraph.gz"])
def test_command_that_cannot_start_its_threads_ends_in_one_line(tmp_path, fasta, output):
    # 32 MiB to spare and threads of 64 MiB stacks: not one pool thread fits.
    result = run_helper("command", "32", "64", "scan", str(fasta), "-q", "--threads", "1",
                        "-o", str(tmp_path / output))
    assert result.returncode == 1
    assert result.stderr == ("keldra scan: error: out of memory: could not start a scoring "
                             "thread (1 asked for) (try fewer --threads)\n")
    assert not (tmp_path / output).exists()


def test_command_threads_share_allocator_arenas_under_a_limit(tmp_path, fasta):
    # Two scoring and two compression threads. An allocator arena of each
    # thread's own reserves 64 MiB (128 MiB while it is placed), which is
    # what a limit ran out of first: the threads could not start.
    args = ["scan", str(fasta), "-q", "--threads", "2", "-o"]
    limited = run_helper("command", "175", "0", *args, str(tmp_path / "limited.bed.gz"))
    assert limited.returncode == 0, limited.stderr
    assert int(limited.stdout) < 100
    free = run_helper("command", "100000", "0", *args, str(tmp_path / "free.bed.gz"))
    assert free.returncode == 0, free.stderr
    rows = [gzip.decompress((tmp_path / name).read_bytes()) for name in ("limited.bed.gz", "free.bed.gz")]
    assert rows[0] == rows[1]


@pytest.mark.parametrize("args", [["-o", "OUT/t.bw"], ["-o", "OUT/t.bed", "--report", "OUT/p.html"],
                                  ["-o", "OUT/t.bed", "--summary", "OUT/s.tsv", "--plot",
                                   "OUT/p.png"]])
def test_command_whose_arrays_do_not_fit_ends_in_one_line(tmp_path, fasta, args):
    """NumPy's linear-algebra library would end the process with a line of
    its own when its buffers do not fit: the command says out of memory."""
    args = [arg.replace("OUT", str(tmp_path)) for arg in args]
    result = run_helper("command", "16", "0", "scan", str(fasta), "-q", "--threads", "1", *args)
    assert result.returncode == 1
    assert result.stderr == "keldra scan: error: out of memory: not enough memory to load NumPy\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.fa"]
