"""What the terminal shows of `keldra scan` before it scans: help in groups
with examples, the closest option to a mistyped one, and a completion
script that offers what the parser takes."""

import shutil
import subprocess

import pytest
from cli_support import keldra_command


def run(*args):
    return subprocess.run(keldra_command() + list(args), capture_output=True, text=True,
                          timeout=60)


def test_help_is_in_groups_and_ends_with_examples():
    text = run("scan", "--help").stdout
    titles = [line for line in text.splitlines() if line and not line.startswith(" ")
              and line.endswith(":")]
    assert titles == ["options:", "input:", "scoring:", "output:", "gene models:",
                      "performance:", "cluster:", "examples:"]
    examples = text.split("examples:\n", 1)[1].splitlines()
    assert len(examples) == 3 and all(e.startswith("  keldra scan ") for e in examples)


@pytest.mark.skipif(shutil.which("bash") is None, reason="needs bash")
@pytest.mark.parametrize("words, offered", [
    (["keldra", "sc"], ["scan"]),
    (["keldra", "scan", "--thr"], ["--threshold", "--threads"]),
    (["keldra", "scan", "-f", "bed"], ["bed", "bedgraph"]),
    (["keldra", "scan", "--bin-stat", ""], ["mean", "max"]),
    (["keldra", "completion", "--h"], ["--help"]),
])
def test_bash_completion_offers_the_parsers_words(tmp_path, words, offered):
    completion = tmp_path / "keldra.bash"
    completion.write_text(run("completion", "bash").stdout)
    shown = " ".join(f"'{w}'" for w in words)
    result = subprocess.run(
        ["bash", "-c", f"source {completion}; COMP_WORDS=({shown}); "
                       f"COMP_CWORD={len(words) - 1}; _keldra; echo \"${{COMPREPLY[@]}}\""],
        capture_output=True, text=True, timeout=60)
    assert result.stdout.split() == offered, result.stderr


def test_zsh_completion_loads_bash_completion_first():
    text = run("completion", "zsh").stdout
    assert text.splitlines()[1] == "autoload -U +X bashcompinit && bashcompinit"
    assert run("completion", "fish").returncode == 2
