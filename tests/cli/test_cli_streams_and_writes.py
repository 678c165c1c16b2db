"""`keldra scan` where the streams, the disk or the user's timing are
careless: closed or full standard streams, writes that fail, Ctrl-C before
the scan has begun, SIGKILL in the middle. Never a success status on a
damaged file, one line on standard error, nothing left behind."""

import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import time

import pytest
from cli_support import EXAMPLES, keldra_command, long_genome, temporary_holds_rows  # noqa: F401 - a fixture

LAMBDA = EXAMPLES / "lambda_virus.fa"
PREVIOUS = b"previous track\n"
# Lambda at threshold 0: 48,479 rows, about a megabyte of bedGraph.
DENSE = ["--threshold", "0", "-f", "bedgraph", "-q"]


def shell(command, **kwargs):
    """`command` run by sh with `keldra` standing for the command under test."""
    keldra = " ".join(f"'{part}'" for part in keldra_command())
    return subprocess.run(["sh", "-c", command.replace("keldra ", keldra + " ", 1)],
                          capture_output=True, timeout=120, **kwargs)


@pytest.fixture(scope="module")
def dense_track():
    """The dense track as a scan with every stream open writes it."""
    return subprocess.run(keldra_command() + ["scan", str(LAMBDA), *DENSE],
                          capture_output=True, check=True, timeout=120).stdout


# (case, shell command, status, the line on standard error or None for
# nothing, whether standard output holds the whole track). {input} is the
# input, {out} a file in the test's folder.
STREAM_CASES = [
    ("standard error closed", "keldra scan {input} {dense} 2>&-", 0, None, True),
    ("standard error full", "keldra scan {input} {dense} 2>/dev/full", 0, None, True),
    ("standard error closed, an error", "keldra scan nosuch.fa 2>&-", 1, None, False),
    ("standard output closed", "keldra scan {input} {dense} >&-", 1,
     "keldra scan: error: standard output is closed: give -o FILE", False),
    ("standard output closed, -o given", "keldra scan {input} {dense} -o {out} >&-", 0, None,
     False),
    ("standard input closed", "keldra scan - {dense} <&-", 1,
     "keldra scan: error: <stdin>: cannot read: standard input is closed", False),
    ("standard output full", "keldra scan {input} {dense} >/dev/full", 1,
     "keldra scan: error: standard output: cannot write: no space left on device", False),
]


@pytest.mark.parametrize("case, command, status, line, whole", STREAM_CASES,
                         ids=[case[0] for case in STREAM_CASES])
def test_closed_and_full_standard_streams(tmp_path, dense_track, case, command, status,
                                          line, whole):
    out = tmp_path / "out.bedGraph"
    process = shell(command.format(input=LAMBDA, dense=" ".join(DENSE), out=out),
                    cwd=tmp_path)
    stderr = process.stderr.decode()
    assert process.returncode == status, stderr
    assert stderr == ("" if line is None else line + "\n")
    if whole:
        assert process.stdout == dense_track
    elif "{out}" in command:
        assert out.read_bytes() == dense_track
    else:
        assert b"keldra" not in process.stdout  # no message ever goes into the track
    assert sorted(p.name for p in tmp_path.iterdir()) == (["out.bedGraph"]
                                                          if "{out}" in command else [])


FAULTS = {
    # A write that fails once a few blocks are written (the tracks are
    # written natively, below io.FileIO): the file size limit, whose signal
    # the interpreter ignores.
    "write": None,
    "close": ("def close(self):\n"
              "    super().close()\n"
              "    raise OSError(errno.EIO, 'Input/output error')\n",
              "input/output error"),
}


@pytest.mark.parametrize("anonymous", [True, False], ids=["anonymous", "named"])
@pytest.mark.parametrize("fault", ["write", "close", "fsync", "rename"])
@pytest.mark.parametrize("name", ["out.bedGraph", "out.bedGraph.gz"])
def test_a_failed_write_keeps_the_old_file(tmp_path, fault, anonymous, name):
    """Faults injected below the output file, at the operating system's
    calls, so they happen on every machine."""
    target = tmp_path / name
    target.write_bytes(PREVIOUS)
    target.chmod(0o640)
    program = ["import errno, io, os, sys, types", "import keldra_cli.output as output"]
    if fault == "write":
        program.append("import resource; resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))")
        reason = "file too large"
    elif fault in FAULTS:
        body = FAULTS[fault][0].replace("\n", "\n    ")
        program += [f"class Failing(io.FileIO):\n    {body}",
                    "output.io = types.SimpleNamespace(FileIO=Failing)"]
        reason = FAULTS[fault][1]
    else:
        call = {"fsync": "fsync", "rename": "replace"}[fault]
        program += ["def failing(*args, **kwargs):",
                    "    raise OSError(errno.EIO, 'Input/output error')",
                    f"output.os = types.SimpleNamespace(**vars(os))",
                    f"output.os.{call} = failing"]
        reason = "input/output error"
    if not anonymous:
        program.append("output._anonymous_file = lambda folder: None")
    program += ["from keldra_cli.__main__ import main", "sys.exit(main())"]
    process = subprocess.run(
        [sys.executable, "-c", "\n".join(program), "scan", str(LAMBDA), *DENSE,
         "-o", str(target)], capture_output=True, timeout=120)
    assert process.returncode == 1, process.stderr
    assert process.stderr.decode() == f"keldra scan: error: {target}: cannot write: {reason}\n"
    assert target.read_bytes() == PREVIOUS
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert [p.name for p in tmp_path.iterdir()] == [name]


# Ways of giving the anonymous temporary its name that are made to fail, so
# that the next one is taken: AT_EMPTY_PATH, then copying it.
UNLINKABLE = {
    "through /proc": ["output.os.link = failing"],
    "through /proc and AT_EMPTY_PATH": ["output.os.link = failing",
                                        "output._link_empty_path = lambda fd, name: False"],
}


@pytest.mark.skipif(not hasattr(os, "O_TMPFILE"), reason="no anonymous files here")
@pytest.mark.parametrize("failing", list(UNLINKABLE))
def test_an_anonymous_temporary_that_cannot_be_linked_is_copied(tmp_path, dense_track,
                                                                failing):
    target = tmp_path / "out.bedGraph"
    target.write_bytes(PREVIOUS)
    target.chmod(0o604)
    program = ["import errno, os, sys, types", "import keldra_cli.output as output",
               "def failing(*args, **kwargs):",
               "    raise OSError(errno.EXDEV, 'Invalid cross-device link')",
               "output.os = types.SimpleNamespace(**vars(os))", *UNLINKABLE[failing],
               "from keldra_cli.__main__ import main", "sys.exit(main())"]
    subprocess.run([sys.executable, "-c", "\n".join(program), "scan", str(LAMBDA), *DENSE,
                    "-o", str(target)], check=True, timeout=120)
    assert target.read_bytes() == dense_track
    assert stat.S_IMODE(target.stat().st_mode) == 0o604
    assert [p.name for p in tmp_path.iterdir()] == ["out.bedGraph"]


def test_a_file_grown_past_the_size_limit_is_an_error(tmp_path):
    """ulimit -f: a write that really fails, on every machine (the
    interpreter ignores SIGXFSZ, so the write returns the error)."""
    target = tmp_path / "out.bedGraph"
    target.write_bytes(PREVIOUS)

    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (100_000, 100_000))

    process = subprocess.run(keldra_command() + ["scan", str(LAMBDA), *DENSE, "-o", str(target)],
                             capture_output=True, timeout=120, preexec_fn=limit)
    assert process.returncode == 1, process.stderr
    assert process.stderr.decode() == (f"keldra scan: error: {target}: cannot write: "
                                       "file too large\n")
    assert target.read_bytes() == PREVIOUS
    assert [p.name for p in tmp_path.iterdir()] == ["out.bedGraph"]


@pytest.fixture
def small_tmpfs(tmp_path):
    """A 256 KiB file system, where the test may mount one (as root)."""
    folder = tmp_path / "small"
    folder.mkdir()
    if os.geteuid() != 0 or shutil.which("mount") is None:
        pytest.skip("mounting a tmpfs needs root")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(folder)],
                             capture_output=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.decode().strip()}")
    try:
        yield folder
    finally:
        subprocess.run(["umount", str(folder)], check=True)


@pytest.mark.parametrize("name", ["out.bed", "out.bedGraph", "out.tsv", "out.bedGraph.gz"])
def test_a_full_disk_keeps_the_old_file(small_tmpfs, name):
    target = small_tmpfs / name
    target.write_bytes(PREVIOUS)
    # Every start position and the TSV's sequences: far more than 256 KiB in every format.
    process = subprocess.run(keldra_command() + ["scan", str(LAMBDA), "--threshold", "0", "-q",
                                                 "-o", str(target)],
                             capture_output=True, timeout=120)
    assert process.returncode == 1, process.stderr
    assert process.stderr.decode() == (f"keldra scan: error: {target}: cannot write: "
                                       "no space left on device\n")
    assert target.read_bytes() == PREVIOUS
    assert [p.name for p in small_tmpfs.iterdir()] == [name]


# (case, -o as given, a symbolic link to make first or None, the line's end).
PATH_CASES = [
    ("a folder that is not there", "results/", None,
     "results/: cannot write: is a directory (a name ending in '/' is a folder)"),
    ("a file taken for a folder", "old.bed/", None,
     "old.bed/: cannot write: not a directory (a name ending in '/' is a folder)"),
    ("a file taken for the folder", "old.bed/out.bed", None,
     "old.bed/out.bed: cannot write: not a directory"),
    ("a link into a missing folder", "link.bed", "missing/out.bed",
     "link.bed: cannot write: no such directory '{dir}/missing'"),
]


@pytest.mark.parametrize("case, output, link, line", PATH_CASES,
                         ids=[case[0] for case in PATH_CASES])
def test_output_path_mistakes(tmp_path, case, output, link, line):
    (tmp_path / "old.bed").write_bytes(PREVIOUS)
    if link:
        (tmp_path / output).symlink_to(link)
    before = sorted(p.name for p in tmp_path.iterdir())
    process = subprocess.run(keldra_command() + ["scan", str(LAMBDA), "-o", output],
                             capture_output=True, text=True, cwd=tmp_path, timeout=120)
    assert process.returncode == 1
    assert process.stderr == f"keldra scan: error: {line.format(dir=tmp_path)}\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == before
    assert (tmp_path / "old.bed").read_bytes() == PREVIOUS


@pytest.mark.skipif(not hasattr(os, "O_TMPFILE"), reason="no anonymous files here: the "
                    "temporary has a name, which only a catchable signal removes")
def test_sigkill_mid_scan_leaves_nothing(tmp_path, long_genome):
    target = tmp_path / "out.bed"
    target.write_bytes(PREVIOUS)
    process = subprocess.Popen(keldra_command() + ["scan", str(long_genome), "--mindn", "32",
                                                   "--maxdn", "64", "--threads", "2", "-q",
                                                   "-o", str(target)])
    try:
        while not temporary_holds_rows(process.pid, tmp_path):
            assert process.poll() is None, "the scan ended before it was killed"
            time.sleep(0.02)
        process.kill()
        assert process.wait(timeout=20) == -signal.SIGKILL
    finally:
        process.kill()
        process.wait()
    assert [p.name for p in tmp_path.iterdir()] == ["out.bed"]
    assert target.read_bytes() == PREVIOUS


def interrupt(source, target, when, signals=1, folder=None):
    """Runs a scan of `source` into `target` and sends it `signals` SIGINTs
    back to back: `when` seconds after its start, or, with `when` None, once
    its temporary output in `folder` holds rows. Returns (status, stderr)."""
    process = subprocess.Popen(keldra_command() + ["scan", str(source), "--mindn", "64",
                                                   "--maxdn", "256", "-q", "-o", str(target)],
                               stderr=subprocess.PIPE)
    try:
        if when is None:
            deadline = time.monotonic() + 60
            while not temporary_holds_rows(process.pid, folder) and process.poll() is None:
                assert time.monotonic() < deadline, "the scan wrote no rows in a minute"
                time.sleep(0.005)
        else:
            time.sleep(when)
        for _ in range(signals):
            process.send_signal(signal.SIGINT)
        stderr = process.stderr.read().decode()
        return process.wait(timeout=60), stderr
    finally:
        process.kill()
        process.wait()


class Finished:
    """What an interrupt that found the scan done must leave: exit 0 and the
    whole track, as a scan left alone writes it (made only when needed)."""

    def __init__(self, folder):
        self.folder = folder
        self.tracks = {}

    def check(self, source, target, status, stderr):
        assert status == 0 and stderr == "", (status, stderr)
        if source not in self.tracks:
            whole = self.folder / f"whole-{len(self.tracks)}.bed"
            subprocess.run(keldra_command() + ["scan", str(source), "--mindn", "64", "--maxdn",
                                               "256", "-q", "-o", str(whole)],
                           check=True, timeout=3600)
            self.tracks[source] = whole.read_bytes()
        assert target.read_bytes() == self.tracks[source]


STOPPED = "keldra scan: stopped by SIGINT\n"


def test_ctrl_c_from_the_start_is_one_line(tmp_path, long_genome):
    """SIGINT at 35 moments of the first 70 ms of a scan of lambda, then at
    two later moments and once rows are being written in a scan of a genome
    that takes minutes. Before keldra's first line the interpreter's own
    start-up may still be running (its default ends the process, or its site
    import fails); from keldra's first line on it is always the one line and
    130, never a traceback, never lost. An interrupt that finds the scan done
    (a machine fast enough) must find its whole track written and exit 0."""
    finished = Finished(tmp_path)
    reached = late = 0
    moments = [(LAMBDA, step * 0.002) for step in range(35)]
    moments += [(long_genome, 0.15), (long_genome, 0.3), (long_genome, None)]
    for source, delay in moments:
        target = tmp_path / "out.bed"
        status, stderr = interrupt(source, target, delay, folder=tmp_path)
        if stderr == STOPPED:
            assert status == 130
            reached += 1
            late += source == long_genome
            assert not target.exists()
            continue
        if status == 0 and not stderr:
            finished.check(source, target, status, stderr)
            target.unlink()
            continue
        # Stopped before keldra's code ran: no frame of it in what was shown
        # but the script's line 0, where the interpreter checks for signals
        # before the first statement. An interrupt that lands while the
        # interpreter looks at its script's path, or while it runs the
        # clean-up of one of its start-up imports' locks, is reported and
        # dropped by the interpreter itself, and the scan then runs: it never
        # reached us (our handler, once in place, ends the process instead).
        swallowed = any(drop in stderr for drop in ("Failed checking if argv[0] is an import path entry",
                                                     "Exception ignored in: <function _get_module_lock"))
        assert status in (-signal.SIGINT, 1) or (swallowed and status == 0), \
            (delay, status, stderr)
        ours = [(path, line) for path, line in re.findall(r'File "([^"]+)", line (\d+)', stderr)
                if "keldra_cli" in path or os.path.basename(path) == "keldra"]
        assert all(line == "0" for _, line in ours), (delay, stderr)
        if target.exists():
            target.unlink()
    assert reached > 0, "no signal arrived after keldra's code had begun"
    assert late > 0, "no signal arrived while the long scan ran"


def test_interrupts_sent_together_stop_once(tmp_path, long_genome):
    """Two and five SIGINTs with no gap, while rows are written: one stop
    line, status 130, whatever the second lands on."""
    for signals in [2] * 15 + [5] * 10:
        target = tmp_path / "out.bed"
        status, stderr = interrupt(long_genome, target, None, signals, folder=tmp_path)
        assert (status, stderr) == (130, STOPPED), signals
        assert [p.name for p in tmp_path.iterdir()] == []


def several_outputs(folder, page_folder=None):
    """A track, its summary and its page (or plot) to replace, each holding
    PREVIOUS; returns their paths and the options that write them."""
    from importlib.util import find_spec

    paths = [folder / "t.bed", folder / "s.tsv"]
    options = ["-o", paths[0], "--summary", paths[1]]
    if find_spec("igv_notebook") is not None:
        paths.append((page_folder or folder) / "p.html")
        options += ["--report", paths[-1]]
    for path in paths:
        path.write_bytes(PREVIOUS)
    return paths, [str(option) for option in options]


def test_a_full_disk_for_one_output_keeps_every_old_file(small_tmpfs, tmp_path):
    """The page does not fit: the track and the summary, written first and
    whole, stay old too."""
    paths, options = several_outputs(tmp_path, small_tmpfs)
    if len(paths) < 3:
        pytest.skip("--report needs igv-notebook")
    process = subprocess.run(keldra_command() + ["scan", str(LAMBDA), "-q", *options],
                             capture_output=True, timeout=120)
    assert process.returncode == 1
    assert process.stderr.decode() == (f"keldra scan: error: {paths[2]}: cannot write: "
                                       "no space left on device\n")
    assert [path.read_bytes() for path in paths] == [PREVIOUS] * 3
    assert sorted(p.name for p in tmp_path.iterdir()) == ["s.tsv", "small", "t.bed"]


@pytest.mark.parametrize("name", ["SIGINT", "SIGTERM", "SIGKILL"])
def test_a_stop_at_any_moment_leaves_every_output_old_or_every_one_new(tmp_path, name):
    done = tmp_path / "done"
    done.mkdir()
    paths, options = several_outputs(done)
    command = keldra_command() + ["scan", str(LAMBDA), "-q", "--mindn", "8", "--maxdn", "16"]
    started = time.monotonic()
    subprocess.run(command + options, check=True, timeout=300)
    took = time.monotonic() - started
    new = [path.read_bytes() for path in paths]
    assert PREVIOUS not in new
    for step in range(12):
        folder = tmp_path / f"run{step}"
        folder.mkdir()
        paths, options = several_outputs(folder)
        process = subprocess.Popen(command + options, stderr=subprocess.DEVNULL)
        time.sleep(took * step / 10)
        process.send_signal(getattr(signal, name))
        status = process.wait(timeout=300)
        got = [path.read_bytes() for path in paths]
        # The summary's seconds and the page's date differ from run to run.
        old = [data == PREVIOUS for data in got]
        assert all(old) or (not any(old) and got[0] == new[0]), (step, status, old)
        assert sorted(p.name for p in folder.iterdir()) == sorted(p.name for p in paths)
