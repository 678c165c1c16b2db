"""The cluster examples of the docs, run as written against a loopback
cluster: the scheduler's address (or its file) stands in for the one the
docs name. Not run: starting the scheduler and workers by hand (the
loopback cluster runs those same dask commands) and SLURM (needs a batch
system)."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("distributed")

from doc_examples import all_examples, commands, make_inputs  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from loopback import LoopbackCluster  # noqa: E402

EXAMPLES = [example for example in all_examples() if example.document == "docs/cluster.md"]
ADDRESSES = ("tcp://scheduler:8786", "tcp://SCHEDULER_HOST:8786", "~/dask-scheduler.json")


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    with LoopbackCluster(tmp_path_factory.mktemp("cluster"), workers=2, threads=2) as running:
        yield running


def with_cluster(text, cluster):
    for address in ADDRESSES:
        text = text.replace(address, str(cluster.scheduler_file) if address.endswith(".json")
                            else cluster.address)
    return text


def cluster_examples():
    found = []
    for example in EXAMPLES:
        if example.language == "python" and "tcp://scheduler" in example.text:
            found.append((example.name, "python", example.text))
        elif example.language == "sh":
            found += [(example.name, "sh", command) for command, _ in commands(example)
                      if command.startswith("keldra scan --cluster")]
    return found


CASES = cluster_examples()


def test_the_cluster_examples_are_found():
    assert [language for _, language, _ in CASES].count("sh") == 2
    assert [language for _, language, _ in CASES].count("python") == 1


@pytest.mark.parametrize("name, language, text", CASES, ids=[f"{c[0]} {c[2][:40]}" for c in CASES])
def test_cluster_example_runs_as_written(tmp_path, cluster, name, language, text):
    make_inputs(tmp_path)
    text = with_cluster(text, cluster)
    env = dict(os.environ, PATH=os.pathsep.join([str(Path(sys.executable).parent),
                                                 os.environ.get("PATH", "")]))
    command = [sys.executable, "-c", text] if language == "python" else ["sh", "-ec", text]
    process = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, env=env,
                             timeout=300)
    assert process.returncode == 0, (name, process.stderr)
    assert "Traceback" not in process.stderr
    if language == "python":
        # One line per record of a.fa and the probe, which has no window at 500.
        assert process.stdout.splitlines()[-1] == "probe 0 None"
