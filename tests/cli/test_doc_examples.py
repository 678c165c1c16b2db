"""Every example of README.md, examples/README.md and docs/*.md runs as
written, on the bundled examples. Not run here: installs (they need a
network), the test suite and the benchmarks themselves, and what needs a
cluster (tests/cluster runs those on a loopback cluster)."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from doc_examples import DOCUMENTS, all_examples, commands, expected_output, make_inputs

EXAMPLES = all_examples()
CLUSTER_MARKS = ("tcp://scheduler", "SLURMCluster")


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """One folder for all the examples, run in document order: one may read
    what an earlier one wrote (sort reads the BED a scan wrote)."""
    path = tmp_path_factory.mktemp("docs")
    make_inputs(path)
    return path


def environment():
    # `keldra` and `python` of this interpreter's install, whatever else is on PATH.
    bin_dir = str(Path(sys.executable).parent)
    return dict(os.environ, PATH=os.pathsep.join([bin_dir, os.environ.get("PATH", "")]),
                MPLBACKEND="Agg")


def test_every_document_has_runnable_examples():
    assert {example.document for example in EXAMPLES} == set(DOCUMENTS)
    assert sum(why is None for example in EXAMPLES if example.language == "sh"
               for _, why in commands(example)) >= 10


@pytest.mark.parametrize("example", EXAMPLES, ids=[example.name for example in EXAMPLES])
def test_example_runs_as_written(folder, example):
    if example.language == "python":
        if any(mark in example.text for mark in CLUSTER_MARKS):
            pytest.skip("needs a cluster")
        process = subprocess.run([sys.executable, "-c", example.text], cwd=folder,
                                 capture_output=True, text=True, env=environment(),
                                 timeout=300)
        assert process.returncode == 0, process.stderr
        printed = process.stdout.splitlines()
        for line in expected_output(example):
            assert line in printed, (line, printed)
        return
    runnable = [command for command, why in commands(example) if why is None]
    if not runnable:
        pytest.skip("; ".join(sorted({why for _, why in commands(example)})))
    for command in runnable:
        if command.split()[0] == "tabix" and shutil.which("tabix") is None:
            pytest.skip("tabix is not installed")
        process = subprocess.run(["sh", "-ec", command], cwd=folder, capture_output=True,
                                 text=True, env=environment(), timeout=300)
        assert process.returncode == 0, (command, process.stderr)
        assert "Traceback" not in process.stderr, command
