"""Helpers and fixtures of the command-line tests.

Not a conftest.py: test folders share the module name `conftest`, so a
second one would shadow the other folder's helpers.
"""

import gzip
import os
import subprocess
import sys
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
