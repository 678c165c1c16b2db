"""Helpers and fixtures of the command-line tests.

Not a conftest.py: test folders share the module name `conftest`, so a
second one would shadow the other folder's helpers.
"""

import gzip
import os
import struct
import subprocess
import sys
import zlib
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
EXAMPLES = REPO / "examples"


def keldra_command():
    """The console script installed beside this interpreter, else the package
    run as a module by it (a `keldra` elsewhere on PATH may be another install)."""
    script = Path(sys.executable).parent / "keldra"
    if script.is_file() and os.access(script, os.X_OK):
        return [str(script)]
    return [sys.executable, "-m", "keldra_cli"]


def fasta_text(records):
    """records: (header, sequence) pairs; sequences wrapped at 60 columns."""
    lines = []
    for header, sequence in records:
        lines.append(f">{header}")
        lines.extend(sequence[i:i + 60] for i in range(0, len(sequence), 60))
    return "\n".join(lines) + "\n"


def example_sequence(name):
    """Sequence of a bundled example file as one upper-case string."""
    lines = (EXAMPLES / name).read_text().splitlines()
    return "".join(line.strip() for line in lines if not line.startswith(">")).upper()



def bgzf_compress(data: bytes) -> bytes:
    """BGZF as its format description lays it out: gzip members of at most
    64 KiB, each with a 'BC' extra field holding the member's size - 1,
    then an empty member marking the end of the file."""
    members = []
    for start in range(0, len(data), 65280):
        chunk = data[start:start + 65280]
        packer = zlib.compressobj(6, zlib.DEFLATED, -15)
        body = packer.compress(chunk) + packer.flush()
        size = 18 + len(body) + 8
        members.append(b"\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0"
                       + struct.pack("<H", size - 1) + body
                       + struct.pack("<II", zlib.crc32(chunk), len(chunk)))
    end = bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000")
    return b"".join(members) + end


@pytest.fixture
def scan():
    """Run `keldra scan ARGS...`; returns the completed process (text mode)."""

    def run(*args, input=None, env=None, check=True):
        process = subprocess.run(
            keldra_command() + ["scan", *map(str, args)],
            input=input, capture_output=True, text=isinstance(input, (str, type(None))),
            env=env, timeout=600,
        )
        if check and process.returncode != 0:
            raise AssertionError(f"exit {process.returncode}\n{process.stderr}")
        return process

    return run


@pytest.fixture
def write_fasta(tmp_path):
    def write(records, name="input.fa", compress=None):
        path = tmp_path / name
        text = fasta_text(records).encode("latin-1")
        path.write_bytes(gzip.compress(text) if compress == "gzip" else text)
        return path

    return write


@pytest.fixture(scope="module")
def long_genome(tmp_path_factory):
    """Random bases: at maxdn 64 and threshold 0 a scan of them takes minutes
    on two cores, far longer than a prompt stop."""
    bases = os.urandom(6_000_000).translate(bytes(b"ACGT"[i % 4] for i in range(256)))
    path = tmp_path_factory.mktemp("long") / "long.fa"
    path.write_bytes(b"\n".join([b">long"] + [bases[i:i + 60] for i in range(0, len(bases), 60)]) + b"\n")
    return path


def temporary_holds_rows(pid, folder):
    """Whether the scan's temporary output in `folder` holds bytes: a named
    one, or one without a name seen through the process's descriptors."""
    paths = [p for p in folder.iterdir() if p.name.startswith(".keldra-")]
    fds = f"/proc/{pid}/fd"
    if os.path.isdir(fds):
        for fd in os.listdir(fds):
            try:
                if os.readlink(f"{fds}/{fd}").startswith(f"{folder}/"):
                    paths.append(f"{fds}/{fd}")
            except OSError:
                pass
    for path in paths:
        try:
            if os.stat(path).st_size:
                return True
        except OSError:
            pass
    return False
