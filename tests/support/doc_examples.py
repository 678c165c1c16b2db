"""The examples of README.md, examples/README.md and docs/*.md, for the tests
that run them as written, in a folder holding the bundled examples under
the names the examples use (genome.fa, a.fa, chr1.fa, ...)."""

from __future__ import annotations

import gzip
import lzma
import re
import shutil
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
EXAMPLES = REPO / "examples"
DOCUMENTS = ["README.md", "examples/README.md",
             *sorted(str(p.relative_to(REPO)) for p in (REPO / "docs").glob("*.md"))]
# First words of the indented blocks that are commands (others are prose).
COMMANDS = {"keldra", "pip", "python", "bash", "dask", "sort", "tabix", "cmake"}
LANGUAGES = {"python": "python", "sh": "sh", "bash": "sh", "shell": "sh"}


@dataclass(frozen=True)
class Example:
    document: str
    line: int        # 1-based, the block's first line
    language: str    # "python" or "sh"
    text: str

    @property
    def name(self) -> str:
        return f"{self.document}:{self.line}"


def examples(document: str) -> list[Example]:
    """The fenced python and shell blocks and the indented command blocks of
    a document (fenced blocks without a language are sample output)."""
    lines = (REPO / document).read_text(encoding="utf-8").splitlines()
    found, at = [], 0
    while at < len(lines):
        line = lines[at]
        fence = re.match(r"^```(\w*)\s*$", line)
        if fence:
            end = next(i for i in range(at + 1, len(lines)) if lines[i].startswith("```"))
            language = LANGUAGES.get(fence.group(1))
            if language:
                found.append(Example(document, at + 2, language,
                                     "\n".join(lines[at + 1:end]) + "\n"))
            at = end + 1
            continue
        if line.startswith("    ") and (at == 0 or not lines[at - 1].strip()):
            end = at
            while end < len(lines) and (lines[end].startswith("    ") or not lines[end].strip()):
                end += 1
            block = [text[4:] for text in lines[at:end]]
            if block[0].split()[0] in COMMANDS:
                found.append(Example(document, at + 1, "sh", "\n".join(block).strip() + "\n"))
            at = end
            continue
        at += 1
    return found


def all_examples() -> list[Example]:
    return [example for document in DOCUMENTS for example in examples(document)]


def why_not_run(command: str) -> str | None:
    """Why a shell command of the docs is not run here, or None."""
    command = re.sub(r"^([A-Z_]+=\S* )+", "", command)  # FUZZ_SECONDS=600 bash ...
    if command.startswith(("pip ", "pip3 ")):
        return "needs a network: it installs from PyPI"
    if command.startswith("bash scripts/"):
        return "runs the test suite or a part of it (sanitizers, fuzzing), this test included"
    if command.startswith(("cmake ", "python -m pytest")):
        return "builds and tests the project, as the test suite does"
    if command.startswith(("python bench/", "bash bench/")):
        return "a benchmark: minutes of load, on genomes fetched from the network"
    if command.startswith("dask ") or "--cluster" in command:
        return "needs a cluster"
    if command.startswith(("auditwheel ", "rm wheels/")):
        return "needs the wheels pip builds (scripts/test-wheel.sh runs these steps)"
    return None


def commands(example: Example) -> list[tuple[str, str | None]]:
    """(command, why it is not run or None) for each line of a shell
    example; `pip install . && keldra ...` runs the part after the install."""
    found = []
    for line in example.text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        parts = line.split(" && ")
        while len(parts) > 1 and parts[0].startswith(("pip ", "pip3 ")):
            parts.pop(0)
        line = " && ".join(parts)
        found.append((line, why_not_run(line)))
    return found


def expected_output(example: Example) -> list[str]:
    """Lines a python example says it prints: a comment line right after a
    print() call."""
    lines = example.text.splitlines()
    return [after[1:].strip() for before, after in zip(lines, lines[1:])
            if before.lstrip().startswith("print(") and after.lstrip().startswith("#")]


def make_inputs(folder: Path) -> None:
    """The bundled examples, also under the names the docs use: genome.fa
    in every compression, a.fa, chr1.fa and chr2.fa, and an assemblies
    folder. genome.fa holds both examples and, as a genome's small plasmid
    may, a record named plasmid1 where no window reaches 500 (3 kb of
    lambda without one)."""
    shutil.copytree(EXAMPLES, folder / "examples")
    lam = (EXAMPLES / "lambda_virus.fa").read_bytes()
    plasmid = (EXAMPLES / "pKPHS4.fa").read_bytes()
    bases = b"".join(line.strip() for line in lam.splitlines()[1:])
    quiet = bases[28106:31106]
    genome = lam + plasmid + b">plasmid1\n" + b"\n".join(
        quiet[at:at + 70] for at in range(0, len(quiet), 70)) + b"\n"
    (folder / "genome.fa").write_bytes(genome)
    (folder / "genome.fa.gz").write_bytes(gzip.compress(genome))
    (folder / "genome.fa.xz").write_bytes(lzma.compress(genome))
    (folder / "a.fa").write_bytes(genome)
    (folder / "chr1.fa").write_bytes(lam)
    (folder / "chr2.fa").write_bytes(plasmid)
    (folder / "assemblies").mkdir()
    (folder / "assemblies" / "one.fna").write_bytes(lam)
    (folder / "assemblies" / "two.fna").write_bytes(plasmid)
